// The task tray drives the embedded browser's lock on the real main page in Chromium against
// k4-page-host: the page's controller and the back end's `taskLock` meet over the real command
// channel, and the bookmark editor's saved switch takes effect on the next redraw.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, buildDir } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

let browser;
const k4 = fileFixture({ skip }, async () => { browser = await k4.launchBrowser(); });

const locked = async (host) => (await host.invoke('browser_request', { action: 'state' })).value.taskLocked;

test('idle locks at once, a task unlocks, its end locks after the grace, and a saved switch unlocks', { skip }, async () => {
  const host = await k4.startHost();
  try {
    const page = await openPage(browser, host, '/ui.html', { query: { 'ui-test': '1' } });
    await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
    const lockCalls = [];
    page.on('request', (r) => { if (r.url().includes('/ipc/browser_request') && (r.postData() || '').includes('taskLock')) lockCalls.push(JSON.parse(r.postData()).input.locked); });
    await page.evaluate(() => setTasks());
    await until('nothing stored: the page was not locked', async () => (await locked(host)) === true, 5000);

    await page.evaluate(() => { taskList.push({ id: 'lock-probe', status: 'running' }); setTasks(); });
    await until('a running task did not unlock the page', async () => (await locked(host)) === false, 5000);
    await page.evaluate(() => { taskList.find((t) => t.id === 'lock-probe').status = 'done'; setTasks(); });
    assert.equal(await locked(host), false, 'locked during the grace');
    await until('the page was not locked after the grace', async () => (await locked(host)) === true, 9000);

    // The switch off, saved in the editor: the next redraw unlocks.
    await page.evaluate(() => {
      const host = document.createElement('div');
      document.body.appendChild(host);
      const ed = K4BrowserBookmarks.mount(host, { inline: true });
      host.querySelector('.k4-browser-prefs-lock input').checked = false;
      ed.save();
      setTasks();
    });
    await until('the saved switch did not unlock the page', async () => (await locked(host)) === false, 5000);
    assert.ok(lockCalls.length >= 4 && lockCalls.every((v) => typeof v === 'boolean'), JSON.stringify(lockCalls));
  } finally {
    await host.stop();
  }
});
