'use strict';
// Reading pixels out of Photoshop: the selection capture (raw pixels, one image), the
// document views the image tools read (PNG), the canvas thumbnail (JPEG) and the picture the
// retouch-trace review checks.
const { imaging } = require('photoshop');
const ps = require('./ps.js');
const { fail, intParam, boolParam, rectParam, isObject, withSize } = require('./params.js');
const { base64EncodeBytes, encodePngStored } = require('./codec.js');
const { AsciiText } = require('./wire.js');

/** @typedef {import('./ps.js').Rect} Rect */
/** @typedef {import('./params.js').Params} Params */

/**
 * The composite of `doc` inside `bounds`, its long side at most `maxEdge` (never enlarged),
 * as 8-bit interleaved pixels. `matte` lays a transparent document over white (3 components);
 * without it a document with transparency keeps its alpha (4 components).
 * @param {import('./ps.js').Doc} doc @param {Rect} bounds @param {number} maxEdge @param {boolean} matte
 */
async function readComposite(doc, bounds, maxEdge, matte) {
  const w = bounds.right - bounds.left, h = bounds.bottom - bounds.top;
  const scale = maxEdge > 0 ? Math.min(1, maxEdge / Math.max(w, h)) : 1;
  const targetSize = { width: Math.max(1, Math.round(w * scale)), height: Math.max(1, Math.round(h * scale)) };
  const got = await imaging.getPixels({
    documentID: doc.id, sourceBounds: bounds, targetSize, componentSize: 8, colorSpace: 'RGB', applyAlpha: matte,
  });
  const image = got.imageData;
  try {
    const data = await image.getData({ chunky: true });
    const pixels = data instanceof Uint8Array ? data : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    if (pixels.length !== image.width * image.height * image.components) throw fail('CAPTURE_FAILED', 'Photoshop 交回的像素数和宽高对不上');
    return { width: image.width, height: image.height, components: image.components, pixels };
  } finally {
    await image.dispose();
  }
}

/**
 * A PNG of the pixels as Base64 for an answer, kept as character codes (src/wire.js).
 * @param {number} w @param {number} h @param {number} c @param {Uint8Array} px
 */
function pngText(w, h, c, px) {
  return new AsciiText(base64EncodeBytes(encodePngStored(w, h, c, px)));
}

/** @param {Params} p @param {import('./ps.js').Doc} doc */
function captureBounds(p, doc) {
  const full = boolParam(p, 'allowFullCanvas') || boolParam(p, 'fullCanvasIfNoSelection') || false;
  const sel = ps.selectionBounds(doc);
  if (!sel && !full) throw fail('NO_SELECTION', '未检测到选区：先在画布上框一块（或打开「用整张图」）');
  const selection = sel || { left: 0, top: 0, right: doc.width, bottom: doc.height };
  const area = ps.onCanvas(doc, selection);
  if (!area) throw fail('NO_SELECTION', '选区在画布外面：先在画布上框一块（或打开「用整张图」）');
  return { selection, area, hasSelection: !!sel };
}

/**
 * The selection's visible pixels as one raw image. The anti-truncation turn of the
 * generation modes is the program's; the plug-in sends the pixels as they are.
 * @param {Params} p
 */
async function readSelection(p) {
  const doc = ps.requireActive();
  intParam(p, 'antiMode', { min: 0, max: 2 });
  const maxResolution = intParam(p, 'maxResolution', { min: 0 }) || 0;
  const { selection, area, hasSelection } = captureBounds(p, doc);
  const img = await readComposite(doc, area, maxResolution, false);
  const now = Date.now();
  const data = {
    docId: doc.id, docName: doc.title, selection: withSize(selection),
    width: img.width, height: img.height, pixelWidth: img.width, pixelHeight: img.height,
    docWidth: doc.width, docHeight: doc.height, hasSelection,
    captureId: 'cap-' + now.toString(36) + '-' + doc.id, capturedAt: now,
  };
  return { data, img };
}

/** @param {Params} p */
async function captureSelection(p) {
  const { data, img } = await readSelection(p);
  return Object.assign(data, { pixels: { width: img.width, height: img.height, components: img.components, base64: new AsciiText(base64EncodeBytes(img.pixels)) } });
}

/**
 * The turn of the anti-truncation modes, for the previous generation's capture actions only:
 * per pixel s = max + min and each channel becomes s minus itself; mode 2 also flips the rows.
 * @param {Uint8Array} px @param {number} width @param {number} height @param {number} c @param {number} mode
 */
function antiTurned(px, width, height, c, mode) {
  const out = new Uint8Array(px.length);
  for (let i = 0; i < px.length; i += c) {
    const r = px[i], g = px[i + 1], b = px[i + 2];
    const s = Math.max(r, g, b) + Math.min(r, g, b);
    out[i] = s - r; out[i + 1] = s - g; out[i + 2] = s - b;
    if (c === 4) out[i + 3] = px[i + 3];
  }
  if (mode !== 2) return out;
  const stride = width * c, flipped = new Uint8Array(out.length);
  for (let y = 0; y < height; y++) flipped.set(out.subarray(y * stride, (y + 1) * stride), (height - 1 - y) * stride);
  return flipped;
}

/**
 * The capture in the form of plug-in 1.9.4, which the previous generation's action names
 * (captureRefImage, recaptureRefImage, captureForChat) still get: the picture as PNG texts,
 * the sent one turned as antiMode asks.
 * @param {Params} p
 */
