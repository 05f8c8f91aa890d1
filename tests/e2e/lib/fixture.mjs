// One way for a Chromium or program test to get what it runs against: the page host, the
// browser, its pages and contexts, the plug-in (the program's own or the double), the online
// doubles, the display, the page clock and the machine's Photoshop lock. Each is started when
// the test asks for it and stopped in the reverse order, also when the test failed, so a change
// to how one of them starts is one change here and never a block of set-up copied into every file.
//
// For a whole file (started in `before`, stopped in `after`):
//   let page, clock;
//   const k4 = fileFixture({ host: true, page: { query: { 'ui-test': '1' }, boot: true }, clock: true },
//     (k4) => { ({ page, clock } = k4); });
//   test('…', async () => { await clock.runFor(400); … });
// For one test (stopped by the test's own `after`):
//   test('…', async (t) => { const k4 = await fixture(t, { host: { link: true } }); const d = k4.plugin({…}); … });
// The real program on a steered main page (steer-program.mjs), in a temporary HOME:
//   const { program: app, steer } = await fixture(t, { home: 'k4-…-', program: { steps } });
//
// The page clock is only reached through the fixture (`clock: true`, `k4.installClock(page or
// context)`, `k4.clockOf(...)`): a timer callback that throws on it fails the clock step that ran
// it (or the next step and the test's end, for one run on real time), with the page's own message
// and stack. tests/ui/e2e-setup.test.mjs keeps test files from going round it.
import { before, after, beforeEach, afterEach } from 'node:test';
import { existsSync } from 'node:fs';
import path from 'node:path';
import {
  buildDir, chromiumExe, tempHome, startPageHost, launchChromium, openPage, mainPageContext,
} from './page-host.mjs';
import { startLinkPageHost, startPluginDouble } from './link-bridge.mjs';
import { startUxpPlugin } from './uxp-plugin.mjs';
import { holdPhotoshopLock } from './photoshop-lock.mjs';
import { launchKitBrowser } from './kit-static.mjs';
import { patience, testLimit } from './patience.mjs';
import { programExe, programSkip, startProgram, startSteering, steerMainPage, steeredUp } from './steer-program.mjs';

export const pageHostExe = path.join(buildDir, 'k4-page-host');
// Why a page test cannot run here, or false.
export const pageSkip = !existsSync(pageHostExe) || !existsSync(chromiumExe) ? 'k4-page-host or Chromium missing' : false;
// Why a test of the real program cannot run here, or false (steer-program.mjs).
export { programExe, programSkip };

// Playwright's clock catches what a timer's callback throws: on real time it only logs it to the
// page's console, and in runFor/fastForward it rethrows only the first, after every later timer
// ran. Each callback is guarded instead: its error is reported as the page would have reported
// it (reportError, so the page's own error handling and "pageerror" hear of it) and kept in a
// list the fixture reads after every clock step, in the current document and every later one.
const TIMER_GUARD = `(() => {
  if (window.__k4TimerErrors) return;
  const seen = window.__k4TimerErrors = [];
  const guard = (fn) => (typeof fn !== 'function' ? fn : function (...args) {
    try { return fn.apply(this, args); } catch (e) {
      seen.push({ message: String(e && e.message !== undefined ? e.message : e), stack: String((e && e.stack) || '') });
      reportError(e);
    }
  });
  for (const name of ['setTimeout', 'setInterval', 'requestAnimationFrame', 'requestIdleCallback']) {
    const own = window[name];
    if (typeof own === 'function') window[name] = function (fn, ...rest) { return own.call(this, guard(fn), ...rest); };
  }
})();`;

const TAKE_TIMER_ERRORS = () => (window.__k4TimerErrors ? window.__k4TimerErrors.splice(0) : []);

// A page or frame that is closing or navigating has no list to read: what its old document kept
// is gone with it, and the next document starts a list of its own.
const gone = (e) => /Target page, context or browser has been closed|Execution context was destroyed|has been closed|navigation|Frame was detached/i.test(String(e && e.message));

