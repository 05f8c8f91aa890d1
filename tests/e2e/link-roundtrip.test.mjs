// The page link client against the real back end: Chromium runs the main page on k4-page-host,
// whose link bridge the plug-in double long-polls on 127.0.0.1:37889. One action goes the whole
// road and settles once; one gets no result in time and its late result is only logged; a
// capture still queued while the plug-in is away fails as "BRIDGE_DISCONNECTED".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { until } from './lib/link-bridge.mjs';

let host, page, clock;
const k4 = fileFixture({ skip, host: { link: true }, page: { query: { 'ui-test': '1' }, boot: true } }, async () => {
  ({ host, page } = k4);
  // The link client's timers from here on run on a clock the tests move: its sweep, time-outs
  // and the 30 s offline rule take no real time.
  clock = await k4.installClock(page);
});

// Queues one action on the page and records what its callbacks receive under window.__seen[tag].
function queueOnPage(tag, action, params, meta = {}) {
  return page.evaluate(({ tag, action, params, meta }) => {
    window.__seen = window.__seen || {};
    const seen = window.__seen[tag] = { after: [], afterError: [] };
    return linkQueue(action, params, {
      ...meta,
      after: (data) => seen.after.push(data),
      afterError: (result) => seen.afterError.push(result),
    });
  }, { tag, action, params, meta });
}
const seenOnPage = (tag) => page.evaluate((t) => window.__seen[t], tag);
const logOf = (requestId) => page.evaluate((id) => linkRuntime.logs.filter((l) => l.requestId === id), requestId);
const plugin = (options) => k4.plugin(options);

test('an action queued on the page reaches the plug-in and its result settles the page once', { skip }, async () => {
  const double = plugin({ script: { 'ps.doc.info': { success: true, data: { width: 800, height: 600, name: 'a.psd' } } }, maxCommands: 1 });
  await until('插件替身连上', () => page.evaluate(() => linkRuntime.connected));
  const facts = await page.evaluate(() => ({ version: linkRuntime.bridgeVersion, actions: linkRuntime.actions }));
  assert.deepEqual(facts, { version: '1.9.4', actions: [['ps.doc.info', '读取当前文档']] });

  const reply = await queueOnPage('trip', 'ps.doc.info', { docId: 3 }, { testKey: 'control' });
  assert.equal(reply.ok, true);
  assert.match(reply.requestId, /^link-\d+-\d+$/);
  await until('结果回到页面', async () => (await seenOnPage('trip')).after.length > 0);
  assert.equal(await double.exited, 0);  const seen = await seenOnPage('trip');
  assert.deepEqual(seen, { after: [{ width: 800, height: 600, name: 'a.psd' }], afterError: [] });
  const delivered = double.events.filter((e) => e.ev === 'poll' && e.count > 0);
  assert.deepEqual(delivered.map((e) => e.ids), [[reply.requestId]], 'the plug-in got it exactly once');
  assert.ok(double.events.some((e) => e.ev === 'result' && e.requestId === reply.requestId && /^HTTP\/1\.1 200/.test(e.status)));
  // The plug-in may answer before the page has the enqueue reply (then the result waited as
  // an early result and the log says so); either way there is one result line.
  const lines = (await logOf(reply.requestId)).map((l) => [l.direction, l.level, l.message]);
  const early = lines.some((l) => l[2] === 'ps.doc.info · 回执比登记先到，已补上');
  assert.deepEqual(lines.filter((l) => l[2] !== 'ps.doc.info · 回执比登记先到，已补上').sort(), [
    ['UI', 'info', '队列已接受 ps.doc.info'],
    ['UXP → UI', 'success', 'ps.doc.info · 成功 · 800×600'],
  ]);
  assert.equal(lines.length, early ? 3 : 2);
  assert.equal(await page.evaluate(() => linkRuntime.tests.control.status), 'success');
  // The double said goodbye with a status event.
  await until('断开状态到页面', async () => !(await page.evaluate(() => linkRuntime.connected)));
});

