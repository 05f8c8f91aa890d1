// The program's own Photoshop plug-in against the program's real bridge (k4-page-host with
// its link bridge on the fixed port): pairing and the panel's 「未连接」/「已连接」, a capture
// that travels once as raw pixels and reaches the page as its record, bad input answered
// with an error record, and the program closed and started again under a plug-in that keeps
// running.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { buildDir, repoRoot, subscribeEvents } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture } from './lib/fixture.mjs';

const exe = path.join(buildDir, 'k4-page-host');
const skip = !existsSync(exe) ? 'k4-page-host missing' : false;
const VERSION = JSON.parse(readFileSync(path.join(repoRoot, 'uxp-bridge', 'manifest.json'), 'utf8')).version;
const DOCS = [{ id: 101, name: 'first.psd', width: 96, height: 64, selection: { left: 16, top: 8, right: 80, bottom: 56 } }];
let host, plugin, sse;

const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (sse) await sse.close(); });
  host = await k4.startHost({ link: true });
  sse = subscribeEvents(host);
  await sse.ready;
  plugin = k4.uxpPlugin({ docs: DOCS });
  await until('the plug-in is ready', () => plugin.events.some((e) => e.ev === 'ready' && e.status === 200), 20000);
});

const queue = async (action, params) => {
  const r = await host.invoke('link_enqueue', { payload: { action, params } });
  assert.equal(r.value.ok, true, JSON.stringify(r.value));
  return r.value.requestId;
};
const resultOf = (id) => until('the result of ' + id, () => plugin.events.find((e) => e.ev === 'result' && e.requestId === id), 20000);
const pageResult = (id) => until('the page gets ' + id, () => sse.events.find((e) => e.event === 'link:result' && e.payload.requestId === id), 20000);

test('the plug-in pairs with the bridge, tells its version and its 79 actions, and its panel says 「已连接」', { skip }, async () => {
  const status = (await host.invoke('link_status', {})).value;
  assert.equal(status.bridge.connected, true);
  assert.equal(status.bridge.bridgeVersion, VERSION);
  const ready = sse.events.find((e) => e.event === 'link:event' && e.payload.type === 'ready');
  assert.equal(ready.payload.actions.length, 79);
  await until('the panel shows the connection', () => plugin.events.some((e) => e.ev === 'panel' && e.state === '已连接'));
  const id = await queue('ps.doc.info', {});
  const r = await resultOf(id);
  assert.deepEqual([r.success, r.data.docId, r.data.docName], [true, 101, 'first.psd']);
  assert.equal(plugin.events.filter((e) => e.ev === 'result' && e.requestId === id).length, 1);
});

test('a capture travels once as raw pixels, and the page gets its record from the program', { skip }, async () => {
  const id = await queue('ps.selection.capture', { maxResolution: 2048, antiMode: 1 });
  const sent = await resultOf(id);
  assert.equal(sent.success, true);
  assert.deepEqual([sent.data.pixels.width, sent.data.pixels.height, sent.data.pixels.components], [64, 48, 3]);
  for (const k of ['imageBase64', 'inputImageBase64', 'sourceImageBase64']) assert.ok(!(k in sent.data), k + ' travelled beside the pixels');
  const got = (await pageResult(id)).payload;
  assert.equal(got.data.mime, 'image/png');
  for (const k of ['imageBase64', 'inputImageBase64', 'sourceImageBase64']) assert.ok(!(k in got.data), k + ' went into the page as text');
  // The files stay in the program; the page takes each by its id as bytes.
  const take = (capture) => host.invoke('link_status', { capture });
  const [input, source] = [await take(got.data.imageId), await take(got.data.sourceImageId)];
  for (const [file, bytes] of [[input, got.data.imageBytes], [source, got.data.sourceImageBytes]]) {
    assert.equal(file.kind, 'bytes', 'the page did not get the source and the turned input');
    assert.equal(file.value.length, bytes);
    assert.deepEqual([...file.value.subarray(1, 4)], [0x50, 0x4e, 0x47]);
  }
  assert.ok(!input.value.equals(source.value), 'the input is the source turned as asked');
  assert.ok((await take(got.data.imageId)).value.equals(input.value), 'a run\'s batches and retries read the same file again');
  await host.invoke('link_status', { release: [got.data.imageId, got.data.sourceImageId] });
  assert.equal((await take(got.data.imageId)).ok, false, 'a file the page let go is no longer kept');
  assert.deepEqual(got.data.selection, { left: 16, top: 8, right: 80, bottom: 56, width: 64, height: 48 });
});

test('bad input is answered with an error record, and the plug-in goes on', { skip }, async () => {
  const bad = [
    ['ps.layer.rename', { layerId: 'eleven', name: 'x' }, 'INVALID_PARAMS'],
    ['ps.doc.select', { docId: 404 }, 'DOCUMENT_NOT_FOUND'],
    ['ps.layer.delete', { layerId: 987654 }, 'LAYER_NOT_FOUND'],
  ];
  for (const [action, params, code] of bad) {
    const r = await resultOf(await queue(action, params));
    assert.equal(r.success, false, action);
    assert.equal(r.error.code, code, action + ': ' + r.error.message);
    assert.match(r.error.message, /[\u4e00-\u9fff]/);
  }
  plugin.send('deselect 101');
  await until('the user cleared the selection', () => plugin.events.some((e) => e.ev === 'model' && e.line === 'deselect 101'));
  const r = await resultOf(await queue('ps.selection.capture', {}));
  assert.equal(r.error.code, 'NO_SELECTION');
  const next = await resultOf(await queue('ps.doc.listOpen', {}));
  assert.equal(next.success, true);
  assert.deepEqual(plugin.refusals(), [], 'Photoshop refused what the plug-in did');
});

test('the program closed: the panel says 「未连接」; started again, the plug-in pairs with the new run and answers it', { skip }, async () => {
  await host.stop();
  await until('the panel notices', () => plugin.events.some((e) => e.ev === 'panel' && e.state === '未连接'), 20000);
  const pairedBefore = plugin.events.filter((e) => e.ev === 'paired').length;
  host = await k4.startHost({ link: true });
  await sse.close();
  sse = subscribeEvents(host);
  await sse.ready;
  await until('paired with the new run', () => plugin.events.filter((e) => e.ev === 'paired').length > pairedBefore, 20000);
  await until('connected in the new run', async () => (await host.invoke('link_status', {})).value.bridge.connected === true, 20000);
  const r = await resultOf(await queue('ps.doc.info', {}));
  assert.equal(r.success, true);
  assert.equal(plugin.events.filter((e) => e.ev === 'panel').at(-1).state, '已连接');
});
