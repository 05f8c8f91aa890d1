// ui-main/19-detail-zones — the one level-2 panel (#zones) and the one level-3 detail card
// (#detail) that every main card shares: opening, switching and closing them with their
// 360 ms closing phases, the push glow and recoil light, the L2/L3 pins, the rules that close
// panels on their own (click outside, Esc, loss of focus) and the level-3 filler. Then the
// main page's own hosts of the history reuse, the cloud backup, the assistant panel and the
// agent's app tools,
// configured here. The core page state (cards, cur, zoneSel, zoneOpen, presetZoneKind,
// isCollapsed, ZONE_SETS, selectZone, syncZoneKind, the backgrounds) belongs to earlier
// parts; it is read through the small accessors below so the panels keep working while one
// of those parts is missing; the card navigation is part 17's.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

// Closing animations last 340 ms; cleaning up earlier would cut them off.
const DZ_CLOSE_MS = 360;
const DZ_STAGGER_MS = 26;
const DZ_SHIFT_PX = 44;

let detailUsed = false;       // the L3 was really used (click, scroll, page change, wheel); hover does not count
let detailEditing = false;    // text was typed into the L3: keeps the panels open across a click into Photoshop
let zoneCloseTimer = null;
let allCloseTimer = null;
let zonesOpenedByNav = 0;     // navigation token of an L2 the pointer has not entered yet
let zonesPinned = false;
let detailPinned = false;
let cardRouteOptions = {};    // options of the last navigation; the card architecture reads them
let cardRouteEpoch = 0;       // only the newest navigation may highlight, focus or deliver
let cardNavRequest = 0;       // only the newest request may pass the start checks
let cardNavToken = 0;
let dzLastDetailCard = '';
let dzPinNudgeAt = 0;
let dzZonesPinBtn = null;
let dzDetailPinBtn = null;
let dzPinObserved = false;

// ── Accessors over the core page state ────────────────────────────────────────────
function dzZonesEl() { return document.getElementById('zones'); }
function dzDetailEl() { return document.getElementById('detail'); }
function dzBodyEl() { return document.getElementById('dcBody'); }
function dzCardEls() {
  if (typeof cards !== 'undefined' && cards && typeof cards.length === 'number') return Array.from(cards);
  return Array.from(document.querySelectorAll('#stack .block-card'));
}
function dzCur() { return typeof cur === 'number' && Number.isFinite(cur) ? cur : 0; }
function dzCardIdAt(index) {
  const card = dzCardEls()[index];
  return card ? (card.dataset.card || 'card' + index) : '';
}
function dzCurId() { return dzCardIdAt(dzCur()); }
function dzIndexOfCard(id) { return dzCardEls().findIndex((c) => c.dataset.card === id); }
function dzZoneSel() { return typeof zoneSel === 'number' && Number.isFinite(zoneSel) ? zoneSel : 0; }
function dzPresetKind() { return typeof presetZoneKind === 'string' ? presetZoneKind : 'list'; }
function dzCollapsed() { return typeof isCollapsed !== 'undefined' && !!isCollapsed; }
function dzCardHidden(index) { return typeof cardHidden === 'function' ? !!cardHidden(index) : false; }
function dzRoleHidden(index) {
  return typeof roleHidden !== 'undefined' && roleHidden && typeof roleHidden.has === 'function' && roleHidden.has(index);
}
function dzRegistryEntry(id) {
  const reg = window.K4CardRegistry;
  if (!reg || typeof reg.byId !== 'function') return null;
  const map = reg.byId();
  return Object.prototype.hasOwnProperty.call(map, id) ? map[id] : null;
}
function dzIsBigZoneCard(id) { const e = dzRegistryEntry(id); return !!e && e.levels === 'main-bigzone'; }
// The zone rows [icon, name, subtitle, slot] of a card: the main page's table, else the registry.
function dzZoneRows(index) {
  if (typeof ZONE_SETS !== 'undefined' && Array.isArray(ZONE_SETS) && Array.isArray(ZONE_SETS[index])) return ZONE_SETS[index];
  const e = dzRegistryEntry(dzCardIdAt(index));
  return e ? e.zones.map((z) => [z.ico, z.name, z.sub, z.slot]) : [];
}
function dzZoneLabel(index, zone) {
  const row = dzZoneRows(index)[zone];
  return row && row[1] ? row[1] : '';
}
function dzSelectZone(index) {
  if (typeof selectZone === 'function') { selectZone(index); return; }
  const n = Number(index);
  zoneSel = Number.isFinite(n) ? n : 0;
  const zonesEl = dzZonesEl();
  if (zonesEl) zonesEl.querySelectorAll('.zone:not(.pzone)').forEach((z) => z.classList.toggle('sel', Number(z.dataset.z) === zoneSel));
}
function dzRestack() { if (typeof setStack === 'function') setStack(); }
function dzZoneBg() { if (typeof updateZoneBg === 'function') updateZoneBg(dzCur()); }
function dzDetailBg() { if (typeof updateDetailBg === 'function') updateDetailBg(); }
function dzSyncKind() {
  if (typeof settingsHideZoneUnlessCurrent === 'function') settingsHideZoneUnlessCurrent();
  if (typeof syncZoneKind === 'function') return syncZoneKind();
  const onPresets = dzCurId() === 'presets';
  const single = dzIsBigZoneCard(dzCurId());
  const rows = dzZoneRows(dzCur());
  const zonesEl = dzZonesEl();
  if (zonesEl) {
    zonesEl.querySelectorAll('.zone:not(.pzone)').forEach((z) => { z.hidden = onPresets || single || !rows[Number(z.dataset.z)]; });
  }
  const list = document.getElementById('presetZone');
  const prompt = document.getElementById('promptZone');
  if (list) list.hidden = !(onPresets && dzPresetKind() === 'list');
  if (prompt) prompt.hidden = !(onPresets && dzPresetKind() === 'prompt');
  return false;
}
function dzToast(text, level, ms) { if (window.UI && typeof UI.toast === 'function') UI.toast(text, level, ms); }
function dzReportLayout(e) {
  const message = e && e.message ? e.message : String(e);
  if (window.ERR && typeof ERR.report === 'function') ERR.report('LAYOUT_FAILED', { message });
  else console.warn('[卡片] ' + message);
}
function dzCloseDropdowns(node) {
  if (node && window.UISelect && typeof UISelect.closeWithin === 'function') { try { UISelect.closeWithin(node); } catch (_) {} }
}
function dzHideLight(node) { if (node) { node.style.opacity = '0'; node.style.width = '0'; } }
function dzCancelCloseTimers() {
  if (zoneCloseTimer) { clearTimeout(zoneCloseTimer); zoneCloseTimer = null; }
  if (allCloseTimer) { clearTimeout(allCloseTimer); allCloseTimer = null; }
}
function dzZeroZoneHints() {
  const zonesEl = dzZonesEl();
  if (zonesEl) zonesEl.querySelectorAll('.zone-edgehint').forEach(dzHideLight);
}
function dzCurEdgeHint() {
  const card = dzCardEls()[dzCur()];
  return card ? card.querySelector('.edgehint') : null;
}
function dzEmbeddedWorkspace() {
  return !!(window.K4Workspaces && typeof K4Workspaces.hasEmbedded === 'function' && K4Workspaces.hasEmbedded());
}
function dzDisposeHistoryView() {
  if (window.K4HistoryLibrary && typeof K4HistoryLibrary.dispose === 'function') { try { K4HistoryLibrary.dispose(); } catch (_) {} }
}

// ── Light ─────────────────────────────────────────────────────────────────────────
// Push glow: 0.9 s for a slow push down to 0.4 s for a fast one.
function pushGlowSeconds() {
  const speed = typeof pushSpeed === 'number' && Number.isFinite(pushSpeed) ? pushSpeed : 0.7;
  const pv = Math.min(2.0, Math.max(0.15, speed));
  const t = (pv - 0.15) / 1.85;
  return 0.9 - Math.pow(t, 1.6) * 0.5;
}
function replayGlow(node, seconds) {
  if (!node) return;
  node.style.animationDuration = seconds + 's';
  node.classList.remove('glow');
  void node.offsetWidth; // a layout read on this one element restarts the animation
  node.classList.add('glow');
}
const DZ_GLOW_CLASSES = ['zone-glow', 'zone-bright', 'task-glow', 'task-bright', 'error-glow', 'error-bright', 'detail-glow', 'detail-bright'];
// An element that comes back from display:none must not replay a finished glow.
document.addEventListener('animationend', (e) => {
  const t = e.target;
  if (t && t.classList && t.classList.contains('glow') && DZ_GLOW_CLASSES.some((c) => t.classList.contains(c))) t.classList.remove('glow');
}, true);

function playRecoil() {
  const hint = dzCurEdgeHint();
  if (!hint) return;
  hint.style.opacity = '';
  hint.style.width = '';
  hint.classList.remove('recoil');
  void hint.offsetWidth;
  hint.classList.add('recoil');
  setTimeout(() => hint.classList.remove('recoil'), 400);
}

// ── Opening ───────────────────────────────────────────────────────────────────────
function openPresetZone(kind, withGlow) {
  const wantKind = kind === 'prompt' ? 'prompt' : 'list';
  const zonesEl = dzZonesEl();
  if (!zonesEl) return;
  const presets = dzIndexOfCard('presets');
  if (presets < 0) return;
  if (dzCur() !== presets) { cur = presets; dzRestack(); dzZoneBg(); }
  const wasOpen = zonesEl.classList.contains('show');
  const sameKind = wasOpen && dzPresetKind() === wantKind;
  const switching = wasOpen && !sameKind;
  presetZoneKind = wantKind;
  dzSyncKind();
  dzDetailBg();
  dzCancelCloseTimers();
  const detailEl = dzDetailEl();
  if (switching && detailEl && detailEl.classList.contains('show')) {
    // The open L3 belonged to the other kind.
    detailEl.classList.remove('show', 'closing');
    detailUsed = false;
  }
  zoneOpen = true;
  zonesEl.classList.remove('closing');
  zonesEl.classList.add('show');
  const ui = window.PRESETUI;
  if (ui) {
    try {
      if (wantKind === 'list' && typeof ui.fillZone === 'function') ui.fillZone();
      if (wantKind === 'prompt' && typeof ui.fillPromptZone === 'function') ui.fillPromptZone();
    } catch (e) { console.warn('[预设] 二级没填上：' + (e && e.message ? e.message : e)); }
  }
  dzHideLight(dzCurEdgeHint());
  if (!sameKind) {
    const target = document.getElementById(wantKind === 'prompt' ? 'promptZone' : 'presetZone');
    const seconds = withGlow ? pushGlowSeconds() : 0.6;
    if (target) { replayGlow(target.querySelector('.zone-glow'), seconds); replayGlow(target.querySelector('.zone-bright'), seconds); }
  }
  if (wantKind === 'list' && ui && typeof ui.measureList === 'function') {
    requestAnimationFrame(() => requestAnimationFrame(() => { try { ui.measureList(); } catch (_) {} }));
  }
}

