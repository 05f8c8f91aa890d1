// The poster builder on its own, as k4-page-host serves it to Chromium: its block buttons,
// pictures into slots, the PNG export, backups, pages, the undo history, the autosave offer,
// and a policy under which markup never runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import zlib from 'node:zlib';
import { openPage } from './lib/page-host.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { chunk, decode, ihdr, png } from '../ui/lib/png.mjs';
import { patience } from './lib/patience.mjs';

const PAGE = '/poster-board/index.html';
let host, browser;

const k4 = fileFixture({ skip }, async () => {
  [host, browser] = await Promise.all([k4.startHost(), k4.launchBrowser()]);
});

async function builder(opts = {}) {
  const page = await openPage(browser, host, PAGE, { label: 'main', ...opts });
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.waitForFunction(() => window.K4PosterHistory && window.K4PosterHistory.size() === 1, null, { timeout: patience() });
  return page;
}
const dialogText = (page) => page.locator('#pbDialog .pb-dtext');
async function answer(page, text, ok = true) {
  await page.locator('#pbDialog:not([hidden])').waitFor({ timeout: patience() });
  assert.equal(await dialogText(page).textContent(), text);
  await page.click(`#pbDialog [data-pb-dlg="${ok ? 'ok' : 'cancel'}"]`);
  // Gone, or already the next question.
  await page.waitForFunction((t) => { const d = document.getElementById('pbDialog'); return d.hidden || d.querySelector('.pb-dtext').textContent !== t; }, text);
}
const current = (page) => page.locator('#stage > .pwrap:not([hidden]) > .poster');
// A block's control: shown while the mouse is over the block.
async function control(page, block, title) {
  await block.hover({ position: { x: 20, y: 20 } });
  await block.locator(`:scope > .ctl > [title="${title}"]`).click();
}

test('every "加积木" button appends its block; "↑" stops under the strip; "－" keeps the last item', { skip }, async () => {
  const page = await builder();
  await page.click('text=＋加一张空白');
  const labels = await page.evaluate(() => K4PosterBuilder.blockLabels);
  assert.equal(Object.keys(labels).length, 19);
  for (const [type, label] of Object.entries(labels)) {
    await page.click(`.pb-blocks button:text-is("${label}")`);
    assert.equal(await current(page).locator(':scope > .blk').last().getAttribute('class'), 'blk b-' + type, label);
  }
  assert.equal(await current(page).locator(':scope > .blk').count(), 19);
  const first = current(page).locator(':scope > .blk').first();
  await control(page, first, '上移');
  assert.deepEqual(await current(page).evaluate((p) => [p.children[0].className, p.children[1].className]), ['strip', 'blk b-hero']);
  // "－" down to one item, then once more: nothing happens.
  for (const [type, selector, start] of [['feats', '.feat', 2], ['checks', '.chk', 2], ['price', '.prow', 1], ['tiers', 'tbody tr', 1], ['stats', '.st', 1]]) {
    const b = current(page).locator(`:scope > .b-${type}`);
    for (let i = 0; i < start; i++) await control(page, b, '删最后一条');
    assert.equal(await b.locator(selector).count(), 1, type);
    await control(page, b, '加一条');
    assert.equal(await b.locator(selector).count(), 2, type + ' ➕');
  }
  assert.equal(await current(page).locator('.b-tiers thead tr').count(), 1, 'the header row stays');
  await control(page, current(page).locator(':scope > .b-grid'), '换样式');
  assert.equal(await current(page).locator(':scope > .b-grid').getAttribute('data-v'), '3');
  await control(page, current(page).locator(':scope > .b-note'), '删除');
  await answer(page, '删掉这一块？');
  assert.equal(await current(page).locator(':scope > .b-note').count(), 0);
  assert.deepEqual(page.k4Console.filter((l) => !/Failed to load resource/.test(l)), []);
  await page.context().close();
});

test('a 4,000×3,000 picture goes into its slot as a 2,000×1,500 JPEG', { skip }, async () => {
  const page = await builder();
  await page.click('.pb-page:text-is("3 作品")');
  const slot = current(page).locator('.b-photo .imgslot');
  const row = Buffer.alloc(1 + 4000 * 3, 0x80);
  row[0] = 0;
  const big = png([ihdr(4000, 3000), chunk('IDAT', zlib.deflateSync(Buffer.concat(Array(3000).fill(row)))), chunk('IEND')]);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), slot.click()]);
  await chooser.setFiles({ name: 'big.png', mimeType: 'image/png', buffer: big });
  await slot.locator('img.sl-img').waitFor({ timeout: patience() });
  await page.waitForFunction(() => document.querySelector('.b-photo .imgslot.filled > .img-ctrl'));
  const got = await slot.evaluate(async (s) => {
    const img = s.querySelector('img.sl-img');
    await img.decode();
    return { w: img.naturalWidth, h: img.naturalHeight, src: img.src.slice(0, 23), scale: img.style.transform, stored: snapshot().pages[cur].html.includes(img.src) };
  });
  assert.deepEqual(got, { w: 2000, h: 1500, src: 'data:image/jpeg;base64,', scale: 'scale(1)', stored: true });
  await page.context().close();
});

