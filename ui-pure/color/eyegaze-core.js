/* K4EyeGazeCore — the live compositor of the eye-gaze tool: from one eye's prepared layers and
 * the sliders, where the iris looks and what the eye's crop looks like. Only the two crops are
 * recomputed per slider move, pixel by pixel; nothing here touches the page. */
(function (root) {
  'use strict';

  const DEFAULTS = Object.freeze({
    mode: 'target', tx: null, ty: null, depth: 780, yaw: 0, pitch: 0, conv: 0, amp: 100,
    size: 100, pupil: 100, white: 30, follow: 40, shrink: 0, feather: 0.6, shade: true, camNeutral: true,
  });
  // Degrees: horizontal, total cone, towards the top and towards the bottom of the picture.
  const GAZE_LIM = Object.freeze({ yaw: 32, total: 38, up: 18, down: 20 });
  const IPD_CM = 6.3;
  const GRID = Object.freeze([
    { label: '原图（没动过）', original: true },
    { label: '原位置（重建出来的）', p: { mode: 'none' } },
    { label: '往画面左边看', p: { mode: 'manual', yaw: -30 } },
    { label: '往画面右边看', p: { mode: 'manual', yaw: 30 } },
    { label: '往上看', p: { mode: 'manual', pitch: 20 } },
    { label: '往下看', p: { mode: 'manual', pitch: -20 } },
    { label: '斗鸡眼', p: { mode: 'manual', conv: 28 } },
    { label: '两眼往外分', p: { mode: 'manual', conv: -12 } },
    { label: '左上', p: { mode: 'manual', yaw: -25, pitch: 15 } },
    { label: '右下', p: { mode: 'manual', yaw: 25, pitch: -15 } },
    { label: '眼珠放大 125%', p: { size: 125 } },
    { label: '瞳孔放大 180%', p: { pupil: 180 } },
  ].map((c) => Object.freeze(c)));

  const RAD = Math.PI / 180;
  const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);
  // Depth 0..1000 → 0.3..30 interocular distances.
  const depthMul = (depth) => 0.3 * Math.pow(100, Number(depth) / 1000);
  const depthCm = (depth) => Math.round(depthMul(depth) * IPD_CM);

  // Interocular distance and midpoint, processing-image pixels.
  function eyePair(eyes) {
    const list = Array.isArray(eyes) ? eyes.filter(Boolean) : [];
    const centre = (e) => [e.x0 + e.iris[0], e.y0 + e.iris[1]];
    if (list.length >= 2) {
      const a = centre(list[0]), b = centre(list[1]);
      return { ipd: Math.hypot(b[0] - a[0], b[1] - a[1]), mid: [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2] };
    }
    if (list.length === 1) return { ipd: 2.1 * list[0].eyeWidth, mid: centre(list[0]) };
    return { ipd: 0, mid: [0, 0] };
  }
  // The eyes' bounding box, padded by padK of its larger side.
  function eyesRect(eyes, padK) {
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (const e of eyes || []) {
      x0 = Math.min(x0, e.x0); y0 = Math.min(y0, e.y0); x1 = Math.max(x1, e.x0 + e.w); y1 = Math.max(y1, e.y0 + e.h);
    }
    if (!Number.isFinite(x0)) return null;
    const pad = (Number(padK) || 0) * Math.max(x1 - x0, y1 - y0);
    return { x: x0 - pad, y: y0 - pad, w: x1 - x0 + 2 * pad, h: y1 - y0 + 2 * pad };
  }

  // Where one eye looks: the unit direction (gx, gy, gz) and the iris centre it gives.
  function gazeFor(eye, params, ipd) {
    const p = Object.assign({}, DEFAULTS, params || {});
    const base = p.camNeutral ? eye.iris : eye.ballMid;
    let g;
    if (p.mode === 'target' && p.tx !== null && p.tx !== undefined && p.ty !== null && p.ty !== undefined) {
      g = [Number(p.tx) - (eye.x0 + base[0]), Number(p.ty) - (eye.y0 + base[1]), depthMul(p.depth) * (Number(ipd) || 0)];
    } else if (p.mode === 'manual') {
      const yaw = (Number(p.yaw) + Number(p.conv) * (eye.nasal || 0)) * RAD, pitch = Number(p.pitch) * RAD;
      g = [Math.sin(yaw) * Math.cos(pitch), -Math.sin(pitch), Math.cos(yaw) * Math.cos(pitch)];
    } else g = [0, 0, 1];
    const len = Math.hypot(g[0], g[1], g[2]) || 1;
    g = g.map((v) => v / len);
    const a = clamp(Number(p.amp) / 100, 0.4, 1);
    let yaw = clamp(Math.atan2(g[0], g[2]) * a, -GAZE_LIM.yaw * RAD, GAZE_LIM.yaw * RAD);
    let vert = clamp(Math.asin(clamp(g[1], -1, 1)) * a, -GAZE_LIM.up * RAD, GAZE_LIM.down * RAD);
    let d = dirOf(yaw, vert);
    const total = Math.acos(clamp(d[2], -1, 1));
    if (total > GAZE_LIM.total * RAD) {
      // Back onto the cone, keeping the direction's heading in the picture plane.
      const planar = Math.hypot(d[0], d[1]) || 1;
      const s = Math.sin(GAZE_LIM.total * RAD);
      d = [(d[0] / planar) * s, (d[1] / planar) * s, Math.cos(GAZE_LIM.total * RAD)];
      yaw = Math.asin(d[0]);
      vert = Math.asin(d[1]);
    }
    const centre = [base[0] + eye.ballR * d[0], base[1] + eye.ballR * d[1]];
    return { gx: d[0], gy: d[1], gz: d[2], yaw: yaw / RAD, pitch: vert / RAD, centre };
  }
  // The two angles give the picture-plane components directly; their combination can exceed
  // the cone, which the caller then scales back.
  function dirOf(yaw, vert) {
    const gx = Math.sin(yaw), gy = Math.sin(vert);
    return [gx, gy, Math.sqrt(Math.max(0, 1 - gx * gx - gy * gy))];
  }
  const pupilShare = (p0, pupil) => clamp(p0 * Number(pupil) / 100, 0.06, 0.92);

  function sampleRgb(data, w, h, x, y, out) {
    const x0 = Math.floor(x), y0 = Math.floor(y);
    const ax = x - x0, ay = y - y0;
    const xa = clamp(x0, 0, w - 1), xb = clamp(x0 + 1, 0, w - 1), ya = clamp(y0, 0, h - 1), yb = clamp(y0 + 1, 0, h - 1);
    const i00 = (ya * w + xa) * 4, i01 = (ya * w + xb) * 4, i10 = (yb * w + xa) * 4, i11 = (yb * w + xb) * 4;
    for (let c = 0; c < 3; c++) out[c] = (data[i00 + c] * (1 - ax) + data[i01 + c] * ax) * (1 - ay) + (data[i10 + c] * (1 - ax) + data[i11 + c] * ax) * ay;
    return out;
  }
  const sampleOne = (data, w, h, x, y, c) => {
    const x0 = Math.floor(x), y0 = Math.floor(y);
    const ax = x - x0, ay = y - y0;
    const xa = clamp(x0, 0, w - 1), xb = clamp(x0 + 1, 0, w - 1), ya = clamp(y0, 0, h - 1), yb = clamp(y0 + 1, 0, h - 1);
    return (data[(ya * w + xa) * 4 + c] * (1 - ax) + data[(ya * w + xb) * 4 + c] * ax) * (1 - ay)
      + (data[(yb * w + xa) * 4 + c] * (1 - ax) + data[(yb * w + xb) * 4 + c] * ax) * ay;
  };

  // One eye's crop into eye.out (RGBA); returns the gaze.
  function renderEye(eye, params, ipd, sdfScale) {
    const p = Object.assign({}, DEFAULTS, params || {});
    const gz = gazeFor(eye, p, ipd);
    const { w, h, R } = eye;
    const L = eye.layers;
    const base = L.base, orig = L.orig, m1 = L.maps1, m2 = L.maps2;
    const T = eye.texSize, tc = (T - 1) / 2;
    const tex = p.shade ? L.tex_flat : L.tex_raw, ta = L.tex_a;
    const out = eye.out && eye.out.length === w * h * 4 ? eye.out : (eye.out = new Uint8ClampedArray(w * h * 4));
    const [ncx, ncy] = gz.centre;
    let c = gz.gx, s = gz.gy;
    const planar = Math.hypot(c, s);
    if (planar < 1e-6) { c = 1; s = 0; } else { c /= planar; s /= planar; }
    const k = 1 / Math.max(0.2, gz.gz), inv = 100 / clamp(Number(p.size) || 100, 1, 1000);
    const a11 = (k * c * c + s * s) * inv, a12 = (k - 1) * c * s * inv, a22 = (k * s * s + c * c) * inv;
    const p0 = eye.pupil, p1 = pupilShare(p0, p.pupil);
    const remapPupil = Math.abs(p1 - p0) > 1e-4;
    const rLim = (1.12 * R + 1) / R;
    const scale = Number(sdfScale) || 8;
    const shrink = Number(p.shrink) || 0, feather = Math.max(1e-3, Number(p.feather) || 0.6);
    const whiteK = clamp(Number(p.white) / 100, 0, 1), follow = clamp(Number(p.follow) / 100, 0, 1);
    const dx = (ncx - eye.iris[0]) * follow, dy = (ncy - eye.iris[1]) * follow;
    const invRef = 1 / Math.max(0.05, eye.scleraRef);
    const rgb = [0, 0, 0], hl = [0, 0, 0];
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      let r = base.data[i], g = base.data[i + 1], b = base.data[i + 2];
      const m = clamp(((m1.data[i + 1] - 128) / scale - shrink) / (2 * feather) + 0.5, 0, 1);
      if (m > 0) {
        const wk = whiteK * (m1.data[i + 2] / 255) * m;
        if (wk > 0) {
          const lum = 0.299 * r + 0.587 * g + 0.114 * b;
          const t = Math.min(255, lum * invRef);
          r += (t - r) * wk; g += (t - g) * wk; b += (t - b) * wk;
        }
        const ox = x - ncx, oy = y - ncy;
        let u = a11 * ox + a12 * oy, v = a12 * ox + a22 * oy;
        const rn = Math.hypot(u, v) / R;
        if (rn < rLim) {
          if (remapPupil && rn > 1e-6 && rn < 1) {
            const r2 = rn < p1 ? (rn * p0) / p1 : p0 + ((rn - p1) * (1 - p0)) / (1 - p1);
            u *= r2 / rn; v *= r2 / rn;
          }
          const tu = u + tc, tv = v + tc;
          if (tu >= 0 && tv >= 0 && tu < T - 1 && tv < T - 1) {
            const al = (sampleOne(ta.data, T, T, tu, tv, 0) / 255) * m;
            if (al > 0) {
              sampleRgb(tex.data, T, T, tu, tv, rgb);
              const sh = p.shade ? m1.data[i] / 255 : 1;
              r += (rgb[0] * sh - r) * al; g += (rgb[1] * sh - g) * al; b += (rgb[2] * sh - b) * al;
            }
          }
        }
      }
      const fa = m2.data[i] / 255;
      if (fa > 0) { r += (orig.data[i] - r) * fa; g += (orig.data[i + 1] - g) * fa; b += (orig.data[i + 2] - b) * fa; }
      if (m > 0) {
        const sx = x - dx, sy = y - dy;
        const ca = (sampleOne(m2.data, w, h, sx, sy, 1) / 255) * m;
        if (ca > 0) {
          sampleRgb(orig.data, w, h, sx, sy, hl);
          r += (hl[0] - r) * ca; g += (hl[1] - g) * ca; b += (hl[2] - b) * ca;
        }
      }
      out[i] = r; out[i + 1] = g; out[i + 2] = b; out[i + 3] = 255;
    }
    return gz;
  }

  function renderAll(eyes, params, sdfScale) {
    const { ipd } = eyePair(eyes);
    return (eyes || []).map((e) => renderEye(e, params, ipd, sdfScale));
  }

  // Mean absolute difference of the composed crop to the unchanged crop inside the opening.
  function neutralErr(eye, sdfScale) {
    renderEye(eye, { mode: 'none', white: 0 }, 0, sdfScale);
    const m1 = eye.layers.maps1.data, o = eye.layers.orig.data;
    let sum = 0, n = 0;
    for (let i = 0; i < eye.w * eye.h * 4; i += 4) {
      if (m1[i + 1] <= 128) continue;
      for (let c = 0; c < 3; c++) sum += Math.abs(eye.out[i + c] - o[i + c]);
      n += 3;
    }
    return n ? sum / n : 0;
  }

  root.K4EyeGazeCore = Object.freeze({ DEFAULTS, GAZE_LIM, IPD_CM, GRID, gazeFor, renderEye, renderAll, eyePair, eyesRect, depthMul, depthCm, clamp, neutralErr, pupilShare });
})(typeof self !== 'undefined' ? self : globalThis);
