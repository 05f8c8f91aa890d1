// The eye-gaze tool on the real main page: k4-page-host with its link bridge on the plug-in's fixed
// port, the program's own plug-in over the Photoshop model answering its capture with a 2048-pixel portrait of a
// 4000 × 4000 document, and Chromium running the real worker (OpenCV's web build, the face
// landmarks). Capture, the live redraw of only the eye crops, the grid sheet, the return by
// "ps.layer.putPixels", the worker kept across panels, a capture without a face. The port is fixed,
// so this file runs in a network of its own (scripts/with-test-env; scripts/run-e2e runs every file
// so).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, mainPageContext, repoRoot } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const PORTRAIT = path.join(repoRoot, 'tests', 'fixtures', 'eyegaze', 'astronaut.png');
let host, browser, plugin, page, dir;

async function startPlugin(docs) {
  if (plugin) await plugin.stop();
  plugin = k4.uxpPlugin({ docs });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
}

// A PNG made by the page itself: the portrait enlarged to 2048, or a flat grey square.
async function makePng(kind) {
  const b64 = kind === 'portrait' ? readFileSync(PORTRAIT).toString('base64') : '';
  const out = await page.evaluate(async ({ b64, kind }) => {
    const c = document.createElement('canvas');
    c.width = c.height = 2048;
    const ctx = c.getContext('2d');
    if (kind === 'portrait') {
      const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
      const bmp = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      ctx.imageSmoothingQuality = 'high';
      ctx.drawImage(bmp, 0, 0, 2048, 2048);
    } else { ctx.fillStyle = '#808080'; ctx.fillRect(0, 0, 2048, 2048); }
    return c.toDataURL('image/png').split(',')[1];
  }, { b64, kind });
  const file = path.join(dir, kind + '.png');
  writeFileSync(file, Buffer.from(out, 'base64'));
  return file;
}
const docsWith = (png) => [{ id: 101, name: 'portrait.psd', width: 4000, height: 4000, capturePng: png }];

const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (dir) rmSync(dir, { recursive: true, force: true }); });
  dir = mkdtempSync(path.join(os.tmpdir(), 'k4-eyegaze-'));
  [host, browser] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser()]);
  const context = await mainPageContext(browser, host, { viewport: { width: 1000, height: 1000 } });
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  await page.waitForFunction(() => window.PRESETS && PRESETS.mem.ready && document.querySelector('.pu-layer'), null, { timeout: patience() });
  await page.evaluate(() => {
    window.__reports = [];
    const report = ERR.report;
    ERR.report = function (code, o) { window.__reports.push([code, o && o.message]); return report.apply(this, arguments); };
    window.__toasts = [];
    const toast = UI.toast;
    UI.toast = function (text) { window.__toasts.push(String(text)); return toast.apply(this, arguments); };
    // Every busy text the panel shows, in order.
    window.__busy = [];
    new MutationObserver(() => {
      const b = document.querySelector('#dcBody [data-eg-busy]');
      if (b && !b.hidden && b.textContent && window.__busy[window.__busy.length - 1] !== b.textContent) window.__busy.push(b.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await startPlugin(docsWith(await makePng('portrait')));
});

const status = () => page.evaluate(() => { const s = document.querySelector('#dcBody [data-eg-status]'); return s ? s.textContent : ''; });
const statusLines = () => page.evaluate(() => Array.from(document.querySelectorAll('#dcBody [data-eg-status] > div'), (d) => d.textContent));
async function openPanel() {
  await page.evaluate(() => K4EyeGaze.open());
  await page.waitForSelector('#dcBody .k4tw [data-eg-canvas]', { timeout: patience() });
  // The strip grows from its slot first: a press while it moves can be released over something else.
  await page.waitForFunction(() => document.body.getAttribute('data-k4tw-phase') === 'open', null, { timeout: patience() });
}
async function captureAndWait() {
  await page.evaluate(() => { window.__busy.length = 0; });
  await page.click('#dcBody [data-twrun]');
  await page.waitForFunction(() => {
    const s = document.querySelector('#dcBody [data-eg-status]');
    return s && /is-(ok|warn|error)/.test(s.className);
  }, null, { timeout: patience() });
}
// The composed processing image's pixels inside and outside the eyes' crops.
const snapshot = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
  const c = document.querySelector('#dcBody [data-eg-canvas]');
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  resolve(Array.from(d.filter((_, i) => i % 4 !== 3)));
}))));

