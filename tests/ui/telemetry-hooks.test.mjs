// The once-a-second look at what is showing and the capture-phase click counter: what they
// count into telemetry (only while it is on) and into the local usage record (always).
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages } from './lib/page.mjs';
afterEach(closeAllPages);

// The snapshot decays by elapsed time; a few milliseconds is not a count.
const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-3, what + ': ' + a + ' vs ' + b);
const HTML = '<!doctype html><html><body><div id="stack"><div class="block-card is-current" data-card="generation"></div><div class="block-card" data-card="settings"></div></div>'
  + '<div id="zones" class="zones"></div><div id="detail"></div><div id="tasks"><div class="t-card"><button data-tip="x" data-task-cancel>取消</button><button data-title="y" data-Bad_Name>坏</button></div></div><div id="errors"><button data-err-close>关</button></div></body></html>';

function setup(on) {
  const p = makePage({ html: HTML, scripts: ['settings/telemetry.js', 'settings/telemetry-hooks.js'] });
  const w = p.window;
  const counted = [];
  w.K4TelemetryHooks.stop();
  w.K4TelemetryHooks.configure({ telemetry: { enabled: () => on.value, action: (...a) => counted.push(a.join(' ')) } });
  return { w, counted, $: (s) => w.document.querySelector(s), tick: () => w.K4TelemetryHooks._tick() };
}

test('card, zone and detail opens and seconds; telemetry off counts nothing but local usage still counts', () => {
  const on = { value: true };
  const p = setup(on);
  p.tick();
  p.tick();
  assert.deepEqual(p.counted, ['card generation open', 'card generation seconds', 'card generation seconds']);
  p.$('#zones').classList.add('show');
  p.tick();
  assert.deepEqual(p.counted.slice(3), ['zone generation open', 'card generation seconds', 'zone generation seconds']);
  // A frame between cards is not a change.
  p.$('.block-card.is-current').classList.remove('is-current');
  p.tick();
  assert.equal(p.counted.length, 6);
  p.$('[data-card="settings"]').classList.add('is-current');
  p.tick();
  assert.deepEqual(p.counted.slice(6, 8), ['card settings open', 'zone settings open']);
  on.value = false;
  const before = p.counted.length;
  p.tick();
  assert.equal(p.counted.length, before, 'nothing while telemetry is off');
  const u = p.w.K4UsageLocal.snapshot();
  near(u['card:generation'].opens, 1, 'u[card:generation].opens');
  near(u['card:settings'].opens, 1, 'u[card:settings].opens');
  near(u['card:settings'].seconds, 2, 'the local seconds kept counting with telemetry off');
});

test('clicks: task buttons by their first plain data- name; errors only locally', () => {
  const on = { value: true };
  const p = setup(on);
  p.w.K4TelemetryHooks.start();
  p.$('[data-task-cancel]').click();
  p.$('[data-bad_name]').click();
  p.$('[data-err-close]').click();
  assert.deepEqual(p.counted, ['task task-cancel click']);
  const u = p.w.K4UsageLocal.snapshot();
  near(u.tasks.clicks, 2, 'u.tasks.clicks');
  near(u.errors.clicks, 1, 'u.errors.clicks');
  p.w.K4TelemetryHooks.stop();
  p.$('[data-task-cancel]').click();
  assert.equal(p.counted.length, 1, 'stopped: no listener left');
});