test('the PNG is named by date, page and name, and shows the animation frame of that moment', { skip }, async () => {
  const page = await openPage(browser, host, PAGE, { label: 'main', waitUntil: 'commit' });
  const clock = await k4.installClock(page, { time: new Date(2026, 2, 5, 10, 0, 0) });
  await page.reload();
  await page.waitForFunction(() => window.ClassIcons && document.querySelector('.b-pixel canvas.px'));
  // The animation moves only when the test runs the clock: between the export and the look at
  // the canvas, and after the taps, the frames are those the test asked for (on the running
  // clock a loaded machine let the rider land again before the later look).
  await clock.pauseAt(new Date(2026, 2, 5, 10, 1, 0));
  await clock.runFor(400);
  // A page of its own, so the export lays the animation out where the page does.
  await page.click('text=＋加一张空白');
  await page.evaluate(() => { document.querySelector('.pwrap:not([hidden]) .poster').setAttribute('data-name', '动画'); });
  await page.click('.pb-blocks button:text-is("像素动画")');
  await clock.runFor(80 * 25);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('button:text-is("导出这一张")')]);
  assert.equal(download.suggestedFilename(), '星澜研修班_3月5日_第2张_动画.png');
  const bytes = readFileSync(await download.path()).toString('base64');
  // The exported picture where the canvas is, against the canvas now and a later frame.
  const compare = () => page.evaluate(async (b64) => {
    const c = document.querySelector('.pwrap:not([hidden]) .b-pixel canvas.px');
    const poster = c.closest('.poster');
    const z = Number(document.getElementById('zoom').value) / 100;
    const pr = poster.getBoundingClientRect(), cr = c.getBoundingClientRect();
    const bin = atob(b64);
    const arr = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) arr[i] = bin.charCodeAt(i);
    const shot = await createImageBitmap(new Blob([arr], { type: 'image/png' }));
    const k = shot.width / 1080 / z;
    const box = { x: (cr.left - pr.left) * k, y: (cr.top - pr.top) * k, w: cr.width * k, h: cr.height * k };
    // Logical pixel by logical pixel: the canvas shows each as a 3×3 block, the PNG as a
    // bigger one; the middle of each is compared (the picture's rounded corners left out).
    const full = (src, w, h) => {
      const k = document.createElement('canvas');
      k.width = w; k.height = h;
      const g = k.getContext('2d');
      g.drawImage(src, 0, 0);
      return g.getImageData(0, 0, w, h).data;
    };
    const a = full(shot, shot.width, shot.height);
    const b = full(c, c.width, c.height);
    let off = 0, n = 0;
    for (let y = 10; y < 206; y += 2) {
      for (let x = 10; x < 326; x += 2) {
        const bi = ((y * 3 + 1) * c.width + x * 3 + 1) * 4;
        const ax = Math.floor(box.x + ((x + 0.5) / 336) * box.w), ay = Math.floor(box.y + ((y + 0.5) / 216) * box.h);
        const ai = (ay * shot.width + ax) * 4;
        n++;
        if (Math.abs(a[ai] - b[bi]) + Math.abs(a[ai + 1] - b[bi + 1]) + Math.abs(a[ai + 2] - b[bi + 2]) > 30) off++;
      }
    }
    return { off: off / n, size: [shot.width, shot.height] };
  }, bytes);
  const same = await compare();
  assert.equal(same.size[0], 2160, '导出这一张 is at 2×');
  // Thin outlines blur a little when the PNG scales the canvas: a few per cent stay.
  assert.ok(same.off < 0.04, 'the PNG shows the frame of the moment of export: ' + JSON.stringify(same));
  // Taps speed the rider up until it lifts off: a frame unlike the exported one.
  const canvas = current(page).locator('.b-pixel canvas.px');
  for (let i = 0; i < 5; i++) await canvas.click();
  await clock.runFor(80 * 6);
  const later = await compare();
  assert.ok(later.off > 2 * same.off, 'a later frame is a different picture: ' + JSON.stringify([same, later]));
  await page.context().close();
});

