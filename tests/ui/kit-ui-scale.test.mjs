// K4UiScale against a recording shell: the per-cent rounding it asks for, one change at a
// time, the capped-size note, and its settings section.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick } from './lib/page.mjs';

afterEach(closeAllPages);

function scalePage({ get, set, timers } = {}) {
  const asked = [];
  const toasts = [];
  const p = makePage({
    before(w) {
      w.uiwin = {
        uiScale: {
          get: get || (() => Promise.resolve({ ok: true, scale: 1, wanted: 1, fitMax: 1.5 })),
          set: (s) => { asked.push(s); return set ? set(s) : Promise.resolve({ ok: true, scale: s, wanted: s, fitMax: 1.5, saved: true }); },
        },
      };
      w.eval('var UI = { toast: function (t, l, ms) { window.__toasts.push([t, l, ms]); } };');
      w.__toasts = toasts;
      if (timers) {
        const real = w.setTimeout.bind(w);
        w.setTimeout = (fn, ms, ...a) => { if (ms === 2500) { timers.push([fn, ms]); return 0; } return real(fn, ms, ...a); };
      }
    },
    scripts: ['layout/ui-scale.js'],
  });
  return { ...p, asked, toasts };
}

test('set rounds to the nearest 5 % within 70..150: 73 asks 0.75, 200 asks 1.5, junk asks 1', async () => {
  const { window, asked } = scalePage();
  for (const p of [73, 200, 10, 'x', 112.4]) await window.K4UiScale.set(p);
  assert.deepEqual(asked, [0.75, 1.5, 0.7, 1, 1.1]);
  assert.equal(window.__k4Zoom, 1.1);
});

test('a second set while one runs answers 正在调，稍等 and sends nothing', async () => {
  let release;
  const { window, asked } = scalePage({ set: (s) => new Promise((r) => { release = () => r({ ok: true, scale: s, wanted: s }); }) });
  const first = window.K4UiScale.set(110);
  const second = await window.K4UiScale.set(120);
  assert.deepEqual(JSON.parse(JSON.stringify(second)), { ok: false, error: '正在调，稍等' });
  release();
  await first;
  assert.deepEqual(asked, [1.1]);
});

test('failures: no bridge, a reply without ok, a rejection, and a size that took but was not saved', async () => {
  const bare = makePage({ scripts: ['layout/ui-scale.js'] });
  const r0 = await bare.window.K4UiScale.set(100);
  assert.equal(r0.error, '这一份软件不能调界面大小');

  const failing = scalePage({ set: () => Promise.resolve({ ok: false }) });
  await failing.window.K4UiScale.set(90);
  assert.equal(failing.window.K4UiScale._state().error, '没调成');
  assert.equal(failing.window.K4UiScale.current(), 1, 'a failed request keeps the applied factor');

  const rejecting = scalePage({ set: () => Promise.reject(new Error('主窗口不存在')) });
  const r2 = await rejecting.window.K4UiScale.set(90);
  assert.equal(r2.error, '主窗口不存在');

  const unsaved = scalePage({ set: (s) => Promise.resolve({ ok: true, scale: s, wanted: s, saved: false, error: '缩放已生效，但没存下来（下次打开会回到原来的大小）：磁盘满' }) });
  await unsaved.window.K4UiScale.set(90);
  assert.equal(unsaved.window.__k4Zoom, 0.9);
  assert.match(unsaved.window.K4UiScale._state().error, /^缩放已生效，但没存下来/);
});

test('a shell that could not fit the wanted size shows the capped note once, 2.5 s after start', async () => {
  const timers = [];
  const { window, toasts } = scalePage({ timers, get: () => Promise.resolve({ ok: true, scale: 1.1, wanted: 1.25, fitMax: 1.1 }) });
  await tick(5);
  assert.equal(window.__k4Zoom, 1.1);
  assert.equal(timers.length, 1);
  timers[0][0]();
  assert.deepEqual(JSON.parse(JSON.stringify(toasts)), [['这块屏放不下 125%，自动用了放得下的最大 110%', 'info', 6000]]);
  assert.equal(window.K4UiScale.describe(), '110%（在系统缩放基础上）');
});

test('settings section: quick choices, status, and only a trusted release applies', async () => {
  const { window, document, asked } = scalePage({ get: () => Promise.resolve({ ok: true, scale: 1, wanted: 1, fitMax: 1.5 }) });
  await tick(5);
  const host = document.createElement('div');
  document.body.appendChild(host);
  const unmount = window.K4UiScale.mountSettings(host);
  const chips = [...host.querySelectorAll('.k4-ui-scale-chip')].map((b) => b.textContent);
  assert.deepEqual(chips, ['80%', '90%', '跟随系统（100%）', '110%', '125%']);
  assert.equal(host.querySelector('.k4-ui-scale-chip.on').textContent, '跟随系统（100%）');
  assert.equal(host.querySelector('.k4-ui-scale-status').textContent, '现在：跟随系统（100%）');
  const range = host.querySelector('input[type=range]');
  assert.equal(range.getAttribute('aria-label'), '界面大小');
  range.value = '130';
  range.dispatchEvent(new window.Event('change'));
  await tick(5);
  assert.deepEqual(asked, [], 'a scripted change event is not the user');
  host.querySelectorAll('.k4-ui-scale-chip')[3].click();
  await tick(5);
  assert.deepEqual(asked, [1.1]);
  assert.equal(host.querySelector('.k4-ui-scale-chip.on').textContent, '110%');
  unmount();
  assert.equal(host.children.length, 0);
});
