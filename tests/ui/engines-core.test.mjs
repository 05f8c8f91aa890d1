// The engines card's pure logic: whole-layer tier, installed and missing texts, disk
// footprint, the download speed verdict and the manifest merge, as tables of cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const C = require('../../ui-pure/engines/engines-core.js');
const GiB = 1073741824;

test('the whole layer reaches the lowest positive capability tier; zeros mean not known', () => {
  const rows = [
    [{ tiers: { matting: 3, segment: 0, sam2: 2 } }, 2, ['segment']],
    [{ tiers: { matting: 3, segment: 3, sam2: 1 } }, 1, []],
    [{ tiers: { matting: 0, segment: 0, sam2: 0 } }, 0, ['matting', 'segment', 'sam2']],
    [{ tiers: { matting: 'x' } }, 0, ['matting', 'segment', 'sam2']],
    [null, 0, ['matting', 'segment', 'sam2']],
  ];
  for (const [snap, tier, missing] of rows) {
    assert.equal(C.tierFromEngine(snap), tier, JSON.stringify(snap));
    assert.deepEqual(C.missingKinds(snap), missing, JSON.stringify(snap));
  }
});

test('installed and missing: either capability installs tier 2, single-model parts count by presence', () => {
  const rows = [
    // [tier, tiers, installed, missing text]
    [1, {}, true, ''],
    [2, { matting: 2, segment: 1 }, true, '还差 精确分'],
    [2, { matting: 1, segment: 1 }, false, '还差 精确抠、精确分'],
    [3, { matting: 3, segment: 3, sam2: 3, sam3: 1, matte: 0 }, true, '还差 精修边缘'],
    [3, { matting: 3, segment: 3, sam2: 3, sam3: 1, matte: 1 }, true, ''],
    [3, { matting: 2, segment: 2, sam2: 2 }, false, '还差 高精抠、精细分、打字抠、打字抠的模型、精修边缘'],
    [4, { matting: 3 }, false, ''],
  ];
  for (const [n, tiers, installed, missing] of rows) {
    assert.equal(C.tierInstalled(n, { tiers }), installed, n + ' ' + JSON.stringify(tiers));
    assert.equal(C.tierMissing(n, { tiers }), missing, n + ' ' + JSON.stringify(tiers));
  }
});

test('a stopped engine is not known, never missing models', () => {
  assert.equal(C.engineUp({ available: false, tiers: { matting: 0 } }), false);
  assert.equal(C.engineUp({ available: false, multiCapable: true }), true);
  assert.equal(C.engineUp({ tiers: { tween: 1 } }), true);
  assert.equal(C.statusLine(0).head, '还没探测');
  assert.deepEqual(C.statusLine(2, { tiers: { segment: 2 } }), { tier: 2, head: '拓展', sub: C.TIERS[2].sub, ok: true });
});

test('footprint sums measured models and falls back to the stale static size', () => {
  assert.deepEqual(C.footprint(2, {}), { disk: 3.9, gpu: 6, gpuText: '要 4-6G 显卡内存', measured: false });
  assert.equal(C.footprint(3, { models: { 'matting-hr': { bytes: 0 } } }).disk, 10.6);
  const measured = C.footprint(2, { models: { 'matting-std': { bytes: 1.5 * GiB }, 'sam2-base-enc': { bytes: 2 * GiB }, 'matting-hr': { bytes: 9 * GiB } } });
  assert.equal(measured.disk, 3.5);
  assert.equal(measured.measured, true);
  assert.deepEqual(C.tierTable({}).map((r) => r.disk), [0, 3.9, 10.6]);
});

test('the speed gate: a failed, incomplete or slow sample goes to the cloud drive', () => {
  const rows = [
    [{ ok: false, error: 'ECONNRESET' }, 'pan', 'connect', '连不上下载服务器（ECONNRESET）'],
    [{ ok: false }, 'pan', 'connect', '连不上下载服务器'],
    [{ ok: true, bytes: 1048576, ms: 0 }, 'pan', 'slow', '网速 0 KB/秒，比 200 KB/秒 慢'],
    [{ ok: true, bytes: 1048576, ms: 2000 }, 'direct', 'fast', '网速 512 KB/秒，够快'],
    [{ ok: true, bytes: 500000, ms: 1 }, 'pan', 'incomplete', '下载太慢，试了一小块就没下完'],
    [{ ok: true, bytes: 1048576, ms: 8000 }, 'pan', 'slow', '网速 128 KB/秒，比 200 KB/秒 慢'],
  ];
  for (const [probe, route, reason, text] of rows) {
    const d = C.classifySpeed(probe, C.DOWNLOAD_DEFAULTS);
    assert.deepEqual([d.route, d.reason, d.text], [route, reason, text], JSON.stringify(probe));
  }
  assert.equal(C.classifySpeed({ ok: true, bytes: 2048, ms: 1000 }, { probeBytes: 2048, speedThresholdKBps: 1 }).route, 'direct');
});

