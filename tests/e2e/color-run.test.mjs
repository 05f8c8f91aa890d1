// The colour step of a generation run end to end: the real main page in Chromium on
// k4-page-host with its link bridge on the plug-in's fixed port, the program's own plug-in holding the
// documents (its Photoshop model), the image-service double behind the "other" slot answering
// the capture moved by (+3, -2) with every colour channel 12 levels up, the real native
// colour_match behind uiwin.match, the page's own match workers, the run cache in the temporary
// HOME and the match-engine double on the engine's fixed port for the detail layer. The ports are
// fixed: the e2e runner gives each file a network of its own, so nothing else holds them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pageApiScript, seededSettings } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { startImageDouble } from './lib/image-double.mjs';
import { startMatchEngineDouble } from '../ui/lib/match-engine-double.mjs';
import { decode, pluginPng } from '../ui/lib/png.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DEVICE = 'dev-color-run';
const KEY = 'sk-color-run-22';
const DOCS = [
  // The selection starts at the canvas corner: the alignment checks below were tuned on the
  // texture as it starts there.
  { id: 101, name: 'color.psd', width: 400, height: 300, pattern: 0, selection: { left: 0, top: 0, right: 160, bottom: 120 } },
  { id: 102, name: 'wide.psd', width: 400, height: 300, pattern: 9, selection: { left: 0, top: 0, right: 192, bottom: 108 } },
  // Large enough that the relay keeps the service's answer as a file instead of handing the
  // page its text.
  { id: 103, name: 'large.psd', width: 640, height: 480, pattern: 0, selection: { left: 0, top: 0, right: 512, bottom: 384 } },
];
let host, browser, svc, plugin, context, page, placedDir;

// The double's capture texture (tests/doubles/uxp_plugin_double.py, capture_pixel).
function capturePixels(width, height, pattern = 0) {
  const pixels = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) for (let x0 = 0; x0 < width; x0++) {
    const x = x0 + pattern;
    const o = (y * width + x0) * 3;
    pixels[o] = 60 + ((x * 7 + y * 3) % 120);
    pixels[o + 1] = 70 + ((x * 3 + y * 11) % 100);
    pixels[o + 2] = 50 + (((x ^ y) * 5) % 130);
  }
  return pixels;
}
const rgbOf = (img) => {
  if (img.channels === 3) return img.pixels;
  const out = Buffer.alloc(img.width * img.height * 3);
  for (let i = 0, j = 0; i < img.pixels.length; i += 4, j += 3) { out[j] = img.pixels[i]; out[j + 1] = img.pixels[i + 1]; out[j + 2] = img.pixels[i + 2]; }
  return out;
};
// Mean absolute and mean signed difference (levels) of the image against the capture, away
// from the border the service's move fills with repeated edge pixels.
function errorAgainst(img, capture, width, height, lift = 0) {
  const rgb = rgbOf(img);
  let abs = 0, signed = 0, n = 0;
  for (let y = 8; y < height - 8; y++) for (let x = 8; x < width - 8; x++) for (let c = 0; c < 3; c++) {
    const o = (y * width + x) * 3 + c, d = rgb[o] - Math.min(255, capture[o] + lift);
    abs += Math.abs(d); signed += d; n++;
  }
  return { abs: abs / n, signed: signed / n };
}

