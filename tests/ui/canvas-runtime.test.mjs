// The canvas runtime: the geometry of crop, pad, resize and compose, cycle checks, and the
// dependency walk with its pause for a choice, cancel and late results, driven by a scripted
// host whose generations resolve only when the test says so. Images live in the real store
// over fake-indexeddb; a picture's size is written in its first four bytes so the painter and
// the store agree on dimensions without a browser.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { IDBFactory } from 'fake-indexeddb';

const require = createRequire(import.meta.url);
const S = require('../../ui-pure/creative/canvas-store.js');
const R = require('../../ui-pure/creative/canvas-runtime.js');

const failsWith = (message, code) => (e) => { assert.equal(e.message, message); if (code) assert.equal(e.code, code); return true; };
const sized = (w, h) => new Blob([new Uint8Array([w >> 8, w & 255, h >> 8, h & 255])], { type: 'image/png' });
const imaging = {
  async measure(blob) { const b = new Uint8Array(await blob.arrayBuffer()); return { width: (b[0] << 8) | b[1], height: (b[2] << 8) | b[3] }; },
  async thumb() { return new Blob([new Uint8Array([1])], { type: 'image/jpeg' }); },
};
// The page's image store, as far as the canvas store uses it.
function imageShelf() {
  const held = new Map();
  let next = 1;
  return {
    add(w, h) { const id = 'img_' + next++; held.set(id, { w, h, blob: sized(w, h) }); return id; },
    size: (id) => (held.has(id) ? { w: held.get(id).w, h: held.get(id).h } : { w: 0, h: 0 }),
    fullBytes: async (id) => held.get(id).blob.arrayBuffer(),
    thumbBytes: async () => new Uint8Array([1]).buffer,
    putFromCache(thumb, mime, loadFull) { const id = 'img_' + next++; held.set(id, { w: 0, h: 0, loadFull }); return id; },
    has: (id) => held.has(id), release: (id) => held.delete(id),
  };
}
const until = async (cond) => { while (!cond()) await new Promise((r) => setImmediate(r)); };

test('image operations: sizes and placement', () => {
  const pad = R.padPlan(1000, 500, '1:1', 'white');
  assert.deepEqual([pad.width, pad.height, pad.draws[0].x, pad.draws[0].y, pad.fill], [1000, 1000, 0, 250, '#ffffff']);
  assert.deepEqual([R.padPlan(500, 1000, '16:9').width, R.padPlan(500, 1000, '16:9').fill], [1778, null]);
  const rs = R.resizePlan(500, 300, 1000);
  assert.deepEqual([rs.width, rs.height], [1000, 600]);
  const grid = R.composePlan([{ width: 100, height: 100 }, { width: 200, height: 100 }, { width: 50, height: 100 }], 'grid');
  assert.deepEqual([grid.width, grid.height], [1024, 1024]);
  assert.deepEqual(grid.draws[2], { src: 2, x: 128, y: 512, w: 256, h: 512, alpha: 1 });
  assert.deepEqual(grid.draws[1], { src: 1, x: 512, y: 128, w: 512, h: 256, alpha: 1 });
  const row = R.composePlan([{ width: 100, height: 50 }, { width: 100, height: 100 }], 'horizontal');
  assert.deepEqual([row.width, row.height, row.draws[1].x], [300, 100, 200]);
  const over = R.composePlan([{ width: 400, height: 200 }, { width: 100, height: 100 }], 'overlay', 2);
  assert.deepEqual(over.draws[1], { src: 1, x: 100, y: 0, w: 200, h: 200, alpha: 1 });
  const wide = R.composePlan([{ width: 8000, height: 1000 }, { width: 8000, height: 1000 }], 'horizontal');
  assert.deepEqual([wide.width, wide.height], [8192, 512]);
  const crop = R.cropPlan(1000, 500, { x: 0.999, y: 0.5, w: 0.5, h: 1 });
  assert.deepEqual(crop.draws[0], { src: 0, sx: 999, sy: 250, sw: 1, sh: 250, x: 0, y: 0, w: 1, h: 250, alpha: 1 });

  const big = '处理后的图片过大，请先缩放或调整比例（最长边 8192，最多 3200 万像素）';
  for (const [what, make, message] of [
    ['crop x at 100%', () => R.cropPlan(10, 10, { x: 1, y: 0, w: 1, h: 1 }), '裁剪范围无效，请使用 0 至 100% 的比例'],
    ['crop zero width', () => R.cropPlan(10, 10, { x: 0, y: 0, w: 0, h: 1 }), '裁剪范围无效，请使用 0 至 100% 的比例'],
    ['crop NaN', () => R.cropPlan(10, 10, { x: 'a', y: 0, w: 1, h: 1 }), '裁剪范围无效，请使用 0 至 100% 的比例'],
    ['resize 0', () => R.resizePlan(10, 10, 0), '缩放长边须为 1 至 8192 像素'],
    ['resize 1.5', () => R.resizePlan(10, 10, 1.5), '缩放长边须为 1 至 8192 像素'],
    ['resize 8193', () => R.resizePlan(10, 10, 8193), '缩放长边须为 1 至 8192 像素'],
    ['pad word', () => R.padPlan(10, 10, 'wide'), '扩边比例无效，例如 16:9'],
    ['pad zero', () => R.padPlan(10, 10, '0:1'), '扩边比例无效，例如 16:9'],
    ['pad too long', () => R.padPlan(8000, 100, '1:1'), big],
    ['resize too many pixels', () => R.resizePlan(8000, 7000, 8192), big],
    ['overlay too many pixels', () => R.composePlan([{ width: 8000, height: 5000 }, { width: 1, height: 1 }], 'overlay'), big],
  ]) assert.throws(make, failsWith(message), what);
});

