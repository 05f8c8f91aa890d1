/* K4Dom — the one small helper page modules build their elements with. Text goes in as text,
 * never as markup, so a title or message that came from outside can never become markup. An
 * element is made in its parent's document, so a module drawing into another window's page
 * makes that page's elements. */
(function (root) {
  'use strict';

  // `text` undefined or null leaves the element empty; anything else is shown as its text.
  function el(tag, className, parent, text) {
    const doc = parent && parent.ownerDocument ? parent.ownerDocument : root.document;
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (parent) parent.appendChild(node);
    return node;
  }

  /* A button that keeps its click to itself: `o.className` (with " primary" when `o.primary`),
   * `o.disabled`, `o.title`, and `o.attrs` set as attributes where their value is not empty.
   * A click on a disabled button does nothing. */
  function button(parent, label, onClick, o) {
    const opts = o || {};
    const b = el('button', (opts.className || '') + (opts.primary ? ' primary' : ''), parent, label);
    b.type = 'button';
    if (opts.disabled) b.disabled = true;
    if (opts.title) b.title = opts.title;
    for (const [name, value] of Object.entries(opts.attrs || {})) if (value) b.setAttribute(name, value);
    b.addEventListener('click', (e) => { e.preventDefault(); e.stopPropagation(); if (!b.disabled) onClick(); });
    return b;
  }

  /* The elements within `roots` (each root's descendants, in document order, root by root) that
   * carry each attribute of `attrs`, as a Map from attribute to list, found in one walk: a
   * refresh that writes many marked places looked at the whole card once per attribute. */
  function marked(roots, attrs) {
    const found = new Map(attrs.map((a) => [a, []]));
    for (const r of roots) {
      for (const n of r.querySelectorAll('*')) {
        for (const a of n.getAttributeNames()) { const list = found.get(a); if (list) list.push(n); }
      }
    }
    return found;
  }

  const K4Dom = Object.freeze({ el, button, marked });
  if (root) root.K4Dom = K4Dom;
  if (typeof module === 'object' && module.exports) module.exports = K4Dom;
})(typeof window !== 'undefined' ? window : globalThis);
