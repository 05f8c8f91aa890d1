// The page cache client on the real main page against a run cache with the back end's replies:
// which files a job writes and when, the one extra save after writes asked for mid-flight, the
// stops (account switch, deleted run), a card closed mid-save, the start-up restore, and the
// colour versions read, computed and written beside the run.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, tick } from './lib/page.mjs';
import { taskPage, fakeCache, text } from './lib/task-page.mjs';

afterEach(closeAllPages);
const plain = (v) => JSON.parse(JSON.stringify(v));
const snap = (docName, docId = 7) => ({ docId, docName, selection: { left: 0, top: 0, width: 64, height: 64 }, imageBase64: 'SRC', mime: 'image/png' });

function start(p, fields) { return p.run(`(() => { const t = makeGenerationTask(${JSON.stringify(fields)}); addTask(t); return t; })()`); }
async function settle(ms = 30) { await tick(ms); }
async function until(what, fn, ms = 3000) {
  const end = Date.now() + ms;
  while (!fn()) { if (Date.now() > end) throw new Error('等不到：' + what); await tick(10); }
}
const fileWrites = (cache) => cache.writes((l) => l[0] === 'file').map((l) => l[3]);
const metaWrites = (cache) => cache.writes((l) => l[0] === 'meta');
const shot = (p, name) => ({ done: true, imgId: p.IMG.put(name), restoreState: 'done' });

test('a job writes its input, each image once, the prompt once and meta.json on each real change', async () => {
  const cache = fakeCache();
  const p = taskPage({ cache });
  const t = start(p, { taskId: 'g1', batch: 3, prompt: '换个天空', sourceImageBase64: 'SRC' });
  await settle();
  assert.deepEqual(cache.log.filter((l) => l[0] !== 'list'), [], 'no run is written before the document is known');
  p.window.updateGenerationTask('g1', { status: 'running', sourceDocName: ' 海报/终稿. ', sourceDocId: 3 });
  await settle();
  const s1 = shot(p, 'a');
  p.window.updateGenerationTask('g1', { shots: [s1, { done: false }, { done: false }], pct: 33 });
  await settle();
  p.window.updateGenerationTask('g1', { sub: '第 2 张在算', pct: 40 });
  p.window.updateGenerationTask('g1', { sub: '第 2 张还在算', cloudLive: 0.3 });
  await settle();
  const s2 = shot(p, 'b');
  p.window.updateGenerationTask('g1', { shots: [s1, s2, { done: false }] });
  await settle();
  p.window.updateGenerationTask('g1', { status: 'done', shots: [s1, s2, { done: false, error: '第三张被拒' }], outputs: [{ index: 0, imgId: s1.imgId }, { index: 1, imgId: s2.imgId }], errors: [{ message: '第三张被拒' }] });
  await settle();
  const names = fileWrites(cache);
  assert.deepEqual(names.filter((n) => n !== 'canvas_thumb.jpg'), ['input_thumb.jpg', 'input.png', 'prompt.txt', 'output_1.png', 'thumb_1.jpg', 'output_2.png', 'thumb_2.jpg']);
  // One meta write for the start, one per change of images or status; the sub-only patches none.
  const metas = metaWrites(cache).map((l) => l[3]);
  assert.deepEqual(metas.map((m) => [m.status, m.shots.filter((s) => s.hasImage).length]), [['running', 0], ['running', 1], ['running', 2], ['done', 2]]);
  const [project, runId] = [t.cacheProject, t.cacheRunId];
  // The slash and the dots and spaces at the ends are gone before the namer reduces the name;
  // the whole name tells the folder apart from that of a document really called "海报_终稿".
  assert.ok(project.startsWith(p.window.LUMIVANDER_STORAGE.cacheProject('海报_终稿') + '~h'), project);
  assert.equal(project, p.window.LUMIVANDER_STORAGE.cacheProject('海报_终稿', '海报/终稿.'));
  assert.match(runId, new RegExp('^\\d{8}-\\d{6}-' + t.id + '$'));
  assert.equal(text(cache.file(project, runId, 'output_2.png')), 'full:b');
  assert.equal(text(cache.file(project, runId, 'input.png')), 'full:SRC');
  assert.equal(text(cache.file(project, runId, 'prompt.txt')), '换个天空');
  const meta = cache.meta(project, runId);
  assert.deepEqual([meta.version, meta.repository, meta.inTaskbar, meta.namespaceId, meta.hasInput, meta.kind], [1, 'cache.v1', true, p.ns(), true, 'generation']);
  assert.equal(meta.cost.pendingBilling, true, 'the price is fixed when the task ends');
  assert.equal(meta.captureSnapshot, null);
  assert.ok(!JSON.stringify(meta).includes('SRC'), 'captured image data never goes into meta.json');
});