export class TimerError extends Error {
  constructor(step, errors) {
    const first = errors[0];
    super(`页面计时器在 ${step} 里抛出了错误：${first.message}${errors.length > 1 ? `（另有 ${errors.length - 1} 个）` : ''}\n${first.stack}`);
    this.name = 'TimerError';
    this.errors = errors;
  }
}

// Playwright's clock of one page or of a whole context (every page in it), with every step
// checked for a timer that threw.
export class PageClock {
  constructor(target) { this.target = target; }

  static async install(target, options) {
    const clock = new PageClock(target);
    await target.clock.install(options);
    await target.addInitScript({ content: TIMER_GUARD });
    for (const frame of clock.frames()) await frame.evaluate(TIMER_GUARD).catch((e) => { if (!gone(e)) throw e; });
    return clock;
  }

  pages() { return typeof this.target.pages === 'function' ? this.target.pages() : [this.target]; }

  // Every frame of every page: the guard's start script runs in each frame (a page's iframes,
  // such as the tutorial's copy of the main page), and each keeps its own list.
  frames() { return this.pages().filter((page) => !page.isClosed()).flatMap((page) => page.frames()); }

  // Throws the errors page timers threw since the last look, in any frame.
  async check(step = 'the clock') {
    const errors = [];
    for (const frame of this.frames()) {
      if (frame.isDetached()) continue;
      errors.push(...await frame.evaluate(TAKE_TIMER_ERRORS).catch((e) => { if (gone(e)) return []; throw e; }));
    }
    if (errors.length) throw new TimerError(step, errors);
  }

  async step(name, run) {
    // What threw before this step (a timer on real time) is not this step's.
    await this.check(`${name} 之前`);
    const value = await run();
    await this.check(name);
    return value;
  }

  runFor(ms) { return this.step(`runFor(${ms})`, () => this.target.clock.runFor(ms)); }
  fastForward(ms) { return this.step(`fastForward(${ms})`, () => this.target.clock.fastForward(ms)); }
  // `times` jumps of `ms`, one after another: each due timer gets a call per jump, as with
  // fastForward, but the frames are looked at for timer errors once before and once after the
  // run, not around each jump. 600 ticks of a 2 s poll took three round trips to every frame
  // per tick before.
  fastForwardTimes(ms, times) {
    return this.step(`fastForward(${ms}) × ${times}`, async () => { for (let i = 0; i < times; i++) await this.target.clock.fastForward(ms); });
  }
  pauseAt(time) { return this.step('pauseAt', () => this.target.clock.pauseAt(time)); }
  resume() { return this.step('resume', () => this.target.clock.resume()); }
  setSystemTime(time) { return this.step('setSystemTime', () => this.target.clock.setSystemTime(time)); }
  setFixedTime(time) { return this.step('setFixedTime', () => this.target.clock.setFixedTime(time)); }

  // Stops the page's time: from here its timers run only in the clock steps. A clock left
  // running moves on with real time between two steps, so a check made one second before a
  // timer is due found it fired on a busy machine, where the step reached the page late. The
  // pause lies a minute ahead of the page's time, since Playwright cannot pause in the past and
  // the page's time goes on until the step reaches it; the timers due in that minute run first.
  async pause() {
    const now = await this.pages()[0].evaluate(() => Date.now());
    return this.pauseAt(now + 60000);
  }

  // Runs the timers `ms` ahead and leaves the wall clock where it was: what the page compares
  // with times from outside (the bridge's stamp of the plug-in's last poll, a file's change
  // time) stays in step, while a poll or a time-out comes at once.
  skipTimers(ms) {
    return this.step(`skipTimers(${ms})`, async () => {
      const page = this.pages()[0];
      await this.target.clock.setSystemTime((await page.evaluate(() => Date.now())) - ms);
      await this.target.clock.fastForward(ms);
    });
  }
}

