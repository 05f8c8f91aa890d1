// The photo batch queue in the real main page: its rules, its per-account store (a fake
// IndexedDB shared between two page loads stands for a restart), and runs through the page's
// own queue runner. Photoshop is out of reach here: captures come from a stand-in that answers
// as the link does, and the generation funnel is replaced by a recorder of what it is asked.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb';
import { mainPage, makePage, closeAllPages, until, tick } from './lib/page.mjs';
import { fileApi, pngBase64 } from './lib/preset-page.mjs';
import { answerTerms, declinedNotice, spendingSince } from './lib/terms.mjs';

afterEach(closeAllPages);
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const plain = (v) => JSON.parse(JSON.stringify(v));

// `files`: the platform's Blob and a reader over it, for the preset store's images on the fake
// database.
// `terms`: false leaves the page's own terms gate in place (the user has accepted otherwise).
function page({ idb = new IDBFactory(), big = null, files = false, terms = true } = {}) {
  const p = mainPage({
    before: (w) => { w.indexedDB = idb; w.IDBKeyRange = IDBKeyRange; w.localStorage.setItem('lumivander.device-id.v1', 'dev1'); if (files) fileApi(w); },
    tail: 'window.aiRuntime = aiRuntime; window.aiSessionSecrets = aiSessionSecrets; window.__batchTest = { setGenerate: (f) => { aiGenerateNow = f; }, runtime: aiRuntime };',
  });
  const w = p.window;
  const Q = w.K4BatchQueue;
  const T = w.__batchTest;
  const sent = [];
  const confirms = [];
  let doc = 101;
  const gates = new Map();
  // Images are stored as the media module stores them; Node's Blob is what the fake database
  // can clone.
  Q.configure({
    media: { asset: async (blob) => { const bytes = big ? big.blob : new Blob([Buffer.from(await blob.arrayBuffer())], { type: 'image/png' }); return { full: bytes, thumb: new Blob([new Uint8Array(8)]), width: 1, height: 1, mime: 'image/png' }; } },
    base64: async (blob) => Buffer.from(await blob.arrayBuffer()).toString('base64'),
    capture: async () => ({ docId: doc, docName: 'doc-' + doc + '.psd', selection: { left: 10, top: 20, width: 300, height: 200 }, inputImageBase64: PNG, sourceImageBase64: PNG, mime: 'image/png' }),
    confirm: async (title) => { confirms.push(title); return true; },
    ...(terms ? { requireTerms: () => true } : {}),
    storeOptions: { indexedDB: idb },
  });
  T.setGenerate(async (req, opts) => {
    sent.push({ taskId: req.taskId, docId: req.captureSnapshot.docId, autoReturn: opts.autoReturn, image: req.captureSnapshot.inputImageBase64, prompt: req.prompt, refImages: req.refImages, referenceAssets: req.referenceAssets });
    const gate = gates.get(sent.length);
    if (gate) await gate.promise;
    try { opts.guard(); } catch (e) { return { ok: false, cancelled: e.code === 'BATCH_STOPPED', error: e.message }; }
    return { ok: true, taskId: req.taskId, results: [] };
  });
  const hold = (n) => { let release; const promise = new Promise((r) => { release = r; }); gates.set(n, { promise, release }); return release; };
  return { ...p, w, Q, T, sent, confirms, idb, hold, setDoc: (d) => { doc = d; } };
}

