// The colour tools' pure steps and their per-account store: image checks, greyscale, the
// grading frame, the match over the CPU colour match, and the store against a fake IndexedDB
// (the 512 MiB cap, pruning, queued saves, the account check).
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { IDBFactory } from 'fake-indexeddb';

const require = createRequire(import.meta.url);
// The page's window receives the account-change event; here a plain event target stands in.
const events = new EventTarget();
Object.assign(globalThis, { addEventListener: events.addEventListener.bind(events), removeEventListener: events.removeEventListener.bind(events), dispatchEvent: events.dispatchEvent.bind(events) });
globalThis.COLORMATCH = require('../../ui-pure/color/color-match.js');
const C = require('../../ui-pure/color/color-tools-core.js');
const S = require('../../ui-pure/color/color-tools-store.js');

function image(w, h, at) {
  const d = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) d.set(at(x, y), (y * w + x) * 4);
  return { data: d, width: w, height: h };
}
const mean = (img, ch) => { let s = 0; for (let i = ch; i < img.data.length; i += 4) s += img.data[i]; return s / (img.width * img.height); };

test('valid refuses bad sizes and more than 20 million pixels with one message', () => {
  const msg = '图片尺寸无效或超过 2000 万像素，请缩小选区后重试';
  for (const bad of [null, { width: 0, height: 3, data: new Uint8ClampedArray(0) }, { width: 2, height: 2, data: new Uint8ClampedArray(12) },
    { width: 5000, height: 4001, data: new Uint8ClampedArray(4) }, { width: 1.5, height: 2, data: new Uint8ClampedArray(12) }]) {
    assert.throws(() => C.valid(bad), (e) => e.message === msg && e.code === 'COLOR_TOOL_FAILED');
  }
  const ok = image(3, 2, () => [1, 2, 3, 4]);
  assert.equal(C.valid(ok), ok);
});

test('grayscale uses 0.299/0.587/0.114 rounded and keeps alpha', () => {
  const g = C.grayscale(image(2, 1, (x) => (x ? [255, 0, 0, 7] : [10, 200, 30, 255])));
  assert.deepEqual(Array.from(g.data), [Math.round(0.299 * 10 + 0.587 * 200 + 0.114 * 30), ...Array(2).fill(Math.round(0.299 * 10 + 0.587 * 200 + 0.114 * 30)), 255, 76, 76, 76, 7]);
});

test('frame: the zone scaled into a square of min(2048, long edge), centred, as fractions', () => {
  const cases = [
    [600, 400, { edge: 600, left: 0, top: 200 / 1200, width: 1, height: 400 / 600 }],
    [400, 600, { edge: 600, left: 200 / 1200, top: 0, width: 400 / 600, height: 1 }],
    [4096, 1024, { edge: 2048, left: 0, top: (2048 - 512) / 4096, width: 1, height: 512 / 2048 }],
    [300, 300, { edge: 300, left: 0, top: 0, width: 1, height: 1 }],
  ];
  for (const [w, h, want] of cases) {
    const f = C.frame(w, h);
    for (const k of Object.keys(want)) assert.ok(Math.abs(f[k] - want[k]) < 1e-12, `${w}×${h} ${k}: ${f[k]} ≠ ${want[k]}`);
  }
});

test('match: global moves B toward A; precise resizes a reference of another size first; bad arguments are refused', () => {
  const b = image(40, 30, (x, y) => [60 + x, 80 + y, 100, 255]);
  const warm = image(40, 30, (x, y) => [200 - x, 120 + y, 40, 255]);
  const g = C.match(b, warm, 'global', 1);
  assert.deepEqual([g.width, g.height], [40, 30]);
  assert.ok(Math.abs(mean(g, 0) - mean(warm, 0)) < 2 && Math.abs(mean(g, 2) - mean(warm, 2)) < 2, 'global takes A\'s colour statistics');
  assert.deepEqual(C.match(b, warm, 'global', 0).data, b.data, 'amount 0 leaves B alone');

  // A reference of another size: the result equals a precise match against the resized one.
  const small = image(20, 15, (x, y) => [200 - 2 * x, 120 + 2 * y, 40, 255]);
  const p = C.match(b, small, 'precise', 1);
  const direct = globalThis.COLORMATCH.transferLowFreqFast(b, globalThis.COLORMATCH.resampleTo(small, 40, 30), { amount: 1 });
  assert.deepEqual([p.width, p.height], [40, 30]);
  assert.deepEqual(Array.from(p.data), Array.from(direct.data));

  for (const [method, amount] of [['hybrid', 1], ['global', 1.5], ['global', -0.1], ['precise', NaN], ['global', '1']]) {
    assert.throws(() => C.match(b, warm, method, amount), { message: '匹配方式或强度无效' });
  }
});

