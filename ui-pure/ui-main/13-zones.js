// ui-main/13-zones — second-level zones and the detail card: the engines card's host (its data,
// engine start, stop and restart, tier installation with the download speed gate and the
// cloud-drive card, the one-click acceleration) and the opening of its big zone; the settings
// card's big-zone host (old section names resolved to the card's sections, the component mounted
// once and opened at the route's section) and the read-only state record behind "关于软件".
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

let enginesCardInstance = null;
let enginesCatalogCache = null;
const ENGINES_AUTO_ACCEL_KEY = 'k4.engine.autoAccel';

const egStr = (v) => (v === undefined || v === null ? '' : String(v));
const egErr = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : egStr(e));
function egToast(text, level, ms) { try { if (window.UI && typeof UI.toast === 'function') UI.toast(text, level || 'info', ms || 2600); } catch (_) {} }
function egReport(code, options) { try { if (window.ERR && typeof ERR.report === 'function') return ERR.report(code, options); } catch (_) {} return null; }
function egName(which) { return which === 'match' ? '校色引擎' : '外挂引擎'; }
function egWhich(which) { return which === 'match' ? 'match' : 'matting'; }
function egSettings() { return typeof settingsRuntime !== 'undefined' && settingsRuntime ? settingsRuntime : null; }

// The card's "detected" block, from the cutting engine's snapshot.
function enginesProbeView() {
  const M = window.MATTINGENGINE;
  if (!M || typeof M.snapshot !== 'function') return {};
  let s = {};
  try { s = M.snapshot() || {}; } catch (_) { s = {}; }
  const caps = s.caps && typeof s.caps === 'object' ? s.caps : {};
  const vram = Number(s.vramGB) > 0 ? Number(s.vramGB) : 0;
  const yes = (v) => (v ? '可用' : '没有');
  return Object.assign({}, s, {
    python: egStr(caps.python || s.python).trim(),
    onnx: caps.onnx ? '可用' + (caps.onnxVersion ? ' · ' + caps.onnxVersion : '') : '没有',
    dml: yes(caps.dml !== undefined ? caps.dml : caps.directml),
    torch: yes(caps.torch),
    gpu: s.device ? egStr(s.device) + (vram ? ' · ' + vram + 'G' : '') : '',
    vramGB: vram,
    available: s.available === true,
    multiCapable: s.multiCapable === true,
    lastError: egStr(s.lastError),
  });
}

function enginesTierSetting() {
  const rt = egSettings();
  const stored = rt ? Number(rt.enginesTier) : 0;
  if (stored === 1 || stored === 2 || stored === 3) return stored;
  const core = window.K4EnginesCore;
  if (core && window.MATTINGENGINE) {
    try { const t = core.tierFromEngine(MATTINGENGINE.snapshot()); if (t >= 1 && t <= 3) return t; } catch (_) {}
  }
  // An engine not probed yet shows tier 3; a stopped one is shown by the card's own state.
  return 3;
}

async function enginesStatusRefresh(force) {
  try {
    if (window.K4EngineStatus && typeof K4EngineStatus.refresh === 'function') await K4EngineStatus.refresh({ force: !!force });
  } catch (_) { /* a stopped engine or a missing environment is a state, not an error */ }
  enginesCardReload();
}
// The cloud tools wiring and older callers know it by this name.
function refreshEngineStatus(force) { return enginesStatusRefresh(force); }
function enginesCardReload() { if (enginesCardInstance) { try { enginesCardInstance.reload(); } catch (e) { console.warn('[外挂卡] 刷新失败：' + egErr(e)); } } }

async function enginesStartEngine(which, retried) {
  const w = egWhich(which);
  const r = await engineStartAndWait((step) => egToast(egName(w) + ' · ' + step, 'info', 1800), w);
  if (r && r.ok) { await enginesStatusRefresh(true); egToast(egName(w) + '起来了', 'ok'); return r; }
  egReport('ENGINE_START_FAILED', {
    message: egStr(r && r.error) || '启动失败',
    context: { '下一步': '去 外挂能力卡 · 配置信息 看「环境」那一行，装好再启动' },
    actions: retried ? undefined : [{ key: 'retry', label: '再启动一次', run: () => enginesStartEngine(w, true) }],
  });
  await enginesStatusRefresh(true);
  return r;
}
async function enginesStopEngine(which) {
  const w = egWhich(which);
  if (!window.uiwin || !uiwin.engine || typeof uiwin.engine.stop !== 'function') { egToast('这个版本还没有停止引擎的入口', 'warn'); return null; }
  try {
    const r = await uiwin.engine.stop(w);
    if (r && r.ok === true) { egToast(egName(w) + '已停止', 'ok'); await enginesStatusRefresh(true); }
    else if (!(r && r.cancelled)) egToast('引擎没停掉：' + (egStr(r && r.error) || '原因不明'), 'warn');
    return r;
  } catch (e) {
    egReport('ENGINE_STOP_FAILED', { message: egErr(e) });
    return null;
  }
}
async function enginesRestartEngine(which) {
  const w = egWhich(which);
  if (!window.uiwin || !uiwin.engine || typeof uiwin.engine.stop !== 'function') { egToast('这个版本还没有重启引擎的入口', 'warn'); return null; }
  egToast('正在停止…', 'info');
  let r;
  try { r = await uiwin.engine.stop(w); } catch (e) { egReport('ENGINE_STOP_FAILED', { message: egErr(e) }); return null; }
  // A dismissed stop leaves the engine running: starting it again would answer "already
  // running" and report a restart that never happened.
  if (r && r.cancelled) return r;
  if (!r || r.ok !== true) { egToast('停不掉：' + (egStr(r && r.error) || '原因不明'), 'warn'); return r; }
  // The port must be released before the new process binds it.
  await new Promise((res) => setTimeout(res, 600));
  const s = await engineStartAndWait((step) => egToast(egName(w) + ' · ' + step, 'info', 1800), w);
  await enginesStatusRefresh(true);
  if (s && s.ok) { egToast(egName(w) + '已重启', 'ok'); return s; }
  egReport('ENGINE_START_FAILED', { message: egStr(s && s.error) || '启动失败', context: { '下一步': '去 外挂能力卡 · 配置信息 看「环境」那一行' } });
  return s;
}

async function enginesRescanModels() {
  enginesCatalogCache = null;
  try { if (window.K4EngineStatus) await K4EngineStatus.refresh({ force: true, environment: false }); } catch (_) {}
  await enginesLoadCatalog();
  enginesCardReload();
}
async function enginesLoadCatalog() {
  if (enginesCatalogCache && enginesCatalogCache.models) return enginesCatalogCache;
  // The model list (K4EngineModels) is of the page's rest: asked for before it ran, it is waited for.
  await pageRestReady();
  if (!window.K4EngineModels || typeof K4EngineModels.request !== 'function') return null;
  try {
    const r = await K4EngineModels.request('catalog', null);
    if (r && r.ok !== false && r.models) enginesCatalogCache = r;
  } catch (_) {}
  return enginesCatalogCache;
}

