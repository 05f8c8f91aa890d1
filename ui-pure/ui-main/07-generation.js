// ui-main/07-generation — the generation runtime record `aiRuntime` (the parameters of the
// next run and the live state of the generation card; the settings runtime of part 10
// overlays the connection and the options on it at every sync), the task helpers of the
// generation path (ids, capture snapshot, slimming, temporary cache, active tasks, log, plan
// line, capture, payload), the single generation funnel `aiGenerateNow` with its interactive
// start and the return preparation, and the intake of returned images through the restore
// gate with the card's status line and badges.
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
function aiEach(roots, attr, fn) { for (const r of roots) for (const n of r.querySelectorAll('[' + attr + ']')) fn(n); }
function aiKeepScroll(node, fill) { const top = node.scrollTop; fill(); node.scrollTop = top; }

// Card settings mirrored on other cards: a change made anywhere shows on every copy at the next refresh.
const GENERATION_CARD_SETTING_KEYS = Object.freeze(['captureMaxEdge', 'layerType', 'autoReturn', 'autoFullCanvas', 'colorMatchMode', 'autoAlign', 'alignMode', 'matchTier']);
function syncGenerationSettingControls() {
  if (typeof syncSettingControl !== 'function') return;
  const s = aiSettings();
  for (const key of GENERATION_CARD_SETTING_KEYS) if (Object.prototype.hasOwnProperty.call(s, key)) syncSettingControl(key);
}
// The image-node mapping belongs to workflow presets only.
function aiWorkflowPresetSelected() {
  try { return !!(aiRuntime.workflowPresetId && window.PRESETS && typeof PRESETS.presetById === 'function' && aiIsWorkflowRequest({ workflowPreset: PRESETS.presetById(aiRuntime.workflowPresetId) })); } catch (_) { return false; }
}
function aiRefreshInPlace() {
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
  // Every run's progress comes through here, eight runs at a time: only what changed is
  // written, and a list is redrawn (its scroll position read, which lays the page out) only
  // when its content changed.
  aiEach(roots, 'data-ai-field', (n) => {
    if (n.getAttribute('data-ai-field') !== 'antiMode' || n.tagName !== 'SELECT') return;
    const v = aiStr(aiClampMode(aiRuntime.antiMode));
    if (n.options.length !== AI_ANTI_LABELS.length || AI_ANTI_LABELS.some((label, i) => n.options[i].textContent !== label)) {
      n.textContent = '';
      AI_ANTI_LABELS.forEach((label, i) => { const o = el('option', '', n, label); o.value = String(i); });
    }
    if (n.value !== v) n.value = v;
    if (n.title !== ANTI_MODE_TIP) n.title = ANTI_MODE_TIP;
  });
  const text = (attr, value) => aiEach(roots, attr, (n) => { if (n.textContent !== value) n.textContent = value; });
  text('data-ai-status', status);
  aiEach(roots, 'data-ai-progress', (n) => { if (n.style.width !== pct + '%') n.style.width = pct + '%'; });
  text('data-ai-progress-text', pct + '%');
  text('data-ai-source', aiStr(plan.source));
  text('data-ai-target', aiStr(plan.target));
  text('data-ai-mode', aiStr(plan.mode));
  text('data-ai-recovery', aiStr(plan.recovery));
  text('data-ai-count', outputs.length + ' 张');
  const queue = Array.isArray(aiRuntime.queue) ? aiRuntime.queue : [];
  text('data-ai-queue-count', queue.length + ' 项');
  const queueSig = JSON.stringify(queue.map((q) => [aiStr(q && q.prompt), aiStr(q && q.status)]));
  aiEach(roots, 'data-ai-queue-list', (n) => {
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
  aiEach(roots, 'data-ai-output-area', (n) => { if (n._aiGrid !== grid) aiKeepScroll(n, () => { n._aiGrid = grid; n.innerHTML = grid; }); });
  const workflowPreset = aiWorkflowPresetSelected();
  aiEach(roots, 'data-reference-map', (n) => { if (n.hidden !== !workflowPreset) n.hidden = !workflowPreset; });
  aiEach(roots, 'data-generation-ref', (n) => referenceFillPreview(n));
  aiEach(roots, 'data-reference-controls', (n) => referenceFillControls(n));
  aiEach(roots, 'data-ai-log-list', (n) => aiFillLogList(n));
  const phase = task ? aiPhaseOf(task.taskId) : '';
  const flag = (attr, on) => aiEach(roots, attr, (n) => { if (n.disabled !== on) n.disabled = on; });
  flag('data-ai-run', false);
  flag('data-ai-cancel', !task || !phase || phase === 'transfer' || !!task.cancelRequested);
  flag('data-ai-place', !task || !outputs.length || !!phase);
}

// A run's status lines come several to a frame, eight runs at a time: they are drawn at the
// next frame (or after a moment where no frame comes, a hidden window), so a press's request
// goes out before the card is drawn.
let aiRefreshPending = null;
function aiRefreshSoon() {
  if (aiRefreshPending) return;
  const run = () => {
    const p = aiRefreshPending;
    if (!p) return;
    aiRefreshPending = null;
    if (p.frame !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(p.frame);
    clearTimeout(p.timer);
    aiRefreshInPlace();
  };
  aiRefreshPending = { frame: typeof requestAnimationFrame === 'function' ? requestAnimationFrame(run) : null, timer: setTimeout(run, 100) };
}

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

// ── Model ids of the relay channels ──
function ajiModelId(name, size, list) {
  const n = aiStr(name).trim();
  if (!n) return '';
  const sz = aiStr(size).trim().toUpperCase();
  if (!AI_SIZES.includes(sz)) return n;
  if (AI_SIZE_SUFFIX.test(n)) return n;
  const want = (n + '-' + sz.toLowerCase()).toLowerCase();
  if (Array.isArray(list) && list.length) {
    const ids = list.map(aiEntryId).filter(Boolean);
    const hit = ids.find((id) => id.toLowerCase() === want);
    if (hit) return hit;
    const anySized = ids.some((id) => AI_SIZE_SUFFIX.test(id) && aiModelBase(id).toLowerCase() === n.toLowerCase());
    return anySized ? n + '-' + sz.toLowerCase() : n;
  }
  const row = aiCall('K4AjiPrices', 'priceFor', n, sz);
  if (row && typeof row === 'object' && aiStr(row.model).toLowerCase() === n.toLowerCase()) return n;
  return n + '-' + sz.toLowerCase();
}
function isAjiConnection(s) { return aiStr(s && s.connectionSlot) === 'aji'; }
function modelForRequest(s) {
  const r = s && typeof s === 'object' ? s : {};
  const name = aiStr(r.model).trim();
  const slot = aiStr(r.connectionSlot) || aiStr(r.provider);
  if (slot === 'aji' || slot === 'momo') {
    const id = aiStr(aiCall('K4SupplierModels', 'requestId', slot, name, r.size));
    if (id) {
      const own = aiRelayList(slot).map(aiEntryId).find((x) => x && x.toLowerCase() === id.toLowerCase());
      return own || id;
    }
  }
  if (!isAjiConnection(r)) return name;
  return ajiModelId(name, r.size, aiRelayList('aji'));
}

function aiSanitizedPrompt(text) {
  try { return aiStr(sanitizePrompt(text)); } catch (_) { return aiStr(text); }
}
function aiCheckpointNames(workflow, params) {
  const prompt = workflow && typeof workflow === 'object' ? workflow.prompt || workflow.apiPrompt || workflow.api || null : null;
  if (!prompt || typeof prompt !== 'object') return [];
  const bindings = Array.isArray(workflow.parameterBindings) ? workflow.parameterBindings : [];
  const names = [];
  for (const [nodeId, node] of Object.entries(prompt)) {
    const inputs = node && node.inputs;
    if (!inputs || !('ckpt_name' in inputs)) continue;
    const b = bindings.find((x) => x && String(x.nodeId) === String(nodeId) && x.input === 'ckpt_name');
    const bound = b && params && params[b.key] !== undefined && params[b.key] !== null && params[b.key] !== '' ? params[b.key] : undefined;
    const v = bound !== undefined ? bound : inputs.ckpt_name;
    if (typeof v === 'string' && v) names.push(v);
  }
  return names;
}

function aiPayload(s) {
  const r = s && typeof s === 'object' ? s : {};
  const workflow = aiIsWorkflowRequest(r);
  const wp = r.workflowPreset && typeof r.workflowPreset === 'object' ? r.workflowPreset : null;
  const provider = workflow ? aiWorkflowProvider(r) : aiStr(r.provider);
  const rh = provider === 'runninghub' || provider === 'rh';
  const taskId = aiStr(r.taskId) || aiNewTaskId('ai');
  const batch = aiClampBatch(r.batch);
  const prompt = aiSanitizedPrompt(r.prompt);
  let config = null;
  if (workflow && wp) {
    const raw = wp.workflow || wp.forgeWorkflow;
    try { config = window.K4Workflows && typeof K4Workflows.normalizeConfig === 'function' ? K4Workflows.normalizeConfig(raw, wp) : raw; } catch (_) { config = raw; }
    config = config ? aiClonePlain(config) : null;
  }
  let params = {};
  if (workflow) {
    params = Object.assign({}, wp && wp.parameters && typeof wp.parameters === 'object' ? aiClonePlain(wp.parameters) : {});
    if (wp && aiStr(r.workflowPresetId) && aiStr(r.workflowPresetId) === aiStr(wp.id) && r.workflowParameters && typeof r.workflowParameters === 'object') Object.assign(params, aiClonePlain(r.workflowParameters));
    for (const b of config && Array.isArray(config.parameterBindings) ? config.parameterBindings : []) {
      if (!b || !b.key) continue;
      if (b.key === 'positivePrompt' || b.source === 'prompt') params[b.key] = prompt;
      if (b.key === 'imageCount' || b.key === 'batch' || b.key === 'count') params[b.key] = batch;
    }
  }
  const snap = r.captureSnapshot || (r.capture ? aiCaptureSnapshot(r.capture, r.antiMode) : (s === undefined && aiRuntime.capture ? aiCaptureSnapshot(aiRuntime.capture, aiRuntime.antiMode) : null));
  let model;
  if (workflow) {
    const names = aiCheckpointNames(config, params);
    model = names.length ? names.join(' + ') : aiStr(r.presetTitle) || '工作流';
  } else {
    model = modelForRequest(r);
  }
  let apiKey;
  if (workflow) apiKey = aiStr(rh ? r.runninghubKey : r.comfyKey);
  else apiKey = aiSessionSecrets.has(taskId) ? aiStr(aiSessionSecrets.get(taskId)) : aiStr(r.apiKey);
  const resolution = params && params.resolution;
  return {
    taskId,
    protocol: r.protocol, endpoint: r.endpoint, authMode: r.authMode, presetTitle: aiStr(r.presetTitle),
    provider,
    baseUrl: workflow ? aiStr(rh ? r.runninghubUrl : r.comfyUrl) : aiStr(r.baseUrl),
    apiKey,
    model,
    size: workflow ? (resolution !== undefined && resolution !== null && resolution !== '' ? resolution + 'px' : '工作流尺寸') : r.size,
    aspectRatio: workflow ? 'Auto' : r.aspectRatio,
    batch,
    prompt,
    presetId: aiStr(wp ? wp.id : r.presetId),
    presetVersion: aiStr(wp ? wp.version : r.presetVersion),
    workflowPresetId: aiStr(wp ? wp.id : r.workflowPresetId),
    platformPresetId: aiStr(wp && wp.platformPresetId),
    workflow: config,
    workflowParameters: workflow ? params : {},
    workflowNeedsReview: !!(wp && wp.needsReview),
    computeSource: workflow ? aiStr(r.workflowSource) || aiStr(r.computeSource) : aiStr(r.imageComputeSource) || 'own',
    antiMode: aiClampMode(r.antiMode),
    inputImageBase64: snap ? aiStr(snap.inputImageBase64 || snap.imageBase64) : '',
    sourceImageBase64: snap ? aiStr(snap.sourceImageBase64 || snap.inputImageBase64 || snap.imageBase64) : '',
    inputMime: snap ? aiStr(snap.mime) || 'image/png' : 'image/png',
    refImages: Array.isArray(r.refImages) ? r.refImages : [],
    captureSnapshot: snap || null,
    connectionSlot: aiStr(r.connectionSlot) || (aiStr(r.provider) === 'grs' ? 'grs' : ''),
  };
}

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
function aiImageBytes(text) {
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

// ── Colour match of one returned image ──
const ASPECT_TOLERANCE = 1.03;
const COLORMATCH_GUARD_MS = 240000;

function colorMatchLog(message) {
  const text = '[校色] ' + aiStr(message);
  aiAddLog(text, 'info');
  console.log(text);
  try { if (window.uiwin && typeof uiwin.debugLog === 'function') uiwin.debugLog(text); } catch (_) {}
  dbg('校色', message);
}

// One batch of ten shots of one size gives one notice, not ten.
const aiAspectNoticeAt = new Map();
function notifyAspectMismatch(ratio, w, h, refW, refH) {
  const key = w + 'x' + h + '/' + refW + 'x' + refH;
  const now = Date.now();
  if (aiAspectNoticeAt.has(key) && now - aiAspectNoticeAt.get(key) < 30000) return;
  if (aiAspectNoticeAt.size > 20) aiAspectNoticeAt.clear();
  aiAspectNoticeAt.set(key, now);
  const pct = Math.round((ratio - 1) * 100);
  aiAddLog('选区比例和生图比例差 ' + pct + '% · 已跳过对齐 · 已自动改用全局校色（原图 ' + refW + '×' + refH + ' → 回图 ' + w + '×' + h + '）', 'warn');
  aiReport('ASPECT_MISMATCH', {
    message: '比例差 ' + pct + '%，已自动改用全局校色',
    context: { '选区/原图': refW + '×' + refH, 'AI 回图': w + '×' + h, '想用精准/混合': '把「宽高比」改成 Auto，让回图跟着选区走' },
  });
}

function aiNewCanvas(w, h) {
  if (typeof OffscreenCanvas === 'function') return new OffscreenCanvas(w, h);
  const c = document.createElement('canvas'); c.width = w; c.height = h; return c;
}
async function aiCanvasToPngBlob(canvas) {
  if (typeof canvas.convertToBlob === 'function') return canvas.convertToBlob({ type: 'image/png' });
  return new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('图片编码失败'))), 'image/png'));
}
// The dispatcher may send images over HTTP: binary PNG blobs, never Base64 text.
async function aiRgbaToPngBlob(img) {
  try {
    const c = aiNewCanvas(img.width, img.height);
    c.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(img.data.buffer, img.data.byteOffset, img.width * img.height * 4), img.width, img.height), 0, 0);
    return await aiCanvasToPngBlob(c);
  } catch (_) { throw new Error('图片编码失败'); }
}
async function aiPngBlobToRgba(blob) {
  const bmp = await createImageBitmap(blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  try {
    const c = aiNewCanvas(bmp.width, bmp.height), ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(bmp, 0, 0);
    return { data: ctx.getImageData(0, 0, bmp.width, bmp.height).data, width: bmp.width, height: bmp.height };
  } finally { if (typeof bmp.close === 'function') bmp.close(); }
}
function aiLoadReference(text) {
  const t = aiStr(text);
  const mime = (/^data:([^;,]+)/.exec(t) || [null, 'image/png'])[1];
  return Promise.resolve().then(() => createImageBitmap(new Blob([aiImageBytes(t)], { type: mime }), { colorSpaceConversion: 'none', premultiplyAlpha: 'none' }));
}

function aiColorMatchCanvas(canvas, w, h, reference, log, options) {
  const o = options && typeof options === 'object' ? options : {};
  const say = typeof log === 'function' ? log : () => {};
  if (!window.COLORMATCH || !window.MATCHENGINE || !reference) return Promise.resolve(null);
  const s = aiSettings();
  const mode = aiStr(o.mode) || (typeof wantColorMode === 'function' ? wantColorMode() : 'off');
  const colorWanted = mode !== 'off';
  const alignWanted = s.autoAlign !== false;
  if (!colorWanted && !alignWanted) return Promise.resolve(null);
  return new Promise((resolve) => {
    let settled = false;
    const answer = (v) => { if (!settled) { settled = true; clearTimeout(guard); resolve(v); } };
    // A task never waits forever on a colour step: the late answer is dropped.
    const guard = setTimeout(() => {
      if (settled) return;
      aiReport('COLORMATCH_FAILED', { message: '校色超过 ' + COLORMATCH_GUARD_MS / 1000 + ' 秒还没算完，这张先按没校色的原图给你（图没丢）；之后可以在任务卡上重新切一次校色' });
      answer(null);
    }, COLORMATCH_GUARD_MS);
    (async () => {
      const started = Date.now();
      let ref;
      try { ref = await aiLoadReference(reference); } catch (_) { answer(null); return; }
      try {
        const ctx = canvas.getContext('2d', { willReadFrequently: true });
        const src = ctx.getImageData(0, 0, w, h);
        // The true difference, before anything is stretched.
        const ra = w / Math.max(1, h), rb = ref.width / Math.max(1, ref.height);
        const ratio = Math.max(ra, rb) / Math.max(1e-6, Math.min(ra, rb));
        const refW = ref.width, refH = ref.height;
        const rc = aiNewCanvas(w, h), rctx = rc.getContext('2d', { willReadFrequently: true });
        // Stretched on purpose: beyond the tolerance only the global method runs, and it ignores position.
        rctx.drawImage(ref, 0, 0, w, h);
        if (typeof ref.close === 'function') ref.close();
        const refPx = rctx.getImageData(0, 0, w, h);
        const off = ratio > ASPECT_TOLERANCE;
        const alignMode = aiStr(s.alignMode) || 'mesh';
        const detailBoost = s.detailBoost === true;
        const strength = Math.max(0, Math.min(1.5, aiNum(s.detailStrength, 150) / 100));
        const tier = !colorWanted && alignMode === 'mesh' && !detailBoost ? 1 : aiNum(s.matchTier, 3);
        const r = await MATCHENGINE.process({ data: src.data, width: w, height: h }, { data: refPx.data, width: w, height: h }, {
          tier, align: alignWanted, color: colorWanted, method: off && colorWanted ? 'global' : mode, alignMode, detailBoost,
          detailStrength: strength, aspectOff: ratio, toBlob: aiRgbaToPngBlob, fromBlob: aiPngBlobToRgba, job: o.job, skipNative: o.skipNative === true,
        });
        if (settled) return;
        if (off) notifyAspectMismatch(ratio, w, h, refW, refH);
        const out = aiNewCanvas(w, h);
        out.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(r.img.data.buffer, r.img.data.byteOffset, w * h * 4), w, h), 0, 0);
        let baseCanvas = null;
        if (r.base) {
          try {
            baseCanvas = aiNewCanvas(r.base.width, r.base.height);
            baseCanvas.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(r.base.data.buffer, r.base.data.byteOffset, r.base.width * r.base.height * 4), r.base.width, r.base.height), 0, 0);
          } catch (_) { baseCanvas = null; }
        }
        const version = colorWanted ? (off ? 'global' : mode) : 'base';
        say('已处理 ' + w + '×' + h + ' · 档' + r.tier + ' · ' + (r.notes || []).join(' · ') + ' · 耗时 ' + (Date.now() - started) + 'ms');
        answer({ canvas: out, baseCanvas, version, fallback: aiStr(r.fallback), tier: r.tier, notes: r.notes || [] });
      } catch (e) {
        if (settled) return;
        aiReport('COLORMATCH_FAILED', { message: aiErrText(e) });
        answer(null);
      }
    })();
  });
}

// The native colour step on the files themselves: the service's answer and the capture go to
// native code as the PNG files the page holds, where they are decoded, turned back, matched and
// encoded again, and the page places the files it gets back. The page's own road (decode into
// canvases, pixels both ways, the web view's PNG encoder) stays for what this one cannot take:
// another file type, the detail boost, the local engine's tiers, or a native failure.
const AI_PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
function aiIsPng(bytes) { return !!bytes && bytes.byteLength > 8 && AI_PNG_SIGNATURE.every((b, i) => bytes[i] === b); }
// Answers null where the files road does not run or failed (the caller takes the pixel road),
// { skipNative: true } when the native command timed out (the pixel road without it),
// { guarded: true } when the dispatcher did not answer in time (already reported: the caller
// keeps the uncorrected image), else the shot's record.
async function aiRestoreViaFiles(text, antiMode, reference, cacheOn, job) {
  if (!window.MATCHENGINE || typeof MATCHENGINE.process !== 'function') return null;
  const s = aiSettings();
  const mode = typeof wantColorMode === 'function' ? wantColorMode() : 'off';
  const colorWanted = mode !== 'off';
  const alignMode = aiStr(s.alignMode) || 'mesh';
  const detailBoost = s.detailBoost === true;
  const tier = !colorWanted && alignMode === 'mesh' && !detailBoost ? 1 : aiNum(s.matchTier, 3);
  let answer, ref;
  // The capture's own bytes where the page holds them: the reference is not decoded again.
  const held = window.uiwin && uiwin.link && typeof uiwin.link.captureBytes === 'function' ? uiwin.link.captureBytes(reference) : null;
  try { answer = aiImageBytes(text); ref = held || aiImageBytes(reference); } catch (_) { return null; }
  if (!aiIsPng(answer) || !aiIsPng(ref)) return null;
  const started = Date.now();
  let timer = null;
  // A task never waits forever on a colour step: the late answer is dropped.
  const guard = new Promise((resolve) => { timer = setTimeout(() => resolve({ guarded: true }), COLORMATCH_GUARD_MS); });
  let r;
  try {
    r = await Promise.race([Promise.resolve(MATCHENGINE.process({ file: answer }, { file: ref }, {
      tier, color: colorWanted, align: s.autoAlign !== false, method: mode, alignMode, detailBoost, job,
      antiMode, wantRaw: cacheOn && antiMode > 0, wantBase: cacheOn, aspectTolerance: ASPECT_TOLERANCE,
    })), guard]);
  } catch (e) {
    r = { files: null, notes: [aiErrText(e)] };
  } finally { clearTimeout(timer); }
  if (r && r.guarded) {
    aiReport('COLORMATCH_FAILED', { message: '校色超过 ' + COLORMATCH_GUARD_MS / 1000 + ' 秒还没算完，这张先按没校色的原图给你（图没丢）；之后可以在任务卡上重新切一次校色' });
    return r;
  }
  if (!r) return null;
  const f = r.files;
  if (!f) { colorMatchLog((r.notes || []).join(' · ')); return r.nativeTimedOut ? { skipNative: true } : null; }
  const w = f.width, h = f.height;
  if (f.aspectOff) notifyAspectMismatch(f.aspect, w, h, f.refWidth, f.refHeight);
  colorMatchLog('已处理 ' + w + '×' + h + ' · 档' + r.tier + ' · ' + (r.notes || []).join(' · ') + ' · 耗时 ' + (Date.now() - started) + 'ms');
  const version = colorWanted ? (f.aspectOff ? 'global' : mode) : 'base';
  const png = (bytes) => new Blob([bytes], { type: 'image/png' });
  const kept = (p) => p.then((id) => id, () => undefined);
  const main = IMG.putFromBlob(png(f.main), 'image/png');
  const rawOf = () => (antiMode === 0 ? IMG.putFromBase64(text, 'image/png') : f.raw ? IMG.putFromBlob(png(f.raw), 'image/png') : Promise.resolve(undefined));
  const raw = cacheOn ? kept(rawOf()) : Promise.resolve(undefined);
  const base = cacheOn && f.base && version !== 'base' ? kept(IMG.putFromBlob(png(f.base), 'image/png')) : Promise.resolve(undefined);
  let imgId;
  try { imgId = await main; } catch (e) {
    // The other versions are of no use without the image itself.
    Promise.all([raw, base]).then((ids) => IMG.releaseMany(ids.filter(Boolean)));
    throw e;
  }
  const [rawImgId, baseImgId] = await Promise.all([raw, base]);
  const out = { imgId, restoreState: 'done', restoreApplied: antiMode > 0, colorMatched: true, autoVersion: version };
  if (rawImgId !== undefined) out.rawImgId = rawImgId;
  if (baseImgId !== undefined) out.baseImgId = baseImgId;
  return out;
}

// The colour fix (matching and alignment) comes with its own module; without it every image
// takes the no-fix path.
// A page without an image decoder cannot fix anything: it keeps the service's bytes.
function aiRestoreFixWanted(reference) {
  if (!reference || !window.COLORMATCH || typeof aiColorMatchCanvas !== 'function' || typeof createImageBitmap !== 'function') return false;
  const s = aiSettings();
  const mode = typeof wantColorMode === 'function' ? wantColorMode() : 'off';
  return mode !== 'off' || s.autoAlign !== false || s.detailBoost === true;
}

async function aiRestoreImage(image, antiMode, reference, job) {
  const img = image && typeof image === 'object' ? image : {};
  const meta = Object.assign({}, img);
  delete meta.imageBase64; delete meta.base64; delete meta.rawImage;
  const m = aiClampMode(antiMode);
  const text = aiStr(img.imageBase64 || img.base64);
  if (!text) return Object.assign(meta, { imgId: '', restoreState: 'failed', restoreApplied: false });
  const mime = aiStr(img.mime) || 'image/png';
  const fix = aiRestoreFixWanted(reference);
  if (m === 0 && !fix) {
    // No canvas on this path: it would convert to sRGB and change the service's pixels.
    const imgId = await IMG.putFromBase64(text, mime);
    return Object.assign(meta, { imgId, restoreState: 'done', restoreApplied: false, colorMatched: false, autoVersion: 'base' });
  }
  let fixNow = fix, skipNative = false;
  if (fix) {
    const cacheOn = typeof cacheAvailable === 'function' && cacheAvailable();
    const done = await aiRestoreViaFiles(text, m, reference, cacheOn, job);
    if (done && done.guarded) fixNow = false;
    else if (done && done.skipNative) skipNative = true;
    else if (done) return Object.assign(meta, done);
  }
  if (m === 0 && !fixNow) {
    const imgId = await IMG.putFromBase64(text, mime);
    return Object.assign(meta, { imgId, restoreState: 'done', restoreApplied: false, colorMatched: false, autoVersion: 'base' });
  }
  let d;
  try { d = await aiDecodeToCanvas(text, mime); } catch (e) {
    // The decode was only for the colour step: without anti-truncation the service's bytes are
    // the image, and a colour step never costs it.
    if (m > 0) throw e;
    colorMatchLog('回图解不开，跳过校色，用服务商原图：' + aiErrText(e));
    const imgId = await IMG.putFromBase64(text, mime);
    return Object.assign(meta, { imgId, restoreState: 'done', restoreApplied: false, colorMatched: false, autoVersion: 'base' });
  }
  if (m > 0) {
    const px = d.ctx.getImageData(0, 0, d.width, d.height);
    aiUndoAntiTruncation(px.data, d.width, d.height, m);
    d.ctx.putImageData(px, 0, 0);
  }
  let result = null;
  if (fixNow) { try { result = await aiColorMatchCanvas(d.canvas, d.width, d.height, reference, typeof colorMatchLog === 'function' ? colorMatchLog : null, { job, skipNative }); } catch (_) { result = null; } }
  if (!result) {
    if (m === 0) {
      const imgId = await IMG.putFromBase64(text, mime);
      return Object.assign(meta, { imgId, restoreState: 'done', restoreApplied: false, colorMatched: false, autoVersion: 'base' });
    }
    const imgId = await IMG.putFromCanvas(d.canvas, 'image/png');
    return Object.assign(meta, { imgId, restoreState: 'done', restoreApplied: true, colorMatched: false, autoVersion: 'base' });
  }
  const out = Object.assign(meta, { restoreState: 'done', restoreApplied: m > 0, colorMatched: true, autoVersion: aiStr(result.version) || 'base' });
  // The versions are stored side by side: each is encoded off the page's thread, and one after
  // another they held the layer back for the sum of their encodes.
  const cacheOn = typeof cacheAvailable === 'function' && cacheAvailable();
  const kept = (p) => p.then((id) => id, () => undefined);
  const main = IMG.putFromCanvas(result.canvas || d.canvas, 'image/png');
  const raw = cacheOn ? kept(m === 0 ? IMG.putFromBase64(text, mime) : IMG.putFromCanvas(d.canvas, 'image/png')) : Promise.resolve(undefined);
  const base = cacheOn && result.baseCanvas && out.autoVersion !== 'base' ? kept(IMG.putFromCanvas(result.baseCanvas, 'image/png')) : Promise.resolve(undefined);
  let imgId;
  try { imgId = await main; } catch (e) {
    // The other versions are of no use without the image itself.
    Promise.all([raw, base]).then((ids) => IMG.releaseMany(ids.filter(Boolean)));
    throw e;
  }
  const [rawImgId, baseImgId] = await Promise.all([raw, base]);
  out.imgId = imgId;
  if (result.fallback) out.colorFallback = aiStr(result.fallback);
  if (rawImgId !== undefined) out.rawImgId = rawImgId;
  if (baseImgId !== undefined) out.baseImgId = baseImgId;
  return out;
}

