/* K4FloatingBars — bars that float over the main window and can be dragged anywhere: the agent
 * dock (one line to the in-app assistant 柳青苗, quick commands and the running task's state)
 * and the primary navigation bar, which stays in the page but is never shown. Each bar keeps
 * its position separately for the stacked layout and for free placement, per account scope.
 * The page's click-through decision reads `hitTest` and `rects`; both follow the same rules. */
(function (root) {
  'use strict';

  const doc = root.document;
  const NAME = 'floating-bars.v1';
  const DOCK_W = 456;
  const MAX_INPUT = 600;
  const MAX_QUICK = 12;
  const nav = doc.getElementById('k4PrimaryNav');
  if (!nav) return;

  const defaults = () => ({ version: 1, nav: { visible: false, positions: {} }, agent: { visible: true, positions: {}, panelSize: { width: 580, height: 470 } } });
  let settings = defaults();
  let loadedScope = '';
  let dragging = null;
  let agentExpanded = false;
  const mounts = new Set();

  const S = () => root.LUMIVANDER_STORAGE || null;
  const scopeKey = () => { const s = S(); return s ? s.key(NAME) : 'lumivander.' + NAME; };
  const scopeId = () => { const s = S(); return s ? s.namespaceId() : 'local'; };
  const freeOn = () => { try { return !!(root.K4FreeMode && root.K4FreeMode.isActive()); } catch (_) { return false; } };
  const freeSwitching = () => { try { return !!(root.K4FreeMode && root.K4FreeMode.isTransitioning && root.K4FreeMode.isTransitioning()); } catch (_) { return false; } };
  const mode = () => (freeOn() ? 'free' : 'normal');
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  function report(e) { try { if (root.ERR) root.ERR.report('LAYOUT_FAILED', { message: e && e.message ? e.message : String(e) }); } catch (_) {} }

  function readPositions(p) {
    const out = {};
    for (const m of ['normal', 'free']) {
      const v = p && p[m];
      if (v && finite(v.x) && finite(v.y) && finite(v.width) && finite(v.height)) out[m] = { x: v.x, y: v.y, width: v.width, height: v.height };
    }
    return out;
  }
  function load() {
    const d = defaults();
    loadedScope = scopeId();
    try {
      const v = JSON.parse(root.localStorage.getItem(scopeKey()) || 'null');
      if (v && v.version === 1) {
        d.nav.positions = readPositions(v.nav && v.nav.positions);
        if (v.agent && typeof v.agent.visible === 'boolean') d.agent.visible = v.agent.visible;
        d.agent.positions = readPositions(v.agent && v.agent.positions);
        const ps = v.agent && v.agent.panelSize;
        if (ps && finite(ps.width) && finite(ps.height)) d.agent.panelSize = { width: Math.min(900, Math.max(320, ps.width)), height: Math.min(900, Math.max(240, ps.height)) };
      }
    } catch (_) { /* an unreadable record gives the defaults */ }
    // The navigation bar is never shown, whatever was saved.
    d.nav.visible = false;
    settings = d;
  }
  function store() {
    if (scopeId() !== loadedScope) return;
    try { root.localStorage.setItem(scopeKey(), JSON.stringify(settings)); } catch (e) { report(e); }
  }

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function icon(node, glyph, fallback) { if (root.ICON && typeof root.ICON.set === 'function') root.ICON.set(node, glyph, 16); else node.textContent = fallback; }

  // ── Elements ────────────────────────────────────────────────────────────────────────
  nav.classList.add('k4-floating-bar');
  nav.setAttribute('data-floating-bar', 'nav');
  const navGrip = el('button', 'k4-floating-grip');
  navGrip.type = 'button';
  navGrip.setAttribute('aria-label', '拖动导航条；也可用方向键移动');
  nav.prepend(navGrip);

  const dock = el('section', 'k4-floating-bar k4-agent-dock', doc.body);
  dock.id = 'k4AgentDock';
  dock.setAttribute('data-floating-bar', 'agent');
  dock.setAttribute('aria-label', '柳青苗 悬浮框');
  const form = el('form', 'k4-dock-row', dock);
  const grip = el('button', 'k4-floating-grip', form);
  grip.type = 'button';
  grip.setAttribute('aria-label', '拖动悬浮框；也可用方向键移动');
  grip.title = '拖动悬浮框；也可用方向键移动';
  const persona = el('button', 'k4-dock-persona', form);
  persona.type = 'button';
  const dot = el('span', 'k4-dock-dot', persona);
  el('span', 'k4-dock-name', persona, '柳青苗');
  const input = el('input', 'k4-dock-input', form);
  input.type = 'text';
  input.maxLength = MAX_INPUT;
  input.placeholder = '说一件简单的活，比如：去掉选区里的杂物';
  input.setAttribute('aria-label', '给柳青苗的一句话');
  const send = el('button', 'k4-dock-send', form);
  send.type = 'submit';
  const openBtn = el('button', 'k4-dock-open', form);
  openBtn.type = 'button';
  openBtn.title = '打开二级大卡看完整聊天';
  openBtn.setAttribute('aria-label', '打开二级大卡看完整聊天');
  icon(openBtn, 'arrowUpRight', '↗');
  const hideBtn = el('button', 'k4-dock-hide', form);
  hideBtn.type = 'button';
  hideBtn.title = '隐藏悬浮框；可在设置中重新打开';
  hideBtn.setAttribute('aria-label', '隐藏悬浮框；可在设置中重新打开');
  icon(hideBtn, 'close', '×');
  const row2 = el('div', 'k4-dock-row2', dock);

  // ── Layout ──────────────────────────────────────────────────────────────────────────
  const bars = () => [{ id: 'nav', node: nav }, { id: 'agent', node: dock }];
  // While the page is still being parsed it has not been laid out yet: measuring a bar then
  // made the engine lay out the half-built page on the spot (its whole first layout, done once
  // more when the rest of the page was in). So the bars are shown or hidden at once and placed
  // just before the page's first frame, or as soon as anyone asks where they are.
  let placeAtFrame = 0;
  function layout() {
    for (const { id, node } of bars()) node.hidden = !settings[id].visible;
    if (doc.readyState === 'loading' && typeof root.requestAnimationFrame === 'function') {
      if (!placeAtFrame) placeAtFrame = root.requestAnimationFrame(() => { placeAtFrame = 0; place(); });
      return;
    }
    place();
  }
  function place() {
    if (placeAtFrame) { root.cancelAnimationFrame(placeAtFrame); placeAtFrame = 0; }
    const W = root.innerWidth, H = root.innerHeight;
    for (const { id, node } of bars()) {
      const s = settings[id];
      // Shown or hidden by layout() already.
      if (!s.visible) continue;
      const w = node.offsetWidth || (id === 'agent' ? DOCK_W : 548);
      const h = node.offsetHeight || 44;
      const saved = s.positions[mode()];
      let x, y;
      if (saved) {
        x = saved.x * Math.max(1, W - w - 16) / Math.max(1, saved.width - w - 16);
        y = saved.y * Math.max(1, H - h - 16) / Math.max(1, saved.height - h - 16);
      } else if (freeOn()) {
        x = id === 'agent' ? Math.min(0.48 * W, W - w - 8) : 24;
        y = id === 'nav' ? 8 : Math.max(64, H - h - 16);
      } else {
        x = Math.min(60, Math.max(8, W - w - 8));
        y = id === 'nav' ? 8 : Math.max(64, H - h - 16);
      }
      x = Math.round(Math.min(Math.max(8, x), Math.max(8, W - w - 8)));
      y = Math.round(Math.min(Math.max(8, y), Math.max(8, H - h - 8)));
      node.style.left = x + 'px';
      node.style.top = y + 'px';
    }
    if (settings.agent.visible) markMore();
  }
  // The quick commands' row runs past the dock's edge with no scroll bar: the side that has more
  // to scroll fades out (the style sheet's mask), so a chip cut by the edge reads as "there is more".
  function markMore() {
    const max = row2.scrollWidth - row2.clientWidth;
    const at = row2.scrollLeft;
    const more = max <= 1 ? '' : at <= 1 ? 'end' : at >= max - 1 ? 'start' : 'both';
    if ((row2.dataset.more || '') === more) return;
    if (more) row2.dataset.more = more;
    else delete row2.dataset.more;
  }
  function shownBar(node) {
    if (placeAtFrame) place();
    if (!node || node.hidden || node.closest('[hidden], [inert]')) return null;
    const r = node.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? r : null;
  }
  function hitTest(x, y) {
    if (dragging) return true;
    return bars().some(({ node }) => { const r = shownBar(node); return !!r && x >= r.left && x <= r.right && y >= r.top && y <= r.bottom; });
  }
  function rects() {
    if (dragging) return null;
    const out = [];
    for (const { node } of bars()) { const r = shownBar(node); if (r) out.push([r.left, r.top, r.right, r.bottom]); }
    return out;
  }
  function workArea() {
    const H = root.innerHeight;
    const n = shownBar(nav), d = shownBar(dock);
    return {
      top: n && n.top < 80 ? Math.max(60, n.bottom + 12) : 60,
      // A dock in the lower part of the window ends the band above it.
      bottom: d && d.top > 0.55 * H ? d.top - 12 : H - 16,
    };
  }

  // ── Dragging ────────────────────────────────────────────────────────────────────────
  function popupLocked() { const l = doc.getElementById('popupLock'); return !!l && (l.classList.contains('on') || l.classList.contains('show')); }
  function overlayOpen() { try { return !!(root.K4FocusScope && root.K4FocusScope.isOpen && root.K4FocusScope.isOpen()); } catch (_) { return false; } }
  function startDrag(e, id, node, handle) {
    if (e.button !== 0 || freeSwitching() || overlayOpen() || handle.closest('[inert]') || popupLocked()) return;
    e.preventDefault();
    const r = node.getBoundingClientRect();
    dragging = { id, node, handle, pointer: e.pointerId, dx: e.clientX - r.left, dy: e.clientY - r.top, x: r.left, y: r.top, scope: scopeId(), mode: mode(), frame: 0 };
    try { handle.setPointerCapture(e.pointerId); } catch (_) {}
    node.classList.add('k4-floating-moving');
    try { if (root.uiwin && root.uiwin.setIgnoreMouse) Promise.resolve(root.uiwin.setIgnoreMouse(false)).catch(() => {}); } catch (_) {}
  }
  function moveDrag(e) {
    if (!dragging) return;
    dragging.x = e.clientX - dragging.dx;
    dragging.y = e.clientY - dragging.dy;
    if (dragging.frame) return;
    dragging.frame = root.requestAnimationFrame(() => {
      if (!dragging) return;
      dragging.frame = 0;
      const W = root.innerWidth, H = root.innerHeight, n = dragging.node;
      n.style.left = Math.round(Math.min(Math.max(8, dragging.x), Math.max(8, W - n.offsetWidth - 8))) + 'px';
      n.style.top = Math.round(Math.min(Math.max(8, dragging.y), Math.max(8, H - n.offsetHeight - 8))) + 'px';
    });
  }
  function remember(id, node) {
    settings[id].positions[mode()] = { x: parseFloat(node.style.left) || 0, y: parseFloat(node.style.top) || 0, width: root.innerWidth, height: root.innerHeight };
    store();
  }
  function endDrag(keep) {
    if (!dragging) return;
    const d = dragging;
    dragging = null;
    d.node.classList.remove('k4-floating-moving');
    if (keep && d.scope === scopeId() && d.mode === mode()) remember(d.id, d.node);
    else layout();
    // The preset canvas resets its pointer state on this.
    try { root.dispatchEvent(new root.CustomEvent('lumivander:setup-window-closed')); } catch (_) {}
  }
  for (const [id, node, handle] of [['nav', nav, navGrip], ['agent', dock, grip]]) {
    handle.addEventListener('pointerdown', (e) => startDrag(e, id, node, handle));
    handle.addEventListener('keydown', (e) => {
      const step = e.shiftKey ? 24 : 8;
      const d = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[e.key];
      if (!d) return;
      e.preventDefault();
      node.style.left = Math.round((parseFloat(node.style.left) || 0) + d[0]) + 'px';
      node.style.top = Math.round((parseFloat(node.style.top) || 0) + d[1]) + 'px';
      remember(id, node);
    });
  }
  root.addEventListener('pointermove', moveDrag, true);
  root.addEventListener('pointerup', () => endDrag(true), true);
  root.addEventListener('pointercancel', () => endDrag(false), true);
  root.addEventListener('blur', () => endDrag(false));
  root.addEventListener('pagehide', () => endDrag(false));

  // The bars keep presses, clicks and wheels from the card stack's handlers.
  for (const node of [nav, dock]) {
    for (const type of ['mousedown', 'click']) node.addEventListener(type, (e) => e.stopPropagation());
    node.addEventListener('wheel', (e) => {
      e.stopPropagation();
      if (e.target.closest && e.target.closest('textarea, select')) return;
      e.preventDefault();
      // The wheel kept from the page is the quick commands' row's own: over it, either
      // direction moves it sideways (its scroll bar is not drawn).
      const row = e.target.closest && e.target.closest('.k4-dock-row2');
      if (!row || row.scrollWidth <= row.clientWidth) return;
      const d = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
      row.scrollLeft += e.deltaMode === 1 ? d * 16 : e.deltaMode === 2 ? d * row.clientWidth : d;
    }, { passive: false });
  }
  row2.addEventListener('scroll', markMore, { passive: true });
  // The engine leaves a partly shown control where it is when it takes focus: a chip reached by
  // Tab is brought in whole, clear of the fade.
  row2.addEventListener('focusin', (e) => {
    if (e.target !== row2 && typeof e.target.scrollIntoView === 'function') e.target.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  });

  // ── Agent dock ──────────────────────────────────────────────────────────────────────
  let agentState = null;
  const service = () => root.K4AgentService || null;
  let lastRow2 = '';
  function busyTask() { return !!(agentState && agentState.task && agentState.task.state === 'running'); }
  // The dock is placed by its height, and its second line grows and shrinks with the task:
  // placed again after each change, so that line is never cut by the window's bottom edge.
  function render(state) {
    renderDock(state);
    if (!dragging && !dock.hidden) layout();
  }
  function renderDock(state) {
    if (state) agentState = state;
    const st = agentState || {};
    const task = st.task || { state: 'idle' };
    const conn = st.connection || {};
    dot.className = 'k4-dock-dot' + (task.state === 'running' ? ' running' : task.state === 'replied' ? ' waiting' : task.state === 'failed' ? ' error' : '') + (conn.ready ? '' : ' off');
    persona.title = conn.ready ? '已连接 ' + (conn.model || '') + ' · 点一下看完整聊天' : '还没连上大脑 · 点一下去二级连接';
    const running = task.state === 'running';
    const text = input.value.trim();
    const sendKind = running && !text ? 'stop' : running ? 'queue' : 'send';
    if (send.getAttribute('data-kind') !== sendKind) {
      send.setAttribute('data-kind', sendKind);
      const label = { stop: '停止', queue: '排队', send: '发送' }[sendKind];
      send.replaceChildren();
      if (sendKind !== 'queue') icon(send, sendKind === 'stop' ? 'stop' : 'arrowUp', label);
      el('span', 'k4-dock-send-label', send, label);
      send.setAttribute('aria-label', label);
    }
    const quick = Array.isArray(st.quick) ? st.quick : [];
    const key = JSON.stringify([!!service(), task, quick, text && !quick.includes(text) && quick.length < MAX_QUICK, st.queue && st.queue.length]);
    if (key === lastRow2) return;
    lastRow2 = key;
    row2.replaceChildren();
    if (!service()) { el('span', 'k4-dock-status', row2, '柳青苗没加载起来（agent-service）'); return; }
    if (task.state === 'idle' || !task.state) {
      el('span', 'k4-dock-label', row2, '快捷');
      for (const q of quick) {
        const chip = el('button', 'k4-dock-chip', row2, q);
        chip.type = 'button';
        chip.title = '发给柳青苗：' + q;
        chip.addEventListener('click', () => { if (!busyTask()) submit(q); });
      }
      if (text && !quick.includes(text) && quick.length < MAX_QUICK) {
        const save = el('button', 'k4-dock-chip k4-dock-save', row2, '＋存为快捷');
        save.type = 'button';
        save.title = '把输入框里这句话存成快捷指令';
        save.addEventListener('click', () => { try { service().addQuick(input.value.trim()); } catch (e) { report(e); } });
      }
      if (!quick.length && !(text && quick.length < MAX_QUICK)) el('span', 'k4-dock-empty', row2, '没有快捷指令（二级「快捷指令」里加）');
      return;
    }
    const asks = task.ask && task.ask.question;
    el('span', 'k4-dock-badge', row2, asks ? '等你回答' : { running: '在干', replied: '回话了', failed: '出错' }[task.state] || '');
    let status;
    if (asks) status = task.ask.question;
    else if (task.state === 'running') status = (task.title || '') + (task.step ? ' · ' + task.step : '') + (st.queue && st.queue.length ? ' · 还排着 ' + st.queue.length + ' 个' : '');
    else if (task.state === 'replied') status = task.reply || '这一轮说完了';
    else status = task.error || '出错了';
    const line = el('span', 'k4-dock-status', row2, status);
    line.setAttribute('aria-live', 'polite');
    const btn = (label, run) => { const b = el('button', 'k4-dock-btn', row2, label); b.type = 'button'; b.addEventListener('click', run); };
    if (task.state === 'running') btn('停止', () => Promise.resolve().then(() => service().stop()).catch(report));
    else if (task.state === 'replied') { btn('看全文 ↗', openChat); btn('收起', () => { try { service().dismiss(); } catch (e) { report(e); } }); }
    else { btn('去看 ↗', openChat); btn('收起', () => { try { service().dismiss(); } catch (e) { report(e); } }); }
  }
  function openChat() {
    const svc = service();
    try {
      if (svc && typeof svc.open === 'function') svc.open('chat');
      else if (root.K4CardRoutes && typeof root.K4CardRoutes.open === 'function') root.K4CardRoutes.open('assistant', 0);
    } catch (e) { report(e); }
  }
  async function submit(text) {
    const t = String(text || '').trim();
    if (!t || !service()) return;
    if (input.value.trim() === t) input.value = '';
    render();
    try {
      const r = await service().submit(t, { source: 'dock', title: t.slice(0, 24) });
      if (r && r.cancelled && !input.value) { input.value = t; render(); }
    } catch (e) { report(e); }
  }
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const kind = send.getAttribute('data-kind');
    if (kind === 'stop') { Promise.resolve().then(() => service().stop()).catch(report); return; }
    submit(input.value);
  });
  input.addEventListener('input', () => render());
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.preventDefault(); input.blur(); return; }
    if (e.key === 'Enter') {
      e.stopPropagation();
      // Enter during text composition picks a candidate; it never submits.
      if (e.isComposing || e.keyCode === 229) e.preventDefault();
    }
  });
  persona.addEventListener('click', openChat);
  openBtn.addEventListener('click', openChat);
  hideBtn.addEventListener('click', () => setVisible('agent', false));

  // ── Visibility and settings block ───────────────────────────────────────────────────
  function setVisible(id, visible) {
    if (id === 'nav' && visible) return false;
    if (!settings[id]) return false;
    endDrag(false);
    // A bar hidden with the keyboard focus in it (its own hide button) hands the focus on; hidden
    // from its settings switch, the focus stays on the switch, where a second press turns it back.
    const bar = id === 'agent' ? dock : nav;
    const focusInBar = !!(bar && bar.contains(doc.activeElement));
    settings[id].visible = !!visible;
    store();
    layout();
    syncMounts();
    if (!visible && focusInBar) {
      const navCurrent = !nav.hidden && nav.querySelector('[aria-current="page"]');
      const cardToggle = typeof cards !== 'undefined' && typeof cur !== 'undefined' && cards[cur] ? cards[cur].querySelector('[data-collapse-toggle]') : null;
      const target = navCurrent || cardToggle;
      if (target) { try { target.focus({ preventScroll: true }); } catch (_) {} }
    }
    return true;
  }
  function reset() { settings = defaults(); store(); layout(); syncMounts(); }
  function syncMounts() { for (const f of mounts) f(); }
  function mountSettings(container) {
    if (!container) return () => {};
    const block = el('div', 'k4-floating-settings', container);
    const label = el('label', 'k4-floating-toggle tgl settings-row', block);
    el('span', 'tgl-name', label, '显示 Agent 悬浮窗');
    const box = el('input', 'tgl-input', label);
    box.type = 'checkbox';
    box.setAttribute('data-floating-toggle', 'agent');
    el('span', 'tgl-track', label).setAttribute('aria-hidden', 'true');
    el('p', 'k4-floating-note', block, '拖动左侧双竖线移动。常规模式和自由模式分别记住位置；隐藏后可在这里重新打开。');
    const resetBtn = el('button', 'k4-floating-reset', block, '显示并恢复默认位置');
    resetBtn.type = 'button';
    resetBtn.setAttribute('data-floating-reset', '');
    const sync = () => { box.checked = !!settings.agent.visible; };
    box.addEventListener('change', () => setVisible('agent', box.checked));
    resetBtn.addEventListener('click', reset);
    mounts.add(sync);
    sync();
    return () => { mounts.delete(sync); block.remove(); };
  }

  load();
  layout();
  render();
  try { if (service() && typeof service().subscribe === 'function') service().subscribe(render); } catch (e) { report(e); }
  root.addEventListener('resize', () => { if (!freeSwitching()) layout(); });
  root.addEventListener('lumivander:free-mode-changed', layout);
  root.addEventListener('lumivander:storage-context', () => {
    input.value = '';
    lastRow2 = '';
    load();
    layout();
    render();
    syncMounts();
  });

  root.K4FloatingBars = {
    setVisible, reset, mountSettings, hitTest, rects, workArea,
    setAgentExpanded(v) { agentExpanded = !!v; if (v && settings.agent.visible) openChat(); },
    isDragging: () => !!dragging,
    snapshot: () => JSON.parse(JSON.stringify({ settings, mode: mode(), scope: loadedScope, agentExpanded })),
  };
})(window);
