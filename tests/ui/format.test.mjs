import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { JSDOM } from 'jsdom';
import { UI_ROOT } from './lib/page.mjs';

const require = createRequire(import.meta.url);
const F = require(UI_ROOT + '/kit/ui-format.js');

const at = (y, mo, d, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();

test('relative times follow the product rules', () => {
  const now = at(2026, 5, 20, 9, 0);
  const cases = [
    [now - 30e3, now, '刚刚'],
    [now - 90e3, now, '2 分钟前'],
    [now - 3 * 3600e3 - 5e3, now, '3 小时前'],
    [at(2026, 5, 19, 14, 3), now, '昨天 14:03'],
    [at(2026, 5, 19, 23, 59), at(2026, 5, 20, 0, 5), '6 分钟前'],
    [at(2026, 5, 16, 10, 0), now, '4 天前'],
    [at(2026, 2, 3, 10, 0), now, '2月3日'],
    [at(2024, 12, 31, 10, 0), now, '2024年12月31日'],
    [now + 10 * 60e3, now, F.full(now + 10 * 60e3)],
    [Math.floor((now - 30e3) / 1000), now, '刚刚'],
    [String(Math.floor((now - 90e3) / 1000)), now, '2 分钟前'],
    [null, now, ''],
    ['not a date', now, ''],
  ];
  for (const [value, n, want] of cases) assert.equal(F.ago(value, n), want, `ago(${value})`);
  assert.equal(F.full(at(2026, 1, 2, 3, 4)), '2026-01-02 03:04');
  assert.ok(Number.isNaN(F.toMs('')));
});

test('numbers use Chinese grouping and a dash for non-numbers', () => {
  assert.equal(F.num(1234567.891), '1,234,567.89');
  assert.equal(F.num(3.14159, 3), '3.142');
  for (const bad of ['abc', NaN, Infinity, null, undefined, '']) assert.equal(F.num(bad), '—');
});

test('empty and error blocks escape every text and attribute they insert', () => {
  const html = F.emptyHtml({
    title: '<b>没有记录</b>', hint: 'a & "b"',
    action: { label: '去生成', attrs: { 'data-go': '"><img src=x onerror=alert(1)>', onclick: 'alert(1)' } },
  });
  const doc = new JSDOM('<div id=r></div>').window.document;
  const r = doc.getElementById('r');
  r.innerHTML = html;
  const box = r.firstElementChild;
  assert.equal(box.getAttribute('role'), 'status');
  assert.equal(box.querySelector('.k4-empty-t').textContent, '<b>没有记录</b>');
  assert.equal(box.querySelector('.k4-empty-h').textContent, 'a & "b"');
  const btn = box.querySelector('.k4-empty-btn');
  assert.equal(btn.getAttribute('data-go'), '"><img src=x onerror=alert(1)>');
  assert.equal(btn.hasAttribute('onclick'), false);
  assert.equal(r.querySelector('img'), null);
  // Legacy attribute text is re-parsed and re-escaped the same way.
  r.innerHTML = F.errorHtml({ action: { label: 'x', attrs: 'data-a="retry" data-b=\'1\' onmouseover="x()"' } });
  const err = r.firstElementChild;
  assert.equal(err.getAttribute('role'), 'alert');
  assert.ok(err.classList.contains('k4-error'));
  assert.equal(err.querySelector('.k4-empty-t').textContent, '没读出来');
  assert.equal(err.querySelector('button').getAttribute('data-a'), 'retry');
  assert.equal(err.querySelector('button').hasAttribute('onmouseover'), false);
});

test('loading block is clamped to 1..12 rows with the bar widths of its row', () => {
  const doc = new JSDOM('<div id=r></div>').window.document;
  const r = doc.getElementById('r');
  r.innerHTML = F.skeletonHtml(40, { thumb: true });
  assert.equal(r.querySelectorAll('.k4-skel-row').length, 12);
  assert.equal(r.querySelectorAll('.k4-skel-box').length, 12);
  const bars = r.querySelectorAll('.k4-skel-row')[2].querySelectorAll('.k4-skel-bar');
  assert.equal(bars[0].style.width, (52 + 34 % 36) + '%');
  assert.equal(bars[1].style.width, (28 + 22 % 24) + '%');
  r.innerHTML = F.skeletonHtml();
  assert.equal(r.querySelectorAll('.k4-skel-row').length, 3);
  assert.equal(r.firstElementChild.getAttribute('aria-label'), '正在读取');
});

test('cache listing errors name the cause and the place', () => {
  assert.match(F.cacheListError({ error: '', root: 'D:\\c' }), /^缓存目录读取失败（现在的缓存位置：D:\\c）。去 设置/);
  assert.match(F.cacheListError({ error: 'x CACHE_LINK_DENIED' }), /^缓存位置读不了：这条路径上有一层/);
  assert.match(F.cacheListError({ error: 'Access is DENIED' }), /系统拒绝访问.*原话：Access is DENIED$/);
  assert.match(F.cacheListError({ error: 'os error 112' }), /^缓存位置所在的盘满了/);
  assert.equal(F.cacheListError({ error: 'boom' }), '缓存目录读取失败。原因：boom');
});

test('setAgo and refreshAll keep relative texts current', () => {
  const { window } = new JSDOM('<span id=a></span><span id=b></span>', { runScripts: 'outside-only', url: 'http://localhost/' });
  window.eval(require('node:fs').readFileSync(UI_ROOT + '/kit/ui-format.js', 'utf8'));
  const a = window.document.getElementById('a');
  window.K4Format.setAgo(a, Date.now() - 5 * 60e3);
  assert.equal(a.textContent, '5 分钟前');
  assert.ok(a.title.match(/^\d{4}-\d\d-\d\d \d\d:\d\d$/));
  a.textContent = 'stale';
  assert.equal(window.K4Format.refreshAll(), 1);
  assert.equal(a.textContent, '5 分钟前');
  window.K4Format.setAgo(window.document.getElementById('b'), 'nope');
  assert.equal(window.document.getElementById('b').textContent, '时间未知');
  window.close();
});
