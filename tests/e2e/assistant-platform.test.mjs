// The assistant without an own model: the platform model paid with points for a signed-in
// account, the free consultation otherwise, and the local model on Ollama's port; the real main
// page in k4-page-host against the online-service and chat-model doubles.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir } from './lib/page-host.mjs';
import { startOnlineService, startChatModel } from './lib/online-doubles.mjs';
import { openMain, statusUntil, itemKey, vaultScope } from './lib/assistant-scene.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';

let service, host, browser;
const k4 = fileFixture({ skip }, async () => {
  service = await k4.double(startOnlineService);
  await service.control('accounts', { email: 'ana@k4.test', password: 'pw-ana', id: 'acc-ana' });
  host = await k4.startHost({ exe });
  browser = await k4.launchBrowser();
});

async function signIn(page) {
  const id = await page.evaluate(async () => (await K4Backend.captchaChallenge()).id);
  const answer = (await service.control('captchas'))[id];
  return page.evaluate(([i, a]) => K4Backend.login('ana@k4.test', 'pw-ana', i, a, false).then((s) => s.signedIn), [id, answer]);
}
const assistantCalls = async () => (await service.control('requests')).filter((r) => r.path === '/v1/assistant/chat/completions');

test('signed in without an own model: the platform answers, charges show, and running out of points falls back to the free consultation', { skip, timeout: testLimit() }, async () => {
  const page = await openMain(browser, host, { backendUrl: service.base });
  assert.equal(await signIn(page), true);
  const status = await statusUntil(page, (t) => t.startsWith('已连接：平台'));
  assert.equal(status, '已连接：平台 DeepSeek（按用量扣通用积分，余额 500 点，今天已用 3 / 200 点）');
  assert.deepEqual(await page.evaluate(() => { const s = K4AssistantPanel.connectionState(); return [s.ready, s.mode, s.balance]; }), [true, 'platform', 500]);

  // The self-test of the newly connected platform model goes first (two requests, uncharged here).
  await page.waitForFunction(() => (K4AgentService.snapshot().probe || {}).model === 'deepseek-flash', null, { timeout: patience() });
  assert.equal((await assistantCalls()).length, 2);
  await service.control('assistant', { replies: [{ text: '平台答你', charged: 5 }] });
  assert.deepEqual(await page.evaluate(() => K4AssistantPanel.sendQuickMessage('你好')), { ok: true });
  assert.equal(await page.evaluate(() => K4AssistantPanel.getState().lastReply), '平台答你');
  assert.match(await page.evaluate(() => K4AssistantPanel.getState().status), /^回答完成 · 本轮扣 5 点通用积分 · 还剩 495 点 · 今天已用 8 \/ 200 点$/);
  const first = (await assistantCalls())[2];
  assert.match(first.authorization, /^Bearer tok-/);
  assert.ok(!JSON.stringify(await service.control('requests')).includes('brightfold-outposts'), 'the placeholder key never leaves the page');

  // Two charged rounds, then the points run out inside the same turn.
  await service.control('assistant', { replies: [{ calls: ['look'], charged: 4 }, { calls: ['look'], charged: 3 }, { code: 'ASSISTANT_NO_POINTS' }] });
  await service.control('assistant', { helpdesk: { ok: true, reply: '免费咨询来回答' } });
  assert.deepEqual(await page.evaluate(() => K4AssistantPanel.sendQuickMessage('再来')), { ok: true, free: true });
  const msgs = await page.evaluate(() => K4AssistantPanel.getState().messages.map((m) => m.role + ':' + m.text));
  assert.ok(msgs.includes('operation:通用积分不够了（这一轮前面已经扣了 7 点），这句改用免费咨询回答（免费咨询只能回答问题，不能帮你操作软件）'), msgs.join('\n'));
  assert.equal(msgs.at(-1), 'assistant:免费咨询来回答');
  const chats = (await service.control('assistant')).chats;
  assert.equal(chats.at(-1).messages.at(-1).content, '再来');

  // The notice about the platform model came once, and a reload does not bring it back.
  assert.ok(await page.evaluate(() => window.__seen.some((t) => t.includes('柳青苗现在用的是平台的 DeepSeek'))), 'the platform notice was shown');
  await page.load();
  await statusUntil(page, (t) => t.startsWith('已连接：平台') || t.startsWith('免费咨询'));
  const seen = await page.evaluate(() => window.__seen.filter((t) => t.includes('柳青苗现在用的是平台的 DeepSeek')).length);
  assert.equal(seen, 0, 'no second notice after a restart');
  await page.context_.close();
});

test('not signed in: the free consultation answers with at most 12 messages and says why', { skip, timeout: testLimit() }, async () => {
  const old = Array.from({ length: 30 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', text: '旧消息 ' + i, at: 1000 + i }));
  const seed = { [itemKey('assistant.conversations.v1')]: { version: 2, activeId: 'c1', conversations: [{ id: 'c1', title: '旧', messages: old, createdAt: 1, updatedAt: 1 }] } };
  const page = await openMain(browser, host, { backendUrl: service.base, seed });
  assert.match(await statusUntil(page, (t) => t.startsWith('免费咨询')), /^免费咨询（没登录）：能回答软件问题，不能帮你操作。/);
  await service.control('assistant', { helpdesk: { ok: true, reply: '这是免费咨询的回答。' } });
  const before = (await service.control('assistant')).chats.length;
  assert.deepEqual(await page.evaluate(() => K4AssistantPanel.sendQuickMessage('怎么备份预设？')), { ok: true, free: true });
  const chats = (await service.control('assistant')).chats;
  assert.equal(chats.length, before + 1);
  const sent = chats.at(-1).messages;
  assert.equal(sent.length, 12);
  assert.deepEqual(sent.at(-1), { role: 'user', content: '怎么备份预设？' });
  assert.equal(await page.evaluate(() => K4AssistantPanel.getState().status), '免费咨询回答完成（只能回答问题，不能帮你操作软件；登录且有通用积分就能用完整的柳青苗）');
  await page.context_.close();
});

test('local model on 127.0.0.1:11434: connected without a key or an Authorization header', { skip, timeout: testLimit() }, async () => {
  const ollama = await k4.double(startChatModel, ['--port', '11434']);
  try {
    const page = await openMain(browser, host, { backendUrl: service.base });
    const r = await page.evaluate(() => K4AssistantPanel.useLocalConnection({ baseUrl: 'http://127.0.0.1:11434/v1', model: 'qwen3' }));
    assert.deepEqual(r, { ok: true, model: 'qwen3' });
    assert.equal(await page.evaluate(() => K4AssistantPanel.getState().status), '已连接本机助手：qwen3');
    const [probe] = (await ollama.requests()).filter((q) => q.method === 'POST');
    assert.equal(probe.path, '/v1/chat/completions');
    assert.equal(probe.headers.Authorization, undefined);
    const vault = await host.invoke('secret_get', { name: 'llmKey', scope: vaultScope() });
    assert.ok(!vault.value || !vault.value.value, 'no key stored for a local model');
    await assert.rejects(page.evaluate(() => K4AssistantPanel.useLocalConnection({ baseUrl: 'http://127.0.0.1:8080/v1', model: 'qwen3' })), /本机助手连接配置无效/);
    await page.waitForFunction(() => (K4AgentService.snapshot().probe || {}).model === 'qwen3', null, { timeout: patience() });
    assert.deepEqual(await page.evaluate(() => K4AssistantPanel.sendQuickMessage('你好')), { ok: true });
    await page.context_.close();
  } finally { await ollama.stop(); }
});
