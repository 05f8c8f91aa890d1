// The canvas board rules, K3 migration and the portable bundle, on the real store over
// fake-indexeddb. Images are tiny byte blobs whose "decoded" size the test's imaging reads
// from their first bytes, so no browser is needed to tell a picture's dimensions.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { IDBFactory } from 'fake-indexeddb';

const require = createRequire(import.meta.url);
const S = require('../../ui-pure/creative/canvas-store.js');

const failsWith = (message, code) => (e) => { assert.equal(e.message, message); if (code) assert.equal(e.code, code); return true; };
const imaging = {
  async measure(blob) { const b = new Uint8Array(await blob.arrayBuffer()); if (b[0] === 0) throw new Error('undecodable'); return { width: b[0] * 10, height: b[1] * 10 }; },
  async thumb() { return new Blob([new Uint8Array([9])], { type: 'image/jpeg' }); },
};
const store = () => S.create({ indexedDB: new IDBFactory(), imaging });
const pic = (w = 4, h = 3, type = 'image/png') => new Blob([new Uint8Array([w, h, 7])], { type });

const node = (id, kind, extra = {}) => {
  const k = S.KINDS[kind];
  return { id, type: 'lumivander/' + kind, inputs: k.inputs.map(([name, type, optional]) => ({ name, type, optional })), outputs: [{ name: k.output[0], type: k.output[1] }], ...extra };
};
// image(1) → generate(2) → crop(3)
const chain = () => ({ nodes: [node(1, 'image'), node(2, 'generate'), node(3, 'crop')], links: [[1, 1, 0, 2, 0, 'image'], [2, 2, 0, 3, 0, 'image']] });

test('graph rules: each violation has its own message', () => {
  const with_ = (f) => { const g = chain(); f(g); return g; };
  for (const [what, graph, message] of [
    ['257 nodes', { nodes: Array.from({ length: 257 }, (_, i) => node(i + 1, 'image')), links: [] }, '幕布数据无效或节点过多'],
    ['1025 links', { nodes: [], links: Array.from({ length: 1025 }, () => []) }, '幕布数据无效或节点过多'],
    ['not a graph', 'x', '幕布数据无效或节点过多'],
    ['unknown type', with_((g) => { g.nodes[0].type = 'lumivander/shell'; }), '幕布包含不支持的节点'],
    ['foreign type', with_((g) => { g.nodes[0].type = 'basic/const'; }), '幕布包含不支持的节点'],
    ['duplicate id', with_((g) => { g.nodes[2].id = 1; }), '幕布包含不支持的节点'],
    ['fractional id', with_((g) => { g.nodes[0].id = 1.5; }), '幕布包含不支持的节点'],
    ['131,073 characters of properties', with_((g) => { g.nodes[0].properties = { text: 'x'.repeat(131073 - 11) }; }), '单个节点内容过大'],
    ['33 inputs', with_((g) => { g.nodes[2].inputs = Array.from({ length: 33 }, () => ({ type: 'image' })); }), '幕布节点端口数量无效'],
    ['two outputs', with_((g) => { g.nodes[0].outputs.push({ type: 'image' }); }), '幕布节点端口数量无效'],
    ['far position', with_((g) => { g.nodes[0].pos = [1000001, 0]; }), '幕布节点位置无效'],
    ['NaN position', with_((g) => { g.nodes[0].pos = [NaN, 0]; }), '幕布节点位置无效'],
    ['129 results', with_((g) => { g.nodes[1].properties = { resultAssetIds: Array.from({ length: 129 }, (_, i) => 'a' + i) }; }), '幕布结果引用无效'],
    ['numeric result', with_((g) => { g.nodes[1].properties = { resultAssetIds: [1] }; }), '幕布结果引用无效'],
    ['port type', with_((g) => { g.nodes[2].inputs[0].type = 'number'; }), '幕布端口类型无效'],
    ['link to a missing node', with_((g) => { g.links[1][3] = 9; }), '幕布连接指向不存在的节点'],
    ['short link', with_((g) => { g.links[1] = [2, 2, 0, 3, 0]; }), '幕布连接指向不存在的节点'],
    ['duplicate link id', with_((g) => { g.links[1][0] = 1; }), '幕布连接指向不存在的节点'],
    ['two links into one input', with_((g) => { g.nodes.push(node(4, 'image')); g.links.push([3, 4, 0, 3, 0, 'image']); }), '幕布端口类型或连线无效'],
    ['missing slot', with_((g) => { g.links[1][4] = 5; }), '幕布端口类型或连线无效'],
    ['image into the prompt input', with_((g) => { g.links[0][4] = 1; g.links[0][5] = 'image'; }), '幕布端口类型或连线无效'],
  ]) assert.throws(() => S.validateGraph(graph), failsWith(message, 'CANVAS_GRAPH_INVALID'), what);
  assert.ok(S.validateGraph(with_((g) => { g.nodes[0].properties = { text: 'x'.repeat(131072 - 11) }; })), 'exactly 131,072 characters loads');
});

