// The history library and the prompt reuse gate: task pages, identities that keep documents of
// one name apart, the result file shown, and the gate stopping stale reuses.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mainPage, makePage, closeAllPages, tick, until } from './lib/page.mjs';

const require = createRequire(import.meta.url);
const { pure } = require('../../ui-pure/records/history-library.js');
afterEach(closeAllPages);

const NS = 'acct-a';
const run = (i, meta = {}) => ({ project: NS + '__poster', runId: 'run-' + i, meta: { version: 1, namespaceId: NS, projectId: 'project-1', kind: 'generation', startedAt: Date.UTC(2026, 0, 1) + i * 60000, prompt: 'p' + i, shots: [{ index: 0, hasImage: true }], ...meta } });

test('45 tasks give pages of 20, 20 and 5, counted by task and not by row', () => {
  const rows = Array.from({ length: 45 }, (_, i) => run(i));
  rows.push(run(3)); // a second row of one run still counts once
  assert.deepEqual([0, 1, 2].map((p) => pure.paginate(rows, p).rows.length), [21, 20, 5]);
  assert.equal(pure.paginate(rows, 0).tasks, 45);
  assert.equal(pure.paginate(rows, 9).page, 2, 'the page is clamped into range');
});

test('two documents of one name form two projects in the timeline', () => {
  const a = run(1, { sourceDocName: 'a.psd', sourceDocId: 7 });
  const b = run(2, { sourceDocName: 'a.psd', sourceDocId: 8 });
  const days = pure.group([a, b]);
  assert.equal(days.length, 1);
  assert.equal(days[0].projects.length, 2);
  assert.deepEqual(days[0].projects.map((p) => p.label), ['a.psd', 'a.psd']);
});

test('the file shown is the image as generated and aligned', () => {
  const rows = [
    [{ autoVersion: 'base', hasRaw: true, hasBase: true }, 'output_3.png'],
    [{ hasBase: true, hasRaw: true }, 'base_3.png'],
    [{ hasRaw: true }, 'raw_3.png'],
    [{}, 'output_3.png'],
  ];
  for (const [shot, file] of rows) assert.equal(pure.resultFile(shot, 3), file, JSON.stringify(shot));
});

async function libraryPage(runs, { context = { id: 'project-1', scope: NS, name: '海报', documents: [{ name: 'a.psd' }] } } = {}) {
  // jsdom makes no object URLs; the thumbnails need only a distinct address each.
  let urls = 0;
  let contexts = 0;
  const p = mainPage({ before: (w) => {
    w.URL.createObjectURL = () => 'blob:thumb-' + (++urls); w.URL.revokeObjectURL = () => {};
    w.addEventListener('lumivander:storage-context', () => { contexts += 1; });
  } });
  // The boot settles the account once, which (as any account change) disposes a library.
  await until(() => contexts > 0);
  const reads = [];
  const previews = [];
  const host = {
    view: 'current', scope: () => NS, active: () => true, projectContext: () => context,
    cache: {
      list: async () => ({ ok: true, runs }),
      readFile: async (project, runId, name) => { reads.push([runId, name]); return new Uint8Array(name.startsWith('thumb') ? 10 : 20); },
      openFolder: async () => ({ ok: true }),
    },
    owns: () => true, inTaskbar: () => false, restore: async () => true, preview: (bytes, n, total) => previews.push([n, total]), refresh: () => {},
  };
  const box = p.window.document.createElement('div');
  // Inside the zones, as the project card holds it: a click elsewhere closes the zones.
  p.window.document.getElementById('zones').appendChild(box);
  const dispose = p.window.K4HistoryLibrary.mount(box, host);
  return { ...p, box, reads, previews, dispose };
}

