// The page stores' one IndexedDB helper on a fake IndexedDB: every store still finds the
// records a database of its old layout holds, an account change stops an old store's writes,
// open failures, all-or-nothing transactions and how a failed request ends its transaction.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { IDBFactory } from 'fake-indexeddb';

const require = createRequire(import.meta.url);
const events = new EventTarget();
Object.assign(globalThis, { addEventListener: events.addEventListener.bind(events), removeEventListener: events.removeEventListener.bind(events), dispatchEvent: events.dispatchEvent.bind(events) });
const Db = require('../../ui-pure/kit/account-db.js');
const switchAccount = () => events.dispatchEvent(new Event('lumivander:storage-context'));

// Writes a database the way the stores laid theirs out before they shared the helper:
// `stores` maps each object store to its creation options and its [key, value] records
// (key null for in-line keys).
function writeOld(idb, name, stores) {
  return new Promise((resolve, reject) => {
    const req = idb.open(name, 1);
    req.onupgradeneeded = () => { for (const [s, [how]] of Object.entries(stores)) req.result.createObjectStore(s, how || undefined); };
    req.onsuccess = () => {
      const d = req.result;
      const t = d.transaction(Object.keys(stores), 'readwrite');
      for (const [s, [, rows]] of Object.entries(stores)) for (const [k, v] of rows) { if (k === null) t.objectStore(s).put(v); else t.objectStore(s).put(v, k); }
      t.oncomplete = () => { d.close(); resolve(); };
      t.onabort = () => reject(t.error);
    };
    req.onerror = () => reject(req.error);
  });
}

const namer = { dbName: (n) => 'lumivander.a-old~d-pc~p-default.' + n };
const blob = (text) => new Blob([text], { type: 'image/png' });
const readBlob = async (b) => Buffer.from(await b.arrayBuffer()).toString();
const storeOf = (file) => require('../../ui-pure/' + file);

// Each row: the store, the database name and layout its old code wrote, how to open the store
// now, and what reading it must give back.
const OLD_LAYOUTS = [
  ['colour tools', 'lumivander.a-old~d-pc~p-default.color-tools.v1',
    { state: [null, [['current', { prompt: 'old session', a: { id: 'z1' }, runs: [] }]]], assets: [null, [['z1', { full: 'F', thumb: 'T', width: 3, height: 2, type: 'image/png' }]]] },
    (idb) => storeOf('color/color-tools-store.js').create({ indexedDB: idb, storage: namer }),
    async (s) => [(await s.load()).prompt, (await s.asset('z1')).width]],
  ['batch queue', 'lumivander.a-old~d-pc~p-default.batch-queue.v1',
    { state: [null, [['current', [{ id: 'item-1', assets: { input: 'a1' } }]]]], assets: [null, [['a1', { full: 'F', thumb: 'T', width: 5, height: 4, mime: 'image/png' }]]] },
    (idb) => storeOf('workflows/batch-queue-store.js').create({ indexedDB: idb, storage: namer }),
    async (s) => [(await s.load())[0].id, (await s.asset('a1')).height]],
  ['creative tools', 'lumivander.a-old~d-pc~p-default.creative-tools.v1',
    { state: [null, [['current', { name: 'old project' }], ['preset:p1', ['x1']]]], assets: [null, [['x1', { width: 1, height: 1 }]]] },
    (idb) => storeOf('creative/creative-tools-store.js').create({ indexedDB: idb, storage: namer }),
    async (s) => [(await s.load()).name, await s.read('preset:p1'), await s.assetIds()]],
  ['camera and light', 'lumivander.a-old~d-pc~p-default.camera-light.v1',
    { state: [null, [['current', { config: { mode: 'split' } }]]], assets: [null, [['light-1', blob('pixels')]]] },
    (idb) => storeOf('creative/camera-light-store.js').create({ indexedDB: idb, storage: namer }),
    async (s) => [(await s.load()).config.mode, await readBlob(await s.asset('light-1')), (await s.usage()).count]],
  ['region workbench', 'lumivander.a-old~d-pc~p-default.regions.v1',
    { runs: [{ keyPath: 'id' }, [[null, { id: 'run-1', mode: 'stitch', updatedAt: 5, regions: [] }]]], assets: [{ keyPath: 'id' }, [[null, { id: 'region-asset-1', width: 8, height: 6, full: blob('r') }]]] },
    (idb) => storeOf('creative/region-workbench-store.js').create('lumivander.a-old~d-pc~p-default.regions.v1', { indexedDB: idb }),
    async (s) => [(await s.list()).map((r) => r.id), (await s.asset('region-asset-1')).width]],
  ['canvas boards', 'lumivander.a-old~d-pc~p-default.canvas.v1',
    { boards: [{ keyPath: 'id' }, [[null, { id: 'board-1', name: '旧画板', graph: { nodes: [], links: [] }, createdAt: 1, updatedAt: 2 }]]], assets: [{ keyPath: 'id' }, []] },
    (idb) => storeOf('creative/canvas-store.js').create({ indexedDB: idb, storage: namer }),
    async (s) => [(await s.list()).map((b) => b.name), (await s.load('board-1')).id]],
  ['workflow log', 'lumivander.a-old~d-pc~p-default.workflow-log',
    { events: [{ keyPath: 'seq', autoIncrement: true }, [[null, { v: 1, t: 9, type: 'task-end' }]]], presets: [null, [['p1#abc', { title: '修脸' }]]] },
    (idb) => storeOf('agent/workflow-log.js').K4WorkflowLogCore.indexedStore('lumivander.a-old~d-pc~p-default.workflow-log', idb),
    async (s) => [(await s.all()).map((e) => [e.seq, e.type]), await s.presets(['p1#abc'])]],
];
const EXPECTED = {
  'colour tools': ['old session', 3],
  'batch queue': ['item-1', 4],
  'creative tools': ['old project', ['x1'], ['x1']],
  'camera and light': ['split', 'pixels', 1],
  'region workbench': [['run-1'], 8],
  'canvas boards': [['旧画板'], 'board-1'],
  'workflow log': [[[1, 'task-end']], { 'p1#abc': { title: '修脸' } }],
};

