/* PrecisionDetector — local fine grain on a grid of cells, and the connected patches where
 * camera grain and fine detail drop abruptly against similar neighbours (a smoothed or
 * generated paste). The grain baseline is learned from the image alone: a wholly smooth
 * image has none and gives no loss evidence. Loaded by the retouch-trace review's worker. */
(function (root) {
  'use strict';

  const DEFAULTS = Object.freeze({ cellSize: 16, windowSize: 32, halo: 24, channels: 4 });
  const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);
  const r3 = (v) => Math.round(v * 1000) / 1000;
  const log2 = Math.log2;

  function luminancePlane(tile) {
    const { data, width, height } = tile;
    const ch = tile.channels;
    const out = new Float32Array(width * height);
    for (let i = 0; i < out.length; i++) {
      const p = i * ch;
      out[i] = ch >= 3 ? 0.2126 * data[p] + 0.7152 * data[p + 1] + 0.0722 * data[p + 2] : data[p];
    }
    return out;
  }

  function analyzeTile(tileIn, options) {
    const o = options || {};
    const t = tileIn || {};
    const channels = Number.isInteger(t.channels) && t.channels > 0 ? t.channels : DEFAULTS.channels;
    const width = t.width, height = t.height;
    if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1 || !t.data || t.data.length < width * height * channels) throw new Error('Invalid tile pixels');
    const originX = Number.isInteger(t.originX) ? t.originX : 0, originY = Number.isInteger(t.originY) ? t.originY : 0;
    const imageWidth = Number(o.imageWidth) > 0 ? Number(o.imageWidth) : width;
    const imageHeight = Number(o.imageHeight) > 0 ? Number(o.imageHeight) : height;
    const size = Math.max(8, Math.trunc(Number(o.cellSize) || DEFAULTS.cellSize));
    const radius = Math.max(8, (Number(o.windowSize) || DEFAULTS.windowSize) / 2);
    const coreX = Number.isFinite(o.coreX) ? o.coreX : originX, coreY = Number.isFinite(o.coreY) ? o.coreY : originY;
    const coreW = Number.isFinite(o.coreWidth) ? o.coreWidth : width, coreH = Number.isFinite(o.coreHeight) ? o.coreHeight : height;
    const lum = luminancePlane({ data: t.data, width, height, channels });
    // Image coordinates; reads outside the tile take its edge.
    const L = (x, y) => {
      let tx = x - originX, ty = y - originY;
      tx = tx < 0 ? 0 : tx >= width ? width - 1 : tx;
      ty = ty < 0 ? 0 : ty >= height ? height - 1 : ty;
      return lum[ty * width + tx];
    };
    const cells = [];
    const hist = new Float64Array(64);
    const gx0 = Math.floor(coreX / size) * size, gy0 = Math.floor(coreY / size) * size;
    for (let cy = gy0; cy < Math.min(imageHeight, coreY + coreH); cy += size) {
      if (cy + size <= coreY) continue;
      for (let cx = gx0; cx < Math.min(imageWidth, coreX + coreW); cx += size) {
        if (cx + size <= coreX) continue;
        const cw = Math.min(size, imageWidth - cx), chh = Math.min(size, imageHeight - cy);
        const mx = cx + Math.floor(cw / 2), my = cy + Math.floor(chh / 2);
        const wx0 = Math.max(0, Math.floor(mx - radius)), wx1 = Math.min(imageWidth, Math.ceil(mx + radius));
        const wy0 = Math.max(0, Math.floor(my - radius)), wy1 = Math.min(imageHeight, Math.ceil(my + radius));
        hist.fill(0);
        let n = 0, e1 = 0, e2 = 0, e4 = 0, g1 = 0, g4 = 0, sum = 0, sum2 = 0;
        for (let by = wy0; by < wy1; by += 2) {
          const y = Math.min(by + ((by >> 1) & 1), wy1 - 1);
          for (let bx = wx0; bx < wx1; bx += 2) {
            const x = Math.min(bx + ((bx >> 1) & 1), wx1 - 1);
            const v = L(x, y);
            const q1 = Math.abs(v - L(x + 1, y) - L(x, y + 1) + L(x + 1, y + 1)) * 0.5;
            const q2 = Math.abs(v - L(x + 2, y) - L(x, y + 2) + L(x + 2, y + 2)) * 0.5;
            const q4 = Math.abs(v - L(x + 4, y) - L(x, y + 4) + L(x + 4, y + 4)) * 0.5;
            e1 += q1; e2 += q2; e4 += q4;
            hist[Math.min(63, Math.floor(q1 / 0.25))]++;
            g1 += (Math.abs(L(x + 1, y) - L(x - 1, y)) + Math.abs(L(x, y + 1) - L(x, y - 1))) * 0.25;
            g4 += (Math.abs(L(x + 4, y) - L(x - 4, y)) + Math.abs(L(x, y + 4) - L(x, y - 4))) * 0.0625;
            sum += v; sum2 += v * v;
            n++;
          }
        }
        if (!n) continue;
        e1 /= n; e2 /= n; e4 /= n; g1 /= n; g4 /= n;
        const mean = sum / n;
        const texture = Math.sqrt(Math.max(0, sum2 / n - mean * mean));
        let acc = 0, bin = 63;
        for (let b = 0; b < 64; b++) { acc += hist[b]; if (acc >= 0.3 * n) { bin = b; break; } }
        const p30 = (bin + 0.5) / 4;
        const noiseSigma = p30 / 0.385;
        const ratio = (e1 + 0.035) / (e4 + 0.035);
        const midRatio = (e2 + 0.035) / (e4 + 0.035);
        const gradientRatio = (g1 + 0.025) / (g4 + 0.025);
        const grain = clamp(Math.max(Math.sqrt((e4 + 0.02) / (e1 + 0.02)), 4 / (gradientRatio + 0.1)), 1, 8);
        const sharpness = 0.45 * clamp((log2(Math.max(0.063, ratio)) + 4) / 4, 0, 1) + 0.55 * clamp(log2(Math.max(1, gradientRatio)) / 1.65, 0, 1);
        const energy = clamp(log2(1 + 3 * e1) / 4, 0, 1);
        const support = clamp(log2(1 + e4) / 3, 0, 1);
        const score = Math.round(100 * clamp(0.7 * sharpness + 0.3 * energy, 0, 1) * clamp(Math.max(e4, e2, e1, g1) / 0.35, 0, 1));
        const confidence = clamp(0.12 + 0.6 * support + 0.28 * clamp(texture / 20, 0, 1), 0, 1);
        cells.push({
          x: cx, y: cy, width: cw, height: chh, score, confidence: r3(confidence), detail: r3(e1), texture: r3(texture), coarse: r3(e4),
          noise: r3(p30), noiseSigma: r3(noiseSigma), grain: r3(grain), sharpness: r3(sharpness), fineRatio: r3(ratio), midRatio: r3(midRatio),
          gradientRatio: r3(gradientRatio), gradient: r3(g1), gradientCoarse: r3(g4), luminance: r3(mean),
          risk: 0, dropScore: 0, nearDrop: 0, noiseLoss: 0, noiseReference: 0,
        });
      }
    }
    return { originX, originY, width, height, imageWidth, imageHeight, cellSize: size, cells };
  }
  const analyzeRegion = (tile, options) => analyzeTile(tile, options);

  const DIRS = [[1, 0], [-1, 0], [0, 1], [0, -1], [1, 1], [1, -1], [-1, 1], [-1, -1]];
  const DISTS = [3, 6, 12, 24];

  function finalize(cellsIn, a, b, c) {
    let width = a, height = b, size = c;
    if (a && typeof a === 'object') { width = a.width || a.imageWidth; height = a.height || a.imageHeight; size = a.cellSize; }
    size = Number(size) > 0 ? Number(size) : 16;
    width = Number(width) || 0; height = Number(height) || 0;
    const gw = Math.ceil(width / size), gh = Math.ceil(height / size);
    const cells = (Array.isArray(cellsIn) ? cellsIn : []).filter((x) => x && Number.isFinite(x.x) && Number.isFinite(x.y));
    const grid = new Array(gw * gh).fill(null);
    for (const cell of cells) {
      const gx = Math.floor(cell.x / size), gy = Math.floor(cell.y / size);
      if (gx >= 0 && gy >= 0 && gx < gw && gy < gh) grid[gy * gw + gx] = cell;
    }
    const at = (gx, gy) => (gx >= 0 && gy >= 0 && gx < gw && gy < gh ? grid[gy * gw + gx] : null);
    const band = (cell) => clamp(Math.floor((Number(cell.luminance) || 0) / 16), 0, 15);
    const bySigma = Array.from({ length: 16 }, () => []);
    for (const cell of cells) bySigma[band(cell)].push(Number(cell.noiseSigma) || 0);
    const reference = new Float64Array(16);
    for (let k = 0; k < 16; k++) {
      const pool = [].concat(bySigma[k - 1] || [], bySigma[k], bySigma[k + 1] || []).sort((p, q) => p - q);
      reference[k] = pool.length ? pool[Math.floor(0.55 * pool.length)] : 0;
    }
    const raw = new Float64Array(gw * gh);
    for (let gy = 0; gy < gh; gy++) {
      for (let gx = 0; gx < gw; gx++) {
        const cell = at(gx, gy);
        if (!cell) continue;
        const values = [];
        for (const D of DISTS) {
          let s1 = 0, s2 = 0;
          for (const [dx, dy] of DIRS) {
            const r = at(gx + dx * D, gy + dy * D);
            if (!r) continue;
            const spectral = Math.max(log2((r.fineRatio + 0.02) / (cell.fineRatio + 0.02)), 1.3 * log2((r.gradientRatio + 0.05) / (cell.gradientRatio + 0.05)));
            const amplitude = log2((r.detail + 0.10) / (cell.detail + 0.10));
            const sim = Math.exp(-0.22 * Math.abs(Math.log((r.coarse + 0.3) / (cell.coarse + 0.3))));
            const signal = clamp((r.coarse - 0.14) / 0.65, 0, 1) * clamp((cell.coarse - 0.06) / 0.34, 0, 1);
            const ev = clamp((spectral - 0.35) / 1.5, 0, 1) * clamp((amplitude - 0.25) / 1.6, 0, 1) * sim * signal;
            if (ev > s1) { s2 = s1; s1 = ev; } else if (ev > s2) s2 = ev;
          }
          values.push(0.65 * s1 + 0.35 * s2);
        }
        const near = Math.max(values[0], values[1]);
        const best = Math.max(values[0], values[1], values[2], values[3] * 0.82);
        const ref = reference[band(cell)];
        const sigma = Number(cell.noiseSigma) || 0;
        const noiseLoss = clamp((log2((ref + 0.08) / (sigma + 0.08)) - 0.8) / 1.2, 0, 1);
        const coarseGrain = clamp((1.85 - cell.gradientRatio) / 0.65, 0, 1);
        const noiseEv = noiseLoss * coarseGrain * clamp((ref - 0.6) / 0.65, 0, 1);
        raw[gy * gw + gx] = Math.max(best, noiseEv) * 100;
        cell.nearDrop = r3(near * 100);
        cell.noiseLoss = r3(noiseLoss);
        cell.noiseReference = r3(ref);
      }
    }
    const risk = new Float64Array(gw * gh).fill(-1);
    for (let gy = 0; gy < gh; gy++) {
      for (let gx = 0; gx < gw; gx++) {
        const cell = at(gx, gy);
        if (!cell) continue;
        let s = 0, n = 0;
        for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) {
          const x = gx + dx, y = gy + dy;
          if (x < 0 || y < 0 || x >= gw || y >= gh) continue;
          n++;
          s += at(x, y) ? raw[y * gw + x] : 0;
        }
        const v = Math.round(0.35 * raw[gy * gw + gx] + 0.65 * (s / n));
        risk[gy * gw + gx] = v;
        cell.risk = v;
        cell.dropScore = v;
      }
    }
    // Regions: seeds at 48, growth over 42; a candidate needs 32 cells and a peak of 58.
    const seen = new Uint8Array(gw * gh);
    let found = [];
    for (let start = 0; start < gw * gh; start++) {
      if (seen[start] || risk[start] < 48) continue;
      const stack = [start];
      seen[start] = 1;
      const members = [];
      while (stack.length) {
        const i = stack.pop();
        members.push(i);
        const x = i % gw, y = (i - x) / gw;
        for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) {
          const xx = x + dx, yy = y + dy;
          if (xx < 0 || yy < 0 || xx >= gw || yy >= gh) continue;
          const j = yy * gw + xx;
          if (!seen[j] && risk[j] >= 42) { seen[j] = 1; stack.push(j); }
        }
      }
      let peak = 0, sum = 0, x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
      for (const i of members) {
        peak = Math.max(peak, risk[i]); sum += risk[i];
        const x = i % gw, y = (i - x) / gw;
        x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
      }
      if (members.length < 32 || peak < 58) continue;
      const left = x0 * size, top = y0 * size;
      const right = Math.min(width, (x1 + 1) * size), bottom = Math.min(height, (y1 + 1) * size);
      found.push({ x: left, y: top, width: right - left, height: bottom - top, score: Math.round(sum / members.length), peak: Math.round(peak), cellCount: members.length, kind: 'local-spectrum-drop' });
    }
    found.sort((p, q) => q.cellCount * q.score - p.cellCount * p.score);
    const kept = [];
    for (const cand of found) {
      const area = cand.width * cand.height;
      const covered = kept.some((k) => {
        const ix = Math.max(0, Math.min(k.x + k.width, cand.x + cand.width) - Math.max(k.x, cand.x));
        const iy = Math.max(0, Math.min(k.y + k.height, cand.y + cand.height) - Math.max(k.y, cand.y));
        return area > 0 && ix * iy >= 0.9 * area;
      });
      if (!covered) kept.push(cand);
    }
    found = kept;
    let sScore = 0, sRisk = 0;
    for (const cell of cells) { sScore += Number(cell.score) || 0; sRisk += Number(cell.risk) || 0; }
    const placed = grid.filter(Boolean).length;
    return {
      cells, candidates: found, regions: found, version: 2,
      stats: { cells: cells.length, expectedCells: gw * gh, missingCells: gw * gh - placed, candidates: found.length, meanScore: cells.length ? r3(sScore / cells.length) : 0, meanRisk: cells.length ? r3(sRisk / cells.length) : 0 },
    };
  }

  root.PrecisionDetector = Object.freeze({ DEFAULTS, analyzeTile, analyzeRegion, finalize });
})(typeof self !== 'undefined' ? self : globalThis);