async function openMain() {
  context = await browser.newContext();
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  // The settings as a new user has them: the automatic alignment on, no colour match.
  const record = { connectionsVersion: 1, provider: 'other', otherConnection: 'custom', otherUrl: svc.base, otherProtocol: 'gemini', otherAuthMode: 'bearer',
    backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  await context.addInitScript({ content: seededSettings(DEVICE, record) });
  // What the user is told, per page load.
  await context.addInitScript({
    content: `window.__reports = []; addEventListener('DOMContentLoaded', () => {
      const hook = () => { if (!window.ERR || ERR.__k4Hooked) return; const report = ERR.report.bind(ERR); ERR.__k4Hooked = true;
        ERR.report = (code, o) => { window.__reports.push({ code, message: o && o.message }); return report(code, o); }; };
      hook(); const t = setInterval(() => { hook(); if (window.ERR && ERR.__k4Hooked) clearInterval(t); }, 20); });`,
  });
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => typeof aiBeginImmediate === 'function' && !!window.settingsRuntime, null, { timeout: patience() });
  await page.evaluate(async (key) => { settingsRuntime.otherKey = key; await settingsSave(); }, KEY);
  await reload();
}
async function reload() {
  await page.reload();
  await page.waitForFunction((key) => typeof aiRuntime !== 'undefined' && aiRuntime.apiKey === key && window.ERR && ERR.__k4Hooked, KEY, { timeout: patience() });
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
}

async function startPlugin() {
  plugin = k4.uxpPlugin({ docs: DOCS, placedDir });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
}
const model = async (line) => {
  const n = plugin.events.filter((e) => e.ev === 'model').length;
  plugin.send(line);
  await until('the model took "' + line + '"', () => plugin.events.filter((e) => e.ev === 'model').length > n, 10000);
};
// What the plug-in answered, once everything it wrote before now has been read here: the page
// may hold an answer before its record has crossed the plug-in's output.
const answered = async (action) => { await plugin.sync(); return plugin.events.filter((e) => e.ev === 'result' && e.action === action); };

const k4 = fileFixture({ skip }, async () => {
  placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-color-placed-'));
  k4.defer(() => rmSync(placedDir, { recursive: true, force: true }));
  [host, browser, svc] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser(), k4.double(startImageDouble)]);
  await startPlugin();
  await openMain();
});

const generations = () => page.evaluate(() => taskList.filter((t) => t.kind === 'generation').map((t) => ({
  taskId: t.taskId, status: t.status, sub: t.sub, psLayerByShot: t.psLayerByShot,
  shots: t.shots.map((s) => ({ imgId: s.imgId || '', autoVersion: s.autoVersion || '', colorMatched: !!s.colorMatched })),
})));
// Starts one run on the given document and waits for its card to settle.
async function run(docId, { batch = 1, antiMode = 0, autoReturn = false } = {}) {
  await model('activate ' + docId);
  const before = new Set((await generations()).map((t) => t.taskId));
  const logsBefore = await page.evaluate(() => aiRuntime.logs.length);
  await page.evaluate(({ batch, antiMode, autoReturn }) => { aiRuntime.prompt = '把天空换成晚霞'; aiRuntime.batch = batch; aiRuntime.antiMode = antiMode; aiRuntime.currentTaskId = ''; aiBeginImmediate({ autoReturn }); }, { batch, antiMode, autoReturn });
  const task = await until('the run on ' + docId + ' settles', async () => {
    const t = (await generations()).find((x) => !before.has(x.taskId));
    return t && ['done', 'failed', 'cancelled'].includes(t.status) && t;
  }, 90000);
  const logs = await page.evaluate((n) => aiRuntime.logs.slice(n).map((l) => l.message), logsBefore);
  return { task, logs };
}
const bytesOf = async (imgId) => Buffer.from(await page.evaluate(async (id) => {
  const bytes = new Uint8Array(await IMG.fullBytes(id));
  let s = ''; for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}, imgId), 'base64');
const serviceRequests = async () => (await svc.log()).requests.filter((r) => r.kind === 'gemini');
const setColour = (s) => page.evaluate((s) => { Object.assign(settingsRuntime, s); if (typeof settingsSyncAiRuntime === 'function') settingsSyncAiRuntime(); }, s);