// The object stores of a database as [name, keyPath, autoIncrement].
function layoutOf(idb, name) {
  return new Promise((resolve, reject) => {
    const req = idb.open(name);
    req.onsuccess = () => {
      const d = req.result;
      const names = [...d.objectStoreNames];
      const t = d.transaction(names, 'readonly');
      const out = names.map((n) => { const s = t.objectStore(n); return [n, s.keyPath, s.autoIncrement]; });
      d.close();
      resolve(out);
    };
    req.onerror = () => reject(req.error);
  });
}
const layoutWanted = (layout) => Object.entries(layout).map(([n, [how]]) => [n, (how && how.keyPath) || null, !!(how && how.autoIncrement)]).sort();

test('every store reads a database its old code wrote, and makes a new one of the same layout', async () => {
  for (const [label, name, layout, create, read] of OLD_LAYOUTS) {
    const idb = new IDBFactory();
    await writeOld(idb, name, layout);
    const store = create(idb);
    assert.deepEqual(await read(store), EXPECTED[label], label + ': the records stored before the update are not found');
    if (store.close) store.close();
    const names = (await idb.databases()).map((d) => [d.name, d.version]);
    assert.deepEqual(names, [[name, 1]], label + ': the store opened another database or version');
    // A first start makes the database the old code made.
    const empty = new IDBFactory();
    const made = create(empty);
    await read(made).catch(() => {});
    if (made.close) made.close();
    assert.deepEqual((await empty.databases()).map((d) => [d.name, d.version]), [[name, 1]], label);
    assert.deepEqual((await layoutOf(empty, name)).sort(), layoutWanted(layout), label + ': a new database has other object stores or keys');
  }
});

const failure = (m, extra) => Object.assign(new Error(m), { code: 'TEST_STORE_FAILED' }, extra || {});
const TEXT = { switched: '账号已切换', aborted: '保存中断', open: '打不开' };
const openDb = (o) => Db.open(Object.assign({ name: 'lumivander.test.' + Math.random(), indexedDB: new IDBFactory(), stores: { state: null }, fail: failure, text: TEXT }, o));
const put = (db, key, value) => db.tx(['state'], 'readwrite', (ctx) => { ctx.store('state').put(value, key); ctx.result = true; });
const get = (db, key) => db.tx(['state'], 'readonly', (ctx) => ctx.get('state', key));
const rejectsWith = (message, extra) => (e) => e.message === message && e.code === (extra && extra.code || 'TEST_STORE_FAILED');

