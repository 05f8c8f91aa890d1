/* K4BatchStore — the batch queue's per-account IndexedDB database: the item list under
 * "state"/"current" and the frozen images under "assets". Every operation belongs to the account
 * epoch the store was opened in; an account change aborts what is open. */
(function (root) {
  'use strict';

  const DB = 'batch-queue.v1';
  const MAX_ASSET_BYTES = 512 * 1024 * 1024;
  const T = Object.freeze({
    switched: '账号已切换，旧批处理操作已停止',
    badImage: '批处理图片无效',
    full: '本机批处理图片已达 512 MB，请先移除不再需要的条目',
    aborted: '批处理快照保存中断',
  });

  const fail = (m) => Object.assign(new Error(m), { code: 'BATCH_QUEUE_FAILED' });
  const Db = (root && root.K4AccountDb) || require('../kit/account-db.js');

  function uuid() {
    const c = root && root.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    return 'a' + Date.now().toString(36) + Math.random().toString(36).slice(2, 12);
  }

  function create(options) {
    const o = options || {};
    // A failure IndexedDB explains itself is shown in its own words.
    const conn = Db.open({
      name: Db.dbName(DB, o.storage), indexedDB: o.indexedDB, stores: { state: null, assets: null },
      fail, text: { switched: T.switched, aborted: T.aborted }, cause: true,
    });
    const { name, check, tx } = conn;

    const isBlob = (b) => !!b && typeof b.size === 'number' && typeof b.slice === 'function';
    const assetBytes = (v) => { const r = v || {}; return (r.full ? r.full.size : 0) + (r.thumb ? r.thumb.size : 0); };

    return Object.freeze({
      name,
      check,
      async put(asset) {
        check();
        const a = asset || {};
        if (!isBlob(a.full) || !isBlob(a.thumb)) throw fail(T.badImage);
        const id = uuid();
        const size = a.full.size + a.thumb.size;
        const record = { full: a.full, thumb: a.thumb, width: Number(a.width) || 0, height: Number(a.height) || 0, mime: String(a.mime || a.full.type || 'image/png') };
        await tx(['assets'], 'readwrite', (ctx) => Db.putWithin(ctx, 'assets', { record, id, size, max: MAX_ASSET_BYTES, sizeOf: assetBytes, full: T.full }));
        return id;
      },
      async asset(id) {
        return tx(['assets'], 'readonly', (ctx) => { const r = ctx.store('assets').get(String(id)); r.onsuccess = () => { ctx.result = r.result || null; }; });
      },
      async load() {
        return tx(['state'], 'readonly', (ctx) => { const r = ctx.store('state').get('current'); r.onsuccess = () => { ctx.result = Array.isArray(r.result) ? r.result : []; }; });
      },
      async save(queue) {
        const list = Array.isArray(queue) ? queue : [];
        return tx(['state'], 'readwrite', (ctx) => { ctx.store('state').put(list, 'current'); ctx.result = true; });
      },
      async prune(queue) {
        const keep = new Set();
        for (const it of Array.isArray(queue) ? queue : []) {
          const a = (it && it.assets) || {};
          if (a.input) keep.add(String(a.input));
          if (a.source) keep.add(String(a.source));
          for (const r of Array.isArray(a.references) ? a.references : []) if (r && r.id) keep.add(String(r.id));
        }
        const dropped = await tx(['assets'], 'readwrite', (ctx) => Db.dropUnkept(ctx, 'assets', keep));
        return dropped.length;
      },
      close: conn.close,
    });
  }

  const K4BatchStore = Object.freeze({ create, MAX_ASSET_BYTES, TEXT: T });
  if (root) root.K4BatchStore = K4BatchStore;
  if (typeof module === 'object' && module.exports) module.exports = K4BatchStore;
})(typeof window !== 'undefined' ? window : globalThis);
