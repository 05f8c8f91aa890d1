// The poster panel on the real main page in Chromium: its entry in the debug card, the builder
// in its frame, placing the Photoshop selection from the program's own plug-in, and the two-way sync
// with the poster file on disk under a temporary HOME (k4-page-host with its link bridge).
// The bridge port is fixed: run in a network of its own (scripts/run-e2e).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { buildDir, ipcCallsScript, mainPageContext } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

const DOCS = [{ id: 301, name: 'poster.psd', width: 400, height: 300, pattern: 3, selection: { left: 40, top: 30, right: 240, bottom: 180 } }];
// One poll of the file is 2 s; a wait for one gets a few.
const POLL = 8000;
let host, browser, plugin, context, page, file, clock;
const ipc = [];
let readsDone = 0;

const k4 = fileFixture({ skip }, async () => {
  [host, browser] = await Promise.all([
    k4.startHost({ link: true, env: (home) => ({ XDG_DOCUMENTS_DIR: path.join(home, 'Documents') }) }),
    k4.launchBrowser(),
  ]);
  file = path.join(host.home, 'Documents', '晴岚画匣K4', '海报面板', '当前海报.json');
  context = await mainPageContext(browser, host, { viewport: { width: 1600, height: 1100 } });
  // Time runs as usual; a case moves it on where it needs the panel's timers to have run.
  clock = await k4.installClock(context);
  // Every call for the poster file, as the page makes it.
  await context.addInitScript({ content: `if (window.top === window) ${ipcCallsScript}` });
  // What the badge and the status ever said, in order.
  await context.addInitScript({ content: `if (window.top === window) {
    window.__pbSaid = [];
    const last = new WeakMap();
    new MutationObserver(() => {
      for (const n of document.querySelectorAll('.posterboard .pb-file, .posterboard .pb-status')) {
        const t = n.textContent;
        if (t && last.get(n) !== t) { last.set(n, t); window.__pbSaid.push(t); }
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  }` });
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  // Every command any frame of the page sends, and every address it asks for.
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/ipc/')) {
      let op = '';
      try { op = JSON.parse(r.postData() || '{}').op || ''; } catch (_) { op = ''; }
      ipc.push({ command: decodeURIComponent(u.pathname.slice(5)), op, at: Date.now() });
    } else {
      ipc.push({ asset: u.pathname, at: Date.now() });
    }
  });
  page.on('requestfinished', (r) => {
    if (!r.url().includes('/ipc/poster_file')) return;
    try { if (JSON.parse(r.postData() || '{}').op === 'read') readsDone++; } catch (_) { /* not JSON */ }
  });
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => !!window.K4PosterBoard && typeof navigateCard === 'function' && !!window.settingsRuntime, null, { timeout: patience() });
  plugin = k4.uxpPlugin({ docs: DOCS });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
});

const frame = () => page.frame({ url: /poster-board\/index\.html/ });
const inFrame = (fn, arg) => frame().evaluate(fn, arg);
// The page the builder shows, '' while the panel's frame is not there yet.
const shownPage = () => { const f = frame(); return f ? f.evaluate(() => { const b = document.querySelector('.pb-page.on'); return b ? b.textContent : ''; }).catch(() => '') : ''; };
const badge = () => page.textContent('.posterboard .pb-file');
const status = () => page.textContent('.posterboard .pb-status');
const said = () => page.evaluate(() => window.__pbSaid.slice());
const saidSince = async (n) => (await said()).slice(n);
const readDoc = () => JSON.parse(readFileSync(file, 'utf8'));
// An outside program replacing the file, as editors do: whole or not at all; with `mtime`, the
// file comes with that modification time.
function writeOutside(text, mtime) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file + '.outside', text);
  if (mtime) utimesSync(file + '.outside', mtime, mtime);
  renameSync(file + '.outside', file);
}
// The first page's heading line, whichever page is shown.
const heroMeta = () => inFrame(() => document.querySelector('#stage > .pwrap > .poster .b-hero .meta').textContent);
async function panelSays(text, ms = POLL) {
  await until('the panel says "' + text + '"', async () => (await said()).some((t) => t.startsWith(text)), ms);
}