test('default settings: the workers align the service\'s image to the capture and leave its colours alone', { skip, timeout: testLimit() }, async () => {
  await setColour({ autoAlign: true, colorMatchMode: 'off', alignMode: 'mesh' });
  const { task, logs } = await run(101);
  assert.equal(task.status, 'done', task.sub);
  const cap = capturePixels(160, 120);
  const copy = decode(await bytesOf(task.shots[0].imgId));
  assert.deepEqual([copy.width, copy.height], [160, 120]);
  const shifted = errorAgainst({ channels: 3, pixels: shiftedCopy(cap, 160, 120) }, cap, 160, 120, 12);
  const aligned = errorAgainst(copy, cap, 160, 120, 12);
  assert.ok(logs.some((l) => /^\[校色\] 已处理 160×120 · 档1 · .*网格变形 10×10 · /.test(l)), 'the mesh alignment ran in the workers:\n' + logs.join('\n'));
  assert.ok(!logs.some((l) => /本机校色/.test(l)), 'alignment alone does not ask the native command');
  assert.ok(aligned.abs < shifted.abs / 3, `aligned to the capture: ${aligned.abs.toFixed(2)} against ${shifted.abs.toFixed(2)} unaligned`);
  assert.ok(Math.abs(aligned.signed) < 1.5, 'the service\'s colour offset of 12 stays: ' + aligned.signed.toFixed(2));
  assert.equal(task.shots[0].autoVersion, 'base');
});

// The default road's files: the page aligned the picture itself, the program wrote its file and
// keeps it beside the service's answer the relay kept, and the run's folder takes both from
// there: no PNG of the run encoded in the web view, no image of it sent back by the page.
test('default settings: the aligned picture and the service\'s answer reach the run\'s folder from the program\'s files, none encoded or sent back by the page', { skip, timeout: testLimit() }, async () => {
  await setColour({ autoAlign: true, colorMatchMode: 'off', alignMode: 'mesh' });
  await page.evaluate(() => {
    const seen = (window.__defaultRoad = { encodes: 0, sent: [], undo: [] });
    const wrap = (target, key, before) => {
      const f = target[key];
      target[key] = function () { before(...arguments); return f.apply(this, arguments); };
      seen.undo.push(() => { target[key] = f; });
    };
    for (const [target, key] of [[OffscreenCanvas.prototype, 'convertToBlob'], [HTMLCanvasElement.prototype, 'toBlob'], [IMG, 'putFromCanvas']]) wrap(target, key, () => { seen.encodes++; });
    wrap(uiwin.cache, 'writeFile', (project, runId, name) => { seen.sent.push({ runId: String(runId), name: String(name) }); });
  });
  try {
    const { task } = await run(103);
    assert.equal(task.status, 'done', task.sub);
    await until('the run is in the cache', () => page.evaluate((id) => { const t = taskById(id); return !!t && !t._cacheWriting && !!t.cacheRunId && t.shots[0].rawSaved === true; }, task.taskId), 20000);
    const file = async (name) => Buffer.from(await page.evaluate(async ({ id, name }) => {
      const t = taskById(id);
      const bytes = new Uint8Array(await uiwin.cache.readFile(t.cacheProject, t.cacheRunId, name));
      let s = ''; for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(s);
    }, { id: task.taskId, name }), 'base64');
    assert.equal(createHash('sha256').update(await file('raw_1.png')).digest('hex'), (await serviceRequests()).at(-1).answerSha256, 'raw_1.png is the service\'s answer');
    const stored = decode(await file('output_1.png')), shown = decode(await bytesOf(task.shots[0].imgId));
    assert.deepEqual([stored.width, stored.height], [512, 384]);
    assert.ok(rgbOf(stored).equals(rgbOf(shown)), 'output_1.png shows other pixels than the card\'s image');
    const seen = await page.evaluate((id) => ({ encodes: window.__defaultRoad.encodes, sent: window.__defaultRoad.sent, runId: String(taskById(id).cacheRunId) }), task.taskId);
    assert.equal(seen.encodes, 0, 'the web view encoded a PNG of the run');
    // The earlier case's run may still be writing its folder: only this run's writes count.
    assert.deepEqual(seen.sent.filter((w) => w.runId === seen.runId && /^(output|raw)_/.test(w.name)).map((w) => w.name), [], 'the page sent the run\'s images back for its folder');
  } finally {
    await page.evaluate(() => { for (const undo of window.__defaultRoad.undo) undo(); });
  }
});

