// The built-in body split's worker script, run as a worker runs it (its own global scope, the
// store loaded through importScripts, no document): one answer per job, the parts the store's
// own cut makes on the page thread, and a clear error for a job it cannot do.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { readUi } from './lib/page.mjs';

// A worker scope: postMessage collects the answers; nothing of a page is there.
function workerScope() {
  const answers = [];
  const scope = {
    console, setTimeout, clearTimeout, performance, URL, Blob, Response, CompressionStream, TextEncoder, TextDecoder,
    Uint8Array, Uint8ClampedArray, Uint32Array, Int32Array, DataView, ArrayBuffer, Promise, Map, Set, Math, JSON, Number, String, Object, Array, Error,
    postMessage: (m) => answers.push(m),
  };
  scope.self = scope;
  scope.importScripts = (...files) => { for (const f of files) vm.runInContext(readUi('presets/' + f), scope); };
  vm.createContext(scope);
  vm.runInContext(readUi('presets/body-split-worker.js'), scope);
  return { scope, answers };
}

// An 8 × 6 map: the head's red on the left, the hair's green on the right, one transparent row
// at the bottom; the drawing is a gradient so that every pixel of it is told apart.
function fixture() {
  const W = 8, H = 6;
  const map = new Uint8ClampedArray(W * H * 4), drawing = new Uint8ClampedArray(W * H * 4);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
    const o = (y * W + x) * 4;
    if (y < H - 1) map.set(x < 3 ? [255, 0, 0, 255] : [0, 255, 0, 255], o);
    drawing.set([x * 30, y * 40, 200, 255], o);
  }
  return { W, H, map, drawing };
}
const bytes = async (b) => Array.from(new Uint8Array(typeof b.arrayBuffer === 'function' ? await b.arrayBuffer() : b));

test('the worker answers a job with the parts the page thread cuts, byte for byte', async () => {
  const { scope, answers } = workerScope();
  const f = fixture();
  // The page thread's form: the same cut with a pause between slices.
  const inThread = await scope.PRESETS.cutBody(f.map.slice(), f.drawing.slice(), f.W, f.H, async () => {});
  await scope.onmessage({ data: { W: f.W, H: f.H, map: f.map.slice(), drawing: f.drawing.slice() } });
  assert.equal(answers.length, 1);
  const [answer] = answers;
  assert.equal(answer.ok, true, answer.error);
  assert.deepEqual([answer.W, answer.H], [f.W, f.H], 'the size the parts\' boxes are in');
  // Copied out of the worker's realm before they are compared.
  assert.deepEqual(JSON.parse(JSON.stringify(answer.parts.map((c) => [c.r, c.x0, c.y0, c.bw, c.bh]))), [[0, 0, 0, 4, 6], [1, 2, 0, 6, 6]], 'head and hair, each grown by a pixel');
  assert.deepEqual(JSON.parse(JSON.stringify(answer.parts.map((c) => c.hit))), [null, null], 'a scope that cannot draw leaves the hit maps to the page');
  for (const [i, c] of answer.parts.entries()) {
    assert.deepEqual(await bytes(c.display), await bytes(inThread[i].display), `part ${c.r}: drawing`);
    assert.deepEqual(await bytes(c.mask), await bytes(inThread[i].mask), `part ${c.r}: mask`);
    const head = new DataView(new Uint8Array(c.mask).buffer);
    assert.deepEqual([head.getUint32(16), head.getUint32(20)], [c.bw, c.bh], 'the mask PNG has the part\'s size');
  }
});

test('a job the worker cannot do gets one answer with the reason', async () => {
  const f = fixture();
  const missing = '剪影图像素不全';
  const cases = [
    ['no pixels', { W: f.W, H: f.H }, missing],
    ['a map of another size', { W: f.W, H: f.H, map: f.map.subarray(4), drawing: f.drawing }, missing],
    ['no size', { W: 0, H: f.H, map: f.map, drawing: f.drawing }, missing],
    ['no message at all', undefined, missing],
    // The page then reads the pixels itself and sends them to a fresh worker.
    ['the images to read, in a scope that cannot draw', { images: { map: 'assets/body/body_full_map.png', drawing: 'assets/body/body_full.png' } }, '这个线程画不了图'],
  ];
  for (const [name, data, error] of cases) {
    const { scope, answers } = workerScope();
    await scope.onmessage({ data });
    assert.deepEqual(JSON.parse(JSON.stringify(answers)), [{ ok: false, error }], name);
  }
});