test('an account change aborts the open transaction and refuses every later call; a store not bound to the account carries on', async () => {
  const idb = new IDBFactory();
  const db = openDb({ indexedDB: idb, name: 'lumivander.test.shared' });
  const free = openDb({ account: false });
  await put(db, 'k', 'before');
  // A write whose cursor is still walking when the account changes must not land.
  const walking = db.tx(['state'], 'readwrite', (ctx) => {
    const s = ctx.store('state');
    s.put('old account', 'k');
    const c = s.openCursor();
    c.onsuccess = () => { if (c.result) { switchAccount(); c.result.continue(); } };
  });
  await assert.rejects(walking, rejectsWith(TEXT.switched));
  const after = openDb({ indexedDB: idb, name: 'lumivander.test.shared' });
  assert.equal(await get(after, 'k'), 'before', 'the old account\'s write landed after the switch');
  after.close();
  assert.throws(() => db.check(), rejectsWith(TEXT.switched));
  await assert.rejects(put(db, 'k', 'late'), rejectsWith(TEXT.switched));
  assert.equal(db.stale(), true);
  await put(free, 'k', 'still mine');
  assert.equal(await get(free, 'k'), 'still mine');
  free.close();
  // The account-changed error can be the store's own.
  const own = openDb({ switched: () => failure('换账号了', { code: 'OWN_SWITCHED' }) });
  switchAccount();
  await assert.rejects(get(own, 'k'), rejectsWith('换账号了', { code: 'OWN_SWITCHED' }));
  own.close();
  const fresh = openDb();
  await put(fresh, 'k', 'new account');
  assert.equal(await get(fresh, 'k'), 'new account');
  fresh.close();
  await assert.rejects(get(fresh, 'k'), rejectsWith(TEXT.switched), 'a closed store refuses');
});

test('a database that cannot be opened: the store\'s text or IndexedDB\'s own, kept or tried again', async () => {
  const refusing = (how) => {
    let calls = 0;
    const real = new IDBFactory();
    return {
      get calls() { return calls; },
      open(name, version) {
        calls++;
        if (calls > 1) return real.open(name, version);
        if (how === 'throw') throw new TypeError('open threw');
        const req = {};
        setTimeout(() => { req.error = new DOMException('disk gone', 'UnknownError'); req.onerror(); });
        return req;
      },
    };
  };
  for (const [how, options, message, reopened] of [
    ['throw', {}, TEXT.open, false],
    ['error', {}, TEXT.open, false],
    ['error', { cause: true }, 'disk gone', false],
    ['error', { retry: true }, TEXT.open, true],
    ['throw', { retry: true, text: { aborted: '保存中断' } }, '保存中断', true],
  ]) {
    const idb = refusing(how);
    const db = openDb(Object.assign({ indexedDB: idb }, options));
    await assert.rejects(get(db, 'k'), rejectsWith(message), how + ' ' + JSON.stringify(options));
    if (reopened) assert.equal(await put(db, 'k', 1), true, 'the next call opens again');
    else await assert.rejects(get(db, 'k'), rejectsWith(message), 'a kept failure answers the same');
    assert.equal(idb.calls, reopened ? 2 : 1);
    db.close();
  }
});

