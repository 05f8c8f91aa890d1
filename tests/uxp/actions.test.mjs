// The plug-in's actions over the Photoshop model, group by group: params in, the record the
// pages read out (the fields the plug-in double answers today), what Photoshop ends up
// holding, one history state per change, and a clear Chinese error record for bad input.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdtempSync, rmSync, existsSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { loadPlugin } from './harness.mjs';
import { texturePixel } from './photoshop-model.mjs';
import { decode, pluginPng, png, ihdr, chunk } from '../ui/lib/png.mjs';

const open = [];
afterEach(() => { while (open.length) open.pop().dispose(); });

// Two documents: a 64×48 one with a selection in front, a wider one behind.
const DOCS = () => [
  { id: 101, name: 'first.psd', width: 64, height: 48, selection: { left: 8, top: 4, right: 40, bottom: 28 }, layers: [{ id: 11, name: '背景' }] },
  { id: 202, name: 'second.psd', width: 200, height: 60, pattern: 5, layers: [{ id: 21, name: '底图' }] },
];
function plugin(docs = DOCS(), options = {}) {
  const events = [];
  const h = loadPlugin({ docs, start: false, emit: (e) => events.push(e), ...options });
  open.push(h);
  const { runAction } = h.require('src/actions.js');
  const run = async (action, params = {}) => JSON.parse(JSON.stringify(await runAction(action, params)));
  const ok = async (action, params) => {
    const r = await run(action, params);
    assert.equal(r.success, true, `${action} failed: ${JSON.stringify(r.error)}`);
    return r.data;
  };
  const ps = h.model.photoshop();
  return { h, run, ok, events, ps, model: h.model, doc: (id) => h.model.docs.get(id) };
}
const CHINESE = /[\u4e00-\u9fff]/;
const texture = (w, h, left = 0, top = 0, pattern = 0) => {
  const out = Buffer.alloc(w * h * 3);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) out.set(texturePixel(left + x, top + y, pattern), (y * w + x) * 3);
  return out;
};
const b64png = (w, h) => Buffer.from(pluginPng(w, h)).toString('base64');

test('documents: what the pages read about the open documents', async () => {
  const { ok, run, h } = plugin();
  assert.deepEqual(await ok('ps.doc.info'), {
    docId: 101, docName: 'first.psd', width: 64, height: 48, hasDoc: true, id: 101, name: 'first.psd', historyStateId: 1, activeLayer: { id: 11 },
  });
  const list = await ok('ps.doc.listOpen');
  assert.equal(list.activeDocId, 101);
  assert.deepEqual(list.documents.map((d) => [d.docId, d.docName, d.width, d.height]), [[101, 'first.psd', 64, 48], [202, 'second.psd', 200, 60]]);
  for (const d of list.documents) {
    assert.equal(typeof d.sessionId, 'string', 'the project list cannot tell documents of two Photoshop runs apart');
    assert.equal(d.id, d.docId);
    assert.equal(typeof d.historyId, 'number');
  }
  assert.deepEqual(await ok('ps.selection.rect'), { hasDoc: true, docId: 101, docName: 'first.psd', docWidth: 64, docHeight: 48, hasSelection: true, selLeft: 8, selTop: 4, selWidth: 32, selHeight: 24 });
  assert.deepEqual(await ok('ps.selection.rect', { docId: 202 }), { hasDoc: true, docId: 202, docName: 'second.psd', docWidth: 200, docHeight: 60, hasSelection: false });
  assert.deepEqual(await ok('ps.doc.select', { docId: 202 }), { docId: 202, docName: 'second.psd' });
  assert.equal((await ok('getDocInfo')).docId, 202, 'the compatibility name reads another document than the new one');
  const made = await ok('ps.doc.create', { width: 320, height: 200, dpi: 300, title: '新海报', requestId: 'r-1' });
  assert.equal(made.docName, '新海报');
  assert.equal((await ok('ps.doc.info')).docId, made.docId, 'the new document is not the front one');
  h.model.command(`close ${made.docId}`);
  h.model.command('close 101');
  h.model.command('close 202');
  assert.deepEqual(await ok('ps.selection.rect'), { hasDoc: false });
  const none = await run('ps.doc.info');
  assert.equal(none.error.code, 'NO_DOCUMENT');
  assert.deepEqual(await ok('ps.doc.listOpen'), { activeDocId: null, documents: [] });
});

test('capture: the selection\'s own pixels as one raw image, scaled to maxResolution', async () => {
  const { ok, run, h, events } = plugin();
  const rows = [
    // params, image size, source rectangle
    [{}, [32, 24], { left: 8, top: 4, right: 40, bottom: 28 }],
    [{ maxResolution: 16 }, [16, 12], { left: 8, top: 4, right: 40, bottom: 28 }],
    [{ maxResolution: 999999, antiMode: 2 }, [32, 24], { left: 8, top: 4, right: 40, bottom: 28 }],
  ];
  for (const [params, [w, hgt], src] of rows) {
    const d = await ok('ps.selection.capture', params);
    assert.deepEqual([d.width, d.height, d.pixelWidth, d.pixelHeight, d.docWidth, d.docHeight, d.hasSelection], [w, hgt, w, hgt, 64, 48, true]);
    assert.deepEqual(d.selection, { ...src, width: src.right - src.left, height: src.bottom - src.top });
    assert.deepEqual(Object.keys(d.pixels).sort(), ['base64', 'components', 'height', 'width']);
    assert.deepEqual([d.pixels.width, d.pixels.height, d.pixels.components], [w, hgt, 3]);
    for (const k of ['imageBase64', 'inputImageBase64', 'sourceImageBase64', 'mime']) assert.ok(!(k in d), k + ' travelled again beside the raw pixels');
    const bytes = Buffer.from(d.pixels.base64, 'base64');
    assert.equal(bytes.length, w * hgt * 3);
    if (w === 32) assert.ok(bytes.equals(texture(32, 24, 8, 4)), 'the capture is not the document\'s pixels, untouched (antiMode is the program\'s)');
  }
  const read = events.filter((e) => e.ev === 'read');
  assert.deepEqual(read[1].bounds, { left: 8, top: 4, right: 40, bottom: 28 }, 'a scaled capture read another part of the document');
  // No selection: refused unless the whole canvas is asked for.
  h.model.command('deselect 101');
  const refused = await run('ps.selection.capture', {});
  assert.equal(refused.error.code, 'NO_SELECTION');
  assert.equal(refused.error.message, '未检测到选区：先在画布上框一块（或打开「用整张图」）');
  for (const full of [{ allowFullCanvas: true }, { fullCanvasIfNoSelection: true }]) {
    const d = await ok('ps.selection.capture', full);
    assert.deepEqual([d.width, d.height, d.hasSelection], [64, 48, false]);
  }
  // A selection reaching past the canvas captures what is on it.
  h.model.command('select 101 40 30 90 70');
  const edge = await ok('ps.selection.capture', {});
  assert.deepEqual([edge.width, edge.height], [24, 18]);
  assert.deepEqual(edge.selection, { left: 40, top: 30, right: 90, bottom: 70, width: 50, height: 40 });
  h.model.command('select 101 100 100 120 120');
  assert.equal((await run('ps.selection.capture', {})).error.code, 'NO_SELECTION');
  assert.equal((await run('ps.selection.capture', { maxResolution: 'big' })).error.code, 'INVALID_PARAMS');
});

