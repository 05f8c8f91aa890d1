/* K4AccountDb — the one way the page stores open an IndexedDB database and run a transaction on
 * it. A store gives its database's name, version and object stores, its own error maker and
 * texts; it gets back `tx`, `check` and `close`. A store bound to the account it was opened in
 * (the default) aborts what is open when "lumivander:storage-context" says the account changed,
 * and refuses every later call, so an old account's write can never land in the new one. */
(function (root) {
  'use strict';

  // One counter for every store: each store remembers the value it was opened at.
  let epoch = 0;
  if (root && typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', () => { epoch++; });

  // The per-account name of a logical database; `fallback` + the logical name without a namer.
  function dbName(base, namer, fallback) {
    const n = namer || (root && root.LUMIVANDER_STORAGE);
    return n && typeof n.dbName === 'function' ? n.dbName(base) : (fallback === undefined ? 'lumivander.' : fallback) + base;
  }

  const messageOf = (e) => (e ? String(e.message || e) : '');

  /* options:
   *   name, version (1), indexedDB, stores ({ storeName: createObjectStore options or null })
   *   fail (message, extra) → Error      the store's own error
   *   switched () → Error               the account-changed error (default: fail(text.switched))
   *   text { switched, aborted, open, request }  the open and request texts default to `aborted`
   *   account (true)   bound to the account it was opened in
   *   retry (false)    a failed open is tried again by the next call instead of being kept
   *   cause (false)    where IndexedDB gave an error of its own, its message is the message
   *   requestError ('ignore')  a failed request leaves its transaction running ('abort': it
   *                    fails the transaction with that request's error) */
  function open(options) {
    const o = options || {};
    const idb = o.indexedDB || (root && root.indexedDB);
    const name = o.name;
    const version = o.version || 1;
    const stores = o.stores || {};
    const text = o.text || {};
    const fail = o.fail || ((m) => new Error(m));
    const switched = o.switched || (() => fail(text.switched));
    const bound = o.account !== false;
    const cause = !!o.cause;
    const abortOnRequestError = o.requestError === 'abort';
    const mine = epoch;
    const live = new Set();
    let dbPromise = null;
    let closed = false;

    const because = (e, fallback) => fail(cause && messageOf(e) ? messageOf(e) : fallback);
    const stale = () => closed || (bound && epoch !== mine);
    const check = () => { if (stale()) throw switched(); };
    const abortAll = () => { for (const t of live) { try { t.abort(); } catch (_) { /* already finished */ } } };
    if (bound && root && typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', abortAll);

    function db() {
      check();
      if (!dbPromise) {
        dbPromise = new Promise((resolve, reject) => {
          let req;
          try { req = idb.open(name, version); } catch (e) { reject(because(e, text.open || text.aborted)); return; }
          req.onupgradeneeded = () => {
            const d = req.result;
            for (const [store, how] of Object.entries(stores)) if (!d.objectStoreNames.contains(store)) d.createObjectStore(store, how || undefined);
          };
          req.onsuccess = () => {
            // An open that completes after the account changed must not serve the old store.
            if (stale()) { try { req.result.close(); } catch (_) { /* closing anyway */ } reject(switched()); return; }
            resolve(req.result);
          };
          req.onerror = () => reject(because(req.error, text.open || text.aborted));
        });
        if (o.retry) dbPromise.catch(() => { dbPromise = null; });
      }
      return dbPromise;
    }

    /* One transaction. `work` gets a context: `store(name)`, `result` to set, `abort(message or
     * error, extra)`, and the promise forms `get(store, key)` and `all(store)`. What `work`
     * returns (or its promise resolves to) is the result; a failed promise aborts. */
    async function tx(names, mode, work, failure) {
      const otherwise = failure || text.aborted;
      const d = await db();
      check();
      return new Promise((resolve, reject) => {
        let t;
        try { t = d.transaction(names, mode); } catch (e) { reject(because(e, otherwise)); return; }
        live.add(t);
        const ctx = {
          result: undefined, failure: null, t,
          store: (n) => t.objectStore(n),
          abort(why, extra) { ctx.failure = typeof why === 'string' ? fail(why, extra) : why; try { t.abort(); } catch (_) { /* already aborting */ } },
          get: (n, key) => new Promise((res) => { const r = t.objectStore(n).get(key); r.onsuccess = () => res(r.result); }),
          all: (n) => new Promise((res) => { const r = t.objectStore(n).getAll(); r.onsuccess = () => res(r.result || []); }),
        };
        t.oncomplete = () => { live.delete(t); if (stale()) reject(switched()); else resolve(ctx.result); };
        t.onabort = () => { live.delete(t); reject(ctx.failure || (stale() ? switched() : because(t.error, otherwise))); };
        t.onerror = (e) => {
          if (!abortOnRequestError) { if (e && typeof e.preventDefault === 'function') e.preventDefault(); return; }
          if (!ctx.failure) ctx.failure = because(e && e.target && e.target.error, text.request || otherwise);
        };
        try {
          const out = work(ctx);
          if (out && typeof out.then === 'function') out.then((v) => { ctx.result = v; }, (e) => ctx.abort(e && typeof e === 'object' ? e : because(e, otherwise)));
          else if (out !== undefined) ctx.result = out;
        } catch (e) { ctx.abort(e && e.code ? e : because(e, otherwise)); }
      });
    }

    function close() {
      closed = true;
      abortAll();
      if (bound && root && typeof root.removeEventListener === 'function') root.removeEventListener('lumivander:storage-context', abortAll);
      if (dbPromise) dbPromise.then((d) => d.close(), () => {});
    }

    return Object.freeze({ name, check, stale, db, tx, close });
  }

  // ── Work on an asset store, inside a transaction of `tx` ──────────────────────────────
  // The workspace stores keep their images in one object store under generated ids, capped in
  // total size, and drop the ones their saved state no longer names.

  // Adds `record` under `id` unless the store's total size, as `sizeOf` counts each value, would
  // then pass `max`: the transaction is aborted with `full` instead and nothing is written.
  function putWithin(ctx, storeName, { record, id, size, max, sizeOf, full }) {
    const s = ctx.store(storeName);
    let total = 0;
    const cur = s.openCursor();
    cur.onsuccess = () => {
      const c = cur.result;
      if (c) { total += sizeOf(c.value); c.continue(); return; }
      if (total + size > max) { ctx.abort(full); return; }
      s.put(record, id);
      ctx.result = id;
    };
  }

  // Deletes every entry whose key `keep` (a Set of strings) lacks; the transaction's result is
  // the list of deleted keys.
  function dropUnkept(ctx, storeName, keep) {
    const s = ctx.store(storeName);
    const dropped = [];
    const cur = s.openKeyCursor ? s.openKeyCursor() : s.openCursor();
    cur.onsuccess = () => {
      const c = cur.result;
      if (!c) { ctx.result = dropped; return; }
      if (!keep.has(String(c.key))) { s.delete(c.key); dropped.push(String(c.key)); }
      c.continue();
    };
  }

  const K4AccountDb = Object.freeze({ open, dbName, putWithin, dropUnkept });
  if (root) root.K4AccountDb = K4AccountDb;
  if (typeof module === 'object' && module.exports) module.exports = K4AccountDb;
})(typeof window !== 'undefined' ? window : globalThis);
