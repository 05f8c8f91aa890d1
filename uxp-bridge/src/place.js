'use strict';
// Results going back into Photoshop: placed images (one history state each), clipped detail
// layers, raw pixels, and the masks that go with them.
//
// A result image is written to the plug-in's temporary folder and placed from there with
// Photoshop's own place command, rather than decoded here and written with putPixels:
// Photoshop decodes every PNG and JPEG form the services send (palette, 16-bit, progressive)
// natively and fast, a smart object comes straight out of the place, and the plug-in needs no
// image decoder of its own. Masks are the exception: they arrive as runs or as a grey PNG and
// go in with putLayerMask, so for them the small PNG reader of codec.js is enough.
const { imaging } = require('photoshop');
const ps = require('./ps.js');
const { constants } = ps;
const files = require('./files.js');
const { base64Decode, decodeMaskRuns, decodePng, imageKind, encodePngStored } = require('./codec.js');
const { fail, intParam, textParam, boolParam, numParam, rectParam, isObject, withSize } = require('./params.js');
const { hasUserMask } = require('./layers.js');

/** @typedef {import('./params.js').Params} Params */
/** @typedef {import('./ps.js').Doc} Doc */
/** @typedef {import('./ps.js').Layer} Layer */
/** @typedef {import('./ps.js').Rect} Rect */

/** @param {unknown} v @param {string} what */
function imageBytes(v, what) {
  if (typeof v !== 'string' || !v) throw fail('IMAGE_MISSING', '没有要贴回的' + what);
  const bytes = base64Decode(v);
  if (!bytes || !bytes.length) throw fail('IMAGE_INVALID', what + '不是有效的 Base64');
  const kind = imageKind(bytes);
  if (!kind) throw fail('IMAGE_INVALID', what + '不是 Photoshop 认得的图片（PNG、JPEG、WebP……）');
  return { bytes, kind };
}

/** @param {unknown} v */
function targetDoc(v) {
  if (typeof v !== 'number' || !Number.isInteger(v)) throw fail('INVALID_TARGET_DOC', '目标文档 id 必须是数字');
  const doc = ps.documentById(v);
  if (!doc) throw fail('SOURCE_DOCUMENT_CLOSED', '来源文档已关闭，无法传回');
  return doc;
}

/** @param {unknown} v */
function layerKindParam(v) {
  if (v === undefined || v === null || v === '') return 'smartObject';
  if (v !== 'smartObject' && v !== 'pixel') throw fail('INVALID_PARAMS', '图层类型只能是 smartObject 或 pixel');
  return v;
}

/**
 * Places `bytes` into the active document and fits the new layer to `rect` (its size when
 * there is none). The caller holds the modal scope and has activated the document.
 * @param {Doc} doc @param {{bytes: Uint8Array, kind: string}} image @param {Rect | undefined} rect
 * @param {string} kind @param {string} name
 */
async function placeImage(doc, image, rect, kind, name) {
  const { file, token } = await files.temporaryImage(image.bytes, image.kind);
  try {
    await ps.play([{
      _obj: 'placeEvent', null: { _path: token, _kind: 'local' },
      freeTransformCenterState: { _enum: 'quadCenterState', _value: 'QCSAverage' },
      offset: { _obj: 'offset', horizontal: { _unit: 'pixelsUnit', _value: 0 }, vertical: { _unit: 'pixelsUnit', _value: 0 } },
    }]);
  } finally {
    await files.removeQuietly(file);
  }
  const layer = doc.activeLayers.length ? doc.activeLayers[0] : null;
  if (!layer) throw fail('PLACE_FAILED', 'Photoshop 置入后没有新图层');
  if (rect) {
    const b = ps.layerBounds(layer);
    const bw = b.right - b.left, bh = b.bottom - b.top;
    const tw = rect.right - rect.left, th = rect.bottom - rect.top;
    if (bw > 0 && bh > 0 && (bw !== tw || bh !== th)) await layer.scale((100 * tw) / bw, (100 * th) / bh, constants.AnchorPosition.TOPLEFT);
    const now = ps.layerBounds(layer);
    if (now.left !== rect.left || now.top !== rect.top) await layer.translate(rect.left - now.left, rect.top - now.top);
  }
  if (kind === 'pixel') await layer.rasterize(constants.RasterizeType.ENTIRELAYER);
  layer.name = name;
  return layer;
}