async function captureSelectionPng(p) {
  const { data, img } = await readSelection(p);
  const mode = intParam(p, 'antiMode', { min: 0, max: 2 }) || 0;
  const px = img.pixels;
  const source = pngText(img.width, img.height, img.components, px);
  const sent = mode === 1 || mode === 2 ? pngText(img.width, img.height, img.components, antiTurned(px, img.width, img.height, img.components, mode)) : source;
  return Object.assign(data, { mime: 'image/png', imageBase64: sent, inputImageBase64: sent, sourceImageBase64: source });
}

/**
 * A document (or a region of it) as a PNG for the image tools: given a document id it reads
 * that document, else the front one and, without a region, its current selection.
 * @param {Params} p @param {number} defaultEdge
 */
async function regionImage(p, defaultEdge) {
  const docId = intParam(p, 'docId');
  const doc = docId === undefined ? ps.requireActive() : ps.documentById(docId);
  if (!doc) throw fail('DOCUMENT_NOT_FOUND', '找不到要读取的文档（可能已经关了）');
  const expected = p.expected;
  if (isObject(expected)) {
    const e = /** @type {Record<string, unknown>} */ (expected);
    const now = { id: doc.id, name: doc.title, width: doc.width, height: doc.height };
    if (Object.entries(now).some(([k, v]) => k in e && e[k] !== v)) throw fail('DOCUMENT_CHANGED', '文档已更名或改变尺寸');
  }
  const asked = rectParam(p.selection || p.region, p.selection ? 'selection' : 'region');
  const current = docId === undefined ? ps.selectionBounds(doc) : null;
  const region = asked || current || { left: 0, top: 0, right: doc.width, bottom: doc.height };
  const area = ps.onCanvas(doc, region);
  if (!area) throw fail('REGION_OUTSIDE', '要读取的区域在画布外面');
  const edge = intParam(p, 'maxEdge', { min: 1 }) || defaultEdge;
  const img = await readComposite(doc, area, edge, true);
  return {
    doc, area,
    data: {
      docId: doc.id, docName: doc.title, mime: 'image/png', width: img.width, height: img.height,
      docWidth: doc.width, docHeight: doc.height, selection: withSize(area),
      imageBase64: pngText(img.width, img.height, img.components, img.pixels),
    },
  };
}

/** @param {Params} p */
async function regionsCapture(p) {
  return (await regionImage(p, 512)).data;
}

/** @param {Params} p */
async function assistantCapture(p) {
  const r = await regionImage(Object.assign({}, p, { selection: undefined }), 1536);
  /** @type {Record<string, unknown>} */
  const data = Object.assign({ capturedAt: new Date().toISOString() }, r.data);
  if (p.region !== undefined && p.region !== null) {
    data.region = { left: r.area.left, top: r.area.top, right: r.area.right, bottom: r.area.bottom };
  }
  return data;
}

/** @param {Params} p */
async function canvasThumb(p) {
  const docId = intParam(p, 'docId');
  const doc = docId === undefined ? ps.requireActive() : ps.documentById(docId);
  if (!doc) throw fail('DOCUMENT_NOT_FOUND', '找不到要读取的文档（可能已经关了）');
  const edge = intParam(p, 'maxEdge', { min: 16, max: 4096 }) || 512;
  const whole = { left: 0, top: 0, right: doc.width, bottom: doc.height };
  const w = doc.width, h = doc.height;
  const scale = Math.min(1, edge / Math.max(w, h));
  const got = await imaging.getPixels({
    documentID: doc.id, sourceBounds: whole, componentSize: 8, colorSpace: 'RGB', applyAlpha: true,
    targetSize: { width: Math.max(1, Math.round(w * scale)), height: Math.max(1, Math.round(h * scale)) },
  });
  try {
    const jpeg = await imaging.encodeImageData({ imageData: got.imageData, base64: true });
    return { base64: String(jpeg), mime: 'image/jpeg', docId: doc.id, width: got.imageData.width, height: got.imageData.height };
  } finally {
    await got.imageData.dispose();
  }
}

// The retouch-trace review reads the front document once and later marks what it found on
// exactly that state of it; the token remembers which state that was.
/** @type {Map<string, {docId: number, historyId: number, expiresAt: number}>} */
const seamTokens = new Map();

/** @param {Params} p */
async function seamCapture(p) {
  const doc = ps.requireActive();
  const edge = intParam(p, 'maxEdge', { min: 64 }) || 3200;
  const expiresAt = typeof p.expiresAt === 'number' ? p.expiresAt : Date.now() + 60000;
  const whole = { left: 0, top: 0, right: doc.width, bottom: doc.height };
  const img = await readComposite(doc, whole, edge, true);
  const historyId = ps.historyStateId(doc);
  const token = 'seam-' + doc.id + '-' + historyId + '-' + Date.now().toString(36) + '-' + Math.floor(Math.random() * 1e9).toString(36);
  seamTokens.set(token, { docId: doc.id, historyId, expiresAt });
  if (seamTokens.size > 64) seamTokens.delete(seamTokens.keys().next().value || '');
  return {
    docId: doc.id, docName: doc.title, docWidth: doc.width, docHeight: doc.height, historyId,
    width: img.width, height: img.height, imageBase64: pngText(img.width, img.height, img.components, img.pixels),
    token,
  };
}

module.exports = { captureSelection, captureSelectionPng, antiTurned, regionsCapture, assistantCapture, canvasThumb, seamCapture, seamTokens, readComposite };
