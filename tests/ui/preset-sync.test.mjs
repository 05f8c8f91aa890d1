// The preset store's merges from outside on fake-indexeddb: the cloud library and the
// official presets (kept edits, deletions that stay deleted, withdrawn items, claims, option
// fallback), whole-transaction writes that leave database, mirror and cursors alone on
// failure, the one-shot de-duplication and its undo, and the previous-generation import with
// its report, lenient references, rollback and account guard.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { IDBObjectStore } from 'fake-indexeddb';
import { closeAllPages } from './lib/page.mjs';
import { presetPage, readStore, pngBase64 } from './lib/preset-page.mjs';

afterEach(() => closeAllPages());
const plain = (v) => JSON.parse(JSON.stringify(v));
const eq = (actual, expected, message) => assert.deepEqual(plain(actual), expected, message);
const DB = 'lumivander.a-alice~d-local-device~p-default.presets';
const BOB = 'lumivander.a-bob~d-local-device~p-default.presets';

function failNthPut(n) {
  const original = IDBObjectStore.prototype.put;
  let count = 0;
  IDBObjectStore.prototype.put = function (...args) {
    if (++count === n) throw new Error('disk full');
    return original.apply(this, args);
  };
  return () => { IDBObjectStore.prototype.put = original; };
}
async function started(options) {
  const page = presetPage(Object.assign({ sync: true }, options));
  await page.P.init();
  return page;
}
// A cloud library item as the service sends it: the hash is the client's content hash.
async function libItem(w, id, title, content, extra) {
  return Object.assign({ id, title, content, contentHash: await w.K3Migration.contentHash({ title, content }), version: 1 }, extra || {});
}
const canvasOf = async (w) => (await readStore(w, DB, 'meta')).get('canvas.v1') || {};

test('cloud library: added, claimed with its " V2" gone, kept yours, deleted stays away unless forced, withdrawn stops following', async () => {
  const { P, window: w } = await started();
  await P.savePreset({ id: 'k3a', title: '磨皮 V2', k3OriginalTitle: '磨皮', content: 'smooth skin', source: 'k3', importedAt: '2024-01-01T00:00:00.000Z', _isFactory: true });
  const first = [await libItem(w, 'n1', '新的', 'fresh'), await libItem(w, 'c1', '磨皮', 'smooth  skin'), await libItem(w, 'd1', '删掉的', 'gone'), await libItem(w, 'f1', '跟随', 'v1')];
  eq(await P.syncCloudLibrary({ items: first, cursor: 'cur-1' }), { added: 3, updated: 0, claimed: 1, keptYours: 0, skippedDeleted: 0, withdrawn: 0, total: 4, changed: 4 });
  const claimed = P.presetById('k3a');
  eq([claimed.title, claimed.cloudPresetId, '_isFactory' in claimed, claimed.k3Factory], ['磨皮', 'c1', false, true]);
  eq([P.presetById('cloudlib-n1').title, P.presetById('cloudlib-n1').source], ['新的', 'cloud-library']);
  assert.equal(P.cloudLibraryCursor(), 'cur-1');
  assert.equal(P.cloudLibraryCount(), 4);

  await P.savePreset(Object.assign({}, P.presetById('cloudlib-n1'), { content: 'my own words' }));
  await P.deletePreset('cloudlib-d1');
  const second = [await libItem(w, 'n1', '新的', 'fresh v2', { version: 2 }), await libItem(w, 'd1', '删掉的', 'gone'), await libItem(w, 'f1', '跟随', 'v2', { version: 2 })];
  const r2 = await P.syncCloudLibrary({ items: second });
  eq([r2.keptYours, r2.skippedDeleted, r2.updated, r2.added], [1, 1, 1, 0]);
  assert.equal(P.presetById('cloudlib-n1').content, 'my own words');
  assert.equal(P.presetById('cloudlib-f1').content, 'v2');
  assert.equal(P.presetById('cloudlib-d1'), null);
  assert.equal(P.cloudLibraryCursor(), 'cur-1', 'a bundle without cursor keeps the stored one');
  // Kept at every later sync.
  eq((await P.syncCloudLibrary({ items: second.slice(0, 1) })).keptYours, 1);

  const r3 = await P.syncCloudLibrary({ items: [Object.assign(await libItem(w, 'd1', '删掉的', 'gone'), { force: true }), await libItem(w, 'f1', '跟随', 'v2', { status: 'withdrawn' })] });
  eq([r3.added, r3.withdrawn], [1, 1]);
  const f1 = P.presetById('cloudlib-f1');
  eq(['cloudPresetId' in f1, typeof f1.cloudWithdrawnAt, f1.content], [false, 'string', 'v2']);
  const r4 = await P.syncCloudLibrary({ items: [await libItem(w, 'f1', '跟随', 'v3', { version: 3 })] });
  eq([r4.updated, r4.skippedDeleted, P.presetById('cloudlib-f1').content], [0, 1, 'v2'], 'a withdrawn preset no longer follows');
  const stored = await canvasOf(w);
  eq([stored.cloudLibraryCursor, stored.cloudLibrarySeen.sort()], ['cur-1', ['c1', 'd1', 'f1', 'n1']]);
  await assert.rejects((async () => { delete w.K3Migration; return P.syncCloudLibrary({ items: [] }); })(), { code: 'CLOUD_LIBRARY_UNAVAILABLE', message: '去重规则没加载（k3-migration）' });
});

