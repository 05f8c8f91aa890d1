// The camera and light workspace end to end: the real main page in Chromium (software WebGL)
// on k4-page-host with its link bridge, the plug-in double's Photoshop model and the
// image-service double behind the page's image client. The workspace opens into a plain
// container as the tool strip's host would give it. The bridge port is fixed: run in a network
// of its own (scripts/with-test-env, as scripts/run-e2e does).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, launchChromium, pageApiScript, routeWithToken } from './lib/page-host.mjs';
import { startLinkPageHost, startPluginDouble, until } from './lib/link-bridge.mjs';
import { startImageDouble } from './lib/image-double.mjs';

const exe = path.join(buildDir, 'k4-page-host');
const skip = !existsSync(exe) || !existsSync(process.env.K4_CHROMIUM || '/usr/bin/chromium') ? 'k4-page-host or Chromium missing' : false;
const DEVICE = 'dev-camera-light';
const KEY = 'sk-camera-light-65';
const DOCS = [
  { id: 201, name: 'portrait.psd', width: 400, height: 300, pattern: 0, selection: { left: 40, top: 30, right: 200, bottom: 150 } },
  { id: 202, name: 'other.psd', width: 300, height: 200, pattern: 9, selection: { left: 10, top: 10, right: 90, bottom: 70 } },
];
let host, browser, svc, plugin, context, page, placedDir;

async function openMain() {
  if (context) await context.close();
  context = await browser.newContext({ viewport: { width: 1360, height: 1000 } });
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
  await page.waitForFunction(() => typeof aiBeginImmediate === 'function' && !!window.settingsRuntime && !!window.K4CameraLight, null, { timeout: 30000 });
  await page.evaluate(async (key) => { if (settingsRuntime.otherKey !== key) { settingsRuntime.otherKey = key; await settingsSave(); } }, KEY);
}
async function reload() {
  await page.reload();
  await page.waitForFunction((key) => typeof aiRuntime !== 'undefined' && aiRuntime.apiKey === key && !!window.K4CameraLight, KEY, { timeout: 30000 });
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: 20000 });
}

