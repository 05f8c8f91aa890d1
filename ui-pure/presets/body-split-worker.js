/* The built-in body's split off the page thread: one job per message, one answer, also when
 * it fails. The job is {images: {map, drawing}} (the two images' addresses: the worker decodes
 * them and reads their pixels at the map's size, so the page's thread does neither) or
 * {W, H, map, drawing} (the two RGBA pixel buffers, read by the page). The answer is
 * {ok, W, H, parts} with each part's box, its drawing and mask as PNG bytes and, where this
 * worker can decode images and draw, the mask's hit map; or {ok: false, error}, also for an
 * image job in a worker that cannot draw. The decoding, the cut and the hit map are the preset
 * store's own, so the parts are the bytes the page would have made itself. */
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

async function bitmapOf(url) {
  const r = await fetch(url);
  if (!r.ok) throw new Error('剪影图读取失败: ' + r.status);
  return self.PRESETS.decodeImage(await r.blob());
}

// The pixels of both images at the map's size, as the page would read them.
async function readImages(images) {
  if (!canDraw || typeof self.fetch !== 'function') throw new Error('这个线程画不了图');
  const [map, drawing] = await Promise.all([bitmapOf(String(images.map)), bitmapOf(String(images.drawing))]);
  try {
    const W = map.width, H = map.height;
    return { W, H, map: self.PRESETS.pixelsOf(map, W, H), drawing: self.PRESETS.pixelsOf(drawing, W, H) };
  } finally {
    for (const b of [map, drawing]) if (typeof b.close === 'function') b.close();
  }
}

self.onmessage = async (e) => {
  const job = (e && e.data) || {};
  try {
    const m = job.images ? await readImages(job.images) : job;
    const W = Number(m.W), H = Number(m.H);
    if (!(W > 0 && H > 0) || !m.map || !m.drawing || m.map.length !== W * H * 4 || m.drawing.length !== W * H * 4) throw new Error('剪影图像素不全');
    const cuts = await self.PRESETS.cutBody(m.map, m.drawing, W, H);
    const parts = await Promise.all(cuts.map(async (c) => Object.assign({}, c, {
      display: await c.display.arrayBuffer(), mask: await c.mask.arrayBuffer(), hit: await hitOf(c.mask),
    })));
    const moved = [];
    for (const c of parts) { moved.push(c.display, c.mask); if (c.hit) moved.push(c.hit.data); }
    self.postMessage({ ok: true, W, H, parts }, moved);
  } catch (err) {
    self.postMessage({ ok: false, error: String((err && err.message) || err) });
  }
};
