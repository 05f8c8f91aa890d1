// The tutorial launcher on the real main page (k4-page-host, Chromium, the online-service double
// for the sign-in): with the terms accepted, setup finished and the user signed in it opens the
// tutorial window once per run of the program while a chapter is pending; never with every
// chapter seen; it gives up after 600 ticks of not being ready; a failed open is reported.
// The page is loaded without "ui-test", which keeps the launcher quiet in every other file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { pageApiScript, buildDir, repoRoot } from './lib/page-host.mjs';
import { fileFixture, fixture } from './lib/fixture.mjs';
import { startOnlineService } from './lib/online-doubles.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
const DEVICE = 'dev-launch';
const settingsKey = 'lumivander.a-anonymous~d-' + DEVICE + '~p-default.k4.settings.v1';
// Setup counts as done once the onboarding guide of the current version was finished.
const GUIDE_VERSION = Number(/GUIDE_VERSION = (\d+)/.exec(readFileSync(path.join(repoRoot, 'ui-pure', 'setup', 'onboarding-core.js'), 'utf8'))[1]);

let service, browser;
const k4 = fileFixture({ skip }, async () => {
  service = await k4.double(startOnlineService);
  await service.control('accounts', { email: 'ana@k4.test', password: 'pw-ana', id: 'acc-ana' });
  browser = await k4.launchBrowser();
});

// A machine where the terms are accepted and setup is finished; `progress` is the tutorial record.
function seed(progress) {
  const now = new Date().toISOString();
  const s = {
    'lumivander.device-id.v1': DEVICE,
    'lumivander.k4.first-use-consent.v1': 'accepted',
    'lumivander.k4.setup.local.v1': { finishedAt: now, guideVersion: GUIDE_VERSION, guideFinishedAt: now, photoshopPath: '', autoLaunch: false },
    [settingsKey]: { connectionsVersion: 1, provider: 'aji', backendUrl: service.base, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true },
  };
  if (progress) s['lumivander.k4.tutorial.progress.v1'] = progress;
  return s;
}

