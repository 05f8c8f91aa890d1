// ui-main/12-wheel — what the mouse wheel does on the main window: it scrolls an open detail,
// steps through the error or task cards, switches the main card of the pile, and on the
// records and engines cards first scrolls the card's own list and switches only after a push
// at its end. Ownership is decided from element rectangles, never from the element under the
// pointer: the wheel latches onto its first target for a whole gesture, and a preview covered
// by another layer would otherwise read as outside the task area. Unclaimed wheels do
// nothing; the wheel over empty space never switches cards. Also here: the one main-card
// switch, the carry-over of the preview strip, the click on a buried card's band and the
// shorter-way-round jump it starts, and the records panel's host side.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

const STAGGER = 26;
const SHIFT_Z = 12;
let lastDir = 1;
const JUMP_STEP_MS = K4HoverIntent.C.JUMP_STEP_MS;
const REC_WINDOW = K4HoverIntent.C.REC_WINDOW;
const REC_MAXH = 30;

const kitClosest = (t, sel) => (t && typeof t.closest === 'function' ? t.closest(sel) : null);
function kitCanScroll(node, dir) {
  if (!node) return false;
  if (dir > 0) return node.scrollTop + node.clientHeight < node.scrollHeight - 1;
  return node.scrollTop > 0;
}
function kitOverflows(node) { return !!node && node.scrollHeight - node.clientHeight > 1; }
function kitConsumeWheel(e) { e.preventDefault(); e.stopPropagation(); }
function kitMarkDetailUsed() { if (typeof detailUsed !== 'undefined') detailUsed = true; }
function kitWorkspaceVisible() {
  if (!window.K4Workspaces) return false;
  if (typeof K4Workspaces.hasVisibleEmbedded === 'function') return !!kitAsk('K4Workspaces', 'hasVisibleEmbedded');
  return !!kitAsk('K4Workspaces', 'hasEmbedded');
}
// The presets card's accumulation owns the switch freeze; its clock may be either.
function kitSwitchFrozen() {
  if (typeof cardSwitchFrozenUntil === 'undefined' || !(cardSwitchFrozenUntil > 0)) return false;
  const now = cardSwitchFrozenUntil > 1e12 ? Date.now() : performance.now();
  return cardSwitchFrozenUntil > now;
}
function kitPinHolds() { try { return typeof zonesPinHolds === 'function' && !!zonesPinHolds(); } catch (_) { return false; } }
function kitPinNudge() { try { if (typeof zonesPinNudge === 'function') zonesPinNudge(); } catch (_) {} }
function kitZonesOrDetailOpen() { return zoneOpen || kitShown(zonesEl) || kitShown(detailEl); }

// ── Main-card switch ──────────────────────────────────────────────────────────────────
function switchMainCard(direction, reason) {
  const dir = direction < 0 ? -1 : 1;
  if (kitPinHolds()) { kitPinNudge(); return false; }
  if (kitFreeActive()) { kitAsk('K4FreeMode', 'cycleAtCurrent', dir); return true; }
  const list = document.querySelector('#presetZone .pz-list');
  if (list && list.getClientRects && list.getClientRects().length) {
    // Tells an accumulated switch from a stray router switch made before the list's end.
    const max = Math.max(0, list.scrollHeight - list.clientHeight);
    const pos = list.scrollTop;
    const line = '[预设] 切主卡 ← ' + reason + ' | 方向' + (dir > 0 ? '下' : '上') + ' 列表位置 ' + Math.round(pos) + '/' + Math.round(max) + (pos >= max - 1 && dir > 0 || pos <= 0 && dir < 0 ? ' 已到头' : ' ⚠ 没到头');
    try { debugLine(line); } catch (_) {}
  }
  lastDir = dir;
  const visible = layoutVisibleIndices();
  if (!visible.length) return false;
  let pos = visible.indexOf(cur);
  if (pos < 0) pos = 0;
  cur = visible[(pos + dir + visible.length) % visible.length];
  kitRelayout();
  try { updateZoneBg(cur); updateDetailBg(); } catch (_) {}
  if (kitZonesOrDetailOpen()) {
    if (typeof syncZonesToCard === 'function') { try { syncZonesToCard(dir); } catch (_) {} }
  } else if (typeof fillZonesNow === 'function') {
    try { fillZonesNow(); } catch (_) {}
  }
  return true;
}

