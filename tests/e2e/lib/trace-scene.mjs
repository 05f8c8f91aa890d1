import zlib from 'node:zlib';
import { rng } from '../../ui/lib/pure.mjs';
import { chunk, ihdr } from '../../ui/lib/png.mjs';

// Seeded pictures for the retouch-trace review.
// The capture: shading and grain, with a pasted rectangle whose grain is blurred and whose
// colour is shifted (its edges are fixed-column colour steps), and optionally a band of columns
// with shifted colour only (two seams with no grain change).
export function pastedScene(w, h, rect, { seed = 21, band = null } = {}) {
  const r = rng(seed);
  const g = new Float32Array(w * h);
  for (let i = 0; i < g.length; i++) g[i] = (r() - 0.5) * 24;
  const blur = new Float32Array(w * h);
  const [x0, y0, x1, y1] = rect || [0, 0, 0, 0];
  // Box blur 7×7 of the grain inside the rectangle, by running sums.
  for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) {
    let s = 0;
    for (let dy = -3; dy <= 3; dy++) { const row = Math.min(h - 1, Math.max(0, y + dy)) * w; for (let dx = -3; dx <= 3; dx++) s += g[row + Math.min(w - 1, Math.max(0, x + dx))]; }
    blur[y * w + x] = s / 49;
  }
  const d = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const base = 100 + 40 * Math.sin(x / 37) + 30 * Math.cos(y / 53);
    const inside = x >= x0 && x < x1 && y >= y0 && y < y1;
    const n = inside ? blur[y * w + x] : g[y * w + x];
    const e = inside || (band && x >= band[0] && x < band[1]) ? 14 : 0;
    const i = (y * w + x) * 4;
    d[i] = base + n + e; d[i + 1] = base * 0.9 + n; d[i + 2] = base * 0.8 + n - e; d[i + 3] = 255;
  }
  return d;
}

// An 8-bit RGB PNG of RGBA pixels (filter 0 on every row).
export function rgbaToPng(w, h, rgba) {
  const raw = Buffer.alloc(h * (w * 3 + 1));
  for (let y = 0; y < h; y++) {
    const o = y * (w * 3 + 1);
    for (let x = 0; x < w; x++) { const i = (y * w + x) * 4, j = o + 1 + x * 3; raw[j] = rgba[i]; raw[j + 1] = rgba[i + 1]; raw[j + 2] = rgba[i + 2]; }
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), ihdr(w, h), chunk('IDAT', zlib.deflateSync(raw, { level: 1 })), chunk('IEND')]);
}