// ── Restore gate ──
// Two places while the cloud routes colour jobs (the uplink is the bottleneck: one image
// uploads while the next is prepared), else the size of the colour-match worker pool.
// Images that arrive in one turn are sorted before any starts, so the lowest shot goes first.
const restoreGateState = { running: 0, seq: 0, waiting: [], queued: false };
function restoreGateLimit() {
  try { return window.K4CloudTools && typeof K4CloudTools.routing === 'function' && K4CloudTools.routing() ? 2 : 4; } catch (_) { return 4; }
}
function restoreGatePump() {
  const g = restoreGateState;
  while (g.running < restoreGateLimit() && g.waiting.length) {
    g.waiting.sort((a, b) => a.priority - b.priority || a.seq - b.seq);
    const job = g.waiting.shift();
    g.running += 1;
    jobView.gate(job.meta.taskId, job.meta.shot, { stage: 'prepare', ahead: 0 });
    Promise.resolve().then(job.run).then(job.resolve, job.reject).finally(() => {
      g.running -= 1;
      jobView.gate(job.meta.taskId, job.meta.shot, null);
      restoreGatePump();
    });
  }
  g.waiting.sort((a, b) => a.priority - b.priority || a.seq - b.seq);
  g.waiting.forEach((job, i) => jobView.gate(job.meta.taskId, job.meta.shot, { stage: 'local-queue', ahead: i + g.running }));
}
function restoreGate(priority, run, meta) {
  return new Promise((resolve, reject) => {
    const m = meta && typeof meta === 'object' ? meta : {};
    const g = restoreGateState;
    g.waiting.push({ priority: aiNum(priority, 0), seq: ++g.seq, run, resolve, reject, meta: { taskId: aiStr(m.taskId), shot: aiNum(m.shot, -1) } });
    if (g.queued) return;
    g.queued = true;
    Promise.resolve().then(() => { g.queued = false; restoreGatePump(); });
  });
}

function aiAccountId() {
  try { return window.LUMIVANDER_STORAGE && typeof LUMIVANDER_STORAGE.namespaceId === 'function' ? LUMIVANDER_STORAGE.namespaceId() : ''; } catch (_) { return ''; }
}
// The task layer's epoch, raised on every account switch.
function aiSourceEpoch() { return typeof taskAccountEpoch === 'number' ? taskAccountEpoch : 0; }
function aiReleaseRecord(rec) {
  if (!rec || !window.IMG || typeof IMG.release !== 'function') return;
  for (const id of [rec.imgId, rec.rawImgId, rec.baseImgId]) if (id) { try { IMG.release(id); } catch (_) {} }
}

function aiRestoreTaskImage(task, image) {
  const index = Math.trunc(aiNum(image && image.index, 0));
  if (!task._restorations) task._restorations = new Map();
  const table = task._restorations;
  if (table.has(index)) return table.get(index);
  const s = aiSettings();
  const mode = aiClampMode(task.antiMode);
  if (isDebugOn()) {
    dbg('调度', '第 ' + (index + 1) + ' 张 · 抗截断' + ['关', 'R17', 'R17+'][mode] + ' · 校色' + ((typeof wantColorMode === 'function' ? wantColorMode() : 'off') !== 'off' ? '开' : '关') + ' · 对齐' + (s.autoAlign !== false ? '开' : '关') + ' · 上限档' + (aiStr(s.matchTier) || '3'));
  }
  const snap = task.captureSnapshot || {};
  // Never the anti-truncated input: it would match the colours the wrong way round.
  const reference = task.preserveGeneratedAppearance ? '' : aiStr(snap.sourceImageBase64 || snap.imageBase64 || task.sourceImageBase64);
  const account = aiAccountId();
  const epoch = aiSourceEpoch();
  const job = { kind: 'color', priority: 1, taskId: aiStr(task.taskId), shot: index, label: '第 ' + (index + 1) + ' 张' };
  const work = async () => {
    let img = Object.assign({}, image, { index });
    if (task._squarePad && window.K4RefSquarePad && typeof K4RefSquarePad.crop === 'function') {
      const cut = await K4RefSquarePad.crop(aiStr(img.imageBase64 || img.base64), img.mime, task._squarePad);
      img = Object.assign({}, img, { imageBase64: cut.imageBase64, mime: cut.mime || 'image/png', squareCropped: true });
      delete img.base64;
    }
    return aiRestoreImage(img, mode, reference, job);
  };
  const p = restoreGate(index, work, { taskId: task.taskId, shot: index }).then((rec) => {
    const live = typeof taskById === 'function' ? taskById(task.taskId) : null;
    if (aiAccountId() !== account || aiSourceEpoch() !== epoch || live !== task) {
      aiReleaseRecord(rec);
      throw aiError('账号或任务已变化，旧还原结果已释放', 'AI_CONTEXT_CHANGED');
    }
    return rec;
  });
  table.set(index, p);
  p.catch(() => {});
  return p;
}

// ── Progress of the image client ──
function aiTaskActive(task) { return !!task && !!aiPhaseOf(task.taskId) && !task.cancelRequested && !aiTaskIsTerminal(task); }
function aiCardTotal(task, total) { const n = Array.isArray(task.shots) ? task.shots.length : 0; return n > aiNum(total, 0) ? n : Math.max(0, aiNum(total, 0)); }
function aiDoneShots(task) { return (Array.isArray(task.shots) ? task.shots : []).filter((s) => s && (s.restoreState === 'done' || s.done)).length; }
function aiIsCurrent(task) { return aiStr(aiRuntime.currentTaskId) === aiStr(task.taskId); }
function aiShotsWith(task, index, shot) {
  const shots = (Array.isArray(task.shots) ? task.shots : []).slice();
  while (shots.length <= index) shots.push({ done: false });
  shots[index] = Object.assign({}, shots[index] || {}, shot);
  return shots;
}

function aiHandleProgress(ev) {
  const e = ev && typeof ev === 'object' ? ev : {};
  const taskId = aiStr(e.taskId);
  if (!taskId || typeof taskById !== 'function') return;
  const task = taskById(taskId);
  if (!task || !aiPhaseOf(task.taskId) || task.cancelRequested || aiTaskIsTerminal(task)) return;
  const account = aiAccountId();
  const epoch = aiSourceEpoch();
  const owns = () => aiAccountId() === account && aiSourceEpoch() === epoch && taskById(taskId) === task;
  if (e.phase === 'started') {
    aiMarkActive(task.taskId, 'generate');
    if (aiIsCurrent(task)) { aiRuntime.progress = 0; aiRuntime.status = '请求已开始'; }
    const total = aiCardTotal(task, e.total);
    updateGenerationTask(task.id, { status: 'running', sub: '请求已提交 · 0/' + total + ' 张' });
    dbg('生成', '请求已发出 · 共 ' + aiNum(e.total, 0) + ' 张');
  } else if (e.phase === 'progress') {
    const total = aiCardTotal(task, e.total);
    const index = Math.trunc(aiNum(e.index, 0));
    const failed = aiStr(e.error);
    const shot = {
      done: false, error: failed, imgId: '', restoreState: failed ? 'failed' : 'pending',
      errorInfo: failed && typeof taskErrorInfo === 'function' ? taskErrorInfo(failed, 'generate', aiStr(e.code) || 'AI_IMAGE_FAILED') : null,
    };
    const shots = aiShotsWith(task, index, shot);
    const done = shots.filter((s) => s && (s.restoreState === 'done' || s.done)).length || aiNum(e.completed, 0);
    const pct = Math.round(done * 100 / Math.max(1, total));
    const sub = failed ? '第 ' + (index + 1) + ' 张失败：' + failed : '已完成 ' + done + '/' + total + ' 张（还原中）';
    updateGenerationTask(task.id, { status: 'running', pct, shots, sub });
    if (e.image && !failed) {
      aiRestoreTaskImage(task, Object.assign({}, e.image, { index })).then((rec) => {
        const live = taskById(taskId);
        if (!owns() || !aiTaskActive(live) || aiPhaseOf(live.taskId) !== 'generate') return;
        const showBase = typeof taskColorVersion === 'function' && taskColorVersion(live) === 'base' && rec.baseImgId;
        const next = aiShotsWith(live, index, {
          done: true, error: '', errorInfo: null, imgId: showBase ? rec.baseImgId : rec.imgId,
          autoImgId: rec.imgId, colorImgId: rec.imgId, autoVersion: rec.autoVersion, colorFallback: rec.colorFallback || '',
          rawImgId: rec.rawImgId || '', baseImgId: rec.baseImgId || '', restoreState: 'done',
        });
        const n = next.filter((s) => s && (s.restoreState === 'done' || s.done)).length;
        updateGenerationTask(live.id, { shots: next, sub: '已还原 ' + n + '/' + next.length + ' 张', pct: Math.round(n * 100 / Math.max(1, aiCardTotal(live, 0))) });
        if (rec.colorFallback && !live._fallbackToasted) {
          live._fallbackToasted = true;
          if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast('第 ' + (index + 1) + ' 张没用上' + jobView.engineWord() + '，改用了本机简化校色（缩略图上标「简」）', 'warn', 5000);
        }
        aiRefreshInPlace();
      }, (err) => {
        const live = taskById(taskId);
        if (!owns() || !aiTaskActive(live)) return;
        const message = '还原失败：' + aiErrText(err);
        const next = aiShotsWith(live, index, { done: false, error: message, errorInfo: typeof taskErrorInfo === 'function' ? taskErrorInfo(message, 'restore', 'AI_RESTORE_FAILED') : null, imgId: '', restoreState: 'failed' });
        updateGenerationTask(live.id, { shots: next, sub: message });
        aiRefreshInPlace();
      });
    }
  } else if (e.phase === 'complete') {
    if (aiIsCurrent(task)) { aiRuntime.progress = 100; aiRuntime.status = '生成完成，正在整理结果'; }
    updateGenerationTask(task.id, { status: 'running', pct: 100, sub: '生成完成，正在还原图片' });
  }
  aiRefreshInPlace();
}

// ── Status line and badges ──
const JOB_KIND_LABEL = { color: '校色', 'color-version': '切换校色', detail: '补细节', tween: '调强度', 'tween-apply': '应用' };
const JOB_BADGE = { 'local-queue': '等待', prepare: '准备', upload: '上传', 'cloud-queue': '排队', reconnect: '处理', processing: '处理', download: '接收', failed: '失败' };
const jobView = (() => {
  const cloud = new Map();
  const gateStates = new Map();
  const dirty = new Set();
  let frame = 0;
  const key = (taskId, shot) => aiStr(taskId) + ':' + shot;
  const cloudTools = () => (window.K4CloudTools && typeof K4CloudTools === 'object' ? K4CloudTools : null);
  const kindLabel = (kind) => JOB_KIND_LABEL[kind] || '处理';
  function engineWord() {
    try { return cloudTools() && typeof K4CloudTools.routing === 'function' && K4CloudTools.routing() ? '云端校色' : '加速引擎'; } catch (_) { return '加速引擎'; }
  }
  function schedule(taskId) {
    dirty.add(aiStr(taskId));
    if (frame) return;
    const run = () => { frame = 0; const ids = [...dirty]; dirty.clear(); for (const id of ids) paint(id); };
    frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(run) : setTimeout(run, 16);
  }
  function gate(taskId, shot, state) {
    const k = key(taskId, shot);
    if (state) gateStates.set(k, { stage: aiStr(state.stage), ahead: aiNum(state.ahead, 0) }); else gateStates.delete(k);
    schedule(taskId);
  }
  function shotText(taskId, shot) {
    const k = key(taskId, shot);
    const c = cloud.get(k);
    const tools = cloudTools();
    if (c) {
      let text = '';
      try { text = tools && typeof tools.jobText === 'function' ? aiStr(tools.jobText(c)) : ''; } catch (_) { text = ''; }
      let tip = text;
      if (c.stage === 'done') { try { tip = tools && typeof tools.jobBreakdown === 'function' ? aiStr(tools.jobBreakdown(c)) : text; } catch (_) {} }
      return { text: text || aiStr(c.stage), stage: aiStr(c.stage), kind: aiStr(c.kind) || 'color', tip, pct: aiNum(c.pct, 0) };
    }
    const g = gateStates.get(k);
    if (g) {
      const text = g.stage === 'local-queue' ? '等待中' + (g.ahead > 0 ? ' · 前面 ' + g.ahead + ' 个' : '') : '准备中';
      return { text, stage: g.stage, kind: 'color', tip: text };
    }
    return null;
  }
  function summary(task) {
    const t = task || {};
    const shots = Array.isArray(t.shots) ? t.shots : [];
    let shown = -1, firstWaiting = -1, waiting = 0, restored = 0;
    let shownState = null;
    for (let i = 0; i < shots.length; i++) {
      if (shots[i] && shots[i].restoreState === 'done') restored += 1;
      const st = shotText(t.taskId, i);
      if (!st || st.stage === 'done' || st.stage === 'failed') continue;
      if (st.stage === 'local-queue') { waiting += 1; if (firstWaiting < 0) firstWaiting = i; continue; }
      if (shown < 0) { shown = i; shownState = st; }
    }
    const pickedWaiting = shown < 0;
    if (pickedWaiting) { shown = firstWaiting; shownState = shown >= 0 ? shotText(t.taskId, shown) : null; }
    if (shown < 0 || !shownState) return '';
    const head = shownState.kind === 'color' ? '校色 ' + restored + '/' + shots.length + ' · ' : kindLabel(shownState.kind) + ' · ';
    const text = shownState.text.replace(/（[^）]*）/g, '');
    const others = pickedWaiting ? waiting - 1 : waiting;
    return head + '第 ' + (shown + 1) + ' 张 ' + text + (!pickedWaiting && others > 0 ? ' · 还有 ' + others + ' 张在等' : '');
  }
  function paintCell(cell, task) {
    if (!cell || !task) return;
    const shot = aiNum(cell.getAttribute && cell.getAttribute('data-shot'), -1);
    const st = shot >= 0 ? shotText(task.taskId, shot) : null;
    let badge = cell.querySelector(':scope > .job-badge');
    let word = '', tip = '';
    if (st && st.stage === 'done') { word = '✓'; tip = st.tip; }
    else if (st) {
      word = JOB_BADGE[st.stage] || '处理';
      if (st.stage === 'upload' || st.stage === 'download') word += Math.round(aiNum(st.pct, 0)) + '%';
      tip = kindLabel(st.kind) + ' · ' + st.text;
    } else {
      const s = (Array.isArray(task.shots) ? task.shots : [])[shot];
      if (s && s.colorFallback) { word = '简'; tip = '这张没用上' + engineWord() + '，用的是本机简化校色（' + Array.from(aiStr(s.colorFallback)).slice(0, 80).join('') + '）'; }
    }
    if (!word) { if (badge) badge.remove(); return; }
    if (!badge) badge = el('span', 'job-badge', cell);
    if (badge.textContent !== word) badge.textContent = word;
    if (badge.title !== tip) badge.title = tip;
  }
  function paint(taskId) {
    const task = typeof taskById === 'function' ? taskById(taskId) : null;
    if (!task) return;
    const card = typeof taskCardEl === 'function' ? taskCardEl(task.id) : null;
    if (!card) return;
    const sub = card.querySelector('.t-sub');
    if (sub && typeof taskSubLine === 'function') {
      const line = taskSubLine(task);
      if (sub.textContent !== line.text) sub.textContent = line.text;
      sub.classList.toggle('t-sub-live', !!line.live);
    }
    for (const cell of card.querySelectorAll('[data-shot]')) paintCell(cell, task);
  }
  function onCloudJob(state) {
    const s = state && typeof state === 'object' ? state : {};
    const shot = aiNum(s.shot, -1);
    if (!s.taskId || !(shot >= 0)) return;
    const k = key(s.taskId, shot);
    cloud.set(k, Object.assign({}, s));
    if (s.stage === 'done' || s.stage === 'failed') {
      // Held 1.5 s so the tick is seen, unless a newer job for the shot replaced it.
      const mine = cloud.get(k);
      setTimeout(() => { if (cloud.get(k) === mine) { cloud.delete(k); schedule(s.taskId); } }, 1500);
    }
    schedule(s.taskId);
  }
  function subscribe() {
    const tools = cloudTools();
    if (tools && typeof tools.onJob === 'function') { try { tools.onJob(onCloudJob); return true; } catch (_) {} }
    return false;
  }
  return { gate, paint, paintCell, summary, shotText, schedule, engineWord, subscribe, onCloudJob };
})();
// The task stack's status line looks for this on window.
window.jobView = jobView;
if (!jobView.subscribe()) window.addEventListener('load', () => jobView.subscribe(), { once: true });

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
const GRS_KEY_STATUS_CODES = Object.freeze({ no_balance: 'COMPUTE_NO_BALANCE', paused: 'COMPUTE_PAUSED', create_failed: 'COMPUTE_CREATE_FAILED' });
const GRS_SOURCE_REQUIRED_TEXT = '请先在设置里选 GRS 用哪把 Key（走平台额度 / 走 GRS 官方 Key）';
function aiBackend() { return window.K4Backend && typeof K4Backend === 'object' ? K4Backend : null; }
// The empty value of older settings meant "automatic": it never picks the user's own paid key.
function grsKeySource() { const m = aiStr(aiSettings().grsMode); return m === 'proxy' ? true : m === 'byok' ? false : null; }
function grsUsesProxy() {
  const v = grsKeySource();
  if (v === null) throw aiError(GRS_SOURCE_REQUIRED_TEXT, 'COMPUTE_KEY_SOURCE_REQUIRED');
  return v;
}
function grsTaskTargets(task, request) {
  return [task && task.connectionSlot, request && request.connectionSlot, request && request.provider].some((v) => aiStr(v) === 'grs');
}
function aiProviderReady() {
  try {
    const s = aiSettings();
    if (aiStr(aiRuntime.connectionSlot || s.provider) === 'grs') {
      const proxy = grsKeySource();
      if (proxy === null) return false;
      return proxy ? aiSignedIn() : !!aiStr(s.grsKey).trim();
    }
    return !!(aiStr(aiRuntime.baseUrl).trim() || aiStr(aiRuntime.endpoint).trim()) && !!aiStr(aiRuntime.apiKey).trim();
  } catch (_) { return false; }
}
let grsSyncedMode = '';
function grsSyncMode(mode) {
  const be = aiBackend();
  if (!be || typeof be.computeByok !== 'function' || grsSyncedMode === mode) return Promise.resolve();
  grsSyncedMode = mode;
  return Promise.resolve().then(() => be.computeByok(mode)).then(() => {}, () => { if (grsSyncedMode === mode) grsSyncedMode = ''; });
}
// Every GRS run asks afresh: sub-keys are made lazily, expire, and risk control may pause them.
async function aiAttachGrsKey(task, payload, request) {
  if (!grsTaskTargets(task, payload) && !grsTaskTargets(null, request)) return null;
  if (!aiStr(payload.baseUrl).trim() && !aiStr(payload.endpoint).trim()) {
    const def = typeof GRS_RELAY_DEFAULT_URL === 'string' ? GRS_RELAY_DEFAULT_URL : '';
    if (def) { payload.baseUrl = def; if (request) request.baseUrl = def; }
  }
  if (!grsUsesProxy()) {
    if (!aiStr(aiSettings().grsKey).trim()) throw aiError('选了「自带 GRS Key」，但设置里还没填 Key', 'COMPUTE_BYOK_KEY_REQUIRED');
    task.grsMode = 'byok';
    if (aiSignedIn()) grsSyncMode('byok');
    return { mode: 'byok' };
  }
  if (!aiSignedIn()) throw aiError('「柳青禾托管」要先登录账号；不想登录可以在设置里改成「自带 GRS Key」', 'COMPUTE_LOGIN_REQUIRED');
  const be = aiBackend();
  if (!be || typeof be.computeKey !== 'function') throw aiError('当前版本不支持 GRS 托管', 'COMPUTE_KEY_FAILED');
  const ask = async () => { await grsSyncMode('proxy'); return be.computeKey(); };
  let answer;
  try {
    answer = await ask();
    if (answer && answer.mode === 'byok') { grsSyncedMode = ''; answer = await ask(); }
  } catch (e) {
    throw aiError('拿 GRS 托管 key 失败：' + aiErrText(e), e && e.code === 'AUTH_REQUIRED' ? 'COMPUTE_LOGIN_REQUIRED' : 'COMPUTE_KEY_FAILED');
  }
  const a = answer && typeof answer === 'object' ? answer : {};
  const status = aiStr(a.keyStatus);
  if (Object.prototype.hasOwnProperty.call(GRS_KEY_STATUS_CODES, status)) {
    throw aiError(aiStr(a.message) || 'GRS 托管暂时不能用', GRS_KEY_STATUS_CODES[status], {
      context: { '算力状态': status, '香蕉积分': aiStr(a.bananaPoints), '重试时间': aiStr(a.retryAfter), '暂停原因': aiStr(a.pausedReason) },
    });
  }
  if (!aiStr(a.key)) throw aiError('后台没有发 GRS key（状态：' + (status || '未知') + '）', 'COMPUTE_KEY_FAILED');
  if (status === 'low_balance') aiReport('COMPUTE_LOW_BALANCE', { message: aiStr(a.message), context: { '剩余': aiStr(a.balanceCached) } });
  if (a.allocation && a.allocation.state === 'manual') aiReport('COMPUTE_ALLOCATION_PENDING', { message: aiStr(a.allocation.message) });
  // The sub-key replaces whatever key the user typed: this run is billed to the platform quota.
  payload.apiKey = aiStr(a.key);
  task.grsMode = 'proxy';
  return a;
}
// The service bills every request sent, failed ones included: one report per run.
function aiReportGrsAttempts(task, payload) {
  if (!task || task._grsReported || task.grsMode !== 'proxy' || !task._grsSubmitted) return;
  const be = aiBackend();
  if (!be || typeof be.computeRefill !== 'function') return;
  task._grsReported = true;
  const batch = Math.max(1, Math.trunc(aiNum(payload && payload.batch, aiNum(task.batch, 1))));
  const outputs = Array.isArray(task.outputs) ? task.outputs.length : 0;
  const attempts = Math.max(batch, outputs);
  Promise.resolve().then(() => be.computeRefill(attempts)).then((r) => {
    const a = r && typeof r === 'object' ? r : {};
    if (a.paused) aiAddLog('GRS 托管：今日额度已用满，明天 0 点自动恢复', 'warn');
    else if (a.throttled) aiAddLog('GRS 托管：短时用得太多被限速，稍等一会再发', 'warn');
    else if (a.code && a.message) aiAddLog('GRS 托管：' + aiStr(a.message), 'warn');
    else if (a.remaining !== undefined && a.remaining !== null) aiAddLog('GRS 余额已同步 · 剩 ' + aiStr(a.remaining), 'info');
  }, (e) => aiAddLog('GRS 张数回报失败（不影响本次结果）：' + aiErrText(e), 'warn'));
}
let grsQuotaSeq = 0;
let grsQuotaBusy = null;
function refreshGrsQuota() {
  if (grsQuotaBusy) { grsQuotaBusy.again = true; return grsQuotaBusy.promise; }
  const nodes = () => Array.from(document.querySelectorAll('[data-grs-quota]'));
  if (!nodes().length) return Promise.resolve();
  const paint = (text) => { for (const n of nodes()) n.textContent = text; };
  const seq = ++grsQuotaSeq;
  const job = { again: false, promise: null };
  grsQuotaBusy = job;
  job.promise = (async () => {
    try {
      if (grsKeySource() !== true) { paint('走 GRS 官方 Key：花你自己的钱，不扣平台额度'); return; }
      if (!aiSignedIn()) { paint('平台额度：还没登录 —— 在下面「平台账号」里登录后就能看到'); return; }
      const be = aiBackend();
      if (!be || typeof be.points !== 'function') { paint('平台额度：当前版本读不到（不显示假数字）'); return; }
      paint('平台额度：正在读取…');
      let reply;
      try { reply = await be.points(); } catch (e) { if (seq === grsQuotaSeq) paint('平台额度：读取失败（' + Array.from(aiErrText(e)).slice(0, 40).join('') + '）'); return; }
      if (seq !== grsQuotaSeq) return;
      const raw = reply && reply.balances && typeof reply.balances === 'object' ? reply.balances.banana : undefined;
      const n = raw === undefined || raw === null || raw === '' ? NaN : Number(raw);
      if (!Number.isFinite(n)) paint('平台额度：后台没返回余额（不显示假数字）');
      else if (n > 0) paint('平台额度余 ' + n.toLocaleString('zh-CN') + '（香蕉积分）· 用完了去「账单与兑换」用卡密充值');
      else paint('平台额度余 0（香蕉积分）—— 用完了，去「账单与兑换」用卡密充值后就能生成');
    } finally {
      grsQuotaBusy = null;
      if (job.again) refreshGrsQuota();
    }
  })();
  return job.promise;
}
window.addEventListener('lumivander:settings-changed', () => { refreshGrsQuota(); });
(function grsQuotaFollowsService() {
  const be = aiBackend();
  if (be && typeof be.onChange === 'function') be.onChange(() => { refreshGrsQuota(); });
})();
function aiPlatformRoute(provider) {
  const p = aiStr(provider).toLowerCase();
  if (p === 'aji') return 'banana';
  if (p === 'rh' || p === 'runninghub') return 'runninghub';
  if (p === 'forge') return 'comfyui';
  return p;
}
function aiPreparePlatformTask(task, payload) {
  const be = aiBackend();
  const needed = be && typeof be.requiresPlatformAccount === 'function' ? !!be.requiresPlatformAccount(payload.provider, payload.computeSource) : aiStr(payload.computeSource) === 'platform';
  if (!needed) return null;
  if (!aiSignedIn()) throw aiError('平台算力需要先登录 K4 账号；自己的第三方 API 可选择“其他”直接使用', 'PLATFORM_LOGIN_REQUIRED');
  if (task && task.platformBilling) return task.platformBilling;
  throw aiError('平台 Banana 服务尚未配置。请选择自己的服务 / API Key，或等待管理员开放平台算力；本次未扣费', 'PLATFORM_IMAGE_SERVICE_UNCONFIGURED');
}
// The one wording of this promise; every confirmation of a charging run shows it.
function billingNoRefundText(points) {
  const n = Number(points);
  return '⚠ 提交那一刻就扣掉本批费用' + (Number.isFinite(n) && n > 0 ? '（' + n.toLocaleString('zh-CN') + ' 积分）' : '') + '，不是生成完再扣。\n'
    + '⚠ 扣掉的费用【不退回】：生成失败不退、中途取消不退、自己放弃不退；\n'
    + '   失败后点重试会【重新扣一次】（不是补上次那次）。\n'
    + '⚠ 退出软件后没来得及返回的结果会丢失，费用照样不退。\n'
    + '确认要继续吗？';
}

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
      result = await client.generate(Object.assign({}, payload, { indexOffset: slotBase }));
    }
    guard();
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
      aiRefreshInPlace();
    }
  }
}
function runLabel(task) { return aiStr(task && (task.label || task.taskId)); }

