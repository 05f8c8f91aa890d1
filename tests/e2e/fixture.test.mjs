// The test fixture itself (tests/e2e/lib/fixture.mjs) in Debian's Chromium: a page timer that
// throws on the test's clock fails the clock step that ran it, or the next step and the test's
// end when it ran on real time, in the first document and in later ones, while the page still
// hears of the error as it would without the clock; a paused clock moves only in its steps; and
// what a test started is stopped last-first, all of it, even when one stop or the start itself
// failed; an action begun late waits only as long as is left until the waits' deadline; a call
// that never settles ends at the file's deadline, naming the test it stood in; and the real
// program a test started is ended and reaped, and its HOME removed, when its start never came up
// and when the test was stopped at the file's deadline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { Fixture, TimerError, fixture, pageSkip as skip, programExe, programSkip } from './lib/fixture.mjs';
import { POST_DATA_LIMIT, patient } from './lib/page-host.mjs';
import { patience, testLimit } from './lib/patience.mjs';

// A blank page of the fixture's browser, its errors as the page reported them.
async function blankPage(k4) {
  const page = await (await k4.browser.newContext()).newPage();
  page.k4Errors = [];
  page.on('pageerror', (e) => page.k4Errors.push(e.message));
  return page;
}

// A test file of `lines` (after its imports of test, assert, the fixture and testLimit) run by
// a node test runner of its own, not a child of this one's, on a file limit of `limit` s and in
// a process group of its own. Its status once it ended, or 'still running' `bound` ms after it
// began (what it left running keeps it alive); `end()` then ends its whole group; `lineOf(text)`
// is the number of the file's first line holding `text`.
async function runTestFile(file, lines, { limit, env = {}, bound = 0 }) {
  const lib = (name) => pathToFileURL(path.resolve('tests/e2e/lib', name)).href;
  const all = [
    "import { test } from 'node:test';",
    "import assert from 'node:assert/strict';",
    `import { fileFixture, fixture } from '${lib('fixture.mjs')}';`,
    `import { testLimit } from '${lib('patience.mjs')}';`,
    ...lines,
  ];
  writeFileSync(file, [...all, ''].join('\n'));
  const { NODE_TEST_CONTEXT, ...own } = process.env;
  const child = spawn(process.execPath, ['--test-reporter=tap', file], { env: { ...own, ...env, K4_E2E_FILE_LIMIT: String(limit) }, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const run = { status: null, out: '', lineOf: (text) => all.findIndex((l) => l.includes(text)) + 1 };
  child.stdout.on('data', (d) => { run.out += d; });
  child.stderr.on('data', (d) => { run.out += d; });
  const closed = new Promise((resolve) => child.on('close', resolve));
  let timer = null;
  run.status = await Promise.race([closed, ...(bound ? [new Promise((r) => { timer = setTimeout(() => r('still running'), bound); })] : [])]);
  clearTimeout(timer);
  run.end = async () => {
    if (run.status !== 'still running') return;
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    await closed;
  };
  return run;
}

test('a timer that throws fails the clock step that ran it; the later timers still ran and the page heard of it', { skip }, async (t) => {
  const k4 = await fixture(t, { browser: true });
  const page = await blankPage(k4);
  const clock = await k4.installClock(page);
  await clock.pauseAt(Date.now() + 1000);
  await page.evaluate(() => {
    window.__ran = [];
    setTimeout(() => { __ran.push('before'); }, 50);
    setTimeout(() => { throw new Error('计时器里的错'); }, 100);
    requestAnimationFrame(() => { throw new Error('帧里的错'); });
    setTimeout(() => { __ran.push('after'); }, 150);
  });
  await assert.rejects(clock.runFor(200), (e) => {
    assert.ok(e instanceof TimerError, e.stack);
    assert.match(e.message, /runFor\(200\)/);
    assert.deepEqual(e.errors.map((x) => x.message).sort(), ['帧里的错', '计时器里的错']);
    assert.match(e.errors.find((x) => x.message === '计时器里的错').stack, /Error: 计时器里的错/);
    return true;
  });
  assert.deepEqual(await page.evaluate(() => __ran), ['before', 'after']);
  assert.deepEqual(page.k4Errors.sort(), ['帧里的错', '计时器里的错']);
  // Each error is told once: the next step starts clean.
  await clock.runFor(100);
});

test('jumps in a row give a periodic timer one call per jump, and a timer that threw in any of them fails the run', { skip }, async (t) => {
  const k4 = await fixture(t, { browser: true });
  const page = await blankPage(k4);
  const clock = await k4.installClock(page);
  await clock.pauseAt(Date.now() + 1000);
  await page.evaluate(() => {
    window.__ticks = 0;
    setInterval(() => { __ticks += 1; }, 2000);
    // Due in the third jump of five.
    setTimeout(() => { throw new Error('第三跳里的错'); }, 5000);
  });
  await assert.rejects(clock.fastForwardTimes(2000, 5), (e) => {
    assert.ok(e instanceof TimerError, e.stack);
    assert.match(e.message, /fastForward\(2000\) × 5/);
    assert.deepEqual(e.errors.map((x) => x.message), ['第三跳里的错']);
    return true;
  });
  assert.equal(await page.evaluate(() => __ticks), 5, 'one tick per jump, the jumps after the error included');
  assert.deepEqual(page.k4Errors, ['第三跳里的错']);
  await clock.fastForwardTimes(2000, 2);
  assert.equal(await page.evaluate(() => __ticks), 7);
});

test('a timer that throws on real time fails the next step, in a later document too, and the end of a test nobody stepped again', { skip }, async (t) => {
  const k4 = await fixture(t, { browser: true });
  const page = await blankPage(k4);
  const clock = await k4.installClock(page);
  await page.goto('data:text/html,<p>one</p>');
  await page.evaluate(() => { setTimeout(() => { throw new Error('第二页的错'); }, 0); setTimeout(() => { window.__later = true; }, 20); });
  await page.waitForFunction(() => window.__later === true);
  await assert.rejects(clock.fastForward(10), (e) => e instanceof TimerError && /fastForward\(10\) 之前/.test(e.message) && /第二页的错/.test(e.message));

  // A fixture of its own, so its end can be watched here.
  const other = await new Fixture({ browser: true }).start();
  const lone = await blankPage(other);
  await other.installClock(lone);
  await lone.evaluate(() => { setTimeout(() => { throw new Error('没人看的错'); }, 0); setTimeout(() => { window.__later = true; }, 20); });
  await lone.waitForFunction(() => window.__later === true);
  await assert.rejects(other.stop(), (e) => e instanceof TimerError && /测试结束前/.test(e.message) && /没人看的错/.test(e.message));
  assert.equal(other.browser.isConnected(), false, 'the browser was closed all the same');
});

test('a timer that throws in an iframe fails the step that ran it, or the next one when it ran on real time', { skip }, async (t) => {
  const k4 = await fixture(t, { browser: true });
  const page = await blankPage(k4);
  const clock = await k4.installClock(page);
  // A frame of the page's own origin, as the tutorial's copy of the main page is.
  await page.goto('data:text/html,<p>top</p>');
  await page.evaluate(() => new Promise((loaded) => {
    const f = document.createElement('iframe');
    f.onload = loaded;
    f.srcdoc = '<p>inside</p>';
    document.body.appendChild(f);
  }));
  const inner = page.frames().find((f) => f !== page.mainFrame());
  await inner.evaluate(() => { setTimeout(() => { throw new Error('框里的错'); }, 0); setTimeout(() => { window.__later = true; }, 20); });
  await inner.waitForFunction(() => window.__later === true);
  await assert.rejects(clock.fastForward(10), (e) => e instanceof TimerError && /fastForward\(10\) 之前/.test(e.message) && /框里的错/.test(e.message));

  await clock.pauseAt(Date.now() + 60000);
  await inner.evaluate(() => { setTimeout(() => { throw new Error('框里钟上的错'); }, 100); });
  await assert.rejects(clock.runFor(200), (e) => e instanceof TimerError && /runFor\(200\)/.test(e.message) && /框里钟上的错/.test(e.message));
  await clock.runFor(100);
});

test('a context clock steps every page of the context together and hears the timers of each', { skip }, async (t) => {
  const k4 = await fixture(t, { browser: true });
  const context = await k4.browser.newContext();
  const [a, b] = [await context.newPage(), await context.newPage()];
  const clock = await k4.installClock(context);
  assert.equal(k4.clockOf(context), clock);
  await clock.pauseAt(Date.now() + 1000);
  await b.evaluate(() => { setTimeout(() => { throw new Error('另一页的错'); }, 30); });
  await a.evaluate(() => { window.__at = null; setTimeout(() => { window.__at = 'ran'; }, 30); });
  await assert.rejects(clock.runFor(50), /另一页的错/);
  assert.equal(await a.evaluate(() => window.__at), 'ran');
});

test('a paused clock holds the page\'s time: a timer due in 2 s waits out 3 real seconds and fires in the step that reaches it', { skip }, async (t) => {
  const k4 = await fixture(t, { browser: true });
  const page = await blankPage(k4);
  const clock = await k4.installClock(page);
  await clock.pause();
  await page.evaluate(() => { window.__t0 = Date.now(); window.__at = null; setTimeout(() => { window.__at = Date.now() - window.__t0; }, 2000); });
  // Real time, as a busy machine spends it between two steps.
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(await page.evaluate(() => window.__at), null, 'real time moved the page\'s timer');
  await clock.runFor(1999);
  assert.equal(await page.evaluate(() => window.__at), null);
  await clock.runFor(1);
  assert.equal(await page.evaluate(() => window.__at), 2000, 'fired at its own time on the page clock');
});

test('what a test started is stopped last-first, every part even when one stop fails, a failed start stops what came before it, and nothing started is left running', async () => {
  const order = [];
  const f = new Fixture();
  f.defer(() => { order.push('host'); });
  f.own({ stop: async () => { order.push('double'); throw new Error('替身停不下来'); } });
  f.own({ close: async () => { order.push('browser'); } });
  await assert.rejects(f.stop(), /替身停不下来/);
  assert.deepEqual(order, ['browser', 'double', 'host']);
  await f.stop(); // nothing twice

  order.length = 0;
  const g = new Fixture();
  g.defer(() => { order.push('host'); });
  await assert.rejects(g.double(async () => { throw new Error('替身没报到'); }), /替身没报到/);
  await g.stop();
  assert.deepEqual(order, ['host']);

  // A start still under way when a sibling's failure ends the fixture is waited for and
  // stopped; one handed over after the end is stopped at once.
  order.length = 0;
  const h = new Fixture();
  const slow = h.double(() => new Promise((resolve) => setTimeout(() => resolve({ stop: () => { order.push('slow'); } }), 100)));
  await assert.rejects(h.double(async () => { throw new Error('主机没报到'); }), /主机没报到/);
  await h.stop();
  assert.deepEqual(order, ['slow']);
  await slow;
  h.own({ close: () => { order.push('late'); } });
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(order, ['slow', 'late']);
});

test('what cases share is made once for whoever asks first, also when they ask together; a failed make is made again; it stops at the end', async () => {
  const f = new Fixture();
  const made = [];
  const stopped = [];
  const make = (n) => async () => { made.push(n); await new Promise((r) => setTimeout(r, 10)); return f.owned({ n, stop: () => { stopped.push(n); } }); };
  const [a, b] = await Promise.all([f.shared('page', make(1)), f.shared('page', make(2))]);
  assert.equal(a, b, 'two cases asking at once got two pages');
  assert.equal(await f.shared('page', make(3)), a);
  assert.deepEqual(made, [1]);
  await assert.rejects(f.shared('other', async () => { made.push('bad'); throw new Error('页面没启动'); }), /页面没启动/);
  assert.equal((await f.shared('other', make(4))).n, 4, 'the case after a failed start got the failure again');
  await f.stop();
  assert.deepEqual(made, [1, 'bad', 4]);
  assert.deepEqual(stopped, [4, 1]);
});

// The tests' browsers leave a body past the bound out of the DevTools events (page-host.mjs
// boundPostData, set inside Playwright): where a Playwright no longer lets it be set, every
// image and file a page posts is copied into the test's process again, and this says so.
test('a request\'s event keeps a command\'s JSON and leaves out a body past the bound', { skip }, async (t) => {
  const k4 = await fixture(t, { browser: true });
  const page = await blankPage(k4);
  // Nothing listens on the discard port: each fetch is refused once its request went out.
  const small = page.waitForRequest('http://127.0.0.1:9/command');
  const large = page.waitForRequest('http://127.0.0.1:9/image');
  await page.evaluate(async (n) => {
    const post = (url, body) => fetch(url, { method: 'POST', body }).catch(() => {});
    await post('http://127.0.0.1:9/command', JSON.stringify({ docId: 'd1' }));
    await post('http://127.0.0.1:9/image', 'x'.repeat(n));
  }, POST_DATA_LIMIT + 1);
  assert.equal((await small).postData(), '{"docId":"d1"}');
  assert.equal((await large).postData(), null, 'a body past the bound reached the test\'s process');
});

test('a main page started on the seeded preset store finds every part with its stored hit map: no mask is decoded again and nothing is written back', { skip }, async (t) => {
  const k4 = await fixture(t, { host: true, browser: true });
  // Counts what the page decodes and which stores it writes, from its first line (the seed's
  // own writes are those of the version change that creates the store).
  const init = `(() => {
    window.__k4Decoded = 0; window.__k4Written = [];
    const decode = window.createImageBitmap;
    window.createImageBitmap = function (...a) { window.__k4Decoded++; return decode.apply(this, a); };
    const put = IDBObjectStore.prototype.put;
    IDBObjectStore.prototype.put = function (...a) { if (this.transaction.mode !== 'versionchange') window.__k4Written.push(this.name); return put.apply(this, a); };
  })();`;
  const page = await k4.openPage('/ui.html', { init });
  // How soon the store is ready is the machine's speed: the wait goes on to the file's limit.
  await page.waitForFunction(() => window.PRESETS && window.PRESETS.mem.ready, null, { timeout: patience() });
  const seen = await page.evaluate(() => ({
    parts: PRESETS.mem.assets.length,
    withMap: PRESETS.mem.assets.filter((a) => a._hit && a._hit.data instanceof Uint8Array && a._hitKey).length,
    decoded: window.__k4Decoded,
    assetsWritten: window.__k4Written.filter((n) => n === 'assets').length,
  }));
  assert.ok(seen.parts > 1, JSON.stringify(seen));
  assert.deepEqual(seen, { parts: seen.parts, withMap: seen.parts, decoded: 0, assetsWritten: 0 });
});

// A click on a button a full-page layer covers retries until its time-out: late in a file that
// time-out must be what is left then, or the click runs on past the file's limit and the file is
// killed without a word of where it stood.
test('an action begun late waits only as long as is left until the deadline, not a length fixed when its context was made', { skip, timeout: testLimit() }, async (t) => {
  const k4 = await fixture(t, { browser: true });
  let left = 3600 * 1000;
  // The browser's own newContext, without the fixture's deadline.
  const context = patient(await Object.getPrototypeOf(k4.browser).newContext.call(k4.browser), () => left);
  t.after(() => context.close());
  const page = await context.newPage();
  await page.setContent('<button>起名</button><div style="position:fixed;inset:0;background:#0008"></div>');
  left = 1500;
  // Longer than one setting of the default: timers run in the order they fall due.
  await new Promise((r) => setTimeout(r, 400));
  await assert.rejects(page.click('button'), (e) => /Timeout 1500ms exceeded/.test(e.message) && /intercepts pointer events/.test(e.message));
});

// node:test counts each test's time-out from its own start, so past a file's first test it lies
// beyond the runner's limit: a call Playwright does not bound (an evaluate that never settles)
// had the file killed with nothing said. A file of two cases, the second stuck so, run on a
// limit of 20 s (its tests' deadline 15 s after it loads).
test('a call that never settles ends at the file\'s deadline: the running test is named and fails at its own line, and the file reports', { skip, timeout: testLimit() }, async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-watchdog-'));
  try {
    const { status, out, lineOf } = await runTestFile(path.join(dir, 'stuck.test.mjs'), [
      'let page;',
      "const k4 = fileFixture({ browser: true }, async (f) => { page = await (await f.browser.newContext()).newPage(); });",
      "test('first', { timeout: testLimit() }, async () => { await page.evaluate(() => 1); });",
      "test('never settles', { timeout: testLimit() }, async () => {",
      '  await page.evaluate(() => new Promise(() => {}));',
      '});',
    ], { limit: 20 });
    assert.notEqual(status, 0, out);
    assert.match(out, /the file's time is up in the test "never settles"/, out);
    assert.match(out, /ok 1 - first/, out);
    // The stuck call fails where it stands, not as a time-out of the test.
    assert.match(out, new RegExp(`not ok 2 - never settles[\\s\\S]*has been closed[\\s\\S]*stuck\\.test\\.mjs:${lineOf('new Promise(() => {})')}:`), out);
    assert.doesNotMatch(out, /test timed out/, out);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// The processes of the real program whose HOME lies in `dir`, as "pid HOME".
function programsIn(dir) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] !== programExe) continue;
      const home = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').find((v) => v.startsWith('HOME='));
      if (home && home.startsWith(`HOME=${dir}${path.sep}`)) found.push(`${pid} ${home.slice(5)}`);
    } catch { /* ended meanwhile, or not ours */ }
  }
  return found;
}

