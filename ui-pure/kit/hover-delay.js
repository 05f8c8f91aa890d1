/* K4HoverDelay — hover pop-ups open after a short rest, switch at once between neighbours,
 * and close after a grace period so the pointer can cross the gap to the bubble. */
(function (root) {
  'use strict';
  function create(options) {
    const o = options || {};
    const delay = Number.isFinite(o.delay) ? o.delay : 120;
    const grace = Number.isFinite(o.grace) ? o.grace : 80;
    const warm = Number.isFinite(o.warm) ? o.warm : 300;
    const now = typeof o.clock === 'function' ? o.clock : () => Date.now();
    let showTimer = null, hideTimer = null, open = false, lastClose = -Infinity;
    const clear = () => { if (showTimer) root.clearTimeout(showTimer); if (hideTimer) root.clearTimeout(hideTimer); showTimer = hideTimer = null; };
    return {
      show(fn) {
        clear();
        const run = () => { showTimer = null; open = true; if (typeof fn === 'function') fn(); };
        if (open || now() - lastClose < warm) run(); else showTimer = root.setTimeout(run, delay);
      },
      hide(fn) {
        if (showTimer) { root.clearTimeout(showTimer); showTimer = null; }
        if (!open) return;
        if (hideTimer) root.clearTimeout(hideTimer);
        hideTimer = root.setTimeout(() => { hideTimer = null; open = false; lastClose = now(); if (typeof fn === 'function') fn(); }, grace);
      },
      opened() { clear(); open = true; },
      closed() { clear(); if (open) lastClose = now(); open = false; },
      isOpen: () => open,
    };
  }
  root.K4HoverDelay = Object.freeze({ create });
})(window);
