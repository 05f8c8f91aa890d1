// The plug-in's version as the main page judges it, against the real back end: Chromium runs
// the main page on k4-page-host, the plug-in double reports an old version on the bridge.
// An outdated plug-in is reported once per page life, also when it connects again, and the
// update card comes up beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, buildDir } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

let host, browser, page;
const doubles = [];

const k4 = fileFixture({ skip }, async () => {
  host = await k4.startHost({ link: true });
  browser = await k4.launchBrowser();
  page = await openPage(browser, host, '/ui.html', { query: { 'ui-test': '1' } });
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  await page.evaluate(() => {
    window.__reports = [];
    const report = ERR.report;
    ERR.report = (code, o) => { window.__reports.push({ code, message: o && o.message }); return report.call(ERR, code, o); };
  });
});

const reports = () => page.evaluate(() => window.__reports);

test('a plug-in at 1.9.3 is reported outdated once per page life and gets the update card', { skip }, async () => {
  for (let round = 0; round < 2; round++) {
    const double = k4.plugin({ version: '1.9.3', maxCommands: 0, deadline: 3 });
    doubles.push(double);
    await until('the plug-in reports ready', () => double.events.some((e) => e.ev === 'event' || e.ev === 'ready'));
    await until('the page saw the plug-in', () => page.evaluate(() => linkRuntime.bridgeVersion === '1.9.3'));
    await until('the outdated report', async () => (await reports()).some((r) => r.code === 'UXP_BRIDGE_OUTDATED'));
    await double.stop();
  }
  const all = await reports();
  const outdated = all.filter((r) => r.code === 'UXP_BRIDGE_OUTDATED');
  assert.equal(outdated.length, 1, JSON.stringify(all));
  assert.match(outdated[0].message, /1\.9\.3/);
  assert.ok(all.some((r) => r.code === 'UXP_BRIDGE_UPDATE_NEEDED'), JSON.stringify(all));
  assert.deepEqual(await page.evaluate(() => K4BridgeUpdateNeeded()), { plugin: '1.9.3', app: '1.9.42' });
});
