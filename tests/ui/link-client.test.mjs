// The page link client: one settlement per request whatever the order of reply, result and
// time-out; the offline rule for captures; the plug-in's error codes; the link log.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages } from './lib/page.mjs';
import { linkPage, flush } from './lib/link-page.mjs';

afterEach(closeAllPages);
const plain = (o) => JSON.parse(JSON.stringify(o));

// Queues one action and records what its callbacks receive.
async function queue(p, action, params = {}, meta = {}) {
  const seen = { after: [], afterError: [] };
  const reply = await p.window.linkQueue(action, params, {
    ...meta,
    after: (data, result) => seen.after.push({ data: plain(data), result: plain(result) }),
    afterError: (result) => seen.afterError.push(plain(result)),
  });
  return { reply: plain(reply), seen, id: reply && reply.requestId };
}
const messages = (p) => plain(p.rt.logs.map((l) => l.message));

const TIMEOUTS = [
  // action, caller options, still waiting at (ms), given up by (ms), seconds in the message
  ['ps.doc.listOpen', {}, 15000, 20000, 20],
  ['ps.doc.canvasThumb', {}, 25000, 30000, 30],
  ['ps.group.stampProbe', {}, 15000, 20000, 20],
  ['ps.doc.info', {}, 175000, 180000, 180],
  ['ps.layer.place', { timeoutMs: 7000 }, 5000, 10000, 7],
  ['ps.doc.listOpen', { timeoutMs: 60000 }, 55000, 60000, 60],
  ['ps.doc.info', { timeoutMs: 0 }, 175000, 180000, 180],
];
for (const [action, meta, waiting, givenUp, seconds] of TIMEOUTS) {
  test(`${action} ${JSON.stringify(meta)} gives up after ${seconds} s, once, and a late result only logs`, async () => {
    const p = linkPage();
    const { seen, id } = await queue(p, action, {}, { ...meta, testKey: 'control' });
    p.clock.advance(waiting);
    assert.deepEqual(seen.afterError, [], 'still waiting');
    assert.ok(id in p.rt.pending);
    p.clock.advance(givenUp - waiting);
    assert.equal(seen.afterError.length, 1);
    assert.equal(seen.afterError[0].error.code, 'BRIDGE_RESULT_TIMEOUT');
    assert.equal(seen.afterError[0].error.message, `Photoshop 那边 ${seconds} 秒没回话（插件可能断了或 PS 正忙），这一步按失败处理`);
    assert.equal(p.rt.tests.control.status, 'failed');
    assert.ok(messages(p).includes(action + ' · 等回执超时'));
    assert.equal(p.rt.sweeper, 0, 'the sweep stops when nothing waits');

    p.link.result({ requestId: id, action, success: true, data: { width: 10, height: 20 } });
    p.clock.advance(60000);
    assert.equal(seen.after.length + seen.afterError.length, 1, 'settled exactly once');
    const late = p.rt.logs.at(-1);
    assert.equal(late.level, 'warn');
    assert.equal(late.message, action + ' · 成功 · 10×20（超时以后才到，已经按失败处理过，不再执行后续）');
  });
}

test('offline rule: a listing asked for before the registration and answered after a newer one does not hide the request', async () => {
  const p = linkPage();
  const answers = [];
  p.link.status = () => new Promise((r) => answers.push(r));
  const stale = p.window.checkBridgeAlive();
  p.clock.advance(10);
  const { seen, id } = await queue(p, 'ps.selection.capture', {}, { testKey: 'capture' });
  p.clock.advance(10);
  const fresh = p.window.checkBridgeAlive();
  answers[1]({ ok: true, queuedIds: [id], bridge: {} });
  await fresh;
  answers[0]({ ok: true, queuedIds: [], bridge: {} });
  await stale;
  assert.deepEqual(plain(p.rt.queuedIds), [id]);
  p.rt.connected = false;
  p.clock.advance(30000);
  assert.equal(seen.afterError.length, 1);
  assert.equal(seen.afterError[0].error.code, 'BRIDGE_DISCONNECTED');
});

