import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick } from './lib/page.mjs';
afterEach(closeAllPages);

// K4AppUpdate over a stub updater whose replies the test sets, a recording ERR and timers the
// test fires by hand.
function setup({ replies = {}, tasks = 0, bridge = true } = {}) {
  const p = makePage({ scripts: ['settings/app-update.js'] });
  const u = p.window.K4AppUpdate;
  const reports = [];
  const calls = [];
  const timers = new Map();
  let next = 1;
  const state = { replies: Object.assign({ check: { phase: 'latest' }, status: { phase: 'latest' }, install: { ok: true } }, replies) };
  const answer = (name) => {
    calls.push(name);
    const r = state.replies[name];
    return r instanceof Error ? Promise.reject(r) : Promise.resolve(typeof r === 'function' ? r() : r);
  };
  const quits = [];
  u.configure({
    update: bridge ? { check: () => answer('check'), status: () => answer('status'), install: () => answer('install') } : null,
    err: { report: (code, o) => { reports.push({ code, ...o }); return {}; } },
    planner: { request: (input) => { quits.push(input); return Promise.resolve({ ok: true }); } },
    aiActiveCount: () => tasks,
    setTimeout: (fn, ms) => { const id = next++; timers.set(id, { fn, ms }); return id; },
    clearTimeout: (id) => { timers.delete(id); },
  });
  // Fires every pending timer of this length once.
  async function fire(ms) {
    for (const [id, t] of [...timers]) if (t.ms === ms) { timers.delete(id); t.fn(); }
    for (let i = 0; i < 5; i++) await tick();
  }
  return { u, reports, calls, timers, state, fire, quits };
}

const ready = (extra = {}) => ({ ok: true, phase: 'ready', version: '1.9.43', notes: '', mandatory: false, ...extra });

test('a ready version seen by the background check and then a poll is offered once', async () => {
  const t = setup({ replies: { check: { phase: 'downloading', version: '1.9.43', received: 0, total: null }, status: ready() } });
  assert.equal(t.u.start(), true);
  assert.deepEqual([...t.timers.values()].map((x) => x.ms), [20000]);
  await t.fire(20000);
  assert.deepEqual(t.calls, ['check']);
  // The next background check is due in 30 minutes; a poll every 3 s while downloading.
  assert.deepEqual([...t.timers.values()].map((x) => x.ms).sort(), [1800000, 3000].sort());
  await t.fire(3000);
  assert.equal(t.reports.length, 1);
  assert.equal(t.reports[0].code, 'APP_UPDATE_READY');
  assert.equal(t.reports[0].message, '新版本 1.9.43 已经下载好了。安装大约半分钟，装完自动重新打开。');
  assert.equal(t.reports[0].confirm, '现在安装');
  assert.equal(t.reports[0].cancel, '稍后');
  assert.equal(t.reports[0].pin, 'top');
  assert.equal(t.reports[0].expand, true);
  // Polling stops once the download is over; later checks seeing it again stay quiet.
  assert.ok(![...t.timers.values()].some((x) => x.ms === 3000));
  t.state.replies.check = ready();
  await t.fire(1800000);
  await t.u.check(true);
  assert.equal(t.reports.length, 1);
  assert.equal(t.u.describe(), '新版本 1.9.43 已经下载好了');
});

test('offer cards: mandatory blocks only once downloaded, notes and running tasks are named', async () => {
  const cases = [
    { name: 'mandatory ready, three tasks', reply: ready({ mandatory: true, notes: '修了崩溃' }), tasks: 3,
      code: 'APP_UPDATE_REQUIRED',
      message: '新版本 1.9.43 必须更新后才能继续使用。\n修了崩溃\n⚠ 还有 3 个任务在跑，现在安装会中断它们（已经出的图不会丢）。' },
    { name: 'ordinary ready, three tasks', reply: ready(), tasks: 3, code: 'APP_UPDATE_READY',
      message: '新版本 1.9.43 已经下载好了。安装大约半分钟，装完自动重新打开。\n⚠ 还有 3 个任务在跑，现在安装会中断它们（已经出的图不会丢）。' },
    { name: 'portable copy', reply: { phase: 'manual', version: '1.9.43', notes: '新功能' }, tasks: 0, code: 'APP_UPDATE_MANUAL',
      message: '新版本 1.9.43 已发布。\n新功能' },
    { name: 'mandatory whose download failed', reply: { phase: 'error', version: '1.9.43', mandatory: true, error: '新版本下载失败：x' }, tasks: 0, code: null },
  ];
  for (const c of cases) {
    const t = setup({ replies: { check: c.reply }, tasks: c.tasks });
    await t.u.check(false);
    if (!c.code) { assert.deepEqual(t.reports, [], c.name); continue; }
    assert.equal(t.reports.length, 1, c.name);
    assert.equal(t.reports[0].code, c.code, c.name);
    assert.equal(t.reports[0].message, c.message, c.name);
    if (c.code === 'APP_UPDATE_REQUIRED') {
      assert.equal(t.reports[0].confirm, '现在更新');
      assert.equal(t.reports[0].cancel, '退出软件');
      assert.equal(t.reports[0].safeClear, 'none');
      t.reports[0].onCancel();
      assert.equal(JSON.stringify(t.quits), '[{"op":"quit"}]');
      t.reports[0].onConfirm();
      await tick();
      assert.deepEqual(t.calls, ['check', 'install']);
    }
  }
});

