// The open-model mode end to end: the real main page in Chromium on k4-page-host with its link
// bridge, the program's own plug-in holding document 101, the ComfyUI double as the local engine, every
// request through the real relay. A run of three goes out one job at a time with the edit
// engine's graph and, with automatic return on, lands three layers in 101. The bridge port is
// fixed: run in a network of its own (scripts/with-test-env, as scripts/run-e2e does).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, pageApiScript, seededSettings } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { startComfyServer } from './lib/online-doubles.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DEVICE = 'dev-qwen-run';
const DOCS = [{ id: 101, name: 'first.psd', width: 200, height: 150, pattern: 0, selection: { left: 10, top: 20, right: 74, bottom: 68 } }];
let host, browser, comfy, plugin, context, page, placedDir;

const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (placedDir) rmSync(placedDir, { recursive: true, force: true }); });
  placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-placed-'));
  [host, browser, comfy] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser(), k4.double(startComfyServer)]);
  context = await browser.newContext();
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  const record = { connectionsVersion: 1, qwenMode: true, qwenSource: 'local', comfyUrl: comfy.base, autoReturn: true,
    autoAlign: false, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  await context.addInitScript({ content: seededSettings(DEVICE, record) });
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => typeof aiBeginImmediate === 'function' && !!window.settingsRuntime && !!window.K4QwenMode, null, { timeout: patience() });
  plugin = k4.uxpPlugin({ docs: DOCS, placedDir });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
});

// What the plug-in answered, once everything it wrote before now has been read here: the page
// may hold an answer before its record has crossed the plug-in's output.
const answered = async (action) => { await plugin.sync(); return plugin.events.filter((e) => e.ev === 'result' && e.action === action); };
const placed = () => plugin.events.filter((e) => e.ev === 'placed');

test('"开始生成" with batch 3 on 101: one upload and one prompt per job, one after another, and three images land in 101', { skip, timeout: testLimit() }, async () => {
  await page.evaluate(() => { aiRuntime.prompt = '海边的猫'; aiRuntime.batch = 3; aiRuntime.size = '4K'; aiRuntime.antiMode = 0; settingsSyncAiRuntime(); generationOpenZone(); });
  await page.waitForSelector('#generationZone [data-generation-run]', { state: 'visible', timeout: patience() });
  await page.dispatchEvent('#generationZone [data-generation-run]', 'click');
  const task = await until('the run settles', () => page.evaluate(() => {
    const t = taskList.find((x) => x.kind === 'generation');
    return t && ['done', 'failed', 'cancelled'].includes(t.status) && placedSettled(t) ? { status: t.status, sub: t.sub, error: t.error, docId: t.captureSnapshot && t.captureSnapshot.docId } : null;
    function placedSettled(x) { return x.status !== 'done' || /传回/.test(String(x.sub || '')); }
  }), 150000).catch(async (e) => { throw new Error(e.message + '\n' + (await page.evaluate(() => aiRuntime.logs.slice(-8).map((l) => l.message))).join('\n') + '\n' + page.k4Console.slice(-10).join('\n')); });
  assert.equal(task.status, 'done', task.sub + ' ' + task.error);
  const calls = (await comfy.control('requests')).filter((r) => !r.path.startsWith('/__double'));
  const posts = calls.filter((c) => c.method === 'POST');
  assert.deepEqual(posts.map((c) => c.path), ['/upload/image', '/prompt', '/upload/image', '/prompt', '/upload/image', '/prompt']);
  const graphs = posts.filter((c) => c.path === '/prompt').map((c) => c.body.prompt);
  assert.deepEqual(graphs.map((g) => [g['20'].inputs.value, g['21'].inputs.text]), [[2048, '海边的猫'], [2048, '海边的猫'], [2048, '海边的猫']], '4K runs at 2K');
  assert.equal(new Set(graphs.map((g) => g['22'].inputs.value)).size, 3, 'a fresh seed per job');
  // One lane: each job's upload comes after the previous job's history was complete.
  const uploads = calls.map((c, i) => (c.path === '/upload/image' ? i : -1)).filter((i) => i >= 0);
  for (let k = 1; k < uploads.length; k++) assert.ok(calls.slice(uploads[k - 1], uploads[k]).some((c) => c.path.startsWith('/history/')), 'job ' + (k + 1) + ' waited for job ' + k);
  await until('three layers in 101', () => placed().filter((p) => p.docId === 101).length === 3, 30000);
  // The layers are in the document before the plug-in's result for them has been posted and
  // answered, which is when the harness records it.
  await until('the placement answered', async () => (await answered('ps.layer.placeBatch')).length > 0, 30000);
  assert.deepEqual((await answered('ps.layer.placeBatch')).map((p) => p.params.targetDocId), [101]);
  // Said once: by the card face when it clamps the chosen 4K, else by the open-model reroute.
  assert.equal(await page.evaluate(() => aiRuntime.logs.filter((l) => /^开源模型最高 2K/.test(l.message)).length), 1, 'the cap is said in the log');
});
