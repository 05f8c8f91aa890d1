// The page's bridge watchdog, the minimum plug-in version, the update card and the automatic
// plug-in update, on the real main-script parts with a recording error outlet and a scripted
// `uiwin.photoshop` that answers as the back end's plug-in commands do.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages } from './lib/page.mjs';
import { linkPage, flush } from './lib/link-page.mjs';

afterEach(closeAllPages);

function watchdogPage({ storage = {}, ps = {} } = {}) {
  const cards = [];
  const resolved = [];
  const toasts = [];
  const calls = [];
  const photoshop = {
    running: false,                 // what photoshop_running and inspect say
    installed: '1.9.3',             // installed plug-in version; null: none
    packageVersion: '1.9.42',
    installReplies: [],             // scripted install replies, then success
    copies: null,                   // photoshop_bridge_copies' copies; null: command fails
    ...ps,
  };
  const api = {
    discover: async (path) => { calls.push(['discover', path]); return { ok: true, candidates: [{ path: '/opt/Adobe Photoshop 2025/Photoshop.exe', version: '2025', source: 'known-root' }] }; },
    inspect: async (c) => {
      calls.push(['inspect', c.path]);
      return { ok: true, running: photoshop.running, installed: photoshop.installed !== null, installedVersion: photoshop.installed || '', packageVersion: photoshop.packageVersion };
    },
    install: async (c) => {
      calls.push(['install', c.path]);
      const r = photoshop.installReplies.shift() || { ok: true, changed: true };
      if (r.ok) photoshop.installed = photoshop.packageVersion;
      return r;
    },
    running: async () => { calls.push(['running']); return { ok: true, running: photoshop.running }; },
    bridgeCopies: async () => (photoshop.copies ? { ok: true, copies: photoshop.copies } : { ok: false, error: 'UXP_INSPECT_FAILED' }),
  };
  let status = { ok: true, queuedIds: [], bridge: {} };
  const p = linkPage({
    before(w) {
      for (const [k, v] of Object.entries(storage)) w.localStorage.setItem(k, v);
      w.K4_VERSION = { app: '1.9.42' };
      w.ERR = {
        report(code, o) {
          const card = { code, o, closed: false, el: { isConnected: true }, close() { card.closed = true; card.el.isConnected = false; } };
          cards.push(card);
          return card;
        },
        resolve(key) { resolved.push(key); },
      };
    },
  });
  p.window.uiwin.photoshop = api;
  p.window.UI.toast = (text, level, ms) => toasts.push([text, level, ms]);
  p.link.status = () => Promise.resolve(status);
  const setPoll = (agoMs, extra = {}) => {
    status = { ok: true, queuedIds: [], bridge: { lastPollAt: agoMs === null ? null : new Date(p.clock.now() - agoMs).toISOString(), ...extra } };
  };
  const open = (code) => cards.filter((c) => c.code === code && !c.closed);
  const step = async (ms) => { for (let t = 0; t < ms; t += 1000) { p.clock.advance(Math.min(1000, ms - t)); await flush(); } };
  return { ...p, cards, resolved, toasts, calls, photoshop, setPoll, open, step };
}

test('bridgeVersionLess compares the three leading numbers, never the text', () => {
  const p = watchdogPage();
  for (const [a, b, less] of [['1.9.4', '1.10.0', true], ['1.10.0', '1.9.4', false], ['1.9.4-beta', '1.9.4', false],
    ['1.9.3', '1.9.4-beta', true], ['1.9.4', '1.9.4', false], ['1.9', '2.0.0', false], ['x', '1.0.0', false]]) {
    assert.equal(p.window.bridgeVersionLess(a, b), less, `${a} < ${b}`);
  }
});

test('the watchdog: alive while polled, quiet through a pause, a card only after 10 minutes of silence', async () => {
  const p = watchdogPage({ ps: { installed: '1.9.42' } });
  p.setPoll(180);
  await p.step(5000);
  assert.equal(p.rt.connected, true);
  p.setPoll(12000);
  await p.step(5000);
  assert.equal(p.rt.connected, false, '12 s without a poll is not alive');
  assert.equal(p.rt.waitingPs, true);

  // Nine minutes of silence, then a poll: no card at all.
  await p.step(9 * 60000);
  assert.deepEqual(p.open('BRIDGE_DISCONNECTED'), []);
  p.setPoll(100);
  await p.step(5000);
  assert.equal(p.rt.waitingPs, false);
  assert.deepEqual(p.cards.filter((c) => c.code.startsWith('BRIDGE_')).map((c) => c.code), []);

  // A plug-in that reported a delay stays alive up to 150 s, "in the background" after 12 s.
  p.link.event({ type: 'log', message: 'slow', pollLagMs: 2500 });
  p.setPoll(60000);
  await p.step(5000);
  assert.equal(p.rt.connected, true);
  assert.equal(p.rt.background, true);

  p.setPoll(200000);
  await p.step(10 * 60000 + 10000);
  assert.equal(p.open('BRIDGE_DISCONNECTED').length, 1, 'one disconnection card');
  const card = p.open('BRIDGE_DISCONNECTED')[0];
  assert.match(card.o.message, /^桥有 \d+ 秒没有任何响应了$/);
  assert.equal(card.o.context['已经等了'], '10 分钟');
  p.setPoll(50);
  await p.step(5000);
  assert.equal(card.closed, true);
  assert.equal(p.cards.at(-1).code, 'BRIDGE_RECONNECTED');
});

