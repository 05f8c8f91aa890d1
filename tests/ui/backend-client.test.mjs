// The online-service client against a stand-in relay and vault: session epochs and stale
// replies, the remembered sign-in and where its token lives, the secure-transport rules and
// the request shapes of the operations with limits.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick } from './lib/page.mjs';
import { fakeRelay, fakeVault, deferred } from './lib/service-fakes.mjs';
afterEach(closeAllPages);
// Values made inside the page belong to its realm; compared by their JSON.
const plain = (v) => JSON.parse(JSON.stringify(v));

const BASE = 'https://svc.test';
const REMEMBER = 'lumivander.k4.remembered-login.v1';

function accountService() {
  const tokens = new Map();
  let n = 0;
  return {
    tokens,
    'POST /v1/auth/captcha': () => ({ json: { id: 'c' + (++n), svg: '<svg/>' } }),
    'POST /v1/auth/login': (req) => {
      const email = req.json.email;
      const token = 'tok-' + email + '-' + (++n);
      tokens.set(token, { id: 'acc-' + email.split('@')[0], email });
      return { json: { accessToken: token, account: tokens.get(token) } };
    },
    'GET /v1/auth/me': (req) => {
      const token = String(req.headers.Authorization || '').replace(/^Bearer /, '');
      const account = tokens.get(token);
      return account ? { json: { account, deviceId: 'dev1' } } : { status: 401, json: { code: 'AUTH_INVALID', message: '登录已失效' } };
    },
    'POST /v1/auth/logout': () => ({ json: { ok: true } }),
  };
}

function client({ routes = accountService(), vault = fakeVault(), base = BASE, stored = {} } = {}) {
  const page = makePage({
    scripts: ['kit/storage-namespace.js', 'settings/backend-client.js'],
    before: (w) => {
      w.localStorage.setItem('lumivander.device-id.v1', 'dev1');
      for (const [k, v] of Object.entries(stored)) w.localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
    },
  });
  const http = fakeRelay(routes);
  const b = page.window.K4Backend;
  b.configure({ http, secrets: vault });
  b.setBaseUrl(base);
  return { ...page, b, http, vault, routes, ls: page.window.localStorage };
}

test('a telemetry batch goes with the session, or without it when it was recorded signed out', async () => {
  const c = client({ routes: { ...accountService(), 'POST /v1/telemetry': () => ({ json: { ok: true } }) } });
  await c.b.login('ana@x.cn', 'pw', 'c1', '42', false);
  const sent = [];
  for (const options of [undefined, { anonymous: true }]) {
    await c.b.sendTelemetry({ deviceId: 'dev1', events: [] }, options);
    const r = c.http.requests.at(-1);
    sent.push([r.path, (r.headers.Authorization || '').replace(/tok-.*/, 'tok')]);
  }
  assert.deepEqual(sent, [['/v1/telemetry', 'Bearer tok'], ['/v1/telemetry', '']]);
});

test('remember keeps only e-mail and time in page storage and the token in the vault; a reload restores it; an unticked login forgets both', async () => {
  const c = client();
  const snap = await c.b.login(' ana@x.cn ', 'pw', 'c1', '42', true);
  assert.equal(snap.signedIn, true);
  assert.equal(c.http.requests.find((r) => r.path === '/v1/auth/login').headers.Authorization, undefined, 'login goes out without a token');
  const record = JSON.parse(c.ls.getItem(REMEMBER));
  assert.deepEqual(Object.keys(record).sort(), ['email', 'savedAt']);
  const token = c.vault.store.get('anonymous:rememberedLoginToken');
  assert.match(token, /^tok-ana@x.cn/);
  assert.equal(c.window.LUMIVANDER_STORAGE.getContext().accountId, 'acc-ana');

  // A second page (the next start) with the same storage and vault signs in by itself.
  const next = client({ routes: c.routes, vault: c.vault, stored: { [REMEMBER]: c.ls.getItem(REMEMBER) } });
  assert.deepEqual(plain(next.b.remembered()), { email: 'ana@x.cn', savedAt: record.savedAt });
  const restored = await next.b.restoreSession();
  assert.equal(restored.signedIn, true);
  assert.equal(next.http.requests.at(-1).headers.Authorization, 'Bearer ' + token);

  await next.b.login('ana@x.cn', 'pw', 'c2', '1', false);
  assert.equal(next.ls.getItem(REMEMBER), null, 'an unticked box leaves no older record behind');
  assert.equal(next.vault.store.has('anonymous:rememberedLoginToken'), false);
});