// A run that fails at once while its capture is still being decoded into the image store: the
// page may go away the moment no save is in flight, and what is on disk then must still give a
// task that reruns from its own source.
test('a quick failure while the source image is still being registered: the saves wait for it, so a reload right then can rerun the task', async () => {
  const cache = fakeCache();
  const p = taskPage({ cache });
  const put = p.IMG.putFromBase64;
  let letGo = null;
  p.IMG.putFromBase64 = (t) => new Promise((r) => { letGo = () => r(put(t)); });
  const t = start(p, { taskId: 'q1', batch: 1, prompt: '晚霞', sourceImageBase64: 'SRC', captureSnapshot: snap('quick.psd') });
  p.window.updateGenerationTask('q1', { status: 'failed', stage: 'generate', error: 'upstream down', shots: [{ done: false, error: 'upstream down', restoreState: 'failed' }] });
  // The disk as it is the first moment no save is in flight (a reload could come then); the
  // decode ends a few ticks later.
  let disk = null;
  for (let i = 0; !disk; i++) {
    await tick(10);
    if (!t._cacheWriting && !t._cacheDirty) disk = new Map(cache.files);
    if (i === 5) letGo();
  }
  assert.ok(t.sourceImgId, 'the source came in before the record was left alone');
  const reloaded = fakeCache();
  for (const [k, v] of disk) reloaded.files.set(k, v);
  const again = taskPage({ cache: reloaded });
  await settle(300);
  const back = again.window.taskById('q1');
  assert.ok(back, 'the failed run is back');
  assert.deepEqual([back.status, !!back.sourceImgId, again.window.taskRerunEligible(back)], ['failed', true, true]);
  assert.equal(text(await again.IMG.fullBytes(back.sourceImgId)), 'full:SRC', 'the stored source is the captured one');
  assert.ok(metaWrites(cache).every((l) => l[3].hasInput === true), 'every meta.json of the run was written with its source');

  // A decode that never ends holds a save back only for a while (the page's 15 s, made short
  // here): the results still reach the disk.
  const setTimer = p.window.setTimeout;
  p.window.setTimeout = (fn, ms, ...rest) => setTimer(fn, ms === 15000 ? 20 : ms, ...rest);
  p.IMG.putFromBase64 = () => new Promise(() => {});
  const stuck = start(p, { taskId: 'q2', batch: 1, prompt: '晚霞', sourceImageBase64: 'NEVER', captureSnapshot: snap('stuck.psd') });
  p.window.updateGenerationTask('q2', { status: 'done', shots: [shot(p, 'kept')], outputs: [] });
  await until('the result is written', () => !!cache.file(stuck.cacheProject, stuck.cacheRunId, 'output_1.png'));
  assert.equal(text(cache.file(stuck.cacheProject, stuck.cacheRunId, 'output_1.png')), 'full:kept');
  assert.equal(cache.meta(stuck.cacheProject, stuck.cacheRunId).hasInput, false);
});

test('a running job whose source registers while its first save is in flight: the record claims only what is on disk, and one more save writes the source', async () => {
  const cache = fakeCache();
  const p = taskPage({ cache });
  cache.hold = true;
  const t = start(p, { taskId: 'r1', batch: 2, prompt: '晚霞', captureSnapshot: snap('late.psd') });
  p.window.updateGenerationTask('r1', { status: 'running', shots: [{ done: false }, { done: false }] });
  await until('the first save is in flight', () => t._cacheWriting && cache.waiting.length > 0);
  await p.window.registerTaskSourceImage('r1', 'SRC', 'image/png');
  assert.ok(t.sourceImgId);
  cache.hold = false;
  await cache.release(cache.waiting.length);
  // The disk the first moment no save is in flight: a kill could come then.
  await until('the saves are over', () => !t._cacheWriting && !t._cacheDirty && !!cache.file(t.cacheProject, t.cacheRunId, 'input.png'));
  for (const [, , , meta] of metaWrites(cache)) {
    if (meta.hasInput) assert.ok(cache.file(t.cacheProject, t.cacheRunId, 'input.png'), 'a record claimed an input that was not written');
  }
  assert.equal(cache.meta(t.cacheProject, t.cacheRunId).hasInput, true);
  const reloaded = fakeCache();
  for (const [k, v] of cache.files) reloaded.files.set(k, v);
  const again = taskPage({ cache: reloaded });
  await settle(300);
  const back = again.window.taskById('r1');
  assert.deepEqual([back.status, back.sub, again.window.taskRerunEligible(back)], ['failed', '上次没跑完 · 存下了 0/2 张', true]);
  assert.equal(text(await again.IMG.fullBytes(back.sourceImgId)), 'full:SRC');
});

test('a running job whose source registers after its first save ended: one more save writes the source, without waiting for an image', async () => {
  const cache = fakeCache();
  const p = taskPage({ cache });
  const t = start(p, { taskId: 'r2', batch: 1, prompt: '加一只猫', captureSnapshot: snap('later.psd') });
  p.window.updateGenerationTask('r2', { status: 'running', shots: [{ done: false }] });
  await until('the first save is over', () => !!t.cacheRunId && !!cache.meta(t.cacheProject, t.cacheRunId) && !t._cacheWriting && !t._cacheDirty);
  assert.equal(cache.file(t.cacheProject, t.cacheRunId, 'input.png'), undefined);
  await p.window.registerTaskSourceImage('r2', 'SRC', 'image/png');
  await until('the source is written', () => !!cache.file(t.cacheProject, t.cacheRunId, 'input.png'));
  await until('the saves are over', () => !t._cacheWriting && !t._cacheDirty);
  assert.equal(text(cache.file(t.cacheProject, t.cacheRunId, 'input.png')), 'full:SRC');
  assert.equal(cache.meta(t.cacheProject, t.cacheRunId).hasInput, true);
  assert.equal(p.window.taskById('r2').status, 'running');
});