test('the library pages by tasks and a filter change returns to the first page', async () => {
  const { box } = await libraryPage(Array.from({ length: 45 }, (_, i) => run(i)));
  await until(() => box.querySelector('.hl-count').textContent === '45 条任务');
  assert.equal(box.querySelector('.hl-page').textContent, '1 / 3');
  assert.equal(box.querySelector('.hl-prev').disabled, true);
  box.querySelector('.hl-next').click();
  box.querySelector('.hl-next').click();
  assert.equal(box.querySelector('.hl-page').textContent, '3 / 3');
  assert.equal(box.querySelectorAll('.hl-run').length, 5);
  assert.equal(box.querySelector('.hl-next').disabled, true);
  const q = box.querySelector('.hl-filters input');
  q.value = 'p1';
  q.dispatchEvent(new q.ownerDocument.defaultView.Event('input'));
  assert.equal(box.querySelector('.hl-page').textContent, '1 / 1');
  assert.equal(box.querySelector('.hl-count').textContent, '11 条任务');
});

test('shots with images at index 2 and 4: thumb_3, choices 第 3 张 and 第 5 张, the second read by its own flags', async () => {
  const shots = [{ index: 0 }, { index: 1 }, { index: 2, hasImage: true }, { index: 3 }, { index: 4, hasImage: true, hasRaw: true }];
  const { box, reads, previews } = await libraryPage([run(1, { shots })]);
  await until(() => box.querySelector('.hl-run'));
  assert.equal(box.querySelector('.hl-thumb').dataset.file, 'thumb_3.jpg');
  const choice = box.querySelector('.hl-choice');
  assert.deepEqual([...choice.options].map((o) => o.textContent), ['第 3 张', '第 5 张']);
  choice.value = '4';
  box.querySelector('.hl-thumb').click();
  await until(() => previews.length === 1);
  assert.deepEqual(reads.at(-1), ['run-1', 'raw_5.png']);
  assert.deepEqual(previews[0], [5, 5]);
  assert.equal(box.querySelector('.hl-actions button').textContent, '仅用提示词', 'reuse comes first in the row');
});

test('no project chosen: the context asks for one and nothing is listed', async () => {
  const { box } = await libraryPage([run(1)], { context: null });
  await until(() => box.querySelector('.hl-empty'));
  assert.equal(box.querySelector('.hl-context').textContent, '尚未选择项目；可在项目卡新建并绑定 PSD');
  assert.equal(box.querySelector('.hl-count').textContent, '0 条任务');
});

test('the reuse gate: a newer reuse stops the first; an account change stops a reuse without a notice', async () => {
  // The gate alone, before anything wired it: the main page wires it once its scripts have run.
  const alone = makePage({ scripts: ['kit/storage-namespace.js', 'records/history-library.js'] }).window.K4HistoryPrompts;
  await assert.rejects(alone.apply({ prompt: 'x' }), { message: '当前版本未连接历史复用' });
  const { window } = mainPage();
  const P = window.K4HistoryPrompts;
  const filled = [];
  let release;
  P.configure({ apply: async (value, ctx) => { await new Promise((r) => { release = r; }); ctx.check(); filled.push(value.prompt); } });
  const first = P.apply({ prompt: 'first' }, { quiet: true });
  await tick(0);
  const releaseFirst = release;
  const second = P.apply({ prompt: 'second' }, { quiet: true });
  await tick(0);
  releaseFirst();
  await assert.rejects(first, { code: 'HISTORY_CONTEXT_CHANGED', message: '历史复用上下文已变化，请重新选择' });
  release();
  await second;
  assert.deepEqual(filled, ['second']);

  const third = P.apply({ prompt: 'third' });
  await tick(0);
  window.LUMIVANDER_STORAGE.setContext({ accountId: 'other', deviceId: 'd', profileId: 'p' });
  release();
  await assert.rejects(third, { code: 'HISTORY_CONTEXT_CHANGED' });
  assert.equal(window.document.body.textContent.includes('已应用到当前输入'), false, 'no notice after a stopped reuse');
  await assert.rejects(P.apply({}), { message: '请至少选择一项' });
});