const node = (id, kind, properties = {}) => {
  const k = S.KINDS[kind];
  return { id, type: 'lumivander/' + kind, title: kind + id, inputs: k.inputs.map(([name, type, optional]) => ({ name, type, optional })), outputs: [{ name: k.output[0], type: k.output[1] }], properties };
};

async function bench(build) {
  const shelf = imageShelf();
  const store = S.create({ indexedDB: new IDBFactory(), imaging, images: shelf });
  const src = await store.importBlob(sized(1000, 500), { kind: 'file', name: 'a.png' });
  const graph = S.validateGraph(build(src.id));
  const calls = [];
  const pending = [];
  const host = {
    generate(req) { calls.push(['generate', req]); return new Promise((resolve, reject) => pending.push({ req, resolve, reject })); },
    cancel(task) { calls.push(['cancel', task]); },
    transfer(a, n) { calls.push(['transfer', a.id, n.id]); },
    saveImage(a, n) { calls.push(['save', a.id, n.id]); },
    captureNode: async () => ({ blob: sized(20, 10), source: { name: 'Doc' } }),
  };
  const painted = [];
  const paint = async (plan) => { painted.push(plan); return sized(plan.width, plan.height); };
  let changes = 0;
  const rt = R.create({ graph, store, host, paint, onChange: () => { changes++; } });
  const by = (id) => graph.nodes.find((n) => n.id === id);
  const answer = (i, n = 2) => pending[i].resolve({ images: Array.from({ length: n }, () => ({ imgId: shelf.add(300, 200), mime: 'image/png' })), parameters: { seed: 7 } });
  return { store, graph, rt, by, calls, pending, answer, painted, src, changes: () => changes };
}

// image(1) → generate(2, the image also as its optional reference) → crop(3) → output(4, to Photoshop)
const withReference = (n) => { n.inputs.push({ name: '图片 2', type: 'image', optional: true }, { name: '图片 3', type: 'image', optional: true }); return n; };
const pipeline = (asset) => ({
  nodes: [node(1, 'image', { assetId: asset }), withReference(node(2, 'generate', { presetId: 'p1', prompt: 'cat', batch: 2 })), node(3, 'crop', { rect: { x: 0, y: 0, w: 0.5, h: 0.5 } }), node(4, 'output', { destination: 'photoshop' })],
  links: [[1, 1, 0, 2, 0, 'image'], [2, 2, 0, 3, 0, 'image'], [3, 3, 0, 4, 0, 'image'], [4, 1, 0, 2, 2, 'image']],
});

