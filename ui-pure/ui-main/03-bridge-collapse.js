// ui-main/03-bridge-collapse — two sections: the page's Photoshop link client (its half is
// added with the link) and the panel collapse with the stack parameters that the card, task
// and error stacks share. Collapse folds the whole floating panel into a 44 px island so that
// Photoshop is free, and the snapshot taken then makes the unfold bring back exactly what was open.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

// ═══ Link client ═══════════════════════════════════════════════════════════════════
// (added with the Photoshop link)

// ═══ Panel collapse and stack parameters ═══════════════════════════════════════════

const STEP = 34;               // per depth of the card and task stacks; the exposed band of a buried card
const MAX_STACK_VISIBLE = 4;   // deeper cards stay in the rotation, marked stack-overflow-hidden
function stackVisibleDepth(count) { return Math.min(Math.max(0, count) - 1, 3); }

const COLLAPSE_LABEL = { collapsed: '展开面板', expanded: '折叠面板' };
let clpSnapshot = null;

function clpCollapsed() { return typeof isCollapsed !== 'undefined' && !!isCollapsed; }
function clpCards() {
  if (typeof cards !== 'undefined' && cards && typeof cards.length === 'number') return Array.from(cards);
  return Array.from(document.querySelectorAll('#stack .block-card'));
}
function clpCurrentCard() { return clpCards()[typeof cur === 'number' ? cur : 0] || null; }

// Every card gets one darkening layer, once: the stack darkens covered cards instead of
// making them transparent.
clpCards().forEach((card) => {
  if (!card.querySelector(':scope > .bc-dim')) el('div', 'bc-dim', card);
});

function clearTransientGlows() {
  document.querySelectorAll('.edgehint, .zone-edgehint, .task-edgehint, .error-edgehint').forEach((n) => {
    n.classList.remove('recoil');
    n.style.opacity = '0';
    n.style.width = '0';
  });
  document.querySelectorAll('.zone-glow, .zone-bright, .task-glow, .task-bright, .error-glow, .error-bright, .detail-glow, .detail-bright').forEach((n) => {
    n.classList.remove('glow');
    n.style.opacity = '0';
    n.style.width = '0';
  });
}

// The stacks visibly draw back into the island: their collapsed style moves them by this.
function prepareExternalCollapseOffset() {
  const anchor = document.querySelector('.anchor');
  if (!anchor) return;
  const target = anchor.getBoundingClientRect().top + 36;
  for (const id of ['tasks', 'errors']) {
    const node = document.getElementById(id);
    if (!node) continue;
    const r = node.getBoundingClientRect();
    if (!(r.width > 0 || r.height > 0 || node.style.top)) continue;
    node.style.setProperty('--collapse-dy', Math.round(target - r.top) + 'px');
  }
}

function updateCollapsePill() {
  const pill = document.getElementById('collapsePill');
  const card = clpCurrentCard();
  const icon = document.getElementById('collapsePillIcon');
  if (icon) {
    const presets = card && card.dataset.card === 'presets';
    if (presets && window.ICON && typeof ICON.set === 'function') ICON.set(icon, 'person', 15);
    else icon.textContent = '';
  }
  const label = document.getElementById('collapsePillLabel');
  if (label) label.textContent = (card && card.dataset.bglabel) || '面板';
  if (pill) pill.setAttribute('aria-hidden', clpCollapsed() ? 'false' : 'true');
}

function clpCommonTail(collapsed) {
  const anchor = document.querySelector('.anchor');
  if (anchor) anchor.classList.toggle('collapsed', collapsed);
  document.body.classList.toggle('ui-collapsed', collapsed);
  if (!collapsed) {
    for (const id of ['tasks', 'errors']) { const n = document.getElementById(id); if (n) n.style.removeProperty('--collapse-dy'); }
  }
  const text = collapsed ? COLLAPSE_LABEL.collapsed : COLLAPSE_LABEL.expanded;
  const toggles = Array.from(document.querySelectorAll('[data-collapse-toggle]'));
  const pillToggle = document.getElementById('collapsePillToggle');
  if (pillToggle) toggles.push(pillToggle);
  for (const b of toggles) {
    b.textContent = '';
    b.dataset.collapsed = collapsed ? 'true' : 'false';
    b.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
    b.setAttribute('aria-label', text);
    b.title = text;
  }
  updateCollapsePill();
  if (typeof updateStackPositions === 'function') { try { updateStackPositions(); } catch (_) {} }
}

function clpTakeSnapshot() {
  const zonesEl = document.getElementById('zones');
  const detailEl = document.getElementById('detail');
  return {
    cur: typeof cur === 'number' ? cur : 0,
    zoneOpen: !!(zonesEl && zonesEl.classList.contains('show')),
    detailOpen: !!(detailEl && detailEl.classList.contains('show')),
    zoneSel: typeof zoneSel === 'number' ? zoneSel : 0,
    detailUsed: !!detailUsed,
    detailEditing: !!detailEditing,
    taskPreview: document.querySelector('#tasks .task-preview.show'),
    errorDetails: Array.from(document.querySelectorAll('.error-detail.show')),
  };
}

