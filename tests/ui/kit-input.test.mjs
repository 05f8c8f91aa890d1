// The input layer of the main page on a jsdom page with fixed element boxes: which points are
// solid interface, the hit shape sent to the shell's input guard, the click-through requests
// and the heartbeat's timing.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, tick, until } from './lib/page.mjs';
import { kitPage, recordingUiwin, layPile, setRect } from './lib/kit-page.mjs';

afterEach(closeAllPages);

function page(opts = {}) {
  const rec = recordingUiwin();
  const p = kitPage({ uiwin: rec.uiwin, ...opts });
  layPile(p.document, [...Array(12).keys()].filter((i) => i !== 11), 0);
  return { ...p, calls: rec.calls };
}

// Values from the page's realm compare by their JSON.
const shapeOf = (window) => JSON.parse(JSON.stringify(window.__uiHitShape()));

function addTask(document, { strip = true, stripShown = true } = {}) {
  const tasks = document.getElementById('tasks');
  const task = document.createElement('div');
  task.className = 'task';
  task.setAttribute('data-task', 't1');
  setRect(task, 60, 560, 300, 150);
  if (strip) {
    const pv = document.createElement('div');
    pv.className = 'task-preview' + (stripShown ? ' show' : '');
    setRect(pv, 400, 560, 400, 120); // 40 px gap right of the card
    task.appendChild(pv);
  }
  tasks.appendChild(task);
  return task;
}

test('the 40 px gap between a task card and its shown strip is interface; a hidden strip is not', () => {
  const { window, document } = page();
  const task = addTask(document);
  assert.equal(window.__uiHitTest(380, 600), true, 'gap with the strip shown');
  assert.equal(window.__uiHitTest(600, 600), true, 'on the strip');
  task.querySelector('.task-preview').classList.remove('show');
  assert.equal(window.__uiHitTest(380, 600), false, 'gap with the strip transparent but laid out');
  assert.equal(window.__uiHitTest(600, 600), false);
});

test('the pile band below the current card is interface; empty desktop is not', () => {
  const { window } = page();
  // 11 visible cards: three exposed bands of 34 px plus 20 below the current card.
  assert.equal(window.__uiHitTest(200, 500 + 102 + 20), true);
  assert.equal(window.__uiHitTest(200, 500 + 102 + 21), false);
  assert.equal(window.__uiHitTest(200, 81), true, 'PAD_Y above the card');
  assert.equal(window.__uiHitTest(900, 300), false);
  const shape = shapeOf(window);
  assert.ok(Array.isArray(shape.rects));
  assert.ok(shape.rects.some((r) => r[0] === 60 && r[1] === 80 && r[2] === 360 && r[3] === 622), JSON.stringify(shape));
});

test('while the large preview box shows, moving to empty desktop never asks for click-through and the shape is ALL', async () => {
  const { window, calls } = page({ before(w) { w.K4Tween = { isShowing: () => true, boxHit: () => false }; } });
  await tick(20);
  calls.length = 0;
  window.document.dispatchEvent(new window.MouseEvent('mousemove', { clientX: 900, clientY: 900, bubbles: true }));
  await tick(60);
  const asks = calls.filter((c) => c[0] === 'ignore');
  assert.ok(asks.length >= 1);
  assert.ok(asks.every((c) => c[1] === false), JSON.stringify(asks));
  assert.deepEqual(shapeOf(window), { all: true });
});

test('over empty desktop the page asks for click-through, over a card it asks for input', async () => {
  const { window, calls } = page();
  await tick(20);
  assert.deepEqual(calls.find((c) => c[0] === 'ignore'), ['ignore', false], 'the page starts by taking input');
  calls.length = 0;
  window.document.dispatchEvent(new window.MouseEvent('mousemove', { clientX: 900, clientY: 900, bubbles: true }));
  await tick(60);
  window.document.dispatchEvent(new window.MouseEvent('mousemove', { clientX: 200, clientY: 300, bubbles: true }));
  await tick(60);
  assert.deepEqual(calls.filter((c) => c[0] === 'ignore').map((c) => c[1]), [true, false]);
});

// Movements come faster than frames: each one answered would cost a command round trip and a
// raise of the window, twice the screen's rate. One request per frame, for where the pointer is.
test('a burst of movements between two frames asks once, for the point the pointer reached', async () => {
  const { window, calls } = page();
  await tick(20);
  calls.length = 0;
  for (const [x, y] of [[900, 900], [880, 860], [700, 700], [200, 300]]) {
    window.document.dispatchEvent(new window.MouseEvent('mousemove', { clientX: x, clientY: y, bubbles: true }));
  }
  await tick(60);
  assert.deepEqual(calls.filter((c) => c[0] === 'ignore').map((c) => c[1]), [false]);
});

