// Provider connections (migration, resolution, runtime patch), the line race with a balance
// client the test drives on a fake clock, the status line, and the balance probe of one line
// against a stand-in relay.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages } from './lib/page.mjs';
import { installClock, flush } from './lib/link-page.mjs';
import { fakeRelay } from './lib/service-fakes.mjs';
afterEach(closeAllPages);

const plain = (v) => JSON.parse(JSON.stringify(v));
const LINES = ['https://l1.test', 'https://l2.test', 'https://l3.test'];

function page({ lines = LINES, fallback = { aji: [], momo: [] } } = {}) {
  let clock;
  const p = makePage({
    scripts: ['settings/provider-connections.js', 'settings/provider-balance.js', 'settings/provider-lines.js'],
    before: (w) => { clock = installClock(w); },
  });
  const w = p.window;
  const listed = { lines };
  w.K4ProviderLines.configure({
    fallback,
    backend: { request: async () => ({ urls: listed.lines.map((url) => ({ url })) }) },
  });
  return { ...p, w, clock, listed, C: w.K4ProviderConnections, L: w.K4ProviderLines };
}

// A balance client whose every line answers after its own delay on the page's clock.
function lineClient(w, answers) {
  const started = [];
  return {
    started,
    probe(config) {
      started.push({ url: config.baseUrl, at: w.Date.now() });
      const a = answers[config.baseUrl];
      if (!a) return new Promise(() => {});
      return new Promise((resolve, reject) => w.setTimeout(() => (a.reject ? reject(new Error(a.reject)) : resolve({ url: config.baseUrl, latencyMs: a.ms, ...a.reply })), a.ms));
    },
  };
}

async function runRace(p, answers, options = {}) {
  const balance = lineClient(p.w, answers);
  const racing = p.L.race(options.slot || 'aji', 'sk-test-123456', { balance, ...options });
  for (let i = 0; i < 140; i++) { await flush(); p.clock.advance(100); }
  return { result: plain(await racing), balance };
}

test('migrate: older slot names, legacy protocol within seven days, defaults for every slot', () => {
  const p = page();
  const now = 1_700_000_000_000;
  const legacy = (age, extra) => ({ version: 1, savedAt: now - age, connectionSlot: 'momo', protocol: 'openai', authMode: 'query', baseUrl: '', ...extra });
  const rows = [
    [{ provider: 'others' }, null, { provider: 'other' }],
    [{ provider: 'other', otherConnection: 'grs' }, null, { provider: 'grs' }],
    [{ provider: '', otherConnection: 'weird' }, null, { provider: 'aji', otherConnection: 'custom' }],
    [{ provider: 'momo' }, legacy(1000), { momoProtocol: 'openai', momoAuthMode: 'query', ajiProtocol: 'gemini' }],
    [{ provider: 'momo' }, legacy(604_800_001), { momoProtocol: 'gemini', momoAuthMode: 'bearer' }],
    [{ provider: 'momo' }, legacy(-5), { momoProtocol: 'gemini' }],
    [{ provider: 'momo', momoUrl: 'https://a.test' }, legacy(10, { baseUrl: 'https://b.test' }), { momoProtocol: 'gemini' }],
    [{ provider: 'aji' }, legacy(10), { ajiProtocol: 'gemini', momoProtocol: 'gemini' }],
    [{ provider: 'momo', connectionsVersion: 1 }, legacy(10), { momoProtocol: 'gemini' }],
  ];
  for (const [settings, old, expected] of rows) {
    const m = p.C.migrate(settings, old, now);
    for (const [k, v] of Object.entries(expected)) assert.equal(m[k], v, JSON.stringify(settings) + ' ' + k);
    assert.equal(m.connectionsVersion, 1);
  }
});

test('connection: AJI automatic uses the raced line only with a key; manual and other slots use their own address', async () => {
  const p = page({ fallback: { aji: ['https://fb.test'] } });
  const base = { provider: 'aji', ajiUrl: 'https://typed.test', ajiKey: '' };
  assert.equal(p.C.connection(base).url, 'https://typed.test', 'no key: the typed address');
  assert.equal(p.C.connection({ ...base, ajiUrl: '' }).url, '', 'an unconfigured slot never looks configured');
  const withKey = p.C.connection({ ...base, ajiKey: 'sk' });
  assert.deepEqual([withKey.url, withKey.lineMode], ['https://fb.test', 'auto'], 'before any race: the first fallback line');
  await runRace(p, { 'https://l2.test': { ms: 200, reply: { ok: true, amount: 4 } } });
  assert.equal(p.C.connection({ ...base, ajiKey: 'sk' }).url, 'https://l2.test');
  const manual = p.C.connection({ ...base, ajiKey: 'sk', ajiLineMode: 'manual' });
  assert.deepEqual([manual.url, manual.lineMode], ['https://typed.test', 'manual']);
  const other = p.C.connection({ provider: 'other', otherUrl: 'https://mine.test/v1', otherKey: 'k', otherProtocol: 'openai' });
  assert.deepEqual(plain(other), { provider: 'other', slot: 'other', url: 'https://mine.test/v1', lineMode: '', apiKey: 'k', protocol: 'openai', authMode: 'bearer' });
  assert.throws(() => p.C.connection({ provider: 'mystery' }), (e) => e.code === 'PROVIDER_CATALOG_INVALID' && e.message === '当前服务商配置无法识别，请重新选择连接');
});

