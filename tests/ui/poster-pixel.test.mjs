// The poster builder's pixel animations: the rasteriser (shapes, lighting, inner lines,
// outlines, dither), the scenes' state machines, and the cards the shared clock drives.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, makePage } from './lib/page.mjs';

afterEach(closeAllPages);
// Values made inside the page's realm, compared as plain data.
const plain = (o) => JSON.parse(JSON.stringify(o));
const r6 = (v) => Math.round(v * 1e6) / 1e6 + 0;

function pixel() {
  const page = makePage({ before: (w) => { w.HTMLCanvasElement.prototype.getContext = () => null; }, scripts: ['poster-board/pixel.js'] });
  const CI = page.window.ClassIcons;
  return { page, w: page.window, CI, I: CI.internals };
}

test('colours are little-endian canvas words, and mixing clamps each channel', () => {
  const { I } = pixel();
  assert.equal(I.rgb('#102030'), 0xff302010);
  assert.equal(I.rgb('#fff'), 0xffffffff);
  assert.equal(I.mix(I.rgb('#000000'), I.rgb('#ffffff'), 0.5), 0xff808080);
  assert.equal(I.mix(I.rgb('#ff0000'), I.rgb('#0000ff'), 1.5), 0xffff0000, 'past the end each channel stops at 0..255');
});

test('the shapes answer inside or outside with their surface vector', () => {
  const { I } = pixel();
  const { ellipse, capsule, rrect, polygon, ring } = I.shapes;
  const cases = [
    ['ellipse centre', ellipse(10, 10, 5, 3), [10, 10], [0, 0]],
    ['ellipse edge', ellipse(10, 10, 5, 3), [15, 10], [1, 0]],
    ['ellipse outside', ellipse(10, 10, 5, 3), [10, 13.5], null],
    ['capsule middle takes the interpolated radius', capsule(0, 0, 20, 0, 2, 6), [10, 3.9], [0, 0.975]],
    ['capsule outside the thin end', capsule(0, 0, 20, 0, 2, 6), [1, 2.5], null],
    ['capsule round end', capsule(0, 0, 20, 0, 2, 6), [25.5, 0], [0.9166666666666666, 0]],
    ['rounded corner is cut', rrect(0, 0, 20, 10, 4), [0.5, 0.5], null],
    ['rounded rectangle side', rrect(0, 0, 20, 10, 4), [0.5, 5], [-0.95, 0]],
    ['corner radius is at most half the height', rrect(0, 0, 20, 4, 10), [10, 0.1], [0, -0.95]],
    ['polygon even-odd leaves the star centre out', polygon([[0, 0], [20, 0], [5, 15], [10, -5], [15, 15]]), [10, 3], null],
    ['polygon inside', polygon([[0, 0], [20, 0], [10, 10]]), [10, 5], [0, 0]],
    ['ring hole', ring(0, 0, 10, 6), [3, 0], null],
    ['ring band', ring(0, 0, 10, 6), [8, 0], [0.8, 0]],
  ];
  for (const [name, shape, [x, y], want] of cases) {
    const got = shape.at(x, y);
    if (want === null) assert.equal(got, null, name);
    else assert.deepEqual(plain(got).map(r6), want.map(r6), name);
  }
});

test('lighting: highlight towards the top left above 0.5, shadow below -0.3, base between', () => {
  const { I } = pixel();
  const m = I.material('#808080', '#404040', '#c0c0c0', '#000000');
  const r = I.rasterFigure({ parts: [I.part(I.shapes.ellipse(0, 0, 20, 20), m, { noLine: true })] });
  const at = (x, y) => r.px[(y - r.y0) * r.w + (x - r.x0)];
  // pixel centres: (-10.5,-10.5)/20 → l = 0.72 highlight; (0,0) base; (10,10) → l = -0.73 shadow
  assert.equal(at(-11, -11), m.highlight);
  assert.equal(at(0, 0), m.base);
  assert.equal(at(10, 10), m.shadow);
  // l just above -0.3 stays base: u = v = 0.2 gives -0.278
  assert.equal(at(3, 3), m.base);
  const flat = I.rasterFigure({ parts: [I.part(I.shapes.ellipse(0, 0, 20, 20), m, { flat: true, noLine: true })] });
  assert.equal(flat.px[(10 - flat.y0) * flat.w + (10 - flat.x0)], m.base, 'flat parts are not lit');
  const noHighlight = I.material('#808080', '#404040', null, '#000000');
  const r2 = I.rasterFigure({ parts: [I.part(I.shapes.ellipse(0, 0, 20, 20), noHighlight, { noLine: true })] });
  assert.equal(r2.px[(-11 - r2.y0) * r2.w + (-11 - r2.x0)], noHighlight.base, 'no highlight colour: the base');
});

