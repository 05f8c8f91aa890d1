// The card registry and the card manager, on the real main page and on a bare page.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, makePage, closeAllPages } from './lib/page.mjs';

afterEach(closeAllPages);

// Values from the page's realm compared by value.
const plain = (v) => JSON.parse(JSON.stringify(v));

const CATALOGUE = ['generation', 'presets', 'settings', 'engines', 'history', 'projects', 'assistant', 'debug', 'feedback', 'community', 'midjourney', 'teach'];

function barePage(extra = []) {
  return makePage({ html: '<!doctype html><html><body><div id="body"></div></body></html>', scripts: ['cards/card-registry.js', 'cards/card-manager.js', ...extra] });
}

test('on the real page the registry knows every card of the catalogue, in stack order', () => {
  const { window, document } = mainPage({ handlers: { debug_log: () => true } });
  const reg = window.K4CardRegistry;
  assert.deepEqual(plain(reg.ids()), CATALOGUE);
  // The registry ids are the skeleton's data-card values at their data-b index.
  for (const c of document.querySelectorAll('#stack > .block-card')) assert.equal(reg.byId()[c.dataset.card].index, Number(c.dataset.b));
  assert.equal(reg.byIndex()[4].id, 'history');
  assert.deepEqual(plain(reg.bigZoneCards().map((c) => c.id)), ['generation', 'settings', 'engines', 'history', 'assistant', 'feedback', 'community', 'midjourney', 'teach']);
  assert.deepEqual(plain(reg.statusSummary()), {
    done: ['history', 'feedback', 'community'],
    partial: ['generation', 'presets', 'settings', 'engines', 'assistant', 'midjourney', 'teach'],
    shell: ['projects', 'debug'],
  });
  assert.equal(reg.byId(), reg.byId(), 'the id map is built once');
  assert.ok(Object.isFrozen(reg) && Object.isFrozen(reg.cards) && Object.isFrozen(reg.cards[5].zones[0]));
  assert.equal(reg.schema, 1);
});

test('hasDetail follows the levels, not the number of zones', () => {
  const { window } = barePage();
  const reg = window.K4CardRegistry;
  const cases = [['settings', false], ['projects', true], ['debug', true], ['presets', true], ['engines', false], ['nope', false], ['toString', false], [undefined, false]];
  for (const [id, want] of cases) assert.equal(reg.hasDetail(id), want, String(id));
  assert.deepEqual(plain(reg.zoneNames('debug')), ['运行诊断', '报错演示', '日志']);
  assert.deepEqual(plain(reg.zoneNames('nope')), []);
  const providers = reg.providersOf('engines');
  providers.push('changed');
  assert.ok(!reg.providersOf('engines').includes('changed'), 'providersOf hands out a copy');
  assert.equal(reg.byId().settings.knownDrift.field, 'zones');
});

test('on the real page audit is clean: the four cards their own modules mount are found by those modules', () => {
  const { window } = mainPage({ handlers: { debug_log: () => true } });
  const report = window.K4CardManager.audit();
  assert.deepEqual(plain(report.problems), [], 'the page reported cards that are there as missing');
  assert.equal(report.ok, true);
  assert.deepEqual(plain(report.cards), CATALOGUE.slice(0, 8));
  assert.equal(window.K4CardManager.size, 8);
});

