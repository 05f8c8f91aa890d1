/* K4PushGate — the force gate of the preset list's wheel: pushing past the end of the list
 * flips the main card only when enough wheel travel arrives within a short window, so a slow
 * scroll at the end never flips, and a freeze after a flip swallows the push's momentum. The
 * clock is passed in, so the gate is the same code in the page and in its tests. */
(function (root) {
  'use strict';

  const WINDOW_MS = 450;
  // The main-card switch animation lasts 340 ms.
  const FREEZE_MS = 360;
  const FREEZE_EXTEND_MS = 140;
  const FREEZE_CAP_MS = 1200;
  const NOTCH_PX = 100;

  function requiredPixels(notches) {
    const n = Number(notches);
    const v = Number.isFinite(n) && n > 0 ? n : 10;
    return Math.max(2, Math.min(30, v)) * NOTCH_PX;
  }

  function create(options) {
    const o = options || {};
    const now = typeof o.now === 'function' ? o.now : () => Date.now();
    const required = typeof o.required === 'function' ? o.required : () => requiredPixels(o.required);
    const onDrop = typeof o.onDrop === 'function' ? o.onDrop : () => {};
    const state = { records: [], dir: 0, freezeUntil: 0, freezeCap: 0, flashAt: -1, flashDir: 0 };

    const sum = () => {
      const t = now();
      let s = 0;
      for (const r of state.records) if (t - r.t < WINDOW_MS) s += r.d;
      return s;
    };
    const clear = (reason) => { if (state.records.length) onDrop(reason, sum()); state.records = []; };

    function push(dir, amount) {
      const t = now();
      const d = dir < 0 ? -1 : 1;
      if (t < state.freezeUntil) {
        state.freezeUntil = Math.min(state.freezeCap, Math.max(state.freezeUntil, t + FREEZE_EXTEND_MS));
        clear('翻页后的冻结期');
        return false;
      }
      if (state.dir !== 0 && d !== state.dir) clear('反向滚动');
      state.dir = d;
      const a = Math.abs(Number(amount) || 0);
      state.records.push({ t, d: a === 0 ? NOTCH_PX : a });
      state.records = state.records.filter((r) => t - r.t < WINDOW_MS);
      if (sum() >= required()) {
        state.records = [];
        state.flashAt = t; state.flashDir = d;
        state.freezeUntil = t + FREEZE_MS;
        state.freezeCap = t + FREEZE_CAP_MS;
        return true;
      }
      return false;
    }
    const progress = () => Math.min(1, sum() / required());
    return { push, sum, progress, clear, state, frozen: () => now() < state.freezeUntil };
  }

  const K4PushGate = Object.freeze({ create, requiredPixels, WINDOW_MS, FREEZE_MS, FREEZE_EXTEND_MS, FREEZE_CAP_MS });
  if (root) root.K4PushGate = K4PushGate;
  if (typeof module === 'object' && module.exports) module.exports = K4PushGate;
})(typeof window !== 'undefined' ? window : null);
