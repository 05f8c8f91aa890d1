// ui-main/11-input — the input layer of the transparent, always-on-top main window: the
// overlay tests every input path asks first, window drags by a card's drag bar (or by the
// collapsed card), the per-frame hit test of solid interface (`overUI`, published as
// `__uiHitTest`) that asks the shell for click-through on or off, and the hit shape
// (`uiHitShape`, `__uiHitShape`) sent with the input-guard heartbeat so the shell can decide
// by itself while the page is stalled. Every full-window overlay or panel outside the card
// rectangles must be listed in both `overUI` and `uiHitShape` with the same margins: one left
// out becomes click-through, and hover-driven panels read the synthetic mouse-leave that
// follows as the pointer having left.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

const K4_OVERLAY_SELECTOR = 'dialog[open],[data-ui-overlay],[aria-modal="true"],.k4-manual-overlay,.dlss-backdrop,.canvas-workbench,.region-workbench,.camera-light[open],.creative-tools[open],.ps-dlg-ov';
const PAD_Y = 20;

function k4RealOverlayExists() {
  for (const node of document.querySelectorAll(K4_OVERLAY_SELECTOR)) {
    // Editors docked in the tool strip carry data-ui-overlay="false": not an overlay.
    if (node.getAttribute('data-ui-overlay') === 'false') continue;
    // A modal left in the page but not drawn must not keep the whole window from Photoshop.
    if (!k4Drawn(node)) continue;
    return true;
  }
  return false;
}
function k4Drawn(node) {
  if (node.closest('[hidden]') || getComputedStyle(node).display === 'none') return false;
  // Without layout (a page built for a unit test) nothing has boxes: the attributes decide.
  const laidOut = document.documentElement.getClientRects().length > 0;
  return !laidOut || node.getClientRects().length > 0;
}
function k4OverlayOpen() {
  if (window.K4FocusScope && typeof K4FocusScope.isOpen === 'function') {
    try { return !!K4FocusScope.isOpen(); } catch (_) { /* fall back to the overlays */ }
  }
  return k4RealOverlayExists();
}
// Hover gestures ask only for real overlays: a decision card blocks clicks, keys and the
// wheel through the focus scope but must not freeze viewing by hover.
function k4HoverOverlayOpen() { return k4RealOverlayExists(); }

// ── Small readers of other parts' state; a missing module reads as "off" ─────────────────
function kitRect(node) {
  if (!node || typeof node.getBoundingClientRect !== 'function') return null;
  const r = node.getBoundingClientRect();
  if (!(r.width > 0) || !(r.height > 0)) return null;
  return [r.left, r.top, r.right, r.bottom];
}
function kitAsk(mod, method, ...args) {
  const m = window[mod];
  if (!m || typeof m[method] !== 'function') return undefined;
  try { return m[method](...args); } catch (_) { return undefined; }
}
const kitFreeActive = () => !!kitAsk('K4FreeMode', 'isActive');
const kitFreeCompact = () => !!kitAsk('K4FreeMode', 'isCompact');
const kitFreeDragging = () => !!kitAsk('K4FreeMode', 'isDragging');
const kitFreeTransitioning = () => !!kitAsk('K4FreeMode', 'isTransitioning');
const kitSideScreen = () => !!kitAsk('K4SideScreen', 'isActive');
const kitSetupOpen = () => !!kitAsk('K4Setup', 'isOpen');
const kitTweenShowing = () => !!kitAsk('K4Tween', 'isShowing');
const kitBarsDragging = () => !!kitAsk('K4FloatingBars', 'isDragging');
const kitSelectOpen = () => !!kitAsk('UISelect', 'isOpen');
const kitViewerOpen = () => typeof viewerOpen !== 'undefined' && !!viewerOpen;
const kitRailHides = (kind) => !!kitAsk('K4WorkspaceStackRail', 'isHidden', kind);
function kitPopupLockOn() {
  const lock = document.getElementById('popupLock');
  return !!lock && (lock.classList.contains('on') || lock.classList.contains('show'));
}
function kitDepth(count) {
  return typeof stackVisibleDepth === 'function' ? stackVisibleDepth(count) : K4HoverIntent.stackVisibleDepth(count);
}
function kitStep() { return typeof STEP === 'number' && STEP > 0 ? STEP : K4HoverIntent.C.STEP; }
function kitPanelPinHit(x, y) {
  if (typeof panelPinHit === 'function') { try { return !!panelPinHit(x, y); } catch (_) { return false; } }
  return false;
}
function kitPanelPins() {
  if (typeof panelPins === 'function') { try { return Array.from(panelPins() || []); } catch (_) { return []; } }
  return [];
}
function kitColorMenuHit(x, y) {
  if (typeof colorMenuHit === 'function') { try { return !!colorMenuHit(x, y); } catch (_) { return false; } }
  return false;
}
function kitColorMenuOpen() {
  if (typeof colorMenu === 'undefined' || !colorMenu) return false;
  const panel = colorMenu.panel || colorMenu.el || colorMenu;
  return panel.isConnected !== false;
}
const kitTasksEl = () => document.getElementById('tasks');
const kitErrorsEl = () => document.getElementById('errors');
function kitShown(node) { return !!node && node.classList.contains('show'); }

