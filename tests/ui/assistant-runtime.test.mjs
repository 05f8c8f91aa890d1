// The tool loop of one conversation against a scripted port: what is kept, warned, ordered,
// abandoned and refused across the rounds of a turn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const R = require('../../ui-pure/agent/assistant-runtime.js');

const KEY = 'sk-live-0123456789abcdef';

// A port that answers each chat request with the next scripted reply (a function of the body
// or a plain OpenAI-shaped message) and keeps the bodies it saw.
function port(script) {
  const p = { bodies: [], cancelled: [], requests: [] };
  p.fetch = async (req) => {
    p.requests.push(req);
    const body = req.body ? JSON.parse(req.body) : null;
    p.bodies.push(body);
    const next = script.shift();
    if (!next) throw new Error('no more scripted replies');
    const v = typeof next === 'function' ? await next(body, req) : next;
    return { ok: true, status: 200, body: typeof v === 'string' ? v : JSON.stringify(v) };
  };
  p.cancel = async (id) => { p.cancelled.push(id); };
  return p;
}
const say = (content) => ({ choices: [{ message: { role: 'assistant', content } }] });
const calls = (...list) => ({ choices: [{ message: { role: 'assistant', content: '', tool_calls: list.map(([name, args], i) => ({ id: 'c' + i + name, type: 'function', function: { name, arguments: JSON.stringify(args || {}) } })) } }] });

function assistant(script, options = {}) {
  const http = port(script);
  const events = [];
  const a = new R.Assistant(Object.assign({ http, onEvent: (e) => events.push(e), telemetry: { agent() {} } }, options));
  a.configure({ baseUrl: 'https://relay.test/v1', apiKey: KEY, protocol: options.protocol || 'openai', model: 'm1' });
  a.markVerified();
  a.allowSession();
  return { a, http, events };
}
const picture = (n, size = 8) => ({ __modelImage: { mime: 'image/png', base64: String.fromCharCode(65 + n).repeat(size) } });
const imageOf = (m) => (m.image ? m.image.base64[0] : null);

test('preconditions of a turn are checked in order and name what is missing', async () => {
  const a = new R.Assistant({ http: port([]), telemetry: { agent() {} } });
  a.configure({ baseUrl: 'relay.test', apiKey: KEY, model: 'm' });
  await assert.rejects(a.ask('hi'), { code: 'ASSISTANT_NOT_VERIFIED' });
  a.markVerified();
  await assert.rejects(a.ask('hi'), { code: 'ASSISTANT_SESSION_CONSENT' });
  a.allowSession();
  await assert.rejects(a.ask('  '), { code: 'ASSISTANT_EMPTY_PROMPT', message: '先写下想问的问题' });
  a.configure({ baseUrl: 'relay.test', apiKey: KEY, model: 'other' });
  assert.equal(a.consent, false);
  assert.equal(a.isVerified(), false);
  assert.throws(() => new R.Assistant({ tools: [{ name: 'x', run() {} }, { name: 'x', run() {} }] }), { code: 'ASSISTANT_TOOL_DUPLICATE' });
});

test('seven looks keep the newest six images; over the budget the newest stays even alone', async () => {
  const look = { name: 'look', parallel: false, description: '看', run: (args) => picture(args.n, args.big ? R.TOOL_IMAGE_BUDGET : 8) };
  const seven = assistant([calls(...[0, 1, 2, 3, 4, 5, 6].map((n) => ['look', { n }])), say('看完了')], { tools: [look] });
  await seven.a.ask('看七张');
  const tools = seven.a.messages.filter((m) => m.role === 'tool');
  assert.deepEqual(tools.map(imageOf), [null, 'B', 'C', 'D', 'E', 'F', 'G']);
  assert.match(tools[0].text, /这张图已从对话里省掉/);
  // The second request carried the six kept pictures in one extra user row.
  assert.equal(seven.http.bodies[1].messages.at(-1).content.filter((c) => c.type === 'image_url').length, 6);

  const big = assistant([calls(['look', { n: 0, big: true }], ['look', { n: 1, big: true }], ['look', { n: 2, big: true }]), say('好')], { tools: [look] });
  await big.a.ask('看大图');
  assert.deepEqual(big.a.messages.filter((m) => m.role === 'tool').map(imageOf), [null, null, 'C']);
});

test('the third identical look is warned, a different region is not', async () => {
  const look = { name: 'look', run: () => picture(0) };
  const { a } = assistant([calls(['look', { r: 1 }]), calls(['look', { r: 1 }]), calls(['look', { r: 2 }], ['look', { r: 1 }]), say('ok')], { tools: [look] });
  await a.ask('看');
  const texts = a.messages.filter((m) => m.role === 'tool').map((m) => m.text);
  assert.deepEqual(texts.map((t) => /已经看第 (\d) 次/.exec(t)?.[1] || null), [null, null, null, '3']);
});

