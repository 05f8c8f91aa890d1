/* K4QwenMode — the open-model mode ("开源模型"): every ordinary image request is rerouted to a
 * fixed ComfyUI workflow, on the platform's GPU workers or the user's own local ComfyUI. One job
 * per image; jobs of all tasks share page-wide lanes and a submit clock, so the service's limits
 * (one job per lane, 3 s between submits) are met before it has to refuse. */
(function (root) {
  'use strict';

  const SETTING = 'qwenMode';
  const SOURCE = 'qwenSource';
  const SET = 'qwen';
  const FALLBACK_BATCH = 1;
  const LIMITS_TTL_MS = 60000;
  const RETRY_LIMIT_SECONDS = 120;
  const COOLDOWN_MS = 3200;
  const RETRY_LATER_MAX_MS = 960000;
  const ASPECTS = Object.freeze(['1:1', 'Auto', '9:16', '16:9', '2:3', '3:2', '3:4', '4:3', '4:5', '5:4', '21:9', '9:21', '2:1', '1:2', '3:1', '1:3']);
  const TOOL_CATEGORIES = ['__tool__', '__agent_inbox__'];
  const STOP_ALL = Object.freeze(['WORKFLOW_WORKER_UNAVAILABLE', 'WORKFLOW_SERVICE_UNCONFIGURED', 'PLATFORM_LOGIN_REQUIRED', 'AUTH_INVALID', 'AUTH_REQUIRED', 'WORKFLOW_LIMIT_HIGH_TIER', 'WORKFLOW_LIMIT_DAILY', 'WORKFLOW_LIMIT_POINTS', 'WORKFLOW_LIMIT_QUEUE', 'WORKFLOW_LIMIT_BATCH', 'WORKFLOW_LIMIT_BATCH_FULL', 'WORKFLOW_LIMIT_STUCK']);
  const STOP_TASK = ['QUOTE_DECLINED', 'AI_CANCELLED', 'AI_CONTEXT_CHANGED', 'ASSISTANT_SESSION_CHANGED'];
  const LATER = ['WORKFLOW_LIMIT_CONCURRENT', 'WORKFLOW_LIMIT_COOLDOWN', 'WORKFLOW_LIMIT_QUEUE'];

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const fail = (message, code, extra) => Object.assign(new Error(message), { code }, extra || {});
  const clone = (v) => JSON.parse(JSON.stringify(v));

  let services = {};
  function configure(s) { services = Object.assign({}, services, isObj(s) ? s : {}); }
  const now = () => (services.now ? services.now() : Date.now());
  const sleep = (ms) => (services.sleep ? services.sleep(ms) : new Promise((r) => setTimeout(r, ms)));
  const settings = () => { const f = services.settings || (root && root.__K4_QWEN_SETTINGS__); try { return typeof f === 'function' ? f() : null; } catch (_) { return null; } };
  const workflows = () => services.workflows || (root && root.K4Workflows) || null;
  const backend = () => services.backend || (root && root.K4Backend) || null;
  const bundle = () => services.engine || (root && root.__K4_QWEN_ENGINE__) || null;
  // The engine bundle (workflows/qwen-engine.js) is of the main page's rest, which runs just
  // after the page's first picture: a run asked for before then waits for it (null: nothing to
  // wait for).
  function bundleLoaded() {
    const L = root && root.K4LateScripts;
    if (bundle() || !L || typeof L.restPending !== 'function' || !L.restPending()) return null;
    return new Promise((resolve) => L.afterRest(resolve));
  }
  const fire = (name, detail) => { try { if (root && typeof root.dispatchEvent === 'function' && typeof CustomEvent === 'function') root.dispatchEvent(new CustomEvent(name, { detail })); } catch (_) { /* an event listener never breaks the mode */ } };

  // ── Switch and preset sets ───────────────────────────────────────────────────────
  function enabled() { const s = settings(); return !!s && s[SETTING] === true; }
  function source() { const s = settings(); return s && s[SOURCE] === 'local' ? 'local' : 'platform'; }
  function setEnabled(on) {
    const s = settings();
    if (!s) return false;
    s[SETTING] = on === true;
    // The interface refreshes for the switch itself first; the save's own event follows.
    fire('lumivander:qwen-mode', { enabled: s[SETTING] });
    const save = services.save || (root && root.__K4_QWEN_SAVE__);
    if (typeof save === 'function') { try { save(); } catch (_) { /* the switch stays for this session */ } }
    if (s[SETTING]) refreshLimits(true).catch(() => {});
    return s[SETTING];
  }
  const isQwenPreset = (p) => isObj(p) && p.presetSet === SET;
  function visible(p) {
    if (!isObj(p)) return false;
    const kind = str(p.kind);
    const tool = TOOL_CATEGORIES.includes(str(p.category)) || (kind && kind !== 'prompt' && (p._isFactory || /tool|matting|segment|sam|glow/i.test(kind)));
    const wf = !!(p.workflow || p.forgeWorkflow) || ['comfyui', 'comfy', 'forge', 'rh', 'runninghub'].includes(str(p.provider).toLowerCase());
    if (tool || (wf && !isQwenPreset(p))) return true;
    return isQwenPreset(p) ? enabled() : !enabled();
  }
  async function ensureFactory() {
    const store = root && root.PRESETS;
    const b = root && root.__K4_QWEN_FACTORY_PRESETS__;
    if (!store || typeof store.installQwenFactory !== 'function' || !b) return false;
    await store.installQwenFactory(b);
    return true;
  }

  // ── Engines and reroute ──────────────────────────────────────────────────────────
  function engineFor(count) {
    const b = bundle();
    if (!isObj(b) || !isObj(b.engines)) throw fail('开源模型模式的工作流没装上，请重新安装软件', 'QWEN_ENGINE_MISSING');
    const refMax = Number(b.refMax) || 5;
    const n = Math.max(0, Math.trunc(Number(count) || 0));
    if (n - 1 > refMax) throw fail('开源模型模式最多主图 + ' + refMax + ' 张参考图，这次有 ' + n + ' 张', 'QWEN_TOO_MANY_REFERENCES');
    const kind = n === 0 ? 't2i' : n === 1 ? 'edit' : 'ref' + (n - 1);
    const e = b.engines[kind];
    if (!isObj(e)) throw fail('开源模型模式的工作流不全，请重新安装软件', 'QWEN_ENGINE_MISSING');
    return clone(e);
  }
  function engineById(id) {
    const b = bundle();
    for (const e of isObj(b) && isObj(b.engines) ? Object.values(b.engines) : []) if (isObj(e) && e.id === id) return clone(e);
    return null;
  }
  function quality(size) {
    const s = str(size).toUpperCase();
    if (s === '4K') return { value: 2048, downgraded: true };
    if (s === '2K') return { value: 2048, downgraded: false };
    return { value: 1024, downgraded: false };
  }

  const hasMain = (r) => {
    const snap = r.captureSnapshot || r.capture;
    return !!(str(r.inputImageBase64) || (isObj(snap) && str(snap.inputImageBase64 || snap.imageBase64)));
  };
  function shouldReroute(request) {
    if (!enabled()) return false;
    const r = isObj(request) ? request : {};
    const W = workflows();
    if (r.workflow || (isObj(r.workflowPreset) && (r.workflowPreset.workflow || r.workflowPreset.forgeWorkflow))) return false;
    const preset = r.workflowPreset || r.preActionPreset;
    if (W && (W.isWorkflow(r) || (isObj(preset) && W.isWorkflow(preset)))) return false;
    return true;
  }

  function reroute(request, notify) {
    const later = bundleLoaded();
    if (later) return later.then(() => reroute(request, notify));
    const r = isObj(request) ? request : {};
    const refs = Array.isArray(r.refImages) ? r.refImages : [];
    const main = hasMain(r) ? 1 : 0;
    const engine = engineFor(main + refs.length);
    const q = quality(r.size);
    const warnings = [];
    if (q.downgraded) {
      const text = '开源模型最高 2K，这次按 2K 出（选的是 4K）';
      warnings.push(text);
      if (typeof notify === 'function') { try { notify(text); } catch (_) { /* a notice never stops the run */ } }
    }
    const params = { resolution: q.value, seed: -1 };
    if (!main && !refs.length) params.aspectRatio = ASPECTS.includes(str(r.aspectRatio)) ? str(r.aspectRatio) : '1:1';
    const out = Object.assign({}, r, {
      workflowPreset: engine, presetId: engine.id, workflowPresetId: engine.id, workflowParameters: params, workflowSource: source(),
      qwenRequested: Math.max(1, Math.trunc(Number(r.batch) || 1)), batch: 1,
    });
    if (!main && refs.length) out.qwenPromoteFirstReference = true;
    return { request: out, warnings };
  }

  // ── Limits ───────────────────────────────────────────────────────────────────────
  const limitsByAccount = new Map();
  let limitsQuery = null;
  let lastFailure = '';
  function accountKey() {
    const b = backend();
    const st = b && typeof b.state === 'function' ? b.state() : null;
    if (!st || !st.signedIn || !isObj(st.account)) return '';
    return str(st.account.id || st.account.accountId || st.account.email);
  }
  function limits() { const e = limitsByAccount.get(accountKey()); return e ? e.limits : null; }
  const limitsFailure = () => lastFailure;
  function refreshLimits(force) {
    if (!enabled() || source() !== 'platform') return Promise.resolve(null);
    const key = accountKey();
    if (!key) return Promise.resolve(null);
    const held = limitsByAccount.get(key);
    if (!force && held && now() - held.at < LIMITS_TTL_MS) return Promise.resolve(held.limits);
    if (limitsQuery) return limitsQuery;
    const t2i = (() => { try { return engineFor(0).platformPresetId; } catch (_) { return 'qwen21-t2i'; } })();
    limitsQuery = (async () => {
      try {
        const a = await backend().workflowAvailability(t2i, 'comfyui', 1, 0);
        const next = isObj(a) && isObj(a.limits) ? a.limits : null;
        if (accountKey() !== key) return null;
        const before = held ? JSON.stringify(held.limits) : '';
        limitsByAccount.set(key, { limits: next, at: now() });
        lastFailure = '';
        if (JSON.stringify(next) !== before) { fire('lumivander:qwen-limits', { limits: next }); pump(); }
        return next;
      } catch (e) {
        lastFailure = str(e && e.message) || '查不到';
        // A failing service is not asked again on every repaint.
        limitsByAccount.set(key, { limits: held ? held.limits : null, at: now() });
        fire('lumivander:qwen-limits', { error: lastFailure });
        return held ? held.limits : null;
      } finally { limitsQuery = null; }
    })();
    return limitsQuery;
  }
  function batchCap(size) {
    if (!enabled() || source() === 'local') return null;
    const l = limits();
    if (!isObj(l)) return FALLBACK_BATCH;
    let cap = Number(l.maxBatch) > 0 ? Number(l.maxBatch) : null;
    const long = quality(size).value;
    const from = Number(l.highTierFrom) > 0 ? Number(l.highTierFrom) : 1025;
    if (long >= from && !l.highTierUnlimited && l.highTierLeft !== undefined && l.highTierLeft !== null && Number.isFinite(Number(l.highTierLeft))) {
      const left = Math.max(0, Number(l.highTierLeft));
      cap = cap === null ? left : Math.min(cap, left);
    }
    return cap;
  }

  // ── Lanes and the submit clock ───────────────────────────────────────────────────
  const lanes = { active: 0, waiting: [], nextSubmit: 0 };
  function laneCount() {
    if (source() === 'local') return 1;
    const l = limits();
    if (isObj(l) && Number(l.concurrent) > 0) return Number(l.concurrent);
    if (isObj(l) && l.student) return 4;
    return 1;
  }
  function pump() {
    while (lanes.waiting.length && lanes.active < laneCount()) {
      const w = lanes.waiting.shift();
      lanes.active++;
      w.resolve();
    }
    lanes.waiting.forEach((w, i) => { try { w.position(i + 1); } catch (_) { /* a position reader never blocks the lanes */ } });
  }
  function takeLane(owner, position) {
    return new Promise((resolve, reject) => { lanes.waiting.push({ owner, resolve, reject, position }); pump(); });
  }
  function releaseLane() { lanes.active = Math.max(0, lanes.active - 1); pump(); }
  async function submitSlot(check) {
    const at = Math.max(now(), lanes.nextSubmit);
    lanes.nextSubmit = at + COOLDOWN_MS;
    while (now() < at) { check(); await sleep(Math.min(500, at - now())); }
    return at;
  }
  const queueState = () => ({ active: lanes.active, waiting: lanes.waiting.length, lanes: laneCount() });

  // ── Retry waits ──────────────────────────────────────────────────────────────────
  const waitedText = (ms) => { const s = Math.round(ms / 1000); return s < 60 ? s + ' 秒' : Math.floor(s / 60) + ' 分 ' + (s % 60) + ' 秒'; };
  function retryPlan(err, waited, nth) {
    const code = str(err && err.code);
    const msg = str(err && err.message);
    if (code === 'WORKFLOW_LIMIT_LOW_TIER_RATE') {
      const m = /还要等\s*(\d+)\s*秒/.exec(msg);
      const secs = m ? Number(m[1]) : 60;
      if (secs < 1 || secs > RETRY_LIMIT_SECONDS) return { wait: 0 };
      return { wait: secs * 1000 + 300, text: '开源模型限速：' + secs + ' 秒后自动提交' + nth };
    }
    if (!LATER.includes(code)) return { wait: 0 };
    if (waited >= RETRY_LATER_MAX_MS) {
      const head = code === 'WORKFLOW_LIMIT_QUEUE' ? '云端一直满着' : '服务器上你的上一张一直没收尾';
      return { wait: 0, giveUp: fail(head + '，等了 ' + waitedText(waited) + '还没放开。这张没发出去、没扣分，可以重新点生成；再遇到请发反馈。', 'WORKFLOW_LIMIT_STUCK', { cause: err }) };
    }
    const wait = code === 'WORKFLOW_LIMIT_COOLDOWN' ? 3300 : 5000;
    const tail = ' · 已等 ' + waitedText(waited) + '，没扣分，最多再等 ' + Math.max(1, Math.ceil((RETRY_LATER_MAX_MS - waited) / 60000)) + ' 分钟 · 不想等可以取消';
    let text;
    if (code === 'WORKFLOW_LIMIT_COOLDOWN') text = '两次提交要隔 3 秒 · 马上自动提交' + nth;
    else if (code === 'WORKFLOW_LIMIT_QUEUE') text = '云端现在人多，在排队' + tail + '（' + nth + '）';
    else text = (lanes.active > 1 ? '等前面的算完' : '服务器上还有你的一张没收尾（不是这台电脑在算）') + tail + '（' + nth + '）';
    return { wait, text };
  }

  // ── Running ──────────────────────────────────────────────────────────────────────
  const running = new Map();
  const stopped = new Set();

  function groupId(taskId) {
    const clean = str(taskId).replace(/[^A-Za-z0-9._:-]/g, '-').slice(0, 64);
    let r = '';
    while (r.length < 6) r += Math.floor(Math.random() * 36).toString(36);
    return clean + '.' + now().toString(36) + r;
  }

  async function generate(payload, task, hooks, onImage) {
    let h = hooks;
    let t = task;
    if (h === undefined && isObj(task) && (typeof task.guard === 'function' || typeof task.progress === 'function' || typeof task.onImage === 'function')) { h = task; t = null; }
    h = isObj(h) ? h : {};
    const perImage = typeof onImage === 'function' ? onImage : typeof h.onImage === 'function' ? h.onImage : null;
    const progress = (v) => { const f = h.onProgress || h.progress; if (typeof f === 'function') { try { f(v); } catch (_) { /* progress never stops a job */ } } };
    const p = isObj(payload) ? payload : {};
    const taskId = str(p.taskId);
    const total = Math.max(1, Math.trunc(Number(p.qwenRequested || p.batch) || 1));
    const W = workflows();
    if (!W || typeof W.generate !== 'function') throw fail('工作流模块没加载', 'QWEN_RUNTIME_MISSING');
    const check = () => {
      if (typeof h.guard === 'function') h.guard();
      if (stopped.has(taskId) || (isObj(t) && t.cancelRequested)) throw fail('已取消', 'AI_CANCELLED');
    };
    stopped.delete(taskId);
    check();
    const later = bundleLoaded();
    if (later) { await later; check(); }
    const src = str(p.computeSource) || source();
    const platform = src === 'platform';
    const engine = engineById(str(p.presetId || p.workflowPresetId)) || engineFor((str(p.inputImageBase64) ? 1 : 0) + (Array.isArray(p.refImages) ? p.refImages.length : 0));
    const cfg = W.normalizeConfig(engine.workflow, engine);
    if (platform) { try { await refreshLimits(false); } catch (_) { /* the service still enforces its limits */ } check(); }
    const group = platform ? { id: groupId(taskId), size: total } : null;
    let confirmed = false;
    const confirm = async (estimate) => {
      const points = isObj(estimate) ? Number(estimate.points) || 0 : 0;
      if (confirmed || !points) return true;
      const ask = typeof h.confirm === 'function' ? await h.confirm(Object.assign({}, estimate, { qwenTotal: total })) : true;
      if (ask === true) confirmed = true;
      return ask;
    };
    const results = [];
    const errors = [];
    let stopAll = null;
    let stopTask = null;
    const subs = new Set();
    running.set(taskId, subs);

    const jobPayload = (i) => {
      const refs = Array.isArray(p.refImages) ? p.refImages.slice() : [];
      const out = Object.assign({}, p, {
        taskId: taskId + '-q' + (i + 1), batch: 1, provider: 'comfyui', workflow: cfg, presetId: engine.id, platformPresetId: engine.platformPresetId,
        workflowParameters: Object.assign({}, engine.parameters, isObj(p.workflowParameters) ? p.workflowParameters : {}), computeSource: platform ? 'platform' : 'local',
      });
      if (p.qwenPromoteFirstReference && refs.length) {
        const first = refs.shift();
        out.inputImageBase64 = isObj(first) ? str(first.imageBase64 || first.base64) : str(first);
        out.inputMime = isObj(first) ? str(first.mime) || 'image/png' : 'image/png';
      }
      out.refImages = refs;
      if (group) out.qwenGroup = group;
      delete out.qwenRequested;
      return out;
    };

    async function job(i) {
      const nth = '第 ' + (i + 1) + '/' + total + ' 张';
      const subId = taskId + '-q' + (i + 1);
      await takeLane(taskId, (pos) => progress({ status: '排队中 · 前面还有 ' + pos + ' 张（' + nth + '）' }));
      try {
        if (stopAll) throw stopAll;
        check();
        subs.add(subId);
        let waited = 0;
        for (;;) {
          const slot = platform ? await submitSlot(check) : null;
          check();
          // The slot as decided goes with the status: a reader of the spacing need not take the
          // moment the status arrived, which a busy page makes later.
          progress(slot === null ? { status: '开源模型 · ' + nth } : { status: '开源模型 · ' + nth, slotAt: slot });
          try {
            const r = await W.generate(jobPayload(i), null, { guard: check, confirm, onProgress: progress, random: h.random });
            const img = r && Array.isArray(r.results) ? r.results[0] : null;
            if (!img || !str(img.imageBase64)) throw fail('工作流没返回图片', 'WORKFLOW_OUTPUT_INVALID');
            const rec = Object.assign({}, img, { index: i });
            results.push(rec);
            if (perImage) { try { await perImage(rec); } catch (_) { /* the image is in the results either way */ } }
            return;
          } catch (e) {
            const plan = retryPlan(e, waited, nth);
            if (!plan.wait) {
              const finalErr = plan.giveUp || e;
              if (STOP_ALL.includes(str(finalErr.code)) && !stopAll) stopAll = finalErr;
              throw finalErr;
            }
            progress({ status: plan.text });
            waited += plan.wait;
            const until = now() + plan.wait;
            while (now() < until) { check(); await sleep(Math.min(500, until - now())); }
          }
        }
      } finally {
        subs.delete(subId);
        releaseLane();
      }
    }

    const settle = async (i) => {
      try { await job(i); }
      catch (e) {
        const code = stopped.has(taskId) ? 'AI_CANCELLED' : str(e && e.code);
        if (code === 'AI_CANCELLED' && str(e && e.code) !== 'AI_CANCELLED') e = fail('已取消', 'AI_CANCELLED', { cause: e });
        if (STOP_TASK.includes(code)) { if (!stopTask) stopTask = e; dropWaiting(taskId, e); return; }
        errors.push({ index: i, code: code || 'QWEN_SHOT_FAILED', message: str(e && e.message) || '这张没出来' });
      }
    };

    try {
      await settle(0);
      if (!stopTask && total > 1) await Promise.all(Array.from({ length: total - 1 }, (_, k) => settle(k + 1)));
    } finally {
      running.delete(taskId);
      stopped.delete(taskId);
    }
    results.sort((a, b) => a.index - b.index);
    errors.sort((a, b) => a.index - b.index);
    if (platform) refreshLimits(true).catch(() => {});
    if (stopTask && !results.length) throw stopTask;
    return {
      ok: results.length > 0, taskId, results, errors, cancelled: !!stopTask,
      error: results.length ? '' : (errors[0] && errors[0].message) || '开源模型没有出图', code: results.length ? '' : (errors[0] && errors[0].code) || '',
    };
  }

  function dropWaiting(taskId, err) {
    const keep = [];
    for (const w of lanes.waiting) { if (w.owner === taskId) w.reject(err || fail('已取消', 'AI_CANCELLED')); else keep.push(w); }
    lanes.waiting = keep;
    pump();
  }

  function cancel(taskId) {
    const id = str(taskId);
    stopped.add(id);
    dropWaiting(id, fail('已取消', 'AI_CANCELLED'));
    const subs = running.get(id);
    const W = workflows();
    let any = false;
    for (const sub of subs ? Array.from(subs) : []) { any = true; if (W && typeof W.cancel === 'function') Promise.resolve(W.cancel(sub)).catch(() => {}); }
    return any;
  }

  const state = () => ({ enabled: enabled(), source: source(), limits: limits(), limitsFailure: lastFailure, queue: queueState() });

  const K4QwenMode = Object.freeze({
    configure, enabled, setEnabled, source, visible, isQwenPreset, ensureFactory, shouldReroute, reroute, generate, cancel, engineFor, quality,
    limits, limitsFailure, refreshLimits, batchCap, queueState, state, retryPlan,
    FALLBACK_BATCH, SET, SETTING, SOURCE, ASPECTS, STOP_ALL,
    CONSTANTS: Object.freeze({ LIMITS_TTL_MS, RETRY_LIMIT_SECONDS, COOLDOWN_MS, RETRY_LATER_MAX_MS }),
    _reset() { services = {}; limitsByAccount.clear(); limitsQuery = null; lastFailure = ''; lanes.active = 0; lanes.waiting = []; lanes.nextSubmit = 0; running.clear(); stopped.clear(); },
  });
  if (root) root.K4QwenMode = K4QwenMode;
  if (typeof module === 'object' && module.exports) module.exports = K4QwenMode;
})(typeof window !== 'undefined' ? window : globalThis);
