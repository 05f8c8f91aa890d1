// The creative tools' host on the real main page (jsdom): what a creative run hands to the one
// generation funnel, the price question of a priced run, and the link actions of a new document
// and a placement. The funnel and the link are replaced by recorders of what they are asked.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages } from './lib/page.mjs';

afterEach(closeAllPages);
const TAIL = 'window.__creative = { host: creativeToolsHost, setGenerate: (f) => { aiGenerateNow = f; }, setLink: (f) => { linkOnce = f; }, services: hostServices, wired: () => wiredModules.slice(), noRefund: billingNoRefundText };';
const plain = (v) => JSON.parse(JSON.stringify(v));

test('a creative run: the snapshot, the price question only when priced, and no image is a failure', async () => {
  const p = mainPage({ tail: TAIL });
  const w = p.window;
  const X = w.__creative;
  assert.ok(X.wired().includes('K4CreativeTools'), 'the host adapter is wired');
  const asked = [];
  X.services.confirm = async (req) => { asked.push(plain(req)); return false; };
  const seen = [];
  X.setGenerate(async (req, opts) => {
    seen.push({ req: plain(req), autoReturn: opts.autoReturn });
    const priced = await opts.confirm({ points: 40 });
    const free = await opts.confirm({ points: 0 });
    return { ok: false, error: priced === false && free === true ? '已取消' : 'unexpected' };
  });
  const host = X.host();
  const png = new w.Blob([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], { type: 'image/png' });
  const jobs = [
    [{ mode: 'poster', title: '接单图排版 1-1', prompt: 'P', batch: 1, capture: null, output: { width: 2000, height: 1000, dpi: 300 }, settings: { model: '', size: '2K', aspect: 'Auto' } }, '16:9', true],
    [{ mode: 'scene', title: '赛博朋克', prompt: 'S', batch: 2, capture: { id: 'c', target: { docId: 101, docName: 'cos.psd', selection: { left: 1, top: 2, width: 3, height: 4 } } }, settings: { model: 'm1', size: '4K', aspect: '2:3' } }, '2:3', false],
  ];
  for (const [job, aspect, skipCheckpoint] of jobs) {
    let taskId = '';
    await assert.rejects(host.generate({
      job, input: { full: png, width: 64, height: 32, mime: 'image/png' }, references: [{ full: png, mime: 'image/png', name: '参考一' }],
      setTaskId: async (id) => { taskId = id; }, check: () => {}, outside: (fn) => fn(),
    }), { message: '已取消' });
    const { req, autoReturn } = seen.at(-1);
    assert.match(taskId, /^creative/);
    assert.equal(req.taskId, taskId);
    assert.deepEqual([req.presetTitle, req.prompt, req.batch, req.aspectRatio, req.antiMode, autoReturn, req.preserveGeneratedAppearance, !!req.skipCheckpoint], [job.title, job.prompt, job.batch, aspect, 0, false, true, skipCheckpoint]);
    assert.equal(req.size, job.settings.size);
    if (job.settings.model) assert.equal(req.model, 'm1');
    assert.deepEqual(req.refImages.map((r) => r.name), ['参考一']);
    assert.deepEqual([req.captureSnapshot.width, req.captureSnapshot.height, req.captureSnapshot.docId], [64, 32, job.capture ? 101 : null]);
  }
  assert.deepEqual(asked[0], { title: '确认创作生成', body: '接单图排版 1-1 · 1 张 · 40 积分', detail: X.noRefund(40), confirm: '确认并生成', cancel: '取消' });
  assert.equal(asked.length, 2, 'asked once per priced run, never for an unpriced one');

  X.setGenerate(async () => ({ ok: true, results: [] }));
  await assert.rejects(host.generate({ job: jobs[1][0], input: { full: png, width: 1, height: 1 }, references: [], setTaskId: async () => {}, check: () => {}, outside: (fn) => fn() }), { message: '没有返回可用图像' });
});

test('new documents and placements go over the link with the request id and a strict target', async () => {
  const p = mainPage({ tail: TAIL });
  const X = p.window.__creative;
  const sent = [];
  X.setLink(async (action, params) => {
    sent.push({ action, params: plain(params) });
    if (action === 'ps.doc.listOpen') return { ok: true, data: { documents: [{ docId: 5, docName: 'a.psd', width: 100, height: 80 }] } };
    if (action === 'ps.doc.create') return { ok: true, data: { docId: 9, docName: '海报.psd' } };
    return { ok: true, data: { docId: 5, layerId: 77 } };
  });
  const host = X.host();
  assert.deepEqual(plain(await host.createDocument({ width: 3840, height: 2160, dpi: 300, title: 'T', requestId: 'r1' })), { docId: 9, docName: '海报.psd' });
  assert.deepEqual(sent[0], { action: 'ps.doc.create', params: { width: 3840, height: 2160, dpi: 300, title: 'T', requestId: 'r1' } });
  await host.validateTarget({ docId: 5, docName: 'a.psd', docWidth: 100, docHeight: 80 });
  for (const t of [{ docId: 5, docName: 'b.psd' }, { docId: 5, docWidth: 101 }, { docId: 6 }]) {
    await assert.rejects(host.validateTarget(t), { message: '原 Photoshop 文档未打开或尺寸已变化，请核对原文档' });
  }
  const full = new p.window.Blob([new Uint8Array([1, 2, 3])]);
  assert.deepEqual(plain(await host.transfer({ full }, { docId: 5, selection: { left: 0, top: 0, width: 10, height: 10 } })), { docId: 5, layerId: 77 });
  const place = sent.at(-1);
  assert.deepEqual([place.action, place.params.targetDocId, place.params.strictTarget, place.params.layerType, place.params.imageBase64], ['ps.layer.place', 5, true, 'smartObject', 'AQID']);
  X.setLink(async () => ({ ok: false, error: '链路断开' }));
  await assert.rejects(host.createDocument({ width: 1, height: 1 }), (e) => e.message === '链路断开' && e.code === 'CREATIVE_TOOL_FAILED');
});