// The dialog the panel asks through (the page's decision card).
async function answer(yes) {
  const card = '#errors .error-card[data-decision]:has(.ec-title:text-is("海报面板"))';
  await page.waitForSelector(card, { timeout: patience() });
  const btn = `#errors .error-detail.show button[data-a="${yes ? 'confirm' : 'cancel'}"]`;
  if (!(await page.isVisible(btn))) await page.click(card);
  await page.waitForSelector(btn, { state: 'visible', timeout: patience() });
  const body = (await page.textContent('#errors .error-detail.show'));
  await page.click(btn);
  return body;
}

test('the entry in the debug card shows only in debug mode, without a reload', { skip }, async () => {
  await page.evaluate(() => navigateCard('debug', 0));
  const entry = page.locator('section:has([data-posterboard-open])');
  await entry.waitFor({ state: 'attached', timeout: patience() });
  assert.equal(await entry.isHidden(), true, 'hidden while debug mode is off');
  await page.evaluate(() => { settingsRuntime.debugMode = true; settingsSave(); });
  await entry.waitFor({ state: 'visible', timeout: patience() });
  assert.match(await entry.textContent(), /实验功能 · 海报面板/);
});

test('the first open without a file writes the pages at once', { skip }, async () => {
  assert.equal(existsSync(file), false);
  await page.click('[data-posterboard-open]');
  await page.waitForSelector('.posterboard iframe.pb-frame');
  await page.waitForFunction(() => { const f = document.querySelector('.posterboard iframe.pb-frame'); return f && f.contentWindow && f.contentWindow.K4PosterHistory; });
  await until('the poster file is written', () => existsSync(file), 20000);
  const text = readFileSync(file, 'utf8');
  assert.ok(text.startsWith('{\n "version": 1,\n "time": '), text.slice(0, 40));
  const doc = JSON.parse(text);
  assert.deepEqual(Object.keys(doc), ['version', 'time', 'cur', 'css', 'pages']);
  assert.equal(doc.pages.length, 3);
  assert.deepEqual(Object.keys(doc.pages[0]), ['name', 'acc', 'dark', 'html']);
  await until('the badge says it is synced', async () => /^已同步到文件 \d\d:\d\d:\d\d$/.test(await badge()), 5000);
  assert.equal(await status(), '先点一下要放图的格子');
  assert.equal(await page.getAttribute('.posterboard .pb-file', 'title'), '海报内容跟 文档\\晴岚画匣K4\\海报面板\\当前海报.json 双向同步：这里改了会存进文件，文件被改了这里自动载入');
  // The builder inside the panel: its buttons work there too.
  const f = page.frameLocator('.posterboard iframe.pb-frame');
  await f.locator('button:text-is("＋加一张空白")').click();
  await f.locator('.pb-blocks button:text-is("提醒条")').click();
  assert.equal(await inFrame(() => document.querySelector('.pwrap:not([hidden]) .poster > .blk:last-child').className), 'blk b-alert');
  await until('the change reaches the file', () => readDoc().pages.length === 4, 5000);
  await f.locator('.pb-page:text-is("1 总览")').click();
});

test('an outside change shows within a poll, and "↶ 撤回" brings the panel\'s own back', { skip }, async () => {
  const mine = await heroMeta();
  const doc = readDoc();
  doc.pages[0].html = doc.pages[0].html.replace(mine, '外面改的标题');
  doc.pages[0].name = '外面';
  const n = (await said()).length;
  writeOutside(JSON.stringify(doc, null, 1));
  await until('the outside change is loaded', async () => (await heroMeta()) === '外面改的标题', POLL);
  const after = await saidSince(n);
  assert.ok(after.some((t) => /^载入了文件里的修改 \d\d:\d\d:\d\d（不满意点「撤回」）$/.test(t)), after.join(' | '));
  assert.ok(after.includes('海报被外面改了，已自动载入；点「↶ 撤回」能回到改之前'), after.join(' | '));
  assert.equal(await inFrame(() => document.querySelector('.pb-page.on').textContent), '1 外面');
  await page.click('.posterboard .pb-btn:text-is("↶ 撤回")');
  assert.equal(await heroMeta(), mine);
  assert.equal(await status(), '撤回了一步');
  await until('the restored state reaches the file', () => !readFileSync(file, 'utf8').includes('外面改的标题'), 5000);
});