function hitRect(x, y, node, padX, padY) {
  return !!node && K4HoverIntent.hit(x, y, kitRect(node), padX || 0, padY || 0);
}
function rectDist(x, y, node) { return K4HoverIntent.dist(x, y, kitRect(node)); }

function topTaskEl() {
  const host = kitTasksEl();
  if (!host) return null;
  const list = Array.from(host.querySelectorAll('.task:not(.leaving)'));
  if (!list.length) return null;
  const index = typeof tcur === 'number' && tcur >= 0 ? tcur : 0;
  return list[Math.min(index, list.length - 1)];
}

// True while the tool strip covers the detail and the point lies on it (the strip's rounded
// edge and handle sit just outside the detail's box). Non-finite coordinates count as
// covered: rather lose one page turn than let a slider drag in the strip switch cards.
function toolStripCovers(x, y) {
  if (!document.body || !document.body.classList.contains('k4tw-covering')) return false;
  if (!Number.isFinite(x) || !Number.isFinite(y)) return true;
  return hitRect(x, y, detailEl, 8, 8);
}

// ── Panel drag ────────────────────────────────────────────────────────────────────────
let kitWindowDragging = false;
function kitConsume(e) { e.preventDefault(); e.stopPropagation(); }
function kitStartWindowDrag(e, card) {
  kitConsume(e);
  kitWindowDragging = true;
  if (card) card.classList.add('is-dragging');
  Promise.resolve().then(() => uiwin.dragStart()).catch(() => {});
}
function kitEndWindowDrag() {
  if (!kitWindowDragging) return;
  kitWindowDragging = false;
  for (const c of cards) c.classList.remove('is-dragging');
  Promise.resolve().then(() => uiwin.dragEnd()).catch(() => {});
  // The window moved: the stacks beside the cards are placed anew.
  if (typeof updateStackPositions === 'function') { try { updateStackPositions(); } catch (_) {} }
}
if (window.uiwin) {
  document.addEventListener('mousedown', (e) => {
    const t = e.target;
    if (!t || typeof t.closest !== 'function') return;
    if (t.closest('[data-collapse-toggle]')) return;
    if (t.closest('[data-dragbar]')) {
      if (kitFreeActive()) return;
      kitStartWindowDrag(e, null);
      return;
    }
    // A collapsed panel is dragged by its whole (current) card.
    if (isCollapsed && e.button === 0) {
      const card = t.closest('.block-card');
      if (card && card === cards[cur]) kitStartWindowDrag(e, card);
    }
  }, true);
  window.addEventListener('mouseup', kitEndWindowDrag, true);
  window.addEventListener('blur', kitEndWindowDrag);
}

// ── Click-through ─────────────────────────────────────────────────────────────────────
// The page sends the state it wants every time and keeps no copy: other paths of the shell
// (free-mode watchdog, full-screen curtain, setup window) change it too, and a private copy
// would go stale and swallow the next request.
function setIgnore(on) {
  if (!window.uiwin || typeof uiwin.setIgnoreMouse !== 'function') return;
  if (kitSetupOpen() || kitWindowDragging || kitFreeDragging() || kitBarsDragging()) return;
  // The pointer often leaves the strip while its handle is dragged; passing input through
  // then would drop the handle onto Photoshop.
  const body = document.body;
  if (body && (body.classList.contains('k4tw-resizing') || body.classList.contains('k4tw-dragging'))) return;
  // The large preview box is interface the user works with; click-through would send it the
  // synthetic mouse-leave that closes it.
  const wanted = on && kitTweenShowing() ? false : !!on;
  Promise.resolve().then(() => uiwin.setIgnoreMouse(wanted)).catch(() => {});
}

