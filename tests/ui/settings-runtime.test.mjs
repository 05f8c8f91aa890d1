// The settings runtime on a page with the real bridge object over a stand-in shell: stored
// account and machine records as fixtures, the migrations at start and at an account change,
// what a save writes, the values with one reader each, the sync into the generation runtime,
// and the debounced line race.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, fakeShell, joinMain } from './lib/page.mjs';
import { skeleton } from './lib/kit-page.mjs';
import { installClock, flush } from './lib/link-page.mjs';
import { fakeRelay, fakeVault } from './lib/service-fakes.mjs';
afterEach(closeAllPages);

const NS = 'a-anonymous~d-dev1~p-default';
const RECORD = 'lumivander.' + NS + '.k4.settings.v1';
const MACHINE = 'lumivander.local~p-default.machine-settings.v1';
const recordOf = (ns) => 'lumivander.' + ns + '.k4.settings.v1';
const plain = (v) => JSON.parse(JSON.stringify(v));

function settingsPage({ stored = {}, vault = fakeVault(), relay = fakeRelay(), before, poll } = {}) {
  let clock = null;
  let shell = null;
  const p = makePage({
    html: skeleton(),
    before(w) {
      clock = installClock(w);
      w.localStorage.setItem('lumivander.device-id.v1', 'dev1');
      for (const [k, v] of Object.entries(stored)) w.localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
      shell = fakeShell(w, {
        handlers: {
          debug_log: () => true,
          secret_get: (a) => vault.get(a.name, a.scope),
          secret_set: (a) => vault.set(a.request),
          secret_remove: (a) => vault.remove(a.name, a.scope),
          secret_list: (a) => vault.list(a.scope),
          link_set_poll_ms: (a) => (poll ? poll(a) : { ok: true }),
          set_topmost_follow_ps: () => ({ ok: true }),
          http_fetch: (a) => relay.fetch(a.args),
        },
      });
      w.__K4__ = shell.api;
      if (before) before(w);
    },
    scripts: ['kit/storage-namespace.js', 'kit/hover-intent.js', 'frame/ai-client.js', 'frame/bridge-adapter.js', 'settings/backend-client.js', 'frame/error-report.js',
      'settings/settings-vault.js', 'settings/provider-connections.js', 'settings/provider-balance.js', 'settings/provider-lines.js',
      // The modules the generation and settings parts hand their features to.
      'generation/generation-face.js', 'generation/generation-page.js', 'generation/record-hosts.js', 'generation/result-intake.js',
      'generation/grs-billing.js', 'generation/reference-controls.js', 'generation/task-rerun.js', 'generation/detail-layers.js',
      'generation/generation-panel.js', 'generation/compute-entry.js', 'generation/photoshop-return.js', 'generation/request-payload.js',
      'settings/global-shortcuts.js', 'settings/appearance.js', 'settings/debug-card.js',
      joinMain((f) => /^(01|02|03|05|07|10)-/.test(f)) + '\nwindow.__s = { ai: () => aiRuntime, defaults: SETTINGS_DEFAULTS };'],
  });
  const w = p.window;
  const settle = async (ms = 0) => { await flush(); if (ms) clock.advance(ms); await flush(); };
  return { ...p, w, clock, shell, vault, relay, settle, rt: w.settingsRuntime, ai: w.__s.ai(), stored: (k = RECORD) => JSON.parse(w.localStorage.getItem(k)) };
}

