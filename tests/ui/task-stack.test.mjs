// The task stack on the real main page: records built and patched through the stack's own
// operations, the one exit for every status with its cards and telemetry, the cards' action
// rows, bar segments and picker, the pile layout and the one-click clear.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, forcedLayouts, layoutPasses, tick, until } from './lib/page.mjs';
import { taskPage, fakeCache } from './lib/task-page.mjs';

afterEach(closeAllPages);
const plain = (v) => JSON.parse(JSON.stringify(v));

function gen(p, fields = {}) {
  return p.run(`(() => { const t = makeGenerationTask(${JSON.stringify(fields)}); addTask(t); return t; })()`);
}
function withShots(p, task, states) {
  // states: 'ok' (done, image), 'err', 'q' (pending)
  const shots = states.map((s, i) => (s === 'ok' ? { done: true, imgId: p.IMG.put('r' + task.id + '-' + i), restoreState: 'done' } : s === 'err' ? { done: false, error: '第 ' + (i + 1) + ' 张没出来' } : { done: false }));
  return shots;
}

test('a generation payload asks for 1 to 16 shots; the card starts queued with the preset title', () => {
  const p = taskPage();
  const rows = [[0, 1], [undefined, 1], ['abc', 1], [40, 16], [3, 3], ['5', 5]];
  for (const [batch, shots] of rows) {
    const t = p.run(`makeGenerationTask(${JSON.stringify({ batch })})`);
    assert.equal(t.shots.length, shots, 'batch ' + batch);
  }
  const t = gen(p, { presetTitle: '  ', batch: 2, size: '4K' });
  assert.equal(t.label, '自定义提示词');
  assert.equal(t.sub, '准备提交 · 4K · Auto · 2 张');
  assert.equal(t.standard, 'k4-generation-task-1');
  assert.equal(t.status, 'queued');
  assert.match(t.sourceImg, /^data:image\/svg\+xml/);
  const card = p.taskCards()[0];
  assert.equal(card.getAttribute('data-task'), String(t.id));
  assert.deepEqual([...card.children].map((c) => c.className.split(' ')[0]).filter((c) => c !== 't-acts' && c !== 'k4-stack-trash'),
    ['task-source-layer', 't-dim', 't-close', 't-head', 't-sub', 't-pick', 't-bar', 'task-preview', 'task-light-clip']);
  assert.equal(card.querySelector('.t-close').title, '从任务栏移除（缓存保留）');
  // Text from outside goes in as text.
  const evil = gen(p, { presetTitle: '<img src=x onerror=alert(1)>' });
  assert.equal(p.taskCards()[0].querySelector('.t-name').textContent, evil.label);
  assert.equal(p.document.querySelectorAll('#tasks img').length, 0);
});

test('a failure without shots keeps the 9 finished images, fails the 3 pending ones and raises one card that a retry closes', async () => {
  const p = taskPage();
  const t = gen(p, { batch: 12, taskId: 'gen-1', model: 'm', prompt: '修脸' });
  const shots = withShots(p, t, [...Array(9).fill('ok'), 'q', 'q', 'q']);
  p.window.updateGenerationTask('gen-1', { status: 'running', shots });
  for (let i = 0; i < 3; i++) p.window.updateGenerationTask('gen-1', { status: 'failed', error: '服务超时', stage: 'generate' });
  await tick(50);
  const rec = p.window.taskById('gen-1');
  assert.equal(rec.shots.filter((s) => s.done && s.imgId).length, 9);
  assert.deepEqual(plain(rec.shots.slice(9).map((s) => [s.error, s.imgId, s.errorInfo.code, s.errorInfo.stage])), Array(3).fill(['服务超时', '', 'AI_TASK_FAILED', 'generate']));
  assert.equal(rec.sub, '失败 · 生成（详情看报错卡）');
  // The card says it failed once, on its top line; the head row's state is gone.
  assert.equal(p.taskCards()[0].querySelector('.t-sub').textContent, '失败 · 生成（详情看报错卡）');
  assert.equal(p.taskCards()[0].querySelector('.t-pct').hidden, true);
  assert.deepEqual(p.cards().filter((c) => c === '生成任务失败了'), ['生成任务失败了'], 'three failure patches raise one card');
  p.window.updateGenerationTask('gen-1', { status: 'running' });
  await tick(300);
  assert.deepEqual(p.cards().filter((c) => c === '生成任务失败了'), [], 'the card goes once the task runs again');
});