function kitErrorsHit(x, y) {
  const errors = kitErrorsEl();
  if (!errors || kitRailHides('errors')) return false;
  for (const c of errors.querySelectorAll('.error-card')) if (hitRect(x, y, c, 0, 20)) return true;
  for (const d of errors.querySelectorAll('.error-detail.show')) if (hitRect(x, y, d, 0, 20)) return true;
  return false;
}
function kitRefsEl() {
  const refs = document.getElementById('refs');
  if (!refs || refs.hidden || kitRailHides('errors')) return null;
  return refs;
}
function kitRefsRects() {
  const refs = kitRefsEl();
  if (!refs) return [];
  const out = [];
  const card = refs.querySelector('.ref-card');
  const panel = refs.querySelector('.ref-panel.show');
  const cr = kitRect(card), pr = kitRect(panel);
  if (cr) out.push(K4HoverIntent.pad(cr, 0, 20));
  if (pr) out.push(K4HoverIntent.pad(pr, 0, 20));
  for (const del of refs.querySelectorAll('.rc-del')) { const r = kitRect(del); if (r) out.push(K4HoverIntent.pad(r, 0, 20)); }
  // The joined box covers the 40-pixel gap between card and panel.
  if (cr && pr) out.push(K4HoverIntent.join(cr, pr, 2, 20));
  return out;
}
function kitTaskRects() {
  const task = topTaskEl();
  if (!task || kitRailHides('tasks')) return [];
  const out = [];
  const tr = kitRect(task);
  if (tr) out.push(K4HoverIntent.pad(tr, 0, 20));
  // The strip is never display none, only transparent: "show" must be required.
  const strip = task.querySelector('.task-preview.show');
  const sr = kitRect(strip);
  if (sr) {
    out.push(K4HoverIntent.pad(sr, 0, 20));
    const boxEl = document.querySelector('.tween-box.show');
    const br = kitRect(boxEl);
    if (br) out.push(K4HoverIntent.join(sr, br, 2, 20));
    if (tr && sr[0] >= tr[2]) {
      const top = Math.max(tr[1], sr[1]) - 20, bottom = Math.min(tr[3], sr[3]) + 20;
      if (bottom > top) out.push([tr[2], top, sr[0], bottom]);
    }
  }
  return out;
}
const kitInAny = (x, y, rects) => rects.some((r) => K4HoverIntent.hit(x, y, r));

function kitToolFocusRects() {
  const out = [];
  if (kitShown(detailEl)) { const r = kitRect(detailEl); if (r) out.push(K4HoverIntent.pad(r, 0, 20)); }
  for (const pin of kitPanelPins()) { const r = kitRect(pin); if (r) out.push(K4HoverIntent.pad(r, 4, 4)); }
  const errors = kitErrorsEl();
  if (errors && !errors.classList.contains('k4tw-yielded') && !kitRailHides('errors')) {
    for (const c of errors.querySelectorAll('.error-card')) { const r = kitRect(c); if (r) out.push(K4HoverIntent.pad(r, 0, 20)); }
    for (const d of errors.querySelectorAll('.error-detail.show')) { const r = kitRect(d); if (r) out.push(K4HoverIntent.pad(r, 0, 20)); }
    for (const h of errors.querySelectorAll('.free-stack-handle')) { const r = kitRect(h); if (r) out.push(r); }
  }
  const refs = kitRefsEl();
  if (refs && !refs.closest('.k4tw-yielded')) {
    for (const sel of ['.ref-card', '.ref-panel.show', '.rc-del']) {
      for (const n of refs.querySelectorAll(sel)) { const r = kitRect(n); if (r) out.push(K4HoverIntent.pad(r, 0, 20)); }
    }
  }
  return out;
}

function kitPileBand() {
  return K4HoverIntent.pileBand(kitRect(stackEl), layoutVisibleIndices().length, kitStep());
}