test('during a free-placement drag the shape is ALL and no click-through request leaves the page', async () => {
  const { window, calls } = page({ before(w) { w.K4FreeMode = { isActive: () => true, isDragging: () => true, hitTest: () => false, rects: () => null }; } });
  await tick(20);
  calls.length = 0;
  window.document.dispatchEvent(new window.MouseEvent('mousemove', { clientX: 900, clientY: 900, bubbles: true }));
  await tick(60);
  assert.equal(calls.filter((c) => c[0] === 'ignore').length, 0);
  assert.deepEqual(shapeOf(window), { all: true });
});

test('a docked editor marked data-ui-overlay="false" is no overlay; any other value is', () => {
  const { window, document } = page();
  const ed = document.createElement('div');
  ed.setAttribute('data-ui-overlay', 'false');
  document.body.appendChild(ed);
  assert.equal(window.eval('k4RealOverlayExists()'), false);
  assert.equal(window.__uiHitTest(900, 900), false);
  ed.setAttribute('data-ui-overlay', '');
  assert.equal(window.eval('k4RealOverlayExists()'), true);
  assert.equal(window.__uiHitTest(900, 900), true);
  assert.deepEqual(shapeOf(window), { all: true });
});

test('a blocking error (popup lock) and a free-placement list without rectangles make the shape ALL', () => {
  const { window, document } = page();
  document.getElementById('popupLock').classList.add('on');
  assert.deepEqual(shapeOf(window), { all: true });
  assert.equal(window.__uiHitTest(900, 900), true);
  document.getElementById('popupLock').classList.remove('on');
  window.K4FreeMode = { isActive: () => true, isDragging: () => false, hitTest: (x) => x < 100, rects: () => null };
  assert.deepEqual(shapeOf(window), { all: true });
  assert.equal(window.__uiHitTest(50, 50), true);
  assert.equal(window.__uiHitTest(200, 300), false, 'free placement decides by its own hit test');
});

test('tool focus gives the collapsed cards and the task column back to Photoshop', () => {
  const { window, document } = page();
  addTask(document);
  const detail = document.getElementById('detail');
  detail.classList.add('show');
  setRect(detail, 400, 100, 300, 800);
  document.body.classList.add('k4tw-focus');
  assert.equal(window.__uiHitTest(200, 300), false, 'the card is not interface under tool focus');
  assert.equal(window.__uiHitTest(500, 300), true, 'the detail (the strip) is');
  assert.equal(window.__uiHitTest(100, 600), false, 'nor the task card');
  const shape = shapeOf(window);
  assert.deepEqual(shape.rects, [[400, 80, 700, 920]]);
});

