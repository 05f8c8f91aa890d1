/* K4FreeMode — free placement on the main page. The back end spreads the window over every
 * monitor (free_mode_set); this module places the card piles, the task pile and the error pile
 * on that transparent surface where the user put them on this machine, keeps them inside the
 * work areas, places a card's panels beside it, lets the user drag, join, release, fold and
 * cycle piles, folds everything into a small block on request, answers the click-through hit
 * test for the whole surface and sends the heartbeat that keeps the back end's watchdog quiet.
 * Coordinates are stored relative to the home monitor (the one the window was on when the mode
 * was entered), so a layout reopens in place whatever monitors lie left of or above it. */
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

  // ── Motion ──
  const springCache = new Map();
  const linearOk = (() => { try { return !!(root.CSS && root.CSS.supports && root.CSS.supports('animation-timing-function', 'linear(0, 1)')); } catch (_) { return false; } })();
  function spring(response, damping) {
    const key = response + '/' + damping;
    if (springCache.has(key)) return springCache.get(key);
    const w = (2 * Math.PI) / response;
    const z = Math.min(damping, 0.999);
    const wd = w * Math.sqrt(1 - z * z);
    const x = (t) => 1 - Math.exp(-z * w * t) * (Math.cos(wd * t) + ((z * w) / wd) * Math.sin(wd * t));
    let settle = 0.1;
    for (let t = 0.02; t < 3; t += 0.005) if (Math.abs(1 - x(t)) > 0.001) settle = t + 0.005;
    const points = [];
    for (let i = 0; i < 60; i++) points.push(Number(x((settle * i) / 60).toFixed(4)));
    points.push(1);
    const out = { easing: linearOk ? 'linear(' + points.join(', ') + ')' : 'cubic-bezier(.22,1,.36,1)', duration: Math.round(settle * 1000), points };
    springCache.set(key, out);
    return out;
  }

  function boxInfo(el) {
    const r = el.getBoundingClientRect();
    const cs = root.getComputedStyle(el);
    let tx = 0;
    let ty = 0;
    if (cs.transform && cs.transform !== 'none') {
      try { const m = new root.DOMMatrixReadOnly(cs.transform); tx = m.e; ty = m.f; } catch (_) { /* unreadable */ }
    }
    return { rect: r, left: r.left - tx, top: r.top - ty, width: el.offsetWidth || 1, height: el.offsetHeight || 1, opacity: Number(cs.opacity) || 0 };
  }
  const showAs = (info, t) => 'matrix(' + t.width / info.width + ', 0, 0, ' + t.height / info.height + ', ' + (t.left - info.left) + ', ' + (t.top - info.top) + ')';

  function track(anim) {
    if (!anim) return null;
    M.running.add(anim);
    const done = () => M.running.delete(anim);
    anim.finished.then(done, done);
    return anim;
  }
  function animate(el, frames, options) {
    if (!el || typeof el.animate !== 'function') return null;
    return track(el.animate(frames, Object.assign({ easing: 'cubic-bezier(.22,1,.36,1)' }, options)));
  }
  // A suspended timeline (minimised web view) must not hold a switch: finish what is left.
  function waitAll(anims, planned) {
    const list = anims.filter(Boolean);
    return new Promise((resolve) => {
      let over = false;
      const end = () => {
        if (over) return;
        over = true;
        for (const a of list) { try { if (a.playState === 'running' || a.playState === 'paused') a.finish(); } catch (_) { /* gone */ } }
        resolve();
      };
      setTimeout(end, planned + 120);
      Promise.all(list.map((a) => a.finished.catch(() => null))).then(end);
    });
  }

  function movingElements() {
    const out = [];
    for (const el of pageCards()) if (!el.hidden && !el.classList.contains('free-group-hidden') && !el.classList.contains('free-pile-buried')) out.push(el);
    for (const pile of [tasksEl(), errorsEl()]) {
      if (!pile) continue;
      for (const c of pile.children) {
        if (c.classList.contains('leaving') || c.hidden) continue;
        if ((c.offsetWidth || 0) > 0 && (c.offsetHeight || 0) > 0 && root.getComputedStyle(c).display !== 'none') out.push(c);
      }
    }
    for (const p of [zonesEl(), detailEl()]) if (shown(p)) out.push(p);
    for (const b of doc.querySelectorAll('.k4-floating-bar')) if (!b.hidden) out.push(b);
    return out;
  }

  function captureCards() {
    const out = new Map();
    for (const el of pageCards()) if (!el.hidden) out.set(el, el.getBoundingClientRect());
    return out;
  }
  function cancelPositionAnimations() {
    for (const a of M.positions.values()) { try { a.cancel(); } catch (_) { /* gone */ } }
    M.positions.clear();
  }
  function animatePositions(recorded, duration, easing) {
    if (M.transitioning || !recorded) return [];
    const list = [];
    for (const [el, old] of recorded) {
      const prev = M.positions.get(el);
      if (prev) { try { prev.cancel(); } catch (_) { /* gone */ } }
      M.positions.delete(el);
      if (el.hidden) continue;
      const r = el.getBoundingClientRect();
      const dx = old.left - r.left;
      const dy = old.top - r.top;
      if (Math.abs(dx) + Math.abs(dy) < 1) continue;
      const from = reduced() ? 'translate(0px, ' + (dy > 0 ? 8 : -8) + 'px)' : 'translate(' + dx + 'px, ' + dy + 'px)';
      const a = animate(el, [{ transform: from }, { transform: 'none' }], { duration: duration || 180, easing: easing || 'cubic-bezier(.22,1,.36,1)' });
      if (a) { M.positions.set(el, a); list.push(a); a.finished.then(() => { if (M.positions.get(el) === a) M.positions.delete(el); }, () => {}); }
    }
    return list;
  }
  function cardMotion(el) {
    const cs = root.getComputedStyle(el);
    const dur = String(cs.getPropertyValue('--dur') || '').trim();
    let ms = 340;
    if (/ms$/.test(dur)) ms = parseFloat(dur);
    else if (/s$/.test(dur)) ms = parseFloat(dur) * 1000;
    const ease = String(cs.getPropertyValue('--ease-out') || '').trim() || 'cubic-bezier(.22,.9,.32,1)';
    return { ms: finite(ms) ? ms : 340, ease };
  }

  function recordSurface() {
    M.recorded = new Map();
    for (const el of movingElements()) {
      const info = boxInfo(el);
      M.recorded.set(el, { rect: info.rect, opacity: info.opacity });
    }
  }
  function leaveSurface() {
    cancelPositionAnimations();
    M.transitioning = true;
    doc.body.classList.add('free-mode-switching', 'free-mode-native-switch');
  }
  function cancelTransition() {
    for (const a of [...M.running]) { try { a.cancel(); } catch (_) { /* gone */ } }
    M.running.clear();
    M.positions.clear();
    M.transitioning = false;
    doc.body.classList.remove('free-mode-switching', 'free-mode-native-switch');
  }
  async function revealSurface(fromOrigin, toOrigin) {
    doc.body.classList.remove('free-mode-native-switch');
    const shift = fromOrigin && toOrigin && finite(fromOrigin.x) && finite(toOrigin.x)
      ? { x: fromOrigin.x - toOrigin.x, y: fromOrigin.y - toOrigin.y } : null;
    const sp = spring(...SPRINGS.reveal);
    const anims = [];
    if (!reduced()) {
      for (const el of movingElements()) {
        const info = boxInfo(el);
        const old = M.recorded && M.recorded.get(el);
        let first;
        if (old && old.rect.width > 0 && old.rect.height > 0 && shift) {
          first = { transformOrigin: '0px 0px', opacity: old.opacity, transform: showAs(info, { left: old.rect.left + shift.x, top: old.rect.top + shift.y, width: old.rect.width, height: old.rect.height }) };
        } else {
          const r = info.rect;
          first = { transformOrigin: '0px 0px', opacity: 0, transform: showAs(info, { left: r.left + r.width * 0.03, top: r.top + r.height * 0.03, width: r.width * 0.94, height: r.height * 0.94 }) };
        }
        anims.push(animate(el, [first, { transformOrigin: '0px 0px', opacity: info.opacity, transform: 'none' }], { duration: sp.duration, easing: sp.easing }));
      }
    }
    M.recorded = null;
    await waitAll(anims, sp.duration + 80);
    M.transitioning = false;
    doc.body.classList.remove('free-mode-switching');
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

  // ── Compact block ──
  function blockStored() {
    try {
      const raw = readStored(BLOCK_NAME);
      const v = raw ? JSON.parse(raw) : null;
      return v && finite(v.x) && finite(v.y) ? v : null;
    } catch (_) { return null; }
  }
  function clampBlock(pos) {
    const { W, H } = surfaceWH();
    const whole = { x: 0, y: 0, width: W, height: H };
    const mons = S.surfaceMonitors && S.surfaceMonitors.length ? S.surfaceMonitors : null;
    const m = Core.pickViewport({ x: pos.x, y: pos.y, width: BLOCK_W, height: BLOCK_H }, mons, whole) || whole;
    const mx = m.x || 0;
    const my = m.y || 0;
    return { x: clamp(pos.x, mx + 8, mx + m.width - BLOCK_W - 8), y: clamp(pos.y, my + 8, my + m.height - BLOCK_H - 8) };
  }
  function placeBlock() {
    if (!C.el) return;
    const home = homeRect();
    const stored = blockStored();
    const off = homeOffset();
    const want = stored ? { x: stored.x + off.x, y: stored.y + off.y } : { x: home.x + home.width - 300 - 24, y: home.y + 64 };
    C.blockPos = clampBlock(want);
    C.el.style.left = C.blockPos.x + 'px';
    C.el.style.top = C.blockPos.y + 'px';
  }
  function makeBlock() {
    const el = doc.createElement('div');
    el.className = 'free-compact-block';
    el.hidden = true;
    el.tabIndex = 0;
    el.setAttribute('role', 'button');
    el.setAttribute('aria-label', '展开界面');
    el.innerHTML = '<span class="fcb-dot" data-state="off"></span><span class="fcb-text"><span class="fcb-line1"></span><span class="fcb-line2"></span></span>' +
      '<span class="fcb-badge fcb-errors" hidden></span><span class="fcb-badge fcb-done" hidden></span><span class="fcb-bar"></span>';
    doc.body.appendChild(el);
    el.addEventListener('mousedown', (e) => {
      if (e.button !== 0 || !C.compact || C.busy) return;
      e.preventDefault();
      e.stopPropagation();
      C.drag = { x: e.clientX, y: e.clientY, left: C.blockPos ? C.blockPos.x : 0, top: C.blockPos ? C.blockPos.y : 0, moved: false, pointer: { x: e.clientX, y: e.clientY } };
      if (root.uiwin && typeof root.uiwin.setIgnoreMouse === 'function') { try { Promise.resolve(root.uiwin.setIgnoreMouse(false)).catch(() => {}); } catch (_) { /* no shell */ } }
    });
    el.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); exitCompact({}); }
    });
    C.el = el;
  }
  function blockMove(e) {
    const d = C.drag;
    d.pointer = { x: e.clientX, y: e.clientY };
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (!d.moved && Math.hypot(dx, dy) < DRAG_TRAVEL) return;
    d.moved = true;
    C.el.classList.add('fb-dragging');
    const { W, H } = surfaceWH();
    C.blockPos = { x: clamp(d.left + dx, 8, W - BLOCK_W - 8), y: clamp(d.top + dy, 8, H - BLOCK_H - 8) };
    C.el.style.left = C.blockPos.x + 'px';
    C.el.style.top = C.blockPos.y + 'px';
  }
  function endBlockDrag() {
    const d = C.drag;
    C.drag = null;
    if (C.el) C.el.classList.remove('fb-dragging');
    return d;
  }
  function blockUp(e) {
    const d = endBlockDrag();
    if (!d) return;
    if (!d.moved) { exitCompact({}); return; }
    C.blockPos = clampBlock(C.blockPos);
    C.el.style.left = C.blockPos.x + 'px';
    C.el.style.top = C.blockPos.y + 'px';
    const off = homeOffset();
    try {
      const ls = store();
      if (!ls) throw new Error('本机存储不可用，小方块的位置没有保存');
      ls.setItem(localName(BLOCK_NAME), JSON.stringify({ x: C.blockPos.x - off.x, y: C.blockPos.y - off.y }));
    } catch (err) { report(err); }
    inputFromPoint({ x: e.clientX, y: e.clientY });
  }
  const setText = (el, text) => { if (el && el.textContent !== text) el.textContent = text; };
  function blockRefresh() {
    if (!C.el) return;
    let s = null;
    try { s = typeof root.freeCompactSummary === 'function' ? root.freeCompactSummary() : null; } catch (_) { s = null; }
    const v = s && typeof s === 'object' ? s : {};
    const running = Number(v.running) || 0;
    const pct = Number(v.pct) || 0;
    const done = Number(v.doneShots) || 0;
    const errors = Number(v.errors) || 0;
    const preset = typeof v.preset === 'string' ? v.preset : '';
    const link = v.link && typeof v.link === 'object' ? v.link : {};
    const t = now();
    if (t > C.recentUntil) C.recentDone = 0;
    if (done > C.lastDone) {
      C.recentDone = (t > C.recentUntil ? 0 : C.recentDone) + (done - C.lastDone);
      C.recentUntil = t + 6000;
    }
    C.lastDone = done;
    const state = link.connected ? (link.background ? 'bg' : 'ok') : 'off';
    const dot = C.el.querySelector('.fcb-dot');
    if (dot.getAttribute('data-state') !== state) dot.setAttribute('data-state', state);
    const title = state === 'ok' ? 'Photoshop 已连接' : state === 'bg' ? '已连接 · Photoshop 在后台' : 'Photoshop 没连上';
    if (dot.title !== title) dot.title = title;
    setText(C.el.querySelector('.fcb-line1'), running > 0 ? '正在算 ' + running + ' 个 · ' + pct + '%' : '空闲');
    setText(C.el.querySelector('.fcb-line2'), preset ? '当前预设：' + preset : '当前没选预设');
    const eb = C.el.querySelector('.fcb-errors');
    setText(eb, errors + ' 条报错');
    eb.hidden = !(errors > 0);
    const db = C.el.querySelector('.fcb-done');
    setText(db, '完成 ' + C.recentDone + ' 张');
    db.hidden = !(C.recentDone > 0);
    const width = running > 0 ? Math.max(4, pct) + '%' : '0%';
    const bar = C.el.querySelector('.fcb-bar');
    if (bar.style.width !== width) bar.style.width = width;
  }

  function blockRect() { const p = C.blockPos || { x: 0, y: 0 }; return { left: p.x, top: p.y, width: BLOCK_W, height: BLOCK_H }; }
  function foldElements() {
    const list = [];
    for (const el of pageCards()) if (!el.hidden && !el.classList.contains('free-group-hidden') && !el.classList.contains('free-pile-buried')) list.push(el);
    if (taskCards().length) list.push(tasksEl());
    if (errorCards().length && !deciding()) list.push(errorsEl());
    for (const b of doc.querySelectorAll('.k4-floating-bar:not([hidden]), .planner-attention:not([hidden])')) list.push(b);
    const b = blockRect();
    const cx = b.left + b.width / 2;
    const cy = b.top + b.height / 2;
    const dist = (el) => { const r = el.getBoundingClientRect(); return Math.hypot(r.left + r.width / 2 - cx, r.top + r.height / 2 - cy); };
    return list.map((el) => [el, dist(el)]).sort((a, b2) => a[1] - b2[1]).map((p) => p[0]);
  }

  async function enterCompact() {
    C.busy = true;
    const gen = ++C.gen;
    try {
      const ws = root.K4Workspaces;
      if (ws && typeof ws.embedded === 'function' && ws.embedded() && typeof ws.requestClose === 'function') {
        if (!(await ws.requestClose())) return false;
      }
      if (!S.active || C.compact) return false;
      C.compact = true;
      call('closeAll');
      call('clearPreview');
      try { if (root.K4Tween && typeof root.K4Tween.close === 'function') root.K4Tween.close(); } catch (_) { /* none */ }
      placeBlock();
      let s = null;
      try { s = typeof root.freeCompactSummary === 'function' ? root.freeCompactSummary() : null; } catch (_) { s = null; }
      C.lastDone = s && Number(s.doneShots) ? Number(s.doneShots) : 0;
      C.recentDone = 0;
      blockRefresh();
      const flights = [];
      let total = 0;
      if (!reduced()) {
        const sp = spring(...SPRINGS.fold);
        const els = foldElements();
        const b = blockRect();
        els.forEach((el, i) => {
          const info = boxInfo(el);
          const lift = Math.min(i, 6) * 3;
          const wide = { left: b.left - b.width * 0.03, top: b.top - b.height * 0.03 - lift, width: b.width * 1.06, height: b.height * 1.06 };
          flights.push(animate(el, [
            { offset: 0, transformOrigin: '0px 0px', transform: 'none', opacity: info.opacity, filter: 'blur(0px)' },
            { offset: 0.55, transformOrigin: '0px 0px', filter: 'blur(0px)' },
            { offset: 0.74, transformOrigin: '0px 0px', transform: showAs(info, wide) },
            { offset: 1, transformOrigin: '0px 0px', transform: showAs(info, b), opacity: 0, filter: 'blur(6px)' },
          ], { duration: sp.duration, delay: i * 10, easing: sp.easing, fill: 'forwards' }));
        });
        const n = Math.max(1, els.length);
        const land = sp.duration * 0.74 + (n - 1) * 10;
        total = Math.max(land + 300, sp.duration + n * 10);
        const off = (t) => Math.min(0.98, Math.max(0.02, t / total));
        C.el.hidden = false;
        animate(C.el, [
          { offset: 0, opacity: 0, transform: 'scale(0.88)' },
          { offset: off(sp.duration * 0.4), opacity: 1, transform: 'scale(0.95)' },
          { offset: off(land), transform: 'scale(1.05, 0.9)', boxShadow: '0 0 26px 3px color-mix(in srgb, var(--accent) 55%, transparent)' },
          { offset: off(land + 110), transform: 'scale(0.985, 1.03)' },
          { offset: 1, opacity: 1, transform: 'none' },
        ], { duration: total, easing: 'linear' });
        for (const child of C.el.children) animate(child, [{ opacity: 0, transform: 'translateY(4px)' }, { opacity: 1, transform: 'none' }], { duration: baseMs(), delay: land, fill: 'backwards' });
      } else {
        C.el.hidden = false;
      }
      await waitAll(flights, total + 80);
      if (gen !== C.gen || !C.compact || !S.active) {
        for (const a of flights) { try { if (a) a.cancel(); } catch (_) { /* gone */ } }
        return false;
      }
      doc.body.classList.add('free-mode-compact');
      for (const a of flights) { try { if (a) a.cancel(); } catch (_) { /* gone */ } }
      clearInterval(C.timer);
      C.timer = setInterval(blockRefresh, 500);
      root.dispatchEvent(new root.CustomEvent('lumivander:free-compact-changed', { detail: { compact: true } }));
      return true;
    } finally {
      if (gen === C.gen) C.busy = false;
    }
  }

  async function exitCompact(options) {
    const o = options || {};
    if (!C.compact) return true;
    const gen = ++C.gen;
    C.compact = false;
    clearInterval(C.timer);
    C.timer = 0;
    endBlockDrag();
    doc.body.classList.remove('free-mode-compact');
    const done = () => root.dispatchEvent(new root.CustomEvent('lumivander:free-compact-changed', { detail: { compact: false } }));
    if (o.instant || !C.blockPos || reduced() || !S.active) {
      for (const a of [...M.running]) { try { a.cancel(); } catch (_) { /* gone */ } }
      if (C.el) C.el.hidden = true;
      C.busy = false;
      done();
      return true;
    }
    C.busy = true;
    try {
      applyPositions();
      const sp = spring(...SPRINGS.unfold);
      const els = foldElements();
      const b = blockRect();
      const anims = els.map((el, i) => {
        const info = boxInfo(el);
        return animate(el, [
          { offset: 0, transformOrigin: '0px 0px', transform: showAs(info, b), opacity: 0, filter: 'blur(6px)' },
          { offset: 0.18, opacity: info.opacity },
          { offset: 0.32, filter: 'blur(0px)' },
          { offset: 1, transformOrigin: '0px 0px', transform: 'none', opacity: info.opacity, filter: 'blur(0px)' },
        ], { duration: sp.duration, delay: i * 10, easing: sp.easing, fill: 'backwards' });
      });
      anims.push(animate(C.el, [
        { offset: 0, transform: 'none', opacity: 1 },
        { offset: 0.35, transform: 'scale(1.06, 0.9)', opacity: 1 },
        { offset: 1, transform: 'scale(1.12, 1.3)', opacity: 0 },
      ], { duration: baseMs(), easing: 'cubic-bezier(.3,0,.7,1)', fill: 'forwards' }));
      await waitAll(anims, sp.duration + els.length * 10 + 80);
      if (gen === C.gen && !C.compact && C.el) C.el.hidden = true;
      done();
      return true;
    } finally {
      if (gen === C.gen) C.busy = false;
    }
  }

  function toggleCompact() {
    if (!S.active || !S.layout || M.transitioning || S.switching || C.busy || S.drag || C.drag) return null;
    if (C.compact) { exitCompact({}); return { compact: false }; }
    enterCompact();
    return { compact: true };
  }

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
