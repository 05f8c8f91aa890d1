// The embedded browser's preferences: the address rule, the record check, the store's guard
// against concurrent edits, the task-lock controller on a fake clock, and the editor in a page.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick } from './lib/page.mjs';

afterEach(closeAllPages);

function page() {
  const p = makePage({ scripts: ['kit/storage-namespace.js', 'layout/workspaces.js', 'browser/browser-preferences.js', 'browser/browser-bookmarks.js'] });
  return { w: p.window, P: p.window.K4BrowserPreferences, B: p.window.K4BrowserBookmarks };
}
// Values from the page's realm, compared as data.
const plain = (v) => JSON.parse(JSON.stringify(v));
const message = (fn) => { try { fn(); return 'passed'; } catch (e) { assert.equal(e.code, 'BROWSER_PREFERENCES_FAILED'); return e.message; } };

test('bookmark addresses: plain web only, normalised', () => {
  const { P } = page();
  const cases = [
    ['https://example.com ', 'https://example.com/'],
    ['  HTTP://Example.com/a b', 'http://example.com/a%20b'],
    ['javascript:alert(1)', '书签只支持不含账号口令的 HTTP 或 HTTPS 地址'],
    ['https://u:p@example.com/', '书签只支持不含账号口令的 HTTP 或 HTTPS 地址'],
    ['ftp://example.com/', '书签只支持不含账号口令的 HTTP 或 HTTPS 地址'],
    ['example.com', '请填写完整的 HTTP 或 HTTPS 书签网址'],
    ['https://example.com/' + 'a'.repeat(2030), '书签网址不得超过 2048 个字符'],
    [42, '书签网址不得超过 2048 个字符'],
  ];
  for (const [input, want] of cases) assert.equal(message(() => { const r = P.webUrl(input); throw Object.assign(new Error(r), { code: 'BROWSER_PREFERENCES_FAILED' }); }), want, String(input));
});

test('records: the first bad row decides and a clean copy keeps its key order', () => {
  const { P } = page();
  const FORMAT = '浏览器设置格式无效，请保留原数据并重新打开';
  const ok = { version: 1, idleLock: false, bookmarks: [{ name: ' A ', url: 'https://a.example', extra: 1 }] };
  assert.equal(JSON.stringify(P.normalize(ok)), '{"version":1,"idleLock":false,"bookmarks":[{"name":"A","url":"https://a.example/"}]}');
  const many = (n) => ({ version: 1, idleLock: true, bookmarks: Array.from({ length: n }, (_, i) => ({ name: 'b' + i, url: 'https://b.example/' + i })) });
  assert.equal(P.normalize(many(200)).bookmarks.length, 200);
  const cases = [
    [null, FORMAT], [{ version: 2, idleLock: true, bookmarks: [] }, FORMAT], [{ version: 1, idleLock: 'yes', bookmarks: [] }, FORMAT],
    [{ version: 1, idleLock: true }, FORMAT], [many(201), FORMAT],
    [{ version: 1, idleLock: true, bookmarks: [{ name: '   ', url: 'https://a.example/' }] }, '每个书签需要 1 至 120 个字符的名称'],
    [{ version: 1, idleLock: true, bookmarks: [{ name: 'x'.repeat(121), url: 'https://a.example/' }] }, '每个书签需要 1 至 120 个字符的名称'],
    [{ version: 1, idleLock: true, bookmarks: [{ name: 'ok', url: 'javascript:void 0' }, { name: '', url: '' }] }, '书签只支持不含账号口令的 HTTP 或 HTTPS 地址'],
  ];
  for (const [value, want] of cases) assert.equal(message(() => P.normalize(value)), want, JSON.stringify(value));
  const d = P.defaults();
  assert.equal(d.idleLock, true);
  assert.deepEqual(plain(d.bookmarks.map((b) => b.name)), ['Pinterest', '抖音搜索', 'ArtStation', 'Civitai', 'HuggingFace', '百度', 'Google']);
  assert.ok(d.bookmarks.every((b) => b.url.startsWith('https://')));
});

