// The floating bars on a jsdom page with fixed boxes: the never-shown navigation bar, saved
// positions scaled with the window, the per-scope settings, the dock's send button, and the
// rectangles the click-through decision reads.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick } from './lib/page.mjs';
import { installLayout } from './lib/kit-page.mjs';

afterEach(closeAllPages);

function barsPage({ saved, service, width = 1360, height = 1100, parsing = false } = {}) {
  return makePage({
    html: '<!doctype html><html><body><nav id="k4PrimaryNav"><button data-k4-primary="generation" aria-current="page"></button></nav></body></html>',
    before(w) {
      installLayout(w);
      Object.defineProperty(w, 'innerWidth', { configurable: true, writable: true, value: width });
      Object.defineProperty(w, 'innerHeight', { configurable: true, writable: true, value: height });
      // The dock's size as the style sheet gives it.
      Object.defineProperty(w.HTMLElement.prototype, 'offsetWidth', { configurable: true, get() { return this.id === 'k4AgentDock' ? 456 : 0; } });
      Object.defineProperty(w.HTMLElement.prototype, 'offsetHeight', { configurable: true, get() { if (this.id === 'k4AgentDock') w.__measured = (w.__measured || 0) + 1; return this.id === 'k4AgentDock' ? 60 : 0; } });
      // `parsing`: the script as the main page runs it, while the page is still being parsed;
      // else as after the parse (jsdom's own state stays "loading" while the scripts run).
      Object.defineProperty(w.document, 'readyState', { configurable: true, get: () => (parsing ? 'loading' : 'complete') });
      w.__LUMIVANDER_CONTEXT__ = { accountId: 'a1', deviceId: 'd', profileId: 'p' };
      if (service) w.K4AgentService = service;
      if (saved) w.__saved = saved;
    },
    scripts: ['kit/storage-namespace.js', 'window.__saved && localStorage.setItem(LUMIVANDER_STORAGE.key("floating-bars.v1"), JSON.stringify(window.__saved));', 'layout/floating-bars.js'],
  });
}

test('a navigation bar saved as visible still does not show, and setVisible("nav", true) changes nothing', () => {
  const { window, document } = barsPage({ saved: { version: 1, nav: { visible: true, positions: {} }, agent: { visible: true, positions: {} } } });
  assert.equal(document.getElementById('k4PrimaryNav').hidden, true);
  assert.equal(window.K4FloatingBars.setVisible('nav', true), false);
  assert.equal(document.getElementById('k4PrimaryNav').hidden, true);
});

test('a dock placed at the right edge of a 1360 px window stays at the right edge after the window becomes 1000 px wide', () => {
  const x = 1360 - 456 - 8;
  const { window, document } = barsPage({ saved: { version: 1, nav: { visible: false, positions: {} }, agent: { visible: true, positions: { normal: { x, y: 900, width: 1360, height: 1100 } } } } });
  const dock = document.getElementById('k4AgentDock');
  assert.equal(dock.style.left, x + 'px');
  window.innerWidth = 1000;
  window.dispatchEvent(new window.Event('resize'));
  const gap = 1000 - 456 - parseFloat(dock.style.left);
  assert.ok(gap >= 8 && gap <= 12, 'still at the right edge: ' + gap);
});

test('a saved position scales with the free room of the window, separately per layout mode', () => {
  const { window, document } = barsPage({ saved: { version: 1, nav: { visible: false, positions: {} }, agent: { visible: true, positions: { normal: { x: 400, y: 500, width: 1360, height: 1100 } } } } });
  const dock = document.getElementById('k4AgentDock');
  window.innerWidth = 1000;
  window.dispatchEvent(new window.Event('resize'));
  assert.equal(dock.style.left, Math.round(400 * (1000 - 456 - 16) / (1360 - 456 - 16)) + 'px');
  window.K4FreeMode = { isActive: () => true, isTransitioning: () => false };
  window.dispatchEvent(new window.CustomEvent('lumivander:free-mode-changed'));
  assert.equal(dock.style.left, Math.round(Math.min(0.48 * 1000, 1000 - 456 - 8)) + 'px', 'free placement has no saved place yet');
});

