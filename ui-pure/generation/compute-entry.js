/* K4ComputeEntry — the page's single door into a run and its single way out to Photoshop: what
 * a press of "开始生成" means (a creative workspace's own run, a tool preset, or an image
 * generation), the press gate that keeps a double press and a checkpoint save from starting
 * twice, the first-use gate, the interactive start with its capture, cancel of a task, the
 * return of a finished task's images (prepared here, sent by the main script), and the
 * keyboard fallback of the shortcuts when the shell could not register them. The main
 * script's functions (its shared scope's global functions) are called by their names; its
 * runtime record, helpers and the shortcut state come through `configure`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`. The interactive
  // start is reached through the page's name for it, so the page has one binding of it.
  let aiRuntime, aiStr, aiNum, aiErrText, detailEl;
  let wiring = null;
  function configure(services) { wiring = services; ({ aiRuntime, aiStr, aiNum, aiErrText, detailEl } = services); }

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
    wiring.aiSessionSecrets().set(taskId, aiStr(aiRuntime.apiKey));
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
    return window.aiBeginImmediate({ autoReturn: false });
  }
  function aiFull() {
    if (gateFirstRun(aiFull)) return;
    const body = detailEl ? detailEl.querySelector('.dc-body') : null;
    if (body) aiReadFields(body);
    return window.aiBeginImmediate({ autoReturn: true });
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
          else {
            // The program's own copy of a colour job's result is placed from there: its bytes
            // do not go through the page and back.
            const kept = typeof IMG.keptFile === 'function' ? IMG.keptFile(o.imgId) : '';
            const link = window.uiwin && uiwin.link;
            const bytes = async () => new Uint8Array(await IMG.fullBytes(o.imgId));
            imageBase64 = kept && link && typeof link.keptFile === 'function' ? link.keptFile(kept, bytes) : await bytes();
          }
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
    generationPressGate = mod.createPressGate({ busy: () => !!(typeof wiring.checkpointController() !== 'undefined' && wiring.checkpointController() && typeof wiring.checkpointController().busy === 'function' && wiring.checkpointController().busy()) });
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
    if (a && a.getAttribute && wiring.SHORTCUT_SETTING_KEYS().includes(aiStr(a.getAttribute('data-setting')))) return false;
    const body = root && root.querySelector ? root : generationPanelForZone(0);
    if (body) aiReadFields(body);
    aiMatchEngineHint();
    window.aiBeginImmediate({ autoReturn: aiRuntime.autoReturn === true });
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
  function aiOverlayOpen() { try { return typeof k4OverlayOpen === 'function' && !!k4OverlayOpen(); } catch (_) { return false; } }
  // The page's own key listener for shortcuts the shell could not register globally.
  function aiInstallShortcutFallback() {
    if (window.__generationShortcutFallbackBound) return;
    window.__generationShortcutFallbackBound = true;
    window.addEventListener('keydown', (e) => {
      if (typeof shortcutMatchesEvent !== 'function') return;
      const blocked = aiFocusInAgentDock() || aiOverlayOpen();
      if (typeof wiring.shortcutCollapseGlobalOk() !== 'undefined' && !wiring.shortcutCollapseGlobalOk() && !blocked && shortcutMatchesEvent(e, 'collapseShortcut')) {
        if (typeof toggleCollapsed === 'function') { toggleCollapsed(); e.preventDefault(); e.stopPropagation(); }
        return;
      }
      if (typeof wiring.shortcutProviderGlobalOk() !== 'undefined' && !wiring.shortcutProviderGlobalOk() && !blocked && shortcutMatchesEvent(e, 'providerShortcut')) {
        if (typeof wiring.cycleProvider() === 'function' && wiring.cycleProvider()() !== false) { e.preventDefault(); e.stopPropagation(); }
        return;
      }
      if (typeof wiring.shortcutGlobalOk() !== 'undefined' && wiring.shortcutGlobalOk()) return;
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

  // Listeners and watchers, attached where the main script used to attach them.
  let installed = false;
  function install() {
    if (installed) return;
    installed = true;
    window.addEventListener('click', (e) => {
      const t = e.target;
      const run = t && t.closest ? t.closest('[data-generation-run]') : null;
      if (!run || !aiDecisionWaiting()) return;
      const errs = document.getElementById('errors');
      if (errs && errs.contains(run)) return;
      aiPressHeldNotice();
    }, true);
  }

  root.K4ComputeEntry = Object.freeze({
    configure, install, aiBeginImmediate, aiGenerate, aiFull, aiCancelTask, aiTransfer, gateFirstRun, runNow, generationRunNow, aiOverlayOpen, aiInstallShortcutFallback,
  });
})(window);