function openDetail(withGlow) {
  setTimeout(zonesPinSync, 0);
  const detailEl = dzDetailEl();
  const zonesEl = dzZonesEl();
  if (!detailEl) return;
  const reg = window.K4CardRegistry;
  // Single big-zone cards never show an L3, whatever gesture asked.
  if (!reg || typeof reg.hasDetail !== 'function' || !reg.hasDetail(dzCurId())) {
    detailEl.classList.remove('show', 'closing');
    return;
  }
  // The L2 is the title of the L3: a pending L2 clean-up would remove it 360 ms later.
  dzCancelCloseTimers();
  if (zonesEl) { zonesEl.classList.remove('closing'); zonesEl.classList.add('show'); }
  zoneOpen = true;
  const wasOpen = detailEl.classList.contains('show');
  detailEl.classList.remove('closing');
  detailEl.classList.add('show');
  detailUsed = false;
  dzDetailBg();
  dzHideLight(dzCurEdgeHint());
  dzZeroZoneHints();
  if (withGlow) {
    const seconds = pushGlowSeconds();
    replayGlow(detailEl.querySelector('.detail-glow'), seconds);
    replayGlow(detailEl.querySelector('.detail-bright'), seconds);
  }
  if (wasOpen) syncDetailToZone();
  else fillDetailBody(false, 0);
}

function syncDetailToZone(dir) {
  const d = Number.isFinite(dir) && dir !== 0 ? dir : (typeof lastDir === 'number' ? lastDir : 1);
  fillDetailBody(true, d);
}

// ── Closing ───────────────────────────────────────────────────────────────────────
function closeZones() {
  if (zonesPinHolds()) return;
  dzReleasePins();
  zonesOpenedByNav = 0;
  const zonesEl = dzZonesEl();
  dzCloseDropdowns(zonesEl);
  const cleanUp = () => {
    zoneCloseTimer = null;
    if (zonesEl) zonesEl.classList.remove('show', 'closing');
    zoneOpen = false;
    dzZeroZoneHints();
  };
  if (zonesEl && zonesEl.classList.contains('show')) {
    zonesEl.classList.remove('show');
    zonesEl.classList.add('closing');
    playRecoil();
    if (zoneCloseTimer) clearTimeout(zoneCloseTimer);
    zoneCloseTimer = setTimeout(cleanUp, DZ_CLOSE_MS);
  } else {
    cleanUp();
  }
}

function closeAll() {
  const zonesEl = dzZonesEl();
  const detailEl = dzDetailEl();
  if (zonesPinHolds()) {
    if (!detailPinHolds()) closeDetailOnly();
    zonesPinNudge();
    return;
  }
  if (dzEmbeddedWorkspace()) {
    Promise.resolve()
      .then(() => K4Workspaces.requestCloseAll())
      .then((ok) => { if (ok) closeAll(); }, dzReportLayout);
    return;
  }
  zonesOpenedByNav = 0;
  dzReleasePins();
  dzDisposeHistoryView();
  dzCloseDropdowns(zonesEl);
  dzCloseDropdowns(detailEl);
  dzCancelCloseTimers();
  const cleanUp = () => {
    allCloseTimer = null;
    if (zonesEl) zonesEl.classList.remove('show', 'closing');
    if (detailEl) detailEl.classList.remove('show', 'closing');
    if (zonesEl) zonesEl.querySelectorAll('.zone.sel').forEach((z) => z.classList.remove('sel'));
    zoneOpen = false;
    detailUsed = false;
    detailEditing = false;
    dzZeroZoneHints();
  };
  const shown = (zonesEl && zonesEl.classList.contains('show')) || (detailEl && detailEl.classList.contains('show'));
  if (shown) {
    for (const node of [zonesEl, detailEl]) if (node) { node.classList.remove('show'); node.classList.add('closing'); }
    playRecoil();
    allCloseTimer = setTimeout(cleanUp, DZ_CLOSE_MS);
  } else {
    cleanUp();
  }
}

function closeDetailOnly() {
  const detailEl = dzDetailEl();
  if (detailPinHolds() || !detailEl || !detailEl.classList.contains('show')) return;
  dzCloseDropdowns(detailEl);
  detailEl.classList.remove('show');
  detailEl.classList.add('closing');
  detailUsed = false;
  detailEditing = false;
  setTimeout(() => { if (!detailEl.classList.contains('show')) detailEl.classList.remove('closing'); }, DZ_CLOSE_MS);
  zonesPinSync();
}

// Closes and empties the L3 of a card that has none, so old content never reappears when
// another card opens its L3. The records host has its own version; this one stands in for it.
// The records part's own closer comes here; calling it back would recurse until the stack ran out.
function dzCloseAndEmptyDetail() {
  dzDisposeHistoryView();
  const detailEl = dzDetailEl();
  if (detailEl) detailEl.classList.remove('show', 'closing');
  detailUsed = false;
  const body = dzBodyEl();
  if (body) {
    if (window.K4CardArchitecture && typeof K4CardArchitecture.reset === 'function') K4CardArchitecture.reset(body);
    else body.textContent = '';
  }
}

// ── Zone labels ───────────────────────────────────────────────────────────────────
function dzWriteZoneLabels() {
  const zonesEl = dzZonesEl();
  if (!zonesEl) return;
  const rows = dzZoneRows(dzCur());
  zonesEl.querySelectorAll('.zone:not(.pzone)').forEach((z) => {
    const row = rows[Number(z.dataset.z)];
    if (!row) return;
    const ic = z.querySelector('.z-ic');
    if (ic) { if (typeof setZoneIcon === 'function') setZoneIcon(ic, row[0]); else ic.textContent = ''; }
    const name = z.querySelector('.z-name');
    if (name) name.textContent = row[1] || '';
    const sub = z.querySelector('.z-sub');
    if (sub) sub.textContent = row[2] || '';
  });
}

function dzFillPresetZone() {
  const ui = window.PRESETUI;
  if (!ui) return;
  try {
    if (dzPresetKind() === 'prompt') { if (typeof ui.fillPromptZone === 'function') ui.fillPromptZone(); }
    else if (typeof ui.fillZone === 'function') ui.fillZone();
  } catch (e) { console.warn('[预设] 二级没填上：' + (e && e.message ? e.message : e)); }
}

function fillZonesNow() {
  dzSyncKind();
  const id = dzCurId();
  if (id === 'presets') { dzFillPresetZone(); return; }
  if (id === 'history') { if (typeof recordsCardReload === 'function') recordsCardReload(); return; }
  if (dzIsBigZoneCard(id)) return; // their hosts fill them
  dzWriteZoneLabels();
}

function syncZonesToCard(dir) {
  const d = Number.isFinite(dir) && dir !== 0 ? dir : (typeof lastDir === 'number' ? lastDir : 1);
  const kindChanged = !!dzSyncKind();
  const id = dzCurId();
  const detailEl = dzDetailEl();
  const refillDetail = () => setTimeout(() => { if (detailEl && detailEl.classList.contains('show')) fillDetailBody(true, d); }, 120);
  if (id === 'history') { dzCloseAndEmptyDetail(); return; }
  if (id === 'presets') {
    const inner = document.querySelector(dzPresetKind() === 'prompt' ? '#promptZone .qz-body' : '#presetZone .pz-body');
    if (typeof slideZoneBody === 'function' && inner) slideZoneBody(inner, dzFillPresetZone, d, kindChanged);
    else dzFillPresetZone();
    refillDetail();
    return;
  }
  if (dzIsBigZoneCard(id)) return;
  const out = d > 0 ? -DZ_SHIFT_PX : DZ_SHIFT_PX;
  const zonesEl = dzZonesEl();
  const bodies = zonesEl ? Array.from(zonesEl.querySelectorAll('.zone:not(.pzone)')) : [];
  if (kindChanged) {
    dzWriteZoneLabels();
    bodies.forEach((z) => {
      const b = z.querySelector('.z-body');
      if (!b) return;
      b.style.transition = 'none';
      b.style.transform = 'translateX(' + (-out) + 'px)';
      b.style.opacity = '0';
      setTimeout(() => {
        b.style.transition = 'transform 0.18s, opacity 0.15s';
        b.style.transform = 'translateX(0)';
        b.style.opacity = '1';
      }, Number(z.dataset.z) * DZ_STAGGER_MS);
    });
  } else {
    const rows = dzZoneRows(dzCur());
    bodies.forEach((z) => {
      const b = z.querySelector('.z-body');
      if (!b) return;
      const i = Number(z.dataset.z);
      setTimeout(() => {
        b.style.transition = 'transform 0.15s, opacity 0.15s';
        b.style.transform = 'translateX(' + out + 'px)';
        b.style.opacity = '0';
        setTimeout(() => {
          const row = rows[i];
          if (row) {
            const ic = z.querySelector('.z-ic');
            if (ic && typeof setZoneIcon === 'function') setZoneIcon(ic, row[0]);
            const name = z.querySelector('.z-name');
            if (name) name.textContent = row[1] || '';
            const sub = z.querySelector('.z-sub');
            if (sub) sub.textContent = row[2] || '';
          }
          b.style.transition = 'none';
          b.style.transform = 'translateX(' + (-out) + 'px)';
          requestAnimationFrame(() => {
            b.style.transition = 'transform 0.18s, opacity 0.18s';
            b.style.transform = 'translateX(0)';
            b.style.opacity = '1';
          });
        }, 150);
      }, i * DZ_STAGGER_MS);
    });
  }
  refillDetail();
}