test('the walk pauses at a generation, resumes after a choice, and a new choice invalidates downstream', async () => {
  const b = await bench(pipeline);
  const walk = b.rt.runAll();
  await until(() => b.pending.length === 1);
  const req = b.pending[0].req;
  assert.deepEqual([req.nodeId, req.presetId, req.prompt, req.batch, req.inputAsset.id, req.referenceAssets.map((a) => a.id)], [2, 'p1', 'cat', 2, b.src.id, [b.src.id]]);
  assert.ok(b.rt.isBusy() && b.rt.isRunning(2));
  await assert.rejects(b.rt.runAll(), failsWith('幕布正在执行，请先等待或停止', 'CANVAS_BUSY'));
  b.answer(0);
  assert.deepEqual(await walk, { awaitingSelection: true, nodeId: 2 });
  const gen = b.by(2).properties;
  assert.deepEqual([gen.status, gen.selectedAssetId, gen.resultAssetIds.length, gen.executionParameters], ['select', '', 2, { seed: 7 }]);
  assert.deepEqual(await b.rt.runAll(), { awaitingSelection: true, nodeId: 2 }, 'still waiting without a choice');
  await assert.rejects(b.rt.run(3), failsWith('请先在上一步结果中手动选择一张图片', 'CANVAS_SELECTION_REQUIRED'));
  assert.throws(() => b.rt.select(2, b.src.id), failsWith('请选择当前节点返回的结果'));

  b.rt.select(2, gen.resultAssetIds[0]);
  assert.deepEqual(await b.rt.runAll(), { awaitingSelection: false });
  assert.equal(b.pending.length, 1, 'the chosen generation is not run again');
  assert.deepEqual([b.by(3).properties.status, b.by(4).properties.status, b.painted[0].width, b.painted[0].height], ['done', 'done', 150, 100]);
  const cropped = b.by(3).properties.selectedAssetId;
  assert.deepEqual(b.calls.at(-1), ['transfer', cropped, 4]);
  assert.equal((await b.store.asset(cropped)).source.kind, 'crop');
  assert.equal(b.by(4).properties.selectedAssetId, cropped);

  const rev = b.by(4).properties.revision || 0;
  b.rt.select(2, gen.resultAssetIds[1]);
  assert.deepEqual([b.by(3).properties.status, b.by(3).properties.selectedAssetId, b.by(4).properties.status, b.by(4).properties.revision], ['idle', '', 'idle', rev + 1]);
  assert.equal(b.by(1).properties.assetId, b.src.id, 'the image node keeps its picture');
  assert.deepEqual(await b.rt.runTo(3), { awaitingSelection: false });
  assert.equal(b.by(4).properties.status, 'idle', 'running to the crop leaves the output alone');
  assert.equal(b.pending.length, 1);
});

test('late results: an edit, a cancel, a stop and a close each drop the answer', async () => {
  const b = await bench(pipeline);
  for (const [what, interrupt, state, error] of [
    ['edited', (rt) => rt.invalidate(2), 'idle', ''],
    ['cancelled', (rt) => rt.cancel(2), 'interrupted', '已停止等待'],
    ['stopped', (rt) => rt.stop(), 'interrupted', '已停止等待'],
  ]) {
    const at = b.pending.length;
    const run = b.rt.run(2);
    await until(() => b.pending.length === at + 1);
    b.pending[at].req.setTaskId('task-' + what);
    interrupt(b.rt);
    assert.equal(b.rt.isRunning(2), false, what);
    b.answer(at);
    assert.equal((await run).discarded, true, what);
    const p = b.by(2).properties;
    assert.deepEqual([p.status, p.error || '', p.resultAssetIds.length], [state, error, 0], what);
  }
  assert.deepEqual(b.calls.filter((c) => c[0] === 'cancel').map((c) => c[1]), ['task-cancelled', 'task-stopped']);

  // A walk whose generation is edited stops; one that is stopped says so.
  for (const [what, interrupt, message] of [
    ['edited', (rt) => rt.invalidate(2), '节点已修改，本次执行已停止'],
    ['stopped', (rt) => rt.stop(), '本次幕布执行已停止'],
  ]) {
    const at = b.pending.length;
    const walk = b.rt.runAll();
    await until(() => b.pending.length === at + 1);
    interrupt(b.rt);
    b.answer(at);
    await assert.rejects(walk, failsWith(message, 'CANVAS_CLOSED'), what);
    assert.equal(b.rt.isBusy(), false, what);
  }

  // A failure of a current run marks the node failed and is reported.
  const at = b.pending.length;
  const failing = b.rt.run(2);
  await until(() => b.pending.length === at + 1);
  b.pending[at].resolve({ images: [] });
  await assert.rejects(failing, failsWith('本次没有可用结果，请查看任务错误', 'CANVAS_NO_RESULT'));
  assert.deepEqual([b.by(2).properties.status, b.by(2).properties.error], ['failed', '本次没有可用结果，请查看任务错误']);

  // Closing the board leaves the generation task running: only its answer is dropped.
  const closing = b.rt.run(2);
  await until(() => b.pending.length === at + 2);
  b.pending[at + 1].req.setTaskId('task-closed');
  b.rt.close({ keepTasks: true });
  b.answer(at + 1);
  assert.equal((await closing).discarded, true);
  assert.equal(b.by(2).properties.status, 'idle');
  assert.ok(!b.calls.some((c) => c[0] === 'cancel' && c[1] === 'task-closed'), 'the task was not cancelled');
  await assert.rejects(b.rt.run(2), failsWith('幕布已关闭', 'CANVAS_CLOSED'));
});

