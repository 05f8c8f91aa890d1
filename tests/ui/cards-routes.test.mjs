// Route resolution and opening: the route table, the aliases, and the tool modules that only
// the newest open may start.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, makePage, closeAllPages, tick } from './lib/page.mjs';

afterEach(closeAllPages);
const plain = (v) => JSON.parse(JSON.stringify(v));

// input → route id, card, zone, options
const RESOLVE = [
  [' engines ', 'engines/overview', 'engines', 0, { zone: 'all' }],
  ['engine', 'engines/overview', 'engines', 0, { zone: 'all' }],
  ['engines/dlss', 'engines/dlss', 'engines', 0, { zone: 'dlss' }],
  ['sam2', 'engines/sam2', 'engines', 0, { zone: 'sam2' }],
  // "service" is the account page as the alias table says; the notices page keeps its own id.
  ['service', 'settings/account', 'settings', 0, { section: 'account' }],
  ['settings/service', 'settings/service', 'settings', 0, { section: 'service' }],
  ['layout', 'settings/layout', 'settings', 2, { section: 'layout' }],
  ['tools', 'settings/advanced', 'settings', 0, { section: 'tools' }],
  ['tools/network', 'tools/network', 'debug', 0, { section: 'network' }],
  ['costs', 'records/billing', 'settings', 0, { section: 'billing', highlight: '[data-account-billing]' }],
  ['backup', 'records/backup', 'settings', 3, { section: 'account-backup', highlight: '[data-account-backup]' }],
  ['history', 'records/generation', 'history', 0, {}],
  ['checkpoints', 'records/recovery', 'history', 0, { section: 'checkpoints' }],
  ['projects', 'projects/progress', 'projects', 0, {}],
  ['eagle', 'projects/eagle', 'projects', 3, {}],
  ['\tschedule\n', 'projects/schedule', 'projects', 2, {}],
];

test('resolve: route ids win, then aliases; every answer carries a fresh copy of the options', () => {
  const { window } = makePage({ scripts: ['cards/route-registry.js'] });
  const reg = window.K4RouteRegistry;
  for (const [input, id, card, zone, options] of RESOLVE) {
    const r = reg.resolve(input);
    assert.deepEqual(plain([r.id, r.card, r.zone, r.options]), [id, card, zone, options], JSON.stringify(input));
  }
  const a = reg.resolve('engines');
  a.options.zone = 'changed';
  assert.equal(reg.resolve('engines').options.zone, 'all', 'a caller cannot change the table through an answer');
  assert.equal(Object.keys(reg.routes).length, 43);
  assert.equal(Object.keys(reg.aliases).length, 29);
  for (const target of Object.values(reg.aliases)) assert.ok(reg.routes[target], target);
  assert.deepEqual(plain(reg.surfaces.dialog), { modal: 'confirm', closePolicy: 'explicit' });
  assert.ok(Object.values(reg.routes).every((r) => r.surface === 'card' || r.surface === 'workspace'));
  assert.equal(reg.resolve('tools/scopes').module, 'K4ImageScopes');
  assert.ok(Object.isFrozen(reg) && Object.isFrozen(reg.routes['settings/account'].options));
  for (const bad of ['nowhere', '  ', 'settings/', 'toString']) {
    assert.throws(() => reg.resolve(bad), (e) => e.message === '未知的 K4 路由：' + bad.trim(), bad);
  }
});