test('inner lines where a part borders an earlier one, outlines in the material line colour', () => {
  const { I } = pixel();
  const a = I.material('#ff0000', '#800000', null, '#200000');
  const b = I.material('#00ff00', '#008000', null, '#002000');
  const fig = { parts: [I.part(I.shapes.rrect(0, 0, 10, 10, 0), a, { flat: true }), I.part(I.shapes.rrect(5, 0, 10, 10, 0), b, { flat: true })] };
  const r = I.rasterFigure(fig);
  const at = (x, y) => r.px[(y - r.y0) * r.w + (x - r.x0)];
  assert.equal(at(5, 4), I.mix(b.shadow, b.line, 0.3), 'b meets a at its left edge: inner line');
  assert.equal(b.inner, I.mix(b.shadow, b.line, 0.3));
  assert.equal(at(7, 4), b.base);
  assert.equal(at(14, 4), b.base, 'the right edge borders nothing earlier');
  assert.equal(at(2, 4), a.base);
  assert.equal(at(-1, 4), a.line, 'left of a: a\'s line');
  assert.equal(at(15, 4), b.line, 'right of b: b\'s line');
  assert.equal(at(-1, -1), 0, 'diagonal neighbours do not outline');
  const one = I.rasterFigure(fig, I.rgb('#0000ff'));
  assert.equal(one.px[(4 - one.y0) * one.w + (15 - one.x0)], I.rgb('#0000ff'), 'an outline colour given is used everywhere');
  const loose = I.rasterFigure({ parts: [I.part(I.shapes.rrect(0, 0, 10, 10, 0), a, { flat: true, noOutline: true })] });
  assert.equal(loose.px[(4 - loose.y0) * loose.w + (-1 - loose.x0)], 0, 'noOutline parts get none');
  const noLine = I.rasterFigure({ parts: [fig.parts[0], I.part(I.shapes.rrect(5, 0, 10, 10, 0), b, { flat: true, noLine: true })] });
  assert.equal(noLine.px[(4 - noLine.y0) * noLine.w + (5 - noLine.x0)], b.base);
  const dimmed = I.dimmed(a);
  assert.deepEqual([dimmed.base, dimmed.shadow, dimmed.highlight, dimmed.line], [a.shadow, I.mix(a.shadow, a.line, 0.45), 0, a.line]);
});

test('dither keeps exactly the pixels whose Bayer value is below the density, and dots cover', () => {
  const { I } = pixel();
  const m = I.material('#ffffff', '#ffffff', null, '#000000');
  const r = I.rasterFigure({ parts: [I.part(I.shapes.rrect(0, 0, 8, 8, 0), m, { flat: true, noOutline: true, dither: 0.5 })], dots: [{ x: 1, y: 1, c: I.rgb('#ff0000') }] });
  let kept = 0;
  for (let y = 0; y < 8; y++) for (let x = 0; x < 8; x++) {
    const c = r.px[(y - r.y0) * r.w + (x - r.x0)];
    if (x === 1 && y === 1) { assert.equal(c, I.rgb('#ff0000')); continue; }
    assert.equal(!!c, I.bayer(x, y) < 0.5, x + ',' + y);
    if (c) kept++;
  }
  assert.equal(kept, 31, 'half of 64, one of them under the dot');
  assert.equal(I.passes(0, 0, 0.01), true);
  assert.equal(I.passes(1, 0, 0.5), false);
});

