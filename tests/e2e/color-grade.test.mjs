// AI colour grading end to end: the main page in Chromium on k4-page-host with its link bridge on
// the plug-in's fixed port, the program's own plug-in holding document 101 (a 600×400 selection) and the
// reference document 102, the image-service double behind the "other" slot answering the grading
// request. The strip's grading panel drives the page's own session and the generation flow. The
// port is fixed, so this file runs in a network of its own (scripts/with-test-env; scripts/run-e2e
// runs every file so).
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

const DEVICE = 'dev-color-grade';
const KEY = 'sk-color-grade-47';
const DOCS = [
  { id: 101, name: 'target.psd', width: 800, height: 600, pattern: 0, selection: { left: 100, top: 100, right: 700, bottom: 500 } },
  { id: 102, name: 'ref.psd', width: 400, height: 300, pattern: 40, selection: { left: 20, top: 30, right: 220, bottom: 180 } },
];
const INSTRUCTION = 'Recolor this grayscale source image. Preserve all original composition, subject identity, geometry and fine detail. Change color grading only. If a reference image is supplied, use its color palette, not its objects. Return only the recolored image.';
let host, browser, svc, plugin, page;

async function load() {
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && typeof aiRuntime !== 'undefined' && !!window.settingsRuntime, null, { timeout: patience() });
  await page.waitForFunction(() => window.PRESETS && PRESETS.mem.ready, null, { timeout: patience() });
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
}
const k4 = fileFixture({ skip }, async () => {
  [host, browser, svc] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser(), k4.double(startImageDouble)]);
  plugin = k4.uxpPlugin({ docs: DOCS, placedDir: mkdtempSync(path.join(os.tmpdir(), 'k4-grade-placed-')) });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  const context = await mainPageContext(browser, host, { viewport: { width: 1200, height: 1000 }, device: DEVICE });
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

const steer = async (line) => {
  const n = plugin.events.length;
  plugin.send(line);
  await until('Photoshop took ' + line, () => plugin.events.slice(n).some((e) => e.ev === 'model' && e.line === line));
};
async function openPanel() {
  await page.evaluate(() => K4ToolWorkbench.open('color-grade'));
  await page.waitForFunction(() => document.body.getAttribute('data-k4tw-phase') === 'open' && !!document.querySelector('#dcBody > .k4tw[data-tw-key="color-grade"] [data-twct-status]'), null, { timeout: patience() });
  await page.waitForFunction(() => !document.querySelector('#dcBody [data-twrun]').disabled && K4ColorTools.state(), null, { timeout: patience() });
}
const status = () => page.textContent('#dcBody [data-twct-status]');
const idle = () => page.waitForFunction(() => { const s = K4ColorTools.state(); return s && !s.busy; }, null, { timeout: patience() });

test('grading: a request over 12000 characters sends nothing; the prompt follows typing after 400 ms, and before a run and a close', { skip, timeout: testLimit() }, async () => {
  await openPanel();
  await page.evaluate(async () => { const s = await K4ColorTools.attach('grade'); await s.set('prompt', 'x'.repeat(12001)); });
  await page.click('#dcBody [data-twrun]');
  await until('refused', async () => (await status()) === '请填写 1 至 12000 字的调色说明', 30000);
  assert.equal((await svc.log()).requests.length, 0, 'nothing reached the service');

  // Two keys in one task of the page: right after them nothing has been sent yet.
  const right = await page.evaluate(() => {
    const t = document.querySelector('#dcBody [data-twct-field="prompt"]');
    for (const v of ['冷', '冷色']) { t.value = v; t.dispatchEvent(new Event('input', { bubbles: true })); }
    return K4ColorTools.state().prompt;
  });
  assert.notEqual(right, '冷色', 'not sent while typing');
  await page.waitForFunction(() => K4ColorTools.state().prompt === '冷色', null, { timeout: patience() });

  // Typed, then the strip closed at once: the words still reach the stored session.
  await page.type('#dcBody [data-twct-field="prompt"]', '胶片');
  await page.evaluate(() => K4ToolWorkbench.close());
  await page.waitForFunction(() => { const s = K4ColorTools.state(); return !s || s.prompt === '冷色胶片'; }, null, { timeout: patience() });
  await openPanel();
  assert.equal(await page.inputValue('#dcBody [data-twct-field="prompt"]'), '冷色胶片');
});

// A slow disk: a write transaction of the test's own on the session record's store, kept open
// until released, holds back every save of the page behind it.
const holdSaves = () => page.evaluate(() => new Promise((resolve, reject) => {
  const req = indexedDB.open(K4AccountDb.dbName('color-tools.v1'));
  req.onerror = () => reject(req.error);
  req.onsuccess = () => {
    const t = req.result.transaction(['state'], 'readwrite');
    window.__savesHeld = true;
    const keep = () => { if (window.__savesHeld) t.objectStore('state').get('current').onsuccess = keep; };
    t.oncomplete = () => req.result.close();
    keep();
    resolve();
  };
}));
const storedPrompt = () => page.evaluate(async () => { const s = K4ColorStore.create(); try { return (await s.load()).prompt; } finally { s.close(); } });