// ── Interactive start ──
function aiFailBeforeRun(task, stage, message, code, reported) {
  aiMarkInactive(task.taskId);
  if (reported) task._errorReported = true;
  updateGenerationTask(task.id, { status: 'failed', stage, error: message, errorCode: code, pct: 0, errorInfo: typeof taskErrorInfo === 'function' ? taskErrorInfo(message, stage, code) : undefined });
  aiRefreshInPlace();
}

function aiBeginImmediate(options) {
  const opts = options && typeof options === 'object' ? options : {};
  const taskId = aiNewTaskId('ai');
  aiSessionSecrets.set(taskId, aiStr(aiRuntime.apiKey));
  let refsPromise = null;
  try { if (window.K4PresetReferences && typeof K4PresetReferences.capture === 'function') refsPromise = Promise.resolve(K4PresetReferences.capture()); } catch (e) { refsPromise = Promise.reject(e); }
  if (refsPromise) refsPromise.catch(() => {});
  // Frozen now: later edits of the form never change a started task.
  const req = Object.assign({}, aiRuntime, aiWorkflowSnapshot(), {
    taskId, presetTitle: presetTitleNow(), capture: null, captureSnapshot: null,
    refImages: Array.isArray(aiRuntime.refImages) ? aiClonePlain(aiRuntime.refImages) : [],
  });
  for (const k of ['activeTasks', 'logs', 'queue', 'outputs', 'errors']) delete req[k];
  const payload = aiPayload(req);
  aiRuntime.currentTaskId = taskId;
  aiMarkActive(taskId, 'capture');
  const task = makeGenerationTask(payload);
  addTask(task);
  const ui = aiPresetUi();
  if (req.fieldHistorySnapshot && ui && typeof ui.recordFieldHistory === 'function') { try { ui.recordFieldHistory(req.fieldHistorySnapshot); } catch (_) {} }
  historyRecordTask(task);
  updateGenerationTask(task.id, { sub: '已接收 · 检查参数' });
  aiRuntime.status = '已接收，正在检查参数';
  aiAddLog('已接收生成请求 · 等待 Photoshop 图片');

  const workflow = aiIsWorkflowRequest(req);
  if (!workflow && !aiWillQwen(payload) && !aiStr(payload.baseUrl).trim() && !aiStr(payload.endpoint).trim()) {
    aiFailBeforeRun(task, 'validate', '还没配生图服务：到设置卡「用哪家生图」填好地址和 API Key', 'AI_URL_MISSING');
    return;
  }
  if (!workflow && !aiStr(payload.prompt).trim()) { aiFailBeforeRun(task, 'validate', '请先填写提示词', 'AI_PROMPT_MISSING'); return; }
  updateGenerationTask(task.id, { sub: '参数有效 · 等待 Photoshop 图片' });
  aiRuntime.status = '参数有效，正在从 Photoshop 抓取';
  aiRefreshSoon();

  const owned = aiTaskContextGuard(task);
  const capture = () => aiCapture((cap) => {
    if (!owned()) { aiMarkInactive(taskId); return; }
    if (task.cancelRequested) { aiMarkInactive(taskId); updateGenerationTask(task.id, { status: 'cancelled', sub: '已取消 · 保留 0 张' }); return; }
    const snap = aiCaptureSnapshot(cap, req.antiMode);
    aiMarkActive(taskId, 'generate');
    updateTask(task.id, { captureSnapshot: snap, sourceDocId: snap.docId, sourceDocName: snap.docName, sourceSelection: snap.selection ? aiClonePlain(snap.selection) : null, sourceImageBase64: snap.sourceImageBase64, inputImageBase64: snap.inputImageBase64 });
    Promise.resolve(aiGenerateNow(Object.assign(req, { captureSnapshot: snap }), Object.assign({}, opts, { antiMode: req.antiMode }))).catch(() => {});
  }, req.antiMode, (result) => {
    if (!owned()) { aiMarkInactive(taskId); return; }
    aiFailBeforeRun(task, 'capture', '抓取失败：' + (typeof linkResultMessage === 'function' ? linkResultMessage(result) : '执行失败'), 'PS_CAPTURE_FAILED', true);
  }, { ownerTaskId: taskId, allowFullCanvas: !!req.autoFullCanvas });

  const prepareFail = (e, message, fallback) => {
    if (!owned() || aiTaskIsTerminal(task)) { aiMarkInactive(taskId); return; }
    aiFailBeforeRun(task, 'prepare', message, aiStr(e && e.code) || fallback, false);
  };
  const preActions = async () => {
    const preset = req.preActionPreset || req.workflowPreset;
    if (!preset || !window.K4PresetPreActions || typeof K4PresetPreActions.beforeGenerate !== 'function') return true;
    try { await K4PresetPreActions.beforeGenerate(preset, null); return true; } catch (e) {
      prepareFail(e, '预设前置动作未完成：' + aiErrText(e), 'PREACTION_VERIFY_FAILED');
      return false;
    }
  };
  (async () => {
    if (refsPromise) {
      let assets;
      try { assets = await refsPromise; } catch (e) {
        if (window.K4PresetReferences && typeof K4PresetReferences.report === 'function') { try { K4PresetReferences.report(e); } catch (_) {} }
        prepareFail(e, aiErrText(e), 'PRESET_REFERENCE_FAILED');
        return;
      }
      if (!owned()) { aiMarkInactive(taskId); return; }
      if (Array.isArray(assets) && assets.length) { req.referenceAssets = assets; req.refImages = []; }
    }
    if (await preActions()) capture();
  })();
}
function aiGenerate() {
  if (gateFirstRun(aiGenerate)) return;
  const body = detailEl ? detailEl.querySelector('.dc-body') : null;
  if (body) aiReadFields(body);
  return aiBeginImmediate({ autoReturn: false });
}
function aiFull() {
  if (gateFirstRun(aiFull)) return;
  const body = detailEl ? detailEl.querySelector('.dc-body') : null;
  if (body) aiReadFields(body);
  return aiBeginImmediate({ autoReturn: true });
}

// A cancel asked from the card or the compute entry: the card remembers it and the image
// client stops what it has in flight; images that are already back are kept.
function aiCancelTask(taskId) {
  const task = typeof taskById === 'function' ? taskById(taskId) : null;
  if (!task || aiTaskIsTerminal(task)) return false;
  updateTask(task.id, { cancelRequested: true });
  if (window.uiwin && uiwin.ai && typeof uiwin.ai.cancel === 'function') { try { Promise.resolve(uiwin.ai.cancel(task.taskId)).catch(() => {}); } catch (_) {} }
  // Workflow and open-model runs stop upstream too: a running prompt is interrupted, waiting
  // open-model jobs are never sent.
  for (const m of [window.K4QwenMode, window.K4Workflows]) {
    if (m && typeof m.cancel === 'function') { try { Promise.resolve(m.cancel(task.taskId)).catch(() => {}); } catch (_) {} }
  }
  aiRefreshInPlace();
  return true;
}

// ── Return preparation ──
async function aiTransfer(taskOrSnapshot, onlyIndexes, options) {
  const task = taskOrSnapshot && typeof taskOrSnapshot === 'object' && taskOrSnapshot.shots ? taskOrSnapshot : aiSelectedTask();
  if (!task) return null;
  const owned = aiTaskContextGuard(task);
  if (!owned()) return aiDetachedTransfer(false, null);
  if (task.colorToolRunId) {
    if (window.K4ColorTools && typeof K4ColorTools.transferRun === 'function') return K4ColorTools.transferRun(task.colorToolRunId, onlyIndexes);
    aiReport('CREATIVE_TOOL_FAILED', { message: '调色工作面尚未就绪，已阻止普通传回；请重新启动软件后从调色工作面重试。', taskId: aiStr(task.taskId) });
    return { ok: false, code: 'CREATIVE_TOOL_FAILED', error: '调色工作面尚未就绪，已阻止普通传回；请重新启动软件后从调色工作面重试。' };
  }
  if (task.migration && task.migration.returnBlocked && !(task.sourceDocId !== null && task.sourceDocId !== undefined)) {
    const message = 'K3 历史结果没有当前 Photoshop 文档绑定，已阻止传回。可查看或从缓存文件夹另行打开图片。';
    aiReport('HISTORY_OPERATION_FAILED', { message, taskId: aiStr(task.taskId) });
    return { ok: false, code: 'HISTORY_RETURN_BLOCKED', error: message };
  }
  let outputs = typeof taskTransferableOutputs === 'function' ? taskTransferableOutputs(task) : [];
  if (Array.isArray(onlyIndexes)) { const want = new Set(onlyIndexes.map(Number)); outputs = outputs.filter((o) => want.has(o.index)); }
  if (!outputs.length) { aiAddLog('没有可传回的生成结果', 'warn'); return null; }
  if (task._transferring) { aiAddLog('上一次传回还没完成（Photoshop 还在贴图），等它结束再点', 'warn'); return null; }
  task._transferring = true;
  const failTransfer = (message, code) => {
    updateGenerationTask(task.id, { status: 'failed', stage: 'transfer', error: message, errorCode: code, returnState: 'failed', returnError: message });
    return { ok: false, code, error: message };
  };
  try {
    const snap = task.captureSnapshot || {};
    const hasTarget = (v) => v !== undefined && v !== null && v !== '';
    const allRegions = outputs.every((o) => hasTarget(o.regionDocId) && o.regionSelection);
    if (!allRegions && (!hasTarget(snap.docId) || !snap.selection)) return failTransfer('当前任务缺少完整的 Photoshop 来源快照，已阻止传回', 'AI_SOURCE_SNAPSHOT_MISSING');
    const s = aiSettings();
    const masks = options && options.masks && typeof options.masks === 'object' ? options.masks : {};
    const items = [];
    const ready = [];
    try {
      for (const o of outputs) {
        if (o.restoreState !== 'done' || !o.imgId) continue;
        // The image goes as its bytes: the shell writes the Base64 the plug-in's JSON needs.
        let imageBase64 = null;
        let frame = null;
        if (window.K4Tween && typeof K4Tween.frameBytesFor === 'function') frame = await K4Tween.frameBytesFor(task, o.imgId);
        if (frame) { imageBase64 = new Uint8Array(frame); aiAddLog('第 ' + (o.index + 1) + ' 张按调好的强度传回'); }
        else imageBase64 = new Uint8Array(await IMG.fullBytes(o.imgId));
        if (!owned()) return aiDetachedTransfer(false, null);
        const item = {
          imageBase64,
          selection: aiClonePlain(o.regionSelection || snap.selection),
          targetDocId: hasTarget(o.regionDocId) ? o.regionDocId : snap.docId,
          antiMode: 0,
          layerType: aiStr(s.layerType) || 'smartObject',
        };
        const mask = masks[o.index];
        if (mask) Object.assign(item, { maskRle: mask.rle, maskWidth: mask.width, maskHeight: mask.height });
        items.push(item);
        ready.push(o);
      }
    } catch (e) {
      return failTransfer('准备传回数据失败：' + aiErrText(e), 'AI_TRANSFER_PREPARE_FAILED');
    }
    const clampPct = (v) => Math.min(50, Math.max(0, aiNum(v, 0)));
    const feather = { enabled: s.returnFeather === true, shrinkPercent: clampPct(s.returnFeatherShrink), blurPercent: clampPct(s.returnFeatherBlur) };
    const setStatus = (text) => { if (aiIsCurrent(task)) { aiRuntime.status = aiStr(text); aiRefreshSoon(); } };
    setStatus('正在准备传回数据');
    if (typeof aiTransferSend === 'function') return await aiTransferSend(items, task, snap, setStatus, ready, owned, feather);
    // The sender comes with the compute entry; until then the images stay on the card, good.
    const error = '准备传回数据失败：Photoshop 传回还没接上';
    aiAddLog(error, 'warn');
    return { ok: false, code: 'AI_TRANSFER_PREPARE_FAILED', error, items, outputs: ready, feather };
  } finally {
    task._transferring = false;
  }
}

// ── Compute entry ──
let generationPressGate = null;
const GENERATION_PRESS_TOLD_MS = 2400;
let generationPressToldAt = -Infinity;
function generationGate() {
  if (generationPressGate) return generationPressGate;
  const mod = window.K4Checkpoints;
  if (!mod || typeof mod.createPressGate !== 'function') return null;
  // Until the checkpoint controller exists nothing can freeze Photoshop.
  generationPressGate = mod.createPressGate({ busy: () => !!(typeof checkpointController !== 'undefined' && checkpointController && typeof checkpointController.busy === 'function' && checkpointController.busy()) });
  return generationPressGate;
}
function generationPressAllowed() {
  const gate = generationGate();
  if (!gate) return true;
  const r = gate.check();
  if (r && r.ok) return true;
  if (r && r.reason === 'checkpoint') {
    if (typeof recordsToast === 'function') recordsToast('正在保存检查点，Photoshop 会定住几秒 —— 这一下没算，存完再按一次', 'warning', 4000);
    aiAddLog('[生成] 正在保存检查点，这一下没算（防止 PS 松开后一下子并发出好几单）', 'warn');
  } else {
    // Said on screen too: a press taken as the one before it (a start right after a cancelled
    // dialog) otherwise did nothing the user could see, and looked lost. Once per toast's life,
    // so a held shortcut key does not stack them.
    const now = Date.now();
    if (now - generationPressToldAt >= GENERATION_PRESS_TOLD_MS && typeof recordsToast === 'function') {
      generationPressToldAt = now;
      recordsToast('两下离得太近（不到 0.4 秒），当成同一下，只算一次', 'info', GENERATION_PRESS_TOLD_MS);
    }
    aiAddLog('[生成] 两下离得太近（不到 0.4 秒），当成同一下，只算一次', 'info');
  }
  return false;
}
// A waiting first-use setup holds every press; a rejected setup must let the next one through.
function gateFirstRun(action) {
  const fr = window.K4FirstRun;
  if (!fr || typeof fr.require !== 'function' || (typeof fr.isComplete === 'function' && fr.isComplete())) return false;
  if (window.__k4FirstRunContinuation) return true;
  window.__k4FirstRunContinuation = true;
  Promise.resolve().then(() => fr.require()).then((ok) => {
    window.__k4FirstRunContinuation = false;
    if (ok === true && typeof action === 'function') action();
  }, () => { window.__k4FirstRunContinuation = false; });
  return true;
}
function aiFocusInAgentDock() {
  const a = document.activeElement;
  return !!(a && a.closest && a.closest('.k4-agent-dock'));
}
// An editor open on the page takes the generation shortcut for its own run.
const AI_WORKSPACE_RUNNERS = ['K4CameraLight', 'K4CreativeTools'];
function aiWorkspaceRun() {
  for (const name of AI_WORKSPACE_RUNNERS) {
    const m = window[name];
    if (m && typeof m.isOpen === 'function' && m.isOpen() && typeof m.run === 'function') { Promise.resolve(m.run()).catch(() => {}); return true; }
  }
  const canvas = window.K4CanvasWorkbench;
  if (canvas && typeof canvas.isOpen === 'function' && canvas.isOpen() && typeof canvas.runSelected === 'function') { Promise.resolve(canvas.runSelected()).catch(() => {}); return true; }
  return false;
}
function runNow(root) {
  if (aiFocusInAgentDock()) return false;
  if (!generationPressAllowed()) return false;
  if (aiWorkspaceRun()) return true;
  if (gateFirstRun(() => runNow(root))) return false;
  const ui = aiPresetUi();
  const tool = ui && typeof ui.getToolPreset === 'function' ? ui.getToolPreset() : null;
  if (tool) return aiRunToolPreset(tool, ui);
  return generationRunNow(root, { gated: true });
}
const AI_TOOL_STARTS = { segment: 'startSegment', sam2: 'startSAM2', glow: 'startGlow' };
function aiRunToolPreset(tool, ui) {
  const kind = aiStr(tool && tool.kind);
  const params = ui && typeof ui.getToolParams === 'function' ? ui.getToolParams() : {};
  try {
    if (ui && typeof ui.canOpenToolPreset === 'function' && ui.canOpenToolPreset(tool)) {
      Promise.resolve(ui.openToolPreset(tool)).catch((e) => aiReport(aiStr(e && e.code) || 'CREATIVE_TOOL_FAILED', { message: aiErrText(e) }));
      return true;
    }
    const name = AI_TOOL_STARTS[kind] || 'startMatting';
    const start = typeof window[name] === 'function' ? window[name] : null;
    if (!start) { aiReport('MATTING_RUN_FAILED', { message: '分流到抠像时出错：' + name + ' 还没接上' }); return true; }
    Promise.resolve(start(params)).catch((e) => aiReport('MATTING_RUN_FAILED', { message: '分流到抠像时出错：' + aiErrText(e) }));
  } catch (e) {
    aiReport('MATTING_RUN_FAILED', { message: '分流到抠像时出错：' + aiErrText(e) });
  }
  return true;
}
function generationRunNow(root, options) {
  const opts = options && typeof options === 'object' ? options : {};
  if (!opts.gated && !generationPressAllowed()) return false;
  if (aiWorkspaceRun()) return true;
  if (gateFirstRun(() => generationRunNow(root))) return false;
  const a = document.activeElement;
  if (a && a.getAttribute && SHORTCUT_SETTING_KEYS.includes(aiStr(a.getAttribute('data-setting')))) return false;
  const body = root && root.querySelector ? root : generationPanelForZone(0);
  if (body) aiReadFields(body);
  aiMatchEngineHint();
  aiBeginImmediate({ autoReturn: aiRuntime.autoReturn === true });
  return true;
}
function aiMatchEngineHint() {
  let available = false;
  try { available = !!(window.MATCHENGINE && typeof MATCHENGINE.status === 'function' && MATCHENGINE.status().available === true); } catch (_) { available = false; }
  const tier = aiStr(aiSettings().matchTier || '3');
  aiRuntime.noMatchEngineHint = !available && tier !== '1';
  if (!aiRuntime.noMatchEngineHint) return;
  if (typeof recordsToast === 'function') recordsToast('校色引擎没开：这单不存底版，对齐用快速版', 'warning', 4200);
  aiAddLog('[校色] 引擎没开：这单不存底版、对齐用快速版，细节还原不可用', 'warn');
}
// A decision card of the error stack holds every press until it is answered; the user is told
// why "开始生成" did nothing instead of pressing again and again.
const AI_PRESS_HELD_TEXT = '有一张报错卡在等你决定：先在它上面选一下，「开始生成」才会响应';
function aiDecisionWaiting() {
  const errs = document.getElementById('errors');
  return !!(errs && errs.hasAttribute('data-k4-confirmation') && errs.querySelector('.error-card[data-decision]:not(.leaving)'));
}
function aiPressHeldNotice() {
  aiAddLog('[生成] ' + AI_PRESS_HELD_TEXT, 'warn');
  if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast(AI_PRESS_HELD_TEXT, 'warn', 3600);
}
window.addEventListener('click', (e) => {
  const t = e.target;
  const run = t && t.closest ? t.closest('[data-generation-run]') : null;
  if (!run || !aiDecisionWaiting()) return;
  const errs = document.getElementById('errors');
  if (errs && errs.contains(run)) return;
  aiPressHeldNotice();
}, true);
function aiOverlayOpen() { try { return typeof k4OverlayOpen === 'function' && !!k4OverlayOpen(); } catch (_) { return false; } }
// The page's own key listener for shortcuts the shell could not register globally.
function aiInstallShortcutFallback() {
  if (window.__generationShortcutFallbackBound) return;
  window.__generationShortcutFallbackBound = true;
  window.addEventListener('keydown', (e) => {
    if (typeof shortcutMatchesEvent !== 'function') return;
    const blocked = aiFocusInAgentDock() || aiOverlayOpen();
    if (typeof shortcutCollapseGlobalOk !== 'undefined' && !shortcutCollapseGlobalOk && !blocked && shortcutMatchesEvent(e, 'collapseShortcut')) {
      if (typeof toggleCollapsed === 'function') { toggleCollapsed(); e.preventDefault(); e.stopPropagation(); }
      return;
    }
    if (typeof shortcutProviderGlobalOk !== 'undefined' && !shortcutProviderGlobalOk && !blocked && shortcutMatchesEvent(e, 'providerShortcut')) {
      if (typeof cycleProvider === 'function' && cycleProvider() !== false) { e.preventDefault(); e.stopPropagation(); }
      return;
    }
    if (typeof shortcutGlobalOk !== 'undefined' && shortcutGlobalOk) return;
    if (blocked) {
      if (aiDecisionWaiting() && shortcutMatchesEvent(e, 'generationShortcut')) aiPressHeldNotice();
      return;
    }
    if (shortcutMatchesEvent(e, 'generationShortcut')) { e.preventDefault(); e.stopPropagation(); runNow(); return; }
    if (shortcutMatchesEvent(e, 'referenceShortcut') && typeof referenceCaptureSelection === 'function') {
      e.preventDefault(); e.stopPropagation();
      const capture = () => Promise.resolve(referenceCaptureSelection()).catch((err) => { if (window.K4PresetReferences && typeof K4PresetReferences.report === 'function') K4PresetReferences.report(err); });
      if (!gateFirstRun(capture)) capture();
    }
  }, true);
}

// ── Reference images ──
// The context a screen snip was started under: its image lands only if that still holds.
let referenceSnipGuard = null;
function aiRefs() { return window.K4PresetReferences && typeof K4PresetReferences.append === 'function' ? K4PresetReferences : null; }
function referenceGuard(guard) {
  if (guard && typeof guard.check === 'function') return guard;
  const R = aiRefs();
  return R && typeof R.context === 'function' ? R.context() : undefined;
}
function referenceReport(e) {
  const R = window.K4PresetReferences;
  if (R && typeof R.report === 'function') { try { R.report(e); } catch (_) {} return; }
  aiReport(aiStr(e && e.code) || 'PRESET_REFERENCE_FAILED', { message: aiErrText(e) });
}
// Strings are image data (base64 or data addresses); everything else goes to the module as is.
function aiSetRefImages(list, mime, guard) {
  const R = aiRefs();
  if (!R) return Promise.reject(aiError('参考图模块没加载，加不了参考图', 'PRESET_REFERENCE_FAILED'));
  const rows = (Array.isArray(list) ? list : [list]).filter((x) => x !== undefined && x !== null && x !== '')
    .map((x) => (typeof x === 'string' ? { imageBase64: x, mime: aiStr(mime) || 'image/png' } : x));
  return Promise.resolve(R.append(rows, guard));
}
// Always without anti-truncation: the model must see the real colours, and a reference is
// never sent back to Photoshop.
function referenceCaptureSelection(guard) {
  const g = referenceGuard(guard);
  return new Promise((resolve, reject) => {
    const failed = (result) => reject(aiError(typeof linkResultMessage === 'function' ? linkResultMessage(result) : '抓取选区失败', 'PRESET_REFERENCE_FAILED'));
    aiCapture((cap) => {
      const data = aiStr(cap && (cap.imageBase64 || cap.inputImageBase64 || cap.base64));
      if (!data) { reject(aiError('Photoshop 没有传回选区图像', 'PRESET_REFERENCE_FAILED')); return; }
      const name = '选区 ' + aiNum(cap.width, 0) + '×' + aiNum(cap.height, 0);
      aiSetRefImages([{ imageBase64: data, mime: aiStr(cap.mime) || 'image/png', name }], null, g).then(() => {
        aiRuntime.status = '已加入 1 张临时参考图';
        aiRefreshInPlace();
        resolve(true);
      }, reject);
    }, 0, failed, { allowFullCanvas: !!aiRuntime.autoFullCanvas });
  });
}
// A screen snip only when another program is in front and the shell can snip; in every other
// case, a shell without snipping included, the Photoshop selection.
async function referenceHotkey(guard) {
  const g = referenceGuard(guard);
  const snip = window.uiwin && uiwin.snip ? uiwin.snip : null;
  let front = null;
  if (snip && typeof snip.foreground === 'function') { try { front = await snip.foreground(); } catch (_) { front = null; } }
  if (front && front.kind === 'other' && front.supported === true && typeof snip.start === 'function') {
    referenceSnipGuard = g || null;
    let started = null;
    try { started = await snip.start(); } catch (e) { started = { ok: false, error: aiErrText(e) }; }
    if (started && started.ok !== false) return true;
    referenceSnipGuard = null;
    if (aiStr(started && started.error) !== 'UNSUPPORTED') aiReport('SNIP_FAILED', { message: aiStr(started && started.error) || '截图没成功' });
  }
  return referenceCaptureSelection(g);
}
function referenceSnipDone(result) {
  const r = result && typeof result === 'object' ? result : {};
  const g = referenceSnipGuard;
  referenceSnipGuard = null;
  if (!r.ok) { if (!r.cancelled) aiReport('SNIP_FAILED', { message: aiStr(r.error) || '截图没成功' }); return Promise.resolve(false); }
  return aiSetRefImages([{ imageBase64: aiStr(r.imageBase64), mime: aiStr(r.mime) || 'image/png', name: '截图' }], null, g || undefined).then(() => {
    aiRuntime.status = '已加入 1 张截图参考图（' + aiNum(r.width, 0) + '×' + aiNum(r.height, 0) + '）';
    if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast('截图已加为参考图', 'ok', 2400);
    aiRefreshInPlace();
    return true;
  }, (e) => { referenceReport(e); return false; });
}
// The line of the run's references: [text, bold reason or ''].
function generationReferencePreview() {
  const refs = aiRefs();
  if (!refs || typeof refs.state !== 'function') return ['参考图模块没加载', ''];
  let st = null;
  try { st = refs.state(); } catch (e) { return [aiErrText(e), '']; }
  if (st.loading) return ['正在读取参考图', ''];
  if (st.error) return [aiStr(st.error), ''];
  const fixed = Array.isArray(st.fixed) ? st.fixed.length : 0;
  const n = fixed + (Array.isArray(st.temporary) ? st.temporary.length : 0);
  const limit = aiNum(st.limit, 0);
  const head = n ? '这次会带 ' + n + ' 张参考图' + (fixed ? '（预设自带 ' + fixed + ' 张）' : '') : '暂无参考图';
  return [head + ' · 参考图最多 ' + limit + ' 张（加原图共 ' + (limit + 1) + ' 张）', n > limit && st.over ? aiStr(st.overReason || st.reason) : ''];
}
function referenceFillPreview(node) {
  const [text, reason] = generationReferencePreview();
  node.textContent = text;
  if (reason) { node.appendChild(document.createTextNode(' ')); el('b', '', node, reason); }
}

