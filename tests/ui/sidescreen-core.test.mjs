// K4SideScreenCore: the grid, the split tree and its editing, the automatic arrangement, the
// monitor key and the repair of stored layouts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const C = require('../../ui-pure/capture/sidescreen-core.js');

const L = (t) => ({ t });
const H = (a, b, r = 0.5) => ({ d: 'h', r, a, b });
const V = (a, b, r = 0.5) => ({ d: 'v', r, a, b });
const G1080 = C.grid(1920, 1080);

// Every cell of the grid belongs to exactly one tile.
function assertTiles(tree, g) {
  const owner = new Map();
  for (const r of C.rects(tree, g)) {
    assert.ok(r.cw >= 1 && r.ch >= 1, `${r.id} has a region of ${r.cw} × ${r.ch}`);
    for (let x = r.cx; x < r.cx + r.cw; x++) {
      for (let y = r.cy; y < r.cy + r.ch; y++) {
        assert.ok(!owner.has(x + ',' + y), `${r.id} overlaps ${owner.get(x + ',' + y)}`);
        owner.set(x + ',' + y, r.id);
      }
    }
  }
  assert.equal(owner.size, g.cols * g.rows, 'the grid is fully covered');
}

test('the grid a screen is cut into', () => {
  const cases = [
    ['full HD', [1920, 1080], { cols: 15, rows: 8, width: 1920, height: 1080, top: 56, aspect: 'landscape' }],
    ['too small works on 200 × 200', [100, 100], { cols: 4, rows: 4, width: 200, height: 200 }],
    ['4K', [3840, 2160], { cols: 29, rows: 16 }],
    ['non-numbers count as 0', ['1920', null], { width: 200, height: 200, cols: 4, rows: 4 }],
    ['no header', [1920, 1080, { header: false }], { top: 12, header: 0, rows: 8 }],
    ['own header height', [1920, 1080, { headerH: 200 }], { top: 212, header: 200, rows: 7 }],
    ['portrait', [1080, 1920], { cols: 8, rows: 14, aspect: 'portrait' }],
  ];
  for (const [name, args, want] of cases) {
    const g = C.grid(...args);
    for (const [k, v] of Object.entries(want)) assert.equal(g[k], v, `${name}: ${k}`);
    // The cells and gaps add up to the inner area exactly.
    assert.ok(Math.abs(g.cols * g.cellW + (g.cols - 1) * g.gap - (g.width - 2 * C.PAD)) < 1e-9, name);
    assert.ok(g.cellW > 0 && g.cellH > 0, name);
  }
  assert.ok(C.grid(400, 400, { headerH: 5000 }).cellH > 0, 'a header taller than the window does not turn cells inside out');
  const aspects = [[0, 100, 'landscape'], [3440, 1440, 'ultrawide'], [2000, 1000, 'ultrawide'], [1000, 1200, 'portrait'],
    [1200, 1000, 'square'], [1450, 1000, 'landscape'], [1920, 1080, 'landscape']];
  for (const [w, h, want] of aspects) assert.equal(C.aspectKind(w, h), want, `${w} × ${h}`);
});

test('catalogue, minimum cells and usage weights', () => {
  assert.equal(C.TILE_IDS.length, 17);
  assert.equal(C.TILE_IDS[0], 'card:generation');
  assert.ok(Object.isFrozen(C.TILE_DEFS) && Object.isFrozen(C.TILE_DEFS[0]));
  assert.equal(C.def('nope'), null);
  assert.deepEqual(C.minCells('card:generation', G1080), { w: 4, h: 3 });
  assert.deepEqual(C.minCells('unknown', G1080), C.minCells('unknown-too', G1080), 'unknown ids share one fallback');
  assert.deepEqual(C.minCells('card:generation', C.grid(200, 200)), { w: 4, h: 4 }, 'never more than the grid');
  const w = C.weightsFrom({ 'card:generation': { opens: Math.E - 1, seconds: -5, clicks: 'x' }, 'card:presets': { clicks: Math.E - 1 } });
  assert.ok(Math.abs(w['card:generation'] - 12) < 1e-9);
  assert.ok(Math.abs(w['face:generation'] - 11.5) < 1e-9, 'a face counts its card\'s usage');
  assert.ok(Math.abs(w['face:presets'] - 9) < 1e-9);
  assert.equal(C.weightsFrom(null)['card:debug'], 0.5);
});