test('official presets: edits kept, deletions stay away after the trash is emptied, a vanished option falls back', async () => {
  const { P } = await started();
  const binding = (options) => ({ key: 'model', nodeId: '4', input: 'ckpt', selectable: true, options, default: 'base' });
  const bundle = (hash, o1, o2, options) => ({
    hash, items: [
      { id: 'o1', title: '官方一', content: o1, parameterBindings: [binding(options)], platformPresetId: 'tpl-1' },
      { id: 'o2', title: '官方二', content: o2 },
      { id: '', title: 'no id' }, { id: 'o3' },
    ],
  });
  eq(await P.syncOfficialPresets(bundle('h1', 'one', 'two', ['base', 'xl'])), { added: 2, updated: 0, total: 2 });
  eq(await P.syncOfficialPresets(bundle('h1', 'one', 'two', ['base', 'xl'])), { skipped: true, unchanged: true, added: 0, updated: 0 });
  await P.savePreset(Object.assign({}, P.presetById('cloud-o1'), { content: 'mine', parameters: { model: 'xl' } }));
  const r = await P.syncOfficialPresets(bundle('h2', 'one v2', 'two v2', ['base']));
  eq(r, { added: 0, updated: 2, total: 2 });
  const o1 = P.presetById('cloud-o1');
  eq([o1.content, o1.cloudOfficialContent, o1.parameters.model, o1.parameterBindings[0].options], ['mine', 'one v2', 'base', ['base']]);
  eq([P.presetById('cloud-o2').content, P.presetById('cloud-o2').title], ['two v2', '官方二']);
  await P.applyPresetEdits({ deletes: [{ id: 'cloud-o2' }] });
  await P.applyPresetEdits({ purges: ['cloud-o2'] });
  eq((await P.loadTrash()).length, 0);
  eq(await P.syncOfficialPresets(bundle('h3', 'one v2', 'two v3', ['base'])), { added: 0, updated: 0, total: 2 });
  assert.equal(P.presetById('cloud-o2'), null, 'a deleted official preset never comes back');
});

