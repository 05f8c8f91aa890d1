import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick } from './lib/page.mjs';
afterEach(closeAllPages);

const NAMES = ['ajiKey', 'momoKey', 'grsKey'];

// A vault behind a stub bridge: entries by "scope:name", every call recorded; `hold` makes
// get answer only when the test releases it.
function setup({ entries = {}, scope = 'a-1~d-x~p-y', failOn = () => false, hold = false, bridge = true } = {}) {
  const p = makePage({ scripts: ['settings/settings-vault.js'] });
  const w = p.window;
  const store = new Map(Object.entries(entries));
  const calls = [];
  const held = [];
  const storage = { ns: scope, namespaceId() { return this.ns; } };
  const answer = (op, result) => (failOn(op, calls.length) ? { ok: false, code: 'SECRET_VAULT_UNAVAILABLE', error: 'SECRET_VAULT_UNAVAILABLE' } : result);
  const secrets = {
    get(name, s) {
      calls.push(['get', name, s]);
      const reply = answer('get', { ok: true, value: store.has(s + ':' + name) ? store.get(s + ':' + name) : null });
      if (!hold) return Promise.resolve(reply);
      return new Promise((resolve) => held.push(() => resolve(reply)));
    },
    set(request) {
      calls.push(['set', request.name, request.scope, request.value]);
      const reply = answer('set', { ok: true });
      if (reply.ok) store.set(request.scope + ':' + request.name, request.value);
      return Promise.resolve(reply);
    },
    remove(name, s) {
      calls.push(['remove', name, s]);
      const reply = answer('remove', { ok: true });
      if (reply.ok) store.delete(s + ':' + name);
      return Promise.resolve(reply);
    },
  };
  w.K4SettingsVault.configure({ secrets: bridge ? secrets : null, storage });
  const settings = new Map(NAMES.map((n) => [n, '']));
  let loadedCalls = 0;
  const client = w.K4SettingsVault.create({
    keys: () => NAMES,
    get: (n) => settings.get(n),
    set: (n, v) => settings.set(n, v),
    onLoaded: () => { loadedCalls += 1; },
  });
  return { w, client, settings, store, calls, held, storage, loaded: () => loadedCalls };
}

test('load fills empty settings from the vault of the current scope and keeps typed values', async () => {
  const v = setup({ entries: { 'a-1~d-x~p-y:ajiKey': 'sk-aji', 'a-1~d-x~p-y:momoKey': 'sk-momo', 'other:grsKey': 'x' } });
  v.settings.set('momoKey', 'typed');
  await v.client.load();
  assert.deepEqual(Object.fromEntries(v.settings), { ajiKey: 'sk-aji', momoKey: 'typed', grsKey: '' });
  assert.deepEqual(v.calls.map((c) => c[2]), ['a-1~d-x~p-y', 'a-1~d-x~p-y', 'a-1~d-x~p-y']);
  assert.equal(v.loaded(), 1);
  assert.ok(NAMES.every((n) => v.client.isLoaded(n)));
});

test('a name edited while its read is under way keeps the edit', async () => {
  const v = setup({ entries: { 'a-1~d-x~p-y:ajiKey': 'sk-aji' }, hold: true });
  const loading = v.client.load();
  await tick();
  v.client.markEdited('ajiKey');
  v.settings.set('ajiKey', 'new');
  v.held.shift()();
  await tick();
  while (v.held.length) { v.held.shift()(); await tick(); }
  await loading;
  assert.equal(v.settings.get('ajiKey'), 'new');
});

test('a load overtaken by an account switch or a clear stops without effect', async () => {
  for (const overtake of ['scope', 'clear']) {
    const v = setup({ entries: { 'a-1~d-x~p-y:momoKey': 'sk-momo' }, hold: true });
    const loading = v.client.load();
    v.held.shift()();
    await tick();
    if (overtake === 'scope') v.storage.ns = 'a-2~d-x~p-y';
    else v.client.clear();
    v.held.shift()();
    await loading;
    assert.equal(v.settings.get('momoKey'), '', overtake);
    assert.equal(v.loaded(), 0, overtake);
    assert.equal(v.calls.length, 2, overtake);
  }
});