// ── The level-3 filler ────────────────────────────────────────────────────────────
function dzDetailTitle(text) {
  const name = document.querySelector('#detail .dc-name');
  if (name) name.textContent = text;
}

function dzNotConnected(body, text) {
  body.textContent = '';
  const box = el('div', 'k4-card-missing settings-note', body);
  box.setAttribute('role', 'status');
  el('p', '', box, text);
  el('p', 'k4-card-missing-hint', box, '新卡要先在 cards/ 里写好 card-<id>.js 并向 K4CardManager 登记（写法见 cards/_CONTRACT.md），再把它排进主页面。');
}

// Writes the L3 of a card that the card manager renders (projects, debug), through the
// level-3 slide when the page has it.
function fillArchitectureDetail(animate, dir) {
  const body = dzBodyEl();
  if (!body) return;
  const id = dzCurId();
  const zone = dzZoneSel();
  const write = () => {
    dzDetailTitle(dzZoneLabel(dzCur(), zone));
    if (window.K4CardManager && typeof K4CardManager.mount === 'function') K4CardManager.mount(id, body, zone);
    else if (window.K4CardArchitecture && typeof K4CardArchitecture[id] === 'function') K4CardArchitecture[id](body, zone);
    else dzNotConnected(body, '这张卡还没有接入详情渲染器（' + id + '）。');
  };
  if (typeof specialDetailFill === 'function') specialDetailFill(write, animate, dir);
  else write();
}

function fillDetailBody(animate, dir) {
  const body = dzBodyEl();
  if (!body) return;
  const index = dzCur();
  const id = dzCurId();
  const zone = dzZoneSel();
  if (dzLastDetailCard === 'history' && id !== 'history') dzDisposeHistoryView();
  dzLastDetailCard = id;
  const key = index + ':' + zone;
  if (body.dataset.cardRoute === key) return;
  const arch = window.K4CardArchitecture;
  if (arch && typeof arch.prepareDetail === 'function') arch.prepareDetail(body, key);
  else body.dataset.cardRoute = key;

  if (id === 'assistant') {
    const detailEl = dzDetailEl();
    if (detailEl) detailEl.classList.remove('show', 'closing');
    return;
  }
  if (id === 'feedback' || id === 'community' || id === 'midjourney' || id === 'teach') { dzCloseAndEmptyDetail(); return; }

  const projects = dzIndexOfCard('projects');
  if (projects >= 0 && index >= projects) { fillArchitectureDetail(animate, dir); return; }

  if (id === 'generation') {
    const detailEl = dzDetailEl();
    if (detailEl) detailEl.classList.remove('show', 'closing');
    return;
  }
  if (id === 'presets') {
    if (window.PRESETUI && typeof PRESETUI.fillDetail === 'function') PRESETUI.fillDetail(animate, dir);
    else dzNotConnected(body, '预设系统没加载起来（preset-ui）。看一眼控制台。');
    return;
  }
  if (id === 'engines') {
    if (typeof closeEnginesDetail === 'function') closeEnginesDetail(); else dzCloseAndEmptyDetail();
    return;
  }
  if (id === 'history') { dzCloseAndEmptyDetail(); return; }
  if (id === 'settings') {
    if (typeof fillSettingsDetail === 'function') { fillSettingsDetail(animate, dir); return; }
    dzDetailTitle(dzZoneLabel(index, zone) || '设置');
    if (window.K4Format && typeof K4Format.skeletonHtml === 'function') body.innerHTML = K4Format.skeletonHtml(6);
    else { body.textContent = ''; el('p', 'settings-note', body, '设置页加载中，请稍候。'); }
    return;
  }
  // Never a placeholder page that looks usable.
  dzDetailTitle(dzZoneLabel(index, zone) || '主卡 ' + index);
  dzNotConnected(body, '这张卡还没有接入详情渲染器（主卡 ' + index + ' / 分区 ' + zone + '）。');
}

// ── Pins ──────────────────────────────────────────────────────────────────────────
const DZ_PIN_TITLES = {
  zonesOn: '二级已钉住：不会自动收起，这一组卡也不能滚动切换。再点一下松开（Esc 也行）',
  zonesOff: '钉住这个二级面板（钉住后这一组卡不能滚动切换）',
  detailLocked: '先钉住二级面板，才能钉三级',
  detailOn: '三级已钉住：不会自动收起。再点一下松开',
  detailOff: '钉住这个三级面板，不让它自动收起',
};
function dzPinsEnabled() {
  return typeof settingsRuntime !== 'undefined' && !!settingsRuntime && settingsRuntime.zonePinEnabled === true;
}
function zonesPinHolds() {
  const zonesEl = dzZonesEl();
  return zonesPinned && dzPinsEnabled() && !!zonesEl && zonesEl.classList.contains('show');
}
function detailPinHolds() {
  const detailEl = dzDetailEl();
  return detailPinned && zonesPinHolds() && !!detailEl && detailEl.classList.contains('show');
}
function zonesPinNudge() {
  const now = Date.now();
  if (now - dzPinNudgeAt < 3000) return;
  dzPinNudgeAt = now;
  dzToast('二级面板钉着呢：先点图钉松开（或按 Esc），再换别的卡', 'info', 2600);
}
function dzReleasePins() {
  if (!zonesPinned && !detailPinned) return;
  zonesPinned = false;
  detailPinned = false;
  zonesPinSync();
}
function zonesUnpin() { dzReleasePins(); }

function dzMakePin(className, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  if (window.ICON && typeof ICON.set === 'function') ICON.set(b, 'pin', 14); else b.textContent = '📌';
  b.addEventListener('mousedown', (e) => e.stopPropagation());
  b.addEventListener('click', (e) => { e.preventDefault(); e.stopPropagation(); onClick(); });
  return b;
}

function dzToggleZonesPin() {
  zonesPinned = !zonesPinned;
  if (!zonesPinned) detailPinned = false;
  zonesPinSync();
}
function dzToggleDetailPin() {
  if (!zonesPinned) { dzToast('先钉住二级面板，才能钉三级', 'info', 2400); return; }
  detailPinned = !detailPinned;
  zonesPinSync();
}

function placeDetailPin() {
  const detailEl = dzDetailEl();
  const b = dzDetailPinBtn;
  if (!detailEl || !b) return;
  const shown = dzPinsEnabled() && detailEl.classList.contains('show');
  b.hidden = !shown;
  if (!shown) return;
  b.style.position = 'absolute';
  b.style.left = (detailEl.offsetLeft + detailEl.offsetWidth) + 'px';
  b.style.top = detailEl.offsetTop + 'px';
  const z = parseInt(getComputedStyle(detailEl).zIndex, 10);
  b.style.zIndex = String(Number.isFinite(z) ? z + 1 : 40);
}

function zonesPinSync() {
  const zonesEl = dzZonesEl();
  const detailEl = dzDetailEl();
  if (!zonesEl || !detailEl) return;
  const enabled = dzPinsEnabled();
  if (!enabled) { zonesPinned = false; detailPinned = false; }
  if (!enabled && !dzZonesPinBtn) return;
  if (!dzZonesPinBtn) dzZonesPinBtn = dzMakePin('zones-pin', dzToggleZonesPin);
  if (!dzDetailPinBtn) dzDetailPinBtn = dzMakePin('detail-pin', dzToggleDetailPin);
  // Stray copies (a rebuilt panel, a pin that slid into the L3) would answer clicks twice.
  zonesEl.querySelectorAll('.zones-pin').forEach((b) => { if (b !== dzZonesPinBtn) b.remove(); });
  detailEl.querySelectorAll('.zones-pin, .detail-pin').forEach((b) => b.remove());
  const host = detailEl.parentElement;
  if (host) host.querySelectorAll(':scope > .detail-pin').forEach((b) => { if (b !== dzDetailPinBtn) b.remove(); });
  if (dzZonesPinBtn.parentElement !== zonesEl) zonesEl.appendChild(dzZonesPinBtn);
  if (host && dzDetailPinBtn.parentElement !== host) host.insertBefore(dzDetailPinBtn, detailEl.nextSibling);
  const zb = dzZonesPinBtn;
  zb.hidden = !enabled;
  zb.classList.toggle('on', zonesPinned);
  zb.setAttribute('aria-pressed', zonesPinned ? 'true' : 'false');
  const zt = zonesPinned ? DZ_PIN_TITLES.zonesOn : DZ_PIN_TITLES.zonesOff;
  zb.title = zt;
  zb.setAttribute('aria-label', zt);
  const db = dzDetailPinBtn;
  db.classList.toggle('on', detailPinned);
  db.classList.toggle('locked', !zonesPinned);
  db.setAttribute('aria-disabled', zonesPinned ? 'false' : 'true');
  db.setAttribute('aria-pressed', detailPinned ? 'true' : 'false');
  const dt = !zonesPinned ? DZ_PIN_TITLES.detailLocked : (detailPinned ? DZ_PIN_TITLES.detailOn : DZ_PIN_TITLES.detailOff);
  db.title = dt;
  db.setAttribute('aria-label', dt);
  if (!dzPinObserved) {
    dzPinObserved = true;
    // Placed again only on observed changes, never polled per frame.
    if (typeof MutationObserver === 'function') new MutationObserver(placeDetailPin).observe(detailEl, { attributes: true, attributeFilter: ['class', 'style'] });
    if (typeof ResizeObserver === 'function') new ResizeObserver(placeDetailPin).observe(detailEl);
    window.addEventListener('resize', placeDetailPin);
  }
  placeDetailPin();
}

