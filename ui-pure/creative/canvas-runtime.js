/* K4CanvasRuntime — runs canvas nodes: cycle checks, invalidation of everything downstream,
 * the image operations (crop, pad, resize, compose), capture and output through the host, preset
 * generations, and the dependency walk that pauses where the user must choose a result. It works
 * on litegraph's live graph and on a plain serialised graph alike. Each run carries a token and
 * the node's revision: a result arriving after the node was edited, cancelled, deleted or the
 * runtime closed is dropped, never written over newer state. */
(function (root) {
  'use strict';

  const PREFIX = 'lumivander/';
  const MAX_SIDE = 8192;
  const MAX_PIXELS = 33554432;
  const T = Object.freeze({
    cycle: '节点连接形成循环，请断开循环连接',
    closed: '幕布已关闭',
    nodeRequired: '请选择生成、拼接或输出节点',
    nodeBusy: '当前节点正在运行',
    busy: '幕布正在执行，请先等待或停止',
    inputRequired: '请先把图片节点连接到当前节点',
    noImage: '来源节点没有图片',
    selectionRequired: '请先在上一步结果中手动选择一张图片',
    catGone: '拼词节点的来源已不存在',
    promptOnly: '提示词接口只能连接提示词节点',
    presetRequired: '请为生成节点选择预设',
    noResult: '本次没有可用结果，请查看任务错误',
    changed: '节点已修改，本次执行已停止',
    stopped: '本次幕布执行已停止',
    notResult: '请选择当前节点返回的结果',
    waitStopped: '已停止等待',
    crop: '裁剪范围无效，请使用 0 至 100% 的比例',
    resize: '缩放长边须为 1 至 8192 像素',
    pad: '扩边比例无效，例如 16:9',
    tooLarge: '处理后的图片过大，请先缩放或调整比例（最长边 8192，最多 3200 万像素）',
  });
  const fail = (message, code) => Object.assign(new Error(message), { code: code || 'CANVAS_FAILED' });
  const kindOf = (n) => (n && typeof n.type === 'string' && n.type.startsWith(PREFIX) ? n.type.slice(PREFIX.length) : '');
  const num = (v) => (typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN);

  // ── geometry of the image operations: plans a drawing surface then paints ──
  function checkSize(width, height) {
    if (width > MAX_SIDE || height > MAX_SIDE || width * height > MAX_PIXELS) throw fail(T.tooLarge);
    return { width, height };
  }
  function cropPlan(w, h, rect) {
    const r = rect || {};
    const [x, y, rw, rh] = [num(r.x), num(r.y), num(r.w), num(r.h)];
    if (![x, y, rw, rh].every(Number.isFinite) || x < 0 || x >= 1 || y < 0 || y >= 1 || rw <= 0 || rh <= 0) throw fail(T.crop);
    const sx = Math.min(w - 1, Math.round(x * w));
    const sy = Math.min(h - 1, Math.round(y * h));
    const sw = Math.max(1, Math.min(w - sx, Math.round(rw * w)));
    const sh = Math.max(1, Math.min(h - sy, Math.round(rh * h)));
    checkSize(sw, sh);
    return { width: sw, height: sh, fill: null, draws: [{ src: 0, sx, sy, sw, sh, x: 0, y: 0, w: sw, h: sh, alpha: 1 }] };
  }
  function resizePlan(w, h, longEdge) {
    const edge = num(longEdge);
    if (!Number.isInteger(edge) || edge < 1 || edge > MAX_SIDE) throw fail(T.resize);
    const s = edge / Math.max(w, h);
    const width = Math.max(1, Math.round(w * s));
    const height = Math.max(1, Math.round(h * s));
    checkSize(width, height);
    return { width, height, fill: null, draws: [{ src: 0, x: 0, y: 0, w: width, h: height, alpha: 1 }] };
  }
  function padPlan(w, h, ratio, color) {
    const m = /^\s*(\d+(?:\.\d+)?)\s*:\s*(\d+(?:\.\d+)?)\s*$/.exec(typeof ratio === 'string' ? ratio : '');
    const a = m ? Number(m[1]) : 0;
    const b = m ? Number(m[2]) : 0;
    if (!(a > 0 && b > 0)) throw fail(T.pad);
    const r = a / b;
    let width = w;
    let height = h;
    if (w / h < r) width = Math.ceil(h * r);
    else if (w / h > r) height = Math.ceil(w / r);
    checkSize(width, height);
    const fill = color === 'white' ? '#ffffff' : color === 'black' ? '#000000' : null;
    return { width, height, fill, draws: [{ src: 0, x: Math.floor((width - w) / 2), y: Math.floor((height - h) / 2), w, h, alpha: 1 }] };
  }
  const fitInto = (w, h, bw, bh) => { const s = Math.min(bw / w, bh / h); return [w * s, h * s]; };
  function composePlan(sizes, layout, opacity) {
    if (!sizes.length) throw fail(T.inputRequired, 'CANVAS_INPUT_REQUIRED');
    let width;
    let height;
    const draws = [];
    if (layout === 'vertical') {
      width = Math.max(...sizes.map((s) => s.width));
      height = 0;
      sizes.forEach((s, i) => { const dh = s.height * width / s.width; draws.push({ src: i, x: 0, y: height, w: width, h: dh, alpha: 1 }); height += dh; });
    } else if (layout === 'grid') {
      width = 1024;
      height = Math.ceil(sizes.length / 2) * 512;
      sizes.forEach((s, i) => {
        const [dw, dh] = fitInto(s.width, s.height, 512, 512);
        draws.push({ src: i, x: (i % 2) * 512 + (512 - dw) / 2, y: Math.floor(i / 2) * 512 + (512 - dh) / 2, w: dw, h: dh, alpha: 1 });
      });
    } else if (layout === 'overlay') {
      const o = num(opacity);
      const alpha = Number.isFinite(o) ? Math.min(1, Math.max(0, o)) : 0.5;
      ({ width, height } = sizes[0]);
      sizes.forEach((s, i) => {
        if (!i) { draws.push({ src: 0, x: 0, y: 0, w: width, h: height, alpha: 1 }); return; }
        const [dw, dh] = fitInto(s.width, s.height, width, height);
        draws.push({ src: i, x: (width - dw) / 2, y: (height - dh) / 2, w: dw, h: dh, alpha });
      });
    } else {
      height = Math.max(...sizes.map((s) => s.height));
      width = 0;
      sizes.forEach((s, i) => { const dw = s.width * height / s.height; draws.push({ src: i, x: width, y: 0, w: dw, h: height, alpha: 1 }); width += dw; });
    }
    const k = Math.min(1, MAX_SIDE / Math.max(width, height));
    for (const d of draws) { d.x *= k; d.y *= k; d.w *= k; d.h *= k; }
    width = Math.max(1, Math.round(width * k));
    height = Math.max(1, Math.round(height * k));
    checkSize(width, height);
    return { width, height, fill: null, draws };
  }

  // The page paints plans on an offscreen canvas; tests hand in their own painter.
  async function pagePaint(plan, blobs) {
    const bitmaps = await Promise.all(blobs.map((b) => root.createImageBitmap(b)));
    try {
      const c = new root.OffscreenCanvas(plan.width, plan.height);
      const ctx = c.getContext('2d');
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = 'high';
      if (plan.fill) { ctx.fillStyle = plan.fill; ctx.fillRect(0, 0, plan.width, plan.height); }
      for (const d of plan.draws) {
        ctx.globalAlpha = d.alpha;
        const bmp = bitmaps[d.src];
        if (d.sw) ctx.drawImage(bmp, d.sx, d.sy, d.sw, d.sh, d.x, d.y, d.w, d.h);
        else ctx.drawImage(bmp, d.x, d.y, d.w, d.h);
      }
      return await c.convertToBlob({ type: 'image/png' });
    } finally { for (const b of bitmaps) if (b && b.close) b.close(); }
  }

  // ── graph access, for litegraph's live graph and the serialised form ──
  function view(graph) {
    const nodes = () => graph._nodes || graph.nodes || [];
    const node = (id) => (typeof graph.getNodeById === 'function' ? graph.getNodeById(id) : nodes().find((n) => n.id === id)) || null;
    function link(id) {
      if (id === null || id === undefined) return null;
      const ls = graph.links;
      let l = null;
      // litegraph keeps its links in a list indexed by link id; a serialised graph lists them in any order.
      if (Array.isArray(ls)) l = (ls[id] && !Array.isArray(ls[id]) && ls[id].id === id ? ls[id] : ls.find((x) => (Array.isArray(x) ? x[0] : x && x.id) === id)) || null;
      else if (ls && typeof ls.get === 'function') l = ls.get(id) || null;
      else if (ls) l = ls[id] || null;
      if (!l) return null;
      return Array.isArray(l) ? { origin_id: l[1], origin_slot: l[2], target_id: l[3], target_slot: l[4] } : l;
    }
    // The node feeding input `slot` (null when unlinked or the link is gone).
    const parent = (n, slot) => { const p = n.inputs && n.inputs[slot]; const l = p ? link(p.link) : null; return l ? node(l.origin_id) : null; };
    const linked = (n, slot) => { const p = n.inputs && n.inputs[slot]; return !!(p && link(p.link)); };
    const parents = (n) => (n.inputs || []).map((_, i) => parent(n, i)).filter(Boolean);
    const children = (n) => nodes().filter((c) => c !== n && (c.inputs || []).some((p) => { const l = link(p.link); return l && l.origin_id === n.id; }));
    return { nodes, node, parent, linked, parents, children };
  }

  function checkCycles(graph, start) {
    const g = view(graph);
    const done = new Set();
    const walk = (n, path) => {
      if (path.has(n)) throw fail(T.cycle, 'CANVAS_CYCLE');
      if (done.has(n)) return;
      path.add(n);
      for (const p of g.parents(n)) walk(p, path);
      path.delete(n);
      done.add(n);
    };
    for (const n of start ? [start] : g.nodes()) walk(n, new Set());
  }

  function create(options) {
    const o = options || {};
    const graph = o.graph;
    const store = o.store;
    const host = o.host || {};
    const onChange = typeof o.onChange === 'function' ? o.onChange : () => {};
    const paint = o.paint || pagePaint;
    const g = view(graph);
    const runs = new Map(); // node id → { token, revision, taskId, runId }
    let walk = null;
    let closed = false;
    let seq = 0;

    const nodeOf = (n) => (n && typeof n === 'object' ? n : g.node(n));
    const props = (n) => { if (!n.properties) n.properties = {}; const p = n.properties; if (!Array.isArray(p.resultAssetIds)) p.resultAssetIds = []; return p; };
    function changed(n) {
      try { onChange(n); } catch (_) { /* the page's redraw must not break a run */ }
      if (typeof graph.setDirtyCanvas === 'function') graph.setDirtyCanvas(true, true);
    }

    function invalidate(node) {
      const start = nodeOf(node);
      if (!start) return;
      const seen = new Set();
      const visit = (n) => {
        if (seen.has(n)) return;
        seen.add(n);
        const p = props(n);
        p.revision = (Number.isSafeInteger(p.revision) ? p.revision : 0) + 1;
        if (kindOf(n) !== 'image') {
          p.selectedAssetId = '';
          p.textResult = '';
          p.error = '';
          p.status = 'idle';
          runs.delete(n.id);
        }
        for (const c of g.children(n)) visit(c);
      };
      visit(start);
      changed(start);
    }

    function inputAssets(node) {
      const n = nodeOf(node);
      const out = [];
      (n.inputs || []).forEach((port, i) => {
        if (port.type !== 'image') return;
        const linked = g.linked(n, i);
        if (!linked && port.optional) return;
        const parent = linked ? g.parent(n, i) : null;
        if (!parent) throw fail(T.inputRequired, 'CANVAS_INPUT_REQUIRED');
        const pp = props(parent);
        if (kindOf(parent) === 'image') {
          if (typeof pp.assetId !== 'string' || !pp.assetId) throw fail(T.noImage, 'CANVAS_INPUT_REQUIRED');
          out.push(pp.assetId);
        } else {
          if (typeof pp.selectedAssetId !== 'string' || !pp.selectedAssetId) throw fail(T.selectionRequired, 'CANVAS_SELECTION_REQUIRED');
          out.push(pp.selectedAssetId);
        }
      });
      return out;
    }

    function promptValue(node, path) {
      const n = nodeOf(node);
      const kind = kindOf(n);
      const p = n ? props(n) : {};
      if (kind === 'prompt') return typeof p.text === 'string' ? p.text : '';
      if (kind !== 'promptcat') throw fail(T.promptOnly, 'CANVAS_GRAPH_INVALID');
      const seen = path || new Set();
      if (seen.has(n)) throw fail(T.cycle, 'CANVAS_CYCLE');
      seen.add(n);
      const parts = [];
      (n.inputs || []).forEach((port, i) => {
        if (port.type !== 'prompt' || !g.linked(n, i)) return;
        const parent = g.parent(n, i);
        if (!parent) throw fail(T.catGone, 'CANVAS_GRAPH_INVALID');
        const v = String(promptValue(parent, seen)).trim();
        if (v) parts.push(v);
      });
      seen.delete(n);
      return parts.join(typeof p.sep === 'string' ? p.sep : ', ');
    }

    async function stored(id) { return store.asset(id); }
    async function transform(kind, n, p, inputs) {
      if (!inputs.length) throw fail(T.inputRequired, 'CANVAS_INPUT_REQUIRED');
      const sources = kind === 'compose' ? await Promise.all(inputs.map(stored)) : [await stored(inputs[0])];
      const first = sources[0];
      const plan = kind === 'crop' ? cropPlan(first.width, first.height, p.rect || { x: 0, y: 0, w: 1, h: 1 })
        : kind === 'resize' ? resizePlan(first.width, first.height, p.longEdge === undefined ? 1024 : p.longEdge)
          : kind === 'pad' ? padPlan(first.width, first.height, p.padRatio === undefined ? '1:1' : p.padRatio, p.padColor)
            : composePlan(sources.map((s) => ({ width: s.width, height: s.height })), p.layout, p.opacity);
      const blob = await paint(plan, sources.map((s) => s.full));
      const meta = await store.importBlob(blob, { kind, name: String(n.title || '') });
      return { assets: [meta.id] };
    }

    async function execute(kind, n, p, inputs, run) {
      if (kind === 'prompt' || kind === 'promptcat') return { assets: [], text: promptValue(n) };
      if (kind === 'pscapture' || kind === 'psregion') {
        const got = await host.captureNode(n, p);
        if (got && typeof got.id === 'string') return { assets: [got.id] };
        const meta = await store.importBlob(got.blob, Object.assign({}, got.source, { kind: 'photoshop' }));
        return { assets: [meta.id] };
      }
      if (kind === 'crop' || kind === 'pad' || kind === 'resize' || kind === 'compose') return transform(kind, n, p, inputs);
      if (kind === 'output') {
        if (!inputs.length) throw fail(T.inputRequired, 'CANVAS_INPUT_REQUIRED');
        const a = await stored(inputs[0]);
        if (p.destination === 'photoshop') await host.transfer(a, n);
        else if (p.destination === 'file') await host.saveImage(a, n);
        return { assets: [inputs[0]] };
      }
      // generate
      if (typeof p.presetId !== 'string' || !p.presetId) throw fail(T.presetRequired, 'CANVAS_PRESET_REQUIRED');
      const promptSlot = (n.inputs || []).findIndex((port) => port.type === 'prompt');
      const prompt = promptSlot >= 0 && g.linked(n, promptSlot) ? promptValue(g.parent(n, promptSlot) || {}) : String(p.prompt || '');
      const assets = await Promise.all(inputs.map(stored));
      const reply = await host.generate({
        nodeId: n.id, runId: run.runId, presetId: p.presetId, prompt, parameters: Object.assign({}, p.parameters || {}),
        batch: Number.isFinite(num(p.batch)) ? Math.min(18, Math.max(1, Math.round(num(p.batch)))) : 1, model: p.model || '', channel: p.channel || '', inputAsset: assets[0] || null, referenceAssets: assets.slice(1),
        setTaskId: (id) => { run.taskId = id; },
      });
      const images = reply && Array.isArray(reply.images) ? reply.images.filter((x) => x && x.imgId) : [];
      if (!images.length) throw fail(T.noResult, 'CANVAS_NO_RESULT');
      const ids = [];
      for (const im of images) ids.push((await store.importImageId(im.imgId, { kind: 'generation', name: p.presetId }, im.mime)).id);
      return { assets: ids, parameters: reply.parameters };
    }

    async function run(node) {
      if (closed) throw fail(T.closed, 'CANVAS_CLOSED');
      const n = nodeOf(node);
      const kind = kindOf(n);
      if (!n || !kind || kind === 'image') throw fail(T.nodeRequired, 'CANVAS_NODE_REQUIRED');
      if (runs.has(n.id)) throw fail(T.nodeBusy, 'CANVAS_BUSY');
      checkCycles(graph, n);
      const inputs = inputAssets(n);
      const live = props(n);
      const p = JSON.parse(JSON.stringify(live));
      const revision = live.revision || 0;
      const entry = { token: ++seq, revision, taskId: '', runId: 'run-' + Date.now().toString(36) + '-' + seq };
      runs.set(n.id, entry);
      live.status = 'running';
      live.error = '';
      live.selectedAssetId = '';
      live.resultAssetIds.length = 0;
      changed(n);
      const current = () => !closed && runs.get(n.id) === entry && g.node(n.id) === n && (props(n).revision || 0) === revision;
      const drop = () => {
        if (runs.get(n.id) === entry) runs.delete(n.id);
        if (props(n).status === 'running' && !runs.has(n.id)) { props(n).status = 'idle'; changed(n); }
        return { discarded: true, node: n };
      };
      let out;
      try {
        out = await execute(kind, n, p, inputs, entry);
      } catch (e) {
        if (!current()) return drop();
        runs.delete(n.id);
        live.status = 'failed';
        live.error = String(e && e.message ? e.message : e);
        changed(n);
        throw e;
      }
      if (!current()) return drop();
      runs.delete(n.id);
      live.resultAssetIds.push(...out.assets);
      live.status = kind === 'generate' ? 'select' : 'done';
      if (kind !== 'generate') live.selectedAssetId = out.assets[0] || '';
      if (out.text !== undefined) live.textResult = out.text;
      if (out.parameters !== undefined) live.executionParameters = out.parameters;
      live.lastRun = { id: entry.runId, inputAssetIds: inputs, finishedAt: Date.now() };
      changed(n);
      return { discarded: false, node: n, assetIds: out.assets.slice() };
    }

    async function dependencyWalk(target, force) {
      if (closed) throw fail(T.closed, 'CANVAS_CLOSED');
      if (walk || runs.size) throw fail(T.busy, 'CANVAS_BUSY');
      const me = { stopped: false };
      walk = me;
      try {
        checkCycles(graph, target || undefined);
        const seen = new Set();
        const visit = async (n) => {
          if (seen.has(n)) return null;
          seen.add(n);
          for (const parent of g.parents(n)) {
            const paused = await visit(parent);
            if (paused) return paused;
          }
          const p = props(n);
          if (kindOf(n) === 'image') {
            if (typeof p.assetId !== 'string' || !p.assetId) throw fail(T.noImage, 'CANVAS_INPUT_REQUIRED');
            return null;
          }
          const forced = force && n === target;
          if (!forced && p.status === 'select' && !p.selectedAssetId) return n;
          if (p.status !== 'done' || forced) {
            const r = await run(n);
            if (me.stopped) throw fail(T.stopped, 'CANVAS_CLOSED');
            if (r.discarded) throw fail(T.changed, 'CANVAS_CLOSED');
            if (props(n).status === 'select') return n;
          }
          return null;
        };
        for (const n of target ? [target] : g.nodes().slice()) {
          const paused = await visit(n);
          if (me.stopped) throw fail(T.stopped, 'CANVAS_CLOSED');
          if (paused) return { awaitingSelection: true, nodeId: paused.id };
        }
        return { awaitingSelection: false };
      } catch (e) {
        if (me.stopped && e.code !== 'CANVAS_CYCLE') throw fail(T.stopped, 'CANVAS_CLOSED');
        throw e;
      } finally {
        if (walk === me) walk = null;
      }
    }
    const runTo = (node) => {
      const n = nodeOf(node);
      if (!n || !kindOf(n) || kindOf(n) === 'image') return Promise.reject(fail(T.nodeRequired, 'CANVAS_NODE_REQUIRED'));
      return dependencyWalk(n, true);
    };
    const runAll = () => dependencyWalk(null, false);

    function select(node, imageId) {
      const n = nodeOf(node);
      const p = n ? props(n) : null;
      if (!p || typeof imageId !== 'string' || !p.resultAssetIds.includes(imageId)) throw fail(T.notResult, 'CANVAS_SELECTION_REQUIRED');
      invalidate(n);
      p.selectedAssetId = imageId;
      p.status = 'done';
      changed(n);
    }

    function cancel(node) {
      const n = nodeOf(node);
      if (!n) return;
      const entry = runs.get(n.id);
      if (!entry) return;
      runs.delete(n.id);
      if (entry.taskId && typeof host.cancel === 'function') { try { Promise.resolve(host.cancel(entry.taskId)).catch(() => {}); } catch (_) { /* the task may be gone */ } }
      const p = props(n);
      p.status = 'interrupted';
      p.error = T.waitStopped;
      changed(n);
    }
    function stop() {
      if (walk) walk.stopped = true;
      for (const id of [...runs.keys()]) cancel(g.node(id) || { id, properties: {} });
    }
    // Closing the board (or switching boards) with `keepTasks` leaves a running generation to
    // finish on its task card, where its result stays reachable: its points may already be
    // spent. Only a stop or a cancel ends the generation tasks themselves.
    function close(options) {
      closed = true;
      if (options && options.keepTasks) {
        if (walk) walk.stopped = true;
        runs.clear();
        return;
      }
      stop();
    }

    return Object.freeze({
      run, runTo, runAll, select, invalidate, cancel, stop, close, inputAssets, promptValue,
      isRunning: (node) => { const n = nodeOf(node); return !!n && runs.has(n.id); },
      isBusy: () => !!walk || runs.size > 0,
      checkCycles: (node) => checkCycles(graph, node ? nodeOf(node) : undefined),
    });
  }

  const K4CanvasRuntime = Object.freeze({ create, checkCycles, cropPlan, resizePlan, padPlan, composePlan, checkSize, TEXT: T });
  if (root) root.K4CanvasRuntime = K4CanvasRuntime;
  if (typeof module === 'object' && module.exports) module.exports = K4CanvasRuntime;
})(typeof window !== 'undefined' ? window : globalThis);
