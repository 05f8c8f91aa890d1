// Mask sizing and validation before anything is drawn, and the run-length wire format.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { K4MaskPaint: M } = require('../../ui-pure/agent/mask-paint.js');

test('rleEncode and rleDecode', () => {
  assert.deepEqual(Array.from(M.rleEncode(new Uint8Array(300).fill(255))), [255, 0xac, 0x02]);
  assert.deepEqual(M.rleDecode(Uint8Array.from([255, 0xac, 0x02]), 300), new Uint8Array(300).fill(255));
  const rows = new Uint8Array(7 * 5);
  rows.fill(255, 3, 20);
  rows[34] = 7;
  const enc = M.rleEncode(rows);
  assert.deepEqual(Array.from(enc), [0, 3, 255, 17, 0, 14, 7, 1]);
  assert.deepEqual(M.rleDecode(enc, rows.length), rows);
  // A run that would overflow the picture is cut at its end; a truncated stream leaves the rest 0.
  assert.deepEqual(Array.from(M.rleDecode(Uint8Array.from([9, 10]), 4)), [9, 9, 9, 9]);
  assert.deepEqual(Array.from(M.rleDecode(Uint8Array.from([9, 2, 5, 0x80]), 4)), [9, 9, 0, 0]);
  const big = new Uint8Array(4096 * 4096);
  assert.deepEqual(Array.from(M.rleEncode(big)), [0, 0x80, 0x80, 0x80, 0x08]);
});

test('validateShape', () => {
  const ok = [
    [{ points: [[0, 0], [1, 0], [1, 1]] }, 'polygon'],
    [{ cx: 5, cy: 5, r: 2 }, 'ellipse'],
    [{ kind: 'RECT', left: 1, top: 1, right: 4, bottom: 3 }, 'rect'],
    [{ width: 2, height: 3, hole: true }, 'rect'],
  ];
  for (const [s, kind] of ok) assert.equal(M.validateShape(s, 0).kind, kind);
  assert.deepEqual(M.validateShape({ left: 1, top: 1, right: 4, bottom: 3 }, 0), { kind: 'rect', hole: false, left: 1, top: 1, width: 3, height: 2 });
  const bad = [
    ['x', '第 3 个形状不是对象'],
    [{ points: [[0, 0], [1, 1]] }, '第 3 个多边形至少 3 个点'],
    [{ points: Array.from({ length: 4001 }, (_, i) => [i, i]) }, '第 3 个多边形点太多（上限 4000）'],
    [{ points: [[0, 0], [1, 'a'], [2, 2]] }, '第 3 个多边形里有不是 [x, y] 的点'],
    [{ cx: 1, cy: 1, rx: 0, ry: 2 }, '第 3 个椭圆要 cx/cy 和正的 rx/ry'],
    [{ left: 5, right: 5, height: 2 }, '第 3 个矩形尺寸无效'],
    [{ kind: 'star' }, '第 3 个形状不认识：star（只有 polygon / ellipse / rect）'],
  ];
  for (const [s, message] of bad) assert.throws(() => M.validateShape(s, 2), { code: 'MASK_SHAPE_INVALID', message });
});

test('layout: area, scale and the refusals', () => {
  const tri = M.layout({ shapes: [{ points: [[10, 10], [110, 10], [110, 60]] }] });
  assert.deepEqual([tri.width, tri.height, tri.left, tri.top, tri.scale], [100, 50, 10, 10, 1]);
  const wide = { shapes: [{ left: 0, top: 0, width: 8192, height: 2048 }] };
  const w = M.layout(wide);
  assert.deepEqual([w.width, w.height, w.scale, w.selection], [4096, 1024, 0.5, { left: 0, top: 0, width: 8192, height: 2048 }]);
  assert.throws(() => M.layout({ ...wide, withRle: true }), { code: 'MASK_TOO_LARGE_FOR_LAYER' });
  // A given selection places the mask exactly there, whatever the shapes cover.
  const sel = M.layout({ shapes: [{ cx: 50, cy: 50, r: 10 }], selection: { left: 0, top: 0, width: 200, height: 100 } });
  assert.deepEqual([sel.width, sel.height, sel.left], [200, 100, 0]);
  const svg = M.layout({ svg: 'M 20 30 C 40 10, 65 10, 95 80 Z' });
  assert.deepEqual([svg.left, svg.top, svg.width, svg.height, svg.svg.length], [20, 10, 75, 70, 1]);
  assert.throws(() => M.layout({ shapes: Array.from({ length: 65 }, () => ({ width: 1, height: 1 })) }), { code: 'MASK_TOO_MANY_SHAPES', message: '一次最多 64 个形状' });
  assert.equal(M.layout({ shapes: [...Array.from({ length: 64 }, () => ({ width: 1, height: 1 })), { width: 1, height: 1, hole: true }] }).shapes.length, 65);
  assert.throws(() => M.layout({ svg: ['', '  '] }), { code: 'MASK_EMPTY', message: '没给形状也没给 SVG 路径，画不出蒙版' });
  assert.throws(() => M.layout({ svg: 'M 0 0 L 5 5 <script>' }), { code: 'MASK_SVG_INVALID', message: '有一段 SVG 路径没法解析：M 0 0 L 5 5 <script>' });
  assert.throws(() => M.layout({ svg: '12 30' }), { code: 'MASK_SVG_INVALID' });
});