test('the automatic arrangement covers the screen and docks only what does not fit', () => {
  for (const [w, h] of [[1920, 1080], [3840, 2160], [1080, 1920], [3440, 1440], [1280, 720]]) {
    const g = C.grid(w, h);
    const { tree, dock } = C.autoTree(null, null, g);
    assertTiles(tree, g);
    assert.deepEqual(C.cramped(tree, g), [], `${w} × ${h}`);
    assert.ok(C.fits(tree, g));
    assert.deepEqual([...C.leaves(tree), ...dock].sort(), [...C.TILE_IDS].sort(), 'nothing lost');
  }
  // Heavy usage pulls a light tile in; the dock stays in weight order.
  const g = G1080;
  const plain = C.autoTree(null, null, g);
  assert.ok(plain.dock.includes('card:debug'));
  const used = C.autoTree(null, { ...C.weightsFrom({}), 'card:debug': 50 }, g);
  assert.ok(C.leaves(used.tree).includes('card:debug'));
  assert.deepEqual(plain.dock, C.TILE_IDS.filter((id) => plain.dock.includes(id)), 'ties and bases keep catalogue order');
  // A screen too small for a second tile: the heaviest fills it, everything else waits in the dock.
  const tiny = C.autoTree(null, null, C.grid(100, 100));
  assert.deepEqual(tiny.tree, L('card:generation'));
  assert.deepEqual(tiny.dock, C.TILE_IDS.slice(1));
  assert.deepEqual(C.autoTree(['nope', 'tasks', 'tasks'], {}, g).tree, L('tasks'), 'unknown and repeated ids are skipped');
  assert.deepEqual(C.autoTree([], {}, g), { tree: null, dock: [] });
  // The first cut divides the longer side.
  for (const [w, h, d] of [[1080, 1920, 'v'], [1920, 1080, 'h']]) {
    assert.equal(C.autoTree(['tasks', 'board'], { tasks: 1, board: 1 }, C.grid(w, h)).tree.d, d, `${w} × ${h}`);
  }
});

test('rects and splitters follow the grid lines', () => {
  const g = G1080;
  const tree = H(L('tasks'), V(L('errors'), L('board'), 0.25), 0.4);
  const r = Object.fromEntries(C.rects(tree, g).map((x) => [x.id, x]));
  assert.deepEqual([r.tasks.cx, r.tasks.cw, r.tasks.path], [0, 6, 'a']);
  assert.deepEqual([r.errors.cy, r.errors.ch, r.board.cy, r.board.ch, r.board.path], [0, 2, 2, 6, 'bb']);
  assert.equal(r.errors.x, r.tasks.x + r.tasks.w + g.gap, 'one gap between neighbours');
  assert.equal(r.board.y, r.errors.y + r.errors.h + g.gap);
  assert.ok(Math.abs(r.board.y + r.board.h - (g.height - C.PAD)) < 1e-9, 'the last row ends at the margin');
  const s = C.splitters(tree, g);
  assert.deepEqual(s.map((x) => [x.path, x.d, x.cells, x.start]), [['', 'h', 15, 0], ['b', 'v', 8, 0]]);
  assert.equal(s[0].x, r.tasks.x + r.tasks.w, 'the handle sits in the gap');
  assert.equal(s[0].w, g.gap);
  assert.equal(s[1].y, r.errors.y + r.errors.h);
  assert.equal(s[1].w, r.errors.w);
  assert.deepEqual(C.nodeAt(tree, 'ba'), L('errors'));
  assert.equal(C.nodeAt(tree, 'aa'), null);
  assert.equal(C.nodeAt(tree, 'x'), null);
  assert.deepEqual(C.rects(null, g), []);
});

test('cramped tiles, and only new ones block a change', () => {
  const g = G1080;
  const squeezed = H(L('card:generation'), L('tasks'), 0.1);
  assert.deepEqual(C.cramped(squeezed, g), ['card:generation']);
  assert.equal(C.fits(squeezed, g), false);
  assert.equal(C.fits(null, g), false);
  assert.deepEqual(C.newlyCramped(squeezed, H(L('card:generation'), L('tasks'), 0.15), g), []);
  assert.deepEqual(C.newlyCramped(squeezed, H(L('card:generation'), L('tasks'), 0.95), g), ['tasks']);
  assert.deepEqual(C.newlyCramped(null, squeezed, g), ['card:generation']);
});

