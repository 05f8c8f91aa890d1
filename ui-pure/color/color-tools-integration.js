/* The colour tools' host: connects K4ColorTools to the main page — the Photoshop link (native
 * size captures, the open-document check, placing and layer properties), the generation flow
 * for AI grading (its immediate generation, cost question, task cancel and the run cache) and
 * the page's dialogs. Loaded after the main script, whose bindings it reads by name. */
(function (root) {
  'use strict';
  const C = root.K4ColorTools;
  if (!C) return;
  const has = (name) => typeof root[name] === 'function';
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const fail = (m, code) => Object.assign(new Error(str(m) || '执行失败'), { code: code || 'COLOR_TOOL_FAILED' });
  const runtime = () => (typeof aiRuntime !== 'undefined' ? aiRuntime : root.aiRuntime || {}); // eslint-disable-line no-undef
  const settings = () => (typeof settingsRuntime !== 'undefined' && settingsRuntime ? settingsRuntime : {}); // eslint-disable-line no-undef
  const keyMap = () => (typeof aiSessionSecrets !== 'undefined' ? aiSessionSecrets : root.aiSessionSecrets || null); // eslint-disable-line no-undef
  const services = () => (typeof hostServices !== 'undefined' ? hostServices : null); // eslint-disable-line no-undef

  async function link(action, params) {
    if (!has('linkOnce')) throw fail('Photoshop 链路不可用');
    const r = await root.linkOnce(action, params);
    if (!r || r.ok !== true) throw fail(str(r && r.error) || '执行失败', str(r && r.code) || 'COLOR_TOOL_FAILED');
    return isObj(r.data) ? r.data : {};
  }
  function blobOf(base64, mime) {
    const t = str(base64);
    const raw = root.atob(/^data:/i.test(t) ? t.slice(t.indexOf(',') + 1) : t);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return new root.Blob([bytes], { type: mime || 'image/png' });
  }
  async function base64Of(blob) {
    const u8 = new Uint8Array(await blob.arrayBuffer());
    let s = '';
    for (let i = 0; i < u8.length; i += 32768) s += String.fromCharCode.apply(null, u8.subarray(i, i + 32768));
    return root.btoa(s);
  }
  const layerType = () => str(settings().layerType) || 'smartObject';

  async function confirm(title, body, detail) {
    const S = services();
    if (S && typeof S.confirm === 'function') return (await S.confirm({ title, body, detail, confirm: '确认', cancel: '取消' })) === true;
    return false;
  }

  async function capture(options) {
    const o = options || {};
    const d = await link('ps.selection.capture', { allowFullCanvas: !!o.allowFullCanvas, maxResolution: 999999 });
    const snap = has('aiCaptureSnapshot') ? root.aiCaptureSnapshot(d, 0) : d;
    let info = {};
    try { info = await link('ps.doc.info', {}); } catch (_) { info = {}; }
    const layer = info.activeLayer && Number(info.activeLayer.id);
    const image = str(d.sourceImageBase64) || str(d.imageBase64) || str(d.inputImageBase64);
    if (!image) throw fail('抓回来的数据里没有图片');
    return {
      blob: blobOf(image, str(d.mime) || 'image/png'), width: Number(d.width) || 0, height: Number(d.height) || 0,
      target: {
        docId: snap.docId, docName: snap.docName, docWidth: Number(d.docWidth) || 0, docHeight: Number(d.docHeight) || 0,
        selection: snap.selection, capturedAt: snap.capturedAt, activeLayerId: Number.isInteger(layer) && Number(info.docId) === Number(snap.docId) ? layer : undefined,
      },
    };
  }

  async function validateTarget(target) {
    const d = await link('ps.doc.listOpen', {});
    const docs = Array.isArray(d.documents) ? d.documents : [];
    const t = target || {};
    return docs.some((x) => Number(x.docId) === Number(t.docId) && str(x.docName) === str(t.docName)
      && (!t.docWidth || Number(x.width) === Number(t.docWidth)) && (!t.docHeight || Number(x.height) === Number(t.docHeight)));
  }

  // The terms of first use, asked through the one gate every paid start goes through.
  function termsAccepted() { const F = root.K4FirstRun; return F && typeof F.require === 'function' ? F.require() : true; }

  function pointsFor() {
    const rt = runtime();
    const P = root.K4AjiPrices;
    const row = P && typeof P.priceFor === 'function' ? P.priceFor(rt.model, rt.size) : null;
    return row && Number(row.price) > 0 ? Number(row.price) : 0;
  }

  async function generate(request) {
    const r = request || {};
    if (!(await termsAccepted())) throw fail('需要先同意使用条款');
    r.check();
    const input = await base64Of(r.input);
    const refs = r.reference ? [{ imageBase64: await base64Of(r.reference), mime: r.reference.type || 'image/png', name: '调色参考 A' }] : [];
    const taskId = has('aiNewTaskId') ? root.aiNewTaskId('colorgrade') : 'colorgrade-' + Date.now().toString(36);
    await r.setTaskId(taskId);
    r.check();
    const points = pointsFor();
    const ok = await r.outside(() => (services() && typeof services().confirm === 'function'
      ? services().confirm({ title: '确认 AI 调色', body: '使用当前生成模型 · 1 张 · ' + points + ' 积分', detail: '提交即扣本次费用，失败不自动退款；结果以工作面指定的混合模式传回。', confirm: '确认并生成', cancel: '取消' })
      : false));
    if (ok !== true) throw fail('已取消 AI 调色');
    r.check();
    const rt = runtime();
    const job = r.job || {};
    const t = job.target || {};
    // The current generation settings as the immediate generation freezes them.
    const req = Object.assign({}, rt, has('aiWorkflowSnapshot') ? root.aiWorkflowSnapshot() : {}, {
      taskId, colorToolRunId: str(job.runId), presetTitle: 'AI 调色', prompt: str(job.prompt), batch: 1, aspectRatio: '1:1', antiMode: 0,
      autoReturn: false, refImages: refs, referenceAssets: undefined, preserveGeneratedAppearance: true,
      captureSnapshot: {
        docId: t.docId, docName: t.docName, selection: t.selection, imageBase64: input, inputImageBase64: input, sourceImageBase64: input,
        mime: 'image/png', width: job.edge, height: job.edge, hasSelection: true, antiMode: 0, capturedAt: Date.now(),
      },
    });
    for (const k of ['activeTasks', 'logs', 'queue', 'outputs', 'errors']) delete req[k];
    const m = keyMap();
    if (m && rt.apiKey) m.set(taskId, str(rt.apiKey));
    if (!has('aiGenerateNow')) throw fail('生成流程没有加载');
    const result = await root.aiGenerateNow(req, { autoReturn: false, guard: () => r.check() });
    const task = has('taskById') ? root.taskById(taskId) : null;
    if (task && has('historyRecordTask')) { try { root.historyRecordTask(task); } catch (_) { /* the history catches up */ } }
    const res = result && typeof result === 'object' ? result : {};
    const imgs = (Array.isArray(res.results) ? res.results : []).filter((x) => x && x.imgId);
    if (!res.ok || !imgs.length) throw fail(str(res.error) || '没有返回调色图像');
    const IMG = root.IMG;
    const out = [];
    for (const x of imgs) out.push(await (await root.fetch(await IMG.fullUrl(x.imgId))).blob());
    return out;
  }

  C.configure({
    defaults: () => ({ autoReturn: settings().autoReturn === true }),
    confirm,
    capture,
    generate,
    cancel: (taskId) => { const t = has('taskById') ? root.taskById(taskId) : null; if (t && has('aiCancelTask')) root.aiCancelTask(t.id); },
    validateTarget,
    async place(asset, target) {
      return link('ps.layer.place', {
        imageBase64: await base64Of(asset.full), targetDocId: target.docId, targetSelection: target.selection, strictTarget: true, antiMode: 0, layerType: layerType(),
      });
    },
    async placeClipped(asset, target, layerId, blendMode) {
      return link('ps.layer.placeClipped', {
        imageBase64: await base64Of(asset.full), targetDocId: target.docId, targetSelection: target.selection, targetLayerId: layerId,
        blendMode: blendMode || 'normal', layerType: layerType(), strictTarget: true,
      });
    },
    properties: (receipt, changes) => link('ps.layer.properties', Object.assign({ docId: receipt.docId, layerId: receipt.layerId }, changes || {})),
    transferred(taskId, receipt, index) {
      const t = has('taskById') ? root.taskById(taskId) : null;
      if (!t) return;
      const byShot = Object.assign({}, t.psLayerByShot || {}, { [index]: receipt.layerId });
      const ids = (Array.isArray(t.psLayerIds) ? t.psLayerIds : []).concat([receipt.layerId]);
      if (has('updateTask')) root.updateTask(t.id, { psLayerByShot: byShot, psLayerIds: ids, psDocId: receipt.docId, returnState: 'done' });
      if (has('cachePersistTask')) { try { root.cachePersistTask(t); } catch (_) { /* the run cache catches up */ } }
    },
  });
})(typeof window !== 'undefined' ? window : globalThis);
