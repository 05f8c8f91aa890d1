// ui-main/18-hover — hover navigation: a push of the pointer to the right, past a card's edge,
// opens the next level without a click (card → zones → detail, top task → preview strip and
// box, top error → its detail layer), and panels close when the pointer leaves their
// connected area. One window-wide movement handler decides all of it from element
// rectangles, never from the element under the pointer (an overlay over a card would read as
// leaving it). Rules: only movement toward the panel opens it (3 px in the event); an open
// panel holds while the pointer is in its connected area; bands reach 20 px above and below;
// more than 25 px in one event is a fling and triggers nothing; the band opens within 80 px
// and keeps within 110; in free placement "toward" means toward where the panel really is.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

const EDGE_IN = K4HoverIntent.C.EDGE_IN;
const EDGE_OUT = K4HoverIntent.C.EDGE_OUT;
const DIR_MIN = K4HoverIntent.C.DIR_MIN;
const SPEED_MAX = K4HoverIntent.C.SPEED_MAX;
const LEAVE_PAD = K4HoverIntent.C.LEAVE_PAD;
const LEAVE_DELAY_MS = K4HoverIntent.C.LEAVE_DELAY_MS;
const LEAVE_NEAR = K4HoverIntent.C.LEAVE_NEAR;
const ZONE_EDGE_IN = K4HoverIntent.C.ZONE_BAND;
let pushSpeed = 0.7;
let gcDragging = false;
let presetDetailSwipeAt = 0;

const kitTrack = K4HoverIntent.createTrack();
const kitLeave = { timer: null, kind: null };
let kitPointer = null;

function navigationSide(source, target) {
  return K4HoverIntent.navigationSide(kitRect(source), kitRect(target), kitFreeActive());
}
function navigationGapRect(source, target) { return K4HoverIntent.gapRect(kitRect(source), kitRect(target)); }
function navigationGapHit(x, y, source, target) {
  if (!kitFreeActive()) return false;
  const r = navigationGapRect(source, target);
  return !!r && K4HoverIntent.hit(x, y, r);
}

function kitErrorDetailOf(card) {
  if (!card) return null;
  const rec = typeof errCards !== 'undefined' ? errCards.find((r) => r.el === card) : null;
  return (rec && rec.detailEl) || card.__detail || null;
}

function freeNavigationBridgeRects() {
  if (!kitFreeActive()) return [];
  const out = [];
  const add = (a, b) => { const r = navigationGapRect(a, b); if (r) out.push(r); };
  if (kitShown(zonesEl)) add(cards[cur], zonesEl);
  if (kitShown(detailEl)) add(zonesEl, detailEl);
  const task = topTaskEl();
  if (task && !kitRailHides('tasks')) { const strip = task.querySelector('.task-preview.show'); if (strip) add(task, strip); }
  const err = typeof topErrorEl === 'function' ? topErrorEl() : null;
  if (err && !kitRailHides('errors')) { const d = kitErrorDetailOf(err); if (kitShown(d)) add(err, d); }
  return out;
}
function freeNavigationBridgeHit(x, y) { return freeNavigationBridgeRects().some((r) => K4HoverIntent.hit(x, y, r)); }

function kitSelectPanelHit(x, y) {
  if (!kitSelectOpen() || !window.UISelect) return false;
  const panel = typeof UISelect.panelEl === 'function' ? kitAsk('UISelect', 'panelEl') : UISelect.panelEl;
  return hitRect(x, y, panel);
}

function inConnected(x, y, kind) {
  if (kind === 'task') {
    if (kitAsk('K4Tween', 'boxHit', x, y)) return true;
    const task = topTaskEl();
    if (!task) return false;
    if (hitRect(x, y, task, 0, PAD_Y)) return true;
    const strip = task.querySelector('.task-preview.show');
    if (!strip) return false;
    if (hitRect(x, y, strip, 0, PAD_Y)) return true;
    const gap = navigationGapRect(task, strip);
    return !!gap && K4HoverIntent.hit(x, y, gap);
  }
  const padY = Math.max(LEAVE_PAD, PAD_Y);
  if (hitRect(x, y, cards[cur], LEAVE_PAD, padY)) return true;
  if (kitSelectPanelHit(x, y)) return true;
  if (kitShown(zonesEl) && hitRect(x, y, zonesEl, LEAVE_PAD, padY)) return true;
  if (kitShown(detailEl) && hitRect(x, y, detailEl, LEAVE_PAD, padY)) return true;
  if (kitPanelPinHit(x, y)) return true;
  return navigationGapHit(x, y, cards[cur], zonesEl) || navigationGapHit(x, y, zonesEl, detailEl);
}

