// The region engine: axis pieces and plans, the mask feather, the stitch sheet layout (its
// determinism and its geometry), the crop of a returned sheet, the groups to run and restoring.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const C = require('../../ui-pure/creative/region-workbench-core.js');

const failsWith = (message) => (e) => e.message === message && e.code === 'REGION_WORKBENCH_FAILED';
const doc = (id, width, height, name = 'd' + id) => ({ id, name, path: '/p/' + name, width, height });
const sel = (w, h) => ({ left: 0, top: 0, right: w, bottom: h, width: w, height: h });

test('axis pieces, clamping of the last piece, one piece for a short axis, the piece limit', () => {
  for (const [total, size, overlap, starts] of [
    [5000, 2048, 256, [0, 1792, 2952]],
    [2048, 2048, 0, [0]],
    [100, 2048, 256, [0]],
    [4096, 2048, 0, [0, 2048]],
  ]) {
    const pieces = C.axis(total, size, overlap);
    assert.deepEqual(pieces.map((p) => p.start), starts, `${total}/${size}/${overlap}`);
    assert.equal(pieces.at(-1).end, total);
    if (total <= size) assert.deepEqual(pieces, [{ start: 0, end: total }]);
  }
  assert.throws(() => C.axis(65, 1, 0), failsWith('分块超过 64 块，请增大分块尺寸或减少重叠'));
  assert.equal(C.axis(64, 1, 0).length, 64);
  for (const args of [[0, 10, 0], [10, 10, 10], [10, 1.5, 0], [300001, 10, 0]]) assert.throws(() => C.axis(...args), (e) => e.code === 'REGION_WORKBENCH_FAILED' && /必须为 .* 的整数$/.test(e.message), args.join('/'));
});

test('plans: partition squares, tiles across documents in row order, and refusals', () => {
  const p = C.plan('partition', [doc(7, 3000, 2000)], {});
  assert.deepEqual(p.map((r) => [r.id, r.label, r.selection.left, r.selection.width, r.selection.height]), [['region-0', '1-1', 0, 2000, 2000], ['region-1', '1-2', 1000, 2000, 2000]]);
  assert.deepEqual([p[0].doc, p[0].status, p[0].attempts, p[0].outputs], [doc(7, 3000, 2000), 'pending', 0, []]);
  assert.deepEqual(C.plan('partition', [doc(1, 6000, 4000)], {}).map((r) => r.selection.left), [0, 2000]);
  const t = C.plan('tiles', [doc(1, 3000, 3000), doc(2, 1000, 500)], { tileSize: 2048, overlap: 256 });
  assert.deepEqual(t.map((r) => [r.doc.id, r.label, r.selection.left, r.selection.top]), [[1, '1-1', 0, 0], [1, '1-2', 952, 0], [1, '2-1', 0, 952], [1, '2-2', 952, 952], [2, '1-1', 0, 0]]);
  assert.deepEqual(t[4].selection, { left: 0, top: 0, right: 1000, bottom: 500, width: 1000, height: 500 });
  for (const [mode, docs, opts, message] of [
    ['partition', [], {}, '请先勾选 Photoshop 文档'],
    ['partition', [{ name: 'x', width: 10, height: 10 }], {}, '文档缺少来源编号'],
    ['tiles', [doc(1, 9000, 9000), doc(2, 9000, 9000)], { tileSize: 1024, overlap: 0 }, '本次区域超过 64 块，请减少文档或增大分块尺寸'],
    ['tiles', [doc(1, 100, 100)], { tileSize: 64, overlap: 0 }, '分块大小必须为 128 至 4096 的整数'],
  ]) assert.throws(() => C.plan(mode, docs, opts), failsWith(message), message);
});

test('feather bounds and percentages', () => {
  const r = { selection: sel(400, 200) };
  assert.deepEqual(C.feather(r, 0, 0), { enabled: false, shrinkPercent: 0, blurPercent: 0 });
  assert.deepEqual(C.feather(r, 99, 100), { enabled: true, shrinkPercent: 49.5, blurPercent: 50 });
  assert.throws(() => C.feather(r, 100, 0), failsWith('蒙版内收必须为 0 至 99 的整数'));
  assert.throws(() => C.feather(r, 0, 101), failsWith('蒙版羽化必须为 0 至 100 的整数'));
});

