/* K4RegionWorkbench — runs a generation preset (or a typed prompt) over regions of Photoshop
 * documents and places the results back where they came from. Two faces share one module
 * state: the full window ("区域工作台") and the interface behind the tool box's large cards
 * (`attach`). The engine is K4RegionCore / K4RegionRuntime / K4RegionMedia / K4RegionStore;
 * this file owns the flows, the reconciliation with the task card and the account change. */
(function (root) {
  'use strict';

  const CODE = 'REGION_WORKBENCH_FAILED';
  const MODE_LABEL = Object.freeze({ partition: '全局分区', tiles: '分块增强', stitch: '多区拼接' });
  const STATE_LABEL = Object.freeze({ pending: '待生成', running: '处理中', done: '已完成', partial: '部分成功', failed: '失败', interrupted: '已中断' });
  const DEFAULTS = Object.freeze({ batch: 1, maxEdge: 2048, tileSize: 2048, overlap: 256, inset: 0, blur: 80, gap: 24 });
  const WINDOW_RANGES = Object.freeze({ batch: ['每区结果张数', 1, 4], maxEdge: ['抓取 / 拼图长边 px', 256, 4096], tileSize: ['分块大小 px', 128, 4096], overlap: ['重叠 px', 0, 4095], inset: ['传回蒙版内收 px', 0, 4096], blur: ['传回蒙版羽化 px', 0, 4096] });
  const CARD_RANGES = Object.freeze({ batch: ['每块张数', 1, 4], maxEdge: ['抓取 / 拼图长边 px', 256, 4096], tileSize: ['块大小', 1024, 4096], overlap: ['重叠量', 0, 512], inset: ['传回蒙版内收 px', 0, 4096], blur: ['传回蒙版羽化 px', 0, 4096] });
  const NO_REFUND = '将使用所选预设及当前服务设置。平台任务提交前显示积分费用；生成失败、取消和重试均不自动退款。';
  const T = Object.freeze({
    busySwitch: '当前区域任务仍在运行，请完成或停止后切换工具',
    switched: '账号已切换，请重新打开区域工具',
    needPreset: '请选择生成预设，或直接输入提示词',
    needPresetCard: '请在右边选择生成预设，或直接输入提示词',
    allClosed: '勾选的文档已经关了：把鼠标移到「处理文档」列表上刷新，重新勾选后再试',
    noDoc: 'Photoshop 里没有打开的文档',
    maxStitch: '最多拼接 32 个区域',
    afterOutputs: '这组已经生成过了；要加新区域请先点「新建一组」',
    captureMismatch: '抓取回执与原文档不一致',
    unboundRun: '请先重新绑定恢复记录中的原文档',
    unbound: '请先重新绑定原文档',
    gone: '原文档已关闭、改名或更改尺寸，请重新绑定',
    noLayer: 'Photoshop 未返回图层编号；已保留结果，请检查原文档后再操作',
    allSkipped: '这些结果已经在任务卡上传回过了，没有再贴第二份',
    nothing: '没有可传回的结果：这些区域还没出图，或者已经传回过了',
    noPlan: '先规划分块',
    recordGone: '这条本机记录已经不在了（可能被清理掉了）',
    otherTool: '这条记录是另一个工具的，换到对应的工具再载入',
    sameSize: '所选文档尺寸必须与原记录一致',
    reset: '已新建一组',
    locked: '区域任务正在运行',
  });

  const S = {
    host: null, win: null, store: null, runner: null, run: null, docs: [], records: [], mode: 'partition', gen: 0,
    prepared: null, locked: false, currentDoc: null, status: '', listeners: new Set(), bound: false,
  };

  const core = () => root.K4RegionCore;
  const fail = (message) => Object.assign(new Error(message), { code: CODE });
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  function uuid() {
    const c = root.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    return Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 12);
  }
  const busy = () => S.locked || !!(S.runner && S.runner.busy());
  const mine = () => { const g = S.gen; return () => { if (g !== S.gen) throw fail(T.switched); }; };

  function setStatus(message) { S.status = text(message); emit(); }
  function report(e) {
    const message = (e && e.message) || String(e);
    try { if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report(CODE, { message }); } catch (_) { /* reporting must not fail the step */ }
    setStatus(message);
  }

  // ---- storage and runner ------------------------------------------------------------------

  function namespaceId() {
    const s = root.LUMIVANDER_STORAGE;
    try { if (s && typeof s.namespaceId === 'function') return s.namespaceId() || 'anonymous'; } catch (_) { /* fall through */ }
    return 'anonymous';
  }
  async function ensure() {
    if (S.store) return S.store;
    const g = S.gen;
    S.store = root.K4RegionStore.create('lumivander.' + namespaceId() + '.regions.v1', S.host && S.host.storeOptions);
    S.runner = root.K4RegionRuntime.create({
      isCurrent: () => g === S.gen,
      save: (run) => S.store.save(run),
      changed: () => emit(),
      report: (e) => { if (g === S.gen) report(e); },
      capture: (region) => captureInput(region),
      asset: async (id) => (await S.store.asset(id)).full,
      put: (blob) => S.store.put(blob),
      sheet: (regions, layout) => root.K4RegionMedia.sheet(regions, layout, S.store),
      split: (blob, layout) => root.K4RegionMedia.split(blob, layout, S.store),
      generate: (req) => S.host.generate(Object.assign({}, req, { settings: S.prepared, mode: req.run.mode, layout: req.run.layout })),
      cancel: (id) => S.host.cancel && S.host.cancel(id),
    });
    try { S.records = await S.store.list(); } catch (_) { S.records = []; }
    if (g !== S.gen) throw fail(T.switched);
    return S.store;
  }
  async function saveRun() { if (S.run && S.store) await S.store.save(S.run); emit(); }

  function b64ToBlob(b64, type) {
    const bin = root.atob(text(b64));
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return new Blob([bytes], { type: type || 'image/png' });
  }
  async function capture(params) {
    const reply = (await S.host.bridge('ps.regions.capture', params)) || {};
    const image = reply.imageBase64 || reply.base64;
    if (!image) throw fail('区域抓取没有返回图片');
    return { reply, blob: b64ToBlob(image, reply.mime) };
  }
  async function captureInput(region) {
    const check = mine();
    const mode = S.run ? S.run.mode : S.mode;
    const o = (S.run && S.run.options) || DEFAULTS;
    const maxEdge = mode === 'tiles' ? Math.min(4096, Math.max(256, o.tileSize)) : mode === 'stitch' ? 4096 : o.maxEdge;
    const d = region.doc;
    const { reply, blob } = await capture({ docId: d.id, selection: Object.assign({}, region.selection), expected: { id: d.id, name: d.name, width: d.width, height: d.height }, maxEdge });
    check();
    if (String(reply.docId) !== String(d.id)) throw fail(T.captureMismatch);
    return S.store.put(blob);
  }

  // ---- snapshot ----------------------------------------------------------------------------

  function presets() {
    let list = [];
    try { list = (S.host && S.host.presets && S.host.presets()) || []; } catch (_) { list = []; }
    return list.map((p) => ({ id: text(p.id), title: text(p.title || p.name), content: text(p.content || p.prompt), provider: text(p.provider), workflow: !!(p.workflow || p.workflowPreset || p.kind === 'workflow') }));
  }
  function snapshot() {
    const run = S.run;
    const regions = run ? run.regions : [];
    const groups = (failed) => (run ? core().jobs(run, failed).length : 0);
    const first = regions[0];
    return {
      mode: S.mode, busy: busy(), status: S.status, hasRun: !!run, runMode: run ? run.mode : '',
      presetId: run ? run.presetId : '', prompt: run ? run.prompt : '', options: Object.assign({}, run ? run.options : DEFAULTS),
      layout: run && run.layout ? JSON.parse(JSON.stringify(run.layout)) : null,
      doc: first ? Object.assign({}, first.doc) : null, currentDoc: S.currentDoc ? Object.assign({}, S.currentDoc) : null,
      regions: regions.map((r) => ({
        id: r.id, label: r.label, docName: r.doc.name, docWidth: r.doc.width, docHeight: r.doc.height, selection: Object.assign({}, r.selection),
        status: r.status, statusLabel: STATE_LABEL[r.status] || r.status, attempts: r.attempts, error: r.error || '', bound: r.bound !== false,
        inputAssetId: r.inputAssetId || '', outputs: r.outputs.map((o) => ({ assetId: o.assetId, returned: !!o.returned })),
      })),
      pending: groups(false), failed: groups(true), done: regions.filter((r) => r.status === 'done').length,
      returnable: regions.some((r) => r.outputs.some((o) => !o.returned)), presets: presets(),
    };
  }
  function emit() {
    const snap = snapshot();
    for (const l of Array.from(S.listeners)) { try { l(snap); } catch (_) { /* one listener's fault stays its own */ } }
    if (S.win) renderWindow();
  }

  // ---- operations --------------------------------------------------------------------------

  // Runs `work` while the workbench is not busy, with the lock held meanwhile.
  async function locked(work) {
    if (busy()) throw fail(T.locked);
    S.locked = true;
    emit();
    try { return await work(); } finally { S.locked = false; emit(); }
  }
  function withReport(fn) {
    return async (...args) => {
      const g = S.gen;
      try { return await fn(...args); } catch (e) { if (g === S.gen) report(e); throw e; }
    };
  }

  function options(raw, ranges, base) {
    const o = Object.assign({}, DEFAULTS, base || {});
    const src = raw || {};
    for (const [k, [label, min, max]] of Object.entries(ranges)) {
      if (src[k] === undefined || src[k] === '') continue;
      o[k] = core().integer(Number(src[k]), label, min, max);
    }
    if (src.autoGroup === false) o.autoGroup = false;
    o.gap = 24;
    return o;
  }
  function docRecord(d) {
    const o = d || {};
    return { id: o.id !== undefined ? o.id : o.docId, name: text(o.name !== undefined ? o.name : o.docName), path: text(o.path), width: Number(o.width !== undefined ? o.width : o.docWidth), height: Number(o.height !== undefined ? o.height : o.docHeight) };
  }
  async function listDocs() {
    const reply = (await S.host.bridge('ps.doc.listOpen', {})) || {};
    S.docs = (Array.isArray(reply.documents) ? reply.documents : Array.isArray(reply) ? reply : []).map(docRecord);
    emit();
    return S.docs.map((d) => Object.assign({}, d));
  }
  async function frontDoc() {
    let info;
    try { info = await S.host.bridge('ps.doc.info', {}); } catch (e) { if (e && e.code === 'NO_DOCUMENT') throw fail(T.noDoc); throw e; }
    if (!info || (info.id === undefined && info.docId === undefined)) throw fail(T.noDoc);
    return docRecord(info);
  }
  function newRun(mode, opts, presetId, prompt) {
    const now = Date.now();
    return { id: 'regions-' + uuid(), mode, createdAt: now, updatedAt: now, options: opts, presetId: text(presetId), prompt: text(prompt), regions: [], layout: null };
  }
  async function dropRun() {
    if (S.run && S.store) { try { await S.store.save(S.run); } catch (_) { /* the run stays in memory no longer; its last save stands */ } }
    S.run = null;
    S.prepared = null;
  }
  async function switchMode(mode) {
    if (!MODE_LABEL[mode]) return;
    if (mode === S.mode) return;
    if (busy()) throw fail(T.busySwitch);
    await dropRun();
    S.mode = mode;
    emit();
  }

  async function planDocs(mode, docs, settings, ranges) {
    const check = mine();
    await ensure();
    const opts = options(settings.options, ranges);
    const regions = core().plan(mode, docs, opts);
    for (const r of regions) { core().feather(r, opts.inset, opts.blur); r.bound = true; }
    await dropRun();
    const run = newRun(mode, opts, settings.presetId, settings.prompt);
    run.regions = regions;
    check();
    S.run = run;
    await saveRun();
    const name = docs.length === 1 ? docs[0].name : docs.length + ' 张文档';
    setStatus('已按 ' + name + ' 规划 ' + regions.length + ' 个区域');
    return snapshot();
  }

  async function addRegion(settings) {
    const check = mine();
    await ensure();
    if (S.run && S.run.mode !== 'stitch') await dropRun();
    if (!S.run) S.run = newRun('stitch', options(settings && settings.options, CARD_RANGES), settings && settings.presetId, settings && settings.prompt);
    const run = S.run;
    if (run.regions.length >= 32) throw fail(T.maxStitch);
    if (run.regions.some((r) => r.outputs.length)) throw fail(T.afterOutputs);
    const { reply, blob } = await capture({ maxEdge: 4096 });
    check();
    const img = await S.store.put(blob);
    check();
    const s = reply.selection || {};
    const sel = { left: s.left, top: s.top, right: s.right, bottom: s.bottom, width: s.right - s.left, height: s.bottom - s.top };
    const n = run.regions.length + 1;
    const region = {
      id: 'region-' + uuid(), doc: docRecord({ id: reply.docId, name: reply.docName, path: reply.docPath, width: reply.docWidth, height: reply.docHeight }),
      selection: sel, label: '区域 ' + n, status: 'pending', attempts: 0, lastTaskId: '', error: '', inputAssetId: img.id, outputs: [], bound: true,
    };
    const layout = core().stitchLayout(run.regions.concat([region]), run.options.maxEdge);
    run.regions.push(region);
    run.layout = layout;
    await saveRun();
    setStatus('已加入 ' + region.label + ' · ' + sel.width + ' × ' + sel.height);
    return snapshot();
  }

  function beforeOutputs() { if (S.run && S.run.regions.some((r) => r.outputs.length)) throw fail(T.afterOutputs); }
  async function relayout() {
    const run = S.run;
    if (!run || run.mode !== 'stitch') return snapshot();
    beforeOutputs();
    run.layout = run.regions.length ? core().stitchLayout(run.regions, run.options.maxEdge) : null;
    await saveRun();
    return snapshot();
  }

  // The sheet side a model or size text asks for: a trailing "-Nk" on the model is the
  // model's own output, so it wins over the size setting.
  function sheetSide(settings) {
    const s = settings || {};
    const map = { 1: 1024, 2: 2048, 4: 4096 };
    const model = text(s.model);
    const tail = /-([124])k\b/i.exec(model);
    if (tail) return map[tail[1]];
    const m = /([124])\s*k/i.exec(text(s.size) + ' ' + model);
    return m ? map[m[1]] : 2048;
  }

  async function execute(failedOnly, requirePresetText) {
    const check = mine();
    await ensure();
    const run = S.run;
    if (!run || busy()) return snapshot();
    const groups = core().jobs(run, failedOnly);
    if (!groups.length) return snapshot();
    if (run.regions.some((r) => r.bound === false)) throw fail(T.unboundRun);
    if (!run.presetId && !run.prompt) throw fail(requirePresetText);
    S.locked = true;
    emit();
    try {
      const batch = Math.max(1, run.options.batch || 1);
      const n = groups.reduce((s, g) => s + Math.max(1, batch - Math.min(...g.map((r) => r.outputs.length))), 0);
      const ok = await S.host.confirm({ title: '确认区域生成', body: MODE_LABEL[run.mode] + ' · ' + groups.length + ' 组 · 请求 ' + n + ' 张', detail: NO_REFUND });
      check();
      if (!ok) return snapshot();
      S.prepared = await S.host.prepare(run);
      check();
      if (run.mode === 'stitch' && !run.regions.some((r) => r.outputs.length)) run.layout = core().stitchLayout(run.regions, sheetSide(S.prepared));
    } finally { S.locked = false; emit(); }
    await S.runner.run(run, groups);
    check();
    await saveRun();
    return snapshot();
  }

  function groupName(run, region) {
    if (run.mode === 'stitch') return '多区拼接';
    const d = region.doc;
    if (d.width === d.height) return '全图';
    if (d.width > d.height) return region.selection.left > 0 ? '右上' : '左上';
    return region.selection.top > 0 ? '左下' : '左上';
  }
  function seamMask(run, region) {
    const d = region.doc;
    const o = run.options;
    let direction = '';
    if (d.width > d.height && region.selection.left > 0) direction = 'left';
    else if (d.height > d.width && region.selection.top > 0) direction = 'top';
    if (!direction || !(o.inset > 0 || o.blur > 0)) return null;
    const s = region.selection;
    return { direction, insetPx: o.inset, blurPx: o.blur, selection: { left: s.left, top: s.top, right: s.right, bottom: s.bottom } };
  }

  async function transfer(onlyRegionId) {
    const check = mine();
    await ensure();
    const run = S.run;
    if (!run) return snapshot();
    return locked(async () => {
      const open = await listDocs();
      check();
      let placed = 0;
      let skipped = 0;
      let groupFails = 0;
      const grouping = run.options.autoGroup !== false;
      const perDoc = new Map();
      const group = async (req) => { try { await S.host.group(req); } catch (_) { groupFails++; } };
      try {
        for (const region of run.regions) {
          if (onlyRegionId && region.id !== onlyRegionId) continue;
          const waiting = region.outputs.filter((o) => !o.returned);
          if (!waiting.length) continue;
          const d = region.doc;
          const live = open.find((x) => String(x.id) === String(d.id));
          if (!live || live.name !== d.name || live.width !== d.width || live.height !== d.height) throw fail(T.gone);
          if (region.bound === false) throw fail(T.unbound);
          const layers = [];
          for (const out of waiting) {
            let already = false;
            if (run.mode !== 'stitch' && S.host.taskShotReturned) { try { already = !!(await S.host.taskShotReturned(out)); } catch (_) { already = false; } }
            check();
            if (already) { out.returned = true; await saveRun(); skipped++; continue; }
            const image = (await S.store.asset(out.assetId)).full;
            const s = region.selection;
            const placement = await S.host.transfer({
              image, docId: d.id, selection: Object.assign({}, s), feather: core().feather(region, run.options.inset, run.options.blur),
              insetPx: run.options.inset, blurPx: run.options.blur, partition: run.mode === 'partition', docWidth: d.width, docHeight: d.height, left: s.left, top: s.top,
            });
            check();
            if (!placement || placement.layerId === undefined || placement.layerId === null || placement.layerId === '') throw fail(T.noLayer);
            out.returned = true;
            out.layerId = placement.layerId;
            await saveRun();
            placed++;
            layers.push(placement.layerId);
            if (S.host.markTaskShotReturned) { try { await S.host.markTaskShotReturned(out, placement.layerId, d.id); } catch (_) { /* the card's own record is advisory */ } }
          }
          if (!layers.length || !grouping) continue;
          if (run.mode === 'partition') await group({ docId: d.id, layerIds: layers, groupName: groupName(run, region), maskOptions: seamMask(run, region) });
          else {
            const key = String(d.id);
            if (!perDoc.has(key)) perDoc.set(key, { doc: d, layers: [], regions: 0 });
            const e = perDoc.get(key);
            e.layers.push(...layers);
          }
        }
      } finally {
        if (grouping) {
          for (const e of perDoc.values()) {
            const count = run.regions.filter((r) => String(r.doc.id) === String(e.doc.id)).length;
            await group({ docId: e.doc.id, layerIds: e.layers, groupName: run.mode === 'tiles' ? '分块放大 ' + e.doc.name + ' ' + count + '块' : '多区拼接', maskOptions: null });
          }
        }
      }
      let line;
      if (!placed) line = skipped ? T.allSkipped : T.nothing;
      else {
        line = '已传回 ' + placed + ' 张到原文档';
        if (skipped) line += '（另有 ' + skipped + ' 张已经在任务卡上传回过，这次没有再贴）';
        if (groupFails) line += '；有 ' + groupFails + ' 组没打上组（图层都贴好了，可以在 PS 里手动编组）';
      }
      setStatus(line);
      return snapshot();
    });
  }

  async function frame() {
    const run = S.run;
    if (!run || !run.regions.length) { setStatus(T.noPlan); return snapshot(); }
    const byDoc = new Map();
    for (const r of run.regions) { const k = String(r.doc.id); if (!byDoc.has(k)) byDoc.set(k, { doc: r.doc, pieces: [] }); byDoc.get(k).pieces.push(r); }
    for (const { doc, pieces } of byDoc.values()) {
      await S.host.bridge('ps.regions.frame', {
        docId: doc.id, pieces: pieces.map((r, i) => ({ selection: Object.assign({}, r.selection), label: (i + 1) + ' (' + r.label + ')' })),
        groupName: '分块框架 ' + pieces.length + ' 块',
      });
    }
    setStatus('已在 PS 里标出 ' + run.regions.length + ' 块（每块一层 40% 彩色，用完整组删掉即可）');
    return snapshot();
  }

  const counts = (r) => ({
    regions: r.regions.length,
    outputs: r.regions.reduce((s, g) => s + (g.outputs || []).length, 0),
    returned: r.regions.reduce((s, g) => s + (g.outputs || []).filter((o) => o.returned).length, 0),
  });
  async function listRecords(mode) {
    await ensure();
    S.records = await S.store.list();
    return S.records.filter((r) => !mode || r.mode === mode).slice(0, 30).map((r) => Object.assign({ id: r.id, updatedAt: r.updatedAt, current: !!(S.run && S.run.id === r.id) }, counts(r)));
  }
  async function loadRecord(id, mode) {
    const check = mine();
    await ensure();
    if (busy()) throw fail(T.busySwitch);
    if (S.run) await S.store.save(S.run);
    S.records = await S.store.list();
    check();
    const rec = S.records.find((r) => r.id === id);
    if (!rec) throw fail(T.recordGone);
    if (mode && rec.mode !== mode) throw fail(T.otherTool);
    S.run = core().restore(rec);
    S.prepared = null;
    S.mode = S.run.mode;
    const c = counts(S.run);
    setStatus('已载入本机记录：' + c.regions + ' 个区域、' + c.outputs + ' 张结果（已传回 ' + c.returned + ' 张）。' + (S.run.regions.some((r) => r.bound === false) ? '原文档要重新确认一下才能继续生成 / 传回。' : ''));
    return snapshot();
  }

  async function rebind(oldDocId, newDocId) {
    const run = S.run;
    if (!run) return snapshot();
    const docs = S.docs.length ? S.docs : await listDocs();
    const target = docs.find((d) => String(d.id) === String(newDocId));
    const regions = run.regions.filter((r) => String(r.doc.id) === String(oldDocId));
    if (!target || !regions.length) throw fail(T.gone);
    const old = regions[0].doc;
    if (target.width !== old.width || target.height !== old.height) throw fail(T.sameSize);
    const ok = await S.host.confirm({ title: '重新绑定原文档', body: old.name + ' → ' + target.name, detail: '后续传回使用此文件的原坐标，请确认是同一张图片。' });
    if (!ok) return snapshot();
    for (const r of regions) { r.doc = Object.assign({}, target); r.bound = true; }
    await saveRun();
    return snapshot();
  }

  async function compose(docId) {
    const run = S.run;
    const regions = run ? run.regions.filter((r) => String(r.doc.id) === String(docId)) : [];
    const blob = await root.K4RegionMedia.compose(regions, 0, S.store);
    return S.store.put(blob);
  }

  // ---- attach ------------------------------------------------------------------------------

  async function attach(mode) {
    await ensure();
    await switchMode(mode);
    const attachedMode = mode;
    const gen = S.gen;
    const mineMode = () => S.mode === attachedMode && gen === S.gen;
    const op = (fn) => withReport(fn);
    return Object.freeze({
      snapshot,
      subscribe(listener) { S.listeners.add(listener); try { listener(snapshot()); } catch (_) { /* listener's own fault */ } return () => S.listeners.delete(listener); },
      plan: op(async (settings) => {
        if (!mineMode()) return snapshot();
        return locked(async () => {
          const s = settings || {};
          let docs;
          if (attachedMode === 'partition' && Array.isArray(s.docIds) && s.docIds.length) {
            const open = await listDocs();
            const chosen = s.docIds.map((id) => open.find((d) => String(d.id) === String(id)));
            const closed = chosen.filter((d) => !d).length;
            if (closed === chosen.length) throw fail(T.allClosed);
            if (closed) throw fail('有 ' + closed + ' 张勾选的文档已经关了，先刷新文档列表');
            docs = chosen;
          } else docs = [await frontDoc()];
          if (!mineMode()) return snapshot();
          return planDocs(attachedMode, docs, s, CARD_RANGES);
        });
      }),
      addRegion: op((settings) => locked(() => addRegion(settings))),
      moveRegion: op(async (id, dir) => {
        beforeOutputs();
        const list = S.run ? S.run.regions : [];
        const i = list.findIndex((r) => r.id === id);
        const j = i + (dir < 0 ? -1 : 1);
        if (i < 0 || j < 0 || j >= list.length) return snapshot();
        [list[i], list[j]] = [list[j], list[i]];
        list.forEach((r, k) => { r.label = '区域 ' + (k + 1); });
        return relayout();
      }),
      removeRegion: op(async (id) => {
        beforeOutputs();
        if (!S.run) return snapshot();
        S.run.regions = S.run.regions.filter((r) => r.id !== id);
        S.run.regions.forEach((r, k) => { r.label = '区域 ' + (k + 1); });
        return relayout();
      }),
      relayout: op(relayout),
      update: op(async (settings) => {
        if (!S.run) return snapshot();
        beforeOutputs();
        const s = settings || {};
        if (s.presetId !== undefined) S.run.presetId = text(s.presetId);
        if (s.prompt !== undefined) S.run.prompt = text(s.prompt);
        if (s.batch !== undefined) S.run.options.batch = core().integer(Number(s.batch), '每块张数', 1, 4);
        await saveRun();
        return snapshot();
      }),
      run: op(() => execute(false, T.needPresetCard)),
      retry: op(() => execute(true, T.needPresetCard)),
      transfer: op(() => transfer()),
      stop: op(async () => { if (S.runner) S.runner.cancel(); return snapshot(); }),
      reset: op(async () => { if (busy()) throw fail(T.locked); await dropRun(); setStatus(T.reset); return snapshot(); }),
      probeDoc: op(async () => { try { S.currentDoc = await frontDoc(); } catch (_) { S.currentDoc = null; } emit(); return S.currentDoc; }),
      docThumb: op(async (docId) => {
        const r = await S.host.bridge('ps.doc.canvasThumb', { docId });
        if (!r || !(r.imageBase64 || r.url)) return null;
        return { url: r.url || 'data:' + (r.mime || 'image/png') + ';base64,' + r.imageBase64, width: r.width, height: r.height };
      }),
      frame: op(frame),
      listDocs: op(listDocs),
      thumb: op((id) => S.store.preview(id)),
      listRecords: op(() => listRecords(attachedMode)),
      loadRecord: op((id) => loadRecord(id, attachedMode)),
    });
  }

  // ---- window ------------------------------------------------------------------------------

  // A node's handlers sit in one table behind one listener per event type, so a redraw can hand
  // the live node the handlers of the node it drew in its place (see `patch`).
  const HANDLERS = Symbol('handlers');
  function on(e, type, fn) {
    const table = e[HANDLERS] || (e[HANDLERS] = {});
    if (!(type in table)) e.addEventListener(type, (ev) => { const f = table[type]; if (f) f(ev); });
    table[type] = fn;
  }
  const el = (tag, attrs, ...kids) => {
    const e = root.document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'class') e.className = v; else if (k === 'text') e.textContent = v; else if (k.startsWith('on')) on(e, k.slice(2), v);
      else if (v !== false && v !== undefined && v !== null) e.setAttribute(k, v === true ? '' : v);
    }
    for (const kid of kids) if (kid) e.append(kid);
    return e;
  };

  // The window is drawn anew on every state change (the tools panel reads the documents now and
  // then), and replacing its nodes took the field a user was typing in away from under the
  // keyboard: a number field has no selection to carry over, so the "0" typed over a selected
  // "256" landed after it ("2560"), and a click whose press and release met different buttons
  // was lost. The fresh drawing is therefore laid over the live one: a node keeps its place,
  // focus, caret and selection, and only what differs is changed on it.
  const KEY_ATTRS = ['data-key', 'data-act', 'data-doc', 'data-region', 'data-asset'];
  function keyOf(n) {
    if (n.nodeType !== 1) return '#' + n.nodeType;
    for (const a of KEY_ATTRS) if (n.hasAttribute(a)) return n.nodeName + '|' + a + '=' + n.getAttribute(a);
    if (n.nodeName === 'INPUT' && n.type === 'radio') return 'radio|' + n.name + '=' + n.value;
    return n.nodeName;
  }
  function patchNode(live, next) {
    if (live === next) return;
    if (live.nodeType !== 1) { if (live.nodeValue !== next.nodeValue) live.nodeValue = next.nodeValue; return; }
    for (const a of Array.from(live.attributes)) if (!next.hasAttribute(a.name)) live.removeAttribute(a.name);
    for (const a of Array.from(next.attributes)) if (live.getAttribute(a.name) !== a.value) live.setAttribute(a.name, a.value);
    const mine = live[HANDLERS] || {};
    const theirs = next[HANDLERS] || {};
    for (const type of Object.keys(mine)) if (!(type in theirs)) mine[type] = null;
    for (const [type, fn] of Object.entries(theirs)) on(live, type, fn);
    patch(live, Array.from(next.childNodes));
    // What the user changed lives in properties, not attributes; a field is only written when
    // the state says something else than it shows, so its caret stays where the user left it.
    if (live.nodeName === 'INPUT' && (live.type === 'checkbox' || live.type === 'radio')) { if (live.checked !== next.checked) live.checked = next.checked; }
    else if (live.nodeName === 'INPUT' || live.nodeName === 'TEXTAREA' || live.nodeName === 'SELECT') { if (live.value !== next.value) live.value = next.value; }
  }
  function patch(parent, wanted) {
    const have = Array.from(parent.childNodes);
    const used = new Set();
    const pairs = wanted.map((n) => {
      const k = keyOf(n);
      const m = have.find((h) => !used.has(h) && (h === n || keyOf(h) === k));
      if (m) used.add(m);
      return m;
    });
    // Unmatched nodes go first, so a matched one is never moved past them (a move takes focus).
    for (const h of have) if (!used.has(h)) h.remove();
    let at = parent.firstChild;
    wanted.forEach((n, i) => {
      const node = pairs[i] || n;
      if (node === at) at = at.nextSibling; else parent.insertBefore(node, at);
      if (pairs[i]) patchNode(pairs[i], n);
    });
  }
  const ui = { checked: new Set(), presetId: '', prompt: '', form: {}, thumbs: new Map() };
  const act = (fn) => async () => { const g = S.gen; try { await fn(); } catch (e) { if (g === S.gen) report(e); } };

  function formOptions() {
    const o = {};
    for (const k of Object.keys(WINDOW_RANGES)) if (ui.form[k] !== undefined && ui.form[k] !== '') o[k] = ui.form[k];
    return o;
  }
  async function windowPlan() {
    if (!ui.presetId && !ui.prompt.trim()) throw fail(T.needPreset);
    const docs = S.docs.filter((d) => ui.checked.has(String(d.id)));
    if (S.mode === 'tiles' || S.mode === 'partition') await locked(() => planDocs(S.mode, docs, { options: formOptions(), presetId: ui.presetId, prompt: ui.prompt }, WINDOW_RANGES));
  }

  function renderWindow() {
    const w = S.win;
    if (!w) return;
    const d = root.document;
    const focus = d.activeElement && w.contains(d.activeElement) ? d.activeElement.getAttribute('data-key') : null;
    const snap = snapshot();
    const disabled = snap.busy;
    const fixed = disabled || snap.hasRun;
    const run = S.run;
    const body = el('div', { class: 'k4-region-body' });
    const head = el('header', { class: 'k4-region-head' },
      el('h2', { text: '区域工作台' }),
      el('button', { type: 'button', 'data-act': 'back', text: '返回主面板', onclick: () => close() }),
      (() => {
        const sel = el('select', { 'data-key': 'records', disabled, onchange: (ev) => { const id = ev.currentTarget.value; return act(async () => { if (id) await loadRecord(id); })(); } }, el('option', { value: '', text: '本机记录' }));
        for (const r of S.records) sel.append(el('option', { value: r.id, text: MODE_LABEL[r.mode] + ' · ' + age(r.updatedAt) + ' · ' + r.regions.length + ' 区' }));
        return sel;
      })(),
      el('button', { type: 'button', 'data-act': 'new', disabled, text: '新建', onclick: act(async () => { await dropRun(); setStatus(T.reset); }) }));
    const modes = el('div', { class: 'k4-region-modes', role: 'radiogroup' });
    for (const [m, label] of Object.entries(MODE_LABEL)) {
      modes.append(el('label', {}, el('input', { type: 'radio', name: 'k4-region-mode', value: m, checked: S.mode === m, disabled, onchange: act(() => switchMode(m)) }), label));
    }
    const settings = el('section', { class: 'k4-region-settings' });
    const presetSel = el('select', { 'data-key': 'preset', disabled: fixed, onchange: (ev) => { ui.presetId = ev.currentTarget.value; const p = snap.presets.find((x) => x.id === ui.presetId); if (p) ui.prompt = p.content; renderWindow(); } }, el('option', { value: '', text: '选择预设' }));
    for (const p of snap.presets) presetSel.append(el('option', { value: p.id, text: p.title, selected: (run ? run.presetId : ui.presetId) === p.id }));
    settings.append(el('label', {}, '生成预设', presetSel));
    const prompt = el('textarea', { 'data-key': 'prompt', disabled: fixed, oninput: (ev) => { ui.prompt = ev.currentTarget.value; } });
    prompt.value = run ? run.prompt : ui.prompt;
    settings.append(el('label', {}, '提示词', prompt));
    const opts = run ? run.options : Object.assign({}, DEFAULTS, ui.form);
    for (const [k, [label]] of Object.entries(WINDOW_RANGES)) {
      if ((k === 'tileSize' || k === 'overlap') && S.mode !== 'tiles') continue;
      const input = el('input', { type: 'number', 'data-key': 'opt-' + k, disabled: fixed, oninput: (ev) => { ui.form[k] = ev.currentTarget.value; } });
      input.value = text(opts[k]);
      settings.append(el('label', {}, label, input));
    }
    if (S.mode === 'stitch') settings.append(el('button', { type: 'button', 'data-act': 'add', disabled, text: '加入当前 PS 选区', onclick: act(() => locked(() => addRegion({ options: formOptions(), presetId: ui.presetId, prompt: ui.prompt }))) }));
    else {
      const list = el('ul', { class: 'k4-region-docs' });
      for (const doc of S.docs) {
        const box = el('input', { type: 'checkbox', class: 'k4tw-check', 'data-doc': text(doc.id), checked: ui.checked.has(String(doc.id)), disabled, onchange: (ev) => { if (ev.currentTarget.checked) ui.checked.add(String(doc.id)); else ui.checked.delete(String(doc.id)); } });
        list.append(el('li', {}, el('label', {}, box, doc.name + ' · ' + doc.width + ' × ' + doc.height)));
      }
      settings.append(el('button', { type: 'button', 'data-act': 'refresh', disabled, text: '刷新 PS 文档', onclick: act(listDocs) }), list,
        el('button', { type: 'button', 'data-act': 'plan', disabled, text: '规划勾选文档', onclick: act(windowPlan) }));
    }
    const results = el('section', { class: 'k4-region-results' });
    if (run) {
      results.append(el('p', { class: 'k4-region-summary', text: run.regions.length + ' 个区域 · ' + snap.done + ' 已完成 · ' + snap.pending + ' 组待处理' + (run.layout ? ' · 拼图 ' + run.layout.width + ' × ' + run.layout.height : '') }));
      const docsSeen = new Set();
      for (const r of run.regions) {
        const s = r.selection;
        const card = el('article', { class: 'k4-region-card', 'data-region': r.id },
          el('h3', { text: r.doc.name + ' · ' + r.label }),
          el('p', { text: s.left + ', ' + s.top + ' → ' + s.right + ', ' + s.bottom + ' · ' + (STATE_LABEL[r.status] || r.status) + ' · 尝试 ' + (r.attempts || 0) + ' 次' }));
        if (r.error) card.append(el('p', { class: 'k4-region-error', text: r.error }));
        const thumbs = el('div', { class: 'k4-region-thumbs' });
        if (r.inputAssetId) thumbs.append(thumb(r.inputAssetId, '输入'));
        r.outputs.forEach((o, j) => thumbs.append(thumb(o.assetId, o.returned ? '已传回' : '结果 ' + (j + 1))));
        card.append(thumbs);
        if (r.bound === false) {
          const pick = el('select', { 'data-key': 'rebind-' + r.id, disabled });
          for (const doc of S.docs) pick.append(el('option', { value: text(doc.id), text: doc.name + ' · ' + doc.width + ' × ' + doc.height }));
          // The choice is read from the list on the page, which may be an earlier drawing's.
          const chosen = (ev) => ev.currentTarget.closest('.k4-region-rebind').querySelector('select').value;
          card.append(el('div', { class: 'k4-region-rebind' }, el('span', { text: '重新绑定原文档' }), pick,
            el('button', { type: 'button', 'data-act': 'bind', disabled, text: '绑定', onclick: (ev) => { const id = chosen(ev); return act(() => rebind(r.doc.id, id))(); } })));
        }
        const tools = el('div', { class: 'k4-region-tools' });
        if (run.mode !== 'stitch' && ['failed', 'partial', 'interrupted'].includes(r.status)) tools.append(el('button', { type: 'button', 'data-act': 'retry-one', disabled, text: '重试缺少结果', onclick: act(() => runOne(r)) }));
        tools.append(el('button', { type: 'button', 'data-act': 'transfer-one', disabled, text: '传回结果', onclick: act(() => transfer(r.id)) }));
        if (run.mode !== 'stitch' && !docsSeen.has(String(r.doc.id))) {
          docsSeen.add(String(r.doc.id));
          tools.append(el('button', { type: 'button', 'data-act': 'compose', disabled, text: '合成此文档首张', onclick: act(async () => { const img = await compose(r.doc.id); ui.composed = img.id; setStatus('已合成 ' + r.doc.name); }) }));
        }
        if (run.mode === 'stitch' && !run.regions.some((g) => g.outputs.length)) tools.append(el('button', { type: 'button', 'data-act': 'remove', disabled, text: '移除', onclick: act(async () => { run.regions = run.regions.filter((g) => g !== r); run.regions.forEach((g, k) => { g.label = '区域 ' + (k + 1); }); await relayout(); }) }));
        card.append(tools);
        results.append(card);
      }
      if (ui.composed) results.append(thumb(ui.composed, '合成'));
    }
    const foot = el('footer', { class: 'k4-region-foot' },
      el('p', { class: 'k4-region-status', role: 'status', text: S.status }),
      el('button', { type: 'button', 'data-act': 'run', disabled: disabled || !snap.pending, text: '生成待处理区域', onclick: act(() => execute(false, T.needPreset)) }),
      el('button', { type: 'button', 'data-act': 'retry', disabled: disabled || !snap.failed, text: '重试失败区域', onclick: act(() => execute(true, T.needPreset)) }),
      el('button', { type: 'button', 'data-act': 'transfer', disabled: disabled || !snap.returnable, text: '传回已完成结果', onclick: act(() => transfer()) }),
      el('button', { type: 'button', 'data-act': 'stop', disabled: !snap.busy, text: '停止', onclick: () => { if (S.runner) S.runner.cancel(); } }));
    body.append(modes, settings, results);
    patch(w, [head, body, foot].concat(ui.preview ? [ui.preview] : []));
    if (focus && !w.contains(d.activeElement)) { const f = w.querySelector('[data-key="' + focus + '"]'); if (f) f.focus(); }
  }
  async function runOne(region) {
    const run = S.run;
    if (!run || busy()) return;
    const check = mine();
    if (region.bound === false) throw fail(T.unboundRun);
    const batch = Math.max(1, run.options.batch || 1);
    const n = Math.max(1, batch - region.outputs.length);
    S.locked = true;
    try {
      const ok = await S.host.confirm({ title: '确认区域生成', body: MODE_LABEL[run.mode] + ' · 1 组 · 请求 ' + n + ' 张', detail: NO_REFUND });
      check();
      if (!ok) return;
      S.prepared = await S.host.prepare(run);
      check();
    } finally { S.locked = false; }
    await S.runner.run(run, [[region]]);
    await saveRun();
  }
  function age(ms) {
    const s = Math.max(0, Math.round((Date.now() - (ms || 0)) / 1000));
    if (s < 60) return '刚刚';
    if (s < 3600) return Math.floor(s / 60) + ' 分钟前';
    if (s < 86400) return Math.floor(s / 3600) + ' 小时前';
    return Math.floor(s / 86400) + ' 天前';
  }
  // A picture's address is kept once known, so a redraw lays the same address over the live
  // picture instead of taking it away until the store answers again.
  function thumb(assetId, label) {
    const known = ui.thumbs.get(assetId);
    const img = el('img', { alt: label, src: known });
    const fig = el('figure', { class: 'k4-region-thumb', 'data-asset': assetId, onclick: act(() => openPreview(assetId)) }, img, el('figcaption', { text: label }));
    if (!known && S.store) {
      const store = S.store;
      store.preview(assetId).then((u) => {
        if (store !== S.store) return;
        ui.thumbs.set(assetId, u);
        img.src = u;
      }, () => {});
    }
    return fig;
  }
  async function openPreview(assetId) {
    const a = await S.store.asset(assetId);
    const url = root.URL.createObjectURL(a.full);
    const shut = () => { root.URL.revokeObjectURL(url); ui.preview = null; box.remove(); };
    const box = el('div', { class: 'k4-region-preview', role: 'dialog' }, el('img', { src: url, alt: '预览' }),
      el('a', { href: url, download: 'region-result.png', text: '导出 PNG' }),
      el('button', { type: 'button', 'data-act': 'close-preview', text: '关闭', onclick: shut }));
    ui.preview = box;
    if (S.win) S.win.append(box);
  }

  async function open(mode) {
    if (!S.host) throw fail('区域工作台尚未接入');
    await ensure();
    if (mode) await switchMode(mode);
    if (!S.win) {
      S.win = el('div', { class: 'k4-region-window', role: 'dialog', 'aria-label': '区域工作台' });
      (S.host.mount || root.document.body).append(S.win);
    }
    renderWindow();
    listDocs().catch((e) => report(e));
    return true;
  }
  function close() {
    if (S.win) { S.win.remove(); S.win = null; }
    if (S.store) S.store.release();
    ui.preview = null;
    ui.thumbs.clear();
  }

  function onAccountChange() {
    S.gen++;
    if (S.runner) { try { S.runner.cancel(); } catch (_) { /* the runner is dropped anyway */ } }
    if (S.win) { S.win.remove(); S.win = null; }
    if (S.store) S.store.release();
    ui.thumbs.clear();
    Object.assign(S, { store: null, runner: null, run: null, docs: [], records: [], prepared: null, locked: false, status: '' });
    emit();
  }

  function configure(services) {
    S.host = services || null;
    if (!S.bound && typeof root.addEventListener === 'function') { root.addEventListener('lumivander:storage-context', onAccountChange); S.bound = true; }
  }

  const K4RegionWorkbench = Object.freeze({ configure, open, attach, isOpen: () => !!S.win, sheetSide, TEXT: T });
  if (root) root.K4RegionWorkbench = K4RegionWorkbench;
  if (typeof module === 'object' && module.exports) module.exports = K4RegionWorkbench;
})(typeof window !== 'undefined' ? window : globalThis);
