/* K4TaskRerun — the one-click rerun of a failed generation task, from the task's own source
 * and request: the recipe comes from the task or its cached run, the capture from the task's
 * stored source (anti-truncation applied again as the request had it), so Photoshop is never
 * asked again; the connection's keys always come from the current settings, never from the
 * stored recipe. The new task takes the failed card's place. The main script's functions (its
 * shared scope's global functions) are called by their names; its helpers come through
 * `configure`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`.
  let aiStr, aiNum, aiErrText;
  let wiring = null;
  function configure(services) { wiring = services; ({ aiStr, aiNum, aiErrText } = services); }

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

  root.K4TaskRerun = Object.freeze({
    configure, aiRerunCapture, aiRerunFailedTask,
  });
})(window);
