// The page's jank recorder over a clock, interval timers and long-task timing the test drives,
// and a recording performance-log bridge: which moments become records, what every record
// carries, and how the queue reaches the log.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick } from './lib/page.mjs';
afterEach(closeAllPages);
// Values made inside the page belong to its realm; compared by their JSON.
const plain = (v) => JSON.parse(JSON.stringify(v));

function recorder({ bridge = true, longtask = true, append } = {}) {
  const clock = { t: 1_800_000_000_000 };
  const intervals = [];
  const lines = [];
  const observers = [];
  let visibility = 'visible';
  const p = makePage({
    before: (w) => {
      w.Date.now = () => clock.t;
      w.setInterval = (fn, ms) => { intervals.push({ fn, ms }); return intervals.length; };
      Object.defineProperty(w.document, 'visibilityState', { configurable: true, get: () => visibility });
      w.document.hasFocus = () => true;
      w.performance.memory = { usedJSHeapSize: 52 * 1048576 + 1000 };
      w.PerformanceObserver = class {
        constructor(cb) { this.cb = cb; observers.push(this); }
        observe(options) { this.options = options; }
      };
      w.PerformanceObserver.supportedEntryTypes = longtask ? ['longtask', 'mark'] : ['mark'];
      if (bridge) w.uiwin = { perfLog: { append: append || ((line) => { lines.push(line); return Promise.resolve({ ok: true }); }) } };
    },
    scripts: ['settings/jank-recorder.js'],
  });
  const J = p.window.K4Jank;
  const every = (ms) => intervals.filter((i) => i.ms === ms);
  return {
    p, J, lines, clock, observers,
    hide(v) { visibility = v; p.window.document.dispatchEvent(new p.window.Event('visibilitychange')); },
    // Moves the clock on and fires the heartbeat as the engine would after that time.
    beatAfter(ms) { clock.t += ms; for (const i of every(250)) i.fn(); },
    fire(ms) { for (const i of every(ms)) i.fn(); },
    longTasks(...durations) { for (const o of observers) o.cb({ getEntries: () => durations.map((duration) => ({ duration })) }); },
    types: () => J.recent().map((r) => r.type),
    records: () => lines.map((l) => JSON.parse(l)),
  };
}

test('each record carries the common page fields and the activity context of the moment it was made', () => {
  const r = recorder();
  let tasks = 3;
  r.J.setContext(() => ({ active: [['ai-1', 'generate']], linkPending: 1, tasks, tasksWithImageText: null }));
  r.J.start();
  tasks = 4;
  r.longTasks(420.4);
  const [start, long] = r.J.recent();
  assert.deepEqual(plain(start), {
    type: 'ui-start', at: 1_800_000_000_000, vis: 'visible', focus: true, heapMB: 52,
    ctx: { active: [['ai-1', 'generate']], linkPending: 1, tasks: 3, tasksWithImageText: null },
  });
  assert.equal(long.type, 'ui-longtask');
  assert.equal(long.ms, 420);
  assert.equal(long.ctx.tasks, 4, 'the context is read at the moment of recording');
  // Anything but a function clears the context; a context that throws reads as none.
  r.J.setContext('tasks');
  r.fire(300000);
  r.J.setContext(() => { throw new Error('x'); });
  r.fire(300000);
  assert.deepEqual(plain(r.J.recent().slice(-2).map((x) => [x.type, x.ctx])), [['ui-heap', null], ['ui-heap', null]]);
});

test('which moments become records: long tasks from 200 ms, heartbeats late by 500 ms while visible, visibility, focus, heap', () => {
  const r = recorder();
  r.J.start();
  r.J.start();
  assert.equal(r.observers.length, 1, 'a second start does nothing');
  assert.deepEqual(plain(r.observers[0].options), { type: 'longtask', buffered: true }, 'long tasks of the boot count too');
  r.longTasks(199.9, 200, 1000);
  const rows = [
    // [heartbeat gap, recorded delay]
    [250, null], [749, null], [750, 500], [1250, 1000],
  ];
  for (const [gap, want] of rows) {
    const before = r.J.recent().length;
    r.beatAfter(gap);
    const got = r.J.recent().slice(before).map((x) => x.ms);
    assert.deepEqual(plain(got), want === null ? [] : [want], 'gap ' + gap);
  }
  // Hidden: the engine slows the page's timers on purpose; however late, nothing is a stall.
  r.hide('hidden');
  r.beatAfter(30000);
  // Back in view: the first beat counts from the change, not from the last hidden beat.
  r.clock.t += 5000;
  r.hide('visible');
  r.beatAfter(250);
  r.p.window.dispatchEvent(new r.p.window.Event('blur'));
  r.p.window.dispatchEvent(new r.p.window.Event('focus'));
  r.fire(300000);
  assert.deepEqual(plain(r.types()), ['ui-start', 'ui-longtask', 'ui-longtask', 'ui-stall', 'ui-stall', 'ui-visibility', 'ui-visibility', 'ui-blur', 'ui-focus', 'ui-heap']);
  assert.deepEqual(plain(r.J.recent().filter((x) => x.type === 'ui-visibility').map((x) => x.vis)), ['hidden', 'visible']);
});

test('every 10 s and on leaving the page the queue goes out, one line per record; the memory keeps 300 and the queue 500', async () => {
  const r = recorder();
  r.J.start();
  r.longTasks(300);
  assert.equal(r.lines.length, 0, 'batched, not written at once');
  r.fire(10000);
  assert.deepEqual(r.records().map((x) => x.type), ['ui-start', 'ui-longtask']);
  r.longTasks(310);
  r.p.window.dispatchEvent(new r.p.window.Event('pagehide'));
  assert.deepEqual(r.records().map((x) => [x.type, x.ms]), [['ui-start', undefined], ['ui-longtask', 300], ['ui-longtask', 310]]);
  r.fire(10000);
  assert.equal(r.lines.length, 3, 'a flushed record is not sent twice');

  r.longTasks(...Array.from({ length: 620 }, (_, i) => 200 + i));
  const recent = r.J.recent();
  assert.equal(recent.length, 300);
  assert.equal(recent.at(-1).ms, 819);
  recent.length = 0;
  assert.equal(r.J.recent().length, 300, 'recent is a copy');
  r.J.flush();
  const sent = r.records().slice(3);
  assert.equal(sent.length, 500, 'the oldest queued records were dropped first');
  assert.deepEqual([sent[0].ms, sent.at(-1).ms], [320, 819]);
  await tick();
});

test('a log that refuses or is missing costs the page nothing', async () => {
  const refusing = recorder({ append: () => Promise.reject(new Error('PERF_LOG_FULL')) });
  refusing.J.start();
  refusing.J.flush();
  await tick();
  assert.deepEqual(refusing.p.pageErrors, []);
  const throwing = recorder({ append: () => { throw new Error('gone'); } });
  throwing.J.start();
  assert.doesNotThrow(() => throwing.J.flush());
  const none = recorder({ bridge: false, longtask: false });
  none.J.start();
  none.J.flush();
  none.p.window.uiwin = { perfLog: { append: (l) => { none.lines.push(l); return Promise.resolve(); } } };
  none.J.flush();
  assert.equal(none.lines.length, 0, 'records taken while the bridge was missing are dropped');
  assert.equal(none.observers.length, 0, 'no long-task timing in this engine: only the heartbeat watches');
});