function leaveCancel(kind) {
  if (!kitLeave.timer) return;
  if (kind && kitLeave.kind !== kind) return;
  clearTimeout(kitLeave.timer);
  kitLeave.timer = null;
  kitLeave.kind = null;
}
// Far away closes at once; near the panel a short grace lets a wobble come back.
function leaveDecide(kind, distance, stillOut, act) {
  if (distance > LEAVE_NEAR) { leaveCancel(kind); act(); return; }
  if (kitLeave.timer && kitLeave.kind === kind) return;
  leaveCancel();
  kitLeave.kind = kind;
  kitLeave.timer = setTimeout(() => {
    kitLeave.timer = null;
    kitLeave.kind = null;
    if (!kitPointer || stillOut(kitPointer.x, kitPointer.y)) act();
  }, LEAVE_DELAY_MS);
}

function freeOwnerCard(x, y, target) {
  if (!kitFreeActive()) return null;
  if (kitClosest(target, '#tasks, #errors, #zones, #detail')) return null;
  const card = kitClosest(target, '.block-card');
  const index = card ? cards.indexOf(card) : -1;
  if (index >= 0 && !cardHidden(index) && !card.closest('[data-free-hidden], .free-group-hidden') && !card.classList.contains('free-pile-buried')) return card;
  return kitAsk('K4FreeMode', 'cardAtPoint', x, y) || null;
}

// ── Edge hints and glows ──────────────────────────────────────────────────────────────
function kitEdgeHintOf(card) {
  let hint = card.querySelector(':scope > .edgehint');
  if (!hint) hint = el('div', 'edgehint', card);
  return hint;
}
function kitPaintHint(hint, state, side) {
  if (!hint) return;
  const s = state || { opacity: 0, width: 0 };
  hint.style.opacity = String(s.opacity);
  hint.style.width = s.width + 'px';
  // Mirrored when the panel lies to the left of its card.
  hint.style.left = side === -1 ? '0' : '';
  hint.style.right = side === -1 ? '' : '0';
  hint.classList.toggle('mirror', side === -1);
}
function kitRestartGlowIn(host, selector, seconds) {
  if (!host) return;
  for (const g of host.querySelectorAll(selector)) {
    g.classList.remove('glow');
    g.style.animationDuration = seconds + 's';
    void g.offsetWidth; // the one forced reflow that restarts the animation
    g.classList.add('glow');
  }
}

// ── Opening the second level by card ──────────────────────────────────────────────────
const kitSwipeHosts = {
  settings: () => [typeof settingsCardMount === 'function' ? settingsCardMount() : null, typeof settingsOpenZone === 'function' ? settingsOpenZone : null],
  generation: () => [typeof generationCardMount === 'function' ? generationCardMount() : generationCard, typeof generationOpenZone === 'function' ? generationOpenZone : null],
  assistant: () => [typeof assistantCardMount === 'function' ? assistantCardMount() : assistantCard, typeof assistantOpenZone === 'function' ? assistantOpenZone : null],
  feedback: () => [typeof feedbackCardMount === 'function' ? feedbackCardMount() : feedbackCard, typeof feedbackOpenZone === 'function' ? feedbackOpenZone : null],
  community: () => [typeof communityCardMount === 'function' ? communityCardMount() : communityCard, typeof communityOpenZone === 'function' ? communityOpenZone : null],
  midjourney: () => [typeof midjourneyCardMount === 'function' ? midjourneyCardMount() : midjourneyCard, typeof midjourneyOpenZone === 'function' ? midjourneyOpenZone : null],
  teach: () => [typeof teachCardMount === 'function' ? teachCardMount() : teachCard, typeof teachOpenZone === 'function' ? teachOpenZone : null],
};
function kitOpenSecondLevel(duration) {
  const id = cardIdAt(cur);
  try {
    if (id === 'presets') { if (typeof openPresetZone === 'function') openPresetZone('prompt', true); return; }
    if (id === 'engines') {
      const mod = window.enginesCard;
      if (mod && typeof mod.open === 'function') mod.open((typeof mod.currentPage === 'function' && mod.currentPage()) || 'config', 'swipe');
      if (typeof enginesOpenZone === 'function') enginesOpenZone();
      kitAsk('K4EngineStatus', 'refresh', false);
      return;
    }
    if (id === 'history') {
      const mod = kitRecordsModule();
      const projects = mod && typeof mod.projectList === 'function' ? mod.projectList() || [] : [];
      if (projects.length && typeof mod.openProject === 'function') mod.openProject(projects[0], 'swipe');
      recordsOpenZone();
      return;
    }
    if (kitSwipeHosts[id]) {
      // The module opens first: its host shows the panel only while the module reports open.
      const [mod, openZone] = kitSwipeHosts[id]();
      if (mod && typeof mod.open === 'function') mod.open(id === 'assistant' ? null : undefined, 'swipe');
      if (openZone) openZone();
      return;
    }
  } catch (e) {
    console.warn('[悬停] 二级打开失败：' + (e && e.message ? e.message : e));
    return;
  }
  // An old chain's closing must not close the new one.
  kitCancelCloseTimers();
  if (typeof fillZonesNow === 'function') { try { fillZonesNow(); } catch (_) {} }
  zoneOpen = true;
  if (zonesEl) { zonesEl.classList.remove('closing'); zonesEl.classList.add('show'); }
  for (const shell of normalZoneShells()) {
    shell.style.transition = 'transform ' + duration + 's, opacity ' + duration + 's, border-color .15s';
    kitRestartGlowIn(shell, '.zone-glow, .zone-bright', duration);
  }
}

