// The UXP harness refuses what Photoshop refuses, so a plug-in mistake that a real Photoshop
// would reject fails here first: changes outside a modal scope, descriptors without "_obj",
// pixel buffers that do not fit their bounds, objects that are gone, network and file access
// the manifest does not grant.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { loadPlugin, SOURCE_PLUGIN } from './harness.mjs';

const DOCS = [{ id: 101, name: 'a.psd', width: 64, height: 48, selection: { left: 0, top: 0, right: 32, bottom: 24 } }, { id: 202, name: 'b.psd', width: 80, height: 60 }];
const open = [];
afterEach(() => { while (open.length) open.pop().dispose(); });
function runtime(options = {}) {
  const h = loadPlugin({ docs: DOCS, start: false, ...options });
  open.push(h);
  return { h, ps: h.model.photoshop(), uxp: h.model.uxp() };
}
const modal = (ps, fn) => ps.core.executeAsModal(async (ctx) => fn(ctx), { commandName: 'test' });

test('every change to a document outside a modal scope is refused and recorded; reads are not', async () => {
  const { h, ps } = runtime();
  const doc = ps.app.activeDocument;
  const layer = await modal(ps, () => doc.createPixelLayer({ name: 'x' }));
  const image = await ps.imaging.createImageDataFromBuffer(new Uint8Array(4 * 4 * 4), { width: 4, height: 4, components: 4, colorSpace: 'RGB' });
  const grey = await ps.imaging.createImageDataFromBuffer(new Uint8Array(16), { width: 4, height: 4, components: 1, colorSpace: 'Grayscale' });
  const changes = [
    ['a layer rename', () => { layer.name = 'y'; }],
    ['hiding a layer', () => { layer.visible = false; }],
    ['an opacity', () => { layer.opacity = 50; }],
    ['a blend mode', () => { layer.blendMode = 'multiply'; }],
    ['a clipping mask', () => { layer.isClippingMask = true; }],
    ['deleting a layer', () => layer.delete()],
    ['moving a layer', () => layer.move(layer, 'placeBefore')],
    ['scaling a layer', () => layer.scale(50, 50)],
    ['a new layer', () => doc.createPixelLayer({ name: 'z' })],
    ['a group', () => doc.groupLayers([layer])],
    ['switching documents', () => { ps.app.activeDocument = ps.app.documents[1]; }],
    ['a new document', () => ps.app.createDocument({ width: 10, height: 10 })],
    ['a selection', () => doc.selection.selectRectangle({ left: 0, top: 0, right: 4, bottom: 4 }, 'select')],
    ['a deselect', () => doc.selection.deselect()],
    ['a modifying batchPlay', () => ps.action.batchPlay([{ _obj: 'mergeVisible', duplicate: true }], {})],
    ['putPixels', () => ps.imaging.putPixels({ documentID: 101, layerID: layer.id, imageData: image, targetBounds: { left: 0, top: 0, width: 4, height: 4 } })],
    ['putLayerMask', () => ps.imaging.putLayerMask({ documentID: 101, layerID: layer.id, imageData: grey, targetBounds: { left: 0, top: 0, width: 4, height: 4 } })],
  ];
  for (const [what, change] of changes) {
    const before = h.model.refusals.length;
    await assert.rejects(async () => change(), /only allowed from inside a modal scope/, what + ' went through outside a modal scope');
    assert.equal(h.model.refusals.length, before + 1, what + ' was not recorded as refused');
  }
  assert.equal(layer.name, 'x', 'a refused rename changed the layer');
  // Reads need no modal scope.
  const refused = h.model.refusals.length;
  await ps.imaging.getPixels({ documentID: 101, sourceBounds: { left: 0, top: 0, right: 8, bottom: 8 } });
  await ps.action.batchPlay([{ _obj: 'get', _target: [{ _ref: 'property', _property: 'zoom' }, { _ref: 'document', _id: 101 }] }], {});
  assert.equal(doc.selection.bounds.right, 32);
  assert.equal(h.model.refusals.length, refused);
});