// The service's picture moved as the double moves it, for the unaligned error to compare with.
function shiftedCopy(cap, w, h, dx = 3, dy = -2) {
  const out = Buffer.alloc(cap.length);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const sx = Math.min(w - 1, Math.max(0, x - dx)), sy = Math.min(h - 1, Math.max(0, y - dy));
    for (let c = 0; c < 3; c++) out[(y * w + x) * 3 + c] = Math.min(255, cap[(sy * w + sx) * 3 + c] + 12);
  }
  return out;
}

test('"全局" and "混合": the native command corrects the colours and the error against the capture falls', { skip, timeout: testLimit() }, async () => {
  const cap = capturePixels(160, 120);
  const unmatched = errorAgainst({ channels: 3, pixels: shiftedCopy(cap, 160, 120) }, cap, 160, 120);
  for (const [mode, bound] of [['global', 0.75], ['hybrid', 0.5]]) {
    await setColour({ autoAlign: true, colorMatchMode: mode, matchTier: '3' });
    const { task, logs } = await run(101);
    assert.equal(task.status, 'done', task.sub);
    assert.ok(logs.some((l) => /^\[校色\] 已处理 160×120 · 档2 · 本机校色\(CPU · \d+ms\)/.test(l)), mode + ': the native command matched:\n' + logs.join('\n'));
    const img = decode(await bytesOf(task.shots[0].imgId));
    const e = errorAgainst(img, cap, 160, 120);
    assert.ok(e.abs < unmatched.abs * bound, `${mode}: error ${e.abs.toFixed(2)} against ${unmatched.abs.toFixed(2)} uncorrected`);
    assert.ok(Math.abs(e.signed) < 4, `${mode}: the colour offset is taken out (${e.signed.toFixed(2)} left)`);
    assert.equal(task.shots[0].autoVersion, mode);
    // The versions put aside reach the run's folder whole: the service's answer as it came, and
    // the aligned base at the image's size.
    await until('the run is in the cache', () => page.evaluate((id) => { const t = taskById(id); return !!t && !t._cacheWriting && !!t.cacheRunId && t.shots[0].rawSaved === true && t.shots[0].baseSaved === true; }, task.taskId), 20000);
    const files = Object.fromEntries(await Promise.all(['raw_1.png', 'base_1.png'].map(async (name) => [name, Buffer.from(await page.evaluate(async ({ id, name }) => {
      const t = taskById(id);
      const bytes = new Uint8Array(await uiwin.cache.readFile(t.cacheProject, t.cacheRunId, name));
      let s = ''; for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(s);
    }, { id: task.taskId, name }), 'base64')])));
    assert.equal(createHash('sha256').update(files['raw_1.png']).digest('hex'), (await serviceRequests()).at(-1).answerSha256, mode + ': raw_1.png is the service\'s answer');
    const base = decode(files['base_1.png']);
    assert.deepEqual([base.width, base.height], [160, 120], mode + ': base_1.png');
  }
});

test('a 16:9 selection with a square result: the global match, one notice for the batch', { skip, timeout: testLimit() }, async () => {
  await setColour({ autoAlign: true, colorMatchMode: 'hybrid', matchTier: '3' });
  await svc.config({ size: [108, 108] });
  try {
    const reportsBefore = await page.evaluate(() => window.__reports.length);
    const { task, logs } = await run(102, { batch: 2 });
    assert.equal(task.status, 'done', task.sub);
    assert.deepEqual(task.shots.map((s) => s.autoVersion), ['global', 'global']);
    const notices = (await page.evaluate((n) => window.__reports.slice(n), reportsBefore)).filter((r) => r.code === 'ASPECT_MISMATCH');
    assert.deepEqual(notices.map((r) => r.message), ['比例差 78%，已自动改用全局校色']);
    assert.equal(logs.filter((l) => l.startsWith('选区比例和生图比例差 78% · 已跳过对齐 · 已自动改用全局校色（原图 192×108 → 回图 108×108）')).length, 1, logs.join('\n'));
  } finally { await svc.config({ size: null }); }
});

