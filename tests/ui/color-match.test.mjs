// The page's CPU colour match as a module: geometry of the mesh search, the flow's notes and
// fallbacks, and accuracy on synthetic images with a known answer against slow references.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const CM = require('../../ui-pure/color/color-match.js');
const { boxMean, guidedFilter, meshGeometry, stats } = CM._internal;

// A smooth, non-repeating texture; (ox, oy) moves it, off adds a colour offset to red.
function texture(w, h, { ox = 0, oy = 0, off = 0, alpha = () => 255 } = {}) {
  const d = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const X = x - ox, Y = y - oy;
    const v = 128 + 60 * Math.sin(X * 0.21 + Math.cos(Y * 0.13) * 2) + 40 * Math.cos(Y * 0.17 - X * 0.05);
    const j = (y * w + x) * 4;
    d[j] = v + off; d[j + 1] = 255 - v; d[j + 2] = (v * 0.5 + X + Y) % 256; d[j + 3] = alpha(x, y);
  }
  return { data: d, width: w, height: h };
}
function flat(w, h, v = 128) {
  const d = new Uint8ClampedArray(w * h * 4).fill(v);
  for (let i = 3; i < d.length; i += 4) d[i] = 255;
  return { data: d, width: w, height: h };
}
const hasNote = (r, text) => r.notes.some((n) => n.includes(text));

test('the mesh search sizes its patch, radius and pyramid from the short edge', () => {
  for (const [edge, patch, search, blocks] of [[2048, 170, 40, [2, 4, 8]], [512, 42, 10, [1, 2]]]) {
    const g = meshGeometry(edge, edge, 10);
    const got = [];
    for (let l = g.fine; l <= g.coarse; l++) got.push(2 ** l);
    assert.deepEqual([g.patch, g.search, got], [patch, search, blocks], edge + '²');
  }
});

test('a texture shifted by (+3, −2) comes back aligned, in odd sizes', () => {
  for (const [w, h] of [[127, 61], [301, 203]]) {
    const src = texture(w, h), ref = texture(w, h, { ox: 3, oy: -2 });
    const m = CM.meshWarp(src, ref);
    assert.equal(m.applied, true, m.note);
    assert.match(m.note, /^网格变形 10×10 · 平均 [\d.]+px \/ 最大 [\d.]+px · 可用格 \d+\/100$/);
    const med = (a) => Array.from(a).sort((p, q) => p - q)[a.length >> 1];
    assert.ok(Math.abs(med(m.grid.dx) - 3) <= 0.5 && Math.abs(med(m.grid.dy) + 2) <= 0.5, `field ${med(m.grid.dx)}, ${med(m.grid.dy)}`);
    // Away from the borders the warped source matches the reference within a few levels.
    const crop = { left: 8, top: 8, width: w - 16, height: h - 16 };
    const before = CM.colorDistance(src, ref, crop), after = CM.colorDistance(m.img, ref, crop);
    assert.ok(after < 4 && after < before / 4, `${w}×${h}: error ${before.toFixed(1)} → ${after.toFixed(1)}`);
  }
});

test('the mesh skips images that are too small and fields with too few usable cells', () => {
  const tiny = CM.meshWarp(texture(31, 80), texture(31, 80, { ox: 2 }));
  assert.deepEqual([tiny.applied, tiny.note], [false, '网格变形：图太小，跳过']);
  // 320²: patch 26, search 6, grid points 35 px apart. Texture only around chosen grid points.
  const W = 320, P = 26, R = 19;
  const cellsImage = (count, ox, oy) => {
    const base = texture(W, W, { ox, oy }), out = flat(W, W, 100);
    let n = 0;
    for (let j = 0; j < 10 && n < count; j++) for (let i = 0; i < 10 && n < count; i++, n++) {
      const cx = Math.trunc(i * (W - 1) / 9), cy = Math.trunc(j * (W - 1) / 9);
      for (let y = Math.max(0, cy - R); y < Math.min(W, cy + R); y++) for (let x = Math.max(0, cx - R); x < Math.min(W, cx + R); x++) {
        const k = (y * W + x) * 4;
        for (let c = 0; c < 4; c++) out.data[k + c] = base.data[k + c];
      }
    }
    return out;
  };
  assert.equal(meshGeometry(W, W, 10).patch, P);
  for (const [count, applied] of [[24, false], [25, true]]) {
    const m = CM.meshWarp(cellsImage(count, 0, 0), cellsImage(count, 2, -1));
    assert.equal(m.applied, applied, count + ' textured cells: ' + m.note);
    if (!applied) assert.equal(m.note, '网格变形：可匹配的格子太少(24/100)，跳过');
  }
});

