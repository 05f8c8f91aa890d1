/* K4Checkpoints.createPressGate — admits one start press per gap and none while a checkpoint
 * freezes Photoshop: presses made during the freeze would all arrive at once when it ends.
 * The checkpoint controller joins this namespace later; the gate needs only its `busy`. */
(function (root) {
  'use strict';

  function createPressGate(options) {
    const o = options && typeof options === 'object' ? options : {};
    const gap = typeof o.debounceMs === 'number' && o.debounceMs >= 0 ? o.debounceMs : 400;
    const now = typeof o.now === 'function' ? o.now : () => Date.now();
    let last = -Infinity;
    return {
      check() {
        let busy = false;
        try { busy = typeof o.busy === 'function' && o.busy() === true; } catch (_) { busy = false; }
        if (busy) return { ok: false, reason: 'checkpoint' };
        const t = now();
        // A refused press never moves the mark, so a steady stream a gap apart each starts.
        if (t - last < gap) return { ok: false, reason: 'debounce' };
        last = t;
        return { ok: true };
      },
    };
  }

  const ns = root.K4Checkpoints && typeof root.K4Checkpoints === 'object' ? root.K4Checkpoints : {};
  if (typeof ns.createPressGate !== 'function') ns.createPressGate = createPressGate;
  root.K4Checkpoints = ns;
  if (typeof module === 'object' && module.exports) module.exports = { createPressGate };
})(typeof window !== 'undefined' ? window : globalThis);