test('a failed merge write leaves database, mirror and cursors as they were', async (t) => {
  const { P, window: w } = await started();
  const items = [await libItem(w, 'a', 'a', 'a'), await libItem(w, 'b', 'b', 'b'), await libItem(w, 'c', 'c', 'c')];
  await P.syncCloudLibrary({ items: items.slice(0, 1), cursor: 'before' });
  const snapshot = async () => JSON.stringify({ db: [...(await readStore(w, DB, 'presets')).keys()].sort(), canvas: await canvasOf(w), mem: P.presets().map((p) => p.id).sort(), cursor: P.cloudLibraryCursor() });
  const before = await snapshot();
  for (const [name, run, n] of [
    ['library', () => P.syncCloudLibrary({ items, cursor: 'after' }), 2],
    ['library meta', () => P.syncCloudLibrary({ items, cursor: 'after' }), 3],
    ['official', () => P.syncOfficialPresets({ hash: 'h', items: [{ id: 'x', title: 'x' }, { id: 'y', title: 'y' }] }), 3],
  ]) {
    await t.test(name, async () => {
      const restore = failNthPut(n);
      try { await assert.rejects(run(), { message: '云端预设没写进去' }); } finally { restore(); }
      assert.equal(await snapshot(), before);
    });
  }
});

test('de-duplication runs once per account, a failed write changes nothing, an undo is not redone', async () => {
  const first = await started();
  const { P, window: w } = first;
  await P.savePreset({ id: 'a', title: '祛斑', content: 'spots', createdAt: '2024-01-01' });
  await P.savePreset({ id: 'b', title: '祛斑', content: ' spots', starred: true, createdAt: '2024-02-01' });
  await P.savePreset({ id: 'm1', title: '抠像', kind: 'matting', content: '{}' });
  await P.savePreset({ id: 'm2', title: '抠像', kind: 'matting', content: '{}' });
  const ids = async () => [...(await readStore(w, DB, 'presets')).keys()].filter((k) => ['a', 'b', 'm1', 'm2'].includes(k)).sort();
  const restore = failNthPut(1);
  try { await assert.rejects(P.dedupe(), { message: '预设去重没写进去，原样保留', code: 'PRESET_SAVE_FAILED' }); } finally { restore(); }
  eq(await ids(), ['a', 'b', 'm1', 'm2']);
  assert.ok(P.presetById('a') && P.presetById('b'));

  // The next start merges them.
  const second = presetPage({ sync: true, factory: first.factory });
  const r = await second.P.init();
  eq([r.dedupe.groups, r.dedupe.removed], [1, 1]);
  eq(await ids(), ['b', 'm1', 'm2']);
  assert.equal(second.P.presetById('b').starred, true);
  eq(plain(second.P.dedupeReport()).items, [{ keep: '祛斑', keptId: 'b', dropped: ['祛斑'] }]);
  const trash = await second.P.loadTrash();
  eq([trash[0].preset.id, trash[0].reason], ['a', 'dedup']);
  // Undo brings the copy back and keeps the report, so the third start leaves them alone.
  const countBefore = (await readStore(w, DB, 'presets')).size;
  eq(await second.P.undoDedupe(), { restored: countBefore + 1 });
  const meta = await readStore(w, DB, 'meta');
  assert.equal(typeof meta.get('presetDedup.v1').undoneAt, 'string');
  assert.equal(meta.has('presetDedup.snapshot.v1'), false);
  await assert.rejects(second.P.undoDedupe(), { code: 'PRESET_DEDUP_NO_SNAPSHOT', message: '没有可恢复的去重快照' });
  const third = presetPage({ sync: true, factory: first.factory });
  const r3 = await third.P.init();
  assert.equal(r3.dedupe.alreadyDone, true);
  eq(await ids(), ['a', 'b', 'm1', 'm2']);
});

test('an undo after later edits is refused whole', async () => {
  const first = await started();
  await first.P.savePreset({ id: 'a', title: 't', content: 'c' });
  await first.P.savePreset({ id: 'b', title: 't', content: 'c' });
  const second = presetPage({ sync: true, factory: first.factory });
  await second.P.init();
  await second.P.savePreset({ id: 'new', title: 'later', content: 'x' });
  await assert.rejects(second.P.undoDedupe(), { code: 'PRESET_DEDUP_HAS_NEW_CHANGES', message: '去重之后预设又改过，不能整次恢复' });
});

