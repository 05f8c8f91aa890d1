/* GLOW_CORE — the glow's pixel pipeline: highlight weights, three box passes per plane and the
 * blend back onto the image. The same function renders the reduced preview and the full-size
 * result, so what the user tuned is what comes back. No DOM, no canvas: the page, the glow
 * worker and the tests load the same file. */
(function (root) {
  'use strict';

  const MAX_PIXELS = 32000000;
  const MODES = Object.freeze(['softLight', 'linearDodge', 'overlay']);
  const DEFAULTS = Object.freeze({ threshold: 70, radius: 1.5, strength: 45, blend: 'softLight', copyHighlights: true });
  const RANGES = { threshold: [0, 100], radius: [0, 10], strength: [0, 200] };
  const T = Object.freeze({
    size: '辉光图像尺寸无效',
    tooLarge: '辉光区域超过 3200 万像素，请缩小 Photoshop 选区后重试',
  });

  const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);
  const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);
  const fail = (m) => Object.assign(new Error(m), { code: 'GLOW_RUN_FAILED' });

  function params(raw) {
    const r = raw && typeof raw === 'object' ? raw : {};
    const out = {};
    for (const [k, [lo, hi]] of Object.entries(RANGES)) {
      const v = r[k];
      out[k] = typeof v === 'number' && Number.isFinite(v) ? clamp(v, lo, hi) : DEFAULTS[k];
    }
    out.blend = MODES.includes(r.blend) ? r.blend : DEFAULTS.blend;
    out.copyHighlights = r.copyHighlights !== false;
    return out;
  }

  // A smooth step above the threshold; near the top the ramp narrows so that a threshold of
  // 95 still reaches full weight at white.
  function highlight(luminance, threshold) {
    const t = clamp(Number(threshold) || 0, 0, 100) / 100;
    const L = Number(luminance) || 0;
    if (t >= 1) return L >= 1 - 1e-9 ? 1 : 0;
    const x = clamp01((L - t) / Math.min(0.1, 1 - t));
    return x * x * (3 - 2 * x);
  }

  function blend(b, l, mode) {
    if (mode === 'linearDodge') return Math.min(1, b + l);
    if (mode === 'overlay') return b <= 0.5 ? 2 * b * l : 1 - 2 * (1 - b) * (1 - l);
    if (l <= 0.5) return b - (1 - 2 * l) * b * (1 - b);
    const D = b <= 0.25 ? ((16 * b - 12) * b + 4) * b : Math.sqrt(b);
    return b + (2 * l - 1) * (D - b);
  }

  // One box of width 2r+1 along every row of src (w wide, h rows), written transposed into dst
  // (h wide, w rows), with the edge samples repeated beyond the border. A row prefix sum gives
  // each output from two reads, so the work per pixel does not depend on r.
  function boxRowsTransposed(src, dst, w, h, r, prefix) {
    const norm = 1 / (2 * r + 1);
    const last = w - 1;
    for (let y = 0; y < h; y++) {
      const row = y * w;
      let s = 0;
      prefix[0] = 0;
      for (let x = 0; x < w; x++) { s += src[row + x]; prefix[x + 1] = s; }
      const first = prefix[1], end = prefix[w] - prefix[last];
      for (let x = 0; x < w; x++) {
        const lo = x - r, hi = x + r;
        let sum = prefix[(hi > last ? last : hi) + 1] - prefix[lo < 0 ? 0 : lo];
        if (lo < 0) sum -= lo * first;
        if (hi > last) sum += (hi - last) * end;
        dst[x * h + y] = sum * norm;
      }
    }
  }

  function blurPlane(data, scratch, w, h, radius) {
    const r = Math.round(Number(radius) || 0);
    if (!(r > 0)) return data;
    const prefix = new Float64Array(Math.max(w, h) + 1);
    for (let pass = 0; pass < 3; pass++) {
      boxRowsTransposed(data, scratch, w, h, r, prefix);
      boxRowsTransposed(scratch, data, h, w, r, prefix);
    }
    return data;
  }

  function render(image, raw) {
    const img = image && typeof image === 'object' ? image : {};
    const w = img.width, h = img.height;
    if (!Number.isInteger(w) || !Number.isInteger(h) || w < 1 || h < 1) throw fail(T.size);
    if (w * h > MAX_PIXELS) throw fail(T.tooLarge);
    const src = img.data;
    if (!src || src.length !== w * h * 4) throw fail(T.size);
    const p = params(raw);
    const out = new Uint8ClampedArray(src);
    if (p.strength === 0) return { data: out, width: w, height: h };

    const n = w * h;
    const gain = p.strength / 100;
    const weight = new Float32Array(n);
    for (let i = 0, j = 0; i < n; i++, j += 4) {
      const a = src[j + 3];
      if (a === 0) continue;
      const L = (0.2126 * src[j] + 0.7152 * src[j + 1] + 0.0722 * src[j + 2]) / 255;
      weight[i] = highlight(L, p.threshold) * (a / 255);
    }
    const r = Math.round(Math.max(w, h) * p.radius / 100 / Math.sqrt(3));
    const scratch = new Float32Array(n);
    const blurredWeight = blurPlane(new Float32Array(weight), scratch, w, h, r);
    const plane = new Float32Array(n);
    for (let ch = 0; ch < 3; ch++) {
      for (let i = 0, j = ch; i < n; i++, j += 4) plane[i] = (src[j] / 255) * weight[i];
      blurPlane(plane, scratch, w, h, r);
      for (let i = 0, j = ch; i < n; i++, j += 4) {
        if (src[j + 3 - ch] === 0) continue;
        const b = src[j] / 255;
        const bw = blurredWeight[i];
        const a = clamp01(bw * gain);
        const light = bw > 1e-7 ? clamp01(plane[i] / bw) : 0;
        let v = b + (blend(b, light, p.blend) - b) * a;
        if (p.copyHighlights) v += (blend(v, b, p.blend) - v) * clamp01(weight[i] * gain);
        out[j] = Math.round(clamp01(v) * 255);
      }
    }
    return { data: out, width: w, height: h };
  }

  const GLOW_CORE = Object.freeze({ DEFAULTS, MODES, MAX_PIXELS, TEXT: T, params, highlight, blend, blurPlane, render });
  if (root) root.GLOW_CORE = GLOW_CORE;
  if (typeof module === 'object' && module.exports) module.exports = GLOW_CORE;
})(typeof self !== 'undefined' ? self : globalThis);
