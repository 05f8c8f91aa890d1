// The pure parts of the provider block: model-list addresses and authentication, the model
// list answer, image-model guesses, the balance rules of AJI, MOMO and GRS, slot names and
// order, custom-channel profiles, the recommended-provider validators and the price lookups.
// Every request goes to a recording relay object; nothing leaves the machine.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages } from './lib/page.mjs';
import { fakeRelay } from './lib/service-fakes.mjs';
afterEach(closeAllPages);

const plain = (v) => JSON.parse(JSON.stringify(v));
function page(before) {
  return makePage({
    before: (w) => { w.K4_NO_AUTO_REFRESH = true; if (before) before(w); },
    scripts: ['settings/provider-connections.js', 'settings/provider-probe.js', 'settings/provider-models.js', 'settings/provider-balance.js',
      'settings/compute-slots.js', 'settings/other-profiles.js', 'settings/aji-prices.js', 'settings/supplier-models.js'],
  }).window;
}
async function rejects(promise) { try { await promise; } catch (e) { return { code: e.code, message: e.message }; } return null; }

test('model-list request: address, authentication and refused configurations', () => {
  const w = page();
  const P = w.K4ProviderProbe;
  const rows = [
    [{ baseUrl: 'https://r.test/v1/chat/completions', protocol: 'openai' }, 'https://r.test/v1/models', { Authorization: 'Bearer sk-1' }],
    [{ baseUrl: 'https://r.test/v1/images/generations', protocol: 'openai' }, 'https://r.test/v1/models'],
    [{ baseUrl: 'https://r.test/V1/Images/Edits/', protocol: 'openai' }, 'https://r.test/V1/models'],
    [{ baseUrl: 'https://r.test', protocol: 'gemini' }, 'https://r.test/v1beta/models'],
    [{ baseUrl: 'https://r.test/', protocol: 'openai' }, 'https://r.test/v1/models'],
    [{ baseUrl: 'https://r.test/api/v2beta3/models', protocol: 'gemini' }, 'https://r.test/api/v2beta3/models'],
    [{ baseUrl: 'https://r.test', protocol: 'gemini', authMode: 'query' }, 'https://r.test/v1beta/models?key=sk-1', {}],
    [{ baseUrl: 'https://r.test', protocol: 'gemini', authMode: 'x-goog-api-key' }, 'https://r.test/v1beta/models', { 'x-goog-api-key': 'sk-1' }],
  ];
  for (const [config, url, auth] of rows) {
    const r = P.request({ apiKey: 'sk-1', ...config });
    assert.equal(r.url, url, JSON.stringify(config));
    assert.equal(r.headers.Accept, 'application/json');
    assert.equal(r.direct, true);
    assert.equal(r.timeoutMs, 15000);
    if (auth) assert.deepEqual(plain(Object.fromEntries(Object.entries(r.headers).filter(([k]) => k !== 'Accept'))), auth, url);
  }
  const refused = [
    [{ baseUrl: 'https://r.test', protocol: 'openai', authMode: 'x-goog-api-key' }, '请核对当前协议的鉴权方式'],
    [{ baseUrl: 'https://r.test', authMode: 'basic' }, '请核对当前协议的鉴权方式'],
    [{ baseUrl: 'https://r.test', protocol: 'anthropic' }, '请选择 Gemini 或 OpenAI 图像协议'],
    [{ baseUrl: '' }, '请先填写完整的服务地址'],
    [{ baseUrl: 'https://u:p@r.test' }, '服务地址不得包含账号、查询参数或片段；请将 Key 填入专用输入框'],
    [{ baseUrl: 'https://r.test/?key=abc' }, '服务地址不得包含账号、查询参数或片段；请将 Key 填入专用输入框'],
    [{ baseUrl: 'ftp://r.test' }, '服务地址不得包含账号、查询参数或片段；请将 Key 填入专用输入框'],
    [{ baseUrl: 'https://r.test', apiKey: ' ' }, '请先填写当前服务商的 API Key'],
  ];
  for (const [config, message] of refused) {
    assert.throws(() => P.request({ apiKey: 'sk-1', ...config }), (e) => e.code === 'PROVIDER_TEST_FAILED' && e.message === message, JSON.stringify(config));
  }
  // Gemini's own version replaces an OpenAI-style "/v1", as the run's address does.
  assert.equal(P.endpoint('https://r.test/v1', 'gemini', 'generate', 'models/gemini-x'), 'https://r.test/v1beta/models/gemini-x:generateContent');
  assert.equal(P.endpoint('https://r.test/v1beta', 'gemini', 'generate', 'gemini-x'), 'https://r.test/v1beta/models/gemini-x:generateContent');
  assert.throws(() => P.endpoint('https://u:p@r.test', 'openai', 'list'), (e) => e.code === 'ASSISTANT_URL_INVALID');
});