test('canonical form: allow-listed keys, rebuilt links, interrupted runs, sizes', () => {
  const g = chain();
  g.nodes[0].inputs = undefined;
  g.nodes[1].properties = { status: 'running', presetId: 'p1', onExecute: 'alert(1)', parameters: 'x', __proto__x: 1 };
  g.nodes[1].flags = { collapsed: true, pinned: true };
  g.nodes[1].size = [10, 10];
  g.nodes[1].inputs[1].link = 2; // stale: link 2 goes elsewhere
  g.nodes[2].inputs[0].link = 77;
  g.nodes[2].title = '<img src=x onerror=alert(1)>';
  g.nodes[2].outputs[0].links = [99];
  g.groups = [{ title: 'x' }];
  g.extra = { ds: 1 };
  g.links[0] = [...g.links[0], 'extra'];
  const out = S.validateGraph(g);
  const [a, b, c] = out.nodes;
  assert.deepEqual(b.properties, { status: 'interrupted', error: '上次运行被中断，未自动重试', presetId: 'p1', parameters: {}, resultAssetIds: [] });
  assert.deepEqual(b.flags, { collapsed: true });
  assert.deepEqual(b.size, [232, 212]);
  assert.deepEqual([b.inputs[0].link, b.inputs[1].link, c.inputs[0].link, c.outputs[0].links, a.outputs[0].links], [1, null, 2, [], [1]]);
  assert.equal(c.title, '<img src=x onerror=alert(1)>');
  assert.equal(a.title, '图片来源');
  assert.deepEqual(a.pos, [0, 0]);
  assert.deepEqual(out.links[0], [1, 1, 0, 2, 0, 'image']);
  assert.deepEqual([out.last_node_id, out.last_link_id, out.groups, out.extra, out.config, out.version], [3, 2, [], {}, {}, 0.4]);
  assert.deepEqual(S.validateGraph({ nodes: [node(5, 'compose', { size: [5000, 5000] })] }).nodes[0].size, [1024, 2048]);

  // An input naming a link the table lacks loads unlinked.
  const lone = S.validateGraph({ nodes: [node(1, 'crop', { inputs: [{ name: '图片', type: 'image', link: 4 }] })], links: [] });
  assert.equal(lone.nodes[0].inputs[0].link, null);
});

const k3 = (nodes, wires) => ({ _lvCanvas: 1, nodes, wires: wires.map(([from, to]) => ({ from: { node: from }, to: { node: to } })) });