test('capture of the previous generation\'s names: the three PNG texts, turned as antiMode asks', async () => {
  const { ok } = plugin();
  for (const name of ['captureRefImage', 'recaptureRefImage', 'captureForChat']) {
    for (const mode of [0, 1, 2]) {
      const d = await ok(name, { antiMode: mode });
      assert.equal(d.mime, 'image/png');
      assert.ok(!('pixels' in d));
      const source = decode(Buffer.from(d.sourceImageBase64, 'base64'));
      const sent = decode(Buffer.from(d.imageBase64, 'base64'));
      assert.equal(d.inputImageBase64, d.imageBase64);
      assert.ok(Buffer.from(source.pixels).equals(texture(32, 24, 8, 4)), name + ': the source is not the selection');
      const want = Buffer.alloc(32 * 24 * 3);
      for (let y = 0; y < 24; y++) for (let x = 0; x < 32; x++) {
        const [r, g, b] = texturePixel(8 + x, 4 + y);
        const s = Math.max(r, g, b) + Math.min(r, g, b);
        const v = mode ? [s - r, s - g, s - b] : [r, g, b];
        want.set(v, ((mode === 2 ? 23 - y : y) * 32 + x) * 3);
      }
      assert.ok(Buffer.from(sent.pixels).equals(want), `${name} antiMode ${mode}: the sent picture is not the turned one`);
    }
  }
});

test('document views for the image tools: a PNG of the whole document or a region, never enlarged', async () => {
  const { ok, run } = plugin();
  const rows = [
    // params, size, area
    [{ docId: 202, maxEdge: 100 }, [100, 30], { left: 0, top: 0, right: 200, bottom: 60 }],
    [{ docId: 202, maxEdge: 4000 }, [200, 60], { left: 0, top: 0, right: 200, bottom: 60 }],
    [{ docId: 202, selection: { left: 10, top: 10, right: 50, bottom: 30 }, maxEdge: 20 }, [20, 10], { left: 10, top: 10, right: 50, bottom: 30 }],
    [{ maxEdge: 16 }, [16, 12], { left: 8, top: 4, right: 40, bottom: 28 }],
  ];
  for (const [params, [w, h], area] of rows) {
    const d = await ok('ps.regions.capture', params);
    assert.deepEqual([d.width, d.height, d.mime], [w, h, 'image/png']);
    assert.deepEqual(d.selection, { ...area, width: area.right - area.left, height: area.bottom - area.top });
    const img = decode(Buffer.from(d.imageBase64, 'base64'));
    assert.deepEqual([img.width, img.height], [w, h]);
  }
  const whole = decode(Buffer.from((await ok('ps.regions.capture', { docId: 202, maxEdge: 400 })).imageBase64, 'base64'));
  assert.ok(Buffer.from(whole.pixels).equals(texture(200, 60, 0, 0, 5)), 'the document view is not the document');
  assert.equal((await run('ps.regions.capture', { docId: 202, expected: { id: 202, name: 'second.psd', width: 199 } })).error.code, 'DOCUMENT_CHANGED');
  assert.equal((await run('ps.regions.capture', { docId: 999 })).error.code, 'DOCUMENT_NOT_FOUND');
  const a = await ok('ps.assistant.capture', { docId: 202, maxEdge: 50 });
  assert.deepEqual([a.width, a.height, a.docId], [50, 15, 202]);
  assert.ok(!Number.isNaN(Date.parse(a.capturedAt)));
  const region = await ok('ps.assistant.capture', { docId: 202, maxEdge: 50, region: { left: 0, top: 0, right: 100, bottom: 60 } });
  assert.deepEqual(region.region, { left: 0, top: 0, right: 100, bottom: 60 });
  const thumb = await ok('ps.doc.canvasThumb', { docId: '202', maxEdge: 512 });
  assert.equal(thumb.mime, 'image/jpeg');
  assert.equal(thumb.docId, 202);
  assert.equal(Buffer.from(thumb.base64, 'base64')[0], 0xff);
});