test('an old record: plain key, older provider name, local workflow, flow alignment and a loopback service address', async () => {
  const old = { ajiKey: 'sk-plain-1', provider: 'others', workflowSource: 'local', alignMode: 'flow', backendUrl: 'http://localhost:8787', removedSetting: 1 };
  const p = settingsPage({ stored: { [RECORD]: old } });
  assert.equal(p.rt.provider, 'other');
  assert.equal(p.rt.workflowSource, 'platform');
  assert.equal(p.rt.alignMode, 'mesh');
  assert.equal(p.rt.backendUrl, 'https://k4.lumivander.com');
  assert.equal(p.rt.backendOnlineMigrated, true);
  assert.ok(p.logs.some((l) => l.text.startsWith('[后端地址迁移] 本机地址 → https://k4.lumivander.com（这份快照自带标记；旧全局标记=无）')));
  assert.equal(p.w.localStorage.getItem('k4.backend.online-migrated.v1'), '1');
  await p.settle();
  assert.deepEqual(plain((await p.vault.list(NS)).names), ['ajiKey']);
  assert.equal(p.vault.store.get(NS + ':ajiKey'), 'sk-plain-1');
  const rec = p.stored();
  assert.equal('ajiKey' in rec, false, 'the record no longer holds the key');
  assert.equal('removedSetting' in rec, false);
  assert.equal(p.rt.ajiKey, 'sk-plain-1');
});

test('a plain key stays in the record exactly as it was while the vault cannot take it', async () => {
  const vault = fakeVault();
  vault.failing = true;
  const p = settingsPage({ vault, stored: { [RECORD]: { ajiKey: 'sk-plain-1', connectionsVersion: 1, provider: 'aji' } } });
  await p.settle();
  assert.equal(p.stored().ajiKey, 'sk-plain-1');
  p.rt.ajiKey = 'sk-typed-2';
  p.w.settingsSave();
  await p.settle();
  assert.equal(p.stored().ajiKey, 'sk-plain-1', 'nothing new in the clear');
  assert.ok(p.logs.some((l) => l.text.includes('SECRET_STORE_UNAVAILABLE')), 'the vault failure is reported');
  vault.failing = false;
  p.w.settingsSave();
  await p.settle();
  assert.equal('ajiKey' in p.stored(), false);
  assert.equal(vault.store.get(NS + ':ajiKey'), 'sk-typed-2');
});

test('workflow source, line modes and colour default by their migration rules', () => {
  const rows = [
    [{ workflowSource: 'local', workflowSourceChosen: true }, { workflowSource: 'local' }],
    [{ workflowSource: 'own' }, { workflowSource: 'platform' }],
    [{ colorMatchMode: 'hybrid' }, { colorMatchMode: 'off', colorDefaultOffV1: true }],
    [{ colorMatchMode: 'precise' }, { colorMatchMode: 'precise' }],
    [{ colorMatchMode: 'hybrid', colorDefaultOffV1: true }, { colorMatchMode: 'hybrid' }],
    [{ ajiUrl: '', momoUrl: 'http://192.168.1.5:3000' }, { ajiLineMode: 'auto', momoLineMode: 'manual', lineModeV1: true }],
    [{ ajiUrl: 'https://aji2.lumivander.com/', momoUrl: 'https://my-own.line' }, { ajiLineMode: 'auto', momoLineMode: 'manual' }],
    [{ ajiUrl: 'https://x.test', ajiLineMode: 'auto', lineModeV1: true }, { ajiLineMode: 'auto' }],
    [{ ajiUrl: '', lineModeV1: true }, { ajiLineMode: '' }],
  ];
  for (const [stored, expected] of rows) {
    const p = settingsPage({ stored: { [RECORD]: stored } });
    for (const [k, v] of Object.entries(expected)) assert.equal(p.rt[k], v, JSON.stringify(stored) + ' → ' + k);
    for (const [k, v] of Object.entries(expected)) assert.equal(p.stored()[k], v, 'stored ' + k);
    closeAllPages();
  }
});

test('numbers stored as text have one reader each that falls back and clamps', () => {
  const p = settingsPage();
  for (const [v, edge] of [['300', 512], ['0', 2048], ['abc', 2048], ['8192', 4096], ['1600', 1600], ['', 2048]]) {
    p.rt.captureMaxEdge = v;
    assert.equal(p.w.captureMaxEdge(), edge, 'captureMaxEdge ' + JSON.stringify(v));
  }
  for (const [v, minutes] of [[0, 5], [90, 60], ['abc', 5], ['15', 15], [0.5, 1]]) {
    p.rt.checkpointIntervalMin = v;
    assert.equal(p.w.checkpointIntervalMs(), minutes * 60000, 'checkpointIntervalMin ' + v);
  }
  for (const [v, mode] of [['global', 'global'], ['flow', 'off'], [undefined, 'off']]) {
    p.rt.colorMatchMode = v;
    assert.equal(p.w.wantColorMode(), mode);
  }
});