function panelPins() {
  return [dzZonesPinBtn, dzDetailPinBtn].filter((b) => {
    if (!b || b.hidden || !b.isConnected) return false;
    if (b === dzZonesPinBtn) { const z = dzZonesEl(); if (!z || !z.classList.contains('show')) return false; }
    const r = b.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  });
}
function panelPinHit(x, y) {
  return panelPins().some((b) => {
    const r = b.getBoundingClientRect();
    return x >= r.left - 4 && x <= r.right + 4 && y >= r.top - 4 && y <= r.bottom + 4;
  });
}

// ── Automatic closing ─────────────────────────────────────────────────────────────
function dzOverlayOpen() { return typeof k4OverlayOpen === 'function' && !!k4OverlayOpen(); }
function dzWorkbenchOpen() { return !!(window.K4ToolWorkbench && typeof K4ToolWorkbench.isOpen === 'function' && K4ToolWorkbench.isOpen()); }
const DZ_INSIDE = '.block-card, .zones, .detail-card, .k4-primary-nav, .k4-floating-bar';

// The composed path is fixed at dispatch: a handler that rebuilt the clicked node has
// already detached it from its ancestors by the time the event reaches the document.
document.addEventListener('click', (e) => {
  if (dzOverlayOpen() || dzWorkbenchOpen()) return;
  const path = typeof e.composedPath === 'function' ? e.composedPath() : [];
  const inside = path.some((n) => n && n.nodeType === 1 && typeof n.matches === 'function' && n.matches(DZ_INSIDE));
  if (inside) return;
  if (zonesPinHolds()) closeDetailOnly(); else closeAll();
});

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || e.defaultPrevented) return;
  if (dzOverlayOpen()) return;
  if (window.UISelect && typeof UISelect.isOpen === 'function' && UISelect.isOpen()) return;
  if (dzWorkbenchOpen()) { e.preventDefault(); if (typeof K4ToolWorkbench.close === 'function') K4ToolWorkbench.close(); return; }
  if (zonesPinHolds()) { e.preventDefault(); closeAll(); return; }
  if (window.K4NavigationShell && typeof K4NavigationShell.backOnEscape === 'function' && K4NavigationShell.backOnEscape(e)) return;
  closeAll();
});

window.addEventListener('blur', () => {
  // These windows take the focus themselves; their coming up is not the user leaving.
  if (typeof viewerOpen !== 'undefined' && viewerOpen) return;
  if (typeof blockingCount === 'number' && blockingCount > 0) return;
  if (window.K4Setup && typeof K4Setup.isOpen === 'function' && K4Setup.isOpen()) return;
  if (window.K4Workspaces && ((typeof K4Workspaces.hasVisibleEmbedded === 'function' && K4Workspaces.hasVisibleEmbedded()) || dzEmbeddedWorkspace())) return;
  if (dzWorkbenchOpen()) return;
  const detailEl = dzDetailEl();
  if (detailEl && detailEl.classList.contains('show') && detailEditing) return;
  if (zonesPinHolds()) closeDetailOnly(); else closeAll();
});

// What counts as really using the L3 (a hover does not), and typing into it.
(function dzWatchDetailUse() {
  const detailEl = dzDetailEl();
  if (!detailEl) return;
  detailEl.addEventListener('mousedown', () => { detailUsed = true; });
  detailEl.addEventListener('wheel', () => { detailUsed = true; }, { passive: true });
  detailEl.addEventListener('input', (e) => {
    const t = e.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable)) { detailUsed = true; detailEditing = true; }
  });
  const scroller = detailEl.querySelector('.dc-scroll');
  if (scroller) scroller.addEventListener('scroll', () => { detailUsed = true; }, { passive: true });
})();

// Clicking a zone card (the presets card's L3 opens only when a preset is picked).
(function dzWireZoneClicks() {
  const zonesEl = dzZonesEl();
  if (!zonesEl) return;
  zonesEl.addEventListener('click', (e) => {
    const z = e.target && e.target.closest ? e.target.closest('.zone') : null;
    if (!z || z.classList.contains('pzone') || !zonesEl.contains(z)) return;
    const index = Number(z.dataset.z) || 0;
    if (dzEmbeddedWorkspace()) {
      navigateCard(dzCurId(), index).catch(dzReportLayout);
      return;
    }
    dzSelectZone(index);
    openDetail(false);
    detailUsed = true;
  });
})();

// ── History reuse ─────────────────────────────────────────────────────────────────
// A past run's preset, prompt, model or parameters back into the generation card. Every check
// runs before anything changes; the first that fails refuses the whole reuse with its text.
const REUSE_PLAIN_PARAMETERS = Object.freeze(['size', 'aspectRatio', 'batch', 'antiMode']);
const REUSE_PROVIDERS = Object.freeze(['aji', 'grs', 'other']);
const reuseHas = (o, k) => !!o && Object.prototype.hasOwnProperty.call(o, k) && o[k] !== undefined;
function reuseRefuse(message) { return hostError(message, 'HISTORY_REUSE_REFUSED'); }
function reuseCurrentPromptPresetId() {
  const p = window.PRESETUI && PRESETUI.prompt ? PRESETUI.prompt : null;
  return p && p.presetId ? String(p.presetId) : '';
}
function reuseToolActive() {
  try { return !!(window.PRESETUI && typeof PRESETUI.getToolPreset === 'function' && PRESETUI.getToolPreset()); } catch (_) { return false; }
}
async function historyReuseApply(value, context) {
  const v = value && typeof value === 'object' ? value : {};
  const check = context && typeof context.check === 'function' ? () => context.check() : () => {};
  const preset = v.preset && typeof v.preset === 'object' && settingsText(v.preset.id) ? v.preset : null;
  const hasPrompt = reuseHas(v, 'prompt') && v.prompt !== null;
  const model = v.model && typeof v.model === 'object' ? v.model : null;
  const parameters = v.parameters && typeof v.parameters === 'object' ? v.parameters : null;
  const workflowPresetId = settingsText(v.workflowPresetId);

  check();
  let stored = null;
  if (preset) {
    try { stored = window.PRESETS && typeof PRESETS.presetById === 'function' ? PRESETS.presetById(settingsText(preset.id)) : null; } catch (_) { stored = null; }
    if (!stored) throw reuseRefuse('原预设在当前预设库中不存在。可以取消勾选“原预设”，单独复用提示词或参数。');
    if (reuseHas(preset, 'version') && preset.version !== null && String(preset.version) !== String(stored.version)) {
      throw reuseRefuse('原预设版本已变化，请先确认当前预设，或只复用提示词与参数。');
    }
    if (hasPrompt && stored.kind && stored.kind !== 'prompt') throw reuseRefuse('工具预设不能同时套用生图提示词，请分开选择复用内容。');
  }
  if (hasPrompt && !preset && reuseToolActive()) throw reuseRefuse('当前是工具预设，请先选择生图预设，再复用提示词。');
  if (model && settingsText(model.provider) && !REUSE_PROVIDERS.includes(settingsText(model.provider))) {
    throw reuseRefuse('该历史来自工作流或其他渠道，请通过对应预设选择算力来源；可取消“模型与渠道”，单独复用提示词或参数。');
  }
  const targetPresetId = preset ? settingsText(preset.id) : reuseCurrentPromptPresetId();
  if (parameters && Object.keys(parameters).some((k) => !REUSE_PLAIN_PARAMETERS.includes(k))) {
    if (!workflowPresetId || workflowPresetId !== targetPresetId) throw reuseRefuse('这些工作流参数属于原工作流。请勾选原预设一起复用，或取消参数复用。');
  }

  if (preset) {
    await PRESETUI.loadPresetById(settingsText(preset.id), true);
    check();
  }
  if (hasPrompt) {
    const text = String(v.prompt);
    if (window.PRESETUI && typeof PRESETUI.setPromptText === 'function') PRESETUI.setPromptText(text);
    aiRuntime.prompt = text;
  }
  if (model) {
    if (settingsText(model.provider)) { settingsRuntime.provider = settingsText(model.provider); settingsSyncAiRuntime(); }
    if (settingsText(model.id)) aiRuntime.model = settingsText(model.id);
    if (settingsText(model.protocol)) aiRuntime.protocol = settingsText(model.protocol);
  }
  if (parameters) {
    const p = Object.assign({}, parameters);
    if (p.size !== undefined && p.size !== null) aiRuntime.size = p.size = String(p.size);
    if (p.aspectRatio !== undefined && p.aspectRatio !== null) aiRuntime.aspectRatio = p.aspectRatio = String(p.aspectRatio);
    if (reuseHas(p, 'batch')) aiRuntime.batch = p.batch = aiClampBatch(p.batch);
    if (reuseHas(p, 'antiMode')) aiRuntime.antiMode = p.antiMode = aiClampMode(p.antiMode);
    const presetId = workflowPresetId || (preset ? settingsText(preset.id) : '');
    if (window.PRESETUI && typeof PRESETUI.setWorkflowParameters === 'function') PRESETUI.setWorkflowParameters(p, { presetId });
    else {
      aiRuntime.workflowParameters = Object.assign({}, aiRuntime.workflowParameters && typeof aiRuntime.workflowParameters === 'object' ? aiRuntime.workflowParameters : {}, p);
      aiRuntime.workflowPresetId = presetId;
    }
  }
  aiSaveTempCache();
  aiRefreshInPlace();
}