test('placing results: each one a layer in its own document and rectangle, one history state each', async () => {
  const { ok, run, events, doc, h } = plugin();
  const before = doc(202).history.length;
  const one = await ok('ps.layer.place', { imageBase64: 'data:image/png;base64,' + b64png(40, 20), targetDocId: 202, targetSelection: { left: 30, top: 10, right: 110, bottom: 50 }, layerType: 'pixel', name: '灯光示意', strictTarget: true });
  assert.deepEqual(Object.keys(one).sort(), ['docId', 'layerId']);
  assert.equal(one.docId, 202);
  const placed = events.filter((e) => e.ev === 'placed');
  assert.deepEqual(placed.map((e) => [e.docId, e.layerId, e.name, e.kind, e.bounds]), [[202, one.layerId, '灯光示意', 'pixel', { left: 30, top: 10, right: 110, bottom: 50 }]]);
  assert.ok(readFileSync(placed[0].file).equals(Buffer.from(pluginPng(40, 20))), 'the placed file is not the image sent');
  assert.equal(doc(202).history.length, before + 1, 'one placement is not one 「撤销」');
  assert.equal(h.model.active, 101, 'placing into a document behind left it in front');

  const batch = await ok('ps.layer.placeBatch', {
    targetDocId: 101, strictTarget: true, feather: { enabled: true, shrinkPercent: 10, blurPercent: 20 },
    items: [
      { imageBase64: b64png(64, 48), selection: { left: 8, top: 4, right: 40, bottom: 28 }, targetDocId: 101, antiMode: 0, layerType: 'smartObject' },
      { imageBase64: b64png(16, 12), selection: { left: 8, top: 4, right: 40, bottom: 28 }, targetDocId: 101, antiMode: 0, layerType: 'smartObject',
        maskRle: Buffer.from([0, 0xac, 2, 255, 0xd4, 3]).toString('base64'), maskWidth: 32, maskHeight: 24 },
    ],
  });
  assert.equal(batch.docId, 101);
  assert.equal(batch.layerIds.length, 2);
  const two = events.filter((e) => e.ev === 'placed').slice(1);
  assert.deepEqual(two.map((e) => [e.layerId, e.kind, e.bounds]), batch.layerIds.map((id) => [id, 'smartObject', { left: 8, top: 4, right: 40, bottom: 28 }]));
  assert.deepEqual(two.map((e) => e.history), ['晴岚画匣 · 贴回第 1 张', '晴岚画匣 · 贴回第 2 张']);
  for (const e of two) assert.ok(e.mask && e.maskOutside === 'hideAll', 'a feathered result came without its mask');
  const masked = decode(readFileSync(two[1].mask));
  assert.equal(masked.pixels[0], 0, 'the mask\'s hidden run is visible');
  assert.ok(masked.pixels.slice(32 * 12 + 10, 32 * 12 + 20).every((v) => v > 0), 'the mask\'s centre is hidden');

  const base = batch.layerIds[0];
  const clipped = await ok('ps.layer.placeClipped', { targetDocId: 101, targetSelection: { left: 8, top: 4, right: 40, bottom: 28 }, targetLayerId: base, imageBase64: b64png(32, 24), name: '纹理·强', layerType: 'pixel', blendMode: 'linearLight' });
  assert.deepEqual(clipped, { docId: 101, layerId: clipped.layerId, moved: true, clipped: true, blendApplied: true });
  const c = events.filter((e) => e.ev === 'placed').at(-1);
  assert.deepEqual([c.layerId, c.clippedTo, c.blendMode, c.name], [clipped.layerId, base, 'linearLight', '纹理·强']);
  h.model.command('clip off');
  h.model.command('blend off');
  const loose = await ok('ps.layer.placeClipped', { targetDocId: 101, targetLayerId: base, imageBase64: b64png(8, 8), blendMode: 'linearLight' });
  assert.equal(loose.clipped, false);
  assert.equal(loose.blendApplied, false);
  assert.match(loose.modalError, /Clipping Mask/);

  const refusals = [
    ['ps.layer.place', { imageBase64: b64png(4, 4), targetDocId: '202' }, 'INVALID_TARGET_DOC'],
    ['ps.layer.place', { imageBase64: b64png(4, 4), targetDocId: 909 }, 'SOURCE_DOCUMENT_CLOSED'],
    ['ps.layer.place', { imageBase64: 'not base64 at all!', targetDocId: 202 }, 'IMAGE_INVALID'],
    ['ps.layer.place', { imageBase64: Buffer.from('GIF-ish but not').toString('base64'), targetDocId: 202 }, 'IMAGE_INVALID'],
    ['ps.layer.place', { targetDocId: 202 }, 'IMAGE_MISSING'],
    ['ps.layer.place', { imageBase64: b64png(4, 4), targetDocId: 202, layerType: 'vector' }, 'INVALID_PARAMS'],
    ['ps.layer.place', { imageBase64: b64png(4, 4), targetDocId: 202, targetSelection: { left: 5, top: 5, right: 5, bottom: 9 } }, 'INVALID_PARAMS'],
    ['ps.layer.placeBatch', { targetDocId: 101, items: [{ imageBase64: b64png(4, 4) }, { imageBase64: '' }] }, 'IMAGE_MISSING'],
    ['ps.layer.placeBatch', { targetDocId: 101, items: [] }, 'INVALID_PARAMS'],
    ['ps.layer.placeBatch', { targetDocId: 101, items: [{ imageBase64: b64png(4, 4), selection: { left: 0, top: 0, right: 4, bottom: 4 }, maskRle: 'AQ==', maskWidth: 4, maskHeight: 4 }] }, 'MASK_INVALID'],
    ['ps.layer.placeClipped', { targetDocId: 101, targetLayerId: 424242, imageBase64: b64png(4, 4) }, 'LAYER_NOT_FOUND'],
  ];
  const layersBefore = [...h.model.walk(doc(101).layers)].length;
  for (const [action, params, code] of refusals) {
    const r = await run(action, params);
    assert.equal(r.success, false, `${action} ${JSON.stringify(params).slice(0, 80)} was accepted`);
    assert.equal(r.error.code, code, `${action}: ${r.error.message}`);
    assert.match(r.error.message, CHINESE);
  }
  assert.equal([...h.model.walk(doc(101).layers)].length, layersBefore, 'a refused batch left layers behind');
  assert.deepEqual(h.model.refusals, [], 'Photoshop refused some of what the plug-in did');
});

