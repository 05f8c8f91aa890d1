// The assistant's views on the real main page: conversations and their undo, which mounted
// copy is live, the zone's settings anchors, the task queue through the zone, and the trace
// of a turn through the native sink.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { buildDir } from './lib/page-host.mjs';
import { startOnlineService, startChatModel } from './lib/online-doubles.mjs';
import { openMain, mountSection, statusUntil, itemKey } from './lib/assistant-scene.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';
import { until } from './lib/link-bridge.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
const KEY = 'sk-views-abcdefghijklmnop';

let service, chat, host, browser;
const k4 = fileFixture({ skip }, async () => {
  service = await k4.double(startOnlineService);
  chat = await k4.double(startChatModel, ['--host', '127.0.0.2', '--key', KEY]);
  host = await k4.startHost({ exe });
  browser = await k4.launchBrowser();
});

async function connect(page) {
  const sel = await mountSection(page, 'connection', 'conn');
  await page.fill(sel + ' [data-assistant="base"]', chat.base('127.0.0.2') + '/v1');
  await page.fill(sel + ' [data-assistant="key"]', KEY);
  await page.fill(sel + ' [data-assistant="model"]', 'gpt-4o');
  await page.locator(sel + ' button', { hasText: '测试填写的模型' }).click();
  await statusUntil(page, (t) => t === '已连接：gpt-4o');
}

test('deleting the only conversation leaves one 新会话; 撤销 puts the old one back in its place', { skip, timeout: testLimit() }, async () => {
  const seed = { [itemKey('assistant.conversations.v1')]: { version: 2, activeId: 'keep', conversations: [
    { id: 'keep', title: '修脸那次', messages: [{ role: 'user', text: '修脸', at: 5 }], createdAt: 1, updatedAt: 2 },
  ] } };
  const page = await openMain(browser, host, { backendUrl: service.base, seed });
  await page.evaluate(() => K4AssistantPanel.deleteConversation());
  const after = await page.evaluate(() => K4AssistantPanel.getState());
  assert.deepEqual(after.conversations.map((c) => c.title), ['新会话']);
  assert.equal(after.status, '会话已删除');
  await page.locator('#errors button', { hasText: '撤销' }).first().click();
  const back = await page.evaluate(() => K4AssistantPanel.getState());
  assert.deepEqual(back.conversations.map((c) => c.id), ['keep']);
  assert.equal(back.conversationTitle, '修脸那次');
  assert.equal(back.status, '会话已放回');
  const stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), itemKey('assistant.conversations.v1')));
  assert.deepEqual(stored.conversations.map((c) => c.id), ['keep']);
  await page.context_.close();
});

