// The canvas workbench end to end: the real main page in Chromium on k4-page-host with its link
// bridge (the embedded browser's view on the host's recording layer), the plug-in double's
// Photoshop model, the image-service double behind the page's image client and the online
// service double for a platform-priced workflow run. The bridge port is fixed: run in a
// network of its own (scripts/with-test-env, as scripts/run-e2e does).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, launchChromium, pageApiScript, routeWithToken } from './lib/page-host.mjs';
import { startLinkPageHost, startPluginDouble, until } from './lib/link-bridge.mjs';
import { startImageDouble } from './lib/image-double.mjs';
import { startOnlineService } from './lib/online-doubles.mjs';

const exe = path.join(buildDir, 'k4-page-host');
const skip = !existsSync(exe) || !existsSync(process.env.K4_CHROMIUM || '/usr/bin/chromium') ? 'k4-page-host or Chromium missing' : false;
const DEVICE = 'dev-canvas-workbench';
const KEY = 'sk-canvas-68';
const DOCS = [{ id: 401, name: 'board.psd', width: 400, height: 300, pattern: 0, selection: { left: 40, top: 30, right: 240, bottom: 130 } }];
const ACCOUNT = 'acc-canvas';
const EMAIL = 'canvas@k4.test';
const PASSWORD = 'pw-canvas';
let host, browser, svc, online, plugin, context, page, placedDir;
const browserCalls = [];

before(async () => {
  if (skip) return;
  placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-canvas-placed-'));
  [host, browser, svc, online] = await Promise.all([startLinkPageHost(), launchChromium(), startImageDouble(), startOnlineService()]);
  await online.control('accounts', { email: EMAIL, password: PASSWORD, id: ACCOUNT });
  context = await browser.newContext({ viewport: { width: 1600, height: 900 }, acceptDownloads: true });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  const record = { connectionsVersion: 1, backendUrl: online.base, provider: 'other', otherConnection: 'custom', otherUrl: svc.base, otherProtocol: 'gemini', otherAuthMode: 'bearer',
    autoAlign: false, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  await context.addInitScript({
    content: `if (!sessionStorage.getItem('k4-seeded')) { sessionStorage.setItem('k4-seeded', '1');
      localStorage.setItem('lumivander.device-id.v1', ${JSON.stringify(DEVICE)});
      localStorage.setItem(${JSON.stringify('lumivander.a-anonymous~d-' + DEVICE + '~p-default.k4.settings.v1')}, ${JSON.stringify(JSON.stringify(record))}); }`,
  });
  // Failure reports are recorded where the page sends them.
  await context.addInitScript({ content: `window.__reports = []; addEventListener('DOMContentLoaded', () => { if (window.ERR && ERR.report) { const real = ERR.report.bind(ERR); ERR.report = (code, info) => { window.__reports.push([code, info && info.message]); return real(code, info); }; } });` });
  await routeWithToken(context, host);
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  page.on('request', (r) => { if (r.url().includes('/ipc/browser_request')) { try { browserCalls.push(JSON.parse(r.postData())); } catch (_) { /* not JSON */ } } });
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => typeof aiBeginImmediate === 'function' && !!window.settingsRuntime && !!window.K4CanvasWorkbench && document.documentElement.dataset.k4Boot === 'ok', null, { timeout: 30000 });
  await page.evaluate(async (key) => { if (settingsRuntime.otherKey !== key) { settingsRuntime.otherKey = key; await settingsSave(); } }, KEY);
  plugin = startPluginDouble({ docs: DOCS, placedDir, maxCommands: 2000, deadline: 600, wait: 2000 });
  await until('the plug-in double is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: 20000 });
});
after(async () => {
  for (const stop of [() => context && context.close(), () => browser && browser.close(), () => plugin && plugin.stop(), () => host && host.stop(), () => svc && svc.stop(), () => online && online.stop()]) {
    try { await stop(); } catch (_) { /* the next still stops */ }
  }
  if (placedDir) rmSync(placedDir, { recursive: true, force: true });
});

const wb = (fn, arg) => page.evaluate(fn, arg);
const status = () => wb(() => K4CanvasWorkbench.state().status);
const waitStatus = (text, ms = 30000) => until('status "' + text + '"', async () => (await status()) === text, ms);
const click = (act) => page.click(`.k4-canvas [data-act="${act}"]`);

test('opening: toolbar, canvas-active, a new board, enter, grid placement and the 450 ms save', { skip, timeout: 60000 }, async () => {
  await wb(() => K4CanvasWorkbench.open());
  const bar = await page.$$eval('.k4-canvas-bar > button', (bs) => bs.map((b) => b.textContent));
  assert.equal(bar[0], '返回主面板');
  assert.equal(bar.at(-1), '导出工作流');
  assert.equal(await wb(() => document.body.classList.contains('canvas-active')), true);
  const s = await wb(() => { const s = K4CanvasWorkbench.state(); return { name: s.board.name, id: s.board.id, nodes: s.nodeCount }; });
  assert.deepEqual(s, { name: '未命名幕布', id: '', nodes: 0 });
  const pos = await wb(() => { const out = []; for (let i = 0; i < 5; i++) out.push(K4CanvasWorkbench.addNode('prompt').pos.slice()); return out; });
  assert.deepEqual(pos, [[48, 80], [328, 80], [608, 80], [888, 80], [48, 360]]);
  assert.ok(browserCalls.some((c) => c.action === 'workspace' && c.input && c.input.open === true), 'enter opens the browser workspace');
  const saved = Date.now();
  await waitStatus('已保存到本机', 5000);
  assert.ok(Date.now() - saved >= 300, 'the save waits for the edits to settle');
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

test('runs: all pauses at the generation, a choice continues to the end, another choice invalidates downstream', { skip, timeout: 120000 }, async () => {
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
  await waitStatus('已暂停：选择一张生成结果后，点击「运行全部」继续', 60000);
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

test('a generate node edited while its request runs drops the late result and stays idle', { skip, timeout: 60000 }, async () => {
  await svc.reset();
  await svc.script({ gate: 'late' });
  const ids = await wb(() => K4CanvasWorkbench.state().graph._nodes.map((n) => [n.type, n.id]));
  const gen = ids.find(([t]) => t === 'lumivander/generate')[1];
  const words = await add('prompt', { text: '改过的提示词' });
  await selectOnCanvas(gen);
  await click('run-to');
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

test('output: "传入 Photoshop" captures the selection then places there; "保存图片文件" downloads the node\'s name', { skip, timeout: 60000 }, async () => {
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
  const done = plugin.events.slice(before).filter((e) => e.ev === 'result').map((e) => e.action);
  assert.deepEqual(done.filter((a) => a === 'ps.selection.capture' || a === 'ps.layer.place'), ['ps.selection.capture', 'ps.layer.place']);
  const placed = plugin.events.slice(before).find((e) => e.ev === 'placedOne');
  assert.deepEqual([placed.docId, placed.selection, placed.strictTarget, placed.layerType], [401, { left: 40, top: 30, width: 200, height: 100, right: 240, bottom: 130 }, true, 'smartObject']);

  await page.fill('.k4-canvas-inspector input[type="text"]', '成品\\/:*?"<>|');
  await setDestination('file');
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), click('run-to')]);
  assert.equal(download.suggestedFilename(), '成品_________.png');
  await waitStatus('本次幕布执行完成', 30000);
});
