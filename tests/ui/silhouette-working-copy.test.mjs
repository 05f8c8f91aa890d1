// The silhouette editor's working copy as tables: the group an item shows in, the order of a
// listing, what each preset action leaves behind, the change set a save sends from each item
// state, title cleaning, and the stage geometry of "回到全景", "自动整理", resizing and imports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const W = require('../../ui-pure/presets/silhouette-working-copy.js');
const U = '__unsorted';
const assets = () => [
  { id: 'head', name: '头', z: 2, x: 0.1, y: 0.1, w: 0.2, h: 0.2 },
  { id: 'hand', name: '手', z: 1, x: 0.5, y: 0.5, w: 0.2, h: 0.2 },
  { id: '__tool_hub__', name: '工具', presetTarget: false, z: 9, x: 0, y: 0, w: 0.1, h: 0.1 },
];
const preset = (id, o = {}) => ({ id, title: id, category: 'head', kind: 'prompt', locked: false, starred: false, order: null, updatedAt: 'u-' + id, preview: '', ...o });
const items = (presets, trash = []) => W.fromPayload(presets, trash, U);
const byId = (list, id) => list.find((it) => it.id === id);
const opts = (view, search = '', as = assets()) => ({ view, search, assets: as, unsortedId: U });

test('the effective group falls back to 未分类 when the asset is gone; tool assets take no presets', () => {
  const cases = [
    [{ category: 'head' }, 'head'], [{ category: U }, U], [{ category: 'gone' }, U], [{ category: '' }, U],
  ];
  for (const [it, want] of cases) assert.equal(W.effectiveGroup(it, assets(), U), want, JSON.stringify(it));
  assert.deepEqual(['head', U, '__tool_hub__', 'gone'].map((g) => W.canReceive(g, assets(), U)), [true, true, false, false]);
});

test('listings: starred first, then order, then Chinese collation; recent deletions newest first; search ignores case', () => {
  const list = items([
    preset('b', { title: '北京' }), preset('a', { title: '安徽' }), preset('o2', { title: 'z', order: 2 }), preset('o1', { title: 'y', order: 1 }),
    preset('s', { title: '上海', starred: true }), preset('elsewhere', { title: 'Alpha', category: 'hand' }),
  ], [
    { id: 't1', title: 'old', fromCategory: 'head', deletedAt: '2026-01-01T00:00:00Z' },
    { id: 't2', title: 'new', fromCategory: 'head', deletedAt: '2026-03-01T00:00:00Z' },
  ]);
  assert.deepEqual(W.listItems(list, opts('head')).map((it) => it.title), ['上海', 'y', 'z', '安徽', '北京']);
  assert.deepEqual(W.listItems(list, opts(W.TRASH_VIEW)).map((it) => it.id), ['t2', 't1']);
  assert.deepEqual(W.listItems(list, opts('head', 'ALP')).map((it) => it.id), ['elsewhere'], 'a search spans every group');
  assert.deepEqual(W.listItems(list, opts(W.TRASH_VIEW, 'OLD')).map((it) => it.id), ['t1'], 'in recent deletions it searches the trash');
  assert.deepEqual(W.listItems(list, opts(null)), []);
  const gone = assets().filter((a) => a.id !== 'head');
  assert.equal(W.listItems(list, opts(U, '', gone)).length, 5, 'a deleted asset\'s presets show under 未分类');
});

test('each action on each state leaves the item the user expects', () => {
  const list = items([preset('live'), preset('locked', { locked: true })], [{ id: 'tr', title: '旧名', fromCategory: 'hand', deletedAt: '2026-01-01T00:00:00Z' }]);
  assert.equal(W.copy(list, [byId(list, 'live'), byId(list, 'locked')]), 1, 'a locked preset is not copied');
  const first = list.find((it) => it.state === 'copy');
  assert.deepEqual([first.title, first.sourceId, first.starred, first.order], ['live 副本', 'live', false, null]);
  W.copy(list, [first]);
  const second = list.filter((it) => it.state === 'copy')[1];
  assert.equal(second.sourceId, 'live', 'a copy of a copy keeps the first source');
  assert.equal(W.remove(list, [second]), 1);
  assert.equal(list.filter((it) => it.state === 'copy').length, 1, 'a deleted copy leaves no trace');
  assert.ok(!W.presetEdits(list, assets(), U).copies.some((c) => c.title === 'live 副本 副本'));

  const tr = byId(list, 'tr');
  W.restore(list, [tr], assets(), U);
  assert.deepEqual([tr.state, tr.category], ['restoring', 'hand']);
  tr.title = '新名';
  W.remove(list, [tr]);
  assert.deepEqual([tr.state, tr.category, tr.title], ['trash', 'hand', '旧名'], 'a restoring item goes back with its old title');
  for (const [from, as] of [['gone', assets()], ['__tool_hub__', assets()]]) {
    const l = items([], [{ id: 'x', title: 'x', fromCategory: from, deletedAt: '2026-01-01T00:00:00Z' }]);
    W.restore(l, l, as, U);
    assert.equal(l[0].category, U, 'restoring into ' + from + ' lands in 未分类');
  }
  const live = byId(list, 'live');
  W.remove(list, [live]);
  assert.equal(live.state, 'deleting');
  W.restore(list, [live], assets(), U);
  assert.equal(live.state, 'live');
  assert.equal(W.purge(list, [live, tr]), 1, 'only trash entries can be purged');
  assert.equal(W.move(list, [live, byId(list, 'locked')], 'hand'), 1, 'a locked preset stays');
});

