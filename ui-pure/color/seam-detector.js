/* SeamDetector — straight boundaries where the colour jumps at one fixed pixel column (or row)
 * for a long stretch, the edge of a pasted rectangle, as opposed to natural lines, which
 * wander. Works on RGBA pixels in the scanned (captured) image and reports coordinates in the
 * full size the image stands for. Loaded by the retouch-trace review's worker. Scores are
 * review priorities, never probabilities. */
(function (root) {
  'use strict';

  const KERNEL = [0.0545, 0.2442, 0.4026, 0.2442, 0.0545];
  const REF = { strong: [900, 1600], long: [2200, 3000] };
  const KEEP = { strong: { coherence: 0.60, strength: 2.5 }, long: { coherence: 0.55, strength: 1.25 } };
  const EDGE = 8;
  const round2 = (v) => Math.round(v * 100) / 100;
  const round1 = (v) => Math.round(v * 10) / 10;

  // A 5-tap blur along rows, then columns, clamping at the borders, into float RGB planes.
  function smoothRgb(data, w, h) {
    const n = w * h;
    const a = new Float32Array(n * 3), b = new Float32Array(n * 3);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        for (let c = 0; c < 3; c++) {
          let s = 0;
          for (let k = -2; k <= 2; k++) { const xx = x + k < 0 ? 0 : x + k >= w ? w - 1 : x + k; s += KERNEL[k + 2] * data[(y * w + xx) * 4 + c]; }
          a[(y * w + x) * 3 + c] = s;
        }
      }
    }
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        for (let c = 0; c < 3; c++) {
          let s = 0;
          for (let k = -2; k <= 2; k++) { const yy = y + k < 0 ? 0 : y + k >= h ? h - 1 : y + k; s += KERNEL[k + 2] * a[(yy * w + x) * 3 + c]; }
          b[(y * w + x) * 3 + c] = s;
        }
      }
    }
    return b;
  }

  // The 3-pixel step across, minus its local mean over 41 positions: a plane of
  // along × (across − 3) × 3.
  function residual(sm, geo) {
    const { A, L, aS, lS } = geo;
    const C = A - 3;
    const out = new Float32Array(L * C * 3);
    if (C <= 0) return out;
    const step = new Float64Array(C * 3);
    const pre = new Float64Array((C + 1) * 3);
    for (let t = 0; t < L; t++) {
      for (let c = 0; c < C; c++) {
        const p0 = (t * lS + c * aS) * 3, p3 = (t * lS + (c + 3) * aS) * 3;
        for (let ch = 0; ch < 3; ch++) step[c * 3 + ch] = sm[p3 + ch] - sm[p0 + ch];
      }
      for (let c = 0; c < C; c++) for (let ch = 0; ch < 3; ch++) pre[(c + 1) * 3 + ch] = pre[c * 3 + ch] + step[c * 3 + ch];
      for (let c = 0; c < C; c++) {
        const lo = Math.max(0, c - 20), hi = Math.min(C - 1, c + 20), n = hi - lo + 1;
        for (let ch = 0; ch < 3; ch++) out[(t * C + c) * 3 + ch] = step[c * 3 + ch] - (pre[(hi + 1) * 3 + ch] - pre[lo * 3 + ch]) / n;
      }
    }
    return out;
  }

  function broad(res, geo, profile, scale, minFull, topCount) {
    const { L } = geo;
    const C = geo.A - 3;
    const best = new Float64Array(Math.max(0, C));
    const bestCentre = new Int32Array(Math.max(0, C));
    const bestWin = new Int32Array(Math.max(0, C));
    const refs = REF[profile].map((r) => Math.round(r * minFull / 3899));
    const first = refs[0];
    const sums = new Float64Array(Math.max(0, C) * 3);
    for (const L0 of refs) {
      const win = Math.max(32, Math.round(L0 * scale));
      if (win >= L || C <= 0) continue;
      const stride = Math.max(8, Math.floor(win / 12));
      const gain = Math.sqrt(L0 / first) / win;
      const half = Math.floor(win / 2);
      sums.fill(0);
      let lo = 0, hi = 0; // the summed lines are [lo, hi)
      for (let centre = half; centre < L - half; centre += stride) {
        const a = centre - half, b = Math.min(L, a + win);
        while (hi < b) { const base = hi * C * 3; for (let i = 0; i < C * 3; i++) sums[i] += res[base + i]; hi++; }
        while (lo < a) { const base = lo * C * 3; for (let i = 0; i < C * 3; i++) sums[i] -= res[base + i]; lo++; }
        for (let c = 0; c < C; c++) {
          const s = Math.hypot(sums[c * 3], sums[c * 3 + 1], sums[c * 3 + 2]) * gain;
          if (s > best[c]) { best[c] = s; bestCentre[c] = centre; bestWin[c] = win; }
        }
      }
    }
    const order = [];
    for (let c = 0; c < C; c++) if (best[c] >= 2) order.push(c);
    order.sort((p, q) => best[q] - best[p] || p - q);
    const gap = Math.max(2, 48 * scale);
    const cap = Math.max(96, 12 * topCount);
    const taken = [];
    for (const c of order) {
      if (taken.length >= cap) break;
      if (taken.some((t) => Math.abs(t.c - c) < gap)) continue;
      taken.push({ c, score: best[c], centre: bestCentre[c], win: bestWin[c] });
    }
    return taken;
  }

  // Signed and absolute one-pixel steps at fixed columns near a broad candidate, on the
  // unsmoothed pixels: a pasted edge keeps its column; a natural edge wanders off it.
  function refine(data, geo, cand, profile, scale, fullAcross) {
    const { A, L, aS, lS } = geo;
    const half = Math.floor(cand.win / 2);
    const t0 = Math.max(0, Math.floor(cand.centre - half)), t1 = Math.min(L, Math.ceil(cand.centre + half));
    const rows = t1 - t0;
    if (rows < 32) return null;
    const p0 = Math.max(1, cand.c - 1), p1 = Math.min(A - 2, cand.c + 4);
    if (p1 < p0) return null;
    const cols = p1 - p0 + 1;
    const signed = new Float64Array(cols * 3), abs = new Float64Array(cols * 3);
    const blocks = Math.floor(rows / 32);
    const blockSigned = new Float64Array(cols * 3);
    const blockWinner = [];
    for (let t = t0; t < t1; t++) {
      for (let j = 0; j < cols; j++) {
        const p = p0 + j;
        const i0 = (t * lS + p * aS) * 4, i1 = (t * lS + (p + 1) * aS) * 4;
        for (let ch = 0; ch < 3; ch++) {
          const d = data[i1 + ch] - data[i0 + ch];
          signed[j * 3 + ch] += d; abs[j * 3 + ch] += Math.abs(d);
          blockSigned[j * 3 + ch] += d;
        }
      }
      if ((t - t0 + 1) % 32 === 0 && blockWinner.length < blocks) {
        let bj = 0, bv = -1;
        for (let j = 0; j < cols; j++) { const v = Math.hypot(blockSigned[j * 3], blockSigned[j * 3 + 1], blockSigned[j * 3 + 2]); if (v > bv) { bv = v; bj = j; } }
        blockWinner.push(bj);
        blockSigned.fill(0);
      }
    }
    let win = 0, strength = -1, coherence = 0;
    for (let j = 0; j < cols; j++) {
      const ns = Math.hypot(signed[j * 3], signed[j * 3 + 1], signed[j * 3 + 2]);
      const s = ns / rows;
      if (s > strength) { strength = s; win = j; coherence = ns / Math.max(1, Math.hypot(abs[j * 3], abs[j * 3 + 1], abs[j * 3 + 2])); }
    }
    const persistence = blocks ? blockWinner.filter((j) => j === win).length / blocks : 0;
    const k = KEEP[profile];
    if (coherence < k.coherence || strength < k.strength || persistence < 0.5) return null;
    const column = p0 + win;
    const pos = Math.round((column + 0.5) / scale);
    if (pos < EDGE || pos > fullAcross - EDGE) return null;
    return { column, pos, strength, coherence, persistence, t0, t1 };
  }

  function local(data, geo, acrossScale, alongScale, fullAcross, topCount) {
    const { A, L, aS, lS } = geo;
    const block = Math.max(32, Math.round(96 * alongScale));
    const nb = Math.floor(L / block);
    if (nb < 1 || A < 26) return [];
    const maxWidth = Math.max(2, Math.ceil(2.5 * acrossScale));
    // hits[p] = per block the hit's strength, 0 for none
    const hits = new Float64Array(nb * A);
    const mean = new Float64Array(A * 3);
    const mag = new Float64Array(A);
    for (let b = 0; b < nb; b++) {
      mean.fill(0);
      for (let t = b * block; t < (b + 1) * block; t++) {
        for (let p = 1; p < A; p++) {
          const i0 = (t * lS + (p - 1) * aS) * 4, i1 = (t * lS + p * aS) * 4;
          for (let ch = 0; ch < 3; ch++) mean[p * 3 + ch] += data[i1 + ch] - data[i0 + ch];
        }
      }
      for (let p = 1; p < A; p++) mag[p] = Math.hypot(mean[p * 3], mean[p * 3 + 1], mean[p * 3 + 2]) / block;
      mag[0] = 0;
      for (let p = 12; p <= A - 13; p++) {
        const m = mag[p];
        if (m < 0.9 || m < mag[p - 1] || m < mag[p + 1]) continue;
        let bg = 0;
        for (let d = 4; d <= 10; d++) bg += mag[p - d] + mag[p + d];
        bg /= 14;
        if (m < 2.5 * (bg + 0.2)) continue;
        let l = 0, r = 0;
        while (l < 5 && p - l - 1 >= 0 && mag[p - l - 1] > 0.45 * m) l++;
        while (r < 5 && p + r + 1 < A && mag[p + r + 1] > 0.45 * m) r++;
        if (l + r + 1 > maxWidth) continue;
        hits[b * A + p] = m / (bg + 0.8);
      }
    }
    const props = [];
    for (let p = 12; p <= A - 13; p++) {
      let bestVal = 0, best = null;
      let b = 0;
      while (b < nb) {
        if (!hits[b * A + p]) { b++; continue; }
        const first = b;
        let last = b, n = 0, sum = 0;
        while (b < nb) {
          if (hits[b * A + p]) { n++; sum += Math.min(6, hits[b * A + p]); last = b; b++; continue; }
          // One missing block is bridged; two end the run.
          if (b + 1 < nb && hits[(b + 1) * A + p]) { b++; continue; }
          break;
        }
        const len = last - first + 1;
        if (n >= 3 && len <= 1.4 * n) {
          const value = sum * Math.sqrt(n);
          if (value > bestVal) { bestVal = value; best = { p, first, last, n, len, value }; }
        }
        b = last + 1;
      }
      if (best && best.value >= 30) props.push(best);
    }
    props.sort((a, b) => b.value - a.value || a.p - b.p);
    const taken = [];
    for (const q of props) {
      if (taken.length >= topCount) break;
      if (taken.some((t) => Math.abs(t.p - q.p) < 8)) continue;
      const pos = Math.round(q.p / acrossScale);
      if (pos < EDGE || pos > fullAcross - EDGE) continue;
      taken.push(q);
    }
    return taken;
  }

  function scanSeams(image, fullWidth, fullHeight, topCount) {
    const img = image || {};
    const w = img.width, h = img.height, data = img.data;
    if (!Number.isInteger(w) || !Number.isInteger(h) || w < 1 || h < 1 || !data || data.length !== w * h * 4) throw new Error('Invalid ImageData');
    const FW = Number(fullWidth) > 0 ? Number(fullWidth) : w;
    const FH = Number(fullHeight) > 0 ? Number(fullHeight) : h;
    const top = Number.isInteger(topCount) && topCount > 0 ? topCount : 8;
    const sx = w / FW, sy = h / FH;
    const minFull = Math.min(FW, FH);
    const sm = smoothRgb(data, w, h);
    const refined = [];
    const locals = [];
    for (const axis of ['vertical', 'horizontal']) {
      const vert = axis === 'vertical';
      const geo = vert ? { A: w, L: h, aS: 1, lS: w } : { A: h, L: w, aS: w, lS: 1 };
      const acrossScale = vert ? sx : sy, alongScale = vert ? sy : sx;
      const fullAcross = vert ? FW : FH, fullAlong = vert ? FH : FW;
      const res = residual(sm, geo);
      for (const profile of ['strong', 'long']) {
        const group = [];
        for (const cand of broad(res, geo, profile, alongScale, minFull, top)) {
          const r = refine(data, geo, cand, profile, acrossScale, fullAcross);
          if (!r) continue;
          const a0 = Math.max(0, Math.min(fullAlong, Math.round(r.t0 / alongScale)));
          const a1 = Math.max(0, Math.min(fullAlong, Math.round(r.t1 / alongScale)));
          const line = vert ? { x0: r.pos, y0: a0, x1: r.pos, y1: a1 } : { x0: a0, y0: r.pos, x1: a1, y1: r.pos };
          group.push(Object.assign({ profile, axis, rank: 0, score: round2(r.strength * r.coherence * r.coherence * r.persistence), scanPosition: r.column }, line, {
            coherence: round2(r.coherence), persistence: round2(r.persistence), scanPixelPitch: round1(1 / acrossScale),
          }));
        }
        group.sort((a, b) => b.score - a.score);
        group.slice(0, top).forEach((c, i) => { c.rank = i + 1; refined.push(c); });
      }
      const block = Math.max(32, Math.round(96 * alongScale));
      local(data, geo, acrossScale, alongScale, fullAcross, top).forEach((q, i) => {
        const pos = Math.round(q.p / acrossScale);
        const a0 = Math.round(q.first * block / alongScale), a1 = Math.round((q.last + 1) * block / alongScale);
        const line = vert ? { x0: pos, y0: a0, x1: pos, y1: a1 } : { x0: a0, y0: pos, x1: a1, y1: pos };
        locals.push(Object.assign({ profile: 'local', axis, rank: i + 1, score: round2(q.value), scanPosition: q.p }, line, { persistence: round2(q.n / q.len), detail: '窄幅局部色差' }));
      });
    }
    return refined.concat(locals);
  }

  root.SeamDetector = Object.freeze({ scanSeams });
})(typeof self !== 'undefined' ? self : globalThis);
