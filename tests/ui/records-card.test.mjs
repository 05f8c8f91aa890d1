// The records card's panel in a jsdom page with the real records core: pages and the wheel,
// gallery tiles from each shot's own record, ticks sent in one call, search opening and
// closing the panel, thumbnails after a reload, and the checkpoint rail when saving is off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { readUi } from './lib/page.mjs';

const DAY = 86400000;
function page() {
  const dom = new JSDOM('<!doctype html><div id="recordsZone" class="show"></div>', { runScripts: 'outside-only', pretendToBeVisual: true });
  dom.window.eval(readUi('records/records-core.js'));
  dom.window.eval(readUi('records/records-card.js'));
  return dom.window;
}
const wait = (w, ms) => new Promise((r) => w.setTimeout(r, ms));
const shotsOf = (...states) => states.map((s) => (s === 'ok' ? { done: true, hasImage: true } : s === 'err' ? { error: '没出来', done: false, hasImage: false } : s === 'del' ? { deleted: true, done: false, hasImage: false } : { done: false, hasImage: false }));
function run(project, runId, at, meta = {}) {
  return { project, runId, meta: { version: 1, kind: 'generation', provider: 'aji', model: 'AJbanana3', size: '1K', label: '任务 ' + runId, prompt: '海边的人像', status: 'done', batch: 1, startedAt: at, completedAt: at + 1000, shots: shotsOf('ok'), ...meta } };
}
function card(w, rows, { checkpoints = [], host = {} } = {}) {
  const C = w.K4RecordsCore;
  const calls = { load: 0, images: [], sendShots: [], sendShot: [] };
  const files = new Set(host.files || []);
  const inst = w.K4RecordsCard.create({
    zone: w.document.getElementById('recordsZone'),
    load: () => { calls.load++; return { projects: C.groupRows(rows), rows, checkpoints }; },
    loadImage: async (p, r, name) => { calls.images.push(r + '/' + name); return files.has(r + '/' + name) ? 'blob:' + r + '/' + name : ''; },
    sendShots: (row, list) => calls.sendShots.push([row.runId, Array.from(list)]),
    sendShot: (row, i) => calls.sendShot.push([row.runId, i]),
    ...host,
  });
  inst.mount();
  return { inst, calls, files, $: (sel) => w.document.querySelector('#recordsZone ' + sel), $$: (sel) => Array.from(w.document.querySelectorAll('#recordsZone ' + sel)) };
}

test('twelve runs make two pages; a wheel step past the end bumps with a notice', async () => {
  const w = page();
  const now = Date.now();
  const rows = Array.from({ length: 12 }, (_, i) => run('p1', 'r' + String(i).padStart(2, '0'), now - i * 60000));
  const { inst, $, $$ } = card(w, rows);
  await inst.reload();
  inst.openProject('p1', 'click');
  assert.equal(inst.state().pages, 2);
  assert.equal($$('.rc-card').length, 8);
  assert.equal($$('.rc-card')[0].dataset.run, 'r00', 'newest first');
  assert.equal(inst.onWheel(1, 100), true);
  assert.equal($$('.rc-card').length, 4);
  assert.equal($('[data-rc-pill]').textContent, '2 / 2');
  assert.equal(inst.onWheel(1, 100), false);
  assert.equal($('[data-rc-pill]').textContent, '已经是最后一页');
  assert.equal(inst.state().page, 1);
  assert.match($('[data-rc-foot]').textContent, /^2 \/ 2 页/);
  assert.equal(inst.onWheel(-1, 100), true);
  assert.equal(inst.onWheel(-1, 100), false);
  assert.equal($('[data-rc-pill]').textContent, '已经是第一页');
});

