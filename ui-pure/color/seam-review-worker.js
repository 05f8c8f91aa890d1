/* Retouch-trace review worker: checks one canvas capture, runs the three detectors in
 * captured-pixel coordinates, and only then maps the findings to document pixels and builds
 * the annotation boxes for Photoshop. One reply per request: {ok true, …} or {ok false, error}. */
'use strict';
importScripts('seam-detector.js', 'precision-detector.js', 'fusion-detector.js');

(function (self) {
  const MAX_EDGE = 3200;
  const MAX_ITEMS = 48;
  const COLORS = {
    joint: [255, 82, 100, 232], precision: [255, 154, 58, 232],
    long: [206, 104, 255, 232], strong: [255, 154, 58, 232], local: [70, 224, 211, 232],
  };
  const safeInt = (v) => Number.isSafeInteger(v);

  function check(c) {
    const m = c && typeof c === 'object' ? c : {};
    if (!safeInt(m.width) || !safeInt(m.height) || m.width < 1 || m.height < 1 || Math.max(m.width, m.height) > MAX_EDGE
      || typeof m.imageBase64 !== 'string' || !m.imageBase64 || m.imageBase64.length > 60000000) throw new Error('抓图尺寸或内容无效');
    if (!Number.isInteger(m.docWidth) || !Number.isInteger(m.docHeight) || m.docWidth < 1 || m.docHeight < 1 || m.docWidth > 30000 || m.docHeight > 30000) throw new Error('原画布尺寸无效');
    return m;
  }

  async function decode(m) {
    let bytes;
    try {
      const bin = self.atob(m.imageBase64.replace(/^data:[^,]*,/, ''));
      bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    } catch (_) { throw new Error('抓图尺寸或内容无效'); }
    let bmp;
    try { bmp = await self.createImageBitmap(new self.Blob([bytes], { type: 'image/png' }), { premultiplyAlpha: 'none', colorSpaceConversion: 'none' }); } catch (_) { throw new Error('抓图像素与画布信息不一致'); }
    if (!bmp || bmp.width !== m.width || bmp.height !== m.height) throw new Error('抓图像素与画布信息不一致');
    const canvas = new self.OffscreenCanvas(m.width, m.height);
    const g = canvas.getContext('2d', { willReadFrequently: true });
    g.drawImage(bmp, 0, 0);
    if (typeof bmp.close === 'function') bmp.close();
    return g.getImageData(0, 0, m.width, m.height).data;
  }

  function analyseAt(data, w, h) {
    const seams = self.SeamDetector.scanSeams({ data, width: w, height: h }, w, h, 8);
    const tile = self.PrecisionDetector.analyzeTile({ data, width: w, height: h, channels: 4, originX: 0, originY: 0 }, { imageWidth: w, imageHeight: h, cellSize: 16 });
    const fin = self.PrecisionDetector.finalize(tile.cells, w, h, 16);
    const items = self.FusionDetector.combine(fin.candidates, seams, fin.cells, w, h, 16);
    return { seams, precision: fin.candidates, items, stats: fin.stats };
  }

  // Captured pixels to document pixels, after the analysis (the capture may be smaller).
  function toDocument(found, sx, sy) {
    const box = (b) => (b ? Object.assign({}, b, { x: b.x * sx, y: b.y * sy, width: b.width * sx, height: b.height * sy }) : b);
    const line = (l) => (l ? Object.assign({}, l, { x0: l.x0 * sx, y0: l.y0 * sy, x1: l.x1 * sx, y1: l.y1 * sy }) : l);
    const seam = (s) => Object.assign(line(s), { scanPosition: s.scanPosition * (s.axis === 'horizontal' ? sy : sx) });
    return {
      seams: found.seams.map(seam),
      precision: found.precision.map(box),
      items: found.items.map((it) => {
        const out = box(it);
        if (it.precisionBox) out.precisionBox = box(it.precisionBox);
        if (it.line) out.line = line(it.line);
        if (Array.isArray(it.seamLines)) out.seamLines = it.seamLines.map(line);
        return out;
      }),
      stats: found.stats,
    };
  }

  function colorOf(item) {
    if (item.type === 'joint') return COLORS.joint;
    if (item.type === 'precision-only') return COLORS.precision;
    const p = item.evidence && item.evidence.seam && item.evidence.seam.profile;
    return p === 'long' ? COLORS.long : p === 'strong' ? COLORS.strong : COLORS.local;
  }

  function boxesFor(items, docWidth, docHeight) {
    const pad = Math.max(4, Math.round(Math.max(docWidth, docHeight) / 500));
    const thickness = Math.min(8, Math.max(2, Math.round(Math.max(docWidth, docHeight) / 1600)));
    const boxes = [];
    items.slice(0, MAX_ITEMS).forEach((it, itemIndex) => {
      let l, t, r, b;
      if (it.precisionBox) {
        const pb = it.precisionBox;
        l = pb.x; t = pb.y; r = pb.x + pb.width; b = pb.y + pb.height;
      } else if (it.type === 'seam-only' && it.line) {
        const ln = it.line;
        l = Math.min(ln.x0, ln.x1); r = Math.max(ln.x0, ln.x1); t = Math.min(ln.y0, ln.y1); b = Math.max(ln.y0, ln.y1);
        if (it.axis === 'horizontal') { t -= pad; b += pad; } else { l -= pad; r += pad; }
      } else { l = it.x; t = it.y; r = it.x + it.width; b = it.y + it.height; }
      const left = Math.max(0, Math.floor(l)), top = Math.max(0, Math.floor(t));
      const right = Math.min(docWidth, Math.ceil(r) + 1), bottom = Math.min(docHeight, Math.ceil(b) + 1);
      // An empty box is dropped: itemIndex, not the position, ties a box to its item.
      if (!(right > left && bottom > top)) return;
      boxes.push({ left, top, right, bottom, color: colorOf(it).slice(), thickness, itemIndex, label: String(it.label || '').slice(0, 24) });
    });
    return boxes;
  }

  async function analyse(capture) {
    const m = check(capture);
    const data = await decode(m);
    const found = toDocument(analyseAt(data, m.width, m.height), m.docWidth / m.width, m.docHeight / m.height);
    const boxes = boxesFor(found.items, m.docWidth, m.docHeight);
    return { ok: true, boxes, candidateCount: boxes.length, precisionCandidates: found.precision, seamCandidates: found.seams, reviewItems: found.items, stats: found.stats };
  }

  self.SeamReviewWork = Object.freeze({ check, analyse, analyseAt, toDocument, boxesFor });
  self.onmessage = (ev) => {
    Promise.resolve().then(() => analyse(ev && ev.data)).then((r) => self.postMessage(r), (e) => self.postMessage({ ok: false, error: e && e.message ? String(e.message) : String(e) }));
  };
})(self);
