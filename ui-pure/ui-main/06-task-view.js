// ui-main/06-task-view — the page's cache client (every job written into the run cache while
// it runs, the task-bar flag, the start-up restore of the task bar) and the colour versions of
// a generation task (version files, switching, the version button and its menu). The task
// records and cards they serve are 04-tasks; the big preview box comes with its part, the
// preview strip is drawn by records/task-preview-strip.js.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

const CACHE_SAVED_KINDS = ['generation', 'glow', 'dlss', 'matting', 'segment', 'sam2', 'midjourney'];
const CACHE_LIVE_FALLBACK = ['running', 'queued', 'pending', 'preparing'];
const CACHE_END_STATES = ['done', 'success', 'completed', 'failed', 'cancelled'];
const CACHE_AUTO_VERSIONS = ['base', 'global', 'precise', 'hybrid'];
const CACHE_SOURCE_WAIT_MS = 15000;

// ═══ Naming ════════════════════════════════════════════════════════════════════════

function cacheAvailable() {
  const c = window.uiwin && uiwin.cache;
  return !!(c && typeof c.writeFile === 'function' && typeof c.writeMeta === 'function' && typeof c.readFile === 'function' && typeof c.list === 'function');
}
function cacheNamer() { return window.LUMIVANDER_STORAGE && typeof LUMIVANDER_STORAGE.namespaceId === 'function' ? LUMIVANDER_STORAGE : null; }
function cacheNamespaceId() { const s = cacheNamer(); return s ? s.namespaceId() : 'legacy'; }
function cacheScopedProject(name, whole) {
  const s = cacheNamer();
  const n = tkStr(name);
  if (!s) return n;
  return s.ownsCacheProject(n) ? n : s.cacheProject(n, whole);
}
function cacheOwnsEntry(entry) {
  const e = entry && typeof entry === 'object' ? entry : {};
  if (!e.meta || typeof e.meta !== 'object') return false;
  const s = cacheNamer();
  if (s && !s.ownsCacheProject(tkStr(e.project))) return false;
  return tkStr(e.meta.namespaceId) === cacheNamespaceId();
}
function cacheSafeSegment(name) {
  let s = tkStr(name).replace(/[\\/:*?"<>|\x00-\x1f]/g, '_');
  // Dots and spaces at either end are what the file systems refuse or silently drop.
  s = s.replace(/[\s.]+$/, '').replace(/^[\s.]+/, '');
  s = Array.from(s).slice(0, 80).join('').trim();
  return s || '未命名';
}
function cacheTaskHasSource(task) { return taskKnowsDocument(task); }
function cacheDocName(task) {
  const t = task || {};
  const snap = t.captureSnapshot && typeof t.captureSnapshot === 'object' ? t.captureSnapshot : {};
  let name = tkStr(t.sourceDocName).trim() || tkStr(snap.docName).trim();
  if (!name) {
    const id = t.sourceDocId !== undefined && t.sourceDocId !== null && t.sourceDocId !== '' ? t.sourceDocId : snap.docId;
    name = '未保存文档-' + (id !== undefined && id !== null && id !== '' ? id : '未知');
  }
  return name;
}
function cacheProjectName(task) { return cacheSafeSegment(cacheDocName(task)); }
// The run's folder: the safe name, told apart by the whole document name ("a/b" and "a:b"
// are both "a_b" once safe).
function cacheTaskProject(task) { return cacheScopedProject(cacheProjectName(task), cacheDocName(task)); }
function cacheStamp(ms) {
  const n = Number(ms);
  const d = new Date(Number.isFinite(n) ? n : Date.now());
  const two = (v) => String(v).padStart(2, '0');
  return String(d.getFullYear()).padStart(4, '0') + two(d.getMonth() + 1) + two(d.getDate()) + '-' + two(d.getHours()) + two(d.getMinutes()) + two(d.getSeconds());
}
function cacheSlimSnapshot(snap) {
  if (!snap || typeof snap !== 'object') return null;
  return {
    docId: snap.docId, docName: snap.docName, selection: snap.selection ? aiClonePlain(snap.selection) : snap.selection,
    antiMode: snap.antiMode, capturedAt: snap.capturedAt, captureId: snap.captureId, width: snap.width, height: snap.height, mime: snap.mime,
  };
}

// "inTaskbar" true only while the record is on the stack and was not taken off.
function cacheInTaskbar(task) { return !task._taskClosed && taskList.includes(task); }

function cacheMetaFromTask(task, project, runId, inTaskbar) {
  const t = task || {};
  const status = tkStr(t.status);
  const omitEmpty = (v) => (v === undefined || v === null || v === '' ? undefined : v);
  const shots = (Array.isArray(t.shots) ? t.shots : []).map((s0, index) => {
    const s = s0 && typeof s0 === 'object' ? s0 : {};
    const orNull = (v) => (v === undefined ? null : v);
    return {
      index, done: !!s.done || !!(s._cacheKept && s._cacheKept.done), error: tkStr(s.error), restoreState: tkStr(s.restoreState),
      hasImage: !!s.imgId || !!(s._cacheKept && s._cacheKept.hasImage), hasRaw: !!s.rawSaved, hasBase: !!s.baseSaved,
      autoVersion: tkStr(s.autoVersion), detailTier: tkStr(s.detailTier), detailLayerId: orNull(s.detailLayerId), tweenLayerId: orNull(s.tweenLayerId), tweenStrength: orNull(s.tweenStrength),
    };
  });
  const meta = {
    version: 1, repository: 'cache.v1', savedAt: Date.now(), project, runId, namespaceId: cacheNamespaceId(), inTaskbar: !!inTaskbar,
    projectId: omitEmpty(t.productProjectId),
    taskId: tkStr(t.taskId), kind: t.kind, label: t.label, icon: t.icon,
    colorToolRunId: tkStr(t.colorToolRunId), preserveGeneratedAppearance: t.preserveGeneratedAppearance === true,
    provider: t.provider, model: t.model, size: t.size, aspectRatio: t.aspectRatio,
    computeSource: omitEmpty(t.computeSource), connectionSlot: omitEmpty(t.connectionSlot), channelLabel: omitEmpty(t.channelLabel),
    batch: t.batch, prompt: t.prompt, antiMode: Number.isFinite(Number(t.antiMode)) ? Number(t.antiMode) : 0,
    workflowParameters: aiPersistentParameters(t.workflowParameters, t), workflowPresetId: tkStr(t.workflowPresetId),
    presetId: t.presetId, presetTitle: t.presetTitle, presetVersion: t.presetVersion, protocol: t.protocol,
    status, pct: Number.isFinite(Number(t.pct)) ? Number(t.pct) : 0, sub: t.sub, startedAt: t.startedAt, completedAt: omitEmpty(t.completedAt),
    sourceDocId: t.sourceDocId, sourceDocName: t.sourceDocName, sourceSelection: t.sourceSelection ? aiClonePlain(t.sourceSelection) : undefined,
    mattingTierName: omitEmpty(t.mattingTierName), mattingSize: omitEmpty(t.mattingSize),
    captureSnapshot: cacheSlimSnapshot(t.captureSnapshot),
    psLayerIds: Array.isArray(t.psLayerIds) ? t.psLayerIds.slice() : [],
    psLayerByShot: t.psLayerByShot && typeof t.psLayerByShot === 'object' ? aiClonePlain(t.psLayerByShot) : {},
    psGroupId: t.psGroupId === undefined ? null : t.psGroupId, psGroupName: tkStr(t.psGroupName), psDocId: t.psDocId === undefined ? null : t.psDocId,
    hasInput: !!t.sourceImgId, colorVersion: taskColorVersion(t),
    referenceCount: Array.isArray(t.referenceAssets) ? t.referenceAssets.length : Number(t.referenceCount) || 0,
    shots,
  };
  if (t.kind === 'glow' || t.kind === 'dlss') meta.toolParams = t.toolParams ? aiClonePlain(t.toolParams) : undefined;
  if (taskIsDone(status) || status === 'failed' || status === 'cancelled') {
    if (window.K4RecordsCore && typeof K4RecordsCore.costSnapshot === 'function') { try { meta.cost = K4RecordsCore.costSnapshot(t); } catch (_) {} }
  }
  if (status === 'failed') meta.failedStage = omitEmpty((t.errorInfo && t.errorInfo.stage) || t.failedStage);
  if (Array.isArray(t.stampBaseline)) meta.stampBaseline = t.stampBaseline.slice();
  // meta.json is rewritten whole (the back end keeps only deletions): an imported run must keep
  // its import record, or its results become returnable and its old prompts are lost.
  if (t.migration && typeof t.migration === 'object') meta.migration = aiClonePlain(t.migration);
  if (t.promptProtected === true) meta.promptProtected = true;
  return meta;
}

// ═══ Saving ════════════════════════════════════════════════════════════════════════

function cacheBenignStop(task, error) {
  const e = error || {};
  if (e.code === 'CACHE_NAMESPACE_SWITCHED') { logRecordsDiag('换了账号，旧任务没写完的缓存不再写（正常）'); return true; }
  const text = tkErrText(e) + ' ' + tkStr(e.cacheError);
  if (text.includes('CACHE_RUN_DELETED')) {
    if (task && !task.cacheRunDeleted) logRecordsDiag('这个任务的缓存记录已经删掉了，后面不再往里写（任务本身不受影响，关软件后它不会再出现在记录里）');
    if (task) task.cacheRunDeleted = true;
    return true;
  }
  return false;
}

function cacheImageBytes(id) { const s = window.IMG && typeof IMG.byteSizes === 'function' ? IMG.byteSizes(id) : null; return s ? (s.fullBytes || 0) + (s.thumbBytes || 0) : 0; }
function cacheHasThumb(id) { const s = window.IMG && typeof IMG.byteSizes === 'function' ? IMG.byteSizes(id) : null; return !!(s && s.thumbBytes > 0); }
function cacheEstimate(task) {
  const files = task._cachedFiles || new Set();
  let bytes = 16384 + 3 * tkStr(task.prompt).length;
  if (task.sourceImgId && !files.has('input:' + task.sourceImgId)) bytes += cacheImageBytes(task.sourceImgId);
  (Array.isArray(task.shots) ? task.shots : []).forEach((s, i) => {
    if (!s) return;
    if (s.imgId && !files.has('shot:' + i + ':' + s.imgId)) bytes += cacheImageBytes(s.imgId);
    if (s.rawImgId && !files.has('raw:' + i + ':' + s.rawImgId)) bytes += cacheImageBytes(s.rawImgId);
    if (s.baseImgId && !files.has('base:' + i + ':' + s.baseImgId)) bytes += cacheImageBytes(s.baseImgId);
  });
  (Array.isArray(task.referenceAssets) ? task.referenceAssets : []).forEach((a, i) => {
    if (a && a.full instanceof Blob && !files.has('ref:' + i + ':' + tkStr(a.assetId || a.name))) bytes += a.full.size;
  });
  return bytes;
}

function cacheWriteError(label, reply) {
  const r = reply && typeof reply === 'object' ? reply : {};
  const e = new Error(label + (r.error ? ': ' + r.error : ''));
  e.cacheKind = r.kind;
  e.cachePath = r.path;
  e.cacheError = tkStr(r.error);
  return e;
}
// Tag checks rather than instanceof: bytes may come from another realm.
function cacheAsBytes(b) {
  if (b && ArrayBuffer.isView(b)) return new Uint8Array(b.buffer, b.byteOffset, b.byteLength);
  if (Object.prototype.toString.call(b) === '[object ArrayBuffer]') return new Uint8Array(b);
  return new Uint8Array(0);
}

async function cacheWriteRun(task, guard) {
  const cache = uiwin.cache;
  const project = task.cacheProject;
  const runId = task.cacheRunId;
  const files = task._cachedFiles;
  // A card taken off releases its images: its save writes none of them any more.
  const closed = () => !!task._taskClosed;
  const reader = (name) => () => cache.readFile(project, runId, name);
  const write = async (name, bytes, label) => {
    guard();
    let reply;
    try { reply = await cache.writeFile(project, runId, name, cacheAsBytes(bytes)); } catch (e) { reply = { ok: false, error: tkErrText(e) }; }
    guard();
    if (!reply || reply.ok !== true) throw cacheWriteError(label, reply);
  };
  const full = async (id) => { const b = await IMG.fullBytes(id); guard(); return b; };
  // An image the program still keeps (a colour job's result) is written from there by its id;
  // the page's bytes go only where the program has let it go.
  const writeImage = async (name, id, label) => {
    const kept = typeof IMG.keptFile === 'function' ? IMG.keptFile(id) : '';
    if (!kept || typeof cache.writeKept !== 'function') { await write(name, await full(id), label); return; }
    guard();
    let reply;
    try { reply = await cache.writeKept(project, runId, name, kept, () => full(id)); } catch (e) { reply = { ok: false, error: tkErrText(e) }; }
    guard();
    if (!reply || reply.ok !== true) throw cacheWriteError(label, reply);
  };
  const thumb = async (id) => { const b = await IMG.thumbBytes(id); guard(); return b; };
  const held = (id) => !!id && !!window.IMG && IMG.has(id);

  const src = task.sourceImgId;
  if (!closed() && held(src) && !files.has('input:' + src)) {
    if (cacheHasThumb(src)) await write('input_thumb.jpg', await thumb(src), '输入图缩略图写入失败');
    await writeImage('input.png', src, '输入图写入失败');
    files.add('input:' + src);
    IMG.attachLoader(src, reader('input.png'));
  }
  const shots = Array.isArray(task.shots) ? task.shots : [];
  for (let i = 0; i < shots.length && !closed(); i++) {
    const s = shots[i];
    if (!s) continue;
    if (!s.autoImgId && s.imgId) s.autoImgId = s.imgId;
    // The file always holds the automatic version, never the one on display.
    const id = s.autoImgId || s.imgId;
    const n = i + 1;
    const key = 'shot:' + i + ':' + id;
    if (!held(id) || files.has(key)) continue;
    await writeImage('output_' + n + '.png', id, '第 ' + n + ' 张结果写入失败');
    IMG.attachLoader(id, reader('output_' + n + '.png'));
    if (cacheHasThumb(id)) await write('thumb_' + n + '.jpg', await thumb(id), '第 ' + n + ' 张缩略图写入失败');
    files.add(key);
  }
  // Unaligned results and bases leave memory once on disk; one still on display stays.
  const saveAside = async (field, flag, prefix, file, label) => {
    for (let i = 0; i < shots.length && !closed(); i++) {
      const s = shots[i];
      if (!s) continue;
      const id = s[field];
      const key = prefix + ':' + i + ':' + id;
      if (!held(id) || files.has(key)) continue;
      if (field === 'baseImgId' && shotAutoVersion(task, s) === 'base') continue;
      await writeImage(file(i + 1), id, label(i + 1));
      files.add(key);
      s[flag] = true;
      if (id !== s.imgId && id !== s.autoImgId) IMG.release(id);
    }
  };
  await saveAside('rawImgId', 'rawSaved', 'raw', (n) => 'raw_' + n + '.png', (n) => '第 ' + n + ' 张 AI 原图写入失败');
  await saveAside('baseImgId', 'baseSaved', 'base', (n) => 'base_' + n + '.png', (n) => '第 ' + n + ' 张底版写入失败');
  for (let i = 0; i < shots.length && !closed(); i++) {
    const s = shots[i];
    if (!s || !s.versions || typeof s.versions !== 'object') continue;
    const auto = shotAutoVersion(task, s);
    for (const v of COLOR_VERSIONS) {
      if (closed() || v === 'base' || v === auto) continue;
      const id = s.versions[v];
      const key = 'ver:' + v + ':' + i + ':' + id;
      if (!held(id) || files.has(key)) continue;
      await write(colorVersionExtraFile(v, i), await full(id), '第 ' + (i + 1) + ' 张的' + COLOR_VERSION_LABEL[v] + '版写入失败');
      files.add(key);
      s.versionSaved = Object.assign({}, s.versionSaved, { [v]: true });
    }
  }
  const refs = Array.isArray(task.referenceAssets) ? task.referenceAssets : [];
  for (let i = 0; i < refs.length && !closed(); i++) {
    const a = refs[i];
    if (!a || !(a.full instanceof Blob)) continue;
    const key = 'ref:' + i + ':' + tkStr(a.assetId || a.name);
    if (files.has(key)) continue;
    const mime = tkStr(a.mime || a.full.type).toLowerCase();
    const ext = /jpe?g/.test(mime) ? 'jpg' : /webp/.test(mime) ? 'webp' : 'png';
    let bytes;
    try { bytes = await a.full.arrayBuffer(); } catch (e) {
      files.add(key);
      logRecordsDiag('第 ' + (i + 1) + ' 张参考图读不出来（原文件可能被挪走或改过），这张不存进缓存：' + tkErrText(e));
      continue;
    }
    guard();
    await write('ref_' + (i + 1) + '.' + ext, bytes, '第 ' + (i + 1) + ' 张参考图写入失败');
    files.add(key);
  }
  if (!files.has('prompt')) {
    await write('prompt.txt', new TextEncoder().encode(tkStr(task.prompt)), '提示词写入失败');
    files.add('prompt');
  }
  guard();
  const meta = cacheMetaFromTask(task, project, runId, cacheInTaskbar(task));
  // The source can finish registering while this save writes the other files: the record then
  // claims only an input that is on disk, and one more save writes it. Otherwise a run killed
  // before its first image comes back with a capture it cannot read, and cannot be rerun.
  if (meta.hasInput && !files.has('input:' + task.sourceImgId)) {
    meta.hasInput = false;
    if (!closed() && held(task.sourceImgId)) task._cacheDirty = true;
  }
  let reply;
  try { reply = await cache.writeMeta(project, runId, meta); } catch (e) { reply = { ok: false, error: tkErrText(e) }; }
  guard();
  if (!reply || reply.ok !== true) throw cacheWriteError('缓存元数据写入失败', reply);
  task.cacheSaved = true;
  if (typeof historyRecordTask === 'function') { try { historyRecordTask(task); } catch (_) {} }
}

function cacheReportSaveError(task, e) {
  if (cacheBenignStop(task, e)) return;
  const message = tkErrText(e);
  if (task._taskClosed) { logRecordsDiag('任务卡已经关掉，这次缓存没写完的部分不再补：' + message); return; }
  const code = tkStr(e && e.code);
  if (code.startsWith('CHECKPOINT_CAPACITY_')) { tkReport(code, { message }); return; }
  if (window.ERR && typeof ERR.cacheFailure === 'function') {
    try { ERR.cacheFailure('CACHE_WRITE_FAILED', { kind: e && e.cacheKind, path: e && e.cachePath, code: code || undefined, error: message, context: { '任务': task.label } }); } catch (_) {}
    return;
  }
  tkReport('CACHE_WRITE_FAILED', { message });
}

// Two saves of one record never write its meta.json at the same time: a request during a
// flight only marks the record dirty, and exactly one more save follows.
function cacheBeginFlight(task) {
  task._cacheWriting = true;
  let release = null;
  task._cacheFlight = new Promise((r) => { release = r; });
  return () => { task._cacheWriting = false; release(); };
}

async function cacheSaveTask(task) {
  if (!task || typeof task !== 'object') return;
  if (window.K4WorkflowLog && typeof K4WorkflowLog.observeTask === 'function') { try { K4WorkflowLog.observeTask(task); } catch (_) {} }
  if (!cacheAvailable() || !CACHE_SAVED_KINDS.includes(task.kind)) return;
  const ns = cacheNamespaceId();
  const epoch = taskAccountEpoch;
  if (task.storageNamespaceId && task.storageNamespaceId !== ns) return;
  task.storageNamespaceId = ns;
  if (task.cacheRunDeleted) return;
  if (task._cacheWriting) { task._cacheDirty = true; return; }
  const end = cacheBeginFlight(task);
  if (!task._cachedFiles) task._cachedFiles = new Set();
  const current = () => cacheNamespaceId() === ns && taskAccountEpoch === epoch;
  const guard = () => {
    if (current()) return;
    const e = new Error('存储账号已切换，放弃旧任务写入');
    e.code = 'CACHE_NAMESPACE_SWITCHED';
    throw e;
  };
  try {
    // The source image still being registered belongs in this save: a save that ended without
    // it leaves a record that a reload right then restores with nothing to rerun from. A decode
    // that never ends must not hold the results back for good.
    const registering = typeof taskSourceRegistration === 'function' ? taskSourceRegistration(task) : null;
    if (registering) {
      let timer = null;
      await Promise.race([registering, new Promise((r) => { timer = setTimeout(r, CACHE_SOURCE_WAIT_MS); })]);
      clearTimeout(timer);
    }
    guard();
    task.cacheProject = task.cacheProject ? cacheScopedProject(task.cacheProject) : cacheTaskProject(task);
    if (!task.cacheRunId) task.cacheRunId = cacheStamp(task.startedAt) + '-' + task.id;
    const body = () => cacheWriteRun(task, guard);
    const cp = typeof checkpointController !== 'undefined' && checkpointController && typeof checkpointController.withCacheCapacity === 'function' ? checkpointController : null;
    if (cp) await cp.withCacheCapacity(cacheEstimate(task), body); else await body();
  } catch (e) {
    // Once the account has changed, whatever stopped the old account's save is the namespace
    // guard's quiet stop: the capacity rule stops too, and the switch releases the old run's
    // images, so a save reading one then meets 图片已释放 before its guard.
    if (!current()) cacheBenignStop(task, { code: 'CACHE_NAMESPACE_SWITCHED' });
    else cacheReportSaveError(task, e);
  } finally {
    end();
    if (task._cacheDirty) {
      task._cacheDirty = false;
      if (current()) Promise.resolve().then(() => cacheSaveTask(task)).catch(() => {});
    } else if (aiTaskIsTerminal(task)) {
      // An ended run held its capture's file for this save (see taskReleaseCaptures).
      taskReleaseCaptures();
    }
  }
}

function cachePersistTask(task) {
  if (!task || !CACHE_SAVED_KINDS.includes(task.kind) || !cacheAvailable()) return;
  const r = task.restoredFromCache ? cacheSetTaskbar(task, true) : cacheSaveTask(task);
  Promise.resolve(r).catch(() => {});
}

// A flag that fails to be written would bring a closed card back at the next start: its
// failure is reported, never swallowed. The write joins the record's save pair, so an older
// save can never land after it.
async function cacheSetTaskbar(task, flag) {
  if (!task || !cacheAvailable() || !task.cacheRunId || !task.cacheProject) return;
  const ns = cacheNamespaceId();
  if (task.storageNamespaceId && task.storageNamespaceId !== ns) return;
  if (task.cacheRunDeleted) return;
  while (task._cacheWriting) await task._cacheFlight;
  if (task.cacheRunDeleted || cacheNamespaceId() !== ns) return;
  const end = cacheBeginFlight(task);
  try {
    let reply;
    try { reply = await uiwin.cache.writeMeta(task.cacheProject, task.cacheRunId, cacheMetaFromTask(task, task.cacheProject, task.cacheRunId, !!flag && cacheInTaskbar(task))); } catch (e) { reply = { ok: false, error: tkErrText(e) }; }
    if (!reply || reply.ok !== true) throw Object.assign(new Error(tkStr(reply && reply.error) || '任务栏状态未写入缓存'), { cacheError: tkStr(reply && reply.error) });
  } catch (e) {
    if (!cacheBenignStop(task, e)) tkReport('TASKBAR_UPDATE_FAILED', { message: tkErrText(e) });
  } finally {
    end();
    if (task._cacheDirty) {
      task._cacheDirty = false;
      if (cacheNamespaceId() === ns) Promise.resolve().then(() => cacheSaveTask(task)).catch(() => {});
    }
  }
}

// ═══ Restoring ═════════════════════════════════════════════════════════════════════

function cacheIsLive(status) {
  if (window.K4RecordsCore && typeof K4RecordsCore.isLiveStatus === 'function') return K4RecordsCore.isLiveStatus(status);
  return CACHE_LIVE_FALLBACK.includes(tkStr(status));
}
const cacheIsV1 = (m) => !!m && m.version === 1 && m.repository === 'cache.v1';
const cacheLeftLine = (ok, total) => '上次没跑完 · 存下了 ' + ok + '/' + total + ' 张';

async function cacheRestoreTasks() {
  if (!cacheAvailable()) return;
  const ns = cacheNamespaceId();
  const epoch = taskAccountEpoch;
  const current = () => cacheNamespaceId() === ns && taskAccountEpoch === epoch;
  let runs;
  try {
    const reply = await uiwin.cache.list();
    if (!reply || reply.ok !== true || !Array.isArray(reply.runs)) throw new Error(tkStr(reply && reply.error) || '缓存目录返回的数据不完整');
    runs = reply.runs;
  } catch (e) {
    if (current()) tkReport('CACHE_RESTORE_FAILED', { message: tkErrText(e), stage: 'list' });
    return;
  }
  if (!current()) return;
  // Nothing runs at this moment: a run still marked live was left by a program that ended.
  try {
    for (const r of runs) {
      if (!current()) return;
      const m = r && r.meta;
      if (!m || typeof m !== 'object' || !cacheOwnsEntry(r) || !cacheIsV1(m) || m.kind === 'checkpoint' || !cacheIsLive(m.status)) continue;
      const shots = Array.isArray(m.shots) ? m.shots : [];
      const ok = shots.filter((s) => s && (s.hasImage || s.done)).length;
      const fixed = Object.assign({}, m, { status: ok > 0 ? 'done' : 'failed', sub: cacheLeftLine(ok, shots.length), completedAt: m.completedAt || m.savedAt || Date.now() });
      try { await uiwin.cache.writeMeta(r.project, r.runId, fixed); } catch (_) { /* the restore below still closes it */ }
    }
  } catch (_) { /* the sweep never stops the restore */ }
  if (!current()) return;
  const wanted = runs.filter((r) => r && r.meta && typeof r.meta === 'object' && r.meta.inTaskbar && cacheIsV1(r.meta) && cacheOwnsEntry(r))
    .sort((a, b) => (Number(a.meta.startedAt) || 0) - (Number(b.meta.startedAt) || 0));
  let count = 0;
  for (const r of wanted) {
    if (!current()) return;
    try {
      if ((await cacheRestoreOne(r)) && current()) count += 1;
    } catch (e) {
      if (current()) tkReport('CACHE_RESTORE_FAILED', { message: tkErrText(e) });
    }
  }
  if (!current()) return;
  if (count) aiAddLog('已从缓存恢复 ' + count + ' 个任务', 'info');
  try { if (typeof stampWatch !== 'undefined' && stampWatch && typeof stampWatch.ensure === 'function') stampWatch.ensure(); } catch (_) {}
  broadcastRecordsChanged();
}

// Only thumbnails are read: full images load when shown large or returned.
async function cacheRestoreOne(entry) {
  const e = entry && typeof entry === 'object' ? entry : {};
  const m = e.meta && typeof e.meta === 'object' ? e.meta : null;
  if (!m || !cacheAvailable() || !window.IMG) return false;
  const ns = cacheNamespaceId();
  const epoch = taskAccountEpoch;
  const current = () => cacheNamespaceId() === ns && taskAccountEpoch === epoch;
  const project = tkStr(e.project);
  const runId = tkStr(e.runId);
  const read = (name) => uiwin.cache.readFile(project, runId, name);
  const lazy = (name) => () => read(name);
  const registered = [];
  let added = false;
  try {
    const shots = [];
    for (const s0 of Array.isArray(m.shots) ? m.shots : []) {
      const s = s0 && typeof s0 === 'object' ? s0 : {};
      const index = Number.isInteger(s.index) && s.index >= 0 ? s.index : shots.length;
      const n = index + 1;
      let thumb = null;
      if (s.hasImage) {
        thumb = await read('thumb_' + n + '.jpg');
        if (!current()) return false;
      }
      if (thumb && thumb.byteLength) {
        const id = IMG.putFromCache(thumb, 'image/png', lazy('output_' + n + '.png'));
        registered.push(id);
        const shot = {
          done: true, error: '', errorInfo: null, restoreState: 'done', imgId: id, autoImgId: id,
          detailTier: s.detailTier, detailLayerId: s.detailLayerId, tweenLayerId: s.tweenLayerId, tweenStrength: s.tweenStrength,
          rawSaved: !!s.hasRaw, baseSaved: !!s.hasBase, autoVersion: CACHE_AUTO_VERSIONS.includes(s.autoVersion) ? s.autoVersion : '',
        };
        try {
          if (s.hasRaw) { shot.rawImgId = IMG.putFromCache(null, 'image/png', lazy('raw_' + n + '.png')); registered.push(shot.rawImgId); }
          if (s.hasBase) { shot.baseImgId = IMG.putFromCache(null, 'image/png', lazy('base_' + n + '.png')); registered.push(shot.baseImgId); }
        } catch (_) { /* the versions read their files when asked */ }
        shots.push(shot);
      } else {
        const error = tkStr(s.error);
        const failed = { done: false, error, errorInfo: error ? taskErrorInfo(error, 'generate', 'AI_IMAGE_FAILED') : null, imgId: '', restoreState: tkStr(s.restoreState) || 'failed' };
        // A thumbnail that did not come back this time (a read cut off by a reload, a file
        // briefly locked) must not make the rewrite of the run's flag forget the image on disk.
        if (s.hasImage) failed._cacheKept = { done: !!s.done, hasImage: true };
        shots.push(failed);
      }
    }
    let sourceImgId = '';
    if (m.hasInput) {
      const t = await read('input_thumb.jpg');
      if (!current()) return false;
      if (t && t.byteLength) { sourceImgId = IMG.putFromCache(t, 'image/png', lazy('input.png')); registered.push(sourceImgId); }
    }
    const ok = shots.filter((s) => s.imgId).length;
    const saved = tkStr(m.status) || 'done';
    let status = saved;
    let pct = Number(m.pct) || 0;
    let sub = tkStr(m.sub);
    let completedAt = Number(m.completedAt) > 0 ? Number(m.completedAt) : undefined;
    if (!CACHE_END_STATES.includes(saved)) {
      status = ok > 0 ? 'done' : 'failed';
      pct = 100;
      sub = cacheLeftLine(ok, shots.length);
      // The same end time the start-up sweep gave the run, so the rewrite of its flag keeps it.
      completedAt = completedAt || Number(m.savedAt) || Date.now();
    }
    const blocked = !!(m.migration && m.migration.returnBlocked === true);
    const snap = blocked ? null : (m.captureSnapshot && typeof m.captureSnapshot === 'object' ? m.captureSnapshot : null);
    const startedAt = Number(m.startedAt) > 0 ? Number(m.startedAt) : Date.now();
    const kind = CACHE_SAVED_KINDS.includes(m.kind) ? m.kind : 'generation';
    const record = {
      id: ++taskSeq, kind, standard: GENERATION_TASK_STANDARD.version,
      taskId: tkStr(m.taskId), colorToolRunId: tkStr(m.colorToolRunId), workflowPresetId: tkStr(m.workflowPresetId), channelLabel: tkStr(m.channelLabel), failedStage: tkStr(m.failedStage),
      preserveGeneratedAppearance: m.preserveGeneratedAppearance === true, antiMode: Number(m.antiMode) || 0,
      label: tkStr(m.label) || '生成任务', icon: tkStr(m.icon) || 'check',
      shots, outputs: shots.map((s, index) => (s.imgId ? { index, imgId: s.imgId, restoreState: 'done' } : null)).filter(Boolean), errors: [],
      pct, status, sub, page: 0, life: 0, errorInfo: null,
      sourceImgId, sourceImg: (sourceImgId && IMG.thumb(sourceImgId)) || placeholderSVG(),
      startedAt, completedAt,
      captureSnapshot: snap,
      sourceDocId: blocked ? null : (m.sourceDocId === undefined ? null : m.sourceDocId),
      sourceSelection: blocked ? null : (m.sourceSelection || (snap && snap.selection) || null),
      sourceDocName: tkStr(m.sourceDocName), productProjectId: tkStr(m.projectId),
      mattingTierName: tkStr(m.mattingTierName), mattingSize: tkStr(m.mattingSize),
      colorVersion: m.colorVersion === 'base' ? 'base' : 'colormatched',
      provider: m.provider, model: m.model, size: m.size, aspectRatio: m.aspectRatio, presetId: m.presetId, presetTitle: m.presetTitle, presetVersion: m.presetVersion, protocol: m.protocol,
      batch: Number(m.batch) > 0 ? Number(m.batch) : shots.length, prompt: tkStr(m.prompt),
      workflowParameters: m.workflowParameters && typeof m.workflowParameters === 'object' ? aiClonePlain(m.workflowParameters) : {},
      cancelRequested: false, returnState: 'idle',
      psLayerIds: Array.isArray(m.psLayerIds) ? m.psLayerIds.slice() : [], psLayerByShot: m.psLayerByShot && typeof m.psLayerByShot === 'object' ? aiClonePlain(m.psLayerByShot) : {},
      psGroupId: m.psGroupId === undefined ? null : m.psGroupId, psGroupName: tkStr(m.psGroupName), psDocId: m.psDocId === undefined ? null : m.psDocId,
      referenceCount: Number(m.referenceCount) || 0,
      cacheProject: project, cacheRunId: runId, cacheSaved: true, restoredFromCache: true,
      storageNamespaceId: tkStr(m.namespaceId) || ns,
    };
    if (kind === 'glow' || kind === 'dlss') record.toolParams = m.toolParams ? aiClonePlain(m.toolParams) : undefined;
    if (m.migration && typeof m.migration === 'object') record.migration = aiClonePlain(m.migration);
    if (m.promptProtected === true) record.promptProtected = true;
    for (const k of ['computeSource', 'connectionSlot']) if (m[k] !== undefined && m[k] !== null && m[k] !== '') record[k] = m[k];
    if (m.cost !== undefined && m.cost !== null) record.cost = aiClonePlain(m.cost);
    // A run put back by hand from the records is not collapsed again by an old stamp.
    if (m.inTaskbar === true && Array.isArray(m.stampBaseline)) record.stampBaseline = m.stampBaseline.map(Number);
    if (!current()) return false;
    addTask(record);
    added = true;
    return true;
  } finally {
    if (!added && registered.length) { try { IMG.releaseMany(registered); } catch (_) {} }
  }
}

// ═══ Colour versions ═══════════════════════════════════════════════════════════════

const COLOR_VERSIONS = ['base', 'global', 'precise', 'hybrid'];
const COLOR_VERSION_LABEL = { base: '底版', global: '全局', precise: '精准', hybrid: '混合' };
const COLOR_VERSION_MENU_NAME = { base: '底版（不校色）', global: '全局校色', precise: '精准校色', hybrid: '混合校色' };

function shotAutoVersion(task, shot) { const v = shot && shot.autoVersion; return COLOR_VERSIONS.includes(v) ? v : 'hybrid'; }
function shotCurrentVersion(task, shot) {
  const v = task && task.colorVersion;
  if (v === 'base') return 'base';
  if (COLOR_VERSIONS.includes(v)) return v;
  return shotAutoVersion(task, shot);
}
function taskColorVersion(task) { return task && task.colorVersion === 'base' ? 'base' : 'colormatched'; }
function colorVersionFile(version, index, autoVersion) {
  const n = index + 1;
  if (version === autoVersion) return 'output_' + n + '.png';
  if (version === 'base') return 'base_' + n + '.png';
  return '';
}
function colorVersionExtraFile(version, index) { return 'color_' + version + '_' + (index + 1) + '.png'; }
function colorHeld(id) { return !!id && !!window.IMG && IMG.has(id); }
function colorInRun(task) { return !!(task && task.cacheProject && task.cacheRunId); }
function taskFirstFinishedShot(task) {
  const shots = task && Array.isArray(task.shots) ? task.shots : [];
  return shots.find((s) => s && s.done) || shots[0] || null;
}
// Only the record is consulted, never the disk: the button and the menu ask it constantly.
function taskHasAnyBase(task) {
  const shots = task && Array.isArray(task.shots) ? task.shots : [];
  return shots.some((s) => {
    if (!s || !s.done) return false;
    if (colorHeld(s.baseImgId) || (s.baseSaved && colorInRun(task))) return true;
    return shotAutoVersion(task, s) === 'base' && (colorHeld(s.autoImgId) || colorHeld(s.imgId) || colorInRun(task));
  });
}
function taskColorVersionAvailable(task) { return taskHasAnyBase(task); }
function colorVersionNote(task, shot) {
  const s = shot || {};
  if (s.autoVersion || (s.versions && typeof s.versions === 'object')) return '';
  if (!s.baseImgId && !s.baseSaved) return '';
  if (s.colorImgId && s.colorImgId !== s.baseImgId) return '';
  return '这一单的校色版和底版完全一样（可能被覆盖过，也可能当时就没校）';
}
function colorVersionReady(task, version) {
  const shot = taskFirstFinishedShot(task);
  if (!shot) return false;
  if (version === shotAutoVersion(task, shot)) return true;
  if (version === 'base') return taskHasAnyBase(task);
  if (shot.versions && colorHeld(shot.versions[version])) return true;
  return !!(shot.versionSaved && shot.versionSaved[version]);
}

async function versionImgFor(task, shot, which) {
  if (!task || !shot) return '';
  const auto = shotAutoVersion(task, shot);
  const v = which === 'color' ? auto : which;
  if (!COLOR_VERSIONS.includes(v)) return '';
  const remember = (id) => { shot.versions = Object.assign({}, shot.versions, { [v]: id }); return id; };
  if (shot.versions && colorHeld(shot.versions[v])) return shot.versions[v];
  // Records without a table: no version but the two it names may borrow these fields.
  let known = '';
  if (v === auto) known = shot.autoImgId || shot.colorImgId || (auto === 'base' ? shot.baseImgId : '');
  else if (v === 'base') known = shot.baseImgId;
  if (colorHeld(known)) return remember(known);
  const index = Array.isArray(task.shots) ? task.shots.indexOf(shot) : -1;
  if (!colorInRun(task) || !cacheAvailable() || index < 0) return '';
  const project = task.cacheProject;
  const runId = task.cacheRunId;
  const name = colorVersionFile(v, index, auto) || colorVersionExtraFile(v, index);
  const bytes = await uiwin.cache.readFile(project, runId, name);
  // Nothing read: the version was never computed; the caller computes it.
  if (!bytes || !bytes.byteLength) return '';
  let thumb = null;
  try { thumb = await IMG.thumbFromBytes(bytes, 'image/png'); } catch (_) { thumb = null; }
  if ((!thumb || !thumb.byteLength) && v === auto) {
    const t = await uiwin.cache.readFile(project, runId, 'thumb_' + (index + 1) + '.jpg');
    thumb = t && t.byteLength ? t : null;
  }
  if (!thumb || !thumb.byteLength) return '';
  const id = IMG.putFromCache(thumb, 'image/png', () => uiwin.cache.readFile(project, runId, name));
  // What came from the run's own files needs no writing back (and a base written back would
  // be released from memory again by the writer).
  const files = task._cachedFiles || (task._cachedFiles = new Set());
  if (v === 'base' && auto !== 'base') { shot.baseImgId = id; files.add('base:' + index + ':' + id); }
  else if (v === auto) shot.colorImgId = id;
  else files.add('ver:' + v + ':' + index + ':' + id);
  return remember(id);
}

function colorReportOnce(ctx, code, message) {
  if (ctx && ctx.reported) {
    if (ctx.reported.has(code)) return;
    ctx.reported.add(code);
  }
  tkReport(code, { message, stage: 'color', severity: 'L2' });
}

async function colorDecodeToCanvas(bytes) {
  const blob = new Blob([cacheAsBytes(bytes)], { type: 'image/png' });
  let source;
  if (typeof createImageBitmap === 'function') source = await createImageBitmap(blob);
  else {
    const url = URL.createObjectURL(blob);
    try { source = new Image(); source.src = url; await source.decode(); } finally { URL.revokeObjectURL(url); }
  }
  const w = source.width || source.naturalWidth || 0;
  const h = source.height || source.naturalHeight || 0;
  if (!(w > 0 && h > 0)) throw new Error('图片尺寸为 0');
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  canvas.getContext('2d').drawImage(source, 0, 0);
  if (source && typeof source.close === 'function') source.close();
  return canvas;
}

async function recomputeColorVersion(task, shot, version, onProgress, ctx) {
  if (!task || !shot || !COLOR_VERSIONS.includes(version) || version === 'base') return '';
  let ref = tkStr(task.sourceImageBase64);
  if (!ref && colorHeld(task.sourceImgId)) { try { ref = tkStr(await IMG.base64(task.sourceImgId)); } catch (_) { ref = ''; } }
  const match = taskGlobal('aiColorMatchCanvas');
  if (!ref || !match) { colorReportOnce(ctx, 'COLOR_RECOMPUTE_NO_REF', '这一单没留下原图，算不了别的校色方式（老任务只能看已经算过的那一种）。'); return ''; }
  // Always from the base: matching the output would colour-match an image matched already.
  const baseId = await versionImgFor(task, shot, 'base');
  if (!baseId) { colorReportOnce(ctx, 'COLOR_BASE_MISSING', '这一单没有底版，算不了别的校色方式（底版只有引擎档 / 新版本生成的才有）。'); return ''; }
  let canvas;
  try { canvas = await colorDecodeToCanvas(await IMG.fullBytes(baseId)); } catch (e) {
    colorReportOnce(ctx, 'COLOR_RECOMPUTE_DECODE_FAILED', '底版读不出来，算不了别的校色方式：' + tkErrText(e));
    return '';
  }
  const index = task.shots.indexOf(shot);
  let result = null;
  try {
    result = await match(canvas, canvas.width, canvas.height, ref, (m, lv) => aiAddLog(m, lv), {
      mode: version, job: { kind: 'color-version', priority: 0, taskId: task.taskId || task.id, shot: index, label: COLOR_VERSION_LABEL[version] },
    });
  } catch (_) { result = null; }
  // The matcher answers a record ({canvas, baseCanvas, version, ...}), not the canvas itself.
  const out = result && result.canvas ? result.canvas : null;
  if (!out) return '';
  let id;
  try { id = await IMG.putFromCanvas(out, 'image/png'); } catch (e) {
    colorReportOnce(ctx, 'COLOR_VERSION_UNAVAILABLE', '新算的' + COLOR_VERSION_LABEL[version] + '版没能放进内存：' + tkErrText(e));
    return '';
  }
  shot.versions = Object.assign({}, shot.versions, { [version]: id });
  if (colorInRun(task) && cacheAvailable() && index >= 0) {
    let reply;
    try { reply = await uiwin.cache.writeFile(task.cacheProject, task.cacheRunId, colorVersionExtraFile(version, index), cacheAsBytes(await IMG.fullBytes(id))); } catch (e) { reply = { ok: false, error: tkErrText(e) }; }
    if (reply && reply.ok === true) {
      shot.versionSaved = Object.assign({}, shot.versionSaved, { [version]: true });
      (task._cachedFiles || (task._cachedFiles = new Set())).add('ver:' + version + ':' + index + ':' + id);
    } else {
      colorReportOnce(ctx, 'COLOR_VERSION_SAVE_FAILED', '新算的' + COLOR_VERSION_LABEL[version] + '版没能存进缓存（这次仍能看，重启后会没）：' + tkStr(reply && reply.error));
    }
  }
  if (typeof onProgress === 'function') { try { onProgress(); } catch (_) {} }
  return id;
}

function colorRedraw(task) {
  const card = taskCardEl(task.id);
  if (card) syncTaskActions(card, task);
  if (colorMenu && colorMenu.taskId === String(task.id)) colorMenuRender();
}

function setEyeProgress(taskId, version, done, total) {
  const task = taskById(taskId);
  if (!task) return;
  task._colorSwitch = { version, done: Number(done) || 0, total: Number(total) || 0 };
  colorRedraw(task);
}

async function switchTaskColorVersion(taskId, to) {
  const task = taskById(taskId);
  if (!task || !COLOR_VERSIONS.includes(to)) return false;
  const first = taskFirstFinishedShot(task);
  if (!first) return false;
  const from = shotCurrentVersion(task, first);
  if (to === from && !task._colorSwitch) return true;
  if (to === 'base' && !taskHasAnyBase(task)) {
    tkReport('COLOR_BASE_MISSING', { message: '这一单没有底版文件（老任务，或者档 1 算的图——底版只有引擎档才有）。', stage: 'color', severity: 'L2' });
    return false;
  }
  // A newer choice stops this one before its next image.
  const seq = (task._colorSwitchSeq || 0) + 1;
  task._colorSwitchSeq = seq;
  const live = () => task._colorSwitchSeq === seq && taskList.includes(task);
  if (to === from) { task._colorSwitch = null; colorRedraw(task); return true; }
  const finished = task.shots.filter((s) => s && s.done);
  task._colorSwitch = { version: to, done: 0, total: finished.length };
  colorRedraw(task);
  const ctx = { reported: new Set() };
  let swapped = 0;
  let skipped = 0;
  for (let k = 0; k < finished.length; k++) {
    if (!live()) return false;
    const shot = finished[k];
    const shownVersion = shotCurrentVersion(task, shot);
    if (shot.imgId && !(shot.versions && shot.versions[shownVersion])) shot.versions = Object.assign({}, shot.versions, { [shownVersion]: shot.imgId });
    let target = await versionImgFor(task, shot, to === shotAutoVersion(task, shot) ? 'color' : to);
    if (!target && to !== 'base' && live()) target = await recomputeColorVersion(task, shot, to, null, ctx);
    if (!live()) return false;
    if (k === 0 && !target) {
      // Never half switched, and the reason was reported once, not per image.
      task._colorSwitch = null;
      colorRedraw(task);
      return false;
    }
    if (target) {
      if (!shot.autoImgId) shot.autoImgId = shot.imgId;
      if (to === 'base' && shownVersion === shotAutoVersion(task, shot) && !shot.colorImgId) shot.colorImgId = shot.imgId;
      shot.imgId = target;
      swapped += 1;
    } else {
      skipped += 1;
    }
    task._colorSwitch = { version: to, done: k + 1, total: finished.length };
    colorRedraw(task);
  }
  if (!live()) return false;
  applyTaskColorVersion(task, to, from, { swapped, skipped });
  return true;
}

function applyTaskColorVersion(task, to, from, counts) {
  const c = counts || { swapped: 0, skipped: 0 };
  task._colorSwitch = null;
  task.colorVersion = to;
  // The transfer reads the outputs: a return sends exactly what the user sees.
  for (const o of Array.isArray(task.outputs) ? task.outputs : []) {
    const shot = o && task.shots[o.index];
    if (shot && shot.imgId) o.imgId = shot.imgId;
  }
  if (window.K4Tween && typeof K4Tween.purgeTaskFrames === 'function') { try { Promise.resolve(K4Tween.purgeTaskFrames(task)).catch(() => {}); } catch (_) {} }
  for (const s of task.shots) if (s) delete s.tweenStrength;
  const card = taskCardEl(task.id);
  if (card) {
    syncTaskActions(card, task);
    if (typeof buildPreview === 'function') { try { buildPreview(card, task); } catch (_) {} }
  }
  if (window.K4Tween && typeof K4Tween.refreshBox === 'function') { try { K4Tween.refreshBox(task); } catch (_) {} }
  if (to === 'base') aiAddLog('已切到【底版】：' + c.swapped + ' 张（没校色，掰正过的样子）' + (c.skipped ? ' · ' + c.skipped + ' 张没有底版，保持原样' : ''), 'info');
  else aiAddLog('已切到【' + COLOR_VERSION_LABEL[to] + '】校色版：' + c.swapped + ' 张' + (c.skipped ? ' · ' + c.skipped + ' 张没切过来' : ''), 'info');
  broadcastRecordsChanged();
}

// ── Button and menu ──
function colorVersionButtonHtml(task) {
  const first = taskFirstFinishedShot(task) || {};
  const sw = task._colorSwitch;
  const shown = shotCurrentVersion(task, first);
  const note = colorVersionNote(task, first);
  const hasBase = taskHasAnyBase(task);
  const text = sw ? COLOR_VERSION_LABEL[sw.version] + ' ' + sw.done + '/' + sw.total : COLOR_VERSION_LABEL[shown] + (note ? ' ?' : '');
  const cls = 't-eye' + (shown !== shotAutoVersion(task, first) ? ' on' : '') + (hasBase ? '' : ' off') + (sw ? ' busy' : '');
  const title = !hasBase ? '这一单缓存里没有底版（老任务或者档 1 算的）—— 缺文件，没法切'
    : note ? note + ' —— 点一下选看哪一版'
      : '现在显示【' + COLOR_VERSION_LABEL[shown] + '】—— 点一下选看哪一版（底版 / 全局 / 精准 / 混合，没算过的选了才算）';
  return tkButton('data-task-eye aria-haspopup="menu"', text, cls, title);
}
// A task without a base explains itself on a click instead of doing nothing.
function colorVersionButtonClick(task, btn) {
  if (!taskHasAnyBase(task)) {
    if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast('这一单缓存里没有底版（老任务或者档 1 算的）—— 缺文件，没法切', 'warn', 0);
    return;
  }
  openColorVersionMenu(task.id, btn);
}

let colorMenu = null;
function colorMenuClose() {
  const m = colorMenu;
  colorMenu = null;
  if (!m) return;
  m.detach();
  m.panel.remove();
}
function colorMenuHit(x, y) {
  if (!colorMenu || !colorMenu.panel.isConnected) return false;
  const r = colorMenu.panel.getBoundingClientRect();
  return x >= r.left - 4 && x <= r.right + 4 && y >= r.top - 4 && y <= r.bottom + 4;
}
function colorMenuRender() {
  const m = colorMenu;
  if (!m) return;
  const task = taskById(m.taskId);
  if (!task) { colorMenuClose(); return; }
  const first = taskFirstFinishedShot(task) || {};
  const sw = task._colorSwitch;
  const shown = shotCurrentVersion(task, first);
  m.panel.textContent = '';
  for (const v of COLOR_VERSIONS) {
    const checked = sw ? sw.version === v : shown === v;
    const item = el('button', 'k4-color-item' + (checked ? ' cur' : ''), m.panel);
    item.type = 'button';
    item.setAttribute('role', 'menuitemradio');
    item.setAttribute('aria-checked', checked ? 'true' : 'false');
    item.setAttribute('data-color-version', v);
    el('span', 'k4-color-name', item, COLOR_VERSION_MENU_NAME[v]);
    const state = sw && sw.version === v ? '正在算 ' + sw.done + '/' + sw.total : !sw && shown === v ? '正在看' : colorVersionReady(task, v) ? '已算好' : '选了再算';
    el('span', 'k4-color-state', item, state);
    item.addEventListener('click', (e) => {
      e.preventDefault();
      e.stopPropagation();
      const id = m.taskId;
      colorMenuClose();
      Promise.resolve(switchTaskColorVersion(id, v)).catch((err) => aiAddLog('切换校色版本出错：' + tkErrText(err), 'error'));
    });
  }
}
function openColorVersionMenu(taskId, anchor) {
  const key = tkStr(taskId);
  if (colorMenu && colorMenu.taskId === key) { colorMenuClose(); return; }
  colorMenuClose();
  if (!taskById(key) || !anchor) return;
  const panel = el('div', 'k4-color-menu', document.body);
  panel.setAttribute('role', 'menu');
  panel.setAttribute('aria-label', '选看哪一版');
  const onDown = (e) => { if (panel.contains(e.target) || anchor.contains(e.target)) return; colorMenuClose(); };
  const onKey = (e) => { if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); colorMenuClose(); } };
  const onWheel = (e) => { if (!panel.contains(e.target)) colorMenuClose(); };
  document.addEventListener('mousedown', onDown, true);
  document.addEventListener('keydown', onKey, true);
  window.addEventListener('resize', colorMenuClose);
  window.addEventListener('wheel', onWheel, { capture: true, passive: true });
  panel.addEventListener('mousedown', (e) => e.stopPropagation());
  colorMenu = {
    taskId: key, panel, anchor,
    detach() {
      document.removeEventListener('mousedown', onDown, true);
      document.removeEventListener('keydown', onKey, true);
      window.removeEventListener('resize', colorMenuClose);
      window.removeEventListener('wheel', onWheel, { capture: true, passive: true });
    },
  };
  colorMenuRender();
  const r = anchor.getBoundingClientRect();
  const h = panel.offsetHeight || 0;
  const w = panel.offsetWidth || 0;
  const winW = window.innerWidth || 1020;
  const winH = window.innerHeight || 920;
  let top = r.bottom + 6;
  if (top + h > winH - 8) { top = r.top - 6 - h; panel.classList.add('up'); }
  panel.style.top = Math.max(8, top) + 'px';
  panel.style.left = Math.max(8, Math.min(r.left, winW - 8 - w)) + 'px';
}