test('a result 181 s after registration of a default request is late; one within the time-out settles it', async () => {
  const p = linkPage();
  const slow = await queue(p, 'ps.layer.create', { name: 'a' });
  const fast = await queue(p, 'ps.layer.create', { name: 'b' });
  p.clock.advance(100000);
  p.link.result({ requestId: fast.id, action: 'ps.layer.create', success: true, data: { id: 7 }, startedAt: 1000, finishedAt: 1250 });
  p.clock.advance(81000);
  p.link.result({ requestId: slow.id, action: 'ps.layer.create', success: true, data: { id: 8 } });
  assert.deepEqual(fast.seen.after.map((s) => s.data), [{ id: 7 }]);
  assert.deepEqual(fast.seen.afterError, []);
  assert.deepEqual(slow.seen.after, []);
  assert.equal(slow.seen.afterError.length, 1);
  const fastLine = p.rt.logs.find((l) => l.requestId === fast.id && l.direction === 'UXP → UI');
  assert.deepEqual([fastLine.level, fastLine.duration, fastLine.inputBytes, fastLine.outputBytes], ['success', 250, 12, 8]);
  assert.equal(p.rt.logs.filter((l) => l.requestId === slow.id && l.level === 'warn').length, 1);
});

test('a result that arrives before the enqueue reply settles the request when the reply comes', async () => {
  const p = linkPage();
  p.link.deliverEarly = (requestId, action) => ({ requestId, action, success: true, data: { width: 4, height: 3 } });
  const { seen, id, reply } = await queue(p, 'ps.doc.info', {}, { testKey: 'capture' });
  assert.equal(reply.ok, true);
  assert.deepEqual(seen.after.map((s) => s.data), [{ width: 4, height: 3 }]);
  assert.deepEqual(Object.keys(p.rt.pending), []);
  assert.deepEqual(Object.keys(p.rt.early), []);
  assert.equal(p.rt.logs.filter((l) => l.requestId === id && l.direction === 'UXP → UI' && l.message === 'ps.doc.info · 成功 · 4×3').length, 1);
  assert.equal(p.rt.logs.filter((l) => l.message === 'ps.doc.info · 回执比登记先到，已补上').length, 1);
  assert.equal(p.rt.tests.capture.status, 'success');
  p.clock.advance(200000);
  assert.equal(seen.after.length + seen.afterError.length, 1);
});

test('an unclaimed early result is kept 30 s; "local-" ids and ids without a prefix are never kept', async () => {
  const p = linkPage();
  p.link.result({ requestId: 'link-1-99', action: 'ps.doc.info', success: true, data: {} });
  p.link.result({ requestId: 'local-5', action: 'ps.doc.info', success: false, error: { message: 'x' } });
  p.link.result({ requestId: 'other', action: 'ps.doc.info', success: true });
  p.link.result({ action: 'ps.doc.info', success: true });
  assert.deepEqual(Object.keys(p.rt.early), ['link-1-99']);
  assert.equal(p.rt.logs.length, 3, 'a result without a requestId is ignored');
  p.clock.advance(30000);
  assert.deepEqual(Object.keys(p.rt.early), ['link-1-99']);
  p.clock.advance(5000);
  assert.deepEqual(Object.keys(p.rt.early), []);
  assert.equal(p.rt.sweeper, 0);
});

test('a second result for a settled request runs nothing; a caller that drops its entry gets nothing', async () => {
  const p = linkPage();
  const a = await queue(p, 'ps.layer.list');
  const b = await queue(p, 'ps.layer.list');
  const r = { requestId: a.id, action: 'ps.layer.list', success: true, data: [] };
  p.link.result(r);
  p.link.result(r);
  delete p.rt.pending[b.id];
  p.link.result({ requestId: b.id, action: 'ps.layer.list', success: true, data: [] });
  p.clock.advance(400000);
  assert.equal(a.seen.after.length, 1);
  assert.deepEqual([b.seen.after.length, b.seen.afterError.length], [0, 0]);
});