test('editing returns new trees and never loses a tile', () => {
  const base = H(L('tasks'), V(L('errors'), L('board')));
  const frozen = JSON.stringify(base);
  const cases = [
    ['remove a leaf: its sibling takes its place', () => C.removeTile(base, 'errors'), H(L('tasks'), L('board'))],
    ['remove the only leaf', () => C.removeTile(L('tasks'), 'tasks'), null],
    ['swap', () => C.swap(base, 'tasks', 'board'), H(L('board'), V(L('errors'), L('tasks')))],
    ['centre onto itself', () => C.insertTile(base, 'tasks', 'tasks', 'center'), base],
    ['edge onto itself', () => C.insertTile(base, 'tasks', 'tasks', 'left'), base],
    ['centre swaps two placed tiles', () => C.insertTile(base, 'board', 'tasks', 'center'), H(L('board'), V(L('errors'), L('tasks')))],
    ['centre from the dock replaces the target', () => C.insertTile(base, 'monitor', 'errors', 'center'), H(L('tasks'), V(L('monitor'), L('board')))],
    ['left', () => C.insertTile(base, 'monitor', 'board', 'left'), H(L('tasks'), V(L('errors'), H(L('monitor'), L('board'))))],
    ['bottom moves a placed tile', () => C.insertTile(base, 'tasks', 'errors', 'bottom'), V(V(L('errors'), L('tasks')), L('board'))],
    ['top onto the single leaf left', () => C.insertTile(H(L('tasks'), L('board')), 'tasks', 'board', 'top'), V(L('tasks'), L('board'))],
    ['into an empty tree', () => C.insertTile(null, 'tasks', 'x', 'right'), L('tasks')],
  ];
  for (const [name, run, want] of cases) assert.deepEqual(run(), want, name);
  assert.equal(JSON.stringify(base), frozen, 'the argument is left unchanged');
  assert.deepEqual(C.dockOf(C.insertTile(base, 'monitor', 'errors', 'center')).includes('errors'), true, 'the replaced tile is docked');
  const errors = [
    [() => C.insertTile(base, 'nope', 'tasks', 'center'), '不认识的组件：nope'],
    [() => C.insertTile(base, 'monitor', 'card:debug', 'right'), '找不到要放过去的位置'],
    [() => C.insertTile(base, 'monitor', 'card:debug', 'center'), '找不到要放过去的位置'],
    [() => C.insertTile(base, 'monitor', 'tasks', 'diagonal'), '找不到要放过去的位置'],
  ];
  for (const [run, message] of errors) assert.throws(run, { message });
});

test('setRatio moves in whole cells and never newly cramps a tile', () => {
  const g = G1080;
  const tree = H(L('tasks'), L('card:generation'));
  const cols = (t) => C.rects(t, g).map((r) => r.cw);
  const cases = [
    ['plain move', 0.6, [9, 6]],
    ['ratio 0 stops before the generation zone is cramped', 0, [3, 12]],
    ['ratio 1 stops before tasks are cramped', 1, [11, 4]],
    ['beyond 1', 5, [11, 4]],
    ['not a number counts as the middle', 'x', [8, 7]],
  ];
  for (const [name, ratio, want] of cases) {
    const next = C.setRatio(tree, '', ratio, g);
    assert.deepEqual(cols(next), want, name);
    assert.deepEqual(C.newlyCramped(tree, next, g), [], name);
    assertTiles(next, g);
  }
  assert.deepEqual(C.setRatio(tree, 'a', 0.2, g), tree, 'a leaf has no ratio');
  assert.deepEqual(C.setRatio(tree, 'zz', 0.2, g), tree, 'a missing path');
  // A split over one column cannot move; a tile already cramped does not block the others.
  const narrow = H(L('tasks'), H(L('errors'), L('board')), 14 / 15);
  assert.deepEqual(C.setRatio(narrow, 'b', 0.9, g), narrow);
  const already = H(H(L('card:generation'), L('errors'), 0.1), L('tasks'), 0.5);
  const moved = C.setRatio(already, '', 0.6, g);
  assert.notDeepEqual(moved, already);
  assert.deepEqual(C.newlyCramped(already, moved, g), []);
});