// One browser context is one run of the program: its session storage lives as long as it.
async function openRun(host, { progress, clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 1000 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  await context.addInitScript({
    content: `(() => {
      if (localStorage.getItem('__e2e_seeded')) return;
      localStorage.setItem('__e2e_seeded', '1');
      for (const [k, v] of Object.entries(${JSON.stringify(seed(progress))})) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
    })();`,
  });
  const page = await context.newPage();
  page.opens = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/ipc/tutorial_open') page.opens.push(r.postData()); });
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  // The launcher's ticks run on the page's clock when the test is to count them.
  if (clock) page.k4Clock = await k4.installClock(page);
  page.load = async () => {
    await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main`);
    await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && !!window.K4Backend && !!window.K4TutorialLauncher, null, { timeout: patience() });
  };
  await page.load();
  return { context, page };
}

async function signIn(page) {
  const id = await page.evaluate(async () => (await K4Backend.captchaChallenge()).id);
  const answer = (await service.control('captchas'))[id];
  return page.evaluate(([i, a]) => K4Backend.login('ana@k4.test', 'pw-ana', i, a, false).then((s) => s.signedIn), [id, answer]);
}
const stopped = (page) => page.waitForFunction(() => K4TutorialLauncher._auto.stopped === true, null, { timeout: patience() });
const allDone = (page) => page.evaluate(() => ({ done: Object.fromEntries(K4Tutorial.chapters.map((c) => [c.id, c.version])) }));

test('ready with a chapter pending: the tutorial opens once in a run, not again after a reload', { skip, timeout: testLimit() }, async (t) => {
  const own = await fixture(t);
  const host = await own.startHost({ exe, home: own.tempHome('k4-launch-') });
  try {
    const { context, page } = await openRun(host);
    assert.ok(await page.evaluate(() => K4FirstRun.isComplete() && !K4Setup.isRequired()), 'terms and setup seeded as done');
    assert.deepEqual(page.opens, [], 'nothing opens before the user is signed in');
    assert.equal(await signIn(page), true);
    await stopped(page);
    await page.waitForFunction(() => sessionStorage.getItem('lumivander.k4.tutorial.autoShown') === '1');
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(page.opens.map((b) => JSON.parse(b)), [{ chapter: '' }], 'the start cover, once');
    assert.equal(await page.evaluate(() => document.querySelector('#errors').textContent.includes('新手教程没打开')), false);

    await page.load();
    assert.equal(await signIn(page), true);
    await stopped(page);
    assert.equal(page.opens.length, 1, 'a reload in the same run opened it again');
    await context.close();

    // The next run opens it again while chapters are pending.
    const next = await openRun(host);
    assert.equal(await signIn(next.page), true);
    await stopped(next.page);
    await next.page.waitForFunction(() => sessionStorage.getItem('lumivander.k4.tutorial.autoShown') === '1');
    assert.equal(next.page.opens.length, 1);
    await next.context.close();
  } finally { await host.stop(); }
});

test('every chapter seen: no open; never ready: it stops asking after 600 ticks', { skip, timeout: testLimit() }, async (t) => {
  const own = await fixture(t);
  const host = await own.startHost({ exe, home: own.tempHome('k4-launch-') });
  try {
    const seen = await openRun(host);
    // Recorded before the user is signed in, so before the launcher first looks.
    await seen.page.evaluate((rec) => localStorage.setItem(K4TutorialLauncher.key, JSON.stringify(rec)), await allDone(seen.page));
    assert.deepEqual(await seen.page.evaluate(() => K4TutorialLauncher.pending().length), 0);
    assert.equal(await signIn(seen.page), true);
    await stopped(seen.page);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(seen.page.opens, []);
    await seen.context.close();

    // Not signed in: the launcher asks every 2 s, 600 times, then no more.
    const { context, page } = await openRun(host, { clock: true });
    await page.k4Clock.pauseAt(Date.now() + 1000);
    const ticks = () => page.evaluate(() => ({ n: K4TutorialLauncher._auto.ticks, stopped: K4TutorialLauncher._auto.stopped, asking: !!K4TutorialLauncher._auto.timer }));
    // Each jump of one period gives the launcher one tick (and the page's quicker timers one
    // call each rather than eight, which keeps 20 minutes of page time short).
    const run = (n) => page.k4Clock.fastForwardTimes(2000, n);
    await run(599 - (await ticks()).n);
    assert.deepEqual(await ticks(), { n: 599, stopped: false, asking: true });
    await run(1);
    assert.deepEqual(await ticks(), { n: 600, stopped: true, asking: false });
    assert.deepEqual(page.opens, []);
    await context.close();
  } finally { await host.stop(); }
});

test('an open the window system refuses is reported as TUTORIAL_OPEN_FAILED', { skip, timeout: testLimit() }, async (t) => {
  const own = await fixture(t);
  const home = own.tempHome('k4-launch-');
  const host = await own.startHost({ exe, env: { ...home.env, K4_FAKE_REFUSE_WINDOWS: 'tutorial' } });
  try {
    const { context, page } = await openRun(host);
    await page.evaluate(() => {
      window.__reports = [];
      const report = ERR.report.bind(ERR);
      ERR.report = (code, o) => { window.__reports.push([code, o && o.message]); return report(code, o); };
    });
    assert.equal(await signIn(page), true);
    await page.waitForFunction(() => window.__reports.some(([c]) => c === 'TUTORIAL_OPEN_FAILED'), null, { timeout: patience() });
    assert.deepEqual(await page.evaluate(() => window.__reports.filter(([c]) => c === 'TUTORIAL_OPEN_FAILED')), [['TUTORIAL_OPEN_FAILED', '窗口系统没有创建窗口']]);
    assert.equal(page.opens.length, 1);
    await page.waitForFunction(() => document.querySelector('#errors').textContent.includes('新手教程没打开'), null, { timeout: patience() });
    await context.close();
  } finally { await host.stop(); }
});
