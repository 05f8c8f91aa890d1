// Masks drawn in the page from shapes and SVG paths in document pixels. Size and target rectangle
// come from one computation, so a mask can never be stretched over the canvas by a missing selection.
(function (root) {
  'use strict';

  const MAX_SIDE = 4096;
  const MAX_SHAPES = 64;
  const MAX_POINTS = 4000;

  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const fin = (v) => typeof v === 'number' && Number.isFinite(v);
  const fail = (code, message) => Object.assign(new Error(message), { code });
  const shapeFail = (i, what) => fail('MASK_SHAPE_INVALID', '第 ' + (i + 1) + ' 个' + what);

  function validateShape(shape, index) {
    if (!isObject(shape)) throw shapeFail(index, '形状不是对象');
    const kind = (text(shape.kind) || (Array.isArray(shape.points) ? 'polygon' : shape.cx !== undefined ? 'ellipse' : 'rect')).toLowerCase();
    const hole = shape.hole === true;
    if (kind === 'polygon') {
      const pts = Array.isArray(shape.points) ? shape.points : [];
      if (pts.length < 3) throw shapeFail(index, '多边形至少 3 个点');
      if (pts.length > MAX_POINTS) throw shapeFail(index, '多边形点太多（上限 ' + MAX_POINTS + '）');
      if (!pts.every((p) => Array.isArray(p) && p.length >= 2 && fin(p[0]) && fin(p[1]))) throw shapeFail(index, '多边形里有不是 [x, y] 的点');
      return { kind, hole, points: pts.map((p) => [p[0], p[1]]) };
    }
    if (kind === 'ellipse') {
      const rx = shape.rx !== undefined ? shape.rx : shape.r;
      const ry = shape.ry !== undefined ? shape.ry : shape.r;
      if (!fin(shape.cx) || !fin(shape.cy) || !fin(rx) || !fin(ry) || rx <= 0 || ry <= 0) throw shapeFail(index, '椭圆要 cx/cy 和正的 rx/ry');
      return { kind, hole, cx: shape.cx, cy: shape.cy, rx, ry };
    }
    if (kind === 'rect') {
      const left = shape.left === undefined ? 0 : shape.left;
      const top = shape.top === undefined ? 0 : shape.top;
      const width = shape.width !== undefined ? shape.width : fin(shape.right) && fin(left) ? shape.right - left : NaN;
      const height = shape.height !== undefined ? shape.height : fin(shape.bottom) && fin(top) ? shape.bottom - top : NaN;
      if (!fin(left) || !fin(top) || !fin(width) || !fin(height) || width <= 0 || height <= 0) throw shapeFail(index, '矩形尺寸无效');
      return { kind, hole, left, top, width, height };
    }
    throw shapeFail(index, '形状不认识：' + kind + '（只有 polygon / ellipse / rect）');
  }

  function numericRect(rect) {
    if (!isObject(rect) || !['left', 'top', 'width', 'height'].every((k) => fin(rect[k])) || rect.width <= 0 || rect.height <= 0) return null;
    return { left: rect.left, top: rect.top, width: rect.width, height: rect.height };
  }

  // Number pairs in path data: rough, but enough to size the picture.
  function boundingBox(shapes, svgPaths) {
    let l = Infinity; let t = Infinity; let r = -Infinity; let b = -Infinity;
    const add = (x, y) => { l = Math.min(l, x); t = Math.min(t, y); r = Math.max(r, x); b = Math.max(b, y); };
    for (const s of shapes || []) {
      if (s.kind === 'polygon') s.points.forEach((p) => add(p[0], p[1]));
      else if (s.kind === 'ellipse') { add(s.cx - s.rx, s.cy - s.ry); add(s.cx + s.rx, s.cy + s.ry); } else { add(s.left, s.top); add(s.left + s.width, s.top + s.height); }
    }
    for (const d of svgPaths || []) {
      const n = (text(d).match(/[-+]?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?/gi) || []).map(Number);
      for (let i = 0; i + 1 < n.length; i += 2) add(n[i], n[i + 1]);
    }
    if (!(r >= l) || !(b >= t)) return null;
    return { left: l, top: t, width: Math.max(1, r - l), height: Math.max(1, b - t) };
  }

  function writeVarint(out, n) {
    let v = n;
    while (v >= 0x80) { out.push((v & 0x7f) | 0x80); v = Math.floor(v / 128); }
    out.push(v);
  }

  function rleEncode(grey) {
    const out = [];
    const n = grey.length;
    let i = 0;
    while (i < n) {
      const v = grey[i];
      let j = i + 1;
      while (j < n && grey[j] === v) j += 1;
      out.push(v);
      writeVarint(out, j - i);
      i = j;
    }
    return Uint8Array.from(out);
  }

  function rleDecode(bytes, total) {
    const out = new Uint8Array(total);
    let at = 0; let i = 0;
    while (i < bytes.length && at < total) {
      const v = bytes[i++];
      let len = 0; let shift = 1; let byte;
      do { byte = bytes[i++]; if (byte === undefined) return out; len += (byte & 0x7f) * shift; shift *= 128; } while (byte & 0x80);
      const end = Math.min(total, at + len);
      out.fill(v, at, end);
      at = end;
    }
    return out;
  }

  const SVG_PATH = /^\s*[Mm](?:[\s,]*(?:[MmLlHhVvCcSsQqTtAaZz]|[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?))*[\s,]*$/;

  // Validation, area and picture size: everything decided before anything is drawn.
  function layout(options) {
    const o = isObject(options) ? options : {};
    const given = Array.isArray(o.shapes) ? o.shapes : [];
    const shapes = given.map((s, i) => validateShape(s, i));
    if (shapes.filter((s) => !s.hole).length > MAX_SHAPES) throw fail('MASK_TOO_MANY_SHAPES', '一次最多 ' + MAX_SHAPES + ' 个形状');
    const svg = (Array.isArray(o.svg) ? o.svg : o.svg === undefined || o.svg === null ? [] : [o.svg]).map(text).filter((d) => d.trim());
    if (!shapes.length && !svg.length) throw fail('MASK_EMPTY', '没给形状也没给 SVG 路径，画不出蒙版');
    for (const d of svg) if (!SVG_PATH.test(d)) throw fail('MASK_SVG_INVALID', '有一段 SVG 路径没法解析：' + Array.from(d).slice(0, 60).join(''));
    const area = numericRect(o.selection) || boundingBox(shapes, svg);
    if (!area) throw fail('MASK_EMPTY', '算不出这些形状的范围');
    const scale = Math.min(1, MAX_SIDE / Math.max(area.width, area.height));
    if (o.withRle && scale < 1) throw fail('MASK_TOO_LARGE_FOR_LAYER', '这块区域超过 ' + MAX_SIDE + ' 像素，挂到现有图层要原尺寸蒙版。请缩小范围，或者不给 layerId（改成盖印一层再挂蒙版）');
    const width = Math.max(1, Math.round(area.width * scale));
    const height = Math.max(1, Math.round(area.height * scale));
    const left = Math.round(area.left);
    const top = Math.round(area.top);
    return { shapes, svg, area, scale, width, height, left, top, selection: { left, top, width: Math.round(area.width), height: Math.round(area.height) }, invert: o.invert === true };
  }

  function tracePath(ctx, list, map) {
    ctx.beginPath();
    for (const s of list) {
      if (s.kind === 'polygon') {
        s.points.forEach((p, i) => { const [x, y] = map(p[0], p[1]); if (i) ctx.lineTo(x, y); else ctx.moveTo(x, y); });
        ctx.closePath();
      } else if (s.kind === 'ellipse') {
        const [x, y] = map(s.cx, s.cy);
        ctx.moveTo(x + s.rx * map.scale, y);
        ctx.ellipse(x, y, s.rx * map.scale, s.ry * map.scale, 0, 0, Math.PI * 2);
      } else {
        const [x, y] = map(s.left, s.top);
        ctx.rect(x, y, s.width * map.scale, s.height * map.scale);
      }
    }
  }

  function defaultSurface(w, h) {
    if (typeof root.OffscreenCanvas === 'function') return new root.OffscreenCanvas(w, h);
    const c = root.document.createElement('canvas');
    c.width = w; c.height = h;
    return c;
  }

  async function toPngBase64(surface) {
    let blob;
    if (typeof surface.convertToBlob === 'function') blob = await surface.convertToBlob({ type: 'image/png' });
    else blob = await new Promise((resolve) => surface.toBlob(resolve, 'image/png'));
    if (!blob || !blob.size) throw new Error('蒙版图是空的');
    const bytes = new Uint8Array(await blob.arrayBuffer());
    return toBase64(bytes);
  }

  function toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return typeof root.btoa === 'function' ? root.btoa(s) : Buffer.from(bytes).toString('base64');
  }

  async function rasterize(options, surfaceFactory) {
    const L = layout(options);
    const make = typeof surfaceFactory === 'function' ? surfaceFactory : defaultSurface;
    const surface = make(L.width, L.height);
    const ctx = surface.getContext('2d', { willReadFrequently: !!(options && options.withRle) });
    ctx.clearRect(0, 0, L.width, L.height);
    const map = (x, y) => [(x - L.area.left) * L.scale, (y - L.area.top) * L.scale];
    map.scale = L.scale;
    const filled = L.shapes.filter((s) => !s.hole);
    const holes = L.shapes.filter((s) => s.hole);
    ctx.fillStyle = '#ffffff';
    if (filled.length) { tracePath(ctx, filled, map); ctx.fill('nonzero'); }
    if (holes.length) {
      ctx.globalCompositeOperation = 'destination-out';
      tracePath(ctx, holes, map);
      ctx.fill('nonzero');
      ctx.globalCompositeOperation = 'source-over';
    }
    for (const d of L.svg) {
      ctx.save();
      ctx.setTransform(L.scale, 0, 0, L.scale, -L.area.left * L.scale, -L.area.top * L.scale);
      ctx.fill(new root.Path2D(d));
      ctx.restore();
    }
    if (L.invert) {
      ctx.globalCompositeOperation = 'xor';
      ctx.fillRect(0, 0, L.width, L.height);
      ctx.globalCompositeOperation = 'source-over';
    }
    let alphaBase64;
    try { alphaBase64 = await toPngBase64(surface); } catch (e) { throw fail('MASK_ENCODE_FAILED', '蒙版图导出失败：' + text(e && e.message ? e.message : e)); }
    const out = { ok: true, alphaBase64, width: L.width, height: L.height, left: L.left, top: L.top, selection: L.selection, scale: L.scale, shapes: L.shapes.length, svg: L.svg.length };
    if (options && options.withRle) {
      const rgba = ctx.getImageData(0, 0, L.width, L.height).data;
      const grey = new Uint8Array(L.width * L.height);
      for (let i = 0; i < grey.length; i += 1) grey[i] = rgba[i * 4 + 3];
      out.maskRle = toBase64(rleEncode(grey));
    }
    return out;
  }

  // The shape the agent tools call: `rle` asks for the layer-mask form.
  const paint = (o) => rasterize(Object.assign({}, o, { withRle: !!(o && (o.rle || o.withRle)) }));

  const K4MaskPaint = { rasterize, paint, layout, boundingBox, validateShape, numericRect, rleEncode, rleDecode, MAX_SIDE, MAX_SHAPES, MAX_POINTS };

  root.K4MaskPaint = K4MaskPaint;
  if (typeof module === 'object' && module.exports) module.exports = { K4MaskPaint };
})(typeof window !== 'undefined' ? window : globalThis);
