// The plug-in's link to the program: pairing once with the client name, the long poll with
// its wait and the pause of the last reply, one result per requestId, pairing again after a
// 401, and a bridge that goes away and comes back. The bridge here is a small stand-in that
// speaks the bridge's protocol and can misbehave on purpose (hand a command over twice,
// refuse a token); the real bridge runs with the plug-in in tests/e2e/uxp-plugin.test.mjs.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createRequire } from 'node:module';
import { loadPlugin, readManifest, SOURCE_PLUGIN } from './harness.mjs';
import { texturePixel } from './photoshop-model.mjs';

const CLIENT = 'lumivander-k4-uxp-link';
const opened = [];
afterEach(async () => { while (opened.length) await opened.pop()(); });

function standIn(port = 0) {
  const s = {
    token: 'k4-first', pollMs: 180, queue: [], results: [], events: [], polls: [], bootstraps: 0, refuseNext: 0, refuseResults: 0,
    waiting: [], server: null, port, holdResults: false, held: [],
  };
  const reply = (res, status, body) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(JSON.stringify(body)); };
  const flush = () => { for (const w of s.waiting.splice(0)) w(); };
  // Numbered by the stand-in itself: counted from its queue and results, two commands queued in
  // one millisecond while a poll waited (the first handed over at once) got the same id.
  let made = 0;
  s.queueCommand = (action, params = {}, requestId = 'link-' + Date.now() + '-' + (++made)) => {
    s.queue.push({ requestId, action, params, createdAt: new Date().toISOString() });
    flush();
    return requestId;
  };
  s.listen = () => new Promise((resolve) => {
    s.server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        const url = new URL(req.url, 'http://x');
        const authed = () => {
          if (s.refuseNext > 0 || req.headers['x-k4-bridge-token'] !== s.token) { s.refuseNext = Math.max(0, s.refuseNext - 1); reply(res, 401, { error: '桥实例未配对', ok: false }); return false; }
          return true;
        };
        if (url.pathname === '/k5/bootstrap') {
          if (req.headers['x-k4-bridge-client'] !== CLIENT) return reply(res, 401, { error: '桥客户端未配对', ok: false });
          s.bootstraps += 1;
          return reply(res, 200, { ok: true, sessionId: 'ui-stand-in', bridgeToken: s.token, expiresIn: 3600 });
        }
        if (url.pathname === '/k5/commands') {
          if (!authed()) return;
          s.polls.push({ at: Date.now(), wait: url.searchParams.get('wait') });
          const answer = () => reply(res, 200, { ok: true, sessionId: 'ui-stand-in', pollMs: s.pollMs, longPoll: true, commands: s.queue.splice(0, 8) });
          if (s.queue.length) return answer();
          const timer = setTimeout(() => { s.waiting = s.waiting.filter((w) => w !== go); answer(); }, Math.min(5000, Number(url.searchParams.get('wait')) || 0));
          const go = () => { clearTimeout(timer); answer(); };
          s.waiting.push(go);
          return;
        }
        if (url.pathname === '/k5/results') {
          if (s.refuseResults > 0) { s.refuseResults -= 1; return reply(res, 401, { error: '桥实例未配对', ok: false }); }
          if (!authed()) return;
          s.results.push(JSON.parse(body));
          // A bridge still reading a result (a capture's megabytes) answers it later.
          if (s.holdResults) { s.held.push(() => reply(res, 200, { ok: true })); return; }
          return reply(res, 200, { ok: true });
        }
        if (url.pathname === '/k5/events') {
          if (!authed()) return;
          s.events.push(JSON.parse(body));
          return reply(res, 200, { ok: true });
        }
        reply(res, 404, { error: 'Not found', ok: false });
      });
    });
    s.server.listen(s.port, '127.0.0.1', () => { s.port = s.server.address().port; resolve(s); });
  });
  s.releaseResults = () => { s.holdResults = false; for (const r of s.held.splice(0)) r(); };
  s.close = () => new Promise((resolve) => { flush(); s.releaseResults(); s.server.closeAllConnections(); s.server.close(() => resolve()); });
  return s;
}

