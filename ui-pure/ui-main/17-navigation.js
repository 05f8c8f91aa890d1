// ui-main/17-navigation — the card navigation (`navigateCard`, `K4CardRoutes`) that takes the
// user to a card, zone and section, and the hosts of the big-zone cards generation, assistant,
// feedback, community, Midjourney and the course card: the route the navigation calls to
// bring such a card to the front and open its one big zone at a section, the component's
// mount (created once, null while its element or module is missing) and the zone's opening.
// The settings, engines and records hosts live with their cards (part 13).
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

const ZONE_HOST_FLASH_MS = 3300;
const zoneHostFrames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const zoneHostText = (v) => (v === undefined || v === null ? '' : String(v));

function zoneHostReporter(prefix) {
  return (e) => {
    const message = prefix + (e && typeof e === 'object' && 'message' in e ? zoneHostText(e.message) : zoneHostText(e));
    if (window.ERR && typeof ERR.report === 'function') { try { ERR.report('UI_ACTION_FAILED', { message }); return; } catch (_) {} }
    console.error(message);
  };
}

// Steps 1-4 of every route: the card in front, zone 0, no L3 left behind.
function zoneHostFront(target) {
  const index = Number(target);
  if (typeof isCollapsed !== 'undefined' && isCollapsed && typeof setCollapsed === 'function') setCollapsed(false);
  if (typeof dzBringForward === 'function') dzBringForward(index);
  else { cur = index; if (typeof setStack === 'function') setStack(); }
  zoneSel = 0;
  if (typeof fillZonesNow === 'function') fillZonesNow();
  if (typeof updateZoneBg === 'function') updateZoneBg(cur);
  if (typeof closeRecordsDetail === 'function') closeRecordsDetail();
  else if (typeof dzCloseAndEmptyDetail === 'function') dzCloseAndEmptyDetail();
}

// Opening a big zone. The timers are really cancelled: one only set to null keeps running and
// tears the new zone down 360 ms later.
function zoneHostOpen(zoneId, inst, options) {
  const o = options || {};
  if (zoneCloseTimer) { clearTimeout(zoneCloseTimer); zoneCloseTimer = null; }
  if (allCloseTimer) { clearTimeout(allCloseTimer); allCloseTimer = null; }
  zoneOpen = true;
  if (zonesEl) { zonesEl.classList.remove('closing'); zonesEl.classList.add('show'); }
  const zone = document.getElementById(zoneId);
  if (!zone) return;
  const was = zone.style.display !== 'none' && zone.classList.contains('show');
  zone.style.display = '';
  zone.classList.add('show');
  if (!was) {
    for (const g of zone.querySelectorAll(':scope > .sc-rail > .z-glow, :scope > .sc-rail > .z-bright')) {
      g.classList.remove('play'); void g.offsetWidth; g.classList.add('play');
    }
  }
  if (o.refresh) { try { o.refresh(); } catch (e) { if (o.onError) o.onError(e); } }
  // A hidden element cannot be scrolled: the jump made while opening had no effect.
  requestAnimationFrame(() => {
    if (!inst || typeof inst.scrollToAnchor !== 'function' || typeof inst.currentTab !== 'function') return;
    try { inst.scrollToAnchor(inst.currentTab(), false); } catch (_) {}
  });
}

// Flashes the route's target inside the zone (the node itself; no folds to expand here).
function zoneHostFlash(zoneId, selector) {
  if (!selector) return false;
  const zone = document.getElementById(zoneId);
  let node = null;
  try { node = zone ? zone.querySelector(selector) : null; } catch (_) { node = null; }
  if (!node || !node.getClientRects().length) return false;
  if (typeof node.scrollIntoView === 'function') node.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
  node.classList.add('route-highlight');
  setTimeout(() => node.classList.remove('route-highlight'), ZONE_HOST_FLASH_MS);
  return true;
}

// A module's section records ({id, label, desc, group}) as rail rows of the zone component.
function zoneHostTabs(list) {
  return (Array.isArray(list) ? list : []).filter((t) => t && t.id).map((t) => ({
    id: zoneHostText(t.id), name: zoneHostText(t.name || t.label), sub: zoneHostText(t.sub || t.desc), group: zoneHostText(t.group),
  }));
}
function zoneHostSectionOf(tabs, section, fallback) {
  const s = zoneHostText(section);
  return tabs.some((t) => t.id === s) ? s : fallback;
}
// A zone drawn by a module's page renderer inside the shared section component.
function zoneHostCard(zoneId, tabs, render, prefix) {
  const zone = document.getElementById(zoneId);
  if (!zone || !window.K4SettingsCard || typeof K4SettingsCard.create !== 'function') return null;
  const inst = K4SettingsCard.create({ zone, tabs: zoneHostTabs(tabs), host: { render, onError: zoneHostReporter(prefix) } });
  if (inst) inst.mount();
  return inst;
}