test('naming: one key per document name, the unsaved fallback, and the unsafe characters', () => {
  const p = taskPage();
  const w = p.window;
  const rows = [
    [{ sourceDocName: 'a.psd', sourceDocId: 1 }, 'a.psd'],
    [{ captureSnapshot: { docName: 'a.psd', docId: 2 } }, 'a.psd'],
    [{}, '未保存文档-未知'],
    [{ sourceDocId: 9 }, '未保存文档-9'],
    [{ sourceDocName: ' ..a/b:c*.. ' }, 'a_b_c_'],
    [{ sourceDocName: '...' }, '未命名'],
  ];
  for (const [task, name] of rows) assert.equal(w.cacheProjectName(task), name, JSON.stringify(task));
  assert.equal(w.cacheScopedProject('a.psd'), w.cacheScopedProject(w.cacheScopedProject('a.psd')), 'an owned key stays as it is');
  assert.equal(w.cacheStamp(new Date(2026, 0, 2, 3, 4, 5).getTime()), '20260102-030405');
});

test('asked twice mid-flight, exactly one more save follows; the account switching mid-save stops it quietly', async () => {
  const cache = fakeCache();
  const p = taskPage({ cache });
  start(p, { taskId: 'h1', batch: 2, captureSnapshot: snap('held.psd') });
  await settle();
  const t = p.window.taskById('h1');
  cache.hold = true;
  const before = metaWrites(cache).length;
  p.window.cacheSaveTask(t);
  p.window.cacheSaveTask(t);
  p.window.cacheSaveTask(t);
  await settle();
  for (let i = 0; i < 10; i++) await cache.release();
  await settle();
  assert.equal(metaWrites(cache).length - before, 2, 'one save in flight and exactly one after it');

  // Images arrive; while their first file is held the account switches.
  const s = shot(p, 'late');
  p.window.updateGenerationTask('h1', { shots: [s, { done: false }] });
  await settle();
  const cardsBefore = p.cards().length;
  p.window.LUMIVANDER_STORAGE.setContext({ account: 'someone-else' });
  const writesAt = cache.writes().length;
  for (let i = 0; i < 10; i++) await cache.release();
  await settle(50);
  const after = cache.writes().slice(writesAt);
  assert.deepEqual(after.filter((l) => l[1] === t.cacheProject), [], 'no further write for the old record');
  assert.ok(p.linkLines.includes('[记录] 换了账号，旧任务没写完的缓存不再写（正常）'), 'the stop is logged');
  assert.equal(p.cards().filter((c) => c.includes('缓存')).length, 0, 'no error card');
  assert.ok(p.cards().length <= cardsBefore);
  assert.equal(p.taskCards().length, 0, 'the old account\'s cards are gone');
});

test('the account switching while a save reads an image stops it quietly, though the image is released under it', async () => {
  const cache = fakeCache();
  const p = taskPage({ cache });
  start(p, { taskId: 'r1', batch: 2, captureSnapshot: snap('read.psd') });
  await settle();
  const t = p.window.taskById('r1');
  // The result's bytes are still being read (a blob read, or its file from the cache) when the
  // account changes; the switch releases the image, and the read ends as 图片已释放.
  let read = null;
  const id = p.IMG.putFromCache(null, 'image/png', () => new Promise((r) => { read = r; }));
  p.window.updateGenerationTask('r1', { status: 'running', shots: [{ done: true, imgId: id, restoreState: 'done' }, { done: false }] });
  await until('the save reads the image', () => read);
  const cardsBefore = p.cards().length;
  p.window.LUMIVANDER_STORAGE.setContext({ account: 'someone-else' });
  assert.equal(p.IMG.has(id), false, 'the switch released the old account\'s image');
  const writesAt = cache.writes().length;
  read(new TextEncoder().encode('full:late'));
  await settle(50);
  assert.deepEqual(cache.writes().slice(writesAt).filter((l) => l[1] === t.cacheProject), [], 'no further write for the old record');
  assert.deepEqual(p.cards().filter((c) => c.includes('缓存')), [], 'no error card about the cache');
  assert.ok(p.cards().length <= cardsBefore);
  assert.ok(p.linkLines.includes('[记录] 换了账号，旧任务没写完的缓存不再写（正常）'), 'the stop is logged');
});