test('targets need a document id of at least 1 and a selection with a size; the grading prompt carries the instruction', () => {
  assert.equal(C.target({ docId: 0, selection: { left: 0, top: 0, width: 5, height: 5 } }), null);
  assert.equal(C.target({ docId: 3, selection: { left: -1, top: 0, width: 5, height: 5 } }), null);
  assert.equal(C.target({ docId: 3, selection: { left: 0, top: 0, width: 0, height: 5 } }), null);
  assert.deepEqual(C.target({ docId: 3, docName: 'a.psd', selection: { left: 10, top: 20, right: 30, bottom: 60 }, activeLayerId: 7 }).selection, { left: 10, top: 20, width: 20, height: 40, right: 30, bottom: 60 });
  assert.equal(C.gradePrompt('  暖色  '), 'Recolor this grayscale source image. Preserve all original composition, subject identity, geometry and fine detail. Change color grading only. If a reference image is supplied, use its color palette, not its objects. Return only the recolored image.\n调色要求：暖色');
});

test('room for a new run: the oldest finished runs go until fewer than 30 remain; 30 running runs leave no room', () => {
  const runs = (statuses) => statuses.map((status, i) => ({ id: 'r' + i, status }));
  const ids = (list) => list.map((r) => r.id);
  const cases = [
    [runs(Array(29).fill('ready')), 29, 'r0'],
    [runs(['running', 'ready', ...Array(28).fill('failed')]), 29, 'r1'],
    [runs(Array(31).fill('cancelled')), 29, 'r1'],
  ];
  for (const [list, left, gone] of cases) {
    const kept = C.roomForRun(list, 30);
    assert.equal(kept.length, left);
    assert.ok(!ids(kept).includes(gone) || list.length < 30, gone + ' removed');
    assert.ok(kept.every((r) => list.includes(r)), 'order and records kept');
  }
  assert.throws(() => C.roomForRun(runs(Array(30).fill('running')), 30), { message: '调色记录已满且都在进行中，请等当前任务结束' });
});

// A blob whose size is all the store reads; fake-indexeddb clones it as a plain object would be.
const blobOf = (n) => new Blob([new Uint8Array(Math.min(n, 16))]);
const sized = (n) => { const b = blobOf(n); Object.defineProperty(b, 'size', { value: n }); return b; };

test('store: the 512 MiB cap keeps the previous state, prune keeps what is referenced, saves land in order', async () => {
  const idb = new IDBFactory();
  const store = S.create({ indexedDB: idb, storage: { dbName: (n) => 'lumivander.test.' + n } });
  const big = await store.put({ full: sized(400 * 1024 * 1024), thumb: sized(1024), width: 1, height: 1 });
  const state = { a: { id: big }, b: null, runs: [] };
  await store.save(state);
  await assert.rejects(store.put({ full: sized(112 * 1024 * 1024), thumb: sized(1), width: 1, height: 1 }), { message: '调色素材超过 512 MB，请先清理不需要的结果' });
  assert.deepEqual(await store.load(), state, 'the stored session is untouched');
  await assert.rejects(store.put({ full: 'x', thumb: blobOf(1) }), { message: '调色素材无效' });

  const kept = await store.put({ full: blobOf(4), thumb: blobOf(2), width: 2, height: 2 });
  const loose = await store.put({ full: blobOf(4), thumb: blobOf(2), width: 2, height: 2 });
  const out = await store.put({ full: blobOf(4), thumb: blobOf(2), width: 2, height: 2 });
  const st2 = { a: null, b: { id: kept }, runs: [{ a: { id: kept }, b: { id: kept }, outputs: [{ id: out }] }] };
  assert.equal(await store.prune(st2), 2, 'the old A and the loose capture go');
  assert.equal(await store.asset(loose), null);
  assert.equal((await store.asset(out)).width, 2);

  // Saves queue: the last one written wins, and each wrote its own copy.
  const live = { prompt: 'one', runs: [] };
  const saves = [store.save(live)];
  live.prompt = 'two';
  saves.push(store.save(live));
  live.prompt = 'three';
  await Promise.all(saves);
  assert.equal((await store.load()).prompt, 'two');
  store.close();
});

test('store: an account change stops every later write', async () => {
  const store = S.create({ indexedDB: new IDBFactory(), storage: { dbName: (n) => 'lumivander.acc.' + n } });
  await store.save({ prompt: 'mine' });
  globalThis.dispatchEvent(new Event('lumivander:storage-context'));
  await assert.rejects(store.save({ prompt: 'late' }), { message: '账号已切换，请重新打开调色工作面' });
  await assert.rejects(store.put({ full: blobOf(1), thumb: blobOf(1) }), { message: '账号已切换，请重新打开调色工作面' });
  store.close();
});
