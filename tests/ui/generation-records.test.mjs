// The hosts between finished generation tasks and the records: the prompt history entry a run
// writes at its start and again when its project link arrives, the notice when history was
// pruned, and the project card's "本项目记录" page over the history library. The product data
// and the history library are the page's real modules; the run cache answers as the back end.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, tick } from './lib/page.mjs';
import { taskPage } from './lib/task-page.mjs';

afterEach(closeAllPages);
const plain = (v) => JSON.parse(JSON.stringify(v));
const until = async (what, fn, ms = 5000) => {
  const end = Date.now() + ms;
  for (;;) { const v = fn(); if (v) return v; if (Date.now() > end) throw new Error('等待超时：' + what); await tick(5); }
};
const geminiReply = (names) => ({ ok: true, status: 200, headers: {}, elapsedMs: 1, url: '',
  body: JSON.stringify({ candidates: [{ content: { parts: names.map((n) => ({ inlineData: { mimeType: 'image/png', data: n } })) } }] }) });

function page(extra = {}) {
  const toasts = [];
  const p = taskPage({
    handlers: {
      http_fetch: async ({ args }) => {
        if (/^https:\/\/[^/]*lumivander\.com\//.test(String(args.url))) throw '连不上服务器: offline';
        return geminiReply(['img']);
      },
      http_cancel: () => ({ ok: true }),
      ...extra,
    },
    tail: 'window.__g = { rt: aiRuntime };',
  });
  const toast = p.window.UI.toast;
  p.window.UI.toast = (text, kind, ms) => { toasts.push([text, kind, ms]); return toast(text, kind, ms); };
  p.toasts = toasts;
  p.history = () => plain(p.window.K4ProductData.searchHistory('', { limit: 200 }));
  return p;
}
const snapFor = (over = {}) => ({
  provider: 'other', connectionSlot: 'other', protocol: 'gemini', authMode: 'bearer', baseUrl: 'https://img.example', apiKey: 'sk-x', model: 'nano-banana', size: '2K', aspectRatio: '3:4',
  batch: 1, prompt: '修图', antiMode: 0, imageComputeSource: 'own',
  captureSnapshot: { docId: 11, docName: 'one.psd', selection: { left: 0, top: 0, width: 40, height: 30 }, inputImageBase64: 'CAPTURE', sourceImageBase64: 'CAPTURE', width: 40, height: 30 },
  ...over,
});

test('a run enters the prompt history at its start, again with its project link, and a long tool prompt is cut with its note', async () => {
  const p = page();
  p.run("settingsRuntime.provider = 'other'; settingsRuntime.otherUrl = 'https://img.example'; settingsSyncAiRuntime();");
  p.run("__g.rt.prompt = '一只猫'; aiBeginImmediate({})");
  const started = p.history();
  assert.equal(started.length, 1, 'the interactive start writes the entry before anything is sent');
  assert.equal(started[0].prompt, '一只猫');
  assert.equal(started[0].projectId, undefined, 'no project yet, no project field');

  // The project schedule links the captured document to a project; the entry is written again,
  // in place, with the project and the task's parameters.
  const project = p.window.K4ProductData.createProject('海报');
  const sched = p.window.K4ProjectSchedule;
  p.window.K4ProjectSchedule = Object.assign({}, sched, {
    quickState: () => Object.assign({}, sched.quickState(), { projectId: project.id }),
    projectIdForCapture: async (snap) => (snap.docId === 11 ? project.id : ''),
  });
  const long = 'x'.repeat(24000);
  const r = await p.run(`aiGenerateNow(${JSON.stringify(snapFor({ taskId: 'long', prompt: long }))}, {})`);
  assert.equal(r.ok, true, r.error);
  const row = await until('the linked entry', () => p.history().find((h) => h.taskId === 'long' && h.projectId));
  assert.equal(row.projectId, project.id);
  assert.equal(row.prompt, 'x'.repeat(2000) + '\n…（工具自带的长提示词，一共 24000 字，历史里只留开头 2000 字）');
  assert.deepEqual([row.documentName, row.model, row.parameters.size, row.parameters.aspectRatio, row.parameters.antiMode], ['one.psd', 'nano-banana', '2K', '3:4', 0]);
  assert.equal(p.history().filter((h) => h.taskId === 'long').length, 1, 'one entry per task');
  assert.equal(p.run("historyPromptText('  短  ')"), '短');
});

test('history is written only for generation tasks of the current account, and a failure is reported once', () => {
  const p = page();
  const base = { kind: 'generation', taskId: 't1', prompt: '夜景', shots: [{ imgId: 'a' }, {}, { imgId: 'b' }], startedAt: 0 };
  p.run(`historyRecordTask(${JSON.stringify({ ...base, storageNamespaceId: 'someone-else' })})`);
  p.run(`historyRecordTask(${JSON.stringify({ ...base, kind: 'matting', taskId: 't2' })})`);
  p.run(`historyRecordTask(${JSON.stringify({ ...base, taskId: 't3', prompt: '  ' })})`);
  assert.deepEqual(p.history(), [], 'another account\'s task, a tool task and an empty prompt write nothing');
  p.run(`historyRecordTask(${JSON.stringify(base)})`);
  assert.deepEqual(p.history()[0].outputIndices, [0, 2]);

  // A store that refuses the entry: one error card for the task, however often it is recorded.
  const data = p.window.K4ProductData;
  p.window.K4ProductData = Object.assign({}, data, { addHistory: () => { throw new Error('历史写不进去'); } });
  const before = p.cards().length;
  p.run("window.__bad = { kind: 'generation', taskId: 'k', prompt: '雪', shots: [] }; historyRecordTask(__bad); historyRecordTask(__bad);");
  assert.equal(p.cards().length, before + 1, 'reported once: ' + JSON.stringify(p.cards()));
});

test('a pruned history: no notice for a few entries, always one when the storage was full', () => {
  const p = page();
  const rows = [
    [{ dropped: 3, others: 0, kept: 200, reason: 'rows' }, ''],
    [{ dropped: 3, others: 0, kept: 80, reason: 'full' }, '软件自己的记录空间满了，已自动清掉最早的 3 条提示词历史，留着最近的 80 条。图片和出图记录不受影响。'],
    [{ dropped: 15, others: 10, kept: 190, reason: 'chars' }, '已自动清掉最早的 25 条提示词历史（其中 10 条是这台电脑上别的账号的），留着最近的 190 条。图片和出图记录不受影响。'],
  ];
  for (const [detail, want] of rows) {
    p.toasts.length = 0;
    p.window.dispatchEvent(new p.window.CustomEvent('lumivander:history-pruned', { detail }));
    assert.deepEqual(p.toasts, want ? [[want, 'warn', 6000]] : [], JSON.stringify(detail));
  }
});

test('the project records page: a note without the cache interface, else the library in its current view', async () => {
  const p = page();
  const body = p.window.document.createElement('div');
  p.window.document.body.appendChild(body);
  const cache = p.window.uiwin.cache;
  p.window.uiwin.cache = null;
  p.run('mountProjectRecords')(body);
  assert.equal(body.textContent, '缓存接口未连接；请在桌面软件中查看本项目的生成记录。');

  p.window.uiwin.cache = cache;
  p.cache.put(p.ns() + '__海报', '20260101-1', { version: 1, repository: 'cache.v1', kind: 'generation', namespaceId: p.ns(), prompt: '夜景', shots: [], project: p.ns() + '__海报', runId: '20260101-1' });
  const release = p.run('mountProjectRecords')(body);
  assert.ok(body.querySelector('.history-library'), 'the library is mounted');
  await until('the cache was listed', () => p.cache.log.some((l) => l[0] === 'list'));
  assert.equal(typeof release, 'function');
  release();
});