// Runs once every part of the main script is in place (the stack, the image store, the
// error outlet), and again after every account switch (04-tasks).
Promise.resolve().then(() => cacheRestoreTasks()).catch((e) => console.error('[记录] 任务栏恢复出错', e));

// ---- the big-image viewer window (the fallback view when the in-page box is missing)
// Every business decision stays here: which images, in which order, which one is next.
let viewerOpen = false;
let bigTask = null;
let bigOrder = [];
let bigIdx = 1;
let bigSendSeq = 0;
let pvPrevFocus = null;
let pvKeepTaskId = '';
let pvKeepOpen = false;

const bigShotReady = (s) => !!(s && s.done && s.imgId);
function bigShotRank(s) { return bigShotReady(s) ? 0 : s && s.error ? 1 : 2; }
function bigTotal() {
  if (!bigTask) return 0;
  return bigOrder.length || (Array.isArray(bigTask.shots) ? bigTask.shots.length : 0);
}
function bigShotAt(p) {
  const shots = bigTask && Array.isArray(bigTask.shots) ? bigTask.shots : [];
  const i = p - 1 >= 0 && p - 1 < bigOrder.length ? bigOrder[p - 1] : p - 1;
  return shots[i] || null;
}

function openBig(imgId, task, position) {
  if (!window.uiwin || !uiwin.viewer) { console.warn('[大图] 独立查看窗口接口不可用'); return; }
  pvPrevFocus = document.activeElement || null;
  bigTask = task || null;
  pvKeepTaskId = task && task.id ? String(task.id) : '';
  const shots = task && Array.isArray(task.shots) ? task.shots : [];
  bigOrder = shots.map((s, i) => ({ i, rank: bigShotRank(s) })).sort((a, b) => a.rank - b.rank || a.i - b.i).map((x) => x.i);
  bigIdx = Number(position) || 1;
  viewerOpen = true;
  bigSendImage(imgId, task ? bigIdx : 0, bigTotal(), true);
}

