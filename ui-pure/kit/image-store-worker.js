/* The background side of IMG: the encodes and decodes of the image store, off the page's thread.
 * One job per message {id, op, ...}, exactly one answer per job {id, ok, ...}, also when it fails,
 * so the page never waits for a job that ended (it then does the same work itself).
 *   encode   {bitmap, edge, quality}  → {full: PNG Blob, thumb: JPEG Blob or null}
 *   thumb    {blob, edge, quality}    → {w, h, thumb}
 *   decode64 {text, mime, edge, quality} → {blob, w, h, thumb}   (Base64 or a data: address)
 * The thumbnail is the image scaled to fit `edge`, drawn with high-quality smoothing. */
'use strict';

function thumbSize(w, h, edge) {
  const scale = Math.min(1, edge / (Math.max(w, h) || 1));
  return [Math.max(1, Math.round(w * scale)), Math.max(1, Math.round(h * scale))];
}

async function thumbOf(source, w, h, edge, quality) {
  const [tw, th] = thumbSize(w, h, edge);
  const c = new OffscreenCanvas(tw, th);
  const ctx = c.getContext('2d');
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(source, 0, 0, tw, th);
  const blob = await c.convertToBlob({ type: 'image/jpeg', quality });
  return blob && blob.size ? blob : null;
}

// A thumbnail that fails leaves the image without one, as on the page.
async function thumbOrNull(source, w, h, edge, quality) {
  try { return await thumbOf(source, w, h, edge, quality); } catch (_) { return null; }
}

async function encode(m) {
  const bitmap = m.bitmap;
  try {
    const c = new OffscreenCanvas(bitmap.width, bitmap.height);
    c.getContext('2d').drawImage(bitmap, 0, 0);
    const full = await c.convertToBlob({ type: 'image/png' });
    if (!full || !full.size) throw new Error('图片导出失败');
    return { full, thumb: await thumbOrNull(bitmap, bitmap.width, bitmap.height, m.edge, m.quality) };
  } finally { bitmap.close(); }
}

async function thumb(blob, edge, quality) {
  let bitmap = null;
  try {
    bitmap = await createImageBitmap(blob);
  } catch (_) {
    // Not an image this engine decodes: kept without size or thumbnail, as on the page.
    return { w: 0, h: 0, thumb: null };
  }
  try {
    return { w: bitmap.width, h: bitmap.height, thumb: await thumbOrNull(bitmap, bitmap.width, bitmap.height, edge, quality) };
  } finally { bitmap.close(); }
}

async function decode64(m) {
  const text = String(m.text || '');
  const type = m.mime || 'image/png';
  const address = text.startsWith('data:') ? text : 'data:' + type + ';base64,' + text;
  const blob = await (await fetch(address)).blob();
  if (!blob.size) throw new Error('空图片数据');
  return Object.assign({ blob }, await thumb(blob, m.edge, m.quality));
}

self.onmessage = async (e) => {
  const m = e && e.data ? e.data : {};
  try {
    let out;
    if (m.op === 'encode') out = await encode(m);
    else if (m.op === 'thumb') out = await thumb(m.blob, m.edge, m.quality);
    else if (m.op === 'decode64') out = await decode64(m);
    else throw new Error('unknown job ' + m.op);
    self.postMessage(Object.assign({ id: m.id, ok: true }, out));
  } catch (err) {
    self.postMessage({ id: m.id, ok: false, error: String((err && err.message) || err) });
  }
};