test('model-list answer: rows of every shape, duplicates dropped, pages and errors refused, cancel and guard', async () => {
  const w = page();
  const answer = { value: null };
  const http = fakeRelay({ 'GET /v1/models': () => answer.value });
  const probe = w.K4ProviderProbe.create({ http });
  const cfg = { baseUrl: 'https://r.test', apiKey: 'sk-1', protocol: 'openai' };
  const ids = Array.from({ length: 40 }, (_, i) => (i < 5 ? 'img-flux-' + i : 'chat-' + i));
  const cases = [
    [{ json: { data: ids.map((id) => ({ id })) } }, { count: 40 }],
    [{ json: ['a', 'a', { name: 'b' }] }, { count: 2, models: ['a', 'b'] }],
    [{ json: { models: [{ id: 'x' }] } }, { count: 1 }],
    [{ body: '<html>hi</html>' }, { message: '服务返回了网页或无法识别的数据；请核对 API 地址' }],
    [{ json: { data: [], error: null } }, { message: '服务未返回模型列表；当前测试无法确认连接，请核对服务商接口说明' }],
    [{ json: { data: ['a'], error: { message: 'no' } } }, { message: '服务未返回模型列表；当前测试无法确认连接，请核对服务商接口说明' }],
    [{ json: { data: [{ id: '' }] } }, { message: '服务返回的模型列表格式不正确' }],
    [{ status: 401, json: {} }, { message: '模型列表接口返回 HTTP 401；请核对地址、Key 与协议' }],
  ];
  for (const [reply, want] of cases) {
    answer.value = reply;
    if (want.count !== undefined) {
      const r = await probe.test(cfg);
      assert.equal(r.kind, 'model-list');
      assert.equal(r.count, want.count);
      assert.equal(r.message, '模型列表接口响应正常（' + want.count + ' 项）；未验证图像生成或实际费用');
      if (want.models) assert.deepEqual(plain(r.models), want.models);
    } else assert.deepEqual(await rejects(probe.test(cfg)), { code: 'PROVIDER_TEST_FAILED', message: want.message }, JSON.stringify(reply));
  }
  assert.match(http.requests[0].requestId, /^provider-probe-\d+-\d+$/);

  // A guard that throws keeps its own error; a network failure becomes the generic text.
  answer.value = { json: ['a'] };
  const stale = Object.assign(new Error('账号或连接已变化，旧测试结果已丢弃'), { code: 'PROVIDER_TEST_FAILED' });
  assert.equal((await rejects(probe.test(cfg, () => { throw stale; }))).message, stale.message);
  const broken = w.K4ProviderProbe.create({ http: { fetch: async () => { throw new Error('socket'); } } });
  assert.equal((await rejects(broken.test(cfg))).message, '连接测试未完成，请检查网络与服务地址后重试');

  // One at a time; cancel rejects the running test as cancelled.
  let release;
  const slow = w.K4ProviderProbe.create({ http: { fetch: () => new Promise((_, reject) => { release = reject; }), cancel: () => release(new Error('已取消')) } });
  const running = slow.test(cfg);
  assert.equal(slow.busy(), true);
  assert.equal((await rejects(slow.test(cfg))).message, '连接测试正在进行，请先等待或取消');
  slow.cancel();
  assert.deepEqual(await rejects(running), { code: 'PROVIDER_TEST_CANCELLED', message: '连接测试已取消' });
  assert.equal(slow.busy(), false);
});