test('a figure is output mirrored, rotated and thinned at its origin', () => {
  const { I } = pixel();
  const m = I.material('#ffffff', '#ffffff', null, '#000000');
  const fig = { parts: [I.part(I.shapes.rrect(0, 0, 4, 2, 0), m, { flat: true, noOutline: true })] };
  const f = I.makeFrame();
  f.figure(fig, 100, 50, { mirror: true });
  const W = I.W;
  assert.ok(f.buf[50 * W + 99] && f.buf[50 * W + 96] && !f.buf[50 * W + 100] && !f.buf[50 * W + 95]);
  const g = I.makeFrame();
  g.figure(fig, 100, 50, { rot: Math.PI / 2 });
  assert.ok(g.buf[51 * W + 99] && g.buf[53 * W + 98] && !g.buf[50 * W + 101], 'a quarter turn stands it up');
  const h = I.makeFrame();
  h.figure({ parts: [I.part(I.shapes.rrect(0, 0, 16, 16, 0), m, { flat: true, noOutline: true })] }, 0, 0, { density: 0.25 });
  let n = 0;
  for (let y = 0; y < 16; y++) for (let x = 0; x < 16; x++) if (h.buf[y * W + x]) n++;
  assert.equal(n, 64);
});

test('trial: taps speed it up to 5.5, and it slows back to 1', () => {
  const { I } = pixel();
  const sc = I.scenes.trial;
  const s = sc.init();
  assert.deepEqual(plain(s), { speed: 1, phase: 0, scroll: 0, wheel: 0 });
  for (let i = 0; i < 6; i++) sc.tap(s);
  assert.equal(s.speed, 5.5);
  sc.step(s);
  assert.equal(s.speed, 5.465);
  assert.equal(Math.round(s.phase * 1e6) / 1e6, Math.round(0.34 * 3.5 * 1e6) / 1e6, 'the phase grows at most as fast as speed 3.5');
  assert.equal(s.scroll, 4 * 5.465);
  s.speed = 3;
  sc.step(s);
  assert.equal(Math.round(s.speed * 1000) / 1000, 2.95, 'at 4 and below it slows by 0.05');
  for (let i = 0; i < 100; i++) sc.step(s);
  assert.equal(s.speed, 1);
});

test('standard: the sweep, the sparkles, the drag and its 30-tick wait, the seat back', () => {
  const { I } = pixel();
  const sc = I.scenes.standard;
  const s = sc.init();
  const splits = [];
  let sparkled = -1;
  for (let i = 1; i <= 70; i++) { sc.step(s); splits.push(s.split); if (s.sparkle === 12 && sparkled < 0) sparkled = i; }
  assert.equal(splits[0], Math.round((1 / 32) * 45));
  assert.equal(splits[31], 45, 'at 32 the after picture is whole');
  assert.equal(splits[59], 0, 'from 60 on it starts again');
  assert.equal(sparkled, 32, 'reaching 45 starts 12 ticks of sparkles');
  assert.equal(s.cycle, 70);
  sc.down(s, { x: 200 + 20, y: 62 + 10 });
  assert.equal(s.drag, true);
  assert.equal(s.split, 20);
  sc.move(s, { x: 400, y: 0 });
  assert.equal(s.split, 45, 'clamped to the picture');
  sc.up(s);
  for (let i = 0; i < 30; i++) sc.step(s);
  assert.equal(s.split, 45, 'the sweep waits 30 ticks after a release');
  sc.step(s);
  assert.notEqual(s.counter, 70);
  const outside = sc.init();
  sc.down(outside, { x: 10, y: 10 });
  assert.equal(outside.drag, false, 'a press outside the picture does not drag');
  const seat = [0, 55, 64, 72, 100, 118, 122, 128, 134, 169].map((c) => Math.round(I.seatBack(c) * 1000) / 1000);
  assert.deepEqual(seat, [0.12, 0.12, 0.56, 1, 1, 1, -0.08, Math.round((0.12 - 0.2 * Math.cos(2.5 * Math.PI * 0.5) * 0.5) * 1000) / 1000, 0.12, 0.12]);
  for (let i = 0; i < 170; i++) sc.step(s);
  assert.ok(s.cycle >= 0 && s.cycle < 170);
});