test('a transaction is all or nothing: abort with the store\'s words, a throw, a failed promise', async () => {
  const db = openDb();
  await put(db, 'keep', 'v0');
  const writesThen = (ending) => db.tx(['state'], 'readwrite', (ctx) => { ctx.store('state').put('lost', 'keep'); return ending(ctx); });
  for (const [label, ending, check] of [
    ['abort with a message', (ctx) => { ctx.abort('满了', { storageFull: true }); }, (e) => e.message === '满了' && e.storageFull === true && e.code === 'TEST_STORE_FAILED'],
    ['abort with an error', (ctx) => { ctx.abort(failure('自己的错', { code: 'OWN' })); }, (e) => e.message === '自己的错' && e.code === 'OWN'],
    ['a throw without a code', () => { throw new TypeError('bug'); }, rejectsWith(TEXT.aborted)],
    ['a throw with a code', () => { throw failure('带码', { code: 'CODED' }); }, (e) => e.code === 'CODED'],
    ['a failed promise', async () => { throw failure('异步失败'); }, rejectsWith('异步失败')],
  ]) {
    await assert.rejects(writesThen(ending), check, label);
    assert.equal(await get(db, 'keep'), 'v0', label + ': a write of the failed transaction landed');
  }
  // What the work returns, or its promise resolves to, is the result; `failure` names the texts of one call.
  assert.equal(await db.tx(['state'], 'readonly', () => 'plain'), 'plain');
  assert.equal(await db.tx(['state'], 'readonly', async (ctx) => (await ctx.all('state')).length), 1);
  await assert.rejects(db.tx(['state'], 'readwrite', () => { throw new TypeError('bug'); }, '统计失败'), rejectsWith('统计失败'));
  await assert.rejects(db.tx(['missing'], 'readonly', () => {}), rejectsWith(TEXT.aborted), 'an unknown object store');
  db.close();
});

test('an asset store: a put that would pass the cap writes nothing; dropping keeps only the named keys', async () => {
  const db = openDb({ stores: { assets: null } });
  const size = (v) => v.bytes;
  const putAsset = (id, bytes) => db.tx(['assets'], 'readwrite', (ctx) => Db.putWithin(ctx, 'assets', { record: { bytes }, id, size: bytes, max: 10, sizeOf: size, full: '满了' }));
  for (const [label, id, bytes, outcome] of [['fits', 'a', 4, 'a'], ['fills the cap exactly', 'b', 6, 'b'], ['one byte over', 'c', 1, '满了']]) {
    if (outcome === '满了') await assert.rejects(putAsset(id, bytes), rejectsWith('满了'), label);
    else assert.equal(await putAsset(id, bytes), outcome, label);
  }
  const keys = () => db.tx(['assets'], 'readonly', async (ctx) => (await ctx.all('assets')).map((v) => v.bytes));
  assert.deepEqual(await keys(), [4, 6], 'the refused asset is not stored');
  assert.deepEqual(await db.tx(['assets'], 'readwrite', (ctx) => Db.dropUnkept(ctx, 'assets', new Set(['b', 'x']))), ['a']);
  assert.deepEqual(await keys(), [6]);
  assert.equal(await putAsset('c', 4), 'c', 'room freed by the drop is used again');
  db.close();
});

test('a failed request: left to the transaction by default, or failing it with the store\'s text', async () => {
  for (const [mode, lands, message] of [['ignore', true, null], ['abort', false, '请求失败']]) {
    const db = openDb({ stores: { rows: { keyPath: 'id' } }, requestError: mode, text: Object.assign({ request: '请求失败' }, TEXT) });
    await db.tx(['rows'], 'readwrite', (ctx) => { ctx.store('rows').add({ id: 1, v: 'first' }); });
    const both = db.tx(['rows'], 'readwrite', (ctx) => { ctx.store('rows').add({ id: 2, v: 'second' }); ctx.store('rows').add({ id: 1, v: 'again' }); ctx.result = 'done'; });
    if (lands) assert.equal(await both, 'done');
    else await assert.rejects(both, rejectsWith(message));
    const ids = await db.tx(['rows'], 'readonly', async (ctx) => (await ctx.all('rows')).map((r) => r.id));
    assert.deepEqual(ids, lands ? [1, 2] : [1], mode + ': which writes landed');
    db.close();
  }
});

test('names: the namer\'s per-account name, or the fallback prefix without one', () => {
  assert.equal(Db.dbName('color-tools.v1', namer), 'lumivander.a-old~d-pc~p-default.color-tools.v1');
  assert.equal(Db.dbName('color-tools.v1', null), 'lumivander.color-tools.v1');
  assert.equal(Db.dbName('canvas.v1', {}, 'lumivander.anonymous.'), 'lumivander.anonymous.canvas.v1');
});