test('a failure in the middle of a placement leaves the document as it was', async () => {
  const { run, doc, h } = plugin();
  const names = () => [...h.model.walk(doc(101).layers)].map((l) => l.name);
  const before = names();
  const states = doc(101).history.length;
  // Photoshop cannot read this "JPEG": the place fails after the layer work began.
  const broken = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 4, 1, 2, 0x00, 0x00]).toString('base64');
  const r = await run('ps.layer.place', { imageBase64: broken, targetDocId: 101, targetSelection: { left: 0, top: 0, right: 8, bottom: 8 } });
  assert.equal(r.error.code, 'PS_REFUSED');
  assert.deepEqual(names(), before);
  assert.equal(doc(101).history.length, states, 'a failed placement left a history state');
});

test('layers and groups: edits the pages and the assistant make, and the probes of where results are', async () => {
  const { ok, run, events, h, doc } = plugin();
  const a = (await ok('ps.layer.create', { name: '新图层' })).layerId;
  const b = (await ok('ps.layer.create', { name: '另一层' })).layerId;
  const list = await ok('ps.layer.list', {});
  assert.equal(list.docId, 101);
  assert.deepEqual(list.layers.map((l) => [l.id, l.name, l.kind, l.visible]), [[b, '另一层', 'pixel', true], [a, '新图层', 'pixel', true], [11, '背景', 'pixel', true]]);
  assert.equal(list.layers[0].locked.any, false);
  const edits = [
    ['ps.layer.rename', { layerId: a, name: '改名了' }, (l) => l.name === '改名了'],
    ['ps.layer.visibility', { layerId: a, visible: false }, (l) => l.visible === false],
    ['conversationLayerVisibility', { layerId: a, visible: true }, (l) => l.visible === true],
    ['ps.layer.opacity', { layerId: a, opacity: 35 }, (l) => l.opacity === 35],
    ['ps.layer.properties', { docId: 101, layerId: a, name: '属性', blendMode: 'screen', visible: true }, (l) => l.name === '属性' && l.blendMode === 'screen'],
  ];
  for (const [action, params, check] of edits) {
    const states = doc(101).history.length;
    const d = await ok(action, params);
    assert.equal(d.layerId, a);
    assert.ok(check(h.model.findLayer(doc(101), a)), action + ' did not change the layer');
    assert.equal(doc(101).history.length, states + 1, action + ' is not one history state');
  }
  assert.ok(events.some((e) => e.ev === 'layerProps' && e.layerId === a && e.name === '属性'));
  const group = await ok('ps.group.create', { docId: 101, layerIds: [a, b], groupName: '晴岚 · 第一批' });
  assert.deepEqual(Object.keys(group).sort(), ['docId', 'groupId', 'groupName']);
  assert.equal(group.groupName, '晴岚 · 第一批');
  const g = h.model.findLayer(doc(101), group.groupId);
  assert.deepEqual(g.children.map((c) => c.id), [b, a], 'the group does not keep the layers\' order');
  const c = (await ok('ps.layer.create', { name: '后来的' })).layerId;
  await ok('ps.group.addTo', { docId: 101, groupId: group.groupId, layerIds: [c] });
  assert.equal(h.model.findLayer(doc(101), c).parent, g);
  await ok('ps.layer.properties', { docId: 101, layerId: group.groupId, color: 'red' });
  assert.equal(g.color, 'red');
  const probe = await ok('ps.group.stampProbe', { docId: 101, groupIds: [group.groupId, 55555] });
  assert.equal(probe.ok, true);
  assert.equal(probe.isActiveDocument, true);
  assert.deepEqual(probe.groups[1], { groupId: 55555, found: false });
  assert.equal(probe.groups[0].found, true);
  assert.equal(probe.groups[0].groupIndex, 0);
  assert.deepEqual(probe.groups[0].near[0].children.map((x) => x.id), [c, b, a]);
  h.model.command(`stamp 101 ${group.groupId}`);
  const after = await ok('ps.group.stampProbe', { docId: 101, groupIds: [group.groupId] });
  assert.equal(after.groups[0].groupIndex, 1, 'the stamp Photoshop put above the group is not seen');
  const soloed = await ok('ps.layer.solo', { layerId: b });
  assert.equal(soloed.solo, true);
  assert.ok(soloed.hidden.includes(a) && !h.model.findLayer(doc(101), a).visible);
  assert.equal((await ok('soloLayer', { layerId: b })).solo, false);
  assert.equal(h.model.findLayer(doc(101), a).visible, true, 'the second solo did not bring the layers back');
  const collapsed = await ok('collapseAllGroups', {});
  assert.equal(collapsed.collapsed, 1);
  assert.equal(g.expanded, false);
  assert.equal((await ok('ps.layer.delete', { layerId: c })).layerId, c);
  assert.ok(events.some((e) => e.ev === 'deleted' && e.layerId === c));
  const errors = [
    ['ps.layer.delete', { layerId: c }, 'LAYER_NOT_FOUND'],
    ['ps.layer.rename', { layerId: a }, 'INVALID_PARAMS'],
    ['ps.layer.opacity', { layerId: a, opacity: 140 }, 'INVALID_PARAMS'],
    ['ps.layer.visibility', { layerId: a, visible: 'yes' }, 'INVALID_PARAMS'],
    ['ps.layer.properties', { layerId: a, blendMode: 'sparkle' }, 'INVALID_PARAMS'],
    ['ps.group.create', { docId: 101, layerIds: [a, 424242] }, 'LAYER_NOT_FOUND'],
    ['ps.group.create', { docId: 999, layerIds: [a] }, 'DOCUMENT_NOT_FOUND'],
    ['ps.group.addTo', { docId: 101, groupId: a, layerIds: [b] }, 'GROUP_NOT_FOUND'],
    ['ps.layer.gotoMask', { layerId: a }, 'NO_MASK'],
    ['ps.layer.list', { docId: 999 }, 'DOCUMENT_NOT_FOUND'],
  ];
  for (const [action, params, code] of errors) {
    const r = await run(action, params);
    assert.equal(r.error && r.error.code, code, `${action} ${JSON.stringify(params)}: ${JSON.stringify(r)}`);
    assert.match(r.error.message, CHINESE);
  }
  assert.deepEqual(h.model.refusals, []);
});