test('a deleted run stops the writes for good; the task carries on', async () => {
  const cache = fakeCache();
  const p = taskPage({ cache });
  const t = start(p, { taskId: 'd1', batch: 2, captureSnapshot: snap('del.psd') });
  await settle();
  cache.deleted.add(t.cacheProject + '/' + t.cacheRunId);
  p.window.updateGenerationTask('d1', { status: 'running', shots: [shot(p, 'x'), { done: false }] });
  await settle();
  const n = cache.writes().length;
  p.window.updateGenerationTask('d1', { status: 'done', shots: [shot(p, 'x'), shot(p, 'y')] });
  p.window.cacheSaveTask(t);
  await settle();
  assert.equal(cache.writes().length, n, 'nothing more is written');
  assert.equal(t.cacheRunDeleted, true);
  assert.equal(t.status, 'done');
  assert.equal(p.cards().filter((c) => c.includes('缓存')).length, 0);
});

test('✕ while a save is held: the run\'s last meta says "inTaskbar" false and its images are not written', async () => {
  const cache = fakeCache();
  const p = taskPage({ cache });
  start(p, { taskId: 'x1', batch: 2, captureSnapshot: snap('closed.psd') });
  await settle();
  const t = p.window.taskById('x1');
  cache.hold = true;
  p.window.updateGenerationTask('x1', { status: 'running', shots: [shot(p, 'one'), shot(p, 'two')] });
  await settle();
  // The records card may read thumbnails meanwhile; the held operation is the last write.
  assert.deepEqual(cache.writes().at(-1).slice(0, 1).concat(cache.writes().at(-1)[3]), ['file', 'output_1.png']);
  p.taskCards()[0].querySelector('[data-task-close]').click();
  for (let i = 0; i < 20; i++) await cache.release();
  await settle(450);
  const mine = cache.writes((l) => l[1] === t.cacheProject);
  assert.ok(!mine.some((l) => l[3] === 'output_2.png'), 'a closed card writes no more images');
  const last = mine.filter((l) => l[0] === 'meta').at(-1)[3];
  assert.equal(last.inTaskbar, false);
  assert.equal(cache.meta(t.cacheProject, t.cacheRunId).inTaskbar, false);
  assert.equal(p.cards().filter((c) => c.includes('缓存') || c.includes('任务栏')).length, 0, 'nothing is reported for the released images');
});

test('an old plug-in without the whole-canvas thumbnail: one log line, the run saved without it; a plug-in with it writes it once', async () => {
  const lacking = { success: false, error: { code: 'UNKNOWN_ACTION', message: '插件不认识这个操作' } };
  for (const [answer, wrote] of [[lacking, 0], [{ success: true, data: { base64: 'AAEC' } }, 1]]) {
    const cache = fakeCache();
    const asked = [];
    const p = taskPage({ cache });
    // The plug-in's answer, as the link client hands it over.
    p.run('function linkQueue(action, params, meta) { window.__asked.push([action, params]); const r = window.__answer; setTimeout(() => (r.success ? meta.after(r.data, r) : meta.afterError(r)), 0); return Promise.resolve({ ok: true, requestId: "link-1" }); }');
    p.window.__asked = asked;
    p.window.__answer = answer;
    const t = start(p, { taskId: 'c1', batch: 2, captureSnapshot: snap('canvas.psd', 42) });
    await settle();
    p.window.updateGenerationTask('c1', { status: 'running', shots: [shot(p, 'a'), { done: false }] });
    await settle();
    p.window.updateGenerationTask('c1', { status: 'done', shots: [shot(p, 'a'), shot(p, 'b')] });
    await settle();
    const canvas = fileWrites(cache).filter((n) => n === 'canvas_thumb.jpg');
    assert.equal(canvas.length, wrote);
    assert.deepEqual(plain(asked[0]), ['ps.doc.canvasThumb', { docId: '42', maxEdge: 512 }]);
    const lines = p.linkLines.filter((m) => m.startsWith('[记录] 整画布小图不可用'));
    if (!wrote) {
      assert.deepEqual(lines, ['[记录] 整画布小图不可用，已退回选区缩略图：插件不认识这个操作'], 'one log line');
      assert.equal(asked.length, 1, 'a plug-in without the action is not asked again');
      assert.equal(cache.meta(t.cacheProject, t.cacheRunId).status, 'done', 'the run is saved all the same');
    } else {
      assert.equal(asked.length, 1, 'once written, Photoshop is not asked again');
      assert.deepEqual([...cache.file(t.cacheProject, t.cacheRunId, 'canvas_thumb.jpg')], [0, 1, 2]);
    }
  }
});

test('kinds that are not saved write nothing; reference images go as their own bytes', async () => {
  const cache = fakeCache();
  const p = taskPage({ cache });
  p.run('(() => { const t = makeMattingTask({ taskId: "lc" }); t.kind = "link-check"; t.sourceDocName = "x.psd"; addTask(t); })()');
  await settle();
  assert.deepEqual(cache.writes(), []);
  const t = start(p, { taskId: 'ref', batch: 1, captureSnapshot: snap('refs.psd') });
  p.run(`taskById('ref').referenceAssets = [{ full: new Blob(['JPEGDATA'], { type: 'image/jpeg' }), mime: 'image/jpeg', assetId: 'r1' }, { full: new Blob(['W'], { type: 'image/webp' }), name: 'w' }]`);
  p.window.updateGenerationTask('ref', { status: 'done', shots: [shot(p, 'r')] });
  await until('参考图写完', () => cache.file(t.cacheProject, t.cacheRunId, 'ref_2.webp'));
  assert.equal(text(cache.file(t.cacheProject, t.cacheRunId, 'ref_1.jpg')), 'JPEGDATA');
  assert.equal(text(cache.file(t.cacheProject, t.cacheRunId, 'ref_2.webp')), 'W');
  assert.equal(cache.meta(t.cacheProject, t.cacheRunId).referenceCount, 2);
});