test('a restore the service refuses drops the record silently; one without network keeps it', async () => {
  const vault = fakeVault({ 'anonymous:rememberedLoginToken': 'tok-dead' });
  const stored = { [REMEMBER]: { email: 'ana@x.cn', savedAt: '2025-01-01T00:00:00Z' } };
  const refused = client({ vault, stored });
  refused.window.__autoLogin = { err: '' };
  assert.equal(await refused.b.restoreSession(), null);
  assert.equal(refused.ls.getItem(REMEMBER), null);
  assert.equal(vault.store.has('anonymous:rememberedLoginToken'), false);
  assert.match(refused.window.__autoLogin.err, /^AUTH_INVALID \/ /);
  assert.equal(refused.b.state().signedIn, false);

  const vault2 = fakeVault({ 'anonymous:rememberedLoginToken': 'tok-x' });
  const offline = client({ vault: vault2, stored, routes: { 'GET /v1/auth/me': () => { throw '连不上服务器: connection refused'; } } });
  assert.equal(await offline.b.restoreSession(), null);
  assert.ok(offline.ls.getItem(REMEMBER), 'the record waits for the next start');
  assert.equal(vault2.store.get('anonymous:rememberedLoginToken'), 'tok-x');
});

test('an older record with the token in page storage moves it into the vault, and keeps it when the vault fails', async () => {
  const legacy = { [REMEMBER]: { email: 'ana@x.cn', token: 'tok-old', savedAt: 'S' } };
  const ok = client({ stored: legacy });
  assert.equal(ok.b.remembered().email, 'ana@x.cn');
  await tick(0);
  assert.equal(ok.vault.store.get('anonymous:rememberedLoginToken'), 'tok-old');
  assert.deepEqual(JSON.parse(ok.ls.getItem(REMEMBER)), { email: 'ana@x.cn', savedAt: 'S' });

  const vault = fakeVault();
  vault.failing = true;
  const failing = client({ stored: legacy, vault });
  failing.b.remembered();
  await tick(0);
  assert.equal(JSON.parse(failing.ls.getItem(REMEMBER)).token, 'tok-old', 'nothing is lost while the vault cannot take it');
});

test('identity changes in flight: a login overtaken by a logout is stale; a 401 for an older token keeps the newer session', async () => {
  const routes = accountService();
  const gate = deferred();
  const login = routes['POST /v1/auth/login'];
  routes['POST /v1/auth/login'] = async (req) => { await gate.promise; return login(req); };
  const c = client({ routes });
  const pending = c.b.login('ana@x.cn', 'pw', 'c', 'a', false);
  await tick(0);
  await c.b.logout();
  gate.resolve();
  await assert.rejects(pending, (e) => e.code === 'AUTH_OPERATION_STALE' && e.message === '账号会话已变化，已忽略旧请求结果');
  assert.equal(c.b.state().signedIn, false);

  // A request sent under account A's token answers 401 after B signed in.
  routes['POST /v1/auth/login'] = login;
  await c.b.login('ana@x.cn', 'pw', 'c', 'a', false);
  const late = deferred();
  routes['GET /v1/points'] = async () => { await late.promise; return { status: 401, json: { code: 'AUTH_REQUIRED', message: 'x' } }; };
  const oldCall = c.b.points();
  await tick(0);
  await c.b.login('bo@x.cn', 'pw', 'c', 'a', false);
  const version = c.b.state().sessionVersion;
  late.resolve();
  await assert.rejects(oldCall, (e) => e.status === 401);
  assert.equal(c.b.state().signedIn, true);
  assert.equal(c.b.state().account.email, 'bo@x.cn');
  assert.equal(c.b.state().sessionVersion, version);

  // The current token refused: the session ends at once.
  routes['GET /v1/points'] = () => ({ status: 401, json: { code: 'AUTH_INVALID' } });
  await assert.rejects(c.b.points());
  assert.equal(c.b.state().signedIn, false);
});

test('me may only update the identity it asked about (A to B to A is stale)', async () => {
  const routes = accountService();
  const c = client({ routes });
  await c.b.login('ana@x.cn', 'pw', 'c', 'a', false);
  const gate = deferred();
  const me = routes['GET /v1/auth/me'];
  routes['GET /v1/auth/me'] = async (req) => { await gate.promise; return me(req); };
  const asking = c.b.me();
  await tick(0);
  routes['GET /v1/auth/me'] = me;
  await c.b.login('bo@x.cn', 'pw', 'c', 'a', false);
  await c.b.login('ana@x.cn', 'pw', 'c', 'a', false);
  gate.resolve();
  await assert.rejects(asking, (e) => e.code === 'AUTH_OPERATION_STALE');
});

test('a new service address signs out once and raises the version; the same address again changes nothing', async () => {
  const c = client();
  await c.b.login('ana@x.cn', 'pw', 'c', 'a', false);
  const ending = [];
  c.b.onSessionEnding((s) => ending.push(s.account && s.account.email));
  const v = c.b.state().sessionVersion;
  assert.equal(c.b.setBaseUrl('https://other.test///'), 'https://other.test');
  assert.equal(c.b.state().signedIn, false);
  assert.equal(c.b.state().sessionVersion, v + 1);
  await tick(0);
  assert.deepEqual(ending, ['ana@x.cn']);
  assert.equal(c.window.LUMIVANDER_STORAGE.getContext().accountId, 'anonymous');
  c.b.setBaseUrl('https://other.test');
  assert.equal(c.b.state().sessionVersion, v + 1);
  assert.throws(() => c.b.setBaseUrl('ftp://x'), /后端地址必须以 http:\/\/ 或 https:\/\/ 开头/);
});

