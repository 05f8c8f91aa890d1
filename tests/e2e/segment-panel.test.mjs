// The segment panel on the real main page in Chromium: k4-page-host with its link bridge, the
// program's own plug-in over the Photoshop model (which keeps the layer mask the plug-in writes
// beside the placed file) and a finished generation task on the card stack whose second shot adds an object to the
// source. The difference mask runs in the page's real worker. The port is fixed, so this file runs
// in a network of its own (scripts/with-test-env; scripts/run-e2e runs every file so).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { decode } from '../ui/lib/png.mjs';
import { buildDir, mainPageContext } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DOCS = [{ id: 101, name: 'first.psd', width: 800, height: 600, pattern: 0, selection: { left: 100, top: 50, right: 500, bottom: 350 } }];
let host, browser, plugin, page, placedDir;

// Every worker message the page posts and every answer, to see how many are in flight.
const WORKERS = `(() => {
  const W = window.Worker;
  window.__seg = { inflight: 0, max: 0, sent: [] };
  window.Worker = class extends W {
    constructor(url, o) { super(url, o); if (String(url).includes('diff-mask-worker')) { this.__dm = true; this.addEventListener('message', () => { window.__seg.inflight--; }); } }
    postMessage(m, t) {
      if (this.__dm && m && m.type) { const s = window.__seg; s.inflight++; s.max = Math.max(s.max, s.inflight); s.sent.push(m.type + (m.params ? ':' + m.params.sens : '')); }
      return super.postMessage(m, t);
    }
  };
})();`;

// Decodes the double's grey PNG (8-bit RGB, filter 0 rows) into its red channel.
// The layer mask Photoshop holds, as the model wrote it (a grey PNG).
function greyOf(file) {
  const img = decode(readFileSync(file));
  const out = new Uint8Array(img.width * img.height);
  for (let i = 0; i < out.length; i++) out[i] = img.pixels[i * img.channels];
  return { w: img.width, h: img.height, grey: out };
}

const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (placedDir) rmSync(placedDir, { recursive: true, force: true }); });
  placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-seg-'));
  [host, browser] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser()]);
  const context = await mainPageContext(browser, host, { viewport: { width: 1400, height: 900 } });
  await context.addInitScript({ content: WORKERS });
  page = await context.newPage();
  page.k4Errors = [];
  page.on('pageerror', (e) => page.k4Errors.push(e.message));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && typeof addTask === 'function' && !!window.K4SegmentPanel, null, { timeout: patience() });
  plugin = k4.uxpPlugin({ docs: DOCS, placedDir });
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
});

// A source picture with texture, shots drawn from it: 1 unchanged, 2 with an added object,
// 3 stretched 4 % wider; a second task whose only shot is still running.
async function addTasks() {
  return page.evaluate(async () => {
    const draw = (w, h, object) => {
      const c = document.createElement('canvas');
      c.width = w; c.height = h;
      const g = c.getContext('2d');
      for (let y = 0; y < h; y += 10) for (let x = 0; x < w; x += 10) { g.fillStyle = 'hsl(' + ((x * 3 + y * 5) % 360) + ' 40% 50%)'; g.fillRect(x, y, 10, 10); }
      if (object) { g.fillStyle = '#f0f0f0'; g.beginPath(); g.arc(200, 150, 60, 0, Math.PI * 2); g.fill(); }
      return new Promise((r) => c.toBlob((b) => r(IMG.putFromBlob(b, 'image/png')), 'image/png'));
    };
    const sourceImgId = await draw(400, 300, false);
    const shots = [
      { done: true, restoreState: 'done', imgId: await draw(400, 300, false) },
      { done: true, restoreState: 'done', imgId: await draw(400, 300, true) },
      { done: true, restoreState: 'done', imgId: await draw(416, 300, true) },
    ];
    const base = { kind: 'generation', status: 'done', pct: 100, sourceImgId, psLayerIds: [], psLayerByShot: {},
      captureSnapshot: { docId: 101, selection: { left: 100, top: 50, right: 500, bottom: 350, width: 400, height: 300 } } };
    addTask(Object.assign({ id: 9201, taskId: 'gen-seg-1', label: '分割测试', shots }, base));
    addTask(Object.assign({ id: 9202, taskId: 'gen-seg-2', label: '还在跑', status: 'running', pct: 40, shots: [{ done: false }] }, base));
    return true;
  });
}
const panelStatus = () => page.evaluate(() => { const s = document.querySelector('.k4seg-status'); return s ? s.textContent : null; });
const idle = () => page.waitForFunction(() => window.__seg.inflight === 0 && !document.querySelector('.k4seg-busy:not([hidden])'), null, { timeout: patience() });

