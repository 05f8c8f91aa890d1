/* Eye-gaze worker: loads OpenCV's web build and the preparation once, the face landmarks on
 * first use, and answers "warm" and "prepare" one request at a time. Every request gets
 * exactly one reply, also when the work throws, so the page's promise always settles. The
 * last decoded capture stays here with its key: a redo with a manual circle or another
 * processing factor skips decoding. Layer buffers leave by transfer. */
'use strict';
importScripts('../vendor/opencv.js', 'eyegaze-prep.js');

const Prep = self.K4EyeGazePrep;
const HUMAN_URL = '../vendor/human/human.js';
const MODELS = new URL('../vendor/human/models/', self.location.href).href;

// The library's module object answers to "then" like a promise and must never be awaited
// (its "then" never settles the way a promise does); readiness is polled instead.
let cvReady = null;
function openCv() {
  if (!cvReady) {
    cvReady = new Promise((resolve, reject) => {
      let tries = 0;
      const poll = () => {
        const cv = self.cv;
        if (cv && typeof cv.Mat === 'function' && typeof cv.setRNGSeed === 'function') { resolve({ cv }); return; }
        if (++tries >= 600) { cvReady = null; reject(new Error('网页版 OpenCV 30 秒还没加载好')); return; }
        setTimeout(poll, 50);
      };
      poll();
    });
  }
  return cvReady;
}

// ── the landmark step: image → faces of 478 pixel points ─────────────────────────────
// The face mesh and iris models of @vladmandic/human on TensorFlow.js's CPU backend: the
// MediaPipe task model is not shipped by any package here. Caching is off so that the same
// image always gives the same points, and debug output is off rather than filtered.
let landmarker = null;
function humanConfig() {
  return {
    backend: 'cpu', modelBasePath: MODELS, debug: false, async: true, warmup: 'none',
    cacheSensitivity: 0, skipAllowed: false, filter: { enabled: false },
    face: {
      enabled: true,
      detector: { enabled: true, rotation: false, maxDetected: 4, minConfidence: 0.3, skipFrames: 0, skipTime: 0, return: false },
      mesh: { enabled: true }, iris: { enabled: true },
      attention: { enabled: false }, description: { enabled: false }, emotion: { enabled: false },
      antispoof: { enabled: false }, liveness: { enabled: false },
    },
    body: { enabled: false }, hand: { enabled: false }, object: { enabled: false },
    gesture: { enabled: false }, segmentation: { enabled: false },
  };
}
async function loadLandmarker() {
  if (landmarker) return landmarker;
  if (!self.Human) importScripts(HUMAN_URL);
  const H = self.Human && (self.Human.Human || self.Human.default);
  if (typeof H !== 'function') throw new Error('找人脸的模型没加载上');
  const human = new H(humanConfig());
  await human.load();
  landmarker = {
    async detect(work) {
      const rgba = new Uint8ClampedArray(work.w * work.h * 4);
      for (let i = 0, j = 0; i < work.w * work.h; i++, j += 3) {
        rgba[4 * i] = work.data[j + 2]; rgba[4 * i + 1] = work.data[j + 1]; rgba[4 * i + 2] = work.data[j]; rgba[4 * i + 3] = 255;
      }
      const res = await human.detect(new ImageData(rgba, work.w, work.h));
      return ((res && res.face) || []).map((f) => (f.mesh || []).map((p) => [p[0], p[1]]));
    },
  };
  return landmarker;
}

// ── decoding, kept by key ───────────────────────────────────────────────────────────
let decoded = null;
async function decode(bytes, mime) {
  const blob = new Blob([bytes], { type: mime || 'image/png' });
  const bmp = await createImageBitmap(blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  try {
    const c = new OffscreenCanvas(bmp.width, bmp.height);
    const ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(bmp, 0, 0);
    const d = ctx.getImageData(0, 0, bmp.width, bmp.height).data;
    const bgr = new Uint8Array(bmp.width * bmp.height * 3);
    for (let i = 0, j = 0; j < bgr.length; i += 4, j += 3) { bgr[j] = d[i + 2]; bgr[j + 1] = d[i + 1]; bgr[j + 2] = d[i]; }
    return { w: bmp.width, h: bmp.height, c: 3, data: bgr };
  } finally { bmp.close(); }
}

const progress = (id, text) => self.postMessage({ id, progress: text });

async function warm(m) {
  progress(m.id, '加载网页版 OpenCV…');
  await openCv();
  if (!landmarker) progress(m.id, '加载找人脸的模型…');
  await loadLandmarker();
  return { id: m.id, ok: true };
}

async function prepare(m) {
  const { cv } = await openCv();
  progress(m.id, '正在读图…');
  const key = m.key ? String(m.key) : '';
  if (!decoded || !key || decoded.key !== key) {
    decoded = null;
    const img = await decode(m.bytes, m.mime);
    decoded = { key, img };
  }
  const img = decoded.img;
  const K = Prep.makeCv(cv);
  const work = Prep.workImage(K, img, Number(m.up) || 1);
  progress(m.id, landmarker ? '正在找眼睛…' : '第一次用，正在加载找人脸的模型…');
  const lm = await loadLandmarker();
  const faces = await lm.detect(work);
  progress(m.id, '正在准备（找眼睛、补眼珠、补眼白）…');
  const result = Prep.prepare(K, work, faces, m.ov || null, { inW: img.w, inH: img.h });
  if (m.wantLandmarks) result.landmarks = faces;
  return { reply: { id: m.id, ok: true, result }, transfer: Prep.buffersOf(result) };
}

let chain = Promise.resolve();
self.onmessage = (ev) => {
  const m = ev && ev.data ? ev.data : {};
  chain = chain.then(async () => {
    try {
      if (m.cmd === 'warm') self.postMessage(await warm(m));
      else if (m.cmd === 'prepare') { const r = await prepare(m); self.postMessage(r.reply, r.transfer); }
      else self.postMessage({ id: m.id, ok: false, code: 'EYEGAZE_FAILED', error: '不认识的命令：' + String(m.cmd) });
    } catch (e) {
      const code = e && e.code === 'EYEGAZE_UNUSABLE' ? 'EYEGAZE_UNUSABLE' : 'EYEGAZE_FAILED';
      self.postMessage({ id: m.id, ok: false, code, error: e && e.message ? String(e.message) : String(e) });
    }
  });
};