test('plug-in failures also close when the plug-in connects again; other failures do not', async () => {
  const p = taskPage();
  gen(p, { taskId: 'a' });
  gen(p, { taskId: 'b' });
  p.window.updateGenerationTask('a', { status: 'failed', error: 'Photoshop 那边没回话', errorCode: 'BRIDGE_RESULT_TIMEOUT' });
  p.window.updateGenerationTask('b', { status: 'failed', error: '服务拒绝', errorCode: 'AI_TASK_FAILED' });
  await tick(20);
  const before = p.cards().length;
  assert.equal(p.window.ERR.resolve('bridge-offline'), 1);
  await tick(300);
  assert.equal(p.cards().length, before - 1);
  assert.ok(p.cards().includes('生成任务失败了'));
});

test('done with failures raises one partial card and sends "partial"; done with no output sends "failed"; completedAt stays the first', async () => {
  const sent = [];
  const p = taskPage();
  // In place of the page's own telemetry module, which the page loads before its main script.
  p.window.K4Telemetry = { task: (e) => sent.push(e), heal: (k) => sent.push({ heal: k }) };
  const t = gen(p, { taskId: 'p1', batch: 12, provider: 'aji', model: 'AJbanana3' });
  const shots = withShots(p, t, [...Array(10).fill('ok'), 'err', 'err']);
  const outputs = shots.slice(0, 10).map((s, index) => ({ index, imgId: s.imgId, restoreState: 'done' }));
  // The partial card is a toast that closes itself after three seconds: it is looked at as it
  // is raised, and the reports count how many were raised.
  const reports = [];
  const report = p.window.ERR.report;
  p.window.ERR.report = function (code, o) { reports.push([code, o && o.title]); return report.apply(this, arguments); };
  p.window.updateGenerationTask('p1', { status: 'done', shots, outputs, errors: [{ message: '一' }, { message: '二' }] });
  assert.equal(p.cards().filter((c) => c === '这批有 2 张没出来（成了 10/12）').length, 1, 'the partial card shows');
  const first = p.window.taskById('p1').completedAt;
  await tick(5);
  p.window.updateGenerationTask('p1', { status: 'done' });
  assert.equal(p.window.taskById('p1').completedAt, first);
  const z = gen(p, { taskId: 'p2', batch: 2 });
  p.window.updateGenerationTask('p2', { status: 'done', shots: withShots(p, z, ['err', 'err']), outputs: [], errors: [{ message: 'x' }, { message: 'y' }] });
  await tick(20);
  assert.deepEqual(plain(sent.filter((e) => e.result).map((e) => [e.feature, e.result, e.batchSize])), [['generation', 'partial', 12], ['generation', 'failed', 2]]);
  assert.deepEqual(plain(sent.filter((e) => e.heal)), [{ heal: 'generation' }]);
  assert.equal(reports.filter((r) => r[0] === 'AI_PARTIAL_FAILED' && r[1] === '这批有 2 张没出来（成了 10/12）').length, 1, 'one partial card for the run');
});