test('model classification and grouping, and the per-slot store with its change report', () => {
  const w = page();
  const M = w.K4ProviderModels;
  const rows = [['AJbanana3', 'image'], ['gpt-image-2', 'image'], ['DALL E 3', 'image'], ['dall-e-3', 'image'], ['Stable-Diffusion-XL', 'image'],
    ['qwenimage', 'image'], ['kolors-v1', 'image'], ['midjourney', 'image'], ['seedream-4', 'image'], ['FLUX.1', 'image'],
    ['text-embedding-3', 'other'], ['image-ocr', 'other'], ['tts-1', 'other'], ['gpt-4o-mini-tts', 'other'], ['whisper-1', 'other'],
    ['image-classifier', 'other'], ['vision only banana', 'image'], ['visiononly-banana', 'other'], ['gpt-4o', 'other'], ['', 'skip'], ['  ', 'skip']];
  for (const [id, kind] of rows) assert.equal(M.classify(id), kind, id);
  const g = M.group(['b-image', 'A-image', 'zeta', 'alpha', 'b-image']);
  assert.deepEqual(plain(g), { image: ['A-image', 'b-image'], other: ['alpha', 'zeta'], total: 4, imageCount: 2, otherCount: 2 });

  assert.deepEqual(plain(M.save('aji', [' a ', 'b', 'b'])), { gone: [], added: [], firstTime: true });
  assert.deepEqual(plain(M.save('aji', ['b', 'c'])), { gone: ['a'], added: ['c'], firstTime: false });
  M.save('momo', ['m1']);
  assert.deepEqual(plain(M.modelsFor('aji')), ['b', 'c'], 'the lists of two slots are never mixed');
  assert.deepEqual(plain(M.modelsFor('momo')), ['m1']);
  assert.equal(M.metaFor('grs'), null);
  assert.ok(JSON.parse(w.localStorage.getItem('k4.providerModels.v1')).aji.at);
});

test('balance rules: AJI rate fallback, MOMO amount choice, GRS answers, 429, foreign JSON and refused slots', async () => {
  const w = page();
  const reply = {};
  const http = fakeRelay({
    'GET /api/status': () => reply.status || { status: 500, json: {} },
    'GET /api/usage/token': () => reply.aji,
    'GET /api/usage/token/': () => reply.momo,
    'POST /client/openapi/getAPIKeyCredits': () => reply.grs,
  });
  const B = w.K4ProviderBalance.create({ http });
  let n = 0;
  // Each case on its own address, so the cached rate of one never serves another.
  const run = (slot, extra) => B.check({ connectionSlot: slot, baseUrl: 'https://b' + (++n) + '.test/', apiKey: 'sk-9', ...extra });

  reply.aji = { json: { data: { total_available: 1000000 } } };
  const aji = await run('aji');
  assert.equal(aji.amount, 2, 'a failing rate route gives 500000');
  assert.equal(aji.quotaPerUnit, 500000);
  assert.equal(aji.unit, 'usd');
  reply.status = { json: { data: { quota_per_unit: 250000 } } };
  assert.equal((await run('aji')).amount, 4);
  reply.aji = { json: { data: { credits: 3 } } };
  assert.equal((await rejects(run('aji'))).message, '这个地址没有返回阿吉的余额格式');

  const momo = [
    [{ balance_usd: 197.23, owner_balance_usd: 922138 }, 197.23, 'balance_usd'],
    [{ balance_usd: 3, unlimited_quota: true, owner_balance_usd: 88 }, 88, 'owner(unlimited)'],
    [{ balance_usd: 20, owner_balance_usd: 5 }, 5, 'owner(lower)'],
    [{ remain_quota: 500000 }, 2, 'remain_quota'],
    [{ balance_usd: '', owner_quota: 1000000 }, 4, 'owner_balance_usd'],
  ];
  for (const [data, amount, source] of momo) {
    reply.momo = { json: { data } };
    const r = await run('momo');
    assert.equal(r.amount, amount, JSON.stringify(data));
    assert.equal(r.source, source, JSON.stringify(data));
  }
  reply.momo = { json: { balance_usd: 7, expires_at: '2027-01-02T00:00:00Z' } };
  assert.equal((await run('momo')).expiresAt, '2027-01-02T00:00:00Z', 'fields are read from the body without data');
  reply.momo = { json: { data: { name: 'x' } } };
  assert.equal((await rejects(run('momo'))).message, '这个地址没有返回可识别的余额字段');

  reply.grs = { json: { code: 0, data: { credits: 12345.6 } } };
  const grs = await run('grs');
  assert.deepEqual([grs.unit, grs.amount], ['pts', 12345.6]);
  const sent = http.requests.at(-1);
  assert.deepEqual([sent.method, sent.json, sent.headers.Authorization, sent.headers['Content-Type']], ['POST', { apiKey: 'sk-9' }, undefined, 'application/json']);
  reply.grs = { json: { code: 1, msg: 'key 无效'.padEnd(80, '!') } };
  assert.equal((await rejects(run('grs'))).message, '积分查询返回异常：' + 'key 无效'.padEnd(80, '!').slice(0, 60));
  reply.grs = { json: { code: 0, data: { credits: 'many' } } };
  assert.equal((await rejects(run('grs'))).message, '积分数据无法识别');

  reply.momo = { status: 429, json: {} };
  assert.deepEqual(await rejects(run('momo')), { code: 'PROVIDER_BALANCE_RATE_LIMITED', message: '查余额太频繁了，服务商暂时不让查（HTTP 429）。过半分钟再点；不影响出图' });
  reply.momo = { body: '<html>' };
  assert.equal((await rejects(run('momo'))).message, '余额接口返回了网页或无法识别的数据');

  const before = http.requests.length;
  assert.equal((await rejects(run('other'))).message, '这个连接不提供余额查询');
  assert.equal((await rejects(run('aji', { baseUrl: '' }))).message, '请先填写服务地址');
  assert.equal((await rejects(run('aji', { baseUrl: 'https://a.test/?x=1' }))).message, '服务地址不得包含账号、查询参数或片段');
  assert.equal((await rejects(run('aji', { apiKey: '' }))).message, '请先填写当前服务商的 API Key');
  assert.equal(http.requests.length, before, 'refused configurations send nothing');
  assert.equal(w.K4ProviderBalance.canQuery('other'), false);
  assert.equal(w.K4ProviderBalance.canQuery('grs'), true);
});