function restoreCollapseSnapshot() {
  const snap = clpSnapshot;
  clpSnapshot = null;
  collapseSnapshot = null;
  if (!snap) return;
  const list = clpCards();
  // Skipped when the card is gone or now hidden; the rest is restored all the same.
  const hidden = (i) => (typeof cardHidden === 'function' ? cardHidden(i) : false);
  if (Number.isInteger(snap.cur) && snap.cur >= 0 && snap.cur < list.length && !hidden(snap.cur)) cur = snap.cur;
  zoneSel = Number.isInteger(snap.zoneSel) ? snap.zoneSel : 0;
  if (typeof setStack === 'function') setStack();
  const zonesEl = document.getElementById('zones');
  const detailEl = document.getElementById('detail');
  if (zonesEl) zonesEl.classList.remove('closing');
  if (detailEl) detailEl.classList.remove('closing');
  if (typeof selectZone === 'function') selectZone(zoneSel); else dzSelectZone(zoneSel);
  if (snap.zoneOpen || snap.detailOpen) {
    fillZonesNow();
    if (zonesEl) zonesEl.classList.add('show');
    zoneOpen = true;
  } else {
    if (zonesEl) zonesEl.classList.remove('show');
    zoneOpen = false;
  }
  if (detailEl) {
    if (snap.detailOpen) {
      // Its content is still in place: the collapse only hid it.
      detailEl.classList.add('show');
      if (typeof updateDetailBg === 'function') updateDetailBg();
    } else {
      detailEl.classList.remove('show');
    }
  }
  detailUsed = snap.detailUsed;
  detailEditing = snap.detailEditing;
  if (snap.taskPreview && snap.taskPreview.isConnected) {
    snap.taskPreview.classList.add('show');
    if (typeof __pv !== 'undefined') __pv = snap.taskPreview;
  }
  for (const d of snap.errorDetails || []) if (d && d.isConnected) d.classList.add('show');
}

function setCollapsed(next) {
  const want = !!next;
  if (want === clpCollapsed()) return;
  if (want) {
    // Side-screen mode is a permanent full layout.
    if (window.K4SideScreen && typeof K4SideScreen.isActive === 'function' && K4SideScreen.isActive()) return;
    // A collapsed panel hides the error stack, and a decision card locks every other
    // control: collapsing now would leave nothing clickable.
    const errors = document.getElementById('errors');
    if (errors && errors.querySelector(':scope > [data-decision]')) {
      if (window.UI && typeof UI.toast === 'function') UI.toast('有一条要你决定的提示还开着，先处理它，再收起面板', 'warn', 3200);
      return;
    }
    isCollapsed = true;
    clpSnapshot = clpTakeSnapshot();
    collapseSnapshot = clpSnapshot;
    prepareExternalCollapseOffset();
    clearTransientGlows();
    // Collapse is the one action that overrides the pins.
    zonesUnpin();
    closeAll();
    if (typeof clearPreview === 'function') { try { clearPreview(); } catch (_) {} }
    clpCommonTail(true);
  } else {
    isCollapsed = false;
    // A fast unfold must not be torn down by the collapse's pending close.
    if (zoneCloseTimer) { clearTimeout(zoneCloseTimer); zoneCloseTimer = null; }
    if (allCloseTimer) { clearTimeout(allCloseTimer); allCloseTimer = null; }
    const zonesEl = document.getElementById('zones');
    const detailEl = document.getElementById('detail');
    if (zonesEl) zonesEl.classList.remove('closing');
    if (detailEl) detailEl.classList.remove('closing');
    if (zonesEl) zonesEl.querySelectorAll('.zone-edgehint').forEach((n) => { n.style.opacity = '0'; n.style.width = '0'; });
    clearTransientGlows();
    clpCommonTail(false);
    restoreCollapseSnapshot();
  }
}
function expandPanel() { setCollapsed(false); }
function toggleCollapsed() { setCollapsed(!clpCollapsed()); }

(function clpWire() {
  // Rectangles read mid-transition are wrong: place the stacks again when the card stack settles.
  const stackEl = document.getElementById('stack');
  if (stackEl) {
    stackEl.addEventListener('transitionend', (e) => {
      if (e.propertyName === 'transform' && typeof updateStackPositions === 'function') { try { updateStackPositions(); } catch (_) {} }
    });
  }
  document.addEventListener('click', (e) => {
    const t = e.target && e.target.closest ? e.target.closest('[data-collapse-toggle], #collapsePillToggle') : null;
    if (!t) return;
    e.preventDefault();
    e.stopPropagation();
    if (t.id === 'collapsePillToggle') setCollapsed(false); else toggleCollapsed();
  }, true);
})();