test('K3 boards: types, inputs added for extra wires, notes and warnings', () => {
  const b = S.migrateK3(k3({
    a: { type: 'prompt', text: 'cat', x: 10, y: 20 }, b: { type: 'prompt' }, c: { type: 'prompt' },
    cat: { type: 'promptcat' }, gen: { type: 'generate', provider: 'aji', model: 'm1', count: 40 },
    img: { type: 'image', name: '猫', imgB64: 'AAAA', mime: 'image/jpeg' }, img2: { type: 'image' },
    mix: { type: 'combine', layout: 'grid' }, ps: { type: 'tops' }, file: { type: 'save' }, reg: { type: 'psregion' }, lone: { type: 'promptcat' },
  }, [['a', 'cat'], ['b', 'cat'], ['c', 'cat'], ['cat', 'gen'], ['img', 'gen'], ['img2', 'gen'], ['gen', 'mix'], ['img', 'mix'], ['img2', 'mix'], ['mix', 'ps'], ['mix', 'file']]));
  const by = Object.fromEntries(b.graph.nodes.map((n) => [n.id, n]));
  assert.equal(b.name, 'K3 导入幕布');
  assert.deepEqual(by[4].inputs.map((p) => p.name), ['提示词 1', '提示词 2', '提示词 3']);
  assert.deepEqual(by[5].inputs.map((p) => [p.name, !!p.optional]), [['图片', false], ['提示词', true], ['图片 2', true]]);
  assert.deepEqual(by[8].inputs.map((p) => p.name), ['图片', '图片 2', '图片 3']);
  assert.deepEqual([by[5].properties.batch, by[5].properties.presetId, by[5].properties.migrationNote], [18, '', 'K3 渠道 aji / m1：请选择 K4 预设后运行']);
  assert.deepEqual([by[8].type, by[8].properties.layout, by[9].properties.destination, by[10].properties.destination], ['lumivander/compose', 'grid', 'photoshop', 'file']);
  assert.deepEqual(by[1].pos, [10, 20]);
  assert.deepEqual(by[12].inputs, [{ name: '提示词 1', type: 'prompt', optional: true, link: null }]);
  assert.deepEqual(b.assets, [{ id: 'k3-6', mime: 'image/jpeg', base64: 'AAAA', source: { kind: 'k3', name: '猫' } }]);
  assert.equal(by[6].properties.assetId, 'k3-6');
  assert.deepEqual(b.warnings, ['生成节点需要绑定 K4 预设；未导入旧账号或密钥', 'K3 导出没有可靠区域绑定；请重新记录 Photoshop 区域']);

  for (const [what, value, message] of [
    ['no marker', { nodes: {}, wires: [] }, '这不是可识别的 K3 幕布工作流'],
    ['unknown type', k3({ a: { type: 'lasso' } }, []), 'K3 工作流包含无法迁移的节点：lasso'],
    ['dead wire', k3({ a: { type: 'image' } }, [['a', 'zz']]), 'K3 工作流包含失效连线'],
    ['prompt into crop', k3({ a: { type: 'prompt' }, b: { type: 'crop' } }, [['a', 'b']]), 'K3 工作流的输入类型不匹配'],
    ['two images into crop', k3({ a: { type: 'image' }, c: { type: 'image' }, b: { type: 'crop' } }, [['a', 'b'], ['c', 'b']]), 'K3 工作流的输入类型不匹配'],
  ]) assert.throws(() => S.migrateK3(value), failsWith(message, 'CANVAS_GRAPH_INVALID'), what);
});

test('boards: save, newest first, load validates; images keep only safe web addresses', async () => {
  const s = store();
  assert.equal(s.name, 'lumivander.anonymous.canvas.v1');
  const a = await s.save({ name: '', graph: chain() });
  assert.match(a.id, /^board-[0-9a-f-]{36}$/);
  assert.equal(a.name, '未命名幕布');
  await new Promise((r) => setTimeout(r, 2));
  const b = await s.save({ name: '第二个', graph: { nodes: [], links: [] } });
  assert.deepEqual((await s.list()).map((x) => x.id), [b.id, a.id]);
  assert.equal((await s.load(a.id)).graph.nodes.length, 3);
  assert.equal(await s.load('board-none'), null);
  await assert.rejects(s.save({ graph: { nodes: [{ id: 1, type: 'x' }] } }), failsWith('幕布包含不支持的节点'));

  const m = await s.importBlob(pic(), { kind: 'browser', name: 'n', pageUrl: 'https://u:p@example.com/a?b', imageUrl: 'javascript:alert(1)' });
  assert.deepEqual([m.width, m.height, m.mime, m.source.kind, m.source.pageUrl, m.source.imageUrl], [40, 30, 'image/png', 'browser', 'https://example.com/a?b', undefined]);
  for (const bad of [pic(4, 3, 'image/svg+xml'), new Blob([], { type: 'image/png' }), new Blob([new Uint8Array([0])], { type: 'image/png' })]) {
    await assert.rejects(s.importBlob(bad, {}), failsWith('请选择 64 MB 以内的 PNG、JPEG、WebP、GIF 或 BMP 图片', 'CANVAS_IMAGE_INVALID'));
  }
  await assert.rejects(S.create({ indexedDB: new IDBFactory(), imaging: { measure: async () => ({ width: 10001, height: 10000 }), thumb: imaging.thumb } }).importBlob(pic(), {}), failsWith('图片像素过大，请先缩小图片'));
  await assert.rejects(s.asset('asset-none'), failsWith('幕布素材已不存在，请重新导入', 'CANVAS_IMAGE_MISSING'));
});

