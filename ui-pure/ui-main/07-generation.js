// ui-main/07-generation — the generation card face and the single generation funnel. This
// part so far holds the generation runtime record `aiRuntime`: the parameters of the next
// run and the live state of the generation card. The settings runtime (part 10) overlays the
// connection and the options on it at every sync.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

// Declared ahead of every reader: a use before this line would stop the whole main script.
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

// ── Helpers of the generation path that the task stack and the cache client use ──
// The generation core grows around these; they are defined here once.
const AI_LOG_MAX = 300;
const aiLogLines = [];

function aiTaskIsTerminal(task) {
  const s = task && typeof task === 'object' ? String(task.status || '') : '';
  return s === 'done' || s === 'success' || s === 'completed' || s === 'failed' || s === 'cancelled';
}

// A JSON round trip drops functions, Blobs and cycles; a field-by-field copy keeps what it can
// when the value cannot be serialised.
function aiClonePlain(value) {
  if (value === undefined) return undefined;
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

function aiAddLog(message, level) {
  const lv = level === 'success' || level === 'warn' || level === 'error' ? level : 'info';
  const text = message === undefined || message === null ? '' : String(message);
  aiLogLines.push({ at: Date.now(), level: lv, message: text });
  if (aiLogLines.length > AI_LOG_MAX) aiLogLines.splice(0, aiLogLines.length - AI_LOG_MAX);
  if (typeof addLinkLog === 'function') { try { addLinkLog({ direction: 'AI', level: lv, message: text }); } catch (_) {} }
}

// Without the workflow runtime (built with the generation core) a task keeps no workflow
// parameters.
function aiPersistentParameters(values, task) { return {}; }