// Plays a page's CSS transitions and animations, and the Web Animations its scripts start,
// `rate` times as fast, in every frame of the page and in every document it loads later: a
// screen looked at only once its motion has ended (a card's 340 ms slide, a panel's fade) gets
// there in a few frames instead of twenty, and each frame between is style, layout, paint and
// composite that nothing reads. Where the motion ends is unchanged. Timers keep their time (a
// page's waits are its clock's), so a script that waits out a motion by a timer waits as long
// as before; an endless animation (a spinner) only turns faster.
export async function quickMotion(page, rate = 10) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Animation.setPlaybackRate', { playbackRate: rate });
  return cdp;
}

// The end of the file's time. node:test counts a test's time-out from the test's own start, so
// for every test after a file's first it falls after run-e2e's limit, and a call that never
// settles (a `page.evaluate` whose promise never ends; Playwright bounds only its actions) would
// have the file killed without a word of where it stood. So once the tests' deadline has come,
// the test running then is named and every fixture still up is stopped: what waits on its
// browser or host fails at its own line, and the file ends with its report.
const live = new Set();
let running = null;
let watchdog = null;
function watchTheFilesTime() {
  if (watchdog) return;
  watchdog = setTimeout(() => {
    process.stderr.write(`[e2e] the file's time is up ${running === null ? 'between tests' : `in the test "${running}"`}: stopping its programs, browsers, hosts and doubles\n`);
    for (const f of live) f.stop().catch(() => {});
  }, testLimit());
  watchdog.unref();
}

// What one test or one file has started, stopped last-first.
export class Fixture {
  constructor(options = {}) {
    this.options = options;
    this.stops = [];
    this.clocks = [];
    this.pending = new Set();
    this.sharedMade = new Map();
    this.ended = false;
    this.host = null;
    this.browser = null;
    this.context = null;
    this.page = null;
    this.clock = null;
    this.home = null;
    this.program = null;
    this.steer = null;
    this.stopping = null;
    live.add(this);
    watchTheFilesTime();
  }

  // `stop` runs at the end, before whatever was started earlier is stopped. Once the end has
  // run, it runs at once: a start still under way when a sibling start failed (a browser
  // launched beside a host that never reported) ends after the fixture did, and left running
  // it kept the file's process alive until the runner's limit.
  defer(stop) {
    if (this.ended) Promise.resolve().then(stop).catch(() => {});
    else this.stops.push(stop);
  }

  // Keeps something with a stop() (or close()) to stop at the end; returns it.
  own(thing) {
    if (thing) this.defer(() => (typeof thing.stop === 'function' ? thing.stop() : thing.close()));
    return thing;
  }

  // What `start` (a promise of something with a stop() or close()) gives, kept to stop at the end;
  // the end waits for it while it is under way.
  async owned(start) {
    const p = Promise.resolve(start);
    this.pending.add(p);
    try { return this.own(await p); } finally { this.pending.delete(p); }
  }

  // Starts what `options` asks for: {home, host, browser, context, page, clock, program}.
  async start() {
    const o = this.options;
    if (o.home) this.home = this.tempHome(typeof o.home === 'string' ? o.home : undefined);
    if (o.program) this.program = await this.startSteered(o.program === true ? {} : o.program);
    if (o.host) this.host = await this.startHost(o.host === true ? {} : o.host);
    if (o.browser || o.context || o.page) this.browser = await this.launchBrowser(o.browser === true ? {} : o.browser);
    if (o.context) this.context = await this.mainContext(o.context === true ? {} : o.context);
    if (o.page) {
      const p = o.page === true ? {} : o.page;
      this.page = await this.openPage(p.path || '/ui.html', { clock: o.clock, ...p });
      if (o.clock) this.clock = this.page.k4Clock;
    } else if (o.clock && this.context) {
      this.clock = await this.installClock(this.context, o.clock === true ? undefined : o.clock);
    }
    return this;
  }

  // A fresh HOME with its own XDG folders, removed at the end.
  tempHome(prefix) {
    const home = tempHome(prefix);
    this.defer(() => (home.programRan ? home.removeOnceFree() : home.remove()));
    return home;
  }

