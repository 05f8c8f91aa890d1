/* K4ColorStore — the colour tools' per-account IndexedDB database: the session record under
 * "state"/"current" and the captured zones and results under "assets". Every operation belongs
 * to the account the store was opened in; an account change aborts what is open. Saves run one
 * after another, each on its own deep copy. */
(function (root) {
  'use strict';

  const DB = 'color-tools.v1';
  const MAX_ASSET_BYTES = 512 * 1024 * 1024;
  const T = Object.freeze({
    switched: '账号已切换，请重新打开调色工作面',
    badAsset: '调色素材无效',
    full: '调色素材超过 512 MB，请先清理不需要的结果',
    aborted: '本机调色记录保存中断',
  });

  const fail = (m) => Object.assign(new Error(m), { code: 'COLOR_TOOL_FAILED' });
  const Db = (root && root.K4AccountDb) || require('../kit/account-db.js');

  function uuid() {
    const c = root && root.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    return 'c' + Date.now().toString(36) + Math.random().toString(36).slice(2, 12);
  }
  const isBlob = (b) => !!b && typeof b.size === 'number' && typeof b.slice === 'function';
  const assetBytes = (v) => { const r = v || {}; return Number.isFinite(r.bytes) ? r.bytes : (r.full ? r.full.size : 0) + (r.thumb ? r.thumb.size : 0); };

  // Every asset id the session still points at: the zones, each run's zones and outputs.
  function referenced(state) {
    const keep = new Set();
    const s = state && typeof state === 'object' ? state : {};
    const zone = (z) => { if (z && z.id) keep.add(String(z.id)); };
    zone(s.a); zone(s.b);
    for (const r of Array.isArray(s.runs) ? s.runs : []) {
      if (!r) continue;
      zone(r.a); zone(r.b);
      for (const o of Array.isArray(r.outputs) ? r.outputs : []) if (o && o.id) keep.add(String(o.id));
    }
    return keep;
  }

  function create(options) {
    const o = options || {};
    const conn = Db.open({
      name: Db.dbName(DB, o.storage), indexedDB: o.indexedDB, stores: { state: null, assets: null },
      fail, text: { switched: T.switched, aborted: T.aborted },
    });
    const { name, check, tx } = conn;
    let saves = Promise.resolve();

    return Object.freeze({
      name,
      check,
      async put(asset) {
        check();
        const a = asset || {};
        if (!isBlob(a.full) || !isBlob(a.thumb)) throw fail(T.badAsset);
        const id = uuid();
        const size = a.full.size + a.thumb.size;
        const record = { full: a.full, thumb: a.thumb, bytes: size, width: Number(a.width) || 0, height: Number(a.height) || 0, type: String(a.type || a.full.type || 'image/png') };
        await tx(['assets'], 'readwrite', (ctx) => Db.putWithin(ctx, 'assets', { record, id, size, max: MAX_ASSET_BYTES, sizeOf: assetBytes, full: T.full }));
        return id;
      },
      async asset(id) {
        return tx(['assets'], 'readonly', (ctx) => { const r = ctx.store('assets').get(String(id)); r.onsuccess = () => { ctx.result = r.result || null; }; });
      },
      async load() {
        return tx(['state'], 'readonly', (ctx) => { const r = ctx.store('state').get('current'); r.onsuccess = () => { ctx.result = r.result && typeof r.result === 'object' ? r.result : null; }; });
      },
      save(state) {
        let copy;
        try { check(); copy = JSON.parse(JSON.stringify(state || {})); } catch (e) { return Promise.reject(e && e.code ? e : fail(T.aborted)); }
        const next = saves.then(() => tx(['state'], 'readwrite', (ctx) => { ctx.store('state').put(copy, 'current'); ctx.result = true; }));
        saves = next.catch(() => {});
        return next;
      },
      async prune(state) {
        const keep = referenced(state);
        const dropped = await tx(['assets'], 'readwrite', (ctx) => Db.dropUnkept(ctx, 'assets', keep));
        return dropped.length;
      },
      close: conn.close,
    });
  }

  const K4ColorStore = Object.freeze({ create, referenced, MAX_ASSET_BYTES, TEXT: T });
  if (root) root.K4ColorStore = K4ColorStore;
  if (typeof module === 'object' && module.exports) module.exports = K4ColorStore;
})(typeof window !== 'undefined' ? window : globalThis);