test('open: no navigation, cancelled and refused navigations, a missing tool', async () => {
  const { window } = makePage({ scripts: ['cards/route-registry.js'] });
  const reg = window.K4RouteRegistry;
  await assert.rejects(reg.open('settings/account'), { message: 'K4 卡片导航尚未就绪：settings/account' });
  const calls = [];
  let answer = { cancelled: true };
  window.K4CardRoutes = { open: (card, zone, options) => { calls.push([card, zone, options]); return answer; } };
  window.K4NetworkDoctor = { open: () => calls.push('doctor') };
  let r = await reg.open('tools/network', { extra: 1, section: 'override' });
  assert.deepEqual(plain(calls), [['debug', 0, { section: 'override', extra: 1 }]]);
  assert.equal(r.route.id, 'tools/network');
  assert.equal(r.value.cancelled, true);
  answer = Promise.resolve({ ok: false });
  await reg.open('tools/network');
  assert.ok(!calls.includes('doctor'), 'a refused navigation opens no tool');
  answer = { cancelled: false };
  await reg.open('tools/network');
  assert.ok(calls.includes('doctor'));
  await assert.rejects(reg.open('tools/scopes'), { message: 'K4 工具尚未就绪：tools/scopes' });
  r = await reg.open('settings/keys');
  assert.equal(r.value.cancelled, false, 'a route without a module answers the navigation');
});

test('on the real page: tools/network then at once tools/bookmarks opens only the bookmarks', async () => {
  const opened = [];
  const { window, document } = mainPage({ handlers: { debug_log: () => true } });
  // The page's own modules give way to recorders once it has loaded.
  window.K4NetworkDoctor = { open: () => opened.push('network') };
  window.K4BrowserBookmarks = { open: (o) => opened.push('bookmarks:' + o.section) };
  assert.equal(window.K4CardRoutes.openRoute, window.K4RouteRegistry.open, 'the registry installed its open on the card routes');
  const first = window.K4RouteRegistry.open('tools/network');
  const second = window.K4RouteRegistry.open('tools/bookmarks');
  const [a, b] = await Promise.all([first, second]);
  assert.deepEqual(opened, ['bookmarks:bookmarks']);
  assert.equal(a.value.cancelled, true, 'the first navigation was overtaken');
  assert.equal(b.value.cancelled, false);
  assert.equal(document.querySelector('#stack .block-card[data-card="debug"]').dataset.b, String(window.dzCur()));
  assert.ok(document.getElementById('detail').classList.contains('show'), 'the debug card opened its level 3');
  await tick(0);
});

test('error targets lead to the place that fixes the error; big-zone cards go to their host route', async () => {
  const hosts = [];
  const { window } = mainPage({
    handlers: { debug_log: () => true },
  });
  // The engines and settings hosts are the page's own; the recorders take their places once the
  // page has loaded.
  window.enginesRoute = (index, options) => { hosts.push(['engines', index, options]); return { body: null, cancelled: false, engines: true }; };
  window.settingsRoute = (index, options) => { hosts.push(['settings', index, options]); return { body: null, cancelled: false, settings: true }; };
  const routes = window.K4CardRoutes;
  const cases = [
    ['UXP_PATH_UNSAFE', ['settings', 2, { index: 0, section: 'photoshop', highlight: '[data-action="ps"]' }]],
    ['BRIDGE_DISCONNECTED', ['settings', 2, { index: 0, section: 'photoshop', highlight: '[data-action="ps"]' }]],
    ['AI_KEY_MISSING', ['settings', 2, { index: 0, section: 'own', highlight: '[data-setting="provider"]' }]],
    ['ACCOUNT_EXPIRED', ['settings', 2, { index: 0, section: 'account', highlight: '[data-account-email]' }]],
    ['MATTING_FAILED', ['engines', 3, { index: 0, highlight: '[data-engine-status]' }]],
    ['LAYOUT_FAILED', ['settings', 2, { index: 2, section: 'layout' }]],
  ];
  for (const [code, want] of cases) {
    hosts.length = 0;
    const go = routes.errorTarget(code);
    assert.equal(typeof go, 'function', code);
    const answer = await go();
    assert.equal(answer.cancelled, false, code);
    assert.deepEqual(plain(hosts), [want], code);
  }
  for (const code of ['CACHE_RUN_DELETED', '', 'UXP_BRIDGE_OUTDATED']) assert.equal(routes.errorTarget(code), null, code);
  await assert.rejects(routes.open('nosuchcard', 0), { message: '找不到功能主卡：nosuchcard' });
});
