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

  // A small picture for the assistant: the blob itself when it already is one, else a JPEG on
  // white; when the browser cannot re-encode it, the original still goes.
  async function preview(blob, side) {
    const max = side || 1024;
    let bitmap;
    try { bitmap = await root.createImageBitmap(blob); } catch (_) { return blob; }
    try {
      if (Math.max(bitmap.width, bitmap.height) <= max && blob.size <= 1024 * 1024) return blob;
      const [w, h] = fit(bitmap.width, bitmap.height, max);
      const out = await draw(bitmap, w, h, 'image/jpeg', 0.9, true);
      return out || blob;
    } catch (_) { return blob; } finally { try { bitmap.close(); } catch (_) { /* closed */ } }
  }

  // A white page of the given proportions, for runs without a capture (poster pages).
  async function blank(width, height) {
    const [w, h] = fit(Math.max(1, width || 1024), Math.max(1, height || 1024), 2048);
    const c = canvas(w, h);
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, w, h);
    return toBlob(c, 'image/png');
  }

  const core = () => root.K4CreativeCore || (typeof require === 'function' ? require('./creative-tools-core.js') : null);
  const MiB = 1024 * 1024;
  const BUNDLE = Object.freeze({ format: 'lumivander-creative', version: 1, exportBytes: 96 * MiB, maxAssets: 80, assetChars: 44 * MiB, totalChars: 132 * MiB, fileBytes: 145 * MiB });
  const B64 = /^[A-Za-z0-9+/]*={0,2}$/;
  const failTool = (message) => Object.assign(new Error(message), { code: 'CREATIVE_TOOL_FAILED' });

  async function exportBundle(project, store) {
    const C = core();
    const state = C.portable(project);
    const assets = [];
    let bytes = 0;
    for (const id of C.referenceIds(state, false)) {
      const a = await store.asset(id);
      if (!a || !a.full) throw failTool('素材 ' + id + ' 已丢失，无法导出完整包');
      bytes += Number.isFinite(a.fullBytes) ? a.fullBytes : a.full.size;
      if (bytes > BUNDLE.exportBytes) throw failTool('便携包图片总量超过 96 MB');
      assets.push({ id, mime: a.mime || a.full.type || 'image/png', base64: await base64(a.full) });
    }
    return { format: BUNDLE.format, version: BUNDLE.version, state, assets };
  }

  // Every image reference in a project, wherever it sits, so that ids can be rewritten in place.
  function eachReference(p, visit) {
    const refs = (l) => (Array.isArray(l) ? l : []).forEach((r) => { if (r && typeof r === 'object') visit(r); });
    const s = p.scene || {};
    refs(s.references);
    (Array.isArray(s.packs) ? s.packs : []).forEach((pk) => refs(pk && pk.references));
    for (const sec of [s, p.hemisynth || {}, p.kao || {}]) if (sec.capture && typeof sec.capture === 'object') visit(sec.capture);
    refs((p.hemisynth || {}).references);
    const cats = (p.poster || {}).categories;
    for (const c of Object.values(cats && typeof cats === 'object' ? cats : {})) {
      if (!c || typeof c !== 'object') continue;
      refs(c.images);
      refs(Object.values(c.uploads && typeof c.uploads === 'object' ? c.uploads : {}));
    }
  }

  // Checks a parsed bundle completely and prepares its images under fresh ids; nothing is
  // written here, so a refused bundle leaves the store as it was. The caller writes the assets
  // and the project in one transaction.
  async function importBundle(bundle, options) {
    const o = options || {};
    const C = core();
    const store = o.asset || asset;
    const uuid = o.uuid || (() => root.crypto.randomUUID());
    const b = bundle;
    if (!b || typeof b !== 'object' || b.format !== BUNDLE.format || b.version !== BUNDLE.version || !b.state || typeof b.state !== 'object'
      || !Array.isArray(b.assets) || b.assets.length > BUNDLE.maxAssets) throw failTool('便携创作包格式无效');
    const seen = new Set();
    let chars = 0;
    for (const a of b.assets) {
      if (!a || typeof a !== 'object' || typeof a.id !== 'string' || !/^[A-Za-z0-9_-]{1,100}$/.test(a.id) || ['__proto__', 'prototype', 'constructor'].includes(a.id) || seen.has(a.id)
        || typeof a.base64 !== 'string' || a.base64.length > BUNDLE.assetChars || !B64.test(a.base64)) throw failTool('便携包图片编号或编码无效');
      seen.add(a.id);
      chars += a.base64.length;
    }
    if (chars > BUNDLE.totalChars) throw failTool('便携包过大');
    const raw = JSON.parse(JSON.stringify(b.state));
    const wanted = new Set();
    eachReference(raw, (r) => wanted.add(String(r.id)));
    for (const id of wanted) if (!seen.has(id)) throw failTool('便携包缺少素材 ' + id);
    const fresh = new Map();
    const records = [];
    for (const a of b.assets) {
      if (!wanted.has(a.id)) continue;
      let bytes;
      try {
        const bin = root.atob(a.base64);
        bytes = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      } catch (_) { throw failTool('便携包图片编码无效'); }
      const rec = await store(new Blob([bytes], { type: typeof a.mime === 'string' ? a.mime : '' }));
      const id = uuid();
      fresh.set(a.id, { id, rec });
      records.push(Object.assign({ id }, rec));
    }
    eachReference(raw, (r) => {
      const f = fresh.get(String(r.id));
      if (r.width !== f.rec.width || r.height !== f.rec.height) throw failTool('素材尺寸与导入图片不一致');
      r.id = f.id;
    });
    const cats = (raw.poster || {}).categories;
    for (const c of Object.values(cats && typeof cats === 'object' ? cats : {})) {
      if (c && Array.isArray(c.pages)) c.pages = c.pages.map((pg) => (Array.isArray(pg) ? pg.map((id) => (fresh.has(id) ? fresh.get(id).id : id)) : pg));
    }
    const state = C.portable(C.state(raw, false));
    return { state, assets: records, ids: fresh };
  }

  // A bundle file chosen by the user, read with its size checked before the text is.
  async function readBundleFile(file) {
    if (!file || typeof file.size !== 'number') throw failTool('便携创作包格式无效');
    if (file.size > BUNDLE.fileBytes) throw failTool('导入文件过大');
    try { return JSON.parse(await file.text()); } catch (_) { throw failTool('便携创作包格式无效'); }
  }

  function fileName(name, fallback) {
    const base = String(name || '').replace(/[<>:"/\\|?*]/g, '_').trim() || fallback || 'creative-pack';
    return base + '.json';
  }

  function download(value, name) {
    const blob = new Blob([typeof value === 'string' ? value : JSON.stringify(value)], { type: 'application/json' });
    const url = root.URL.createObjectURL(blob);
    const a = root.document.createElement('a');
    a.href = url;
    a.download = fileName(String(name || '').replace(/\.json$/i, ''));
    root.document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => root.URL.revokeObjectURL(url), 0);
  }

  const K4CreativeMedia = Object.freeze({ asset, base64, sniff, preview, blank, exportBundle, importBundle, readBundleFile, fileName, download, BUNDLE });
  if (root) root.K4CreativeMedia = K4CreativeMedia;
  if (typeof module === 'object' && module.exports) module.exports = K4CreativeMedia;
})(typeof window !== 'undefined' ? window : globalThis);
