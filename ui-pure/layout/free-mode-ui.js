/* K4FreeMode — free placement on the main page. The back end spreads the window over every
 * monitor (free_mode_set); this module places the card piles, the task pile and the error pile
 * on that transparent surface where the user put them on this machine, keeps them inside the
 * work areas, places a card's panels beside it, lets the user drag, join, release, fold and
 * cycle piles, folds everything into a small block on request, answers the click-through hit
 * test for the whole surface and sends the heartbeat that keeps the back end's watchdog quiet.
 * Coordinates are stored relative to the home monitor (the one the window was on when the mode
 * was entered), so a layout reopens in place whatever monitors lie left of or above it. The
 * motion and the compact block are in free-mode-motion, which loads first and is given this
 * controller's state and helpers. */
(function (root) {
  'use strict';

  const doc = root.document;
  const Core = root.K4FreeLayoutCore;
  if (!doc || !Core) return;

  const STORE_NAME = 'k4.free-layout.v1';
  const BLOCK_NAME = 'free.collapsedBlock.v1';
  const CARD_W = 300;
  const CARD_H = 400;
  const FOLDED_H = 44;
  const BLOCK_W = 300;
  const BLOCK_H = 64;
  const DRAG_TRAVEL = 4;
  const PILE_NAMES = { tasks: '任务卡堆', errors: '报错卡堆' };
  const SPRINGS = { reveal: [0.56, 0.86], fold: [0.3, 1], unfold: [0.34, 0.8] };

  // ── Page services (the main script's globals; absent in a bare page) ──
  const pageCards = () => { try { return typeof cards !== 'undefined' && Array.isArray(cards) ? cards : []; } catch (_) { return []; } };
  const pageCur = () => { try { return typeof cur === 'number' ? cur : 0; } catch (_) { return 0; } };
  const setPageCur = (i) => { try { if (typeof cur === 'number') cur = i; } catch (_) { /* no card stack */ } };
  const call = (name, ...args) => {
    const fn = root[name];
    if (typeof fn !== 'function') return undefined;
    try { return fn(...args); } catch (e) { report(e); return undefined; }
  };
  const byId = (id) => doc.getElementById(id);
  const zonesEl = () => byId('zones');
  const detailEl = () => byId('detail');
  const tasksEl = () => byId('tasks');
  const errorsEl = () => byId('errors');
  const settings = () => { try { return typeof settingsRuntime !== 'undefined' && settingsRuntime && typeof settingsRuntime === 'object' ? settingsRuntime : null; } catch (_) { return null; } };
  const freeBridge = () => (root.uiwin && root.uiwin.freeMode) || null;
  const now = () => Date.now();
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), Math.max(lo, hi));
  const shown = (el) => !!el && el.classList.contains('show');
  const reduced = () => { try { return !!(root.K4Motion && root.K4Motion.reduced()); } catch (_) { return false; } };
  const baseMs = () => { try { return root.K4Motion ? root.K4Motion.MS.base || 200 : 200; } catch (_) { return 200; } };

  function report(e) {
    const message = e && e.message ? e.message : String(e);
    try { if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report('LAYOUT_FAILED', { message }); } catch (_) { /* no outlet */ }
  }

  // ── State ──
  const S = {
    active: false, layout: null, scope: null, busy: Promise.resolve(), epoch: 0, normalCollapsed: false,
    switching: false, resizeRevision: 0, surfaceSize: null, surfaceMonitors: null, collapsed: new Set(),
    savedPos: new Map(), touched: new Set(), lastCurrent: null, anchors: {}, lastSave: 0, saveTimer: 0,
    pulseTimer: 0, drag: null, pending: null, frame: 0, slowFrames: 0,
  };
  const M = { running: new Set(), positions: new Map(), transitioning: false, recorded: null };
  const C = { compact: false, busy: false, blockPos: null, drag: null, timer: 0, recentDone: 0, recentUntil: 0, lastDone: 0, el: null, gen: 0 };
  const ui = { preview: null, guides: [], note: null };

  // ── Storage ──
  function namer() { return root.LUMIVANDER_STORAGE || null; }
  function localName(name) { const n = namer(); try { return n ? n.localKey(name) : name; } catch (_) { return name; } }
  function legacyName(name) { const n = namer(); try { return n ? n.key(name) : null; } catch (_) { return null; } }
  function store() { try { return root.localStorage; } catch (_) { return null; } }
  function readStored(name) {
    const ls = store();
    if (!ls) return null;
    const value = ls.getItem(localName(name));
    if (value !== null) return value;
    const old = legacyName(name);
    return old ? ls.getItem(old) : null;
  }

  // ── Geometry of the surface ──
  function surfaceWH() {
    if (S.surfaceSize) return { W: S.surfaceSize.width, H: S.surfaceSize.height };
    return { W: root.innerWidth || 0, H: root.innerHeight || 0 };
  }
  const viewportOf = (r) => ({ x: r.x + 8, y: r.y + 42, width: Math.max(300, r.width - 16), height: Math.max(44, r.height - 50) });
  function viewport() { const { W, H } = surfaceWH(); return viewportOf({ x: 0, y: 0, width: W, height: H }); }
  function monitorViewports() { return S.surfaceMonitors && S.surfaceMonitors.length > 1 ? S.surfaceMonitors.map(viewportOf) : undefined; }
  function homeOffset() { const m = S.surfaceMonitors && S.surfaceMonitors[0]; return m ? { x: m.x, y: m.y } : { x: 0, y: 0 }; }
  function homeRect() {
    const m = S.surfaceMonitors && S.surfaceMonitors[0];
    if (m) return { x: m.x, y: m.y, width: m.width, height: m.height };
    const { W, H } = surfaceWH();
    return { x: 0, y: 0, width: W, height: H };
  }

  // ── Units ──
  const cardId = (el) => el.getAttribute('data-card') || '';
  const cardUnitId = (id) => 'card:' + id;
  const cardEl = (uid) => pageCards().find((c) => cardUnitId(cardId(c)) === uid) || null;
  const unitOfCard = (el) => (el ? cardUnitId(cardId(el)) : null);
  const unit = (id) => (S.layout ? S.layout.units.find((u) => u.id === id) || null : null);
  const zIndexOf = (id) => { const u = unit(id); return u ? 100 + 3 * u.z : ''; };
  function cardIndex(uid) { return pageCards().findIndex((c) => cardUnitId(cardId(c)) === uid); }
  function hiddenUnit(uid) {
    const i = cardIndex(uid);
    if (i < 0) return true;
    if (typeof root.cardHidden === 'function') { try { return !!root.cardHidden(i); } catch (_) { /* fall through */ } }
    return !!pageCards()[i].hidden;
  }
  function currentUnitId() { const c = pageCards()[pageCur()]; return c ? unitOfCard(c) : null; }
  // Members of a unit's pile, top first.
  function pileOf(id) {
    const u = unit(id);
    if (!u || u.kind !== 'card') return u ? [u.id] : [];
    return S.layout.units.filter((m) => m.kind === 'card' && m.groupId === u.groupId).sort((a, b) => b.z - a.z).map((m) => m.id);
  }
  const visibleMembers = (id) => pileOf(id).filter((m) => !hiddenUnit(m));
  const isFolded = (id) => S.collapsed.has(id);
  function depthOf(id) { return visibleMembers(id).indexOf(id); }
  function buried(id) { return !isFolded(id) && depthOf(id) >= 4; }
  function foldHidden(id) { return isFolded(id) && visibleMembers(id)[0] !== id; }

  function defaultLayout() {
    const ids = pageCards().map(cardId).filter(Boolean);
    let rec = Core.createDefault({ cardIds: ids.length ? ids : undefined, card: { width: CARD_W, height: CARD_H } });
    const cardsIds = rec.units.filter((u) => u.kind === 'card').map((u) => u.id);
    const left = cardsIds.slice(0, 5);
    const right = cardsIds.slice(5);
    if (left.length) rec = Core.arrangePile(rec, left, { x: 24, y: 64 });
    if (right.length) rec = Core.arrangePile(rec, right, { x: 358, y: 64 });
    for (const u of rec.units) {
      if (left.includes(u.id) && left.length > 1) u.groupId = 'default:left';
      if (right.includes(u.id) && right.length > 1) u.groupId = 'default:right';
    }
    const home = homeRect();
    const px = Math.max(24, home.width - 332);
    for (const u of rec.units) {
      if (u.id === 'tasks') { u.x = px; u.y = 150; }
      if (u.id === 'errors') { u.x = px; u.y = 400; }
    }
    rec = Core.raise(Core.raise(rec, 'tasks'), 'errors');
    return Core.clampLayout(rec, viewportOf({ x: 0, y: 0, width: home.width, height: home.height }));
  }

  function widen(ids) {
    const out = new Set();
    for (const id of ids) for (const m of pileOf(id)) out.add(m);
    return out;
  }

  function load() {
    S.scope = localName(STORE_NAME);
    S.collapsed = new Set();
    S.touched = new Set();
    S.lastCurrent = currentUnitId();
    const fallback = defaultLayout();
    S.layout = fallback;
    let folded = [];
    try {
      const raw = readStored(STORE_NAME);
      if (raw !== null && raw !== undefined) {
        const value = JSON.parse(raw);
        if (value && value.layout) {
          const stored = Core.normalize(value.layout);
          const known = new Set(fallback.units.map((u) => u.id));
          const merged = stored.units.filter((u) => known.has(u.id));
          const have = new Set(merged.map((u) => u.id));
          for (const u of fallback.units) if (!have.has(u.id)) merged.push(Object.assign({}, u));
          merged.forEach((u, i) => { u.z = i; });
          S.layout = Core.normalize({ schema: 'lumivander-free-layout', version: 2, units: merged });
          folded = Array.isArray(value.collapsed) ? value.collapsed.filter((id) => { const u = unit(id); return u && u.kind === 'card'; }) : [];
        }
      }
    } catch (e) {
      report(e);
      S.layout = fallback;
      folded = [];
    }
    S.collapsed = widen(folded);
    S.savedPos = new Map(S.layout.units.map((u) => [u.id, { x: u.x, y: u.y }]));
    const off = homeOffset();
    for (const u of S.layout.units) { u.x += off.x; u.y += off.y; }
    if (S.active) clampPositions();
  }

  function clampPositions() {
    if (!S.layout) return;
    const heights = {};
    for (const u of S.layout.units) if (u.kind === 'card' && isFolded(u.id)) heights[u.groupId] = FOLDED_H;
    S.layout = Core.clampLayout(S.layout, viewport(), heights, monitorViewports());
  }

  function persist() {
    if (!S.layout || !S.scope) return;
    clearTimeout(S.saveTimer);
    S.saveTimer = 0;
    try {
      const copy = Core.normalize(S.layout);
      const off = homeOffset();
      for (const u of copy.units) {
        const saved = S.savedPos.get(u.id);
        if (!S.touched.has(u.id) && saved) { u.x = saved.x; u.y = saved.y; continue; }
        u.x -= off.x;
        u.y -= off.y;
        S.savedPos.set(u.id, { x: u.x, y: u.y });
      }
      const ls = store();
      if (!ls) throw new Error('本机存储不可用，自由布局没有保存');
      ls.setItem(S.scope, JSON.stringify({ layout: copy, collapsed: [...S.collapsed] }));
      S.touched.clear();
      S.lastSave = now();
    } catch (e) {
      report(e);
    }
  }

  function scheduleSave() {
    if (now() - S.lastSave > 300) { persist(); return; }
    if (!S.saveTimer) S.saveTimer = setTimeout(() => { S.saveTimer = 0; persist(); }, 150);
  }

  function touch(ids) { for (const id of ids) S.touched.add(id); }

  // ── Placement ──
  function cardLabel(el) {
    const foot = el.querySelector('.foot-name');
    return (foot && foot.textContent.trim()) || el.getAttribute('data-bglabel') || cardId(el);
  }

  function applyCard(u, el) {
    const pile = pileOf(u.id);
    const visible = pile.filter((m) => !hiddenUnit(m));
    const folded = isFolded(u.id);
    const leader = visible[0];
    const depth = visible.indexOf(u.id);
    const top = folded ? Math.min(...pile.map((m) => unit(m).y)) : u.y;
    el.style.left = u.x + 'px';
    el.style.top = top + 'px';
    el.style.zIndex = String(100 + 3 * u.z);
    el.classList.toggle('free-collapsed', folded);
    el.classList.toggle('free-group-hidden', folded && u.id !== leader);
    el.classList.toggle('free-pile-buried', !folded && depth >= 4);
    el.classList.toggle('free-pile-layered', !folded && depth >= 1 && depth <= 3);
    el.setAttribute('data-free-pile-depth', String(Math.max(0, depth)));
    el.setAttribute('data-free-group', u.groupId);
    const dim = el.querySelector(':scope > .bc-dim');
    if (dim) dim.style.opacity = folded ? '0' : String(Math.min(0.62, Math.min(Math.max(depth, 0), 3) * 0.2));
    if (depth > 0 && !folded) {
      const prev = unit(visible[depth - 1]);
      el.style.setProperty('--stack-visible-strip', Math.min(34, Math.max(0, u.y - prev.y)) + 'px');
    } else {
      el.style.removeProperty('--stack-visible-strip');
    }
    el.style.setProperty('--free-collapsed-height', FOLDED_H + 'px');
    const label = el.querySelector(':scope > .free-group-label');
    if (label) {
      const text = visible.map((m) => cardLabel(cardEl(m))).join(' · ');
      if (label.textContent !== text) label.textContent = text;
      label.hidden = !folded;
    }
    const release = el.querySelector(':scope > .free-release');
    if (release) release.disabled = pile.length < 2;
    const fold = el.querySelector(':scope > [data-collapse-toggle]');
    if (fold) {
      const title = folded ? '展开卡组' : '折叠卡组';
      fold.title = title;
      fold.setAttribute('aria-label', title);
      fold.setAttribute('aria-expanded', String(!folded));
      fold.setAttribute('data-collapsed', String(folded));
    }
  }

  function applyPositions() {
    if (!S.active || !S.layout) return;
    for (const el of pageCards()) {
      const u = unit(unitOfCard(el));
      if (u) applyCard(u, el);
    }
    syncSpecialUnit('tasks');
    syncEmptyUnits();
    updateLinkedPanels();
    try { if (root.K4StackOcclusion) root.K4StackOcclusion.sync(); } catch (_) { /* optional */ }
  }

  function measured(el, prop, fallback) { const v = el ? el[prop] : 0; return v > 0 ? v : fallback; }

  function updateLinkedPanels() {
    if (!S.active || !S.layout) return;
    const id = currentUnitId();
    const u = unit(id);
    const z = zonesEl();
    const d = detailEl();
    if (!u || (!z && !d)) return;
    const { W, H } = surfaceWH();
    const zw = measured(z, 'offsetWidth', 200);
    const dw = measured(d, 'offsetWidth', 300);
    const right = u.x + 340;
    const left = u.x - zw - 40;
    let zx;
    let zLeft = false;
    if (right + zw + 40 + dw <= W - 8) zx = right;
    else if (left - 40 - dw >= 8) { zx = left; zLeft = true; } else zx = clamp(right, 8, W - zw - 8);
    const fits = (x) => x >= 8 && x + dw <= W - 8;
    let dx = zLeft ? zx - dw - 40 : zx + zw + 40;
    if (!fits(dx)) {
      const other = zLeft ? zx + zw + 40 : zx - dw - 40;
      dx = fits(other) ? other : clamp(u.x + 340, 8, W - dw - 8);
    }
    const ph = Math.max(measured(z, 'offsetHeight', 400), measured(d, 'offsetHeight', 400));
    const top = clamp(u.y, 42, H - ph - 8);
    const zi = String(100 + 3 * u.z + 1);
    const hidden = isFolded(id);
    const place = (el, x) => {
      if (!el) return;
      el.style.left = x + 'px';
      el.style.top = top + 'px';
      el.style.zIndex = zi;
      el.style.visibility = hidden ? 'hidden' : '';
      el.setAttribute('data-free-owner', id);
    };
    place(z, zx);
    place(d, dx);
  }

  function taskCards() { const t = tasksEl(); return t ? Array.from(t.querySelectorAll('.task:not(.leaving)')) : []; }
  function errorCards() { const e = errorsEl(); return e ? Array.from(e.querySelectorAll('.error-card')) : []; }
  function errorPileHeight() {
    const list = errorCards();
    if (!list.length) return 110;
    return Math.max(...list.map((c) => c.offsetHeight || 100)) + 24 * Math.min(list.length - 1, 3);
  }

  function syncSpecialUnit(which) {
    if (!S.active || !S.layout) return;
    const { W, H } = surfaceWH();
    const place = (el, u, top) => {
      if (!el || !u) return;
      el.style.left = u.x + 'px';
      el.style.top = top + 'px';
      el.style.zIndex = String(100 + 3 * u.z);
      el.style.setProperty('--free-pile-panel-left', Math.min(340, Math.max(0, W - 48 - u.x)) + 'px');
    };
    const t = unit('tasks');
    const e = unit('errors');
    if (which !== 'errors') place(tasksEl(), t, t ? t.y : 0);
    if (!e) return;
    let top = e.y;
    const draggingErrors = S.drag && S.drag.id === 'errors';
    const tasks = taskCards();
    if (t && !draggingErrors && tasks.length) {
      const taskBottom = t.y + (tasks[0].offsetHeight || 150);
      const overlapsX = e.x < t.x + 300 && t.x < e.x + 300;
      if (e.y > t.y && overlapsX && e.y < taskBottom + 24 && taskBottom + 24 + errorPileHeight() <= H - 8) top = taskBottom + 24;
    }
    place(errorsEl(), e, top);
  }

  function syncEmptyUnits() {
    for (const id of ['tasks', 'errors']) {
      const pile = id === 'tasks' ? tasksEl() : errorsEl();
      const a = S.anchors[id];
      if (!pile || !a) continue;
      const empty = id === 'tasks' ? taskCards().length === 0 : errorCards().length === 0;
      a.placeholder.hidden = !(S.active && empty);
      a.handle.hidden = !S.active;
      pile.classList.toggle('free-stack-empty', S.active && empty);
    }
  }

  // ── Elements made once ──
  function makeControls() {
    for (const el of pageCards()) {
      if (!el.querySelector(':scope > .free-release')) {
        const b = doc.createElement('button');
        b.type = 'button';
        b.className = 'free-release';
        b.setAttribute('data-free-release', '');
        b.title = '从卡组释放';
        b.setAttribute('aria-label', '从卡组释放');
        if (root.ICON) root.ICON.set(b, 'arrowUpRight', 14);
        el.appendChild(b);
      }
      if (!el.querySelector(':scope > .free-group-label')) {
        const l = doc.createElement('div');
        l.className = 'free-group-label';
        l.hidden = true;
        el.appendChild(l);
      }
    }
    for (const id of ['tasks', 'errors']) {
      const pile = id === 'tasks' ? tasksEl() : errorsEl();
      if (!pile || S.anchors[id]) continue;
      const name = PILE_NAMES[id];
      const handle = doc.createElement('button');
      handle.type = 'button';
      handle.className = 'free-stack-handle';
      handle.textContent = id === 'tasks' ? '拖动任务卡堆' : '拖动报错卡堆';
      handle.setAttribute('data-free-drag', id);
      handle.hidden = true;
      const ph = doc.createElement('div');
      ph.className = 'free-empty-card';
      ph.hidden = true;
      ph.tabIndex = 0;
      ph.setAttribute('role', 'group');
      ph.setAttribute('aria-label', name + '空位，可拖动摆放');
      ph.setAttribute('data-free-drag', id);
      ph.setAttribute('data-bgkey', 'free.placeholder.' + id);
      ph.setAttribute('data-bglabel', name + '占位');
      ph.setAttribute('data-bgtype', 'free-placeholder');
      const title = doc.createElement('b');
      title.textContent = name;
      ph.appendChild(title);
      pile.appendChild(handle);
      pile.appendChild(ph);
      S.anchors[id] = { handle, placeholder: ph };
    }
    const mk = (cls, text) => { const n = doc.createElement('div'); n.className = cls; n.hidden = true; if (text) n.textContent = text; doc.body.appendChild(n); return n; };
    ui.preview = mk('free-snap-preview');
    ui.guides = [mk('free-align-guide'), mk('free-align-guide')];
    ui.note = mk('free-mode-performance', '正在合并拖动刷新，以保持操作流畅。');
  }

  // ── Mode switch ──
  function tickSwitches() {
    for (const c of doc.querySelectorAll('[data-setting="freeMode"]')) c.checked = S.active;
  }
  function changed() { root.dispatchEvent(new root.CustomEvent('lumivander:free-mode-changed', { detail: { active: S.active } })); }
  function saveSetting(enabled) {
    const s = settings();
    if (!s) return;
    s.freeMode = enabled;
    call('settingsSave');
  }
  function startPulse() {
    if (S.pulseTimer) return;
    S.pulseTimer = setInterval(() => {
      const b = freeBridge();
      if (!S.active || !b || typeof b.pulse !== 'function') return;
      Promise.resolve().then(() => b.pulse()).catch(() => {});
    }, 1000);
  }
  function stopPulse() { clearInterval(S.pulseTimer); S.pulseTimer = 0; }

  function enterState(reply) {
    S.surfaceSize = reply.workArea ? { width: reply.workArea.width, height: reply.workArea.height } : null;
    S.surfaceMonitors = Array.isArray(reply.monitors) && reply.monitors.length ? reply.monitors.map((m) => Object.assign({}, m)) : null;
    if (!S.active) {
      try { S.normalCollapsed = typeof isCollapsed !== 'undefined' ? !!isCollapsed : false; } catch (_) { S.normalCollapsed = false; }
    }
    if (S.normalCollapsed) call('setCollapsed', false);
    call('closeAll');
    S.active = true;
    load();
    doc.body.classList.add('free-mode');
    clampPositions();
    call('setStack');
    applyPositions();
    startPulse();
  }
  function leaveState() {
    stopPulse();
    S.active = false;
    S.surfaceSize = null;
    S.surfaceMonitors = null;
    cleanupDOM();
  }

  function cleanupDOM() {
    exitCompact({ instant: true });
    doc.body.classList.remove('free-mode');
    for (const el of pageCards()) {
      el.classList.remove('free-collapsed', 'free-group-hidden', 'free-pile-buried', 'free-pile-layered', 'free-dragging', 'free-snap-target');
      el.style.left = '';
      el.style.top = '';
      for (const p of ['--stack-visible-strip', '--free-collapsed-height']) el.style.removeProperty(p);
      el.removeAttribute('data-free-pile-depth');
      el.removeAttribute('data-free-group');
      const l = el.querySelector(':scope > .free-group-label');
      if (l) l.hidden = true;
      const fold = el.querySelector(':scope > [data-collapse-toggle]');
      if (fold) { fold.title = '折叠面板'; fold.setAttribute('aria-label', '折叠面板'); }
    }
    for (const p of [zonesEl(), detailEl()]) {
      if (!p) continue;
      for (const k of ['left', 'top', 'zIndex', 'visibility']) p.style[k] = '';
      p.removeAttribute('data-free-owner');
    }
    for (const p of [tasksEl(), errorsEl()]) {
      if (!p) continue;
      p.style.zIndex = '';
      p.style.left = '';
      p.style.top = '';
      p.style.removeProperty('--free-pile-panel-left');
    }
    if (ui.note) ui.note.hidden = true;
    if (ui.preview) ui.preview.hidden = true;
    for (const g of ui.guides) g.hidden = true;
    syncEmptyUnits();
    call('setStack');
    if (S.normalCollapsed) call('setCollapsed', true);
    call('setTasks');
    if (typeof root.updateStackPositions === 'function') call('updateStackPositions');
    tickSwitches();
  }

  function set(enabled, options) {
    const want = !!enabled;
    const o = options || {};
    const epoch = S.epoch;
    const key = localName(STORE_NAME);
    const stale = () => S.epoch !== epoch || localName(STORE_NAME) !== key;
    const run = async () => {
      if (stale()) return false;
      if (S.active === want) { tickSwitches(); return true; }
      const bridge = freeBridge();
      if (!bridge || typeof bridge.set !== 'function') {
        report(new Error('当前桌面壳尚不支持自由模式，请启动新版软件。'));
        return false;
      }
      if (!want) endDrag();
      recordSurface();
      S.switching = true;
      S.resizeRevision++;
      leaveSurface();
      if (stale()) { cancelTransition(); S.switching = false; return false; }
      let reply;
      try { reply = await bridge.set(want); } finally { S.switching = false; }
      if (!reply || reply.ok !== true) {
        cancelTransition();
        report(new Error((reply && reply.error) || '自由模式窗口切换失败'));
        tickSwitches();
        // Whoever shows the mode (the card faces) must see the window's real state again.
        changed();
        return false;
      }
      if (stale()) {
        if (want) {
          let undo = null;
          try { undo = await bridge.set(false); } catch (e) { undo = { ok: false, error: e && e.message }; }
          if (!undo || undo.ok !== true) {
            enterState(reply);
            cancelTransition();
            report(new Error((undo && undo.error) || '窗口恢复失败，请再次退出自由模式'));
            tickSwitches();
            changed();
            return false;
          }
        } else {
          leaveState();
        }
        cancelTransition();
        tickSwitches();
        return false;
      }
      if (want) enterState(reply);
      else { persist(); leaveState(); }
      if (!o.restore) saveSetting(want);
      tickSwitches();
      persist();
      changed();
      await revealSurface(reply.fromOrigin, reply.toOrigin);
      return !stale() && S.active === want;
    };
    const step = S.busy.then(run).catch((e) => {
      S.switching = false;
      cancelTransition();
      report(e);
      tickSwitches();
      changed();
      return false;
    });
    S.busy = step.then(() => null, () => null);
    return step;
  }

  function onExitRequest() {
    endDrag();
    persist();
    S.epoch++;
    cancelTransition();
    leaveState();
    saveSetting(false);
    tickSwitches();
    changed();
  }

  function rebind() {
    endDrag();
    exitCompact({ instant: true });
    persist();
    S.epoch++;
    cancelTransition();
    load();
    if (S.active) { call('setStack'); applyPositions(); }
    Promise.resolve().then(() => {
      let wanted = false;
      try {
        const machine = typeof root.machineSettingsRead === 'function' ? root.machineSettingsRead() : null;
        if (machine && Object.prototype.hasOwnProperty.call(machine, 'freeMode')) wanted = !!machine.freeMode;
        else wanted = !!(settings() && settings().freeMode);
      } catch (_) { wanted = false; }
      return set(wanted, { restore: true });
    });
  }

  let resizeFrame = 0;
  function onResize() {
    if (!S.active || S.switching) return;
    const rev = ++S.resizeRevision;
    const key = S.scope;
    const b = freeBridge();
    if (!b || typeof b.pulse !== 'function') return;
    Promise.resolve().then(() => b.pulse()).then((reply) => {
      if (!reply || reply.enabled !== true || !S.active || S.switching || rev !== S.resizeRevision || localName(STORE_NAME) !== key) return;
      const wa = reply.workArea;
      if (reply.minimized || !wa || !(wa.width >= 200) || !(wa.height >= 200)) return;
      S.surfaceSize = { width: wa.width, height: wa.height };
      const off = homeOffset();
      for (const u of S.layout.units) {
        const saved = S.savedPos.get(u.id);
        if (!S.touched.has(u.id) && saved) { u.x = saved.x + off.x; u.y = saved.y + off.y; }
      }
      clampPositions();
      applyPositions();
      persist();
      placeBlock();
    }).catch(() => {});
  }

  // ── Selection, raise, fold, release ──
  function raise(id) {
    const u = unit(id);
    if (!u) return;
    if (u.kind === 'card') {
      const pile = pileOf(id);
      const order = [id, ...pile.filter((m) => m !== id)];
      const top = Math.min(...pile.map((m) => unit(m).y));
      S.layout = Core.arrangePile(S.layout, order, { x: u.x, y: top }, isFolded(id) ? undefined : viewport());
      touch(pile);
    } else {
      S.layout = Core.raise(S.layout, id);
      touch([id]);
    }
    applyPositions();
    scheduleSave();
  }

  function pinHolds() { try { return typeof root.zonesPinHolds === 'function' && !!root.zonesPinHolds(); } catch (_) { return false; } }

  function selectCard(el, options) {
    const o = options || {};
    const index = pageCards().indexOf(el);
    if (index < 0) return;
    const other = index !== pageCur();
    if (other && pinHolds()) { if (o.raise !== false) call('zonesPinNudge'); return; }
    const follow = other && o.followPanels && (shown(zonesEl()) || shown(detailEl()));
    if (other) {
      if (!follow) {
        call('closeAll');
        try { if (typeof zoneOpen !== 'undefined') zoneOpen = false; } catch (_) { /* no zones */ }
      }
      setPageCur(index);
      if (!follow) { call('selectZone', 0); call('fillZonesNow'); }
      call('updateZoneBg', index);
      call('updateDetailBg');
    }
    const id = unitOfCard(el);
    if (o.raise !== false) raise(id);
    S.lastCurrent = id;
    call('setStack');
    if (follow) call('syncZonesToCard', o.direction);
  }

  function activate(id) {
    if (!S.active || localName(STORE_NAME) !== S.scope || id === S.lastCurrent) return;
    S.lastCurrent = id;
    raise(id);
  }

  function activateCard(el) {
    if (!S.active || C.compact || !el) return false;
    const id = unitOfCard(el);
    if (!unit(id) || hiddenUnit(id) || isFolded(id) || buried(id)) return false;
    const current = currentUnitId();
    if (current && pileOf(current).includes(id)) {
      for (const [node, a] of M.positions) if (pageCards().includes(node) && pileOf(current).includes(unitOfCard(node)) && (a.playState === 'running' || a.playState === 'paused')) return false;
    }
    if (pinHolds()) return false;
    selectCard(el, { raise: false });
    return true;
  }

  function setFold(id, folded) {
    const pile = pileOf(id);
    for (const m of pile) { if (folded) S.collapsed.add(m); else S.collapsed.delete(m); }
    touch(pile);
    if (folded) call('closeAll');
    clampPositions();
    applyPositions();
    scheduleSave();
  }

  function expandGroup(id) {
    if (!S.active || !isFolded(id)) return false;
    setFold(id, false);
    return true;
  }

  function releaseCard(el) {
    const id = unitOfCard(el);
    const pile = pileOf(id);
    if (pile.length < 2) return false;
    const rec = captureCards();
    const u = unit(id);
    const anchor = { x: u.x, y: Math.min(...pile.map((m) => unit(m).y)) };
    const rest = pile.filter((m) => m !== id);
    const folded = isFolded(id);
    S.layout = Core.arrangePile(S.layout, rest, anchor, folded ? undefined : viewport());
    S.collapsed.delete(id);
    const vp = viewport();
    const size = { width: u.width, height: u.height };
    const others = S.layout.units.filter((m) => m.kind === 'card' && m.id !== id && !hiddenUnit(m.id));
    const overlap = (r) => others.reduce((sum, o) => {
      const w = Math.min(r.x + r.width, o.x + o.width) - Math.max(r.x, o.x);
      const h = Math.min(r.y + r.height, o.y + o.height) - Math.max(r.y, o.y);
      return sum + (w > 0 && h > 0 ? w * h : 0);
    }, 0);
    const places = [[340, 0], [-340, 0], [0, 434], [0, -434]]
      .map(([dx, dy], i) => ({ i, r: Core.clampRect(Object.assign({ x: anchor.x + dx, y: anchor.y + dy }, size), vp) }))
      .map((p) => Object.assign(p, { area: overlap(p.r) }))
      .sort((a, b) => a.area - b.area || a.i - b.i);
    S.layout = Core.arrangePile(S.layout, [id], { x: places[0].r.x, y: places[0].r.y });
    touch(pile);
    selectCard(el, { raise: false });
    clampPositions();
    applyPositions();
    animatePositions(rec);
    scheduleSave();
    const fold = el.querySelector(':scope > [data-collapse-toggle]');
    if (fold) { try { fold.focus({ preventScroll: true }); } catch (_) { /* not focusable */ } }
    return true;
  }

  function cycleAtCurrent(direction, el) {
    if (!S.active || S.switching || S.drag || C.compact) return false;
    if (pinHolds()) { call('zonesPinNudge'); return false; }
    const target = el || pageCards()[pageCur()];
    const id = unitOfCard(target);
    if (!unit(id) || isFolded(id)) return false;
    const pile = pileOf(id);
    const visible = pile.filter((m) => !hiddenUnit(m));
    if (visible.length < 2) return false;
    const rec = captureCards();
    cancelPositionAnimations();
    const rotated = direction > 0 ? [...visible.slice(1), visible[0]] : [visible[visible.length - 1], ...visible.slice(0, -1)];
    const top = Math.min(...visible.map((m) => unit(m).y));
    S.layout = Core.arrangePile(S.layout, [...rotated, ...pile.filter((m) => hiddenUnit(m))], { x: unit(id).x, y: top }, viewport());
    touch(pile);
    S.lastCurrent = rotated[0];
    selectCard(cardEl(rotated[0]), { raise: false, followPanels: true, direction });
    applyPositions();
    const motion = cardMotion(cardEl(rotated[0]));
    animatePositions(rec, motion.ms, motion.ease);
    scheduleSave();
    return true;
  }

  // ── Drag ──
  function dragHeight(d) {
    const u = unit(d.id);
    if (d.id === 'tasks') { const t = taskCards()[0]; return t ? t.offsetHeight || 150 : 110; }
    if (d.id === 'errors') { const e = errorCards()[0]; return e ? e.offsetHeight || 100 : 110; }
    if (isFolded(d.id)) return (d.node && d.node.offsetHeight) || FOLDED_H;
    return Math.max(...d.rows.map((r) => r.y + r.height)) - d.top || u.height;
  }

  function startDrag(e, id, node) {
    if (e.button !== 0 || S.switching) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (id === 'errors') {
      const pile = errorsEl();
      const u = unit('errors');
      if (pile && u) { const top = parseFloat(pile.style.top); if (finite(top)) u.y = top; }
    }
    if (id.startsWith('card:')) selectCard(node, {});
    else raise(id);
    const u = unit(id);
    const pile = u.kind === 'card' ? pileOf(id) : [id];
    const nodes = u.kind === 'card' ? pile.map(cardEl).filter(Boolean) : [id === 'tasks' ? tasksEl() : errorsEl()];
    S.drag = { id, node, nodes, pile, rows: pile.map((m) => Object.assign({}, unit(m))), x: e.clientX, y: e.clientY,
      left: u.x, top: u.kind === 'card' ? Math.min(...pile.map((m) => unit(m).y)) : u.y, moved: false, snap: null, pointer: { x: e.clientX, y: e.clientY } };
    for (const n of nodes) n.classList.add('free-dragging');
    if (root.uiwin && typeof root.uiwin.setIgnoreMouse === 'function') { try { Promise.resolve(root.uiwin.setIgnoreMouse(false)).catch(() => {}); } catch (_) { /* no shell */ } }
  }

  function hideGuides() { for (const g of ui.guides) g.hidden = true; }
  function showGuide(g, guide) {
    g.hidden = false;
    if ('x' in guide) Object.assign(g.style, { left: guide.x + 'px', top: guide.y1 + 'px', width: '1px', height: guide.y2 - guide.y1 + 'px' });
    else Object.assign(g.style, { left: guide.x1 + 'px', top: guide.y + 'px', width: guide.x2 - guide.x1 + 'px', height: '1px' });
  }

  function moveFrame() {
    S.frame = 0;
    const p = S.pending;
    S.pending = null;
    const d = S.drag;
    if (!d || !p) return;
    const started = (root.performance || Date).now();
    d.pointer = { x: p.x, y: p.y };
    const dx = p.x - d.x;
    const dy = p.y - d.y;
    if (!d.moved && Math.hypot(dx, dy) < DRAG_TRAVEL) return;
    d.moved = true;
    const u = unit(d.id);
    const height = dragHeight(d);
    const vp = viewport();
    let target = Core.clampRect({ x: d.left + dx, y: d.top + dy, width: u.width, height }, vp);
    d.snap = null;
    if (u.kind === 'card') {
      const copy = Core.normalize(S.layout);
      const excluded = [];
      for (const m of copy.units) {
        if (m.kind !== 'card') continue;
        if (isFolded(m.id)) m.y = Math.min(...pileOf(m.id).map((x) => unit(x).y));
        if (hiddenUnit(m.id) || foldHidden(m.id) || buried(m.id) || d.pile.includes(m.id)) excluded.push(m.id);
      }
      d.snap = Core.snapCandidate(copy, d.id, { x: target.x, y: target.y }, excluded);
    }
    if (!d.snap && !p.alt) {
      const others = [];
      for (const el of pageCards()) {
        const id = unitOfCard(el);
        if (el.hidden || d.pile.includes(id) || foldHidden(id) || buried(id) || hiddenUnit(id)) continue;
        others.push({ x: parseFloat(el.style.left) || 0, y: parseFloat(el.style.top) || 0, width: el.offsetWidth, height: el.offsetHeight });
      }
      const width = (d.node && d.node.offsetWidth) || u.width;
      const snapped = Core.alignSnap({ x: target.x, y: target.y, width, height }, others);
      const keep = (x, y) => { const c = Core.clampRect({ x, y, width: u.width, height }, vp); return c.x === x && c.y === y; };
      if (snapped.snappedX && keep(snapped.x, target.y)) target = Object.assign({}, target, { x: snapped.x });
      if (snapped.snappedY && keep(target.x, snapped.y)) target = Object.assign({}, target, { y: snapped.y });
      hideGuides();
      snapped.guides.slice(0, 2).forEach((g, i) => showGuide(ui.guides[i], g));
    } else {
      hideGuides();
    }
    const ox = target.x - d.left;
    const oy = target.y - d.top;
    for (const r of d.rows) { const m = unit(r.id); m.x = r.x + ox; m.y = r.y + oy; }
    touch(d.pile);
    for (const el of doc.querySelectorAll('.free-snap-target')) el.classList.remove('free-snap-target');
    if (d.snap) {
      const top = Math.min(...pileOf(d.snap.id).map((m) => unit(m).y));
      Object.assign(ui.preview.style, { left: d.snap.x + 'px', top: top + 'px' });
      ui.preview.hidden = false;
      const t = cardEl(d.snap.id);
      if (t) t.classList.add('free-snap-target');
    } else {
      ui.preview.hidden = true;
    }
    if (u.kind === 'card') {
      for (const id of d.pile) { const el = cardEl(id); if (el) applyCard(unit(id), el); }
      updateLinkedPanels();
    } else {
      syncSpecialUnit(d.id);
    }
    scheduleSave();
    const took = (root.performance || Date).now() - started;
    S.slowFrames = took > 16 ? S.slowFrames + 1 : Math.max(0, S.slowFrames - 1);
    ui.note.hidden = S.slowFrames < 4;
  }

  function endDrag() {
    const d = S.drag;
    if (!d) return;
    if (S.frame) { root.cancelAnimationFrame(S.frame); S.frame = 0; }
    try {
      moveFrame();
      const rec = captureCards();
      if (d.snap) {
        const target = pileOf(d.snap.id);
        const folded = isFolded(d.snap.id);
        const top = Math.min(...target.map((m) => unit(m).y));
        S.layout = Core.arrangePile(S.layout, [...d.pile, ...target], { x: d.snap.x, y: top }, folded ? undefined : viewport());
        for (const m of d.pile) { if (folded) S.collapsed.add(m); else S.collapsed.delete(m); }
        clampPositions();
        touch([...d.pile, ...target]);
      }
      if (d.moved) touch(d.pile);
      S.drag = null;
      for (const n of d.nodes) n.classList.remove('free-dragging');
      for (const el of doc.querySelectorAll('.free-snap-target')) el.classList.remove('free-snap-target');
      ui.preview.hidden = true;
      hideGuides();
      applyPositions();
      animatePositions(rec);
      scheduleSave();
    } catch (e) {
      report(e);
    } finally {
      S.drag = null;
      S.pending = null;
    }
    root.dispatchEvent(new root.CustomEvent('lumivander:setup-window-closed'));
    inputFromPoint(d.pointer);
    ui.note.hidden = true;
    S.slowFrames = 0;
  }

  function inputFromPoint(p) {
    const w = root.uiwin;
    if (!w || typeof w.setIgnoreMouse !== 'function' || !p) return;
    let over = true;
    if (typeof root.__uiHitTest === 'function') { try { over = !!root.__uiHitTest(p.x, p.y); } catch (_) { over = true; } }
    try { Promise.resolve(w.setIgnoreMouse(!over)).catch(() => {}); } catch (_) { /* no shell */ }
  }

  function overlayOpen() {
    const lock = byId('popupLock');
    if (lock && lock.classList.contains('on')) return true;
    try { if (root.K4FocusScope && typeof root.K4FocusScope.isOpen === 'function') return !!root.K4FocusScope.isOpen(); } catch (_) { /* none */ }
    return false;
  }
  const usable = () => S.active && !S.switching && S.layout;

  function onMouseDown(e) {
    if (!usable() || C.compact || overlayOpen()) return;
    const t = e.target;
    if (!t || !t.closest) return;
    const card = t.closest('.block-card');
    let id = null;
    if (card && pageCards().includes(card)) id = unitOfCard(card);
    else if (t.closest('#tasks')) id = 'tasks';
    else if (t.closest('#errors')) id = 'errors';
    if (!id || !unit(id)) return;
    if (t.closest('[data-free-release]') || t.closest('[data-collapse-toggle]')) return;
    if (t.closest('[data-dragbar]') || t.closest('[data-free-drag]') || (card && isFolded(id))) {
      startDrag(e, id, card || (id === 'tasks' ? tasksEl() : errorsEl()));
      return;
    }
    if (card && pageCards().indexOf(card) !== pageCur()) {
      const rec = captureCards();
      cancelPositionAnimations();
      selectCard(card, {});
      applyPositions();
      animatePositions(rec);
    } else if (card || id) {
      raise(id);
    }
  }

  function onClick(e) {
    if (!usable() || C.compact) return;
    const t = e.target;
    if (!t || !t.closest) return;
    const card = t.closest('.block-card');
    if (!card || !pageCards().includes(card)) return;
    if (t.closest('[data-free-release]')) {
      e.preventDefault();
      e.stopImmediatePropagation();
      releaseCard(card);
      return;
    }
    if (t.closest('[data-collapse-toggle]')) {
      e.preventDefault();
      e.stopImmediatePropagation();
      selectCard(card, { raise: false });
      setFold(unitOfCard(card), !isFolded(unitOfCard(card)));
    }
  }

  function onMouseMove(e) {
    if (C.drag) { blockMove(e); return; }
    if (!S.drag) return;
    S.pending = { x: e.clientX, y: e.clientY, alt: !!e.altKey };
    if (!S.frame) S.frame = root.requestAnimationFrame(moveFrame);
  }
  function onMouseUp(e) {
    if (C.drag) { blockUp(e); return; }
    if (!S.drag) return;
    S.pending = { x: e.clientX, y: e.clientY, alt: !!e.altKey };
    endDrag();
  }
  function onBlur() { if (C.drag) endBlockDrag(); if (S.drag) endDrag(); }

  // ── Hit test: one walk serves the point test and the rectangle list, so they agree ──
  const domRect = (el) => {
    if (!el || el.hidden) return null;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? [r.left, r.top, r.right, r.bottom] : null;
  };
  const grow = (r, x, y) => (r ? [r[0] - x, r[1] - y, r[2] + x, r[3] + y] : null);
  function railHides(which) { try { return typeof root.kitRailHides === 'function' && !!root.kitRailHides(which); } catch (_) { return false; } }
  function deciding() {
    const e = errorsEl();
    if (!e) return false;
    return e.classList.contains('has-blocking') || !!e.querySelector('[data-k4-confirmation]') || !!e.querySelector('.error-card.ec-l3, .error-card.ec-l4');
  }
  function visibleCardRect(el) {
    const id = unitOfCard(el);
    if (el.hidden || hiddenUnit(id) || foldHidden(id) || buried(id)) return null;
    const r = domRect(el);
    if (!r) return null;
    let top = r[1] - 8;
    if (el.classList.contains('free-pile-layered') && root.getComputedStyle(el).clipPath !== 'none') {
      const strip = parseFloat(el.style.getPropertyValue('--stack-visible-strip'));
      top = Math.max(top, r[3] - (finite(strip) ? strip : 34));
    }
    return [r[0], top, r[2], r[3] + 8];
  }
  function pileRects(out) {
    for (const id of ['tasks', 'errors']) {
      const pile = id === 'tasks' ? tasksEl() : errorsEl();
      if (!pile || railHides(id)) continue;
      const a = S.anchors[id];
      if (a) { out.push(domRect(a.handle)); if (!a.placeholder.hidden) out.push(domRect(a.placeholder)); }
      const items = id === 'tasks' ? [...taskCards(), ...pile.querySelectorAll('.task-preview.show')] : [...errorCards(), ...pile.querySelectorAll('.error-detail.show')];
      for (const n of items) out.push(grow(domRect(n), 0, 8));
    }
  }
  // null: the whole window is interface.
  function rects() {
    if (!S.active) return [];
    const out = [];
    const finish = () => out.filter(Boolean);
    if (C.compact) {
      if (C.drag) return null;
      out.push(grow(domRect(C.el), 0, 4));
      if (deciding()) for (const n of [...errorCards(), ...(errorsEl() ? errorsEl().querySelectorAll('.error-detail.show') : [])]) out.push(grow(domRect(n), 0, 8));
      return finish();
    }
    if (S.drag) return null;
    const d = detailEl();
    if (doc.body.classList.contains('k4tw-focus') && shown(d)) out.push(grow(domRect(d), 0, 8));
    if (typeof root.freeNavigationBridgeRects === 'function') { try { out.push(...(root.freeNavigationBridgeRects() || [])); } catch (_) { /* none */ } }
    for (const el of pageCards()) out.push(visibleCardRect(el));
    const current = currentUnitId();
    if (current && !isFolded(current)) for (const p of [zonesEl(), d]) if (shown(p)) out.push(grow(domRect(p), 0, 20));
    if (typeof root.panelPins === 'function') { try { for (const pin of root.panelPins() || []) out.push(grow(domRect(pin), 4, 4)); } catch (_) { /* none */ } }
    pileRects(out);
    return finish();
  }
  function hitTest(x, y) {
    if (!S.active) return false;
    const list = rects();
    if (list === null) return true;
    return list.some((r) => x >= r[0] && x <= r[2] && y >= r[1] && y <= r[3]);
  }

  function cardAtPoint(x, y) {
    if (!S.active || C.compact) return null;
    let best = null;
    let bestZ = -Infinity;
    for (const el of pageCards()) {
      const r = visibleCardRect(el);
      if (!r || x < r[0] || x > r[2] || y < r[1] || y > r[3]) continue;
      const z = Number(root.getComputedStyle(el).zIndex) || 0;
      if (z > bestZ) { best = el; bestZ = z; }
    }
    return best;
  }

  // ── Motion and the compact block (free-mode-motion) ──
  const { spring, captureCards, cancelPositionAnimations, animatePositions, cardMotion, recordSurface,
    leaveSurface, cancelTransition, revealSurface, placeBlock, makeBlock, blockMove, endBlockDrag,
    blockUp, exitCompact, toggleCompact } = root.K4FreeModeParts.motion({
    doc, Core, BLOCK_NAME, BLOCK_W, BLOCK_H, DRAG_TRAVEL, SPRINGS, pageCards, call, zonesEl,
    detailEl, tasksEl, errorsEl, now, finite, clamp, shown, reduced, baseMs, report, S, M, C,
    localName, store, readStored, surfaceWH, homeOffset, homeRect, applyPositions, taskCards,
    errorCards, inputFromPoint, deciding,
  });

  // ── Placement transfer ──
  function exportPlacement() {
    if (S.active) persist();
    try {
      const raw = readStored(STORE_NAME);
      const v = raw ? JSON.parse(raw) : null;
      return v && v.layout ? { layout: v.layout, collapsed: Array.isArray(v.collapsed) ? v.collapsed : [] } : null;
    } catch (e) { report(e); return null; }
  }
  function importPlacement(saved) {
    if (!saved || !saved.layout) return false;
    const layout = Core.normalize(saved.layout);
    const ls = store();
    if (!ls) throw new Error('本机存储不可用，自由布局没有保存');
    ls.setItem(localName(STORE_NAME), JSON.stringify({ layout, collapsed: Array.isArray(saved.collapsed) ? saved.collapsed : [] }));
    if (S.active && !S.switching) { load(); call('setStack'); applyPositions(); }
    return true;
  }

  // ── Start-up ──
  makeControls();
  makeBlock();
  try { load(); } catch (e) { report(e); }
  doc.addEventListener('mousedown', onMouseDown, true);
  doc.addEventListener('click', onClick, true);
  root.addEventListener('mousemove', onMouseMove, true);
  root.addEventListener('mouseup', onMouseUp, true);
  root.addEventListener('blur', onBlur);
  root.addEventListener('resize', () => { if (!resizeFrame) resizeFrame = root.requestAnimationFrame(() => { resizeFrame = 0; onResize(); }); });
  root.addEventListener('beforeunload', () => { if (S.active) persist(); });
  root.addEventListener('lumivander:storage-context', () => rebind());
  {
    const b = freeBridge();
    if (b && typeof b.onExitRequest === 'function') { try { b.onExitRequest(onExitRequest); } catch (_) { /* no events */ } }
    if (b && typeof b.onMouseReset === 'function') { try { b.onMouseReset(() => root.dispatchEvent(new root.CustomEvent('lumivander:setup-window-closed'))); } catch (_) { /* no events */ } }
  }
  if (typeof root.MutationObserver === 'function') {
    const mo = new root.MutationObserver(() => { if (S.active) updateLinkedPanels(); });
    for (const p of [zonesEl(), detailEl()]) if (p) mo.observe(p, { attributes: true, attributeFilter: ['class'] });
  }
  { const s = settings(); if (s && s.freeMode === true) set(true, { restore: true }); }

  root.K4FreeMode = Object.freeze({
    isActive: () => S.active,
    set,
    rebind,
    applyPositions,
    syncSpecialUnit,
    syncEmptyUnits,
    updateLinkedPanels,
    unit: (id) => { const u = unit(id); return u ? Object.assign({}, u) : null; },
    zIndex: zIndexOf,
    cardUnitId,
    snapshot: () => (S.layout ? JSON.parse(JSON.stringify({ layout: S.layout, collapsed: [...S.collapsed], active: S.active })) : null),
    monitors: () => (S.surfaceMonitors ? S.surfaceMonitors.map((m) => Object.assign({}, m)) : null),
    moveUnit: (id, x, y) => {
      const u = unit(id);
      if (!S.active || !u || !finite(x) || !finite(y)) return false;
      const dx = x - u.x;
      const dy = y - u.y;
      const ids = u.kind === 'card' ? pileOf(id) : [id];
      for (const m of ids) { const mu = unit(m); mu.x += dx; mu.y += dy; }
      touch(ids);
      applyPositions();
      scheduleSave();
      return true;
    },
    exportPlacement,
    importPlacement,
    activate,
    activateCard,
    cardAtPoint,
    expandGroup,
    cycleAtCurrent,
    hitTest,
    rects,
    isDragging: () => !!(S.drag || C.drag),
    toggleCompact,
    isCompact: () => C.compact,
    expandCompact: (options) => exitCompact(options),
    isTransitioning: () => M.transitioning,
    spring,
  });
})(typeof window !== 'undefined' ? window : globalThis);