// ── Restore ──
function seed(cache, ns, runId, meta, thumbs = {}) {
  const project = ns + '__' + (meta.sourceDocName || 'doc').replace(/\W/g, '_');
  cache.put(project, runId, Object.assign({ version: 1, repository: 'cache.v1', namespaceId: ns, kind: 'generation', project, runId }, meta), thumbs);
  return project;
}

test('the start-up restore brings back the task bar: the later start on top, a run left running closed as done with what it saved', async () => {
  const cache = fakeCache();
  const ns = 'a-anonymous~d-local-device~p-default';
  const imgs = (n, total) => Array.from({ length: total }, (_, i) => ({ index: i, done: i < n, hasImage: i < n, error: i < n ? '' : '' }));
  const thumbs = (n) => Object.fromEntries(Array.from({ length: n }, (_, i) => ['thumb_' + (i + 1) + '.jpg', 'T' + (i + 1)]));
  const pLive = seed(cache, ns, '20260101-100000-1', { label: '跑了一半', status: 'running', inTaskbar: true, startedAt: 2000, savedAt: 2500, shots: imgs(3, 8) }, thumbs(3));
  seed(cache, ns, '20260101-090000-2', { label: '早的', status: 'done', inTaskbar: true, startedAt: 1000, shots: imgs(1, 1), hasInput: true }, { ...thumbs(1), 'input_thumb.jpg': 'IN' });
  seed(cache, ns, '20260101-080000-3', { label: '关掉的', status: 'done', inTaskbar: false, startedAt: 500, shots: imgs(1, 1) }, thumbs(1));
  const other = 'a-else~d-local-device~p-default';
  const pOther = seed(cache, other, '20260101-070000-4', { label: '别人的', status: 'running', inTaskbar: true, startedAt: 3000, shots: imgs(1, 2) }, thumbs(1));
  const p = taskPage({ cache });
  await settle(500);
  const labels = p.taskCards().map((c) => c.querySelector('.t-name').textContent);
  assert.deepEqual(labels, ['跑了一半', '早的'], 'the later start is on top; closed and foreign runs stay in the cache');
  const live = p.window.taskById(Number(p.taskCards()[0].getAttribute('data-task')));
  assert.deepEqual([live.status, live.pct, live.sub, live.restoredFromCache], ['done', 100, '上次没跑完 · 存下了 3/8 张', true]);
  assert.deepEqual([live.shots.filter((s) => s.imgId).length, live.shots.filter((s) => !s.done && s.restoreState === 'failed').length], [3, 5]);
  assert.deepEqual(plain(live.outputs.map((o) => o.index)), [0, 1, 2]);
  const fixed = cache.meta(pLive, '20260101-100000-1');
  assert.deepEqual([fixed.status, fixed.sub, fixed.completedAt], ['done', '上次没跑完 · 存下了 3/8 张', 2500]);
  assert.equal(cache.meta(pOther, '20260101-070000-4').status, 'running', 'another namespace is untouched');
  const reads = cache.log.filter((l) => l[0] === 'read').map((l) => l[3]);
  // The records card's project covers may add the whole-canvas thumbnail; no full image is read.
  assert.deepEqual([...new Set(reads)].filter((n) => n !== 'canvas_thumb.jpg').sort(), ['input_thumb.jpg', 'thumb_1.jpg', 'thumb_2.jpg', 'thumb_3.jpg']);
  assert.ok(p.linkLines.some((m) => m === '已从缓存恢复 2 个任务'));
  // A restored record only rewrites its task-bar flag, raises nothing and sends nothing.
  assert.deepEqual(p.cards(), []);
  assert.equal(cache.writes((l) => l[0] === 'file').length, 0);
  assert.ok(metaWrites(cache).every((l) => l[3].inTaskbar === true || l[3].status));
});