// A program is the fixture's from the moment it is spawned: a start whose steered page never
// answers failed before the test had the program in hand, and ended so, the program stayed up on
// a HOME already removed, its bridge on the fixed port the next test's program needed. A test
// stopped at the file's deadline never reaches a `finally` of its own. A file of two cases on a
// limit of 50 s (its waits' deadline 25 s after it loads, its tests' 37.5 s), its temporary
// folders in a folder of their own.
test('a program whose page never came up, and one a test stuck on at the deadline, are ended and reaped and their HOMEs removed', { skip: skip || programSkip, timeout: testLimit() }, async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-program-ends-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // A file whose program is left running never ends: its output keeps the file alive.
  const run = await runTestFile(path.join(dir, 'ends.test.mjs'), [
    // Steps that end the steering script before it asks for its first step: the page boots, and
    // never answers.
    "const BROKEN = \"x: 1 }; throw new Error('steering broken'); ({\";",
    "test('never up', { timeout: testLimit() }, async (t) => { await fixture(t, { home: 'k4-never-up-', program: { steps: BROKEN } }); });",
    "test('stuck', { timeout: testLimit() }, async (t) => {",
    "  const app = (await fixture(t, { home: 'k4-stuck-' })).startProgram();",
    // Waits for the program's end, which its user would bring: here it never comes.
    '  await app.exited;',
    "  assert.ok(app.lines.includes('closed by its user'), 'the program ended without its user');",
    '});',
  ], { limit: 50, env: { TMPDIR: dir }, bound: 80000 });
  const { status, out } = run;
  const left = programsIn(dir);
  const homes = readdirSync(dir).filter((n) => n.startsWith('k4-never-up-') || n.startsWith('k4-stuck-'));
  await run.end();
  for (const line of programsIn(dir)) { try { process.kill(Number(line.split(' ')[0]), 'SIGKILL'); } catch { /* gone */ } }
  assert.deepEqual(left, [], `the program was left running after its test:\n${out}`);
  assert.deepEqual(homes, [], `the program's HOME was left behind:\n${out}`);
  assert.notEqual(status, 'still running', out);
  assert.notEqual(status, 0, out);
  assert.match(out, /not ok 1 - never up[\s\S]*the main page is up/, out);
  assert.match(out, /the file's time is up in the test "stuck"/, out);
  // The stuck wait ends with the program's end, and the test fails at its own line after it,
  // not as a time-out.
  assert.match(out, new RegExp(`not ok 2 - stuck[\\s\\S]*the program ended without its user[\\s\\S]*ends\\.test\\.mjs:${run.lineOf('closed by its user')}:`), out);
  assert.doesNotMatch(out, /test timed out/, out);
});
