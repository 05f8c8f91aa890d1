// ui-main/07-generation — the generation runtime record `aiRuntime` (the parameters of the
// next run and the live state of the generation card; the settings runtime of part 10
// overlays the connection and the options on it at every sync), the task helpers of the
// generation path (ids, capture snapshot, slimming, temporary cache, active tasks, log, plan
// line, capture) and the single generation funnel `aiGenerateNow`. The features around them
// live in generation/ (the result intake, GRS billing, the compute entry, the reference
// controls, the panel, the card page and face, the return, the rerun, the detail layers, the
// request payload, the record hosts); this part hands each its records and keeps the names
// the rest of the page calls them by.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

// Declared ahead of every reader: a use before these lines would stop the whole main script.
// The image client keeps an equal copy of the limit.
const AI_BATCH_MAX = 18;
const aiRuntime = {
  protocol: 'gemini',
  provider: 'aji',
  connectionSlot: undefined,
  baseUrl: '',
  endpoint: '',
  // The key lives in memory only; nothing stored ever carries it.
  apiKey: '',
  authMode: 'bearer',
  model: 'AJbanana3',
  size: '2K',
  aspectRatio: 'Auto',
  batch: 1,
  prompt: '',
  antiMode: 0,
  autoFullCanvas: false,
  autoReturn: false,
  presetTitle: '',
  workflowParameters: {},
  workflowPresetId: '',
  batchByKind: {},
  batchKind: '',
  sizeByKind: {},
  sizeKind: '',
  refImages: undefined,
  layerType: undefined,
  capture: null,
  captureSnapshot: null,
  outputs: [],
  errors: [],
  queue: [],
  running: false,
  currentTaskId: '',
  activePhase: '',
  activeTasks: Object.create(null),
  noMatchEngineHint: undefined,
  status: '待开始',
  progress: 0,
  logs: [],
  lastPlan: null,
};


// ═══ Task helpers ═══════════════════════════════════════════════════════════════════

const AI_LOG_MAX = 300;
const AI_ANTI_LABELS = Object.freeze(['抗截断关', '抗截断开', '抗截断+']);
const ANTI_MODE_TIP = '抗截断：服务商把图截断（出一半、不肯出）时打开。\n· 开 —— 先把颜色反转再发给 AI，出图后自动还原\n· + —— 再加上下翻转，更强一档\n平时关着就行。';
const AI_TEMP_CACHE_NAME = 'k4.ai.validation.temp.v1';
const AI_TEMP_TTL_MS = 604800000;
const AI_TEMP_FIELDS = Object.freeze(['model', 'size', 'aspectRatio', 'batch', 'prompt', 'antiMode', 'workflowParameters', 'workflowPresetId', 'batchByKind', 'batchKind', 'sizeByKind', 'sizeKind']);
// Older records held the connection; it belongs to the settings alone.
const AI_TEMP_STALE_KEYS = Object.freeze(['apiKey', 'provider', 'baseUrl', 'endpoint', 'authMode', 'protocol']);
const AI_WORKFLOW_PROVIDERS = Object.freeze(['comfyui', 'forge', 'runninghub', 'rh']);
const AI_SIZE_SIDE = { '1K': 1024, '2K': 2048, '4K': 4096 };
const AI_RECOVERY_TEXT = ['直接使用结果', '生成后还原色相', '生成后还原色相并恢复垂直方向'];

const aiStr = (v) => (v === undefined || v === null ? '' : String(v));
const aiNum = (v, d) => { const n = Number(v); return Number.isFinite(n) ? n : d; };
const aiErrText = (e) => (e && typeof e === 'object' && 'message' in e ? aiStr(e.message) : aiStr(e));
// The generation card's face lives in its own module; it gets this part's record and limits
// here, before any start-up code below reaches it. Set by the boot step once the whole main
// script has initialised; the face is never drawn while the script is still loading.
let gcReady = false;
K4GenerationFace.configure({
  aiRuntime, aiStr, aiNum, aiErrText, AI_BATCH_MAX, AI_ANTI_LABELS, ANTI_MODE_TIP, AI_SIZE_SIDE, CARD_GENERATION, cards,
  ready: () => gcReady, aspects: () => AI_ASPECTS, sizes: () => AI_SIZES,
});
function aiClampMode(v) { const n = Math.trunc(aiNum(v, 0)); return n >= 2 ? 2 : n <= 0 ? 0 : 1; }
function aiClampBatch(v) { const n = Math.trunc(aiNum(v, 1)); return Math.min(AI_BATCH_MAX, Math.max(1, n || 1)); }
function aiModeLabel(mode) { return AI_ANTI_LABELS[aiClampMode(mode)]; }
function aiError(message, code, extra) { return Object.assign(new Error(aiStr(message)), { code: aiStr(code) }, extra || {}); }
function aiReport(code, options) {
  try { if (window.ERR && typeof ERR.report === 'function') return ERR.report(code, options); } catch (_) { /* the outlet never breaks a run */ }
  return null;
}
function aiPresetUi() { return window.PRESETUI && typeof PRESETUI === 'object' ? PRESETUI : null; }
function aiSettings() { return typeof settingsRuntime !== 'undefined' && settingsRuntime && typeof settingsRuntime === 'object' ? settingsRuntime : {}; }

function aiTaskIsTerminal(task) {
  const s = task && typeof task === 'object' ? String(task.status || '') : '';
  return s === 'done' || s === 'success' || s === 'completed' || s === 'failed' || s === 'cancelled';
}

// A JSON round trip drops functions, Blobs and cycles; a field-by-field copy keeps what it can
// when the value cannot be serialised.
function aiClonePlain(value) {
  if (value === null || typeof value !== 'object') return value;
  try { return JSON.parse(JSON.stringify(value)); } catch (_) { /* copy field by field */ }
  const seen = new WeakSet();
  const copy = (v) => {
    if (v === null || typeof v !== 'object') return typeof v === 'function' || typeof v === 'symbol' || typeof v === 'bigint' ? undefined : v;
    if (seen.has(v)) return undefined;
    seen.add(v);
    if (Array.isArray(v)) return v.map((x) => { const c = copy(x); return c === undefined ? null : c; });
    const out = {};
    for (const k of Object.keys(v)) { let c; try { c = copy(v[k]); } catch (_) { c = undefined; } if (c !== undefined) out[k] = c; }
    return out;
  };
  return copy(value);
}

// A page-wide sequence: two clicks in one millisecond still give two tasks.
let aiTaskIdSeq = 0;
function aiNewTaskId(prefix) {
  return (aiStr(prefix) || 'ai') + '-' + Date.now().toString(36) + '-' + (++aiTaskIdSeq).toString(36);
}

// The three image fields hold one string: a 2048-pixel capture is a 16 MB text, and each copy
// would stay alive on every card. Only the selection is copied, so a later capture or an
// object the plug-in reuses cannot move an older task's target.
function aiCaptureSnapshot(capture, modeOverride) {
  if (!capture || typeof capture !== 'object') return null;
  const input = aiStr(capture.inputImageBase64 || capture.imageBase64 || capture.base64);
  const source = aiStr(capture.sourceImageBase64 || capture.originalBase64 || capture.sourceBase64) || input;
  const mode = modeOverride !== undefined && modeOverride !== null && modeOverride !== '' ? modeOverride : capture.antiMode;
  return {
    docId: capture.docId !== undefined && capture.docId !== null && capture.docId !== '' ? capture.docId : null,
    docName: aiStr(capture.docName),
    selection: capture.selection && typeof capture.selection === 'object' ? aiClonePlain(capture.selection) : null,
    imageBase64: input,
    inputImageBase64: input,
    sourceImageBase64: source,
    mime: aiStr(capture.mime || capture.inputMime) || 'image/png',
    width: aiNum(capture.width, 0),
    height: aiNum(capture.height, 0),
    hasSelection: !!capture.hasSelection,
    antiMode: aiClampMode(mode),
    capturedAt: aiNum(capture.capturedAt, 0) || Date.now(),
    captureId: aiStr(capture.captureId),
  };
}

function aiIsWorkflowRequest(s) {
  const r = s && typeof s === 'object' ? s : {};
  const wp = r.workflowPreset;
  if (wp && typeof wp === 'object' && (wp.workflow || wp.forgeWorkflow)) return true;
  const preset = wp || r.preActionPreset;
  return !!(preset && typeof preset === 'object' && AI_WORKFLOW_PROVIDERS.includes(aiStr(preset.provider).toLowerCase()));
}
function aiWorkflowProvider(s) {
  const preset = (s && (s.workflowPreset || s.preActionPreset)) || {};
  return aiStr(preset.provider).toLowerCase() || 'comfyui';
}

function aiWillQwen(payload) {
  if (aiIsWorkflowRequest(payload) || (payload && payload.workflow)) return false;
  if (!window.K4QwenMode || typeof K4QwenMode.shouldReroute !== 'function') return false;
  try { return !!K4QwenMode.shouldReroute(payload); } catch (_) { return false; }
}
function aiQwenChannelLabel() {
  let local = false;
  try { local = !!(window.K4QwenMode && typeof K4QwenMode.source === 'function' && K4QwenMode.source() === 'local'); } catch (_) { local = false; }
  return local ? '本机 · ComfyUI 工作流' : '云端 · ComfyUI 工作流';
}

function aiSlimChannelAllowed(s) {
  const r = s && typeof s === 'object' ? s : {};
  if (r.workflowPreset || aiIsWorkflowRequest(r)) return false;
  if (window.K4QwenMode && typeof K4QwenMode.shouldReroute === 'function') {
    try { if (K4QwenMode.shouldReroute(r)) return false; } catch (_) { return false; }
  }
  // Every image service here takes the capture as a PNG file, and slimming keeps the pixels and
  // every other chunk: a smaller body for all of them, not only for one channel. Workflows and
  // rerouted Qwen runs are no image-service requests and keep the capture as it came.
  return true;
}

const aiMb = (chars) => (chars / 1048576).toFixed(1) + 'MB';
// Told without waiting: a capture with nothing to slim (the program's own fast encode, most
// of them now) never holds the run back by a turn of the event loop.
function aiSlimWorthTrying(snap) {
  if (!snap || typeof snap !== 'object' || !window.K4PngSlim || typeof K4PngSlim.looksLikeStorePng !== 'function') return false;
  const compressed = typeof K4PngSlim.headCompressed === 'function' ? K4PngSlim.headCompressed : () => false;
  return ['imageBase64', 'inputImageBase64', 'sourceImageBase64'].some((f) => typeof snap[f] === 'string' && K4PngSlim.looksLikeStorePng(snap[f]) && !compressed(snap[f]));
}
async function aiSlimCaptureSnapshot(snap) {
  if (!snap || typeof snap !== 'object' || !window.K4PngSlim || typeof K4PngSlim.slimInWorker !== 'function') return snap;
  const fields = ['imageBase64', 'inputImageBase64', 'sourceImageBase64'];
  const texts = [...new Set(fields.map((f) => snap[f]).filter((t) => typeof t === 'string' && t))];
  if (!texts.length) return snap;
  const before = fields.reduce((n, f) => n + aiStr(snap[f]).length, 0);
  const results = await Promise.all(texts.map((t) => Promise.resolve(K4PngSlim.slimInWorker(t)).catch(() => null)));
  const swap = new Map();
  texts.forEach((t, i) => { const r = results[i]; if (r && r.changed && typeof r.imageBase64 === 'string' && r.imageBase64 && r.imageBase64.length < t.length) swap.set(t, r.imageBase64); });
  if (!swap.size) return snap;
  for (const f of fields) if (swap.has(snap[f])) snap[f] = swap.get(snap[f]);
  const after = [...new Set(fields.map((f) => snap[f]).filter(Boolean))].reduce((n, t) => n + t.length, 0);
  aiAddLog('抓图无损瘦身：' + aiMb(before) + ' → ' + aiMb(after) + '（像素不变，上传和内存都变小）', 'info');
  return snap;
}

