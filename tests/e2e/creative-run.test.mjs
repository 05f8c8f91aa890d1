// The creative tools end to end: the main page in Chromium on k4-page-host with its link bridge
// on the plug-in's fixed port, the program's own plug-in holding document 101 with a 600×400 selection,
// the image-service double behind the "other" slot. A scene run captures, generates and returns
// into the captured area; a poster run makes one new Photoshop document per result. The port is
// fixed, so this file runs in a network of its own (scripts/with-test-env).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, mainPageContext, seededSettings } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { startImageDouble } from './lib/image-double.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DEVICE = 'dev-creative';
const KEY = 'sk-creative-66';
const DOCS = [{ id: 101, name: 'cos.psd', width: 800, height: 600, pattern: 0, selection: { left: 100, top: 100, right: 700, bottom: 500 } }];
let host, browser, svc, plugin, page;

async function load() {
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && typeof aiRuntime !== 'undefined' && !!window.settingsRuntime, null, { timeout: patience() });
  await page.waitForFunction(() => window.PRESETS && PRESETS.mem.ready, null, { timeout: patience() });
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
}
const k4 = fileFixture({ skip }, async () => {
  [host, browser, svc] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser(), k4.double(startImageDouble)]);
  plugin = k4.uxpPlugin({ docs: DOCS, placedDir: mkdtempSync(path.join(os.tmpdir(), 'k4-creative-placed-')) });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  const context = await mainPageContext(browser, host, { viewport: { width: 1300, height: 1000 }, device: DEVICE });
  const record = { connectionsVersion: 1, provider: 'other', otherConnection: 'custom', otherUrl: svc.base, otherProtocol: 'gemini', otherAuthMode: 'bearer',
    backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  await context.addInitScript({ content: seededSettings(DEVICE, record) });
  page = await context.newPage();
  page.k4Console = [];
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await load();
  await page.evaluate(async (key) => { settingsRuntime.otherKey = key; await settingsSave(); }, KEY);
  await load();
  await page.waitForFunction((key) => aiRuntime.apiKey === key, KEY, { timeout: patience() });
});

const status = () => page.textContent('.k4ct-status');
// A job reads "done" a few saves before the editor lets go of its run, and until then a transfer
// is refused (「当前任务尚未结束」) as a press of 传回 would be: the run has ended once its jobs
// have and the run button is enabled again. `before` jobs already there are left out.
const settled = (before = 0) => page.waitForFunction((n) => {
  const s = K4CreativeTools.state();
  const run = document.querySelector('[data-creative-tools] [data-creative-run]');
  return s && s.jobs.length > n && s.jobs.slice(n).every((j) => j.status !== 'running' && j.status !== 'queued') && !(run && run.disabled);
}, before, { timeout: patience() });
const idle = () => settled();

test('scene: one run from the selection through the image service, returned into the captured area', { skip, timeout: testLimit() }, async () => {
  assert.ok(await page.evaluate(() => wiredModules.includes('K4CreativeTools')), 'the host adapter is wired');
  await page.evaluate(() => K4CreativeTools.open('scene'));
  await page.waitForSelector('[data-creative-tools] [data-creative-run]', { timeout: patience() });
  assert.equal(await page.textContent('[data-creative-run]'), '生成场景图');
  await svc.reset();
  await page.click('[data-creative-run]');
  await idle();
  const job = (await page.evaluate(() => K4CreativeTools.state())).jobs[0];
  assert.deepEqual([job.status, job.title, job.capture.target.docId], ['done', '赛博朋克', 101], job.error);
  assert.match(job.taskId, /^creative/);
  assert.deepEqual(job.capture.target.selection, { left: 100, top: 100, width: 600, height: 400 });
  const sent = (await svc.log()).requests.filter((r) => r.kind === 'gemini');
  assert.equal(sent.length, 1);
  assert.equal(JSON.stringify(sent[0].json).split('natural coherent environment').length - 1, 3, 'an empty basket for all three layers');

  const n = plugin.events.length;
  assert.ok(await page.evaluate((id) => K4CreativeTools.transfer(id, 0), job.id));
  assert.equal(await status(), '已传回 Photoshop');
  // The double logs its result after the bridge has taken it, so the page may say the layer is
  // back before that line reaches this test: both are read once logged.
  const placed = await until('the double placed the layer', () => plugin.events.slice(n).find((e) => e.ev === 'placed'), 1000);
  const asked = (await until('the double logged the placing', () => plugin.events.slice(n).find((e) => e.ev === 'result' && e.action === 'ps.layer.place'), 1000)).params;
  assert.deepEqual([placed.docId, placed.bounds.right - placed.bounds.left, placed.bounds.bottom - placed.bounds.top, asked.strictTarget], [101, 600, 400, true]);
  await page.evaluate(() => K4CreativeTools.close());
  assert.deepEqual(page.k4Console, []);
});

