// The tutorial window with the real main page in its iframe (k4-page-host, Chromium): start-up,
// the sandbox over a run, the relay to the simulated Photoshop, sample results, the iframe's
// size and the skip path. The online-service double is the user's configured service and must
// see nothing of the tutorial.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir, subscribeEvents } from './lib/page-host.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { startOnlineService } from './lib/online-doubles.mjs';
import { openTutorial, USER_CONSENT_KEY } from './lib/tutorial-scene.mjs';
import { patience } from './lib/patience.mjs';
import { until } from './lib/link-bridge.mjs';
import { ringCut } from './lib/focus-ring.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';

let service, browser, host, home;
const k4 = fileFixture({ skip }, async () => {
  service = await k4.double(startOnlineService);
  home = k4.tempHome('k4-tutorial-');
  host = await k4.startHost({ home });
  browser = await k4.launchBrowser();
});

const seed = () => ({ [USER_CONSENT_KEY]: 'user-accepted-v3', 'lumivander.device-id.v1': 'dev-tut' });

test('start-up: the sample document, the practice account and the tutorial preset; a new user sees the start cover', { skip }, async () => {
  const { page, app, context } = await openTutorial(browser, host, { seed: seed() });
  try {
    const doc = await page.evaluate(() => { const d = K4TutorialRuntime.ps.active(); return [d.name, d.width, d.height]; });
    assert.deepEqual(doc, ['示例照片.psd', 1600, 2000]);
    const inside = await app.evaluate(async () => ({
      tutorial: window.__K4_TUTORIAL__ === true, shell: typeof window.__K4__,
      account: K4Backend.state().account && K4Backend.state().account.display_name,
      provider: window.__K4_QWEN_SETTINGS__().provider, key: window.__K4_QWEN_SETTINGS__().ajiKey,
      preset: (PRESETS.presetById ? PRESETS.presetById('tutorial-face-retouch') : PRESETS.presets().find((p) => p.id === 'tutorial-face-retouch')) || null,
      // The first-run gate and the setup centre read the tutorial copy's own records.
      terms: [K4FirstRun.key, K4FirstRun.isComplete()],
      setup: [K4Setup.isRequired(), K4Setup.state().photoshopPath],
    }));
    assert.deepEqual(inside.terms, ['lumivander.k4.tutorial.first-use-consent.v1', true]);
    assert.deepEqual(inside.setup, [false, 'C:\\教程\\Photoshop.exe']);
    assert.equal(inside.tutorial, true);
    assert.equal(inside.shell, 'undefined', 'the real page in the iframe gets no page API');
    assert.equal(inside.account, '教程学员');
    assert.deepEqual([inside.provider, inside.key], ['aji', 'training-box']);
    assert.equal(inside.preset && inside.preset.title, '教程·修脸');
    const cover = await page.evaluate(() => ({ shown: !document.getElementById('tutCover').hidden, chapters: document.querySelectorAll('#tutCover [data-chapter]').length, title: document.querySelector('.tut-cover-title').textContent }));
    assert.deepEqual(cover, { shown: true, chapters: 16, title: '晴岚画匣 · 新手教程' });
  } finally { await context.close(); }
});

