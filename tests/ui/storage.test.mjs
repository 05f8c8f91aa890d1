import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage } from './lib/page.mjs';
import { closeAllPages } from './lib/page.mjs';
afterEach(closeAllPages);

const plain = (o) => JSON.parse(JSON.stringify(o));
const load = (opts = {}) => makePage({ scripts: ['kit/storage-namespace.js'], ...opts });

test('names are cleaned by the one rule', () => {
  const { window } = load();
  const S = window.LUMIVANDER_STORAGE;
  const cases = [
    ['a b/c', 'a_b_c'], ['x'.repeat(80), 'x'.repeat(64)], ['x...y', 'x_y'], ['x..y', 'x_y'], ['x.y', 'x.y'],
    ['  ok~-_.  ', 'ok~-_.'], ['修图', '__'], ['😀', '__'], ['', null], ['   ', null],
  ];
  for (const [input, want] of cases) {
    const ctx = S.setContext({ accountId: input });
    assert.equal(ctx.accountId, want ?? 'anonymous', JSON.stringify(input));
  }
  S.setContext({ accountId: 'u1', deviceId: 'd1' });
  assert.equal(S.namespaceId(), 'a-u1~d-d1~p-default');
  assert.equal(S.key('set tings'), 'lumivander.a-u1~d-d1~p-default.set_tings');
  assert.equal(S.key(''), 'lumivander.a-u1~d-d1~p-default.value');
  assert.equal(S.dbName(null), 'lumivander.a-u1~d-d1~p-default.store');
  assert.equal(S.localKey('k4.free-layout.v1'), 'lumivander.local~p-default.k4.free-layout.v1');
  assert.equal(S.localDbName(''), 'lumivander.local~p-default.store');
  assert.equal(S.isSignedInContext(), true);
});

test('cache project names stay readable for ASCII and unique for Chinese names', () => {
  const { window } = load();
  const S = window.LUMIVANDER_STORAGE;
  S.setContext({ accountId: 'u1' });
  const ns = S.namespaceId();
  assert.equal(S.cacheProject('poster-v2.psd'), ns + '__poster-v2.psd');
  assert.match(S.cacheProject('poster v2.psd'), new RegExp('^' + ns.replace(/[.~]/g, '\\$&') + '__poster_v2\\.psd~h[0-9a-z]+$'), 'readable, with the hash of the whole name');
  assert.equal(S.cacheProject(''), ns + '__未命名');
  const a = S.cacheProject('修图'), b = S.cacheProject('海报');
  assert.notEqual(a, b, 'two Chinese names of one length must not share a folder');
  assert.match(a, new RegExp('^' + ns.replace(/[.~]/g, '\\$&') + '__' + '__~u[0-9a-z]+$'));
  assert.equal(S.cacheProject(' 修图 '), a, 'stable for the same (trimmed) name');
  assert.ok(S.ownsCacheProject(a));
  S.setContext({ accountId: 'u2' });
  assert.equal(S.ownsCacheProject(a), false, 'another account does not own it');
  assert.notEqual(S.cacheProject('修图'), a);
});

test('names that differ get folders that differ; a name cleaning leaves as it is keeps its folder', () => {
  const { window } = load();
  const S = window.LUMIVANDER_STORAGE;
  S.setContext({ accountId: 'u1' });
  const ns = S.namespaceId();
  const long = 'x'.repeat(64);
  const groups = [
    ['a b', 'a/b', 'a:b', 'a_b', 'a..b', 'a b '],
    [long + '1', long + '2', long],
    ['修图', '海报', '修图 v2', '修图_v2'],
    [long + '长1', long + '长2'],
  ];
  for (const names of groups) {
    const folders = names.map((n) => S.cacheProject(n));
    // "a b " is "a b" once trimmed: the same document name, the same folder.
    const distinct = new Set(names.map((n) => n.trim()));
    assert.equal(new Set(folders).size, distinct.size, 'names that share a folder: ' + JSON.stringify(names.map((n, i) => [n, folders[i]])));
    for (const f of folders) assert.ok(S.ownsCacheProject(f) && f.length < ns.length + 2 + 64 + 12, f);
  }
  // A caller that made the name safe first says what it was.
  assert.notEqual(S.cacheProject('a_b', 'a/b'), S.cacheProject('a_b', 'a:b'));
  assert.notEqual(S.cacheProject('a_b', 'a/b'), S.cacheProject('a_b'));
  assert.equal(S.cacheProject('a_b', 'a_b'), ns + '__a_b');
  // The folders these names were given before: runs cached under them stay where the names lead.
  const before = [['a_b', ns + '__a_b'], ['poster-v2.psd', ns + '__poster-v2.psd'], [long, ns + '__' + long], ['修图', ns + '____~unjmct9'],
    ['x'.repeat(70) + '长', ns + '__' + long + '~u1neleli'], ['', ns + '__未命名']];
  for (const [name, folder] of before) assert.equal(S.cacheProject(name), folder, JSON.stringify(name));
});

test('context comes from the host record, then the address query, then defaults', () => {
  const { window } = load({
    url: 'http://localhost/ui.html?account=q1&device=qd&profileId=qp',
    before: (w) => { w.__LUMIVANDER_CONTEXT__ = { accountId: 'tutorial', profileId: 'tutorial' }; },
  });
  const S = window.LUMIVANDER_STORAGE;
  assert.deepEqual(plain(S.getContext()), { accountId: 'tutorial', deviceId: 'qd', profileId: 'tutorial', namespaceId: 'a-tutorial~d-qd~p-tutorial' });
  // setContext builds from its argument alone: left-out parts fall back to the query.
  assert.deepEqual(plain(S.setContext({ account: 'me' })), { accountId: 'me', deviceId: 'qd', profileId: 'qp', namespaceId: 'a-me~d-qd~p-qp' });
});

test('a namespace change fires one event with the previous account; no change fires none', () => {
  const { window } = load();
  const S = window.LUMIVANDER_STORAGE;
  const seen = [];
  window.addEventListener('lumivander:storage-context', (e) => seen.push(e.detail));
  S.setContext({ accountId: 'u1', deviceId: 'd', profileId: 'p' });
  S.setContext({ accountId: 'u1', deviceId: 'd', profileId: 'p' });
  S.setContext({ accountId: 'u1', deviceId: 'd', profileId: 'tutorial' });
  S.setContext({ accountId: 'u1' });
  assert.equal(seen.length, 3);
  assert.deepEqual(plain(seen[0]), { accountId: 'u1', deviceId: 'd', profileId: 'p', namespaceId: 'a-u1~d-d~p-p', previousAccountId: 'anonymous' });
  assert.equal(seen[1].profileId, 'tutorial');
  assert.deepEqual([seen[2].deviceId, seen[2].profileId, seen[2].previousAccountId], ['local-device', 'default', 'u1']);
});
