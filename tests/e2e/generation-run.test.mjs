// A generation run end to end: the real main page in Chromium on k4-page-host with its link
// bridge on the plug-in's fixed port, the plug-in handing over the selections' pixels, the
// image-service double behind the "other" slot (its key in the real keyring), every request
// through the real relay, the program's own plug-in (in the UXP harness) reading the
// documents' pixels, and the online-service double as the page's back end (with none, the
// page's back-end watch raises its offline card from its second failed probe, some 30 s after
// boot, in the middle of whichever case is running then). The port is fixed, so this file runs in a
// network of its own (scripts/with-test-env; scripts/run-e2e runs every file so).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildDir, pageApiScript } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { startImageDouble, expectedCopy } from './lib/image-double.mjs';
import { startOnlineService } from './lib/online-doubles.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { decode, pluginPng } from '../ui/lib/png.mjs';
import { texturePixel } from '../uxp/photoshop-model.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DEVICE = 'dev-gen-run';
const KEY = 'sk-gen-run-19';
let host, browser, svc, service, plugin, context, page;

// What the documents show (the Photoshop model's texture, tests/uxp/photoshop-model.mjs),
// in a selection whose left edge is `left`.
function capturePixels(width, height, left = 0) {
  const pixels = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) pixels.set(texturePixel(left + x, y), (y * width + x) * 3);
  return { width, height, channels: 3, pixels };
}
const rgbOf = (img) => {
  if (img.channels === 3) return img.pixels;
  const out = Buffer.alloc(img.width * img.height * 3);
  for (let i = 0, j = 0; i < img.pixels.length; i += 4, j += 3) { out[j] = img.pixels[i]; out[j + 1] = img.pixels[i + 1]; out[j + 2] = img.pixels[i + 2]; }
  return out;
};
// A document whose selection is `width`×`height` from `left`, the whole height of it.
const doc = (id, name, width, height, left = 0) => ({ id, name, width: left + width + 10, height, selection: { left, top: 0, right: left + width, bottom: height } });

async function openMain() {
  context = await browser.newContext();
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  const record = { connectionsVersion: 1, backendUrl: service.base, provider: 'other', otherConnection: 'custom', otherUrl: svc.base, otherProtocol: 'gemini', otherAuthMode: 'bearer',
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
  const url = `${host.base}ui.html?token=${host.token}&label=main&ui-test=1`;
  await page.goto(url);
  await page.waitForFunction(() => typeof aiBeginImmediate === 'function' && !!window.settingsRuntime, null, { timeout: patience() });
  // The key goes to the real keyring; a reload must find it there, not in page storage.
  await page.evaluate(async (key) => { settingsRuntime.otherKey = key; await settingsSave(); }, KEY);
  await page.reload();
  try {
    await page.waitForFunction((key) => typeof aiRuntime !== 'undefined' && aiRuntime.apiKey === key, KEY, { timeout: patience() });
  } catch (e) {
    const state = await page.evaluate(() => ({ key: aiRuntime.apiKey, slot: aiRuntime.connectionSlot, base: aiRuntime.baseUrl, other: settingsRuntime.otherKey, provider: settingsRuntime.provider }));
    throw new Error('the key did not come back from the keyring: ' + JSON.stringify(state) + '\n' + page.k4Console.slice(-15).join('\n'));
  }
  const stored = await page.evaluate(() => Object.keys(localStorage).filter((k) => (localStorage.getItem(k) || '').includes('sk-gen-run-19')));
  assert.deepEqual(stored, [], 'the key is in no page storage');
  // Every status line a card shows, per task id, in order.
  await page.evaluate(() => {
    window.__subs = {};
    const update = window.updateGenerationTask;
    window.updateGenerationTask = (id, patch) => {
      const t = update(id, patch);
      if (t && patch && typeof patch.sub === 'string') (window.__subs[t.taskId] = window.__subs[t.taskId] || []).push(t.sub);
      return t;
    };
  });
}

async function startPlugin(docs) {
  if (plugin) {
    assert.deepEqual(plugin.refusals(), [], 'Photoshop refused what the plug-in did');
    await plugin.stop();
  }
  plugin = k4.uxpPlugin({ docs });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
}
const captures = () => plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.selection.capture');
// The user switches to another document in Photoshop once the first capture is taken.
async function switchTo(id, afterCaptures) {
  await until('capture ' + afterCaptures + ' is taken', () => captures().length >= afterCaptures, 30000);
  plugin.send('activate ' + id);
  await until('Photoshop shows ' + id, () => plugin.events.some((e) => e.ev === 'model' && e.line === 'activate ' + id && e.active === id));
}

const k4 = fileFixture({ skip }, async () => {
  [host, browser, svc, service] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser(), k4.double(startImageDouble), k4.double(startOnlineService)]);
  // The page learns of the plug-in from its "ready": the double starts once the page listens.
  await openMain();
  await startPlugin([doc(101, 'first.psd', 64, 48), doc(202, 'second.psd', 80, 60, 30)]);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
});

