// The task card's preview strip and the big box on the real main page (jsdom): cells and
// pages, the rail's wheel, the failed cell's tip, and the click sequences of the box.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, tick, until } from './lib/page.mjs';
import { taskPage } from './lib/task-page.mjs';

afterEach(closeAllPages);

function withTask(p, states) {
  return p.run(`(() => {
    const t = makeGenerationTask({ batch: ${states.length} });
    t.status = 'done';
    t.sourceImgId = IMG.put('src');
    t.shots = ${JSON.stringify(states)}.map((s, i) => s === 'ok' ? { done: true, restoreState: 'done', imgId: IMG.put('r' + i) } : s === 'err' ? { done: false, error: '第 ' + (i + 1) + ' 张超时' } : { done: false });
    addTask(t);
    return t.id;
  })()`);
}
const strip = (p) => p.window.document.querySelector('#tasks .task .pv-strip');
const cells = (p) => [...strip(p).querySelectorAll('.pv-track > .pv-cell')];
const wheel = (p, node, deltaY) => node.dispatchEvent(new p.window.WheelEvent('wheel', { deltaY, bubbles: true, cancelable: true }));

test('cells by kind, four to a page, ready first; one dot per page', () => {
  const p = taskPage();
  withTask(p, ['q', 'ok', 'err']);
  const list = cells(p);
  assert.deepEqual(list.map((c) => [c.className, c.getAttribute('data-shot-index')]), [['pv-cell pv-ready', '1'], ['pv-cell pv-error', '2'], ['pv-cell', '0'], ['pv-cell pv-empty', null]]);
  const img = list[0].querySelector('img');
  assert.deepEqual([img.alt, img.getAttribute('data-original-idx'), img.getAttribute('src').startsWith('blob:thumb-')], ['生成结果第 2 张', '2', true]);
  assert.equal(list[0].querySelector('[data-send-shot]').textContent, '传回', 'not returned yet: only "传回"');
  assert.equal(list[1].getAttribute('data-error'), '第 3 张超时');
  assert.ok(list[2].querySelector('.pv-steps'), 'the next image to come carries the gauge');
  assert.equal(strip(p).querySelectorAll('.pv-dot').length, 1);
  assert.equal(strip(p).querySelector('.pv-rail').getAttribute('aria-label'), '任务图片分页');
});

test('nine images: three pages; the rail turns a page only once the wheel adds up to 40', async () => {
  const p = taskPage();
  withTask(p, Array(9).fill('ok'));
  const active = () => strip(p).querySelector('.pv-dot.active').getAttribute('data-page');
  assert.equal(strip(p).querySelectorAll('.pv-dot').length, 3);
  const rail = () => strip(p).querySelector('.pv-rail');
  assert.equal(wheel(p, rail(), 30), false, 'the rail consumes the wheel');
  assert.equal(active(), '0', '30 does nothing');
  wheel(p, rail(), 15);
  assert.equal(active(), '1');
  assert.deepEqual(cells(p).map((c) => c.getAttribute('data-shot-index')), ['4', '5', '6', '7']);
  wheel(p, rail(), 45);
  assert.equal(active(), '1', 'resting right after a turn');
  await until(() => { wheel(p, rail(), 45); return active() === '2'; }, 3000);
  assert.deepEqual(cells(p).map((c) => c.getAttribute('data-shot-index')), ['8', null, null, null]);
});

test('a failed cell shows its reason in the shared tip, kept inside the window', async () => {
  const p = taskPage();
  withTask(p, ['err']);
  const { window } = p;
  const cell = cells(p)[0];
  cell.dispatchEvent(new window.MouseEvent('mouseenter', { clientX: window.innerWidth - 5, clientY: window.innerHeight - 5 }));
  const tip = window.document.getElementById('pv-error-tip');
  await until(() => tip.classList.contains('show'), 2000);
  assert.equal(tip.textContent, '第 1 张超时');
  assert.ok(parseFloat(tip.style.left) <= window.innerWidth - 228 && parseFloat(tip.style.top) <= window.innerHeight - 88);
  cell.dispatchEvent(new window.MouseEvent('mouseleave'));
  await until(() => !tip.classList.contains('show'), 2000);
});

test('with hover-opening off: a click opens the box, the next closes only the box, the third opens it again; a double click never opens it', async () => {
  const p = taskPage();
  const id = withTask(p, ['ok', 'ok']);
  const { window } = p;
  p.run('settingsRuntime.hoverOpensPreview = false');
  const card = p.taskCards()[0];
  card.querySelector('.task-preview').classList.add('show');
  p.run(`K4Tween.setBoxOwner(${JSON.stringify(String(id))})`);
  const img = () => cells(p)[1].querySelector('img');
  const open = () => p.run('K4Tween.boxState().open');
  const click = (detail = 1) => img().dispatchEvent(new window.MouseEvent('click', { bubbles: true, cancelable: true, detail }));

  click(1); click(2);
  img().dispatchEvent(new window.MouseEvent('dblclick', { bubbles: true, cancelable: true }));
  await tick(300);
  assert.equal(open(), false, 'the double click cancelled the single click');

  click();
  const shown = () => p.run('[K4Tween.boxState().open, K4Tween.boxShotOf(taskById(' + JSON.stringify(id) + '))]');
  await until(() => shown()[0], 2000);
  assert.equal(shown().join(), 'true,1', 'open on the clicked image');
  assert.equal(window.document.querySelector('.tween-box').getAttribute('aria-hidden'), 'false');
  click();
  await until(() => !open(), 2000);
  assert.ok(card.querySelector('.task-preview').classList.contains('show'), 'the strip stays');
  click();
  await until(() => open(), 2000);
  p.run('K4Tween.leaveTaskCard(true)');
  assert.equal(open(), false);
  assert.equal(card.querySelector('.task-preview').classList.contains('show'), false, 'a real exit closes both');
});
