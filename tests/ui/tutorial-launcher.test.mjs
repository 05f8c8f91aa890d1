// The main window's tutorial launcher over the real chapter list: which chapters are pending,
// the once-per-run opening and its give-up, and how a failed open is told.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, mainPage, closeAllPages, readUi } from './lib/page.mjs';

afterEach(closeAllPages);
const KEY = 'lumivander.k4.tutorial.progress.v1';

// `late`: the page's rest loader as the launcher sees it; `chapters: false` leaves the chapters
// out, as before the rest has run.
function launcherPage({ url = 'http://localhost/ui.html', progress, ready = {}, open, tutorial = false, late, chapters = true } = {}) {
  const timer = { fn: null, cleared: false };
  const opens = [];
  const reports = [];
  const page = makePage({
    url,
    before: (w) => {
      if (tutorial) w.__K4_TUTORIAL__ = true;
      if (late) w.K4LateScripts = late;
      if (progress !== undefined) w.localStorage.setItem(KEY, typeof progress === 'string' ? progress : JSON.stringify(progress));
      // The launcher's tick is driven by hand: no test waits on a clock.
      w.setInterval = (fn) => { timer.fn = fn; return 7; };
      w.clearInterval = (id) => { if (id === 7) timer.cleared = true; };
      const r = Object.assign({ terms: true, setupRequired: false, signedIn: true }, ready);
      w.K4FirstRun = { isComplete: () => r.terms };
      w.K4Setup = { isRequired: () => r.setupRequired };
      w.K4Backend = { state: () => ({ signedIn: r.signedIn }) };
      w.ERR = { report: (code, o) => reports.push([code, o.message]) };
      w.uiwin = { tutorial: { open: open || (async (chapter) => { opens.push(chapter); return { ok: true }; }) } };
    },
    scripts: [...(chapters ? ['setup/tutorial-chapters.js'] : []), 'setup/tutorial-launcher.js'],
  });
  // The launcher starts at the page's content-loaded moment, which jsdom may still have ahead.
  const started = async () => { for (let i = 0; i < 20 && !timer.fn; i++) await new Promise((r) => setTimeout(r, 5)); };
  const tick = async (n = 1) => { await started(); for (let i = 0; i < n && timer.fn && !timer.cleared; i++) await timer.fn(); };
  return Object.assign(page, { timer, opens, reports, tick });
}
const allDone = (w) => Object.fromEntries(w.K4Tutorial.chapters.map((c) => [c.id, c.version]));

test('pending: below its version, skipped or unreadable counts as not seen', () => {
  const probe = launcherPage({ progress: {} }).window;
  const done = allDone(probe);
  const cases = [
    ['nothing recorded', {}, 16],
    ['unreadable record', '{not json', 16],
    ['all done', { done }, 0],
    ['all skipped', { skipped: done, skippedAt: 1 }, 16],
    ['one raised version', { done: Object.assign({}, done, { 'shortcuts-snip': done['shortcuts-snip'] - 1 }) }, 1],
    ['a newer version seen counts as done', { done: Object.assign({}, done, { intro: 99 }) }, 0],
  ];
  for (const [name, progress, want] of cases) {
    const { window: w } = launcherPage({ progress });
    assert.equal(w.K4TutorialLauncher.pending().length, want, name);
  }
  const { window: w } = launcherPage({ progress: '[1,2]' });
  assert.equal(JSON.stringify(w.K4TutorialLauncher.progress()), '{}', 'a record that is no object reads as empty');
});

