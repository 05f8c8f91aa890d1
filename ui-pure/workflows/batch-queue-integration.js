/* The batch queue's host: connects K4BatchQueue to the main page's generation runtime (its
 * queue list, the card queue runner, task cancel, Photoshop capture, the in-memory key map),
 * the preset store and the dialogs. Loaded after the main script. */
(function (root) {
  'use strict';
  const Q = root.K4BatchQueue;
  if (!Q) return;
  const has = (name) => typeof root[name] === 'function';
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const clone = (v) => (v === undefined || v === null ? v : JSON.parse(JSON.stringify(v)));
  // The main script's bindings are shared globals in the page; a test page exposes them on window.
  const runtime = () => (typeof aiRuntime !== 'undefined' ? aiRuntime : root.aiRuntime || null); // eslint-disable-line no-undef
  const settings = () => (has('aiSettings') ? root.aiSettings() : {});
  const keyMap = () => (typeof aiSessionSecrets !== 'undefined' ? aiSessionSecrets : root.aiSessionSecrets || null); // eslint-disable-line no-undef
  const remembered = new Map();

  const SECRET_FIELDS = ['apiKey', 'comfyKey', 'runninghubKey'];

  // The preset's own images as the queue stores them (each by its base64). A lost image fails
  // the item with the store's own error, as the main run reports it, rather than queueing an
  // item that would run without it.
  async function presetReferences(P, p) {
    if (!Array.isArray(p.refImages) || !p.refImages.length) return [];
    const assets = await P.resolveReferenceImages(p, typeof P.storageOp === 'function' ? P.storageOp() : undefined);
    return root.K4PresetReferences.payload(assets);
  }

  async function freeze(presetId) {
    const rt = runtime() || {};
    const body = has('generationPanelForZone') ? root.generationPanelForZone(0) : null;
    if (body && has('aiReadFields')) root.aiReadFields(body);
    const wf = has('aiWorkflowSnapshot') ? root.aiWorkflowSnapshot() : {};
    const config = Object.assign({}, rt, wf, { presetTitle: has('presetTitleNow') ? root.presetTitleNow() : str(rt.presetTitle), autoReturn: rt.autoReturn === true, layerType: settings().layerType });
    let refImages = Array.isArray(rt.refImages) ? clone(rt.refImages) : [];
    if (presetId) {
      const P = root.PRESETS;
      const p = P && typeof P.presetById === 'function' ? P.presetById(presetId) : null;
      if (!p) return null;
      Object.assign(config, {
        presetId: p.id, presetTitle: str(p.title), prompt: str(p.content), workflowPreset: p.workflow || p.forgeWorkflow ? clone(p) : null, preActionPreset: clone(p),
        workflowPresetId: p.workflow || p.forgeWorkflow ? p.id : '', workflowParameters: clone(p.parameters || {}), fieldHistorySnapshot: null,
      });
      refImages = await presetReferences(P, p);
    }
    const secrets = {};
    for (const f of SECRET_FIELDS) { if (config[f]) secrets[f] = str(config[f]); delete config[f]; }
    for (const k of Object.keys(config)) if (!root.K4BatchCore.FIELDS.includes(k)) delete config[k];
    return { config, refImages, secrets };
  }

  function capture(config) {
    return new Promise((resolve, reject) => {
      const go = () => {
        if (!has('aiCapture')) { reject(root.K4BatchCore.fail('Photoshop 链路不可用')); return; }
        root.aiCapture((cap) => {
          const snap = has('aiCaptureSnapshot') ? root.aiCaptureSnapshot(cap, config.antiMode) : cap;
          resolve(Object.assign({}, snap, { docWidth: cap && cap.docWidth, docHeight: cap && cap.docHeight }));
        }, config.antiMode, (result) => reject(root.K4BatchCore.fail(has('linkResultMessage') ? root.linkResultMessage(result) : '抓图失败')), { allowFullCanvas: !!config.autoFullCanvas });
      };
      const preset = config.preActionPreset || config.workflowPreset;
      const pre = root.K4PresetPreActions;
      if (preset && pre && typeof pre.beforeGenerate === 'function') Promise.resolve(pre.beforeGenerate(preset, null)).then(go, reject);
      else go();
    });
  }

  Q.configure({
    queue: () => (runtime() ? runtime().queue : []),
    setQueue: (list) => { const rt = runtime(); if (rt) rt.queue = list; },
    refresh: () => { if (has('aiRefreshInPlace')) root.aiRefreshInPlace(); },
    presets: () => {
      const P = root.PRESETS;
      if (!P || typeof P.presets !== 'function') return [];
      return P.presets().filter((p) => p && !p.hidden && (typeof P.visible !== 'function' || P.visible(p)) && ((p.kind || 'prompt') === 'prompt' || p.workflow || p.forgeWorkflow)).map((p) => ({ id: p.id, title: str(p.title) }));
    },
    freeze,
    remember: (id, keys) => remembered.set(id, keys),
    forget: (id) => remembered.delete(id),
    capture,
    credentials: () => {
      const s = settings();
      const rt = runtime() || {};
      return { connection: { baseUrl: rt.baseUrl, endpoint: rt.endpoint, comfyUrl: s.comfyUrl, runninghubUrl: s.runninghubUrl }, secrets: { apiKey: str(rt.apiKey), comfyKey: str(s.comfyKey), runninghubKey: str(s.runninghubKey) } };
    },
    taskId: () => (has('aiNewTaskId') ? root.aiNewTaskId('batch') : 'batch-' + Date.now().toString(36)),
    registerSecret: (taskId, keys) => { const m = keyMap(); if (m && keys && keys.apiKey) m.set(taskId, str(keys.apiKey)); },
    run: (options) => (has('aiRunQueue') ? root.aiRunQueue(options) : null),
    cancel: (taskId) => { if (has('aiCancelTask') && has('taskById')) { const t = (root.taskList || []).find((x) => x && x.taskId === taskId); if (t) root.aiCancelTask(t.id); } },
    confirm: async (title, body, detail) => {
      const D = root.K4Dialog || root.UIDialog;
      if (D && typeof D.confirm === 'function') return (await D.confirm({ title, body, detail, ok: '确认', cancel: '取消' })) === true;
      // The shell answers the page's own confirm() with a refusal, so without a dialog module
      // the question goes through the page's dialog kit, or a batch could never be started.
      const U = root.UI;
      if (U && typeof U.dialog === 'function') {
        return new Promise((resolve) => {
          const shown = U.dialog({ title, body, detail, confirm: '确认', cancel: '取消', onConfirm: () => resolve(true), onCancel: () => resolve(false) });
          if (!shown) resolve(false);
        });
      }
      return typeof root.confirm === 'function' ? root.confirm(title + '\n' + body + '\n' + detail) === true : false;
    },
    requireTerms: () => { const F = root.K4FirstRun; return F && typeof F.require === 'function' ? F.require() : true; },
    openTask: (taskId) => {
      const list = root.taskList || [];
      const i = list.findIndex((t) => t && t.taskId === taskId);
      if (i < 0 || !has('selectTask')) return false;
      root.selectTask(i);
      return true;
    },
    base64: (blob) => root.K4CreativeMedia.base64(blob),
  });
})(typeof window !== 'undefined' ? window : globalThis);
