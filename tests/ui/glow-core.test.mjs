// The glow's pixel pipeline as a module: highlight weights, the blend formulas, the box blur
// against a direct box-sum reference, and the render's guarantees on small synthetic images.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const G = require('../../ui-pure/color/glow-core.js');

const near = (a, b, eps, what) => assert.ok(Math.abs(a - b) <= eps, `${what}: ${a} ≠ ${b}`);
function image(w, h, at) {
  const d = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) d.set(at(x, y), (y * w + x) * 4);
  return { data: d, width: w, height: h };
}
// A dark ground with a light square in the middle.
const spot = (w, h, light = [230, 230, 230, 255]) => image(w, h, (x, y) => (Math.abs(x - (w - 1) / 2) < 3 && Math.abs(y - (h - 1) / 2) < 3 ? light : [40, 60, 80, 255]));

test('parameters: numbers are clamped, anything else takes the default, highlights copy unless refused', () => {
  const cases = [
    [{}, { threshold: 70, radius: 1.5, strength: 45, blend: 'softLight', copyHighlights: true }],
    [{ threshold: 150, radius: -2, strength: 500, blend: 'overlay', copyHighlights: false }, { threshold: 100, radius: 0, strength: 200, blend: 'overlay', copyHighlights: false }],
    [{ threshold: '80', radius: NaN, strength: null, blend: 'screen', copyHighlights: 0 }, { threshold: 70, radius: 1.5, strength: 45, blend: 'softLight', copyHighlights: true }],
    [null, G.DEFAULTS],
  ];
  for (const [raw, want] of cases) assert.deepEqual(G.params(raw), { ...want }, JSON.stringify(raw));
});

test('highlight weight: smooth step above the threshold, narrower near white, only white at 100', () => {
  const cases = [
    // [L, threshold, weight]
    [1, 100, 1], [0.999, 100, 0], [0.5, 100, 0],
    [0.95, 95, 0], [0.975, 95, 0.5], [1, 95, 1],
    [0.7, 70, 0], [0.75, 70, 0.5], [0.8, 70, 1], [0.725, 70, 0.25 * 0.25 * (3 - 0.5)],
    [0.1, 0, 1], [0, 0, 0],
  ];
  for (const [L, t, w] of cases) near(G.highlight(L, t), w, 1e-9, `L=${L} t=${t}`);
});

test('blend formulas on each side of their breaks', () => {
  const softD = (b) => (b <= 0.25 ? ((16 * b - 12) * b + 4) * b : Math.sqrt(b));
  const cases = [
    // [b, l, mode, value]
    [0.2, 0.9, 'linearDodge', 1], [0.2, 0.3, 'linearDodge', 0.5],
    [0.2, 0.6, 'overlay', 2 * 0.2 * 0.6], [0.5, 0.6, 'overlay', 0.6], [0.8, 0.6, 'overlay', 1 - 2 * 0.2 * 0.4],
    [0.2, 0.3, 'softLight', 0.2 - 0.4 * 0.2 * 0.8], [0.6, 0.5, 'softLight', 0.6],
    [0.2, 0.8, 'softLight', 0.2 + 0.6 * (softD(0.2) - 0.2)], [0.25, 0.8, 'softLight', 0.25 + 0.6 * (softD(0.25) - 0.25)],
    [0.4, 0.8, 'softLight', 0.4 + 0.6 * (Math.sqrt(0.4) - 0.4)], [0.9, 1, 'softLight', Math.sqrt(0.9)],
  ];
  for (const [b, l, m, v] of cases) near(G.blend(b, l, m), v, 1e-12, `${m}(${b}, ${l})`);
  // The soft-light curve is continuous where its D switches.
  near(G.blend(0.25 - 1e-9, 0.9, 'softLight'), G.blend(0.25 + 1e-9, 0.9, 'softLight'), 1e-6, 'softLight at b = 0.25');
});

// Three horizontal-then-vertical boxes by direct summation with clamped indices.
function referenceBlur(src, w, h, r) {
  let cur = Float64Array.from(src);
  const at = (a, x, y) => a[Math.min(h - 1, Math.max(0, y)) * w + Math.min(w - 1, Math.max(0, x))];
  for (let pass = 0; pass < 3; pass++) {
    const hz = new Float64Array(w * h), vt = new Float64Array(w * h);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) { let s = 0; for (let k = -r; k <= r; k++) s += at(cur, x + k, y); hz[y * w + x] = s / (2 * r + 1); }
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) { let s = 0; for (let k = -r; k <= r; k++) s += at(hz, x, y + k); vt[y * w + x] = s / (2 * r + 1); }
    cur = vt;
  }
  return cur;
}