test('batchPlay refuses descriptors without "_obj" and answers unknown ones as Photoshop does', async () => {
  const { h, ps } = runtime();
  const shapes = [
    ['no _obj', [{ _target: [{ _ref: 'layer', _id: 1 }] }]],
    ['an empty _obj', [{ _obj: '' }]],
    ['a number for _obj', [{ _obj: 7 }]],
    ['null among the descriptors', [{ _obj: 'get' }, null]],
    ['not an array', { _obj: 'get' }],
  ];
  for (const [what, descriptors] of shapes) {
    const before = h.model.refusals.length;
    await assert.rejects(() => modal(ps, () => ps.action.batchPlay(descriptors, {})), undefined, what + ' was played');
    assert.equal(h.model.refusals.length, before + 1, what);
  }
  const [answer] = await modal(ps, () => ps.action.batchPlay([{ _obj: 'inventedCommand' }], {}));
  assert.equal(answer._obj, 'error', 'an unknown command came back as done');
  assert.match(h.model.refusals.at(-1).reason, /does not know/);
  const [gone] = await modal(ps, () => ps.action.batchPlay([{ _obj: 'select', _target: [{ _ref: 'layer', _id: 999999 }] }], {}));
  assert.equal(gone._obj, 'error', 'a layer that is not there was selected');
});

test('pixel buffers must fit their bounds, and image data must be live', async () => {
  const { h, ps } = runtime();
  const doc = ps.app.activeDocument;
  const layer = await modal(ps, () => doc.createPixelLayer({ name: 'p' }));
  const make = (n, w, h2, c) => ps.imaging.createImageDataFromBuffer(new Uint8Array(n), { width: w, height: h2, components: c, colorSpace: c === 1 ? 'Grayscale' : 'RGB' });
  await assert.rejects(() => make(4 * 4 * 4 - 1, 4, 4, 4), /does not match/, 'a short buffer made image data');
  await assert.rejects(() => make(4 * 4 * 3, 4, 4, 4), /does not match/, 'an RGB buffer passed as RGBA');
  const image = await make(4 * 4 * 4, 4, 4, 4);
  const cases = [
    ['bounds one pixel wider', { left: 0, top: 0, width: 5, height: 4 }],
    ['bounds one pixel lower', { left: 2, top: 2, right: 6, bottom: 7 }],
  ];
  for (const [what, targetBounds] of cases) {
    await assert.rejects(() => modal(ps, () => ps.imaging.putPixels({ documentID: 101, layerID: layer.id, imageData: image, targetBounds })), /does not fit/, what);
  }
  await modal(ps, () => ps.imaging.putPixels({ documentID: 101, layerID: layer.id, imageData: image, targetBounds: { left: 3, top: 3, width: 4, height: 4 } }));
  assert.deepEqual(layer.bounds, { left: 3, top: 3, right: 7, bottom: 7 });
  await assert.rejects(() => modal(ps, () => ps.imaging.putLayerMask({ documentID: 101, layerID: layer.id, imageData: image, targetBounds: { left: 0, top: 0, width: 4, height: 4 } })), /components/, 'an RGBA mask');
  await image.dispose();
  await assert.rejects(() => modal(ps, () => ps.imaging.putPixels({ documentID: 101, layerID: layer.id, imageData: image, targetBounds: { left: 0, top: 0, width: 4, height: 4 } })), /Invalid imageData/, 'disposed image data was written');
  assert.ok(h.model.refusals.length >= 5);
});

test('a layer or document that is gone cannot be used through an old reference', async () => {
  const { ps } = runtime();
  const doc = ps.app.activeDocument;
  const layer = await modal(ps, () => doc.createPixelLayer({ name: 'gone' }));
  await modal(ps, () => layer.delete());
  assert.throws(() => layer.name, /not currently available/);
  const other = ps.app.documents[1];
  ps.app.documents; // the list is read again each time
  await modal(ps, () => other.closeWithoutSaving());
  assert.throws(() => other.title, /not currently available/);
  assert.equal(ps.app.documents.length, 1);
});

test('one modal scope at a time; a busy Photoshop answers with error 9', async () => {
  const { h, ps } = runtime();
  let inner;
  await modal(ps, async () => { inner = await modal(ps, async () => 1).catch((e) => e); });
  assert.equal(inner.number, 9, 'a nested modal scope was entered');
  h.model.command('modal 正在使用液化');
  const busy = await modal(ps, async () => 1).catch((e) => e);
  assert.equal(busy.number, 9);
  assert.match(busy.message, /液化/);
  h.model.command('modal -');
  assert.equal(await modal(ps, async () => 2), 2);
  await assert.rejects(() => ps.core.executeAsModal(async () => 1, {}), /commandName/);
});

