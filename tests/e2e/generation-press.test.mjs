// The start button's press gate on the real main page in Chromium (k4-page-host): presses are
// real mouse clicks on "开始生成". Two presses under 0.4 s apart count as one run, and the one
// taken as the same press says so on screen instead of doing nothing; a press after the gap
// starts its own run. The page runs on Playwright's clock, held still between the clicks, so
// "under 0.4 s" does not depend on how fast this machine clicks. What a start goes on to do
// (capture, request) is recorded rather than run: it is not what this file protects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

let page, clock;
fileFixture({ skip, host: true, page: { query: { 'ui-test': '1' }, init: 'window.K4FirstRun = { isComplete: () => true };', boot: true }, clock: true },
  (k4) => { ({ page, clock } = k4); });

const toasts = () => page.evaluate(() => [...document.querySelectorAll('#errors .error-card.ec-l1:not(.leaving) .ec-title')].map((t) => t.textContent));
const starts = () => page.evaluate(() => window.__starts.length);

test('a second press under 0.4 s is one run and says so on screen; a press after the gap starts again', { skip, timeout: testLimit() }, async () => {
  await page.evaluate(() => {
    window.__starts = [];
    aiBeginImmediate = (o) => { window.__starts.push(o); };
    generationOpenZone();
  });
  const button = '#generationZone [data-generation-run]';
  await page.waitForSelector(button, { state: 'visible', timeout: patience() });
  await clock.runFor(1000);
  await clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await page.click(button);
  assert.equal(await starts(), 1, 'the first press started a run');
  await page.click(button);
  assert.equal(await starts(), 1, 'two presses under 0.4 s apart started two runs');
  await clock.runFor(300);
  assert.ok((await toasts()).includes('两下离得太近（不到 0.4 秒），当成同一下，只算一次'),
    'the press taken as the one before it did nothing on screen; the page showed ' + JSON.stringify(await toasts()));
  // A burst of presses (or a held shortcut's repeats) does not stack the words.
  for (let i = 0; i < 3; i++) await page.click(button);
  await clock.runFor(50);
  assert.equal((await toasts()).filter((t) => t.startsWith('两下离得太近')).length, 1, 'one toast for a burst of presses');
  assert.equal(await starts(), 1);
  await clock.runFor(400);
  await page.click(button);
  assert.equal(await starts(), 2, 'a press after the gap started its own run');
  const problems = page.k4Console.filter((l) => l.startsWith('pageerror:'));
  assert.deepEqual(problems, []);
});