test('parallel, parallel, serial: the first two run together, the third after, results in model order', async () => {
  const log = [];
  let release;
  const both = new Promise((r) => { release = r; });
  let started = 0;
  const par = (name) => ({ name, parallel: true, run: async () => { log.push('start ' + name); started += 1; if (started === 2) release(); await both; log.push('end ' + name); return { who: name }; } });
  const serial = { name: 's', run: () => { log.push('run s'); return { who: 's' }; } };
  const { a, http } = assistant([calls(['p2', {}], ['p1', {}], ['s', {}]), say('done')], { tools: [par('p1'), par('p2'), serial] });
  await a.ask('go');
  assert.deepEqual(log.slice(0, 2).sort(), ['start p1', 'start p2']);
  assert.equal(log.at(-1), 'run s');
  assert.deepEqual(http.bodies[1].messages.filter((m) => m.role === 'tool').map((m) => JSON.parse(m.content).who), ['p2', 'p1', 's']);
});

test('stop abandons a silent tool; its late result never enters the conversation', async () => {
  let lateResolve;
  const silent = { name: 'wait', run: () => new Promise((r) => { lateResolve = r; }) };
  let entered;
  const entering = new Promise((r) => { entered = r; });
  const tools = [Object.assign({}, silent, { run: (args) => { entered(); return silent.run(args); } })];
  const { a, http } = assistant([calls(['wait', {}])], { tools });
  const turn = a.ask('等');
  await entering;
  a.stop();
  await assert.rejects(turn, { code: 'ASSISTANT_STOPPED' });
  lateResolve({ ok: true, late: true });
  await new Promise((r) => setImmediate(r));
  const tool = a.messages.find((m) => m.role === 'tool');
  assert.match(tool.text, /不再等它/);
  assert.ok(!a.messages.some((m) => /late/.test(m.text)));
  assert.equal(a.busy, false);
  assert.equal(http.bodies.length, 1);
});

test('stop during a request cancels it by its assistant- id, whether the reply still comes or the port rejects', async () => {
  let hold;
  const { a, http } = assistant([() => new Promise((r) => { hold = r; })]);
  const turn = a.ask('慢');
  await new Promise((r) => setImmediate(r));
  a.stop();
  assert.match(http.cancelled[0], /^assistant-\d+-\d+$/);
  assert.equal(http.cancelled[0], http.requests[0].requestId);
  hold(say('太晚了'));
  await assert.rejects(turn, { code: 'ASSISTANT_STOPPED', message: '本轮已停止' });
  assert.ok(!a.messages.some((m) => m.text === '太晚了'));
  // The relay rejects a cancelled request with its plain text, not an Error.
  let reject;
  const relayLike = assistant([() => new Promise((_, r) => { reject = r; })]);
  relayLike.http.cancel = async () => reject('已取消');
  const second = relayLike.a.ask('慢');
  await new Promise((r) => setImmediate(r));
  relayLike.a.stop();
  await assert.rejects(second, { code: 'ASSISTANT_STOPPED', message: '本轮已停止' });
  const c = new R.Assistant({ http: { fetch: () => Promise.reject('已取消') } });
  c.configure({ baseUrl: 'https://relay.test/v1', apiKey: KEY, model: 'm' });
  await assert.rejects(c.test(true), (e) => e instanceof Error && e.message === '已取消');
});

test('signed Gemini parts holding a secret stop the turn instead of being forwarded', async () => {
  const reply = { candidates: [{ content: { parts: [{ text: 'key is ' + KEY, thoughtSignature: 'sig' }] } }] };
  const { a } = assistant([reply], { protocol: 'gemini' });
  await assert.rejects(a.ask('说'), { code: 'ASSISTANT_SIGNED_CONTENT_REDACTED', message: '模型响应含受保护内容，已停止转发，请开始新会话。' });
  const clean = assistant([{ candidates: [{ content: { parts: [{ text: '好的', thoughtSignature: 'sig' }] } }] }], { protocol: 'gemini' });
  assert.deepEqual(await clean.a.ask('说'), { ok: true, text: '好的' });
  assert.deepEqual(clean.a.messages[1].providerParts, [{ text: '好的', thoughtSignature: 'sig' }]);
});