function aiSelectedTask() {
  const list = typeof taskList !== 'undefined' && Array.isArray(taskList) ? taskList : [];
  const picked = typeof tcur === 'number' ? list[tcur] : null;
  if (picked && picked.kind === 'generation') return picked;
  return aiRuntime.currentTaskId && typeof taskById === 'function' ? taskById(aiRuntime.currentTaskId) || null : null;
}

function aiActiveCount() { return Object.keys(aiRuntime.activeTasks).length; }
function aiMarkActive(taskId, phase) {
  const id = aiStr(taskId);
  if (!id) return;
  const p = phase || 'generate';
  aiRuntime.activeTasks[id] = p;
  aiRuntime.activePhase = p;
  aiRuntime.running = true;
}
function aiMarkInactive(taskId) {
  delete aiRuntime.activeTasks[aiStr(taskId)];
  aiRuntime.running = aiActiveCount() > 0;
}
function aiHasActiveRequest() { return aiActiveCount() > 0; }
function aiPhaseOf(taskId) { const p = aiRuntime.activeTasks[aiStr(taskId)]; return typeof p === 'string' ? p : ''; }

function aiAddLog(message, level) {
  const lv = level === 'success' || level === 'warn' || level === 'error' ? level : 'info';
  const text = aiStr(message);
  aiRuntime.logs.push({ at: new Date().toISOString(), message: text, level: lv });
  if (aiRuntime.logs.length > AI_LOG_MAX) aiRuntime.logs.splice(0, aiRuntime.logs.length - AI_LOG_MAX);
  if (typeof addLinkLog === 'function') { try { addLinkLog({ direction: 'AI', level: lv, message: text }); } catch (_) {} }
}

// Without the workflow runtime a task keeps no workflow parameters: nothing unfiltered (keys,
// image bytes) may reach a stored record.
function aiPersistentParameters(values, context) {
  const wf = window.K4Workflows;
  if (!wf || typeof wf.persistentParameters !== 'function') return {};
  const c = context && typeof context === 'object' ? context : {};
  let workflow = c.workflow || null;
  // The preset's own fields (a sensitive binding among them) override its stored configuration.
  let preset = c.workflowPreset || null;
  if (!workflow) {
    if (!preset && window.PRESETS && typeof PRESETS.presetById === 'function') {
      try { preset = PRESETS.presetById(c.workflowPresetId || c.presetId) || null; } catch (_) { preset = null; }
    }
    workflow = preset ? preset.workflow || preset.forgeWorkflow || null : null;
  }
  try { return wf.persistentParameters(values && typeof values === 'object' ? values : {}, workflow, preset || undefined) || {}; } catch (_) { return {}; }
}

// ── Temporary parameter cache ──
const AI_TEMP_DEFAULTS = Object.freeze(aiClonePlain(Object.fromEntries(AI_TEMP_FIELDS.map((k) => [k, aiRuntime[k]]))));
function aiTempKey() {
  try { if (window.LUMIVANDER_STORAGE && typeof LUMIVANDER_STORAGE.key === 'function') return LUMIVANDER_STORAGE.key(AI_TEMP_CACHE_NAME); } catch (_) {}
  return AI_TEMP_CACHE_NAME;
}
function aiTempSnapshot() {
  const out = {};
  for (const k of AI_TEMP_FIELDS) out[k] = k === 'workflowParameters' ? aiPersistentParameters(aiRuntime.workflowParameters, aiRuntime) : aiClonePlain(aiRuntime[k]);
  return out;
}
function aiLoadTempCache() {
  try {
    const key = aiTempKey();
    const raw = localStorage.getItem(key);
    if (raw === null || raw === undefined) return;
    let rec = null;
    try { rec = JSON.parse(raw); } catch (_) { rec = null; }
    const savedAt = rec && typeof rec === 'object' ? Number(rec.savedAt) : NaN;
    if (!rec || typeof rec !== 'object' || rec.version !== 1 || !Number.isFinite(savedAt) || Date.now() - savedAt > AI_TEMP_TTL_MS) {
      localStorage.removeItem(key);
      return;
    }
    for (const k of AI_TEMP_STALE_KEYS) delete rec[k];
    rec.workflowParameters = aiPersistentParameters(rec.workflowParameters, rec);
    localStorage.setItem(key, JSON.stringify(rec));
    for (const k of AI_TEMP_FIELDS) {
      if (!(k in rec)) continue;
      if (k === 'workflowParameters') aiRuntime.workflowParameters = rec.workflowParameters && typeof rec.workflowParameters === 'object' ? aiClonePlain(rec.workflowParameters) : {};
      else aiRuntime[k] = aiClonePlain(rec[k]);
    }
    aiRuntime.batch = aiClampBatch(aiRuntime.batch);
    aiRuntime.antiMode = aiClampMode(aiRuntime.antiMode);
  } catch (e) {
    aiReport('WORKFLOW_STATE_SAVE_FAILED', { message: aiErrText(e) });
  }
}
function aiSaveTempCache() {
  if (typeof batchKindRecord === 'function') { try { batchKindRecord(); } catch (_) {} }
  const text = JSON.stringify(Object.assign({ version: 1, savedAt: Date.now() }, aiTempSnapshot()));
  const key = aiTempKey();
  try { localStorage.setItem(key, text); return true; } catch (e) {
    let freed = false;
    try { freed = !!(window.K4ProductData && typeof K4ProductData.makeRoom === 'function' && K4ProductData.makeRoom()); } catch (_) { freed = false; }
    if (freed) { try { localStorage.setItem(key, text); return true; } catch (e2) { aiReport('WORKFLOW_STATE_SAVE_FAILED', { message: aiErrText(e2) }); return false; } }
    aiReport('WORKFLOW_STATE_SAVE_FAILED', { message: aiErrText(e) });
    return false;
  }
}
// The settings part names the save by its older name.
const aiSaveValidationTemp = aiSaveTempCache;
function aiClearTempCache() {
  try { localStorage.removeItem(aiTempKey()); } catch (_) {}
  aiRuntime.status = '临时缓存已删除';
  aiRefreshInPlace();
}
// A prompt of the previous account is never sent: every cached field returns to its factory
// value before the new account's cache loads.
function aiReloadTempCacheForAccount() {
  for (const k of AI_TEMP_FIELDS) aiRuntime[k] = aiClonePlain(AI_TEMP_DEFAULTS[k]);
  aiLoadTempCache();
}

function aiReadFields(root) {
  if (!root || typeof root.querySelectorAll !== 'function') return;
  for (const node of root.querySelectorAll('[data-ai-field]')) {
    const k = node.getAttribute('data-ai-field');
    if (!k) continue;
    aiRuntime[k] = node.type === 'checkbox' ? !!node.checked : node.value;
  }
  aiRuntime.batch = aiClampBatch(aiRuntime.batch);
  aiRuntime.antiMode = aiClampMode(aiRuntime.antiMode);
  const ui = aiPresetUi();
  if (aiRuntime.workflowPresetId && ui && typeof ui.setWorkflowParameters === 'function') {
    const b = aiRuntime.batch;
    try { ui.setWorkflowParameters({ imageCount: b, batch: b, count: b }, { refresh: false }); } catch (_) {}
  }
  aiSaveTempCache();
}

// ── Plan line ──
function aiPlan(task) {
  const t = task && typeof task === 'object' ? task : null;
  const cap = t ? t.captureSnapshot || {} : aiRuntime.capture || aiRuntime.captureSnapshot || {};
  const sel = (cap && cap.selection) || (t && t.sourceSelection) || {};
  const w = aiNum(cap.pixelWidth, 0) || aiNum(cap.width, 0) || aiNum(sel.width, 0);
  const h = aiNum(cap.pixelHeight, 0) || aiNum(cap.height, 0) || aiNum(sel.height, 0);
  const src = t || aiRuntime;
  const side = AI_SIZE_SIDE[aiStr(src.size).trim().toUpperCase()] || 2048;
  const m = /^\s*(\d+(?:\.\d+)?)\s*:\s*(\d+(?:\.\d+)?)\s*$/.exec(aiStr(src.aspectRatio));
  let tw = side, th = side;
  if (m && Number(m[1]) > 0 && Number(m[2]) > 0) {
    const r = Number(m[1]) / Number(m[2]);
    if (r >= 1) th = Math.round(side / r); else tw = Math.round(side * r);
  }
  const mode = aiClampMode(t ? t.antiMode : aiRuntime.antiMode);
  return { source: w > 0 && h > 0 ? w + '×' + h : '未抓取', target: tw + '×' + th, mode: AI_ANTI_LABELS[mode], recovery: AI_RECOVERY_TEXT[mode] };
}

// Only thumbnails: the grid is rebuilt on every progress beat.
function aiThumbsHtml(outputs) {
  const list = Array.isArray(outputs) ? outputs : [];
  if (!list.length) return '<div class="ai-empty">还没有结果。点「开始生成」后会在这里出现。</div>';
  return '<div class="ai-thumbs">' + list.map((o, i) => {
    const url = o && o.imgId && window.IMG && typeof IMG.thumb === 'function' ? aiStr(IMG.thumb(o.imgId)) : '';
    const n = i + 1;
    return '<div class="ai-thumb">' + (url ? '<img src="' + escapeHtml(url) + '" alt="生成结果 ' + n + '">' : '') + '<span class="ai-thumb-n">#' + n + '</span></div>';
  }).join('') + '</div>';
}
const aiResultsHtml = aiThumbsHtml;

function aiPanelForZone(zone) {
  const body = detailEl ? detailEl.querySelector('.dc-body') || detailEl : null;
  if (!body) return null;
  return body.querySelector('[data-ai-panel="' + aiStr(zone) + '"]') || body.querySelector('[data-ai-panel]') || null;
}

function aiRefreshRoots() {
  const roots = [];
  const body = detailEl ? detailEl.querySelector('.dc-body') || detailEl : null;
  if (body) roots.push(body);
  if (zonesEl) roots.push(zonesEl);
  const card = CARD_GENERATION >= 0 ? cards[CARD_GENERATION] : null;
  if (card) roots.push(card);
  return roots;
}
// The attributes the refresh writes, found in one walk of its roots (K4Dom.marked).
const AI_REFRESH_ATTRS = Object.freeze(['data-ai-field', 'data-ai-status', 'data-ai-progress', 'data-ai-progress-text', 'data-ai-source', 'data-ai-target',
  'data-ai-mode', 'data-ai-recovery', 'data-ai-count', 'data-ai-queue-count', 'data-ai-queue-list', 'data-ai-output-area', 'data-reference-map',
  'data-generation-ref', 'data-reference-controls', 'data-ai-log-list', 'data-ai-run', 'data-ai-cancel', 'data-ai-place']);
function aiEach(marked, attr, fn) { for (const n of marked.get(attr)) fn(n); }
function aiKeepScroll(node, fill) { const top = node.scrollTop; fill(); node.scrollTop = top; }

