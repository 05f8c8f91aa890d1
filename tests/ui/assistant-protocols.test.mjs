// The chat-model wire protocols as pure functions: addresses, keys, bodies, replies, streams,
// failure texts, model lists and the scrubber that every shown or sent text passes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const R = require('../../ui-pure/agent/assistant-runtime.js');

test('endpoint: relay addresses pasted in every shape end at one chat path', () => {
  const cases = [
    ['relay.example.org/v1/chat/completions/', 'openai', 'chat', 'gpt-4o', 'https://relay.example.org/v1/chat/completions'],
    ['relay.example.org/v1/chat/completions/', 'gemini', 'chat', 'models/gemini-2.5-pro', 'https://relay.example.org/v1/models/gemini-2.5-pro:generateContent'],
    ['https://open.bigmodel.cn/api/paas/v4', 'openai', 'chat', 'glm-4', 'https://open.bigmodel.cn/api/paas/v4/chat/completions'],
    ['https://api.host.test', 'openai', 'models', '', 'https://api.host.test/v1/models'],
    ['https://api.host.test', 'gemini', 'models', '', 'https://api.host.test/v1beta/models'],
    ['https://api.host.test/', 'anthropic', 'chat', 'claude-x', 'https://api.host.test/v1/messages'],
    ['https://api.host.test/v1/messages?x=1#frag', 'anthropic', 'chat', 'claude-x', 'https://api.host.test/v1/messages'],
    ['https://api.host.test/v1beta/models/gemini-pro', 'gemini', 'models', '', 'https://api.host.test/v1beta/models'],
    ['http://127.0.0.1:11434/v1', 'odd', 'chat', 'qwen3', 'http://127.0.0.1:11434/v1/chat/completions'],
    ['\u200b https://h.test/v3/responses \ufeff', 'openai', 'chat', 'a b', 'https://h.test/v3/chat/completions'],
    ['https://h.test/v1', 'gemini', 'chat', 'a/b c', 'https://h.test/v1/models/a%2Fb%20c:generateContent'],
  ];
  for (const [base, protocol, action, model, want] of cases) assert.equal(R.endpoint(base, protocol, action, model), want, base + ' ' + protocol);
  for (const bad of ['ftp://h.test/v1', 'https://user:pw@h.test/v1', '', 'https://']) {
    assert.throws(() => R.endpoint(bad, 'openai', 'chat', 'm'), (e) => e.code === 'ASSISTANT_URL_INVALID' && /^请填写有效的服务商地址（.*\/v1）$/.test(e.message), bad);
  }
});

test('cleanKey: a key pasted with spaces, breaks, curly quotes and a Bearer prefix is bare', () => {
  const cases = [
    ['  sk-abc123  ', 'sk-abc123'],
    ['“Bearer sk-abc\n123”', 'sk-abc123'],
    ["'Bearer  sk-abc123'", 'sk-abc123'],
    ['\u200bkey\u200dvalue\ufeff', 'keyvalue'],
    ['Bearerless', 'less'],
    ['‘abc’', 'abc'],
  ];
  for (const [raw, want] of cases) assert.equal(R.cleanKey(raw), want, JSON.stringify(raw));
  assert.equal(R.normalizeBase(' relay.test/v1 '), 'https://relay.test/v1');
  assert.equal(R.normalizeBase('http://x.test'), 'http://x.test');
});

const img = { mime: 'image/png', base64: 'AAAA' };
const conversation = [
  { role: 'system', text: 'SYS' },
  { role: 'user', text: '看图', image: img },
  { role: 'assistant', text: '', calls: [{ id: 'c1', name: 'look', arguments: { a: 1 } }, { id: 'c2', name: 'ask_user', arguments: {} }] },
  { role: 'tool', callId: 'c1', name: 'look', text: '{"ok":true}', image: img },
  { role: 'tool', callId: 'c2', name: 'ask_user', text: '{"ok":true}' },
  { role: 'user', text: '蓝色' },
];

