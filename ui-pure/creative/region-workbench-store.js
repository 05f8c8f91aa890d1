/* K4RegionStore — one account's region records ("runs") and their images ("assets") in
 * IndexedDB. A record is written field by field from a fixed list, so whatever else a run
 * carries in memory (bound flags, blobs, connection settings) never reaches the disk. Image
 * sizes are read from the file header before anything is decoded, so an oversized picture is
 * refused without being unpacked. */
(function (root) {
  'use strict';

  const CODE = 'REGION_WORKBENCH_FAILED';
  const MAX_BYTES = 128 * 1024 * 1024;
  const MAX_PIXELS = 67108864;
  const THUMB_EDGE = 256;
  const T = Object.freeze({
    missing: '区域图片已丢失，请重新抓取或生成',
    aborted: '区域记录写入中断',
    bytes: '区域图片为空或超过 128 MB',
    pixels: '区域图片超过 6400 万像素',
    open: '区域记录数据库打不开',
  });
  const fail = (message) => Object.assign(new Error(message), { code: CODE });
  const Db = (root && root.K4AccountDb) || require('../kit/account-db.js');

  function uuid() {
    const c = root && root.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    return Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 12);
  }
  const isBlob = (b) => !!b && typeof b.size === 'number' && typeof b.arrayBuffer === 'function' && typeof b.slice === 'function';

  // Width and height from a PNG, JPEG, GIF or WebP header; null for anything else.
  async function headerSize(blob) {
    const b = new Uint8Array(await blob.slice(0, 65536).arrayBuffer());
    const be32 = (i) => ((b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]) >>> 0;
    if (b.length >= 24 && b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47) return { width: be32(16), height: be32(20) };
    if (b.length >= 10 && b[0] === 0x47 && b[1] === 0x49 && b[2] === 0x46) return { width: b[6] | (b[7] << 8), height: b[8] | (b[9] << 8) };
    if (b.length >= 30 && b[0] === 0x52 && b[1] === 0x49 && b[8] === 0x57 && b[9] === 0x45) {
      const kind = String.fromCharCode(b[12], b[13], b[14], b[15]);
      if (kind === 'VP8 ') return { width: (b[26] | (b[27] << 8)) & 0x3fff, height: (b[28] | (b[29] << 8)) & 0x3fff };
      if (kind === 'VP8L') return { width: 1 + (b[21] | ((b[22] & 0x3f) << 8)), height: 1 + ((b[22] >> 6) | (b[23] << 2) | ((b[24] & 0x0f) << 10)) };
      if (kind === 'VP8X') return { width: 1 + (b[24] | (b[25] << 8) | (b[26] << 16)), height: 1 + (b[27] | (b[28] << 8) | (b[29] << 16)) };
      return null;
    }
    if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) {
      let i = 2;
      while (i + 9 < b.length) {
        if (b[i] !== 0xff) { i++; continue; }
        const m = b[i + 1];
        if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc) return { width: (b[i + 7] << 8) | b[i + 8], height: (b[i + 5] << 8) | b[i + 6] };
        i += 2 + ((b[i + 2] << 8) | b[i + 3]);
      }
    }
    return null;
  }

  async function makeThumb(blob, width, height) {
    if (typeof root.createImageBitmap !== 'function' || typeof root.OffscreenCanvas !== 'function') return null;
    const scale = Math.min(1, THUMB_EDGE / Math.max(width, height));
    const w = Math.max(1, Math.round(width * scale));
    const h = Math.max(1, Math.round(height * scale));
    const bmp = await root.createImageBitmap(blob, { resizeWidth: w, resizeHeight: h, resizeQuality: 'high' });
    try {
      const c = new root.OffscreenCanvas(w, h);
      const g = c.getContext('2d');
      g.fillStyle = '#fff';
      g.fillRect(0, 0, w, h);
      g.drawImage(bmp, 0, 0, w, h);
      return await c.convertToBlob({ type: 'image/jpeg', quality: 0.78 });
    } finally { if (bmp.close) bmp.close(); }
  }

  const pick = (o, keys) => { const out = {}; for (const k of keys) if (o && o[k] !== undefined) out[k] = o[k]; return out; };
  const OPTION_KEYS = ['tileSize', 'overlap', 'maxEdge', 'batch', 'inset', 'blur', 'gap', 'autoGroup'];
  const OUTPUT_KEYS = ['assetId', 'taskId', 'width', 'height', 'returned', 'imgId', 'shotIndex', 'layerId'];
  function record(run) {
    const r = run || {};
    return {
      id: String(r.id), mode: r.mode, createdAt: r.createdAt, updatedAt: Date.now(),
      options: pick(r.options, OPTION_KEYS), presetId: String(r.presetId || ''), prompt: String(r.prompt || ''),
      regions: (Array.isArray(r.regions) ? r.regions : []).map((g) => ({
        id: g.id, doc: pick(g.doc, ['id', 'name', 'path', 'width', 'height']),
        selection: pick(g.selection, ['left', 'top', 'right', 'bottom', 'width', 'height']),
        label: g.label, status: g.status, attempts: g.attempts || 0, lastTaskId: g.lastTaskId || '', error: g.error || '', inputAssetId: g.inputAssetId || '',
        outputs: (Array.isArray(g.outputs) ? g.outputs : []).map((o) => pick(o, OUTPUT_KEYS)),
      })),
      layout: r.layout ? {
        width: r.layout.width, height: r.layout.height, utilization: r.layout.utilization, sizeRatio: r.layout.sizeRatio,
        items: (r.layout.items || []).map((i) => pick(i, ['regionId', 'x', 'y', 'width', 'height'])),
      } : null,
    };
  }
  function referenced(run, into) {
    for (const g of (run && run.regions) || []) {
      if (g.inputAssetId) into.add(g.inputAssetId);
      for (const o of g.outputs || []) if (o.assetId) into.add(o.assetId);
    }
  }

  function create(name, options) {
    const o = options || {};
    const probe = o.probe || headerSize;
    const thumbOf = o.thumb || makeThumb;
    const urls = new Map();
    // Named by the caller for the account it serves; a failed open is tried again next time.
    const { tx } = Db.open({
      name, indexedDB: o.indexedDB, stores: { runs: { keyPath: 'id' }, assets: { keyPath: 'id' } },
      fail, text: { aborted: T.aborted, open: T.open }, account: false, retry: true,
    });

    async function put(blob) {
      if (!isBlob(blob) || !(blob.size > 0) || blob.size > MAX_BYTES) throw fail(T.bytes);
      const size = await probe(blob);
      if (!size || !(size.width > 0) || !(size.height > 0)) throw fail(T.bytes);
      if (size.width * size.height > MAX_PIXELS) throw fail(T.pixels);
      let thumb = null;
      try { thumb = await thumbOf(blob, size.width, size.height); } catch (_) { thumb = null; }
      const item = { id: 'region-asset-' + uuid(), width: size.width, height: size.height, full: blob, thumb };
      await tx(['assets'], 'readwrite', (ctx) => { ctx.store('assets').put(item); });
      return item;
    }
    async function asset(id) {
      const found = await tx(['assets'], 'readonly', (ctx) => { const r = ctx.store('assets').get(String(id)); r.onsuccess = () => { ctx.result = r.result; }; });
      if (!found) throw fail(T.missing);
      return found;
    }
    async function preview(id) {
      const key = String(id);
      if (urls.has(key)) return urls.get(key);
      const a = await asset(key);
      const url = root.URL.createObjectURL(a.thumb || a.full);
      urls.set(key, url);
      return url;
    }
    async function save(run) {
      const r = record(run);
      await tx(['runs'], 'readwrite', (ctx) => { ctx.store('runs').put(r); });
      if (run && typeof run === 'object') run.updatedAt = r.updatedAt;
      return r;
    }
    async function list() {
      const all = await tx(['runs'], 'readonly', (ctx) => { const r = ctx.store('runs').getAll(); r.onsuccess = () => { ctx.result = r.result; }; });
      return (all || []).sort((a, b) => (b.updatedAt || 0) - (a.updatedAt || 0));
    }
    // The run and every image no remaining run refers to go in one transaction.
    async function remove(id) {
      return tx(['runs', 'assets'], 'readwrite', (ctx) => {
        const runs = ctx.store('runs');
        const assets = ctx.store('assets');
        runs.delete(String(id));
        const all = runs.getAll();
        all.onsuccess = () => {
          const keep = new Set();
          for (const r of all.result) referenced(r, keep);
          const keys = assets.getAllKeys();
          keys.onsuccess = () => {
            const gone = keys.result.filter((k) => !keep.has(k));
            for (const k of gone) { assets.delete(k); const u = urls.get(k); if (u) { root.URL.revokeObjectURL(u); urls.delete(k); } }
            ctx.result = gone;
          };
        };
      });
    }
    function release() {
      for (const u of urls.values()) { try { root.URL.revokeObjectURL(u); } catch (_) { /* already gone */ } }
      urls.clear();
    }
    return Object.freeze({ name, put, asset, preview, save, list, remove, release });
  }

  const K4RegionStore = Object.freeze({ create, headerSize, MAX_BYTES, MAX_PIXELS, TEXT: T });
  if (root) root.K4RegionStore = K4RegionStore;
  if (typeof module === 'object' && module.exports) module.exports = K4RegionStore;
})(typeof window !== 'undefined' ? window : globalThis);