test('a page that starts while the plug-in is polling shows it connected at once, not after the first check', async () => {
  const p = linkPage({
    before(w) { w.uiwin.link.status = () => Promise.resolve({ ok: true, queuedIds: [], bridge: { lastPollAt: new Date(w.Date.now() - 200).toISOString() } }); },
  });
  await flush();
  assert.equal(p.rt.connected, true);
});

test('Photoshop open but the plug-in never connected: one panel hint about 20 s after load', async () => {
  const p = watchdogPage({ ps: { running: true, installed: '1.9.42' } });
  p.setPoll(null);
  await p.step(15000);
  assert.deepEqual(p.open('BRIDGE_PANEL_CLOSED'), []);
  await p.step(10000);
  assert.equal(p.open('BRIDGE_PANEL_CLOSED').length, 1);
  assert.equal(p.open('BRIDGE_PANEL_CLOSED')[0].o.resolveKey, 'bridge-offline');
  await p.step(60000);
  assert.equal(p.cards.filter((c) => c.code === 'BRIDGE_PANEL_CLOSED').length, 1, 'once until the plug-in connects');
  p.setPoll(100);
  await p.step(5000);
  assert.ok(p.resolved.includes('bridge-offline'));
});

test('an outdated plug-in is reported once per page life, with the copies it found', async () => {
  const copies = [{ version: '1.9.42', legacy: false, path: '/a/Lumivander-K4-Bridge', photoshopRunning: true, where: 'photoshop' },
    { version: '1.9.3', legacy: true, path: '/b/old', photoshopRunning: false, where: 'adobe-external' }];
  const p = watchdogPage({ ps: { copies, installed: '1.9.42' } });
  for (let i = 0; i < 3; i++) { p.link.event({ type: 'ready', bridgeVersion: '1.9.3' }); await flush(); }
  const outdated = p.cards.filter((c) => c.code === 'UXP_BRIDGE_OUTDATED');
  assert.equal(outdated.length, 1);
  assert.match(outdated[0].o.message, /^这台电脑上找到 2 份 PS 联动插件，Photoshop 现在用的是旧的 1\.9\.3 那份/);
  assert.equal(outdated[0].o.context['插件副本 1'], '1.9.42 · /a/Lumivander-K4-Bridge · 这个 Photoshop 正开着');
  assert.equal(outdated[0].o.context['插件副本 2'], '【旧】1.9.3（老插件） · /b/old · 从 Adobe 插件管理装的');
  p.link.event({ type: 'ready', bridgeVersion: '1.9.4' });
  await flush();
  assert.equal(p.cards.filter((c) => c.code === 'UXP_BRIDGE_OUTDATED').length, 1, '1.9.4 is the minimum itself');
});

test('a plug-in newer than the program shows no update card', async () => {
  const p = watchdogPage();
  p.link.event({ type: 'ready', bridgeVersion: '1.9.50' });
  await flush();
  assert.deepEqual(p.open('UXP_BRIDGE_UPDATE_NEEDED'), []);
  assert.equal(p.window.K4BridgeUpdateNeeded(), null);
});