test('of two mounted copies only the last reacts; the permissions section without agent commands; the zone scrolls to the agent group on "perm"', { skip, timeout: testLimit() }, async () => {
  const page = await openMain(browser, host, { backendUrl: service.base });
  const first = await mountSection(page, 'connection', 'copy-one');
  const second = await mountSection(page, 'connection', 'copy-two');
  await page.fill(first + ' [data-assistant="base"]', 'https://first.test/v1');
  await page.fill(second + ' [data-assistant="base"]', 'https://second.test/v1');
  await page.fill(second + ' [data-assistant="model"]', 'm2');
  await page.waitForFunction((k) => (localStorage.getItem(k) || '').includes('second.test'), itemKey('assistant.connection.v1'));
  await page.fill(first + ' [data-assistant="model"]', 'ignored');
  await page.waitForTimeout(1200);
  assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), itemKey('assistant.connection.v1'))), { baseUrl: 'https://second.test/v1', protocol: 'openai', model: 'm2' });

  const perm = await mountSection(page, 'permissions', 'perm-box');
  await page.waitForFunction((s) => document.querySelector(s + ' [data-assistant="tier"]').textContent !== '', perm);
  assert.equal(await page.textContent(perm + ' [data-assistant="tier"]'), '当前：只读与建议');
  // A shell without the agent commands.
  await page.evaluate(() => { delete uiwin.agent.tierInfo; });
  const bare = await mountSection(page, 'permissions', 'perm-bare');
  await page.waitForFunction((s) => document.querySelector(s + ' [data-assistant="tier"]').textContent !== '', bare);
  assert.equal(await page.textContent(bare + ' [data-assistant="tier"]'), '当前访问范围不可用');

  // The recovery section reads the upgrade report, then the nodes: none yet in a new HOME.
  const recovery = await mountSection(page, 'recovery', 'recovery-box');
  await page.waitForFunction((s) => document.querySelector(s + ' .assistant-backups').textContent !== '' && document.querySelector(s + ' [data-assistant="upgrade"]').textContent !== '', recovery, { timeout: patience() });
  const rec = await page.evaluate((s) => ({ upgrade: document.querySelector(s + ' [data-assistant="upgrade"]').textContent, list: document.querySelector(s + ' .assistant-backups').textContent }), recovery);
  assert.match(rec.upgrade, /^(当前使用官方界面恢复模式。)?官方版本：|^软件修改工作区暂不可用，已使用官方界面。$/);
  assert.equal(rec.list, '还没有恢复节点柳青苗改软件设置之前，会自动存一个能退回去的节点');

  await page.evaluate(() => {
    for (const id of ['copy-one', 'copy-two', 'perm-box', 'perm-bare', 'conn', 'recovery-box']) document.getElementById(id)?.remove();
    const z = document.createElement('div');
    z.id = 'zone-under-test';
    z.style.cssText = 'position:fixed;left:0;top:0;z-index:99999;background:#222';
    document.body.appendChild(z);
    window.__zone = K4AgentZone.mountZone(z, {});
    window.__zone.open('perm');
  });
  const scrolled = await page.evaluate(() => {
    const area = document.querySelector('#zone-under-test .agent-zone-content');
    const group = document.querySelector('#zone-under-test [data-agent-anchor-inner="perm"]');
    return { top: area.scrollTop, offset: group.getBoundingClientRect().top - area.getBoundingClientRect().top, title: group.querySelector('summary').textContent };
  });
  assert.ok(scrolled.top > 0, 'the settings column scrolled');
  assert.ok(Math.abs(scrolled.offset) < 4, 'the agent group is at the top of the column: ' + JSON.stringify(scrolled));
  assert.equal(scrolled.title, 'Agent 权限与恢复节点（旧助手改软件那套）');
  await page.context_.close();
});