// ── Cloud-backup host ────────────────────────────────────────────────────────────────
// A backup made on another computer carries that computer's settings: secrets never come
// from it, and the machine keys (shortcuts, free placement, theme, panel positions, topmost)
// stay this computer's own.
function cloudBackupAssistantKey(name) {
  const n = settingsNamer();
  return n && typeof n.key === 'function' ? n.key(name) : name;
}
function cloudBackupReadItem(name, empty) {
  const v = settingsReadJson(cloudBackupAssistantKey(name));
  return (Array.isArray(empty) ? Array.isArray(v) : settingsIsObject(v)) ? v : empty;
}
function cloudBackupApplySettings(value) {
  const v = settingsIsObject(value) ? value : {};
  const next = JSON.parse(JSON.stringify(SETTINGS_DEFAULTS));
  next.backendUrl = settingsRuntime.backendUrl;
  for (const k of SETTINGS_KEYS) {
    if (k === 'backendUrl' || SECRET_SETTING_KEYS.includes(k) || MACHINE_SETTING_KEYS.includes(k)) continue;
    if (Object.prototype.hasOwnProperty.call(v, k)) next[k] = v[k];
  }
  for (const k of SECRET_SETTING_KEYS) next[k] = settingsRuntime[k] === undefined || settingsRuntime[k] === null ? '' : settingsRuntime[k];
  for (const k of MACHINE_SETTING_KEYS) next[k] = settingsRuntime[k];
  const stored = {};
  for (const k of Object.keys(next)) if (!SECRET_SETTING_KEYS.includes(k) && !MACHINE_SETTING_KEYS.includes(k)) stored[k] = next[k];
  settingsWriteJson(settingsStorageKey(), stored);
  Object.assign(settingsRuntime, next);
  settingsSyncAiRuntime();
  if (typeof settingsApplyAppearance === 'function') { try { settingsApplyAppearance(); } catch (_) {} }
  if (typeof shortcutApplyIfChanged === 'function') { try { shortcutApplyIfChanged(); } catch (_) {} }
}
function cloudBackupHost() {
  return {
    getSettings: () => safeSettingsSnapshot(),
    applySettings: (value) => cloudBackupApplySettings(value),
    getAssistantConnection: () => cloudBackupReadItem('assistant.connection.v1', {}),
    applyAssistantConnection: (value) => settingsWriteJson(cloudBackupAssistantKey('assistant.connection.v1'), value),
    getAssistantPresets: () => cloudBackupReadItem('assistant.presets.v1', []),
    applyAssistantPresets: (value) => settingsWriteJson(cloudBackupAssistantKey('assistant.presets.v1'), value),
    getSecrets: () => Object.fromEntries(SECRET_SETTING_KEYS.map((k) => [k, settingsText(settingsRuntime[k])])),
    applySecrets: (values) => {
      const v = settingsIsObject(values) ? values : {};
      for (const k of SECRET_SETTING_KEYS) if (Object.prototype.hasOwnProperty.call(v, k)) settingsRuntime[k] = v[k];
      settingsSyncAiRuntime();
      window.dispatchEvent(new Event('lumivander:secrets-restored'));
    },
    back: () => {
      if (window.K4Workspaces && typeof K4Workspaces.close === 'function') K4Workspaces.close('backup');
      if (typeof navigateCard === 'function') Promise.resolve(navigateCard('settings', 0, { section: 'account' })).catch(() => {});
    },
    // The view's links: the sign-in form, the two other backup sections, the backup records.
    navigate: (where) => {
      if (where === 'records' && window.K4RouteRegistry && typeof K4RouteRegistry.open === 'function') { Promise.resolve(K4RouteRegistry.open('records/backup')).catch(() => {}); return; }
      const section = { login: 'account', preferences: 'autobackup', keys: 'keysync', records: 'backup' }[where];
      if (section && typeof navigateCard === 'function') Promise.resolve(navigateCard('settings', 0, { section })).catch(() => {});
    },
  };
}

// ── Agent app host ───────────────────────────────────────────────────────────────────
// The assistant's agent tools reach the program only through this object, and every member
// takes the road of the user's own click. What it adds is protection: secret settings and
// every service address stay out of reach, because an address the agent could point at its
// own host would carry the stored key there with the next request.
const AGENT_URL_SETTING_KEYS = Object.freeze(['backendUrl', 'ajiUrl', 'momoUrl', 'grsUrl', 'otherUrl', 'comfyUrl', 'runninghubUrl', 'otherProfiles']);
const AGENT_TEXT_MAX = 240;
const agentHostText = (v) => (v === undefined || v === null ? '' : String(v));
const agentCut = (v) => agentHostText(v).replace(/\s+/g, ' ').trim().slice(0, AGENT_TEXT_MAX);
const agentHas = (o, k) => !!o && Object.prototype.hasOwnProperty.call(o, k);

function agentSettingsBlocked() {
  return [...SECRET_SETTING_KEYS, ...AGENT_URL_SETTING_KEYS.filter((k) => !SECRET_SETTING_KEYS.includes(k))];
}
// Draws every settings markup once as text, so each control registers its description.
function agentSettingsMeta() {
  const sources = [0, 1, 2, 3].map((p) => () => legacySettingsMarkup(p));
  sources.push(() => generationMarkup(), () => returnSettingsMarkup(), () => debugMarkup());
  for (const kind of ['engine', 'align', 'detail', 'matting']) sources.push(() => enginesCapSettingsHtml(kind, { status: false }));
  for (const draw of sources) { try { draw(); } catch (_) { /* a source that fails to draw is skipped */ } }
  const out = [];
  for (const key of Object.keys(SETTING_META)) {
    if (!agentHas(settingsRuntime, key)) continue;
    const m = SETTING_META[key];
    const r = SETTING_RANGES[key];
    out.push({ key, label: m.label, type: m.type, options: m.options, range: r ? { min: r[0], max: r[1], step: r[2], suffix: r[3] } : null });
  }
  return out;
}
function agentSettingsSections() {
  const zone = document.getElementById('settingsZone');
  if (!zone) return null;
  const out = {};
  let any = false;
  let anchor = '';
  // In page order: a control belongs to the section anchor met last before it.
  zone.querySelectorAll('[data-sec-anchor], [data-setting]').forEach((n) => {
    if (n.hasAttribute('data-sec-anchor')) { anchor = n.getAttribute('data-sec-anchor'); return; }
    const key = n.getAttribute('data-setting');
    if (key && anchor && !agentHas(out, key)) { out[key] = anchor; any = true; }
  });
  return any ? out : null;
}
function agentSettingsValues() {
  const snap = safeSettingsSnapshot();
  for (const k of agentSettingsBlocked()) delete snap[k];
  return snap;
}
function agentSettingsApply(changes) {
  const c = changes && typeof changes === 'object' ? changes : {};
  const blocked = agentSettingsBlocked();
  for (const key of Object.keys(c)) {
    if (!agentHas(settingsRuntime, key) || blocked.includes(key)) continue;
    settingsRuntime[key] = SHORTCUT_SETTING_KEYS.includes(key) ? normalizeShortcutValue(c[key]) : c[key];
    if (key === 'workflowSource') settingsRuntime.workflowSourceChosen = true;
    try { syncSettingControl(key); } catch (_) {}
  }
  settingsSave();
  applyThemeColors();
}

function agentGenerationState() {
  const qwen = !!(window.K4Qwen && typeof K4Qwen.isOn === 'function' && K4Qwen.isOn());
  const ui = window.PRESETUI || null;
  const preset = ui && typeof ui.getPreset === 'function' ? ui.getPreset() : null;
  return {
    provider: aiRuntime.provider, connectionSlot: aiRuntime.connectionSlot, connectionConfigured: !!aiRuntime.baseUrl,
    providerReady: !!(aiRuntime.baseUrl && aiRuntime.apiKey), imageComputeSource: settingsRuntime.imageComputeSource,
    workflowSource: settingsRuntime.workflowSource, model: aiRuntime.model, size: aiRuntime.size, aspectRatio: aiRuntime.aspectRatio,
    batch: aiClampBatch(aiRuntime.batch), prompt: aiRuntime.prompt, presetId: agentHostText(preset && preset.id) || agentHostText(aiRuntime.workflowPresetId),
    presetTitle: aiRuntime.presetTitle, qwenMode: qwen, qwenSource: qwen && typeof K4Qwen.source === 'function' ? K4Qwen.source() : null,
    sizes: qwen ? ['1K', '2K'] : (typeof AI_SIZES !== 'undefined' ? AI_SIZES.slice() : []), aspectRatios: typeof AI_RATIOS !== 'undefined' ? AI_RATIOS.slice() : [],
    batchMax: AI_BATCH_MAX, autoReturn: settingsRuntime.autoReturn === true,
  };
}
async function agentGenerationApply(value) {
  const v = value && typeof value === 'object' ? value : {};
  if (v.presetId !== undefined && v.presetId !== null && v.presetId !== '') {
    const id = agentHostText(v.presetId);
    const p = window.PRESETS && typeof PRESETS.presetById === 'function' ? PRESETS.presetById(id) : null;
    if (!p) return { ok: false, code: 'PRESET_NOT_FOUND', message: '预设库里没有这个预设：' + id + '（preset_list 查）' };
    if (p.kind && p.kind !== 'prompt') return { ok: false, code: 'PRESET_NOT_PROMPT', message: '「' + agentHostText(p.title) + '」是工具预设，不是生图预设；工具用 tool_run 或 app_open' };
    if (window.PRESETUI && typeof PRESETUI.loadPresetById === 'function') await PRESETUI.loadPresetById(id, true);
  }
  for (const k of ['prompt', 'model', 'size', 'aspectRatio']) {
    if (v[k] === undefined || v[k] === null) continue;
    aiRuntime[k] = agentHostText(v[k]);
    if (k === 'prompt' && window.PRESETUI && typeof PRESETUI.setPrompt === 'function') { try { PRESETUI.setPrompt(aiRuntime.prompt); } catch (_) {} }
  }
  if (v.batch !== undefined && v.batch !== null) {
    const n = Math.trunc(Number(v.batch));
    const batch = Number.isFinite(n) ? Math.min(AI_BATCH_MAX, Math.max(1, n)) : 1;
    aiRuntime.batch = batch;
    if (aiRuntime.workflowPresetId) {
      const wp = aiRuntime.workflowParameters && typeof aiRuntime.workflowParameters === 'object' ? aiRuntime.workflowParameters : (aiRuntime.workflowParameters = {});
      for (const k of ['imageCount', 'batch', 'count']) wp[k] = batch;
    }
  }
  aiSaveTempCache();
  try { if (typeof renderGenerationCardFields === 'function') renderGenerationCardFields(); } catch (_) {}
  try { aiRefreshInPlace(); } catch (_) {}
  return { ok: true, state: agentGenerationState() };
}

