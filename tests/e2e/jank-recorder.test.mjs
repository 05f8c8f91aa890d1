// The page's jank recorder in a real session: the main page served by k4-page-host in Chromium
// blocks its own thread for most of a second, and the performance log of the real back end
// (the day file in the page host's data folder) then holds the page's records of that moment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { mainPageContext, buildDir, chromiumExe } from './lib/page-host.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

const skip = !existsSync(path.join(buildDir, 'k4-page-host')) || !existsSync(chromiumExe) ? 'k4-page-host or Chromium missing' : false;
let host, browser;
const k4 = fileFixture({ skip }, async () => { host = await k4.startHost(); browser = await k4.launchBrowser(); });

const pad = (n) => String(n).padStart(2, '0');
function dayFile(dir) {
  const d = new Date();
  return path.join(dir, `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}.jsonl`);
}
function pageRecords(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((r) => String(r.type).startsWith('ui-'));
}

test('a long task of the page lands in the performance log as "ui-longtask" and "ui-stall" with the page\'s context', { skip }, async () => {
  const context = await mainPageContext(browser, host);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  assert.ok(await page.evaluate(() => K4Jank.recent().some((r) => r.type === 'ui-start')), 'the boot started the recorder');

  // What a slow step of the page does: the thread is held, the heartbeat cannot fire.
  // A task of the page's own event loop (a timer), as the engine times long tasks.
  await page.evaluate(() => new Promise((done) => setTimeout(() => { const end = performance.now() + 900; while (performance.now() < end) { /* held */ } done(); }, 0)));
  const seen = await page.waitForFunction(() => K4Jank.recent().some((r) => r.type === 'ui-longtask' && r.ms >= 900) && K4Jank.recent().some((r) => r.type === 'ui-stall'), null, { timeout: patience() })
    .then(() => true, () => false);
  assert.ok(seen, 'the recorder saw no long task and stall: ' + JSON.stringify(await page.evaluate(() => K4Jank.recent().map((r) => [r.type, r.ms]))));
  await page.evaluate(() => K4Jank.flush());

  const dir = (await host.invoke('perf_log_path')).value;
  const file = dayFile(dir);
  const deadline = Date.now() + patience();
  let records = pageRecords(file);
  while (!(records.some((r) => r.type === 'ui-longtask') && records.some((r) => r.type === 'ui-stall')) && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
    records = pageRecords(file);
  }
  const long = records.find((r) => r.type === 'ui-longtask' && r.ms >= 900);
  assert.ok(long, 'the log of ' + file + ' holds no long task of 900 ms: ' + JSON.stringify(records.map((r) => [r.type, r.ms])));
  const stall = records.find((r) => r.type === 'ui-stall');
  assert.ok(stall.ms >= 500, 'a late heartbeat counts from 500 ms: ' + stall.ms);
  assert.ok(records.some((r) => r.type === 'ui-start'));
  for (const r of [long, stall]) {
    assert.equal(r.vis, 'visible');
    assert.equal(typeof r.at, 'number');
    assert.ok(r.heapMB === null || Number.isInteger(r.heapMB));
    assert.deepEqual(Object.keys(r.ctx).sort(), ['active', 'linkPending', 'tasks', 'tasksWithImageText']);
    assert.equal(r.ctx.tasks, 0);
  }
  assert.deepEqual(errors, []);
  await context.close();
});