// ── Jump through the pile ─────────────────────────────────────────────────────────────
const kitJump = { busy: false, timer: null };
function jumpToCard(target, reason) {
  if (kitPinHolds() && target !== cur) { kitPinNudge(); return false; }
  const visible = layoutVisibleIndices();
  if (!visible.includes(target) || target === cur || kitJump.busy) return false;
  const plan = K4HoverIntent.jumpPlan(Math.max(0, visible.indexOf(cur)), visible.indexOf(target), visible.length);
  let left = plan.steps;
  if (!left) return false;
  kitJump.busy = true;
  const step = () => {
    switchMainCard(plan.dir, reason);
    left -= 1;
    if (left > 0 && cur !== target) kitJump.timer = setTimeout(step, JUMP_STEP_MS);
    else { kitJump.busy = false; kitJump.timer = null; }
  };
  step();
  return true;
}

// The exposed band of a buried card: nearest first, as many as the pile shows; a band's
// part covered by a nearer card never counts. Boxes already include the pile's transforms.
function buriedCardAt(x, y) {
  if (kitFreeActive() || isCollapsed) return -1;
  const visible = layoutVisibleIndices();
  const pos = visible.indexOf(cur);
  if (pos < 0) return -1;
  const below = [];
  for (let k = 1; k <= kitDepth(visible.length); k++) below.push(visible[(pos + k) % visible.length]);
  const hitAt = K4HoverIntent.buriedBand(x, y, kitRect(cards[cur]), below.map((i) => kitRect(cards[i])), kitStep());
  return hitAt < 0 ? -1 : below[hitAt];
}

// ── Preview strip carry-over ──────────────────────────────────────────────────────────
function followPreview(direction) {
  const task = topTaskEl();
  const strip = task ? task.querySelector('.task-preview') : null;
  const old = Array.from(document.querySelectorAll('.task-preview.show')).filter((s) => s !== strip);
  if (!strip) { old.forEach((s) => s.classList.remove('show')); return; }
  // Never two strips at once and no flash: the new one shows without its opening motion in
  // the same frame the old one hides.
  const transition = strip.style.transition;
  strip.style.transition = 'none';
  old.forEach((s) => s.classList.remove('show'));
  strip.classList.add('show');
  const pv = strip.querySelector('.pv-strip');
  const cellsOf = pv ? Array.from(pv.children) : [];
  if (pv) { pv.classList.add('pv-animating'); setTimeout(() => pv.classList.remove('pv-animating'), 260); }
  const shift = direction < 0 ? -12 : 12;
  for (const c of cellsOf) { c.style.transition = 'none'; c.style.opacity = '0'; c.style.transform = 'translateY(' + shift + 'px)'; }
  requestAnimationFrame(() => {
    strip.style.transition = transition;
    cellsOf.forEach((c, i) => {
      c.style.transition = 'opacity .15s var(--ease-soft, ease) ' + i * 18 + 'ms, transform .15s var(--ease-out, ease-out) ' + i * 18 + 'ms';
      c.style.opacity = '1';
      c.style.transform = '';
    });
  });
  const id = task.getAttribute('data-task');
  const record = id && typeof taskById === 'function' ? taskById(id) : null;
  kitAsk('K4Tween', 'retarget', task, record);
}

// ── Detail scrolling ──────────────────────────────────────────────────────────────────
const DETAIL_SCROLLERS = '.pd-body,.qz-scroll,.pz-list,.k4tw-params,.k4tw-scroll,.k4tw-list,.k4tw-pickerlist,.ct-body,.cl-controls';
function detailWheelScrollTarget(x, y) {
  const outer = detailEl ? detailEl.querySelector('.dc-scroll') : null;
  if (!outer) return null;
  const inner = Array.from(outer.querySelectorAll(DETAIL_SCROLLERS));
  // An inner list scrolls before the box around it.
  for (let i = inner.length - 1; i >= 0; i--) {
    const node = inner[i];
    if (!hitRect(x, y, node)) continue;
    const oy = getComputedStyle(node).overflowY;
    if ((oy === 'auto' || oy === 'scroll') && kitOverflows(node)) return node;
  }
  return outer;
}

// ── Router (bubbling phase: the card handlers below claim their events first) ─────────
function kitTaskCount() { const host = kitTasksEl(); return host ? host.querySelectorAll('.task:not(.leaving)').length : 0; }
function kitLiveErrors() { return typeof errCards !== 'undefined' ? errCards.filter((r) => !r.closed) : []; }

