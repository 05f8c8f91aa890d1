// The project schedule on the real main page in Chromium against k4-page-host and its real
// planner (a temporary HOME): a reminder added in the projects card's schedule section lands in the account's planner
// file, and deleting it and pressing undo stores it again as a new item with revision 1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { openPage, buildDir } from './lib/page-host.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

let browser;
const k4 = fileFixture({ skip }, async () => { browser = await k4.launchBrowser(); });

// The one planner file of the account, as the planner wrote it.
function plannerItems(home) {
  const base = path.join(home.env.XDG_CONFIG_HOME);
  for (const app of existsSync(base) ? readdirSync(base) : []) {
    const dir = path.join(base, app, 'planner');
    if (!existsSync(dir)) continue;
    const files = readdirSync(dir).filter((f) => /^[0-9a-f]{64}\.json$/.test(f));
    if (files.length === 1) return JSON.parse(readFileSync(path.join(dir, files[0]), 'utf8')).items;
  }
  return null;
}

test('a reminder added, deleted and undone is stored again as a new item with revision 1', { skip, timeout: testLimit() }, async () => {
  const home = k4.tempHome('k4-schedule-');
  const host = await k4.startHost({ env: home.env });
  try {
    const page = await openPage(browser, host, '/ui.html', { query: { 'ui-test': '1' } });
    await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
    const calls = [];
    page.on('request', (r) => { if (r.url().includes('/ipc/planner_request')) calls.push(r.postData()); });
    page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') calls.push('console: ' + m.text()); });
    // The main page opens the schedule in the projects card, at its section.
    await page.evaluate(() => K4ProjectSchedule.open('schedule'));
    await page.waitForFunction(() => cardIdAt(cur) === 'projects' && document.querySelector('#detail .ps-body [data-field="title"]'), null, { timeout: patience() });
    const dialog = page.locator('#detail');
    await dialog.locator('[data-field="title"]').fill('交稿提醒');
    await dialog.locator('[data-field="note"]').fill('海报终稿');
    await dialog.locator('button[type="submit"]').click();
    // The status line says what went wrong when the row never comes.
    await page.waitForFunction(() => document.querySelector('#detail .ps-row') || document.querySelector('#detail .ps-status').textContent, null, { timeout: patience() }).catch(() => {});
    assert.equal(await dialog.locator('.ps-status').textContent(), '', calls.join('\n'));
    await dialog.locator('.ps-row').first().waitFor();
    let items = plannerItems(home);
    assert.equal(items.length, 1);
    assert.equal(items[0].title, '交稿提醒');
    assert.equal(items[0].revision, 1);
    const first = items[0].id;

    await dialog.locator('.ps-row button', { hasText: '删除' }).click();
    await page.waitForFunction(() => document.querySelectorAll('#detail .ps-row').length === 0);
    assert.deepEqual(plannerItems(home), []);
    // Outside a dialog the offer is a notice card on the error stack.
    // (Pressed directly: the start-up's offline notices stack over it in this host.)
    await page.locator('#errors button', { hasText: '撤销' }).first().evaluate((b) => b.click());
    await dialog.locator('.ps-row').first().waitFor();
    items = plannerItems(home);
    assert.equal(items.length, 1);
    assert.notEqual(items[0].id, first, 'a new item');
    assert.equal(items[0].revision, 1);
    assert.equal(items[0].note, '海报终稿');
  } finally {
    await host.stop();
    home.remove();
  }
});
