/* COLORMATCH — the colour match and alignment that needs neither a local engine nor the native
 * command. Pure functions on image records ({data: RGBA bytes, width, height}); no DOM, no
 * canvas, so the same file serves the main page, the match workers and the colour-tools worker.
 * Every pixel store goes through a Uint8ClampedArray: clamp to 0..255, halves to even. */
(function (root) {
  'use strict';

  const MESH_GRID = 10;
  const MESH_MAX_SHIFT = 0.02;
  const MESH_FINE_EDGE = 1536;
  const LUMA = [0.299, 0.587, 0.114];
  const DEFAULT_EPS = 1e-4 * 255 * 255;

  const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);
  const clamp01 = (v) => clamp(v, 0, 1);

  function checkImage(img, what) {
    if (!img || !img.data) throw new Error((what || '图') + '没有像素数据');
    const w = img.width | 0, h = img.height | 0;
    if (w <= 0 || h <= 0) throw new Error((what || '图') + '尺寸不对：' + img.width + '×' + img.height);
    if (img.data.length !== w * h * 4) throw new Error((what || '图') + '像素长度不对：应为 ' + (w * h * 4) + '，实为 ' + img.data.length);
    return img;
  }
  const blank = (w, h) => ({ data: new Uint8ClampedArray(w * h * 4), width: w, height: h });
  const copyImage = (img) => ({ data: new Uint8ClampedArray(img.data), width: img.width, height: img.height });

  function normCrop(crop, w, h) {
    if (!crop || typeof crop !== 'object') return { l: 0, t: 0, r: w, b: h };
    const left = Number.isFinite(Number(crop.left)) ? Number(crop.left) : 0;
    const top = Number.isFinite(Number(crop.top)) ? Number(crop.top) : 0;
    const cw = Number.isFinite(Number(crop.width)) ? Number(crop.width) : w;
    const ch = Number.isFinite(Number(crop.height)) ? Number(crop.height) : h;
    const l = Math.max(0, Math.round(left)), t = Math.max(0, Math.round(top));
    const r = Math.min(w, Math.round(left + cw)), b = Math.min(h, Math.round(top + ch));
    if (r <= l || b <= t) return { l: 0, t: 0, r: w, b: h };
    return { l, t, r, b };
  }

  function grayOf(img) {
    const n = img.width * img.height, d = img.data, out = new Float32Array(n);
    for (let i = 0, j = 0; i < n; i++, j += 4) out[i] = LUMA[0] * d[j] + LUMA[1] * d[j + 1] + LUMA[2] * d[j + 2];
    return out;
  }

  // Divides by the window clipped to the image, not (2r+1)²: the borders would darken.
  function boxMean(src, w, h, r) {
    r = Math.max(0, Math.floor(r));
    const W = w + 1, sat = new Float64Array(W * (h + 1));
    for (let y = 0; y < h; y++) {
      let row = 0;
      for (let x = 0; x < w; x++) { row += src[y * w + x]; sat[(y + 1) * W + x + 1] = sat[y * W + x + 1] + row; }
    }
    const out = new Float32Array(w * h);
    for (let y = 0; y < h; y++) {
      const y0 = Math.max(0, y - r), y1 = Math.min(h, y + r + 1);
      for (let x = 0; x < w; x++) {
        const x0 = Math.max(0, x - r), x1 = Math.min(w, x + r + 1);
        const s = sat[y1 * W + x1] - sat[y0 * W + x1] - sat[y1 * W + x0] + sat[y0 * W + x0];
        out[y * w + x] = s / ((x1 - x0) * (y1 - y0));
      }
    }
    return out;
  }

  function guidedFilter(p, I, w, h, r, eps) {
    const n = w * h, Ip = new Float32Array(n), II = new Float32Array(n);
    for (let i = 0; i < n; i++) { Ip[i] = I[i] * p[i]; II[i] = I[i] * I[i]; }
    const mI = boxMean(I, w, h, r), mP = boxMean(p, w, h, r), mIp = boxMean(Ip, w, h, r), mII = boxMean(II, w, h, r);
    const a = new Float32Array(n), b = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      a[i] = (mIp[i] - mI[i] * mP[i]) / (mII[i] - mI[i] * mI[i] + eps);
      b[i] = mP[i] - a[i] * mI[i];
    }
    const ma = boxMean(a, w, h, r), mb = boxMean(b, w, h, r), q = new Float32Array(n);
    for (let i = 0; i < n; i++) q[i] = ma[i] * I[i] + mb[i];
    return q;
  }

  function ksizeRadius(k) {
    let kk = Math.round(k);
    if (kk % 2 === 0) kk += 1;
    return Math.max(1, Math.round(Math.max(1, (kk - 1) / 2)));
  }
  // Three box means approximate a Gaussian of the given kernel size at any radius for one cost.
  function blurByKsize(src, w, h, k) {
    const r = ksizeRadius(k);
    return boxMean(boxMean(boxMean(src, w, h, r), w, h, r), w, h, r);
  }

  function percentileOf(arr, p) {
    const n = arr ? arr.length : 0;
    if (!n) return 0;
    const s = Math.max(1, Math.floor(n / 20000));
    const sample = [];
    for (let i = 0; i < n; i += s) sample.push(arr[i]);
    sample.sort((a, b) => a - b);
    return sample[Math.round((sample.length - 1) * p)];
  }

  function stats(img, crop) {
    const w = img.width, c = normCrop(crop, w, img.height), d = img.data;
    const mean = [0, 0, 0];
    let n = 0;
    for (let y = c.t; y < c.b; y++) for (let x = c.l; x < c.r; x++) {
      const j = (y * w + x) * 4;
      mean[0] += d[j]; mean[1] += d[j + 1]; mean[2] += d[j + 2]; n++;
    }
    if (!n) return null;
    for (let k = 0; k < 3; k++) mean[k] /= n;
    const cov = new Float64Array(9);
    for (let y = c.t; y < c.b; y++) for (let x = c.l; x < c.r; x++) {
      const j = (y * w + x) * 4;
      const a = d[j] - mean[0], b = d[j + 1] - mean[1], e = d[j + 2] - mean[2];
      cov[0] += a * a; cov[1] += a * b; cov[2] += a * e; cov[4] += b * b; cov[5] += b * e; cov[8] += e * e;
    }
    const div = Math.max(1, n - 1);
    cov[0] /= div; cov[1] /= div; cov[2] /= div; cov[4] /= div; cov[5] /= div; cov[8] /= div;
    cov[3] = cov[1]; cov[6] = cov[2]; cov[7] = cov[5];
    // A flat image must stay invertible.
    cov[0] += 1e-6; cov[4] += 1e-6; cov[8] += 1e-6;
    return { mean, cov: Array.from(cov), n };
  }

  // Cyclic Jacobi on a symmetric 3×3 (row-major). Returns eigenvalues and eigenvectors (columns).
  function eigenSym3(m) {
    const a = Array.from(m);
    const v = [1, 0, 0, 0, 1, 0, 0, 0, 1];
    for (let sweep = 0; sweep < 24; sweep++) {
      const off = Math.abs(a[1]) + Math.abs(a[2]) + Math.abs(a[5]);
      if (off < 1e-12) break;
      for (const [p, q] of [[0, 1], [0, 2], [1, 2]]) {
        const apq = a[p * 3 + q];
        if (Math.abs(apq) < 1e-14) continue;
        const theta = (a[q * 3 + q] - a[p * 3 + p]) / (2 * apq);
        const sgn = theta < 0 ? -1 : 1;
        const t = sgn / (Math.abs(theta) + Math.sqrt(theta * theta + 1));
        const c = 1 / Math.sqrt(t * t + 1), s = t * c;
        for (let k = 0; k < 3; k++) {
          const akp = a[k * 3 + p], akq = a[k * 3 + q];
          a[k * 3 + p] = c * akp - s * akq; a[k * 3 + q] = s * akp + c * akq;
        }
        for (let k = 0; k < 3; k++) {
          const apk = a[p * 3 + k], aqk = a[q * 3 + k];
          a[p * 3 + k] = c * apk - s * aqk; a[q * 3 + k] = s * apk + c * aqk;
        }
        for (let k = 0; k < 3; k++) {
          const vkp = v[k * 3 + p], vkq = v[k * 3 + q];
          v[k * 3 + p] = c * vkp - s * vkq; v[k * 3 + q] = s * vkp + c * vkq;
        }
      }
    }
    return { values: [a[0], a[4], a[8]], vectors: v };
  }

  // Eigenvalues floored at 1e-8 so a tiny negative one cannot turn the image black.
  function symPow(m, power) {
    const { values, vectors: v } = eigenSym3(m);
    const p = values.map((e) => Math.pow(Math.max(1e-8, e), power));
    const out = new Array(9).fill(0);
    for (let i = 0; i < 3; i++) for (let j = 0; j < 3; j++) {
      let s = 0;
      for (let k = 0; k < 3; k++) s += v[i * 3 + k] * p[k] * v[j * 3 + k];
      out[i * 3 + j] = s;
    }
    return out;
  }
  function mul3(a, b) {
    const o = new Array(9);
    for (let i = 0; i < 3; i++) for (let j = 0; j < 3; j++) o[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
    return o;
  }

  function transferMKL(src, ref, opts) {
    const o = opts || {};
    checkImage(src, '源图'); checkImage(ref, '参考图');
    const ss = stats(src, o.crop), sr = stats(ref, o.refCrop !== undefined ? o.refCrop : o.crop);
    if (!ss || !sr) return src;
    const amount = o.amount === undefined ? 1 : clamp01(Number(o.amount) || 0);
    const half = symPow(ss.cov, 0.5), ihalf = symPow(ss.cov, -0.5);
    let T = mul3(mul3(ihalf, symPow(mul3(mul3(half, sr.cov), half), 0.5)), ihalf);
    let target = sr.mean.slice();
    if (amount < 1) {
      T = T.map((t, i) => (1 - amount) * (i % 4 === 0 ? 1 : 0) + amount * t);
      target = ss.mean.map((m, k) => m + (sr.mean[k] - m) * amount);
    }
    const out = blank(src.width, src.height), d = src.data, od = out.data, n = src.width * src.height;
    for (let i = 0, j = 0; i < n; i++, j += 4) {
      const a = d[j] - ss.mean[0], b = d[j + 1] - ss.mean[1], c = d[j + 2] - ss.mean[2];
      od[j] = T[0] * a + T[1] * b + T[2] * c + target[0];
      od[j + 1] = T[3] * a + T[4] * b + T[5] * c + target[1];
      od[j + 2] = T[6] * a + T[7] * b + T[8] * c + target[2];
      od[j + 3] = d[j + 3];
    }
    return out;
  }

  function channelFilled(img, ch, c) {
    const w = img.width, n = w * img.height, d = img.data, out = new Float32Array(n);
    let sum = 0, cnt = 0;
    for (let y = c.t; y < c.b; y++) for (let x = c.l; x < c.r; x++) { sum += ch < 0 ? lumaAt(d, (y * w + x) * 4) : d[(y * w + x) * 4 + ch]; cnt++; }
    const mean = cnt ? sum / cnt : 0;
    for (let y = 0, i = 0; y < img.height; y++) for (let x = 0; x < w; x++, i++) {
      const inside = x >= c.l && x < c.r && y >= c.t && y < c.b;
      out[i] = inside ? (ch < 0 ? lumaAt(d, i * 4) : d[i * 4 + ch]) : mean;
    }
    return out;
  }
  const lumaAt = (d, j) => LUMA[0] * d[j] + LUMA[1] * d[j + 1] + LUMA[2] * d[j + 2];

  function transferLowFreq(src, ref, opts) {
    const o = opts || {};
    checkImage(src, '源图'); checkImage(ref, '参考图');
    if (ref.width !== src.width || ref.height !== src.height) ref = resampleTo(ref, src.width, src.height);
    const w = src.width, h = src.height, c = normCrop(o.crop, w, h);
    const amount = o.amount === undefined ? 1 : clamp01(Number(o.amount) || 0);
    const r = Number(o.radius) > 0 ? Number(o.radius) : Math.max(4, Math.round(Math.min(c.r - c.l, c.b - c.t) / 16));
    const eps = Number(o.eps) > 0 ? Number(o.eps) : DEFAULT_EPS;
    // One guide for all three channels keeps their edges in one place.
    const guide = channelFilled(src, -1, c);
    const out = blank(w, h), od = out.data, sd = src.data, n = w * h;
    for (let ch = 0; ch < 3; ch++) {
      const lowS = guidedFilter(channelFilled(src, ch, c), guide, w, h, r, eps);
      const lowR = guidedFilter(channelFilled(ref, ch, c), guide, w, h, r, eps);
      for (let i = 0; i < n; i++) od[i * 4 + ch] = sd[i * 4 + ch] + (lowR[i] - lowS[i]) * amount;
    }
    for (let i = 0; i < n; i++) od[i * 4 + 3] = sd[i * 4 + 3];
    return out;
  }

  // Bilinear enlargement of float planes (three interleaved channels) with the edge slope kept.
  function axisTaps(s, n) {
    const lo = new Int32Array(n), hi = new Int32Array(n), wt = new Float32Array(n);
    for (let x = 0; x < n; x++) {
      const f = Math.min((x + 0.5) * s / n - 0.5, s - 1);
      const l = Math.max(0, Math.floor(f));
      lo[x] = l; hi[x] = Math.min(s - 1, l + 1); wt[x] = f - l;
    }
    return { lo, hi, wt };
  }
  function resizePlanes(planes, sw, sh, nw, nh) {
    const tx = axisTaps(sw, nw), ty = axisTaps(sh, nh);
    return planes.map((p) => {
      const out = new Float32Array(nw * nh);
      for (let y = 0; y < nh; y++) {
        const r0 = ty.lo[y] * sw, r1 = ty.hi[y] * sw, fy = ty.wt[y];
        for (let x = 0; x < nw; x++) {
          const a = tx.lo[x], b = tx.hi[x], fx = tx.wt[x];
          const top = p[r0 + a] + (p[r0 + b] - p[r0 + a]) * fx;
          const bot = p[r1 + a] + (p[r1 + b] - p[r1 + a]) * fx;
          out[y * nw + x] = top + (bot - top) * fy;
        }
      }
      return out;
    });
  }

  function resampleTo(img, nw, nh) {
    checkImage(img, '图');
    nw = Math.max(1, Math.round(nw)); nh = Math.max(1, Math.round(nh));
    const w = img.width, h = img.height, d = img.data, tx = axisTaps(w, nw), ty = axisTaps(h, nh);
    const out = blank(nw, nh), od = out.data;
    for (let y = 0; y < nh; y++) {
      const r0 = ty.lo[y] * w, r1 = ty.hi[y] * w, fy = ty.wt[y];
      for (let x = 0; x < nw; x++) {
        const a = tx.lo[x], b = tx.hi[x], fx = tx.wt[x], o = (y * nw + x) * 4;
        for (let ch = 0; ch < 3; ch++) {
          const top = d[(r0 + a) * 4 + ch] + (d[(r0 + b) * 4 + ch] - d[(r0 + a) * 4 + ch]) * fx;
          const bot = d[(r1 + a) * 4 + ch] + (d[(r1 + b) * 4 + ch] - d[(r1 + a) * 4 + ch]) * fx;
          od[o + ch] = top + (bot - top) * fy;
        }
        od[o + 3] = 255;
      }
    }
    return out;
  }

  // Block means, not nearest samples: single noisy pixels would bias the statistics.
  function downsampleRGB(img, maxEdge) {
    checkImage(img, '图');
    const w = img.width, h = img.height, scale = Math.min(1, maxEdge / Math.max(w, h));
    if (scale >= 1) return { img, scale: 1 };
    const nw = Math.max(1, Math.round(w * scale)), nh = Math.max(1, Math.round(h * scale));
    const out = blank(nw, nh), od = out.data, d = img.data;
    const span = (i, s, n) => { const a = Math.floor(i * s / n); return [a, Math.min(s, Math.max(a + 1, Math.floor((i + 1) * s / n)))]; };
    for (let y = 0; y < nh; y++) {
      const [y0, y1] = span(y, h, nh);
      for (let x = 0; x < nw; x++) {
        const [x0, x1] = span(x, w, nw);
        let r = 0, g = 0, b = 0;
        for (let yy = y0; yy < y1; yy++) for (let xx = x0; xx < x1; xx++) { const j = (yy * w + xx) * 4; r += d[j]; g += d[j + 1]; b += d[j + 2]; }
        const n = (x1 - x0) * (y1 - y0), o = (y * nw + x) * 4;
        od[o] = r / n; od[o + 1] = g / n; od[o + 2] = b / n; od[o + 3] = 255;
      }
    }
    return { img: out, scale };
  }

  // Adds an enlarged smooth RGB delta to the full-size source, keeping the source's alpha.
  function addDelta(src, delta, sw, sh, amount) {
    const big = resizePlanes(delta, sw, sh, src.width, src.height);
    const out = blank(src.width, src.height), od = out.data, d = src.data, n = src.width * src.height;
    for (let i = 0; i < n; i++) {
      const j = i * 4;
      od[j] = d[j] + big[0][i] * amount; od[j + 1] = d[j + 1] + big[1][i] * amount; od[j + 2] = d[j + 2] + big[2][i] * amount;
      od[j + 3] = d[j + 3];
    }
    return out;
  }

  function transferLowFreqFast(src, ref, opts) {
    const o = opts || {};
    checkImage(src, '源图'); checkImage(ref, '参考图');
    const workEdge = Number(o.workEdge) > 0 ? Number(o.workEdge) : 512;
    const amount = o.amount === undefined ? 1 : clamp01(Number(o.amount) || 0);
    if (Math.max(src.width, src.height) <= workEdge) return transferLowFreq(src, ref, o);
    const s = downsampleRGB(src, workEdge).img;
    let r = downsampleRGB(ref, workEdge).img;
    if (r.width !== s.width || r.height !== s.height) r = resampleTo(r, s.width, s.height);
    let crop;
    if (o.crop) {
      const c = normCrop(o.crop, src.width, src.height), fx = s.width / src.width, fy = s.height / src.height;
      crop = { left: c.l * fx, top: c.t * fy, width: (c.r - c.l) * fx, height: (c.b - c.t) * fy };
    }
    const m = transferLowFreq(s, r, { crop, amount: 1 });
    const n = s.width * s.height, delta = [new Float32Array(n), new Float32Array(n), new Float32Array(n)];
    for (let i = 0; i < n; i++) for (let ch = 0; ch < 3; ch++) delta[ch][i] = m.data[i * 4 + ch] - s.data[i * 4 + ch];
    return addDelta(src, delta, s.width, s.height, amount);
  }

  function channelPlane(img, ch) {
    const n = img.width * img.height, out = new Float32Array(n), d = img.data;
    for (let i = 0; i < n; i++) out[i] = d[i * 4 + ch];
    return out;
  }
  function smoothGate(g, w, h, m) {
    const k = Math.round(Math.max(6, m / 90)) * 2 + 1;
    const sigma = 0.3 * ((k - 1) * 0.5 - 1) + 0.8;
    if (sigma <= 0.3) return g;
    const r = Math.max(1, Math.round(sigma));
    return boxMean(boxMean(boxMean(g, w, h, r), w, h, r), w, h, r);
  }
  const oddFloor = (v) => Math.floor(v) | 1;
  const mean = (a) => { let s = 0; for (let i = 0; i < a.length; i++) s += a[i]; return a.length ? s / a.length : 0; };
  const shareBelow = (a, t) => { let c = 0; for (let i = 0; i < a.length; i++) if (a[i] < t) c++; return a.length ? c / a.length : 0; };

  function colorHybridFast(src, ref, opts) {
    const o = opts || {};
    checkImage(src, '源图'); checkImage(ref, '参考图');
    const workEdge = Number(o.workEdge) > 0 ? Number(o.workEdge) : 512;
    const s = downsampleRGB(src, workEdge).img;
    let r = downsampleRGB(ref, workEdge).img;
    if (r.width !== s.width || r.height !== s.height) r = resampleTo(r, s.width, s.height);
    const w = s.width, h = s.height, n = w * h, m = Math.min(w, h);
    const rad = Math.max(4, Math.round(m / 16));
    const gS0 = grayOf(s), gR0 = grayOf(r);
    const lowS = [], lowR = [];
    for (let ch = 0; ch < 3; ch++) {
      lowS.push(guidedFilter(channelPlane(s, ch), gS0, w, h, rad, DEFAULT_EPS));
      lowR.push(guidedFilter(channelPlane(r, ch), gR0, w, h, rad, DEFAULT_EPS));
    }
    // Colour: full trust up to 0.4·28 of low-frequency difference, none from 28 on.
    const diff = new Float32Array(n), gC0 = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      diff[i] = (Math.abs(lowS[0][i] - lowR[0][i]) + Math.abs(lowS[1][i] - lowR[1][i]) + Math.abs(lowS[2][i] - lowR[2][i])) / 3;
      gC0[i] = clamp01(1 - (diff[i] - 11.2) / 16.8);
    }
    const gateC = smoothGate(gC0, w, h, m);
    // Structure: where both sides hold detail, local correlation of the aligned reference decides.
    const warped = meshWarp(r, s, {}).img;
    const gW = grayOf(warped), gS = gS0;
    const kDog = Math.max(2, Math.round(m / 200)) * 2 + 1;
    const hiOf = (g) => { const b = blurByKsize(g, w, h, kDog), o2 = new Float32Array(n); for (let i = 0; i < n; i++) { const v = g[i] - b[i]; o2[i] = v * v; } return o2; };
    const kE = Math.max(5, oddFloor(m / 40));
    const eA = blurByKsize(hiOf(gS), w, h, kE), eO = blurByKsize(hiOf(gW), w, h, kE);
    const tot = new Float32Array(n);
    for (let i = 0; i < n; i++) { eA[i] = Math.sqrt(Math.max(0, eA[i])); eO[i] = Math.sqrt(Math.max(0, eO[i])); tot[i] = eA[i] + eO[i]; }
    const floorE = percentileOf(tot, 0.5) * 0.12 + 0.001;
    const p70 = percentileOf(tot, 0.7) * 0.25;
    const kC = Math.max(5, oddFloor(m / 64));
    const sq = (a, b) => { const o2 = new Float32Array(n); for (let i = 0; i < n; i++) o2[i] = a[i] * b[i]; return o2; };
    const muS = blurByKsize(gS, w, h, kC), muW = blurByKsize(gW, w, h, kC);
    const sSS = blurByKsize(sq(gS, gS), w, h, kC), sWW = blurByKsize(sq(gW, gW), w, h, kC), sSW = blurByKsize(sq(gS, gW), w, h, kC);
    const tC = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      const varS = sSS[i] - muS[i] * muS[i], varW = sWW[i] - muW[i] * muW[i], cov = sSW[i] - muS[i] * muW[i];
      const ncc = cov / Math.sqrt(Math.max(varS, 1e-6) * Math.max(varW, 1e-6));
      tC[i] = clamp01((ncc - 0.25) / 0.75);
    }
    const conf = blurByKsize(tC, w, h, kC);
    const gE1 = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      const gE0 = 1 - Math.min(1, Math.abs(eO[i] - eA[i]) / (tot[i] + floorE));
      // Flat areas are never judged changed.
      const structure = Math.min(eO[i], eA[i]) > p70 ? conf[i] : 1;
      gE1[i] = gE0 * structure;
    }
    const gateE = smoothGate(gE1, w, h, m);
    const gate = new Float32Array(n), delta = [new Float32Array(n), new Float32Array(n), new Float32Array(n)];
    for (let i = 0; i < n; i++) {
      gate[i] = gateC[i] * gateE[i];
      for (let ch = 0; ch < 3; ch++) delta[ch][i] = gate[i] * (lowR[ch][i] - lowS[ch][i]);
    }
    const img = addDelta(src, delta, w, h, 1);
    const notes = [
      '①颜色判据 · 低频色差中位 ' + percentileOf(diff, 0.5).toFixed(1) + ' · 判\'差得多\'占 ' + ((1 - mean(gateC)) * 100).toFixed(1) + '%',
      '②结构判据 · 判\'内容变了\'占 ' + (shareBelow(gateE, 0.35) * 100).toFixed(1) + '% · 阀均值 ' + mean(gateE).toFixed(2),
      '③混合判据 · 判\'内容变了\'占 ' + (shareBelow(gate, 0.35) * 100).toFixed(1) + '% · 阀均值 ' + mean(gate).toFixed(2),
    ];
    return { img, notes };
  }

  // ── Mesh warp ──
  function meshGeometry(w, h, grid) {
    const mn = Math.min(w, h);
    const patch = Math.max(16, Math.floor(mn / (grid * 1.2)));
    const search = Math.max(4, Math.floor(mn * MESH_MAX_SHIFT));
    let F = 0;
    while (mn / Math.pow(2, F) > MESH_FINE_EDGE) F++;
    let C = F;
    while (search / Math.pow(2, C + 1) >= 1 && search / Math.pow(2, C) > 6 && patch / Math.pow(2, C + 1) >= 12) C++;
    return { patch, search, fine: F, coarse: C };
  }

  function lumaBlocks(img, f) {
    const k = 1 << f, w = img.width, h = img.height, d = img.data;
    const lw = Math.max(1, Math.floor(w / k)), lh = Math.max(1, Math.floor(h / k)), out = new Float32Array(lw * lh);
    for (let y = 0; y < lh; y++) for (let x = 0; x < lw; x++) {
      let s = 0, c = 0;
      for (let yy = y * k; yy < Math.min(h, (y + 1) * k); yy++) for (let xx = x * k; xx < Math.min(w, (x + 1) * k); xx++) { s += lumaAt(d, (yy * w + xx) * 4); c++; }
      out[y * lw + x] = c ? s / c : 0;
    }
    return { data: out, w: lw, h: lh };
  }
  function halve(l) {
    const nw = Math.max(1, Math.floor(l.w / 2)), nh = Math.max(1, Math.floor(l.h / 2)), out = new Float32Array(nw * nh);
    for (let y = 0; y < nh; y++) {
      const y0 = Math.min(l.h - 1, 2 * y), y1 = Math.min(l.h - 1, 2 * y + 1);
      for (let x = 0; x < nw; x++) {
        const x0 = Math.min(l.w - 1, 2 * x), x1 = Math.min(l.w - 1, 2 * x + 1);
        out[y * nw + x] = (l.data[y0 * l.w + x0] + l.data[y0 * l.w + x1] + l.data[y1 * l.w + x0] + l.data[y1 * l.w + x1]) / 4;
      }
    }
    return { data: out, w: nw, h: nh };
  }
  function pyramid(img, F, C) {
    const levels = [];
    levels[F] = lumaBlocks(img, F);
    for (let l = F + 1; l <= C; l++) levels[l] = halve(levels[l - 1]);
    return levels;
  }

  function patchStd(img, x0, y0, p) {
    const w = img.width, d = img.data;
    let s = 0, s2 = 0;
    for (let y = y0; y < y0 + p; y++) for (let x = x0; x < x0 + p; x++) { const v = lumaAt(d, (y * w + x) * 4); s += v; s2 += v * v; }
    const n = p * p, m = s / n;
    return Math.sqrt(Math.max(0, s2 / n - m * m));
  }

  // Zero-mean NCC (TM_CCOEFF_NORMED) of a zero-mean template against a reference window.
  function scoreAt(tpl, tEnergy, p, lev, x, y) {
    const w = lev.w, d = lev.data;
    let s = 0, s2 = 0, st = 0;
    for (let j = 0; j < p; j++) {
      const row = (y + j) * w + x, trow = j * p;
      for (let i = 0; i < p; i++) { const v = d[row + i]; s += v; s2 += v * v; st += v * tpl[trow + i]; }
    }
    const n = p * p, varW = s2 - s * s / n;
    if (varW < 1e-6 || tEnergy < 1e-6) return -1;
    return st / Math.sqrt(varW * tEnergy);
  }

  function matchCell(srcLv, refLv, geo, x0, y0, lo, hi) {
    let best = null, scores = null;
    for (let level = geo.coarse; level >= geo.fine; level--) {
      const k = 1 << level, S = srcLv[level], R = refLv[level];
      const p = Math.max(4, Math.round(geo.patch / k));
      const tx = Math.min(Math.max(0, Math.round(x0 / k)), S.w - p), ty = Math.min(Math.max(0, Math.round(y0 / k)), S.h - p);
      if (tx < 0 || ty < 0) return null;
      const tpl = new Float32Array(p * p);
      let m = 0;
      for (let j = 0; j < p; j++) for (let i = 0; i < p; i++) { const v = S.data[(ty + j) * S.w + tx + i]; tpl[j * p + i] = v; m += v; }
      m /= p * p;
      let energy = 0;
      for (let i = 0; i < tpl.length; i++) { tpl[i] -= m; energy += tpl[i] * tpl[i]; }
      const lx = Math.ceil(lo.x / k), hx = Math.floor(hi.x / k), ly = Math.ceil(lo.y / k), hy = Math.floor(hi.y / k);
      let cx0, cx1, cy0, cy1;
      if (best === null) { const rr = Math.ceil(geo.search / k); cx0 = -rr; cx1 = rr; cy0 = -rr; cy1 = rr; }
      else { cx0 = best.x * 2 - 2; cx1 = best.x * 2 + 2; cy0 = best.y * 2 - 2; cy1 = best.y * 2 + 2; }
      cx0 = Math.max(cx0, lx); cx1 = Math.min(cx1, hx); cy0 = Math.max(cy0, ly); cy1 = Math.min(cy1, hy);
      const map = new Map();
      let b = null;
      for (let dy = cy0; dy <= cy1; dy++) for (let dx = cx0; dx <= cx1; dx++) {
        const rx = tx + dx, ry = ty + dy;
        if (rx < 0 || ry < 0 || rx + p > R.w || ry + p > R.h) continue;
        const sc = scoreAt(tpl, energy, p, R, rx, ry);
        map.set(dx + ',' + dy, sc);
        if (b === null || sc > b.s) b = { x: dx, y: dy, s: sc };
      }
      if (!b || b.s <= -1) return null;
      best = b; scores = map;
    }
    const sub = (a, c) => { const den = a - 2 * best.s + c; return den < 0 ? clamp((a - c) / (2 * den), -0.5, 0.5) : 0; };
    const ax = scores.get((best.x - 1) + ',' + best.y), cxs = scores.get((best.x + 1) + ',' + best.y);
    const ay = scores.get(best.x + ',' + (best.y - 1)), cys = scores.get(best.x + ',' + (best.y + 1));
    const ox = ax !== undefined && cxs !== undefined ? sub(ax, cxs) : 0;
    const oy = ay !== undefined && cys !== undefined ? sub(ay, cys) : 0;
    const f = 1 << geo.fine;
    return { dx: clamp((best.x + ox) * f, lo.x, hi.x), dy: clamp((best.y + oy) * f, lo.y, hi.y), conf: best.s };
  }

  function median(list) {
    const a = Array.from(list).sort((x, y) => x - y), n = a.length;
    if (!n) return 0;
    return n % 2 ? a[(n - 1) / 2] : (a[n / 2 - 1] + a[n / 2]) / 2;
  }
  function median3x3(f, g) {
    const out = new Float32Array(g * g), at = (x, y) => f[clamp(y, 0, g - 1) * g + clamp(x, 0, g - 1)];
    for (let y = 0; y < g; y++) for (let x = 0; x < g; x++) {
      const v = [];
      for (let j = -1; j <= 1; j++) for (let i = -1; i <= 1; i++) v.push(at(x + i, y + j));
      out[y * g + x] = median(v);
    }
    return out;
  }
  function gauss3x3(f, g) {
    const mirror = (i) => (g === 1 ? 0 : i < 0 ? -i : i >= g ? 2 * g - 2 - i : i);
    const tmp = new Float32Array(g * g), out = new Float32Array(g * g);
    for (let y = 0; y < g; y++) for (let x = 0; x < g; x++) tmp[y * g + x] = 0.25 * f[y * g + mirror(x - 1)] + 0.5 * f[y * g + x] + 0.25 * f[y * g + mirror(x + 1)];
    for (let y = 0; y < g; y++) for (let x = 0; x < g; x++) out[y * g + x] = 0.25 * tmp[mirror(y - 1) * g + x] + 0.5 * tmp[y * g + x] + 0.25 * tmp[mirror(y + 1) * g + x];
    return out;
  }
  function centreTaps(n, s) {
    const lo = new Int32Array(s), wt = new Float32Array(s);
    for (let x = 0; x < s; x++) {
      const f = (x + 0.5) * n / s - 0.5;
      let l = Math.floor(f), t = f - l;
      if (f < 0) { l = 0; t = 0; } else if (l >= n - 1) { l = n - 1; t = 0; }
      lo[x] = l; wt[x] = t;
    }
    return { lo, wt };
  }
  function enlargeField(f, g, w, h) {
    const tx = centreTaps(g, w), ty = centreTaps(g, h), rows = new Float32Array(g * w), out = new Float32Array(w * h);
    for (let j = 0; j < g; j++) for (let x = 0; x < w; x++) {
      const l = tx.lo[x], t = tx.wt[x];
      rows[j * w + x] = f[j * g + l] * (1 - t) + (t ? f[j * g + l + 1] * t : 0);
    }
    for (let y = 0; y < h; y++) {
      const l = ty.lo[y], t = ty.wt[y];
      for (let x = 0; x < w; x++) out[y * w + x] = rows[l * w + x] * (1 - t) + (t ? rows[(l + 1) * w + x] * t : 0);
    }
    return out;
  }

  function meshWarp(src, ref, opts) {
    const o = opts || {};
    checkImage(src, '源图'); checkImage(ref, '参考图');
    const grid = Number(o.grid) >= 2 ? Math.floor(Number(o.grid)) : MESH_GRID;
    const w = src.width, h = src.height, cells = grid * grid;
    if (ref.width !== w || ref.height !== h) ref = resampleTo(ref, w, h);
    const none = { dx: new Float32Array(cells), dy: new Float32Array(cells), conf: new Float32Array(cells) };
    if (Math.min(w, h) < 32) return { img: src, applied: false, note: '网格变形：图太小，跳过', grid: none };
    const geo = meshGeometry(w, h, grid);
    const srcLv = pyramid(src, geo.fine, geo.coarse), refLv = pyramid(ref, geo.fine, geo.coarse);
    const gx = [], gy = [];
    for (let i = 0; i < grid; i++) { gx.push(Math.trunc(i * (w - 1) / (grid - 1))); gy.push(Math.trunc(i * (h - 1) / (grid - 1))); }
    const rawDx = new Float32Array(cells), rawDy = new Float32Array(cells), conf = new Float32Array(cells), usable = new Uint8Array(cells);
    const P = geo.patch, half = Math.floor(P / 2);
    for (let j = 0; j < grid; j++) for (let i = 0; i < grid; i++) {
      const c = j * grid + i;
      const x0 = clamp(gx[i] - half, 0, w - P), y0 = clamp(gy[j] - half, 0, h - P);
      if (patchStd(src, x0, y0, P) < 3.0) continue;
      const wx0 = Math.max(0, x0 - geo.search), wx1 = Math.min(w, x0 + P + geo.search);
      const wy0 = Math.max(0, y0 - geo.search), wy1 = Math.min(h, y0 + P + geo.search);
      if (wx1 - wx0 <= P || wy1 - wy0 <= P) continue;
      const lo = { x: wx0 - x0, y: wy0 - y0 }, hi = { x: wx1 - P - x0, y: wy1 - P - y0 };
      const r = matchCell(srcLv, refLv, geo, x0, y0, lo, hi);
      if (!r) continue;
      rawDx[c] = r.dx; rawDy[c] = r.dy; conf[c] = r.conf;
      if (r.conf > 0.4) usable[c] = 1;
    }
    let nUse = 0;
    for (let c = 0; c < cells; c++) nUse += usable[c];
    if (nUse < cells / 4) {
      return { img: src, applied: false, note: '网格变形：可匹配的格子太少(' + nUse + '/' + cells + ')，跳过', grid: { dx: rawDx, dy: rawDy, conf } };
    }
    const ux = [], uy = [];
    for (let c = 0; c < cells; c++) if (usable[c]) { ux.push(rawDx[c]); uy.push(rawDy[c]); }
    const mx = median(ux), my = median(uy);
    const fx = new Float32Array(cells), fy = new Float32Array(cells);
    for (let c = 0; c < cells; c++) { fx[c] = usable[c] ? rawDx[c] : mx; fy[c] = usable[c] ? rawDy[c] : my; }
    // A single mismatched cell cannot twist a vortex into the image.
    const sdx = gauss3x3(median3x3(fx, grid), grid), sdy = gauss3x3(median3x3(fy, grid), grid);
    const bigX = enlargeField(sdx, grid, w, h), bigY = enlargeField(sdy, grid, w, h);
    const out = blank(w, h), od = out.data, d = src.data;
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      const i = y * w + x;
      // Subtract: the match measured src → ref, the sampling runs ref → src.
      const sx = clamp(x - bigX[i], 0, w - 1), sy = clamp(y - bigY[i], 0, h - 1);
      const x0 = Math.floor(sx), y0 = Math.floor(sy), x1 = Math.min(w - 1, x0 + 1), y1 = Math.min(h - 1, y0 + 1);
      const ax = sx - x0, ay = sy - y0;
      const a = (y0 * w + x0) * 4, b = (y0 * w + x1) * 4, c2 = (y1 * w + x0) * 4, e = (y1 * w + x1) * 4;
      for (let ch = 0; ch < 4; ch++) {
        const top = d[a + ch] + (d[b + ch] - d[a + ch]) * ax, bot = d[c2 + ch] + (d[e + ch] - d[c2 + ch]) * ax;
        od[i * 4 + ch] = top + (bot - top) * ay;
      }
    }
    let sum = 0, max = 0;
    for (let c = 0; c < cells; c++) if (usable[c]) { const l = Math.hypot(sdx[c], sdy[c]); sum += l; if (l > max) max = l; }
    const note = '网格变形 ' + grid + '×' + grid + ' · 平均 ' + (sum / nUse).toFixed(2) + 'px / 最大 ' + max.toFixed(2) + 'px · 可用格 ' + nUse + '/' + cells;
    return { img: out, applied: true, note, grid: { dx: sdx, dy: sdy, conf } };
  }

  // ── Translation and scale (offered to callers; the automatic flow uses the mesh) ──
  function smallGray(img, edge) {
    const s = downsampleRGB(img, edge);
    return { g: grayOf(s.img), w: s.img.width, h: s.img.height, scale: s.scale };
  }
  function nccWindow(a, aw, ax, ay, b, bw, bx, by, p) {
    let sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (let j = 0; j < p; j++) for (let i = 0; i < p; i++) {
      const u = a[(ay + j) * aw + ax + i], v = b[(by + j) * bw + bx + i];
      sa += u; sb += v; saa += u * u; sbb += v * v; sab += u * v;
    }
    const n = p * p, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    if (va / n < 1e-6 || vb / n < 1e-6) return -1;
    return (sab - sa * sb / n) / Math.sqrt(va * vb);
  }
  function estimateAlign(src, ref, opts) {
    const o = opts || {};
    checkImage(src, '源图'); checkImage(ref, '参考图');
    const edge = Number(o.workEdge) > 0 ? Number(o.workEdge) : 256;
    const minConfidence = o.minConfidence === undefined ? 0.55 : Number(o.minConfidence);
    const S = smallGray(src, edge);
    let Rimg = downsampleRGB(ref, edge).img;
    if (Rimg.width !== S.w || Rimg.height !== S.h) Rimg = resampleTo(ref, S.w, S.h);
    const R = { g: grayOf(Rimg), w: S.w, h: S.h };
    const mn = Math.min(S.w, S.h);
    if (mn < 24) return null;
    const ps = Math.max(12, Math.round(mn / 10)), search = Math.max(6, Math.round(mn / 12));
    const pts = [];
    for (let gy = 0; gy < 7; gy++) for (let gx = 0; gx < 7; gx++) {
      const px = Math.round((S.w - ps) * (gx + 0.5) / 7), py = Math.round((S.h - ps) * (gy + 0.5) / 7);
      let best = -2, bx = 0, by = 0;
      for (let dy = -search; dy <= search; dy++) for (let dx = -search; dx <= search; dx++) {
        const rx = px + dx, ry = py + dy;
        const sc = rx < 0 || ry < 0 || rx + ps > R.w || ry + ps > R.h ? -1 : nccWindow(S.g, S.w, px, py, R.g, R.w, rx, ry, ps);
        if (sc > best) { best = sc; bx = dx; by = dy; }
      }
      if (best > 0.5) pts.push({ x: px + ps / 2, y: py + ps / 2, dx: bx, dy: by, s: best });
    }
    const n = pts.length;
    if (n < 6) return null;
    const cx = S.w / 2, cy = S.h / 2, tol = Math.max(1.5, 0.35 * search);
    let model = null, bestIn = -1;
    for (let i = 0; i < 120; i++) {
      const a = pts[(7 * i + 1) % n], b = pts[(13 * i + 5) % n];
      const ddx = b.x - a.x, ddy = b.y - a.y, d2 = ddx * ddx + ddy * ddy;
      if (d2 < 4) continue;
      const s = 1 + ((b.dx - a.dx) * ddx + (b.dy - a.dy) * ddy) / d2;
      if (s < 0.8 || s > 1.25) continue;
      const tx = a.x + a.dx - (s * (a.x - cx) + cx), ty = a.y + a.dy - (s * (a.y - cy) + cy);
      const inl = pts.filter((q) => Math.abs(s * (q.x - cx) + cx + tx - (q.x + q.dx)) <= tol && Math.abs(s * (q.y - cy) + cy + ty - (q.y + q.dy)) <= tol);
      if (inl.length > bestIn) { bestIn = inl.length; model = { s, tx, ty, inl }; }
    }
    if (!model || bestIn < 6) return null;
    const avgNcc = model.inl.reduce((t, q) => t + q.s, 0) / bestIn;
    const inlierRatio = bestIn / n;
    const confidence = inlierRatio * avgNcc;
    const out = { dx: model.tx / S.scale, dy: model.ty / S.scale, scale: model.s, confidence, inliers: bestIn, total: n, inlierRatio, avgNcc };
    if (confidence < minConfidence) out.rejected = true;
    return out;
  }
  // Outside the image it copies the nearest edge pixel, so no black border is left.
  function applyAlign(img, tf) {
    checkImage(img, '图');
    const w = img.width, h = img.height, d = img.data, out = blank(w, h), od = out.data;
    const dx = Number(tf && tf.dx) || 0, dy = Number(tf && tf.dy) || 0, s = Number(tf && tf.scale) || 1;
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      const sx = clamp((x - w / 2 - dx) / s + w / 2, 0, w - 1), sy = clamp((y - h / 2 - dy) / s + h / 2, 0, h - 1);
      const x0 = Math.floor(sx), y0 = Math.floor(sy), x1 = Math.min(w - 1, x0 + 1), y1 = Math.min(h - 1, y0 + 1), ax = sx - x0, ay = sy - y0;
      const o = (y * w + x) * 4;
      for (let ch = 0; ch < 3; ch++) {
        const top = d[(y0 * w + x0) * 4 + ch] * (1 - ax) + d[(y0 * w + x1) * 4 + ch] * ax;
        const bot = d[(y1 * w + x0) * 4 + ch] * (1 - ax) + d[(y1 * w + x1) * 4 + ch] * ax;
        od[o + ch] = top * (1 - ay) + bot * ay;
      }
      od[o + 3] = 255;
    }
    return out;
  }

  function colorDistance(a, b, crop) {
    const w = a.width, c = normCrop(crop, w, a.height);
    let s = 0, n = 0;
    for (let y = c.t; y < c.b; y++) for (let x = c.l; x < c.r; x++) {
      const j = (y * w + x) * 4;
      s += Math.abs(a.data[j] - b.data[j]) + Math.abs(a.data[j + 1] - b.data[j + 1]) + Math.abs(a.data[j + 2] - b.data[j + 2]);
      n += 3;
    }
    return n ? s / n : 0;
  }

  const METHOD_NAMES = { global: '整体', precise: '精准', hybrid: '混合判据' };

  function runTier1(src, ref, opts) {
    const o = opts || {};
    checkImage(src, '源图'); checkImage(ref, '参考图');
    const notes = [];
    if (ref.width !== src.width || ref.height !== src.height) ref = resampleTo(ref, src.width, src.height);
    const aspect = Number(o.aspectOff) > 0 ? Number(o.aspectOff) : 1;
    const trusted = aspect <= 1.03;
    const pct = Math.round((aspect - 1) * 100);
    if (!trusted) notes.push('长宽比差 ' + pct + '% · 跳过对齐 · 校色也跳过（见下面）');
    let cur = src;
    if (trusted && o.align !== false && o.alignMode !== 'off') {
      if (o.alignMode === 'flow') notes.push('稠密光流要加速引擎，本机用网格变形代替');
      const m = meshWarp(cur, ref, {});
      cur = m.img;
      notes.push(m.note);
    }
    // A separate copy: the colour step can never change the base.
    const base = o.wantBase === false ? null : copyImage(cur);
    if (o.color !== false) {
      let method = String(o.method === undefined || o.method === null || o.method === '' ? 'hybrid' : o.method).toLowerCase();
      if (!METHOD_NAMES[method]) { notes.push('认不出校色方式「' + o.method + '」，按混合判据算'); method = 'hybrid'; }
      let run = true;
      if (!trusted) {
        if (method === 'global') notes.push('比例对不上，已改用整体校色（它不看位置，对拉伸免疫）');
        else { notes.push('跳过校色 · 长宽比差 ' + pct + '%，参考图已被拉伸，位置对不上'); run = false; }
      }
      if (run) {
        const before = colorDistance(cur, ref);
        if (method === 'global') cur = transferMKL(cur, ref);
        else if (method === 'precise') cur = transferLowFreqFast(cur, ref);
        else { const hy = colorHybridFast(cur, ref); cur = hy.img; notes.push(...hy.notes); }
        notes.push('校色(' + METHOD_NAMES[method] + ') 色差 ' + before.toFixed(1) + '→' + colorDistance(cur, ref).toFixed(1));
      }
    }
    if (o.detailBoost === true) notes.push('跳过细节补偿 · 本机算法(档1)没有这个能力，要启动加速引擎');
    return { img: cur === src ? copyImage(src) : cur, notes, base };
  }

  const COLORMATCH = Object.freeze({
    MESH_GRID, MESH_MAX_SHIFT, MESH_FINE_EDGE,
    runTier1, colorHybridFast, transferMKL, transferLowFreq, transferLowFreqFast, meshWarp,
    estimateAlign, applyAlign, colorDistance, downsampleRGB, resampleTo,
    _internal: Object.freeze({ boxMean, guidedFilter, eigenSym3, symPow, stats, normCrop, grayOf, blurByKsize, percentileOf, colorHybridFast, meshGeometry }),
  });
  if (root) root.COLORMATCH = COLORMATCH;
  if (typeof module === 'object' && module.exports) module.exports = COLORMATCH;
})(typeof self !== 'undefined' ? self : globalThis);
