/* K4LayoutManager — the user's card layouts: rename, reorder, hide and show the main cards,
 * named snapshots ("我的布局"), export and import of the layout file, one-step undo and a
 * reset to the default arrangement. The layout in force, the snapshots and the undo layout
 * live in the account's preset database (store "meta", key "layout.manager.v1"); the card
 * arrangement itself follows the computer through a machine copy in local storage. Every
 * storage step checks that the account scope it began in still holds, so nothing is written
 * for an account the user has left. */
(function (root) {
  'use strict';

  const KEY = 'layout.manager.v1';
  const CANVAS_KEY = 'canvas.v1';
  const MACHINE_NAME = 'layout-cards.v1';
  const MAX_SNAPSHOTS = 30;
  const MAX_FILE = 1024 * 1024;
  const TEXT = {
    scope: '账号已切换，本次布局操作停止',
    busy: '正在保存布局，请稍候',
    saveFailed: '布局保存失败，原数据未改动',
    corrupt: '本机布局记录损坏，原记录已保留',
    snapshotCorrupt: '布局快照记录损坏，原记录已保留',
    name: '请填写 1 至 80 字的布局名称',
    full: '最多保存 30 套布局，请先删除不需要的快照',
    noUndo: '没有可恢复的布局',
    tooBig: '布局文件不能超过 1 MB',
    importSwitched: '账号已切换，请重新导入',
    noContainer: '缺少布局设置容器',
  };

  const Core = () => root.K4LayoutCore;
  let host = {};
  let scope = 0;
  let record = null;
  let ready = false;
  let loading = null;
  let busy = false;
  const openTx = new Set();
  let panel = null;

  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const errorOf = (message, code) => { const e = new Error(message); if (code) e.code = code; return e; };
  const S = () => root.LUMIVANDER_STORAGE || null;
  const recoveryId = () => (host && typeof host.recoveryCard === 'string' && host.recoveryCard) || 'settings';

  // ── Scope guard ─────────────────────────────────────────────────────────────────────
  function context() {
    const s = S();
    return { ns: s ? s.namespaceId() : 'local', db: s ? s.dbName('presets') : 'k5.presets', scope };
  }
  function checkContext(ctx) {
    const now = context();
    if (ctx.scope !== scope || ctx.ns !== now.ns) throw errorOf(TEXT.scope, 'LAYOUT_SCOPE_CHANGED');
  }
  const isScopeError = (e) => !!e && (e.code === 'LAYOUT_SCOPE_CHANGED' || e.code === 'BACKUP_ACCOUNT_CHANGED');

  function openDb(name) {
    return new Promise((resolve, reject) => {
      let req;
      try { req = root.indexedDB.open(name, 1); } catch (e) { reject(e); return; }
      // The preset data layer owns the database; the stores are made here only when it has
      // not run yet, so a layout can still be kept.
      req.onupgradeneeded = () => {
        const db = req.result;
        if (!db.objectStoreNames.contains('assets')) db.createObjectStore('assets', { keyPath: 'id' });
        if (!db.objectStoreNames.contains('presets')) db.createObjectStore('presets', { keyPath: 'id' });
        if (!db.objectStoreNames.contains('meta')) db.createObjectStore('meta');
      };
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error || new Error(TEXT.saveFailed));
      req.onblocked = () => reject(new Error(TEXT.saveFailed));
    });
  }
  const request = (r) => new Promise((resolve, reject) => { r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error); });
  function metaGet(store, key) { return request(store.get(key)).then((v) => (v && store.keyPath && v.__value !== undefined ? v.__value : v)); }
  function metaPut(store, key, value) {
    // The meta store may key its records in-line or out-of-line.
    if (store.keyPath) return request(store.put({ [store.keyPath]: key, __value: value }));
    return request(store.put(value, key));
  }

  async function transaction(ctx, mode, work) {
    checkContext(ctx);
    if (root.PRESETS && typeof root.PRESETS.init === 'function') await root.PRESETS.init();
    checkContext(ctx);
    const db = await openDb(ctx.db);
    try { checkContext(ctx); } catch (e) { db.close(); throw e; }
    try {
      return await new Promise((resolve, reject) => {
        let tx;
        try { tx = db.transaction(['meta', 'assets'], mode); } catch (e) { reject(e); return; }
        openTx.add(tx);
        let result;
        let workError = null;
        const stores = { meta: tx.objectStore('meta'), assets: tx.objectStore('assets') };
        Promise.resolve().then(() => work(stores)).then((r) => { result = r; }, (e) => {
          workError = e;
          try { tx.abort(); } catch (_) {}
        });
        tx.oncomplete = () => { openTx.delete(tx); resolve(result); };
        const failed = () => { openTx.delete(tx); reject(workError || tx.error || errorOf(TEXT.saveFailed)); };
        tx.onabort = failed;
        tx.onerror = (ev) => { if (ev && ev.preventDefault) ev.preventDefault(); };
      });
    } finally {
      db.close();
      // An account switch while the transaction ran: its result is not for this scope.
      checkContext(ctx);
    }
  }

  // ── Records ─────────────────────────────────────────────────────────────────────────
  function normalizeManaged(layout) {
    const out = Core().normalize(layout);
    const rid = recoveryId();
    for (const c of out.cards) if (c.id === rid) c.hidden = false;
    if (!out.cards.some((c) => c.id === out.active && !c.hidden)) {
      const first = out.cards.find((c) => !c.hidden);
      out.active = first ? first.id : '';
    }
    return out;
  }
  function emptyRecord() { return { version: 1, current: normalizeManaged(Core().defaults), snapshots: [], undo: null, pendingAppearance: null }; }

  function validateRecord(stored) {
    if (!stored || typeof stored !== 'object' || stored.version !== 1 || !Array.isArray(stored.snapshots) || stored.snapshots.length > MAX_SNAPSHOTS) {
      throw errorOf(TEXT.corrupt);
    }
    const ids = new Set();
    for (const s of stored.snapshots) {
      const name = s && typeof s.name === 'string' ? s.name.trim() : '';
      if (!s || typeof s.id !== 'string' || ids.has(s.id) || !name || name.length > 80) throw errorOf(TEXT.snapshotCorrupt);
      ids.add(s.id);
    }
    const snapshots = stored.snapshots.map((s) => ({ id: s.id, name: s.name.trim(), createdAt: String(s.createdAt || ''), layout: normalizeManaged(s.layout) }));
    return {
      version: 1,
      current: stored.current ? normalizeManaged(stored.current) : normalizeManaged(Core().defaults),
      snapshots,
      undo: stored.undo ? normalizeManaged(stored.undo) : null,
      pendingAppearance: stored.pendingAppearance && typeof stored.pendingAppearance === 'object' ? Core().appearance(stored.pendingAppearance) : null,
    };
  }
  const storedForm = (rec) => ({ version: 1, current: rec.current, snapshots: rec.snapshots, undo: rec.undo, pendingAppearance: rec.pendingAppearance });

  // ── Machine copy of the card arrangement ────────────────────────────────────────────
  function machineKey() { const s = S(); return s ? s.localKey(MACHINE_NAME) : 'lumivander.' + MACHINE_NAME; }
  function readMachine() {
    try {
      const v = JSON.parse(root.localStorage.getItem(machineKey()) || 'null');
      if (!v || !Array.isArray(v.cards)) return null;
      return { cards: v.cards, active: typeof v.active === 'string' ? v.active : '', fromAccount: v.fromAccount === true };
    } catch (_) { return null; }
  }
  function writeMachine(layout, fromAccount) {
    try { root.localStorage.setItem(machineKey(), JSON.stringify({ cards: layout.cards, active: layout.active, fromAccount: !!fromAccount })); } catch (_) { /* never fails an operation */ }
  }
  function overMachine(layout, machine) {
    return normalizeManaged(Object.assign({}, layout, { cards: machine.cards, active: machine.active || layout.active }));
  }
  // The arrangement known without the database: the machine copy over the factory one.
  function arrangementAtHand() {
    const machine = readMachine();
    const base = Core().defaults;
    return machine ? overMachine(base, machine) : normalizeManaged(base);
  }
  function mergeMachine(layout, hadStored) {
    let machine = readMachine();
    const s = S();
    const signedIn = !!(s && typeof s.isSignedInContext === 'function' && s.isSignedInContext());
    if (signedIn && (!machine || !machine.fromAccount)) {
      if (hadStored || !machine) { writeMachine(layout, true); return layout; }
      // A new account keeps the arrangement that was in use before signing in.
      writeMachine(machine, true);
      machine = Object.assign({}, machine, { fromAccount: true });
    }
    if (!machine) { writeMachine(layout, false); return layout; }
    try { return overMachine(layout, machine); } catch (_) { writeMachine(layout, machine.fromAccount); return layout; }
  }

  // ── Host ────────────────────────────────────────────────────────────────────────────
  function hostCall(name, ...args) {
    if (!host || typeof host[name] !== 'function') return undefined;
    return host[name](...args);
  }
  function reportError(e) { try { hostCall('error', e); } catch (_) {} }

  async function finishPendingAppearance(ctx) {
    if (!record || !record.pendingAppearance) return;
    hostCall('applyAppearance', copy(record.pendingAppearance));
    const next = Object.assign({}, record, { pendingAppearance: null });
    await transaction(ctx, 'readwrite', (st) => metaPut(st.meta, KEY, storedForm(next)));
    record = next;
  }

  function init() {
    if (ready && record) return Promise.resolve(copy(record.current));
    if (loading && loading.scope === scope) return loading.promise;
    const ctx = context();
    const p = (async () => {
      const stored = await transaction(ctx, 'readonly', (st) => metaGet(st.meta, KEY));
      const rec = stored ? validateRecord(stored) : emptyRecord();
      rec.current = mergeMachine(rec.current, !!stored);
      checkContext(ctx);
      record = rec;
      await finishPendingAppearance(ctx);
      hostCall('applyCards', copy(record.current));
      ready = true;
      return copy(record.current);
    })();
    loading = { scope: ctx.scope, promise: p };
    p.then(() => { if (loading && loading.promise === p) loading = null; }, () => {
      // The next call retries, unless a newer scope already started its own load.
      if (loading && loading.promise === p && ctx.scope === scope) loading = null;
    });
    return p;
  }

  // The scope is taken when the call is made: an account switch before or during the work
  // stops it instead of letting it write into the next account.
  function exclusive(work) {
    if (busy) return Promise.reject(errorOf(TEXT.busy));
    busy = true;
    const ctx = context();
    return Promise.resolve()
      .then(() => { checkContext(ctx); return init(); })
      .then(() => { checkContext(ctx); return work(ctx); })
      .finally(() => { busy = false; });
  }

  // ── Capture ─────────────────────────────────────────────────────────────────────────
  function presetsSilhouette() {
    const P = root.PRESETS;
    if (!P) return undefined;
    try {
      const aspect = typeof P.canvasAspect === 'function' ? P.canvasAspect() : P.canvasAspect;
      const list = typeof P.assets === 'function' ? P.assets() : P.assets;
      if (!(Number(aspect) > 0) || !Array.isArray(list)) return undefined;
      return {
        canvasAspect: Number(aspect),
        assets: list.filter((a) => a && typeof a.id === 'string').map((a) => {
          const row = { id: a.id, name: typeof a.name === 'string' ? a.name : '', x: +a.x || 0, y: +a.y || 0, w: +a.w || 0, h: +a.h || 0, z: +a.z || 0, hidden: a.hidden === true };
          if (typeof a.locked === 'boolean') row.locked = a.locked;
          return row;
        }),
      };
    } catch (_) { return undefined; }
  }
  function captureNow() {
    const base = copy(record ? record.current : Core().defaults);
    const active = hostCall('active');
    if (typeof active === 'string' && active) base.active = active;
    const look = hostCall('appearance');
    if (look && typeof look === 'object') base.appearance = look;
    const sil = presetsSilhouette();
    if (sil !== undefined) base.silhouette = sil;
    delete base.freePlacement;
    return normalizeManaged(base);
  }
  function freeActive() { try { return !!(root.K4FreeMode && root.K4FreeMode.isActive && root.K4FreeMode.isActive()); } catch (_) { return false; } }

  // ── Operations ──────────────────────────────────────────────────────────────────────
  const sameFields = (a, b) => Object.keys(b).every((k) => a[k] === b[k]);

  async function applyNow(target, ctx) {
    const next = normalizeManaged(target);
    const undo = captureNow();
    const missing = [];
    let changed = false;
    const nextRecord = Object.assign({}, record, { current: next, undo, pendingAppearance: next.appearance });
    await transaction(ctx, 'readwrite', async (st) => {
      if (next.silhouette) {
        const all = await request(st.assets.getAll());
        const byId = new Map(all.map((a) => [a.id, a]));
        for (const pos of next.silhouette.assets) {
          const stored = byId.get(pos.id);
          if (!stored) { missing.push(pos.id); continue; }
          if (sameFields(stored, pos)) continue;
          await request(st.assets.put(Object.assign({}, stored, pos)));
          changed = true;
        }
        const canvas = await metaGet(st.meta, CANVAS_KEY);
        if (!canvas || canvas.aspect !== next.silhouette.canvasAspect) {
          await metaPut(st.meta, CANVAS_KEY, Object.assign({}, canvas || {}, { aspect: next.silhouette.canvasAspect }));
          changed = true;
        }
      }
      await metaPut(st.meta, KEY, storedForm(nextRecord));
    });
    record = nextRecord;
    const machine = readMachine();
    writeMachine(next, machine ? machine.fromAccount : false);
    hostCall('applyCards', copy(next));
    await finishPendingAppearance(ctx);
    checkContext(ctx);
    if (changed) {
      try {
        if (root.PRESETUI && typeof root.PRESETUI.rebindStorage === 'function') root.PRESETUI.rebindStorage();
        if (root.PRESETS && typeof root.PRESETS.init === 'function') await root.PRESETS.init(true);
      } catch (_) { /* the layout stands; the canvas reloads on its next use */ }
    }
    const result = { missingAssets: missing, changed };
    const FM = root.K4FreeMode;
    if (next.freePlacement && FM && typeof FM.importPlacement === 'function') {
      try { result.freePlacement = FM.importPlacement(copy(next.freePlacement)) === false ? 'invalid' : 'applied'; } catch (e) { result.freePlacement = 'invalid'; reportError(e); }
    } else if (!next.freePlacement && freeActive()) {
      result.freePlacement = 'missing';
    }
    return result;
  }

  const apply = (target) => exclusive((ctx) => applyNow(target, ctx));

  function save(name) {
    return exclusive(async (ctx) => {
      const n = typeof name === 'string' ? name.trim() : '';
      if (!n || n.length > 80) throw errorOf(TEXT.name);
      if (record.snapshots.length >= MAX_SNAPSHOTS) throw errorOf(TEXT.full);
      const layout = captureNow();
      if (freeActive() && typeof root.K4FreeMode.exportPlacement === 'function') {
        const fp = root.K4FreeMode.exportPlacement();
        if (fp) { layout.freePlacement = fp; Object.assign(layout, normalizeManaged(layout)); }
      }
      const snapshot = { id: uuid(), name: n, createdAt: new Date().toISOString(), layout };
      await writeSnapshots(record.snapshots.concat([snapshot]), ctx);
      return copy(snapshot);
    });
  }
  async function writeSnapshots(list, ctx) {
    const next = Object.assign({}, record, { snapshots: list });
    await transaction(ctx, 'readwrite', (st) => metaPut(st.meta, KEY, storedForm(next)));
    record = next;
  }
  function remove(id) {
    return exclusive(async (ctx) => {
      const index = record.snapshots.findIndex((s) => s.id === id);
      if (index < 0) return { removed: null, index: -1 };
      const removed = record.snapshots[index];
      await writeSnapshots(record.snapshots.filter((s) => s.id !== id), ctx);
      return { removed: copy(removed), index };
    });
  }
  function restoreSnapshot(snapshot, index) {
    return exclusive(async (ctx) => {
      if (!snapshot || record.snapshots.some((s) => s.id === snapshot.id)) return false;
      const list = record.snapshots.slice();
      list.splice(Math.max(0, Math.min(index, list.length)), 0, snapshot);
      await writeSnapshots(list, ctx);
      return true;
    });
  }
  function undo() {
    return exclusive((ctx) => {
      if (!record.undo) throw errorOf(TEXT.noUndo);
      return applyNow(record.undo, ctx);
    });
  }
  function uuid() {
    if (root.crypto && typeof root.crypto.randomUUID === 'function') return root.crypto.randomUUID();
    const b = new Uint8Array(16);
    root.crypto.getRandomValues(b);
    b[6] = (b[6] & 0x0f) | 0x40; b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }

  function exportText() { return JSON.stringify(captureNow(), null, 2); }
  function exportFile() {
    const blob = new root.Blob([exportText()], { type: 'application/json' });
    const url = root.URL.createObjectURL(blob);
    const a = root.document.createElement('a');
    a.href = url;
    a.download = 'K4-界面布局.json';
    a.style.display = 'none';
    root.document.body.appendChild(a);
    a.click();
    a.remove();
    root.setTimeout(() => root.URL.revokeObjectURL(url), 1000);
    return '已导出当前布局；图片与预设不包含在文件中';
  }
  async function readImport(file) {
    if (!file) throw errorOf('没有选择文件');
    if (file.size > MAX_FILE) throw errorOf(TEXT.tooBig);
    const before = context();
    const text = await file.text();
    if (before.scope !== scope || before.ns !== context().ns) throw errorOf(TEXT.importSwitched);
    return Core().parse(text);
  }

  // ── Account switch ──────────────────────────────────────────────────────────────────
  function onStorageContext() {
    scope += 1;
    ready = false;
    for (const tx of openTx) { try { tx.abort(); } catch (_) {} }
    openTx.clear();
    closePanel();
    record = null;
    loading = null;
    // Show the machine copy at once, so the cards do not flash back to the factory order.
    try { hostCall('applyCards', arrangementAtHand()); } catch (_) {}
    // After the preset store has rebound in the same event.
    Promise.resolve().then(() => init()).catch((e) => { if (!isScopeError(e)) reportError(e); });
  }

  // ── Panel ───────────────────────────────────────────────────────────────────────────
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function iconButton(parent, glyph, title, fallback) {
    const b = el('button', 'lm-icon', parent);
    b.type = 'button';
    b.title = title;
    b.setAttribute('aria-label', title);
    if (root.ICON && typeof root.ICON.set === 'function') root.ICON.set(b, glyph, 16); else b.textContent = fallback;
    return b;
  }

  function closePanel() {
    if (!panel) return;
    const p = panel;
    panel = null;
    p.closed = true;
    p.root.remove();
  }

  function mount(container) {
    if (!container || typeof container.appendChild !== 'function') throw errorOf(TEXT.noContainer);
    if (panel && panel.container === container && panel.root.isConnected) return panel.dispose;
    closePanel();
    const p = { container, root: el('section', 'k4-layout-manager', container), pending: false, confirm: null, closed: false };
    p.root.setAttribute('aria-label', '布局与恢复');
    if (container.closest && container.closest('.settings-panel, [data-settings-section], .sc-body')) p.root.classList.add('is-embedded');
    p.status = null;
    p.dispose = () => { if (panel === p) closePanel(); };
    panel = p;
    draw(p);
    init().then(() => { if (!p.closed && panel === p) draw(p); }, (e) => { if (!p.closed && panel === p && !isScopeError(e)) setStatus(p, e.message, true); });
    return p.dispose;
  }

  function setStatus(p, text, isError) {
    if (!p.status) return;
    p.status.textContent = text || '';
    p.status.classList.toggle('is-error', !!isError);
  }

  // One operation at a time; results after an account switch or a closed panel are dropped.
  function action(p, run) {
    if (p.pending) return;
    p.pending = true;
    const startScope = scope;
    p.root.classList.add('is-busy');
    p.root.setAttribute('aria-busy', 'true');
    for (const c of p.root.querySelectorAll('button, input')) c.disabled = true;
    Promise.resolve().then(run).then((text) => {
      if (p.closed || startScope !== scope) return;
      p.pending = false;
      if (!p.confirm) draw(p);
      setStatus(p, text || '已保存', false);
    }, (e) => {
      if (p.closed || startScope !== scope) return;
      p.pending = false;
      draw(p);
      setStatus(p, e && e.message ? e.message : String(e), true);
    }).finally(() => {
      if (p.closed) return;
      p.pending = false;
      p.root.classList.remove('is-busy');
      p.root.removeAttribute('aria-busy');
    });
  }

  function applyStatus(r) {
    let text = r.missingAssets.length ? '已应用；' + r.missingAssets.length + ' 个剪影在本机不存在，已跳过' : '布局已应用';
    if (r.freePlacement === 'applied') text += '（含自由摆放位置）';
    else if (r.freePlacement === 'missing') text += '。这套布局是在固定摆放下存的，不含自由摆放时各张卡的位置';
    return text;
  }

  function draw(p) {
    const status = p.status ? p.status.textContent : '';
    const statusErr = p.status ? p.status.classList.contains('is-error') : false;
    p.root.replaceChildren();
    if (p.confirm) p.root.appendChild(p.confirm);
    const layout = record ? record.current : null;

    const cardsSec = el('section', 'lm-section', p.root);
    el('h3', 'lm-title', cardsSec, '核心卡片');
    const list = el('div', 'lm-cards', cardsSec);
    const rows = layout ? layout.cards : [];
    rows.forEach((c, i) => {
      const row = el('div', 'lm-row', list);
      row.setAttribute('data-layout-card', c.id);
      // Shown or not is the page's switch: the box in it is what the keyboard and the saving read.
      const shown = el('label', 'tgl lm-shown', row);
      const box = el('input', 'lm-check tgl-input', shown);
      box.type = 'checkbox';
      el('span', 'tgl-track', shown).setAttribute('aria-hidden', 'true');
      box.checked = !c.hidden;
      if (c.id === recoveryId()) { box.disabled = true; box.setAttribute('aria-label', '设置页始终保留布局恢复入口'); box.title = '设置页始终保留布局恢复入口'; }
      else box.setAttribute('aria-label', '显示' + c.name);
      const name = el('input', 'lm-name', row);
      name.type = 'text';
      name.maxLength = 40;
      name.value = c.name;
      name.setAttribute('aria-label', '卡片名称');
      const up = iconButton(row, 'arrowUp', '上移' + c.name, '↑');
      const down = iconButton(row, 'arrowDown', '下移' + c.name, '↓');
      up.disabled = i === 0;
      down.disabled = i === rows.length - 1;
      const change = (mutate, text) => action(p, async () => {
        const next = captureNow();
        mutate(next.cards);
        await apply(next);
        return text;
      });
      box.addEventListener('change', () => change((cs) => { cs[i].hidden = !box.checked; }, '卡片布局已保存'));
      name.addEventListener('change', () => change((cs) => { cs[i].name = name.value; }, '卡片布局已保存'));
      up.addEventListener('click', () => change((cs) => { [cs[i - 1], cs[i]] = [cs[i], cs[i - 1]]; }, '卡片顺序已保存'));
      down.addEventListener('click', () => change((cs) => { [cs[i + 1], cs[i]] = [cs[i], cs[i + 1]]; }, '卡片顺序已保存'));
    });
    el('p', 'lm-note', cardsSec, '直接调整主卡的名称、顺序与显示状态。设置卡始终保留，调试卡默认隐藏。剪影位置、尺寸、名称与隐藏状态随布局保存；图片和预设保留在原库。');

    const snapSec = el('section', 'lm-section', p.root);
    el('h3', 'lm-title', snapSec, '我的布局');
    const form = el('form', 'lm-save', snapSec);
    const snapName = el('input', 'lm-snap-name', form);
    snapName.type = 'text';
    snapName.maxLength = 80;
    snapName.placeholder = '例如：修图常用布局';
    snapName.setAttribute('aria-label', '布局名称');
    const saveBtn = el('button', 'lm-btn', form, '保存当前布局');
    saveBtn.type = 'submit';
    form.addEventListener('submit', (e) => { e.preventDefault(); action(p, () => save(snapName.value).then(() => '布局快照已保存')); });
    const snaps = record ? record.snapshots : [];
    if (!snaps.length) el('p', 'lm-empty', snapSec, '还没有保存的布局 · 在上面起个名字，点「保存当前布局」就存下一套。');
    for (const s of snaps) {
      const row = el('div', 'lm-snap', snapSec);
      row.setAttribute('data-snapshot', s.id);
      el('span', 'lm-snap-label', row, s.name);
      const use = el('button', 'lm-btn', row, '应用');
      use.type = 'button';
      use.addEventListener('click', () => action(p, () => apply(s.layout).then(applyStatus)));
      const del = el('button', 'lm-btn lm-danger', row, '删除');
      del.type = 'button';
      del.addEventListener('click', () => action(p, () => remove(s.id).then((r) => {
        if (r.removed && typeof K4UndoRef() === 'object') {
          K4UndoRef().offer('已删除布局快照「' + r.removed.name + '」', () => restoreSnapshot(r.removed, r.index).then(() => { if (panel === p && !p.closed) draw(p); }));
        }
        return '快照已删除';
      })));
    }

    const foot = el('div', 'lm-foot', p.root);
    const undoBtn = el('button', 'lm-btn', foot, '撤销上次布局更改');
    undoBtn.type = 'button';
    undoBtn.disabled = !(record && record.undo);
    undoBtn.addEventListener('click', () => action(p, () => undo().then(() => '已恢复更改前的布局')));
    const resetBtn = el('button', 'lm-btn', foot, '恢复默认卡片布局');
    resetBtn.type = 'button';
    resetBtn.addEventListener('click', () => action(p, async () => {
      const next = captureNow();
      const d = Core().defaults;
      next.cards = d.cards;
      next.active = 'generation';
      await apply(next);
      return '核心卡顺序、名称和默认显示已恢复；剪影、图片和预设已保留';
    }));
    const expBtn = el('button', 'lm-btn', foot, '导出布局');
    expBtn.type = 'button';
    expBtn.addEventListener('click', () => action(p, async () => exportFile()));
    const impBtn = el('button', 'lm-btn', foot, '导入布局');
    impBtn.type = 'button';
    const picker = el('input', 'lm-file', foot);
    picker.type = 'file';
    picker.accept = '.json,application/json';
    picker.hidden = true;
    impBtn.addEventListener('click', () => picker.click());
    picker.addEventListener('change', () => {
      const file = picker.files && picker.files[0];
      picker.value = '';
      if (file) importFile(p, file);
    });
    p.status = el('div', 'lm-status', foot);
    p.status.setAttribute('role', 'status');
    p.status.setAttribute('aria-live', 'polite');
    setStatus(p, status, statusErr);
    if (root.K4CardArchitecture && typeof root.K4CardArchitecture.helpify === 'function') { try { root.K4CardArchitecture.helpify(p.root); } catch (_) {} }
  }
  function K4UndoRef() { return typeof K4Undo !== 'undefined' ? K4Undo : root.K4Undo; }

  function importFile(p, file) {
    action(p, async () => {
      const layout = await readImport(file);
      const visible = layout.cards.filter((c) => !c.hidden).length;
      const positions = layout.silhouette ? layout.silhouette.assets.length : 0;
      const box = el('div', 'lm-confirm');
      el('p', 'lm-confirm-text', box, '待导入：' + visible + ' 张可见核心卡、' + positions + ' 个剪影位置。确认后替换当前布局，可撤销；不导入图片或预设。');
      const ok = el('button', 'lm-btn lm-primary', box, '确认应用导入布局');
      ok.type = 'button';
      const cancel = el('button', 'lm-btn', box, '取消导入');
      cancel.type = 'button';
      ok.addEventListener('click', () => {
        p.confirm = null;
        action(p, () => apply(layout).then((r) => '导入完成' + (r.missingAssets.length ? '；跳过 ' + r.missingAssets.length + ' 个本机没有的剪影' : '')));
      });
      cancel.addEventListener('click', () => { p.confirm = null; box.remove(); });
      p.confirm = box;
      p.root.prepend(box);
      return '已读取布局，请核对后确认';
    });
  }

  function open() {
    if (typeof host.navigateToLayout === 'function') return host.navigateToLayout();
    if (panel && panel.root.isConnected) {
      const first = panel.root.querySelector('button, input');
      if (first) first.focus();
      return panel;
    }
    const W = root.K4Workspaces;
    if (W && typeof W.open === 'function') {
      return W.open('layout', '布局与恢复', '调整核心卡片；保存、切换和恢复你的工作布局。', (handle) => {
        const dispose = mount(handle.body);
        return dispose;
      });
    }
    return null;
  }

  function configure(services) {
    host = services && typeof services === 'object' ? services : {};
    // The stored record comes from the database after the page's first frame, which showed the
    // markup's cards (the hidden debug card among them, the factory order) and then changed.
    // The page is first drawn with the arrangement at hand, which the record then confirms.
    try { hostCall('applyCards', arrangementAtHand()); } catch (_) {}
    init().catch((e) => { if (!isScopeError(e)) reportError(e); });
  }

  root.addEventListener('lumivander:storage-context', onStorageContext);

  root.K4LayoutManager = {
    configure,
    init,
    isReady: () => ready,
    mount,
    open,
    apply,
    save,
    remove,
    restore: restoreSnapshot,
    undo,
    capture: () => captureNow(),
    current: () => copy(record ? record.current : null),
    snapshots: () => copy(record ? record.snapshots : []),
    exportText,
    importFile: (file) => readImport(file),
    get core() { return Core(); },
  };
})(window);