test('the action row follows kind and state, and only changes when its content does', () => {
  const p = taskPage();
  const w = p.window;
  const row = (task) => { const html = w.taskActionsHtml(task); const d = p.document.createElement('div'); d.innerHTML = html; return [...d.querySelectorAll('button')].map((b) => b.textContent); };
  const ok = (i) => ({ done: true, imgId: p.IMG.put('x' + i), restoreState: 'done' });
  const rows = [
    // [what, task, buttons]
    ['running generation with 2 ready', { kind: 'generation', status: 'running', shots: [ok(1), ok(2), { done: false }] }, ['提前结束', '传回 2', '混合']],
    ['after both went back', { kind: 'generation', status: 'running', shots: [ok(3), ok(4)], psLayerByShot: { 0: 11, 1: 12 } }, ['提前结束', '混合']],
    ['done with nothing pending', { kind: 'generation', status: 'done', shots: [ok(5)], psLayerByShot: { 0: 1 } }, ['混合']],
    ['return blocked', { kind: 'generation', status: 'done', shots: [ok(6)], migration: { returnBlocked: true } }, ['混合']],
    ['glow with one ready', { kind: 'glow', status: 'done', shots: [ok(7)] }, ['传回 1']],
    ['glow with nothing to do', { kind: 'glow', status: 'done', shots: [ok(8)], psLayerByShot: { 0: 3 } }, []],
    ['dlss', { kind: 'dlss', status: 'running', shots: [] }, ['打开 DLSS 任务']],
    ['matting', { kind: 'matting', status: 'done', shots: [ok(9)] }, []],
    ['segment', { kind: 'segment', status: 'done', shots: [ok(10)] }, []],
    ['sam2', { kind: 'sam2', status: 'done', shots: [ok(11)] }, []],
    ['midjourney done', { kind: 'midjourney', status: 'done', shots: [ok(12)] }, ['全部传回']],
    ['midjourney sending', { kind: 'midjourney', status: 'done', shots: [ok(13)], _mjSending: true }, ['传回中…']],
    ['midjourney without images', { kind: 'midjourney', status: 'failed', shots: [{ done: false }] }, []],
    ['base shown', { kind: 'generation', status: 'done', colorVersion: 'base', shots: [{ ...ok(14), autoVersion: 'global', baseImgId: p.IMG.put('b') }], psLayerByShot: { 0: 1 } }, ['底版']],
  ];
  for (const [what, task, want] of rows) assert.deepEqual(row(task), want, what);
  const snap = { docId: 1, docName: 'a.psd', imageBase64: 'AAA', selection: {} };
  const failed = (fields) => ({ kind: 'generation', status: 'failed', shots: [{ done: false, error: 'x' }], captureSnapshot: snap, ...fields });
  assert.equal(w.taskRerunEligible(failed({ errorInfo: { stage: 'generate' } })), true);
  assert.equal(w.taskRerunEligible(failed({ errorInfo: { stage: 'capture' } })), false, 'a capture failure has nothing to rerun');
  assert.equal(w.taskRerunEligible(failed({ failedStage: 'validate' })), false);
  assert.equal(w.taskRerunEligible(failed({ captureSnapshot: { docId: 1 } })), false, 'the input image is gone');
  assert.equal(w.taskRerunEligible(failed({ provider: 'ComfyUI' })), false, 'a workflow needs its preset or saved rerun');
  assert.equal(w.taskRerunEligible(failed({ provider: 'ComfyUI', _rerun: {} })), true);
  assert.deepEqual(row(failed({ errorInfo: { stage: 'generate' } })), ['重跑', '混合']);
  const regions = w.taskTransferableOutputs({ shots: [{ imgId: 'a', restoreState: 'done', regionDocId: 7, regionSelection: { left: 1 } }, { imgId: 'b', restoreState: 'pending' }] });
  assert.deepEqual(plain(regions), [{ index: 0, imgId: 'a', restoreState: 'done', regionDocId: 7, regionSelection: { left: 1 } }]);

  // The row is rebuilt only when its markup changes: a progress event leaves it alone.
  const t = gen(p, { taskId: 'r', batch: 2 });
  w.updateGenerationTask('r', { status: 'running', shots: [ok(20), { done: false }] });
  const card = p.taskCards()[0];
  const before = card.querySelector('.t-acts');
  w.updateGenerationTask('r', { pct: 40, sub: '第 2 张' });
  assert.equal(card.querySelector('.t-acts'), before);
  assert.deepEqual([...before.querySelectorAll('button')].map((b) => b.textContent), ['提前结束', '传回 1', '混合']);
  assert.equal(t.id, w.taskById('r').id);
});

test('a click on a button acts on the live record; a missing generation function does nothing', () => {
  const seen = [];
  const p = taskPage({ before: (w) => { w.__k4Seen = seen; } });
  p.run('function aiTransfer(task) { window.__k4Seen.push(["send", task.label]); return Promise.resolve({ ok: true }); }');
  // The finish-early button's generation function, as a page without it has.
  p.run('aiFinishEarly = undefined;');
  const ok = { done: true, imgId: p.IMG.put('s'), restoreState: 'done' };
  gen(p, { taskId: 'c', presetTitle: '旧名' });
  p.window.updateGenerationTask('c', { status: 'running', shots: [ok] });
  p.window.updateTask('c', { label: '新名' });
  const card = p.taskCards()[0];
  card.querySelector('[data-task-send]').click();
  card.querySelector('[data-task-finish]').click();
  assert.deepEqual(plain(seen), [['send', '新名']]);
});

test('bar segments: successes fill from the left, then failures, then pending', () => {
  const p = taskPage();
  const t = gen(p, { taskId: 's', batch: 5 });
  const shots = [{ done: false, error: '坏了' }, { done: false }, { done: false }, { done: true, imgId: p.IMG.put('4'), restoreState: 'done' }, { done: false }];
  p.window.updateGenerationTask('s', { status: 'running', shots, cloudLive: 0.5 });
  const widths = [...p.taskCards()[0].querySelectorAll('.t-seg')].map((s) => parseFloat(s.style.width));
  assert.deepEqual(widths, [20, 20, 60]);
  assert.equal(parseFloat(p.taskCards()[0].querySelector('.t-live').style.width), 16.667);
  assert.equal(p.window.taskProgressSignature(t), 'done|error|pending|pending|pending');
  assert.equal(p.window.taskProgressSignature({ shots: [], status: 'done' }), 'done');
});