function overUI(x, y) {
  if (kitSideScreen()) return true;
  if (kitPopupLockOn()) return true;
  if (k4OverlayOpen()) return true;
  if (hitRect(x, y, document.querySelector('.perf-panel:not([hidden])'), 0, PAD_Y)) return true;
  if (hitRect(x, y, document.querySelector('.posterboard'))) return true;
  if (kitSetupOpen()) return true;
  if (kitColorMenuHit(x, y)) return true;
  if (kitFreeCompact()) {
    // Floating bars, navigation and badges are hidden in the small square and must not
    // block Photoshop where they used to be.
    if (kitSelectOpen() || kitViewerOpen()) return true;
    return !!kitAsk('K4FreeMode', 'hitTest', x, y);
  }
  if (kitAsk('K4FloatingBars', 'hitTest', x, y)) return true;
  if (hitRect(x, y, document.getElementById('k4PrimaryNav'))) return true;
  if (hitRect(x, y, document.querySelector('.planner-attention:not([hidden])'))) return true;
  if (kitSelectOpen() || kitViewerOpen()) return true;
  if (document.body && document.body.classList.contains('k4tw-focus')) return kitInAny(x, y, kitToolFocusRects());
  if (kitFreeActive()) return !!kitAsk('K4FreeMode', 'hitTest', x, y);
  const card = cards[cur];
  if (isCollapsed) return hitRect(x, y, card, 0, PAD_Y);
  if (hitRect(x, y, card, 0, PAD_Y)) return true;
  const band = kitPileBand();
  if (band && K4HoverIntent.hit(x, y, band)) return true;
  if (kitShown(zonesEl) && hitRect(x, y, zonesEl, 0, 20)) return true;
  if (kitShown(detailEl) && hitRect(x, y, detailEl, 0, 20)) return true;
  if (kitPanelPinHit(x, y)) return true;
  if (kitErrorsHit(x, y)) return true;
  if (kitInAny(x, y, kitRefsRects())) return true;
  const task = topTaskEl();
  if (task && !kitRailHides('tasks')) {
    if (kitInAny(x, y, kitTaskRects())) return true;
    if (kitAsk('K4Tween', 'boxHit', x, y)) return true;
  }
  return false;
}

const ALL_SHAPE = Object.freeze({ all: true });
function uiHitShape() {
  if (kitSideScreen()) return ALL_SHAPE;
  if (kitWindowDragging || kitFreeDragging() || kitBarsDragging()) return ALL_SHAPE;
  if (kitPopupLockOn() || k4OverlayOpen() || kitSetupOpen()) return ALL_SHAPE;
  if (kitColorMenuOpen()) return ALL_SHAPE;
  const list = [];
  const perf = kitRect(document.querySelector('.perf-panel:not([hidden])'));
  if (perf) list.push(K4HoverIntent.pad(perf, 0, 20));
  const poster = kitRect(document.querySelector('.posterboard'));
  if (poster) list.push(poster);
  if (kitTweenShowing()) return ALL_SHAPE;
  if (kitFreeCompact()) {
    if (kitSelectOpen() || kitViewerOpen()) return ALL_SHAPE;
    const rects = kitAsk('K4FreeMode', 'rects');
    if (!Array.isArray(rects)) return ALL_SHAPE;
    return { rects: list.concat(rects) };
  }
  const bars = window.K4FloatingBars ? kitAsk('K4FloatingBars', 'rects') : [];
  if (!Array.isArray(bars)) return ALL_SHAPE;
  list.push(...bars);
  const nav = kitRect(document.getElementById('k4PrimaryNav'));
  if (nav) list.push(nav);
  const badge = kitRect(document.querySelector('.planner-attention:not([hidden])'));
  if (badge) list.push(badge);
  if (kitSelectOpen() || kitViewerOpen()) return ALL_SHAPE;
  if (document.body && document.body.classList.contains('k4tw-focus')) return { rects: list.concat(kitToolFocusRects()) };
  if (kitFreeActive()) {
    const rects = kitAsk('K4FreeMode', 'rects');
    if (!Array.isArray(rects)) return ALL_SHAPE;
    return { rects: list.concat(rects) };
  }
  const cardRect = kitRect(cards[cur]);
  if (isCollapsed) {
    if (cardRect) list.push(K4HoverIntent.pad(cardRect, 0, 20));
    return { rects: list };
  }
  if (cardRect) list.push(K4HoverIntent.pad(cardRect, 0, 20));
  const band = kitPileBand();
  if (band) list.push(band);
  if (kitShown(zonesEl)) { const r = kitRect(zonesEl); if (r) list.push(K4HoverIntent.pad(r, 0, 20)); }
  if (kitShown(detailEl)) { const r = kitRect(detailEl); if (r) list.push(K4HoverIntent.pad(r, 0, 20)); }
  for (const pin of kitPanelPins()) { const r = kitRect(pin); if (r) list.push(K4HoverIntent.pad(r, 4, 4)); }
  const errors = kitErrorsEl();
  if (errors && !kitRailHides('errors')) {
    for (const c of errors.querySelectorAll('.error-card')) { const r = kitRect(c); if (r) list.push(K4HoverIntent.pad(r, 0, 20)); }
    for (const d of errors.querySelectorAll('.error-detail.show')) { const r = kitRect(d); if (r) list.push(K4HoverIntent.pad(r, 0, 20)); }
  }
  list.push(...kitRefsRects());
  list.push(...kitTaskRects());
  return { rects: list };
}
window.__uiHitTest = (x, y) => { try { return overUI(Number(x), Number(y)); } catch (_) { return true; } };
window.__uiHitShape = () => uiHitShape();

