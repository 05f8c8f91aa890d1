/* K4SeamReview — the retouch-trace review of the whole canvas of the current Photoshop
 * document: capture over the link, analysis in a page worker ("seam-review-worker", with the
 * seam, precision and fusion detectors), one transparent annotation layer per finding inside
 * one group, and jumps that make Photoshop show only one finding. Findings are review aids,
 * not verdicts; nothing leaves the machine. The tool strip and the preset interface draw its
 * list from subscribe/snapshot. */
(function (root) {
  'use strict';

  const MAX_CANDIDATES = 48;
  const SCAN_LIMIT_MS = 120000;
  const MANIFEST_TTL_MS = 15 * 60 * 1000;
  const T = {
    initial: '整张画布 · AI 修图痕迹检测 · 独立透明标注层',
    preparing: '正在准备新的 AI 修图痕迹检测…',
    noBridge: 'AI 修图痕迹检测工具没有完成加载，请重新打开软件',
    stale: '账号已切换，本次检查停止；若已提交传回，请检查原文档图层面板',
    capture: '1/3 正在读取当前 Photoshop 文档的整张画布…',
    scan: '2/3 正在本机检测 AI 修图痕迹，界面仍可操作；请暂时不要修改原画布…',
    scanTimeout: '本机检查超过两分钟，已停止；可关闭其他大型任务后重试',
    badResult: '检测结果格式不正确，未传回图层',
    empty: '本次未发现疑似 AI 修图痕迹，没有新增空图层。这不代表画面一定没有修图痕迹。',
    apply: '3/3 正在向原 Photoshop 文档添加透明标注层…',
    noPlaced: '未收到 Photoshop 的成功回执，请检查图层面板后再操作',
    note: '若已进入传回，请先检查 Photoshop 图层面板，避免重复添加。',
    workerStart: 'AI 修图痕迹检测后台线程无法运行，请重新启动新版软件',
    workerEmpty: 'AI 修图痕迹检测算法未返回结果',
    accountCleared: '账号已切换，旧的 AI 修图痕迹检测结果已清除',
    accountStopped: '账号已切换，本次 AI 修图痕迹检测停止',
    missing: '没有找到这个检测候选，可能已经重新检测',
    missingFocus: '没有找到这个检测候选，可能已经重新检测或结果已过期',
    older: '检测结果已经更新，请重新检测后再定位',
    expired: '这份检测结果已过期，请重新检测后再定位',
    oldPlugin: '这一条没有单独的痕迹图层（联动插件是旧版），请 Reload 联动插件后重新检测',
    noGroup: '还没有可恢复的痕迹标注组，请先检测',
    jumpFailed: 'Photoshop 没有完成跳转',
    showFailed: 'Photoshop 没有完成显示',
    focusFailed: 'Photoshop 没有完成区域定位',
  };
  const REASONS = {
    DOCUMENT_CLOSED: '检测的那个 Photoshop 文档已经关闭，请重新打开后再检测',
    NOT_ACTIVE_DOCUMENT: '检测的文档不是当前文档，请先切回那个文档',
    SOLO_LAYER_MISSING: '这一条的痕迹图层已被删除，请重新检测',
    SOLO_NOT_IN_CONTAINER: '这一条的痕迹图层被移出了标注组，请把它放回组里或重新检测',
    GROUP_MISSING: '「AI修图痕迹检测标注」组已被删除，请重新检测',
    NOTHING_IN_GROUP: '标注组里已经没有这次的痕迹图层了，请重新检测',
    NO_TARGET: '这次检测结果没有可用的痕迹图层',
  };

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const messageOf = (e) => (e && e.message ? String(e.message) : str(e) || '未知错误');
  const two = (n) => String(n).padStart(2, '0');
  const hasId = (v) => v !== undefined && v !== null && v !== '';
  function fail(message, code) { const e = new Error(message); e.code = code || 'SEAM_REVIEW_FAILED'; return e; }
  function report(code, message, context) {
    const E = root.ERR;
    if (E && typeof E.report === 'function') { try { E.report(code, { message, context: context || {} }); } catch (_) { /* the outlet never throws back */ } }
  }

  let host = null;
  let busy = false;
  let runSeq = 0;
  let epoch = 0;
  let scanning = null; // { cancel(error) } of the running worker
  let jumping = false;
  let queued = null;
  let focusing = false;
  const listeners = new Set();
  const blank = () => ({
    phase: 'idle', message: T.initial, candidates: [], analysisId: null, manifest: null, reviewItems: [], precisionCandidates: [], seamCandidates: [], stats: null,
    focusBusy: false, selectedCandidateId: null, soloCandidateId: null, focusResult: null, focusError: null,
  });
  let state = blank();

  function snapshot() {
    return Object.assign({}, state, { busy, candidates: state.candidates.map((c) => Object.assign({}, c)), manifest: state.manifest ? Object.assign({}, state.manifest) : null });
  }
  function set(patch) {
    Object.assign(state, patch || {});
    const s = snapshot();
    for (const fn of Array.from(listeners)) { try { fn(s); } catch (_) { /* one listener never stops another */ } }
  }
  function subscribe(fn) {
    if (typeof fn !== 'function') return () => {};
    listeners.add(fn);
    try { fn(snapshot()); } catch (_) { /* as above */ }
    return () => { listeners.delete(fn); };
  }

  // The account scope: the page's storage context with the online session's version.
  function scopeKey() {
    let ctx = '';
    let session = '';
    try { const S = root.LUMIVANDER_STORAGE; ctx = S && typeof S.namespaceId === 'function' ? S.namespaceId() : ''; } catch (_) { ctx = ''; }
    try { const B = root.K4Backend; const st = B && typeof B.state === 'function' ? B.state() : null; session = st ? str(st.sessionVersion) : ''; } catch (_) { session = ''; }
    return ctx + '|' + session;
  }

  function bridge() { return host && typeof host.bridge === 'function' ? host.bridge : null; }
  function scriptBase() {
    const cur = root.document && root.document.currentScript;
    return cur && cur.src ? cur.src : '';
  }
  const BASE = scriptBase();
  function newWorker() {
    if (host && typeof host.createWorker === 'function') return host.createWorker();
    const base = BASE || (root.location ? new URL('color/seam-review.js', root.location.href).href : 'color/seam-review.js');
    return new root.Worker(new URL('seam-review-worker.js', base).href);
  }

  function analyse(capture) {
    return new Promise((resolve, reject) => {
      let w = null;
      try { w = newWorker(); } catch (_) { w = null; }
      if (!w || typeof w.postMessage !== 'function') { reject(fail(T.workerStart)); return; }
      let done = false;
      const finish = (fn, v) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        scanning = null;
        try { w.terminate(); } catch (_) { /* gone already */ }
        fn(v);
      };
      const timer = setTimeout(() => finish(reject, fail(T.scanTimeout, 'SEAM_REVIEW_TIMEOUT')), SCAN_LIMIT_MS);
      scanning = { cancel: (e) => finish(reject, e) };
      w.onmessage = (ev) => {
        const m = ev ? ev.data : null;
        if (!m || typeof m !== 'object') finish(reject, fail(T.workerEmpty));
        else if (m.ok === false) finish(reject, fail(str(m.error) || T.workerEmpty));
        else finish(resolve, m);
      };
      w.onerror = (ev) => {
        if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
        finish(reject, fail(T.workerStart));
      };
      try { w.postMessage(capture); } catch (e) { finish(reject, fail(messageOf(e))); }
    });
  }

  function regionOf(item, docW, docH) {
    let l, t, r, b;
    if (item.line && !(item.width > 0 && item.height > 0 && item.geometry !== 'line')) {
      const ln = item.line;
      l = Math.min(ln.x0, ln.x1); r = Math.max(ln.x0, ln.x1); t = Math.min(ln.y0, ln.y1); b = Math.max(ln.y0, ln.y1);
    } else { l = Number(item.x); t = Number(item.y); r = l + Number(item.width); b = t + Number(item.height); }
    if (![l, t, r, b].every(Number.isFinite)) return null;
    // A line has no width: it still covers the pixel column it runs along.
    if (r <= l) r = l + 1;
    if (b <= t) b = t + 1;
    const left = Math.max(0, Math.min(docW, l)), top = Math.max(0, Math.min(docH, t));
    const right = Math.max(0, Math.min(docW, r)), bottom = Math.max(0, Math.min(docH, b));
    if (!(right > left && bottom > top)) return null;
    return { left, top, right, bottom, width: right - left, height: bottom - top };
  }

  function candidatesOf(items, analysisId, docW, docH) {
    const out = [];
    items.slice(0, MAX_CANDIDATES).forEach((it, i) => {
      const region = regionOf(it || {}, docW, docH);
      if (!region) return;
      out.push({
        id: hasId(it.id) ? analysisId + ':' + it.id : 'candidate-' + (i + 1), analysisId, index: i + 1, type: str(it.type) || 'review',
        label: str(it.label) || '需要人工复核', priority: str(it.priority) || 'review', region,
        anchor: { x: Math.round((region.left + region.right) / 2), y: Math.round((region.top + region.bottom) / 2) },
        evidence: it.evidence || null, geometry: it.geometry || null, sourceId: hasId(it.id) ? String(it.id) : null,
      });
    });
    return out;
  }

  async function run() {
    if (busy) return { ok: false, busy: true };
    busy = true;
    const mySeq = ++runSeq;
    const requestKey = 'seam-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 10);
    queued = null;
    const scope = scopeKey();
    const myEpoch = epoch;
    let phase = 'capture';
    set(Object.assign(blank(), { message: T.preparing }));
    const check = () => { if (scopeKey() !== scope || epoch !== myEpoch) throw fail(T.stale, 'SEAM_REVIEW_STALE'); };
    try {
      const call = bridge();
      if (!call) throw fail(T.noBridge, 'TOOL_OPEN_FAILED');
      set({ phase: 'capture', message: T.capture });
      const cap = await call('ps.seam.capture', { requestKey, expiresAt: Date.now() + 45000, maxEdge: 3200 }, 60000);
      check();
      phase = 'scan';
      set({ phase: 'scan', message: T.scan });
      const found = await analyse(cap);
      check();
      if (!found || !Array.isArray(found.boxes)) throw fail(T.badResult);
      const boxes = found.boxes;
      const docW = Number(cap.docWidth) || 0, docH = Number(cap.docHeight) || 0;
      let items = Array.isArray(found.reviewItems) ? found.reviewItems : [];
      if (!items.length) {
        items = boxes.map((b, i) => ({ id: 'box:' + i, type: 'review', label: '需要人工复核', x: b.left, y: b.top, width: Math.max(1, b.right - b.left), height: Math.max(1, b.bottom - b.top) }));
      }
      const analysisId = requestKey + ':analysis';
      const createdAt = Date.now();
      const manifest = {
        version: 1, analysisId, requestKey, createdAt: new Date(createdAt).toISOString(), expiresAt: createdAt + MANIFEST_TTL_MS,
        docId: cap.docId, docName: str(cap.docName), docWidth: docW, docHeight: docH,
        historyId: Number.isSafeInteger(cap.historyId) ? cap.historyId : null, algorithm: 'fusion-v2', candidateCount: boxes.length,
      };
      const candidates = candidatesOf(items, analysisId, docW, docH);
      const findings = { reviewItems: items, precisionCandidates: found.precisionCandidates || [], seamCandidates: found.seamCandidates || [], stats: found.stats || null };
      if (!boxes.length) {
        set(Object.assign({ phase: 'empty', message: T.empty, analysisId, manifest, candidates }, findings));
        return { ok: true, placed: false, candidateCount: 0, analysisId };
      }
      phase = 'apply';
      set(Object.assign({ phase: 'apply', message: T.apply, analysisId, manifest, candidates }, findings));
      const applied = await call('ps.seam.apply', { token: cap.token, requestKey, boxes, expiresAt: Date.now() + 30000 }, 120000);
      check();
      if (!applied || !applied.placed) throw fail(T.noPlaced);
      const layerIds = Array.isArray(applied.layerIds) ? applied.layerIds : [];
      const boxIndexes = Array.isArray(applied.boxIndexes) ? applied.boxIndexes : [];
      layerIds.forEach((layerId, i) => {
        const item = Number.isInteger(boxIndexes[i]) ? boxIndexes[i] : boxes[i] && Number.isInteger(boxes[i].itemIndex) ? boxes[i].itemIndex : i;
        const c = candidates.find((x) => x.index - 1 === item);
        if (c) c.layerId = layerId;
      });
      const grouped = hasId(applied.groupId);
      Object.assign(manifest, { annotationLayerId: hasId(applied.layerId) ? applied.layerId : null, groupId: grouped ? applied.groupId : null, traceLayerIds: layerIds.slice() });
      if (Number.isSafeInteger(applied.historyId)) manifest.historyId = applied.historyId;
      const count = layerIds.length || Number(applied.candidateCount) || boxes.length;
      set({
        phase: 'done', candidates, manifest,
        message: grouped && layerIds.length
          ? '已新增 AI 修图痕迹标注组：' + count + ' 处痕迹各占一个图层。点列表里的一条，Photoshop 会跳过去并只显示那一处。'
          : '已新增 AI 修图痕迹透明标注层：' + count + ' 个候选框（联动插件是旧版，不能逐条跳转，请 Reload 联动插件）。',
      });
      return { ok: true, placed: true, candidateCount: count, analysisId, groupId: manifest.groupId };
    } catch (e) {
      const code = (e && e.code) || 'SEAM_REVIEW_FAILED';
      // After an account switch the cleared list stays as the switch left it.
      if (epoch === myEpoch && mySeq === runSeq) set({ phase: 'error', message: messageOf(e) });
      report(code === 'SEAM_REVIEW_TIMEOUT' ? 'SEAM_REVIEW_TIMEOUT' : 'SEAM_REVIEW_FAILED', messageOf(e), { phase, code, note: T.note });
      throw e;
    } finally {
      if (mySeq === runSeq) { busy = false; set({}); }
    }
  }

  function find(ref) {
    const id = ref && typeof ref === 'object' ? ref.id : ref;
    return state.candidates.find((c) => String(c.id) === String(id)) || null;
  }
  function refuse(message, code) {
    report(bridge() ? 'SEAM_REVIEW_FOCUS_FAILED' : 'TOOL_OPEN_FAILED', message, { code });
    if (!jumping && !focusing) set({ focusError: message, message });
    return fail(message, code);
  }
  const jumpable = (c) => !!(c && Number.isInteger(c.layerId) && state.manifest && hasId(state.manifest.groupId));
  function focusLogOf(applied) {
    const list = Array.isArray(applied) ? applied : applied && typeof applied === 'object' ? [applied] : [];
    for (const a of list) if (a && a._focusLog && typeof a._focusLog === 'object') return a._focusLog;
    return null;
  }

  function select(ref) {
    if (busy) return Promise.resolve({ ok: false, busy: true });
    if (!bridge()) return Promise.reject(refuse(T.noBridge, 'TOOL_OPEN_FAILED'));
    const c = find(ref);
    if (!c) return Promise.reject(refuse(T.missing, 'SEAM_REVIEW_CANDIDATE_MISSING'));
    if (c.analysisId !== state.analysisId) return Promise.reject(refuse(T.older, 'SEAM_REVIEW_STALE'));
    if (!jumpable(c)) return Promise.reject(refuse(T.oldPlugin, 'SEAM_REVIEW_FOCUS_FAILED'));
    if (jumping) {
      // Rapid clicks: only the latest waiting one runs; the ones in between are dropped.
      if (queued) queued.resolve({ ok: false, dropped: true });
      return new Promise((resolve, reject) => { queued = { c, resolve, reject }; });
    }
    return jump(c);
  }

  async function jump(c) {
    jumping = true;
    const myEpoch = epoch, mySeq = runSeq, aid = state.analysisId;
    const scope = scopeKey();
    const m = state.manifest;
    const nn = two(c.index);
    set({ phase: 'focus', focusBusy: true, selectedCandidateId: c.id, focusError: null, message: '正在跳到痕迹 ' + nn + '…' });
    try {
      const r = await bridge()('ps.group.soloOwned', { docId: m.docId, groupId: m.groupId, ownedLayerIds: m.traceLayerIds.slice(), soloLayerId: c.layerId, allowSwitchDocument: true, focusRegion: true }, 30000);
      if (epoch !== myEpoch || scopeKey() !== scope) throw fail(T.stale, 'SEAM_REVIEW_STALE');
      if (runSeq !== mySeq || state.analysisId !== aid) return { ok: false, dropped: true };
      if (!r || r.ok === false) throw fail(REASONS[r && r.reason] || T.jumpFailed, 'SEAM_REVIEW_FOCUS_FAILED');
      const log = focusLogOf(r.applied);
      const zoomed = !log || log.step === 'complete';
      const message = zoomed
        ? '已跳到痕迹 ' + nn + '：组里只显示这一处，点「显示全部」可恢复。'
        : '已只显示痕迹 ' + nn + '，但 Photoshop 没有缩放过去（' + (str(log.step) || '未知') + '），可在图层面板 Alt+点它手动查看。';
      set({ phase: 'done', soloCandidateId: c.id, focusResult: { candidateId: c.id, zoomed, step: log ? str(log.step) : 'complete' }, message });
      return { ok: true, zoomed, candidateId: c.id };
    } catch (e) {
      if (epoch === myEpoch) set({ phase: 'done', focusError: messageOf(e), message: messageOf(e) });
      report('SEAM_REVIEW_FOCUS_FAILED', messageOf(e), { code: (e && e.code) || 'SEAM_REVIEW_FOCUS_FAILED' });
      throw e;
    } finally {
      jumping = false;
      const next = queued;
      queued = null;
      if (next && epoch === myEpoch && runSeq === mySeq) jump(next.c).then(next.resolve, next.reject);
      else {
        if (next) next.resolve({ ok: false, dropped: true });
        set({ focusBusy: false });
      }
    }
  }

  async function showAll() {
    if (busy) return { ok: false, busy: true };
    const m = state.manifest;
    if (!bridge()) throw refuse(T.noBridge, 'TOOL_OPEN_FAILED');
    if (!m || !hasId(m.groupId) || !Array.isArray(m.traceLayerIds) || !m.traceLayerIds.length) throw refuse(T.noGroup, 'SEAM_REVIEW_FOCUS_FAILED');
    const myEpoch = epoch, aid = state.analysisId;
    set({ focusBusy: true });
    try {
      const r = await bridge()('ps.group.showOwned', { docId: m.docId, groupId: m.groupId, ownedLayerIds: m.traceLayerIds.slice(), allowSwitchDocument: true }, 30000);
      if (epoch !== myEpoch || state.analysisId !== aid) return { ok: false, dropped: true };
      if (!r || r.ok === false) throw fail(REASONS[r && r.reason] || T.showFailed, 'SEAM_REVIEW_FOCUS_FAILED');
      set({ phase: 'done', soloCandidateId: null, message: '标注组里的 ' + m.traceLayerIds.length + ' 处痕迹已全部显示。' });
      return { ok: true };
    } catch (e) {
      if (epoch === myEpoch) set({ focusError: messageOf(e), message: messageOf(e) });
      report('SEAM_REVIEW_FOCUS_FAILED', messageOf(e), { code: (e && e.code) || 'SEAM_REVIEW_FOCUS_FAILED' });
      throw e;
    } finally { if (!jumping) set({ focusBusy: false }); }
  }

  // Older plug-ins place no layer per finding: they can only move the canvas to a region.
  async function focus(ref, opts) {
    const c = find(ref);
    if (jumpable(c)) return select(c);
    if (busy || focusing || jumping) return { ok: false, busy: true };
    if (!bridge()) throw refuse(T.noBridge, 'TOOL_OPEN_FAILED');
    if (!c) throw refuse(T.missingFocus, 'SEAM_REVIEW_CANDIDATE_MISSING');
    const m = state.manifest;
    if (!m || c.analysisId !== state.analysisId) throw refuse(T.older, 'SEAM_REVIEW_STALE');
    if (Date.now() > m.expiresAt) throw refuse(T.expired, 'SEAM_REVIEW_EXPIRED');
    const o = opts || {};
    const nn = two(c.index);
    const myEpoch = epoch, aid = state.analysisId;
    focusing = true;
    set({ phase: 'focus', focusBusy: true, selectedCandidateId: c.id, focusError: null, message: '正在把 Photoshop 画布定位到候选 ' + nn + '…' });
    try {
      const r = await bridge()('ps.seam.focus', {
        analysisId: m.analysisId, requestKey: m.requestKey, candidateId: c.id, docId: m.docId, docName: m.docName, docWidth: m.docWidth, docHeight: m.docHeight,
        historyId: m.historyId, region: Object.assign({}, c.region), anchor: Object.assign({}, c.anchor), mode: o.mode === 'zoom-in' ? 'zoom-in' : 'fit',
        selectAnnotationLayer: !!o.selectAnnotationLayer, expiresAt: m.expiresAt,
      }, 60000);
      if (epoch !== myEpoch || state.analysisId !== aid) return { ok: false, dropped: true };
      if (!r || r.ok === false) throw fail(str(r && r.error) || T.focusFailed, str(r && r.code) || 'SEAM_REVIEW_FOCUS_FAILED');
      set({ phase: 'done', focusResult: { candidateId: c.id }, message: '已定位到候选 ' + nn + '，请在 Photoshop 中人工复查。' });
      return { ok: true, candidateId: c.id };
    } catch (e) {
      if (epoch === myEpoch) set({ phase: 'done', focusError: messageOf(e), message: messageOf(e) });
      report('SEAM_REVIEW_FOCUS_FAILED', messageOf(e), { code: (e && e.code) || 'SEAM_REVIEW_FOCUS_FAILED' });
      throw e;
    } finally { focusing = false; set({ focusBusy: false }); }
  }

  // An old account's document coordinates must not stay clickable.
  function accountChanged() {
    epoch++;
    const pending = queued;
    queued = null;
    if (pending) pending.resolve({ ok: false, dropped: true });
    // Said only when there was something to clear: the page names its storage context once while
    // it starts, and a fresh panel greeted the user with 「账号已切换」.
    const had = !!(state.analysisId || state.candidates.length || scanning || pending || state.phase !== 'idle');
    set(had ? Object.assign(blank(), { message: T.accountCleared }) : blank());
    if (scanning) scanning.cancel(fail(T.accountStopped, 'SEAM_REVIEW_STALE'));
  }
  if (root && typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', accountChanged);

  root.K4SeamReview = Object.freeze({
    configure(h) { host = h && typeof h === 'object' ? h : null; },
    run, open: run, select, focus, showAll,
    isBusy: () => busy,
    snapshot, subscribe,
  });
})(typeof window !== 'undefined' ? window : globalThis);
