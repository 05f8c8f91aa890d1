// The assistant with the user's own chat model, on the real main page in k4-page-host: the form,
// the three protocols through the real relay to a provider double, remembering a passed test,
// stopping, and an account switch under a held reply.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir } from './lib/page-host.mjs';
import { startOnlineService, startChatModel } from './lib/online-doubles.mjs';
import { openMain, mountSection, statusUntil, itemKey, vaultScope } from './lib/assistant-scene.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
const KEY = 'sk-test-abcdefghijklmnop';

let service, chat, host, browser;
const k4 = fileFixture({ skip }, async () => {
  service = await k4.double(startOnlineService);
  chat = await k4.double(startChatModel, ['--host', '127.0.0.1', '--host', '127.0.0.2', '--key', KEY]);
  host = await k4.startHost({ exe });
  browser = await k4.launchBrowser();
});

const chatRequests = async () => (await chat.requests()).filter((r) => r.method === 'POST');
const isTest = (r) => JSON.stringify(r.body.messages) === JSON.stringify([{ role: 'user', content: 'Reply OK.' }]) || JSON.stringify(r.body.messages) === JSON.stringify([{ role: 'user', content: [{ type: 'text', text: 'Reply OK.' }] }]) || JSON.stringify(r.body.contents) === JSON.stringify([{ role: 'user', parts: [{ text: 'Reply OK.' }] }]);
const isProbe = (r) => JSON.stringify(r.body).includes('这是能力自测');
const connectionTests = async () => (await chatRequests()).filter(isTest);
// A newly connected model gets its self-test (two small requests) once; scripted replies wait for it.
const probed = (page, model) => page.waitForFunction((m) => (K4AgentService.snapshot().probe || {}).model === m, model, { timeout: patience() });
async function fillForm(page, sel, { base, key, protocol = 'openai', model }) {
  if (base !== undefined) await page.fill(sel + ' [data-assistant="base"]', base);
  if (key !== undefined) await page.fill(sel + ' [data-assistant="key"]', key);
  await page.selectOption(sel + ' [data-assistant="protocol"]', protocol);
  if (model !== undefined) await page.fill(sel + ' [data-assistant="model"]', model);
}
// The panel's start-up decides the connection once (here: no account, no own model yet) and
// says so in its status; a form used before that decision is redrawn by it under a busy machine.
const settled = (page) => statusUntil(page, (t) => t !== '');
const click = (page, sel, label) => page.locator(sel + ' button', { hasText: label }).first().click();

