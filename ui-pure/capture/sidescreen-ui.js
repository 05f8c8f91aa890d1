/* K4SideScreen — side-screen mode on the main page. Once the back end has laid the main window over
 * a second monitor (sidescreen_set), the page becomes a full-screen dashboard: the real L2 zones, the
 * two card faces with controls found nowhere else, the preset zones, the task and error stacks and
 * the side screen's own widgets are moved (never copied) into tiles that fill the screen, and every
 * one of them goes back to its old place and order when the mode ends. The arrangement is a split
 * tree (K4SideScreenCore): first laid out by the user's own usage, then dragged, resized, docked,
 * saved as named layouts per monitor shape, each with its own background; a client-viewing mode
 * shows only the large before/after view.
 *
 * This release ships the mode frozen (FROZEN): entering is refused with a toast, nothing re-enters
 * at start-up and the settings section only explains. Tests build the module unfrozen through the
 * factory (node) or a global that only their init script sets (Chromium). */
(function (root) {
  'use strict';

  const FROZEN = true;
  const FROZEN_TOAST = '副屏模式还在测试，暂时冻结了';
  const FROZEN_SECTION = '副屏模式还在测试，暂时冻结了（进不去，开软件也不会自动回到副屏）。';
  const SETTINGS_NAME = 'k4.sidescreen.v1';
  const LAYOUTS_NAME = 'k4.sidescreen.layouts.v1';
  const DEFAULTS = Object.freeze({
    monitor: '', monitorHw: '', noActivate: true, mouseReturn: true, idleOn: true, idleMinutes: 5, autoEnter: true, lastActive: false,
  });
  const IDLE_CHOICES = Object.freeze([1, 3, 5, 10, 20, 30]);
  const ZONE_IDS = Object.freeze({
    generation: 'generationZone', settings: 'settingsZone', engines: 'enginesZone', history: 'recordsZone',
    assistant: 'assistantZone', feedback: 'feedbackZone', community: 'communityZone', midjourney: 'midjourneyZone',
  });
  const FACE_BASE = Object.freeze({ w: 300, h: 400 });
  const HISTORY_BASE = Object.freeze({ w: 540, h: 400 });
  const BAR_H = 44;
  const CARD_OPEN_MS = 5000;
  const VIEWPORT_WAIT_MS = 1500;
  const LOST_POLL_MS = 5000;
  const LOST_POLLS = 120;
  const LOCK_HOLD_MS = 2000;
  const RETURN_DELAY_MS = 120;
  const TEXT = Object.freeze({
    noShell: '这一版外壳不支持副屏模式（需要新版软件）',
    monitorGone: '选的那块屏现在没接上：去「设置 → 副屏模式」重新选一块',
    noMonitor: '还没选用哪块屏：去「设置 → 副屏模式」选一块',
    freeFailed: '先退出自由摆放没成功，副屏模式没打开',
    noAnswer: '外壳没回话',
    exitFailed: '退出副屏时窗口没回到原位：',
    lost: '副屏断开了，已经回到主屏',
    back: '副屏接回来了：去「设置 → 副屏模式」点「进入副屏」就能回去',
    noZone: '这张卡在这一版里没有二级',
    noFace: '找不到这张卡',
    cramped: (names) => '放不下：这样摆「' + names.join('、') + '」会被挤得太小。换个位置，或者先把别的收起来',
  });

  const EDITABLE_SKIP = new Set(['range', 'checkbox', 'radio', 'color', 'button', 'submit', 'reset', 'image', 'file']);
  // Browsing controls: paging a card's navigation, scrubbing a result or picking a task must not
  // send the mouse back to Photoshop.
  const STAY = 'nav, [class*="rail"], .architecture-tabs, .k4ss-mon-strip, .k4ss-mon-stage, .k4ss-board, .k4ss-tab, summary, [data-k4ss-stay]';

  function create(options) {
    const o = options || {};
    const w = o.root || root;
    const doc = w.document;
    const frozen = o.frozen === undefined ? FROZEN : !!o.frozen;
    const Core = o.core || w.K4SideScreenCore;
    const Media = () => w.K4SideScreenMedia || null;
    const Widgets = () => w.K4SideScreenWidgets || null;

    // ── Small helpers ──
    const message = (e) => (e && e.message ? e.message : String(e));
    const finite = (v) => typeof v === 'number' && Number.isFinite(v);
    const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
    const sleep = (ms) => new Promise((r) => w.setTimeout(r, ms));
    function el(tag, cls, parent, text) {
      const n = doc.createElement(tag);
      if (cls) n.className = cls;
      if (text !== undefined) n.textContent = text;
      if (parent) parent.appendChild(n);
      return n;
    }
    function button(cls, parent, text, title) {
      const b = el('button', cls, parent, text);
      b.type = 'button';
      if (title) b.title = title;
      return b;
    }
    function toast(text, kind, ms) { try { if (w.UI && typeof w.UI.toast === 'function') w.UI.toast(text, kind || 'info', ms); } catch (_) {} }
    function report(code, text) { try { if (w.ERR && typeof w.ERR.report === 'function') w.ERR.report(code, { message: text }); } catch (_) {} }
    const fail = (text) => report('SIDESCREEN_FAILED', text);
    function call(name, ...args) {
      const fn = w[name];
      if (typeof fn !== 'function') return undefined;
      try { return fn(...args); } catch (e) { return undefined; }
    }
    const side = () => (w.uiwin && w.uiwin.sidescreen) || null;
    const byId = (id) => doc.getElementById(id);
    const raf = (fn) => (typeof w.requestAnimationFrame === 'function' ? w.requestAnimationFrame(fn) : w.setTimeout(fn, 16));

    // The main script's own bindings (absent in a bare page).
    const page = {
      cards: () => Array.from(doc.querySelectorAll('#stack > .block-card')),
      cardIndex: (id) => page.cards().findIndex((c) => c.getAttribute('data-card') === id),
      collapsed: () => { try { return typeof isCollapsed !== 'undefined' && !!isCollapsed; } catch (_) { return false; } },
      setCur: (i) => { try { if (typeof cur === 'number') cur = i; } catch (_) {} },
      zoneOpen: () => { try { if (typeof zoneOpen === 'boolean') zoneOpen = true; } catch (_) {} },
      zoneSet: (i) => { try { return typeof ZONE_SETS !== 'undefined' && Array.isArray(ZONE_SETS[i]) ? ZONE_SETS[i] : []; } catch (_) { return []; } },
      usage: () => w.K4UsageLocal || null,
    };

    // ── Storage: per machine, through the page's storage namer ──
    function storageKey(name) {
      const n = w.LUMIVANDER_STORAGE;
      try { return n && typeof n.localKey === 'function' ? n.localKey(name) : name; } catch (_) { return name; }
    }
    function readJson(name) {
      try { const t = w.localStorage.getItem(storageKey(name)); return t ? JSON.parse(t) : null; } catch (_) { return null; }
    }
    function writeJson(name, value) {
      try { w.localStorage.setItem(storageKey(name), JSON.stringify(value)); } catch (_) { /* a full store only loses this write */ }
    }
    function readSettings() {
      const raw = readJson(SETTINGS_NAME);
      const r = raw && typeof raw === 'object' ? raw : {};
      const out = Object.assign({}, DEFAULTS);
      for (const k of ['monitor', 'monitorHw']) if (typeof r[k] === 'string') out[k] = r[k];
      for (const k of ['noActivate', 'mouseReturn', 'idleOn', 'autoEnter', 'lastActive']) if (typeof r[k] === 'boolean') out[k] = r[k];
      if (IDLE_CHOICES.includes(r.idleMinutes)) out.idleMinutes = r.idleMinutes;
      return out;
    }

    // ── State ──
    const S = {
      settings: readSettings(),
      store: Core.normalizeStore(readJson(LAYOUTS_NAME)),
      chain: Promise.resolve(),
      active: false, monitor: null, screenKey: '', g: null, entry: null, editing: false, client: false,
      moved: new Map(), tiles: new Map(), hover: null, bgSeq: 0, listeners: [],
      layer: null, bgEl: null, gridEl: null, bar: null, float: null, handles: null,
      usageTimer: 0, idle: null, detailObserver: null, layoutFrame: 0, detailFrame: 0,
      typing: false, drag: null, handleDrag: null, bgPanel: null, menu: null, prompt: null,
      clientStage: null, clientWidget: null, lockTimer: 0, lostTimer: 0, lostPolls: 0, subscribed: false,
    };
    function saveSettings(changes) {
      Object.assign(S.settings, changes || {});
      writeJson(SETTINGS_NAME, S.settings);
    }
    function saveStore() { writeJson(LAYOUTS_NAME, S.store); }
    function screenOf(key) {
      if (!Object.prototype.hasOwnProperty.call(S.store.screens, key)) {
        if (key === '__proto__') return { current: null, layouts: [] };
        S.store.screens[key] = { current: null, layouts: [] };
      }
      return S.store.screens[key];
    }
    function keyFor(m) {
      const work = m && m.work && typeof m.work === 'object' ? m.work : m || {};
      return Core.monitorKey({ hw: m && m.hw ? m.hw : '', name: m && m.name, width: work.width, height: work.height });
    }

    // ── The promise chain every enter and exit runs on ──
    function serial(fn) {
      const run = S.chain.then(fn);
      S.chain = run.catch(() => {});
      return run;
    }

    // ── Monitors ──
    async function findMonitor() {
      const sc = side();
      let reply = null;
      try { reply = sc && typeof sc.monitors === 'function' ? await sc.monitors() : null; } catch (_) { reply = null; }
      if (reply && reply.supported === false) return { error: TEXT.noShell };
      const list = reply && Array.isArray(reply.monitors) ? reply.monitors : [];
      const st = S.settings;
      let m = st.monitor ? list.find((x) => x && x.name === st.monitor) : null;
      if (!m && st.monitorHw) m = list.find((x) => x && x.hw === st.monitorHw) || null;
      if (!m) return { error: st.monitor || st.monitorHw ? TEXT.monitorGone : TEXT.noMonitor, list };
      return { monitor: m, list };
    }
    const viewport = () => ({ w: w.innerWidth, h: w.innerHeight });
    function waitViewport(before, ms) {
      return new Promise((resolve) => {
        const until = Date.now() + ms;
        const look = () => {
          const now = viewport();
          if (now.w !== before.w || now.h !== before.h || Date.now() >= until) resolve();
          else raf(look);
        };
        raf(look);
      });
    }
    function freeActive() {
      const fm = w.K4FreeMode;
      try { return !!(fm && typeof fm.isActive === 'function' && fm.isActive()); } catch (_) { return false; }
    }

    // ── Enter ──
    function enter() {
      return serial(async () => {
        if (frozen) { toast(FROZEN_TOAST, 'info'); return false; }
        if (S.active) return true;
        const sc = side();
        if (!sc || typeof sc.set !== 'function') { toast(TEXT.noShell, 'warn'); return false; }
        try {
          const found = await findMonitor();
          if (found.error) { fail(found.error); return false; }
          if (freeActive()) {
            let left = false;
            try { left = await w.K4FreeMode.set(false); } catch (_) { left = false; }
            if (!left) { fail(TEXT.freeFailed); return false; }
          }
          if (page.collapsed()) call('setCollapsed', false);
          call('zonesUnpin');
          call('closeAll');
          const before = viewport();
          const reply = await sc.set(true, found.monitor.name);
          if (!reply || reply.ok !== true) {
            fail((reply && typeof reply.error === 'string' && reply.error) || TEXT.noAnswer);
            return false;
          }
          await waitViewport(before, VIEWPORT_WAIT_MS);
          S.monitor = reply.monitor && typeof reply.monitor === 'object' ? reply.monitor : found.monitor;
          S.screenKey = keyFor(S.monitor);
          S.active = true;
          stopLostWatch();
          saveSettings({ lastActive: true });
          doc.body.classList.add('k4ss-on');
          build();
          S.g = gridNow();
          S.entry = loadEntry(S.screenKey);
          storeEntry();
          applyBg();
          render();
          if (S.settings.noActivate) policy(true);
          startUsage();
          return true;
        } catch (e) {
          fail(message(e));
          return false;
        }
      });
    }

    // ── Exit ──
    function exit(opts) {
      const lost = !!(opts && opts.lost);
      return serial(async () => {
        if (!S.active) return true;
        if (!lost) saveSettings({ lastActive: false });
        teardown();
        if (!lost) {
          let reply = null;
          try { reply = await side().set(false, null); } catch (e) { reply = { ok: false, error: message(e) }; }
          if (!reply || reply.ok !== true) fail(TEXT.exitFailed + ((reply && typeof reply.error === 'string' && reply.error) || TEXT.noAnswer));
        }
        return true;
      });
    }

    function teardown() {
      S.active = false;
      doc.body.classList.remove('k4ss-on');
      w.clearInterval(S.usageTimer);
      S.usageTimer = 0;
      setClient(false);
      setEditing(false);
      closeBgPanel();
      closeMenu();
      closePrompt();
      for (const id of Array.from(S.tiles.keys())) unmountTile(id);
      for (const node of Array.from(S.moved.keys())) giveBack(node);
      if (S.idle) { try { S.idle.dispose(); } catch (_) {} S.idle = null; }
      if (S.detailObserver) { S.detailObserver.disconnect(); S.detailObserver = null; }
      for (const [target, type, fn, opt] of S.listeners) target.removeEventListener(type, fn, opt);
      S.listeners = [];
      if (S.layer) S.layer.remove();
      S.layer = S.bgEl = S.gridEl = S.bar = S.float = S.handles = null;
      S.hover = null;
      S.typing = false;
      S.bgSeq += 1;
      call('setStack');
      call('updateStackPositions');
      call('closeAll');
    }

    // ── Moving elements in and giving them back ──
    function moveInto(node, host) {
      if (!node || !host) return;
      if (!S.moved.has(node)) S.moved.set(node, { parent: node.parentNode, next: node.nextSibling });
      host.appendChild(node);
    }
    function giveBack(node) {
      const at = S.moved.get(node);
      S.moved.delete(node);
      if (!at || !at.parent) return;
      try {
        if (at.next && at.next.parentNode === at.parent) at.parent.insertBefore(node, at.next);
        else at.parent.appendChild(node);
      } catch (_) { /* left where it is */ }
      node.style.removeProperty('zoom');
      node.style.removeProperty('left');
      node.style.removeProperty('top');
    }
    function giveBackInside(host) {
      for (const node of Array.from(S.moved.keys())) if (host.contains(node)) giveBack(node);
    }

    // ── The layer ──
    function listen(target, type, fn, opt) {
      target.addEventListener(type, fn, opt);
      S.listeners.push([target, type, fn, opt]);
    }
    function build() {
      const layer = el('div', 'k4ss-layer');
      S.bgEl = el('div', 'k4ss-bg', layer);
      S.gridEl = el('div', 'k4ss-grid', layer);
      S.handles = el('div', 'k4ss-handles', layer);
      S.bar = el('div', 'k4ss-bar', layer);
      S.float = el('div', 'k4ss-float', layer);
      const errors = byId('errors');
      doc.body.insertBefore(layer, errors && errors.parentNode === doc.body ? errors : null);
      S.layer = layer;
      const detail = byId('detail');
      if (detail) {
        moveInto(detail, S.float);
        if (typeof w.MutationObserver === 'function') {
          S.detailObserver = new w.MutationObserver(() => scheduleDetail());
          S.detailObserver.observe(detail, { attributes: true, attributeFilter: ['class'] });
        }
      }
      listen(w, 'resize', () => scheduleLayout());
      listen(doc, 'pointerdown', onPointerDown, true);
      listen(doc, 'focusout', onFocusOut, true);
      listen(doc, 'click', onClick, true);
      listen(doc, 'keydown', (e) => {
        if (e.key !== 'Escape') return;
        if (S.bgPanel) closeBgPanel();
        else if (S.editing) setEditing(false);
      });
      const W = Widgets();
      if (W && typeof W.idle === 'function') {
        S.idle = W.idle(layer, {
          enabled: () => S.active && S.settings.idleOn && !S.editing,
          minutes: () => S.settings.idleMinutes,
        });
      }
    }

    // ── Grid, entry, render ──
    function gridNow() { return Core.grid(w.innerWidth, w.innerHeight, { headerH: BAR_H }); }
    function freshEntry(bg, layoutId) {
      const U = page.usage();
      let usage = {};
      try { usage = U && typeof U.snapshot === 'function' ? U.snapshot() : {}; } catch (_) { usage = {}; }
      const auto = Core.autoTree(Core.TILE_IDS, Core.weightsFrom(usage), S.g);
      return { tree: auto.tree, dock: auto.dock, bg: Core.normalizeBg(bg || Core.DEFAULT_BG), layoutId: layoutId || null };
    }
    function loadEntry(key) {
      const own = S.store.screens[key];
      if (own && own.current && own.current.tree) return Core.normalizeEntry(own.current);
      const turned = S.store.screens[Core.rotatedKey(key)];
      if (turned && turned.current && turned.current.tree) {
        const tree = Core.transpose(Core.normalizeTree(turned.current.tree));
        if (Core.fits(tree, S.g)) return { tree, dock: Core.dockOf(tree), bg: Core.normalizeBg(turned.current.bg), layoutId: null };
      }
      return freshEntry(Core.DEFAULT_BG, null);
    }
    function storeEntry() {
      if (!S.entry || !S.screenKey) return;
      S.entry.dock = Core.dockOf(S.entry.tree);
      const copy = JSON.parse(JSON.stringify(S.entry));
      screenOf(S.screenKey).current = copy.tree ? copy : null;
      saveStore();
    }

    function render() {
      if (!S.active) return;
      const ids = new Set(Core.leaves(S.entry.tree));
      for (const id of Array.from(S.tiles.keys())) if (!ids.has(id)) unmountTile(id);
      const fresh = [];
      for (const id of ids) if (!S.tiles.has(id)) { mountTile(id); fresh.push(id); }
      if (fresh.length) openCards(fresh).then(() => scheduleLayout());
      renderBar();
      layout();
    }

    async function openCards(ids) {
      const routes = w.K4CardRoutes;
      if (!routes || typeof routes.open !== 'function') return;
      let presets = false;
      for (const id of ids) {
        const d = Core.def(id);
        if (!d || (d.kind !== 'zone' && d.kind !== 'presets')) continue;
        if (d.kind === 'presets') presets = true;
        let timer = 0;
        const late = new Promise((resolve) => { timer = w.setTimeout(() => resolve('late'), CARD_OPEN_MS); });
        try {
          const r = await Promise.race([Promise.resolve(routes.open(d.card, 0)), late]);
          if (r === 'late') console.warn('[副屏] 「' + d.card + '」卡 5 秒没打开，先跳过，后面的卡照开');
        } catch (e) {
          fail('打开「' + d.card + '」卡失败：' + message(e));
        } finally {
          w.clearTimeout(timer);
        }
        if (!S.active) return;
      }
      if (presets && w.PRESETUI) {
        try { if (typeof w.PRESETUI.fillZone === 'function') w.PRESETUI.fillZone(); } catch (_) {}
        try { if (typeof w.PRESETUI.fillPromptZone === 'function') w.PRESETUI.fillPromptZone(); } catch (_) {}
      }
    }

    // ── Tiles ──
    function mountTile(id) {
      const d = Core.def(id);
      const tile = el('div', 'k4ss-tile is-new');
      tile.dataset.tile = id;
      const glass = el('div', 'k4ss-glass', tile);
      el('div', 'k4ss-tint', tile);
      const head = el('div', 'k4ss-head', tile);
      const grip = el('span', 'k4ss-grip', head, '⋮⋮');
      grip.title = '按住拖到别的格子上：放上下左右 = 把那格切一半，放正中间 = 对调';
      el('span', 'k4ss-name', head, d ? d.name : id);
      const tabs = el('span', 'k4ss-tabs', head);
      const hide = button('k4ss-hide', head, '收起', '收进顶上的收纳条（拖回来就又摆出来）');
      hide.dataset.k4ssStay = '';
      const body = el('div', 'k4ss-body', tile);
      body.dataset.kind = d ? d.kind : 'zone';
      const rec = { el: tile, body, glass, widget: null, face: null, base: null, ro: null };
      S.tiles.set(id, rec);
      fillTile(id, d, rec, tabs);
      hide.addEventListener('click', () => {
        S.entry.tree = Core.removeTile(S.entry.tree, id);
        storeEntry();
        render();
      });
      const startDrag = (e) => {
        if (e.button !== 0) return;
        if (e.target.closest('button') && !e.target.closest('.k4ss-grip')) return;
        if (e.currentTarget === head && !S.editing && !e.target.closest('.k4ss-grip')) return;
        e.preventDefault();
        beginTileDrag(id, e);
      };
      head.addEventListener('pointerdown', startDrag);
      tile.addEventListener('pointerenter', () => hoverTile(id));
      tile.addEventListener('pointerdown', () => bumpUsage(id, 'clicks', 1), true);
      S.gridEl.appendChild(tile);
      raf(() => tile.classList.remove('is-new'));
      if (typeof w.ResizeObserver === 'function') {
        rec.ro = new w.ResizeObserver(() => { rezoom(rec); if (id === currentCardTileId()) scheduleDetail(); });
        rec.ro.observe(body);
      }
    }

    function fillTile(id, d, rec, tabs) {
      const body = rec.body;
      const kind = d ? d.kind : 'zone';
      if (kind === 'zone') {
        const zone = byId(ZONE_IDS[d.card] || '');
        if (!zone) { el('div', 'k4ss-missing', body, TEXT.noZone); return; }
        zone.classList.add('k4ss-moved');
        moveInto(zone, body);
        if (d.card === 'history') { rec.face = zone; rec.base = HISTORY_BASE; }
      } else if (kind === 'face') {
        const face = page.cards().find((c) => c.getAttribute('data-card') === d.card);
        if (!face) { el('div', 'k4ss-missing', body, TEXT.noFace); return; }
        moveInto(face, body);
        face.classList.add('k4ss-moved');
        rec.face = face;
        rec.base = FACE_BASE;
        if (d.tabs) {
          const index = page.cardIndex(d.card);
          page.zoneSet(index).forEach((z, n) => {
            const b = button('k4ss-tab', tabs, (z && z[1]) || '第 ' + (n + 1) + ' 格', z && z[2] ? z[2] : '');
            b.dataset.k4ssStay = '';
            b.addEventListener('click', () => {
              const routes = w.K4CardRoutes;
              if (routes && typeof routes.open === 'function') Promise.resolve(routes.open(d.card, n)).catch((e) => fail('打开「' + d.card + '」卡失败：' + message(e)));
            });
          });
        }
      } else if (kind === 'presets') {
        const col = el('div', 'k4ss-presets', body);
        for (const [zid, part] of [['presetZone', 3], ['promptZone', 2]]) {
          const z = byId(zid);
          if (!z) continue;
          z.classList.add('k4ss-moved');
          z.style.setProperty('--k4ss-part', String(part));
          moveInto(z, col);
        }
      } else if (kind === 'tasks' || kind === 'errors') {
        const stack = byId(kind);
        if (stack) { stack.classList.add('k4ss-moved'); moveInto(stack, body); }
      } else if (kind === 'monitor' || kind === 'board') {
        const W = Widgets();
        if (W && typeof W[kind] === 'function') {
          try { rec.widget = kind === 'monitor' ? W.monitor(body, { clientMode: () => false }) : W.board(body); } catch (_) { rec.widget = null; }
        }
      }
    }

    function unmountTile(id) {
      const rec = S.tiles.get(id);
      if (!rec) return;
      S.tiles.delete(id);
      if (rec.ro) rec.ro.disconnect();
      if (rec.widget) { try { rec.widget.dispose(); } catch (_) {} }
      for (const node of rec.body.querySelectorAll('.k4ss-moved')) node.classList.remove('k4ss-moved');
      for (const node of rec.body.querySelectorAll('[style*="--k4ss-part"]')) node.style.removeProperty('--k4ss-part');
      giveBackInside(rec.body);
      rec.el.remove();
      if (S.hover === id) S.hover = null;
    }

    function rezoom(rec) {
      if (!rec.face || !rec.base) return;
      const bw = rec.body.clientWidth, bh = rec.body.clientHeight;
      if (!(bw > 0 && bh > 0)) return;
      const z = clamp(Math.min(bw / rec.base.w, bh / rec.base.h), 0.5, 2.2);
      rec.face.style.zoom = z.toFixed(3);
    }

    function hoverTile(id) {
      S.hover = id;
      const d = Core.def(id);
      if (!d || !d.card) return;
      const i = page.cardIndex(d.card);
      if (i < 0) return;
      page.setCur(i);
      page.zoneOpen();
      const zones = byId('zones');
      if (zones) { zones.classList.add('show'); zones.classList.remove('closing'); }
    }

    function bumpUsage(id, field, n) {
      const U = page.usage();
      const d = Core.def(id);
      if (!U || typeof U.bump !== 'function') return;
      try { U.bump((d && d.usage) || id, field, n); } catch (_) {}
    }
    function startUsage() {
      w.clearInterval(S.usageTimer);
      if (!page.usage()) return;
      S.usageTimer = w.setInterval(() => {
        if (!S.active || !S.hover || doc.visibilityState === 'hidden') return;
        bumpUsage(S.hover, 'seconds', 1);
      }, 1000);
    }

    // ── Layout ──
    function scheduleLayout() {
      if (S.layoutFrame) return;
      S.layoutFrame = raf(() => { S.layoutFrame = 0; layout(); });
    }
    function layout() {
      if (!S.active || !S.entry) return;
      S.g = gridNow();
      const g = S.g;
      const rects = Core.rects(S.entry.tree, g);
      for (const r of rects) {
        const rec = S.tiles.get(r.id);
        if (!rec) continue;
        const s = rec.el.style;
        s.left = r.x + 'px';
        s.top = r.y + 'px';
        s.width = r.w + 'px';
        s.height = r.h + 'px';
        rec.el.classList.toggle('is-narrow', r.w < 300);
        rec.glass.style.backgroundPosition = -r.x + 'px ' + -r.y + 'px';
        rec.glass.style.backgroundSize = g.width + 'px ' + g.height + 'px';
      }
      raf(() => { for (const rec of S.tiles.values()) rezoom(rec); placeDetail(); });
      if (S.editing && !S.handleDrag) renderSplitters();
    }

    function currentCardTileId() {
      let i = -1;
      try { i = typeof cur === 'number' ? cur : -1; } catch (_) { i = -1; }
      const card = page.cards()[i];
      const id = card ? card.getAttribute('data-card') : '';
      for (const tid of ['card:' + id, 'face:' + id]) if (S.tiles.has(tid)) return tid;
      return null;
    }
    function scheduleDetail() {
      if (S.detailFrame) return;
      S.detailFrame = raf(() => { S.detailFrame = 0; placeDetail(); });
    }
    function placeDetail() {
      const detail = byId('detail');
      if (!S.active || !detail || !detail.classList.contains('show')) return;
      const W = detail.offsetWidth || 300, H = detail.offsetHeight || 400;
      const vw = w.innerWidth, vh = w.innerHeight;
      const tid = currentCardTileId();
      const rec = tid ? S.tiles.get(tid) : null;
      let x = 24, y = BAR_H + 12;
      if (rec) {
        const r = rec.el.getBoundingClientRect();
        if (r.right + 10 + W <= vw) x = r.right + 10;
        else if (r.left - 10 - W >= 0) x = r.left - 10 - W;
        else x = clamp(r.left + 20, 8, vw - W - 8);
        y = clamp(r.top, BAR_H + 8, vh - H - 8);
      }
      detail.style.left = Math.round(x) + 'px';
      detail.style.top = Math.round(y) + 'px';
    }

    // ── Keyboard and mouse policy ──
    function editable(t) {
      if (!t || t.nodeType !== 1) return false;
      if (t.isContentEditable) return true;
      const tag = t.tagName;
      if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
      return tag === 'INPUT' && !EDITABLE_SKIP.has(String(t.type || 'text').toLowerCase());
    }
    function policy(noActivate) {
      const sc = side();
      if (!sc || typeof sc.focusPolicy !== 'function') return;
      Promise.resolve(sc.focusPolicy(!!noActivate)).catch(() => {});
    }
    function onPointerDown(e) {
      if (S.bgPanel && !S.bgPanel.contains(e.target) && !(e.target.closest && e.target.closest('[data-k4ss-bg-button]'))) closeBgPanel();
      if (S.menu && !S.menu.contains(e.target)) closeMenu();
      if (!S.settings.noActivate || S.typing || !editable(e.target)) return;
      S.typing = true;
      policy(false);
    }
    function onFocusOut() {
      if (!S.typing) return;
      w.setTimeout(() => {
        if (!S.typing || editable(doc.activeElement)) return;
        S.typing = false;
        if (S.active && S.settings.noActivate) policy(true);
      }, 50);
    }
    function onClick(e) {
      if (!S.settings.mouseReturn || S.editing || S.client) return;
      const t = e.target;
      if (!t || !t.closest || !t.closest('.k4ss-body') || editable(t)) return;
      if (!t.closest('button, [role="button"], .quick-action, [data-quick-action]')) return;
      if (t.closest(STAY)) return;
      w.setTimeout(() => {
        const sc = side();
        if (S.active && sc && typeof sc.cursorReturn === 'function') Promise.resolve(sc.cursorReturn()).catch(() => {});
      }, RETURN_DELAY_MS);
    }

    // ── Editing ──
    function setEditing(on) {
      const next = !!on && S.active;
      if (next === S.editing) return;
      if (next && S.client) setClient(false);
      S.editing = next;
      if (S.layer) S.layer.classList.toggle('is-editing', next);
      closeBgPanel();
      if (!next && S.handles) S.handles.replaceChildren();
      if (!S.active) return;
      renderBar();
      layout();
    }
    function renderSplitters() {
      if (!S.handles) return;
      S.handles.replaceChildren();
      if (!S.editing) return;
      for (const sp of Core.splitters(S.entry.tree, S.g)) {
        const h = el('div', 'k4ss-split k4ss-split-' + sp.d, S.handles);
        h.dataset.path = sp.path;
        Object.assign(h.style, { left: sp.x + 'px', top: sp.y + 'px', width: sp.w + 'px', height: sp.h + 'px' });
        h.addEventListener('pointerdown', (e) => { if (e.button === 0) { e.preventDefault(); beginHandleDrag(sp, e); } });
      }
    }
    function beginHandleDrag(sp, e) {
      const g = S.g;
      const move = (ev) => {
        const cell = sp.d === 'h'
          ? (ev.clientX - g.left + g.gap / 2) / (g.cellW + g.gap)
          : (ev.clientY - g.top + g.gap / 2) / (g.cellH + g.gap);
        const next = Core.setRatio(S.entry.tree, sp.path, (cell - sp.start) / sp.cells, g);
        if (JSON.stringify(next) !== JSON.stringify(S.entry.tree)) { S.entry.tree = next; layout(); }
      };
      const up = () => {
        w.removeEventListener('pointermove', move, true);
        w.removeEventListener('pointerup', up, true);
        w.removeEventListener('pointercancel', up, true);
        S.handleDrag = null;
        storeEntry();
        renderBar();
        renderSplitters();
      };
      S.handleDrag = { sp };
      w.addEventListener('pointermove', move, true);
      w.addEventListener('pointerup', up, true);
      w.addEventListener('pointercancel', up, true);
      move(e);
    }

    // Where a drop over `target` lands: its nearest edge within a quarter, else its centre.
    function dropSide(rect, x, y) {
      const fx = (x - rect.left) / rect.width, fy = (y - rect.top) / rect.height;
      const edges = [['left', fx], ['right', 1 - fx], ['top', fy], ['bottom', 1 - fy]];
      let best = edges[0];
      for (const e of edges) if (e[1] < best[1]) best = e;
      return best[1] < 0.25 ? best[0] : 'center';
    }
    function beginTileDrag(id, e) {
      const d = Core.def(id);
      const ghost = el('div', 'k4ss-ghost', S.layer, d ? d.name : id);
      const hint = el('div', 'k4ss-hint', S.layer);
      hint.hidden = true;
      let over = null;
      const move = (ev) => {
        ghost.style.left = ev.clientX + 12 + 'px';
        ghost.style.top = ev.clientY + 12 + 'px';
        over = null;
        hint.hidden = true;
        for (const [tid, rec] of S.tiles) {
          if (tid === id) continue;
          const r = rec.el.getBoundingClientRect();
          if (ev.clientX < r.left || ev.clientX >= r.right || ev.clientY < r.top || ev.clientY >= r.bottom) continue;
          const where = dropSide(r, ev.clientX, ev.clientY);
          over = { target: tid, side: where };
          const half = { left: [0, 0, 0.5, 1], right: [0.5, 0, 0.5, 1], top: [0, 0, 1, 0.5], bottom: [0, 0.5, 1, 0.5], center: [0, 0, 1, 1] }[where];
          Object.assign(hint.style, {
            left: r.left + half[0] * r.width + 'px', top: r.top + half[1] * r.height + 'px',
            width: half[2] * r.width + 'px', height: half[3] * r.height + 'px',
          });
          hint.hidden = false;
          break;
        }
      };
      const up = () => {
        w.removeEventListener('pointermove', move, true);
        w.removeEventListener('pointerup', up, true);
        w.removeEventListener('pointercancel', up, true);
        ghost.remove();
        hint.remove();
        S.drag = null;
        if (over) drop(id, over.target, over.side);
      };
      S.drag = { id };
      w.addEventListener('pointermove', move, true);
      w.addEventListener('pointerup', up, true);
      w.addEventListener('pointercancel', up, true);
      move(e);
    }
    function drop(id, target, where) {
      let next;
      try { next = Core.insertTile(S.entry.tree, id, target, where); } catch (e) { toast(message(e), 'warn'); return false; }
      const squeezed = Core.newlyCramped(S.entry.tree, next, S.g);
      if (squeezed.length) {
        toast(TEXT.cramped(squeezed.map((t) => { const d = Core.def(t); return d ? d.name : t; })), 'warn');
        return false;
      }
      if (JSON.stringify(next) === JSON.stringify(S.entry.tree)) return false;
      S.entry.tree = next;
      storeEntry();
      render();
      return true;
    }

    // ── Top bar ──
    function currentLayouts() { return S.screenKey ? screenOf(S.screenKey).layouts : []; }
    function renderBar() {
      const bar = S.bar;
      if (!bar) return;
      bar.replaceChildren();
      const left = el('div', 'k4ss-bar-left', bar);
      const right = el('div', 'k4ss-bar-right', bar);
      const dock = Core.dockOf(S.entry.tree);
      if (S.editing) {
        el('span', 'k4ss-dock-label', left, dock.length ? '收纳条（按住拖到格子上摆出来）' : '收纳条是空的：所有功能都摆出来了');
        for (const id of dock) {
          const d = Core.def(id);
          const chip = el('span', 'k4ss-chip k4ss-dock-chip', left, d ? d.name : id);
          chip.dataset.tile = id;
          chip.dataset.k4ssStay = '';
          chip.addEventListener('pointerdown', (e) => { if (e.button === 0) { e.preventDefault(); beginTileDrag(id, e); } });
        }
        button('k4ss-btn', right, '按我最近的习惯重排', '按这台电脑上你最近用各个功能的次数和时长重新排一遍（只记在本机，不上传）')
          .addEventListener('click', () => {
            const fresh = freshEntry(S.entry.bg, S.entry.layoutId);
            S.entry = fresh;
            storeEntry();
            render();
          });
        button('k4ss-btn', right, '保存布局').addEventListener('click', () => {
          askName('布局 ' + (currentLayouts().length + 1), (name) => saveLayout(name));
        });
        button('k4ss-btn is-primary', right, '完成').addEventListener('click', () => setEditing(false));
      } else {
        if (!S.entry.layoutId) el('span', 'k4ss-chip is-current is-unsaved', left, '当前摆法（没存）');
        for (const l of currentLayouts()) {
          const mine = l.id === S.entry.layoutId;
          const changed = mine && !Core.sameEntry(S.entry, l);
          const chip = button('k4ss-chip k4ss-layout' + (mine ? ' is-current' : ''), left, l.name + (changed ? ' ·改过' : ''),
            '点一下换成这套；右键：覆盖保存 / 改名 / 删除');
          chip.dataset.layout = l.id;
          chip.dataset.k4ssStay = '';
          chip.addEventListener('click', () => loadLayout(l.id));
          chip.addEventListener('contextmenu', (e) => { e.preventDefault(); openMenu(l, chip); });
        }
        button('k4ss-btn', right, '编辑布局', '拖格子换位置、拖缝隙改大小、收起不用的、从收纳条拖回来')
          .addEventListener('click', () => setEditing(true));
        if (dock.length) {
          button('k4ss-btn', right, '收纳 ' + dock.length, '还有 ' + dock.length + ' 个功能没摆出来，点「编辑布局」拖出来')
            .addEventListener('click', () => setEditing(true));
        }
      }
      const bgButton = button('k4ss-btn', right, '背景', '这套布局的背景、模糊程度、透明程度');
      bgButton.dataset.k4ssBgButton = '';
      bgButton.addEventListener('click', () => (S.bgPanel ? closeBgPanel() : openBgPanel(bgButton)));
      button('k4ss-btn', right, '客户看片', '只留大图前后对比，积分、Key、账号、提示词全部藏起来；长按右下角的小锁 2 秒退出')
        .addEventListener('click', () => setClient(true));
      button('k4ss-btn is-exit', right, '退出副屏').addEventListener('click', () => { exit(); });
      for (const b of bar.querySelectorAll('button')) b.dataset.k4ssStay = '';
    }

    function closePrompt() { if (S.prompt) { S.prompt.remove(); S.prompt = null; } }
    function askName(initial, done) {
      closePrompt();
      const box = el('div', 'k4ss-prompt', S.layer);
      const input = el('input', 'k4ss-prompt-input', box);
      input.type = 'text';
      input.maxLength = 24;
      input.placeholder = '给这套布局起个名字';
      input.value = initial;
      const ok = button('k4ss-btn is-primary', box, '保存');
      const cancel = button('k4ss-btn', box, '取消');
      S.prompt = box;
      const accept = () => {
        if (!input.value.trim()) { input.focus(); return; }
        const name = input.value;
        closePrompt();
        done(name);
      };
      ok.addEventListener('click', accept);
      cancel.addEventListener('click', closePrompt);
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') { e.preventDefault(); accept(); }
        else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closePrompt(); }
      });
      input.focus();
      input.select();
    }
    function snapshotLayout(id, name) {
      const copy = JSON.parse(JSON.stringify({ tree: S.entry.tree, bg: S.entry.bg }));
      return { id, name: Core.cleanName(name), tree: copy.tree, dock: Core.dockOf(copy.tree), bg: copy.bg, savedAt: Date.now() };
    }
    function saveLayout(name) {
      const list = currentLayouts();
      let id = 'l' + Date.now().toString(36);
      while (list.some((l) => l.id === id)) id += Math.floor(Math.random() * 36).toString(36);
      const l = snapshotLayout(id, name);
      list.push(l);
      S.entry.layoutId = id;
      storeEntry();
      renderBar();
      toast('已保存「' + l.name + '」', 'success');
    }
    function closeMenu() { if (S.menu) { S.menu.remove(); S.menu = null; } }
    function openMenu(l, chip) {
      closeMenu();
      const menu = el('div', 'k4ss-menu', S.layer);
      const r = chip.getBoundingClientRect();
      menu.style.left = Math.round(r.left) + 'px';
      menu.style.top = Math.round(r.bottom + 4) + 'px';
      S.menu = menu;
      button('k4ss-menu-item', menu, '用现在的摆法覆盖').addEventListener('click', () => {
        closeMenu();
        const list = currentLayouts();
        const i = list.findIndex((x) => x.id === l.id);
        if (i < 0) return;
        list[i] = snapshotLayout(l.id, l.name);
        S.entry.layoutId = l.id;
        storeEntry();
        renderBar();
        toast('已覆盖「' + l.name + '」', 'success');
      });
      button('k4ss-menu-item', menu, '改名').addEventListener('click', () => {
        closeMenu();
        askName(l.name, (name) => {
          const found = currentLayouts().find((x) => x.id === l.id);
          if (found) found.name = Core.cleanName(name);
          storeEntry();
          renderBar();
        });
      });
      button('k4ss-menu-item is-danger', menu, '删除').addEventListener('click', () => {
        closeMenu();
        const screen = screenOf(S.screenKey);
        screen.layouts = screen.layouts.filter((x) => x.id !== l.id);
        if (S.entry.layoutId === l.id) S.entry.layoutId = null;
        storeEntry();
        renderBar();
        toast('已删除「' + l.name + '」', 'info');
      });
    }
    function loadLayout(id) {
      if (!S.active) return false;
      const l = currentLayouts().find((x) => x.id === id);
      if (!l) return false;
      let tree = Core.normalizeTree(l.tree);
      for (let round = 0; round < 40 && tree; round++) {
        const squeezed = Core.cramped(tree, S.g);
        if (!squeezed.length) break;
        tree = Core.removeTile(tree, squeezed[squeezed.length - 1]);
      }
      if (!tree) tree = freshEntry(l.bg, id).tree;
      S.entry = { tree, dock: Core.dockOf(tree), bg: Core.normalizeBg(l.bg), layoutId: id };
      storeEntry();
      render();
      applyBg();
      return true;
    }

    // ── Background ──
    function gradientOf(bg) { return 'linear-gradient(' + bg.angle + 'deg, ' + bg.color + ', ' + bg.color2 + ')'; }
    function paintBg(sharp, glass) {
      if (S.bgEl) S.bgEl.style.background = sharp;
      if (S.layer) S.layer.style.setProperty('--k4ss-glass', glass);
    }
    async function applyBg() {
      if (!S.layer || !S.entry) return;
      const mine = ++S.bgSeq;
      const bg = Core.normalizeBg(S.entry.bg);
      S.layer.style.setProperty('--k4ss-tint-opacity', String(bg.opacity));
      if (bg.kind === 'color') { paintBg(bg.color, bg.color); return; }
      if (bg.kind === 'image' && bg.imageId && Media()) {
        try {
          const M = Media();
          const [sharp, blurred] = await Promise.all([
            M.url(bg.imageId),
            M.blurredUrl(bg.imageId, bg.blur, w.innerWidth, w.innerHeight).catch(() => ''),
          ]);
          if (mine !== S.bgSeq) return;
          if (!sharp) throw new Error('这张图已经不在本机图片仓库里了');
          const u = (x) => 'url("' + String(x).replace(/"/g, '%22') + '")';
          paintBg(u(sharp) + ' center / cover no-repeat', u(blurred || sharp) + ' center / cover no-repeat');
          return;
        } catch (e) {
          if (mine !== S.bgSeq) return;
          fail('背景图读不出来：' + message(e));
          const d = Core.normalizeBg(Core.DEFAULT_BG);
          paintBg(gradientOf(d), gradientOf(d));
          return;
        }
      }
      const grad = gradientOf(bg.kind === 'image' ? Core.normalizeBg(Object.assign({}, bg, { kind: 'gradient' })) : bg);
      paintBg(grad, grad);
    }
    function setBg(changes) {
      S.entry.bg = Core.normalizeBg(Object.assign({}, S.entry.bg, changes));
      storeEntry();
      renderBar();
      applyBg();
      if (S.bgPanel) fillBgPanel();
    }
    function imageInUse(imageId) {
      for (const screen of Object.values(S.store.screens)) {
        if (screen.current && screen.current.bg && screen.current.bg.imageId === imageId) return true;
        if (screen.layouts.some((l) => l.bg && l.bg.imageId === imageId)) return true;
      }
      return S.entry && S.entry.bg && S.entry.bg.imageId === imageId;
    }
    function pickFiles({ multiple = false, folder = false } = {}) {
      return new Promise((resolve) => {
        const input = el('input', 'k4ss-file', doc.body);
        input.type = 'file';
        input.accept = 'image/*';
        input.multiple = multiple || folder;
        if (folder) input.setAttribute('webkitdirectory', '');
        input.hidden = true;
        input.addEventListener('change', () => { const files = Array.from(input.files || []); input.remove(); resolve(files); }, { once: true });
        input.addEventListener('cancel', () => { input.remove(); resolve([]); }, { once: true });
        input.click();
      });
    }
    async function pickBgImage() {
      const [file] = await pickFiles();
      if (!file || !S.active) return;
      const M = Media();
      if (!M) { fail('背景图存不进去：本机图片仓库没有加载'); return; }
      let id;
      try { id = await M.put(file, 'bg'); } catch (e) { fail('背景图存不进去：' + message(e)); return; }
      if (!S.active) return;
      const old = S.entry.bg.imageId;
      setBg({ kind: 'image', imageId: id });
      if (old && old !== id && !imageInUse(old)) M.remove(old).catch(() => {});
    }
    function closeBgPanel() { if (S.bgPanel) { S.bgPanel.remove(); S.bgPanel = null; } }
    function openBgPanel(anchor) {
      closeBgPanel();
      const panel = el('div', 'k4ss-bgpanel', S.layer);
      const r = anchor.getBoundingClientRect();
      panel.style.top = Math.round(r.bottom + 6) + 'px';
      panel.style.left = Math.round(clamp(r.right - 300, 8, w.innerWidth - 320)) + 'px';
      S.bgPanel = panel;
      fillBgPanel();
    }
    function fillBgPanel() {
      const panel = S.bgPanel;
      if (!panel) return;
      const bg = S.entry.bg;
      panel.replaceChildren();
      el('div', 'k4ss-bgpanel-title', panel, '这套布局的背景');
      const kinds = el('div', 'k4ss-bgpanel-row', panel);
      for (const [kind, label] of [['gradient', '渐变'], ['color', '纯色'], ['image', '图片']]) {
        const b = button('k4ss-btn' + (bg.kind === kind ? ' is-primary' : ''), kinds, label);
        b.dataset.kind = kind;
        b.addEventListener('click', () => {
          if (kind === 'image' && !bg.imageId) { pickBgImage(); return; }
          setBg({ kind });
        });
      }
      if (bg.kind !== 'image') {
        const colours = el('div', 'k4ss-bgpanel-row', panel);
        const fields = bg.kind === 'gradient' ? ['color', 'color2'] : ['color'];
        for (const key of fields) {
          const c = el('input', 'k4ss-colour', colours);
          c.type = 'color';
          c.value = bg[key];
          c.dataset.field = key;
          c.addEventListener('change', () => setBg({ [key]: c.value }));
        }
        if (bg.kind === 'gradient') {
          const angle = el('input', 'k4ss-angle', colours);
          angle.type = 'range';
          angle.min = '0';
          angle.max = '360';
          angle.value = String(bg.angle);
          angle.addEventListener('change', () => setBg({ angle: Number(angle.value) }));
        }
      }
      button('k4ss-btn', el('div', 'k4ss-bgpanel-row', panel), bg.imageId ? '换一张图片' : '选一张图片').addEventListener('click', () => pickBgImage());
      const blurRow = el('label', 'k4ss-bgpanel-row', panel);
      el('span', '', blurRow, '模糊程度');
      const blur = el('input', 'k4ss-blur', blurRow);
      blur.type = 'range';
      blur.min = '0';
      blur.max = '40';
      blur.value = String(bg.blur);
      const blurText = el('span', 'k4ss-blur-text', blurRow, bg.blur + ' 像素');
      blur.addEventListener('input', () => { blurText.textContent = blur.value + ' 像素'; });
      blur.addEventListener('change', () => setBg({ blur: Number(blur.value) }));
      const opRow = el('label', 'k4ss-bgpanel-row', panel);
      el('span', '', opRow, '透明程度');
      const op = el('input', 'k4ss-opacity', opRow);
      op.type = 'range';
      op.min = '0';
      op.max = '100';
      op.value = String(Math.round(bg.opacity * 100));
      const opText = el('span', 'k4ss-opacity-text', opRow, Math.round(bg.opacity * 100) + '%');
      op.addEventListener('input', () => {
        opText.textContent = op.value + '%';
        if (S.layer) S.layer.style.setProperty('--k4ss-tint-opacity', String(Number(op.value) / 100));
      });
      op.addEventListener('change', () => setBg({ opacity: Number(op.value) / 100 }));
      el('div', 'k4ss-bgpanel-note', panel,
        '模糊程度 = 透过格子看到的背景有多糊（纯色、渐变看不出区别，图片才明显）。透明程度 = 格子底色有多实，0% 全透、100% 不透。每套布局各存一份。');
      button('k4ss-btn', el('div', 'k4ss-bgpanel-row', panel), '恢复默认').addEventListener('click', () => setBg(Object.assign({}, Core.DEFAULT_BG)));
    }

    // ── Client viewing ──
    function setClient(on) {
      const next = !!on && S.active;
      if (next === S.client) return;
      if (next) {
        setEditing(false);
        closeBgPanel();
        S.client = true;
        S.layer.classList.add('is-client');
        const stage = el('div', 'k4ss-client', S.layer);
        const host = el('div', 'k4ss-client-monitor', stage);
        const W = Widgets();
        if (W && typeof W.monitor === 'function') {
          try { S.clientWidget = W.monitor(host, { clientMode: () => true }); } catch (_) { S.clientWidget = null; }
        }
        const lock = button('k4ss-lock', stage, '', '长按 2 秒退出客户看片');
        lock.dataset.k4ssStay = '';
        try { lock.innerHTML = w.ICON && typeof w.ICON.render === 'function' ? w.ICON.render('lock', 16) : '🔒'; } catch (_) { lock.textContent = '🔒'; }
        const cancel = () => { w.clearTimeout(S.lockTimer); S.lockTimer = 0; };
        lock.addEventListener('pointerdown', (e) => {
          if (e.button !== 0) return;
          cancel();
          S.lockTimer = w.setTimeout(() => { S.lockTimer = 0; setClient(false); }, LOCK_HOLD_MS);
        });
        for (const type of ['pointerup', 'pointerleave', 'pointercancel']) lock.addEventListener(type, cancel);
        S.clientStage = stage;
      } else {
        S.client = false;
        w.clearTimeout(S.lockTimer);
        S.lockTimer = 0;
        if (S.clientWidget) { try { S.clientWidget.dispose(); } catch (_) {} S.clientWidget = null; }
        if (S.clientStage) { S.clientStage.remove(); S.clientStage = null; }
        if (S.layer) S.layer.classList.remove('is-client');
      }
    }

    // ── Shell events ──
    function stopLostWatch() { w.clearTimeout(S.lostTimer); S.lostTimer = 0; S.lostPolls = 0; }
    function watchForReturn() {
      stopLostWatch();
      const look = async () => {
        S.lostTimer = 0;
        if (S.active) return;
        S.lostPolls += 1;
        const found = await findMonitor().catch(() => ({ error: 'x' }));
        if (S.active) return;
        if (!found.error) { toast(TEXT.back, 'info'); return; }
        if (S.lostPolls < LOST_POLLS) S.lostTimer = w.setTimeout(look, LOST_POLL_MS);
      };
      S.lostTimer = w.setTimeout(look, LOST_POLL_MS);
    }
    function onLost() {
      if (!S.active) return;
      exit({ lost: true }).then(() => {
        report('SIDESCREEN_LOST', TEXT.lost);
        watchForReturn();
      });
    }
    function onChanged(payload) {
      if (!S.active) return;
      const m = payload && payload.monitor && typeof payload.monitor === 'object' ? payload.monitor : null;
      const key = m ? keyFor(m) : S.screenKey;
      if (key === S.screenKey) { scheduleLayout(); return; }
      S.screenKey = key;
      w.setTimeout(() => {
        if (!S.active || S.screenKey !== key) return;
        S.g = gridNow();
        S.entry = loadEntry(key);
        storeEntry();
        render();
        applyBg();
      }, 200);
    }
    function subscribe() {
      if (S.subscribed) return;
      const sc = side();
      if (!sc) return;
      S.subscribed = true;
      try { if (typeof sc.onLost === 'function') sc.onLost((p) => onLost(p)); } catch (_) {}
      try { if (typeof sc.onChanged === 'function') sc.onChanged((p) => onChanged(p)); } catch (_) {}
    }
    function start() {
      subscribe();
      if (frozen) return;
      const sc = side();
      if (!S.settings.autoEnter || !S.settings.lastActive || !sc || typeof sc.set !== 'function') return;
      w.setTimeout(async () => {
        if (S.active) return;
        const found = await findMonitor().catch(() => ({ error: 'x' }));
        if (!found.error && !S.active) enter();
      }, 2500);
    }

    // ── Settings section ──
    function mountSettings(slot) {
      if (!slot) return null;
      slot.replaceChildren();
      if (frozen) {
        el('div', 'k4ss-set-frozen', slot, FROZEN_SECTION);
        return null;
      }
      let gone = false;
      const box = el('div', 'k4ss-settings', slot);
      const status = el('div', 'k4ss-set-status', box);
      status.setAttribute('role', 'status');
      status.setAttribute('aria-live', 'polite');
      const list = el('div', 'k4ss-set-monitors', box);
      const actions = el('div', 'k4ss-set-actions', box);
      const go = button('k4ss-btn is-primary', actions, '进入副屏');
      go.dataset.action = 'enter';
      const refind = button('k4ss-btn', actions, '重新找屏幕');
      refind.dataset.action = 'refind';
      let monitors = [];
      const supported = () => { const sc = side(); return !!(sc && typeof sc.set === 'function'); };
      const paintButtons = () => {
        go.textContent = S.active ? '退出副屏' : '进入副屏';
        // A chosen monitor that is not there now still enters: the enter says where it went.
        go.disabled = !supported() || go.dataset.busy === '1' || (!S.active && (!S.settings.monitor || !monitors.length));
        refind.disabled = !supported();
      };
      async function paint() {
        if (!supported()) {
          status.textContent = '这一版外壳不支持副屏模式（需要新版软件）。';
          go.disabled = refind.disabled = true;
          list.replaceChildren();
          return;
        }
        let reply = null;
        try { reply = await side().monitors(); } catch (_) { reply = null; }
        if (gone) return;
        monitors = reply && Array.isArray(reply.monitors) ? reply.monitors : [];
        if (monitors.length < 2 && !S.active) status.textContent = '现在只接了 ' + monitors.length + ' 块屏。副屏模式要接第二块屏才能用。';
        else if (S.active) status.textContent = '副屏模式开着。';
        else status.textContent = '选一块屏，再点「进入副屏」。';
        list.replaceChildren();
        monitors.forEach((m, i) => {
          const row = el('label', 'k4ss-set-monitor', list);
          const radio = el('input', '', row);
          radio.type = 'radio';
          radio.name = 'k4ss-monitor';
          radio.value = m.name;
          radio.checked = m.name === S.settings.monitor;
          const scale = finite(m.scale) ? m.scale : 1;
          const parts = ['屏幕 ' + (i + 1), m.width + '×' + m.height, m.width >= m.height ? '横屏' : '竖屏', Math.round(scale * 100) + '%'];
          if (m.friendly) parts.push(m.friendly);
          el('span', 'k4ss-set-monitor-text', row, parts.join(' · '));
          if (m.photoshop) el('span', 'k4ss-tag', row, 'PS 在这块');
          if (m.current) el('span', 'k4ss-tag', row, '画匣现在在这块');
          if (m.primary) el('span', 'k4ss-tag is-dim', row, '主屏');
          radio.addEventListener('change', () => {
            if (!radio.checked) return;
            saveSettings({ monitor: m.name, monitorHw: m.hw || '' });
            paintButtons();
          });
        });
        paintButtons();
      }
      go.addEventListener('click', async () => {
        go.dataset.busy = '1';
        paintButtons();
        try { if (S.active) await exit(); else await enter(); } finally {
          go.dataset.busy = '';
          if (!gone) await paint();
        }
      });
      refind.addEventListener('click', () => paint());

      const checks = el('div', 'k4ss-set-checks', box);
      const check = (key, label, title, after) => {
        const row = el('label', 'k4ss-set-check', checks);
        const c = el('input', '', row);
        c.type = 'checkbox';
        c.checked = !!S.settings[key];
        c.dataset.setting = key;
        el('span', '', row, label);
        if (title) row.title = title;
        c.addEventListener('change', () => { saveSettings({ [key]: c.checked }); if (after) after(c.checked); });
        return c;
      };
      check('noActivate', '点副屏不抢 Photoshop 的键盘（要打字的框照常能打）', '点副屏上的按钮时，键盘还留在 PS 里，PS 快捷键照常用',
        (on) => { if (S.active) policy(on); });
      check('mouseReturn', '点完副屏上的按钮，鼠标自动跳回 PS 原来的位置', '只在点「执行」类按钮时跳；翻导航、拖滑杆、点缩略图不跳');
      check('autoEnter', '开软件时回到上次的副屏（上次关的时候在副屏、那块屏也接着）');

      const slides = el('div', 'k4ss-set-slides', box);
      const idleRow = el('label', 'k4ss-set-check', slides);
      const idleOn = el('input', '', idleRow);
      idleOn.type = 'checkbox';
      idleOn.checked = !!S.settings.idleOn;
      idleOn.dataset.setting = 'idleOn';
      el('span', '', idleRow, '副屏闲着时轮播作品');
      idleOn.addEventListener('change', () => saveSettings({ idleOn: idleOn.checked }));
      const minutes = el('select', 'k4ss-set-minutes', slides);
      for (const m of IDLE_CHOICES) {
        const opt = el('option', '', minutes, m + ' 分钟没人碰');
        opt.value = String(m);
        opt.selected = m === S.settings.idleMinutes;
      }
      minutes.addEventListener('change', () => saveSettings({ idleMinutes: Number(minutes.value) }));
      const add = button('k4ss-btn', slides, '加作品图');
      add.dataset.action = 'add-slides';
      const folder = button('k4ss-btn', slides, '选一个文件夹');
      folder.dataset.action = 'add-folder';
      const clear = button('k4ss-btn', slides, '清空');
      clear.dataset.action = 'clear-slides';
      const now = button('k4ss-btn', slides, '现在就放');
      now.dataset.action = 'show-now';
      const count = el('span', 'k4ss-set-count', slides);
      const paintCount = async () => {
        const M = Media();
        let n = 0;
        try { n = M ? (await M.list('slide')).length : 0; } catch (_) { n = 0; }
        if (!gone) count.textContent = n ? '已有 ' + n + ' 张' : '还没有作品图';
      };
      const addFiles = async (files) => {
        if (!files.length || gone) return;
        const M = Media();
        count.textContent = '正在存…';
        let r;
        try {
          if (!M) throw new Error('本机图片仓库没有加载');
          r = await M.addSlides(files, (i, n) => { if (!gone) count.textContent = '正在存 ' + i + ' / ' + n; });
        } catch (e) {
          fail('作品图存不进去：' + message(e));
          paintCount();
          return;
        }
        let text = '加了 ' + r.added + ' 张';
        if (r.failed) text += '，' + r.failed + ' 张读不出来跳过了';
        if (r.skipped) text += '，超过 ' + r.max + ' 张的没加';
        toast(text, r.failed ? 'warn' : 'success');
        paintCount();
      };
      add.addEventListener('click', async () => addFiles(await pickFiles({ multiple: true })));
      folder.addEventListener('click', async () => addFiles(await pickFiles({ folder: true })));
      clear.addEventListener('click', async () => {
        const M = Media();
        try { if (M) await M.clear('slide'); } catch (e) { fail('作品图存不进去：' + message(e)); }
        paintCount();
      });
      now.addEventListener('click', () => {
        if (S.active && S.idle) S.idle.showNow();
        else toast('先进入副屏', 'info');
      });

      const usage = button('k4ss-btn', box, '清空本机使用统计');
      usage.dataset.action = 'clear-usage';
      usage.addEventListener('click', () => {
        const U = page.usage();
        try { if (U && typeof U.clear === 'function') U.clear(); } catch (_) {}
        toast('本机使用统计已清空', 'info');
      });
      const max = Media() ? Media().MAX_SLIDES : 120;
      for (const line of [
        '副屏模式：整个画匣搬到另一块屏上铺满，主屏全部让给 Photoshop。所有能开的二级都同时摊开，按你平时用各个功能的多少来排；顶上「编辑布局」可以拖格子换位置、拖缝隙改大小，摆好了点「保存布局」起个名，想存几套存几套。',
        '退出：副屏右上角「退出副屏」，或者回到这里点「退出副屏」。副屏被拔掉会自动回到主屏。',
        '⚠ 「不抢键盘」和「鼠标跳回」两项还没在真机上验过，觉得别扭就关掉。',
        '按频率排用的是这台电脑上记的使用次数和时长，只存在本机、不上传，关了「使用数据」也照样记；「清空本机使用统计」可以清掉。',
        '轮播的作品图存在本机（压缩过），最多 ' + max + ' 张；文件夹里后来加的图要再选一次。',
      ]) el('p', 'k4ss-set-note', box, line);

      paint();
      paintCount();
      return () => { gone = true; };
    }

    // ── Read-only view and test hooks ──
    function snapshot() {
      if (!S.active) return null;
      const g = S.g || gridNow();
      return JSON.parse(JSON.stringify({
        screenKey: S.screenKey,
        grid: { cols: g.cols, rows: g.rows, width: g.width, height: g.height },
        tiles: Core.leaves(S.entry.tree),
        dock: Core.dockOf(S.entry.tree),
        layoutId: S.entry.layoutId,
        bg: S.entry.bg,
        editing: S.editing,
        client: S.client,
      }));
    }

    return {
      FROZEN: frozen,
      isActive: () => S.active,
      isEditing: () => S.editing,
      isClient: () => S.client,
      enter,
      exit,
      start,
      mountSettings,
      snapshot,
      _setEditing: (on) => setEditing(on),
      _setClient: (on) => setClient(on),
      _loadLayout: (id) => loadLayout(id),
      _relayout: () => layout(),
    };
  }

  if (root && root.document && root.K4SideScreenCore) {
    // Only a test's init script sets this; nothing a user reaches does.
    const K4SideScreen = create({ frozen: root.__K4_SIDESCREEN_TEST_UNFROZEN__ === true ? false : FROZEN });
    root.K4SideScreen = K4SideScreen;
    K4SideScreen.start();
  }
  if (typeof module === 'object' && module.exports) module.exports = { create, FROZEN };
})(typeof window !== 'undefined' ? window : null);
