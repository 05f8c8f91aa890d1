// ui-main/19-detail-zones — the one level-2 panel (#zones) and the one level-3 detail card
// (#detail) that every main card shares: opening, switching and closing them with their
// 360 ms closing phases, the push glow and recoil light, the L2/L3 pins, the rules that close
// panels on their own (click outside, Esc, loss of focus), the level-3 filler, and the card
// navigation (`navigateCard`, `K4CardRoutes`) that takes the user to a card, zone and section.
// The core page state (cards, cur, zoneSel, zoneOpen, presetZoneKind, isCollapsed, ZONE_SETS,
// selectZone, syncZoneKind, the backgrounds) belongs to earlier parts; it is read through the
// small accessors below so the panels keep working while one of those parts is missing.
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

// ── Card navigation ───────────────────────────────────────────────────────────────
function dzScopeId() {
  try { return window.LUMIVANDER_STORAGE && typeof LUMIVANDER_STORAGE.namespaceId === 'function' ? LUMIVANDER_STORAGE.namespaceId() : 'anonymous'; } catch (_) { return 'anonymous'; }
}
function dzSettingsEpoch() {
  return typeof settingsContextEpoch === 'number' ? settingsContextEpoch : 0;
}
function dzHostRoute(id) {
  switch (id) {
    case 'settings': return typeof settingsRoute === 'function' ? settingsRoute : null;
    case 'generation': return typeof generationRoute === 'function' ? generationRoute : null;
    case 'assistant': return typeof assistantRoute === 'function' ? assistantRoute : null;
    case 'feedback': return typeof feedbackRoute === 'function' ? feedbackRoute : null;
    case 'community': return typeof communityRoute === 'function' ? communityRoute : null;
    case 'midjourney': return typeof midjourneyRoute === 'function' ? midjourneyRoute : null;
    case 'teach': return typeof teachRoute === 'function' ? teachRoute : null;
    case 'engines': return typeof enginesRoute === 'function' ? enginesRoute : null;
    case 'history': return typeof recordsRoute === 'function' ? recordsRoute : null;
    default: return null;
  }
}
// A refused close (the user keeps an unsaved workspace) cancels the navigation.
async function dzCloseEmbeddedWorkspaces() {
  if (!dzEmbeddedWorkspace()) return true;
  try { return !!(await K4Workspaces.requestCloseAll()); } catch (e) { dzReportLayout(e); return false; }
}
function dzBringForward(index) {
  if (typeof layoutHidden !== 'undefined' && layoutHidden && typeof layoutHidden.delete === 'function') layoutHidden.delete(index);
  lastDir = 1;
  cur = index;
  if (window.K4FreeMode && typeof K4FreeMode.expandGroup === 'function') { try { K4FreeMode.expandGroup('card:' + dzCardIdAt(index)); } catch (_) {} }
  dzRestack();
}
function dzFocusable(node) {
  if (!node || node.disabled || node.closest('[hidden], [inert]')) return false;
  if (node.type === 'hidden') return false;
  if (node.classList && node.classList.contains('k4-help')) return false;
  return node.getClientRects().length > 0;
}
function dzHighlightAndFocus(body, opts) {
  let target = null;
  const selector = opts.highlight || (opts.section === 'layout' ? '[data-layout-section]' : '');
  if (selector) {
    try { target = body.querySelector(selector) || document.querySelector(selector); } catch (_) { target = null; }
  }
  if (target) {
    if (window.K4CardArchitecture && typeof K4CardArchitecture.expandAncestors === 'function') K4CardArchitecture.expandAncestors(target);
    if (typeof target.scrollIntoView === 'function') target.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
    target.classList.add('route-highlight');
    setTimeout(() => target.classList.remove('route-highlight'), 3300);
  }
  let focus = target && /^(INPUT|BUTTON|SELECT|TEXTAREA)$/.test(target.tagName) ? target : null;
  if (!focus) focus = Array.from(body.querySelectorAll('input, button, select, textarea, summary')).find(dzFocusable) || null;
  if (focus && typeof focus.focus === 'function') focus.focus({ preventScroll: true });
}