test('the point-to-matte picker always shows three places; an empty answer is disabled', () => {
  const p = taskPage();
  const t = p.run(`(() => { const t = makeMattingTask({ taskId: 'm2' }); t.kind = 'sam2'; addTask(t); return t; })()`);
  const cands = [{ index: 0, imgId: p.IMG.put('c0'), iou: 0.96, pixels: 240000 }, { index: 1, imgId: p.IMG.put('c1'), iou: 0.5, pixels: 0 }, { index: 2, imgId: p.IMG.put('c2'), iou: 0.31, pixels: 10 }];
  p.window.updateTask('m2', { sam2Candidates: cands, sam2Best: 0, sam2Picked: null });
  const items = [...p.taskCards()[0].querySelectorAll('.t-pick-item')];
  assert.deepEqual(items.map((b) => [b.disabled, b.querySelector('.t-pick-cap').textContent, b.classList.contains('best')]), [
    [false, '把握 96%', true], [true, '（空的）', false], [false, '把握 31%', false],
  ]);
  assert.equal(items[0].title, '把握 96% · 选中约 240,000 个像素');
  assert.equal(items[1].title, '这个答案里什么都没有');
  const slot = p.taskCards()[0].querySelector('.t-pick');
  p.window.updateTask('m2', { pct: 10 });
  assert.equal(p.taskCards()[0].querySelector('.t-pick-item'), items[0], 'an unchanged picker is not rebuilt');
  p.window.updateTask('m2', { sam2Picked: 0 });
  assert.equal(slot.classList.contains('on'), false);
  assert.equal(slot.children.length, 0);
  assert.equal(t.kind, 'sam2');
});

test('the pile: six cards with room for two steps put cards 4-6 under card 3, shadowless and inert', async () => {
  const p = taskPage();
  const w = p.window;
  for (let i = 0; i < 6; i++) gen(p, { taskId: 'k' + i });
  await tick(450);
  // A window with room for two 34 px steps under the top card (150 px high, 6 px margin).
  w.updateStackPositions();
  const top = parseFloat(p.document.getElementById('tasks').style.top);
  Object.defineProperty(w, 'innerHeight', { value: top + 156 + 2 * 34 + 5, configurable: true });
  w.updateStackPositions();
  const cards = p.taskCards();
  assert.equal(w.taskVisibleCount(cards), 3);
  assert.deepEqual(cards.map((c) => c.style.transform), ['translateY(0px)', 'translateY(34px)', 'translateY(68px)', 'translateY(68px)', 'translateY(68px)', 'translateY(68px)']);
  assert.deepEqual(cards.map((c) => c.style.boxShadow === 'none'), [false, false, false, true, true, true]);
  assert.deepEqual(cards.map((c) => c.style.pointerEvents), ['auto', 'none', 'none', 'none', 'none', 'none']);
  assert.deepEqual(cards.map((c) => c.querySelector('.t-dim').style.opacity), ['0', '0.2', '0.4', '0.4', '0.4', '0.4']);
  assert.deepEqual(cards.map((c) => c.classList.contains('stack-under')), [false, true, true, true, true, true]);
  // A window so short that no step fits: one card shows, all stay in the rotation.
  Object.defineProperty(w, 'innerHeight', { value: top + 156 + 20, configurable: true });
  w.updateStackPositions();
  assert.equal(w.taskVisibleCount(p.taskCards()), 1);
  assert.ok(p.taskCards().every((c) => c.style.transform === 'translateY(0px)'));
  assert.equal(p.taskCards().filter((c) => c.style.pointerEvents === 'auto').length, 1);
});