async function bigSendImage(imgId, num, total, reset) {
  if (!window.uiwin || !uiwin.viewer) return;
  const token = ++bigSendSeq;
  const fresh = () => token === bigSendSeq && viewerOpen;
  try {
    const bytes = await IMG.fullBytes(imgId);
    if (!fresh()) return;
    const size = typeof IMG.size === 'function' ? IMG.size(imgId) : { w: 0, h: 0 };
    const payload = { bytes, mime: 'image/png', num, total, reset, w: size.w, h: size.h };
    const r = await (reset ? uiwin.viewer.open(payload) : uiwin.viewer.update(payload));
    if (!fresh()) return;
    if (r && r.ok === false) throw new Error(r.error || '大图窗口打开失败');
  } catch (e) {
    if (!fresh()) return;
    const reason = e && e.message ? e.message : String(e);
    // A failed opening leaves no viewer behind: the main window must not stay frozen for one.
    if (reset) { viewerOpen = false; bigTask = null; pvKeepTaskId = ''; }
    console.error('[大图] 打开失败:', reason);
    try { if (window.ERR) ERR.report('VIEWER_OPEN_FAILED', { message: reason }); } catch (_) {}
    if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast('大图打不开：' + reason, 'error', 4200);
  }
}

function loadBigByIdx(p) {
  if (!bigTask || p < 1 || p > bigTotal()) return;
  const shot = bigShotAt(p);
  if (!bigShotReady(shot)) return;
  bigIdx = p;
  bigSendImage(shot.imgId, p, bigTotal(), false);
}