/**
 * A grey mask of `rect`'s size whose edge fades in: the first `shrink` pixels from each
 * side hidden, then a ramp of `blur` pixels, both as percentages of the short side.
 * @param {number} w @param {number} h @param {{shrinkPercent?: unknown, blurPercent?: unknown}} f
 */
function featherMask(w, h, f) {
  const pct = (/** @type {unknown} */ v) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(50, Math.max(0, v)) : 0);
  const short = Math.min(w, h);
  const shrink = (short * pct(f.shrinkPercent)) / 100, blur = (short * pct(f.blurPercent)) / 100;
  const ramp = (/** @type {number} */ d) => (blur > 0 ? Math.min(1, Math.max(0, (d - shrink) / blur)) : d >= shrink ? 1 : 0);
  // Rounding keeps order, so round(255·min(a, b)) is the smaller of the two lines' own bytes:
  // each column and each row is worked out once (through float32, as the mask has always been).
  const col = new Uint8Array(w), rowv = new Uint8Array(h);
  for (let x = 0; x < w; x++) col[x] = Math.round(255 * Math.fround(ramp(Math.min(x + 0.5, w - x - 0.5))));
  for (let y = 0; y < h; y++) rowv[y] = Math.round(255 * Math.fround(ramp(Math.min(y + 0.5, h - y - 0.5))));
  // The columns rise to the middle and fall back as their mirror, so in a row of value r the
  // pixels below col are one middle run, [from[r], w - from[r]): a row is col copied with that
  // run filled.
  const half = (w + 1) >> 1;
  const from = new Int32Array(256);
  for (let v = 0, x = 0; v < 256; v++) {
    while (x < half && col[x] <= v) x++;
    from[v] = x;
  }
  const out = new Uint8Array(w * h);
  for (let y = 0, o = 0; y < h; y++, o += w) {
    const r = rowv[y];
    if (r === 0) continue;
    out.set(col, o);
    if (from[r] < w - from[r]) out.fill(r, o + from[r], o + w - from[r]);
  }
  return out;
}

/**
 * Bilinear resize of a grey mask, sampling at pixel centres.
 * @param {Uint8Array} src @param {number} sw @param {number} sh @param {number} dw @param {number} dh
 */
function resizeGrey(src, sw, sh, dw, dh) {
  if (sw === dw && sh === dh) return src;
  // The same sums in the same order as the per-pixel form, so the same bytes: the horizontal
  // blend of a source row is kept for every output row that reads it (all of them between two
  // source rows when enlarging), and each column's taps and weights are worked out once.
  const x0s = new Int32Array(dw), x1s = new Int32Array(dw), txs = new Float64Array(dw), uxs = new Float64Array(dw);
  for (let x = 0; x < dw; x++) {
    const fx = Math.max(0, Math.min(sw - 1, ((x + 0.5) * sw) / dw - 0.5));
    const x0 = Math.floor(fx);
    x0s[x] = x0; x1s[x] = Math.min(sw - 1, x0 + 1); txs[x] = fx - x0; uxs[x] = 1 - (fx - x0);
  }
  let top = new Float64Array(dw), bottom = new Float64Array(dw);
  let topRow = -1, bottomRow = -1;
  const blend = (/** @type {number} */ sy, /** @type {Float64Array} */ line) => {
    const o = sy * sw;
    for (let x = 0; x < dw; x++) line[x] = src[o + x0s[x]] * uxs[x] + src[o + x1s[x]] * txs[x];
  };
  const out = new Uint8Array(dw * dh);
  for (let y = 0, o = 0; y < dh; y++, o += dw) {
    const fy = Math.max(0, Math.min(sh - 1, ((y + 0.5) * sh) / dh - 0.5));
    const y0 = Math.floor(fy), y1 = Math.min(sh - 1, y0 + 1), ty = fy - y0, uy = 1 - ty;
    if (topRow !== y0) {
      if (bottomRow === y0) {
        const t = top; top = bottom; bottom = t;
        bottomRow = topRow; topRow = y0;
      } else {
        blend(y0, top); topRow = y0;
      }
    }
    if (bottomRow !== y1) { blend(y1, bottom); bottomRow = y1; }
    for (let x = 0; x < dw; x++) out[o + x] = roundHalfUp(top[x] * uy + bottom[x] * ty);
  }
  return out;
}

