// The difference mask's pure functions and its worker. The worker runs here on a stand-in
// canvas that samples nearest pixels (the real smoothing is the browser's; the Chromium test
// of the segment panel runs it for real), which is enough for its messages, sizes and export.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, rng } from './lib/pure.mjs';

const DM = loadScripts(['color/diff-mask-core.js']).K4DiffMask;

function rgba(w, h, fill) {
  const d = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) d.set(fill(x, y), (y * w + x) * 4);
  return d;
}
function maskOf(w, h, on) {
  const m = new Uint8Array(w * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) m[y * w + x] = on(x, y) ? 1 : 0;
  return m;
}
const texture = (seed) => { const r = rng(seed); return () => [40 + r() * 150, 40 + r() * 150, 40 + r() * 150, 255]; };
// Arrays made inside the loaded scripts belong to another realm: compare their contents.
const same = (a, b, msg) => assert.deepEqual(Array.from(a), Array.from(b), msg);
const count = (m) => m.reduce((s, v) => s + (v ? 1 : 0), 0);

test('identical images give threshold 1, an empty mask and an export of one run', () => {
  const w = 37, h = 23;
  const img = rgba(w, h, texture(3));
  const base = DM.prepare(img, img, w, h);
  assert.equal(base.t0, 0);
  const r = DM.tune(base, DM.DEFAULTS);
  assert.equal(r.t, 1);
  assert.equal(r.coverage, 0);
  assert.equal(count(r.mask), 0);
  assert.deepEqual([...DM.rle(r.mask)], [0, (w * h) & 0x7f | 0x80, (w * h) >> 7]);
});

test('sensitivity scales the automatic threshold, never below 1; denoise 0 keeps single specks', () => {
  for (const [t0, s, t] of [[40, 0, 80], [40, 50, 40], [40, 100, 10], [40, 75, 20], [2, 100, 1], [0, 0, 1]]) assert.equal(DM.thr_of(t0, s), t, `t0 ${t0}, sens ${s}`);
  const w = 120, h = 90;
  const orig = rgba(w, h, () => [20, 20, 20, 255]);
  const gen = rgba(w, h, (x, y) => (x >= 40 && x < 80 && y >= 30 && y < 60) || (x === 10 && y === 10) ? [220, 220, 220, 255] : [20, 20, 20, 255]);
  const base = DM.prepare(orig, gen, w, h);
  const speck = 10 * w + 10;
  assert.equal(DM.tune(base, { ...DM.DEFAULTS, denoise: 0 }).mask[speck], 255, 'denoise 0 keeps the speck');
  assert.equal(DM.tune(base, DM.DEFAULTS).mask[speck], 0, 'the default strength drops it');
  assert.equal(DM.tune(base, DM.DEFAULTS).mask[45 * w + 60], 255, 'the object stays');
});

test('outward growth takes a weak region whole only when enough of it is reached', () => {
  const w = 100, h = 60;
  const orig = rgba(w, h, () => [0, 0, 0, 255]);
  // A strong core with a faint halo joined to it, and a faint patch far from anything.
  const gen = rgba(w, h, (x, y) => {
    if (x >= 20 && x < 40 && y >= 20 && y < 40) return [200, 200, 200, 255];
    if (x >= 14 && x < 46 && y >= 14 && y < 46) return [70, 70, 70, 255];
    if (x >= 70 && x < 90 && y >= 20 && y < 40) return [70, 70, 70, 255];
    return [0, 0, 0, 255];
  });
  const base = DM.prepare(orig, gen, w, h);
  const { m1, m2, t } = DM.d1d2(base, DM.DEFAULTS);
  assert.equal(t, 70, 'the halo is not above the threshold');
  assert.equal(m1[15 * w + 15], 0);
  assert.equal(m2[15 * w + 15], 1, 'the halo joined: 4 steps reach 784 of its 1024 pixels');
  assert.equal(m2[30 * w + 80], 0, 'the far patch did not');
  assert.equal(DM.d1d2(base, { ...DM.DEFAULTS, covMin: 0.9 }).m2[15 * w + 15], 0, 'not enough of it reached');
});

test('components number parts by their first raster pixel; keep 3 keeps the first of two equal largest', () => {
  const w = 30, h = 20;
  const m = maskOf(w, h, (x, y) => (x >= 20 && x < 25 && y >= 2 && y < 7) || (x >= 2 && x < 7 && y >= 5 && y < 10) || (x === 15 && y === 15));
  const c = DM.components(m, w, h);
  assert.equal(c.count, 3);
  same(c.areas, [0, 25, 25, 1]);
  assert.equal(c.labels[2 * w + 20], 1, 'the part starting on row 2 comes first');
  const kept = DM.keep_main(m, w, h, 3);
  assert.equal(count(kept), 25);
  assert.equal(kept[2 * w + 20], 1);
  assert.equal(kept[5 * w + 2], 0);
  const loose = DM.keep_main(m, 350, 1, 0);
  assert.equal(loose, m, 'level 0 leaves the mask');
});

