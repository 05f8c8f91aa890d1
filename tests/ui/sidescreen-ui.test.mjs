// K4SideScreen as shipped and its settings section: the frozen module refuses to enter, never plans
// a re-entry at start-up and shows only its explanation; unfrozen (the factory's argument, which
// nothing in the product passes), the section lists the monitors and keeps the enter button off
// until one is chosen.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { makePage, until, closeAllPages } from './lib/page.mjs';

after(closeAllPages);
const require = createRequire(import.meta.url);
const { create, FROZEN } = require('../../ui-pure/capture/sidescreen-ui.js');

const FROZEN_SECTION = '副屏模式还在测试，暂时冻结了（进不去，开软件也不会自动回到副屏）。';
const monitor = (name, extra = {}) => ({
  name, hw: '', friendly: '', x: 0, y: 0, width: 1920, height: 1080, scale: 1, work: { x: 0, y: 0, width: 1920, height: 1040 },
  primary: false, current: false, photoshop: false, ...extra,
});

function page({ settings, monitors = [monitor('DISPLAY1', { primary: true, current: true })] } = {}) {
  const calls = [];
  const toasts = [];
  const timers = [];
  const p = makePage({
    html: '<!doctype html><html><body><div id="slot"></div><div id="errors"></div></body></html>',
    before(w) {
      if (settings) w.localStorage.setItem('k4.sidescreen.v1', JSON.stringify(settings));
      const realTimeout = w.setTimeout.bind(w);
      w.setTimeout = (fn, ms, ...rest) => { timers.push(ms); return realTimeout(fn, ms, ...rest); };
      w.UI = { toast: (text, kind) => toasts.push([text, kind]) };
      w.ERR = { report: () => {} };
      w.uiwin = {
        sidescreen: {
          monitors: async () => { calls.push('monitors'); return { ok: true, supported: true, active: false, monitors }; },
          set: async (...a) => { calls.push(['set', ...a]); return { ok: true }; },
          focusPolicy: async () => ({ ok: true }),
          cursorReturn: async () => ({ ok: false }),
          onLost: () => {},
          onChanged: () => {},
        },
      };
    },
    scripts: ['capture/sidescreen-core.js', 'capture/sidescreen-ui.js'],
  });
  return { ...p, calls, toasts, timers, slot: p.document.getElementById('slot') };
}

test('as shipped the mode is frozen: no enter, no re-entry at start-up, only the explanation', async () => {
  assert.equal(FROZEN, true);
  const p = page({ settings: { monitor: 'DISPLAY1', autoEnter: true, lastActive: true } });
  const S = p.window.K4SideScreen;
  assert.equal(S.FROZEN, true);
  assert.equal(await S.enter(), false);
  assert.deepEqual(p.toasts, [['副屏模式还在测试，暂时冻结了', 'info']]);
  assert.equal(S.isActive(), false);
  assert.equal(S.mountSettings(p.slot), null);
  assert.equal(p.slot.textContent, FROZEN_SECTION);
  assert.equal(p.slot.querySelectorAll('button, input').length, 0);
  assert.deepEqual(p.calls, [], 'the frozen module asked the shell for nothing');
  assert.ok(!p.timers.includes(2500), 'a re-entry was planned at start-up');
  assert.equal(S.mountSettings(null), null);
});

test('unfrozen, start-up plans the re-entry only after a session that ended on the side screen', () => {
  for (const [settings, planned] of [[{ lastActive: true }, true], [{ lastActive: true, autoEnter: false }, false], [{ lastActive: false }, false]]) {
    const p = page({ settings });
    const S = create({ root: p.window, frozen: false });
    S.start();
    assert.equal(p.timers.includes(2500), planned, JSON.stringify(settings));
  }
});

test('with one monitor the section says a second is needed and enters only once a monitor is chosen', async () => {
  const p = page();
  const S = create({ root: p.window, frozen: false });
  const dispose = S.mountSettings(p.slot);
  assert.equal(typeof dispose, 'function');
  const status = p.slot.querySelector('.k4ss-set-status');
  await until(() => p.slot.querySelectorAll('.k4ss-set-monitor').length === 1);
  assert.equal(status.textContent, '现在只接了 1 块屏。副屏模式要接第二块屏才能用。');
  const row = p.slot.querySelector('.k4ss-set-monitor');
  assert.equal(row.querySelector('.k4ss-set-monitor-text').textContent, '屏幕 1 · 1920×1080 · 横屏 · 100%');
  assert.deepEqual([...row.querySelectorAll('.k4ss-tag')].map((t) => t.textContent), ['画匣现在在这块', '主屏']);
  const go = p.slot.querySelector('[data-action="enter"]');
  assert.equal(go.disabled, true);
  const radio = row.querySelector('input[type="radio"]');
  radio.checked = true;
  radio.dispatchEvent(new p.window.Event('change'));
  assert.equal(go.disabled, false);
  assert.deepEqual(JSON.parse(p.window.localStorage.getItem('k4.sidescreen.v1')).monitor, 'DISPLAY1');
  assert.match(p.slot.textContent, /最多 120 张/);
  dispose();
});