/**
 * Math.round of a blend of bytes (0 ≤ v < 2³¹), without the call that took most of a resize's
 * time: v + 0.5 is exact or rounds to the same whole number for every such v but the one
 * double just below a half, whose sum rounds up to 1.
 * @param {number} v
 */
function roundHalfUp(v) {
  return v === 0.49999999999999994 ? 0 : (v + 0.5) | 0;
}

/**
 * Gives the active layer a user mask ("hideAll" hides what lies outside `rect`) and writes
 * `grey` into it at `rect`.
 * @param {Doc} doc @param {Layer} layer @param {Rect} rect @param {Uint8Array} grey @param {'revealAll' | 'hideAll'} outside
 */
async function writeMask(doc, layer, rect, grey, outside) {
  const w = rect.right - rect.left, h = rect.bottom - rect.top;
  if (!(await hasUserMask(doc, layer))) {
    await ps.play([
      { _obj: 'select', _target: ps.layerRef(layer.id), makeVisible: false },
      { _obj: 'make', new: { _class: 'channel' }, at: { _ref: 'channel', _enum: 'channel', _value: 'mask' }, using: { _enum: 'userMaskEnabled', _value: outside } },
    ]);
  }
  const imageData = await imaging.createImageDataFromBuffer(grey, { width: w, height: h, components: 1, chunky: true, colorSpace: 'Grayscale' });
  try {
    await imaging.putLayerMask({ documentID: doc.id, layerID: layer.id, imageData, targetBounds: { left: rect.left, top: rect.top, width: w, height: h } });
  } finally {
    await imageData.dispose();
  }
}

/** @param {Record<string, unknown>} item @param {Rect} rect @returns {Uint8Array | null} */
function runsMask(item, rect) {
  if (item.maskRle === undefined || item.maskRle === null || item.maskRle === '') return null;
  const mw = intParam(item, 'maskWidth', { required: true, min: 1, text: false });
  const mh = intParam(item, 'maskHeight', { required: true, min: 1, text: false });
  const code = typeof item.maskRle === 'string' ? base64Decode(item.maskRle) : null;
  const grey = code ? decodeMaskRuns(code, /** @type {number} */ (mw) * /** @type {number} */ (mh)) : null;
  if (!grey) throw fail('MASK_INVALID', '蒙版数据和它的宽高对不上');
  return resizeGrey(grey, /** @type {number} */ (mw), /** @type {number} */ (mh), rect.right - rect.left, rect.bottom - rect.top);
}

/** @param {Uint8Array} a @param {Uint8Array} b */
function multiply(a, b) {
  const out = new Uint8Array(a.length);
  // round(p / 255) for every product p of two bytes (0…65,025), in integers: no product lies
  // halfway, and (q + (q >> 8)) >> 8 with q = p + 128 lands on the nearest whole for all of them.
  for (let i = 0; i < a.length; i++) {
    const q = a[i] * b[i] + 128;
    out[i] = (q + (q >> 8)) >> 8;
  }
  return out;
}

/** @param {unknown} f */
function featherOn(f) {
  return isObject(f) && /** @type {Record<string, unknown>} */ (f).enabled === true ? /** @type {Record<string, unknown>} */ (f) : null;
}

/**
 * One result into one document as one history state.
 * @param {Doc} doc @param {Record<string, unknown>} item @param {Rect | undefined} rect @param {unknown} feather
 * @param {string} history
 */
async function placeOne(doc, item, rect, feather, history) {
  const image = imageBytes(item.imageBase64, '图片');
  const kind = layerKindParam(item.layerType);
  const name = (textParam(item, 'name', { max: 255 }) || '').trim() || '晴岚画匣结果';
  const mask = rect ? runsMask(item, rect) : null;
  const fe = rect ? featherOn(feather) : null;
  return ps.modal(history, doc, async () => {
    const before = ps.activate(doc);
    const layer = await placeImage(doc, image, rect, kind, name);
    if (rect && (mask || fe)) {
      const w = rect.right - rect.left, h = rect.bottom - rect.top;
      const soft = fe ? featherMask(w, h, fe) : null;
      await writeMask(doc, layer, rect, mask && soft ? multiply(mask, soft) : /** @type {Uint8Array} */ (mask || soft), 'hideAll');
    }
    ps.restoreActive(before);
    return layer;
  });
}

/** @param {Params} p */
async function place(p) {
  const doc = targetDoc(p.targetDocId);
  const rect = rectParam(p.targetSelection, 'targetSelection');
  const layer = await placeOne(doc, p, rect, p.feather, '晴岚画匣 · 贴回结果');
  return { layerId: layer.id, docId: doc.id };
}