function wheelRouter(e) {
  const t = e.target;
  if (kitClosest(t, '.k4-floating-bar')) return;
  const rich = kitClosest(t, '.error-card.ec-rich .ec-rich-body');
  if (rich && kitOverflows(rich) && kitCanScroll(rich, Math.sign(e.deltaY))) return;
  if (kitViewerOpen() || kitPopupLockOn() || k4OverlayOpen() || kitSelectOpen() || kitWorkspaceVisible() || isCollapsed || kitFreeTransitioning()) return;
  const d = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
  if (!d) return;
  const dir = d > 0 ? 1 : -1;
  const x = e.clientX, y = e.clientY;
  const free = kitFreeActive();
  const owner = free ? freeOwnerCard(x, y, t) : cards[cur];

  if (kitShown(detailEl) && hitRect(x, y, detailEl) && (!free || (detailEl && detailEl.contains(t)))) {
    kitMarkDetailUsed();
    const target = detailWheelScrollTarget(x, y);
    if (target) {
      e.preventDefault();
      target.scrollTop += K4HoverIntent.normalizeDelta(e.deltaY, e.deltaMode, target.clientHeight);
    }
    return;
  }

  const errorsHost = kitErrorsEl();
  const tasksHost = kitTasksEl();
  const overErrors = hitRect(x, y, typeof topErrorEl === 'function' ? topErrorEl() : null) && (!free || (errorsHost && errorsHost.contains(t)));
  const task = topTaskEl();
  const overTasks = !!task && (hitRect(x, y, task) || hitRect(x, y, task.querySelector('.task-preview.show'))) && (!free || (tasksHost && tasksHost.contains(t)));
  const overMain = !kitSideScreen() && ((free ? !!owner : hitRect(x, y, cards[cur])) || (kitShown(zonesEl) && hitRect(x, y, zonesEl)) || (kitShown(detailEl) && hitRect(x, y, detailEl)));
  lastDir = dir;
  const live = kitLiveErrors();
  if (overErrors && live.length && !overTasks) {
    // Where the stacks overlap in a short window, the task card (drawn above) wins.
    errCur = ((errCur + dir) % live.length + live.length) % live.length;
    if (typeof setErrors === 'function') setErrors();
    return;
  }
  if (overTasks) {
    const count = kitTaskCount();
    // With one task a re-layout would only reset its open detail.
    if (count <= 1) return;
    const prevId = task.getAttribute('data-task');
    const stripWasOpen = !!task.querySelector('.task-preview.show');
    if (typeof tcur !== 'undefined') tcur = ((tcur + dir) % count + count) % count;
    if (typeof setTasks === 'function') setTasks();
    // After a quick flick the box may already belong to another task.
    kitAsk('K4Tween', 'hideBoxIfTask', prevId);
    if (typeof pvKeepOpen !== 'undefined') pvKeepOpen = false;
    if (stripWasOpen) followPreview(dir);
    else if (typeof clearPreview === 'function') clearPreview();
    if (typeof aiRefreshInPlace === 'function') { try { aiRefreshInPlace(); } catch (_) {} }
    return;
  }
  if (!free && !kitSideScreen()) {
    const buried = buriedCardAt(x, y);
    if (buried >= 0) {
      if (kitSwitchFrozen()) return;
      e.preventDefault();
      switchMainCard(dir, '滚轮 · 露边');
      return;
    }
  }
  if (overMain) {
    // The rest of a hard flick must not carry on through the pile.
    if (kitSwitchFrozen()) return;
    const presetZone = document.getElementById(presetZoneKind === 'prompt' ? 'promptZone' : 'presetZone');
    if (isPresetCard() && kitShown(zonesEl) && hitRect(x, y, presetZone)) return;
    e.preventDefault();
    if (free) kitAsk('K4FreeMode', 'cycleAtCurrent', dir, owner);
    else switchMainCard(dir, '滚轮');
  }
}

