// The job registry's waits and notices, result slimming, and the agent service's task, queue
// and interjection rules over a scripted panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { K4AgentJobsCore: J } = require('../../ui-pure/agent/agent-jobs.js');
const Service = require('../../ui-pure/agent/agent-service.js');

test('wait answers at once for ended, unknown and idle cases and sleeps until the job it names ends', async () => {
  const jobs = J.create();
  jobs.register('a', { kind: 'generation', label: '修脸' });
  jobs.register('b', {});
  assert.deepEqual(await jobs.wait({ ids: ['zz'] }), { woke: 'unknown', ids: ['zz'] });
  const forB = jobs.wait({ ids: ['b'] });
  const any = jobs.wait({});
  jobs.settle('a', 'done', { images: 2 });
  assert.equal((await any).job.id, 'a');
  assert.equal(jobs.settle('a', 'failed'), false, 'a job settles once');
  const already = await jobs.wait({ ids: ['a', 'b'] });
  assert.deepEqual([already.woke, already.job.id, already.already], ['job', 'a', true]);
  jobs.settle('b', 'cancelled');
  assert.equal((await forB).job.state, 'cancelled');
  assert.equal(jobs.drain().length, 2);
  assert.deepEqual(await jobs.wait({}), { woke: 'idle' });
  const woken = jobs.wait({ evenIfIdle: true });
  jobs.wake('inject');
  assert.deepEqual(await woken, { woke: 'inject' });
  let fire;
  const timed = J.create({ setTimeout: (fn) => { fire = fn; return 1; }, clearTimeout() {} });
  timed.register('c', {});
  const late = timed.wait({ ids: ['c'], timeoutMs: 99 * 60 * 1000 });
  fire();
  assert.deepEqual(await late, { woke: 'timeout' });
});

test('tracked promises settle by their result; Midjourney runs are reported only while watched; the 201st job drops a finished one', async () => {
  const jobs = J.create();
  jobs.track('ok', {}, Promise.resolve({ ok: true, imageBase64: 'x' }), (r) => J.slim(r));
  jobs.track('no', {}, Promise.resolve({ ok: false }));
  jobs.track('bad', {}, Promise.reject(Object.assign(new Error('炸了'), { code: 'E1' })));
  jobs.track('sum', {}, Promise.resolve({}), () => { throw new Error('summary broke'); });
  await new Promise((r) => setImmediate(r));
  const states = Object.fromEntries(jobs.list().map((j) => [j.id, [j.state, j.summary]]));
  assert.deepEqual(states, { ok: ['done', { ok: true, imageBase64: '（图片数据，已省略）' }], no: ['failed', undefined], bad: ['failed', { error: '炸了', code: 'E1' }], sum: ['done', undefined] });

  jobs.observeTask({ id: 'mj-hand', status: 'running' });
  assert.equal(jobs.list().some((j) => j.id === 'mj-hand'), false, 'a run started by hand is not announced');
  jobs.setWatch(() => true);
  jobs.observeTask({ id: 'mj-1', status: 'running', prompt: 'a cat' });
  jobs.observeTask({ id: 'mj-old', status: 'done' });
  jobs.observeTask({ id: 'mj-1', status: 'failed', error: 'x'.repeat(400), shots: [{ status: 'done' }, { status: 'done', error: 'e' }] });
  const mj = jobs.list().find((j) => j.id === 'mj-1');
  assert.deepEqual([mj.kind, mj.label, mj.state, mj.summary.images, mj.summary.error.length], ['midjourney', 'a cat', 'failed', 1, 300]);
  assert.equal(jobs.list().some((j) => j.id === 'mj-old'), false);

  const full = J.create();
  full.register('running-first', {});
  for (let i = 0; i < 199; i += 1) { full.register('j' + i, {}); full.settle('j' + i, 'done'); }
  full.register('newest', {});
  const ids = full.list().map((j) => j.id);
  assert.ok(full.running().some((j) => j.id === 'running-first'), 'a running job is never dropped');
  assert.ok(!full.list({}).some((j) => j.id === 'j0') && ids.includes('newest'));
});