test('the change set: updates only for changed live unlocked items, with the state each item is in', () => {
  const list = items([
    preset('same'), preset('moved'), preset('renamed'), preset('blank'), preset('locked', { locked: true }), preset('del'),
  ], [{ id: 'r', title: 'r', fromCategory: 'head', deletedAt: '2026-01-01T00:00:00Z' }, { id: 'p', title: 'p', fromCategory: 'head', deletedAt: '2026-01-01T00:00:00Z' }]);
  W.move(list, [byId(list, 'moved')], 'hand');
  byId(list, 'renamed').title = '  新名  ';
  byId(list, 'blank').title = '   ';
  byId(list, 'locked').title = 'x';
  W.remove(list, [byId(list, 'del')]);
  W.restore(list, [byId(list, 'r')], assets(), U);
  W.purge(list, [byId(list, 'p')]);
  W.copy(list, [byId(list, 'same')]);
  const e = W.presetEdits(list, assets(), U);
  assert.deepEqual(e.updates, [
    { id: 'moved', expectUpdatedAt: 'u-moved', category: 'hand' },
    { id: 'renamed', expectUpdatedAt: 'u-renamed', title: '新名' },
  ]);
  assert.deepEqual(e.copies, [{ sourceId: 'same', title: 'same 副本', category: 'head' }]);
  assert.deepEqual(e.deletes, [{ id: 'del', expectUpdatedAt: 'u-del' }]);
  assert.deepEqual(e.restores, [{ id: 'r', category: 'head', title: 'r' }]);
  assert.deepEqual(e.purges, ['p']);
  assert.equal(W.pendingCount(e), 6);
  assert.equal(W.presetEdits(items([preset('a')]), assets().filter((a) => a.id !== 'head'), U).updates[0].category, U,
    'presets of a deleted asset are sent to 未分类');
});

test('titles: control characters become spaces, empty keeps the old, long ones are cut at 120', () => {
  const cases = [['  好 ', '好'], ['a\u0001b\tc', 'a b c'], ['', null], [' \u0000\u001f ', null], ['字'.repeat(130), '字'.repeat(120)]];
  for (const [input, want] of cases) assert.equal(W.cleanTitle(input), want, JSON.stringify(input));
});

test('stage geometry: 回到全景 fills 92 % centred, 自动整理 pulls back only what sticks out, resize keeps 0.02', () => {
  const as = [{ x: 0.1, y: 0.2, w: 0.2, h: 0.1 }, { x: 0.3, y: 0.2, w: 0.2, h: 0.3 }];
  W.fitAll(as);
  const x0 = Math.min(...as.map((a) => a.x)), x1 = Math.max(...as.map((a) => a.x + a.w));
  const y0 = Math.min(...as.map((a) => a.y)), y1 = Math.max(...as.map((a) => a.y + a.h));
  assert.ok(Math.abs(x1 - x0 - 0.92) < 1e-9 && y1 - y0 < 0.92, 'the limiting direction (here the width) fills 92 %');
  assert.ok(Math.abs((x0 + x1) / 2 - 0.5) < 1e-9 && Math.abs((y0 + y1) / 2 - 0.5) < 1e-9, 'centred');
  assert.ok(Math.abs(as[1].w / as[0].w - 1) < 1e-9 && Math.abs(as[1].h / as[1].w - 1.5) < 1e-9, 'proportions kept');

  const out = [{ x: -0.1, y: 0.5, w: 0.2, h: 0.2 }, { x: 0.9, y: 0.95, w: 0.2, h: 0.2 }, { x: 0.4, y: 0.4, w: 0.2, h: 0.2 }];
  assert.equal(W.autoArrange(out), 2);
  assert.deepEqual(out.map((a) => [+a.x.toFixed(6), +a.y.toFixed(6), a.w]), [[0, 0.5, 0.2], [0.8, 0.8, 0.2], [0.4, 0.4, 0.2]]);
  assert.equal(W.autoArrange(out), 0);

  const start = { w: 0.2, h: 0.1 };
  const cases = [
    [[0.1, 0.05, false], { w: 0.3, h: 0.15 }], [[-0.5, -0.5, false], { w: 0.02, h: 0.02 }],
    [[0.2, 0.0, true], { w: 0.4, h: 0.2 }], [[0.0, 0.1, true], { w: 0.4, h: 0.2 }], [[-0.3, -0.3, true], { w: 0.02, h: 0.02 }],
  ];
  for (const [[dx, dy, shift], want] of cases) {
    const got = W.resize(start, dx, dy, shift);
    assert.ok(Math.abs(got.w - want.w) < 1e-9 && Math.abs(got.h - want.h) < 1e-9, JSON.stringify([dx, dy, shift, got]));
  }
});

test('an import is 0.3 wide in the image proportions on the canvas, capped at 0.9 high, centred; its id has the set form', () => {
  const cases = [[[100, 100, 2 / 3], { w: 0.3, h: 0.2 }], [[100, 500, 1], { w: 0.18, h: 0.9 }], [[200, 100, 2], { w: 0.3, h: 0.3 }]];
  for (const [[iw, ih, aspect], want] of cases) {
    const b = W.importBox(iw, ih, aspect);
    assert.ok(Math.abs(b.w - want.w) < 1e-9 && Math.abs(b.h - want.h) < 1e-9, JSON.stringify([iw, ih, aspect, b]));
    assert.ok(Math.abs(b.x - (1 - b.w) / 2) < 1e-9 && Math.abs(b.y - (1 - b.h) / 2) < 1e-9);
  }
  const now = 1766028000000;
  assert.equal(W.newAssetId(() => 0.5, now), 'a_iiiiiii' + now.toString(36).slice(-4));
  assert.match(W.newAssetId(), /^a_[0-9a-z]{11}$/);
});