function kitCloseAll() { try { if (typeof closeAll === 'function') closeAll(); } catch (_) {} }
function kitDetailUsed() { return typeof detailUsed !== 'undefined' && !!detailUsed; }
function kitHoverAutoOpen() {
  const s = kitSettings();
  if (s && s.hoverOpensPreview === false) return false;
  try { return !(typeof boxAutoOpenSuppressed === 'function' && boxAutoOpenSuppressed()); } catch (_) { return true; }
}

// ── The movement handler ──────────────────────────────────────────────────────────────
function hoverMove(e) {
  const x = e.clientX, y = e.clientY;
  const now = typeof e.timeStamp === 'number' && e.timeStamp > 0 ? e.timeStamp : performance.now();
  kitPointer = { x, y };
  const t = e.target;
  if (kitClosest(t, '.k4-floating-bar') || kitBarsDragging() || kitFreeDragging() || kitFreeTransitioning() || k4HoverOverlayOpen() || kitWorkspaceVisible() || toolStripCovers(x, y) || isCollapsed) {
    kitTrack.step(x, y, now);
    return;
  }
  const mv = kitTrack.step(x, y, now);
  pushSpeed = mv.pushSpeed;
  const duration = K4HoverIntent.pushDuration(pushSpeed);

  if (gcDragging) {
    // A release lost outside the window must not disable the gestures.
    if (!(e.buttons & 1)) gcDragging = false;
    else return;
  }

  const free = kitFreeActive();
  const detailShown = kitShown(detailEl);
  if (free && !zoneOpen && !detailShown) {
    const owner = freeOwnerCard(x, y, t);
    if (owner && owner !== cards[cur]) kitAsk('K4FreeMode', 'activateCard', owner);
  }

  kitHoverDetailLeave(x, y, free, detailShown);
  kitHoverMain(x, y, mv, duration, free);
  kitHoverTask(x, y, mv, duration);
  kitHoverError(x, y, mv, duration, free);
}

function kitTowardZones(x, y, free) {
  if (!free) { const r = kitRect(detailEl); return !!r && x < r[0]; }
  return (kitShown(zonesEl) && hitRect(x, y, zonesEl, 0, PAD_Y)) || navigationGapHit(x, y, zonesEl, detailEl) ||
    hitRect(x, y, cards[cur], 0, PAD_Y) || navigationGapHit(x, y, cards[cur], zonesEl);
}
function kitHoverDetailLeave(x, y, free, detailShown) {
  if (!detailShown || kitDetailUsed()) { leaveCancel('detail'); return; }
  const outside = (px, py) => !hitRect(px, py, detailEl, LEAVE_PAD, LEAVE_PAD) && !kitSelectPanelHit(px, py) && !kitPanelPinHit(px, py) && !kitTowardZones(px, py, free);
  if (!outside(x, y)) { leaveCancel('detail'); return; }
  leaveDecide('detail', rectDist(x, y, detailEl), outside, () => {
    const zonesPinned = kitPinHolds();
    if (zonesPinned) {
      const detailPinned = typeof detailPinHolds === 'function' && detailPinHolds();
      if (!detailPinned && typeof closeDetailOnly === 'function') closeDetailOnly();
    } else {
      kitCloseAll();
    }
  });
}

