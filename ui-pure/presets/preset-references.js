/* K4PresetReferences — the reference images of the current generation: the selected
 * preset's own (fixed) and those added for this time only (temporary, memory only). Images
 * belong to one account and one preset: every asynchronous step re-checks a guard, so a
 * late load or edit is dropped instead of landing on the wrong preset or account. */
(function (root) {
  'use strict';

  const CODE = 'PRESET_REFERENCE_FAILED';
  const TEXT = {
    changed: '账号、预设或参考图已改变，本次操作已停止',
    busy: '参考图正在保存或加载，请稍后再试',
    captureBusy: '参考图正在加载或保存，请完成后再生成',
    refused: '参考图加不进去了',
    noPreset: '当前预设不存在',
    otherPreset: '已经换了预设，这张参考图放不回原来的预设了',
    selectFirst: '请先选择或保存一个预设',
    storeMissing: '预设库没加载',
  };
  // Without the gate module a degraded page still refuses what the store could not keep.
  const FALLBACK = { max: 12, bytes: 96 * 1024 * 1024, countReason: '最多使用 12 张参考图', bytesReason: '参考图总量超过 96 MB' };

  const S = { fixed: [], temporary: [], selectedId: null, selectedRefs: '', selection: 0, revision: 0, epoch: 0, pending: Promise.resolve([]), loading: false, error: null, mutating: false };
  let listener = null;

  const P = () => root.PRESETS;
  function fail(message, extra) { const e = new Error(message); e.code = CODE; if (extra) Object.assign(e, extra); return e; }
  const scope = () => { const s = root.LUMIVANDER_STORAGE; try { return s && typeof s.namespaceId === 'function' ? s.namespaceId() : 'local'; } catch (_) { return 'local'; } };
  const notify = () => { if (typeof listener === 'function') { try { listener(state()); } catch (e) { console.warn('[参考图] 监听出错：' + (e && e.message ? e.message : e)); } } };
  const refsKey = (p) => JSON.stringify(p && Array.isArray(p.refImages) ? p.refImages.map((r) => (r && (r.assetId || r.name)) || '') : []);
  const sizeOf = (rows) => rows.reduce((s, r) => s + (r && r.full && Number(r.full.size) || 0), 0);
  const bare = (r) => { const o = Object.assign({}, r); delete o.thumbUrl; delete o.viewUrl; return o; };

  function release(rows) {
    const U = root.URL;
    for (const r of rows) for (const k of ['thumbUrl', 'viewUrl']) {
      if (r && r[k] && U && typeof U.revokeObjectURL === 'function') { try { U.revokeObjectURL(r[k]); } catch (_) { /* already gone */ } }
      if (r) r[k] = '';
    }
  }
  function urlOf(blob) {
    const U = root.URL;
    if (!blob || !U || typeof U.createObjectURL !== 'function') return '';
    try { return U.createObjectURL(blob); } catch (_) { return ''; }
  }

  function context() {
    const g = { scope: scope(), epoch: S.epoch, selection: S.selection, revision: S.revision };
    g.check = (selected) => {
      if (g.scope !== scope() || g.epoch !== S.epoch) throw fail(TEXT.changed);
      if (selected && (g.selection !== S.selection || g.revision !== S.revision)) throw fail(TEXT.changed);
    };
    return g;
  }

  function gate(count, bytes, adding, addingBytes) {
    const G = root.K4ReferenceGate;
    if (G && typeof G.check === 'function') return G.check({ count, bytes, adding, addingBytes });
    const total = count + adding;
    if (total > FALLBACK.max) return { allowed: false, max: FALLBACK.max, reason: FALLBACK.countReason };
    if (bytes + addingBytes > FALLBACK.bytes) return { allowed: false, max: FALLBACK.max, reason: FALLBACK.bytesReason };
    return { allowed: true, max: FALLBACK.max, reason: '' };
  }

  function select(preset) {
    const key = refsKey(preset);
    const id = preset ? preset.id : null;
    if (id !== null && id === S.selectedId && key === S.selectedRefs) return S.pending;
    S.selection++; S.revision++;
    S.mutating = false;
    release(S.fixed); S.fixed = [];
    const has = !!(preset && Array.isArray(preset.refImages) && preset.refImages.length);
    // The preset's own images replace what the user added; a preset without any keeps them.
    if (has) { release(S.temporary); S.temporary = []; }
    S.selectedId = id; S.selectedRefs = key; S.error = null;
    if (!has) { S.loading = false; S.pending = Promise.resolve([]); notify(); return S.pending; }
    S.loading = true;
    notify();
    const g = context();
    const store = P();
    const load = store && typeof store.resolveReferenceImages === 'function'
      ? Promise.resolve().then(() => store.resolveReferenceImages(preset, typeof store.storageOp === 'function' ? store.storageOp() : undefined))
      : Promise.reject(fail(TEXT.storeMissing));
    S.pending = load.then((assets) => {
      g.check(true);
      S.fixed = assets.map((a) => Object.assign({}, a, { thumbUrl: '', viewUrl: '' }));
      S.loading = false;
      notify();
      return S.fixed;
    }, (e) => {
      try { g.check(true); } catch (stale) { throw stale; }
      S.loading = false; S.error = e;
      report(e);
      notify();
      throw e;
    });
    S.pending.catch(() => {});
    return S.pending;
  }

  // One mutation at a time; the listener hears its start and its end.
  async function mutate(fn) {
    if (S.mutating) throw fail(TEXT.busy);
    S.mutating = true;
    const selection = S.selection;
    notify();
    try { return await fn(); } finally {
      if (selection === S.selection) S.mutating = false;
      notify();
    }
  }
  function changed() {
    S.pending = Promise.resolve(S.fixed);
    S.revision++;
  }
  async function saveSelected(refs, g) {
    const store = P();
    const p = store && S.selectedId ? store.presetById(S.selectedId) : null;
    if (!p) throw fail(TEXT.noPreset);
    const saved = await store.savePreset(Object.assign({}, p, { refImages: refs.map(bare), updatedAt: Date.now() }), typeof store.storageOp === 'function' ? store.storageOp() : undefined);
    g.check(true);
    // Saving rewrote the stored list; this selection keeps its rows.
    S.selectedRefs = refsKey(saved);
    return saved;
  }

  function append(inputs, guard) {
    return mutate(async () => {
      const g = guard && typeof guard.check === 'function' ? guard : context();
      g.check(true);
      const store = P();
      if (!store) throw fail(TEXT.storeMissing);
      const assets = await store.prepareReferenceImages(Array.from(inputs || []), typeof store.storageOp === 'function' ? store.storageOp() : undefined);
      g.check(true);
      await S.pending.catch(() => {});
      g.check(true);
      const rows = S.fixed.concat(S.temporary);
      const v = gate(rows.length, sizeOf(rows), assets.length, sizeOf(assets));
      if (!v.allowed) throw fail(v.reason || TEXT.refused, { blockedBy: v.blockedBy });
      S.temporary = S.temporary.concat(assets.map((a) => Object.assign({}, a, { thumbUrl: '', viewUrl: '' })));
      changed();
      return true;
    });
  }

  const listOf = (kind) => (kind === 'fixed' ? S.fixed : kind === 'temporary' ? S.temporary : null);

  function remove(kind, index) {
    const list = listOf(kind);
    if (!list || !(index >= 0 && index < list.length)) return Promise.resolve(undefined);
    return mutate(async () => {
      const g = context();
      const row = list[index];
      if (kind === 'fixed') {
        await saveSelected(S.fixed.filter((_, i) => i !== index), g);
        S.fixed = S.fixed.filter((_, i) => i !== index);
      } else S.temporary = S.temporary.filter((_, i) => i !== index);
      release([row]);
      changed();
      return { kind, index, presetId: S.selectedId, asset: bare(row) };
    });
  }

  function restore(token) {
    if (!token || !listOf(token.kind) || !token.asset) return Promise.resolve(false);
    return mutate(async () => {
      const g = context();
      const list = listOf(token.kind).slice();
      const at = Math.max(0, Math.min(list.length, Number(token.index) || 0));
      list.splice(at, 0, Object.assign({}, token.asset, { thumbUrl: '', viewUrl: '' }));
      if (token.kind === 'fixed') {
        if (token.presetId !== S.selectedId) throw fail(TEXT.otherPreset);
        await saveSelected(list, g);
        S.fixed = list;
      } else S.temporary = list;
      changed();
      return true;
    });
  }

  function moveTo(kind, from, to) {
    const list = listOf(kind);
    if (!list || !(from >= 0 && from < list.length) || !(to >= 0 && to < list.length) || from === to) return Promise.resolve(false);
    return mutate(async () => {
      const g = context();
      const next = list.slice();
      const [row] = next.splice(from, 1);
      next.splice(to, 0, row);
      if (kind === 'fixed') { await saveSelected(next, g); S.fixed = next; } else S.temporary = next;
      changed();
      return true;
    });
  }
  const move = (kind, index, direction) => moveTo(kind, index, index + (direction < 0 ? -1 : 1));

  function saveFixed() {
    return mutate(async () => {
      if (!S.selectedId) throw fail(TEXT.selectFirst);
      const g = context();
      const all = S.fixed.concat(S.temporary);
      const saved = await saveSelected(all, g);
      S.fixed = all; S.temporary = [];
      changed();
      return saved;
    });
  }

  function clear() { release(S.temporary); S.temporary = []; changed(); notify(); }
  function clearAll() {
    release(S.fixed); release(S.temporary);
    S.fixed = []; S.temporary = [];
    S.pending = Promise.resolve([]);
    S.revision++;
    notify();
  }
  function view(kind, index) {
    const list = listOf(kind);
    const r = list && list[index];
    if (!r) return '';
    if (!r.viewUrl) r.viewUrl = urlOf(r.view || r.full);
    return r.viewUrl;
  }

  function state() {
    const rows = S.fixed.concat(S.temporary);
    const v = gate(rows.length, sizeOf(rows), 1, 0);
    const show = (r) => { if (!r.thumbUrl) r.thumbUrl = urlOf(r.thumb || r.full); return { name: r.name || '参考图', thumbUrl: r.thumbUrl }; };
    // "blocked" means one more cannot be added; "over" means what is held cannot be sent.
    const now = gate(rows.length, sizeOf(rows), 0, 0);
    return {
      fixed: S.fixed.map(show), temporary: S.temporary.map(show), selectedId: S.selectedId,
      loading: S.loading || S.mutating, error: S.error ? (S.error.message || String(S.error)) : '',
      limit: v.max, blocked: !v.allowed, reason: v.reason || '', over: !now.allowed, overReason: now.allowed ? '' : now.reason,
    };
  }

  async function capture() {
    if (S.mutating) throw fail(TEXT.captureBusy);
    const g = context();
    await S.pending.catch(() => {});
    g.check(false);
    const rows = S.fixed.concat(S.temporary).map(bare);
    const snap = rows.slice();
    Object.defineProperty(snap, 'check', { value: () => g.check(false), enumerable: false });
    return snap;
  }

  async function payload(snap) {
    const store = P();
    const g = context();
    const out = [];
    for (const r of Array.from(snap || [])) {
      const url = await store.blobToDataUrl(r.full);
      g.check(false);
      if (snap && typeof snap.check === 'function') snap.check();
      out.push({ imageBase64: url.slice(url.indexOf(',') + 1), mime: r.mime || (r.full && r.full.type) || 'image/png', name: r.name || '参考图' });
    }
    return out;
  }

  function report(e) {
    const ERR = root.ERR;
    if (!ERR || typeof ERR.report !== 'function') return;
    const ctx = { message: e && e.message ? e.message : String(e) };
    if (e && (e.detail || e.size !== undefined || e.head)) Object.assign(ctx, { 真实原因: e.detail || '', 数据长度: e.size, 数据开头: e.head || '' });
    try { ERR.report((e && e.code) || CODE, ctx); } catch (_) { /* the outlet must not throw into a card */ }
  }

  if (root && typeof root.addEventListener === 'function') {
    root.addEventListener('lumivander:storage-context', () => {
      // Images belong to one account: nothing of the old one survives the switch.
      S.epoch++; S.selection++; S.revision++;
      release(S.fixed); release(S.temporary);
      S.fixed = []; S.temporary = []; S.selectedId = null; S.selectedRefs = ''; S.loading = false; S.mutating = false; S.error = null;
      S.pending = Promise.resolve([]);
      notify();
    });
  }

  const K4PresetReferences = Object.freeze({
    select, capture, payload, append, remove, restore, move, moveTo, saveFixed, clear, clearAll, view, state, context, report,
    configure(fn) { listener = typeof fn === 'function' ? fn : (fn && typeof fn.onChange === 'function' ? fn.onChange : null); },
    TEXT,
  });
  if (root) root.K4PresetReferences = K4PresetReferences;
  if (typeof module === 'object' && module.exports) module.exports = K4PresetReferences;
})(typeof window !== 'undefined' ? window : null);
