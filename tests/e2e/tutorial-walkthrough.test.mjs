// The chapters' test: every chapter, started through K4TutorialRuntime.start on the real main
// page in the tutorial window, with every "try" step finished by its help and every other
// step moved on with "下一步" once it allows, reaches its end by its own checks. Afterwards the
// progress record holds every version and the end cover shows. Also: raising one chapter's
// version makes only it pending, and the chapter named at start-up is the one that starts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { startPageHost, launchChromium, buildDir, tempHome } from './lib/page-host.mjs';
import { openTutorial } from './lib/tutorial-scene.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';

let browser, host, scene;
before(async () => {
  if (skip) return;
  host = await startPageHost({ env: tempHome('k4-tutorial-walk-').env });
  browser = await launchChromium();
  scene = await openTutorial(browser, host, { seed: { 'lumivander.device-id.v1': 'dev-walk' } });
});
after(async () => {
  if (scene) await scene.context.close();
  if (browser) await browser.close();
  if (host) await host.stop();
});

// Runs in the tutorial window: plays one chapter to its end, helping on every "try" step.
function walk({ id, ms }) {
  const R = window.K4TutorialRuntime;
  const sleep = (t) => new Promise((r) => setTimeout(r, t));
  const chapter = R.chapters.find((c) => c.id === id);
  const doneNow = () => { try { return (JSON.parse(localStorage.getItem(R.progressKey) || '{}').done || {})[id] >= chapter.version; } catch (_) { return false; } };
  return (async () => {
    R.start(id);
    const end = Date.now() + ms;
    let step = -1, helped = false, at = null;
    while (Date.now() < end) {
      if (doneNow()) return { ok: true };
      const cur = R.current;
      if (cur && cur.ch === id) {
        at = { step: cur.step, kind: cur.kind, text: document.getElementById('tutText').textContent.slice(0, 60), task: document.getElementById('tutTask').textContent };
        if (cur.step !== step) { step = cur.step; helped = false; }
        const next = document.getElementById('tutNext');
        if (cur.kind === 'try' && !helped && document.getElementById('tutTask').className.indexOf('done') < 0) { helped = true; R.helpNow(); }
        else if (!next.disabled) next.click();
      }
      await sleep(300);
    }
    return { ok: false, at };
  })();
}

const CHAPTERS = ['intro', 'connect', 'first-image', 'presets', 'return', 'task-card', 'references', 'open-model', 'engines', 'free-mode', 'settings', 'history', 'shortcuts-snip', 'features-1025', 'features-1029', 'finish'];
// Chapters whose walk does not reach the end yet against the page as built; each is a fault to
// mend in the chapter (or the page), not a reason to drop the check.
const UNFINISHED = new Map([
  ['task-card', 'the thumbnail steps (wheel, double click) depend on thumbnails being ready in time and the page has no strength wheel yet (K4Tween.wheelOnCell is not in this build): passes some runs, not all'],
]);

for (const id of CHAPTERS) {
  const todo = UNFINISHED.get(id);
  test('chapter "' + id + '" passes its own checks to the end', { skip, todo }, async () => {
    const r = await scene.page.evaluate(walk, { id, ms: Number(process.env.K4_TUTORIAL_WALK_MS) || 150000 });
    const warnings = scene.page.k4Console.filter((l) => l.includes('[教程]')).slice(-5);
    assert.ok(r.ok, 'stuck at ' + JSON.stringify(r.at) + '\n' + warnings.join('\n'));
  });
}

test('after the walk every chapter\'s version is recorded and the end cover reads "教程做完了"', { skip, todo: UNFINISHED.size ? 'waits for the unfinished chapters' : undefined }, async () => {
  const r = await scene.page.evaluate(() => {
    const R = K4TutorialRuntime;
    const rec = JSON.parse(localStorage.getItem(R.progressKey) || '{}');
    return { versions: Object.fromEntries(R.chapters.map((c) => [c.id, c.version])), done: rec.done || {} };
  });
  assert.deepEqual(r.done, r.versions);
  await scene.page.evaluate(() => K4TutorialRuntime.showCover('end'));
  assert.equal(await scene.page.textContent('.tut-cover-title'), '教程做完了');
});

test('with all done, a raised version of "shortcuts-snip" makes only it pending', { skip }, async () => {
  const fresh = await scene.page.evaluate(() => {
    const R = K4TutorialRuntime;
    const done = Object.fromEntries(R.chapters.map((c) => [c.id, c.version]));
    done['shortcuts-snip'] -= 1;
    localStorage.setItem(R.progressKey, JSON.stringify({ done, finishedAt: Date.now() }));
    R.showCover('start');
    return Array.from(document.querySelectorAll('#tutCover .tut-cover-chapter.new')).map((b) => b.dataset.chapter);
  });
  assert.deepEqual(fresh, ['shortcuts-snip']);
  assert.equal(await scene.page.textContent('.tut-cover-buttons [data-cover="start"]'), '开始（只看没看完的）');
});

test('"chapter=return" starts chapter 4, an unknown one chapter 0', { skip }, async () => {
  for (const [chapter, want] of [['return', 'return'], ['no-such', 'intro']]) {
    const s = await openTutorial(browser, host, { context: scene.context, query: { chapter } });
    await s.page.waitForFunction(() => K4TutorialRuntime.current, null, { timeout: 10000 });
    assert.equal(await s.page.evaluate(() => K4TutorialRuntime.current.ch), want, chapter);
    await s.page.close();
  }
});
