// The records card on the real main page in Chromium against k4-page-host, over runs written
// by the real cache commands in a temporary HOME: pages and the wheel notice, gallery tiles of
// a run whose first image failed, ticks sent back in one call, a date search opening and
// closing the panel, a burst of record changes folded into one listing, and the rail with
// checkpoints switched off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildDir, ipcCallsScript } from './lib/page-host.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

const NS = 'a-anonymous~d-local-device~p-default';
const JPEG = Buffer.from('/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAoHBwgHBgoICAgLCgoLDhgQDg0NDh0VFhEYIx8lJCIfIiEmKzcvJik0KSEiMEExNDk7Pj4+JS5ESUM8SDc9Pjv/2wBDAQoLCw4NDhwQEBw7KCIoOzs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozv/wAARCAAMABADASIAAhEBAxEB/8QAFgABAQEAAAAAAAAAAAAAAAAAAAUG/8QAGRAAAQUAAAAAAAAAAAAAAAAAAAITFFFh/8QAFQEBAQAAAAAAAAAAAAAAAAAABQb/xAAXEQADAQAAAAAAAAAAAAAAAAAAAxZh/9oADAMBAAIRAxEAPwDFS9EvSO4qw4qyxl0YO0bj/9k=', 'base64');
const DAY = 86400000;

let browser, host, page;
async function seedRun(project, runId, meta, files = {}) {
  for (const [name, bytes] of Object.entries(files)) {
    const begin = await host.invoke('cache_begin_run', { project, runId });
    assert.equal(begin.value.ok, true, JSON.stringify(begin.value));
    const w = await host.invoke('cache_write_file', {}, { raw: bytes, headers: { token: String(begin.value.token), name } });
    assert.equal(w.value.ok, true, JSON.stringify(w.value));
  }
  const m = await host.invoke('cache_write_meta', { project, runId, meta: { version: 1, repository: 'cache.v1', kind: 'generation', provider: 'aji', model: 'AJbanana3', size: '1K', namespaceId: NS, project, runId, status: 'done', ...meta } });
  assert.equal(m.value.ok, true, JSON.stringify(m.value));
}
const shot = (s) => (s === 'ok' ? { done: true, hasImage: true, error: '' } : { done: false, hasImage: false, error: '没出来' });
const PROJECT = NS + '__海报.psd';
const OTHER = NS + '__人像.psd';

const k4 = fileFixture({ skip }, async () => {
  browser = await k4.launchBrowser();
  host = await k4.startHost();
  // The page's day is the seeds' day: its time starts at today's noon and runs on from there,
  // so a file that runs across midnight still finds 「昨天」's run yesterday.
  const noon = new Date();
  noon.setHours(12, 0, 0, 0);
  const now = noon.getTime();
  for (let i = 0; i < 10; i++) await seedRun(PROJECT, 'run-' + String(i).padStart(2, '0'), { label: '海报第 ' + i + ' 次', prompt: '海边', batch: 1, startedAt: now - (i + 1) * 60000, shots: [shot('ok')] });
  await seedRun(PROJECT, 'run-first-failed', { label: '第一张没出来', prompt: '海边', batch: 2, startedAt: now - 5000, shots: [shot('err'), shot('ok')] }, { 'thumb_2.jpg': JPEG });
  await seedRun(PROJECT, 'run-four', { label: '四张', prompt: '海边', batch: 4, startedAt: now - 4000, shots: ['ok', 'ok', 'ok', 'ok'].map(shot) });
  await seedRun(OTHER, 'run-yesterday', { label: '昨天的人像', prompt: '修脸', batch: 1, startedAt: now - DAY, completedAt: now - DAY + 1000, shots: [shot('ok')] });
  // With every command the page sends, as it sends it (the cache listings are counted).
  const init = "localStorage.setItem('lumivander.device-id.v1', 'local-device');\n" + ipcCallsScript;
  page = await k4.openPage('/ui.html', { query: { 'ui-test': '1' }, init, device: 'local-device', clock: { time: now } });
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  await page.evaluate(() => recordsCardReload());
});

const state = () => page.evaluate(() => recordsCard.state());

test('twelve runs give two pages and a wheel step past the end says so', { skip }, async () => {
  await page.evaluate((p) => { recordsCard.clickProject(p); recordsOpenZone(); }, PROJECT);
  const s = await state();
  assert.deepEqual([s.open, s.project, s.pages], [true, PROJECT, 2]);
  const r = await page.evaluate(() => [recordsCard.onWheel(1, 100), recordsCard.onWheel(1, 100), document.querySelector('[data-rc-pill]').textContent]);
  assert.deepEqual(r, [true, false, '已经是最后一页']);
  await page.evaluate(() => recordsCard.onWheel(-1, 100));
});

