// The account backup's manifest and its transactional restore, on the real preset store and
// fake-indexeddb.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { IDBFactory, IDBObjectStore } from 'fake-indexeddb';
import { closeAllPages, readUi } from './lib/page.mjs';
import { presetPage, readStore } from './lib/preset-page.mjs';

afterEach(() => closeAllPages());
const plain = (v) => JSON.parse(JSON.stringify(v));
const DB = 'lumivander.a-alice~d-local-device~p-default.presets';

function page(factory = new IDBFactory()) {
  const p = presetPage({ factory });
  p.window.eval(readUi('settings/account-backup-store.js'));
  return { ...p, S: p.window.K4AccountBackupStore };
}

test('clean drops keys, tokens, images, histories and data addresses, keeps a binding\'s key', () => {
  const { S } = page();
  const input = {
    apiKey: 'sk-1', API_KEY: 'sk-2', accessToken: 't', sessionToken: 't', myPassword: 'p', llmCredential: 'c', comfyKey: 'k',
    hotkey: 'Ctrl+K', shortcutKey: 'Alt+1', history: [1], refImages: ['x'], Ref_Images: ['y'], backendUrl: 'http://x', cache_dir: '/c',
    thumb: ' data:image/png;base64,AAAA', note: 'plain', n: 3, flag: false, none: null, inf: Infinity,
    _dispUrl: 'blob:x', _hitMap: [1], _order: 2, __proto__x: 1,
    nested: { deep: [{ secret: 's', keep: 1 }, 'DATA:text/plain,x', 'ok'] },
    params: [{ nodeId: '12', input: 'seed', key: 'seed_value', apiKey: 'still-dropped' }, { key: 'not-a-binding' }],
    when: new Date(0),
  };
  const out = plain(S.clean(input));
  assert.deepEqual(out, {
    hotkey: 'Ctrl+K', shortcutKey: 'Alt+1', note: 'plain', n: 3, flag: false, none: null, _order: 2, __proto__x: 1,
    nested: { deep: [{ keep: 1 }, 'ok'] },
    params: [{ nodeId: '12', input: 'seed', key: 'seed_value' }, {}],
  });
  const proto = S.clean(JSON.parse('{"__proto__": {"polluted": 1}, "a": 1}'));
  assert.equal(Object.getPrototypeOf(proto).polluted, undefined);
});

