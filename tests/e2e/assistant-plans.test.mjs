// Paid generations the assistant starts, on the real main page: plans prepared from the plug-in
// double's documents, confirmed in the page's own dialog, checked against the target, run
// through the image-service double, submitted as a batch whose results return to their own
// documents, and priced by the online service double's quotes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { startOnlineService, startChatModel } from './lib/online-doubles.mjs';
import { startImageDouble } from './lib/image-double.mjs';
import { openMain, mountSection, statusUntil, settingsKey } from './lib/assistant-scene.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const exe = path.join(buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
const KEY = 'sk-plans-abcdefghijklmnop';
const IMAGE_KEY = 'sk-plans-image-77';
const sel = (l, t, r, b) => ({ left: l, top: t, right: r, bottom: b });
const DOCS = [
  { id: 101, name: 'a.psd', width: 640, height: 480, pattern: 0, selection: sel(100, 100, 228, 228) },
  { id: 102, name: 'b.psd', width: 400, height: 300, pattern: 1, selection: sel(10, 10, 138, 138) },
  { id: 103, name: 'c.psd', width: 300, height: 200, pattern: 2 },
];

let host, browser, service, chat, svc, plugin, page;
const k4 = fileFixture({ skip }, async () => {
  [host, browser, service, chat, svc] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser(), k4.double(startOnlineService), k4.double(startChatModel, ['--host', '127.0.0.2', '--key', KEY]), k4.double(startImageDouble)]);
  const settings = {
    connectionsVersion: 1, provider: 'other', otherConnection: 'custom', otherUrl: svc.base, otherProtocol: 'gemini', otherAuthMode: 'bearer', autoAlign: false, autoReturn: true,
    backendUrl: service.base, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true,
  };
  page = await openMain(browser, host, { backendUrl: service.base, seed: { [settingsKey()]: settings } });
  await page.evaluate(async (key) => { settingsRuntime.otherKey = key; await settingsSave(); }, IMAGE_KEY);
  await page.waitForFunction((key) => aiRuntime.apiKey === key, IMAGE_KEY, { timeout: patience() });
  await page.evaluate(() => {
    aiRuntime.prompt = '把天空画成晚霞';
    window.__tool = async (name, args) => {
      const t = K4AssistantPanel._availableTools().find((x) => x.name === name);
      let r;
      try { r = await t.run(args || {}); } catch (e) { r = { ok: false, code: e.code, message: e.message, thrown: true }; }
      return JSON.parse(JSON.stringify(r));
    };
  });
});

const tool = (name, args) => page.evaluate(([n, a]) => window.__tool(n, a), [name, args]);
// Starts a tool without waiting: its dialog is answered while it runs.
const startTool = (name, args) => page.evaluate(([n, a]) => { window.__running = window.__tool(n, a); }, [name, args]);
const runningResult = () => page.evaluate(() => window.__running);
async function answer(title, accept) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#errors .error-card[data-decision]')].some((c) => c.textContent.includes(t)), title, { timeout: patience() });
  const card = page.locator('#errors .error-card[data-decision]', { hasText: title }).first();
  const face = await card.textContent();
  await card.click();
  const detail = face + '\n' + await page.textContent('#errors .error-detail');
  await page.click('#errors .error-detail [data-a="' + (accept ? 'confirm' : 'cancel') + '"]');
  return detail;
}
const imageRequests = async () => (await svc.log()).requests.filter((r) => r.method === 'POST').length;
const placed = () => plugin.events.filter((e) => e.ev === 'placed');
const model = async (line) => { plugin.send(line); await until('Photoshop took ' + line, () => plugin.events.some((e) => e.ev === 'model' && e.line === line)); };

test('a never-seen plug-in: a plan fails at once, nothing queued', { skip, timeout: testLimit() }, async () => {
  const t0 = Date.now();
  const r = await tool('generation_prepare', { count: 1 });
  assert.equal(r.code, 'PS_LINK_NOT_CONNECTED');
  assert.match(r.message, /^PS 联动插件没连上（读当前文档和选区没发出去）/);
  assert.ok(Date.now() - t0 < 5000, 'no wait for a time-out');
});

test('prepare gives a preview only; execute asks, checks the target to the pixel, then runs once', { skip, timeout: testLimit() }, async () => {
  plugin = k4.uxpPlugin({ docs: DOCS });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
  const p = await tool('generation_prepare', { count: 1 });
  assert.equal(p.ok, true, JSON.stringify(p));
  assert.deepEqual(Object.keys(p).sort(), ['cost', 'count', 'eta', 'expiresAt', 'ok', 'part', 'planId', 'preset', 'requiresUserConfirmation', 'source']);
  assert.deepEqual([p.part, p.cost, p.source], ['当前 Photoshop 选区', '使用自己的 API，费用由服务商收取', 'own']);
  assert.equal(await imageRequests(), 0);
  // Mode "each": the user is asked; a refusal leaves the plan for later.
  await page.evaluate(() => K4AssistantPanel.applyAgentPrefs({ mode: 'each' }));
  await startTool('generation_execute', { planId: p.planId });
  const detail = await answer('确认助手生成计划', false);
  assert.match(detail, /预设：.* · 部位：当前 Photoshop 选区\n?生成 1 次 · 预计费用：使用自己的 API，费用由服务商收取 · 预计时间：时间未知/);
  assert.equal((await runningResult()).code, 'USER_DECLINED');
  // Two pixels off: refused before any image request or task.
  await model('select 101 102 100 230 228');
  await startTool('generation_execute', { planId: p.planId });
  await answer('确认助手生成计划', true);
  const moved = await runningResult();
  assert.equal(moved.code, 'ASSISTANT_TARGET_CHANGED');
  assert.equal(await imageRequests(), 0);
  assert.equal(await page.evaluate((id) => !!taskById(id), p.planId), false);
  // One pixel off counts as the same target.
  await model('select 101 101 100 229 228');
  await startTool('generation_execute', { planId: p.planId });
  await answer('确认助手生成计划', true);
  const ran = await runningResult();
  assert.equal(ran.ok, true, JSON.stringify(ran));
  assert.equal(ran.taskId, p.planId);
  assert.equal(await imageRequests(), 1);
  await until('the result is placed into 101', () => placed().some((e) => e.docId === 101), 30000);
  assert.equal((await tool('generation_execute', { planId: p.planId })).code, 'ASSISTANT_PLAN_EXPIRED');
});