test('compute slots: names, hidden models, order, moves and the next slot', () => {
  const w = page();
  const C = w.K4ComputeSlots;
  const ids = ['m1', 'm2', 'm3'];
  let prefs = C.setHidden({}, 'aji', 'm1', true, ids);
  prefs = C.setHidden(prefs, 'aji', 'm2', true, ids);
  assert.throws(() => C.setHidden(prefs, 'aji', 'm3', true, ids), (e) => e.code === 'COMPUTE_SLOT_EMPTY' && e.message === '至少要露出一个模型');
  assert.deepEqual(plain(C.prefsOf(C.setHidden(prefs, 'aji', 'm1', false, ids), 'aji').hidden), ['m2']);
  prefs = C.setModelName(prefs, 'aji', 'm3', ' <b>主力</b>\u0001 ');
  const rows = [['m1', 'm1', 'image'], ['m2', 'm2', 'image'], ['m3', 'm3', 'other']];
  assert.deepEqual(plain(C.applyModels(rows, prefs.aji, 'm1')), [['m1', 'm1', 'image'], ['m3', 'b主力/b', 'other']], 'the current model stays though hidden');
  assert.deepEqual(plain(C.applyModels([['m1', 'm1']], { hidden: ['m1'] }, '')), [['m1', 'm1']], 'the menu is never empty');

  const names = C.setSlotName({}, 'momo', 'x'.repeat(30));
  assert.equal(C.name(names, 'momo'), 'x'.repeat(20));
  assert.equal(C.labelWithOrigin(names, 'momo', 'MOMO · 墨墨'), 'x'.repeat(20) + '（MOMO · 墨墨）');
  assert.equal(C.labelWithOrigin({}, 'aji', 'AJI · 阿吉'), 'AJI · 阿吉');
  assert.deepEqual(plain(C.setSlotName(names, 'momo', '  ')), {});
  assert.deepEqual(plain(C.reset(prefs, names, 'aji')), { prefs: {}, names: plain(names) });

  const orders = [[['other', 'other', 'x'], ['other', 'aji', 'momo', 'grs']], [null, ['aji', 'momo', 'grs', 'other']], [['grs'], ['grs', 'aji', 'momo', 'other']]];
  for (const [stored, want] of orders) assert.deepEqual(plain(C.order(stored)), want, JSON.stringify(stored));
  assert.deepEqual(plain(C.move(['aji', 'momo', 'grs', 'other'], 'grs', -1)), ['aji', 'grs', 'momo', 'other']);
  assert.deepEqual(plain(C.move(['aji', 'momo', 'grs', 'other'], 'aji', -1)), ['aji', 'momo', 'grs', 'other']);
  assert.equal(C.next(['aji', 'momo', 'grs', 'other'], 'other'), 'aji', 'the last slot wraps to the first');
  assert.equal(C.next(['momo', 'aji'], 'aji'), 'grs');
  assert.equal(C.next([], 'qwen'), 'aji');
});

