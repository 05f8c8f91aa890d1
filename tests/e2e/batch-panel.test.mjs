// The strip's batch panel on the real queue: the main page in Chromium on k4-page-host with its
// link bridge on the plug-in's fixed port, the program's own plug-in holding a document with a
// selection (its Photoshop model), the image-service double behind the "other" slot holding its
// first answer, the queue's store in the page. The port is fixed, so this file runs in a network of its
// own (scripts/with-test-env; scripts/run-e2e runs every file so).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildDir, mainPageContext, seededSettings } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { startImageDouble } from './lib/image-double.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DEVICE = 'dev-batch-panel';
const KEY = 'sk-batch-panel-46';
const DOCS = [{ id: 101, name: 'first.psd', width: 200, height: 150, pattern: 0, selection: { left: 10, top: 20, right: 74, bottom: 68 } }];
let host, browser, svc, plugin, page;

async function load() {
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && typeof aiRuntime !== 'undefined' && !!window.settingsRuntime, null, { timeout: patience() });
  await page.waitForFunction(() => window.PRESETS && PRESETS.mem.ready, null, { timeout: patience() });
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
}

const k4 = fileFixture({ skip }, async () => {
  [host, browser, svc] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser(), k4.double(startImageDouble)]);
  plugin = k4.uxpPlugin({ docs: DOCS });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  const context = await mainPageContext(browser, host, { viewport: { width: 1000, height: 1000 }, device: DEVICE });
  const record = { connectionsVersion: 1, provider: 'other', otherConnection: 'custom', otherUrl: svc.base, otherProtocol: 'gemini', otherAuthMode: 'bearer',
    backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  await context.addInitScript({ content: seededSettings(DEVICE, record) });
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await load();
  await page.evaluate(async (key) => { settingsRuntime.otherKey = key; await settingsSave(); }, KEY);
  await load();
  await page.waitForFunction((key) => aiRuntime.apiKey === key, KEY, { timeout: patience() });
});

async function openPanel() {
  await page.evaluate(() => K4ToolWorkbench.open('batch-queue'));
  await page.waitForFunction(() => document.body.getAttribute('data-k4tw-phase') === 'open' && !!document.querySelector('#dcBody > .k4tw[data-tw-key="batch-queue"]'), null, { timeout: patience() });
}
// The queue's questions come as the page's decision card (the shell refuses the browser's
// confirm()): opened, then confirmed, as the user would.
async function confirmCard() {
  await page.click('#errors .error-card[data-decision]', { timeout: patience() });
  await page.click('#errors .error-detail [data-a="confirm"]', { timeout: patience() });
}
const countText = () => page.textContent('#dcBody [data-twbqcount]');
const rows = () => page.evaluate(() => Array.from(document.querySelectorAll('#dcBody [data-twbqlist] [data-item]')).map((r) => ({
  status: r.dataset.status, acts: Array.from(r.querySelectorAll('[data-act]')).map((b) => b.textContent),
})));

test('three items from the current selection, one running: the count, no × on the running item; after a reload it is interrupted and can be queued again', { skip, timeout: testLimit() }, async () => {
  await page.evaluate(() => { aiRuntime.prompt = '把天空换成晚霞'; aiRuntime.batch = 1; settingsRuntime.autoReturn = false; settingsSyncAiRuntime(); });
  await openPanel();
  await until('the queue painted', async () => (await countText()) === '0 项 · 0 项待运行');
  await page.click('#dcBody [data-twpickerfield]');
  assert.equal(await page.textContent('#dcBody [data-twpickerlist] .k4tw-pickerrow .k4tw-pickertitle'), '当前主界面配置');
  await page.keyboard.press('Escape');

  for (let n = 1; n <= 3; n++) {
    await page.click('#dcBody [data-twbq="add"]');
    await until('item ' + n + ' queued', async () => (await countText()) === n + ' 项 · ' + n + ' 项待运行', 20000);
    await page.waitForFunction(() => !document.querySelector('#dcBody [data-twbq="add"]').disabled, null, { timeout: patience() });
  }

  // The first generation is held by the service: the first item stays running.
  await svc.script([{ delayMs: 120000 }]);
  await page.click('#dcBody [data-twrun]');
  await confirmCard();
  await until('one running', async () => (await countText()) === '3 项 · 2 项待运行', 30000);
  await until('the running row', async () => (await rows())[0].status === 'running', 10000);
  const r = await rows();
  assert.deepEqual(r.map((x) => x.status), ['running', 'queued', 'queued']);
  assert.ok(!r[0].acts.includes('×'), 'no × on the running item');
  assert.ok(r[1].acts.includes('×') && r[2].acts.includes('×'));
  assert.equal(await page.isVisible('#dcBody [data-twbq="stop"]'), true);

  // A reload cuts the run: the item is interrupted and offered again.
  await svc.reset();
  await load();
  await openPanel();
  await until('the stored queue painted', async () => (await rows()).length === 3);
  const again = await rows();
  assert.equal(again[0].status, 'interrupted');
  assert.ok(again[0].acts.includes('重新排队') && again[0].acts.includes('×'));
  assert.equal(await countText(), '3 项 · 2 项待运行');
  await page.click('#dcBody [data-twbqlist] [data-item][data-status="interrupted"] [data-act="retry"]');
  // An interrupted item may already have results: the queue asks before it goes again.
  await confirmCard();
  await until('queued again', async () => (await countText()) === '3 项 · 3 项待运行');
  await page.click('#dcBody [data-twbq="clear"]');
  await confirmCard();
  await until('cleared', async () => (await countText()) === '0 项 · 0 项待运行');
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
});