// ── Tier installation ──
function enginesSpeedFallback(manifest) { const core = window.K4EnginesCore; return (manifest && manifest.fallback) || (core ? core.DOWNLOAD_DEFAULTS : { speedThresholdKBps: 200, probeBytes: 1048576, probeTimeoutMs: 3000 }); }
async function enginesProbeSpeed(url, config) {
  if (!window.uiwin || !uiwin.http || typeof uiwin.http.fetch !== 'function') return { ok: false, error: '没有下载通道' };
  const size = Number(config.probeBytes) > 0 ? Number(config.probeBytes) : 1048576;
  const requestId = 'speed-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 8);
  const t0 = Date.now();
  try {
    // Through the relay: a page fetch would not see the reply's headers of another origin.
    const r = await uiwin.http.fetch({ url, method: 'GET', headers: { Range: 'bytes=0-' + (size - 1) }, timeoutMs: Number(config.probeTimeoutMs) > 0 ? Number(config.probeTimeoutMs) : 3000, requestId });
    const ms = Date.now() - t0;
    if (!r || r.ok === false || !(Number(r.status) >= 200 && Number(r.status) < 300)) return { ok: false, error: egStr(r && (r.error || ('HTTP ' + r.status))) };
    const body = typeof r.body === 'string' ? r.body : '';
    const length = Number(r.bodyBytes) > 0 ? Number(r.bodyBytes) : r.bodyEncoding === 'base64' ? Math.floor(body.length * 3 / 4) : new TextEncoder().encode(body).length;
    // A server that ignores the range still counts only the probe size.
    return { ok: true, bytes: Math.min(length, size), ms };
  } catch (e) {
    return { ok: false, error: egErr(e) };
  }
}
// The engine's catalogue names a model's sources under `download.urls`; the gate reads a
// manifest's shape, so without this the built-in catalogue never had a source to probe.
function enginesCatalogManifest(catalog) {
  const models = {};
  for (const [key, m] of Object.entries((catalog && catalog.models) || {})) {
    const urls = m && m.download && Array.isArray(m.download.urls) ? m.download.urls : [];
    models[key] = m && !m.files && !m.url && urls.length ? Object.assign({}, m, { url: egStr(urls.find((u) => /^https:\/\//i.test(egStr(u)))) }) : m;
  }
  return Object.assign({}, catalog, { models });
}
async function enginesSpeedGate(tier) {
  const core = window.K4EnginesCore;
  if (!core) return { route: 'direct' };
  const builtin = enginesCatalogManifest((await enginesLoadCatalog()) || { models: {} });
  let manifest = { models: builtin.models || {}, fallback: core.DOWNLOAD_DEFAULTS };
  const backend = window.K4Backend;
  let signedIn = false;
  try { signedIn = !!(backend && backend.state().signedIn); } catch (_) {}
  if (backend && typeof backend.modelDownloadManifest === 'function' && signedIn) {
    try { manifest = core.mergeManifests(builtin, await backend.modelDownloadManifest()); } catch (e) {
      egReport('MODEL_DOWNLOAD_UNAVAILABLE', { message: '后台清单拉不到，用引擎自带的：' + egErr(e) });
    }
  }
  const key = (core.TIER_MODELS[tier] || []).find((k) => {
    const m = manifest.models[k];
    return m && !m.disabled && core.primarySource(m);
  });
  if (!key) return { route: 'direct' };
  const config = enginesSpeedFallback(manifest);
  const probe = await enginesProbeSpeed(core.primarySource(manifest.models[key]), config);
  const decision = core.classifySpeed(probe, config);
  return Object.assign({ key, model: manifest.models[key] }, decision);
}
async function enginesShowFallbackCard(model, decision, key) {
  const core = window.K4EnginesCore;
  const card = core ? core.fallbackCard(model, decision) : { title: '这次走网盘拿模型', why: '下载服务器太慢', steps: [] };
  let link = egStr(model && model.panLink), code = egStr(model && model.panCode);
  const backend = window.K4Backend;
  if (backend && typeof backend.modelPanLinks === 'function') {
    try {
      const links = await backend.modelPanLinks();
      const own = links && links[key];
      if (own && own.panLink) { link = egStr(own.panLink); code = egStr(own.panCode); }
    } catch (_) { /* the manifest's own link stands */ }
  }
  const lines = ['原因：' + card.why, link ? '网盘链接：' + link : '', code ? '提取码：' + code : '', link ? '' : '这个模型还没配网盘链接，先找客服', '怎么放：']
    .concat((card.steps || []).map((t, i) => (i + 1) + '. ' + t)).filter(Boolean);
  if (!window.UI || typeof UI.dialog !== 'function') return;
  UI.dialog({
    title: card.title, body: lines.join('\n'), confirm: '复制链接', cancel: '打开模型文件夹', safeClear: 'none',
    onConfirm: async () => {
      if (!link) { egToast('这个模型还没配网盘链接', 'warn', 3000); return; }
      if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') { egToast('这个环境不能自动复制，请手动选中上面的链接', 'warn', 3200); return; }
      try { await navigator.clipboard.writeText(link); egToast('链接已复制', 'ok', 2000); } catch (_) { egToast('复制失败，请手动选中上面的链接', 'warn', 3200); }
    },
    onCancel: async () => {
      if (!window.uiwin || !uiwin.engine || typeof uiwin.engine.openModelsDir !== 'function') { egToast('这个环境打不开文件夹', 'warn', 3000); return; }
      try {
        const r = await uiwin.engine.openModelsDir();
        if (!r || r.ok !== true) throw new Error(egStr(r && r.error) || '打不开模型文件夹');
      } catch (e) { egReport('ENGINE_OPERATION_FAILED', { message: '打开模型文件夹失败：' + egErr(e) }); }
    },
  });
}
async function enginesStartInstall(n) {
  const tier = Number(n) || 1;
  if (tier === 1) { egToast('1 档不需要下载 —— 它用的算法已经在软件里了', 'info'); return false; }
  await pageRestReady();
  if (!window.K4EngineModels || typeof K4EngineModels.request !== 'function') { egToast('下载通道还没接上，暂时装不了', 'warn'); return false; }
  let snap = null;
  try { snap = await K4EngineStatus.refresh({ force: true, environment: false }); } catch (_) { snap = null; }
  const rows = snap && Array.isArray(snap.models) ? snap.models : [];
  const wanted = rows.filter((m) => m.tier > 0 && m.tier <= tier && m.state !== 'ok' && m.state !== 'present' && m.downloadable);
  if (!wanted.length) { egToast('这一档没有可下载的模型 —— 缺少下载源，去配置页「模型文件」用「导入」', 'warn', 3600); return false; }
  const card = enginesCardInstance;
  try {
    let gate = null;
    try { gate = await enginesSpeedGate(tier); } catch (e) {
      egReport('ENGINE_OPERATION_FAILED', { message: '测速没做成，直接开始下载：' + egErr(e) });
    }
    if (gate && gate.route === 'pan') { await enginesShowFallbackCard(gate.model, gate, gate.key); return false; }
    for (let i = 0; i < wanted.length; i++) {
      if (card) card.setProgress(i / wanted.length, tier);
      const r = await K4EngineModels.request('download', wanted[i].key);
      if (r && (r.cancelled || r.code === 'MODEL_CANCELLED' || r.code === 'CANCELLED')) return false;
      if (!r || r.ok === false) throw new Error(egStr(r && r.error) || '下载失败');
    }
    if (card) { card.setProgress(1, tier); card.doneInstall(tier); }
    egToast(tier + ' 档装好了', 'ok');
    await enginesStatusRefresh(true);
    return true;
  } catch (e) {
    if (card) card.failInstall(tier, egErr(e));
    egReport('ENGINE_OPERATION_FAILED', { message: egErr(e) });
    return false;
  }
}

// ── One-click acceleration ──
async function engineAccelStart(onStep) {
  const step = (t) => { if (typeof onStep === 'function') { try { onStep(t); } catch (_) {} } };
  if (!window.uiwin || !uiwin.engine || typeof uiwin.engine.environment !== 'function') return { ok: false, step: '连接', error: '这个版本还没有环境管理的入口' };
  const read = async () => uiwin.engine.environment('status');
  step('正在看当前环境…');
  let st;
  try { st = await read(); } catch (e) { return { ok: false, step: '读环境状态', error: egErr(e) }; }
  if (!st || typeof st !== 'object') return { ok: false, step: '读环境状态', error: '环境状态是空的' };
  const accel = st.accel && typeof st.accel === 'object' ? st.accel : {};
  if (accel.available === false || accel.state === 'unsupported') return { ok: false, step: '看显卡', error: egStr(accel.reason) || '这台机器开不了加速档（没检测到可用的 N 卡）' };
  const coreReady = st.ok !== false && st.ready === true && st.state === 'ready';
  if (accel.state === 'installed' && coreReady) step('加速包已经装好了，跳过');
  else {
    step(coreReady ? '核心环境已经是好的，只装加速包（约 3GB，慢慢下）…' : '核心环境还没就绪，一起装（基础依赖 + 加速包约 3GB）…');
    let r;
    try { r = await uiwin.engine.environment('prepare', 'cuda'); } catch (e) { return { ok: false, step: '装加速包', error: egErr(e) }; }
    if (r && r.cancelled) return { ok: false, cancelled: true, step: '装加速包', error: '已经取消' };
    if (!r || r.ok !== true) return { ok: false, step: '装加速包', error: egStr(r && r.error) || '装加速包没完成' };
    // A prepare that answered ok only proves the core: acceleration must read installed now.
    step('正在复核加速档…');
    let again;
    try { again = await read(); } catch (e) { return { ok: false, step: '装加速包', error: egErr(e) }; }
    const a2 = again && again.accel && typeof again.accel === 'object' ? again.accel : {};
    if (a2.state !== 'installed') return { ok: false, step: '装加速包', error: egStr(a2.reason) || '加速包没装上（核心环境是好的，可以稍后重试）' };
  }
  step('正在启动外挂引擎…');
  const s = await engineStartAndWait((t) => step(t), 'matting');
  if (!s || !s.ok) return { ok: false, step: '启动引擎', error: egStr(s && s.error) || '引擎没起来' };
  step('好了');
  await enginesStatusRefresh(true);
  return { ok: true, step: '', st: s.st, which: 'matting' };
}
window.K4EngineAccel = engineAccelStart;

async function tryAutoAccel() {
  try {
    let flag = '';
    try { flag = localStorage.getItem(ENGINES_AUTO_ACCEL_KEY) || ''; } catch (_) { flag = ''; }
    if (flag !== '1' || !window.uiwin || !uiwin.engine || typeof uiwin.engine.environment !== 'function') return;
    const st = await uiwin.engine.environment('status');
    const accel = st && st.accel && typeof st.accel === 'object' ? st.accel : {};
    if (accel.state === 'installed' || accel.available === false || accel.state === 'unsupported') return;
    mtLog('[加速] 上次勾了「下次自动开」，开始自动开启加速', 'info');
    const r = await engineAccelStart((line) => mtLog('[加速] ' + line, 'info'));
    if (r && r.ok) mtLog('[加速] 自动开启完成', 'success');
    else mtLog('[加速] 自动开启没完成（' + (r && r.step ? '卡在' + r.step + '：' : '') + (egStr(r && r.error) || '原因不明') + '）', 'warn');
  } catch (_) { /* never a card or a toast at start */ }
}

// ── The host record and the big zone ──
// ── Capability settings blocks: one source for each control, whichever card shows it ──
function capHelp(text) { return '<p class="settings-note">' + esc(text) + '</p>'; }
function enginesCapSettingsHtml(kind, options) {
  const o = options && typeof options === 'object' ? options : {};
  if (kind === 'engine') {
    const control = settingsGrid(SC('matchTier', '由谁来计算', 'select', [['3', '优先使用加速引擎'], ['1', '只使用软件自带的算法']]));
    if (o.noBox) return '<div class="cap-settings" data-cap-settings="engine">' + control + '</div>';
    return '<div class="cap-settings" data-cap-settings="engine">'
      + '<p class="settings-note cap-lead">不装也能用 —— <b>对齐和校色都已经内置</b>。想更准就要它。</p>'
      + control + (typeof engineBoxHtml === 'function' ? engineBoxHtml() : '<div class="engine-box" data-engine-box></div>') + '</div>';
  }
  if (kind === 'align') return '<div class="cap-settings" data-cap-settings="align">' + alignSettingsMarkup() + '</div>';
  if (kind === 'detail') {
    return '<div class="cap-settings" data-cap-settings="detail">'
      + settingsGrid(SC('detailBoost', '细节补偿（用原图高频补回锐度）', 'checkbox'), SC('detailStrength', '补偿强度', 'number'),
        SC('autoDetailTier', '传回后自动补细节', 'select', [['off', '不自动（推荐 · 用缩略图上的按钮按需补）'], ['replace', '自动用「替换」档（细节还原）']]))
      + capHelp('细节补偿用原图的高频把边缘锐度补回来，不改任何形状。')
      + capHelp('默认关着：旧参数下实测锐度反而降了，新参数下是升的；要不要默认打开还没定。')
      + capHelp('补回的细节是单独一层，剪贴在 AI 图层上面，AI 的像素一点不动；任务缩略图上每张图都有「替换」和「增益」两个按钮。')
      + capHelp('自动模式对整批图都做，每张大约 1.5 秒；只有加速引擎能做，没开引擎时日志里会写跳过了。')
      + '<p class="settings-note cap-tune">调参页：加速引擎开着时在浏览器里打开 http://127.0.0.1:'
      + esc(window.MATCHENGINE && MATCHENGINE.ENGINE_PORT ? MATCHENGINE.ENGINE_PORT : 37893) + '/compare</p>'
      + '</div>';
  }
  if (kind === 'matting') {
    return '<div class="cap-settings" data-cap-settings="matting">'
      + capHelp('这一块管三样能力：抠像、人体解析、指哪抠哪，它们共用一个外挂引擎。')
      + capHelp('跟校色不一样，这里没有内置的备用算法：引擎没起、模型没装，就用不了。')
      + '<div class="engine-box" data-matting-box><div class="engine-box-state">正在检查…</div></div></div>';
  }
  return '<div class="cap-settings" data-cap-settings="other">' + capHelp('「' + settingsText(kind) + '」这一样的设置还没接上。') + '</div>';
}
// No save button here: every control writes through the settings reader the moment it changes.
function enginesCapSettingsBind(body, kind) {
  if (!body) return;
  // A block drawn for one account never writes into the next one's settings.
  if (body.dataset && body.dataset.settingsScope === undefined && typeof settingsStorageKey === 'function') body.dataset.settingsScope = settingsStorageKey();
  const k = kind || (body.querySelector('[data-cap-settings]') || { dataset: {} }).dataset.capSettings;
  if (k === 'engine' && typeof refreshEngineBox === 'function') refreshEngineBox(false);
  if (k === 'matting' && typeof refreshMattingBox === 'function') refreshMattingBox(false);
  bindNumControls(body);
  body.querySelectorAll('[data-setting]').forEach((ctrl) => {
    if (ctrl._k4CapBound) return;
    ctrl._k4CapBound = true;
    const save = () => { settingsReadFields(body, ctrl); updateAlignTip(body); };
    ctrl.addEventListener('change', save);
    ctrl.addEventListener('input', save);
  });
  updateAlignTip(body);
  if (window.K4CardArchitecture && typeof K4CardArchitecture.helpify === 'function') { try { K4CardArchitecture.helpify(body); } catch (_) {} }
}

function enginesSettingsFor(kind, options) {
  if (kind === 'align') {
    return {
      html: '<div class="ec-note">对齐和校色对每一次生成都管用，已经挪到生成卡里了。</div><button type="button" class="ec-btn" data-go-align>去生成卡 · 对齐与校色</button>',
      bind: (box) => {
        const b = box.querySelector('[data-go-align]');
        if (b) b.addEventListener('click', () => { closeEnginesDetail(); if (typeof navigateCard === 'function') navigateCard('settings', 0, { section: 'generation:align' }).catch(() => {}); });
      },
    };
  }
  if (typeof enginesCapSettingsHtml !== 'function') return null;
  return { html: enginesCapSettingsHtml(kind, options || {}), bind: (box) => { if (typeof enginesCapSettingsBind === 'function') enginesCapSettingsBind(box, kind); } };
}
function enginesHost() {
  return {
    load: () => ({
      engine: enginesProbeView(),
      catalog: enginesCatalogCache,
      status: window.K4EngineStatus ? K4EngineStatus.snapshot() : null,
      tier: enginesTierSetting(),
    }),
    onTier: (n) => {
      const rt = egSettings();
      // The tier is part of the account's settings; a page without them keeps it for the page.
      if (rt) { rt.enginesTier = n; if (typeof settingsSave === 'function') { try { settingsSave(); } catch (_) {} } }
    },
    onOpen: () => enginesOpenZone(),
    onClose: () => {},
    visible: () => !!(zonesEl && zonesEl.classList.contains('show')) && cur === CARD_ENGINES,
    loadCatalog: enginesLoadCatalog,
    install: (n) => enginesStartInstall(n),
    probe: () => enginesStatusRefresh(true),
    startEngine: (w) => enginesStartEngine(w),
    stopEngine: (w) => enginesStopEngine(w),
    restartEngine: (w) => enginesRestartEngine(w),
    toast: (m) => egToast(m),
    perfSample: async () => {
      if (!window.uiwin || !uiwin.perf || typeof uiwin.perf.sample !== 'function') return null;
      try { const r = await uiwin.perf.sample(); return r && r.ok !== false ? r : null; } catch (_) { return null; }
    },
    status: () => (window.K4EngineStatus ? K4EngineStatus.snapshot() : null),
    refreshStatus: (force) => enginesStatusRefresh(force),
    mountEnv: () => { if (window.K4EngineEnvironment) K4EngineEnvironment.mount(); },
    envProgress: (text) => { if (window.K4EngineEnvironment) K4EngineEnvironment.progress(text); },
    startAccel: (onStep) => engineAccelStart(onStep),
    mountModels: () => { if (window.K4EngineModels) K4EngineModels.mount(); },
    rescanModels: () => enginesRescanModels(),
    openDlss: () => {
      if (window.K4DLSS && typeof K4DLSS.open === 'function') { try { K4DLSS.open(); return; } catch (_) {} }
      egToast('DLSS 那一页还没接上', 'info');
    },
    settingsFor: enginesSettingsFor,
    onError: (e) => egReport('ENGINE_OPERATION_FAILED', { message: egErr(e) }),
  };
}
function enginesCardMount() {
  if (enginesCardInstance) return enginesCardInstance;
  const zone = document.getElementById('enginesZone');
  if (!zone || !window.K4EnginesCard || !window.K4EnginesCore) return null;
  const card = CARD_ENGINES >= 0 ? cards[CARD_ENGINES] : null;
  const fields = card ? card.querySelector('[data-engines-fields]') : null;
  let face = fields ? fields.querySelector(':scope > .ec-stack') : null;
  if (fields && !face) face = el('div', 'ec-stack', fields);
  if (window.ICON && typeof ICON.render === 'function' && typeof ICON.names === 'function') {
    K4EnginesCard.setIconRenderer((name, size) => (ICON.names().includes(name) ? ICON.render(name, size) : ''));
  }
  enginesCardInstance = K4EnginesCard.create({ host: enginesHost() });
  window.enginesCard = enginesCardInstance;
  enginesCardInstance.mount(zone, face);
  if (window.K4EngineStatus && typeof K4EngineStatus.subscribe === 'function') K4EngineStatus.subscribe(() => enginesCardReload());
  return enginesCardInstance;
}
// A configuration page opened before the page's rest ran is drawn again with its environment row
// and model list once they are there.
afterPageScripts(() => { if (enginesCardInstance && enginesCardInstance.isOpen()) enginesCardReload(); });
function enginesOpenZone() {
  openZonePanel('enginesZone');
}
// The card has no level 3: a leftover one from another card is emptied and closed.
function closeEnginesDetail() {
  if (typeof dzCloseAndEmptyDetail === 'function') { try { dzCloseAndEmptyDetail(); return; } catch (_) {} }
  if (detailEl) { detailEl.classList.remove('show'); const body = document.getElementById('dcBody'); if (body) body.textContent = ''; }
}
async function enginesRoute(target, options) {
  const o = options && typeof options === 'object' ? options : {};
  const body = document.getElementById('dcBody');
  const inst = enginesCardMount();
  if (!inst) {
    egReport('ENGINE_OPERATION_FAILED', { message: '外挂能力卡没加载起来（engines-card）。' });
    return { body, cancelled: false, engines: false };
  }
  await enginesStatusRefresh(false);
  if (typeof dzCollapsed === 'function' && dzCollapsed() && typeof setCollapsed === 'function') setCollapsed(false);
  if (typeof dzBringForward === 'function') dzBringForward(Number(target));
  const zone = egStr(o.zone);
  const pages = K4EnginesCard.RAIL.map((r) => r.id);
  let page = pages.includes(zone) ? zone : '';
  let cap = egStr(o.cap);
  // Old routes name a capability as their zone ("matting", "sam2", ...).
  if (!page && zone && zone !== 'all' && window.K4EnginesCore && K4EnginesCore.CAPS.some((c) => c.id === zone)) cap = cap || zone;
  if (!page && cap) page = K4EnginesCard.pageOfTier(inst.tier());
  inst.openZone(page || 'config', 'route', cap || undefined);
  enginesOpenZone();
  closeEnginesDetail();
  if (o.highlight) {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const zoneEl = document.getElementById('enginesZone');
    let node = null;
    try { node = zoneEl ? zoneEl.querySelector(o.highlight) : null; } catch (_) { node = null; }
    if (node) {
      if (window.K4CardArchitecture && typeof K4CardArchitecture.expandAncestors === 'function') { try { K4CardArchitecture.expandAncestors(node); } catch (_) {} }
      if (typeof node.scrollIntoView === 'function') node.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
      node.classList.add('route-highlight');
      setTimeout(() => node.classList.remove('route-highlight'), 3300);
    }
  }
  return { body, cancelled: false, engines: true };
}

setTimeout(() => { tryAutoAccel(); }, 6000);

const SETTINGS_SECTION_TAB = Object.freeze({
  account: 'account',
  billing: 'credits', costs: 'credits', credits: 'credits',
  keys: 'keysync',
  own: 'provider', provider: 'provider', providers: 'provider',
  platform: 'imagecompute', compute: 'imagecompute',
  local: 'comfy',
  workflow: 'engine',
  align: 'align', color: 'align', 'auto-align': 'align', colormatch: 'align', render: 'align',
  output: 'output', generation: 'output',
  return: 'return',
  appearance: 'theme', interface: 'theme', content: 'theme',
  layout: 'layout', 'layout-restore': 'layout',
  interaction: 'interaction',
  tools: 'checkpoint', storage: 'checkpoint', advanced: 'checkpoint',
  'account-backup': 'backup',
  'backup-preferences': 'autobackup',
  assistant: 'assistant',
  privacy: 'permissions',
  'software-recovery': 'recovery',
  photoshop: 'photoshop',
  support: 'support',
  service: 'notices',
  community: 'community',
});
const GENERATION_ALIGN_ROUTE = 'generation:align';
const SETTINGS_INDEX_TABS = ['account', 'checkpoint', 'theme', 'checkpoint'];
let settingsCard = null;

function settingsTabIdFromSection(section, index) {
  const s = section === undefined || section === null ? '' : String(section);
  if (s && Object.prototype.hasOwnProperty.call(SETTINGS_SECTION_TAB, s)) return SETTINGS_SECTION_TAB[s];
  if (s && window.SETTINGS_TABS_INDEX && SETTINGS_TABS_INDEX[s]) return s;
  const i = Number(index);
  return Number.isInteger(i) && i >= 0 && i < SETTINGS_INDEX_TABS.length ? SETTINGS_INDEX_TABS[i] : 'account';
}

function settingsCardMount() {
  if (settingsCard) return settingsCard;
  const zone = document.getElementById('settingsZone');
  if (!zone || !window.K4SettingsCard || typeof K4SettingsCard.create !== 'function') return null;
  const arch = window.K4CardArchitecture;
  settingsCard = K4SettingsCard.create({
    zone,
    tabs: K4SettingsCard.SETTINGS_TABS,
    search: {},
    host: {
      render: (body) => (arch && typeof arch.settingsPage === 'function' ? arch.settingsPage(body) : undefined),
      onError: (e) => settingsReport('SETTINGS_OPERATION_FAILED', String(e && e.message ? e.message : e)),
      expandAncestors: (node) => (arch && typeof arch.expandAncestors === 'function' ? arch.expandAncestors(node) : false),
    },
  });
  if (!settingsCard) return null;
  settingsCard.mount();
  // An account switch: the old account's fields (which may show its keys) leave at once, the
  // new account's page follows one tick later.
  window.addEventListener('lumivander:storage-context', () => {
    if (!settingsCard.isOpen()) return;
    settingsCard.invalidate();
    setTimeout(() => settingsCard.reload(), 0);
  });
  return settingsCard;
}

function settingsBigZoneShown(zone) { return !!zone && zone.style.display !== 'none' && zone.classList.contains('show'); }
function settingsOpenZone() {
  const zone = document.getElementById('settingsZone');
  if (zoneCloseTimer) { clearTimeout(zoneCloseTimer); zoneCloseTimer = null; }
  if (allCloseTimer) { clearTimeout(allCloseTimer); allCloseTimer = null; }
  zoneOpen = true;
  if (zonesEl) { zonesEl.classList.remove('closing'); zonesEl.classList.add('show'); }
  if (!zone) return;
  const was = settingsBigZoneShown(zone);
  zone.style.display = '';
  zone.classList.add('show');
  if (!was) {
    for (const g of zone.querySelectorAll(':scope > .sc-rail > .z-glow, :scope > .sc-rail > .z-bright')) {
      g.classList.remove('play'); void g.offsetWidth; g.classList.add('play');
    }
  }
  // A hidden element cannot be scrolled: the jump made while opening had no effect.
  requestAnimationFrame(() => { if (settingsCard) settingsCard.scrollToAnchor(settingsCard.currentTab(), false); });
}
// Other cards' zones never show the settings column behind them.
function settingsHideZoneUnlessCurrent() {
  const zone = document.getElementById('settingsZone');
  if (!zone) return;
  const mine = typeof cards !== 'undefined' && Array.isArray(cards) && cards[cur] && cards[cur].dataset.card === 'settings';
  if (!mine) { zone.style.display = 'none'; zone.classList.remove('show'); }
}
(function settingsZoneStartHidden() {
  const zone = document.getElementById('settingsZone');
  if (zone) zone.style.display = 'none';
})();

const settingsFrames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
async function settingsRoute(target, options) {
  const o = options && typeof options === 'object' ? options : {};
  const body = document.getElementById('dcBody');
  if (typeof isCollapsed !== 'undefined' && isCollapsed && typeof setCollapsed === 'function') setCollapsed(false);
  if (typeof layoutHidden !== 'undefined' && layoutHidden && typeof layoutHidden.delete === 'function') layoutHidden.delete(target);
  lastDir = 1;
  cur = target;
  if (window.K4FreeMode && typeof K4FreeMode.expandGroup === 'function') { try { K4FreeMode.expandGroup('card:settings'); } catch (_) {} }
  if (typeof setStack === 'function') setStack();
  zoneSel = 0;
  if (typeof fillZonesNow === 'function') fillZonesNow();
  if (typeof updateZoneBg === 'function') updateZoneBg(cur);
  const detail = document.getElementById('detail');
  if (detail) detail.classList.remove('show', 'closing');
  if (body) body.textContent = '';
  if (o.section === GENERATION_ALIGN_ROUTE) {
    await navigateCard('generation', 3, { highlight: '[data-sec-anchor="align"]' });
    return { body, cancelled: false, settings: false };
  }
  const tab = settingsTabIdFromSection(o.section, o.index);
  const card = settingsCardMount();
  if (card) card.open(tab, o.section === undefined ? null : o.section);
  settingsOpenZone();
  if (card) {
    await settingsFrames();
    const zone = document.getElementById('settingsZone');
    const sel = o.highlight || (tab === 'layout' ? '[data-layout-section]' : '');
    const find = () => { try { return sel && zone ? zone.querySelector(sel) : null; } catch (_) { return null; } };
    const highlight = (node) => {
      if (!node) return;
      if (window.K4CardArchitecture && typeof K4CardArchitecture.expandAncestors === 'function') K4CardArchitecture.expandAncestors(node);
      if (!node.getClientRects().length) return;
      const flash = node.closest('.settings-row, .settings-field, .tgl, label') || node;
      if (o.highlight && typeof flash.scrollIntoView === 'function') flash.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
      flash.classList.add('route-highlight');
      setTimeout(() => flash.classList.remove('route-highlight'), 3300);
    };
    const node = find();
    if (node) highlight(node);
    else if (o.highlight && window.K4LateScripts && K4LateScripts.restPending()) {
      // A place the page's rest draws (the cache panel's root) is not there before the rest ran:
      // it is highlighted once drawn, unless the user has gone on to another card or closed
      // the settings meanwhile. The route itself does not wait.
      const at = cur;
      pageRestReady().then(settingsFrames).then(() => { if (cur === at && zoneOpen) highlight(find()); }).catch(reportError);
    }
  }
  return { body, cancelled: false, settings: true };
}

// ── "关于软件": a state record with no passwords, keys or prompts in it ──
function aboutScrub(message) {
  return String(message || '')
    .replace(/(bearer\s+)\S+/gi, '$1***')
    .replace(/\b(sk|pk|rk)-[A-Za-z0-9_-]{6,}/g, '$1-***')
    .replace(/[A-Za-z0-9_-]{24,}/g, (m) => (/^(sk|pk|rk)-\*\*\*$/.test(m) ? m : '***'))
    .slice(0, 200);
}
function aboutProblems(lines) {
  const out = [];
  for (const line of Array.isArray(lines) ? lines : []) {
    const level = String((line && line.level) || '');
    if (level !== 'error' && level !== 'warn') continue;
    const message = aboutScrub(line.message || line.text);
    const at = out.findIndex((e) => e.level === level && e.message === message);
    if (at >= 0) {
      const e = out.splice(at, 1)[0];
      e.count += 1;
      e.at = line.at || line.time || e.at;
      out.push(e);
    } else out.push({ at: line.at || line.time || '', level, from: line.direction || line.from || '', message, count: 1 });
    while (out.length > 20) out.shift();
  }
  return out;
}
function K4AboutInfo() {
  const guard = (fn, d) => { try { const v = fn(); return v === undefined ? d : v; } catch (_) { return d; } };
  const v = window.K4_VERSION || {};
  const st = guard(() => (window.K4Backend ? K4Backend.state() : {}), {}) || {};
  const mem = guard(() => (performance && performance.memory ? Math.round(performance.memory.usedJSHeapSize / 1048576) + ' / ' + Math.round(performance.memory.jsHeapSizeLimit / 1048576) + ' MB' : ''), '');
  return {
    app: v.app || v.version || '?', channel: v.channel || '', date: v.date || '',
    backendUrl: st.baseUrl || settingsRuntime.backendUrl || '', signedIn: !!st.signedIn, account: guard(() => (st.account && st.account.email) || '', ''),
    uxpConnected: guard(() => !!(typeof linkRuntime !== 'undefined' && linkRuntime.connected), false),
    uxpBackground: guard(() => !!(typeof linkRuntime !== 'undefined' && linkRuntime.background), false),
    uxpVersion: guard(() => (typeof linkRuntime !== 'undefined' && (linkRuntime.bridgeVersion || linkRuntime.pluginVersion)) || '', ''),
    engine: guard(() => (typeof mattingEngineSnapshot === 'function' ? mattingEngineSnapshot() : null), null),
    qwen: guard(() => (window.K4QwenMode && typeof K4QwenMode.state === 'function' ? K4QwenMode.state() : null), null),
    tasks: guard(() => document.querySelectorAll('#tasks .task-card').length, 0),
    memory: mem,
    ua: guard(() => navigator.userAgent, ''),
    problems: guard(() => aboutProblems(typeof linkRuntime !== 'undefined' ? linkRuntime.logs : []), []),
  };
}
window.K4AboutInfo = K4AboutInfo;

function renderSettingsCardFields() {
  const foot = document.querySelector('[data-settings-foot]');
  if (foot) foot.textContent = '连接 · 积分 · 外观 · 工具 · 客服';
}

// The about rows and the diagnostics copy; the text holds no key (the record has none).
const aboutState = { health: null };   // null: asking; false: failed; else {version, build}
function aboutVersionDate(i) { return i.channel ? i.channel + (i.date ? ' · ' + i.date : '') : ''; }
function aboutUpdaterText() {
  const u = window.K4AppUpdate;
  try { return u && typeof u.describe === 'function' ? String(u.describe() || '') : '没加载'; } catch (_) { return '没加载'; }
}
function aboutRows(i) {
  const rows = [];
  rows.push(['软件版本', i.app + (i.channel ? '（' + aboutVersionDate(i) + '）' : '')]);
  let ps;
  if (i.uxpConnected) {
    ps = '已连接' + (i.uxpBackground ? ' · PS 在后台（PS 放后台时插件问话变慢，切回 PS 就正常）' : '') + ' · ' + (i.uxpVersion || '版本未知');
    if (i.uxpVersion && i.app && i.app !== '?' && i.uxpVersion !== i.app) ps += ' ⚠ 跟软件版本不一样：到「Photoshop 联动」点修复安装';
  } else ps = '没连上（在 PS 里打开画匣插件面板就会连）';
  rows.push(['PS 插件', ps]);
  const h = aboutState.health;
  rows.push(['后台', (i.backendUrl || '未设置') + ' · ' + (h === null ? '正在问…' : h === false ? '连不上' : '线上 ' + (h.version || '') + '（指纹 ' + String(h.build || '').slice(0, 12) + '）')]);
  rows.push(['账号', i.signedIn ? (i.account || '已登录') : '没登录']);
  const e = i.engine;
  rows.push(['本机引擎', e && e.available ? '在运行' + (e.device ? ' · ' + e.device : '') : e ? '没在运行（用到时自动启动，空闲 10 分钟自动关）' : '没装（精简包没带引擎）']);
  const lim = i.qwen && i.qwen.limits;
  if (lim) rows.push(['云端开源模型', '一次最多 ' + (lim.maxBatch || '不限') + ' 张 · 同时 ' + (lim.concurrent || 1) + ' 张' + (lim.admin ? ' · 管理员' : lim.student ? ' · 学员' : '')]);
  rows.push(['界面内存', i.memory || '读不到']);
  rows.push(['软件更新', aboutUpdaterText()]);
  return rows;
}
// Extra lines for support, state words only: nothing typed, no address, no key.
function K4DiagExtra() {
  const t = (v, n) => { const x = v === undefined || v === null || v === '' ? '?' : String(v); return n ? x.slice(0, n) : x; };
  const lines = [];
  const a = window.__autoLogin;
  let login;
  if (!a) login = '无记录';
  else if (!a.ran) login = '还没跑';
  else if (!a.hadToken) login = '没记住过';
  else if (!a.trying) login = '首次使用的承诺还没同意，没自动登录';
  else if (a.ok) login = '成功';
  else login = '没成功：' + (a.err ? String(a.err).slice(0, 120) : '还在登录或原因没记下');
  lines.push('自动登录 ' + login);
  const r = typeof aiRuntime === 'object' && aiRuntime ? aiRuntime : {};
  const s = typeof settingsRuntime === 'object' && settingsRuntime ? settingsRuntime : {};
  const provider = r.provider || s.provider;
  lines.push('出图设置 渠道 ' + t(provider) + ' · 协议 ' + t(s[provider + 'Protocol']) + ' · 模型 ' + t(r.model, 60) + ' · 尺寸 ' + t(r.size)
    + ' · 校色方式 ' + t(s.colorMatchMode) + ' · 工作流预设 ' + (r.workflowPresetId ? '有' : '无'));
  const parts = [];
  const free = window.K4FreeMode;
  const freeOn = !!(free && typeof free.isActive === 'function' && free.isActive());
  const compact = freeOn && typeof free.isCompact === 'function' && free.isCompact();
  parts.push('自由摆放 ' + (compact ? '开（收成小方块）' : freeOn ? '开' : '关'));
  if (window.K4SideScreen && typeof K4SideScreen.isActive === 'function' && K4SideScreen.isActive()) parts.push('副屏模式 开');
  const overlays = [];
  const dialogs = document.querySelectorAll('dialog[open], [role="dialog"]:not([hidden])').length;
  if (dialogs) overlays.push('弹窗×' + dialogs);
  if (typeof kitPopupLockOn === 'function' && kitPopupLockOn()) overlays.push('弹窗锁定遮罩');
  if (document.querySelector('.ps-dlg-ov')) overlays.push('预设对话框');
  if (document.querySelector('.canvas-workbench, .region-workbench, .creative-tools[open]')) overlays.push('工具竖条');
  if (typeof kitSetupOpen === 'function' && kitSetupOpen()) overlays.push('设置 / 引导窗口');
  parts.push('全窗口浮层 ' + (overlays.length ? overlays.join('、') : '无'));
  if (window.screen && typeof window.screen.isExtended === 'boolean') parts.push('多屏 ' + (window.screen.isExtended ? '是' : '否'));
  lines.push('窗口状态 ' + parts.join(' · '));
  return lines;
}
window.K4DiagExtra = K4DiagExtra;
function settingsAboutText(info) {
  const i = info || K4AboutInfo();
  const h = aboutState.health;
  const two = (n) => String(n).padStart(2, '0');
  const stamp = (d) => d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  const lines = [
    '软件 ' + [i.app, i.channel, i.date].filter(Boolean).join(' '),
    'PS 插件 ' + (i.uxpVersion || (i.uxpConnected ? '已连接' : '没连上')),
    '后台 ' + (i.backendUrl || '') + ' ' + (h && h !== false ? '线上 ' + (h.version || '') + ' ' + (h.build || '') : h === false ? '连不上' : '未知'),
    '登录 ' + (i.signedIn ? '是' : '否'),
    '引擎 ' + (i.engine ? JSON.stringify(i.engine) : '没装'),
    '开源模型 ' + (i.qwen ? JSON.stringify(i.qwen) : '无'),
    '任务数 ' + i.tasks,
    '界面内存 ' + (i.memory || ''),
    '更新 ' + aboutUpdaterText(),
    '系统 ' + i.ua,
    '时间 ' + stamp(new Date()),
  ];
  if (typeof window.K4DiagExtra === 'function') { try { for (const l of [].concat(K4DiagExtra() || [])) lines.push(String(l)); } catch (_) {} }
  const probs = i.problems || [];
  lines.push('—— 最近的报错 / 警告（' + (probs.length ? probs.length + ' 种，一样的合并了，最新的在最后' : '没有') + '）——');
  for (const p of probs) {
    const t = p.at ? new Date(p.at) : null;
    lines.push((t && !Number.isNaN(t.getTime()) ? stamp(t) + ' ' : '') + '[' + (p.level === 'error' ? '错误' : '警告') + (p.from ? ' · ' + p.from : '') + '] ' + p.message + (p.count > 1 ? '（×' + p.count + '）' : ''));
  }
  return lines.join('\n');
}
// What usage data leaves the machine, from the telemetry module's own catalogue, so the list
// the user reads is the list the module works from.
function settingsPrivacyList(target, el) {
  const tele = window.K4Telemetry;
  const cat = tele && typeof tele.catalog === 'function' ? tele.catalog() : null;
  if (!cat || typeof cat !== 'object') return null;
  const d = el('details', 'settings-about-models settings-privacy', target);
  el('summary', '', d, '我们收集哪些数据（隐私清单）');
  el('p', 'settings-note', d, cat.promise);
  const table = (title, heads, rows) => {
    el('h4', '', d, title);
    const t = el('table', 'settings-privacy-table', d);
    const hr = el('tr', '', el('thead', '', t));
    for (const h of heads) el('th', '', hr, h);
    const tb = el('tbody', '', t);
    for (const r of rows || []) {
      const tr = el('tr', '', tb);
      for (const k of ['item', 'what', 'why', 'when']) el('td', '', tr, r[k]);
    }
  };
  table('软件上报的使用数据（可以关）', ['类别', '收什么', '为什么', '什么时候发'], cat.recorded);
  table('不是上报、但会经过别人或我们手的', ['场景', '经过什么', '为什么', '什么时候'], cat.passing);
  el('h4', '', d, '绝不收集');
  el('p', 'settings-note', d, cat.never);
  el('p', 'settings-note', d, cat.account);
  el('p', 'settings-note', d, cat.retention);
  const acts = el('div', 'settings-actions', d);
  const status = el('p', 'settings-note sc-status', d);
  status.setAttribute('role', 'status');
  const pre = el('pre', 'settings-privacy-recent', d);
  pre.hidden = true;
  const btn = (label, cls) => { const b = el('button', 'settings-btn' + (cls ? ' ' + cls : ''), acts, label); b.type = 'button'; return b; };
  btn('看看最近上报了什么').addEventListener('click', () => {
    const list = typeof tele.recent === 'function' ? tele.recent() : [];
    pre.textContent = list.length ? JSON.stringify(list.slice(-15), null, 1) : '这次打开软件以来还没发出去过（每分钟发一批）。';
    pre.hidden = false;
  });
  const del = btn('删除我的数据', 'danger');
  del.setAttribute('data-telemetry-forget', '');
  del.addEventListener('click', () => {
    const ui = window.UI;
    if (!ui || typeof ui.dialog !== 'function') { status.textContent = '没删成：确认框没加载。稍后再试，或者找客服。'; return; }
    const signedIn = !!(window.K4Backend && typeof K4Backend.state === 'function' && K4Backend.state().signedIn);
    ui.dialog({
      title: '删除我的使用数据',
      body: '会删掉服务器上这台电脑' + (signedIn ? '和你这个账号' : '') + '上报过的全部使用数据，删了找不回来。账号、积分、订单、反馈工单不受影响。',
      confirm: '删除', cancel: '先不删', danger: true,
      onConfirm: async () => {
        del.disabled = true;
        status.textContent = '正在删除…';
        try {
          const r = await tele.forget();
          status.textContent = '已删除 ' + (Number(r && r.deleted) || 0) + ' 条' + (r && r.account ? '（含这个账号在别的电脑上的）' : '') + '。这台电脑以后用新的随机编号。';
        } catch (e) {
          status.textContent = '没删成：' + (e && e.message ? e.message : e) + '。稍后再试，或者找客服。';
        }
        del.disabled = false;
      },
    });
  });
  return d;
}
// The feedback card sends the about page's text plus how the window is scaled and sized,
// which is what most layout reports turn on.
function feedbackDiagnosticsText() {
  const lines = settingsAboutText().split('\n');
  const scale = window.K4UiScale && typeof K4UiScale.describe === 'function' ? String(K4UiScale.describe() || '') : '';
  const sc = window.screen || {};
  const dpr = Math.round((Number(window.devicePixelRatio) || 1) * 100);
  const extra = ['界面缩放 ' + (scale || '跟随系统'), '屏幕 ' + (sc.width || 0) + '×' + (sc.height || 0) + ' · 窗口 ' + window.innerWidth + '×' + window.innerHeight + ' · 系统缩放 ' + dpr + '%'];
  const at = lines.findIndex((l) => l.startsWith('系统 '));
  lines.splice(at < 0 ? lines.length : at, 0, ...extra);
  return lines.join('\n');
}
function settingsAboutMount(target) {
  const el = (tag, cls, parent, text) => { const n = document.createElement(tag); if (cls) n.className = cls; if (text != null) n.textContent = text; if (parent) parent.appendChild(n); return n; };
  const rowsBox = el('div', 'settings-about-rows', target);
  rowsBox.setAttribute('data-about-rows', '');
  const paint = () => {
    rowsBox.textContent = '';
    for (const [k, v] of aboutRows(K4AboutInfo())) {
      const r = el('div', 'settings-about-row', rowsBox);
      el('span', 'settings-about-key', r, k);
      el('span', 'settings-about-value', r, v);
    }
  };
  paint();
  const acts = el('div', 'settings-actions', target);
  const status = el('p', 'settings-note sc-status', target);
  status.setAttribute('role', 'status');
  const btn = (label, cls) => { const b = el('button', 'settings-btn' + (cls ? ' ' + cls : ''), acts, label); b.type = 'button'; return b; };
  btn('复制诊断信息', 'primary').addEventListener('click', async () => {
    paint();
    const text = settingsAboutText();
    const ok = await copyText(text);
    status.textContent = ok ? '已复制。报问题时直接粘贴给客服（里面没有密码和 Key）。' : '没能自动复制 —— 下面这段手动选中复制：\n' + text;
  });
  btn('检查更新').addEventListener('click', async () => {
    const u = window.K4AppUpdate;
    if (!u || typeof u.check !== 'function') { status.textContent = '这一份没有在线更新。'; return; }
    status.textContent = '正在检查更新…';
    try { await u.check({ manual: true }); } catch (_) { /* the description says what happened */ }
    paint();
    const downloading = !!(typeof u.downloading === 'function' && u.downloading());
    status.textContent = aboutUpdaterText() + (downloading ? '。下好了会弹卡问你要不要安装。' : '');
  });
  const tut = window.K4TutorialLauncher;
  const tutorialLabel = () => {
    const pending = tut && typeof tut.pending === 'function' ? (tut.pending() || []).length : 0;
    return pending ? '重新看教程（还有 ' + pending + ' 章没看）' : '重新看教程';
  };
  const tutorialBtn = btn(tutorialLabel());
  // The chapters are of the page's rest: a section drawn before it ran counts them once it has.
  afterPageScripts(() => { tutorialBtn.textContent = tutorialLabel(); });
  tutorialBtn.addEventListener('click', async () => {
    if (!tut || typeof tut.open !== 'function') { status.textContent = '这一份没有新手教程。'; return; }
    const r = await Promise.resolve().then(() => tut.open()).catch((e) => ({ ok: false, error: e && e.message }));
    status.textContent = r && r.ok === false ? '教程没打开：' + (r.error || '未知原因') : '教程已打开（全屏）。随时点右上角「跳过教程」或按 Esc 退出。';
  });
  if (window.K4Setup && window.K4Onboarding) {
    btn('重新打开新手引导').addEventListener('click', async () => {
      status.textContent = '正在打开新手引导（全屏）…';
      try { await K4Onboarding.open(); status.textContent = '新手引导已打开（全屏）。随时点右上角「关闭」。'; } catch (e) { status.textContent = '新手引导没打开：' + (e && e.message ? e.message : e); }
    });
  }
  const credits = window.K4ModelCredits;
  if (credits && Array.isArray(credits.list) && credits.list.length) {
    const d = el('details', 'settings-about-models', target);
    el('summary', '', d, '用到的模型（' + credits.list.length + ' 个）与许可证');
    const groups = [];
    for (const m of credits.list) if (!groups.includes(m.group)) groups.push(m.group);
    for (const g of groups) {
      el('h4', '', d, g);
      for (const m of credits.list.filter((x) => x.group === g)) {
        const r = el('div', 'settings-about-model', d);
        el('b', '', r, m.name);
        el('div', '', r, [m.use, m.where, m.by].filter(Boolean).join(' · '));
        el('div', '', r, '许可证：' + m.license + (m.nonCommercial ? ' ⚠ 非商业' : ''));
        if (m.url && /^https?:\/\//i.test(m.url)) el('div', '', r, m.url);
      }
    }
    el('p', 'settings-note', d, credits.note);
  }
  settingsPrivacyList(target, el);
  const b = window.K4Backend;
  aboutState.health = null;
  if (b && typeof b.publicHealth === 'function') {
    Promise.resolve().then(() => b.publicHealth()).then((r) => { aboutState.health = r && typeof r === 'object' ? r : false; }, () => { aboutState.health = false; })
      .then(() => { if (rowsBox.isConnected) paint(); });
  } else aboutState.health = false;
  return null;
}

// ── Records card host ────────────────────────────────────────────────────────────
// One component instance over the cache of the current account; every action goes through
// the cache bridge, the task bar and the transfer path of the main script.
let recordsCard = null;
let recordsLoadSeq = 0;
let recordsLastData = null;
let recordsLastQuery = null;
let recordsTypeTimer = null;
let recordsChangeTimer = null;
const RECORDS_TYPE_MS = 220;
const RECORDS_CHANGE_MS = 250;
const recStr = (v) => (v === undefined || v === null ? '' : String(v));
const recEmpty = () => ({ projects: [], rows: [], checkpoints: [] });
function recReport(code, e) { try { if (window.ERR) ERR.report(code, { message: e && e.message ? e.message : recStr(e) }); } catch (_) {} }
function recToast(text, kind, ms) { if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast(text, kind, ms); }
function recBroadcast() { if (typeof broadcastRecordsChanged === 'function') broadcastRecordsChanged(); else { try { window.dispatchEvent(new CustomEvent('lumivander:records-changed')); } catch (_) {} } }
const recCacheReady = () => !!(window.uiwin && uiwin.cache && typeof uiwin.cache.list === 'function') && (typeof cacheAvailable !== 'function' || cacheAvailable());

async function recordsLoad() {
  if (!recCacheReady()) return recEmpty();
  const mine = ++recordsLoadSeq;
  const ns = typeof cacheNamespaceId === 'function' ? cacheNamespaceId() : '';
  const reply = await uiwin.cache.list();
  if (mine !== recordsLoadSeq) return recordsLastData || recEmpty();
  if (!reply || reply.ok !== true || !Array.isArray(reply.runs)) {
    const text = window.K4Format && typeof K4Format.cacheListError === 'function' ? K4Format.cacheListError(reply)
      : '缓存目录读取失败，请检查缓存位置。' + (reply && reply.error ? '原因：' + reply.error : '');
    throw new Error(text);
  }
  if (!window.K4RecordsCore) return recEmpty();
  const namer = window.LUMIVANDER_STORAGE && typeof LUMIVANDER_STORAGE.ownsCacheProject === 'function' ? LUMIVANDER_STORAGE : null;
  const rows = reply.runs.filter((r) => r && r.meta && typeof r.meta === 'object' && (!namer || namer.ownsCacheProject(recStr(r.project))) && (recStr(r.meta.namespaceId) === ns || !recStr(r.meta.namespaceId)));
  const checkpoints = rows.filter((r) => r.meta.kind === 'checkpoint').map((r) => Object.assign({}, r.meta, { cacheRef: r.meta.cacheRef || 'cache:' + r.project + '/' + r.runId + '/canvas.png' }));
  const projects = K4RecordsCore.groupRows(rows);
  recordsLastData = { projects, rows, checkpoints };
  return recordsLastData;
}

function recImageType(name) { return /\.png$/i.test(name) ? 'image/png' : /\.webp$/i.test(name) ? 'image/webp' : 'image/jpeg'; }
async function recordsLoadImage(project, runId, name) {
  if (!/\.(jpe?g|png|webp)$/i.test(recStr(name)) || !recCacheReady()) return '';
  try {
    const bytes = await uiwin.cache.readFile(project, runId, name);
    if (!bytes || !bytes.byteLength) return '';
    return URL.createObjectURL(new Blob([bytes], { type: recImageType(name) }));
  } catch (_) { return ''; }
}

function recTaskOf(row) {
  return (typeof taskList !== 'undefined' ? taskList : []).find((t) => t && t.cacheProject === row.project && recStr(t.cacheRunId) === recStr(row.runId)) || null;
}
async function recordsRestore(meta, row) {
  try {
    if (recTaskOf(row)) { recToast('这次计算已经在任务栏里', 'info', 2200); return; }
    const ok = typeof cacheRestoreOne === 'function' ? await cacheRestoreOne(Object.assign({}, row, { meta: Object.assign({}, meta || row.meta, { inTaskbar: true }) })) : false;
    if (ok && typeof cacheSetTaskbar === 'function') { const t = recTaskOf(row); if (t) { try { await cacheSetTaskbar(t, true); } catch (_) {} } }
    recToast(ok ? '已恢复到任务栏' : '恢复未完成', ok ? 'ok' : 'warn', 2400);
    recBroadcast();
  } catch (e) { recReport('HISTORY_OPERATION_FAILED', e); }
}
// The reuse takes a request object and answers when it is applied (or refused with its text).
async function recordsPromptBack(meta) {
  const prompt = recStr(meta && meta.prompt);
  try {
    if (window.K4HistoryPrompts && typeof K4HistoryPrompts.apply === 'function') await K4HistoryPrompts.apply({ prompt }, { quiet: true });
    else if (typeof aiRuntime !== 'undefined' && aiRuntime) { aiRuntime.prompt = prompt; if (typeof aiRefreshInPlace === 'function') aiRefreshInPlace(); }
    recToast('提示词已填回输入框', 'ok', 2200);
  } catch (e) {
    if (e && e.code === 'HISTORY_CONTEXT_CHANGED') return;
    recReport('HISTORY_OPERATION_FAILED', e);
  }
}
function recordsReuse(meta, row) {
  const m = meta || {};
  try {
    if (m.kind === 'generation' && recStr(m.workflowPresetId) && window.PRESETUI && typeof PRESETUI.loadPresetById === 'function') { PRESETUI.loadPresetById(m.workflowPresetId, true); return; }
    if (recStr(m.prompt).trim()) { recordsPromptBack(m); return; }
    // No route id names a tool job, so the generation card opens at its first zone.
    if (typeof navigateToCard === 'function') navigateToCard('generation', { zone: 0 });
    else if (typeof jumpToCard === 'function' && typeof CARD_GENERATION !== 'undefined') jumpToCard(CARD_GENERATION, '复用');
  } catch (e) { recReport('HISTORY_OPERATION_FAILED', e); }
}
async function recordsSend(row, indexes) {
  const list = (Array.isArray(indexes) ? indexes : [indexes]).map(Number).filter((i) => Number.isFinite(i) && i >= 0);
  if (!list.length) return;
  try {
    let task = recTaskOf(row);
    if (!task) {
      const ok = typeof cacheRestoreOne === 'function' ? await cacheRestoreOne(row) : false;
      if (!ok) throw new Error('恢复到任务栏失败，无法传回');
      task = recTaskOf(row);
      if (!task) throw new Error('找不到刚恢复的任务');
    }
    recToast(list.length === 1 ? '正在传回图像…' : '正在传回 ' + list.length + ' 张图像…', 'info', 2200);
    // One transfer for all: the task's transfer lock would refuse a second, and Photoshop
    // places the batch as one group.
    const r = typeof aiTransfer === 'function' ? await aiTransfer(task, list) : { ok: false, error: '传回通道没有加载' };
    if (r && r.ok === false) throw new Error(r.error || '传回失败');
  } catch (e) { recReport('HISTORY_OPERATION_FAILED', e); }
}
async function recordsView(row, index) {
  try {
    const bytes = await uiwin.cache.readFile(row.project, row.runId, 'output_' + (index + 1) + '.png');
    if (!bytes || !bytes.byteLength) { recToast('这张图不在缓存里', 'warn', 2400); return; }
    if (window.K4Tween && typeof K4Tween.showImage === 'function') { K4Tween.showImage(bytes); return; }
    const total = Array.isArray(row.meta && row.meta.shots) && row.meta.shots.length ? row.meta.shots.length : 1;
    viewerOpen = true;
    bigTask = null;
    try {
      const r = await uiwin.viewer.open({ bytes, mime: 'image/png', num: index + 1, total, reset: true });
      if (r && r.ok === false) throw new Error(r.error || '大图窗口打开失败');
    } catch (e) { viewerOpen = false; throw e; }
  } catch (_) { recToast('图片读取失败', 'error', 2400); }
}
function recordsOpenFolder(project, runId, code) {
  return Promise.resolve().then(() => uiwin.cache.openFolder(project, runId)).then((r) => {
    if (r && r.ok === false) throw new Error(r.error || '文件夹没打开');
  }).catch((e) => recReport(code, e));
}

function recordsCardMount() {
  if (recordsCard) return recordsCard;
  const zone = document.getElementById('recordsZone');
  if (!zone || !window.K4RecordsCard) return null;
  if (window.ICON && typeof ICON.render === 'function') K4RecordsCard.setIconRenderer((name, size) => ICON.render(name, size));
  const settings = () => (typeof settingsRuntime !== 'undefined' && settingsRuntime ? settingsRuntime : {});
  recordsCard = K4RecordsCard.create({
    zone,
    load: recordsLoad,
    loadImage: recordsLoadImage,
    releaseImage: (url) => { try { URL.revokeObjectURL(url); } catch (_) {} },
    checkpointEnabled: () => settings().checkpointEnabled === true,
    checkpointIntervalMin: () => Number(settings().checkpointIntervalMin) || 5,
    onFace: recordsRenderFace,
    emptyHtml: () => '<div class="rc-empty"><b>还没有进行任何生图和修图操作</b><span>做一次生成或修图，这里就会出现整张画布</span></div>',
    onError: (e) => recReport('HISTORY_OPERATION_FAILED', e),
    openCheckpointSettings: () => { try { if (typeof navigateToCard === 'function') navigateToCard('settings', { zone: 3, section: 'storage' }); } catch (_) {} },
    revealCheckpoint: (cp) => {
      const m = /^cache:([^/]+)\/([^/]+)\//.exec(recStr(cp && cp.cacheRef));
      if (!m) { recReport('CHECKPOINT_FOLDER_FAILED', new Error('这个检查点没有缓存位置')); return; }
      recordsOpenFolder(m[1], m[2], 'CHECKPOINT_FOLDER_FAILED');
    },
    revealTask: (row) => {
      if (!row || !row.project || !row.runId) { recReport('CACHE_FOLDER_OPEN_FAILED', new Error('这条记录没有缓存位置')); return; }
      recordsOpenFolder(row.project, row.runId, 'CACHE_FOLDER_OPEN_FAILED');
    },
    reuseTask: recordsReuse,
    restoreTask: recordsRestore,
    reusePrompt: recordsPromptBack,
    viewImage: recordsView,
    sendShot: (row, i) => recordsSend(row, [i]),
    sendShots: (row, list) => recordsSend(row, list),
  });
  recordsCard.mount();
  window.recordsCard = recordsCard;
  return recordsCard;
}
function recordsCardReload() { const c = recordsCardMount(); return c ? c.reload() : Promise.resolve(recEmpty()); }

function recordsFaceHost() { const card = typeof cards !== 'undefined' && CARD_HISTORY >= 0 ? cards[CARD_HISTORY] : null; return card ? card.querySelector('.bc-inner') : null; }
function recordsBuildFace(inner) {
  if (inner.querySelector('[data-records-list-inner]') && inner.querySelector('[data-records-search-toggle]')) return;
  const ic = (name) => (window.ICON && typeof ICON.render === 'function' ? (() => { try { return ICON.render(name, 14) || ''; } catch (_) { return ''; } })() : '');
  inner.innerHTML = '<button type="button" class="rs-toggle" data-records-search-toggle aria-label="搜索记录" aria-expanded="false" title="搜索（任务 · 提示词 · 日期）">' + ic('search') + '</button>' +
    '<div class="rs-bar" data-records-search>' + ic('search') + '<input type="text" data-records-query placeholder="搜任务 · 提示词 · 日期（如 昨天 / 09-28）" autocomplete="off" spellcheck="false">' +
    '<span class="rs-count" data-records-count hidden></span><button type="button" class="rs-clear" data-records-clear aria-label="清空搜索">×</button></div>' +
    '<div class="rs-listwrap" data-records-listwrap><div class="rs-list" data-records-list><div data-records-list-inner></div></div></div>';
  const input = inner.querySelector('[data-records-query]');
  const run = () => { clearTimeout(recordsTypeTimer); recordsTypeTimer = null; const c = recordsCardMount(); if (c) c.runSearch(input.value); };
  input.addEventListener('input', () => {
    inner.querySelector('[data-records-search]').classList.toggle('has-q', !!input.value.trim());
    clearTimeout(recordsTypeTimer);
    recordsTypeTimer = setTimeout(run, RECORDS_TYPE_MS);
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); run(); }
    else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); recordsSetSearchOpen(false); }
  });
  inner.querySelector('[data-records-search-toggle]').addEventListener('click', (e) => {
    e.stopPropagation();
    const card = cards[CARD_HISTORY];
    recordsSetSearchOpen(!(card && card.classList.contains('rs-open')));
  });
  inner.querySelector('[data-records-clear]').addEventListener('click', (e) => {
    e.stopPropagation();
    clearTimeout(recordsTypeTimer); recordsTypeTimer = null;
    input.value = '';
    inner.querySelector('[data-records-search]').classList.remove('has-q');
    const c = recordsCardMount(); if (c) c.clearSearch();
    input.focus();
  });
  inner.querySelector('[data-records-list]').addEventListener('click', (e) => {
    const tile = e.target && e.target.closest ? e.target.closest('[data-records-project]') : null;
    if (!tile) return;
    const c = recordsCardMount();
    if (c) c.clickProject(tile.getAttribute('data-records-project'));
    if (typeof recordsOpenZone === 'function') recordsOpenZone();
  });
  inner.addEventListener('pointermove', recordsPushMove);
  inner.addEventListener('pointerleave', recordsPushReset);
}
function recordsSetSearchOpen(open, options) {
  const card = typeof cards !== 'undefined' && CARD_HISTORY >= 0 ? cards[CARD_HISTORY] : null;
  const inner = recordsFaceHost();
  if (!card || !inner) return;
  recordsBuildFace(inner);
  card.classList.toggle('rs-open', !!open);
  const toggle = inner.querySelector('[data-records-search-toggle]');
  if (toggle) toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  const input = inner.querySelector('[data-records-query]');
  if (open) {
    if (!(options && options.focus === false)) requestAnimationFrame(() => requestAnimationFrame(() => { try { input.focus(); } catch (_) {} }));
    return;
  }
  clearTimeout(recordsTypeTimer); recordsTypeTimer = null;
  input.value = '';
  input.blur();
  inner.querySelector('[data-records-search]').classList.remove('has-q');
  const c = recordsCardMount(); if (c) c.clearSearch();
}

function recordsRenderFace(info) {
  // A listing that ends after the page went away has nothing to draw into.
  if (typeof document === 'undefined' || !document) return;
  const inner = recordsFaceHost();
  if (!inner || !window.K4RecordsCore) return;
  // The list's position is never read here: reading it lays out the whole page, and the face is
  // drawn again during the boot, before the page's first frame. Replacing the list's content
  // keeps its position (the engine clamps it to the new content); a new query starts at the top.
  const built = !!(inner.querySelector('[data-records-list-inner]') && inner.querySelector('[data-records-search-toggle]'));
  recordsBuildFace(inner);
  const f = info || {};
  const query = recStr(f.query);
  const list = inner.querySelector('[data-records-list]');
  const esc = (s) => recStr(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
  const projects = Array.isArray(f.projects) ? f.projects : [];
  const tiles = projects.map((p) => {
    const pending = p.cost && p.cost.pending ? '<small>以账单为准 ' + p.cost.pending + ' 项</small>' : '';
    return '<div class="ptile' + (p.selected ? ' sel' : '') + '" data-records-project="' + esc(p.project) + '"' + (p.cover ? ' style="background-image:url(&quot;' + esc(p.cover) + '&quot;)"' : '') + '>' +
      (p.live ? '<span class="pt-badge live"><i></i>生成中</span>' : '') + (query && p.matches ? '<span class="pt-badge">' + p.matches + ' 个匹配</span>' : '') +
      '<div class="pt-name">' + esc(p.label) + '</div><div class="pt-meta">' + p.count + ' 次计算 · ' + esc(K4RecordsCore.dayLabel(p.lastAt) + ' ' + K4RecordsCore.clockLabel(p.lastAt)) + '</div>' +
      '<div class="pt-cost">' + esc(K4RecordsCore.formatAmount(p.cost ? { usd: p.cost.usd } : 0)) + pending + '</div></div>';
  }).join('');
  const empty = query ? '<div class="rs-empty"><b>没有找到匹配的任务</b><small>试试：修脸 · 海边 · 昨天 · 09-28</small></div>'
    : '<div class="rs-empty"><b>还没有计算记录</b><small>点一次计算，这里就会出现整张画布</small></div>';
  inner.querySelector('[data-records-list-inner]').innerHTML = tiles || empty;
  // A fresh list is at the top already: writing its position, too, would lay the page out.
  if (list && built && query !== recordsLastQuery) list.scrollTop = 0;
  recordsLastQuery = query;
  const foot = cards[CARD_HISTORY] && cards[CARD_HISTORY].querySelector('[data-history-foot], [data-records-foot]');
  if (foot && f.footprint && f.footprint.text) foot.textContent = f.footprint.text;
  const input = inner.querySelector('[data-records-query]');
  if (input && document.activeElement !== input && input.value !== query) input.value = query;
  inner.querySelector('[data-records-search]').classList.toggle('has-q', !!query);
  const count = inner.querySelector('[data-records-count]');
  if (count) {
    const matches = projects.reduce((a, p) => a + (Number(p.matches) || 0), 0) || projects.length;
    count.hidden = !query;
    count.textContent = query ? String(matches) : '';
    count.classList.toggle('hit', !!query && matches > 0);
  }
  if (query) { const card = cards[CARD_HISTORY]; if (card && !card.classList.contains('rs-open')) recordsSetSearchOpen(true, { focus: false }); }
  if (typeof kitRecStrips === 'function') { try { kitRecStrips(); } catch (_) {} }
}

// Push right over a tile: the edge hint grows, and near the card's right edge the project opens.
let recordsPushX = null;
function recordsPushReset() {
  recordsPushX = null;
  const hint = cards[CARD_HISTORY] && cards[CARD_HISTORY].querySelector('.edge-hint');
  if (hint) { hint.style.width = '0px'; hint.style.opacity = '0'; }
}
function recordsPushMove(e) {
  if (cur !== CARD_HISTORY) return;
  const dx = recordsPushX === null ? 0 : e.clientX - recordsPushX;
  recordsPushX = e.clientX;
  const tile = e.target && e.target.closest ? e.target.closest('[data-records-project]') : null;
  const card = cards[CARD_HISTORY];
  const hint = card && card.querySelector('.edge-hint');
  if (!tile || dx < 0) { if (hint) { hint.style.width = '0px'; hint.style.opacity = '0'; } return; }
  if (dx < 3 || dx > 25) return;
  const r = card.getBoundingClientRect();
  const progress = Math.max(0, Math.min(1, (e.clientX - r.left - 150) / 70));
  if (hint) { hint.style.width = progress * 44 + 'px'; hint.style.opacity = String(progress); if (progress > 0) hint.classList.remove('recoil'); }
  if (e.clientX >= r.right - 80) {
    const c = recordsCardMount();
    if (c) c.hoverProject(tile.getAttribute('data-records-project'));
    if (typeof recordsOpenZone === 'function') recordsOpenZone();
  }
}

// The card has no level 3: what another card left there is emptied, not only hidden.
function closeRecordsDetail() {
  try { if (window.K4HistoryLibrary && typeof K4HistoryLibrary.dispose === 'function') K4HistoryLibrary.dispose(); } catch (_) {}
  if (typeof dzCloseAndEmptyDetail === 'function') { try { dzCloseAndEmptyDetail(); return; } catch (_) {} }
  const d = typeof detailEl !== 'undefined' ? detailEl : document.getElementById('detailCard');
  if (d) { d.classList.remove('show', 'closing'); const body = document.getElementById('dcBody'); if (body) body.textContent = ''; }
}

async function recordsRoute(target, options) {
  const o = options && typeof options === 'object' ? options : {};
  const body = document.getElementById('dcBody');
  if (typeof dzCollapsed === 'function' && dzCollapsed() && typeof setCollapsed === 'function') setCollapsed(false);
  if (typeof dzBringForward === 'function') dzBringForward(Number(target));
  if (typeof selectZone === 'function') { try { selectZone(0); } catch (_) {} }
  closeRecordsDetail();
  const c = recordsCardMount();
  if (!c) return { body, cancelled: false, records: false };
  try { await c.reload(); } catch (_) {}
  let shown = false;
  const query = recStr(o.query).trim();
  if (query) {
    recordsSetSearchOpen(true, { focus: false });
    const input = recordsFaceHost() && recordsFaceHost().querySelector('[data-records-query]');
    if (input) input.value = query;
    c.runSearch(query);
    shown = true;
  }
  if (o.project) { c.openProject(recStr(o.project), 'route'); shown = true; }
  if (o.checkpoint) {
    const cp = (c.data().checkpoints || []).find((x) => recStr(x.cacheRef) === recStr(o.checkpoint));
    const project = cp && window.K4RecordsCore ? K4RecordsCore.checkpointProject(cp) : '';
    if (cp && project) { c.openProject(project, 'route'); c.setCp('full', cp.cacheRef); shown = true; }
  }
  if (!shown && !o.keepProject && !c.isOpen()) {
    const first = c.projectList()[0];
    if (first) c.openProject(first.project, 'route');
  }
  if (shown || c.isOpen()) { if (typeof recordsOpenZone === 'function') recordsOpenZone(); }
  else {
    // With no run recorded yet the card's face is all it shows: the big panel another card had
    // open (only opening a zone hides the others) would stay beside it as the records' page.
    if (typeof syncZoneKind === 'function') syncZoneKind();
    if (typeof closeZones === 'function') closeZones();
  }
  recBroadcast();
  return { body, cancelled: false, records: true };
}

window.addEventListener('lumivander:records-changed', () => {
  clearTimeout(recordsChangeTimer);
  // Each reload scans the whole cache folder: a burst of saves is one listing.
  recordsChangeTimer = setTimeout(() => { recordsChangeTimer = null; if (recordsCard) recordsCard.reload(); }, RECORDS_CHANGE_MS);
});
window.addEventListener('lumivander:storage-context', () => { recordsLastData = null; if (recordsCard) recordsCard.reload(); });
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || e.defaultPrevented) return;
  const t = e.target;
  if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA')) return;
  if (!recordsCard || !recordsCard.isOpen() || recordsCard.checkpointState() === 'rest') return;
  e.preventDefault();
  e.stopImmediatePropagation();
  recordsCard.collapseCheckpoint();
}, true);
