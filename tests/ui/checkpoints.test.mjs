// The checkpoint controller on a fake clock with the real product data store: interval,
// receipts, shared saves, the unchanged canvas, the capacity rule, account changes, purge-all.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const K = require('../../ui-pure/records/checkpoints.js');
const { createProductData } = require('../../ui-pure/records/product-data.js');

class MemoryStorage {
  constructor() { this.map = new Map(); }
  get length() { return this.map.size; }
  key(i) { return Array.from(this.map.keys())[i] ?? null; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
}
const GIB = 1073741824;
const at = (h, m) => Date.UTC(2026, 5, 1, h, m);
const receipt = (over = {}) => ({ exported: true, checkpoint: true, docId: 7, mime: 'image/png', lossless: true, compression: 0, width: 100, height: 80, sizeBytes: 4000, durationMs: 900, ...over });

// A cache that keeps what was written and lists the checkpoints with a record, as the back end's
// inventory does; `extraBytes` stands for the generated runs that share the limit.
function fakeCache() {
  const files = new Map();
  const c = {
    files, extraBytes: 0, purged: [], failPurge: new Set(),
    root: async () => '/home/u/.local/share/k4/cache/',
    writeFile: async (project, runId, name, bytes) => { files.set(project + '/' + runId + '/' + name, bytes); return { ok: true }; },
    checkpointInventory: async () => {
      const items = [];
      for (const [k, v] of files) {
        if (!k.endsWith('/checkpoint.json')) continue;
        const rec = JSON.parse(Buffer.from(v).toString('utf8'));
        const [project, runId] = k.split('/');
        items.push({ project, runId, cacheRef: rec.cacheRef, createdAt: rec.createdAt, sizeBytes: rec.sizeBytes });
      }
      return { ok: true, items, totalBytes: items.reduce((n, i) => n + i.sizeBytes, 0) + c.extraBytes, skipped: [] };
    },
    purgeCheckpoint: async ({ project, runId }) => {
      if (c.failPurge.has(runId)) return { ok: false, error: '文件被占用' };
      for (const k of Array.from(files.keys())) if (k.startsWith(project + '/' + runId + '/')) files.delete(k);
      c.purged.push(runId);
      return { ok: true };
    },
  };
  return c;
}

function setup(over = {}) {
  let clock = at(10, 0);
  let scope = 'lumivander.acct-a.checkpoint.runtime';
  const cache = fakeCache();
  const productData = createProductData({ storage: new MemoryStorage(), namer: null, target: null, now: () => clock });
  const exports = [];
  let history = '1';
  const deps = {
    cache, productData, now: () => clock,
    scope: () => scope, namespaceId: () => 'acct-a',
    intervalMs: () => 300000,
    bridge: async (action, params) => { exports.push(params); return over.receipt ? over.receipt(params) : receipt(); },
    historyId: async () => history,
    warn: () => {},
    ...over.deps,
  };
  const c = K.createController(deps);
  return {
    c, cache, productData, exports,
    tick: (ms) => { clock += ms; }, setClock: (t) => { clock = t; },
    setHistory: (h) => { history = h; }, setScope: (s) => { scope = s; },
  };
}
const job = { docId: 7, docName: 'a.psd', cacheProject: 'acct-a__poster', projectId: 'project-1' };

test('switched on at 10:00 with five minutes: 10:03 waits, 10:06 saves canvas and record, 10:08 waits', async () => {
  const t = setup();
  assert.deepEqual(await t.c.beforeGeneration(job), { ok: true, created: false, reason: 'disabled' });
  assert.equal(t.c.setEnabled(true).nextEligibleAt, at(10, 5));
  t.setClock(at(10, 3));
  assert.equal((await t.c.beforeGeneration(job)).reason, 'interval');
  t.setClock(at(10, 6));
  const r = await t.c.beforeGeneration(job);
  assert.equal(r.created, true);
  const id = r.checkpoint.cacheRef.split('/')[1];
  assert.equal(r.checkpoint.cacheRef, 'cache:acct-a__poster/' + id + '/canvas.png');
  assert.equal(t.exports[0].path, '/home/u/.local/share/k4/cache/acct-a__poster/' + id + '/canvas.png');
  assert.equal(t.exports[0].expiresAt, at(10, 6) + 120000);
  assert.equal(t.cache.files.get('acct-a__poster/' + id + '/canvas.png').length, 0, 'the page writes only the placeholder');
  const rec = JSON.parse(Buffer.from(t.cache.files.get('acct-a__poster/' + id + '/checkpoint.json')).toString());
  assert.deepEqual(Object.keys(rec).slice(0, 4), ['version', 'kind', 'namespaceId', 'createdAt']);
  assert.equal(rec.documentRef, 'ps:7');
  assert.equal(t.productData.checkpoints().length, 1);
  t.setClock(at(10, 8));
  assert.equal((await t.c.beforeGeneration(job)).reason, 'interval');
});

test('receipts: "0" compression passes, any missing or wrong value is refused', async () => {
  const cases = [
    ['compression as text', { compression: '0' }, true],
    ['no lossless', { lossless: undefined }, false],
    ['another document', { docId: 8 }, false],
    ['a jpeg', { mime: 'image/jpeg' }, false],
    ['no size', { sizeBytes: 0 }, false],
    ['compressed', { compression: 6 }, false],
  ];
  for (const [what, over, ok] of cases) {
    const t = setup({ receipt: () => receipt(over) });
    t.c.setEnabled(true);
    t.tick(300000);
    const p = t.c.beforeGeneration(job);
    if (ok) assert.equal((await p).created, true, what);
    else {
      await assert.rejects(p, { code: 'CHECKPOINT_EXPORT_INVALID', message: 'Photoshop 未返回完整的检查点保存回执' }, what);
      assert.equal(t.productData.checkpoints().length, 0, what + ': no index record');
    }
  }
});

test('two generations of one document share a save; another project gets its own; an unchanged canvas saves nothing', async () => {
  const t = setup();
  t.c.setEnabled(true);
  t.tick(300000);
  const a = t.c.beforeGeneration(job);
  const b = t.c.beforeGeneration(job);
  assert.equal(a, b);
  assert.equal(t.c.busy(), true);
  const other = t.c.beforeGeneration({ ...job, cacheProject: 'acct-a__other' });
  assert.equal((await a).created, true);
  assert.equal((await other).created, true);
  assert.equal(t.exports.length, 2);
  assert.equal(t.c.busy(), false);
  t.tick(300000);
  assert.equal((await t.c.beforeGeneration(job)).reason, 'unchanged');
  t.setHistory('2');
  assert.equal((await t.c.beforeGeneration(job)).created, true);
});

test('the capacity rule proposes the oldest checkpoints, takes ties by reference, and purges after consent', async () => {
  let plan = null;
  const t = setup({ deps: { capacityBytes: () => 10 * GIB, confirmCleanup: async (p) => { plan = p; return true; } } });
  let items = [
    { project: 'acct-a__p', runId: 'c-b', cacheRef: 'cache:acct-a__p/c-b/canvas.png', createdAt: '2026-01-01T00:00:00.000Z', sizeBytes: 0.4 * GIB },
    { project: 'acct-a__p', runId: 'c-a', cacheRef: 'cache:acct-a__p/c-a/canvas.png', createdAt: '2026-01-01T00:00:00.000Z', sizeBytes: 0.3 * GIB },
    { project: 'acct-a__p', runId: 'c-new', cacheRef: 'cache:acct-a__p/c-new/canvas.png', createdAt: '2026-03-01T00:00:00.000Z', sizeBytes: 1 },
  ];
  let total = 10.5 * GIB;
  t.cache.checkpointInventory = async () => ({ ok: true, totalBytes: total, skipped: [], items: items.map((i) => ({ ...i })) });
  t.cache.purgeCheckpoint = async ({ runId }) => {
    const gone = items.find((i) => i.runId === runId);
    items = items.filter((i) => i !== gone);
    total -= gone.sizeBytes;
    t.cache.purged.push(runId);
    return { ok: true };
  };
  let wrote = false;
  assert.equal(await t.c.withCacheCapacity(0, async () => { wrote = true; return 'saved'; }), 'saved');
  assert.ok(plan, 'the user was asked');
  assert.deepEqual(plan.items.map((i) => i.runId), ['c-a', 'c-b'], 'ties by cacheRef');
  assert.ok(Math.abs(plan.freedBytes - 0.7 * GIB) < 1);
  assert.equal(plan.allCount, 3);
  assert.deepEqual(t.cache.purged, ['c-a', 'c-b']);
  assert.equal(wrote, true);
});

test('capacity outcomes: declined, blocked after a save, and a failed purge that stops at once', async () => {
  const declined = setup({ deps: { capacityBytes: () => 1000, confirmCleanup: async () => false } });
  declined.cache.extraBytes = 500;
  declined.cache.files.set('acct-a__p/old/checkpoint.json', Buffer.from(JSON.stringify({ cacheRef: 'cache:acct-a__p/old/canvas.png', createdAt: '2026-01-01T00:00:00Z', sizeBytes: 600 })));
  await assert.rejects(declined.c.withCacheCapacity(0, async () => 1), { code: 'CHECKPOINT_CAPACITY_DECLINED' });

  // Within the limit before the save, above it with the new checkpoint, which is the only one.
  const blocked = setup({ deps: { capacityBytes: () => 5000 } });
  blocked.cache.extraBytes = 3000;
  blocked.c.setEnabled(true);
  blocked.tick(300000);
  await assert.rejects(blocked.c.beforeGeneration(job), (e) => e.code === 'CHECKPOINT_CAPACITY_BLOCKED' && e.checkpointSaved === true && /^cache:acct-a__poster\//.test(e.checkpointRef));
  assert.equal(blocked.productData.checkpoints().length, 1, 'the saved checkpoint is indexed');

  const stops = setup({ deps: { capacityBytes: () => 100, confirmCleanup: async () => true } });
  for (const [id, day] of [['c1', '01'], ['c2', '02'], ['c3', '03']]) {
    stops.cache.files.set('acct-a__p/' + id + '/checkpoint.json', Buffer.from(JSON.stringify({ cacheRef: 'cache:acct-a__p/' + id + '/canvas.png', createdAt: '2026-01-' + day + 'T00:00:00Z', sizeBytes: 60 })));
  }
  stops.cache.failPurge.add('c1');
  await assert.rejects(stops.c.withCacheCapacity(0, async () => 1), { code: 'CHECKPOINT_CAPACITY_FAILED', message: '文件被占用' });
  assert.deepEqual(stops.cache.purged, [], 'nothing after the failure was removed');
  // purge-all collects the same failure and goes on.
  const all = await stops.c.purgeAll();
  assert.deepEqual([all.ok, all.removed, all.failed, all.freedBytes, all.errors], [false, 2, 1, 120, ['文件被占用']]);
});

test('an account switch during the export writes the old record, then stops: no index record, nothing for the new account', async () => {
  let t;
  t = setup({ receipt: () => { t.setScope('lumivander.acct-b.checkpoint.runtime'); return receipt(); } });
  t.c.setEnabled(true);
  t.tick(300000);
  await assert.rejects(t.c.beforeGeneration(job), { code: 'CHECKPOINT_ACCOUNT_CHANGED' });
  assert.ok(Array.from(t.cache.files.keys()).some((k) => k.endsWith('/checkpoint.json') && k.startsWith('acct-a__poster/')));
  assert.equal(t.productData.checkpoints().length, 0);
});

test('paths and references: separators, roots and parts that would leave the cache', () => {
  assert.equal(K.cachePath('C:\\Users\\u\\cache\\', 'ns__p', 'checkpoint-1'), 'C:\\Users\\u\\cache\\ns__p\\checkpoint-1\\canvas.png');
  assert.equal(K.cachePath('/c//', 'ns__p', 'cp'), '/c/ns__p/cp/canvas.png');
  for (const [root, project, id, message] of [['relative/dir', 'p', 'c', '检查点缓存根目录不可用'], ['/c', '..', 'c', '检查点缓存目录无效'], ['/c', 'p', 'a\u0001', '检查点缓存目录无效'], ['/c', 'p/q', 'c', '检查点缓存目录无效']]) {
    assert.throws(() => K.cachePath(root, project, id), { code: 'CHECKPOINT_PATH_INVALID', message }, root + ' ' + project + ' ' + id);
  }
  assert.deepEqual(K.parseCacheRef('cache:ns__p/cp-1/canvas.png'), { project: 'ns__p', runId: 'cp-1' });
  for (const bad of ['cache:ns__p/x/cp-1/canvas.png', 'cache:../cp/canvas.png', 'cache:p/../canvas.png', 'file:p/c/canvas.png']) {
    assert.throws(() => K.parseCacheRef(bad), { code: 'CHECKPOINT_PATH_INVALID' }, bad);
  }
});