test('store: defaults when empty, bad data kept, a save elsewhere refused', () => {
  const { w, P } = page();
  const storage = w.localStorage;
  const a = P.createStore({ storage, key: 'k' });
  assert.throws(() => a.save(P.defaults()), { message: '请先读取浏览器设置' });
  assert.deepEqual(plain(a.load()), plain(P.defaults()));
  const b = P.createStore({ storage, key: 'k' });
  b.load();
  b.save({ version: 1, idleLock: false, bookmarks: [] });
  assert.throws(() => a.save(P.defaults()), { message: '浏览器设置已在另一处改变，请重新打开后再编辑' });
  assert.equal(storage.getItem('k'), '{"version":1,"idleLock":false,"bookmarks":[]}');

  const broken = JSON.stringify({ version: 1, idleLock: true, bookmarks: Array.from({ length: 201 }, (_, i) => ({ name: 'b' + i, url: 'https://b.example/' })) });
  storage.setItem('k', broken);
  assert.throws(() => P.createStore({ storage, key: 'k' }).load(), { message: '本机浏览器设置无法读取，原数据已保留：浏览器设置格式无效，请保留原数据并重新打开' });
  storage.setItem('k', 'x'.repeat(1048577));
  assert.throws(() => P.createStore({ storage, key: 'k' }).load(), { message: '本机浏览器设置无法读取，原数据已保留：浏览器设置超过本机读取上限' });
  assert.equal(storage.getItem('k').length, 1048577, 'a failed load overwrote the data');
  let allowed = true;
  const guarded = P.createStore({ storage, key: 'g', check() { if (!allowed) throw P.fail('stop'); } });
  guarded.load();
  allowed = false;
  assert.throws(() => guarded.save(P.defaults()), { message: 'stop' });
  assert.equal(storage.getItem('g'), null);
});

test('task lock: locked at once when idle, open while tasks run, locked 4 s after the last ends', () => {
  const { P } = page();
  const timers = new Map();
  let next = 1;
  const changes = [];
  const lock = P.createTaskLock({ onChange: (s) => changes.push(s), setTimer: (fn, ms) => { timers.set(next, { fn, ms }); return next++; }, clearTimer: (id) => timers.delete(id) });
  assert.deepEqual(plain(lock.state()), { locked: true, grace: false, reason: '正在读取进行中任务' });
  const steps = [
    [{ idleLock: true, taskCount: 0 }, { locked: true, grace: false, reason: '当前没有进行中的任务' }],
    [{ idleLock: true, taskCount: 1 }, { locked: false, grace: false, reason: '有 1 个任务进行中' }],
    [{ idleLock: true, taskCount: 0 }, { locked: false, grace: true, reason: '任务已结束，4 秒后锁定网页' }],
  ];
  for (const [input, want] of steps) { lock.update(input); assert.deepEqual(plain(lock.state()), want, JSON.stringify(input)); }
  assert.equal(timers.size, 1);
  const [[, grace]] = timers;
  assert.equal(grace.ms, 4000);
  lock.update({ idleLock: true, taskCount: 0 });  // the grace runs on
  assert.equal(timers.size, 1);
  const count = changes.length;
  grace.fn();
  timers.clear();  // a fired timer is gone
  assert.deepEqual(plain(lock.state()), { locked: true, grace: false, reason: '当前没有进行中的任务' });
  assert.equal(changes.length, count + 1);
  lock.update({ idleLock: true, taskCount: 0 });
  assert.equal(changes.length, count + 1, 'an unchanged state was reported again');
  lock.update({ idleLock: false, taskCount: 0 });
  assert.deepEqual(plain(lock.state()), { locked: false, grace: false, reason: '未启用任务锁，可自由浏览' });
  lock.update({ idleLock: true, taskCount: -1 });
  assert.deepEqual(plain(lock.state()), { locked: true, grace: false, reason: '暂时无法读取进行中任务' });
  lock.update({ taskCount: 2 });
  lock.update({ taskCount: 0 });
  assert.equal(timers.size, 1);
  lock.dispose();
  assert.equal(timers.size, 0);
  lock.update({ taskCount: 3 });
  assert.equal(lock.state().grace, true, 'a disposed controller changed');
});

function editor(w, B, options = {}) {
  const host = w.document.createElement('div');
  w.document.body.appendChild(host);
  return { host, ed: B.mount(host, Object.assign({ inline: true }, options)) };
}
const button = (root, text) => Array.from(root.querySelectorAll('button')).find((b) => b.textContent === text);
const status = (host) => host.querySelector('[role="status"]').textContent;

