/* The built-in body's split off the page thread: one job per message {W, H, map, drawing}
 * (the two RGBA pixel buffers at the map's size), one answer, also when it fails: {ok, parts}
 * with each part's box, its drawing and mask as PNG bytes and, where this worker can decode
 * images and draw, the mask's hit map; or {ok: false, error}. The cut and the hit map are the
 * preset store's own, so the parts are the bytes the page would have made itself. */
'use strict';
importScripts('preset-store.js');

const canDraw = typeof self.OffscreenCanvas === 'function' && typeof self.createImageBitmap === 'function';

// A worker that cannot draw leaves the hit maps to the page (null).
async function hitOf(mask) {
  if (!canDraw) return null;
  let img = null;
  try {
    img = await self.PRESETS.decodeImage(mask);
    const hit = self.PRESETS.buildHitData(img);
    return hit ? { w: hit.w, h: hit.h, mode: hit.mode, data: hit.data.buffer } : null;
  } catch (_) {
    return null;
  } finally {
    if (img && typeof img.close === 'function') img.close();
  }
}

self.onmessage = async (e) => {
  const m = (e && e.data) || {};
  try {
    const W = Number(m.W), H = Number(m.H);
    if (!(W > 0 && H > 0) || !m.map || !m.drawing || m.map.length !== W * H * 4 || m.drawing.length !== W * H * 4) throw new Error('剪影图像素不全');
    const cuts = await self.PRESETS.cutBody(m.map, m.drawing, W, H);
    const parts = await Promise.all(cuts.map(async (c) => Object.assign({}, c, {
      display: await c.display.arrayBuffer(), mask: await c.mask.arrayBuffer(), hit: await hitOf(c.mask),
    })));
    const moved = [];
    for (const c of parts) { moved.push(c.display, c.mask); if (c.hit) moved.push(c.hit.data); }
    self.postMessage({ ok: true, parts }, moved);
  } catch (err) {
    self.postMessage({ ok: false, error: String((err && err.message) || err) });
  }
};