/** @param {Params} p */
async function placeBatch(p) {
  const doc = targetDoc(p.targetDocId);
  const items = Array.isArray(p.items) ? p.items : null;
  if (!items || !items.length) throw fail('INVALID_PARAMS', '参数 items 应为非空列表');
  // Every item is checked before the first is placed: a broken fourth image must not leave
  // three layers behind a failure.
  const prepared = items.map((raw, i) => {
    if (!isObject(raw)) throw fail('INVALID_PARAMS', '第 ' + (i + 1) + ' 张的参数不是对象');
    const item = /** @type {Record<string, unknown>} */ (raw);
    if (item.targetDocId !== undefined && item.targetDocId !== doc.id) throw fail('INVALID_TARGET_DOC', '第 ' + (i + 1) + ' 张要去的文档和这一批不同');
    imageBytes(item.imageBase64, '第 ' + (i + 1) + ' 张图片');
    layerKindParam(item.layerType);
    const rect = rectParam(item.selection, 'items[' + i + '].selection');
    if (rect) runsMask(item, rect);
    return { item, rect };
  });
  const layerIds = [];
  for (let i = 0; i < prepared.length; i++) {
    const { item, rect } = prepared[i];
    try {
      const layer = await placeOne(doc, item, rect, p.feather, prepared.length > 1 ? '晴岚画匣 · 贴回第 ' + (i + 1) + ' 张' : '晴岚画匣 · 贴回结果');
      layerIds.push(layer.id);
    } catch (e) {
      const err = /** @type {{code?: string, message?: string}} */ (e || {});
      throw fail(err.code || 'PLACE_FAILED', '第 ' + (i + 1) + ' 张没贴上（前 ' + i + ' 张已贴好）：' + String(err.message || e), { layerIds });
    }
  }
  return { layerIds, docId: doc.id };
}

/** @param {Params} p */
async function placeClipped(p) {
  const doc = targetDoc(p.targetDocId);
  const baseId = intParam(p, 'targetLayerId', { required: true, text: false });
  const base = ps.layerById(doc, /** @type {number} */ (baseId));
  if (!base) throw fail('LAYER_NOT_FOUND', '找不到图层');
  const image = imageBytes(p.imageBase64, '图片');
  const kind = layerKindParam(p.layerType);
  const rect = rectParam(p.targetSelection, 'targetSelection');
  const name = (textParam(p, 'name', { max: 255 }) || '').trim() || '晴岚画匣细节';
  const blend = textParam(p, 'blendMode');
  /** @type {Record<string, unknown>} */
  const data = { docId: doc.id };
  await ps.modal('晴岚画匣 · 贴回（剪切蒙版）', doc, async () => {
    const before = ps.activate(doc);
    const layer = await placeImage(doc, image, rect, kind, name);
    data.layerId = layer.id;
    layer.move(base, constants.ElementPlacement.PLACEBEFORE);
    data.moved = true;
    try {
      layer.isClippingMask = true;
      data.clipped = layer.isClippingMask === true;
    } catch (e) {
      // Still a layer of its own: the page tells the user, who can delete it.
      data.clipped = false;
      data.modalError = String(e && /** @type {Error} */ (e).message || e);
    }
    if (blend !== undefined) {
      const mode = Object.values(constants.BlendMode).find((m) => m === blend);
      try {
        if (!mode) throw new Error('unknown');
        layer.blendMode = mode;
        data.blendApplied = String(layer.blendMode) === blend;
      } catch (_) {
        data.blendApplied = false;
      }
    }
    ps.restoreActive(before);
  });
  return data;
}

