import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick, until } from './lib/page.mjs';
afterEach(closeAllPages);

// A page with the telemetry modules and a service stand-in that records every batch; `fail`
// makes sends reject, `account` is what the client's state reports.
function setup({ enabled = true, fail = false, profile = null, clock = 1_700_000_000_000 } = {}) {
  const p = makePage({ scripts: ['settings/telemetry.js'] });
  const w = p.window;
  if (!enabled) w.localStorage.setItem('k4.telemetry.enabled.v1', '0');
  const sent = [];
  const svc = {
    fail,
    account: null,
    base: 'http://127.0.0.1:9',
    version: 0,
    state() { return { baseUrl: this.base, account: this.account, sessionVersion: this.version }; },
    // A batch sent `anonymous` goes without the session, whoever is signed in.
    sendTelemetry(body, options) {
      const anonymous = !!(options && options.anonymous === true);
      sent.push(Object.assign(JSON.parse(JSON.stringify(body)), { failed: this.fail, account: anonymous ? null : this.account && this.account.id, base: this.base }));
      return this.fail ? Promise.reject(new Error('连不上服务器')) : Promise.resolve({ ok: true });
    },
    forgetTelemetry(body) { sent.push({ forget: body }); return Promise.resolve({ ok: true, deleted: 3 }); },
  };
  const time = { now: clock };
  const profileCalls = [];
  w.K4Telemetry.configure({ backend: svc, version: '4.0.0', now: () => time.now, profile: () => { profileCalls.push(1); return Promise.resolve(profile); } });
  return { w, T: w.K4Telemetry, svc, sent, time, profileCalls };
}

test('buckets put each value below an edge into that edge\'s label and the rest into the last', () => {
  const { T } = setup();
  const cases = [
    ['task', 4.9, '0-5s'], ['task', 5, '5-15s'], ['task', 180, '180s+'],
    ['short', 499, '<0.5s'], ['short', 30000, '30s+'],
    ['memory', 16384, '16G'], ['memory', 130000, '128G+'],
    ['vram', 24576, '24G+'], ['vram', 8192, '8G'],
    ['cores', 4, '4'], ['cores', 16, '16'], ['cores', 64, '32+'],
    ['disk', 9000, '<10G'], ['disk', 204800, '200G+'],
    ['tokens', 0, '0'], ['tokens', 4999, '<5k'],
    ['session', 12, '5-30min'], ['recovery', 0.5, '<1min'], ['recovery', 29, '15-30min'],
    ['heap', 'x', 'unknown'],
  ];
  for (const [kind, v, want] of cases) assert.equal(T.bucket(kind, v), want, kind + ' ' + v);
});

test('scrubbed text keeps no path, address, key, number or Chinese', () => {
  const { T } = setup();
  const cases = [
    ['打开 C:\\Users\\王小明\\图.png 失败', '<中文> <path> <中文>'],
    ['mail me at wang.ming@example.cn now', 'mail me at <email> now'],
    ['GET https://x.example.com/a?b=1 timed out', 'GET <url> timed out'],
    ['share \\\\nas\\team\\x failed', 'share <unc> failed'],
    ['read /home/wang/secret.txt', 'read <path>'],
    ['key sk-abcdefghijklmnop1234 bad', 'key <key> bad'],
    ['Authorization: Bearer abcdefghijklmnopqrstu', 'Authorization: Bearer <token>'],
    ['hash 0123456789abcdef0123456789abcdef!', 'hash <hex>!'],
    ['call 13912345678 or 12345678', 'call <phone> or <num>'],
    ['  many   spaces\n here ', 'many spaces here'],
  ];
  for (const [input, want] of cases) assert.equal(T.scrubText(input), want, input);
  const long = T.scrubText('a'.repeat(300), 200);
  assert.equal(long.length, 200);
  assert.ok(long.endsWith('…'));
});