test('a document name that cleaning folds: the run under its old folder still comes back, and new runs of it no longer share that folder', async () => {
  const cache = fakeCache();
  const ns = 'a-anonymous~d-local-device~p-default';
  // Written before, when "poster v2.psd" and "poster_v2.psd" both went to "…__poster_v2.psd".
  const old = ns + '__poster_v2.psd';
  cache.put(old, '20260101-090000-1', { version: 1, repository: 'cache.v1', namespaceId: ns, kind: 'generation', project: old, runId: '20260101-090000-1',
    label: '旧的', sourceDocName: 'poster v2.psd', status: 'done', inTaskbar: true, startedAt: 1000, shots: [{ index: 0, done: true, hasImage: true }] }, { 'thumb_1.jpg': 'T1' });
  const p = taskPage({ cache });
  await settle(500);
  assert.deepEqual(p.taskCards().map((c) => c.querySelector('.t-name').textContent), ['旧的'], 'the run under the old folder was not found');
  const folders = {};
  for (const [id, name] of [['g1', 'poster v2.psd'], ['g2', 'poster_v2.psd'], ['g3', 'poster:v2.psd']]) {
    const t = start(p, { taskId: id, batch: 1, prompt: '换', sourceImageBase64: 'SRC' });
    p.window.updateGenerationTask(id, { status: 'running', sourceDocName: name, sourceDocId: 3 });
    await settle();
    folders[name] = t.cacheProject;
  }
  assert.equal(new Set(Object.values(folders)).size, 3, 'runs of different documents share a folder: ' + JSON.stringify(folders));
  assert.equal(folders['poster_v2.psd'], ns + '__poster_v2.psd', 'a name cleaning leaves as it is keeps its folder');
});

test('a restored failed run raises no card and sends no telemetry; an imported run cannot be returned and keeps its import record', async () => {
  const cache = fakeCache();
  const ns = 'a-anonymous~d-local-device~p-default';
  const sent = [];
  const project = seed(cache, ns, '20250101-000000-9', {
    label: '旧版导入', status: 'failed', inTaskbar: true, startedAt: 10, sourceDocId: 5, sourceDocName: 'old.psd', captureSnapshot: { docId: 5, docName: 'old.psd' },
    migration: { source: 'k3', returnBlocked: true, entries: [{ prompt: '旧提示词' }] }, shots: [{ index: 0, done: true, hasImage: true }],
  }, { 'thumb_1.jpg': 'T' });
  const p = taskPage({ cache });
  // In place of the page's own telemetry module, which the page loads before its main script.
  p.window.K4Telemetry = { task: (e) => sent.push(e) };
  await settle(300);
  const t = p.window.taskById(Number(p.taskCards()[0].getAttribute('data-task')));
  assert.deepEqual([t.captureSnapshot, t.sourceDocId, t.sourceSelection], [null, null, null]);
  assert.deepEqual(plain(p.window.taskTransferableOutputs(t)), []);
  p.window.updateGenerationTask(t.id, { status: 'failed', error: '再失败一次' });
  await settle();
  assert.deepEqual(sent, []);
  assert.deepEqual(p.cards(), []);
  // The task-bar rewrite keeps what the import carried.
  p.taskCards()[0].querySelector('[data-task-close]').click();
  await settle(450);
  const meta = cache.meta(project, '20250101-000000-9');
  assert.deepEqual([meta.inTaskbar, meta.migration.returnBlocked, meta.migration.entries[0].prompt], [false, true, '旧提示词']);
});

// ── Colour versions ──
// `match` stands in for aiColorMatchCanvas and answers as it does: a record holding the canvas.
function colourPage(cache, match) {
  return taskPage({
    cache,
    before: (w) => {
      w.createImageBitmap = async () => ({ width: 8, height: 8, close() {} });
      w.HTMLCanvasElement.prototype.getContext = () => ({ drawImage() {} });
      w.__match = match;
    },
  });
}

// A colour job's files the program keeps go to the run's folder by their ids, none of their
// bytes through the page; one the program has let go goes as the page's bytes, under its name.
test('images the program keeps are written to the run by id, and one it let go as the page\'s bytes', async () => {
  const cache = fakeCache();
  const program = new Map([['result-1/main', 'program:main'], ['result-1/base', 'program:base']]);
  const byBytes = cache.handlers.cache_write_file;
  const sent = [];
  cache.handlers.cache_write_file = (body, options) => {
    const h = (options && options.headers) || {};
    sent.push([h.name, h.capture || null, new Uint8Array(body).byteLength]);
    if (!h.capture) return byBytes(body, options);
    if (!program.has(h.capture)) return { ok: false, error: '抓图已不在程序里（已用完或被更新的抓图挤出），请重新抓取' };
    return byBytes(new TextEncoder().encode(program.get(h.capture)).buffer, options);
  };
  const p = taskPage({ cache });
  const kept = new Map();
  p.IMG.keptFile = (id) => kept.get(id) || '';
  const t = start(p, { taskId: 'kp', batch: 2, sourceImageBase64: 'SRC' });
  p.window.updateGenerationTask('kp', { status: 'running', sourceDocName: 'kept.psd', sourceDocId: 3 });
  await settle();
  const one = { done: true, imgId: p.IMG.put('main1'), baseImgId: p.IMG.put('base1'), rawImgId: p.IMG.put('raw1'), restoreState: 'done', autoVersion: 'hybrid' };
  const two = { done: true, imgId: p.IMG.put('main2'), restoreState: 'done', autoVersion: 'hybrid' };
  kept.set(one.imgId, 'result-1/main');
  kept.set(one.baseImgId, 'result-1/base');
  kept.set(two.imgId, 'result-2/main');
  p.window.updateGenerationTask('kp', { status: 'done', shots: [one, two] });
  await until('the save', () => cache.meta(t.cacheProject, t.cacheRunId) && cache.meta(t.cacheProject, t.cacheRunId).shots.length === 2);
  await settle();
  const file = (n) => text(cache.file(t.cacheProject, t.cacheRunId, n));
  assert.deepEqual([file('output_1.png'), file('base_1.png'), file('raw_1.png'), file('output_2.png')], ['program:main', 'program:base', 'full:raw1', 'full:main2']);
  const images = sent.filter(([n]) => /^(output|base|raw)_/.test(n));
  assert.deepEqual(images.filter(([, id]) => id), [['output_1.png', 'result-1/main', 0], ['output_2.png', 'result-2/main', 0], ['base_1.png', 'result-1/base', 0]]);
  assert.deepEqual(images.filter(([, id]) => !id).map(([n]) => n).sort(), ['output_2.png', 'raw_1.png'], 'the bytes went for one the program still keeps, or not for the one it let go');
  const meta = cache.meta(t.cacheProject, t.cacheRunId);
  assert.deepEqual(meta.shots.map((x) => [x.hasImage, x.hasBase, x.hasRaw]), [[true, true, true], [true, false, false]]);
});