test('an outside change of only time or the shown page loads nothing', { skip }, async () => {
  const doc = readDoc();
  doc.time += 60000;
  doc.cur = 2;
  await inFrame(() => { document.querySelector('.pwrap:not([hidden]) .poster').__same = true; });
  const n = (await said()).length;
  const r = readsDone;
  writeOutside(JSON.stringify(doc, null, 1));
  await until('the poll has read the file', () => readsDone > r, POLL);
  // The page handles the answer before it runs anything the test asks next.
  await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
  assert.equal(await inFrame(() => document.querySelector('.pwrap:not([hidden]) .poster').__same === true), true, 'the pages were not rebuilt');
  assert.ok(!(await saidSince(n)).some((t) => t.startsWith('载入了')));
});

test('a broken file is not loaded and not written until it is fixed', { skip }, async () => {
  writeOutside('{ "version": 1, "pages": [');
  await panelSays('文件格式不对，没载入（');
  const t = await badge();
  assert.ok(t.length <= '文件格式不对，没载入（'.length + 60 + 1, t);
  // A change in the panel now stays in the panel.
  await page.frameLocator('.posterboard iframe.pb-frame').locator('.sw[title="蓝"]').click();
  await panelSays('文件格式不对，修好前这里的改动先不存进文件（软件里照样有）', 5000);
  assert.equal(readFileSync(file, 'utf8'), '{ "version": 1, "pages": [');
  const fixed = { version: 1, time: Date.now(), cur: 0, css: '', pages: [{ name: '修好的', acc: '#00b86b', dark: false, html: '<div class="strip"></div><section class="blk b-state"><div class="sbox"><div class="sbig">修好了</div></div></section>' }] };
  writeOutside(JSON.stringify(fixed));
  await until('the fixed file is loaded', () => inFrame(() => document.querySelector('.pb-page.on').textContent === '1 修好的'), POLL);
  assert.equal(await inFrame(() => document.querySelector('.poster .sbig').textContent), '修好了');
});

test('a deleted file is written again', { skip }, async () => {
  const n = (await said()).length;
  rmSync(file);
  await until('the file is back', () => existsSync(file), POLL);
  assert.ok((await saidSince(n)).includes('文件被删了，重新写一份'));
  await until('the file is whole', () => { try { return readDoc().pages[0].name === '修好的'; } catch (_) { return false; } }, 5000);
});

test('a file saved from outside while the panel\'s own write is on its way is loaded, not written over', { skip }, async () => {
  // The panel's next write is held on its way to the back end while the file is saved outside.
  let held = null;
  let arrive;
  const arrived = new Promise((resolve) => { arrive = resolve; });
  const posterCalls = (url) => url.pathname === '/ipc/poster_file';
  await page.route(posterCalls, (route) => {
    let op = '';
    try { op = JSON.parse(route.request().postData() || '{}').op; } catch (_) { op = ''; }
    if (op !== 'write' || held) return route.continue();
    held = route;
    arrive();
  });
  await page.frameLocator('.posterboard iframe.pb-frame').locator('.sw[title="蓝"]').click();
  await arrived;
  const doc = readDoc();
  doc.pages[0].name = '外面抢先';
  writeOutside(JSON.stringify(doc));
  await held.continue();
  await held.request().response();
  await page.unroute(posterCalls);
  assert.equal(readDoc().pages[0].name, '外面抢先', 'the outside save was written over');
  await until('the outside save is loaded', () => inFrame(() => document.querySelector('.pb-page.on').textContent === '1 外面抢先'), POLL);
  assert.equal(readDoc().pages[0].name, '外面抢先');
});