// ── Band click ────────────────────────────────────────────────────────────────────────
const BAND_CLICK_OWNERS = '.detail-card, .zones, .tasks, #errors, .k4-primary-nav, .k4-workspace';
function kitReportLayout(e) { if (window.ERR) ERR.report('LAYOUT_FAILED', { message: e && e.message ? e.message : String(e) }); }
function bandClick(e) {
  if (e.button !== 0 || kitJump.busy || isCollapsed || k4OverlayOpen()) return;
  const t = e.target;
  if (kitClosest(t, '.k4-floating-bar')) return;
  if (window.K4Workspaces && kitAsk('K4Workspaces', 'hasEmbedded')) {
    const path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    if (path.some((n) => n && n.matches && n.matches(BAND_CLICK_OWNERS))) return;
    const index = buriedCardAt(e.clientX, e.clientY);
    if (index < 0) return;
    kitConsume(e);
    if (typeof navigateCard === 'function') {
      Promise.resolve().then(() => navigateCard(cardIdAt(index), 0)).catch(kitReportLayout);
    }
    return;
  }
  if (kitPopupLockOn() || kitViewerOpen() || kitSelectOpen()) return;
  const inside = [cards[cur], zonesEl, detailEl, kitTasksEl(), kitErrorsEl(), document.getElementById('popupStack')];
  if (inside.some((n) => n && n.contains(t))) return;
  const index = buriedCardAt(e.clientX, e.clientY);
  if (index < 0) return;
  kitConsume(e);
  jumpToCard(index, '点标题「' + (cards[index].getAttribute('data-bglabel') || cardIdAt(index)) + '」');
}

// ── Records card ──────────────────────────────────────────────────────────────────────
const kitRecGate = K4HoverIntent.createPushGate();
const kitRecGlow = { shown: 0, frame: 0, strips: null };
function kitRecordsModule() {
  if (typeof recordsCardMount === 'function') { try { return recordsCardMount(); } catch (_) { return null; } }
  return window.recordsCard || null;
}
function kitPushNeed() { const s = kitSettings(); return K4HoverIntent.pushNeed(s && s.presetFlipNotches); }
function recNormalizeDelta(e, viewHeight) { return K4HoverIntent.normalizeDelta(e.deltaY, e.deltaMode, viewHeight || 400); }

function kitRecStrips() {
  const card = cards[CARD_HISTORY];
  if (!card) return null;
  let top = card.querySelector(':scope > .pz-edge.top');
  let bottom = card.querySelector(':scope > .pz-edge.bottom');
  // The card redraws its face; the strips come back with it.
  if (!top) top = el('div', 'pz-edge top', card);
  if (!bottom) bottom = el('div', 'pz-edge bottom', card);
  kitRecGlow.strips = { top, bottom };
  return kitRecGlow.strips;
}
function kitRecPaint() {
  kitRecGlow.frame = 0;
  const strips = kitRecStrips();
  if (!strips) return;
  const g = kitRecGate.state;
  const now = performance.now();
  const dirSide = (d) => (d > 0 ? strips.bottom : strips.top);
  const other = (d) => (d > 0 ? strips.top : strips.bottom);
  const paint = (node, h, op, br) => { node.style.height = h + 'px'; node.style.opacity = String(op); node.style.filter = 'brightness(' + br + ')'; };
  const flashFor = now - g.flashAt;
  if (flashFor >= 0 && flashFor < 200) {
    const o = 1 - Math.pow(1 - flashFor / 200, 2);
    paint(dirSide(g.flashDir), REC_MAXH * (1 + 0.9 * o), 1 - o, 1 - o);
    paint(other(g.flashDir), 0, 0, 0);
    kitRecGlow.frame = requestAnimationFrame(kitRecPaint);
    return;
  }
  const target = kitRecGate.progress(now, kitPushNeed());
  kitRecGlow.shown += (target - kitRecGlow.shown) * 0.28;
  if (target === 0 && kitRecGlow.shown < 0.004) {
    kitRecGlow.shown = 0;
    paint(strips.top, 0, 0, 0); paint(strips.bottom, 0, 0, 0);
    return;
  }
  const p = Math.pow(kitRecGlow.shown, 1.3);
  const d = g.dir || 1;
  paint(dirSide(d), p * REC_MAXH, 0.2 + 0.8 * p, Math.pow(kitRecGlow.shown, 3));
  paint(other(d), 0, 0, 0);
  kitRecGlow.frame = requestAnimationFrame(kitRecPaint);
}
function kitRecKick() { if (!kitRecGlow.frame) kitRecGlow.frame = requestAnimationFrame(kitRecPaint); }

