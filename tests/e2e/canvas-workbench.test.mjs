// The canvas workbench end to end: the real main page in Chromium on k4-page-host with its link
// bridge (the embedded browser's view on the host's recording layer), the program's own plug-in's
// Photoshop model, the image-service double behind the page's image client and the online
// service double for a platform-priced workflow run. The bridge port is fixed: run in a
// network of its own (scripts/with-test-env, as scripts/run-e2e does).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, pageApiScript } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { startImageDouble } from './lib/image-double.mjs';
import { startOnlineService } from './lib/online-doubles.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DEVICE = 'dev-canvas-workbench';
const KEY = 'sk-canvas-68';
const DOCS = [{ id: 401, name: 'board.psd', width: 400, height: 300, pattern: 0, selection: { left: 40, top: 30, right: 240, bottom: 130 } }];
const ACCOUNT = 'acc-canvas';
const EMAIL = 'canvas@k4.test';
const PASSWORD = 'pw-canvas';
let host, browser, svc, online, plugin, context, page, placedDir;
const browserCalls = [];

const k4 = fileFixture({ skip }, async () => {
  k4.defer(() => { if (placedDir) rmSync(placedDir, { recursive: true, force: true }); });
  placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-canvas-placed-'));
  [host, browser, svc, online] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser(), k4.double(startImageDouble), k4.double(startOnlineService)]);
  await online.control('accounts', { email: EMAIL, password: PASSWORD, id: ACCOUNT });
  context = await browser.newContext({ viewport: { width: 1600, height: 900 }, acceptDownloads: true });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  const record = { connectionsVersion: 1, backendUrl: online.base, provider: 'other', otherConnection: 'custom', otherUrl: svc.base, otherProtocol: 'gemini', otherAuthMode: 'bearer',
    autoAlign: false, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  await context.addInitScript({
    content: `if (!sessionStorage.getItem('k4-seeded')) { sessionStorage.setItem('k4-seeded', '1');
      localStorage.setItem('lumivander.device-id.v1', ${JSON.stringify(DEVICE)});
      localStorage.setItem(${JSON.stringify('lumivander.a-anonymous~d-' + DEVICE + '~p-default.k4.settings.v1')}, ${JSON.stringify(JSON.stringify(record))});
      localStorage.setItem(${JSON.stringify('lumivander.a-' + ACCOUNT + '~d-' + DEVICE + '~p-default.k4.settings.v1')}, ${JSON.stringify(JSON.stringify(Object.assign({ otherKey: KEY }, record)))}); }`,
  });
  // Every text of the board's status line is kept: an automatic save may replace a text
  // before a poll of the test sees it.
  await context.addInitScript({ content: `window.__statusLog = []; addEventListener('DOMContentLoaded', () => { new MutationObserver((list) => { for (const m of list) { const el = m.target.nodeType === 3 ? m.target.parentElement : m.target; if (el && el.classList && el.classList.contains('k4-canvas-status')) window.__statusLog.push([el.textContent, Date.now()]); } }).observe(document.body, { subtree: true, childList: true, characterData: true }); });` });
  // Failure reports are recorded where the page sends them.
  await context.addInitScript({ content: `window.__reports = []; addEventListener('DOMContentLoaded', () => { if (window.ERR && ERR.report) { const real = ERR.report.bind(ERR); ERR.report = (code, info) => { window.__reports.push([code, info && info.message]); return real(code, info); }; } });` });
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  page.on('request', (r) => { if (r.url().includes('/ipc/browser_request')) { try { browserCalls.push(JSON.parse(r.postData())); } catch (_) { /* not JSON */ } } });
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => typeof aiBeginImmediate === 'function' && !!window.settingsRuntime && !!window.K4CanvasWorkbench && document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  await page.evaluate(async (key) => { if (settingsRuntime.otherKey !== key) { settingsRuntime.otherKey = key; await settingsSave(); } }, KEY);
  plugin = k4.uxpPlugin({ docs: DOCS, placedDir });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
});

const wb = (fn, arg) => page.evaluate(fn, arg);
const status = () => wb(() => K4CanvasWorkbench.state().status);
// The status texts since the last action of the test (every click starts a new list).
const freshStatus = () => wb(() => { window.__statusLog.length = 0; });
// Resolves with the page's time of the text.
const waitStatus = (text, ms = 30000) => until('status "' + text + '"', () => wb((t) => { const e = window.__statusLog.find(([x]) => x === t); return e ? e[1] : 0; }, text), ms);
const click = async (act) => { await freshStatus(); await page.click(`.k4-canvas [data-act="${act}"]`); };