test('requestBody: Anthropic keeps one result row per reply and folds the typed answer into it', () => {
  const b = R.requestBody('anthropic', { model: 'claude-x' }, conversation, [{ name: 'look', description: 'd', parameters: { type: 'object' } }]);
  assert.equal(b.system, 'SYS');
  assert.equal(b.max_tokens, 4096);
  assert.deepEqual(b.messages.map((m) => m.role), ['user', 'assistant', 'user']);
  const results = b.messages[2].content;
  assert.deepEqual(results.map((c) => c.type), ['tool_result', 'tool_result', 'text']);
  assert.deepEqual(results[0].content[1], { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'AAAA' } });
  assert.equal(results[2].text, '蓝色');
  assert.deepEqual(b.messages[1].content.map((c) => c.type), ['tool_use', 'tool_use']);
  assert.deepEqual(b.tools, [{ name: 'look', description: 'd', input_schema: { type: 'object' } }]);
  const empty = R.requestBody('anthropic', { model: 'm' }, [{ role: 'assistant', text: '' }], [], true);
  assert.deepEqual(empty.messages[0].content, [{ type: 'text', text: '继续' }]);
  assert.equal(empty.max_tokens, 16);
});

test('requestBody: Gemini replays signed parts untouched and holds result images to the end of their row', () => {
  const signed = [{ functionCall: { name: 'look', args: {}, id: 'g1' }, thoughtSignature: 'SIG' }];
  const msgs = [
    { role: 'system', text: 'SYS' },
    { role: 'user', text: 'q' },
    { role: 'assistant', text: '', calls: [{ id: 'g1', providerCallId: 'g1', name: 'look', arguments: {} }], providerParts: signed },
    { role: 'tool', callId: 'g1', providerCallId: 'g1', name: 'look', text: 'R1', image: img },
    { role: 'tool', callId: 'gemini-1', name: 'look', text: 'R2' },
    { role: 'user', text: '接着' },
  ];
  const b = R.requestBody('gemini', { model: 'g' }, msgs, [], true);
  assert.equal(b.generationConfig.maxOutputTokens, 32);
  assert.deepEqual(b.systemInstruction, { parts: [{ text: 'SYS' }] });
  assert.equal(b.contents[1].parts, signed);
  const row = b.contents[2].parts;
  assert.deepEqual(row[0], { functionResponse: { id: 'g1', name: 'look', response: { result: 'R1' } } });
  assert.deepEqual(row[1], { functionResponse: { name: 'look', response: { result: 'R2' } } });
  assert.deepEqual(row.slice(2), [{ text: '（上面工具返回的图）' }, { inlineData: { mimeType: 'image/png', data: 'AAAA' } }, { text: '接着' }]);
  assert.equal(b.contents.length, 3);
});

test('requestBody: OpenAI-compatible rows, the extra image row and the token field per model', () => {
  const b = R.requestBody('openai', { model: 'deepseek-chat' }, conversation, []);
  assert.deepEqual(b.messages.map((m) => m.role), ['system', 'user', 'assistant', 'tool', 'tool', 'user', 'user']);
  assert.equal(b.stream, false);
  assert.equal(b.max_tokens, 4096);
  assert.equal(b.messages[2].content, null);
  assert.equal(b.messages[2].tool_calls[0].function.arguments, '{"a":1}');
  assert.deepEqual(b.messages[5].content, [
    { type: 'text', text: '这是刚才工具返回的图（look、ask_user），按顺序附上：' },
    { type: 'image_url', image_url: { url: 'data:image/png;base64,AAAA' } },
  ]);
  assert.equal(b.messages[4].content, '{"ok":true}');
  const cases = [['gpt-5', true], ['GPT-5-mini', true], ['o3', true], ['openai/o4-mini', true], ['gpt-4o', false], ['o1x', false], ['gpt-50', false]];
  for (const [model, reasoning] of cases) {
    const body = R.requestBody('openai', { model, reasoning: 'high' }, [{ role: 'user', text: 'x' }], [], 512);
    assert.equal(body.max_completion_tokens, reasoning ? 512 : undefined, model);
    assert.equal(body.max_tokens, reasoning ? undefined : 512, model);
    assert.equal(body.reasoning_effort, reasoning ? 'high' : undefined, model);
  }
  assert.equal(R.supportsReasoning('anthropic', 'gpt-5'), false);
});

