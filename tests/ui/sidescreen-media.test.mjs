// K4SideScreenMedia over an in-memory IndexedDB: what is stored, the slide limit, failures inside a
// batch, the object URLs and blurred copies it owns, and the store's failure texts. Decoding and
// JPEG encoding are stand-ins that report sizes, so every size the module chooses is visible.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { IDBFactory } from 'fake-indexeddb';
import { loadScripts } from './lib/pure.mjs';

function world({ indexedDB = new IDBFactory(), storage } = {}) {
  const live = new Set();
  const made = [];
  const state = { closed: 0, draws: [], encodeFails: false, n: 0 };
  class OffscreenCanvas {
    constructor(w, h) { this.width = w; this.height = h; this.ctx = { filter: 'none', drawImage: (...a) => state.draws.push({ w, h, filter: this.ctx.filter, at: a.slice(1) }) }; }
    getContext() { return this.ctx; }
    async convertToBlob({ type, quality }) {
      if (state.encodeFails) throw new Error('encoder');
      return new Blob([`img:${this.width}x${this.height}`], { type: type + ';q=' + quality });
    }
  }
  const ctx = loadScripts(['capture/sidescreen-media.js'], {
    indexedDB, OffscreenCanvas, Blob, LUMIVANDER_STORAGE: storage,
    URL: { createObjectURL: (b) => { const u = 'blob:' + (++state.n); live.add(u); made.push(b); return u; }, revokeObjectURL: (u) => live.delete(u) },
    createImageBitmap: async (blob) => {
      const m = /^img:(\d+)x(\d+)$/.exec(await blob.text());
      if (!m) throw new Error('not decodable');
      return { width: +m[1], height: +m[2], close: () => { state.closed += 1; } };
    },
  });
  return { M: ctx.K4SideScreenMedia, live, made, state };
}
const pic = (w, h, name = `p${w}.png`, type = 'image/png') => Object.assign(new Blob([`img:${w}x${h}`], { type }), { name });

test('stored pictures are bounded JPEGs, never enlarged', async () => {
  const { M, state } = world();
  const cases = [
    ['large background', pic(8000, 4000), 'bg', [3840, 1920]],
    ['large slide', pic(4000, 8000), 'slide', [1280, 2560]],
    ['small picture keeps its size', pic(300, 200), 'slide', [300, 200]],
    ['thin picture keeps a pixel', pic(100000, 1), 'bg', [3840, 1]],
  ];
  for (const [name, file, kind, [w, h]] of cases) {
    const id = await M.put(file, kind);
    assert.match(id, new RegExp(`^${kind}-[0-9a-z]+$`), name);
    const row = await M.get(id);
    assert.deepEqual([row.kind, row.w, row.h], [kind, w, h], name);
    assert.equal(await row.blob.text(), `img:${w}x${h}`, name);
    assert.equal(row.blob.type, 'image/jpeg;q=0.88', name);
  }
  assert.equal(state.closed, cases.length, 'every decoded bitmap is released');
  const long = await M.get(await M.put(pic(10, 10, 'n'.repeat(100) + '.png'), 'bg'));
  assert.equal(long.name.length, 80);
  await assert.rejects(M.put(new Blob(['x'], { type: 'text/plain' }), 'bg'), { message: '只认图片文件（JPG / PNG / WebP 这些）' });
  await assert.rejects(M.put(null, 'bg'), { message: '只认图片文件（JPG / PNG / WebP 这些）' });
  state.encodeFails = true;
  const before = (await M.list('bg')).length;
  await assert.rejects(M.put(pic(10, 10), 'bg'), { message: '图片压缩失败' });
  assert.equal((await M.list('bg')).length, before, 'nothing is stored when encoding fails');
  assert.equal(state.closed, cases.length + 2);
});

