// The status outlet's merge with scripted sources: engine clients whose probe answers what the
// test says, and the environment and catalogue commands with their real reply shapes.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const S = require('../../ui-pure/engines/engine-status.js');

// A client whose next probe result the test sets; `calls` counts the reads.
// A probe answers what was true when it was sent.
function client(first) {
  const c = { next: first, calls: 0, gate: null, seen: null,
    async probe() { c.calls += 1; const v = c.next; if (c.gate) await c.gate; c.seen = v; },
    snapshot() { return JSON.parse(JSON.stringify(c.seen || c.next)); },
    status() { return JSON.parse(JSON.stringify(c.seen || c.next)); } };
  return c;
}
const up = (tiers, extra) => Object.assign({ probed: true, available: true, multiCapable: true, version: '2.1.0-multi', device: 'RTX', vramGB: 8, caps: { torch: true, cuda: true, onnx: true }, tiers, models: {} }, extra);
const CATALOG = { ok: true, models: {
  'matting-std': { name: '标准抠像', tier: 2, state: 'present', bytes: 10, download: { available: true } },
  'segment-sapiens': { name: '精细人体', tier: 3, state: 'missing', download: { available: false, reason: '没有源' } },
} };
let env, calls;
beforeEach(() => {
  S._reset(() => 42);
  calls = { environment: 0, models: 0 };
  env = { environment: { ok: true, ready: true, state: 'ready' }, models: CATALOG };
  globalThis.uiwin = { engine: {
    environment: async () => { calls.environment += 1; if (env.environment instanceof Error) throw env.environment; return env.environment; },
    models: async () => { calls.models += 1; return env.models; },
  } };
  globalThis.MATTINGENGINE = client({ probed: true, available: false, tiers: {}, lastError: 'Failed to fetch' });
  globalThis.MATCHENGINE = client({ probed: true, available: false, lastError: 'Failed to fetch' });
});

test('a stopped engine keeps the model rows and the environment: files read as present, not missing', async () => {
  const s = await S.refresh({});
  assert.equal(s.engines.matting.state, 'down');
  assert.equal(S.engineLine(), '未启动');
  assert.equal(s.env.core, 'ready');
  assert.deepEqual(s.models.map((m) => [m.key, m.state, S.modelLine(m).text]), [
    ['matting-std', 'present', '文件在 · 未测试'],
    ['segment-sapiens', 'missing', '不能装（缺少下载源，请用导入）'],
  ]);
  assert.equal(s.catalogOk, true);
  assert.equal(s.catalogAt, 42);
});

test('a time-out after an answer is stale with the last tiers; a refusal reads as down', async () => {
  MATTINGENGINE.next = up({ matting: 3, segment: 2, sam2: 1 });
  assert.equal((await S.refresh({})).engines.matting.state, 'running');
  MATTINGENGINE.next = { probed: true, available: false, tiers: {}, lastError: '引擎没响应（超时）' };
  let s = await S.refresh({ force: true });
  assert.equal(s.stale, true);
  assert.equal(S.engineLine(s.engines.matting), '未响应（正在重查）');
  assert.deepEqual([s.engines.matting.tiers.matting, s.engines.matting.tiers.segment], [3, 2]);
  s = await S.refresh({ force: true });
  assert.equal(s.engines.matting.state, 'stale', 'a second time-out stays stale');
  MATTINGENGINE.next = { probed: true, available: false, tiers: {}, lastError: 'connection refused' };
  s = await S.refresh({ force: true });
  assert.equal(S.engineLine(s.engines.matting), '未启动');
  assert.equal(s.stale, false);
});

test('an engine without tiers in its health reply is old code; one never answered yet is starting', async () => {
  MATTINGENGINE.next = { probed: true, available: true, multiCapable: false, tiers: { matting: 2 } };
  assert.equal(S.engineLine((await S.refresh({})).engines.matting), '运行中 · 建议重启（程序更新过）');
  S._reset();
  MATTINGENGINE.next = { probed: false, probing: true, tiers: {} };
  assert.equal((await S.refresh({})).engines.matting.state, 'starting');
  MATCHENGINE.next = { probed: true, available: true, tier: 2 };
  assert.equal((await S.refresh({})).engines.match.state, 'running', 'the colour engine has no old-code notion');
});

test('two refreshes together read each source once and share the snapshot; listeners get copies', async () => {
  let release;
  MATTINGENGINE.gate = new Promise((r) => { release = r; });
  const seen = [];
  const off = S.subscribe((s) => { seen.push(s); s.models.length = 0; throw new Error('a broken listener'); });
  S.subscribe('not a function')();
  const a = S.refresh({ force: true });
  const b = S.refresh({});
  assert.equal(a, b, 'one promise for both callers');
  release();
  const [x, y] = await Promise.all([a, b]);
  assert.deepEqual(x, y);
  assert.deepEqual([MATTINGENGINE.calls, MATCHENGINE.calls, calls.environment, calls.models], [1, 1, 1, 1]);
  assert.equal(seen.length, 1);
  assert.equal(S.snapshot().models.length, 2, 'a listener cannot change the outlet');
  off();
});

