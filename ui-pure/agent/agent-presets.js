// Presets written by an agent enter the account's preset database through this one path: each
// change is one transaction that first keeps a restore node of the whole preset list, an
// envelope is imported once per content (its receipt remembers it, also after a rollback), and
// a rollback refuses to overwrite anything that changed after the node. The inbox poller reads
// the files an outside agent drops into the native inbox folder.
(function (root) {
  'use strict';

  const PREFIX = 'agent.preset.';
  const BACKUPS = PREFIX + 'backups';
  const MAX_NODES = 20;
  const POLL_MS = 2000;

  const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const clone = (v) => JSON.parse(JSON.stringify(v));
  const C = () => root.K4AgentPresetContract;
  const CATEGORY = '__agent_inbox__';
  function fail(code) { const e = new Error(code); e.code = code; return e; }
  const answer = (e) => ({ ok: false, error: text(e && e.code) || text(e && e.message) || 'AGENT_PRESET_FAILED' });

  const sha256Hex = (str) => root.K4Sha256.hex(str);

  // ── The preset database, through the data layer's own transaction helper ────────────
  let kit = null;
  function storeKit() {
    if (kit) return kit;
    const P = root.PRESETS;
    if (!P || typeof P.extend !== 'function') throw fail('AGENT_PRESET_STORE_UNAVAILABLE');
    P.extend((k) => { kit = k; return {}; });
    return kit;
  }
  let epoch = 0;
  const uuid = () => (root.crypto && typeof root.crypto.randomUUID === 'function' ? root.crypto.randomUUID()
    : 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (ch) => { const r = Math.floor(Math.random() * 16); return (ch === 'x' ? r : (r & 3) | 8).toString(16); }));
  const signature = (list) => C().stable((Array.isArray(list) ? list : []).slice().sort((a, b) => (text(a.id) < text(b.id) ? -1 : text(a.id) > text(b.id) ? 1 : 0)));

  // One read-write transaction over the presets and the meta records this module keeps.
  // `operation` (presets, meta, tx) returns {next?, response}; `meta` holds the records read.
  async function transact(metaKeys, operation) {
    const k = storeKit();
    const op = k.storageOp();
    const started = epoch;
    let reached = false;
    let out;
    try {
      await k.run(op, ['presets', 'meta'], 'readwrite', (c) => {
        const meta = {};
        const keys = metaKeys.slice();
        const readMeta = (done) => {
          if (!keys.length) { done(); return; }
          const key = keys.shift();
          c.get('meta', key, (v) => { meta[key] = v; readMeta(done); });
        };
        c.getAll('presets', (all) => readMeta(() => {
          if (started !== epoch) throw fail('AGENT_PRESET_ACCOUNT_CHANGED');
          const tx = {
            get: (key, cb) => c.get('meta', key, c.wrap(cb)),
            put: (key, value) => c.put('meta', value, key),
            del: (key) => c.del('meta', key),
          };
          const r = operation((all || []).map((p) => clone(p)), meta, tx);
          out = r;
          if (r && Array.isArray(r.next)) {
            c.store('presets').clear();
            for (const p of r.next) c.put('presets', p, p.id);
          }
          reached = true;
        }));
      }, 'AGENT_PRESET_WRITE_ABORTED', 'AGENT_PRESET_WRITE_ABORTED');
    } catch (e) {
      if (k.isGuardError(e)) throw fail(reached ? 'AGENT_PRESET_ACCOUNT_CHANGED_AFTER_COMMIT' : 'AGENT_PRESET_ACCOUNT_CHANGED');
      throw e;
    }
    if (started !== epoch) throw fail('AGENT_PRESET_ACCOUNT_CHANGED_AFTER_COMMIT');
    if (out && Array.isArray(out.next)) {
      k.mem.presets.splice(0, k.mem.presets.length, ...out.next);
      const U = root.PRESETUI;
      try { if (U && typeof U.refreshListOnly === 'function') U.refreshListOnly(); } catch (_) { /* the list catches up */ }
      try { if (typeof root.dispatchEvent === 'function' && typeof root.CustomEvent === 'function') root.dispatchEvent(new root.CustomEvent('lumivander:agent-presets', { detail: { count: out.next.length } })); } catch (_) { /* a listener's failure is its own */ }
    }
    return out ? out.response : undefined;
  }

  // A restore node of the state before the change; only the newest 20 are kept.
  function checkpoint(before, next, meta, tx, action, details) {
    const backupId = 'apb-' + uuid();
    const ids = Array.isArray(meta[BACKUPS]) ? meta[BACKUPS].slice() : [];
    ids.push(backupId);
    while (ids.length > MAX_NODES) tx.del(PREFIX + ids.shift());
    tx.put(BACKUPS, ids);
    tx.put(PREFIX + backupId, { backupId, createdAt: new Date().toISOString(), action, details, before, after: signature(next), status: 'available' });
    return backupId;
  }

  const normalize = (p) => { const k = storeKit(); return typeof k.normalizePreset === 'function' ? k.normalizePreset(p) : p; };
  function versioned(name, presets) {
    const M = root.K3Migration;
    const titles = presets.map((p) => p.title);
    if (M && typeof M.versionTitle === 'function') return M.versionTitle(name, titles);
    if (!titles.includes(name)) return { title: name, version: 1 };
    let n = 2;
    while (titles.includes(name + ' V' + n)) n += 1;
    return { title: name + ' V' + n, version: n };
  }

  async function importEnvelope(input) {
    try {
      const env = C().validate(input);
      const hash = sha256Hex(C().stable(env));
      const receiptKey = PREFIX + 'receipt.' + hash;
      return await transact([BACKUPS, receiptKey], (presets, meta, tx) => {
        const receipt = meta[receiptKey];
        if (isObject(receipt)) {
          return { response: { ok: true, skipped: true, reason: receipt.status === 'rolled-back' ? 'ROLLED_BACK_RECEIPT' : 'ALREADY_IMPORTED', presetId: receipt.presetId, backupId: receipt.backupId } };
        }
        const now = new Date().toISOString();
        const named = versioned(env.name, presets);
        const preset = normalize(Object.assign({}, clone(env.preset), {
          id: 'agent-' + hash, title: named.title, version: named.version, category: CATEGORY, author: env.author, createdAt: env.createdAt,
          importedAt: now, updatedAt: now, source: 'agent', _isFactory: false, agentReceipt: hash,
        }));
        const next = presets.concat([preset]);
        const backupId = checkpoint(presets, next, meta, tx, 'import', { presetId: preset.id, name: named.title, author: env.author, receipt: hash });
        tx.put(receiptKey, { presetId: preset.id, backupId, status: 'imported' });
        return { next, response: { ok: true, imported: true, presetId: preset.id, preset: clone(preset), backupId } };
      });
    } catch (e) { return answer(e); }
  }

  async function move(presetId, category) {
    try {
      const k = storeKit();
      const cat = text(category);
      const known = cat === k.UNSORTED_ID || (typeof root.PRESETS.assetById === 'function' && !!root.PRESETS.assetById(cat));
      if (!cat || cat === CATEGORY || !known) throw fail('AGENT_PRESET_CATEGORY_INVALID');
      return await transact([BACKUPS], (presets, meta, tx) => {
        const i = presets.findIndex((p) => p.id === text(presetId));
        if (i < 0 || presets[i].category !== CATEGORY) throw fail('AGENT_PRESET_NOT_IN_INBOX');
        const moved = Object.assign({}, presets[i], { category: cat, updatedAt: new Date().toISOString() });
        const next = presets.slice();
        next[i] = moved;
        const backupId = checkpoint(presets, next, meta, tx, 'move', { presetId: moved.id, category: cat });
        return { next, response: { ok: true, preset: clone(moved), backupId } };
      });
    } catch (e) { return answer(e); }
  }

  async function listBackups() {
    try {
      const k = storeKit();
      const op = k.storageOp();
      const ids = await k.getMeta(op, BACKUPS);
      const out = [];
      for (const id of (Array.isArray(ids) ? ids : []).slice().reverse()) {
        const n = await k.getMeta(op, PREFIX + id);
        if (isObject(n)) out.push({ backupId: n.backupId, createdAt: n.createdAt, action: n.action, details: n.details, status: n.status });
      }
      return { ok: true, backups: out };
    } catch (e) { return answer(e); }
  }

  async function rollback(input) {
    try {
      const o = isObject(input) ? input : {};
      if (o.confirm !== true) throw fail('AGENT_PRESET_CONFIRMATION_REQUIRED');
      const id = text(o.backupId);
      if (!/^apb-[A-Za-z0-9-]{8,64}$/.test(id)) throw fail('AGENT_PRESET_BACKUP_INVALID');
      return await transact([BACKUPS, PREFIX + id], (presets, meta, tx) => {
        const node = meta[PREFIX + id];
        if (!isObject(node) || node.status !== 'available' || !Array.isArray(node.before)) throw fail('AGENT_PRESET_BACKUP_INVALID');
        if (signature(presets) !== node.after) throw fail('AGENT_PRESET_HAS_NEW_CHANGES');
        const next = node.before.map((p) => clone(p));
        const beforeBackupId = checkpoint(presets, next, meta, tx, 'rollback', { restoredBackupId: id });
        tx.put(PREFIX + id, Object.assign({}, node, { status: 'restored' }));
        const hash = isObject(node.details) ? text(node.details.receipt) : '';
        if (node.action === 'import' && hash) {
          tx.get(PREFIX + 'receipt.' + hash, (r) => { if (isObject(r)) tx.put(PREFIX + 'receipt.' + hash, Object.assign({}, r, { status: 'rolled-back' })); });
        }
        return { next, response: { ok: true, backupId: id, beforeBackupId } };
      });
    } catch (e) { return answer(e); }
  }

  function list() {
    const P = root.PRESETS;
    const all = P && typeof P.presets === 'function' ? P.presets() : [];
    return all.filter((p) => p && p.category === CATEGORY).map((p) => clone(p));
  }

  // ── The inbox ────────────────────────────────────────────────────────────────────
  const native = () => (root.uiwin && root.uiwin.agentPresets) || null;
  let timer = null;
  let polling = false;
  const TITLES = { AGENT_PRESET_INBOX_FAILED: 'Agent 收件箱已停止读取', AGENT_PRESET_IMPORT_FAILED: 'Agent 预设未能保存' };
  function report(code, message, context) {
    const E = root.ERR;
    if (E && typeof E.report === 'function') { try { E.report(code, { title: TITLES[code], message, context: context || {} }); } catch (_) { /* the outlet never throws back */ } }
  }
  function dbName() { const s = root.LUMIVANDER_STORAGE; try { return s && typeof s.dbName === 'function' ? s.dbName('presets') : 'k5.presets'; } catch (_) { return 'k5.presets'; } }
  function stopPolling(tellNative) {
    epoch += 1;
    if (timer) { clearInterval(timer); timer = null; }
    const n = native();
    if (tellNative && n && typeof n.disable === 'function') Promise.resolve().then(() => n.disable()).catch(() => {});
  }

  async function poll() {
    if (polling) return;
    const n = native();
    if (!n) return;
    polling = true;
    const at = epoch;
    try {
      let scan;
      try { scan = await n.scan(); } catch (e) { scan = { ok: false, error: text(e && e.message) }; }
      if (at !== epoch) return;
      if (!isObject(scan) || scan.ok !== true) {
        stopPolling(false);
        report('AGENT_PRESET_INBOX_FAILED', text(isObject(scan) && scan.error) || '收件箱读不了', {});
        return;
      }
      for (const f of Array.isArray(scan.files) ? scan.files : []) {
        if (at !== epoch) return;
        let result;
        if (f.error) result = { ok: false, error: text(f.error) };
        else {
          let parsed;
          try { parsed = JSON.parse(text(f.text)); } catch (_) { parsed = undefined; }
          result = parsed === undefined ? { ok: false, error: 'AGENT_PRESET_JSON_INVALID' } : await importEnvelope(parsed);
        }
        if (at !== epoch) return;
        const status = result.ok ? (result.skipped ? 'skipped' : 'imported') : 'rejected';
        const ack = await n.ack({ name: f.name, hash: f.hash, status, error: result.ok ? '' : result.error, presetId: result.presetId || '', backupId: result.backupId || '' });
        if (!isObject(ack) || ack.ok !== true) throw fail(text(isObject(ack) && ack.error) || 'AGENT_PRESET_RECEIPT_WRITE_FAILED');
        if (status === 'rejected') report('AGENT_PRESET_IMPORT_FAILED', result.error, { file: text(f.name) });
      }
    } catch (e) {
      stopPolling(true);
      report('AGENT_PRESET_INBOX_FAILED', text(e && e.message) || 'AGENT_PRESET_RECEIPT_WRITE_FAILED', {});
    } finally { polling = false; }
  }

  async function enableInbox() {
    const n = native();
    if (!n || typeof n.enable !== 'function') return { ok: false, error: 'AGENT_PRESET_HOST_UNAVAILABLE' };
    const name = dbName();
    const at = epoch;
    let r;
    try { r = await n.enable({ scope: name }); } catch (e) { return answer(e); }
    if (at !== epoch || name !== dbName()) return { ok: false, error: 'AGENT_PRESET_ACCOUNT_CHANGED' };
    if (isObject(r) && r.ok) {
      if (timer) clearInterval(timer);
      timer = setInterval(() => { poll(); }, POLL_MS);
      poll();
    }
    return r;
  }
  async function disableInbox() { stopPolling(true); return { ok: true }; }
  async function inboxInfo() { const n = native(); if (!n || typeof n.info !== 'function') return { ok: false, error: 'AGENT_PRESET_HOST_UNAVAILABLE' }; try { return await n.info(); } catch (e) { return answer(e); } }
  async function openInbox() { const n = native(); if (!n || typeof n.openFolder !== 'function') return { ok: false, error: 'AGENT_PRESET_HOST_UNAVAILABLE' }; try { return await n.openFolder(); } catch (e) { return answer(e); } }

  if (typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', () => stopPolling(true));

  const K4AgentPresets = Object.freeze({
    import: importEnvelope, move, listBackups, rollback, enableInbox, disableInbox, inboxInfo, openInbox, list, CATEGORY,
    // The preset list's move dialog waits for a thrown refusal.
    async moveToRegion(presetId, category) { const r = await move(presetId, category); if (!r.ok) throw fail(r.error); return r; },
    _sha256: sha256Hex,
  });
  root.K4AgentPresets = K4AgentPresets;
  if (typeof module === 'object' && module.exports) module.exports = K4AgentPresets;
})(typeof window !== 'undefined' ? window : globalThis);