function agentGenerationRefs() {
  const refs = window.K4PresetReferences;
  if (!refs) return null;
  const call = (name, ...a) => (typeof refs[name] === 'function' ? refs[name](...a) : null);
  return {
    state: () => call('state'),
    addSelection: () => call('addSelection'),
    removeTemporary: (index) => call('removeTemporary', index),
    clearAll: () => call('clearAll'),
  };
}
function agentTaskCards() {
  return Array.isArray(taskList) ? taskList : [];
}
async function agentRunTool(kind, params) {
  const segment = kind === 'segment';
  const id = segment ? '__segment_default__' : '__matting_default__';
  const preset = window.PRESETS && typeof PRESETS.presetById === 'function' ? PRESETS.presetById(id) : null;
  if (!preset) return { ok: false, code: 'TOOL_OPEN_FAILED', message: '没找到「' + (segment ? '人体解析' : '抠像') + '」的出厂预设，重启软件会自动补回' };
  let base = {};
  try { const parsed = JSON.parse(agentHostText(preset.content)); if (parsed && typeof parsed === 'object') base = parsed; } catch (_) { base = {}; }
  const defaults = window.PRESETS && PRESETS.TOOL_DEFAULTS ? PRESETS.TOOL_DEFAULTS[segment ? 'segment' : 'matting'] : null;
  const run = Object.assign({}, defaults || {}, base, params && typeof params === 'object' ? params : {});
  const before = new Set(agentTaskCards().map((t) => t && t.id));
  const start = window[segment ? 'startSegment' : 'startMatting'];
  if (typeof start !== 'function') return null;
  const started = await start(run, preset);
  if (started === false) return null;
  const want = segment ? 'segment' : 'matting';
  return agentTaskCards().find((t) => t && !before.has(t.id) && t.kind === want) || null;
}

// The records card's own matching and restoring: a record is the same run in the task bar.
const agentFindTask = (row) => (typeof recTaskOf === 'function' ? recTaskOf(row || {}) : null);
async function agentRestoreRun(row) {
  return typeof cacheRestoreOne === 'function' ? !!(await cacheRestoreOne(row)) : false;
}
async function agentRecordsRestore(row) {
  if (agentFindTask(row)) return { ok: true, already: true, message: '已经在任务栏里了' };
  if (!(await agentRestoreRun(row))) return { ok: false, code: 'RECORD_RESTORE_FAILED', message: '恢复没成功（缓存里的图可能被清掉了）' };
  recBroadcast();
  return { ok: true };
}
async function agentRecordSend(row, indexes) {
  let task = agentFindTask(row);
  if (!task) {
    if (!(await agentRestoreRun(row))) return { ok: false, code: 'RECORD_RESTORE_FAILED', message: '恢复到任务栏没成功，传不回去' };
    task = agentFindTask(row);
    if (!task) return { ok: false, code: 'RECORD_RESTORE_FAILED', message: '找不到刚恢复的任务' };
  }
  const r = await aiTransfer(task, Array.isArray(indexes) ? indexes : undefined);
  if (r && r.ok === false) return { ok: false, code: 'TASK_RETURN_FAILED', message: agentHostText(r.error) || agentHostText(r.message) || '传回没成功', taskId: task.id };
  const layers = r && Array.isArray(r.layerIds) ? r.layerIds.length : null;
  if (!r || layers === 0 || (layers === null && !(Number(r.placed) > 0))) {
    return { ok: false, code: 'NOTHING_TO_RETURN', message: '没有可传回的图（可能已经传回过了，看 tasks_list）', taskId: task.id };
  }
  return { ok: true, taskId: task.id, layers };
}
function agentTaskById(id) { return agentTaskCards().find((t) => t && t.id === id) || null; }
function agentOpenCheckpoint(item) {
  const cp = window.K4Checkpoints;
  if (!cp || typeof cp.openFolder !== 'function' || !window.uiwin || !uiwin.cache) return Promise.resolve(null);
  const namer = window.LUMIVANDER_STORAGE;
  return cp.openFolder(item, { cache: uiwin.cache, ownsProject: (p) => !namer || typeof namer.ownsCacheProject !== 'function' || namer.ownsCacheProject(p) });
}

function agentNotices() {
  if (!window.K4Announce || typeof K4Announce.state !== 'function') return null;
  const s = K4Announce.state() || {};
  const blocks = [];
  for (const b of Array.isArray(s.blocks) ? s.blocks : []) {
    if (blocks.length >= 8) break;
    const text = agentCut(b && (b.text || b.title || b.body || b.content));
    if (text) blocks.push({ type: agentHostText(b.type) || 'text', text });
  }
  return { status: s.status, updatedAt: s.updatedAt || '', blocks, services: (Array.isArray(s.services) ? s.services : []).slice(0, 10) };
}
function agentOpen(cardId, section) {
  const reg = window.K4CardRegistry;
  const card = reg && typeof reg.byId === 'function' ? reg.byId()[cardId] : null;
  const big = !!card && card.levels === 'main-bigzone';
  const s = agentHostText(section);
  if (big) {
    const opts = s ? (cardId === 'engines' ? { zone: s } : { section: s }) : undefined;
    return navigateCard(cardId, 0, opts);
  }
  const n = Number(section);
  return navigateCard(cardId, Number.isFinite(n) && s !== '' ? n : 0);
}
function agentMap() {
  const reg = window.K4CardRegistry;
  const cards = [];
  for (const id of reg && typeof reg.ids === 'function' ? reg.ids() : []) {
    const c = reg.byId()[id];
    if (!c || !document.querySelector('[data-card="' + id + '"]')) continue;
    // The registry's own fields: the foot line is `footInfo`, a big page's sections `innerTabs`.
    const tabs = Array.isArray(c.innerTabs) ? c.innerTabs : [];
    const sections = tabs.length ? tabs.map((t) => ({ id: String(t.id), name: t.name, sub: t.sub || '' }))
      : c.levels === 'main-bigzone' ? [] : (c.zones || []).map((z, i) => ({ id: String(i), name: z.name, sub: z.sub || '' }));
    cards.push({ id, name: c.name, info: c.footInfo || '', sections: id === 'settings' ? [] : sections });
  }
  // The silhouettes module publishes its definitions as a list, not a function.
  const defs = window.K4ToolSilhouettes ? K4ToolSilhouettes.definitions : null;
  const tools = (Array.isArray(defs) ? defs : []).filter((t) => t.key !== 'poster').map((t) => ({ key: t.key, title: t.title, description: t.description }));
  return { cards, settingsSections: window.K4SettingsSections && typeof K4SettingsSections.table === 'function' ? K4SettingsSections.table() : [], tools };
}

