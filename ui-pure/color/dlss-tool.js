/* K4DLSS — the detail upscaling tool ("DLSS 画质增强", original size): the capture of the
 * source, the task card that follows a run of K4DLSSRuntime, the local save and the record in
 * the run cache, the return to Photoshop into the recorded document and region, and the
 * optional local colour-corrected layer clipped on top. The tool strip drives it through
 * attach(); the older stand-alone panel (open) and the task cards (openTask) use the same state.
 *
 * Host (configure): bridge(action, params) → the link result; confirm(options) → true/false;
 * layerType(); autoReturn(); and from the main page the task card and storage services
 * (addTask, updateTask, persistTask, images, namespace, recordHistory). */
(function (root) {
  'use strict';

  const doc = root.document;
  const RT = () => root.K4DLSSRuntime;
  const PAID = ' · 已扣 1 通用积分';
  const IDLE = '原尺寸增强 · 1 通用积分';
  const RANGES = { intensity: [0, 1], localTone: [0, 1], localStruct: [0, 1], skin: [0, 2], smoothProtect: [0, 1], style: [0, 2], uiCorrection: [0, 1] };

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const messageOf = (e) => (e && e.message ? String(e.message) : str(e) || '未知错误');
  function fail(message, code) { const e = new Error(message); e.code = code || 'DLSS_FAILED'; return e; }

  let host = {};
  const listeners = new Set();
  const st = {
    source: null, preview: null, parameters: null, autoReturn: null,
    task: null, result: null, input: null, corrected: null, restored: false, sourceConfirmed: false,
    placedLayerId: null, correctedLayerId: null, placementPending: false, correctionPending: false,
    status: IDLE, busy: false, reported: null, epoch: 0,
  };
  let runner = null;

  function runtime() {
    if (runner || !RT()) return runner;
    runner = RT().create({
      get backend() { return host.backend || root.K4Backend; },
      capture: (source, tile) => bridge('ps.regions.capture', {
        docId: source.docId, selection: { left: tile.left, top: tile.top, right: tile.right, bottom: tile.bottom, width: tile.width, height: tile.height },
        expected: { name: source.docName, width: source.docWidth, height: source.docHeight }, maxEdge: 2048,
      }),
      confirm: (est) => ask({ title: '确认 DLSS 增强', body: '原尺寸增强 · ' + est.points + ' 通用积分', detail: '提交后扣费；失败、取消或未收到结果不自动退款。' }, true),
      started: (run) => onStarted(run),
      changed: (run) => onChanged(run),
      failed: (run, e) => onFailed(run, e),
      cancelled: () => onCancelled(),
      complete: (run) => save(run),
    });
    return runner;
  }
  const runState = () => (runner ? runner.state() : null);
  const live = () => { const r = runState(); return !!(r && r.live); };

  // ── host ───────────────────────────────────────────────────────────────────────────
  let watching = null;
  function configure(h) {
    host = isObj(h) ? h : {};
    // The strip's connection tag follows the sign-in.
    const b = host.backend || root.K4Backend;
    if (b && b !== watching && typeof b.onChange === 'function') { watching = b; b.onChange(() => emit()); }
  }
  async function bridge(action, params) {
    if (typeof host.bridge !== 'function') throw fail('Photoshop 联动没有接上，请重新打开软件');
    return host.bridge(action, params || {});
  }
  // The strip steps aside while a question is open, so the dialog is never under it.
  async function ask(options, hideStrip) {
    if (typeof host.confirm !== 'function') return false;
    const frames = hideStrip && doc ? Array.from(doc.querySelectorAll('.k4tw[data-tw-key="dlss"], .k4dl')) : [];
    for (const f of frames) f.classList.add('k4dl-aside');
    try { return !!(await host.confirm(options)); } finally { for (const f of frames) f.classList.remove('k4dl-aside'); }
  }
  // The settings' choice until the user flips the panel's own switch.
  const autoReturn = () => {
    if (st.autoReturn !== null) return st.autoReturn;
    try { return typeof host.autoReturn === 'function' && host.autoReturn() === true; } catch (_) { return false; }
  };
  const signedIn = () => { try { const b = host.backend || root.K4Backend; return !!(b && b.state().signedIn); } catch (_) { return false; } };
  const nsNow = () => { try { return typeof host.namespace === 'function' ? str(host.namespace()) : ''; } catch (_) { return ''; } };
  function report(e) {
    const E = root.ERR;
    if (!E || typeof E.report !== 'function') return;
    try { E.report('DLSS_FAILED', { message: messageOf(e), detail: str(e && e.code) }); } catch (_) { /* the outlet never throws back */ }
  }

  // ── snapshot and listeners ─────────────────────────────────────────────────────────
  function snapshot() {
    const r = runState();
    const isLive = !!(r && r.live);
    const busy = st.busy || !!(runner && runner.busy());
    const hasResult = !!st.result;
    const s = st.source;
    return {
      signedIn: signedIn(), busy, transferBusy: !!(runner && runner.busy()),
      stage: r ? r.stage : '', progress: r ? r.progress : (hasResult ? 100 : 0), paid: !!(r && r.paid), status: st.status,
      source: s ? { docName: s.docName, width: s.selection.width, height: s.selection.height, full: !!s.full } : null,
      hasResult, placed: !!st.placedLayerId, parameters: Object.assign({}, params()), autoReturn: autoReturn(),
      preview: st.preview ? Object.assign({}, st.preview) : null,
      canCapture: !busy && !isLive, canRun: !!s && !hasResult && !isLive && !busy, canResume: isLive && !busy, canCancel: isLive && !st.busy,
      canTransfer: hasResult && !busy && (!st.placedLayerId || colourLayerDue()),
      paramsLocked: busy || hasResult || isLive,
    };
  }
  function emit() { const s = snapshot(); for (const fn of Array.from(listeners)) { try { fn(s); } catch (_) { /* one view never stops the others */ } } }
  function status(text) { st.status = str(text); emit(); }
  function params() {
    if (!st.parameters) st.parameters = RT() ? RT().defaults() : { style: 0, scale: 1, intensity: 1, localTone: 1, localStruct: 1, skin: 1, smoothProtect: 0.6, uiCorrection: 0, colorMatch: false };
    return st.parameters;
  }

  // ── run notifications ──────────────────────────────────────────────────────────────
  function onStarted(run) {
    if (typeof host.addTask !== 'function') return;
    try {
      st.task = host.addTask({ label: 'DLSS 画质增强', source: run.source, sub: run.stage });
      if (st.task) st.task.storageNamespaceId = nsNow();
    } catch (_) { st.task = null; }
  }
  function updateTask(patch) { if (st.task && typeof host.updateTask === 'function') { try { host.updateTask(st.task, patch); } catch (_) { /* the card is the host's */ } } }
  function stageText(run) { return str(run.stage) + (run.paid ? PAID : ''); }
  function onChanged(run) {
    // Once saved the card shows the finished result; the acknowledgement after it is the run's own.
    if (!run.done && !run.cancelled && !run.saved) updateTask({ status: 'running', sub: run.stage, pct: run.progress });
    st.status = stageText(run);
    emit();
  }
  function onFailed(run, e) {
    st.status = messageOf(e);
    if (run.saved) updateTask({ status: 'done' });
    else updateTask({ status: 'failed', error: messageOf(e), errorCode: 'DLSS_FAILED' });
    if (!(st.task && st.task._errorReported)) report(e);
    if (st.task) st.task._errorReported = true;
    emit();
  }
  function onCancelled() {
    updateTask({ status: 'cancelled', sub: 'DLSS 已取消；已扣费用不自动退回' });
    status('DLSS 已取消；已扣费用不自动退回');
  }

  function toolParams() {
    return {
      parameters: Object.assign({}, params()), source: st.source ? JSON.parse(JSON.stringify(st.source)) : null,
      placementPending: st.placementPending, correctionPending: st.correctionPending, correctedLayer: st.correctedLayerId,
      placedLayer: st.placedLayerId,
    };
  }
  async function persist() {
    if (!st.task) return;
    st.task.toolParams = toolParams();
    if (typeof host.persistTask !== 'function') return;
    try { await host.persistTask(st.task); } catch (e) {
      throw fail(st.task.restoredFromCache ? 'DLSS 传回状态保存失败，已停止后续传回' : 'DLSS 本机缓存保存失败，服务器结果暂未确认删除，请恢复传输重试');
    }
  }
  const imagesApi = () => host.images || root.IMG || null;
  async function storeBlob(blob) {
    const I = imagesApi();
    if (!blob || !I || typeof I.putFromBlob !== 'function') return '';
    return str(await I.putFromBlob(blob, 'image/png'));
  }

  // The save the runtime waits for before it acknowledges the result to the worker.
  async function save(run) {
    const epoch = st.epoch;
    const w = run.source.selection.width, hgt = run.source.selection.height;
    const resultId = await storeBlob(run.result);
    const inputId = run.original ? await storeBlob(run.original) : '';
    if (epoch !== st.epoch) throw fail('账号已切换，原账号的 DLSS 操作已停止');
    st.result = run.result;
    st.input = run.original || null;
    st.placedLayerId = null;
    st.correctedLayerId = null;
    if (st.task) {
      Object.assign(st.task, { shots: [{ done: true, imgId: resultId }], outputs: resultId ? [resultId] : [], platformTaskId: run.taskId });
      if (inputId) st.task.sourceImgId = inputId;
      st.task.sourceDocId = run.source.docId;
      st.task.sourceDocName = run.source.docName;
      st.task.sourceSelection = Object.assign({}, run.source.selection);
    }
    updateTask({ status: 'done', pct: 100, sub: 'DLSS 原尺寸增强完成 · ' + w + ' × ' + hgt });
    await persist();
    setPreview(run.result, '增强结果 · ' + w + ' × ' + hgt);
    if (st.task && typeof host.recordHistory === 'function') { try { host.recordHistory(st.task); } catch (_) { /* the history is a view */ } }
  }
  function setPreview(blob, label) { st.preview = blob ? { blob, label } : null; }

  // ── capture ────────────────────────────────────────────────────────────────────────
  function releaseImages() {
    st.result = null;
    // The input belongs to a task once saved; only a loose one is dropped here.
    st.input = null;
    st.corrected = null;
    st.preview = null;
    st.task = null;
    st.placedLayerId = null;
    st.correctedLayerId = null;
    st.placementPending = false;
    st.correctionPending = false;
    st.restored = false;
    st.sourceConfirmed = false;
    if (runner) runner.invalidate();
  }
  function b64Blob(b64, mime) {
    const bin = root.atob(str(b64).replace(/^data:[^,]*,/, ''));
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return new Blob([out], { type: mime || 'image/png' });
  }
  async function guarded(fn) {
    if (st.busy || (runner && runner.busy())) throw fail('当前传输尚未结束', 'DLSS_BUSY');
    st.busy = true;
    emit();
    const epoch = st.epoch;
    try {
      return await fn(() => { if (epoch !== st.epoch) throw fail('账号已切换，原账号的 DLSS 操作已停止'); });
    } catch (e) {
      if (epoch === st.epoch) { st.status = messageOf(e); report(e); }
      throw e;
    } finally {
      if (epoch === st.epoch) { st.busy = false; emit(); }
    }
  }

  function captureCanvas() {
    return guarded(async (check) => {
      if (live()) throw fail('请先完成或取消当前 DLSS 任务');
      status('正在读取 Photoshop 整张画布');
      let info = null;
      try { info = await bridge('ps.doc.info', {}); } catch (e) { check(); throw e; }
      check();
      const id = info && (info.id !== undefined ? info.id : info.docId);
      if (!info || id === undefined || id === null || info.hasDoc === false) throw fail('Photoshop 里没有打开的文档');
      const name = str(info.name !== undefined ? info.name : info.docName), W = Number(info.width), H = Number(info.height);
      const whole = { left: 0, top: 0, right: W, bottom: H, width: W, height: H };
      const cap = await bridge('ps.regions.capture', { docId: id, expected: { id, name, width: W, height: H }, selection: whole, maxEdge: 256 });
      check();
      releaseImages();
      st.source = { docId: id, docName: name, docWidth: W, docHeight: H, selection: whole, full: true };
      if (cap && cap.imageBase64) setPreview(b64Blob(cap.imageBase64), '原图 · ' + W + ' × ' + H);
      status('整张画布已就绪 · ' + W + ' × ' + H);
      return st.source;
    });
  }
  function captureSelection() {
    return guarded(async (check) => {
      if (live()) throw fail('请先完成或取消当前 DLSS 任务');
      status('正在读取 Photoshop 选区');
      const cap = await bridge('ps.regions.capture', { maxEdge: 256 });
      check();
      const sel = cap && cap.selection;
      if (!isObj(sel)) throw fail('没有读到 Photoshop 选区');
      const s = { left: sel.left, top: sel.top, right: sel.right, bottom: sel.bottom, width: sel.width !== undefined ? sel.width : sel.right - sel.left, height: sel.height !== undefined ? sel.height : sel.bottom - sel.top };
      releaseImages();
      st.source = { docId: cap.docId, docName: str(cap.docName), docWidth: cap.docWidth, docHeight: cap.docHeight, selection: s, full: false };
      if (cap.imageBase64) setPreview(b64Blob(cap.imageBase64), '原图 · ' + s.width + ' × ' + s.height);
      status('选区已就绪');
      return st.source;
    });
  }

  // ── run ────────────────────────────────────────────────────────────────────────────
  async function afterRun(p) {
    const epoch = st.epoch;
    emit();
    let out;
    try { out = await p; } catch (e) { emit(); throw e; }
    if (epoch !== st.epoch) return out;
    const r = runState();
    if (out && out.done) {
      st.status = '已完成' + (r && r.paid ? PAID : '');
      emit();
      if (autoReturn()) { try { await transfer(); } catch (_) { /* transfer reports itself */ } }
    } else emit();
    return out;
  }
  function start() {
    const R = runtime();
    if (!R) return Promise.reject(fail('DLSS 模块没有加载，请重新打开软件。'));
    if (st.busy) return Promise.reject(fail('当前传输尚未结束', 'DLSS_BUSY'));
    if (!st.source) return Promise.reject(fail('先抓取 Photoshop 画布或选区'));
    if (st.result) return Promise.reject(fail('这次已经有增强结果：重新抓取后再开始'));
    let p;
    try { p = R.start(st.source, params()); } catch (e) { p = Promise.reject(e); }
    p.catch((e) => { if (!st.task || !st.task._errorReported) { st.status = messageOf(e); report(e); emit(); } });
    return afterRun(p);
  }
  function resume() {
    const R = runtime();
    if (!R) return Promise.reject(fail('DLSS 模块没有加载，请重新打开软件。'));
    return afterRun(R.resume());
  }
  async function cancel() {
    const R = runtime();
    if (!R) return false;
    try { return await R.cancel(); } catch (e) { status(messageOf(e)); report(e); throw e; }
  }

  // A colour layer whose clip was never confirmed is still due: the next return asks first.
  const colourLayerDue = () => !!params().colorMatch && (!st.correctedLayerId || st.correctionPending);

  // ── return to Photoshop ────────────────────────────────────────────────────────────
  async function decode(blob) {
    const bmp = await root.createImageBitmap(blob);
    const c = doc.createElement('canvas');
    c.width = bmp.width; c.height = bmp.height;
    const g = c.getContext('2d');
    g.drawImage(bmp, 0, 0);
    const d = g.getImageData(0, 0, bmp.width, bmp.height);
    return { data: new Uint8Array(d.data.buffer), width: d.width, height: d.height };
  }
  async function encode(img) {
    const c = doc.createElement('canvas');
    c.width = img.width; c.height = img.height;
    c.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(img.data.buffer, img.data.byteOffset, img.data.byteLength), img.width, img.height), 0, 0);
    return new Promise((res, rej) => c.toBlob((b) => (b ? res(b) : rej(fail('本机校色未返回结果，增强图层已经保留'))), 'image/png'));
  }
  async function blobBase64(blob) { return RT().base64(new Uint8Array(await blob.arrayBuffer())); }
  const layerType = () => { try { return str(typeof host.layerType === 'function' ? host.layerType() : '') || 'smartObject'; } catch (_) { return 'smartObject'; } };

  function transfer() {
    return guarded(async (checkAccount) => {
      const task = st.task;
      const check = () => { checkAccount(); if (task && task._taskClosed) throw fail('本次任务已移除，已停止操作'); };
      check();
      if (!st.result || !st.source) throw fail('还没有可以传回的增强结果');
      const s = st.source;
      if (st.restored && !st.sourceConfirmed) {
        const ok = await ask({ title: '确认来源文档', body: '此结果来自本机历史：' + s.docName, detail: '请确认当前同名、同尺寸文档就是原始文档，确认后再传回。' });
        check();
        if (!ok) { st.status = '已取消传回'; return false; }
        st.sourceConfirmed = true;
      }
      const list = await bridge('ps.doc.listOpen', {});
      check();
      const docs = list && Array.isArray(list.documents) ? list.documents : [];
      const same = docs.some((d) => str(d.id !== undefined ? d.id : d.docId) === str(s.docId) && str(d.name !== undefined ? d.name : d.docName) === s.docName
        && Number(d.width) === s.docWidth && Number(d.height) === s.docHeight);
      if (!same) throw fail('来源文档已关闭、更名或改变尺寸，已阻止传回');
      if (!st.placedLayerId) {
        if (st.placementPending) {
          const again = await ask({ title: '确认是否重新传回', body: '上次传回没有完整回执，Photoshop 中可能已经有增强图层。', detail: '请先检查来源文档。确认重新传回会再创建一个图层，不会重新生成或扣费。', confirm: '重新传回' });
          check();
          if (!again) { st.status = '已取消传回'; return false; }
        }
        st.placementPending = true;
        await persist();
        check();
        const placed = await bridge('ps.layer.place', { imageBase64: await blobBase64(st.result), targetDocId: s.docId, targetSelection: Object.assign({}, s.selection), strictTarget: true, layerType: layerType() });
        check();
        const layerId = placed && placed.layerId;
        if (layerId === undefined || layerId === null || layerId === '') throw fail('Photoshop 未返回图层编号，请检查后再操作，避免重复传回');
        st.placedLayerId = layerId;
        st.placementPending = false;
        if (st.task) { st.task.returnState = 'done'; st.task.placedLayers = [{ shot: 0, layerId }]; }
        updateTask({ returnState: 'done' });
        await persist();
        check();
      }
      if (colourLayerDue()) await correctedLayer(check);
      st.status = '已传回 Photoshop' + (st.correctedLayerId && !st.correctionPending ? ' · 精准校色层已剪贴' : '');
      return true;
    });
  }

  async function correctedLayer(check) {
    const s = st.source;
    st.status = '正在本机校色（混合判据）';
    emit();
    if (!st.corrected) {
      if (!st.input) throw fail('本机校色原图已不可用，增强图层已经保留');
      const M = root.MATCHENGINE;
      if (!M || typeof M.process !== 'function') throw fail('本机校色未返回结果，增强图层已经保留');
      const out = await M.process(await decode(st.result), await decode(st.input), { align: false, alignMode: 'off', color: true, colorMatch: true, detailBoost: false, method: 'hybrid', tier: 3 });
      check();
      if (out && Array.isArray(out.notes) && out.notes.length) { try { root.console.info('[DLSS 校色] ' + out.notes.join('；')); } catch (_) { /* no console */ } }
      if (!out || !out.img) throw fail('本机校色未返回结果，增强图层已经保留');
      st.corrected = await encode(out.img);
      check();
    }
    if (st.correctionPending) {
      const again = await ask({ title: '确认是否重新传回校色层', body: '上次校色层传回没有完整回执。', detail: '请先检查增强图层上方是否已有校色层。确认后会再创建一个图层。', confirm: '重新传回校色层' });
      check();
      if (!again) return;
    }
    st.correctionPending = true;
    await persist();
    check();
    const r = await bridge('ps.layer.placeClipped', { imageBase64: await blobBase64(st.corrected), targetDocId: s.docId, targetLayerId: st.placedLayerId, targetSelection: Object.assign({}, s.selection), layerType: layerType(), name: 'DLSS 精准校色' });
    check();
    const id = r && r.layerId;
    if (id !== undefined && id !== null && id !== '') { st.correctedLayerId = id; await persist(); }
    if (!(r && r.moved === true && r.clipped === true)) {
      throw fail('校色图层未能正确剪贴，请检查 Photoshop；已保留实际生成的图层，避免重复贴回');
    }
    st.correctionPending = false;
    await persist();
  }

  // ── tasks ──────────────────────────────────────────────────────────────────────────
  async function openTask(task) {
    const t = isObj(task) ? task : null;
    try {
      if (!t) throw fail('此任务没有可恢复的本机结果；未完成的传输仅能在原登录会话中继续');
      if (t.storageNamespaceId && t.storageNamespaceId !== nsNow()) throw fail('任务属于其他账号，无法读取');
      if (live() && (!st.task || st.task !== t)) throw fail('请先完成或取消当前 DLSS 任务');
      if (st.task === t) { show(); return true; }
      const tp = isObj(t.toolParams) ? t.toolParams : null;
      const resultId = t.outputs && t.outputs[0];
      const I = imagesApi();
      if (!tp || !tp.source || !resultId || !I || typeof I.fullBytes !== 'function') throw fail('此任务没有可恢复的本机结果；未完成的传输仅能在原登录会话中继续');
      const blobOf = (id) => Promise.resolve(I.fullBytes(id)).then((buf) => (buf ? new Blob([buf], { type: 'image/png' }) : null), () => null);
      const result = await blobOf(resultId);
      if (!result) throw fail('此任务没有可恢复的本机结果；未完成的传输仅能在原登录会话中继续');
      const input = t.sourceImgId ? await blobOf(t.sourceImgId) : null;
      if (runner) runner.invalidate();
      st.source = JSON.parse(JSON.stringify(tp.source));
      st.parameters = Object.assign(params(), tp.parameters || {});
      st.task = t;
      st.result = result;
      st.input = input || null;
      st.corrected = null;
      st.placedLayerId = tp.placedLayer !== undefined && tp.placedLayer !== null ? tp.placedLayer : (Array.isArray(t.placedLayers) && t.placedLayers[0] ? t.placedLayers[0].layerId : null);
      st.correctedLayerId = tp.correctedLayer !== undefined ? tp.correctedLayer : null;
      st.placementPending = !!tp.placementPending;
      st.correctionPending = !!tp.correctionPending;
      st.restored = true;
      st.sourceConfirmed = false;
      setPreview(result, '增强结果 · ' + st.source.selection.width + ' × ' + st.source.selection.height);
      st.status = '本机增强结果';
      emit();
      show();
      return true;
    } catch (e) {
      status(messageOf(e));
      report(e);
      return false;
    }
  }
  function show() {
    const W = root.K4ToolWorkbench;
    if (W && typeof W.open === 'function' && W.canOpen && W.canOpen()) { if (W.open('dlss')) return; }
    open();
  }

  // ── the workbench session ──────────────────────────────────────────────────────────
  function setParam(key, value) {
    const k = str(key);
    if (snapshot().paramsLocked) return false;
    const p = params();
    if (k === 'colorMatch') p.colorMatch = value === true || value === 1 || value === '1';
    else if (RANGES[k]) {
      let n = Number(value);
      if (!Number.isFinite(n)) return false;
      n = Math.min(RANGES[k][1], Math.max(RANGES[k][0], n));
      p[k] = k === 'style' || k === 'uiCorrection' ? Math.round(n) : n;
    } else return false;
    emit();
    return true;
  }
  function attach() {
    return Object.freeze({
      snapshot,
      subscribe(fn) { if (typeof fn !== 'function') return () => {}; listeners.add(fn); try { fn(snapshot()); } catch (_) { /* a view */ } return () => listeners.delete(fn); },
      setParam, setAutoReturn: (flag) => { st.autoReturn = !!flag; emit(); },
      capture: captureCanvas, start, resume, cancel, transfer,
    });
  }
  function state() { return Object.assign(snapshot(), { run: runState() }); }

  // ── the stand-alone panel ──────────────────────────────────────────────────────────
  let panel = null;
  const SLIDERS = [['intensity', '处理强度', 1], ['localTone', '本地色调', 1], ['localStruct', '本地结构', 1], ['skin', '皮肤质感', 2], ['smoothProtect', '平滑区保护', 1]];
  function el(tag, cls, parent, text) { const n = doc.createElement(tag); if (cls) n.className = cls; if (text !== undefined) n.textContent = text; if (parent) parent.appendChild(n); return n; }
  function open() {
    if (panel || !doc || !doc.body) return !!panel;
    const session = attach();
    const back = el('div', 'k4dl-back', doc.body);
    const box = el('div', 'k4dl', back);
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-label', 'DLSS 画质增强');
    el('h3', 'k4dl-title', box, 'DLSS 画质增强 · 原尺寸增强');
    const grid = el('div', 'k4dl-grid', box);
    const pv = el('div', 'k4dl-preview', grid);
    const col = el('div', 'k4dl-col', grid);
    const inputs = {};
    for (const [k, label, max] of SLIDERS) {
      const row = el('label', 'k4dl-row', col);
      el('span', '', row, label);
      const i = el('input', '', row);
      Object.assign(i, { type: 'range', min: '0', max: String(max), step: '0.01' });
      const out = el('output', '', row);
      i.addEventListener('input', () => { session.setParam(k, Number(i.value)); });
      inputs[k] = [i, out];
    }
    const srow = el('label', 'k4dl-row', col);
    el('span', '', srow, '渲染风格');
    const style = el('select', '', srow);
    ['默认', '自然', '电影'].forEach((t, v) => { el('option', '', style, t).value = String(v); });
    style.addEventListener('change', () => session.setParam('style', Number(style.value)));
    // The strip's switch (tool-workbench.css), its name before it as in the strip: the browser's
    // own box looked foreign beside the sliders.
    const check = (label, fn) => { const r = el('label', 'k4dl-row', col); el('span', '', r, label); const c = el('input', 'k4tw-check', r); c.type = 'checkbox'; c.addEventListener('change', () => fn(c.checked)); return c; };
    const ui = check('文字/UI 矫正', (v) => session.setParam('uiCorrection', v ? 1 : 0));
    const cm = check('精准校色图层', (v) => session.setParam('colorMatch', v));
    const ar = check('完成后传回', (v) => session.setAutoReturn(v));
    const bar = el('div', 'k4dl-bar', box);
    const fill = el('div', 'k4dl-fill', bar);
    const stat = el('div', 'k4dl-status', box);
    stat.setAttribute('role', 'status');
    const btns = el('div', 'k4dl-btns', box);
    // The page's own buttons (ui-main/css/01-base.css), the run as its one primary, as the strip has it.
    const act = (label, fn, cls) => { const b = el('button', cls || 'k4-btn', btns, label); b.type = 'button'; b.addEventListener('click', () => { Promise.resolve().then(fn).catch(() => {}); }); return b; };
    const bCap = act('抓取选区', captureSelection);
    const bRun = act('开始增强', () => session.start(), 'k4-btn k4-btn-primary');
    const bRes = act('恢复传输', () => session.resume());
    const bCan = act('取消任务', () => session.cancel());
    const bTr = act('传回 Photoshop', () => session.transfer());
    const bClose = act('关闭', () => close());
    let url = '';
    let shownBlob = null;
    const paint = (s) => {
      for (const [k, [i, out]] of Object.entries(inputs)) { if (doc.activeElement !== i) i.value = String(s.parameters[k]); out.textContent = Number(s.parameters[k]).toFixed(2); i.disabled = s.paramsLocked; }
      style.value = String(s.parameters.style); style.disabled = s.paramsLocked;
      ui.checked = !!s.parameters.uiCorrection; ui.disabled = s.paramsLocked;
      cm.checked = !!s.parameters.colorMatch; cm.disabled = s.paramsLocked;
      ar.checked = !!s.autoReturn;
      fill.style.width = Math.max(0, Math.min(100, Number(s.progress) || 0)) + '%';
      stat.textContent = s.status;
      bCap.disabled = !s.canCapture; bRun.disabled = !s.canRun; bRes.disabled = !s.canResume; bCan.disabled = !s.canCancel; bTr.disabled = !s.canTransfer;
      bTr.textContent = s.placed ? '已传回到 PS' : '传回 Photoshop';
      const blob = s.preview && s.preview.blob;
      if (blob !== shownBlob) {
        shownBlob = blob;
        if (url) root.URL.revokeObjectURL(url);
        url = blob ? root.URL.createObjectURL(blob) : '';
        pv.textContent = '';
        if (url) { const img = el('img', '', pv); img.alt = s.preview.label; img.src = url; el('div', 'k4dl-label', pv, s.preview.label); }
      }
    };
    const off = session.subscribe(paint);
    panel = { back, close: () => { off(); if (url) root.URL.revokeObjectURL(url); back.remove(); } };
    void bClose;
    return true;
  }
  function close() {
    if (!panel) return true;
    if (runner && runner.busy()) { status('传输仍在进行，可取消后关闭'); return false; }
    panel.close();
    panel = null;
    return true;
  }

  // A new account never sees the old one's run, images or panel.
  function onAccount() {
    const stopped = live() || st.busy || !!(runner && runner.busy());
    st.epoch += 1;
    if (runner) runner.invalidate();
    releaseImages();
    st.source = null;
    st.busy = false;
    st.status = stopped ? '账号已切换，已停止原账号的处理' : IDLE;
    if (panel) { panel.close(); panel = null; }
    emit();
  }
  if (root.addEventListener) root.addEventListener('lumivander:storage-context', onAccount);

  root.K4DLSS = Object.freeze({ configure, open, openTask, attach, close, state });
})(window);
