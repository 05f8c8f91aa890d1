// K4SideScreenWidgets in a page: the task board's columns and lines, the output monitor's choice of
// task and shot (pinning), its slider only with a source picture, and the idle slideshow leaving on
// input or a finished task.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, until, closeAllPages } from './lib/page.mjs';

after(closeAllPages);

const shot = (imgId, done = true) => ({ done, imgId });
function page({ tasks = [], slides = [] } = {}) {
  const toasts = [];
  const reports = [];
  const transfers = [];
  const p = makePage({
    html: '<!doctype html><html><body><div id="stackwrap"><div id="tasks"></div></div><div id="host"></div></body></html>',
    before(w) {
      w.taskList = tasks;
      w.tcur = 0;
      w.setTasksCalls = 0;
      w.setTasks = () => { w.setTasksCalls += 1; };
      w.tasksEl = w.document.getElementById('tasks');
      w.IMG = { has: () => false, thumb: (id) => (id && !id.startsWith('gone') ? 'thumb:' + id : '') };
      w.UI = { toast: (text, kind) => toasts.push([text, kind]) };
      w.ERR = { report: (code, detail) => reports.push([code, detail.message]) };
      w.aiTransfer = async (task) => { transfers.push(task.id); if (task.id === 'bad') throw new Error('没连上'); return { ok: true }; };
      w.K4SideScreenMedia = { list: async () => slides.map((id) => ({ id })), url: async (id) => 'u:' + id };
    },
    scripts: ['capture/sidescreen-widgets.js'],
  });
  const host = p.document.getElementById('host');
  const card = (id, cls = '') => { const c = p.document.createElement('div'); c.className = 'task ' + cls; c.setAttribute('data-task', id); p.window.tasksEl.appendChild(c); };
  return { ...p, W: p.window.K4SideScreenWidgets, host, toasts, reports, transfers, card };
}
const texts = (root, sel) => [...root.querySelectorAll(sel)].map((n) => n.textContent);

test('the task board sorts tasks into their columns', () => {
  const tasks = [
    { id: 'q', status: 'queued', startedAt: 1 },
    { id: 's', status: 'submitting', label: '新的', startedAt: 9 },
    { id: 'r', status: 'running', pct: 37.4, label: '跑着' },
    { id: 'r0', status: 'running', pct: 0 },
    { id: 'd', status: 'done', shots: [shot('a'), shot('b'), shot('c', false)], returnState: 'sent', startedAt: 2 },
    { id: 'd2', status: 'success', shots: [shot('x')], returnState: 'idle', startedAt: 3 },
    { id: 'f', status: 'failed' }, { id: 'c', status: 'cancelled' }, { id: 'lb', status: 'low_balance' },
  ];
  const { W, host, window, toasts, card } = page({ tasks });
  card('q'); card('gone', 'leaving'); card('d');
  const b = W.board(host);
  assert.deepEqual(texts(host, '.k4ss-board-name'), ['排队', '生成中', '完成', '失败 / 取消']);
  assert.deepEqual(texts(host, '.k4ss-board-count'), ['2', '2', '2', '3']);
  const col = (k) => host.querySelector(`[data-col="${k}"]`);
  assert.deepEqual(texts(col('wait'), '.k4ss-board-label'), ['新的', '任务'], 'newest first');
  assert.deepEqual(texts(col('wait'), '.k4ss-board-line'), ['等着', '等着']);
  assert.deepEqual(texts(col('run'), '.k4ss-board-line'), ['37%', '0%']);
  assert.deepEqual([...col('run').querySelectorAll('.k4ss-board-fill')].map((n) => n.style.width), ['37.4%', '2%']);
  assert.deepEqual(texts(col('done'), '.k4ss-board-line'), ['1 张', '2 张 · 已传回']);
  assert.equal(col('done').querySelector('[data-task="d"] img').getAttribute('src'), 'thumb:b', 'the last done shot');
  assert.deepEqual(texts(col('fail'), '.k4ss-board-line'), ['没成功', '已取消', '没成功']);

  // A click shows the task in the stack, counting only cards that are not leaving.
  col('done').querySelector('[data-task="d"]').click();
  assert.equal(window.tcur, 1);
  assert.equal(window.setTasksCalls, 1);
  col('fail').querySelector('[data-task="f"]').click();
  assert.deepEqual(toasts, [['这张任务卡已经收起了，或者任务格没摆出来', 'info']]);

  // Unchanged tasks are not redrawn; a change is.
  const first = host.querySelector('.k4ss-board-col');
  b.refresh();
  assert.equal(host.querySelector('.k4ss-board-col'), first);
  window.taskList.push(...Array.from({ length: 45 }, (_, i) => ({ id: 'n' + i, status: 'completed', startedAt: 100 + i })));
  b.refresh();
  assert.notEqual(host.querySelector('.k4ss-board-col'), first);
  assert.equal(col('done').querySelector('.k4ss-board-count').textContent, '47');
  assert.equal(col('done').querySelectorAll('.k4ss-board-item').length, 40);
  assert.equal(col('wait').querySelectorAll('.k4ss-board-none').length, 0);

  b.dispose();
  assert.equal(host.children.length, 0);
});