test('standard: the before picture is the after picture dulled, with four blemishes', () => {
  const { I } = pixel();
  const { after, before } = I.standardPictures();
  assert.equal(after.length, 45 * 33);
  const c = after[0];
  const r = c & 255, g = (c >>> 8) & 255, b = (c >>> 16) & 255;
  const l = 0.3 * r + 0.59 * g + 0.11 * b;
  assert.equal(before[0], I.mix(((0xff << 24) | (Math.round(0.62 * l + 0.18 * b + 30) << 16) | (Math.round(0.62 * l + 0.18 * g + 20) << 8) | Math.round(0.62 * l + 0.18 * r + 18)) >>> 0, 0, 0));
  assert.equal(after[0], I.rgb('#ffd0e8'), 'the gradient starts pink at the top');
  assert.equal(after[32 * 45], I.rgb('#ff8cc4'));
  assert.equal(Array.from(before).filter((p) => p === I.rgb('#8a6a62')).length, 4);
});

test('pro: a tap shoots, the flight lasts 9 ticks, the slide comes back, it shoots by itself', () => {
  const { I } = pixel();
  const sc = I.scenes.pro;
  const s = sc.init();
  assert.deepEqual([s.flash, s.flight, s.slide, s.auto, s.sweat, s.runner], [0, -1, 32, 30, 0, 232]);
  sc.tap(s);
  assert.deepEqual([s.flash, s.flight, s.sweat, s.auto, Math.round(s.speed * 100) / 100], [2, 0, 16, 60, 1.7]);
  for (let i = 0; i < 9; i++) sc.step(s);
  assert.equal(s.flight, -1);
  assert.equal(s.slide, 0);
  sc.step(s);
  assert.equal(s.slide, 2);
  assert.equal(s.flash, 0);
  for (let i = 0; i < 15; i++) sc.step(s);
  assert.equal(s.slide, 32);
  sc.step(s);
  assert.equal(s.slide, 32, 'the slide stops at 32');
  const q = sc.init();
  for (let i = 0; i < 30; i++) sc.step(q);
  assert.equal(q.flight, 0, 'the first shot comes by itself after 30 ticks');
  assert.equal(q.auto, 44);
  for (let i = 0; i < 5; i++) sc.tap(q);
  assert.equal(q.speed, 4, 'shots push the speed to 4 at most');
  const before = q.runner;
  sc.step(q);
  assert.ok(Math.abs(q.runner - (before + (232 + 16 * (q.speed - 1) - before) * 0.2)) < 1e-9);
});

test('charge: held it fills in 17 ticks, left alone in 84; full, the lesson pops "+1 个月"', () => {
  const { I } = pixel();
  const sc = I.scenes.charge;
  const fill = (hold) => {
    const s = sc.init();
    const pops = [];
    const card = { pop: (t) => pops.push(t) };
    if (hold) sc.down(s);
    let n = 0;
    while (s.phase === 'charge' && n < 200) { sc.step(s, n, card); n++; }
    return { n, s, pops };
  };
  const held = fill(true);
  assert.equal(held.n, 17);
  assert.deepEqual(held.pops, ['+1 个月']);
  assert.equal(fill(false).n, 84);
  const s = held.s;
  sc.up(s);
  assert.equal(s.hold, false);
  for (let i = 0; i < 99; i++) sc.step(s, i, {});
  assert.equal(s.phase, 'lesson');
  sc.step(s, 0, {});
  assert.deepEqual([s.phase, s.level], ['charge', 0], 'after 100 lesson ticks it starts over');
});