test('gallery tiles follow each shot: a failed first shot and a recycled first output', async () => {
  const w = page();
  const now = Date.now();
  const rows = [
    run('p1', 'failfirst', now, { batch: 2, shots: shotsOf('err', 'ok') }),
    run('p1', 'binned', now - 1000, { batch: 3, shots: shotsOf('del', 'ok', 'ok') }),
    run('p1', 'nometa', now - 2000, { batch: 4, generated: 2, failCount: 1, status: 'cancelled', shots: undefined }),
  ];
  const { inst, calls, files, $, $$ } = card(w, rows, { host: { files: ['failfirst/thumb_2.jpg', 'binned/thumb_2.jpg'] } });
  await inst.reload();
  inst.openProject('p1', 'click');
  await wait(w, 100);
  assert.ok(calls.images.includes('failfirst/thumb_2.jpg'), 'the card asked for the first image that exists');
  assert.ok(calls.images.includes('binned/thumb_2.jpg'));
  assert.ok(!calls.images.includes('binned/thumb_1.jpg') || calls.images.indexOf('binned/thumb_2.jpg') < calls.images.indexOf('binned/thumb_1.jpg'));

  $('.rc-card[data-run="failfirst"]').click();
  let tiles = $$('.rc-tile');
  assert.deepEqual(tiles.map((t) => t.className.split(' ')[1]), ['fail', 'ok']);
  assert.equal(tiles[0].querySelector('[data-send-one]'), null, 'a failed tile offers a return');
  assert.equal(tiles[0].textContent.includes('这张失败了'), true);
  await wait(w, 100);
  assert.equal(tiles[1].querySelector('img').getAttribute('src') || $$('.rc-tile')[1].querySelector('img').getAttribute('src'), 'blob:failfirst/thumb_2.jpg');
  $$('.rc-tile')[1].querySelector('[data-send-one]').click();
  assert.deepEqual(calls.sendShot, [['failfirst', 1]]);

  $('[data-back]').click();
  $('.rc-card[data-run="binned"]').click();
  assert.deepEqual($$('.rc-tile').map((t) => t.className.split(' ')[1]), ['cancelled', 'ok', 'ok']);

  $('[data-back]').click();
  $('.rc-card[data-run="nometa"]').click();
  assert.deepEqual($$('.rc-tile').map((t) => t.className.split(' ')[1]), ['ok', 'ok', 'fail', 'cancelled'], 'without shots the counts decide');
  assert.ok(!$('.rc-card'), 'the gallery replaced the grid');
  void files;
});

test('ticking images 3 and 1 sends [0, 2] in one call; another run or leaving clears the ticks', async () => {
  const w = page();
  const rows = [run('p1', 'four', Date.now(), { batch: 4, shots: shotsOf('ok', 'ok', 'ok', 'ok') }), run('p1', 'two', Date.now() - 5000, { batch: 2, shots: shotsOf('ok', 'ok') })];
  const { inst, calls, $, $$ } = card(w, rows);
  await inst.reload();
  inst.openProject('p1', 'click');
  $('.rc-card[data-run="four"]').click();
  const tick = (i) => { const box = $$('[data-pick]')[i]; box.checked = true; box.dispatchEvent(new w.Event('change', { bubbles: true })); };
  tick(2);
  tick(0);
  const btn = $('[data-send-picked]');
  assert.equal(btn.textContent, '传回 2 张');
  assert.equal(btn.title, '把勾选的 2 张一起传回 PS');
  assert.equal(btn.nextElementSibling.textContent, '恢复到任务栏');
  btn.click();
  assert.deepEqual(calls.sendShots, [['four', [0, 2]]]);
  assert.deepEqual(calls.sendShot, []);
  assert.equal(inst.onWheel(1, 100), true, 'stepped to the next run');
  assert.equal(inst.state().galleryTask, 'two');
  assert.equal(inst.state().picked.length, 0);
  assert.equal($('[data-send-picked]'), null);
  assert.equal($('[data-rc-pill]').textContent, '第 2 / 2 次');
  assert.equal(inst.onWheel(1, 100), false);
  assert.equal($('[data-rc-pill]').textContent, '已经是最早一次');
});

