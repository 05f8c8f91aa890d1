// K4FreeLayoutCore: the stored free layout's checks, the version 1 regrouping, keeping piles
// on their monitor, piles, and the snap targets of a drag.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const Core = require('../../ui-pure/layout/free-layout-core.js');

const card = (id, x, y, z, over = {}) => ({ id: 'card:' + id, kind: 'card', cardId: id, x, y, width: 300, height: 400, z, ...over });
const specials = (z = 50) => [
  { id: 'tasks', kind: 'tasks', x: 900, y: 10, width: 300, height: 150, z },
  { id: 'errors', kind: 'errors', x: 900, y: 200, width: 300, height: 100, z: z + 1 },
];
const record = (units, version = 2) => ({ schema: Core.SCHEMA, version, units: [...units, ...specials()] });
const byId = (r) => Object.fromEntries(r.units.map((u) => [u.id, u]));

test('refusals carry the text the user sees', () => {
  const cases = [
    ['wrong schema', { schema: 'x', version: 2, units: [] }, '自由布局数据格式或版本无效'],
    ['version 3', { schema: Core.SCHEMA, version: 3, units: [] }, '自由布局数据格式或版本无效'],
    ['units not a list', { schema: Core.SCHEMA, version: 2, units: {} }, '自由布局数据格式或版本无效'],
    ['unknown unit', record([card('a', 0, 0, 0), { id: 'mystery', kind: 'mystery', x: 0, y: 0, width: 1, height: 1, z: 1 }]), '自由布局单元编号无效或重复'],
    ['repeated id', record([card('a', 0, 0, 0), card('a', 5, 5, 1)]), '自由布局单元编号无效或重复'],
    ['bad card id', record([card('-a', 0, 0, 0)]), '自由布局单元编号无效或重复'],
    ['kind mismatch', record([card('a', 0, 0, 0, { kind: 'tasks' })]), '自由布局单元类型与编号不匹配'],
    ['cardId mismatch', record([card('a', 0, 0, 0, { cardId: 'b' })]), '自由布局单元类型与编号不匹配'],
    ['NaN x', record([card('a', NaN, 0, 0)]), '自由布局坐标、尺寸或层级无效'],
    ['string z', record([card('a', 0, 0, '1')]), '自由布局坐标、尺寸或层级无效'],
    ['far away', record([card('a', 100001, 0, 0)]), '自由布局位置或尺寸超出范围'],
    ['zero width', record([card('a', 0, 0, 0, { width: 0 })]), '自由布局位置或尺寸超出范围'],
    ['fractional z', record([card('a', 0, 0, 0.5)]), '自由布局位置或尺寸超出范围'],
    ['bad group', record([card('a', 0, 0, 0, { groupId: ':x' })]), '自由布局卡组编号无效'],
    ['no cards', record([]), '自由布局缺少卡片或堆的位置单元'],
    ['no error pile', { schema: Core.SCHEMA, version: 2, units: [card('a', 0, 0, 0), specials()[0]] }, '自由布局缺少卡片或堆的位置单元'],
  ];
  for (const [name, input, message] of cases) assert.throws(() => Core.normalize(input), { message }, name);
  assert.throws(() => Core.cardUnitId('a b'), { message: '无法识别的主卡编号' });
});

test('normalize drops foreign fields, orders by z then id and closes the gaps', () => {
  const input = record([card('b', 0, 0, 9, { extra: 1 }), card('a', 0, 0, 9), card('c', 0, 0, 5)]);
  input.units[3].z = 70;
  input.units[4].z = 80;
  const frozen = JSON.stringify(input);
  const out = Core.normalize(input);
  assert.equal(JSON.stringify(input), frozen, 'the argument is untouched');
  assert.deepEqual(out.units.map((u) => [u.id, u.z]), [['card:c', 0], ['card:a', 1], ['card:b', 2], ['tasks', 3], ['errors', 4]]);
  assert.equal(out.units[2].extra, undefined);
  assert.equal(out.units[1].groupId, 'card:a', 'a lone card is its own pile');
  assert.equal(out.version, 2);
});

test('a version 1 record regroups columns of touching cards into piles', () => {
  const out = Core.normalize(record([card('z1', 100, 0, 0), card('a2', 105, 300, 1), card('m3', 300, 0, 2)], 1));
  const u = byId(out);
  assert.equal(u['card:z1'].groupId, 'pile:card:a2');
  assert.equal(u['card:a2'].groupId, 'pile:card:a2');
  assert.equal(u['card:m3'].groupId, 'card:m3');
  // Version 2 trusts the stored piles.
  assert.equal(byId(Core.normalize(record([card('z1', 100, 0, 0), card('a2', 105, 300, 1)])))['card:z1'].groupId, 'card:z1');
});

