/* The built-in body's split off the page thread: one job per message {W, H, map, drawing}
 * (the two RGBA pixel buffers at the map's size), one answer, also when it fails: {ok, parts}
 * with each part's box and its drawing and mask as PNG bytes, or {ok: false, error}. The cut is
 * the preset store's own, so the parts are the bytes the page would have made itself. */
'use strict';
importScripts('preset-store.js');

self.onmessage = async (e) => {
  const m = (e && e.data) || {};
  try {
    const W = Number(m.W), H = Number(m.H);
    if (!(W > 0 && H > 0) || !m.map || !m.drawing || m.map.length !== W * H * 4 || m.drawing.length !== W * H * 4) throw new Error('剪影图像素不全');
    const cuts = await self.PRESETS.cutBody(m.map, m.drawing, W, H);
    const parts = await Promise.all(cuts.map(async (c) => Object.assign({}, c, { display: await c.display.arrayBuffer(), mask: await c.mask.arrayBuffer() })));
    const moved = [];
    for (const c of parts) moved.push(c.display, c.mask);
    self.postMessage({ ok: true, parts }, moved);
  } catch (err) {
    self.postMessage({ ok: false, error: String((err && err.message) || err) });
  }
};