function kitPresetRowAt(y) {
  const zone = document.getElementById('presetZone');
  if (!zone) return null;
  for (const row of zone.querySelectorAll('[data-preset-id]')) {
    const r = kitRect(row);
    if (r && y >= r[1] && y <= r[3]) return row;
  }
  return null;
}

function kitHoverMain(x, y, mv, duration, free) {
  const card = cards[cur];
  if (!card) return;
  const detailShown = kitShown(detailEl);
  if (detailShown || (free && kitFreeCompact())) return;
  const zonesShown = zoneOpen || kitShown(zonesEl);
  const side = navigationSide(card, zonesEl);
  const toward = mv.dx * side >= DIR_MIN;
  const cr = kitRect(card);
  const b = K4HoverIntent.band(x, y, cr, side, EDGE_IN, EDGE_OUT);
  // The route to the preview box crosses the card above the task.
  const chainOn = !!document.querySelector('.task-preview.show') || kitTweenShowing();
  const hint = kitEdgeHintOf(card);
  if (!zonesShown && !chainOn && !mv.tooFast && cr && (hitRect(x, y, card, 0, PAD_Y) || b.inOuter)) {
    kitPaintHint(hint, K4HoverIntent.edgeHint(x, cr, side, b.inBand, 44, 40), side);
  } else {
    kitPaintHint(hint, null, side);
  }
  if (!zonesShown) {
    if (b.inBand && toward && !mv.tooFast && !chainOn) {
      kitOpenSecondLevel(duration);
      kitPaintHint(hint, null, side);
    }
    return;
  }
  if (isPresetCard() && presetZoneKind === 'list') {
    const list = document.getElementById('presetZone');
    const lside = navigationSide(list, detailEl);
    const lb = K4HoverIntent.band(x, y, kitRect(list), lside, ZONE_EDGE_IN, EDGE_OUT);
    if (lb.inBand && mv.dx * lside >= DIR_MIN && !mv.tooFast) {
      const row = kitPresetRowAt(y);
      if (row && window.PRESETUI && typeof PRESETUI.loadPresetById === 'function') {
        presetDetailSwipeAt = Date.now();
        try { PRESETUI.loadPresetById(row.getAttribute('data-preset-id')); } catch (_) {}
      }
    }
  } else if (cur !== CARD_HISTORY) {
    const hasDetail = !(window.K4CardRegistry && typeof K4CardRegistry.hasDetail === 'function' && kitAsk('K4CardRegistry', 'hasDetail', cardIdAt(cur)) === false);
    const zside = navigationSide(zonesEl, detailEl);
    const shells = normalZoneShells().filter((s) => s.style.display !== 'none');
    for (const shell of shells) {
      const hintEl = shell.querySelector('.zone-edgehint');
      if (!hintEl) continue;
      const sr = kitRect(shell);
      const sb = K4HoverIntent.band(x, y, sr, zside, ZONE_EDGE_IN, EDGE_OUT);
      const shows = hasDetail && !mv.tooFast && sr && (hitRect(x, y, shell, 0, PAD_Y) || sb.inOuter);
      kitPaintHint(hintEl, shows ? K4HoverIntent.edgeHint(x, sr, zside, sb.inBand, 29, 26) : null, zside);
    }
    const zb = K4HoverIntent.band(x, y, kitRect(zonesEl), zside, ZONE_EDGE_IN, EDGE_OUT);
    if (hasDetail && zb.inBand && mv.dx * zside >= DIR_MIN && !mv.tooFast) {
      let pick = -1;
      shells.forEach((s) => { if (hitRect(x, y, s, 0, PAD_Y)) pick = Number(s.getAttribute('data-z')); });
      if (pick >= 0 && pick !== zoneSel) selectZone(pick);
      if (typeof openDetail === 'function') { try { openDetail(true); } catch (_) {} }
      return;
    }
  }
  if (inConnected(x, y, 'zones')) {
    if (typeof zonesOpenedByNav !== 'undefined') zonesOpenedByNav = false;
    leaveCancel('zones');
    return;
  }
  const openedByButton = typeof zonesOpenedByNav !== 'undefined' && zonesOpenedByNav;
  if (!b.inOuter && !openedByButton) {
    const distance = Math.min(rectDist(x, y, zonesEl), rectDist(x, y, card));
    leaveDecide('zones', distance, (px, py) => !inConnected(px, py, 'zones'), () => { if (typeof closeZones === 'function') { try { closeZones(); } catch (_) {} } });
  }
}

