// Wheel routing and hover navigation of the main page on a jsdom page with fixed boxes:
// which wheel switches what, the shorter way round the pile, the records push gate, the push
// to the right that opens the zones, its speed and direction filters, and the leave timer.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, tick, until } from './lib/page.mjs';
import { kitPage, layPile, setRect } from './lib/kit-page.mjs';

afterEach(closeAllPages);

// A card system stand-in that records what the kit asks of it.
const CARD_SYSTEM = `
window.__log = [];
function setStack() { window.__log.push(['setStack', cur]); }
function fillZonesNow() { window.__log.push(['fill', cur]); }
function syncZonesToCard(d) { window.__log.push(['sync', d]); }
function closeZones() { window.__log.push(['closeZones']); zonesEl.classList.remove('show'); zoneOpen = false; }
function closeAll() { window.__log.push(['closeAll']); zonesEl.classList.remove('show'); detailEl.classList.remove('show'); zoneOpen = false; }
function openDetail() { window.__log.push(['openDetail', zoneSel]); detailEl.classList.add('show'); }
let zonesOpenedByNav = false;
let detailUsed = false;
window.__eval = (c) => eval(c);
`;
function page({ order = [...Array(11).keys()], before, current = 0 } = {}) {
  const p = kitPage({ tail: CARD_SYSTEM, before });
  // The teach card is role-hidden at start; the default pile shows the other 11.
  p.window.__eval('cur = ' + current + ';');
  layPile(p.document, order, current);
  return { ...p, ev: (c) => p.window.__eval(c), log: () => p.window.__log };
}
// Hover tests run on the projects card: its second level is the four normal zone shells.
const PROJECTS = 5;
function wheel(window, target, x, y, dy, { dx = 0, mode = 0 } = {}) {
  const e = new window.WheelEvent('wheel', { clientX: x, clientY: y, deltaY: dy, deltaX: dx, deltaMode: mode, bubbles: true, cancelable: true });
  target.dispatchEvent(e);
  return e;
}
function move(window, x, y, t, buttons = 0) {
  const e = new window.MouseEvent('mousemove', { clientX: x, clientY: y, bubbles: true, buttons });
  Object.defineProperty(e, 'timeStamp', { value: t });
  window.document.body.dispatchEvent(e);
}

test('a wheel over empty desktop area changes nothing; over the current card it switches one card', () => {
  const { window, document, ev } = page();
  wheel(window, document.body, 900, 900, 100);
  assert.equal(ev('cur'), 0);
  const e = wheel(window, document.body, 200, 300, 100);
  assert.equal(ev('cur'), 1);
  assert.equal(e.defaultPrevented, true);
  wheel(window, document.body, 200, 300, -100);
  assert.equal(ev('cur'), 0);
  wheel(window, document.body, 200, 300, -100);
  assert.equal(ev('cur'), 10, 'wrapping up from the first visible card');
});

test('a horizontal touch-pad swipe switches by its horizontal delta when larger', () => {
  const { window, document, ev } = page();
  wheel(window, document.body, 200, 300, 2, { dx: -40 });
  assert.equal(ev('cur'), 10);
});

test('the exposed band of a buried card switches directly; the switch freeze of the presets list holds it', () => {
  const { window, document, ev } = page();
  wheel(window, document.body, 200, 520, 100);
  assert.equal(ev('cur'), 1);
  layPile(document, [...Array(11).keys()], 1);
  window.cardSwitchFrozenUntil = Date.now() + 10000;
  wheel(window, document.body, 200, 520, 100);
  wheel(window, document.body, 200, 300, 100);
  assert.equal(ev('cur'), 1, 'frozen: the rest of a hard flick does not carry on');
});

test('with the second level pinned the wheel does not switch and the pin nudges', () => {
  const { window, document, ev } = page();
  window.zonesPinHolds = () => true;
  window.zonesPinNudge = () => window.__log.push(['nudge']);
  wheel(window, document.body, 200, 300, 100);
  assert.equal(ev('cur'), 0);
  assert.ok(window.__log.some((l) => l[0] === 'nudge'));
});