test('sandbox: outside requests are refused, the fake back end answers, storage stays apart', { skip }, async () => {
  const before = (await service.control('requests')).length;
  const { page, app, context } = await openTutorial(browser, host, { seed: seed() });
  try {
    const r = await app.evaluate(async () => {
      const out = {};
      try { await fetch('https://api.example.net/collect'); out.fetch = 'passed'; } catch (e) { out.fetch = e.message; }
      try { new WebSocket('ws://127.0.0.1:9/'); out.ws = 'made'; } catch (e) { out.ws = e.message; }
      const me = await uiwin.http.fetch({ url: 'https://any.host/v1/auth/me', method: 'GET' });
      const miss = await uiwin.http.fetch({ url: 'https://any.host/v1/xyz', method: 'POST' });
      out.me = JSON.parse(me.body).account.display_name;
      out.miss = [miss.status, JSON.parse(miss.body).code];
      localStorage.setItem('lumivander.k4.first-use-consent.v1', 'tutorial-write');
      out.own = (await fetch('../ui.html?tutorial=1').catch(() => ({ status: 0 }))).status;
      return out;
    });
    assert.equal(r.fetch, '教程里不联网：https://api.example.net/collect');
    assert.match(r.ws, /^教程里不联网：/);
    assert.equal(r.me, '教程学员');
    assert.deepEqual(r.miss, [404, 'TUTORIAL_OFFLINE']);
    const seen = await page.evaluate(() => ({ blocked: K4TutorialRuntime.blocked.slice(), miss: K4TutorialRuntime.backendMiss.slice(),
      user: localStorage.getItem('lumivander.k4.first-use-consent.v1'), mapped: localStorage.getItem('lumivander.k4.tutorial.global:lumivander.k4.first-use-consent.v1') }));
    assert.ok(seen.blocked.some((u) => u.startsWith('https://api.example.net/collect')));
    assert.deepEqual(seen.miss.filter((m) => m.path === '/v1/xyz'), [{ method: 'POST', path: '/v1/xyz' }]);
    assert.equal(seen.user, 'user-accepted-v3', "the user's own consent is untouched");
    assert.equal(seen.mapped, 'tutorial-write');
    const denied = await page.evaluate(() => window.__K4__.invoke('cache_list').then(() => 'ran', (e) => e));
    assert.equal(denied, 'TUTORIAL_CALLER_DENIED');
    assert.equal((await service.control('requests')).length, before, 'the online service got nothing');
  } finally { await context.close(); }
});

test('relay: an action waits for the plug-in; refusals and sample results arrive as the page expects', { skip }, async () => {
  const { page, app, context } = await openTutorial(browser, host, { seed: seed() });
  try {
    // The relay works under any lesson; the start cover is put away so the face can be clicked.
    await page.evaluate(() => { document.getElementById('tutCover').hidden = true; });
    const queued = await app.evaluate(() => {
      window.__results = [];
      uiwin.link.onResult((r) => window.__results.push(r));
      return uiwin.link.enqueue('ps.doc.info', {});
    });
    assert.match(queued.requestId, /^tut-link-\d+-\d+$/);
    await page.waitForTimeout(400);
    assert.equal((await app.evaluate(() => window.__results.filter((r) => r.action === 'ps.doc.info').length)), 0, 'no result before the plug-in is open');
    const install = app.evaluate(() => uiwin.photoshop.install()).catch((e) => ({ error: String(e) }));
    await page.waitForSelector('#tutUac:not([hidden])');
    assert.equal(await page.textContent('#tutUac .tut-uac-head'), '用户账户控制');
    await page.click('#tutUacYes');
    assert.equal((await install).ok, true);
    await page.click('#psPluginsMenuBtn');
    await page.click('[data-ps="open-plugin"]');
    await app.waitForFunction(() => window.__results.some((r) => r.action === 'ps.doc.info' && r.success && r.data.name === '示例照片.psd'));

    // A 9-pixel drag of the title does not place the panel; 10 pixels do.
    const title = await page.locator('#psPluginTitle').boundingBox();
    const drag = async (dx, dy) => {
      await page.mouse.move(title.x + 40, title.y + 8);
      await page.mouse.down();
      await page.mouse.move(title.x + 40 + dx, title.y + 8 + dy, { steps: 3 });
      await page.mouse.up();
      return page.evaluate(() => K4TutorialRuntime.plugin.placed);
    };
    assert.equal(await drag(5, 4), false);
    assert.equal(await drag(6, 4), true);

    await page.evaluate(() => K4TutorialRuntime.ps.setSelection({ left: 0, top: 0, right: 3, bottom: 3 }));
    await app.evaluate(() => uiwin.link.enqueue('ps.selection.capture', {}));
    await app.waitForFunction(() => window.__results.some((r) => r.action === 'ps.selection.capture'));
    const refused = await app.evaluate(() => window.__results.find((r) => r.action === 'ps.selection.capture'));
    assert.deepEqual([refused.success, refused.error.code], [false, 'NO_SELECTION']);

    const counts = await app.evaluate(async () => {
      const tiny = document.createElement('canvas'); tiny.width = 40; tiny.height = 30;
      const b64 = tiny.toDataURL('image/png').split(',')[1];
      const many = await uiwin.ai.generate({ batch: 12, inputImageBase64: b64, taskId: 't-many' });
      const one = await uiwin.ai.generate({ inputImageBase64: b64 });
      return [many.results.length, one.results.length, many.ok];
    });
    assert.deepEqual(counts, [8, 1, true]);
  } finally { await context.close(); }
});