// Card settings mirrored on other cards: a change made anywhere shows on every copy at the next refresh.
const GENERATION_CARD_SETTING_KEYS = Object.freeze(['captureMaxEdge', 'layerType', 'autoReturn', 'autoFullCanvas', 'colorMatchMode', 'autoAlign', 'alignMode', 'matchTier']);
function syncGenerationSettingControls() {
  if (typeof syncSettingControl !== 'function') return;
  const s = aiSettings();
  const keys = GENERATION_CARD_SETTING_KEYS.filter((key) => Object.prototype.hasOwnProperty.call(s, key));
  syncSettingControls(keys);
}
// The image-node mapping belongs to workflow presets only.
function aiWorkflowPresetSelected() {
  try { return !!(aiRuntime.workflowPresetId && window.PRESETS && typeof PRESETS.presetById === 'function' && aiIsWorkflowRequest({ workflowPreset: PRESETS.presetById(aiRuntime.workflowPresetId) })); } catch (_) { return false; }
}
function aiRefreshInPlace() {
  // Drawn now, so a draw asked for the next frame has nothing left to draw.
  aiRefreshFrame.settle();
  const task = aiSelectedTask();
  const outputs = task ? (Array.isArray(task.outputs) ? task.outputs : []) : aiRuntime.outputs;
  const status = task ? aiStr(task.sub) || (typeof taskStatusText === 'function' ? taskStatusText(task) : '') : aiStr(aiRuntime.status);
  const pct = Math.round(Math.max(0, Math.min(100, aiNum(task ? task.pct : aiRuntime.progress, 0))));
  const plan = aiPlan(task);
  aiRuntime.lastPlan = plan;
  for (const name of ['syncGenerationCardFields', 'refreshModelQuota', 'syncQuickParams', 'syncGenerationSettingControls']) {
    if (typeof window[name] === 'function') { try { window[name](); } catch (_) {} }
  }
  const roots = aiRefreshRoots();
  if (!roots.length) return;
  // What the steps below write (text, options, thumbnails, log rows) holds none of these
  // attributes, so the elements found before the first step are the ones each step would find.
  const marked = K4Dom.marked(roots, AI_REFRESH_ATTRS);
  // Every run's progress comes through here, eight runs at a time: only what changed is
  // written, and a list is redrawn (its scroll position read, which lays the page out) only
  // when its content changed.
  aiEach(marked, 'data-ai-field', (n) => {
    if (n.getAttribute('data-ai-field') !== 'antiMode' || n.tagName !== 'SELECT') return;
    const v = aiStr(aiClampMode(aiRuntime.antiMode));
    if (n.options.length !== AI_ANTI_LABELS.length || AI_ANTI_LABELS.some((label, i) => n.options[i].textContent !== label)) {
      n.textContent = '';
      AI_ANTI_LABELS.forEach((label, i) => { const o = el('option', '', n, label); o.value = String(i); });
    }
    if (n.value !== v) n.value = v;
    if (n.title !== ANTI_MODE_TIP) n.title = ANTI_MODE_TIP;
  });
  const text = (attr, value) => aiEach(marked, attr, (n) => { if (n.textContent !== value) n.textContent = value; });
  text('data-ai-status', status);
  aiEach(marked, 'data-ai-progress', (n) => { if (n.style.width !== pct + '%') n.style.width = pct + '%'; });
  text('data-ai-progress-text', pct + '%');
  text('data-ai-source', aiStr(plan.source));
  text('data-ai-target', aiStr(plan.target));
  text('data-ai-mode', aiStr(plan.mode));
  text('data-ai-recovery', aiStr(plan.recovery));
  text('data-ai-count', outputs.length + ' 张');
  const queue = Array.isArray(aiRuntime.queue) ? aiRuntime.queue : [];
  text('data-ai-queue-count', queue.length + ' 项');
  const queueSig = JSON.stringify(queue.map((q) => [aiStr(q && q.prompt), aiStr(q && q.status)]));
  aiEach(marked, 'data-ai-queue-list', (n) => {
    if (n._aiQueueSig === queueSig) return;
    n._aiQueueSig = queueSig;
    aiKeepScroll(n, () => {
      n.textContent = '';
      if (!queue.length) { el('div', 'ai-queue-empty', n, '队列为空'); return; }
      for (const q of queue) {
        const row = el('div', 'ai-queue-row', n);
        const prompt = Array.from(aiStr(q && q.prompt)).slice(0, 24).join('');
        el('span', 'ai-queue-prompt', row, prompt || '未填写提示词');
        el('span', 'ai-queue-status', row, aiStr(q && q.status));
      }
    });
  });
  const grid = aiThumbsHtml(outputs);
  aiEach(marked, 'data-ai-output-area', (n) => { if (n._aiGrid !== grid) aiKeepScroll(n, () => { n._aiGrid = grid; n.innerHTML = grid; }); });
  const workflowPreset = aiWorkflowPresetSelected();
  aiEach(marked, 'data-reference-map', (n) => { if (n.hidden !== !workflowPreset) n.hidden = !workflowPreset; });
  aiEach(marked, 'data-generation-ref', (n) => referenceFillPreview(n));
  aiEach(marked, 'data-reference-controls', (n) => referenceFillControls(n));
  aiEach(marked, 'data-ai-log-list', (n) => aiFillLogList(n));
  const phase = task ? aiPhaseOf(task.taskId) : '';
  const flag = (attr, on) => aiEach(marked, attr, (n) => { if (n.disabled !== on) n.disabled = on; });
  flag('data-ai-run', false);
  flag('data-ai-cancel', !task || !phase || phase === 'transfer' || !!task.cancelRequested);
  flag('data-ai-place', !task || !outputs.length || !!phase);
}

// A run's status lines, its progress events and its end come several to a frame, eight runs
// at a time: they are drawn at the next frame (or after a moment where no frame comes, a
// hidden window), so a press's request goes out before the card is drawn and the page's
// thread is free for the pointer between frames.
const aiRefreshFrame = layoutOncePerFrame(() => aiRefreshInPlace());
function aiRefreshSoon() { aiRefreshFrame.soon(); }

// The log list, newest first. The log only grows at its end and loses entries at its start
// (AI_LOG_MAX), so the rows already drawn stay: new entries go on top, dropped ones come off
// the bottom; anything else redraws the list.
function aiFillLogList(n) {
  const logs = aiRuntime.logs;
  const shown = Array.isArray(n._aiLogs) ? n._aiLogs : null;
  if (shown && !shown.length && !logs.length && n.childElementCount === 1 && n.firstElementChild.classList.contains('ai-log-empty')) return;
  const dropped = shown && shown.length ? shown.indexOf(logs[0]) : -1;
  const kept = dropped >= 0 ? shown.length - dropped : 0;
  const intact = !!shown && n.childElementCount === shown.length && (shown.length ? dropped >= 0 && kept <= logs.length && logs.slice(0, kept).every((e, i) => e === shown[dropped + i]) : false);
  if (intact && dropped === 0 && kept === logs.length) return;
  const row = (e) => {
    const r = document.createElement('div');
    r.className = 'ai-log-row ai-log-' + e.level;
    el('span', 'ai-log-at', r, e.at.slice(11, 19));
    el('span', 'ai-log-msg', r, e.message);
    return r;
  };
  aiKeepScroll(n, () => {
    if (intact) {
      for (let i = 0; i < dropped; i++) n.lastElementChild.remove();
      for (const e of logs.slice(kept)) n.insertBefore(row(e), n.firstChild);
    } else {
      n.textContent = '';
      if (!logs.length) { el('div', 'ai-log-empty', n, '暂无 AI 验证日志'); n._aiLogs = []; return; }
      for (let i = logs.length - 1; i >= 0; i--) n.appendChild(row(logs[i]));
    }
    n._aiLogs = logs.slice();
  });
}

// ── Capture ──
function aiCapture(after, modeOverride, onError, options) {
  const o = options && typeof options === 'object' ? options : {};
  const owned = () => !o.ownerTaskId || o.ownerTaskId === aiRuntime.currentTaskId;
  const status = (text, pct) => { if (!owned()) return; aiRuntime.status = text; if (pct !== undefined) aiRuntime.progress = pct; aiRefreshSoon(); };
  status('正在从 Photoshop 抓取', 0);
  const t1 = setTimeout(() => status('正在读取 Photoshop 像素'), 700);
  const t2 = setTimeout(() => status('正在编码图片并传回'), 1800);
  const stop = () => { clearTimeout(t1); clearTimeout(t2); };
  const mode = aiClampMode(modeOverride !== undefined && modeOverride !== null ? modeOverride : aiRuntime.antiMode);
  const allowFullCanvas = o.allowFullCanvas !== undefined ? !!o.allowFullCanvas : !!aiRuntime.autoFullCanvas;
  const maxResolution = typeof captureMaxEdge === 'function' ? captureMaxEdge() : 2048;
  const fail = (result) => {
    stop();
    if (window.ERR && typeof ERR.fromLinkResult === 'function') {
      try { ERR.fromLinkResult(result, { stage: 'capture', taskId: o.ownerTaskId || '' }); } catch (_) {}
    } else {
      aiAddLog('加载 PS 图片失败：' + (typeof linkResultMessage === 'function' ? linkResultMessage(result) : '执行失败'), 'error');
    }
    status('加载 PS 图片失败（详情看报错卡）');
    if (typeof onError === 'function') { try { onError(result); } catch (_) {} }
  };
  if (typeof linkQueue !== 'function') { fail({ success: false, action: 'ps.selection.capture', error: { code: 'BRIDGE_UNAVAILABLE', message: 'Photoshop 链路不可用' } }); return; }
  Promise.resolve(linkQueue('ps.selection.capture', { allowFullCanvas, maxResolution, antiMode: mode }, {
    after: (data) => {
      stop();
      const cap = Object.assign({}, data && typeof data === 'object' ? data : {}, { antiMode: mode });
      if (owned()) {
        aiRuntime.capture = cap;
        aiRuntime.captureSnapshot = aiCaptureSnapshot(cap, mode);
      }
      status('已抓取 ' + aiNum(cap.width, 0) + '×' + aiNum(cap.height, 0) + ' · ' + aiModeLabel(mode));
      aiAddLog('已加载 Photoshop 图片 · ' + aiStr(cap.docName) + ' · ' + aiModeLabel(mode));
      if (typeof after === 'function') after(cap);
    },
    afterError: (result) => fail(Object.assign({ action: 'ps.selection.capture' }, result || {})),
  })).catch((e) => fail({ success: false, action: 'ps.selection.capture', error: { code: 'BRIDGE_UNAVAILABLE', message: aiErrText(e) } }));
}

function presetTitleNow() {
  const ui = aiPresetUi();
  if (!ui || typeof ui.getPresetOrigin !== 'function') return aiStr(aiRuntime.presetTitle);
  try {
    const origin = ui.getPresetOrigin() || {};
    const title = aiStr(origin.title).trim();
    if (!title) return '';
    let edited = !!origin.edited;
    if (!edited && typeof ui.getPromptText === 'function') edited = aiStr(aiRuntime.prompt) !== aiStr(ui.getPromptText());
    return edited ? title + ' · 已改' : title;
  } catch (_) { return aiStr(aiRuntime.presetTitle); }
}

function aiCurrentPromptPreset() {
  const ui = aiPresetUi();
  if (!ui) return null;
  try { if (typeof ui.getToolPreset === 'function' && ui.getToolPreset()) return null; } catch (_) {}
  const id = ui.prompt && ui.prompt.presetId;
  if (!id || !window.PRESETS || typeof PRESETS.presetById !== 'function') return null;
  try { return PRESETS.presetById(id) || null; } catch (_) { return null; }
}
function aiWorkflowSnapshot() {
  const s = aiSettings();
  const preset = aiCurrentPromptPreset();
  const ui = aiPresetUi();
  let history = null;
  if (ui && typeof ui.captureFieldHistory === 'function') {
    try { history = ui.captureFieldHistory({ presetId: preset ? preset.id : '', text: aiRuntime.prompt, workflowParameters: aiClonePlain(aiRuntime.workflowParameters) }); } catch (_) { history = null; }
  }
  return {
    workflowPreset: preset && (preset.workflow || preset.forgeWorkflow) ? aiClonePlain(preset) : null,
    preActionPreset: preset ? aiClonePlain(preset) : null,
    workflowSource: s.workflowSource, imageComputeSource: s.imageComputeSource,
    fieldHistorySnapshot: history,
    workflowParameters: aiClonePlain(aiRuntime.workflowParameters || {}) || {},
    workflowPresetId: aiStr(aiRuntime.workflowPresetId) || (preset ? aiStr(preset.id) : ''),
    comfyUrl: s.comfyUrl, comfyKey: s.comfyKey, runninghubUrl: s.runninghubUrl, runninghubKey: s.runninghubKey,
  };
}