test('keep levels 1 and 2 add parts within their radius of the kept one', () => {
  const w = 350, h = 350; // radius 10 at level 1, 3.5 at level 2
  const m = maskOf(w, h, (x, y) => (x >= 100 && x < 200 && y >= 100 && y < 200) || (x >= 206 && x < 210 && y >= 150 && y < 154) || (x >= 300 && x < 304 && y >= 150 && y < 154));
  assert.equal(DM.keep_main(m, w, h, 1)[151 * w + 207], 1, 'level 1: 6 px away joins');
  assert.equal(DM.keep_main(m, w, h, 1)[151 * w + 301], 0, 'level 1: 100 px away stays out');
  assert.equal(DM.keep_main(m, w, h, 2)[151 * w + 207], 0, 'level 2: 6 px away stays out');
});

test('smoothing keeps a one-pixel line longer than max(12, 6σ) and drops a short one', () => {
  const w = 340, h = 340; // σ at strength 100: max(4, 2) = 4, so the line needs 24 px
  const m = maskOf(w, h, (x, y) => (x >= 100 && x < 200 && y >= 100 && y < 200) || (x === 150 && y >= 200 && y < 240) || (y === 150 && x >= 200 && x < 220));
  const out = DM.smooth(m, w, h, 100);
  assert.equal(out[230 * w + 150], 1, 'the 40 px line survives');
  assert.equal(out[150 * w + 215], 0, 'the 20 px line goes');
  assert.equal(out[150 * w + 150], 1);
});

test('outward feather: the object stays opaque, 3.6σ and more away is 0', () => {
  const w = 200, h = 200; // σ at strength 100: max(4, 2) = 4
  const m = maskOf(w, h, (x, y) => x >= 80 && x < 120 && y >= 80 && y < 120);
  const bytes = DM.finish(m, w, h, { ...DM.DEFAULTS, feather: 100 });
  for (const [x, y] of [[80, 80], [100, 100], [119, 119]]) assert.equal(bytes[y * w + x], 255);
  assert.ok(bytes[100 * w + 121] > 200, 'right next to the edge');
  assert.equal(bytes[100 * w + 119 + 15], 0, '15 px away (≥ 14.4)');
  assert.equal(bytes[100 * w + 79 - 15], 0);
  const inward = DM.finish(m, w, h, { ...DM.DEFAULTS, feather: 100, featherOut: false });
  assert.ok(inward[80 * w + 80] < 255, 'a two-sided blur softens the object too');
});

test('fast paths give the plain loops\' bits: bounded Gaussian, limited distance, prefix-sum opening', () => {
  const r = rng(11);
  for (const [w, h, box] of [[61, 47, [20, 15, 40, 30]], [40, 33, [0, 0, 12, 9]], [127, 9, [50, 0, 90, 8]], [5, 5, [2, 2, 2, 2]]]) {
    const m = maskOf(w, h, (x, y) => x >= box[0] && x <= box[2] && y >= box[1] && y <= box[3] && r() < 0.9);
    for (const sigma of [0.7, 1.3, 3]) {
      const fast = DM.gaussian(m, w, h, sigma, 0, { binary: true });
      const plain = DM.gaussianPlain(m, w, h, sigma, 0);
      assert.ok(fast.every((v, i) => Object.is(v, plain[i])), `${w}×${h} σ ${sigma}`);
    }
    const inv = m.map((v) => (v ? 0 : 1));
    for (const size of [3, 5]) {
      const full = DM.distance(inv, w, h, size);
      const lim = DM.distance(inv, w, h, size, 4);
      assert.ok(full.every((v, i) => v > 4 || Object.is(v, lim[i])), `distance ${size} ${w}×${h}`);
    }
    const e = DM.erodeEllipse(m, w, h, 2);
    const slowErode = new Uint8Array(w * h);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      let ok = 1;
      for (let dy = -2; dy <= 2; dy++) {
        const hw = DM.pyRound(2 * Math.sqrt((4 - dy * dy) / 4));
        for (let dx = -hw; dx <= hw; dx++) { const xx = x + dx, yy = y + dy; if (xx >= 0 && yy >= 0 && xx < w && yy < h && !m[yy * w + xx]) ok = 0; }
      }
      slowErode[y * w + x] = ok;
    }
    same(e, slowErode, `erosion ${w}×${h}`);
  }
});

test('run-length code: LEB128 lengths, and decoding gives the bytes back', () => {
  assert.deepEqual([...DM.rle(new Uint8Array(200).fill(7))], [7, 0xc8, 0x01]);
  assert.deepEqual([...DM.rle(Uint8Array.from([1, 1, 2]))], [1, 2, 2, 1]);
  const r = rng(5);
  const bytes = Uint8Array.from({ length: 70000 }, (_, i) => (i < 40000 ? 0 : r() < 0.5 ? 255 : 128));
  same(DM.unrle(DM.rle(bytes), bytes.length), bytes);
  assert.throws(() => DM.unrle(Uint8Array.from([1, 0x85]), 5), /不完整/);
});