test('poster: one page from a Photoshop capture becomes a new document with its request id', { skip, timeout: testLimit() }, async () => {
  await page.evaluate(() => K4CreativeTools.open('poster'));
  await page.waitForSelector('[data-creative-tools] [data-action="capturePool"]', { timeout: patience() });
  await page.click('[data-action="capturePool"]');
  await page.waitForFunction(() => K4CreativeTools.state().poster.categories.commission.pages[0].length === 1, null, { timeout: patience() });
  await page.evaluate(() => K4CreativeTools.run());
  await idle();
  const job = (await page.evaluate(() => K4CreativeTools.state())).jobs.find((j) => j.mode === 'poster');
  assert.deepEqual([job.status, job.title, job.output.width, job.output.height], ['done', '接单图排版 1-1', 3840, 2160], job.error);
  assert.equal(await page.textContent(`[data-transfer="${job.id}:0"]`), '新建 PS 海报');
  const n = plugin.events.length;
  await page.click(`[data-transfer="${job.id}:0"]`);
  await until('placed', async () => (await status()) === '已传回 Photoshop', 30000);
  await plugin.sync();
  const created = plugin.events.slice(n).filter((e) => e.ev === 'docCreated');
  assert.equal(created.length, 1);
  const pl = (await page.evaluate(() => K4CreativeTools.state())).jobs.find((j) => j.id === job.id).results[0].placement;
  const asked = plugin.events.slice(n).filter((e) => e.ev === 'result' && e.action === 'ps.doc.create');
  assert.deepEqual([created[0].width, created[0].height, created[0].dpi, asked.map((e) => e.params.requestId)], [3840, 2160, 300, [pl.requestId]]);
  const placed = plugin.events.slice(n).find((e) => e.ev === 'placed');
  assert.equal(placed.docId, created[0].docId);
  assert.equal(await page.textContent(`[data-transfer="${job.id}:0"]`), '已传回');
  await page.evaluate(() => K4CreativeTools.close());
  assert.deepEqual(page.k4Console, []);
});

test('recovery: a stored project with one unreadable job opens with the note, is saved repaired at once and its raw value kept', { skip, timeout: testLimit() }, async () => {
  const raw = await page.evaluate(async () => {
    const s = K4CreativeStore.create();
    const p = K4CreativeCore.initial();
    p.scene.capture = { id: 'cap1', name: 'cos.psd', width: 300, height: 200, target: { docId: 101, docName: 'cos.psd', docWidth: 1000, docHeight: 600, selection: { left: -20, top: 0, width: 300, height: 200 } } };
    p.jobs = [{ id: '00000000-0000-4000-8000-000000000001', mode: 'kao', title: '尻特效', prompt: 'p', references: [], capture: null, batch: 1, settings: {}, status: 'queued', createdAt: new Date().toISOString(), error: '', taskId: null, results: [] }, { id: 'broken' }];
    await s.save(p);
    s.close();
    return p;
  });
  await page.evaluate(() => K4CreativeTools.open('kao'));
  await page.waitForSelector('[data-creative-tools]', { timeout: patience() });
  assert.equal(await status(), '有 1 条旧的任务记录读不出来，已跳过');
  const stored = await page.evaluate(async () => {
    const s = K4CreativeStore.create();
    const out = { current: await s.load(), keys: await s.keys() };
    out.broken = await s.read(out.keys.find((k) => k.startsWith('broken:')));
    s.close();
    return out;
  });
  assert.equal(stored.current.jobs.length, 1);
  assert.equal(stored.current.jobs[0].status, 'interrupted');
  assert.deepEqual(stored.current.scene.capture.target.selection, { left: 0, top: 0, width: 280, height: 200 });
  assert.deepEqual(stored.broken, raw, 'the raw value as it was');
  await page.evaluate(() => K4CreativeTools.close());
  assert.deepEqual(page.k4Console, []);
});