// The controls of the run's references: thumbnails in sending order (the preset's own first),
// each opens its large view or is removed with an undo; add from the selection or from files,
// keep this time's images in the preset.
const REFERENCE_FILE_EXT = Object.freeze({ 'image/png': /\.png$/i, 'image/jpeg': /\.jpe?g$/i, 'image/webp': /\.webp$/i });
function referenceFileTypes() {
  const L = window.K4ReferenceLimits;
  return L && Array.isArray(L.FORMATS) && L.FORMATS.length ? L.FORMATS.slice() : Object.keys(REFERENCE_FILE_EXT);
}
function referenceControlsMarkup(parent) {
  const box = el('div', 'ai-ref-controls', parent);
  box.setAttribute('data-reference-controls', '');
  const list = el('div', 'ai-ref-list', box);
  list.setAttribute('data-reference-list', '');
  const row = el('div', 'ai-row ai-ref-actions', box);
  const add = (attr, text, title) => { const b = el('button', 'ai-btn', row, text); b.type = 'button'; b.setAttribute(attr, ''); b.title = title; return b; };
  add('data-ref-capture', '加当前选区', '把 Photoshop 当前选区加成这次的参考图（不做抗截断）');
  add('data-ref-add-files', '从文件添加', 'PNG、JPEG、WebP，可以一次选几张');
  add('data-ref-save', '存到预设', '把这次加的参考图存进当前预设，下次选这个预设会自动带上');
  const input = el('input', '', box);
  input.type = 'file';
  input.multiple = true;
  input.accept = referenceFileTypes().join(',');
  input.hidden = true;
  input.setAttribute('data-ref-file', '');
  return box;
}
function referenceFillControls(box) {
  const R = aiRefs();
  let st = null;
  try { st = R && typeof R.state === 'function' ? R.state() : null; } catch (_) { st = null; }
  const rows = st ? (st.fixed || []).map((r, i) => ['fixed', i, r]).concat((st.temporary || []).map((r, i) => ['temporary', i, r])) : [];
  const busy = !st || !!st.loading;
  for (const b of box.querySelectorAll('[data-ref-capture], [data-ref-add-files]')) b.disabled = busy;
  const save = box.querySelector('[data-ref-save]');
  if (save) {
    save.disabled = busy || !(st.temporary || []).length || !st.selectedId;
    save.title = !st ? '参考图模块没加载' : !st.selectedId ? '先选一个预设，才能把参考图存进去' : '把这次加的参考图存进当前预设，下次选这个预设会自动带上';
  }
  const list = box.querySelector('[data-reference-list]');
  if (!list) return;
  // Redrawn only when the rows change, so a refresh does not reload every thumbnail.
  const sig = JSON.stringify([busy, rows.map(([k, i, r]) => [k, i, aiStr(r.name), aiStr(r.thumbUrl)])]);
  if (list._refSig === sig) return;
  list._refSig = sig;
  list.textContent = '';
  rows.forEach(([kind, index, r], n) => {
    const item = el('div', 'ai-ref-item' + (kind === 'fixed' ? ' fixed' : ''), list);
    const thumb = el('button', 'ai-ref-thumb', item);
    thumb.type = 'button';
    thumb.setAttribute('data-ref-view', '');
    thumb.dataset.kind = kind;
    thumb.dataset.index = String(index);
    thumb.title = (kind === 'fixed' ? '预设自带 · ' : '这次加的 · ') + (aiStr(r.name) || '参考图') + ' · 点开看大图';
    if (r.thumbUrl) { const img = el('img', '', thumb); img.src = r.thumbUrl; img.alt = aiStr(r.name) || '参考图'; }
    el('span', 'ai-ref-num', thumb, String(n + 1));
    const x = el('button', 'ai-ref-remove', item, '✕');
    x.type = 'button';
    x.setAttribute('data-ref-remove', '');
    x.dataset.kind = kind;
    x.dataset.index = String(index);
    x.disabled = busy;
    x.title = kind === 'fixed' ? '删掉这一张（预设里存的也会删）' : '删掉这一张';
    x.setAttribute('aria-label', '删掉参考图 ' + (n + 1));
  });
}
async function referenceRemove(kind, index) {
  const R = aiRefs();
  if (!R || typeof R.remove !== 'function') { referenceReport(aiError('参考图模块没加载', 'PRESET_REFERENCE_FAILED')); return false; }
  let token;
  try { token = await R.remove(kind, index); } catch (e) { referenceReport(e); return false; }
  aiRefreshInPlace();
  if (token && window.K4Undo && typeof K4Undo.offer === 'function' && typeof R.restore === 'function') {
    K4Undo.offer('已删除 1 张参考图', () => Promise.resolve().then(() => R.restore(token)).then(() => aiRefreshInPlace(), referenceReport));
  }
  return !!token;
}
async function referenceSaveToPreset() {
  const R = aiRefs();
  if (!R || typeof R.saveFixed !== 'function') { referenceReport(aiError('参考图模块没加载', 'PRESET_REFERENCE_FAILED')); return false; }
  try { await R.saveFixed(); } catch (e) { referenceReport(e); return false; }
  if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast('参考图已保存到预设', 'ok', 2600);
  aiRefreshInPlace();
  return true;
}
function referenceFileAccepted(file) {
  const types = referenceFileTypes();
  const type = aiStr(file && file.type).toLowerCase();
  if (type) return types.includes(type);
  // Some systems give no type for a picked file: its name decides, the store checks the bytes.
  return types.some((t) => REFERENCE_FILE_EXT[t] && REFERENCE_FILE_EXT[t].test(aiStr(file && file.name)));
}
// Files of another type are refused by name; the others still go in, under the guard taken
// before the picker opened (a preset switched meanwhile refuses them).
async function referenceAddFiles(files, guard) {
  const list = Array.from(files || []);
  const good = list.filter(referenceFileAccepted);
  const bad = list.filter((f) => !referenceFileAccepted(f));
  if (bad.length) {
    referenceReport(aiError('参考图只支持 PNG、JPEG 或 WebP，这 ' + bad.length + ' 个没加：' + bad.map((f) => aiStr(f && f.name) || '未命名文件').join('、'), 'PRESET_REFERENCE_FAILED'));
  }
  if (!good.length) return 0;
  try {
    await aiSetRefImages(good.map((f) => ({ full: f, name: aiStr(f.name) || '参考图', mime: aiStr(f.type) })), null, referenceGuard(guard));
  } catch (e) { referenceReport(e); return 0; }
  aiRuntime.status = '已加入 ' + good.length + ' 张参考图';
  aiRefreshInPlace();
  return good.length;
}
function referenceEditMapping() {
  const ui = aiPresetUi();
  if (!ui || typeof ui.editReferenceMapping !== 'function') { referenceReport(aiError('预设界面没加载，图片节点没法设置', 'PRESET_REFERENCE_FAILED')); return Promise.resolve(false); }
  return Promise.resolve().then(() => ui.editReferenceMapping()).catch((e) => { referenceReport(e); return false; });
}
function bindReferenceControls(root) {
  if (!root || root.__k4ReferenceBound) return;
  root.__k4ReferenceBound = true;
  let fileGuard = null;
  const rowOf = (n) => [aiStr(n.dataset.kind), Math.trunc(aiNum(n.dataset.index, -1))];
  root.addEventListener('click', (e) => {
    const hit = e.target && e.target.closest ? e.target.closest('[data-ref-remove], [data-ref-view], [data-ref-save], [data-ref-add-files], [data-ref-capture], [data-reference-map]') : null;
    if (!hit || !root.contains(hit)) return;
    e.preventDefault();
    e.stopPropagation();
    if (hit.hasAttribute('data-ref-remove')) { referenceRemove(...rowOf(hit)); return; }
    if (hit.hasAttribute('data-ref-view')) {
      const [kind, index] = rowOf(hit);
      Promise.resolve().then(() => referenceOpenView(kind, index, hit)).catch(referenceReport);
      return;
    }
    if (hit.hasAttribute('data-ref-save')) { referenceSaveToPreset(); return; }
    if (hit.hasAttribute('data-ref-capture')) { referenceCaptureSelection().catch(referenceReport); return; }
    if (hit.hasAttribute('data-reference-map')) { referenceEditMapping(); return; }
    const box = hit.closest('[data-reference-controls]');
    const input = box && box.querySelector('input[type=file][data-ref-file]');
    if (!input) return;
    fileGuard = referenceGuard();
    input.value = '';
    input.click();
  });
  root.addEventListener('change', (e) => {
    const input = e.target;
    if (!input || !input.matches || !input.matches('input[type=file][data-ref-file]') || !root.contains(input)) return;
    const files = Array.from(input.files || []);
    const g = fileGuard;
    fileGuard = null;
    input.value = '';
    if (files.length) referenceAddFiles(files, g);
  });
  root.addEventListener('pointerover', (e) => {
    const t = e.target && e.target.closest ? e.target.closest('[data-ref-view]') : null;
    if (t && root.contains(t)) referenceHoldPreview(t);
  });
  root.addEventListener('pointerout', (e) => {
    const t = e.target && e.target.closest ? e.target.closest('[data-ref-view]') : null;
    if (t && root.contains(t) && !(e.relatedTarget && t.contains(e.relatedTarget))) referenceLeavePreview(t);
  });
}

// A newer view or a left preview voids an older view still fetching its bytes.
const refView = { seq: 0, leaveTimer: 0, anchor: null };
function referenceVoidView() {
  refView.seq++;
  clearTimeout(refView.leaveTimer);
  refView.leaveTimer = 0;
  refView.anchor = null;
  if (window.K4Tween && typeof K4Tween.hideImage === 'function') { try { K4Tween.hideImage(); } catch (_) {} }
}
async function referenceOpenView(kind, index, anchor, geometry) {
  const R = window.K4PresetReferences;
  if (!R || typeof R.view !== 'function') return false;
  const token = ++refView.seq;
  clearTimeout(refView.leaveTimer);
  refView.leaveTimer = 0;
  refView.anchor = anchor || null;
  const url = R.view(kind, index);
  if (!url) return false;
  let bytes;
  try {
    const res = await fetch(url);
    bytes = new Uint8Array(await res.arrayBuffer());
  } catch (e) { throw aiError('参考图读不出来：' + aiErrText(e), 'PRESET_REFERENCE_FAILED'); }
  if (token !== refView.seq) return false;
  if (window.K4Tween && typeof K4Tween.showImage === 'function') { K4Tween.showImage(bytes, anchor, geometry); return true; }
  if (!window.uiwin || !uiwin.viewer) throw aiError('大图窗口接口不可用', 'PRESET_REFERENCE_FAILED');
  const r = await uiwin.viewer.open({ bytes, mime: 'image/png', num: 1, total: 1, reset: true });
  if (r && r.ok === false) throw aiError(r.error || '大图窗口打开失败', 'PRESET_REFERENCE_FAILED');
  if (token === refView.seq && typeof viewerOpen !== 'undefined') { viewerOpen = true; bigTask = null; }
  return token === refView.seq;
}
function referenceHoldPreview(anchor) {
  clearTimeout(refView.leaveTimer);
  refView.leaveTimer = 0;
  if (anchor) refView.anchor = anchor;
}
// The pointer may be on its way from the card to the menu or the big image: the preview
// survives a short gap as long as it lands somewhere in that chain.
function referenceLeavePreview(anchor, force) {
  if (force) { referenceVoidView(); return; }
  clearTimeout(refView.leaveTimer);
  refView.leaveTimer = setTimeout(() => {
    refView.leaveTimer = 0;
    const chain = window.K4Tween && typeof K4Tween.chainHit === 'function' ? !!K4Tween.chainHit(anchor || refView.anchor) : false;
    if (!chain) referenceVoidView();
  }, 160);
}

// ── Task controls ──
function aiTaskOf(taskOrId) {
  if (taskOrId && typeof taskOrId === 'object') return taskOrId;
  if (taskOrId !== undefined && taskOrId !== null && taskOrId !== '') return typeof taskById === 'function' ? taskById(taskOrId) : null;
  return aiSelectedTask();
}
// The rest of the batch keeps running; nothing here may look like an end to the progress handler.
async function aiFinishEarly(taskOrId) {
  const task = aiTaskOf(taskOrId);
  if (!task) { aiRuntime.status = '没有可提前结束的任务'; aiRefreshInPlace(); return; }
  const owned = aiTaskContextGuard(task);
  if (!owned()) return;
  if (aiTaskIsTerminal(task)) { aiAddLog('这个任务已经结束了'); return; }
  const count = typeof taskPendingTransfer === 'function' ? taskPendingTransfer(task) : 0;
  task.backgrounded = true;
  updateGenerationTask(task.id, { backgrounded: true, sub: count ? '先传回 ' + count + ' 张 · 剩下的在后台算' : '剩下的在后台算 · 算完这里会出现「传回」' });
  if (count) {
    aiAddLog('提前结束：先把已完成的 ' + count + ' 张传回 Photoshop');
    const sent = await aiTransfer(task);
    if (sent && sent.ok === false) aiAddLog('提前结束时传回失败：' + aiStr(sent.error) + '（剩下的仍会继续算）', 'warn');
  } else aiAddLog('提前结束：现在还没有出好的图，剩下的会继续在后台算');
  if (!owned() || aiTaskIsTerminal(task)) return;
  // A return that fails marks the task failed; the batch itself is still running.
  if (task.status !== 'running') updateGenerationTask(task.id, { status: 'running' });
  updateGenerationTask(task.id, { sub: '剩下的在后台算 · 算完这里会出现「传回」' });
  if (aiIsCurrent(task)) { aiRuntime.currentTaskId = ''; aiRuntime.status = '已提前结束，剩下的在后台算'; }
  aiRefreshInPlace();
}
function aiCancel(taskOrId) {
  const task = aiTaskOf(taskOrId);
  if (!task) { aiRuntime.status = '没有可取消的任务'; aiRefreshInPlace(); return false; }
  if (aiTaskIsTerminal(task)) return false;
  const shots = Array.isArray(task.shots) ? task.shots : [];
  if (aiStr(task.connectionSlot || task.provider) === 'aji') {
    const sent = shots.filter((sh) => sh && !sh.error).length;
    if (sent) aiAddLog('已放弃。⚠ 已经发出去的 ' + sent + ' 张，积分是发送时就扣掉的，放弃不退', 'warn');
  }
  aiCancelTask(task.taskId || task.id);
  if (task.platformBilling && aiSignedIn() && window.K4Backend && typeof K4Backend.cancelTask === 'function') {
    Promise.resolve(K4Backend.cancelTask(task.platformBilling.taskId || task.platformBilling.id)).catch((e) => aiAddLog('平台任务取消同步失败：' + aiErrText(e), 'warn'));
  }
  updateGenerationTask(task.id, { status: 'cancelled', sub: '已取消', error: '' });
  aiMarkInactive(task.taskId);
  if (aiIsCurrent(task)) aiRuntime.status = '已取消';
  aiAddLog('已取消任务 ' + aiStr(task.taskId));
  aiRefreshInPlace();
  return true;
}

