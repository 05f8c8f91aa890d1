/* UISelect — a drop-down list drawn by the program on top of every native select, which
 * stays in the page as the holder of the value: existing listeners read value and change
 * events as from a native control. New selects anywhere in the body are enhanced by one
 * observer, so feature code never calls it. */
(function (root) {
  'use strict';
  const doc = root.document;
  const enhanced = new WeakSet();
  let open = null;   // {panel, select, trigger, items, hl}

  function optionText(select) { const o = select.options[select.selectedIndex]; return o ? o.text : ''; }
  function syncLabel(select, trigger) {
    const label = trigger.querySelector('.uisel-label');
    const text = optionText(select);
    label.textContent = text;
    if (text.length > 12) label.title = text; else label.removeAttribute('title');
    trigger.disabled = !!select.disabled;
  }

  function enhance(select) {
    if (!select || select.tagName !== 'SELECT' || enhanced.has(select) || select.multiple) return;
    enhanced.add(select);
    select.classList.add('uisel-native');
    // A hidden control that took focus made the browser scroll an outer box out of view.
    select.tabIndex = -1;
    const trigger = doc.createElement('button');
    trigger.type = 'button';
    trigger.className = 'uisel-trigger';
    trigger.setAttribute('data-uisel-for', select.id || '');
    trigger.setAttribute('aria-haspopup', 'listbox');
    const label = doc.createElement('span');
    label.className = 'uisel-label';
    const arrow = doc.createElement('span');
    arrow.className = 'uisel-arrow';
    if (root.ICON) arrow.innerHTML = root.ICON.render('chevronDown', 12); else arrow.textContent = '▾';
    trigger.append(label, arrow);
    select.insertAdjacentElement('afterend', trigger);
    trigger.__uiselFor = select;
    syncLabel(select, trigger);
    select.addEventListener('change', () => syncLabel(select, trigger));
    new root.MutationObserver(() => syncLabel(select, trigger)).observe(select, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled', 'selected', 'label'] });
    trigger.addEventListener('click', (e) => { e.preventDefault(); if (open && open.select === select) close(); else openList(select, trigger); });
    trigger.addEventListener('keydown', (e) => {
      if (open && open.select === select) return;
      if (['ArrowDown', 'ArrowUp', 'Enter', ' '].includes(e.key)) { e.preventDefault(); openList(select, trigger); }
    });
  }

  function enhanceAll(scope) { (scope || doc).querySelectorAll('select').forEach(enhance); }

  function placePanel() {
    if (!open) return;
    const { panel, trigger } = open;
    const r = trigger.getBoundingClientRect();
    const w = r.width;
    panel.style.width = w + 'px';
    panel.style.left = Math.min(Math.max(4, r.left), root.innerWidth - w - 4) + 'px';
    panel.style.maxHeight = 'none';
    const below = root.innerHeight - r.bottom - 4 - 8;
    const above = r.top - 4 - 8;
    const wanted = Math.min(260, panel.scrollHeight);
    if (below >= wanted || below >= above) {
      panel.classList.remove('up');
      panel.style.top = (r.bottom + 4) + 'px';
      panel.style.maxHeight = Math.min(260, Math.max(80, below)) + 'px';
    } else {
      panel.classList.add('up');
      panel.style.maxHeight = Math.min(260, Math.max(80, above)) + 'px';
      panel.style.top = (r.top - 4 - Math.min(wanted, above)) + 'px';
    }
  }

  function highlight(i) {
    if (!open) return;
    open.items.forEach((it, j) => it.classList.toggle('hl', j === i));
    open.hl = i;
    const it = open.items[i];
    if (it && it.scrollIntoView) it.scrollIntoView({ block: 'nearest' });
  }
  function step(dir) {
    const n = open.items.length;
    for (let k = 1; k <= n; k++) {
      const i = (open.hl + dir * k + n * k) % n;
      if (!open.items[i].classList.contains('off')) return highlight(i);
    }
  }
  function commit(i) {
    const { select } = open;
    const changed = select.selectedIndex !== i;
    close();
    if (!changed) return;
    select.selectedIndex = i;
    select.dispatchEvent(new root.Event('input', { bubbles: true }));
    select.dispatchEvent(new root.Event('change', { bubbles: true }));
  }

  function onKey(e) {
    if (!open) return;
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(); }
    else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') { e.preventDefault(); e.stopPropagation(); step(e.key === 'ArrowDown' ? 1 : -1); }
    else if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); e.stopPropagation(); if (open.hl >= 0 && !open.items[open.hl].classList.contains('off')) commit(open.hl); }
  }
  function onPress(e) { if (open && !open.panel.contains(e.target) && !open.trigger.contains(e.target)) close({ focus: false }); }

  function openList(select, trigger) {
    close({ focus: false });
    const panel = doc.createElement('div');
    panel.className = 'uisel-panel';
    panel.setAttribute('role', 'listbox');
    const items = [...select.options].map((opt, i) => {
      const it = doc.createElement('div');
      it.className = 'uisel-item' + (i === select.selectedIndex ? ' cur' : '') + (opt.disabled ? ' off' : '');
      it.textContent = opt.text;
      if (opt.text.length > 16) it.title = opt.text;
      if (opt.hasAttribute('data-k4tier')) it.setAttribute('data-k4tier', opt.getAttribute('data-k4tier'));
      it.dataset.index = String(i);
      it.setAttribute('role', 'option');
      if (!opt.disabled) {
        it.addEventListener('click', () => commit(i));
        it.addEventListener('pointerenter', () => highlight(i));
      }
      panel.appendChild(it);
      return it;
    });
    // A modal dialog is in the top layer: a panel in the body would be covered and inert.
    const host = trigger.closest('dialog[open]') || doc.body;
    host.appendChild(panel);
    open = { panel, select, trigger, items, hl: -1 };
    trigger.classList.add('open');
    placePanel();
    highlight(select.selectedIndex);
    doc.addEventListener('keydown', onKey, true);
    doc.addEventListener('pointerdown', onPress, true);
    root.addEventListener('resize', placePanel);
    doc.addEventListener('scroll', placePanel, true);
  }

  function close(options) {
    if (!open) return;
    const { panel, trigger } = open;
    open = null;
    panel.remove();
    trigger.classList.remove('open');
    doc.removeEventListener('keydown', onKey, true);
    doc.removeEventListener('pointerdown', onPress, true);
    root.removeEventListener('resize', placePanel);
    doc.removeEventListener('scroll', placePanel, true);
    if (!options || options.focus !== false) { try { trigger.focus({ preventScroll: true }); } catch (_) {} }
  }

  // A click on a label whose control is a hidden native select goes to the visible trigger.
  doc.addEventListener('click', (e) => {
    const lab = e.target && e.target.closest ? e.target.closest('label') : null;
    if (!lab || (e.target.closest && e.target.closest('button,a,input,select,textarea'))) return;
    const ctl = lab.control;
    if (!ctl || ctl.tagName !== 'SELECT' || !enhanced.has(ctl)) return;
    const trigger = ctl.nextElementSibling;
    if (!trigger || !trigger.classList.contains('uisel-trigger')) return;
    e.preventDefault();
    e.stopPropagation();
    try { trigger.focus({ preventScroll: true }); } catch (_) {}
  }, true);

  root.UISelect = Object.freeze({
    enhance, enhanceAll, close,
    closeWithin(scope) { if (open && scope && (scope.contains(open.select) || scope.contains(open.trigger))) { close({ focus: false }); return true; } return false; },
    isOpen: () => !!open,
    panelEl: () => (open ? open.panel : null),
  });
  if (doc.body) {
    enhanceAll(doc);
    new root.MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.nodeType === 1) { if (n.tagName === 'SELECT') enhance(n); else if (n.querySelector && n.querySelector('select')) enhanceAll(n); }
    }).observe(doc.body, { childList: true, subtree: true });
  }
})(window);
