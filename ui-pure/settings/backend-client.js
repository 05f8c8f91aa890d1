/* K4Backend — the page's client of the maker's online service: the account session, the
 * device id, the remembered sign-in and every request to the service's "/v1/" routes, sent
 * as JSON through the HTTP relay (uiwin.http.fetch). The service is the authority on
 * accounts, points and tasks; this client fixes the requests and keeps a late reply of an
 * older identity out of a newer account (authEpoch, sessionVersion, captured sessions).
 *
 * configure({http, storage, secrets, fetch, defaultBaseUrl}) replaces what it would otherwise
 * find on the page (uiwin.http, LUMIVANDER_STORAGE, uiwin.secrets, window.fetch) and the
 * built-in service address. Every operation returns a promise except state, setBaseUrl,
 * remembered, the listener registrations and requiresPlatformAccount. */
(function (root) {
  'use strict';

  const DEFAULT_BASE_URL = 'https://k4.lumivander.com';
  const DEVICE_KEY = 'lumivander.device-id.v1';
  const REMEMBER_KEY = 'lumivander.k4.remembered-login.v1';
  const TUTORIAL_REMEMBER_KEY = 'lumivander.k4.tutorial.remembered-login.v1';
  const TOKEN_SECRET = 'rememberedLoginToken';
  const LOOPBACK_HOSTS = ['localhost', '127.0.0.1', '[::1]'];
  const STALE_MESSAGE = '账号会话已变化，已忽略旧请求结果';
  const SIGN_IN_FIRST = '请先登录平台账号';
  const ACCOUNT_SWITCHED = '账号已切换，已停止原账号传输';
  const LONG_TRANSFER_MS = 3600000;

  let services = {};
  let defaultBaseUrl = DEFAULT_BASE_URL;

  const s = {
    baseUrl: DEFAULT_BASE_URL,
    accessToken: '',
    account: null,
    deviceId: '',
    sessionEnded: false,
    sessionVersion: 0,
    authEpoch: 0,
  };
  const changeListeners = new Set();
  const endingListeners = new Set();
  let dlssCache = null;
  let presenceChain = Promise.resolve();
  let legacyTokenMove = null;

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const inTutorial = () => !!root.__K4_TUTORIAL__;
  const rand36 = () => Math.random().toString(36).slice(2, 10);
  const copy = (v) => (v === undefined || v === null ? null : JSON.parse(JSON.stringify(v)));

  function configure(next) {
    services = Object.assign({}, services, next || {});
    if (next && typeof next.defaultBaseUrl === 'string' && next.defaultBaseUrl) {
      const wasDefault = s.baseUrl === defaultBaseUrl;
      defaultBaseUrl = next.defaultBaseUrl.trim().replace(/\/+$/, '');
      if (wasDefault) s.baseUrl = defaultBaseUrl;
    }
  }
  function relay() {
    if (services.http) return services.http;
    const ui = root.uiwin;
    return ui && ui.http && typeof ui.http.fetch === 'function' ? ui.http : null;
  }
  function storageNamer() { return services.storage || root.LUMIVANDER_STORAGE || null; }
  function secretsApi() {
    if (services.secrets) return services.secrets;
    const ui = root.uiwin;
    return ui && ui.secrets ? ui.secrets : null;
  }
  function local() { try { return root.localStorage || null; } catch (_) { return null; } }
  function readItem(key) { try { const ls = local(); return ls ? ls.getItem(key) : null; } catch (_) { return null; } }
  function writeItem(key, value) { try { const ls = local(); if (ls) ls.setItem(key, value); return true; } catch (_) { return false; } }
  function removeItem(key) { try { const ls = local(); if (ls) ls.removeItem(key); } catch (_) {} }

  function fail(message, code, extra) {
    const e = new Error(message);
    if (code) e.code = code;
    if (extra) Object.assign(e, extra);
    return e;
  }
  const stale = () => fail(STALE_MESSAGE, 'AUTH_OPERATION_STALE');
  function report(code, message) {
    try { if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report(code, { message }); } catch (_) {}
  }

  // ── Device id and storage context ────────────────────────────────────────────────
  function ensureDeviceId() {
    if (s.deviceId) return s.deviceId;
    let id = text(readItem(DEVICE_KEY)).trim();
    if (!id) {
      const c = root.crypto;
      id = c && typeof c.randomUUID === 'function' ? c.randomUUID() : 'device-' + Date.now().toString(36) + '-' + rand36();
      writeItem(DEVICE_KEY, id);
    }
    s.deviceId = id;
    return id;
  }

  function accountIdOf(account) { return account ? text(account.id !== undefined && account.id !== null ? account.id : account.accountId) : ''; }

  function publishContext() {
    const namer = storageNamer();
    if (!namer || typeof namer.setContext !== 'function') return;
    let accountId = accountIdOf(s.account);
    if (!accountId) {
      const current = typeof namer.getContext === 'function' ? namer.getContext() : null;
      // Before any session ended, the account the host named at start-up stays: setting the
      // service address must not move the page out of it.
      accountId = !s.sessionEnded && current ? current.accountId : 'anonymous';
    }
    try {
      namer.setContext({ accountId, deviceId: s.deviceId || 'local-device', profileId: inTutorial() ? 'tutorial' : 'default' });
    } catch (_) { /* a storage listener's failure must not undo the session change */ }
  }

  // ── Snapshot and listeners ───────────────────────────────────────────────────────
  function state() {
    return {
      baseUrl: s.baseUrl,
      signedIn: !!(s.accessToken && s.account),
      account: copy(s.account),
      deviceId: s.deviceId,
      sessionVersion: s.sessionVersion,
    };
  }
  function notify() {
    publishContext();
    const snap = state();
    for (const fn of Array.from(changeListeners)) { try { fn(snap); } catch (_) {} }
  }
  function onChange(fn) {
    if (typeof fn !== 'function') return () => {};
    changeListeners.add(fn);
    return () => changeListeners.delete(fn);
  }
  function onSessionEnding(fn) {
    if (typeof fn !== 'function') return () => {};
    endingListeners.add(fn);
    return () => endingListeners.delete(fn);
  }
  // The listeners get the session that is ending; the returned promise settles when all did.
  function runEnding(snapshot) {
    const runs = Array.from(endingListeners).map((fn) => Promise.resolve().then(() => fn(snapshot)).catch(() => {}));
    return Promise.all(runs).then(() => undefined);
  }
  const hasSession = () => !!(s.accessToken || s.account);

  function dropSession() {
    s.accessToken = '';
    s.account = null;
    s.sessionEnded = true;
    s.sessionVersion += 1;
    dlssCache = null;
  }

  // ── Transport ────────────────────────────────────────────────────────────────────
  function hostOf(address) {
    try { return new URL(address).hostname.toLowerCase(); } catch (_) { return null; }
  }
  function protocolOf(address) {
    try { return new URL(address).protocol.toLowerCase(); } catch (_) { return ''; }
  }
  // A password or a bearer token leaves only over TLS, or to this computer for tests.
  function secureTransport(address) {
    const host = hostOf(address);
    if (host === null) return false;
    return protocolOf(address) === 'https:' || LOOPBACK_HOSTS.includes(host) || host === '::1';
  }
  function requireSecure(address) {
    if (!secureTransport(address)) throw fail('账号服务地址需要 HTTPS，本机测试可以使用 localhost', 'BACKEND_TLS_REQUIRED');
  }

  function parseBody(raw) {
    if (raw === undefined || raw === null || raw === '') return null;
    if (typeof raw === 'object') return raw;
    try { return JSON.parse(String(raw)); } catch (_) { return String(raw); }
  }

  // Sends one request. `session` ({base, token}) is what an identity-bound call captured; an
  // empty token makes an auth call go out anonymously.
  async function request(path, options, session) {
    const o = options || {};
    const p = text(path);
    const timeoutMs = Number(o.timeoutMs) > 0 ? Number(o.timeoutMs) : (p.startsWith('/v1/compute/') ? 60000 : 20000);
    const base = session && session.base !== undefined ? text(session.base) : s.baseUrl;
    const token = session && session.token !== undefined ? text(session.token) : s.accessToken;
    const url = o.absolute ? p : base + p;
    const headers = Object.assign({ 'Content-Type': 'application/json' }, o.headers || {});
    if (token) {
      requireSecure(url);
      headers.Authorization = 'Bearer ' + token;
    } else if (o.secret) {
      requireSecure(url);
    }
    const method = text(o.method) || 'GET';
    const body = o.body === undefined ? undefined : JSON.stringify(o.body);
    const requestId = (o.requestIdPrefix || 'backend') + '-' + Date.now().toString(36) + '-' + rand36();

    let status = 0;
    let ok = false;
    let raw = null;
    const http = relay();
    if (http) {
      let reply;
      try {
        reply = await http.fetch({ url, method, headers, body: body === undefined ? null : body, timeoutMs, requestId, responseType: o.responseType });
      } catch (e) {
        throw fail(text(e && e.message !== undefined ? e.message : e) || '连不上 K4 服务器', 'BACKEND_UNREACHABLE');
      }
      if (!reply || typeof reply !== 'object' || reply.status === undefined) {
        throw fail(text(reply && reply.error) || '连不上 K4 服务器', 'BACKEND_UNREACHABLE');
      }
      status = Number(reply.status) || 0;
      ok = reply.ok === true || (status >= 200 && status < 300);
      raw = o.responseType === 'base64' ? reply.body : parseBody(reply.body);
    } else {
      const f = services.fetch || root.fetch;
      if (typeof f !== 'function') throw fail('连不上 K4 服务器', 'BACKEND_UNREACHABLE');
      const ctl = typeof root.AbortController === 'function' ? new root.AbortController() : null;
      const timer = ctl ? setTimeout(() => ctl.abort(), timeoutMs) : null;
      try {
        const res = await f(url, { method, headers, body, signal: ctl ? ctl.signal : undefined, keepalive: !!o.keepalive });
        status = res.status;
        ok = res.ok;
        raw = o.responseType === 'blob' ? await res.blob() : parseBody(await res.text());
      } catch (e) {
        throw fail(text(e && e.message) || '连不上 K4 服务器', 'BACKEND_UNREACHABLE');
      } finally {
        if (timer) clearTimeout(timer);
      }
    }

    if (!ok) {
      const data = isObject(raw) ? raw : {};
      const code = text(data.code);
      // Only a refusal of the token that is current ends the session; a late 401 for an
      // older token must not sign out the newer one.
      if (status === 401 && token && token === s.accessToken && (code === 'AUTH_INVALID' || code === 'AUTH_REQUIRED')) {
        dropSession();
        notify();
      }
      const message = typeof data.message === 'string' && data.message ? data.message
        : (isObject(data.error) && typeof data.error.message === 'string' && data.error.message ? data.error.message : '后端请求失败');
      throw fail(message, code || 'BACKEND_REQUEST_FAILED', { status, body: raw });
    }
    if (o.responseType === 'base64' || o.responseType === 'blob') return raw;
    return raw === null || raw === undefined || raw === '' ? {} : raw;
  }

  const get = (path, extra) => request(path, Object.assign({ method: 'GET' }, extra));
  const post = (path, body, extra) => request(path, Object.assign({ method: 'POST', body: body === undefined ? {} : body }, extra));
  function withQuery(path, params) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
    const t = q.toString();
    return t ? path + '?' + t : path;
  }
  const enc = (id) => encodeURIComponent(text(id));

  // ── Base address ─────────────────────────────────────────────────────────────────
  function setBaseUrl(value) {
    const next = text(value).trim().replace(/\/+$/, '');
    if (!/^https?:\/\//i.test(next)) throw fail('后端地址必须以 http:// 或 https:// 开头', 'BACKEND_URL_INVALID');
    if (next === s.baseUrl) return s.baseUrl;
    s.authEpoch += 1;
    if (hasSession()) {
      // A session belongs to the service that issued it.
      runEnding(state());
      s.accessToken = '';
      s.account = null;
      s.sessionEnded = true;
      dlssCache = null;
    }
    s.sessionVersion += 1;
    s.baseUrl = next;
    notify();
    return s.baseUrl;
  }

  // ── Remembered login ─────────────────────────────────────────────────────────────
  const rememberKey = () => (inTutorial() ? TUTORIAL_REMEMBER_KEY : REMEMBER_KEY);
  function readRemembered() {
    const raw = readItem(rememberKey());
    if (!raw) return null;
    let r;
    try { r = JSON.parse(raw); } catch (_) { return null; }
    if (!isObject(r) || typeof r.email !== 'string' || !r.email.trim()) return null;
    return r;
  }
  async function vaultCall(fn) {
    const secrets = secretsApi();
    if (!secrets) throw fail('本机安全存储不可用；Key 仅保留在本次会话', 'SECRET_STORE_UNAVAILABLE');
    let reply;
    try { reply = await fn(secrets); } catch (_) { reply = null; }
    if (!reply || reply.ok !== true) throw fail('本机安全存储不可用；Key 仅保留在本次会话', 'SECRET_STORE_UNAVAILABLE');
    return reply;
  }
  const storeToken = (token) => vaultCall((v) => v.set({ name: TOKEN_SECRET, value: token, scope: null }));
  const readToken = () => vaultCall((v) => v.get(TOKEN_SECRET, null)).then((r) => text(r.value));
  const removeToken = () => vaultCall((v) => v.remove(TOKEN_SECRET, null));

  // An older record kept its token in page storage. It leaves page storage only once the
  // credential store holds it; until then the record stays as it was.
  function moveLegacyToken() {
    if (inTutorial()) return Promise.resolve();
    const r = readRemembered();
    if (!r || !text(r.token)) return Promise.resolve();
    if (legacyTokenMove) return legacyTokenMove;
    const raw = readItem(REMEMBER_KEY);
    legacyTokenMove = storeToken(text(r.token)).then(() => {
      // Rewritten only when nobody replaced the record meanwhile.
      if (readItem(REMEMBER_KEY) === raw) writeItem(REMEMBER_KEY, JSON.stringify({ email: r.email, savedAt: r.savedAt }));
    }, (e) => {
      report(e.code || 'SECRET_STORE_UNAVAILABLE', '记住的登录没能移进本机安全存储：' + e.message);
    }).finally(() => { legacyTokenMove = null; });
    return legacyTokenMove;
  }

  function remembered() {
    const r = readRemembered();
    if (!r) return null;
    if (r.token) moveLegacyToken();
    return { email: r.email, savedAt: text(r.savedAt) };
  }

  async function saveRemembered(email, token) {
    const savedAt = new Date().toISOString();
    if (inTutorial()) {
      writeItem(TUTORIAL_REMEMBER_KEY, JSON.stringify({ email, token, savedAt }));
      return { email, savedAt };
    }
    try {
      await storeToken(token);
    } catch (e) {
      // Without the token the record could only promise a login that cannot happen.
      removeItem(REMEMBER_KEY);
      report(e.code || 'SECRET_STORE_UNAVAILABLE', '没能记住登录：' + e.message);
      return null;
    }
    writeItem(REMEMBER_KEY, JSON.stringify({ email, savedAt }));
    return { email, savedAt };
  }

  async function forget() {
    const had = !!readItem(rememberKey());
    removeItem(rememberKey());
    if (!inTutorial()) {
      // Without a remembered record a failing store is no news to the user.
      try { await removeToken(); } catch (e) { if (had) report(e.code || 'SECRET_STORE_UNAVAILABLE', '记住的登录没能从本机安全存储删掉：' + e.message); }
    }
    return had;
  }

  async function rememberSession() {
    if (!(s.accessToken && s.account)) return null;
    return saveRemembered(text(s.account.email), s.accessToken);
  }

  async function rememberedToken() {
    const r = readRemembered();
    if (!r) return '';
    if (inTutorial() || text(r.token)) {
      if (r.token) moveLegacyToken();
      return text(r.token);
    }
    try { return await readToken(); } catch (_) { return ''; }
  }

  // ── Identity ─────────────────────────────────────────────────────────────────────
  async function commitIdentity(epoch, base, token, account, replyDeviceId) {
    if (s.authEpoch !== epoch || s.baseUrl !== base) throw stale();
    if (hasSession()) await runEnding(state());
    if (s.authEpoch !== epoch || s.baseUrl !== base) throw stale();
    s.accessToken = token;
    s.account = isObject(account) ? account : null;
    if (replyDeviceId) s.deviceId = text(replyDeviceId);
    s.sessionEnded = false;
    s.sessionVersion += 1;
    dlssCache = null;
    notify();
    return state();
  }

  // Auth calls go out without any token, whatever session the client holds.
  const anonymous = () => ({ base: s.baseUrl, token: '' });
  const captchaChallenge = () => request('/v1/auth/captcha', { method: 'POST', body: {} }, anonymous());

  async function login(email, password, captchaId, captchaAnswer, remember) {
    const epoch = ++s.authEpoch;
    const base = s.baseUrl;
    const body = { email: text(email).trim(), password: text(password), deviceId: ensureDeviceId(), captchaId: text(captchaId), captcha: text(captchaAnswer) };
    const reply = await request('/v1/auth/login', { method: 'POST', body, secret: true }, anonymous());
    const snap = await commitIdentity(epoch, base, text(reply.accessToken), reply.account, null);
    // An unticked box must not leave an older remembered login behind.
    if (remember) await saveRemembered(text(reply.account && reply.account.email) || body.email, text(reply.accessToken));
    else await forget();
    return snap;
  }

  async function register(email, password, displayName, captchaId, captchaAnswer) {
    const epoch = ++s.authEpoch;
    const base = s.baseUrl;
    const body = { email: text(email).trim(), password: text(password), displayName: text(displayName), captchaId: text(captchaId), captcha: text(captchaAnswer), deviceId: ensureDeviceId() };
    const reply = await request('/v1/auth/register', { method: 'POST', body, secret: true }, anonymous());
    return commitIdentity(epoch, base, text(reply.accessToken), reply.account, null);
  }

  async function restoreSession() {
    if (s.accessToken && s.account) return state();
    if (!readRemembered()) return null;
    const token = await rememberedToken();
    if (!token) return null;
    if (s.accessToken && s.account) return state();
    const epoch = ++s.authEpoch;
    const base = s.baseUrl;
    const prev = { token: s.accessToken, account: s.account, ended: s.sessionEnded };
    // The stale check compares the current token, so the query goes out under this one.
    s.accessToken = token;
    try {
      const reply = await request('/v1/auth/me', { method: 'GET' }, { base, token });
      return await commitIdentity(epoch, base, token, reply.account, reply.deviceId);
    } catch (e) {
      if (s.authEpoch === epoch || s.accessToken === token) {
        s.accessToken = prev.token;
        s.account = prev.account;
        s.sessionEnded = prev.ended;
      }
      const code = text(e && e.code);
      const probe = root.__autoLogin;
      if (probe && typeof probe === 'object') probe.err = code + ' / ' + text(e && e.message).slice(0, 120);
      // A network failure keeps the record for the next start.
      if (code === 'AUTH_INVALID' || code === 'AUTH_REQUIRED') await forget();
      return null;
    }
  }

  async function me() {
    const cap = { epoch: s.authEpoch, version: s.sessionVersion, base: s.baseUrl, token: s.accessToken };
    const reply = await request('/v1/auth/me', { method: 'GET' }, { base: cap.base, token: cap.token });
    if (cap.epoch !== s.authEpoch || cap.version !== s.sessionVersion || cap.base !== s.baseUrl || cap.token !== s.accessToken) throw stale();
    if (isObject(reply.account)) s.account = reply.account;
    if (reply.deviceId) s.deviceId = text(reply.deviceId);
    notify();
    return reply;
  }

  async function logout() {
    const epoch = ++s.authEpoch;
    const session = { base: s.baseUrl, token: s.accessToken };
    await runEnding(state());
    if (session.token) {
      try { await request('/v1/auth/logout', { method: 'POST', body: {} }, session); } catch (_) { /* the local session ends regardless */ }
    }
    if (s.authEpoch !== epoch) throw stale();
    dropSession();
    await forget();
    notify();
    return state();
  }

  const requestPasswordRecovery = (email) => post('/v1/auth/recovery/request', { email: text(email).trim() });

  async function resetPassword(email, code, newPassword) {
    const normal = text(email).trim().toLowerCase();
    const version = s.sessionVersion;
    const reply = await request('/v1/auth/recovery/confirm', { method: 'POST', body: { email: normal, code: text(code).trim(), newPassword: text(newPassword) }, secret: true });
    // A reset signs out every device, this one included.
    if (version === s.sessionVersion && s.account && text(s.account.email).trim().toLowerCase() === normal) {
      runEnding(state());
      dropSession();
      notify();
    }
    return reply;
  }

  const requestVerification = (channel, target) => post('/v1/auth/verification/request', { channel: text(channel), target: text(target) });
  const confirmVerification = (channel, code) => post('/v1/auth/verification/confirm', { channel: text(channel), code: text(code) });
  const requiresPlatformAccount = (_provider, computeSource) => computeSource === 'platform';

  // ── Points, account and support ──────────────────────────────────────────────────
  function pointLedger(options) {
    const o = options || {};
    const offset = Math.max(0, Math.floor(Number(o.offset)) || 0);
    const n = Math.floor(Number(o.limit));
    const limit = Number.isFinite(n) && n >= 1 ? Math.min(100, n) : 20;
    const pool = o.pool === 'common' || o.pool === 'banana' ? o.pool : undefined;
    return get(withQuery('/v1/points/ledger', { offset, limit, pool }));
  }
  function submitFeedback(payload) {
    const p = payload || {};
    const images = (Array.isArray(p.images) ? p.images : []).filter((i) => typeof i === 'string' && i.startsWith('data:')).slice(0, 4);
    const body = { clientId: text(p.clientId) || ensureDeviceId(), category: text(p.category) || 'bug', body: text(p.body), images, appVersion: text(p.appVersion), diagnostics: p.diagnostics === undefined ? null : p.diagnostics };
    if (isObject(p.context)) body.context = p.context;
    return post('/v1/feedback', body, { timeoutMs: 180000 });
  }
  function submitSupportTicket(subject, body, taskId) {
    const b = { subject: text(subject), body: text(body) };
    if (taskId) b.taskId = text(taskId);
    return post('/v1/support/tickets', b);
  }

  // ── Providers and platform compute ───────────────────────────────────────────────
  function requireSession(code) {
    if (!(s.accessToken && s.account)) throw fail(SIGN_IN_FIRST, code || 'AUTH_REQUIRED');
  }
  async function computeKey() {
    requireSession();
    const cap = { version: s.sessionVersion, token: s.accessToken };
    const changed = () => cap.version !== s.sessionVersion || cap.token !== s.accessToken;
    const reply = await get('/v1/compute/key');
    if (changed()) throw fail(ACCOUNT_SWITCHED, 'COMPUTE_ACCOUNT_CHANGED');
    return reply;
  }

  // ── Paid tasks and workflows ─────────────────────────────────────────────────────
  const atLeast = (v, lo, d) => { const n = Math.floor(Number(v)); return Number.isFinite(n) ? Math.max(lo, n) : d; };
  function quote(route, requestedCount, context) {
    const body = Object.assign({}, isObject(context) ? context : {}, { route: text(route), requestedCount: atLeast(requestedCount, 1, 1) });
    return post('/v1/tasks/quote', body);
  }
  function createTask(payload) {
    const body = Object.assign({}, isObject(payload) ? payload : {});
    if (!body.idempotencyKey) body.idempotencyKey = 'k4-' + Date.now().toString(36) + '-' + rand36();
    body.requestedCount = atLeast(body.requestedCount, 1, 1);
    return post('/v1/tasks', body);
  }
  function workflowAvailability(presetId, route, requestedCount, referenceCount) {
    return post('/v1/workflows/availability', { presetId: text(presetId), route: text(route), requestedCount: atLeast(requestedCount, 1, 1), referenceCount: atLeast(referenceCount, 0, 0) });
  }

  // ── Community ────────────────────────────────────────────────────────────────────
  async function publicCommunity() {
    try {
      const r = await get('/v1/public/community');
      return { url: text(r && r.url), title: text(r && r.title) || '社区', note: text(r && r.note) };
    } catch (_) {
      return { url: '', title: '社区', note: '' };
    }
  }
  async function communityTicket() {
    const r = await post('/v1/community/web-ticket', {}, { timeoutMs: 15000 });
    const ticket = text(r && r.ticket);
    if (!/^[A-Za-z0-9._~-]{4,512}$/.test(ticket)) throw fail('后台没给出有效的进门条子', 'COMMUNITY_TICKET_INVALID');
    return Object.assign({}, r, { ticket });
  }
  const leaderboard = (period) => get(withQuery('/v1/community/leaderboard', { period: ['day', 'week', 'month'].includes(period) ? period : 'day' }));

  function communityPresence(stateName, options) {
    const st = stateName === undefined || stateName === null || stateName === '' ? 'active' : stateName;
    if (!['active', 'generating', 'leave'].includes(st)) return Promise.reject(fail('在线状态无效'));
    if (!(s.accessToken && s.account)) return Promise.reject(fail(SIGN_IN_FIRST));
    const share = s.account.share_activity;
    if (st !== 'leave' && !(share === true || share === 1)) return Promise.reject(fail('请先自主开启在线人数统计分享', 'ACTIVITY_CONSENT_REQUIRED'));
    // Captured now and chained: a slow renewal can never land after the "leave".
    const session = { base: s.baseUrl, token: s.accessToken };
    const keepalive = !!(options && options.keepalive);
    const run = presenceChain.catch(() => {}).then(() => request('/v1/community/presence', { method: 'POST', body: { state: st }, timeoutMs: 5000, keepalive }, session));
    presenceChain = run.catch(() => {});
    return run;
  }

  async function communityPrivacy(values) {
    const v = typeof values === 'boolean' ? { showRankName: values } : values;
    if (!isObject(v)) throw fail('隐私选项必须为开启或关闭');
    const body = {};
    for (const k of ['showRankName', 'shareActivity']) {
      if (v[k] === undefined) continue;
      if (typeof v[k] !== 'boolean') throw fail('隐私选项必须为开启或关闭');
      body[k] = v[k];
    }
    const token = s.accessToken;
    const reply = await post('/v1/community/privacy', body);
    if (isObject(reply.account) && token && token === s.accessToken) {
      s.account = reply.account;
      notify();
    }
    return reply;
  }

  // ── Cloud backup and key sync ────────────────────────────────────────────────────
  function keySync() {
    if (!secureTransport(s.baseUrl)) throw fail('Key 同步需要 HTTPS 服务地址，本机测试可以使用 localhost', 'KEY_SYNC_TLS_REQUIRED');
  }
  async function syncSecret(name, value, enabled) { keySync(); return post('/v1/sync/secrets', { name: text(name), value: text(value), enabled: enabled === true }); }
  async function listCloudSecrets() { keySync(); return get('/v1/sync/secrets'); }
  async function restoreCloudSecret(name) { keySync(); return post('/v1/sync/secrets/restore', { name: text(name), confirmed: true }); }
  async function deleteCloudSecrets(name) {
    keySync();
    const body = { confirmed: true };
    if (name !== undefined && name !== null && name !== '') body.name = text(name);
    return post('/v1/sync/secrets/delete', body);
  }

  // ── Telemetry, health, helpdesk ──────────────────────────────────────────────────
  async function publicHealth() {
    try { return await get('/health', { timeoutMs: 8000 }); } catch (_) { return null; }
  }
  async function modelPanLinks() {
    try { return await get('/v1/public/models/pan'); } catch (_) { return {}; }
  }
  async function helpdeskChat(messages) {
    const body = { deviceId: ensureDeviceId(), messages: Array.isArray(messages) ? messages : [] };
    let status = 0;
    let data = null;
    try {
      data = await request('/v1/public/helpdesk/chat', { method: 'POST', body, timeoutMs: 90000, requestIdPrefix: 'helpdesk' }, { base: s.baseUrl, token: '' });
      status = 200;
    } catch (e) {
      status = Number(e && e.status) || 0;
      data = e && e.body;
    }
    // Rate limits and an exhausted quota come as a reply text the user must see.
    if (isObject(data) && typeof data.reply === 'string') return data;
    throw fail('免费咨询没回上来（' + (status || '网络') + '），稍后再试', 'HELPDESK_UNAVAILABLE', { status });
  }
  const helpdeskKb = (q, limit) => get(withQuery('/v1/public/helpdesk/kb', { q: text(q).slice(0, 200), limit: Number(limit) > 0 ? Math.floor(Number(limit)) : 5 }), { timeoutMs: 15000 });

  // The platform assistant's HTTP object: requests to the service's assistant routes carry
  // the session instead of the placeholder key the assistant side holds.
  function assistantHttp(base) {
    const wrapped = Object.create(base || null);
    wrapped.fetch = async (options) => {
      const o = Object.assign({}, options || {});
      const url = text(o.url);
      if (!url.startsWith(s.baseUrl + '/v1/assistant/')) return base.fetch(options);
      const headers = {};
      for (const [k, v] of Object.entries(o.headers || {})) if (k.toLowerCase() !== 'authorization') headers[k] = v;
      if (s.accessToken && s.account) {
        requireSecure(url);
        headers.Authorization = 'Bearer ' + s.accessToken;
      }
      o.headers = headers;
      o.timeoutMs = Math.max(180000, Number(o.timeoutMs) || 0);
      const reply = await base.fetch(o);
      const data = reply && typeof reply === 'object' ? parseBody(reply.body) : null;
      try {
        if (isObject(data) && isObject(data.lumivander)) root.dispatchEvent(new root.CustomEvent('lumivander:assistant-charge', { detail: data.lumivander }));
        if (reply && reply.ok === false) {
          root.dispatchEvent(new root.CustomEvent('lumivander:assistant-platform-error', {
            detail: { status: reply.status, code: isObject(data) ? text(data.code) : '', message: isObject(data) && isObject(data.error) ? text(data.error.message) : '' },
          }));
        }
      } catch (_) {}
      return reply;
    };
    return wrapped;
  }

  // ── Course and detail upscaling ──────────────────────────────────────────────────
  function teach(path, options) {
    const o = options || {};
    return request('/v1/teach/' + text(path).replace(/^\/+/, ''), { method: o.method || 'GET', body: o.body, timeoutMs: o.timeoutMs, headers: o.headers });
  }
  async function teachImage(path) {
    const p = '/v1/teach/' + text(path).replace(/^\/+/, '');
    try {
      if (relay()) {
        const b64 = await request(p, { method: 'GET', timeoutMs: 20000, responseType: 'base64', requestIdPrefix: 'teach-img' });
        if (!b64) throw new Error('empty');
        return 'data:image/jpeg;base64,' + text(b64);
      }
      const blob = await request(p, { method: 'GET', timeoutMs: 20000, responseType: 'blob' });
      return root.URL.createObjectURL(blob);
    } catch (_) {
      throw fail('缩略图还没好');
    }
  }

  function normalWorkerUrl(value) {
    const raw = text(value).trim();
    let u;
    try { u = new URL(raw); } catch (_) { return null; }
    if (u.username || u.password || u.search || u.hash || raw.includes('?') || raw.includes('#')) return null;
    const host = u.hostname.toLowerCase();
    const loop = LOOPBACK_HOSTS.includes(host) || host === '::1';
    if (!(u.protocol === 'https:' || (u.protocol === 'http:' && loop))) return null;
    return raw.replace(/\/+$/, '');
  }
  async function dlssAvailability() {
    requireSession();
    const cap = { version: s.sessionVersion, token: s.accessToken };
    if (dlssCache && dlssCache.version === cap.version) return copy(dlssCache.value);
    const reply = await get('/v1/dlss/availability');
    if (cap.version !== s.sessionVersion || cap.token !== s.accessToken) throw fail(ACCOUNT_SWITCHED, 'DLSS_ACCOUNT_CHANGED');
    const workerUrl = normalWorkerUrl(reply && reply.workerUrl);
    if (!workerUrl) throw fail('DLSS 服务地址无效或缺少安全连接', 'DLSS_SERVICE_UNCONFIGURED');
    const value = Object.assign({}, reply, { workerUrl });
    dlssCache = { version: cap.version, value };
    return copy(value);
  }
  async function dlssRequest(path, options) {
    requireSession();
    const p = text(path);
    if (!p.startsWith('/v1/dlss/')) throw fail('DLSS 请求路径无效');
    const cap = { version: s.sessionVersion, token: s.accessToken };
    const check = () => { if (cap.version !== s.sessionVersion || cap.token !== s.accessToken) throw fail(ACCOUNT_SWITCHED, 'DLSS_ACCOUNT_CHANGED'); };
    const avail = await dlssAvailability();
    check();
    const o = options || {};
    const reply = await request(avail.workerUrl + p, { absolute: true, method: o.method || 'GET', body: o.body, timeoutMs: o.timeoutMs, headers: o.headers }, { base: '', token: cap.token });
    check();
    return reply;
  }

  // ── The operation table ──────────────────────────────────────────────────────────
  const K4Backend = Object.freeze({
    DEFAULT_BASE_URL,
    configure,
    defaultBaseUrl: () => defaultBaseUrl,
    request,
    secureTransport,
    state,
    onChange,
    onSessionEnding,
    setBaseUrl,
    captchaChallenge,
    register,
    login,
    restoreSession,
    me,
    logout,
    remembered,
    forget,
    rememberSession,
    requestPasswordRecovery,
    resetPassword,
    requestVerification,
    confirmVerification,
    ensureDeviceId,
    requiresPlatformAccount,

    points: () => get('/v1/points'),
    pointLedger,
    redeemPoints: (code) => post('/v1/points/redeem', { code: text(code).trim() }),
    accountNotices: () => get('/v1/account/notices'),
    coursePushes: () => get('/v1/account/course-pushes', { timeoutMs: 15000 }),
    ackCoursePushes: (ids) => post('/v1/account/course-pushes/ack', { ids: (Array.isArray(ids) ? ids : []).slice(0, 20) }, { timeoutMs: 15000 }),
    supportTickets: () => get('/v1/support/tickets'),
    supportSummary: () => get('/v1/support/summary'),
    submitSupportTicket,
    replySupportTicket: (ticketId, body) => post('/v1/support/tickets/' + enc(ticketId) + '/reply', { body: text(body) }),
    submitFeedback,

    providers: () => get('/v1/providers'),
    providerRecommendations: () => get('/v1/providers/recommendations'),
    models: (providerId, keyword) => get(withQuery('/v1/models', { provider: providerId, q: keyword })),
    testProvider: (providerId) => post('/v1/providers/' + enc(providerId) + '/test', {}),
    modelDownloadManifest: () => get('/v1/models/download-manifest'),
    modelPanLinks,
    computeKey,
    computeRefill: (attempts) => post('/v1/compute/refill', { attempts: atLeast(attempts, 0, 0) }),
    computeSync: () => post('/v1/compute/sync', {}),
    computeByok: (mode) => post('/v1/compute/byok', { mode: mode === 'byok' ? 'byok' : 'proxy' }),
    cloudToolsPass: () => post('/v1/cloud-tools/pass', {}, { timeoutMs: 15000 }),

    quote,
    createTask,
    getTask: (taskId) => get('/v1/tasks/' + enc(taskId)),
    cancelTask: (taskId) => post('/v1/tasks/' + enc(taskId) + '/cancel', {}),
    setProviderTask: (taskId, providerTaskId) => post('/v1/tasks/' + enc(taskId) + '/provider', { providerTaskId: text(providerTaskId) }),
    executionTicket: (taskId) => post('/v1/tasks/' + enc(taskId) + '/execution-ticket', {}),
    recordTaskOutputs: (taskId, outputs) => post('/v1/tasks/' + enc(taskId) + '/outputs', { outputs: Array.isArray(outputs) ? outputs : [] }),
    workflowAvailability,
    officialPresets: () => get('/v1/workflows/official-presets'),
    presetLibrary: (since) => get(withQuery('/v1/presets/library', { since: text(since) })),

    publicCommunity,
    communityTicket,
    communitySummary: () => get('/v1/community/summary'),
    leaderboard,
    communityPrompts: (query, status) => get(withQuery('/v1/community/prompts', { q: query, status })),
    submitCommunityPrompt: (title, prompt, metadata) => post('/v1/community/prompts', { title: text(title), prompt: text(prompt), metadata: isObject(metadata) ? metadata : {} }),
    reviewCommunityPrompt: (id, decision, reason) => post('/v1/community/prompts/' + enc(id) + '/review', { decision: text(decision), reason: text(reason) }),
    reactCommunityPrompt: (id, action, reason) => post('/v1/community/prompts/' + enc(id) + '/react', { action: text(action), reason: text(reason) }),
    communityPresence,
    communityPrivacy,
    communityMine: () => get('/v1/community/mine'),
    communitySaved: () => get('/v1/community/saved'),

    syncBackup: (manifest) => post('/v1/sync/backups', { manifest }, { timeoutMs: LONG_TRANSFER_MS }),
    backupInfo: () => get('/v1/sync/backups'),
    readBackup: () => get('/v1/sync/backups/latest', { timeoutMs: LONG_TRANSFER_MS }),
    deleteBackup: () => post('/v1/sync/backups/delete', { confirmed: true }),
    syncSecret,
    listCloudSecrets,
    restoreCloudSecret,
    deleteCloudSecrets,

    // `anonymous`: a batch recorded while signed out goes without the session it never had.
    sendTelemetry: (payload, options) => request('/v1/telemetry', { method: 'POST', body: payload === undefined ? {} : payload, timeoutMs: 10000 }, options && options.anonymous === true ? anonymous() : undefined),
    forgetTelemetry: (payload) => post('/v1/telemetry/forget', { deviceId: text((payload && payload.deviceId) || ensureDeviceId()) }, { timeoutMs: 15000 }),
    publicHealth,
    publicPurchase: () => get('/v1/public/purchase', { timeoutMs: 15000 }),

    assistantStatus: () => get('/v1/assistant/status', { timeoutMs: 15000 }),
    helpdeskChat,
    helpdeskKb,
    assistantHttp,

    teach,
    teachImage,
    dlssAvailability,
    dlssRequest,
  });

  // The device id names this installation's storage from the first page load on, so the
  // anonymous settings before the first sign-in and after a sign-out are the same ones.
  try { ensureDeviceId(); } catch (_) {}
  publishContext();

  root.K4Backend = K4Backend;
  if (typeof module === 'object' && module.exports) module.exports = K4Backend;
})(typeof window !== 'undefined' ? window : globalThis);