test('register refuses invalid cards with the listed problems and duplicates by id', () => {
  const { window, logs } = barePage();
  const m = window.K4CardManager;
  const mount = () => {};
  const cases = [
    [{ index: 0, name: 'x', levels: 'main-zone', mount }, ['缺字段 id']],
    [{ id: 'a', index: 0, name: '', levels: 'main-zone' }, ['缺字段 name', '缺字段 mount']],
    [{ id: 'a', index: 0, name: 'x', levels: 'main-zone', mount: 5 }, ['mount 不是函数']],
    [{ id: 'a', index: 0, name: 'x', levels: 'side', mount }, ['levels 取值非法：side（只允许 main-zone / main-bigzone）']],
    [{ id: 'a', index: -1, name: 'x', levels: 'main-zone', mount }, ['index 必须是非负数字：-1']],
    [{ id: 'a', index: '2', name: 'x', levels: 'main-zone', mount }, ['index 必须是非负数字：2']],
  ];
  for (const [card, problems] of cases) {
    logs.length = 0;
    assert.equal(m.register(card), false);
    assert.equal(m.size, 0);
    const warn = logs.find((l) => l.level === 'warn');
    for (const p of problems) assert.ok(warn && warn.text.includes(p), p + ' in ' + (warn && warn.text));
  }
  assert.equal(m.register({ id: 'projects', index: 5, name: '项目', levels: 'main-zone', mount, source: 'x', extra: 1 }), true);
  assert.equal(m.register({ id: 'projects', index: 6, name: '又一个', levels: 'main-zone', mount }), false);
  assert.ok(logs.some((l) => l.level === 'error' && l.text.includes('projects')));
  const stored = m.list()[0];
  assert.ok(Object.isFrozen(stored));
  assert.deepEqual(plain(Object.keys(stored).sort()), ['id', 'index', 'levels', 'mount', 'name', 'source']);
});

test('audit reports index clashes, gaps, strays and a missing registry', () => {
  const mount = () => {};
  {
    const { window } = makePage({ scripts: ['cards/card-manager.js'] });
    assert.deepEqual(plain(window.K4CardManager.audit().problems), ['一张卡都没登记 —— 先确认卡片脚本是不是真的加载了']);
    window.K4CardManager.register({ id: 'generation', index: 0, name: 'g', levels: 'main-bigzone', mount });
    assert.deepEqual(plain(window.K4CardManager.audit().problems), ['K4CardRegistry 没加载 —— 无法跟地图对账（卡片脚本是不是排在 registry 前面了？）']);
  }
  const { window } = barePage();
  const m = window.K4CardManager;
  m.register({ id: 'generation', index: 0, name: 'g', levels: 'main-bigzone', mount });
  m.register({ id: 'presets', index: 0, name: 'p', levels: 'main-zone', mount });
  m.register({ id: 'debug', index: 3, name: 'd', levels: 'main-zone', mount });
  m.register({ id: 'ghost', index: 4, name: 'x', levels: 'main-zone', mount });
  const problems = m.audit().problems;
  assert.ok(problems.includes('index 0 被两张卡占用：generation 和 presets'), problems.join('\n'));
  assert.ok(problems.includes('index 不连续：期望 1，实际 0（presets）'));
  assert.ok(problems.includes('index 不连续：期望 1，实际 3（debug）'));
  assert.ok(!problems.some((p) => p.includes('期望 4')), 'the expected index moves on past a gap');
  assert.ok(problems.includes('登记了 ghost，但地图里没有'));
  assert.ok(problems.includes('地图里有 settings，但没有卡片登记它'));
  // Without its own module, a card its module mounts is missing that module, not a card module.
  assert.ok(problems.includes('地图里有 feedback，但它的模块 K4Feedback 没加载'), problems.join('\n'));
  assert.ok(!problems.includes('地图里有 feedback，但没有卡片登记它'));
});