/** @param {Params} p */
async function putPixels(p) {
  const docId = intParam(p, 'docId');
  const doc = docId === undefined ? ps.requireActive() : ps.documentById(docId);
  if (!doc) throw fail('NO_DOCUMENT', '文档已经关掉了');
  const width = intParam(p, 'width', { required: true, min: 1, text: false });
  const height = intParam(p, 'height', { required: true, min: 1, text: false });
  const left = intParam(p, 'left', { text: false }) || 0, top = intParam(p, 'top', { text: false }) || 0;
  const rgba = typeof p.rgba === 'string' ? base64Decode(p.rgba) : null;
  if (!rgba) throw fail('BAD_PIXELS', '像素数据不是 Base64');
  if (rgba.length !== /** @type {number} */ (width) * /** @type {number} */ (height) * 4) throw fail('BAD_PIXELS', '像素数和宽高对不上');
  const kind = layerKindParam(p.layerType);
  const name = (textParam(p, 'name', { max: 255 }) || '').trim() || '晴岚画匣像素';
  const layer = await ps.modal('晴岚画匣 · 贴回像素', doc, async () => {
    const before = ps.activate(doc);
    const made = await doc.createPixelLayer({ name });
    if (!made) throw fail('PS_FAILED', 'Photoshop 没有建出新图层');
    const imageData = await imaging.createImageDataFromBuffer(rgba, { width: /** @type {number} */ (width), height: /** @type {number} */ (height), components: 4, chunky: true, colorSpace: 'RGB' });
    try {
      await imaging.putPixels({ documentID: doc.id, layerID: made.id, imageData, targetBounds: { left, top, width: /** @type {number} */ (width), height: /** @type {number} */ (height) }, replace: true });
    } finally {
      await imageData.dispose();
    }
    if (kind === 'smartObject') await ps.play([{ _obj: 'newPlacedLayer' }]);
    const now = doc.activeLayers.length ? doc.activeLayers[0] : made;
    ps.restoreActive(before);
    return now;
  });
  return { layerId: layer.id, docId: doc.id };
}

/** @param {Params} p */
async function applyMask(p) {
  const { doc, layer } = requireLayerOf(p);
  const rect = rectParam(p.selection, 'selection') || ps.layerBounds(layer);
  const grey = runsMask(p, rect);
  if (!grey) throw fail('MASK_INVALID', '没有蒙版数据');
  await ps.modal('晴岚画匣 · 替换图层蒙版', doc, async () => {
    const before = ps.activate(doc);
    await writeMask(doc, layer, rect, grey, 'hideAll');
    ps.restoreActive(before);
  });
  return { ok: true, layerId: layer.id, docId: doc.id };
}

/** @param {Params} p */
function requireLayerOf(p) {
  const id = intParam(p, 'layerId', { required: true });
  return ps.requireLayer(/** @type {number} */ (id), intParam(p, 'docId'));
}

/**
 * A grey mask from an alpha PNG: its alpha where it has one, else its grey (or red) value,
 * fitted to the rectangle.
 * @param {unknown} v @param {Rect} rect @param {string} what
 */
function alphaMask(v, rect, what) {
  const { bytes, kind } = imageBytes(v, what);
  if (kind !== 'png') throw fail('MASK_INVALID', what + '要是 PNG');
  let png;
  try { png = decodePng(bytes); } catch (e) { throw fail('MASK_INVALID', what + '读不出来：' + String(e && /** @type {Error} */ (e).message || e)); }
  return resizeGrey(maskChannel(png.pixels, png.width * png.height, png.channels), png.width, png.height, rect.right - rect.left, rect.bottom - rect.top);
}

/**
 * The channel a mask is read from: alpha where the PNG has one, else its first.
 * @param {Uint8Array} pixels @param {number} n @param {number} c
 */
function maskChannel(pixels, n, c) {
  if (c === 1) return pixels.length === n ? pixels : pixels.slice(0, n);
  const grey = new Uint8Array(n);
  for (let i = 0, j = c === 2 || c === 4 ? c - 1 : 0; i < n; i++, j += c) grey[i] = pixels[j];
  return grey;
}

/** @param {Params} p */
function stampDoc(p) {
  const docId = intParam(p, 'docId');
  const doc = docId === undefined ? ps.requireActive() : ps.documentById(docId);
  if (!doc) throw fail('DOCUMENT_NOT_FOUND', '找不到要盖印的文档');
  if (boolParam(p, 'strictTarget') && docId === undefined) throw fail('INVALID_TARGET_DOC', '没说要盖印哪个文档');
  const rect = rectParam(p.selection, 'selection');
  if (!rect) throw fail('NO_SELECTION', '没有给出蒙版所在的选区');
  const area = ps.onCanvas(doc, rect);
  if (!area) throw fail('NO_SELECTION', '蒙版所在的选区在画布外面');
  return { doc, rect: area, full: rect };
}

/** @param {Doc} doc @param {string} name */
async function stampVisible(doc, name) {
  await ps.play([{ _obj: 'mergeVisible', duplicate: true }]);
  const layer = doc.activeLayers.length ? doc.activeLayers[0] : null;
  if (!layer) throw fail('PS_FAILED', 'Photoshop 盖印后没有新图层');
  layer.name = name;
  return layer;
}

