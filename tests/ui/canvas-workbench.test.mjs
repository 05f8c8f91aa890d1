// The canvas board's layout and naming rules: the placement grid, the frame of a loaded board,
// downloaded file names and the texts that report a run, an import and a platform price.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const W = require('../../ui-pure/creative/canvas-workbench.js');

test('new nodes fill four columns 280 apart from (48, 80), skipping occupied cells', () => {
  const nodes = [];
  const placed = [];
  for (let i = 0; i < 6; i++) { const pos = W.placeNode(nodes, [232, 208], 1600, 1); placed.push(pos); nodes.push({ pos, size: [232, 208] }); }
  assert.deepEqual(placed, [[48, 80], [328, 80], [608, 80], [888, 80], [48, 360], [328, 360]]);
  assert.deepEqual(W.placeNode([{ pos: [330, 100], size: [232, 208] }], [232, 208], 1600, 1), [48, 80], 'a node just clear of the first cell and its margin leaves it free');
  assert.deepEqual(W.placeNode([{ pos: [100, 100], size: [232, 208] }], [232, 208], 1600, 1), [608, 80], 'a node across two cells takes both');
  for (const [width, scale, second] of [[600, 1, [328, 80]], [500, 1, [48, 360]], [100, 1, [48, 360]], [1600, 2, [328, 80]], [1119, 2, [48, 360]]]) {
    assert.deepEqual(W.placeNode([{ pos: [48, 80], size: [232, 208] }], [232, 208], width, scale), second, width + ' at ' + scale);
  }
  const full = Array.from({ length: 2048 }, (_, i) => ({ pos: [48 + (i % 4) * 280, 80 + Math.floor(i / 4) * 280], size: [232, 208] }));
  assert.deepEqual(W.placeNode(full, [232, 208], 1600, 1), [48, 80 + 511 * 280 + 208 + 48]);
});

test('a loaded board is framed from its top-left node', () => {
  assert.deepEqual(W.fitView([], 800), { scale: 1, offset: [0, 0] });
  assert.deepEqual(W.fitView([{ pos: [100, 200], size: [232, 208] }, { pos: [400, 50], size: [300, 208] }], 2000), { scale: 1, offset: [-52, 22] });
  const wide = W.fitView([{ pos: [0, 0], size: [232, 208] }, { pos: [1672, 0], size: [232, 208] }], 1000);
  assert.equal(wide.scale, 0.5);
  assert.deepEqual(wide.offset, [96, 144]);
  assert.equal(W.fitView([{ pos: [0, 0], size: [232, 208] }, { pos: [99000, 0], size: [232, 208] }], 1000).scale, 0.35);
});

test('file names and report texts', () => {
  for (const [name, mime, want] of [
    ['海报\\a/b:c*d?e"f<g>h|i', 'image/jpeg', '海报_a_b_c_d_e_f_g_h_i.jpg'], ['', 'image/webp', '幕布结果.webp'], ['|||', 'image/tiff', '___.png'], ['   ', 'image/png', '幕布.png'],
  ]) assert.equal(W.imageFileName(name, mime), want, name);
  assert.equal(W.workflowFileName('我的:板'), '我的_板.canvas.json');
  assert.equal(W.workflowFileName(''), '幕布.canvas.json');
  assert.equal(W.priceText('海报', 2, 40, 30), '海报 · 2 张 · 40 积分 · 约 30 秒');
  assert.equal(W.walkStatus({ awaitingSelection: true, nodeId: 2 }), '已暂停：选择一张生成结果后，点击「运行全部」继续');
  assert.equal(W.walkStatus({ awaitingSelection: false }), '本次幕布执行完成');
  assert.deepEqual([W.workflowFileOk({ size: 180 * 1024 * 1024 }), W.workflowFileOk({ size: 180 * 1024 * 1024 + 1 })], [true, false]);
  assert.equal(W.importStatus(['a', 'b']), 'a；b');
  assert.equal(W.importStatus([]), '已导入工作流与素材');
});