test('eight runs reporting at once lay the pile out once per frame, only when it can have moved, and a window that draws no frames still gets its pile', async () => {
  const p = taskPage();
  const w = p.window;
  for (let i = 0; i < 8; i++) gen(p, { taskId: 'f' + i, batch: 1 });
  await tick(450);
  assert.ok(await p.arranged(), 'the page never applied its card arrangement');
  // A layout per progress event of every run was most of a press's time. One layout pass reads
  // each card once for the pile and again for each stack placed beside it, so passes are counted.
  const { passes, restore } = layoutPasses(w, 'task');
  const frame = async () => { await new Promise((r) => w.requestAnimationFrame(() => r())); await tick(0); };
  try {
    for (let k = 1; k <= 10; k++) for (let i = 0; i < 8; i++) w.updateGenerationTask('f' + i, { status: 'running', pct: k * 9, sub: '第 ' + k + ' 步' });
    assert.deepEqual(passes, [], 'the pile was laid out inside the updates');
    assert.equal(p.taskCards()[0].querySelector('.t-sub').textContent, '第 10 步', 'the card itself shows its update at once');
    await frame();
    // Progress moves no card of the pile (the cards keep their size, none ended).
    assert.deepEqual(passes, [], 'the pile was laid out again for progress that moved nothing');
    // A hidden window draws no frames: the pile (here: the clear button the first finished run
    // brings) follows all the same.
    const raf = w.requestAnimationFrame;
    w.requestAnimationFrame = () => 0;
    assert.equal(p.document.querySelector('#tasks [data-stack-trash="tasks"]'), null);
    w.updateGenerationTask('f7', { status: 'done', shots: [{ done: true, imgId: p.IMG.put('o'), restoreState: 'done' }] });
    assert.ok(await until(() => p.document.querySelector('#tasks [data-stack-trash="tasks"]'), 2000), 'no clear button without a frame');
    w.requestAnimationFrame = raf;
    // Seven runs end in the same moment: the pile (the browser's task lock counts the running
    // ones) follows, once.
    passes.length = 0;
    for (let i = 0; i < 7; i++) w.updateGenerationTask('f' + i, { status: 'done', shots: [{ done: true, imgId: p.IMG.put('o' + i), restoreState: 'done' }] });
    assert.deepEqual(passes, [], 'the pile was laid out inside the updates');
    await frame();
    assert.equal(passes.length, 1, 'the pile was laid out once after the frame: ' + JSON.stringify({ passes, cards: p.cards() }, null, 1));
  } finally {
    restore();
  }
});

// Where both stacks stand, as the page shows them: each stack's place and every card's.
function stacksShown(p) {
  const d = p.document;
  const card = (c) => [c.style.transform, c.style.zIndex, c.style.boxShadow, c.style.pointerEvents, c.classList.contains('stack-under'), c.classList.contains('is-current')];
  const box = (id) => [d.getElementById(id).style.left, d.getElementById(id).style.top];
  return { tasks: box('tasks'), errors: box('errors'), taskCards: p.taskCards().map(card), errorCards: [...d.querySelectorAll('#errors .error-card:not(.leaving)')].map(card) };
}
const STACK_CODE = ['updateStackPositions', 'setTasks', 'setErrors', 'mainStackMetrics', 'taskVisibleCount'];

test('the pile and the error stack are placed in one layout: read together, once a frame, before either writes, and in the places a full placing gives', async () => {
  const p = taskPage();
  const w = p.window;
  // A window tall enough for the error stack's first place, under the pile.
  Object.defineProperty(w, 'innerHeight', { value: 1600, configurable: true });
  for (let i = 0; i < 5; i++) gen(p, { taskId: 'q' + i, batch: 1 });
  w.UI.notice({ title: 'first' });
  await tick(450);
  assert.ok(await p.arranged(), 'the page never applied its card arrangement');
  const frame = async () => { await new Promise((r) => w.requestAnimationFrame(() => r())); await tick(0); };
  const { layouts, restore } = forcedLayouts(w, STACK_CODE);
  try {
    // Three notices arrive and a run ends (the pile's clear button comes), in one task.
    for (const title of ['n1', 'n2', 'n3']) w.UI.notice({ title });
    w.updateGenerationTask('q4', { status: 'done', shots: [{ done: true, imgId: p.IMG.put('o'), restoreState: 'done' }] });
    assert.deepEqual(layouts, [], 'the stacks were laid out inside the burst');
    await frame();
    assert.equal(layouts.length, 1, 'the frame laid the stacks out more than once: ' + JSON.stringify(layouts, null, 1));
    await tick(400);
    const after = stacksShown(p);
    // The error stack hangs under the pile as it is now: four cards, steps of 34 px, the tallest
    // at least 150 px (this page measures none), then 24 px.
    const under = (shown) => (parseFloat(shown.tasks[1]) + 150 + 3 * 34 + 24) + 'px';
    assert.equal(after.errors[1], under(after));
    assert.deepEqual(after.errorCards.map((c) => c[0]), ['translateY(0px)', 'translateY(24px)', 'translateY(48px)', 'translateY(72px)']);
    assert.ok(p.document.querySelector('#tasks [data-stack-trash="tasks"]'), 'the finished run brought no clear button');
    w.updateStackPositions();
    assert.deepEqual(stacksShown(p), after, 'the frame left the stacks elsewhere than a full placing puts them');
    // A shorter window lifts the pile: placing it, the pile and the error stack beside it is
    // still one layout, and the error stack follows the pile to its new place.
    Object.defineProperty(w, 'innerHeight', { value: parseFloat(after.tasks[1]) + 150 + 6 + 400, configurable: true });
    layouts.length = 0;
    w.updateStackPositions();
    assert.equal(layouts.length, 1, 'placing the pile laid the page out again between its steps: ' + JSON.stringify(layouts, null, 1));
    const lifted = stacksShown(p);
    assert.equal(lifted.tasks[1], after.tasks[1], 'the pile moved although it had room');
    Object.defineProperty(w, 'innerHeight', { value: parseFloat(after.tasks[1]) + 150 + 6 - 40, configurable: true });
    layouts.length = 0;
    w.updateStackPositions();
    assert.equal(layouts.length, 1, 'placing the pile laid the page out again between its steps: ' + JSON.stringify(layouts, null, 1));
    const moved = stacksShown(p);
    assert.equal(moved.tasks[1], (parseFloat(after.tasks[1]) - 40) + 'px', 'the pile did not rise into the shorter window');
    assert.notEqual(moved.errors.join(), after.errors.join(), 'the error stack stayed where the pile had left it');
  } finally {
    restore();
  }
});