/** The part of `grey` (sized to `full`) that lies in `area`. */
/** @param {Uint8Array} grey @param {Rect} full @param {Rect} area */
function cropGrey(grey, full, area) {
  const fw = full.right - full.left, w = area.right - area.left, h = area.bottom - area.top;
  if (fw === w && full.bottom - full.top === h) return grey;
  const out = new Uint8Array(w * h);
  for (let y = 0; y < h; y++) out.set(grey.subarray((y + area.top - full.top) * fw + (area.left - full.left), (y + area.top - full.top) * fw + (area.left - full.left) + w), y * w);
  return out;
}

/** @param {Params} p */
async function applyStamp(p) {
  const { doc, rect, full } = stampDoc(p);
  const grey = cropGrey(alphaMask(p.alphaBase64, full, '蒙版图'), full, rect);
  const name = (textParam(p, 'layerName', { max: 255 }) || '').trim() || '蒙版';
  const layer = await ps.modal('晴岚画匣 · 盖印并加蒙版', doc, async () => {
    const before = ps.activate(doc);
    const stamp = await stampVisible(doc, name);
    await writeMask(doc, stamp, rect, grey, 'hideAll');
    ps.restoreActive(before);
    return stamp;
  });
  return { layerId: layer.id, docId: doc.id };
}

/** @param {Params} p */
async function applyGroup(p) {
  const { doc, rect, full } = stampDoc(p);
  const parts = Array.isArray(p.parts) ? p.parts : [];
  if (!parts.length) throw fail('INVALID_PARAMS', '没有要做的部位');
  const masks = parts.map((raw, i) => {
    const part = isObject(raw) ? /** @type {Record<string, unknown>} */ (raw) : {};
    const name = (textParam(part, 'name', { max: 120 }) || '').trim() || '部位 ' + (i + 1);
    return { name, grey: cropGrey(alphaMask(part.alphaBase64, full, '「' + name + '」的蒙版图'), full, rect) };
  });
  const groupName = (textParam(p, 'groupName', { max: 255 }) || '').trim() || '部位';
  const made = await ps.modal('晴岚画匣 · 按部位建组', doc, async () => {
    const before = ps.activate(doc);
    const stamp = await stampVisible(doc, masks[0].name);
    /** @type {Layer[]} */
    const layers = [stamp];
    for (let i = 1; i < masks.length; i++) {
      const copy = await stamp.duplicate(stamp, constants.ElementPlacement.PLACEBEFORE, masks[i].name);
      if (!copy) throw fail('PS_FAILED', 'Photoshop 没能复制盖印层');
      layers.push(copy);
    }
    for (let i = 0; i < masks.length; i++) await writeMask(doc, layers[i], rect, masks[i].grey, 'hideAll');
    const group = await doc.groupLayers(layers);
    if (!group) throw fail('PS_FAILED', 'Photoshop 没有建出图层组');
    group.name = groupName;
    ps.restoreActive(before);
    return { group, layers };
  });
  return { count: made.layers.length, names: masks.map((m) => m.name), groupName, groupId: made.group.id, layerIds: made.layers.map((l) => l.id), docId: doc.id };
}

/** 「应用抠像蒙版」 on a layer that is already there. @param {Params} p */
async function mattingApplyMask(p) {
  const { doc, layer } = requireLayerOf(p);
  const rect = rectParam(p.selection, 'selection') || ps.layerBounds(layer);
  const grey = alphaMask(p.alphaBase64, rect, '蒙版图');
  await ps.modal('晴岚画匣 · 应用抠像蒙版', doc, async () => {
    const before = ps.activate(doc);
    await writeMask(doc, layer, rect, grey, 'hideAll');
    ps.restoreActive(before);
  });
  return { ok: true, layerId: layer.id, docId: doc.id };
}