// Every state change waits for "viewer:closed": Esc in the viewer and a close from here take one path.
function closeBig() { if (viewerOpen && window.uiwin && uiwin.viewer) uiwin.viewer.close(); }

function clearPreview() {
  pvKeepOpen = false;
  // Only where it is set: removing an absent class still rewrites the attribute.
  document.querySelectorAll('.task-preview.show').forEach((el) => el.classList.remove('show'));
}

function bigOnNav(delta) {
  if (!viewerOpen || !bigTask) return;
  const dir = Number(delta) > 0 ? 1 : -1;
  const total = bigTotal();
  for (let p = bigIdx + dir; p >= 1 && p <= total; p += dir) {
    if (bigShotReady(bigShotAt(p))) { loadBigByIdx(p); return; }
  }
}

function bigOnClosed() {
  viewerOpen = false;
  bigTask = null;
  if (pvKeepTaskId) {
    const el = Array.from(document.querySelectorAll('.task-preview')).find((n) => n.getAttribute('data-preview') === pvKeepTaskId);
    if (el) {
      pvKeepOpen = true;
      if (!el.classList.contains('show')) { el.classList.add('show'); window.__pv = el; }
    }
  }
  pvKeepTaskId = '';
  const back = pvPrevFocus;
  pvPrevFocus = null;
  if (back && typeof back.focus === 'function') { try { back.focus({ preventScroll: true }); } catch (_) {} }
}