test('a vault failure is the one store error; no bridge means a quiet load and a failing save', async () => {
  const v = setup({ failOn: (op) => op === 'get' });
  await assert.rejects(v.client.load(), (e) => e.code === 'SECRET_STORE_UNAVAILABLE' && e.message === '本机安全存储不可用；Key 仅保留在本次会话');
  const rejecting = setup();
  rejecting.w.K4SettingsVault.configure({ secrets: { get: () => Promise.reject('命令 secret_get 不存在') } });
  await assert.rejects(rejecting.client.load(), { code: 'SECRET_STORE_UNAVAILABLE' });

  const none = setup({ bridge: false });
  await none.client.load();
  assert.equal(none.loaded(), 0);
  await assert.rejects(none.client.save('ajiKey', 'x'), { code: 'SECRET_STORE_UNAVAILABLE' });
});

test('writes of one identity run in call order and an empty value removes', async () => {
  let failFirst = true;
  const v = setup({ failOn: (op) => op === 'set' && failFirst && !(failFirst = false) });
  const first = v.client.save('ajiKey', 'one');
  const second = v.client.save('ajiKey', 'two');
  const third = v.client.save('ajiKey', '', 'a-1~d-x~p-y');
  await assert.rejects(first, { code: 'SECRET_STORE_UNAVAILABLE' });
  await second;
  await third;
  assert.deepEqual(v.calls, [
    ['set', 'ajiKey', 'a-1~d-x~p-y', 'one'],
    ['set', 'ajiKey', 'a-1~d-x~p-y', 'two'],
    ['remove', 'ajiKey', 'a-1~d-x~p-y'],
  ]);
  assert.equal(v.store.has('a-1~d-x~p-y:ajiKey'), false);
});

test('saveChanges writes what differs and removes only keys the vault holds', async () => {
  const v = setup({ entries: { 'a-1~d-x~p-y:momoKey': 'sk-momo' } });
  // Nothing loaded or edited, empty values: nothing to do.
  await v.client.saveChanges();
  assert.deepEqual(v.calls, []);

  await v.client.load();
  v.calls.length = 0;
  v.settings.set('ajiKey', 'sk-new');
  v.settings.set('momoKey', '');
  await v.client.saveChanges();
  assert.deepEqual(v.calls, [['set', 'ajiKey', 'a-1~d-x~p-y', 'sk-new'], ['remove', 'momoKey', 'a-1~d-x~p-y']]);
  v.calls.length = 0;
  await v.client.saveChanges();
  assert.deepEqual(v.calls, [], 'unchanged values are not written again');

  const fresh = setup();
  fresh.client.markEdited('grsKey');
  await fresh.client.saveChanges();
  assert.deepEqual(fresh.calls, [], 'an empty edited value with no stored key removes nothing');
});

test('clear empties the secret settings and leaves the vault alone; without a namer the scope is anonymous', async () => {
  const v = setup({ entries: { 'a-1~d-x~p-y:ajiKey': 'sk-aji' } });
  await v.client.load();
  v.calls.length = 0;
  v.client.clear();
  assert.deepEqual([...v.settings.values()], ['', '', '']);
  assert.equal(v.client.isLoaded('ajiKey'), false);
  assert.deepEqual(v.calls, []);
  assert.equal(v.store.get('a-1~d-x~p-y:ajiKey'), 'sk-aji');

  const anon = setup();
  anon.w.K4SettingsVault.configure({ storage: null });
  await anon.client.load();
  assert.deepEqual(anon.calls.map((c) => c[2]), ['anonymous', 'anonymous', 'anonymous']);
});
