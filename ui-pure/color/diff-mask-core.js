/* K4DiffMask — the soft mask of what an image service added to a picture, from the captured
 * source and a generated result of the same scene. Pure functions over pixel arrays (no page
 * elements), loaded by the main page and by the segment panel's worker. The numbers follow
 * OpenCV's conventions step for step (Otsu, chamfer distance with its fixed-point weights,
 * Gaussian kernel size, elliptic element, reflect-101 border, round-half-to-even), so the
 * same pair gives the same mask as an OpenCV composition of the method; the parity tests
 * hold us to that. The fast paths (bounded boxes, constant windows) sit beside the plain
 * loops and must give bit-identical results. */
(function (root) {
  'use strict';

  const DEFAULTS = Object.freeze({ sens: 50, denoise: 33, keep: 0, smooth: 0, feather: 0, featherOut: true, growK: 0.5, growPx: 0, covMin: 0.6, aa: true });
  const KEEP_NAMES = Object.freeze(['关', '宽松', '标准', '严格']);
  const FLT_EPS = 1.1920928955078125e-7;
  const INF = 1e20;
  const f32 = Math.fround;

  const num = (v, d) => { const n = Number(v); return Number.isFinite(n) ? n : d; };
  const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);

  // Round half to even, as OpenCV's integer conversions do (2.5 → 2, 3.5 → 4).
  function pyRound(x) {
    const r = Math.round(x);
    return Math.abs(x % 1) === 0.5 ? 2 * Math.round(x / 2) : r;
  }

  // ── difference and threshold ────────────────────────────────────────────────────
  function absdiff(a, b, w, h) {
    const n = w * h;
    const d = new Float32Array(n);
    const du = new Uint8Array(n);
    for (let i = 0, p = 0; i < n; i++, p += 4) {
      const s = f32(f32(Math.abs(a[p] - b[p]) + Math.abs(a[p + 1] - b[p + 1])) + Math.abs(a[p + 2] - b[p + 2]));
      const v = f32(s / 3);
      d[i] = v;
      du[i] = v >= 255 ? 255 : v <= 0 ? 0 : Math.trunc(v);
    }
    return { d, du };
  }

  function otsu(du) {
    const n = du.length;
    const hist = new Float64Array(256);
    for (let i = 0; i < n; i++) hist[du[i]]++;
    if (!n) return 0;
    let mu = 0;
    for (let i = 0; i < 256; i++) { hist[i] /= n; mu += i * hist[i]; }
    let q1 = 0, mu1 = 0, best = 0, bestSigma = 0;
    for (let i = 0; i < 256; i++) {
      const p = hist[i];
      mu1 *= q1;
      q1 += p;
      const q2 = 1 - q1;
      if (Math.min(q1, q2) < FLT_EPS || Math.max(q1, q2) > 1 - FLT_EPS) continue;
      mu1 = (mu1 + i * p) / q1;
      const mu2 = (mu - q1 * mu1) / q2;
      const sigma = q1 * q2 * (mu1 - mu2) * (mu1 - mu2);
      if (sigma > bestSigma) { bestSigma = sigma; best = i; }
    }
    return best;
  }

  // 8-connected components, numbered by the raster order of their first pixel (label 0 is
  // the background). Boxes are inclusive [x0, y0, x1, y1] per label.
  function components(mask, w, h) {
    const n = w * h;
    const labels = new Int32Array(n);
    const areas = [0];
    const boxes = [null];
    const stack = new Int32Array(n);
    let count = 0;
    for (let start = 0; start < n; start++) {
      if (!mask[start] || labels[start]) continue;
      const id = ++count;
      let top = 0, area = 0;
      let x0 = w, y0 = h, x1 = -1, y1 = -1;
      labels[start] = id;
      stack[top++] = start;
      while (top) {
        const i = stack[--top];
        const x = i % w, y = (i - x) / w;
        area++;
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        if (y > y1) y1 = y;
        for (let dy = -1; dy <= 1; dy++) {
          const yy = y + dy;
          if (yy < 0 || yy >= h) continue;
          for (let dx = -1; dx <= 1; dx++) {
            const xx = x + dx;
            if (xx < 0 || xx >= w) continue;
            const j = yy * w + xx;
            if (mask[j] && !labels[j]) { labels[j] = id; stack[top++] = j; }
          }
        }
      }
      areas.push(area);
      boxes.push([x0, y0, x1, y1]);
    }
    return { labels, count, areas, boxes };
  }

  // ── parameters to pixels ────────────────────────────────────────────────────────
  function speckle_px(s, w, h) {
    const v = clamp(num(s, 0), 0, 100);
    if (v === 0) return { minPx: 0, minLen: 0 };
    const lo = Math.log10(4);
    const hi = Math.log10(Math.max(400, w * h * 0.01));
    const minPx = pyRound(Math.pow(10, lo + (hi - lo) * v / 100));
    return { minPx, minLen: Math.max(12, pyRound(2.2 * Math.sqrt(minPx))) };
  }
  function sens_factor(s) {
    const v = clamp(num(s, 50), 0, 100);
    return v <= 50 ? 1 + (50 - v) / 50 : Math.pow(2, -(v - 50) / 25);
  }
  const thr_of = (t0, s) => Math.max(1, t0 * sens_factor(s));
  const smooth_px = (s, w, h) => clamp(num(s, 0), 0, 100) / 100 * Math.max(4, Math.min(w, h) / 170);
  const feather_px = (s, w, h) => clamp(num(s, 0), 0, 100) / 100 * Math.max(4, Math.min(w, h) / 100);
  function keep_px(lvl, w, h) {
    const l = Math.trunc(num(lvl, 0));
    if (l === 1) return Math.min(w, h) / 35;
    if (l === 2) return Math.min(w, h) / 100;
    if (l === 3) return 0;
    return null;
  }

  // ── the prepared base and its threshold levels ──────────────────────────────────
  function prepare(orig, gen, w, h, params) {
    const p = Object.assign({}, DEFAULTS, params || {});
    if (!(w >= 1 && h >= 1) || !orig || !gen || orig.length < w * h * 4 || gen.length < w * h * 4) throw new Error('图片尺寸或像素无效');
    const { d, du } = absdiff(orig, gen, w, h);
    const gp = Math.trunc(num(p.growPx, 0));
    return { w, h, d, du, t0: otsu(du), steps: gp > 0 ? gp : Math.max(4, pyRound(Math.min(w, h) / 100)), lv: null };
  }

  function level(base, t, growK) {
    const k = num(growK, DEFAULTS.growK);
    if (base.lv && base.lv.t === t && base.lv.growK === k) return base.lv;
    const { w, h, d, du } = base;
    const n = w * h;
    const m0 = new Uint8Array(n);
    const allow = new Uint8Array(n);
    const weak = t * k;
    for (let i = 0; i < n; i++) {
      if (du[i] > t) { m0[i] = 1; allow[i] = 1; } else if (d[i] > weak) allow[i] = 1;
    }
    base.lv = { t, growK: k, m0, comp: components(m0, w, h), allow, allowComp: components(allow, w, h) };
    return base.lv;
  }

  // Geodesic growth from m1 inside allow, then each weak-difference region whole or not at all.
  function grow(base, lv, m1, params) {
    const p = Object.assign({}, DEFAULTS, params || {});
    const { w, h } = base;
    const n = w * h;
    const reached = new Uint8Array(n);
    let front = [];
    for (let i = 0; i < n; i++) if (m1[i]) { reached[i] = 1; front.push(i); }
    for (let step = 0; step < base.steps && front.length; step++) {
      const next = [];
      for (const i of front) {
        const x = i % w, y = (i - x) / w;
        for (let dy = -1; dy <= 1; dy++) {
          const yy = y + dy;
          if (yy < 0 || yy >= h) continue;
          for (let dx = -1; dx <= 1; dx++) {
            const xx = x + dx;
            if (xx < 0 || xx >= w) continue;
            const j = yy * w + xx;
            if (!reached[j] && lv.allow[j]) { reached[j] = 1; next.push(j); }
          }
        }
      }
      front = next;
    }
    const ac = lv.allowComp;
    const hits = new Float64Array(ac.count + 1);
    for (let i = 0; i < n; i++) if (reached[i]) hits[ac.labels[i]]++;
    const join = new Uint8Array(ac.count + 1);
    const cov = num(p.covMin, DEFAULTS.covMin);
    for (let c = 1; c <= ac.count; c++) if (hits[c] > 0 && hits[c] >= cov * ac.areas[c]) join[c] = 1;
    const m2 = Uint8Array.from(m1);
    for (let i = 0; i < n; i++) if (join[ac.labels[i]]) m2[i] = 1;
    return m2;
  }

  function d1d2(base, params) {
    const p = Object.assign({}, DEFAULTS, params || {});
    const { w, h } = base;
    const t = thr_of(base.t0, p.sens);
    const lv = level(base, t, p.growK);
    const { minPx, minLen } = speckle_px(p.denoise, w, h);
    const comp = lv.comp;
    const stay = new Uint8Array(comp.count + 1);
    for (let c = 1; c <= comp.count; c++) {
      const b = comp.boxes[c];
      if (comp.areas[c] >= minPx || Math.max(b[2] - b[0] + 1, b[3] - b[1] + 1) >= minLen) stay[c] = 1;
    }
    const m1 = new Uint8Array(w * h);
    for (let i = 0; i < m1.length; i++) if (stay[comp.labels[i]]) m1[i] = 1;
    return { m1, m2: grow(base, lv, m1, p), t, minPx, minLen };
  }

  // ── chamfer distance ────────────────────────────────────────────────────────────
  // OpenCV's weights in 16-bit fixed point: the same sums, the same float at the end.
  const FIX = 65536;
  const fix = (v) => pyRound(f32(v) * FIX);
  const W3 = [fix(0.955), fix(1.3693)];
  const W5 = [fix(1), fix(1.4), fix(2.1969)];
  const BIG = 2 ** 40;
  // Distance of every non-zero pixel to the nearest zero pixel. With a limit only the box
  // around the zero pixels widened by what the limit can reach is computed; the rest is 1e20.
  function distance(src, w, h, maskSize, limit) {
    const five = Number(maskSize) === 5;
    const out = new Float32Array(w * h).fill(INF);
    let bx0 = w, by0 = h, bx1 = -1, by1 = -1;
    for (let y = 0; y < h; y++) {
      const row = y * w;
      for (let x = 0; x < w; x++) {
        if (src[row + x]) continue;
        if (x < bx0) bx0 = x;
        if (x > bx1) bx1 = x;
        if (y < by0) by0 = y;
        if (y > by1) by1 = y;
      }
    }
    if (bx1 < 0) return out;
    if (Number.isFinite(limit) && limit >= 0) {
      const pad = Math.ceil(limit / (five ? 1 : 0.955)) + 2;
      bx0 = Math.max(0, bx0 - pad); by0 = Math.max(0, by0 - pad); bx1 = Math.min(w - 1, bx1 + pad); by1 = Math.min(h - 1, by1 + pad);
    } else { bx0 = 0; by0 = 0; bx1 = w - 1; by1 = h - 1; }
    const B = five ? 2 : 1;
    const bw = bx1 - bx0 + 1, bh = by1 - by0 + 1;
    const tw = bw + 2 * B;
    const tmp = new Float64Array(tw * (bh + 2 * B)).fill(BIG);
    const a = five ? W5[0] : W3[0], b = five ? W5[1] : W3[1], c = five ? W5[2] : 0;
    for (let y = 0; y < bh; y++) {
      const srow = (y + by0) * w + bx0;
      for (let x = 0; x < bw; x++) {
        const k = (y + B) * tw + x + B;
        if (!src[srow + x]) { tmp[k] = 0; continue; }
        let t0 = tmp[k - tw - 1] + b;
        let t = tmp[k - tw] + a; if (t < t0) t0 = t;
        t = tmp[k - tw + 1] + b; if (t < t0) t0 = t;
        t = tmp[k - 1] + a; if (t < t0) t0 = t;
        if (five) {
          t = tmp[k - 2 * tw - 1] + c; if (t < t0) t0 = t;
          t = tmp[k - 2 * tw + 1] + c; if (t < t0) t0 = t;
          t = tmp[k - tw - 2] + c; if (t < t0) t0 = t;
          t = tmp[k - tw + 2] + c; if (t < t0) t0 = t;
        }
        tmp[k] = t0;
      }
    }
    for (let y = bh - 1; y >= 0; y--) {
      const orow = (y + by0) * w + bx0;
      for (let x = bw - 1; x >= 0; x--) {
        const k = (y + B) * tw + x + B;
        let t0 = tmp[k];
        if (t0 > a) {
          let t = tmp[k + tw + 1] + b; if (t < t0) t0 = t;
          t = tmp[k + tw] + a; if (t < t0) t0 = t;
          t = tmp[k + tw - 1] + b; if (t < t0) t0 = t;
          t = tmp[k + 1] + a; if (t < t0) t0 = t;
          if (five) {
            t = tmp[k + 2 * tw + 1] + c; if (t < t0) t0 = t;
            t = tmp[k + 2 * tw - 1] + c; if (t < t0) t0 = t;
            t = tmp[k + tw + 2] + c; if (t < t0) t0 = t;
            t = tmp[k + tw - 2] + c; if (t < t0) t0 = t;
          }
          tmp[k] = t0;
        }
        out[orow + x] = t0 >= BIG ? INF : f32(f32(t0) / FIX);
      }
    }
    return out;
  }

  // ── Gaussian blur ───────────────────────────────────────────────────────────────
  function gaussKernel(sigma, ksize) {
    const n = ksize ? Math.trunc(ksize) | 1 : (pyRound(sigma * 8 + 1) | 1);
    const k = new Float64Array(n);
    const s2 = -0.5 / (sigma * sigma);
    let sum = 0;
    for (let i = 0; i < n; i++) { const x = i - (n - 1) * 0.5; k[i] = Math.exp(s2 * x * x); sum += k[i]; }
    const inv = 1 / sum;
    for (let i = 0; i < n; i++) k[i] = f32(k[i] * inv);
    return k;
  }
  function reflect101(i, n) {
    if (n === 1) return 0;
    while (i < 0 || i >= n) { if (i < 0) i = -i; if (i >= n) i = 2 * n - 2 - i; }
    return i;
  }
  function borderIndex(n, r) {
    const a = new Int32Array(n + 2 * r);
    for (let i = 0; i < a.length; i++) a[i] = reflect101(i - r, n);
    return a;
  }

  // Separable, rows then columns, reflect-101 border: the plain loops the fast form must match.
  function gaussianPlain(src, w, h, sigma, ksize) {
    const k = gaussKernel(sigma, ksize);
    const r = (k.length - 1) >> 1;
    const tmp = new Float32Array(w * h);
    const out = new Float32Array(w * h);
    const xs = borderIndex(w, r), ys = borderIndex(h, r);
    for (let y = 0; y < h; y++) {
      const row = y * w;
      for (let x = 0; x < w; x++) {
        let acc = 0;
        for (let j = 0; j < k.length; j++) acc += k[j] * src[row + xs[x + j]];
        tmp[row + x] = acc;
      }
    }
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        let acc = 0;
        for (let j = 0; j < k.length; j++) acc += k[j] * tmp[ys[y + j] * w + x];
        out[y * w + x] = acc;
      }
    }
    return out;
  }

  // For a 0/1 image: only the box of the set pixels widened by the radius is visited (out to
  // the whole axis when the box touches a border, where reflection brings set pixels back);
  // windows wholly inside the image that are all 0 or all 1 take 0 or the kernel sum formed
  // in the same order, so the bits equal the plain loops'.
  function gaussianBinary(src, w, h, sigma, ksize) {
    const k = gaussKernel(sigma, ksize);
    const full = k.length;
    const r = (full - 1) >> 1;
    const out = new Float32Array(w * h);
    let x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (let y = 0; y < h; y++) {
      for (let x = 0, row = y * w; x < w; x++) {
        if (!src[row + x]) continue;
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        if (y > y1) y1 = y;
      }
    }
    if (x1 < 0) return out;
    const touchX = x0 - r <= 0 || x1 + r >= w - 1, touchY = y0 - r <= 0 || y1 + r >= h - 1;
    const cx0 = touchX ? 0 : x0 - r, cx1 = touchX ? w - 1 : x1 + r;
    const cy0 = touchY ? 0 : y0 - r, cy1 = touchY ? h - 1 : y1 + r;
    let ksum = 0;
    for (let j = 0; j < full; j++) ksum += k[j] * 1;
    const kone = f32(ksum);
    let csum = 0;
    for (let j = 0; j < full; j++) csum += k[j] * kone;
    const cone = f32(csum);
    const iw = w + 1;
    const ii = new Int32Array(iw * (h + 1));
    for (let y = 0; y < h; y++) {
      let run = 0;
      for (let x = 0; x < w; x++) { run += src[y * w + x] ? 1 : 0; ii[(y + 1) * iw + x + 1] = ii[y * iw + x + 1] + run; }
    }
    const boxSum = (ax, ay, bx, by) => ii[(by + 1) * iw + bx + 1] - ii[ay * iw + bx + 1] - ii[(by + 1) * iw + ax] + ii[ay * iw + ax];
    const xs = borderIndex(w, r), ys = borderIndex(h, r);
    const tmp = new Float32Array(w * h);
    const ry0 = touchY ? 0 : Math.max(0, cy0 - r), ry1 = touchY ? h - 1 : Math.min(h - 1, cy1 + r);
    for (let y = ry0; y <= ry1; y++) {
      const row = y * w;
      for (let x = cx0; x <= cx1; x++) {
        if (x - r >= 0 && x + r < w) {
          const s = boxSum(x - r, y, x + r, y);
          if (s === 0) continue;
          if (s === full) { tmp[row + x] = kone; continue; }
        }
        let acc = 0;
        for (let j = 0; j < full; j++) acc += k[j] * src[row + xs[x + j]];
        tmp[row + x] = acc;
      }
    }
    for (let y = cy0; y <= cy1; y++) {
      for (let x = cx0; x <= cx1; x++) {
        if (x - r >= 0 && x + r < w && y - r >= 0 && y + r < h) {
          const s = boxSum(x - r, y - r, x + r, y + r);
          if (s === 0) continue;
          if (s === full * full) { out[y * w + x] = cone; continue; }
        }
        let acc = 0;
        for (let j = 0; j < full; j++) acc += k[j] * tmp[ys[y + j] * w + x];
        out[y * w + x] = acc;
      }
    }
    return out;
  }

  function gaussian(src, w, h, sigma, ksize, opts) {
    if (opts && opts.binary) return gaussianBinary(src, w, h, sigma, ksize);
    return gaussianPlain(src, w, h, sigma, ksize);
  }

  // ── morphology ──────────────────────────────────────────────────────────────────
  function ellipseSpans(r) {
    const hw = new Int32Array(2 * r + 1);
    for (let dy = -r; dy <= r; dy++) hw[dy + r] = r ? pyRound(r * Math.sqrt((r * r - dy * dy) / (r * r))) : 0;
    return hw;
  }
  function boxOf(mask, w, h) {
    let x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        if (!mask[y * w + x]) continue;
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        if (y > y1) y1 = y;
      }
    }
    return x1 < 0 ? null : [x0, y0, x1, y1];
  }
  // Erosion treats outside pixels as set and dilation as clear, as OpenCV's default border
  // does for each; both count a row span's pixels from per-row prefix sums.
  function erodeEllipse(mask, w, h, r) {
    const hw = ellipseSpans(r);
    const pw = w + 1;
    const pre = new Int32Array(pw * h);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) pre[y * pw + x + 1] = pre[y * pw + x] + (mask[y * w + x] ? 0 : 1);
    const out = new Uint8Array(w * h);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        if (!mask[y * w + x]) continue;
        let ok = 1;
        for (let dy = -r; dy <= r && ok; dy++) {
          const yy = y + dy;
          if (yy < 0 || yy >= h) continue;
          const a = Math.max(0, x - hw[dy + r]), b = Math.min(w - 1, x + hw[dy + r]);
          if (pre[yy * pw + b + 1] - pre[yy * pw + a] > 0) ok = 0;
        }
        out[y * w + x] = ok;
      }
    }
    return out;
  }
  function dilateEllipse(mask, w, h, r) {
    const hw = ellipseSpans(r);
    const out = new Uint8Array(w * h);
    const box = boxOf(mask, w, h);
    if (!box) return out;
    const [x0, y0, x1, y1] = box;
    const pw = w + 1;
    const pre = new Int32Array(pw * h);
    for (let y = y0; y <= y1; y++) for (let x = 0; x < w; x++) pre[y * pw + x + 1] = pre[y * pw + x] + (mask[y * w + x] ? 1 : 0);
    for (let y = Math.max(0, y0 - r); y <= Math.min(h - 1, y1 + r); y++) {
      for (let x = Math.max(0, x0 - r); x <= Math.min(w - 1, x1 + r); x++) {
        for (let dy = -r; dy <= r; dy++) {
          const yy = y + dy;
          if (yy < y0 || yy > y1) continue;
          const a = Math.max(0, x - hw[dy + r]), b = Math.min(w - 1, x + hw[dy + r]);
          if (pre[yy * pw + b + 1] - pre[yy * pw + a] > 0) { out[y * w + x] = 1; break; }
        }
      }
    }
    return out;
  }
  const openEllipse = (mask, w, h, r) => dilateEllipse(erodeEllipse(mask, w, h, r), w, h, r);

  // ── edge shaping ────────────────────────────────────────────────────────────────
  const isEmpty = (m) => { for (let i = 0; i < m.length; i++) if (m[i]) return false; return true; };

  function keep_main(mask, w, h, lvl) {
    const r = keep_px(lvl, w, h);
    if (r === null || isEmpty(mask)) return mask;
    const comp = components(mask, w, h);
    if (comp.count <= 1) return mask;
    let big = 1;
    for (let c = 2; c <= comp.count; c++) if (comp.areas[c] > comp.areas[big]) big = c;
    const kept = new Uint8Array(comp.count + 1);
    kept[big] = 1;
    if (r > 0) {
      for (let round = 0; round < 12; round++) {
        const far = new Uint8Array(w * h);
        for (let i = 0; i < far.length; i++) far[i] = kept[comp.labels[i]] ? 0 : 1;
        const dist = distance(far, w, h, 3, r);
        let added = false;
        for (let i = 0; i < far.length; i++) {
          const c = comp.labels[i];
          if (c && !kept[c] && dist[i] <= r) { kept[c] = 1; added = true; }
        }
        if (!added) break;
      }
    }
    const out = new Uint8Array(w * h);
    for (let i = 0; i < out.length; i++) if (kept[comp.labels[i]]) out[i] = 1;
    return out;
  }

  function smooth(mask, w, h, s) {
    const sigma = smooth_px(s, w, h);
    if (sigma < 0.5 || isEmpty(mask)) return mask;
    const blurred = gaussian(mask, w, h, sigma, 0, { binary: true });
    const out = new Uint8Array(w * h);
    for (let i = 0; i < out.length; i++) out[i] = blurred[i] > 0.5 ? 1 : 0;
    // The blur erases hair and thin rods; what an opening removes comes back when it is long.
    const r = Math.max(1, pyRound(sigma));
    const opened = openEllipse(mask, w, h, r);
    const thin = new Uint8Array(w * h);
    for (let i = 0; i < thin.length; i++) thin[i] = mask[i] && !opened[i] ? 1 : 0;
    const tc = components(thin, w, h);
    const need = Math.max(12, 6 * sigma);
    const back = new Uint8Array(tc.count + 1);
    for (let c = 1; c <= tc.count; c++) { const b = tc.boxes[c]; if (Math.max(b[2] - b[0] + 1, b[3] - b[1] + 1) >= need) back[c] = 1; }
    for (let i = 0; i < out.length; i++) if (back[tc.labels[i]]) out[i] = 1;
    return out;
  }

  // Alpha 0..1 of a blurred edge, or null when the strength gives no blur.
  function feather(mask, w, h, s, outward) {
    const sigma = feather_px(s, w, h);
    if (sigma < 0.3) return null;
    const alpha = new Float32Array(w * h);
    if (!outward) {
      const g = gaussian(mask, w, h, sigma, 0, { binary: true });
      for (let i = 0; i < g.length; i++) alpha[i] = clamp(g[i], 0, 1);
      return alpha;
    }
    // Beyond 3.6 σ the alpha would round to 0, so the distance stops there.
    const lim = 3.6 * sigma;
    const outside = new Uint8Array(w * h);
    for (let i = 0; i < outside.length; i++) outside[i] = mask[i] ? 0 : 1;
    const q = distance(outside, w, h, 5, lim);
    for (let i = 0; i < alpha.length; i++) {
      if (mask[i]) alpha[i] = 1;
      else if (q[i] < lim) alpha[i] = Math.exp(-0.5 * (q[i] / sigma) * (q[i] / sigma));
    }
    return alpha;
  }

  // One-pixel anti-aliased edge: the ring around the mask takes a 3-tap blur of it.
  function soften(mask, w, h) {
    const alpha = new Float32Array(w * h);
    const g = gaussian(mask, w, h, 0.7, 3, { binary: true });
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const i = y * w + x;
        if (mask[i]) { alpha[i] = 1; continue; }
        let ring = false;
        for (let dy = -1; dy <= 1 && !ring; dy++) {
          for (let dx = -1; dx <= 1; dx++) {
            const xx = x + dx, yy = y + dy;
            if (xx >= 0 && yy >= 0 && xx < w && yy < h && mask[yy * w + xx]) { ring = true; break; }
          }
        }
        if (ring) alpha[i] = g[i];
      }
    }
    return alpha;
  }

  function toBytes(m, alpha) {
    const out = new Uint8Array(m.length);
    if (!alpha) { for (let i = 0; i < out.length; i++) out[i] = m[i] ? 255 : 0; return out; }
    for (let i = 0; i < out.length; i++) { const v = Math.trunc(alpha[i] * 255 + 0.5); out[i] = v < 0 ? 0 : v > 255 ? 255 : v; }
    return out;
  }

  // Keep connected, then smooth, then blur (or the soft edge): only the edge is shaped here.
  function finish(mask, w, h, params) {
    const p = Object.assign({}, DEFAULTS, params || {});
    let m = keep_main(mask, w, h, p.keep);
    m = smooth(m, w, h, p.smooth);
    let alpha = feather(m, w, h, p.feather, p.featherOut !== false);
    if (!alpha && p.aa !== false) alpha = soften(m, w, h);
    return toBytes(m, alpha);
  }

  function tune(base, params) {
    const p = Object.assign({}, DEFAULTS, params || {});
    const { w, h } = base;
    const r = d1d2(base, p);
    const kept = keep_main(r.m2, w, h, p.keep);
    let n = 0;
    for (let i = 0; i < kept.length; i++) n += kept[i];
    const mask = finish(kept, w, h, Object.assign({}, p, { keep: 0 }));
    return { mask, t: r.t, t0: base.t0, minPx: r.minPx, minLen: r.minLen, coverage: n / (w * h) };
  }

  // ── export code ─────────────────────────────────────────────────────────────────
  // Runs of the grey mask in row order: the value, then the length as unsigned LEB128.
  function rle(bytes) {
    const out = [];
    let i = 0;
    while (i < bytes.length) {
      const v = bytes[i];
      let j = i + 1;
      while (j < bytes.length && bytes[j] === v) j++;
      out.push(v);
      let len = j - i;
      while (len >= 0x80) { out.push((len & 0x7f) | 0x80); len = Math.floor(len / 128); }
      out.push(len);
      i = j;
    }
    return Uint8Array.from(out);
  }
  function unrle(code, total) {
    const out = new Uint8Array(total);
    let o = 0, i = 0;
    while (i < code.length) {
      const v = code[i++];
      let len = 0, mul = 1, b = 0;
      do {
        if (i >= code.length) throw new Error('蒙版数据不完整');
        b = code[i++];
        len += (b & 0x7f) * mul;
        mul *= 128;
      } while (b & 0x80);
      if (o + len > total) throw new Error('蒙版数据超出尺寸');
      out.fill(v, o, o + len);
      o += len;
    }
    if (o !== total) throw new Error('蒙版数据长度不符');
    return out;
  }

  root.K4DiffMask = Object.freeze({
    DEFAULTS, KEEP_NAMES, pyRound, absdiff, otsu, components, speckle_px, sens_factor, thr_of, smooth_px, feather_px, keep_px,
    prepare, level, grow, d1d2, distance, gaussKernel, gaussian, gaussianPlain, openEllipse, erodeEllipse, dilateEllipse,
    keep_main, smooth, feather, soften, finish, tune, rle, unrle,
  });
})(typeof self !== 'undefined' ? self : globalThis);