test('blurPlane matches a direct box sum, odd sizes and radii beyond the image included; radius 0 leaves it alone', () => {
  for (const [w, h, r] of [[13, 7, 1], [9, 17, 3], [5, 4, 6], [1, 11, 2], [31, 23, 4.4]]) {
    const src = Float32Array.from({ length: w * h }, (_, i) => ((i * 37) % 101) / 100);
    const got = G.blurPlane(Float32Array.from(src), new Float32Array(w * h), w, h, r);
    const want = referenceBlur(src, w, h, Math.round(r));
    for (let i = 0; i < w * h; i++) near(got[i], want[i], 1e-5, `${w}×${h} r=${r} at ${i}`);
  }
  const plane = Float32Array.from([0.1, 0.9, 0.4, 0.3]);
  assert.deepEqual(Array.from(G.blurPlane(plane, new Float32Array(4), 2, 2, 0.4)), Array.from(Float32Array.from([0.1, 0.9, 0.4, 0.3])));
});

test('blurPlane reads and writes the same number of samples at radius 2 and radius 200', () => {
  const w = 24, h = 18;
  const counted = () => {
    const n = { get: 0, set: 0 };
    const wrap = (a) => new Proxy(a, {
      get(t, k) { if (typeof k === 'string' && /^\d+$/.test(k)) { n.get++; return t[k]; } const v = Reflect.get(t, k, t); return typeof v === 'function' ? v.bind(t) : v; },
      set(t, k, v) { if (typeof k === 'string' && /^\d+$/.test(k)) n.set++; t[k] = v; return true; },
    });
    return { n, wrap };
  };
  const cost = (r) => {
    const { n, wrap } = counted();
    G.blurPlane(wrap(new Float32Array(w * h).fill(0.5)), wrap(new Float32Array(w * h)), w, h, r);
    return n;
  };
  assert.deepEqual(cost(200), cost(2));
});

test('render: strength 0 and transparent pixels stay as they were, radius 0 only tints the highlight itself', () => {
  const base = spot(21, 15);
  assert.deepEqual(G.render(base, { strength: 0 }).data, base.data);
  assert.notEqual(G.render(base, { strength: 0 }).data, base.data, 'a copy, not the input');

  const clear = image(12, 12, (x, y) => (x < 6 ? [255, 255, 255, 0] : (x === 8 && y === 6 ? [255, 255, 255, 255] : [30, 90, 150, 255])));
  const glowing = G.render(clear, { threshold: 50, radius: 10, strength: 200 });
  for (let y = 0; y < 12; y++) for (let x = 0; x < 6; x++) assert.deepEqual(Array.from(glowing.data.subarray((y * 12 + x) * 4, (y * 12 + x) * 4 + 4)), [255, 255, 255, 0]);

  const tinted = G.render(base, { threshold: 50, radius: 0, strength: 200, blend: 'linearDodge', copyHighlights: false });
  const changed = [];
  for (let i = 0; i < base.data.length; i += 4) if (tinted.data[i] !== base.data[i]) changed.push(i / 4);
  assert.equal(changed.length, 25);
  for (const i of changed) assert.equal(base.data[i * 4], 230, 'only a highlight pixel changes without blur');
});

test('render: a glow spreads from the highlight with the radius, and alpha never changes', () => {
  const base = spot(81, 81);
  const far = (r) => G.render(base, { threshold: 50, radius: r, strength: 150, blend: 'linearDodge' }).data[(40 * 81 + 30) * 4 + 1];
  assert.equal(far(0), 60);
  assert.ok(far(10) > far(3), 'a wider reach lifts a pixel farther out');
  const out = G.render(base, { radius: 10, strength: 150 });
  for (let i = 3; i < out.data.length; i += 4) assert.equal(out.data[i], 255);
});

test('render refuses bad sizes and more than 32 million pixels', () => {
  const cases = [
    [{ width: 0, height: 4, data: new Uint8ClampedArray(0) }, '辉光图像尺寸无效'],
    [{ width: 2.5, height: 4, data: new Uint8ClampedArray(40) }, '辉光图像尺寸无效'],
    [{ width: 2, height: 2, data: new Uint8ClampedArray(15) }, '辉光图像尺寸无效'],
    [{ width: 6000, height: 6000, data: new Uint8ClampedArray(4) }, '辉光区域超过 3200 万像素，请缩小 Photoshop 选区后重试'],
    [null, '辉光图像尺寸无效'],
  ];
  for (const [img, message] of cases) assert.throws(() => G.render(img, {}), { message });
});