test('slim keeps results small for the model', () => {
  const deep = { a: { b: { c: { d: { e: { f: { g: 1 } } } } } } };
  const out = J.slim({ imageBase64: 'A'.repeat(3 * 1024 * 1024), pixels: [1, 2], long: 'x'.repeat(2001), list: Array.from({ length: 40 }, (_, i) => i), deep, dataURL: 'short' });
  assert.equal(out.imageBase64, '（图片数据，已省略）');
  assert.equal(out.pixels, '（已省略）');
  assert.equal(out.long, '（2001 字的数据，已省略）');
  assert.equal(out.list.length, 30);
  assert.equal(out.deep.a.b.c.d.e, '（太深，已省略）');
  assert.equal(out.dataURL, '（图片数据，已省略）');
});

// A panel whose turns the test finishes by hand.
function fakePanel() {
  const p = { ready: true, busy: false, turns: [], injected: [], stopped: 0, last: '', listeners: new Set(), prefs: null };
  p.connectionState = () => ({ ready: p.ready, model: 'm', busy: p.busy });
  p.subscribe = (fn) => { p.listeners.add(fn); fn({ status: '' }); return () => p.listeners.delete(fn); };
  p.getState = () => ({ lastReply: p.last });
  p.sendQuickMessage = (t) => new Promise((resolve, reject) => { p.busy = true; p.turns.push({ t, resolve: (v) => { p.busy = false; resolve(v); }, reject: (e) => { p.busy = false; reject(e); } }); });
  p.inject = (t) => (p.busy ? (p.injected.push(t), { ok: true, busy: true }) : { ok: false, busy: false });
  p.stopQuickMessage = () => { p.stopped += 1; return { ok: true }; };
  p.applyAgentPrefs = (prefs) => { p.prefs = prefs; return { ok: true }; };
  return p;
}
function memoryStore() { const m = new Map(); return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), m }; }
const tick = () => new Promise((r) => setImmediate(r));

test('queue rules: 排队： queues without its prefix, other text is an interjection, a pending question holds the queue, stop empties it', async () => {
  const panel = fakePanel();
  const s = Service.create({ panel: () => panel, store: memoryStore(), itemName: () => 'k' });
  const first = s.submit('修这张');
  assert.equal(s.snapshot().task.state, 'running');
  assert.deepEqual(await s.submit('背景也亮一点'), { ok: true, injected: true });
  assert.deepEqual(panel.injected, ['背景也亮一点']);
  assert.equal(s.snapshot().task.step, '收到插话，下一步就照着调整');
  for (const [t, bare] of [['排队：下一张', '下一张'], ['新任务: 再下一张', '再下一张'], ['排队 第三张', '第三张']]) {
    const r = await s.submit(t);
    assert.equal(r.queued, true, t);
    assert.equal(s.snapshot().queue.at(-1).title, bare);
  }
  assert.equal((await s.submit('不排', { queue: true })).position, 4);
  panel.last = '要改哪张？';
  panel.turns[0].resolve({ ok: true, asked: { question: '要改哪张？', options: ['1', '2', '3', '4', '5', '6', '7'] } });
  await first;
  await tick();
  assert.equal(s.snapshot().task.state, 'replied');
  assert.equal(s.snapshot().task.ask.options.length, 6);
  assert.equal(panel.turns.length, 1, 'a pending question holds the queue');
  s.dismiss();
  await tick();
  assert.equal(panel.turns.length, 2);
  assert.equal(panel.turns[1].t, '下一张');
  s.stop();
  assert.deepEqual([s.snapshot().task.state, s.snapshot().queue.length, panel.stopped], ['idle', 0, 1]);
  panel.turns[1].resolve({ ok: true });
  await tick();
  assert.equal(s.snapshot().task.state, 'idle', 'a late answer of a stopped run is ignored');

  for (let i = 0; i < 10; i += 1) { if (i === 0) s.submit('占住'); else await s.submit('排队：' + i); }
  await s.submit('排队：9b');
  assert.deepEqual(await s.submit('排队：满了'), { ok: false, code: 'QUEUE_FULL', message: '已经排了 10 个任务，等前面的做完再交' });
});