test('runtimePatch keeps the endpoint only while slot, address and protocol stay', () => {
  const p = page();
  const s = { provider: 'other', otherUrl: 'https://mine.test', otherProtocol: 'openai' };
  const rt = { connectionSlot: 'other', baseUrl: 'https://mine.test', protocol: 'openai', endpoint: '/x' };
  assert.equal(p.C.runtimePatch(s, rt).endpoint, '/x');
  assert.equal(p.C.runtimePatch({ ...s, otherProtocol: 'gemini' }, rt).endpoint, '');
  assert.equal(p.C.runtimePatch(s, { ...rt, connectionSlot: undefined, provider: 'others' }).endpoint, '/x', '"others" reads as "other"');
  assert.equal(p.C.runtimePatch({ ...s, otherUrl: 'https://new.test' }, rt).endpoint, '');
});

test('race choice: the fastest line with balance, else a rate-limited one, else the fastest empty one, else none', async () => {
  const rows = [
    ['balances 0, 12, 3', { [LINES[0]]: { ms: 300, reply: { ok: true, amount: 0 } }, [LINES[1]]: { ms: 500, reply: { ok: true, amount: 12 } }, [LINES[2]]: { ms: 900, reply: { ok: true, amount: 3 } } },
      { url: LINES[1], state: 'ok', balance: 12, latencyMs: 500 }],
    ['all empty', { [LINES[0]]: { ms: 700, reply: { ok: true, amount: 0 } }, [LINES[1]]: { ms: 400, reply: { ok: true, amount: 0 } }, [LINES[2]]: { ms: 900, reply: { ok: true, amount: 0 } } },
      { url: LINES[1], state: 'empty', balance: 0 }],
    ['one rate-limited, others failing', { [LINES[0]]: { ms: 100, reply: { ok: false, error: 'HTTP 500' } }, [LINES[1]]: { ms: 600, reply: { ok: true, rateLimited: true, amount: null } }, [LINES[2]]: { ms: 50, reject: 'boom' } },
      { url: LINES[1], state: 'ok', balance: null }],
    ['an unlimited key counts as funded', { [LINES[0]]: { ms: 100, reply: { ok: true, amount: 0 } }, [LINES[1]]: { ms: 300, reply: { ok: true, amount: 0, unlimited: true } } },
      { url: LINES[1], state: 'ok' }],
    ['nobody answers', {}, { url: LINES[0], state: 'none', balance: null }],
  ];
  for (const [label, answers, expected] of rows) {
    const p = page();
    const { result } = await runRace(p, answers);
    for (const [k, v] of Object.entries(expected)) assert.equal(result[k], v, label + ': ' + k);
    assert.deepEqual(result.pool, LINES, label);
    assert.equal(result.tried.length, 3, label);
    assert.equal(plain(p.L.status('aji')).url, result.url, label + ': stored');
    assert.equal(JSON.parse(p.w.localStorage.getItem('k4.providerLines.v1')).aji.url, result.url, label + ': per machine');
  }
});

test('the status line says what the race found', async () => {
  const p = page();
  assert.equal(p.L.describe('aji'), '自动选线 · 还没测速（填好 Key 点「重新测速」）');
  await runRace(p, { [LINES[0]]: { ms: 300, reply: { ok: true, amount: 0 } }, [LINES[1]]: { ms: 500, reply: { ok: true, amount: 0 } }, [LINES[2]]: { ms: 50, reply: { ok: false, error: 'x' } } });
  assert.equal(p.L.describe('aji'), '自动选线 · l1.test · 300ms · 余额 ¥0.00（用完了） · 3 条参赛 2 条通过');
  const q = page();
  await runRace(q, {});
  assert.equal(q.L.describe('aji'), '没测出可用线路，先用 l1.test · 3 条参赛 0 条通过');
});

test('stagger: each line starts one step after the previous; the step shrinks with many lines; the race ends at 12 s', async () => {
  const many = Array.from({ length: 20 }, (_, i) => 'https://m' + i + '.test');
  for (const [lines, step] of [[LINES, 350], [many, 300]]) {
    const p = page({ lines });
    const { balance, result } = await runRace(p, {});
    const t0 = balance.started[0].at;
    assert.deepEqual(balance.started.map((s) => s.at - t0), lines.map((_, i) => i * step));
    assert.equal(result.state, 'none');
    assert.ok(result.tried.every((t) => !t.ok && t.error.includes('12 秒')));
  }
  const p = page();
  const { balance } = await runRace(p, {}, { staggerMs: 10 });
  assert.deepEqual(balance.started.map((s) => s.at - balance.started[0].at), [0, 10, 20]);
});

