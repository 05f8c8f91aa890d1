// The Midjourney card over a scripted runner: the task it hands the stack and each progress
// text, the window texts, recent prompts per account, refetch and what survives a failure.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, until } from './lib/page.mjs';

afterEach(closeAllPages);

const JOB = '0f0f0f0f-aaaa-4bbb-8ccc-0123456789ab';

// The card with a runner whose steps the test scripts, and a task stack that records patches.
function cardPage({ stored, runner = {}, kit = false } = {}) {
  const calls = { submit: 0, wait: 0 };
  const p = makePage({
    before(w) {
      if (stored !== undefined) w.localStorage.setItem('lumivander.a-anonymous~d-local-device~p-default.k4.mj.v1', stored);
      let n = 0;
      w.IMG = { putFromBlob: async () => 'img-' + ++n, thumb: (id) => 'blob:thumb-' + id };
      w.K4MJRuntime = {
        status: runner.status || (async () => ({ open: false, visible: false, ready: false })),
        submit: async (prompt, o) => { calls.submit += 1; return runner.submit ? runner.submit(prompt, o) : { jobId: JOB, prompt }; },
        waitImages: async (id, hooks) => { calls.wait += 1; return runner.wait ? runner.wait(id, hooks) : { shots: [1, 2, 3, 4], width: 256, height: 256 }; },
        ensurePage: async () => ({}), hideWindow: async () => {},
      };
    },
    scripts: [...(kit ? ['kit/ui-format.js'] : []), 'kit/storage-namespace.js', 'browser/midjourney-card.js'],
  });
  const w = p.window;
  const tasks = [];
  const patches = [];
  const reports = [];
  w.K4Midjourney.configure({
    addTask: (t) => tasks.unshift(t), nextId: (() => { let i = 0; return () => ++i; })(),
    updateTask: (id, patch) => { patches.push({ ...patch }); const t = tasks.find((x) => x.taskId === id || x.id === id); if (t) Object.assign(t, patch); },
    findTask: (id) => tasks.find((x) => x.id === id) || null, listTasks: () => tasks.slice(),
    persist: (t) => { w.setTimeout(() => { t.cacheProject = 'ns__Midjourney'; t.cacheRunId = 'run-' + t.id; }, 1600); },
    placeholder: () => 'data:placeholder', report: (code, message) => reports.push([code, message]), toast: () => {},
  });
  return { w, M: w.K4Midjourney, tasks, patches, reports, calls };
}
const plain = (v) => JSON.parse(JSON.stringify(v));

test('a run: the task it hands the stack, every progress text, and the folder once the cache has written', async () => {
  const { w, M, tasks, patches } = cardPage({ runner: { wait: async (id, h) => {
    h.onTick(0, 0); h.onTick(60, 0); h.onTick(30, 2); h.onTick(5000, 0);
    h.onStage('downloading'); h.onStage('download-retry', 2, 403);
    return { shots: [1, 2, 3, 4], width: 256, height: 384 };
  } } });
  const done = await M.generate('  a red fox --ar 2:3  ');
  const t = tasks[0];
  assert.equal(done, t);
  assert.match(t.taskId, /^mj-[0-9a-z]+-1$/);
  assert.deepEqual([t.kind, t.computeSource, t.sourceDocName, t.connectionSlot, t.model, t.batch, t.prompt, t.returnState], ['midjourney', 'own', 'Midjourney', 'midjourney', '网页版', 4, 'a red fox --ar 2:3', 'idle']);
  assert.deepEqual(patches.map((p) => [p.sub, p.pct]), [
    ['正在把提示词写进 Midjourney…', 2], ['Midjourney 正在画…', 5],
    ['Midjourney 正在画 · 已等 0 秒', 5], ['Midjourney 正在画 · 已等 1 分 0 秒', 70],
    ['Midjourney 的图片服务器暂时拒绝（403），自动重试中 · 已等 30 秒', 45], ['Midjourney 正在画 · 已等 83 分 20 秒', 92],
    ['画好了，正在下载原图…', 95], ['画好了，图片服务器暂时拒绝，第 2 次重试下载…', 95],
    ['画好了 · 4 张 256×384 原图已存到本机', 100],
  ]);
  assert.deepEqual(plain(t.shots), [1, 2, 3, 4].map((n) => ({ done: true, imgId: 'img-' + n, autoImgId: 'img-' + n, restoreState: 'done' })));
  assert.equal(t.sourceImg, 'blob:thumb-img-1');
  // The cache took longer than the card's one look after 1.5 s: the folder still comes.
  await until(() => M.state().runs[0].cacheRunId, 5000);
  assert.deepEqual([M.state().runs[0].cacheProject, M.state().runs[0].cacheRunId], ['ns__Midjourney', 'run-1']);
  void w;
});