// ── Card queue (when the batch queue module is absent) ──
function aiQueueId() { return 'q-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 6).padEnd(4, '0'); }
async function aiEnqueue() {
  if (window.K4BatchQueue && typeof K4BatchQueue.enqueueCurrent === 'function') {
    try { return await K4BatchQueue.enqueueCurrent(); } catch (e) { aiReport('BATCH_QUEUE_FAILED', { message: aiErrText(e) }); return null; }
  }
  const body = generationPanelForZone(0);
  if (body) aiReadFields(body);
  const snap = aiRuntime.captureSnapshot || (aiRuntime.capture ? aiCaptureSnapshot(aiRuntime.capture) : null);
  if (!snap || snap.docId === undefined || snap.docId === null || snap.docId === '' || !snap.selection) {
    aiRuntime.status = '加入队列前请先加载 Photoshop 图片';
    aiAddLog(aiRuntime.status, 'warn');
    aiRefreshInPlace();
    return null;
  }
  const id = aiQueueId();
  const item = Object.assign({}, aiWorkflowSnapshot(), {
    id, taskId: id, presetTitle: presetTitleNow(), prompt: aiStr(aiRuntime.prompt), protocol: aiRuntime.protocol, provider: aiRuntime.provider,
    baseUrl: aiRuntime.baseUrl, endpoint: aiRuntime.endpoint, authMode: aiRuntime.authMode, model: aiRuntime.model, size: aiRuntime.size,
    aspectRatio: aiRuntime.aspectRatio, batch: aiClampBatch(aiRuntime.batch), antiMode: aiClampMode(aiRuntime.antiMode), autoReturn: aiRuntime.autoReturn === true,
    connectionSlot: aiRuntime.connectionSlot, computeSource: aiRuntime.computeSource,
    refImages: Array.isArray(aiRuntime.refImages) ? aiClonePlain(aiRuntime.refImages) : [], captureSnapshot: aiClonePlain(snap), capture: null, status: 'queued', error: '',
  });
  if (window.K4PresetReferences && typeof K4PresetReferences.capture === 'function') {
    try { item.referenceAssets = await K4PresetReferences.capture(); item.refImages = []; } catch (e) {
      if (typeof K4PresetReferences.report === 'function') { try { K4PresetReferences.report(e); } catch (_) {} }
      return null;
    }
  }
  // The key stays out of the item: it never reaches the queue's storage or a log.
  aiSessionSecrets.set(id, aiStr(aiRuntime.apiKey));
  if (!Array.isArray(aiRuntime.queue)) aiRuntime.queue = [];
  aiRuntime.queue.push(item);
  aiRuntime.status = '已加入队列';
  const where = aiStr(snap.docName) || '文档 ' + aiStr(snap.docId);
  aiAddLog('已加入生成队列 · ' + aiStr(item.prompt).slice(0, 30) + ' · ' + where);
  aiRefreshInPlace();
  return item;
}
async function aiRunQueue(options) {
  const o = options && typeof options === 'object' ? options : {};
  if (!o.managed && window.K4BatchQueue && typeof K4BatchQueue.run === 'function') {
    try { return await K4BatchQueue.run(o); } catch (e) { aiReport('BATCH_QUEUE_FAILED', { message: aiErrText(e) }); return null; }
  }
  if (!Array.isArray(aiRuntime.queue)) aiRuntime.queue = [];
  const list = aiRuntime.queue;
  const stopOnFailure = o.stopOnFailure !== false;
  const runnable = list.filter((it) => it.status === 'queued' || (!o.sequential && it.status === 'failed'));
  if (!runnable.length) {
    aiRuntime.status = list.length ? '队列中没有待运行项目' : '队列为空，请先加入任务';
    if (!list.length) aiAddLog(aiRuntime.status, 'warn');
    aiRefreshInPlace();
    return { results: [], remaining: list.filter((it) => it.status === 'queued').length };
  }
  aiRuntime.status = '已启动 ' + runnable.length + ' 个队列任务';
  aiRefreshInPlace();
  const account = aiAccountId();
  const epoch = aiSourceEpoch();
  let detached = false;
  const ownedItem = (item) => aiAccountId() === account && aiSourceEpoch() === epoch && aiRuntime.queue === list && list.includes(item);
  const one = async (item) => {
    const guard = () => {
      if (!ownedItem(item) || (typeof o.shouldStop === 'function' && o.shouldStop())) throw aiError('批处理已停止，未执行项目仍保留', 'BATCH_STOPPED');
    };
    let result;
    try {
      item.status = 'running';
      item.error = '';
      if (typeof o.onChange === 'function') o.onChange(item, null);
      const snap = typeof o.prepare === 'function' ? await o.prepare(item) : item;
      guard();
      aiMarkActive(item.taskId, 'generate');
      result = await aiGenerateNow(snap, { autoReturn: item.autoReturn === true, guard, confirm: o.confirm });
    } catch (e) {
      result = { ok: false, cancelled: aiStr(e && e.code) === 'BATCH_STOPPED', error: aiErrText(e) };
    }
    if (!ownedItem(item)) { detached = true; return result; }
    item.status = result && result.ok ? 'success' : result && result.cancelled ? 'cancelled' : 'failed';
    item.error = result && result.ok ? '' : aiStr(result && result.error) || '生成未完成，请先核对任务历史';
    if (typeof o.onChange === 'function') o.onChange(item, result);
    return result;
  };
  const results = [];
  if (o.sequential) {
    for (const item of runnable) {
      if (!ownedItem(item) || (typeof o.shouldStop === 'function' && o.shouldStop())) break;
      const r = await one(item);
      results.push(r);
      if (detached) break;
      if (!(r && r.ok) && stopOnFailure) break;
    }
  } else results.push(...await Promise.all(runnable.map(one)));
  if (detached || aiRuntime.queue !== list || runnable.some((it) => !list.includes(it))) return null;
  const ok = results.filter((r) => r && r.ok).length;
  aiRuntime.status = '队列执行完成 · ' + ok + '/' + runnable.length + ' 成功';
  aiRefreshInPlace();
  return { results, remaining: list.filter((it) => it.status === 'queued').length };
}

// ── Generation panel ──
function generationPanelForZone(zone) {
  const sel = '.generation-panel[data-generation-zone="' + Number(zone) + '"]';
  return document.querySelector('#dcBody ' + sel) || document.querySelector('#generationZone ' + sel);
}
function aiShortcutTitle(key) {
  const v = typeof normalizeShortcutValue === 'function' ? normalizeShortcutValue(aiSettings()[key]) : '';
  return v ? '快捷键：' + v : '还没设快捷键（设置卡「快捷键」里填）';
}
function renderGenerationPanel(body, zone) {
  if (!body) return;
  const z = Math.max(0, Math.min(3, Math.trunc(aiNum(zone, 0))));
  body.textContent = '';
  const panel = el('div', 'generation-panel', body);
  panel.setAttribute('data-generation-zone', String(z));
  if (z === 0) {
    el('p', 'ai-help', panel, '填写你想要的画面，然后点击生成。当前任务会自动保存 Photoshop 文档和选区，传回时会回到原位。');
    const row = el('div', 'ai-row', panel);
    const cap = el('button', 'ai-btn', row, '加载当前选区');
    cap.type = 'button';
    cap.setAttribute('data-ai-action', 'capture');
    const run = el('button', 'ai-btn primary', row, '开始生成');
    run.type = 'button';
    run.setAttribute('data-generation-run', '');
    const key = typeof normalizeShortcutValue === 'function' ? normalizeShortcutValue(aiSettings().generationShortcut) : '';
    if (key) run.setAttribute('aria-keyshortcuts', key);
    run.title = aiShortcutTitle('generationShortcut');
    const status = el('div', 'ai-status', panel, aiStr(aiRuntime.status));
    status.setAttribute('data-ai-status', '');
    const pct = el('span', 'ai-pct', panel, Math.round(aiNum(aiRuntime.progress, 0)) + '%');
    pct.setAttribute('data-ai-progress-text', '');
    const bar = el('div', 'ai-bar', panel);
    const fill = el('i', '', bar);
    fill.setAttribute('data-ai-progress', '');
    fill.style.width = Math.round(aiNum(aiRuntime.progress, 0)) + '%';
    const plan = aiPlan({});
    const src = el('div', 'ai-plan', panel, '输入图：' + aiStr(plan && plan.source));
    src.setAttribute('data-ai-source', '');
    const tgt = el('div', 'ai-plan', panel, '目标尺寸：' + aiStr(plan && plan.target));
    tgt.setAttribute('data-ai-target', '');
    el('p', 'ai-note', panel, '模型、分辨率、张数在生成卡正面调；提示词在预设卡右滑的提示词框里写。每次点「开始生成」都会新建一个任务，锁定当时的文档和选区，生成期间可以切换文档。');
    const thumbs = el('div', 'ai-thumbs', panel);
    thumbs.setAttribute('data-ai-thumbs', '');
    thumbs.innerHTML = aiThumbsHtml(aiRuntime.outputs);
  } else if (z === 3) {
    el('h4', '', panel, '使用说明');
    el('p', '', panel, '每次点击“开始生成”都会新建一个任务，并在开始时锁定文档、选区和输入图。生成期间可以切换 Photoshop 文档；任务完成后仍回到原来位置。');
    el('h5', '', panel, '状态说明');
    for (const line of ['① 参考图片来自当前选区。', '② 任务之间互不覆盖。', '③ 原文档关闭时会明确提示，不会误贴到当前文档。']) el('div', '', panel, line);
  } else if (z === 1) {
    el('p', 'ai-help', panel, '从 Photoshop 的当前文档和选区加载参考图。快照会和本次任务绑定，切换文档不会改写已开始的任务。');
    const map = el('button', 'ai-btn', panel, '图片节点');
    map.type = 'button';
    map.setAttribute('data-reference-map', '');
    map.hidden = !aiWorkflowPresetSelected();
    const preview = el('div', 'ai-ref-preview', panel);
    preview.setAttribute('data-generation-ref', '');
    referenceFillPreview(preview);
    referenceControlsMarkup(panel);
    const plan = aiPlan({});
    const src = el('div', 'ai-plan', panel, '当前来源：');
    el('span', '', src, aiStr(plan && plan.source)).setAttribute('data-ai-source', '');
    const mode = el('div', 'ai-plan', panel, '模式：');
    el('span', '', mode, aiStr(plan && plan.mode)).setAttribute('data-ai-mode', '');
    mode.title = ANTI_MODE_TIP;
  } else {
    el('p', 'ai-help', panel, '只会显示已完成的图片。传回按钮会使用该任务自己的文档、选区和快照。');
    const place = el('button', 'ai-btn primary', el('div', 'ai-row', panel), '传回到 Photoshop');
    place.type = 'button';
    place.setAttribute('data-ai-action', 'place');
    const area = el('div', 'ai-output-area', panel);
    area.setAttribute('data-ai-output-area', '');
    const line = el('div', 'ai-row ai-result-line', panel);
    el('span', 'ai-status', line).setAttribute('data-ai-status', '');
    el('span', 'ai-count', line).setAttribute('data-ai-count', '');
  }
  bindGenerationDetail(panel);
  bindAiDetail(panel);
  if (z === 1) { bindReferenceControls(panel); referenceFillControls(panel.querySelector('[data-reference-controls]')); }
  // The panel is drawn empty of the selected task's results; the refresh fills them in.
  aiRefreshInPlace();
  const arch = window.K4CardArchitecture;
  if (arch && typeof arch.helpify === 'function') { try { arch.helpify(panel); } catch (_) {} }
}
function bindGenerationDetail(root) {
  if (!root || root.__k4GenerationBound) return;
  root.__k4GenerationBound = true;
  root.addEventListener('click', (e) => {
    const run = e.target && e.target.closest ? e.target.closest('[data-generation-run]') : null;
    if (!run || !root.contains(run)) return;
    e.preventDefault();
    e.stopPropagation();
    generationRunNow(root);
  });
}
// ── The card's own task actions ──
function aiCardStatus(text, level) {
  aiRuntime.status = text;
  if (level) aiAddLog(text, level);
  aiRefreshInPlace();
}
// The results and failures of the task in view, else of the card.
function aiShownResults() {
  const task = aiSelectedTask();
  const list = (v) => (Array.isArray(v) ? v : []);
  return task ? { task, outputs: list(task.outputs), failures: list(task.errors) } : { task: null, outputs: list(aiRuntime.outputs), failures: list(aiRuntime.errors) };
}
function aiCompute() {
  const plan = aiPlan(null);
  aiRuntime.lastPlan = plan;
  aiAddLog('抗截断计算：' + plan.source + ' → ' + plan.target + ' · ' + plan.mode, 'info');
  aiCardStatus('抗截断计算完成');
  return plan;
}
function aiRestore() {
  const { task, outputs } = aiShownResults();
  if (!outputs.length) { aiCardStatus('没有可恢复的结果', 'warn'); return null; }
  aiAddLog('按保存的文档、选区和抗截断元数据恢复结果', 'info');
  return aiTransfer(task);
}
function aiRetry() {
  const { outputs, failures } = aiShownResults();
  if (failures.length) {
    aiRuntime.batch = aiClampBatch(failures.length);
    aiCardStatus('重试失败项');
    return aiGenerate();
  }
  if (!outputs.length) return null;
  aiCardStatus('重新生成当前批次');
  return aiGenerate();
}
function aiClear() {
  aiRuntime.outputs = [];
  aiRuntime.errors = [];
  aiAddLog('已清空本次生成结果', 'info');
  aiCardStatus('结果已清空');
}
// A full http(s) endpoint stands alone; a relative or empty one needs a base that parses.
function aiTestUrl() {
  const endpoint = aiStr(aiRuntime.endpoint).trim();
  const base = aiStr(aiRuntime.baseUrl).trim();
  const parsed = (text) => { try { return new URL(text); } catch (_) { return null; } };
  let valid;
  if (/^[a-z][a-z0-9+.-]*:/i.test(endpoint)) {
    const u = parsed(endpoint);
    valid = !!u && (u.protocol === 'http:' || u.protocol === 'https:');
  } else {
    valid = !!base && !!parsed(base);
  }
  if (valid) { aiAddLog('URL 格式验证通过', 'success'); aiCardStatus('URL 格式有效'); }
  else { aiAddLog('URL 格式无效：' + (endpoint || base || '没有填地址'), 'error'); aiCardStatus('URL 格式无效'); }
  return valid;
}
// A help box of three lines: what the control does, what it needs first, its parameters.
function aiHelp(what, requires, params) {
  return '<div class="ai-help-box"><div><b>做什么：</b>' + escapeHtml(aiStr(what)) + '</div><div><b>前置：</b>' + escapeHtml(aiStr(requires))
    + '</div><div><b>参数：</b>' + escapeHtml(aiStr(params)) + '</div></div>';
}
// Rows [value, label, kind, disabled]: the kind rides as data-k4tier for the custom menu to dim,
// never into the label; a disabled row is still listed.
function aiSelectOptions(rows, current) {
  const cur = aiStr(current);
  return (Array.isArray(rows) ? rows : []).map((row) => {
    const [value, label, kind, disabled] = Array.isArray(row) ? row : [row, row];
    const v = aiStr(value);
    return '<option value="' + escapeHtml(v) + '"' + (kind ? ' data-k4tier="' + escapeHtml(aiStr(kind)) + '"' : '') + (disabled ? ' disabled' : '')
      + (v === cur ? ' selected' : '') + '>' + escapeHtml(aiStr(label === undefined ? value : label)) + '</option>';
  }).join('');
}
const AI_ACTIONS = {
  capture: () => aiCapture(null),
  compute: () => aiCompute(),
  restore: () => aiRestore(),
  retry: () => aiRetry(),
  clear: () => aiClear(),
  'test-url': () => aiTestUrl(),
  generate: () => aiGenerate(),
  full: () => aiFull(),
  place: () => aiTransfer(aiSelectedTask()),
  'clear-cache': () => aiClearTempCache(),
  'finish-early': () => aiFinishEarly(),
  cancel: () => aiCancel(),
  enqueue: () => aiEnqueue(),
  'run-queue': () => aiRunQueue(),
};
function bindAiDetail(root) {
  if (!root || root.__k4AiBound) return;
  root.__k4AiBound = true;
  const onField = (e) => {
    const n = e.target;
    const name = n && n.getAttribute ? n.getAttribute('data-ai-field') : '';
    if (!name) return;
    aiRuntime[name] = n.type === 'checkbox' ? !!n.checked : n.value;
    aiSaveTempCache();
    if (e.type === 'change' && ['antiMode', 'size', 'aspectRatio'].includes(name)) aiRefreshInPlace();
  };
  root.addEventListener('input', onField);
  root.addEventListener('change', onField);
  root.addEventListener('click', (e) => {
    const btn = e.target && e.target.closest ? e.target.closest('[data-ai-action]') : null;
    if (!btn || !root.contains(btn)) return;
    e.stopPropagation();
    const fn = AI_ACTIONS[aiStr(btn.getAttribute('data-ai-action'))];
    if (fn) Promise.resolve(fn()).catch((err) => aiAddLog(aiErrText(err), 'error'));
  });
}
// The big second level: one column of four sections with a navigation at the right, like the
// settings card. It reuses the panel's hooks, so the shared binding and the in-place refresh
// drive it; the options themselves live on the settings card and are reached by links.
const GENERATION_TABS = Object.freeze([
  Object.freeze({ id: 'run', name: '开始生成', sub: '抓选区、开始生成、看进度', group: '本次生成' }),
  Object.freeze({ id: 'refs', name: '参考图', sub: '这次会带几张参考图；加图、删图、排序都在参考图卡上', group: '本次生成' }),
  Object.freeze({ id: 'results', name: '生成结果', sub: '看这次出的图，传回到 Photoshop', group: '本次生成' }),
  Object.freeze({ id: 'where', name: '相关设置', sub: '出图尺寸、传回、编组、羽化、校色在设置卡里调', group: '去设置' }),
]);
const GENERATION_ZONE_SECTION = Object.freeze(['run', 'refs', 'results', 'where']);
const GENERATION_GOTO = Object.freeze([['抓图与出图', 'output'], ['传回到 PS', 'return'], ['编组与联动', 'group'], ['边缘羽化', 'feather'], ['对齐与校色', 'align'], ['完成音效', 'sound'], ['快捷键', 'shortcuts']]);
function generationSectionForZone(zone) { const z = Number(zone); return Number.isInteger(z) && z >= 0 && z < 4 ? GENERATION_ZONE_SECTION[z] : 'run'; }
function gpMarked(tag, cls, parent, attr, text) { const n = el(tag, cls, parent, text); n.setAttribute(attr, ''); return n; }
function renderGenerationPage(body) {
  if (!body) return null;
  body.textContent = '';
  const page = el('div', 'settings-panel sc-flat generation-page', body);
  page.setAttribute('data-generation-page', '');
  const column = el('div', 'gp-column', page);
  const nav = el('nav', 'gp-nav', page);
  nav.setAttribute('aria-label', '生成卡分区');
  let group = '';
  for (const tab of GENERATION_TABS) {
    if (tab.group !== group) { group = tab.group; el('div', 'gp-nav-group', nav, group); }
    const link = el('button', 'gp-nav-item', nav, tab.name);
    link.type = 'button';
    link.setAttribute('data-gp-nav', tab.id);
    const sec = el('section', 'gp-section', column);
    sec.setAttribute('data-sec-anchor', tab.id);
    sec.id = 'gensec-' + tab.id;
    el('h3', 'gp-title', sec, tab.name);
    el('p', 'gp-sub', sec, tab.sub);
    if (tab.id === 'run') {
      const run = el('button', 'ai-btn primary', sec, '开始生成');
      run.type = 'button';
      run.setAttribute('data-generation-run', '');
      const key = typeof normalizeShortcutValue === 'function' ? normalizeShortcutValue(aiSettings().generationShortcut) : '';
      if (key) run.setAttribute('aria-keyshortcuts', key);
      run.title = aiShortcutTitle('generationShortcut');
      gpMarked('div', 'ai-status', sec, 'data-ai-status', aiStr(aiRuntime.status));
      gpMarked('span', 'ai-pct', sec, 'data-ai-progress-text', '0%');
      const bar = el('div', 'ai-bar', sec);
      gpMarked('i', '', bar, 'data-ai-progress');
      const src = el('div', 'ai-plan', sec, '输入图：');
      gpMarked('span', '', src, 'data-ai-source');
      const tgt = el('div', 'ai-plan', sec, '目标尺寸：');
      gpMarked('span', '', tgt, 'data-ai-target');
      el('p', 'ai-note', sec, '模型、分辨率、张数在生成卡正面调；提示词在预设卡右滑的提示词框里写。每次点「开始生成」都会新建一个任务，锁定当时的文档和选区，生成期间可以切换文档。');
    } else if (tab.id === 'refs') {
      const map = gpMarked('button', 'ai-btn', sec, 'data-reference-map', '图片节点');
      map.type = 'button';
      gpMarked('div', 'ai-ref-preview', sec, 'data-generation-ref');
      referenceControlsMarkup(sec);
      const mode = gpMarked('div', 'ai-plan', sec, 'data-ai-mode');
      mode.title = ANTI_MODE_TIP;
    } else if (tab.id === 'results') {
      const place = el('button', 'ai-btn primary', sec, '传回到 Photoshop');
      place.type = 'button';
      place.setAttribute('data-ai-action', 'place');
      place.setAttribute('data-ai-place', '');
      // Marked so the card's help conversion leaves the count line as text.
      const line = gpMarked('div', 'ai-count-line', sec, 'data-ai-count-line', '共 ');
      gpMarked('span', '', line, 'data-ai-count', '0 张');
      gpMarked('div', 'ai-output-area', sec, 'data-ai-output-area');
    } else {
      const row = el('div', 'gp-goto', sec);
      for (const [label, section] of GENERATION_GOTO) {
        const b = el('button', 'ai-btn', row, label);
        b.type = 'button';
        b.setAttribute('data-gen-goto', section);
      }
    }
  }
  page.addEventListener('click', (e) => {
    const t = e.target && e.target.closest ? e.target : null;
    if (!t) return;
    const go = t.closest('[data-gen-goto]');
    if (go) {
      Promise.resolve().then(() => navigateCard('settings', 0, { section: go.getAttribute('data-gen-goto') })).catch((err) => aiReport('UI_ACTION_FAILED', { message: '跳到设置：' + aiErrText(err) }));
      return;
    }
    const link = t.closest('[data-gp-nav]');
    if (link) {
      const sec = page.querySelector('#gensec-' + link.getAttribute('data-gp-nav'));
      if (sec && typeof sec.scrollIntoView === 'function') sec.scrollIntoView({ block: 'start', behavior: 'smooth' });
    }
  });
  bindGenerationDetail(page);
  bindAiDetail(page);
  bindReferenceControls(page);
  aiRefreshInPlace();
  const arch = window.K4CardArchitecture;
  if (arch && typeof arch.helpify === 'function') { try { arch.helpify(page); } catch (_) {} }
  return null;
}
// The big zone's component: the card manager's renderer of the generation card when it is
// registered, else the page renderer; a section is scrolled to, never re-rendered.
function generationRenderZone(zone) {
  const manager = window.K4CardManager;
  const card = manager && typeof manager.list === 'function' ? manager.list().find((c) => c && c.id === 'generation') : null;
  try {
    if (card && typeof card.mount === 'function') card.mount(zone, 'run');
    else renderGenerationPage(zone);
  } catch (e) {
    aiReport('UI_ACTION_FAILED', { message: '生成卡：' + aiErrText(e) });
  }
}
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
// One link action and its own outcome, with the failure's code kept (linkOnce keeps only the text).
function aiLinkAction(action, params) {
  return new Promise((resolve) => {
    let done = false;
    const settle = (v) => { if (!done) { done = true; resolve(v); } };
    if (typeof linkQueue !== 'function') { settle({ ok: false, result: { success: false, error: { code: 'BRIDGE_UNAVAILABLE', message: 'Photoshop 链路不可用' } } }); return; }
    Promise.resolve(linkQueue(action, params, {
      after: (data) => settle({ ok: true, data }),
      afterError: (result) => settle({ ok: false, result: Object.assign({ action }, result || {}) }),
    })).then((reply) => {
      if (!reply || reply.ok !== true) settle({ ok: false, result: { success: false, action, error: { code: 'LINK_ENQUEUE_FAILED', message: (reply && typeof reply.error === 'string' && reply.error) || '入队失败' } } });
    }, (e) => settle({ ok: false, result: { success: false, action, error: { code: 'BRIDGE_UNAVAILABLE', message: aiErrText(e) } } }));
  });
}
// Photoshop refuses document ids given as text.
function aiDocIdValue(v) { const t = aiStr(v).trim(); return /^-?\d+$/.test(t) ? Number(t) : v; }

// The layer bookkeeping of a return: which shot sits on which layer of which document, so a
// later "传回" never pastes a shot twice and the saved run knows its layers.
function aiRecordPlacedLayers(task, layerIds, outputs, docOf) {
  const byShot = Object.assign({}, task.psLayerByShot && typeof task.psLayerByShot === 'object' ? task.psLayerByShot : {});
  const ids = Array.isArray(task.psLayerIds) ? task.psLayerIds.slice() : [];
  let docId = task.psDocId === undefined ? null : task.psDocId;
  outputs.forEach((o, i) => {
    const id = layerIds[i];
    if (id === null || id === undefined || !o) return;
    byShot[o.index] = id;
    if (!ids.includes(id)) ids.push(id);
    if (docId === null) docId = docOf(i);
  });
  updateGenerationTask(task.id, { psLayerByShot: byShot, psLayerIds: ids, psDocId: docId });
}

async function aiTransferSend(items, task, snapshot, setStatus, sentOutputs, owned, feather) {
  const isOwned = typeof owned === 'function' ? owned : () => true;
  if (!isOwned()) return aiDetachedTransfer(false, null);
  const snap = snapshot || {};
  const outputs = Array.isArray(sentOutputs) ? sentOutputs : [];
  const status = typeof setStatus === 'function' ? setStatus : () => {};
  status('批量传回 Photoshop');
  const pending = typeof recordsToast === 'function' ? recordsToast('正在传回图像…', 'info', 0) : { close() {} };
  const s = aiSettings();
  const clampPct = (v) => Math.min(50, Math.max(0, aiNum(v, 0)));
  const fe = feather && typeof feather === 'object' ? feather : { enabled: s.returnFeather === true, shrinkPercent: clampPct(s.returnFeatherShrink), blurPercent: clampPct(s.returnFeatherBlur) };
  const hasTarget = (v) => v !== undefined && v !== null && v !== '';
  const groups = new Map();
  items.forEach((item, i) => {
    const target = hasTarget(item.targetDocId) ? item.targetDocId : snap.docId;
    const key = aiStr(target);
    if (!groups.has(key)) groups.set(key, { docId: aiDocIdValue(target), indexes: [] });
    groups.get(key).indexes.push(i);
  });
  const list = [...groups.values()];
  const answers = await Promise.all(list.map((g) => aiLinkAction('ps.layer.placeBatch', {
    targetDocId: g.docId, strictTarget: true, feather: fe,
    items: g.indexes.map((i) => Object.assign({}, items[i], { targetDocId: g.docId })),
  })));
  const layerIds = items.map(() => null);
  const docOfItem = items.map(() => null);
  list.forEach((g, gi) => {
    const a = answers[gi];
    const got = a.ok && a.data && Array.isArray(a.data.layerIds) ? a.data.layerIds : [];
    g.indexes.forEach((itemIndex, k) => {
      docOfItem[itemIndex] = g.docId;
      if (a.ok) layerIds[itemIndex] = got[k] === undefined ? null : got[k];
    });
  });
  const failed = answers.find((a) => !a.ok);
  const docId = list.length === 1 ? list[0].docId : snap.docId;
  const data = { layerIds, docId };
  const placedCount = layerIds.filter((x) => x !== null).length;
  const sound = (ok) => { if (typeof playTaskResultSound === 'function') { try { playTaskResultSound(task, isOwned, { total: Math.max(1, items.length), ok }); } catch (_) {} } };
  if (!failed) {
    pending.close();
    if (typeof recordsToast === 'function') recordsToast('传回完毕', 'success', 2600);
    if (!isOwned()) return Object.assign(aiDetachedTransfer(true, { ok: true, data }), { data });
    const text = '已批量传回 ' + (placedCount || items.length) + ' 张';
    status(text);
    aiAddLog(text);
    const shots = Array.isArray(task.shots) ? task.shots : [];
    const stillPending = shots.some((sh) => sh && !sh.done && sh.restoreState !== 'failed' && !sh.error);
    updateGenerationTask(task.id, stillPending ? { sub: text } : { sub: text, status: 'done', pct: 100 });
    aiRecordPlacedLayers(task, layerIds, outputs, (i) => docOfItem[i]);
    if (typeof autoGroupAfterTransfer === 'function') { try { autoGroupAfterTransfer(task, data, docId, outputs, isOwned); } catch (_) {} }
    sound(placedCount);
    if (typeof cachePersistTask === 'function') { try { cachePersistTask(task); } catch (_) {} }
    if (typeof autoDetailAfterTransfer === 'function') { try { Promise.resolve(autoDetailAfterTransfer(task, outputs, isOwned)).catch(() => {}); } catch (_) {} }
    return { ok: true, data };
  }
  pending.close();
  const result = failed.result || {};
  if (!isOwned()) return Object.assign(aiDetachedTransfer(true, result), { error: aiStr(result.error && result.error.message) });
  // The groups that did land are recorded first: a later "传回" must not paste them again.
  if (placedCount) {
    aiRecordPlacedLayers(task, layerIds, outputs, (i) => docOfItem[i]);
    if (typeof cachePersistTask === 'function') { try { cachePersistTask(task); } catch (_) {} }
  }
  const why = (result.error && typeof result.error === 'object' && result.error.message) || (typeof linkResultMessage === 'function' ? linkResultMessage(result) : '') || aiStr(result.error) || '执行失败';
  const error = '批量传回失败：' + why;
  const code = aiStr(result.error && result.error.code) || 'AI_TRANSFER_FAILED';
  status(error);
  aiAddLog(error, 'error');
  updateGenerationTask(task.id, { status: 'failed', stage: 'transfer', error, errorCode: code, returnState: 'failed', returnError: error, errorInfo: typeof taskErrorInfo === 'function' ? taskErrorInfo(error, 'transfer', code) : undefined });
  sound(0);
  return { ok: false, error, code, result };
}

// ═══ Rerun of a failed task ═════════════════════════════════════════════════════════
// From the task's own source and request: Photoshop is never asked again, and keys always
// come from the current settings, never from the stored recipe.

function aiRerunUnavailable(message, code) { return aiError(aiStr(message) + '，没法原样重跑', code || 'TASK_RERUN_UNAVAILABLE'); }

async function aiRerunReadReferences(task, count) {
  const cache = window.uiwin && uiwin.cache;
  if (!cache || typeof cache.readFile !== 'function' || !task.cacheProject || !task.cacheRunId) throw aiRerunUnavailable('这单带的参考图找不到了');
  const refs = [];
  for (let n = 1; n <= count; n++) {
    let found = null;
    for (const [ext, mime] of [['png', 'image/png'], ['jpg', 'image/jpeg'], ['webp', 'image/webp']]) {
      let bytes;
      try { bytes = await cache.readFile(task.cacheProject, task.cacheRunId, 'ref_' + n + '.' + ext); } catch (_) { bytes = null; }
      if (bytes && bytes.byteLength) { found = { imageBase64: bytesToBase64(new Uint8Array(bytes)), mime }; break; }
    }
    if (!found) throw aiRerunUnavailable('这单带的第 ' + n + ' 张参考图在缓存里找不到了');
    refs.push(found);
  }
  return refs;
}

async function aiRerunRecipeFromCache(task) {
  const config = {
    provider: task.provider, connectionSlot: task.connectionSlot, protocol: task.protocol, model: task.model, size: task.size,
    aspectRatio: task.aspectRatio, batch: task.batch, prompt: task.prompt, antiMode: aiClampMode(task.antiMode),
    presetTitle: task.presetTitle, presetId: task.presetId, presetVersion: task.presetVersion,
    preserveGeneratedAppearance: task.preserveGeneratedAppearance === true,
  };
  if (task.colorToolRunId) config.colorToolRunId = task.colorToolRunId;
  const workflowId = aiStr(task.workflowPresetId);
  if (workflowId) {
    let preset = null;
    try { preset = window.PRESETS && typeof PRESETS.presetById === 'function' ? PRESETS.presetById(workflowId) : null; } catch (_) { preset = null; }
    if (!preset) throw aiRerunUnavailable('这单用的工作流预设已经不在预设库里了');
    Object.assign(config, { workflowPreset: preset, workflowPresetId: workflowId, workflowParameters: aiClonePlain(task.workflowParameters || {}) });
  }
  const s = aiSettings();
  if (task.computeSource) config.computeSource = task.computeSource;
  else if (workflowId && s.workflowComputeSource) config.computeSource = s.workflowComputeSource;
  const count = Math.max(0, Math.trunc(aiNum(task.referenceCount, 0)));
  if (count) config.refImages = await aiRerunReadReferences(task, count);
  return { config, autoReturn: s.autoReturn === true };
}

function aiRerunRecipe(task) {
  if (task._rerun && typeof task._rerun === 'object' && task._rerun.config) return Promise.resolve({ config: Object.assign({}, task._rerun.config), autoReturn: !!task._rerun.autoReturn });
  return aiRerunRecipeFromCache(task);
}

// The same pixel transform again (it is its own inverse) rebuilds the image that was sent.
async function aiAntiTruncateUrl(base64, mime, mode) {
  let d;
  try { d = await aiDecodeToCanvas(base64, mime); } catch (e) { throw aiRerunUnavailable(/尺寸/.test(aiErrText(e)) ? '原图尺寸无效' : '原图解码失败'); }
  const px = d.ctx.getImageData(0, 0, d.width, d.height);
  aiUndoAntiTruncation(px.data, d.width, d.height, mode);
  d.ctx.putImageData(px, 0, 0);
  let blob;
  try { blob = await aiCanvasToPngBlob(d.canvas); } catch (_) { throw aiRerunUnavailable('抗截断输入图编码失败'); }
  try { return bytesToBase64(new Uint8Array(await blob.arrayBuffer())); } catch (_) { throw aiRerunUnavailable('抗截断输入图读取失败'); }
}

async function aiRerunCapture(task, mode) {
  const snap = task.captureSnapshot && typeof task.captureSnapshot === 'object' ? task.captureSnapshot : {};
  if (aiStr(snap.inputImageBase64 || snap.imageBase64)) return Object.assign({}, snap, { selection: snap.selection ? aiClonePlain(snap.selection) : null });
  if (!task.sourceImgId || !window.IMG || !IMG.has(task.sourceImgId)) throw aiRerunUnavailable('这单的原图已经不在了');
  let source;
  try { source = bytesToBase64(new Uint8Array(await IMG.fullBytes(task.sourceImgId))); } catch (_) { throw aiRerunUnavailable('这单的原图已经不在了'); }
  const mime = aiStr(snap.mime) || 'image/png';
  const sent = mode > 0 ? await aiAntiTruncateUrl(source, mime, mode) : source;
  return Object.assign({}, snap, { selection: snap.selection ? aiClonePlain(snap.selection) : null, imageBase64: sent, inputImageBase64: sent, sourceImageBase64: source, mime: mode > 0 ? 'image/png' : mime, antiMode: mode });
}

function aiRerunConnection(config) {
  const slot0 = aiStr(config.provider) === 'others' ? 'other' : aiStr(config.provider) || aiStr(config.connectionSlot);
  const slot = slot0 === 'others' ? 'other' : slot0;
  if (!['aji', 'momo', 'grs', 'other'].includes(slot) || !window.K4ProviderConnections || typeof K4ProviderConnections.runtimePatch !== 'function') return {};
  const patch = K4ProviderConnections.runtimePatch(Object.assign({}, aiSettings(), { provider: slot === 'other' ? 'others' : slot }), config);
  // The stored endpoint only holds while the base address is the same.
  if (aiStr(patch.baseUrl) !== aiStr(config.baseUrl)) patch.endpoint = '';
  return patch;
}

async function aiRetireTask(task) {
  const id = aiStr(task.taskId || task.id);
  if (typeof removeTask === 'function') { try { removeTask(task.id); } catch (_) {} }
  if (window.ERR && typeof ERR.resolve === 'function') { try { ERR.resolve('task:' + id); } catch (_) {} }
  for (let i = 0; i < 100 && task._cacheWriting; i++) await new Promise((r) => setTimeout(r, 100));
  if (typeof cacheSetTaskbar === 'function') { try { await cacheSetTaskbar(task, false); } catch (_) {} }
  if (typeof broadcastRecordsChanged === 'function') { try { broadcastRecordsChanged(); } catch (_) {} }
}

async function aiRerunFailedTask(task) {
  if (!task || typeof taskRerunEligible !== 'function' || !taskRerunEligible(task)) return null;
  task._rerunning = true;
  if (typeof updateGenerationTask === 'function') updateGenerationTask(task.id, {});
  let recipe, snap;
  try {
    recipe = await aiRerunRecipe(task);
    snap = await aiRerunCapture(task, aiClampMode(recipe.config.antiMode !== undefined ? recipe.config.antiMode : task.antiMode));
  } catch (e) {
    task._rerunning = false;
    const err = e && e.code ? e : aiRerunUnavailable(aiErrText(e));
    aiReport(err.code || 'TASK_RERUN_UNAVAILABLE', { message: aiErrText(err), taskId: aiStr(task.taskId) });
    if (typeof updateGenerationTask === 'function' && taskById(task.taskId || task.id) === task) updateGenerationTask(task.id, {});
    return null;
  }
  // The user closed the old card meanwhile.
  if (typeof taskById === 'function' && taskById(task.taskId || task.id) !== task) return null;
  const req = Object.assign({}, recipe.config, aiRerunConnection(recipe.config));
  delete req.appendTo;
  req.taskId = aiNewTaskId('ai');
  req.captureSnapshot = snap;
  req.skipCheckpoint = true;
  await aiRetireTask(task);
  try {
    const p = aiGenerateNow(req, { autoReturn: recipe.autoReturn });
    const fresh = typeof taskById === 'function' ? taskById(req.taskId) : null;
    if (fresh) updateGenerationTask(fresh.id, { sub: '重跑 · 原图和原来的参数', connectionSlot: fresh.connectionSlot === 'qwen' || task.connectionSlot === 'qwen' ? fresh.connectionSlot : task.connectionSlot || fresh.connectionSlot });
    return await p;
  } catch (e) {
    const fresh = typeof taskById === 'function' ? taskById(req.taskId) : null;
    if (fresh) updateGenerationTask(fresh.id, { status: 'failed', stage: 'submit', error: aiErrText(e), errorCode: aiStr(e && e.code) || 'AI_TASK_FAILED' });
    return null;
  }
}

// ═══ Detail and strength layers ═════════════════════════════════════════════════════
// Both place a new layer clipped onto the shot's own layer, so the AI image and its feather
// mask stay untouched and the new layer follows them.

const DETAIL_TIERS = Object.freeze({ replace: Object.freeze({ label: '替换', title: '细节还原', mode: 'replace' }) });
const detailBusy = new Set();

async function detailPixels(imgId) {
  let blob;
  try { blob = new Blob([await IMG.fullBytes(imgId)]); } catch (_) { throw new Error('图片解码失败'); }
  let bmp;
  try { bmp = await createImageBitmap(blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' }); } catch (_) { throw new Error('图片解码失败'); }
  try {
    if (!(bmp.width > 0) || !(bmp.height > 0)) throw new Error('图片尺寸无效');
    const c = aiNewCanvas(bmp.width, bmp.height), ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(bmp, 0, 0);
    return { data: ctx.getImageData(0, 0, bmp.width, bmp.height).data, width: bmp.width, height: bmp.height };
  } finally { if (typeof bmp.close === 'function') bmp.close(); }
}
async function detailToBase64(img) {
  let blob;
  try { blob = await aiRgbaToPngBlob(img); } catch (_) { throw new Error('图片编码失败'); }
  return bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
}
function aiShotLayer(task, index) {
  const map = task && task.psLayerByShot && typeof task.psLayerByShot === 'object' ? task.psLayerByShot : {};
  const id = map[index];
  return id === undefined || id === null || id === '' ? null : id;
}
function aiSaveTaskbar(task) { if (typeof cacheSetTaskbar === 'function') { try { Promise.resolve(cacheSetTaskbar(task, true)).catch(() => {}); } catch (_) {} } }
function aiPatchShot(task, index, patch) {
  const shots = (Array.isArray(task.shots) ? task.shots : []).slice();
  shots[index] = Object.assign({}, shots[index], patch);
  updateGenerationTask(task.id, { shots });
}

async function applyDetailTier(task0, index, tierKey, transferGuard) {
  const tier = DETAIL_TIERS[aiStr(tierKey)];
  if (!tier || !task0) return;
  if (typeof transferGuard === 'function' && !transferGuard()) return aiDetachedTransfer(false, null);
  const task = (typeof taskById === 'function' && taskById(task0.taskId || task0.id)) || task0;
  const own = aiTaskContextGuard(task);
  const owned = () => own() && (typeof transferGuard !== 'function' || transferGuard());
  const key = aiStr(task.taskId || task.id) + ':' + index;
  const n = Number(index) + 1;
  if (detailBusy.has(key)) return;
  const shot = Array.isArray(task.shots) ? task.shots[index] : null;
  if (!shot || !shot.imgId || shot.restoreState !== 'done') { aiAddLog('第 ' + n + ' 张还没准备好，不能补细节', 'warn'); return; }
  if (aiStr(shot.detailTier) === aiStr(tierKey)) { aiAddLog('第 ' + n + ' 张已经是「' + tier.label + '」档了', 'info'); return; }
  if (!task.sourceImgId || !window.IMG || !IMG.has(task.sourceImgId)) {
    aiReport('DETAIL_NO_SOURCE', { message: '这个任务没有留下递交给 AI 的原图', context: { '为什么补不了': '细节要从原图上抠，没有原图就没有原料', '什么情况会这样': '很早以前的任务，或者缓存被清理过' } });
    return;
  }
  const snap = task.captureSnapshot || {};
  const base = aiShotLayer(task, index);
  const missing = [];
  if (snap.docId === undefined || snap.docId === null || snap.docId === '') missing.push('没有目标文档 ID');
  if (!snap.selection) missing.push('没有选区快照');
  if (base === null) missing.push('对照表里没有第 ' + n + ' 张的图层');
  if (missing.length) {
    aiReport('DETAIL_NO_TARGET', {
      message: '找不到这张图贴在 Photoshop 的哪一层（缺：' + missing.join(' / ') + '）',
      context: { '缺的是什么': missing.join(' / '), '先做什么': '先把这一张传回 Photoshop，再来补细节（补好的图是盖在那张 AI 图上方的）' },
    });
    return;
  }
  // Gate, then busy at once: a second click during the probe must not place a second layer.
  detailBusy.add(key);
  let submitted = false;
  try {
    const st = window.MATCHENGINE ? await MATCHENGINE.probe(false) : { available: false, tier: 1 };
    if (!owned()) return aiDetachedTransfer(false, null);
    if (!st.available || aiNum(st.tier, 1) < 2) {
      if (typeof notifyEngineOffline === 'function') notifyEngineOffline('细节补偿需要加速引擎（档 2）才能做', true);
      aiAddLog('补细节失败：加速引擎没连上', 'warn');
      return;
    }
    updateGenerationTask(task.id, { sub: '第 ' + n + ' 张 · 正在补细节（' + tier.label + '）…' });
    const started = Date.now();
    try {
      const [img, src] = await Promise.all([detailPixels(shot.imgId), detailPixels(task.sourceImgId)]);
      if (!owned()) return aiDetachedTransfer(false, null);
      const ra = img.width / Math.max(1, img.height), rb = src.width / Math.max(1, src.height);
      const ratio = Math.max(ra, rb) / Math.max(1e-6, Math.min(ra, rb));
      // Detail works by position: a stretched source would put it in the wrong place.
      if (ratio > ASPECT_TOLERANCE) throw new Error('这张图和原图的长宽比差 ' + Math.round((ratio - 1) * 100) + '%（生成时的宽高比设置和选区对不上），补细节会出鬼影，已阻止。把「宽高比」改成 Auto 重新生成就能用');
      const s = aiSettings();
      const r = await MATCHENGINE.process(img, src, {
        tier: aiNum(s.matchTier, 3), align: false, color: false, detailBoost: true, detailMode: tier.mode, detailLayer: true,
        detailStrength: Math.max(0, Math.min(1.5, aiNum(s.detailStrength, 150) / 100)), aspectOff: ratio,
        toBlob: aiRgbaToPngBlob, fromBlob: aiPngBlobToRgba,
        job: { kind: 'detail', priority: 0, taskId: aiStr(task.taskId), shot: Number(index), label: '第 ' + n + ' 张' },
      });
      if (!owned()) return aiDetachedTransfer(false, null);
      if (aiNum(r.tier, 1) < 2) throw new Error('回落到了本机算法，本机算法没有细节补偿');
      const imageBase64 = await detailToBase64(r.img);
      if (!owned()) return aiDetachedTransfer(false, null);
      submitted = true;
      const placed = await linkOnce('ps.layer.placeClipped', {
        targetDocId: snap.docId, targetSelection: aiClonePlain(snap.selection), targetLayerId: base, imageBase64,
        name: '纹理·' + tier.label, layerType: 'pixel', blendMode: 'linearLight',
      });
      if (!placed || !placed.ok) throw new Error(aiStr(placed && placed.error) || '贴回失败');
      const d = placed.data || {};
      if (d.clipped === false) aiAddLog('第 ' + n + ' 张：图层贴上了，但没能嵌成剪切蒙版 —— 它现在是独立一层，需要的话可以手动删掉' + (d.modalError ? '（PS 当时在忙：' + aiStr(d.modalError) + '）' : ''), 'warn');
      if (d.blendApplied === false) {
        aiAddLog('第 ' + n + ' 张：纹理层贴上了，但 PS 没接受「线性光」混合模式 —— 现在它盖在上面是灰的。请把这一层的混合模式手动改成「线性光」，并把情况告诉我。', 'warn');
        aiReport('DETAIL_BLEND_UNSUPPORTED', { severity: 'L2', stage: 'detail', message: 'PS 拒绝了 linearLight 混合模式', context: { '第几张': n } });
      }
      const live = (typeof taskById === 'function' && taskById(task.taskId || task.id)) || task;
      const liveShot = Array.isArray(live.shots) ? live.shots[index] || {} : {};
      const previous = liveShot.detailLayerId;
      // Only after the new layer is in: a failed placement never loses the user's layer.
      if (previous !== undefined && previous !== null && previous !== d.layerId) {
        const del = await linkOnce('ps.layer.delete', { layerId: previous });
        if (!del || !del.ok) aiAddLog('上一层细节补偿没删掉（可能已被手动删除），PS 里可能叠了两层', 'warn');
      }
      if (!owned()) return aiDetachedTransfer(true, { ok: true, data: d });
      aiPatchShot(live, index, { detailTier: aiStr(tierKey), detailLayerId: d.layerId });
      updateGenerationTask(live.id, { sub: '第 ' + n + ' 张 · 已补细节（' + tier.label + '）' });
      aiAddLog('第 ' + n + ' 张已补细节：' + tier.title + '（' + tier.label + '）· ' + (Date.now() - started) + 'ms · ' + (r.notes || []).join(' · '), 'success');
      aiSaveTaskbar(live);
    } catch (e) {
      if (!owned()) return aiDetachedTransfer(submitted, null);
      aiReport('DETAIL_FAILED', { message: aiErrText(e), context: { '第几张': n, '档位': tier.label, '下一步': '确认加速引擎在线、那张 AI 图还在 Photoshop 里，然后再点一次' } });
      updateGenerationTask(task.id, { sub: '第 ' + n + ' 张补细节失败' });
    }
  } finally {
    detailBusy.delete(key);
  }
}

async function autoDetailAfterTransfer(task0, sentOutputs, owned) {
  const tierKey = aiStr(aiSettings().autoDetailTier) || 'off';
  const tier = DETAIL_TIERS[tierKey];
  if (!tier || !task0 || (task0.kind && task0.kind !== 'generation')) return;
  const task = (typeof taskById === 'function' && taskById(task0.taskId || task0.id)) || task0;
  const sent = Array.isArray(sentOutputs) && sentOutputs.length ? new Set(sentOutputs.map((o) => Number(o && o.index))) : null;
  const shots = Array.isArray(task.shots) ? task.shots : [];
  // Shots returned earlier are not compensated again; shots without a layer are never sent.
  const list = shots.map((sh, i) => i).filter((i) => shots[i] && shots[i].imgId && shots[i].restoreState === 'done' && (!sent || sent.has(i)) && aiShotLayer(task, i) !== null);
  if (!list.length) return;
  aiAddLog('自动补细节（' + tier.label + '）· 共 ' + list.length + ' 张', 'info');
  const guard = typeof owned === 'function' ? owned : () => true;
  // One after another: parallel requests only slow the engine down.
  for (const i of list) {
    const live = typeof taskById === 'function' ? taskById(task.taskId || task.id) : task;
    if (!guard() || !live || live.cancelRequested) return;
    await applyDetailTier(live, i, tierKey, guard);
  }
}

async function applyTweenToPS(task0, index, bytes, strength) {
  if (!task0 || !bytes || !(bytes.byteLength > 0 || bytes.length > 0)) throw '没有可应用的图';
  const task = (typeof taskById === 'function' && taskById(task0.taskId || task0.id)) || task0;
  const owned = aiTaskContextGuard(task);
  const n = Number(index) + 1;
  const shot = Array.isArray(task.shots) ? task.shots[index] : null;
  if (!shot || !shot.imgId || shot.restoreState !== 'done') throw '这一张还没准备好';
  const snap = task.captureSnapshot || {};
  const base = aiShotLayer(task, index);
  if (snap.docId === undefined || snap.docId === null || snap.docId === '' || base === null) {
    aiReport('TWEEN_APPLY_NO_TARGET', { message: '找不到这张图贴在 Photoshop 的哪一层', context: { '先做什么': '先把这一张传回 Photoshop，再回来调强度', '另一种可能': '这是很早以前的任务，当时还没有记图层对照表' } });
    throw '没有可替换的图层';
  }
  if (!owned()) throw '任务已经变了，这次应用没有发出';
  const pct = Math.round(aiNum(strength, 100));
  const u8 = bytes instanceof Uint8Array ? bytes : ArrayBuffer.isView(bytes) ? new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength) : new Uint8Array(bytes);
  const placed = await linkOnce('ps.layer.placeClipped', {
    targetDocId: snap.docId, targetSelection: aiClonePlain(snap.selection), targetLayerId: base,
    imageBase64: bytesToBase64(u8), name: '强度' + pct + '%', layerType: 'smartObject',
  });
  if (!placed || !placed.ok) throw aiStr(placed && placed.error) || '贴回 Photoshop 失败';
  const d = placed.data || {};
  if (d.clipped === false) aiAddLog('第 ' + n + ' 张：贴上了，但没能嵌成剪切蒙版 —— 它是独立一层、不带羽化，可以手动删' + (d.modalError ? '（PS 当时在忙：' + aiStr(d.modalError) + '）' : ''), 'warn');
  const live = (typeof taskById === 'function' && taskById(task.taskId || task.id)) || task;
  const previous = Array.isArray(live.shots) && live.shots[index] ? live.shots[index].tweenLayerId : null;
  if (previous !== undefined && previous !== null && previous !== d.layerId && previous !== base) {
    const del = await linkOnce('ps.layer.delete', { layerId: previous });
    if (!del || !del.ok) aiAddLog('上一次应用的那层没删掉（可能已被手动删除），PS 里可能叠了两层', 'warn');
  }
  aiPatchShot(live, index, { tweenLayerId: d.layerId, tweenStrength: pct });
  aiAddLog('第 ' + n + ' 张已应用强度 ' + pct + '%（嵌在原图层上，沿用它的羽化蒙版）', 'success');
  aiSaveTaskbar(live);
  return true;
}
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
const HISTORY_PROMPT_MAX = 20000;
const HISTORY_PROMPT_KEEP = 2000;
// Tools carry long built-in prompt templates; the history refuses anything over its limit, so
// without the cut the whole run would be missing from it.
function historyPromptText(prompt) {
  const t = aiStr(prompt).trim();
  if (t.length <= HISTORY_PROMPT_MAX) return t;
  return t.slice(0, HISTORY_PROMPT_KEEP) + '\n…（工具自带的长提示词，一共 ' + t.length + ' 字，历史里只留开头 ' + HISTORY_PROMPT_KEEP + ' 字）';
}
function historyNamespaceNow() { return typeof cacheNamespaceId === 'function' ? cacheNamespaceId() : 'legacy'; }
function historyEntryOf(task) {
  const shots = Array.isArray(task.shots) ? task.shots : [];
  const entry = {
    taskId: aiStr(task.taskId) || aiStr(task.id),
    prompt: historyPromptText(task.prompt),
    presetId: aiStr(task.presetId), presetTitle: aiStr(task.presetTitle), presetVersion: aiStr(task.presetVersion),
    model: aiStr(task.model), provider: aiStr(task.provider),
    protocol: task.protocol && typeof task.protocol === 'object' ? JSON.stringify(task.protocol) : aiStr(task.protocol),
    documentName: aiStr(task.sourceDocName || (task.captureSnapshot && task.captureSnapshot.docName)),
    status: aiStr(task.status),
    createdAt: new Date(Number.isFinite(Number(task.startedAt)) && Number(task.startedAt) > 0 ? Number(task.startedAt) : Date.now()).toISOString(),
    outputIndices: shots.map((s, i) => (s && s.imgId ? i : -1)).filter((i) => i >= 0),
    parameters: Object.assign({ size: aiStr(task.size), aspectRatio: aiStr(task.aspectRatio), batch: aiNum(task.batch, shots.length || 1), antiMode: aiClampMode(task.antiMode) },
      aiPersistentParameters(task.workflowParameters, { workflow: task.workflow, workflowPresetId: task.workflowPresetId })),
    workflowPresetId: aiStr(task.workflowPresetId),
  };
  if (aiStr(task.productProjectId)) entry.projectId = aiStr(task.productProjectId);
  if (task.cacheProject && task.cacheRunId) entry.cacheRef = { project: aiStr(task.cacheProject), runId: aiStr(task.cacheRunId) };
  return entry;
}
function historyRecordTask(task) {
  if (!task || task.kind !== 'generation' || !aiStr(task.prompt).trim()) return;
  const data = window.K4ProductData;
  if (!data || typeof data.addHistory !== 'function') return;
  // A task belongs to the account it started under; after a switch its late finish must not
  // land in the new account's history.
  const ns = historyNamespaceNow();
  if (task.storageNamespaceId && task.storageNamespaceId !== ns) return;
  task.storageNamespaceId = ns;
  try { data.addHistory(historyEntryOf(task)); } catch (e) {
    if (task._historyReported) return;
    task._historyReported = true;
    aiReport('HISTORY_OPERATION_FAILED', { message: aiErrText(e) });
  }
}
function historyPrunedText(detail) {
  const d = detail && typeof detail === 'object' ? detail : {};
  const dropped = Math.max(0, Math.trunc(aiNum(d.dropped, 0)));
  const others = Math.max(0, Math.trunc(aiNum(d.others, 0)));
  const total = dropped + others;
  if (total < 20 && d.reason !== 'full') return '';
  return (d.reason === 'full' ? '软件自己的记录空间满了，' : '') + '已自动清掉最早的 ' + total + ' 条提示词历史'
    + (others > 0 ? '（其中 ' + others + ' 条是这台电脑上别的账号的）' : '') + '，留着最近的 ' + Math.max(0, Math.trunc(aiNum(d.kept, 0))) + ' 条。图片和出图记录不受影响。';
}
window.addEventListener('lumivander:history-pruned', (e) => {
  const text = historyPrunedText(e && e.detail);
  if (!text) return;
  if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast(text, 'warn', 6000);
  console.warn('[历史] ' + text);
});
function historyCheckpointItems() {
  const data = window.K4ProductData;
  const cp = window.K4Checkpoints;
  const namer = window.LUMIVANDER_STORAGE;
  if (!data || typeof data.checkpoints !== 'function' || !cp || typeof cp.parseCacheRef !== 'function') return [];
  let list = [];
  try { list = data.checkpoints() || []; } catch (_) { return []; }
  return list.filter((item) => {
    let ref = null;
    try { ref = cp.parseCacheRef(item && item.cacheRef); } catch (_) { return false; }
    return !namer || typeof namer.ownsCacheProject !== 'function' || namer.ownsCacheProject(ref.project);
  });
}
function historyProjectContext() {
  const sched = window.K4ProjectSchedule;
  const data = window.K4ProductData;
  if (!sched || typeof sched.quickState !== 'function' || !data || typeof data.getProject !== 'function') return null;
  let project = null;
  let scope = '';
  try {
    const q = sched.quickState() || {};
    scope = aiStr(q.scope);
    project = q.projectId ? data.getProject(q.projectId) : null;
  } catch (_) { project = null; }
  if (!project) return null;
  const documents = (Array.isArray(project.items) ? project.items : []).map((it) => aiStr(it && (it.documentName || it.name)).trim()).filter(Boolean);
  return { id: aiStr(project.id), scope, name: aiStr(project.name), documents };
}
let historyViewSeq = 0;
function historyOwnsRow(row) {
  const m = row && row.meta && typeof row.meta === 'object' ? row.meta : null;
  const namer = window.LUMIVANDER_STORAGE;
  if (!m || m.version !== 1 || m.repository !== 'cache.v1') return false;
  if (namer && typeof namer.ownsCacheProject === 'function' && !namer.ownsCacheProject(aiStr(row.project))) return false;
  return !aiStr(m.namespaceId) || aiStr(m.namespaceId) === historyNamespaceNow();
}
function historyLibraryHost(body, view, viewId, viewScope, extra) {
  const cache = window.uiwin && uiwin.cache ? uiwin.cache : null;
  const host = {
    view,
    projectContext: historyProjectContext,
    scope: () => historyNamespaceNow(),
    active: () => viewId === historyViewSeq && !!body && body.isConnected && historyNamespaceNow() === viewScope,
    cache,
    project: typeof cacheScopedProject === 'function' ? cacheScopedProject : (name) => aiStr(name),
    withCapacity: (bytes, write) => {
      const guard = typeof checkpointController !== 'undefined' && checkpointController && typeof checkpointController.withCapacity === 'function' ? checkpointController : null;
      return guard ? guard.withCapacity(bytes, write) : write();
    },
    owns: historyOwnsRow,
    inTaskbar: (row) => !!(typeof recTaskOf === 'function' && recTaskOf(row)),
    restore: async (row) => {
      const ok = typeof cacheRestoreOne === 'function' ? await cacheRestoreOne(Object.assign({}, row, { meta: Object.assign({}, row && row.meta, { inTaskbar: true }) })) : false;
      try { window.dispatchEvent(new CustomEvent('lumivander:records-changed')); } catch (_) {}
      return ok;
    },
    preview: (bytes, number, total) => {
      if (historyNamespaceNow() !== viewScope) return;
      if (window.K4Tween && typeof K4Tween.showImage === 'function') { K4Tween.showImage(bytes); return; }
      if (!window.uiwin || !uiwin.viewer || typeof uiwin.viewer.open !== 'function') return;
      viewerOpen = true;
      bigTask = null;
      Promise.resolve(uiwin.viewer.open({ bytes, mime: 'image/png', num: number, total, reset: true })).then((r) => { if (r && r.ok === false) viewerOpen = false; }, () => { viewerOpen = false; });
    },
    checkpoints: historyCheckpointItems,
    openCheckpoint: (item) => {
      const cp = window.K4Checkpoints;
      const namer = window.LUMIVANDER_STORAGE;
      if (!cp || typeof cp.openFolder !== 'function') return Promise.resolve(null);
      return cp.openFolder(item, { cache, ownsProject: (p) => !namer || typeof namer.ownsCacheProject !== 'function' || namer.ownsCacheProject(p) });
    },
    // Never back to the history page itself: the user asked for the bill, not the list.
    openBilling: () => {
      const ac = window.K4AccountCenter;
      if (ac && typeof ac.open === 'function') { ac.open('billing'); return; }
      if (typeof navigateCard === 'function') navigateCard('settings', 0, { section: 'billing' });
    },
  };
  return Object.assign(host, extra && typeof extra === 'object' ? extra : {});
}
let historyLibraryRelease = null;
function mountProjectRecords(body) {
  if (!body) return () => {};
  const viewId = ++historyViewSeq;
  if (typeof historyLibraryRelease === 'function') { try { historyLibraryRelease(); } catch (_) {} }
  historyLibraryRelease = null;
  const lib = window.K4HistoryLibrary;
  if (lib && typeof lib.dispose === 'function') { try { lib.dispose(); } catch (_) {} }
  body.textContent = '';
  if (!window.uiwin || !uiwin.cache || typeof uiwin.cache.list !== 'function') {
    el('p', 'ai-note', body, '缓存接口未连接；请在桌面软件中查看本项目的生成记录。');
    return () => {};
  }
  if (!lib || typeof lib.mount !== 'function') {
    el('p', 'ai-note', body, '记录库没加载起来（history-library），本项目记录暂时看不了。');
    return () => {};
  }
  const scope = historyNamespaceNow();
  const refresh = () => {
    try { window.dispatchEvent(new CustomEvent('lumivander:records-changed')); } catch (_) {}
    if (viewId === historyViewSeq && body.isConnected) mountProjectRecords(body);
  };
  const release = lib.mount(body, historyLibraryHost(body, 'current', viewId, scope, { refresh }));
  historyLibraryRelease = typeof release === 'function' ? release : null;
  return () => {
    if (viewId !== historyViewSeq) return;
    historyViewSeq += 1;
    if (typeof historyLibraryRelease === 'function') { try { historyLibraryRelease(); } catch (_) {} }
    historyLibraryRelease = null;
  };
}

// ── Card face: the prompt sanitiser, the unit price and the price and quota block ──
const AI_FILL_MARKER = /【填空:([^=】]+)(?:=([^】]*))?】/g;
const AI_MODULE_BLOCK = /\/\/ MODULE_START:([\w\u4e00-\u9fff-]+)[\s\S]*?\/\/ MODULE_END:\1(?![\w\u4e00-\u9fff-])/g;
const AI_MODULE_PARAM = /@param:([^"]*)"\s*:\s*(-?\d+(?:\.\d+)?)/g;
// Only the copy that is sent: the preset and the input box keep their text.
function sanitizePrompt(raw) {
  let text = aiStr(raw);
  const first = new Map();
  for (const m of text.matchAll(AI_FILL_MARKER)) if (!first.has(m[1])) first.set(m[1], m[2] === undefined ? '' : m[2]);
  text = text.replace(AI_FILL_MARKER, (_, name) => first.get(name));
  if (!text.includes('// MODULE_START:')) return text;
  // A module's slider pulled to 0 means the module is not wanted at all.
  return text.replace(AI_MODULE_BLOCK, (block) => {
    for (const m of block.matchAll(AI_MODULE_PARAM)) {
      if (/_(desc|label|note|range)$/.test(m[1])) continue;
      if (Number(m[2]) === 0) return '';
    }
    return block;
  });
}
function aiPositive(v) { if (typeof v === 'boolean' || v === null || v === undefined || v === '') return null; const n = Number(v); return Number.isFinite(n) && n > 0 ? n : null; }
// Unknown stays unknown: a price is never estimated. The row names the catalogue entry the
// price came from, for the tooltip.
function aiPriceRow(model, size) {
  const slot = aiModelSlot();
  const name = aiStr(model).trim();
  if (slot === 'aji' || slot === 'momo') {
    const cat = window.K4SupplierModels;
    let known = false;
    try { known = !!(cat && typeof cat.requestId === 'function' && cat.requestId(slot, name, size) !== null); } catch (_) { known = false; }
    if (known) {
      try { const hit = cat.priceFor(slot, name, size); const price = aiPositive(hit && hit.price); return price === null ? null : { price, model: aiStr(hit.model) }; } catch (_) { return null; }
    }
    if (slot === 'momo') return null;
    try {
      const row = window.K4AjiPrices && typeof K4AjiPrices.priceFor === 'function' ? K4AjiPrices.priceFor(name, size) : null;
      const price = aiPositive(row && row.price);
      return price === null ? null : { price, model: aiStr(row.model) };
    } catch (_) { return null; }
  }
  let rows = [];
  try { rows = window.K4ProviderSettings && typeof K4ProviderSettings.modelsFor === 'function' ? K4ProviderSettings.modelsFor(slot) || [] : []; } catch (_) { rows = []; }
  const row = rows.find((r) => r && typeof r === 'object' && (aiStr(r.id) === name || aiStr(r.name) === name));
  if (!row) return null;
  const p = row.priceUSD;
  const price = typeof p === 'number' ? aiPositive(p)
    : p && typeof p === 'object' ? aiPositive(p[aiStr(size).toUpperCase()] !== undefined ? p[aiStr(size).toUpperCase()] : p[aiStr(size)]) : null;
  return price === null ? null : { price, model: aiStr(row.id || row.name) };
}
function modelUnitPrice(model, size) { const row = aiPriceRow(model, size); return row ? row.price : null; }
function aiQuotaMoney(n) { return '¥' + (n >= 10 ? n.toFixed(1) : n.toFixed(2)); }
function aiQuotaBlock(state, lines, title) {
  return '<div class="ai-quota" data-quota-state="' + state + '" title="' + escapeHtml(title) + '">'
    + lines.map((l) => '<div class="ai-quota-line">' + l + '</div>').join('') + '</div>';
}
function modelQuotaHtml() {
  // The Qwen mode has its own quota line; a workflow preset has no model to price.
  if (qwenCardActive()) return qwenQuotaHtml();
  if (qwenEnabled() || gcWorkflowPreset()) return '';
  if (!aiConnectionConfigured()) return '';
  const slot = aiModelSlot();
  const model = aiStr(aiRuntime.model).trim();
  const size = aiStr(aiRuntime.size);
  const batch = aiClampBatch(aiRuntime.batch);
  const row = aiPriceRow(model, size);
  const price = row ? row.price : null;
  let bal = null;
  try { bal = window.K4ProviderSettings && typeof K4ProviderSettings.balanceFor === 'function' ? K4ProviderSettings.balanceFor(slot) : null; } catch (_) { bal = null; }
  const amount = bal && bal.amount !== null && bal.amount !== undefined && Number.isFinite(Number(bal.amount)) ? Number(bal.amount) : null;
  if (slot === 'aji' || slot === 'momo') {
    const name = slot === 'aji' ? '阿吉' : '墨墨';
    if (price === null) {
      return aiQuotaBlock('unknown', ['单价未知 · 以' + name + '账单为准'], name + '的模型目录里没有「' + model + (size ? ' ' + size : '') + '」这一档的价格（或目录还没拉到）。'
        + '花多少以' + name + '的账单为准；' + name + '在我们后台「线路与模型」页填上价格就能显示。');
    }
    // The relay's own bill is in yuan: the sign only, never a conversion.
    const money = bal && bal.unit === 'usd' ? amount : null;
    const count = money !== null ? Math.floor(money / price + 1e-9) : 0;
    const lines = [aiQuotaMoney(price) + '/张 · 本次 ' + aiQuotaMoney(price * batch), money !== null ? '余额够 ' + count + ' 张' : '余额未查 · 设置里点「检查连接」'];
    const title = name + '参考价：' + aiQuotaMoney(price) + '/张' + (row.model ? '（' + row.model + '）' : '') + '；本次 ' + batch + ' 张约 ' + aiQuotaMoney(price * batch) + '。'
      + (money !== null ? '余额 ¥' + money.toFixed(2) + '，按这个单价还够约 ' + count + ' 张' + (bal.stale ? '（余额是上次查到的）' : '') + '。'
        : '余额还没查过：到设置卡「用哪家生图」点「检查连接」就能算出还够几张。')
      + '实际以' + name + '账单为准；只是参考价，不扣平台积分。';
    return aiQuotaBlock('known', lines, title);
  }
  const queryable = !!(window.K4ProviderBalance && typeof K4ProviderBalance.canQuery === 'function' && K4ProviderBalance.canQuery(slot));
  if (!queryable) return aiQuotaBlock('none', ['自定连接 · 不折算'], '这个连接查不了余额，张数不折算。');
  if (amount === null) return aiQuotaBlock('none', ['余额未查 · 点设置卡「检查连接」'], '还没查过余额。');
  if (bal.unit === 'pts') return aiQuotaBlock('known', ['余额 ' + Math.round(amount).toLocaleString('zh-CN') + ' 积分 · 不折算张数'], '这个连接的余额是积分，不折算成张数。');
  if (price === null) return aiQuotaBlock('unknown', ['—　单价数据未接入'], '没有这个模型的单价，不估算张数。');
  return aiQuotaBlock('known', ['约能生成 <b>' + Math.floor(amount / price) + '</b> 张（¥' + price.toFixed(2) + '/张）'], '余额 ¥' + amount.toFixed(2) + ' ÷ 单价 ¥' + price.toFixed(2) + '/张');
}
function refreshModelQuota() {
  const html = modelQuotaHtml();
  for (const n of document.querySelectorAll('[data-model-quota]')) {
    if (n._aiQuota === html) continue;
    n._aiQuota = html;
    n.innerHTML = html;
    n.classList.remove('ai-quota-flash');
    void n.offsetWidth;
    if (html) n.classList.add('ai-quota-flash');
  }
}
for (const ev of ['lumivander:aji-prices-updated', 'lumivander:provider-balance']) window.addEventListener(ev, () => { refreshModelQuota(); });

// ── Card face: the everyday parameters on the generation card ──
// Set by the boot step once the whole main script has initialised; the face is never drawn
// while the script is still loading.
let gcReady = false;
let gcSyncing = false;
let gcSignature = null;
// A slider held under the pointer keeps its own value: a refresh meanwhile would fight the drag.
let gcSliderDrag = false;
const GC_CAPTURE_EDGES = Object.freeze(['1024', '1536', '2048', '3072', '4096']);
const COLOR_MODE_SHORT_OPTIONS = Object.freeze([['off', '不校色'], ['global', '全局'], ['precise', '精准'], ['hybrid', '混合']]);
const COLOR_MODE_TIP = ['校色方式（把 AI 图的颜色套回原图色调）：', '· 不校色 —— 保持 AI 原本的颜色', '· 全局 —— 整张图按颜色配平，不看位置（AI 大改内容时整体颜色会被带偏）',
  '· 精准 —— 按位置把原图颜色换回来（AI 改过的地方会出鬼影）', '· 混合 —— 只校内容没变的地方（偏保守，但最不容易出鬼影）'].join('\n');
const GC_NO_MODEL_TIP = '还没有模型 —— 请到设置卡「用哪家生图」里配置这个服务商的地址和 API Key，然后点「检查连接」';
const GC_QWEN_MODEL_LABEL = '开源模型模式：固定走 ComfyUI 工作流';
const GC_QWEN_MODEL_TIP = '开源模型模式开着：固定走 ComfyUI 工作流。剪影预设里关掉开源模型模式就换回原来的模型。';
const GC_WF_SIZE_TIP = '这条工作流预设按这里选的尺寸出图（跟预设参数里的「分辨率」是同一个值）';
const GC_QWEN_SIZE_TIP = '开源模型最高 2K';
function gcFaceHost() { const card = CARD_GENERATION >= 0 ? cards[CARD_GENERATION] : null; return card ? card.querySelector('[data-generation-fields]') : null; }
function gcWorkflowPresetRecord() {
  if (!aiRuntime.workflowPresetId || !window.PRESETS || typeof PRESETS.presetById !== 'function') return null;
  try { const p = PRESETS.presetById(aiRuntime.workflowPresetId); return p && aiIsWorkflowRequest({ workflowPreset: p }) ? p : null; } catch (_) { return null; }
}
function gcWorkflowPreset() { return !!gcWorkflowPresetRecord(); }
// The face is rebuilt only when this changes; every other change is a re-sync.
function qwenCardSignature() {
  const b = workflowResolutionBinding();
  return JSON.stringify([gcWorkflowPreset(), qwenCardActive(), aiBatchMax(), b ? [b.min, b.max] : null]);
}
function gcComputeChoices() {
  const s = aiSettings();
  if (qwenCardActive()) {
    return { key: 'qwenSource', value: aiStr(s.qwenSource) === 'local' ? 'local' : 'platform', rows: [
      ['platform', '云端开源模型', aiSignedIn(), ''],
      ['local', '本机 ComfyUI', !!aiStr(s.comfyUrl).trim(), ''],
    ] };
  }
  if (gcWorkflowPreset()) {
    const rhOff = !!window.K4_RUNNINGHUB_OFF;
    return { key: 'workflowSource', value: aiStr(s.workflowSource) || 'own', rows: [
      ['local', '本地 ComfyUI', !!aiStr(s.comfyUrl).trim(), ''],
      ['own', rhOff ? '自有工作流（RunningHub）' : '自有工作流', !rhOff && !!aiStr(s.runninghubKey).trim(), rhOff ? 'rh-off' : ''],
      ['platform', '平台工作流', aiSignedIn(), ''],
    ] };
  }
  const titles = window.K4ProviderConnections && K4ProviderConnections.TITLES ? K4ProviderConnections.TITLES : {};
  const slot = aiModelSlot();
  return { key: 'imageComputeSource', value: aiStr(s.imageComputeSource) || 'own', rows: [
    ['own', '自有 API · ' + (aiStr(titles[slot]) || slot || '其他'), aiProviderReady(), ''],
    ['platform', '平台算力', false, '暂未开放'],
  ] };
}

// The account button's points: the last answer, when it was asked, whether a query is out, and
// an epoch that makes any answer asked for another account or session worthless.
const gcPoints = { epoch: 0, at: -Infinity, pending: false, value: null };
const GC_POINTS_MAX_AGE_MS = 60000;
function gcPointsInvalidate() { gcPoints.epoch += 1; gcPoints.at = -Infinity; gcPoints.pending = false; gcPoints.value = null; }
function gcSessionVersion() { try { const be = aiBackend(); const st = be && typeof be.state === 'function' ? be.state() : null; return st ? st.sessionVersion : undefined; } catch (_) { return undefined; } }
function gcAccountText(busy) {
  const prefix = busy ? aiActiveCount() + ' 个任务处理中 · ' : '';
  if (!aiSignedIn()) return prefix + '未登录 · 账号设置';
  const v = gcPoints.value;
  return prefix + (v ? '通用 ' + v.common + ' · Banana ' + v.banana + ' 积分' : '已登录 · 账单与余额');
}
function gcPointsRefresh(selected) {
  if (selected !== 'platform' || !aiSignedIn() || gcPoints.pending || Date.now() - gcPoints.at < GC_POINTS_MAX_AGE_MS) return;
  const be = aiBackend();
  if (!be || typeof be.points !== 'function') return;
  const epoch = gcPoints.epoch;
  const account = aiAccountId();
  const version = gcSessionVersion();
  gcPoints.pending = true;
  // A failed query waits out the same minute: the button keeps its text and the service is not
  // asked on every refresh.
  gcPoints.at = Date.now();
  Promise.resolve().then(() => be.points()).then((reply) => {
    if (epoch !== gcPoints.epoch) return;
    gcPoints.pending = false;
    if (account !== aiAccountId() || version !== gcSessionVersion()) return;
    const b = reply && reply.balances && typeof reply.balances === 'object' ? reply.balances : {};
    const num = (v) => (v === null || v === undefined || v === '' || typeof v === 'boolean' || !Number.isFinite(Number(v)) ? null : Number(v));
    const common = num(b.common);
    const banana = num(b.banana);
    if (common === null || banana === null) return;
    gcPoints.value = { common, banana };
    syncGenerationCompute();
    if (window.K4MainCardShortcuts && typeof K4MainCardShortcuts.refresh === 'function') { try { K4MainCardShortcuts.refresh('settings'); } catch (_) {} }
  }, () => { if (epoch === gcPoints.epoch) gcPoints.pending = false; });
}
window.addEventListener('lumivander:storage-context', gcPointsInvalidate);
(function gcPointsFollowService() {
  const be = aiBackend();
  if (be && typeof be.onChange === 'function') be.onChange(() => { gcPointsInvalidate(); });
})();

function syncGenerationCompute() {
  const host = gcFaceHost();
  // A stored "platform" stays as chosen (the onboarding guide's answer, a plan priced on that
  // route): rewriting it here on every draw undid the choice behind the user's back. The row
  // shows it as not open, and a run on it stops before any charge with the platform's words.
  if (!host) return;
  const sel = host.querySelector('[data-gc-compute]');
  if (!sel) return;
  const c = gcComputeChoices();
  const busy = aiActiveCount() > 0;
  gcSyncing = true;
  try {
    sel.textContent = '';
    for (const [value, label, ready, note] of c.rows) {
      const suffix = ready ? '' : ' · ' + (note === 'rh-off' ? '暂未接通' : note || (value === 'platform' ? '需登录' : '需配置'));
      const o = el('option', '', sel, label + suffix);
      o.value = value;
      o.disabled = value !== c.value && !!note;
    }
    sel.value = c.value;
    sel.setAttribute('data-gc-key', c.key);
    sel.disabled = busy;
    sel.title = busy ? '当前任务结束后可切换工作流引擎' : '本次生成工作流引擎';
    const account = host.querySelector('[data-gc-account]');
    if (account) account.textContent = gcAccountText(busy);
  } finally { gcSyncing = false; }
  gcPointsRefresh(c.value);
}
function gcRow(parent, label, tip) {
  const row = el('label', 'gcf-row', parent);
  el('span', 'gcf-label', row, label);
  if (tip) row.title = tip;
  return row;
}
// Rows are [value, label, disabled]; the options are rebuilt only when the rows changed, so the
// custom drop-down is not redrawn on every refresh.
function gcFillOptions(sel, rows) {
  const key = JSON.stringify(rows);
  if (sel._gcRows === key) return false;
  sel._gcRows = key;
  const keep = sel.value;
  sel.textContent = '';
  for (const [v, l, off] of rows) { const o = el('option', '', sel, l); o.value = String(v); o.disabled = !!off; }
  if (rows.some((r) => String(r[0]) === keep)) sel.value = keep;
  return true;
}
function gcSelect(row, attr, name, rows) {
  const sel = el('select', 'gcf-select', row);
  sel.setAttribute(attr, name);
  gcFillOptions(sel, rows.map((r) => (Array.isArray(r) ? [r[0], r[1], false] : [r, r, false])));
  return sel;
}
function gcSwitch(parent, label, key, tip) {
  parent.insertAdjacentHTML('beforeend', switchControl(label, 'data-setting="' + escapeHtml(key) + '"', aiSettings()[key] === true, tip));
  const row = parent.lastElementChild;
  row.classList.add('gcf-switch');
  return row.querySelector('input');
}
function gcBatchTitle() {
  const max = aiBatchMax();
  return '张数：在这里滚滚轮调（上 +1 / 下 −1，1~' + max + '）' + (qwenCardActive() && max < AI_BATCH_MAX ? '。开源模型模式下上限是服务器按你的账号给的' : '');
}
function renderGenerationCardFields() {
  const host = gcFaceHost();
  if (!host) return;
  qwenClampCard();
  gcSignature = qwenCardSignature();
  const workflow = gcWorkflowPreset();
  const binding = workflowResolutionBinding();
  const qwen = qwenCardActive();
  const hadFace = !!host.querySelector('.gcf-face');
  host.textContent = '';
  const face = el('div', 'gcf-face', host);
  const badge = el('div', 'gcf-badge', face);
  badge.setAttribute('data-qwen-badge', '');
  badge.hidden = true;
  const compute = el('div', 'gcf-compute', face);
  const sel = el('select', 'gcf-select', compute);
  sel.setAttribute('data-gc-compute', '');
  sel.setAttribute('aria-label', '本次生成算力来源');
  const gear = el('button', 'gcf-btn', compute, '⚙');
  gear.type = 'button';
  gear.title = '打开算力设置';
  gear.setAttribute('aria-label', '打开算力设置');
  gear.setAttribute('data-gc-settings', '');
  const account = el('button', 'gcf-btn gcf-account', compute, '');
  account.type = 'button';
  account.setAttribute('data-gc-account', '');

  const modelRow = gcRow(face, '模型');
  modelRow.setAttribute('data-gc-model-row', '');
  const hideForWorkflow = [modelRow];
  if (qwen) {
    const model = el('select', 'gcf-select', modelRow);
    model.disabled = true;
    model.setAttribute('aria-label', GC_QWEN_MODEL_LABEL);
    el('option', '', model, 'ComfyUI 工作流').value = '';
    modelRow.title = GC_QWEN_MODEL_TIP;
  } else {
    const options = typeof aiModelOptions === 'function' ? aiModelOptions() : [];
    const model = gcSelect(modelRow, 'data-ai-field', 'model', options.map((r) => [r[0], r[1]]));
    if (!aiConnectionConfigured()) {
      model.disabled = true;
      el('option', '', model, '（还没有模型）').value = '';
      const note = el('div', 'gcf-note', face, '还没有模型 · 去设置卡配连接 API Key');
      note.title = GC_NO_MODEL_TIP;
      hideForWorkflow.push(note);
    } else if (!options.length) {
      el('option', '', model, '（还没有模型 · 去设置卡点「检查连接」）').value = '';
      modelRow.title = GC_NO_MODEL_TIP;
    }
  }
  const quota = el('div', 'gcf-quota', face);
  quota.setAttribute('data-model-quota', '');
  hideForWorkflow.push(quota);
  const sizeRow = gcRow(face, '分辨率', binding ? GC_WF_SIZE_TIP : qwen ? GC_QWEN_SIZE_TIP : '');
  sizeRow.setAttribute('data-gc-size-row', '');
  const size = el('select', 'gcf-select', sizeRow);
  if (binding) size.setAttribute('data-gc-wf-size', ''); else size.setAttribute('data-ai-field', 'size');
  gcFillSize(size);
  const aspectRow = gcRow(face, '比例');
  aspectRow.setAttribute('data-gc-aspect-row', '');
  gcSelect(aspectRow, 'data-ai-field', 'aspectRatio', AI_ASPECTS);
  hideForWorkflow.push(aspectRow);
  if (!binding) hideForWorkflow.push(sizeRow);
  const batchRow = el('div', 'gcf-row gcf-batch', face);
  batchRow.title = gcBatchTitle();
  batchRow.setAttribute('data-gc-batch-row', '');
  batchRow.insertAdjacentHTML('beforeend', numControl({ name: '张数', min: 1, max: aiBatchMax(), step: 1, value: batchClamp(aiRuntime.batch), suffix: '', cls: 'gcf-nsl', attr: 'data-ai-field="batch"' }));
  const batchNum = batchRow.querySelector('[data-nsl-num]');
  if (batchNum) batchNum.setAttribute('data-gc-batch-num', '');
  gcSelect(gcRow(face, '抗截断', ANTI_MODE_TIP), 'data-ai-field', 'antiMode', AI_ANTI_LABELS.map((l, i) => [i, l]));
  gcSelect(gcRow(face, '抓取', '发给 AI 的图的长边；更大的图有服务商会直接拒收（HTTP 413）'), 'data-setting', 'captureMaxEdge', GC_CAPTURE_EDGES);
  gcSelect(gcRow(face, '校色', COLOR_MODE_TIP), 'data-setting', 'colorMatchMode', COLOR_MODE_SHORT_OPTIONS);
  const switches = el('div', 'gcf-switches', face);
  gcSwitch(switches, '自动传回', 'autoReturn', '生成完成后自动贴回 Photoshop');
  gcSwitch(switches, '用整张图', 'autoFullCanvas', '没有框选区时，直接用整张画布');
  // A workflow preset decides model and ratio itself; its resolution shows only when bound.
  if (workflow) for (const r of hideForWorkflow) r.hidden = true;
  bindNumControls(face);
  gcBindFace(face);
  if (hadFace && window.K4Motion && typeof K4Motion.swap === 'function') { try { K4Motion.swap(face); } catch (_) {} }
  syncGenerationCardFields();
}
function gcFillSize(sel) {
  if (sel.hasAttribute('data-gc-wf-size')) {
    const b = workflowResolutionBinding();
    gcFillOptions(sel, b ? workflowSizeRows(b).map(([v, l]) => [String(v), l, false]) : []);
    return;
  }
  gcFillOptions(sel, aiSizeOptionRows());
}
function gcBindFace(face) {
  const write = (e) => {
    if (gcSyncing) return;
    const n = e.target;
    if (!n || !n.getAttribute) return;
    if (n.hasAttribute('data-gc-compute')) { if (e.type === 'change') gcComputeChanged(n); return; }
    if (n.hasAttribute('data-gc-wf-size')) { if (e.type === 'change') workflowSizeApply(Number(n.value)); return; }
    const field = n.getAttribute('data-ai-field');
    if (field) {
      if (field === 'batch') {
        aiRuntime.batch = batchClamp(n.value);
        qwenWantedBatch = 0;
        aiMirrorBatchToWorkflow(aiRuntime.batch);
      } else if (field === 'antiMode') aiRuntime.antiMode = aiClampMode(n.value);
      else {
        aiRuntime[field] = n.value;
        if (field === 'model') aiSnapSizeToModel();
      }
      aiSaveTempCache();
      if (e.type === 'change') aiRefreshInPlace();
      return;
    }
    const key = n.getAttribute('data-setting');
    const s = aiSettings();
    if (!key || e.type !== 'change' || !Object.prototype.hasOwnProperty.call(s, key)) return;
    s[key] = n.type === 'checkbox' ? n.checked === true : n.value;
    if (typeof settingsSave === 'function') settingsSave();
    aiRefreshInPlace();
  };
  face.addEventListener('input', write);
  face.addEventListener('change', write);
  face.addEventListener('pointerdown', (e) => {
    const t = e.target && e.target.closest ? e.target : null;
    if (!t) return;
    if (t.closest('input[type=range]')) gcSliderDrag = true;
    // The size field and its custom drop-down: with the 2K quota used up, say why only 1K is left.
    if (t.closest('[data-gc-size-row]')) qwenSizeLockedHint();
  });
  // Presses inside the face are the controls', not the card's own clicks or drags.
  for (const type of ['pointerdown', 'mousedown', 'click']) face.addEventListener(type, (e) => e.stopPropagation());
  face.addEventListener('click', (e) => {
    const t = e.target && e.target.closest ? e.target : null;
    if (!t) return;
    if (t.closest('[data-gc-settings]')) {
      const section = gcWorkflowPreset() ? (aiStr(aiSettings().workflowSource) === 'local' ? 'local' : 'own') : (aiStr(aiSettings().imageComputeSource) === 'platform' ? 'platform' : 'own');
      Promise.resolve().then(() => navigateCard('settings', 0, { section })).catch((err) => aiReport('LAYOUT_FAILED', { message: aiErrText(err) }));
    } else if (t.closest('[data-gc-account]')) {
      if (aiSignedIn() && window.K4AccountCenter && typeof K4AccountCenter.open === 'function') K4AccountCenter.open('billing');
      else Promise.resolve().then(() => navigateCard('settings', 0, { section: 'account' })).catch((err) => aiReport('LAYOUT_FAILED', { message: aiErrText(err) }));
    }
  });
}
for (const type of ['pointerup', 'pointercancel']) window.addEventListener(type, () => { gcSliderDrag = false; }, true);
function gcComputeChanged(sel) {
  const c = gcComputeChoices();
  const row = c.rows.find((r) => r[0] === sel.value);
  if (aiActiveCount() > 0 || !row || (row[3] && row[0] !== c.value)) { syncGenerationCompute(); return; }
  const s = aiSettings();
  s[c.key] = row[0];
  if (c.key === 'workflowSource') s.workflowSourceChosen = true;
  if (typeof settingsSave === 'function') settingsSave();
  aiRefreshInPlace();
}
function syncGenerationCardFields() {
  if (!gcReady) return;
  const host = gcFaceHost();
  if (!host) return;
  qwenClampCard();
  if (gcSignature !== qwenCardSignature() || !host.querySelector('.gcf-face')) {
    renderGenerationCardFields();
    if (typeof renderGenerationFoot === 'function') renderGenerationFoot();
    return;
  }
  syncGenerationCompute();
  if (typeof renderGenerationFoot === 'function') renderGenerationFoot();
  refreshQwenBadge();
  const s = aiSettings();
  const workflow = gcWorkflowPreset();
  const binding = workflowResolutionBinding();
  gcSyncing = true;
  try {
    for (const [attr, shown] of [['data-gc-model-row', !workflow], ['data-gc-aspect-row', !workflow], ['data-gc-size-row', !workflow || !!binding]]) {
      for (const row of host.querySelectorAll('[' + attr + ']')) {
        row.hidden = !shown;
        for (const c of row.querySelectorAll('select, input')) if (!shown) c.disabled = true;
      }
    }
    const size = host.querySelector('[data-gc-size-row] select');
    if (size) gcFillSize(size);
    for (const n of host.querySelectorAll('[data-ai-field], [data-setting], [data-gc-wf-size]')) {
      if (n === document.activeElement) continue;
      const field = n.getAttribute('data-ai-field');
      if (field === 'batch' && gcSliderDrag) continue;
      const v = n.hasAttribute('data-gc-wf-size') ? (binding && binding.value ? binding.value : '') : field ? aiRuntime[field] : s[n.getAttribute('data-setting')];
      if (n.type === 'checkbox') { n.checked = v === true; continue; }
      const text = field === 'batch' ? String(batchClamp(v)) : field === 'antiMode' ? String(aiClampMode(v)) : aiStr(v);
      if (n.tagName === 'SELECT' && text && ![...n.options].some((o) => o.value === text)) { const o = el('option', '', n, text); o.value = text; }
      if (n.value !== text) {
        n.value = text;
        if (n.tagName === 'SELECT') n.dispatchEvent(new Event('change', { bubbles: false }));
      }
      // Sliders show their number and fill from the store, whatever set it.
      if (n.type === 'range') numControlShow(n);
    }
    const row = host.querySelector('[data-gc-batch-row]');
    if (row) row.title = gcBatchTitle();
  } finally { gcSyncing = false; }
}
window.addEventListener('lumivander:settings-changed', () => { if (gcReady) syncGenerationCompute(); });

// ── Qwen linkage: batch kinds, resolution per mode, the clamp ──
function qwenEnabled() {
  try { return !!(window.K4QwenMode && typeof K4QwenMode.enabled === 'function' && K4QwenMode.enabled()); } catch (_) { return false; }
}
function qwenCardActive() { return qwenEnabled() && !gcWorkflowPreset(); }
function aiBatchMax() {
  if (!qwenCardActive() || typeof K4QwenMode.batchCap !== 'function') return AI_BATCH_MAX;
  let cap = null;
  try { cap = K4QwenMode.batchCap(aiRuntime.size); } catch (_) { cap = null; }
  return cap === null || cap === undefined ? AI_BATCH_MAX : Math.min(AI_BATCH_MAX, Math.max(1, Math.trunc(aiNum(cap, AI_BATCH_MAX))));
}
function batchClamp(v) { return Math.min(aiBatchMax(), aiClampBatch(v)); }
// A workflow preset counts as "workflow" even in the Qwen mode.
function currentBatchKind() { return gcWorkflowPreset() ? 'workflow' : qwenEnabled() ? 'qwen' : 'banana'; }
function batchKindMap() {
  if (!aiRuntime.batchByKind || typeof aiRuntime.batchByKind !== 'object' || Array.isArray(aiRuntime.batchByKind)) aiRuntime.batchByKind = {};
  return aiRuntime.batchByKind;
}
// The batch belongs to the kind it was set under, which may differ from the state right now
// when a kind change has not been switched yet.
function batchKindRecord() {
  const kind = aiStr(aiRuntime.batchKind) || currentBatchKind();
  batchKindMap()[kind] = aiClampBatch(aiRuntime.batch);
  aiRuntime.batchKind = kind;
}
// The caller computed the previous kind before the state changed; a workflow preset's own image
// count wins over the batch stored for the new kind.
function batchKindSwitch(previousKind, presetCount) {
  const map = batchKindMap();
  const prev = aiStr(previousKind) || aiStr(aiRuntime.batchKind);
  if (prev) map[prev] = aiClampBatch(aiRuntime.batch);
  const next = currentBatchKind();
  const count = aiPositive(presetCount);
  const stored = aiPositive(map[next]);
  const batch = count !== null ? aiClampBatch(count) : stored !== null ? aiClampBatch(stored) : aiClampBatch(aiRuntime.batch);
  aiRuntime.batch = batch;
  map[next] = batch;
  aiRuntime.batchKind = next;
  return batch;
}
// Each mode keeps its own resolution: back from the Qwen mode the card has its 4K again.
function sizeKindSync() {
  const kind = qwenCardActive() ? 'qwen' : 'normal';
  const prev = aiStr(aiRuntime.sizeKind);
  if (prev === kind) return false;
  if (!aiRuntime.sizeByKind || typeof aiRuntime.sizeByKind !== 'object') aiRuntime.sizeByKind = {};
  if (prev) aiRuntime.sizeByKind[prev] = aiRuntime.size;
  aiRuntime.sizeKind = kind;
  const stored = aiStr(aiRuntime.sizeByKind[kind]);
  const next = stored || (kind === 'qwen' && prev ? '1K' : aiStr(aiRuntime.size));
  const changed = next !== aiRuntime.size;
  aiRuntime.size = next;
  return changed || !!prev;
}
let qwenWantedBatch = 0;
let qwenQuotaOutSaid = false;
function qwenLimitsKnown() { try { return !!(window.K4QwenMode && typeof K4QwenMode.limits === 'function' && K4QwenMode.limits()); } catch (_) { return false; } }
function aiToast(text, level, ms) { if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast(text, level, ms); }
// Runs on every render and re-sync, so the number shown is always the number sent.
function qwenClampCard() {
  let changed = sizeKindSync();
  if (!qwenCardActive()) { if (changed) aiSaveTempCache(); return changed; }
  if (aiStr(aiRuntime.size).toUpperCase() === '4K') {
    aiRuntime.size = '2K';
    changed = true;
    aiAddLog('开源模型最高 2K：分辨率已从 4K 改成 2K', 'warn');
    aiToast('开源模型最高 2K：分辨率已从 4K 改成 2K', 'warn', 3600);
  }
  if (aiStr(aiRuntime.size).toUpperCase() === '2K' && qwenFacts().highTierOut) {
    aiRuntime.size = '1K';
    changed = true;
    if (!qwenQuotaOutSaid) {
      qwenQuotaOutSaid = true;
      aiAddLog('2K 额度用完了：开源模型分辨率已改成 1K（1K 不占额度）', 'warn');
      aiToast('2K 额度用完了：开源模型分辨率已改成 1K（1K 不占额度）', 'warn', 3600);
    }
  }
  const max = aiBatchMax();
  const batch = aiClampBatch(aiRuntime.batch);
  if (batch > max) {
    if (!qwenLimitsKnown()) qwenWantedBatch = Math.max(qwenWantedBatch, batch);
    aiRuntime.batch = max;
    changed = true;
  } else if (qwenWantedBatch && qwenLimitsKnown()) {
    const back = Math.min(qwenWantedBatch, max);
    qwenWantedBatch = 0;
    if (back > batch) { aiRuntime.batch = back; changed = true; }
  }
  if (changed) aiSaveTempCache();
  return changed;
}

// ── Qwen facts and texts: they explain, none of them changes a value or blocks a run ──
const QWEN_HEAD = '开源模型模式开着：固定走 ComfyUI 工作流，分辨率只有 1K / 2K。剪影预设里关掉开源模型模式就换回原来的模型。';
const QWEN_LOCAL_EXPLAIN = '你现在用的是开源模型（ComfyUI 工作流），设置成在你自己电脑上的 ComfyUI 算：不扣积分、不占额度，分辨率最高 2K。在剪影预设卡上关掉「开源模型」就换回原来的模型。';
function qwenCall(name, ...args) {
  const q = window.K4QwenMode;
  if (!q || typeof q[name] !== 'function') return null;
  try { return q[name](...args); } catch (_) { return null; }
}
function qwenFacts() {
  const num = (v) => (v === null || v === undefined || v === '' || typeof v === 'boolean' || !Number.isFinite(Number(v)) ? null : Number(v));
  const raw = qwenCall('limits');
  const l = raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : null;
  const q = window.K4QwenMode;
  const f = {
    local: qwenCall('source') === 'local',
    signedIn: aiSignedIn(),
    known: !!l,
    failure: aiStr(qwenCall('limitsFailure')),
    fallback: q && num(q.FALLBACK_BATCH) > 0 ? num(q.FALLBACK_BATCH) : 1,
    maxBatch: l && num(l.maxBatch) > 0 ? num(l.maxBatch) : null,
    concurrent: l && num(l.concurrent) > 0 ? num(l.concurrent) : null,
    highTierFrom: l && num(l.highTierFrom) > 0 ? num(l.highTierFrom) : 1025,
    highTierLeft: l && num(l.highTierLeft) !== null ? Math.max(0, num(l.highTierLeft)) : null,
    highTierQuota: l && num(l.highTierQuota) !== null && num(l.highTierQuota) >= 0 ? num(l.highTierQuota) : null,
    highTierUsed: l && num(l.highTierUsed) !== null ? Math.max(0, num(l.highTierUsed)) : null,
    highTierUnlimited: !!(l && l.highTierUnlimited),
    admin: !!(l && l.admin),
    student: !!(l && l.student),
  };
  f.ordinary = !f.admin && !f.student;
  f.cls = f.admin ? '管理员' : f.student ? '学员' : '普通账号';
  f.daily = !f.highTierUnlimited && f.highTierLeft !== null;
  f.highTierOut = !f.local && f.known && f.daily && f.highTierLeft <= 0;
  return f;
}
function qwenHighTierOut() { return qwenCardActive() && qwenFacts().highTierOut; }
function qwenHighSize(size, facts) {
  const q = qwenCall('quality', size);
  const side = q && Number(q.value) > 0 ? Number(q.value) : AI_SIZE_SIDE[aiStr(size).toUpperCase()] || 1024;
  return side >= (facts || qwenFacts()).highTierFrom;
}
function qwenUsedText(f) {
  if (f.highTierQuota === null) return '';
  const used = f.highTierUsed !== null ? f.highTierUsed : f.highTierLeft !== null ? Math.max(0, f.highTierQuota - f.highTierLeft) : null;
  return used === null ? '' : '（' + used + '/' + f.highTierQuota + '）';
}
function qwenExplain() {
  const f = qwenFacts();
  if (f.local) return QWEN_LOCAL_EXPLAIN;
  const daily = f.highTierUnlimited ? '你的账号 2K 不限' : f.known && f.highTierQuota !== null ? f.cls + '每天 ' + f.highTierQuota + ' 张 2K' : '普通账号每天 1 张 2K、学员每天 10 张';
  return '你现在用的是开源模型（固定走 ComfyUI 工作流，在云端算），剪影预设也换成了开源模型那一套。分辨率最高 2K。'
    + daily + '，北京时间 0 点重新给；1K 不占这个额度' + (f.ordinary ? '（普通账号 1K 每分钟 1 张，学员不限速）' : '') + '。'
    + (f.highTierLeft !== null ? '今天 2K 还剩 ' + f.highTierLeft + ' 张。' : '')
    + (f.ordinary ? '想要更多 2K 额度、1K 不限速，可以升级成学员账号。' : '')
    + '在剪影预设卡上关掉「开源模型」就换回原来的模型。';
}
function qwenQuotaHtml() {
  if (!qwenCardActive()) return '';
  const f = qwenFacts();
  const F = f.fallback;
  if (f.local) return aiQuotaBlock('none', ['本机 ComfyUI · 不扣积分'], QWEN_HEAD + '现在设置成用你自己电脑上的 ComfyUI 算（设置 →「开源模型模式在哪算」能改成云端）。');
  if (!f.signedIn) return aiQuotaBlock('none', ['云端开源模型 · 需登录'], QWEN_HEAD + '云端开源模型要登录平台账号才能用；登录前张数先按普通账号的 ' + F + ' 张算，登录后按服务器给你账号的上限。');
  if (!f.known) {
    // The mode keeps a failed answer for a minute, so a repaint does not ask again.
    const q = window.K4QwenMode;
    if (q && typeof q.refreshLimits === 'function') { try { Promise.resolve(q.refreshLimits(false)).catch(() => {}); } catch (_) {} }
    if (f.failure) return aiQuotaBlock('unknown', ['额度没查到 · 先按 ' + F + ' 张'], QWEN_HEAD + '没查到你这个账号一次最多能出几张（' + f.failure + '）。张数先按普通账号的 ' + F + ' 张算；超了服务器会直接拒绝、不扣分。');
    return aiQuotaBlock('unknown', ['云端开源模型 · 正在查额度'], QWEN_HEAD + '正在向服务器查你这个账号一次最多能出几张；查到之前先按 ' + F + ' 张算。');
  }
  const title = QWEN_HEAD + '一次最多几张由服务器按账号给（' + f.cls + '：' + (f.maxBatch !== null ? f.maxBatch + ' 张' : '不限') + '），改软件也绕不过去。'
    + '同时跑 ' + (f.concurrent || 1) + ' 张；可以连着点生成，多出来的在本机排队（排队的不发给服务器、不扣分，取消就不发）。'
    + (f.daily ? '2K 每天有限额（北京时间 0 点重新给），今天还能出 ' + f.highTierLeft + ' 张 2K（1K 不占这个额度）。' : '');
  const high = qwenHighSize(aiRuntime.size, f);
  if (f.highTierOut && high) return aiQuotaBlock('known', ['2K 额度用完了 · 改用 1K'], title);
  return aiQuotaBlock('known', ['云端 · 一次最多 <b>' + aiBatchMax() + '</b> 张' + (high && f.daily ? ' · 2K 剩 <b>' + f.highTierLeft + '</b>' : '')], title);
}
function qwenBadgeHtml() {
  if (!qwenCardActive()) return '';
  const f = qwenFacts();
  const sub = f.local ? '本机 ComfyUI' : !f.signedIn ? '需登录' : f.highTierOut ? '今天 2K 用完 · 只能 1K' : f.daily ? '最高 2K · 今天 2K 剩 ' + f.highTierLeft : '最高 2K';
  return '<div class="gcf-qwen" data-qwen-state="' + (f.highTierOut ? 'out' : 'on') + '" title="' + escapeHtml(qwenExplain()) + '"><b>开源模型</b><span>' + escapeHtml(sub) + '</span></div>';
}
// Replaced only when its markup changed, so its tooltip stays open across refreshes.
function refreshQwenBadge() {
  const html = qwenBadgeHtml();
  for (const n of document.querySelectorAll('[data-qwen-badge]')) {
    if (n._qwenBadge === html) continue;
    n._qwenBadge = html;
    n.innerHTML = html;
    n.hidden = !html;
  }
}
let qwenLockedHintAt = -Infinity;
const QWEN_LOCKED_HINT_GAP_MS = 5000;
function qwenSizeLockedHint() {
  if (!qwenCardActive()) return false;
  const f = qwenFacts();
  if (!f.highTierOut) return false;
  const now = Date.now();
  if (now - qwenLockedHintAt < QWEN_LOCKED_HINT_GAP_MS) return false;
  qwenLockedHintAt = now;
  const body = '今天的 2K 额度用完了' + (f.highTierQuota !== null ? '（每天 ' + f.highTierQuota + ' 张）' : '') + '，开源模型现在只能出 1K，北京时间 0 点重新给。'
    + (f.ordinary ? '学员账号每天 10 张 2K、1K 也不限速，想多用可以升级成学员。' : '')
    + '急着要 2K：在剪影预设卡上关掉「开源模型」，换回自己的模型（走自己的 Key / 积分）。';
  if (typeof UI !== 'undefined' && UI && typeof UI.notice === 'function') UI.notice({ title: '今天 2K 额度用完了', body, level: 'warn' });
  else aiToast(body, 'warn', 6000);
  return true;
}

// ── Resolution choices and the workflow resolution selector ──
function aiSizeChoices() {
  if (qwenCardActive()) return ['1K', '2K'];
  const slot = aiModelSlot();
  if ((slot === 'aji' || slot === 'momo') && window.K4SupplierModels && typeof K4SupplierModels.find === 'function') {
    let m = null;
    try { m = K4SupplierModels.find(slot, aiRuntime.model); } catch (_) { m = null; }
    const list = m && Array.isArray(m.sizes) ? AI_SIZES.filter((s) => m.sizes.includes(s)) : [];
    if (list.length) return list;
  }
  return AI_SIZES.slice();
}
// [value, label, disabled]
function aiSizeOptionRows() {
  const out = qwenHighTierOut() ? qwenFacts() : null;
  return aiSizeChoices().map((s) => (out && s === '2K' ? ['2K', '2K · 额度用完' + qwenUsedText(out), true] : [s, s, false]));
}
// A catalogue model without the current size takes its own default instead.
function aiSnapSizeToModel() {
  if (qwenCardActive()) return false;
  const slot = aiModelSlot();
  if ((slot !== 'aji' && slot !== 'momo') || !window.K4SupplierModels || typeof K4SupplierModels.find !== 'function') return false;
  let m = null;
  try { m = K4SupplierModels.find(slot, aiRuntime.model); } catch (_) { m = null; }
  if (!m || !Array.isArray(m.sizes) || !m.sizes.length || m.sizes.includes(aiStr(aiRuntime.size).toUpperCase())) return false;
  aiRuntime.size = aiStr(m.default) || m.sizes[0];
  return true;
}
function workflowResolutionBinding() {
  const p = gcWorkflowPresetRecord();
  const W = window.K4Workflows;
  if (!p || !W || typeof W.normalizeConfig !== 'function') return null;
  let cfg = null;
  try { cfg = W.normalizeConfig(p.workflow || p.forgeWorkflow, p); } catch (_) { cfg = null; }
  const b = cfg && Array.isArray(cfg.parameterBindings) ? cfg.parameterBindings.find((x) => x && typeof x === 'object' && aiStr(x.key) === 'resolution' && aiStr(x.nodeId) && aiStr(x.input)) : null;
  if (!b) return null;
  const node = cfg.prompt && typeof cfg.prompt === 'object' ? cfg.prompt[aiStr(b.nodeId)] : null;
  const own = node && node.inputs && typeof node.inputs === 'object' ? node.inputs[aiStr(b.input)] : undefined;
  const params = aiRuntime.workflowParameters && typeof aiRuntime.workflowParameters === 'object' ? aiRuntime.workflowParameters : {};
  const stored = p.parameters && typeof p.parameters === 'object' ? p.parameters.resolution : undefined;
  let value = null;
  for (const v of [params.resolution, stored, b.default, Array.isArray(own) ? undefined : own]) { const n = aiPositive(v); if (n !== null) { value = n; break; } }
  const min = aiNum(b.min, 0);
  const max = b.max === undefined || b.max === null || b.max === '' || !Number.isFinite(Number(b.max)) ? Infinity : Number(b.max);
  return { min, max, value };
}
// [pixels, label], by pixels.
function workflowSizeRows(binding) {
  const b = binding || workflowResolutionBinding();
  if (!b) return [];
  const rows = [[1024, '1K（1024px）'], [2048, '2K（2048px）']].filter(([px]) => px >= b.min && px <= b.max);
  if (b.value && b.value !== 1024 && b.value !== 2048) rows.push([b.value, b.value + 'px（预设原来的）']);
  return rows.sort((x, y) => x[0] - y[0]);
}
function workflowSizeChipText(binding) {
  const b = binding || workflowResolutionBinding();
  const v = b ? b.value : null;
  return v === 1024 ? '1K' : v === 2048 ? '2K' : v ? v + 'px' : '尺寸';
}
function workflowSizeChipTitle(binding) {
  const rows = workflowSizeRows(binding);
  return '分辨率：' + rows.map((r) => r[1]).join(' / ') + (rows.length > 1 ? '（点一下换下一档）' : '') + '。这条工作流预设按这个尺寸出图';
}
// The preset's own "resolution" parameter is the value: written through the preset interface.
function workflowSizeApply(pixels) {
  const px = aiPositive(pixels);
  const ui = aiPresetUi();
  if (px === null || !workflowResolutionBinding() || !ui || typeof ui.setWorkflowParameters !== 'function') return false;
  let ok = false;
  try { ok = ui.setWorkflowParameters({ resolution: px }, { presetId: aiStr(aiRuntime.workflowPresetId) || undefined }) !== false; } catch (_) { ok = false; }
  if (!ok) return false;
  if (!aiRuntime.workflowParameters || typeof aiRuntime.workflowParameters !== 'object') aiRuntime.workflowParameters = {};
  aiRuntime.workflowParameters.resolution = px;
  aiSaveTempCache();
  aiRefreshInPlace();
  return true;
}

// ── Batch steps and the wheel over the batch ──
// Without a refresh of the preset views: the count is already on the strip that stepped it.
function aiMirrorBatchToWorkflow(batch) {
  const ui = aiPresetUi();
  if (!aiRuntime.workflowPresetId || !ui || typeof ui.setWorkflowParameters !== 'function') return;
  try { ui.setWorkflowParameters({ imageCount: batch, batch, count: batch }, { refresh: false }); } catch (_) {}
}
function batchStep(delta) {
  qwenWantedBatch = 0;
  const now = batchClamp(aiRuntime.batch);
  const next = Math.min(aiBatchMax(), Math.max(1, now + (delta > 0 ? 1 : -1)));
  if (next === now) return false;
  aiSetBatch(next);
  return true;
}
// The count set as the card's own controls set it (the wheel above, the tutorial's help): kept
// in the card's range, mirrored to a workflow preset, saved and drawn.
function aiSetBatch(n) {
  qwenWantedBatch = 0;
  const next = batchClamp(n);
  aiRuntime.batch = next;
  aiMirrorBatchToWorkflow(next);
  aiSaveTempCache();
  aiRefreshInPlace();
  return aiRuntime.batch === next;
}
// Registered at load, ahead of the card-flipping wheel handlers: over the batch control the
// wheel steps the count and the card stays put; everywhere else it keeps flipping cards.
const AI_BATCH_WHEEL_TARGET = '[data-batch-chip], .gcf-face input[type=range][data-ai-field="batch"]';
const aiBatchWheel = { sum: 0, target: null };
window.addEventListener('wheel', (e) => {
  let blocked = false;
  try { blocked = aiOverlayOpen() || (typeof kitPopupLockOn === 'function' && kitPopupLockOn()); } catch (_) { blocked = false; }
  const top = !blocked && typeof document.elementFromPoint === 'function' ? document.elementFromPoint(e.clientX, e.clientY) : null;
  const hit = top && top.closest ? top.closest(AI_BATCH_WHEEL_TARGET) : null;
  const target = hit || (!blocked && e.target && e.target.closest ? e.target.closest(AI_BATCH_WHEEL_TARGET) : null);
  if (blocked || !target) { aiBatchWheel.sum = 0; aiBatchWheel.target = null; return; }
  e.preventDefault();
  e.stopImmediatePropagation();
  if (aiBatchWheel.target !== target) { aiBatchWheel.sum = 0; aiBatchWheel.target = target; }
  const dy = Number(e.deltaY) || 0;
  if (Math.abs(dy) >= 50) { aiBatchWheel.sum = 0; batchStep(dy < 0 ? 1 : -1); return; }
  // Touch pads send many small deltas: one step per 100 of them.
  aiBatchWheel.sum += dy;
  if (Math.abs(aiBatchWheel.sum) >= 100) { const d = aiBatchWheel.sum; aiBatchWheel.sum = 0; batchStep(d < 0 ? 1 : -1); }
}, { capture: true, passive: false });

// ── Quick-parameter strip: batch, anti-truncation and size on the preset and prompt cards ──
const QP_ANTI_LABELS = Object.freeze(['抗关', 'R17', 'R17+']);
const QP_ANTI_TIP = '抗截断：关 / R17 / R17+（点一下换下一档）。图被服务商截断时用来还原。';
function qpSizeState() {
  if (gcWorkflowPreset()) {
    const b = workflowResolutionBinding();
    if (!b) return { hidden: true, text: '', title: '', rows: [] };
    return { hidden: false, text: workflowSizeChipText(b), title: workflowSizeChipTitle(b), rows: workflowSizeRows(b).map((r) => [r[0], false]), current: b.value, workflow: true };
  }
  const rows = aiSizeOptionRows();
  const out = qwenHighTierOut() ? qwenFacts() : null;
  const title = '分辨率：' + aiSizeChoices().join(' / ') + '（点一下换下一档）' + (qwenCardActive() ? '。开源模型最高 2K' : '')
    + (out ? '。2K 额度用完了' + qwenUsedText(out) + '，现在只能 1K' : '');
  return { hidden: false, text: aiStr(aiRuntime.size) || '尺寸', title, rows: rows.map((r) => [r[0], r[2]]), current: aiStr(aiRuntime.size), workflow: false };
}
function quickParamsHtml() {
  const batch = batchClamp(aiRuntime.batch);
  const size = qpSizeState();
  return '<span class="qp" data-quick-params>'
    + '<span class="qp-chip qp-batch" data-batch-chip role="spinbutton" tabindex="0" aria-label="张数" aria-valuemin="1" aria-valuemax="' + aiBatchMax() + '" aria-valuenow="' + batch + '" title="' + escapeHtml(gcBatchTitle()) + '">'
    + '<b class="qp-num" data-qp-batch-num>' + batch + '</b>张</span>'
    + '<button type="button" class="qp-chip qp-anti" data-qp-anti title="' + escapeHtml(QP_ANTI_TIP) + '">' + QP_ANTI_LABELS[aiClampMode(aiRuntime.antiMode)] + '</button>'
    + '<button type="button" class="qp-chip qp-size" data-qp-size title="' + escapeHtml(size.title) + '"' + (size.hidden ? ' hidden' : '') + '>' + escapeHtml(size.text) + '</button>'
    + '</span>';
}
function qpCycleSize() {
  const st = qpSizeState();
  const open = st.rows.filter((r) => !r[1]).map((r) => r[0]);
  if (st.hidden) return false;
  if (open.length <= 1) { qwenSizeLockedHint(); return false; }
  const at = open.findIndex((v) => String(v) === String(st.current));
  const next = open[(at + 1) % open.length];
  if (st.workflow) return workflowSizeApply(next);
  aiRuntime.size = String(next);
  aiSaveTempCache();
  aiRefreshInPlace();
  return true;
}
function bindQuickParams(root) {
  if (!root || typeof root.querySelectorAll !== 'function') return;
  const strips = root.matches && root.matches('[data-quick-params]') ? [root] : Array.from(root.querySelectorAll('[data-quick-params]'));
  for (const strip of strips) {
    if (strip._qpBound) continue;
    strip._qpBound = true;
    // The chips are the strip's: a press or click never opens or drags the card below.
    for (const type of ['pointerdown', 'mousedown']) strip.addEventListener(type, (e) => e.stopPropagation());
    strip.addEventListener('click', (e) => {
      e.preventDefault();
      e.stopPropagation();
      const t = e.target && e.target.closest ? e.target : null;
      if (!t) return;
      if (t.closest('[data-qp-anti]')) {
        aiRuntime.antiMode = (aiClampMode(aiRuntime.antiMode) + 1) % 3;
        aiSaveTempCache();
        aiRefreshInPlace();
      } else if (t.closest('[data-qp-size]')) qpCycleSize();
    });
    strip.addEventListener('keydown', (e) => {
      if (!e.target || !e.target.closest || !e.target.closest('[data-batch-chip]')) return;
      const d = e.key === 'ArrowUp' || e.key === 'ArrowRight' ? 1 : e.key === 'ArrowDown' || e.key === 'ArrowLeft' ? -1 : 0;
      if (!d) return;
      e.preventDefault();
      e.stopPropagation();
      batchStep(d);
    });
  }
  syncQuickParams();
}
function syncQuickParams() {
  qwenClampCard();
  const strips = document.querySelectorAll('[data-quick-params]');
  if (!strips.length) return;
  const batch = batchClamp(aiRuntime.batch);
  const max = aiBatchMax();
  const title = gcBatchTitle();
  const anti = QP_ANTI_LABELS[aiClampMode(aiRuntime.antiMode)];
  const size = qpSizeState();
  for (const strip of strips) {
    const chip = strip.querySelector('[data-batch-chip]');
    if (chip) {
      chip.title = title;
      chip.setAttribute('aria-valuemax', String(max));
      chip.setAttribute('aria-valuenow', String(batch));
      const num = chip.querySelector('[data-qp-batch-num]');
      const prev = Number(strip._qpBatch);
      if (num) rollNumber(num, String(batch), Number.isFinite(prev) ? batch - prev : 1);
      strip._qpBatch = batch;
    }
    const a = strip.querySelector('[data-qp-anti]');
    if (a && a.textContent !== anti) a.textContent = anti;
    const s = strip.querySelector('[data-qp-size]');
    if (s) {
      s.hidden = size.hidden;
      if (s.textContent !== size.text) s.textContent = size.text;
      s.title = size.title;
    }
  }
}
window.K4QuickParams = Object.freeze({ html: quickParamsHtml, bind: bindQuickParams, sync: syncQuickParams });

// The previous batch kind follows from the new state: a workflow preset keeps its own, else the
// mode just left.
let qwenOnNoticeTimer = 0;
window.addEventListener('lumivander:qwen-mode', (e) => {
  const on = e && e.detail && typeof e.detail.enabled === 'boolean' ? e.detail.enabled : qwenEnabled();
  batchKindSwitch(gcWorkflowPreset() ? 'workflow' : on ? 'banana' : 'qwen', null);
  aiSaveTempCache();
  if (!gcReady) return;
  aiRefreshInPlace();
  // Said after the card has settled into the mode; a quick off and on again says it once.
  clearTimeout(qwenOnNoticeTimer);
  if (on) qwenOnNoticeTimer = setTimeout(() => {
    if (!qwenEnabled() || typeof UI === 'undefined' || !UI || typeof UI.notice !== 'function') return;
    UI.notice({ title: '已切到开源模型', body: qwenExplain() });
  }, 300);
});
window.addEventListener('lumivander:qwen-limits', () => { if (gcReady) aiRefreshInPlace(); });

// ── Form controls: the slider, the switch and rolling digits ──
// No native number input anywhere: its arrows are not wanted and a wheel over it would change
// the value. A range slider shows its number and a fill instead.
function numControlFill(value, min, max) {
  const lo = aiNum(min, 0);
  const hi = aiNum(max, lo);
  const n = value === undefined || value === null || value === '' || typeof value === 'boolean' || !Number.isFinite(Number(value)) ? lo : Number(value);
  const v = hi > lo ? Math.min(hi, Math.max(lo, n)) : lo;
  return { value: v, fill: (hi > lo ? ((v - lo) / (hi - lo)) * 100 : 100).toFixed(1) + '%' };
}
function numControlText(value, step) {
  const n = Number(value);
  if (!Number.isFinite(n)) return '';
  const s = String(step === undefined || step === null || step === '' ? 1 : step);
  return n.toFixed(s.includes('.') ? s.split('.')[1].length : 0);
}
function numControl(options) {
  const o = options && typeof options === 'object' ? options : {};
  const min = aiNum(o.min, 0);
  const max = aiNum(o.max, 100);
  const step = aiPositive(o.step) || 1;
  const { value, fill } = numControlFill(o.value, min, max);
  const name = aiStr(o.name);
  return '<div class="nsl' + (o.cls ? ' ' + escapeHtml(o.cls) : '') + '" data-nsl style="--fill:' + fill + '">'
    + '<div class="nsl-head">' + (name ? '<span class="nsl-name">' + escapeHtml(name) + '</span>' : '')
    + '<span class="nsl-val"><b class="nsl-num" data-nsl-num>' + escapeHtml(numControlText(value, step)) + '</b>' + escapeHtml(aiStr(o.suffix)) + '</span></div>'
    + '<div class="nsl-bar"><span class="nsl-track" aria-hidden="true"><span class="nsl-thumb"></span></span>'
    + '<input type="range" ' + aiStr(o.attr) + ' min="' + min + '" max="' + max + '" step="' + step + '" value="' + value + '"' + (name ? ' aria-label="' + escapeHtml(name) + '"' : '') + '></div></div>';
}
function switchControl(label, attributes, checked, tooltip) {
  return '<label class="tgl"' + (tooltip ? ' title="' + escapeHtml(tooltip) + '"' : '') + '><span class="tgl-name">' + escapeHtml(aiStr(label)) + '</span>'
    + '<input type="checkbox" class="tgl-input" ' + aiStr(attributes) + (checked ? ' checked' : '') + '><span class="tgl-track" aria-hidden="true"></span></label>';
}
// Only the characters that changed move (110 ms, in the style sheet); a new value restarts the
// movement (no queue), so a fast drag reads as one continuous roll.
function rollNumber(box, text, direction) {
  if (!box) return;
  const next = aiStr(text);
  // Text written into the box by anyone else counts as plain text again.
  const slotted = typeof box._rollText === 'string' && box.textContent === box._rollText && box.children.length === Array.from(box._rollText).length;
  const prev = slotted ? box._rollText : box.textContent;
  if (prev === next) return;
  const was = Array.from(prev);
  const now = Array.from(next);
  box._rollText = next;
  const build = (chars) => { box.textContent = ''; for (const ch of chars) el('span', 'rn-slot', box, ch); };
  if (was.length !== now.length) { build(now); return; }
  if (!slotted) build(was);
  const slots = Array.from(box.children);
  const grow = !(Number(direction) < 0);
  now.forEach((ch, i) => {
    if (was[i] === ch || !slots[i]) return;
    const slot = slots[i];
    slot.textContent = '';
    // The leaving character is drawn from an attribute, so the box's text is always the value.
    const old = el('span', 'rn-old', slot);
    old.setAttribute('data-ch', was[i]);
    old.setAttribute('aria-hidden', 'true');
    el('span', 'rn-new', slot, ch);
    slot.classList.remove('rn-grow', 'rn-shrink');
    void slot.offsetWidth;
    slot.classList.add(grow ? 'rn-grow' : 'rn-shrink');
  });
}
function numControlShow(input) {
  const box = input && input.closest ? input.closest('[data-nsl]') : null;
  if (!box) return;
  const v = Number(input.value);
  box.style.setProperty('--fill', numControlFill(v, input.min, input.max).fill);
  const prev = input._nslPrev;
  input._nslPrev = v;
  const num = box.querySelector('[data-nsl-num]');
  if (num) rollNumber(num, numControlText(v, input.step || 1), prev === undefined ? 1 : v - prev);
}
// Delegated on the container, so controls drawn into it later need no binding of their own.
function bindNumControls(root) {
  if (!root || typeof root.addEventListener !== 'function' || root._k4NumBound) return;
  root._k4NumBound = true;
  root.addEventListener('input', (e) => {
    const t = e.target;
    if (t && t.type === 'range' && t.closest && t.closest('[data-nsl]')) numControlShow(t);
  });
}
