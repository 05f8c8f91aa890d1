/* K4FocusScope — one keyboard boundary for whatever overlay is on top (a dialog, a page
 * overlay, a work surface, or a level-3 confirmation card of the error stack): Tab wraps
 * inside it, Escape closes it through its own close path, everything outside is inert, and
 * focus returns to the control that opened it. */
(function (root) {
  'use strict';
  const doc = root.document;
  const OVERLAYS = 'dialog[open],[data-ui-overlay],[aria-modal="true"],#errors[data-k4-confirmation],.k4-manual-overlay,.canvas-workbench,.region-workbench,.ps-dlg-ov,.rw-preview';
  const FOCUSABLE = 'button,input,select,textarea,summary,a[href],[tabindex],[contenteditable="true"]';
  const CLOSERS = '[data-overlay-close],[data-manual-close],[data-close],[data-cw="close"],[data-rw="preview-close"],[data-rw="close"],[data-x="c"]';

  const records = new Map();        // overlay → {origin, order}
  const inertMarks = new Map();     // element → it was inert before
  const dialogOrigins = new WeakMap();
  const outsideOps = [];
  const direct = [];
  let seq = 0, scope = null, lastFocused = null, queued = false, syncing = false;

  const errorsEl = () => doc.getElementById('errors');
  const attached = (el) => !!el && el.isConnected;
  const visible = (el) => el.getClientRects().length > 0 || el === errorsEl();
  const isModal = (el) => { try { return el.tagName === 'DIALOG' && el.matches(':modal'); } catch (_) { return false; } };
  const openSelect = () => (root.UISelect && root.UISelect.isOpen && root.UISelect.isOpen() ? root.UISelect.panelEl && root.UISelect.panelEl() : null);

  function currentConfirmation() {
    const op = outsideOps[outsideOps.length - 1];
    const errs = errorsEl();
    if (op && errs) {
      const card = [...errs.querySelectorAll('.error-card[data-decision]')].find((c) => !op.before.has(c) && !c.classList.contains('leaving'));
      if (card) { op.card = card; return card; }
    }
    for (let i = direct.length - 1; i >= 0; i--) {
      const c = direct[i];
      if (attached(c) && detailOf(c)) return c;
    }
    return null;
  }
  function detailOf(card) { const prev = card && card.previousElementSibling; return prev && prev.classList.contains('error-detail') ? prev : null; }

  function markConfirmation(card) {
    const errs = errorsEl();
    if (!errs) return;
    errs.querySelectorAll('[data-k4-current-confirmation]').forEach((n) => { if (n !== card && n !== detailOf(card)) n.removeAttribute('data-k4-current-confirmation'); });
    if (!card) { if (!outsideOps.length) errs.removeAttribute('data-k4-confirmation'); return; }
    errs.setAttribute('data-k4-confirmation', '');
    card.setAttribute('data-k4-current-confirmation', '');
    const d = detailOf(card);
    if (d) d.setAttribute('data-k4-current-confirmation', '');
    card.tabIndex = 0;
    card.setAttribute('role', 'button');
    const title = card.querySelector('.ec-title');
    card.setAttribute('aria-label', ((title && title.textContent) || '确认操作') + '，按回车展开');
  }

  // The elements that match OVERLAYS, kept from the page's own mutations: a query over the
  // whole document at every change of any class cost more than everything else sync does.
  // Whether an element matches depends only on its own attributes, so only the elements added
  // or changed since the last look are tested; one that left or stopped matching drops out.
  const MATCH_ATTRIBUTES = ['class', 'id', 'open', 'data-ui-overlay', 'aria-modal', 'data-k4-confirmation'];
  const overlayEls = new Set();
  let overlayRecords = [];
  const overlayWatch = new root.MutationObserver((recs) => { for (const r of recs) overlayRecords.push(r); });
  function seedOverlays() {
    for (const el of doc.querySelectorAll(OVERLAYS)) overlayEls.add(el);
    overlayWatch.observe(doc.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: MATCH_ATTRIBUTES });
  }
  function overlays() {
    const recs = overlayRecords.concat(overlayWatch.takeRecords());
    overlayRecords = [];
    const added = new Set();
    for (const r of recs) {
      if (r.type === 'attributes') { if (r.target.matches(OVERLAYS)) overlayEls.add(r.target); continue; }
      for (const n of r.addedNodes) if (n.nodeType === 1 && n.isConnected) added.add(n);
    }
    // What was added is looked through from its outermost elements; when much of the page was
    // built at once (its start, a card drawn anew), one query of the whole page costs less.
    const outermost = [...added].filter((n) => { for (let a = n.parentElement; a; a = a.parentElement) if (added.has(a)) return false; return true; });
    if (outermost.length > 8) {
      overlayEls.clear();
      for (const el of doc.querySelectorAll(OVERLAYS)) overlayEls.add(el);
    } else {
      for (const n of outermost) {
        if (n.matches(OVERLAYS)) overlayEls.add(n);
        if (n.firstElementChild) for (const el of n.querySelectorAll(OVERLAYS)) overlayEls.add(el);
      }
    }
    const list = [];
    for (const el of overlayEls) { if (el.isConnected && el.matches(OVERLAYS)) list.push(el); else overlayEls.delete(el); }
    // In document order, as a query would give them: records are numbered in this order.
    return list.sort((a, b) => (a.compareDocumentPosition(b) & 4 ? -1 : 1));
  }

  function candidates() {
    const card = currentConfirmation();
    markConfirmation(card);
    const list = overlays().filter((el) => {
      if (el.getAttribute('data-ui-overlay') === 'false' || el.classList.contains('dlss-backdrop')) return false;
      if (el.tagName === 'DIALOG' && !el.open) return false;
      if (el === errorsEl()) return !!card;
      return visible(el);
    });
    return list.filter(attached);
  }

  function zOf(el) { const z = parseInt(root.getComputedStyle(el).zIndex, 10); return Number.isFinite(z) ? z : 0; }
  function chooseScope(list) {
    let eligible = list;
    const modals = list.filter(isModal);
    if (modals.length) {
      const top = modals.sort((a, b) => records.get(a).order - records.get(b).order)[modals.length - 1];
      eligible = list.filter((el) => el === top || top.contains(el));
    }
    eligible.sort((a, b) => {
      if (a.contains(b)) return -1;
      if (b.contains(a)) return 1;
      return zOf(a) - zOf(b) || records.get(a).order - records.get(b).order;
    });
    return eligible[eligible.length - 1] || null;
  }

  function setInert(el) {
    if (inertMarks.has(el)) return;
    inertMarks.set(el, el.inert === true);
    el.inert = true;
  }
  function applyInert(s) {
    const keep = new Set();
    if (s) {
      const exceptions = new Set(['SCRIPT', 'STYLE', 'LINK']);
      const panel = openSelect();
      const allowed = (n) => exceptions.has(n.tagName) || (panel && (n === panel || n.contains(panel)));
      if (s === errorsEl()) {
        const card = currentConfirmation();
        for (const child of s.children) if (child !== card && child !== detailOf(card) && !child.hasAttribute('data-stack-trash')) keep.add(child);
      }
      for (let node = s; node && node !== doc.body && node.parentElement; node = node.parentElement) {
        for (const sib of node.parentElement.children) if (sib !== node && !allowed(sib)) keep.add(sib);
      }
    }
    for (const [el, was] of [...inertMarks]) if (!keep.has(el)) { if (!was) el.inert = false; inertMarks.delete(el); }
    for (const el of keep) setInert(el);
  }

  function usable(s) {
    return [...s.querySelectorAll(FOCUSABLE)].filter((el) => {
      if (el.tabIndex < 0 || el.disabled || !el.getClientRects().length) return false;
      if (el.closest('[inert]')) return false;
      const detail = el.closest('.error-detail');
      return !(detail && !detail.classList.contains('show'));
    });
  }
  function focusQuietly(el) { try { el.focus({ preventScroll: true }); } catch (_) {} }

  function sync() {
    if (syncing) return;
    syncing = true;
    try {
      const list = candidates();
      const active = doc.activeElement;
      for (const el of list) {
        if (records.has(el)) continue;
        const origin = dialogOrigins.get(el) || (active && !el.contains(active) && active !== doc.body ? active : lastFocused);
        records.set(el, { origin, order: ++seq });
      }
      const previous = scope;
      const next = chooseScope(list);
      const vanished = [...records.keys()].filter((el) => !list.includes(el));
      const vanishedRecords = vanished.map((el) => [el, records.get(el)]);
      vanished.forEach((el) => records.delete(el));
      scope = next;
      applyInert(scope);
      if (previous && previous !== scope && !list.includes(previous)) {
        let origin = (vanishedRecords.find(([el]) => el === previous) || [null, {}])[1].origin;
        for (let guard = 0; origin && !attached(origin) && guard < 10; guard++) {
          const holder = vanishedRecords.find(([el]) => el.contains(origin));
          origin = holder ? holder[1].origin : null;
        }
        if (origin && attached(origin) && (!scope || scope.contains(origin))) { focusQuietly(origin); return; }
      }
      if (scope) {
        if (!scope.contains(doc.activeElement)) {
          const first = usable(scope)[0];
          if (first) focusQuietly(first);
          else { if (!scope.hasAttribute('tabindex')) scope.tabIndex = -1; focusQuietly(scope); }
        }
      } else if (doc.activeElement && doc.activeElement.closest && doc.activeElement.closest('[inert]')) {
        const card = doc.querySelector('.block-card.is-current, .block-card');
        const toggle = card && card.querySelector('[data-collapse-toggle]');
        if (toggle || card) focusQuietly(toggle || card);
      }
    } finally { syncing = false; }
  }
  function schedule() { if (queued) return; queued = true; queueMicrotask(() => { queued = false; sync(); }); }

  function reveal(card) {
    const d = detailOf(card);
    if (!d) return;
    d.classList.add('show');
    try { root.__errDetail = d; } catch (_) {}
    const first = usable(d)[0];
    if (first) focusQuietly(first);
  }

  doc.addEventListener('keydown', (e) => {
    const card = currentConfirmation();
    if (card && (e.key === 'Enter' || e.key === ' ') && e.target === card) { e.preventDefault(); e.stopPropagation(); reveal(card); return; }
    if (e.key === 'Escape') {
      if (openSelect()) return;
      if (!scope) return;
      e.preventDefault();
      e.stopPropagation();
      if (e.repeat || e.isComposing) return;
      if (scope === errorsEl()) {
        const d = card && detailOf(card);
        const cancel = d && d.querySelector('[data-a="cancel"]');
        if (cancel) cancel.click();
      } else if (scope.tagName === 'DIALOG') {
        const ev = new root.Event('cancel', { cancelable: true });
        if (scope.dispatchEvent(ev)) scope.close();
      } else {
        const closer = scope.querySelector(CLOSERS);
        if (closer) closer.click();
      }
      return;
    }
    if (e.key === 'Tab' && scope) {
      const items = usable(scope);
      const at = items.indexOf(doc.activeElement);
      if (!items.length) { e.preventDefault(); return; }
      if (at < 0 || (!e.shiftKey && at === items.length - 1) || (e.shiftKey && at === 0)) {
        e.preventDefault();
        focusQuietly(e.shiftKey ? items[items.length - 1] : items[0]);
      }
    }
  }, true);

  const blockOutside = (e) => {
    const card = currentConfirmation();
    if (!card) return;
    const errs = errorsEl();
    const t = e.target;
    if (t && t.closest && t.closest('[data-stack-trash]')) return;
    if (e.type === 'click' && card.contains(t) && !(t.closest && t.closest('button'))) { e.preventDefault(); e.stopPropagation(); reveal(card); return; }
    if (errs && errs.contains(t)) return;
    const panel = openSelect();
    if (panel && panel.contains(t)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  for (const type of ['pointerdown', 'mousedown', 'click', 'wheel']) doc.addEventListener(type, blockOutside, { capture: true, passive: false });
  const remember = (e) => { const t = e.target; if (t && t.nodeType === 1 && (!scope || scope.contains(t))) lastFocused = t; };
  doc.addEventListener('focusin', remember, true);
  doc.addEventListener('pointerdown', remember, true);

  // A dialog about to open remembers who had focus.
  if (root.HTMLDialogElement) {
    for (const m of ['showModal', 'show']) {
      const orig = root.HTMLDialogElement.prototype[m];
      if (typeof orig !== 'function' || orig.__k4Scope) continue;
      const wrapped = function () { dialogOrigins.set(this, doc.activeElement); return orig.apply(this, arguments); };
      wrapped.__k4Scope = true;
      root.HTMLDialogElement.prototype[m] = wrapped;
    }
  }

  seedOverlays();
  new root.MutationObserver(schedule).observe(doc.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['class', 'open', 'hidden', 'data-ui-overlay'] });

  async function outsideModal(operation) {
    const focused = doc.activeElement;
    const listed = candidates().filter((el) => el !== errorsEl()).map((el) => ({ el, modal: isModal(el), hidden: el.hidden, record: records.get(el) }))
      .sort((a, b) => ((a.record && a.record.order) || 0) - ((b.record && b.record.order) || 0));
    const errs = errorsEl();
    const op = { before: new Set(errs ? errs.querySelectorAll('.error-card[data-decision]') : []), card: null };
    if (root.UISelect && root.UISelect.close) root.UISelect.close({ focus: false });
    for (const item of listed) {
      item.el.setAttribute('data-k4-modal-suspended', '1');
      item.el.hidden = true;
      if (item.el.tagName === 'DIALOG' && item.el.open) {
        // Swallow exactly this close: the dialog's own handlers may dispose drafts.
        item.el.addEventListener('close', (e) => e.stopImmediatePropagation(), { capture: true, once: true });
        item.el.close();
      }
    }
    outsideOps.push(op);
    sync();
    try {
      return await (typeof operation === 'function' ? operation() : operation);
    } finally {
      outsideOps.splice(outsideOps.indexOf(op), 1);
      if (op.card) { op.card.removeAttribute('data-k4-current-confirmation'); const d = detailOf(op.card); if (d) d.removeAttribute('data-k4-current-confirmation'); }
      if (!outsideOps.length && errs && !direct.some(attached)) errs.removeAttribute('data-k4-confirmation');
      for (const item of listed) {
        if (!attached(item.el)) continue;
        item.el.hidden = item.hidden;
        if (item.modal && item.el.tagName === 'DIALOG' && !item.el.open) { try { item.el.showModal(); } catch (_) {} }
        if (item.record) records.set(item.el, item.record);
        item.el.removeAttribute('data-k4-modal-suspended');
      }
      sync();
      if (attached(focused)) focusQuietly(focused);
    }
  }

  function registerConfirmation(card) {
    if (!attached(card) || !detailOf(card)) return false;
    for (const c of direct) c.removeAttribute('data-k4-current-confirmation');
    direct.push(card);
    card.setAttribute('data-k4-direct-confirmation', '');
    detailOf(card).classList.add('show');
    try { root.__errDetail = detailOf(card); } catch (_) {}
    markConfirmation(card);
    sync();
    const first = usable(detailOf(card))[0];
    if (first) focusQuietly(first);
    return true;
  }
  function unregisterConfirmation(card) {
    const at = direct.indexOf(card);
    if (at >= 0) direct.splice(at, 1);
    if (card) { card.removeAttribute('data-k4-direct-confirmation'); card.removeAttribute('data-k4-current-confirmation'); }
    const next = [...direct].reverse().find(attached);
    if (next) { const d = detailOf(next); if (d) d.classList.add('show'); markConfirmation(next); }
    else markConfirmation(null);
    sync();
  }

  const style = doc.createElement('style');
  style.textContent = '#errors [data-k4-direct-confirmation]{min-height:100px;height:auto}#errors [data-k4-direct-confirmation] .ec-title,#errors [data-k4-direct-confirmation] .ec-desc{white-space:normal;-webkit-line-clamp:unset}' +
    '@media (max-width:700px){#errors[data-k4-confirmation]{position:fixed!important;left:50%!important;top:16px!important;transform:translateX(-50%);width:min(340px,calc(100vw - 24px));max-height:calc(100vh - 32px);overflow:auto;z-index:9001}' +
    '#errors[data-k4-confirmation]>:not([data-k4-current-confirmation]){display:none}#errors[data-k4-confirmation] .error-detail{position:relative;left:0!important;transform:none!important}}';
  (doc.head || doc.documentElement).appendChild(style);

  root.K4FocusScope = Object.freeze({
    sync, outsideModal, registerConfirmation, unregisterConfirmation,
    isOutsideModalActive: () => outsideOps.length > 0,
    isOpen: () => !!scope,
  });
})(window);
