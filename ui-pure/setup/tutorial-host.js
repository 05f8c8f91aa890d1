/* The tutorial copy's sandbox. The tutorial window shows the real main page in an iframe at
 * "ui.html?tutorial=1"; on that address this first script of the page keeps it off the back
 * end, the network, Photoshop and the user's own records: page storage moves into a profile
 * of its own, every outside request is refused, and `uiwin` answers from a fake back end,
 * from the simulated Photoshop of the parent page or with harmless empty results. The page's
 * own code runs unchanged on top. On any other address this script does nothing at all. */
(function (root) {
  'use strict';

  let query = null;
  try { query = new URLSearchParams(root.location.search); } catch (_) { query = null; }
  if (!query || !query.has('tutorial')) return;

  root.__K4_TUTORIAL__ = true;

  const GLOBAL_PREFIX = 'lumivander.k4.tutorial.global:';
  const DEVICE_KEY = 'lumivander.device-id.v1';
  const PRACTICE_EMAIL = 'learner@tutorial.example';
  const PRACTICE_BADGE = 'practice-badge';
  const PS_PATH = 'C:\\教程\\Photoshop.exe';
  const OFFLINE = '教程里不联网：';
  const guarded = (fn, fallback) => { try { return fn(); } catch (_) { return fallback; } };

  // ── storage: a profile of its own ────────────────────────────────────────────────────
  const local = guarded(() => root.localStorage, null);
  const proto = guarded(() => Object.getPrototypeOf(local), null);
  // Keys of the tutorial itself and per-account keys of the tutorial profile ("~p-tutorial")
  // already live apart; the device id is shared and only read. Everything else (global
  // caches, first-run records, telemetry state) would overwrite the user's own.
  function mapKey(key) {
    const k = String(key);
    if (k.includes('tutorial') || k === DEVICE_KEY) return k;
    return GLOBAL_PREFIX + k;
  }
  if (proto && local) {
    for (const name of ['getItem', 'setItem', 'removeItem']) {
      const original = proto[name];
      if (typeof original !== 'function') continue;
      proto[name] = function (key, ...rest) {
        return original.call(this, this === local ? mapKey(key) : key, ...rest);
      };
    }
  }
  const deviceId = guarded(() => local.getItem(DEVICE_KEY), null) || 'local-device';
  root.__LUMIVANDER_CONTEXT__ = { accountId: 'tutorial', deviceId, profileId: 'tutorial' };
  const seed = (key, value) => guarded(() => local.setItem(key, value));
  const nowIso = () => new Date().toISOString();
  seed('lumivander.k4.tutorial.first-use-consent.v1', 'accepted');
  seed('lumivander.k4.tutorial.remembered-login.v1', JSON.stringify({ email: PRACTICE_EMAIL, token: PRACTICE_BADGE, savedAt: nowIso() }));
  seed('lumivander.k4.tutorial.setup.local.v1', JSON.stringify({ finishedAt: nowIso(), photoshopPath: PS_PATH, autoLaunch: false }));

  // ── messages to and from the tutorial window ─────────────────────────────────────────
  const parentWin = root.parent && root.parent !== root ? root.parent : null;
  let callCounter = 0;
  const pendingCalls = new Map();
  const post = (kind, payload, id) => guarded(() => {
    if (!parentWin) return;
    const msg = { k4tutorial: 1, kind, payload: payload === undefined ? {} : payload };
    if (id) msg.id = id;
    parentWin.postMessage(msg, '*');
  });
  const notice = (kind, payload) => post(kind, payload);
  // Answers wait without a time-out: the tutorial window answers every call it receives.
  function callParent(kind, payload) {
    const id = 't' + ++callCounter;
    return new Promise((resolve) => { pendingCalls.set(id, resolve); post(kind, payload, id); });
  }
  const pushListeners = { 'link:result': new Set(), 'link:event': new Set(), 'link:queued': new Set() };
  root.addEventListener('message', (ev) => {
    // Only the tutorial window speaks for the simulated Photoshop; any other frame could
    // otherwise forge link results or answer calls.
    if (!parentWin || ev.source !== parentWin) return;
    const m = ev.data;
    if (!m || typeof m !== 'object' || m.k4tutorialReply !== 1) return;
    if (typeof m.push === 'string') {
      for (const cb of Array.from(pushListeners[m.push] || [])) guarded(() => cb(m.payload));
      return;
    }
    const resolve = pendingCalls.get(m.id);
    if (resolve) { pendingCalls.delete(m.id); resolve(m.payload); }
  });

  // ── demonstration lock ───────────────────────────────────────────────────────────────
  for (const type of ['keydown', 'keyup', 'keypress', 'wheel', 'mousedown', 'mouseup', 'click', 'dblclick', 'pointerdown', 'pointerup', 'contextmenu']) {
    root.addEventListener(type, (ev) => {
      if (root.__K4_TUTORIAL_LOCKED__ === true && ev.isTrusted) { ev.preventDefault(); ev.stopImmediatePropagation(); }
    }, { capture: true, passive: false });
  }

  // ── request guard ────────────────────────────────────────────────────────────────────
  function allowed(address) {
    let u;
    try { u = new URL(String(address), root.location.href); } catch (_) { return false; }
    if (u.protocol === 'data:' || u.protocol === 'blob:' || u.protocol === 'file:') return true;
    return u.origin === root.location.origin;
  }
  function blockError(address) {
    const text = String(address);
    notice('blocked', { url: text.slice(0, 200) });
    return new TypeError(OFFLINE + text.slice(0, 120));
  }
  const realFetch = typeof root.fetch === 'function' ? root.fetch.bind(root) : null;
  root.fetch = function (input, init) {
    const address = input && typeof input === 'object' && 'url' in input ? input.url : input;
    const engine = root.__K4_TUTORIAL_ENGINE__;
    if (typeof engine === 'function') {
      let opts = init;
      if (!opts && input && typeof input === 'object' && 'method' in input) opts = { method: input.method, headers: input.headers };
      const answer = engine(address, opts || {});
      if (answer) return answer;
    }
    if (allowed(address) && realFetch) return realFetch(input, init);
    return Promise.reject(blockError(address));
  };
  if (root.XMLHttpRequest && root.XMLHttpRequest.prototype) {
    const open = root.XMLHttpRequest.prototype.open;
    root.XMLHttpRequest.prototype.open = function (method, address, ...rest) {
      if (!allowed(address)) throw blockError(address);
      return open.call(this, method, address, ...rest);
    };
  }
  if (root.WebSocket) {
    const Blocked = function WebSocket(address) { throw blockError(address); };
    Blocked.prototype = root.WebSocket.prototype;
    root.WebSocket = Blocked;
  }
  if (root.navigator && typeof root.navigator.sendBeacon === 'function') {
    guarded(() => { root.navigator.sendBeacon = function (address) { blockError(address); return false; }; });
  }

  // ── the fake back end ────────────────────────────────────────────────────────────────
  const account = () => ({ id: 'tutorial', email: PRACTICE_EMAIL, display_name: '教程学员', status: 'active', role: 'user', entitlements: [] });
  const CLOUD_FALLBACK = 'https://cloud-tools.tutorial.invalid';
  const EXACT = {
    '/v1/auth/captcha': () => ({ captchaId: 'tutorial', image: '', question: '教程里随便填' }),
    '/v1/auth/login': () => ({ accessToken: PRACTICE_BADGE, account: account(), deviceId }),
    '/v1/auth/register': () => ({ accessToken: PRACTICE_BADGE, account: account(), deviceId }),
    '/v1/auth/me': () => ({ account: account(), deviceId }),
    '/v1/workflows/official-presets': () => ({ ok: true, items: [], hash: 'tutorial' }),
    '/v1/auth/logout': () => ({ ok: true }),
    '/v1/points': () => ({ ok: true, balances: { common: 5000, banana: 0 }, ledger: [] }),
    '/v1/points/ledger': () => ({ ok: true, items: [], ledger: [], total: 0 }),
    '/api/usage/token': () => ({ success: true, data: { total_available: 50000000, total_used: 0 }, owner_balance_usd: 100 }),
    '/api/usage/token/': () => ({ success: true, data: { total_available: 50000000, total_used: 0 }, owner_balance_usd: 100 }),
    '/api/status': () => ({ success: true, data: { status: 'ok' } }),
    '/v1/workflows/availability': () => ({ ok: true, allowed: true, limits: { maxBatch: 4, concurrent: 1 }, free: true }),
    '/v1/account/notices': () => ({ ok: true, notices: [] }),
    '/v1/account/course-pushes': () => ({ ok: true, pushes: [] }),
    '/v1/cloud-tools/pass': () => ({ ok: true, pass: 'rehearse-lamp', token: 'rehearse-lamp', expiresIn: 900, url: root.__K4_TUTORIAL_CLOUD__ || CLOUD_FALLBACK }),
    '/health': () => ({ ok: true, version: 'tutorial', build: 'tutorial' }),
    '/v1/public/health': () => ({ ok: true, version: 'tutorial', build: 'tutorial' }),
  };
  const EMPTY_PREFIXES = ['/v1/providers', '/v1/models', '/v1/community', '/v1/support', '/v1/sync', '/v1/telemetry', '/v1/public'];
  const jsonReply = (status, data) => ({ ok: status < 400, status, headers: { 'content-type': 'application/json' }, body: JSON.stringify(data) });
  function backend(req) {
    const r = req && typeof req === 'object' ? req : {};
    let u;
    try { u = new URL(String(r.url)); } catch (_) { u = null; }
    if (!u) {
      notice('blocked', { url: String(r.url).slice(0, 200) });
      return { ok: false, status: 0, body: '', error: '教程里不联网' };
    }
    const path = u.pathname;
    if (EXACT[path]) return jsonReply(200, EXACT[path]());
    if (path === '/v1/feedback') return jsonReply(201, { ok: true, id: 'tutorial0000000000000000000000000', createdAt: nowIso() });
    if (EMPTY_PREFIXES.some((p) => path.startsWith(p))) return jsonReply(200, { ok: true, items: [], providers: [], models: [] });
    notice('backend-miss', { path, method: String(r.method || 'GET') });
    return jsonReply(404, { ok: false, code: 'TUTORIAL_OFFLINE', message: '教程里没有这个功能的网络服务' });
  }

  // ── shortcuts ────────────────────────────────────────────────────────────────────────
  const CTRL_WORDS = new Set(['mod', 'ctrl', 'control', 'commandorcontrol', 'cmdorctrl']);
  function parseShortcut(text) {
    const pieces = String(text || '').toLowerCase().split('+').map((p) => p.trim()).filter(Boolean);
    if (!pieces.length) return null;
    const s = { ctrl: false, shift: false, alt: false, key: '' };
    for (const p of pieces) {
      if (CTRL_WORDS.has(p)) s.ctrl = true;
      else if (p === 'shift') s.shift = true;
      else if (p === 'alt' || p === 'option') s.alt = true;
      else s.key = p;
    }
    return s.key ? s : null;
  }
  function matchesShortcut(text, ev) {
    const s = parseShortcut(text);
    if (!s || !ev) return false;
    let key = String(ev.key || '').toLowerCase();
    if (key === 'return') key = 'enter';
    return !!(ev.ctrlKey || ev.metaKey) === s.ctrl && !!ev.shiftKey === s.shift && !!ev.altKey === s.alt && key === s.key;
  }
  const shortcutText = { generation: '', reference: '', collapse: '' };
  const shortcutCallback = { generation: null, reference: null, collapse: null };
  const ORDER = ['collapse', 'reference', 'generation'];
  function runShortcut(which) {
    const cb = shortcutCallback[which];
    if (typeof cb !== 'function') return false;
    guarded(() => cb());
    return true;
  }
  function keyMatch(ev) {
    for (const which of ORDER) {
      if (matchesShortcut(shortcutText[which], ev)) {
        runShortcut(which);
        notice('shortcut', { which });
        return which;
      }
    }
    return '';
  }
  const recorderFocused = () => guarded(() => {
    const el = root.document.activeElement;
    const s = el && el.getAttribute ? el.getAttribute('data-setting') || '' : '';
    return s.endsWith('Shortcut');
  }, false);
  root.__K4_TUTORIAL_SHORTCUT__ = (which) => runShortcut(String(which));
  root.__K4_TUTORIAL_KEY__ = (ev) => keyMatch(ev);
  root.addEventListener('keydown', (ev) => {
    if (ev.defaultPrevented || ev.repeat || recorderFocused()) return;
    if (keyMatch(ev)) ev.preventDefault();
  }, true);

  // ── viewer ───────────────────────────────────────────────────────────────────────────
  let viewerUrl = '';
  const viewerClosed = new Set();
  const viewerNav = new Set();
  function releaseViewer() { if (viewerUrl) { guarded(() => URL.revokeObjectURL(viewerUrl)); viewerUrl = ''; } }
  root.__K4_TUTORIAL_VIEWER_CLOSED__ = () => { releaseViewer(); for (const cb of Array.from(viewerClosed)) guarded(() => cb()); };
  root.__K4_TUTORIAL_VIEWER_NAV__ = (dir) => { for (const cb of Array.from(viewerNav)) guarded(() => cb(dir)); };
  function showViewer(p) {
    const v = p && typeof p === 'object' ? p : {};
    const url = guarded(() => URL.createObjectURL(new Blob([v.bytes || new Uint8Array(0)], { type: v.mime || 'image/png' })), '');
    releaseViewer();
    viewerUrl = url;
    notice('viewer', { url, num: v.num, total: v.total });
    return ok();
  }

  // ── dragging the page as its window ──────────────────────────────────────────────────
  let lastDown = null;
  let dragging = false;
  root.addEventListener('mousedown', (ev) => { lastDown = { x: ev.screenX, y: ev.screenY }; }, true);
  root.addEventListener('mousemove', (ev) => {
    if (!dragging) return;
    const from = lastDown || { x: ev.screenX, y: ev.screenY };
    const dx = ev.screenX - from.x, dy = ev.screenY - from.y;
    lastDown = { x: ev.screenX, y: ev.screenY };
    if (dx || dy) notice('drag', { dx, dy });
  }, true);

  // ── the replacement adapter ──────────────────────────────────────────────────────────
  const ok = (extra) => Object.assign({ ok: true }, extra || {});
  const resolved = (v) => Promise.resolve(v);
  const okP = (extra) => resolved(ok(extra));
  const refusal = (feature) => resolved({ ok: false, error: '教程里不可用：' + feature });
  const noop = () => {};
  const unsub = (set, cb) => { if (typeof cb === 'function') set.add(cb); return () => set.delete(cb); };
  // Namespaces whose every member is refused, except the few listed as harmless.
  const refusing = (feature, known) => new Proxy(known || {}, {
    get(target, name) {
      if (typeof name !== 'string') return undefined;
      if (Object.prototype.hasOwnProperty.call(target, name)) return target[name];
      return () => refusal(feature);
    },
  });
  const cacheFiles = new Map();
  const cacheRuns = [];
  const fileKey = (project, runId, name) => JSON.stringify([String(project), String(runId), String(name)]);
  const progressListeners = new Set();
  function progressEvent(detail) {
    guarded(() => root.dispatchEvent(new CustomEvent('k4-ai-progress', { detail })));
  }

  async function generate(payload) {
    const p = payload && typeof payload === 'object' ? payload : {};
    const taskId = p.taskId || 'tut-' + Date.now();
    const answer = await callParent('ai:generate', { taskId, prompt: p.prompt, batch: p.batch, presetId: p.presetId, size: p.size,
      aspectRatio: p.aspectRatio, inputImageBase64: p.inputImageBase64 });
    const results = answer && Array.isArray(answer.results) ? answer.results : [];
    results.forEach((image, i) => progressEvent({ taskId, phase: 'progress', completed: i + 1, total: results.length, index: i, image }));
    const out = { ok: results.length > 0, taskId, results, errors: [], stats: { requested: results.length, succeeded: results.length, failed: 0 } };
    progressEvent({ taskId, phase: 'complete', result: out });
    return out;
  }

  const uiwin = {
    __tutorial: true,
    platform: 'win32',
    link: {
      enqueue: (action, params) => callParent('link:enqueue', { action: String(action || ''), params: params && typeof params === 'object' ? params : {} }),
      status: () => callParent('link:status', {}),
      setPollMs: () => okP(),
      onQueued: (cb) => unsub(pushListeners['link:queued'], cb),
      onResult: (cb) => unsub(pushListeners['link:result'], cb),
      onEvent: (cb) => unsub(pushListeners['link:event'], cb),
    },
    ai: {
      generate,
      cancel: () => okP({ cancelled: false }),
      onProgress(cb) {
        if (typeof cb !== 'function') return noop;
        const h = (ev) => cb(ev.detail);
        root.addEventListener('k4-ai-progress', h);
        progressListeners.add(h);
        return () => { root.removeEventListener('k4-ai-progress', h); progressListeners.delete(h); };
      },
    },
    http: { fetch: (req) => resolved(backend(req)), cancel: () => okP() },
    cache: {
      writeFile(project, runId, name, bytes) {
        const copy = bytes instanceof ArrayBuffer ? new Uint8Array(bytes.slice(0)) : ArrayBuffer.isView(bytes) ? new Uint8Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength)) : new Uint8Array(0);
        cacheFiles.set(fileKey(project, runId, name), copy);
        return okP();
      },
      readFile(project, runId, name) {
        const kept = cacheFiles.get(fileKey(project, runId, name));
        return resolved(kept ? kept.slice() : new Uint8Array(0));
      },
      writeMeta(project, runId, meta) {
        const at = cacheRuns.findIndex((r) => r.project === project && r.runId === runId);
        const rec = { project, runId, meta };
        if (at >= 0) cacheRuns[at] = rec; else cacheRuns.push(rec);
        return okP();
      },
      list: () => okP({ runs: cacheRuns.slice(), root: '' }),
      deleteRun(req) {
        const r = req && typeof req === 'object' ? req : {};
        const at = cacheRuns.findIndex((x) => x.project === r.project && x.runId === r.runId);
        if (at >= 0) cacheRuns.splice(at, 1);
        return okP();
      },
      root: () => resolved(''),
      chooseRoot: () => resolved({ ok: false, cancelled: true }),
      usageReport: () => okP({ total: { bytes: 0, runs: cacheRuns.length }, byProject: {}, byDate: {} }),
      checkpointInventory: () => okP({ items: [], totalBytes: 0 }),
      listDeleted: () => okP({ items: [] }),
      openFolder: () => okP(), deleteOutput: () => okP(), purgeTweenFiles: () => okP(), restoreDeleted: () => okP(), purgeCheckpoint: () => okP(), purgeDeleted: () => okP(),
    },
    secrets: { get: () => okP({ value: '' }), list: () => okP({ names: [] }), set: () => okP(), remove: () => okP() },
    shortcuts: {
      setGeneration: (t) => { shortcutText.generation = String(t || ''); return okP(); },
      setReference: (t) => { shortcutText.reference = String(t || ''); return okP(); },
      setCollapse: (t) => { shortcutText.collapse = String(t || ''); return okP(); },
      onGeneration: (cb) => { shortcutCallback.generation = typeof cb === 'function' ? cb : null; return okP(); },
      onReference: (cb) => { shortcutCallback.reference = typeof cb === 'function' ? cb : null; return okP(); },
      onCollapse: (cb) => { shortcutCallback.collapse = typeof cb === 'function' ? cb : null; return okP(); },
    },
    setIgnoreMouse: () => okP(),
    raiseTop: () => okP(),
    restart: () => okP(),
    dragStart: () => { dragging = true; return okP(); },
    dragEnd: () => { dragging = false; notice('drag-end'); return okP(); },
    freeMode: { set: () => okP(), pulse: () => okP(), onMouseReset: () => noop, onExitRequest: () => noop },
    viewer: {
      open: (p) => resolved(showViewer(p)),
      update: (p) => resolved(showViewer(p)),
      putImage: () => okP(),
      close: () => { notice('viewer-close'); root.__K4_TUTORIAL_VIEWER_CLOSED__(); return okP(); },
      onNav: (cb) => unsub(viewerNav, cb),
      onClosed: (cb) => unsub(viewerClosed, cb),
    },
    perf: { sample: () => resolved({ ok: false }) },
    perfSample: () => resolved({ ok: false }),
    engine: {
      environment: () => okP({ ready: false, cloud: true }),
      models: () => okP({ models: [] }),
      start: () => refusal('本机引擎'),
      stop: () => okP(),
      openModelsDir: () => okP(),
    },
    photoshop: {
      discover: () => okP({ candidates: [{ path: PS_PATH, version: '2025（教程）', source: 'tutorial' }], selectedPath: PS_PATH }),
      launch: () => okP(),
      rollback: () => okP(),
      choose: () => resolved({ ok: false, cancelled: true, candidates: [] }),
      async inspect() {
        const a = (await callParent('ps-inspect', {})) || {};
        const installed = !!a.installed;
        return { ok: true, installed, running: true, installedVersion: installed ? '教程' : '', packageVersion: '教程' };
      },
      async install() {
        const a = (await callParent('ps-install', {})) || {};
        return a.ok === true ? { ok: true, backupId: 'tutorial-backup', installed: true } : { ok: false, cancelled: true };
      },
    },
    update: { check: () => okP({ phase: 'disabled' }), status: () => okP({ phase: 'disabled' }), install: () => okP() },
    setup: { request: () => okP(), onAction: () => noop, onClosed: () => noop },
    // No second tutorial opens from inside the first.
    tutorial: { open: () => okP(), onClosed: () => noop },
    planner: {
      request: (req) => { if (req && req.op === 'quit') notice('quit'); return okP(); },
      onReminder: () => noop,
    },
    agent: refusing('Agent 改软件', {
      upgradeStatus: () => okP({ files: [], officialOnly: false }),
      tierInfo: () => okP({ name: 'read_only', tier: 'read_only' }),
      status: () => okP(),
    }),
    agentPresets: refusing('Agent'),
    agentTrace: { append: () => okP(), path: () => okP() },
    browser: refusing('内置浏览器'),
    presetfs: refusing('预设文件', { findK3: () => resolved([]) }),
    openExternalUrl: () => resolved(false),
    openBlocking: () => okP(),
    closeBlocking: () => okP(),
    onBlockingAction: () => noop,
    onBlockingClosed: () => noop,
    editor: refusing('剪影编辑器'),
    close: () => { notice('quit'); return okP(); },
    getPos: () => resolved([0, 0]),
  };
  root.uiwin = uiwin;

  // Matching and mapping rules, kept reachable for the page tests of this sandbox.
  root.__K4_TUTORIAL_HOST__ = Object.freeze({ mapKey, matchesShortcut, backend, allowed });

  // ── workflow runs: the server step becomes sample results; all around it stays real ──
  function wrapWorkflows() {
    const wf = root.K4Workflows;
    if (!wf || typeof wf.generate !== 'function' || wf.__tutorial) return;
    const generateSample = async (payload, task, hooks) => {
      let h = hooks;
      if (h === undefined && task && typeof task === 'object' && (typeof task.progress === 'function' || typeof task.onProgress === 'function' || typeof task.guard === 'function')) h = task;
      h = h && typeof h === 'object' ? h : {};
      const progress = typeof h.onProgress === 'function' ? h.onProgress : typeof h.progress === 'function' ? h.progress : null;
      if (progress) guarded(() => progress({ status: '教程 · 示例结果生成中' }));
      const p = payload && typeof payload === 'object' ? payload : {};
      const preset = p.workflowPreset && typeof p.workflowPreset === 'object' ? p.workflowPreset.id : undefined;
      const taskId = p.taskId || 'tut-' + Date.now();
      const answer = await callParent('ai:generate', { taskId, batch: p.batch, presetId: preset || p.presetId, inputImageBase64: p.inputImageBase64, workflow: true });
      const results = answer && Array.isArray(answer.results) ? answer.results : [];
      return { ok: results.length > 0, taskId, results, errors: [] };
    };
    root.K4Workflows = Object.freeze(Object.assign({}, wf, { generate: generateSample, __tutorial: true }));
  }
  root.addEventListener('DOMContentLoaded', wrapWorkflows);
  root.addEventListener('load', () => { wrapWorkflows(); notice('hello'); }, { once: true });
})(typeof window !== 'undefined' ? window : globalThis);
