// card-architecture — the shared building blocks of card pages (sections, folds, tabs, "?"
// help popups), the discipline by which a page body is prepared, disposed and reset, and the
// renderers of the level-3 pages that still exist (projects, debug) plus a few legacy pages
// other modules call. A page body is any container a page is rendered into (#dcBody for the
// L3, the content element of a big zone); whatever a renderer starts is retained on the body
// and run when the body is disposed, so mounting the same body twice never leaves two copies.
// The settings card's pages are in card-architecture-settings, which loads first and is given
// these building blocks.
(function () {
  'use strict';

  const DEFAULTS = {
    helpGapPx: 8,
    helpMaxWidthPx: 320,
    highlightMs: 3300,
  };

  let host = {};
  const disposers = new WeakMap();   // body → [fn]; held weakly so a removed body is not kept alive
  let tabHostCounter = 0;
  const help = { owner: null, popup: null, pending: null, delay: null, observer: null };
  let helpWired = false;

  // ── small helpers ──────────────────────────────────────────────────────────────
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function call(name, ...args) {
    const fn = host && host[name];
    return typeof fn === 'function' ? fn(...args) : undefined;
  }
  function reportError(error) {
    if (host && typeof host.error === 'function') { try { host.error(error); return; } catch (_) { /* fall back below */ } }
    const message = error && error.message ? error.message : String(error);
    if (window.ERR && typeof window.ERR.report === 'function') window.ERR.report('LAYOUT_FAILED', { message });
    else console.error('[卡片页] ' + message);
  }

  // ── body discipline ────────────────────────────────────────────────────────────
  function retain(body, fn) {
    if (!body || typeof fn !== 'function') return;
    if (!disposers.has(body)) disposers.set(body, []);
    disposers.get(body).push(fn);
  }
  function retainCleanup(body, result) {
    if (typeof result === 'function') retain(body, result);
    else if (result && typeof result.dispose === 'function') retain(body, () => result.dispose());
  }

  function dispose(body) {
    if (!body) return;
    if (help.owner && body.contains(help.owner)) closeHelp();
    const list = disposers.get(body) || [];
    disposers.delete(body);
    for (const fn of list) {
      try { fn(); } catch (e) { reportError(e); }
    }
    if (typeof body._settingsAccountCleanup === 'function') {
      const fn = body._settingsAccountCleanup;
      body._settingsAccountCleanup = null;
      try { fn(); } catch (e) { reportError(e); }
    }
  }

  function prepareDetail(body, routeKey) {
    if (!body) return;
    const key = String(routeKey);
    if (body.dataset.cardRoute === key) return;
    dispose(body);
    body.dataset.cardRoute = key;
    body.classList.remove('k4-service-layout');
    delete body.dataset.serviceView;
  }

  function reset(body) {
    if (!body) return;
    dispose(body);
    body.textContent = '';
    body.classList.remove('k4-service-layout');
    delete body.dataset.recordsCenter;
    delete body.dataset.centerSection;
  }

  // ── sections and folds ─────────────────────────────────────────────────────────
  function section(title, content, anchor) {
    const sec = el('section', 'settings-section');
    el('h3', 'settings-section-title', sec, title);
    // String content is the host's own legacy markup (never outside text).
    if (typeof content === 'string') sec.insertAdjacentHTML('beforeend', content);
    else if (content) sec.appendChild(content);
    if (anchor) {
      sec.dataset.secAnchor = anchor;
      sec.id = 'setsec-' + String(anchor).replace(/[^A-Za-z0-9_-]/g, '-');
    }
    return sec;
  }

  const FOLD_SCOPE = '.settings-panel, .architecture-tab-panel, .sc-body, [data-sc-body], #dcBody, .k4-workspace-content';

  // At most one fold is open per content container. Closing only hides: card faces read
  // settings values from the whole document.
  function closeFolds(sectionEl) {
    const scope = (sectionEl.parentElement && sectionEl.parentElement.closest(FOLD_SCOPE)) || document;
    scope.querySelectorAll('.settings-fold.open').forEach((f) => {
      if (f !== sectionEl && typeof f._foldSetOpen === 'function') f._foldSetOpen(false);
    });
  }

  function wireFold(sectionEl, open) {
    const head = sectionEl.querySelector(':scope > .settings-fold-head');
    const body = sectionEl.querySelector(':scope > .settings-fold-body');
    if (!head || !body) return;
    sectionEl._foldSetOpen = function (state) {
      const isOpen = state !== false;
      body.hidden = !isOpen;
      head.setAttribute('aria-expanded', isOpen ? 'true' : 'false');
      sectionEl.classList.toggle('open', isOpen);
      if (isOpen && sectionEl.isConnected) closeFolds(sectionEl);
    };
    // Always the section's current function: callers replace it to mount content lazily.
    head.addEventListener('click', (e) => {
      e.preventDefault();
      if (typeof sectionEl._foldSetOpen === 'function') sectionEl._foldSetOpen(body.hidden);
    });
    sectionEl._foldSetOpen(!!open);
  }

  function foldSection(opts) {
    const o = opts || {};
    const sec = el('section', 'settings-section settings-fold');
    const head = el('button', 'settings-fold-head', sec);
    head.type = 'button';
    head.setAttribute('aria-expanded', 'false');
    el('span', 'settings-fold-title', head, o.title || '');
    if (o.note) el('span', 'settings-fold-note', head, o.note);
    el('span', 'fold-x', head);
    const body = el('div', 'settings-fold-body', sec);
    if (typeof o.content === 'string') body.insertAdjacentHTML('beforeend', o.content);
    else if (o.content) body.appendChild(o.content);
    if (o.anchor) {
      sec.dataset.secAnchor = o.anchor;
      sec.id = 'setsec-' + String(o.anchor).replace(/[^A-Za-z0-9_-]/g, '-');
    }
    // Helpified before it is hidden: hidden notes are left alone.
    helpify(body);
    wireFold(sec, o.open === true);
    return sec;
  }

  // A hidden target would not be visible: open every fold that hides it, outermost first.
  function expandAncestors(node) {
    if (!node || !node.parentElement) return false;
    let opened = false;
    const nearest = node.closest('.settings-fold');
    if (nearest && !nearest.classList.contains('open') && typeof nearest._foldSetOpen === 'function') {
      nearest._foldSetOpen(true);
      opened = true;
    }
    const chain = [];
    for (let p = node.parentElement; p; p = p.parentElement) chain.unshift(p);
    for (const p of chain) {
      if (p.classList.contains('settings-fold-body') || p.hasAttribute('data-fold-body')) {
        if (!p.hidden) continue;
        const fold = p.closest('.settings-fold');
        if (fold && typeof fold._foldSetOpen === 'function') fold._foldSetOpen(true); else p.hidden = false;
        opened = true;
      } else if (p.classList.contains('service-block-body') && p.hidden) {
        const head = p.previousElementSibling;
        if (head) head.click(); else p.hidden = false;
        opened = true;
      }
    }
    return opened;
  }

  function routeButton(label, route) {
    const b = el('button', 'settings-btn', null, label);
    b.type = 'button';
    b.addEventListener('click', (e) => {
      e.preventDefault();
      const reg = window.K4RouteRegistry;
      if (!reg || typeof reg.open !== 'function') { reportError(new Error('K4 卡片导航尚未就绪：' + route)); return; }
      Promise.resolve().then(() => reg.open(route)).catch(reportError);
    });
    return b;
  }

  // ── tabs ───────────────────────────────────────────────────────────────────────
  function tabs(container, items, initial, render, options) {
    const opts = options || {};
    const prefix = 'k4-center-' + (++tabHostCounter);
    const nav = el('nav', 'architecture-tabs', container);
    nav.setAttribute('role', 'tablist');
    nav.setAttribute('aria-label', '内容分区');
    const content = el('div', 'architecture-tab-panel', container);
    content.setAttribute('role', 'tabpanel');
    content.id = prefix + '-panel';
    const buttons = new Map();
    const scrolls = new Map();
    const panels = new Map();
    const cleanups = new Map();
    let current = null;
    let disposed = false;
    for (const [id, label] of items) {
      const b = el('button', 'settings-btn', nav, label);
      b.type = 'button';
      b.setAttribute('role', 'tab');
      b.dataset.centerTab = id;
      b.id = prefix + '-' + id;
      b.setAttribute('aria-controls', content.id);
      b.addEventListener('click', () => select(id));
      buttons.set(id, b);
    }
    const scroller = () => container.closest('.dc-scroll');
    const runRender = (target, id) => {
      try {
        const r = render(target, id);
        if (typeof r === 'function') cleanups.set(id, r);
      } catch (e) { reportError(e); }
      helpify(target);
    };
    if (opts.preservePanels) {
      for (const [id] of items) {
        const panel = el('div', 'architecture-tab-pane', content);
        panel.hidden = true;
        panels.set(id, panel);
        runRender(panel, id);
      }
    }
    function select(id) {
      if (disposed || id === current || !buttons.has(id)) return;
      const sc = scroller();
      if (current !== null && sc) scrolls.set(current, sc.scrollTop);
      if (opts.preservePanels) {
        for (const [pid, panel] of panels) panel.hidden = pid !== id;
      } else {
        const old = cleanups.get(current);
        cleanups.delete(current);
        if (old) { try { old(); } catch (e) { reportError(e); } }
        content.textContent = '';
        runRender(content, id);
      }
      current = id;
      container.dataset.centerSection = id;
      const outer = container.closest('#dcBody, #settingsZone');
      if (outer) outer.dataset.centerSection = id;
      for (const [bid, b] of buttons) {
        b.setAttribute('aria-selected', bid === id ? 'true' : 'false');
        b.tabIndex = bid === id ? 0 : -1;
      }
      const restore = scrolls.get(id) || 0;
      requestAnimationFrame(() => { const s = scroller(); if (s) s.scrollTop = restore; });
    }
    nav.addEventListener('keydown', (e) => {
      const ids = [...buttons.keys()];
      const at = ids.indexOf(current);
      let next = null;
      if (e.key === 'ArrowRight' || e.key === 'ArrowDown') next = ids[(at + 1) % ids.length];
      else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') next = ids[(at - 1 + ids.length) % ids.length];
      else if (e.key === 'Home') next = ids[0];
      else if (e.key === 'End') next = ids[ids.length - 1];
      if (next === null) return;
      e.preventDefault();
      select(next);
      buttons.get(next).focus();
    });
    const ids = items.map((i) => i[0]);
    select(ids.includes(initial) ? initial : ids[0]);
    return function disposeTabs() {
      disposed = true;
      for (const fn of cleanups.values()) { try { fn(); } catch (_) { /* ignored on disposal */ } }
      cleanups.clear();
    };
  }

  // ── help popups ────────────────────────────────────────────────────────────────
  function helpText(button) {
    if (button.title) {
      if (!button.dataset.helpText) button.dataset.helpText = button.title;
      button.removeAttribute('title');
    }
    return button.dataset.helpText || '';
  }
  const hoverKit = () => (window.K4HoverDelay && typeof window.K4HoverDelay.create === 'function' ? window.K4HoverDelay : null);
  let hover = null;
  function hoverDelay() {
    if (hover === null) hover = hoverKit() ? hoverKit().create() : false;
    return hover || null;
  }

  function closeHelp() {
    if (help.popup) {
      try { if (typeof help.popup.hidePopover === 'function' && help.popup.matches(':popover-open')) help.popup.hidePopover(); } catch (_) {}
      help.popup.remove();
    }
    if (help.owner) help.owner.removeAttribute('aria-describedby');
    const wasOpen = !!help.popup;
    help.popup = null;
    help.owner = null;
    if (help.observer) { help.observer.disconnect(); help.observer = null; }
    const hd = hoverDelay();
    if (wasOpen && hd) hd.closed();
  }

  function showHelp(button) {
    const text = helpText(button);
    closeHelp();
    if (!text) return;
    const popup = el('div', 'k4-help-popup', null, text);
    popup.id = 'k4-context-help';
    popup.setAttribute('role', 'tooltip');
    const vw = window.innerWidth;
    const vh = window.innerHeight;
    popup.style.maxWidth = Math.min(DEFAULTS.helpMaxWidthPx, vw - 16) + 'px';
    popup.style.maxHeight = (vh - 16) + 'px';
    document.body.appendChild(popup);
    // The top layer escapes clipped and animated cards and dialogs.
    let topLayer = false;
    if (typeof popup.showPopover === 'function') {
      popup.setAttribute('popover', 'manual');
      try { popup.showPopover(); topLayer = true; } catch (_) { topLayer = false; }
    }
    popup.style.position = 'fixed';
    popup.style.margin = '0';
    if (!topLayer) popup.style.zIndex = '9000';
    help.popup = popup;
    help.owner = button;
    button.setAttribute('aria-describedby', popup.id);
    const o = button.getBoundingClientRect();
    const p = popup.getBoundingClientRect();
    const gap = DEFAULTS.helpGapPx;
    const left = Math.max(8, Math.min(vw - p.width - 8, o.right - p.width));
    let top = o.bottom + gap;
    if (o.bottom + gap + p.height > vh - 8) top = o.top - p.height - gap;
    top = Math.max(8, Math.min(top, vh - p.height - 8));
    popup.style.left = left + 'px';
    popup.style.top = top + 'px';
    const hd = hoverDelay();
    if (hd) hd.opened();
    if (typeof MutationObserver === 'function') {
      help.observer = new MutationObserver(() => { if (help.owner && !help.owner.isConnected) closeHelp(); });
      help.observer.observe(document.body, { childList: true, subtree: true });
    }
  }

  const isHelpButton = (t) => t && t.nodeType === 1 && t.classList.contains('k4-help');
  const helpButtonOf = (t) => (t && t.closest ? t.closest('.k4-help') : null);

  function wireHelp() {
    if (helpWired) return;
    helpWired = true;
    document.addEventListener('mouseover', (e) => {
      const b = helpButtonOf(e.target);
      if (!b || b === help.owner || b === help.pending) return;
      const hd = hoverDelay();
      if (!hd) { showHelp(b); return; }
      help.pending = b;
      hd.show(() => { if (help.pending === b) { help.pending = null; showHelp(b); } });
    });
    document.addEventListener('mouseout', (e) => {
      const b = helpButtonOf(e.target);
      if (!b || (e.relatedTarget && b.contains(e.relatedTarget))) return;
      const hd = hoverDelay();
      if (help.pending === b) { help.pending = null; if (hd) hd.hide(() => {}); }
      if (help.owner === b && document.activeElement !== b) {
        if (hd) hd.hide(() => { if (help.owner === b && document.activeElement !== b) closeHelp(); });
        else closeHelp();
      }
    });
    document.addEventListener('focusin', (e) => {
      const b = isHelpButton(e.target) ? e.target : null;
      if (b) requestAnimationFrame(() => { if (document.activeElement === b) showHelp(b); });
    });
    document.addEventListener('focusout', (e) => { if (e.target === help.owner) closeHelp(); });
    document.addEventListener('click', (e) => {
      const b = helpButtonOf(e.target);
      if (!b) return;
      e.preventDefault();
      e.stopPropagation();
      help.pending = null;
      showHelp(b);
    }, true);
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && help.popup) { e.preventDefault(); e.stopPropagation(); closeHelp(); }
    }, true);
    document.addEventListener('scroll', () => { if (help.popup) closeHelp(); }, true);
    window.addEventListener('resize', () => { if (help.popup) closeHelp(); });
    for (const name of ['lumivander:free-mode-changed', 'lumivander:storage-context', 'lumivander:settings-navigate']) {
      window.addEventListener(name, () => { if (help.popup) closeHelp(); });
    }
  }

  // ── helpify ────────────────────────────────────────────────────────────────────
  const NOTE_SELECTOR = '.sf-hint, .settings-note, .ai-help, .settings-intro, .pd-field-desc';
  const LIVE_LINES = '[data-provider-test-status], [data-provider-modelnote], [data-provider-balance], [data-provider-connection-slot]';
  const WARNINGS = ['不可撤销', '不能撤销', '永久删除', '正在跑的任务会丢失', '修改软件代码可能'];
  const STATUS_STARTS = ['还没有', '暂无', '尚未', '未连接', '已连接', '费用', '资料更新'];
  const FIELD = '.pd-slider, .pd-field, .settings-field, .settings-row';
  const FIELD_TARGET = '.nsl-head, .tgl, .settings-color, .pd-slider-head, .pd-field-label';
  const GROUP = 'details, .settings-section, .layout-section, .provider-catalog, .provider-catalog-item';

  function hasDataAttribute(node) {
    for (const a of node.attributes) if (a.name.startsWith('data-')) return true;
    return false;
  }
  function keepsNote(node, text) {
    if (node.closest('[hidden]')) return true;
    if (node.closest(LIVE_LINES)) return true;
    if (node.hasAttribute('role') || hasDataAttribute(node) || node.matches('[data-align-tip]')) return true;
    if (node.querySelector('button, input, select, textarea, a, [role], [data-setting]')) return true;
    if (!text) return true;
    if (WARNINGS.some((w) => text.includes(w))) return true;
    if (STATUS_STARTS.some((s) => text.startsWith(s))) return true;
    if (node.closest('.manual-content')) return true;
    return false;
  }
  function makeHelpButton(text) {
    const b = el('button', 'k4-help', null, '?');
    b.type = 'button';
    b.dataset.helpText = text;
    b.setAttribute('aria-label', '说明：' + text);
    return b;
  }
  function attachHelp(target, text) {
    const existing = Array.from(target.children).find((c) => c.classList.contains('k4-help'));
    if (existing) {
      const lines = (existing.dataset.helpText || '').split('\n').filter(Boolean);
      if (!lines.includes(text)) lines.push(text);
      existing.dataset.helpText = lines.join('\n');
      existing.setAttribute('aria-label', '说明：' + lines.join('\n'));
      return;
    }
    target.appendChild(makeHelpButton(text));
  }
  function helpTarget(note, container) {
    const field = note.parentElement && note.parentElement.closest(FIELD);
    let target = null;
    if (field) target = field.querySelector(FIELD_TARGET) || field;
    else {
      const group = note.parentElement && note.parentElement.closest(GROUP);
      if (group) target = Array.from(group.children).find((c) => c.matches('summary, .settings-section-title, h3')) || null;
    }
    return target && container.contains(target) && target !== note && !note.contains(target) ? target : null;
  }

  function helpify(container) {
    if (!container || !container.querySelectorAll) return;
    wireHelp();
    container.querySelectorAll('.k4-help').forEach((b) => helpText(b));
    for (const note of Array.from(container.querySelectorAll(NOTE_SELECTOR))) {
      if (!note.isConnected && !container.contains(note)) continue;
      const text = (note.textContent || '').trim();
      if (keepsNote(note, text)) continue;
      if (note.classList.contains('settings-intro')) {
        const strong = note.querySelector('strong');
        if (strong) {
          const line = el('div', 'settings-section-title', null, strong.textContent);
          line.appendChild(makeHelpButton(text));
          note.replaceWith(line);
          continue;
        }
      }
      // A note with no title or field before it stays the words it is: as a 「?」 on a line of
      // its own it explained nothing a user could see (a capability's 设置 showed a column of them).
      const target = helpTarget(note, container);
      if (!target) continue;
      if (target.getAttribute('title') === text) target.removeAttribute('title');
      attachHelp(target, text);
      note.remove();
    }
    container.querySelectorAll('.tgl[title], .pd-slider-head[title]').forEach((node) => {
      const text = node.getAttribute('title').trim();
      node.removeAttribute('title');
      if (text) attachHelp(node, text);
    });
  }

  // ── category tiles ─────────────────────────────────────────────────────────────
  function cardFace(container, cardId, items) {
    if (!container || container.dataset.faceReady === cardId) return;
    container.textContent = '';
    container.dataset.faceReady = cardId;
    (items || []).forEach((item, index) => {
      const [icon, title, sub, category] = item;
      const b = el('button', 'card-category', container);
      b.type = 'button';
      b.dataset.cardRoute = cardId;
      b.dataset.cardZone = String(index);
      b.dataset.categoryId = category != null ? String(category) : String(index);
      const ic = el('span', 'card-category-ic', b);
      if (window.ICON && typeof window.ICON.set === 'function') window.ICON.set(ic, icon, 18);
      const text = el('span', 'card-category-text', b);
      el('span', 'card-category-title', text, title);
      el('span', 'card-category-sub', text, sub);
      b.addEventListener('click', (e) => {
        e.preventDefault();
        e.stopPropagation();
        Promise.resolve().then(() => call('navigate', cardId, index)).catch(reportError);
      });
    });
  }

  // ── renderers ──────────────────────────────────────────────────────────────────
  // A status line, not an explanation: it stays visible text and never becomes a "?".
  function missingNote(body, text) { el('p', 'settings-note k4-card-missing', body, text).setAttribute('role', 'status'); }
  // The modules of the page's rest (the assistant's panel, the records library, the project
  // schedule, the cloud backup) run a moment after the first frame. A place drawn before then
  // says they are coming and is drawn once they have run, if it still shows the same thing
  // (`still`; by default: it is still on the page) and was not let go. Undefined once they ran.
  function fromRest(target, draw, still) {
    const L = window.K4LateScripts;
    if (!target || !L || typeof L.restPending !== 'function' || !L.restPending()) return undefined;
    const stays = typeof still === 'function' ? still : () => target.isConnected;
    el('p', 'settings-note module-idle', target, '正在载入 …').setAttribute('role', 'status');
    let gone = false;
    let inner = null;
    L.afterRest(() => {
      if (gone || !stays()) return;
      target.textContent = '';
      try {
        const r = draw();
        inner = typeof r === 'function' ? r : (r && typeof r.dispose === 'function' ? () => r.dispose() : null);
      } catch (e) {
        el('p', 'settings-note', target, '这一块没加载起来：' + (e && e.message ? e.message : e));
        reportError(e);
      }
    });
    return () => { gone = true; if (inner) inner(); };
  }
  // A whole page of the detail card, drawn again once the rest ran unless the card moved on
  // (every page's draw starts by letting go of what the page held, this wait included).
  function pageFromRest(body, draw) {
    const key = body.dataset.cardRoute;
    const later = fromRest(body, draw, () => body.dataset.cardRoute === key);
    if (later) retain(body, later);
    return !!later;
  }
  function routeOptions() { const o = call('routeOptions'); return o && typeof o === 'object' ? o : {}; }

  function generation(body) {
    reset(body);
    el('p', 'settings-note', body, '这些生成选项现在都在设置卡的「生成结果设置」页里。');
  }

  // Sections are taken from the host's markup, never written twice.
  function sectionsFrom(markup, selectors) {
    const holder = document.createElement('div');
    if (typeof markup === 'string') holder.innerHTML = markup;
    const out = [];
    for (const sel of selectors) {
      const hit = holder.querySelector(sel);
      const sec = hit ? (hit.closest('.settings-section, section') || hit) : null;
      if (sec && !out.includes(sec)) out.push(sec);
    }
    return out;
  }
  function openModule(name, method) {
    const mod = window[name];
    if (mod && typeof mod[method] === 'function') Promise.resolve().then(() => mod[method]()).catch(reportError);
    else reportError(new Error(name + ' 没加载'));
  }

  function debug(body, zone) {
    reset(body);
    const z = Number(zone) || 0;
    const markup = call('debugMarkup');
    if (z === 0) {
      const [debugMode, perf, browser, trace] = sectionsFrom(markup, ['[data-setting="debugMode"]', '[data-perf-open]', '[data-browser-preferences]', '[data-preview-trace]']);
      if (debugMode) body.appendChild(debugMode);
      if (perf) body.appendChild(perf);
      const net = section('连接诊断', null);
      const doctor = el('button', 'settings-btn', net, '网络体检与报告');
      doctor.type = 'button';
      doctor.addEventListener('click', () => openModule('K4NetworkDoctor', 'open'));
      body.appendChild(net);
      if (browser) {
        const b = browser.querySelector('[data-browser-preferences]');
        if (b) b.addEventListener('click', () => openModule('K4BrowserBookmarks', 'open'));
        body.appendChild(browser);
      }
      if (trace) body.appendChild(trace);
      for (const [name, title] of [['K4ReturnLab', '回传实验室'], ['K4CaptureGlass', '截屏玻璃'], ['K4PosterBoard', '海报板']]) {
        const there = () => !!window[name] && typeof window[name].mount === 'function';
        const fill = (sec) => { try { retainCleanup(body, window[name].mount(sec)); } catch (e) { reportError(e); } };
        if (there()) { const sec = section(title, null); body.appendChild(sec); fill(sec); continue; }
        // The return lab, the capture glass and the poster board come with the page's rest: a card
        // opened before it ran holds their places and fills them once it has; a module that never
        // came leaves no empty section behind.
        const late = window.K4LateScripts;
        if (!late || typeof late.restPending !== 'function' || !late.restPending()) continue;
        const sec = section(title, null);
        sec.hidden = true;
        body.appendChild(sec);
        let live = true;
        retain(body, () => { live = false; });
        late.afterRest(() => {
          if (!live) return;
          if (!there()) { sec.remove(); return; }
          sec.hidden = false;
          fill(sec);
          helpify(sec);
        });
      }
    } else if (z === 1) {
      for (const sec of sectionsFrom(markup, ['[data-error-test]', '[data-ref-fake]', '[data-ref-fake-clear]'])) body.appendChild(sec);
    } else {
      const panel = el('div', 'link-panel', body);
      panel.dataset.logZone = '0';
      const row = el('div', 'settings-actions', panel);
      const btn = (label, attr, value, cls) => {
        const b = el('button', 'settings-btn' + (cls ? ' ' + cls : ''), row, label);
        b.type = 'button';
        b.setAttribute(attr, value);
        return b;
      };
      btn('全部日志', 'data-log-show', '0');
      btn('桥接日志', 'data-log-show', '1');
      btn('清空本地日志', 'data-log-clear', '', 'danger');
      btn('复制全部日志', 'data-log-copy', '');
      el('div', 'link-log-list', panel).setAttribute('data-log-list', '');
      call('bindLogs', body);
      const kind = Number(routeOptions().logKind) || 0;
      call('refreshLogs', body, kind);
      panel.querySelectorAll('[data-log-show]').forEach((b) => b.addEventListener('click', () => call('refreshLogs', body, Number(b.dataset.logShow) || 0)));
      helpify(body);
      return;
    }
    call('bindSettings', body);
    helpify(body);
  }

  const PROJECT_TABS = { 0: 'projects', 2: 'schedule', 3: 'eagle' };
  function projects(body, zone) {
    reset(body);
    const z = Number(zone) || 0;
    if (z === 1) {
      try { retainCleanup(body, call('mountProjectRecords', body)); } catch (e) { reportError(e); }
    } else {
      const sched = window.K4ProjectSchedule;
      if (sched && typeof sched.mount === 'function') {
        try { retainCleanup(body, sched.mount(body, PROJECT_TABS[z] || 'projects')); } catch (e) { reportError(e); }
      } else if (!pageFromRest(body, () => projects(body, zone))) {
        missingNote(body, '项目与日程模块没加载起来（project-schedule）。');
      }
    }
    helpify(body);
  }

  function tutorial(body) {
    reset(body);
    const manual = window.K4Manual;
    if (!manual || typeof manual.mount !== 'function') { missingNote(body, '使用说明没加载起来（manual-center）。'); return; }
    const o = routeOptions();
    try { retainCleanup(body, manual.mount(body, o.topic, o.query)); } catch (e) { reportError(e); }
  }

  const ASSISTANT_SECTIONS = ['chat', 'connection', 'permissions', 'recovery'];
  function assistant(body, zone) {
    reset(body);
    const panel = window.K4AssistantPanel;
    const z = Number(zone) || 0;
    if (!panel || typeof panel.mountSection !== 'function') {
      if (!pageFromRest(body, () => assistant(body, zone))) missingNote(body, '助手面板没加载起来（assistant-panel）。');
      return;
    }
    const holder = el('div', 'architecture-panel', body);
    try { retainCleanup(body, panel.mountSection(holder, ASSISTANT_SECTIONS[z] || 'chat')); } catch (e) { reportError(e); }
    if (z === 1) {
      const details = el('details', 'settings-section', body);
      el('summary', '', details, '本地助手运行环境');
      const slot = el('div', '', details);
      let cleanup = null;
      details.addEventListener('toggle', () => {
        if (details.open && !cleanup) {
          const setup = window.K4Setup;
          if (setup && typeof setup.mount === 'function') {
            try { cleanup = setup.mount(slot, { section: 'assistant' }) || (() => {}); } catch (e) { reportError(e); }
          } else { slot.textContent = '安装与环境模块没加载起来（setup-center）。'; cleanup = () => { slot.textContent = ''; }; }
        } else if (!details.open && cleanup) {
          const fn = cleanup; cleanup = null;
          try { fn(); } catch (e) { reportError(e); }
        }
      });
      retain(body, () => { if (cleanup) { const fn = cleanup; cleanup = null; fn(); } });
    }
  }

  function records(body, historyHost) {
    reset(body);
    const o = routeOptions();
    const hostOpts = historyHost && typeof historyHost === 'object' ? historyHost : {};
    const costs = hostOpts.view === 'costs';
    body.dataset.recordsCenter = costs ? 'billing' : 'recovery';
    const items = costs
      ? [['billing', '积分账单'], ['costs', '本机任务费用']]
      : [['checkpoints', '画布检查点'], ['backup', '账号备份'], ['layout', '布局恢复'], ['software', '软件恢复']];
    const mountInto = (target, fn) => { try { return fn(); } catch (e) { reportError(e); return null; } };
    const render = (target, id) => {
      const rest = { checkpoints: 'K4HistoryLibrary', costs: 'K4HistoryLibrary', backup: 'K4CloudBackup', software: 'K4AssistantPanel' }[id];
      if (rest && !window[rest]) { const later = fromRest(target, () => render(target, id)); if (later) return later; }
      if (id === 'checkpoints' || id === 'costs') {
        if (id === 'checkpoints') target.appendChild(routeButton('检查点与容量设置', 'settings/storage'));
        const lib = window.K4HistoryLibrary;
        const list = el('div', 'records-center-list', target);
        if (!lib || typeof lib.mount !== 'function') { missingNote(list, '记录库没加载起来（history-library）。'); return null; }
        return mountInto(target, () => lib.mount(list, Object.assign({}, hostOpts.options || hostOpts, { view: id, recordsEmbedded: true })));
      }
      if (id === 'billing') {
        const ac = window.K4AccountCenter;
        if (!ac || typeof ac.mount !== 'function') { missingNote(target, '账号中心没加载起来（account-center）。'); return null; }
        return mountInto(target, () => ac.mount(target, 'billing'));
      }
      if (id === 'backup') {
        const cb = window.K4CloudBackup;
        if (!cb || typeof cb.open !== 'function') { missingNote(target, '云备份没加载起来（cloud-backup）。'); return null; }
        return mountInto(target, () => cb.open(target, { section: 'backup', showBack: false }));
      }
      if (id === 'layout') {
        const lm = window.K4LayoutManager;
        if (!lm || typeof lm.mount !== 'function') { missingNote(target, '布局管理没加载起来（layout-manager）。'); return null; }
        return mountInto(target, () => lm.mount(target));
      }
      const ap = window.K4AssistantPanel;
      if (!ap || typeof ap.mountSection !== 'function') { missingNote(target, '助手面板没加载起来（assistant-panel）。'); return null; }
      return mountInto(target, () => ap.mountSection(target, 'recovery'));
    };
    const toCleanup = (r) => (typeof r === 'function' ? r : (r && typeof r.dispose === 'function' ? () => r.dispose() : null));
    retain(body, tabs(body, items, o.section, (target, id) => toCleanup(render(target, id))));
  }

  // ── community ──────────────────────────────────────────────────────────────────
  async function openCommunity(address) {
    const backend = window.K4Backend;
    if (!backend || typeof backend.communityTicket !== 'function') return { ok: false, message: '当前版本还不能从软件进社区（缺进门条子接口）。' };
    let signedIn = false;
    try { signedIn = !!(backend.state && backend.state().signedIn); } catch (_) { signedIn = false; }
    if (!signedIn) return { ok: false, message: '社区只对登录的用户开放：先在设置卡最上面的「账号」登录，再点这里。' };
    let ticket;
    try {
      const r = await backend.communityTicket();
      ticket = r && typeof r === 'object' ? r.ticket : r;
      if (!ticket) throw new Error('没有拿到条子');
    } catch (e) {
      return { ok: false, message: '没拿到进社区的条子：' + String(e && e.message ? e.message : e).slice(0, 80) };
    }
    // A fragment is never sent to the server.
    const target = String(address || '').split('#')[0] + '#ticket=' + encodeURIComponent(ticket);
    let opened = false;
    try { opened = !!(window.uiwin && typeof window.uiwin.openExternalUrl === 'function' && (await window.uiwin.openExternalUrl(target)) === true); } catch (_) { opened = false; }
    return opened
      ? { ok: true, message: '已在浏览器里打开社区（这次的进门条子 60 秒内有效，关掉网页要回软件再点一次）。' }
      : { ok: false, message: '没能启动浏览器：检查一下默认浏览器设置，再点一次。' };
  }

  // ── purchase block (top of the settings page) ──────────────────────────────────
  const PURCHASE_MISSING = '购买渠道模块没加载，请重启软件；还不行把「关于软件 → 复制诊断信息」发给客服。';
  const PURCHASE_CARD_HELP = '柳青禾的平台积分卡密。买到后登录，在下面「积分与充值」点「兑换卡密」。';
  const PURCHASE_MJ_HELP = 'MJ 卡用你自己的 MJ 订阅账号，账号只在这台电脑上登录、软件不上传。';
  const PURCHASE_NODE_HELP = '只有用自己电脑上的 ComfyUI 跑软件里的工作流才要：下载后把 k4_mapping 整个文件夹放进 ComfyUI 的 custom_nodes，重启 ComfyUI。要 2026 年 10 月以后的 ComfyUI。';
  function purchaseRow(box, name, helpText, label, url) {
    const r = el('div', 'purchase-row', box);
    const n = el('span', 'purchase-name', r, name);
    if (helpText) { const h = makeHelpButton(helpText); h.setAttribute('aria-label', '说明：' + name); n.appendChild(h); }
    const acts = el('div', 'purchase-acts', r);
    const P = window.K4PurchaseInfo;
    // Only an https address of the published channels ever becomes a link.
    const safe = P && typeof P.linkUrl === 'function' ? P.linkUrl(url) : '';
    const b = el('button', 'settings-btn' + (safe ? ' primary' : ''), acts, safe ? label : '还没上架');
    b.type = 'button';
    if (safe) b.dataset.purchaseOpen = safe;
    else { b.disabled = true; b.title = '后台还没填链接'; }
    return r;
  }
  // ── the settings card's pages (card-architecture-settings) ──────────────────────
  const { CLOUD_SECTIONS, parseComfyAddress, userFolderRow, checkpointPurgeRow, guardReset,
    settingsPage, communityAddressOk, settings, settingsTab } = window.K4CardArchitectureParts.settings({
    el, call, reportError, retain, retainCleanup, dispose, reset, section, wireFold, routeButton,
    tabs, helpify, missingNote, fromRest, routeOptions, generation, sectionsFrom, openModule, openCommunity,
    PURCHASE_MISSING, PURCHASE_CARD_HELP, PURCHASE_MJ_HELP, PURCHASE_NODE_HELP, purchaseRow,
  });

  function configure(services) {
    host = services && typeof services === 'object' ? services : {};
    wireHelp();
  }

  window.K4CardArchitecture = {
    configure,
    openCommunity,
    prepareDetail,
    retain,
    reset,
    helpify,
    cardFace,
    generation,
    records,
    debug,
    tutorial,
    projects,
    assistant,
    settingsPage,
    settings,
    settingsTab,
    communityAddressOk,
    userFolderRow,
    checkpointPurgeRow,
    guardReset,
    parseComfyAddress,
    CLOUD_SECTIONS,
    foldSection,
    expandAncestors,
    // Shared with the settings pages and the other card renderers.
    section,
    routeButton,
    tabs,
    closeHelp,
  };
})();
