// Results back as layers, end to end: the real main page in Chromium on k4-page-host with its
// link bridge on the plug-in's fixed port, the program's own plug-in (in the UXP harness)
// over three documents of the Photoshop model, the image-service double behind the "other" slot with its key in the real
// keyring, the run cache in the temporary HOME. The port is fixed, so this file runs in a
// network of its own (scripts/with-test-env; scripts/run-e2e runs every file so).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, pageApiScript } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { texturePixel } from '../uxp/photoshop-model.mjs';
import { startImageDouble, expectedCopy } from './lib/image-double.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { decode } from '../ui/lib/png.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DEVICE = 'dev-gen-return';
const KEY = 'sk-gen-return-20';
const DOCS = [
  { id: 101, name: 'first.psd', width: 200, height: 150, pattern: 0, selection: { left: 10, top: 20, right: 74, bottom: 68 } },
  { id: 102, name: 'second.psd', width: 300, height: 200, pattern: 17, selection: { left: 40, top: 5, right: 120, bottom: 65 } },
  { id: 103, name: 'third.psd', width: 120, height: 120, pattern: 33, selection: { left: 0, top: 0, right: 50, bottom: 40 } },
];
let host, browser, svc, plugin, context, page, placedDir;

// What a document shows inside its selection (the Photoshop model's texture).
function capturePixels(sel, pattern) {
  const width = sel.right - sel.left, height = sel.bottom - sel.top;
  const pixels = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) pixels.set(texturePixel(sel.left + x, sel.top + y, pattern), (y * width + x) * 3);
  return { width, height, channels: 3, pixels };
}
const rgbOf = (img) => {
  if (img.channels === 3) return img.pixels;
  const out = Buffer.alloc(img.width * img.height * 3);
  for (let i = 0, j = 0; i < img.pixels.length; i += 4, j += 3) { out[j] = img.pixels[i]; out[j + 1] = img.pixels[i + 1]; out[j + 2] = img.pixels[i + 2]; }
  return out;
};
const expectedFor = (doc) => expectedCopy(capturePixels(doc.selection, doc.pattern));

async function openMain() {
  context = await browser.newContext();
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  const record = { connectionsVersion: 1, provider: 'other', otherConnection: 'custom', otherUrl: svc.base, otherProtocol: 'gemini', otherAuthMode: 'bearer',
    // These runs check the funnel's own pixels: the automatic alignment would move the
    // double's offset copy back.
    autoAlign: false, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  await context.addInitScript({
    content: `if (!sessionStorage.getItem('k4-seeded')) { sessionStorage.setItem('k4-seeded', '1');
      localStorage.setItem('lumivander.device-id.v1', ${JSON.stringify(DEVICE)});
      localStorage.setItem(${JSON.stringify('lumivander.a-anonymous~d-' + DEVICE + '~p-default.k4.settings.v1')}, ${JSON.stringify(JSON.stringify(record))}); }`,
  });
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => typeof aiBeginImmediate === 'function' && !!window.settingsRuntime, null, { timeout: patience() });
  await page.evaluate(async (key) => { settingsRuntime.otherKey = key; await settingsSave(); }, KEY);
  await page.reload();
  await page.waitForFunction((key) => typeof aiRuntime !== 'undefined' && aiRuntime.apiKey === key, KEY, { timeout: patience() });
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
// What the plug-in answered, once everything it wrote before now has been read here: the page
// may hold an answer before its record has crossed the plug-in's output.
const answered = async (action) => { await plugin.sync(); return plugin.events.filter((e) => e.ev === 'result' && e.action === action); };
const placed = () => plugin.events.filter((e) => e.ev === 'placed');

const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (placedDir) rmSync(placedDir, { recursive: true, force: true }); });
  placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-placed-'));
  [host, browser, svc] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser(), k4.double(startImageDouble)]);
  await openMain();
  await startPlugin();
});

