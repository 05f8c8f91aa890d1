// The camera and light workspace end to end: the real main page in Chromium (software WebGL)
// on k4-page-host with its link bridge, the program's own plug-in over the Photoshop model and the
// image-service double behind the page's image client. The workspace opens into a plain
// container as the tool strip's host would give it. The bridge port is fixed: run in a network
// of its own (scripts/with-test-env, as scripts/run-e2e does).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, pageApiScript, seededSettings } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { startImageDouble } from './lib/image-double.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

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
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  const record = { connectionsVersion: 1, provider: 'other', otherConnection: 'custom', otherUrl: svc.base, otherProtocol: 'gemini', otherAuthMode: 'bearer',
    autoAlign: false, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  await context.addInitScript({ content: seededSettings(DEVICE, record) });
  // Failure reports are recorded where the page sends them.
  await context.addInitScript({ content: `window.__reports = []; addEventListener('DOMContentLoaded', () => { if (window.ERR && ERR.report) { const real = ERR.report.bind(ERR); ERR.report = (code, info) => { window.__reports.push([code, info && info.message]); return real(code, info); }; } });` });
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => typeof aiBeginImmediate === 'function' && !!window.settingsRuntime && !!window.K4CameraLight, null, { timeout: patience() });
  await page.evaluate(async (key) => { if (settingsRuntime.otherKey !== key) { settingsRuntime.otherKey = key; await settingsSave(); } }, KEY);
}
async function reload() {
  await page.reload();
  await page.waitForFunction((key) => typeof aiRuntime !== 'undefined' && aiRuntime.apiKey === key && !!window.K4CameraLight, KEY, { timeout: patience() });
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
}

async function startPlugin() {
  if (plugin) await plugin.stop();
  plugin = k4.uxpPlugin({ docs: DOCS, placedDir });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
}
const model = async (line) => {
  const n = plugin.events.filter((e) => e.ev === 'model').length;
  plugin.send(line);
  await until('the model took "' + line + '"', () => plugin.events.filter((e) => e.ev === 'model').length > n, 10000);
};
// Each single placement as Photoshop holds it (docId, layerId, file, kind, bounds), with what the
// page asked for (strictTarget, layerType, selection: the rectangle it gave).
const placedOne = () => plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.layer.place' && e.success).map((r) => {
  const layer = plugin.events.find((e) => e.ev === 'placed' && e.layerId === r.data.layerId) || {};
  return { ...layer, strictTarget: r.params.strictTarget, layerType: r.params.layerType, selection: r.params.targetSelection };
});
const props = () => plugin.events.filter((e) => e.ev === 'layerProps');
// The page shows a placement as done once the bridge has its result; the plug-in's harness
// records that result when the bridge's answer to the post is back, which can be a moment later.
const nextPlaced = (before) => until('the placement answered', () => placedOne()[before], 30000);