// ── Per-frame hit test ────────────────────────────────────────────────────────────────
// Movements come up to 120 times a second and the screen shows 60: one test per frame, at
// the latest coordinates, reading layout only.
const kitHitFrame = { requested: false, x: 0, y: 0 };
if (window.uiwin) {
  document.addEventListener('mousemove', (e) => {
    kitHitFrame.x = e.clientX;
    kitHitFrame.y = e.clientY;
    if (kitHitFrame.requested) return;
    kitHitFrame.requested = true;
    requestAnimationFrame(() => {
      kitHitFrame.requested = false;
      let over = true;
      try { over = overUI(kitHitFrame.x, kitHitFrame.y); } catch (_) { /* take input when unsure */ }
      setIgnore(!over);
    });
  }, { passive: true });
  // The transparent window may get no movement during start-up; starting in click-through
  // would leave the page dead.
  setIgnore(false);
}

// ── Input-guard heartbeat ─────────────────────────────────────────────────────────────
const kitBeat = { shape: '', drop: '' };
function kitDropRects() {
  const out = [];
  for (const n of document.querySelectorAll('[data-k4-drop]')) { const r = kitRect(n); if (r) out.push(r); }
  return out;
}
function kitBuildBeat() {
  const hidden = document.visibilityState === 'hidden' || !!document.hidden;
  const dpr = Number(window.devicePixelRatio) > 0 ? Number(window.devicePixelRatio) : 1;
  const payload = { hidden, dpr };
  // While the page is still being parsed nothing of it has been laid out: measuring it then made
  // the engine lay out the half-built page on the spot, whenever the parse outlasted a period.
  // The beat still says the page is alive; the shape and drop list follow once it is parsed.
  if (!hidden && document.readyState !== 'loading') {
    const shapeText = JSON.stringify(uiHitShape());
    if (shapeText !== kitBeat.shape) { kitBeat.shape = shapeText; payload.shape = JSON.parse(shapeText); }
    const drop = kitDropRects();
    const dropText = JSON.stringify(drop);
    if (dropText !== kitBeat.drop) { kitBeat.drop = dropText; payload.drop = drop; }
  }
  return payload;
}
function kitSendBeat() {
  let payload;
  try { payload = kitBuildBeat(); } catch (_) { return; } // the next period tries again
  Promise.resolve().then(() => uiwin.inputGuard.beat(payload)).catch(() => {});
}
if (window.uiwin && uiwin.inputGuard && typeof uiwin.inputGuard.beat === 'function') {
  setInterval(kitSendBeat, 250);
  document.addEventListener('visibilitychange', () => {
    // A shape and drop list always follow a return to visibility.
    kitBeat.shape = '';
    kitBeat.drop = '';
    kitSendBeat();
  });
  window.addEventListener('pointerdown', () => { setTimeout(kitSendBeat, 0); }, true);
  window.addEventListener('pointerup', () => { setTimeout(kitSendBeat, 80); }, true);
}