test('window texts, first matching row', async () => {
  const cases = [
    [null, '还没连接 Midjourney（点生成时会自动在后台打开）'],
    ['throw', '窗口读不到'],
    [{ open: false }, '没打开（点生成时会自动在后台打开）'],
    [{ open: true, challenge: true, signedOut: true }, '要确认你是真人 —— 点「显示 MJ 窗口」，在里面点一下验证'],
    [{ open: true, signedOut: true, ready: true }, '还没登录 —— 点「显示 MJ 窗口」，在里面登录一次（以后会记住）'],
    [{ open: true, ready: true, visible: true }, '已连接（窗口在前台）'],
    [{ open: true, ready: true, visible: false }, '已连接，在后台运行'],
    [{ open: true }, '正在打开…'],
  ];
  for (const [status, text] of cases) {
    const { w, M } = cardPage({ runner: { status: async () => { if (status === 'throw') throw new Error('窗口读不到'); return status; } } });
    const face = w.document.createElement('div');
    w.document.body.appendChild(face);
    M.renderFace(face);
    if (status !== null) await M.refreshWindow();
    assert.equal(face.querySelector('.k4-mj-face-status').textContent, text, JSON.stringify(status));
    if (status === 'throw') assert.deepEqual(plain(M.state().win).open, false);
  }
});

test('recent prompts: counted, moved to the front, cut to 30; a bad record starts empty', async () => {
  const old = [{ prompt: 'legacy without a count', at: 1 }, { prompt: '' }, { at: 2 }].concat(Array.from({ length: 40 }, (_, i) => ({ prompt: 'p' + i, at: i, count: 3 })));
  const { M } = cardPage({ stored: JSON.stringify({ draft: 'kept', recent: old }) });
  assert.equal(M.state().draft, 'kept');
  assert.equal(M.state().recent.length, 30);
  await M.generate('legacy without a count');
  await M.generate('new one');
  await M.generate('new one');
  const r = M.state().recent;
  assert.deepEqual(plain(r.slice(0, 2).map((x) => [x.prompt, x.count])), [['new one', 2], ['legacy without a count', 2]]);
  assert.equal(r.length, 30);
  for (const bad of ['{not json', '[1,2]', 'null']) assert.deepEqual(plain(cardPage({ stored: bad }).M.state()), { draft: '', recent: [], runs: [], win: null });
});

test('draft and recent prompts belong to the account: a change of account shows the other one', async () => {
  const { w, M } = cardPage();
  const body = w.document.createElement('div');
  w.document.body.appendChild(body);
  M.renderPage(body);
  M.setPrompt('draft of the first');
  await M.generate('used by the first');
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'acc-2' });
  assert.deepEqual([M.state().draft, M.state().recent.length], ['', 0]);
  assert.equal(body.querySelector('textarea').value, '');
  M.setPrompt('draft of the second');
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'anonymous' });
  assert.deepEqual(plain([M.state().draft, M.state().recent.map((r) => r.prompt)]), ['draft of the first', ['used by the first']]);
  assert.equal(body.querySelector('textarea').value, 'draft of the first');
});

