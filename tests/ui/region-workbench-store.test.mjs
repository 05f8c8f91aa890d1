// The region store on a fake IndexedDB: image limits read from real file headers, the fixed
// record fields, the order of the list and the freeing of images no remaining run refers to.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { IDBFactory } from 'fake-indexeddb';
import { png, ihdr, pluginPng } from './lib/png.mjs';

const require = createRequire(import.meta.url);
const S = require('../../ui-pure/creative/region-workbench-store.js');

const failsWith = (message) => (e) => e.message === message && e.code === 'REGION_WORKBENCH_FAILED';
const blobOf = (buf, type = 'image/png') => new Blob([buf], { type });
const open = () => S.create('lumivander.anonymous.regions.v1', { indexedDB: new IDBFactory() });

test('images: sizes come from the header, limits on bytes and pixels, missing images', async () => {
  const store = open();
  const a = await store.put(blobOf(pluginPng(12, 7)));
  assert.match(a.id, /^region-asset-[0-9a-f-]{36}$/);
  assert.deepEqual([a.width, a.height], [12, 7]);
  const back = await store.asset(a.id);
  assert.deepEqual(Buffer.from(await back.full.arrayBuffer()), pluginPng(12, 7));
  const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 4, 0, 0, 0xff, 0xc0, 0, 11, 8, 0, 40, 0, 90, 3, 0, 0, 0, 0, 0]);
  assert.deepEqual(await S.headerSize(blobOf(jpeg, 'image/jpeg')), { width: 90, height: 40 });
  for (const [blob, message] of [
    [new Blob([]), '区域图片为空或超过 128 MB'],
    [new Blob([new Uint8Array(128 * 1024 * 1024 + 1)]), '区域图片为空或超过 128 MB'],
    [blobOf(Buffer.from('not an image at all, just words')), '区域图片为空或超过 128 MB'],
    ['text', '区域图片为空或超过 128 MB'],
    [blobOf(png([ihdr(67108865, 1)])), '区域图片超过 6400 万像素'],
  ]) await assert.rejects(store.put(blob), failsWith(message), message);
  assert.ok(await store.put(blobOf(png([ihdr(8192, 8192)]))), 'exactly 67,108,864 pixels is allowed');
  await assert.rejects(store.asset('region-asset-none'), failsWith('区域图片已丢失，请重新抓取或生成'));
});

test('a saved run holds only its own fields; list is newest first; remove frees unreferenced images', async () => {
  const store = open();
  const img = async () => (await store.put(blobOf(pluginPng(4, 4)))).id;
  const [inA, outA, inB, loose] = [await img(), await img(), await img(), await img()];
  const region = (input, outputs) => ({
    id: 'region-0', doc: { id: 3, name: 'a.psd', path: '/a.psd', width: 100, height: 80, token: 'x' },
    selection: { left: 0, top: 0, right: 100, bottom: 80, width: 100, height: 80 }, label: '1-1', status: 'done', attempts: 1,
    lastTaskId: 'region-t', error: '', inputAssetId: input, outputs, bound: true, input: new Blob(['x']),
  });
  const runA = {
    id: 'regions-a', mode: 'tiles', createdAt: 1, updatedAt: 1, presetId: 'p1', prompt: 'make it so', apiKey: 'secret', settings: { token: 't' },
    options: { tileSize: 2048, overlap: 256, maxEdge: 2048, batch: 1, inset: 0, blur: 80, gap: 24, password: 'no' },
    regions: [region(inA, [{ assetId: outA, taskId: 'region-t', width: 4, height: 4, returned: false, imgId: 'img-1', shotIndex: 0, blob: new Blob(['y']) }])],
    layout: null,
  };
  const saved = await store.save(runA);
  await new Promise((r) => setTimeout(r, 5));
  await store.save({ ...runA, id: 'regions-b', mode: 'stitch', regions: [region(inB, [])], layout: { width: 1024, height: 1024, items: [{ regionId: 'region-0', x: 0, y: 0, width: 1024, height: 819, extra: 1 }], utilization: 80, sizeRatio: 1 } });
  const [b, a] = await store.list();
  assert.deepEqual([b.id, a.id], ['regions-b', 'regions-a']);
  assert.deepEqual(a, saved);
  assert.deepEqual(Object.keys(a).sort(), ['createdAt', 'id', 'layout', 'mode', 'options', 'presetId', 'prompt', 'regions', 'updatedAt']);
  assert.deepEqual(Object.keys(a.options), ['tileSize', 'overlap', 'maxEdge', 'batch', 'inset', 'blur', 'gap']);
  assert.deepEqual(Object.keys(a.regions[0]).sort(), ['attempts', 'doc', 'error', 'id', 'inputAssetId', 'label', 'lastTaskId', 'outputs', 'selection', 'status']);
  assert.deepEqual(Object.keys(a.regions[0].doc), ['id', 'name', 'path', 'width', 'height']);
  assert.deepEqual(Object.keys(a.regions[0].outputs[0]), ['assetId', 'taskId', 'width', 'height', 'returned', 'imgId', 'shotIndex']);
  assert.deepEqual(Object.keys(b.layout.items[0]), ['regionId', 'x', 'y', 'width', 'height']);
  assert.ok(!JSON.stringify(await store.list()).includes('secret'));

  assert.deepEqual((await store.remove('regions-a')).sort(), [inA, outA, loose].sort());
  await store.asset(inB);
  await assert.rejects(store.asset(outA), failsWith('区域图片已丢失，请重新抓取或生成'));
  assert.deepEqual((await store.list()).map((r) => r.id), ['regions-b']);
});