test('cycles, inputs and prompts', async () => {
  // prompt(1) → promptcat(2) ⇄ promptcat(3); generate(4) without a preset; crop(5) unlinked
  const b = await bench(() => ({
    nodes: [node(1, 'prompt', { text: '  猫 ' }), node(2, 'promptcat', { sep: ' | ' }), node(3, 'promptcat'), node(4, 'generate'), node(5, 'crop'),
      node(6, 'image'), node(7, 'resize'), node(8, 'prompt', { text: '  ' }), node(9, 'promptcat'), node(10, 'generate', { presetId: 'p' })],
    links: [[1, 1, 0, 2, 0, 'prompt'], [2, 3, 0, 2, 1, 'prompt'], [3, 2, 0, 3, 0, 'prompt'], [4, 6, 0, 7, 0, 'image'],
      [5, 1, 0, 9, 0, 'prompt'], [6, 8, 0, 9, 1, 'prompt'], [7, 9, 0, 10, 1, 'prompt']],
  }));
  assert.throws(() => R.checkCycles(b.graph, b.by(2)), failsWith('节点连接形成循环，请断开循环连接', 'CANVAS_CYCLE'));
  await assert.rejects(b.rt.run(3), failsWith('节点连接形成循环，请断开循环连接', 'CANVAS_CYCLE'));
  await assert.rejects(b.rt.runAll(), failsWith('节点连接形成循环，请断开循环连接', 'CANVAS_CYCLE'));
  assert.throws(() => b.rt.promptValue(2), failsWith('节点连接形成循环，请断开循环连接'));
  assert.doesNotThrow(() => R.checkCycles(b.graph, b.by(10)));
  assert.equal(b.rt.promptValue(9), '猫');
  assert.throws(() => b.rt.promptValue(6), failsWith('提示词接口只能连接提示词节点', 'CANVAS_GRAPH_INVALID'));
  assert.throws(() => b.rt.inputAssets(5), failsWith('请先把图片节点连接到当前节点', 'CANVAS_INPUT_REQUIRED'));
  assert.throws(() => b.rt.inputAssets(7), failsWith('来源节点没有图片'));
  assert.deepEqual(b.rt.inputAssets(2), [], 'prompt inputs carry no images');
  for (const [id, message, code] of [[6, '请选择生成、拼接或输出节点', 'CANVAS_NODE_REQUIRED'], [99, '请选择生成、拼接或输出节点', 'CANVAS_NODE_REQUIRED']]) {
    await assert.rejects(b.rt.run(id), failsWith(message, code));
  }
  b.by(4).inputs[0].optional = true;
  await assert.rejects(b.rt.run(4), failsWith('请为生成节点选择预设', 'CANVAS_PRESET_REQUIRED'));
  assert.equal(b.by(4).properties.status, 'failed');
  b.by(10).inputs[0].optional = true;
  const gen = b.rt.run(10);
  await until(() => b.pending.length === 1);
  assert.deepEqual([b.pending[0].req.prompt, b.pending[0].req.inputAsset], ['猫', null]);
  b.answer(0, 1);
  await gen;
  const [id] = b.by(10).properties.resultAssetIds;
  assert.deepEqual((await b.store.asset(id)).source.kind, 'generation');
});