test('items from two documents survive a reload with their images and each goes back to its own document', async () => {
  const a = page();
  a.T.runtime.prompt = '第一张';
  await a.Q.enqueueCurrent();
  a.setDoc(102);
  a.T.runtime.prompt = '第二张';
  await a.Q.enqueueCurrent();
  assert.equal(a.Q.state().status, '已保存 doc-102.psd 的独立图片和配置');
  assert.deepEqual(plain(a.T.runtime.queue.map((x) => x.source.docId)), [101, 102]);

  // "本项完成后传回原文档" on the first item only.
  await a.Q.edit(a.Q.state().items[0].id, { autoReturn: true });
  await assert.rejects(a.Q.edit(a.Q.state().items[0].id, { workflowParameters: '[1]' }), { message: '工作流参数必须是 JSON 对象' });
  const b = page({ idb: a.idb });
  await b.Q.ensure();
  const snap = b.Q.state();
  assert.deepEqual(plain(snap.items).map((x) => [x.docName, x.status, x.size]), [['doc-101.psd', 'queued', '300 × 200'], ['doc-102.psd', 'queued', '300 × 200']]);
  await b.Q.run();
  assert.deepEqual(b.sent.map((s) => [s.docId, s.autoReturn, s.image === PNG, s.prompt]), [[101, true, true, '第一张'], [102, false, true, '第二张']]);
  assert.ok(b.sent.every((s) => /^batch/.test(s.taskId)));
  assert.deepEqual(plain(b.Q.state().items.map((x) => x.status)), ['success', 'success']);
  assert.equal(b.Q.state().status, '本轮结束，0 项仍待运行');
});

test('refusals keep the queue: the 51st item, a key field, a key in an address, a store past 512 MiB', async () => {
  const a = page();
  for (let i = 0; i < 50; i++) await a.Q.enqueueCurrent();
  await assert.rejects(a.Q.enqueueCurrent(), { code: 'BATCH_QUEUE_FAILED', message: '每个批处理队列最多保留 50 项' });
  const first = a.Q.state().items[0].id;
  await a.Q.enqueueCurrent('', first);
  assert.equal(a.Q.state().count, 50, 'replacing an item in a full queue is allowed');

  const b = page();
  await b.Q.enqueueCurrent();
  b.T.runtime.workflowParameters = { nested: { apiKey: 'sk-1' } };
  await assert.rejects(b.Q.enqueueCurrent(), { message: '批处理配置含图片正文或密钥字段，请使用连接设置和参考图槽' });
  b.T.runtime.workflowParameters = {};
  b.T.runtime.baseUrl = 'https://svc.example/v1?api_key=abc';
  await assert.rejects(b.Q.enqueueCurrent(), { message: '服务地址含密钥，请将密钥移到连接设置后再加入批处理' });
  b.T.runtime.baseUrl = '';
  b.T.runtime.batch = 19;
  assert.throws(() => b.w.K4BatchCore.configuration({ batch: 19 }), { message: '每项张数须为 1 至 18 的整数' });
  assert.equal(b.Q.state().count, 1);

  const chunk = new Uint8Array(64 * 1024 * 1024);
  const big = { blob: new Blob([chunk, chunk, chunk, chunk, chunk]) };
  const c = page({ big });
  await c.Q.enqueueCurrent();
  await assert.rejects(c.Q.enqueueCurrent(), { code: 'BATCH_QUEUE_FAILED', message: '本机批处理图片已达 512 MB，请先移除不再需要的条目' });
  assert.equal(c.Q.state().count, 1);
  const again = page({ idb: c.idb });
  await again.Q.ensure();
  assert.deepEqual(plain(again.Q.state().items.map((x) => x.status)), ['queued'], 'the stored item and its image are intact');
});

test('an item running at reload comes back interrupted and is not resubmitted; stopping in item 2 of 5 leaves 3 to 5 queued', async () => {
  const a = page();
  for (let i = 0; i < 5; i++) { a.T.runtime.prompt = 'p' + i; await a.Q.enqueueCurrent(); }
  const release = a.hold(2);
  const run = a.Q.run();
  await until(() => a.sent.length === 2);
  await until(() => a.Q.state().items[1].status === 'running');
  // A second page on the same database stands for the program restarted right now.
  const b = page({ idb: a.idb });
  await until(async () => true);
  await b.Q.ensure();
  const after = b.Q.state().items;
  assert.equal(after[1].status, 'interrupted');
  assert.equal(after[1].error, '上次运行中断，请先核对任务历史，再决定是否重新提交');
  assert.equal(b.sent.length, 0, 'nothing is resubmitted');

  a.Q.stop();
  release();
  await run;
  assert.deepEqual(plain(a.Q.state().items.map((x) => x.status)), ['success', 'cancelled', 'queued', 'queued', 'queued']);
  assert.equal(a.sent.length, 2);
  assert.equal(a.Q.state().status, '本轮结束，3 项仍待运行');
  assert.deepEqual(plain(a.Q.state().items[1].label), '已停止');
});