test('the 13th round is never sent: ASSISTANT_ROUND_LIMIT after 12', async () => {
  const again = { name: 'again', run: () => ({ ok: true }) };
  const script = Array.from({ length: 13 }, (_, i) => calls(['again', { i }]));
  const { a, http } = assistant(script, { tools: [again] });
  await assert.rejects(a.ask('转'), (e) => e.code === 'ASSISTANT_ROUND_LIMIT' && e.message.startsWith('这一轮已经转了 12 圈'));
  assert.equal(http.bodies.length, 12);
});

test('one job reminder per turn while work is pending, then the plain answer ends it', async () => {
  const { a, http } = assistant([say('交了'), say('收工')], { pendingWork: () => 2 });
  assert.deepEqual(await a.ask('出图'), { ok: true, text: '收工' });
  assert.equal(http.bodies.length, 2);
  assert.match(http.bodies[1].messages.at(-1).content, /^【提醒】还有 2 单没结束/);
});

test('interjections and notices wait in the inbox and join the conversation at a round start', async () => {
  let a;
  const script = [() => { a.inject('顺便把背景也调亮', 'user'); a.inject('任务 7 完成', 'notice'); return calls(['noop', {}]); }, say('好')];
  const t = assistant(script, { tools: [{ name: 'noop', run: () => ({ ok: true }) }] });
  a = t.a;
  await a.ask('调色');
  const last = t.http.bodies[1].messages.at(-1);
  assert.equal(last.role, 'user');
  assert.equal(last.content, '【用户插话】顺便把背景也调亮\n【任务通知】任务 7 完成');
  assert.ok(t.events.some((e) => e.type === 'user' && e.injected && e.text === '（插话）顺便把背景也调亮'));
  assert.deepEqual(a.inject('  '), { ok: false, code: 'ASSISTANT_EMPTY_PROMPT' });
});

test('keys never reach the model, the events or the tool; results are capped and old ones compacted', async () => {
  const seen = [];
  const tools = [
    { name: 'echo', run: (args) => { seen.push(args); return { text: 'x'.repeat(1500), apiKey: KEY } ; } },
    { name: 'huge', run: () => ({ blob: 'y'.repeat(100001) }) },
    { name: 'ask', run: () => ({ __endTurn: { question: '用哪张？' + KEY, options: ['1', '2', '3', '4', '5', '6', '7'] } }) },
  ];
  const script = [calls(...Array.from({ length: 11 }, () => ['echo', { note: 'my ' + KEY }]), ['huge', {}]), calls(['ask', {}])];
  const { a, http, events } = assistant(script, { tools });
  const r = await a.ask('用 ' + KEY + ' 试试');
  assert.deepEqual(r.asked, { question: '用哪张？[已隐藏]', options: ['1', '2', '3', '4', '5', '6'] });
  assert.ok(!JSON.stringify(http.bodies).includes(KEY));
  assert.ok(!JSON.stringify(events).includes(KEY));
  assert.ok(!JSON.stringify(seen).includes(KEY));
  const tm = a.messages.filter((m) => m.role === 'tool');
  assert.equal(JSON.parse(tm[11].text).code, 'ASSISTANT_TOOL_RESULT_TOO_LARGE');
  // After the second round 13 results stand: the three before the newest ten are cut.
  assert.deepEqual(tm.map((m) => m.compacted), [true, true, true, false, false, false, false, false, false, false, false, false, false]);
  assert.match(tm[0].text, /…（更早的工具结果已截短省钱/);
  assert.equal(http.requests[0].headers.Authorization, 'Bearer ' + KEY);
});

test('an unknown tool and a failing tool go back to the model as failed results', async () => {
  const tools = [{ name: 'boom', run: () => { const e = new Error('炸了 ' + KEY); e.code = 'X_FAIL'; throw e; } }];
  const { a, http } = assistant([calls(['nope', {}], ['boom', {}]), say('解释')], { tools });
  await a.ask('做');
  const results = http.bodies[1].messages.filter((m) => m.role === 'tool').map((m) => JSON.parse(m.content));
  assert.deepEqual(results, [
    { ok: false, code: 'ASSISTANT_TOOL_UNKNOWN', message: '模型请求了未开放的操作' },
    { ok: false, code: 'X_FAIL', message: '炸了 [已隐藏]' },
  ]);
});