const OFFLINE = [
  // what differs from "a capture, plug-in offline, listed as still queued after registration", fails fast
  ['listed after registration', {}, true],
  ['listing older than the registration', { listedBefore: true }, false],
  ['already fetched by the plug-in', { fetched: true }, false],
  ['plug-in connected', { connected: true }, false],
  ['an action that changes the document', { action: 'ps.layer.delete' }, false],
];
for (const [name, c, failsFast] of OFFLINE) {
  test(`offline rule: ${name} → ${failsFast ? 'BRIDGE_DISCONNECTED at the first sweep after 30 s' : 'waits for its time-out'}`, async () => {
    const p = linkPage();
    const action = c.action || 'ps.selection.capture';
    const { seen, id } = await queue(p, action, {}, { testKey: 'capture' });
    p.rt.connected = !!c.connected;
    p.rt.queuedIds = c.fetched ? ['link-0-0'] : [id];
    p.rt.queuedIdsAt = p.clock.now() + (c.listedBefore ? -1 : 0);
    p.clock.advance(25000);
    assert.deepEqual(seen.afterError, []);
    p.clock.advance(5000);
    if (failsFast) {
      assert.equal(seen.afterError.length, 1);
      assert.deepEqual(seen.afterError[0].error, { code: 'BRIDGE_DISCONNECTED', message: 'Photoshop 联动插件没连上（30 秒没来取这一步）。在 PS 里打开画匣插件面板（窗口 → 扩展功能），连上后再点一次' });
      assert.ok(messages(p).includes(action + ' · 插件没连上，没送到'));
      assert.ok(id in p.rt.timedOut);
    } else {
      p.clock.advance(145000);
      assert.deepEqual(seen.afterError, [], 'still waiting at 175 s');
      p.clock.advance(5000);
      assert.equal(seen.afterError[0].error.code, 'BRIDGE_RESULT_TIMEOUT');
    }
    assert.equal(seen.afterError.length, 1);
  });
}

test('the plug-in codes for a busy Photoshop and a missing selection; the record is copied', async () => {
  const p = linkPage();
  const cases = [
    [{ code: 9, message: 'x' }, 'PS_BUSY'],
    [{ code: '9' }, 'PS_BUSY'],
    [{ code: 'E_FAIL', message: 'The host is in a Modal State' }, 'PS_BUSY'],
    [{ code: 'CAPTURE_FAILED', message: 'NO_SELECTION: nothing' }, 'NO_SELECTION'],
    [{ code: 'SELECTION_CAPTURE_FAILED', message: 'failed (NO_SELECTION)' }, 'NO_SELECTION'],
    [{ code: 'CAPTURE_FAILED', message: 'disk full' }, 'CAPTURE_FAILED'],
    [{ code: 'OTHER', message: 'NO_SELECTION' }, 'OTHER'],
  ];
  for (const [error, code] of cases) {
    const before = JSON.stringify(error);
    assert.equal(p.window.normalizePsError(error).code, code, before);
    assert.equal(JSON.stringify(error), before, 'never changed in place');
  }
  const { seen, id } = await queue(p, 'ps.layer.place');
  p.link.result({ requestId: id, action: 'ps.layer.place', success: false, error: { code: 9, message: 'busy', raw: 'r' } });
  assert.deepEqual(seen.afterError[0].error, { code: 'PS_BUSY', message: 'busy', raw: 'r' });
  assert.equal(p.rt.logs.at(-1).message, 'ps.layer.place · busy');
});

test('queueing failures settle at once through afterError and resolve, never reject', async () => {
  const cases = [
    ['refused', (p) => { p.link.refuse = '链路 action 不在 Photoshop 白名单内'; }, '链路 action 不在 Photoshop 白名单内'],
    ['thrown', (p) => { p.link.throws = new Error('命令 link_enqueue 不存在'); }, '命令 link_enqueue 不存在'],
    ['reply without ok', (p) => { p.link.answer = { error: '' }; }, '入队失败'],
    ['ok without an id', (p) => { p.link.answer = { ok: true }; }, '入队失败'],
  ];
  for (const [name, arrange, message] of cases) {
    const p = linkPage();
    arrange(p);
    const { reply, seen } = await queue(p, 'ps.nope', {}, { testKey: 'control' });
    assert.deepEqual(reply, { ok: false, error: message }, name);
    assert.equal(seen.afterError.length, 1, name);
    assert.match(seen.afterError[0].requestId, /^local-\d+$/);
    assert.deepEqual([seen.afterError[0].success, seen.afterError[0].error], [false, { message }]);
    assert.deepEqual([p.rt.tests.control.status, p.rt.tests.control.message], ['failed', message]);
    assert.equal(p.rt.logs.at(-1).message, '入队失败 ps.nope: ' + message);
    assert.deepEqual(Object.keys(p.rt.pending), []);
  }
});

test('without the bridge object the request fails as BRIDGE_UNAVAILABLE, logged and not kept', async () => {
  const p = linkPage({ uiwin: false });
  const { reply, seen } = await queue(p, 'ps.doc.info', {}, { testKey: 'transfer' });
  assert.equal(reply.ok, undefined);
  assert.deepEqual([reply.success, reply.error], [false, { code: 'BRIDGE_UNAVAILABLE', message: '当前 UI 没有暴露链路桥接口' }]);
  assert.deepEqual(seen.afterError, [reply]);
  assert.equal(p.rt.tests.transfer.status, 'failed');
  assert.ok(messages(p).includes('ps.doc.info · 当前 UI 没有暴露链路桥接口'));
  assert.equal(p.rt.early, undefined);
});