/** 「应用羽化蒙版」: a feathered edge over the layer's own bounds. @param {Params} p */
async function featherLayer(p) {
  const { doc, layer } = requireLayerOf(p);
  const rect = rectParam(p.selection, 'selection') || ps.layerBounds(layer);
  const shrinkPercent = numParam(p, 'shrinkPercent', { min: 0, max: 50 });
  const blurPercent = numParam(p, 'blurPercent', { min: 0, max: 50 });
  const grey = featherMask(rect.right - rect.left, rect.bottom - rect.top, { shrinkPercent: shrinkPercent === undefined ? 1 : shrinkPercent, blurPercent: blurPercent === undefined ? 1.5 : blurPercent });
  await ps.modal('晴岚画匣 · 应用羽化蒙版', doc, async () => {
    const before = ps.activate(doc);
    await writeMask(doc, layer, rect, grey, 'hideAll');
    ps.restoreActive(before);
  });
  return { ok: true, layerId: layer.id, docId: doc.id, selection: withSize(rect) };
}

const FRAME_COLORS = [[230, 57, 70], [42, 157, 143], [233, 196, 106], [69, 123, 157], [244, 162, 97], [131, 56, 236]];

/** A translucent box with a solid border, `w`×`h`, as RGBA. @param {number} w @param {number} h @param {number[]} c */
function boxPixels(w, h, c) {
  const out = new Uint8Array(w * h * 4);
  const edge = Math.max(2, Math.round(Math.min(w, h) / 100));
  if (!w || !h) return out;
  // Only two kinds of row: wholly border, or border at the two ends; each is made once.
  const solid = new Uint8Array(w * 4), inner = new Uint8Array(w * 4);
  for (let x = 0, o = 0; x < w; x++, o += 4) {
    solid[o] = inner[o] = c[0]; solid[o + 1] = inner[o + 1] = c[1]; solid[o + 2] = inner[o + 2] = c[2];
    solid[o + 3] = 255; inner[o + 3] = x < edge || x >= w - edge ? 255 : 102;
  }
  for (let y = 0; y < h; y++) out.set(y < edge || y >= h - edge ? solid : inner, y * w * 4);
  return out;
}

/**
 * One layer per rectangle, each a translucent box with its label as the layer name, all in a
 * new group at the top.
 * @param {Doc} doc @param {Array<{rect: Rect, label: string}>} boxes @param {string} groupName
 */
async function drawBoxes(doc, boxes, groupName) {
  const before = ps.activate(doc);
  /** @type {Layer[]} */
  const layers = [];
  for (let i = 0; i < boxes.length; i++) {
    const { rect, label } = boxes[i];
    const layer = await doc.createPixelLayer({ name: label });
    if (!layer) throw fail('PS_FAILED', 'Photoshop 没有建出新图层');
    const w = rect.right - rect.left, h = rect.bottom - rect.top;
    const imageData = await imaging.createImageDataFromBuffer(boxPixels(w, h, FRAME_COLORS[i % FRAME_COLORS.length]), { width: w, height: h, components: 4, chunky: true, colorSpace: 'RGB' });
    try {
      await imaging.putPixels({ documentID: doc.id, layerID: layer.id, imageData, targetBounds: { left: rect.left, top: rect.top, width: w, height: h }, replace: true });
    } finally {
      await imageData.dispose();
    }
    layers.push(layer);
  }
  const group = layers.length ? await doc.groupLayers(layers) : await doc.createLayerGroup({ name: groupName });
  if (!group) throw fail('PS_FAILED', 'Photoshop 没有建出图层组');
  group.name = groupName;
  ps.restoreActive(before);
  return { group, layers };
}

/** @param {Params} p */
async function regionsFrame(p) {
  const docId = intParam(p, 'docId', { required: true });
  const doc = ps.documentById(/** @type {number} */ (docId));
  if (!doc) throw fail('DOCUMENT_NOT_FOUND', '找不到要标框的文档');
  const pieces = Array.isArray(p.pieces) ? p.pieces : [];
  if (!pieces.length) throw fail('INVALID_PARAMS', '没有要标出的块');
  const boxes = pieces.map((raw, i) => {
    const piece = isObject(raw) ? /** @type {Record<string, unknown>} */ (raw) : {};
    const rect = ps.onCanvas(doc, /** @type {Rect} */ (rectParam(piece.selection, 'pieces[' + i + '].selection')));
    if (!rect) throw fail('REGION_OUTSIDE', '第 ' + (i + 1) + ' 块在画布外面');
    return { rect, label: (textParam(piece, 'label', { max: 120 }) || '').trim() || String(i + 1) };
  });
  const groupName = (textParam(p, 'groupName', { max: 255 }) || '').trim() || '分块框架';
  const made = await ps.modal('晴岚画匣 · 标出分块', doc, async () => drawBoxes(doc, boxes, groupName));
  return { docId: doc.id, groupId: made.group.id, layerIds: made.layers.map((l) => l.id) };
}