test('runTier1 follows the aspect guard, the methods and the base', () => {
  const src = texture(96, 64), ref = texture(96, 64, { off: 30 });
  const cases = [
    { opts: { aspectOff: 1.03 }, aligned: true, colour: '混合判据' },
    { opts: { aspectOff: 0 }, aligned: true, colour: '混合判据' },
    { opts: { aspectOff: 1.031, method: 'global' }, aligned: false, colour: '整体', note: '比例对不上，已改用整体校色（它不看位置，对拉伸免疫）' },
    { opts: { aspectOff: 1.031, method: 'precise' }, aligned: false, colour: null, note: '跳过校色 · 长宽比差 3%，参考图已被拉伸，位置对不上' },
    { opts: { aspectOff: 1.031 }, aligned: false, colour: null, note: '长宽比差 3% · 跳过对齐 · 校色也跳过（见下面）' },
    { opts: { method: 'GLOBAL' }, aligned: true, colour: '整体' },
    { opts: { method: 'lowfreq' }, aligned: true, colour: '混合判据', note: '认不出校色方式「lowfreq」，按混合判据算' },
    { opts: { alignMode: 'flow', method: 'precise' }, aligned: true, colour: '精准', note: '稠密光流要加速引擎，本机用网格变形代替' },
    { opts: { alignMode: 'off', method: 'global' }, aligned: false, colour: '整体' },
    { opts: { color: false, detailBoost: true }, aligned: true, colour: null, note: '跳过细节补偿 · 本机算法(档1)没有这个能力，要启动加速引擎' },
  ];
  for (const c of cases) {
    const r = CM.runTier1(src, ref, c.opts);
    const label = JSON.stringify(c.opts) + ' → ' + r.notes.join(' | ');
    assert.equal(hasNote(r, '网格变形'), c.aligned, label);
    const colourNote = r.notes.find((n) => n.startsWith('校色('));
    assert.equal(colourNote ? /^校色\((.+)\) 色差 [\d.]+→[\d.]+$/.exec(colourNote)[1] : null, c.colour, label);
    if (c.note) assert.ok(r.notes.includes(c.note), label);
    assert.ok(r.base, 'a base is made unless switched off');
  }
  assert.equal(CM.runTier1(src, ref, { wantBase: false }).base, null);
  // The base is the aligned image before the colour step.
  const g = CM.runTier1(src, ref, { method: 'global', align: false });
  assert.deepEqual(g.base.data, src.data);
  assert.notDeepEqual(g.img.data, src.data);
});

test('alpha survives every colour method, flat images stay finite', () => {
  const alpha = (x, y) => (x * 7 + y * 3) & 255;
  const src = texture(80, 50, { alpha }), ref = texture(80, 50, { off: 40 });
  for (const method of ['global', 'precise', 'hybrid']) {
    const r = CM.runTier1(src, ref, { method, align: false });
    for (let i = 3; i < src.data.length; i += 4) if (r.img.data[i] !== src.data[i]) assert.fail(method + ': alpha changed at ' + i);
    // A difference of 8 is within the hybrid's full trust (up to 0.4·28).
    const f = CM.runTier1(flat(40, 40, 128), flat(40, 40, 120), { method });
    assert.ok(f.notes.every((n) => !/NaN|Infinity/.test(n)), method + ': ' + f.notes.join(' | '));
    assert.ok(Math.abs(f.img.data[0] - 120) <= 1, method + ' moves flat grey to the reference: ' + f.img.data[0]);
  }
});