// The reference card stands under the error stack and moves with it. What its place needs (the
// shown error cards' count and the tallest) is read with the stack's other reads, so a frame
// that brings notices still lays the page out once, with the card hidden or shown.
test('the reference card under the error stack is placed from the stack\'s own reads: one layout a frame, hidden or shown', async () => {
  const p = taskPage();
  const w = p.window;
  Object.defineProperty(w, 'innerHeight', { value: 1600, configurable: true });
  // This page lays nothing out: a card is shown where no hidden element holds it, and a notice
  // is 90 px tall.
  Object.defineProperty(w.HTMLElement.prototype, 'offsetParent', { configurable: true, get() { return this.isConnected && !this.closest('[hidden]') ? this.ownerDocument.body : null; } });
  const rect = w.Element.prototype.getBoundingClientRect;
  w.Element.prototype.getBoundingClientRect = function () {
    return this.classList.contains('error-card') ? { x: 0, y: 0, left: 0, top: 0, right: 300, bottom: 90, width: 300, height: 90 } : rect.call(this);
  };
  for (let i = 0; i < 3; i++) gen(p, { taskId: 'r' + i, batch: 1 });
  w.UI.notice({ title: 'first' });
  await tick(450);
  assert.ok(await p.arranged(), 'the page never applied its card arrangement');
  const refs = p.document.getElementById('refs');
  assert.ok(refs && refs.hidden, 'a page without references shows the reference card');
  const frame = async () => { await new Promise((r) => w.requestAnimationFrame(() => r())); await tick(0); };
  const { layouts, restore } = forcedLayouts(w, [...STACK_CODE, 'measure', 'reposition']);
  try {
    for (const [shown, titles] of [[false, ['n1']], [true, ['n2', 'n3']]]) {
      if (shown) {
        // One reference of the current preset: the card shows under the notices.
        const real = w.K4PresetReferences;
        w.K4PresetReferences = { ...real, state: () => ({ fixed: [{ name: 'a.png', thumbUrl: '' }], temporary: [], limit: 5, blocked: false, loading: false }) };
        w.K4ReferenceCard.refresh();
        assert.equal(refs.hidden, false, 'the reference card did not show');
        await tick(400);
      }
      layouts.length = 0;
      for (const title of titles) w.UI.notice({ title });
      await frame();
      assert.equal(layouts.length, 1, (shown ? 'shown' : 'hidden') + ', the frame laid the page out more than once: ' + JSON.stringify(layouts, null, 1));
    }
    // Under the tallest notice, 24 px a further card (at most four), and 12 px.
    const cards = [...p.document.querySelectorAll('#errors .error-card')].filter((c) => !c.hidden).length;
    assert.equal(refs.style.transform, 'translateY(' + (90 + 24 * (Math.min(4, cards) - 1) + 12) + 'px)');
  } finally {
    restore();
  }
});

test('a page starting with both stacks empty lays nothing out for them; the pile gets its place in the first frame', async () => {
  let counter = null;
  const p = taskPage({ before: (w) => { counter = forcedLayouts(w, STACK_CODE); } });
  try {
    await Promise.resolve();
    assert.deepEqual(counter.layouts, [], 'the start laid the page out for two empty stacks');
    const tasks = p.document.getElementById('tasks');
    await until(() => tasks.style.top !== '', 3000);
    const placed = [tasks.style.left, tasks.style.top];
    assert.notDeepEqual(placed, ['', ''], 'the empty pile never got its place');
    // Its place is the one a placing with cards gives.
    gen(p, { taskId: 'first', batch: 1 });
    p.window.updateStackPositions();
    assert.deepEqual([tasks.style.left, tasks.style.top], placed);
  } finally {
    counter.restore();
  }
});