// The previous generation's folders as the shell's preset-file interface reports them.
function k3Shell(w, folders) {
  w.uiwin = {
    presetfs: {
      findK3: async () => Object.keys(folders).map((path) => ({ path, kind: /forge/.test(path) ? 'forge' : 'prompt' })),
      scanDir: async (dir) => { const f = folders[dir]; if (f instanceof Error) throw f; return f; },
    },
  };
}
const k3File = (name, payload) => ({ name, text: JSON.stringify(payload) });

test('previous-generation import: report, lenient references, a second import keeps the first snapshot, rollback and its refusals', async () => {
  const { P, window: w } = await started();
  await P.savePreset({ id: 'own', title: '我的', content: 'own' });
  k3Shell(w, {
    '/k3/PluginData/presets': [
      k3File('a.json', { id: 'ka', title: '美白', content: 'white', refImages: [{ name: '好图', imageBase64: pngBase64(3, 3) }, { name: '坏图', imageBase64: 'AAAA' }] }),
      k3File('b.json', { id: 'kb', title: '我的', content: 'k3 text', _isFactory: true }),
      { name: 'bad.json', text: '{oops' },
    ],
    '/k3/PluginData/forge_presets': [k3File('f.json', { title: 'forge one', positivePrompt: 'girl', steps: 20 })],
    '/k3/unreadable': new Error('Permission denied'),
  });
  const scan = await P.scanK3();
  eq([scan.ok, scan.raw, scan.bad, scan.unique, scan.forgeCount, scan.userCount, scan.directoryErrors], [true, 4, 1, 3, 1, 2, [{ path: '/k3/unreadable', error: 'Permission denied' }]]);
  await assert.rejects(P.importK3Manifest(scan.manifest, {}), { code: 'K3_MIGRATION_CONFIRMATION_REQUIRED' });
  const before = P.presets().map((p) => p.id).sort();
  const rep = await P.importK3Manifest(scan.manifest, { confirm: true });
  eq([rep.status, rep.counts], ['applied', { added: 3, skipped: 1, forgeReview: 1, refSkipped: 1 }]);
  eq(plain(rep.refSkipped).map((e) => [e.title, e.skipped.map((s) => s.name)]), [['美白', ['坏图']]]);
  assert.ok(!('item' in rep.records[0]), 'the report keeps identity and outcome only');
  const white = P.presets().find((p) => p.title === '美白');
  eq([white.refImages.length, white.source, white.k3Factory], [1, 'k3', false]);
  eq([P.presets().find((p) => p.legacyId === undefined && p.id === 'kb').title, P.isMigrated()], ['我的 V2', true]);
  const latest = await P.latestK3Migration();
  eq([latest.id, latest.snapshot.map((p) => p.id).sort()], [rep.id, before]);

  const again = await P.importK3Manifest((await P.scanK3()).manifest, { confirm: true });
  eq([again.status, again.counts.added], ['unchanged', 0]);
  eq([(await P.latestK3Migration()).id, (await P.k3MigrationReport()).id], [rep.id, again.id], 'the first snapshot stays');

  await assert.rejects(P.rollbackK3Migration(rep.id, {}), { code: 'K3_MIGRATION_ROLLBACK_CONFIRMATION_REQUIRED' });
  await assert.rejects(P.rollbackK3Migration('k3mig_other', { confirm: true }), { code: 'K3_MIGRATION_SNAPSHOT_NOT_FOUND' });
  await P.savePreset(Object.assign({}, white, { content: 'edited after' }));
  await assert.rejects(P.rollbackK3Migration(rep.id, { confirm: true }), (e) => e.code === 'K3_MIGRATION_ROLLBACK_HAS_NEW_CHANGES' && /ROLLBACK_HAS_NEW_CHANGES/.test(e.message));
  await P.savePreset(white);
  const back = await P.rollbackK3Migration(rep.id, { confirm: true });
  eq([back.status, back.restoredCount], ['rolled_back', before.length]);
  eq(P.presets().map((p) => p.id).sort(), before);
  eq([...(await readStore(w, DB, 'presets')).keys()].sort(), before);
  assert.equal(P.isMigrated(), false);
  await assert.rejects(P.rollbackK3Migration(rep.id, { confirm: true }), { code: 'K3_MIGRATION_ALREADY_ROLLED_BACK' });
  eq(await P.scanK3().then(() => 'ok'), 'ok');
  delete w.uiwin;
  eq(plain(await P.scanK3()), { ok: false, error: '当前壳没有提供文件接口', dirs: [], items: [] });
});

