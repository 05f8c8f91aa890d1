// The return lab on jsdom: the summary line for each kind of report, and the section's
// commands against a host whose bridge the test answers (binding first, one command at a time,
// re-reads added to the run's report, replies after an account switch dropped).
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages } from './lib/page.mjs';

afterEach(closeAllPages);

const NO_CHANGES = { removed: [], visibilityChanged: [], effectiveVisibilityChanged: [], parentChanged: [], ancestorChanged: [] };
const run = (extra) => Object.assign({ ok: true, before: { layers: [] }, changes: NO_CHANGES }, extra);
const SUMMARIES = [
  [null, '尚未执行。先读取并绑定 Photoshop 当前文档。'],
  [{ ok: true, docId: 1 }, '已读取图层状态，尚未回图。'],
  [{ ok: false, error: { message: '插件超时' } }, '读取未完成：插件超时'],
  [{ ok: false }, '读取未完成：查看报告'],
  [run({ baselineSource: 'modal-entry', receipt: { historyGrouped: true } }),
    '实验动作执行完成；原有图层变化 0 项。已在 Photoshop modal 入口建立基线。图层状态未变不等于画面未被覆盖；请看透明中心和 Photoshop 图层眼睛。可在 Photoshop 历史面板撤销“K4 回图对照实验”。'],
  [run({ changes: Object.assign({}, NO_CHANGES, { visibilityChanged: [1, 2], ancestorChanged: [3] }), targetDrift: true, firstChangedStage: 'place' }),
    '调用等待期间目标区域发生变化。实验动作执行完成；原有图层变化 3 项。当前桥未提供 modal 入口基线，阶段归因需人工谨慎解释。首次变化：place。请在 Photoshop 历史面板核对实验步骤后撤销。'],
  [run({ ok: false, changes: undefined, manualAfterError: '超时' }),
    '重读失败，原实验报告保留。实验未完成，请查看报告；原有图层变化 无法确认 项。当前桥未提供 modal 入口基线，阶段归因需人工谨慎解释。请在 Photoshop 历史面板核对实验步骤后撤销。'],
];

test('the summary line for each report', () => {
  const L = makePage({ scripts: ['color/return-lab-ui.js'] }).window.K4ReturnLab;
  for (const [report, text] of SUMMARIES) assert.equal(L.summary(report), text, JSON.stringify(report));
});

function labPage() {
  const p = makePage({ scripts: ['kit/storage-namespace.js', 'color/return-lab-ui.js'] });
  const w = p.window;
  const calls = [];
  const errors = [];
  const pending = [];
  w.K4ReturnLab.configure({
    scope: () => w.LUMIVANDER_STORAGE.namespaceId(),
    bridge: (action, params) => new Promise((resolve, reject) => { calls.push([action, JSON.parse(JSON.stringify(params))]); pending.push({ resolve, reject }); }),
    error: (e) => errors.push(e.message),
    copy: async () => true,
  });
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  w.K4ReturnLab.mount(box);
  const b = (k) => box.querySelector('[data-return-lab="' + k + '"]');
  const flush = async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); };
  return { w, box, calls, errors, pending, b, flush, summary: () => box.querySelector('.k4rl-summary').textContent, bound: () => box.querySelector('.k4rl-bound').textContent };
}

test('run and re-read wait for a bound document; a re-read adds to the run report; a failed re-read keeps it', async () => {
  const h = labPage();
  assert.equal(h.box.querySelector('h3').textContent, '虚拟回图 · 图层显隐对照');
  assert.deepEqual([h.b('bind').disabled, h.b('run').disabled, h.b('read').disabled], [false, true, true]);
  assert.equal(h.bound(), '未绑定文档');
  h.b('bind').click();
  assert.deepEqual([h.b('bind').disabled, h.box.querySelector('.k4rl-status').textContent], [true, '正在执行，请勿重复回图…']);
  h.pending.shift().resolve({ ok: true, docId: 41, docName: '' });
  await h.flush();
  assert.equal(h.bound(), 'Photoshop 文档 · 文档 41');
  assert.equal(h.summary(), '已读取图层状态，尚未回图。');
  h.box.querySelector('select[name="imageKind"]').value = 'corner-marks';
  h.box.querySelector('select[name="imageKind"]').dispatchEvent(new h.w.Event('change'));
  assert.equal(h.box.querySelector('.k4rl-probeimg').getAttribute('src'), 'assets/return-probes/corner-marks.png');
  h.b('run').click();
  h.pending.shift().resolve(run({ receipt: { historyGrouped: true } }));
  await h.flush();
  assert.deepEqual(h.calls[1], ['ps.returnProbe.run', { docId: 41, strategy: 'restore', imageKind: 'corner-marks', layerType: 'smartObject', target: 'canvas' }]);
  h.b('read').click();
  h.pending.shift().resolve({ ok: true, docId: 41, layers: [{ id: 1 }] });
  await h.flush();
  const report = JSON.parse(h.box.querySelector('.k4rl-report').value);
  assert.deepEqual(report.manualAfter, { ok: true, docId: 41, layers: [{ id: 1 }] });
  assert.ok(report.before, 'the run report stays');
  h.b('read').click();
  h.pending.shift().reject(new Error('桥断了'));
  await h.flush();
  assert.match(h.summary(), /^重读失败，原实验报告保留。实验动作执行完成/);
  assert.deepEqual(h.errors, ['桥断了']);
});

test('a reply after an account switch changes nothing; a failed first call becomes a report with its notice', async () => {
  const h = labPage();
  h.b('bind').click();
  h.w.LUMIVANDER_STORAGE.setContext({ accountId: 'someone-else' });
  h.pending.shift().resolve({ ok: true, docId: 9, docName: 'x.psd' });
  await h.flush();
  assert.deepEqual([h.bound(), h.summary(), h.b('bind').disabled], ['未绑定文档', '尚未执行。先读取并绑定 Photoshop 当前文档。', false]);
  h.b('bind').click();
  h.pending.shift().reject(new Error('联动插件没连上'));
  await h.flush();
  const report = JSON.parse(h.box.querySelector('.k4rl-report').value);
  assert.deepEqual(report, { ok: false, error: { message: '联动插件没连上' }, notice: '此错误不能证明 Photoshop 未执行；检查原文档后再决定是否重试。' });
  assert.equal(h.summary(), '读取未完成：联动插件没连上');
});
