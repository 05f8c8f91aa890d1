/* K4CreativeMedia — stored images for the creative tools and the batch queue: a full image
 * (re-encoded when it is too big to keep) and a PNG thumbnail, and base64 text of a blob for the
 * generation path. Decoding is the browser's; no image format is parsed here beyond telling
 * the three accepted ones apart. */
(function (root) {
  'use strict';

  const MIMES = ['image/png', 'image/jpeg', 'image/webp'];
  const MAX_BYTES = 512 * 1024 * 1024;
  const KEEP_BYTES = 32 * 1024 * 1024;
  const MAX_PIXELS = 100000000;
  const MAX_SIDE = 8192;
  const THUMB_SIDE = 256;

  const fail = (message, code) => Object.assign(new Error(message), { code: code || 'CREATIVE_MEDIA_FAILED' });

  async function sniff(blob) {
    const head = new Uint8Array(await blob.slice(0, 12).arrayBuffer());
    if (head[0] === 0x89 && head[1] === 0x50 && head[2] === 0x4e && head[3] === 0x47) return 'image/png';
    if (head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff) return 'image/jpeg';
    if (head[0] === 0x52 && head[1] === 0x49 && head[2] === 0x46 && head[3] === 0x46 && head[8] === 0x57 && head[9] === 0x45 && head[10] === 0x42 && head[11] === 0x50) return 'image/webp';
    return '';
  }
  function canvas(w, h) {
    if (typeof root.OffscreenCanvas === 'function') return new root.OffscreenCanvas(w, h);
    const c = root.document.createElement('canvas');
    c.width = w; c.height = h;
    return c;
  }
  const toBlob = (c, type, quality) => (typeof c.convertToBlob === 'function' ? c.convertToBlob({ type, quality }) : new Promise((r) => c.toBlob(r, type, quality)));
  async function decode(blob) {
    try { return await root.createImageBitmap(blob); } catch (e) { throw fail('图片读取失败：' + (e && e.message ? e.message : String(e))); }
  }
  async function draw(bitmap, w, h, type, quality, white) {
    const c = canvas(w, h);
    const ctx = c.getContext('2d');
    if (white) { ctx.fillStyle = '#fff'; ctx.fillRect(0, 0, w, h); }
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(bitmap, 0, 0, w, h);
    return toBlob(c, type, quality);
  }
  const fit = (w, h, side) => { const s = Math.min(1, side / Math.max(w, h, 1)); return [Math.max(1, Math.round(w * s)), Math.max(1, Math.round(h * s))]; };

  async function asset(blob) {
    if (!blob || typeof blob.arrayBuffer !== 'function') throw fail('仅支持 PNG、JPEG、WebP 图片');
    const mime = await sniff(blob);
    if (!MIMES.includes(mime)) throw fail('仅支持 PNG、JPEG、WebP 图片');
    if (blob.size > MAX_BYTES) throw fail('图片超过 512 MB，太大了');
    const bitmap = await decode(blob);
    try {
      const width = bitmap.width;
      const height = bitmap.height;
      if (width * height > MAX_PIXELS) throw fail('图片超过 1 亿像素');
      let full = blob;
      let fullMime = mime;
      if (blob.size > KEEP_BYTES) {
        let [w, h] = fit(width, height, MAX_SIDE);
        let tries = 0;
        for (;;) {
          full = await draw(bitmap, w, h, 'image/jpeg', 0.92, true);
          fullMime = 'image/jpeg';
          if (full && full.size <= KEEP_BYTES) break;
          if (++tries >= 6) throw fail('这张图太大了，压缩几次以后还是超过 32 MB，请先在 Photoshop 里缩小一些');
          w = Math.max(1, Math.round(w * 0.8)); h = Math.max(1, Math.round(h * 0.8));
        }
      }
      const [tw, th] = fit(width, height, THUMB_SIDE);
      const thumb = await draw(bitmap, tw, th, 'image/png');
      return { full, thumb, width, height, mime: fullMime };
    } finally { try { bitmap.close(); } catch (_) { /* already closed */ } }
  }

  async function base64(blob) {
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return root.btoa(s);
  }

  const K4CreativeMedia = Object.freeze({ asset, base64, sniff });
  if (root) root.K4CreativeMedia = K4CreativeMedia;
  if (typeof module === 'object' && module.exports) module.exports = K4CreativeMedia;
})(typeof window !== 'undefined' ? window : globalThis);
