/* K4EngineStatus — the one place where the two engines, the managed Python environment and the
 * model files are merged and put into words. Every card and status line reads this outlet and
 * never judges engine, environment or model state on its own. It reports no errors: a missing
 * environment, missing models or a stopped engine are states; only failed user actions raise
 * cards, and those belong to the panels. It never polls: callers refresh when something
 * happened (card opened, rescan, an action finished). */
(function (root) {
  'use strict';

  const TIER_KEYS = Object.freeze(['matting', 'segment', 'sam2', 'sam3', 'matte', 'tween']);
  const ENGINE_TEXT = Object.freeze({
    down: '未启动',
    starting: '正在启动…',
    running: '运行中',
    'old-code': '运行中 · 建议重启（程序更新过）',
    stale: '未响应（正在重查）',
  });

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
  const obj = (v) => (v && typeof v === 'object' ? v : {});
  const clone = (v) => JSON.parse(JSON.stringify(v));
  const ui = () => (root && root.uiwin && root.uiwin.engine ? root.uiwin.engine : null);

  function emptyEngine() {
    const tiers = {};
    for (const k of TIER_KEYS) tiers[k] = 0;
    return { state: 'down', version: '', device: '', vramGB: 0, uptimeText: null, pid: null, launchId: null, caps: { onnx: false, torch: false, cuda: false }, tiers };
  }
  function emptyEnv() {
    return { core: 'missing', accel: 'n/a', text: '还没有环境状态', accelText: '', accelState: '', accelAvailable: null, accelDevice: '', accelOnnxProvider: '', accelOnnxPackage: '', accelOnnxNote: '', vramGB: 0 };
  }
  function emptySnapshot() {
    return { at: 0, stale: false, engine: emptyEngine(), engines: { match: emptyEngine(), matting: emptyEngine() }, env: emptyEnv(), models: [], catalogAt: 0, catalogOk: null };
  }

  let current = emptySnapshot();
  let inflight = null;
  let revision = 0;
  const listeners = new Set();
  let clock = () => Date.now();

  // ── Reading the sources (never throws) ──
  async function readEngine(client, force, hasSnapshot) {
    if (!client || (typeof client.probe !== 'function' && typeof client.snapshot !== 'function' && typeof client.status !== 'function')) {
      return { snap: null, reason: '引擎模块没加载' };
    }
    try {
      if (typeof client.probe === 'function') await client.probe(!!force);
      const snap = hasSnapshot && typeof client.snapshot === 'function' ? client.snapshot() : typeof client.status === 'function' ? client.status() : client.snapshot();
      return { snap: obj(snap) };
    } catch (e) {
      return { snap: null, reason: str(e && e.message ? e.message : e) };
    }
  }
  async function readCatalog() {
    const e = ui();
    if (!e || typeof e.models !== 'function') return { ok: false, error: '当前版本未提供模型管理' };
    try {
      const r = await e.models('catalog');
      if (!r || r.ok === false || !r.models || typeof r.models !== 'object') return { ok: false, error: str(r && (r.error || r.detail)) || '模型清单暂时拿不到' };
      return { ok: true, models: r.models, root: r.root };
    } catch (err) {
      return { ok: false, error: str(err && err.message ? err.message : err) };
    }
  }
  async function readEnvironment() {
    const e = ui();
    if (!e || typeof e.environment !== 'function') return { ok: false, missing: true, reason: '当前版本未提供环境管理' };
    try {
      const r = await e.environment('status');
      if (!r || typeof r !== 'object') return { ok: false, reason: '环境状态是空的' };
      return r;
    } catch (err) {
      return { ok: false, reason: str(err && err.message ? err.message : err) };
    }
  }

  // ── Merging ──
  function capsOf(snap) { const c = obj(snap.caps); return { onnx: c.onnx === true, torch: c.torch === true, cuda: c.cuda === true }; }
  function tiersOf(snap) { const t = obj(snap.tiers); const out = {}; for (const k of TIER_KEYS) out[k] = num(t[k]); return out; }
  const isTimeout = (text) => /timeout|timed out|超时/i.test(str(text));

  function engineRecord(read, prev, isMatting) {
    const snap = read.snap;
    if (!snap) return { rec: emptyEngine(), stale: false };
    const p = prev || emptyEngine();
    if (isMatting && snap.probing && !snap.probed) {
      return { rec: { state: 'starting', version: str(snap.version) || p.version, device: str(snap.device), vramGB: num(snap.vramGB), uptimeText: p.uptimeText, pid: p.pid, launchId: p.launchId, caps: capsOf(snap), tiers: tiersOf(snap) }, stale: false };
    }
    if (snap.available === true || snap.multiCapable === true) {
      const state = isMatting && snap.multiCapable !== true ? 'old-code' : 'running';
      return { rec: { state, version: str(snap.version), device: str(snap.device), vramGB: num(snap.vramGB), uptimeText: null, pid: null, launchId: null, caps: capsOf(snap), tiers: tiersOf(snap) }, stale: false };
    }
    if (p.state !== 'down' && p.state !== 'starting' && isTimeout(snap.lastError)) {
      return { rec: Object.assign(clone(p), { state: 'stale' }), stale: true };
    }
    return { rec: emptyEngine(), stale: false };
  }

  function onnxName(provider) {
    const p = str(provider);
    if (!p) return '';
    if (p === 'DmlExecutionProvider') return 'ONNX DirectML';
    if (p === 'CUDAExecutionProvider') return 'ONNX CUDA';
    return 'ONNX ' + p;
  }
  function envBlock(reply, matting) {
    const r = obj(reply);
    const out = emptyEnv();
    if (r.missing === true) out.text = '拿不到环境状态（当前版本没有环境管理）';
    else if (r.ready === true && r.state === 'ready') { out.core = 'ready'; out.text = '已就绪'; }
    else if (['preparing', 'installing', 'removing', 'cancelling'].includes(r.state)) out.text = '正在处理…';
    else if (r.ok === false) out.text = '需要修复' + (str(r.error) ? '（' + str(r.error) + '）' : '');
    else out.text = '未准备';

    const a = r.accel && typeof r.accel === 'object' ? r.accel : null;
    const liveReady = matting.caps.torch === true && matting.caps.cuda === true;
    const live = matting.state === 'running' || matting.state === 'old-code';
    if (a && a.state === 'installed') {
      out.accelState = 'installed';
      if (live && !liveReady) { out.accel = 'missing'; out.accelText = '加速包在环境里，但引擎摸不到显卡，要修一下'; }
      else {
        out.accel = 'ready';
        const parts = [str(a.device), a.torch ? 'torch ' + str(a.torch) : '', onnxName(a.onnxProvider)].filter(Boolean);
        out.accelText = '已就绪' + (parts.length ? '（' + parts.join(' · ') + '）' : '');
      }
    } else if (a && a.state === 'pending') {
      out.accelState = 'pending';
      out.accel = 'missing';
      out.accelText = a.available === false
        ? '这台机器开不了（' + (str(a.reason) || '没有可用的 N 卡') + '）'
        : '还没装' + (str(a.device) ? '（检测到 ' + str(a.device) + '）' : '') + ' —— 装上之后细边 / 文字选区 / 过渡帧 / 人体解析就能用';
    } else if (a && a.state === 'unsupported') {
      out.accelState = 'unsupported';
      out.accel = 'n/a';
      out.accelText = str(a.reason) || '这台机器没有可用的 N 卡';
    } else if (!a && (live || (matting.state === 'stale' && (matting.caps.torch || matting.caps.cuda)))) {
      // Display only: installation decisions read the environment's own block.
      if (liveReady) { out.accelState = 'installed'; out.accel = 'ready'; out.accelText = '已就绪'; }
      else { out.accelState = 'pending'; out.accel = 'missing'; out.accelText = '还没装'; }
    }
    out.accelAvailable = a ? a.available !== false : null;
    if (a) {
      out.accelDevice = str(a.device);
      out.accelOnnxProvider = str(a.onnxProvider);
      out.accelOnnxPackage = str(a.onnxPackage);
      out.accelOnnxNote = str(a.onnxNote);
      out.vramGB = num(a.vramGB);
    }
    return out;
  }

  function modelRows(catalog, snap, alive) {
    const runtime = alive ? obj(obj(snap).models) : {};
    const rows = [];
    for (const [mapKey, entry] of Object.entries(obj(catalog.models))) {
      const c = obj(entry);
      const key = str(c.key) || mapKey;
      const live = obj(runtime[key]);
      const dl = obj(c.download);
      let state = 'missing';
      let reason = '';
      if (live.state === 'ok') state = 'ok';
      else if (live.state === 'broken') { state = 'broken'; reason = str(live.reason); }
      else if (c.state === 'present') state = 'present';
      else if (c.state === 'broken') { state = 'broken'; reason = str(live.reason) || str(c.verificationNote) || str(dl.reason); }
      rows.push({
        key, name: str(c.name) || key, tier: num(c.tier), state, reason,
        note: str(live.verificationNote) || str(c.verificationNote),
        path: str(c.path) || str(c.file) || str(live.path),
        bytes: num(c.bytes) || num(dl.bytes) || num(live.bytes) || 0,
        downloadable: dl.available === true,
      });
    }
    return rows;
  }

  function publish() {
    for (const fn of Array.from(listeners)) { try { fn(clone(current)); } catch (_) { /* a listener never breaks the outlet */ } }
    try {
      if (root && typeof root.dispatchEvent === 'function' && typeof root.CustomEvent === 'function') {
        root.dispatchEvent(new root.CustomEvent('lumivander:engine-status', { detail: clone(current) }));
      }
    } catch (_) {}
  }

  async function run(options, rev) {
    const o = obj(options);
    const force = o.force === true;
    const [mat, col, env, cat] = await Promise.all([
      readEngine(root && root.MATTINGENGINE, force, true),
      readEngine(root && root.MATCHENGINE, force, false),
      o.environment === false ? Promise.resolve(null) : readEnvironment(),
      o.models === false ? Promise.resolve(null) : readCatalog(),
    ]);
    if (rev !== revision) return clone(current);
    const prev = current;
    const m = engineRecord(mat, prev.engines.matting, true);
    const c = engineRecord(col, prev.engines.match, false);
    const next = {
      at: clock(), stale: m.stale, engine: m.rec, engines: { match: c.rec, matting: m.rec },
      env: env === null ? prev.env : envBlock(env, m.rec),
      models: prev.models, catalogAt: prev.catalogAt, catalogOk: prev.catalogOk,
    };
    if (cat) {
      if (cat.ok) {
        const alive = m.rec.state === 'running' || m.rec.state === 'old-code';
        next.models = modelRows(cat, mat.snap, alive);
        next.catalogOk = true;
        next.catalogAt = clock();
      } else {
        // Not being able to read the list never means there are no models.
        next.catalogOk = false;
      }
    }
    current = next;
    publish();
    return clone(current);
  }

  let inflightForced = false;
  let followUp = null;
  function refresh(options) {
    const forced = !!(options && options.force === true);
    if (inflight) {
      // A forced call after an action (a stop, an install) must not take the answer of a read
      // that began before the action: it runs once more after it, shared by such callers.
      if (!forced || inflightForced) return inflight;
      if (!followUp) followUp = inflight.then(() => { followUp = null; return refresh(options); });
      return followUp;
    }
    revision += 1;
    const rev = revision;
    inflightForced = forced;
    inflight = run(options, rev).finally(() => { inflight = null; });
    return inflight;
  }

  function snapshot() { return clone(current); }
  function subscribe(fn) {
    if (typeof fn !== 'function') return () => {};
    listeners.add(fn);
    return () => listeners.delete(fn);
  }
  function engineLine(rec) {
    const r = rec && typeof rec === 'object' ? rec : current.engines.matting;
    return ENGINE_TEXT[r.state] || ENGINE_TEXT.down;
  }
  function envLine(env) {
    const e = env && typeof env === 'object' ? env : current.env;
    if (e.core === 'ready' && e.accel === 'ready') return '已就绪 · 加速可用';
    if (e.core === 'ready') return '已就绪';
    return str(e.text) || '未准备';
  }
  function modelLine(model) {
    const m = obj(model);
    if (m.state === 'ok') return { text: '可用', tone: 'ok' };
    if (m.state === 'present') return { text: '文件在 · 未测试', tone: 'idle' };
    if (m.state === 'broken') return { text: '文件不完整 / 缺少配套件' + (str(m.reason) ? '（' + str(m.reason) + '）' : ''), tone: 'bad' };
    if (m.downloadable) return { text: '未安装', tone: 'idle' };
    return { text: '不能装（缺少下载源，请用导入）', tone: 'warn' };
  }

  // A part of the engines card drawn from this outlet: every element matching `selector` goes
  // through `draw`; `mount` subscribes once and draws, `refreshView` asks again (`options` say
  // which half of the reading is wanted) and redraws whatever the answer. A draw that throws
  // is logged under `label` and leaves the other elements drawn.
  function view(selector, draw, label, options) {
    let subscribed = false;
    function drawAll() {
      const doc = root && root.document;
      if (!doc) return;
      doc.querySelectorAll(selector).forEach((n) => { try { draw(n); } catch (e) { console.warn(label + (e && typeof e === 'object' && 'message' in e ? String(e.message) : str(e))); } });
    }
    function mount() {
      if (!subscribed) { subscribed = true; subscribe(() => drawAll()); }
      drawAll();
    }
    function refreshView() {
      return Promise.resolve(refresh(Object.assign({ force: true }, options))).then((s) => { drawAll(); return s; }, () => { drawAll(); return null; });
    }
    return Object.freeze({ drawAll, mount, refresh: refreshView });
  }

  const K4EngineStatus = Object.freeze({
    ENGINE_TEXT, TIER_KEYS,
    refresh, snapshot, subscribe, engineLine, envLine, modelLine, view,
    // Tests start from the empty state and move the clock; the page never does.
    _reset(fn) { current = emptySnapshot(); inflight = null; followUp = null; revision += 1; listeners.clear(); clock = typeof fn === 'function' ? fn : () => Date.now(); },
  });
  if (root) root.K4EngineStatus = K4EngineStatus;
  if (typeof module === 'object' && module.exports) module.exports = K4EngineStatus;
})(typeof window !== 'undefined' ? window : globalThis);
