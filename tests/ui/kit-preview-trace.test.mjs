// The preview trace on a jsdom page: openings and closings of the two preview elements are
// recorded with their entry point, other elements are not, and the ring keeps 400.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages } from './lib/page.mjs';

afterEach(closeAllPages);

const page = () => makePage({
  html: '<!doctype html><html><body><div id="tasks"><div class="task" data-task="t7"><div class="task-preview">预览 条</div></div></div><div class="tween-box"></div><div class="other"></div></body></html>',
  scripts: ['layout/preview-trace.js'],
});

test('show on the strip and the box is recorded with kind, target, task and entry point; other elements are not', () => {
  const { window, document } = page();
  const T = window.K4PreviewTrace;
  assert.equal(T.text(), '(还没有记录)');
  document.querySelector('.other').classList.add('show');
  const strip = document.querySelector('.task-preview');
  strip.classList.add('show');
  T.withVia('clearPreview', () => strip.classList.remove('show'));
  document.querySelector('.tween-box').classList.toggle('show');
  strip.classList.add('show', 'x');
  const all = T.all();
  assert.deepEqual(JSON.parse(JSON.stringify(all.map((r) => [r.kind, r.target, r.via, r.task]))), [
    ['open', '预览条', '(未标注)', 't7'], ['close', '预览条', 'clearPreview', 't7'], ['open', '大框', '(未标注)', null],
  ]);
  assert.equal(all[0].ownText, '预览 条');
  assert.match(T.text(), /^#1 \d\d:\d\d:\d\d\.\d{3} \[open\] 预览条 via=\(未标注\) 任务=t7 \| 自由=/);
});

test('the 401st record drops the oldest; a mark carries its text', () => {
  const { window, document } = page();
  const box = document.querySelector('.tween-box');
  for (let i = 0; i < 201; i++) { box.classList.add('show'); box.classList.remove('show'); }
  const all = window.K4PreviewTrace.all();
  assert.equal(all.length, 400);
  assert.equal(all[0].n, 3);
  const m = window.K4PreviewTrace.mark('手动标记（用户点的）');
  assert.equal(m.kind, 'mark');
  assert.equal(m.via, '手动标记（用户点的）');
  assert.equal(m.target, '·');
});