test('the global transfer gives the source the reference colour covariance', () => {
  const src = texture(127, 61), ref = { width: 127, height: 61, data: new Uint8ClampedArray(127 * 61 * 4) };
  // The reference mixes the channels: an affine colour change with no clamping.
  for (let i = 0; i < src.data.length; i += 4) {
    const [r, g, b] = [src.data[i], src.data[i + 1], src.data[i + 2]];
    ref.data[i] = 40 + 0.5 * r + 0.2 * b; ref.data[i + 1] = 30 + 0.3 * g + 0.3 * r; ref.data[i + 2] = 60 + 0.4 * b; ref.data[i + 3] = 255;
  }
  const out = CM.transferMKL(src, ref), so = stats(out), sr = stats(ref);
  for (let k = 0; k < 3; k++) assert.ok(Math.abs(so.mean[k] - sr.mean[k]) < 0.5, 'mean ' + k);
  for (let k = 0; k < 9; k++) assert.ok(Math.abs(so.cov[k] - sr.cov[k]) < 0.03 * sr.cov[0] + 1, `cov ${k}: ${so.cov[k]} vs ${sr.cov[k]}`);
});

test('box mean and guided filter match slow references at any radius', () => {
  const w = 127, h = 61, g = new Float32Array(w * h);
  for (let i = 0; i < g.length; i++) g[i] = (i * 2654435761 % 997) / 4;
  const slowBox = (src, r) => {
    const out = new Float32Array(w * h);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      let s = 0, n = 0;
      for (let yy = Math.max(0, y - r); yy <= Math.min(h - 1, y + r); yy++) for (let xx = Math.max(0, x - r); xx <= Math.min(w - 1, x + r); xx++) { s += src[yy * w + xx]; n++; }
      out[y * w + x] = s / n;
    }
    return out;
  };
  for (const r of [0, 4, 64]) {
    const fast = boxMean(g, w, h, r), slow = slowBox(g, r);
    for (let i = 0; i < fast.length; i++) if (Math.abs(fast[i] - slow[i]) > 1e-3) assert.fail(`r ${r} at ${i}: ${fast[i]} vs ${slow[i]}`);
  }
  const I = g.map((v, i) => v + (i % w));
  const q = guidedFilter(g, I, w, h, 4, 6.5025), mb = (a) => slowBox(a, 4);
  const mI = mb(I), mP = mb(g), mIp = mb(I.map((v, i) => v * g[i])), mII = mb(I.map((v) => v * v));
  const a = mI.map((_, i) => (mIp[i] - mI[i] * mP[i]) / (mII[i] - mI[i] * mI[i] + 6.5025));
  const b = mP.map((v, i) => v - a[i] * mI[i]);
  const ma = mb(a), mbb = mb(b);
  for (let i = 0; i < q.length; i += 17) assert.ok(Math.abs(q[i] - (ma[i] * I[i] + mbb[i])) < 1e-2, 'guided at ' + i);
});

test('resamplers and wrong input', () => {
  const img = texture(40, 30);
  const d = CM.downsampleRGB(img, 64);
  assert.equal(d.img, img); assert.equal(d.scale, 1);
  const small = CM.downsampleRGB(img, 20);
  assert.deepEqual([small.img.width, small.img.height], [20, 15]);
  const same = CM.resampleTo(img, 40, 30);
  for (let i = 0; i < img.data.length; i += 4) assert.equal(same.data[i], img.data[i]);
  assert.throws(() => CM.runTier1({ data: new Uint8ClampedArray(10), width: 4, height: 4 }, img, {}), /像素长度不对/);
  // precise at 512 or less runs at full size: same result as the plain transfer.
  const ref = texture(40, 30, { off: 25 });
  assert.deepEqual(CM.transferLowFreqFast(img, ref).data, CM.transferLowFreq(img, ref).data);
});

test('the translation estimate finds a shift and applyAlign undoes it', () => {
  const src = texture(200, 160), ref = texture(200, 160, { ox: 4, oy: -3 });
  const tf = CM.estimateAlign(src, ref);
  assert.ok(tf && !tf.rejected, JSON.stringify(tf));
  assert.ok(Math.abs(tf.dx - 4) <= 1 && Math.abs(tf.dy + 3) <= 1 && Math.abs(tf.scale - 1) < 0.02, JSON.stringify(tf));
  const out = CM.applyAlign(src, tf), crop = { left: 10, top: 10, width: 180, height: 140 };
  assert.ok(CM.colorDistance(out, ref, crop) < CM.colorDistance(src, ref, crop) / 3);
  assert.equal(CM.estimateAlign(texture(23, 40), texture(23, 40)), null);
});
