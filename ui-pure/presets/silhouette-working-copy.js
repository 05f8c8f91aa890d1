/* K4SilhouetteWorkingCopy — the silhouette editor window's working copy, without the page:
 * which group a preset item shows in, how a list is ordered, what each preset action does to
 * the items, the change set a save sends, and the stage geometry of "回到全景", "自动整理"
 * and an import. Nothing here writes anything: the main window applies the change set. */
(function (root) {
  'use strict';

  const TRASH_VIEW = '__recent__';
  const TITLE_MAX = 120;
  const FIT_FILL = 0.92;
  const IMPORT_WIDTH = 0.3;
  const IMPORT_MAX_HEIGHT = 0.9;
  const ALIVE = new Set(['live', 'copy', 'restoring']);
  const IN_TRASH = new Set(['deleting', 'trash', 'purging']);

  const str = (v) => (typeof v === 'string' ? v : '');
  let collator = null;
  const collate = (a, b) => { if (!collator) collator = new Intl.Collator('zh-Hans-CN'); return collator.compare(str(a), str(b)); };

  // ── items ────────────────────────────────────────────────────────────────────────
  function fromPayload(presets, trash, unsortedId) {
    const items = [];
    for (const p of Array.isArray(presets) ? presets : []) {
      if (!p || typeof p.id !== 'string') continue;
      const category = str(p.category) || unsortedId;
      items.push({
        key: 'p:' + p.id, id: p.id, title: str(p.title), origTitle: str(p.title), category, origCategory: category,
        fromCategory: null, deletedAt: null, kind: str(p.kind) || 'prompt', locked: !!p.locked, builtin: !!p.builtin,
        needsReview: !!p.needsReview, starred: !!p.starred, order: typeof p.order === 'number' ? p.order : null,
        preview: str(p.preview), updatedAt: p.updatedAt === undefined ? null : p.updatedAt, sourceId: null, state: 'live',
      });
    }
    for (const t of Array.isArray(trash) ? trash : []) {
      if (!t || typeof t.id !== 'string') continue;
      const from = str(t.fromCategory) || unsortedId;
      items.push({
        key: 't:' + t.id, id: t.id, title: str(t.title), origTitle: str(t.title), category: from, origCategory: from,
        fromCategory: from, deletedAt: str(t.deletedAt) || null, kind: 'prompt', locked: false, builtin: false, needsReview: false,
        starred: false, order: null, preview: str(t.preview), updatedAt: null, sourceId: null, state: 'trash',
      });
    }
    return items;
  }
  const isAlive = (it) => ALIVE.has(it.state);
  const inTrash = (it) => IN_TRASH.has(it.state);
  const assetOf = (assets, id) => (Array.isArray(assets) ? assets.find((a) => a && a.id === id) : null) || null;
  // Presets of a deleted asset fall back to the unsorted group.
  function effectiveGroup(item, assets, unsortedId) {
    const c = str(item.category);
    return c === unsortedId || assetOf(assets, c) ? c : unsortedId;
  }
  function canReceive(group, assets, unsortedId) {
    if (group === unsortedId) return true;
    const a = assetOf(assets, group);
    return !!a && a.presetTarget !== false;
  }
  const movable = (it) => !it.locked && isAlive(it);

  function sortItems(list, byDeletion) {
    const orderOf = (it) => (typeof it.order === 'number' && Number.isFinite(it.order) ? it.order : Infinity);
    const time = (it) => (it.deletedAt ? Date.parse(it.deletedAt) || 0 : Infinity);
    return list.slice().sort(byDeletion
      ? (a, b) => time(b) - time(a) || collate(a.title, b.title)
      : (a, b) => (b.starred ? 1 : 0) - (a.starred ? 1 : 0) || (orderOf(a) === orderOf(b) ? 0 : orderOf(a) < orderOf(b) ? -1 : 1) || collate(a.title, b.title));
  }
  // view: an asset id, the unsorted id, TRASH_VIEW or null.
  function listItems(items, { view, search, assets, unsortedId }) {
    const q = str(search).trim().toLowerCase();
    const recent = view === TRASH_VIEW;
    let pool;
    if (q) pool = items.filter((it) => (recent ? inTrash(it) : isAlive(it)) && it.title.toLowerCase().includes(q));
    else if (recent) pool = items.filter(inTrash);
    else if (view === null || view === undefined) pool = [];
    else pool = items.filter((it) => isAlive(it) && effectiveGroup(it, assets, unsortedId) === view);
    return sortItems(pool, recent && !q);
  }

  // ── actions (each returns how many items it changed) ─────────────────────────────
  function move(items, targets, group) {
    let n = 0;
    for (const it of targets) {
      if (!movable(it) || it.category === group) continue;
      it.category = group;
      n++;
    }
    return n;
  }
  let copySerial = 0;
  function copy(items, targets) {
    let n = 0;
    for (const it of targets) {
      if (it.locked || (it.state !== 'live' && it.state !== 'copy')) continue;
      const title = it.title + ' 副本';
      items.push(Object.assign({}, it, {
        key: 'c:' + ++copySerial, id: null, title, origTitle: title, origCategory: it.category, state: 'copy',
        sourceId: it.state === 'copy' ? it.sourceId : it.id, starred: false, order: null, updatedAt: null,
      }));
      n++;
    }
    return n;
  }
  function remove(items, targets) {
    let n = 0;
    for (const it of targets) {
      if (it.locked) continue;
      if (it.state === 'copy') { items.splice(items.indexOf(it), 1); n++; }
      else if (it.state === 'restoring') { Object.assign(it, { state: 'trash', category: it.fromCategory, title: it.origTitle }); n++; }
      else if (it.state === 'live') { it.state = 'deleting'; n++; }
    }
    return n;
  }
  function restore(items, targets, assets, unsortedId) {
    let n = 0;
    for (const it of targets) {
      if (it.state === 'deleting') { it.state = 'live'; n++; continue; }
      if (it.state !== 'trash' && it.state !== 'purging') continue;
      it.state = 'restoring';
      it.category = canReceive(it.fromCategory, assets, unsortedId) ? it.fromCategory : unsortedId;
      n++;
    }
    return n;
  }
  function purge(items, targets) {
    let n = 0;
    for (const it of targets) if (it.state === 'trash') { it.state = 'purging'; n++; }
    return n;
  }
  // Control characters become spaces; an empty result keeps the old title (null).
  function cleanTitle(text) {
    const t = String(text === null || text === undefined ? '' : text).replace(/[\u0000-\u001f\u007f]/g, ' ').trim();
    return t ? t.slice(0, TITLE_MAX) : null;
  }

  // ── the change set ───────────────────────────────────────────────────────────────
  function presetEdits(items, assets, unsortedId) {
    const out = { updates: [], copies: [], deletes: [], restores: [], purges: [] };
    for (const it of items) {
      const group = effectiveGroup(it, assets, unsortedId);
      if (it.state === 'live' && !it.locked) {
        const row = { id: it.id, expectUpdatedAt: it.updatedAt };
        if (group !== it.origCategory) row.category = group;
        const t = it.title.trim();
        if (t && t !== it.origTitle.trim()) row.title = t;
        if (row.category !== undefined || row.title !== undefined) out.updates.push(row);
      } else if (it.state === 'copy') out.copies.push({ sourceId: it.sourceId, title: it.title, category: group });
      else if (it.state === 'deleting') out.deletes.push({ id: it.id, expectUpdatedAt: it.updatedAt });
      else if (it.state === 'restoring') out.restores.push({ id: it.id, category: group, title: it.title });
      else if (it.state === 'purging') out.purges.push(it.id);
    }
    return out;
  }
  const pendingCount = (edits) => edits.updates.length + edits.copies.length + edits.deletes.length + edits.restores.length + edits.purges.length;

  // ── stage geometry ───────────────────────────────────────────────────────────────
  // All assets scaled and moved together so that their joint box fills 92 % of the canvas
  // in its limiting direction, centred.
  function fitAll(assets) {
    if (!assets.length) return;
    const x0 = Math.min(...assets.map((a) => a.x)), y0 = Math.min(...assets.map((a) => a.y));
    const x1 = Math.max(...assets.map((a) => a.x + a.w)), y1 = Math.max(...assets.map((a) => a.y + a.h));
    const bw = x1 - x0, bh = y1 - y0;
    if (!(bw > 0 && bh > 0)) return;
    const k = Math.min(FIT_FILL / bw, FIT_FILL / bh);
    const ox = (1 - bw * k) / 2, oy = (1 - bh * k) / 2;
    for (const a of assets) {
      a.x = ox + (a.x - x0) * k; a.y = oy + (a.y - y0) * k;
      a.w *= k; a.h *= k;
    }
  }
  // Assets that stick out are moved back inside; sizes stay.
  function autoArrange(assets) {
    let n = 0;
    for (const a of assets) {
      const x = Math.max(0, Math.min(a.x, 1 - a.w)), y = Math.max(0, Math.min(a.y, 1 - a.h));
      if (x !== a.x || y !== a.y) { a.x = x; a.y = y; n++; }
    }
    return n;
  }
  function resize(start, dx, dy, proportional) {
    if (!proportional) return { w: Math.max(0.02, start.w + dx), h: Math.max(0.02, start.h + dy) };
    const k = Math.max((start.w + dx) / start.w, (start.h + dy) / start.h);
    return { w: Math.max(0.02, start.w * k), h: Math.max(0.02, start.h * k) };
  }
  // An import: 0.3 of the canvas wide, as high as the image's proportions make it on a canvas
  // of this aspect, both scaled down together when it would be taller than 0.9; centred.
  function importBox(imageW, imageH, aspect) {
    let w = IMPORT_WIDTH, h = IMPORT_WIDTH * (imageH / imageW) * aspect;
    if (h > IMPORT_MAX_HEIGHT) { w *= IMPORT_MAX_HEIGHT / h; h = IMPORT_MAX_HEIGHT; }
    return { x: (1 - w) / 2, y: (1 - h) / 2, w, h };
  }
  function newAssetId(random, now) {
    const rnd = typeof random === 'function' ? random : Math.random;
    let r = '';
    for (let i = 0; i < 7; i++) r += Math.floor(rnd() * 36).toString(36);
    return 'a_' + r + (now === undefined ? Date.now() : now).toString(36).slice(-4);
  }

  const api = Object.freeze({
    TRASH_VIEW, TITLE_MAX, fromPayload, isAlive, inTrash, movable, effectiveGroup, canReceive, sortItems, listItems,
    move, copy, remove, restore, purge, cleanTitle, presetEdits, pendingCount, fitAll, autoArrange, resize, importBox, newAssetId,
  });
  if (root) root.K4SilhouetteWorkingCopy = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : null);
