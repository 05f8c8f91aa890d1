import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages, joinMain, readUi, HEADER_END, tick } from './lib/page.mjs';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { UI_ROOT } from './lib/page.mjs';

afterEach(closeAllPages);

test('the main script parts are numbered 01 to 21 once each, each with its header line, joined in name order', () => {
  const parts = readdirSync(path.join(UI_ROOT, 'ui-main')).filter((f) => /^\d\d-.*\.js$/.test(f)).sort();
  const numbers = parts.map((p) => Number(p.slice(0, 2)));
  assert.equal(new Set(numbers).size, numbers.length, 'two parts share a number: ' + parts.join(', '));
  assert.ok(numbers.every((n) => n >= 1 && n <= 21), parts.join(', '));
  for (const p of parts) assert.ok(readFileSync(path.join(UI_ROOT, 'ui-main', p), 'utf8').includes(HEADER_END), p);
  const joined = joinMain();
  assert.ok(!joined.includes(HEADER_END));
  assert.ok(joined.indexOf('function addErrorCard') < joined.indexOf('function bootStep'));
});

test('the page loads its sheets and scripts in the fixed order, every one of them present', () => {
  const html = readUi('ui.html');
  const items = [...html.matchAll(/<(?:script src|link rel="stylesheet" href)="([^"]+)"/g)].map((m) => m[1]);
  for (const item of items) if (item !== 'ui-main.js') assert.doesNotThrow(() => readUi(item), item);
  const at = (name) => items.indexOf(name);
  assert.equal(items.filter((i) => i.endsWith('.css'))[0], 'css/tokens.css', 'tokens is the first style sheet');
  for (const kit of ['kit/ui-format.js', 'kit/submit-guard.js', 'kit/hover-delay.js', 'kit/motion-tokens.js', 'kit/overflow-title.js']) assert.ok(at(kit) < at('kit/announce.js'), kit);
  const before = (a, b) => assert.ok(at(a) >= 0 && at(a) < at(b), a + ' before ' + b);
  before('kit/announce.js', 'ui-main.js');
  before('frame/bridge-adapter.js', 'ui-main.js');
  before('kit/storage-namespace.js', 'frame/bridge-adapter.js');
  before('frame/error-report.js', 'kit/image-store.js');
  before('kit/image-store.js', 'ui-main.js');
  // Every script that builds with the kit's DOM helper loads after it, here and in the child pages.
  for (const [page, prefix] of [['ui.html', ''], ['setup/setup-window.html', 'setup/'], ['poster-board/index.html', 'poster-board/']]) {
    const srcs = [...readUi(page).matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => path.posix.normalize(prefix + m[1]));
    const base = srcs.indexOf('kit/dom.js');
    for (const [i, src] of srcs.entries()) if (src !== 'ui-main.js' && src !== 'kit/dom.js' && readUi(src).includes('K4Dom')) assert.ok(base >= 0 && base < i, page + ': ' + src + ' loads before kit/dom.js');
  }
  // The per-account stores open their databases through the kit's one helper.
  for (const store of ['agent/workflow-log.js', 'color/color-tools-store.js', 'creative/camera-light-store.js', 'creative/creative-tools-store.js', 'creative/region-workbench-store.js', 'creative/canvas-store.js', 'workflows/batch-queue-store.js']) before('kit/account-db.js', store);
  const sheets = items.filter((i) => i.startsWith('ui-main/css/'));
  assert.deepEqual(sheets, [...sheets].sort());
  assert.equal(sheets.length, 8);
});

test('the skeleton has its regions with the ids and data attributes scripts rely on', () => {
  const { document } = mainPage();
  const cards = [...document.querySelectorAll('#stack > .block-card')];
  assert.deepEqual(cards.map((c) => c.dataset.card), ['generation', 'presets', 'settings', 'engines', 'history', 'projects', 'assistant', 'debug', 'feedback', 'community', 'midjourney', 'teach']);
  cards.forEach((c, i) => {
    assert.equal(c.dataset.b, String(i));
    assert.equal(c.dataset.bgkey, 'card.' + c.dataset.card);
    assert.ok(c.querySelector(':scope > .dragbar[data-dragbar] > .db-line'));
    assert.equal(c.querySelector(':scope > .collapse-toggle').getAttribute('aria-label'), '折叠面板');
  });
  assert.equal(document.querySelectorAll('#zones > .zone:not(.pzone)').length, 4);
  assert.equal(document.querySelectorAll('#zones > .zone.pzone').length, 11);
  for (const id of ['popupLock', 'popupStack', 'errors', 'tasks']) assert.equal(document.getElementById(id).parentElement, document.body, id + ' sits in the body');
  assert.equal(document.querySelector('[data-k4-primary="generation"]').getAttribute('aria-current'), 'page');
  assert.equal(document.querySelector('.k4-detail-crumb').textContent, '生成台');
});

test('the page boots with only the frame present: no errors, boot reported, icons drawn', async () => {
  const { window, document, logs, pageErrors, shell } = mainPage({ handlers: { debug_log: () => true } });
  assert.deepEqual(pageErrors.map(String), []);
  assert.equal(window.ERR.bootOk, true);
  assert.equal(document.getElementById('k4-boot').dataset.boot, 'ok');
  assert.ok(!logs.some((l) => l.level === 'error'), logs.filter((l) => l.level === 'error').map((l) => l.text).join('\n'));
  assert.ok(logs.some((l) => /^\[报错\] 错误码表 408 条 \/ 自检全过$/.test(l.text)));
  assert.ok(logs.some((l) => /^\[图标\] 图形库 74 个 \/ 静态 \d+ 个/.test(l.text)));
  assert.ok(document.querySelector('[data-k4-primary="settings"] svg.ico-gear'));
  await tick(10);
  assert.ok(shell.calls.some((c) => c.command === 'debug_log' && c.args.message.startsWith('[启动] 主页面已载入 ')));
  assert.equal(window.__announceBoot.skipped, 'ui-test');
});

test('without the shell the page still boots, with no bridge', () => {
  const { window, pageErrors } = mainPage({ shell: false });
  assert.equal(window.uiwin, undefined);
  assert.equal(window.ERR.bootOk, true);
  assert.deepEqual(pageErrors.map(String), []);
});