test('clicking the band of the third card below: eight visible cards step three forward 130 ms apart; four step once back', async () => {
  const eight = page({ order: [0, 1, 2, 3, 4, 5, 6, 7] });
  eight.ev('layoutHidden = new Set([8, 9, 10, 11]);');
  layPile(eight.document, [0, 1, 2, 3, 4, 5, 6, 7], 0);
  const times = [];
  eight.ev('const _s = switchMainCard; switchMainCard = function (d, r) { window.__times = (window.__times || []); window.__times.push([Date.now(), d, r]); return _s(d, r); };');
  const click = new eight.window.MouseEvent('click', { clientX: 200, clientY: 600, bubbles: true, button: 0 });
  eight.document.body.dispatchEvent(click);
  await until(() => (eight.window.__times || []).length >= 3);
  await tick(200);
  const steps = eight.window.__times;
  assert.equal(steps.length, 3);
  assert.ok(steps.every((s) => s[1] === 1));
  assert.equal(steps[0][2], '点标题「外挂能力」');
  assert.ok(steps[1][0] - steps[0][0] >= 120, 'steps are 130 ms apart');
  assert.equal(eight.ev('cur'), 3);
  times.push(steps);

  const four = page({ order: [0, 1, 2, 3] });
  four.ev('layoutHidden = new Set([4, 5, 6, 7, 8, 9, 10, 11]);');
  layPile(four.document, [0, 1, 2, 3], 0);
  four.document.body.dispatchEvent(new four.window.MouseEvent('click', { clientX: 200, clientY: 600, bubbles: true, button: 0 }));
  await tick(50);
  assert.equal(four.ev('cur'), 3, 'one step backward reaches it');
  assert.equal(four.log().filter((l) => l[0] === 'setStack').length, 1);
});

test('tasks: with one task the wheel changes nothing; with three it wraps from the last to the first', () => {
  const { window, document, ev } = page();
  const tasks = document.getElementById('tasks');
  const add = (id) => { const t = document.createElement('div'); t.className = 'task'; t.setAttribute('data-task', id); setRect(t, 60, 560, 300, 150); tasks.appendChild(t); return t; };
  add('a');
  ev('var tcur = 0; function setTasks() { window.__log.push(["setTasks", tcur]); }');
  wheel(window, document.body, 200, 600, 100);
  assert.equal(window.__log.filter((l) => l[0] === 'setTasks').length, 0, 'no re-layout with one task');
  add('b'); add('c');
  ev('tcur = 2;');
  wheel(window, document.body, 200, 600, 100);
  assert.equal(ev('tcur'), 0);
  assert.equal(ev('cur'), 0, 'the main card stays');
});

test('detail first: a wheel in line mode scrolls its box by 48 px and marks the detail used', () => {
  const { window, document, ev } = page();
  const detail = document.getElementById('detail');
  detail.classList.add('show');
  setRect(detail, 700, 100, 300, 400);
  const box = detail.querySelector('.dc-scroll');
  setRect(box, 700, 100, 300, 400);
  wheel(window, document.body, 800, 300, 3, { mode: 1 });
  assert.equal(box.scrollTop, 48);
  assert.equal(ev('detailUsed'), true);
  assert.equal(ev('cur'), 0);
});

test('records card: with no projects one notch switches at once; with a list at its end the push gate needs 1,000 px', async () => {
  const { window, document, ev } = page();
  ev('cur = CARD_HISTORY;');
  layPile(document, [...Array(11).keys()], 4);
  ev('window.recordsCard = { projectList: () => [] };');
  wheel(window, document.body, 200, 300, 100);
  assert.equal(ev('cur'), 5);
  ev('cur = CARD_HISTORY;');
  ev('window.recordsCard = { projectList: () => ["p1"] };');
  for (let i = 0; i < 9; i++) wheel(window, document.body, 200, 300, 100);
  assert.equal(ev('cur'), 4, 'nine notches are not enough');
  wheel(window, document.body, 200, 300, 100);
  assert.equal(ev('cur'), 5, 'the tenth within 450 ms switches');
});