// The double answers the anti-truncated capture moved by (3, -2) and lifted by 12; turned back
// that is the capture moved and lifted (the turn commutes with the lift below 255), moved the
// other way up for the flipped mode.
test('anti-truncation with no fix wanted: the answer is turned back without the page\'s PNG encoder, every pixel as it was before the turn', { skip, timeout: testLimit() }, async () => {
  await setColour({ autoAlign: false, colorMatchMode: 'off' });
  await page.evaluate(() => {
    // The page's own encodes and those it hands to the image store's workers.
    window.__pageEncodes = 0;
    for (const [C, k] of [[window.OffscreenCanvas, 'convertToBlob'], [window.HTMLCanvasElement, 'toBlob'], [window.IMG, 'putFromCanvas']]) {
      const target = C.prototype || C, f = target[k];
      target[k] = function () { window.__pageEncodes++; return f.apply(this, arguments); };
    }
  });
  const cap = capturePixels(160, 120);
  for (const [antiMode, dy] of [[1, -2], [2, 2]]) {
    const { task } = await run(101, { antiMode });
    assert.equal(task.status, 'done', task.sub);
    const img = decode(await bytesOf(task.shots[0].imgId));
    assert.deepEqual([img.width, img.height], [160, 120]);
    const want = shiftedCopy(cap, 160, 120, 3, dy);
    const got = rgbOf(img);
    let wrong = 0;
    for (let i = 0; i < want.length; i++) if (got[i] !== want[i]) wrong++;
    assert.equal(wrong, 0, `mode ${antiMode}: ${wrong} of ${want.length} samples differ from the capture as the service moved it`);
  }
  assert.equal(await page.evaluate(() => window.__pageEncodes), 0, 'the page encoded a PNG of its own');
});

test('no fix wanted: the image store holds the service\'s bytes unchanged', { skip, timeout: testLimit() }, async () => {
  await setColour({ autoAlign: false, colorMatchMode: 'off' });
  const { task } = await run(101);
  assert.equal(task.status, 'done', task.sub);
  const sent = (await serviceRequests()).at(-1);
  assert.equal(createHash('sha256').update(await bytesOf(task.shots[0].imgId)).digest('hex'), sent.answerSha256);
});