test('the import under an account switch: before the commit nothing lands, after it the mirror is left alone', async () => {
  const { P, window: w, gate } = await started();
  const manifest = w.K3Migration.manifestFromFiles([k3File('r.json', { id: 'kr', title: 'with ref', content: 'c', refImages: [{ imageBase64: pngBase64(4, 4) }] })], '/k3/presets');
  let release;
  gate.hold = new Promise((r) => { release = r; });
  const calls = gate.calls;
  const running = P.importK3Manifest(manifest, { confirm: true });
  while (gate.calls === calls) await new Promise((r) => setTimeout(r, 5));
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'bob' });
  release();
  await assert.rejects(running, { code: 'K3_MIGRATION_ACCOUNT_CHANGED' });
  gate.hold = null;
  assert.equal((await readStore(w, DB, 'presets')).has('kr'), false);
  assert.equal((await readStore(w, BOB, 'presets')).has('kr'), false);

  // Bob's import commits; the switch to Carol lands just after.
  await P.init();
  const original = IDBObjectStore.prototype.put;
  IDBObjectStore.prototype.put = function (value, key) {
    const req = original.call(this, value, key);
    if (key === 'k3.migration.report') this.transaction.addEventListener('complete', () => w.LUMIVANDER_STORAGE.setContext({ accountId: 'carol' }));
    return req;
  };
  try {
    const plainManifest = w.K3Migration.manifestFromFiles([k3File('p.json', { id: 'kp', title: 'plain', content: 'p' })], '/k3/presets');
    await assert.rejects(P.importK3Manifest(plainManifest, { confirm: true }), { code: 'K3_MIGRATION_ACCOUNT_CHANGED_AFTER_COMMIT' });
  } finally { IDBObjectStore.prototype.put = original; }
  assert.equal((await readStore(w, BOB, 'presets')).has('kp'), true, 'written into the account it began in');
  assert.equal(P.presetById('kp'), null);
});

test('the start-up unlock makes previous-generation factory prompts the user\'s', async () => {
  const first = presetPage({ sync: true });
  await first.P.savePreset({ id: 'f', title: 'factory', content: 'x', source: 'k3', _isFactory: true });
  await first.P.savePreset({ id: 't', title: 'tool', kind: 'matting', content: '{}', source: 'k3', _isFactory: true });
  const second = presetPage({ sync: true, factory: first.factory });
  const r = await second.P.init();
  assert.equal(r.dedupe.unlocked, 1);
  eq([second.P.presetById('f')._isFactory, second.P.presetById('f').k3Factory, second.P.presetById('t')._isFactory], [false, true, true]);
  assert.equal(second.P.shouldAskK3(), true);
  await second.P.markK3Asked('cancel');
  assert.equal(second.P.shouldAskK3(), false);
  eq((await canvasOf(second.window)).k3AskedWhy, 'cancel');
});

test('previous-generation import: the Forge conversion that follows the import is part of it, so the rollback is not blocked by it', async () => {
  const { P, window: w } = await started({ catalogScript: true });
  const before = P.presets().map((p) => p.id).sort();
  const manifest = w.K3Migration.manifestFromFiles([k3File('f.json', { id: 'kf', title: '锻造', _forgeData: { prompt: 'forge words', steps: 20 } })], '/k3/forge_presets');
  const rep = await P.importK3Manifest(manifest, { confirm: true });
  assert.ok(rep.forgeUpgrade && rep.forgeUpgrade.converted + rep.forgeUpgrade.blocked === 1, 'the catalogue converted the new preset');
  assert.ok(P.presetById('kf').forgeConversion, 'converted after the import');
  const back = await P.rollbackK3Migration(rep.id, { confirm: true });
  eq([back.status, P.presets().map((p) => p.id).sort()], ['rolled_back', before]);
});