test('dedupe, move and retry follow the window rules', async () => {
  const a = page();
  await a.Q.enqueueCurrent();
  await a.Q.enqueueCurrent();
  a.setDoc(102);
  await a.Q.enqueueCurrent();
  assert.equal(await a.Q.dedupe(), 1);
  assert.equal(a.Q.state().status, '已去掉 1 个重复项');
  const [x, y] = a.Q.state().items.map((i) => i.id);
  assert.equal(await a.Q.move(y, -1), true);
  assert.deepEqual(plain(a.Q.state().items.map((i) => i.id)), [y, x]);
  assert.equal(await a.Q.retry(x), false, 'a queued item is not re-queued');
  await a.Q.open();
  assert.equal(a.document.querySelectorAll('.k4-batch-item').length, 2);
  assert.match(a.document.querySelector('.k4-batch-count').textContent, /^共 2 项 · 2 项待运行$/);
  assert.ok(a.document.querySelector('.k4-batch-run'));
});

test('the window edits an item through its fields: rules apply, a bad value is refused and shown, workflow items fix model and size', async () => {
  const a = page();
  a.T.runtime.prompt = '原来的';
  await a.Q.enqueueCurrent();
  await a.Q.open();
  const doc = a.w.document;
  const item = () => doc.querySelector('.k4-batch-item');
  // Each change is handled once the item's record or the status line shows it.
  const set = async (key, value, done) => {
    const n = item().querySelector('[data-field="' + key + '"]');
    if (n.type === 'checkbox') n.checked = value; else n.value = value;
    n.dispatchEvent(new a.w.Event('change'));
    assert.ok(await until(done), key + ' = ' + value + ' was not handled');
  };
  const line = () => doc.querySelector('.k4-batch-status-line').textContent;
  const cfg = () => plain(a.T.runtime.queue[0].config);
  await set('prompt', '改过的', () => cfg().prompt === '改过的');
  await set('batch', '4', () => cfg().batch === 4);
  await set('size', '2K', () => cfg().size === '2K');
  await set('autoReturn', true, () => cfg().autoReturn === true);
  assert.deepEqual([cfg().prompt, cfg().batch, cfg().size, cfg().autoReturn, a.T.runtime.queue[0].prompt], ['改过的', 4, '2K', true, '改过的']);
  await set('batch', '19', () => line() === '每项张数须为 1 至 18 的整数');
  assert.equal(cfg().batch, 4, 'a count past 18 is refused and the item keeps its own');
  assert.equal(item().querySelector('[data-field="workflowParameters"]'), null, 'no parameter field without a workflow preset');

  a.T.runtime.queue[0].config.workflowPreset = { id: 'wf', title: '工作流' };
  await a.Q.edit(a.T.runtime.queue[0].id, { workflowParameters: { steps: 20 } });
  await a.Q.open();
  assert.deepEqual(['model', 'size', 'aspectRatio'].map((k) => item().querySelector('[data-field="' + k + '"]').disabled), [true, true, true]);
  await set('workflowParameters', '{"steps": 30}', () => cfg().workflowParameters.steps === 30);
  await set('workflowParameters', '[1]', () => line() === '工作流参数必须是 JSON 对象');
  assert.deepEqual(cfg().workflowParameters, { steps: 30 });
});