function kitHoverTask(x, y, mv, duration) {
  const task = topTaskEl();
  if (!task) return;
  const strip = task.querySelector('.task-preview');
  const stripOpen = !!strip && strip.classList.contains('show');
  const side = navigationSide(task, strip);
  const tr = kitRect(task);
  const b = K4HoverIntent.band(x, y, tr, side, EDGE_IN, EDGE_OUT);
  const toward = mv.dx * side >= DIR_MIN;
  const hint = task.querySelector('.task-edgehint');
  if (hint) kitPaintHint(hint, !stripOpen && !mv.tooFast && tr && hitRect(x, y, task) ? K4HoverIntent.edgeHint(x, tr, side, b.inBand, 44, 40) : null, side);
  const id = task.getAttribute('data-task');
  const record = id && typeof taskById === 'function' ? taskById(id) : null;
  const auto = kitHoverAutoOpen();
  if (!stripOpen) {
    if (strip && b.inBand && toward && !mv.tooFast) {
      // Close the others first, or the new strip would close itself.
      for (const s of document.querySelectorAll('.task-preview.show')) s.classList.remove('show');
      strip.classList.add('show');
      kitAsk('K4Tween', 'setBoxOwner', id);
      if (auto) kitAsk('K4Tween', 'hoverTaskCard', task, record);
      kitRestartGlowIn(task, '.task-glow, .task-bright', duration);
      if (hint) kitPaintHint(hint, null, side);
    }
    return;
  }
  if (auto) {
    const boxState = kitAsk('K4Tween', 'boxState') || {};
    const boxElsewhere = !boxState.open || String(boxState.taskId) !== String(id);
    const pushed = b.inBand && toward && !mv.tooFast;
    // After the wheel changed tasks with the strip open, a pointer resting on the card
    // brings the box back for the new task.
    if (boxElsewhere && (pushed || hitRect(x, y, task))) kitAsk('K4Tween', 'hoverTaskCard', task, record);
  }
  if (inConnected(x, y, 'task')) {
    if (typeof pvKeepOpen !== 'undefined') pvKeepOpen = false;
    return;
  }
  if (b.inOuter) return;
  if (typeof pvKeepOpen !== 'undefined' && pvKeepOpen) return;
  if (window.K4Tween && typeof K4Tween.leaveTaskCard === 'function') kitAsk('K4Tween', 'leaveTaskCard');
  else strip.classList.remove('show');
}

function kitHoverError(x, y, mv, duration, free) {
  const card = typeof topErrorEl === 'function' ? topErrorEl() : null;
  if (!card || card.getAttribute('data-severity') === 'L1' || kitRailHides('errors')) return;
  const detail = kitErrorDetailOf(card);
  if (!detail) return;
  const open = detail.classList.contains('show');
  const side = navigationSide(card, detail);
  const cr = kitRect(card);
  const b = K4HoverIntent.band(x, y, cr, side, EDGE_IN, EDGE_OUT);
  const hint = card.querySelector('.error-edgehint');
  if (hint) kitPaintHint(hint, !open && !mv.tooFast && cr && hitRect(x, y, card) ? K4HoverIntent.edgeHint(x, cr, side, b.inBand, 44, 40) : null, side);
  if (!open) {
    if (b.inBand && mv.dx * side >= DIR_MIN && !mv.tooFast) {
      detail.classList.add('show');
      kitRestartGlowIn(card, '.error-glow, .error-bright', duration);
      if (hint) kitPaintHint(hint, null, side);
    }
    return;
  }
  if (card.getAttribute('data-k4-direct-confirmation') === '') return;
  const inside = hitRect(x, y, card, 0, PAD_Y) || hitRect(x, y, detail, 0, PAD_Y) || (free && navigationGapHit(x, y, card, detail)) || b.inOuter;
  if (!inside) detail.classList.remove('show');
}

// Every main card gets its edge hint strip once at start.
for (const c of cards) kitEdgeHintOf(c);
window.addEventListener('mousemove', hoverMove, { passive: true });
window.addEventListener('mouseup', () => { gcDragging = false; }, true);
