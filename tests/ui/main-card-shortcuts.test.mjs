// The faces of the settings, projects, assistant and debug cards (K4MainCardShortcuts) in a
// page of their four card skeletons, with the host and the project module as recording
// stand-ins; and on the real main page, that after boot no card a user can bring forward
// has a blank face.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, mainPage, closeAllPages, tick, until } from './lib/page.mjs';

afterEach(closeAllPages);

const CARDS = ['settings', 'projects', 'assistant', 'debug'];
const SKELETON = '<!doctype html><html><body>' + CARDS.map((id) => `<div class="block-card" data-card="${id}"><div class="bc-inner"><div class="bc-fields"></div></div></div>`).join('') + '</body></html>';

function facePage({ summary = {}, backend = true } = {}) {
  const seen = { navigate: [], errors: [], subscriptions: 0, created: [], read: [] };
  const hold = { create: null };
  const p = makePage({
    html: SKELETON,
    before: (w) => {
      if (backend) w.K4Backend = { onChange: () => { seen.subscriptions += 1; return () => {}; } };
      w.K4ProjectSchedule = {
        quickState: () => ({ projects: [{ id: 'p1', name: '海报', itemCount: 2 }, { id: 'p2', name: '画册', itemCount: 0 }], projectId: 'p1', dueCount: 1 }),
        selectProject: () => {},
        createProject: (name) => { seen.created.push(name); return hold.create || Promise.resolve({ ok: true }); },
      };
    },
    scripts: ['cards/main-card-shortcuts.js'],
  });
  const w = p.window;
  const settings = { freeMode: false, autoGroup: true, debugMode: false };
  w.K4MainCardShortcuts.configure({
    navigate: (...a) => { seen.navigate.push(JSON.parse(JSON.stringify(a))); },
    settings: () => settings,
    settingsScope: () => 'scope-a',
    readSetting: (face, control) => { seen.read.push(control.getAttribute('data-setting')); },
    settingsSummary: () => Object.assign({ providerLabel: 'AJI', cacheGB: 0, shortcut: '没设' }, summary),
    debugSummary: () => '3 条日志 · 详细日志已关闭',
    copyLogs: () => true,
    error: (code, e) => seen.errors.push(code + ' ' + (e && e.message)),
  });
  const face = (id) => p.document.querySelector(`[data-card="${id}"] .bc-fields`);
  const switchAccount = () => w.dispatchEvent(new w.CustomEvent('lumivander:storage-context', { detail: {} }));
  return { ...p, w, seen, hold, settings, face, switchAccount, M: w.K4MainCardShortcuts };
}

test('the settings face: its rows and groups in order, the cache tag at 0, a second mount builds and subscribes once', () => {
  const r = facePage();
  r.M.mountAll();
  const f = r.face('settings');
  assert.deepEqual([...f.querySelectorAll('.qc-group-head')].map((n) => n.textContent), ['开关 · 点一下切换', '去设置 · 点一下跳过去']);
  assert.deepEqual([...f.querySelectorAll('.qc-switch-tag .qc-tl')].map((n) => n.textContent), ['自由摆放', '自动编组', '自动对齐', '完成音效', '悬停看大图']);
  assert.deepEqual([...f.querySelectorAll('[data-kind] .qc-tl')].map((n) => n.textContent), ['检查点', '毛玻璃', '配色', '快捷键', '出图', '边缘羽化', 'PS 联动', '缓存', '助手模型', '布局恢复']);
  assert.equal(f.querySelector('[data-tag="cache"] .qc-tv').textContent, '— GB');
  assert.equal(f.querySelector('[data-tag="autogroup"] input').checked, true);
  const first = f.firstElementChild;
  r.M.mount('settings');
  r.M.mountAll();
  assert.equal(f.firstElementChild, first, 'the face is not rebuilt');
  assert.equal(r.seen.subscriptions, 1, 'the service client is watched once');
  f.querySelector('[data-tag="cache"]').click();
  assert.deepEqual(r.seen.navigate.at(-1), ['settings', 0, { section: 'cache', highlight: '[data-setting="cacheCapacityGB"]' }]);
});

