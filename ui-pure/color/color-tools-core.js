/* K4ColorCore — the pure steps of the colour tools, shared by the page and the colour-tools
 * worker: image checks, greyscale, the square frame a grading request is sent in, the match
 * over the CPU colour match, zone targets and the grading instruction. No DOM, no canvas. */
(function (root) {
  'use strict';

  const MAX_PIXELS = 20000000;
  const BLEND_MODES = Object.freeze(['color', 'softLight', 'overlay', 'multiply', 'screen', 'normal']);
  const FRAME_EDGE = 2048;
  const GRADE_INSTRUCTION = 'Recolor this grayscale source image. Preserve all original composition, subject identity, geometry and fine detail. Change color grading only. If a reference image is supplied, use its color palette, not its objects. Return only the recolored image.';
  const T = Object.freeze({
    invalid: '图片尺寸无效或超过 2000 万像素，请缩小选区后重试',
    matchArgs: '匹配方式或强度无效',
  });

  function fail(message) { return Object.assign(new Error(String(message)), { code: 'COLOR_TOOL_FAILED' }); }
  const cm = () => root.COLORMATCH;

  function valid(image) {
    const i = image && typeof image === 'object' ? image : {};
    const w = i.width, h = i.height;
    if (!Number.isInteger(w) || !Number.isInteger(h) || w < 1 || h < 1 || w * h > MAX_PIXELS) throw fail(T.invalid);
    if (!i.data || i.data.length !== w * h * 4) throw fail(T.invalid);
    return i;
  }

  function grayscale(image) {
    const img = valid(image);
    const d = img.data, out = new Uint8ClampedArray(d.length);
    for (let j = 0; j < d.length; j += 4) {
      const y = Math.round(0.299 * d[j] + 0.587 * d[j + 1] + 0.114 * d[j + 2]);
      out[j] = y; out[j + 1] = y; out[j + 2] = y; out[j + 3] = d[j + 3];
    }
    return { data: out, width: img.width, height: img.height };
  }

  // Where a zone of width × height sits, scaled to fit and centred, in the black square it is
  // sent in; fractions of the square's side, so the answer of any size can be cut back.
  function frame(width, height) {
    const w = Number(width), h = Number(height);
    if (!(w > 0) || !(h > 0)) throw fail(T.invalid);
    const long = Math.max(w, h);
    const edge = Math.min(FRAME_EDGE, long);
    const s = edge / long;
    const fw = Math.max(1, Math.round(w * s)), fh = Math.max(1, Math.round(h * s));
    return { edge, left: (edge - fw) / (2 * edge), top: (edge - fh) / (2 * edge), width: fw / edge, height: fh / edge };
  }

  function match(target, reference, method, amount) {
    valid(target); valid(reference);
    const a = Number(amount);
    if ((method !== 'global' && method !== 'precise') || typeof amount !== 'number' || !Number.isFinite(a) || a < 0 || a > 1) throw fail(T.matchArgs);
    const C = cm();
    let out;
    if (method === 'precise') {
      const ref = reference.width !== target.width || reference.height !== target.height ? C.resampleTo(reference, target.width, target.height) : reference;
      out = C.transferLowFreqFast(target, ref, { amount: a });
    } else {
      out = C.transferMKL(target, reference, { amount: a });
    }
    return { data: new Uint8ClampedArray(out.data), width: target.width, height: target.height };
  }

  // A zone's target as stored: null unless it names a document and a usable selection.
  function target(value) {
    const v = value && typeof value === 'object' ? value : null;
    if (!v) return null;
    const docId = Number(v.docId);
    if (!Number.isInteger(docId) || docId < 1) return null;
    const s = v.selection && typeof v.selection === 'object' ? v.selection : null;
    if (!s) return null;
    const left = Number(s.left), top = Number(s.top);
    const width = Number(s.width !== undefined ? s.width : Number(s.right) - left);
    const height = Number(s.height !== undefined ? s.height : Number(s.bottom) - top);
    if (![left, top, width, height].every(Number.isFinite) || left < 0 || top < 0 || !(width > 0) || !(height > 0)) return null;
    const out = {
      docId, docName: String(v.docName == null ? '' : v.docName), docWidth: Number(v.docWidth) || 0, docHeight: Number(v.docHeight) || 0,
      selection: { left, top, width, height, right: left + width, bottom: top + height },
      capturedAt: Number(v.capturedAt) || 0,
    };
    const layer = Number(v.activeLayerId);
    if (Number.isInteger(layer) && layer > 0) out.activeLayerId = layer;
    return out;
  }

  // The runs kept so that a new one fits under the limit: the oldest that are not running go
  // first; when every kept run is still running there is no room.
  function roomForRun(runs, limit) {
    const max = Number(limit) > 0 ? Number(limit) : 30;
    const kept = Array.isArray(runs) ? runs.slice() : [];
    while (kept.length >= max) {
      const i = kept.findIndex((r) => !r || r.status !== 'running');
      if (i < 0) throw fail('调色记录已满且都在进行中，请等当前任务结束');
      kept.splice(i, 1);
    }
    return kept;
  }

  const gradePrompt = (text) => GRADE_INSTRUCTION + '\n调色要求：' + String(text == null ? '' : text).trim();

  const K4ColorCore = Object.freeze({ TEXT: T, MAX_PIXELS, FRAME_EDGE, GRADE_INSTRUCTION, fail, blendModes: BLEND_MODES, valid, grayscale, frame, match, target, gradePrompt, roomForRun });
  if (root) root.K4ColorCore = K4ColorCore;
  if (typeof module === 'object' && module.exports) module.exports = K4ColorCore;
})(typeof self !== 'undefined' ? self : globalThis);