  // The page host: with `link` it also runs the link bridge on the plug-in's fixed port
  // (startLinkPageHost: `env`, `args`); otherwise startPageHost's `port`, `env`, `exe`, `args`,
  // with `home` (a tempHome) for a HOME the test looks into, or `this.home` when the fixture has one.
  // The first host and browser a fixture starts are the ones its pages open on by default.
  async startHost({ link = false, home, ...rest } = {}) {
    const own = home || (rest.env ? null : this.home);
    const host = await this.owned(link ? startLinkPageHost(rest) : startPageHost(own ? { ...rest, env: own.env } : rest));
    if (!this.host) this.host = host;
    return host;
  }

  async launchBrowser(options = {}) {
    const browser = await this.owned(launchChromium(options));
    if (!this.browser) this.browser = browser;
    return browser;
  }

  // openPage's page (its context is the page's own), on this fixture's host and browser unless
  // given; with `clock` (true, or Playwright's install options) the page runs on the clock from
  // its first line and `page.k4Clock` is its clock. `viewport` sizes its context.
  async openPage(pagePath = '/ui.html', { host = this.host, browser = this.browser, clock = false, boot = false, ...rest } = {}) {
    const page = await openPage(browser, host, pagePath, { ...rest, beforeLoad: clock ? async (p) => { p.k4Clock = await this.installClock(p, clock === true ? undefined : clock); } : undefined });
    // How soon a page boots is the machine's speed: the wait goes on to the file's limit.
    if (boot) await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
    return page;
  }

  // A browser on pages made of the real ui-pure scripts with no back end (kit-static).
  kitBrowser() { return this.owned(launchKitBrowser()); }

  // mainPageContext's context for the main page.
  async mainContext(options = {}) {
    const { host = this.host, browser = this.browser, ...rest } = options;
    return mainPageContext(browser, host, rest);
  }

  // Playwright's clock on a page or a context; its timer errors are looked at after every
  // step and once more at the end.
  async installClock(target, options) {
    const clock = await PageClock.install(target, options);
    this.clocks.push(clock);
    return clock;
  }

  // The clock of a page or context that installClock gave one.
  clockOf(target) {
    const clock = this.clocks.find((c) => c.target === target);
    if (!clock) throw new Error('这个页面没有装上测试时钟');
    return clock;
  }

  // The plug-in double (startPluginDouble's options), stopped at the end.
  plugin(options) { return this.own(startPluginDouble(options)); }

  // The program's own plug-in in the UXP harness (startUxpPlugin's options), stopped at the end.
  uxpPlugin(options) { return this.own(startUxpPlugin(options)); }

  // The machine's Photoshop lock (photoshop-lock.mjs), held to the end: for a test that needs no
  // Photoshop running anywhere on the machine, or runs a stand-in by that name.
  photoshopLock() { return this.owned(holdPhotoshopLock()); }

  // A child process (the program, a window standing in for another program, a peer of the
  // test's own), ended at the end and reaped: asked by `signal`, killed when it has not ended
  // `grace` ms later, and waited for either way. A process left behind holds what the next test
  // needs (the bridge's fixed port, the display's focus, the same HOME), and one still ending
  // when its HOME is removed writes into a folder that is gone.
  child(proc, { signal = 'SIGTERM', grace = 5000 } = {}) {
    const over = () => proc.exitCode !== null || proc.signalCode !== null;
    const exited = new Promise((resolve) => {
      if (over() || proc.pid === undefined) resolve();
      proc.once('exit', () => resolve());
      proc.once('error', () => { if (proc.pid === undefined) resolve(); });
    });
    this.defer(async () => {
      if (!over() && proc.pid !== undefined) {
        proc.kill(signal);
        let timer = null;
        await Promise.race([exited, new Promise((r) => { timer = setTimeout(r, grace); })]);
        clearTimeout(timer);
        if (!over()) {
          proc.kill('SIGKILL');
          await exited;
        }
      }
      // The web view's helper processes hold the program's output open a while after it
      // ended, and an open pipe keeps the file's process alive.
      for (const s of [proc.stdin, proc.stdout, proc.stderr]) if (s) s.destroy();
    });
    return proc;
  }

