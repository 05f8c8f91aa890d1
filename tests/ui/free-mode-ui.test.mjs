// The free placement controller on a jsdom page with a stub desktop bridge: the exit
// accelerator's event leaves the mode without a second native call, turns the setting off and
// keeps the layout; a switch overtaken by the exit drops out.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages } from './lib/page.mjs';

afterEach(closeAllPages);

const CARD = (id) => `<div class="block-card" data-card="${id}"><div class="dragbar" data-dragbar></div><button type="button" data-collapse-toggle></button><span class="foot-name">${id}</span></div>`;
const HTML = `<!doctype html><html><body><div class="anchor"><div id="stack">${['generation', 'presets', 'settings'].map(CARD).join('')}</div>
<div id="zones" class="zones"></div><div id="detail" class="detail-card"></div></div><div id="popupLock"></div><div id="errors" class="errors"></div><div id="tasks" class="tasks"></div></body></html>`;

function freePage({ slow } = {}) {
  return makePage({
    html: HTML,
    before(w) {
      w.__LUMIVANDER_CONTEXT__ = { accountId: 'a1', deviceId: 'd', profileId: 'p' };
      w.__calls = [];
      w.__saves = 0;
      w.__events = [];
      w.__release = null;
      const reply = (enabled) => ({ ok: true, enabled, workArea: { x: 0, y: 0, width: 1600, height: 900 }, monitors: [{ x: 0, y: 0, width: 1600, height: 900 }] });
      w.uiwin = {
        setIgnoreMouse: () => Promise.resolve(true),
        freeMode: {
          set: (enabled) => {
            w.__calls.push(enabled);
            if (slow && enabled) return new Promise((resolve) => { w.__release = () => resolve(reply(enabled)); });
            return Promise.resolve(reply(enabled));
          },
          pulse: () => Promise.resolve({ ok: true, enabled: true, workArea: { x: 0, y: 0, width: 1600, height: 900 } }),
          onExitRequest: (cb) => { w.__exit = cb; },
          onMouseReset: () => {},
        },
      };
      w.addEventListener('lumivander:free-mode-changed', (e) => w.__events.push(e.detail.active));
    },
    scripts: [
      'kit/storage-namespace.js',
      'var cards = Array.from(document.querySelectorAll(".block-card")); var cur = 0; var settingsRuntime = { freeMode: false }; function settingsSave() { window.__saves++; }',
      'layout/free-layout-core.js',
      'layout/free-mode-motion.js',
      'layout/free-mode-ui.js',
    ],
  });
}

test('the exit accelerator leaves free placement without calling the back end again, turns the setting off and keeps the layout', async () => {
  const { window, document } = freePage();
  const FM = window.K4FreeMode;
  assert.equal(await FM.set(true), true);
  assert.equal(FM.isActive(), true);
  assert.equal(window.settingsRuntime.freeMode, true);
  assert.ok(document.body.classList.contains('free-mode'));
  assert.ok(FM.moveUnit('card:presets', 700, 300));
  const saves = window.__saves;
  window.__exit();
  assert.equal(FM.isActive(), false);
  assert.equal(window.settingsRuntime.freeMode, false);
  assert.equal(window.__saves, saves + 1);
  assert.deepEqual(window.__calls, [true]);
  assert.deepEqual(window.__events, [true, false]);
  assert.equal(document.body.classList.contains('free-mode'), false);
  assert.equal(document.querySelector('[data-card="presets"]').style.left, '');
  const stored = JSON.parse(window.localStorage.getItem(window.LUMIVANDER_STORAGE.localKey('k4.free-layout.v1')));
  const presets = stored.layout.units.find((u) => u.id === 'card:presets');
  assert.deepEqual([presets.x, presets.y], [700, 300]);
  assert.equal(FM.rects().length, 0);
  assert.equal(FM.hitTest(700, 300), false);
});

test('a switch that the exit accelerator overtook undoes itself and leaves the page in ordinary mode', async () => {
  const { window } = freePage({ slow: true });
  const FM = window.K4FreeMode;
  const pending = FM.set(true);
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(typeof window.__release, 'function');
  window.__exit();
  window.__release();
  assert.equal(await pending, false);
  assert.equal(FM.isActive(), false);
  assert.deepEqual(window.__calls, [true, false]);
});