test('opening: toolbar, canvas-active, a new board, enter, grid placement and the 450 ms save', { skip, timeout: testLimit() }, async () => {
  await wb(() => K4CanvasWorkbench.open());
  const bar = await page.$$eval('.k4-canvas-bar > button', (bs) => bs.map((b) => b.textContent));
  assert.equal(bar[0], '返回主面板');
  assert.equal(bar.at(-1), '导出工作流');
  assert.equal(await wb(() => document.body.classList.contains('canvas-active')), true);
  const s = await wb(() => { const s = K4CanvasWorkbench.state(); return { name: s.board.name, id: s.board.id, nodes: s.nodeCount }; });
  assert.deepEqual(s, { name: '未命名幕布', id: '', nodes: 0 });
  // Five nodes, and the time from the last edit to the status of the save, in the page.
  const { pos, delay } = await wb(() => new Promise((resolve) => {
    const out = [];
    for (let i = 0; i < 5; i++) out.push(K4CanvasWorkbench.addNode('prompt').pos.slice());
    const t0 = performance.now();
    const line = document.querySelector('.k4-canvas-status');
    const mo = new MutationObserver(() => { if (line.textContent === '已保存到本机') { mo.disconnect(); resolve({ pos: out, delay: performance.now() - t0 }); } });
    mo.observe(line, { childList: true, characterData: true, subtree: true });
  }));
  assert.deepEqual(pos, [[48, 80], [328, 80], [608, 80], [888, 80], [48, 360]]);
  assert.ok(delay >= 445, 'saved ' + delay + ' ms after the last edit');
  await until('enter opens the browser workspace', () => browserCalls.some((c) => c.action === 'workspace' && c.input && c.input.open === true), 5000);
  const id = await wb(() => K4CanvasWorkbench.state().board.id);
  assert.match(id, /^board-/);
  // Closed and opened again: the newest board comes back.
  await click('close');
  await until('closed', async () => !(await wb(() => K4CanvasWorkbench.isOpen())) && !(await wb(() => document.body.classList.contains('canvas-active'))), 5000);
  await wb(() => K4CanvasWorkbench.open());
  assert.deepEqual(await wb(() => { const s = K4CanvasWorkbench.state(); return [s.board.id, s.nodeCount]; }), [id, 5]);
});

// A picture made in the page: w × h, red with a green block.
const makeImage = (w, h, name) => wb(async ([w, h, name]) => {
  const c = document.createElement('canvas'); c.width = w; c.height = h;
  const g = c.getContext('2d'); g.fillStyle = '#c44'; g.fillRect(0, 0, w, h); g.fillStyle = '#4c4'; g.fillRect(w / 4, h / 4, w / 2, h / 2);
  const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
  return (await K4CanvasWorkbench.importBlob(blob, { kind: 'file', name })).id;
}, [w, h, name]);
const node = (id) => wb((id) => { const n = K4CanvasWorkbench.state().graph.getNodeById(id); return n ? { title: n.title, status: n.properties.status, error: n.properties.error || '', results: n.properties.resultAssetIds.slice(), selected: n.properties.selectedAssetId || '' } : null; }, id);
const connect = (from, to, slot = 0) => wb(([a, b, s]) => { const g = K4CanvasWorkbench.state().graph; g.getNodeById(a).connect(0, g.getNodeById(b), s); }, [from, to, slot]);
const add = (kind, props = {}) => wb(([k, p]) => K4CanvasWorkbench.addNode(k, p).id, [kind, props]);
const selectOnCanvas = (id) => wb((id) => { const s = K4CanvasWorkbench.state(); s.canvas.selectNode(s.graph.getNodeById(id)); }, id);
const preset = (p) => wb((p) => PRESETS.savePreset(p).then((r) => r.id), p);
const assetSize = (assetId) => wb(async (id) => { const a = await K4CanvasWorkbench.state().store.asset(id); return [a.width, a.height, a.source.kind]; }, assetId);