async function dzNavigateInner(id, zoneIndex, opts) {
  const body = dzBodyEl();
  const scope = dzScopeId();
  const epoch = dzSettingsEpoch();
  const request = ++cardNavRequest;
  const layout = window.K4LayoutManager;
  if (layout && typeof layout.isReady === 'function' && !layout.isReady() && typeof layout.init === 'function') {
    try { await layout.init(); } catch (_) { /* a layout that cannot load must not stop navigation */ }
  }
  if (dzScopeId() !== scope || dzSettingsEpoch() !== epoch || request !== cardNavRequest) return { body, cancelled: true };
  const myEpoch = ++cardRouteEpoch;
  const index = dzIndexOfCard(id);
  if (index < 0) throw new Error('找不到功能主卡：' + id);
  const zoneNum = Number(zoneIndex);
  const zone = Number.isFinite(zoneNum) ? zoneNum : 0;

  if (dzIsBigZoneCard(id)) {
    // These cards have no L3: their host opens the big zone before any L3 work.
    const hostOpts = id === 'history' ? opts : Object.assign({ index: zone }, opts);
    if (id !== 'history') cardRouteOptions = hostOpts;
    if (id === 'teach' && dzRoleHidden(index)) return { body, cancelled: true };
    if (!(await dzCloseEmbeddedWorkspaces()) || myEpoch !== cardRouteEpoch) return { body, cancelled: true };
    const route = dzHostRoute(id);
    let answer;
    if (route) {
      answer = await route(index, hostOpts);
      // The settings column is a zone of its own, shown by its host: another card's host does
      // not know it, and it stayed on screen beside the engines or records page.
      if (typeof settingsHideZoneUnlessCurrent === 'function') settingsHideZoneUnlessCurrent();
    } else {
      // Without its host the card can still come to the front; its big zone stays closed.
      console.warn('[卡片] ' + id + ' 卡的大二级还没接入，只把卡片换到最上面');
      if (dzCollapsed() && typeof setCollapsed === 'function') setCollapsed(false);
      dzBringForward(index);
      dzSelectZone(0);
      dzZoneBg();
      answer = { body, cancelled: false };
    }
    if (myEpoch !== cardRouteEpoch) return { body, cancelled: true };
    return answer;
  }

  if (!(await dzCloseEmbeddedWorkspaces()) || myEpoch !== cardRouteEpoch) return { body, cancelled: true };
  const shell = window.K4NavigationShell;
  const record = shell && typeof shell.begin === 'function' ? shell.begin(id, zone, opts) : null;
  cardRouteOptions = opts;
  if (dzCollapsed() && typeof setCollapsed === 'function') setCollapsed(false);
  dzBringForward(index);
  dzSelectZone(zone);
  fillZonesNow();
  dzZoneBg();
  dzDetailBg();
  if (body) {
    // A fresh key: navigating to the page already shown still rebuilds it.
    if (window.K4CardArchitecture && typeof K4CardArchitecture.prepareDetail === 'function') K4CardArchitecture.prepareDetail(body, 'navigation:' + Date.now());
    else body.dataset.cardRoute = 'navigation:' + Date.now();
    body.textContent = '';
    const scroller = body.closest('.dc-scroll');
    if (scroller) scroller.scrollTop = 0;
  }
  openDetail(false);
  const shownCard = dzCur();
  const shownZone = dzZoneSel();
  await new Promise((resolve) => setTimeout(resolve, 220));
  const stillMine = myEpoch === cardRouteEpoch && dzCur() === shownCard && dzZoneSel() === shownZone;
  if (stillMine && body) dzHighlightAndFocus(body, opts);
  const cancelled = !stillMine;
  if (shell && typeof shell.commit === 'function') { try { shell.commit(record, cancelled); } catch (_) {} }
  return { body, cancelled };
}

async function navigateCard(cardId, zoneIndex, options) {
  const id = String(cardId == null ? '' : cardId);
  const opts = Object.assign({}, options && typeof options === 'object' ? options : {});
  if (zonesPinHolds() && id !== dzCurId()) {
    zonesPinNudge();
    return { body: dzBodyEl(), cancelled: true };
  }
  if (window.K4FreeMode && typeof K4FreeMode.isCompact === 'function' && K4FreeMode.isCompact() && typeof K4FreeMode.expandCompact === 'function') {
    try { K4FreeMode.expandCompact({ instant: true }); } catch (_) {}
  }
  // Zones opened by navigation do not close on pointer leave before the pointer entered them.
  const token = ++cardNavToken;
  zonesOpenedByNav = token;
  try {
    const answer = await dzNavigateInner(id, zoneIndex, opts);
    if (answer && answer.cancelled && zonesOpenedByNav === token) zonesOpenedByNav = 0;
    return answer;
  } catch (e) {
    if (zonesOpenedByNav === token) zonesOpenedByNav = 0;
    throw e;
  }
}

// Where the user can fix an error: a function that navigates there, or null.
function cardErrorTarget(code) {
  const c = String(code == null ? '' : code);
  const starts = (...prefixes) => prefixes.some((p) => c.startsWith(p));
  let dest = null;
  if (starts('PROVIDER_', 'AI_KEY_', 'AI_URL_')) dest = ['settings', 0, { section: 'own', highlight: '[data-setting="provider"]' }];
  else if (starts('BACKEND_ACCOUNT_', 'ACCOUNT_')) dest = ['settings', 0, { section: 'account', highlight: '[data-account-email]' }];
  else if (starts('SETUP_', 'PHOTOSHOP_', 'UXP_INSTALL_', 'UXP_ROLLBACK_', 'UXP_PATH_', 'UXP_PERMISSION_')
    || c === 'BRIDGE_UNAVAILABLE' || c === 'BRIDGE_DISCONNECTED' || c === 'PREACTION_BRIDGE_REQUIRED') {
    dest = ['settings', 0, { section: 'photoshop', highlight: '[data-action="ps"]' }];
  } else if (starts('ENGINE_', 'MATTING_')) dest = ['engines', 0, { highlight: '[data-engine-status]' }];
  else if (c === 'LAYOUT_FAILED') dest = ['settings', 2, { section: 'layout' }];
  if (!dest) return null;
  const [card, zone, opts] = dest;
  return () => navigateCard(card, zone, Object.assign({}, opts)).catch((e) => { dzReportLayout(e); return { body: dzBodyEl(), cancelled: true }; });
}

window.K4CardRoutes = {
  open: navigateCard,
  errorTarget: cardErrorTarget,
  // Replaced by the route registry's own `open` when it loads.
  openRoute(routeId, extra) {
    if (window.K4RouteRegistry && typeof K4RouteRegistry.open === 'function') return K4RouteRegistry.open(routeId, extra);
    return Promise.reject(new Error('K4 卡片导航尚未就绪：' + routeId));
  },
};