test('a task through the zone: 排队： queues without its prefix, other text arrives as 【用户插话】, and the turn is traced', { skip, timeout: testLimit() }, async () => {
  await chat.control('reset', {});
  const page = await openMain(browser, host, { backendUrl: service.base });
  await connect(page);
  // The self-test after the first connection: two small requests, once.
  await page.waitForFunction(() => !!K4AgentService.snapshot().probe, null, { timeout: patience() });
  const probes = (await chat.requests()).filter((r) => r.method === 'POST').length;
  assert.equal(probes, 3, 'one connection test and the two self-test requests');

  await page.evaluate(() => {
    const z = document.createElement('div');
    z.id = 'zone-chat';
    z.style.cssText = 'position:fixed;left:0;top:0;z-index:99999;background:#222';
    document.body.appendChild(z);
    K4AgentZone.mountZone(z, {}).open('chat');
  });
  await chat.control('script', { replies: [{ hold: true, text: '第一句答完' }, { text: '插话后答完' }, { text: '排队的答完' }] });
  const input = '#zone-chat .agent-input';
  await page.fill(input, '先修这张');
  await page.press(input, 'Enter');
  await page.waitForFunction(() => K4AgentService.snapshot().task.state === 'running');
  assert.equal(await page.textContent('#zone-chat .agent-compose .primary'), '排队');
  // The interjection below is typed while the first round waits at the model: the task counts
  // as running from the press on, but its first round goes out only once the turn is prepared,
  // and a word typed before that rides in the first round instead of opening its own.
  await until('the first round at the model', async () => (await chat.requests()).filter((r) => r.method === 'POST').length > probes);
  await page.fill(input, '排队：下一张也修');
  await page.press(input, 'Enter');
  await page.fill(input, '背景别动');
  await page.press(input, 'Enter');
  const snap = await page.evaluate(() => K4AgentService.snapshot());
  assert.deepEqual(snap.queue.map((q) => q.title), ['下一张也修']);
  assert.equal(snap.task.step, '收到插话，下一步就照着调整');
  await chat.control('release', {});
  await page.waitForFunction(() => K4AgentService.snapshot().messages.some((m) => m.text === '排队的答完'), null, { timeout: patience() });
  const posts = (await chat.requests()).filter((r) => r.method === 'POST').slice(probes + 1);
  // The first reply ended the round; the interjection waited in the inbox and opened a round of its own.
  assert.equal(posts[0].body.messages.at(-1).content, '【用户插话】背景别动');
  assert.equal(posts[1].body.messages.at(-1).content, '下一张也修');

  // The turns went to the day file through the native trace command, in order.
  await page.waitForFunction(() => K4AssistantPanel.traceLive().state === 'idle');
  const dir = (await host.invoke('agent_trace_path', {})).value;
  const day = await page.evaluate(() => K4AgentTrace.day(Date.now()));
  const file = path.join(dir, day + '.jsonl');
  // How soon the trace reaches its file is the machine's speed: the wait goes on to the file's limit.
  const types = await until('the turn\'s end in the trace file', () => {
    const t = existsSync(file) ? readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l).type) : [];
    return t.includes('turn-end') ? t : null;
  }, 5000);
  assert.deepEqual(types.filter((t) => t !== 'note').slice(0, 5), ['system', 'turn-start', 'round-start', 'round-end', 'round-start']);
  assert.ok(types.includes('note'), 'the interjection is noted');
  assert.equal(types.filter((t) => t === 'system').length, 1, 'the system prompt is written once');
  assert.ok(!readFileSync(file, 'utf8').includes(KEY), 'no key in the trace');

  // A shell without the command: the refusal shows as sinkError and the turn still answers.
  await page.evaluate(() => { delete uiwin.agentTrace.append; });
  await chat.control('script', { replies: [{ text: '没有黑匣子也答' }] });
  assert.deepEqual(await page.evaluate(() => K4AssistantPanel.sendQuickMessage('再问一句')), { ok: true });
  await page.waitForFunction(() => K4AssistantPanel.traceLive().sinkError !== '');
  assert.equal(await page.evaluate(() => K4AssistantPanel.traceLive().sinkError), '这个版本没有黑匣子写盘接口');
  await page.context_.close();
});

test('the main page shows the face on the main card and opens the zone on "perm" through the card routes', { skip, timeout: testLimit() }, async () => {
  const page = await openMain(browser, host, { backendUrl: service.base });
  await page.waitForFunction(() => !!document.querySelector('.agent-face .agent-starts-row button'), null, { timeout: patience() });
  // The face is the one item of the card's quick face, a two-column grid: it spans the card,
  // and each of its buttons holds its label on one line.
  const look = await page.evaluate(() => {
    const face = document.querySelector('[data-card="assistant"] .agent-face');
    const fields = face.parentElement;
    const cs = getComputedStyle(fields);
    const inner = fields.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    const lines = (b) => { const r = document.createRange(); r.selectNodeContents(b); return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size; };
    const broken = [...face.querySelectorAll('button')].filter((b) => lines(b) > 1).map((b) => b.textContent);
    return { share: Math.round(face.getBoundingClientRect().width / inner * 100), broken };
  });
  assert.deepEqual(look, { share: 100, broken: [] }, 'the assistant card\'s face took only part of the card, or broke button labels onto two lines');
  const r = await page.evaluate(async () => {
    const a = await navigateCard('assistant', 0, { section: 'perm' });
    const zone = document.getElementById('assistantZone');
    await new Promise((done) => { const t0 = Date.now(); (function wait() { if (zone.querySelector('[data-agent-anchor-inner="perm"]') || Date.now() - t0 > 10000) done(); else setTimeout(wait, 50); })(); });
    const current = zone.querySelector('.agent-rail-btn.current');
    return { flag: a.assistant, tab: current && current.dataset.rail, group: !!zone.querySelector('[data-agent-anchor-inner="perm"]'), face: document.querySelector('.agent-face .agent-face-head strong').textContent };
  });
  assert.deepEqual(r, { flag: true, tab: 'perm', group: true, face: '柳青苗' });
  await page.context_.close();
});