test('with Photoshop running the update waits, and installs once Photoshop is closed', async () => {
  const p = watchdogPage({ ps: { running: true } });
  const announced = [];
  p.window.addEventListener('lumivander:bridge-update', (e) => announced.push(e.detail));
  p.link.event({ type: 'ready', bridgeVersion: '1.9.3' });
  await flush();
  const waiting = p.open('UXP_BRIDGE_UPDATE_NEEDED');
  assert.equal(waiting.length, 1);
  assert.match(waiting[0].o.message, /先保存并关掉 Photoshop，软件会自己把插件装好/);
  assert.equal(waiting[0].o.persistent, true);
  assert.deepEqual(JSON.parse(JSON.stringify(p.window.K4BridgeUpdateNeeded())), { plugin: '1.9.3', app: '1.9.42' });
  assert.equal(p.window.K4RefUpdateGate(), true, 'the first reference capture is held back');
  assert.equal(p.window.K4RefUpdateGate(), false, 'the next one goes through');
  assert.ok(!p.calls.some((c) => c[0] === 'install'));

  p.photoshop.running = false;
  await p.step(10000);
  assert.deepEqual(p.calls.filter((c) => c[0] === 'install').length, 1);
  assert.deepEqual(p.open('UXP_BRIDGE_UPDATE_NEEDED'), [], 'done closes the card');
  assert.equal(p.toasts.at(-1)[0], 'PS 联动插件已自动更新到 1.9.42，打开 Photoshop 就是新的');
  assert.equal(announced.at(-1), null);
});

test('a cancelled update is remembered: after a reload the card says failed at once and installs only on demand', async () => {
  const first = watchdogPage({ ps: { installReplies: [{ ok: false, cancelled: true, error: 'UXP_CONFIRMATION_REQUIRED' }] } });
  first.link.event({ type: 'ready', bridgeVersion: '1.9.3' });
  await first.step(1000);
  const failed = first.open('UXP_BRIDGE_UPDATE_NEEDED');
  assert.equal(failed.length, 1);
  assert.match(failed[0].o.message, /^插件没能自动更新：「是否允许更改」那一步点了否（或者取消了）/);
  const record = first.window.localStorage.getItem('lumivander.k4.bridge.autoUpdateFailed.v1');
  assert.equal(JSON.parse(record).version, '1.9.42');

  const again = watchdogPage({ storage: { 'lumivander.k4.bridge.autoUpdateFailed.v1': record } });
  again.link.event({ type: 'ready', bridgeVersion: '1.9.3' });
  await again.step(30000);
  assert.match(again.open('UXP_BRIDGE_UPDATE_NEEDED')[0].o.message, /^插件没能自动更新/);
  assert.ok(!again.calls.some((c) => c[0] === 'install'), 'a failed update is not retried by itself');
  const button = again.open('UXP_BRIDGE_UPDATE_NEEDED')[0].o.actions.find((a) => a.label === '一键更新');
  button.run();
  await again.step(1000);
  assert.equal(again.calls.filter((c) => c[0] === 'install').length, 1);
  assert.equal(again.window.localStorage.getItem('lumivander.k4.bridge.autoUpdateFailed.v1'), null);
});

test('install failures name their reason; busy and a running Photoshop only wait', async () => {
  const p = watchdogPage();
  const reasons = [
    [{ ok: false, error: 'UXP_ELEVATION_CANCELLED' }, '「是否允许更改」那一步点了否（或者取消了）'],
    [{ ok: false, error: 'UXP_ELEVATION_FAILED: timeout' }, '没拿到管理员权限（UXP_ELEVATION_FAILED · timeout）'],
    [{ ok: false, error: 'UXP_INSTALL_FAILED: No space left on device' }, '安装出错（UXP_INSTALL_FAILED · No space left on device）'],
    [{ ok: false }, '安装出错（UXP_INSTALL_FAILED）'],
  ];
  for (const [reply, text] of reasons) assert.equal(p.window.bridgeAutoReason(reply), text);
  p.photoshop.installReplies.push({ ok: false, error: 'UXP_INSTALL_BUSY' });
  p.link.event({ type: 'ready', bridgeVersion: '1.9.3' });
  await p.step(1000);
  assert.match(p.open('UXP_BRIDGE_UPDATE_NEEDED')[0].o.message, /软件会自己把插件装好/);
  await p.step(10000);
  assert.equal(p.calls.filter((c) => c[0] === 'install').length, 2);
  assert.deepEqual(p.open('UXP_BRIDGE_UPDATE_NEEDED'), []);
});

test('the startup check updates an outdated plug-in before it ever connects, and announces the card', async () => {
  const p = watchdogPage({ ps: { running: true, installed: '1.9.3' } });
  const announced = [];
  p.window.addEventListener('lumivander:bridge-update', (e) => announced.push(e.detail && e.detail.plugin));
  await p.step(6000);
  assert.equal(p.open('UXP_BRIDGE_UPDATE_NEEDED').length, 1, 'waiting for Photoshop to close');
  assert.deepEqual(announced, ['1.9.3']);
  p.photoshop.running = false;
  await p.step(10000);
  assert.equal(p.calls.filter((c) => c[0] === 'install').length, 1);
  assert.deepEqual(announced, ['1.9.3', null]);
});