test('a forced refresh asked while an unforced read runs reads again after it', async () => {
  let release;
  MATTINGENGINE.gate = new Promise((r) => { release = r; });
  MATTINGENGINE.next = up({ matting: 2 });
  const stale = S.refresh({});
  // The engine stops meanwhile; the caller that stopped it asks with force.
  const fresh = S.refresh({ force: true });
  MATTINGENGINE.next = { probed: true, available: false, tiers: {}, lastError: 'connection refused' };
  release();
  MATTINGENGINE.gate = null;
  assert.equal((await stale).engines.matting.state, 'running');
  assert.equal((await fresh).engines.matting.state, 'down', 'the stop is seen');
  assert.equal(MATTINGENGINE.calls, 2);
});

test('a failed catalogue keeps the rows; models false keeps the verdict; missing clients are down', async () => {
  await S.refresh({});
  env.models = { ok: false, error: '扫不动' };
  let s = await S.refresh({});
  assert.equal(s.catalogOk, false);
  assert.equal(s.models.length, 2, 'an unreadable list never means no models');
  assert.equal(s.catalogAt, 42);
  s = await S.refresh({ models: false, environment: false });
  assert.equal(s.catalogOk, false);
  assert.equal(calls.models, 2);
  delete globalThis.MATTINGENGINE;
  env.environment = new Error('命令挂了');
  s = await S.refresh({ models: false });
  assert.equal(s.engines.matting.state, 'down');
  assert.equal(s.env.text, '需要修复');
  delete globalThis.uiwin;
  s = await S.refresh({});
  assert.equal(s.env.text, '拿不到环境状态（当前版本没有环境管理）');
});

test('acceleration is judged by the environment first, the live engine only cross-checks', async () => {
  const rows = [
    // [accel block, engine snapshot, accel, accelState, text]
    [{ state: 'installed', device: 'RTX 4090', torch: '2.3', onnxProvider: 'CUDAExecutionProvider' }, up({ matting: 3 }), 'ready', 'installed', '已就绪（RTX 4090 · torch 2.3 · ONNX CUDA）'],
    [{ state: 'installed' }, up({ matting: 3 }, { caps: { torch: false, cuda: true } }), 'missing', 'installed', '加速包在环境里，但引擎摸不到显卡，要修一下'],
    [{ state: 'installed' }, { available: false }, 'ready', 'installed', '已就绪'],
    [{ state: 'pending', available: false, reason: '只有核显' }, { available: false }, 'missing', 'pending', '这台机器开不了（只有核显）'],
    [{ state: 'pending', device: 'RTX 3060' }, { available: false }, 'missing', 'pending', '还没装（检测到 RTX 3060） —— 装上之后细边 / 文字选区 / 过渡帧 / 人体解析就能用'],
    [{ state: 'unsupported' }, { available: false }, 'n/a', 'unsupported', '这台机器没有可用的 N 卡'],
    [undefined, up({ matting: 2 }), 'ready', 'installed', '已就绪'],
    [undefined, { available: false }, 'n/a', '', ''],
  ];
  for (const [accel, snap, a, st, text] of rows) {
    S._reset();
    env.environment = { ok: true, ready: true, state: 'ready', accel };
    MATTINGENGINE.next = Object.assign({ probed: true, tiers: {} }, snap);
    const s = await S.refresh({});
    assert.deepEqual([s.env.accel, s.env.accelState, s.env.accelText], [a, st, text], JSON.stringify(accel));
  }
  assert.equal(S.envLine(), '已就绪');
  assert.equal(S.envLine({ core: 'ready', accel: 'ready' }), '已就绪 · 加速可用');
});

test('a view draws every matching element past a draw that throws, subscribes once however often mounted, and redraws after a refresh', async () => {
  const nodes = [{ id: 1 }, { id: 2 }, { id: 3 }];
  const drawn = [];
  const warned = [];
  const { document: before } = globalThis;
  const warn = console.warn;
  globalThis.document = { querySelectorAll: (sel) => (sel === '[data-test-row]' ? nodes : []) };
  console.warn = (text) => warned.push(text);
  try {
    const v = S.view('[data-test-row]', (n) => { if (n.id === 2) throw new Error('坏行'); drawn.push(n.id); }, '[测试] 画不出来：', { models: false });
    v.mount();
    v.mount();
    assert.deepEqual(drawn, [1, 3, 1, 3]);
    assert.deepEqual(warned, ['[测试] 画不出来：坏行', '[测试] 画不出来：坏行']);
    drawn.length = 0;
    const snap = await v.refresh();
    assert.equal(typeof snap, 'object');
    assert.equal(calls.models, 0, 'the options say which half is read');
    // One subscription redraw when the reading is published, one after the refresh settles.
    assert.deepEqual(drawn, [1, 3, 1, 3]);
  } finally {
    console.warn = warn;
    globalThis.document = before;
  }
});