test('graphics names keep the model and never a serial', () => {
  const { T } = setup();
  const cases = [
    ['NVIDIA GeForce RTX 4090', 'RTX 4090'],
    ['AMD Radeon RX 7900 XTX', 'RX 7900 XTX'],
    ['AMD Radeon(TM) Graphics', 'Radeon iGPU'],
    ['Intel(R) Arc(TM) A770 Graphics', 'Arc A770'],
    ['Intel(R) UHD Graphics 770', 'UHD 770'],
    ['NVIDIA GPU 1234567890', ''],
    ['™®', ''],
  ];
  for (const [name, want] of cases) assert.equal(T.gpuModel(name), want, name);
  const dev = T.deviceFields({ ok: true, gpus: [{ name: 'NVIDIA GPU 1234567890', vendorId: 0x10de, dedicatedMB: 24564 }, { name: 'NVIDIA GPU 1234567890', vendorId: 0x10de, dedicatedMB: 24564 }], cpu: { ramMB: 65000, logicalCores: 24, cpuVendor: 'AuthenticAMD' }, diskFreeMB: 60000, photoshopYear: 2025 });
  assert.equal(dev.gpus.length, 1, 'one card listed once per output');
  assert.deepEqual(JSON.parse(JSON.stringify(dev.gpus[0])), { vendor: 'nvidia', vram: '24G+', discrete: true });
  assert.equal(dev.gpu_tier, 'high');
  assert.equal(dev.ram_bucket, '64G');
  assert.equal(dev.cpu_cores_bucket, '24');
  assert.equal(dev.cpu_vendor, 'amd');
  assert.equal(dev.ps_version_major, 2025);
});

test('the operating-system build names Windows only for a Windows machine', () => {
  const { T } = setup();
  assert.equal(T.osBuild('win10_or_11', { kernel: '10.0.22631' }), 'win11-22631');
  assert.equal(T.osBuild('win10_or_11', { version: '10.0.19045.1' }), 'win10-19045');
  assert.equal(T.osBuild('win10_or_11', {}), 'windows');
  assert.equal(T.osBuild('other', { kernel: '6.1.0-18-amd64' }), 'other');
  assert.equal(T.osBuild('macos', { version: '14.2' }), 'macos-14');
  assert.equal(T.osLabel('Mozilla/5.0 (Windows NT 10.0; Win64; x64)'), 'win10_or_11');
  assert.equal(T.osLabel('Mozilla/5.0 (X11; Linux x86_64)'), 'other');
});

test('the settings snapshot keeps switches and positions, never names, keys or long runs', () => {
  const { T } = setup();
  const values = T.prefsValues({
    freeMode: true, theme: 'dark', uiScale: 110, huge: 5_000_000, backendUrl: 'http://x', comfyKey: 'abc',
    userName: 'wang', presetId: 'p1', mode: 'abcdefghij0123456789', keyish: 'sk-abc', bad_val: 'has space', ['9x']: 1,
  }, { provider: 'aji', size: '2K', batch: 4, captureSize: 'sk_live' });
  assert.deepEqual(JSON.parse(JSON.stringify(values)), { freeMode: true, theme: 'dark', uiScale: 110, gen_provider: 'aji', gen_size: '2K', gen_batch: 4 });
});

test('switched off at start nothing is read or sent, not even boot', async () => {
  const { T, sent, profileCalls } = setup({ enabled: false });
  assert.equal(await T.start(), false);
  T.error('X', { message: 'boom' });
  T.action('card', 'settings', 'open');
  await T.flush(true);
  assert.equal(sent.length, 0);
  assert.equal(profileCalls.length, 0);
  assert.deepEqual([...T._queue().types], []);
});

test('start sends device and display before boot, then the installed step once', async () => {
  const { T, sent } = setup({ profile: { ok: true, gpus: [], cpu: { ramMB: 16000, logicalCores: 8 }, os: { kernel: '6.1.0' }, monitors: [{ w: 2560, h: 1440, x: 0, y: 0, primary: true, app: true }, { w: 1920, h: 1080, x: 2560, y: 200 }] } });
  assert.equal(await T.start(), true);
  T.funnel('installed');
  assert.deepEqual([...T._queue().types], ['device', 'display', 'boot', 'funnel']);
  await T.flush(false);
  const events = sent[0].events;
  assert.equal(sent[0].appVersion, '4.0.0');
  const display = events[1];
  assert.equal(display.layout, 'side');
  assert.equal(display.monitor_count, 2);
  assert.ok(!('x' in display.monitors[0]), 'positions never leave');
  assert.equal(events[2].os_build, 'other');
  assert.match(events[0].run_id, /^[0-9a-f]{16}$/);
  T.stop();
});

test('queue rules: 30 events flush without counters, a failed batch goes back in front, 200 kept', async () => {
  const s = setup();
  const { T, sent, svc } = s;
  T.action('card', 'feedback', 'open');
  for (let i = 0; i < 30; i++) T.usage({ i });
  await until(() => sent.length === 1);
  assert.equal(sent[0].events.length, 30);
  assert.ok(sent[0].events.every((e) => e.type === 'usage'), 'counters are folded only by the minute timer');
  assert.equal(T._queue().counters, 1);

  svc.fail = true;
  for (let i = 0; i < 29; i++) T.usage({ n: i });
  await T.flush(false);
  assert.equal(T._queue().length, 29, 'the failed batch is back');
  for (let i = 0; i < 250; i++) T.usage({ m: i });
  await until(() => !T._queue().sending);
  await tick(5);
  const q = T._queue();
  assert.equal(q.length, 200);
  assert.ok(q.dropped >= 79);
});