const tasks = () => page.evaluate(() => taskList.filter((t) => t.kind === 'generation').map((t) => ({
  taskId: t.taskId, status: t.status, sub: t.sub, stage: t.stage, error: t.error, psLayerByShot: t.psLayerByShot, cacheRunId: t.cacheRunId,
  docId: t.captureSnapshot ? t.captureSnapshot.docId : null,
})));
const settled = (t) => t && ['done', 'failed', 'cancelled'].includes(t.status);
// The cache is read while the runs still write it: a file the atomic writer renamed away (its
// ".lumivander-tmp-" name) or a folder removed between the listing and the look is skipped.
function metaFiles(dir, out = []) {
  let names;
  try { names = readdirSync(dir); } catch (e) { if (e.code === 'ENOENT') return out; throw e; }
  for (const name of names) {
    const p = path.join(dir, name);
    const st = statSync(p, { throwIfNoEntry: false });
    if (!st) continue;
    if (st.isDirectory()) metaFiles(p, out);
    else if (name === 'meta.json') out.push(p);
  }
  return out;
}
// One press of the compute entry with the given document active; resolves once its capture
// is answered, so the next switch of documents cannot reach it.
// Presses closer than 0.4 s count as one (the press gate): the test presses at a person's pace.
let lastPress = 0;
async function pressWith(docId) {
  await model('activate ' + docId);
  const gap = 450 - (Date.now() - lastPress);
  if (gap > 0) await new Promise((r) => setTimeout(r, gap));
  const n = (await answered('ps.selection.capture')).length;
  // The panel closes itself after a while without the pointer; the press goes to the real button.
  await page.evaluate(() => generationOpenZone());
  await page.dispatchEvent('#generationZone [data-generation-run]', 'click');
  // Taken once the click has returned, so the page's own gap is never the shorter one.
  lastPress = Date.now();
  try {
    await until('the capture of ' + docId + ' is answered', async () => (await answered('ps.selection.capture')).length > n, 20000);
  } catch (e) {
    const logs = await page.evaluate(() => aiRuntime.logs.slice(-6).map((l) => l.message).concat([JSON.stringify({ fr: !!window.K4FirstRun, wait: window.__k4FirstRunContinuation, active: document.activeElement && document.activeElement.outerHTML.slice(0, 120) })]));
    throw new Error(e.message + '\n' + logs.join('\n') + '\n' + page.k4Console.slice(-8).join('\n'));
  }
}

test('two presses on two documents, both in flight at once: each run returns as a layer into its own document', { skip, timeout: testLimit() }, async () => {
  await page.evaluate(() => { aiRuntime.prompt = '把天空换成晚霞'; aiRuntime.batch = 1; aiRuntime.antiMode = 0; settingsRuntime.autoReturn = true; settingsSyncAiRuntime(); generationOpenZone(); });
  await page.waitForSelector('#generationZone [data-generation-run]', { state: 'visible', timeout: patience() });
  await svc.script([{ delayMs: 2500 }, { delayMs: 2500 }]);
  await pressWith(101);
  await pressWith(102);
  await model('activate 103');
  const list = await until('both runs settle', async () => { const l = await tasks(); return l.length >= 2 && l.every(settled) && l; }, 120000);
  const log = await svc.log();
  assert.equal(log.requests.filter((r) => r.kind === 'gemini').length, 2);
  assert.equal(log.maxInFlight, 2, 'both requests were at the service at once');
  const byDoc = Object.fromEntries(list.map((t) => [t.docId, t]));
  const places = (await answered('ps.layer.placeBatch'));
  assert.equal(places.length, 2);
  assert.deepEqual(places.map((p) => p.params.targetDocId).sort(), [101, 102], 'one placeBatch each, numeric ids, none for 103');
  for (const doc of DOCS.slice(0, 2)) {
    const t = byDoc[doc.id];
    assert.equal(t.status, 'done', t.sub + ' ' + t.error);
    assert.equal(t.sub, '已批量传回 1 张');
    const layers = placed().filter((p) => p.docId === doc.id);
    assert.equal(layers.length, 1);
    assert.deepEqual(layers[0].bounds, doc.selection, 'at the selection captured from ' + doc.id);
    assert.equal(layers[0].history, '晴岚画匣 · 贴回结果', 'one 「撤销」 does not take back one result');
    const img = decode(readFileSync(layers[0].file));
    assert.ok(rgbOf(img).equals(expectedFor(doc)), 'the layer in ' + doc.id + ' is the copy of ' + doc.id + '\'s own capture');
    assert.deepEqual(t.psLayerByShot, { 0: layers[0].layerId });
    const meta = await until('the run of ' + doc.id + ' is saved with its layers', () => metaFiles(host.home).map((f) => JSON.parse(readFileSync(f, 'utf8')))
      .find((m) => JSON.stringify(m).includes(t.taskId) && m.psLayerByShot && m.psLayerByShot['0'] === layers[0].layerId), 20000);
    assert.ok(meta);
  }
  assert.equal(placed().filter((p) => p.docId === 103).length, 0);
  assert.deepEqual(plugin.refusals(), [], 'Photoshop refused what the plug-in did');
});