test('send: failures keep the real address and never the key', async () => {
  const cases = [
    [{ ok: false, status: 401, body: '{"error":{"message":"bad key ' + KEY + '"}}' }, 'ASSISTANT_PROVIDER_FAILED', /^连接失败（401）：.*服务商原话：bad key \[已隐藏\]。实际请求地址：https:\/\/relay\.test\/v1\/chat\/completions$/],
    [{ ok: true, status: 200, body: '{"error":"quota"}' }, 'ASSISTANT_PROVIDER_FAILED', /^连接失败（400）：.*服务商原话：quota。/],
    [{ ok: true, status: 200, body: '  <!doctype html><html>' }, 'ASSISTANT_RESPONSE_INVALID', /^服务商回的是一个网页、不是接口数据.*实际请求地址：https:/],
    [{ ok: true, status: 200, body: 'garbage' }, 'ASSISTANT_RESPONSE_INVALID', /^服务商没有返回可识别的数据（状态 200）。实际请求地址：/],
  ];
  for (const [reply, code, message] of cases) {
    const a = new R.Assistant({ http: { fetch: async () => reply }, telemetry: { agent() {} } });
    a.configure({ baseUrl: 'https://relay.test/v1', apiKey: KEY, model: 'm' });
    await assert.rejects(a.test(true), (e) => e.code === code && message.test(e.message) && !e.message.includes(KEY), code);
  }
  const net = new R.Assistant({ http: { fetch: async () => { throw new Error('ECONNREFUSED ' + KEY); } } });
  net.configure({ baseUrl: 'https://relay.test/v1', apiKey: KEY, model: 'm' });
  await assert.rejects(net.test(true), (e) => e.code === 'ASSISTANT_NETWORK' && e.message.startsWith('网络没连上：ECONNREFUSED [已隐藏]') && e.message.endsWith('实际请求地址：https://relay.test/v1/chat/completions'));
  const stop = new R.Assistant({ http: { fetch: async () => { throw new Error('请求已取消'); } } });
  stop.configure({ baseUrl: 'https://relay.test/v1', apiKey: KEY, model: 'm' });
  await assert.rejects(stop.test(true), { message: '请求已取消' });
  const nokey = new R.Assistant({ http: port([]) });
  nokey.configure({ baseUrl: 'https://relay.test/v1', apiKey: '', model: 'm' });
  await assert.rejects(nokey.test(true), { code: 'ASSISTANT_KEY_REQUIRED' });
  await assert.rejects(nokey.test(false), { code: 'ASSISTANT_TEST_CONSENT' });
});

test('headers per protocol and the loopback rule', async () => {
  const cases = [
    ['https://relay.test/v1', KEY, 'anthropic', { 'x-api-key': KEY, 'anthropic-version': '2023-06-01', Authorization: 'Bearer ' + KEY }],
    ['https://api.anthropic.com', KEY, 'anthropic', { 'x-api-key': KEY, 'anthropic-version': '2023-06-01' }],
    ['https://relay.test', KEY, 'gemini', { 'x-goog-api-key': KEY }],
    ['http://127.0.0.1:11434/v1', '', 'openai', {}],
    ['http://localhost:8080', '', 'openai', {}],
  ];
  for (const [baseUrl, apiKey, protocol, want] of cases) {
    const reply = protocol === 'anthropic' ? { content: [{ type: 'text', text: 'OK' }] } : protocol === 'gemini' ? { candidates: [{ content: { parts: [{ text: 'OK' }] } }] } : say('OK');
    const http = port([reply]);
    const a = new R.Assistant({ http });
    a.configure({ baseUrl, apiKey, protocol, model: 'm' });
    assert.deepEqual(await a.test(true), { ok: true, model: 'm' });
    assert.deepEqual(http.requests[0].headers, Object.assign({ 'Content-Type': 'application/json' }, want), baseUrl + ' ' + protocol);
    assert.equal(a.isVerified(), true);
    const body = http.bodies[0];
    assert.equal(body.max_tokens ?? body.generationConfig.maxOutputTokens, 512);
  }
  const a = new R.Assistant({ http: port([]) });
  a.configure({ baseUrl: 'http://127.0.0.2:9/v1', apiKey: '', model: 'm' });
  await assert.rejects(a.test(true), { code: 'ASSISTANT_KEY_REQUIRED' });
});

test('probe: three independent checks with the green picture and the ping tool', async () => {
  const { a, http } = assistant([
    calls(['liuqingmiao_ping', { word: 'ok' }]),
    () => { throw new Error('vision down'); },
  ]);
  const r = await a.probe(true);
  assert.deepEqual(r.tools, { ok: true, detail: '会调工具' });
  assert.equal(r.vision.ok, false);
  assert.match(r.vision.detail, /vision down/);
  assert.deepEqual(r.thinking, { ok: false, detail: '这个接口暂时调不了思考强度（已灰掉）' });
  assert.equal(http.bodies[0].tools[0].function.name, 'liuqingmiao_ping');
  assert.equal(http.bodies[1].messages[0].content[1].image_url.url, 'data:image/png;base64,' + R.PROBE_IMAGE.base64);
  assert.ok(!http.bodies.some((b) => b.messages.some((m) => m.role === 'system')));
});