if (window.uiwin && uiwin.viewer) {
  uiwin.viewer.onNav(bigOnNav);
  uiwin.viewer.onClosed(bigOnClosed);
}

// ---- change strength: the page's instance over the image store, the engine status and the
// error outlet (the frames themselves never touch the disk)
if (window.K4TweenCore && !window.K4Tween) {
  window.K4Tween = K4TweenCore.create({
    images: window.IMG ? { has: (id) => !!id && IMG.has(id), fullBytes: (id) => IMG.fullBytes(id) } : null,
    cloud: () => !!(window.K4CloudTools && typeof K4CloudTools.enabled === 'function' && K4CloudTools.enabled()),
    engineTier: async () => {
      if (!window.K4EngineStatus) return 0;
      try { await K4EngineStatus.refresh({ force: true }); } catch (_) { return 0; }
      // The in-between frames come from the model engine: its record holds the tiers.
      const snap = K4EngineStatus.snapshot() || {};
      const rec = (snap.engines && snap.engines.matting) || snap.engine || {};
      return Number(rec.tiers && rec.tiers.tween) || 0;
    },
    ensureEngine: typeof window.K4EngineEnsure === 'function' ? (purpose) => window.K4EngineEnsure(purpose) : null,
    toast: (text, kind, ms) => { if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast(text, kind || 'warn', ms || 2600); },
    report: (code, o) => {
      if (window.ERR && typeof ERR.report === 'function') { try { ERR.report(code, o); return; } catch (_) {} }
      if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast((o && o.message) || code, 'error', 8000);
    },
    applyHost: typeof applyTweenToPS === 'function' ? (...a) => applyTweenToPS(...a) : null,
    liveTask: (t) => (typeof taskById === 'function' && t ? taskById(t.taskId || t.id) || t : t),
    // The set the big box shows is never evicted under it.
    boxKey: () => { const t = typeof tbTask === 'function' ? tbTask() : null; const shot = t && Array.isArray(t.shots) ? t.shots[tb.shot] : null; return shot && window.K4Tween ? K4Tween.keyOf(t, shot, tb.shot) : ''; },
  });
}
// ── Task preview strip ──
// Drawn by records/task-preview-strip.js; the task cards and the big box call these names.
K4TaskPreviewStrip.configure({
  tkStr,
  jobView: () => jobView,
});
function pvPaintStrength(...args) { return K4TaskPreviewStrip.pvPaintStrength(...args); }
function buildPreview(...args) { return K4TaskPreviewStrip.buildPreview(...args); }
const pvCore = K4TaskPreviewStrip.pvCore;
window.buildPreview = buildPreview;