test('profiles: first use, default names, switching, saving, renaming, removing and the key text', () => {
  const w = page();
  const O = w.K4OtherProfiles;
  const live = { url: 'https://relay.one:8443/v1', key: 'k-one', protocol: 'openai', authMode: 'bearer', models: ['a'] };
  const first = O.ensure({ profiles: [], live, keys: {} });
  assert.deepEqual(plain(first.profiles.map((p) => [p.id, p.name])), [['p1', 'relay.one:8443']]);

  let s = O.ensure({ live: { url: '' } });
  assert.equal(s.profiles[0].name, '方案 1');
  s = O.saveAs(s, '');
  s = O.saveAs(s, '');
  assert.deepEqual(plain(s.profiles.map((p) => p.name)), ['方案 1', '方案 2', '方案 3']);
  assert.match(s.active, /^p[0-9a-z]+$/);

  s = O.ensure({ profiles: [{ id: 'p1', name: 'one', url: 'https://one.test' }], active: 'p1', live, keys: {} });
  s = O.saveAs(s, 'two');
  s.live = { url: 'https://two.test', key: 'k-two', protocol: 'gemini', authMode: 'query', models: ['b', 'c'] };
  s = O.switchTo(s, 'p1');
  assert.deepEqual(plain(s.live), live, 'a switch loads address, key, protocol and models together');
  const two = s.profiles.find((p) => p.name === 'two');
  assert.deepEqual(plain([two.url, two.authMode, two.models, s.keys[two.id]]), ['https://two.test', 'query', ['b', 'c'], 'k-two'], 'the left profile was captured');
  assert.throws(() => O.rename(s, 'p1', 'two'), /已经有叫「two」的方案了/);
  assert.throws(() => O.rename(s, 'p1', ' \u0002 '), /方案名称不能为空/);
  assert.throws(() => O.rename(s, 'p1', 'x'.repeat(41)), /方案名称最多 40 个字/);
  assert.throws(() => O.switchTo(s, 'gone'), (e) => e.code === 'OTHER_PROFILE_INVALID' && e.message === '找不到这个方案，可能已经删掉了');
  s = O.remove(s, 'p1');
  assert.deepEqual([s.active, s.live.key, 'p1' in s.keys], [two.id, 'k-two', false]);
  assert.throws(() => O.remove(s, two.id), /至少要留一套方案/);

  let many = O.ensure({ live: { url: '' } });
  for (let i = 1; i < O.MAX_PROFILES; i++) many = O.saveAs(many, '');
  assert.throws(() => O.saveAs(many, ''), /最多存 20 套方案，先删掉不用的/);
  assert.equal(O.stringifyKeys({ a: '', b: '' }), '');
  assert.deepEqual(plain(O.parseKeys(O.stringifyKeys({ a: 'k', b: '' }))), { a: 'k' });
  assert.deepEqual(plain(O.parseKeys('not json')), {});
});