test('copies: one whose first page is not an object is refused; the last page cannot be deleted', { skip }, async () => {
  const page = await builder();
  const load = (text) => page.setInputFiles('#pbBackupFile', { name: '副本.json', mimeType: 'application/json', buffer: Buffer.from(text) });
  await load(JSON.stringify({ pages: ['<div>'] }));
  await answer(page, '这个文件不是这个搭建台的副本。');
  await load('{"pages": [');
  await page.locator('#pbDialog:not([hidden])').waitFor();
  assert.match(await dialogText(page).textContent(), /^导入失败：/);
  await page.click('#pbDialog [data-pb-dlg="ok"]');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('button:text-is("导出副本")')]);
  assert.match(download.suggestedFilename(), /^星澜研修班海报副本_\d{1,2}月\d{1,2}日_\d{1,2}时\d{1,2}分\.json$/);
  const copy = JSON.parse(readFileSync(await download.path(), 'utf8'));
  assert.equal(copy.pages.length, 3);
  copy.pages = copy.pages.slice(0, 2);
  copy.pages[1].name = '导入的';
  await load(JSON.stringify(copy));
  await answer(page, '导入这个副本（2 张）？当前的会被覆盖，建议先导出一份。');
  await answer(page, '导入好了。');
  assert.equal(await page.locator('.pb-page').allTextContents().then((t) => t.join('|')), '1 总览|2 导入的');
  await page.click('text=－删这张');
  await answer(page, '删掉第 1 张？（删了没法撤销，可以先导出副本）');
  assert.equal(await page.locator('#stage > .pwrap').count(), 1);
  await page.click('text=－删这张');
  await answer(page, '就剩这一张了，不能删。');
  assert.equal(await page.locator('#stage > .pwrap').count(), 1);
  await page.context().close();
});

test('undo right after start does nothing; after 41 changes 40 states remain; Ctrl+Z steps back', { skip }, async () => {
  const page = await builder();
  const meta = current(page).locator('.b-hero .meta');
  const before = await meta.textContent();
  await meta.click();
  await page.keyboard.press('Control+z');
  assert.equal(await meta.textContent(), before);
  assert.equal(await page.evaluate(() => K4PosterHistory.canUndo()), false);
  const size = await page.evaluate(() => {
    const m = document.querySelector('.pwrap:not([hidden]) .b-hero .meta');
    for (let i = 1; i <= 41; i++) { m.textContent = 'change ' + i; K4PosterHistory.push(); }
    return K4PosterHistory.size();
  });
  assert.equal(size, 40);
  await page.locator('.pb-title').click();
  await page.keyboard.press('Control+z');
  assert.equal(await meta.textContent(), 'change 40');
  await page.keyboard.press('Control+Shift+z');
  assert.equal(await meta.textContent(), 'change 41');
  await page.context().close();
});

test('the autosave resume question appears; yes takes it, no deletes it', { skip }, async () => {
  const saved = { version: 1, cur: 1, time: Date.now() - 5 * 60000, pages: [{ html: '<div class="strip"></div><section class="blk b-sh"><h2 class="sht">自动保存的</h2></section>', acc: '#2d5bff', name: '甲', dark: false }, { html: '', acc: '#ff2d55', name: '乙', dark: true }] };
  const init = `if (!sessionStorage.getItem('seeded')) { sessionStorage.setItem('seeded', '1'); localStorage.setItem('posterAutoSave_posterboard_v1', ${JSON.stringify(JSON.stringify(saved))}); localStorage.setItem('posterAutoSave_old', '{}'); }`;
  const page = await builder({ init });
  await answer(page, '有 5 分钟前自动保存的（2 张），要接着上次的改吗？\n\n点「取消」= 用预先排好的 3 张重新开始（会清掉那份自动保存）');
  assert.equal(await page.locator('.pb-page').allTextContents().then((t) => t.join('|')), '1 甲|2 乙');
  assert.equal(await current(page).getAttribute('class'), 'poster dark', 'the saved page in view');
  assert.equal(await page.evaluate(() => localStorage.getItem('posterAutoSave_old')), null, 'an autosave under an older key is removed');
  await page.evaluate(() => { dirty = true; autoSave(); });
  await page.reload();
  await answer(page, '有 0 分钟前自动保存的（2 张），要接着上次的改吗？\n\n点「取消」= 用预先排好的 3 张重新开始（会清掉那份自动保存）', false);
  assert.equal(await page.evaluate(() => localStorage.getItem(saveKey)), null);
  assert.equal(await page.locator('.pb-page').count(), 3);
  await page.context().close();
});