// ── The big preview box (one element on the body) and the strength hookup ──
const tb = {
  el: null, img: null, loading: null, slider: null, fill: null, knob: null, value: null,
  owner: '', lastOwner: '', shot: -1, zoom: 1, panX: 0, panY: 0, drag: null, hideTimer: 0,
  yielded: null, anchor: null, sig: '', opts: null, px: -1, py: -1, away: false, closed: null,
  posTimers: [], objUrl: '', restoreTimer: 0, mjToastAt: -Infinity, sliderDrag: null,
};
const TB_STANDALONE = '__standalone__';
window.boxCloseImageOnlyToken = false;
function boxCloseConsumeImageOnly() { const had = window.boxCloseImageOnlyToken === true; window.boxCloseImageOnlyToken = false; return had; }
function tbTask() { return tb.owner && tb.owner !== TB_STANDALONE && typeof taskById === 'function' ? taskById(tb.owner) : null; }
function tbCardOf(id) { return typeof taskCardEl === 'function' ? taskCardEl(id) : null; }
function tbStripEl(card) { const s = card && card.querySelector('.task-preview.show .pv-strip'); return s && s.getBoundingClientRect().width > 0 ? s : null; }
function tbFree() { return (typeof kitFreeActive === 'function' && kitFreeActive()) || document.body.classList.contains('free-mode'); }
function tbLevelsOpen() {
  const z = document.getElementById('zones'), d = document.getElementById('detail');
  return { zones: !!(z && z.classList.contains('show')), detail: !!(d && d.classList.contains('show')) };
}
function tbEnsure() {
  if (tb.el) return tb.el;
  const box = el('div', 'tween-box', document.body);
  box.setAttribute('aria-hidden', 'true');
  const inner = el('div', 'tween-box-inner', box);
  tb.img = el('img', 'tween-box-img', inner);
  tb.img.draggable = false;
  tb.img.alt = '大预览';
  tb.loading = el('div', 'tween-box-loading', inner, '正在处理…');
  tb.loading.hidden = true;
  el('div', 'tween-box-hint', inner, '滚轮调强度 · Ctrl+滚轮缩放 · 拖动平移 · 双击复位');
  tb.slider = el('div', 'tween-box-slider', box);
  tb.slider.hidden = true;
  const track = el('div', 'tween-box-track', tb.slider);
  tb.fill = el('div', 'tween-box-fill', track);
  tb.knob = el('div', 'tween-box-knob', track);
  tb.value = el('div', 'tween-box-value', tb.slider, '100%');
  tb.el = box;
  box.addEventListener('wheel', tbOnWheel, { passive: false });
  box.addEventListener('mousedown', (e) => { if (e.button !== 0) return; tb.drag = { x: e.clientX, y: e.clientY, px: tb.panX, py: tb.panY, moved: 0 }; e.preventDefault(); });
  window.addEventListener('mousemove', (e) => {
    if (!tb.drag) return;
    tb.panX = tb.drag.px + e.clientX - tb.drag.x;
    tb.panY = tb.drag.py + e.clientY - tb.drag.y;
    tb.drag.moved = Math.abs(e.clientX - tb.drag.x) + Math.abs(e.clientY - tb.drag.y);
    tbTransform();
  });
  window.addEventListener('mouseup', () => { tb.drag = null; });
  box.addEventListener('dblclick', () => { tb.zoom = 1; tb.panX = 0; tb.panY = 0; tbTransform(); });
  box.addEventListener('mouseenter', () => tbCancelHide());
  box.addEventListener('mouseleave', () => tbLeave(false));
  tb.slider.addEventListener('mousedown', (e) => { e.stopPropagation(); });
  tb.slider.addEventListener('pointerdown', tbSliderDown);
  tb.slider.addEventListener('pointermove', (e) => { if (tb.sliderDrag === e.pointerId) tbSliderSet(e.clientY); });
  const end = (e) => { if (tb.sliderDrag === e.pointerId) { tb.sliderDrag = null; tb.slider.classList.remove('dragging'); } };
  tb.slider.addEventListener('pointerup', end);
  tb.slider.addEventListener('pointercancel', end);
  // The second or third level opening while the box shows: the whole preview concedes.
  const watch = new MutationObserver(() => { if (tbShowing() && tb.owner !== TB_STANDALONE) { const l = tbLevelsOpen(); if (l.zones || l.detail) tbConcede(); } });
  for (const id of ['zones', 'detail']) { const n = document.getElementById(id); if (n) watch.observe(n, { attributes: true, attributeFilter: ['class'] }); }
  return box;
}
const tbShowing = () => !!(tb.el && tb.el.classList.contains('show'));
function tbTransform() { if (tb.img) tb.img.style.transform = 'translate(' + tb.panX + 'px, ' + tb.panY + 'px) scale(' + tb.zoom + ')'; }
function tbPlace(r) {
  if (!r || !tb.el) return;
  Object.assign(tb.el.style, { left: Math.round(r.left) + 'px', top: Math.round(r.top) + 'px', width: Math.round(r.width) + 'px', height: Math.round(r.height) + 'px' });
}
function geometryForStrip(stripEl) {
  const core = pvCore();
  if (!stripEl || !core) return null;
  const s = stripEl.getBoundingClientRect();
  if (!(s.width > 0)) return null;
  const r = { left: s.left, top: s.top, right: s.right, bottom: s.bottom, width: s.width, height: s.height };
  if (tbFree()) return core.boxFreeSquare(r, window.innerWidth, window.innerHeight);
  const cards = Array.from(document.querySelectorAll('#stack > .block-card')).filter((c) => !c.hidden && getComputedStyle(c).display !== 'none' && getComputedStyle(c).visibility !== 'hidden').map((c) => c.getBoundingClientRect());
  return core.boxForTask(r, cards, window.innerHeight);
}
function geometryForTask(card) { return geometryForStrip(tbStripEl(card)); }
function tbSchedulePlacement(card, id) {
  for (const t of tb.posTimers) clearTimeout(t);
  tb.posTimers = [60, 140, 260, 420].map((ms) => setTimeout(() => {
    if (!tbShowing() || tb.owner !== tkStr(id)) return;
    const g = geometryForTask(tbCardOf(id) || card);
    if (g) tbPlace(g);
  }, ms));
}
function tbYield() {
  const l = tbLevelsOpen();
  tb.yielded = l.zones || l.detail ? l : null;
  if (tb.yielded && typeof closeAll === 'function') { try { closeAll(); } catch (_) {} }
}
function tbResume() {
  const y = tb.yielded;
  tb.yielded = null;
  if (!y) return;
  try {
    if (typeof pageResume === 'function') pageResume(y);
    else if (typeof selectZone === 'function' && typeof zoneSel === 'number') selectZone(zoneSel);
  } catch (_) {}
}
function tbSetImage(src) {
  if (!tb.img) return;
  if (src) { tb.img.hidden = false; if (tb.img.getAttribute('src') !== src) tb.img.src = src; } else { tb.img.hidden = true; tb.img.removeAttribute('src'); }
}
function tbBusy(on, text) {
  if (!tb.loading) return;
  tb.loading.hidden = !on;
  if (on) tb.loading.textContent = text || '正在处理…';
}
function tbSlider(task, shot) {
  if (!tb.slider) return;
  const adjusted = !!(task && shot && window.K4Tween && K4Tween.isAdjusted(task, shot));
  tb.slider.hidden = !adjusted;
  if (!adjusted) return;
  const pct = Math.round(K4Tween.currentStrength(task, shot) * 100);
  tb.fill.style.height = pct + '%';
  tb.knob.style.bottom = pct + '%';
  tb.value.textContent = pct + '%';
}
function tbShotImage(task, shot) {
  const frame = window.K4Tween && K4Tween.isAdjusted(task, shot) ? K4Tween.currentFrameUrl(task, shot) : null;
  return { frame, thumb: (window.IMG && IMG.thumb(shot.imgId)) || '' };
}
function tbConcede() {
  const former = tb.owner || tb.lastOwner;
  if (tb.el) { tb.el.classList.remove('show'); tb.el.setAttribute('aria-hidden', 'true'); }
  tb.owner = ''; tb.shot = -1; tb.anchor = null; tb.sig = ''; tb.opts = null; tb.yielded = null;
  if (tb.slider) tb.slider.hidden = true;
  if (former && typeof tb.closed === 'function') { try { tb.closed(tkStr(former)); } catch (_) {} }
}
function showBox(card, task, shotIndex, src, busy) {
  tbEnsure();
  tbCancelHide();
  tb.owner = tkStr(task.id);
  tb.lastOwner = tb.owner;
  tb.shot = shotIndex;
  tb.anchor = null; tb.sig = ''; tb.opts = null;
  const g = geometryForTask(card);
  if (g) tbPlace(g);
  tbSchedulePlacement(card, task.id);
  tbYield();
  tbSetImage(src);
  tbBusy(!!busy);
  tb.el.classList.add('show');
  tb.el.setAttribute('aria-hidden', 'false');
  const l = tbLevelsOpen();
  if (l.zones || l.detail) { tbConcede(); return; }
  tb.zoom = 1; tb.panX = 0; tb.panY = 0; tbTransform();
  const shot = Array.isArray(task.shots) ? task.shots[shotIndex] : null;
  tbSlider(task, shot);
}
function tbShowShot(task, i) {
  const shot = Array.isArray(task.shots) ? task.shots[i] : null;
  if (!shot) return;
  tb.shot = i;
  tbSlider(task, shot);
  const { frame, thumb } = tbShotImage(task, shot);
  clearTimeout(tb.restoreTimer);
  if (frame) { tbSetImage(frame); tb.zoom = 1; tb.panX = 0; tb.panY = 0; tbTransform(); tbBusy(false); return; }
  tbSetImage(thumb);
  tbBusy(false);
  if (window.K4Tween && K4Tween.isAdjusted(task, shot) && !K4Tween.isReady(task, shot)) {
    // Frames evicted: only a stay of 450 ms on this image brings them back.
    tbBusy(true);
    tb.restoreTimer = setTimeout(() => {
      if (tb.owner !== tkStr(task.id) || tb.shot !== i) return;
      K4Tween.computeReady(task, shot).then(() => {
        if (tb.owner !== tkStr(task.id) || tb.shot !== i) return;
        tbShowShot(task, i);
      }, () => tbBusy(false));
    }, 450);
    return;
  }
  if (window.IMG && typeof IMG.fullUrl === 'function' && IMG.has(shot.imgId)) {
    IMG.fullUrl(shot.imgId).then((url) => {
      if (tb.owner !== tkStr(task.id) || tb.shot !== i) return;
      if (K4Tween.isAdjusted(task, shot) && K4Tween.currentFrameUrl(task, shot)) return;
      tbSetImage(url);
    }, () => {});
  }
}
function tbFirstReady(task) { const core = pvCore(); const shots = Array.isArray(task.shots) ? task.shots : []; return shots.findIndex((s) => core && core.shotReady(task, s)); }
function hoverTaskCard(card, task) {
  if (!task) return;
  tbCancelHide();
  tb.lastOwner = tkStr(task.id);
  if (!tbShowing()) tb.owner = tkStr(task.id);
  const i = tbFirstReady(task);
  if (i < 0) return;
  const shot = task.shots[i];
  const { frame, thumb } = tbShotImage(task, shot);
  showBox(card, task, i, frame || thumb, false);
  if (!frame) tbShowShot(task, i);
}
function hoverThumb(cell, task, i) {
  if (!tbShowing() || !task || tb.owner !== tkStr(task.id)) return;
  tbShowShot(task, i);
}
function openShot(card, task, i) {
  const shot = task && Array.isArray(task.shots) ? task.shots[i] : null;
  if (!shot) return false;
  if (tbShowing() && tb.owner === tkStr(task.id)) { tbShowShot(task, i); return true; }
  const { frame, thumb } = tbShotImage(task, shot);
  showBox(card, task, i, frame || thumb, !frame && !thumb);
  tbShowShot(task, i);
  return true;
}
function retarget(card, task) {
  if (!tbShowing() || !task) return false;
  const i = tbFirstReady(task);
  if (i < 0) return false;
  tb.owner = tkStr(task.id);
  tb.lastOwner = tb.owner;
  const g = geometryForTask(card);
  if (g) tbPlace(g);
  tbShowShot(task, i);
  return true;
}
function tbCancelHide() { clearTimeout(tb.hideTimer); tb.hideTimer = 0; }
function tbIn(x, y, r, m) { return !!r && x >= r.left - m && x <= r.right + m && y >= r.top - m && y <= r.bottom + m; }
function tbRect(n) { if (!n || !n.isConnected) return null; const r = n.getBoundingClientRect(); return r.width > 0 || r.height > 0 ? r : null; }
function tbCorridor(a, b, x, y) {
  if (!a || !b) return false;
  const top = Math.max(a.top, b.top) - 6, bottom = Math.min(a.bottom, b.bottom) + 6;
  const left = Math.min(a.right, b.right), right = Math.max(a.left, b.left);
  return right > left && y >= top && y <= bottom && x >= left - 6 && x <= right + 6;
}
function stillInPreviewChain(x, y) {
  if (tb.owner === TB_STANDALONE) return imageChainHit(tb.anchor);
  const box = tbShowing() ? tbRect(tb.el) : null;
  if (tbIn(x, y, box, 4)) return true;
  const card = tbCardOf(tb.owner || tb.lastOwner) || (typeof topTaskEl === 'function' ? topTaskEl() : null);
  const cr = tbRect(card);
  if (tbIn(x, y, cr, 6)) return true;
  const strip = card ? tbRect(card.querySelector('.task-preview.show .pv-strip')) : null;
  if (tbIn(x, y, strip, 6)) return true;
  if (box && strip) {
    const j = { left: Math.min(box.left, strip.left) - 40, right: Math.max(box.right, strip.right) + 8, top: Math.min(box.top, strip.top) - 8, bottom: Math.max(box.bottom, strip.bottom) + 24 };
    if (tbIn(x, y, j, 0)) return true;
  }
  return tbCorridor(cr, strip, x, y);
}
function leaveTaskCard(force) {
  tbCancelHide();
  if (force || tb.away) { hideBox(); return; }
  tb.hideTimer = setTimeout(() => {
    tb.hideTimer = 0;
    if (tb.away || !stillInPreviewChain(tb.px, tb.py)) hideBox();
  }, 160);
}
function tbLeave(force) { leaveTaskCard(force); }
function hideBox() {
  const notify = tb.owner || tb.lastOwner;
  if (tb.el) {
    tb.el.classList.remove('show');
    tb.el.setAttribute('aria-hidden', 'true');
    tb.owner = ''; tb.shot = -1; tb.anchor = null; tb.sig = ''; tb.opts = null;
    if (tb.slider) tb.slider.hidden = true;
    clearTimeout(tb.restoreTimer);
    tbResume();
  }
  if (notify && notify !== TB_STANDALONE && typeof tb.closed === 'function') { try { tb.closed(tkStr(notify)); } catch (_) {} }
}
function hideBoxIfTask(id) { if (!tb.owner || tb.owner === tkStr(id)) hideBox(); }
function setBoxOwner(id) { tb.owner = tkStr(id); tb.lastOwner = tb.owner; }
function boxShotOf(task) { return tbShowing() && task && tb.owner === tkStr(task.id) ? tb.shot : -1; }
function refreshBox(task) {
  if (!tbShowing() || !task || tb.owner !== tkStr(task.id)) return false;
  const i = tb.shot >= 0 ? tb.shot : tbFirstReady(task);
  if (i < 0) return false;
  tbShowShot(task, i);
  return true;
}
function boxHit(x, y) { return tbShowing() && tbIn(x, y, tbRect(tb.el), 0); }
// Standalone view: for places without a task card.
function showImage(source, anchor, options) {
  tbEnsure();
  tbCancelHide();
  const o = options || {};
  const sig = o.preview ? 'preview' : (o.width || '') + 'x' + (o.height || '') + '/' + (o.side || 'right');
  const replace = !tbShowing() || tb.anchor !== (anchor || null) || tb.sig !== sig;
  let src = source;
  if (source && typeof source !== 'string') {
    if (tb.objUrl) URL.revokeObjectURL(tb.objUrl);
    tb.objUrl = URL.createObjectURL(new Blob([source instanceof ArrayBuffer || ArrayBuffer.isView(source) ? source : new Uint8Array(0)], { type: 'image/png' }));
    src = tb.objUrl;
  }
  tb.owner = TB_STANDALONE;
  tb.lastOwner = TB_STANDALONE;
  tb.shot = -1;
  if (replace) {
    tb.anchor = anchor || null; tb.sig = sig; tb.opts = o;
    const core = pvCore();
    const g = o.preview && o.preview.isConnected ? geometryForStrip(o.preview) : core ? core.boxNear(anchor ? anchor.getBoundingClientRect() : null, o, { left: 0, top: 0, width: window.innerWidth || 1020, height: window.innerHeight || 900 }) : null;
    if (g) tbPlace(g);
    if (o.preview) tbYield();
  }
  tbSetImage(src);
  tbBusy(false);
  tb.slider.hidden = true;
  tb.zoom = 1; tb.panX = 0; tb.panY = 0; tbTransform();
  tb.el.classList.add('show');
  tb.el.setAttribute('aria-hidden', 'false');
}
function attachTo(anchor) {
  tbEnsure();
  const core = pvCore();
  if (anchor && core) tbPlace(core.boxNear(anchor.getBoundingClientRect(), tb.opts || {}, { left: 0, top: 0, width: window.innerWidth, height: window.innerHeight }));
}
function imageChainHit(anchor) {
  if (!tbShowing() || tb.owner !== TB_STANDALONE || (anchor && anchor !== tb.anchor)) return false;
  const x = tb.px, y = tb.py, box = tbRect(tb.el), a = tbRect(tb.anchor);
  if (tbIn(x, y, box, 4) || tbIn(x, y, a, 6)) return true;
  const p = tb.opts && tb.opts.preview ? tbRect(tb.opts.preview) : null;
  if (tbIn(x, y, p, 6) || tbCorridor(a, box, x, y) || tbCorridor(p, box, x, y)) return true;
  if (a && box && Math.min(a.right, box.right) > Math.max(a.left, box.left)) {
    const top = Math.min(a.bottom, box.bottom), bottom = Math.max(a.top, box.top);
    if (x >= Math.max(a.left, box.left) - 6 && x <= Math.min(a.right, box.right) + 6 && y >= top - 6 && y <= bottom + 6) return true;
  }
  return false;
}
function holdImage(anchor) { if (tb.owner === TB_STANDALONE && tb.anchor === anchor) tbCancelHide(); }
function leaveImage(anchor, force) { if (tb.owner === TB_STANDALONE && tb.anchor === anchor) leaveTaskCard(force); }
window.addEventListener('mousemove', (e) => {
  tb.px = e.clientX; tb.py = e.clientY; tb.away = false;
  if (tb.owner === TB_STANDALONE && tbShowing() && !tb.drag && !imageChainHit(null)) leaveTaskCard(false);
}, true);
document.documentElement.addEventListener('mouseleave', () => { tb.away = true; if (tbShowing()) hideBox(); });
window.addEventListener('resize', () => {
  if (!tbShowing()) return;
  if (tb.owner === TB_STANDALONE) { if (tb.anchor && tb.anchor.isConnected) attachTo(tb.anchor); return; }
  const g = geometryForTask(tbCardOf(tb.owner));
  if (g) tbPlace(g);
});