test('recommended providers: addresses, links, prices, the answer as a whole and adoption', () => {
  const w = page();
  const C = w.K4ProviderConnections;
  const urls = [['https://api.aji.test/', 'https://api.aji.test'], ['', ''], [null, '']];
  for (const [v, want] of urls) assert.equal(C.safeUrl(v), want);
  for (const bad of ['http://a.test', 'https://u@a.test', 'https://a.test/?q=1', 'https://a.test/#x', 'https://a.test:0', 'https://a .test']) {
    assert.throws(() => C.safeUrl(bad), (e) => e.code === 'PROVIDER_CATALOG_INVALID', bad);
  }
  assert.throws(() => C.safeUrl(5), /服务地址必须是文本/);
  const links = [['https://shop.test/item?id=7', 'https://shop.test/item?id=7'], ['https://me@shop.test/', ''], ['https://localhost/', ''], ['http://shop.test/', ''], [' https://shop.test/a ', 'https://shop.test/a'], [7, '']];
  for (const [v, want] of links) assert.equal(C.linkUrl(v), want, String(v));

  const price = { amount: 0.05, currency: 'USD', unit: '张', source: '官网', updatedAt: '2026-12-01T08:00:00+08:00' };
  const entry = (extra) => ({ id: 'aji', recommended: true, apiUrl: 'https://api.aji.test', buyUrl: 'https://me@shop.test/', price, ...extra });
  const ok = C.catalog({ providers: [entry(), { id: 'momo', recommended: false }] });
  assert.equal(ok.length, 1, 'only recommended entries remain');
  assert.deepEqual(plain([ok[0].name, ok[0].buyUrl, ok[0].price.amount]), ['AJI · 阿吉', '', 0.05], 'a bad link is dropped and the entry stays');
  const refused = [
    [{ providers: [entry({ price: { ...price, updatedAt: '2026-12-01T08:00:00' } })] }, '公开价格缺少金额、币种、单位、来源或有效更新时间'],
    [{ providers: [entry({ price: { ...price, amount: -1 } })] }, '公开价格缺少金额、币种、单位、来源或有效更新时间'],
    [{ providers: [entry({ price: { ...price, extra: 1 } })] }, '公开价格格式无效'],
    [{ providers: [entry({ protocol: 'claude' })] }, '推荐协议无效'],
    [{ providers: [entry({ id: 'grs' })] }, '推荐服务商编号或状态无效'],
    [{ providers: [entry({ contact: 'x'.repeat(1001) })] }, '推荐资料字段格式无效'],
    [{ providers: [entry(), entry()] }, '后台推荐列表存在重复服务商'],
    [{ providers: Array(21).fill(entry()) }, '后台推荐列表格式无效'],
    [{}, '后台推荐列表格式无效'],
  ];
  for (const [answer, message] of refused) assert.throws(() => C.catalog(answer), (e) => e.code === 'PROVIDER_CATALOG_INVALID' && e.message === message, message);
  assert.deepEqual(plain(C.publicItem(entry({ price: null })).price), { amount: null, currency: '', unit: '', source: '', updatedAt: '' });

  const adopt = C.adoption({ ajiUrl: 'https://old.test', ajiKey: 'sk-old', ajiProtocol: 'gemini' }, { id: 'aji', apiUrl: 'https://api.aji.test', protocol: 'openai' });
  assert.deepEqual(plain(adopt), { patch: { provider: 'aji', ajiUrl: 'https://api.aji.test', ajiProtocol: 'openai', ajiAuthMode: 'bearer', ajiKey: '' }, clearsKey: true, previousUrl: 'https://old.test', nextUrl: 'https://api.aji.test' });
  const same = C.adoption({ ajiUrl: 'https://api.aji.test/', ajiKey: 'sk' }, { id: 'aji', apiUrl: 'https://api.aji.test', protocol: '' });
  assert.deepEqual(plain([same.patch, same.clearsKey]), [{ provider: 'aji', ajiUrl: 'https://api.aji.test' }, false]);
  assert.throws(() => C.adoption({}, { id: 'momo', apiUrl: '' }), /后台尚未发布该服务商地址/);
});