test('hover: a rightward push of 3 px in the band opens the zones; 2 px does not', () => {
  const { window, ev } = page({ current: PROJECTS });
  move(window, 380, 300, 0);
  move(window, 382, 300, 10);
  assert.equal(ev('zoneOpen'), false, '2 px is no push');
  move(window, 385, 300, 20);
  assert.equal(ev('zoneOpen'), true);
  assert.ok(window.__log.some((l) => l[0] === 'fill'));
});

test('hover: a fling of 26 px opens nothing; the first movement after 250 ms opens nothing', () => {
  const { window, ev } = page({ current: PROJECTS });
  move(window, 350, 300, 0);
  move(window, 370, 306, 10);
  assert.equal(ev('zoneOpen'), false, 'a fling past the card');
  move(window, 300, 300, 20);
  move(window, 400, 300, 270);
  assert.equal(ev('zoneOpen'), false, 'a stale track starts anew');
  move(window, 404, 300, 280);
  assert.equal(ev('zoneOpen'), true);
});

test('hover: with the preview strip of the top task open, pushing right on the main card does not open the zones', () => {
  const { window, document, ev } = page({ current: PROJECTS });
  const pv = document.createElement('div');
  pv.className = 'task-preview show';
  document.getElementById('tasks').appendChild(pv);
  move(window, 380, 300, 0);
  move(window, 386, 300, 10);
  assert.equal(ev('zoneOpen'), false);
});

test('hover: a detail opened by a push and left to the right closes after 200 ms nearby, at once farther; toward the zones it stays', async () => {
  const { window, document, ev, log } = page({ current: PROJECTS });
  const zones = document.getElementById('zones');
  const detail = document.getElementById('detail');
  setRect(zones, 370, 100, 200, 400);
  setRect(detail, 600, 100, 300, 400);
  zones.classList.add('show');
  detail.classList.add('show');
  ev('zoneOpen = true;');
  move(window, 700, 300, 0);
  move(window, 930, 300, 10); // 30 px right of the detail, 18 past its 12 px margin
  await tick(100);
  assert.equal(log().filter((l) => l[0] === 'closeAll').length, 0, 'still within the grace');
  await tick(150);
  assert.equal(log().filter((l) => l[0] === 'closeAll').length, 1);
  detail.classList.add('show'); zones.classList.add('show'); ev('zoneOpen = true;');
  move(window, 700, 300, 400);
  move(window, 990, 300, 410);
  assert.equal(log().filter((l) => l[0] === 'closeAll').length, 2, 'farther than 40 px closes at once');
  detail.classList.add('show'); zones.classList.add('show'); ev('zoneOpen = true;');
  move(window, 700, 300, 600);
  move(window, 560, 300, 610);
  await tick(250);
  assert.equal(log().filter((l) => l[0] === 'closeAll').length, 2, 'toward the zones it stays');
});

test('hover: zones opened by a button stay while the pointer travels to them, and close normally after it was inside once', async () => {
  const { window, document, ev, log } = page({ current: PROJECTS });
  const zones = document.getElementById('zones');
  setRect(zones, 380, 100, 200, 400);
  zones.classList.add('show');
  ev('zoneOpen = true; zonesOpenedByNav = true;');
  move(window, 900, 900, 0);
  move(window, 905, 900, 10);
  await tick(250);
  assert.equal(log().filter((l) => l[0] === 'closeZones').length, 0);
  move(window, 450, 300, 300);
  assert.equal(ev('zonesOpenedByNav'), false);
  move(window, 900, 900, 310);
  assert.equal(log().filter((l) => l[0] === 'closeZones').length, 1);
});

test('free placement with the zones left of the card: pushing left opens them', () => {
  const { window, document, ev } = page({ current: PROJECTS, before(w) { w.K4FreeMode = { isActive: () => true, isCompact: () => false, cardAtPoint: () => null }; } });
  const zones = document.getElementById('zones');
  setRect(zones, 0, 100, 40, 400);
  move(window, 55, 300, 0);
  move(window, 50, 300, 10);
  assert.equal(ev('zoneOpen'), true);
  const hint = document.querySelector('.block-card[data-card="projects"] > .edgehint');
  assert.ok(hint.classList.contains('mirror'));
});