test('runs: all pauses at the generation, a choice continues to the end, another choice invalidates downstream', { skip, timeout: testLimit() }, async () => {
  await svc.reset();
  await preset({ id: 'canvas-e2e-a', title: '海报重绘', content: '重绘成海报风格' });
  await click('new-board');
  await until('the new board', async () => (await wb(() => K4CanvasWorkbench.state().nodeCount)) === 0, 5000);
  const img = await makeImage(300, 200, 'source.png');
  const gen = await add('generate', { presetId: 'canvas-e2e-a', prompt: '重绘成海报风格', batch: 2 });
  const crop = await add('crop', { rect: { x: 0.5, y: 0, w: 0.5, h: 1 } });
  const out = await add('output');
  await connect(img, gen);
  await connect(gen, crop);
  await connect(crop, out);

  await click('run-all');
  const paused = await waitStatus('已暂停：选择一张生成结果后，点击「运行全部」继续', 60000);
  // The automatic save after the run leaves the ask on the line.
  await until('the board is saved after the run', async () => ((await wb(() => K4CanvasWorkbench.state().store.list()))[0] || {}).updatedAt >= paused, 10000);
  assert.equal(await status(), '已暂停：选择一张生成结果后，点击「运行全部」继续');
  const g = await node(gen);
  assert.equal(g.status, 'select');
  assert.equal(g.results.length, 2);
  assert.equal(await wb(() => K4CanvasWorkbench.state().selectedId), gen, 'the waiting node is selected');
  assert.deepEqual([(await node(crop)).status, (await node(out)).status], ['idle', 'idle']);
  const sent = (await svc.log()).requests.filter((r) => /generateContent/.test(r.path));
  assert.ok(sent.length >= 1, 'the image service was asked');

  // The inspector's results grid: the first result becomes the input of the next steps.
  await page.click('.k4-canvas-results .k4-canvas-result >> nth=0');
  assert.equal((await node(gen)).selected, g.results[0]);
  assert.equal(await page.textContent('.k4-canvas-results .k4-canvas-result >> nth=0'), '1 · 已选');
  await click('run-all');
  await waitStatus('本次幕布执行完成', 60000);
  const c = await node(crop);
  assert.equal(c.status, 'done');
  const [gw, gh] = await assetSize(g.results[0]);
  assert.deepEqual(await assetSize(c.selected), [Math.round(gw / 2), gh, 'crop']);
  assert.equal((await node(out)).status, 'done');

  // Another result: everything after the generation is stale again.
  await selectOnCanvas(gen);
  await page.click('.k4-canvas-results .k4-canvas-result >> nth=1');
  assert.deepEqual([(await node(gen)).status, (await node(gen)).selected, (await node(crop)).status, (await node(out)).status], ['done', g.results[1], 'idle', 'idle']);
});

test('the shortcut runs to the selected node; a generate node edited while its request runs drops the late result and stays idle', { skip, timeout: testLimit() }, async () => {
  await svc.reset();
  await svc.script({ gate: 'late' });
  const ids = await wb(() => K4CanvasWorkbench.state().graph._nodes.map((n) => [n.type, n.id]));
  const gen = ids.find(([t]) => t === 'lumivander/generate')[1];
  const words = await add('prompt', { text: '改过的提示词' });
  await selectOnCanvas(gen);
  // The generation shortcut runs up to the selected node while the board is open.
  await freshStatus();
  assert.equal(await wb(() => runNow(null)), true, 'the shortcut went to the board');
  await until('the request is held by the image service', async () => (await svc.log()).requests.some((r) => /generateContent/.test(r.path)), 20000);
  assert.equal((await node(gen)).status, 'running');
  await connect(words, gen, 1);
  assert.equal((await node(gen)).status, 'idle');
  await svc.open('late');
  await waitStatus('节点已修改，本次执行已停止', 30000);
  const g = await node(gen);
  assert.deepEqual([g.status, g.results.length, g.error], ['idle', 0, '']);
  assert.ok((await wb(() => window.__reports)).some(([code, m]) => code === 'CANVAS_CLOSED' && m === '节点已修改，本次执行已停止'));
});