test('the default layout stacks the cards diagonally with the two piles beside them', () => {
  const d = Core.createDefault();
  assert.equal(d.units.length, 14);
  const u = byId(d);
  assert.deepEqual([u['card:presets'].x, u['card:presets'].y, u['card:presets'].width], [54, 54, 420]);
  assert.deepEqual([u.tasks.x, u.tasks.y, u.tasks.width, u.tasks.height], [294, 24, 300, 150]);
  assert.deepEqual([u.errors.y, u.errors.height], [54, 100]);
  const custom = byId(Core.createDefault({ stack: { width: 200, height: 90 }, errors: { height: 40 } }));
  assert.deepEqual([custom.tasks.width, custom.tasks.height, custom.errors.width, custom.errors.height], [200, 90, 200, 40]);
});

test('clampRect pins what is too large to the left and top edge', () => {
  const vp = { x: 8, y: 0, width: 300, height: 600 };
  for (const x of [-500, 8, 50, 9000]) assert.equal(Core.clampRect({ x, y: 10, width: 500, height: 100 }, vp).x, 8);
  assert.deepEqual(Core.clampRect({ x: 1000, y: -20, width: 100, height: 100 }, vp), { x: 208, y: 0, width: 100, height: 100 });
  assert.equal(Core.clampRect({ x: NaN, y: 5, width: 10, height: 10 }, vp).x, 8);
  assert.throws(() => Core.clampRect(null, vp), { message: '位置夹取需要单元与可视区' });
  assert.throws(() => Core.clampRect({ x: 0, y: 0, width: 10, height: 10 }, { width: 0, height: 5 }), { message: '可视区尺寸无效' });
  assert.throws(() => Core.clampRect({ x: 0, y: 0, width: -1, height: 10 }, vp), { message: '卡片尺寸无效' });
});

test('pickViewport takes the largest overlap, else the monitor nearest the centre', () => {
  const left = { x: 0, y: 0, width: 1000, height: 800 };
  const right = { x: 1100, y: 0, width: 1000, height: 400 };
  assert.equal(Core.pickViewport({ x: 950, y: 0, width: 300, height: 100 }, [left, right], null), right);
  // In the gap, below the shorter monitor's bottom: the taller one is nearer.
  assert.equal(Core.pickViewport({ x: 1020, y: 500, width: 60, height: 60 }, [left, right], null), left);
  assert.equal(Core.pickViewport({ x: 0, y: 0, width: 1, height: 1 }, [], 'fb'), 'fb');
});

test('pile steps shrink to the space the monitor leaves; deep members share the fourth step', () => {
  const six = ['a', 'b', 'c', 'd', 'e', 'f'];
  const base = record(six.map((id, i) => card(id, 0, 0, i)));
  for (const [spare, step] of [[120, 34], [60, 20]]) {
    const vp = { x: 0, y: 0, width: 2000, height: 400 + spare };
    const out = byId(Core.arrangePile(base, six.map((id) => 'card:' + id), { x: 10, y: 0 }, vp));
    assert.deepEqual(six.map((id) => out['card:' + id].y), [0, step, 2 * step, 3 * step, 3 * step, 3 * step], `spare ${spare}`);
    assert.ok(six.every((id) => out['card:' + id].groupId === 'pile:card:a'));
    assert.equal(out['card:a'].z, 7, 'the first member is on top');
  }
  assert.throws(() => Core.arrangePile(base, ['card:a', 'card:a'], { x: 0, y: 0 }, null), { message: '主卡堆成员无效' });
  assert.throws(() => Core.arrangePile(base, ['tasks'], { x: 0, y: 0 }, null), { message: '主卡堆成员无效' });
});

test('clampLayout leaves a pile that fits alone, even after its z order changed', () => {
  const vp = { x: 0, y: 0, width: 1600, height: 1000 };
  const piled = Core.arrangePile(record([card('a', 0, 0, 0), card('b', 0, 0, 1), card('c', 0, 0, 2)]), ['card:a', 'card:b', 'card:c'],
    { x: 100, y: 100 }, vp);
  const before = byId(piled);
  const raised = Core.raise(piled, 'card:c');
  const after = byId(Core.clampLayout(raised, vp));
  for (const id of ['card:a', 'card:b', 'card:c']) assert.deepEqual([after[id].x, after[id].y], [before[id].x, before[id].y]);
  // Off screen it comes back as a whole, in its order from the top.
  const off = byId(Core.clampLayout(piled, { x: 0, y: 0, width: 300, height: 500 }));
  assert.deepEqual(['card:a', 'card:b', 'card:c'].map((id) => [off[id].x, off[id].y]), [[0, 32], [0, 66], [0, 100]]);
});

