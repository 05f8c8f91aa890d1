/* K4CameraLightStore — the camera and light workspace's per-account IndexedDB database: the
 * project under "state"/"current" and its images under "assets". Every operation belongs to
 * the account the store was created in; an account change aborts what is open and every later
 * call fails. Assets are capped at 80 MiB each and 512 MiB in all. */
(function (root) {
  'use strict';

  const DB = 'camera-light.v1';
  const MAX_ASSET_BYTES = 512 * 1024 * 1024;
  const MAX_ONE_ASSET = 80 * 1024 * 1024;
  const T = Object.freeze({
    switched: '账号已切换，请在当前账号重新打开相机与灯光',
    open: '灯光数据库打不开',
    aborted: '灯光项目保存中断',
    usage: '灯光资产统计失败',
    prune: '灯光资产回收失败',
    badAsset: '灯光图片大小无效',
    budget: '灯光项目资产已达到 512MB 上限，请删除旧结果后重试',
  });
  const fail = (message, code) => Object.assign(new Error(message), { code: code || 'LIGHTING_FAILED' });
  const switched = () => fail(T.switched, 'LIGHTING_ACCOUNT_CHANGED');

  const Db = (root && root.K4AccountDb) || require('../kit/account-db.js');

  function newId() {
    const c = root && root.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    return 'light-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 12);
  }
  const isBlob = (b) => !!b && typeof b.size === 'number' && typeof b.slice === 'function' && typeof b.arrayBuffer === 'function';
  const sizeOf = (v) => (v && typeof v.size === 'number' ? v.size : 0);

  function create(options) {
    const o = options || {};
    const conn = Db.open({
      name: Db.dbName(DB, o.storage), indexedDB: o.indexedDB, stores: { state: null, assets: null },
      fail, switched, text: { aborted: T.aborted, open: T.open },
    });
    const { name, check } = conn;
    const tx = (names, mode, failure, work) => conn.tx(names, mode, work, failure);

    return Object.freeze({
      name,
      MAX_ASSET_BYTES,
      check,
      load() {
        return tx(['state'], 'readonly', T.aborted, (ctx) => { const r = ctx.store('state').get('current'); r.onsuccess = () => { ctx.result = r.result === null ? undefined : r.result; }; });
      },
      save(value) {
        return tx(['state'], 'readwrite', T.aborted, (ctx) => { ctx.store('state').put(value, 'current'); ctx.result = true; });
      },
      asset(id) {
        return tx(['assets'], 'readonly', T.aborted, (ctx) => { const r = ctx.store('assets').get(String(id)); r.onsuccess = () => { ctx.result = r.result || undefined; }; });
      },
      usage() {
        return tx(['assets'], 'readonly', T.usage, (ctx) => {
          let count = 0;
          let bytes = 0;
          const cur = ctx.store('assets').openCursor();
          cur.onsuccess = () => { const c = cur.result; if (c) { count++; bytes += sizeOf(c.value); c.continue(); return; } ctx.result = { bytes, count, limit: MAX_ASSET_BYTES }; };
        });
      },
      prune(keep) {
        const keepSet = new Set((keep && typeof keep[Symbol.iterator] === 'function' ? Array.from(keep) : []).map(String));
        return tx(['assets'], 'readwrite', T.prune, (ctx) => Db.dropUnkept(ctx, 'assets', keepSet));
      },
      remove(ids) {
        const list = (Array.isArray(ids) ? ids : []).map(String);
        return tx(['assets'], 'readwrite', T.aborted, (ctx) => { const s = ctx.store('assets'); for (const id of list) s.delete(id); ctx.result = list; });
      },
      // The ids listed in `evict` are deleted only when the new image then fits, in the same
      // transaction: a put that still fails the budget leaves every asset the saved project
      // references in place.
      async put(blob, options) {
        check();
        if (!isBlob(blob) || !(blob.size > 0) || blob.size > MAX_ONE_ASSET) throw fail(T.badAsset);
        const evict = new Set((options && Array.isArray(options.evict) ? options.evict : []).map(String));
        const id = newId();
        return tx(['assets'], 'readwrite', T.aborted, (ctx) => {
          const s = ctx.store('assets');
          let total = 0;
          let freed = 0;
          const cur = s.openCursor();
          cur.onsuccess = () => {
            const c = cur.result;
            if (c) {
              const n = sizeOf(c.value);
              total += n;
              if (evict.has(String(c.key))) freed += n;
              c.continue();
              return;
            }
            let after = total;
            if (after + blob.size > MAX_ASSET_BYTES && evict.size) after = total - freed;
            if (after + blob.size > MAX_ASSET_BYTES) { ctx.abort(fail(T.budget, 'LIGHTING_ASSET_BUDGET')); return; }
            if (after !== total) for (const e of evict) s.delete(e);
            s.put(blob, id);
            ctx.result = id;
          };
        });
      },
      close: conn.close,
    });
  }

  const K4CameraLightStore = Object.freeze({ create, MAX_ASSET_BYTES, TEXT: T });
  if (root) root.K4CameraLightStore = K4CameraLightStore;
  if (typeof module === 'object' && module.exports) module.exports = K4CameraLightStore;
})(typeof window !== 'undefined' ? window : globalThis);