test('a run whose first image failed: tile 1 offers no return, tile 2 shows its own thumbnail and sends index 1', { skip }, async () => {
  await page.evaluate(() => { window.__sent = []; window.recordsSend = (row, list) => { window.__sent.push([row.runId, Array.from(list)]); }; });
  await page.click('.rc-card[data-run="run-first-failed"]');
  await page.waitForFunction(() => { const img = document.querySelector('.rc-tile.ok img.rc-whole'); return img && img.naturalWidth > 0; }, null, { timeout: patience() });
  const tiles = await page.evaluate(() => Array.from(document.querySelectorAll('.rc-tile')).map((t) => [t.classList.contains('ok'), !!t.querySelector('[data-send-one]')]));
  assert.deepEqual(tiles, [[false, false], [true, true]]);
  await page.click('.rc-tile.ok [data-send-one]');
  assert.deepEqual(await page.evaluate(() => window.__sent), [['run-first-failed', [1]]]);
  await page.click('[data-back]');
});

test('ticking images 3 and 1 and pressing the bar button sends [0, 2] once', { skip }, async () => {
  await page.evaluate(() => { window.__sent = []; });
  await page.click('.rc-card[data-run="run-four"]');
  const boxes = page.locator('.rc-tile input[data-pick]');
  await boxes.nth(2).check();
  await boxes.nth(0).check();
  assert.equal(await page.textContent('[data-send-picked]'), '传回 2 张');
  await page.click('[data-send-picked]');
  assert.deepEqual(await page.evaluate(() => window.__sent), [['run-four', [0, 2]]]);
  await page.click('[data-back]');
  assert.equal((await state()).picked.length, 0);
});

test('with checkpoints off the rail says so, names the interval and offers to switch them on', { skip }, async () => {
  const text = await page.textContent('[data-rc-rail]');
  for (const part of ['检查点没开', '开了以后每 5 分钟', '去开启']) assert.ok(text.includes(part), part + ' in ' + text);
});

test('「昨天」 typed into the face opens a closed panel for the search; clearing closes it', { skip }, async () => {
  await page.evaluate(() => recordsCard.close());
  await page.evaluate(() => recordsSetSearchOpen(true, { focus: false }));
  await page.fill('[data-records-query]', '昨天');
  await page.waitForFunction(() => recordsCard.isOpen(), null, { timeout: patience() });
  const s = await page.evaluate(() => ({ openedBy: recordsCard.state().openedBy, runs: Array.from(document.querySelectorAll('.rc-card')).map((c) => c.dataset.run) }));
  assert.deepEqual(s, { openedBy: 'search', runs: ['run-yesterday'] });
  await page.evaluate(() => document.querySelector('[data-records-clear]').click());
  assert.equal(await page.evaluate(() => recordsCard.isOpen()), false);
});

test('ten record changes within 100 ms cause one cache listing', { skip }, async () => {
  // The burst and the quiet after it in the page's time, stopped between the clock's steps: on a
  // busy machine ten changes 10 ms apart on real time spread past the quiet time that folds them.
  const clock = page.k4Clock;
  await clock.pause();
  const listings = () => page.evaluate(() => window.__k4IpcCalls.filter((c) => c.command === 'cache_list').length);
  const before = await listings();
  for (let i = 0; i < 10; i++) {
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('lumivander:records-changed')));
    await clock.runFor(10);
  }
  assert.equal(await listings(), before, 'no listing while the changes go on');
  // Past the quiet time, and as long again: one listing, and no second after it.
  await clock.runFor(800);
  assert.equal(await listings(), before + 1);
  await clock.runFor(800);
  assert.equal(await listings(), before + 1);
  await clock.resume();
});

test('the face\'s project list keeps where it was scrolled when the records load again, and a new search starts at the top', { skip }, async () => {
  const noon = new Date();
  noon.setHours(12, 0, 0, 0);
  for (let i = 0; i < 14; i++) await seedRun(NS + '__列表' + i + '.psd', 'run-list-' + i, { label: '列表 ' + i, prompt: '山', batch: 1, startedAt: noon.getTime() - 3000 - i * 1000, shots: [shot('ok')] });
  await page.evaluate(() => recordsCardReload());
  const list = () => page.evaluate(() => { const l = document.querySelector('[data-records-list]'); return { top: l.scrollTop, room: l.scrollHeight - l.clientHeight, tiles: l.querySelectorAll('[data-records-project]').length }; });
  const before = await list();
  assert.ok(before.tiles >= 16 && before.room > 40, JSON.stringify(before));
  await page.evaluate(() => { document.querySelector('[data-records-list]').scrollTop = 40; });
  await page.evaluate(() => recordsCardReload());
  assert.equal((await list()).top, 40);
  await page.evaluate(() => recordsSetSearchOpen(true, { focus: false }));
  // Enter runs the search at once, as the user commits it (typing alone waits out the typing pause).
  await page.fill('[data-records-query]', '山');
  await page.press('[data-records-query]', 'Enter');
  assert.deepEqual(await list().then((l) => [l.tiles, l.top]), [14, 0]);
  await page.evaluate(() => document.querySelector('[data-records-clear]').click());
});