test('without the plug-in the request times out; its result, delivered later, is only logged', { skip }, async () => {
  const reply = await queueOnPage('late', 'ps.layer.create', { name: '迟到' }, { timeoutMs: 8000 });
  assert.equal(reply.ok, true);
  await clock.runFor(5000);
  assert.deepEqual((await seenOnPage('late')).afterError, [], 'still waiting at 5 s');
  await clock.runFor(5000);
  const timedOut = await seenOnPage('late');
  assert.deepEqual(timedOut.afterError.map((r) => [r.requestId, r.error.code, r.error.message]), [
    [reply.requestId, 'BRIDGE_RESULT_TIMEOUT', 'Photoshop 那边 8 秒没回话（插件可能断了或 PS 正忙），这一步按失败处理'],
  ]);
  // The back end cannot withdraw it: it waits for the next plug-in.
  const status = await host.invoke('link_status');
  assert.deepEqual(status.value.queuedIds, [reply.requestId]);

  const double = plugin({ script: { 'ps.layer.create': { success: true, data: { layerId: 42 } } }, maxCommands: 1 });
  assert.equal(await double.exited, 0);
  assert.ok(double.events.some((e) => e.ev === 'result' && e.requestId === reply.requestId));
  await until('迟到的结果进了日志', async () => (await logOf(reply.requestId)).some((l) => l.direction === 'UXP → UI'));
  const late = (await logOf(reply.requestId)).find((l) => l.direction === 'UXP → UI');
  assert.deepEqual([late.level, late.message], ['warn', 'ps.layer.create · 成功（超时以后才到，已经按失败处理过，不再执行后续）']);
  const after = await seenOnPage('late');
  assert.deepEqual([after.after.length, after.afterError.length], [0, 1], 'settled exactly once');
});

test('a plug-in that said goodbye is not there at once; a capture still queued fails as BRIDGE_DISCONNECTED after 30 s', { skip }, async () => {
  // The double of the last case said goodbye moments ago, its last poll is still fresh: the
  // watchdog's check must not count it connected again, and the assistant's capture fails at
  // once instead of waiting on a plug-in that is gone.
  const last = Date.parse((await host.invoke('link_status')).value.bridge.lastPollAt);
  assert.ok(await page.evaluate(() => Date.now()) - last < 12000, 'the last poll is younger than the silent limit');
  await page.evaluate(() => checkBridgeAlive());
  assert.deepEqual(await page.evaluate(() => [linkRuntime.connected, linkRuntime.waitingPs]), [false, false],
    'the page showed a plug-in that had said goodbye as connected (or waiting for Photoshop)');
  const t0 = Date.now();
  const ask = await page.evaluate(() => assistantLinkWait('ps.selection.captureForChat', {}, 60000, '抓图').then(() => null, (e) => [e.code, e.message]));
  assert.deepEqual(ask, ['PS_LINK_NOT_CONNECTED', 'PS 联动插件没连上（抓图没发出去）：先在 Photoshop 里打开画匣插件面板（窗口 → 增效工具），连上后再试']);
  assert.ok(Date.now() - t0 < 5000, 'the capture failed at once');
  const reply = await queueOnPage('offline', 'ps.selection.capture', {}, { testKey: 'capture' });
  assert.equal(reply.ok, true);
  // What the watchdog does every 5 s: read which requests the plug-in has not fetched yet.
  const listed = await page.evaluate(async () => {
    const s = await uiwin.link.status();
    linkRuntime.queuedIds = (s.queuedIds || []).map(String);
    linkRuntime.queuedIdsAt = Date.now();
    return linkRuntime.queuedIds;
  });
  assert.ok(listed.includes(reply.requestId));
  await clock.runFor(25000);
  assert.deepEqual((await seenOnPage('offline')).afterError, []);
  await clock.runFor(5000);
  const seen = await seenOnPage('offline');
  assert.equal(seen.afterError.length, 1);
  assert.equal(seen.afterError[0].error.code, 'BRIDGE_DISCONNECTED');
  assert.match(seen.afterError[0].error.message, /^Photoshop 联动插件没连上（30 秒没来取这一步）。/);
  assert.equal(await page.evaluate(() => linkRuntime.tests.capture.status), 'failed');
  const problems = page.k4Console.filter((l) => l.startsWith('pageerror:'));
  assert.deepEqual(problems, []);
});
