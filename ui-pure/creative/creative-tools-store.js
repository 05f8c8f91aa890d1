/* K4CreativeStore — the creative tools' per-account IndexedDB database "creative-tools.v1":
 * "state" holds the project under "current", each saved preset's asset list under "preset:" + id
 * (so pruning never takes images a preset still needs) and every project that could not be read
 * under "broken:" + Unix ms; "assets" holds the images under random UUIDs. Everything belongs to
 * the account the store was opened in: an account change aborts open transactions and refuses
 * every later call. */
(function (root) {
  'use strict';

  const DB = 'creative-tools.v1';
  const BUDGET = 512 * 1024 * 1024;
  const MAX_FULL = 32 * 1024 * 1024;
  const MAX_PIXELS = 100000000;
  const T = Object.freeze({
    switched: '账号已切换，请重新打开创作工具',
    badAsset: '创作素材无效或过大',
    full: '本机创作素材已达 512 MB，请先导出需要的创作包，再清理旧结果或移除不再使用的素材',
    aborted: '本机创作项目保存中断',
  });

  const fail = (m, extra) => Object.assign(new Error(m), { code: 'CREATIVE_TOOL_FAILED' }, extra || {});
  const Db = (root && root.K4AccountDb) || require('../kit/account-db.js');

  function uuid() {
    const c = root && root.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    const h = () => Math.floor(Math.random() * 0x10000).toString(16).padStart(4, '0');
    return h() + h() + '-' + h() + '-4' + h().slice(1) + '-a' + h().slice(1) + '-' + h() + h() + h();
  }
  const isBlob = (b) => !!b && typeof b.size === 'number' && typeof b.slice === 'function';

  function record(a) {
    const x = a || {};
    const w = x.width;
    const h = x.height;
    if (!isBlob(x.full) || !isBlob(x.thumb) || x.full.size < 1 || x.full.size > MAX_FULL || !Number.isInteger(w) || !Number.isInteger(h)
      || w < 1 || h < 1 || w * h > MAX_PIXELS || typeof x.mime !== 'string' || !/^image\/(png|jpeg|webp)$/.test(x.mime)) throw fail(T.badAsset);
    return { full: x.full, thumb: x.thumb, width: w, height: h, mime: x.mime, bytes: x.full.size + x.thumb.size, fullBytes: x.full.size };
  }
  const sizeOf = (v) => (v && Number.isFinite(v.bytes) ? v.bytes : (v && v.full ? v.full.size : 0) + (v && v.thumb ? v.thumb.size : 0));

  function create(options) {
    const o = options || {};
    const core = o.core || (root && root.K4CreativeCore);
    const conn = Db.open({
      name: Db.dbName(DB, o.storage), indexedDB: o.indexedDB, stores: { state: null, assets: null },
      fail, text: { switched: T.switched, aborted: T.aborted },
    });
    const { name, check, tx } = conn;
    let saves = Promise.resolve();

    // Sums the stored images and writes the new ones in the same transaction, so two puts can
    // never both pass a budget that only one of them fits into.
    function writeAssets(ctx, entries, then) {
      const s = ctx.store('assets');
      let total = 0;
      const cur = s.openCursor();
      cur.onsuccess = () => {
        const c = cur.result;
        if (c) { total += sizeOf(c.value); c.continue(); return; }
        const add = entries.reduce((n, [, r]) => n + r.bytes, 0);
        if (total + add > BUDGET) { ctx.abort(T.full, { storageFull: true }); return; }
        for (const [id, r] of entries) s.put(r, id);
        if (then) then();
      };
    }

    const api = {
      name,
      check,
      async load() {
        return tx(['state'], 'readonly', (ctx) => { const r = ctx.store('state').get('current'); r.onsuccess = () => { ctx.result = r.result === undefined ? null : r.result; }; });
      },
      save(project) {
        let copy;
        try { check(); copy = JSON.parse(JSON.stringify(project)); } catch (e) { return Promise.reject(e && e.code ? e : fail(T.aborted)); }
        const next = saves.then(() => tx(['state'], 'readwrite', (ctx) => { ctx.store('state').put(copy, 'current'); ctx.result = true; }));
        saves = next.catch(() => {});
        return next;
      },
      // Resolves once every save asked for so far has landed (or failed).
      settled() { return saves; },
      async asset(id) {
        return tx(['assets'], 'readonly', (ctx) => { const r = ctx.store('assets').get(String(id)); r.onsuccess = () => { ctx.result = r.result || null; }; });
      },
      async put(asset) {
        const r = record(asset);
        const id = uuid();
        await tx(['assets'], 'readwrite', (ctx) => writeAssets(ctx, [[id, r]], () => { ctx.result = id; }));
        return id;
      },
      // A bundle's images and (optionally) the project that names them: all or nothing.
      async bundle(project, assets) {
        const entries = (assets || []).map((a) => [String(a.id), record(a)]);
        let copy = null;
        if (project) copy = JSON.parse(JSON.stringify(project));
        await saves;
        return tx(['state', 'assets'], 'readwrite', (ctx) => writeAssets(ctx, entries, () => { if (copy) ctx.store('state').put(copy, 'current'); ctx.result = true; }));
      },
      async pin(presetId, project) {
        const ids = [...core.referenceIds(project, false)];
        return tx(['state'], 'readwrite', (ctx) => { ctx.store('state').put(ids, 'preset:' + String(presetId)); ctx.result = ids; });
      },
      async backup(value) {
        let copy;
        try { copy = JSON.parse(JSON.stringify(value === undefined ? null : value)); } catch (_) { copy = String(value); }
        const key = 'broken:' + Date.now();
        await tx(['state'], 'readwrite', (ctx) => { ctx.store('state').put(copy, key); ctx.result = key; });
        return key;
      },
      // Deletes every image neither the project, its jobs, nor a preset that still exists names;
      // pins of deleted presets go too.
      async prune(project, presetIds) {
        const keep = core.referenceIds(project, true);
        const alive = presetIds ? new Set([...presetIds].map(String)) : null;
        return tx(['state', 'assets'], 'readwrite', (ctx) => {
          const st = ctx.store('state');
          const as = ctx.store('assets');
          let dropped = 0;
          const pins = st.openCursor();
          pins.onsuccess = () => {
            const c = pins.result;
            if (c) {
              const key = String(c.key);
              if (key.startsWith('preset:')) {
                if (alive && !alive.has(key.slice(7))) st.delete(c.key);
                else for (const id of Array.isArray(c.value) ? c.value : []) keep.add(String(id));
              }
              c.continue();
              return;
            }
            const cur = as.openKeyCursor ? as.openKeyCursor() : as.openCursor();
            cur.onsuccess = () => {
              const k = cur.result;
              if (!k) { ctx.result = dropped; return; }
              if (!keep.has(String(k.key))) { as.delete(k.key); dropped++; }
              k.continue();
            };
          };
        });
      },
      async keys() {
        return tx(['state'], 'readonly', (ctx) => { const r = ctx.store('state').getAllKeys(); r.onsuccess = () => { ctx.result = r.result.map(String); }; });
      },
      async read(key) {
        return tx(['state'], 'readonly', (ctx) => { const r = ctx.store('state').get(String(key)); r.onsuccess = () => { ctx.result = r.result === undefined ? null : r.result; }; });
      },
      async assetIds() {
        return tx(['assets'], 'readonly', (ctx) => { const r = ctx.store('assets').getAllKeys(); r.onsuccess = () => { ctx.result = r.result.map(String); }; });
      },
      close: conn.close,
    };
    return Object.freeze(api);
  }

  const K4CreativeStore = Object.freeze({ create, uuid, BUDGET, TEXT: T });
  if (root) root.K4CreativeStore = K4CreativeStore;
  if (typeof module === 'object' && module.exports) module.exports = K4CreativeStore;
})(typeof window !== 'undefined' ? window : globalThis);
