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
