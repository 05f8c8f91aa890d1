/* Glow worker: keeps one capture, renders reduced previews of it and the full-size result with
 * GLOW_CORE. Requests are answered strictly one after another in arrival order, so a final
 * render never overtakes the loading of its capture or a preview still being drawn. */
'use strict';
importScripts('glow-core.js');

const PREVIEW_EDGE = 900;
const THUMB_EDGE = 512;
const T = { notLoaded: '请先从 Photoshop 抓取图片', unknown: '不支持的辉光操作' };

let capture = null;   // the capture's encoded bytes, as loaded
let reduced = null;   // its pixels at a long edge of at most PREVIEW_EDGE
let chain = Promise.resolve();

// The size from the header, so an oversized capture is refused before its pixels are decoded.
async function headerSize(blob) {
  const b = new Uint8Array(await blob.slice(0, 65536).arrayBuffer());
  if (b.length >= 24 && b[0] === 0x89 && b[1] === 0x50 && b[12] === 0x49 && b[13] === 0x48) {
    const v = new DataView(b.buffer);
    return { width: v.getUint32(16), height: v.getUint32(20) };
  }
  if (b[0] === 0xff && b[1] === 0xd8) {
    for (let i = 2; i + 9 < b.length;) {
      if (b[i] !== 0xff) { i++; continue; }
      const m = b[i + 1];
      if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc) return { width: (b[i + 7] << 8) | b[i + 8], height: (b[i + 5] << 8) | b[i + 6] };
      i += 2 + ((b[i + 2] << 8) | b[i + 3]);
    }
  }
  return null;
}

const fitted = (w, h, edge) => { const s = Math.min(1, edge / Math.max(w, h)); return [Math.max(1, Math.round(w * s)), Math.max(1, Math.round(h * s))]; };

async function pixels(blob, edge) {
  const opts = { premultiplyAlpha: 'none', colorSpaceConversion: 'none' };
  let bmp = await createImageBitmap(blob, opts);
  if (edge && Math.max(bmp.width, bmp.height) > edge) {
    const [w, h] = fitted(bmp.width, bmp.height, edge);
    bmp.close();
    bmp = await createImageBitmap(blob, Object.assign({ resizeWidth: w, resizeHeight: h, resizeQuality: 'high' }, opts));
  }
  try {
    const c = new OffscreenCanvas(bmp.width, bmp.height);
    const ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(bmp, 0, 0);
    const d = ctx.getImageData(0, 0, bmp.width, bmp.height);
    return { data: d.data, width: d.width, height: d.height };
  } finally { bmp.close(); }
}

function encode(img, type, quality, edge) {
  const c = new OffscreenCanvas(img.width, img.height);
  c.getContext('2d').putImageData(new ImageData(img.data, img.width, img.height), 0, 0);
  if (!edge || Math.max(img.width, img.height) <= edge) return c.convertToBlob({ type, quality });
  const [w, h] = fitted(img.width, img.height, edge);
  const small = new OffscreenCanvas(w, h);
  const sctx = small.getContext('2d');
  sctx.imageSmoothingQuality = 'high';
  sctx.drawImage(c, 0, 0, w, h);
  return small.convertToBlob({ type, quality });
}

async function handle(m) {
  if (m.type === 'load') {
    const blob = m.blob;
    if (!blob || typeof blob.size !== 'number') throw new Error(T.notLoaded);
    capture = null; reduced = null;
    const img = await pixels(blob, PREVIEW_EDGE);
    capture = blob;
    reduced = img;
    return { original: await encode(img, 'image/jpeg', 0.9), thumb: await encode(img, 'image/jpeg', 0.78, THUMB_EDGE) };
  }
  if (m.type === 'preview') {
    if (!reduced) throw new Error(T.notLoaded);
    return { blob: await encode(GLOW_CORE.render(reduced, m.params), 'image/jpeg', 0.9) };
  }
  if (m.type === 'render') {
    if (!capture) throw new Error(T.notLoaded);
    const size = await headerSize(capture);
    if (size && size.width * size.height > GLOW_CORE.MAX_PIXELS) throw new Error(GLOW_CORE.TEXT.tooLarge);
    const full = GLOW_CORE.render(await pixels(capture, 0), m.params);
    return { blob: await encode(full, 'image/png'), thumb: await encode(full, 'image/jpeg', 0.78, THUMB_EDGE), width: full.width, height: full.height };
  }
  throw new Error(T.unknown);
}

self.onmessage = (ev) => {
  const m = ev && ev.data && typeof ev.data === 'object' ? ev.data : {};
  chain = chain.then(() => handle(m)).then(
    (reply) => self.postMessage(Object.assign({ id: m.id, ok: true }, reply)),
    (e) => self.postMessage({ id: m.id, ok: false, error: e && e.message ? String(e.message) : String(e || '') }),
  );
};