test('the main pile steps 34 px, dims covered cards and lets only the current card take input', () => {
  const p = taskPage();
  // From the generation card two steps down the pile.
  p.window.switchMainCard(1, 'test');
  p.window.switchMainCard(1, 'test');
  const cards = [...p.document.querySelectorAll('#stack > .block-card')].filter((c) => !c.hidden);
  const cur = cards.findIndex((c) => c.classList.contains('is-current'));
  assert.equal(cards[cur].getAttribute('data-card'), 'settings');
  assert.equal(cards[cur].style.pointerEvents, 'auto');
  assert.equal(cards.filter((c) => c.style.pointerEvents === 'auto').length, 1);
  const next = cards[(cur + 1) % cards.length];
  assert.equal(next.style.transform, 'translateY(34px)');
  assert.equal(next.querySelector('.bc-dim').style.opacity, '0.2');
  const deep = cards[(cur + 5) % cards.length];
  assert.ok(deep.classList.contains('stack-overflow-hidden'));
  assert.equal(deep.style.transform, 'translateY(102px)');
  assert.equal(deep.style.boxShadow, 'none');
  assert.equal(p.document.querySelector('[data-generation-foot]').textContent, '1 张 · 2K · Auto · AJbanana3');
});

test('✕ takes the card off and keeps the run; the clear removes exactly the finished cards and sits on the top card only while one is finished', async () => {
  const cache = fakeCache();
  const p = taskPage({ cache });
  const snap = (n) => ({ docId: n, docName: 'doc' + n + '.psd', selection: { left: 0, top: 0, width: 10, height: 10 } });
  gen(p, { taskId: 'run1', captureSnapshot: snap(1) });
  gen(p, { taskId: 'run2', captureSnapshot: snap(2) });
  await tick(20);
  const trash = () => p.document.querySelector('#tasks [data-stack-trash="tasks"]');
  assert.equal(trash(), null, 'with only running tasks there is nothing to clear');
  p.window.updateGenerationTask('run1', { status: 'done', shots: [{ done: true, imgId: p.IMG.put('o'), restoreState: 'done' }] });
  gen(p, { taskId: 'run3', captureSnapshot: snap(3) });
  p.window.updateGenerationTask('run3', { status: 'failed', error: '不行' });
  await tick(50);
  const top = p.run('topTaskEl()');
  assert.equal(trash() && trash().parentNode, top);
  assert.equal(trash().getAttribute('aria-label'), '清掉已结束的任务卡');
  assert.equal(p.document.querySelectorAll('[data-stack-trash="tasks"]').length, 1);
  trash().click();
  await tick(450);
  assert.deepEqual(p.taskCards().map((c) => p.window.taskById(Number(c.getAttribute('data-task'))).taskId), ['run2']);
  assert.equal(p.window.taskById('run1'), undefined);
  assert.equal(p.taskCards().length, 1);
  assert.equal(trash(), null);
  // The two runs stay in the cache, marked off the task bar.
  const metas = [...cache.files.keys()].filter((k) => k.endsWith('/meta.json')).map((k) => JSON.parse(new TextDecoder().decode(cache.files.get(k))));
  assert.deepEqual(metas.map((m) => [m.taskId, m.inTaskbar]).sort(), [['run1', false], ['run2', true], ['run3', false]]);
  // ✕ on the last card.
  p.taskCards()[0].querySelector('[data-task-close]').click();
  await tick(450);
  assert.equal(p.taskCards().length, 0);
  assert.equal(p.window.taskById('run2'), undefined);
  await until(() => { const w = cache.writes((l) => l[0] === 'meta' && l[3].taskId === 'run2').at(-1); return w && w[3].inTaskbar === false; });
  const last = cache.writes((l) => l[0] === 'meta' && l[3].taskId === 'run2').at(-1);
  assert.equal(last[3].inTaskbar, false);
});

test('removing a record that is gone takes its orphaned card away and fixes the top card', () => {
  const p = taskPage();
  gen(p, { taskId: 'o1' });
  const t2 = gen(p, { taskId: 'o2' });
  p.window.removeTask(t2.id);
  assert.equal(p.taskCards().length, 1, 'the leaving card no longer counts');
  p.window.removeTask(t2.id);
  assert.equal(p.document.querySelectorAll('#tasks .task').length, 1, 'the orphan went at once');
  assert.equal(p.run('topTaskEl()').getAttribute('data-task'), String(p.window.taskById('o1').id));
  assert.equal(p.window.updateTask('nobody', { pct: 1 }), null);
  assert.equal(p.window.updateGenerationTask('nobody', { status: 'done' }), null);
});