test('a stored key outside the record is gone after the next save; a save writes no secret and no machine key', async () => {
  const quiet = { connectionsVersion: 1, provider: 'aji', colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  const p = settingsPage({ stored: { [RECORD]: { ...quiet, obsolete: 'x', layerType: 'normal' }, [MACHINE]: { shortcutsClearedV1: true, blur: '24' } } });
  assert.equal(p.stored().obsolete, 'x', 'a load without migrations does not rewrite');
  p.rt.momoKey = 'sk-m';
  p.w.settingsSave();
  const rec = p.stored();
  assert.equal('obsolete' in rec, false);
  assert.equal(rec.layerType, 'normal');
  for (const k of ['momoKey', 'blur', 'generationShortcut', 'freeMode', 'topmostFollowPs']) assert.equal(k in rec, false, k);
  assert.equal(typeof rec.savedAt, 'number');
  assert.equal(p.stored(MACHINE).blur, '24');
  assert.equal(p.stored(MACHINE).opacity, '100', 'a missing theme key is filled in');
});

test('a first run on this machine empties the four shortcuts; afterwards they come from the machine record', () => {
  const shortcuts = { generationShortcut: 'mod+enter', referenceShortcut: 'alt+r', collapseShortcut: 'mod+h', providerShortcut: 'mod+p' };
  const first = settingsPage({ stored: { [RECORD]: { ...shortcuts, shortcutsClearedV1: false } } });
  for (const k of Object.keys(shortcuts)) assert.equal(first.rt[k], '', k);
  const m = first.stored(MACHINE);
  assert.equal(m.generationShortcut, '');
  assert.equal(m.shortcutsClearedV1, true);
  assert.equal(first.stored().shortcutsClearedV1, true);
  closeAllPages();
  const later = settingsPage({ stored: { [RECORD]: { ...shortcuts, shortcutsClearedV1: true }, [MACHINE]: { ...m, generationShortcut: 'mod+g' } } });
  assert.equal(later.rt.generationShortcut, 'mod+g');
  assert.equal(later.rt.referenceShortcut, '');
});

test('the size chosen on the card survives a save; a changed maximum resolution overrides it once', () => {
  const p = settingsPage();
  assert.equal(p.ai.size, '2K');
  p.ai.size = '1K';
  p.w.settingsSave();
  assert.equal(p.ai.size, '1K');
  p.rt.maxResolution = '4K';
  p.w.settingsSave();
  assert.equal(p.ai.size, '4K');
  p.ai.size = '1K';
  p.w.settingsSave();
  assert.equal(p.ai.size, '1K');
});

test('the sync resolves the connection into the runtime and sends the poll interval and topmost policy', async () => {
  const polls = [];
  const p = settingsPage({ poll: (a) => { polls.push(a.value); return { ok: true }; }, stored: { [RECORD]: { provider: 'other', otherUrl: 'https://mine.test/v1', otherProtocol: 'openai', bridgePollMs: '0', layerType: '', autoReturn: true } } });
  await p.settle();
  assert.deepEqual([p.ai.connectionSlot, p.ai.baseUrl, p.ai.protocol, p.ai.authMode], ['other', 'https://mine.test/v1', 'openai', 'bearer']);
  assert.equal(p.ai.layerType, 'smartObject');
  assert.equal(p.ai.autoReturn, true);
  assert.ok(polls.length >= 1 && polls.every((v) => v === 180), 'every sync sends the interval, 180 for "0"');
  p.w.settingsSave();
  p.w.settingsSave();
  await p.settle();
  const topmost = p.shell.calls.filter((c) => c.command === 'set_topmost_follow_ps');
  assert.equal(topmost.length, 1, 'the same policy is sent once');
  p.rt.topmostFollowPs = false;
  p.w.settingsSave();
  await p.settle();
  assert.deepEqual(p.shell.calls.filter((c) => c.command === 'set_topmost_follow_ps').map((c) => c.args.follow), [true, false]);
});

test('a key saved twice races once; a forced race always runs; a waiting call replaced answers an empty list', async () => {
  const p = settingsPage();
  const raced = [];
  // The lines module's own choice is tested apart; here only what the runtime asks of it.
  p.w.K4ProviderLines = { ...p.w.K4ProviderLines, race: (slot, key) => { raced.push(slot + ':' + key); return Promise.resolve({ url: 'https://l.test', state: 'ok' }); } };
  p.rt.ajiKey = 'sk-aji-123456';
  p.w.settingsSave();
  p.w.settingsSave();
  await p.settle(1500);
  assert.deepEqual(raced, ['aji:sk-aji-123456']);
  p.w.settingsSave();
  await p.settle(1500);
  assert.equal(raced.length, 1, 'the same key does not race again');
  const first = p.w.providerLinesMaybeRace(false);
  const forced = p.w.providerLinesMaybeRace(true);
  await p.settle(1);
  assert.deepEqual(plain(await first), []);
  assert.equal((await forced).length, 1);
  assert.equal(raced.length, 2);
  // A sync that replaces a waiting forced call keeps it forced: the same key races again, at once.
  const pressed = p.w.providerLinesMaybeRace(true);
  const sync = p.w.providerLinesMaybeRace(false);
  await p.settle(1);
  assert.deepEqual(plain(await pressed), []);
  assert.equal((await sync).length, 1, 'the measurement asked for was dropped by a settings sync');
  assert.equal(raced.length, 3);
  p.rt.ajiLineMode = 'manual';
  const none = p.w.providerLinesMaybeRace(true);
  await p.settle(1);
  assert.deepEqual(plain(await none), []);
  assert.equal(raced.length, 3, 'a manual line never races');
});

test('an account change reloads the settings before other modules react; keys and settings stay per account', async () => {
  const A = 'a-acc-a~d-dev1~p-default';
  const B = 'a-acc-b~d-dev1~p-default';
  const vault = fakeVault({ [A + ':ajiKey']: 'sk-a', [B + ':momoKey']: 'sk-b' });
  const seen = [];
  const p = settingsPage({
    vault,
    stored: {
      [recordOf(A)]: { connectionsVersion: 1, provider: 'aji', layerType: 'normal', backendUrl: 'https://a-service.test', backendOnlineMigrated: true },
      [recordOf(B)]: { connectionsVersion: 1, provider: 'momo', backendUrl: 'https://b-elsewhere.test' },
      [RECORD]: { connectionsVersion: 1, provider: 'aji', backendUrl: 'https://a-service.test', backendOnlineMigrated: true },
      [MACHINE]: { shortcutsClearedV1: true, blur: '8', generationShortcut: 'mod+g' },
    },
    // A per-account module that listens on the window before the main script loads.
    before: (w) => w.addEventListener('lumivander:storage-context', () => seen.push(w.settingsRuntime.provider + '|' + w.settingsRuntime.layerType)),
  });
  const storage = p.w.LUMIVANDER_STORAGE;
  storage.setContext({ accountId: 'acc-a', deviceId: 'dev1', profileId: 'default' });
  await p.settle();
  assert.deepEqual(seen, ['aji|normal']);
  assert.equal(p.rt.ajiKey, 'sk-a');
  storage.setContext({ accountId: 'acc-b', deviceId: 'dev1', profileId: 'default' });
  assert.equal(seen[1], 'momo|smartObject', 'B loaded before the other module ran');
  await p.settle();
  assert.equal(p.rt.ajiKey, '', "A's key is invisible under B");
  assert.equal(p.rt.momoKey, 'sk-b');
  assert.equal(p.rt.backendUrl, 'https://a-service.test', 'the address the change happened under stays');
  assert.equal(p.w.K4Backend.state().baseUrl, 'https://a-service.test');
  assert.equal(p.rt.blur, '8', 'machine keys stay');
  assert.equal(p.rt.generationShortcut, 'mod+g');
  assert.ok(!p.document.body.textContent.includes('已退出登录'));

  storage.setContext({ accountId: 'anonymous', deviceId: 'dev1', profileId: 'default' });
  await p.settle();
  const text = p.document.getElementById('errors').textContent;
  assert.ok(text.includes('已退出登录'), 'leaving an account says so');
  assert.ok(text.includes('现在显示的是「未登录」时的设置、预设和记录，你账号里的东西都还在，重新登录就会回来。'));
  assert.ok(text.includes('主题、卡片排布和快捷键跟这台电脑走，不受影响。'));
  assert.equal(p.rt.momoKey, '');
});

test('the line row tells the mode, and switching to manual keeps the line in use as the address', async () => {
  const p = settingsPage({ stored: { [RECORD]: { connectionsVersion: 1, provider: 'aji', lineModeV1: true, ajiLineMode: 'auto', ajiUrl: '' } } });
  p.w.K4ProviderLines.configure({ fallback: { aji: ['https://fb.test'], momo: [] }, backend: { request: async () => ({ urls: [] }) } });
  const box = p.document.createElement('div');
  box.setAttribute('data-provider-line', 'aji');
  box.innerHTML = '<span data-provider-line-status></span><button data-provider-line-race>重新测速</button><button data-provider-line-mode></button>'
    + '<label data-provider-line-url><input data-setting="ajiUrl"></label>';
  p.document.body.appendChild(box);
  p.w.providerLinesBind(p.document.body);
  const status = () => box.querySelector('[data-provider-line-status]').textContent;
  const race = box.querySelector('[data-provider-line-race]');
  assert.equal(status(), '自动选线 · 先在下面填好 Key，填完会自动测速');
  assert.equal(race.disabled, true);
  assert.equal(box.querySelector('[data-provider-line-url]').hidden, true);
  p.rt.ajiKey = 'sk-1';
  p.w.providerLinesPaint();
  assert.equal(status(), '自动选线 · 还没测速（填好 Key 点「重新测速」）');
  assert.equal(race.disabled, false);
  box.querySelector('[data-provider-line-mode]').click();
  assert.equal(p.rt.ajiLineMode, 'manual');
  assert.equal(p.rt.ajiUrl, 'https://fb.test', 'the resolved line becomes the manual address');
  assert.equal(box.querySelector('[data-setting="ajiUrl"]').value, 'https://fb.test');
  assert.equal(p.stored().ajiLineMode, 'manual');
  assert.ok(status().startsWith('手动填地址'));
  assert.equal(race.hidden, true);
  assert.equal(box.querySelector('[data-provider-line-mode]').textContent, '改回自动选线');
  assert.equal(box.querySelector('[data-provider-line-url]').hidden, false);
});

test('cloud tools follow the local engine readiness until the user chooses', async () => {
  let services = null;
  const p = settingsPage({
    before: (w) => {
      w.K4CloudTools = { configure: (s) => { services = s; }, forgetPass() {}, ensureReady: () => Promise.resolve(), reconnect: () => Promise.resolve() };
    },
  });
  // The stand-in shell has no engine environment command: not ready.
  await p.settle();
  assert.ok(services, 'the cloud tools got their services');
  assert.equal(services.getMode(), true, 'the local engine is known not to be ready');
  services.setMode(false);
  assert.equal(p.rt.cloudToolsModeChosen, true);
  assert.equal(services.getMode(), false);
  assert.equal(p.stored().cloudToolsMode, false);
  assert.equal(services.accountHealthUrl(), 'https://k4.lumivander.com/health');
});
