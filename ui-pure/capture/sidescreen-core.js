/* K4SideScreenCore — the side-screen dashboard as plain data: the tile catalogue, the grid a screen
 * is cut into, the arrangement as a tiling split tree (so a drag or a resize can never leave a hole or
 * an overlap), the automatic arrangement by usage weight, the editing operations, the transposition
 * for a turned screen, the background model, the monitor key and the repair of everything read back
 * from storage. Pure: no page elements, no requests, no storage; every operation returns a new tree.
 * Loadable as a page script (global K4SideScreenCore) or as a CommonJS module. */
(function (root) {
  'use strict';

  const deepFreeze = (o) => { Object.values(o).forEach((v) => { if (v && typeof v === 'object') deepFreeze(v); }); return Object.freeze(o); };
  const tile = (id, kind, card, name, minW, minH, base, other = {}) =>
    ({ id, kind, card, name, minW, minH, base, usage: other.usage || null, tabs: !!other.tabs });

  const TILE_DEFS = deepFreeze([
    tile('card:generation', 'zone', 'generation', '生成', 420, 320, 9),
    tile('face:generation', 'face', 'generation', '生成参数', 225, 300, 8.5, { usage: 'card:generation' }),
    tile('face:presets', 'face', 'presets', '预设剪影', 225, 300, 8, { usage: 'card:presets' }),
    tile('card:presets', 'presets', 'presets', '预设', 380, 320, 7.5),
    tile('tasks', 'tasks', null, '任务', 340, 220, 7),
    tile('monitor', 'monitor', null, '出图监视器', 320, 240, 7),
    tile('card:history', 'zone', 'history', '记录与恢复', 420, 320, 5),
    tile('errors', 'errors', null, '报错与参考图', 330, 170, 4),
    tile('board', 'board', null, '任务看板', 360, 200, 3),
    tile('card:engines', 'zone', 'engines', '外挂能力', 420, 320, 3),
    tile('card:assistant', 'zone', 'assistant', '助手', 420, 320, 3),
    tile('card:settings', 'zone', 'settings', '设置', 420, 320, 2),
    tile('card:midjourney', 'zone', 'midjourney', 'Midjourney', 420, 320, 2),
    tile('card:projects', 'face', 'projects', '项目', 225, 330, 1.5, { tabs: true }),
    tile('card:community', 'zone', 'community', '社区', 420, 320, 1.5),
    tile('card:feedback', 'zone', 'feedback', '问题反馈', 420, 320, 1),
    tile('card:debug', 'face', 'debug', '调试', 225, 330, 0.5, { tabs: true }),
  ]);
  const TILE_IDS = Object.freeze(TILE_DEFS.map((d) => d.id));
  const BY_ID = new Map(TILE_DEFS.map((d) => [d.id, d]));
  const CELL_TARGET = 120;
  const GAP = 10;
  const PAD = 12;
  const HEADER_H = 44;
  const FALLBACK_MIN = Object.freeze({ w: 300, h: 200 });
  const DEFAULT_BG = Object.freeze({
    kind: 'gradient', color: '#141a26', color2: '#2b2140', angle: 135, imageId: '', blur: 18, opacity: 0.55,
  });
  const AUTO_BUDGET = 4000;
  const AUTO_CANDIDATES = 6;
  const MAX_DEPTH = 40;
  const MAX_SCREENS = 50;
  const MAX_LAYOUTS = 500;

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const isLeaf = (n) => isObj(n) && typeof n.t === 'string';
  const fail = (message) => { throw new Error(message); };

  function def(id) { return BY_ID.get(id) || null; }

  function aspectKind(w, h) {
    if (!(w > 0) || !(h > 0)) return 'landscape';
    const r = w / h;
    if (r >= 2.0) return 'ultrawide';
    if (r < 0.9) return 'portrait';
    if (r < 1.45) return 'square';
    return 'landscape';
  }

  function grid(width, height, options) {
    const o = isObj(options) ? options : {};
    const w = Math.max(200, finite(width) ? width : 0);
    const h = Math.max(200, finite(height) ? height : 0);
    const header = o.header === false ? 0 : finite(o.headerH) ? o.headerH : HEADER_H;
    const innerW = w - 2 * PAD;
    const innerH = h - header - 2 * PAD;
    const cols = Math.max(4, Math.round((innerW + GAP) / (CELL_TARGET + GAP)));
    const rows = Math.max(4, Math.round((innerH + GAP) / (CELL_TARGET + GAP)));
    // A header taller than the window would give negative cells and tiles drawn inside out.
    const cellW = Math.max(1, (innerW - GAP * (cols - 1)) / cols);
    const cellH = Math.max(1, (innerH - GAP * (rows - 1)) / rows);
    return { width: w, height: h, header, cols, rows, cellW, cellH, gap: GAP, left: PAD, top: header + PAD, aspect: aspectKind(w, h) };
  }

  function minCells(id, g) {
    const d = def(id);
    const mw = d ? d.minW : FALLBACK_MIN.w;
    const mh = d ? d.minH : FALLBACK_MIN.h;
    return {
      w: clamp(Math.ceil((mw + g.gap) / (g.cellW + g.gap)), 1, g.cols),
      h: clamp(Math.ceil((mh + g.gap) / (g.cellH + g.gap)), 1, g.rows),
    };
  }

  function leaves(tree) {
    const out = [];
    const walk = (n) => {
      if (!isObj(n)) return;
      if (isLeaf(n)) { out.push(n.t); return; }
      walk(n.a); walk(n.b);
    };
    walk(tree);
    return out;
  }

  function firstPart(length, r) {
    if (length <= 1) return length;
    return clamp(Math.round(length * r), 1, length - 1);
  }

  // Visits every node with the cell region it covers; the grid is divided exactly as drawn.
  function walkRegions(tree, g, visit) {
    const go = (n, path, reg) => {
      if (!isObj(n)) return;
      visit(n, path, reg);
      if (isLeaf(n)) return;
      if (n.d === 'h') {
        const aw = firstPart(reg.cw, n.r);
        go(n.a, path + 'a', { cx: reg.cx, cy: reg.cy, cw: aw, ch: reg.ch });
        go(n.b, path + 'b', { cx: reg.cx + aw, cy: reg.cy, cw: reg.cw - aw, ch: reg.ch });
      } else {
        const ah = firstPart(reg.ch, n.r);
        go(n.a, path + 'a', { cx: reg.cx, cy: reg.cy, cw: reg.cw, ch: ah });
        go(n.b, path + 'b', { cx: reg.cx, cy: reg.cy + ah, cw: reg.cw, ch: reg.ch - ah });
      }
    };
    go(tree, '', { cx: 0, cy: 0, cw: g.cols, ch: g.rows });
  }

  const spanX = (g, cells) => Math.max(0, cells * g.cellW + (cells - 1) * g.gap);
  const spanY = (g, cells) => Math.max(0, cells * g.cellH + (cells - 1) * g.gap);

  function rects(tree, g) {
    const out = [];
    walkRegions(tree, g, (n, path, reg) => {
      if (!isLeaf(n)) return;
      out.push({
        id: n.t, path, cx: reg.cx, cy: reg.cy, cw: reg.cw, ch: reg.ch,
        x: g.left + reg.cx * (g.cellW + g.gap), y: g.top + reg.cy * (g.cellH + g.gap),
        w: spanX(g, reg.cw), h: spanY(g, reg.ch),
      });
    });
    return out;
  }

  function splitters(tree, g) {
    const out = [];
    walkRegions(tree, g, (n, path, reg) => {
      if (isLeaf(n)) return;
      if (n.d === 'h') {
        const aw = firstPart(reg.cw, n.r);
        out.push({
          path, d: 'h', cells: reg.cw, start: reg.cx,
          x: g.left + (reg.cx + aw) * (g.cellW + g.gap) - g.gap, y: g.top + reg.cy * (g.cellH + g.gap),
          w: g.gap, h: spanY(g, reg.ch),
        });
      } else {
        const ah = firstPart(reg.ch, n.r);
        out.push({
          path, d: 'v', cells: reg.ch, start: reg.cy,
          x: g.left + reg.cx * (g.cellW + g.gap), y: g.top + (reg.cy + ah) * (g.cellH + g.gap) - g.gap,
          w: spanX(g, reg.cw), h: g.gap,
        });
      }
    });
    return out;
  }

  function cramped(tree, g) {
    return rects(tree, g).filter((r) => {
      const m = minCells(r.id, g);
      return r.cw < m.w || r.ch < m.h;
    }).map((r) => r.id);
  }

  function fits(tree, g) { return isObj(tree) && cramped(tree, g).length === 0; }

  function newlyCramped(prev, next, g) {
    const before = new Set(isObj(prev) ? cramped(prev, g) : []);
    return cramped(next, g).filter((id) => !before.has(id));
  }

  function nodeAt(tree, path) {
    let n = tree;
    for (const step of String(path || '')) {
      if (!isObj(n) || isLeaf(n) || (step !== 'a' && step !== 'b')) return null;
      n = n[step];
    }
    return isObj(n) ? n : null;
  }

  function clone(tree) {
    if (!isObj(tree)) return null;
    if (isLeaf(tree)) return { t: tree.t };
    return { d: tree.d, r: tree.r, a: clone(tree.a), b: clone(tree.b) };
  }

  function weightsFrom(usage) {
    const u = isObj(usage) ? usage : {};
    const num = (v) => (finite(v) && v > 0 ? v : 0);
    const out = {};
    for (const d of TILE_DEFS) {
      const key = d.usage || d.id;
      const row = Object.prototype.hasOwnProperty.call(u, key) && isObj(u[key]) ? u[key] : {};
      out[d.id] = d.base + 3 * Math.log(1 + num(row.opens)) + 2 * Math.log(1 + num(row.seconds) / 60) + Math.log(1 + num(row.clicks));
    }
    return out;
  }

  function buildRegion(items, cw, ch, g, budget) {
    if (budget.left <= 0) return null;
    budget.left -= 1;
    if (items.length === 1) {
      const m = items[0].min;
      return cw >= m.w && ch >= m.h ? { t: items[0].id } : null;
    }
    let area = 0;
    for (const it of items) {
      if (it.min.w > cw || it.min.h > ch) return null;
      area += it.min.w * it.min.h;
    }
    if (area > cw * ch) return null;
    const total = items.reduce((s, it) => s + it.weight, 0);
    const wide = cw * g.cellW >= ch * g.cellH;
    const candidates = [];
    let acc = 0;
    for (let i = 1; i < items.length; i++) {
      acc += items[i - 1].weight;
      const A = items.slice(0, i);
      const B = items.slice(i);
      const r = acc / total;
      for (const d of ['h', 'v']) {
        const length = d === 'h' ? cw : ch;
        if (length < 2) continue;
        const side = d === 'h' ? 'w' : 'h';
        const lo = Math.max(1, ...A.map((it) => it.min[side]));
        const hi = Math.max(1, length - Math.max(...B.map((it) => it.min[side])));
        if (lo > hi) continue;
        const cut = clamp(Math.round(length * r), lo, hi);
        const across = (d === 'h' && !wide) || (d === 'v' && wide);
        const score = Math.abs(cut / length - r) + 0.5 * Math.abs(acc / total - 0.5) + (across ? 0.15 : 0);
        candidates.push({ d, cut, length, A, B, score, order: candidates.length });
      }
    }
    candidates.sort((x, y) => x.score - y.score || x.order - y.order);
    for (const c of candidates.slice(0, AUTO_CANDIDATES)) {
      const a = c.d === 'h' ? buildRegion(c.A, c.cut, ch, g, budget) : buildRegion(c.A, cw, c.cut, g, budget);
      if (!a) continue;
      const b = c.d === 'h' ? buildRegion(c.B, cw - c.cut, ch, g, budget) : buildRegion(c.B, cw, ch - c.cut, g, budget);
      if (b) return { d: c.d, r: c.cut / c.length, a, b };
    }
    return null;
  }

  function autoTree(ids, weights, g) {
    const w = isObj(weights) ? weights : {};
    const given = Array.isArray(ids) ? ids : TILE_IDS;
    const seen = new Set();
    const items = [];
    for (const id of given) {
      const d = def(id);
      if (!d || seen.has(id)) continue;
      seen.add(id);
      const own = finite(w[id]) ? w[id] : finite(d.base) ? d.base : 1;
      items.push({ id, weight: Math.max(0.1, own), order: TILE_IDS.indexOf(id), min: minCells(id, g) });
    }
    items.sort((x, y) => y.weight - x.weight || x.order - y.order);
    const dock = [];
    while (items.length) {
      const tree = buildRegion(items, g.cols, g.rows, g, { left: AUTO_BUDGET });
      if (tree) return { tree, dock };
      dock.unshift(items.pop().id);
    }
    return { tree: null, dock };
  }

  function removeTile(tree, id) {
    const go = (n) => {
      if (!isObj(n)) return null;
      if (isLeaf(n)) return n.t === id ? null : { t: n.t };
      const a = go(n.a);
      const b = go(n.b);
      if (!a) return b;
      if (!b) return a;
      return { d: n.d, r: n.r, a, b };
    };
    return go(tree);
  }

  function mapLeaves(tree, fn) {
    const go = (n) => {
      if (!isObj(n)) return null;
      if (isLeaf(n)) return fn(n.t);
      return { d: n.d, r: n.r, a: go(n.a), b: go(n.b) };
    };
    return go(tree);
  }

  function swap(tree, x, y) {
    return mapLeaves(tree, (t) => ({ t: t === x ? y : t === y ? x : t }));
  }

  const EDGE_SIDES = Object.freeze({ left: ['h', true], right: ['h', false], top: ['v', true], bottom: ['v', false] });

  function insertTile(tree, id, target, side) {
    if (!def(id)) fail('不认识的组件：' + id);
    const present = leaves(tree);
    if (side === 'center') {
      if (!present.includes(target)) fail('找不到要放过去的位置');
      if (present.includes(id)) return swap(tree, id, target);
      return mapLeaves(tree, (t) => ({ t: t === target ? id : t }));
    }
    const edge = Object.prototype.hasOwnProperty.call(EDGE_SIDES, side) ? EDGE_SIDES[side] : null;
    if (!edge) fail('找不到要放过去的位置');
    const rest = removeTile(tree, id);
    if (!rest) return { t: id };
    if (target === id) return clone(tree);
    if (!leaves(rest).includes(target)) fail('找不到要放过去的位置');
    const [d, first] = edge;
    let done = false;
    return mapLeaves(rest, (t) => {
      if (done || t !== target) return { t };
      done = true;
      return first ? { d, r: 0.5, a: { t: id }, b: { t } } : { d, r: 0.5, a: { t }, b: { t: id } };
    });
  }

  function withRatio(tree, path, r) {
    const go = (n, p) => {
      if (isLeaf(n)) return { t: n.t };
      const out = { d: n.d, r: p === path ? r : n.r, a: null, b: null };
      out.a = go(n.a, p + 'a');
      out.b = go(n.b, p + 'b');
      return out;
    };
    return isObj(tree) ? go(tree, '') : null;
  }

  function setRatio(tree, path, ratio, g) {
    let region = null;
    let node = null;
    walkRegions(tree, g, (n, p, reg) => { if (p === path) { node = n; region = reg; } });
    if (!node || isLeaf(node)) return clone(tree);
    const cells = node.d === 'h' ? region.cw : region.ch;
    if (cells <= 1) return clone(tree);
    const want = clamp(Math.round(clamp(typeof ratio === 'number' && !Number.isNaN(ratio) ? ratio : 0.5, 0, 1) * cells), 1, cells - 1);
    for (let k = 0; k <= cells; k++) {
      for (const c of k === 0 ? [want] : [want - k, want + k]) {
        if (c < 1 || c > cells - 1) continue;
        const next = withRatio(tree, path, c / cells);
        if (newlyCramped(tree, next, g).length === 0) return next;
      }
    }
    return clone(tree);
  }

  function transpose(tree) {
    const go = (n) => {
      if (!isObj(n)) return null;
      if (isLeaf(n)) return { t: n.t };
      return { d: n.d === 'h' ? 'v' : n.d === 'v' ? 'h' : n.d, r: n.r, a: go(n.a), b: go(n.b) };
    };
    return go(tree);
  }

  function normalizeTree(tree, knownIds) {
    const known = knownIds instanceof Set ? knownIds : new Set(Array.isArray(knownIds) ? knownIds : TILE_IDS);
    const seen = new Set();
    const go = (n, depth) => {
      if (depth > MAX_DEPTH || !isObj(n)) return null;
      if (isLeaf(n)) {
        if (!known.has(n.t) || seen.has(n.t)) return null;
        seen.add(n.t);
        return { t: n.t };
      }
      if (n.d !== 'h' && n.d !== 'v') return null;
      const a = go(n.a, depth + 1);
      const b = go(n.b, depth + 1);
      if (!a) return b;
      if (!b) return a;
      return { d: n.d, r: clamp(finite(n.r) ? n.r : 0.5, 0.02, 0.98), a, b };
    };
    return go(tree, 0);
  }

  function dockOf(tree) {
    const used = new Set(leaves(tree));
    return TILE_IDS.filter((id) => !used.has(id));
  }

  const HEX = /^#[0-9a-f]{6}$/i;
  const IMAGE_ID = /^[A-Za-z0-9_-]{1,64}$/;

  function normalizeBg(bg) {
    const b = isObj(bg) ? bg : {};
    const num = (v, fallback) => (finite(v) ? v : fallback);
    return {
      kind: ['gradient', 'color', 'image'].includes(b.kind) ? b.kind : DEFAULT_BG.kind,
      color: typeof b.color === 'string' && HEX.test(b.color) ? b.color : DEFAULT_BG.color,
      color2: typeof b.color2 === 'string' && HEX.test(b.color2) ? b.color2 : DEFAULT_BG.color2,
      angle: clamp(Math.round(num(b.angle, DEFAULT_BG.angle)), 0, 360),
      imageId: typeof b.imageId === 'string' && IMAGE_ID.test(b.imageId) ? b.imageId : '',
      blur: clamp(Math.round(num(b.blur, DEFAULT_BG.blur)), 0, 40),
      opacity: clamp(Math.round(num(b.opacity, DEFAULT_BG.opacity) * 100) / 100, 0, 1),
    };
  }

  function normalizeEntry(entry, knownIds) {
    const e = isObj(entry) ? entry : {};
    const tree = normalizeTree(e.tree, knownIds);
    return { tree, dock: dockOf(tree), bg: normalizeBg(e.bg), layoutId: typeof e.layoutId === 'string' && e.layoutId ? e.layoutId : null };
  }

  function monitorKey(m) {
    const o = isObj(m) ? m : {};
    const text = (v) => (v === undefined || v === null ? '' : String(v));
    const raw = text(o.hw) || text(o.name) || 'screen';
    const hw = raw.replace(/[^A-Za-z0-9_.-]+/g, '_').slice(0, 60) || 'screen';
    const dim = (v) => (finite(v) ? Math.round(v) : 0);
    return hw + '@' + dim(o.width) + 'x' + dim(o.height);
  }

  function rotatedKey(key) {
    const m = /^(.*)@(\d+)x(\d+)$/s.exec(typeof key === 'string' ? key : '');
    return m ? m[1] + '@' + m[3] + 'x' + m[2] : '';
  }

  function cleanName(name) {
    const s = (typeof name === 'string' ? name : '').replace(/[\u0000-\u001f<>]/g, '').trim();
    const cut = Array.from(s).slice(0, 24).join('');
    return cut || '我的布局';
  }

  const LAYOUT_ID = /^[A-Za-z0-9_-]{1,40}$/;
  function freshId(seen) {
    for (;;) {
      let s = '';
      while (s.length < 8) s += Math.floor(Math.random() * 36).toString(36);
      const id = 'l' + s;
      if (!seen.has(id)) return id;
    }
  }

  function emptyStore() { return { v: 1, screens: {} }; }

  function normalizeStore(raw) {
    if (!isObj(raw) || raw.v !== 1 || !isObj(raw.screens)) return emptyStore();
    const out = emptyStore();
    // "__proto__" as a stored key would replace the object's prototype instead of adding a screen.
    const keys = Object.keys(raw.screens).filter((k) => k !== '__proto__').slice(0, MAX_SCREENS);
    for (const key of keys) {
      const s = isObj(raw.screens[key]) ? raw.screens[key] : {};
      const layouts = [];
      const ids = new Set();
      for (const l of (Array.isArray(s.layouts) ? s.layouts : []).slice(0, MAX_LAYOUTS)) {
        if (!isObj(l)) continue;
        const id = typeof l.id === 'string' && LAYOUT_ID.test(l.id) ? l.id : freshId(ids);
        if (ids.has(id)) continue;
        ids.add(id);
        const e = normalizeEntry(l);
        layouts.push({ id, name: cleanName(l.name), tree: e.tree, dock: e.dock, bg: e.bg, savedAt: finite(l.savedAt) ? l.savedAt : 0 });
      }
      let current = null;
      if (isObj(s.current)) {
        const e = normalizeEntry(s.current);
        if (e.tree) current = { ...e, layoutId: e.layoutId && ids.has(e.layoutId) ? e.layoutId : null };
      }
      out.screens[key] = { current, layouts };
    }
    return out;
  }

  function sameEntry(a, b) {
    if (!isObj(a) || !isObj(b)) return false;
    const same = (x, y) => JSON.stringify(x) === JSON.stringify(y);
    return same(normalizeTree(a.tree), normalizeTree(b.tree)) && same(normalizeBg(a.bg), normalizeBg(b.bg));
  }

  const K4SideScreenCore = Object.freeze({
    TILE_DEFS, TILE_IDS, CELL_TARGET, GAP, PAD, HEADER_H, DEFAULT_BG,
    def, aspectKind, grid, minCells, leaves, rects, splitters, cramped, newlyCramped, fits, nodeAt, clone,
    autoTree, removeTile, swap, insertTile, setRatio, transpose, normalizeTree, normalizeEntry, dockOf, weightsFrom,
    normalizeBg, monitorKey, rotatedKey, cleanName, normalizeStore, sameEntry,
  });
  if (root) root.K4SideScreenCore = K4SideScreenCore;
  if (typeof module === 'object' && module.exports) module.exports = K4SideScreenCore;
})(typeof window !== 'undefined' ? window : null);
