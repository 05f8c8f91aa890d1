// The big-image viewer page on a real page against the real back end (k4-page-host): what it
// shows without data, the hand-off of the bytes by number, zoom limits, and its messages to
// the main window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, subscribeEvents, buildDir } from './lib/page-host.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { pluginPng } from '../ui/lib/png.mjs';
import { patience } from './lib/patience.mjs';
import { until } from './lib/link-bridge.mjs';

let host, browser;
const k4 = fileFixture({ skip }, async () => { host = await k4.startHost(); browser = await k4.launchBrowser(); });

const openViewer = () => openPage(browser, host, '/viewer-window.html', { label: 'viewer' });
const put = (bytes, seq) => host.invoke('viewer_put_image', null, { raw: bytes, headers: { mime: 'image/png', seq: String(seq) } });
const meta = (seq, num, total, reset) => ({ meta: { num, total, reset, mime: 'image/png', seq } });
// What the page shows: the counter, the box's text, and the size of the picture it displays.
const shown = (page) => page.evaluate(() => {
  const img = document.getElementById('pvimg');
  const box = document.getElementById('vwMissing');
  return { count: document.getElementById('vwCount').textContent, missing: box.hidden ? '' : box.textContent, w: img.hidden ? 0 : img.naturalWidth };
});

test('without any data the page names why after its wait, and Esc still closes', { skip }, async () => {
  const page = await openViewer();
  const early = await shown(page);
  assert.equal(early.missing, '', 'the reason showed before the wait');
  assert.ok(await page.evaluate(() => getComputedStyle(document.getElementById('vwLayer')).backgroundColor !== 'rgba(0, 0, 0, 0)'), 'an invisible layer covers the screen');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'vwClose');
  await page.waitForFunction(() => !document.getElementById('vwMissing').hidden, null, { timeout: patience() });
  const late = await shown(page);
  assert.equal(late.count, '图片没送达');
  assert.equal(late.missing, '大图数据没送达：overlay_ready 返回空(主窗口还没存数据)　（按 Esc 或点空白处关闭）');
  const closing = page.waitForRequest((r) => r.url().includes('/ipc/viewer_close'), { timeout: patience() });
  await page.keyboard.press('Escape');
  await closing;
  await page.context().close();
});

test('bytes replaced before the page fetched them are never shown under the old counter', { skip }, async () => {
  const main = subscribeEvents(host, 'main');
  const one = pluginPng(30, 20), two = pluginPng(48, 12);
  assert.deepEqual((await put(one, 1)).value, { ok: true });
  assert.deepEqual((await host.invoke('viewer_open', meta(1, 1, 3, true))).value, { ok: true });
  // The next image's bytes arrive before the page asked for the first.
  assert.deepEqual((await put(two, 2)).value, { ok: true });
  const page = await openViewer();
  await page.waitForFunction(() => !document.getElementById('vwMissing').hidden, null, { timeout: patience() });
  assert.deepEqual(await shown(page), { count: '图片没送达', missing: '大图数据没送达：主窗口没有发送数据　（按 Esc 或点空白处关闭）', w: 0 });

  assert.deepEqual((await host.invoke('viewer_update', meta(2, 2, 3, false))).value, { ok: true });
  await page.waitForFunction(() => document.getElementById('pvimg').naturalWidth === 48, null, { timeout: patience() });
  assert.deepEqual(await shown(page), { count: '2 / 3', missing: '', w: 48 });

  // Ctrl+wheel zooms within its limits; a plain wheel asks the main window to move on.
  await page.mouse.move(400, 300);
  await page.keyboard.down('Control');
  for (let i = 0; i < 30; i++) await page.mouse.wheel(0, -100);
  assert.equal(await page.evaluate(() => window.__viewerView.scale), 6);
  for (let i = 0; i < 40; i++) await page.mouse.wheel(0, 100);
  assert.equal(await page.evaluate(() => window.__viewerView.scale), 0.5);
  await page.keyboard.up('Control');
  const navs = () => main.events.filter((e) => e.event === 'viewer:nav').map((e) => e.payload);
  // Each step is an emit of its own, a request that a loaded machine can let the next one
  // overtake: the second wheel turns once the first step has reached the main window.
  await page.mouse.wheel(0, 100);
  await until('the first step in the main window', () => navs().length >= 1, 5000);
  await page.mouse.wheel(0, -100);
  await until('the second step in the main window', () => navs().length >= 2, 5000);
  assert.deepEqual(navs(), [1, -1]);

  // An update without reset keeps the zoom; a newer opening resets it.
  assert.deepEqual((await put(one, 3)).value, { ok: true });
  assert.deepEqual((await host.invoke('viewer_update', meta(3, 3, 3, false))).value, { ok: true });
  await page.waitForFunction(() => document.getElementById('vwCount').textContent === '3 / 3', null, { timeout: patience() });
  assert.equal(await page.evaluate(() => window.__viewerView.scale), 0.5);
  assert.deepEqual((await put(two, 4)).value, { ok: true });
  assert.deepEqual((await host.invoke('viewer_open', meta(4, 1, 3, true))).value, { ok: true });
  await page.waitForFunction(() => document.getElementById('vwCount').textContent === '1 / 3', null, { timeout: patience() });
  assert.equal(await page.evaluate(() => window.__viewerView.scale), 1);

  // The host's windows are the recording fake, which a close does not destroy: the page's
  // part is asking for the close (the back end's "viewer:closed" is covered on the shell).
  const closing = page.waitForRequest((r) => r.url().includes('/ipc/viewer_close'), { timeout: patience() });
  await page.keyboard.press('Escape');
  await closing;
  assert.deepEqual((await host.invoke('overlay_ready', { label: 'viewer' })).value, meta(4, 1, 3, true).meta);
  await main.close();
  await page.context().close();
});