function recPushGate(direction, delta) {
  const mod = kitRecordsModule();
  let projects = null;
  try { projects = mod && typeof mod.projectList === 'function' ? mod.projectList() : null; } catch (_) { projects = null; }
  // An empty records card switches at once; an unknown count is not empty.
  if (Array.isArray(projects) && !projects.length) return true;
  const now = performance.now();
  const pass = kitRecGate.push(direction < 0 ? -1 : 1, delta, now, kitPushNeed());
  kitRecKick();
  return pass;
}
const kitEngGate = { last: 0 };
// One notch switches the engines card; the gate keeps its own reset state for symmetry.
function engPushGate(direction, delta) { kitEngGate.last = performance.now(); return true; }

function kitCardWheelBlocked(e) {
  return !!kitClosest(e.target, '.k4-floating-bar') || toolStripCovers(e.clientX, e.clientY) || k4OverlayOpen() || kitPopupLockOn() || kitViewerOpen() || isCollapsed || !e.deltaY;
}

function recordsWheel(e) {
  if (CARD_HISTORY < 0 || cur !== CARD_HISTORY || kitCardWheelBlocked(e)) return;
  const x = e.clientX, y = e.clientY;
  const dir = e.deltaY > 0 ? 1 : -1;
  const panel = document.getElementById('recordsZone');
  if (kitShown(zonesEl) && kitShown(panel) && hitRect(x, y, panel)) {
    kitConsumeWheel(e);
    const mod = kitRecordsModule();
    if (!mod) return;
    const delta = recNormalizeDelta(e, panel.clientHeight);
    try {
      if (typeof mod.markUsed === 'function') mod.markUsed();
      const state = typeof mod.checkpointState === 'function' ? mod.checkpointState() : '';
      if (state === 'full') { if (!kitClosest(e.target, '.rc-detail') && typeof mod.cpScrollBy === 'function') mod.cpScrollBy(delta); return; }
      if (state === 'half') return;
      const rail = kitClosest(e.target, '.rc-rail');
      if (rail) { const list = rail.querySelector('.rail-list'); if (list) list.scrollTop += delta; return; }
      kitRecGate.reset();
      if (typeof mod.onWheel === 'function') mod.onWheel(dir, delta);
    } catch (_) { /* the panel keeps the event; nothing else moves */ }
    return;
  }
  const card = cards[CARD_HISTORY];
  if (!hitRect(x, y, card)) return;
  kitConsumeWheel(e);
  const list = card.querySelector('[data-records-list]');
  const delta = recNormalizeDelta(e, list ? list.clientHeight : 400);
  if (list) {
    kitRecStrips();
    if (kitOverflows(list) && kitCanScroll(list, dir)) { list.scrollTop += delta; kitRecKick(); return; }
  }
  if (recPushGate(dir, delta)) switchMainCard(dir, '记录卡攒光达标');
}

function enginesWheel(e) {
  if (CARD_ENGINES < 0 || cur !== CARD_ENGINES || kitCardWheelBlocked(e)) return;
  const x = e.clientX, y = e.clientY;
  const dir = e.deltaY > 0 ? 1 : -1;
  const panel = document.getElementById('enginesZone');
  if (kitShown(zonesEl) && kitShown(panel) && hitRect(x, y, panel)) {
    kitConsumeWheel(e);
    const mod = window.enginesCard;
    if (mod && typeof mod.markUsed === 'function') { try { mod.markUsed(); } catch (_) {} }
    const delta = recNormalizeDelta(e, panel.clientHeight);
    const rail = kitClosest(e.target, '.tp-rail, .ec-rail');
    if (rail) { const list = rail.querySelector('.rail-list') || rail; if (kitOverflows(list)) list.scrollTop += delta; return; }
    const body = kitClosest(e.target, '.tp-body');
    if (body) body.scrollTop += delta;
    // Pages change only by the rail's nodes: never a page turn here.
    return;
  }
  const card = cards[CARD_ENGINES];
  if (!hitRect(x, y, card)) return;
  kitConsumeWheel(e);
  const grid = kitClosest(e.target, '.ec-grid');
  if (grid && hitRect(x, y, grid) && kitOverflows(grid) && kitCanScroll(grid, dir)) { grid.scrollTop += recNormalizeDelta(e, grid.clientHeight); return; }
  if (engPushGate(dir, e.deltaY)) switchMainCard(dir, '外挂卡攒光达标');
}