test('a throwing "after" is logged; a throwing "afterError" is swallowed', async () => {
  const p = linkPage();
  const ok = await p.window.linkQueue('ps.doc.info', {}, { after: () => { throw new Error('boom'); } });
  p.link.result({ requestId: ok.requestId, action: 'ps.doc.info', success: true, data: {} });
  const bad = await p.window.linkQueue('ps.doc.info', {}, { afterError: () => { throw new Error('quiet'); } });
  p.link.result({ requestId: bad.requestId, action: 'ps.doc.info', success: false, error: { message: 'no' } });
  const rej = await p.window.linkQueue('ps.doc.info', {}, { after: () => Promise.reject(new Error('later')) });
  p.link.result({ requestId: rej.requestId, action: 'ps.doc.info', success: true, data: {} });
  await flush();
  assert.ok(messages(p).includes('后续链路步骤异常: boom'));
  assert.ok(messages(p).includes('后续链路步骤异常: later'));
  assert.equal(p.pageErrors.length, 0);
});

test('quiet requests log no queue line and no success line, but do log failures', async () => {
  const p = linkPage();
  const a = await queue(p, 'ps.doc.listOpen', {}, { quiet: true });
  p.link.result({ requestId: a.id, action: 'ps.doc.listOpen', success: true, data: [] });
  const b = await queue(p, 'ps.doc.listOpen', {}, { quiet: true });
  p.link.result({ requestId: b.id, action: 'ps.doc.listOpen', success: false, error: { message: '没有文档' } });
  assert.deepEqual(messages(p), ['队列已接受 ps.doc.listOpen', '队列已接受 ps.doc.listOpen', 'ps.doc.listOpen · 没有文档']);
  assert.equal(a.seen.after.length, 1);
});

test('captures keep their data for transfer and generation; a placed layer is remembered', async () => {
  const p = linkPage();
  for (const action of ['ps.selection.capture', 'captureForChat', 'ps.layer.place', 'ps.doc.info']) {
    const { id } = await queue(p, action, { imageBase64: 'QUJD' });
    p.link.result({ requestId: id, action, success: true, data: { width: 2, height: 2, tag: action } });
  }
  assert.equal(p.rt.capture.tag, 'captureForChat');
  assert.match(p.rt.lastRequest, /^link-\d+-3$/);
  assert.equal(messages(p).filter((m) => m === '已保存最近一次抓取图，可用于传回和生成').length, 2);
  assert.equal(p.rt.logs[0].inputBytes, 4, 'an image parameter counts by its base64 text');
});

test('a given-up id is remembered for 10 minutes, then a result for it is an unknown one', async () => {
  const p = linkPage();
  const a = await queue(p, 'ps.doc.listOpen');
  const b = await queue(p, 'ps.doc.listOpen');
  p.clock.advance(20000);
  assert.ok(a.id in p.rt.timedOut && b.id in p.rt.timedOut);
  p.clock.advance(9 * 60000);
  p.link.result({ requestId: a.id, action: 'ps.doc.listOpen', success: true, data: [] });
  assert.equal(p.rt.logs.at(-1).level, 'warn');
  p.clock.advance(2 * 60000);
  p.link.result({ requestId: b.id, action: 'ps.doc.listOpen', success: true, data: [] });
  assert.equal(p.rt.logs.at(-1).level, 'success');
  assert.ok(b.id in p.rt.early);
});

test('the log keeps the newest 1,000 entries', () => {
  const p = linkPage();
  for (let i = 0; i <= 1000; i++) p.window.addLinkLog({ message: 'm' + i });
  assert.equal(p.rt.logs.length, 1000);
  assert.deepEqual([p.rt.logs[0].message, p.rt.logs.at(-1).message], ['m1', 'm1000']);
  assert.deepEqual(Object.keys(p.rt.logs[0]).sort(), ['at', 'direction', 'level', 'message']);
  assert.deepEqual([p.rt.logs[0].level, p.rt.logs[0].direction], ['info', 'UI']);
});