// Change strength on a cell or in the box: each image keeps its own strength.
function tbPainter(task, i, cell) {
  const cellNow = () => cell && cell.isConnected ? cell : (tbCardOf(task.id) || document).querySelector('.pv-cell[data-shot-index="' + i + '"]');
  const inBox = () => tbShowing() && tb.owner === tkStr(task.id) && tb.shot === i;
  return {
    busy(on) {
      const c = cellNow();
      if (c) c.classList.toggle('pv-busy', !!on);
      if (inBox()) tbBusy(!!on);
    },
    show(frame, s) {
      const c = cellNow();
      const img = c && c.querySelector('.pv-img');
      if (img && frame && frame.url) img.src = frame.url;
      if (c) pvPaintStrength(c, s);
      if (inBox()) { if (frame && frame.url) tbSetImage(frame.url); tbBusy(false); tbSlider(task, task.shots[i]); }
    },
  };
}
function tbStrengthWheel(task, i, deltaY, cell) {
  const shot = task && Array.isArray(task.shots) ? task.shots[i] : null;
  if (!shot || !shot.imgId) return false;
  if (task.kind === 'midjourney') {
    const now = Date.now();
    if (now - tb.mjToastAt >= 3000) { tb.mjToastAt = now; if (typeof UI !== 'undefined' && UI && UI.toast) UI.toast('Midjourney 的图是凭空画的，没有原图可对照，不能调强度', 'info', 2600); }
    return true;
  }
  Promise.resolve(K4Tween.strengthWheel(task, shot, deltaY, tbPainter(task, i, cell))).catch(() => {});
  return true;
}
function wheelOnCell(cell, e, task) {
  const img = cell && cell.querySelector('.pv-img');
  const i = img ? Number(img.getAttribute('data-original-idx')) - 1 : -1;
  const shot = task && Array.isArray(task.shots) ? task.shots[i] : null;
  const core = pvCore();
  if (!shot || !core || !core.shotReady(task, shot)) return false;
  return tbStrengthWheel(task, i, e.deltaY, cell);
}
function tbOnWheel(e) {
  if (!tbShowing() || !tb.img || tb.img.hidden) return;
  e.preventDefault();
  e.stopPropagation();
  if (e.ctrlKey || e.metaKey) {
    tb.zoom = Math.max(0.2, Math.min(12, tb.zoom * (e.deltaY > 0 ? 0.88 : 1.14)));
    tbTransform();
    return;
  }
  const task = tbTask();
  if (task && tb.shot >= 0) tbStrengthWheel(task, tb.shot, e.deltaY, null);
}
function tbSliderSet(clientY) {
  const task = tbTask();
  const shot = task && task.shots[tb.shot];
  if (!shot) return;
  const r = tb.slider.querySelector('.tween-box-track').getBoundingClientRect();
  const at = K4Tween.setStrength(task, shot, (r.bottom - clientY) / (r.height || 1));
  if (at) tbPainter(task, tb.shot, null).show(at.frame, K4Tween.currentStrength(task, shot));
}
function tbSliderDown(e) {
  if (e.button !== 0 || e.target === tb.value) return;
  e.preventDefault();
  e.stopPropagation();
  const task = tbTask();
  const shot = task && task.shots[tb.shot];
  if (!shot) return;
  if (!K4Tween.isAdjusted(task, shot) || !K4Tween.isReady(task, shot)) { tbStrengthWheel(task, tb.shot, 0, null); return; }
  try { tb.slider.setPointerCapture(e.pointerId); } catch (_) {}
  tb.sliderDrag = e.pointerId;
  tb.slider.classList.add('dragging');
  tbSliderSet(e.clientY);
}
function tbDefaultClosed(id) {
  if (boxCloseConsumeImageOnly()) return;
  const card = tbCardOf(id);
  let strip = card ? card.querySelector('.task-preview.show') : null;
  if (!strip) { const top = typeof topTaskEl === 'function' ? topTaskEl() : null; strip = top ? top.querySelector('.task-preview.show') : null; }
  if (strip) strip.classList.remove('show');
  try { if (typeof __pv !== 'undefined') __pv = null; } catch (_) {}
}
tb.closed = tbDefaultClosed;
if (window.K4Tween) {
  Object.assign(window.K4Tween, {
    hoverTaskCard, hoverThumb, openShot, retarget, leaveTaskCard, hideBox, hideBoxIfTask, setBoxOwner,
    setBoxClosedHandler: (fn) => { tb.closed = typeof fn === 'function' ? fn : tbDefaultClosed; },
    boxState: () => ({ open: tbShowing(), taskId: tb.owner || null }),
    boxShotOf, geometryForTask, cancelPendingHide: tbCancelHide, refreshBox, boxHit, isShowing: tbShowing,
    showImage, attachTo, holdImage, leaveImage, imageChainHit, chainHit: imageChainHit, wheelOnCell,
  });
}

window.addEventListener('load', () => {
  // Never on the start-up path: the sweep lists the whole cache.
  setTimeout(() => {
    if (!window.K4TweenCore) return;
    let storage = null;
    try { storage = window.localStorage; } catch (_) { storage = null; }
    const cache = window.uiwin && uiwin.cache ? { list: async () => { const r = await uiwin.cache.list(); return r && r.ok === true ? r.runs : Promise.reject(new Error((r && r.error) || '缓存列表读不出来')); }, purgeTweenFiles: uiwin.cache.purgeTweenFiles } : null;
    const toast = (text, kind, ms) => { if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast(text, kind, ms); };
    K4TweenCore.purgeLegacyTweenFilesOnce({ storage, cache: cache && typeof cache.purgeTweenFiles === 'function' ? cache : null, toast }).catch(() => {});
  }, 1500);
});
