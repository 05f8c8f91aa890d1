/* K4Motion — the three motion durations shared by script and style sheet, the program's one
 * reduce-motion switch, and three small list and content animations. Usable in a page, a
 * worker or as a CommonJS module. */
(function (root) {
  'use strict';

  const MS = Object.freeze({ fast: 120, base: 200, slow: 340 });
  const EASE = 'cubic-bezier(.22,.9,.32,1)';
  const REDUCE_CLASS = 'k4-reduce-motion';
  const doc = root && root.document;

  function reduced() { return !!(doc && doc.documentElement && doc.documentElement.classList.contains(REDUCE_CLASS)); }
  function setReduced(on) { if (doc && doc.documentElement) doc.documentElement.classList.toggle(REDUCE_CLASS, !!on); }
  function ms(name) { return reduced() ? 1 : (Object.prototype.hasOwnProperty.call(MS, name) ? MS[name] : MS.base); }

  // While reduced, every animation of the page finishes in 1 ms — not 0, so finished
  // promises and end events still arrive for the code that waits on them.
  function installReduceRewrite() {
    const proto = root && root.Element && root.Element.prototype;
    if (!proto || typeof proto.animate !== 'function' || proto.animate.__k4Reduce) return;
    const original = proto.animate;
    const wrapped = function (keyframes, options) {
      if (!reduced()) return original.call(this, keyframes, options);
      const opts = typeof options === 'number' || options === undefined
        ? 1
        : Object.assign({}, options, { duration: 1, delay: 0, endDelay: 0, iterations: 1 });
      return original.call(this, keyframes, opts);
    };
    wrapped.__k4Reduce = true;
    proto.animate = wrapped;
  }

  function animate(elm, keyframes, options) {
    if (reduced() || !elm || typeof elm.animate !== 'function') return null;
    try { return elm.animate(keyframes, options); } catch (_) { return null; }
  }

  function listFlip(container, keyOf, render) {
    if (!container || typeof render !== 'function') { if (typeof render === 'function') render(); return; }
    const before = new Map();
    const keyText = (child) => { const k = typeof keyOf === 'function' ? keyOf(child) : null; return k === null || k === undefined || k === '' ? null : String(k); };
    if (!reduced()) {
      for (const child of container.children) {
        const k = keyText(child);
        if (k !== null) before.set(k, child.getBoundingClientRect());
      }
    }
    render();
    if (!before.size || reduced() || container.children.length > 60) return;
    for (const child of container.children) {
      const k = keyText(child);
      if (k === null) continue;
      const old = before.get(k);
      if (!old) {
        animate(child, [{ opacity: 0, transform: 'translateY(-4px)' }, { opacity: 1, transform: 'none' }], { duration: MS.base, easing: EASE });
        continue;
      }
      const now = child.getBoundingClientRect();
      const dx = old.left - now.left, dy = old.top - now.top;
      if (Math.abs(dx) >= 1 || Math.abs(dy) >= 1) {
        animate(child, [{ transform: 'translate(' + dx + 'px,' + dy + 'px)' }, { transform: 'none' }], { duration: MS.base, easing: EASE });
      }
    }
  }

  function swap(elm) { return animate(elm, [{ opacity: 0, transform: 'translateY(4px)' }, { opacity: 1, transform: 'none' }], { duration: MS.base, easing: EASE }); }
  function bump(elm) { return animate(elm, [{ opacity: 0.5 }, { opacity: 1 }], { duration: MS.base, easing: EASE }); }

  installReduceRewrite();
  const K4Motion = Object.freeze({ MS, EASE, reduced, setReduced, ms, listFlip, swap, bump });
  if (root) root.K4Motion = K4Motion;
  if (typeof module === 'object' && module.exports) module.exports = K4Motion;
})(typeof window !== 'undefined' ? window : (typeof self !== 'undefined' ? self : (typeof globalThis !== 'undefined' ? globalThis : null)));
