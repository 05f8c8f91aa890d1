/* Match worker: runs one COLORMATCH.runTier1 job per request. Every request gets exactly one
 * reply, also when the work throws, so the page's promise always settles and a batch cannot
 * hang. Pixel buffers arrive and leave by transfer. */
'use strict';
importScripts('color-match.js');

self.onmessage = (ev) => {
  const m = ev && ev.data ? ev.data : {};
  const id = m.id;
  try {
    const w = m.w | 0, h = m.h | 0;
    const opts = m.opts && typeof m.opts === 'object' ? m.opts : { align: m.align, color: m.color, method: m.method };
    const src = { data: new Uint8ClampedArray(m.src), width: w, height: h };
    const ref = { data: new Uint8ClampedArray(m.ref), width: w, height: h };
    const r = self.COLORMATCH.runTier1(src, ref, opts);
    const data = r.img.data.buffer;
    const reply = { id, ok: true, data, w: r.img.width, h: r.img.height, notes: r.notes || [] };
    const transfer = [data];
    if (r.base) {
      reply.base = r.base.data.buffer; reply.baseW = r.base.width; reply.baseH = r.base.height;
      if (reply.base !== data) transfer.push(reply.base);
    }
    self.postMessage(reply, transfer);
  } catch (e) {
    self.postMessage({ id, ok: false, error: e && e.message ? String(e.message) : String(e) });
  }
};