const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (placedDir) rmSync(placedDir, { recursive: true, force: true }); });
  placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-light-placed-'));
  [host, browser, svc] = await Promise.all([
    k4.startHost({ link: true }),
    // Software WebGL for the 3D preview.
    k4.launchBrowser({ args: ['--no-sandbox', '--disable-dev-shm-usage', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist', '--disable-gpu-compositing'] }),
    k4.double(startImageDouble),
  ]);
  await openMain();
  await startPlugin();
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
  await page.waitForSelector(card, { timeout: patience() });
  const btn = `#errors .error-detail.show button[data-a="${yes ? 'confirm' : 'cancel'}"]`;
  if (!(await page.isVisible(btn))) await page.click(card);
  await page.waitForSelector(btn, { state: 'visible', timeout: patience() });
  const body = (await page.textContent(card)) + ' ' + (await page.textContent('#errors .error-detail.show'));
  await page.click(btn);
  await page.waitForSelector(card, { state: 'detached', timeout: patience() });
  return body;
}
// Captures now; a project with results or sources asks first.
async function captureNow() {
  const p = await project();
  const asks = p.results.length > 0 || p.sources.length > 0 || Object.keys(p.jobs).length > 0;
  await click('.cl-capture');
  if (asks) await answer('重新抓取图像');
  await waitStatus('已锁定来源文档和区域');
}
// A failure report opens as a card that holds the page until it is read: read them all.
async function dismissReports() {
  const btn = '#errors .error-detail.show button[data-a="confirm"]';
  const count = () => page.evaluate(() => document.querySelectorAll('#errors .error-card[data-severity="L3"]:not(.leaving)').length);
  for (let n = await count(); n > 0; n = await count()) {
    if (!(await page.isVisible(btn))) await page.click('#errors .error-card[data-severity="L3"]:not(.leaving) >> nth=0');
    await page.waitForSelector(btn, { state: 'visible', timeout: patience() });
    await page.click(btn);
    await until('a report was read', async () => (await count()) < n, 10000);
  }
}
const project = () => page.evaluate(() => K4CameraLight.state().project);

test('the 3D preview: no three.js, a camera drag, the layout PNG with its marker, dispose', { skip, timeout: testLimit() }, async () => {
  // The page fetches the 3D library when an editor first opens; the scene is made directly here.
  await page.evaluate(() => K4LateScripts.load('three'));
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
    const scene = K4CameraLightScene.create(box, { onChange: (c, id) => changes.push({ camera: [c.camera.az, c.camera.el], light: c.lights[0] ? [c.lights[0].az, c.lights[0].el] : null, id }) });
    const rect = scene.canvas.getBoundingClientRect();
    const drag = (moves) => {
      const at = ([dx, dy]) => ({ clientX: rect.left + 100 + dx, clientY: rect.top + 100 + dy, pointerId: 1, bubbles: true });
      scene.canvas.dispatchEvent(new PointerEvent('pointerdown', at([0, 0])));
      for (const m of moves) scene.canvas.dispatchEvent(new PointerEvent('pointermove', at(m)));
      scene.canvas.dispatchEvent(new PointerEvent('pointerup', at(moves[moves.length - 1])));
    };
    scene.update(K4CameraLightCore.config({ mode: 'camera', camera: { az: 300 } }), null);
    drag([[20, 0], [40, 0]]);
    scene.update(K4CameraLightCore.config({ mode: 'camera', camera: { az: 10 } }), null);
    drag([[40, 0]]);
    // A light's azimuth wraps around; its elevation is clamped.
    scene.update(K4CameraLightCore.config({ mode: 'light3d', lights: [{ id: 'L1', az: 350, el: 80 }] }), 'L1');
    drag([[40, -40]]);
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
  assert.deepEqual(r.changes.slice(0, 3).map((c) => c.camera[0]), [310, 315, 30], 'a 40 px drag adds 20°, clamped to 315');
  assert.deepEqual(r.changes.slice(3).map((c) => [c.light, c.id]), [[[10, 90], 'L1']], 'a light turns past 360 and stops at 90° up');
  assert.deepEqual(r.sig, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(r.type, 'image/png');
  assert.ok(r.marker > 20, 'the "#74d8b1" marker is in the PNG (' + r.marker + ' pixels)');
  assert.deepEqual([r.inBox, r.after], [true, false], 'dispose removes the canvas');
});

test('mode sets: "3D 镜头" has no mode bar, "灯光" three columns, a stored mode outside the set becomes its first', { skip, timeout: testLimit() }, async () => {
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

test('camera: capture locks the source, one generation without automatic return, a click places it strictly; after a reload the source needs confirming', { skip, timeout: testLimit() }, async () => {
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
  const p = await nextPlaced(before);
  assert.deepEqual([p.docId, p.strictTarget, p.layerType, p.selection.left, p.selection.top, p.selection.width, p.selection.height], [201, true, 'smartObject', 40, 30, 160, 120]);
  assert.deepEqual([p.kind, p.bounds], ['smartObject', { left: 40, top: 30, right: 200, bottom: 150 }], 'Photoshop does not hold the result where the page asked');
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

// The box of the pixels with any alpha in a placed PNG (8-bit RGBA or RGB, not interlaced).
async function alphaBox(file) {
  const { inflateSync } = await import('node:zlib');
  const buf = readFileSync(file);
  let o = 8, w = 0, h = 0, type = 6;
  const idat = [];
  while (o < buf.length) {
    const len = buf.readUInt32BE(o), kind = buf.toString('latin1', o + 4, o + 8), data = buf.subarray(o + 8, o + 8 + len);
    if (kind === 'IHDR') { w = data.readUInt32BE(0); h = data.readUInt32BE(4); type = data[9]; }
    if (kind === 'IDAT') idat.push(data);
    o += 12 + len;
  }
  const bpp = type === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(idat));
  const stride = w * bpp;
  const px = Buffer.alloc(h * stride);
  for (let y = 0; y < h; y++) {
    const f = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= bpp ? px[y * stride + x - bpp] : 0, b = y ? px[(y - 1) * stride + x] : 0, c = x >= bpp && y ? px[(y - 1) * stride + x - bpp] : 0;
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      px[y * stride + x] = (v + [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][f]) & 255;
    }
  }
  let x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) if (bpp === 3 || px[y * stride + x * 4 + 3]) { x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y); }
  return { width: w, height: h, box: x1 < 0 ? null : { x: x0 / w, y: y0 / h, w: (x1 + 1 - x0) / w, h: (y1 + 1 - y0) / h } };
}
const near = (a, b, what) => assert.ok(Math.abs(a - b) < 0.01, `${what}: ${a} ≠ ${b}`);
function assertFit(selection, area, box, what) {
  const b = box || { x: 0, y: 0, w: 1, h: 1 };
  near(selection.left, area.left + area.width * b.x, what + ' left');
  near(selection.top, area.top + area.height * b.y, what + ' top');
  near(selection.width, area.width * b.w, what + ' width');
  near(selection.height, area.height * b.h, what + ' height');
}
// Records each snapshot the main page's generation funnel receives.
const spyGenerations = () => page.evaluate(() => {
  if (window.__clSnaps) return;
  window.__clSnaps = [];
  const real = window.aiGenerateNow;
  window.aiGenerateNow = (snap, opts) => { window.__clSnaps.push({ snap: JSON.parse(JSON.stringify(Object.assign({}, snap, { captureSnapshot: null }))), autoReturn: opts && opts.autoReturn, confirm: opts && opts.confirm }); return real(snap, opts); };
});

test('3D lighting: the layout PNG is the only reference, a 17th light is refused, the attachment lands in its square', { skip, timeout: testLimit() }, async () => {
  await model('activate 201');
  await svc.reset();
  await spyGenerations();
  await openInto('light');
  await clickText('3D 布光');
  await until('light3d', async () => (await page.evaluate(() => K4CameraLight.state().mode)) === 'light3d');
  for (let i = 0; i < 16; i++) await clickText('添加灯光');
  assert.equal((await project()).config.lights.length, 16);
  await clickText('添加灯光');
  await waitStatus('最多添加 16 盏灯');
  assert.equal((await project()).config.lights.length, 16);
  // Keep two lights, the selected one last.
  await page.click('#cl-test-box .cl-group[data-group="fixture"] > summary');
  for (let i = 0; i < 14; i++) { await page.click('#cl-test-box .cl-light >> nth=0'); await clickText('删除当前灯光'); }
  await page.click('#cl-test-box .cl-light >> nth=1');

  await captureNow();
  const n = await page.evaluate(() => window.__clSnaps.length);
  await clickText('开始生成');
  await waitStatus('生成完成，结果可传回原文档', 90000);
  const snap = await page.evaluate((i) => window.__clSnaps[i], n);
  assert.deepEqual(snap.snap.refImages.map((r) => [r.label, r.mime]), [['灯光布局', 'image/png']]);
  assert.equal(snap.snap.presetTitle, '灯光重构');
  assert.equal(snap.autoReturn, false);
  assert.match(snap.snap.prompt, /^Relight the ORIGINAL photograph .* Lights: \{"index":1,.*; \{"index":2,/);
  const sent = await promptsSent();
  assert.equal(sent.at(-1).images, 2, 'the source and the layout');

  const light = await page.evaluate(() => { const s = K4CameraLight.state(); return s.project.config.lights.find((l) => l.id === s.selected); });
  const before = placedOne().length;
  await clickText('附件传入 Photoshop');
  await waitStatus('灯光附件已传入原文档');
  const p = await nextPlaced(before);
  const cap = (await project()).capture.selection;
  const side = Math.min(cap.width, cap.height) * light.scale;
  const area = { left: cap.left + cap.width * light.x - side / 2, top: cap.top + cap.height * light.y - side / 2, width: side, height: side };
  const drawn = await alphaBox(p.file);
  assert.ok(drawn.box && drawn.box.w < 1, 'the drawing has a transparent margin');
  assertFit(p.selection, area, drawn.box, 'attachment');
  const named = props().filter((e) => e.layerId === p.layerId).at(-1);
  assert.deepEqual([named.name, named.visible], [light.name, true]);
  await closeEditor();
});

test('hand-drawn lighting: asks before a run with nothing sent, a turned fixture is placed by name and fit box, every run recaptures, lossless results go back in soft light', { skip, timeout: testLimit() }, async () => {
  await model('activate 201');
  await svc.reset();
  await openInto('light');
  await clickText('手绘布光');
  await until('light2d', async () => (await page.evaluate(() => K4CameraLight.state().mode)) === 'light2d');
  const captures = () => plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.selection.capture').length;
  const c0 = captures();
  await clickText('开始生成');
  assert.match(await answer('还没发送灯具', false), /还没把任何 2D 灯具发送到 PS，直接生成的话 AI 看不到灯光指引。继续吗？/);
  await idle();
  assert.equal((await svc.log()).requests.length, 0);

  await page.click('#cl-test-box .cl-fixture[title="标准罩"]');
  await page.waitForSelector('#cl-test-box [data-fixture-preview]');
  await clickText('3200K 影室灯');
  await page.fill('#cl-test-box [data-key="fixture.intensityNumber"]', '0.5');
  await page.press('#cl-test-box [data-key="fixture.intensityNumber"]', 'Enter');
  // Turn the handle by 30° around the drawing area's centre.
  const turn = await page.evaluate(() => {
    const c = document.querySelector('#cl-test-box [data-fixture-preview]');
    const r = c.getBoundingClientRect();
    const k = r.width / 1446;
    const cx = 723, cy = (1446 - Math.round(1446 * 0.12)) / 2, hx = 0.135 * 1446;
    const a0 = Math.atan2(hx - cy, hx - cx);
    const rad = Math.hypot(hx - cx, hx - cy);
    const pt = (a) => ({ x: r.left + (cx + rad * Math.cos(a)) * k, y: r.top + (cy + rad * Math.sin(a)) * k });
    return [pt(a0), pt(a0 + Math.PI / 12), pt(a0 + Math.PI / 6)];
  });
  await page.mouse.move(turn[0].x, turn[0].y);
  await page.mouse.down();
  await page.mouse.move(turn[1].x, turn[1].y);
  await page.mouse.move(turn[2].x, turn[2].y);
  await page.mouse.up();
  const before = placedOne().length;
  await clickText('发送到 PS');
  const name = '灯光-标准罩-#FFA85B-0.50-30°';
  await waitStatus('已置入 PS：' + name + '（在 PS 里把它挪到要打光的位置）');
  const p = await nextPlaced(before);
  assert.equal(p.docId, 201);
  assert.equal(p.strictTarget, true);
  const side = Math.max(64, Math.round(Math.min(1446, 300 / 2)));
  const drawn = await alphaBox(p.file);
  assert.deepEqual([drawn.width, drawn.height], [1446, 1446]);
  assertFit(p.selection, { left: (400 - side) / 2, top: (300 - side) / 2, width: side, height: side }, drawn.box, 'fixture');
  const named = props().filter((e) => e.layerId === p.layerId).at(-1);
  assert.deepEqual([named.name, named.visible], [name, true]);
  assert.equal((await project()).hand2d.sent.length, 1);
  assert.match(await page.textContent('#cl-test-box .camera-light'), /已发送的灯光示意（1）/);

  await page.check('#cl-test-box [data-key="hand2d.lossless"]');
  const c1 = captures();
  const g1 = (await promptsSent()).length;
  // A second press while the run is still recapturing starts nothing.
  await page.evaluate(() => { const b = document.querySelector('#cl-test-box .cl-run'); b.click(); b.click(); });
  await waitStatus('打光层生成完成：在下面「打光层」里点缩略图，按柔光叠回原文档', 90000);
  assert.equal(captures(), c1 + 1, 'the run recaptured the selection, once');
  const sent = await promptsSent();
  assert.equal(sent.length, g1 + 1, 'one generation');
  assert.ok(sent.at(-1).text.includes('"scene_type": "CGI Lighting-Only AOV Pass'), 'the lossless template went out');
  const layers = '#cl-test-box .cl-group[data-group="layers"] .cl-result';
  await page.waitForSelector(layers);
  const b2 = placedOne().length;
  await page.click(layers);
  await waitStatus('打光层已传回原文档（柔光）');
  const q = await nextPlaced(b2);
  const styled = props().filter((e) => e.layerId === q.layerId).at(-1);
  assert.deepEqual([styled.name, styled.blendMode, styled.visible], ['无损打光层 1', 'softLight', true]);
  await closeEditor();
});

const held = (action) => plugin.events.filter((e) => e.ev === 'held' && e.action === action).length;
const jobs = async () => Object.fromEntries(Object.entries((await project()).jobs).map(([, j]) => [j.source.type + ' · ' + j.source.direction, { status: j.status, results: j.results.length, pending: Object.values(j.placed || {}).filter((p) => p && p.pending).length, error: j.error }]));

test('light split: the analysis fills the sources, one generation per source, hidden screen layers, a stop keeps results and a retry never generates again, a pending placement asks, closing mid-run keeps it running', { skip, timeout: testLimit() }, async () => {
  await model('activate 201');
  await svc.reset();
  // The assistant's analysis is another workspace's: a stand-in answers with a fenced list.
  await page.evaluate(() => {
    window.__analysed = [];
    window.K4AssistantPanel = Object.assign(window.K4AssistantPanel || {}, {
      analyzeImage: async (prompt, image) => { window.__analysed.push([image.mime, image.base64.length, prompt]); return { text: '```json\n[{"type":"主光","direction":"左前","color":"暖白","area":"脸","intensity":"强","description":"窗光"},{"type":"辅光","direction":"右侧","intensity":"弱"}]\n```' }; },
    });
  });
  await openInto('light');
  await clickText('自动拆光');
  await until('split', async () => (await page.evaluate(() => K4CameraLight.state().mode)) === 'split');
  await captureNow();
  await clickText('分析光源');
  await until('two sources', async () => (await project()).sources.length === 2);
  const analysed = await page.evaluate(() => window.__analysed);
  assert.equal(analysed.length, 1);
  assert.ok(analysed[0][1] > 0 && analysed[0][2].startsWith('分析图像中照射在主体上的光源。'));
  assert.match(await page.textContent('#cl-test-box .cl-panel'), /主光 · 左前 · 待运行/);

  // Stop while the first placement is held in Photoshop.
  plugin.send('hold ps.layer.place on');
  await until('hold on', () => plugin.events.some((e) => e.ev === 'hold' && e.on));
  const h0 = held('ps.layer.place');
  const p0 = placedOne().length;
  await clickText('运行未完成光源');
  await until('the first placement is held', () => held('ps.layer.place') > h0, 90000);
  await clickText('停止等待');
  plugin.send('hold ps.layer.place off');
  await idle();
  let j = await jobs();
  assert.deepEqual(j['主光 · 左前'], { status: 'interrupted', results: 1, pending: 0, error: '已停止，完成的结果已保留' });
  assert.equal(j['辅光 · 右侧'], undefined);
  await until('the held placement answered', () => placedOne().length >= p0 + 1, 30000);
  assert.equal(placedOne().length, p0 + 1, 'the held placement was answered and its receipt kept');
  assert.equal((await promptsSent()).length, 1);

  await clickText('运行未完成光源');
  await idle();
  assert.equal(await status(), '拆光进度已保存');
  j = await jobs();
  assert.deepEqual([j['主光 · 左前'].status, j['辅光 · 右侧'].status], ['done', 'done']);
  const sent = await promptsSent();
  assert.equal(sent.length, 2, 'the stopped source was not generated again');
  assert.ok(sent[1].text.startsWith('Extract ONLY this illumination contribution from the original photo: {"id":'));
  await until('the second placement answered', () => placedOne().length >= p0 + 2, 30000);
  const layers = placedOne().slice(p0);
  assert.equal(layers.length, 2, 'only the missing placement was made');
  const styled = layers.map((l) => props().filter((e) => e.layerId === l.layerId).at(-1)).map((e) => [e.name, e.blendMode, e.visible]);
  assert.deepEqual(styled, [['主光 · 左前', 'screen', false], ['辅光 · 右侧', 'screen', false]]);

  // A placement Photoshop refuses stays pending until the user confirms a retry.
  await clickText('手动添加');
  await model('close 201');
  await clickText('运行未完成光源');
  await idle();
  const all = await project();
  const added = all.jobs[all.sources.at(-1).id];
  assert.deepEqual([added.status, added.results.length], ['failed', 1]);
  assert.ok(all.sources.slice(0, 2).every((src) => all.jobs[src.id].status === 'done'), 'the finished sources were left alone');
  assert.ok(Object.values(added.placed).some((p) => p.pending), 'the refused placement is pending');
  await dismissReports();
  await page.click(`#cl-test-box .cl-source-item[data-source="${all.sources.at(-1).id}"] > summary`);
  await page.waitForSelector('#cl-test-box .cl-retry');
  assert.equal(await page.textContent('#cl-test-box .cl-retry'), '核对原文档后重新传回');
  await startPlugin();
  await clickText('运行未完成光源');
  await idle();
  assert.match(Object.values((await project()).jobs).find((x) => x.status === 'failed').error, /^上次传回缺少完整回执，请检查原文档后确认是否重新传回$/);
  await page.click(`#cl-test-box .cl-source-item[data-source="${all.sources.at(-1).id}"] > summary`);
  await page.click('#cl-test-box .cl-retry');
  await answer('确认重新传回未确认的光源');
  await until('the pending mark is gone', async () => !Object.values((await project()).jobs).some((x) => Object.values(x.placed || {}).some((p) => p.pending)));

  // Closing mid-run: the element goes, the run goes on and closes the editor when it ends.
  const gens = (await promptsSent()).length;
  plugin.send('hold ps.layer.place on');
  const h1 = held('ps.layer.place');
  await clickText('运行未完成光源');
  await until('the retried placement is held', () => held('ps.layer.place') > h1, 60000);
  await closeEditor();
  assert.deepEqual(await page.evaluate(() => ({ open: K4CameraLight.isOpen(), attached: !!document.querySelector('#cl-test-box .camera-light'), closing: K4CameraLight.state().closeWhenIdle, status: K4CameraLight.state().status })),
    { open: true, attached: false, closing: true, status: '生成在后台继续，结果会出现在任务卡里' });
  const refused = await page.evaluate(() => K4CameraLight.open('light').then(() => null, (e) => e.message));
  assert.equal(refused, '灯光任务还在后台跑，跑完会自动收好；结果在任务卡里。想看进度从工具箱打开「灯光」');
  plugin.send('hold ps.layer.place off');
  await until('the editor closed itself', async () => !(await page.evaluate(() => K4CameraLight.isOpen())), 60000);
  assert.equal((await promptsSent()).length, gens, 'the retry generated nothing');
  await openInto('light');
  assert.ok(Object.values((await project()).jobs).every((x) => x.status === 'done'), 'the finished run was saved');
  await closeEditor();
});

test('an account switch tears the editor down and the old store fails', { skip, timeout: testLimit() }, async () => {
  await openInto('camera');
  const r = await page.evaluate(async () => {
    const store = K4CameraLightStore.create();
    await store.load();
    dispatchEvent(new CustomEvent('lumivander:storage-context'));
    let failed = null;
    try { await store.save({}); } catch (e) { failed = [e.code, e.message]; }
    return { open: K4CameraLight.isOpen(), attached: !!document.querySelector('#cl-test-box .camera-light'), failed };
  });
  assert.deepEqual(r, { open: false, attached: false, failed: ['LIGHTING_ACCOUNT_CHANGED', '账号已切换，请在当前账号重新打开相机与灯光'] });
  await reload();
});

test('a job on the "grs" channel uses that channel\'s address and key; the generation shortcut runs the open workspace; the price question names the run', { skip, timeout: testLimit() }, async () => {
  await model('activate 201');
  await svc.reset();
  await spyGenerations();
  const GRS_KEY = 'sk-grs-light-65';
  await page.evaluate(async ([url, key]) => {
    Object.assign(settingsRuntime, { grsUrl: url, grsKey: key, grsProtocol: 'gemini', grsAuthMode: 'bearer', grsMode: 'byok' });
    await settingsSave();
    settingsSyncAiRuntime();
  }, [svc.base + '/grs-line', GRS_KEY]);
  await openInto('camera');
  await captureNow();
  // The page's own picker stands over the native select, which still carries the value.
  await page.$eval('#cl-test-box [data-key="config.channel"]', (sel) => { sel.value = 'grs'; sel.dispatchEvent(new Event('change', { bubbles: true })); });
  await until('the channel is stored', async () => (await project()).config.channel === 'grs');
  assert.equal(await page.evaluate(() => settingsRuntime.provider), 'other', 'the generation card keeps its own channel');
  const n = (await promptsSent()).length;
  assert.equal(await page.evaluate(() => runNow(null)), true, 'the shortcut went to the workspace');
  await idle();
  assert.equal(await status(), '生成完成，结果可传回原文档');
  const sent = (await promptsSent()).slice(n);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].key, GRS_KEY);
  assert.ok(sent[0].path.startsWith('/grs-line'), sent[0].path);

  // The price question of a platform-priced run, as the generation funnel asks it.
  await page.evaluate(() => { window.__priced = null; Promise.resolve(window.__clSnaps.at(-1).confirm({ points: 12 })).then((v) => { window.__priced = v; }); });
  const body = await answer('确认本次灯光生成');
  assert.match(body, /3D 镜头 · 1 张 · 12 积分/);
  assert.match(body, /不退回/);
  await page.waitForFunction(() => window.__priced === true, null, { timeout: patience() });
  await closeEditor();
});

test('a preset opens the full workspace with its configuration', { skip, timeout: testLimit() }, async () => {
  const r = await page.evaluate(async () => {
    await K4CameraLight.open({ title: '侧面机位', kind: 'camera-light', content: JSON.stringify({ mode: 'camera', name: '侧面机位', camera: { az: 90, el: 15 } }) });
    const s = K4CameraLight.state();
    const ws = s.element.closest('[data-workspace]');
    return { panel: s.panel, az: s.project.config.camera.az, name: s.project.config.name, workspace: ws && ws.dataset.workspace, title: ws && ws.querySelector('.k4-workspace-title').textContent };
  });
  assert.deepEqual(r, { panel: false, az: 90, name: '侧面机位', workspace: 'camera-light', title: '相机与灯光' });
  await closeEditor();
  assert.equal(await page.evaluate(() => !!document.querySelector('[data-workspace="camera-light"]')), false);
});

// The project's last write as the store answers it: at once, never, or with a failure. Whatever
// it does, the close takes the strip and the editor off the screen at once; a write that did
// not land says so.
const WRITES = [
  ['answers', null],
  ['never answers', ['LIGHTING_SAVE_STALLED', '灯光项目关闭时保存没有回应，最近的改动可能丢失']],
  ['fails', ['LIGHTING_FAILED', '灯光项目关闭时没保存上，最近的改动可能丢失：灯光项目保存中断']],
];
// The page's store for the editors opened from now on, its save answering as `how` says.
const storeWrites = (how) => page.evaluate((w) => {
  const real = window.__clRealStore || (window.__clRealStore = K4CameraLightStore);
  const save = { answers: null, 'never answers': () => new Promise(() => {}),
    fails: () => Promise.reject(Object.assign(new Error(real.TEXT.aborted), { code: 'LIGHTING_FAILED' })) }[w];
  window.K4CameraLightStore = save ? { ...real, create: (o) => ({ ...real.create(o), save }) } : real;
}, how);
const openStrip = async () => {
  // The plain container of the other tests would stand over the strip.
  await page.evaluate(() => { const box = document.getElementById('cl-test-box'); if (box) box.remove(); K4ToolWorkbench.open('light'); });
  await page.waitForSelector('#dcBody .k4tw [data-tweditor] .camera-light', { timeout: patience() });
  await idle();
  // The strip grows from its slot once it has gathered the windows: a press taken while it moves
  // can be released over something else, which is no click on its close.
  await page.waitForFunction(() => document.body.getAttribute('data-k4tw-phase') === 'open', null, { timeout: patience() });
};
const stripClosed = () => until('the strip closed', async () => !(await page.evaluate(() => K4ToolWorkbench.isOpen())) && !(await page.evaluate(() => K4CameraLight.isOpen())), 20000);

test('the tool strip opens "灯光" into its panel, and the editor\'s own close closes the strip whatever its last write does', { skip, timeout: testLimit() }, async () => {
  for (const [how, reported] of WRITES) {
    await storeWrites(how);
    await openStrip();
    const shown = await page.evaluate(() => ({ panel: K4CameraLight.state().panel, modes: Array.from(document.querySelectorAll('#dcBody .camera-light .cl-modes button')).map((b) => b.textContent) }));
    assert.deepEqual(shown, { panel: true, modes: ['手绘布光', '3D 布光', '自动拆光'] }, how);
    const before = await page.evaluate(() => window.__reports.length);
    await page.click('#dcBody .camera-light [data-cl-close]');
    await stripClosed();
    assert.equal(await page.evaluate(() => !!document.querySelector('#dcBody .camera-light')), false, `${how}: the editor stayed on the screen`);
    // Every report since the close but the backend watch's notice that the server is out of reach:
    // it comes once the watch's second probe fails (this page has no server), at its own time.
    const lighting = () => page.evaluate((n) => window.__reports.slice(n).filter(([code]) => code !== 'ANNOUNCE_FETCH_FAILED'), before);
    if (reported) await until(`the report of a write that ${how}`, async () => (await lighting()).length > 0, 15000);
    // Settles once the closing editor has let its store go.
    await page.evaluate(() => K4CameraLight.close());
    assert.deepEqual(await lighting(), reported ? [reported] : [], how);
    await dismissReports();
  }
  await storeWrites('answers');
});

test('the close of an editor that is no longer the open one still closes the strip', { skip, timeout: testLimit() }, async () => {
  await openStrip();
  // Closed from outside, the editor leaves the strip standing; its element, put back, is stale.
  await page.evaluate(async () => {
    const el = K4CameraLight.state().element;
    await K4CameraLight.close();
    document.querySelector('#dcBody .k4tw [data-tweditor]').appendChild(el);
  });
  assert.deepEqual(await page.evaluate(() => [K4CameraLight.isOpen(), K4ToolWorkbench.isOpen()]), [false, true]);
  await page.click('#dcBody .camera-light [data-cl-close]');
  await stripClosed();
  assert.equal(await page.evaluate(() => !!document.querySelector('#dcBody .camera-light')), false, 'the stale editor stayed on the screen');
});
