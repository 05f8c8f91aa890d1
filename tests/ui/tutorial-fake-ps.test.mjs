// The tutorial's simulated Photoshop, loaded as a module: what the page's link actions get back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { UI_ROOT } from './lib/pure.mjs';

const require = createRequire(import.meta.url);
const K4FakePS = require(UI_ROOT + '/setup/tutorial-fake-ps.js');

function model({ crop } = {}) {
  const ps = K4FakePS.create({ crop });
  const notices = [];
  ps.onChange((kind, data) => notices.push({ kind, data }));
  const doc = ps.addDoc({ name: '示例照片.psd', width: 1600, height: 2000, image: 'data:image/jpeg;base64,UEhPVE8=' });
  return { ps, doc, notices };
}

test('captures follow the selection, the 4-pixel rule and the whole-canvas allowance', () => {
  const cases = [
    { name: 'a 4-pixel-wide selection is none', rect: { left: 10, top: 10, right: 14, bottom: 400 }, action: 'ps.selection.capture', code: 'NO_SELECTION' },
    { name: '5 pixels is a selection', rect: { left: 10, top: 10, right: 15, bottom: 400 }, action: 'ps.selection.capture', size: [5, 390] },
    { name: 'the assistant takes the whole document', rect: { left: 10, top: 10, right: 14, bottom: 14 }, action: 'ps.assistant.capture', size: [1600, 2000], deselected: true },
    { name: 'a reference capture drops the selection', rect: { left: 100, top: 200, right: 500, bottom: 700 }, action: 'ps.selection.captureRef', size: [400, 500], deselected: true },
    { name: 'a chat capture forces antiMode 0', rect: { left: 0, top: 0, right: 50, bottom: 50 }, action: 'captureForChat', params: { antiMode: 2 }, size: [50, 50], deselected: true, anti: 0 },
    { name: 'a generate capture keeps antiMode and the selection', rect: { left: 0, top: 0, right: 50, bottom: 50 }, action: 'ps.selection.capture', params: { antiMode: 2 }, size: [50, 50], anti: 2 },
  ];
  for (const c of cases) {
    const { ps, doc } = model();
    ps.setSelection(c.rect);
    if (c.code) {
      assert.throws(() => ps.run(c.action, c.params), (e) => e.code === c.code && /未检测到选区/.test(e.message), c.name);
      continue;
    }
    const r = ps.run(c.action, c.params || {});
    assert.deepEqual([r.width, r.height], c.size, c.name);
    assert.equal(r.docId, doc.id, c.name);
    assert.equal(r.imageBase64, 'UEhPVE8=', c.name + ': without a crop helper the bottom layer\'s picture, prefix removed');
    assert.equal(r.deselected, c.deselected, c.name);
    assert.equal(ps.selection === null, !!c.deselected, c.name + ': selection after capture');
    if ('anti' in c) assert.equal(r.antiMode, c.anti, c.name);
  }
  assert.throws(() => K4FakePS.create().run('ps.selection.capture', {}), (e) => e.code === 'NO_DOCUMENT');
});

test('placing goes to the last capture by default and batches, groups and owned layers keep their bookkeeping', () => {
  const { ps, doc, notices } = model({ crop: () => 'Q1JPUA==' });
  ps.setSelection({ left: 100, top: 100, right: 300, bottom: 400 });
  ps.run('ps.selection.capture', {});
  const other = ps.addDoc({ name: '另一张.psd' });
  assert.equal(ps.active().id, other.id);
  const one = ps.run('ps.layer.place', {});
  assert.equal(one.docId, doc.id, 'no ids: the last capture\'s document, not the active one');
  assert.deepEqual(one.selection, { left: 100, top: 100, right: 300, bottom: 400, width: 200, height: 300 });
  assert.equal(one.layerType, 'smartObject');
  const placed = doc.layers[0];
  assert.equal(placed.image, 'data:image/png;base64,Q1JPUA==');
  assert.equal(placed.name, '生成结果 1', 'named after the layer count before it');
  assert.equal(placed.kind, 'smartObject');

  const batch = ps.run('ps.layer.placeBatch', { items: [{ imageBase64: 'data:image/png;base64,QQ==' }, { imageBase64: 'Qg==', layerType: 'pixel' }], feather: true });
  assert.equal(batch.layerIds.length, 2);
  assert.equal(batch.feathered, true);
  assert.deepEqual(doc.layers.slice(0, 2).map((l) => [l.name, l.kind]), [['生成结果 2', 'pixel'], ['生成结果 1', 'smartObject']]);
  assert.throws(() => ps.run('ps.layer.placeBatch', { items: [] }), (e) => e.code === 'NO_IMAGES');

  ps.run('ps.doc.select', { docId: doc.id });
  const g = ps.run('ps.group.create', { layerIds: batch.layerIds.map(String) });
  assert.deepEqual(g.layerIds.sort(), batch.layerIds.slice().sort());
  const group = doc.layers[0];
  assert.equal(group.name, '晴岚画匣 生成组');
  assert.ok(group.layers.every((l) => l.parent === group.id));
  assert.throws(() => ps.run('ps.group.create', { layerIds: [] }), (e) => e.code === 'NO_LAYER_IDS');

  const solo = ps.run('ps.group.soloOwned', { soloLayerID: batch.layerIds[1], ownedLayerIds: batch.layerIds, focusRegion: true });
  assert.deepEqual(solo.applied, [{ id: batch.layerIds[0], visible: false }, { id: batch.layerIds[1], visible: true }]);
  assert.equal(solo.focused, true);
  assert.ok(notices.some((n) => n.kind === 'view' && n.data.layerId === batch.layerIds[1]));
  assert.deepEqual(ps.run('ps.group.soloOwned', { ownedLayerIds: [] }), { ok: false, reason: 'NO_TARGET', applied: [] });
  assert.equal(ps.run('ps.group.showOwned', { ownedLayerIds: batch.layerIds }).applied.length, 2);
  assert.ok(group.layers.every((l) => l.visible));

  const list = ps.run('ps.layer.list', {});
  assert.equal(list.layers[0].kind, 'group');
  assert.equal(list.layers[0].layers[0].depth, 1);
  const before = ps.run('ps.doc.info', {}).historyId;
  ps.run('ps.layer.delete', { layerId: batch.layerIds[0] });
  assert.equal(ps.layerById(batch.layerIds[0]), null, 'deleted from inside its group');
  assert.ok(ps.run('ps.doc.info', {}).historyId > before, 'a layer change raises the history counter');
});

