// The canvas workbench end to end: the real main page in Chromium on k4-page-host with its link
// bridge (the embedded browser's view on the host's recording layer), the plug-in double's
// Photoshop model and the image-service double behind the page's image client. The bridge
// port is fixed: run in a network of its own (scripts/with-test-env, as scripts/run-e2e does).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, launchChromium, pageApiScript, routeWithToken } from './lib/page-host.mjs';
import { startLinkPageHost, startPluginDouble, until } from './lib/link-bridge.mjs';
import { startImageDouble } from './lib/image-double.mjs';

const exe = path.join(buildDir, 'k4-page-host');
const skip = !existsSync(exe) || !existsSync(process.env.K4_CHROMIUM || '/usr/bin/chromium') ? 'k4-page-host or Chromium missing' : false;
const DEVICE = 'dev-canvas-workbench';
const KEY = 'sk-canvas-68';
const DOCS = [{ id: 401, name: 'board.psd', width: 400, height: 300, pattern: 0, selection: { left: 40, top: 30, right: 240, bottom: 130 } }];
let host, browser, svc, plugin, context, page, placedDir;

before(async () => {
  if (skip) return;
  placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-canvas-placed-'));
  [host, browser, svc] = await Promise.all([startLinkPageHost(), launchChromium(), startImageDouble()]);
  context = await browser.newContext({ viewport: { width: 1600, height: 900 }, acceptDownloads: true });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  const record = { connectionsVersion: 1, provider: 'other', otherConnection: 'custom', otherUrl: svc.base, otherProtocol: 'gemini', otherAuthMode: 'bearer',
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
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => typeof aiBeginImmediate === 'function' && !!window.settingsRuntime && !!window.K4CanvasWorkbench && document.documentElement.dataset.k4Boot === 'ok', null, { timeout: 30000 });
  await page.evaluate(async (key) => { if (settingsRuntime.otherKey !== key) { settingsRuntime.otherKey = key; await settingsSave(); } }, KEY);
  plugin = startPluginDouble({ docs: DOCS, placedDir, maxCommands: 2000, deadline: 600, wait: 2000 });
  await until('the plug-in double is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: 20000 });
});
after(async () => {
  for (const stop of [() => context && context.close(), () => browser && browser.close(), () => plugin && plugin.stop(), () => host && host.stop(), () => svc && svc.stop()]) {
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
  await waitStatus('已保存到本机', 5000);
  console.log(page.k4Console.slice(-10).join('\n'));
});

test('scratch look', { skip, timeout: 60000 }, async () => {
  await wb(async () => {
    const c = document.createElement('canvas'); c.width = 300; c.height = 200; const g = c.getContext('2d'); g.fillStyle = '#c44'; g.fillRect(0, 0, 300, 200); g.fillStyle = '#4c4'; g.fillRect(50, 50, 100, 80);
    const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
    const img = await K4CanvasWorkbench.importBlob(blob, { kind: 'file', name: '<img src=x onerror=alert(1)>.png' });
    img.title = '<img src=x onerror=alert(1)>';
    const gen = K4CanvasWorkbench.addNode('generate');
    img.connect(0, gen, 0);
    const p = K4CanvasWorkbench.state().graph._nodes.find((n) => n.type === 'lumivander/prompt');
    p.properties.text = '一只猫在月光下的屋顶上，安静地看着远处的城市灯火，风吹过它的胡须';
    p.connect(0, gen, 1);
    K4CanvasWorkbench.state().canvas.selectNode(img);
  });
  await new Promise((r) => setTimeout(r, 800));
  await page.screenshot({ path: '/tmp/canvas1.png' });
  await wb(() => { const s = K4CanvasWorkbench.state(); s.canvas.selectNode(s.graph._nodes.find((n) => n.type === 'lumivander/generate')); });
  await new Promise((r) => setTimeout(r, 300));
  await page.screenshot({ path: '/tmp/canvas2.png' });
  console.log(page.k4Console.filter((l) => /pageerror|canvas|幕布/i.test(l)).join('\n'));
});