test('adding slides keeps images only, survives a corrupt one and stops at the limit', async () => {
  const { M } = world();
  const progress = [];
  const files = [pic(10, 10, 'a.jpg', 'image/JPEG'), new Blob(['hi'], { type: 'text/plain' }), new Blob(['broken'], { type: 'image/png' }),
    pic(20, 20, 'b.webp', 'image/webp'), pic(30, 30, 'c.svg', 'image/svg+xml'), pic(40, 40, 'd.avif', 'image/avif')];
  const r = await M.addSlides(files, (done, of) => progress.push([done, of]));
  assert.deepEqual({ ...r }, { added: 3, failed: 1, skipped: 0, total: 4, max: 120 });
  assert.deepEqual(progress, [[1, 4], [2, 4], [3, 4], [4, 4]]);
  assert.deepEqual((await M.list('slide')).map((s) => s.name), ['a.jpg', 'b.webp', 'd.avif'], 'oldest first');

  const many = Array.from({ length: 300 }, (_, i) => pic(5, 5, `s${i}.png`));
  const big = await M.addSlides(many);
  assert.deepEqual({ ...big }, { added: 117, failed: 0, skipped: 183, total: 300, max: 120 });
  assert.equal((await M.list('slide')).length, M.MAX_SLIDES);
  const full = await M.addSlides([pic(5, 5)]);
  assert.deepEqual([full.added, full.skipped], [0, 1]);
  assert.equal((await M.list('bg')).length, 0, 'slides are not backgrounds');
});

test('object URLs and blurred copies are owned and revoked with their picture', async () => {
  const { M, live, state } = world();
  const bg = await M.put(pic(1600, 900), 'bg');
  const other = await M.put(pic(900, 1600), 'bg');
  const slide = await M.put(pic(10, 10), 'slide');
  const u = await M.url(bg);
  assert.equal(await M.url(bg), u, 'one URL per picture');
  assert.equal(await M.url('missing'), '');
  assert.equal(await M.blurredUrl(bg, 0, 1920, 1080), u, 'no blur is the plain picture');

  state.draws.length = 0;
  const b1 = await M.blurredUrl(bg, 18.4, 1920, 1080);
  assert.equal(state.draws.length, 1);
  const d = state.draws[0];
  assert.deepEqual([d.w, d.h, d.filter], [480, 270, 'blur(4.5px)']);
  // Covering the canvas and 9 px larger on each side, centred.
  assert.deepEqual(d.at, [-9, -9, 498, 288]);
  assert.equal(await M.blurredUrl(bg, 18, 1920, 1080), b1, 'the same request is not drawn again');
  assert.equal(state.draws.length, 1);
  const small = await M.blurredUrl(bg, 2, 100, 100);
  assert.equal(state.draws.at(-1).w, 64, 'at least 64 px');
  assert.equal(state.draws.at(-1).filter, 'blur(1px)');
  assert.ok(!live.has(b1) && live.has(small), 'only the newest blurred copy is kept');
  assert.equal(await M.blurredUrl('missing', 5, 800, 600), '');

  await M.remove(bg);
  assert.ok(!live.has(u) && !live.has(small), 'removing revokes the URL and the blurred copy');
  assert.equal(await M.get(bg), null);
  assert.equal(await M.url(bg), '');
  const o = await M.url(other);
  M.forget(other);
  assert.ok(!live.has(o));
  assert.notEqual(await M.url(other), o, 'a forgotten picture gets a fresh URL');

  const kept = await M.url(slide);
  await M.clear('bg');
  assert.deepEqual(await M.list('bg'), []);
  assert.equal((await M.list('slide')).length, 1);
  assert.ok(live.has(kept));
  const again = await M.put(pic(1600, 900), 'bg');
  state.draws.length = 0;
  await M.blurredUrl(again, 18, 1920, 1080);
  assert.equal(state.draws.length, 1);
});

test('the store is named per machine and its failures carry their texts', async () => {
  const opened = [];
  const real = new IDBFactory();
  let failures = 1;
  const flaky = {
    open(name, v) {
      opened.push(name);
      if (failures-- > 0) { const req = {}; setTimeout(() => req.onerror && req.onerror()); return req; }
      return real.open(name, v);
    },
  };
  const { M } = world({ indexedDB: flaky, storage: { localDbName: (n) => 'local~p-1.' + n } });
  await assert.rejects(M.list('bg'), { message: '打开本机图片仓库失败' });
  assert.deepEqual(await M.list('bg'), [], 'the next call opens again');
  assert.deepEqual(opened, ['local~p-1.sidescreen', 'local~p-1.sidescreen']);

  const bare = world({ indexedDB: null });
  await assert.rejects(bare.M.list('slide'), { message: '这台电脑的网页存储用不了，背景图和轮播图存不下' });
  const names = [];
  const plain = world({ indexedDB: { open: (n, v) => { names.push(n); return real.open(n, v); } } });
  await plain.M.list('bg');
  assert.deepEqual(names, ['k4.sidescreen']);
});
