// The region workbench's large-card interface against a scripted host (a small Photoshop
// model behind `bridge`, placements and groups recorded) and its store on a fake IndexedDB:
// planning, confirmation, transfer with groups, seam masks and task-card dedupe, records and
// rebinding rules, stale cards, switching while busy and the account change. Last, the main
// page's own host for it, over the real preset store.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { IDBFactory } from 'fake-indexeddb';
import { pluginPng } from './lib/png.mjs';
import { mainPage, closeAllPages } from './lib/page.mjs';
import { fileApi, pngBase64 } from './lib/preset-page.mjs';

const require = createRequire(import.meta.url);
const events = new EventTarget();
Object.assign(globalThis, { addEventListener: events.addEventListener.bind(events), removeEventListener: events.removeEventListener.bind(events), dispatchEvent: events.dispatchEvent.bind(events) });
for (const m of ['region-workbench-core', 'region-workbench-store', 'region-workbench-runtime', 'region-workbench-media']) require('../../ui-pure/creative/' + m + '.js');
const W = require('../../ui-pure/creative/region-workbench.js');
const Store = globalThis.K4RegionStore;

const tick = () => new Promise((r) => setImmediate(r));
const PNG = pluginPng(8, 8).toString('base64');
const failsWith = (message) => (e) => e.message === message;

function photoshop(docs) {
  const h = { docs, front: docs[0], calls: [], placed: [], groups: [], confirms: [], generates: [], returnedShots: new Set(), groupFails: 0, answer: null, idb: new IDBFactory(), layer: 100 };
  h.services = {
    storeOptions: { indexedDB: h.idb },
    async bridge(action, params) {
      h.calls.push([action, params]);
      if (action === 'ps.doc.info') return { docId: h.front.id, docName: h.front.name, width: h.front.width, height: h.front.height };
      if (action === 'ps.doc.listOpen') return { documents: h.docs.map((d) => ({ docId: d.id, docName: d.name, width: d.width, height: d.height })) };
      if (action === 'ps.regions.capture') return { docId: params.docId, imageBase64: PNG, mime: 'image/png' };
      if (action === 'ps.regions.frame') return { ok: true };
      throw new Error('unknown ' + action);
    },
    confirm: async (req) => { h.confirms.push(req); return true; },
    presets: () => [{ id: 'p1', title: '放大', content: 'upscale' }],
    prepare: async (run) => ({ model: 'm', size: '2K', presetTitle: '放大', run: run.id }),
    async generate(req) {
      h.generates.push(req);
      if (h.answer) return h.answer(req);
      req.setTaskId(req.taskId);
      return Array.from({ length: req.count }, (_, k) => ({ blob: new Blob([pluginPng(8, 8)], { type: 'image/png' }), imgId: 'img-' + (req.slotBase + k), shotIndex: req.slotBase + k }));
    },
    cancel: () => {},
    taskShotReturned: (out) => h.returnedShots.has(out.shotIndex),
    markTaskShotReturned: () => {},
    async transfer(req) { h.placed.push(req); return { layerId: h.layer++ }; },
    async group(req) { h.groups.push(req); if (h.groupFails > 0) { h.groupFails--; throw new Error('打组失败'); } return { ok: true }; },
  };
  W.configure(h.services);
  return h;
}
const fresh = () => { globalThis.dispatchEvent(new Event('lumivander:storage-context')); };