// The plain per-pixel forms of the mask and box loops above, kept as the reference the fast
// ones are tested and measured against; nothing on the placement path calls them.

/**
 * A grey mask of `rect`'s size whose edge fades in: the first `shrink` pixels from each
 * side hidden, then a ramp of `blur` pixels, both as percentages of the short side.
 * @param {number} w @param {number} h @param {{shrinkPercent?: unknown, blurPercent?: unknown}} f
 */
function featherMaskReference(w, h, f) {
  const pct = (/** @type {unknown} */ v) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(50, Math.max(0, v)) : 0);
  const short = Math.min(w, h);
  const shrink = (short * pct(f.shrinkPercent)) / 100, blur = (short * pct(f.blurPercent)) / 100;
  const ramp = (/** @type {number} */ d) => (blur > 0 ? Math.min(1, Math.max(0, (d - shrink) / blur)) : d >= shrink ? 1 : 0);
  const col = new Float32Array(w), rowv = new Float32Array(h);
  for (let x = 0; x < w; x++) col[x] = ramp(Math.min(x + 0.5, w - x - 0.5));
  for (let y = 0; y < h; y++) rowv[y] = ramp(Math.min(y + 0.5, h - y - 0.5));
  const out = new Uint8Array(w * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) out[y * w + x] = Math.round(255 * Math.min(col[x], rowv[y]));
  return out;
}

/** @param {Uint8Array} src @param {number} sw @param {number} sh @param {number} dw @param {number} dh */
function resizeGreyReference(src, sw, sh, dw, dh) {
  if (sw === dw && sh === dh) return src;
  const out = new Uint8Array(dw * dh);
  for (let y = 0; y < dh; y++) {
    const fy = Math.max(0, Math.min(sh - 1, ((y + 0.5) * sh) / dh - 0.5));
    const y0 = Math.floor(fy), y1 = Math.min(sh - 1, y0 + 1), ty = fy - y0;
    for (let x = 0; x < dw; x++) {
      const fx = Math.max(0, Math.min(sw - 1, ((x + 0.5) * sw) / dw - 0.5));
      const x0 = Math.floor(fx), x1 = Math.min(sw - 1, x0 + 1), tx = fx - x0;
      const top = src[y0 * sw + x0] * (1 - tx) + src[y0 * sw + x1] * tx;
      const bottom = src[y1 * sw + x0] * (1 - tx) + src[y1 * sw + x1] * tx;
      out[y * dw + x] = Math.round(top * (1 - ty) + bottom * ty);
    }
  }
  return out;
}

/** @param {Uint8Array} a @param {Uint8Array} b */
function multiplyReference(a, b) {
  const out = new Uint8Array(a.length);
  for (let i = 0; i < a.length; i++) out[i] = Math.round((a[i] * b[i]) / 255);
  return out;
}

/** @param {Uint8Array} pixels @param {number} n @param {number} c */
function maskChannelReference(pixels, n, c) {
  const grey = new Uint8Array(n);
  const useAlpha = c === 2 || c === 4;
  for (let i = 0; i < n; i++) grey[i] = pixels[i * c + (useAlpha ? c - 1 : 0)];
  return grey;
}

/** A translucent box with a solid border, `w`×`h`, as RGBA. @param {number} w @param {number} h @param {number[]} c */
function boxPixelsReference(w, h, c) {
  const out = new Uint8Array(w * h * 4);
  const edge = Math.max(2, Math.round(Math.min(w, h) / 100));
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const o = (y * w + x) * 4;
    const border = x < edge || y < edge || x >= w - edge || y >= h - edge;
    out[o] = c[0]; out[o + 1] = c[1]; out[o + 2] = c[2]; out[o + 3] = border ? 255 : 102;
  }
  return out;
}

module.exports = {
  place, placeBatch, placeClipped, putPixels, applyMask, applyStamp, applyGroup, mattingApplyMask, featherLayer, regionsFrame,
  drawBoxes, placeImage, featherMask, imageBytes, encodePngStored,
  // For the plug-in's tests and benchmarks: the mask loops and their references.
  resizeGrey, roundHalfUp, multiply, maskChannel, boxPixels,
  featherMaskReference, resizeGreyReference, multiplyReference, maskChannelReference, boxPixelsReference,
};
