/* K4RefSquarePad — square inputs for requests with reference images. Services give the most
 * stable output size and the least offset for square inputs, so image 1 and every reference
 * that is not square are padded before sending (edge pixels stretched outwards and softened,
 * the picture itself untouched); image 1's plan is kept so the returned image can be cropped
 * back to the captured frame before it is restored and colour-matched, landing in Photoshop
 * without displacement. Needs K4PngSlim (loaded before it) for the Base64 work. */
(function (root) {
  'use strict';

  const DEFAULTS = {
    SQUARE_TOLERANCE: 1,       // captures scaled by Photoshop may differ by one pixel
    blurMin: 4,
    blurMax: 48,
  };
  const TEXT = {
    decode: '补正方形：图片解码失败',
    encode: '补正方形：图片编码失败',
    crop: '补正方形：回图尺寸无效，裁不回去',
  };

  const fail = (message, code) => Object.assign(new Error(message), { code });
  const stripDataUrl = (text) => { const t = String(text || ''); const m = /^\s*data:[^,]*,/i.exec(t); return m ? t.slice(m[0].length) : t; };
  const codec = () => root.K4PngSlim;

  function planSquare(width, height) {
    const w = Math.round(Number(width)), h = Math.round(Number(height));
    if (!(w > 0) || !(h > 0) || Math.abs(w - h) <= DEFAULTS.SQUARE_TOLERANCE) return null;
    const size = Math.max(w, h);
    return { size, width: w, height: h, offsetX: Math.floor((size - w) / 2), offsetY: Math.floor((size - h) / 2) };
  }

  // The service may answer at another size than sent (the 2K tier answers 2048), so the
  // frame is scaled into the returned image.
  function cropRect(plan, returnedWidth, returnedHeight) {
    if (!plan) return null;
    const W = Number(returnedWidth), H = Number(returnedHeight);
    if (!Number.isInteger(W) || !Number.isInteger(H) || W < 1 || H < 1 || !(plan.size > 0)) return null;
    const sx = W / plan.size, sy = H / plan.size;
    const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
    const x = clamp(Math.round(plan.offsetX * sx), 0, W - 1);
    const y = clamp(Math.round(plan.offsetY * sy), 0, H - 1);
    const w = clamp(Math.round(plan.width * sx), 1, W - x);
    const h = clamp(Math.round(plan.height * sy), 1, H - y);
    return { x, y, w, h };
  }

  // Workflows and Qwen runs manage their image sizes themselves.
  function shouldApply(request) {
    const r = request && typeof request === 'object' ? request : {};
    if (r.enabled === false || r.workflow || r.qwen) return false;
    return Array.isArray(r.refImages) && r.refImages.some((ref) => imageTextOf(ref));
  }
  function imageTextOf(ref) {
    if (typeof ref === 'string') return ref.trim() ? ref : '';
    if (!ref || typeof ref !== 'object') return '';
    const t = typeof ref.imageBase64 === 'string' && ref.imageBase64.trim() ? ref.imageBase64 : ref.base64;
    return typeof t === 'string' && t.trim() ? t : '';
  }

  // Decoding is finished off the main thread (createImageBitmap) before anything is drawn.
  async function decode(text, mime) {
    try {
      const bytes = codec().b64ToBytes(stripDataUrl(text));
      const blob = new root.Blob([bytes], { type: mime || 'image/png' });
      return await root.createImageBitmap(blob);
    } catch (_) {
      throw fail(TEXT.decode, 'SQUARE_PAD_DECODE_FAILED');
    }
  }
  function canvas(w, h) {
    if (typeof root.OffscreenCanvas === 'function') return new root.OffscreenCanvas(w, h);
    const c = root.document.createElement('canvas');
    c.width = w;
    c.height = h;
    return c;
  }
  // Never the synchronous encoder: a 4096×6144 image would freeze the page for a second.
  async function encode(c) {
    try {
      const blob = typeof c.convertToBlob === 'function' ? await c.convertToBlob({ type: 'image/png' })
        : await new Promise((resolve, reject) => c.toBlob((b) => (b ? resolve(b) : reject(new Error('toBlob'))), 'image/png'));
      return codec().bytesToB64(new Uint8Array(await blob.arrayBuffer()));
    } catch (_) {
      throw fail(TEXT.encode, 'SQUARE_PAD_ENCODE_FAILED');
    }
  }

  async function pad(text, mime) {
    const bare = stripDataUrl(text);
    const img = await decode(bare, mime);
    try {
      const plan = planSquare(img.width, img.height);
      if (!plan) return { imageBase64: bare, mime: mime || 'image/png', plan: null };
      const { size, width: w, height: h, offsetX: ox, offsetY: oy } = plan;
      const c = canvas(size, size);
      const ctx = c.getContext('2d');
      // Only one direction is ever padded: the long side is the canvas side.
      if (ox > 0) {
        ctx.drawImage(img, 0, 0, 1, h, 0, oy, ox, h);
        ctx.drawImage(img, w - 1, 0, 1, h, ox + w, oy, size - ox - w, h);
      }
      if (oy > 0) {
        ctx.drawImage(img, 0, 0, w, 1, ox, 0, w, oy);
        ctx.drawImage(img, 0, h - 1, w, 1, ox, oy + h, w, size - oy - h);
      }
      // Soft stripes let the model continue the picture into the border.
      if (typeof ctx.filter === 'string') {
        const copy = canvas(size, size);
        const cctx = copy.getContext('2d');
        cctx.drawImage(c, 0, 0);
        cctx.drawImage(img, ox, oy);
        const blur = Math.min(DEFAULTS.blurMax, Math.max(DEFAULTS.blurMin, Math.round(Math.max(ox, oy) / 8)));
        ctx.filter = 'blur(' + blur + 'px)';
        ctx.drawImage(copy, 0, 0);
        ctx.filter = 'none';
      }
      ctx.drawImage(img, ox, oy);
      return { imageBase64: await encode(c), mime: 'image/png', plan };
    } finally {
      if (typeof img.close === 'function') img.close();
    }
  }

  async function crop(text, mime, plan) {
    const bare = stripDataUrl(text);
    if (!plan) return { imageBase64: bare, mime: mime || 'image/png', rect: null };
    const img = await decode(bare, mime);
    try {
      const rect = cropRect(plan, img.width, img.height);
      if (!rect) throw fail(TEXT.crop, 'SQUARE_PAD_CROP_FAILED');
      const c = canvas(rect.w, rect.h);
      c.getContext('2d').drawImage(img, rect.x, rect.y, rect.w, rect.h, 0, 0, rect.w, rect.h);
      return { imageBase64: await encode(c), mime: 'image/png', rect };
    } finally {
      if (typeof img.close === 'function') img.close();
    }
  }

  // A padded reference holds only the new image: both shells read `imageBase64` first, and
  // a left-over `base64` would hang two different images on one record.
  async function padReferences(refs) {
    const out = [];
    let padded = 0;
    for (const ref of Array.isArray(refs) ? refs : []) {
      const text = ref && typeof ref === 'object' ? imageTextOf(ref) : '';
      if (!text) { out.push(ref); continue; }
      const r = await pad(text, ref.mime);
      if (!r.plan) { out.push(ref); continue; }
      const next = Object.assign({}, ref, { imageBase64: r.imageBase64, mime: 'image/png', squarePadded: true });
      delete next.base64;
      out.push(next);
      padded++;
    }
    return { refs: out, padded };
  }

  root.K4RefSquarePad = { DEFAULTS, planSquare, cropRect, shouldApply, pad, crop, padReferences };
})(window);
