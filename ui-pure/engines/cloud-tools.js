/* K4CloudTools — with cloud tools switched on, every page request to the two local engines
 * (127.0.0.1 / localhost, ports 37894 and 37893) goes to the maker's cloud gateway instead, with
 * a short-lived pass from the account service. The rerouting happens at one point, the page's
 * global fetch, so no caller can silently keep using the local engine while the user believes
 * the cloud is used. When the cloud cannot be reached it falls back honestly: with a local
 * engine for two minutes and a card that says why, without one with the reason. It never starts,
 * installs or downloads anything itself beyond asking the host to ensure the local engine. */
(function (root) {
  'use strict';

  const ROUTES = Object.freeze([
    Object.freeze({ port: 37894, prefix: '/m', get: Object.freeze(['/health', '/models']), post: Object.freeze(['/matting', '/segment', '/sam2', '/sam3', '/matte', '/tween']) }),
    Object.freeze({ port: 37893, prefix: '/c', get: Object.freeze(['/health']), post: Object.freeze(['/process']) }),
  ]);
  const C = Object.freeze({
    degradeMs: 120000, passErrorHoldMs: 20000, reportGapMs: 60000, reportGapLongMs: 600000,
    retryDelays: Object.freeze([500, 1500]), retryAfterMaxMs: 5000, recoverySteps: Object.freeze([30000, 60000, 120000]),
    heartbeatMs: 60000, stallMs: 25000, statusPollMs: 700, featuresMs: 300000, localMs: 60000,
    healthTimeouts: Object.freeze([8000, 5000, 5000]), probeMs: 6000, checkMs: 15000, pollTimeoutMs: 5000,
    passTtlDefaultS: 900, passTtlMinMs: 60000, passReuseMaxMs: 90000,
  });
  const LONG_GAP_KINDS = ['no-login', 'banned', 'unconfigured'];
  const DEFAULT_PUBLIC_SITE = 'https://www.baidu.com/';
  const FAKE_UNLOAD = { ok: true, cloud: true, note: '云端外挂模式下不用卸载 / 关闭本机引擎' };

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };

  let host = {};
  const H = {
    now: () => (typeof host.now === 'function' ? host.now() : Date.now()),
    sleep: (ms) => (typeof host.sleep === 'function' ? host.sleep(ms) : new Promise((r) => setTimeout(r, ms))),
    random: () => (typeof host.random === 'function' ? host.random() : Math.random()),
  };
  let baseFetch = null;
  const pageFetch = (...a) => {
    const f = typeof host.fetch === 'function' ? host.fetch : baseFetch || (root && root.fetch);
    return f(...a);
  };
  let installed = false;

  // ── State ──
  let pass = null;
  let passErr = null;
  let passInflight = null;
  let reason = null;
  let degradedUntil = 0;
  let degradeStarted = false;
  let told = false;
  let recoveryStep = 0;
  let watchTimer = null;
  let lastTick = 0;
  let waitingRetries = 0;
  let health = { state: 'idle', at: 0, ms: 0, busy: 0, slots: 0, waiting: 0 };
  let features = null;
  let localCache = null;
  let uploadMbps = null;
  const reported = new Map();
  const listeners = new Set();
  const jobListeners = new Set();
  const jobs = new Map();
  const recentJobs = new Map();
  let jobSeq = 0;

  function reasonOf(kind, text, code) { return { kind, text, code: str(code) || 'CLOUD_TOOLS_' + kind.toUpperCase().replace(/-/g, '_') }; }
  const isReason = (e) => !!e && typeof e === 'object' && typeof e.kind === 'string' && typeof e.text === 'string' && !(e instanceof Error);
  const isAbort = (e) => !!e && (e.name === 'AbortError' || /已取消/.test(str(e.message)));

  function enabled() { try { return typeof host.getMode === 'function' && host.getMode() === true; } catch (_) { return false; } }
  function degraded() { return degradedUntil > H.now(); }
  function routing() { return enabled() && !degraded(); }

  function notify() {
    const s = status();
    for (const fn of Array.from(listeners)) { try { fn(s); } catch (_) {} }
  }
  function report(code, r, message) {
    const kind = r ? r.kind : '';
    const key = code + '|' + kind;
    const gap = LONG_GAP_KINDS.includes(kind) ? C.reportGapLongMs : C.reportGapMs;
    const at = reported.get(key);
    if (at !== undefined && H.now() - at < gap) return;
    reported.set(key, H.now());
    try { if (typeof host.report === 'function') host.report(code, { severity: 'L2', stage: 'cloud-tools', message: message || (r && r.text) || '' }); } catch (_) {}
  }

  // ── Local engine addresses ──
  function matchLocal(url) {
    let u;
    try { u = new URL(str(url)); } catch (_) { return null; }
    if (u.protocol !== 'http:' || (u.hostname !== '127.0.0.1' && u.hostname !== 'localhost')) return null;
    const route = ROUTES.find((r) => String(r.port) === u.port);
    return route ? { route, path: u.pathname, search: u.search } : null;
  }
  function jsonResponse(status, value) {
    return new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } });
  }

  // ── Transient failures and retries ──
  const transientStatus = (s) => s === 502 || s === 503 || s === 504;
  function transientError(e) {
    if (!e || isReason(e) || isAbort(e)) return false;
    if (e.stall) return true;
    if (num(e.status) >= 500) return true;
    if (e.name === 'TypeError' || e.name === 'NetworkError') return true;
    return /fetch|network|timeout|timed out|ECONN|socket/i.test(str(e.message));
  }
  function retryDelay(attempt, res) {
    const ra = res && res.headers ? res.headers.get('retry-after') : null;
    if (ra !== null && ra !== undefined && ra !== '' && Number.isFinite(Number(ra))) return Math.min(C.retryAfterMaxMs, Math.max(0, Number(ra) * 1000));
    const base = C.retryDelays[Math.min(attempt, C.retryDelays.length - 1)];
    return Math.round(base * (0.7 + H.random() * 0.6));
  }
  async function waitRetry(ms) {
    waitingRetries += 1;
    notify();
    try { await H.sleep(ms); } finally { waitingRetries -= 1; notify(); }
  }
  function timed(url, init, ms) {
    const ctl = typeof AbortController === 'function' ? new AbortController() : null;
    const timer = ctl ? setTimeout(() => ctl.abort(), ms) : null;
    return Promise.resolve().then(() => pageFetch(url, Object.assign({}, init, ctl ? { signal: ctl.signal } : {})))
      .catch((e) => { if (e && e.name === 'AbortError') { const t = new Error('timeout'); t.timeout = true; throw t; } throw e; })
      .finally(() => { if (timer) clearTimeout(timer); });
  }

  // ── Pass ──
  function passUrlOk(url) {
    let u;
    try { u = new URL(url); } catch (_) { return false; }
    // The bearer pass and the user's images never travel in clear, except on this machine.
    if (u.protocol === 'https:') return true;
    return u.protocol === 'http:' && (u.hostname === '127.0.0.1' || u.hostname === 'localhost');
  }
  function classifyPassFailure(e) {
    const code = str(e && e.code), status = num(e && e.status), message = str(e && e.message);
    if (code === 'AUTH_REQUIRED' || code === 'AUTH_INVALID') return reasonOf('no-login', '登录已失效 —— 重新登录后云端外挂会自动接上');
    if (code === 'CLOUD_TOOLS_BANNED') return reasonOf('banned', message || '你的云端外挂工具已被停用', code);
    if (code === 'CLOUD_TOOLS_UNCONFIGURED') return reasonOf('unconfigured', message || '云端外挂还没配置好', code);
    if (status === 404 || code === 'NOT_FOUND') return reasonOf('unconfigured', '账号服务器还没开通云端外挂（线上版本太老，要升级到 1.8.1 以上）');
    if (status >= 500) return reasonOf('account-down', '账号服务器出错了（' + (message || status) + '），领不到云端通行证');
    if (status >= 400) return reasonOf('account-down', '账号服务器没给云端通行证（' + (message || status) + '）');
    return null;
  }
  function dropPass() { pass = null; }
  function getPass(force) {
    if (!force && pass && pass.exp - H.now() > Math.min(C.passReuseMaxMs, pass.ttl / 3)) return Promise.resolve(pass);
    if (!force && passErr && H.now() - passErr.at < C.passErrorHoldMs) return Promise.reject(passErr.reason);
    if (passInflight) return passInflight;
    passInflight = (async () => {
      try {
        let signed = false;
        try { signed = typeof host.signedIn === 'function' && !!host.signedIn(); } catch (_) { signed = false; }
        if (!signed) throw reasonOf('no-login', '没登录 —— 云端外挂要先登录账号才能用（登录后会自动接上）');
        if (typeof host.backendPass !== 'function') throw reasonOf('unconfigured', '这个版本的软件没有云端外挂入口');
        let reply = null;
        for (let attempt = 0; ; attempt++) {
          try { reply = await host.backendPass(); break; } catch (e) {
            const known = classifyPassFailure(e);
            const retry = attempt < 2 && (!known ? true : num(e && e.status) >= 500);
            if (!retry) {
              if (known) throw known;
              throw await diagnose('');
            }
            await waitRetry(retryDelay(attempt));
          }
        }
        const r = reply && typeof reply === 'object' ? reply : {};
        const url = str(r.url).replace(/\/+$/, '');
        if (!str(r.pass) || !url || !passUrlOk(url)) throw reasonOf('unconfigured', '账号服务器没给出云端地址');
        const ttl = Math.max(C.passTtlMinMs, (num(r.expiresIn) > 0 ? num(r.expiresIn) : C.passTtlDefaultS) * 1000);
        pass = { value: str(r.pass), url, ttl, exp: H.now() + ttl };
        passErr = null;
        return pass;
      } catch (e) {
        const r = isReason(e) ? e : await diagnose('');
        passErr = { reason: r, at: H.now() };
        pass = null;
        throw r;
      }
    })().finally(() => { passInflight = null; });
    return passInflight;
  }

  // ── Diagnosis: whose problem is it ──
  async function diagnose(gatewayUrl) {
    let online = true;
    try { online = typeof host.online === 'function' ? host.online() !== false : true; } catch (_) { online = true; }
    if (!online) return reasonOf('offline', '你的电脑现在没联网（系统显示断网了）—— 连上网再用云端外挂');
    const probe = (address) => {
      if (!address || typeof host.probe !== 'function') return Promise.resolve(false);
      return Promise.resolve().then(() => host.probe(address, C.probeMs)).then((v) => !!v, () => false);
    };
    let account = '';
    try { account = typeof host.accountHealthUrl === 'function' ? str(host.accountHealthUrl()) : ''; } catch (_) {}
    const site = str(typeof host.publicSite === 'function' ? host.publicSite() : host.publicSite) || DEFAULT_PUBLIC_SITE;
    const [gw, acc, pub] = await Promise.all([gatewayUrl ? probe(gatewayUrl + '/health') : Promise.resolve(null), probe(account), probe(site)]);
    if (!pub && !acc) return reasonOf('offline', '你这边的网络有问题：连百度和我们的账号服务器都连不上。看看网线 / Wi-Fi，或者代理软件是不是挡住了');
    if (gw === false) return reasonOf('cloud-down', '你的网络是好的（' + (pub ? '能上百度' : '') + (pub && acc ? '、' : '') + (acc ? '账号服务器也通' : '') + '），是云端机器暂时连不上 —— 可能正在重启或维护，一般几分钟就好');
    if (!acc) return reasonOf('account-down', '账号服务器暂时连不上（你的网络能上百度），领不到云端通行证');
    return reasonOf('flaky', '刚才那一下没连上云端，但现在又能连上了 —— 多半是网络抖了一下，再试一次');
  }

  // ── Gateway health ──
  async function checkGateway(p) {
    for (let attempt = 0; attempt < 3; attempt++) {
      const t0 = H.now();
      try {
        const res = await timed(p.url + '/health', { cache: 'no-store' }, C.healthTimeouts[attempt]);
        if (res.ok) {
          const body = await res.json().catch(() => ({}));
          health = { state: 'ready', at: H.now(), ms: Math.max(0, H.now() - t0), busy: num(body.busy), slots: num(body.slots), waiting: num(body.waiting) };
          features = { at: H.now(), blobs: !!(body.features && body.features.blobs) };
          return true;
        }
        if (!transientStatus(res.status)) break;
      } catch (e) {
        if (!(e && e.timeout) && !transientError(e)) break;
      }
      if (attempt < 2) await waitRetry(retryDelay(attempt));
    }
    health = Object.assign({}, health, { state: 'down', at: H.now() });
    return false;
  }
  async function getFeatures(p) {
    if (features && H.now() - features.at < C.featuresMs) return features;
    try {
      const res = await timed(p.url + '/health', { cache: 'no-store' }, C.healthTimeouts[1]);
      const body = res.ok ? await res.json().catch(() => ({})) : {};
      if (!res.ok) throw new Error('HTTP ' + res.status);
      features = { at: H.now(), blobs: !!(body.features && body.features.blobs) };
      return features;
    } catch (_) {
      // A failed question counts as no features and is asked again next time.
      features = null;
      return { blobs: false };
    }
  }

  // ── Local availability, fallback and the watch ──
  async function localAvailable() {
    if (localCache && H.now() - localCache.at < C.localMs) return localCache.value;
    let v = false;
    try { v = typeof host.localAvailable === 'function' ? !!(await host.localAvailable()) : false; } catch (_) { v = false; }
    localCache = { at: H.now(), value: v };
    return v;
  }
  function clearTrouble() { reason = null; recoveryStep = 0; }
  async function fallback(r, quiet) {
    reason = r;
    if (r.kind !== 'busy') scheduleRecovery();
    const local = await localAvailable();
    if (local && r.kind !== 'busy') {
      degradedUntil = H.now() + C.degradeMs;
      degradeStarted = true;
      told = !quiet;
      if (!quiet) report('CLOUD_TOOLS_FALLBACK', r, r.text + ' —— 接下来先用这台电脑的本机引擎，云端好了会自动切回去。');
      notify();
      return { route: 'local', why: r };
    }
    if (!quiet) report('CLOUD_TOOLS_UNAVAILABLE', r, r.text + (local ? '' : '（这个安装包没带本机引擎，只能等云端好了再用）'));
    notify();
    return { route: 'none', why: r };
  }
  function setWatch(ms) {
    if (watchTimer) clearTimeout(watchTimer);
    watchTimer = null;
    if (!enabled()) return;
    watchTimer = setTimeout(() => { watchTimer = null; tick(); }, ms);
    if (watchTimer && typeof watchTimer.unref === 'function') watchTimer.unref();
  }
  function scheduleHeartbeat() { setWatch(C.heartbeatMs); }
  function scheduleRecovery() { const ms = C.recoverySteps[Math.min(recoveryStep, C.recoverySteps.length - 1)]; recoveryStep += 1; setWatch(ms); }
  function stopWatch() { if (watchTimer) clearTimeout(watchTimer); watchTimer = null; }
  async function tick() {
    if (!enabled()) return;
    lastTick = H.now();
    const trouble = degraded() || (reason && reason.kind !== 'busy');
    let healthy = false, why = null, p = null;
    try { p = await getPass(!!trouble); healthy = await checkGateway(p); if (!healthy) why = await diagnose(p.url); } catch (e) { why = isReason(e) ? e : await diagnose(p ? p.url : ''); }
    if (healthy) {
      if (trouble) { degradedUntil = 0; degradeStarted = false; reason = null; told = false; }
      recoveryStep = 0;
      scheduleHeartbeat();
    } else {
      reason = why;
      if (degradeStarted) {
        // Right after a failed check nobody should sit through three cloud retries.
        degradedUntil = Math.max(degradedUntil, H.now() + C.degradeMs);
        scheduleRecovery();
      } else if (!trouble) {
        await fallback(why, true);
      } else {
        scheduleRecovery();
      }
    }
    notify();
  }
  function nudge() {
    if (!enabled()) return;
    const trouble = degraded() || (reason && reason.kind !== 'busy');
    if (!trouble || H.now() - lastTick < 10000) return;
    passErr = null;
    tick();
  }

  // ── Routing ──
  function withAuth(headers, p, extra) {
    const h = new Headers(headers || {});
    h.set('Authorization', 'Bearer ' + p.value);
    for (const [k, v] of Object.entries(extra || {})) h.set(k, v);
    return h;
  }
  const isStream = (b) => !!b && typeof b === 'object' && typeof b.getReader === 'function';
  async function sendRouted(target, opts, p) {
    let cur = p;
    let renewed = false;
    const once = !!(opts && isStream(opts.body));
    for (let attempt = 0; ; attempt++) {
      let res;
      try {
        res = await pageFetch(target(cur), Object.assign({}, opts, { headers: withAuth(opts.headers, cur), cache: 'no-store' }));
      } catch (e) {
        if (isAbort(e) || once || !transientError(e) || attempt >= 2) throw e;
        await waitRetry(retryDelay(attempt));
        continue;
      }
      if (res.status === 401 && !renewed) {
        renewed = true;
        dropPass();
        cur = await getPass(true);
        attempt -= 1;
        continue;
      }
      if (transientStatus(res.status) && !once && attempt < 2) { await waitRetry(retryDelay(attempt, res)); continue; }
      return res;
    }
  }
  async function classifyReply(res) {
    if (![403, 429, 502, 503, 504].includes(res.status)) return null;
    let body = {};
    try { body = await res.clone().json(); } catch (_) { body = {}; }
    const code = str(body && body.code);
    if (res.status === 403) return reasonOf('banned', str(body.error) || '你的云端外挂工具已被停用', code);
    if (res.status === 429) return reasonOf('busy', str(body.error) || '云端现在太忙了，稍后再试', code);
    return reasonOf('cloud-down', '云端引擎暂时没响应（' + (str(body.error) || res.status) + '）', code);
  }
  async function failOver(r, quiet, input, opts) {
    const fb = await fallback(r, quiet);
    if (fb.route === 'local') {
      const start = Promise.resolve().then(() => (typeof host.ensureLocal === 'function' ? host.ensureLocal() : null)).catch(() => {});
      // A background status question is answered by the local engine at once, whatever its state.
      if (!quiet) await start;
      return pageFetch(input, opts);
    }
    return jsonResponse(503, { ok: false, cloud: true, code: r.code, error: r.text });
  }
  async function router(input, init) {
    const url = typeof input === 'string' ? input : input && input.url ? input.url : str(input);
    const opts = Object.assign({}, init || {});
    const hint = opts.__k4Job;
    const forceLocal = !!opts.__k4Local;
    delete opts.__k4Job;
    delete opts.__k4Local;
    const m = matchLocal(url);
    if (!m || forceLocal || !enabled()) return pageFetch(input, opts);
    if (m.path === '/unload' || m.path === '/shutdown') return jsonResponse(200, FAKE_UNLOAD);
    const method = str(opts.method || (input && input.method) || 'GET').toUpperCase();
    const list = method === 'GET' ? m.route.get : method === 'POST' ? m.route.post : [];
    if (!list.includes(m.path)) return pageFetch(input, opts);
    const quiet = method === 'GET';
    if (degraded()) {
      if (!quiet && !told && reason) {
        told = true;
        report('CLOUD_TOOLS_FALLBACK', reason, reason.text + ' —— 现在先用这台电脑的本机引擎，云端好了会自动切回去。');
      }
      return pageFetch(input, opts);
    }
    let p;
    try { p = await getPass(false); } catch (r) { return failOver(isReason(r) ? r : await diagnose(''), quiet, input, opts); }
    const target = (pp) => pp.url + m.route.prefix + m.path + m.search;
    try {
      const res = method === 'POST' && (m.path === '/tween' || m.path === '/process')
        ? await runJob(m, target, opts, p, hint)
        : await sendRouted(target, opts, p);
      const r = await classifyReply(res);
      if (r && r.kind === 'busy') {
        // A full queue is no reason to fall back: the user should wait rather than compete.
        reason = r;
        report('CLOUD_TOOLS_BUSY', r);
        notify();
        return res;
      }
      if (r) return failOver(r, quiet, input, opts);
      if (reason) { clearTrouble(); scheduleHeartbeat(); notify(); }
      return res;
    } catch (e) {
      if (isAbort(e)) throw e;
      if (isReason(e)) return failOver(e, quiet, input, opts);
      const d = await diagnose(p.url);
      if (e && e.stall) return failOver(reasonOf(d.kind, str(e.message) + ' —— ' + d.text), quiet, input, opts);
      return failOver(d, quiet, input, opts);
    }
  }

  // ── Cloud jobs (the strength tool and colour matching) ──
  const uploads = new Map(); // hash -> {promise, job}
  // hash -> when its last upload finished: a job whose check was answered before another job's
  // upload of the same bytes ended would otherwise send them a second time.
  const uploaded = new Map();
  const lane = { busy: false, queue: [], entry: 0 };
  function laneRun(job, run) {
    return new Promise((resolve, reject) => {
      lane.queue.push({ job, entry: ++lane.entry, run, resolve, reject });
      pumpLane();
    });
  }
  function pumpLane() {
    if (lane.busy || !lane.queue.length) return;
    lane.queue.sort((a, b) => (a.job.uploadPriority - b.job.uploadPriority) || (a.job.seq - b.job.seq) || (a.entry - b.entry));
    const item = lane.queue.shift();
    lane.busy = true;
    Promise.resolve().then(item.run).then(item.resolve, item.reject).finally(() => { lane.busy = false; pumpLane(); });
  }
  function aheadOf(job) { const mine = lane.queue.filter((q) => q.job === job); if (!mine.length) return 0; return new Set(lane.queue.filter((q) => q.job !== job && q.entry < mine[0].entry).map((q) => q.job.id)).size; }

  function snapshotJob(j) {
    return { id: j.id, kind: j.kind, label: j.label, taskId: j.taskId, shot: j.shot, priority: j.priority, stage: j.stage, pct: j.pct, ahead: j.ahead, position: j.position,
      waitedMs: j.waitedMs, bytes: j.bytes, total: j.total, startedAt: j.startedAt, doneAt: j.doneAt, timing: Object.assign({}, j.timing), cloud: Object.assign({}, j.cloud),
      error: j.error, saved: j.saved, mode: j.mode, retry: j.retry };
  }
  function announce(j, urgent) {
    const fire = () => { j.batch = null; const s = snapshotJob(j); for (const fn of Array.from(jobListeners)) { try { fn(s); } catch (_) {} } notify(); };
    if (urgent) { if (j.batch) { clearTimeout(j.batch); j.batch = null; } fire(); return; }
    if (!j.batch) j.batch = setTimeout(fire, 120);
  }
  function stage(j, next, patch) {
    const now = H.now();
    if (j.stageAt) j.timing[j.stage] = (j.timing[j.stage] || 0) + (now - j.stageAt);
    const changed = j.stage !== next;
    j.stage = next;
    j.stageAt = now;
    Object.assign(j, patch || {});
    announce(j, changed);
  }
  function newJob(hint) {
    const h = hint && typeof hint === 'object' ? hint : {};
    const seq = ++jobSeq;
    const rnd = Array.from({ length: 6 }, () => Math.floor(H.random() * 36).toString(36)).join('');
    const j = {
      id: 'job-' + H.now().toString(36) + '-' + seq + '-' + rnd, seq, kind: str(h.kind), label: str(h.label), taskId: str(h.taskId),
      shot: h.shot === undefined ? -1 : num(h.shot), priority: Math.max(0, Math.min(2, h.priority === undefined ? 1 : Math.trunc(num(h.priority)))),
      stage: 'prepare', pct: 0, ahead: 0, position: 0, waitedMs: 0, bytes: 0, total: 0, startedAt: H.now(), doneAt: 0, timing: {}, cloud: {},
      error: '', saved: 0, mode: '', retry: 0, stageAt: H.now(), cancelled: false,
    };
    j.uploadPriority = j.priority;
    jobs.set(j.id, j);
    announce(j, true);
    return j;
  }
  function endJob(j) {
    j.doneAt = H.now();
    jobs.delete(j.id);
    recentJobs.set(j.id, j);
    setTimeout(() => recentJobs.delete(j.id), 4000);
  }

  async function sha256Hex(bytes) {
    const subtle = root && root.crypto && root.crypto.subtle ? root.crypto.subtle : (globalThis.crypto && globalThis.crypto.subtle);
    const d = await subtle.digest('SHA-256', bytes);
    return Array.from(new Uint8Array(d)).map((b) => b.toString(16).padStart(2, '0')).join('');
  }
  async function toBytes(body) {
    if (body instanceof Uint8Array) return body;
    if (body instanceof ArrayBuffer) return new Uint8Array(body);
    if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    if (body && typeof body.arrayBuffer === 'function') return new Uint8Array(await body.arrayBuffer());
    if (typeof body === 'string') return new TextEncoder().encode(body);
    return null;
  }
  // The body split into content-addressed parts, or null when it cannot be split.
  async function splitBody(m, opts) {
    const headers = new Headers(opts.headers || {});
    const body = opts.body;
    if (m.path === '/tween') {
      const headLen = Number(headers.get('x-head-len'));
      const bytes = await toBytes(body);
      if (!bytes || !Number.isInteger(headLen) || headLen < 0 || headLen > bytes.length) return null;
      const parts = [bytes.slice(0, headLen), bytes.slice(headLen)];
      const hashes = await Promise.all(parts.map(sha256Hex));
      return { parts: parts.map((b, i) => ({ hash: hashes[i], bytes: b })), spec: { t: 'concat', headLen: true, ct: headers.get('content-type') || 'application/octet-stream', parts: hashes } };
    }
    if (typeof FormData === 'function' && body instanceof FormData) {
      const fields = {}, files = [], parts = [];
      for (const [name, value] of body.entries()) {
        if (typeof value === 'string') { fields[name] = value; continue; }
        const bytes = await toBytes(value);
        const hash = await sha256Hex(bytes);
        parts.push({ hash, bytes });
        files.push({ n: name, f: str(value.name) || name, ct: str(value.type) || 'application/octet-stream', h: hash });
      }
      if (files.length < 1 || files.length > 4) return null;
      return { parts, spec: { t: 'form', fields, files } };
    }
    return null;
  }
  function jobError(message, extra) { const e = new Error(message); Object.assign(e, extra || {}); return e; }

  // ── Transfers the user watches ──
  // fetch tells nothing about upload progress; an XMLHttpRequest does, so a job sends through
  // one where the page has it, and the stall watch can tell a dead line from a slow one. Only
  // sending and receiving are watched: the cloud's queue and its work may take as long as they take.
  function xhrCtor() { return host.XMLHttpRequest || (root && root.XMLHttpRequest) || null; }
  function stallError(phase) {
    return jobError((phase === 'upload' ? '上传' : '接收结果') + '卡住了（' + Math.round(C.stallMs / 1000) + ' 秒没有任何进展），多半是网络断了一下', { stall: true });
  }
  // how: 'put' (one part of a split upload: the whole exchange is the upload), 'whole' (the body
  // goes up, then the cloud works), 'compose' (no body: the cloud works, then the result comes down).
  function transfer(j, url, init, how, onUp) {
    const X = xhrCtor();
    if (!X) return pageFetch(url, init);
    return new Promise((resolve, reject) => {
      const xhr = new X();
      const hasBody = init.body !== undefined && init.body !== null;
      let phase = how === 'compose' || !hasBody ? 'wait' : 'upload';
      let moved = H.now();
      let settled = false;
      const finish = (fn, v) => { if (settled) return; settled = true; clearInterval(watch); if (init.signal) init.signal.removeEventListener('abort', onAbort); fn(v); };
      const onAbort = () => { finish(reject, jobError('已取消', { name: 'AbortError' })); try { xhr.abort(); } catch (_) {} };
      const watch = setInterval(() => {
        if ((phase === 'upload' || phase === 'download') && H.now() - moved >= C.stallMs) {
          // Settled first: the abort below fires its own event synchronously.
          finish(reject, stallError(phase));
          try { xhr.abort(); } catch (_) {}
        }
      }, 1000);
      // Only a watch over a request: it must not keep a process alive on its own (a request
      // dropped without any event would leave it running for ever).
      if (typeof watch.unref === 'function') watch.unref();
      if (init.signal) { if (init.signal.aborted) { onAbort(); return; } init.signal.addEventListener('abort', onAbort); }
      xhr.open(init.method || 'GET', url, true);
      xhr.responseType = 'arraybuffer';
      new Headers(init.headers || {}).forEach((v, k) => { try { xhr.setRequestHeader(k, v); } catch (_) {} });
      if (xhr.upload) {
        xhr.upload.onprogress = (e) => { moved = H.now(); if (onUp) onUp(num(e.loaded), e.lengthComputable ? num(e.total) : 0); };
        xhr.upload.onload = () => {
          moved = H.now();
          // Some engines report the upload's end after the reply's headers: never back from download.
          if (how === 'whole' && phase === 'upload') { phase = 'wait'; stage(j, 'cloud-queue'); }
        };
      }
      xhr.onreadystatechange = () => {
        if (xhr.readyState === 2 && !settled && how !== 'put') { phase = 'download'; moved = H.now(); stage(j, 'download', { pct: 0 }); }
      };
      xhr.onprogress = (e) => {
        if (settled) return;
        moved = H.now();
        if (how === 'put') return;
        if (phase !== 'download') { phase = 'download'; stage(j, 'download', { pct: 0 }); }
        if (e.lengthComputable && e.total > 0) { j.pct = Math.round(e.loaded / e.total * 100); announce(j, false); }
      };
      xhr.onload = () => {
        if (phase === 'download') j.pct = 100;
        const headers = new Headers();
        for (const line of str(xhr.getAllResponseHeaders()).split(/\r?\n/)) {
          const i = line.indexOf(':');
          if (i > 0) { try { headers.append(line.slice(0, i).trim(), line.slice(i + 1).trim()); } catch (_) {} }
        }
        const body = xhr.status === 204 || xhr.status === 304 ? null : new Uint8Array(xhr.response || new ArrayBuffer(0));
        try { finish(resolve, new Response(body, { status: xhr.status, headers })); } catch (e) { finish(reject, e); }
      };
      xhr.onerror = () => finish(reject, Object.assign(new TypeError('Failed to fetch'), { name: 'TypeError' }));
      xhr.onabort = () => finish(reject, jobError('已取消', { name: 'AbortError' }));
      xhr.send(hasBody ? init.body : null);
    });
  }

  async function uploadOne(j, part, ctx) {
    return laneRun(j, async () => {
      if (j.cancelled) throw jobError('已取消', { name: 'AbortError' });
      stage(j, 'upload', { ahead: 0 });
      const t0 = H.now();
      const base = j.bytes;
      const onUp = (loaded) => { j.bytes = base + Math.min(loaded, part.bytes.length); if (j.total > 0) j.pct = Math.round(j.bytes / j.total * 100); announce(j, false); };
      for (let renewed = false; ;) {
        const res = await transfer(j, ctx.pass.url + '/b/' + part.hash, { method: 'PUT', headers: { Authorization: 'Bearer ' + ctx.pass.value, 'Content-Type': 'application/octet-stream' }, body: part.bytes }, 'put', onUp);
        if (res.status === 401 && !renewed) { renewed = true; dropPass(); ctx.pass = await getPass(true); continue; }
        if (res.status !== 201) throw jobError('图没传上去（云端回 ' + res.status + '）', { status: res.status });
        break;
      }
      uploaded.set(part.hash, H.now());
      const ms = H.now() - t0;
      if (part.bytes.length > 262144 && ms > 300) uploadMbps = Math.round((part.bytes.length * 8 / 1e6) / (ms / 1000) * 10) / 10;
      j.bytes = base + part.bytes.length;
      if (j.total > 0) j.pct = Math.round(j.bytes / j.total * 100);
      announce(j, false);
    });
  }
  async function pollStatus(j, ctx, reqId) {
    while (jobs.has(j.id) && (j.stage === 'cloud-queue' || j.stage === 'processing' || j.stage === 'upload')) {
      // A real timer: the retry clock a test may fake must not make the poll spin.
      await new Promise((r) => setTimeout(r, C.statusPollMs));
      if (!jobs.has(j.id) || ctx.done) return;
      try {
        const res = await timed(ctx.pass.url + '/q/' + reqId, { headers: { Authorization: 'Bearer ' + ctx.pass.value }, cache: 'no-store' }, C.pollTimeoutMs);
        if (!res.ok || ctx.done) continue;
        const s = await res.json();
        // A late reply never moves a job back from upload, download or the local queue.
        if (['upload', 'download', 'local-queue'].includes(j.stage) || ctx.done) continue;
        if (s.stage === 'queued') stage(j, 'cloud-queue', { position: num(s.position), waitedMs: num(s.waitedMs) });
        else if (s.stage === 'running') stage(j, 'processing');
      } catch (_) { /* the next poll asks again */ }
    }
  }
  async function sendSplit(j, m, target, opts, ctx, split, reqId) {
    for (let restarts = 0; ; restarts++) {
      const distinct = Array.from(new Map(split.parts.map((p) => [p.hash, p])).values());
      const checkedAt = H.now();
      const check = await timed(ctx.pass.url + '/b/check', { method: 'POST', headers: { Authorization: 'Bearer ' + ctx.pass.value, 'Content-Type': 'application/json' }, body: JSON.stringify({ hashes: distinct.map((p) => p.hash) }) }, C.checkMs);
      if (check.status === 401 && !ctx.renewed) { ctx.renewed = true; dropPass(); ctx.pass = await getPass(true); continue; }
      if (check.status === 401) throw jobError('云端通行证换了新的还是不认', { status: 401 });
      if (!check.ok) throw jobError('HTTP ' + check.status, { status: check.status });
      const missing = new Set(((await check.json()) || {}).missing || []);
      j.saved = distinct.filter((p) => !missing.has(p.hash)).reduce((a, p) => a + p.bytes.length, 0);
      j.total = distinct.reduce((a, p) => a + p.bytes.length, 0);
      const waits = [];
      for (const part of distinct) {
        if (!missing.has(part.hash)) continue;
        const other = uploads.get(part.hash);
        // Went up meanwhile for another job (a retry after a refused compose sends it anyway).
        if (!other && restarts === 0 && uploaded.has(part.hash) && uploaded.get(part.hash) >= checkedAt) {
          j.saved += part.bytes.length;
          continue;
        }
        if (other && other.job !== j) {
          // Another job carries these bytes: wait for it, raising its urgency to ours.
          if (j.priority < other.job.uploadPriority) other.job.uploadPriority = j.priority;
          j.saved += part.bytes.length;
          waits.push(other.promise.catch(() => {
            const again = uploads.get(part.hash);
            if (again && again.job !== j && again.promise !== other.promise) return again.promise;
            j.saved -= part.bytes.length;
            return own(part);
          }));
        } else waits.push(own(part));
      }
      function own(part) {
        const promise = uploadOne(j, part, ctx).finally(() => { if (uploads.get(part.hash) && uploads.get(part.hash).promise === promise) uploads.delete(part.hash); });
        uploads.set(part.hash, { promise, job: j });
        return promise;
      }
      j.ahead = aheadOf(j);
      if (j.ahead) stage(j, 'local-queue', { ahead: j.ahead });
      await Promise.all(waits);
      stage(j, 'cloud-queue');
      const h = new Headers(opts.headers || {});
      for (const k of ['content-length', 'content-type', 'x-head-len']) h.delete(k);
      h.set('Authorization', 'Bearer ' + ctx.pass.value);
      h.set('x-k4-req', reqId);
      h.set('x-k4-priority', String(j.priority));
      h.set('x-k4-compose', encodeURIComponent(JSON.stringify(split.spec)));
      const poll = pollStatus(j, ctx, reqId);
      const res = await transfer(j, target(ctx.pass), { method: 'POST', headers: h, cache: 'no-store', signal: opts.signal }, 'compose');
      if (res.status === 401 && !ctx.renewed) { ctx.renewed = true; dropPass(); ctx.pass = await getPass(true); continue; }
      if (res.status === 401) throw jobError('云端通行证换了新的还是不认', { status: 401 });
      if (res.status === 409 && restarts === 0) continue;
      void poll;
      return res;
    }
  }
  async function sendWhole(j, m, target, opts, ctx, reqId, blobsGateway) {
    for (;;) {
      let sending = null;
      await laneRun(j, async () => {
        stage(j, 'upload');
        const h = new Headers(opts.headers || {});
        h.set('Authorization', 'Bearer ' + ctx.pass.value);
        // A gateway without split uploads accepts only a few headers across origins.
        if (blobsGateway) { h.set('x-k4-req', reqId); h.set('x-k4-priority', String(j.priority)); }
        const poll = pollStatus(j, ctx, reqId);
        const onUp = (loaded, total) => { j.bytes = loaded; j.total = total; j.pct = total > 0 ? Math.round(loaded / total * 100) : 0; announce(j, false); };
        sending = transfer(j, target(ctx.pass), { method: opts.method || 'POST', headers: h, body: opts.body, cache: 'no-store', signal: opts.signal }, 'whole', onUp);
        void poll;
        // The lane carries bodies going up: the next job may send once this one's body is up,
        // not only when its result is back.
        let timer = null;
        await Promise.race([
          sending.then(() => {}, () => {}),
          new Promise((resolve) => {
            timer = setInterval(() => { if (j.stage !== 'upload') resolve(); }, 200);
            if (typeof timer.unref === 'function') timer.unref();
          }),
        ]).finally(() => clearInterval(timer));
      });
      const res = await sending;
      if (res.status === 401 && !ctx.renewed) { ctx.renewed = true; dropPass(); ctx.pass = await getPass(true); continue; }
      if (res.status === 401) throw jobError('云端通行证换了新的还是不认', { status: 401 });
      return res;
    }
  }
  async function runJob(m, target, opts, p, hint) {
    const j = newJob(hint);
    const signal = opts.signal;
    if (signal && typeof signal.addEventListener === 'function') {
      signal.addEventListener('abort', () => {
        j.cancelled = true;
        for (let i = lane.queue.length - 1; i >= 0; i--) if (lane.queue[i].job === j) lane.queue.splice(i, 1)[0].reject(jobError('已取消', { name: 'AbortError' }));
      });
    }
    const ctx = { pass: p, renewed: false, done: false };
    let last = null;
    for (let attempt = 1; attempt <= 3; attempt++) {
      const reqId = 'r' + j.id.replace(/[^A-Za-z0-9_-]/g, '').slice(-36) + (attempt > 1 ? '-' + attempt : '');
      if (attempt > 1) { j.bytes = 0; j.saved = 0; j.retry = attempt; stage(j, 'reconnect'); }
      try {
        const f = await getFeatures(ctx.pass);
        const split = f.blobs ? await splitBody(m, opts) : null;
        j.mode = split ? 'blobs' : 'whole';
        const res = split ? await sendSplit(j, m, target, opts, ctx, split, reqId) : await sendWhole(j, m, target, opts, ctx, reqId, !!f.blobs);
        if (transientStatus(res.status) && attempt < 3 && !j.cancelled) { last = res; features = null; await waitRetry(retryDelay(attempt - 1, res)); continue; }
        ctx.done = true;
        const hdr = (k) => num(res.headers.get(k));
        j.cloud = { upload: hdr('x-cloud-upload-ms'), queue: hdr('x-cloud-queue-ms'), engine: hdr('x-cloud-ms') };
        if (j.stage !== 'download') stage(j, 'download');
        const bytes = res.status === 204 ? new Uint8Array(0) : new Uint8Array(await res.arrayBuffer());
        const ok = res.status >= 200 && res.status < 300;
        j.doneAt = H.now();
        if (ok) stage(j, 'done', { pct: 100 }); else stage(j, 'failed', { error: 'HTTP ' + res.status });
        endJob(j);
        announce(j, true);
        const out = new Response(res.status === 204 ? null : bytes, { status: res.status, headers: res.headers });
        return out;
      } catch (e) {
        if (j.cancelled || isAbort(e)) { ctx.done = true; stage(j, 'failed', { error: '已取消' }); endJob(j); throw isAbort(e) ? e : jobError('已取消', { name: 'AbortError' }); }
        if (transientError(e) && attempt < 3) { last = e; features = null; await waitRetry(retryDelay(attempt - 1)); continue; }
        ctx.done = true;
        for (let i = lane.queue.length - 1; i >= 0; i--) if (lane.queue[i].job === j) lane.queue.splice(i, 1)[0].reject(e);
        stage(j, 'failed', { error: str(e && e.message) });
        endJob(j);
        throw e;
      }
    }
    ctx.done = true;
    stage(j, 'failed', { error: 'HTTP ' + (last && last.status) });
    endJob(j);
    return last;
  }

  // ── Texts ──
  const sec = (ms) => (Math.round(num(ms) / 100) / 10).toFixed(1);
  const mbText = (b) => (Math.round(num(b) / 1048576 * 10) / 10).toFixed(1);
  function jobText(j) {
    const s = j || {};
    switch (s.stage) {
      case 'prepare': return '准备中';
      case 'local-queue': return s.ahead > 0 ? '等待中 · 前面 ' + s.ahead + ' 个' : '等待中';
      case 'upload': {
        const pct = s.total > 0 ? Math.round(s.bytes / s.total * 100) : num(s.pct);
        return '上传 ' + pct + '%' + (s.total > 0 ? '（' + mbText(s.bytes) + '/' + mbText(s.total) + ' MB）' : '');
      }
      case 'cloud-queue': return s.position > 0 ? '云端排队 · 第 ' + s.position + ' 位' + (s.waitedMs > 2000 ? ' · 已等 ' + Math.round(s.waitedMs / 1000) + ' 秒' : '') : '已送达云端';
      case 'reconnect': return '网络抖了一下，正在重连' + (s.retry >= 2 ? '（第 ' + s.retry + ' 次）' : '');
      case 'processing': return '处理中';
      case 'download': return '接收 ' + num(s.pct) + '%';
      case 'done': return '完成 · ' + sec(num(s.doneAt) - num(s.startedAt));
      case 'failed': return '没成功：' + str(s.error);
      default: return '';
    }
  }
  function jobBreakdown(j) {
    const s = j || {};
    const t = s.timing || {};
    const c = s.cloud || {};
    const text = '本机等待 ' + sec((t.prepare || 0) + (t['local-queue'] || 0)) + ' · 上传 ' + sec(t.upload || 0)
      + ' · 云端排队 ' + sec(c.queue || t['cloud-queue'] || 0) + ' · 处理 ' + sec(c.engine || t.processing || 0) + ' · 接收 ' + sec(t.download || 0);
    return text + (s.saved > 0 ? ' · 省传 ' + mbText(s.saved) + ' MB' : '');
  }
  function status() {
    const on = enabled();
    const running = Array.from(jobs.values()).map(snapshotJob);
    const base = { on, degraded: degraded(), url: pass ? pass.url : '', latencyMs: health.ms, busy: health.busy, slots: health.slots, waiting: health.waiting, checkedAt: health.at, jobs: running, uploadMbps };
    let state, text;
    if (!on) { state = 'off'; text = '没开（用这台电脑的本机引擎）'; }
    else if (degraded()) { state = 'degraded'; text = '云端连不上，暂时在用本机引擎' + (reason ? '：' + reason.text : '') + '（后台会隔一会儿再试，好了自动切回云端）'; }
    else {
      if (waitingRetries > 0) { state = 'reconnecting'; text = '网络抖了一下，正在重连…'; }
      else if (reason) { state = reason.kind; text = reason.text; }
      else if (health.state === 'ready') { state = 'ready'; text = '云端在线' + (health.ms ? ' · 延迟 ' + health.ms + ' ms' : '') + (health.waiting > 0 ? ' · 云端排队 ' + health.waiting : ''); }
      else { state = 'checking'; text = '正在连云端…'; }
      if (running.length) text += ' · 你的队列 ' + running.length + ' 单';
      if (state === 'ready' && uploadMbps !== null) text += ' · 上行约 ' + uploadMbps + ' Mbps';
    }
    return Object.assign(base, { state, text });
  }

  // ── Interface ──
  function install() {
    if (installed || !root || typeof root.fetch !== 'function') return false;
    baseFetch = root.fetch.bind(root);
    root.fetch = router;
    installed = true;
    if (typeof root.addEventListener === 'function') root.addEventListener('online', nudge);
    if (root.document && typeof root.document.addEventListener === 'function') root.document.addEventListener('visibilitychange', () => { if (!root.document.hidden) nudge(); });
    return true;
  }
  function configure(fns) { host = Object.assign({}, host, fns || {}); return K4CloudTools; }
  function forgetPass() { pass = null; passErr = null; degradedUntil = 0; degradeStarted = false; reason = null; told = false; notify(); }
  async function setEnabled(on) {
    try { if (typeof host.setMode === 'function') host.setMode(!!on); } catch (_) {}
    forgetPass();
    if (!on) { stopWatch(); return { route: 'local' }; }
    return ensureReady({});
  }
  async function ensureReady(options) {
    const quiet = !!(options && options.quiet);
    if (!enabled() || degraded()) return { route: 'local' };
    let p;
    try { p = await getPass(false); } catch (r) { return fallback(isReason(r) ? r : await diagnose(''), quiet); }
    if (await checkGateway(p)) { clearTrouble(); scheduleHeartbeat(); notify(); return { route: 'cloud' }; }
    return fallback(await diagnose(p.url), quiet);
  }
  async function reconnect() {
    forgetPass();
    recoveryStep = 0;
    if (!enabled()) return { route: 'local' };
    return ensureReady({ quiet: true });
  }
  function subscribe(fn) { if (typeof fn !== 'function') return () => {}; listeners.add(fn); return () => listeners.delete(fn); }
  function onJob(fn) { if (typeof fn !== 'function') return () => {}; jobListeners.add(fn); return () => jobListeners.delete(fn); }

  const K4CloudTools = Object.freeze({
    ROUTES, CONSTANTS: C, install, configure, enabled, degraded, routing, setEnabled, ensureReady, status, subscribe,
    forgetPass, reconnect, onJob, jobs: () => Array.from(jobs.values()).map(snapshotJob), jobText, jobBreakdown,
    fetch: router, tick, nudge,
    // Tests start from a clean module state; the page never does.
    _reset() {
      stopWatch(); host = {}; pass = null; passErr = null; passInflight = null; reason = null; degradedUntil = 0; degradeStarted = false; told = false;
      recoveryStep = 0; lastTick = 0; waitingRetries = 0; health = { state: 'idle', at: 0, ms: 0, busy: 0, slots: 0, waiting: 0 }; features = null; localCache = null;
      uploadMbps = null; reported.clear(); listeners.clear(); jobListeners.clear(); jobs.clear(); recentJobs.clear(); uploads.clear(); uploaded.clear(); lane.queue.length = 0; lane.busy = false;
    },
    _pass: () => (pass ? Object.assign({}, pass) : null),
  });
  if (root) root.K4CloudTools = K4CloudTools;
  if (typeof module === 'object' && module.exports) module.exports = K4CloudTools;
})(typeof window !== 'undefined' ? window : globalThis);