test('own model on 127.0.0.2: a pasted key arrives bare, the list hides image models, one test connects and is remembered', { skip, timeout: testLimit() }, async () => {
  await chat.control('reset', {});
  const page = await openMain(browser, host, { backendUrl: service.base });
  await settled(page);
  const sel = await mountSection(page, 'connection');
  const base = chat.base('127.0.0.2') + '/v1';
  await fillForm(page, sel, { base, key: '  “Bearer ' + KEY + '”\n ' });
  await click(page, sel, '读取语言模型');
  const found = await statusUntil(page, (t) => t.startsWith('已找到'));
  assert.match(found, /^已找到 3 个语言模型（服务商一共给了 6 个）/);
  const listed = await page.$$eval(sel + ' [data-assistant="models"] option', (os) => os.map((o) => o.value).filter(Boolean));
  assert.deepEqual(listed, ['gpt-4o', 'deepseek-chat', 'qwen3']);
  const [models] = await chat.requests();
  assert.equal(models.headers.Authorization, 'Bearer ' + KEY);
  assert.equal(models.host, '127.0.0.2');

  await page.selectOption(sel + ' [data-assistant="models"]', 'gpt-4o');
  assert.equal(await statusUntil(page, (t) => t.startsWith('已连接')), '已连接：gpt-4o');
  await probed(page, 'gpt-4o');
  const tests = await connectionTests();
  assert.equal(tests.length, 1, 'picking a model sends exactly one test');
  assert.equal((await chatRequests()).filter(isProbe).length, 2, 'the first connection runs the two self-test requests');
  assert.deepEqual(tests[0].body.messages, [{ role: 'user', content: 'Reply OK.' }]);
  assert.equal(tests[0].body.max_tokens, 512);
  const vault = await host.invoke('secret_get', { name: 'llmKey', scope: vaultScope() });
  assert.equal(vault.value.value, KEY);
  const stored = await page.evaluate((k) => localStorage.getItem(k), itemKey('assistant.connection.v1'));
  assert.deepEqual(JSON.parse(stored), { baseUrl: base, protocol: 'openai', model: 'gpt-4o' });
  assert.ok(!(await page.evaluate(() => JSON.stringify(localStorage))).includes(KEY), 'no key in page storage');

  // A restart connects from the remembered test without asking the provider.
  await page.load();
  assert.equal(await statusUntil(page, (t) => t.startsWith('已连接')), '已连接：gpt-4o（上次测过，不用再测）');
  await page.waitForTimeout(500);
  assert.equal((await chatRequests()).length, 3, 'no request after a restart: neither a test nor a second self-test');

  // Another model needs one new test; going back to the tested one needs none.
  const sel2 = await mountSection(page, 'connection', 'again');
  await page.waitForFunction((s) => document.querySelector(s + ' [data-assistant="key"]').value !== '', sel2);
  await fillForm(page, sel2, { model: 'deepseek-chat' });
  await click(page, sel2, '测试填写的模型');
  assert.equal(await statusUntil(page, (t) => t.startsWith('已连接')), '已连接：deepseek-chat');
  await probed(page, 'deepseek-chat');
  assert.equal((await connectionTests()).length, 2);
  await page.context_.close();
});

test('protocols through the relay: Anthropic and Gemini headers and paths, stray SSE, a 401 and an HTML page explained', { skip, timeout: testLimit() }, async () => {
  await chat.control('reset', {});
  const page = await openMain(browser, host, { backendUrl: service.base });
  await settled(page);
  const sel = await mountSection(page, 'connection');
  const base = chat.base('127.0.0.2');

  await fillForm(page, sel, { base: base + '/v1', key: KEY, protocol: 'anthropic', model: 'claude-x' });
  await click(page, sel, '测试填写的模型');
  await statusUntil(page, (t) => t === '已连接：claude-x');
  await probed(page, 'claude-x');
  await fillForm(page, sel, { base, key: KEY, protocol: 'gemini', model: 'models/gemini-x' });
  await click(page, sel, '测试填写的模型');
  await statusUntil(page, (t) => t === '已连接：models/gemini-x');
  await probed(page, 'models/gemini-x');
  const [anthropic, gemini] = await connectionTests();
  assert.equal(anthropic.path, '/v1/messages');
  assert.equal(anthropic.headers['x-api-key'], KEY);
  assert.equal(anthropic.headers['anthropic-version'], '2023-06-01');
  assert.equal(anthropic.headers.Authorization, 'Bearer ' + KEY);
  assert.equal(gemini.path, '/v1beta/models/gemini-x:generateContent');
  assert.equal(gemini.headers['x-goog-api-key'], KEY);
  assert.equal(gemini.headers.Authorization, undefined);

  // A relay that streams although asked not to still gives one answer.
  await fillForm(page, sel, { base: base + '/v1', key: KEY, protocol: 'openai', model: 'gpt-4o' });
  await click(page, sel, '测试填写的模型');
  await statusUntil(page, (t) => t === '已连接：gpt-4o');
  await probed(page, 'gpt-4o');
  await chat.control('script', { replies: [{ sse: [{ choices: [{ delta: { content: '你好，' } }] }, { choices: [{ delta: { content: '我是柳青苗' } }] }, '[DONE]'] }] });
  const sent = await page.evaluate(() => K4AssistantPanel.sendQuickMessage('在吗'));
  assert.deepEqual(sent, { ok: true });
  assert.equal(await page.evaluate(() => K4AssistantPanel.getState().lastReply), '你好，我是柳青苗');

  await fillForm(page, sel, { key: 'sk-wrong-key-000000000' });
  await click(page, sel, '测试填写的模型');
  const refused = await statusUntil(page, (t) => t.startsWith('连接失败'));
  assert.match(refused, /^连接失败：连接失败（401）：Key 不对.*实际请求地址：http:\/\/127\.0\.0\.2:\d+\/v1\/chat\/completions$/);
  assert.ok(!refused.includes('sk-wrong-key'));

  await fillForm(page, sel, { key: KEY });
  await chat.control('script', { replies: [{ raw: '<!doctype html><html><body>console</body></html>' }] });
  await click(page, sel, '测试填写的模型');
  assert.match(await statusUntil(page, (t) => t.startsWith('连接失败')), /服务商回的是一个网页、不是接口数据/);
  await page.context_.close();
});