const tasks = () => page.evaluate(() => taskList.filter((t) => t.kind === 'generation').map((t) => ({
  taskId: t.taskId, status: t.status, sub: t.sub, shots: t.shots.map((s) => ({ done: !!s.done, imgId: s.imgId || '', restoreState: s.restoreState || '' })),
  snap: t.captureSnapshot ? { docId: t.captureSnapshot.docId, docName: t.captureSnapshot.docName, selection: t.captureSnapshot.selection } : null,
})));
const settled = (list, n) => list.length >= n && list.slice(0, n).every((t) => ['done', 'failed', 'cancelled'].includes(t.status));
const imageOf = async (imgId) => decode(Buffer.from(await page.evaluate(async (id) => {
  const bytes = new Uint8Array(await IMG.fullBytes(id));
  let s = ''; for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}, imgId), 'base64'));

test('two runs on two documents make two cards with their own captures, filled with the service\'s copies', { skip, timeout: testLimit() }, async () => {
  await page.evaluate(() => { aiRuntime.prompt = '把天空换成晚霞'; aiRuntime.batch = 2; aiRuntime.antiMode = 0; aiBeginImmediate({}); });
  await switchTo(202, 1);
  await page.evaluate(() => { aiBeginImmediate({}); });
  const list = await until('both runs settle', async () => { const l = await tasks(); return settled(l, 2) && l; }, 90000);
  const byDoc = Object.fromEntries(list.map((t) => [t.snap.docName, t]));
  assert.deepEqual(Object.keys(byDoc).sort(), ['first.psd', 'second.psd']);
  assert.deepEqual([byDoc['first.psd'].snap.docId, byDoc['second.psd'].snap.docId], [101, 202]);
  assert.deepEqual(byDoc['second.psd'].snap.selection, { left: 30, top: 0, right: 110, bottom: 60, width: 80, height: 60 });
  const subs = await page.evaluate(() => window.__subs);
  for (const [name, size, left] of [['first.psd', [64, 48], 0], ['second.psd', [80, 60], 30]]) {
    const t = byDoc[name];
    assert.equal(t.status, 'done', t.sub);
    assert.equal(t.sub, '生成完成 · 2/2 张');
    const lines = subs[t.taskId];
    for (const want of ['请求已提交 · 0/2 张', /^已完成 [12]\/2 张（还原中）$/, /^已还原 [12]\/2 张$/, '生成完成 · 2/2 张']) {
      assert.ok(lines.some((l) => (typeof want === 'string' ? l === want : want.test(l))), `${name}: ${want} in ${JSON.stringify(lines)}`);
    }
    const want = expectedCopy(capturePixels(...size, left));
    for (const s of t.shots) {
      const img = await imageOf(s.imgId);
      assert.deepEqual([img.width, img.height], size);
      assert.ok(rgbOf(img).equals(want), name + ': the shot is the service\'s copy of its own capture, unchanged');
    }
  }
  const { requests } = await svc.log();
  const sent = requests.filter((r) => r.kind === 'gemini');
  assert.equal(sent.length, 4);
  assert.ok(sent.every((r) => r.auth.bearer === KEY), 'the key from the keyring went with every request');
  assert.deepEqual(sent.map((r) => r.input && r.input.width).sort(), [64, 64, 80, 80]);
});

