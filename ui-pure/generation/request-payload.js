/* K4RequestPayload — the request a run sends, built from its frozen snapshot: the model id the
 * AJI and MOMO relay channels expect (the size folded into the id where the channel lists it
 * so), the sanitised prompt, the checkpoint names of a workflow, and the payload itself with
 * the batch clamped, the key held for the task, the connection slot and the capture snapshot.
 * The main script's functions (its shared scope's global functions) are called by their
 * names; its runtime record, helpers and the choice lists come through `configure`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`.
  let aiRuntime, aiStr;
  let wiring = null;
  function configure(services) { wiring = services; ({ aiRuntime, aiStr } = services); }

  // ── Model ids of the relay channels ──
  function ajiModelId(name, size, list) {
    const n = aiStr(name).trim();
    if (!n) return '';
    const sz = aiStr(size).trim().toUpperCase();
    if (!wiring.AI_SIZES().includes(sz)) return n;
    if (wiring.AI_SIZE_SUFFIX().test(n)) return n;
    const want = (n + '-' + sz.toLowerCase()).toLowerCase();
    if (Array.isArray(list) && list.length) {
      const ids = list.map(aiEntryId).filter(Boolean);
      const hit = ids.find((id) => id.toLowerCase() === want);
      if (hit) return hit;
      const anySized = ids.some((id) => wiring.AI_SIZE_SUFFIX().test(id) && aiModelBase(id).toLowerCase() === n.toLowerCase());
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
    else apiKey = wiring.aiSessionSecrets().has(taskId) ? aiStr(wiring.aiSessionSecrets().get(taskId)) : aiStr(r.apiKey);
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

  root.K4RequestPayload = Object.freeze({
    configure, ajiModelId, modelForRequest, aiPayload,
  });
})(window);