test('checks never overlap, and only a user-started one shows its failure', async () => {
  const t = setup();
  let release;
  t.state.replies.check = () => new Promise((r) => { release = r; });
  const a = t.u.check(false);
  const b = t.u.check(true);
  assert.equal(a, b);
  release({ phase: 'error', error: '两处更新服务器都连不上，可能是这台电脑的网络问题：x' });
  await a;
  assert.deepEqual(t.calls, ['check']);
  assert.deepEqual(t.reports, []);  // the first caller was the background check

  t.state.replies.check = new Error('连不上');
  await t.u.check(false);
  assert.deepEqual(t.reports, []);
  assert.equal(t.u.describe(), '检查更新失败：连不上');
  await t.u.check(true);
  assert.deepEqual(t.reports.map((r) => [r.code, r.message]), [['APP_UPDATE_FAILED', '检查更新失败：连不上']]);
});

test('install failures are told in plain words with the raw text after them', async () => {
  const raw = 'APP_UPDATE_INSTALL_FAILED: 无法写入 (os error 32)';
  const cases = [
    [{ ok: false, error: raw },
      '安装包被别的程序占着（多半是杀毒软件正在扫它，或者上一次的安装还没结束）。等一两分钟再点更新；还不行就重启电脑再试，或者到官网下载安装包手动装。（原话：无法写入 (os error 32)）'],
    [{ ok: false, error: 'APP_UPDATE_INSTALL_FAILED: Access is DENIED' },
      '没有权限写安装包（被系统或杀毒软件拦了）。右键用管理员身份打开软件再更新，或者到官网下载安装包手动装。（原话：Access is DENIED）'],
    [{ ok: false, error: 'APP_UPDATE_INSTALL_FAILED: disk (os error 112)' },
      '磁盘空间不够，装不下新版本。清一下 C 盘再更新。（原话：disk (os error 112)）'],
    [{ ok: false, error: 'APP_UPDATE_INSTALL_FAILED: (os error 52)' }, 'APP_UPDATE_INSTALL_FAILED: (os error 52)'],
    [{ ok: false, error: '' }, '安装没开始'],
    [new Error('Permission 拒绝访问'), '没有权限写安装包（被系统或杀毒软件拦了）。右键用管理员身份打开软件再更新，或者到官网下载安装包手动装。（原话：Permission 拒绝访问）'],
  ];
  for (const [reply, message] of cases) {
    const t = setup({ replies: { install: reply } });
    await t.u.install();
    assert.deepEqual(t.reports.map((r) => [r.code, r.message]), [['APP_UPDATE_FAILED', message]]);
  }
});

test('describe gives the about row one line for every state', async () => {
  const cases = [
    [null, '还没检查'],
    [{ phase: 'idle' }, '还没检查'],
    [{ phase: 'checking' }, '正在检查…'],
    [{ phase: 'latest' }, '已经是最新版'],
    [{ phase: 'downloading', version: '1.9.43', received: 512, total: 1024 }, '正在后台下载 1.9.43（50%）'],
    [{ phase: 'downloading', version: '1.9.43', received: 1023, total: 1024 }, '正在后台下载 1.9.43（99%）'],
    [{ phase: 'downloading', version: '1.9.43', received: 512, total: null }, '正在后台下载 1.9.43…'],
    [{ phase: 'manual', version: '1.9.43' }, '有新版本 1.9.43：这一份是解压版，请到官网下载安装包'],
    [{ phase: 'error', error: '' }, '检查更新失败'],
    [{ phase: 'error', error: '新版本下载失败：a' }, '新版本下载失败：a'],
  ];
  for (const [reply, line] of cases) {
    const t = setup({ replies: { check: reply } });
    if (reply) await t.u.check(false);
    assert.equal(t.u.describe(), line, JSON.stringify(reply));
  }
  const none = setup({ bridge: false });
  assert.equal(none.u.start(), false);
  assert.equal(none.timers.size, 0);
  assert.equal(JSON.stringify(await none.u.check(true)), JSON.stringify({ ok: false, phase: 'unsupported' }));
  assert.equal(none.u.describe(), '这一份不支持在线更新（开发壳）');
});