test('a locked layer keeps its visibility and says why', async () => {
  const { run, h } = plugin([{ id: 7, name: 'v.psd', width: 32, height: 32, layers: [{ id: 1, name: '锁着', locked: true }, { id: 2, name: '开着' }] }]);
  const r = await run('ps.layer.visibility', { layerId: 1, visible: false });
  assert.deepEqual(r.error, { code: 'LAYER_LOCKED', message: '图层已锁定，改不了显示' });
  assert.equal(h.model.findLayer(h.model.docs.get(7), 1).visible, true);
});

test('masks and pixels: runs, alpha pictures, stamps and raw pixels go in where they belong', async () => {
  const { ok, run, events, h, doc } = plugin();
  const placed = await ok('ps.layer.place', { imageBase64: b64png(8, 8), targetDocId: 101, targetSelection: { left: 8, top: 4, right: 40, bottom: 28 } });
  const runs = Buffer.from([0, 64, 255, 0x80, 5]).toString('base64');
  const applied = await ok('ps.layer.applyMask', { docId: 101, layerId: placed.layerId, maskRle: runs, maskWidth: 32, maskHeight: 22, selection: { left: 8, top: 4, width: 32, height: 22 } });
  assert.deepEqual(applied, { ok: true, layerId: placed.layerId, docId: 101 });
  const mask = events.filter((e) => e.ev === 'mask').at(-1);
  assert.deepEqual(mask.rect, { left: 8, top: 4, right: 40, bottom: 26 });
  const grey = decode(readFileSync(mask.file)).pixels;
  assert.equal(grey[63], 0);
  assert.equal(grey[64], 255);
  // An alpha picture of another size than the selection is fitted to it.
  const alpha = png([ihdr(16, 12, { colourType: 0 }), chunk('IDAT', zlib.deflateSync(Buffer.concat(Array.from({ length: 12 }, (_, y) => Buffer.from([0, ...Array(16).fill(y < 6 ? 255 : 0)]))))), chunk('IEND')]);
  const stamp = await ok('ps.mask.applyStamp', { docId: 101, alphaBase64: 'data:image/png;base64,' + alpha.toString('base64'), selection: { left: 8, top: 4, right: 40, bottom: 28, width: 32, height: 24 }, layerName: '抠出来的人', strictTarget: true });
  const made = events.filter((e) => e.ev === 'layer' && e.layerId === stamp.layerId)[0];
  assert.equal(made.name, '抠出来的人');
  const stampMask = decode(readFileSync(made.mask)).pixels;
  assert.deepEqual([stampMask[0], stampMask[32 * 23]], [255, 0], 'the stamp\'s mask is not the alpha picture');
  const partsPng = (v) => 'data:image/png;base64,' + png([ihdr(2, 2, { colourType: 0 }), chunk('IDAT', zlib.deflateSync(Buffer.from([0, v, v, 0, v, v]))), chunk('IEND')]).toString('base64');
  const group = await ok('ps.mask.applyGroup', { docId: 101, selection: { left: 8, top: 4, right: 40, bottom: 28 }, groupName: '人体解析', parts: [{ name: '头发', alphaBase64: partsPng(255) }, { name: '衣服', alphaBase64: partsPng(128) }] });
  assert.deepEqual([group.count, group.names, group.groupName], [2, ['头发', '衣服'], '人体解析']);
  assert.deepEqual(h.model.findLayer(doc(101), group.groupId).children.map((c) => c.name).sort(), ['头发', '衣服']);
  const rgba = Buffer.alloc(4 * 3 * 4, 200);
  const px = await ok('ps.layer.putPixels', { docId: 101, name: '眼神', rgba: rgba.toString('base64'), width: 4, height: 3, left: 10, top: 12, layerType: 'smartObject' });
  const written = events.filter((e) => e.ev === 'pixels').at(-1);
  assert.deepEqual([written.layerId, written.bounds, written.bytes], [px.layerId, { left: 10, top: 12, right: 14, bottom: 15 }, 48]);
  assert.equal(h.model.findLayer(doc(101), px.layerId).kind, 'smartObject');
  const errors = [
    ['ps.layer.putPixels', { docId: 101, rgba: rgba.toString('base64'), width: 4, height: 4 }, 'BAD_PIXELS'],
    ['ps.layer.putPixels', { docId: 101, rgba: '%%%', width: 4, height: 3 }, 'BAD_PIXELS'],
    ['ps.layer.putPixels', { docId: 909, rgba: rgba.toString('base64'), width: 4, height: 3 }, 'NO_DOCUMENT'],
    ['ps.mask.applyStamp', { docId: 101, alphaBase64: b64png(2, 2) }, 'NO_SELECTION'],
    ['ps.mask.applyStamp', { docId: 101, selection: { left: 0, top: 0, right: 4, bottom: 4 }, alphaBase64: Buffer.from([0xff, 0xd8, 0xff, 1]).toString('base64') }, 'MASK_INVALID'],
    ['ps.layer.applyMask', { docId: 101, layerId: placed.layerId, maskRle: runs, maskWidth: 5, maskHeight: 5 }, 'MASK_INVALID'],
    ['ps.layer.applyMask', { docId: 101, layerId: 3, maskRle: runs, maskWidth: 1, maskHeight: 1 }, 'LAYER_NOT_FOUND'],
  ];
  for (const [action, params, code] of errors) {
    const r = await run(action, params);
    assert.equal(r.error && r.error.code, code, `${action}: ${JSON.stringify(r)}`);
  }
  assert.deepEqual(h.model.refusals, []);
});