test('transpose turns every cut and twice gives the tree back', () => {
  const tree = H(L('tasks'), V(L('errors'), H(L('board'), L('monitor'), 0.3)), 0.7);
  assert.deepEqual(C.transpose(tree), V(L('tasks'), H(L('errors'), V(L('board'), L('monitor'), 0.3)), 0.7));
  assert.deepEqual(C.transpose(C.transpose(tree)), tree);
  // The landscape arrangement transposed fits the same monitor turned.
  const land = C.autoTree(null, null, C.grid(2560, 1440)).tree;
  assertTiles(C.transpose(land), C.grid(1440, 2560));
});

test('stored trees are repaired', () => {
  const cases = [
    ['same id twice keeps the first', H(L('tasks'), V(L('errors'), L('tasks'))), H(L('tasks'), L('errors'))],
    ['d "x" drops the whole subtree', H(L('tasks'), { d: 'x', r: 0.5, a: L('errors'), b: L('board') }), L('tasks')],
    ['dropped subtree frees its ids', H({ d: 'x', a: L('tasks') }, V(L('tasks'), L('board'))), V(L('tasks'), L('board'))],
    ['ratio 5', H(L('tasks'), L('errors'), 5), H(L('tasks'), L('errors'), 0.98)],
    ['ratio -1', H(L('tasks'), L('errors'), -1), H(L('tasks'), L('errors'), 0.02)],
    ['ratio missing', { d: 'v', a: L('tasks'), b: L('errors') }, V(L('tasks'), L('errors'), 0.5)],
    ['unknown leaf', V(L('nope'), L('errors')), L('errors')],
    ['extra fields dropped', { t: 'tasks', x: 1 }, L('tasks')],
    ['not a tree', 'tasks', null],
    ['leaf of a number', { t: 5 }, null],
  ];
  for (const [name, raw, want] of cases) assert.deepEqual(C.normalizeTree(raw), want, name);
  let deep = L('errors');
  for (let i = 0; i < 45; i++) deep = H(L(C.TILE_IDS[i % 5] === 'errors' ? 'board' : C.TILE_IDS[i % 5]), deep);
  const fixed = C.normalizeTree(deep);
  assert.ok(!C.leaves(fixed).includes('errors'), 'nothing below depth 40 survives');
  assert.deepEqual(C.normalizeTree(H(L('a'), L('b')), ['a', 'b']), H(L('a'), L('b')), 'an own list of known ids');
});

test('background model', () => {
  const cases = [
    ['default', undefined, C.DEFAULT_BG],
    ['fields repaired', { kind: 'video', color: 'red', color2: '#ABCDEF', angle: 400.6, imageId: 'a b', blur: -3, opacity: 0.456 },
      { ...C.DEFAULT_BG, color2: '#ABCDEF', angle: 360, blur: 0, opacity: 0.46 }],
    ['image', { kind: 'image', imageId: 'bg-k3x_1', blur: 12.4, opacity: 2, angle: -5 },
      { ...C.DEFAULT_BG, kind: 'image', imageId: 'bg-k3x_1', blur: 12, opacity: 1, angle: 0 }],
    ['too long image id', { imageId: 'x'.repeat(65) }, C.DEFAULT_BG],
    ['non-numbers', { angle: '90', blur: NaN, opacity: null }, C.DEFAULT_BG],
  ];
  for (const [name, raw, want] of cases) assert.deepEqual(C.normalizeBg(raw), want, name);
  assert.deepEqual(Object.keys(C.normalizeBg({})), ['kind', 'color', 'color2', 'angle', 'imageId', 'blur', 'opacity']);
});

test('monitor keys and names', () => {
  const keys = [
    [{ hw: 'ABC 12/x', name: 'RIGHT-2', width: 2560.4, height: 1440 }, 'ABC_12_x@2560x1440'],
    [{ hw: '', name: 'RIGHT-2', width: 1920, height: 1080 }, 'RIGHT-2@1920x1080'],
    [{ width: 800 }, 'screen@800x0'],
    [{ hw: '中文屏' }, '_@0x0'],
    [{ hw: 'a'.repeat(80), width: 1, height: 2 }, 'a'.repeat(60) + '@1x2'],
    [null, 'screen@0x0'],
  ];
  for (const [m, want] of keys) assert.equal(C.monitorKey(m), want, JSON.stringify(m));
  const rotated = [['ABC_12_x@2560x1440', 'ABC_12_x@1440x2560'], ['a@b@10x20', 'a@b@20x10'], ['plain', ''], ['a@10x', ''], [null, '']];
  for (const [key, want] of rotated) assert.equal(C.rotatedKey(key), want, String(key));
  const names = [['  晨间 布局 ', '晨间 布局'], ['<b>x</b>\u0007', 'bx/b'], ['', '我的布局'], [' <> ', '我的布局'], [42, '我的布局'],
    ['一二三四五六七八九十一二三四五六七八九十一二三四五', '一二三四五六七八九十一二三四五六七八九十一二三四']];
  for (const [raw, want] of names) assert.equal(C.cleanName(raw), want, String(raw));
});