test('anti-truncation 1: the plug-in hands over the turned picture and the stored result is the copy of the original', { skip, timeout: testLimit() }, async () => {
  await svc.reset();
  await startPlugin([doc(303, 'anti.psd', 72, 40)]);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
  await page.evaluate(() => { aiRuntime.prompt = '修图'; aiRuntime.batch = 1; aiRuntime.antiMode = 1; aiRuntime.currentTaskId = ''; aiBeginImmediate({}); });
  const t = await until('the run settles', async () => { const l = await tasks(); return settled(l, 1) && l[0].snap && l[0].snap.docId === 303 && l[0]; }, 90000);
  assert.equal(t.status, 'done', t.sub);
  const img = await imageOf(t.shots[0].imgId);
  assert.ok(rgbOf(img).equals(expectedCopy(capturePixels(72, 40))), 'turn, service offset and turn back give the offset copy of the original');
  const { requests } = await svc.log();
  assert.equal(requests.filter((r) => r.kind === 'gemini').length, 1);
  await page.evaluate(() => { aiRuntime.antiMode = 0; });
});

test('with a reference a 1200×800 capture is sent square and every result comes back at 1200×800', { skip, timeout: testLimit() }, async () => {
  await svc.reset();
  await startPlugin([doc(404, 'pad.psd', 1200, 800)]);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
  const ref = pluginPng(30, 20).toString('base64');
  await page.evaluate((refText) => {
    aiRuntime.prompt = '按参考图换衣服'; aiRuntime.batch = 2; aiRuntime.refImages = [{ imageBase64: refText, mime: 'image/png', name: 'ref' }];
    aiBeginImmediate({});
  }, ref);
  const t = await until('the run settles', async () => { const l = await tasks(); return settled(l, 1) && l[0].snap && l[0].snap.docId === 404 && l[0]; }, 150000);
  await page.evaluate(() => { aiRuntime.refImages = undefined; });
  assert.equal(t.status, 'done', t.sub);
  const sent = (await svc.log()).requests.filter((r) => r.kind === 'gemini');
  assert.deepEqual(sent.map((r) => [r.input.width, r.input.height]), [[1200, 1200], [1200, 1200]], 'image 1 went square');
  for (const s of t.shots) {
    const img = await imageOf(s.imgId);
    assert.deepEqual([img.width, img.height], [1200, 800], 'cropped back to the captured frame');
  }
});

test('a cancel leaves the card cancelled with what came back; an account switch stops a run without an error card and releases its images', { skip, timeout: testLimit() }, async () => {
  await svc.reset();
  await svc.script([{ }, { stall: true }]);
  await startPlugin([doc(505, 'cancel.psd', 48, 32), doc(606, 'switch.psd', 48, 32)]);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
  await page.evaluate(() => { aiRuntime.prompt = '修图'; aiRuntime.batch = 2; aiBeginImmediate({}); });
  const first = await until('one image is back', async () => { const l = await tasks(); return l[0] && l[0].snap && l[0].snap.docId === 505 && l[0].shots.some((s) => s.restoreState === 'done') && l[0]; }, 60000);
  await until('the second request is out', async () => (await svc.log()).requests.filter((r) => r.kind === 'gemini').length === 2, 20000);
  await page.evaluate((id) => aiCancelTask(id), first.taskId);
  const cancelled = await until('the card is cancelled', async () => { const l = await tasks(); const t = l.find((x) => x.taskId === first.taskId); return t && t.status === 'cancelled' && t; }, 30000);
  assert.equal(cancelled.sub, '已取消 · 保留 1 张');

  await svc.script([{ stall: true }, { stall: true }]);
  await switchTo(606, 1);
  const cardsBefore = await page.evaluate(() => document.querySelectorAll('#errors .error-card').length);
  await page.evaluate(() => { aiBeginImmediate({}); });
  await until('the run is at the service', async () => (await svc.log()).requests.filter((r) => r.kind === 'gemini').length >= 3, 30000);
  const held = await page.evaluate(() => IMG.stats().count);
  assert.ok(held > 0);
  await page.evaluate(() => LUMIVANDER_STORAGE.setContext({ accountId: 'someone-else' }));
  await until('the old run is gone', async () => (await page.evaluate(() => aiActiveCount())) === 0, 20000);
  await new Promise((r) => setTimeout(r, 300));
  const after = await page.evaluate(() => ({ cards: document.querySelectorAll('#errors .error-card').length, texts: [...document.querySelectorAll('#errors .error-card')].map((c) => c.textContent.trim()), images: IMG.stats().count, tasks: taskList.filter((t) => t.kind === 'generation').length }));
  assert.equal(after.cards, cardsBefore, 'no error card: ' + after.texts.join(' | '));
  assert.equal(after.tasks, 0);
  assert.equal(after.images, 0, 'every image of the old account was released');
});