test('the output monitor follows the newest result unless a shot is pinned', async () => {
  const tasks = [
    { id: 'old', label: '旧的', startedAt: 5, sourceImgId: 'src', shots: [shot('o1'), shot('o2')] },
    { id: 'none', startedAt: 50, shots: [shot('z', false)] },
  ];
  const { W, host, window, transfers, reports, toasts } = page({ tasks });
  let client = false;
  const m = W.monitor(host, { clientMode: () => client });
  const title = () => host.querySelector('.k4ss-mon-title').textContent;
  const res = () => host.querySelector('.k4ss-mon-res').getAttribute('src');
  const handle = () => host.querySelector('.k4ss-mon-handle');
  assert.ok(await until(() => res() === 'thumb:o2'));
  assert.equal(title(), '旧的 · 第 2 / 2 张');
  assert.equal(handle().hidden, false, 'a source picture gives the slider');
  assert.equal(handle().style.left, '50%');
  assert.equal(host.querySelector('.k4ss-mon-src').getAttribute('src'), 'thumb:src');

  host.querySelectorAll('.k4ss-mon-thumb')[0].click();
  assert.ok(await until(() => res() === 'thumb:o1'));
  assert.equal(title(), '旧的 · 第 1 / 2 张');
  // A newer task finishing does not take over the pinned one …
  window.taskList.push({ id: 'new', startedAt: 9, sourceImgId: 'gone-src', shots: [shot('n1')] });
  m.refresh();
  assert.equal(title(), '旧的 · 第 1 / 2 张');
  // … until the pinned task has no done shot left.
  window.taskList[0].shots = [];
  m.refresh();
  assert.ok(await until(() => res() === 'thumb:n1'));
  assert.equal(title(), '生成结果 · 第 1 / 1 张');
  assert.equal(handle().hidden, true, 'no source picture: no slider');
  assert.equal(host.querySelector('.k4ss-mon-tag-l').hidden, true);
  assert.equal(host.querySelector('.k4ss-mon-res').style.clipPath, 'inset(0 0 0 0%)');

  client = true;
  m.refresh();
  assert.equal(host.querySelector('.k4ss-mon-foot').hidden, true, 'client viewing hides the footer');

  host.querySelector('.k4ss-mon-back').click();
  assert.ok(await until(() => transfers.length === 1));
  assert.deepEqual(transfers, ['new']);
  window.document.getElementById('stackwrap').hidden = true;
  host.querySelector('.k4ss-mon-look').click();
  assert.deepEqual(toasts, [['任务格现在没摆出来（在顶上的收纳条里），拖出来就能看到', 'info']]);

  window.taskList.length = 0;
  window.taskList.push({ id: 'bad', startedAt: 1, shots: [shot('b1')] });
  m.refresh();
  assert.ok(await until(() => res() === 'thumb:b1'));
  host.querySelector('.k4ss-mon-back').click();
  assert.ok(await until(() => reports.length === 1));
  assert.deepEqual(reports, [['UI_ACTION_FAILED', '出图监视器传回：没连上']]);

  window.taskList.length = 0;
  m.refresh();
  assert.equal(host.querySelector('.k4ss-mon-empty').hidden, false);
  assert.match(host.querySelector('.k4ss-mon-empty').textContent, /^还没有出图。/);
  m.dispose();
  assert.equal(host.children.length, 0);
});

test('the idle slideshow leaves on input and on a finished task, and needs slides', async () => {
  const tasks = [{ id: 't', shots: [shot('a', false)] }];
  const { W, host, window } = page({ tasks, slides: ['s1', 's2'] });
  const events = [];
  let on = true;
  const show = W.idle(host, { enabled: () => on, minutes: () => 1, onShow: () => events.push('show'), onHide: () => events.push('hide') });
  assert.equal(show.isShowing(), false);
  show.showNow();
  assert.ok(await until(() => show.isShowing()));
  assert.match(host.querySelector('.k4ss-idle-pic.is-front').getAttribute('src'), /^u:s[12]$/);
  assert.equal(host.querySelector('.k4ss-idle-hint').textContent, '动一下鼠标就回来');
  window.dispatchEvent(new window.Event('pointermove'));
  assert.equal(show.isShowing(), false, 'the first mouse move ends it');
  assert.deepEqual(events, ['show', 'hide']);

  show.showNow();
  assert.ok(await until(() => show.isShowing()));
  window.taskList[0].shots[0].done = true;
  assert.ok(await until(() => !show.isShowing()), 'a finished task ends it');

  // Idle long enough: it starts by itself; switched off: it goes.
  const realNow = window.Date.now;
  window.Date.now = () => realNow() + 61000;
  assert.ok(await until(() => show.isShowing()));
  on = false;
  assert.ok(await until(() => !show.isShowing()));
  window.Date.now = realNow;
  show.dispose();

  const bare = page({ tasks: [], slides: [] });
  const none = bare.W.idle(bare.host, { enabled: () => true, minutes: () => 0 });
  none.showNow();
  await new Promise((r) => setTimeout(r, 0));
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(none.isShowing(), false, 'no slides, no slideshow');
  none.dispose();
});
