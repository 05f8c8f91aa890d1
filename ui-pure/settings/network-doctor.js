/* K4NetworkDoctor — "网络体检": on demand, can this machine reach the online service, the local
 * workflow service, the user's own ComfyUI and the Photoshop bridge? Connectivity and identity
 * only: nothing is generated or charged, no document touched, and the report holds no key,
 * password or account. The last 10 results are kept per account.
 *
 * configure({settings, http, link, backend, now}): `settings()` → {backendUrl, comfyUrl}; the
 * others default to uiwin.http, uiwin.link and K4Backend. */
(function (root) {
  'use strict';

  const HISTORY_NAME = 'network-diagnostics.v1';
  const HISTORY_MAX = 10;
  const PROBE_MS = 5000;
  const BRIDGE_FRESH_MS = 12000;
  const WORKFLOW_ORIGIN = 'http://127.0.0.1:37901';
  const OFFICIAL = 'https://k4.lumivander.com';
  const T = {
    badAddress: '服务地址必须是 HTTP/HTTPS，且不能包含账号密码',
    ok: '连接正常',
    mismatch: '响应格式或服务身份不匹配',
    noBackend: '没有填后端地址',
    stale: '账号会话或网络体检页面已变化，已丢弃旧的检查结果',
    bridgeMissing: '桌面桥接口不可用',
    bridgeQuiet: '尚未收到 Photoshop 桥的近期响应',
    bridgeOk: '最近 12 秒内有响应',
    intro: '仅检查连通性，不执行图片生成、扣费或修改 Photoshop 文档。',
    empty: '点击“开始检查”读取服务状态。',
  };

  let services = {};
  let epoch = 0;
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const now = () => (typeof services.now === 'function' ? services.now() : Date.now());
  const fail = (message, code) => Object.assign(new Error(message), code ? { code } : {});
  const official = () => { const b = client(); return text(b && b.DEFAULT_BASE_URL) || OFFICIAL; };

  function client() { return services.backend !== undefined ? services.backend : root.K4Backend || null; }
  function relay() {
    if (services.http) return services.http;
    const ui = root.uiwin;
    return ui && ui.http && typeof ui.http.fetch === 'function' ? ui.http : null;
  }
  function link() {
    if (services.link) return services.link;
    const ui = root.uiwin;
    return ui && ui.link && typeof ui.link.status === 'function' ? ui.link : null;
  }

  // Probe address: origin plus the configured path without its trailing "/", no query or
  // fragment. A user name or password in it never reaches a request (or the report).
  function probeUrl(base, path) {
    let u;
    try { u = new URL(text(base).trim()); } catch (_) { throw fail(T.badAddress, 'NETWORK_ADDRESS_INVALID'); }
    if ((u.protocol !== 'http:' && u.protocol !== 'https:') || u.username || u.password) throw fail(T.badAddress, 'NETWORK_ADDRESS_INVALID');
    return { origin: u.origin, url: u.origin + u.pathname.replace(/\/+$/, '') + path };
  }

  async function get(url) {
    const started = now();
    const http = relay();
    try {
      if (http) {
        const r = await http.fetch({ url, method: 'GET', timeoutMs: PROBE_MS, direct: true });
        let json = null;
        try { json = JSON.parse(text(r && r.body)); } catch (_) { json = null; }
        return { ok: !!(r && r.ok), status: Number(r && r.status) || 0, json, elapsedMs: now() - started };
      }
      const ctl = typeof AbortController === 'function' ? new AbortController() : null;
      const timer = ctl ? setTimeout(() => ctl.abort(), PROBE_MS) : null;
      try {
        const r = await root.fetch(url, { signal: ctl ? ctl.signal : undefined });
        let json = null;
        try { json = await r.json(); } catch (_) { json = null; }
        return { ok: r.ok, status: r.status, json, elapsedMs: now() - started };
      } finally { if (timer) clearTimeout(timer); }
    } catch (_) {
      return { ok: false, status: 0, json: null, elapsedMs: now() - started };
    }
  }

  async function probe(name, base, path, accepts, advice) {
    const row = { name, address: '', status: 'failed', elapsedMs: 0, message: '', next: advice };
    let target;
    try { target = probeUrl(base, path); } catch (e) { row.address = '未配置或地址无效'; row.message = e.message; return row; }
    row.address = target.origin;
    const r = await get(target.url);
    row.elapsedMs = Math.max(0, Math.round(r.elapsedMs));
    if (!r.ok) { row.message = 'HTTP ' + (r.status || '无法连接'); return row; }
    if (!accepts(r.json)) { row.message = T.mismatch; return row; }
    row.status = 'ok';
    row.message = T.ok;
    row.next = '';
    return row;
  }

  function backendRow(backendUrl) {
    const advice = '核对「连接与账号」里的后端地址；正式版应指向 ' + official() + '。';
    // An empty address is never probed: the local machine runs no such service.
    if (!text(backendUrl).trim()) return Promise.resolve({ name: 'K4 账号与计费服务', address: '未配置', status: 'failed', elapsedMs: 0, message: T.noBackend, next: '到「连接与账号」里填写后端地址（正式版是 ' + official() + '）。' });
    return probe('K4 账号与计费服务', backendUrl, '/health', (j) => isObject(j) && j.ok === true && j.service === 'k4-backend', advice);
  }

  async function bridgeRow() {
    const row = { name: 'Photoshop 桥', address: '', status: 'failed', elapsedMs: 0, message: '', next: '打开开始设置，选择 Photoshop 并检查桥接；此项不会修改 Photoshop 文档。' };
    const l = link();
    const started = now();
    let st = null;
    try { st = l ? await l.status() : null; } catch (_) { st = null; }
    row.elapsedMs = Math.max(0, Math.round(now() - started));
    if (!isObject(st)) { row.message = T.bridgeMissing; return row; }
    const last = isObject(st.bridge) ? Date.parse(text(st.bridge.lastPollAt)) : NaN;
    if (!Number.isFinite(last) || now() - last >= BRIDGE_FRESH_MS) { row.message = T.bridgeQuiet; return row; }
    row.status = 'ok';
    row.message = T.bridgeOk;
    row.next = '';
    return row;
  }

  // ── Context and history ──────────────────────────────────────────────────────────
  function historyKey() {
    const n = root.LUMIVANDER_STORAGE;
    return n && typeof n.key === 'function' ? n.key(HISTORY_NAME) : 'lumivander.' + HISTORY_NAME;
  }
  function sessionSig() {
    const b = client();
    const st = b && typeof b.state === 'function' ? b.state() || {} : {};
    const a = isObject(st.account) ? st.account : {};
    return JSON.stringify([text(st.baseUrl), !!st.signedIn, text(a.id), text(st.deviceId), Number(st.sessionVersion) || 0]);
  }
  function context() { return JSON.stringify([historyKey(), epoch, sessionSig()]); }

  function history() {
    try {
      const raw = JSON.parse(root.localStorage.getItem(historyKey()) || '[]');
      return Array.isArray(raw) ? raw.filter((r) => isObject(r) && Array.isArray(r.rows)).slice(0, HISTORY_MAX) : [];
    } catch (_) { return []; }
  }
  function saveHistory(list) { try { root.localStorage.setItem(historyKey(), JSON.stringify(list.slice(0, HISTORY_MAX))); } catch (_) {} }

  async function diagnose() {
    const ctx = context();
    const check = () => { if (context() !== ctx) throw fail(T.stale, 'NETWORK_DIAGNOSTIC_STALE'); };
    const cfg = typeof services.settings === 'function' ? services.settings() || {} : {};
    check();
    const probes = [
      backendRow(cfg.backendUrl),
      probe('本机工作流服务', WORKFLOW_ORIGIN, '/health', (j) => isObject(j) && j.ok === true && j.service === 'k4-workflow-data-plane', '启动 K4 工作流服务。此项只检查本机；云端状态请查看公告与服务状态。'),
    ];
    if (text(cfg.comfyUrl).trim()) probes.push(probe('自己的 ComfyUI', cfg.comfyUrl, '/system_stats', (j) => isObject(j) && isObject(j.system) && Array.isArray(j.devices), '确认 ComfyUI 已启动且地址正确；带认证的服务请使用连接工作面的检查按钮。'));
    const rows = await Promise.all(probes);
    check();
    rows.push(await bridgeRow());
    check();
    return { checkedAt: new Date(now()).toISOString(), rows };
  }

  function reportText(result) {
    const r = isObject(result) ? result : { rows: [] };
    const lines = ['K4 网络体检 · ' + text(r.checkedAt), T.intro];
    for (const row of Array.isArray(r.rows) ? r.rows : []) {
      const parts = [row.name, row.status === 'ok' ? '通过' : '未通过', row.address, Number.isFinite(row.elapsedMs) ? row.elapsedMs + 'ms' : '', row.message, row.next];
      lines.push(parts.map(text).filter(Boolean).join(' · '));
    }
    return lines.join('\n');
  }

  // ── View ─────────────────────────────────────────────────────────────────────────
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const clock = (d) => d.toLocaleTimeString('zh-CN', { hour12: false });

  function mount(container, options) {
    const o = options || {};
    const openedFor = sessionSig();
    const openedEpoch = epoch;
    const box = el('div', 'k4-netdoc', container);
    const report = el('textarea', 'k4-netdoc-report', box);
    report.readOnly = true;
    report.rows = 10;
    const buttons = el('div', 'k4-netdoc-actions', box);
    const copyBtn = el('button', 'k4-btn', buttons, '复制报告');
    copyBtn.type = 'button';
    const runBtn = el('button', 'k4-btn k4-btn-primary', buttons, '开始检查');
    runBtn.type = 'button';
    const status = el('div', 'k4-netdoc-status', box);
    status.setAttribute('role', 'status');
    const list = el('ol', 'k4-netdoc-history', box);
    let closed = false;

    function drawHistory() {
      list.textContent = '';
      for (const r of history()) {
        const li = el('li', '', list);
        const at = new Date(r.checkedAt);
        const ok = r.rows.filter((x) => x.status === 'ok').length;
        li.textContent = (root.K4Format && typeof root.K4Format.relative === 'function' ? root.K4Format.relative(at) : clock(at)) + ' · ' + ok + '/' + r.rows.length;
        li.title = at.toLocaleString('zh-CN', { hour12: false });
      }
    }
    const newest = history()[0];
    report.value = newest ? reportText(newest) : T.empty;
    copyBtn.disabled = !newest;
    drawHistory();

    runBtn.addEventListener('click', async () => {
      runBtn.disabled = true;
      status.textContent = '正在检查…';
      try {
        const result = await diagnose();
        if (closed) return;
        const next = [result].concat(history()).slice(0, HISTORY_MAX);
        saveHistory(next);
        report.value = reportText(result);
        copyBtn.disabled = false;
        drawHistory();
        const ok = result.rows.filter((r) => r.status === 'ok').length;
        status.textContent = ok + '/' + result.rows.length + ' 项通过 · ' + clock(new Date(now()));
      } catch (e) {
        if (e && e.code === 'NETWORK_DIAGNOSTIC_STALE') return;
        status.textContent = e && e.message ? e.message : String(e);
        try { if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report('PROVIDER_TEST_FAILED', { message: status.textContent }); } catch (_) {}
      } finally { if (!closed) runBtn.disabled = false; }
    });
    copyBtn.addEventListener('click', async () => {
      try {
        await root.navigator.clipboard.writeText(report.value);
        status.textContent = '报告已复制';
      } catch (_) {
        report.focus();
        report.select();
        status.textContent = '请按 Ctrl+C 复制选中的报告';
      }
    });

    // The view belongs to the session it was opened for.
    const b = client();
    const off = b && typeof b.onChange === 'function' ? b.onChange(() => { if (sessionSig() !== openedFor) close(); }) : () => {};
    const onContext = () => close();
    root.addEventListener('lumivander:storage-context', onContext);
    function close() {
      if (closed) return;
      closed = true;
      off();
      root.removeEventListener('lumivander:storage-context', onContext);
      box.remove();
      if (typeof o.onClose === 'function') { try { o.onClose(); } catch (_) {} }
    }
    if (epoch !== openedEpoch) close();
    return close;
  }

  function open(options) {
    const W = root.K4Workspaces;
    if (!W || typeof W.open !== 'function') return null;
    let handle = null;
    handle = W.open('network', '网络体检', '检查本机与已配置服务，报告不包含 Key、密码或账号。', (h) => mount(h.body, Object.assign({}, options, { onClose: () => { if (handle && !handle.closed) handle.forceClose(); } })));
    return handle;
  }

  function configure(next) { services = Object.assign({}, services, next || {}); }

  if (root && typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', () => { epoch += 1; });

  root.K4NetworkDoctor = { configure, open, mount, diagnose, reportText, probeUrl, history };
})(typeof window !== 'undefined' ? window : globalThis);