test('plug-in events: ready with its action list, status, and delayed-poll reports', () => {
  const hints = [];
  const p = linkPage();
  // The watchdog's own functions are looked up by name at each call, so stand-ins replace them.
  p.window.bridgePanelHintCheck = (force) => hints.push(force);
  p.window.checkBridgeVersion = (v) => hints.push('v' + v);
  p.window.bridgeUpdateCheck = () => {};
  p.window.linkQueue('ps.selection.capture', {});
  assert.deepEqual(hints, [true], 'a capture before any connection asks for the panel hint');
  p.link.event({ type: 'ready', bridgeVersion: '1.9.4', actions: [['ps.doc.info', 'x'], { name: 'ps.layer.list' }, { action: 'custom.thing', label: '自定义' }, { label: '无名' }, null] });
  assert.equal(p.rt.connected, true);
  assert.equal(p.rt.bridgeVersion, '1.9.4');
  assert.deepEqual(plain(p.rt.actions), [['ps.doc.info', '读取当前文档'], ['ps.layer.list', '列出图层'], ['custom.thing', '自定义']]);
  assert.equal(p.rt.logs.at(-1).message, 'UXP 已连接 · 1.9.4');
  assert.deepEqual(hints, [true, 'v1.9.4']);
  p.link.event({ type: 'ready', actions: [] });
  assert.equal(p.rt.actions.length, 3, 'an empty list keeps the known one');
  p.link.event({ type: 'status', connected: false, message: 'panel closed' });
  assert.equal(p.rt.connected, false);
  p.window.linkQueue('ps.selection.capture', {});
  assert.equal(hints.filter((h) => h === true).length, 1, 'not again once the plug-in was there');
  p.link.event({ type: 'status' });
  assert.equal(p.rt.connected, true);
  assert.equal(p.rt.logs.at(-1).message, '桥状态更新');
  p.link.event({ type: 'log', level: 'warn', message: 'slow', pollLagMs: '2500', pollMs: 180, visibility: 'hidden' });
  assert.deepEqual(plain(p.rt.pollLag), { at: p.clock.now(), lagMs: 2500, pollMs: 180, visibility: 'hidden' });
  assert.deepEqual([p.rt.logs.at(-1).level, p.rt.logs.at(-1).message], ['warn', 'slow']);
  p.link.event({ type: 'other' });
  p.link.event([1]);
  assert.equal(p.rt.logs.at(-1).message, 'slow');
});

test('linkOnce settles with the data, the failure text or the refusal', async () => {
  const p = linkPage();
  const first = p.window.linkOnce('ps.doc.info', {});
  await flush();
  p.link.result({ requestId: p.rt.logs.find((l) => l.message === '队列已接受 ps.doc.info').requestId, action: 'ps.doc.info', success: true, data: { name: 'a.psd' } });
  assert.deepEqual(plain(await first), { ok: true, data: { name: 'a.psd' } });
  const timeout = p.window.linkOnce('ps.doc.listOpen', {});
  await flush();
  p.clock.advance(20000);
  assert.match((await timeout).error, /^Photoshop 那边 20 秒没回话/);
  p.link.refuse = '链路 action 不能为空';
  assert.deepEqual(plain(await p.window.linkOnce('', {})), { ok: false, error: '链路 action 不能为空' });
});

