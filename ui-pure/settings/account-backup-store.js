/* K4AccountBackupStore — the account backup's manifest writer and the transactional restore
 * journal in the preset database. A restore writes the local restore point, the journal and
 * the restored presets in one read-write transaction; `recover` then applies the journal's
 * settings through the host and deletes it, so a restore cut short by a restart is finished
 * (or rolled back) at the next start, before the restored controls are used.
 *
 * Nothing here holds keys, images, chats or caches: `clean` strips them from every value
 * that goes into a manifest. */
(function (root) {
  'use strict';

  const SCHEMA = 'lumivander-account-backup';
  const BEFORE_KEY = 'cloud.account.before.v1';
  const JOURNAL_KEY = 'cloud.account.restore.v1';
  const CANVAS_KEY = 'canvas.v1';
  const STORES = ['assets', 'presets', 'meta'];
  const DROP_EXACT = new Set(['refimages', 'referenceimages', 'chat', 'chats', 'messages', 'transcript', 'projects', 'projectitems', 'history', 'checkpoints', 'canvasnodes', 'cache', 'cacheref', 'imagebase64', 'inputimagebase64', 'sourceimagebase64', 'blob', 'backendurl', 'cachedir', 'cachepath']);
  const DROP_PART = ['apikey', 'accesstoken', 'refreshtoken', 'password', 'secret', 'authorization', 'credential'];
  const TEXT = {
    version: '云备份格式不支持（版本或内容不对）',
    presetId: '云备份里的预设编号缺失或重复，没有恢复任何内容',
    snapshotMissing: '没有本机恢复点',
    snapshotChanged: '恢复点已更新，请在云备份页面重新选择',
    journalChanged: '恢复记录已更新，请重新打开云备份页面',
    aborted: '恢复被中断（数据库事务没有完成）',
    noPresets: '预设模块没加载，这次不备份（以免空的预设覆盖云端那一份）。',
    accountChanged: '账号已切换，本次操作停止',
  };

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isPlain = (v) => !!v && typeof v === 'object' && !Array.isArray(v) && (Object.getPrototypeOf(v) === null || Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v).constructor?.name === 'Object');
  const fail = (message, code) => Object.assign(new Error(message), code ? { code } : {});
  let counter = 0;
  let epoch = 0;
  const openTx = new Set();

  function dropKey(key) {
    if (key === '__proto__' || key === 'constructor' || key === 'prototype') return true;
    const n = text(key).toLowerCase().replace(/[^a-z0-9]/g, '');
    if (DROP_EXACT.has(n)) return true;
    if (DROP_PART.some((p) => n.includes(p))) return true;
    if (n.endsWith('key') && n !== 'hotkey' && n !== 'shortcutkey') return true;
    return n.endsWith('token');
  }

  // Hit maps and the display and mask addresses of silhouettes are rebuilt locally.
  const dropPrivate = (key) => key.startsWith('_') && /dispUrl|maskUrl|hit/.test(key);

  function clean(value) {
    if (value === null || typeof value === 'number' || typeof value === 'boolean') return typeof value === 'number' && !Number.isFinite(value) ? undefined : value;
    if (typeof value === 'string') return /^data:/i.test(value.trim()) ? undefined : value;
    if (Array.isArray(value)) {
      const out = [];
      for (const v of value) { const c = clean(v); if (c !== undefined) out.push(c); }
      return out;
    }
    if (!isPlain(value)) return undefined;
    // A workflow parameter binding names its parameter in `key`: that is not a secret.
    const binding = Object.prototype.hasOwnProperty.call(value, 'nodeId') && typeof value.input === 'string';
    const out = {};
    for (const k of Object.keys(value)) {
      if (dropPrivate(k)) continue;
      if (binding && k === 'key' && typeof value.key === 'string') { out.key = value.key; continue; }
      if (dropKey(k)) continue;
      const c = clean(value[k]);
      if (c !== undefined) out[k] = c;
    }
    return out;
  }

  function presetsApi() { return root.PRESETS && typeof root.PRESETS.init === 'function' ? root.PRESETS : null; }
  function namer() { return root.LUMIVANDER_STORAGE || null; }
  function dbName() { const n = namer(); return n && typeof n.dbName === 'function' ? n.dbName('presets') : 'k5.presets'; }
  function scope() { const n = namer(); return (n && typeof n.namespaceId === 'function' && n.namespaceId()) || 'local'; }
  function restoreId() { counter += 1; return Date.now().toString(36) + '-' + counter.toString(36); }

  // The guard the caller passes (its account check), or one that stops when the storage
  // context moves.
  function guardOf(guard) {
    if (guard && typeof guard.check === 'function') return guard;
    const at = epoch, name = dbName();
    return { check() { if (at !== epoch || name !== dbName()) throw fail(TEXT.accountChanged, 'BACKUP_ACCOUNT_CHANGED'); } };
  }

  function openDb(guard) {
    guard.check();
    return new Promise((resolve, reject) => {
      let req;
      try { req = root.indexedDB.open(dbName(), 1); } catch (e) { reject(fail(TEXT.aborted, 'BACKUP_TRANSACTION_ABORTED')); return; }
      req.onupgradeneeded = () => { for (const s of STORES) if (!req.result.objectStoreNames.contains(s)) req.result.createObjectStore(s); };
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(fail(TEXT.aborted, 'BACKUP_TRANSACTION_ABORTED'));
    });
  }

  // The meta store may key records in-line when another module made it first (as the preset
  // store allows); both forms are read and written.
  const unwrap = (store, v) => (v && store.keyPath && v.__value !== undefined ? v.__value : v);
  const putMeta = (store, key, value) => (store.keyPath ? store.put({ [store.keyPath]: key, __value: value }) : store.put(value, key));

  async function run(guard, body) {
    const db = await openDb(guard);
    try {
      guard.check();
      return await new Promise((resolve, reject) => {
        const t = db.transaction(STORES, 'readwrite');
        openTx.add(t);
        let bodyError = null;
        const ctx = { result: undefined, t };
        ctx.fail = (e) => { if (!bodyError) bodyError = e; try { t.abort(); } catch (_) {} };
        ctx.wrap = (fn) => (...a) => { if (bodyError) return; try { fn(...a); } catch (e) { ctx.fail(e); } };
        ctx.getAll = (name, cb) => {
          const s = t.objectStore(name);
          const keys = s.getAllKeys();
          const vals = s.getAll();
          vals.onsuccess = ctx.wrap(() => cb(keys.result.map((k, i) => [k, unwrap(s, vals.result[i])])));
        };
        ctx.getMeta = (key, cb) => { const s = t.objectStore('meta'); const r = s.get(key); r.onsuccess = ctx.wrap(() => cb(unwrap(s, r.result))); };
        ctx.putMeta = (key, value) => putMeta(t.objectStore('meta'), key, value);
        t.oncomplete = () => { openTx.delete(t); resolve(ctx.result); };
        t.onabort = () => {
          openTx.delete(t);
          reject(bodyError || fail(t.error && t.error.message ? t.error.message : TEXT.aborted, 'BACKUP_TRANSACTION_ABORTED'));
        };
        try { body(ctx); } catch (e) { ctx.fail(e); }
      });
    } finally {
      db.close();
    }
  }

  async function readMeta(guard, key) {
    let value;
    await run(guard, (c) => c.getMeta(key, (v) => { value = v; }));
    return value;
  }

  async function allOf(guard) {
    let presets = [], assets = [], canvas = null;
    await run(guard, (c) => {
      c.getAll('presets', (rows) => { presets = rows.map(([, v]) => v); });
      c.getAll('assets', (rows) => { assets = rows.map(([, v]) => v); });
      c.getMeta(CANVAS_KEY, (v) => { canvas = v || null; });
    });
    return { presets, assets, canvas };
  }

  async function exportAccount(settings, extras) {
    const P = presetsApi();
    if (!P) throw fail(TEXT.noPresets, 'BACKUP_PRESETS_UNAVAILABLE');
    await P.init();
    const e = extras || {};
    const guard = guardOf(e.guard);
    const { presets, assets, canvas } = await allOf(guard);
    guard.check();
    const layoutAssets = assets.filter((a) => a && typeof a === 'object' && a.id !== undefined).map((a) => {
      const row = { id: a.id };
      for (const k of ['name', 'x', 'y', 'w', 'h', 'z', 'hidden', 'locked']) if (a[k] !== undefined) row[k] = a[k];
      return row;
    });
    const aspect = Number(canvas && canvas.canvasAspect);
    const manifest = {
      schema: SCHEMA,
      version: 1,
      settings: clean(settings || {}) || {},
      presets: clean(presets) || [],
      layout: { canvasAspect: Number.isFinite(aspect) ? aspect : null, assets: clean(layoutAssets) || [] },
      assistantPresets: clean(e.assistantPresets || []) || [],
      assistantConnection: clean(e.assistantConnection || {}) || {},
    };
    if (e.avatar) { const a = clean(e.avatar); if (a !== undefined) manifest.avatar = a; }
    return manifest;
  }

  function validate(manifest) {
    const m = manifest;
    if (!m || typeof m !== 'object' || m.schema !== SCHEMA || m.version !== 1 || !Array.isArray(m.presets)) throw fail(TEXT.version, 'BACKUP_VERSION_UNSUPPORTED');
    const seen = new Set();
    for (const p of m.presets) {
      const id = p && typeof p === 'object' ? p.id : null;
      if (typeof id !== 'string' || !id.trim() || seen.has(id)) throw fail(TEXT.presetId, 'BACKUP_PRESET_ID_INVALID');
      seen.add(id);
    }
  }

  // before: the local state now ({settings, assistantConnection, assistantPresets});
  // next: the state to apply after the presets are in.
  async function restore(manifest, before, next, guard) {
    const P = presetsApi();
    if (!P) throw fail(TEXT.noPresets, 'BACKUP_PRESETS_UNAVAILABLE');
    // Checked before anything is opened: a bad backup must leave no trace.
    validate(manifest);
    const g = guardOf(guard);
    await P.init();
    g.check();
    const normalise = typeof P.normalizePreset === 'function' ? P.normalizePreset : (p) => p;
    const incoming = manifest.presets.map((p) => Object.assign(normalise(clean(p)), { id: p.id }));
    const layout = manifest.layout && typeof manifest.layout === 'object' ? manifest.layout : {};
    const patches = Array.isArray(layout.assets) ? layout.assets.filter((a) => a && typeof a === 'object' && a.id !== undefined) : [];
    const id = restoreId();
    const sc = scope();
    const missing = [];
    await run(g, (c) => {
      c.getAll('presets', (presetRows) => c.getAll('assets', (assetRows) => c.getMeta(CANVAS_KEY, (canvas) => {
        c.putMeta(BEFORE_KEY, {
          createdAt: new Date().toISOString(), restoreId: id, scope: sc,
          presets: presetRows.map(([, v]) => v), assets: assetRows.map(([k, v]) => [k, v]), meta: canvas || null,
          settings: before || null,
        });
        c.putMeta(JOURNAL_KEY, { createdAt: new Date().toISOString(), restoreId: id, scope: sc, settings: next || null });
        const ps = c.t.objectStore('presets');
        ps.clear();
        for (const p of incoming) ps.put(p, p.id);
        const as = c.t.objectStore('assets');
        const byId = new Map(assetRows);
        for (const patch of patches) {
          if (!byId.has(patch.id)) { missing.push(patch.id); continue; }
          const a = Object.assign({}, byId.get(patch.id));
          for (const k of ['x', 'y', 'w', 'h', 'z']) if (Number.isFinite(patch[k])) a[k] = patch[k];
          for (const k of ['hidden', 'locked']) if (typeof patch[k] === 'boolean') a[k] = patch[k];
          if (typeof patch.name === 'string') a.name = patch.name;
          as.put(a, patch.id);
        }
        const aspect = Number(layout.canvasAspect);
        if (aspect > 0.05 && aspect < 20) c.putMeta(CANVAS_KEY, Object.assign({}, canvas || {}, { canvasAspect: aspect }));
      })));
    });
    return { presets: incoming.length, missingAssets: missing, scope: sc, restoreId: id };
  }

  async function rollback(guard, wantedId) {
    const g = guardOf(guard);
    const sc = scope();
    let settings = null;
    await run(g, (c) => c.getMeta(BEFORE_KEY, (point) => {
      if (!point || typeof point !== 'object' || point.scope !== sc) { c.fail(fail(TEXT.snapshotMissing, 'BACKUP_LOCAL_SNAPSHOT_MISSING')); return; }
      if (wantedId && point.restoreId !== wantedId) { c.fail(fail(TEXT.snapshotChanged, 'BACKUP_LOCAL_SNAPSHOT_CHANGED')); return; }
      const ps = c.t.objectStore('presets');
      ps.clear();
      for (const p of Array.isArray(point.presets) ? point.presets : []) if (p && p.id !== undefined) ps.put(p, p.id);
      const as = c.t.objectStore('assets');
      as.clear();
      for (const row of Array.isArray(point.assets) ? point.assets : []) if (Array.isArray(row)) as.put(row[1], row[0]);
      if (point.meta) c.putMeta(CANVAS_KEY, point.meta); else c.t.objectStore('meta').delete(CANVAS_KEY);
      c.putMeta(JOURNAL_KEY, { scope: sc, restoreId: point.restoreId, settings: point.settings || null, rollback: true });
      settings = point.settings || null;
    }));
    return settings;
  }

  // apply: {settings, assistantConnection, assistantPresets} → the host's three appliers.
  async function recover(apply, guard, wantedId) {
    const g = guardOf(guard);
    const journal = await readMeta(g, JOURNAL_KEY);
    if (!journal) return false;
    const sc = scope();
    if (journal.scope !== sc || (wantedId && journal.restoreId !== wantedId)) throw fail(TEXT.journalChanged, 'BACKUP_JOURNAL_CHANGED');
    const state = journal.settings && typeof journal.settings === 'object' ? journal.settings : {};
    const a = apply || {};
    for (const [fn, value] of [[a.applySettings, state.settings], [a.applyAssistantConnection, state.assistantConnection], [a.applyAssistantPresets, state.assistantPresets]]) {
      g.check();
      if (typeof fn === 'function' && value !== undefined && value !== null) await fn(value);
      g.check();
    }
    const P = presetsApi();
    if (P) {
      if (typeof P.rebindStorage === 'function') P.rebindStorage();
      await P.init();
    }
    g.check();
    const seen = JSON.stringify(journal);
    await run(g, (c) => c.getMeta(JOURNAL_KEY, (now) => {
      // A newer restore wrote its own journal meanwhile: that one is not ours to delete.
      if (JSON.stringify(now) !== seen) { c.fail(fail(TEXT.journalChanged, 'BACKUP_JOURNAL_CHANGED')); return; }
      c.t.objectStore('meta').delete(JOURNAL_KEY);
    }));
    return true;
  }

  async function localInfo(guard) { return (await readMeta(guardOf(guard), BEFORE_KEY)) || null; }

  if (root && typeof root.addEventListener === 'function') {
    root.addEventListener('lumivander:storage-context', () => {
      epoch += 1;
      for (const t of openTx) { try { t.abort(); } catch (_) {} }
      openTx.clear();
    });
  }

  root.K4AccountBackupStore = { SCHEMA, TEXT, clean, exportAccount, restore, rollback, recover, localInfo, scope };
})(typeof window !== 'undefined' ? window : globalThis);
