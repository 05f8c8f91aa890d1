// Free placement on the real main page served by k4-page-host, with the recording window shell
// standing two monitors: the home monitor (where the window is) right of and below another one.
// Switching, storage relative to the home monitor, clamping that never writes, drag and join with
// the mouse, release, fold, the wheel, the hit test against the hit rectangles, and the compact
// block on the page clock.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { pageApiScript, buildDir } from './lib/page-host.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
// Home monitor at (500, 300) 900×700; the other at (0, 0) 500×300: the surface is 1400×1000.
const HOME = { x: 500, y: 300 };
let host, browser, home;
const k4 = fileFixture({ skip }, async () => {
  home = k4.tempHome('k4-free-');
  host = await k4.startHost({ exe, env: { ...home.env, K4_FAKE_MONITORS: '500,300,900,700;0,0,500,300', K4_FAKE_WINDOW_POS: '600,400' } });
  browser = await k4.launchBrowser();
});

let context;
// A test that failed half-way leaves its page in free mode with a save pending; closed here, it
// cannot write its layout into the next test's storage.
const open = new Set();
afterEach(async () => {
  for (const p of open) { if (!p.isClosed()) await p.close().catch(() => {}); }
  open.clear();
});
async function mainPage({ clock, fresh = true } = {}) {
  if (!context) {
    context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
    await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  }
  const page = await context.newPage();
  open.add(page);
  page.k4Console = [];
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  // Each test starts from ordinary mode and no stored layout, whatever an earlier one left.
  await host.invoke('free_mode_set', { enabled: false });
  if (clock) page.k4Clock = await k4.installClock(page);
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => window.K4FreeMode && typeof window.__uiHitTest === 'function', null, { timeout: patience() });
  if (fresh) {
    await page.evaluate(() => { localStorage.removeItem(LUMIVANDER_STORAGE.localKey('k4.free-layout.v1')); localStorage.removeItem(LUMIVANDER_STORAGE.localKey('free.collapsedBlock.v1')); });
  }
  return page;
}
const enter = (page) => page.evaluate(() => K4FreeMode.set(true));
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem(LUMIVANDER_STORAGE.localKey('k4.free-layout.v1')) || 'null'));
const unitOf = (page, id) => page.evaluate((i) => K4FreeMode.unit(i), id);
const box = (page, card) => page.evaluate((c) => { const r = document.querySelector(`[data-card="${c}"]`).getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; }, card);
const storedUnit = async (page, id) => (await stored(page)).layout.units.find((u) => u.id === id);

