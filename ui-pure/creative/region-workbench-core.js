/* K4RegionCore — the region workbench's engine without DOM or storage: the integer check, the
 * overlapping pieces of an axis, the region plan of "partition" and "tiles", the mask feather,
 * the square sheet layout of "stitch" (a guillotine packing, deterministic for the same
 * regions), the crop of a returned sheet, the groups to run and the restoring of stored runs. */
(function (root) {
  'use strict';

  const CODE = 'REGION_WORKBENCH_FAILED';
  const MODES = Object.freeze(['partition', 'tiles', 'stitch']);
  const STATUSES = Object.freeze(['pending', 'running', 'done', 'partial', 'failed', 'interrupted']);
  const MAX_REGIONS = 64;
  const MAX_STITCH = 32;
  const MAX_SIDE = 300000;
  const T = Object.freeze({
    tooManyPieces: '分块超过 64 块，请增大分块尺寸或减少重叠',
    tooManyRegions: '本次区域超过 64 块，请减少文档或增大分块尺寸',
    noDocs: '请先勾选 Photoshop 文档',
    noDocId: '文档缺少来源编号',
    stitchCount: '拼图需要 1 至 32 个区域',
    tooSmall: '拼接后部分区域不足 32 像素，请减少区域数量或提高出图分辨率',
    badRecord: '区域记录无效',
    noCoords: '区域记录缺少坐标',
    interrupted: '上次运行已中断，请确认后重试',
    inset: '蒙版内收',
    blur: '蒙版羽化',
  });

  function fail(message, code) { return Object.assign(new Error(message), { code: code || CODE }); }

  function integer(value, label, min, max) {
    if (!Number.isSafeInteger(value) || value < min || value > max) throw fail(label + '必须为 ' + min + ' 至 ' + max + ' 的整数');
    return value;
  }

  function axis(total, size, overlap) {
    integer(total, '总长', 1, MAX_SIDE);
    integer(size, '分块尺寸', 1, MAX_SIDE);
    integer(overlap, '重叠', 0, size - 1);
    if (total <= size) return [{ start: 0, end: total }];
    const step = size - overlap;
    const out = [];
    for (let k = 0; ; k++) {
      const start = Math.min(k * step, total - size);
      if (out.length >= MAX_REGIONS) throw fail(T.tooManyPieces);
      out.push({ start, end: start + size });
      if (start + size >= total) return out;
    }
  }

  function docOf(d) {
    const o = d && typeof d === 'object' ? d : {};
    if (o.id === undefined || o.id === null || o.id === '') throw fail(T.noDocId);
    return {
      id: o.id, name: String(o.name || ''), path: String(o.path || ''),
      width: integer(o.width, '文档宽度', 1, MAX_SIDE), height: integer(o.height, '文档高度', 1, MAX_SIDE),
    };
  }

  function selection(left, top, right, bottom) { return { left, top, right, bottom, width: right - left, height: bottom - top }; }

  function plan(mode, docs, options) {
    if (mode !== 'partition' && mode !== 'tiles') throw fail(T.badRecord);
    const list = Array.isArray(docs) ? docs : [];
    if (!list.length) throw fail(T.noDocs);
    const o = options || {};
    const regions = [];
    for (const raw of list) {
      const doc = docOf(raw);
      let size;
      let overlap;
      if (mode === 'partition') { size = Math.min(doc.width, doc.height); overlap = Math.floor(0.15 * size); } else {
        size = integer(o.tileSize, '分块大小', 128, 4096);
        overlap = integer(o.overlap, '重叠', 0, size - 1);
      }
      const xs = axis(doc.width, Math.min(size, MAX_SIDE), overlap);
      const ys = axis(doc.height, Math.min(size, MAX_SIDE), overlap);
      if (regions.length + xs.length * ys.length > MAX_REGIONS) throw fail(T.tooManyRegions);
      ys.forEach((y, r) => xs.forEach((x, c) => {
        regions.push({
          id: 'region-' + regions.length, doc: Object.assign({}, doc), selection: selection(x.start, y.start, x.end, y.end),
          label: (r + 1) + '-' + (c + 1), status: 'pending', attempts: 0, lastTaskId: '', error: '', inputAssetId: '', outputs: [],
        });
      }));
    }
    return regions;
  }

  function feather(region, inset, blur) {
    const s = region && region.selection ? region.selection : {};
    const size = Math.min(s.width, s.height);
    integer(inset, T.inset, 0, Math.max(0, Math.floor(size / 2) - 1));
    integer(blur, T.blur, 0, Math.floor(size / 2));
    return { enabled: inset > 0 || blur > 0, shrinkPercent: (100 * inset) / size, blurPercent: (100 * blur) / size };
  }

  // ---- stitch layout -------------------------------------------------------------------------

  function mulberry32(seed) {
    let a = seed >>> 0;
    return () => {
      a = (a + 0x6d2b79f5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }
  function seedOf(aspects) {
    let seed = 2166136261;
    for (const a of aspects) seed = Math.imul((seed ^ Math.round(a * 10000)) >>> 0, 16777619) >>> 0;
    return seed >>> 0;
  }

  // Tree: a leaf { leaf: index } or a join { h: true (side by side) | false (stacked), a, b }.
  function aspectOf(n, aspects) {
    if (n.leaf !== undefined) return aspects[n.leaf];
    const a = aspectOf(n.a, aspects);
    const b = aspectOf(n.b, aspects);
    return n.h ? a + b : 1 / (1 / a + 1 / b);
  }
  // Calls `leaf(index, x, y, w, h)` for every leaf of the tree placed at the given box.
  function place(n, aspects, x, y, w, h, leaf) {
    if (n.leaf !== undefined) { leaf(n.leaf, x, y, w, h); return; }
    if (n.h) {
      const wa = h * aspectOf(n.a, aspects);
      place(n.a, aspects, x, y, wa, h, leaf);
      place(n.b, aspects, x + wa, y, w - wa, h, leaf);
    } else {
      const ha = w / aspectOf(n.a, aspects);
      place(n.a, aspects, x, y, w, ha, leaf);
      place(n.b, aspects, x, y + ha, w, h - ha, leaf);
    }
  }
  function fit(a) { return a >= 1 ? { w: 1, h: 1 / a } : { w: a, h: 1 }; }
  function score(tree, aspects) {
    const f = fit(aspectOf(tree, aspects));
    let lo = Infinity;
    let hi = 0;
    place(tree, aspects, 0, 0, f.w, f.h, (i, x, y, w, h) => { const s = w * h; if (s < lo) lo = s; if (s > hi) hi = s; });
    return f.w * f.h - 0.25 * Math.max(0, Math.log2(hi / lo) - 1);
  }
  function balanced(order, aspects) {
    if (order.length === 1) return { leaf: order[0] };
    const cut = Math.ceil(order.length / 2);
    const a = balanced(order.slice(0, cut), aspects);
    const b = balanced(order.slice(cut), aspects);
    const side = { h: true, a, b };
    const stack = { h: false, a, b };
    return Math.abs(Math.log(aspectOf(stack, aspects))) < Math.abs(Math.log(aspectOf(side, aspects))) ? stack : side;
  }
  function randomTree(order, next) {
    if (order.length === 1) return { leaf: order[0] };
    const cut = 1 + Math.floor(next() * (order.length - 1));
    const h = next() < 0.5;
    return { h, a: randomTree(order.slice(0, cut), next), b: randomTree(order.slice(cut), next) };
  }
  function clone(n) { return n.leaf !== undefined ? { leaf: n.leaf } : { h: n.h, a: clone(n.a), b: clone(n.b) }; }
  function nodes(n, inner, leaves) {
    if (n.leaf !== undefined) leaves.push(n); else { inner.push(n); nodes(n.a, inner, leaves); nodes(n.b, inner, leaves); }
  }

  function stitchLayout(regions, side) {
    integer(side, '拼图边长', 256, 8192);
    const list = Array.isArray(regions) ? regions : [];
    if (list.length < 1 || list.length > MAX_STITCH) throw fail(T.stitchCount);
    const aspects = list.map((r) => {
      const s = (r && r.selection) || {};
      const a = Number(s.width) / Number(s.height);
      return Number.isFinite(a) && a > 0.001 ? a : 0.001;
    });
    const n = list.length;
    const next = mulberry32(seedOf(aspects));
    const inOrder = list.map((_, i) => i);
    const sorted = inOrder.slice().sort((x, y) => aspects[x] - aspects[y] || x - y);
    let best = balanced(inOrder, aspects);
    let bestScore = score(best, aspects);
    const consider = (t) => { const s = score(t, aspects); if (s > bestScore) { best = t; bestScore = s; } };
    consider(balanced(sorted, aspects));
    const tries = Math.min(4000, 400 * n);
    for (let k = 0; k < tries; k++) {
      const order = inOrder.slice();
      for (let i = order.length - 1; i > 0; i--) { const j = Math.floor(next() * (i + 1)); const t = order[i]; order[i] = order[j]; order[j] = t; }
      consider(next() < 0.5 ? balanced(order, aspects) : randomTree(order, next));
    }
    // Local search on a working copy; the best tree is copied out whenever it is beaten.
    const cur = clone(best);
    let curScore = bestScore;
    const inner = [];
    const leaves = [];
    nodes(cur, inner, leaves);
    for (let step = 0; step < 3000; step++) {
      if (next() < 0.5) {
        if (!inner.length) continue;
        const node = inner[Math.floor(next() * inner.length)];
        node.h = !node.h;
        const s = score(cur, aspects);
        if (s >= curScore) { curScore = s; if (s > bestScore) { bestScore = s; best = clone(cur); } } else node.h = !node.h;
      } else {
        const i = Math.floor(next() * leaves.length);
        const j = Math.floor(next() * leaves.length);
        if (i === j) continue;
        const swap = () => { const t = leaves[i].leaf; leaves[i].leaf = leaves[j].leaf; leaves[j].leaf = t; };
        swap();
        const s = score(cur, aspects);
        if (s >= curScore) { curScore = s; if (s > bestScore) { bestScore = s; best = clone(cur); } } else swap();
      }
    }
    const f = fit(aspectOf(best, aspects));
    const w = f.w * side;
    const h = f.h * side;
    const items = [];
    place(best, aspects, (side - w) / 2, (side - h) / 2, w, h, (i, x, y, iw, ih) => {
      const x0 = Math.round(x);
      const y0 = Math.round(y);
      const item = { regionId: list[i].id, x: x0, y: y0, width: Math.max(1, Math.round(x + iw) - x0), height: Math.max(1, Math.round(y + ih) - y0) };
      if (item.width < 32 || item.height < 32) throw fail(T.tooSmall);
      items.push(item);
    });
    const areas = items.map((it) => it.width * it.height);
    const covered = areas.reduce((s, a) => s + a, 0);
    return {
      width: side, height: side, items,
      utilization: Math.round((1000 * covered) / (side * side)) / 10,
      sizeRatio: Math.round((100 * Math.max(...areas)) / Math.min(...areas)) / 100,
    };
  }

  function resultCrop(item, layout, width, height) {
    const left = Math.round((item.x * width) / layout.width);
    const top = Math.round((item.y * height) / layout.height);
    return {
      left, top,
      width: Math.round(((item.x + item.width) * width) / layout.width) - left,
      height: Math.round(((item.y + item.height) * height) / layout.height) - top,
    };
  }

  function jobs(run, failedOnly) {
    const want = failedOnly ? ['failed', 'partial', 'interrupted'] : ['pending', 'failed', 'partial', 'interrupted'];
    const regions = run && Array.isArray(run.regions) ? run.regions : [];
    const hit = regions.filter((r) => want.includes(r.status));
    if (run && run.mode === 'stitch') return hit.length ? [regions.slice()] : [];
    return hit.map((r) => [r]);
  }

  function validSelection(s) {
    return !!s && ['left', 'top', 'right', 'bottom', 'width', 'height'].every((k) => Number.isFinite(s[k]));
  }

  function restore(record) {
    const r = record && typeof record === 'object' ? record : null;
    if (!r || !MODES.includes(r.mode) || !Array.isArray(r.regions) || r.regions.length > MAX_REGIONS || (r.mode === 'stitch' && r.regions.length > MAX_STITCH)) throw fail(T.badRecord);
    const regions = r.regions.map((g) => {
      if (!g || !g.doc || !validSelection(g.selection)) throw fail(T.noCoords);
      const d = g.doc;
      if (!Number.isSafeInteger(d.width) || !Number.isSafeInteger(d.height) || d.width < 1 || d.height < 1 || d.width > MAX_SIDE || d.height > MAX_SIDE) throw fail(T.badRecord);
      const out = Object.assign({}, g, {
        doc: Object.assign({}, d), selection: Object.assign({}, g.selection),
        outputs: Array.isArray(g.outputs) ? g.outputs.map((o) => Object.assign({}, o)) : [],
        status: STATUSES.includes(g.status) ? g.status : 'pending', bound: false,
      });
      if (out.status === 'running') { out.status = 'interrupted'; out.error = T.interrupted; }
      return out;
    });
    return Object.assign({}, r, { regions, layout: r.mode === 'stitch' ? r.layout || null : null });
  }

  const K4RegionCore = Object.freeze({ axis, plan, stitchLayout, resultCrop, jobs, restore, feather, integer, fail, CODE, MODES, TEXT: T, mulberry32 });
  if (root) root.K4RegionCore = K4RegionCore;
  if (typeof module === 'object' && module.exports) module.exports = K4RegionCore;
})(typeof window !== 'undefined' ? window : globalThis);