async function until(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('等了 ' + ms + ' ms：' + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}

async function setUp(docs = [{ id: 1, name: 'a.psd', width: 16, height: 16 }]) {
  const bridge = await standIn().listen();
  const plugin = loadPlugin({ docs, bridgePort: bridge.port });
  opened.push(async () => { plugin.dispose(); await bridge.close().catch(() => {}); });
  await until('the plug-in is ready', () => bridge.events.some((e) => e.type === 'ready'));
  return { bridge, plugin };
}

test('the plug-in pairs once with the client name, says it is ready, and long-polls with its token', async () => {
  const { bridge, plugin } = await setUp();
  const ready = bridge.events.find((e) => e.type === 'ready');
  assert.equal(ready.bridgeVersion, readManifest(SOURCE_PLUGIN).version, 'the version told is not the package\'s');
  assert.equal(typeof ready.clientId, 'string');
  assert.equal(ready.actions.length, 79);
  assert.deepEqual(ready.actions[0], ['ps.returnProbe.snapshot', '回图实验 · 记下图层']);
  await until('two polls', () => bridge.polls.length >= 2);
  assert.equal(bridge.bootstraps, 1, 'the plug-in paired for every poll');
  assert.ok(bridge.polls.every((p) => p.wait === '5000'), 'the poll did not ask the bridge to wait');
  assert.deepEqual(plugin.state(), { state: '已连接', detail: '插件 ' + ready.bridgeVersion + ' · 等待晴岚画匣的操作' });
});

test('each requestId is answered once, in the order delivered, even when the bridge hands it over again', async () => {
  const { bridge } = await setUp();
  const first = bridge.queueCommand('ps.doc.info');
  bridge.queueCommand('ps.doc.listOpen', {}, first + '-b');
  bridge.queueCommand('ps.doc.info', {}, first);
  await until('two results', () => bridge.results.length >= 2);
  const again = bridge.queueCommand('ps.layer.list', {}, first);
  const after = bridge.queueCommand('nope.action');
  await until('the next command', () => bridge.results.some((r) => r.requestId === after));
  void again;
  assert.deepEqual(bridge.results.map((r) => [r.requestId, r.action, r.success]), [[first, 'ps.doc.info', true], [first + '-b', 'ps.doc.listOpen', true], [after, 'nope.action', false]]);
  const r = bridge.results[0];
  assert.deepEqual(Object.keys(r).sort(), ['action', 'data', 'finishedAt', 'requestId', 'startedAt', 'success']);
  assert.ok(r.finishedAt >= r.startedAt);
  assert.deepEqual(bridge.results[2].error, { code: 'UNKNOWN_ACTION', message: '插件不认识这个操作：nope.action' });
});

test('the next action runs while the bridge still reads the last result; the results reach it one at a time, in order', async () => {
  const bridge = await standIn().listen();
  const seen = [];
  const plugin = loadPlugin({ docs: [{ id: 3, name: 'a.psd', width: 20, height: 10, selection: { left: 2, top: 1, right: 12, bottom: 9 } }, { id: 4, name: 'b.psd', width: 8, height: 8 }],
    bridgePort: bridge.port, emit: (e) => seen.push(e) });
  opened.push(async () => { plugin.dispose(); await bridge.close().catch(() => {}); });
  await until('the plug-in is ready', () => bridge.events.some((e) => e.type === 'ready'));
  bridge.holdResults = true;
  const capture = bridge.queueCommand('ps.selection.capture', {});
  await until('the capture\'s result is being read', () => bridge.results.length === 1);
  const select = bridge.queueCommand('ps.doc.select', { docId: 4 });
  const info = bridge.queueCommand('ps.doc.info', {});
  // The switch behind the capture happens in Photoshop while the capture's answer is unanswered.
  await until('the action behind the capture ran', () => seen.some((e) => e.ev === 'active' && e.docId === 4));
  assert.equal(bridge.results.length, 1, 'a second result went out before the bridge answered the first');
  bridge.releaseResults();
  await until('all three results', () => bridge.results.length === 3);
  assert.deepEqual(bridge.results.map((r) => [r.requestId, r.success]), [[capture, true], [select, true], [info, true]]);
  assert.equal(bridge.results[2].data.docId, 4, 'the actions ran out of their order');
});

test('a capture goes out as one JSON body with the pixels\' Base64 in place and the document\'s name in UTF-8', async () => {
  const { bridge } = await setUp([{ id: 3, name: '夜景·初稿.psd', width: 20, height: 10, selection: { left: 2, top: 1, right: 12, bottom: 9 } }]);
  const id = bridge.queueCommand('ps.selection.capture', {});
  await until('the capture', () => bridge.results.some((r) => r.requestId === id));
  const r = bridge.results.find((x) => x.requestId === id);
  assert.equal(r.data.docName, '夜景·初稿.psd');
  const px = Buffer.from(r.data.pixels.base64, 'base64');
  assert.equal(px.length, 10 * 8 * 3);
  const want = Buffer.alloc(10 * 8 * 3);
  for (let y = 0; y < 8; y++) for (let x = 0; x < 10; x++) want.set(texturePixel(2 + x, 1 + y), (y * 10 + x) * 3);
  assert.ok(px.equals(want), 'the pixels that arrived are not the selection\'s');
});

test('a refused token makes the plug-in pair again, say it is ready again, and go on', async () => {
  const { bridge } = await setUp();
  await until('a poll', () => bridge.polls.length >= 1);
  bridge.token = 'k4-second';
  bridge.queueCommand('ps.doc.info');
  await until('answered under the new token', () => bridge.results.length === 1);
  assert.equal(bridge.bootstraps, 2);
  assert.equal(bridge.events.filter((e) => e.type === 'ready').length, 2, 'the new session was not told who the plug-in is');
  assert.ok(bridge.events.some((e) => e.type === 'status' && e.connected === true));
  // A result refused unread goes once more after the new pairing, and counts once.
  bridge.refuseResults = 1;
  const id = bridge.queueCommand('ps.doc.listOpen');
  await until('the second result', () => bridge.results.some((x) => x.requestId === id));
  assert.equal(bridge.results.filter((x) => x.requestId === id).length, 1);
});

test('between polls the plug-in pauses as long as the last reply asked', async () => {
  const { bridge } = await setUp();
  bridge.pollMs = 400;
  // Each command answers a poll at once, so the gaps are the plug-in's pauses.
  for (let i = 0; i < 3; i++) {
    const n = bridge.polls.length;
    bridge.queueCommand('ps.doc.info');
    await until('the next poll', () => bridge.polls.length > n + 1);
  }
  const gaps = bridge.polls.slice(-3).map((p, i, a) => (i ? p.at - a[i - 1].at : null)).slice(1);
  assert.ok(gaps.every((g) => g >= 400), 'a poll came sooner than the pause the bridge asked for: ' + gaps.join(', '));
});

test('the pause counts from the reply: an action that holds the plug-in\'s thread does not add its own time to it', async () => {
  // The link on its own, with an action that keeps the thread busy from its first line (as a
  // placing does while it reads its Base64), against the stand-in on a port of its own.
  const bridge = await standIn().listen();
  bridge.pollMs = 250;
  const HOLD_MS = 400;
  const { BridgeLink, BRIDGE } = createRequire(import.meta.url)('../../uxp-bridge/src/link.js');
  const realFetch = globalThis.fetch;
  globalThis.fetch = (url, init) => realFetch(String(url).replace(BRIDGE, 'http://127.0.0.1:' + bridge.port), init);
  const link = new BridgeLink({
    version: '1.9.4', actions: [],
    run: async () => { const end = Date.now() + HOLD_MS; while (Date.now() < end) { /* held */ } return { success: true, data: null }; },
  });
  opened.push(async () => { link.stopped = true; await bridge.close().catch(() => {}); globalThis.fetch = realFetch; });
  link.start();
  await until('a poll waits at the stand-in', () => bridge.waiting.length === 1);
  const n = bridge.polls.length;
  const answered = Date.now();
  bridge.queueCommand('ps.doc.info');
  await until('the poll after the held action', () => bridge.polls.length > n);
  const gap = bridge.polls[n].at - answered;
  assert.ok(gap >= 250, 'the plug-in polled sooner than the pause asked: ' + gap + ' ms');
  assert.ok(gap < HOLD_MS + 250, 'the pause began only after the action let go: the next poll came ' + gap + ' ms after the reply');
  await until('the held action\'s result', () => bridge.results.length === 1);
});

test('a pause Photoshop holds back is told to the program with its lag and the pause asked', async () => {
  const { bridge, plugin } = await setUp();
  await until('a poll', () => bridge.polls.length >= 1);
  plugin.throttle(1500);
  bridge.queueCommand('ps.doc.info');
  const log = await until('a lag report', () => bridge.events.find((e) => e.type === 'log' && e.pollLagMs !== undefined), 15000);
  plugin.throttle(0);
  assert.ok(log.pollLagMs >= 1000, 'lag ' + log.pollLagMs);
  assert.equal(log.pollMs, 180);
  assert.match(log.message, /[\u4e00-\u9fff]/);
});

test('a bridge that goes away shows 「未连接」 and is tried again less and less often; when it is back the plug-in pairs again', async () => {
  const { bridge, plugin } = await setUp();
  const port = bridge.port;
  await until('a poll', () => bridge.polls.length >= 1);
  await bridge.close();
  await until('the panel says it lost the program', () => plugin.state().state === '未连接');
  assert.match(plugin.state().detail, /晴岚画匣没开或没响应，[\d.]+ 秒后再试/);
  // Tried again with a pause that grows: within 2.5 s only a handful of attempts.
  const tries = [];
  const probe = http.createServer((req, res) => { tries.push(Date.now()); res.destroy(); });
  await new Promise((r) => probe.listen(port, '127.0.0.1', r));
  await new Promise((r) => setTimeout(r, 2500));
  await new Promise((r) => { probe.closeAllConnections(); probe.close(r); });
  assert.ok(tries.length >= 1 && tries.length <= 6, 'attempts while the program was gone: ' + tries.length);
  const back = standIn(port);
  back.token = 'k4-after-restart';
  await back.listen();
  opened.push(() => back.close());
  await until('paired with the program that came back', () => back.events.some((e) => e.type === 'ready'), 15000);
  await until('the panel says it is connected', () => plugin.state().state === '已连接');
  const id = back.queueCommand('ps.doc.info');
  await until('answered after the restart', () => back.results.some((r) => r.requestId === id));
});

test('Photoshop\'s document events reach the program as project events while paired', async () => {
  const { bridge, plugin } = await setUp([{ id: 5, name: 'p.psd', width: 8, height: 8 }]);
  plugin.model.command('edit 5');
  plugin.model.command('save 5');
  plugin.model.command('close 5');
  await until('three project events', () => bridge.events.filter((e) => e.type === 'project:document').length >= 3);
  const ev = bridge.events.filter((e) => e.type === 'project:document');
  assert.deepEqual(ev.map((e) => [e.kind, e.docId, e.document.id, e.document.name]), [['changed', 5, 5, 'p.psd'], ['exported', 5, 5, 'p.psd'], ['closed', 5, 5, 'p.psd']]);
  assert.equal(ev[0].historyStep, '画笔工具');
  assert.equal(new Set(ev.map((e) => e.id)).size, 3);
  assert.ok(ev.every((e) => typeof e.document.sessionId === 'string' && e.document.sessionId));
});

test('what the plug-in has sent is reported before it says so: a result the bridge holds counts until it is answered', async () => {
  const bridge = await standIn().listen();
  const reported = [];
  const plugin = loadPlugin({ docs: [{ id: 1, name: 'a.psd', width: 16, height: 16 }], bridgePort: bridge.port,
    onExchange: (x) => { if (x.path === '/k5/results') reported.push(x.status); } });
  opened.push(async () => { plugin.dispose(); await bridge.close().catch(() => {}); });
  await until('the plug-in is ready', () => bridge.events.some((e) => e.type === 'ready'));
  bridge.holdResults = true;
  bridge.queueCommand('ps.doc.info');
  // The bridge has the result (a page could show it now); its answer to the plug-in is held.
  await until('the result reached the bridge', () => bridge.results.length === 1);
  let said = false;
  const exchanged = plugin.exchanged().then(() => { said = true; });
  // An empty wait would have ended within the promise jobs before this turn of the loop.
  await new Promise((r) => setImmediate(r));
  assert.equal(said, false, 'it said everything was reported while a result was unanswered');
  bridge.releaseResults();
  await exchanged;
  assert.deepEqual(reported, [200]);
});

test('a held action is kept back from the plug-in until it is released; the commands beside it run at once, and what is reported is what the plug-in got', async () => {
  const bridge = await standIn().listen();
  const seen = [], polls = [];
  const plugin = loadPlugin({ docs: [{ id: 1, name: 'a.psd', width: 16, height: 16 }], bridgePort: bridge.port, emit: (e) => seen.push(e),
    onExchange: (x) => { if (x.path.startsWith('/k5/commands') && x.status === 200) polls.push(x.reply.commands.map((c) => c.action)); } });
  opened.push(async () => { plugin.dispose(); await bridge.close().catch(() => {}); });
  await until('the plug-in is ready', () => bridge.events.some((e) => e.type === 'ready'));
  plugin.hold('ps.doc.listOpen');
  // Queued while a poll waits: the held command is handed over at once, alone, and the one
  // beside it comes with the next poll.
  await until('a poll waits', () => bridge.waiting.length > 0);
  const held = bridge.queueCommand('ps.doc.listOpen');
  const info = bridge.queueCommand('ps.doc.info');
  await until('the command beside it answered', () => bridge.results.some((r) => r.requestId === info));
  assert.deepEqual(seen.filter((e) => e.ev === 'held'), [{ ev: 'held', requestId: held, action: 'ps.doc.listOpen' }]);
  // A poll or two later the held one has still not run, nor been reported as handed over.
  const after = bridge.polls.length;
  await until('two more polls', () => bridge.polls.length >= after + 2);
  assert.ok(!bridge.results.some((r) => r.requestId === held), 'Photoshop ran a command it was holding');
  assert.ok(!polls.flat().includes('ps.doc.listOpen'), 'a held command was reported as handed to the plug-in');
  assert.ok(polls.some((p) => p.includes('ps.doc.info')));
  assert.equal(plugin.release('ps.doc.listOpen'), 1);
  await until('the released command answered', () => bridge.results.some((r) => r.requestId === held && r.success));
  assert.ok(polls.some((p) => p.length === 1 && p[0] === 'ps.doc.listOpen'), 'the release was not handed over as a poll of its own');
  assert.equal(bridge.results.filter((r) => r.requestId === held).length, 1);
});