test('output: "传入 Photoshop" captures the selection then places there; "保存图片文件" downloads the node\'s name', { skip, timeout: testLimit() }, async () => {
  await click('new-board');
  await until('the new board', async () => (await wb(() => K4CanvasWorkbench.state().nodeCount)) === 0, 5000);
  const img = await makeImage(120, 80, 'out.png');
  const out = await add('output');
  await connect(img, out);
  await selectOnCanvas(out);
  const setDestination = (v) => page.$eval('.k4-canvas-inspector select', (sel, v) => { sel.value = v; sel.dispatchEvent(new Event('change', { bubbles: true })); }, v);
  await setDestination('photoshop');
  const before = plugin.events.length;
  await click('run-to');
  await waitStatus('本次幕布执行完成', 30000);
  // Photoshop has the layer once the place's modal step ends; the result follows.
  await until('the plug-in reported the place', () => plugin.events.slice(before).some((e) => e.ev === 'result' && e.action === 'ps.layer.place'), 10000);
  const done = plugin.events.slice(before).filter((e) => e.ev === 'result').map((e) => e.action);
  assert.deepEqual(done.filter((a) => a === 'ps.selection.capture' || a === 'ps.layer.place'), ['ps.selection.capture', 'ps.layer.place']);
  const placed = plugin.events.slice(before).find((e) => e.ev === 'placed');
  const asked = plugin.events.slice(before).find((e) => e.ev === 'result' && e.action === 'ps.layer.place').params;
  assert.deepEqual([placed.docId, placed.bounds, placed.kind], [401, { left: 40, top: 30, right: 240, bottom: 130 }, 'smartObject'], 'not a smart object in the selection');
  assert.equal(asked.strictTarget, true);

  await page.fill('.k4-canvas-inspector input[type="text"]', '成品\\/:*?"<>|');
  await setDestination('file');
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: patience() }), click('run-to')]);
  assert.equal(download.suggestedFilename(), '成品_________.png');
  await waitStatus('本次幕布执行完成', 30000);
});

const pngBase64 = () => wb(async () => {
  const c = document.createElement('canvas'); c.width = 64; c.height = 48;
  const g = c.getContext('2d'); g.fillStyle = '#36c'; g.fillRect(0, 0, 64, 48);
  const b = await new Promise((r) => c.toBlob(r, 'image/png'));
  const u8 = new Uint8Array(await b.arrayBuffer());
  let t = ''; for (const x of u8) t += String.fromCharCode(x);
  return btoa(t);
});
const lastBounds = (from) => browserCalls.slice(from).filter((c) => c.action === 'setBounds').at(-1);
const hostState = async () => (await host.invoke('browser_request', { action: 'state' })).value;