test('searching 「昨天」 opens a closed panel for the search and clearing closes it', async () => {
  const w = page();
  const yesterday = Date.now() - DAY;
  const rows = [run('p1', 'old', yesterday - 3 * DAY), run('p2', 'y1', yesterday, { prompt: '修脸' })];
  const faces = [];
  const { inst, $$ } = card(w, rows, { host: { onFace: (f) => faces.push(f) } });
  await inst.reload();
  assert.equal(inst.isOpen(), false);
  inst.runSearch(' 昨天 ');
  assert.equal(inst.isOpen(), true);
  assert.equal(inst.state().openedBy, 'search');
  assert.equal(inst.query(), '昨天');
  assert.deepEqual($$('.rc-card').map((c) => c.dataset.run), ['y1']);
  assert.deepEqual(JSON.parse(JSON.stringify(faces.at(-1).projects.map((p) => [p.project, p.matches]))), [['p2', 1]]);
  inst.runSearch('');
  assert.equal(inst.isOpen(), false);
  assert.equal(faces.at(-1).query, '');
  assert.equal(faces.at(-1).projects.length, 2);
  // Opened by a click, clearing the search goes back to that project.
  inst.openProject('p1', 'click');
  inst.runSearch('修脸');
  inst.clearSearch();
  assert.equal(inst.isOpen(), true);
  assert.equal(inst.state().project, 'p1');
});

test('a thumbnail first found missing is asked again after the next reload', async () => {
  const w = page();
  const rows = [run('p1', 'live', Date.now(), { status: 'running', shots: shotsOf('q') })];
  const { inst, calls, files, $ } = card(w, rows);
  await inst.reload();
  inst.openProject('p1', 'click');
  await wait(w, 200);
  const asked = calls.images.filter((n) => n === 'live/canvas_thumb.jpg').length;
  assert.equal(asked, 1, 'a name known missing was asked again before a reload');
  files.add('live/canvas_thumb.jpg');
  await inst.reload();
  await wait(w, 200);
  assert.equal(calls.images.filter((n) => n === 'live/canvas_thumb.jpg').length, 2);
  assert.equal($('.rc-thumb').getAttribute('src'), 'blob:live/canvas_thumb.jpg');
});

test('with checkpoints off the rail names the interval and offers to switch them on', async () => {
  const w = page();
  let opened = 0;
  const { inst, $ } = card(w, [run('p1', 'a', Date.now())], { host: { checkpointEnabled: () => false, checkpointIntervalMin: () => 7, openCheckpointSettings: () => opened++ } });
  await inst.reload();
  inst.openProject('p1', 'click');
  const text = $('[data-rc-rail]').textContent;
  for (const part of ['检查点没开', '开了以后每 7 分钟', '自动存一次整张画布', '去开启']) assert.ok(text.includes(part), part);
  $('[data-cp-open]').click();
  assert.equal(opened, 1);
});

test('a pinned checkpoint older than every run greys them all and counts none before', async () => {
  const w = page();
  const now = Date.now();
  const rows = [run('p1', 'a', now - 1000), run('p1', 'b', now - 2000)];
  const cp = { cacheRef: 'cache:p1/cp1/canvas.png', time: now - 10 * 60000, width: 4000, height: 3000, sizeBytes: 5 * 1048576, durationMs: 1234 };
  const { inst, $, $$ } = card(w, rows, { checkpoints: [cp], host: { checkpointEnabled: () => true } });
  await inst.reload();
  inst.openProject('p1', 'click');
  $('[data-cp-id]').click();
  assert.equal(inst.checkpointState(), 'full');
  assert.deepEqual($$('.rc-card').map((c) => c.classList.contains('later')), [true, true]);
  const detail = $('[data-rc-detail]').textContent;
  for (const part of ['4000 × 3000', 'PNG · 5.0 MB', '1.2 秒', '之前 0 次', '之后 2 次']) assert.ok(detail.includes(part), part);
  assert.equal(inst.collapseCheckpoint(), true);
  assert.equal(inst.collapseCheckpoint(), false);
});
