/* MATTINGENGINE — the page's client of the cutting engine on 127.0.0.1:37894 (matting, body
 * parts, box segmentation). It probes the engine with a shared, cached health check, keeps the
 * per-capability tiers and the model list, says in plain words why a capability cannot run and
 * picks the tier a job runs at. No operation throws: probe failures become state, list and
 * unload failures become {ok: false, error}. Requests go through the page's global fetch, so the
 * cloud tools can reroute them. */
(function (root) {
  'use strict';

  const PORT = 37894;
  const BASE = 'http://127.0.0.1:' + PORT;
  const CACHE_MS = 60000;
  // The engine imports its inference runtime during its first seconds; 1500 ms was too short.
  const PROBE_TIMEOUT_MS = 3000;
  const LIST_TIMEOUT_MS = 5000;
  const DEEP_LIST_TIMEOUT_MS = 600000;
  const TIER_KEYS = ['matting', 'segment', 'sam2', 'sam3', 'matte', 'tween'];

  const KINDS = Object.freeze({
    matting: Object.freeze({ label: '抠像', modelKind: 'matting' }),
    segment: Object.freeze({ label: '人体解析', modelKind: 'segment' }),
    sam2: Object.freeze({ label: 'SAM2 抠图', modelKind: 'sam2-enc' }),
  });
  const ALIASES = { 'tool-matting': 'matting', 'tool-segment': 'segment', 'tool-sam2': 'sam2', 'tool-glow': 'matting' };

  const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const obj = (v) => (v && typeof v === 'object' ? v : {});
  const zeroTiers = () => { const t = {}; for (const k of TIER_KEYS) t[k] = 0; return t; };

  const state = {
    probed: false, probing: false, available: false, tier: 0, tiers: zeroTiers(), multiCapable: false,
    vramGB: 0, device: '', provider: '', providerWhy: '', version: '', caps: {}, models: {}, modelsDir: '',
    loaded: null, lastError: '', probedAt: 0,
  };
  let inflight = null;
  let clock = () => Date.now();

  function kindOf(kind) {
    const k = str(kind);
    if (ALIASES[k]) return ALIASES[k];
    return KINDS[k] ? k : 'matting';
  }
  const doFetch = (...a) => (typeof root.fetch === 'function' ? root.fetch(...a) : Promise.reject(new Error('fetch is not available')));

  function withTimeout(url, ms, init) {
    const ctl = typeof AbortController === 'function' ? new AbortController() : null;
    const timer = ctl ? setTimeout(() => ctl.abort(), ms) : null;
    return Promise.resolve()
      .then(() => doFetch(url, Object.assign({ cache: 'no-store' }, init || {}, ctl ? { signal: ctl.signal } : {})))
      .finally(() => { if (timer) clearTimeout(timer); });
  }
  const isAbort = (e) => !!e && (e.name === 'AbortError' || /abort/i.test(str(e.message)));

  function takeTiers(reply) {
    const tiers = zeroTiers();
    if (reply.tiers && typeof reply.tiers === 'object') {
      for (const k of TIER_KEYS) tiers[k] = num(reply.tiers[k]);
      return { tiers, multi: true };
    }
    tiers.matting = num(reply.tier);
    return { tiers, multi: false };
  }

  async function runProbe() {
    state.probedAt = clock();
    try {
      const res = await withTimeout(BASE + '/health', PROBE_TIMEOUT_MS);
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const r = obj(await res.json());
      const t = takeTiers(r);
      Object.assign(state, {
        available: r.ok === true, multiCapable: t.multi, tiers: t.tiers, tier: t.tiers.matting,
        device: str(r.device), vramGB: num(r.vramGB), provider: str(r.provider), providerWhy: str(r.providerWhy),
        version: str(r.version), caps: Object.assign({}, obj(r.caps)), models: Object.assign({}, obj(r.models)),
        modelsDir: str(r.modelsDir), loaded: r.loaded === undefined ? null : r.loaded, lastError: '',
      });
    } catch (e) {
      // An engine that cannot be reached is not pretended to be installed, nor to be the
      // current engine: a stale "multi-capable" would make a stopped engine read as running.
      Object.assign(state, { available: false, multiCapable: false, tier: 0, tiers: zeroTiers(), lastError: isAbort(e) ? '引擎没响应（超时）' : str(e && e.message ? e.message : e) });
    }
    state.probed = true;
    return snapshot();
  }

  function probe(force) {
    // Before the cache: a cached answer while a probe is still in flight kept a panel that
    // redraws on every probe spinning without ever seeing the reply.
    if (inflight) return inflight;
    if (!force && state.probed && clock() - state.probedAt < CACHE_MS) return Promise.resolve(snapshot());
    state.probing = true;
    inflight = runProbe().finally(() => { state.probing = false; inflight = null; });
    return inflight;
  }

  function snapshot() {
    return Object.assign({}, state, { tiers: Object.assign({}, state.tiers), caps: Object.assign({}, state.caps), models: Object.assign({}, state.models) });
  }

  function modelsOfKind(kind) {
    const want = KINDS[kindOf(kind)].modelKind;
    const out = {};
    for (const [key, m] of Object.entries(state.models)) {
      // Older engines send no kind: their models are matting models.
      const k = str(obj(m).kind) || 'matting';
      if (k === want) out[key] = m;
    }
    return out;
  }
  const tierOf = (kind) => num(state.tiers[kindOf(kind)]);
  const kindLabel = (kind) => KINDS[kindOf(kind)].label;

  function explainError(raw) {
    const t = str(raw);
    const l = t.toLowerCase();
    if (!t.trim()) return '没有响应';
    // Each web engine words a refused connection its own way: Chromium's 「Failed to fetch」,
    // WebKit's 「Load failed」, Gecko's 「NetworkError …」.
    if (/failed to fetch|load failed|networkerror|econnrefused|connection refused/.test(l)) return '没连上它';
    if (/timeout|timed out|etimedout|超时/.test(l)) return '响应超时，可能正在启动中';
    if (/enoent|not found|no such file/.test(l)) return '还没装好';
    if (/permission|eacces|access is denied/.test(l)) return '没有权限启动';
    if (/onnxruntime|no module|modulenotfound/.test(l)) return '缺一个组件';
    return t.split(/\r?\n/)[0].slice(0, 40);
  }

  function unusableReason(kind) {
    const k = kindOf(kind);
    const L = KINDS[k].label;
    if (state.probing && !state.probed) return '正在检查' + L + '引擎…';
    if (!state.probed) return '还没探测过引擎';
    if (!state.available) return L + '引擎没启动（' + explainError(state.lastError) + '）——去 外挂能力卡 · 配置信息 点「启动」';
    const caps = state.caps;
    if (caps.onnx === false) return '引擎起来了，但缺 onnxruntime —— 没有它跑不了模型。去外挂能力卡 · 配置信息点「安装」';
    if (caps.numpy === false) return '引擎起来了，但缺 numpy。去外挂能力卡 · 配置信息点「安装」';
    if (caps.pil === false && caps.cv2 === false) return '引擎起来了，但缺 Pillow 和 opencv（要有一个才能读写图片）';
    const models = Object.entries(modelsOfKind(k));
    const ok = models.filter(([, m]) => obj(m).state === 'ok');
    if (!ok.length) {
      const broken = models.filter(([, m]) => obj(m).state === 'broken');
      if (broken.length) return L + '的模型文件有问题：' + broken.map(([key, m]) => (str(m.name) || key) + '（' + str(m.reason) + '）').join('；') + '。重新下载一遍';
      if (!state.multiCapable && k !== 'matting') return '现在跑着的是旧版引擎，它只会抠像，没有' + L + '。去 外挂能力卡 · 配置信息 用「重启」换上新版引擎';
      return '还没装' + L + '的模型。去 外挂能力卡 · 配置信息，在「模型文件」里装';
    }
    if (tierOf(k) <= 0) {
      const machine = num(state.vramGB);
      const needs = ok.map(([, m]) => num(m.vramGB)).filter((v) => v > 0 && machine > 0 && v > machine);
      if (needs.length) return L + '的模型装了，但这台机器显存不够（要 ' + Math.min(...needs) + 'G，这台是 ' + machine + 'G）';
      return L + '的模型装了，但引擎说一档都跑不了。把引擎重启一次试试';
    }
    return '';
  }

  function keyForTier(tier, kind) {
    const n = num(tier);
    for (const [key, m] of Object.entries(modelsOfKind(kind))) if (num(obj(m).tier) === n) return key;
    return '';
  }
  function tierName(tier, kind) {
    const key = keyForTier(tier, kind);
    const m = key ? obj(state.models[key]) : {};
    return str(m.name) || '档' + num(tier);
  }

  function pickTier(wantMax, notes, kind) {
    const engineTier = tierOf(kind);
    const auto = wantMax === undefined || wantMax === null || wantMax === '' || wantMax === 'auto';
    const wanted = auto ? engineTier : num(wantMax);
    const used = Math.min(wanted, engineTier);
    if (Array.isArray(notes) && wanted > engineTier && engineTier > 0) {
      const key = keyForTier(wanted, kind);
      const m = key ? obj(state.models[key]) : {};
      const machine = num(state.vramGB);
      const why = m.state === 'ok' && num(m.vramGB) > 0 && machine > 0 && num(m.vramGB) > machine
        ? '显存不够（要 ' + num(m.vramGB) + 'G，这台是 ' + machine + 'G）'
        : '没装' + tierName(wanted, kind);
      notes.push('用的是' + tierName(used, kind) + '，不是' + tierName(wanted, kind) + ' —— ' + why);
    }
    return used;
  }

  async function listModels(deep) {
    try {
      const res = await withTimeout(BASE + '/models' + (deep ? '?deep=1' : ''), deep ? DEEP_LIST_TIMEOUT_MS : LIST_TIMEOUT_MS);
      const r = obj(await res.json().catch(() => ({})));
      if (!res.ok && r.ok !== true) return { ok: false, error: str(r.error) || 'HTTP ' + res.status };
      if (r.ok === true) {
        state.models = Object.assign({}, obj(r.models));
        if (r.modelsDir !== undefined) state.modelsDir = str(r.modelsDir);
        // The models route of the current engine sends no tiers: a listing never clears them.
        if (r.tiers && typeof r.tiers === 'object') { const t = takeTiers(r); state.tiers = t.tiers; state.tier = t.tiers.matting; }
        else if (r.tier !== undefined) { state.tiers.matting = num(r.tier); state.tier = state.tiers.matting; }
      }
      return r;
    } catch (e) {
      return { ok: false, error: isAbort(e) ? '引擎没响应（超时）' : str(e && e.message ? e.message : e) };
    }
  }

  async function unload() {
    try {
      const res = await withTimeout(BASE + '/unload', LIST_TIMEOUT_MS);
      const r = obj(await res.json().catch(() => ({})));
      if (r.ok === true) state.loaded = null;
      else if (!res.ok) return { ok: false, error: str(r.error) || 'HTTP ' + res.status };
      return r;
    } catch (e) {
      return { ok: false, error: str(e && e.message ? e.message : e) };
    }
  }

  const MATTINGENGINE = Object.freeze({
    KINDS, TIER_KEYS: Object.freeze(TIER_KEYS.slice()),
    probe, snapshot, unusableReason, pickTier, keyForTier, tierName, tierOf, modelsOfKind, kindLabel,
    listModels, unload, explainError,
    port: PORT, base: BASE,
    // Tests move the cache clock; the page never does.
    _setClock(fn) { clock = typeof fn === 'function' ? fn : () => Date.now(); },
  });
  if (root) root.MATTINGENGINE = MATTINGENGINE;
  if (typeof module === 'object' && module.exports) module.exports = MATTINGENGINE;
})(typeof window !== 'undefined' ? window : globalThis);