test('mount renders through the card, the card architecture or an honest note, and contains a throwing renderer', () => {
  const reports = [];
  const { window, document, logs } = makePage({
    html: '<!doctype html><html><body><div id="b"></div></body></html>',
    before: (w) => {
      w.ERR = { report: (code, o) => { reports.push({ code, ...o }); return null; } };
      w.K4CardArchitecture = { records: (body) => { body.textContent = 'records page'; } };
    },
    scripts: ['cards/card-registry.js', 'cards/card-manager.js'],
  });
  const m = window.K4CardManager;
  const body = document.getElementById('b');
  let calls = 0;
  m.register({ id: 'projects', index: 5, name: '项目', levels: 'main-zone', mount: (b, z) => { calls++; b.textContent = 'zone ' + z; } });
  m.register({ id: 'debug', index: 7, name: '调试', levels: 'main-zone', mount: () => { throw new Error('坏了'); } });
  assert.equal(m.mount('projects', null, 0), false, 'no body, nothing');
  assert.equal(m.mount('projects', body, 2), true);
  assert.equal(body.textContent, 'zone 2');
  assert.equal(m.mount('records', body, 0), true, 'an unregistered id the card architecture has');
  assert.equal(body.textContent, 'records page');
  assert.equal(m.mount('debug', body, 1), false);
  assert.equal(m.mount('debug', body, 1), false);
  assert.deepEqual(reports, [1, 1].map((zone) => ({ code: 'CARD_MOUNT_FAILED', message: '卡片 debug 渲染失败：坏了', card: 'debug', zone })));
  assert.equal(m.mount('teach', body, 0), false);
  assert.ok(body.textContent.includes('这张卡还没有接入详情渲染器（teach）。'));
  assert.ok(logs.some((l) => l.level === 'warn' && l.text.includes('teach')));
  assert.deepEqual(plain(m.stats()), { projects: 1, records: 1, debug: 2, teach: 1 });
  assert.equal(calls, 1);
});

test('the eight card modules dispatch to their renderers and name what is missing', () => {
  const scripts = ['generation', 'presets', 'settings', 'engines', 'history', 'projects', 'assistant', 'debug'].map((c) => 'cards/card-' + c + '.js');
  const html = '<!doctype html><html><body><div id="generationZone"><div id="gz"></div></div><div id="b"></div></body></html>';
  const { window, document } = makePage({ html, scripts: ['cards/card-registry.js', 'cards/card-manager.js', ...scripts] });
  const m = window.K4CardManager;
  const body = document.getElementById('b');
  const text = (id, zone, target = body) => { m.mount(id, target, zone); return target.textContent; };
  const missing = [
    ['generation', 1, '生成卡的分区内容没接线（档位 1）。'],
    ['presets', 0, '预设系统没加载起来（preset-ui）。看一眼控制台。'],
    ['settings', 0, '设置页加载中，请稍候。'],
    ['engines', 0, '外挂能力卡没加载起来（engines-card）。'],
    ['history', 0, '记录与恢复卡没加载起来（records-card）。'],
    ['projects', 0, '项目卡没加载起来。'],
    ['assistant', 0, '助手卡没加载起来。'],
    ['debug', 0, '调试卡没加载起来。'],
  ];
  for (const [id, zone, note] of missing) assert.ok(text(id, zone).includes(note), id);
  assert.ok(text('generation', 0, document.getElementById('gz')).includes('生成卡的大二级没接线（renderGenerationPage）。'));

  const seen = [];
  window.K4CardArchitecture = {
    projects: (b, z) => seen.push(['projects', z]),
    debug: (b, z) => seen.push(['debug', z]),
    generation: () => seen.push(['generation-legacy']),
  };
  window.K4GenerationPanel = { render: (b, z) => seen.push(['panel', z]), renderPage: () => seen.push(['page']) };
  window.PRESETUI = { fillDetail: (animate, dir) => seen.push(['presets', animate, dir]) };
  window.closeEnginesDetail = () => seen.push(['close-engines']);
  m.mount('projects', body, 'x');
  m.mount('debug', body, '2');
  m.mount('generation', body, 3);
  m.mount('generation', body, 1);
  m.mount('generation', document.getElementById('gz'), 0);
  m.mount('presets', body, 0);
  m.mount('engines', body, 0);
  assert.deepEqual(seen, [['projects', 0], ['debug', 2], ['generation-legacy'], ['panel', 1], ['page'], ['presets', false, 0], ['close-engines']]);
});