test('failures keep the job; refetch fetches it again once at a time and submits nothing', async () => {
  let release;
  const { M, tasks, calls, reports } = cardPage({ runner: {
    wait: async () => {
      if (calls.wait === 1) throw Object.assign(new Error('已停止等待'), { code: 'MJ_CANCELLED', jobId: JOB });
      await new Promise((r) => { release = r; });
      return { shots: [1, 2, 3, 4], width: 8, height: 8 };
    },
  } });
  assert.equal(await M.generate('a cancelled run'), null);
  const t = tasks[0];
  assert.deepEqual([t.status, t.mjJobId, t.errorCode, t.stage], ['cancelled', JOB, 'MJ_CANCELLED', 'generate']);
  const cases = [
    [t, true], [{ ...t, status: 'failed' }, true], [{ ...t, status: 'done' }, false], [{ ...t, mjJobId: '' }, false], [{ ...t, kind: 'generation' }, false], [null, false],
  ];
  for (const [task, want] of cases) assert.equal(M.canRefetch(task), want, JSON.stringify(task && [task.status, task.kind, task.mjJobId]));
  const first = M.refetch(t.taskId);
  assert.equal(M.canRefetch(t), false);
  assert.equal(await M.refetch(t.taskId), null);
  assert.deepEqual([t.status, t.sub, t.pct, t.cancelRequested], ['running', '重新抓图…（不重新画、不扣额度）', 90, false]);
  await until(() => release, 5000);
  release();
  await first;
  assert.deepEqual([t.status, calls.submit, calls.wait], ['done', 1, 2]);
  await M.refetch('no-such-task');
  assert.deepEqual(reports.pop(), ['MJ_DOWNLOAD_FAILED', '这一单没有 Midjourney 任务号（没认出是哪一单），没法重新抓，只能重新生成']);
});

test('what is reported before any task: an empty prompt, a missing runner or task stack', async () => {
  const a = cardPage();
  assert.equal(await a.M.generate('   '), null);
  assert.deepEqual(a.reports, [['MJ_EMPTY_PROMPT', '']]);
  a.w.K4MJRuntime = undefined;
  await a.M.generate('x');
  assert.deepEqual(a.reports.pop(), ['MJ_SHELL_UNSUPPORTED', 'midjourney-runtime 没有加载']);
  const b = cardPage();
  b.M.configure({ addTask: null });
  await b.M.generate('x');
  assert.deepEqual(b.reports.pop(), ['MJ_SHELL_UNSUPPORTED', '任务卡没接上']);
  assert.equal(b.tasks.length, 0);
});

test('recent prompts read their age with the shared formatter: days for old ones, and the card\'s own words without it', () => {
  const now = Date.now();
  const stored = JSON.stringify({ draft: '', recent: [
    { prompt: 'a cat', at: now - 20000, count: 1 }, { prompt: 'a dog', at: now - 25 * 60000, count: 3 }, { prompt: 'old one', at: now - 3 * 86400000 - 3600000, count: 1 },
  ] });
  const ages = (kit) => {
    const { w, M } = cardPage({ stored, kit });
    const body = w.document.createElement('div');
    w.document.body.appendChild(body);
    M.renderPage(body);
    [...body.querySelectorAll('button')].find((b) => b.textContent === '最近用过').click();
    return [...body.querySelectorAll('.k4-mj-recent-age')].map((n) => n.textContent);
  };
  const [fresh, minutes, old] = ages(true);
  assert.deepEqual([fresh, minutes], ['刚刚', '25 分钟前 · 用过 3 次']);
  assert.match(old, /^(3|4) 天前$/, 'three days and an hour ago reads in days, not in hours');
  assert.deepEqual(ages(false), ['刚刚', '25 分钟前 · 用过 3 次', '73 小时前']);
});
