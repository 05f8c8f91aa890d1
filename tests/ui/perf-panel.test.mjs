// The "性能监视" panel on the real main page (jsdom) over the back end's perf_sample reply.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, until } from './lib/page.mjs';
import { taskPage } from './lib/task-page.mjs';

afterEach(closeAllPages);

test('the panel shows the sampled texts, toggles its detail, keeps one instance and stops sampling when closed', async () => {
  let calls = 0;
  const p = taskPage({ handlers: { perf_sample: () => { calls++; return { ok: true, process: { memMB: 512, cpuPercent: 7, cpuPercentOfOneCore: 56, processCount: 3 }, system: { memUsedMB: 4000, memTotalMB: 8000, cores: 8 }, gpu: { supported: true, name: 'GT 1030', utilPercent: 12.6, memUsedMB: 300, memTotalMB: 2048 } }; } } });
  const doc = p.window.document;
  const handle = p.run('openPerfCard()');
  assert.equal(p.run('openPerfCard()'), handle, 'one panel at a time');
  const panel = doc.querySelector('.perf-panel');
  assert.equal(panel.parentNode, doc.body);
  assert.equal(panel.querySelector('.perf-title').textContent, '性能监视');
  await until(() => panel.querySelector('.perf-summary').textContent.startsWith('内存 512 MB'), 5000);
  assert.match(panel.querySelector('.perf-summary').textContent, /^内存 512 MB　·　CPU 7%　·　GPU 13%　·　图片 \d+ 张 \/ [\d.]+ MB$/);
  assert.match(panel.querySelector('.perf-detail').textContent, /^进程内存：512 MB（3 个进程）\n/);
  const toggle = panel.querySelector('.perf-toggle');
  toggle.click();
  assert.deepEqual([toggle.textContent, panel.querySelector('.perf-detail').hidden], ['展开明细', true]);
  panel.querySelector('.perf-x').click();
  assert.equal(doc.querySelector('.perf-panel'), null);
  assert.equal(p.run('perfMonitor.running()'), false);
  const after = calls;
  await new Promise((r) => setTimeout(r, 1200));
  assert.equal(calls, after, 'no sampling without a subscriber');
});

test('without the sampler the panel says why', async () => {
  const p = taskPage({ handlers: { perf_sample: () => { throw new Error('not found'); } } });
  p.run('openPerfCard()');
  const summary = p.window.document.querySelector('.perf-panel .perf-summary');
  await until(() => summary.textContent.startsWith('采样不可用：'), 5000);
  p.run('openPerfCard().close()');
});