test('retouch traces: the capture, the marks on exactly that state, and the jumps with their reasons', async () => {
  const { ok, run, h, doc } = plugin([{ id: 201, name: 'trace.psd', width: 640, height: 400 }, { id: 202, name: 'other.psd', width: 64, height: 64 }]);
  const cap = await ok('ps.seam.capture', { requestKey: 'k1', expiresAt: Date.now() + 45000, maxEdge: 320 });
  assert.deepEqual([cap.docId, cap.width, cap.height, cap.docWidth, cap.docHeight], [201, 320, 200, 640, 400]);
  assert.equal(typeof cap.token, 'string');
  const boxes = [{ left: 10, top: 10, right: 60, bottom: 40, label: '接缝', itemIndex: 3 }, { left: 5, top: 5, right: 5, bottom: 9, itemIndex: 4 }, { left: 100, top: 100, right: 160, bottom: 200, itemIndex: 7 }];
  const applied = await ok('ps.seam.apply', { token: cap.token, requestKey: 'k1', boxes, expiresAt: Date.now() + 30000 });
  assert.deepEqual([applied.candidateCount, applied.placed, applied.boxIndexes], [2, 2, [3, 7]]);
  assert.equal(applied.layerId, applied.groupId);
  const group = h.model.findLayer(doc(201), applied.groupId);
  assert.equal(group.name, 'AI修图痕迹检测标注');
  assert.deepEqual(group.children.map((c) => c.id).reverse(), applied.layerIds, 'the marks are not in the group, first box at the bottom');
  assert.equal(applied.historyId, doc(201).history.at(-1).id);
  assert.equal((await run('ps.seam.apply', { token: cap.token, boxes })).error.code, 'SEAM_TOKEN_UNKNOWN', 'one capture marked twice');
  const cap2 = await ok('ps.seam.capture', { requestKey: 'k2' });
  h.model.command('edit 201');
  assert.equal((await run('ps.seam.apply', { token: cap2.token, boxes })).error.code, 'DOCUMENT_CHANGED');
  const owned = { docId: 201, groupId: applied.groupId, ownedLayerIds: applied.layerIds, allowSwitchDocument: true };
  const solo = await ok('ps.group.soloOwned', { ...owned, soloLayerId: applied.layerIds[1], focusRegion: true });
  assert.equal(solo.ok, true);
  assert.deepEqual(solo.applied.map((a) => [a.layerId, a.visible]), [[applied.layerIds[0], false], [applied.layerIds[1], true]]);
  assert.deepEqual(solo.applied[1]._focusLog, { step: 'complete' });
  assert.equal(doc(201).zoom > 100, true, 'the jump did not zoom in on the trace');
  const shown = await ok('ps.group.showOwned', owned);
  assert.deepEqual(shown.applied.map((a) => a.visible), [true, true]);
  h.model.command('activate 202');
  const reasons = [
    [{ ...owned, allowSwitchDocument: false, soloLayerId: applied.layerIds[0] }, 'NOT_ACTIVE_DOCUMENT'],
    [{ ...owned, soloLayerId: 424242 }, 'SOLO_LAYER_MISSING'],
    [{ ...owned, groupId: applied.layerIds[0], soloLayerId: applied.layerIds[0] }, 'GROUP_MISSING'],
    [{ ...owned, ownedLayerIds: [], soloLayerId: applied.layerIds[0] }, 'NO_TARGET'],
    [{ ...owned, ownedLayerIds: [31337], soloLayerId: applied.layerIds[0] }, 'NOTHING_IN_GROUP'],
    [{ ...owned, docId: 999, soloLayerId: applied.layerIds[0] }, 'DOCUMENT_CLOSED'],
  ];
  for (const [params, reason] of reasons) assert.deepEqual(await ok('ps.group.soloOwned', params), { ok: false, reason, applied: [] }, reason);
  assert.equal(h.model.active, 202, 'a refused jump switched documents');
  assert.equal((await ok('ps.seam.review', { docId: 201 })).groups[0].groupId, applied.groupId);
  const focused = await ok('ps.seam.focus', { docId: 201, region: { left: 10, top: 10, right: 60, bottom: 40 }, candidateId: 'c3', docWidth: 640, docHeight: 400 });
  assert.equal(focused.ok, true);
  assert.equal(h.model.active, 201);
  assert.deepEqual(h.model.docs.get(201).selection && [h.model.docs.get(201).selection.left, h.model.docs.get(201).selection.right], [10, 60]);
  assert.deepEqual(h.model.refusals, []);
});

test('the assistant: the view it reads and the selections it makes are read back', async () => {
  const { ok, run, h } = plugin();
  const view = await ok('ps.assistant.viewState', {});
  assert.deepEqual([view.docId, view.activeDocumentBound, view.status, view.bounds], [101, true, 'available', { left: 0, top: 0, right: 64, bottom: 48 }]);
  const made = await ok('ps.assistant.selectShapes', { docId: 101, docWidth: 64, docHeight: 48, shapes: [{ left: 2, top: 2, right: 10, bottom: 10 }, { left: 20, top: 5, right: 30, bottom: 40, shape: 'ellipse' }], mode: 'replace' });
  assert.deepEqual([made.applied, made.verified, made.shapes, made.bounds], [true, true, 2, { left: 2, top: 2, right: 30, bottom: 40, width: 28, height: 38 }]);
  const added = await ok('ps.assistant.selectShapes', { docId: 101, shapes: [{ left: 40, top: 40, right: 50, bottom: 45 }], mode: 'add' });
  assert.deepEqual(added.bounds, { left: 2, top: 2, right: 50, bottom: 45, width: 48, height: 43 });
  assert.equal((await run('ps.assistant.selectShapes', { docId: 101, docWidth: 65, docHeight: 48, shapes: [{ left: 0, top: 0, right: 1, bottom: 1 }] })).error.code, 'DOCUMENT_CHANGED');
  assert.deepEqual(await ok('ps.assistant.applySelection', { docId: 202, rect: { left: 0, top: 0, right: 5, bottom: 5 }, confirmed: false }), { applied: false, docId: 202 });
  const semantic = await ok('ps.assistant.applySelection', { docId: 202, docWidth: 200, docHeight: 60, rect: { left: 10, top: 10, right: 30, bottom: 20 }, confirmed: true, candidateId: 'hair' });
  assert.deepEqual([semantic.applied, semantic.docId, semantic.selection.width], [true, 202, 20]);
  // Photoshop that takes no selection: the one left from before is not reported as applied.
  h.model.command('apply off');
  const ignored = await ok('ps.assistant.applySelection', { docId: 202, rect: { left: 40, top: 10, right: 60, bottom: 20 }, confirmed: true });
  assert.equal(ignored.applied, false);
  h.model.command('apply on');
  h.model.command('readback off');
  const blind = await ok('ps.assistant.selectShapes', { docId: 101, shapes: [{ left: 0, top: 0, right: 4, bottom: 4 }] });
  assert.deepEqual([blind.applied, blind.verified, blind.bounds], [true, false, null], 'a selection that could not be read back was reported as verified');
  h.model.command('close 101'); h.model.command('close 202');
  assert.deepEqual(await ok('ps.assistant.viewState', {}), { activeDocumentBound: false, status: 'unavailable' });
});