// ── Generation ─────────────────────────────────────────────────────────────────────
function generationSectionOf(options) {
  const o = options || {};
  const s = zoneHostText(o.section);
  if (GENERATION_ZONE_SECTION.includes(s)) return s;
  const n = Number(o.index);
  return Number.isInteger(n) && n >= 0 && n < GENERATION_ZONE_SECTION.length ? GENERATION_ZONE_SECTION[n] : 'run';
}
async function generationRoute(target, options) {
  const o = options && typeof options === 'object' ? options : {};
  const body = document.getElementById('dcBody');
  zoneHostFront(target);
  const inst = generationCardMount();
  if (!inst) return { body, cancelled: false, generation: false };
  inst.open(generationSectionOf(o));
  generationOpenZone();
  await zoneHostFrames();
  zoneHostFlash('generationZone', o.highlight);
  return { body, cancelled: false, generation: true };
}

// ── Assistant ──────────────────────────────────────────────────────────────────────
const ASSISTANT_SECTION_ALIASES = Object.freeze({ connection: 'model', permissions: 'perm', recovery: 'perm' });
const ASSISTANT_ZONE_SECTION = Object.freeze(['chat', 'model', 'perm', 'perm']);
function assistantSectionOf(options) {
  const o = options || {};
  const s = zoneHostText(o.section);
  if (Object.prototype.hasOwnProperty.call(ASSISTANT_SECTION_ALIASES, s)) return ASSISTANT_SECTION_ALIASES[s];
  const rail = window.K4AgentZone && Array.isArray(K4AgentZone.RAIL) ? K4AgentZone.RAIL.map((r) => zoneHostText(r && typeof r === 'object' ? r.id : r)) : [];
  if (s && rail.includes(s)) return s;
  const n = Number(o.index);
  return Number.isInteger(n) && n >= 0 && n < ASSISTANT_ZONE_SECTION.length ? ASSISTANT_ZONE_SECTION[n] : 'chat';
}
function assistantCardMount() {
  if (assistantCard) return assistantCard;
  const zone = document.getElementById('assistantZone');
  const agent = window.K4AgentZone;
  if (!zone || !agent || typeof agent.mountZone !== 'function') return null;
  assistantCard = agent.mountZone(zone, {}) || null;
  return assistantCard;
}
function assistantOpenZone() { zoneHostOpen('assistantZone', assistantCardMount()); }
async function assistantRoute(target, options) {
  const o = options && typeof options === 'object' ? options : {};
  const body = document.getElementById('dcBody');
  zoneHostFront(target);
  const inst = assistantCardMount();
  if (!inst) return { body, cancelled: false, assistant: false };
  inst.open(assistantSectionOf(o));
  assistantOpenZone();
  return { body, cancelled: false, assistant: true };
}

// ── Feedback ───────────────────────────────────────────────────────────────────────
function feedbackCardMount() {
  if (feedbackCard) return feedbackCard;
  const F = window.K4Feedback;
  if (!F || typeof F.renderPage !== 'function') return null;
  feedbackCard = zoneHostCard('feedbackZone', F.TABS, (body) => F.renderPage(body), '问题反馈卡：');
  return feedbackCard;
}
function feedbackOpenZone() { zoneHostOpen('feedbackZone', feedbackCardMount()); }
async function feedbackRoute(target, options) {
  if (!window.K4Feedback) await pageRestReady();
  const o = options && typeof options === 'object' ? options : {};
  const body = document.getElementById('dcBody');
  zoneHostFront(target);
  const inst = feedbackCardMount();
  if (!inst) return { body, cancelled: false, feedback: false };
  const section = zoneHostSectionOf(zoneHostTabs(K4Feedback.TABS), o.section, 'write');
  inst.open(section, o.section === undefined ? null : o.section);
  feedbackOpenZone();
  await zoneHostFrames();
  const raw = zoneHostText(o.section);
  if (!raw || raw === 'write') {
    const zone = document.getElementById('feedbackZone');
    const box = zone ? zone.querySelector('[data-fb-text]') : null;
    if (box && !box.disabled && typeof box.focus === 'function') box.focus({ preventScroll: true });
  }
  return { body, cancelled: false, feedback: true };
}

// ── Community ──────────────────────────────────────────────────────────────────────
function communityCardMount() {
  if (communityCard) return communityCard;
  const C = window.K4Community;
  if (!C || typeof C.renderPage !== 'function') return null;
  communityCard = zoneHostCard('communityZone', C.TABS, (body) => C.renderPage(body), '社区卡：');
  return communityCard;
}
function communityOpenZone() { zoneHostOpen('communityZone', communityCardMount()); }
async function communityRoute(target, options) {
  if (!window.K4Community) await pageRestReady();
  const o = options && typeof options === 'object' ? options : {};
  const body = document.getElementById('dcBody');
  zoneHostFront(target);
  const inst = communityCardMount();
  if (!inst) return { body, cancelled: false, community: false };
  inst.open(zoneHostSectionOf(zoneHostTabs(K4Community.TABS), o.section, 'rank'), o.section === undefined ? null : o.section);
  communityOpenZone();
  return { body, cancelled: false, community: true };
}

