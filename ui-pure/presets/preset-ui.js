/* PRESETUI — the first level of the preset card: the body silhouette on which every region
 * is a silhouette asset (Part of the preset store), plus the tool hub and pinned tools.
 * Pointing shows a region's label, clicking selects it and zooms in, typing over the card
 * searches every region. The card reads only the store's memory mirror while the pointer
 * moves; the highlight is a CSS mask over the selection image, never a redraw. */
(function (root) {
  'use strict';

  const ZOOM_MAX = 3.2;
  const ZOOM_FILL = 0.62;
  const LABEL_FLIP_AT = 0.62;
  const LABEL_MARGIN = 6;
  const SEARCH_DELAY_MS = 180;
  const LAYOUT_RETRIES = 30;
  const RETIRED_TOOLS = ['poster'];
  const TEXT = {
    cardName: '剪影预设',
    allPresets: '全部预设',
    allHidden: '所有部位都被隐藏了，点右下角齿轮打开',
    toolsOnly: '工具已收进剪影图标内；点工具图标按分组查看',
    empty: '剪影是空的，点右下角齿轮加素材',
    gear: '编辑剪影素材',
    searchPlaceholder: '搜预设（中文 / 拼音首字母）',
    searchLabel: '搜索预设（所有部位一起搜，中文 / 拼音首字母都行）',
    searchClear: '清空搜索（Esc）',
    qwenOn: '开源 · 开', qwenOff: '开源模型',
    qwenOnTitle: '现在：剪影预设是开源模型那一套，所有出图走 ComfyUI 工作流（最高 2K）。点一下切回普通模式',
    qwenOffTitle: '切到开源模型模式：剪影预设换成开源模型那一套，原本走 Banana / GPT 的出图全部改走 ComfyUI 工作流（默认云端、现在免费）',
    qwenNotReady: '开源模型模式还没准备好（设置没读出来），请重启软件',
    qwenBack: '已切回普通模式：原来的预设回来了，出图走原来的通道',
    layoutFailed: '量了多次都拿不到画布尺寸',
  };

  const state = {
    selAsset: null, hoverAsset: null, selPreset: null, filter: '', searchOpen: false, toolGroupOpen: false, toolGroup: null,
    zoom: { x: 0, y: 0, k: 1 }, nodes: {}, previewLayout: {}, cardSearchPrev: null,
  };
  let host = {};
  let card = null;
  let els = null;
  let bound = null;
  let lastQwen = null;
  let started = null;
  let searchTimer = 0;
  let composing = false;

  const P = () => root.PRESETS;
  const TS = () => root.K4ToolSilhouettes;
  const doc = () => root.document;
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const call = (name, ...args) => { const f = host && host[name]; if (typeof f === 'function') { try { return f(...args); } catch (e) { console.warn('[预设] ' + name + '：' + (e && e.message ? e.message : e)); } } return undefined; };
  const toast = (text, level, ms) => call('toast', text, level || 'info', ms);
  const qwenOn = () => { const Q = root.K4QwenMode; try { return !!(Q && (typeof Q.enabled === 'function' ? Q.enabled() : Q.enabled)); } catch (_) { return false; } };
  const iconMarkup = (name, size) => (root.ICON && typeof root.ICON.render === 'function' ? root.ICON.render(name, size || 16) : '');

  // ── which assets are on the canvas ──────────────────────────────────────────────
  const toolDef = (a) => { const t = TS(); return t && a ? t.get(null, null, a.id) : null; };
  const isHub = (a) => !!a && TS() && a.id === TS().hub.id;
  const isToolAsset = (a) => !!a && (a.id === (P() && P().TOOL_ID) || isHub(a) || !!toolDef(a));
  const isPinnedTool = (a) => { const d = toolDef(a); return !!d && !a.hidden && !RETIRED_TOOLS.includes(d.key); };
  function drawnAssets() {
    const list = P() ? P().assets() : [];
    return list.filter((a) => !a.hidden && a.id !== P().TOOL_ID && (!toolDef(a) || isPinnedTool(a)));
  }
  function emptyText(drawn) {
    const list = P() ? P().assets() : [];
    const body = list.filter((a) => !isToolAsset(a));
    if (body.length && !body.some((a) => !a.hidden)) return TEXT.allHidden;
    if (drawn.length) return '';
    return list.length ? TEXT.toolsOnly : TEXT.empty;
  }
  function countOf(id) { const c = P() ? P().countByCategory() : {}; return c[id] || 0; }

  // ── build ───────────────────────────────────────────────────────────────────────
  // The card's own row (its name, the count of all presets, the gear) is part of the main
  // card's first picture, while the store answers only after the page has been parsed and its
  // reads have come back, about half a second after that picture. So the row is drawn at once
  // with the text the count had when this account's page last drew it, taking no input, and
  // drawn again, bound, once the store is ready. Nothing remembered (a first start, a new
  // account): the row waits for the store as before.
  const CRUMB_KEY = 'presets.crumb-all.v1';
  function crumbSlot() {
    const ns = root.LUMIVANDER_STORAGE;
    let store = null;
    try { store = root.localStorage || null; } catch (_) { store = null; }
    return ns && typeof ns.key === 'function' && store ? { store, key: ns.key(CRUMB_KEY) } : null;
  }
  function rememberedCrumb() {
    const slot = crumbSlot();
    try { return slot ? slot.store.getItem(slot.key) || '' : ''; } catch (_) { return ''; }
  }
  function rememberCrumb(text) {
    const slot = crumbSlot();
    try { if (slot && slot.store.getItem(slot.key) !== text) slot.store.setItem(slot.key, text); } catch (_) { /* only a head start */ }
  }
  const storeReady = () => !!(P() && P().mem && P().mem.ready);
  // The silhouette's parts (its pictures, their masks, about 450 changes to the page) are drawn
  // once the card is shown. Under the main card only the card's foot row shows, and drawn at
  // load they filled two of the first frames after it, each composited on the processor,
  // before the main card's first picture settled. A host that cannot tell (a page without the
  // pile) has the card shown.
  let partsWaiting = false;
  function cardShown() {
    const f = host && host.cardShown;
    if (typeof f !== 'function') return true;
    try { return f() !== false; } catch (_) { return true; }
  }
  function partsDeferred() {
    if (cardShown()) return false;
    partsWaiting = true;
    return true;
  }
  // Called by the host whenever the pile may have changed which cards are shown.
  function showParts() {
    if (!partsWaiting || !els || !cardShown()) return false;
    partsWaiting = false;
    renderAssets();
    applyZoom(false);
    return true;
  }
  function drawEarlyRow() {
    if (els || !rememberedCrumb()) return;
    const c = doc().querySelector('.block-card[data-card="presets"]');
    if (!c) return;
    buildChrome(c);
    renderCrumb();
  }

  function buildCard(target) {
    const c = target || doc().querySelector('.block-card[data-card="presets"]');
    if (!c) return null;
    if (card === c && els && bound) return els;
    if (card !== c || !els) buildChrome(c);
    bind();
    renderAssets();
    renderCrumb();
    applyZoom(false);
    return els;
  }
  function buildChrome(c) {
    unbind();
    card = c;
    c.querySelectorAll('[data-agent-inbox],[data-canvas-open],[data-camera-light-open],[data-tools-open]').forEach((n) => n.remove());
    c.querySelectorAll('.pu-layer,.pu-name,.pu-crumb,.pu-search,.pu-gear,.pu-qwen-slot').forEach((n) => n.remove());
    const layer = el('div', 'pu-layer', c);
    const inner = el('div', 'pu-inner', layer);
    const message = el('div', 'pu-empty', layer);
    const label = el('div', 'pu-label', inner);
    label.setAttribute('aria-hidden', 'true');
    const name = el('div', 'pu-name', c);
    name.textContent = TEXT.cardName;
    const crumb = el('div', 'pu-crumb', c);
    const search = el('div', 'pu-search', c);
    const input = el('input', 'pu-search-input', search);
    input.type = 'text';
    input.placeholder = TEXT.searchPlaceholder;
    input.setAttribute('aria-label', TEXT.searchLabel);
    input.autocomplete = 'off';
    const clear = el('button', 'pu-search-clear', search);
    clear.type = 'button'; clear.title = TEXT.searchClear; clear.textContent = '×';
    const gear = el('button', 'pu-gear', c);
    gear.type = 'button'; gear.title = TEXT.gear; gear.setAttribute('aria-label', TEXT.gear);
    gear.innerHTML = iconMarkup('gear', 18);
    const qwenSlot = el('div', 'pu-qwen-slot', c);
    els = { layer, inner, message, label, name, crumb, search, input, clear, gear, qwenSlot };
    return els;
  }

  function bind() {
    const on = (target, type, fn, opts) => { target.addEventListener(type, fn, opts); bound.push([target, type, fn, opts]); };
    bound = [];
    on(els.layer, 'mousemove', onCanvasMove);
    on(els.layer, 'mouseleave', () => setHover(null));
    on(els.layer, 'click', onCanvasClick);
    // A label placed while the zoom still moved was measured against a canvas not yet in its
    // place; once the zoom settles it is placed again.
    on(els.inner, 'transitionend', (e) => { if (e.target === els.inner && e.propertyName === 'transform') placeLabel(); });
    on(els.gear, 'click', () => {
      if (root.K4Motion && typeof root.K4Motion.play === 'function') { try { root.K4Motion.play(els.gear, 'gear'); } catch (_) { /* motion is decoration */ } }
      call('openEditor');
    });
    bindCardSearch(on);
    on(root, 'resize', () => applyZoom(false));
    on(root, 'lumivander:qwen-mode', (e) => onModeChange(e, true));
    on(root, 'lumivander:settings-changed', (e) => onModeChange(e, false));
  }
  function unbind() {
    if (bound) for (const [t, type, fn, opts] of bound) t.removeEventListener(type, fn, opts);
    bound = null;
    clearTimeout(searchTimer);
  }

  // ── layout and zoom ─────────────────────────────────────────────────────────────
  function layoutCanvas() {
    if (!els) return false;
    const area = els.layer.getBoundingClientRect();
    if (!(area.width > 0 && area.height > 0)) return false;
    const aspect = (P() && P().canvasAspect()) || 2 / 3;
    let w = area.width, h = w / aspect;
    if (h > area.height) { h = area.height; w = h * aspect; }
    const s = els.inner.style;
    s.width = w + 'px'; s.height = h + 'px';
    s.left = (area.width - w) / 2 + 'px'; s.top = (area.height - h) / 2 + 'px';
    const frame = { width: area.width, height: area.height, canvasWidth: w, canvasHeight: h, canvasLeft: (area.width - w) / 2, canvasTop: (area.height - h) / 2 };
    const t = TS();
    const next = t ? t.previewLayout(drawnAssets(), frame, []) : {};
    const changed = JSON.stringify(next) !== JSON.stringify(state.previewLayout);
    state.previewLayout = next;
    state.frame = frame;
    if (changed) renderAssets();
    return true;
  }
  function zoomFor(a) {
    if (!a) return { x: 0, y: 0, k: 1 };
    const k = Math.max(1, Math.min(ZOOM_MAX, ZOOM_FILL / Math.max(a.w, a.h)));
    const cx = a.x + a.w / 2, cy = a.y + a.h / 2;
    return { x: (0.5 - cx * k) * 100, y: (0.5 - cy * k) * 100, k };
  }
  let layoutTries = 0;
  function applyZoom(animate) {
    if (!els || partsDeferred()) return;
    if (!layoutCanvas()) {
      if (layoutTries++ < LAYOUT_RETRIES) { root.requestAnimationFrame(() => applyZoom(animate)); return; }
      layoutTries = 0;
      console.warn('[预设] 画布一直拿不到尺寸，剪影可能不显示');
      if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report('PRESET_LAYOUT_FAILED', { message: TEXT.layoutFailed });
      return;
    }
    layoutTries = 0;
    const a = state.selAsset && !state.toolGroupOpen && P() ? P().assetById(state.selAsset) : null;
    const z = a && !isHub(a) ? zoomFor(a) : { x: 0, y: 0, k: 1 };
    state.zoom = z;
    const s = els.inner.style;
    s.transition = animate ? 'transform .5s cubic-bezier(.16,1,.3,1)' : 'none';
    s.transformOrigin = '0 0';
    s.transform = z.k === 1 ? 'none' : 'translate(' + z.x + '%,' + z.y + '%) scale(' + z.k + ')';
    for (const [id, n] of Object.entries(state.nodes)) n.wrap.classList.toggle('pu-dim', !!a && id !== a.id);
    placeLabel();
  }

  // ── drawing ─────────────────────────────────────────────────────────────────────
  function renderAssets() {
    if (!els || partsDeferred()) return;
    const hubSel = state.selAsset && TS() && state.selAsset === TS().hub.id;
    if (hubSel) { const hub = P().assetById(state.selAsset); if (!hub || hub.hidden) { state.selAsset = null; state.toolGroupOpen = false; call('closeZone'); } }
    for (const n of Object.values(state.nodes)) n.wrap.remove();
    state.nodes = {};
    const drawn = drawnAssets();
    const msg = emptyText(drawn);
    els.message.textContent = msg;
    els.message.hidden = !msg;
    const t = TS();
    for (const a of drawn) {
      const rail = state.previewLayout[a.id];
      const wrap = el('div', 'pu-asset', rail ? els.layer : els.inner);
      wrap.dataset.assetId = a.id;
      wrap.setAttribute('role', 'button');
      wrap.tabIndex = 0;
      const named = a.name || a.id;
      wrap.setAttribute('aria-label', isHub(a) ? named + '，打开工具分类' : isPinnedTool(a) ? named + '，打开工具' : named);
      wrap.setAttribute('aria-pressed', String(state.selAsset === a.id));
      if (t && toolDef(a) && t.isFactoryAsset(a)) wrap.classList.add('pu-factory-tool');
      if (rail && state.frame) {
        const f = state.frame;
        const left = f.canvasLeft + rail.x * f.canvasWidth, top = f.canvasTop + rail.y * f.canvasHeight;
        Object.assign(wrap.style, { left: (left / f.width) * 100 + '%', top: (top / f.height) * 100 + '%', width: (rail.w * f.canvasWidth / f.width) * 100 + '%', height: (rail.h * f.canvasHeight / f.height) * 100 + '%' });
      } else {
        Object.assign(wrap.style, { left: a.x * 100 + '%', top: a.y * 100 + '%', width: a.w * 100 + '%', height: a.h * 100 + '%' });
      }
      wrap.style.zIndex = String(1 + (Number(a.z) || 0));
      const img = el('img', 'pu-img', wrap);
      img.alt = '';
      img.draggable = false;
      if (a._dispUrl) img.src = a._dispUrl;
      const hl = el('div', 'pu-hl', wrap);
      if (a._maskUrl) { hl.style.webkitMaskImage = hl.style.maskImage = 'url("' + a._maskUrl + '")'; }
      wrap.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); activate(a); } });
      state.nodes[a.id] = { wrap, img, hl };
    }
    setHover(state.hoverAsset);
  }

  function renderCrumb() {
    if (!els) return;
    if (state.searchOpen && !state.filter) closeSearch(false);
    const c = els.crumb;
    c.textContent = '';
    els.qwenSlot.hidden = state.toolGroupOpen;
    renderQwenSwitch();
    const back = (title, fn) => { const b = el('button', 'pu-crumb-back', c); b.type = 'button'; b.title = title; b.textContent = '×'; b.addEventListener('click', fn); return b; };
    if (state.toolGroupOpen) {
      back('返回剪影', () => { clearSelection(); call('closeZone'); });
      const g = state.toolGroup && TS() ? TS().group(state.toolGroup) : null;
      const a = state.selAsset && P() ? P().assetById(state.selAsset) : null;
      el('span', 'pu-crumb-text', c).textContent = g ? g.title : a ? a.name : '工具与功能';
      return;
    }
    const a = state.selAsset && P() ? P().assetById(state.selAsset) : null;
    if (!a) {
      const all = el('button', 'pu-crumb-all', c);
      all.type = 'button';
      if (!storeReady()) { all.textContent = rememberedCrumb() || TEXT.allPresets; return; }
      all.textContent = '全部预设 · ' + allPresets().length + ' 条';
      rememberCrumb(all.textContent);
      all.addEventListener('click', () => { state.selAsset = null; call('openZone'); });
      return;
    }
    back('回到全部', () => { clearSelection(); call('closeZone'); });
    const icon = el('span', 'pu-crumb-icon', c);
    icon.innerHTML = regionIcon(a, 14);
    const n = countOf(a.id);
    el('span', 'pu-crumb-text', c).textContent = a.name + (n ? ' · ' + n + ' 条' : '');
  }
  function regionIcon(a, size) {
    const t = TS();
    if (t && isHub(a)) return t.hubIcon(size, 'currentColor', false);
    if (t && toolDef(a)) return t.icon(toolDef(a), size, 'currentColor', false);
    const I = root.ICON;
    const builtin = P() && P().K3_PARTS.some((p) => p.id === a.id);
    if (builtin && I && typeof I.iconForPart === 'function') return iconMarkup(I.iconForPart(a.id), size);
    const span = doc().createElement('span');
    span.textContent = a.icon || '';
    return span.innerHTML;
  }

  // ── hover, label, click ─────────────────────────────────────────────────────────
  function pointToCanvas(ev) {
    const r = els.inner.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return null;
    return [(ev.clientX - r.left) / r.width, (ev.clientY - r.top) / r.height];
  }
  function hitAt(ux, uy) {
    const t = TS();
    if (t && typeof t.previewHitTest === 'function') return t.previewHitTest(drawnAssets(), state.previewLayout, ux, uy);
    return P() ? P().hitTest(ux, uy) : null;
  }
  function onCanvasMove(ev) {
    const pt = pointToCanvas(ev);
    const a = pt ? hitAt(pt[0], pt[1]) : null;
    setHover(a ? a.id : null);
  }
  function setHover(id) {
    state.hoverAsset = id || null;
    for (const [aid, n] of Object.entries(state.nodes)) n.hl.classList.toggle('on', aid === state.hoverAsset && aid !== state.selAsset);
    if (els) els.layer.style.cursor = state.hoverAsset && state.hoverAsset !== state.selAsset ? 'pointer' : '';
    placeLabel();
  }
  function placeLabel() {
    if (!els) return;
    const label = els.label;
    const a = state.hoverAsset && P() ? P().assetById(state.hoverAsset) : null;
    if (!a || !state.nodes[a.id]) { label.classList.remove('on'); return; }
    const n = isPinnedTool(a) ? 0 : countOf(a.id);
    label.textContent = (a.name || a.id) + (n ? ' · ' + n : '');
    const rail = state.previewLayout[a.id];
    const box = rail || a;
    const k = Math.max(1, state.zoom.k || 1);
    const put = (side, shift) => {
      label.style.top = (box.y + box.h / 2) * 100 + '%';
      if (side === 'right') { label.style.left = (box.x + box.w) * 100 + '%'; label.style.transformOrigin = 'left center'; label.style.transform = 'translate(' + (6 / k + shift) + 'px,-50%) scale(' + 1 / k + ')'; }
      else { label.style.left = box.x * 100 + '%'; label.style.transformOrigin = 'right center'; label.style.transform = 'translate(calc(-100% + ' + (-6 / k + shift) + 'px),-50%) scale(' + 1 / k + ')'; }
    };
    const outer = els.layer.getBoundingClientRect();
    const overflow = () => {
      const r = label.getBoundingClientRect();
      const left = Math.max(0, outer.left + LABEL_MARGIN - r.left), right = Math.max(0, r.right - (outer.right - LABEL_MARGIN));
      return { left, right, total: left + right };
    };
    label.classList.add('on');
    let side = box.x + box.w > LABEL_FLIP_AT ? 'left' : 'right';
    put(side, 0);
    let o = overflow();
    if (o.total > 0) {
      const other = side === 'right' ? 'left' : 'right';
      put(other, 0);
      const o2 = overflow();
      if (o2.total < o.total) { side = other; o = o2; } else put(side, 0);
    }
    // What still sticks out is pushed back inside, in the inner layer's scaled pixels.
    if (o.total > 0) put(side, (o.left - o.right) / (state.zoom.k || 1));
  }

  function activate(a) {
    if (!a) return;
    if (isPinnedTool(a)) { launchTool(a); return; }
    if (a.id === state.selAsset) { call('openZone'); return; }
    selectAsset(a.id);
  }
  function onCanvasClick(ev) {
    const pt = pointToCanvas(ev);
    const a = pt ? hitAt(pt[0], pt[1]) : null;
    if (a) { activate(a); return; }
    clearSelection();
    call('closeZone');
  }
  function clearSelection() {
    state.selAsset = null;
    state.toolGroupOpen = false;
    state.toolGroup = null;
    setHover(null);
    applyZoom(true);
    renderCrumb();
    syncPressed();
  }
  function syncPressed() { for (const [id, n] of Object.entries(state.nodes)) n.wrap.setAttribute('aria-pressed', String(id === state.selAsset)); }
  function launchTool(a) {
    const def = toolDef(a);
    const t = TS();
    const p = def && P() ? P().presetById(def.presetId) : null;
    try { t.open(root, p || { id: def.presetId, kind: def.kind, toolLauncher: def.key }); } catch (e) { toast(e && e.message ? e.message : String(e), 'warn'); }
  }
  function openToolGroups(groupKey) {
    state.toolGroupOpen = true;
    state.toolGroup = groupKey || null;
    renderCrumb();
    call('openZone');
  }
  function selectAsset(id) {
    const a = P() ? P().assetById(id) : null;
    if (a && isHub(a)) {
      if (state.toolGroupOpen && state.selAsset === id) { call('openZone'); return; }
      if (state.searchOpen) closeSearch(false);
      state.selAsset = id;
      openToolGroups(null);
      syncPressed();
      return;
    }
    if (state.searchOpen) closeSearch(false);
    state.selAsset = id || null;
    state.toolGroupOpen = false;
    state.hoverAsset = id || null;
    state.filter = '';
    state.searchOpen = false;
    applyZoom(true);
    renderCrumb();
    syncPressed();
    setHover(state.hoverAsset);
    call('openZone');
  }

  // ── type-to-search ──────────────────────────────────────────────────────────────
  function otherFieldFocused() {
    const a = doc().activeElement;
    if (!a || a === doc().body || a === els.input) return false;
    return a.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(a.tagName);
  }
  const modalOpen = () => !!doc().querySelector('dialog[open], [aria-modal="true"]');
  function bindCardSearch(on) {
    const takeFocus = () => {
      if (!els || doc().activeElement === els.input) return;
      if (typeof doc().hasFocus === 'function' && !doc().hasFocus()) return;
      if (otherFieldFocused() || modalOpen()) return;
      try { els.input.focus({ preventScroll: true }); } catch (_) { els.input.focus(); }
    };
    on(card, 'mouseenter', takeFocus);
    on(card, 'mousemove', takeFocus);
    on(card, 'mouseleave', () => { if (els && !els.input.value && doc().activeElement === els.input) els.input.blur(); });
    on(els.input, 'compositionstart', () => { composing = true; clearTimeout(searchTimer); });
    on(els.input, 'compositionend', () => { composing = false; schedule(); });
    on(els.input, 'input', (e) => { if (composing || e.isComposing) return; schedule(); });
    on(els.input, 'keydown', (e) => {
      if (e.isComposing || composing) return;
      if (e.key === 'Enter') { e.preventDefault(); clearTimeout(searchTimer); applySearch(); }
      else if (e.key === 'Escape') { e.preventDefault(); closeSearch(true); }
    });
    on(els.clear, 'click', () => closeSearch(true));
  }
  function schedule() { clearTimeout(searchTimer); searchTimer = setTimeout(applySearch, SEARCH_DELAY_MS); }
  function applySearch() {
    if (!els) return;
    const text = els.input.value.trim();
    if (!text) { if (state.searchOpen) closeSearch(true); return; }
    if (!state.searchOpen) state.cardSearchPrev = { selAsset: state.selAsset, toolGroupOpen: state.toolGroupOpen, toolGroup: state.toolGroup };
    state.searchOpen = true;
    state.filter = text;
    state.selAsset = null;
    state.toolGroupOpen = false;
    card.classList.add('pu-searching');
    els.search.classList.add('on');
    applyZoom(true);
    renderCrumb();
    syncPressed();
    call('openZone');
  }
  function closeSearch(restore) {
    clearTimeout(searchTimer);
    const prev = state.cardSearchPrev;
    state.searchOpen = false;
    state.filter = '';
    state.cardSearchPrev = null;
    if (els) { els.input.value = ''; els.search.classList.remove('on'); card.classList.remove('pu-searching'); }
    if (!restore) return;
    if (prev && prev.toolGroupOpen) { state.selAsset = prev.selAsset; openToolGroups(prev.toolGroup); }
    else if (prev && prev.selAsset) selectAsset(prev.selAsset);
    else { applyZoom(true); renderCrumb(); call('closeZone'); }
  }
  function searchResults() { return P() ? P().search(state.filter, null) : []; }

  // ── Qwen-mode switch ────────────────────────────────────────────────────────────
  function renderQwenSwitch() {
    if (!els) return;
    let b = els.qwenSlot.querySelector('button');
    if (!b) {
      b = el('button', 'pu-qwen', els.qwenSlot);
      b.type = 'button';
      b.addEventListener('click', () => {
        const Q = root.K4QwenMode;
        const ok = Q && typeof Q.setEnabled === 'function' ? Q.setEnabled(!qwenOn()) : false;
        if (ok === false) toast(TEXT.qwenNotReady, 'warn');
      });
    }
    const on = qwenOn();
    b.textContent = on ? TEXT.qwenOn : TEXT.qwenOff;
    b.title = on ? TEXT.qwenOnTitle : TEXT.qwenOffTitle;
    b.setAttribute('aria-pressed', String(on));
    lastQwen = on;
  }
  function onModeChange(ev, explicit) {
    const on = qwenOn();
    if (on === lastQwen) return;
    if (state.selPreset && P()) { const p = P().presetById(state.selPreset); if (!p || !P().visible(p)) { state.selPreset = null; call('unbindPreset'); } }
    state.filter = '';
    if (state.searchOpen) closeSearch(false);
    renderAssets();
    renderCrumb();
    call('openZone', true);
    if (explicit && !on) toast(TEXT.qwenBack, 'ok');
  }

  // The all-regions view lists each tool once, by its launcher: the base tool presets under
  // the tool region (抠像, 人体解析, 辉光, ...) carry the tools' own titles and are listed in that
  // region (基础工具预设) and in searches. The breadcrumb's count is of the same rows.
  const TOOL_REGION = '__tool__';
  function allPresets() {
    return P() ? P().listByCategory(null).filter((p) => !(p._isFactory && p.category === TOOL_REGION)) : [];
  }

  // ── the second level (a plain list until the preset list module takes it over) ──
  function currentList() {
    if (state.searchOpen && state.filter) return searchResults();
    if (!P()) return [];
    return state.selAsset && !state.toolGroupOpen ? P().listByCategory(state.selAsset) : allPresets();
  }
  function fillZone() {
    const body = doc().querySelector('#presetZone .pz-body');
    if (!body) return;
    body.textContent = '';
    const list = el('div', 'pz-list', body);
    for (const p of currentList()) {
      const row = el('div', 'pz-row', list);
      row.dataset.presetId = p.id;
      row.textContent = p.title;
    }
  }

  // ── lifecycle ───────────────────────────────────────────────────────────────────
  function configure(services) { host = Object.assign({}, services || {}); }
  function resetState() {
    Object.assign(state, { selAsset: null, hoverAsset: null, selPreset: null, filter: '', searchOpen: false, toolGroupOpen: false, toolGroup: null, zoom: { x: 0, y: 0, k: 1 }, previewLayout: {}, cardSearchPrev: null });
  }
  function init() {
    if (started) return started;
    const store = P();
    if (!store) return Promise.resolve(null);
    const at = store.storageOp();
    if (!storeReady()) drawEarlyRow();
    started = store.init().then((r) => { at.check(); buildCard(); return r; });
    started.catch((e) => { started = null; if (!(e && e.code === 'BACKUP_ACCOUNT_CHANGED')) console.warn('[预设] 预设库没起来：' + (e && e.message ? e.message : e)); });
    return started;
  }
  function rebindStorage() {
    resetState();
    started = null;
    if (els) { for (const n of Object.values(state.nodes)) n.wrap.remove(); state.nodes = {}; renderAssets(); renderCrumb(); applyZoom(false); }
    return init().then(() => { if (els) { renderAssets(); renderCrumb(); applyZoom(false); } });
  }
  if (root && typeof root.addEventListener === 'function') {
    root.addEventListener('lumivander:storage-context', () => { resetState(); clearTimeout(searchTimer); });
  }

  root.PRESETUI = {
    state, configure, init, buildCard, renderAssets, renderCrumb, showParts, selectAsset, layoutCanvas, applyZoom, setHover, openToolGroups,
    rebindStorage, fillZone, searchResults, allPresets, zoomFor, TEXT, clearSelection, launchTool, toolDef, isHub, host: () => host,
    fillDetail() {}, getToolPreset() { return null; },
  };
})(window);