test('while the panel looks again at a file saved on its write\'s way, nothing else of it reaches for the file, and the outside save stays', { skip }, async () => {
  // The panel's write is held, the file saved outside meanwhile, and the look the refused write
  // leads to is held at its first call: a new change and the polls come while it is on its way.
  const calls = () => page.evaluate(() => window.__k4IpcCalls.filter((c) => c.command === 'poster_file').map((c) => c.op));
  const held = [];
  let phase = 'write';
  let arrive;
  const arrived = [];
  const next = () => new Promise((resolve) => { arrive = resolve; });
  const posterCalls = (url) => url.pathname === '/ipc/poster_file';
  arrived.push(next());
  await page.route(posterCalls, (route) => {
    let op = '';
    try { op = JSON.parse(route.request().postData() || '{}').op; } catch (_) { op = ''; }
    if (phase === 'write' && op === 'write') { phase = 'wait'; held.push(route); arrive(); return; }
    if (phase === 'look') { phase = 'wait'; held.push(route); arrive(); return; }
    route.continue();
  });
  const f = page.frameLocator('.posterboard iframe.pb-frame');
  await f.locator('.sw[title="蓝"]').click();
  await arrived[0];
  const doc = readDoc();
  doc.pages[0].name = '外面又抢先';
  writeOutside(JSON.stringify(doc));
  arrived.push(next());
  phase = 'look';
  await held[0].continue();
  assert.equal((await (await held[0].request().response()).json()).written, false);
  await arrived[1];
  const before = (await calls()).length;
  await f.locator('.sw[title="紫"]').click();
  // Past the history's half second, the write's 0.7 s and two polls.
  await clock.runFor(4500);
  assert.deepEqual((await calls()).slice(before), [], 'another call reached for the file while the look was on its way');
  phase = 'pass';
  await held[1].continue();
  await page.unroute(posterCalls);
  await until('the outside save is loaded', () => inFrame(() => document.querySelector('.pb-page.on').textContent === '1 外面又抢先'), POLL);
  const loaded = (await calls()).length;
  // The change that waited looks at the panel as it is now: nothing is left to write.
  await clock.runFor(1000);
  assert.deepEqual((await calls()).slice(loaded).filter((op) => op === 'write'), []);
  assert.equal(readDoc().pages[0].name, '外面又抢先', 'the outside save was written over');
  // The page's time back in step with the file system's.
  await clock.setSystemTime(Date.now());
});

test('a file saved from outside with the time of the panel\'s own last save is loaded', { skip }, async () => {
  await page.frameLocator('.posterboard iframe.pb-frame').locator('.sw[title="紫"]').click();
  await until('the panel writes its copy', () => readDoc().pages[0].acc === '#a44fd4', 5000);
  // Two saves within one tick of the file system's clock carry the same time.
  const mine = statSync(file).mtimeMs;
  const doc = readDoc();
  doc.pages[0].name = '同一刻';
  writeOutside(JSON.stringify(doc), new Date(Math.floor(mine)));
  await until('the outside save is loaded', () => inFrame(() => document.querySelector('.pb-page.on').textContent === '1 同一刻'), POLL);
});

test('"从 PS 置入" asks for a slot first, then fills the picked one from the selection', { skip }, async () => {
  const f = page.frameLocator('.posterboard iframe.pb-frame');
  await f.locator('.pb-blocks button:text-is("大图")').click();
  await page.click('.posterboard .pb-btn:text-is("从 PS 置入")');
  assert.equal(await status(), '还没选格子：先在海报里点一下要放图的那个格子');
  const slot = f.locator('.pwrap:not([hidden]) .b-photo .imgslot');
  await slot.click();
  assert.equal(await status(), '选好格子了，去 PS 里框好要的那块，再点「从 PS 置入」');
  assert.equal(await slot.getAttribute('class'), 'imgslot k4-picked');
  await page.click('.posterboard .pb-btn:text-is("从 PS 置入")');
  await until('the picture is placed', async () => (await status()) === '放进去了。拖图挪位置，格子上的 + − 缩放', 30000);
  const placed = await inFrame(() => {
    const img = document.querySelector('.pwrap:not([hidden]) .b-photo .imgslot img.sl-img');
    return { src: img.src.slice(0, 23), w: img.naturalWidth, h: img.naturalHeight };
  });
  assert.deepEqual(placed, { src: 'data:image/jpeg;base64,', w: 200, h: 150 });
  await until('the picture reaches the file', () => readFileSync(file, 'utf8').includes('data:image/jpeg;base64,'), 5000);
  const stored = readFileSync(file, 'utf8');
  assert.ok(!stored.includes('k4-picked'), 'no stored file holds the picked mark');
  const saved = await inFrame(() => { dirty = true; autoSave(); return localStorage.getItem(saveKey); });
  assert.ok(saved.includes('data:image/jpeg') && !saved.includes('k4-picked'));
});