test('parseReply per protocol, reasoning-only replies and broken arguments', () => {
  assert.deepEqual(R.parseReply('anthropic', { content: [{ type: 'text', text: 'a' }, { type: 'tool_use', id: 't', name: 'n' }, { type: 'text', text: 'b' }] }),
    { text: 'ab', calls: [{ id: 't', name: 'n', arguments: {} }] });
  const g = R.parseReply('gemini', { candidates: [{ content: { parts: [{ text: '想', thought: true }, { text: '答' }, { functionCall: { name: 'x', args: { k: 1 } } }, { functionCall: { id: 'p', name: 'y' } }] } }] });
  assert.equal(g.text, '答');
  assert.deepEqual(g.calls, [{ id: 'gemini-0', name: 'x', arguments: { k: 1 } }, { id: 'p', providerCallId: 'p', name: 'y', arguments: {} }]);
  assert.equal(R.parseReply('openai', { choices: [{ message: { content: [{ text: 'x' }, { text: 'y' }] } }] }).text, 'xy');
  assert.equal(R.parseReply('openai', { choices: [{ message: { content: '', reasoning_content: '我在想' } }] }).text,
    '（模型只给了思考过程，没给出正式回答，可能是字数上限不够）\n我在想');
  assert.deepEqual(R.parseReply('openai', { choices: [{ message: { tool_calls: [{ id: 'c', function: { name: 'f', arguments: '' } }] } }] }).calls,
    [{ id: 'c', name: 'f', arguments: {} }]);
  assert.throws(() => R.parseReply('openai', { choices: [{ message: { tool_calls: [{ id: 'c', function: { name: 'f', arguments: '{bad' } }] } }] }), { code: 'ASSISTANT_TOOL_ARGUMENTS' });
  for (const [p, d] of [['openai', { choices: [{ message: { content: '  ' } }] }], ['anthropic', {}], ['gemini', { candidates: [] }]]) {
    assert.throws(() => R.parseReply(p, d), { code: 'ASSISTANT_EMPTY_REPLY' }, p);
  }
});

test('parseSse: stray data lines make one reply with merged tool-call fragments', () => {
  const lines = [
    ': keep-alive', 'data: {"choices":[{"delta":{"content":"你"}}]}', 'data: not json',
    'data: {"choices":[{"delta":{"content":"好","reasoning_content":"r"}}]}',
    'data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"look","arguments":"{\\"a\\""}}]}}]}',
    'data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]}',
    'data: {"choices":[{"delta":{"tool_calls":[{"function":{"name":"other","arguments":"{}"}}]}}]}',
    'data:', 'data: [DONE]',
  ].join('\n');
  const r = R.parseSse(lines);
  assert.deepEqual(r.choices[0].message.tool_calls, [
    { id: 'c1', type: 'function', function: { name: 'look', arguments: '{"a":1}' } },
    { id: '', type: 'function', function: { name: 'other', arguments: '{}' } },
  ]);
  assert.equal(r.choices[0].message.content, '你好');
  assert.deepEqual(R.parseReply('openai', r).calls[0].arguments, { a: 1 });
  assert.deepEqual(R.parseSse('data: {"error":{"message":"quota"}}\ndata: {"choices":[{"delta":{"content":"x"}}]}'), { error: { message: 'quota' } });
  for (const none of ['<html>', 'data: [DONE]', 'data: {"choices":[]}', '']) assert.equal(R.parseSse(none), null, none);
});

test('explain names the cause per status, what the provider said and the real address', () => {
  const cases = [
    [401, 'Key 不对'], [403, 'Key 不对'], [404, '地址或模型名不对'], [400, '服务商不接受'], [422, '服务商不接受'],
    [402, '额度用完了'], [429, '额度用完了'], [500, '服务商那边出错了'], [503, '服务商那边出错了'], [418, '服务商拒绝了请求'],
  ];
  for (const [status, hint] of cases) {
    const t = R.explain(status, '', 'https://h.test/v1/chat/completions');
    assert.ok(t.startsWith('连接失败（' + status + '）：' + hint), t);
    assert.ok(t.endsWith('。实际请求地址：https://h.test/v1/chat/completions'), t);
    assert.ok(!t.includes('服务商原话'), t);
  }
  const said = R.explain(401, 'x'.repeat(300), 'u');
  assert.ok(said.includes('服务商原话：' + 'x'.repeat(200) + '。实际请求地址：u'));
  assert.ok(R.explain(404, '', 'u').includes('（例如 https://'));
});