test('prices: AJI list by request name and size, supplier request names and tier prices', async () => {
  const rows = [{ model: 'AJbanana3-2k', name: 'Pro 2K', price: 0.2 }, { model: 'AJbanana3', price: 0.1 }, { model: 'cheap', price: -1 }, { model: '', price: 1 }, { model: 'free', price: 0 }];
  const http = fakeRelay({
    'GET /v1/public/aji-prices': () => ({ json: { rows, updatedAt: '2026-12-01T00:00:00Z' } }),
    'GET /v1/public/provider-models': (req) => (req.query.provider === 'aji' ? { json: { models: [
      { id: 'AJbanana3', sizes: ['1K', '2K', '4K'], suffixMode: 'append', suffixCase: 'lower', prices: { '1K': 0.1, '2K': 0.2, '4K': null } },
      { id: 'flat', sizes: ['1K'], prices: { '1K': 0.05 } },
      { id: 'ajbanana3' }, { id: 'has space' },
    ] } } : { status: 404, json: {} }),
  });
  const w = page();
  w.K4AjiPrices.configure({ http, baseUrl: () => 'https://svc.test/' });
  w.K4SupplierModels.configure({ http, baseUrl: () => 'https://svc.test' });
  const events = [];
  for (const name of ['lumivander:aji-prices-updated', 'lumivander:supplier-models', 'lumivander:records-changed']) w.addEventListener(name, () => events.push(name));

  const A = w.K4AjiPrices;
  assert.equal(A.priceFor('AJbanana3', '2K'), null, 'no price before the list');
  await A.refresh();
  const priced = [['AJbanana3', '2K', 0.2], ['ajbanana3', '4K', 0.1], ['AJbanana3-2K', '1K', 0.2], ['cheap', '1K', null], ['free', '', 0]];
  for (const [model, size, want] of priced) assert.equal(A.priceFor(model, size)?.price ?? null, want, model + ' ' + size);
  assert.equal(A.state().source, 'live');
  assert.equal(http.requests[0].url, 'https://svc.test/v1/public/aji-prices');
  assert.deepEqual(events.splice(0), ['lumivander:aji-prices-updated', 'lumivander:records-changed']);

  const S = w.K4SupplierModels;
  assert.equal(await S.refresh('momo'), null, 'an older service answering 404 keeps the stored catalogue');
  await S.refresh('aji');
  assert.deepEqual(plain(S.modelsFor('aji').map((m) => m.id)), ['AJbanana3', 'flat'], 'ids unique ignoring case, none with blanks');
  assert.deepEqual(events.splice(0), ['lumivander:supplier-models', 'lumivander:records-changed']);
  await S.refresh('aji');
  assert.deepEqual(events, [], 'an unchanged list fires nothing');
  assert.equal(S.requestId('aji', 'AJbanana3', '2K'), 'AJbanana3-2k');
  assert.equal(S.requestId('aji', 'flat', '2K'), 'flat');
  assert.equal(S.requestId('aji', 'nobody', '2K'), null);
  assert.deepEqual(plain(S.priceFor('aji', 'flat', '4K')), { price: 0.05, model: 'flat', name: 'flat', size: '1K' }, 'a size the model lacks is priced at its own tier');
  assert.deepEqual(plain(S.priceFor('aji', 'AJbanana3-2k', '1K')), { price: 0.2, model: 'AJbanana3-2k', name: 'AJbanana3', size: '2K' }, 'the suffix decides the size');
  assert.equal(S.priceFor('aji', 'AJbanana3', '4K'), null, 'a missing price stays unknown');
  assert.equal(S.modelsFor('aji')[0].default, '2K');

  // A failed refresh keeps the stored list and says so once on the console.
  const w2 = page((win) => win.localStorage.setItem('lumivander.k4.ajiPrices.v1', JSON.stringify({ rows, updatedAt: 'x', at: 1 })));
  w2.K4AjiPrices.configure({ http: fakeRelay({}), baseUrl: () => 'https://svc.test' });
  assert.equal(w2.K4AjiPrices.state().source, 'cache');
  const s = await w2.K4AjiPrices.refresh();
  assert.deepEqual([s.status, s.source, w2.K4AjiPrices.priceFor('AJbanana3', '2K').price], ['fail', 'cache', 0.2]);

  // Before the service client is there (no address yet) nothing reaches the relay: an address
  // of a path alone came back from it as a bare network error.
  const w3 = page();
  const none = fakeRelay({});
  w3.K4AjiPrices.configure({ http: none });
  w3.K4SupplierModels.configure({ http: none });
  const s3 = await w3.K4AjiPrices.refresh();
  assert.deepEqual([s3.status, s3.error], ['fail', '还不知道 K4 服务的地址']);
  assert.equal(await w3.K4SupplierModels.refresh('aji'), null);
  assert.deepEqual(none.requests, []);
});