test('iframe size follows the window height and free placement fills the window', { skip }, async () => {
  const { page, app, context } = await openTutorial(browser, host, { seed: seed(), viewport: { width: 1800, height: 800 } });
  try {
    const s = await page.evaluate(() => K4TutorialRuntime.iframeScale);
    assert.ok(Math.abs(s - 728 / 1100) < 1e-9, 'scale ' + s);
    await page.setViewportSize({ width: 700, height: 400 });
    assert.equal(await page.evaluate(() => K4TutorialRuntime.iframeScale), 0.45);
    await page.setViewportSize({ width: 2400, height: 1400 });
    assert.equal(await page.evaluate(() => K4TutorialRuntime.iframeScale), 1);
    await app.evaluate(() => K4FreeMode.set(true));
    await app.waitForFunction(() => K4FreeMode.isActive(), null, { timeout: patience() });
    // The window asks the page every 300 ms; how soon it answers is the machine's, not the window's.
    await page.waitForFunction(() => { const r = document.getElementById('app').getBoundingClientRect(); return r.left === 0 && r.top === 0 && r.width === window.innerWidth && r.height === window.innerHeight; }, null, { timeout: patience() });
  } finally { await context.close(); }
});

// The simulated Photoshop's menu bar stands on the window's top line: a ring drawn outside
// 「增效工具」 (the menu a lesson sends the user to) lost its top to the window's edge.
test('the menu bar\'s buttons, reached by Tab, show their focus rings whole', { skip }, async () => {
  const { page, context } = await openTutorial(browser, host, { seed: seed() });
  try {
    await page.evaluate(() => { document.getElementById('tutCover').hidden = true; });
    await page.focus('#tutSkip');
    await page.keyboard.press('Shift+Tab');
    const plugins = await page.evaluate(ringCut);
    await page.keyboard.press('Tab');
    const skipButton = await page.evaluate(ringCut);
    assert.deepEqual([plugins.label, skipButton.label], ['增效工具', '跳过教程']);
    for (const r of [plugins, skipButton]) {
      assert.ok(r.ring > 0, r.label + ' 拿到焦点却没有焦点框');
      assert.deepEqual(r.cut, [], r.label + ' 的焦点框被切掉了');
    }
  } finally { await context.close(); }
});

test('skip: Esc asks, "跳过" marks every chapter skipped and closes with reason skip; the next cover lists them as new', { skip }, async () => {
  const events = subscribeEvents(host, 'main');
  const { page, context } = await openTutorial(browser, host, { seed: seed() });
  try {
    await page.keyboard.press('Escape');
    await page.waitForSelector('#tutConfirm:not([hidden])');
    assert.equal(await page.textContent('.tut-confirm-title'), '要跳过教程吗？');
    await page.click('#tutConfirmYes');
    await page.waitForFunction(() => window.__K4_TUTORIAL_EXIT__ === 'skip');
    await until('the close command', () => context.k4Ipc.length > 0, 5000);
    assert.deepEqual(context.k4Ipc.map((c) => [c.command, c.label, JSON.parse(c.body || '{}')]), [['tutorial_close', 'tutorial', { reason: 'skip' }]]);
    const rec = await page.evaluate(() => JSON.parse(localStorage.getItem('lumivander.k4.tutorial.progress.v1')));
    assert.equal(Object.keys(rec.skipped).length, 16);
    assert.ok(rec.skippedAt > 0);
    await page.evaluate(() => K4TutorialRuntime.showCover('start'));
    const cover = await page.evaluate(() => ({ title: document.querySelector('.tut-cover-title').textContent, fresh: document.querySelectorAll('#tutCover .tut-cover-chapter.new').length, start: document.querySelector('.tut-cover-buttons [data-cover="start"]').textContent }));
    assert.deepEqual(cover, { title: '还有 16 章没看完', fresh: 16, start: '开始（只看没看完的）' });
  } finally { await context.close(); events.close(); }
});