const LARGE_PANELS = [
  ['settings', 'settingsZone'], ['generation', 'generationZone'], ['assistant', 'assistantZone'], ['feedback', 'feedbackZone'],
  ['community', 'communityZone'], ['midjourney', 'midjourneyZone'], ['teach', 'teachZone'],
];
function kitScrollableAncestor(node, stop) {
  for (let n = node; n && n !== stop; n = n.parentElement) {
    const oy = getComputedStyle(n).overflowY;
    if ((oy === 'auto' || oy === 'scroll') && kitOverflows(n)) return n;
  }
  return null;
}
function largePanelWheel(e) {
  if (kitCardWheelBlocked(e)) return;
  const row = LARGE_PANELS.find(([id]) => cardIndexOf(id) === cur && cur >= 0);
  if (!row) return;
  const panel = document.getElementById(row[1]);
  const x = e.clientX, y = e.clientY;
  if (!kitShown(zonesEl) || !panel || panel.style.display === 'none' || !hitRect(x, y, panel)) return;
  kitConsumeWheel(e);
  const dir = e.deltaY > 0 ? 1 : -1;
  const delta = recNormalizeDelta(e, panel.clientHeight);
  const t = e.target;
  if (row[0] === 'assistant') { const s = kitScrollableAncestor(t, panel); if (s) s.scrollTop += delta; return; }
  const results = kitClosest(t, '.scs-results');
  if (results && !results.hidden && hitRect(x, y, results)) { if (kitOverflows(results)) results.scrollTop += delta; return; }
  const rail = kitClosest(t, '.sc-rail');
  if (rail) {
    const sub = rail.querySelector('.rail-sub:not([hidden]) .scs-in');
    const list = sub && kitOverflows(sub) ? sub : rail.querySelector('.rail-list');
    if (list && kitOverflows(list)) list.scrollTop += delta;
    return;
  }
  const body = kitClosest(t, '.sc-body');
  if (body && kitCanScroll(body, dir)) body.scrollTop += delta;
  // Never the panel's tab and never the main card while the pointer is on an open panel.
}

// ── Records panel host ────────────────────────────────────────────────────────────────
function kitCancelCloseTimers() {
  if (typeof zoneCloseTimer !== 'undefined' && zoneCloseTimer) { clearTimeout(zoneCloseTimer); zoneCloseTimer = null; }
  if (typeof allCloseTimer !== 'undefined' && allCloseTimer) { clearTimeout(allCloseTimer); allCloseTimer = null; }
}
function kitRestartGlow(host, seconds) {
  for (const g of host.querySelectorAll('.zone-glow, .zone-bright')) {
    g.classList.remove('glow');
    g.style.animationDuration = seconds + 's';
    void g.offsetWidth; // restarts the animation
    g.classList.add('glow');
  }
}
// The zone area and one card's big panel opened, the other cards' panels put away (as every
// card's opening does: a panel opened first after start stood below all of them); false when
// the card has no panel on this page.
function openZonePanel(id) {
  const panel = document.getElementById(id);
  if (typeof kitCancelCloseTimers === 'function') kitCancelCloseTimers();
  zoneOpen = true;
  if (zonesEl) { zonesEl.classList.remove('closing'); zonesEl.classList.add('show'); }
  if (!panel) return false;
  if (typeof syncZoneKind === 'function') syncZoneKind();
  kitShow(panel, true);
  const was = panel.classList.contains('show');
  panel.classList.add('show');
  if (!was && typeof kitRestartGlow === 'function') kitRestartGlow(panel, 0.6);
  return true;
}
function recordsOpenZone() {
  if (!openZonePanel('recordsZone')) return;
  // Its empty state depends on the panel being visible; repainting is idempotent.
  const mod = kitRecordsModule();
  try { if (mod && typeof mod.render === 'function') mod.render(); } catch (_) {}
}
function recordsCloseZone() {
  const mod = kitRecordsModule();
  if (!kitModuleOpen(mod)) return;
  try { mod.close(); } catch (_) {}
  const panel = document.getElementById('recordsZone');
  if (panel) panel.classList.remove('show');
  if (zonesEl && !zonesEl.querySelector('.zone.show')) zonesEl.classList.remove('show');
}

window.addEventListener('wheel', recordsWheel, { capture: true, passive: false });
window.addEventListener('wheel', enginesWheel, { capture: true, passive: false });
window.addEventListener('wheel', largePanelWheel, { capture: true, passive: false });
window.addEventListener('wheel', wheelRouter, { passive: false });
window.addEventListener('click', bandClick, true);
