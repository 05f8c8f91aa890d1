/* K4ColorTools — the two colour operations on Photoshop selections, held in one per-account
 * session with a local record of runs: the two-zone colour match (on this machine, with the
 * CPU colour match) and the AI colour grading (a desaturated zone regraded by the current
 * generation model, returned as a colour-blend layer). The session runs headless for the tool
 * strip's panels (`attach`) or as the workspace editor "调色工作面" (`open`). A result is placed
 * only into the document and place its zone was captured from, and never twice. */
(function (root) {
  'use strict';

  const doc = root.document;
  const MAX_RUNS = 30;
  const SNAPSHOT_RUNS = 6;
  const FIELDS = ['method', 'amount', 'direction', 'prompt', 'blendMode', 'autoReturn'];
  const T = Object.freeze({
    busy: '当前操作尚未结束', switched: '账号或调色工作面已切换',
    reduced: '桥返回了缩小图片，已停止以避免降低画质；请缩小选区后重新抓取', tooLarge: '原尺寸区域超过 2000 万像素，请缩小选区',
    noDoc: '缺少原 Photoshop 文档快照', noSelection: '缺少有效的原目标区域',
    needB: '请先抓取目标 B', needA: '请先抓取颜色参照 A', prompt: '请填写 1 至 12000 字的调色说明',
    inputsGone: '输入图片已缺失，请重新抓取',
    stopped: '已停止等待；线上任务费用与状态请在任务历史核对', noImage: '没有返回可用图片', saved: '调色结果已保存在本机',
    noOutputs: '尚无可传回的结果', targetChanged: '原 Photoshop 文档已关闭、更名或改变尺寸，请核对原文档后再传回',
    uncertain: '上次置入没有可靠回执，请先在 Photoshop 核对图层，已阻止重复置入', resultGone: '结果图片已缺失',
    badReceipt: 'Photoshop 回执不含正确的文档和新图层编号，请核对原文档',
    noClip: '已传回，但未能自动建立剪贴蒙版，请在 Photoshop 手动执行「创建剪贴蒙版」',
    unknownRun: '当前账号的调色记录不存在，请检查本机调色结果', stopWorker: '已停止本地颜色计算',
    stopAsked: '已请求停止，等待当前步骤结束', stopRefused: '已请求停止，未继续提交或传回',
    interrupted: '上次操作中断，请先核对统一任务历史，避免重复生成', worker: '本地颜色计算中断，请缩小选区后重试',
    thumbGone: '本机调色素材已缺失，请重新抓取', closing: '正在停止，当前步骤结束后可关闭', noGrade: '没有返回调色图像',
    // The status line before anything happened says what it is for.
    idle: '抓取、计算和传回的进度会写在这里',
  });
  const TITLES = { ab: '双区调色', ba: '双区调色 · B→A', grade: 'AI 调色' };

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const messageOf = (e) => (e && e.message ? String(e.message) : str(e));
  const Core = () => root.K4ColorCore;
  const fail = (m) => Core().fail(m);
  const uuid = () => (root.crypto && typeof root.crypto.randomUUID === 'function' ? root.crypto.randomUUID() : 'r' + Date.now().toString(36) + Math.random().toString(36).slice(2, 10));

  let host = {};
  let session = null;
  let opening = null;
  let epoch = 0;
  const scriptUrl = doc && doc.currentScript && doc.currentScript.src ? doc.currentScript.src : '';
  const workerUrl = () => new URL('color-tools-worker.js', scriptUrl || new URL('color/color-tools.js', root.location.href).href).href;

  function configure(h) { host = Object.assign({}, host, isObj(h) ? h : {}); }
  const call = (name, ...args) => { if (typeof host[name] !== 'function') throw fail('调色宿主没有接上：' + name); return host[name](...args); };
  function report(e) {
    const E = root.ERR;
    if (E && typeof E.report === 'function') { try { E.report((e && e.code) || 'COLOR_TOOL_FAILED', { message: messageOf(e) }); } catch (_) { /* the outlet never throws back */ } }
  }

  // ── the session record ─────────────────────────────────────────────────────────────
  function defaults() {
    let d = {};
    try { d = typeof host.defaults === 'function' ? host.defaults() || {} : {}; } catch (_) { d = {}; }
    return { version: 1, mode: 'match', a: null, b: null, prompt: '', method: 'global', amount: 1, direction: 'ab', blendMode: 'color', autoReturn: d.autoReturn === true, runs: [] };
  }
  function merged(saved) {
    const st = Object.assign(defaults(), isObj(saved) ? clone(saved) : {});
    if (st.mode !== 'match' && st.mode !== 'grade') st.mode = 'match';
    if (!Array.isArray(st.runs)) st.runs = [];
    let repaired = false;
    for (const r of st.runs) if (r && r.status === 'running') { r.status = 'failed'; r.error = T.interrupted; repaired = true; }
    return { st, repaired };
  }

  function ensure() {
    if (session) return Promise.resolve(session);
    if (opening) return opening;
    const mine = epoch;
    opening = (async () => {
      const store = (host.store || root.K4ColorStore).create(host.storeOptions || {});
      let saved;
      try { saved = await store.load(); } catch (e) { store.close(); throw e; }
      if (mine !== epoch) { store.close(); throw fail(T.switched); }
      const { st, repaired } = merged(saved);
      session = { st, store, epoch: mine, busy: false, stop: false, worker: null, workerFail: null, taskId: '', status: T.idle, listeners: new Set(), editor: null, headless: false, panels: 0 };
      if (repaired) await store.save(st);
      return session;
    })().finally(() => { opening = null; });
    return opening;
  }
  function alive(s) { if (!s || s !== session || s.epoch !== epoch || s.dead) throw fail(T.switched); }

  // An account change ends the session at once: nothing of the old account runs on.
  function invalidate() {
    const s = session;
    session = null;
    if (!s) return;
    s.dead = true;
    s.stop = true;
    killWorker(s, T.switched);
    if (s.taskId) { try { call('cancel', s.taskId); } catch (_) { /* the flow ends it */ } }
    s.store.close();
    if (s.editor) s.editor.remove();
  }
  if (root && typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', () => { epoch++; invalidate(); });

  const zoneView = (z) => (z ? { id: z.id, width: z.width, height: z.height, docName: z.target ? z.target.docName : '' } : null);
  function snapshot(s) {
    const st = s.st;
    return {
      mode: st.mode, a: zoneView(st.a), b: zoneView(st.b), method: st.method, amount: st.amount, direction: st.direction, prompt: st.prompt,
      blendMode: st.blendMode, autoReturn: st.autoReturn, busy: s.busy, status: s.status,
      runs: st.runs.slice(-SNAPSHOT_RUNS).map((r) => ({ id: r.id, mode: r.mode, title: r.title, status: r.status, error: r.error || '', outputs: (r.outputs || []).map((o) => ({ id: o.id, complete: !!o.complete, uncertain: !!o.uncertain })) })),
    };
  }
  function emit(s) {
    if (s !== session) return;
    const snap = snapshot(s);
    for (const fn of s.listeners) { try { fn(snap); } catch (_) { /* a subscriber never breaks the session */ } }
    if (s.editor && s.editor._paint) s.editor._paint(snap);
  }
  function setStatus(s, text) { s.status = text; emit(s); }
  const save = (s) => { alive(s); return s.store.save(s.st); };

  // One operation at a time; failures are reported, shown and passed on.
  async function exclusive(s, work) {
    alive(s);
    if (s.busy) throw fail(T.busy);
    s.busy = true;
    s.stop = false;
    emit(s);
    try { return await work(); } catch (e) {
      if (s === session) { s.status = messageOf(e); report(e); }
      throw e;
    } finally { s.busy = false; s.worker = null; s.taskId = ''; emit(s); }
  }

  // ── pixels ─────────────────────────────────────────────────────────────────────────
  function canvas(w, h) {
    if (typeof root.OffscreenCanvas === 'function') return new root.OffscreenCanvas(w, h);
    const c = doc.createElement('canvas'); c.width = w; c.height = h; return c;
  }
  const toBlob = (c, type, quality) => (typeof c.convertToBlob === 'function' ? c.convertToBlob({ type, quality }) : new Promise((r) => c.toBlob(r, type, quality)));
  async function decode(blob) {
    const bmp = await root.createImageBitmap(blob, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
    try {
      const c = canvas(bmp.width, bmp.height);
      const ctx = c.getContext('2d', { willReadFrequently: true });
      ctx.drawImage(bmp, 0, 0);
      const d = ctx.getImageData(0, 0, bmp.width, bmp.height);
      return { data: d.data, width: d.width, height: d.height };
    } finally { bmp.close(); }
  }
  function imageCanvas(img) {
    const c = canvas(img.width, img.height);
    c.getContext('2d').putImageData(new root.ImageData(new Uint8ClampedArray(img.data), img.width, img.height), 0, 0);
    return c;
  }
  async function thumbOf(blob) {
    const bmp = await root.createImageBitmap(blob);
    try {
      const s = Math.min(1, 256 / Math.max(bmp.width, bmp.height));
      const c = canvas(Math.max(1, Math.round(bmp.width * s)), Math.max(1, Math.round(bmp.height * s)));
      c.getContext('2d').drawImage(bmp, 0, 0, c.width, c.height);
      return toBlob(c, 'image/jpeg', 0.8);
    } finally { bmp.close(); }
  }
  async function storeImage(s, blob, width, height) {
    const thumb = await thumbOf(blob);
    alive(s);
    return s.store.put({ full: blob, thumb, width, height, type: blob.type || 'image/png' });
  }

  function killWorker(s, message) {
    const w = s.worker;
    s.worker = null;
    if (w) { try { w.terminate(); } catch (_) { /* gone */ } }
    if (s.workerFail) { const f = s.workerFail; s.workerFail = null; f(fail(message || T.stopWorker)); }
  }
  function compute(s, message) {
    return new Promise((resolve, reject) => {
      let w;
      try { w = new root.Worker(workerUrl()); } catch (_) { reject(fail(T.worker)); return; }
      s.worker = w;
      s.workerFail = reject;
      const done = () => { s.workerFail = null; if (s.worker === w) s.worker = null; try { w.terminate(); } catch (_) { /* gone */ } };
      w.onmessage = (ev) => {
        const m = ev && ev.data ? ev.data : {};
        done();
        if (m.ok && m.result) resolve({ data: new Uint8ClampedArray(m.result.data), width: m.result.width, height: m.result.height });
        else reject(fail(str(m.error) || T.worker));
      };
      w.onerror = (ev) => { if (ev && typeof ev.preventDefault === 'function') ev.preventDefault(); done(); reject(fail(T.worker)); };
      const buffers = [];
      const pack = (img) => { if (!img) return null; const buf = img.data.buffer.byteLength === img.data.length ? img.data.buffer : img.data.slice().buffer; buffers.push(buf); return { data: buf, width: img.width, height: img.height }; };
      w.postMessage(Object.assign({}, message, { target: pack(message.target), reference: pack(message.reference) }), buffers);
    });
  }

  // ── capture ────────────────────────────────────────────────────────────────────────
  async function captureZone(s, slot) {
    const key = slot === 'a' ? 'a' : 'b';
    return exclusive(s, async () => {
      const grade = s.st.mode === 'grade';
      const cap = await call('capture', { allowFullCanvas: grade });
      alive(s);
      const c = isObj(cap) ? cap : {};
      const sel = c.target && c.target.selection;
      if (sel) {
        const sw = Math.round(Number(sel.width !== undefined ? sel.width : Number(sel.right) - Number(sel.left)));
        const sh = Math.round(Number(sel.height !== undefined ? sel.height : Number(sel.bottom) - Number(sel.top)));
        if (Number(c.width) !== sw || Number(c.height) !== sh) throw fail(T.reduced);
      }
      if (Number(c.width) * Number(c.height) > Core().MAX_PIXELS) throw fail(T.tooLarge);
      const raw = c.target || {};
      if (!(Number.isInteger(Number(raw.docId)) && Number(raw.docId) >= 1)) throw fail(T.noDoc);
      const target = Core().target(raw);
      if (!target) throw fail(T.noSelection);
      if (!(key === 'b' && !grade)) delete target.activeLayerId;
      const id = await storeImage(s, c.blob, Number(c.width), Number(c.height));
      alive(s);
      s.st[key] = { id, width: Number(c.width), height: Number(c.height), target };
      await save(s);
      await s.store.prune(s.st);
      s.status = '已抓取 ' + key.toUpperCase() + ' · ' + target.docName;
      return zoneView(s.st[key]);
    });
  }

  // ── run ────────────────────────────────────────────────────────────────────────────
  async function imageOf(s, zone) {
    const a = zone && zone.id ? await s.store.asset(zone.id) : null;
    alive(s);
    if (!a || !a.full) throw fail(T.inputsGone);
    return a;
  }
  function checkStop(s) { alive(s); if (s.stop) throw Object.assign(fail(T.stopped), { stopped: true }); }

  async function cutBack(s, blob, fr, w, h) {
    const bmp = await root.createImageBitmap(blob);
    try {
      const c = canvas(w, h);
      const ctx = c.getContext('2d');
      ctx.imageSmoothingQuality = 'high';
      ctx.drawImage(bmp, fr.left * bmp.width, fr.top * bmp.height, fr.width * bmp.width, fr.height * bmp.height, 0, 0, w, h);
      return toBlob(c, 'image/png');
    } finally { bmp.close(); }
  }

  async function runSession(s) {
    const st = s.st;
    if (!st.b) throw fail(T.needB);
    const grade = st.mode === 'grade';
    if (!grade && !st.a) throw fail(T.needA);
    const text = str(st.prompt).trim();
    if (grade && (text.length < 1 || text.length > 12000)) throw fail(T.prompt);
    if (st.runs.length >= MAX_RUNS) {
      st.runs = Core().roomForRun(st.runs, MAX_RUNS);
      await save(s);
      await s.store.prune(st);
    }
    const swap = !grade && st.direction === 'ba';
    const run = {
      id: uuid(), mode: st.mode, title: grade ? TITLES.grade : TITLES[swap ? 'ba' : 'ab'],
      a: clone(swap ? st.b : st.a), b: clone(swap ? st.a : st.b), prompt: grade ? text : '', method: st.method, amount: st.amount,
      blendMode: grade ? st.blendMode : 'normal', autoReturn: st.autoReturn === true, outputs: [], status: 'running', error: '', taskId: '', frame: null, createdAt: Date.now(),
    };
    st.runs.push(run);
    await save(s);
    setStatus(s, grade ? '准备去色图像…' : '正在本机匹配颜色…');
    try {
      const zone = run.b;
      const input = await imageOf(s, zone);
      const pixels = await decode(input.full);
      checkStop(s);
      const results = [];
      if (!grade) {
        const ref = await decode((await imageOf(s, run.a)).full);
        checkStop(s);
        const out = await compute(s, { operation: 'match', target: pixels, reference: ref, method: run.method, amount: run.amount });
        checkStop(s);
        results.push(await toBlob(imageCanvas(out), 'image/png'));
      } else {
        const gray = await compute(s, { operation: 'grayscale', target: pixels });
        checkStop(s);
        const fr = Core().frame(gray.width, gray.height);
        run.frame = { left: fr.left, top: fr.top, width: fr.width, height: fr.height };
        const sq = canvas(fr.edge, fr.edge);
        const ctx = sq.getContext('2d');
        ctx.fillStyle = '#000';
        ctx.fillRect(0, 0, fr.edge, fr.edge);
        ctx.imageSmoothingQuality = 'high';
        ctx.drawImage(imageCanvas(gray), fr.left * fr.edge, fr.top * fr.edge, fr.width * fr.edge, fr.height * fr.edge);
        const square = await toBlob(sq, 'image/png');
        const reference = run.a ? (await imageOf(s, run.a)).full : null;
        checkStop(s);
        const images = await call('generate', {
          job: { runId: run.id, prompt: Core().gradePrompt(text), target: clone(zone.target), edge: fr.edge },
          input: square, reference,
          check: () => checkStop(s),
          setTaskId: (id) => { run.taskId = str(id); s.taskId = run.taskId; return save(s); },
          outside: (op) => outside(op),
        });
        checkStop(s);
        for (const b of Array.isArray(images) ? images : []) results.push(await cutBack(s, b, run.frame, zone.width, zone.height));
      }
      checkStop(s);
      if (!results.length) throw fail(grade ? T.noGrade : T.noImage);
      for (const blob of results) {
        const id = await storeImage(s, blob, zone.width, zone.height);
        run.outputs.push({ id, width: zone.width, height: zone.height, receipt: null, complete: false, uncertain: false });
      }
      run.status = 'ready';
      await save(s);
      setStatus(s, T.saved);
      if (run.autoReturn) await transferInner(s, run, null);
      return run.id;
    } catch (e) {
      if (s === session) {
        run.status = run.outputs.length ? 'ready' : s.stop ? 'cancelled' : 'failed';
        run.error = messageOf(e);
        try { await save(s); } catch (_) { /* the first failure is the one to show */ }
      }
      throw e;
    }
  }

  // ── return ─────────────────────────────────────────────────────────────────────────
  async function transferInner(s, run, index) {
    if (s.stop) throw fail(T.stopRefused);
    const outs = Array.isArray(run.outputs) ? run.outputs : [];
    if (!outs.length) throw fail(T.noOutputs);
    const target = run.b && run.b.target;
    if (!target || !(await call('validateTarget', target))) throw fail(T.targetChanged);
    alive(s);
    let note = '';
    const chosen = index === null || index === undefined ? outs.map((o, i) => i) : [Number(index)];
    for (const i of chosen) {
      const o = outs[i];
      if (!o) throw fail(T.noOutputs);
      if (o.complete) continue;
      if (o.uncertain) throw fail(T.uncertain);
      if (s.stop) throw fail(T.stopRefused);
      if (!o.receipt) {
        const asset = await s.store.asset(o.id);
        alive(s);
        if (!asset || !asset.full) throw fail(T.resultGone);
        o.uncertain = true;
        await save(s);
        const clipped = run.mode === 'match' && Number.isInteger(target.activeLayerId);
        const r = clipped ? await call('placeClipped', asset, target, target.activeLayerId, 'normal') : await call('place', asset, target, () => checkStop(s));
        alive(s);
        const d = isObj(r) ? r : {};
        if (!Number.isInteger(Number(d.layerId)) || Number(d.docId) !== target.docId) throw fail(T.badReceipt);
        if (clipped && d.clipped === false && !d.modalError) note = T.noClip;
        o.receipt = { docId: target.docId, layerId: Number(d.layerId) };
        o.uncertain = false;
        await save(s);
      }
      await call('properties', o.receipt, { name: run.title, blendMode: run.mode === 'grade' ? run.blendMode : 'normal' });
      alive(s);
      o.complete = true;
      await save(s);
      if (run.taskId) { try { await call('transferred', run.taskId, o.receipt, i); } catch (_) { /* the layer is placed; the card catches up later */ } }
    }
    setStatus(s, note || '已作为新图层传回 ' + target.docName);
    return true;
  }

  async function transferRun(id, indexes) {
    const s = await ensure();
    alive(s);
    if (s.busy) { const e = fail(T.busy); report(e); throw e; }
    const run = s.st.runs.find((r) => r && r.id === str(id));
    if (!run) { const e = fail(T.unknownRun); report(e); throw e; }
    return exclusive(s, async () => {
      try {
        const list = Array.isArray(indexes) && indexes.length ? indexes : [null];
        for (const i of list) await transferInner(s, run, i);
        run.error = '';
        await save(s);
        return { ok: true };
      } catch (e) {
        if (s === session) { run.error = messageOf(e); try { await save(s); } catch (_) { /* shown below */ } }
        throw e;
      }
    });
  }

  function stop(s) {
    if (!s || !s.busy) return;
    s.stop = true;
    killWorker(s, T.stopWorker);
    if (s.taskId) { try { call('cancel', s.taskId); } catch (_) { /* the flow ends it */ } }
    setStatus(s, T.stopAsked);
  }

  function setField(s, field, value) {
    alive(s);
    if (!FIELDS.includes(field)) throw fail('不认识的调色参数：' + field);
    if (s.busy) return false;
    const st = s.st;
    if (field === 'method' && (value === 'global' || value === 'precise')) st.method = value;
    else if (field === 'amount' && Number.isFinite(Number(value))) st.amount = Math.min(1, Math.max(0, Number(value)));
    else if (field === 'direction' && (value === 'ab' || value === 'ba')) st.direction = value;
    else if (field === 'prompt') st.prompt = str(value);
    else if (field === 'blendMode' && Core().blendModes.includes(value)) st.blendMode = value;
    else if (field === 'autoReturn') st.autoReturn = value === true;
    else return false;
    emit(s);
    return save(s).then(() => true);
  }

  // Failures are reported where they happen; the caller gets the rejection too.
  const guarded = (fn) => (...args) => Promise.resolve().then(() => fn(...args)).catch((e) => { throw e; });

  // `attached`: the handle of a panel, which holds the session until its detach. A closed panel
  // lets go only once its last typed words are stored, and the panel opened again meanwhile has
  // attached the same session: the session ends with the detach of the last panel holding it.
  function panelFor(s, attached) {
    const own = new Set();
    let holding = !!attached;
    if (holding) s.panels += 1;
    return Object.freeze({
      snapshot: () => snapshot(s),
      subscribe(fn) {
        if (typeof fn !== 'function') return () => {};
        s.listeners.add(fn);
        own.add(fn);
        try { fn(snapshot(s)); } catch (_) { /* its own fault */ }
        return () => { s.listeners.delete(fn); own.delete(fn); };
      },
      set: guarded((field, value) => setField(s, str(field), value)),
      capture: guarded((slot) => captureZone(s, slot)),
      clear: guarded(async (slot) => {
        if (s.busy) return false;
        alive(s);
        s.st[slot === 'a' ? 'a' : 'b'] = null;
        await save(s);
        await s.store.prune(s.st);
        emit(s);
        return true;
      }),
      run: guarded(() => exclusive(s, () => runSession(s))),
      stop: () => stop(s),
      transfer: guarded((runId, index) => {
        const run = s.st.runs.find((r) => r && r.id === str(runId));
        if (!run) throw fail(T.unknownRun);
        return exclusive(s, async () => {
          try { await transferInner(s, run, index); run.error = ''; await save(s); return true; } catch (e) { if (s === session) { run.error = messageOf(e); try { await save(s); } catch (_) { /* shown */ } } throw e; }
        });
      }),
      thumb: async (id) => { try { const a = await s.store.asset(str(id)); return a && a.thumb ? a.thumb : null; } catch (_) { return null; } },
      detach() {
        for (const fn of own) s.listeners.delete(fn);
        own.clear();
        if (holding) { holding = false; s.panels -= 1; }
        if (s.panels > 0 || s.busy || s.editor || s !== session) return;
        s.listeners.clear();
        session = null;
        s.dead = true;
        s.store.close();
      },
    });
  }

  async function attach(mode) {
    const s = await ensure();
    alive(s);
    // Held before the first await: a panel let go meanwhile must not end it under this one.
    const panel = panelFor(s, true);
    s.headless = true;
    try {
      if (!s.busy && (mode === 'match' || mode === 'grade') && s.st.mode !== mode) { s.st.mode = mode; await save(s); }
    } catch (e) { panel.detach(); throw e; }
    return panel;
  }

  function outside(op) {
    const F = root.K4FocusScope;
    return F && typeof F.outsideModal === 'function' ? F.outsideModal(op) : op();
  }

  // ── the workspace editor ───────────────────────────────────────────────────────────
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const RUN_STATUS = { running: '处理中', ready: '已完成', failed: '未完成', cancelled: '已停止' };
  let editorOpening = null;
  function open(mode) {
    if (editorOpening) return editorOpening;
    editorOpening = (async () => {
      const s = await ensure();
      alive(s);
      if (!s.busy && (mode === 'match' || mode === 'grade') && s.st.mode !== mode) { s.st.mode = mode; await save(s); }
      if (s.editor) { emit(s); return true; }
      const api = panelFor(s);
      const box = el('section', 'ct-editor', doc.body);
      box.setAttribute('data-ui-overlay', '');
      box.setAttribute('role', 'dialog');
      box.setAttribute('aria-label', '调色工作面');
      s.editor = box;
      const head = el('header', 'ct-head', box);
      el('h2', '', head, '调色工作面');
      const closeBtn = el('button', 'ct-btn', head, '关闭'); closeBtn.type = 'button'; closeBtn.setAttribute('data-close', '');
      const tabs = el('div', 'ct-tabs', box);
      const tab = (m, label) => { const b = el('button', 'ct-tab', tabs, label); b.type = 'button'; b.dataset.mode = m; b.addEventListener('click', async () => { if (s.busy) return; s.st.mode = m; await save(s); emit(s); }); return b; };
      tab('match', '双区调色'); tab('grade', 'AI 调色');
      const zones = el('div', 'ct-zones', box);
      const slot = (key) => {
        const z = el('div', 'ct-zone', zones);
        z.dataset.slot = key;
        const t = el('div', 'ct-zone-title', z);
        const info = el('div', 'ct-zone-info', z, '尚未抓取');
        const grab = el('button', 'ct-btn', z, '抓取'); grab.type = 'button';
        const drop = el('button', 'ct-btn', z, '移除'); drop.type = 'button';
        grab.addEventListener('click', () => api.capture(key).catch(() => {}));
        drop.addEventListener('click', () => api.clear(key).catch(() => {}));
        return { t, info, grab, drop };
      };
      const A = slot('a'), B = slot('b');
      const fields = el('div', 'ct-fields', box);
      const sel = (label, field, options) => {
        const l = el('label', 'ct-field', fields); el('span', '', l, label);
        const s2 = el('select', '', l);
        for (const [v, t] of options) { const o = el('option', '', s2, t); o.value = v; }
        s2.addEventListener('change', () => api.set(field, s2.value).catch(() => {}));
        return { l, s: s2 };
      };
      const method = sel('匹配方式', 'method', [['global', '整体匹配 · 不同构图'], ['precise', '精准匹配 · 相近构图']]);
      const amountL = el('label', 'ct-field', fields); el('span', '', amountL, '强度');
      const amount = el('input', '', amountL); Object.assign(amount, { type: 'range', min: '0', max: '100', step: '1' });
      amount.addEventListener('change', () => api.set('amount', Number(amount.value) / 100).catch(() => {}));
      const promptL = el('label', 'ct-field', fields); el('span', '', promptL, '调色说明');
      const prompt = el('textarea', '', promptL); prompt.maxLength = 12000;
      prompt.addEventListener('change', () => api.set('prompt', prompt.value).catch(() => {}));
      const blend = sel('传回混合模式', 'blendMode', [['color', '颜色 · 保留原明度'], ['softLight', '柔光'], ['overlay', '叠加'], ['multiply', '正片叠底'], ['screen', '滤色'], ['normal', '正常']]);
      const autoL = el('label', 'ct-field ct-check', box);
      const auto = el('input', '', autoL); auto.type = 'checkbox'; el('span', '', autoL, '完成后自动传回');
      auto.addEventListener('change', () => api.set('autoReturn', auto.checked).catch(() => {}));
      el('h3', '', box, '本机结果');
      const list = el('div', 'ct-runs', box);
      const status = el('div', 'ct-status', box, T.idle); status.setAttribute('role', 'status');
      const bar = el('div', 'ct-bar', box);
      const stopBtn = el('button', 'ct-btn', bar, '停止'); stopBtn.type = 'button';
      const startBtn = el('button', 'ct-btn ct-primary', bar, '开始本地匹配'); startBtn.type = 'button';
      stopBtn.addEventListener('click', () => api.stop());
      startBtn.addEventListener('click', () => api.run().catch(() => {}));
      closeBtn.addEventListener('click', () => { close().catch(() => {}); });

      box._paint = (snap) => {
        const grade = snap.mode === 'grade';
        for (const b of tabs.children) b.classList.toggle('on', b.dataset.mode === snap.mode);
        A.t.textContent = grade ? 'A · 风格参考（可选）' : 'A · 颜色参照';
        B.t.textContent = 'B · 要处理的区域';
        for (const [z, v] of [[A, snap.a], [B, snap.b]]) {
          z.info.textContent = v ? v.docName + ' · ' + v.width + ' × ' + v.height : '尚未抓取';
          z.grab.textContent = v ? '重新抓取' : '抓取';
        }
        method.l.hidden = grade; amountL.hidden = grade; promptL.hidden = !grade; blend.l.hidden = !grade;
        if (doc.activeElement !== method.s) method.s.value = snap.method;
        if (doc.activeElement !== amount) amount.value = String(Math.round(snap.amount * 100));
        if (doc.activeElement !== prompt) prompt.value = snap.prompt;
        if (doc.activeElement !== blend.s) blend.s.value = snap.blendMode;
        auto.checked = !!snap.autoReturn;
        startBtn.textContent = grade ? '开始 AI 调色' : '开始本地匹配';
        stopBtn.hidden = !snap.busy;
        status.textContent = snap.status;
        for (const c of box.querySelectorAll('button, input, select, textarea')) if (c !== stopBtn && c !== closeBtn) c.disabled = snap.busy;
        list.textContent = '';
        const runs = s.st.runs.slice().reverse();
        for (const r of runs) {
          const row = el('div', 'ct-run', list);
          el('div', 'ct-run-title', row, r.title + ' · ' + str(r.b && r.b.target && r.b.target.docName) + ' · ' + (RUN_STATUS[r.status] || r.status));
          if (r.error) el('div', 'ct-run-error', row, r.error);
          (r.outputs || []).forEach((o, i) => {
            const label = o.complete ? '已传回' : o.uncertain ? '回执待核对' : o.receipt ? '继续设置图层' : '传回原文档';
            const b = el('button', 'ct-btn sm', row, label); b.type = 'button';
            b.disabled = snap.busy || o.complete || o.uncertain;
            b.addEventListener('click', () => api.transfer(r.id, i).catch(() => {}));
          });
          const del = el('button', 'ct-btn sm', row, '删除本机记录'); del.type = 'button'; del.disabled = snap.busy || r.status === 'running';
          del.addEventListener('click', async () => {
            const ok = await outside(() => call('confirm', '删除本机调色记录', '仅删除此工作面的记录与未引用的图片，Photoshop 图层和统一任务历史保留。'));
            if (!ok || s.busy || s !== session) return;
            s.st.runs = s.st.runs.filter((x) => x !== r);
            await save(s); await s.store.prune(s.st); emit(s);
          });
        }
      };
      emit(s);
      return true;
    })().finally(() => { editorOpening = null; });
    return editorOpening;
  }

  async function close() {
    const s = session;
    if (!s) return true;
    if (s.busy) { stop(s); setStatus(s, T.closing); return false; }
    if (s.editor) { s.editor.remove(); s.editor = null; }
    return true;
  }

  async function runEditor() { const s = await ensure(); return panelFor(s).run(); }
  async function captureEditor(key) { const s = await ensure(); return captureZone(s, key); }
  function state() { return session ? snapshot(session) : null; }

  const K4ColorTools = Object.freeze({ TEXT: T, MAX_RUNS, configure, attach, open, close, run: runEditor, transferRun, capture: captureEditor, state, outside });
  if (root) root.K4ColorTools = K4ColorTools;
})(typeof window !== 'undefined' ? window : globalThis);