test('a hostile file loads with nothing run, nothing fetched, and none of it stored', { skip }, async () => {
  const probe = "parent.__K4__.invoke('poster_probe', {})";
  const hostile = {
    version: 1, time: Date.now(), cur: 0,
    css: '@import url("/poster-probe-import.css"); .poster { background: url(/poster-probe-bg.png); } .sbig { color: rgb(1, 2, 3); }',
    pages: [{
      name: '恶意', acc: '#ff2d55', dark: false,
      html: '<div class="strip"></div><section class="blk b-state"><div class="sbox"><div class="sbig">看着正常</div></div>'
        + `<img src="/poster-probe.png" onerror="${probe}"><script>${probe}</script>`
        + `<iframe srcdoc="<script>parent.parent.__K4__.invoke('poster_probe', {})</script>"></iframe>`
        + `<button class="cb" data-pb-call="eval" data-pb-args='["${probe.replace(/'/g, '\\u0027')}"]'>点我</button>`
        + `<svg><image href="/poster-probe-svg.png"></image><foreignObject><div onclick="${probe}">x</div></foreignObject></svg>`
        + '<div style="background: url(/poster-probe-style.png); width: 10px">y</div></section>',
    }],
  };
  const since = Date.now();
  writeOutside(JSON.stringify(hostile));
  await until('the hostile file is loaded', () => inFrame(() => document.querySelector('.pb-page.on').textContent === '1 恶意'), POLL);
  await page.frameLocator('.posterboard iframe.pb-frame').locator('button:text-is("点我")').click();
  const left = await inFrame(() => {
    const p = document.querySelector('.pwrap:not([hidden]) .poster');
    return { img: p.querySelectorAll('img').length, script: p.querySelectorAll('script').length, iframe: p.querySelectorAll('iframe').length,
      call: p.querySelector('button').hasAttribute('data-pb-call'), svg: p.querySelector('svg') ? p.querySelector('svg').innerHTML : '',
      css: document.getElementById('k4pb-file-css').textContent };
  });
  assert.deepEqual(left, { img: 0, script: 0, iframe: 0, call: false, svg: '', css: '.sbig { color: rgb(1, 2, 3); }' });
  // A change, so the panel writes what it now holds.
  await page.frameLocator('.posterboard iframe.pb-frame').locator('.sw[title="紫"]').click();
  await until('the panel writes its copy', () => readDoc().pages[0].acc === '#a44fd4', 5000);
  const stored = readFileSync(file, 'utf8') + (await inFrame(() => { dirty = true; autoSave(); return localStorage.getItem(saveKey); }));
  for (const bad of ['onerror', '<script', '<iframe', 'srcdoc', 'eval', 'poster-probe', '@import', 'foreignObject', 'url(']) assert.ok(!stored.includes(bad), bad + ' was stored');
  const seen = ipc.filter((c) => c.at >= since);
  assert.deepEqual(seen.filter((c) => c.command === 'poster_probe' || (c.asset || '').includes('poster-probe')), [], 'nothing ran, nothing was fetched');
});