test('hemisynth and kao: each run captures anew, sends its own prompt and returns into the captured area', { skip, timeout: testLimit() }, async () => {
  const cases = [
    ['hemisynth', '开始生成', '半合成(带垂悬)', '由画面自动判断'],
    ['kao', '生成特效', '尻特效', '照片级影视 VFX 图像'],
  ];
  // A new poster document became the active one, as in Photoshop: back to the photograph.
  const n0 = plugin.events.length;
  plugin.send('activate 101');
  await until('document 101 active', () => plugin.events.slice(n0).some((e) => e.ev === 'model' && e.line === 'activate 101'));
  for (const [mode, runLabel, title, fragment] of cases) {
    await page.evaluate((m) => K4CreativeTools.open(m), mode);
    await page.waitForSelector('[data-creative-tools] [data-creative-run]', { timeout: patience() });
    assert.equal(await page.textContent('[data-creative-run]'), runLabel);
    await svc.reset();
    const before = (await page.evaluate(() => K4CreativeTools.state())).jobs.length;
    await page.click('[data-creative-run]');
    await settled(before);
    const s = await page.evaluate(() => K4CreativeTools.state());
    const job = s.jobs[s.jobs.length - 1];
    assert.deepEqual([job.mode, job.status, job.title], [mode, 'done', title], job.error);
    assert.ok(job.capture && s[mode].capture && job.capture.id === s[mode].capture.id, 'a fresh capture for the run');
    const sent = (await svc.log()).requests.filter((r) => r.kind === 'gemini');
    assert.equal(sent.length, 1);
    assert.ok(JSON.stringify(sent[0].json).includes(fragment), mode + ' prompt');
    const n = plugin.events.length;
    assert.ok(await page.evaluate((id) => K4CreativeTools.transfer(id, 0), job.id));
    const placed = plugin.events.slice(n).find((e) => e.ev === 'placed');
    assert.deepEqual([placed.docId, placed.bounds.right - placed.bounds.left, placed.bounds.bottom - placed.bounds.top], [101, 600, 400]);
    await page.evaluate(() => K4CreativeTools.close());
  }
  assert.deepEqual(page.k4Console, []);
});

test('media: a 40 MiB PNG is kept as a JPEG of quality 0.92 within 32 MiB, at its own size, with a 256 px PNG thumbnail', { skip, timeout: testLimit() }, async () => {
  const r = await page.evaluate(async () => {
    const w = 4000, h = 3000;
    const c = new OffscreenCanvas(w, h);
    const ctx = c.getContext('2d');
    const img = ctx.createImageData(w, h);
    // Noise does not compress, so the PNG stays over 32 MiB.
    for (let i = 0; i < img.data.length; i += 65536) crypto.getRandomValues(img.data.subarray(i, i + 65536));
    for (let i = 3; i < img.data.length; i += 4) img.data[i] = 255;
    ctx.putImageData(img, 0, 0);
    const blob = await c.convertToBlob({ type: 'image/png' });
    const asked = [];
    const real = OffscreenCanvas.prototype.convertToBlob;
    OffscreenCanvas.prototype.convertToBlob = function (o) { asked.push(o && o.type + ' ' + o.quality); return real.call(this, o); };
    try {
      const a = await K4CreativeMedia.asset(blob);
      const t = await createImageBitmap(a.thumb);
      return { inBytes: blob.size, bytes: a.full.size, mime: a.mime, fullType: a.full.type, w: a.width, h: a.height, thumb: [t.width, t.height, a.thumb.type], asked };
    } finally { OffscreenCanvas.prototype.convertToBlob = real; }
  });
  assert.ok(r.inBytes > 32 * 1024 * 1024, 'the test picture is over 32 MiB (' + r.inBytes + ')');
  assert.deepEqual([r.mime, r.fullType, r.w, r.h], ['image/jpeg', 'image/jpeg', 4000, 3000]);
  assert.ok(r.bytes <= 32 * 1024 * 1024);
  assert.equal(r.asked[0], 'image/jpeg 0.92');
  assert.deepEqual(r.thumb, [256, 192, 'image/png']);
});

test('the tool strip opens the editor in its side panel and closing the strip closes it', { skip, timeout: testLimit() }, async () => {
  await page.evaluate(() => K4ToolWorkbench.open('kao'));
  await page.waitForSelector('#dcBody [data-creative-tools].k4ct-side', { timeout: patience() });
  assert.equal(await page.textContent('#dcBody [data-creative-run]'), '生成特效');
  assert.deepEqual(await page.$$eval('#dcBody [data-creative-tools] [data-mode]', (l) => l.map((b) => b.textContent)), ['尻特效'], 'one mode in the side panel');
  await page.evaluate(() => K4ToolWorkbench.close());
  await page.waitForFunction(() => !K4CreativeTools.isOpen() && !document.querySelector('[data-creative-tools]'), null, { timeout: patience() });
  assert.deepEqual(page.k4Console, []);
});
