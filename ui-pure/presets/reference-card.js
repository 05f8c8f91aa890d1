/* K4ReferenceCard — the standing card of the current generation's reference images in the
 * error-stack area: thumbnails in sending order, drag to reorder (pointer events: native drag
 * and drop would take over the pointer stream), remove with undo, add the Photoshop
 * selection into a free slot, and a panel at the right edge to clear them all. It exists only
 * while there is at least one reference. */
(function (root) {
  'use strict';

  const TEXT = {
    title: '参考图', badge: 'PS 插件要先更新', clearAll: '清除所有参考图', panelHint: '只清掉这次生成用的参考图，预设里存的不会动',
    main: '主图', ref: (i) => '参考图 ' + i, firstTip: '（第 1 张＝主图）', dragTip: '　·　按住可拖动换顺序，点开看大图',
    remove: '删掉这一张', removeName: (l) => '删掉' + l, add: '追加当前选区', addName: '追加参考图',
    over: (n) => '超出上限，请先删掉 ' + n + ' 张', blocked: '当前组合不能再加', order: '第 1 张＝主图，往后依次是参考图 · 拖动可换顺序',
    free: (n) => '还能加 ' + n + ' 张', full: '已加满',
    moving: '正在调整顺序…', removing: '正在删除…', restoring: '正在放回…', capturing: '正在从 Photoshop 抓取选区…',
    removed: '已删除 1 张参考图',
    updateTitle: 'PS 联动插件要先更新',
  };
  const RAISE_MS = 2600;
  const AUTO_CLOSE_MS = 1200;
  const EDGE_OPEN_PX = 34;
  const DRAG_START_PX = 4;
  const SHOWN_MAX = 5;

  let host = {};
  let S = null; // built elements
  let busy = '';
  let signature = null;
  let panelOpen = false;
  let raiseTimer = 0, closeTimer = 0, flashTimers = [];
  let drag = null;
  let justDragged = false;

  const R = () => root.K4PresetReferences;
  const doc = () => root.document;
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const hostCall = (name, ...args) => { const f = host[name]; if (typeof f !== 'function') return undefined; try { return f(...args); } catch (e) { console.warn('[参考图] ' + name + '：' + (e && e.message ? e.message : e)); return undefined; } };
  const icon = (name, size) => hostCall('icon', name, size) || '';

  function build() {
    if (S) return S;
    const stack = doc().getElementById('errors') || doc().body;
    const box = el('div', 'refc-container', stack);
    box.id = 'refs';
    box.hidden = true;
    const card = el('div', 'refc-card', box);
    const shell = el('div', 'refc-glow-shell', card);
    el('div', 'refc-glow', shell);
    const edge = el('div', 'refc-edge', card);
    const head = el('div', 'refc-head', card);
    const ic = el('span', 'refc-icon', head); ic.innerHTML = icon('image', 20);
    el('span', 'refc-title', head, TEXT.title);
    const count = el('span', 'refc-count', head);
    const badge = el('button', 'refc-badge', head, TEXT.badge); badge.type = 'button'; badge.hidden = true;
    const strip = el('div', 'refc-strip', card);
    const hint = el('div', 'refc-hint', card);
    const panel = el('div', 'refc-panel', box);
    const clear = el('button', 'refc-clear', panel, TEXT.clearAll); clear.type = 'button';
    el('div', 'refc-panel-hint', panel, TEXT.panelHint);
    S = { box, card, edge, count, badge, strip, hint, panel, clear };
    bind();
    return S;
  }

  function bind() {
    const { card, panel, clear, badge, strip } = S;
    card.addEventListener('pointerenter', raise);
    card.addEventListener('click', raise);
    card.addEventListener('pointermove', onCardMove);
    card.addEventListener('pointerleave', onLeave);
    panel.addEventListener('pointerenter', () => { clearTimeout(closeTimer); raise(); hostCall('holdPreview', card); });
    panel.addEventListener('pointerleave', onLeave);
    clear.addEventListener('click', () => { const r = R(); if (r) r.clearAll(); refresh(); });
    badge.addEventListener('click', showUpdate);
    // Checked before any inner handler: a press outside closes the panel at once.
    doc().addEventListener('pointerdown', (e) => {
      if (!panelOpen) return;
      if (S.box.contains(e.target)) return;
      closePanel();
    }, true);
    doc().addEventListener('keydown', (e) => { if (e.key === 'Escape' && panelOpen) { hostCall('leavePreview', card, true); closePanel(); } });
    strip.addEventListener('pointerdown', onDown);
    strip.addEventListener('pointermove', onMove);
    strip.addEventListener('pointerup', onUp);
    strip.addEventListener('pointercancel', () => { if (drag) resetDrag(drag); drag = null; });
    strip.addEventListener('click', onStripClick);
    root.addEventListener('lumivander:bridge-update', paintBadge);
  }

  function raise() {
    if (!S) return;
    S.box.classList.add('raised');
    clearTimeout(raiseTimer);
    raiseTimer = setTimeout(() => { if (!panelOpen) S.box.classList.remove('raised'); }, RAISE_MS);
  }
  function openPanel() { if (!S) return; panelOpen = true; S.box.classList.add('panel-open'); raise(); }
  function closePanel() {
    if (!S) return;
    panelOpen = false;
    clearTimeout(closeTimer);
    S.box.classList.remove('panel-open');
    S.edge.style.opacity = ''; S.edge.style.width = '';
  }
  function onCardMove(e) {
    raise();
    const r = S.card.getBoundingClientRect();
    const d = r.right - e.clientX;
    if (d >= 0 && d <= EDGE_OPEN_PX) { S.edge.style.opacity = '1'; S.edge.style.width = '44px'; openPanel(); return; }
    const mid = r.left + r.width / 2;
    if (e.clientX > mid && r.width > 0) {
      const t = Math.min(1, (e.clientX - mid) / (r.right - mid));
      const p = Math.pow(t, 1.3);
      S.edge.style.opacity = String(0.15 + 0.75 * p); S.edge.style.width = (40 * p) + 'px';
    } else { S.edge.style.opacity = '0'; S.edge.style.width = '0px'; }
  }
  const over = (node) => !!node && typeof node.matches === 'function' && node.matches(':hover');
  function onLeave() {
    S.edge.style.opacity = ''; S.edge.style.width = '';
    hostCall('leavePreview', S.card, false);
    scheduleClose();
  }
  function scheduleClose() {
    clearTimeout(closeTimer);
    closeTimer = setTimeout(() => {
      if (over(S.card) || over(S.panel)) return;
      if (hostCall('previewChainHit', S.card)) { scheduleClose(); return; }
      closePanel();
      S.box.classList.remove('raised');
    }, AUTO_CLOSE_MS);
  }

  function rows(st) {
    return st.fixed.map((r, i) => ({ kind: 'fixed', index: i, name: r.name, thumbUrl: r.thumbUrl }))
      .concat(st.temporary.map((r, i) => ({ kind: 'temporary', index: i, name: r.name, thumbUrl: r.thumbUrl })));
  }
  function refresh() {
    const r = R();
    if (!r) return;
    build();
    const st = r.state();
    const list = rows(st);
    if (!list.length && !busy) {
      hostCall('leavePreview', S.card, true);
      S.box.hidden = true; signature = null; closePanel();
      return;
    }
    const appeared = S.box.hidden;
    S.box.hidden = false;
    const limit = Number(st.limit) >= 0 ? Number(st.limit) : ((root.K4ReferenceLimits && root.K4ReferenceLimits.REFS_MAX) || 5);
    const sig = JSON.stringify([st.fixed.length, st.temporary.length, limit, st.blocked, busy, st.loading, list.map((x) => [x.kind, x.name, x.thumbUrl])]);
    if (sig === signature) return;
    signature = sig;
    hostCall('leavePreview', S.card, true);
    const n = list.length;
    S.count.textContent = n + '/' + limit;
    S.strip.textContent = '';
    const disabled = !!busy || st.loading;
    list.slice(0, Math.max(n, 0)).forEach((row, pos) => {
      const label = pos === 0 ? TEXT.main : TEXT.ref(pos + 1);
      const t = el('button', 'refc-thumb', S.strip);
      t.type = 'button'; t.dataset.kind = row.kind; t.dataset.index = String(row.index);
      if (row.thumbUrl) t.style.backgroundImage = 'url("' + String(row.thumbUrl).replace(/["\\]/g, '') + '")';
      t.title = (row.name || '') + (pos === 0 ? TEXT.firstTip : '') + TEXT.dragTip;
      t.setAttribute('aria-label', label);
      t.disabled = disabled;
      const x = el('span', 'refc-remove', t, '✕');
      x.title = TEXT.remove; x.setAttribute('role', 'button'); x.setAttribute('aria-label', TEXT.removeName(label));
    });
    const free = Math.max(0, Math.min(limit, SHOWN_MAX) - n);
    for (let i = 0; i < free; i++) {
      const a = el('button', 'refc-add', S.strip, '+');
      a.type = 'button'; a.title = TEXT.add; a.setAttribute('aria-label', TEXT.addName); a.disabled = disabled;
    }
    if (n > SHOWN_MAX) { const o = el('button', 'refc-more', S.strip, '+' + (n - SHOWN_MAX)); o.type = 'button'; o.disabled = disabled; }
    S.hint.textContent = busy || (n > limit ? TEXT.over(n - limit) : st.blocked ? (st.reason || TEXT.blocked) : n >= 2 ? TEXT.order : free ? TEXT.free(free) : TEXT.full);
    S.clear.disabled = disabled || !n;
    paintBadge();
    if (appeared) { reposition(); appear(); }
  }

  function appear() {
    const g = S.card.querySelector('.refc-glow');
    if (g) {
      const ms = parseFloat(root.getComputedStyle ? root.getComputedStyle(S.card).getPropertyValue('--refc-glow-ms') : '') || 600;
      g.classList.remove('sweep'); void g.offsetWidth; g.classList.add('sweep');
      setTimeout(() => g.classList.remove('sweep'), ms + 80);
    }
    for (const t of flashTimers) clearTimeout(t);
    const steps = [[0, 0.22, 12], [350, 0.55, 26], [750, 0.9, 40], [950, 0.15, 8], [1150, 0, 0]];
    flashTimers = steps.map(([at, o, w]) => setTimeout(() => { if (!panelOpen) { S.edge.style.opacity = String(o); S.edge.style.width = w + 'px'; } }, at));
    flashTimers.push(setTimeout(() => { if (!panelOpen) { S.edge.style.opacity = ''; S.edge.style.width = ''; } }, 1400));
  }

  // Where the card stands depends on the error stack above it: how many cards it shows and the
  // tallest of them. The stack's own placing reads this with its other reads, before it writes
  // (a read after those writes laid the page out a second time in every placing of the stack),
  // and hands it to `reposition`; asked without it, the card reads for itself.
  function measure() {
    if (!S || S.box.hidden) return null;
    const stack = doc().getElementById('errors');
    const cardsNow = stack ? Array.from(stack.querySelectorAll('.err-card, .error-card')).filter((c) => !c.hidden && c.offsetParent !== null) : [];
    if (!cardsNow.length) return { count: 0, tallest: 0 };
    return { count: cardsNow.length, tallest: Math.max(...cardsNow.map((c) => c.getBoundingClientRect().height || 0)) || 100 };
  }
  function reposition(measured) {
    if (!S) return;
    const m = measured && typeof measured.count === 'number' ? measured : measure();
    // A hidden card is placed when it shows (refresh does it then).
    if (!m) return;
    if (!m.count) { S.box.style.transform = 'translateY(0px)'; return; }
    const y = m.tallest + 24 * (Math.min(4, m.count) - 1) + 12;
    S.box.style.transform = 'translateY(' + y + 'px)';
  }

  // ── actions ─────────────────────────────────────────────────────────────────────
  async function withBusy(text, fn) {
    busy = text;
    refresh();
    try { return await fn(); } catch (e) { const r = R(); if (r) r.report(e); return undefined; } finally { busy = ''; refresh(); }
  }
  function onStripClick(e) {
    const x = e.target.closest('.refc-remove');
    const t = e.target.closest('.refc-thumb');
    if (x && t) {
      e.stopPropagation();
      closePanel();
      const kind = t.dataset.kind, index = Number(t.dataset.index);
      withBusy(TEXT.removing, async () => {
        const token = await R().remove(kind, index);
        const U = root.K4Undo;
        if (token && U && typeof U.offer === 'function') U.offer(TEXT.removed, () => withBusy(TEXT.restoring, () => R().restore(token)));
      });
      return;
    }
    if (t) {
      if (justDragged) { justDragged = false; return; }
      const kind = t.dataset.kind, index = Number(t.dataset.index);
      const w = S.card.getBoundingClientRect().width;
      const geo = hostCall('geometry', S.card) || { width: Math.max(240, w), height: 1.2 * w, side: 'right' };
      hostCall('viewImage', kind, index, S.card, geo);
      return;
    }
    if (e.target.closest('.refc-add')) {
      if (hostCall('updateGate')) return;
      const r = R();
      withBusy(TEXT.capturing, () => Promise.resolve(hostCall('captureSelection', r ? r.context() : null)));
      return;
    }
    if (e.target.closest('.refc-more')) openPanel();
  }

  function onDown(e) {
    if (e.button !== 0) return;
    const t = e.target.closest('.refc-thumb');
    if (!t || e.target.closest('.refc-remove')) return;
    const thumbs = Array.from(S.strip.querySelectorAll('.refc-thumb'));
    drag = { t, kind: t.dataset.kind, index: Number(t.dataset.index), pos: thumbs.indexOf(t), x: e.clientX, moved: false, thumbs, to: thumbs.indexOf(t) };
    try { t.setPointerCapture(e.pointerId); } catch (_) { /* synthetic pointers */ }
  }
  function onMove(e) {
    if (!drag) return;
    const dx = e.clientX - drag.x;
    if (!drag.moved && Math.abs(dx) < DRAG_START_PX) return;
    drag.moved = true;
    const r0 = drag.thumbs[0] && drag.thumbs[0].getBoundingClientRect();
    const r1 = drag.thumbs[1] && drag.thumbs[1].getBoundingClientRect();
    const step = r0 && r1 ? (r1.left - r0.left) || 54 : (r0 ? r0.width + 6 : 54) || 54;
    const to = Math.max(0, Math.min(drag.thumbs.length - 1, drag.pos + Math.round(dx / step)));
    drag.to = to;
    drag.t.style.transform = 'translateX(' + dx + 'px)';
    drag.t.classList.add('dragging');
    drag.thumbs.forEach((n, i) => {
      if (n === drag.t) return;
      let shift = 0;
      // Fixed and temporary images never mix: the other kind never makes room.
      if (n.dataset.kind === drag.kind) {
        if (to > drag.pos && i > drag.pos && i <= to) shift = -step;
        if (to < drag.pos && i < drag.pos && i >= to) shift = step;
      }
      n.style.transition = 'transform .12s';
      n.style.transform = shift ? 'translateX(' + shift + 'px)' : '';
    });
  }
  function resetDrag(d) { for (const n of d.thumbs) { n.style.transform = ''; n.style.transition = ''; n.classList.remove('dragging'); } }
  function onUp() {
    const d = drag;
    drag = null;
    if (!d) return;
    if (!d.moved) { resetDrag(d); return; }
    justDragged = true;
    setTimeout(() => { justDragged = false; }, 0);
    const target = d.thumbs[d.to];
    if (!target || target.dataset.kind !== d.kind) { resetDrag(d); return; }
    if (d.to === d.pos) {
      for (const n of d.thumbs) { n.style.transition = 'transform .14s'; n.style.transform = ''; }
      setTimeout(() => resetDrag(d), 160);
      return;
    }
    withBusy(TEXT.moving, () => R().moveTo(d.kind, d.index, Number(target.dataset.index)));
  }

  // ── plug-in update badge ────────────────────────────────────────────────────────
  function updateText(v) {
    const known = v && v.plugin && v.app;
    return 'PS 联动插件' + (known ? '是 ' + v.plugin + '，软件是 ' + v.app + '。' : '版本旧了。') + '插件更新了参考图才能正常抓图 / 删除：先在 Photoshop 里保存好文件，再关掉 Photoshop，软件会自动把插件装好，装好后重新打开 PS 就行。';
  }
  function paintBadge() {
    if (!S) return;
    const v = hostCall('pluginUpdate');
    S.badge.hidden = !v;
    if (v) S.badge.title = updateText(v) + '（点一下看步骤）';
  }
  function showUpdate() {
    const v = hostCall('pluginUpdate') || {};
    const text = updateText(v);
    const UI = root.UI;
    if (UI && typeof UI.notice === 'function') UI.notice({ title: TEXT.updateTitle, level: 'warn', body: text + '\n\n更新好、插件重新连上以后，这个提示和报错栏那张「插件需要更新」会一起消失。' });
    else if (UI && typeof UI.toast === 'function') UI.toast(text, 'warn', 6000);
  }

  const K4ReferenceCard = Object.freeze({
    configure(h) { host = Object.assign({}, h || {}); },
    mount() { build(); refresh(); return S.box; },
    refresh,
    measure,
    reposition,
    closePanel,
    isOpen: () => !!S && !S.box.hidden,
    TEXT,
  });
  if (root) root.K4ReferenceCard = K4ReferenceCard;
  if (typeof module === 'object' && module.exports) module.exports = K4ReferenceCard;
})(typeof window !== 'undefined' ? window : null);