test('a task never runs while unconnected; declines go idle, errors fail; start texts, sanitised buttons and prefs are stored per account', async () => {
  const panel = fakePanel();
  panel.ready = false;
  const store = memoryStore();
  const s = Service.create({ panel: () => panel, store, itemName: () => 'acct' });
  assert.deepEqual(await s.submit('hi'), { ok: false, code: 'ASSISTANT_NOT_VERIFIED' });
  assert.equal(s.snapshot().task.state, 'failed');
  assert.match(s.snapshot().task.error, /^还没连上大脑/);
  assert.equal(panel.turns.length, 0);
  panel.ready = true;
  const declined = s.submit('hi');
  panel.turns[0].resolve({ ok: false, cancelled: true });
  await declined;
  assert.equal(s.snapshot().task.state, 'idle');
  const failed = s.submit('hi');
  panel.turns[1].reject(Object.assign(new Error('x'.repeat(200)), { code: 'E' }));
  assert.deepEqual(await failed, { ok: false, code: 'E', message: 'x'.repeat(200) });
  assert.equal(s.snapshot().task.error.length, 120);

  assert.equal(s.startText({ prompt: '把【范围】和{范围}', scope: 'all' }), '把所有打开的图和所有打开的图');
  assert.equal(s.startText({ prompt: '【范围】', scope: 'odd' }), '当前这张图');
  assert.deepEqual(await s.start('nope'), { ok: false, code: 'NO_SUCH_START' });
  const nine = Array.from({ length: 9 }, (_, i) => ({ id: 'x y', label: '  按钮  ' + i + ' 很长很长很长很长', prompt: 'p' + i, scope: i ? 'all' : 'weird' }));
  const { starts } = s.setStarts([{ label: '', prompt: 'x' }, ...nine]);
  assert.equal(starts.length, 8, 'a ninth start button is refused');
  assert.deepEqual(starts.slice(0, 2).map((r) => [r.id, r.label, r.scope]), [['xy', '按钮 0 很长很长很长很', 'current'], ['xy_', '按钮 1 很长很长很长很', 'all']]);
  s.setQuick(['a', 'a', ' b ', 'c'.repeat(70)]);
  assert.deepEqual(s.snapshot().quick, ['a', 'b', 'c'.repeat(60)]);
  s.setPrefs({ mode: 'auto', care: 'nope', reasoning: 'high' });
  assert.deepEqual(panel.prefs, { mode: 'auto', care: 'normal', fallback: 'ask', reasoning: 'high' });
  assert.equal(JSON.parse(store.getItem('acct')).prefs.mode, 'auto');
  assert.equal(Service.create({ panel: () => panel, store, itemName: () => 'other' }).snapshot().prefs.mode, 'each');
});

test('the self-test runs once per new model after a connection', async () => {
  const panel = fakePanel();
  let probes = 0;
  panel.probeCapabilities = async () => { probes += 1; return { ok: true, result: { model: 'm1', tools: { ok: true } } }; };
  const s = Service.create({ panel: () => panel, store: memoryStore(), itemName: () => 'k' });
  s._onConnected({ detail: { model: 'm1' } });
  s._onConnected({ detail: { model: 'm1' } });
  await tick();
  s._onConnected({ detail: { model: 'm1' } });
  await tick();
  assert.equal(probes, 1);
  assert.equal(s.snapshot().probe.model, 'm1');
});

// The panel comes with the main page's rest, just after its first picture: the dock's ↗ and a
// line sent from the dock before then are done once the rest has run (not dropped, not refused
// as if the assistant were missing); a rest that ran without the panel gets the old answers.
test('before the page\'s rest ran, an open and a sent line wait for the panel and go to it once the rest ran', async () => {
  for (const comes of [true, false]) {
    let panel = null, pending = true;
    const waiting = [];
    globalThis.K4LateScripts = { restPending: () => pending, afterRest: (fn) => (pending ? waiting.push(fn) : fn()) };
    try {
      const s = Service.create({ panel: () => panel, store: memoryStore(), itemName: () => 'k' });
      const opened = [];
      const opening = s.open('chat');
      const sent = s.submit('修这张');
      await tick();
      assert.notEqual(s.snapshot().task.state, 'failed', 'a line sent before the rest ran failed as if the assistant were missing');
      if (comes) { panel = fakePanel(); panel.open = (what) => { opened.push(what); return { ok: true }; }; }
      pending = false;
      for (const fn of waiting.splice(0)) fn();
      if (comes) {
        assert.deepEqual([await opening, opened], [{ ok: true }, ['chat']]);
        await tick();
        assert.deepEqual(panel.turns.map((x) => x.t), ['修这张']);
        panel.turns[0].resolve({ ok: true });
        assert.equal((await sent).ok, true);
      } else {
        assert.deepEqual(await opening, { ok: false });
        assert.deepEqual(await sent, { ok: false, code: 'ASSISTANT_UNAVAILABLE' });
        assert.equal(s.snapshot().task.error, '助手没加载起来');
      }
    } finally { delete globalThis.K4LateScripts; }
  }
});