test('selections: restore, clear, operations and the marquee\'s aspect', async () => {
  const { ok, run, h, doc } = plugin();
  await ok('ps.selection.capture', {});
  h.model.command('deselect 101');
  const restored = await ok('restoreSelectionFromHistory', {});
  assert.deepEqual(restored.selection, { left: 8, top: 4, right: 40, bottom: 28, width: 32, height: 24 });
  await ok('ps.selection.clear', {});
  assert.equal(doc(101).selection, null);
  assert.equal((await run('ps.selection.ops', { operation: 'invert' })).error.code, 'NO_SELECTION');
  assert.deepEqual((await ok('ps.selection.ops', { operation: 'all' })).selection, { left: 0, top: 0, right: 64, bottom: 48, width: 64, height: 48 });
  const sync = await ok('ps.marquee.sync', { aspect: '1:1' });
  assert.deepEqual(sync.selection, { left: 8, top: 0, right: 56, bottom: 48, width: 48, height: 48 });
  assert.equal((await run('syncMarqueeAspect', { aspect: 'wide' })).error.code, 'INVALID_PARAMS');
  assert.equal((await run('ps.marquee.import', {})).error.code, 'NOT_SUPPORTED');
  assert.equal((await run('ps.selection.restore', { docId: 202 })).error.code, 'NO_SELECTION_HISTORY');
});

