/* FusionDetector — pairs seam lines with grain-loss boxes: a seam running along a box's edge
 * with a risk jump across it is a high-priority review item; either alone is still kept for
 * review. Priorities say that two kinds of clue coincide, never how likely a defect is.
 * Loaded by the retouch-trace review's worker. */
(function (root) {
  'use strict';

  const DEFAULTS = Object.freeze({ boundaryDistanceCells: 2, minimumRisk: 30, minimumRiskDelta: 18, minimumCoverage: 0.3, minimumSamples: 3 });
  const r1 = (v) => Math.round(v * 10) / 10;
  const r3 = (v) => Math.round(v * 1000) / 1000;
  const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);

  function boxesOf(list, width, height) {
    const out = [];
    (Array.isArray(list) ? list : []).forEach((c, index) => {
      if (!c) return;
      const left = Math.max(0, Math.min(width, num(c.x))), top = Math.max(0, Math.min(height, num(c.y)));
      const right = Math.max(0, Math.min(width, num(c.x) + num(c.width))), bottom = Math.max(0, Math.min(height, num(c.y) + num(c.height)));
      if (right <= left || bottom <= top) return;
      out.push({ index, src: c, x: left, y: top, width: right - left, height: bottom - top, score: num(c.score), peak: c.peak });
    });
    return out;
  }

  function linesOf(list, size) {
    const all = [];
    (Array.isArray(list) ? list : []).forEach((s, index) => {
      if (!s) return;
      const vert = s.axis !== 'horizontal';
      const across = vert ? Math.abs(num(s.x1) - num(s.x0)) : Math.abs(num(s.y1) - num(s.y0));
      const along = vert ? Math.abs(num(s.y1) - num(s.y0)) : Math.abs(num(s.x1) - num(s.x0));
      if (across > 2 || along < 1) return;
      const position = vert ? (num(s.x0) + num(s.x1)) / 2 : (num(s.y0) + num(s.y1)) / 2;
      const a = vert ? [num(s.y0), num(s.y1)] : [num(s.x0), num(s.x1)];
      all.push({ axis: vert ? 'vertical' : 'horizontal', position, start: Math.min(a[0], a[1]), end: Math.max(a[0], a[1]), index, src: s, score: num(s.score) });
    });
    all.sort((p, q) => q.score - p.score);
    const kept = [];
    const near = Math.max(4, 0.5 * size);
    for (const l of all) {
      const dup = kept.some((k) => {
        if (k.axis !== l.axis || Math.abs(k.position - l.position) > near) return false;
        const overlap = Math.min(k.end, l.end) - Math.max(k.start, l.start);
        const shorter = Math.min(Math.max(1, k.end - k.start), Math.max(1, l.end - l.start));
        return overlap >= 0.5 * shorter;
      });
      if (!dup) kept.push(l);
    }
    return kept;
  }

  function riskGrid(cells, width, height, size) {
    const gw = Math.ceil(width / size), gh = Math.ceil(height / size);
    const grid = new Float64Array(gw * gh).fill(NaN);
    for (const c of Array.isArray(cells) ? cells : []) {
      if (!c || !Number.isFinite(Number(c.risk))) continue;
      const gx = Math.floor(num(c.x) / size), gy = Math.floor(num(c.y) / size);
      if (gx >= 0 && gy >= 0 && gx < gw && gy < gh) grid[gy * gw + gx] = Math.max(0, Math.min(100, Number(c.risk)));
    }
    return (x, y) => {
      const gx = Math.floor(x / size), gy = Math.floor(y / size);
      if (gx < 0 || gy < 0 || gx >= gw || gy >= gh) return null;
      const v = grid[gy * gw + gx];
      return Number.isNaN(v) ? null : v;
    };
  }

  function boundary(line, box, risk, size) {
    const vert = line.axis === 'vertical';
    const e0 = vert ? box.x : box.y, e1 = vert ? box.x + box.width : box.y + box.height;
    const dist = Math.min(Math.abs(line.position - e0), Math.abs(line.position - e1));
    if (dist > DEFAULTS.boundaryDistanceCells * size) return null;
    const b0 = (vert ? box.y : box.x) - size, b1 = (vert ? box.y + box.height : box.x + box.width) + size;
    const o0 = Math.max(line.start, b0), o1 = Math.min(line.end, b1);
    if (o1 - o0 < 3 * size) return null;
    const pad = 0.35 * size;
    const inBox = (a, c) => {
      const x = vert ? c : a, y = vert ? a : c;
      return x >= box.x - pad && x <= box.x + box.width + pad && y >= box.y - pad && y <= box.y + box.height + pad;
    };
    let samples = 0, hits = 0, hitsPos = 0, hitsNeg = 0, sumDelta = 0, maxDelta = 0, sumHigh = 0;
    for (let a = o0 + size / 2; a < o1; a += size) {
      let best = null;
      for (const d of [0.5, 1.5]) {
        const pc = line.position + d * size, nc = line.position - d * size;
        const pv = vert ? risk(pc, a) : risk(a, pc);
        const nv = vert ? risk(nc, a) : risk(a, nc);
        if (pv === null || nv === null) continue;
        const highPos = pv >= nv;
        if (!inBox(a, highPos ? pc : nc)) continue;
        const delta = Math.abs(pv - nv);
        if (!best || delta > best.delta) best = { delta, high: Math.max(pv, nv), side: highPos ? 1 : -1 };
      }
      if (!best) continue;
      samples++;
      sumDelta += best.delta;
      sumHigh += best.high;
      maxDelta = Math.max(maxDelta, best.delta);
      if (best.delta >= DEFAULTS.minimumRiskDelta && best.high >= DEFAULTS.minimumRisk) { hits++; if (best.side > 0) hitsPos++; else hitsNeg++; }
    }
    if (samples < DEFAULTS.minimumSamples || hits / samples < DEFAULTS.minimumCoverage) return null;
    return {
      boundaryDistancePx: r1(dist), samples, corroboratingSamples: hits, coverage: r3(hits / samples),
      meanRiskDelta: r1(sumDelta / samples), maxRiskDelta: r1(maxDelta), meanHighRisk: r1(sumHigh / samples), highRiskSide: hitsPos >= hitsNeg ? 'positive' : 'negative',
    };
  }

  function combine(precision, seams, cells, width, height, cellSize) {
    if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1) throw new Error('width and height must be positive integer pixel dimensions');
    const size = cellSize === undefined ? 16 : Number(cellSize);
    if (!Number.isFinite(size) || size <= 0) throw new Error('cellSize must be a positive number');
    const boxes = boxesOf(precision, width, height);
    const lines = linesOf(seams, size);
    const risk = riskGrid(cells, width, height, size);
    const attached = new Map(boxes.map((b) => [b, []]));
    const unmatched = [];
    for (const line of lines) {
      let best = null;
      for (const box of boxes) {
        const r = boundary(line, box, risk, size);
        if (!r) continue;
        const better = !best || r.coverage > best.r.coverage || (r.coverage === best.r.coverage && (r.meanRiskDelta > best.r.meanRiskDelta
          || (r.meanRiskDelta === best.r.meanRiskDelta && num(box.peak !== undefined ? box.peak : box.score) > num(best.box.peak !== undefined ? best.box.peak : best.box.score))));
        if (better) best = { box, r };
      }
      if (best) attached.get(best.box).push({ line, r: best.r });
      else unmatched.push(line);
    }
    const items = [];
    for (const box of boxes) {
      const rect = { x: box.x, y: box.y, width: box.width, height: box.height };
      const precisionBox = Object.assign({}, rect);
      const pe = { score: box.score, peak: box.peak, cellCount: box.src.cellCount };
      const list = attached.get(box);
      if (list.length) {
        const seamLines = list.map(({ line }) => ({ x0: line.src.x0, y0: line.src.y0, x1: line.src.x1, y1: line.src.y1, axis: line.axis, score: line.score, profile: line.src.profile }));
        const strongest = list.map((x) => x.r).sort((p, q) => q.coverage - p.coverage || q.meanRiskDelta - p.meanRiskDelta)[0];
        items.push(Object.assign({
          id: 'joint:p' + box.index + ':s' + list.map((x) => x.line.index).join('-'), type: 'joint', label: '接缝与精度变化吻合', priority: 'high', priorityOrder: 1, geometry: 'box-with-lines',
        }, rect, {
          precisionBox, seamLines,
          evidence: { precision: pe, seams: list.map(({ line, r }) => ({ axis: line.axis, score: line.score, profile: line.src.profile, boundaryChange: r })), strongestBoundaryChange: strongest, note: '优先级表示两类线索共同出现，不是缺陷概率。' },
          sourceIndices: { precision: [box.index], seams: list.map((x) => x.line.index) },
        }));
      } else {
        items.push(Object.assign({ id: 'precision:p' + box.index, type: 'precision-only', label: '局部精度下降', priority: 'review', priorityOrder: 2, geometry: 'box' }, rect, {
          precisionBox, evidence: { precision: pe, note: '仅精度检测提供线索，仍保留复核。' }, sourceIndices: { precision: [box.index], seams: [] },
        }));
      }
    }
    for (const line of unmatched) {
      const s = line.src;
      const x = Math.min(num(s.x0), num(s.x1)), y = Math.min(num(s.y0), num(s.y1));
      items.push({
        id: 'seam:s' + line.index, type: 'seam-only', label: '边界变化线索', priority: 'review', priorityOrder: 2, geometry: 'line',
        x, y, width: Math.max(1, Math.abs(num(s.x1) - num(s.x0))), height: Math.max(1, Math.abs(num(s.y1) - num(s.y0))),
        line: { x0: s.x0, y0: s.y0, x1: s.x1, y1: s.y1 }, axis: line.axis,
        evidence: { seam: { score: line.score, profile: s.profile, coherence: s.coherence, persistence: s.persistence }, note: '未发现沿线相邻精度风险跃迁；单独保留，不代表接缝缺陷。' },
        sourceIndices: { precision: [], seams: [line.index] },
      });
    }
    const weight = (it) => {
      const p = it.evidence && it.evidence.precision;
      if (p && Number.isFinite(Number(p.peak))) return Number(p.peak);
      if (p && Number.isFinite(Number(p.score))) return Number(p.score);
      return num(it.evidence && it.evidence.seam && it.evidence.seam.score);
    };
    return items.map((it, i) => [it, i]).sort((a, b) => a[0].priorityOrder - b[0].priorityOrder || weight(b[0]) - weight(a[0]) || a[1] - b[1]).map((x) => x[0]);
  }

  root.FusionDetector = Object.freeze({ DEFAULTS, combine });
})(typeof self !== 'undefined' ? self : globalThis);