// ── Request building ──
// Built by generation/request-payload.js; the funnel, the compute entry and the tests call these names.
K4RequestPayload.configure({
  aiRuntime, aiStr,
  AI_SIZES: () => AI_SIZES, AI_SIZE_SUFFIX: () => AI_SIZE_SUFFIX, aiSessionSecrets: () => aiSessionSecrets,
});
function ajiModelId(...args) { return K4RequestPayload.ajiModelId(...args); }
function modelForRequest(...args) { return K4RequestPayload.modelForRequest(...args); }
function aiPayload(...args) { return K4RequestPayload.aiPayload(...args); }

// ═══ Restoring returned images ══════════════════════════════════════════════════════

function isDebugOn() { return aiSettings().debugMode === true; }
const aiDbgPending = new Map();
// Per kind, messages within 700 ms merge into one toast: debug toasts must never push real
// error cards off the four-level stack.
function dbg(kind, message, level) {
  if (!isDebugOn()) return;
  const text = '[' + aiStr(kind) + '] ' + aiStr(message);
  console.log('[调试] ' + text);
  const k = aiStr(kind);
  const held = aiDbgPending.get(k);
  if (held) { held.text = text; held.level = level; return; }
  const entry = { text, level };
  aiDbgPending.set(k, entry);
  setTimeout(() => {
    aiDbgPending.delete(k);
    if (isDebugOn() && typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') { try { UI.toast(entry.text, entry.level || 'info', 1800); } catch (_) {} }
  }, 700);
}

// The engine's own Base64 decoder where it has one: a capture is tens of megabytes of text, and
// the character loop held the page's thread for a tenth of a second and more each time. Both
// skip white space and refuse what is not Base64.
// The files the relay kept of a call's answers, let go where no restore will read them.
function aiReleaseKeptAnswers(result) {
  const ids = (result && Array.isArray(result.results) ? result.results : []).map((r) => aiStr(r && r.keptImage && r.keptImage.id)).filter(Boolean);
  if (ids.length && window.uiwin && uiwin.link && typeof uiwin.link.releaseKept === 'function') uiwin.link.releaseKept(ids);
}
function aiImageBytes(text) {
  // An image already read as bytes (a file the program kept) is itself.
  if (text instanceof Uint8Array) return text;
  const body = aiStr(text).replace(/^data:[^,]*,/, '');
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(body);
  const bin = atob(body.replace(/\s+/g, ''));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
async function aiDecodeToCanvas(text, mime) {
  let bmp;
  try {
    const blob = new Blob([aiImageBytes(text)], { type: mime || 'image/png' });
    bmp = await createImageBitmap(blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  } catch (_) { throw aiError('还原图片解码失败', 'AI_RESTORE_FAILED'); }
  try {
    const w = bmp.width, h = bmp.height;
    if (!(w > 0) || !(h > 0)) throw aiError('还原图片尺寸无效', 'AI_RESTORE_FAILED');
    let c;
    if (typeof OffscreenCanvas === 'function') c = new OffscreenCanvas(w, h);
    else { c = document.createElement('canvas'); c.width = w; c.height = h; }
    const ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(bmp, 0, 0);
    return { canvas: c, ctx, width: w, height: h };
  } finally { if (typeof bmp.close === 'function') bmp.close(); }
}

// max + min − c turns the hue by 180° and keeps lightness; the transform is its own inverse,
// so the plug-in and this page run the same one. Mode 2 also flips the rows.
function aiUndoAntiTruncation(data, width, height, mode) {
  for (let i = 0; i < data.length; i += 4) {
    const r = data[i], g = data[i + 1], b = data[i + 2];
    const s = Math.max(r, g, b) + Math.min(r, g, b);
    data[i] = s - r; data[i + 1] = s - g; data[i + 2] = s - b;
  }
  if (mode === 2) {
    const row = width * 4;
    const tmp = new Uint8ClampedArray(row);
    for (let y = 0; y < Math.floor(height / 2); y++) {
      const a = y * row, b = (height - 1 - y) * row;
      tmp.set(data.subarray(a, a + row));
      data.copyWithin(a, b, b + row);
      data.set(tmp, b);
    }
  }
  return data;
}

// ── Result intake: colour match, restore gate, progress, status line and badges ──
// Held by generation/result-intake.js; the funnel, the return and the task view call these names.
K4ResultIntake.configure({
  aiRuntime, aiStr, aiNum, aiErrText,
  taskAccountEpoch: () => taskAccountEpoch,
});
function aiNewCanvas(...args) { return K4ResultIntake.aiNewCanvas(...args); }
function aiCanvasToPngBlob(...args) { return K4ResultIntake.aiCanvasToPngBlob(...args); }
function aiRgbaToPngBlob(...args) { return K4ResultIntake.aiRgbaToPngBlob(...args); }
function aiPngBlobToRgba(...args) { return K4ResultIntake.aiPngBlobToRgba(...args); }
function aiColorMatchCanvas(...args) { return K4ResultIntake.aiColorMatchCanvas(...args); }
function aiRestoreImage(...args) { return K4ResultIntake.aiRestoreImage(...args); }
function restoreGate(...args) { return K4ResultIntake.restoreGate(...args); }
function aiAccountId(...args) { return K4ResultIntake.aiAccountId(...args); }
function aiSourceEpoch(...args) { return K4ResultIntake.aiSourceEpoch(...args); }
function aiRestoreTaskImage(...args) { return K4ResultIntake.aiRestoreTaskImage(...args); }
function aiIsCurrent(...args) { return K4ResultIntake.aiIsCurrent(...args); }
function aiShotsWith(...args) { return K4ResultIntake.aiShotsWith(...args); }
function aiHandleProgress(...args) { return K4ResultIntake.aiHandleProgress(...args); }
const ASPECT_TOLERANCE = K4ResultIntake.ASPECT_TOLERANCE;
const jobView = K4ResultIntake.jobView;
// The task stack's status line looks for this on window.
window.jobView = jobView;
K4ResultIntake.install();

// ═══ The generation funnel ══════════════════════════════════════════════════════════

const AI_RERUN_EXCLUDED = Object.freeze(['taskId', 'apiKey', 'comfyKey', 'runninghubKey', 'capture', 'captureSnapshot', 'fieldHistorySnapshot', 'preActionPreset',
  'outputs', 'errors', 'queue', 'running', 'currentTaskId', 'activePhase', 'activeTasks', 'status', 'progress', 'logs', 'lastPlan', 'appendTo']);
// Exclusion, not selection: a new request field is never silently lost on a rerun.
function aiRerunRecipeOf(request, autoReturn) {
  const config = {};
  for (const [k, v] of Object.entries(request || {})) if (!AI_RERUN_EXCLUDED.includes(k)) config[k] = v;
  return { config, autoReturn: !!autoReturn };
}

function aiCloudProgressPatch(value, withPct) {
  const p = value && typeof value === 'object' ? value.cloudProgress : null;
  if (!p || typeof p !== 'object') return {};
  const max = aiNum(p.max, 0), val = aiNum(p.value, 0);
  let fraction = aiNum(p.fraction, NaN);
  if (!Number.isFinite(fraction)) fraction = max > 0 ? val / max : 0;
  fraction = Math.max(0, Math.min(1, fraction));
  const patch = { cloudLive: fraction, cloudSteps: max > 0 ? { value: val, max, label: aiStr(p.label) } : null };
  if (withPct) patch.pct = Math.min(99, Math.round(fraction * 100));
  return patch;
}

function aiTaskContextGuard(task) {
  const account = aiAccountId();
  const epoch = aiSourceEpoch();
  const id = task ? task.taskId || task.id : '';
  return () => aiAccountId() === account && aiSourceEpoch() === epoch && !!task && typeof taskById === 'function' && taskById(id) === task;
}
function aiDetachedTransfer(submitted, result) {
  return {
    ok: false, code: 'AI_CONTEXT_CHANGED', detached: true, submitted: !!submitted,
    error: submitted ? '账号或任务已变化，已停止后续处理；已发送的 Photoshop 操作可能已完成' : '账号或任务已变化，未向 Photoshop 发送操作',
    outcomeUnknown: !!submitted && !(result && result.ok), result,
  };
}

function aiSignedIn() {
  try { return !!(window.K4Backend && typeof K4Backend.state === 'function' && K4Backend.state().signedIn); } catch (_) { return false; }
}
// ── GRS channel and platform billing ──
// Held by generation/grs-billing.js; the funnel, the settings and the confirmations call these names.
K4GrsBilling.configure({
  aiRuntime, aiStr, aiNum, aiErrText,
  GRS_RELAY_DEFAULT_URL: () => GRS_RELAY_DEFAULT_URL,
});
function aiBackend(...args) { return K4GrsBilling.aiBackend(...args); }
function aiProviderReady(...args) { return K4GrsBilling.aiProviderReady(...args); }
function aiAttachGrsKey(...args) { return K4GrsBilling.aiAttachGrsKey(...args); }
function aiReportGrsAttempts(...args) { return K4GrsBilling.aiReportGrsAttempts(...args); }
function refreshGrsQuota(...args) { return K4GrsBilling.refreshGrsQuota(...args); }
function aiPlatformRoute(...args) { return K4GrsBilling.aiPlatformRoute(...args); }
function aiPreparePlatformTask(...args) { return K4GrsBilling.aiPreparePlatformTask(...args); }
function billingNoRefundText(...args) { return K4GrsBilling.billingNoRefundText(...args); }
K4GrsBilling.install();

const aiMbOf = (text) => (aiStr(text).length / 1048576).toFixed(1) + ' MB';
function aiFailureContext(payload) {
  const refs = Array.isArray(payload.refImages) ? payload.refImages : [];
  const refChars = refs.reduce((n, r) => n + aiStr(r && (r.imageBase64 || r.base64)).length, 0);
  const snap = payload.captureSnapshot || {};
  return {
    '模型': payload.model, '尺寸': payload.size, '比例': payload.aspectRatio, '张数': payload.batch,
    '输入图尺寸': snap.width && snap.height ? snap.width + '×' + snap.height : '',
    '输入图大小': aiMbOf(payload.inputImageBase64),
    '参考图': refs.length ? refs.length + ' 张 · ' + (refChars / 1048576).toFixed(1) + ' MB' : '无',
    '这次发出去': ((aiStr(payload.inputImageBase64).length + refChars) / 1048576).toFixed(1) + ' MB',
  };
}

function aiStampRegion(shot, snap) {
  const s = snap || {};
  return Object.assign({}, shot, { regionDocId: s.docId, regionDocName: aiStr(s.docName), regionSelection: s.selection ? aiClonePlain(s.selection) : null, regionDocWidth: s.docWidth, regionDocHeight: s.docHeight });
}

async function aiGenerateNow(snapshot, options) {
  const opts = options && typeof options === 'object' ? options : {};
  const account = aiAccountId();
  const epoch = aiSourceEpoch();
  const contextSame = () => aiAccountId() === account && aiSourceEpoch() === epoch;
  const guard = () => {
    if (!contextSame()) throw aiError('账号已切换，旧生成任务已停止', 'AI_CONTEXT_CHANGED');
    if (typeof opts.guard === 'function') opts.guard();
  };
  let projectId = '';
  try { const q = window.K4ProjectSchedule && typeof K4ProjectSchedule.quickState === 'function' ? K4ProjectSchedule.quickState() : null; projectId = q && q.projectId ? aiStr(q.projectId) : ''; } catch (_) { projectId = ''; }

  const req = Object.assign({}, snapshot && typeof snapshot === 'object' ? snapshot : aiTempSnapshot());
  const taskId = aiStr(req.taskId) || aiNewTaskId('ai');
  req.taskId = taskId;
  const recipe = aiRerunRecipeOf(req, opts.autoReturn);
  let task = typeof taskById === 'function' ? taskById(taskId) || null : null;
  let stage = 'prepare';
  let payload = null;
  let appendTo = aiStr(req.appendTo);
  let slotBase = 0, groupBatch = 1;
  let shared = false;
  let groupSettled = false;
  let workflow = false;
  let qwen = false;
  const settleGroup = () => {
    if (!shared || groupSettled || !task) return aiNum(task && task._appendLeft, 0);
    groupSettled = true;
    task._appendLeft = Math.max(0, aiNum(task._appendLeft, 1) - 1);
    return task._appendLeft;
  };

  try {
    // References: the model may have changed since the images were added.
    if (Array.isArray(req.referenceAssets) && req.referenceAssets.length && window.K4PresetReferences && typeof K4PresetReferences.payload === 'function') {
      try { req.refImages = await K4PresetReferences.payload(req.referenceAssets); } catch (e) { throw Object.assign(e instanceof Error ? e : aiError(aiErrText(e)), { code: (e && e.code) || 'PRESET_REFERENCE_FAILED', _references: true }); }
      guard();
    }
    const refs = Array.isArray(req.refImages) ? req.refImages : [];
    workflow = aiIsWorkflowRequest(req);
    if (refs.length && window.K4ReferenceGate && typeof K4ReferenceGate.check === 'function') {
      const verdict = K4ReferenceGate.check({ protocol: req.protocol, model: req.model, modelName: req.modelName || req.model, workflow: workflow ? aiStr(req.workflowSource) || 'local' : '', count: refs.length }) || {};
      const max = aiNum(verdict.max, Infinity);
      if (max < refs.length) throw Object.assign(aiError(aiStr(verdict.reason) + '。请先在参考图弹窗里删掉 ' + (refs.length - max) + ' 张再生成', 'PRESET_REFERENCE_FAILED'), { _references: true });
    }

    let snap = aiCaptureSnapshot(req.captureSnapshot || req.capture, req.antiMode);
    req.captureSnapshot = snap;
    if (snap && aiSlimChannelAllowed(req) && aiSlimWorthTrying(snap)) {
      try { await aiSlimCaptureSnapshot(snap); } catch (_) { /* slimming never fails a task */ }
      guard();
    }

    qwen = aiWillQwen(req);
    let routed = req;
    if (qwen && typeof K4QwenMode.reroute === 'function') {
      try {
        const r = await K4QwenMode.reroute(req);
        routed = r && r.request ? r.request : r || req;
        for (const w of (r && Array.isArray(r.warnings) ? r.warnings : [])) aiAddLog(w, 'warn');
      } catch (e) { throw Object.assign(e instanceof Error ? e : aiError(aiErrText(e)), { code: (e && e.code) || 'QWEN_ROUTE_FAILED' }); }
      guard();
    }
    payload = aiPayload(routed);
    if (qwen && routed.qwenRequested) payload.batch = aiClampBatch(routed.qwenRequested);
    workflow = !!payload.workflow || aiIsWorkflowRequest(routed);

    const existed = !!task;
    guard();
    if (window.K4_RUNNINGHUB_OFF && ['rh', 'runninghub'].includes(aiStr(payload.provider).toLowerCase())) {
      stage = 'validate';
      throw aiError('RunningHub 还没接通，这条预设暂时用不了：换一条平台工作流或本地 ComfyUI 的预设', 'RUNNINGHUB_OFF');
    }

    // Shared cards: the group that finds no card creates it; the others append.
    if (appendTo && typeof taskById === 'function') {
      const host = taskById(appendTo);
      if (host) { task = host; shared = true; } else { payload.taskId = appendTo; shared = true; }
    }
    const creating = !task;
    if (!task) {
      task = makeGenerationTask(payload);
      addTask(task);
      const ui = aiPresetUi();
      if (req.fieldHistorySnapshot && ui && typeof ui.recordFieldHistory === 'function') { try { ui.recordFieldHistory(req.fieldHistorySnapshot); } catch (_) {} }
    }
    if (!task._rerun) task._rerun = recipe;
    if (qwen) Object.assign(task, { channelLabel: aiQwenChannelLabel(), connectionSlot: 'qwen', computeSource: window.K4QwenMode && typeof K4QwenMode.source === 'function' ? aiStr(K4QwenMode.source()) : task.computeSource });
    if (task.cancelRequested) throw aiError('已取消', 'AI_CANCELLED');
    const runId = aiStr(task.taskId);

    if (projectId && snap && snap.docId !== null && window.K4ProjectSchedule && typeof K4ProjectSchedule.projectIdForCapture === 'function') {
      const ask = Promise.race([Promise.resolve(K4ProjectSchedule.projectIdForCapture(snap, projectId)), new Promise((r) => setTimeout(() => r(''), 8000))]);
      ask.then((id) => {
        if (!id || !contextSame()) return;
        task.productProjectId = aiStr(id);
        historyRecordTask(task);
      }, () => {});
    }

    if (!shared || creating) task._restorations = new Map();
    task.preserveGeneratedAppearance = !!req.preserveGeneratedAppearance;
    if (req.colorToolRunId) task.colorToolRunId = req.colorToolRunId;
    if (req.referenceAssets) task.referenceAssets = req.referenceAssets;

    // Slots are allocated and written in one synchronous step, so concurrent groups of a
    // shared card never take the same ones.
    groupBatch = aiClampBatch(payload.batch);
    let shots = (Array.isArray(task.shots) ? task.shots : []).slice();
    if (shared) {
      const planned = Math.max(groupBatch, Math.trunc(aiNum(req.regionPlanSlots, 0)));
      slotBase = Number.isFinite(Number(req.regionSlotBase)) && req.regionSlotBase !== null && req.regionSlotBase !== '' ? Math.max(0, Math.trunc(Number(req.regionSlotBase))) : (creating ? 0 : shots.length);
      if (creating) shots = Array.from({ length: Math.max(planned, slotBase + groupBatch) }, () => ({ done: false }));
      while (shots.length < slotBase + groupBatch) shots.push({ done: false });
      for (let i = slotBase; i < slotBase + groupBatch; i++) shots[i] = aiStampRegion(shots[i], snap);
      task._appendLeft = aiNum(task._appendLeft, 0) + 1;
    } else {
      shots = Array.from({ length: groupBatch }, () => ({ done: false }));
    }
    const patch = { status: 'running', error: '', errorCode: '', cancelRequested: false, returnState: 'idle', shots, pct: 0 };
    patch.sub = '已抓取 Photoshop 图片 · 准备提交' + (shared && creating && aiNum(req.regionPlanSlots, 0) > 0 ? ' ' + shots.length + ' 区' : '');
    if (!shared || creating) {
      Object.assign(patch, {
        outputs: [], errors: [], captureSnapshot: snap ? Object.assign({}, snap, { selection: snap.selection ? aiClonePlain(snap.selection) : null }) : null,
        sourceDocId: snap ? snap.docId : null, sourceDocName: snap ? snap.docName : '', sourceSelection: snap && snap.selection ? aiClonePlain(snap.selection) : null,
        sourceImageBase64: snap ? snap.sourceImageBase64 : '', inputImageBase64: snap ? snap.inputImageBase64 : '', antiMode: payload.antiMode,
      });
    }
    delete task.cancelRequested;
    updateGenerationTask(task.id, patch);
    if ((!shared || creating) && snap && !task.sourceImgId && typeof registerTaskSourceImage === 'function') registerTaskSourceImage(task.taskId || task.id, snap.sourceImageBase64 || snap.inputImageBase64, snap.mime);
    if (!existed || !aiPhaseOf(runId)) aiMarkActive(runId, 'generate');

    stage = 'prepare';
    if (!workflow) {
      await aiAttachGrsKey(task, payload, req);
      guard();
      if (!qwen && !aiStr(payload.baseUrl).trim() && !aiStr(payload.endpoint).trim()) throw aiError('还没配生图服务：到设置卡「用哪家生图」填好地址和 API Key', 'AI_URL_MISSING');
      if (!aiStr(payload.prompt).trim()) throw aiError('请先填写提示词', 'AI_PROMPT_MISSING');
    }

    const s = aiSettings();
    if (typeof checkpointController !== 'undefined' && checkpointController && typeof checkpointController.beforeGeneration === 'function' && s.checkpointEnabled === true && !req.skipCheckpoint) {
      try {
        const r = await checkpointController.beforeGeneration({ docId: snap && snap.docId, docName: snap && snap.docName, cacheProject: task.cacheProject });
        if (r && r.created && r.checkpoint) { task.checkpointRef = r.checkpoint.cacheRef; aiAddLog('已保存完整画布检查点 · ' + aiNum(r.checkpoint.durationMs, 0) + ' 毫秒', 'success'); }
        else if (r && r.reason === 'unchanged') aiAddLog('距上次检查点画面没改过，这次不再重复保存');
      } catch (e) {
        const context = { '本次生成': e && e.checkpointSaved ? '继续执行；本次检查点已保存，容量清理未完成' : '继续执行；本次未新增检查点' };
        if (e && e.code === 'CHECKPOINT_CACHE_FAILED' && window.ERR && typeof ERR.cacheFailure === 'function') { try { ERR.cacheFailure('CHECKPOINT_CACHE_FAILED', { message: aiErrText(e), context }); } catch (_) {} }
        else aiReport((e && e.code) || 'CHECKPOINT_EXPORT_FAILED', { message: aiErrText(e), context, taskId: runId });
      }
      guard();
      if (task.cancelRequested) throw aiError('已取消', 'AI_CANCELLED');
    }

    if (!workflow) { aiPreparePlatformTask(task, payload); guard(); }

    if (!workflow && !qwen && s.refSquarePad !== false && Array.isArray(payload.refImages) && payload.refImages.length && window.K4RefSquarePad) {
      try {
        const first = await K4RefSquarePad.pad(payload.inputImageBase64, payload.inputMime);
        const padded = await K4RefSquarePad.padReferences(payload.refImages);
        guard();
        if (first.plan) { payload.inputImageBase64 = first.imageBase64; payload.inputMime = first.mime || 'image/png'; task._squarePad = first.plan; }
        payload.refImages = padded.refs;
        payload.aspectRatio = '1:1';
        const p = first.plan;
        aiAddLog('带参考图 · 补成正方形：图 1 ' + (p ? p.width + '×' + p.height + ' → ' + p.size + '×' + p.size + '（回图裁回原尺寸）' : '本来就是正方形') + ' · 参考图补了 ' + padded.padded + '/' + payload.refImages.length + ' 张 · 比例按 1:1 发');
      } catch (e) {
        if (e && e.code === 'AI_CONTEXT_CHANGED') throw e;
        throw aiError('补正方形失败：' + aiErrText(e) + '。可以到设置 → 抓图与出图，关掉「带参考图时自动补成正方形」再试', 'SQUARE_PAD_FAILED');
      }
    }

    // A cancel pressed while the key, the checkpoint or the padding was on its way: nothing may
    // go out (a proxy run would be billed for it).
    if (task.cancelRequested) throw aiError('已取消', 'AI_CANCELLED');
    stage = 'submit';
    const client = window.uiwin && uiwin.ai && typeof uiwin.ai.generate === 'function' ? uiwin.ai : null;
    if (!qwen && !workflow && !client) throw aiError('AI 主进程接口不可用', 'AI_BRIDGE_UNAVAILABLE');
    aiMarkActive(runId, 'generate');
    if (aiIsCurrent(task)) { aiRuntime.status = '排队中'; aiRuntime.progress = 0; aiRuntime.outputs = []; }
    aiAddLog('开始真实生成 · ' + payload.model + ' · ' + aiStr(payload.size) + ' · ' + aiStr(payload.aspectRatio));
    stage = 'generate';
    task._grsSubmitted = true;

    let result;
    if (qwen) {
      result = await K4QwenMode.generate(payload, {
        guard,
        confirm: opts.confirm,
        progress: (v) => { const st = v && v.status ? aiStr(v.status) : '处理中'; updateGenerationTask(task.id, Object.assign({ sub: st }, aiCloudProgressPatch(v, false))); },
        onImage: async (img) => {
          const rec = await aiRestoreTaskImage(task, img);
          const next = aiShotsWith(task, rec.index, { done: true, imgId: rec.imgId, rawImgId: rec.rawImgId || '', baseImgId: rec.baseImgId || '', autoImgId: rec.imgId, autoVersion: rec.autoVersion, restoreState: 'done' });
          const done = next.filter((x) => x && x.done).length;
          updateGenerationTask(task.id, { shots: next, pct: Math.round(done * 100 / Math.max(1, payload.batch)), sub: '开源模型 · 已回 ' + done + '/' + payload.batch + ' 张' });
          return rec;
        },
      });
    } else if (workflow) {
      if (!window.K4Workflows || typeof K4Workflows.generate !== 'function') throw aiError('工作流模块没加载起来，重启软件再试', 'AI_BRIDGE_UNAVAILABLE');
      result = await K4Workflows.generate(payload, {
        guard,
        confirm: opts.confirm || (async (estimate) => {
          const points = estimate && estimate.points;
          if (points) { aiAddLog('平台工作流：本次预计扣 ' + points + ' 积分（' + payload.presetTitle + '）'); updateGenerationTask(task.id, { sub: '工作流 · 预计扣 ' + points + ' 积分' }); }
          return true;
        }),
        progress: (v) => { const st = aiStr(v && v.status) || '处理中'; updateGenerationTask(task.id, Object.assign({ sub: v && v.cloudProgress ? st : '工作流 · ' + st }, aiCloudProgressPatch(v, true))); },
      });
    } else {
      // The answer's images stay in the program until the restore reads them by id.
      result = await client.generate(Object.assign({}, payload, { indexOffset: slotBase, keepImages: true }));
    }
    try { guard(); } catch (e) {
      aiReleaseKeptAnswers(result);
      throw e;
    }
    const r = result && typeof result === 'object' ? result : { ok: false };
    if (!r.ok) {
      const first = (Array.isArray(r.errors) ? r.errors : [])[0] || {};
      throw aiError(aiStr(r.error) || '生成失败', aiStr(r.code) || aiStr(first.code), { httpStatus: first.httpStatus, serverBody: first.serverBody, cancelled: !!r.cancelled });
    }

    stage = 'restore';
    const restored = [];
    const errors = [];
    for (const img of Array.isArray(r.results) ? r.results : []) {
      const index = Math.trunc(aiNum(img && img.index, 0)) + (qwen ? 0 : slotBase);
      try {
        const rec = await aiRestoreTaskImage(task, Object.assign({}, img, { index }));
        if (rec && rec.restoreState === 'done' && rec.imgId) restored.push(rec);
        else errors.push({ index, message: '还原失败：没有图片', code: 'AI_RESTORE_FAILED', stage: 'restore' });
      } catch (e) {
        if (e && e.code === 'AI_CONTEXT_CHANGED') throw e;
        errors.push({ index, message: '还原失败：' + aiErrText(e), code: 'AI_RESTORE_FAILED', stage: 'restore' });
      }
    }
    guard();
    const shiftErrors = shared && (qwen || workflow);
    for (const e of Array.isArray(r.errors) ? r.errors : []) errors.push(Object.assign({}, e, { index: aiNum(e.index, 0) + (shiftErrors ? slotBase : 0) }));
    const outputs = restored.map((x) => ({ index: x.index, imgId: x.imgId, rawImgId: x.rawImgId || '', baseImgId: x.baseImgId || '', autoVersion: x.autoVersion, restoreState: 'done' }));
    const allOutputs = shared ? (Array.isArray(task.outputs) ? task.outputs : []).concat(outputs) : outputs;
    const allErrors = shared ? (Array.isArray(task.errors) ? task.errors : []).concat(errors) : errors;

    const highest = restored.reduce((m, x) => Math.max(m, x.index + 1), 0);
    const count = Math.max((task.shots || []).length, slotBase + groupBatch, highest);
    const byIndex = new Map(restored.map((x) => [x.index, x]));
    const errByIndex = new Map(errors.map((x) => [x.index, x]));
    const next = [];
    for (let i = 0; i < count; i++) {
      const old = (task.shots || [])[i] || { done: false };
      const rec = byIndex.get(i);
      if (rec) {
        next.push(Object.assign({}, old, { done: true, error: '', errorInfo: null, imgId: old.imgId && old.restoreState === 'done' && old.imgId !== rec.imgId && old.imgId === rec.baseImgId ? old.imgId : rec.imgId, rawImgId: rec.rawImgId || '', baseImgId: rec.baseImgId || '', autoImgId: rec.imgId, colorImgId: rec.imgId, autoVersion: rec.autoVersion, restoreState: 'done' }));
      } else if (old.done && old.imgId) next.push(old);
      else if (shared && (i < slotBase || i >= slotBase + groupBatch)) next.push(old);
      else {
        const err = errByIndex.get(i);
        next.push(Object.assign({}, old, { done: false, imgId: '', error: err ? aiStr(err.message) : '', restoreState: err ? 'failed' : old.restoreState }));
      }
    }
    const cancelled = !!task.cancelRequested || !!r.cancelled;
    const doneCount = next.filter((x) => x && x.done && x.imgId).length;
    if (shared) {
      const left = settleGroup();
      if (left > 0) {
        updateGenerationTask(task.id, { status: cancelled ? 'cancelled' : 'running', outputs: allOutputs, errors: allErrors, shots: next, pct: Math.round(allOutputs.length * 100 / Math.max(1, next.length)), sub: (cancelled ? '已取消 · ' : '已完成 ') + allOutputs.length + '/' + next.length + ' 张 · 还有 ' + left + ' 组在算' });
        return { ok: true, taskId: runId, results: restored, errors, appendedOutputs: outputs, appended: true, pending: left };
      }
    }
    const wantReturn = !cancelled && !task.backgrounded && allOutputs.length > 0 && !!opts.autoReturn;
    if (task.backgrounded && allOutputs.length) aiAddLog('后台算完了 ' + allOutputs.length + ' 张 · 这批不会自动传回，请在任务卡或缩略图上手动传');
    const status = cancelled ? 'cancelled' : wantReturn ? 'running' : allOutputs.length ? 'done' : 'failed';
    const sub = cancelled ? '已取消 · 保留 ' + doneCount + ' 张' : '生成完成 · ' + allOutputs.length + '/' + next.length + ' 张';
    const finalPatch = { status, outputs: allOutputs, errors: allErrors, shots: next, pct: 100, sub, stage: status === 'failed' ? 'restore' : task.stage };
    if (status === 'failed') Object.assign(finalPatch, { error: (errors[0] && errors[0].message) || '没有可用的生成结果', errorCode: (errors[0] && errors[0].code) || 'AI_NO_IMAGE_RETURNED' });
    updateGenerationTask(task.id, finalPatch);
    if (aiIsCurrent(task)) { aiRuntime.outputs = allOutputs; aiRuntime.progress = 100; aiRuntime.status = sub; }
    const ownGuard = aiTaskContextGuard(task);
    if (!wantReturn && !cancelled && typeof playTaskResultSound === 'function') { try { playTaskResultSound(task, ownGuard, { total: next.length, ok: allOutputs.length }); } catch (_) {} }
    if (cancelled) return { ok: false, taskId: runId, error: '已取消', code: 'AI_CANCELLED', cancelled: true, results: restored, errors, appendedOutputs: outputs };
    if (!allOutputs.length) return { ok: false, taskId: runId, error: '没有可用的生成结果', errors, results: [], appendedOutputs: outputs };
    if (wantReturn) {
      stage = 'transfer';
      aiMarkActive(runId, 'transfer');
      const sent = await aiTransfer(task);
      aiMarkActive(runId, 'generate');
      // The images are good whatever the return did; a failed return says so on its own.
      if (ownGuard()) {
        if (task.status === 'running') updateGenerationTask(task.id, { status: 'done', sub });
        if (typeof playTaskResultSound === 'function') { try { playTaskResultSound(task, ownGuard, { total: next.length, ok: allOutputs.length }); } catch (_) {} }
      }
      if (sent && sent.ok === false && sent.code !== 'AI_TRANSFER_PREPARE_FAILED') return { ok: false, taskId: runId, error: aiStr(sent.error) || '传回失败', code: sent.code, results: restored, errors };
    }
    return { ok: true, taskId: runId, results: restored, errors, appendedOutputs: outputs };
  } catch (e) {
    const code = aiStr(e && e.code);
    const message = aiErrText(e) || '生成失败';
    if (code === 'AI_CONTEXT_CHANGED' || code === 'ASSISTANT_SESSION_CHANGED' || !contextSame()) {
      return { ok: false, taskId, cancelled: true, code: code || 'AI_CONTEXT_CHANGED', error: message, results: [], errors: [] };
    }
    if (typeof opts.guard === 'function' && task) {
      let tripped = false;
      try { opts.guard(); } catch (_) { tripped = true; }
      if (tripped) {
        settleGroup();
        updateGenerationTask(task.id, { status: 'cancelled', sub: '已停止' });
        return { ok: false, taskId, cancelled: true, code: code || 'AI_CANCELLED', error: message, results: [], errors: [] };
      }
    }
    const cancelled = !!(task && task.cancelRequested) || message === '已取消' || !!(e && e.cancelled);
    const finalMessage = cancelled ? '已取消' : message;
    const finalCode = cancelled ? 'AI_CANCELLED' : code || 'AI_TASK_FAILED';
    if (e && e._references && window.K4PresetReferences && typeof K4PresetReferences.report === 'function') { try { K4PresetReferences.report(e); } catch (_) {} }
    if (!task) {
      aiReport(finalCode, { message: finalMessage, stage, taskId });
      return { ok: false, taskId, code: finalCode, error: finalMessage, cancelled, results: [], errors: [] };
    }
    const errEntry = { index: -1, message: finalMessage, code: finalCode, stage };
    const errors = (Array.isArray(task.errors) ? task.errors : []).concat([errEntry]);
    const left = shared ? settleGroup() : 0;
    const outputs = Array.isArray(task.outputs) ? task.outputs : [];
    const shots = (Array.isArray(task.shots) ? task.shots : []).map((sh, i) => {
      if (!sh || sh.done || (shared && (i < slotBase || i >= slotBase + groupBatch))) return sh;
      return cancelled ? sh : Object.assign({}, sh, { done: false, imgId: '', error: finalMessage, restoreState: 'failed', errorInfo: typeof taskErrorInfo === 'function' ? taskErrorInfo(finalMessage, stage, finalCode) : null });
    });
    if (shared && left > 0) {
      updateGenerationTask(task.id, { status: 'running', errors, shots, sub: '已完成 ' + outputs.length + '/' + shots.length + ' 张 · 还有 ' + left + ' 组在算，其中有失败组（点「重试缺少结果」）' });
    } else if (cancelled) {
      const kept = shots.filter((x) => x && x.done && x.imgId).length;
      updateGenerationTask(task.id, { status: 'cancelled', errors, shots, stage, errorCode: finalCode, sub: '已取消 · 保留 ' + kept + ' 张' });
    } else {
      // The failure report below is the one card; the task layer must not raise another.
      task._errorReported = true;
      updateGenerationTask(task.id, { status: 'failed', errors, shots, stage, errorCode: finalCode, error: finalMessage, errorInfo: typeof taskErrorInfo === 'function' ? taskErrorInfo(finalMessage, stage, finalCode) : undefined });
    }
    if (aiIsCurrent(task)) aiRuntime.status = (cancelled ? '已取消' : '失败') + ' · ' + (window.ERR && typeof ERR.stageLabel === 'function' ? ERR.stageLabel(stage) : stage) + '（详情看报错卡）';
    if (cancelled) aiAddLog('已取消 · ' + runLabel(task));
    else {
      aiAddLog('生成失败 · ' + finalMessage, 'error');
      const p = payload || {};
      const slot = aiStr(p.connectionSlot || task.connectionSlot);
      if (window.ERR && typeof ERR.reportGenerateFailure === 'function') {
        Promise.resolve(ERR.reportGenerateFailure(e, {
          stage, taskId: aiStr(task.taskId), code: finalCode, modelForeign: aiModelForeignReason(slot, p.model), url: aiStr(p.endpoint) || aiStr(p.baseUrl),
          httpStatus: e && e.httpStatus, resolveKey: ['task:' + task.id], context: Object.assign(payload ? aiFailureContext(payload) : {}, e && e.context && typeof e.context === 'object' ? e.context : {}),
        })).catch(() => {});
      } else aiReport(finalCode, { message: finalMessage, stage, taskId: aiStr(task.taskId), context: e && e.context && typeof e.context === 'object' ? e.context : undefined });
      if (!(e && e.httpStatus) && (slot === 'aji' || slot === 'momo') && stage === 'generate' && typeof providerLinesMaybeRace === 'function') { try { providerLinesMaybeRace(true); } catch (_) {} }
    }
    return { ok: false, taskId, code: finalCode, error: finalMessage, cancelled, results: [], errors };
  } finally {
    if (task) delete task._restorations;
    if (!shared || !task || aiNum(task._appendLeft, 0) === 0) aiSessionSecrets.delete(taskId);
    if (contextSame()) {
      if (task) { try { aiReportGrsAttempts(task, payload); } catch (_) {} }
      if (!shared || !task || aiNum(task._appendLeft, 0) === 0) aiMarkInactive(task ? task.taskId : taskId);
      aiRefreshSoon();
    }
  }
}
function runLabel(task) { return aiStr(task && (task.label || task.taskId)); }

// ── Compute entry: interactive start, return preparation, the press and its gates ──
// Held by generation/compute-entry.js; the names below are the ones the cards, the shortcuts,
// the task view and the workspaces call.
K4ComputeEntry.configure({
  aiRuntime, aiStr, aiNum, aiErrText, detailEl,
  // Values of later parts, read when a press or a key needs them.
  aiSessionSecrets: () => aiSessionSecrets, checkpointController: () => checkpointController,
  SHORTCUT_SETTING_KEYS: () => SHORTCUT_SETTING_KEYS, cycleProvider: () => cycleProvider,
  shortcutGlobalOk: () => shortcutGlobalOk, shortcutCollapseGlobalOk: () => shortcutCollapseGlobalOk,
  shortcutProviderGlobalOk: () => shortcutProviderGlobalOk,
});
function aiBeginImmediate(...args) { return K4ComputeEntry.aiBeginImmediate(...args); }
function aiGenerate(...args) { return K4ComputeEntry.aiGenerate(...args); }
function aiFull(...args) { return K4ComputeEntry.aiFull(...args); }
function aiCancelTask(...args) { return K4ComputeEntry.aiCancelTask(...args); }
function aiTransfer(...args) { return K4ComputeEntry.aiTransfer(...args); }
function gateFirstRun(...args) { return K4ComputeEntry.gateFirstRun(...args); }
function runNow(...args) { return K4ComputeEntry.runNow(...args); }
function generationRunNow(...args) { return K4ComputeEntry.generationRunNow(...args); }
function aiOverlayOpen(...args) { return K4ComputeEntry.aiOverlayOpen(...args); }
function aiInstallShortcutFallback(...args) { return K4ComputeEntry.aiInstallShortcutFallback(...args); }
K4ComputeEntry.install();
// ── Reference images ──
// Drawn and bound by generation/reference-controls.js; the names below are the ones the panel,
// the shortcuts and the preset cards call.
K4ReferenceControls.configure({
  aiRuntime, aiStr, aiNum, aiErrText,
  // The big view of a reference is the image viewer, whose state the task view keeps.
  viewerShown: () => { viewerOpen = true; bigTask = null; },
});
function aiSetRefImages(...args) { return K4ReferenceControls.aiSetRefImages(...args); }
function referenceCaptureSelection(...args) { return K4ReferenceControls.referenceCaptureSelection(...args); }
function referenceHotkey(...args) { return K4ReferenceControls.referenceHotkey(...args); }
function referenceSnipDone(...args) { return K4ReferenceControls.referenceSnipDone(...args); }
function generationReferencePreview(...args) { return K4ReferenceControls.generationReferencePreview(...args); }
function referenceFillPreview(...args) { return K4ReferenceControls.referenceFillPreview(...args); }
function referenceControlsMarkup(...args) { return K4ReferenceControls.referenceControlsMarkup(...args); }
function referenceFillControls(...args) { return K4ReferenceControls.referenceFillControls(...args); }
function referenceSaveToPreset(...args) { return K4ReferenceControls.referenceSaveToPreset(...args); }
function bindReferenceControls(...args) { return K4ReferenceControls.bindReferenceControls(...args); }
function referenceOpenView(...args) { return K4ReferenceControls.referenceOpenView(...args); }
function referenceHoldPreview(...args) { return K4ReferenceControls.referenceHoldPreview(...args); }
function referenceLeavePreview(...args) { return K4ReferenceControls.referenceLeavePreview(...args); }
// ── Generation panel, task controls and the card's own queue ──
// Drawn and bound by generation/generation-panel.js; the names below are the ones the task
// stack, the batch queue, the big page and the tests call.
K4GenerationPanelView.configure({
  aiRuntime, aiStr, aiNum, aiErrText, ANTI_MODE_TIP,
  aiSessionSecrets: () => aiSessionSecrets,
});
function aiTaskOf(...args) { return K4GenerationPanelView.aiTaskOf(...args); }
function aiFinishEarly(...args) { return K4GenerationPanelView.aiFinishEarly(...args); }
function aiCancel(...args) { return K4GenerationPanelView.aiCancel(...args); }
function aiEnqueue(...args) { return K4GenerationPanelView.aiEnqueue(...args); }
function aiRunQueue(...args) { return K4GenerationPanelView.aiRunQueue(...args); }
function generationPanelForZone(...args) { return K4GenerationPanelView.generationPanelForZone(...args); }
function aiShortcutTitle(...args) { return K4GenerationPanelView.aiShortcutTitle(...args); }
function renderGenerationPanel(...args) { return K4GenerationPanelView.renderGenerationPanel(...args); }
function bindGenerationDetail(...args) { return K4GenerationPanelView.bindGenerationDetail(...args); }
function aiHelp(...args) { return K4GenerationPanelView.aiHelp(...args); }
function aiSelectOptions(...args) { return K4GenerationPanelView.aiSelectOptions(...args); }
function bindAiDetail(...args) { return K4GenerationPanelView.bindAiDetail(...args); }
// ── Generation card page ──
// Drawn by generation/generation-page.js; the zone's mount and the panel's global stay here.
K4GenerationPage.configure({
  aiRuntime, aiStr, aiErrText, ANTI_MODE_TIP,
});
function renderGenerationPage(...args) { return K4GenerationPage.renderGenerationPage(...args); }
function generationRenderZone(...args) { return K4GenerationPage.generationRenderZone(...args); }
const GENERATION_TABS = K4GenerationPage.GENERATION_TABS;
const GENERATION_ZONE_SECTION = K4GenerationPage.GENERATION_ZONE_SECTION;
function generationCardMount() {
  if (generationCard) return generationCard;
  const zone = document.getElementById('generationZone');
  if (!zone) return null;
  let open = false;
  let section = 'run';
  const anchorOf = (id) => Array.from(zone.querySelectorAll('[data-sec-anchor]')).find((n) => n.dataset.secAnchor === id) || null;
  const scrollToAnchor = (id, smooth) => {
    const node = anchorOf(id);
    if (!node) return false;
    if (typeof node.scrollIntoView === 'function') node.scrollIntoView({ block: 'start', behavior: smooth ? 'smooth' : 'auto' });
    return true;
  };
  generationCard = {
    isOpen: () => open,
    open(target) {
      if (typeof target === 'string' && GENERATION_ZONE_SECTION.includes(target)) section = target;
      if (!open || !zone.querySelector('[data-generation-page]')) generationRenderZone(zone);
      open = true;
      scrollToAnchor(section, false);
    },
    close() { open = false; },
    currentTab: () => section,
    scrollToAnchor,
  };
  return generationCard;
}
function generationOpenZone() {
  const mod = generationCardMount();
  if (!document.getElementById('generationZone') || !mod) return;
  if (!mod.isOpen()) mod.open();
  // Tasks and references may have changed while the zone was closed.
  zoneHostOpen('generationZone', mod, { refresh: aiRefreshInPlace, onError: (e) => aiReport('UI_ACTION_FAILED', { message: '生成卡：' + aiErrText(e) }) });
}
window.K4GenerationPanel = Object.assign(window.K4GenerationPanel || {}, { render: renderGenerationPanel, renderPage: renderGenerationPage, tabs: GENERATION_TABS });

// ── Return to Photoshop ──
// Sent by generation/photoshop-return.js; the compute entry and the preset cards call these names.
K4PhotoshopReturn.configure({
  aiStr, aiNum, aiErrText,
});
function aiLinkAction(...args) { return K4PhotoshopReturn.aiLinkAction(...args); }
function aiDocIdValue(...args) { return K4PhotoshopReturn.aiDocIdValue(...args); }
function aiTransferSend(...args) { return K4PhotoshopReturn.aiTransferSend(...args); }

// ═══ Rerun of a failed task ═════════════════════════════════════════════════════════
// Run by generation/task-rerun.js, of the page's rest (wired with the page's other modules); the
// task card's rerun button calls this name. A failed card restored at start can be pressed
// before the rest has run: the rerun waits for it.
async function aiTaskRerun() {
  if (!window.K4TaskRerun) await pageRestReady();
  if (!window.K4TaskRerun) throw aiError('重跑模块没载入，重启软件再试', 'TASK_RERUN_UNAVAILABLE');
  return K4TaskRerun;
}
async function aiRerunCapture(...args) { return (await aiTaskRerun()).aiRerunCapture(...args); }
async function aiRerunFailedTask(...args) { return (await aiTaskRerun()).aiRerunFailedTask(...args); }

// ═══ Detail and strength layers ═════════════════════════════════════════════════════
// Placed by generation/detail-layers.js; the task view and the return call these names.
K4DetailLayers.configure({
  aiStr, aiNum, aiErrText, ASPECT_TOLERANCE,
});
function aiSaveTaskbar(...args) { return K4DetailLayers.aiSaveTaskbar(...args); }
function applyDetailTier(...args) { return K4DetailLayers.applyDetailTier(...args); }
function autoDetailAfterTransfer(...args) { return K4DetailLayers.autoDetailAfterTransfer(...args); }
function applyTweenToPS(...args) { return K4DetailLayers.applyTweenToPS(...args); }
window.applyTweenToPS = applyTweenToPS;

// ── Between a return and the document: grouping, sounds, hover linkage, stamps, the sampler ──
const taskLayersMod = window.K4TaskLayers || null;
function tlSend(action, params) {
  if (typeof taskLinkOutcome === 'function') return taskLinkOutcome(action, params);
  return Promise.resolve({ ok: false, error: 'Photoshop 链路不可用', code: 'BRIDGE_UNAVAILABLE' });
}
function tlUpdate(task, patch) {
  const id = task && (task.id !== undefined ? task.id : task.taskId);
  return updateGenerationTask(id, patch) || (typeof taskById === 'function' ? taskById(id) : null) || task;
}
function tlReport(code, options) {
  const r = aiReport(code, options);
  if (r === null && !window.ERR && typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast((options && options.message) || code, 'error', 8000);
  return r;
}
function tlDebug(text) {
  if (!isDebugOn()) return;
  aiAddLog(text, 'info');
  dbg('盖印', aiStr(text).replace(/^\[盖印\] /, ''));
  try { if (window.uiwin && typeof uiwin.debugLog === 'function') uiwin.debugLog(aiStr(text)); } catch (_) {}
}
const stampState = taskLayersMod ? taskLayersMod.createStampState() : { missingSaid: false, failedSaid: new Set() };
const stampWatch = taskLayersMod ? taskLayersMod.createStampWatch({
  settings: aiSettings,
  connected: () => !!linkRuntime.connected,
  // Only a list the plug-in announced counts; the page's default vocabulary says nothing.
  actions: () => (linkRuntime.announcedActions ? linkRuntime.actions : null),
  tasks: () => (typeof taskList !== 'undefined' ? taskList : []),
  send: tlSend,
  report: tlReport,
  log: (text, level) => aiAddLog(text, level),
  debug: tlDebug,
  dismiss: (task) => { if (typeof taskTakeOff === 'function') taskTakeOff(task); else if (typeof removeTask === 'function') removeTask(task.id); },
  state: stampState,
}) : null;
function recordStampBaseline(task, groupId, docId, owned) {
  if (!taskLayersMod) return Promise.resolve(false);
  return taskLayersMod.recordStampBaseline({
    settings: aiSettings, send: tlSend, update: tlUpdate, report: tlReport, state: stampState,
    setTaskbar: (t) => aiSaveTaskbar(t),
    ensureWatch: () => { if (stampWatch) stampWatch.ensure(); },
  }, task, groupId, docId, owned).catch(() => false);
}
function autoGroupAfterTransfer(task, result, docId, outputs, owned) {
  if (!taskLayersMod) return Promise.resolve({ grouped: false });
  const appearance = window.K4ReturnAppearance;
  return taskLayersMod.autoGroupAfterTransfer({
    settings: aiSettings, send: tlSend, update: tlUpdate,
    log: (text, level) => aiAddLog(text, level),
    setTaskbar: (t) => aiSaveTaskbar(t),
    recordBaseline: recordStampBaseline,
    ensureWatch: () => { if (stampWatch) stampWatch.ensure(); },
    colorOf: (v) => {
      if (!appearance) return null;
      const value = appearance.normalizeGroupColor(v);
      const row = appearance.groupColorChoices().find((c) => c.value === value);
      return { value, label: row ? row.label : value };
    },
  }, task, result, docId, outputs, owned).catch((e) => { aiAddLog('自动编组出错：' + aiErrText(e) + '（图已经贴进去了，只是没归组）', 'warn'); return { grouped: false }; });
}
function tlSoundHost() { return { warn: (message, error) => aiAddLog(aiStr(message) + (error ? '（' + Array.from(aiErrText(error)).slice(0, 80).join('') + '）' : ''), 'warn') }; }
function playTaskResultSound(task, owned, result) {
  const s = aiSettings();
  if (s.soundEnabled !== true || (typeof owned === 'function' && !owned())) return null;
  const ra = window.K4ReturnAppearance;
  if (!ra || typeof ra.playForResult !== 'function') return null;
  let r = result;
  if (!r || !(Number(r.total) >= 0)) {
    const sent = Array.isArray(task && task.sentOutputs) ? task.sentOutputs.length : 0;
    const outs = typeof taskTransferableOutputs === 'function' && task ? taskTransferableOutputs(task).length : 0;
    r = { total: sent || outs, ok: sent };
  }
  return ra.playForResult({ total: Number(r.total) || 0, ok: Number(r.ok) || 0 }, s, tlSoundHost());
}
function playTaskDoneSound(total, succeeded) {
  const s = aiSettings();
  if (s.soundEnabled !== true || s.soundOnDone === false) return null;
  const ra = window.K4ReturnAppearance;
  if (!ra || typeof ra.playForResult !== 'function') return null;
  return ra.playForResult({ total: Number(total) || 0, ok: Number(succeeded) || 0 }, s, tlSoundHost());
}
const generationSolo = taskLayersMod ? taskLayersMod.createSolo({
  settings: aiSettings, send: tlSend,
  log: (text, level) => { if (typeof linkLog === 'function') linkLog(text, level); },
  debug: (text) => { if (window.uiwin && typeof uiwin.debugLog === 'function') { try { uiwin.debugLog('[独显] ' + text); } catch (_) {} } },
}) : null;
function generationSoloLayer(task, shot, focus) { return generationSolo ? generationSolo.solo(task, shot, focus) : false; }

const perfNum = taskLayersMod ? taskLayersMod.perfNum : (v) => String(v);
const perfSummaryLine = taskLayersMod ? taskLayersMod.perfSummaryLine : () => '';
const perfDetailText = taskLayersMod ? taskLayersMod.perfDetailText : () => '';
const perfMonitor = taskLayersMod ? taskLayersMod.createPerfMonitor({
  sample: async () => {
    if (!window.uiwin || !uiwin.perf || typeof uiwin.perf.sample !== 'function') return null;
    return uiwin.perf.sample();
  },
  images: () => (window.IMG && typeof IMG.stats === 'function' ? IMG.stats() : null),
  tasks: () => (typeof taskList !== 'undefined' ? taskList.length : 0),
}) : null;
let perfCard = null;
function perfClamp(x, y, panel) {
  const w = panel.offsetWidth || 340, h = panel.offsetHeight || 120;
  return { x: Math.round(Math.max(8, Math.min(window.innerWidth - w - 8, x))), y: Math.round(Math.max(8, Math.min(window.innerHeight - h - 8, y))) };
}
function openPerfCard() {
  if (perfCard) return perfCard;
  if (!perfMonitor) return null;
  const panel = el('section', 'perf-panel', document.body);
  panel.setAttribute('data-k4-interface', '');
  const bar = el('div', 'perf-head', panel);
  el('span', 'perf-title', bar, '性能监视');
  const close = el('button', 'perf-x', bar, '×');
  close.type = 'button';
  close.setAttribute('aria-label', '关闭');
  const summary = el('div', 'perf-summary', panel, '正在采样…');
  const toggle = el('button', 'perf-toggle', panel, '收起明细');
  toggle.type = 'button';
  const detail = el('pre', 'perf-detail', panel, '暂无数据。');
  let dragged = false, drag = null;
  const place = (pos) => {
    if (pos && Number.isFinite(pos.x) && Number.isFinite(pos.y)) {
      const p = perfClamp(pos.x, pos.y, panel);
      Object.assign(panel.style, { left: p.x + 'px', top: p.y + 'px', right: 'auto' });
      dragged = true;
    } else { Object.assign(panel.style, { left: '', top: '', right: '' }); dragged = false; }
  };
  place(aiSettings().perfPanelPos);
  const unsubscribe = perfMonitor.subscribe((s) => {
    const a = perfSummaryLine(s), b = perfDetailText(s);
    if (summary.textContent !== a) summary.textContent = a;
    if (detail.textContent !== b) detail.textContent = b;
  });
  toggle.addEventListener('click', () => { detail.hidden = !detail.hidden; toggle.textContent = detail.hidden ? '展开明细' : '收起明细'; });
  const savePos = (pos) => { if (typeof settingsRuntime !== 'undefined' && settingsRuntime) { settingsRuntime.perfPanelPos = pos; if (typeof settingsSave === 'function') { try { Promise.resolve(settingsSave()).catch(() => {}); } catch (_) {} } } };
  const onMove = (e) => {
    if (!drag) return;
    Object.assign(panel.style, { left: (drag.x + e.clientX - drag.px) + 'px', top: (drag.y + e.clientY - drag.py) + 'px', right: 'auto' });
  };
  const onUp = () => {
    if (!drag) return;
    drag = null;
    const r = panel.getBoundingClientRect();
    const p = perfClamp(r.left, r.top, panel);
    Object.assign(panel.style, { left: p.x + 'px', top: p.y + 'px', right: 'auto' });
    dragged = true;
    savePos(p);
  };
  bar.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target === close) return;
    const r = panel.getBoundingClientRect();
    drag = { x: r.left, y: r.top, px: e.clientX, py: e.clientY };
    e.preventDefault();
  });
  bar.addEventListener('dblclick', (e) => { if (e.target === close) return; place(null); savePos(null); });
  const onResize = () => { if (dragged) { const r = panel.getBoundingClientRect(); place({ x: r.left, y: r.top }); } };
  window.addEventListener('mousemove', onMove);
  window.addEventListener('mouseup', onUp);
  window.addEventListener('resize', onResize);
  const handle = {
    el: panel,
    close() {
      unsubscribe();
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', onUp);
      window.removeEventListener('resize', onResize);
      panel.remove();
      if (perfCard === handle) perfCard = null;
    },
  };
  close.addEventListener('click', () => handle.close());
  perfCard = handle;
  return handle;
}
window.openPerfCard = openPerfCard;
window.perfMonitor = perfMonitor;
if (stampWatch) stampWatch.ensure();

// ── Start-up ──
aiLoadTempCache();
aiRuntime.batch = aiClampBatch(aiRuntime.batch);
if (window.uiwin && uiwin.ai && typeof uiwin.ai.onProgress === 'function') uiwin.ai.onProgress(aiHandleProgress);
aiInstallShortcutFallback();

// ── Record hosts: prompt history and the project card's "本项目记录" ──
// Held by generation/record-hosts.js; the names below are the ones the task view, the colour
// tools and the project card call.
K4RecordHosts.configure({
  aiStr, aiNum, aiErrText,
  checkpointController: () => checkpointController,
  // The history's preview opens the image viewer, whose state the task view keeps.
  viewerShown: () => { viewerOpen = true; bigTask = null; },
  viewerClosed: () => { viewerOpen = false; },
});
K4RecordHosts.install();
function historyPromptText(...args) { return K4RecordHosts.historyPromptText(...args); }
function historyRecordTask(...args) { return K4RecordHosts.historyRecordTask(...args); }
function mountProjectRecords(...args) { return K4RecordHosts.mountProjectRecords(...args); }

// ── Card face and form controls ──
// Drawn by generation/generation-face.js, configured at the top of this part; the names below
// are the ones other parts, the tutorial and the tests call.
K4GenerationFace.install();
function sanitizePrompt(...args) { return K4GenerationFace.sanitizePrompt(...args); }
function renderGenerationCardFields(...args) { return K4GenerationFace.renderGenerationCardFields(...args); }
function qwenCardActive(...args) { return K4GenerationFace.qwenCardActive(...args); }
function aiBatchMax(...args) { return K4GenerationFace.aiBatchMax(...args); }
function currentBatchKind(...args) { return K4GenerationFace.currentBatchKind(...args); }
function batchKindRecord(...args) { return K4GenerationFace.batchKindRecord(...args); }
function batchKindSwitch(...args) { return K4GenerationFace.batchKindSwitch(...args); }
function numControl(...args) { return K4GenerationFace.numControl(...args); }
function switchControl(...args) { return K4GenerationFace.switchControl(...args); }
function bindNumControls(...args) { return K4GenerationFace.bindNumControls(...args); }
function modelQuotaHtml(...args) { return K4GenerationFace.modelQuotaHtml(...args); }
function refreshModelQuota(...args) { return K4GenerationFace.refreshModelQuota(...args); }
function syncGenerationCompute(...args) { return K4GenerationFace.syncGenerationCompute(...args); }
function syncGenerationCardFields(...args) { return K4GenerationFace.syncGenerationCardFields(...args); }
function qwenHighTierOut(...args) { return K4GenerationFace.qwenHighTierOut(...args); }
function qwenExplain(...args) { return K4GenerationFace.qwenExplain(...args); }
function aiSnapSizeToModel(...args) { return K4GenerationFace.aiSnapSizeToModel(...args); }
function batchStep(...args) { return K4GenerationFace.batchStep(...args); }
function aiSetBatch(...args) { return K4GenerationFace.aiSetBatch(...args); }
function syncQuickParams(...args) { return K4GenerationFace.syncQuickParams(...args); }
function rollNumber(...args) { return K4GenerationFace.rollNumber(...args); }
function quickParamsHtml(...args) { return K4GenerationFace.quickParamsHtml(...args); }
function bindQuickParams(...args) { return K4GenerationFace.bindQuickParams(...args); }
const COLOR_MODE_TIP = K4GenerationFace.COLOR_MODE_TIP;
const gcPoints = K4GenerationFace.gcPoints;
window.K4QuickParams = Object.freeze({ html: quickParamsHtml, bind: bindQuickParams, sync: syncQuickParams });
