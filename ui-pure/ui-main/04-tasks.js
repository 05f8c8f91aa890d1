// ui-main/04-tasks — the task stack: task records (builders, patches, the single status exit,
// removal), the task cards and their in-place refresh, the pile layouts of the task stack
// (setTasks) and of the main cards (setStack), the generation card's foot line, the core
// button and the plug-in capability card's host, and the task-stack half of the account
// switch. The cache client and the colour versions the cards use live in 06-task-view.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

const MAX_SHOTS = 16;
const TASK_IMAGE_KEEP = 16;
const MAX_VISIBLE = 4;
const TASK_BRIDGE_FAIL_CODES = ['BRIDGE_RESULT_TIMEOUT', 'BRIDGE_DISCONNECTED', 'BRIDGE_UNAVAILABLE', 'BRIDGE_PANEL_CLOSED'];
const GENERATION_TASK_STANDARD = Object.freeze({
  version: 'k4-generation-task-1',
  states: Object.freeze(['queued', 'submitting', 'running', 'done', 'failed', 'cancelled']),
  required: Object.freeze(['provider', 'model', 'size', 'aspectRatio', 'batch', 'prompt']),
  errorShape: Object.freeze(['code', 'level', 'stage', 'message', 'raw']),
});
// The local tools' kinds; their builders come with the tools.
const TOOL_TASK_KINDS = ['matting', 'segment', 'sam2', 'glow', 'dlss'];

let taskList = [];
let taskSeq = 0;
let tcur = 0;
const tasksEl = document.getElementById('tasks');
// Raised on every account switch: a source image or a cache write started for the previous
// account never lands in this one.
let taskAccountEpoch = 0;
const taskSourcePending = new Map();

const tkStr = (v) => (v === undefined || v === null ? '' : String(v));
const tkNum = (v, d) => { const n = Number(v); return Number.isFinite(n) ? n : d; };
function tkErrText(e) { return e && typeof e === 'object' && 'message' in e ? String(e.message) : tkStr(e); }
function tkReport(code, options) {
  try { if (window.ERR && typeof ERR.report === 'function') return ERR.report(code, options); } catch (_) { /* the outlet never breaks a task */ }
  return null;
}
function tkResolve(key) { try { if (window.ERR && typeof ERR.resolve === 'function') ERR.resolve(key); } catch (_) {} }
function tkStageLabel(stage) { try { return window.ERR && typeof ERR.stageLabel === 'function' ? ERR.stageLabel(stage) : ''; } catch (_) { return ''; } }

// Writes only what changed: progress events refresh cards many times a second, and a rewrite
// of an unchanged value would restart hover highlights and transitions. The cards are ours,
// so the last written value is remembered on the node.
function tkStyle(node, prop, value) {
  if (!node) return;
  const memo = node._tkStyle || (node._tkStyle = {});
  if (memo[prop] === value) return;
  memo[prop] = value;
  node.style[prop] = value;
}
function tkText(node, text) { const t = tkStr(text); if (node && node.textContent !== t) node.textContent = t; }
function tkClass(node, cls, on) { if (node && node.classList.contains(cls) !== !!on) node.classList.toggle(cls, !!on); }
function tkAttr(node, name, value) { if (node && node.getAttribute(name) !== value) node.setAttribute(name, value); }