test('a preset\'s own reference image is stored with its item and sent with its request; a lost one refuses the item with the store\'s words', async () => {
  const a = page({ files: true });
  const P = a.w.PRESETS;
  await P.init();
  const ref = pngBase64(3, 2);
  await P.savePreset({ id: 'p-ref', title: '带参考图', content: '照着参考图修', refImages: [{ name: '样图', imageBase64: ref }] });
  await a.Q.enqueueCurrent('p-ref');
  const item = a.T.runtime.queue[0];
  assert.deepEqual(plain(item.assets.references).map((r) => [r.name, r.mime]), [['样图', 'image/png']], 'the item keeps the preset\'s image as its own asset');
  assert.deepEqual(plain(a.Q.state().items.map((x) => [x.presetTitle, x.refs])), [['带参考图', 1]]);

  await a.Q.run();
  assert.equal(a.sent.length, 1);
  assert.deepEqual(plain(a.sent[0].refImages), [{ imageBase64: ref, mime: 'image/png', name: '样图' }], 'the request carries the reference image');
  // The funnel's first step rebuilds the request's images from the reference assets.
  const rebuilt = await a.w.K4PresetReferences.payload(a.sent[0].referenceAssets);
  assert.deepEqual(plain(rebuilt).map((r) => r.imageBase64), [ref], 'the funnel can read the reference assets it is given');

  // An image the preset store no longer holds: nothing is queued, and the user hears why.
  P.presetById('p-ref').refImages[0].assetId = 'e'.repeat(64);
  await assert.rejects(a.Q.enqueueCurrent('p-ref'), { code: 'PRESET_REFERENCE_FAILED', message: '预设参考图缺失，请从原设备导出完整预设包后重新导入' });
  assert.equal(a.Q.state().count, 1);
});

test('a user who has not accepted the terms: 开始批处理 asks for them first; declined, nothing is asked or sent and the items wait', async () => {
  const a = page({ terms: false });
  a.T.runtime.prompt = '批量';
  await a.Q.enqueueCurrent();
  a.w.K4FirstRun.reset();
  const mark = a.shell.calls.length;
  const run = a.Q.run();
  await answerTerms(a.w, false);
  assert.equal(await run, null);
  assert.ok(declinedNotice(a.w));
  assert.deepEqual([a.sent.length, a.confirms.length], [0, 0], 'no cost question, no generation');
  assert.deepEqual(spendingSince(a.shell, mark), []);
  assert.deepEqual(plain(a.Q.state().items.map((x) => x.status)), ['queued']);
  const again = a.Q.run();
  await answerTerms(a.w, true);
  await again;
  assert.deepEqual([a.confirms, a.sent.length], [['确认顺序执行批处理'], 1]);
});

// The batch queue is of the main page's rest. Asked for before the rest has run, the generation
// card's queue actions wait for it; taking the card's own queue then would keep the item out of
// the batch queue's store. A queue run the batch queue manages itself waits for nothing.
test('before the page\'s rest ran, the card\'s queue actions wait for the batch queue instead of taking the card queue', async () => {
  let pending = true;
  const waiting = [];
  const { window: w } = makePage({
    before: (win) => {
      win.K4LateScripts = { restPending: () => pending, afterRest: (fn) => (pending ? waiting.push(fn) : fn()) };
      win.aiAddLog = () => {};
      win.aiRefreshInPlace = () => {};
    },
    scripts: ['generation/generation-panel.js'],
  });
  const runtime = { queue: [] };
  w.K4GenerationPanelView.configure({ aiRuntime: runtime, aiStr: (v) => (v == null ? '' : String(v)), aiNum: Number, aiErrText: String, ANTI_MODE_TIP: '' });
  const V = w.K4GenerationPanelView;
  const calls = [];
  const cases = [
    ['加入队列', () => V.aiEnqueue(), 'enqueueCurrent'],
    ['运行队列', () => V.aiRunQueue(), 'run'],
  ];
  const asked = cases.map(([, ask]) => ask());
  await tick();
  assert.deepEqual(calls, [], 'nothing ran before the rest');
  assert.equal(runtime.status, undefined, 'the card queue was not taken');
  // The batch queue under its own run uses the card's runner at once.
  const managed = await V.aiRunQueue({ managed: true });
  assert.deepEqual(plain(managed), { results: [], remaining: 0 });
  assert.equal(runtime.status, '队列为空，请先加入任务');
  w.K4BatchQueue = { enqueueCurrent: async () => { calls.push('enqueueCurrent'); return 'item'; }, run: async () => { calls.push('run'); return 'ran'; } };
  pending = false;
  for (const fn of waiting.splice(0)) fn();
  assert.deepEqual(await Promise.all(asked), ['item', 'ran']);
  assert.deepEqual(calls, cases.map(([, , call]) => call));
});
