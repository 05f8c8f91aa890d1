/* Difference-mask worker: holds one image pair at work size, recomputes the mask for every
 * slider change and encodes the final mask for Photoshop. Each request {type, id, …} gets
 * exactly one reply {id, ok, result | error}; a failure leaves the worker ready for a new
 * "prepare". Preview pixels and the export code leave by transfer. */
'use strict';
importScripts('diff-mask-core.js');

const DM = self.K4DiffMask;
const MAX_WORK = 4096;
const MAX_PREVIEW = 1400;
const S = { w: 0, h: 0, gw: 0, gh: 0, orig: null, gen: null, base: null, mask: null, pw: 0, ph: 0 };

function canvas(w, h) {
  const c = new OffscreenCanvas(w, h);
  return [c, c.getContext('2d', { willReadFrequently: true })];
}
async function bitmapOf(blob) {
  if (!blob) throw new Error('图片为空');
  return createImageBitmap(blob);
}
function drawAt(bitmap, w, h, quality) {
  const [, g] = canvas(w, h);
  g.imageSmoothingEnabled = true;
  g.imageSmoothingQuality = quality;
  g.drawImage(bitmap, 0, 0, w, h);
  return g.getImageData(0, 0, w, h).data;
}

async function prepare(m) {
  Object.assign(S, { base: null, mask: null, orig: null, gen: null });
  const [a, b] = await Promise.all([bitmapOf(m.orig), bitmapOf(m.gen)]);
  const W = a.width, H = a.height;
  const k = Math.min(1, MAX_WORK / Math.max(W, H));
  const w = Math.max(8, DM.pyRound(W * k)), h = Math.max(8, DM.pyRound(H * k));
  const orig = drawAt(a, w, h, 'high');
  // The generated image is stretched to the source's frame: the mask must land on the source.
  const gen = drawAt(b, w, h, 'high');
  const gw = b.width, gh = b.height;
  a.close && a.close();
  b.close && b.close();
  const base = DM.prepare(orig, gen, w, h);
  const p = Math.min(1, MAX_PREVIEW / Math.max(w, h));
  Object.assign(S, { w, h, gw, gh, orig, gen, base, pw: Math.max(1, DM.pyRound(w * p)), ph: Math.max(1, DM.pyRound(h * p)) });
  return { w, h, gw, gh, t0: base.t0, aspectOff: Math.abs((gw / gh) / (W / H) - 1) };
}

function preview(view) {
  const { w, h, pw, ph, mask, orig, gen } = S;
  const out = new Uint8ClampedArray(pw * ph * 4);
  const xs = new Int32Array(pw);
  for (let x = 0; x < pw; x++) xs[x] = Math.min(w - 1, Math.floor((x + 0.5) * w / pw));
  for (let y = 0; y < ph; y++) {
    const sy = Math.min(h - 1, Math.floor((y + 0.5) * h / ph));
    for (let x = 0; x < pw; x++) {
      const i = sy * w + xs[x], o = (y * pw + x) * 4;
      const m = mask[i];
      if (view === 'mask') { out[o] = out[o + 1] = out[o + 2] = m; }
      else {
        const p = i * 4;
        for (let c = 0; c < 3; c++) out[o + c] = orig[p + c] + (gen[p + c] - orig[p + c]) * m / 255;
      }
      out[o + 3] = 255;
    }
  }
  return { pw, ph, pixels: out.buffer };
}

function exportMask(m) {
  const width = Math.max(1, DM.pyRound(Number(m.width) || S.w));
  const height = Math.max(1, DM.pyRound(Number(m.height) || S.h));
  let bytes = S.mask;
  if (width !== S.w || height !== S.h) {
    const [src, g] = canvas(S.w, S.h);
    const img = g.createImageData(S.w, S.h);
    for (let i = 0; i < S.mask.length; i++) { const o = i * 4; img.data[o] = img.data[o + 1] = img.data[o + 2] = S.mask[i]; img.data[o + 3] = 255; }
    g.putImageData(img, 0, 0);
    const [, t] = canvas(width, height);
    t.imageSmoothingEnabled = true;
    t.imageSmoothingQuality = 'low';
    t.drawImage(src, 0, 0, width, height);
    const px = t.getImageData(0, 0, width, height).data;
    bytes = new Uint8Array(width * height);
    for (let i = 0; i < bytes.length; i++) bytes[i] = px[i * 4];
  }
  const code = DM.rle(bytes);
  return { rle: code.buffer, width, height };
}

async function handle(m) {
  const type = m && m.type;
  if (type === 'prepare') return prepare(m);
  if (type !== 'tune' && type !== 'view' && type !== 'export') throw new Error('不认识的指令：' + String(type));
  if (!S.base) throw new Error('还没准备好图片');
  if (type === 'tune') {
    const t0 = Date.now();
    const r = DM.tune(S.base, Object.assign({}, DM.DEFAULTS, m.params || {}));
    S.mask = r.mask;
    return Object.assign({ t: r.t, t0: r.t0, coverage: r.coverage, ms: Date.now() - t0 }, preview(m.view === 'mask' ? 'mask' : 'comp'));
  }
  if (!S.mask) throw new Error('还没算过蒙版');
  if (type === 'view') return preview(m.view === 'mask' ? 'mask' : 'comp');
  return exportMask(m);
}

self.onmessage = (ev) => {
  const m = ev && ev.data ? ev.data : {};
  Promise.resolve().then(() => handle(m)).then((result) => {
    const moved = result && result.pixels ? [result.pixels] : result && result.rle ? [result.rle] : [];
    self.postMessage({ id: m.id, ok: true, result }, moved);
  }, (e) => {
    self.postMessage({ id: m.id, ok: false, error: e && e.message ? String(e.message) : String(e) });
  });
};