test('entering spreads over both monitors, the default piles stand on the home monitor, and a dragged card is stored relative to it and reopens in place', { skip }, async () => {
  const page = await mainPage();
  assert.equal(await enter(page), true);
  assert.equal(await page.evaluate(() => K4FreeMode.set(true)), true, 'entering twice changes nothing');
  const r = await page.evaluate(() => ({ active: K4FreeMode.isActive(), mons: K4FreeMode.monitors(), body: document.body.classList.contains('free-mode'), setting: settingsRuntime.freeMode }));
  assert.deepEqual(r.mons.map((m) => [m.x, m.y, m.width, m.height]), [[500, 300, 900, 700], [0, 0, 500, 300]]);
  assert.equal(r.active && r.body && r.setting, true);
  // The first five cards make the left default pile at home (24, 64), the first on top.
  const gen = await unitOf(page, 'card:generation');
  assert.deepEqual([gen.x, gen.y, gen.groupId], [HOME.x + 24, HOME.y + 64, 'default:left']);
  assert.deepEqual(await box(page, 'generation'), { x: HOME.x + 24, y: HOME.y + 64, w: 300, h: 400 });

  // Drag the pile by its bar: 150 right and 40 down, Alt held so no alignment interferes.
  await page.keyboard.down('Alt');
  await page.mouse.move(HOME.x + 24 + 150, HOME.y + 64 + 6);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(HOME.x + 174 + i * 15, HOME.y + 70 + i * 4);
  await page.mouse.up();
  await page.keyboard.up('Alt');
  await page.waitForFunction(() => !K4FreeMode.isDragging());
  const moved = await unitOf(page, 'card:generation');
  assert.deepEqual([moved.x, moved.y], [HOME.x + 174, HOME.y + 104]);
  // A save within 300 ms of the last one is put off by 150 ms, and the drag saved while moving.
  await page.waitForFunction(() => {
    const v = JSON.parse(localStorage.getItem(LUMIVANDER_STORAGE.localKey('k4.free-layout.v1')) || 'null');
    const u = v && v.layout.units.find((x) => x.id === 'card:generation');
    return u && u.x === 174 && u.y === 104;
  }, null, { timeout: patience() }).catch(() => {});
  const s = await storedUnit(page, 'card:generation');
  assert.deepEqual([s.x, s.y], [174, 104], 'stored relative to the home monitor');

  assert.equal(await page.evaluate(() => K4FreeMode.set(false)), true);
  assert.equal(await page.evaluate(() => K4FreeMode.isActive()), false);
  await page.close();

  const again = await mainPage({ fresh: false });
  await again.waitForFunction(() => K4FreeMode.isActive() === false);
  assert.equal(await enter(again), true);
  const back = await unitOf(again, 'card:generation');
  assert.deepEqual([back.x, back.y], [HOME.x + 174, HOME.y + 104]);
  assert.deepEqual(again.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await again.evaluate(() => K4FreeMode.set(false));
  await again.close();
});

test('a stored card far off the monitors is shown clamped while storage keeps it; a removed card is dropped and a new one gets its default place', { skip }, async () => {
  const page = await mainPage();
  const before = await page.evaluate(() => {
    const key = LUMIVANDER_STORAGE.localKey('k4.free-layout.v1');
    const units = [
      { id: 'card:generation', kind: 'card', x: 5000, y: 40, width: 300, height: 400, z: 0 },
      { id: 'card:gone', kind: 'card', x: 10, y: 10, width: 300, height: 400, z: 1 },
      { id: 'tasks', kind: 'tasks', x: 200, y: 150, width: 300, height: 150, z: 2 },
      { id: 'errors', kind: 'errors', x: 200, y: 400, width: 300, height: 100, z: 3 },
    ];
    const text = JSON.stringify({ layout: { schema: 'lumivander-free-layout', version: 2, units }, collapsed: [] });
    localStorage.setItem(key, text);
    return text;
  });
  assert.equal(await enter(page), true);
  const gen = await unitOf(page, 'card:generation');
  assert.ok(gen.x <= 1400 - 8 - 300 && gen.x >= 0, 'shown inside the surface');
  assert.equal(await unitOf(page, 'card:gone'), null);
  const presets = await unitOf(page, 'card:presets');
  assert.deepEqual([presets.x, presets.y], [HOME.x + 24, HOME.y + 64 + 34], 'a card the stored layout lacks stands at its default place');
  assert.equal(await page.evaluate(() => localStorage.getItem(LUMIVANDER_STORAGE.localKey('k4.free-layout.v1'))) !== before, true, 'the switch saved');
  const s = await storedUnit(page, 'card:generation');
  assert.deepEqual([s.x, s.y], [5000, 40], 'clamping wrote nothing');
  await page.evaluate(() => K4FreeMode.set(false));
  await page.evaluate(() => localStorage.removeItem(LUMIVANDER_STORAGE.localKey('k4.free-layout.v1')));
  await page.close();
});

test('release, join with the mouse, fold, the wheel, and the hit test agreeing with the hit rectangles', { skip }, async () => {
  const page = await mainPage();
  assert.equal(await enter(page), true);
  const pile = () => page.evaluate(() => K4FreeMode.snapshot().layout.units.filter((u) => u.groupId === K4FreeMode.unit('card:generation').groupId).length);

  // Release the top card of the left pile: it goes to the right of the pile where it overlaps
  // least, or wherever the least overlap is.
  await page.click('[data-card="generation"] .free-release');
  const rel = await page.evaluate(() => ({ gen: K4FreeMode.unit('card:generation'), presets: K4FreeMode.unit('card:presets') }));
  assert.equal(rel.gen.groupId, 'card:generation');
  assert.notEqual(rel.presets.groupId, 'card:generation');
  assert.equal(await page.evaluate(() => document.querySelector('[data-card="generation"] .free-release').disabled), true);

  // Drag it back by its bar onto the pile's top card: the preview shows, release joins it on top.
  const target = await page.evaluate(() => { const ids = ['card:presets', 'card:settings', 'card:engines', 'card:history']; const us = ids.map((i) => K4FreeMode.unit(i)); const top = us.sort((a, b) => b.z - a.z)[0]; return { id: top.id, x: top.x, y: top.y }; });
  await page.mouse.move(rel.gen.x + 150, rel.gen.y + 6);
  await page.mouse.down();
  const steps = 12;
  for (let i = 1; i <= steps; i++) await page.mouse.move(rel.gen.x + 150 + ((target.x - rel.gen.x + 10) * i) / steps, rel.gen.y + 6 + ((target.y - rel.gen.y + 20) * i) / steps);
  await page.waitForFunction(() => !document.querySelector('.free-snap-preview').hidden);
  await page.mouse.up();
  const joined = await page.evaluate(() => ({ gen: K4FreeMode.unit('card:generation'), presets: K4FreeMode.unit('card:presets') }));
  assert.equal(joined.gen.groupId, joined.presets.groupId);
  assert.ok(joined.gen.z > joined.presets.z, 'the dragged card is on top');
  assert.equal(await pile(), 5);

  // The wheel: the top card goes to the bottom and the next one becomes current.
  const order = () => page.evaluate(() => K4FreeMode.snapshot().layout.units.filter((u) => u.groupId === K4FreeMode.unit('card:generation').groupId).sort((a, b) => b.z - a.z).map((u) => u.id));
  const first = await order();
  assert.equal(await page.evaluate(() => K4FreeMode.cycleAtCurrent(1)), true);
  const second = await order();
  assert.deepEqual(second, [...first.slice(1), first[0]]);
  assert.equal(await page.evaluate(() => cardIdAt(cur)), second[0].slice(5));

  // Fold the pile from its top card: every member folds, the leader is 44 px high, the label names them.
  const top = second[0].slice(5);
  await page.click(`[data-card="${top}"] [data-collapse-toggle]`);
  await page.waitForFunction((c) => document.querySelector(`[data-card="${c}"]`).getBoundingClientRect().height === 44, top);
  const folded = await page.evaluate(() => K4FreeMode.snapshot().collapsed.length);
  assert.equal(folded, 5);
  const label = await page.evaluate((c) => document.querySelector(`[data-card="${c}"] .free-group-label`).textContent, top);
  assert.equal(label.split(' · ').length, 5);
  assert.equal(await page.evaluate(() => K4FreeMode.cycleAtCurrent(1)), false, 'a folded pile does not cycle');

  // Every point of a grid: the hit test says what the hit rectangles say.
  const mismatch = await page.evaluate(() => {
    const rects = K4FreeMode.rects();
    const inR = (x, y) => rects.some((r) => x >= r[0] && x <= r[2] && y >= r[1] && y <= r[3]);
    const bad = [];
    let hits = 0;
    for (let x = 0; x < 1400; x += 7) for (let y = 0; y < 1000; y += 7) {
      const h = K4FreeMode.hitTest(x, y);
      if (h) hits++;
      if (h !== inR(x, y)) bad.push([x, y]);
    }
    return { bad: bad.slice(0, 5), hits, empty: K4FreeMode.hitTest(5, 995), card: K4FreeMode.hitTest(K4FreeMode.unit('card:' + cardIdAt(cur)).x + 100, K4FreeMode.unit('card:' + cardIdAt(cur)).y + 20) };
  });
  assert.deepEqual(mismatch.bad, []);
  assert.ok(mismatch.hits > 100);
  assert.equal(mismatch.empty, false);
  assert.equal(mismatch.card, true);
  await page.evaluate(() => K4FreeMode.set(false));
  await page.evaluate(() => localStorage.removeItem(LUMIVANDER_STORAGE.localKey('k4.free-layout.v1')));
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await page.close();
});

test('the compact block folds on the page clock, refuses a second press while folding, expands on a click and keeps its dragged place', { skip }, async () => {
  const page = await mainPage({ clock: true });
  assert.equal(await page.evaluate(() => { const p = K4FreeMode.set(true); return true; }), true);
  await page.k4Clock.runFor(2000);
  await page.waitForFunction(() => K4FreeMode.isActive() && !K4FreeMode.isTransitioning());
  // Both presses in one task: the page clock flows with the wall clock, and on a loaded machine
  // the fold could end between two separate evaluations.
  const [first, second] = await page.evaluate(() => [K4FreeMode.toggleCompact(), K4FreeMode.toggleCompact()]);
  assert.deepEqual(first, { compact: true });
  assert.equal(second, null, 'refused while the fold runs');
  await page.k4Clock.runFor(2000);
  await page.waitForFunction(() => document.body.classList.contains('free-mode-compact'));
  // The block's entrance is a style animation on the wall clock: measured once it has ended.
  await page.waitForFunction(() => document.querySelector('.free-compact-block').getAnimations().every((a) => a.playState !== 'running'));
  const block = await page.evaluate(() => { const r = document.querySelector('.free-compact-block').getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
  assert.deepEqual(block, { x: 500 + 900 - 300 - 24, y: 300 + 64, w: 300, h: 64 });
  assert.equal(await page.evaluate(() => document.querySelector('.fcb-line1').textContent), '空闲');
  assert.equal(await page.evaluate((b) => [K4FreeMode.hitTest(b.x + 10, b.y + 10), K4FreeMode.hitTest(600, 500)].join(), block), 'true,false');
  // Drag the block 100 px left; it stays there and is stored relative to the home monitor.
  await page.mouse.move(block.x + 20, block.y + 20);
  await page.mouse.down();
  for (let i = 1; i <= 5; i++) await page.mouse.move(block.x + 20 - i * 20, block.y + 20);
  await page.mouse.up();
  const saved = await page.evaluate(() => JSON.parse(localStorage.getItem(LUMIVANDER_STORAGE.localKey('free.collapsedBlock.v1'))));
  assert.deepEqual(saved, { x: block.x - 100 - 500, y: block.y - 300 });
  assert.equal(await page.evaluate(() => K4FreeMode.isCompact()), true, 'a drag is not a click');
  // A click expands.
  await page.mouse.click(block.x - 100 + 20, block.y + 20);
  assert.equal(await page.evaluate(() => K4FreeMode.isCompact()), false);
  await page.k4Clock.runFor(2000);
  await page.waitForFunction(() => document.querySelector('.free-compact-block').hidden);
  assert.equal(await page.evaluate(() => document.body.classList.contains('free-mode-compact')), false);
  await page.close();
});