test('queued events across an identity change: kept through a sign-in and sent without the account, never for another account or service', async () => {
  const rows = [
    // [what, identity before, identity after, events the new session gets, events sent without an account, on the old service]
    ['sign-in', [null, 'http://127.0.0.1:9'], [{ id: 'acct-new' }, 'http://127.0.0.1:9'], 0, 40],
    ['account switch', [{ id: 'acct-a' }, 'http://127.0.0.1:9'], [{ id: 'acct-b' }, 'http://127.0.0.1:9'], 0, 0],
    ['sign-out', [{ id: 'acct-a' }, 'http://127.0.0.1:9'], [null, 'http://127.0.0.1:9'], 0, 0],
    ['another service', [null, 'http://127.0.0.1:9'], [null, 'http://127.0.0.1:10'], 0, 0],
  ];
  for (const [what, [account0, base0], [account1, base1], forNew, anonymous] of rows) {
    const { T, sent, svc } = setup({ fail: true });
    Object.assign(svc, { account: account0, base: base0, version: 1 });
    for (let i = 0; i < 40; i++) T.usage({ i });
    await until(() => T._queue().length === 40);
    await tick(5);
    Object.assign(svc, { fail: false, account: account1, base: base1, version: 2 });
    T.usage({ after: true });
    for (let i = 0; i < 3; i++) await T.flush(false);
    const ok = sent.filter((b) => b.events && !b.failed);
    const before = (b) => b.events.filter((e) => e.after !== true);
    assert.equal(ok.filter((b) => b.account && b.account === (account1 && account1.id)).flatMap(before).length, forNew, what + ': events from before went with the new session');
    assert.equal(ok.filter((b) => b.account === null && b.base === base0).flatMap(before).length, anonymous, what + ': events from before the change sent without an account');
    assert.equal(ok.flatMap((b) => b.events).filter((e) => e.after === true).length, 1, what + ': the new event was sent once');
    assert.deepEqual([T._queue().length, T._queue().carried], [0, 0], what);
    closeAllPages();
  }
});

test('a heal counts only within 30 minutes of the error, and a notice opens none', async () => {
  const { T, time, sent } = setup();
  T.error('RELAY_TIMEOUT', { message: 'x' });
  time.now += 31 * 60000;
  T.heal('generate');
  T.error('RELAY_TIMEOUT', { message: 'y' });
  time.now += 3 * 60000;
  T.heal('generate');
  T.error('HINT', { level: 'info', message: 'z' });
  T.heal('generate');
  await T.flush(false);
  const types = sent[0].events.map((e) => e.type);
  assert.deepEqual(types, ['error', 'error', 'heal', 'notice']);
  assert.equal(sent[0].events[2].minutes_bucket, '1-5min');
});

test('switching off drops the queue and counters; forget draws a new device id', async () => {
  const { T, w, sent } = setup();
  T.usage({});
  T.action('tool', 'glow');
  T.setEnabled(false);
  assert.equal(T._queue().length, 0);
  assert.equal(T._queue().counters, 0);
  T.setEnabled(true);
  T.stop();
  const before = T.deviceId();
  assert.match(before, /^[0-9a-f]{32}$/);
  const r = await T.forget();
  assert.equal(r.ok, true);
  assert.equal(sent.at(-1).forget.deviceId, before);
  assert.equal(w.localStorage.getItem('k4.telemetry.device.v1'), null);
  assert.notEqual(T.deviceId(), before);
});

test('forget without the client says the service cannot be reached', async () => {
  const { T } = setup();
  T.configure({ backend: null });
  await assert.rejects(T.forget(), (e) => e.code === 'TELEMETRY_FORGET_UNAVAILABLE' && e.message === '连不上服务器，稍后再试');
});

test('local usage decays with a 30-day half-life and is never sent', () => {
  const { w, time, sent } = setup();
  const U = w.K4UsageLocal;
  for (let d = 0; d < 4; d++) { U.bump('card:settings', 'opens'); }
  assert.equal(U.bump('card:Bad Id', 'opens'), false);
  time.now += 60 * 24 * 3600 * 1000;
  const snap = U.snapshot();
  assert.ok(Math.abs(snap['card:settings'].opens - 1) < 1e-9, 'two months weigh a quarter');
  U.flush();
  const stored = JSON.parse(w.localStorage.getItem('k4.usage-local.v1'));
  assert.equal(stored.rows['card:settings'].opens, 4);
  assert.equal(sent.length, 0);
});