test('partition: squares, the plan line, the confirmation, and transfer with groups and a seam mask', async () => {
  fresh();
  const h = photoshop([{ id: 11, name: 'wide.psd', width: 6000, height: 4000 }]);
  const card = await W.attach('partition');
  const seen = [];
  card.subscribe((s) => seen.push(s.status));
  await card.plan({ options: {} });
  await assert.rejects(card.run(), failsWith('请在右边选择生成预设，或直接输入提示词'));
  assert.equal(h.confirms.length, 0);
  const snap = await card.plan({ options: { blur: 80 }, presetId: 'p1', prompt: 'upscale' });
  assert.deepEqual(snap.regions.map((r) => [r.label, r.selection.left, r.selection.width, r.selection.height]), [['1-1', 0, 4000, 4000], ['1-2', 2000, 4000, 4000]]);
  assert.equal(snap.status, '已按 wide.psd 规划 2 个区域');
  assert.ok(seen.includes('已按 wide.psd 规划 2 个区域'));
  await card.run();
  assert.deepEqual(h.confirms[0], { title: '确认区域生成', body: '全局分区 · 2 组 · 请求 2 张', detail: '将使用所选预设及当前服务设置。平台任务提交前显示积分费用；生成失败、取消和重试均不自动退款。' });
  assert.deepEqual(h.generates.map((g) => [g.append, g.slotBase, g.plannedSlots, g.settings.run]), [[false, 0, 2, snap.regions.length && h.generates[0].run.id], [true, 1, 2, h.generates[0].run.id]]);
  assert.deepEqual(h.calls.filter(([a]) => a === 'ps.regions.capture').map(([, p]) => [p.maxEdge, p.selection.left, p.expected.name]), [[2048, 0, 'wide.psd'], [2048, 2000, 'wide.psd']]);
  assert.equal(card.snapshot().done, 2);
  const after = await card.transfer();
  assert.equal(after.status, '已传回 2 张到原文档');
  assert.deepEqual(h.placed.map((p) => [p.docId, p.left, p.partition, p.blurPx, p.feather.enabled]), [[11, 0, true, 80, true], [11, 2000, true, 80, true]]);
  assert.deepEqual(h.groups, [
    { docId: 11, layerIds: [100], groupName: '左上', maskOptions: null },
    { docId: 11, layerIds: [101], groupName: '右上', maskOptions: { direction: 'left', insetPx: 0, blurPx: 80, selection: { left: 2000, top: 0, right: 6000, bottom: 4000 } } },
  ]);
  assert.equal((await card.transfer()).status, '没有可传回的结果：这些区域还没出图，或者已经传回过了');
  await card.frame();
  const frame = h.calls.find(([a]) => a === 'ps.regions.frame')[1];
  assert.deepEqual([frame.groupName, frame.pieces.map((p) => p.label)], ['分块框架 2 块', ['1 (1-1)', '2 (1-2)']]);
});

test('tiles transfer: one group per document, task-card dedupe and failed groupings in the line', async () => {
  fresh();
  const h = photoshop([{ id: 21, name: 'a.psd', width: 3000, height: 2000 }]);
  const card = await W.attach('tiles');
  await card.plan({ options: { tileSize: 2048, overlap: 256 }, prompt: 'p' });
  await card.run();
  h.returnedShots.add(0);
  h.groupFails = 1;
  const s = await card.transfer();
  assert.equal(s.status, '已传回 1 张到原文档（另有 1 张已经在任务卡上传回过，这次没有再贴）；有 1 组没打上组（图层都贴好了，可以在 PS 里手动编组）');
  assert.deepEqual(h.groups.map((g) => [g.docId, g.groupName, g.layerIds]), [[21, '分块放大 a.psd 2块', [100]]]);

  const again = await W.attach('tiles');
  await again.plan({ options: { tileSize: 2048, overlap: 256 }, prompt: 'p' });
  await again.run();
  h.returnedShots.add(1);
  assert.equal((await again.transfer()).status, '这些结果已经在任务卡上传回过了，没有再贴第二份');
});

test('records: other tools, missing records and a restored record that is not yet rebound', async () => {
  fresh();
  const h = photoshop([{ id: 31, name: 'r.psd', width: 2000, height: 2000 }]);
  const card = await W.attach('partition');
  await card.plan({ prompt: 'p' });
  await card.run();
  const [rec] = await card.listRecords();
  assert.deepEqual([rec.regions, rec.outputs, rec.returned, rec.current], [1, 1, 0, true]);
  h.docs[0] = { id: 31, name: 'renamed.psd', width: 2000, height: 2000 };
  const loaded = await card.loadRecord(rec.id);
  assert.equal(loaded.status, '已载入本机记录：1 个区域、1 张结果（已传回 0 张）。原文档要重新确认一下才能继续生成 / 传回。');
  await assert.rejects(card.transfer(), failsWith('原文档已关闭、改名或更改尺寸，请重新绑定'));
  h.docs[0] = { id: 31, name: 'r.psd', width: 2000, height: 2000 };
  await assert.rejects(card.transfer(), failsWith('请先重新绑定原文档'));
  await assert.rejects(card.loadRecord('regions-none'), failsWith('这条本机记录已经不在了（可能被清理掉了）'));
  const tiles = await W.attach('tiles');
  await assert.rejects(tiles.loadRecord(rec.id), failsWith('这条记录是另一个工具的，换到对应的工具再载入'));
  assert.deepEqual(await tiles.listRecords(), []);
});

