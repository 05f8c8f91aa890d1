/* K4SideScreenMedia — the side screen's own pictures (backgrounds and slideshow) in the page's
 * IndexedDB, per machine and profile. Pictures are stored compressed as blobs, so the shell needs no
 * file access for them; the price is that pictures added to a folder later must be chosen again.
 * Keeps one object URL per picture and at most one blurred quarter-size copy, which looks the same
 * scaled up by CSS and costs a sixteenth of the pixels of a live filter. */
(function (root) {
  'use strict';

  const STORE = 'media';
  const MAX_SLIDES = 120;
  const EDGE = Object.freeze({ bg: 3840, slide: 2560 });
  const SLIDE_TYPES = /^image\/(jpeg|png|webp|bmp|gif|avif)$/i;
  const TEXT = Object.freeze({
    noDb: '这台电脑的网页存储用不了，背景图和轮播图存不下',
    open: '打开本机图片仓库失败',
    tx: '本机图片仓库读写失败',
    abort: '本机图片仓库读写被中断',
    notImage: '只认图片文件（JPG / PNG / WebP 这些）',
    encode: '图片压缩失败',
    blur: '背景模糊失败',
  });

  const fail = (message) => { throw new Error(message); };
  const urls = new Map();
  const blurred = new Map();
  let opening = null;
  // Pictures of one batch are often stored within the same millisecond; a strictly rising time keeps
  // them in the order they were chosen.
  let lastAt = 0;
  function stamp() { lastAt = Math.max(Date.now(), lastAt + 1); return lastAt; }

  function dbName() {
    const s = root && root.LUMIVANDER_STORAGE;
    return s && typeof s.localDbName === 'function' ? s.localDbName('sidescreen') : 'k4.sidescreen';
  }

  function open() {
    if (opening) return opening;
    opening = new Promise((resolve, reject) => {
      const idb = root && root.indexedDB;
      if (!idb) { reject(new Error(TEXT.noDb)); return; }
      let req;
      try { req = idb.open(dbName(), 1); } catch (_) { reject(new Error(TEXT.open)); return; }
      req.onupgradeneeded = () => {
        const db = req.result;
        if (!db.objectStoreNames.contains(STORE)) db.createObjectStore(STORE, { keyPath: 'id' });
      };
      req.onsuccess = () => {
        const db = req.result;
        // Another tab upgrading the database, or the browser closing it, must not leave a dead handle.
        db.onversionchange = () => { try { db.close(); } catch (_) {} opening = null; };
        db.onclose = () => { opening = null; };
        resolve(db);
      };
      req.onerror = () => reject(new Error(TEXT.open));
      req.onblocked = () => reject(new Error(TEXT.open));
    });
    // A failed open is tried again by the next call instead of being remembered.
    opening.catch(() => { opening = null; });
    return opening;
  }

  async function tx(mode, work) {
    const db = await open();
    return new Promise((resolve, reject) => {
      let t;
      try { t = db.transaction(STORE, mode); } catch (_) { opening = null; reject(new Error(TEXT.tx)); return; }
      let result;
      t.oncomplete = () => resolve(result);
      t.onerror = (e) => { if (e && e.preventDefault) e.preventDefault(); reject(new Error(TEXT.tx)); };
      t.onabort = () => reject(new Error(t.error ? TEXT.tx : TEXT.abort));
      const store = t.objectStore(STORE);
      work(store, (v) => { result = v; });
    });
  }
  const request = (req, set) => { req.onsuccess = () => set(req.result); };

  function newId(kind) {
    let tail = '';
    while (tail.length < 5) tail += Math.floor(Math.random() * 36).toString(36);
    return kind + '-' + Date.now().toString(36) + tail;
  }

  function canvasOf(w, h) {
    if (typeof root.OffscreenCanvas === 'function') return new root.OffscreenCanvas(w, h);
    const c = root.document.createElement('canvas');
    c.width = w; c.height = h;
    return c;
  }
  function toJpeg(canvas, quality) {
    if (typeof canvas.convertToBlob === 'function') return canvas.convertToBlob({ type: 'image/jpeg', quality }).catch(() => null);
    return new Promise((resolve) => {
      try { canvas.toBlob((b) => resolve(b || null), 'image/jpeg', quality); } catch (_) { resolve(null); }
    });
  }
  function release(bitmap) { try { if (bitmap && bitmap.close) bitmap.close(); } catch (_) {} }

  async function put(file, kind) {
    if (!file || typeof file.type !== 'string' || !file.type.toLowerCase().startsWith('image/')) fail(TEXT.notImage);
    const k = kind === 'bg' ? 'bg' : 'slide';
    const bitmap = await root.createImageBitmap(file);
    let row;
    try {
      const scale = Math.min(1, EDGE[k] / Math.max(bitmap.width, bitmap.height, 1));
      const w = Math.max(1, Math.round(bitmap.width * scale));
      const h = Math.max(1, Math.round(bitmap.height * scale));
      const canvas = canvasOf(w, h);
      const ctx = canvas.getContext('2d');
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = 'high';
      ctx.drawImage(bitmap, 0, 0, w, h);
      const blob = await toJpeg(canvas, 0.88);
      if (!blob) fail(TEXT.encode);
      row = { id: newId(k), kind: k, blob, w, h, at: stamp(), name: String(file.name || '').slice(0, 80) };
    } finally {
      release(bitmap);
    }
    await tx('readwrite', (store) => { store.put(row); });
    return row.id;
  }

  function rows() { return tx('readonly', (store, set) => request(store.getAll(), set)); }

  async function list(kind) {
    const all = await rows();
    return all.filter((r) => r.kind === kind)
      .sort((a, b) => (a.at - b.at) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
      .map((r) => ({ id: r.id, w: r.w, h: r.h, name: r.name }));
  }

  async function addSlides(files, onProgress) {
    const kept = Array.from(files || []).filter((f) => f && typeof f.type === 'string' && SLIDE_TYPES.test(f.type));
    const stored = (await list('slide')).length;
    const room = Math.max(0, MAX_SLIDES - stored);
    const batch = kept.slice(0, room);
    let added = 0;
    let failed = 0;
    for (let i = 0; i < batch.length; i++) {
      try { await put(batch[i], 'slide'); added += 1; } catch (_) { failed += 1; }
      if (typeof onProgress === 'function') { try { onProgress(i + 1, batch.length); } catch (_) {} }
    }
    return { added, failed, skipped: Math.max(0, kept.length - room), total: kept.length, max: MAX_SLIDES };
  }

  async function get(id) {
    if (typeof id !== 'string' || !id) return null;
    const row = await tx('readonly', (store, set) => request(store.get(id), set));
    return row || null;
  }

  async function url(id) {
    if (urls.has(id)) return urls.get(id);
    const row = await get(id);
    if (!row || !row.blob) return '';
    if (urls.has(id)) return urls.get(id);
    const u = root.URL.createObjectURL(row.blob);
    urls.set(id, u);
    return u;
  }

  function revoke(u) { try { root.URL.revokeObjectURL(u); } catch (_) {} }

  function forget(id) {
    if (urls.has(id)) { revoke(urls.get(id)); urls.delete(id); }
    if (blurred.has(id)) { revoke(blurred.get(id).url); blurred.delete(id); }
  }

  async function remove(id) {
    forget(id);
    await tx('readwrite', (store) => { store.delete(id); });
  }

  async function clear(kind) {
    const ids = (await list(kind)).map((r) => r.id);
    ids.forEach(forget);
    if (ids.length) await tx('readwrite', (store) => { ids.forEach((id) => store.delete(id)); });
  }

  async function blurredUrl(id, blur, width, height) {
    const b = Math.max(0, Math.round(Number.isFinite(blur) ? blur : 0));
    if (b === 0) return url(id);
    const W = Math.max(64, Math.round((Number.isFinite(width) ? width : 0) / 4));
    const H = Math.max(64, Math.round((Number.isFinite(height) ? height : 0) / 4));
    const key = b + '|' + W + '|' + H;
    const have = blurred.get(id);
    if (have && have.key === key) return have.url;
    const row = await get(id);
    if (!row || !row.blob) return '';
    const bitmap = await root.createImageBitmap(row.blob);
    let out;
    try {
      const canvas = canvasOf(W, H);
      const ctx = canvas.getContext('2d');
      const scale = Math.max(W / bitmap.width, H / bitmap.height);
      const dw = bitmap.width * scale + b;
      const dh = bitmap.height * scale + b;
      ctx.filter = 'blur(' + Math.max(1, b / 4) + 'px)';
      ctx.drawImage(bitmap, (W - dw) / 2, (H - dh) / 2, dw, dh);
      out = await toJpeg(canvas, 0.85);
    } finally {
      release(bitmap);
    }
    if (!out) fail(TEXT.blur);
    const u = root.URL.createObjectURL(out);
    const old = blurred.get(id);
    if (old) revoke(old.url);
    blurred.set(id, { key, url: u });
    return u;
  }

  const K4SideScreenMedia = Object.freeze({ MAX_SLIDES, put, addSlides, get, url, list, remove, clear, forget, blurredUrl });
  if (root) root.K4SideScreenMedia = K4SideScreenMedia;
})(typeof window !== 'undefined' ? window : typeof self !== 'undefined' ? self : null);