test('a computed version is read from the run, written as color_<v>_<n>.png, and the output file is never rewritten', async () => {
  const cache = fakeCache();
  const asked = [];
  const p = colourPage(cache, async (canvas, w, h, ref, log, opts) => { asked.push([opts.mode, opts.job.kind, opts.job.priority, opts.job.shot]); return { canvas: { name: opts.mode + '-' + opts.job.shot }, version: opts.mode }; });
  p.run('function aiColorMatchCanvas(...a) { return window.__match(...a); }');
  // Colour matching was off: the automatic version is the base, which is "output_<n>.png".
  const t = start(p, { taskId: 'cv', batch: 2, captureSnapshot: snap('colour.psd'), sourceImageBase64: 'SRC' });
  await settle();
  const s = (n) => ({ done: true, imgId: p.IMG.put('base' + n), restoreState: 'done', autoVersion: 'base' });
  const shots = [s(1), s(2)];
  p.window.updateGenerationTask('cv', { status: 'done', shots, outputs: [{ index: 0, imgId: shots[0].imgId }, { index: 1, imgId: shots[1].imgId }] });
  await settle();
  const outputsBefore = fileWrites(cache).filter((n) => n.startsWith('output_'));
  assert.equal(await p.window.switchTaskColorVersion('cv', 'global'), true);
  await settle();
  assert.deepEqual(plain(asked), [['global', 'color-version', 0, 0], ['global', 'color-version', 0, 1]]);
  const names = fileWrites(cache);
  assert.deepEqual(names.filter((n) => n.startsWith('color_')), ['color_global_1.png', 'color_global_2.png']);
  assert.deepEqual(names.filter((n) => n.startsWith('output_')), outputsBefore, 'no output file is rewritten');
  assert.ok(!names.includes('base_1.png'));
  assert.equal(t.colorVersion, 'global');
  assert.deepEqual(t.outputs.map((o) => o.imgId), t.shots.map((x) => x.imgId), 'a return sends what is shown');
  assert.ok(p.linkLines.some((m) => m === '已切到【全局】校色版：2 张'));
  // Back to the base shows the output again.
  assert.equal(await p.window.switchTaskColorVersion('cv', 'base'), true);
  assert.equal(text(await p.IMG.fullBytes(t.shots[0].imgId)), 'full:base1');
  // A later save writes nothing again.
  const n = fileWrites(cache).length;
  p.window.cacheSaveTask(t);
  await settle();
  assert.equal(fileWrites(cache).length, n);
  assert.equal(p.window.taskColorVersion(t), 'base');
});

test('a version already in the run is read from its file; a newer choice stops the older switch', async () => {
  const cache = fakeCache();
  let releaseMatch;
  const p = colourPage(cache, (canvas, w, h, ref, log, opts) => new Promise((r) => { releaseMatch = () => r({ canvas: { name: opts.mode + '-' + opts.job.shot }, version: opts.mode }); }));
  p.run('function aiColorMatchCanvas(...a) { return window.__match(...a); }');
  const t = start(p, { taskId: 'nw', batch: 3, captureSnapshot: snap('newer.psd'), sourceImageBase64: 'SRC' });
  await settle();
  const mk = (n) => ({ done: true, imgId: p.IMG.put('auto' + n), baseImgId: p.IMG.put('b' + n), restoreState: 'done', autoVersion: 'hybrid' });
  p.window.updateGenerationTask('nw', { status: 'done', shots: [mk(1), mk(2), mk(3)] });
  await settle();
  // The precise version of the first image is already on disk.
  cache.put(t.cacheProject, t.cacheRunId, cache.meta(t.cacheProject, t.cacheRunId), { 'color_precise_1.png': 'P1' });
  const first = p.window.switchTaskColorVersion('nw', 'global');
  await settle();
  assert.equal(t._colorSwitch.version, 'global');
  const second = p.window.switchTaskColorVersion('nw', 'precise');
  releaseMatch();
  assert.equal(await first, false, 'the older switch stops before its next image');
  await settle();
  for (let i = 0; i < 3 && releaseMatch; i++) { releaseMatch(); await settle(); }
  assert.equal(await second, true);
  assert.equal(t.colorVersion, 'precise');
  assert.ok(p.IMG.has(t.shots[0].versions.global), 'the image computed when overtaken stays for later');
  assert.equal(t.shots[0].imgId, t.shots[0].versions.precise);
  assert.ok(cache.log.some((l) => l[0] === 'read' && l[3] === 'color_precise_1.png'));
  assert.ok(!fileWrites(cache).includes('color_precise_1.png'), 'a version read from the run is not written back');
});