test('sending: text only while the plug-in is silent, 停止回答 cancels the relayed request, a reply held past an account switch lands nowhere', { skip, timeout: testLimit() }, async () => {
  await chat.control('reset', {});
  const page = await openMain(browser, host, { backendUrl: service.base });
  await settled(page);
  const sel = await mountSection(page, 'connection');
  await fillForm(page, sel, { base: chat.base('127.0.0.2') + '/v1', key: KEY, model: 'gpt-4o' });
  await click(page, sel, '测试填写的模型');
  await statusUntil(page, (t) => t === '已连接：gpt-4o');
  await probed(page, 'gpt-4o');
  const chatSel = await mountSection(page, 'chat', 'chat-box');

  await chat.control('script', { replies: [{ text: '可以的' }] });
  await page.fill(chatSel + ' [data-assistant="prompt"]', '帮我看看');
  await click(page, chatSel, '发送');
  await statusUntil(page, (t) => t === '回答完成');
  const last = (await chatRequests()).at(-1).body;
  assert.equal(last.messages.at(-1).content, '帮我看看', 'no canvas rides along while the plug-in is silent');
  assert.equal(await page.evaluate(() => K4AssistantPanel.getState().error), null);
  const transcript = await page.textContent(chatSel + ' [data-assistant="transcript"]');
  assert.match(transcript, /你帮我看看/);
  assert.match(transcript, /助手可以的/);

  // A held reply and 停止回答: the relay cancels the request by its id.
  await chat.control('script', { replies: [{ hold: true, text: '太晚了' }] });
  await page.fill(chatSel + ' [data-assistant="prompt"]', '慢慢想');
  await click(page, chatSel, '发送');
  await page.waitForFunction(() => K4AssistantPanel.getState().status === '助手正在处理');
  await click(page, chatSel, '停止回答');
  assert.equal(await statusUntil(page, (t) => t === '本轮已停止'), '本轮已停止');
  await chat.control('release', {});
  await page.waitForTimeout(300);
  assert.ok(!(await page.evaluate(() => K4AssistantPanel.getState().messages.map((m) => m.text).join('|'))).includes('太晚了'));

  // A reply that arrives after the account changed is not added anywhere.
  await chat.control('script', { replies: [{ hold: true, text: '旧账号的回答' }] });
  const pending = page.evaluate(() => K4AssistantPanel.sendQuickMessage('换号前的问题').catch((e) => ({ code: e.code })));
  await page.waitForFunction(() => K4AssistantPanel.getState().status === '助手正在处理');
  await page.evaluate(() => LUMIVANDER_STORAGE.setContext({ accountId: 'someone-else', deviceId: 'dev-assistant', profileId: 'default' }));
  await chat.control('release', {});
  assert.deepEqual(await pending, { ok: false, cancelled: true });
  const everywhere = await page.evaluate(() => JSON.stringify(localStorage) + JSON.stringify(K4AssistantPanel.getState()));
  assert.ok(!everywhere.includes('旧账号的回答'));
  assert.equal(await page.evaluate(() => K4AssistantPanel.getState().messages.length), 0);
  await page.context_.close();
});