test('classifyModels hides image and embedding ids, ranks the rest and finds the list in every wrapper', () => {
  const data = { data: [
    { id: 'gpt-image-1' }, { id: 'text-embedding-3' }, { id: 'dall-e-3' }, { id: 'dalle3' }, { id: 'whisper-1' }, { id: 'flux-dev' },
    { id: 'gpt-4o' }, { id: 'deepseek-chat' }, 'models/gemini-2.5-flash', { name: 'gemini-pro-x', supportedGenerationMethods: ['embedContent'] },
    { model: 'zeta' }, { id: 'gpt-4o' }, { id: '' }, { id: 'my-own' },
  ] };
  const rows = R.classifyModels(data, [{ match: 'zeta', tags: ['自家'], rank: 1 }, { match: '(', rank: 0 }, { match: 'a'.repeat(200), rank: 0 }]);
  assert.deepEqual(rows.map((r) => [r.id, r.rank]), [['zeta', 1], ['gpt-4o', 10], ['deepseek-chat', 20], ['gemini-2.5-flash', 20], ['my-own', 50]]);
  assert.deepEqual(rows[1].tags, ['适合复杂分析', '费用通常较高']);
  for (const wrapped of [['a-model'], { models: ['a-model'] }, { result: ['a-model'] }, { list: ['a-model'] }, { data: { data: ['a-model'] } }, { data: { list: ['a-model'] } }, { data: { models: ['a-model'] } }]) {
    assert.equal(R.classifyModels(wrapped)[0].id, 'a-model', JSON.stringify(wrapped));
  }
  assert.deepEqual(R.classifyModels(['sdxl-turbo', 'tts-1']).map((r) => [r.id, r.tags[0], r.rank]), [['sdxl-turbo', '没认出类型', 90], ['tts-1', '没认出类型', 90]]);
  assert.throws(() => R.classifyModels({ nothing: 1 }), { code: 'ASSISTANT_MODELS_INVALID', message: '服务商返回的模型列表无法识别' });
});

test('scrub hides key-named fields, bearer values, assignments and the longest secret first', () => {
  const value = {
    token: 'abc', apiKey: 'x', api_key: 'x', 'x-api-key': 'x', myPassword: 'x', client_secret: 'x', authorization: 'x', access_token: 'x', refreshToken: 'x', Cookie: 'x', credential: 'x',
    tokens: 12, __proto__x: 'keep', list: ['Bearer abcdefgh12', 'sk-abcdefghijkl12', 'api_key: "abcdef1"', '"password"="hunter22"', 'cookie=\'abcdefg\''],
    nested: { note: 'my key is SECRETSECRET and SECRET' },
  };
  const out = R.scrub(value, ['SECRET', 'SECRETSECRET', 'abc']);
  for (const k of ['token', 'apiKey', 'api_key', 'x-api-key', 'myPassword', 'client_secret', 'authorization', 'access_token', 'refreshToken', 'Cookie', 'credential']) assert.equal(out[k], '[已隐藏]', k);
  assert.equal(out.tokens, 12);
  assert.deepEqual(out.list, ['Bearer [已隐藏]', '[已隐藏]', 'api_key: "[已隐藏]"', '"password"="[已隐藏]"', 'cookie=\'[已隐藏]\'']);
  // The longer secret goes first: the short one inside it must not leave a visible tail.
  assert.equal(out.nested.note, 'my key is [已隐藏] and [已隐藏]');
  const poisoned = JSON.parse('{"__proto__":{"polluted":1},"constructor":1,"prototype":2,"ok":true}');
  assert.deepEqual(R.scrub(poisoned, []), { ok: true });
  assert.equal(R.scrub('Bearer short', []), 'Bearer short');
  assert.equal(R.scrub(5, ['xx']), 5);
});

test('toolImage accepts only the three picture types with clean base64 of bounded size', () => {
  assert.deepEqual(R.toolImage({ mime: 'image/webp', base64: 'QUJD+/=' }), { mime: 'image/webp', base64: 'QUJD+/=' });
  for (const bad of [null, { mime: 'image/gif', base64: 'QQ==' }, { mime: 'image/png', base64: '' }, { mime: 'image/png', base64: 'QQ==\n' }, { mime: 'image/png', base64: 'A'.repeat(8 * 1024 * 1024 + 1) }]) {
    assert.equal(R.toolImage(bad), null);
  }
});