test('clampLayout puts each pile on its own monitor and honours folded heights', () => {
  const monitors = [{ x: 0, y: 0, width: 1000, height: 800 }, { x: 1000, y: 0, width: 1000, height: 600 }];
  const r = record([card('a', 1900, 500, 0)]);
  r.units[1].x = -50;
  const out = byId(Core.clampLayout(r, monitors[0], {}, monitors));
  assert.deepEqual([out['card:a'].x, out['card:a'].y], [1700, 200]);
  assert.equal(out.tasks.x, 0);
  const folded = byId(Core.clampLayout(r, monitors[0], { 'card:a': 40 }, monitors));
  assert.deepEqual([folded['card:a'].x, folded['card:a'].y], [1700, 500], 'a folded pile only needs its strip');
});

test('reorder and raise keep every unit exactly once', () => {
  const r = record([card('a', 0, 0, 0), card('b', 0, 0, 1)]);
  assert.deepEqual(Core.raise(r, 'card:a').units.map((u) => u.id), ['card:b', 'tasks', 'errors', 'card:a']);
  assert.throws(() => Core.reorder(r, ['card:a', 'card:b', 'tasks']), { message: '自由布局层级顺序必须包含全部单元且不能重复' });
  assert.throws(() => Core.reorder(r, ['card:a', 'card:a', 'tasks', 'errors']), { message: '自由布局层级顺序必须包含全部单元且不能重复' });
  assert.throws(() => Core.raise(r, 'card:zz'), { message: '无法提升不存在的自由布局单元' });
  assert.deepEqual(Core.pileIds(r, 'tasks'), []);
});

test('snapCandidate: within 36 by 80 of a card, nearest by 2dx + dy, ties to the higher card', () => {
  const r = record([card('a', 100, 100, 0), card('b', 100, 100, 1), card('m', 500, 500, 2)]);
  assert.deepEqual(Core.snapCandidate(r, 'card:m', { x: 130, y: 170 }), { id: 'card:b', x: 100, y: 100, distance: 130, z: 1 });
  assert.equal(Core.snapCandidate(r, 'card:m', { x: 137, y: 100 }), null);
  assert.equal(Core.snapCandidate(r, 'card:m', { x: 100, y: 181 }), null);
  assert.equal(Core.snapCandidate(r, 'card:m', { x: 100, y: 100 }, ['card:b']).id, 'card:a');
});

test('alignSnap aligns edges within the threshold and draws guides across both rectangles', () => {
  const other = { x: 100, y: 100, width: 200, height: 300 };
  const lefts = Core.alignSnap({ x: 106, y: 450, width: 200, height: 100 }, [other]);
  assert.equal(lefts.x, 100);
  assert.equal(lefts.snappedX, true);
  assert.deepEqual(lefts.guides[0], { x: 100, y1: 100, y2: 550 });
  const beside = Core.alignSnap({ x: 320, y: 95, width: 100, height: 100 }, [other]);
  assert.equal(beside.x, 316, 'the gap of 16 to the right');
  assert.equal(beside.y, 100);
  assert.deepEqual(beside.guides, [{ y: 100, x1: 100, x2: 416 }]);
  const far = Core.alignSnap({ x: 1000, y: 1000, width: 10, height: 10 }, [other]);
  assert.deepEqual(far, { x: 1000, y: 1000, snappedX: false, snappedY: false, guides: [] });
  assert.equal(Core.alignSnap({ x: 111, y: 450, width: 200, height: 100 }, [other]).snappedX, false, '11 is beyond the threshold');
});

test('storageDescriptor needs a working namer', () => {
  assert.deepEqual(Core.storageDescriptor({ namespaceId: () => 'ns', dbName: (n) => 'db.' + n }),
    { namespaceId: 'ns', databaseName: 'db.presets', recordKey: 'free-mode.v1' });
  assert.throws(() => Core.storageDescriptor({}), { message: '缺少账号隔离存储接口' });
  assert.throws(() => Core.storageDescriptor({ namespaceId: () => '', dbName: () => 'x' }), { message: '账号隔离存储上下文无效' });
});