test('stale cards, switching while busy, stitch limits and the account change', async () => {
  fresh();
  const h = photoshop([{ id: 41, name: 's.psd', width: 1000, height: 1000 }]);
  const partition = await W.attach('partition');
  const tiles = await W.attach('tiles');
  const late = await partition.plan({ prompt: 'p' });
  assert.equal(late.hasRun, false);
  await tiles.plan({ options: { tileSize: 1024, overlap: 0 }, prompt: 'p' });
  let release;
  h.answer = (req) => new Promise((resolve) => { release = () => resolve([{ blob: new Blob([pluginPng(8, 8)]), imgId: 'i', shotIndex: 0 }]); });
  const going = tiles.run();
  while (!release) await tick();
  await assert.rejects(W.attach('stitch'), failsWith('当前区域任务仍在运行，请完成或停止后切换工具'));
  fresh();
  release();
  await going.catch(() => {});
  assert.equal(tiles.snapshot().hasRun, false);
  const after = await tiles.plan({ prompt: 'p' });
  assert.equal(after.hasRun, false, 'a card of the old account does nothing');

  // A stored stitch record of 32 regions refuses a 33rd; one with outputs refuses any.
  const h2 = photoshop([{ id: 42, name: 't.psd', width: 500, height: 400 }]);
  const store = Store.create('lumivander.anonymous.regions.v1', { indexedDB: h2.idb });
  const region = (i, outputs = []) => ({ id: 'region-' + i, doc: { id: 42, name: 't.psd', path: '', width: 500, height: 400 }, selection: { left: 0, top: 0, right: 100, bottom: 100, width: 100, height: 100 }, label: '区域 ' + (i + 1), status: 'pending', attempts: 0, outputs });
  await store.save({ id: 'regions-full', mode: 'stitch', createdAt: 1, options: { maxEdge: 2048, batch: 1 }, regions: Array.from({ length: 32 }, (_, i) => region(i)), layout: null });
  await store.save({ id: 'regions-done', mode: 'stitch', createdAt: 1, options: { maxEdge: 2048, batch: 1 }, regions: [region(0, [{ assetId: 'x', returned: false }])], layout: null });
  const stitch = await W.attach('stitch');
  await stitch.loadRecord('regions-full');
  await assert.rejects(stitch.addRegion({}), failsWith('最多拼接 32 个区域'));
  await stitch.loadRecord('regions-done');
  await assert.rejects(stitch.addRegion({}), failsWith('这组已经生成过了；要加新区域请先点「新建一组」'));
});

test('sheet side from the chosen size and model', () => {
  for (const [settings, side] of [
    [{ model: 'image-gen-4k', size: '2K' }, 4096], [{ model: 'm', size: '1K' }, 1024], [{ model: 'm', size: '4 k' }, 4096],
    [{ model: 'm-2k' }, 2048], [{ model: 'plain' }, 2048], [{}, 2048],
  ]) assert.equal(W.sheetSide(settings), side, JSON.stringify(settings));
});

// The workbench module stands aside so its host from the main page can be driven directly;
// the generation funnel records what it is asked.
test('the main page\'s host: a preset\'s reference image goes with the region request; a lost one stops the run with the store\'s words', async (t) => {
  t.after(closeAllPages);
  const page = mainPage({
    skip: ['creative/region-workbench.js'],
    before: (w) => { fileApi(w); w.K4RegionWorkbench = { configure(host) { w.__regionHost = host; } }; },
    tail: 'window.__regionSent = []; aiGenerateNow = async (snap) => { window.__regionSent.push(snap); return { ok: true, appendedOutputs: [] }; };',
  });
  const w = page.window;
  const host = w.__regionHost;
  assert.ok(host && typeof host.prepare === 'function', 'the main page wires the region workbench');
  await w.PRESETS.init();
  const ref = pngBase64(3, 2);
  await w.PRESETS.savePreset({ id: 'p-ref', title: '带参考图', content: '照着参考图放大', refImages: [{ name: '样图', imageBase64: ref }] });

  const settings = await host.prepare({ presetId: 'p-ref', prompt: '照着参考图放大' });
  const doc = { id: 7, name: '人像.psd', width: 8, height: 8 };
  const selection = { left: 0, top: 0, right: 8, bottom: 8, width: 8, height: 8 };
  await host.generate({
    mode: 'partition', taskId: '', setTaskId: () => {}, regions: [{ doc, selection }], input: new w.Blob([pluginPng(8, 8)], { type: 'image/png' }),
    settings, count: 1, slotBase: 0, plannedSlots: 1, append: false, run: {},
  });
  const sent = w.__regionSent;
  assert.equal(sent.length, 1);
  assert.deepEqual(JSON.parse(JSON.stringify(sent[0].refImages)), [{ imageBase64: ref, mime: 'image/png', name: '样图' }], 'the region request carries the preset\'s reference image');
  assert.equal(sent[0].presetId, 'p-ref');

  w.PRESETS.presetById('p-ref').refImages[0].assetId = 'e'.repeat(64);
  await assert.rejects(host.prepare({ presetId: 'p-ref', prompt: 'x' }), { code: 'PRESET_REFERENCE_FAILED', message: '预设参考图缺失，请从原设备导出完整预设包后重新导入' });
});