test('files: copies saved where the program asks, checkpoints, all documents, and opening a file', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-uxp-files-'));
  try {
    const { ok, run } = plugin([{ id: 101, name: 'a.psd', width: 16, height: 8, export: { size: 10000, seed: 3 } }, { id: 102, name: 'b.psd', width: 4, height: 4 }]);
    const copy = await ok('ps.doc.export', { path: path.join(dir, 'course.psd') });
    assert.deepEqual(copy, { path: path.join(dir, 'course.psd'), size: 10000, docId: 101 });
    assert.equal(readFileSync(path.join(dir, 'course.psd'))[1], 10);
    const cp = await ok('ps.doc.exportCheckpoint', { path: path.join(dir, 'canvas.png'), docId: 102, expiresAt: Date.now() + 60000 });
    assert.deepEqual([cp.exported, cp.checkpoint, cp.docId, cp.mime, cp.lossless, cp.compression, cp.width, cp.height], [true, true, 102, 'image/png', true, 0, 4, 4]);
    assert.equal(cp.sizeBytes, statSync(path.join(dir, 'canvas.png')).size);
    assert.deepEqual([decode(readFileSync(path.join(dir, 'canvas.png'))).width], [4]);
    writeFileSync(path.join(dir, 'a.png'), 'taken');
    const all = await ok('ps.doc.exportAll', { dir, format: 'png', overwrite: false });
    assert.deepEqual([all.exported, all.failed], [2, 0]);
    assert.deepEqual(all.results.map((r) => path.basename(r.path)), ['a-2.png', 'b.png'], 'an existing file was overwritten');
    const opened = await ok('ps.doc.open', { path: path.join(dir, 'b.png') });
    assert.deepEqual([opened.opened, opened.exists, opened.docName], [path.join(dir, 'b.png'), true, 'b.png']);
    const errors = [
      ['ps.doc.export', {}, 'BAD_PATH'],
      ['ps.doc.export', { path: 'relative/copy.psd' }, 'BAD_PATH'],
      ['ps.doc.export', { path: dir + '/sub/../../y.psd' }, 'BAD_PATH'],
      ['ps.doc.exportAll', { dir: path.join(dir, 'missing') }, 'EXPORT_DIR_MISSING'],
      ['ps.doc.open', { path: path.join(dir, 'nothing.psd') }, 'FILE_NOT_FOUND'],
      ['ps.doc.exportCheckpoint', { path: path.join(dir, 'late.png'), docId: 102, expiresAt: Date.now() - 1 }, 'CHECKPOINT_EXPIRED'],
    ];
    for (const [action, params, code] of errors) assert.equal((await run(action, params)).error.code, code, action);
    assert.equal(existsSync(path.join(dir, 'late.png')), false);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('presets, curves and the return lab', async () => {
  const { ok, run, events, h, doc } = plugin();
  const prepared = await ok('ps.preset.prepare', { preActions: { version: 1, enabled: true, trigger: 'select', tool: 'paintbrushTool', foreground: '#ff0000', background: '#00ff00' }, presetId: 'p1', docId: 101, docName: 'first.psd', docWidth: 64, docHeight: 48, expiresAt: Date.now() + 8000 });
  assert.deepEqual([prepared.applied, prepared.docId], [true, 101]);
  assert.deepEqual([h.model.tool, h.model.colors.foregroundColor, h.model.colors.backgroundColor], ['paintbrushTool', '#ff0000', '#00ff00']);
  assert.equal((await run('ps.preset.prepare', { preActions: { tool: 'paintbrushTool' }, docId: 202 })).error.code, 'PREACTION_DOCUMENT_CHANGED');
  assert.equal((await run('ps.preset.prepare', { preActions: {}, docId: 101, expiresAt: Date.now() - 5 })).error.code, 'PREACTION_EXPIRED');
  const curves = await ok('ps.adj.curves', { channels: [{ channel: 'composite', points: [[0, 0], [128, 150], [255, 255]] }], name: '提亮', clipped: false });
  assert.equal(h.model.findLayer(doc(101), curves.layerId).kind, 'curves');
  assert.equal((await run('ps.adj.curves', { channels: [{ channel: 'alpha', points: [[0, 0], [1, 1]] }] })).error.code, 'CURVES_INVALID');
  const placed = await ok('ps.layer.place', { imageBase64: b64png(4, 4), targetDocId: 101, targetSelection: { left: 0, top: 0, right: 4, bottom: 4 } });
  const fix = await ok('ps.mask.magentaFix', { layerId: placed.layerId });
  const fixLayer = h.model.findLayer(doc(101), fix.layerId);
  assert.deepEqual([fixLayer.kind, fixLayer.clipped], ['curves', true], 'the fix is not a curves layer clipped to the result');
  const snap = await ok('ps.returnProbe.snapshot', {});
  assert.equal(snap.ok, true);
  assert.ok(snap.layers.some((l) => l.id === placed.layerId));
  const report = await ok('ps.returnProbe.run', { docId: 101, strategy: 'place', imageKind: 'png', layerType: 'pixel', target: 'selection' });
  assert.deepEqual(report.changes.visibilityChanged, [], 'the probe placement changed other layers');
  assert.equal(report.receipt.historyGrouped, true);
  assert.equal(report.after.layers.length, report.before.layers.length + 1);
  assert.ok(events.some((e) => e.ev === 'placed' && e.name === 'K4 回图对照实验'));
  assert.deepEqual(await ok('ps.graphics.listPacks', {}), { packs: [] });
  assert.equal((await run('ps.graphics.installPack', { packId: 'g1' })).error.code, 'CONFIRMATION_REQUIRED');
  assert.deepEqual(await ok('ps.graphics.installPack', { confirmed: true, packId: 'g1' }), { cancelled: true });
  assert.deepEqual(h.model.refusals, []);
});

test('bad input always answers a clear error record, and the next action still runs', async () => {
  const { run, ok } = plugin();
  const rows = [
    ['no.such.action', {}, 'UNKNOWN_ACTION'],
    ['PS.DOC.INFO', {}, 'UNKNOWN_ACTION'],
    ['ps.doc.select', ['101'], 'INVALID_PARAMS'],
    ['ps.doc.select', 'docId=101', 'INVALID_PARAMS'],
    ['ps.doc.select', { docId: 1.5 }, 'INVALID_PARAMS'],
    ['ps.doc.select', { docId: 303 }, 'DOCUMENT_NOT_FOUND'],
    ['ps.layer.rename', { layerId: 'eleven', name: 'x' }, 'INVALID_PARAMS'],
    ['ps.layer.rename', { layerId: 77777, name: 'x' }, 'LAYER_NOT_FOUND'],
    ['ps.doc.create', { width: '100', height: 100 }, 'INVALID_PARAMS'],
    ['ps.doc.create', { width: 0, height: 100 }, 'INVALID_PARAMS'],
    ['ps.regions.frame', { docId: 101, pieces: [{ selection: { left: 100, top: 100, right: 120, bottom: 120 } }] }, 'REGION_OUTSIDE'],
    ['ps.channel.visibility', { channelId: 9, visible: false }, 'CHANNEL_NOT_FOUND'],
  ];
  for (const [action, params, code] of rows) {
    const r = await run(action, params);
    assert.equal(r.success, false, action);
    assert.equal(r.error.code, code, `${action} ${JSON.stringify(params)}: ${r.error.message}`);
    assert.match(r.error.message, CHINESE, 'the message the user would see is not Chinese');
  }
  assert.equal((await ok('ps.doc.info')).docId, 101);
  const channels = await ok('ps.channel.list', {});
  assert.deepEqual(channels.channels.map((c) => c.name), ['红', '绿', '蓝']);
  assert.equal((await ok('ps.channel.visibility', { channelId: 1, visible: false })).visible, false);
  const framed = await ok('ps.regions.frame', { docId: 101, groupName: '分块框架 2 块', pieces: [{ selection: { left: 0, top: 0, right: 32, bottom: 48 }, label: '1 (左)' }, { selection: { left: 32, top: 0, right: 64, bottom: 48 }, label: '2 (右)' }] });
  assert.equal(framed.layerIds.length, 2);
});

test('the plug-in answers exactly the program\'s 79 whitelisted names, each announced with a label', async () => {
  const { h, run } = plugin();
  const source = readFileSync(path.join(import.meta.dirname, '..', '..', 'src', 'link', 'link_queue.cpp'), 'utf8');
  const whitelist = JSON.parse(/kWhitelistText = R"\(([\s\S]*?)\)"/.exec(source)[1]);
  const { ACTION_LIST } = h.require('src/actions.js');
  assert.deepEqual(Array.from(ACTION_LIST, ([n]) => n), whitelist, 'the plug-in\'s actions are not the program\'s whitelist, in its order');
  for (const [name, label] of ACTION_LIST) {
    assert.match(label, CHINESE, name);
    const r = await run(name, { docId: 'not-a-number', layerId: 'x' });
    assert.notEqual(r.error && r.error.code, 'UNKNOWN_ACTION', name);
    if (!r.success) assert.match(r.error.message, CHINESE, name + ': ' + r.error.message);
  }
  assert.deepEqual(h.model.refusals, []);
});