function agentAppHost() {
  const mod = (name) => window[name] || null;
  return {
    map: agentMap,
    open: agentOpen,
    openTool: (key) => (window.PRESETUI && typeof PRESETUI.openTool === 'function' ? PRESETUI.openTool(key) : null),
    about: () => (typeof K4AboutInfo === 'function' ? K4AboutInfo() : null),
    notices: agentNotices,
    logs: (n) => (Array.isArray(aiRuntime.logs) ? aiRuntime.logs.slice(-Math.max(0, Number(n) || 0)) : []).map((l) => ({ at: l.at, level: l.level, message: agentCut(l.message) })),
    settings: { meta: agentSettingsMeta, values: agentSettingsValues, sections: agentSettingsSections, blocked: agentSettingsBlocked, apply: agentSettingsApply },
    account: {
      state: () => { const a = mod('K4Account'); const s = a && typeof a.state === 'function' ? a.state() : null; return { signedIn: !!(s && s.signedIn), email: agentHostText(s && s.email) }; },
      points: (o) => (mod('K4Account') && K4Account.points ? K4Account.points(o) : Promise.resolve(null)),
      ledger: (o) => (mod('K4Account') && K4Account.ledger ? K4Account.ledger(o) : Promise.resolve(null)),
    },
    prices: () => (mod('K4RelayPrices') && typeof K4RelayPrices.state === 'function' ? K4RelayPrices.state() : null),
    providerBalance: {
      slot: () => agentHostText(aiRuntime.connectionSlot || aiRuntime.provider),
      canQuery: () => !!(mod('K4ProviderBalance') && K4ProviderBalance.canQuery && K4ProviderBalance.canQuery()),
      cached: () => (mod('K4ProviderBalance') && K4ProviderBalance.cached ? K4ProviderBalance.cached() : null),
      refresh: () => (mod('K4ProviderBalance') && K4ProviderBalance.refresh ? K4ProviderBalance.refresh('agent', false) : Promise.resolve(null)),
    },
    generation: {
      state: agentGenerationState,
      models: () => (typeof aiModelOptions === 'function' ? aiModelOptions() : []),
      apply: agentGenerationApply,
      setQwen: (on) => (mod('K4Qwen') && typeof K4Qwen.set === 'function' ? K4Qwen.set(on === true) : false),
      refs: agentGenerationRefs(),
    },
    tasks: {
      list: () => agentTaskCards().map((t) => Object.assign({}, t)),
      get: (id) => agentTaskById(id),
      transferable: (id) => { const t = agentTaskById(id); return t ? taskPendingTransfer(t) : 0; },
      transfer: (id, indexes) => { const t = agentTaskById(id); return t ? aiTransfer(t, Array.isArray(indexes) ? indexes : undefined) : Promise.resolve(null); },
      cancel: (id) => aiCancelTask(id),
    },
    records: {
      core: mod('K4RecordsCore'),
      load: () => recordsLoad(),
      inTaskbar: (row) => !!agentFindTask(row),
      restore: agentRecordsRestore,
      send: agentRecordSend,
      reusePrompt: (row) => recordsPromptBack((row && row.meta) || row),
      openCheckpoint: agentOpenCheckpoint,
    },
    tools: { run: agentRunTool },
    trace: mod('K4SeamReview'),
    scopes: mod('K4ImageScopes'),
    network: mod('K4NetworkDoctor'),
  };
}
// ── Assistant host: what the assistant panel may read of the page ─────────────────────
// The image connection's key and the secret settings reach the panel only for its form field
// and its scrubber; nothing here hands them to a tool, an event or a store.
function assistantBridgeReady() {
  if (!window.uiwin || !uiwin.link || typeof uiwin.link.status !== 'function') return Promise.resolve(true);
  if (linkRuntime.connected || linkRuntime.waitingPs) return Promise.resolve(true);
  return uiwin.link.status().then((st) => bridgeLiveness(st && st.bridge && typeof st.bridge === 'object' ? st.bridge : {}, Date.now()).alive, () => true);
}
async function assistantLinkWait(action, params, timeoutMs, what) {
  if (!(await assistantBridgeReady())) throw hostError('PS 联动插件没连上（' + what + '没发出去）：先在 Photoshop 里打开画匣插件面板（窗口 → 增效工具），连上后再试', 'PS_LINK_NOT_CONNECTED');
  let timer = null;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve({ timedOut: true }), timeoutMs); });
  const r = await Promise.race([linkOnce(action, params), late]);
  clearTimeout(timer);
  if (r.timedOut) throw hostError('Photoshop ' + Math.round(timeoutMs / 1000) + ' 秒没回话（' + what + '）：联动插件可能卡住了，在 UXP Developer Tool 里 Reload 联动插件后再试', 'PS_TIMEOUT');
  if (!r.ok) throw hostError(r.error, r.code || 'PS_LINK_FAILED');
  return r.data;
}
async function assistantCanvasAvailable() {
  if (!window.uiwin || !uiwin.link || typeof uiwin.link.status !== 'function') return false;
  try {
    const st = await uiwin.link.status();
    const seen = bridgeLiveness(st && st.bridge && typeof st.bridge === 'object' ? st.bridge : {}, Date.now());
    return !seen.gone && seen.last > 0 && Date.now() - seen.last < BRIDGE_SILENT_MS;
  } catch (_) { return false; }
}
async function assistantCapture() {
  let timer = null;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve({ timedOut: true }), 45000); });
  const r = await Promise.race([linkOnce('ps.assistant.capture', { maxEdge: 1536 }), late]);
  clearTimeout(timer);
  if (r.timedOut) throw new Error('读取 Photoshop 画布超时，请确认桥接插件已连接');
  if (!r.ok) throw new Error(r.error);
  return r.data;
}
async function assistantViewRead(action, params) {
  let timer = null;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve({ timedOut: true }), 12000); });
  const r = await Promise.race([linkOnce(action, Object.assign({}, params, { expiresAt: Date.now() + 10000 })), late]);
  clearTimeout(timer);
  if (r.timedOut) throw new Error('Photoshop 响应超时');
  if (!r.ok) throw new Error(r.error);
  return r.data;
}
async function assistantViewState(mode) {
  const view = await assistantViewRead('ps.assistant.viewState', {});
  if (mode === 'selection' && view && view.activeDocumentBound === true) {
    const sel = await assistantViewRead('ps.selection.rect', { docId: view.docId });
    if (sel && sel.docId !== undefined && String(sel.docId) !== String(view.docId)) throw new Error('Photoshop 文档已切换');
    view.selection = sel && sel.hasSelection
      ? { status: 'present', bounds: { left: sel.selLeft, top: sel.selTop, right: sel.selLeft + sel.selWidth, bottom: sel.selTop + sel.selHeight } }
      : { status: 'none', bounds: null };
  }
  return view;
}
function assistantKnowledge() {
  const kb = () => window.K4KnowledgeBase || null;
  const manual = () => window.K4ManualContent || null;
  return {
    search(query, options) {
      const out = [];
      const m = manual();
      if (m && typeof m.search === 'function') {
        try {
          for (const e of m.search(query) || []) {
            out.push({ id: 'manual.' + e.id, topic: e.topic, title: e.title, body: [e.summary, ...(e.steps || []), ...(e.notes || [])].filter(Boolean).join('\n'), tags: e.tags || [], audience: 'public', status: 'published', source: 'software-manual' });
          }
        } catch (_) {}
      }
      const k = kb();
      if (k && typeof k.search === 'function') out.push(...(k.search(query, options || {}) || []));
      return out;
    },
    get(id, options) {
      const k = kb();
      const hit = k && typeof k.get === 'function' ? k.get(id, options) : null;
      if (hit) return hit;
      const m = manual();
      const bare = String(id == null ? '' : id).replace(/^manual\./, '');
      return m && typeof m.get === 'function' ? m.get(bare) || null : null;
    },
  };
}
// The assistant is handed no stored secret: its replies and records go through `assistantScrub`,
// which holds the values here, and the image key reaches it only when the user asks its form
// to take over the image connection (`assistantImageConnectionForForm`).
function assistantImageConnectionFull() {
  try {
    const c = window.K4ProviderConnections ? K4ProviderConnections.connection(settingsRuntime) : null;
    return { baseUrl: settingsText(c && (c.url || c.baseUrl)), apiKey: settingsText(c && (c.key || c.apiKey)) };
  } catch (_) { return { baseUrl: '', apiKey: '' }; }
}
function assistantImageConnectionForForm() { return assistantImageConnectionFull(); }
function assistantSecretValues() {
  const out = [];
  for (const k of SECRET_SETTING_KEYS) {
    const v = settingsRuntime[k];
    if (typeof v === 'string' && v) out.push(v);
    else if (v && typeof v === 'object') for (const x of Object.values(v)) if (typeof x === 'string' && x) out.push(x);
  }
  const key = assistantImageConnectionFull().apiKey;
  if (key) out.push(key);
  return out;
}
function assistantScrub(value) {
  const r = window.K4AssistantRuntime;
  return r && typeof r.scrub === 'function' ? r.scrub(value, assistantSecretValues()) : value;
}
function assistantStatus() {
  const s = typeof settingsRuntime !== 'undefined' ? settingsRuntime : {};
  const preset = window.PRESETUI && typeof PRESETUI.currentTitle === 'function' ? settingsText(PRESETUI.currentTitle()) : '';
  const tasks = typeof taskList !== 'undefined' && Array.isArray(taskList) ? taskList : [];
  return {
    provider: settingsText(s.provider), model: settingsText(s.model), batch: Number(s.batch) || 1, preset,
    tasks: tasks.slice(-20).map((t) => ({ id: t.id, status: t.status, preset: settingsText(t.presetTitle || t.preset), count: Number(t.batch || t.count) || 1 })),
  };
}
// ── Assistant generation plans: the host side ─────────────────────────────────────────
// A plan is void once the account changed: the epoch rises with every storage-context change
// and each step of a preparation checks it with the cache namespace.
let assistantPlanEpoch = 0;
window.addEventListener('lumivander:storage-context', () => { assistantPlanEpoch += 1; });

function assistantTargetOf(r) {
  const d = r && typeof r === 'object' ? r : {};
  const sel = d.hasSelection ? { left: Number(d.selLeft) || 0, top: Number(d.selTop) || 0, right: (Number(d.selLeft) || 0) + (Number(d.selWidth) || 0), bottom: (Number(d.selTop) || 0) + (Number(d.selHeight) || 0) } : null;
  return { docId: d.docId, docName: settingsText(d.docName), docWidth: Number(d.docWidth) || 0, docHeight: Number(d.docHeight) || 0, selection: sel };
}
const assistantReadTarget = () => assistantLinkWait('ps.selection.rect', {}, 20000, '读当前文档和选区').then(assistantTargetOf);
function assistantSameTarget(a, b) {
  if (window.K4AssistantGeneration && typeof K4AssistantGeneration.sameTarget === 'function') return K4AssistantGeneration.sameTarget(a, b);
  return JSON.stringify(a) === JSON.stringify(b);
}
function assistantCaptureParams(config) {
  const c = config && typeof config === 'object' ? config : {};
  const anti = Number(c.antiMode);
  return { allowFullCanvas: settingsRuntime.autoFullCanvas === true, maxResolution: typeof captureMaxEdge === 'function' ? captureMaxEdge() : 2048, antiMode: Number.isFinite(anti) ? anti : 0 };
}
function assistantGenerationCapture() {
  const anti = Number(aiRuntime.antiMode);
  return linkOnce('ps.selection.capture', assistantCaptureParams({ antiMode: Number.isFinite(anti) ? anti : 0 })).then((r) => {
    if (!r || r.ok !== true) throw hostError(r && r.error, (r && r.code) || 'PS_LINK_FAILED');
    return r.data;
  });
}