function escapeHtml(text) {
  return tkStr(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

// ═══ Records ═══════════════════════════════════════════════════════════════════════

function taskIsDone(status) { return status === 'done' || status === 'success' || status === 'completed'; }

function taskTitleOf(presetTitle) { const t = tkStr(presetTitle).trim(); return t || '自定义提示词'; }

// A card without a picture yet stands on an empty thumbnail: a neutral ground with a small
// picture outline where the picture will be, no words (the card's own lines say what it is).
// The card covers it edge to edge, so the outline is drawn small in the middle of the square.
function placeholderSVG() {
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="84" height="84" viewBox="0 0 84 84">'
    + '<rect width="84" height="84" fill="hsl(220,10%,17%)"/>'
    + '<g fill="none" stroke="rgba(255,255,255,.2)" stroke-width=".6" stroke-linejoin="round">'
    + '<rect x="37" y="38" width="10" height="8" rx="1"/><path d="M37.6 45.2l2.9-3 2 2 1.5-1.5 2.4 2.5"/></g>'
    + '<circle cx="44.4" cy="40.4" r=".8" fill="rgba(255,255,255,.2)"/></svg>';
  return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
}

function taskErrorInfo(error, stage, code) {
  const e = error;
  const isObj = !!e && typeof e === 'object';
  const message = (isObj && e.message ? String(e.message) : '') || (typeof e === 'string' ? e : '') || (e !== undefined && e !== null && !isObj ? String(e) : '') || '未知错误';
  return {
    code: tkStr(code) || (isObj && e.code ? String(e.code) : '') || 'TASK_FAILED',
    level: 'error',
    stage: tkStr(stage) || 'unknown',
    message,
    raw: isObj ? e : { message },
  };
}
function taskNormalizeErrorInfo(info) {
  const i = info && typeof info === 'object' ? info : {};
  const message = tkStr(i.message) || '未知错误';
  return { code: tkStr(i.code) || 'TASK_FAILED', level: 'error', stage: tkStr(i.stage) || 'unknown', message, raw: i.raw !== undefined ? i.raw : { message } };
}

function taskClampShots(batch) {
  const n = Math.trunc(Number(batch));
  if (!Number.isFinite(n) || n < 1) return 1;
  return Math.min(MAX_SHOTS, n);
}

// The record owns its snapshot: a later capture or document switch must never move where
// this job's results return. The image texts are shared (strings do not change); the
// selection is copied.
function taskOwnSnapshot(snap) {
  if (!snap || typeof snap !== 'object') return null;
  const own = Object.assign({}, snap);
  if (snap.selection && typeof snap.selection === 'object') own.selection = aiClonePlain(snap.selection);
  return own;
}

function tkRuntime() { return typeof aiRuntime !== 'undefined' && aiRuntime && typeof aiRuntime === 'object' ? aiRuntime : null; }
function tkSettings() { return typeof settingsRuntime !== 'undefined' && settingsRuntime && typeof settingsRuntime === 'object' ? settingsRuntime : {}; }

function makeGenerationTask(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const id = ++taskSeq;
  const shots = taskClampShots(p.batch);
  const snap = taskOwnSnapshot(p.captureSnapshot);
  const rt = tkRuntime();
  let qwen = false;
  try { qwen = typeof aiWillQwen === 'function' && !!aiWillQwen(p); } catch (_) { qwen = false; }
  const settings = tkSettings();
  let computeSource = tkStr(p.computeSource);
  if (!computeSource && qwen && window.K4QwenMode && typeof K4QwenMode.source === 'function') { try { computeSource = tkStr(K4QwenMode.source()); } catch (_) {} }
  if (!computeSource) computeSource = tkStr(p.workflow ? settings.workflowSource : settings.imageComputeSource) || 'own';
  const provider = tkStr(p.provider) || 'Banana';
  let channelLabel = '';
  if (qwen && typeof aiQwenChannelLabel === 'function') { try { channelLabel = tkStr(aiQwenChannelLabel()); } catch (_) {} }
  const task = {
    id, taskId: tkStr(p.taskId), kind: 'generation', standard: GENERATION_TASK_STANDARD.version,
    label: taskTitleOf(p.presetTitle), presetTitle: tkStr(p.presetTitle), presetId: tkStr(p.presetId), presetVersion: tkStr(p.presetVersion),
    protocol: p.protocol === undefined ? '' : p.protocol, icon: 'hourglass',
    provider, model: tkStr(p.model) || '未选模型', size: tkStr(p.size), aspectRatio: tkStr(p.aspectRatio), batch: shots, prompt: tkStr(p.prompt),
    antiMode: Math.max(0, Math.min(2, Math.trunc(tkNum(p.antiMode, 0)) || 0)),
    workflow: p.workflow ? aiClonePlain(p.workflow) : null,
    workflowParameters: aiClonePlain(p.workflowParameters && typeof p.workflowParameters === 'object' ? p.workflowParameters : {}) || {},
    workflowPresetId: tkStr(p.workflowPresetId),
    computeSource,
    connectionSlot: qwen ? 'qwen' : tkStr(rt && rt.connectionSlot) || provider,
    channelLabel,
    noMatchEngine: !!(p.noMatchEngine !== undefined ? p.noMatchEngine : rt && rt.noMatchEngineHint),
    status: 'queued', pct: 0,
    sub: '准备提交 · ' + (tkStr(p.size) || '2K') + ' · ' + (tkStr(p.aspectRatio) || 'Auto') + ' · ' + shots + ' 张',
    errorInfo: null, startedAt: Date.now(), life: 0, cancelRequested: false, returnState: 'idle',
    shots: Array.from({ length: shots }, () => ({ done: false })), page: 0, outputs: [], errors: [],
    sourceImg: placeholderSVG(), sourceImgId: '',
    captureSnapshot: snap,
    sourceDocId: snap && snap.docId !== undefined ? snap.docId : null,
    sourceDocName: snap ? tkStr(snap.docName) : '',
    sourceSelection: snap && snap.selection ? snap.selection : null,
    sourceImageBase64: tkStr(p.sourceImageBase64), inputImageBase64: tkStr(p.inputImageBase64),
  };
  registerTaskSourceImage(id, task.sourceImageBase64 || task.inputImageBase64, p.inputMime);
  return task;
}

// The common form of the local tools' records (matting here; the other tool kinds through
// the tools' own builder).
function taskToolRecord(kind, payload, shotCount, fields) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const id = ++taskSeq;
  const shots = Math.max(1, Math.trunc(tkNum(shotCount, 1)) || 1);
  const label = tkStr(p.label);
  return Object.assign({
    id, taskId: tkStr(p.taskId), kind, label, presetTitle: label, presetId: tkStr(p.presetId), presetVersion: tkStr(p.presetVersion), protocol: '',
    icon: 'hourglass', status: 'queued', pct: 0, sub: '', errorInfo: null, startedAt: Date.now(), life: 0, cancelRequested: false, returnState: 'idle',
    shots: Array.from({ length: shots }, () => ({ done: false })), page: 0, outputs: [], errors: [],
    sourceImg: placeholderSVG(), sourceImgId: '', captureSnapshot: null, sourceDocId: null, sourceDocName: '', sourceSelection: null,
    mattingTierName: '', mattingSize: '',
  }, fields || {});
}
function makeMattingTask(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  return taskToolRecord('matting', p, 1, { label: tkStr(p.label) || '抠像', presetTitle: tkStr(p.label), sub: '准备开始 · 等 Photoshop 选区' });
}

function taskById(id) {
  if (id === undefined || id === null || id === '') return undefined;
  const k = String(id);
  return taskList.find((t) => String(t.id) === k || (t.taskId !== undefined && t.taskId !== null && t.taskId !== '' && String(t.taskId) === k));
}
// A job id names its record first; a record without one answers to its number.
function taskFor(key) {
  if (key === undefined || key === null || key === '') return null;
  const k = String(key);
  return taskList.find((t) => (t.taskId ? String(t.taskId) === k : String(t.id) === k)) || taskList.find((t) => String(t.id) === k) || null;
}

function taskKnowsDocument(task) {
  const t = task || {};
  const snap = t.captureSnapshot && typeof t.captureSnapshot === 'object' ? t.captureSnapshot : {};
  const has = (v) => v !== undefined && v !== null && v !== '';
  return !!(tkStr(t.sourceDocName).trim() || tkStr(snap.docName).trim() || has(t.sourceDocId) || has(snap.docId));
}

function registerTaskSourceImage(taskId, base64, mime) {
  if (!base64 || !window.IMG || typeof IMG.putFromBase64 !== 'function') return undefined;
  const found = taskById(taskId);
  if (found && found.sourceImgId) return undefined;
  const key = String(taskId);
  const pending = taskSourcePending.get(key);
  if (pending && pending.epoch === taskAccountEpoch && (!pending.record || !found || pending.record === found)) return pending.promise;
  const entry = { epoch: taskAccountEpoch, record: found || null, promise: null };
  taskSourcePending.set(key, entry);
  entry.promise = (async () => {
    let newId = '';
    try {
      // The builder's record enters the stack in the same synchronous step.
      await Promise.resolve();
      const rec = entry.record || taskById(key) || null;
      entry.record = rec;
      const alive = () => entry.epoch === taskAccountEpoch && !!rec && taskList.includes(rec) && taskById(key) === rec && !rec.sourceImgId;
      if (!alive()) return;
      // A capture's own bytes, where the page still holds them, need no decoding of the text.
      const bytes = window.uiwin && uiwin.link && typeof uiwin.link.captureBytes === 'function' ? uiwin.link.captureBytes(base64) : null;
      // Its thumbnail too, where the program made it from the pixels it had.
      const made = bytes && typeof uiwin.link.captureThumb === 'function' ? uiwin.link.captureThumb(base64) : null;
      // And the program's file of it, which the run's folder then takes by id: the link lets it
      // go with the run's captures, and a write after that sends the page's bytes.
      const file = bytes && typeof uiwin.link.captureId === 'function' ? uiwin.link.captureId(base64) : '';
      const kept = file ? { id: file, release() {} } : null;
      newId = bytes && made ? await IMG.putFromBytes(bytes.slice(), mime || 'image/png', made, kept)
        : bytes ? await IMG.putFromBlob(new Blob([bytes], { type: mime || 'image/png' }), mime || 'image/png') : await IMG.putFromBase64(base64, mime || 'image/png');
      if (!alive()) return;
      const patch = { sourceImgId: newId };
      const thumb = IMG.thumb(newId);
      if (thumb) patch.sourceImg = thumb;
      updateTask(rec.taskId || rec.id, patch);
      // A record saved before its source came (a slow decode, or one past the save's wait) holds
      // no input.png until its next save: a running job that is killed meanwhile could not be
      // rerun. A finished record, or one already saved, is saved once more now.
      const saved = !!rec._cachedFiles;
      if (!rec.restoredFromCache && (aiTaskIsTerminal(rec) || saved) && typeof cachePersistTask === 'function') cachePersistTask(rec);
    } catch (e) {
      tkReport('SOURCE_IMAGE_REGISTER_FAILED', { message: tkErrText(e), taskId: key });
    } finally {
      if (newId && !(entry.record && entry.record.sourceImgId === newId)) { try { IMG.release(newId); } catch (_) {} }
      if (taskSourcePending.get(key) === entry) taskSourcePending.delete(key);
    }
  })();
  return entry.promise;
}

// The source image of this record still on its way into IMG (a capture takes a while to decode
// under load), or null. Its promise never rejects.
function taskSourceRegistration(task) {
  if (!task) return null;
  for (const [key, entry] of taskSourcePending) {
    if (entry.epoch !== taskAccountEpoch) continue;
    if (entry.record === task || (!entry.record && (key === tkStr(task.taskId) || key === tkStr(task.id)))) return entry.promise;
  }
  return null;
}

function taskImageIds(task) {
  const ids = new Set();
  const add = (v) => { if (typeof v === 'string' && v) ids.add(v); };
  const t = task || {};
  add(t.sourceImgId);
  for (const s of Array.isArray(t.shots) ? t.shots : []) {
    if (!s) continue;
    for (const k of ['imgId', 'rawImgId', 'baseImgId', 'colorImgId', 'autoImgId']) add(s[k]);
    if (s.versions && typeof s.versions === 'object') for (const v of Object.values(s.versions)) add(v);
  }
  for (const o of Array.isArray(t.outputs) ? t.outputs : []) if (o) add(o.imgId);
  for (const c of Array.isArray(t.sam2Candidates) ? t.sam2Candidates : []) if (c) add(c.imgId);
  return [...ids];
}

const TASK_SNAPSHOT_IMAGE_FIELDS = ['imageBase64', 'inputImageBase64', 'sourceImageBase64'];
function taskHoldsImageText(t) {
  if (t.sourceImageBase64 || t.inputImageBase64) return true;
  const snap = t.captureSnapshot;
  return !!(snap && typeof snap === 'object' && TASK_SNAPSHOT_IMAGE_FIELDS.some((k) => snap[k]));
}
function taskBusyInRuntime(t) {
  const rt = tkRuntime();
  const active = rt && rt.activeTasks;
  if (!active || !t.taskId) return false;
  try { return active instanceof Map ? active.has(t.taskId) : Object.prototype.hasOwnProperty.call(active, t.taskId); } catch (_) { return false; }
}
const taskWithout = (o, fields) => { const c = Object.assign({}, o); for (const f of fields) delete c[f]; return c; };
function taskMemorySweep() {
  let kept = 0;
  let freed = 0;
  for (const t of taskList) {
    if (!t || t.kind !== 'generation' || !taskHoldsImageText(t)) continue;
    const busy = !aiTaskIsTerminal(t) || taskBusyInRuntime(t) || !!t._rerunning;
    if (busy || kept < TASK_IMAGE_KEEP) { kept += 1; continue; }
    if (!(t.sourceImgId && window.IMG && IMG.has(t.sourceImgId))) continue;
    delete t.sourceImageBase64;
    delete t.inputImageBase64;
    // The snapshot object itself may be the next job's current capture: replace, never change.
    if (t.captureSnapshot && typeof t.captureSnapshot === 'object') t.captureSnapshot = taskWithout(t.captureSnapshot, TASK_SNAPSHOT_IMAGE_FIELDS);
    if (t._rerun && typeof t._rerun === 'object') t._rerun = taskWithout(t._rerun, TASK_SNAPSHOT_IMAGE_FIELDS);
    freed += 1;
  }
  return { kept, freed };
}

// The program keeps each capture's file for the runs that send it (their batches and retries
// read it by id); once a run has ended, the files that no run still going holds are let go.
// A run that has ended may still be writing its folder, whose input.png is written from that
// file: it holds the file until that save is done (the save's end asks again), else the write
// finds it gone and the page sends the image's megabytes itself.
function taskReleaseCaptures() {
  const link = window.uiwin && uiwin.link;
  if (!link || typeof link.keepOnlyCaptures !== 'function') return;
  const live = [];
  const add = (o) => { if (o && typeof o === 'object') for (const k of TASK_SNAPSHOT_IMAGE_FIELDS) if (typeof o[k] === 'string' && o[k]) live.push(o[k]); };
  const saving = (t) => !!(t._cacheWriting || t._cacheDirty || taskSourceRegistration(t));
  for (const t of taskList) {
    if (!t || (aiTaskIsTerminal(t) && !taskBusyInRuntime(t) && !t._rerunning && !saving(t))) continue;
    add(t); add(t.captureSnapshot); add(t._rerun);
  }
  const rt = tkRuntime();
  if (rt) { add(rt.capture); add(rt.captureSnapshot); }
  try { link.keepOnlyCaptures(live); } catch (_) { /* the program's own bound lets them go */ }
}

function taskHasPendingGeneration() { return taskList.some((t) => t && t.kind === 'generation' && !aiTaskIsTerminal(t)); }
// The presence service is of the page's rest.
function taskConfigurePresence() {
  if (window.K4CommunityPresence && typeof K4CommunityPresence.configure === 'function') {
    try { K4CommunityPresence.configure({ hasPendingGeneration: taskHasPendingGeneration }); } catch (_) {}
  }
}
afterPageScripts(taskConfigurePresence);

function broadcastRecordsChanged() {
  try { window.dispatchEvent(new CustomEvent('lumivander:records-changed')); } catch (_) { /* nobody listening is fine */ }
}
function recordsToast(title, level, durationMs) {
  if (typeof UI === 'undefined' || !UI || typeof UI.toast !== 'function' || !document.getElementById('errors')) return { close() {} };
  const h = UI.toast(title, level || 'info', Number(durationMs) > 0 ? Number(durationMs) : 0);
  return h && typeof h.close === 'function' ? h : { close() {} };
}
function logRecordsDiag(message) {
  if (typeof addLinkLog === 'function') { try { addLinkLog({ direction: 'AI', level: 'info', message: '[记录] ' + tkStr(message) }); } catch (_) {} }
}

function isCachedKindSafe(kind) {
  if (window.K4RecordsCore && typeof K4RecordsCore.isCachedKind === 'function') return K4RecordsCore.isCachedKind(kind);
  return ['generation', 'glow', 'dlss', 'matting', 'segment', 'sam2'].includes(kind);
}

// The "running" entry of a cached run, written the moment the job knows its document; the
// card never waits for it.
function cacheScheduleRecordsStart(task) {
  if (!task || !isCachedKindSafe(task.kind) || typeof cacheAvailable !== 'function' || !cacheAvailable()) return Promise.resolve();
  if (task.restoredFromCache) {
    // Its images and its whole-canvas thumbnail are on disk already.
    return Promise.resolve().then(() => cacheSetTaskbar(task, true)).catch(() => {}).then(broadcastRecordsChanged);
  }
  if (!task.cacheProject && !taskKnowsDocument(task)) { task._recordsStartPending = true; return Promise.resolve(); }
  delete task._recordsStartPending;
  try {
    if (!task.cacheProject) task.cacheProject = cacheTaskProject(task);
    if (!task.cacheRunId) task.cacheRunId = cacheStamp(task.startedAt) + '-' + task.id;
  } catch (_) { return Promise.resolve(); }
  const had = !!task._canvasThumbWritten;
  const thumb = Promise.resolve().then(() => cacheCanvasThumb(task)).then((wrote) => { if (wrote && !had) broadcastRecordsChanged(); }, () => {});
  const save = Promise.resolve(cacheSaveTask(task)).catch(() => {}).then(broadcastRecordsChanged);
  return Promise.all([thumb, save]).then(() => undefined);
}

function taskBase64Bytes(text) {
  const s = tkStr(text).replace(/^data:[^,]*,/, '').replace(/\s+/g, '');
  const bin = atob(s);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
// Optional: every failure falls back to the selection thumbnail and never fails the job.
function cacheCanvasThumb(task) {
  if (!task || !task.cacheProject || !task.cacheRunId) return Promise.resolve(false);
  if (task._canvasThumbWritten) return Promise.resolve(true);
  if (task._canvasThumbFlight) return task._canvasThumbFlight;
  // A plug-in that does not know the action will not learn it during this job.
  if (task._canvasThumbMissing) return Promise.resolve(false);
  const cache = window.uiwin && uiwin.cache;
  if (!cache || typeof cache.writeFile !== 'function') return Promise.resolve(false);
  const snap = task.captureSnapshot && typeof task.captureSnapshot === 'object' ? task.captureSnapshot : {};
  const docId = task.sourceDocId !== undefined && task.sourceDocId !== null && task.sourceDocId !== '' ? task.sourceDocId : snap.docId;
  if (docId === undefined || docId === null || docId === '') return Promise.resolve(false);
  const epoch = taskAccountEpoch;
  const flight = (async () => {
    const r = await taskLinkOutcome('ps.doc.canvasThumb', { docId: String(docId), maxEdge: 512 });
    if (epoch !== taskAccountEpoch) return false;
    if (!r || !r.ok) {
      if (r && r.code === 'UNKNOWN_ACTION') task._canvasThumbMissing = true;
      logRecordsDiag('整画布小图不可用，已退回选区缩略图：' + tkStr(r && r.error));
      return false;
    }
    const data = r.data && typeof r.data === 'object' ? r.data : {};
    const text = [data.base64, data.data, data.image].find((v) => typeof v === 'string' && v);
    if (!text) return false;
    let bytes;
    try { bytes = taskBase64Bytes(text); } catch (e) { logRecordsDiag('整画布小图解码失败：' + tkErrText(e)); return false; }
    if (!bytes.length) return false;
    let reply;
    try { reply = await cache.writeFile(task.cacheProject, task.cacheRunId, 'canvas_thumb.jpg', bytes); } catch (e) { reply = { ok: false, error: tkErrText(e) }; }
    if (reply && reply.ok === true) { task._canvasThumbWritten = true; return true; }
    logRecordsDiag('整画布小图写入失败：' + tkStr(reply && reply.error));
    return false;
  })().catch(() => false).finally(() => { task._canvasThumbFlight = null; });
  task._canvasThumbFlight = flight;
  return flight;
}

// ── Progress signature ──
function taskProgressStates(task) {
  const t = task || {};
  const shots = Array.isArray(t.shots) ? t.shots : [];
  if (!shots.length) return [taskIsDone(t.status) ? 'done' : t.status === 'failed' ? 'error' : 'pending'];
  let done = 0, err = 0;
  for (const s of shots) { if (s && s.error) err += 1; else if (s && s.done) done += 1; }
  const out = [];
  for (let i = 0; i < done; i++) out.push('done');
  for (let i = 0; i < err; i++) out.push('error');
  for (let i = done + err; i < shots.length; i++) out.push('pending');
  return out;
}
function taskProgressSignature(task) { return taskProgressStates(task).join('|'); }
function taskCacheSignature(task) {
  const shots = Array.isArray(task.shots) ? task.shots : [];
  return shots.filter((s) => s && s.imgId).length + '/' + tkStr(task.status);
}

function addTask(task) {
  if (!task || typeof task !== 'object') return task;
  taskList.unshift(task);
  taskMemorySweep();
  const card = renderTaskEl(task);
  if (tasksEl) tasksEl.insertBefore(card, tasksEl.firstChild);
  tcur = 0;
  if (typeof buildPreview === 'function') { try { buildPreview(card, task); } catch (_) {} }
  bindTaskClose(card, task);
  syncTaskActions(card, task);
  card.classList.add('entering');
  taskLayoutSoon();
  let entered = false;
  const settle = () => {
    if (entered) return;
    entered = true;
    card.classList.remove('entering');
    card.classList.add('flash');
    setTimeout(() => card.classList.remove('flash'), 620);
    if (card.isConnected) setTasks();
  };
  card.addEventListener('animationend', (e) => { if (e.target === card) settle(); });
  setTimeout(settle, 400);
  if (Number(task.life) > 0) task.timer = setTimeout(() => removeTask(task.id), Number(task.life));
  try {
    const r = cacheScheduleRecordsStart(task);
    if (r && typeof r.catch === 'function') r.catch(() => {});
  } catch (_) { /* a cache failure never blocks the card */ }
  return task;
}

function updateTask(taskId, patch) {
  const task = taskFor(taskId);
  if (!task) return null;
  const p = patch && typeof patch === 'object' ? patch : {};
  const before = taskProgressSignature(task);
  const wasEnded = aiTaskIsTerminal(task);
  Object.assign(task, p);
  for (const mod of [window.K4WorkflowLog, window.K4AgentJobs]) {
    if (mod && typeof mod.observeTask === 'function') { try { mod.observeTask(task); } catch (_) {} }
  }
  if (task._recordsStartPending && taskKnowsDocument(task)) {
    try { const r = cacheScheduleRecordsStart(task); if (r && typeof r.catch === 'function') r.catch(() => {}); } catch (_) {}
  }
  const card = taskCardEl(task.id);
  if (card) taskRefreshCard(card, task, p, before !== taskProgressSignature(task));
  // What the pile's layout follows of a card: whether its run has ended (the browser's task
  // lock counts the running ones, the clear button shows beside ended ones), and its size,
  // which the style sheet fixes. A progress event changes neither, and laying the pile out
  // again for each one read the page's layout and placed the error stack beside it again, per
  // event of every run in flight.
  if (!card || aiTaskIsTerminal(task) !== wasEnded) taskLayoutSoon();
  return task;
}

function taskFailureReason(p, task) {
  const e = p.error;
  const text = e && typeof e === 'object' ? tkStr(e.message) : tkStr(e);
  return text || tkStr(p.errorInfo && p.errorInfo.message) || tkStr(p.sub) || tkStr(task.errorInfo && task.errorInfo.message) || '任务失败';
}
// "TASK_FAILED" is only the shape's placeholder for an error that brought no code: such a
// failure is reported as the generation failure, not as an unknown code.
function taskFailureCode(p, task) {
  const info = task.errorInfo || {};
  const infoCode = info.code && info.code !== 'TASK_FAILED' ? info.code : '';
  return String(p.errorCode || infoCode || 'AI_TASK_FAILED').toUpperCase();
}
function taskSelectionText(sel) {
  if (!sel || typeof sel !== 'object') return '';
  const w = tkNum(sel.width, tkNum(sel.right, 0) - tkNum(sel.left, 0));
  const h = tkNum(sel.height, tkNum(sel.bottom, 0) - tkNum(sel.top, 0));
  return w > 0 && h > 0 ? Math.round(w) + '×' + Math.round(h) : '';
}
function taskErrorContext(task) {
  if (TOOL_TASK_KINDS.includes(task.kind)) {
    return { '用的档位': task.mattingTierName, '抓图尺寸': task.mattingSize, '来源文档': task.sourceDocName, '选区': taskSelectionText(task.sourceSelection) };
  }
  const prompt = Array.from(tkStr(task.prompt));
  return {
    '模型': task.model, '尺寸': task.size, '比例': task.aspectRatio, '张数': task.batch, '来源文档': task.sourceDocName,
    '提示词': prompt.length > 40 ? prompt.slice(0, 40).join('') + '…' : prompt.join(''),
  };
}

function updateGenerationTask(taskId, patch) {
  const task = taskFor(taskId);
  if (!task) return null;
  const p = Object.assign({}, patch && typeof patch === 'object' ? patch : {});
  if (p.status === 'done') {
    if (task.completedAt) delete p.completedAt;
    else if (!p.completedAt) p.completedAt = Date.now();
  }
  const hasError = p.error !== undefined && p.error !== null && p.error !== '';
  if (hasError && !p.errorInfo) p.errorInfo = taskErrorInfo(p.error, p.stage, p.errorCode);
  if (p.errorInfo) p.errorInfo = taskNormalizeErrorInfo(p.errorInfo);
  let reason = '';
  if (p.status === 'done') p.icon = 'check';
  else if (p.status === 'cancelled') p.icon = 'stop';
  else if (p.status === 'failed') {
    p.icon = 'close';
    reason = taskFailureReason(p, task);
    const stage = (p.errorInfo && p.errorInfo.stage) || tkStr(p.stage) || (task.errorInfo && task.errorInfo.stage) || '';
    if ('sub' in p || 'error' in p) {
      const label = tkStageLabel(stage);
      p.sub = label ? '失败 · ' + label + '（详情看报错卡）' : '失败（详情看报错卡）';
    }
    if (!('shots' in p) && Array.isArray(task.shots)) {
      p.shots = task.shots.map((s) => {
        const shot = s && typeof s === 'object' ? s : {};
        if (shot.done || shot.error) return shot;
        return Object.assign({}, shot, { done: false, error: reason, errorInfo: taskErrorInfo(reason, 'generate', 'AI_TASK_FAILED'), imgId: '' });
      });
    }
  }
  if (p.status === 'running') task._errorReported = false;
  updateTask(task.taskId || task.id, p);
  if (task.status === 'running' || task.status === 'done') tkResolve('task:' + task.id);

  if (!task.restoredFromCache) {
    const status = task.status;
    if (status === 'failed' && !task._errorReported) {
      task._errorReported = true;
      const info = task.errorInfo || {};
      const code = taskFailureCode(p, task);
      const keys = ['task:' + task.id];
      if (TASK_BRIDGE_FAIL_CODES.includes(code)) keys.push('bridge-offline');
      tkReport(code, { message: reason || taskFailureReason({}, task), stage: info.stage || tkStr(p.stage), taskId: task.taskId || String(task.id), context: taskErrorContext(task), resolveKey: keys });
    }
    const errors = Array.isArray(task.errors) ? task.errors : [];
    const outputs = Array.isArray(task.outputs) ? task.outputs : [];
    if (taskIsDone(status) && errors.length && !task._partialReported) {
      task._partialReported = true;
      const failed = errors.length;
      const ok = outputs.length;
      const message = errors.slice(0, 3).map((e) => tkStr(e && typeof e === 'object' ? e.message : e)).filter(Boolean).join('；');
      tkReport('AI_PARTIAL_FAILED', { title: '这批有 ' + failed + ' 张没出来（成了 ' + ok + '/' + (ok + failed) + '）', message, stage: 'generate', taskId: task.taskId || String(task.id) });
    }
    if (aiTaskIsTerminal(task) && !task._telemetrySent && window.K4Telemetry && typeof K4Telemetry.task === 'function') {
      task._telemetrySent = true;
      try {
        const done = taskIsDone(status);
        const result = done ? (!errors.length ? 'success' : outputs.length ? 'partial' : 'failed') : status;
        const elapsed = (task.completedAt || Date.now()) - tkNum(task.startedAt, 0);
        K4Telemetry.task({
          feature: task.kind || 'generation', provider: task.connectionSlot || task.provider, modelType: task.model, size: task.size || task.mattingSize,
          aspectRatio: task.aspectRatio, batchSize: task.batch, result, elapsedMs: elapsed > 0 ? elapsed : 0,
          errorCategory: status === 'failed' ? taskFailureCode(p, task) : null,
          presetId: task.presetId,
        });
        if ((result === 'success' || result === 'partial') && typeof K4Telemetry.heal === 'function') K4Telemetry.heal(task.kind || 'generation');
      } catch (_) { /* telemetry never touches the task */ }
    }
    const withImage = (Array.isArray(task.shots) ? task.shots : []).some((s) => s && s.imgId);
    if (aiTaskIsTerminal(task) || withImage) {
      const sig = taskCacheSignature(task);
      if (sig !== task._cacheSig) {
        task._cacheSig = sig;
        try {
          Promise.resolve(cacheSaveTask(task)).catch(() => {}).then(broadcastRecordsChanged);
          const had = !!task._canvasThumbWritten;
          Promise.resolve(cacheCanvasThumb(task)).then((wrote) => { if (wrote && !had) broadcastRecordsChanged(); }, () => {});
        } catch (_) { /* the cache never fails a job */ }
      }
    }
  }
  // After the save above has begun: the run's folder it writes still takes the capture's file.
  if (aiTaskIsTerminal(p)) taskReleaseCaptures();
  return task;
}

function removeTask(id) {
  const k = tkStr(id);
  const task = taskList.find((t) => String(t.id) === k);
  if (!task) {
    const orphan = taskCardEl(k);
    if (orphan) {
      orphan.remove();
      tcur = Math.max(0, Math.min(tcur, taskCardEls().length - 1));
      setTasks();
    }
    return;
  }
  if (task.timer) { clearTimeout(task.timer); task.timer = null; }
  if (window.IMG && typeof IMG.releaseMany === 'function') { try { IMG.releaseMany(taskImageIds(task)); } catch (_) {} }
  if (window.K4Tween && typeof K4Tween.dropTask === 'function') { try { K4Tween.dropTask(task); } catch (_) {} }
  taskList.splice(taskList.indexOf(task), 1);
  const card = taskCardEl(task.id);
  if (!card) { setTasks(); return; }
  const strip = card.querySelector('.task-preview.show');
  if (strip) strip.classList.remove('show');
  card.classList.add('leaving');
  let gone = false;
  const finish = () => {
    if (gone) return;
    gone = true;
    card.remove();
    tcur = Math.max(0, Math.min(tcur, taskCardEls().length - 1));
    setTasks();
    broadcastRecordsChanged();
  };
  card.addEventListener('animationend', (e) => { if (e.target === card) finish(); });
  setTimeout(finish, 380);
  setTasks();
}

// Taking a card off the task bar on the user's behalf: the run is marked off the bar (the
// record is marked closed first, so a save still in flight cannot write it back on), then the
// card goes.
function taskTakeOff(task) {
  if (!task) return;
  task._taskClosed = true;
  try { const r = cacheSetTaskbar(task, false); if (r && typeof r.catch === 'function') r.catch(() => {}); } catch (_) {}
  removeTask(task.id);
}

function clearFinishedTasks() {
  const done = taskList.filter((t) => aiTaskIsTerminal(t));
  for (const t of done) taskTakeOff(t);
  return done.length;
}

// ═══ Cards ═════════════════════════════════════════════════════════════════════════

function taskCardEls() { return tasksEl ? Array.from(tasksEl.children).filter((n) => n.classList && n.classList.contains('task')) : []; }
function taskCardEl(id) { const k = tkStr(id); return taskCardEls().find((n) => n.getAttribute('data-task') === k) || null; }

function taskPctOf(task) { return Math.round(Math.max(0, Math.min(100, tkNum(task && task.pct, 0)))); }
// How a run ended, and the words by which a card's own line already says so (「已取消 · 保留
// 3 张」, 「生成完成 · 2/2 张」, 「已停止」, a run restored after a restart 「上次没跑完 · 存下了 3/8
// 张」, which 「完成 ·」 in front would contradict); null while it runs.
function taskEnding(task) {
  const t = task || {};
  if (taskIsDone(t.status)) return { word: '完成', said: /完成|没跑完/ };
  if (t.status === 'failed') return { word: '失败', said: /失败/ };
  if (t.status === 'cancelled') return { word: '已取消', said: /取消|停止/ };
  return null;
}
function taskStatusText(task, pct) {
  const t = task || {};
  const p = Math.round(Math.max(0, Math.min(100, tkNum(pct !== undefined ? pct : t.pct, 0))));
  const end = taskEnding(t);
  if (end) return end.word;
  if (t.backgrounded) return '后台 ' + p + '%';
  return p + '%';
}
function taskMetaText(task) {
  const n = Array.isArray(task.shots) ? task.shots.length : 0;
  let channel = '';
  try { channel = typeof aiTaskChannelText === 'function' ? tkStr(aiTaskChannelText(task)) : ''; } catch (_) { channel = ''; }
  if (!channel) channel = tkStr(task.channelLabel) || [task.provider, task.model].map(tkStr).filter(Boolean).join(' · ');
  return n + ' 张' + (channel ? ' · ' + channel : '');
}
// The card's top line, the first a user reads: an ended run says there how it ended, once; the
// head row below keeps only what it alone has, the share done of a run still going.
function taskSubLine(task) {
  let line = { text: tkStr(task.sub), live: false };
  if (window.jobView && typeof jobView.summary === 'function') {
    try { const s = tkStr(jobView.summary(task)); if (s) line = { text: s, live: true }; } catch (_) {}
  }
  const end = taskEnding(task);
  if (end && !end.said.test(line.text)) line.text = line.text ? end.word + ' · ' + line.text : end.word;
  return line;
}

function renderTaskEl(task) {
  const t = task || {};
  const card = document.createElement('div');
  card.className = 'task';
  card.setAttribute('data-task', tkStr(t.id));
  el('div', 'task-source-layer', card);
  el('div', 't-dim', card);
  const close = el('button', 't-close', card, '✕');
  close.type = 'button';
  close.setAttribute('data-task-close', '');
  close.setAttribute('aria-label', '从任务栏移除');
  close.title = '从任务栏移除（缓存保留）';
  const head = el('div', 't-head', card);
  const icon = el('span', 't-ic', head);
  icon.hidden = true;
  el('span', 't-name', head);
  if (t.kind === 'generation') el('span', 't-meta', head);
  el('span', 't-pct', head);
  el('div', 't-sub', card);
  if (t.noMatchEngine) {
    const note = el('div', 't-engine-note', card, '校色引擎没开 · 这单不存底版（对齐用快速版）');
    note.setAttribute('data-engine-note', '');
  }
  const pick = el('div', 't-pick', card);
  pick.setAttribute('data-pick', tkStr(t.id));
  const bar = el('div', 't-bar', card);
  el('div', 't-fill', bar);
  const preview = el('div', 'task-preview', card);
  preview.setAttribute('data-preview', tkStr(t.id));
  const light = el('div', 'task-light-clip', card);
  el('div', 'task-edgehint', light);
  el('div', 'task-glow', light);
  el('div', 'task-bright', light);
  taskRefreshCard(card, t, { sourceImg: t.sourceImg, shots: t.shots }, false);
  return card;
}

function taskRefreshCard(card, task, patch, progressChanged) {
  const p = patch || {};
  tkClass(card, 'done', taskIsDone(task.status));
  tkClass(card, 'failed', task.status === 'failed');
  tkClass(card, 'running', task.status === 'running' || task.status === 'submitting');
  const icon = card.querySelector('.t-ic');
  if (icon && icon.getAttribute('data-icon') !== tkStr(task.icon)) {
    icon.setAttribute('data-icon', tkStr(task.icon));
    if (window.ICON && typeof ICON.set === 'function') { try { ICON.set(icon, tkStr(task.icon) || 'hourglass', 14); } catch (_) {} }
  }
  tkText(card.querySelector('.t-name'), task.label || '生成任务');
  const pct = card.querySelector('.t-pct');
  const ended = !!taskEnding(task);
  tkText(pct, ended ? '' : taskStatusText(task, taskPctOf(task)));
  if (pct && pct.hidden !== ended) pct.hidden = ended;
  const fill = card.querySelector('.t-fill');
  if (fill) renderTaskProgress(fill, task, !!progressChanged);
  const sub = card.querySelector('.t-sub');
  const line = taskSubLine(task);
  tkText(sub, line.text);
  tkClass(sub, 't-sub-live', line.live);
  if (p.sourceImg) taskApplyBackground(card, task, String(p.sourceImg));
  if ('shots' in p && task.kind === 'generation') tkText(card.querySelector('.t-meta'), taskMetaText(task));
  if (typeof buildPreview === 'function' && ('shots' in p || 'psLayerByShot' in p || 'mjReturned' in p || '_mjSending' in p)) { try { buildPreview(card, task); } catch (_) {} }
  syncTaskActions(card, task);
  syncTaskPick(card, task);
}

// The card shows only a thumbnail from the image store (or the placeholder), never the
// captured image itself.
function taskCleanUrl(url) { return tkStr(url).replace(/["'\\\r\n]/g, ''); }
function taskBgOpacity() { const v = tkNum(tkSettings().opacity, 100); return Math.max(0, Math.min(100, v)) / 100; }
function taskBgValue(url) {
  const o = taskBgOpacity();
  const a = (x) => Math.round(x * o * 1000) / 1000;
  return 'linear-gradient(180deg, hsl(var(--card-h, 220 28%) 6% / ' + a(0.62) + ') 0%, hsl(var(--card-h, 220 28%) 6% / ' + a(0.35) + ') 42%, hsl(var(--card-h, 220 28%) 6% / ' + a(0.52) + ') 100%), url("' + url + '") center / cover no-repeat';
}
function taskApplyBackground(card, task, rawUrl) {
  const url = taskCleanUrl(rawUrl);
  if (!url) return;
  const layers = card.querySelectorAll('.task-source-layer');
  const old = layers[layers.length - 1];
  if (old && old._tkUrl === url) return;
  if (old && old._tkUrl) {
    // A second layer fades in over the old one, which is dropped once it is covered.
    const next = document.createElement('div');
    next.className = 'task-source-layer fade-in';
    next._tkUrl = url;
    next.style.background = taskBgValue(url);
    old.after(next);
    setTimeout(() => { old.remove(); next.classList.remove('fade-in'); }, 430);
  } else if (old) {
    old._tkUrl = url;
    old.style.background = taskBgValue(url);
  }
  tkClass(card, 'has-bg', true);
  if (window.BG && typeof BG.themeColorFromDataUrl === 'function') {
    Promise.resolve().then(() => BG.themeColorFromDataUrl(rawUrl)).then((hsl) => {
      if (!card.isConnected || taskCleanUrl(task.sourceImg) !== url) return;
      if (hsl && Number.isFinite(hsl.h)) card.style.setProperty('--glow-hsl', Math.round(hsl.h) + ' ' + Math.round(tkNum(hsl.s, 60)) + '% ' + Math.round(tkNum(hsl.l, 60)) + '%');
      else card.style.removeProperty('--glow-hsl');
    }, () => {});
  }
}

// ── Progress bar ──
function taskSegmentCounts(task) {
  const states = taskProgressStates(task);
  const c = { done: 0, error: 0, pending: 0, total: states.length };
  for (const s of states) c[s] += 1;
  return c;
}
function taskLiveWidth(task, pending) {
  if (!(pending > 0)) return 0;
  const live = Math.max(0, Math.min(1, tkNum(task && task.cloudLive, 0)));
  return (live / pending) * 100;
}
const tkPct = (v) => (Math.round(v * 1000) / 1000).toFixed(3) + '%';
function taskProgressSegments(task) {
  const c = taskSegmentCounts(task);
  const w = (n) => tkPct((n / c.total) * 100);
  return '<div class="t-seg ok" style="width:' + w(c.done) + '"></div><div class="t-seg err" style="width:' + w(c.error) + '"></div>'
    + '<div class="t-seg pending" style="width:' + w(c.pending) + '"><div class="t-live" style="width:' + tkPct(taskLiveWidth(task, c.pending)) + '"></div></div>';
}
function renderTaskProgress(fill, task, animate) {
  if (!fill) return;
  let ok = fill.querySelector('.t-seg.ok');
  if (!ok) {
    fill.textContent = '';
    ok = el('div', 't-seg ok', fill);
    el('div', 't-seg err', fill);
    el('div', 't-live', el('div', 't-seg pending', fill));
  }
  const err = fill.querySelector('.t-seg.err');
  const pending = fill.querySelector('.t-seg.pending');
  const live = fill.querySelector('.t-live');
  const c = taskSegmentCounts(task);
  const w = (n) => tkPct((n / c.total) * 100);
  tkStyle(ok, 'width', w(c.done));
  tkStyle(err, 'width', w(c.error));
  tkStyle(pending, 'width', w(c.pending));
  if (animate) {
    // The live bar starts again from the left after every arrival.
    tkStyle(live, 'transition', 'none');
    tkStyle(live, 'width', '0.000%');
    void live.offsetWidth;
    tkStyle(live, 'transition', '');
    taskQueueSweep(fill, task);
  }
  tkStyle(live, 'width', tkPct(taskLiveWidth(task, c.pending)));
}
function taskQueueSweep(fill, task) {
  task._progressAnimQueue = Math.min(3, (task._progressAnimQueue || 0) + 1);
  if (task._progressAnimBusy) return;
  const play = () => {
    const segs = Array.from(fill.querySelectorAll('.t-seg.ok, .t-seg.err'));
    if (!task._progressAnimQueue || !fill.isConnected) {
      task._progressAnimBusy = false;
      task._progressAnimQueue = 0;
      segs.forEach((s) => s.classList.remove('sweep'));
      return;
    }
    task._progressAnimQueue -= 1;
    task._progressAnimBusy = true;
    for (const s of segs) {
      s.classList.remove('sweep');
      if (parseFloat(s.style.width) > 0) { void s.offsetWidth; s.classList.add('sweep'); }
    }
    setTimeout(play, 980);
  };
  play();
}

// ── Action row ──
function taskTransferableOutputs(task) {
  const t = task || {};
  if (t.migration && t.migration.returnBlocked) return [];
  const placed = t.psLayerByShot && typeof t.psLayerByShot === 'object' ? t.psLayerByShot : {};
  const out = [];
  (Array.isArray(t.shots) ? t.shots : []).forEach((s, index) => {
    if (!s || !s.imgId || s.restoreState !== 'done' || Object.prototype.hasOwnProperty.call(placed, index)) return;
    const item = { index, imgId: s.imgId, restoreState: 'done' };
    if (s.regionDocId !== undefined && s.regionDocId !== null && s.regionSelection) { item.regionDocId = s.regionDocId; item.regionSelection = s.regionSelection; }
    out.push(item);
  });
  return out;
}
function taskPendingTransfer(task) { return taskTransferableOutputs(task).length; }

const TASK_WORKFLOW_PROVIDERS = ['comfyui', 'forge', 'runninghub', 'rh'];
function taskWasWorkflow(task) {
  const t = task || {};
  return !!t.workflow || TASK_WORKFLOW_PROVIDERS.includes(tkStr(t.provider).toLowerCase());
}
function taskRerunEligible(task) {
  const t = task || {};
  if (t.kind !== 'generation' || t.status !== 'failed' || t._rerunning) return false;
  if (t.migration && t.migration.returnBlocked) return false;
  if ((Array.isArray(t.shots) ? t.shots : []).some((s) => s && s.done)) return false;
  if (Array.isArray(t.outputs) && t.outputs.length) return false;
  const stage = tkStr((t.errorInfo && t.errorInfo.stage) || t.failedStage);
  if (['capture', 'validate', 'prepare'].includes(stage)) return false;
  const snap = t.captureSnapshot;
  if (!snap || typeof snap !== 'object') return false;
  const hasInput = !!(snap.inputImageBase64 || snap.imageBase64) || !!(t.sourceImgId && window.IMG && IMG.has(t.sourceImgId));
  if (!hasInput) return false;
  if (taskWasWorkflow(t) && !t._rerun) {
    if (!window.PRESETS || typeof PRESETS.presetById !== 'function') return false;
    let preset = null;
    try { preset = PRESETS.presetById(t.workflowPresetId || t.presetId); } catch (_) { preset = null; }
    if (!preset || !(preset.workflow || preset.forgeWorkflow)) return false;
  }
  return true;
}

function taskSegmentEligible(task) {
  if (!window.K4SegmentPanel || typeof K4SegmentPanel.eligible !== 'function') return false;
  try { return !!K4SegmentPanel.eligible(task); } catch (_) { return false; }
}

function tkButton(attr, label, cls, title, extra) {
  return '<button type="button" class="t-act' + (cls ? ' ' + cls : '') + '" ' + attr + (title ? ' title="' + escapeHtml(title) + '"' : '') + (extra || '') + '>' + escapeHtml(label) + '</button>';
}
function taskActionsHtml(task) {
  const t = task || {};
  const row = (buttons) => (buttons.length ? '<div class="t-acts">' + buttons.join('') + '</div>' : '');
  if (t.kind === 'dlss') return row([tkButton('data-dlss-task', '打开 DLSS 任务', 'primary')]);
  if (t.kind === 'midjourney') {
    const shots = Array.isArray(t.shots) ? t.shots : [];
    if (taskIsDone(t.status) && shots.some((s) => s && s.imgId)) {
      return row([tkButton('data-mj-task-sendall', t._mjSending ? '传回中…' : '全部传回', 'primary', '把这一单画好的几张全部贴进 Photoshop 当前打开的文档（各一层，等比撑满画布，不变形）', t._mjSending ? ' disabled' : '')]);
    }
    let refetch = false;
    try { refetch = !!(window.K4Midjourney && typeof K4Midjourney.canRefetch === 'function' && K4Midjourney.canRefetch(t)); } catch (_) { refetch = false; }
    return refetch ? row([tkButton('data-mj-task-refetch', '重新抓图', '', 'Midjourney 已经画了这一单，只是图没取回来：再去取一次（不重新画、不扣 MJ 额度）')]) : '';
  }
  if (t.kind !== 'generation' && t.kind !== 'glow') return '';
  const running = !aiTaskIsTerminal(t);
  const pending = taskPendingTransfer(t);
  if (t.kind === 'glow' && !running && !pending) return '';
  const buttons = [];
  if (running && t.kind === 'generation') buttons.push(tkButton('data-task-finish', '提前结束', '', '把已经出好的图先传回 Photoshop，剩下的继续在后台算，算完了这里会出现「传回」按钮'));
  if (pending > 0) buttons.push(tkButton('data-task-send', '传回 ' + pending, 'primary', '把已经出好、还没传回的图贴进 Photoshop'));
  if (t.kind === 'generation') {
    if (taskSegmentEligible(t)) buttons.push(tkButton('data-task-segment', '分割', '', '只抠出 AI 新加的东西：调好后回传，图层照常贴、外加一个蒙版（已经传回过的就给那个图层换上蒙版）'));
    if (taskRerunEligible(t)) buttons.push(tkButton('data-task-rerun', '重跑', 'primary', '用这单原来的提示词、原图和区域原样再算一次（不用重新框选）；新任务会顶掉这张卡，失败记录在「记录与恢复」里还留着'));
    if (typeof colorVersionButtonHtml === 'function') buttons.push(colorVersionButtonHtml(t));
  }
  return row(buttons);
}

function taskCall(name, ...args) {
  const fn = typeof window[name] === 'function' ? window[name] : null;
  if (!fn) return undefined;
  try {
    const r = fn(...args);
    if (r && typeof r.catch === 'function') r.catch((e) => { if (typeof aiAddLog === 'function') aiAddLog(name + '：' + tkErrText(e), 'error'); });
    return r;
  } catch (e) {
    if (typeof aiAddLog === 'function') aiAddLog(name + '：' + tkErrText(e), 'error');
    return undefined;
  }
}
// The generation path's functions are globals of the main script when it is built; a
// function declared with `function` in the shared scope is also a property of window.
function taskGlobal(name) {
  try { return typeof window[name] === 'function' ? window[name] : null; } catch (_) { return null; }
}

function syncTaskActions(card, task) {
  if (!card) return;
  const html = taskActionsHtml(task);
  if (card._actsSig === html) return;
  card._actsSig = html;
  const old = card.querySelector(':scope > .t-acts');
  if (!html) { if (old) old.remove(); return; }
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  const row = tpl.content.firstElementChild;
  if (old) old.replaceWith(row);
  else {
    const after = card.querySelector(':scope > .t-engine-note') || card.querySelector(':scope > .t-sub');
    if (after) after.after(row); else card.insertBefore(row, card.querySelector(':scope > .t-bar'));
  }
  const id = task.id;
  for (const btn of row.querySelectorAll('button')) {
    btn.addEventListener('mousedown', (e) => e.stopPropagation());
    btn.addEventListener('pointerdown', (e) => e.stopPropagation());
    btn.addEventListener('click', (e) => {
      e.preventDefault();
      e.stopPropagation();
      // The record captured when the row was drawn may be an older object.
      const live = taskById(id);
      if (!live) return;
      if (btn.hasAttribute('data-dlss-task')) { if (window.K4DLSS && typeof K4DLSS.openTask === 'function') { try { K4DLSS.openTask(live); } catch (_) {} } return; }
      if (btn.hasAttribute('data-mj-task-sendall')) {
        const indexes = (live.shots || []).map((s, i) => (s && s.done && s.imgId ? i : -1)).filter((i) => i >= 0);
        taskCall('mjTransferTaskShots', live, indexes);
        return;
      }
      if (btn.hasAttribute('data-mj-task-refetch')) {
        btn.disabled = true;
        if (window.K4Midjourney && typeof K4Midjourney.refetch === 'function') { try { Promise.resolve(K4Midjourney.refetch(live.taskId || live.id)).catch(() => {}); } catch (_) {} }
        return;
      }
      if (btn.hasAttribute('data-task-finish')) { taskCall('aiFinishEarly', live); return; }
      if (btn.hasAttribute('data-task-send')) { taskCall('aiTransfer', live); return; }
      if (btn.hasAttribute('data-task-segment')) { taskOpenSegment(live, taskCardEl(id) || card); return; }
      if (btn.hasAttribute('data-task-rerun')) { taskCall('aiRerunFailedTask', live); return; }
      if (btn.hasAttribute('data-task-eye') && typeof colorVersionButtonClick === 'function') colorVersionButtonClick(live, btn);
    });
  }
}

function bindTaskClose(card, task) {
  if (!card || card._closeBound) return;
  const btn = card.querySelector('[data-task-close]');
  if (!btn) return;
  card._closeBound = true;
  const id = task.id;
  btn.addEventListener('mousedown', (e) => e.stopPropagation());
  btn.addEventListener('pointerdown', (e) => e.stopPropagation());
  btn.addEventListener('click', (e) => {
    e.preventDefault();
    e.stopPropagation();
    const live = taskList.find((t) => t.id === id);
    if (live) taskTakeOff(live); else removeTask(id);
    tkResolve('task:' + id);
  });
}

// ── Segmentation ──
function taskFirstFinishedIndex(task) {
  const shots = Array.isArray(task.shots) ? task.shots : [];
  const i = shots.findIndex((s) => s && s.done && s.imgId);
  return i;
}
function taskTween(name) { return window.K4Tween && typeof K4Tween[name] === 'function' ? K4Tween[name].bind(K4Tween) : null; }
function taskOpenSegment(task, card) {
  if (!window.K4SegmentPanel || typeof K4SegmentPanel.open !== 'function') { aiAddLog('分割模块没加载起来，重启软件再试', 'error'); return; }
  try { if (typeof K4SegmentPanel.setHost === 'function') K4SegmentPanel.setHost(segmentHost); } catch (_) {}
  const strip = card ? card.querySelector('.task-preview') : null;
  if (strip && !strip.classList.contains('show')) {
    if (typeof buildPreview === 'function') { try { buildPreview(card, task); } catch (_) {} }
    if (typeof clearPreview === 'function') { try { clearPreview(); } catch (_) {} }
    strip.classList.add('show');
    if (typeof __pv !== 'undefined') { try { __pv = strip; } catch (_) {} }
    const owner = taskTween('setBoxOwner');
    if (owner) { try { owner(String(task.id)); } catch (_) {} }
  }
  // The pointer crossing the button may have scheduled a hide of the strip it just opened.
  segmentHost.keepBox();
  let index = segmentHost.boxShot(task);
  if (index < 0) index = taskFirstFinishedIndex(task);
  let opened = false;
  try { opened = !!K4SegmentPanel.open(task, card, index); } catch (_) { opened = false; }
  if (!opened) aiAddLog('这单没有能分割的图（要有出好的图和原图）', 'warn');
}

// One Photoshop action's own outcome: {ok, data} or {ok: false, error, code}.
function taskLinkOutcome(action, params) {
  if (typeof linkQueue !== 'function') return Promise.resolve({ ok: false, error: 'Photoshop 没有回应', code: 'BRIDGE_UNAVAILABLE' });
  return new Promise((resolve) => {
    let done = false;
    const settle = (v) => { if (!done) { done = true; resolve(v); } };
    Promise.resolve(linkQueue(action, params, {
      after: (data) => settle({ ok: true, data }),
      afterError: (result) => {
        const err = result && result.error && typeof result.error === 'object' ? result.error : {};
        settle({ ok: false, error: typeof linkResultMessage === 'function' ? linkResultMessage(result) : tkStr(err.message) || '执行失败', code: tkStr(err.code) });
      },
    })).then((reply) => {
      if (!reply || reply.ok !== true) settle({ ok: false, error: tkStr(reply && typeof reply.error === 'string' ? reply.error : reply && reply.error && reply.error.message) || 'Photoshop 没有回应', code: tkStr(reply && reply.error && reply.error.code) });
    }, (e) => settle({ ok: false, error: tkErrText(e) }));
  });
}

const segmentHost = {
  async loadBlob(imgId) {
    const bytes = await IMG.fullBytes(imgId);
    return new Blob([bytes], { type: 'image/png' });
  },
  async loadGen(task, index) {
    const shot = (task && Array.isArray(task.shots) ? task.shots : [])[index] || {};
    const frame = taskTween('frameBytesFor');
    if (frame) {
      try {
        const bytes = await frame(task, shot.imgId);
        if (bytes) {
          const cur = taskTween('currentStrength');
          let strength = 1;
          try { const v = cur ? Number(cur(task, index)) : NaN; if (Number.isFinite(v)) strength = v; } catch (_) {}
          return { blob: new Blob([bytes], { type: 'image/png' }), strength };
        }
      } catch (_) { /* the full image stands in */ }
    }
    return { blob: await segmentHost.loadBlob(shot.imgId), strength: 1 };
  },
  attachBox(task, card, index) {
    const open = taskTween('openShot');
    if (!open) return null;
    try { return open(card, task, index) ? document.querySelector('.tween-box') : null; } catch (_) { return null; }
  },
  boxShot(task) {
    const of = taskTween('boxShotOf');
    if (!of) return -1;
    try { const i = Number(of(task)); return Number.isInteger(i) ? i : -1; } catch (_) { return -1; }
  },
  keepBox() { const c = taskTween('cancelPendingHide'); if (c) { try { c(); } catch (_) {} } },
  geometry(card) {
    const g = taskTween('geometryForTask');
    if (!g) return null;
    try { return g(card) || null; } catch (_) { return null; }
  },
  latestTask(task) { return task ? taskById(task.id) || null : null; },
  report(code, context) { return tkReport(code, context); },
  async returnWithMask(task, index, mask) {
    const live = taskById(task && task.id) || task;
    const n = index + 1;
    const placed = live.psLayerByShot && typeof live.psLayerByShot === 'object' ? live.psLayerByShot : {};
    if (!Object.prototype.hasOwnProperty.call(placed, index)) {
      const transfer = taskGlobal('aiTransfer');
      let r = null;
      try { r = transfer ? await transfer(live, [index], { masks: { [index]: mask } }) : null; } catch (e) { r = { ok: false, error: tkErrText(e) }; }
      if (r && r.ok) { aiAddLog('第 ' + n + ' 张已带分割蒙版传回（这张没加边缘羽化）', 'success'); return r; }
      return { ok: false, error: (r && r.error) || '传回没完成（看左下角报错卡）' };
    }
    const snap = live.captureSnapshot && typeof live.captureSnapshot === 'object' ? live.captureSnapshot : {};
    const docId = live.psDocId !== undefined && live.psDocId !== null ? live.psDocId : snap.docId;
    const selection = snap.selection || live.sourceSelection;
    if (docId === undefined || docId === null || docId === '' || !selection) return { ok: false, error: '这单缺少 Photoshop 来源快照（文档 / 选区），没法给图层换蒙版' };
    const m = mask || {};
    try {
      const r = await taskLinkOutcome('ps.layer.applyMask', { docId, layerId: placed[index], maskRle: m.rle, maskWidth: m.width, maskHeight: m.height, selection: aiClonePlain(selection) });
      if (r && r.ok) { aiAddLog('第 ' + n + ' 张：PS 里那个图层已换上分割蒙版', 'success'); return { ok: true }; }
      const message = (r && r.error) || 'Photoshop 没有回应';
      tkReport('ADDMASK_RETURN_FAILED', { title: '分割：蒙版没换上', message, context: { '第几张': n, '图层号': placed[index] } });
      return { ok: false, error: message };
    } catch (e) {
      return { ok: false, error: tkErrText(e) };
    }
  },
};

// ── Point-to-matte picker ──
function taskPickSig(task) {
  const t = task || {};
  if (t.kind !== 'sam2' || (t.sam2Picked !== null && t.sam2Picked !== undefined) || !Array.isArray(t.sam2Candidates) || !t.sam2Candidates.length) return '';
  return 'sam2|' + t.id + '|' + t.sam2Candidates.map((c) => { const x = c || {}; return tkStr(x.index) + ':' + tkStr(x.imgId) + ':' + tkStr(x.iou); }).join(',');
}
function taskThumbUrl(imgId) {
  const url = imgId && window.IMG && typeof IMG.thumb === 'function' ? tkStr(IMG.thumb(imgId)) : '';
  return /^(blob:|data:image\/)/.test(url) ? url : '';
}
function syncTaskPick(card, task) {
  const slot = card ? card.querySelector('.t-pick') : null;
  if (!slot) return;
  const sig = taskPickSig(task);
  if (card._pickSig === sig) return;
  card._pickSig = sig;
  slot.textContent = '';
  if (!sig) { slot.classList.remove('on'); return; }
  slot.classList.add('on');
  el('div', 't-pick-line', slot, '三个答案，点一个：');
  const row = el('div', 't-pick-row', slot);
  const list = task.sam2Candidates.slice(0, 3);
  while (list.length < 3) list.push(null);
  list.forEach((cand, i) => {
    const c = cand || {};
    const btn = el('button', 't-pick-item', row);
    btn.type = 'button';
    const index = c.index !== undefined ? c.index : i;
    if (cand && task.sam2Best !== undefined && task.sam2Best !== null && String(task.sam2Best) === String(index)) btn.classList.add('best');
    const pixels = tkNum(c.pixels, 0);
    const url = taskThumbUrl(c.imgId);
    const img = el('span', 't-pick-img', btn);
    const empty = !cand || !c.imgId || !(pixels > 0);
    if (empty) {
      btn.disabled = true;
      btn.title = '这个答案里什么都没有';
      el('span', 't-pick-cap', btn, '（空的）');
    } else {
      const p = Math.round(tkNum(c.iou, 0) * 100);
      if (url) el('span', 't-pick-mask', img).style.backgroundImage = 'url("' + url + '")';
      el('span', 't-pick-cap', btn, '把握 ' + p + '%');
      btn.title = '把握 ' + p + '% · 选中约 ' + Math.round(pixels).toLocaleString('en-US') + ' 个像素';
      btn.addEventListener('click', (e) => {
        e.preventDefault();
        e.stopPropagation();
        taskCall('applySAM2Candidate', task.id, index);
      });
    }
    btn.addEventListener('mousedown', (e) => e.stopPropagation());
    btn.addEventListener('pointerdown', (e) => e.stopPropagation());
  });
}

// ═══ Pile layouts ══════════════════════════════════════════════════════════════════

let taskLockController = null;
let taskLockReported = '';
function refreshBrowserTaskLock() {
  const prefs = window.K4BrowserPreferences;
  if (!prefs || typeof prefs.createTaskLock !== 'function') return;
  if (!taskLockController) {
    try {
      taskLockController = prefs.createTaskLock({
        // The controller hands over its whole state; the back end takes the one flag.
        onChange: (state) => { if (window.uiwin && uiwin.browser && typeof uiwin.browser.taskLock === 'function') Promise.resolve(uiwin.browser.taskLock(!!(state && state.locked))).catch(() => {}); },
      });
    } catch (_) { taskLockController = null; }
    if (!taskLockController) return;
  }
  const running = taskList.filter((t) => !aiTaskIsTerminal(t)).length;
  try {
    const source = window.K4BrowserBookmarks && typeof K4BrowserBookmarks.read === 'function' ? K4BrowserBookmarks.read() : prefs.defaults();
    taskLockController.update({ idleLock: !!(source && source.idleLock), taskCount: running });
    taskLockReported = '';
  } catch (e) {
    try { taskLockController.update({ idleLock: true, taskCount: null }); } catch (_) {}
    const message = tkErrText(e);
    if (taskLockReported !== message) { taskLockReported = message; tkReport('BROWSER_PREFERENCES_FAILED', { title: '浏览器偏好设置没读出来', message }); }
  }
}

function taskStackTop() {
  if (tasksEl) {
    const t = parseFloat(tasksEl.style.top);
    if (Number.isFinite(t)) return t;
    const r = tasksEl.getBoundingClientRect();
    if (r && r.top) return r.top;
  }
  const m = typeof mainStackMetrics === 'function' ? mainStackMetrics() : { bottom: 534 };
  return m.bottom + 16;
}
function taskVisibleCount(els) {
  const list = els || [];
  if (!list.length) return 0;
  const winH = window.innerHeight || 920;
  const tallest = Math.max(150, ...list.map((n) => (typeof stackCardSize === 'function' ? stackCardSize(n).h : n.offsetHeight || 0)));
  const steps = Math.max(0, Math.floor((winH - taskStackTop() - tallest - 6) / STEP));
  return Math.min(MAX_VISIBLE, list.length, 1 + steps);
}

// The pile is laid out once per frame however many cards changed in it: its layout reads the
// cards' heights, and read after each card's own update it made the engine lay the page out
// again for every progress event of every run in flight (most of a press's time with eight).
// The browser's task lock and the error stack's place follow the pile too, so a hidden window
// still gets it by the timer. setTasks() itself stays immediate.
// A frame that also places the pile does it all in that one pass.
const taskLayout = layoutOncePerFrame(() => {
  if (typeof stackPlace !== 'undefined' && stackPlace.pending()) updateStackPositions(true);
  else setTasks();
});
function taskLayoutSoon() { taskLayout.soon(); }

const SHADOW_TOP = '0 18px 50px rgba(0,0,0,.45)';
const SHADOW_UNDER = '0 -6px 18px rgba(0,0,0,.42), 0 10px 28px rgba(0,0,0,.22)';

function setTasks() {
  taskLayout.settle();
  refreshBrowserTaskLock();
  const els = taskCardEls().filter((n) => !n.classList.contains('leaving'));
  // The pile and the error stack under it read the page together, before either writes.
  const pass = els.length && typeof inStackPass === 'function' ? inStackPass : (fn) => fn();
  pass(() => {
    const visible = taskVisibleCount(els);
    const n = els.length;
    if (!n) tcur = 0;
    else tcur = ((Math.trunc(tkNum(tcur, 0)) % n) + n) % n;
    const base = (typeof N === 'number' ? N : 0) + 10;
    els.forEach((card, i) => {
      const d = (i - tcur + n) % n;
      const c = Math.min(d, visible - 1);
      tkStyle(card, 'zIndex', String(base + (n - d)));
      tkStyle(card, 'opacity', '1');
      const dim = card.querySelector(':scope > .t-dim');
      if (dim) tkStyle(dim, 'opacity', String(Math.min(0.62, Math.round(c * 0.2 * 100) / 100)));
      if (!card.classList.contains('entering')) tkStyle(card, 'transform', 'translateY(' + c * STEP + 'px)');
      tkStyle(card, 'boxShadow', d >= visible ? 'none' : d > 0 ? SHADOW_UNDER : SHADOW_TOP);
      tkStyle(card, 'pointerEvents', d === 0 ? 'auto' : 'none');
      tkClass(card, 'stack-under', d > 0);
      tkClass(card, 'stack-hidden', d >= visible);
    });
    if (window.K4FreeMode && typeof K4FreeMode.isActive === 'function') {
      try {
        if (K4FreeMode.isActive()) {
          if (typeof K4FreeMode.syncSpecialUnit === 'function') K4FreeMode.syncSpecialUnit('tasks');
          if (typeof K4FreeMode.syncEmptyUnits === 'function') K4FreeMode.syncEmptyUnits();
        }
      } catch (_) {}
    }
    if (typeof setErrors === 'function') setErrors();
    const top = n ? els[tcur] || els[0] : null;
    if (typeof placeStackTrash === 'function') placeStackTrash('tasks', taskList.some((t) => aiTaskIsTerminal(t)) ? top : null);
  });
}

// ── Main card stack ──
function mainStyle(node, prop, value) { if (node && node.style[prop] !== value) node.style[prop] = value; }
function setStack() {
  pileLaidOut = true;
  const free = !!(window.K4FreeMode && typeof K4FreeMode.isActive === 'function' && (() => { try { return K4FreeMode.isActive(); } catch (_) { return false; } })());
  const visible = layoutVisibleIndices();
  if (visible.length && !visible.includes(cur)) cur = visible[0];
  if (free) {
    const unitOf = (i) => { try { return K4FreeMode.unit(K4FreeMode.cardUnitId(cardIdAt(i))) || null; } catch (_) { return null; } };
    try { if (typeof K4FreeMode.activate === 'function') K4FreeMode.activate(K4FreeMode.cardUnitId(cardIdAt(cur))); } catch (_) {}
    cards.forEach((card, i) => {
      const hidden = cardHidden(i);
      if (card.hidden !== hidden) card.hidden = hidden;
      mainStyle(card, 'pointerEvents', hidden ? 'none' : 'auto');
      if (hidden) return;
      tkClass(card, 'is-current', i === cur);
      tkClass(card, 'stack-overflow-hidden', false);
      let z = '';
      try { z = String(K4FreeMode.zIndex(K4FreeMode.cardUnitId(cardIdAt(i)))); } catch (_) { z = ''; }
      mainStyle(card, 'zIndex', z);
      // Fully opaque by the style sheet: an inline value would keep covered cards visible
      // through the collapse into the island.
      mainStyle(card, 'opacity', '');
      const dim = card.querySelector(':scope > .bc-dim');
      if (dim) mainStyle(dim, 'opacity', '0');
      card.style.setProperty('--collapse-delay', '0s');
      const u = unitOf(i) || {};
      mainStyle(card, 'left', tkNum(u.x, 0) + 'px');
      mainStyle(card, 'top', tkNum(u.y, 0) + 'px');
      mainStyle(card, 'transform', '');
    });
    renderGenerationFoot();
    try { if (typeof K4FreeMode.applyPositions === 'function') K4FreeMode.applyPositions(); } catch (_) {}
  } else {
    const count = visible.length;
    const curPos = Math.max(0, visible.indexOf(cur));
    const maxDepth = Math.min(count - 1, MAX_STACK_VISIBLE - 1);
    cards.forEach((card, i) => {
      const hidden = cardHidden(i);
      if (card.hidden !== hidden) card.hidden = hidden;
      if (hidden) { tkClass(card, 'is-current', false); mainStyle(card, 'pointerEvents', 'none'); return; }
      const pos = visible.indexOf(i);
      const d = (pos - curPos + count) % count;
      const c = Math.min(d, maxDepth);
      tkClass(card, 'is-current', d === 0);
      tkClass(card, 'stack-overflow-hidden', d >= MAX_STACK_VISIBLE);
      mainStyle(card, 'zIndex', String(count - d));
      mainStyle(card, 'opacity', '');
      const dim = card.querySelector(':scope > .bc-dim');
      if (dim) mainStyle(dim, 'opacity', String(Math.min(0.62, Math.round(c * 0.2 * 100) / 100)));
      const delay = Math.round(d * 0.03 * 100) / 100 + 's';
      if (card.style.getPropertyValue('--collapse-delay') !== delay) card.style.setProperty('--collapse-delay', delay);
      mainStyle(card, 'transform', 'translateY(' + c * STEP + 'px)');
      mainStyle(card, 'boxShadow', d > maxDepth ? 'none' : d > 0 ? SHADOW_UNDER : SHADOW_TOP);
      mainStyle(card, 'pointerEvents', d === 0 ? 'auto' : 'none');
    });
    renderGenerationFoot();
  }
  if (typeof renderSettingsCardFields === 'function') { try { renderSettingsCardFields(); } catch (_) {} }
  try { renderEnginesCardFields(); } catch (_) {}
  if (window.K4StackOcclusion && typeof K4StackOcclusion.sync === 'function') { try { K4StackOcclusion.sync(); } catch (_) {} }
  // The preset card draws its silhouette the first time it is shown.
  if (window.PRESETUI && typeof PRESETUI.showParts === 'function') { try { PRESETUI.showParts(); } catch (_) {} }
  if (typeof updateCollapsePill === 'function') { try { updateCollapsePill(); } catch (_) {} }
  // The task stack hangs under the main pile, whose extent may just have changed.
  if (typeof updateStackPositions === 'function') { try { updateStackPositions(); } catch (_) {} }
}

function generationFootInfo() {
  try {
    const rt = tkRuntime() || {};
    const batch = Math.max(1, Math.trunc(tkNum(rt.batch, 1)) || 1);
    let preset = null;
    if (rt.workflowPresetId && window.PRESETS && typeof PRESETS.presetById === 'function') preset = PRESETS.presetById(rt.workflowPresetId);
    const parts = [];
    if (preset && (preset.workflow || preset.forgeWorkflow)) {
      parts.push(batch + ' 张');
      parts.push(['rh', 'runninghub'].includes(tkStr(preset.provider).toLowerCase()) ? 'RH' : 'ComfyUI');
      const res = rt.workflowParameters && typeof rt.workflowParameters === 'object' ? rt.workflowParameters.resolution : '';
      if (res !== undefined && res !== null && res !== '') parts.push(res + 'px');
    } else {
      parts.push(batch + ' 张', tkStr(rt.size) || '2K', tkStr(rt.aspectRatio) || 'Auto');
      parts.push(typeof qwenCardActive === 'function' && qwenCardActive() ? 'ComfyUI 工作流' : tkStr(rt.model));
    }
    return parts.filter((x) => x !== '').join(' · ');
  } catch (_) {
    return '';
  }
}
function renderGenerationFoot() {
  const foot = CARD_GENERATION >= 0 && cards[CARD_GENERATION] ? cards[CARD_GENERATION].querySelector('[data-generation-foot]') : null;
  if (foot) tkText(foot, generationFootInfo());
}

// The engines card's face is one host built once; rebuilding it would cut its animations.
function renderEnginesCardFields() {
  const card = CARD_ENGINES >= 0 ? cards[CARD_ENGINES] : null;
  const fields = card ? card.querySelector('[data-engines-fields]') : null;
  if (!fields) return;
  let host = fields.querySelector(':scope > .ec-stack');
  if (!host) host = el('div', 'ec-stack', fields);
  if (typeof enginesCardMount !== 'function') return;
  let inst = null;
  try { inst = enginesCardMount(); } catch (_) { inst = null; }
  // The pile lays out on every hover and switch: only the face's classes and texts follow it.
  // Reading the host's data again would redraw an open page and lose its scroll position.
  if (inst && typeof inst.render === 'function') { try { inst.render(); } catch (_) {} }
}

// Core button of a main card: selects the card and opens its second level.
if (stackEl) {
  stackEl.addEventListener('click', (e) => {
    const btn = e.target && e.target.closest ? e.target.closest('.bc-corebtn') : null;
    if (!btn || !stackEl.contains(btn)) return;
    e.preventDefault();
    e.stopPropagation();
    const index = cards.indexOf(btn.closest('.block-card'));
    if (index < 0) return;
    if (typeof zonesPinHolds === 'function' && zonesPinHolds() && index !== cur) { if (typeof zonesPinNudge === 'function') zonesPinNudge(); return; }
    cur = index;
    setStack();
    if (typeof fillZonesNow === 'function') { try { fillZonesNow(); } catch (_) {} }
    if (zonesEl) { zonesEl.classList.add('show'); zonesEl.classList.remove('closing'); }
    zoneOpen = true;
    if (detailEl) detailEl.classList.remove('show');
    if (typeof detailUsed !== 'undefined') detailUsed = false;
  });
}

// The main pile is laid out once every part of the script has run: the card faces it
// refreshes belong to later parts.
Promise.resolve().then(() => { try { setStack(); } catch (e) { console.error('[主卡] 叠放失败', e); } });