test('pyRound rounds half to even', () => {
  assert.deepEqual([0.5, 1.5, 2.5, 3.5, -2.5, 2.4, 2.6].map(DM.pyRound), [0, 2, 2, 4, -2, 2, 3]);
});

// ── the worker on a stand-in canvas ──────────────────────────────────────────────
function fakeCanvasWorld() {
  class Ctx {
    constructor(w, h) { this.w = w; this.h = h; this.data = new Uint8ClampedArray(w * h * 4); }
    drawImage(src, _x, _y, w, h) {
      const s = src.data ? src : src.ctx;
      for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
        const sx = Math.min(s.w - 1, Math.floor((x + 0.5) * s.w / w)), sy = Math.min(s.h - 1, Math.floor((y + 0.5) * s.h / h));
        this.data.set(s.data.subarray((sy * s.w + sx) * 4, (sy * s.w + sx) * 4 + 4), (y * this.w + x) * 4);
      }
    }
    getImageData() { return { data: Uint8ClampedArray.from(this.data) }; }
    createImageData(w, h) { return { data: new Uint8ClampedArray(w * h * 4) }; }
    putImageData(img) { this.data.set(img.data); }
  }
  class OffscreenCanvas { constructor(w, h) { this.width = w; this.height = h; this.ctx = new Ctx(w, h); this.ctx.w = w; this.ctx.h = h; } getContext() { return this.ctx; } }
  const createImageBitmap = async (blob) => { if (!blob || !blob.pixels) throw new Error('图片解不开'); return { width: blob.w, height: blob.h, w: blob.w, h: blob.h, data: blob.pixels }; };
  return { OffscreenCanvas, createImageBitmap };
}
function workerHarness() {
  const replies = [];
  const waiters = [];
  const ctx = loadScripts(['color/diff-mask-worker.js'], Object.assign(fakeCanvasWorld(), {
    postMessage: (raw) => { const m = { ...raw }; replies.push(m); const w = waiters.find((x) => x.id === m.id); if (w) w.resolve(m); },
  }));
  let id = 0;
  return (msg) => new Promise((resolve) => { const m = Object.assign({ id: ++id }, msg); waiters.push({ id: m.id, resolve }); ctx.onmessage({ data: m }); });
}
const picture = (w, h, fill) => ({ w, h, pixels: rgba(w, h, fill) });

test('worker: answers its errors and stays usable; an export at work size is the mask', async () => {
  const send = workerHarness();
  assert.deepEqual(await send({ type: 'tune', params: {} }), { id: 1, ok: false, error: '还没准备好图片' });
  assert.deepEqual(await send({ type: 'x' }), { id: 2, ok: false, error: '不认识的指令：x' });
  assert.equal((await send({ type: 'prepare', orig: null, gen: null })).ok, false);
  const orig = picture(64, 40, () => [10, 10, 10, 255]);
  const gen = picture(64, 40, (x, y) => (x >= 20 && x < 40 && y >= 10 && y < 30 ? [200, 50, 50, 255] : [10, 10, 10, 255]));
  const prep = await send({ type: 'prepare', orig, gen });
  assert.equal(prep.ok, true);
  assert.deepEqual([prep.result.w, prep.result.h, prep.result.aspectOff], [64, 40, 0]);
  assert.deepEqual(await send({ type: 'view', view: 'mask' }), { id: 5, ok: false, error: '还没算过蒙版' });
  const tuned = await send({ type: 'tune', params: {}, view: 'mask' });
  assert.equal(tuned.ok, true);
  assert.deepEqual([tuned.result.pw, tuned.result.ph], [64, 40]);
  const preview = new Uint8ClampedArray(tuned.result.pixels);
  assert.equal(preview[(20 * 64 + 30) * 4], 255);
  const ex = await send({ type: 'export' });
  const mask = DM.tune(DM.prepare(orig.pixels, gen.pixels, 64, 40), DM.DEFAULTS).mask;
  same(DM.unrle(new Uint8Array(ex.result.rle), 64 * 40), mask);
  const scaled = await send({ type: 'export', width: 32, height: 20 });
  assert.deepEqual([scaled.result.width, scaled.result.height], [32, 20]);
  assert.equal(DM.unrle(new Uint8Array(scaled.result.rle), 32 * 20).length, 640);
});

test('worker: a generated image of another aspect still gives a source-size mask and reports the mismatch', async () => {
  const send = workerHarness();
  const prep = await send({ type: 'prepare', orig: picture(100, 50, () => [0, 0, 0, 255]), gen: picture(104, 50, () => [0, 0, 0, 255]) });
  assert.deepEqual([prep.result.w, prep.result.h, prep.result.gw, prep.result.gh], [100, 50, 104, 50]);
  assert.ok(Math.abs(prep.result.aspectOff - 0.04) < 1e-9);
  const big = await send({ type: 'prepare', orig: picture(8200, 10, () => [0, 0, 0, 255]), gen: picture(8200, 10, () => [0, 0, 0, 255]) });
  assert.deepEqual([big.result.w, big.result.h], [4096, 8], 'work size at most 4096, at least 8');
});