test('a patch that changes nothing visible changes nothing in the card', async () => {
  const p = taskPage();
  gen(p, { taskId: 'mo', batch: 3 });
  p.window.updateGenerationTask('mo', { status: 'running', pct: 30, sub: '第 1 张', shots: [{ done: true, imgId: p.IMG.put('m'), restoreState: 'done' }, { done: false }, { done: false }] });
  const card = p.taskCards()[0];
  // The card's entrance (its slide, then the flash) ends first, however late a loaded machine
  // runs its timers: those are the only changes the card makes by itself.
  assert.ok(await until(() => !card.classList.contains('entering') && !card.classList.contains('flash'), 20000));
  const seen = [];
  const obs = new p.window.MutationObserver((list) => seen.push(...list));
  obs.observe(card, { subtree: true, attributes: true, childList: true, characterData: true, attributeOldValue: true });
  for (let i = 0; i < 5; i++) { p.window.updateGenerationTask('mo', { pct: 30, sub: '第 1 张', cloudLive: 0 }); p.window.setTasks(); }
  await tick(0);
  obs.disconnect();
  assert.deepEqual(seen.map((m) => m.type + ':' + (m.attributeName || '') + ':' + m.oldValue), []);
});

test('the error stack gets the same clear button on its top card; its click clears the error cards', async () => {
  const p = taskPage();
  p.window.UI.notice({ title: '一' });
  p.window.UI.notice({ title: '二' });
  await until(() => p.document.querySelector('#errors [data-stack-trash="errors"]'));
  const btn = p.document.querySelector('#errors [data-stack-trash="errors"]');
  assert.ok(btn && btn.classList.contains('k4-stack-trash'));
  assert.equal(btn.parentNode, p.run('topErrorEl()'));
  assert.deepEqual([btn.title, btn.getAttribute('aria-label')], ['清掉全部报错卡（要你决定的当作「取消」；公告算已读）', '清掉全部报错卡']);
  assert.ok(btn.querySelector('svg'), 'a trash-can icon');
  btn.click();
  await until(() => p.cards().length === 0 && !p.document.querySelector('[data-stack-trash="errors"]'));
  assert.deepEqual(p.cards(), []);
  assert.equal(p.document.querySelector('[data-stack-trash="errors"]'), null);
});

test('the version menu lists the four versions with their states and closes on Escape', async () => {
  const p = taskPage();
  gen(p, { taskId: 'menu', batch: 1 });
  p.window.updateGenerationTask('menu', { status: 'done', shots: [{ done: true, imgId: p.IMG.put('auto'), baseImgId: p.IMG.put('base'), restoreState: 'done', autoVersion: 'precise' }] });
  const btn = p.taskCards()[0].querySelector('[data-task-eye]');
  assert.equal(btn.textContent, '精准');
  assert.equal(btn.getAttribute('aria-haspopup'), 'menu');
  btn.click();
  const menu = p.document.querySelector('.k4-color-menu');
  assert.equal(menu.getAttribute('aria-label'), '选看哪一版');
  assert.deepEqual([...menu.querySelectorAll('.k4-color-item')].map((i) => [i.querySelector('.k4-color-name').textContent, i.querySelector('.k4-color-state').textContent, i.getAttribute('aria-checked')]), [
    ['底版（不校色）', '已算好', 'false'], ['全局校色', '选了再算', 'false'], ['精准校色', '正在看', 'true'], ['混合校色', '选了再算', 'false'],
  ]);
  assert.equal(p.window.colorMenuHit(-100, -100), false);
  btn.click();
  assert.equal(p.document.querySelector('.k4-color-menu'), null, 'a second click on the same button closes it');
  btn.click();
  p.document.dispatchEvent(new p.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  assert.equal(p.document.querySelector('.k4-color-menu'), null);
});

test('a run that ends lets the program\'s files of its capture go, unless a run still going holds the same capture', () => {
  const p = taskPage();
  const asked = [];
  p.window.uiwin = { link: { keepOnlyCaptures: (live) => asked.push([...live].sort()) } };
  const snap = (text) => ({ imageBase64: text, inputImageBase64: text, sourceImageBase64: text + '-src' });
  gen(p, { taskId: 'a', captureSnapshot: snap('CAP-A') });
  gen(p, { taskId: 'b', captureSnapshot: snap('CAP-B') });
  gen(p, { taskId: 'c', captureSnapshot: snap('CAP-A') });
  p.window.updateGenerationTask('a', { status: 'running' });
  assert.deepEqual(asked, [], 'nothing is let go while no run ends');
  p.window.updateGenerationTask('a', { status: 'done' });
  const live = (...t) => t.flatMap((x) => [x, x, x + '-src']).sort();
  assert.deepEqual(asked, [live('CAP-A', 'CAP-B')], 'the second run of the same capture still holds it');
  p.window.updateGenerationTask('c', { status: 'cancelled' });
  p.window.updateGenerationTask('b', { status: 'failed', error: '服务超时' });
  assert.deepEqual(asked.slice(1), [live('CAP-B'), []]);
});
