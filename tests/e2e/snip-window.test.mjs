// The snip overlay page in Chromium against k4-page-host, as the overlay "snip-0": drawing and
// squaring a box, the size label in device pixels, confirming and cancelling through the real
// snip commands, and a channel that refuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { pageApiScript, buildDir } from './lib/page-host.mjs';
import { fileFixture } from './lib/fixture.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
let host, browser, home;
const k4 = fileFixture({ skip }, async () => {
  home = k4.tempHome('k4-snip-');
  host = await k4.startHost({ exe, env: { ...home.env, K4_FAKE_MONITORS: '0,0,1000,800;1000,0,1000,800' } });
  browser = await k4.launchBrowser();
});

// The page as overlay "snip-0"; `sent` lists the commands it posted ("snip_finish", "__k4/window/close", …).
async function overlay({ scale = 1, refuse = false, square } = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 }, deviceScaleFactor: scale });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'snip-0', page: '/capture/snip-window.html' }) });
  if (square !== undefined) await context.addInitScript({ content: `localStorage.setItem('k4.snip.square', ${JSON.stringify(square)});` });
  if (refuse) await context.route((url) => /\/ipc\/snip_/.test(url.pathname), (route) => route.abort());
  const page = await context.newPage();
  page.sent = [];
  page.errors = [];
  page.on('request', (r) => { const m = new URL(r.url()).pathname.match(/^\/ipc\/(.+)$/); if (m) page.sent.push(m[1]); });
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(`${host.base}capture/snip-window.html?token=${encodeURIComponent(host.token)}&label=snip-0`);
  await page.waitForSelector('#tip');
  page.done = async () => { assert.deepEqual(page.errors, []); await context.close(); };
  return page;
}
const drag = async (page, from, to, { shift = false } = {}) => {
  await page.mouse.move(from.x, from.y);
  if (shift) await page.keyboard.down('Shift');
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2);
  await page.mouse.move(to.x, to.y);
  await page.mouse.up();
  if (shift) await page.keyboard.up('Shift');
};
const boxRect = (page) => page.evaluate(() => {
  const b = document.getElementById('box');
  return b.style.display === 'none' ? null : { x: parseFloat(b.style.left), y: parseFloat(b.style.top), w: parseFloat(b.style.width), h: parseFloat(b.style.height) };
});
const tipShown = (page) => page.evaluate(() => !document.getElementById('tip').hidden);
const snipCalls = (page, name) => page.sent.filter((s) => s === name).length;
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

test('a click is no box and sends nothing; Escape first clears a box, then cancels', { skip }, async () => {
  const page = await overlay({ square: '0' });
  await page.mouse.click(300, 300);
  assert.equal(await boxRect(page), null);
  assert.equal(await tipShown(page), true);
  await page.keyboard.press('Enter');
  await settle(page);
  assert.deepEqual(page.sent.filter((s) => s.startsWith('snip_')), []);

  await drag(page, { x: 100, y: 100 }, { x: 400, y: 250 });
  assert.deepEqual(await boxRect(page), { x: 100, y: 100, w: 300, h: 150 });
  assert.equal(await tipShown(page), false);
  await page.keyboard.press('Escape');
  assert.equal(await boxRect(page), null);
  assert.equal(await tipShown(page), true);
  assert.equal(snipCalls(page, 'snip_cancel'), 0);
  const cancelled = page.waitForResponse((r) => r.url().includes('/ipc/snip_cancel'));
  await page.keyboard.press('Escape');
  assert.deepEqual(await (await cancelled).json(), { ok: true });
  assert.equal(snipCalls(page, 'snip_cancel'), 1);
  await page.done();
});

test('the square lock: a drag stops at the edge, a finished box squares around its centre', { skip }, async () => {
  const page = await overlay({ square: '1' });
  // 100 px left of the right edge, 500 px above the bottom, dragged by 300 × 200.
  await drag(page, { x: 900, y: 300 }, { x: 999, y: 500 });
  assert.deepEqual(await boxRect(page), { x: 900, y: 300, w: 100, h: 100 });
  await page.keyboard.press('Escape');

  // The lock off, a 400 × 100 box centred 50 px from the top, then the lock on.
  await page.click('#sqTip');
  assert.equal(await page.evaluate(() => localStorage.getItem('k4.snip.square')), '0');
  await drag(page, { x: 300, y: 0 + 0.5 }, { x: 700, y: 100.5 });
  const before = await boxRect(page);
  assert.equal(before.w, 400);
  await page.click('#sqBar');
  const sq = await boxRect(page);
  assert.deepEqual({ w: sq.w, h: sq.h, y: sq.y, cx: sq.x + sq.w / 2 }, { w: 400, h: 400, y: 0, cx: before.x + before.w / 2 });
  assert.equal(await page.evaluate(() => localStorage.getItem('k4.snip.square')), '1');
  assert.equal(await page.evaluate(() => document.getElementById('sqTip').classList.contains('on')), true);
  assert.equal(snipCalls(page, 'snip_finish'), 0);
  await page.done();
});

test('the size label counts device pixels', { skip }, async () => {
  const page = await overlay({ scale: 1.5, square: '0' });
  await drag(page, { x: 200, y: 200 }, { x: 300, y: 250 });
  assert.equal(await page.textContent('#size'), '150 × 75');
  await page.done();
});

test('too small for the back end: back to the tip; two confirmations send one finish', { skip }, async () => {
  // The session as the program opens it: overlays first, then their pages.
  await host.invoke('snip_cancel', {}, { label: 'snip-0', page: '/capture/snip-window.html' });
  assert.deepEqual((await host.invoke('snip_start', {})).value, { ok: true, monitors: 2 });
  const page = await overlay({ square: '0' });
  // 7 × 7 CSS pixels: the page lets it through, the back end finds 7 physical pixels too few.
  await drag(page, { x: 100, y: 100 }, { x: 107, y: 107 });
  const small = page.waitForResponse((r) => r.url().includes('/ipc/snip_finish'));
  await page.keyboard.press('Enter');
  assert.deepEqual(await (await small).json(), { ok: false, error: 'SNIP_TOO_SMALL' });
  await page.waitForFunction(() => !document.getElementById('tip').hidden);
  assert.equal(await boxRect(page), null);

  await drag(page, { x: 100, y: 100 }, { x: 300, y: 200 });
  const finished = page.waitForResponse((r) => r.url().includes('/ipc/snip_finish'));
  await page.keyboard.press('Enter');
  await page.click('#ok');
  assert.deepEqual(await (await finished).json(), { ok: true });
  await settle(page);
  assert.equal(snipCalls(page, 'snip_finish'), 2);  // the small one and one for the two confirmations
  await page.done();
});

test('a refusing channel: the page takes input again, Escape still works and a refused cancel closes the window', { skip }, async () => {
  const page = await overlay({ refuse: true, square: '0' });
  await drag(page, { x: 100, y: 100 }, { x: 300, y: 200 });
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('tip').hidden);
  assert.equal(snipCalls(page, 'snip_finish'), 1);
  // Drawing works again after the refusal.
  await drag(page, { x: 100, y: 100 }, { x: 300, y: 200 });
  assert.deepEqual(await boxRect(page), { x: 100, y: 100, w: 200, h: 100 });
  await page.keyboard.press('Escape');
  const closing = page.waitForRequest((r) => r.url().includes('/ipc/__k4/window/close'));
  await page.keyboard.press('Escape');
  await closing;
  assert.equal(snipCalls(page, 'snip_cancel'), 1);
  await page.done();
});