test('cards: mounted once, unknown scenes stay blank, hidden ones wait, removed ones are dropped', () => {
  const { w, CI, I } = pixel();
  const doc = w.document;
  const make = (scene, shown) => {
    const box = doc.createElement('div');
    const c = doc.createElement('canvas');
    if (scene) c.setAttribute('data-scene', scene);
    c.getClientRects = () => (shown ? [{}] : []);
    box.appendChild(c);
    doc.body.appendChild(box);
    return c;
  };
  const a = make('trial', true);
  let wired = 0;
  const add = a.addEventListener.bind(a);
  a.addEventListener = (ev, ...rest) => { if (ev === 'pointerdown') wired++; return add(ev, ...rest); };
  const card = CI.mount(a);
  assert.equal(CI.mount(a), card);
  assert.equal(wired, 1, 'one pointer wiring');
  assert.deepEqual([a.width, a.height], [1008, 648]);
  assert.equal(CI.mount(make('nope', true)), null);
  assert.equal(CI.mount(make(null, true)), null);
  const hidden = make('charge', false);
  const hcard = CI.mount(hidden);
  I.stop();
  assert.deepEqual(plain(CI.scenes), ['trial', 'standard', 'pro', 'charge']);
  const before = I.cards().length;
  I.tick();
  assert.ok(card.state.scroll > 0, 'a shown card steps');
  assert.equal(hcard.state.level, 0, 'a hidden card costs nothing');
  a.parentNode.remove();
  I.tick();
  assert.equal(I.cards().length, before - 1, 'the removed canvas is dropped at the next tick');
  assert.ok(!I.cards().includes(card));
  I.stop();
});

test('two layers: the figures move to the front canvas, and with none in front it stays clear', () => {
  const { w, CI, I } = pixel();
  const doc = w.document;
  const box = doc.createElement('div');
  const c = doc.createElement('canvas');
  c.setAttribute('data-scene', 'pro');
  c.setAttribute('data-split', '1');
  box.appendChild(c);
  doc.body.appendChild(box);
  const card = CI.mount(c);
  I.stop();
  assert.ok(box.querySelector('canvas.fg'), 'the front canvas is made when missing');
  assert.equal(CI.mount(c), card);
  assert.equal(box.querySelectorAll('canvas.fg').length, 1);
  assert.ok(Array.from(card.fgBuf).some((p) => p !== 0), 'the photographer and the runner are in front');
  assert.deepEqual(Array.from(card.bgBuf.slice(0, 10)), Array.from(I.backdrop('pro', 210).slice(0, 10)));
  card.scene = { init: () => ({}), step() {}, draw: (s, f, g) => { g.backdrop('pro', 210); g.layer(); } };
  I.render(card);
  assert.ok(Array.from(card.fgBuf).every((p) => p === 0), 'a frame without figures leaves the front transparent');
  card.scene = { init: () => ({}), step() {}, draw: (s, f, g) => { g.backdrop('pro', 210); g.layer(); g.px(5, 5, I.rgb('#000000')); g.flash(1); } };
  I.render(card);
  assert.equal(card.fgBuf[5 * I.W + 5], I.rgb('#ffffff'), 'a flash whitens both layers');
  assert.equal(card.bgBuf[0], I.rgb('#ffffff'));
});

test('the studio backdrop: the light pool, the dithered floor, the far gear in pulled colours', () => {
  const { I } = pixel();
  const t = I.theme('trial');
  const b = I.backdrop('trial', 168);
  assert.equal(I.backdrop('trial', 168), b, 'cached');
  assert.equal(b[70 * I.W + 168], t.light, 'the pool centre is light');
  assert.equal(b[100 * I.W + 2], t.base, 'outside the pool: the base');
  assert.equal(b[215 * I.W + 100], t.floor, 'the floor is solid at the bottom');
  const mid = Array.from({ length: 336 }, (_, x) => b[150 * I.W + x]).filter((p) => p === t.floor).length;
  assert.ok(mid > 0 && mid < 336, 'and dithered on its way down');
  assert.equal(b[18 * I.W + 35], I.mix(t.base, I.rgb('#141418'), 0.12), 'the dotted line');
  assert.equal(b[18 * I.W + 36] === b[18 * I.W + 35], false, 'with a gap every third pixel');
});