test('the manifest holds presets and silhouette positions, never keys, images or histories', async () => {
  const { P, S } = page();
  await P.init();
  await P.savePreset({ id: 'p_one', title: 'one', content: 'x', comfy: { params: [{ nodeId: '3', input: 'text', key: 'prompt_key' }] }, history: ['a'], cover: 'data:image/png;base64,AA' });
  const m = plain(await S.exportAccount({ theme: 'dark', ajiKey: 'sk-abc', backendUrl: 'http://x' }, { assistantConnection: { url: 'http://llm', llmKey: 'k' } }));
  const json = JSON.stringify(m);
  assert.equal(m.schema, 'lumivander-account-backup');
  assert.equal(m.version, 1);
  assert.deepEqual(m.settings, { theme: 'dark' });
  assert.ok(!/apiKey|"history"|"data:|sk-abc|llmKey/i.test(json), json);
  const one = m.presets.find((p) => p.id === 'p_one');
  assert.equal(one.comfy.params[0].key, 'prompt_key');
  assert.ok(Array.isArray(m.layout.assets));
});

test('without the preset store the manifest is refused rather than sent empty', async () => {
  const { window: w, S } = page();
  delete w.PRESETS;
  await assert.rejects(S.exportAccount({}), (e) => e.code === 'BACKUP_PRESETS_UNAVAILABLE' && e.message === S.TEXT.noPresets);
});

test('a bad manifest fails before anything is written', async () => {
  const { P, S, window: w } = page();
  await P.init();
  await P.savePreset({ id: 'p_local', title: 'local' });
  const cases = [
    [{ schema: 'x', version: 1, presets: [] }, 'BACKUP_VERSION_UNSUPPORTED'],
    [{ schema: 'lumivander-account-backup', version: 2, presets: [] }, 'BACKUP_VERSION_UNSUPPORTED'],
    [{ schema: 'lumivander-account-backup', version: 1, presets: [{ id: 'a' }, { id: 'a' }] }, 'BACKUP_PRESET_ID_INVALID'],
    [{ schema: 'lumivander-account-backup', version: 1, presets: [{ id: ' ' }] }, 'BACKUP_PRESET_ID_INVALID'],
  ];
  for (const [m, code] of cases) await assert.rejects(S.restore(m, {}, {}), (e) => e.code === code, code);
  const meta = await readStore(w, DB, 'meta');
  assert.equal(meta.has('cloud.account.before.v1'), false);
  assert.equal(meta.has('cloud.account.restore.v1'), false);
  assert.ok((await readStore(w, DB, 'presets')).has('p_local'));
});

const manifest = (presets, layout = { canvasAspect: 1.5, assets: [] }) => ({ schema: 'lumivander-account-backup', version: 1, settings: {}, presets, layout });

test('restore, then recover applies the journal once; rollback puts the restore point back', async () => {
  const { P, S, window: w } = page();
  await P.init();
  await P.savePreset({ id: 'p_local', title: 'local' });
  const r = await S.restore(manifest([{ id: 'p_cloud', title: 'cloud' }], { canvasAspect: 30, assets: [{ id: 'gone', x: 1 }] }), { settings: { theme: 'old' } }, { settings: { theme: 'new' } });
  assert.equal(r.presets, 1);
  assert.deepEqual([...r.missingAssets], ['gone']);
  let presets = await readStore(w, DB, 'presets');
  assert.deepEqual([...presets.keys()], ['p_cloud']);
  const applied = [];
  assert.equal(await S.recover({ applySettings: (v) => applied.push(plain(v)) }, null, r.restoreId), true);
  assert.deepEqual(applied, [{ theme: 'new' }]);
  assert.equal(await S.recover({ applySettings: (v) => applied.push(v) }), false, 'the journal is gone');
  assert.equal(P.presetById('p_cloud').title, 'cloud', 'the store reloaded');

  const back = plain(await S.rollback(null, r.restoreId));
  assert.deepEqual(back, { settings: { theme: 'old' } });
  await S.recover({ applySettings: (v) => applied.push(plain(v)) });
  presets = await readStore(w, DB, 'presets');
  assert.ok(presets.has('p_local') && !presets.has('p_cloud'));
  assert.deepEqual(applied.at(-1), { theme: 'old' });
  await assert.rejects(S.rollback(null, 'other-id'), (e) => e.code === 'BACKUP_LOCAL_SNAPSHOT_CHANGED');
});

test('a restore cut short after its transaction is finished by the next page', async () => {
  const factory = new IDBFactory();
  const first = page(factory);
  await first.P.init();
  await first.S.restore(manifest([{ id: 'p_cloud', title: 'cloud' }]), { settings: {} }, { settings: { theme: 'restored' } });
  first.window.close();
  const second = page(factory);
  const applied = [];
  assert.equal(await second.S.recover({ applySettings: (v) => applied.push(plain(v)) }), true);
  assert.deepEqual(applied, [{ theme: 'restored' }]);
  assert.equal((await readStore(second.window, DB, 'meta')).has('cloud.account.restore.v1'), false);
});

test('a write failing inside the restore transaction leaves the old presets and no journal', async () => {
  const { P, S, window: w } = page();
  await P.init();
  await P.savePreset({ id: 'p_local', title: 'local' });
  const original = IDBObjectStore.prototype.put;
  let n = 0;
  IDBObjectStore.prototype.put = function (...a) { if (++n === 4) throw new Error('disk full'); return original.apply(this, a); };
  try {
    await assert.rejects(S.restore(manifest([{ id: 'a' }, { id: 'b' }, { id: 'c' }]), {}, {}));
  } finally { IDBObjectStore.prototype.put = original; }
  assert.ok((await readStore(w, DB, 'presets')).has('p_local'));
  assert.equal((await readStore(w, DB, 'meta')).has('cloud.account.restore.v1'), false);
});