test('a batch returns each result into its own document, a closed one is skipped unpaid, and job notices follow', { skip, timeout: testLimit() }, async () => {
  // A verified chat model, so that job notices reach a runtime.
  const conn = await mountSection(page, 'connection', 'conn');
  await page.fill(conn + ' [data-assistant="base"]', chat.base('127.0.0.2') + '/v1');
  await page.fill(conn + ' [data-assistant="key"]', KEY);
  await page.fill(conn + ' [data-assistant="model"]', 'gpt-4o');
  await page.locator(conn + ' button', { hasText: '测试填写的模型' }).click();
  await statusUntil(page, (t) => t === '已连接：gpt-4o');
  await page.evaluate(() => { document.getElementById('conn').style.display = 'none'; });
  await model('activate 101');
  const a = await tool('generation_prepare', { count: 1 });
  await model('activate 102');
  const b = await tool('generation_prepare', { count: 1 });
  await model('activate 103');
  const before = placed().length;
  const requests = await imageRequests();
  await startTool('generation_submit', { planIds: [a.planId, b.planId] });
  await answer('确认助手生成计划', true);
  const sub = await runningResult();
  assert.deepEqual(sub.jobs.map((j) => [j.planId, j.ok, j.doc]), [[a.planId, true, 'a.psd'], [b.planId, true, 'b.psd']]);
  await until('both results are placed', () => placed().length >= before + 2, 60000);
  assert.deepEqual(placed().slice(before).map((e) => e.docId).sort(), [101, 102]);
  assert.equal(await imageRequests(), requests + 2);
  await page.waitForFunction(() => K4AgentJobs.list().filter((j) => j.state === 'done').length >= 2, null, { timeout: patience() });
  await chat.control('reset', {});
  await page.evaluate(() => { K4AssistantPanel.removeAttachment(); K4AssistantPanel.sendQuickMessage('好了吗').catch(() => {}); });
  await statusUntil(page, (t) => t.startsWith('回答完成'));
  const sent = JSON.stringify((await chat.requests()).filter((r) => r.method === 'POST').at(-1).body.messages);
  assert.match(sent, /【任务通知】/);
  // Closed before the submit: no run, no charge.
  await model('activate 101');
  const c = await tool('generation_prepare', { count: 1 });
  await model('activate 102');
  const d = await tool('generation_prepare', { count: 1 });
  assert.deepEqual([c.ok, d.ok], [true, true]);
  await model('close 101');
  const requests2 = await imageRequests();
  await startTool('generation_submit', { planIds: [c.planId, d.planId] });
  await answer('确认助手生成计划', true);
  const closed = await runningResult();
  assert.equal(closed.jobs[0].code, 'ASSISTANT_TARGET_CLOSED');
  assert.equal(closed.jobs[0].message, '「a.psd」关掉了或尺寸变了，这一单没发、没扣费');
  await until('the live plan ran', async () => (await imageRequests()) === requests2 + 1, 30000);
});

test('platform plans of 12 and 8 points are confirmed as 20 points', { skip, timeout: testLimit() }, async () => {
  // The platform image route is not open in this build and the generation card puts the
  // setting back whenever it draws: it is set right before each preparation.
  const prepare = (args) => page.evaluate((a) => { settingsRuntime.imageComputeSource = 'platform'; return window.__tool('generation_prepare', a); }, args);
  await model('activate 102');
  await service.control('routes', { routes: { 'POST /v1/tasks/quote': { json: { estimate: { points: 12, etaSeconds: 40 } } } } });
  const a = await prepare({ count: 3 });
  assert.deepEqual([a.cost, a.eta, a.source], ['12 积分', '40 秒', 'platform']);
  await service.control('routes', { routes: { 'POST /v1/tasks/quote': { json: { estimate: { points: 8, etaSeconds: 20 } } } } });
  const b = await prepare({ count: 2 });
  await startTool('generation_submit', { planIds: [a.planId, b.planId] });
  const detail = await answer('确认助手生成计划', false);
  assert.match(detail, /生成 5 次 · 预计费用：20 积分/);
  assert.match(detail, /20 积分/);
  assert.equal((await runningResult()).code, 'USER_DECLINED');
  await page.evaluate(() => { settingsRuntime.imageComputeSource = 'own'; });
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
});
