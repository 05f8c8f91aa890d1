/* K4HoverIntent — the pure geometry of the main window's pointer gestures: rectangle hits
 * with padding, the pile band, the exposed bands of buried cards, the trigger bands and edge
 * hints of a push to the right, movement tracks with their speed filter, push-timed
 * animation lengths, the shorter way round a pile, the records card's push gate and wheel
 * delta normalisation. No DOM and no clock of its own: the main script measures the boxes and
 * passes times in, so every rule here can be checked against fixtures. Boxes are
 * {left, top, right, bottom} (DOMRect-like objects work) or [left, top, right, bottom]. */
(function (root) {
  'use strict';

  const C = Object.freeze({
    EDGE_IN: 80,         // trigger band past a card's edge
    EDGE_OUT: 110,       // an open panel is kept while the pointer is within this
    PAD_Y: 20,           // vertical tolerance of cards and panels
    DIR_MIN: 3,          // pixels toward the panel in one event to count as a push
    SPEED_MAX: 25,       // |dx| + |dy| in one event above this is a fling
    LEAVE_PAD: 12,
    LEAVE_DELAY_MS: 200,
    LEAVE_NEAR: 40,
    TRACK_GAP_MS: 200,   // an older previous event starts a new track
    ZONE_BAND: Math.round(80 * 200 / 300),
    STEP: 34,            // exposed band of each buried card
    REC_WINDOW: 450,
    JUMP_STEP_MS: 130,
  });

  function box(r) {
    if (!r) return null;
    if (Array.isArray(r)) return { left: +r[0], top: +r[1], right: +r[2], bottom: +r[3] };
    const left = +r.left, top = +r.top;
    const right = r.right !== undefined ? +r.right : left + (+r.width || 0);
    const bottom = r.bottom !== undefined ? +r.bottom : top + (+r.height || 0);
    return { left, top, right, bottom };
  }
  // A box with zero width or height never hits and is never listed.
  function empty(r) { const b = box(r); return !b || !(b.right - b.left > 0) || !(b.bottom - b.top > 0); }

  function hit(x, y, r, padX, padY) {
    if (empty(r)) return false;
    const b = box(r), px = padX || 0, py = padY || 0;
    return x >= b.left - px && x <= b.right + px && y >= b.top - py && y <= b.bottom + py;
  }

  function dist(x, y, r) {
    if (empty(r)) return Infinity;
    const b = box(r);
    const dx = x < b.left ? b.left - x : x > b.right ? x - b.right : 0;
    const dy = y < b.top ? b.top - y : y > b.bottom ? y - b.bottom : 0;
    return Math.hypot(dx, dy);
  }

  function pad(r, padX, padY) {
    const b = box(r);
    return [b.left - (padX || 0), b.top - (padY || 0), b.right + (padX || 0), b.bottom + (padY || 0)];
  }
  function join(a, b, padX, padY) {
    const p = box(a), q = box(b);
    return [Math.min(p.left, q.left) - (padX || 0), Math.min(p.top, q.top) - (padY || 0),
      Math.max(p.right, q.right) + (padX || 0), Math.max(p.bottom, q.bottom) + (padY || 0)];
  }

  function stackVisibleDepth(count) { return Math.max(0, Math.min((count | 0) - 1, 3)); }

  // The pile band: the stack's width, from 20 above to the last exposed band plus 20 below.
  function pileBand(stackBox, visibleCount, step) {
    if (empty(stackBox)) return null;
    const b = box(stackBox);
    return [b.left, b.top - 20, b.right, b.bottom + stackVisibleDepth(visibleCount) * (step || C.STEP) + 20];
  }

  // Index into `buried` (nearest first) of the card whose exposed band holds the point, or -1.
  // A band runs from max(card bottom - STEP, bottom of the card tested before) to the card's
  // bottom, so parts covered by a nearer card never count.
  function buriedBand(x, y, currentBox, buried, step) {
    let prev = box(currentBox);
    for (let i = 0; i < buried.length; i++) {
      if (empty(buried[i])) continue;
      const b = box(buried[i]);
      const top = Math.max(b.bottom - (step || C.STEP), prev ? prev.bottom : -Infinity);
      if (x >= b.left && x <= b.right && y >= top && y <= b.bottom && top < b.bottom) return i;
      prev = b;
    }
    return -1;
  }

  // The shorter way round a pile of `count` from position `from` to `to`; forward on a tie.
  function jumpPlan(from, to, count) {
    if (!(count > 0) || from === to) return { dir: 0, steps: 0 };
    const fwd = (((to - from) % count) + count) % count;
    const back = (((from - to) % count) + count) % count;
    return fwd <= back ? { dir: 1, steps: fwd } : { dir: -1, steps: back };
  }

  // Opening animation length by push speed (px/ms): slow pushes 0.9 s, fast ones 0.4 s.
  function pushDuration(speed) {
    const p = Math.min(2, Math.max(0.15, Number(speed) || 0));
    const t = (p - 0.15) / 1.85;
    return 0.9 - Math.pow(t, 1.6) * 0.5;
  }

  // Side of the target relative to the source: -1 only in free placement with the target's
  // centre left of the source's.
  function navigationSide(source, target, free) {
    if (!free || empty(source) || empty(target)) return 1;
    const s = box(source), t = box(target);
    return (t.left + t.right) / 2 < (s.left + s.right) / 2 ? -1 : 1;
  }

  // The corridor between two boxes that do not overlap horizontally, within their vertical
  // overlap widened by 20 above and below; null otherwise.
  function gapRect(source, target) {
    if (empty(source) || empty(target)) return null;
    const a = box(source), b = box(target);
    const [l, r] = a.right <= b.left ? [a, b] : b.right <= a.left ? [b, a] : [null, null];
    if (!l) return null;
    const top = Math.max(a.top, b.top) - 20, bottom = Math.min(a.bottom, b.bottom) + 20;
    if (top > bottom) return null;
    return [l.right, top, r.left, bottom];
  }

  // Trigger geometry of a push from `card` toward a panel on `side`, with `band` pixels past
  // the edge (80 for cards, 53 for zones) and the 110-pixel keep band.
  function band(x, y, card, side, bandPx, outerPx) {
    const b = box(card);
    if (empty(card)) return { inY: false, edge: -Infinity, inBand: false, inOuter: false };
    const inY = y >= b.top - C.PAD_Y && y <= b.bottom + C.PAD_Y;
    const edge = side === -1 ? (b.left + 4) - x : x - (b.right - 4);
    const w = bandPx === undefined ? C.EDGE_IN : bandPx;
    const o = outerPx === undefined ? C.EDGE_OUT : outerPx;
    return { inY, edge, inBand: inY && edge >= 0 && edge <= w, inOuter: inY && edge >= 0 && edge <= o };
  }

  // Edge hint of a card: full inside the band, growing with the pointer's way from the card's
  // centre to its edge otherwise.
  function edgeHint(x, card, side, inBand, peak, partial) {
    if (inBand) return { opacity: 1, width: peak === undefined ? 44 : peak };
    const b = box(card);
    const centre = (b.left + b.right) / 2;
    const half = (b.right - centre) || 1;
    const t = Math.min(1, Math.max(0, ((x - centre) * (side === -1 ? -1 : 1)) / half));
    if (!(t > 0)) return { opacity: 0, width: 0 };
    const q = Math.pow(t, 1.3);
    return { opacity: 0.15 + 0.75 * q, width: (partial === undefined ? 40 : partial) * q };
  }

  // A movement track: feed every pointer event {x, y, t}; answers the event's movement.
  function createTrack() {
    const s = { x: null, y: null, t: null, pushX: null, pushT: null, rightPrev: false, pushSpeed: 0.7 };
    function step(x, y, t) {
      let dx = 0, dy = 0;
      const stale = s.t === null || t - s.t > C.TRACK_GAP_MS;
      if (stale) {
        // A stale position must not make the first real push look like a fling.
        s.pushX = null; s.pushT = null; s.rightPrev = false;
      } else {
        dx = x - s.x; dy = y - s.y;
      }
      s.x = x; s.y = y; s.t = t;
      const speed = Math.abs(dx) + Math.abs(dy);
      const right = dx >= C.DIR_MIN;
      const tooFast = speed > C.SPEED_MAX;
      if (right && !tooFast) {
        if (s.pushX === null || !s.rightPrev) { s.pushX = x; s.pushT = t; }
        else if (x > s.pushX && t - s.pushT > 8) s.pushSpeed = (x - s.pushX) / (t - s.pushT);
      } else if (!right) {
        s.pushX = null; s.pushT = null;
      }
      s.rightPrev = right;
      return { dx, dy, speed, right, tooFast, stale, pushSpeed: s.pushSpeed };
    }
    return { step, state: s, last: () => (s.x === null ? null : { x: s.x, y: s.y }) };
  }

  // The push gate of a card whose list must be at its end before the card switches: the
  // wheel has to deliver `need` pixels within 450 ms in one direction; after a switch the
  // gate swallows events until 140 ms of quiet, at least 360 ms and at most 1,200 ms after it.
  function createPushGate() {
    const g = { events: [], dir: 0, frozenUntil: 0, freezeCap: 0, flashAt: -Infinity, flashDir: 0 };
    function push(dir, delta, now, need) {
      if (now < g.frozenUntil) {
        g.frozenUntil = Math.min(Math.max(g.frozenUntil, now + 140), g.freezeCap);
        g.events = [];
        return false;
      }
      if (dir !== g.dir) { g.events = []; g.dir = dir; }
      g.events.push({ t: now, d: Math.abs(delta) || 100 });
      g.events = g.events.filter((e) => now - e.t <= C.REC_WINDOW);
      const sum = g.events.reduce((a, e) => a + e.d, 0);
      if (sum >= need) {
        g.events = [];
        g.flashAt = now; g.flashDir = dir;
        g.frozenUntil = now + 360;
        g.freezeCap = now + 1200;
        return true;
      }
      return false;
    }
    function progress(now, need) {
      const sum = g.events.filter((e) => now - e.t <= C.REC_WINDOW).reduce((a, e) => a + e.d, 0);
      return Math.min(1, sum / need);
    }
    function reset() { g.events = []; g.dir = 0; }
    return { push, progress, reset, state: g, frozen: (now) => now < g.frozenUntil };
  }

  // The amount one notch must bring: the setting presetFlipNotches within 2..30, times 100.
  function pushNeed(notches) {
    const n = Number(notches);
    return Math.min(30, Math.max(2, n > 0 ? n : 10)) * 100;
  }

  // Wheel delta in pixels: lines count 16, pages the view's height (300 when unknown).
  function normalizeDelta(delta, mode, viewHeight) {
    const d = Number(delta) || 0;
    if (mode === 1) return d * 16;
    if (mode === 2) return d * (viewHeight > 0 ? viewHeight : 300);
    return d;
  }

  // create: tells a pointer that really moved onto an element from an element that slid
  // under a resting pointer while the page scrolled; the hover action is delayed to the next
  // real move, never lost. The page feeds move and wheel from window listeners in the capture
  // phase; an element calls enter on pointer entry, moveOn on its own moves, leave on exit.
  function create(options) {
    const o = options || {};
    const staleMs = Number.isFinite(o.staleMs) ? o.staleMs : 60;
    const wheelGuardMs = Number.isFinite(o.wheelGuardMs) ? o.wheelGuardMs : 250;
    const now = typeof o.clock === 'function' ? o.clock : () => Date.now();
    let last = null, lastEvent = null, lastWheel = -Infinity;
    const pending = new WeakSet();
    const wheelQuiet = () => now() - lastWheel >= wheelGuardMs;
    return {
      move(e) {
        if (last && Math.abs(e.clientX - last.x) <= 0.5 && Math.abs(e.clientY - last.y) <= 0.5) { lastEvent = null; return; }
        last = { x: e.clientX, y: e.clientY, t: now() };
        lastEvent = e;
      },
      wheel() { lastWheel = now(); },
      enter(e) {
        const el = e.currentTarget || e.target;
        const real = wheelQuiet() && (!last || Math.abs(e.clientX - last.x) > 0.5 || Math.abs(e.clientY - last.y) > 0.5 || now() - last.t < staleMs);
        if (real) { pending.delete(el); return true; }
        pending.add(el);
        return false;
      },
      moveOn(e) {
        const el = e.currentTarget || e.target;
        if (!pending.has(el) || e !== lastEvent || !wheelQuiet()) return false;
        pending.delete(el);
        return true;
      },
      leave(el) { pending.delete(el); },
    };
  }

  const K4HoverIntent = Object.freeze({
    create,
    C, box, empty, hit, dist, pad, join, stackVisibleDepth, pileBand, buriedBand, jumpPlan,
    pushDuration, navigationSide, gapRect, band, edgeHint, createTrack, createPushGate, pushNeed,
    normalizeDelta,
  });
  if (root) root.K4HoverIntent = K4HoverIntent;
  if (typeof module === 'object' && module.exports) module.exports = K4HoverIntent;
})(typeof window !== 'undefined' ? window : null);