// The reload comes the moment the cache has no write in flight, which may be while the capture
// is still being decoded into the image store: the failed run must be on disk with its source.
test('a rerun of a failed task restored after a reload sends the same pixels and asks Photoshop for nothing', { skip, timeout: testLimit() }, async () => {
  await setColour({ autoAlign: true, colorMatchMode: 'off' });
  await svc.script(Array.from({ length: 8 }, () => ({ status: 500, json: { error: { message: 'upstream down' } } })));
  const { task } = await run(101, { antiMode: 1 });
  assert.equal(task.status, 'failed', task.sub);
  const first = (await serviceRequests()).at(-1);
  assert.equal(first.status, 500);
  await svc.reset();
  await until('the failed run is in the cache', () => page.evaluate((id) => { const t = taskById(id); return !!t && !t._cacheWriting && !!t.cacheRunId; }, task.taskId), 20000);
  await reload();
  const restored = await until('the failed task is back after the reload', () => page.evaluate((id) => {
    const t = taskList.find((x) => x.taskId === id);
    const snap = t && t.captureSnapshot;
    return t && { status: t.status, eligible: taskRerunEligible(t), live: !!t._rerun, pixelsInRecord: !!(snap && (snap.inputImageBase64 || snap.imageBase64)) };
  }, task.taskId), 30000);
  assert.deepEqual(restored, { status: 'failed', eligible: true, live: false, pixelsInRecord: false },
    'restored from its stored record, not from the page\'s memory: the input is rebuilt from the stored source');
  const rebuilt = await page.evaluate(async (id) => {
    const t = taskList.find((x) => x.taskId === id), snap = await aiRerunCapture(t, aiClampMode(t.antiMode));
    const src = new Uint8Array(await IMG.fullBytes(t.sourceImgId));
    return { antiMode: t.antiMode, mime: snap.mime, head: String(snap.inputImageBase64).slice(0, 24), source: Array.from(src.slice(0, 4)).join(','), sourceLength: src.length };
  }, task.taskId);
  const captures = (await answered('ps.selection.capture')).length;
  await page.evaluate((id) => { aiRerunFailedTask(taskList.find((x) => x.taskId === id)); }, task.taskId);
  await until('the rerun reached the service', async () => (await serviceRequests()).length > 0, 60000);
  const again = (await serviceRequests()).at(-1);
  assert.ok(again.input, 'the rerun sent no image: ' + JSON.stringify(again.inputRefused) + ' ' + JSON.stringify(again.json) + ' ' + JSON.stringify(rebuilt));
  assert.deepEqual([again.input.width, again.input.height], [first.input.width, first.input.height]);
  assert.equal(again.input.sha256, first.input.sha256, 'the rerun sent the anti-truncated input of the first run');
  await until('the rerun settles', async () => (await generations()).some((t) => t.taskId !== task.taskId && t.status === 'done'), 60000);
  assert.equal((await answered('ps.selection.capture')).length, captures, 'the plug-in saw no capture');
});

test('detail and strength on the plug-in: two quick clicks place one clipped texture layer in linear light, a new one replaces it only once it is in; two strength applies leave one strength layer', { skip, timeout: testLimit() }, async () => {
  const engine = await k4.double(startMatchEngineDouble, { vramGB: 12, tier: 2, device: 'Double GPU' }, { port: 37893 });
  try {
    await setColour({ autoAlign: false, colorMatchMode: 'off' });
    const { task } = await run(101, { autoReturn: true });
    assert.equal(task.status, 'done', task.sub);
    const base = await until('the shot is in Photoshop', async () => { const t = (await generations()).find((x) => x.taskId === task.taskId); return t.psLayerByShot && t.psLayerByShot[0]; }, 30000);
    await page.evaluate(() => MATCHENGINE.probe(true));
    await page.evaluate((id) => Promise.all([applyDetailTier(taskById(id), 0, 'replace'), applyDetailTier(taskById(id), 0, 'replace')]), task.taskId);
    await plugin.sync();
    const clipped = () => plugin.events.filter((e) => e.ev === 'placed' && e.clippedTo !== null);
    assert.deepEqual(clipped().map((e) => [e.docId, e.clippedTo, e.name, e.blendMode]), [[101, base, '纹理·替换', 'linearLight']]);
    assert.deepEqual((await answered('ps.layer.placeClipped')).map((e) => [e.data.clipped, e.data.blendApplied]), [[true, true]]);
    const firstLayer = clipped()[0].layerId;
    assert.equal(await page.evaluate((id) => taskById(id).shots[0].detailLayerId, task.taskId), firstLayer);
    const sent = engine.processed().at(-1).meta;
    assert.deepEqual([sent.detailBoost, sent.detailLayer, sent.align, sent.color, sent.tier], [true, true, false, false, 2]);

    // An older tier's layer is replaced: the new layer first, then the old one goes.
    await page.evaluate((id) => { const t = taskById(id); const s = t.shots.slice(); s[0] = Object.assign({}, s[0], { detailTier: 'soft' }); updateGenerationTask(t.id, { shots: s }); return applyDetailTier(taskById(id), 0, 'replace'); }, task.taskId);
    await plugin.sync();
    const steps = plugin.events.filter((e) => (e.ev === 'placed' && e.clippedTo !== null && e.layerId !== firstLayer) || e.ev === 'deleted').map((e) => e.ev + ':' + (e.ev === 'deleted' ? e.layerId : e.clippedTo));
    assert.deepEqual(steps, ['placed:' + base, 'deleted:' + firstLayer]);
    assert.equal(await page.evaluate((id) => taskById(id).shots[0].detailLayerId, task.taskId), clipped().at(-1).layerId);

    // Two strength applies: one strength layer left, clipped on the shot's own layer, which stays.
    const mark = plugin.events.length;
    const frame = Array.from(pluginPng(16, 12));
    for (const pct of [60, 80]) assert.equal(await page.evaluate(({ id, pct, frame }) => applyTweenToPS(taskById(id), 0, new Uint8Array(frame), pct), { id: task.taskId, pct, frame }), true);
    await plugin.sync();
    const strength = plugin.events.slice(mark).filter((e) => e.ev === 'placed' || e.ev === 'deleted');
    assert.deepEqual(strength.map((e) => [e.ev, e.name || '', e.clippedTo || 0, e.kind || '']), [
      ['placed', '强度60%', base, 'smartObject'], ['placed', '强度80%', base, 'smartObject'], ['deleted', '', 0, ''],
    ]);
    assert.equal(strength[2].layerId, strength[0].layerId, 'the first strength layer went, not the shot\'s own');
  } finally { await engine.stop(); }
});

