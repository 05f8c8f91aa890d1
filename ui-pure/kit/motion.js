/* MOTION — the animation engine of the big icons: selecting starts the glyph's loop,
 * clicking plays its one-shot trigger over it, deselecting returns every part smoothly from
 * the frame it is on. Only transform and opacity move, through the Web Animations interface,
 * because interrupting a loop mid-frame needs the current values that only script can read. */
(function (root) {
  'use strict';

  const EASE = 'cubic-bezier(.22,.9,.32,1)';
  const KEY_EASE = 'ease-in-out';
  const TRIG_EASE = 'cubic-bezier(.4,0,.2,1)';
  const registry = new Map();

  function transform(p) {
    const t = [];
    if (p.y) t.push('translateY(' + p.y + 'px)');
    if (p.r) t.push('rotate(' + p.r + 'deg)');
    if (p.s !== undefined) t.push('scale(' + p.s + ')');
    if (p.sx !== undefined) t.push('scaleX(' + p.sx + ')');
    if (p.sy !== undefined) t.push('scaleY(' + p.sy + ')');
    return t.length ? t.join(' ') : 'none';
  }
  function frame(offset, p, easing) {
    const f = { offset, transform: transform(p), easing };
    f.opacity = p.o === undefined ? 1 : p.o;
    return f;
  }
  // A loop part: rest values at 0 % and 100 %, the listed frames between.
  const part = (i, rest, mids) => ({ i, rest: rest || {}, mids });
  const LOOP_MS = 2800;
  const LOOPS = {
    sparkles: [part(0, {}, [[0.45, { y: -0.9, r: -4 }], [0.75, { y: 0.3, r: 2 }]]), part(1, {}, [[0.5, { s: 1.18, r: 35 }]]), part(2, { s: 0.94, o: 0.55 }, [[0.48, { s: 1.08, o: 1 }]])],
    image: [part(0, {}, [[0.46, { y: -0.9, r: 1 }], [0.74, { y: 0.3, r: -0.5 }]]), part(1, {}, [[0.5, { y: 1.2 }]]), part(2, { o: 0.8 }, [[0.5, { y: -1.2, o: 0.3 }]])],
    package: [part(0, {}, [[0.45, { y: -1.8, r: -1 }], [0.72, { y: -0.9, r: 0.6 }]]), part(1, { s: 0.88, o: 0.35 }, [[0.5, { s: 1, o: 0.85 }]]), part(2, {}, [[0.45, { y: -0.6, r: -3 }], [0.72, { y: -0.3, r: -1 }]])],
    info: [part(0, {}, [[0.45, { y: -0.9, r: -2 }], [0.75, { y: 0.3, r: 1 }]]), part(1, {}, [[0.5, { s: 1.07 }]]), part(2, {}, [[0.5, { y: -0.9 }]])],
    keyhole: [part(0, {}, [[0.42, { y: -0.6 }], [0.72, { y: 0.3 }]]), part(1, {}, [[0.48, { y: -1.2, r: -4 }]]), part(2, {}, [[0.48, { y: 1.2, r: 4 }]]), part(3, { s: 0.92 }, [[0.5, { s: 1.08 }]]), part(4, { sx: 0.7, o: 0.35 }, [[0.5, { sx: 1.2, o: 1 }]])],
    palette: [part(0, {}, [[0.46, { y: -0.9 }], [0.74, { y: 0.3 }]]), part(1, { s: 0.96 }, [[0.5, { y: -0.9, s: 1.06 }]]), part(2, {}, [[0.5, { y: 0.9 }]]), part(3, { o: 0.65 }, [[0.5, { y: 1.2, o: 1 }]]), part(4, { y: 0.6, s: 0.8, o: 0.35 }, [[0.5, { y: -0.9, s: 1.1, o: 1 }]])],
    monitor: [part(0, {}, [[0.45, { y: -0.9 }], [0.74, { y: 0.3 }]]), part(1, {}, [[0.48, { y: -0.6, s: 1.03 }]]), part(2, {}, [[0.5, { y: 1.2 }]]), part(3, { sy: 0.9 }, [[0.5, { y: -1.5, sy: 1.1 }]]), part(4, { s: 0.92, o: 0.55 }, [[0.5, { s: 1.08, o: 1 }]])],
    shield: [part(1, {}, [[0.5, { y: -0.9 }]]), part(2, {}, [[0.5, { y: 0.6 }]]), part(3, {}, [[0.5, { y: -0.6 }]]), part(5, { sy: 0.85, o: 0.6 }, [[0.5, { sy: 1.05, o: 1 }]])],
    bolt: [part(0, { sy: 0.7, o: 0.45 }, [[0.38, { y: -0.3, sy: 0.35, o: 0.2 }], [0.68, { sy: 1, o: 0.9 }]]), part(2, {}, [[0.38, { y: 0.9 }], [0.65, { y: -1.2 }]]), part(3, {}, [[0.38, { y: -0.6 }], [0.65, { y: 0.6 }]]), part(4, { sy: 0.75, o: 0.55 }, [[0.38, { y: 0.6, sy: 0.4, o: 0.25 }], [0.68, { sy: 1, o: 1 }]])],
    crosshair: [part(0, { o: 0.8 }, [[0.5, { s: 0.97, o: 1 }]]), part(1, {}, [[0.4, { y: -0.9 }], [0.7, { y: -0.3 }]]), part(2, {}, [[0.3, { y: 0.3 }], [0.65, { y: -0.6 }]]), part(3, {}, [[0.45, { y: 0.9 }], [0.72, { y: 0.3 }]]), part(4, { o: 0.65 }, [[0.42, { y: -2.4, o: 1 }], [0.72, { y: 1.2, o: 0.85 }]])],
    scroll: [part(0, {}, [[0.5, { y: -0.3 }]]), part(1, {}, [[0.5, { y: 0.6, sy: 1.1 }]]), part(2, { o: 0.35 }, [[0.5, { y: 0.6, o: 1 }]]), part(4, {}, [[0.5, { r: -35 }]])],
    gear: [part(0, {}, [[0.38, { r: -8 }], [0.68, { r: 5 }]]), part(1, {}, [[0.45, { y: -0.6, s: 1.08 }], [0.72, { y: 0.3, s: 0.96 }]]), part(2, {}, [[0.5, { y: -0.9 }]])],
    detail: [part(1, { o: 0.7 }, [[0.44, { y: -0.6, sy: 1.2, o: 1 }], [0.76, { y: 0.15, sy: 0.95, o: 0.6 }]]), part(2, {}, [[0.44, { y: -1.2 }], [0.76, { y: 0.3 }]]), part(3, { o: 0.75 }, [[0.44, { y: -1.2, o: 1 }], [0.76, { y: 0.3, o: 0.6 }]]), part(4, { o: 0.65 }, [[0.44, { y: -0.6, o: 1 }], [0.76, { y: 0.3, o: 0.4 }]])],
  };
  const PULSE = (delays, ms) => (svg) => delays.map((d, i) => animatePart(svg, i, [{ opacity: 0.5 }, { opacity: 1 }, { opacity: 0.5 }], { duration: ms, delay: d, iterations: Infinity, easing: KEY_EASE }));
  const SPECIAL_LOOPS = {
    person: (svg) => [animateEl(svg, [{ transform: 'scale(1)' }, { transform: 'scale(1.05)' }], { duration: 2400, iterations: Infinity, direction: 'alternate', easing: KEY_EASE })],
    effects: PULSE([0, 260, 520], 1800),
    target: PULSE([0, 220, 440], 1800),
  };

  // Triggers: the whole glyph squashes and jumps; parts move on their own timing.
  const squash = (ms, jump) => ({ whole: true, ms, frames: [[0.12, { sx: 0.9, sy: 0.92, y: 1.5 }], [0.34, { y: -(jump || 3), s: 1.06 }], [0.62, { y: 0.6, s: 0.98 }]] });
  const t = (i, ms, frames, rest) => ({ i, ms, frames, rest });
  const pop = (i, ms, amp) => t(i, ms, [[0.3, { s: 1 + (amp || 0.12) }], [0.62, { s: 1 - (amp || 0.12) / 3 }]]);
  const TRIGGERS = {
    sparkles: [squash(1260), t(1, 1080, [[0.24, { s: 1.35, r: 45 }], [0.64, { s: 1.08, r: 120 }], [1, { s: 1, r: 180 }]]), t(2, 920, [[0.28, { s: 1.2, o: 1 }], [1, { s: 1.5, o: 0 }]], { s: 0.94, o: 0.55 })],
    image: [squash(1260), t(0, 1220, [[0.2, { y: 1 }], [0.45, { y: -3.6, r: -2 }]]), t(1, 1120, [[0.4, { y: 4.2 }], [0.7, { y: -1.2 }]]), t(2, 1000, [[0.6, { y: -4.8, o: 0 }]])],
    package: [squash(1260), t(2, 1280, [[0.3, { y: -8.4, r: -4 }], [0.6, { r: 3 }], [0.8, { r: -1 }]]), t(1, 1280, [[0.4, { y: -8.4, s: 1.2, r: 90 }], [1, { r: 180 }]]), t(3, 920, [[0.18, { s: 1.1, o: 1 }], [1, { s: 1.35, o: 0 }]])],
    info: [squash(1260), pop(0, 1220, 0.06), t(1, 1120, [[0.24, { s: 1.38 }], [0.52, { s: 0.92 }]]), pop(2, 1120)],
    keyhole: [squash(1360), t(1, 1180, [[0.25, { r: -2 }], [0.5, { r: 7 }], [0.75, { r: -2 }]]), t(2, 1180, [[0.25, { r: 2 }], [0.5, { r: -7 }], [0.75, { r: 2 }]]), t(3, 980, [[0.3, { s: 1.2 }], [0.6, { s: 0.82 }]]), t(4, 920, [[0.3, { sx: 1.3 }], [0.6, { sx: 0.4 }]])],
    palette: [squash(1420), pop(0, 1280, 0.05), pop(1, 940), pop(2, 1220), pop(3, 1120), pop(4, 900, 0.2)],
    monitor: [squash(1380), pop(0, 1280, 0.05), pop(1, 1320, 0.06), pop(2, 1160), pop(3, 1020), pop(4, 980, 0.16)],
    shield: [squash(1750), t(2, 1800, [[0.22, { sy: 2 }], [0.5, { sy: 2 }]]), t(3, 1800, [[0.25, { sy: 2 }], [0.52, { sy: 2 }]]), t(1, 1740, [[0.3, { o: 0.25 }], [0.5, { o: 0.25 }]]), t(4, 1800, [[0.37, { o: 1 }], [0.52, { o: 1 }]], { o: 0 }), pop(5, 1800)],
    bolt: [squash(1520), pop(2, 1520), pop(3, 1520), pop(1, 1500, 0.06), pop(0, 1420, 0.2), pop(4, 1380, 0.2)],
    crosshair: [squash(1600), t(1, 1650, [[0.3, { y: -2 }], [0.66, { y: -2 }]]), t(2, 1650, [[0.3, { s: 1.1 }], [0.66, { s: 1.1 }]]), t(3, 1650, [[0.3, { y: 2 }], [0.66, { y: 2 }]]), t(4, 1500, [[0.42, { y: -4.8 }], [0.66, { y: -4.8 }]]), pop(0, 1600, 0.05)],
    scroll: [squash(1640), pop(1, 1780, 0.06), pop(0, 1660), pop(3, 1700), t(4, 1700, [[0.25, { r: 12 }], [0.55, { r: -95 }], [0.8, { r: -45 }]]), pop(2, 1780)],
    gear: [squash(2050), t(0, 2050, [[0.18, { r: -10 }], [0.48, { r: 36 }], [0.76, { r: -6 }]]), pop(1, 1780), pop(2, 1780)],
    detail: [squash(1640), pop(0, 1640, 0.04), pop(1, 1640), pop(2, 1640), pop(3, 1640), pop(4, 1470)],
  };
  const SPECIAL_TRIGGERS = {
    person: (svg) => { animateEl(svg, [{ transform: 'scale(1)' }, { transform: 'scale(1.16)', offset: 0.35 }, { transform: 'scale(1)' }], { duration: ms('slow'), easing: 'cubic-bezier(.22,.9,.32,1.2)' }); },
    effects: (svg) => burst(svg), target: (svg) => burst(svg),
  };
  function burst(svg) { for (let i = 0; i < 3; i++) animatePart(svg, i, [{ opacity: 1 }, { opacity: 1, offset: 0.25 }, { opacity: 0.5 }], { duration: ms('slow'), easing: 'ease-out' }); }
  function ms(name) { return root.K4Motion ? root.K4Motion.ms(name) : ({ fast: 120, base: 200, slow: 340 }[name] || 200); }

  function animateEl(target, frames, options) {
    if (!target || typeof target.animate !== 'function') return null;
    try { return target.animate(frames, options); } catch (_) { return null; }
  }
  function partEl(svg, i) { return svg ? svg.querySelector(':scope > g.ip' + i) : null; }
  function animatePart(svg, i, frames, options) { return animateEl(partEl(svg, i), frames, options); }
  function svgOf(el) { return el ? el.querySelector('svg.ico') : null; }

  function bind(el) {
    const name = el && el.getAttribute && el.getAttribute('data-icon');
    if (!name || !(LOOPS[name] || SPECIAL_LOOPS[name])) return false;
    registry.set(el, { name, loops: null, trigger: TRIGGERS[name] || SPECIAL_TRIGGERS[name] || null });
    return true;
  }

  function select(el) {
    const entry = registry.get(el);
    if (!entry || entry.loops) return;
    const svg = svgOf(el);
    let anims = [];
    if (SPECIAL_LOOPS[entry.name]) anims = SPECIAL_LOOPS[entry.name](svg);
    else {
      for (const p of LOOPS[entry.name]) {
        const frames = [frame(0, p.rest, KEY_EASE)].concat(p.mids.map(([o, v]) => frame(o, v, KEY_EASE)), [frame(1, p.rest, KEY_EASE)]);
        anims.push(animatePart(svg, p.i, frames, { duration: LOOP_MS, iterations: Infinity, easing: 'linear' }));
      }
    }
    anims = anims.filter(Boolean);
    entry.loops = anims.length ? anims : null;
  }

  function deselect(el) {
    const entry = registry.get(el);
    if (!entry || !entry.loops) return;
    for (const anim of entry.loops) {
      const target = anim.effect && anim.effect.target;
      try {
        const cs = target ? root.getComputedStyle(target) : null;
        const from = { opacity: cs ? cs.opacity : 1 };
        if (cs && cs.transform && cs.transform !== 'none') from.transform = cs.transform;
        anim.cancel();
        const to = { opacity: 1 };
        if (from.transform) to.transform = 'none';
        if (target) animateEl(target, [from, to], { duration: ms('base'), easing: EASE });
      } catch (_) {
        try { anim.cancel(); } catch (__) {}
      }
    }
    entry.loops = null;
  }

  function trigger(el) {
    const entry = registry.get(el);
    if (!entry || !entry.trigger) return;
    try {
      const svg = svgOf(el);
      if (typeof entry.trigger === 'function') { entry.trigger(svg); return; }
      for (const spec of entry.trigger) {
        const rest = spec.rest || {};
        const frames = [frame(0, rest, TRIG_EASE)].concat(spec.frames.map(([o, v]) => frame(o, v, TRIG_EASE)));
        if (frames[frames.length - 1].offset !== 1) frames.push(frame(1, rest, TRIG_EASE));
        const opts = { duration: spec.ms, easing: 'linear', composite: 'add' };
        if (spec.whole) animateEl(svg, frames, opts); else animatePart(svg, spec.i, frames, opts);
      }
    } catch (_) { /* a trigger is decoration */ }
  }

  function isLooping(el) {
    const entry = registry.get(el);
    return !!(entry && entry.loops && entry.loops.some((a) => a.playState === 'running'));
  }

  root.MOTION = Object.freeze({ bind, select, deselect, trigger, isLooping, boundCount: () => registry.size });
})(window);