test('automatic opening: once per run when ready and something is pending, never otherwise', async () => {
  const cases = [
    { name: 'ready and pending', progress: {}, opens: [''] },
    { name: 'all chapters done', progress: 'done', opens: [] },
    { name: 'terms not accepted', progress: {}, ready: { terms: false }, opens: [] },
    { name: 'setup still required', progress: {}, ready: { setupRequired: true }, opens: [] },
    { name: 'not signed in', progress: {}, ready: { signedIn: false }, opens: [] },
    { name: 'page test run', url: 'http://localhost/ui.html?ui-test=1', progress: {}, opens: [] },
  ];
  for (const c of cases) {
    const probe = launcherPage().window;
    const p = launcherPage({ url: c.url, progress: c.progress === 'done' ? { done: allDone(probe) } : c.progress, ready: c.ready });
    await p.tick(3);
    assert.deepEqual(p.opens, c.opens, c.name);
    if (c.opens.length) assert.equal(p.window.sessionStorage.getItem('lumivander.k4.tutorial.autoShown'), '1', c.name);
  }
  // The flag set by this run (or by the onboarding guide) keeps a reloaded page from opening again.
  const again = launcherPage({ progress: {} });
  again.window.sessionStorage.setItem('lumivander.k4.tutorial.autoShown', '1');
  await again.tick(2);
  assert.deepEqual(again.opens, []);
  assert.equal(again.timer.cleared, true);
});

// The chapters come with the main page's rest: a tick before it has run would find none pending
// and stop asking for good.
test('ticks before the page\'s rest has run wait for the chapters, and the first one after opens the tutorial', async () => {
  let pending = true;
  const p = launcherPage({ progress: {}, chapters: false, late: { restPending: () => pending } });
  await p.tick(3);
  assert.deepEqual(p.opens, []);
  assert.equal(p.timer.cleared, false, 'still asking');
  p.run(readUi('setup/tutorial-chapters.js'));
  pending = false;
  await p.tick();
  assert.deepEqual(p.opens, ['']);
  assert.equal(p.window.K4TutorialLauncher._auto.ticks, 1, 'the waiting ticks do not count toward giving up');
});

test('a page that never gets ready stops asking after 600 ticks', async () => {
  const p = launcherPage({ progress: {}, ready: { signedIn: false } });
  await p.tick(599);
  assert.equal(p.timer.cleared, false);
  await p.tick(1);
  assert.equal(p.timer.cleared, true);
  assert.deepEqual(p.opens, []);
});

test('a failed open is reported as TUTORIAL_OPEN_FAILED; open without a tutorial window says so', async () => {
  const cases = [
    [async () => ({ ok: false, error: '窗口系统不可用' }), '窗口系统不可用'],
    [async () => { throw new Error('通道断了'); }, '通道断了'],
    [async () => ({ ok: false }), '教程窗口没打开'],
  ];
  for (const [open, message] of cases) {
    const p = launcherPage({ progress: {}, open });
    await p.tick();
    assert.deepEqual(p.reports, [['TUTORIAL_OPEN_FAILED', message]]);
  }
  const p = launcherPage({ progress: {} });
  p.window.uiwin = {};
  assert.deepEqual(JSON.parse(JSON.stringify(await p.window.K4TutorialLauncher.open('return'))), { ok: false, error: '这一份软件没有教程窗口' });
  const inside = launcherPage({ progress: {}, tutorial: true });
  await inside.tick();
  assert.equal(inside.timer.fn, null, 'the tutorial copy of the page launches nothing');
});

test('the settings chapter\'s help sets the count through the generation card, with no settings field mounted', () => {
  const page = mainPage({ tail: 'window.__batch = () => aiRuntime.batch;' });
  page.window.eval(readUi('setup/tutorial-chapters.js'));
  const step = page.window.K4Tutorial.chapters.find((c) => c.id === 'settings').steps.find((s) => s.task === '张数调到 2');
  const api = { app: page.window, q: () => null, peek: () => ({ batch: page.window.__batch() }) };
  assert.equal(page.document.querySelector('[data-setting="batch"]'), null);
  assert.notEqual(api.peek().batch, 2);
  step.help(api);
  assert.equal(step.check(api), true);
  assert.equal(page.window.__batch(), 2);
});