test('a suspended history is one state when kept and leaves the document as it was when rolled back', async () => {
  const { h, ps } = runtime();
  const doc = ps.app.activeDocument;
  const states = () => doc.historyStates.length;
  const n = states();
  await modal(ps, async (ctx) => {
    const s = await ctx.hostControl.suspendHistory({ documentID: 101, name: '贴回结果' });
    const l = await doc.createPixelLayer({ name: 'one' });
    l.name = 'two';
    l.opacity = 40;
    await ctx.hostControl.resumeHistory(s, true);
  });
  assert.equal(states(), n + 1);
  assert.equal(doc.activeHistoryState.name, '贴回结果');
  const layers = doc.layers.length;
  await modal(ps, async (ctx) => {
    const s = await ctx.hostControl.suspendHistory({ documentID: 101, name: '失败的一步' });
    await doc.createPixelLayer({ name: 'lost' });
    await ctx.hostControl.resumeHistory(s, false);
  });
  assert.equal(doc.layers.length, layers, 'a rolled-back layer stayed');
  assert.equal(states(), n + 1);
  // Without a suspension every change is a state of its own.
  await modal(ps, async () => { const l = await doc.createPixelLayer({ name: 'a' }); l.name = 'b'; });
  assert.equal(states(), n + 3);
  await modal(ps, async (ctx) => { await ctx.hostControl.suspendHistory({ documentID: 101, name: '忘了收' }); await doc.createPixelLayer({ name: 'c' }); });
  assert.match(h.model.refusals.at(-1).reason, /left suspended/);
});

test('the plug-in reaches only the network domains and files its manifest asks for', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-uxp-manifest-'));
  try {
    cpSync(SOURCE_PLUGIN, dir, { recursive: true });
    const m = JSON.parse(readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
    m.requiredPermissions = { network: { domains: ['http://localhost:37889'] } };
    writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify(m));
    const { h, uxp } = runtime({ pluginDir: dir, start: true });
    // The link's first request leaves at once: to 127.0.0.1, which this manifest does not name.
    for (let i = 0; i < 200 && !h.model.refusals.some((x) => x.what === 'fetch'); i++) await new Promise((r) => setImmediate(r));
    assert.ok(h.model.refusals.some((x) => x.what === 'fetch'), 'the plug-in reached 127.0.0.1 though the manifest only names localhost');
    assert.equal(h.state().state, '未连接');
    const lfs = uxp.storage.localFileSystem;
    await assert.rejects(() => lfs.createEntryWithUrl('file:' + path.join(dir, '..', 'elsewhere.png'), { overwrite: true }), /Permission denied/);
    const temp = await lfs.getTemporaryFolder();
    const f = await temp.createFile('ok.png', { overwrite: true });
    await f.write(new Uint8Array([1, 2, 3]).buffer, { format: uxp.storage.formats.binary });
    assert.equal((await f.getMetadata()).size, 3, 'the temporary folder needs no permission');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// Each plug-in run takes a work folder in the machine's temporary folder; whether its placed
// files go to a folder of its own or to one the caller gives, nothing of it is left once it is
// disposed (the end-to-end runs give one, and left an empty folder per run).
test('a disposed runtime leaves nothing in the temporary folder, with its own placed folder or a given one', () => {
  const saved = process.env.TMPDIR;
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'k4-harness-tmp-'));
  try {
    process.env.TMPDIR = tmp;
    const given = path.join(tmp, 'placed');
    mkdirSync(given);
    for (const placedDir of [undefined, given]) {
      const h = loadPlugin({ docs: DOCS, start: false, ...(placedDir ? { placedDir } : {}) });
      h.dispose();
      assert.deepEqual(readdirSync(tmp).filter((f) => f.startsWith('k4-uxp-runtime-')), [], placedDir ? 'with a given placed folder' : 'with its own placed folder');
    }
  } finally {
    if (saved === undefined) delete process.env.TMPDIR; else process.env.TMPDIR = saved;
    rmSync(tmp, { recursive: true, force: true });
  }
});