// 「预览大小」 is the main window's slider: a thin track filled in the board's accent up to a white
// round thumb, the rest of the track a dim line. It was the browser's own range, a blue bar and
// knob of another look than every other control of the board.
test('the preview size is the page\'s own slider: a click moves it, its track is filled in the accent up to a white thumb', { skip }, async () => {
  const page = await builder();
  const zoom = page.locator('#zoom');
  const box = await zoom.boundingBox();
  await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
  await page.waitForFunction(() => Number(document.getElementById('zoom').value) >= 60);
  // Off the thumb (which the mouse leaves alone now): the picture is of the slider at rest.
  await page.mouse.move(0, 0);
  const shot = decode(await zoom.screenshot());
  const { min, max, value } = await zoom.evaluate((z) => ({ min: Number(z.min), max: Number(z.max), value: Number(z.value) }));
  const thumb = 6.5 + (value - min) / (max - min) * (shot.width - 13);
  const at = (x) => { const i = (Math.floor(shot.height / 2) * shot.width + Math.round(x)) * shot.channels; return [...shot.pixels.subarray(i, i + 3)]; };
  const filled = at(thumb / 2), rest = at((thumb + shot.width) / 2), knob = at(thumb);
  assert.ok(filled[0] > 200 && filled[1] > 160 && filled[2] < 90, 'the filled part is not the accent: ' + filled);
  assert.ok(Math.max(...rest) - Math.min(...rest) < 24 && Math.max(...rest) < 130, 'the rest of the track is not a dim line: ' + rest);
  assert.ok(knob.every((c) => c > 230), 'no white thumb at the value: ' + knob);
  await page.context().close();
});

// The page's accent swatches under 「① 这张的主色」: eight did not fit the side column's width and
// 粉 stood alone on a second row. They stand in rows of one length inside the column, and the
// ring of the one chosen keeps clear of the swatches beside it.
test('the eight accent swatches stand in even rows inside the side column; the chosen one\'s ring clears its neighbours', { skip }, async () => {
  const page = await builder();
  await page.click('.pb-swatches .sw[title="粉"]');
  await page.waitForFunction(() => document.querySelector('.pb-swatches .sw[title="粉"]').classList.contains('on'));
  const seen = await page.evaluate(() => {
    const side = document.getElementById('side');
    const s = getComputedStyle(side);
    const left = side.getBoundingClientRect().left + side.clientLeft + parseFloat(s.paddingLeft);
    const right = side.getBoundingClientRect().left + side.clientLeft + side.clientWidth - parseFloat(s.paddingRight);
    const sws = [...document.querySelectorAll('.pb-swatches .sw')];
    const rows = new Map();
    for (const sw of sws) { const top = Math.round(sw.getBoundingClientRect().top); rows.set(top, [...(rows.get(top) || []), sw.title]); }
    const on = sws.find((sw) => sw.classList.contains('on'));
    const cs = getComputedStyle(on);
    const ring = parseFloat(cs.outlineOffset) + parseFloat(cs.outlineWidth);
    const r = on.getBoundingClientRect();
    const before = on.previousElementSibling.getBoundingClientRect();
    return {
      rows: [...rows.values()],
      outside: sws.filter((sw) => { const b = sw.getBoundingClientRect(); return b.left < left - 0.5 || b.right > right + 0.5; }).map((sw) => sw.title),
      clear: Math.round((r.left - ring - before.right) * 10) / 10,
    };
  });
  assert.equal(seen.rows.flat().length, 8, JSON.stringify(seen.rows));
  assert.equal(new Set(seen.rows.map((row) => row.length)).size, 1, '色块排得长短不一：' + JSON.stringify(seen.rows));
  assert.deepEqual(seen.outside, [], '色块出了右栏');
  assert.ok(seen.clear >= 2, '选中的「粉」的框离旁边的色块只有 ' + seen.clear + ' px');
  await page.context().close();
});

test('the builder page runs no markup: no inline scripts, no handlers, only its own operations', { skip }, async () => {
  const res = await fetch(`${host.base}poster-board/index.html?token=${host.token}`);
  const csp = res.headers.get('content-security-policy');
  const script = csp.split(';').find((d) => d.trim().startsWith('script-src'));
  assert.ok(!script.includes("'unsafe-inline'"), script);
  const page = await builder();
  const ran = await page.evaluate(async () => {
    window.__ran = [];
    const s = document.createElement('script');
    s.textContent = 'window.__ran.push("script")';
    document.body.appendChild(s);
    const img = document.createElement('img');
    const failed = new Promise((r) => img.addEventListener('error', r));
    img.setAttribute('onerror', 'window.__ran.push("handler")');
    img.src = 'data:image/png;base64,AAAA';
    document.body.appendChild(img);
    await failed;
    const b = document.createElement('button');
    b.setAttribute('data-pb-call', 'eval');
    b.setAttribute('data-pb-args', '["window.__ran.push(\\"eval\\")"]');
    document.body.appendChild(b);
    b.click();
    await new Promise((r) => setTimeout(r, 50));
    return window.__ran;
  });
  assert.deepEqual(ran, []);
  assert.ok(page.k4Console.some((l) => l.includes('[海报面板] 按钮要调的函数不存在：eval')), page.k4Console.join('\n'));
  await page.context().close();
});
