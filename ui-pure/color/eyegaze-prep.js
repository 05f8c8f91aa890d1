/* K4EyeGazePrep — the once-per-capture preparation of both eyes for the live compositor:
 * iris circles fitted, the eye opening refined, the iris removed and the hole filled with
 * sclera, catch lights, lashes and lid edges separated, the iris unwrapped into a complete
 * texture. A pure module without DOM access: the worker loads it beside OpenCV's web build,
 * and the page tests load it in Node with the same build.
 *
 * All arithmetic is on Float32Array planes (rounded to single precision at every store).
 * Distances come from our own float32 chamfer transform: the web build's transform works in
 * fixed point and its last digits flip single pixels of the threshold tests. */
(function (root) {
  'use strict';

  const SDF_SCALE = 8;
  const MAX_UP = 3;
  const WORK_MAX = 4096;
  const PROC_MAX = 2048;
  const RNG_SEED = 20261025;
  const NO_FACE = '没找到人脸（要正脸或微侧脸、眼睛睁开）';

  const CONTOURS = {
    R: { upper: [33, 246, 161, 160, 159, 158, 157, 173, 133], lower: [133, 155, 154, 153, 145, 144, 163, 7, 33] },
    L: { upper: [263, 466, 388, 387, 386, 385, 384, 398, 362], lower: [362, 382, 381, 380, 374, 373, 390, 249, 263] },
  };
  const IRIS_GROUPS = [468, 473];

  class EyeGazeError extends Error {
    constructor(message, code) { super(message); this.name = 'EyeGazeError'; this.code = code || 'EYEGAZE_UNUSABLE'; }
  }

  // ── numeric helpers ─────────────────────────────────────────────────────────────
  const f = Math.fround;
  const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);
  const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);
  function roundEven(v) {
    const r = Math.round(v);
    return Math.abs(v % 1) === 0.5 && r % 2 !== 0 ? r - 1 : r;
  }
  function sorted(values) { return Float32Array.from(values).sort(); }
  function median(values) {
    const n = values.length;
    if (!n) return NaN;
    const s = sorted(values);
    return n % 2 ? s[(n - 1) >> 1] : f((s[n / 2 - 1] + s[n / 2]) / 2);
  }
  function percentile(values, p) {
    const n = values.length;
    if (!n) return NaN;
    const s = sorted(values);
    const at = (p / 100) * (n - 1);
    const lo = Math.floor(at), hi = Math.min(n - 1, lo + 1);
    return f(s[lo] + (s[hi] - s[lo]) * (at - lo));
  }
  const plane = (n) => new Float32Array(n);

  // The 5×5 chamfer distance to the nearest zero pixel (weights 1, 1.4, 2.1969), two passes.
  const CA = f(1), CB = f(1.4), CC = f(2.1969);
  const FAR = f(1e20);
  const STEPS = [[-1, 0, CA], [-1, -1, CB], [0, -1, CA], [1, -1, CB], [-2, -1, CC], [2, -1, CC], [-1, -2, CC], [1, -2, CC]];
  function chamfer(isZero, w, h) {
    const d = plane(w * h);
    for (let i = 0; i < w * h; i++) d[i] = isZero[i] ? 0 : FAR;
    const at = (x, y) => (x < 0 || y < 0 || x >= w || y >= h ? FAR : d[y * w + x]);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      const i = y * w + x;
      let v = d[i];
      if (v === 0) continue;
      for (const [dx, dy, wt] of STEPS) { const c = f(at(x + dx, y + dy) + wt); if (c < v) v = c; }
      d[i] = v;
    }
    for (let y = h - 1; y >= 0; y--) for (let x = w - 1; x >= 0; x--) {
      const i = y * w + x;
      let v = d[i];
      if (v === 0) continue;
      for (const [dx, dy, wt] of STEPS) { const c = f(at(x - dx, y - dy) + wt); if (c < v) v = c; }
      d[i] = v;
    }
    return d;
  }

  // ── OpenCV, each operation freeing its matrices ─────────────────────────────────
  function makeCv(cv) {
    const mats = (fn) => {
      const held = [];
      const keep = (m) => { held.push(m); return m; };
      try { return fn(keep); } finally { for (const m of held) { try { m.delete(); } catch (_) { /* already gone */ } } }
    };
    const fromF32 = (keep, data, w, h, c) => { const m = keep(new cv.Mat(h, w, c === 3 ? cv.CV_32FC3 : cv.CV_32FC1)); m.data32F.set(data); return m; };
    const fromU8 = (keep, data, w, h, c) => { const m = keep(new cv.Mat(h, w, c === 3 ? cv.CV_8UC3 : c === 4 ? cv.CV_8UC4 : cv.CV_8UC1)); m.data.set(data); return m; };
    const INTER = { area: cv.INTER_AREA, linear: cv.INTER_LINEAR, lanczos: cv.INTER_LANCZOS4 };
    const ptsMat = (keep, pts, shift) => {
      const m = keep(cv.matFromArray(pts.length, 1, cv.CV_32SC2, pts.flatMap((p) => [Math.round(p[0] * (1 << shift)), Math.round(p[1] * (1 << shift))])));
      const v = keep(new cv.MatVector());
      v.push_back(m);
      return v;
    };
    return {
      resize: (img, nw, nh, how) => mats((keep) => {
        const float = img.data instanceof Float32Array;
        const src = float ? fromF32(keep, img.data, img.w, img.h, img.c) : fromU8(keep, img.data, img.w, img.h, img.c);
        const dst = keep(new cv.Mat());
        cv.resize(src, dst, new cv.Size(nw, nh), 0, 0, INTER[how]);
        return { w: nw, h: nh, c: img.c, data: float ? Float32Array.from(dst.data32F) : Uint8Array.from(dst.data) };
      }),
      blur: (data, w, h, sx, sy, c) => mats((keep) => {
        const src = fromF32(keep, data, w, h, c || 1);
        const dst = keep(new cv.Mat());
        cv.GaussianBlur(src, dst, new cv.Size(0, 0), sx, sy === undefined ? sx : sy, cv.BORDER_REPLICATE);
        return Float32Array.from(dst.data32F);
      }),
      lab: (bgr, w, h) => mats((keep) => {
        const src = fromF32(keep, bgr, w, h, 3);
        const dst = keep(new cv.Mat());
        cv.cvtColor(src, dst, cv.COLOR_BGR2Lab);
        return Float32Array.from(dst.data32F);
      }),
      dilate: (u8, w, h, size, shape) => mats((keep) => {
        const src = fromU8(keep, u8, w, h, 1);
        const dst = keep(new cv.Mat());
        const k = keep(cv.getStructuringElement(shape === 'rect' ? cv.MORPH_RECT : cv.MORPH_ELLIPSE, new cv.Size(size, size)));
        cv.dilate(src, dst, k);
        return Uint8Array.from(dst.data);
      }),
      blackhat: (data, w, h, size) => mats((keep) => {
        const src = fromF32(keep, data, w, h, 1);
        const dst = keep(new cv.Mat());
        const k = keep(cv.getStructuringElement(cv.MORPH_ELLIPSE, new cv.Size(size, size)));
        cv.morphologyEx(src, dst, cv.MORPH_BLACKHAT, k, new cv.Point(-1, -1), 1, cv.BORDER_REPLICATE);
        return Float32Array.from(dst.data32F);
      }),
      remap: (data, w, h, c, mapX, mapY, ow, oh, border) => mats((keep) => {
        const src = fromF32(keep, data, w, h, c);
        const mx = fromF32(keep, mapX, ow, oh, 1), my = fromF32(keep, mapY, ow, oh, 1);
        const dst = keep(new cv.Mat());
        cv.remap(src, dst, mx, my, cv.INTER_LINEAR, border === 'constant' ? cv.BORDER_CONSTANT : cv.BORDER_REPLICATE, new cv.Scalar(0, 0, 0, 0));
        return Float32Array.from(dst.data32F);
      }),
      fillPoly: (w, h, pts, shift) => mats((keep) => {
        const dst = keep(cv.Mat.zeros(h, w, cv.CV_8UC1));
        cv.fillPoly(dst, ptsMat(keep, pts, shift || 0), new cv.Scalar(1), cv.LINE_8, shift || 0);
        return Uint8Array.from(dst.data);
      }),
      polyline: (w, h, pts) => mats((keep) => {
        const dst = keep(cv.Mat.zeros(h, w, cv.CV_8UC1));
        cv.polylines(dst, ptsMat(keep, pts, 0), false, new cv.Scalar(1), 1, cv.LINE_8);
        return Uint8Array.from(dst.data);
      }),
      components: (u8, w, h, connectivity, withStats) => mats((keep) => {
        const src = fromU8(keep, u8, w, h, 1);
        const labels = keep(new cv.Mat());
        let n, areas = null;
        if (withStats) {
          const stats = keep(new cv.Mat()), cents = keep(new cv.Mat());
          n = cv.connectedComponentsWithStats(src, labels, stats, cents, connectivity, cv.CV_32S);
          areas = [];
          for (let i = 0; i < n; i++) areas.push(stats.intAt(i, cv.CC_STAT_AREA));
        } else n = cv.connectedComponents(src, labels, connectivity, cv.CV_32S);
        return { n, labels: Int32Array.from(labels.data32S), areas };
      }),
      largestContour: (u8, w, h) => mats((keep) => {
        const src = fromU8(keep, u8, w, h, 1);
        const cs = keep(new cv.MatVector()), hier = keep(new cv.Mat());
        cv.findContours(src, cs, hier, cv.RETR_EXTERNAL, cv.CHAIN_APPROX_NONE);
        let best = null, bestA = -1;
        for (let i = 0; i < cs.size(); i++) {
          const c = cs.get(i);
          try {
            const a = cv.contourArea(c);
            if (a > bestA) { bestA = a; best = []; for (let k = 0; k < c.rows; k++) best.push([c.data32S[2 * k], c.data32S[2 * k + 1]]); }
          } finally { c.delete(); }
        }
        return best;
      }),
      grabCut: (bgr8, w, h, labels, iterations) => mats((keep) => {
        const img = fromU8(keep, bgr8, w, h, 3);
        const mask = fromU8(keep, labels, w, h, 1);
        const bg = keep(new cv.Mat()), fg = keep(new cv.Mat());
        cv.grabCut(img, mask, new cv.Rect(0, 0, w, h), bg, fg, iterations, cv.GC_INIT_WITH_MASK);
        return Uint8Array.from(mask.data);
      }),
      seed: (n) => cv.setRNGSeed(n),
    };
  }

  // ── the processing image ────────────────────────────────────────────────────────
  // A long edge above 2048 is reduced first; an enlargement is capped by MAX_UP and WORK_MAX.
  function workImage(K, image, up) {
    let img = image;
    let long = Math.max(img.w, img.h);
    if (long > PROC_MAX) {
      const s = PROC_MAX / long;
      img = K.resize(img, Math.max(1, roundEven(img.w * s)), Math.max(1, roundEven(img.h * s)), 'area');
      long = Math.max(img.w, img.h);
    }
    const factor = Math.min(Number(up) || 1, MAX_UP, WORK_MAX / long);
    if (Number(up) > 1.01 && factor > 1.01) {
      img = K.resize(img, Math.max(1, roundEven(img.w * factor)), Math.max(1, roundEven(img.h * factor)), 'lanczos');
    }
    return img;
  }

  // ── faces from landmark points ──────────────────────────────────────────────────
  function irisOf(points, first) {
    const c = points[first];
    let s = 0;
    for (let k = 1; k < 5; k++) s += Math.hypot(points[first + k][0] - c[0], points[first + k][1] - c[1]);
    return { c: [c[0], c[1]], r: s / 4 };
  }
  // Each iris group goes to the side whose contour lies nearer; a second group claiming the
  // same side takes the other one, so two groups never land on one eye.
  function facesFromPoints(list) {
    const faces = [];
    for (const raw of list || []) {
      if (!raw || raw.length < 478) continue;
      const pts = Array.from(raw, (p) => [Number(p[0]), Number(p[1])]);
      let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
      for (const [x, y] of pts) { x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y); }
      const mean = {};
      for (const side of ['R', 'L']) {
        const idx = CONTOURS[side].upper.concat(CONTOURS[side].lower);
        let mx = 0, my = 0;
        for (const i of idx) { mx += pts[i][0]; my += pts[i][1]; }
        mean[side] = [mx / idx.length, my / idx.length];
      }
      const irises = { R: null, L: null };
      for (const g of IRIS_GROUPS) {
        const iris = irisOf(pts, g);
        const dR = Math.hypot(iris.c[0] - mean.R[0], iris.c[1] - mean.R[1]);
        const dL = Math.hypot(iris.c[0] - mean.L[0], iris.c[1] - mean.L[1]);
        const side = dR <= dL ? 'R' : 'L';
        const other = side === 'R' ? 'L' : 'R';
        if (!irises[side]) irises[side] = iris;
        else if (!irises[other]) irises[other] = iris;
      }
      const eyes = [];
      for (const side of ['R', 'L']) {
        if (!irises[side]) continue;
        const upper = CONTOURS[side].upper.map((i) => pts[i]), lower = CONTOURS[side].lower.map((i) => pts[i]);
        eyes.push({ side, upper, lower, iris: irises[side], corners: [upper[0], upper[upper.length - 1]] });
      }
      faces.push({ size: Math.max(x1 - x0, y1 - y0), box: [x0, y0, x1 - x0, y1 - y0], eyes, points: pts });
    }
    faces.sort((a, b) => b.size - a.size);
    return faces;
  }

  // ── geometry of the opening ─────────────────────────────────────────────────────
  function catmull(points) {
    const n = points.length;
    const P = (i) => (i < 0 ? [2 * points[0][0] - points[1][0], 2 * points[0][1] - points[1][1]]
      : i >= n ? [2 * points[n - 1][0] - points[n - 2][0], 2 * points[n - 1][1] - points[n - 2][1]] : points[i]);
    const out = [];
    for (let i = 0; i < n - 1; i++) {
      const p0 = P(i - 1), p1 = P(i), p2 = P(i + 1), p3 = P(i + 2);
      for (let s = 0; s < 12; s++) {
        const t = s / 12, t2 = t * t, t3 = t2 * t;
        const q = (a, b, c, d) => 0.5 * (2 * b + (-a + c) * t + (2 * a - 5 * b + 4 * c - d) * t2 + (-a + 3 * b - 3 * c + d) * t3);
        out.push([q(p0[0], p1[0], p2[0], p3[0]), q(p0[1], p1[1], p2[1], p3[1])]);
      }
    }
    out.push([points[n - 1][0], points[n - 1][1]]);
    return out;
  }
  // Signed distance (positive inside) of a 4× supersampled mask, reduced to crop size.
  function sdfOf4(K, m4, w, h) {
    const W = w * 4, H = h * 4;
    const outside = new Uint8Array(W * H), inside = new Uint8Array(W * H);
    for (let i = 0; i < W * H; i++) { outside[i] = m4[i] ? 0 : 1; inside[i] = m4[i] ? 1 : 0; }
    const dIn = chamfer(outside, W, H), dOut = chamfer(inside, W, H);
    const sd = plane(W * H);
    for (let i = 0; i < W * H; i++) sd[i] = f((Math.min(dIn[i], 1e6) - Math.min(dOut[i], 1e6)) / 4);
    return K.resize({ w: W, h: H, c: 1, data: sd }, w, h, 'area').data;
  }
  function sdfOfPoly(K, poly, w, h) {
    const m4 = K.fillPoly(w * 4, h * 4, poly.map((p) => [p[0] * 4 + 1.5, p[1] * 4 + 1.5]), 4);
    return sdfOf4(K, m4, w, h);
  }
  // A mask is blurred, enlarged 4× and thresholded; its largest outline gives the new map.
  function sdfOfMask(K, mask, w, h, sigma) {
    const m = plane(w * h);
    for (let i = 0; i < w * h; i++) m[i] = mask[i] ? 1 : 0;
    const b = K.blur(m, w, h, sigma);
    const big = K.resize({ w, h, c: 1, data: b }, w * 4, h * 4, 'linear').data;
    const t = new Uint8Array(big.length);
    for (let i = 0; i < big.length; i++) t[i] = big[i] > 0.5 ? 1 : 0;
    const outline = K.largestContour(t, w * 4, h * 4);
    if (!outline || outline.length < 3) return null;
    const m4 = K.fillPoly(w * 4, h * 4, outline, 0);
    return { sdf: sdfOf4(K, m4, w, h), poly: outline.map((p) => [(p[0] - 1.5) / 4, (p[1] - 1.5) / 4]) };
  }

  function bilinear(data, w, h, x, y) {
    if (x < 0) x = 0; else if (x > w - 1) x = w - 1;
    if (y < 0) y = 0; else if (y > h - 1) y = h - 1;
    const x0 = Math.floor(x), y0 = Math.floor(y);
    const x1 = Math.min(w - 1, x0 + 1), y1 = Math.min(h - 1, y0 + 1);
    const ax = x - x0, ay = y - y0;
    const a = data[y0 * w + x0], b = data[y0 * w + x1], c = data[y1 * w + x0], d = data[y1 * w + x1];
    return (a * (1 - ax) + b * ax) * (1 - ay) + (c * (1 - ax) + d * ax) * ay;
  }
  function sample3(data, w, h, x, y, c) {
    const x0 = Math.floor(x), y0 = Math.floor(y);
    const x1 = Math.min(w - 1, x0 + 1), y1 = Math.min(h - 1, y0 + 1);
    const ax = x - x0, ay = y - y0;
    const g = (xx, yy) => data[(yy * w + xx) * 3 + c];
    return (g(x0, y0) * (1 - ax) + g(x1, y0) * ax) * (1 - ay) + (g(x0, y1) * (1 - ax) + g(x1, y1) * ax) * ay;
  }
  function nearestFilled(have, k) {
    let nk = have[0];
    for (const hk of have) if (Math.abs(hk - k) < Math.abs(nk - k)) nk = hk;
    return nk;
  }

  // ── stage 1: crop, opening, sclera reference, circle scores ─────────────────────
  function stage1(K, work, eye, cropR, radii) {
    const pts = eye.upper.concat(eye.lower);
    const eyeWidth = Math.hypot(eye.corners[1][0] - eye.corners[0][0], eye.corners[1][1] - eye.corners[0][1]);
    const pad = Math.max(1.6 * cropR, 0.15 * eyeWidth, 6);
    let bx0 = Infinity, by0 = Infinity, bx1 = -Infinity, by1 = -Infinity;
    for (const [x, y] of pts) { bx0 = Math.min(bx0, x); by0 = Math.min(by0, y); bx1 = Math.max(bx1, x); by1 = Math.max(by1, y); }
    const x0 = clamp(Math.floor(bx0 - pad), 0, work.w - 1), y0 = clamp(Math.floor(by0 - pad), 0, work.h - 1);
    const x1 = clamp(Math.ceil(bx1 + pad), x0 + 1, work.w), y1 = clamp(Math.ceil(by1 + pad), y0 + 1, work.h);
    const w = x1 - x0, h = y1 - y0, n = w * h;
    const crop = plane(n * 3);
    const src = work.data, scale = src instanceof Float32Array ? 1 : 1 / 255;
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      const s = ((y + y0) * work.w + x + x0) * work.c, d = (y * w + x) * 3;
      crop[d] = src[s] * scale; crop[d + 1] = src[s + 1] * scale; crop[d + 2] = src[s + 2] * scale;
    }
    const local = (p) => [p[0] - x0, p[1] - y0];
    const up = catmull(eye.upper.map(local)), lo = catmull(eye.lower.map(local));
    const landmarkPoly = up.concat(lo.slice(1, lo.length - 1));
    let sdf = sdfOfPoly(K, landmarkPoly, w, h);
    let poly = landmarkPoly;
    // Near-upper: closer to the upper lid's curve than to the lower one.
    const dU = chamfer(K.polyline(w, h, up), w, h), dL = chamfer(K.polyline(w, h, lo), w, h);
    const nearUpper = new Uint8Array(n);
    for (let i = 0; i < n; i++) nearUpper[i] = dU[i] < dL[i] ? 1 : 0;
    const notes = [];
    const irisC = local(eye.iris.c), irisR = eye.iris.r;

    // GrabCut refinement of the opening.
    const k = Math.max(2, 0.2 * cropR);
    const labels = new Uint8Array(n);
    let sureF = 0, sureB = 0, landmarkArea = 0;
    for (let i = 0; i < n; i++) {
      const d = sdf[i];
      let l = d > k ? 1 : d > 0 ? 3 : d >= -k ? 2 : 0;
      if (nearUpper[i] && d < -1) l = 0;
      labels[i] = l;
      if (l === 1) sureF++; else if (l === 0) sureB++;
      if (d > 0) landmarkArea++;
    }
    let refinedMask = null;
    if (sureF < 20 || sureB < 20) notes.push('眼睛太小，眼眶线没精修');
    else {
      let fg = null;
      try {
        const bgr8 = new Uint8Array(n * 3);
        for (let i = 0; i < n * 3; i++) bgr8[i] = clamp(roundEven(crop[i] * 255), 0, 255);
        const out = K.grabCut(bgr8, w, h, labels, 4);
        fg = new Uint8Array(n);
        let any = 0;
        for (let i = 0; i < n; i++) { fg[i] = out[i] === 1 || out[i] === 3 ? 1 : 0; any += fg[i]; }
        if (!any) fg = null;
      } catch (_) { fg = null; }
      if (!fg) notes.push('眼眶线精修失败，用的关键点原线');
      else {
        const refined = refineMask(K, fg, w, h, landmarkArea);
        if (refined.note) notes.push(refined.note);
        else refinedMask = refined.mask;
      }
    }
    if (refinedMask) {
      const r = sdfOfMask(K, refinedMask, w, h, 1.0);
      if (r) { sdf = r.sdf; poly = r.poly; }
    }

    // Sclera reference from the brightest, least coloured opening pixels.
    const lab = K.lab(crop, w, h);
    const luma = plane(n);
    for (let i = 0; i < n; i++) luma[i] = f(0.114 * crop[3 * i] + 0.587 * crop[3 * i + 1] + 0.299 * crop[3 * i + 2]);
    let pool = [];
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      const i = y * w + x;
      if (sdf[i] > 1.5 && Math.hypot(x - irisC[0], y - irisC[1]) > 1.15 * irisR) pool.push(i);
    }
    if (pool.length < 8) { pool = []; for (let i = 0; i < n; i++) if (sdf[i] > 0.5) pool.push(i); }
    if (!pool.length) for (let i = 0; i < n; i++) pool.push(i);
    const score = pool.map((i) => lab[3 * i] - 1.5 * Math.hypot(lab[3 * i + 1], lab[3 * i + 2]));
    const cut = percentile(score, 70);
    const top = pool.filter((_, j) => score[j] >= cut);
    const refLab = [0, 1, 2].map((c) => median(top.map((i) => lab[3 * i + c])));
    const refGrey = median(top.map((i) => luma[i]));

    // An iris differs from the sclera whether dark, blue or tinted: the Lab distance sees all.
    const q = plane(n);
    for (let i = 0; i < n; i++) q[i] = f(Math.hypot(lab[3 * i] - refLab[0], lab[3 * i + 1] - refLab[1], lab[3 * i + 2] - refLab[2]) / 100);
    const Q = K.blur(q, w, h, 0.6);

    // Circle scores for every centre offset and candidate radius.
    const step = Math.max(0.5, cropR / 25);
    const span = 0.6 * cropR;
    const offs = [];
    for (let j = 0; -span + j * step <= span + 1e-9; j++) offs.push(-span + j * step);
    const cosA = [], sinA = [];
    for (let a = 0; a < 96; a++) { cosA.push(Math.cos((2 * Math.PI * a) / 96)); sinA.push(Math.sin((2 * Math.PI * a) / 96)); }
    const best = radii.map(() => ({ score: -1e9, c: null, diff: 0, arc: 0 }));
    for (const oy of offs) for (const ox of offs) {
      const cx = irisC[0] + ox, cy = irisC[1] + oy;
      const pen = (0.06 * Math.hypot(ox, oy)) / cropR;
      for (let ri = 0; ri < radii.length; ri++) {
        const r = radii[ri];
        const dl = Math.max(1, 0.08 * r);
        let sum = 0, vis = 0;
        for (let a = 0; a < 96; a++) {
          const xi = cx + (r - dl) * cosA[a], yi = cy + (r - dl) * sinA[a];
          const xo = cx + (r + dl) * cosA[a], yo = cy + (r + dl) * sinA[a];
          if (bilinear(sdf, w, h, xi, yi) > 1.5 && bilinear(sdf, w, h, xo, yo) > 1.5) {
            vis++;
            sum += bilinear(Q, w, h, xi, yi) - bilinear(Q, w, h, xo, yo);
          }
        }
        const diff = sum / Math.max(vis, 1);
        const s = vis >= 0.2 * 96 ? diff - pen : -1e9;
        if (s > best[ri].score) best[ri] = { score: s, c: [cx, cy], diff, arc: vis / 96 };
      }
    }
    return {
      side: eye.side, x0, y0, w, h, crop, lab, luma, sdf, poly, landmarkPoly, nearUpper, notes,
      irisC, irisR, eyeWidth, refLab, refGrey: Math.max(refGrey, 0.05), best,
      ballMid: [(eye.corners[0][0] + eye.corners[1][0]) / 2 - x0, (eye.corners[0][1] + eye.corners[1][1]) / 2 - y0],
    };
  }

  // Largest 8-connected part, its holes filled, and the area check against the landmarks.
  function refineMask(K, fg, w, h, landmarkArea) {
    const n = w * h;
    const cc = K.components(fg, w, h, 8, true);
    let bestL = 0, bestA = 0;
    for (let l = 1; l < cc.n; l++) if (cc.areas[l] > bestA) { bestA = cc.areas[l]; bestL = l; }
    const mask = new Uint8Array(n);
    for (let i = 0; i < n; i++) mask[i] = bestL && cc.labels[i] === bestL ? 1 : 0;
    const bg = new Uint8Array(n);
    for (let i = 0; i < n; i++) bg[i] = mask[i] ? 0 : 1;
    const holes = K.components(bg, w, h, 4, false);
    const touches = new Uint8Array(holes.n);
    for (let x = 0; x < w; x++) { touches[holes.labels[x]] = 1; touches[holes.labels[(h - 1) * w + x]] = 1; }
    for (let y = 0; y < h; y++) { touches[holes.labels[y * w]] = 1; touches[holes.labels[y * w + w - 1]] = 1; }
    let area = 0;
    for (let i = 0; i < n; i++) {
      if (!mask[i] && holes.labels[i] && !touches[holes.labels[i]]) mask[i] = 1;
      area += mask[i];
    }
    return checkArea(mask, area, landmarkArea);
  }
  function checkArea(mask, area, landmarkArea) {
    const ratio = area / Math.max(1, landmarkArea);
    if (ratio < 0.65 || ratio > 1.35) return { note: '眼眶线精修结果离谱(面积变' + Math.round(100 * (ratio - 1)) + '%)，用的关键点原线' };
    return { mask };
  }

  // Joint radius: the radius both eyes agree on best, each eye then free within ±k radii.
  function jointChoice(s1s, radii) {
    const nR = radii.length;
    const sums = new Array(nR).fill(0);
    for (const s of s1s) for (let ri = 0; ri < nR; ri++) sums[ri] += s.best[ri].score > -1e8 ? s.best[ri].score : -0.05;
    let jr = 0;
    for (let ri = 1; ri < nR; ri++) if (sums[ri] > sums[jr]) jr = ri;
    const rel = nR > 1 ? radii[1] / radii[0] - 1 : 1;
    const k = Math.max(1, Math.round(0.05 / rel));
    for (const s of s1s) {
      let pick = -1;
      for (let ri = Math.max(0, jr - k); ri <= Math.min(nR - 1, jr + k); ri++) {
        if (s.best[ri].score > -1e8 && (pick < 0 || s.best[ri].score > s.best[pick].score)) pick = ri;
      }
      if (pick < 0) s.circle = { c: s.irisC.slice(), R: radii[jr], contrast: 0, arc: 0 };
      else s.circle = { c: s.best[pick].c.slice(), R: radii[pick], contrast: s.best[pick].diff, arc: s.best[pick].arc };
    }
    return jr;
  }

  // ── stage 2: the layers of one eye ──────────────────────────────────────────────
  function ringFill(values, fallback) {
    const have = [];
    values.forEach((v, k) => { if (!Number.isNaN(v)) have.push(k); });
    if (!have.length) { values.fill(fallback()); return values; }
    for (let k = 0; k < values.length; k++) if (Number.isNaN(values[k])) values[k] = values[nearestFilled(have, k)];
    return values;
  }
  const satOf = (b, g, r) => (Math.max(b, g, r) - Math.min(b, g, r)) / Math.max(Math.max(b, g, r), 1e-4);
  const lumaAt = (a, i) => 0.114 * a[3 * i] + 0.587 * a[3 * i + 1] + 0.299 * a[3 * i + 2];

  function stage2(K, s) {
    const { w, h, crop, lab, luma, nearUpper, notes } = s;
    const n = w * h;
    let sdf = s.sdf;
    const [cx, cy] = s.circle.c;
    const R = s.circle.R;
    if (s.circle.contrast < 0.085) notes.push('⚠ 自动找的眼珠圈可能不准(边缘对比' + s.circle.contrast.toFixed(2) + ')，挪动后不对劲就点「手动调眼珠圈」');
    const rho = plane(n);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) rho[y * w + x] = f(Math.hypot(x - cx, y - cy));

    // Rings of luma inside the iris; excess is what stands out of its ring.
    const nRings = Math.trunc(R) + 3;
    const ringVals = Array.from({ length: nRings }, () => []);
    const coreIn = [];
    for (let i = 0; i < n; i++) if (sdf[i] > 1.5 && rho[i] < R) { ringVals[Math.min(nRings - 1, Math.trunc(rho[i]))].push(luma[i]); coreIn.push(i); }
    const ringRef = ringFill(ringVals.map((v) => (v.length >= 3 ? median(v) : NaN)), () => {
      const inside = [];
      for (let i = 0; i < n; i++) if (sdf[i] > 0 && rho[i] < R) inside.push(luma[i]);
      return inside.length ? median(inside) : 0.5;
    });
    const excess = plane(n);
    for (let i = 0; i < n; i++) excess[i] = f(luma[i] - ringRef[Math.min(nRings - 1, Math.trunc(rho[i]))]);
    const mad = coreIn.length ? median(coreIn.map((i) => Math.abs(excess[i]))) : 0.02;

    // Pupil from the darkest inner ring.
    let pupil = 0.35;
    {
      let dk = -1;
      for (let k = 0; k < nRings; k++) if ((k + 0.5) / R <= 0.6 && (dk < 0 || ringRef[k] < ringRef[dk])) dk = k;
      const mid = [];
      for (let k = 0; k < nRings; k++) { const p = (k + 0.5) / R; if (p > 0.6 && p < 0.9) mid.push(ringRef[k]); }
      const con = dk >= 0 && mid.length ? median(mid) - ringRef[dk] : 0;
      let found = false;
      if (con >= 0.04) {
        for (let k = dk + 1; k < nRings; k++) if (ringRef[k] > ringRef[dk] + con / 2) { pupil = clamp((k + 0.5) / R, 0.12, 0.7); found = true; break; }
      }
      if (!found) notes.push('瞳孔不明显，瞳孔大小滑块按默认值估');
    }

    // Catch lights.
    const hl = new Uint8Array(n);
    const lumThr = Math.max(0.45, 0.9 * s.refGrey), exThr = Math.max(0.15, 4 * mad);
    for (let i = 0; i < n; i++) {
      if (((excess[i] > exThr && luma[i] > lumThr) || excess[i] > 0.35) && rho[i] < 0.95 * R && sdf[i] > 1.5) hl[i] = 1;
    }
    const hcc = K.components(hl, w, h, 8, true);
    let lights = 0;
    const keepL = new Uint8Array(hcc.n);
    for (let l = 1; l < hcc.n; l++) if (hcc.areas[l] >= 2) { keepL[l] = 1; lights++; }
    const hlKeep = new Uint8Array(n);
    for (let i = 0; i < n; i++) hlKeep[i] = keepL[hcc.labels[i]];
    const hlD = K.dilate(hlKeep, w, h, 3, 'ellipse');
    const catchA = K.blur(Float32Array.from(hlD), w, h, 0.7);
    for (let i = 0; i < n; i++) catchA[i] = clamp01(1.3 * catchA[i]);
    if (lights) notes.push('眼神光 ' + lights + ' 处');

    // Lashes over the iris.
    let ks = Math.max(3, Math.round(0.25 * R));
    if (ks % 2 === 0) ks++;
    const bh = K.blackhat(luma, w, h, ks);
    const bMed = coreIn.length ? median(coreIn.map((i) => bh[i])) : 0.01;
    const lashM = plane(n);
    for (let i = 0; i < n; i++) {
      if (bh[i] > Math.max(0.06, 4 * bMed) && sdf[i] < 0.3 * R + 2 && nearUpper[i] && rho[i] > 1.3 * pupil * R && rho[i] < R + 1) lashM[i] = 1;
    }
    const lash = K.blur(lashM, w, h, 0.5);

    // Second opening correction from the iris colour.
    let irisLab = null;
    {
      const seed = [];
      for (let i = 0; i < n; i++) if (sdf[i] > 1.5 && !hlD[i] && rho[i] > 0.65 * R && rho[i] < 0.95 * R) seed.push(i);
      if (seed.length >= 5) irisLab = [0, 1, 2].map((c) => median(seed.map((i) => lab[3 * i + c])));
    }
    const labDist = (i, ref) => Math.hypot(lab[3 * i] - ref[0], lab[3 * i + 1] - ref[1], lab[3 * i + 2] - ref[2]);
    const irisLike = new Uint8Array(n);
    let lidFront = plane(n);
    if (irisLab) {
      for (let i = 0; i < n; i++) irisLike[i] = labDist(i, irisLab) < 0.7 * labDist(i, s.refLab) && Math.abs(lab[3 * i] - irisLab[0]) < 22 ? 1 : 0;
      const open = new Uint8Array(n);
      for (let i = 0; i < n; i++) open[i] = sdf[i] > 0 ? 1 : 0;
      const m2 = Math.max(2, 0.2 * R);
      let changed = false;
      const lidM = plane(n);
      for (let i = 0; i < n; i++) {
        if (open[i] && nearUpper[i] && sdf[i] < m2 && lab[3 * i] < 0.45 * irisLab[0] && rho[i] > 1.2 * pupil * R) { open[i] = 0; lidM[i] = 1; changed = true; }
      }
      lidFront = K.blur(lidM, w, h, 0.6);
      const low = new Uint8Array(n);
      for (let i = 0; i < n; i++) if (!nearUpper[i] && sdf[i] > -m2 && sdf[i] <= 0 && irisLike[i] && rho[i] < 1.3 * R) low[i] = 1;
      const joined = new Uint8Array(n);
      for (let i = 0; i < n; i++) joined[i] = open[i] || low[i] ? 1 : 0;
      const cc = K.components(joined, w, h, 8, false);
      const votes = new Map();
      for (let i = 0; i < n; i++) if (open[i] && rho[i] < R && cc.labels[i]) votes.set(cc.labels[i], (votes.get(cc.labels[i]) || 0) + 1);
      let seedL = 0, seedV = 0;
      for (const [l, v] of votes) if (v > seedV || (v === seedV && l < seedL)) { seedL = l; seedV = v; }
      if (seedL) for (let i = 0; i < n; i++) if (low[i] && cc.labels[i] === seedL) { open[i] = 1; changed = true; }
      if (changed) {
        const r = sdfOfMask(K, open, w, h, 0.7);
        if (r) { sdf = r.sdf; s.poly = r.poly; }
      }
    }

    // The hole left by the iris.
    const hole = new Uint8Array(n);
    const discR = R + Math.max(2, 0.12 * R);
    for (let i = 0; i < n; i++) hole[i] = rho[i] < discR ? 1 : 0;
    if (irisLab) {
      const ring = s.landmarkPoly.concat([s.landmarkPoly[0]]);
      const dLm = chamfer(K.polyline(w, h, ring), w, h);
      const like = new Uint8Array(n);
      for (let i = 0; i < n; i++) like[i] = irisLike[i] && rho[i] < 1.4 * R && sdf[i] > -1 && !(nearUpper[i] && dLm[i] < 0.5) ? 1 : 0;
      const uni = new Uint8Array(n);
      for (let i = 0; i < n; i++) uni[i] = like[i] || hole[i] ? 1 : 0;
      const cc = K.components(K.dilate(uni, w, h, 3, 'rect'), w, h, 8, false);
      const lc = cc.labels[clamp(Math.round(cy), 0, h - 1) * w + clamp(Math.round(cx), 0, w - 1)];
      const extra = new Uint8Array(n);
      let count = 0;
      for (let i = 0; i < n; i++) if (lc && cc.labels[i] === lc && like[i] && !hole[i]) { extra[i] = 1; count++; }
      if (count > 0.5 * Math.PI * R * R) notes.push('眼珠外圈颜色和周围太像，按圆挖');
      else if (count) {
        const ed = K.dilate(extra, w, h, 3, 'rect');
        for (let i = 0; i < n; i++) if (ed[i]) hole[i] = 1;
      }
    }
    const softHole = K.blur(Float32Array.from(hole), w, h, 0.7);

    // Sclera colour by normalised convolution from the visible sclera, widest level first.
    const wgt = plane(n);
    let wsum = 0;
    for (let i = 0; i < n; i++) {
      if (sdf[i] > 1 && softHole[i] < 0.05 && !hlD[i]) {
        wgt[i] = f(clamp01((luma[i] - 0.45 * s.refGrey) / (0.25 * s.refGrey)) * clamp01(1 - (satOf(crop[3 * i], crop[3 * i + 1], crop[3 * i + 2]) - 0.3) / 0.25));
        wsum += wgt[i];
      }
    }
    if (wsum < 5) {
      notes.push('露出来的眼白太少，眼白颜色是猜的');
      let cnt = 0;
      for (let i = 0; i < n; i++) { wgt[i] = sdf[i] > 1 && softHole[i] < 0.05 && !hlD[i] ? 1 : 0; cnt += wgt[i]; }
      if (cnt < 5) for (let i = 0; i < n; i++) wgt[i] = sdf[i] > 0 ? 1 : 0;
    }
    let gw = 0;
    const gm = [0, 0, 0];
    for (let i = 0; i < n; i++) { gw += wgt[i]; for (let c = 0; c < 3; c++) gm[c] += wgt[i] * crop[3 * i + c]; }
    for (let c = 0; c < 3; c++) gm[c] = gw > 0 ? gm[c] / gw : 0.8;
    const fill = plane(n * 3);
    const wc = plane(n * 3);
    for (let i = 0; i < n; i++) for (let c = 0; c < 3; c++) { fill[3 * i + c] = gm[c]; wc[3 * i + c] = wgt[i] * crop[3 * i + c]; }
    for (const [sx, sy] of [[3 * R, 1.5 * R], [2 * R, 0.4 * R], [1.6 * R, Math.max(0.8, 0.12 * R)]]) {
      const bw = K.blur(wgt, w, h, sx, sy);
      const bc = K.blur(wc, w, h, sx, sy, 3);
      for (let i = 0; i < n; i++) {
        const conf = clamp01(bw[i] / 0.12);
        for (let c = 0; c < 3; c++) {
          const lv = bw[i] > 1e-4 ? bc[3 * i + c] / Math.max(bw[i], 1e-6) : gm[c];
          fill[3 * i + c] = f(fill[3 * i + c] * (1 - conf) + lv * conf);
        }
      }
    }

    // The upper lid's shadow carried over the filled sclera.
    lidShadow(K, s, sdf, hole, hlD, R, fill);

    // Base, shade map, front layer, whitening weight.
    const base = plane(n * 3);
    for (let i = 0; i < n; i++) {
      const a = Math.max(softHole[i], catchA[i]) * clamp01(sdf[i] + 1);
      for (let c = 0; c < 3; c++) base[3 * i + c] = f(crop[3 * i + c] * (1 - a) + fill[3 * i + c] * a);
    }
    const fillL = plane(n);
    for (let i = 0; i < n; i++) fillL[i] = lumaAt(fill, i);
    const p95v = [];
    for (let i = 0; i < n; i++) if (sdf[i] > 1) p95v.push(fillL[i]);
    const level = Math.max(p95v.length ? percentile(p95v, 95) : 1, 1e-3);
    const S = plane(n);
    for (let i = 0; i < n; i++) S[i] = clamp(fillL[i] / level, 0.3, 1);
    const darkR = plane(n);
    for (let i = 0; i < n; i++) darkR[i] = f((fillL[i] - luma[i]) / Math.max(fillL[i], 1e-3));
    const dark = K.blur(darkR, w, h, 0.6);
    const front = plane(n);
    for (let i = 0; i < n; i++) {
      const a = clamp01((dark[i] - 0.1) / 0.3) * clamp01(rho[i] - (1.25 * R + 2) + 0.5) * (1 - softHole[i]);
      front[i] = Math.max(a, lash[i], lidFront[i]);
    }
    const whR = plane(n), likeness = plane(n);
    for (let i = 0; i < n; i++) {
      likeness[i] = clamp01(1 - (satOf(base[3 * i], base[3 * i + 1], base[3 * i + 2]) - 0.3) / 0.25);
      whR[i] = f(likeness[i] * (1 - front[i]));
    }
    const white = K.blur(whR, w, h, 0.6);
    for (let i = 0; i < n; i++) white[i] = f(white[i] * clamp01(sdf[i] + 0.5));
    const scl = [];
    for (let i = 0; i < n; i++) if (likeness[i] > 0.5 && sdf[i] > 1) scl.push(lumaAt(base, i));
    const scleraRef = Math.max(0.05, scl.length >= 5 ? percentile(scl, 90) : level);

    const tex = irisTexture(K, { w, h, crop, S, sdf, hlD, lash, cx, cy, R }, notes);

    const sdf8 = new Uint8Array(n);
    for (let i = 0; i < n; i++) sdf8[i] = clamp(roundEven(128 + SDF_SCALE * sdf[i]), 0, 255);
    const eye = {
      side: s.side, crop: [s.x0, s.y0, w, h], iris: [cx, cy], R, R_landmark: s.irisR, pupil, soft: tex.soft, texSize: tex.T,
      ballMid: s.ballMid, ballR: 0.5 * (1.7 * s.irisR + 0.35 * s.eyeWidth), eyeWidth: s.eyeWidth,
      contrast: s.circle.contrast, arcVisible: s.circle.arc, irisVisible: tex.irisVisible, scleraRef, poly: s.poly, notes,
    };
    const planes = { crop, base, S, sdf8, white, front, catchA, texRaw: tex.raw, texFlat: tex.flat, texA: tex.alpha };
    return { eye, planes };
  }

  function lidShadow(K, s, sdf, hole, hlD, R, fill) {
    const { w, h, crop, luma, nearUpper } = s;
    const n = w * h;
    const D = Math.max(3, 0.5 * R);
    const prof = [];
    for (let i = 0; i < n; i++) {
      if (sdf[i] > 0 && nearUpper[i] && !hole[i] && !hlD[i] && satOf(crop[3 * i], crop[3 * i + 1], crop[3 * i + 2]) < 0.45) prof.push(i);
    }
    if (prof.length < 12) return;
    const nb = Math.ceil(D) + 1;
    const bins = Array.from({ length: nb }, () => []);
    const farV = [];
    for (const i of prof) { const b = Math.trunc(sdf[i]); if (b < nb) bins[b].push(luma[i]); if (sdf[i] >= D) farV.push(luma[i]); }
    const raw = bins.map((v) => (v.length >= 3 ? median(v) : NaN));
    if (raw.every((v) => Number.isNaN(v))) return;
    const far = farV.length >= 5 ? median(farV) : Math.max(...raw.filter((v) => !Number.isNaN(v)));
    const bv = ringFill(raw, () => far);
    for (let k = 1; k < nb; k++) bv[k] = Math.max(bv[k], bv[k - 1]);
    for (let k = 0; k < nb; k++) bv[k] = Math.min(bv[k], far);
    const wl = plane(n);
    for (let i = 0; i < n; i++) if (nearUpper[i] && sdf[i] > -1 && sdf[i] < D) wl[i] = clamp01(1 - sdf[i] / D);
    const wb = K.blur(wl, w, h, 0.8);
    for (let i = 0; i < n; i++) {
      if (wb[i] <= 0) continue;
      const t = clamp(sdf[i], 0, nb - 1), t0 = Math.floor(t), t1 = Math.min(nb - 1, t0 + 1);
      const pv = bv[t0] + (bv[t1] - bv[t0]) * (t - t0);
      const m = (1 - wb[i]) + wb[i] * clamp(pv / Math.max(lumaAt(fill, i), 1e-3), 0.3, 1);
      for (let c = 0; c < 3; c++) fill[3 * i + c] = f(fill[3 * i + c] * m);
    }
  }

  // Iris texture: the crop unwrapped to polar form, hidden samples filled along each ring,
  // then sampled back into a square so the compositor can place it anywhere.
  function irisTexture(K, p, notes) {
    const { w, h, crop, S, sdf, hlD, lash, cx, cy, R } = p;
    const n = w * h;
    const soft = Math.max(1, 0.05 * R);
    const Rmax = 1.12 * R + 1;
    const nr = Math.ceil(2 * Rmax) + 1;
    const na = Math.max(72, 4 * Math.ceil((2 * Math.PI * Rmax * 1.5) / 4));
    const mx = plane(nr * na), my = plane(nr * na);
    for (let r = 0; r < nr; r++) for (let a = 0; a < na; a++) {
      const rr = (r / (nr - 1)) * Rmax, th = (2 * Math.PI * a) / na;
      mx[r * na + a] = f(cx + rr * Math.cos(th)); my[r * na + a] = f(cy + rr * Math.sin(th));
    }
    const flatIn = plane(n * 3);
    for (let i = 0; i < n; i++) for (let c = 0; c < 3; c++) flatIn[3 * i + c] = Math.min(1, crop[3 * i + c] / S[i]);
    const polRaw = K.remap(crop, w, h, 3, mx, my, na, nr, 'replicate');
    const polFlat = K.remap(flatIn, w, h, 3, mx, my, na, nr, 'replicate');
    const blocked = plane(n);
    for (let i = 0; i < n; i++) blocked[i] = hlD[i] || lash[i] > 0.3 ? 1 : 0;
    const visD = K.remap(sdf, w, h, 1, mx, my, na, nr, 'replicate');
    const visB = K.remap(blocked, w, h, 1, mx, my, na, nr, 'replicate');
    const vis = new Uint8Array(nr * na);
    let visIn = 0, allIn = 0;
    for (let r = 0; r < nr; r++) for (let a = 0; a < na; a++) {
      const i = r * na + a;
      vis[i] = visD[i] > 1.5 && visB[i] < 0.5 ? 1 : 0;
      if ((r / (nr - 1)) * Rmax < R) { allIn++; visIn += vis[i]; }
    }
    const irisVisible = allIn ? visIn / allIn : 0;
    if (irisVisible < 0.15) notes.push('眼珠露出来太少(' + Math.round(100 * irisVisible) + '%)，补出来的多半不像');
    const pol = plane(nr * na * 6);
    for (let i = 0; i < nr * na; i++) for (let c = 0; c < 3; c++) { pol[6 * i + c] = polRaw[3 * i + c]; pol[6 * i + 3 + c] = polFlat[3 * i + c]; }
    fillPolar(pol, vis, nr, na);

    const T = 2 * Math.ceil(Rmax) + 1;
    const tc = (T - 1) / 2;
    const px = plane(T * T), py = plane(T * T);
    for (let y = 0; y < T; y++) for (let x = 0; x < T; x++) {
      const dx = x - tc, dy = y - tc;
      let th = Math.atan2(dy, dx);
      if (th < 0) th += 2 * Math.PI;
      px[y * T + x] = f((th / (2 * Math.PI)) * na);
      py[y * T + x] = f((Math.min(Math.hypot(dx, dy), Rmax) / Rmax) * (nr - 1));
    }
    // The first angle column repeated at the end, so the seam at 2π interpolates.
    const wr = plane(nr * (na + 1) * 3), wf = plane(nr * (na + 1) * 3);
    for (let r = 0; r < nr; r++) for (let a = 0; a <= na; a++) for (let c = 0; c < 3; c++) {
      const src = (r * na + (a % na)) * 6, dst = (r * (na + 1) + a) * 3 + c;
      wr[dst] = pol[src + c]; wf[dst] = pol[src + 3 + c];
    }
    const raw = K.remap(wr, na + 1, nr, 3, px, py, T, T, 'replicate');
    const flat = K.remap(wf, na + 1, nr, 3, px, py, T, T, 'replicate');
    const alpha = plane(T * T);
    for (let y = 0; y < T; y++) for (let x = 0; x < T; x++) alpha[y * T + x] = clamp01((R - Math.hypot(x - tc, y - tc)) / soft + 0.5);
    return { raw, flat, alpha, T, soft, irisVisible };
  }

  const smooth = (t) => t * t * (3 - 2 * t);
  function fillPolar(pol, vis, nr, na) {
    const filled = new Uint8Array(nr);
    for (let r = 0; r < nr; r++) {
      const row = r * na;
      let count = 0;
      for (let a = 0; a < na; a++) count += vis[row + a];
      if (count === na) { filled[r] = 1; continue; }
      if (count < 3) continue;
      filled[r] = 1;
      let start = 0;
      while (!vis[row + start]) start++;
      for (let k = 0; k < na;) {
        const a = (start + k) % na;
        if (vis[row + a]) { k++; continue; }
        let nn = 0;
        while (!vis[row + ((a + nn) % na)]) nn++;
        const before = (a - 1 + na) % na, after = (a + nn) % na;
        for (let ks = 0; ks < nn; ks++) {
          const t = smooth(clamp01(((ks + 1) / (nn + 1) - 0.3) / 0.4));
          const back = (before - ks + na * 4) % na, fwd = (after + ks) % na;
          const bi = vis[row + back] ? back : before, fi = vis[row + fwd] ? fwd : after;
          const o = (row + ((a + ks) % na)) * 6;
          for (let c = 0; c < 6; c++) pol[o + c] = f(pol[(row + bi) * 6 + c] * (1 - t) + pol[(row + fi) * 6 + c] * t);
        }
        k += nn;
      }
    }
    const have = [];
    for (let r = 0; r < nr; r++) if (filled[r]) have.push(r);
    if (have.length) {
      for (let r = 0; r < nr; r++) if (!filled[r]) {
        const nk = nearestFilled(have, r);
        for (let a = 0; a < na; a++) if (!vis[r * na + a]) for (let c = 0; c < 6; c++) pol[(r * na + a) * 6 + c] = pol[(nk * na + a) * 6 + c];
      }
    }
    const copy = Float32Array.from(pol);
    for (let r = 0; r < nr; r++) for (let a = 0; a < na; a++) {
      const i = r * na + a;
      if (vis[i]) continue;
      const r0 = Math.max(0, r - 1), r1 = Math.min(nr - 1, r + 1);
      for (let c = 0; c < 6; c++) pol[i * 6 + c] = f(0.25 * copy[(r0 * na + a) * 6 + c] + 0.5 * copy[i * 6 + c] + 0.25 * copy[(r1 * na + a) * 6 + c]);
    }
  }

  // The unmoved eye re-composed from its layers against the unchanged crop, ×255: texture
  // times shade, the opening mask (softness 1.2), then the front layer and catch lights.
  function neutralOf(eye, p, w, h) {
    const [cx, cy] = eye.iris;
    const T = eye.texSize, tc = (T - 1) / 2;
    let sum = 0, cnt = 0;
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      const i = y * w + x;
      const sd = (p.sdf8[i] - 128) / SDF_SCALE;
      const m = clamp01(sd / 1.2 + 0.5);
      const out = [p.base[3 * i], p.base[3 * i + 1], p.base[3 * i + 2]];
      const u = x - cx + tc, v = y - cy + tc;
      if (m > 0 && u >= 0 && v >= 0 && u <= T - 1 && v <= T - 1) {
        const a = bilinear(p.texA, T, T, u, v) * m;
        for (let c = 0; c < 3; c++) out[c] = out[c] * (1 - a) + sample3(p.texFlat, T, T, u, v, c) * p.S[i] * a;
      }
      const fa = p.front[i];
      const ca = p.catchA[i] * m;
      for (let c = 0; c < 3; c++) {
        out[c] = out[c] * (1 - fa) + p.crop[3 * i + c] * fa;
        out[c] = out[c] * (1 - ca) + p.crop[3 * i + c] * ca;
      }
      if (sd > 0) { for (let c = 0; c < 3; c++) sum += Math.abs(out[c] - p.crop[3 * i + c]); cnt += 3; }
    }
    return cnt ? (sum / cnt) * 255 : 0;
  }

  // ── the whole core ──────────────────────────────────────────────────────────────
  function prepareCore(K, work, faces, overrides) {
    if (!faces.length) throw new EyeGazeError(NO_FACE, 'EYEGAZE_UNUSABLE');
    const eyes = faces[0].eyes;
    if (!eyes.length) return { eyes: [], cropR: 0, jointR: 0, radii: [] };
    const ov = overrides && typeof overrides === 'object' ? overrides : {};
    const manualOf = (side) => (Array.isArray(ov[side]) && ov[side].length >= 3 && ov[side].every((v) => Number.isFinite(Number(v))) ? ov[side].map(Number) : null);
    const r0m = eyes.reduce((a, e) => a + e.iris.r, 0) / eyes.length;
    const radii = [];
    for (let i = 0; i < 31; i++) radii.push(r0m * (0.8 + (0.9 * i) / 30));
    let cropR = r0m;
    for (const e of eyes) { const o = manualOf(e.side); if (o) cropR = Math.max(cropR, o[2] / 1.3); }
    const s1 = eyes.map((e) => stage1(K, work, e, cropR, radii));
    let joint = jointChoice(s1, radii);
    const manual = s1.filter((s) => manualOf(s.side));
    for (const s of manual) {
      const o = manualOf(s.side);
      s.circle = { c: [o[0] - s.x0, o[1] - s.y0], R: Math.max(2, o[2]), contrast: 1, arc: 1 };
      s.notes.push('眼珠圈是手动调的');
    }
    if (manual.length) {
      const mean = manual.reduce((a, s) => a + s.circle.R, 0) / manual.length;
      joint = 0;
      for (let i = 1; i < radii.length; i++) if (Math.abs(radii[i] - mean) < Math.abs(radii[joint] - mean)) joint = i;
    }
    const out = s1.map((s) => stage2(K, s));
    // Both irises removed in one copy of the processing image; each eye's base is cut from
    // it, so an eye whose crop overlaps the other's hole does not bring that iris back.
    const c = work.c, scale = work.data instanceof Float32Array ? 1 : 1 / 255;
    const filled = plane(work.w * work.h * 3);
    for (let i = 0; i < work.w * work.h; i++) for (let k = 0; k < 3; k++) filled[3 * i + k] = work.data[c * i + k] * scale;
    for (const { eye, planes } of out) {
      const [x0, y0, w, h] = eye.crop;
      for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
        const d = ((y + y0) * work.w + x + x0) * 3, i = y * w + x;
        const changed = planes.base[3 * i] !== planes.crop[3 * i] || planes.base[3 * i + 1] !== planes.crop[3 * i + 1] || planes.base[3 * i + 2] !== planes.crop[3 * i + 2];
        if (changed) for (let k = 0; k < 3; k++) filled[d + k] = planes.base[3 * i + k];
      }
    }
    for (const o of out) {
      const [x0, y0, w, h] = o.eye.crop;
      const b = plane(w * h * 3);
      for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
        const d = ((y + y0) * work.w + x + x0) * 3, i = y * w + x;
        for (let k = 0; k < 3; k++) b[3 * i + k] = filled[d + k];
      }
      o.planes.base = b;
      o.eye.neutralErr = Math.round(neutralOf(o.eye, o.planes, w, h) * 100) / 100;
    }
    if (out.length === 2) {
      const gx = (o) => o.eye.crop[0] + o.eye.iris[0];
      out[0].eye.nasal = gx(out[1]) > gx(out[0]) ? 1 : -1;
      out[1].eye.nasal = gx(out[0]) > gx(out[1]) ? 1 : -1;
    }
    return { eyes: out, cropR, jointR: radii[joint], radii };
  }

  // RGBA 8-bit layers of one prepared eye (BGR planes turned to RGB).
  function layersOf(planes, w, h, T) {
    const v8 = (v) => clamp(roundEven(v * 255), 0, 255);
    const rgba = (n, fn) => { const d = new Uint8Array(n * 4); for (let i = 0; i < n; i++) fn(i, d, i * 4); return d; };
    const fromBgr = (src) => (i, d, o) => { d[o] = v8(src[3 * i + 2]); d[o + 1] = v8(src[3 * i + 1]); d[o + 2] = v8(src[3 * i]); d[o + 3] = 255; };
    const n = w * h, t = T * T;
    return {
      base: { w, h, data: rgba(n, fromBgr(planes.base)) },
      orig: { w, h, data: rgba(n, fromBgr(planes.crop)) },
      maps1: { w, h, data: rgba(n, (i, d, o) => { d[o] = v8(planes.S[i]); d[o + 1] = planes.sdf8[i]; d[o + 2] = v8(planes.white[i]); d[o + 3] = 255; }) },
      maps2: { w, h, data: rgba(n, (i, d, o) => { d[o] = v8(planes.front[i]); d[o + 1] = v8(planes.catchA[i]); d[o + 2] = 0; d[o + 3] = 255; }) },
      tex_raw: { w: T, h: T, data: rgba(t, fromBgr(planes.texRaw)) },
      tex_flat: { w: T, h: T, data: rgba(t, fromBgr(planes.texFlat)) },
      tex_a: { w: T, h: T, data: rgba(t, (i, d, o) => { const a = v8(planes.texA[i]); d[o] = a; d[o + 1] = a; d[o + 2] = a; d[o + 3] = 255; }) },
    };
  }

  // The whole preparation: seeded first, so GrabCut gives the same result for the same image.
  function prepare(cv, work, faces, overrides, info) {
    const t0 = Date.now();
    const K = cv && typeof cv.Mat === 'function' ? makeCv(cv) : cv;
    K.seed(RNG_SEED);
    const list = facesFromPoints(faces);
    const core = prepareCore(K, work, list, overrides);
    const eyes = core.eyes.map(({ eye, planes }) => Object.assign(eye, { layers: layersOf(planes, eye.crop[2], eye.crop[3], eye.texSize) }));
    const inW = (info && info.inW) || work.w, inH = (info && info.inH) || work.h;
    return {
      ok: true, w: work.w, h: work.h, inW, inH, scale: work.w / inW, faces: list.length,
      seconds: Math.round((Date.now() - t0) / 10) / 100, sdfScale: SDF_SCALE, eyes,
    };
  }
  // The transferable buffers of a result's layers.
  function buffersOf(result) {
    const out = [];
    for (const e of (result && result.eyes) || []) for (const k of Object.keys(e.layers || {})) out.push(e.layers[k].data.buffer);
    return out;
  }

  root.K4EyeGazePrep = Object.freeze({
    SDF_SCALE, MAX_UP, WORK_MAX, PROC_MAX, RNG_SEED, NO_FACE, CONTOURS,
    prepare, workImage, makeCv, facesFromPoints, prepareCore, layersOf, buffersOf, chamfer, checkArea, EyeGazeError,
  });
})(typeof self !== 'undefined' ? self : globalThis);