test('stitch layout is deterministic, gapless and keeps every ratio', () => {
  const shapes = [[1200, 800], [500, 1500], [900, 900], [3000, 700], [640, 480], [200, 900], [1000, 1000]];
  const regions = shapes.map(([w, h], i) => ({ id: 'region-' + i, selection: sel(w, h) }));
  const a = C.stitchLayout(regions, 2048);
  assert.deepEqual(C.stitchLayout(regions.map((r) => ({ ...r })), 2048), a);
  assert.equal(a.items.length, regions.length);
  assert.deepEqual(a.items.map((i) => i.regionId).sort(), regions.map((r) => r.id).sort());
  const grid = new Uint8Array(2048 * 2048);
  let area = 0;
  let box = [Infinity, Infinity, 0, 0];
  for (const it of a.items) {
    const [w, h] = shapes[Number(it.regionId.split('-')[1])];
    // Each edge is rounded on its own, so a side may be off by one pixel at most.
    assert.ok(Math.abs(it.width / it.height - w / h) <= (w / h) * (1 / it.width + 1 / it.height) + 1e-9, it.regionId);
    for (let y = it.y; y < it.y + it.height; y++) for (let x = it.x; x < it.x + it.width; x++) { assert.equal(grid[y * 2048 + x]++, 0, 'overlap at ' + x + ',' + y); }
    area += it.width * it.height;
    box = [Math.min(box[0], it.x), Math.min(box[1], it.y), Math.max(box[2], it.x + it.width), Math.max(box[3], it.y + it.height)];
  }
  // No gaps: the items fill their bounding box exactly, and that box touches two opposite edges.
  assert.equal(area, (box[2] - box[0]) * (box[3] - box[1]));
  assert.ok((box[0] === 0 && box[2] === 2048) || (box[1] === 0 && box[3] === 2048), JSON.stringify(box));
  assert.equal(a.utilization, Math.round((1000 * area) / 2048 ** 2) / 10);
  const areas = a.items.map((i) => i.width * i.height);
  assert.equal(a.sizeRatio, Math.round((100 * Math.max(...areas)) / Math.min(...areas)) / 100);
  const one = C.stitchLayout([{ id: 'r', selection: sel(2000, 1000) }], 1024);
  assert.deepEqual(one.items, [{ regionId: 'r', x: 0, y: 256, width: 1024, height: 512 }]);
  assert.equal(one.utilization, 50);
});

test('stitch layout refusals', () => {
  const many = (n, w = 100, h = 100) => Array.from({ length: n }, (_, i) => ({ id: 'r' + i, selection: sel(w, h) }));
  for (const [regions, side, message] of [
    [[], 1024, '拼图需要 1 至 32 个区域'],
    [many(33), 4096, '拼图需要 1 至 32 个区域'],
    [[{ id: 'a', selection: sel(100, 100) }, { id: 'b', selection: sel(20000, 100) }], 1024, '拼接后部分区域不足 32 像素，请减少区域数量或提高出图分辨率'],
    [many(1), 100, '拼图边长必须为 256 至 8192 的整数'],
  ]) assert.throws(() => C.stitchLayout(regions, side), failsWith(message), message);
});

test('result crop scales each edge to the returned size', () => {
  const layout = { width: 2048, height: 2048 };
  assert.deepEqual(C.resultCrop({ x: 100, y: 200, width: 600, height: 400 }, layout, 1024, 1024), { left: 50, top: 100, width: 300, height: 200 });
  assert.deepEqual(C.resultCrop({ x: 101, y: 0, width: 3, height: 2048 }, layout, 1024, 512), { left: 51, top: 0, width: 1, height: 512 });
});

test('jobs: statuses to run, retries, and one group for stitch', () => {
  const statuses = ['pending', 'running', 'done', 'partial', 'failed', 'interrupted'];
  const run = (mode) => ({ mode, regions: statuses.map((status, i) => ({ id: 'r' + i, status })) });
  const ids = (groups) => groups.map((g) => g.map((r) => r.status));
  assert.deepEqual(ids(C.jobs(run('tiles'), false)), [['pending'], ['partial'], ['failed'], ['interrupted']]);
  assert.deepEqual(ids(C.jobs(run('partition'), true)), [['partial'], ['failed'], ['interrupted']]);
  assert.deepEqual(ids(C.jobs(run('stitch'), false)), [statuses]);
  assert.deepEqual(C.jobs({ mode: 'stitch', regions: [{ status: 'done' }, { status: 'running' }] }, false), []);
  assert.deepEqual(C.jobs({ mode: 'stitch', regions: [{ status: 'pending' }] }, true), []);
});

test('restore unbinds every region, interrupts running ones and refuses broken records', () => {
  const region = { id: 'region-0', doc: doc(1, 100, 100), selection: sel(100, 100), status: 'running', outputs: [{ assetId: 'a' }] };
  const r = C.restore({ id: 'regions-x', mode: 'tiles', regions: [region, { ...region, id: 'region-1', status: 'done' }], layout: { width: 1 } });
  assert.deepEqual(r.regions.map((g) => [g.status, g.error, g.bound]), [['interrupted', '上次运行已中断，请确认后重试', false], ['done', undefined, false]]);
  assert.equal(r.layout, null);
  assert.equal(region.status, 'running');
  for (const [record, message] of [
    [null, '区域记录无效'],
    [{ mode: 'other', regions: [] }, '区域记录无效'],
    [{ mode: 'tiles', regions: Array(65).fill(region) }, '区域记录无效'],
    [{ mode: 'stitch', regions: Array(33).fill(region) }, '区域记录无效'],
    [{ mode: 'tiles', regions: [{ ...region, selection: { left: 0 } }] }, '区域记录缺少坐标'],
    [{ mode: 'tiles', regions: [{ ...region, doc: undefined }] }, '区域记录缺少坐标'],
    [{ mode: 'tiles', regions: [{ ...region, doc: doc(1, 0, 10) }] }, '区域记录无效'],
  ]) assert.throws(() => C.restore(record), failsWith(message), message);
});