// ── Midjourney ─────────────────────────────────────────────────────────────────────
function midjourneyCardMount() {
  if (midjourneyCard) return midjourneyCard;
  const M = window.K4Midjourney;
  if (!M || typeof M.renderPage !== 'function') return null;
  midjourneyCard = zoneHostCard('midjourneyZone', M.TABS, (body) => M.renderPage(body), 'Midjourney 卡：');
  return midjourneyCard;
}
function midjourneyOpenZone() { zoneHostOpen('midjourneyZone', midjourneyCardMount()); }
async function midjourneyRoute(target, options) {
  if (!window.K4Midjourney) await pageRestReady();
  const o = options && typeof options === 'object' ? options : {};
  const body = document.getElementById('dcBody');
  zoneHostFront(target);
  const inst = midjourneyCardMount();
  if (!inst) return { body, cancelled: false, midjourney: false };
  inst.open(zoneHostSectionOf(zoneHostTabs(K4Midjourney.TABS), o.section, 'prompt'), o.section === undefined ? null : o.section);
  midjourneyOpenZone();
  return { body, cancelled: false, midjourney: true };
}

// ── Course card ────────────────────────────────────────────────────────────────────
// Its tabs depend on the user's course role: a page built for another role is replaced.
let teachCardRole = null;
let teachShownRole = null;
function teachCardMount() {
  const T = window.K4Teach;
  if (!T || typeof T.renderPage !== 'function' || typeof T.tabs !== 'function') return null;
  const role = zoneHostText(T.roleKey());
  if (teachCard && teachCardRole === role) return teachCard;
  const zone = document.getElementById('teachZone');
  if (!zone || !window.K4SettingsCard || typeof K4SettingsCard.create !== 'function') return null;
  if (teachCard) { try { teachCard.close(); } catch (_) {} }
  teachCardRole = role;
  const report = zoneHostReporter('授课卡：');
  teachCard = K4SettingsCard.create({
    zone,
    tabs: zoneHostTabs(T.tabs()),
    host: {
      render: (body, anchor) => T.renderPage(body, anchor),
      // The rail's own ways of choosing (keyboard flips, search) count as a program selection.
      onSelect: (id, how) => T.select(id, how === 'click' || how === 'scroll' ? how : 'api'),
      onError: report,
    },
  });
  if (teachCard) teachCard.mount();
  return teachCard;
}
function teachOpenZone() {
  zoneHostOpen('teachZone', teachCardMount());
  if (window.K4Teach && typeof K4Teach.poke === 'function') K4Teach.poke();
}
async function teachRoute(target, options) {
  if (!window.K4Teach) await pageRestReady();
  const o = options && typeof options === 'object' ? options : {};
  const body = document.getElementById('dcBody');
  zoneHostFront(target);
  const inst = teachCardMount();
  if (!inst) return { body, cancelled: false, teach: false };
  const tabs = zoneHostTabs(K4Teach.tabs());
  inst.open(zoneHostSectionOf(tabs, o.section, tabs.length ? tabs[0].id : ''));
  teachOpenZone();
  return { body, cancelled: false, teach: true };
}
function teachIsOpen() {
  const zone = document.getElementById('teachZone');
  return CARD_TEACH >= 0 && cur === CARD_TEACH && zoneOpen && kitModuleOpen(teachCard) && !!zone && zone.style.display !== 'none';
}
function teachSelectTab(id) {
  if (!teachIsOpen()) return false;
  return teachCard.select(zoneHostText(id), 'api') === true;
}
// The role decides whether the card is on the surface at all, apart from the user's own
// layout; an open card is reopened on the new role's tabs. An account switch passes through
// no role at all, so a card open when its role was lost comes back with the next role, as
// long as the user has gone to no other card meanwhile.
let teachReopen = null;
function teachOnVisibility(visible, role) {
  const was = teachShownRole;
  const open = teachIsOpen();
  teachShownRole = zoneHostText(role);
  if (!visible) {
    setRoleHidden(CARD_TEACH, true);
    if (teachCard) { try { teachCard.close(); } catch (_) {} }
    if (typeof syncZoneKind === 'function') syncZoneKind();
    if (open) teachReopen = { nav: cardNavRequest, cur };
    return;
  }
  setRoleHidden(CARD_TEACH, false);
  const back = !!teachReopen && teachReopen.nav === cardNavRequest && teachReopen.cur === cur;
  teachReopen = null;
  if ((open && was !== null && was !== teachShownRole) || back) {
    Promise.resolve(navigateCard('teach', 0)).catch(zoneHostReporter('授课卡：'));
  }
}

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