test('the layout store is repaired within its limits', () => {
  for (const raw of [null, [], { v: 2, screens: {} }, { v: 1 }, { v: 1, screens: [] }]) {
    assert.deepEqual(C.normalizeStore(raw), { v: 1, screens: {} }, JSON.stringify(raw));
  }
  const tree = H(L('tasks'), L('errors'));
  const screens = {};
  for (let i = 0; i < 60; i++) screens['s' + i + '@1x1'] = { current: null, layouts: [] };
  assert.equal(Object.keys(C.normalizeStore({ v: 1, screens }).screens).length, 50);
  const many = Array.from({ length: 600 }, (_, i) => ({ id: 'x' + i, name: 'n', tree }));
  const s = C.normalizeStore({ v: 1, screens: { 'k@1x1': { layouts: many } } }).screens['k@1x1'];
  assert.equal(s.layouts.length, 500);
  assert.equal(s.current, null);

  const raw = JSON.parse(JSON.stringify({
    v: 1,
    screens: {
      'k@1920x1080': {
        current: { tree: V(L('board'), L('board')), bg: { kind: 'color' }, layoutId: 'gone' },
        layouts: [
          { id: 'a1', name: '<早>', tree, bg: {}, savedAt: 5 },
          { id: 'a1', name: 'dup', tree },
          { id: 'bad id!', name: '', tree: null, savedAt: 'x' },
          'junk',
        ],
      },
      'e@1x1': { current: { tree: { d: 'x' }, layoutId: 'a1' } },
      'p@1x1': { current: { tree, layoutId: 'p1' }, layouts: [{ id: 'p1', tree }] },
    },
  }).replace('"e@1x1"', '"__proto__":{"current":null},"e@1x1"'));
  const out = C.normalizeStore(raw);
  assert.deepEqual(Object.keys(out.screens), ['k@1920x1080', 'e@1x1', 'p@1x1']);
  assert.equal(Object.getPrototypeOf(out.screens), Object.prototype);
  const k = out.screens['k@1920x1080'];
  assert.deepEqual(k.layouts.map((l) => l.name), ['早', '我的布局'], 'the repeated id is dropped');
  assert.deepEqual(k.layouts[0], { id: 'a1', name: '早', tree, dock: C.dockOf(tree), bg: C.DEFAULT_BG, savedAt: 5 });
  assert.match(k.layouts[1].id, /^l[0-9a-z]{8}$/);
  assert.equal(k.layouts[1].savedAt, 0);
  assert.deepEqual(k.current, { tree: L('board'), dock: C.dockOf(L('board')), bg: { ...C.DEFAULT_BG, kind: 'color' }, layoutId: null });
  assert.equal(out.screens['e@1x1'].current, null, 'an empty current arrangement is dropped');
  assert.equal(out.screens['p@1x1'].current.layoutId, 'p1');
});

test('sameEntry compares the repaired tree and background', () => {
  const tree = H(L('tasks'), L('errors'), 0.5);
  const cases = [
    ['identical', { tree, bg: {} }, { tree: JSON.parse(JSON.stringify(tree)), bg: C.DEFAULT_BG, layoutId: 'x' }, true],
    ['repairs count', { tree: H(L('tasks'), L('errors'), 7) }, { tree: H(L('tasks'), L('errors'), 0.98) }, true],
    ['other ratio', { tree }, { tree: H(L('tasks'), L('errors'), 0.6) }, false],
    ['other background', { tree, bg: { blur: 3 } }, { tree }, false],
    ['one missing', { tree }, null, false],
  ];
  for (const [name, a, b, want] of cases) assert.equal(C.sameEntry(a, b), want, name);
});