test('the history list goes back to a step; "回到默认状态" brings the built-in pages, the file one step back', { skip }, async () => {
  await page.click('.posterboard .pb-btn:text-is("历史")');
  const list = page.locator('.posterboard .pb-history');
  await list.waitFor({ state: 'visible' });
  assert.match(await list.locator('.pb-hist-head').textContent(), /^历史记录（点一条就回到那一步）回到默认状态$/);
  const rows = await list.locator('.pb-hist-row').allTextContents();
  assert.match(rows[0], /^\d\d:\d\d:\d\d　第 1 张 · 恶意（现在这里）$/, rows.join(' | '));
  await list.locator('.pb-hist-row').nth(1).click();
  assert.equal(await status(), '回到那一步了');
  await list.locator('.pb-hist-row').first().click();
  await list.locator('button:text-is("回到默认状态")').click();
  assert.match(await answer(true), /回到默认状态？你放进去的图和改过的字都会清掉（历史记录里还能找回来）。/);
  const names = () => inFrame(() => Array.from(document.querySelectorAll('.pb-page')).map((b) => b.textContent).join('|')).catch(() => '');
  await until('the built-in pages are back', async () => (await names()) === '1 总览|2 档位|3 作品', 20000);
  await until('and written to the file', () => readDoc().pages.map((p) => p.name).join('|') === '总览|档位|作品', 5000);
  await page.click('.posterboard .pb-btn:text-is("↶ 撤回")');
  assert.equal(await names(), '1 恶意');
  await until('the file follows', () => readDoc().pages.map((p) => p.name).join('|') === '恶意', 5000);
});

// Holds every call the page makes to the poster file until `release`, then lets them go in the
// order they came: whatever the panel's timers start meanwhile is still on its way then.
async function holdPosterCalls() {
  const held = [];
  let holding = true;
  const calls = (url) => url.pathname === '/ipc/poster_file';
  await page.route(calls, (route) => { if (holding) held.push(route); else route.continue(); });
  const opOf = (route) => { try { return JSON.parse(route.request().postData() || '{}').op; } catch (_) { return ''; } };
  return {
    ops: () => held.map(opOf),
    async release() {
      holding = false;
      for (const route of held.splice(0)) await route.continue();
      await page.unroute(calls);
    },
  };
}

for (const [when, underWay] of [['its write still to come', false], ['its write already under way', true]]) {
  test(`closing over an outside edit the panel has not seen asks which one stays: ${when}`, { skip }, async () => {
    if (!(await page.locator('.posterboard').count())) {
      await page.evaluate(() => navigateCard('debug', 0));
      await page.click('[data-posterboard-open]');
      // The outside edit the last close kept is what the panel opens with.
      await until('the kept file is shown', async () => (await shownPage()) === '1 外面最后改的一');
    }
    // Nothing the panel sends reaches the file until the close has been pressed: a timer that
    // runs out before the press (its write after 0.7 s, a poll) is then on its way.
    const calls = await holdPosterCalls();
    const acc = underWay ? '#00b86b' : '#ff2d55';
    await inFrame((a) => { document.querySelector('.pwrap:not([hidden]) .poster').style.setProperty('--acc', a); K4PosterHistory.push(); }, acc);
    if (underWay) await until('the write is on its way', () => calls.ops().includes('stat'), 5000);
    const doc = readDoc();
    doc.pages[0].name = '外面最后改的' + (underWay ? '二' : '一');
    writeOutside(JSON.stringify(doc));
    const closed = page.evaluate(() => new Promise((r) => window.addEventListener('posterboard:closed', () => r(true), { once: true })));
    await page.click('.posterboard .pb-btn:text-is("✕")');
    await calls.release();
    const body = await answer(false);
    assert.match(body, /文件在外面被改过了，还没载入。用面板里的内容覆盖它吗？（取消 = 保留文件里的）/);
    assert.equal(await closed, true);
    assert.equal(await page.locator('.posterboard').count(), 0);
    assert.equal(readDoc().pages[0].name, doc.pages[0].name, 'the file keeps what was written outside');
    assert.deepEqual(page.k4Console.filter((l) => /pageerror|海报面板/.test(l)), []);
  });
}