test('while the page is parsed the dock is shown at once and placed at the first frame, or when someone asks where it is', async () => {
  const saved = { version: 1, nav: { visible: false, positions: {} }, agent: { visible: true, positions: { normal: { x: 400, y: 500, width: 1360, height: 1100 } } } };
  const framed = barsPage({ saved, parsing: true });
  const dock = framed.document.getElementById('k4AgentDock');
  assert.equal(dock.hidden, false);
  assert.equal(framed.document.getElementById('k4PrimaryNav').hidden, true);
  assert.equal(dock.style.left, '', 'not placed while the page is parsed');
  assert.equal(framed.window.__measured || 0, 0, 'nothing measured while the page is parsed');
  await new Promise((resolve) => framed.window.requestAnimationFrame(resolve));
  assert.equal(dock.style.left, '400px');
  assert.equal(dock.style.top, '500px');

  const asked = barsPage({ saved, parsing: true });
  const early = asked.document.getElementById('k4AgentDock');
  early.setAttribute('data-rect', '400 500 456 60');
  assert.deepEqual(JSON.parse(JSON.stringify(asked.window.K4FloatingBars.rects())), [[400, 500, 856, 560]]);
  assert.equal(early.style.left, '400px', 'placed for the one who asked');
});

test('rects follow hitTest: a shown dock is listed; a hidden one is not', () => {
  const { window, document } = barsPage();
  const dock = document.getElementById('k4AgentDock');
  dock.setAttribute('data-rect', '60 1000 456 60');
  assert.deepEqual(JSON.parse(JSON.stringify(window.K4FloatingBars.rects())), [[60, 1000, 516, 1060]]);
  assert.equal(window.K4FloatingBars.hitTest(100, 1030), true);
  assert.equal(window.K4FloatingBars.hitTest(100, 900), false);
  window.K4FloatingBars.setVisible('agent', false);
  assert.deepEqual(JSON.parse(JSON.stringify(window.K4FloatingBars.rects())), []);
  const stored = JSON.parse(window.localStorage.getItem(window.LUMIVANDER_STORAGE.key('floating-bars.v1')));
  assert.equal(stored.agent.visible, false);
});

test('without the assistant service the status row says so; typing while a task runs turns send into 排队, empty into 停止', async () => {
  const bare = barsPage();
  assert.equal(bare.document.querySelector('.k4-dock-status').textContent, '柳青苗没加载起来（agent-service）');
  let render;
  const service = { subscribe: (f) => { render = f; }, submit: () => Promise.resolve({ ok: true }), stop: () => Promise.resolve(), dismiss() {}, addQuick() {}, open() {} };
  const { window, document } = barsPage({ service });
  render({ quick: ['去杂物'], task: { state: 'running', title: '修图', step: '抠图' }, connection: { ready: true, model: 'm1' }, queue: [1, 2] });
  const send = document.querySelector('.k4-dock-send');
  assert.equal(send.getAttribute('data-kind'), 'stop');
  assert.equal(document.querySelector('.k4-dock-status').textContent, '修图 · 抠图 · 还排着 2 个');
  const input = document.querySelector('.k4-dock-input');
  input.value = '再来一张';
  input.dispatchEvent(new window.Event('input'));
  assert.equal(send.getAttribute('data-kind'), 'queue');
  assert.equal(send.textContent, '排队');
  assert.equal(document.querySelector('.k4-dock-persona').title, '已连接 m1 · 点一下看完整聊天');
});

test('the settings block follows visibility; reset restores the defaults', () => {
  const { window, document } = barsPage();
  const host = document.createElement('div');
  document.body.appendChild(host);
  window.K4FloatingBars.mountSettings(host);
  const box = host.querySelector('[data-floating-toggle="agent"]');
  assert.equal(box.checked, true);
  window.K4FloatingBars.setVisible('agent', false);
  assert.equal(box.checked, false);
  host.querySelector('[data-floating-reset]').click();
  assert.equal(box.checked, true);
  assert.equal(document.getElementById('k4AgentDock').hidden, false);
});

test('the work area for tall tool surfaces ends 12 px above a dock in the lower part of the window, and at the window\'s foot otherwise', () => {
  const { window, document } = barsPage();
  const dock = document.getElementById('k4AgentDock');
  // [dock's rectangle (left top width height), the work area's bottom]
  const cases = [
    ['60 1024 456 60', 1012],   // at the foot, where it starts: the strip ran on under it
    ['60 700 456 60', 688],     // lower part, above the foot
    ['60 500 456 60', 1084],    // upper part: the band keeps the window's height
  ];
  for (const [rect, bottom] of cases) {
    dock.setAttribute('data-rect', rect);
    assert.equal(window.K4FloatingBars.workArea().bottom, bottom, rect);
  }
  window.K4FloatingBars.setVisible('agent', false);
  assert.equal(window.K4FloatingBars.workArea().bottom, 1084, 'a hidden dock leaves the band alone');
});
