/* IMG — the one place where pages hold images. Full images are blobs (never base64 text),
 * lists show only 512-pixel JPEG thumbnails, a full image that can be read back from the
 * run cache is loaded on demand and may be dropped again under a byte budget, and whoever
 * registers an image releases it. The bytes of a full image are never altered. */
(function (root) {
  'use strict';

  const THUMB_EDGE = 512;
  const THUMB_QUALITY = 0.78;
  let FULL_BUDGET = 768 * 1024 * 1024;
  let PROTECT_MS = 15000;

  const records = new Map();
  let nextId = 1;
  let useCounter = 0;

  // The store's encodes and decodes run in workers of their own (kit/image-store-worker.js):
  // the web view the program ships encodes a canvas on the thread that asks, and with several
  // runs in flight a 1536² PNG held the page's one thread for most of a second each time. The
  // page only copies the pixels into a bitmap. Where a worker cannot do a job, the page does it.
  const WORKERS_MAX = 3;
  const WORKER_JOB_MS = 60000;
  const scriptUrl = root.document && root.document.currentScript ? root.document.currentScript.src : '';

  const fail = (message, code) => { const e = new Error(message); if (code) e.code = code; return e; };
  const released = () => fail('图片已释放', 'IMAGE_RELEASED');
  const isBlob = (v) => typeof root.Blob === 'function' && v instanceof root.Blob;
  const URLs = root.URL;

  function stamp(rec) { rec.lastUsed = ++useCounter; rec.usedAt = Date.now(); }
  function newRecord(fields) {
    const id = 'img_' + (nextId++);
    records.set(id, Object.assign({ fullBlob: null, fullUrl: null, fullLoader: null, fullPromise: null, thumbBlob: null, thumbUrl: null, held: null, heldUntil: 0, kept: null, mime: 'image/png', w: 0, h: 0, lastUsed: 0, usedAt: 0, released: false }, fields));
    // The thumbnail's address is made when a list first shows it: making one waits on the
    // browser's blob registry, and with several runs in flight that wait held the page's one
    // thread for every raw and base version nobody looks at.
    return [id, records.get(id)];
  }

  function thumbSize(w, h) {
    const scale = Math.min(1, THUMB_EDGE / (Math.max(w, h) || 1));
    return [Math.max(1, Math.round(w * scale)), Math.max(1, Math.round(h * scale))];
  }
  function makeCanvas(w, h) {
    if (typeof root.OffscreenCanvas === 'function') return new root.OffscreenCanvas(w, h);
    const c = root.document.createElement('canvas');
    c.width = w; c.height = h;
    return c;
  }
  function canvasBlob(canvas, type, quality) {
    if (typeof canvas.convertToBlob === 'function') return canvas.convertToBlob({ type, quality });
    return new Promise((resolve) => canvas.toBlob((b) => resolve(b), type, quality));
  }
  async function thumbFrom(source, w, h) {
    const [tw, th] = thumbSize(w, h);
    const c = makeCanvas(tw, th);
    const ctx = c.getContext('2d');
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(source, 0, 0, tw, th);
    const blob = await canvasBlob(c, 'image/jpeg', THUMB_QUALITY);
    return blob && blob.size ? blob : null;
  }
  async function decode(blob) {
    if (typeof root.createImageBitmap === 'function') return root.createImageBitmap(blob);
    const url = URLs.createObjectURL(blob);
    try {
      const img = new root.Image();
      img.src = url;
      await img.decode();
      return img;
    } finally { URLs.revokeObjectURL(url); }
  }
  const sizeOf = (src) => [src.width || src.naturalWidth || 0, src.height || src.naturalHeight || 0];
  const closeBitmap = (b) => { try { if (b && typeof b.close === 'function') b.close(); } catch (_) {} };

  function dropFull(rec) {
    if (rec.fullUrl) { URLs.revokeObjectURL(rec.fullUrl); rec.fullUrl = null; }
    rec.fullBlob = null;
    rec.held = null;
  }

  // The bytes of an image the page was handed as bytes (a native answer) stay beside its Blob
  // for a short while: the run reads the image back at once (the return to Photoshop, the
  // run's folder), and a Blob's bytes come back through the web view's blob store, tens of
  // milliseconds each time with several runs in flight.
  const HELD_MS = 20000;
  const heldNow = (rec) => !!rec.held && Date.now() < rec.heldUntil;
  function dropStaleHeld() {
    for (const rec of records.values()) if (rec.held && !heldNow(rec)) rec.held = null;
  }

  // The program's own copy of an image it made (a colour job's result), by its id: the run's
  // folder and the placing in Photoshop take it from there instead of the page sending the
  // bytes back. `kept` is {id, release(), forMs}: the program's file is let go with the record,
  // or after `forMs` where the page holds the bytes itself and only the run's first reads want
  // the program's copy.
  function keepFile(id, kept) {
    const rec = records.get(id);
    if (!kept || typeof kept.id !== 'string' || !kept.id) return;
    if (!rec || rec.released) { letKeptGo(kept); return; }
    rec.kept = kept;
    if (Number.isFinite(kept.forMs) && kept.forMs > 0) root.setTimeout(() => { if (rec.kept === kept) { rec.kept = null; letKeptGo(kept); } }, kept.forMs);
  }
  function letKeptGo(kept) { try { if (kept && typeof kept.release === 'function') kept.release(); } catch (_) {} }

  function trimFull(protect) {
    dropStaleHeld();
    let total = 0;
    for (const rec of records.values()) if (rec.fullBlob) total += rec.fullBlob.size;
    if (total <= FULL_BUDGET) return;
    const now = Date.now();
    const candidates = [...records.values()]
      .filter((r) => r.fullBlob && r.fullLoader && !r.fullPromise && r !== protect && now - r.usedAt >= PROTECT_MS)
      .sort((a, b) => a.lastUsed - b.lastUsed);
    for (const rec of candidates) {
      if (total <= FULL_BUDGET) break;
      total -= rec.fullBlob.size;
      dropFull(rec);
    }
  }

  function registerFull(fullBlob, thumbBlob, mime, w, h) {
    const [id, rec] = newRecord({ fullBlob, thumbBlob, mime: mime || 'image/png', w, h });
    stamp(rec);
    trimFull(rec);
    return id;
  }

  // ── The workers ──
  const pool = [];      // {worker, busy}
  const jobs = new Map();
  let jobSeq = 0;
  let workersBroken = !(typeof root.Worker === 'function' && typeof root.OffscreenCanvas === 'function' && typeof root.createImageBitmap === 'function');

  function workerUrl() {
    try { return new URL('image-store-worker.js', scriptUrl || new URL('kit/', root.location.href).href).href; } catch (_) { return 'kit/image-store-worker.js'; }
  }
  function dropWorkers() {
    workersBroken = true;
    for (const w of pool.splice(0)) { try { w.worker.terminate(); } catch (_) {} }
    for (const [, job] of [...jobs]) { job.finish(); job.reject(fail('图片后台不可用')); }
  }
  function startWorker() {
    let worker;
    try { worker = new root.Worker(workerUrl()); } catch (_) { return null; }
    const w = { worker, busy: 0 };
    worker.onmessage = (e) => {
      const m = e && e.data;
      const job = m && jobs.get(m.id);
      if (!job) return;     // an answer for a job already given up
      job.finish();
      if (m.ok) job.resolve(m); else job.reject(fail(String(m.error || '图片后台出错')));
    };
    worker.onerror = (e) => {
      if (e && typeof e.preventDefault === 'function') e.preventDefault();
      dropWorkers();
    };
    pool.push(w);
    return w;
  }
  function pickWorker() {
    const idle = pool.find((x) => x.busy === 0);
    if (idle) return idle;
    if (pool.length < WORKERS_MAX) { const w = startWorker(); if (w) return w; }
    if (!pool.length) { workersBroken = true; return null; }
    return pool.reduce((a, b) => (b.busy < a.busy ? b : a));
  }
  // Rejects when no worker can do it (none starts, it fails, or it does not answer in a minute);
  // the caller then does the job on the page.
  function inWorker(message, transfer) {
    if (workersBroken) return Promise.reject(fail('图片后台不可用'));
    const w = pickWorker();
    if (!w) return Promise.reject(fail('图片后台不可用'));
    const id = ++jobSeq;
    return new Promise((resolve, reject) => {
      const timer = root.setTimeout(() => { job.finish(); reject(fail('图片后台超时')); }, WORKER_JOB_MS);
      const job = {
        resolve, reject,
        finish() { root.clearTimeout(timer); if (jobs.delete(id)) w.busy--; },
      };
      jobs.set(id, job);
      w.busy++;
      try {
        w.worker.postMessage(Object.assign({ id, edge: THUMB_EDGE, quality: THUMB_QUALITY }, message), transfer || []);
      } catch (e) {
        job.finish();
        reject(e);
      }
    });
  }

  async function putFromCanvas(canvas) {
    if (!workersBroken) {
      let made = null;
      try {
        const bitmap = await root.createImageBitmap(canvas);
        made = await inWorker({ op: 'encode', bitmap }, [bitmap]);
      } catch (_) { made = null; }
      if (made && isBlob(made.full) && made.full.size) return registerFull(made.full, isBlob(made.thumb) ? made.thumb : null, 'image/png', canvas.width, canvas.height);
    }
    let full;
    try { full = await canvasBlob(canvas, 'image/png'); } catch (_) { full = null; }
    if (!full || !full.size) throw fail('图片导出失败');
    let thumb = null;
    try { thumb = await thumbFrom(canvas, canvas.width, canvas.height); } catch (_) { thumb = null; }
    return registerFull(full, thumb, 'image/png', canvas.width, canvas.height);
  }

  // The size and thumbnail of an encoded image: from a worker, else decoded here.
  async function measure(blob) {
    if (!workersBroken) {
      try {
        const m = await inWorker({ op: 'thumb', blob });
        return { w: m.w || 0, h: m.h || 0, thumb: isBlob(m.thumb) ? m.thumb : null };
      } catch (_) { /* done here instead */ }
    }
    let w = 0, h = 0, thumb = null, bitmap = null;
    try {
      bitmap = await decode(blob);
      [w, h] = sizeOf(bitmap);
      try { thumb = await thumbFrom(bitmap, w, h); } catch (_) { thumb = null; }
    } catch (_) {
      w = 0; h = 0; thumb = null;
    } finally { closeBitmap(bitmap); }
    return { w, h, thumb };
  }

  async function putFromBlob(blob, mime) {
    if (!isBlob(blob) || !blob.size) throw fail('空图片数据');
    const type = mime || blob.type || 'image/png';
    const { w, h, thumb } = await measure(blob);
    return registerFull(blob, thumb, type, w, h);
  }

  const bytesView = (bytes) => (Object.prototype.toString.call(bytes) === '[object ArrayBuffer]' ? new Uint8Array(bytes)
    : ArrayBuffer.isView(bytes) ? new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength) : null);
  // The caller gives the bytes up: they are read from here on and must not change. `made`: the
  // image's size and JPEG thumbnail where whoever made the image made them too (the colour job
  // has the pixels; a worker would decode the whole file again only to shrink it).
  // `kept`: the program's copy of the image (see keepFile).
  async function putFromBytes(bytes, mime, made, kept) {
    const view = bytesView(bytes);
    if (!view || !view.byteLength) { letKeptGo(kept); throw fail('空图片数据'); }
    const type = mime || 'image/png';
    const m = made && typeof made === 'object' ? made : null;
    const thumb = m ? bytesView(m.thumb) : null;
    const known = !!thumb && thumb.byteLength > 0 && Number.isSafeInteger(m.width) && m.width > 0 && Number.isSafeInteger(m.height) && m.height > 0;
    let id;
    try {
      id = known ? registerFull(new root.Blob([view], { type }), new root.Blob([thumb], { type: 'image/jpeg' }), type, m.width, m.height)
        : await putFromBlob(new root.Blob([view], { type }), type);
    } catch (e) { letKeptGo(kept); throw e; }
    keepFile(id, kept);
    const rec = records.get(id);
    if (rec && !rec.released && rec.fullBlob) {
      rec.held = view;
      rec.heldUntil = Date.now() + HELD_MS;
      root.setTimeout(() => { if (rec.held === view && !heldNow(rec)) rec.held = null; }, HELD_MS + 50);
    }
    return id;
  }

  async function putFromBase64(text, mime) {
    const s = text === undefined || text === null ? '' : String(text);
    if (!s) throw fail('空图片数据');
    const type = mime || 'image/png';
    // A data address of tens of megabytes is read on the thread that asks for it.
    if (!workersBroken) {
      let m = null;
      try { m = await inWorker({ op: 'decode64', text: s, mime: type }); } catch (_) { m = null; }
      if (m && isBlob(m.blob) && m.blob.size) return registerFull(m.blob, isBlob(m.thumb) ? m.thumb : null, mime || m.blob.type || type, m.w || 0, m.h || 0);
    }
    const address = s.startsWith('data:') ? s : 'data:' + type + ';base64,' + s;
    const blob = await (await root.fetch(address)).blob();
    return putFromBlob(blob, mime || blob.type || type);
  }

  // An image only the program holds at first (a colour job's result, whose card shows its
  // thumbnail): the run's folder and the placing take it by id, and a reader meanwhile reads it
  // from there (`kept.read()`). Its bytes come into the page only when the program's copy goes,
  // after `kept.forMs`, and then only where the run's folder has not given it a reader of its own
  // (attachLoader): the run's road never waits for megabytes it does not show. A read that fails
  // then leaves the record as it was, the thumbnail shown.
  function putKept(thumbBytes, mime, width, height, kept) {
    const k = kept && typeof kept === 'object' ? kept : null;
    const thumb = bytesView(thumbBytes);
    if (!k || typeof k.id !== 'string' || !k.id || typeof k.read !== 'function') { letKeptGo(k); throw fail('程序里的图片编号无效'); }
    if (!thumb || !thumb.byteLength || !Number.isSafeInteger(width) || width < 1 || !Number.isSafeInteger(height) || height < 1) { letKeptGo(k); throw fail('图片或缩略图数据无效'); }
    const read = () => k.read();
    const [id, rec] = newRecord({ thumbBlob: new root.Blob([thumb], { type: 'image/jpeg' }), mime: mime || 'image/png', w: width, h: height, fullLoader: read, keptRead: read });
    rec.kept = k;
    const letGo = () => {
      if (rec.kept !== k) return;
      rec.kept = null;
      letKeptGo(k);
    };
    root.setTimeout(() => {
      if (rec.released || rec.kept !== k) return;
      if (rec.fullLoader !== read) { letGo(); return; }
      ensureFull(id).then(() => { if (rec.fullLoader === read) rec.fullLoader = null; }, () => {}).finally(letGo);
    }, Number.isFinite(k.forMs) && k.forMs > 0 ? k.forMs : 0);
    return id;
  }

  function putFromCache(thumbBytes, mime, loadFull, kept) {
    const thumbBlob = thumbBytes && (thumbBytes.byteLength || thumbBytes.size) ? (isBlob(thumbBytes) ? thumbBytes : new root.Blob([thumbBytes], { type: 'image/jpeg' })) : null;
    const [id] = newRecord({ thumbBlob, mime: mime || 'image/png', fullLoader: typeof loadFull === 'function' ? loadFull : null });
    keepFile(id, kept);
    return id;
  }

  function putEncoded(fullBlob, thumbBlob, width, height) {
    if (!isBlob(fullBlob) || !fullBlob.size || !isBlob(thumbBlob) || !thumbBlob.size) throw fail('图片或缩略图数据无效');
    if (!Number.isSafeInteger(width) || width < 1 || !Number.isSafeInteger(height) || height < 1) throw fail('图片尺寸无效');
    return registerFull(fullBlob, thumbBlob, fullBlob.type || 'image/png', width, height);
  }

  async function thumbFromBytes(bytes, mime) {
    const blob = new root.Blob([bytes], { type: mime || 'image/png' });
    try {
      const { thumb } = await measure(blob);
      return thumb ? new Uint8Array(await thumb.arrayBuffer()) : null;
    } catch (_) { return null; }
  }

  function ensureFull(id) {
    const rec = records.get(id);
    if (!rec) return Promise.reject(fail('图片不存在'));
    if (rec.released) return Promise.reject(released());
    if (rec.fullBlob) { stamp(rec); return Promise.resolve(rec); }
    if (rec.fullPromise) return rec.fullPromise;
    if (!rec.fullLoader) return Promise.reject(fail('原图不可用'));
    const loader = rec.fullLoader;
    rec.fullPromise = Promise.resolve().then(loader).then((bytes) => {
      if (rec.released) throw released();
      if (!bytes || !(bytes.byteLength || bytes.size)) throw fail('原图读取失败');
      rec.fullBlob = isBlob(bytes) ? bytes : new root.Blob([bytes], { type: rec.mime });
      stamp(rec);
      trimFull(rec);
      return rec;
    }).finally(() => { rec.fullPromise = null; });
    return rec.fullPromise;
  }
  // Callers check again after every step: a release during a read must never hand out
  // stale bytes or an address that was already revoked.
  const live = (rec) => { if (rec.released) throw released(); return rec; };

  function release(id) {
    const rec = records.get(id);
    if (!rec) return;
    rec.released = true;
    dropFull(rec);
    if (rec.thumbUrl) URLs.revokeObjectURL(rec.thumbUrl);
    rec.thumbUrl = null;
    rec.thumbBlob = null;
    rec.fullLoader = null;
    const kept = rec.kept;
    rec.kept = null;
    letKeptGo(kept);
    records.delete(id);
  }

  const IMG = {
    THUMB_EDGE, THUMB_QUALITY,
    putFromCanvas, putFromBase64, putFromBlob, putFromBytes, putFromCache, putKept, putEncoded, thumbFromBytes,
    thumb(id) {
      const rec = records.get(id);
      if (!rec) return '';
      if (!rec.thumbUrl && rec.thumbBlob) rec.thumbUrl = URLs.createObjectURL(rec.thumbBlob);
      return rec.thumbUrl || '';
    },
    fullUrl(id) {
      return ensureFull(id).then(live).then((rec) => { if (!rec.fullUrl) rec.fullUrl = URLs.createObjectURL(rec.fullBlob); return rec.fullUrl; });
    },
    // Every reader gets a buffer of its own, also of the bytes held in memory.
    fullBytes(id) { return ensureFull(id).then(live).then((rec) => (heldNow(rec) ? rec.held.slice().buffer : rec.fullBlob.arrayBuffer())).then((buf) => { live(records.get(id) || { released: true }); return buf; }); },
    base64(id) {
      return ensureFull(id).then(live).then((rec) => new Promise((resolve, reject) => {
        const reader = new root.FileReader();
        reader.onload = () => { const s = String(reader.result || ''); const at = s.indexOf(','); resolve(at >= 0 ? s.slice(at + 1) : s); };
        reader.onerror = () => reject(fail('图片转 base64 失败'));
        reader.readAsDataURL(rec.fullBlob);
      }));
    },
    thumbBytes(id) {
      const rec = records.get(id);
      if (!rec || !rec.thumbBlob) return Promise.reject(fail('缩略图不存在'));
      return rec.thumbBlob.arrayBuffer();
    },
    size(id) { const rec = records.get(id); return rec ? { w: rec.w, h: rec.h } : { w: 0, h: 0 }; },
    byteSizes(id) { const rec = records.get(id); return { fullBytes: rec && rec.fullBlob ? rec.fullBlob.size : 0, thumbBytes: rec && rec.thumbBlob ? rec.thumbBlob.size : 0 }; },
    has(id) { return records.has(id); },
    // The id of the program's copy of the image; '' where there is none (any more).
    keptFile(id) { const rec = records.get(id); return rec && rec.kept ? rec.kept.id : ''; },
    // The program has let its copy go already: the record names it no longer.
    forgetKept(id) { const rec = records.get(id); if (rec) rec.kept = null; },
    release,
    releaseMany(ids) { for (const id of ids || []) release(id); },
    attachLoader(id, loader) {
      const rec = records.get(id);
      if (!rec || rec.released || typeof loader !== 'function') return false;
      // The folder's reader takes over from the program's copy of an image kept there (putKept).
      if (!rec.fullLoader || (rec.keptRead && rec.fullLoader === rec.keptRead)) rec.fullLoader = loader;
      trimFull(null);
      return true;
    },
    stats() {
      let fullBytes = 0, thumbBytes = 0, fullInMemory = 0, evictable = 0;
      for (const rec of records.values()) {
        if (rec.fullBlob) { fullBytes += rec.fullBlob.size; fullInMemory++; if (rec.fullLoader) evictable++; }
        if (rec.thumbBlob) thumbBytes += rec.thumbBlob.size;
      }
      return { count: records.size, fullBytes, thumbBytes, fullInMemory, evictable, budget: FULL_BUDGET, workers: pool.length };
    },
    setFullBudget(bytes, options) {
      if (Number.isFinite(bytes) && bytes >= 0) FULL_BUDGET = bytes;
      const p = options && options.protectMs;
      if (Number.isFinite(p) && p >= 0) PROTECT_MS = p;
      return { budget: FULL_BUDGET, protectMs: PROTECT_MS };
    },
  };
  root.IMG = IMG;
})(window);