test('editor: saves trimmed addresses, refuses scripts, and asks before dropping changes', async () => {
  const { w, B } = page();
  const closed = [];
  const saved = [];
  const { host, ed } = editor(w, B, { currentUrl: 'https://now.example/p', currentTitle: '当前', onSaved: (r) => saved.push(r), onClosed: () => closed.push(1) });
  assert.equal(host.querySelectorAll('.k4-browser-prefs-row').length, 7);
  assert.equal(button(host, '上移').disabled, true);
  button(host, '加入当前网页').click();
  const rows = () => Array.from(host.querySelectorAll('.k4-browser-prefs-row'));
  assert.deepEqual(Array.from(rows()[7].querySelectorAll('input')).map((i) => i.value), ['当前', 'https://now.example/p']);
  button(host, '添加书签').click();
  const [name, url] = rows()[8].querySelectorAll('input');
  name.value = 'Ex';
  url.value = 'javascript:alert(1)';
  button(host, '保存').click();
  assert.equal(status(host), '书签只支持不含账号口令的 HTTP 或 HTTPS 地址');
  url.value = 'https://example.com ';
  button(host, '保存').click();
  assert.equal(status(host), '已保存到当前账号的本机设置');
  assert.equal(saved[0].bookmarks[8].url, 'https://example.com/');
  assert.equal(B.read().bookmarks.length, 9);

  button(host, '删除').click();
  const first = ed.close();
  const second = ed.close();
  assert.ok(host.textContent.includes('书签尚未保存'));
  button(host, '继续编辑').click();
  assert.equal(await first, false);
  assert.equal(await second, false);
  const third = ed.close();
  button(host, '放弃修改').click();
  assert.equal(await third, true);
  assert.equal(closed.length, 1);
  assert.equal(B.read().bookmarks.length, 9, 'a dropped change was stored');
});

test('editor: an account switch closes it and stops what the old account began', () => {
  const { w, B } = page();
  const closed = [];
  const { host, ed } = editor(w, B, { onClosed: () => closed.push(1) });
  w.dispatchEvent(new w.CustomEvent('lumivander:storage-context'));
  assert.equal(closed.length, 1);
  assert.equal(host.children.length, 0);
  assert.throws(() => ed.save(), { message: '账号已切换，旧书签操作已停止' });
  assert.equal(w.localStorage.length, 0, 'the store of the old account wrote');
  const { host: again } = editor(w, B);
  button(again, '保存').click();
  assert.equal(status(again), '已保存到当前账号的本机设置');
});

test('workspace editor: one at a time, refuses a save made stale elsewhere, asks on the back button, and bad data does not open', async () => {
  const { w, B, P } = page();
  const reports = [];
  w.ERR = { report: (code, detail) => reports.push([code, detail.message]) };
  const h = B.open();
  assert.ok(h && w.document.querySelector('[data-workspace="browser-bookmarks"]'));
  assert.ok(w.document.body.textContent.includes('浏览器书签与任务锁'));
  assert.equal(B.open(), h, 'a second editor was opened');
  // Another window saves first.
  const other = P.createStore({ storage: w.localStorage, key: w.LUMIVANDER_STORAGE.key(P.KEY) });
  other.load();
  other.save({ version: 1, idleLock: true, bookmarks: [] });
  const body = h.element;
  body.querySelector('.k4-browser-prefs-lock input').checked = false;
  button(body, '保存').click();
  assert.equal(h.state.textContent, '浏览器设置已在另一处改变，请重新打开后再编辑');
  assert.deepEqual(reports.at(-1), ['BROWSER_PREFERENCES_FAILED', '浏览器设置已在另一处改变，请重新打开后再编辑']);
  const closing = h.close();
  assert.ok(body.textContent.includes('书签尚未保存'));
  button(body, '放弃修改').click();
  assert.equal(await closing, true);
  assert.equal(w.document.querySelector('[data-workspace="browser-bookmarks"]'), null);

  w.localStorage.setItem(w.LUMIVANDER_STORAGE.key(P.KEY), JSON.stringify({ version: 1, idleLock: true, bookmarks: Array.from({ length: 201 }, () => ({ name: 'x', url: 'https://x.example/' })) }));
  assert.equal(B.open(), null);
  assert.equal(reports.at(-1)[1], '本机浏览器设置无法读取，原数据已保留：浏览器设置格式无效，请保留原数据并重新打开');
  assert.throws(() => B.read(), { code: 'BROWSER_PREFERENCES_FAILED' });
});