const info = () => page.evaluate(() => document.querySelector('#dcBody .k4tw-body')._egInfo());
const PROGRESS = ['正在读图…', '第一次用，正在加载找人脸的模型…', '正在准备（找眼睛、补眼珠、补眼白）…'];
function inOrder(seen, wanted) {
  let at = 0;
  for (const t of seen) if (t === wanted[at]) at++;
  return at === wanted.length;
}

// The words a user sees inside the preview box.
const boxWords = () => page.evaluate(() => {
  const box = document.querySelector('#dcBody [data-eg-box]').getBoundingClientRect();
  return [...document.querySelectorAll('#dcBody [data-eg-box] *')].filter((n) => {
    const r = n.getBoundingClientRect();
    return !n.children.length && n.getClientRects().length && n.textContent.trim() && r.left >= box.left && r.right <= box.right && r.top >= box.top && r.bottom <= box.bottom;
  }).map((n) => n.textContent.trim());
});

test('capture, prepare, redraw only the eyes, the grid sheet and the return as one layer', { skip, timeout: testLimit() }, async () => {
  await openPanel();
  // Before a capture the box was a grey area with no word in it; it says how to fill it, until
  // the capture does.
  const empty = await boxWords();
  assert.ok(empty.length === 1 && /抓取选区/.test(empty[0]), JSON.stringify(empty));
  await captureAndWait();
  assert.deepEqual(await boxWords(), [], 'the captured picture stands alone in the box');
  const lines = await statusLines();
  const busy = await page.evaluate(() => window.__busy.slice());
  assert.ok(inOrder(busy, PROGRESS), busy.join(' → ') + '\n' + page.k4Console.slice(-10).join('\n'));
  assert.match(lines[0], /^2048×2048 · 准备 \d+\.\d\d 秒 · 找到 1 张脸（只处理最大那张）$/, lines.join('\n'));
  assert.match(lines[1], /^右眼\(画面左\)：眼珠半径 \d+\.\dpx · 复原误差 \d+\.\d/, lines.join('\n'));
  assert.match(lines[2], /^左眼\(画面右\)：眼珠半径 \d+\.\dpx · 复原误差 \d+\.\d/, lines.join('\n'));
  assert.deepEqual(await page.evaluate(() => window.__reports.filter((r) => /^EYEGAZE_/.test(r[0]))), []);

  // Moving 左右 changes pixels only inside the two crops (as drawn at the fitted view).
  await page.click('#dcBody [data-eg-chip="manual"]');
  const before = await snapshot();
  await page.evaluate(() => { const r = document.querySelector('#dcBody [data-eg-param="yaw"]'); r.value = '30'; r.dispatchEvent(new Event('input', { bubbles: true })); });
  const after = await snapshot();
  const { view, canvas: [cw], crops, prep, selection } = await info();
  const inside = (x, y) => crops.some(([x0, y0, w, h]) => x >= view.x + x0 * view.s - 2 && x <= view.x + (x0 + w) * view.s + 2 && y >= view.y + y0 * view.s - 2 && y <= view.y + (y0 + h) * view.s + 2);
  let changedIn = 0, changedOut = 0;
  for (let i = 0; i < before.length; i++) {
    if (before[i] === after[i]) continue;
    const px = Math.floor(i / 3);
    if (inside(px % cw, Math.floor(px / cw))) changedIn++; else changedOut++;
  }
  assert.ok(changedIn > 0, 'turning the eyes changes the eye crops');
  assert.equal(changedOut, 0, 'pixels outside the eye crops stay as they were');
  assert.equal(await page.evaluate(() => document.querySelector('#dcBody [data-eg-val="yaw"]').textContent), '右30°');

  // The grid sheet: twelve cells of 360 in four columns, three rows with their labels.
  await page.click('#dcBody [data-eg-act="grid"]');
  await page.waitForFunction(() => { const i = document.querySelector('#dcBody .k4tw-body')._egInfo(); return i.grid && i.sheet; }, null, { timeout: patience() });
  const { sheet } = await info();
  const ex = crops.reduce((a, [x0, y0, w, h]) => [Math.min(a[0], x0), Math.min(a[1], y0), Math.max(a[2], x0 + w), Math.max(a[3], y0 + h)], [Infinity, Infinity, -Infinity, -Infinity]);
  const pad = 0.06 * Math.max(ex[2] - ex[0], ex[3] - ex[1]);
  const cellH = Math.max(40, Math.round(360 * (ex[3] - ex[1] + 2 * pad) / (ex[2] - ex[0] + 2 * pad)));
  assert.deepEqual(sheet, [4 * 360 + 3 * 6, 3 * (cellH + 22) + 2 * 6]);
  await page.click('#dcBody [data-eg-act="grid"]');

  // The return: the eyes' box at document scale, RGBA of that size, the setting's layer type.
  const answered = () => plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.layer.putPixels' && e.success);
  const n = answered().length;
  await page.click('#dcBody [data-eg-act="place"]');
  await until('the layer was written', () => answered().length > n, 30000);
  const asked = answered().pop();
  await plugin.sync();
  const written = plugin.events.filter((e) => e.ev === 'pixels' && e.layerId === asked.data.layerId).pop();
  const layer = plugin.events.filter((e) => e.ev === 'layer' && e.layerId === asked.data.layerId).pop();
  const put = { docId: written.docId, name: layer.name, layerType: layer.kind, left: written.bounds.left, top: written.bounds.top, width: written.bounds.right - written.bounds.left, height: written.bounds.bottom - written.bounds.top, bytes: written.bytes };
  const k = (selection.width / prep.inW) / prep.scale;
  assert.equal(k, 4000 / 2048);
  const want = { left: Math.floor(ex[0] * k), top: Math.floor(ex[1] * k) };
  want.width = Math.ceil(ex[2] * k) - want.left;
  want.height = Math.ceil(ex[3] * k) - want.top;
  assert.deepEqual({ docId: put.docId, name: put.name, layerType: put.layerType, left: put.left, top: put.top, width: put.width, height: put.height, bytes: put.bytes },
    { docId: 101, name: '眼神调整', layerType: 'smartObject', ...want, bytes: want.width * want.height * 4 });
  await page.waitForFunction(() => document.querySelector('#dcBody [data-eg-status]').textContent === '已传回 Photoshop：新图层「眼神调整」，只盖住两只眼那一块。', null, { timeout: patience() });
  assert.ok((await page.evaluate(() => window.__toasts)).includes('眼神调整已传回 Photoshop'));
});

test('the worker stays after the panel closes, and a capture without a face says so in the status', { skip, timeout: testLimit() }, async () => {
  await page.evaluate(() => K4ToolWorkbench.close());
  await page.waitForFunction(() => !document.querySelector('#dcBody [data-eg-canvas]'), null, { timeout: patience() });
  await openPanel();
  await captureAndWait();
  const busy = await page.evaluate(() => window.__busy.slice());
  assert.ok(busy.includes('正在读图…') && !busy.some((t) => t.startsWith('第一次用')), busy.join(' → '));
  assert.match((await statusLines())[0], /^2048×2048 · 准备/);

  await startPlugin(docsWith(await makePng('grey')));
  await page.evaluate(() => { window.__reports.length = 0; });
  await captureAndWait();
  assert.equal(await status(), '没找到人脸（要正脸或微侧脸、眼睛睁开）');
  assert.deepEqual(await page.evaluate(() => window.__reports.filter((r) => /^EYEGAZE_/.test(r[0]))), [], 'no error card');
});