test('split view: the target rectangle, bounds that follow resizes and page drop-downs, pictures of the page, a local link refused, the task lock', { skip, timeout: testLimit() }, async () => {
  // The lock switch off, so the task tray's controller leaves the page unlocked.
  await wb(() => { const h = document.createElement('div'); document.body.appendChild(h); const ed = K4BrowserBookmarks.mount(h, { inline: true }); h.querySelector('.k4-browser-prefs-lock input').checked = false; ed.save(); h.remove(); setTasks(); });
  await until('the page is unlocked', async () => (await hostState()).taskLocked === false, 10000);
  let from = browserCalls.length;
  await click('browser');
  await until('the view is open', async () => (await hostState()).open === true && browserCalls.slice(from).some((c) => c.action === 'open'), 10000);
  const open = browserCalls.slice(from).find((c) => c.action === 'open');
  const rect = () => page.$eval('.k4-canvas-browser-target', (el) => { const r = el.getBoundingClientRect(); return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) }; });
  assert.deepEqual(open.input, { url: 'https://www.pinterest.com/', bounds: await rect(), fullscreen: true });

  from = browserCalls.length;
  await page.setViewportSize({ width: 1500, height: 860 });
  const smaller = await rect();
  await until('the bounds followed the resize', async () => { const b = lastBounds(from); return !!b && b.input.width === smaller.width && b.input.height === smaller.height && b.input.visible === true; }, 10000);

  // A drop-down of the page stands under the view: the view is hidden while it is open.
  from = browserCalls.length;
  await page.click('.k4-canvas-browser-bar .uisel-trigger');
  await until('hidden under the open list', async () => { const b = lastBounds(from); return !!b && b.input.visible === false; }, 10000);
  assert.equal(await wb(() => K4CanvasWorkbench.state().menuOpen), true);
  from = browserCalls.length;
  await page.keyboard.press('Escape');
  await until('shown again', async () => { const b = lastBounds(from); return !!b && b.input.visible === true; }, 10000);

  // The context menu's picture: an image node with the record's source (no sign-in part kept).
  const count = await wb(() => K4CanvasWorkbench.state().nodeCount);
  const record = { id: 'browser-1', width: 64, height: 48, mime: 'image/png', imageBase64: await pngBase64(), source: { kind: 'browser', pageUrl: 'https://ann:pw@www.pinterest.com/pin/7/', imageUrl: 'https://i.pinimg.com/7.png', importedAt: '2026-01-01T00:00:00+08:00' } };
  await wb((rec) => window.__K4__.emitTo('main', 'browser:image', rec), record);
  await until('the picture became a node', async () => (await wb(() => K4CanvasWorkbench.state().nodeCount)) === count + 1, 10000);
  const src = await wb(async () => { const s = K4CanvasWorkbench.state(); const n = s.graph.getNodeById(s.selectedId); return (await s.store.asset(n.properties.assetId)).source; });
  assert.deepEqual([src.kind, src.pageUrl, src.imageUrl], ['browser', 'https://www.pinterest.com/pin/7/', 'https://i.pinimg.com/7.png']);
  assert.equal(await page.textContent('.k4-canvas-source'), '来源：https://www.pinterest.com/pin/7/');

  // A dropped link goes through the back end's import, which refuses this machine's services.
  from = browserCalls.length;
  await freshStatus();
  await wb(() => { const dt = new DataTransfer(); dt.setData('text/uri-list', '# from the page\nhttp://127.0.0.1:37889/k5/status\n'); document.querySelector('.k4-canvas-stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true })); });
  await waitStatus('图片地址指向本机或局域网，不能导入', 10000);
  await until('the import was asked', () => browserCalls.slice(from).some((c) => c.action === 'importImage'), 5000);
  assert.deepEqual(browserCalls.slice(from).find((c) => c.action === 'importImage').input, { url: 'http://127.0.0.1:37889/k5/status' });

  await host.invoke('browser_request', { action: 'taskLock', input: { locked: true } });
  await until('the lock is shown', async () => (await page.textContent('.k4-canvas-browser-status')) === '当前没有进行中任务，网页已锁定；可在设置 → 工具与隐私 → 书签与任务锁关闭。', 10000);
  await host.invoke('browser_request', { action: 'taskLock', input: { locked: false } });

  // Closing the column hides the view; without the shell's browser the split view says so.
  from = browserCalls.length;
  await click('browser');
  await until('the closed column hides the view', () => { const b = lastBounds(from); return !!b && b.input.visible === false; }, 5000);
  await wb(() => { window.__browser = uiwin.browser; uiwin.browser = undefined; });
  try {
    await click('browser');
    await waitStatus('当前桌面壳没有内置浏览器接口', 5000);
    assert.ok((await wb(() => window.__reports)).some(([code]) => code === 'CANVAS_BROWSER_UNAVAILABLE'));
  } finally { await wb(() => { uiwin.browser = window.__browser; }); }
  await page.setViewportSize({ width: 1600, height: 900 });
});

test('a picture arriving while a board loads adds nothing', { skip, timeout: testLimit() }, async () => {
  // Closed and opened once, so the board in front is the stored newest one.
  await wb(() => K4CanvasWorkbench.close());
  await wb(() => K4CanvasWorkbench.open());
  const { name, id, count } = await wb(() => { const s = K4CanvasWorkbench.state(); return { name: s.store.name, id: s.board.id, count: s.nodeCount }; });
  assert.match(id, /^board-/);
  await wb(() => K4CanvasWorkbench.close());
  // The boards are held by a transaction of the test's own, so the board stays loading.
  await wb(async (dbName) => {
    const db = await new Promise((r) => { const q = indexedDB.open(dbName); q.onsuccess = () => r(q.result); });
    const store = db.transaction(['boards'], 'readwrite').objectStore('boards');
    window.__hold = true;
    const spin = () => { if (window.__hold) store.get('held').onsuccess = spin; };
    spin();
    window.__opening = K4CanvasWorkbench.open();
  }, name);
  assert.equal(await wb(() => K4CanvasWorkbench.state().loading), true);
  const record = { id: 'browser-2', width: 64, height: 48, mime: 'image/png', imageBase64: await pngBase64(), source: { kind: 'browser', pageUrl: 'https://www.pinterest.com/pin/8/' } };
  // The workbench hears the event before this page's own listener does.
  await wb((rec) => new Promise((resolve) => { window.__K4__.listen('browser:image', () => resolve()); window.__K4__.emitTo('main', 'browser:image', rec); }), record);
  await wb(async () => { window.__hold = false; await window.__opening; });
  assert.deepEqual(await wb(() => { const s = K4CanvasWorkbench.state(); return [s.board.id, s.nodeCount, s.loading]; }), [id, count, false]);
});

test('bundles: export, import as a new board with fresh image ids, a too-large file, a bundle without its pictures', { skip, timeout: testLimit() }, async () => {
  const board = await wb(() => K4CanvasWorkbench.state().board);
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: patience() }), click('export-workflow')]);
  assert.equal(download.suggestedFilename(), board.name + '.canvas.json');
  await waitStatus('已导出工作流与素材', 10000);
  const bundle = JSON.parse(readFileSync(await download.path(), 'utf8'));
  assert.equal(bundle.format, 'lumivander.canvas');
  assert.ok(bundle.assets.length >= 1);
  await freshStatus();
  await page.setInputFiles('.k4-canvas input[data-input="workflow"]', { name: 'in.canvas.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(bundle)) });
  await waitStatus('已导入工作流与素材', 20000);
  const imported = await wb(() => { const s = K4CanvasWorkbench.state(); return { id: s.board.id, name: s.board.name, ids: s.graph._nodes.flatMap((n) => [n.properties.assetId, ...n.properties.resultAssetIds]).filter(Boolean) }; });
  assert.notEqual(imported.id, board.id);
  assert.equal(imported.name, board.name);
  assert.ok(imported.ids.length > 0);
  const old = new Set(bundle.assets.map((a) => a.id));
  assert.ok(imported.ids.every((x) => !old.has(x) && x.startsWith('asset-')), 'every picture has a new id');

  const big = await wb(() => K4CanvasWorkbench.importWorkflow({ size: 180 * 1024 * 1024 + 1, text: async () => '{}' }).then(() => '', (e) => e.message));
  assert.equal(big, '工作流文件过大，请使用 180 MB 以内的文件');
  const boards = (await wb(() => K4CanvasWorkbench.state().store.list())).length;
  const lacking = Object.assign({}, bundle, { name: '缺图', assets: [] });
  await freshStatus();
  await page.setInputFiles('.k4-canvas input[data-input="workflow"]', { name: 'lacking.canvas.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(lacking)) });
  await waitStatus('工作流缺少随包素材，请从原幕布重新导出', 20000);
  assert.ok((await wb(() => window.__reports)).some(([code]) => code === 'CANVAS_IMAGE_MISSING'));
  assert.equal((await wb(() => K4CanvasWorkbench.state().store.list())).length, boards, 'nothing stored');
});

test('the inspector: a linked prompt is read-only, a prompt cycle is named, titles and names stay text', { skip, timeout: testLimit() }, async () => {
  await click('new-board');
  await until('the new board', async () => (await wb(() => K4CanvasWorkbench.state().nodeCount)) === 0, 5000);
  const words = await add('prompt', { text: '月光下的猫' });
  const gen = await add('generate');
  await connect(words, gen, 1);
  await selectOnCanvas(gen);
  const shown = await page.$eval('.k4-canvas-inspector textarea', (t) => ({ value: t.value, readOnly: t.readOnly, label: t.parentElement.querySelector('.k4-canvas-label').textContent }));
  assert.deepEqual(shown, { value: '月光下的猫', readOnly: true, label: '提示词（由已连接节点提供）' });
  const a = await add('promptcat');
  const b = await add('promptcat');
  await connect(a, b, 0);
  await connect(b, a, 0);
  await connect(b, gen, 1);
  await selectOnCanvas(gen);
  assert.equal(await page.textContent('.k4-canvas-inspector .k4-canvas-note'), '提示词连线无效，请断开循环或重新连接');

  const markup = '<img src=x onerror="window.__xss=1">';
  await page.fill('.k4-canvas-inspector input[type="text"]', markup);
  const img = await wb(async (name) => {
    const c = document.createElement('canvas'); c.width = 8; c.height = 8;
    const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
    return (await K4CanvasWorkbench.importBlob(blob, { kind: 'file', name })).id;
  }, markup);
  await selectOnCanvas(img);
  assert.equal(await page.textContent('.k4-canvas-source'), '来源：' + markup);
  await selectOnCanvas(gen);
  assert.equal(await page.inputValue('.k4-canvas-inspector input[type="text"]'), markup);
  await wb(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(await wb(() => [window.__xss === undefined, document.querySelectorAll('.k4-canvas img:not([data-asset-id])').length, K4CanvasWorkbench.state().graph.getNodeById(K4CanvasWorkbench.state().selectedId).title]), [true, 0, markup]);
});

// Answers one of the page's dialogs (an error card with its decision buttons); its text back.
async function answer(title, yes = true) {
  const card = `#errors .error-card:has(.ec-title:text-is("${title}"))`;
  await page.waitForSelector(card, { timeout: patience() });
  const btn = `#errors .error-detail.show button[data-a="${yes ? 'confirm' : 'cancel'}"]`;
  if (!(await page.isVisible(btn))) await page.click(card);
  await page.waitForSelector(btn, { state: 'visible', timeout: patience() });
  const body = (await page.textContent(card)) + ' ' + (await page.textContent('#errors .error-detail.show'));
  await page.click(btn);
  await page.waitForSelector(card, { state: 'detached', timeout: patience() });
  return body;
}

test('generations through the host: a platform price asked with the view hidden, the request the generation gets, a vanished preset, declined terms; an account switch closes the board', { skip, timeout: testLimit() }, async () => {
  await wb(() => K4CanvasWorkbench.open());
  // Signing in switches the account: the board closes, saved into the account it belongs to.
  const challenge = await wb(async () => (await K4Backend.captchaChallenge()).id);
  const code = (await online.control('captchas'))[challenge];
  assert.equal(await wb(([e, p, i, a]) => K4Backend.login(e, p, i, a, false).then((s) => s.signedIn), [EMAIL, PASSWORD, challenge, code]), true);
  await until('the board closed with the account', async () => !(await wb(() => K4CanvasWorkbench.isOpen())) && !(await wb(() => document.body.classList.contains('canvas-active'))), 10000);
  await page.waitForFunction((key) => typeof aiRuntime !== 'undefined' && aiRuntime.apiKey === key && window.PRESETS && PRESETS.mem.ready, KEY, { timeout: patience() });

  await online.control('routes', { routes: {
    'POST /v1/workflows/availability': { json: { ok: true, available: true } },
    'POST /v1/tasks/quote': { json: { estimate: { points: 6, etaSeconds: 20 } } },
  } });
  await online.control('worker', { answer: { ok: true, results: [{ index: 0, imageBase64: await pngBase64(), mime: 'image/png' }], errors: [] } });
  await preset({ id: 'canvas-platform', title: '平台海报', content: '平台海报', provider: 'comfyui', platformPresetId: 'wf-canvas',
    workflow: { parameterBindings: [{ key: 'steps', nodeId: '3', input: 'steps', type: 'number', default: 20, min: 1, max: 50, step: 1 }, { key: 'style', nodeId: '4', input: 'text', type: 'string', default: '写实' }, { key: 'positivePrompt', nodeId: '6', input: 'text', source: 'prompt' }] } });
  await preset({ id: 'canvas-own', title: '自有服务', content: '自有服务重绘' });
  await wb(() => {
    window.__canvasGens = [];
    const real = window.aiGenerateNow;
    window.aiGenerateNow = (snap, opts) => { window.__canvasGens.push({ taskId: snap.taskId, refs: (snap.refImages || []).map((r) => r.label), skipCheckpoint: snap.skipCheckpoint, docName: snap.captureSnapshot && snap.captureSnapshot.docName, docId: snap.captureSnapshot && snap.captureSnapshot.docId, prompt: snap.prompt, autoReturn: opts.autoReturn }); return real(snap, opts); };
  });
  await wb(() => K4CanvasWorkbench.open());
  await click('browser');
  await until('the view is open', async () => (await hostState()).open === true, 10000);

  const img = await makeImage(200, 100, 'p.png');
  const gen = await add('generate');
  await connect(img, gen);
  await selectOnCanvas(gen);
  await page.$eval('.k4-canvas-inspector select', (sel) => { sel.value = 'canvas-platform'; sel.dispatchEvent(new Event('change', { bubbles: true })); });
  const fields = await page.$$eval('.k4-canvas-inspector .k4-canvas-field', (rows) => rows.map((r) => [r.querySelector('.k4-canvas-label').textContent, (r.querySelector('input, textarea, select') || {}).readOnly === true]));
  assert.ok(fields.some(([l]) => l === 'steps'), JSON.stringify(fields));
  assert.ok(fields.some(([l, ro]) => l === 'style · 平台固定' && ro), JSON.stringify(fields));
  assert.ok(!fields.some(([l]) => l === 'positivePrompt'), 'the prompt binding is the prompt field');

  let from = browserCalls.length;
  await click('run-to');
  await page.waitForSelector('#errors .error-card:has(.ec-title:text-is("确认本次平台生成"))', { timeout: patience() });
  await until('the view is hidden for the question', async () => { const b = lastBounds(from); return !!b && b.input.visible === false; }, 10000);
  const asked = await answer('确认本次平台生成');
  assert.match(asked, /平台海报 · 1 张 · 6 积分 · 约 20 秒/);
  assert.match(asked, /不退回/);
  await until('the view is shown again', async () => lastBounds(from).input.visible === true, 10000);
  await waitStatus('已暂停：选择一张生成结果后，点击「运行全部」继续', 60000);
  assert.equal((await node(gen)).results.length, 1);
  const sent = (await online.control('requests')).filter((r) => r.path === '/v1/tasks/quote');
  assert.equal(sent.length, 1);

  // The own service: the request the generation gets.
  const extra = await makeImage(50, 50, 'ref.png');
  await selectOnCanvas(gen);
  await page.click('.k4-canvas-inspector [data-act="add-input"]');
  await connect(extra, gen, 2);
  await selectOnCanvas(gen);
  await page.$eval('.k4-canvas-inspector select', (sel) => { sel.value = 'canvas-own'; sel.dispatchEvent(new Event('change', { bubbles: true })); });
  await click('run-to');
  await waitStatus('已暂停：选择一张生成结果后，点击「运行全部」继续', 60000);
  const gens = await wb(() => window.__canvasGens);
  assert.equal(gens.length, 2);
  for (const g of gens) assert.match(g.taskId, /^canvas-/);
  assert.deepEqual(gens.map((g) => [g.skipCheckpoint, g.docId, g.autoReturn]), [[true, null, false], [true, null, false]]);
  assert.deepEqual(gens.map((g) => g.docName), ['幕布 · 平台海报', '幕布 · 自有服务']);
  assert.deepEqual(gens[1].refs, ['幕布参考图 1']);
  assert.equal(gens[1].prompt, '自有服务重绘');

  // A preset that is gone, then terms that are declined (the view hidden while they are asked).
  await wb((id) => { const n = K4CanvasWorkbench.state().graph.getNodeById(id); n.properties.presetId = 'canvas-gone'; }, gen);
  await click('run-to');
  await waitStatus('预设已不存在，请重新选择', 20000);
  assert.ok((await wb(() => window.__reports)).some(([c]) => c === 'CANVAS_PRESET_REQUIRED'));
  await wb((id) => { const n = K4CanvasWorkbench.state().graph.getNodeById(id); n.properties.presetId = 'canvas-own'; window.__firstRun = window.K4FirstRun; window.K4FirstRun = { isComplete: () => false, require: async () => false }; }, gen);
  from = browserCalls.length;
  try {
    await click('run-to');
    await waitStatus('需要先同意使用条款', 20000);
  } finally { await wb(() => { window.K4FirstRun = window.__firstRun; }); }
  assert.ok((await wb(() => window.__reports)).some(([c]) => c === 'TERMS_REQUIRED'));
  await until('the view was hidden for the terms and shown again', () => browserCalls.slice(from).filter((c) => c.action === 'setBounds').length >= 2, 5000);
  assert.deepEqual(browserCalls.slice(from).filter((c) => c.action === 'setBounds').map((c) => c.input.visible), [false, true]);

  // Back to the main panel: the view is closed and the cards take input again.
  from = browserCalls.length;
  await click('close');
  await until('closed', async () => browserCalls.slice(from).some((c) => c.action === 'close') && !(await wb(() => K4CanvasWorkbench.isOpen())), 10000);
  assert.equal(await wb(() => document.body.classList.contains('canvas-active')), false);
  await until('the view is closed', async () => (await hostState()).open === false, 10000);
});