test('framing: an overlap of 0.5 gets the note, 0.6 passes; a demonstration keeps the user\'s clicks off the page', { skip }, async () => {
  const { page, app, context } = await openTutorial(browser, host, { seed: seed() });
  try {
    await page.evaluate(() => K4TutorialRuntime.start('first-image', 1));
    await page.waitForFunction(() => K4TutorialRuntime.current && K4TutorialRuntime.current.step === 1 && document.getElementById('tutLock').hidden);
    assert.equal(await page.isHidden('#tutHelp'), true, 'help waits for its time');
    await page.click('[data-ps-tool="marquee"]');
    // The face box is 544 × 600 document pixels; a same-size box moved by a third of its width
    // overlaps it by 0.5, by a quarter by 0.6.
    const drag = async (shift) => {
      const r = await page.evaluate((d) => K4TutorialRuntime.api.docToScreen({ left: 528 + d, top: 300, width: 544, height: 600 }), shift);
      await page.mouse.move(r.left + 1, r.top + 1);
      await page.mouse.down();
      await page.mouse.move(r.left + r.width - 1, r.top + r.height - 1, { steps: 5 });
      await page.mouse.up();
      return page.evaluate(() => K4TutorialRuntime.api.selectionScore());
    };
    const half = await drag(544 / 3);
    assert.ok(half > 0.45 && half < 0.55, 'score ' + half);
    await page.waitForFunction(() => document.getElementById('tutTask').textContent === '注意：框得不太准：照着黄色虚线框再框一次');
    const more = await drag(136);
    assert.ok(more >= 0.55, 'score ' + more);
    await page.waitForFunction(() => document.getElementById('tutTask').classList.contains('done'));
    // A passed step moves on by itself a second later, and the next one (a "tell") locks the
    // page: the lock is probed once that has happened, or it could lock the page mid-probe.
    await page.waitForFunction(() => K4TutorialRuntime.current && K4TutorialRuntime.current.step === 2);

    // While the page is locked, a real click inside it does nothing; the demonstration's own passes.
    await app.evaluate(() => {
      window.__clicks = 0;
      const b = document.createElement('button');
      b.id = 'lockProbe';
      b.textContent = 'probe';
      Object.assign(b.style, { position: 'fixed', left: '40px', top: '40px', width: '80px', height: '40px', zIndex: 99999 });
      b.addEventListener('click', () => { window.__clicks += 1; });
      document.body.append(b);
      window.__K4_TUTORIAL_LOCKED__ = true;
    });
    await page.evaluate(() => { document.getElementById('tutLock').hidden = true; document.getElementById('tutBubble').hidden = true; });
    await app.click('#lockProbe', { force: true });
    assert.equal(await app.evaluate(() => window.__clicks), 0, 'a user click during a demonstration reached the page');
    await app.evaluate(() => document.getElementById('lockProbe').click());
    assert.equal(await app.evaluate(() => window.__clicks), 1);
    await app.evaluate(() => { window.__K4_TUTORIAL_LOCKED__ = false; });
    await app.click('#lockProbe', { force: true });
    assert.equal(await app.evaluate(() => window.__clicks), 2);
  } finally { await context.close(); }
});

test('help shows 20 s into a step that has it, and never on one without', { skip }, async () => {
  const { page, context } = await openTutorial(browser, host, { seed: seed() });
  try {
    const clock = await k4.installClock(page);
    await page.evaluate(() => K4TutorialRuntime.start('first-image', 1));
    await page.waitForFunction(() => K4TutorialRuntime.current && K4TutorialRuntime.current.step === 1 && K4TutorialRuntime.current.kind === 'try');
    await clock.runFor(19000);
    assert.equal(await page.isHidden('#tutHelp'), true, 'help came before 20 s');
    await clock.runFor(1500);
    await page.waitForSelector('#tutHelp:not([hidden])', { timeout: patience() });
    await page.evaluate(() => K4TutorialRuntime.start('intro', 0));
    await page.waitForFunction(() => K4TutorialRuntime.current && K4TutorialRuntime.current.ch === 'intro' && K4TutorialRuntime.current.kind === 'tell');
    await clock.runFor(25000);
    assert.equal(await page.isHidden('#tutHelp'), true, 'help on a step without any');
  } finally { await context.close(); }
});