test('the source document closed before the return: the task fails at "transfer" and nothing lands elsewhere', { skip, timeout: testLimit() }, async () => {
  await svc.reset();
  await svc.script([{ delayMs: 3000 }]);
  const before = placed().length;
  const known = new Set((await tasks()).map((t) => t.taskId));
  await model('select 101 10 20 74 68');
  await pressWith(101);
  await model('close 101');
  const t = await until('the run settles', async () => { const l = await tasks(); const x = l.find((y) => !known.has(y.taskId)); return settled(x) && x; }, 90000);
  assert.equal(t.status, 'failed');
  assert.equal(t.stage, 'transfer');
  assert.equal(t.error, '批量传回失败：来源文档已关闭，无法传回');
  assert.equal(t.docId, 101);
  // The failure opened its report dialog; the user closes it before going on.
  await page.evaluate(() => { for (const b of document.querySelectorAll('.ed-btn[data-a="cancel"]')) b.click(); });
  assert.equal(placed().length, before, 'nothing placed into another document');
  const earlier = (await tasks()).filter((x) => known.has(x.taskId));
  assert.ok(earlier.every((x) => x.status === 'done' && x.sub === '已批量传回 1 张'), 'the earlier runs are untouched');
});

test('finish early with the second image held returns image 0 only; image 1 waits for "传回", which places it alone', { skip, timeout: testLimit() }, async () => {
  await svc.reset();
  await svc.script([{}, { delayMs: 6000 }]);
  const known = new Set((await tasks()).map((t) => t.taskId));
  await page.evaluate(() => { aiRuntime.batch = 2; generationOpenZone(); });
  const before = placed().length;
  await pressWith(102);
  const first = await until('image 0 is back', async () => {
    const t = (await tasks()).find((x) => !known.has(x.taskId));
    return t && (await page.evaluate((id) => taskById(id).shots.filter((s) => s.restoreState === 'done').length, t.taskId)) === 1 && t;
  }, 60000);
  await page.evaluate((id) => aiFinishEarly(id), first.taskId);
  await until('image 0 is placed', () => placed().length === before + 1, 20000);
  const mid = (await tasks()).find((x) => x.taskId === first.taskId);
  assert.deepEqual([mid.status, mid.sub], ['running', '剩下的在后台算 · 算完这里会出现「传回」']);
  const done = await until('image 1 arrives', async () => { const t = (await tasks()).find((x) => x.taskId === first.taskId); return t.status === 'done' && t; }, 60000);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(placed().length, before + 1, 'image 1 was not returned automatically');
  assert.equal(Object.keys(done.psLayerByShot).length, 1);
  const sent = await page.evaluate((id) => aiTransfer(taskById(id)), first.taskId);
  assert.equal(sent.ok, true, sent.error);
  assert.equal(placed().length, before + 2);
  const last = (await answered('ps.layer.placeBatch')).at(-1);
  assert.equal(last.params.items.length, 1, '"传回" places image 1 alone');
  assert.deepEqual(Object.keys((await tasks()).find((x) => x.taskId === first.taskId).psLayerByShot).sort(), ['0', '1']);
});

test('cancel while a request is held: the service sees its connection closed, the card reads 已取消, nothing is placed', { skip, timeout: testLimit() }, async () => {
  await svc.reset();
  await svc.script([{ stall: true }]);
  const known = new Set((await tasks()).map((t) => t.taskId));
  await page.evaluate(() => { aiRuntime.batch = 1; });
  const before = placed().length;
  await pressWith(102);
  await until('the request is at the service', async () => (await svc.log()).requests.filter((r) => r.kind === 'gemini').length === 1, 30000);
  const t = (await tasks()).find((x) => !known.has(x.taskId));
  await page.evaluate((id) => aiCancel(id), t.taskId);
  await until('the service saw the connection closed', async () => (await svc.log()).requests.some((r) => r.outcome === 'closed-by-client'), 20000);
  const end = await until('the card settles', async () => { const x = (await tasks()).find((y) => y.taskId === t.taskId); return settled(x) && x; }, 20000);
  assert.equal(end.status, 'cancelled');
  assert.match(end.sub, /^已取消/);
  assert.equal(placed().length, before);
});
