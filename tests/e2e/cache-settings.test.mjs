// The cache settings panel on the real main page served by k4-page-host (the real back end and
// its cache commands in a temporary HOME, the folder picker answered from a script file):
// a declined day deletion, deleting a day into the bin, restoring, purging and moving the cache.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { pageApiScript, buildDir } from './lib/page-host.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
let host, browser, home, picked;

const k4 = fileFixture({ skip }, async () => {
  home = k4.tempHome('k4-cache-settings-');
  picked = path.join(home.home, 'D盘');
  mkdirSync(picked, { recursive: true });
  const script = path.join(home.home, 'dialogs.json');
  writeFileSync(script, JSON.stringify([{ pick: picked }]));
  host = await k4.startHost({ exe, env: { ...home.env, K4_FAKE_DIALOGS: script, K4_FAKE_DIALOGS_LOG: path.join(home.home, 'dialogs.log') } });
  browser = await k4.launchBrowser();
});

async function mainPage() {
  const context = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  const page = await context.newPage();
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => typeof window.mountCache === 'function' && !!window.K4CacheSettings, null, { timeout: patience() });
  return page;
}

async function seedRun(ns, runId) {
  const project = ns + '__海报';
  const begin = await host.invoke('cache_begin_run', { project, runId });
  assert.equal(begin.value.ok, true, JSON.stringify(begin.value));
  const w = await host.invoke('cache_write_file', {}, { raw: Buffer.from('png bytes'), headers: { token: String(begin.value.token), name: 'output_1.png' } });
  assert.equal(w.value.ok, true, JSON.stringify(w.value));
  const m = await host.invoke('cache_write_meta', { project, runId, meta: { namespaceId: ns, shots: [{ done: true, hasImage: true }] } });
  assert.equal(m.value.ok, true, JSON.stringify(m.value));
}

const status = (page) => page.locator('.cache-settings-status');
// Answers the page's confirmation card ("请确认" with "继续" and "取消").
// Each question is a new card: answer the newest button not answered before, then mark every
// button on the page as answered (a closing card stays in the page while it animates out).
async function answer(page, yes) {
  const fresh = `button[data-a="${yes ? 'confirm' : 'cancel'}"]:not([data-k4-answered])`;
  await page.waitForSelector(fresh, { state: 'attached', timeout: patience() });
  await page.evaluate((sel) => {
    const all = document.querySelectorAll(sel);
    all[all.length - 1].click();
    for (const b of document.querySelectorAll('button[data-a]')) b.setAttribute('data-k4-answered', '');
  }, fresh);
}

test('the panel deletes a day into the bin, restores, purges and moves the cache', { skip, timeout: testLimit() }, async () => {
  const page = await mainPage();
  const ns = await page.evaluate(() => LUMIVANDER_STORAGE.namespaceId());
  assert.ok(ns, 'the page has a namespace');
  await seedRun(ns, '20260105-101500-t1');
  await page.evaluate(() => {
    const box = document.body.appendChild(document.createElement('div'));
    box.id = 'cache-panel';
    window.__cachePanel = mountCache(box);
    return window.__cachePanel.ready;
  });
  const panel = page.locator('#cache-panel');
  const root = await host.invoke('cache_root_path');
  assert.equal(await panel.locator('[data-cache-root]').textContent(), root.value);
  assert.match(await panel.locator('.cache-settings-day-text').first().textContent(), /^2026-01-05 · 1 张 · \d+ B$/);
  assert.equal(await panel.locator('.cache-settings-items').textContent(), '回收站为空');

  // Declined: nothing is sent, nothing deleted.
  await panel.locator('[data-cache-delete-day="2026-01-05"]').click();
  await answer(page, false);
  await page.waitForFunction(() => document.querySelector('#cache-panel .cache-settings-status').textContent === '已取消，什么都没删');
  assert.equal((await host.invoke('cache_list')).value.runs.length, 1);

  await panel.locator('[data-cache-delete-day="2026-01-05"]').click();
  await answer(page, true);
  await page.waitForFunction(() => document.querySelector('#cache-panel .cache-settings-status').textContent === '已删掉 1 条', null, { timeout: patience() })
    .catch(async (e) => { throw new Error(e.message + ' status=' + await status(page).textContent()); });
  await panel.locator('[data-cache-action="restore"]').waitFor();
  assert.equal(await panel.locator('.cache-settings-item-text').textContent(), ns + '__海报 / 20260105-101500-t1');
  assert.equal((await host.invoke('cache_list')).value.runs.length, 0);

  await panel.locator('[data-cache-action="restore"]').click();
  await answer(page, true);
  await page.waitForFunction(() => document.querySelector('#cache-panel .cache-settings-status').textContent === '已恢复');
  assert.equal((await host.invoke('cache_read_file', { project: ns + '__海报', runId: '20260105-101500-t1', name: 'output_1.png' })).value.toString(), 'png bytes');

  await panel.locator('[data-cache-delete-day="2026-01-05"]').click();
  await answer(page, true);
  await panel.locator('[data-cache-action="purge"]').waitFor();
  await panel.locator('[data-cache-action="purge"]').click();
  await answer(page, true);
  await page.waitForFunction(() => document.querySelector('#cache-panel .cache-settings-status').textContent === '已彻底清理');
  await page.waitForFunction(() => document.querySelector('#cache-panel .cache-settings-items').textContent === '回收站为空');

  await panel.locator('.cache-settings-move').click();
  await answer(page, true);
  await page.waitForFunction(() => document.querySelector('#cache-panel .cache-settings-status').textContent.startsWith('缓存位置已更新'), null, { timeout: patience() });
  const moved = path.join(picked, 'LumivanderK4Cache');
  assert.equal((await host.invoke('cache_root_path')).value, moved);
  await page.waitForFunction((want) => document.querySelector('#cache-panel [data-cache-root]').textContent === want, moved);
  const log = readFileSync(path.join(home.home, 'dialogs.log'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(log.map((l) => [l.kind, l.owner, l.folder]), [['pick', 'main', true]]);
  await page.evaluate(() => window.__cachePanel.dispose());
  await page.close();
});