test('passwords and tokens go only over TLS or to this computer; anonymous reads still go anywhere', async () => {
  const routes = { ...accountService(), 'GET /health': () => ({ json: { ok: true } }), 'GET /v1/points': () => ({ json: { balances: {} } }) };
  const remote = client({ routes, base: 'http://192.168.1.9:8080' });
  for (const call of [() => remote.b.login('a@x.cn', 'pw', 'c', '1', false), () => remote.b.register('a@x.cn', 'pw', 'A', 'c', '1'), () => remote.b.resetPassword('a@x.cn', '1', 'n')]) {
    await assert.rejects(call(), (e) => e.code === 'BACKEND_TLS_REQUIRED' && e.message === '账号服务地址需要 HTTPS，本机测试可以使用 localhost');
  }
  assert.equal(remote.http.requests.length, 0, 'nothing was sent');
  assert.equal((await remote.b.publicHealth()).ok, true);

  const local = client({ routes, base: 'http://localhost:9000' });
  await local.b.login('a@x.cn', 'pw', 'c', '1', false);
  assert.equal(local.b.state().signedIn, true);
  local.b.setBaseUrl('http://10.0.0.2');
  await assert.rejects(local.b.listCloudSecrets(), (e) => e.code === 'KEY_SYNC_TLS_REQUIRED' && e.message === 'Key 同步需要 HTTPS 服务地址，本机测试可以使用 localhost');
});

test('request shapes: ledger limits, leaderboard period, cloud-copy deletion, helpdesk rate limit, compute time-out', async () => {
  const routes = {
    ...accountService(),
    'GET /v1/points/ledger': () => ({ json: { ledger: [] } }),
    'GET /v1/community/leaderboard': () => ({ json: { entries: [] } }),
    'POST /v1/sync/secrets/delete': () => ({ json: { ok: true } }),
    'POST /v1/public/helpdesk/chat': () => ({ status: 429, json: { ok: false, reply: '今天问得太多了' } }),
    'GET /v1/compute/key': () => ({ json: { keyStatus: 'paused', code: 'EMPTY' } }),
  };
  const c = client({ routes });
  for (const [asked, sent] of [[500, '100'], [0, '20'], [undefined, '20'], [7, '7']]) {
    await c.b.pointLedger({ limit: asked, offset: -3, pool: 'gold' });
    const q = c.http.requests.at(-1).query;
    assert.equal(q.limit, sent, 'limit ' + asked);
    assert.equal(q.offset, '0');
    assert.equal(q.pool, undefined);
  }
  await c.b.leaderboard('year');
  assert.equal(c.http.requests.at(-1).query.period, 'day');
  await c.b.deleteCloudSecrets();
  assert.deepEqual(c.http.requests.at(-1).json, { confirmed: true });
  const reply = await c.b.helpdeskChat([{ role: 'user', content: 'hi' }]);
  assert.equal(reply.reply, '今天问得太多了');
  assert.equal(c.http.requests.at(-1).headers.Authorization, undefined);
  assert.match(c.http.requests.at(-1).requestId, /^helpdesk-/);
  await assert.rejects(c.b.computeKey(), (e) => e.code === 'AUTH_REQUIRED' && e.message === '请先登录平台账号');
  await c.b.login('a@x.cn', 'pw', 'c', '1', false);
  assert.equal((await c.b.computeKey()).keyStatus, 'paused', 'business failures come as a reply');
  assert.equal(c.http.requests.at(-1).timeoutMs, 60000);
});

test('the detail-upscaling worker address is refused without TLS, with a query, or without a session', async () => {
  const rows = [
    ['https://gpu.test/?x=1', false],
    ['http://gpu.test', false],
    ['https://u:p@gpu.test', false],
    ['http://127.0.0.1:7000/', true],
    ['https://gpu.test/w//', true],
  ];
  for (const [workerUrl, accepted] of rows) {
    const c = client({ routes: { ...accountService(), 'GET /v1/dlss/availability': () => ({ json: { workerUrl } }) } });
    await assert.rejects(c.b.dlssAvailability(), (e) => e.code === 'AUTH_REQUIRED');
    await c.b.login('a@x.cn', 'pw', 'c', '1', false);
    if (accepted) assert.ok(!(await c.b.dlssAvailability()).workerUrl.endsWith('/'), workerUrl);
    else await assert.rejects(c.b.dlssAvailability(), (e) => e.code === 'DLSS_SERVICE_UNCONFIGURED' && e.message === 'DLSS 服务地址无效或缺少安全连接', workerUrl);
  }
  const c = client();
  await c.b.login('a@x.cn', 'pw', 'c', '1', false);
  await assert.rejects(c.b.dlssRequest('/v1/other'), /DLSS 请求路径无效/);
});