test('the segment panel: only for tasks with a done shot, over the preview box, one computation at a time, status, aspect warning, return with the mask', { skip, timeout: testLimit() }, async () => {
  await addTasks();
  await page.waitForFunction(() => !!taskCardEl(9201) && !!taskCardEl(9202), null, { timeout: patience() });
  const buttons = await page.evaluate(() => [9201, 9202].map((id) => !!taskCardEl(id).querySelector('[data-task-segment]')));
  assert.deepEqual(buttons, [true, false], 'no "分割" without a done shot');

  // Open on the shot with the added object, as a click on "分割" does with the box on it.
  await page.evaluate(() => { const t = taskById(9201); taskOpenSegment(t, taskCardEl(9201)); });
  await page.waitForSelector('.k4seg-panel', { timeout: patience() });
  await idle();
  // The box slides in (0.34 s, longer on a loaded machine) and the panel follows it: measure
  // once the panel stands on the box, or after 15 s wherever they are.
  const measure = () => [document.querySelector('.k4seg-panel'), document.querySelector('.tween-box')].map((n) => { const r = n.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round); });
  await page.waitForFunction(() => {
    const [a, b] = [document.querySelector('.k4seg-panel'), document.querySelector('.tween-box')].map((n) => { const r = n.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round).join(); });
    return a === b && document.querySelector('.tween-box').getAnimations().every((x) => x.playState !== 'running' || x.effect.getTiming().iterations === Infinity);
  }, null, { timeout: patience() }).catch(() => {});
  const rects = await page.evaluate(measure);
  assert.deepEqual(rects[0], rects[1], 'the panel covers the preview box exactly');
  if (await page.evaluate(() => !document.querySelector('.k4seg-shot').textContent.startsWith('第 2 张'))) await page.click('.k4seg-nav[aria-label="下一张"]');
  await idle();
  assert.match(await page.evaluate(() => document.querySelector('.k4seg-shot').textContent), /^第 2 张（2\/3）$/);
  assert.match(await panelStatus(), /^差值门槛 \d+（自动） · 选中 \d+\.\d%$/);

  // A fast drag: many positions, one computation in flight, the last position computed.
  await page.evaluate(() => { window.__seg.max = 0; window.__seg.sent = []; const s = document.querySelector('.k4seg-slider[data-param="sens"]'); s.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })); for (let v = 51; v <= 90; v++) { s.value = String(v); s.dispatchEvent(new Event('input', { bubbles: true })); } });
  await idle();
  const drag = await page.evaluate(() => ({ max: window.__seg.max, sent: window.__seg.sent.slice(), mode: document.querySelector('.k4seg-mode').textContent }));
  assert.equal(drag.max, 1, 'one request in flight: ' + drag.sent.join(' '));
  assert.equal(drag.sent.filter((s) => s.startsWith('tune')).at(-1), 'tune:90');
  assert.ok(drag.sent.length < 10, 'the positions in between were skipped: ' + drag.sent.join(' '));
  assert.equal(drag.mode, '黑白蒙版（白 = 留下）');
  await page.evaluate(() => document.querySelector('.k4seg-slider[data-param="sens"]').dispatchEvent(new Event('change', { bubbles: true })));
  await idle();
  assert.equal(await page.evaluate(() => document.querySelector('.k4seg-mode').textContent), '贴回去的样子');
  assert.match(await panelStatus(), /^差值门槛 \d+（自动算的是 \d+） · 选中 \d+\.\d+%$/);

  // ‹ › keep each shot's parameters.
  await page.click('.k4seg-nav[aria-label="下一张"]');
  await idle();
  assert.equal(await page.evaluate(() => document.querySelector('.k4seg-slider[data-param="sens"]').value), '50');
  assert.match(await panelStatus(), /\n⚠ 生成图和原图长宽比差 4\.0%（AI 可能裁过边），结果会整体偏$/);
  assert.equal(await page.evaluate(() => document.querySelector('.k4seg-status').classList.contains('warn')), true);
  await page.click('.k4seg-nav[aria-label="上一张"]');
  await idle();
  assert.equal(await page.evaluate(() => document.querySelector('.k4seg-slider[data-param="sens"]').value), '90');

  // "回传" during a computation waits for it and exports the final mask. Without the feathered
  // edge the return adds by default, the layer mask Photoshop gets is the panel's own.
  await page.evaluate(() => { settingsRuntime.returnFeather = false; });
  await page.evaluate(() => { const s = document.querySelector('.k4seg-slider[data-param="sens"]'); s.value = '60'; s.dispatchEvent(new Event('input', { bubbles: true })); document.querySelector('.k4seg-btn.primary').click(); });
  const placed = await until('the shot is placed with its mask', () => plugin.events.find((e) => e.ev === 'placed' && e.mask), 60000);
  await page.waitForFunction(() => !document.querySelector('.k4seg-panel'), null, { timeout: patience() });
  const got = greyOf(placed.mask);
  assert.deepEqual([got.w, got.h], [400, 300], 'the selection\'s size');
  // The page's own export of the same pair at the same parameters, in a fresh worker.
  const expected = await page.evaluate(async () => {
    const t = taskById(9201);
    const w = new Worker(new URL('color/diff-mask-worker.js', location.href));
    let id = 0;
    const ask = (m) => new Promise((res, rej) => { const my = ++id; w.onmessage = (ev) => (ev.data.ok ? res(ev.data.result) : rej(new Error(ev.data.error))); w.postMessage(Object.assign({ id: my }, m)); });
    const blob = async (imgId) => new Blob([await IMG.fullBytes(imgId)], { type: 'image/png' });
    await ask({ type: 'prepare', orig: await blob(t.sourceImgId), gen: await blob(t.shots[1].imgId) });
    await ask({ type: 'tune', params: Object.assign({}, K4DiffMask.DEFAULTS, { sens: 60 }), view: 'comp' });
    const r = await ask({ type: 'export', width: 400, height: 300 });
    w.terminate();
    return Array.from(K4DiffMask.unrle(new Uint8Array(r.rle), 400 * 300));
  });
  assert.ok(expected.some((v) => v === 255), 'the added object is selected');
  assert.ok(got.grey.every((v, i) => v === expected[i]), 'the plug-in decodes the mask the page exported');

  // Strength from the preview box; Escape closes; a late answer after closing is dropped.
  await page.evaluate(() => { K4Tween.currentStrength = () => 0.8; K4Tween.frameBytesFor = (task, imgId) => IMG.fullBytes(imgId); taskOpenSegment(taskById(9201), taskCardEl(9201)); });
  await page.waitForSelector('.k4seg-panel');
  await idle();
  assert.match(await panelStatus(), /^按调过的强度 80% · 差值门槛 /);
  // The box showing another done shot (the pointer on another thumbnail) moves the panel there.
  const before = await page.evaluate(() => document.querySelector('.k4seg-shot').textContent);
  const other = before.startsWith('第 1 张') ? 2 : 0;
  await page.evaluate((i) => K4Tween.hoverThumb(null, taskById(9201), i), other);
  await page.waitForFunction((i) => document.querySelector('.k4seg-shot') && document.querySelector('.k4seg-shot').textContent.startsWith('第 ' + (i + 1) + ' 张'), other, { timeout: patience() });
  await idle();
  await page.evaluate(() => { const s = document.querySelector('.k4seg-slider[data-param="sens"]'); s.value = '30'; s.dispatchEvent(new Event('input', { bubbles: true })); });
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.k4seg-panel') && !K4SegmentPanel.isOpen(), null, { timeout: patience() });
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.k4seg-panel, .tween-box.k4seg-under').length), 0);
  // The box's own hiding closes the panel with it.
  await page.evaluate(() => taskOpenSegment(taskById(9201), taskCardEl(9201)));
  await page.waitForSelector('.k4seg-panel');
  await page.evaluate(() => K4Tween.hideBox());
  await page.waitForFunction(() => !document.querySelector('.k4seg-panel'), null, { timeout: patience() });
  assert.deepEqual(page.k4Errors, []);
});