test('the link panels follow the state in place: connection, test status, action list, log', async () => {
  const p = linkPage();
  const { document, window } = p;
  const detail = document.getElementById('detail');
  detail.querySelector('#dcBody').innerHTML = `
    <div class="link-panel" data-link-zone="0"><div class="link-state"><span data-link-connection></span><span data-link-test-status></span></div><div data-link-dynamic></div></div>
    <div class="link-panel" data-link-zone="3"><div class="link-action-list"></div></div>
    <div class="link-panel" data-log-zone="0"><button data-log-show="0"></button><button data-log-show="1"></button><span data-log-count></span><div data-log-list></div></div>`;
  const q = (s) => document.querySelector(s);
  window.refreshLinkStatusInPlace();
  assert.equal(q('[data-link-connection]').textContent, '等待 UXP 连接');
  assert.equal(q('[data-link-test-status]').textContent, '未运行');
  window.refreshLogDetailInPlace(0);
  assert.equal(q('[data-log-list]').textContent, '暂无日志等待链路事件');
  assert.equal(q('[data-log-count]').textContent, '0 条');

  let renders = 0;
  const real = window.refreshLogDetailInPlace;
  window.refreshLogDetailInPlace = (...a) => { renders++; return real(...a); };
  const { id } = await queue(p, 'ps.selection.capture', {}, { testKey: 'capture' });
  assert.equal(q('[data-link-test-status]').textContent, '执行中');
  p.link.event({ type: 'ready', bridgeVersion: '1.9.4' });
  assert.equal(q('[data-link-connection]').textContent, 'UXP 已连接');
  p.link.result({ requestId: id, action: 'ps.selection.capture', success: true, data: { width: 640, height: 480, imageBase64: 'AAAA' } });
  assert.equal(q('[data-link-test-status]').textContent, '成功');
  assert.ok(q('.link-state').classList.contains('ok'));
  assert.equal(q('[data-link-dynamic]').textContent, '最近图片：640×480');
  p.rt.background = true;
  window.refreshLinkStatusInPlace();
  assert.equal(q('[data-link-connection]').textContent, 'UXP 已连接 · PS 在后台');
  p.clock.advance(20);
  assert.equal(renders, 1, 'a burst of entries re-renders the shown list once');
  const rows = [...q('[data-log-list]').children];
  assert.equal(rows.length, p.rt.logs.length);
  assert.equal(rows[0].querySelector('.link-log-msg').textContent, '已保存最近一次抓取图，可用于传回和生成', 'newest first');
  assert.equal(rows.at(-1).querySelector('.link-log-msg').textContent, p.rt.logs[0].message);
  assert.match(rows[0].querySelector('.link-log-time').textContent, /^\d\d:\d\d:\d\d$/);
  window.refreshLogDetailInPlace(1);
  assert.equal(q('[data-log-count]').textContent, p.rt.logs.filter((l) => l.direction !== 'UI').length + ' 条');
  assert.equal(q('[data-log-show="1"]').getAttribute('aria-pressed'), 'true');

  window.refreshLinkActionsInPlace();
  const list = q('.link-action-list');
  assert.equal(list.children.length, 47);
  const del = list.querySelector('[data-link-action="ps.layer.delete"]');
  assert.deepEqual([...del.querySelectorAll('.link-action-help')].map((n) => n.textContent), [
    '做什么：删除指定图层。此操作会直接修改 Photoshop 文档。', '前置：目标图层存在且可删除；建议先在临时文档测试。', '参数：填写“图层 ID”，可选“文档 ID”。']);
  const first = list.firstElementChild;
  window.refreshLinkActionsInPlace();
  assert.equal(list.firstElementChild, first, 'an unchanged list is not rebuilt');
  p.rt.form.layerId = '12';
  del.querySelector('button').click();
  await flush();
  assert.deepEqual(plain(p.link.calls.at(-1)), { action: 'ps.layer.delete', params: { layerId: 12 } });
  assert.equal(p.rt.tests.control.status, 'running');
});

test('the action help covers the 47 default actions; an unknown action gets the fallback help', () => {
  const p = linkPage();
  const { LINK_DEFAULT_ACTIONS, LINK_ACTION_META } = p.k;
  assert.equal(LINK_DEFAULT_ACTIONS.length, 47);
  assert.equal(new Set(LINK_DEFAULT_ACTIONS.map((a) => a[0])).size, 47);
  assert.deepEqual(plain(Object.keys(LINK_ACTION_META).sort()), plain(LINK_DEFAULT_ACTIONS.map((a) => a[0]).sort()));
  for (const [name, label] of LINK_DEFAULT_ACTIONS) {
    const m = LINK_ACTION_META[name];
    assert.equal(m.label, label);
    assert.ok(m.what && m.requires && m.params, name);
  }
  assert.equal(LINK_ACTION_META['ps.selection.capture'].params, '勾选“无选区时自动使用整张画布”可改用全画布。');
  assert.deepEqual(plain(p.window.linkActionMeta('x.y', '某动作')), { label: '某动作', what: '执行 某动作。', requires: '确认 Photoshop 正在运行且目标对象可用。', params: '请根据上方输入框填写所需参数。' });
  assert.equal(p.rt.actions.length, 47);
  assert.deepEqual(plain(Object.keys(p.rt.tests)), ['capture', 'transfer', 'generate', 'control']);
  assert.deepEqual(['idle', 'queued', 'running', 'success', 'failed', 'odd'].map((s) => p.window.linkStatusText({ status: s })), ['未运行', '排队中', '执行中', '成功', '失败', 'odd']);
  assert.deepEqual([p.window.linkSize(null), p.window.linkSize('abc'), p.window.linkSize({ imageBase64: 'xx', w: 1 }), p.window.linkSize({ a: 1 })], [0, 3, 2, 7]);
});