  // The real program (steer-program.mjs's startProgram: {proc, lines, out, err, exited, ended})
  // on `home` (a tempHome; the fixture's own, or one of its own made here) or on `env`, with
  // `args`; ended at the end as a desktop ends it (SIGTERM, so its exit actions run), killed
  // when it has not ended in `grace` ms.
  startProgram({ home, env, args = [], grace } = {}) {
    let on = env;
    if (!on) {
      const own = this.programHome(home);
      own.programRan = true;
      on = own.env;
    }
    const app = startProgram(on, args);
    this.child(app.proc, { grace });
    return app;
  }

  // A steering server for a page of the program (steer-program.mjs), closed at the end.
  steering() { return this.own(startSteering()); }

  // The program with its main page steered (`steps`: the file's own steps), up once that page
  // answers; `app.steer` is its steering. The program is the fixture's from its first moment:
  // one whose page never came up is ended all the same.
  async startSteered({ home, steps = '', grace } = {}) {
    const own = this.programHome(home);
    const steer = this.steering();
    if (!this.steer) this.steer = steer;
    // The workspace copy of the main page is made by a first start of the back end on the HOME.
    const first = new Fixture();
    try { await first.startHost({ home: own }); } finally { await first.stop(); }
    steerMainPage(own, await steer.listening, steps);
    const app = this.startProgram({ home: own, grace });
    app.steer = steer;
    await steeredUp(app, steer);
    return app;
  }

  programHome(home) {
    if (home) return home;
    if (!this.home) this.home = this.tempHome('k4-program-');
    return this.home;
  }

  // Any other double or peer: `await k4.double(startOnlineService, ['--dev'])` starts it with
  // those arguments and stops it at the end.
  double(start, ...args) { return this.owned(start(...args)); }

  // What several cases of a file share (a booted page that each of them leaves as it found
  // it): made by `make` for whichever case asks first, so no case depends on another having
  // run, and the same promise for every later one. What `make` starts it keeps with own() or
  // owned(), so it stops at the end. A make that failed is made again by the next case.
  shared(name, make) {
    let made = this.sharedMade.get(name);
    if (!made) {
      made = Promise.resolve().then(make);
      made.catch(() => { if (this.sharedMade.get(name) === made) this.sharedMade.delete(name); });
      this.sharedMade.set(name, made);
    }
    return made;
  }

  // Stops everything, last-first; a clock whose timers threw fails the end after all is stopped.
  // A stop asked for while one is under way (the test's own end meeting the watchdog's) is that
  // one: run side by side, the second took the HOME away while the first still waited for the
  // program on it to end.
  stop() {
    if (!this.stopping) this.stopping = this.stopAll().finally(() => { this.stopping = null; });
    return this.stopping;
  }

  async stopAll() {
    while (this.pending.size) await Promise.allSettled([...this.pending]);
    const failures = [];
    for (const clock of this.clocks.splice(0).reverse()) {
      try { await clock.check('测试结束前'); } catch (e) { failures.push(e); }
    }
    while (this.stops.length) {
      const stop = this.stops.pop();
      try { await stop(); } catch (e) { failures.push(e); }
    }
    this.ended = true;
    live.delete(this);
    if (failures.length === 1) throw failures[0];
    if (failures.length) throw new AggregateError(failures, failures.map((e) => e.message).join('\n'));
  }
}

// The fixture of one test: started now, stopped by the test's own `after`, pass or fail.
export async function fixture(t, options = {}) {
  const f = new Fixture(options);
  running = t.name;
  t.after(() => { if (running === t.name) running = null; return f.stop(); });
  return f.start();
}

// The fixture of a whole file: started in the file's `before` (not at all with `skip`), then
// `setup(k4)` for what the file does before its first test; stopped in its `after`. Node 20 runs
// a file's `before` hooks side by side, not one after another, so what needs the fixture
// started goes in `setup`, never in a `before` of the file's own.
export function fileFixture(options = {}, setup = null) {
  const f = new Fixture(options);
  before(async () => {
    if (options.skip) return;
    await f.start();
    if (setup) await setup(f);
  });
  beforeEach((t) => { running = t.name; });
  afterEach(() => { running = null; });
  after(() => f.stop());
  return f;
}
