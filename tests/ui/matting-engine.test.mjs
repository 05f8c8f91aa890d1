// The cutting engine's page client against the engine double over a real socket: one shared
// probe, the 60 s cache, an older engine, tiers kept across model listings and cleared by a
// time-out, plain-words reasons and the tier picked for a job.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { startEngineDouble, routeFetch } from './lib/engine-double.mjs';

const require = createRequire(import.meta.url);
const MODULE = require.resolve('../../ui-pure/engines/matting-engine.js');
const realFetch = globalThis.fetch;
let engine;
let now = 1_000_000;

function freshClient() {
  delete require.cache[MODULE];
  const M = require(MODULE);
  M._setClock(() => now);
  return M;
}
const MODELS = {
  'matting-lite': { state: 'ok', kind: 'matting', tier: 1, name: '轻量抠像' },
  'matting-std': { state: 'ok', kind: 'matting', tier: 2, name: '标准抠像' },
  'matting-hr': { state: 'ok', kind: 'matting', tier: 3, name: '高精抠像', vramGB: 12 },
  'segment-segformer': { state: 'broken', kind: 'segment', tier: 1, name: '快速人体', reason: '校验没过' },
};

before(async () => {
  engine = await startEngineDouble({ tiers: { matting: 3, segment: 0, sam2: 1 }, models: MODELS, health: { vramGB: 8, device: 'RTX' } });
  globalThis.fetch = routeFetch(realFetch, 37894, engine.port);
  // A freshly started interpreter answers its first request slowly on a loaded machine; the
  // client's 3 s probe limit is for the engine, not for the double's start.
  await realFetch('http://127.0.0.1:' + engine.port + '/health').then((r) => r.json());
});
after(async () => { globalThis.fetch = realFetch; await engine.stop(); });
beforeEach(() => { engine.setBehaviour({ tiers: { matting: 3, segment: 0, sam2: 1 }, models: MODELS, health: { vramGB: 8, device: 'RTX' } }); });

test('two panels probing together send one request, and the cache answers without one', async () => {
  const M = freshClient();
  const before = engine.count('health');
  const [a, b] = await Promise.all([M.probe(false), M.probe(false)]);
  assert.equal(engine.count('health') - before, 1, 'one health request for two callers');
  assert.equal(a.available, true);
  assert.deepEqual(b.tiers, { matting: 3, segment: 0, sam2: 1, sam3: 0, matte: 0, tween: 0 });
  now += 59000;
  await M.probe(false);
  assert.equal(engine.count('health') - before, 1, 'inside 60 s the cache answers');
  now += 2000;
  await M.probe(false);
  assert.equal(engine.count('health') - before, 2, 'after 60 s it asks again');
  await M.probe(true);
  assert.equal(engine.count('health') - before, 3, 'force bypasses the cache');
});

test('an older engine with a single tier is matting only, and says so for segment', async () => {
  engine.setBehaviour({ health: { tiers: null, tier: 2 }, models: { m: { state: 'ok', tier: 2, name: '旧抠像' } } });
  const M = freshClient();
  const s = await M.probe(true);
  assert.equal(s.multiCapable, false);
  assert.equal(s.tier, 2);
  assert.deepEqual([s.tiers.segment, s.tiers.sam2], [0, 0]);
  assert.match(M.unusableReason('segment'), /^现在跑着的是旧版引擎，它只会抠像，没有人体解析。/);
  for (const kind of [undefined, 'tool-matting', 'whatever', 'tool-glow']) assert.equal(M.unusableReason(kind), '', String(kind));
});

test('a model listing keeps the tiers; a time-out clears them until a forced probe', async () => {
  const M = freshClient();
  await M.probe(true);
  const listed = await M.listModels(false);
  assert.equal(listed.ok, true);
  assert.equal(M.snapshot().tiers.matting, 3, 'listing models never clears tiers');
  engine.setBehaviour({ healthDelay: 4, tiers: { matting: 3 } });
  const timedOut = await M.probe(true);
  assert.equal(timedOut.available, false);
  assert.equal(timedOut.lastError, '引擎没响应（超时）');
  assert.deepEqual(Object.values(timedOut.tiers), [0, 0, 0, 0, 0, 0]);
  assert.equal(timedOut.multiCapable, false, 'an engine that did not answer is not known to be the current one');
  assert.match(M.unusableReason(), /^抠像引擎没启动（响应超时，可能正在启动中）/);
  now += 30000;
  assert.equal((await M.probe(false)).tier, 0, 'the cleared tiers stand for the cache time');
});

test('reasons in plain words: broken files, too little graphics memory, nothing probed yet', async () => {
  const M = freshClient();
  assert.equal(M.unusableReason(), '还没探测过引擎');
  const pending = M.probe(true);
  assert.equal(M.unusableReason('sam2'), '正在检查SAM2 抠图引擎…');
  await pending;
  assert.equal(M.unusableReason('segment'), '人体解析的模型文件有问题：快速人体（校验没过）。重新下载一遍');
  assert.equal(M.unusableReason('sam2'), '还没装SAM2 抠图的模型。去 外挂能力卡 · 配置信息，在「模型文件」里装');
  engine.setBehaviour({ tiers: { matting: 0 }, models: { 'matting-hr': { state: 'ok', kind: 'matting', tier: 3, vramGB: 12 } }, health: { vramGB: 8 } });
  await M.probe(true);
  assert.equal(M.unusableReason(), '抠像的模型装了，但这台机器显存不够（要 12G，这台是 8G）');
  engine.setBehaviour({ caps: { numpy: true, onnx: false } });
  await M.probe(true);
  assert.match(M.unusableReason(), /缺 onnxruntime/);
});

test('an engine that is not running reads 「没连上它」 in every web engine\'s words for a refused fetch', async () => {
  // Chromium, WebKit (the program's own window here) and Gecko reject a refused fetch with
  // these TypeErrors; the reason must not show the engine's English instead.
  const routed = globalThis.fetch;
  try {
    for (const words of ['Failed to fetch', 'Load failed', 'NetworkError when attempting to fetch resource.']) {
      globalThis.fetch = async () => { throw new TypeError(words); };
      const M = freshClient();
      const st = await M.probe(true);
      assert.equal(st.available, false, words);
      assert.equal(M.unusableReason(), '抠像引擎没启动（没连上它）——去 外挂能力卡 · 配置信息 点「启动」', words);
    }
  } finally { globalThis.fetch = routed; }
});

test('the tier of a job never exceeds what the engine gives, with a note only for that', async () => {
  engine.setBehaviour({ tiers: { matting: 2, segment: 0, sam2: 3 }, models: MODELS, health: { vramGB: 8 } });
  const M = freshClient();
  await M.probe(true);
  const rows = [
    // [wanted, kind, tier, notes]
    ['auto', 'matting', 2, []],
    [3, 'matting', 2, ['用的是标准抠像，不是高精抠像 —— 显存不够（要 12G，这台是 8G）']],
    [1, 'matting', 1, []],
    [3, 'segment', 0, []],
    [undefined, 'sam2', 3, []],
  ];
  for (const [want, kind, tier, expected] of rows) {
    const notes = [];
    assert.equal(M.pickTier(want, notes, kind), tier, kind + ' ' + want);
    assert.deepEqual(notes, expected, kind + ' ' + want);
  }
  assert.equal(M.keyForTier(2, 'matting'), 'matting-std');
  assert.equal(M.keyForTier(1, 'sam2'), '', 'tier numbers repeat across kinds; keys never do');
  const unloaded = await M.unload();
  assert.equal(unloaded.ok, true);
  assert.equal(M.snapshot().loaded, null);
});