test('heartbeat: a hidden page sends no shape or drop; visible again sends both at once', async () => {
  let hidden = false;
  const { window, document, calls } = page({
    before(w) {
      Object.defineProperty(w.document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
      Object.defineProperty(w.document, 'hidden', { configurable: true, get: () => hidden });
    },
  });
  const drop = document.createElement('div');
  drop.setAttribute('data-k4-drop', '');
  setRect(drop, 10, 10, 50, 50);
  document.body.appendChild(drop);
  await tick(300);
  const first = calls.filter((c) => c[0] === 'beat');
  assert.ok(first.length >= 1);
  assert.ok(first[0][1].shape && first[0][1].drop, 'the first beat carries shape and drop');
  assert.deepEqual(JSON.parse(JSON.stringify(first[0][1].drop)), [[10, 10, 60, 60]]);
  await tick(300);
  const steady = calls.filter((c) => c[0] === 'beat').slice(first.length);
  assert.ok(steady.length >= 1 && steady.every((c) => !('shape' in c[1]) && !('drop' in c[1])), 'unchanged shapes do not travel');
  hidden = true;
  calls.length = 0;
  document.dispatchEvent(new window.Event('visibilitychange'));
  await tick(10);
  const hiddenBeats = calls.filter((c) => c[0] === 'beat');
  assert.equal(hiddenBeats.length, 1);
  assert.deepEqual(JSON.parse(JSON.stringify(hiddenBeats[0][1])), { hidden: true, dpr: 1 });
  hidden = false;
  calls.length = 0;
  document.dispatchEvent(new window.Event('visibilitychange'));
  await tick(10);
  const back = calls.filter((c) => c[0] === 'beat');
  assert.equal(back.length, 1);
  assert.ok(back[0][1].shape && back[0][1].drop, 'visibility back: full shape and drop list at once');
});

test('heartbeat: while the page is parsed its beats measure nothing; the first beat after carries shape and drop', async () => {
  let state = 'loading';
  let measured = 0;
  const { window, document, calls } = page({
    before(w) {
      Object.defineProperty(w.document, 'readyState', { configurable: true, get: () => state });
      const rect = w.Element.prototype.getBoundingClientRect;
      w.Element.prototype.getBoundingClientRect = function (...a) { measured++; return rect.apply(this, a); };
    },
  });
  const drop = document.createElement('div');
  drop.setAttribute('data-k4-drop', '');
  setRect(drop, 10, 10, 50, 50);
  document.body.appendChild(drop);
  measured = 0;
  await tick(300);
  window.dispatchEvent(new window.Event('pointerdown'));
  await tick(5);
  const parsing = calls.filter((c) => c[0] === 'beat');
  assert.ok(parsing.length >= 1, 'the page still beats while it is parsed');
  assert.ok(parsing.every((c) => !('shape' in c[1]) && !('drop' in c[1])), JSON.stringify(parsing));
  assert.equal(measured, 0, 'a beat measured the page while it was parsed');
  state = 'interactive';
  calls.length = 0;
  window.dispatchEvent(new window.Event('pointerdown'));
  await tick(5);
  const after = calls.filter((c) => c[0] === 'beat');
  assert.ok(after.length >= 1 && after[0][1].shape && after[0][1].drop, 'the first beat after the parse carries shape and drop');
  assert.deepEqual(JSON.parse(JSON.stringify(after[0][1].drop)), [[10, 10, 60, 60]]);
});

test('a layout asked for while the page is parsed waits for the parse when no frame comes, and runs once', async () => {
  let state = 'loading';
  const { window } = page({
    before(w) {
      Object.defineProperty(w.document, 'readyState', { configurable: true, get: () => state });
      // No frame is drawn while the page is parsed.
      w.requestAnimationFrame = () => 1;
      w.cancelAnimationFrame = () => {};
    },
  });
  let runs = 0;
  const layout = window.layoutOncePerFrame(() => { runs++; });
  layout.soon();
  layout.soon();
  await tick(350);
  assert.equal(runs, 0, 'the layout ran while the page was parsed');
  assert.ok(layout.pending(), 'the ask was dropped');
  state = 'interactive';
  await tick(150);
  assert.equal(runs, 1);
  assert.equal(layout.pending(), false);
  // Once parsed, an ask with no frame runs on the timer as before.
  layout.soon();
  await tick(150);
  assert.equal(runs, 2);
});

test('heartbeat: a press sends a beat on the next turn, a release one 80 ms later', async () => {
  // Without the 250 ms period, so only the press and release beats are counted.
  const { window, calls } = page({ before(w) { w.setInterval = () => 0; } });
  await tick(20);
  calls.length = 0;
  window.dispatchEvent(new window.Event('pointerdown'));
  await tick(5);
  assert.equal(calls.filter((c) => c[0] === 'beat').length, 1);
  calls.length = 0;
  window.dispatchEvent(new window.Event('pointerup'));
  await tick(40);
  assert.equal(calls.filter((c) => c[0] === 'beat').length, 0);
  await tick(70);
  assert.equal(calls.filter((c) => c[0] === 'beat').length, 1);
});

test('a drag bar press starts a window drag; the release ends it; not in free placement', async () => {
  const { window, document, calls } = page();
  await tick(10);
  calls.length = 0;
  const bar = document.querySelector('.block-card .dragbar');
  bar.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true, button: 0 }));
  await until(() => calls.length > 0);
  assert.deepEqual(calls.map((c) => c[0]), ['dragStart']);
  assert.deepEqual(shapeOf(window), { all: true }, 'a window drag makes the shape ALL');
  window.dispatchEvent(new window.MouseEvent('mouseup', { bubbles: true }));
  assert.ok(await until(() => calls.some((c) => c[0] === 'dragEnd')));
  calls.length = 0;
  window.K4FreeMode = { isActive: () => true };
  bar.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true, button: 0 }));
  await tick(5);
  assert.equal(calls.filter((c) => c[0] === 'dragStart').length, 0);
});

test('without uiwin neither drag, click-through nor heartbeat is installed and nothing throws', async () => {
  const p = kitPage({});
  layPile(p.document, [0, 1, 2], 0);
  p.document.dispatchEvent(new p.window.MouseEvent('mousemove', { clientX: 10, clientY: 10, bubbles: true }));
  await tick(30);
  assert.equal(p.window.__uiHitTest(200, 300), true);
  assert.deepEqual(p.logs.filter((l) => l.level === 'error'), []);
});

test('an open modal marked aria-modal takes the whole window; one hidden or removed gives it back', () => {
  const { window, document } = page();
  const modal = document.createElement('div');
  modal.setAttribute('role', 'dialog');
  modal.setAttribute('aria-modal', 'true');
  document.body.appendChild(modal);
  // Its header lay outside every card: a click there fell through the window.
  assert.deepEqual(shapeOf(window), { all: true });
  assert.equal(window.__uiHitTest(900, 900), true);
  modal.hidden = true;
  assert.notDeepEqual(shapeOf(window), { all: true }, 'a hidden modal must not keep the window from Photoshop');
  assert.equal(window.__uiHitTest(900, 900), false);
  modal.hidden = false;
  modal.remove();
  assert.equal(window.__uiHitTest(900, 900), false);
});