// The main page hands a result over as the PNG's bytes; the layer's picture was a data address
// of the bytes written as decimal numbers, which no image loads (a broken picture on every
// layer the tutorial placed).
test('a layer placed or masked with an image\'s bytes is drawn from those bytes in base64', () => {
  const { ps, doc } = model();
  const png = Uint8Array.from([137, 80, 78, 71, 13, 10, 26, 10, 0, 255]);
  const b64 = Buffer.from(png).toString('base64');
  ps.run('ps.layer.place', { docId: doc.id, imageBase64: png });
  assert.equal(doc.layers[0].image, 'data:image/png;base64,' + b64);
  ps.run('ps.layer.placeBatch', { targetDocId: doc.id, items: [{ imageBase64: png.subarray(8) }, { imageBase64: png.buffer }] });
  assert.deepEqual(doc.layers.slice(0, 2).map((l) => l.image), ['data:image/png;base64,' + b64, 'data:image/png;base64,' + Buffer.from(png.subarray(8)).toString('base64')]);
  const big = new Uint8Array(100000).map((_, i) => i * 7);
  ps.run('ps.layer.place', { docId: doc.id, imageBase64: big });
  assert.equal(doc.layers[0].image, 'data:image/png;base64,' + Buffer.from(big).toString('base64'), 'an image longer than one chunk of the conversion');
  ps.run('ps.mask.applyStamp', { docId: doc.id, alphaBase64: png });
  assert.equal(doc.layers[0].mask, 'data:image/png;base64,' + b64);
});

test('layer changes clamp and refuse, unknown actions are acknowledged and listed', () => {
  const { ps, doc } = model();
  const bg = doc.layers[0].id;
  const cases = [
    ['ps.layer.opacity', { layerId: bg, opacity: 150 }, (l) => l.opacity, 100],
    ['ps.layer.opacity', { layerId: bg, opacity: -5 }, (l) => l.opacity, 0],
    ['ps.layer.opacity', { id: bg, opacity: '40' }, (l) => l.opacity, 40],
    ['ps.layer.visibility', { layerId: bg, visible: false }, (l) => l.visible, false],
    ['ps.layer.visibility', { layerId: bg }, (l) => l.visible, true],
    ['ps.layer.rename', { layerId: bg, name: '' }, (l) => l.name, '背景'],
    ['ps.layer.rename', { layerId: bg, name: '底图' }, (l) => l.name, '底图'],
  ];
  for (const [action, params, read, want] of cases) {
    assert.deepEqual(ps.run(action, params), { ok: true, layerId: bg });
    assert.equal(read(ps.layerById(bg)), want, action + ' ' + JSON.stringify(params));
  }
  assert.throws(() => ps.run('ps.layer.opacity', { layerId: 9999, opacity: 5 }), (e) => e.code === 'LAYER_NOT_FOUND' && e.message === '找不到图层');
  assert.throws(() => ps.run('ps.doc.select', { docId: 9999 }), (e) => e.code === 'DOCUMENT_CLOSED');

  assert.deepEqual(ps.run('ps.future.thing', {}), { ok: true, tutorial: true, unknownAction: 'ps.future.thing' });
  assert.deepEqual(ps.run('ps.seam.apply', {}), { ok: true, tutorial: true });
  assert.deepEqual(ps.unknown, ['ps.future.thing']);
  assert.equal(K4FakePS.ACKNOWLEDGED.length, 34);
  assert.equal(ps.actions.length - K4FakePS.ACKNOWLEDGED.length, 45, 'actions with behaviour');

  const stamp = ps.run('ps.mask.applyGroup', { alphaBase64: 'TQ==' });
  assert.equal(stamp.layerName, '解析结果');
  const layer = ps.layerById(stamp.layerId);
  assert.equal(layer.mask, 'data:image/png;base64,TQ==');
  assert.equal(layer.stampOf, 'visible');
  assert.equal(ps.run('ps.layer.properties', { layerId: stamp.layerId }).hasMask, true);
  assert.equal(ps.run('ps.doc.canvasThumb', {}).height, 640);
});