test('a capture and an image composed on a grid, saved to a file; drawing registers the thumbnail once', async () => {
  // pscapture(1), image(2) → compose(3, grid) → output(4, file)
  const b = await bench((asset) => ({
    nodes: [node(1, 'pscapture'), node(2, 'image', { assetId: asset }), node(3, 'compose', { layout: 'grid' }), node(4, 'output', { destination: 'file' })],
    links: [[1, 1, 0, 3, 0, 'image'], [2, 2, 0, 3, 1, 'image'], [3, 3, 0, 4, 0, 'image']],
  }));
  assert.deepEqual(await b.rt.runAll(), { awaitingSelection: false });
  const shot = await b.store.asset(b.by(1).properties.selectedAssetId);
  assert.deepEqual([shot.source.kind, shot.source.name, shot.width], ['photoshop', 'Doc', 20]);
  assert.deepEqual([b.painted[0].width, b.painted[0].height, b.painted[0].draws.map((d) => d.src)], [1024, 512, [0, 1]]);
  const composed = b.by(3).properties.selectedAssetId;
  assert.equal((await b.store.asset(composed)).source.kind, 'compose');
  assert.deepEqual(b.calls.at(-1), ['save', composed, 4]);
  assert.deepEqual(b.by(4).properties.lastRun.inputAssetIds, [composed]);

  const first = await b.store.image(composed);
  assert.equal(await b.store.image(composed), first);
  b.store.release();
  assert.notEqual(await b.store.image(composed), first, 'a released drawing is registered again');
});

test('litegraph\'s own graph: its serialised form passes the rules and the runtime walks the live graph', async () => {
  const { LiteGraph, LGraph } = require('../../tools/vendor/node_modules/litegraph.js/build/litegraph.core.js');
  for (const [kind, k] of Object.entries(S.KINDS)) {
    if (LiteGraph.registered_node_types['lumivander/' + kind]) continue;
    function Kind() {
      for (const [name, type, optional] of k.inputs) this.addInput(name, type, optional ? { optional: true } : undefined);
      this.addOutput(k.output[0], k.output[1]);
      this.properties = { revision: 0, status: 'idle', resultAssetIds: [] };
    }
    Kind.title = k.title;
    LiteGraph.registerNodeType('lumivander/' + kind, Kind);
  }
  const b = await bench(() => ({ nodes: [], links: [] }));
  const graph = new LGraph();
  const img = LiteGraph.createNode('lumivander/image');
  const crop = LiteGraph.createNode('lumivander/crop');
  const pad = LiteGraph.createNode('lumivander/pad');
  for (const n of [img, crop, pad]) graph.add(n);
  img.properties.assetId = b.src.id;
  img.connect(0, crop, 0);
  crop.connect(0, pad, 0);
  pad.properties.padRatio = '1:1';

  const loaded = S.validateGraph(JSON.parse(JSON.stringify(graph.serialize())));
  assert.deepEqual(loaded.links.map((l) => l.slice(1)), [[img.id, 0, crop.id, 0, 'image'], [crop.id, 0, pad.id, 0, 'image']]);
  const again = new LGraph();
  again.configure(structuredClone(loaded)); // configure takes over the link list it is given and rewrites it in place

  assert.deepEqual(S.validateGraph(JSON.parse(JSON.stringify(again.serialize()))), loaded, 'a stored board loads back unchanged');

  const rt = R.create({ graph, store: b.store, host: {}, paint: async (plan) => { b.painted.push(plan); return sized(plan.width, plan.height); } });
  assert.deepEqual(await rt.runAll(), { awaitingSelection: false });
  assert.deepEqual([crop.properties.status, pad.properties.status, b.painted.at(-1).width, b.painted.at(-1).height], ['done', 'done', 1000, 1000]);
  rt.invalidate(img);
  assert.deepEqual([crop.properties.status, pad.properties.status], ['idle', 'idle']);
});