test('a toggled switch goes to the settings host; a focused field keeps its text through refreshes', () => {
  const r = facePage();
  r.M.mountAll();
  const box = r.face('settings').querySelector('[data-tag="free"] input');
  box.checked = true;
  box.dispatchEvent(new r.w.Event('change', { bubbles: true }));
  assert.deepEqual(r.seen.read, ['freeMode']);
  // Free placement refused: the face shows the real state again on the next refresh.
  r.w.dispatchEvent(new r.w.CustomEvent('lumivander:free-mode-changed'));
  assert.equal(box.checked, false);

  const name = r.face('projects').querySelector('[data-quick-project-name]');
  name.focus();
  name.value = '新的项目名';
  const select = r.face('projects').querySelector('[data-quick-project]');
  for (let i = 0; i < 3; i++) r.w.dispatchEvent(new r.w.CustomEvent('lumivander:project-state'));
  assert.equal(name.value, '新的项目名');
  assert.equal(select.value, 'p1');
  assert.equal(r.face('projects').querySelector('.qc-status').textContent, '2 张图片 · 1 条待办提醒');
});

test('projects: an empty name focuses the field; Enter in it creates the project', async () => {
  const r = facePage();
  r.M.mountAll();
  const f = r.face('projects');
  const name = f.querySelector('[data-quick-project-name]');
  f.querySelector('[data-quick-action="create-project"]').click();
  assert.equal(r.document.activeElement, name);
  assert.deepEqual(r.seen.created, []);
  await tick(0);
  name.value = '  春季画册 ';
  name.dispatchEvent(new r.w.KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  assert.deepEqual(r.seen.created, ['春季画册']);
  await until(() => name.value === '');
});

test('debug: the summary line, copied logs, and a guide restart without the set-up module', async () => {
  const r = facePage();
  r.M.mountAll();
  const f = r.face('debug');
  const status = () => f.querySelector('.qc-status').textContent;
  assert.equal(status(), '3 条日志 · 详细日志已关闭');
  f.querySelector('[data-quick-action="copy-logs"]').click();
  await until(() => status() === '日志已复制');
  f.querySelector('[data-quick-action="restart-guide"]').click();
  await until(() => status() === '这一版没有新首次引导');
  assert.deepEqual(r.seen.errors, []);
});

test('an action that ends after an account switch changes and reports nothing', async () => {
  for (const outcome of ['resolve', 'reject']) {
    const r = facePage();
    r.M.mountAll();
    const f = r.face('projects');
    const name = f.querySelector('[data-quick-project-name]');
    let settle;
    r.hold.create = new Promise((ok, no) => { settle = outcome === 'resolve' ? () => ok({ ok: true }) : () => no(new Error('旧账号的失败')); });
    name.value = '旧账号的项目';
    f.querySelector('[data-quick-action="create-project"]').click();
    r.switchAccount();
    await tick(0);
    name.value = '新账号在打字';
    settle();
    await tick(10);
    assert.equal(name.value, '新账号在打字', outcome);
    assert.deepEqual(r.seen.errors, [], outcome);
    assert.equal(f.querySelector('[data-quick-action="create-project"]').disabled, false, outcome);
    closeAllPages();
  }
});

// The Midjourney and course cards are drawn by their own modules, which are not in the page yet.
const FACES_OF_THE_PAGE = ['generation', 'presets', 'settings', 'engines', 'history', 'projects', 'assistant', 'debug', 'feedback', 'community'];
test('the real page: after boot no card the user can bring forward has a blank face', async () => {
  const p = mainPage();
  const blank = () => [...p.document.querySelectorAll('#stack .block-card')]
    .filter((c) => FACES_OF_THE_PAGE.includes(c.dataset.card) && c.querySelector('.bc-fields') && !c.querySelector('.bc-fields').children.length && !c.querySelector('.bc-fields').textContent.trim())
    .map((c) => c.dataset.card);
  await until(() => blank().length === 0);
  assert.deepEqual(blank(), []);
  for (const id of ['settings', 'projects', 'assistant', 'debug']) assert.equal(p.document.querySelector(`[data-card="${id}"] .bc-fields`).dataset.quickCard, id);
  assert.ok(p.document.querySelector('[data-feedback-face]').children.length > 0);
  assert.ok(p.document.querySelector('[data-community-face]').children.length > 0);
});