test('an image analysis asks first, sends one picture to the verified model, and leaves the conversation untouched', { skip, timeout: testLimit() }, async () => {
  await chat.control('reset', {});
  const page = await openMain(browser, host, { backendUrl: service.base });
  await connect(page);
  await page.waitForFunction(() => !!K4AgentService.snapshot().probe, null, { timeout: patience() });
  const before = (await chat.requests()).filter((r) => r.method === 'POST').length;
  const messages = await page.evaluate(() => JSON.stringify(K4AssistantPanel.getState().messages));
  await chat.control('script', { replies: [{ text: '整张是绿色' }] });
  await page.evaluate(() => { window.__analysis = K4AssistantPanel.analyzeImage('这张图是什么颜色', K4AssistantRuntime.PROBE_IMAGE).then((r) => r, (e) => ({ code: e.code })); });
  await page.click('#errors .error-card[data-decision]', { timeout: patience() });
  assert.equal(await page.textContent('#errors .error-detail [data-a="confirm"]'), '发送图片');
  await page.click('#errors .error-detail [data-a="confirm"]', { timeout: patience() });
  assert.deepEqual(await page.evaluate(() => window.__analysis), { ok: true, text: '整张是绿色' });
  const [sent] = (await chat.requests()).filter((r) => r.method === 'POST').slice(before);
  assert.equal(sent.body.model, 'gpt-4o');
  assert.equal(sent.body.messages.filter((m) => m.role === 'user').length, 1, 'nothing of the conversation goes along');
  const last = sent.body.messages.at(-1);
  assert.equal(last.content[0].text, '这张图是什么颜色');
  assert.match(last.content[1].image_url.url, /^data:image\/png;base64,iVBOR/);
  assert.equal(await page.evaluate(() => JSON.stringify(K4AssistantPanel.getState().messages)), messages);

  // An empty request is refused before anything is asked or sent.
  assert.deepEqual(await page.evaluate(() => K4AssistantPanel.analyzeText('  ').then((r) => r, (e) => ({ code: e.code }))), { code: 'ASSISTANT_ANALYSIS_INVALID' });
  assert.equal((await chat.requests()).filter((r) => r.method === 'POST').length, before + 1);
  await page.context_.close();
});

test('展开对话工作面 takes the draft into the modal workbench; Escape closes it and the chat comes back', { skip, timeout: testLimit() }, async () => {
  const page = await openMain(browser, host, { backendUrl: service.base });
  const sel = await mountSection(page, 'chat', 'chat-small');
  await page.fill(sel + ' [data-assistant="prompt"]', '先别发，写一半');
  await page.locator(sel + ' button', { hasText: '展开对话工作面' }).click();
  const open = await page.evaluate(() => {
    const d = document.querySelector('.assistant-workbench[role="dialog"]');
    const p = d && d.querySelector('[data-assistant="prompt"]');
    return { modal: d && d.getAttribute('aria-modal'), draft: p && p.value, focused: document.activeElement === p, small: !!document.querySelector('#chat-small [data-assistant="prompt"]'), label: d && d.querySelector('[aria-label="助手配置"]') !== null };
  });
  assert.deepEqual(open, { modal: 'true', draft: '先别发，写一半', focused: true, small: false, label: true });
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.assistant-workbench-overlay'));
  const back = await page.waitForFunction(() => {
    const ps = [...document.querySelectorAll('[data-assistant="prompt"]')].filter((p) => p.isConnected);
    return ps.length === 1 && ps[0].value;
  }, null, { timeout: patience() });
  assert.equal(await back.jsonValue(), '先别发，写一半');
  await page.context_.close();
});