test('manifest merge: remote wins whole per model, local state and size survive, bad numbers keep defaults', () => {
  const builtin = { models: { a: { state: 'present', bytes: 10, url: 'https://old' }, b: { state: 'missing' } } };
  const remote = { fallback: { speedThresholdKBps: 0, probeBytes: 'x', probeTimeoutMs: 5000 }, models: { a: { url: 'https://new', panLink: 'p' }, c: { url: 'https://c' } } };
  const m = C.mergeManifests(builtin, remote);
  assert.deepEqual(m.fallback, { speedThresholdKBps: 200, probeBytes: 1048576, probeTimeoutMs: 5000 });
  assert.deepEqual(m.models.a, { url: 'https://new', panLink: 'p', state: 'present', bytes: 10 });
  assert.deepEqual(m.models.b, { state: 'missing' });
  assert.deepEqual(m.models.c, { url: 'https://c' });
  assert.equal(builtin.models.a.url, 'https://old', 'the built-in list is not changed');
});

test('download sources: only https is chosen; download state says why a button is off', () => {
  assert.equal(C.primarySource({ files: [{ sources: ['http://plain/x', { url: 'HTTPS://good/x' }] }], url: 'https://older' }), 'HTTPS://good/x');
  assert.equal(C.primarySource({ files: [{ sources: ['http://plain'] }], url: 'https://older' }), 'https://older');
  assert.equal(C.primarySource({ url: 'http://older' }), '');
  const catalog = { models: { ok: { state: 'present', bytes: 5, download: { available: true } }, br: { state: 'broken', bytes: 3, download: { available: true } }, no: { download: { available: false } }, dl: { state: 'missing', download: { available: true, bytes: 9 } } } };
  assert.deepEqual(C.downloadState(catalog, 'ok'), { can: true, installed: true, bytes: 5 });
  assert.equal(C.downloadState(catalog, 'br').reason, '文件在，但校验没过，可以重下');
  assert.deepEqual(C.downloadState(catalog, 'no'), { can: false, reason: '还没有可信的下载地址和校验值' });
  assert.deepEqual(C.downloadState(catalog, 'dl'), { can: true, installed: false, bytes: 9 });
  assert.equal(C.downloadState(catalog, 'ghost').reason, '这台机器上没登记这个模型');
  assert.deepEqual([0, 2048, 5 * 1048576, 1.25 * GiB].map(C.humanSize), ['', '2K', '5M', '1.3G']);
});

test('capability rows: frames by engine, forms per tier, higher tiers and comparison rows', () => {
  const down = { match: { state: 'down' }, matting: { state: 'down' } };
  assert.equal(C.capEngineFrame('detail', down), 'degraded');
  assert.equal(C.capEngineFrame('tween', down), 'off');
  assert.equal(C.capEngineFrame('nothing', down), 'off');
  assert.equal(C.capEngineFrame('sam2', { matting: { state: 'old-code' } }), 'ok');
  assert.deepEqual(C.capsInTier(4), []);
  const t1 = C.capsInTier(1);
  assert.equal(t1.find((e) => e.id === 'detail').state, 'none');
  assert.equal(t1.find((e) => e.id === 'matting').form, '普通抠');
  assert.equal(C.usableCount(1), 5);
  assert.equal(C.usableCount(3), 8);
  assert.equal(C.higherTierWith('matte', 1), 3);
  assert.equal(C.higherTierWith('color', 3), 0);
  assert.equal(C.higherTierWith('ghost', 1), 0);
  assert.deepEqual(C.sameCaps().map((c) => c.id), ['color', 'align']);
  assert.ok(C.comparableCaps().every((c) => c.id !== 'color'));
  assert.deepEqual(C.computeDevice({ available: true, provider: 'CUDAExecutionProvider', device: 'cpu' }).onCpu, false);
  assert.equal(C.computeDevice({ available: true, device: 'CPU (8 cores)' }).label, '用 CPU 算 · 会慢些');
  assert.equal(C.computeDevice({ available: false }).known, false);
});