test('grading: the strip closed while its typed words are still being stored and opened again at once keeps its session', { skip, timeout: testLimit() }, async () => {
  await openPanel();
  await holdSaves();
  await page.fill('#dcBody [data-twct-field="prompt"]', '');
  await page.type('#dcBody [data-twct-field="prompt"]', '青橙');
  await page.evaluate(() => K4ToolWorkbench.close());
  await page.waitForFunction(() => K4ColorTools.state().prompt === '青橙', null, { timeout: patience() });
  await openPanel();
  // The closed strip lets go of the session once its words are stored: only now.
  await page.evaluate(() => { window.__savesHeld = false; });
  await until('the words are stored', async () => (await storedPrompt()) === '青橙', 30000);
  assert.ok(await page.evaluate(() => K4ColorTools.state() !== null), 'the reopened strip lost its session: every press would say the account changed');
  await page.type('#dcBody [data-twct-field="prompt"]', '调');
  await page.waitForFunction(() => K4ColorTools.state().prompt === '青橙调', null, { timeout: patience() });
});

test('grading: B grey on a black square with A as "调色参考 A", the cost question, the answer cut back to B and placed with blend "color"', { skip, timeout: testLimit() }, async () => {
  await page.evaluate(() => { settingsRuntime.autoReturn = false; });
  await openPanel();
  await steer('activate 102');
  await page.click('#dcBody [data-twct="capture-a"]');
  await until('A captured', async () => (await page.textContent('#dcBody [data-twct-slot="a"]')).includes('ref.psd · 200 × 150'), 20000);
  await steer('activate 101');
  await page.fill('#dcBody [data-twct-field="prompt"]', '暖色胶片氛围');
  await svc.reset();
  await page.click('#dcBody [data-twrun]');
  // The cost question comes as the page's decision card.
  await page.click('#errors .error-card[data-decision]', { timeout: patience() });
  const card = await page.textContent('#errors .error-detail');
  assert.ok(card.includes('确认 AI 调色') || (await page.textContent('#errors')).includes('确认 AI 调色'));
  assert.match(await page.textContent('#errors'), /使用当前生成模型 · 1 张 · \d+ 积分/);
  await page.click('#errors .error-detail [data-a="confirm"]', { timeout: patience() });
  await idle();
  const { requests } = await svc.log();
  const sent = requests.filter((r) => r.kind === 'gemini');
  assert.equal(sent.length, 1);
  assert.deepEqual([sent[0].input.width, sent[0].input.height], [600, 600], 'B on a square of its long edge');
  const text = JSON.stringify(sent[0].json);
  assert.ok(text.includes(JSON.stringify(INSTRUCTION + '\n调色要求：暖色胶片氛围').slice(1, -1)), 'the grading instruction and the request');
  assert.equal((sent[0].json.contents[0].parts || []).filter((p) => p.inlineData || p.inline_data).length, 2, 'B and the reference A');

  const snap = await page.evaluate(() => K4ColorTools.state());
  const run = snap.runs[snap.runs.length - 1];
  assert.deepEqual([run.mode, run.status, run.outputs.length], ['grade', 'ready', 1]);
  assert.equal(await page.textContent('#dcBody [data-twct-result]'), '已完成');
  const size = await page.evaluate(async (id) => { const s = K4ColorStore.create(); const a = await s.asset(id); s.close(); const b = await createImageBitmap(a.full); return [b.width, b.height]; }, run.outputs[0].id);
  assert.deepEqual(size, [600, 400], 'cut back by the frame to B\'s size');

  const n = plugin.events.length;
  await page.click('#dcBody [data-twct="transfer"]');
  await until('returned', async () => (await status()) === '已作为新图层传回 target.psd', 30000);
  await plugin.sync();
  const placed = plugin.events.slice(n).find((e) => e.ev === 'placed');
  assert.deepEqual([placed.docId, placed.bounds], [101, { left: 100, top: 100, right: 700, bottom: 500 }]);
  const props = plugin.events.slice(n).find((e) => e.ev === 'layerProps');
  assert.deepEqual([props.name, props.blendMode], ['AI 调色', 'color']);
  assert.deepEqual(page.k4Console, []);
});

// A user who has not accepted the terms of use: the strip's 「开始调色」 and the colour tools'
// own start (as the agent or their workspace press it) both show the terms first; 「暂不使用」
// leaves the image service untouched and asks no price.
test('grading before the terms of use are accepted: the terms come first; declined, nothing is sent and no price asked', { skip, timeout: testLimit() }, async () => {
  await openPanel();
  await page.fill('#dcBody [data-twct-field="prompt"]', '冷色');
  await page.waitForFunction(() => K4ColorTools.state().prompt === '冷色', null, { timeout: patience() });
  await page.evaluate(() => K4FirstRun.reset());
  const decline = async () => {
    await page.locator('#errors .error-card', { hasText: '首次使用说明与条款' }).first().waitFor({ timeout: patience() });
    await page.locator('#errors .error-detail.show [data-a="cancel"]', { hasText: '暂不使用' }).click({ timeout: patience() });
    await page.locator('#errors .error-card', { hasText: '尚未同意使用条款' }).first().waitFor({ timeout: patience() });
  };
  try {
    await svc.reset();
    const runs = await page.evaluate(() => K4ColorTools.state().runs.length);
    await page.click('#dcBody [data-twrun]');
    await decline();
    assert.equal(await page.evaluate(() => K4ColorTools.state().runs.length), runs, 'the strip started no run');

    await page.evaluate(() => { window.__gradeRun = K4ColorTools.run().then(() => 'ran', (e) => e.message); });
    await decline();
    await idle();
    assert.equal(await page.evaluate(() => K4ColorTools.state().runs.at(-1).error), '需要先同意使用条款');
    assert.equal((await svc.log()).requests.length, 0, 'nothing reached the image service');
    assert.equal(await page.locator('#errors .error-card', { hasText: '确认 AI 调色' }).count(), 0, 'no price was asked');
  } finally {
    await page.evaluate(() => K4FirstRun.accept(K4FirstRun.version));
  }
});