test('a first image that yields nothing drops the whole switch with one report', async () => {
  const cache = fakeCache();
  const p = colourPage(cache, async () => null);
  p.run('function aiColorMatchCanvas(...a) { return window.__match(...a); }');
  const t = start(p, { taskId: 'nothing', batch: 2, captureSnapshot: snap('none.psd') });
  await settle();
  const mk = (n) => ({ done: true, imgId: p.IMG.put('a' + n), restoreState: 'done', autoVersion: 'hybrid' });
  p.window.updateGenerationTask('nothing', { status: 'done', shots: [mk(1), mk(2)] });
  await settle();
  const shown = t.shots.map((s) => s.imgId);
  // No base anywhere: asked for the base, the missing file is reported; asked for another, so is the missing base.
  assert.equal(await p.window.switchTaskColorVersion('nothing', 'base'), false);
  assert.equal(await p.window.switchTaskColorVersion('nothing', 'precise'), false);
  await settle(50);
  assert.deepEqual(t.shots.map((s) => s.imgId), shown, 'the task is never half switched');
  assert.equal(t._colorSwitch, null);
  assert.equal(p.cards().filter((c) => c === '找不到校色用的底版').length, 1);
  const btn = p.taskCards()[0].querySelector('[data-task-eye]');
  assert.ok(btn.classList.contains('off'));
  assert.equal(btn.title, '这一单缓存里没有底版（老任务或者档 1 算的）—— 缺文件，没法切');
});

test('a thumbnail that does not come back shows its shot as failed, and the flag rewrite keeps the image on record', async () => {
  const cache = fakeCache();
  const ns = 'a-anonymous~d-local-device~p-default';
  const project = seed(cache, ns, '20260102-000000-5', { label: '缺图', status: 'done', inTaskbar: true, startedAt: 5, shots: [{ index: 0, done: true, hasImage: true }, { index: 1, done: true, hasImage: true }] }, { 'thumb_1.jpg': 'T1' });
  const p = taskPage({ cache });
  await settle(300);
  const t = p.window.taskById(Number(p.taskCards()[0].getAttribute('data-task')));
  assert.deepEqual(plain(t.shots.map((s) => [s.done, !!s.imgId, s.restoreState])), [[true, true, 'done'], [false, false, 'failed']]);
  p.taskCards()[0].querySelector('[data-task-close]').click();
  await settle(450);
  const meta = cache.meta(project, '20260102-000000-5');
  assert.deepEqual([meta.inTaskbar, plain(meta.shots.map((s) => [s.done, s.hasImage]))], [false, [[true, true], [true, true]]]);
});

// The program keeps a capture's file so that the run's folder takes input.png from it by id; a
// run that ends while its save is still on the way must not let that file go before the write.
test('a run that ends while its folder is being written holds its capture\'s file until the write is done, then lets it go', async () => {
  const cache = fakeCache();
  const p = taskPage({ cache });
  const asks = [];
  const t = start(p, { taskId: 'k1', batch: 1, prompt: '晚霞', sourceImageBase64: 'SRC' });
  // Each ask of the link, with whether the folder held input.png at that moment.
  p.window.uiwin.link.keepOnlyCaptures = (live) => asks.push({ holds: live.includes('SRC'), written: !!cache.file(t.cacheProject, t.cacheRunId, 'input.png') });
  cache.hold = true;
  p.window.updateGenerationTask('k1', { status: 'running', sourceDocName: 'a.psd', sourceDocId: 3 });
  await until('the first save is writing', () => cache.waiting.length > 0);
  p.window.updateGenerationTask('k1', { status: 'done', shots: [shot(p, 'out')], outputs: [] });
  await settle();
  assert.ok(asks.length > 0, 'the run\'s end asked nothing of the link');
  for (let i = 0; i < 40 && (cache.waiting.length || t._cacheWriting); i++) { await cache.release(cache.waiting.length || 1); await settle(10); }
  assert.equal(text(cache.file(t.cacheProject, t.cacheRunId, 'input.png')), 'full:SRC');
  const early = asks.find((a) => !a.holds && !a.written);
  assert.equal(early, undefined, 'the capture\'s file was let go before input.png was written from it: ' + JSON.stringify(asks));
  assert.equal(asks[asks.length - 1].holds, false, 'the ended run still holds its capture once its folder is written: ' + JSON.stringify(asks));
});