test('a dispatcher that never answers: "COLORMATCH_FAILED" at 240 s on the page clock, and the uncorrected image', { skip, timeout: testLimit() }, async () => {
  await setColour({ autoAlign: true, colorMatchMode: 'global' });
  const capture = await page.evaluate(async () => {
    const c = document.createElement('canvas'); c.width = 96; c.height = 64;
    const x = c.getContext('2d'); x.fillStyle = '#6a8040'; x.fillRect(0, 0, 96, 64); x.fillStyle = '#c04060'; x.fillRect(20, 10, 30, 30);
    return c.toDataURL('image/png').split(',')[1];
  });
  const clock = await k4.installClock(page);
  // Paused, the guard is due exactly 240 s of page time after the restore starts, whatever
  // real time the steps below take.
  await clock.pause();
  await page.evaluate(() => { window.__realProcess = MATCHENGINE.process; MATCHENGINE.process = () => new Promise(() => {}); });
  try {
    await page.evaluate((text) => {
      window.__restored = null;
      const before = window.__reports.length;
      window.__restoreStart = before;
      aiRestoreImage({ imageBase64: text, mime: 'image/png', index: 0 }, 0, text, null).then((r) => { window.__restored = r; });
    }, capture);
    // Jumped over, not stepped through: every page timer of four minutes run one by one took
    // over a minute of a loaded machine's time; the guard's own timer still fires on time.
    await clock.fastForward(239000);
    assert.equal(await page.evaluate(() => window.__restored), null, 'still waiting before 240 s');
    await clock.runFor(2000);
    await clock.resume();
    const rec = await until('the restore answers after the guard', () => page.evaluate(() => window.__restored), 20000);
    // Four minutes of page time also ran the page's other due timers (the announcement fetch, ...).
    const reports = await page.evaluate(() => window.__reports.slice(window.__restoreStart).map((r) => r.code));
    assert.deepEqual(reports.filter((c) => /^COLOR/.test(c)), ['COLORMATCH_FAILED'], reports.join(', '));
    assert.equal(rec.colorMatched, false);
    const bytes = await bytesOf(rec.imgId);
    assert.equal(bytes.toString('base64'), capture, 'the image kept is the one that came back, byte for byte');
  } finally {
    await page.evaluate(() => { MATCHENGINE.process = window.__realProcess; });
  }
});