async function startPlugin() {
  if (plugin) await plugin.stop();
  plugin = startPluginDouble({ docs: DOCS, placedDir, maxCommands: 2000, deadline: 600, wait: 2000 });
  await until('the plug-in double is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: 20000 });
}
const model = async (line) => {
  const n = plugin.events.filter((e) => e.ev === 'model').length;
  plugin.send(line);
  await until('the model took "' + line + '"', () => plugin.events.filter((e) => e.ev === 'model').length > n, 10000);
};
const placedOne = () => plugin.events.filter((e) => e.ev === 'placedOne');
const props = () => plugin.events.filter((e) => e.ev === 'layerProps');

before(async () => {
  if (skip) return;
  placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-light-placed-'));
  [host, browser, svc] = await Promise.all([
    startLinkPageHost(),
    // Software WebGL for the 3D preview.
    launchChromium({ args: ['--no-sandbox', '--disable-dev-shm-usage', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'] }),
    startImageDouble(),
  ]);
  await openMain();
  await startPlugin();
});
after(async () => {
  if (context) await context.close();
  if (browser) await browser.close();
  if (plugin) await plugin.stop();
  if (host) await host.stop();
  if (svc) await svc.stop();
  if (placedDir) rmSync(placedDir, { recursive: true, force: true });
});

// The workspace in a plain container, as the tool strip hands it one.
const openInto = (set) => page.evaluate(async (s) => {
  let box = document.getElementById('cl-test-box');
  if (!box) { box = document.createElement('div'); box.id = 'cl-test-box'; box.style.cssText = 'position:fixed;left:0;top:0;width:900px;height:900px;z-index:99999;background:#111;overflow:auto'; document.body.appendChild(box); }
  window.__clClosed = 0;
  await K4CameraLight.openInto(box, s, { onClose: () => { window.__clClosed++; } });
  return true;
}, set);
const closeEditor = () => page.evaluate(() => K4CameraLight.close());
const status = () => page.evaluate(() => { const s = K4CameraLight.state(); return s ? s.status : null; });
const waitStatus = (text, ms = 30000) => until('status "' + text + '"', async () => (await status()) === text, ms);
const click = (selector) => page.click('#cl-test-box ' + selector);
const clickText = (text) => page.click(`#cl-test-box .camera-light button:text-is("${text}")`);
const idle = () => until('the editor is idle', () => page.evaluate(() => { const s = K4CameraLight.state(); return !!s && !s.busy && !s.initializing; }), 60000);
// A choice of the page's dialogs (an error card with its decision buttons).
async function answer(title, yes = true) {
  const card = `#errors .error-card:has(.ec-title:text-is("${title}"))`;
  await page.waitForSelector(card, { timeout: 20000 });
  const btn = `${card} .error-detail button[data-a="${yes ? 'confirm' : 'cancel'}"]`;
  if (!(await page.isVisible(btn))) await page.click(card);
  await page.waitForSelector(btn, { state: 'visible', timeout: 5000 });
  const body = await page.textContent(card);
  await page.click(btn);
  return body;
}
const project = () => page.evaluate(() => K4CameraLight.state().project);

test('the 3D preview: no three.js, a camera drag, the layout PNG with its marker, dispose', { skip, timeout: 120000 }, async () => {
  const r = await page.evaluate(async () => {
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:300px;z-index:99999';
    document.body.appendChild(box);
    const three = window.THREE;
    let missing = '';
    window.THREE = undefined;
    try { K4CameraLightScene.create(box, {}); } catch (e) { missing = e.message; }
    window.THREE = three;
    const changes = [];
    const scene = K4CameraLightScene.create(box, { onChange: (c, id) => changes.push([c.camera.az, c.camera.el, id]) });
    scene.update(K4CameraLightCore.config({ mode: 'camera', camera: { az: 300 } }), null);
    const rect = scene.canvas.getBoundingClientRect();
    const at = (dx) => ({ clientX: rect.left + 100 + dx, clientY: rect.top + 100, pointerId: 1, bubbles: true });
    scene.canvas.dispatchEvent(new PointerEvent('pointerdown', at(0)));
    scene.canvas.dispatchEvent(new PointerEvent('pointermove', at(20)));
    scene.canvas.dispatchEvent(new PointerEvent('pointermove', at(40)));
    scene.canvas.dispatchEvent(new PointerEvent('pointerup', at(40)));
    const first = K4CameraLightCore.config({ mode: 'camera', camera: { az: 10 } });
    scene.update(first, null);
    scene.canvas.dispatchEvent(new PointerEvent('pointerdown', at(0)));
    scene.canvas.dispatchEvent(new PointerEvent('pointermove', at(40)));
    scene.canvas.dispatchEvent(new PointerEvent('pointerup', at(40)));
    // The marker faces the viewer in front of the grid: look for its colour in the PNG.
    scene.update(K4CameraLightCore.config({ mode: 'camera', camera: { az: 20, el: 10, distance: 1 } }), null);
    const png = await scene.blob();
    const bmp = await createImageBitmap(png);
    const c = document.createElement('canvas');
    c.width = bmp.width; c.height = bmp.height;
    const g = c.getContext('2d');
    g.drawImage(bmp, 0, 0);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    let marker = 0;
    for (let i = 0; i < px.length; i += 4) if (Math.abs(px[i] - 0x74) <= 3 && Math.abs(px[i + 1] - 0xd8) <= 3 && Math.abs(px[i + 2] - 0xb1) <= 3) marker++;
    const sig = Array.from(new Uint8Array(await png.slice(0, 8).arrayBuffer()));
    const inBox = box.contains(scene.canvas);
    scene.dispose();
    const after = box.querySelector('canvas');
    box.remove();
    return { missing, changes, marker, sig, type: png.type, inBox, after: !!after };
  });
  assert.equal(r.missing, '3D 资源未加载');
  assert.deepEqual(r.changes.map((c) => c[0]), [310, 315, 30], 'a 40 px drag adds 20°, clamped to 315');
  assert.deepEqual(r.sig, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(r.type, 'image/png');
  assert.ok(r.marker > 20, 'the "#74d8b1" marker is in the PNG (' + r.marker + ' pixels)');
  assert.deepEqual([r.inBox, r.after], [true, false], 'dispose removes the canvas');
});

test('mode sets: "3D 镜头" has no mode bar, "灯光" three columns, a stored mode outside the set becomes its first', { skip, timeout: 120000 }, async () => {
  await openInto('camera');
  const cam = await page.evaluate(() => { const bar = document.querySelector('#cl-test-box .cl-modes'); return { hidden: bar.hidden, shown: getComputedStyle(bar).display, mode: K4CameraLight.state().mode }; });
  assert.deepEqual(cam, { hidden: true, shown: 'none', mode: 'camera' });
  await closeEditor();
  await openInto('light');
  const light = await page.evaluate(() => {
    const bar = document.querySelector('#cl-test-box .cl-modes');
    return { labels: Array.from(bar.querySelectorAll('button')).map((b) => b.textContent), columns: getComputedStyle(bar).gridTemplateColumns.split(' ').length, mode: K4CameraLight.state().mode };
  });
  assert.deepEqual(light, { labels: ['手绘布光', '3D 布光', '自动拆光'], columns: 3, mode: 'light2d' }, 'the stored "camera" is outside the light set');
  await clickText('自动拆光');
  await until('split mode', async () => (await page.evaluate(() => K4CameraLight.state().mode)) === 'split');
  await closeEditor();
  await openInto('camera');
  assert.equal(await page.evaluate(() => K4CameraLight.state().mode), 'camera');
  await closeEditor();
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
});

const promptsSent = async () => (await svc.log()).requests.filter((r) => r.kind === 'gemini').map((r) => {
  const parts = (((r.json || {}).contents || [])[0] || {}).parts || [];
  return { text: parts.map((p) => p.text || '').join(''), images: parts.filter((p) => p.inlineData || p.inline_data).length, key: r.auth && r.auth.bearer, path: r.path };
});
const lightingTasks = () => page.evaluate(() => taskList.filter((t) => /^lighting-/.test(String(t.taskId))).map((t) => ({ taskId: t.taskId, status: t.status, returnState: t.returnState, title: t.presetTitle || t.label })));

test('camera: capture locks the source, one generation without automatic return, a click places it strictly; after a reload the source needs confirming', { skip, timeout: 240000 }, async () => {
  await model('activate 201');
  await svc.reset();
  await openInto('camera');
  await clickText('抓取图像');
  await waitStatus('已锁定来源文档和区域');
  const cap = (await project()).capture;
  assert.deepEqual([cap.docId, cap.docName, cap.selection.left, cap.selection.width], [201, 'portrait.psd', 40, 160]);
  assert.ok(!Object.keys(cap).some((k) => /base64/i.test(k)), 'no image data in the stored snapshot');
  const before = placedOne().length;
  await clickText('开始生成');
  await waitStatus('生成完成，结果可传回原文档', 90000);
  const sent = await promptsSent();
  assert.equal(sent.length, 1);
  assert.ok(sent[0].text.startsWith('<sks> front view eye-level shot medium close-up shot. Camera azimuth 0 degrees, elevation 0 degrees.'), sent[0].text.slice(0, 120));
  const tasks = await lightingTasks();
  assert.equal(tasks.length, 1);
  assert.match(tasks[0].taskId, /^lighting-/);
  assert.equal(placedOne().length, before, 'no automatic return');
  const results = (await project()).results;
  assert.equal(results.length, 1);
  assert.ok(results[0].width > 0 && results[0].thumbId);

  await page.click('#cl-test-box .cl-result');
  await waitStatus('已传回原文档');
  const p = placedOne().at(-1);
  assert.deepEqual([p.docId, p.strictTarget, p.layerType, p.selection.left, p.selection.top, p.selection.width, p.selection.height], [201, true, 'smartObject', 40, 30, 160, 120]);
  await closeEditor();

  // A restart: the stored source must be confirmed against the open documents.
  await reload();
  await openInto('camera');
  assert.equal(await page.isVisible('#cl-test-box .cl-rebind'), true, 'the source line offers "确认原文档"');
  assert.equal(await page.textContent('#cl-test-box .cl-rebind'), '确认原文档');
  await clickText('开始生成');
  await waitStatus('请先确认原 Photoshop 文档，再继续生成或传回');
  assert.equal((await promptsSent()).length, 1, 'nothing was generated');
  await page.click('#cl-test-box .cl-result');
  await waitStatus('请先确认原 Photoshop 文档，再继续生成或传回');
  await model('close 201');
  await clickText('确认原文档');
  await waitStatus('原文档未打开或编号已变化，请重新打开原文档并重新抓取');
  await closeEditor();
  await startPlugin();
});