test('pool: service lines, then the last race, then fallback; unclean and repeated addresses dropped; at most 20', async () => {
  const p = page({ fallback: { aji: ['https://fb.test'] }, lines: ['https://A.test/', 'https://a.test', 'http://plain.test', 'https://x.test/p?q=1', 'https://b.test'] });
  assert.deepEqual(plain(await p.L.pool('aji')), ['https://A.test', 'https://b.test', 'https://fb.test']);
  p.listed.lines = Array.from({ length: 30 }, (_, i) => 'https://n' + i + '.test');
  assert.equal((await p.L.pool('aji')).length, 20);
  // A failing list keeps what this run already fetched.
  p.L.configure({ backend: { request: async () => { throw Object.assign(new Error('x'), { status: 500 }); } } });
  assert.equal((await p.L.pool('aji'))[0], 'https://n0.test');
  for (const [address, known] of [['', true], ['http://192.168.1.5:3000', true], ['https://N3.test/', true], ['https://fb.test', true], ['https://mine.test', false]]) {
    assert.equal(p.L.isPoolUrl('aji', address), known, address);
  }
});

test('AJI asks the older route when the current one answers 404; no key means no race', async () => {
  const p = page();
  const asked = [];
  p.L.configure({
    backend: {
      request: async (path) => {
        asked.push(path);
        if (path.startsWith('/v1/public/provider-endpoints')) throw Object.assign(new Error('nf'), { status: 404 });
        return { urls: [{ url: 'https://old.test' }] };
      },
    },
  });
  assert.equal((await p.L.pool('aji'))[0], 'https://old.test');
  assert.deepEqual(asked, ['/v1/public/provider-endpoints?provider=aji', '/v1/public/aji-urls']);
  assert.equal(await p.L.race('aji', '   '), null);
  assert.equal(await p.L.race('grs', 'k'), null);
});

test('balance probe: AJI amount by the relay rate (default when the rate fails), MOMO fields, 429 and foreign replies', async () => {
  const p = page();
  const probe = async (slot, routes, base = 'https://line.test') => {
    const http = fakeRelay(routes);
    const r = await p.w.K4ProviderBalance.create({ http }).probe({ connectionSlot: slot, baseUrl: base, apiKey: 'sk-1' }, { timeoutMs: 5000 });
    return { r: plain(r), http };
  };
  let { r, http } = await probe('aji', { 'GET /api/status': () => ({ json: { data: { quota_per_unit: 1000 } } }), 'GET /api/usage/token': () => ({ json: { data: { total_available: 2500 } } }) });
  assert.deepEqual([r.ok, r.amount, r.unit, r.url], [true, 2.5, 'usd', 'https://line.test']);
  const balanceReq = http.requests.find((q) => q.path === '/api/usage/token');
  assert.equal(balanceReq.headers.Authorization, 'Bearer sk-1');
  assert.equal(balanceReq.direct, true);
  assert.equal(balanceReq.timeoutMs, 5000);
  ({ r } = await probe('aji', { 'GET /api/status': () => ({ status: 500 }), 'GET /api/usage/token': () => ({ json: { data: { total_available: 1000000 } } }) }, 'https://norate.test'));
  assert.equal(r.amount, 2);
  ({ r } = await probe('aji', { 'GET /api/usage/token': () => ({ status: 429 }) }, 'https://busy.test'));
  assert.deepEqual([r.ok, r.rateLimited, r.amount], [true, true, null]);
  ({ r } = await probe('aji', { 'GET /api/usage/token': () => ({ json: { data: { balance_usd: 3 } } }) }, 'https://momo-like.test'));
  assert.deepEqual([r.ok, r.error], [false, '这个地址没有返回阿吉的余额格式']);
  ({ r } = await probe('aji', { 'GET /api/usage/token': () => ({ body: '<html>' }) }, 'https://web.test'));
  assert.equal(r.error, '余额接口返回了网页或无法识别的数据');
  ({ r } = await probe('aji', { 'GET /api/usage/token': () => { throw '连不上服务器: refused'; } }, 'https://down.test'));
  assert.deepEqual([r.ok, r.error], [false, '连不上服务器: refused']);

  const momo = [
    [{ balance_usd: 197.23, owner_balance_usd: 922138 }, 197.23],
    [{ balance_usd: 0, unlimited_quota: true, owner_balance_usd: 40 }, 40],
    [{ data: { balance_usd: 20, owner_balance_usd: 5 } }, 5],
    [{ remain_quota: 1000000, owner_quota: '' }, 2],
  ];
  for (const [body, amount] of momo) {
    ({ r, http } = await probe('momo', { 'GET /api/usage/token/': () => ({ json: body }), 'GET /api/status': () => ({ status: 404 }) }, 'https://momo' + amount + '.test'));
    assert.equal(r.amount, amount, JSON.stringify(body));
    assert.ok(http.requests.some((q) => q.path === '/api/usage/token/'), 'MOMO asks with the trailing slash');
  }
  ({ r } = await probe('momo', { 'GET /api/usage/token/': () => ({ json: { data: {} } }) }, 'https://nothing.test'));
  assert.equal(r.error, '这个地址没有返回可识别的余额字段');
  ({ r } = await probe('aji', {}, 'https://u:p@line.test'));
  assert.equal(r.error, '服务地址不得包含账号、查询参数或片段');
});
