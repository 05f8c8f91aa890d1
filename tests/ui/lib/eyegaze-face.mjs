// A synthetic face with a known answer for the eye-gaze preparation: two almond eye openings
// with textured irises (pupil, optional catch light), a dark upper lid edge and lashes, on
// skin; 478 landmark points with the 18 contour points of each eye on the opening's outline,
// both iris groups given (centre, then four rim points) and the rest on a face oval.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const VENDOR = path.resolve(here, '../../../tools/vendor/node_modules');
const require = createRequire(import.meta.url);

let cvPromise = null;
// OpenCV's web build, the same file the worker loads. Its module object answers to "then"
// like a promise, so it is never awaited directly: the promise here holds it in a box.
export function loadCv() {
  if (!cvPromise) {
    cvPromise = new Promise((resolve) => {
      const cv = require(path.join(VENDOR, '@techstark/opencv-js/dist/opencv.js'));
      const poll = () => (typeof cv.Mat === 'function' && typeof cv.setRNGSeed === 'function' ? resolve({ cv }) : setTimeout(poll, 50));
      poll();
    });
  }
  return cvPromise;
}
export function loadPrep() {
  require('../../../ui-pure/color/eyegaze-prep.js');
  return globalThis.K4EyeGazePrep;
}

const UPPER = { R: [33, 246, 161, 160, 159, 158, 157, 173, 133], L: [263, 466, 388, 387, 386, 385, 384, 398, 362] };
const LOWER = { R: [133, 155, 154, 153, 145, 144, 163, 7, 33], L: [362, 382, 381, 380, 374, 373, 390, 249, 263] };

// Upper and lower lid height at a share t (−1..1) of the half width.
const lidUp = (e, t) => e.up * (1 - t * t) ** 0.8;
const lidLow = (e, t) => e.low * (1 - t * t) ** 0.9;

function hash(x, y) { const s = Math.sin(x * 12.9898 + y * 78.233) * 43758.5453; return s - Math.floor(s); }

// Options per eye: cx, cy, R (iris), hw (half width), up/low (lid heights), light (catch light).
export function makeFace({ w = 420, h = 300, eyes, landmarkR = 0.92, landmarkShift = [1.2, -0.8] } = {}) {
  const data = new Uint8Array(w * h * 3);
  const inEye = (e, x, y) => {
    const t = (x - e.cx) / e.hw;
    if (Math.abs(t) >= 1) return 0;
    const dy = y - e.cy;
    return dy < 0 ? -dy < lidUp(e, t) : dy < lidLow(e, t);
  };
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    // Skin with a gentle shade, in BGR.
    const g = 0.92 + 0.08 * Math.sin(x * 0.01 + y * 0.013);
    let b = 120 * g, gr = 150 * g, r = 200 * g;
    for (const e of eyes) {
      const t = (x - e.cx) / e.hw;
      const dy = y - e.cy;
      if (Math.abs(t) < 1.05) {
        const edge = -dy - lidUp(e, Math.min(0.999, Math.abs(t)));
        // The dark lid edge just above the upper lid line, and lashes above it.
        if (edge >= 0 && edge < 2.2 && Math.abs(t) < 1) { b = 40; gr = 35; r = 40; }
        else if (edge >= 2.2 && edge < 7 && Math.abs(t) < 0.9 && Math.floor(x / 3) % 2 === 0 && hash(Math.floor(x / 3), 1) > 0.3) { b = 55; gr = 50; r = 55; }
      }
      if (!inEye(e, x, y)) continue;
      const rr = Math.hypot(x - e.cx, y - e.cy);
      // Sclera: slightly shaded towards the corners.
      const s = 238 - 25 * Math.abs(t) ** 2;
      b = s; gr = s - 3; r = s - 6;
      const edgeA = Math.min(1, Math.max(0, e.R - rr + 0.5));
      if (edgeA > 0) {
        const ang = Math.atan2(y - e.cy, x - e.cx);
        const tex = 0.75 + 0.25 * Math.sin(ang * 23 + rr * 0.7) * (0.6 + 0.4 * hash(Math.round(ang * 30), 3));
        let ib = 60 * tex, ig = 95 * tex, ir = 140 * tex;
        if (rr < e.pupil * e.R) { ib = 18; ig = 16; ir = 16; }
        if (e.light && Math.hypot(x - (e.cx - 0.35 * e.R), y - (e.cy - 0.35 * e.R)) < Math.max(2.2, 0.14 * e.R)) { ib = 250; ig = 250; ir = 250; }
        b = b * (1 - edgeA) + ib * edgeA; gr = gr * (1 - edgeA) + ig * edgeA; r = r * (1 - edgeA) + ir * edgeA;
      }
    }
    const o = (y * w + x) * 3;
    data[o] = Math.round(b); data[o + 1] = Math.round(gr); data[o + 2] = Math.round(r);
  }
  const pts = [];
  for (let i = 0; i < 478; i++) {
    const a = (2 * Math.PI * i) / 478;
    pts.push([w / 2 + 0.45 * w * Math.cos(a), h / 2 + 0.47 * h * Math.sin(a)]);
  }
  const sides = ['R', 'L'];
  eyes.forEach((e, k) => {
    const side = sides[k];
    // Side R is on the picture's left: its upper lid runs from the outer (left) corner.
    const dir = side === 'R' ? 1 : -1;
    UPPER[side].forEach((idx, j) => { const t = dir * (-1 + (2 * j) / 8); pts[idx] = [e.cx + t * e.hw, e.cy - lidUp(e, t)]; });
    LOWER[side].forEach((idx, j) => { const t = dir * (1 - (2 * j) / 8); pts[idx] = [e.cx + t * e.hw, e.cy + lidLow(e, t)]; });
    const base = side === 'R' ? 468 : 473;
    const c = [e.cx + landmarkShift[0], e.cy + landmarkShift[1]], lr = e.R * landmarkR;
    pts[base] = c;
    for (let q = 1; q < 5; q++) { const a = (q - 1) * Math.PI / 2; pts[base + q] = [c[0] + lr * Math.cos(a), c[1] + lr * Math.sin(a)]; }
  });
  return { image: { w, h, c: 3, data }, points: pts };
}

export const EYES = {
  wide: (light = true) => [
    { cx: 130, cy: 150, R: 17, pupil: 0.38, hw: 46, up: 21, low: 17, light },
    { cx: 290, cy: 150, R: 17, pupil: 0.38, hw: 46, up: 21, low: 17, light },
  ],
};