test('bundles: export then import makes a new board with fresh image ids; a bad bundle stores nothing', async () => {
  const s = store();
  const img = await s.importBlob(pic(), { kind: 'file', name: 'a.png' });
  const res = await s.importBlob(pic(8, 8), { kind: 'generation', name: 'p1' });
  const g = chain();
  g.nodes[0].properties = { assetId: img.id };
  g.nodes[1].properties = { resultAssetIds: [res.id], selectedAssetId: res.id, status: 'done' };
  const board = await s.save({ name: '海报', graph: g });
  const bundle = JSON.parse(JSON.stringify(await s.exportBundle(board)));
  assert.deepEqual([bundle.format, bundle.version, bundle.name, bundle.assets.length], ['lumivander.canvas', 1, '海报', 2]);

  const { board: copy, warnings } = await s.importBundle(bundle);
  assert.deepEqual(warnings, []);
  assert.notEqual(copy.id, board.id);
  const [p0, p1] = copy.graph.nodes.map((n) => n.properties);
  assert.ok(p0.assetId.startsWith('asset-') && p0.assetId !== img.id);
  assert.equal(p1.selectedAssetId, p1.resultAssetIds[0]);
  assert.notEqual(p1.selectedAssetId, res.id);
  assert.equal((await s.asset(p0.assetId)).width, 40);
  assert.equal((await s.list()).length, 2);

  const missing = structuredClone(bundle);
  missing.assets.pop();
  const broken = structuredClone(bundle);
  broken.assets[1].base64 = '%%%';
  for (const [what, value, message, code] of [
    ['wrong format', { ...bundle, format: 'x' }, '请选择 K3 或 K4 幕布导出的 JSON 文件', 'CANVAS_GRAPH_INVALID'],
    ['missing asset', missing, '工作流缺少随包素材，请从原幕布重新导出', 'CANVAS_IMAGE_MISSING'],
    ['duplicate asset', { ...bundle, assets: [...bundle.assets, bundle.assets[0]] }, '工作流包含无效或重复素材', 'CANVAS_IMAGE_INVALID'],
    ['undecodable second asset', broken, '工作流包含无效或重复素材', 'CANVAS_IMAGE_INVALID'],
  ]) await assert.rejects(s.importBundle(value), failsWith(message, code), what);
  assert.equal((await s.list()).length, 2, 'nothing stored by a refused bundle');

  const migrated = await s.importBundle(k3({ p: { type: 'image', imgB64: Buffer.from([5, 5, 1]).toString('base64') }, g: { type: 'generate' } }, [['p', 'g']]));
  assert.equal(migrated.board.name, 'K3 导入幕布');
  assert.deepEqual(migrated.warnings, ['生成节点需要绑定 K4 预设；未导入旧账号或密钥']);
  assert.equal((await s.asset(migrated.board.graph.nodes[0].properties.assetId)).source.kind, 'k3');
});

test('removing a board deletes only the images no other board references', async () => {
  const s = store();
  const shared = await s.importBlob(pic(), {});
  const own = await s.importBlob(pic(), {});
  const one = await s.save({ graph: { nodes: [node(1, 'image', { properties: { assetId: shared.id } }), node(2, 'image', { properties: { assetId: own.id } })] } });
  await s.save({ graph: { nodes: [node(1, 'generate', { properties: { resultAssetIds: [shared.id] } })] } });
  await s.remove(one.id);
  assert.ok(await s.asset(shared.id));
  await assert.rejects(s.asset(own.id), failsWith('幕布素材已不存在，请重新导入'));
});