async function assistantPrepare(input) {
  const o = input && typeof input === 'object' ? input : {};
  const ns = cacheNamespaceId();
  const epoch = assistantPlanEpoch;
  const check = () => {
    if (ns !== cacheNamespaceId() || epoch !== assistantPlanEpoch) throw hostError('账号已切换，请重新准备生成计划', 'ASSISTANT_SESSION_CHANGED');
    if (typeof o.checkContext === 'function') o.checkContext();
  };
  const ui = window.PRESETUI || null;
  const presetId = settingsText(o.presetId);
  if (presetId) {
    const p = window.PRESETS && typeof PRESETS.presetById === 'function' ? PRESETS.presetById(presetId) : null;
    if (!p || p.needsReview || (p.kind && p.kind !== 'prompt')) throw hostError('此预设不能直接用于助手生成，请先在对应工具中打开', 'ASSISTANT_PRESET_UNSUITABLE');
    const loaded = () => !!ui && !!ui.prompt && ui.prompt.presetId === presetId && !(typeof ui.getToolPreset === 'function' && ui.getToolPreset());
    if (!loaded()) {
      if (ui && typeof ui.loadPresetById === 'function') await ui.loadPresetById(presetId, false);
      check();
      if (!loaded()) throw hostError('所选预设未加载，尚未准备生成', 'ASSISTANT_PRESET_NOT_LOADED');
    }
  }
  const config = Object.assign({}, aiClonePlain(aiRuntime), aiWorkflowSnapshot());
  for (const k of ['activeTasks', 'logs', 'queue', 'outputs', 'errors', 'capture', 'captureSnapshot', 'apiKey']) delete config[k];
  config.batch = o.count;
  config.presetId = presetId;
  config.presetTitle = settingsText(o.presetTitle) || (ui && typeof ui.currentTitle === 'function' ? settingsText(ui.currentTitle()) : '') || settingsText(aiRuntime.presetTitle);
  const autoReturn = settingsRuntime.autoReturn === true;
  let referenceCount = 0;
  if (window.K4PresetReferences && typeof K4PresetReferences.capture === 'function') {
    const assets = await K4PresetReferences.capture();
    check();
    if (Array.isArray(assets) && assets.length) { config.referenceAssets = assets; config.refImages = []; referenceCount = assets.length; }
  }
  if (config.preActionPreset && window.K4PresetPreActions && typeof K4PresetPreActions.beforeGenerate === 'function') {
    await K4PresetPreActions.beforeGenerate(config.preActionPreset, null);
    check();
  }
  const target = await assistantReadTarget();
  check();
  const snapshot = o.capture && typeof o.capture === 'object'
    ? aiClonePlain(o.capture)
    : await assistantLinkWait('ps.selection.capture', assistantCaptureParams(config), 180000, '抓选区的图');
  check();
  const again = await assistantReadTarget();
  check();
  if (!assistantSameTarget(target, again) || !snapshot || String(snapshot.docId) !== String(target.docId)) throw hostError('Photoshop 目标在抓图期间改变，请重新准备计划', 'ASSISTANT_TARGET_CHANGED');

  const payload = aiPayload(Object.assign({}, config, { captureSnapshot: aiCaptureSnapshot(snapshot, config.antiMode) }));
  const workflow = aiIsWorkflowRequest(config);
  const provider = aiPlatformRoute(payload.provider);
  const route = provider === 'runninghub' ? 'own' : settingsText(payload.computeSource) || 'own';
  let estimate;
  const be = window.K4Backend;
  if (route === 'platform' && be && typeof be.quote === 'function') {
    const parameters = workflow ? aiClonePlain(payload.workflowParameters || {}) : { size: payload.size, aspectRatio: payload.aspectRatio };
    const refs = workflow ? referenceCount : 0;
    const presetForQuote = settingsText(payload.platformPresetId) || settingsText(payload.presetId);
    if (workflow && refs > 0) {
      const avail = typeof be.workflowAvailability === 'function' ? await be.workflowAvailability(presetForQuote, provider, o.count, refs) : null;
      check();
      const ri = avail && avail.referenceInput;
      if (!ri || ri.version !== 1 || ri.count !== refs) throw hostError('平台尚未提供与本次参考图匹配的输入能力', 'ASSISTANT_REFERENCE_UNSUPPORTED');
    }
    const context = { presetId: presetForQuote, workflowParameters: parameters };
    if (workflow) context.referenceCount = refs;
    const q = await be.quote(provider, o.count, context);
    check();
    const est = q && q.estimate && typeof q.estimate === 'object' ? q.estimate : {};
    if (workflow && refs > 0) {
      const c = est.workflowReferenceContract;
      if (!c || c.version !== 1 || !Array.isArray(c.referenceNodeIds) || c.referenceNodeIds.length !== refs) throw hostError('平台报价没有绑定本次参考图输入', 'ASSISTANT_REFERENCE_UNSUPPORTED');
    }
    estimate = Object.assign({}, est, { source: route });
  } else if (route === 'own') {
    estimate = { points: 0, etaSeconds: null, source: 'own', label: '使用自己的 API，费用由服务商收取' };
  } else if (route === 'local') {
    estimate = { points: 0, etaSeconds: null, source: 'local', label: '本机工作流，不使用平台积分' };
  } else {
    estimate = { points: 0, etaSeconds: 0, source: route };
  }
  const points = Number(estimate.points);
  const cost = route === 'platform' && estimate.points !== null && estimate.points !== undefined && Number.isFinite(points) ? points + ' 积分' : settingsText(estimate.label) || '费用未知';
  const eta = estimate.etaSeconds !== undefined && estimate.etaSeconds !== null && Number(estimate.etaSeconds) !== 0 ? estimate.etaSeconds + ' 秒' : '时间未知';
  return {
    target,
    preview: { preset: config.presetTitle, part: target.selection ? '当前 Photoshop 选区' : '当前 Photoshop 画布', count: o.count, cost, eta, source: route },
    privateConfig: { estimate, snapshot, config, autoReturn },
  };
}

async function assistantConfirm(preview) {
  const p = preview && typeof preview === 'object' ? preview : {};
  const gate = window.K4FirstRun;
  if (gate && typeof gate.isComplete === 'function' && !gate.isComplete()) {
    let accepted = false;
    try { accepted = typeof gate.require === 'function' && (await gate.require()) === true; } catch (_) { accepted = false; }
    if (!accepted) return false;
  }
  const m = /^(\d+) 积分$/.exec(settingsText(p.cost));
  return hostServices.confirm({
    title: '确认助手生成计划',
    body: '预设：' + settingsText(p.preset) + ' · 部位：' + settingsText(p.part) + '\n生成 ' + p.count + ' 次 · 预计费用：' + settingsText(p.cost) + ' · 预计时间：' + settingsText(p.eta),
    detail: billingNoRefundText(m ? Number(m[1]) : 0),
    confirm: '确认并生成', cancel: '取消',
  });
}

async function assistantTargetAlive(target) {
  if (!target || target.docId === undefined || target.docId === null || target.docId === '') return false;
  const r = await assistantLinkWait('ps.doc.listOpen', {}, 20000, '看打开的文档');
  const docs = r && Array.isArray(r.documents) ? r.documents : Array.isArray(r) ? r : [];
  const doc = docs.find((d) => d && String(d.docId !== undefined ? d.docId : d.id) === String(target.docId));
  if (!doc) return false;
  if (target.docWidth && target.docHeight) return Number(doc.width) === Number(target.docWidth) && Number(doc.height) === Number(target.docHeight);
  return true;
}

function assistantTaskSummary(task, result) {
  const r = result && typeof result === 'object' ? result : {};
  const t = task && typeof task === 'object' ? task : null;
  const shots = t && Array.isArray(t.shots) ? t.shots : [];
  const layers = t && t.psLayerByShot && typeof t.psLayerByShot === 'object' ? Object.keys(t.psLayerByShot).length : 0;
  let cost = '';
  try { cost = t && window.K4RecordsCore ? settingsText(K4RecordsCore.formatAmount(K4RecordsCore.taskCost(t))) : ''; } catch (_) { cost = ''; }
  const out = {
    status: settingsText(t && t.status) || (r.ok === false ? 'failed' : 'done'),
    images: shots.filter((s) => s && s.imgId && !s.error).length,
    failedShots: shots.filter((s) => s && s.error).length,
    returned: layers > 0, layers, autoReturn: r.autoReturn === true || (t && t.autoReturn === true), cost,
  };
  const err = r.ok === false ? settingsText(r.error || r.message) : settingsText(t && (t.errorInfo && t.errorInfo.message || t.error));
  if (err) out.error = err.slice(0, 300);
  if (t && t.sourceDocName) out.doc = settingsText(t.sourceDocName);
  return out;
}

async function assistantRun(plan) {
  const p = plan && typeof plan === 'object' ? plan : {};
  const priv = p.privateConfig || {};
  const snap = priv.snapshot || {};
  const input = Object.assign({}, aiClonePlain(priv.config || {}), {
    taskId: p.planId, batch: p.preview.count, presetTitle: p.preview.preset, captureSnapshot: snap,
    sourceImageBase64: snap.sourceImageBase64 || snap.imageBase64, inputImageBase64: snap.imageBase64, inputMime: snap.mime,
  });
  // The plan's own route: the key of the connection that priced it, never stored with the plan.
  if (aiRuntime.apiKey) aiSessionSecrets.set(p.planId, settingsText(aiRuntime.apiKey));
  const result = await aiGenerateNow(input, { autoReturn: priv.autoReturn === true, guard: p.checkContext, confirm: async () => true });
  try {
    const summary = assistantTaskSummary(typeof taskById === 'function' ? taskById(p.planId) : null, Object.assign({ autoReturn: priv.autoReturn === true }, result));
    return Object.assign({}, result && typeof result === 'object' ? result : { ok: false }, { summary });
  } catch (_) { return result; }
}

function assistantGenerationHost() {
  return {
    scope: () => { const s = window.LUMIVANDER_STORAGE; try { return s && typeof s.namespaceId === 'function' ? s.namespaceId() : 'anonymous'; } catch (_) { return 'anonymous'; } },
    id: () => aiNewTaskId('assistant'),
    capture: assistantGenerationCapture,
    prepare: assistantPrepare,
    confirm: assistantConfirm,
    target: assistantReadTarget,
    targetAlive: assistantTargetAlive,
    run: assistantRun,
  };
}
// The assistant panel and its tools are of the page's rest: wired once they have run.
afterPageScripts(() => {
  if (window.K4AssistantPanel && typeof K4AssistantPanel.configure === 'function') {
    try {
      K4AssistantPanel.configure({
        knowledge: assistantKnowledge(),
        canvasAvailable: assistantCanvasAvailable,
        capture: assistantCapture,
        viewState: assistantViewState,
        connectionForForm: assistantImageConnectionForForm,
        scrub: assistantScrub,
        status: assistantStatus,
        generation: assistantGenerationHost(),
        assistantLinkWait,
        assistantBridgeReady,
      });
    } catch (e) { console.warn('[Agent] 助手接线失败：' + hostErrText(e)); }
  }

  if (window.K4AssistantPanel && window.K4AgentAppTools && typeof K4AssistantPanel.configure === 'function') {
    try { K4AssistantPanel.configure({ app: agentAppHost() }); } catch (e) { console.warn('[Agent] 应用接口接线失败：' + hostErrText(e)); }
  }
  // The dock and the main card's agent face drew from the service before the panel was there.
  if (window.K4AgentService && typeof K4AgentService.followPanel === 'function') {
    try { K4AgentService.followPanel(); } catch (e) { console.warn('[Agent] 助手状态没跟上：' + hostErrText(e)); }
  }
});

