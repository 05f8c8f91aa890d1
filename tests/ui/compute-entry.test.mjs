// The compute entry's gates: the press gate on a fake clock, the first-use gate, and the
// routing of a start press.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { closeAllPages, tick, until } from './lib/page.mjs';
import { answerTerms, declinedNotice, spendingSince, termsCard } from './lib/terms.mjs';
import { taskPage } from './lib/task-page.mjs';

const require = createRequire(import.meta.url);
const { createPressGate } = require('../../ui-pure/records/press-gate.js');
afterEach(closeAllPages);

test('the press gate: 300 ms apart is one run, 450 ms apart each runs, nothing during a checkpoint save; a refused press never moves the mark', () => {
  const rows = [
    // [press times, busy at, admitted]
    [[0, 300], [], [true, false]],
    [[0, 450, 900], [], [true, true, true]],
    [[0, 300, 450], [], [true, false, true]],
    [[0, 500, 1000], [0, 500, 1000], [false, false, false]],
    [[0, 100, 400, 500], [0], [false, true, false, true]],
  ];
  for (const [times, busyAt, want] of rows) {
    let now = 0;
    const gate = createPressGate({ now: () => now, busy: () => busyAt.includes(now) });
    const got = times.map((t) => { now = t; return gate.check().ok; });
    assert.deepEqual(got, want, JSON.stringify(times) + ' busy ' + JSON.stringify(busyAt));
  }
  let now = 0;
  const throwing = createPressGate({ now: () => now, busy: () => { throw new Error('x'); }, debounceMs: 0 });
  assert.deepEqual([throwing.check(), throwing.check()], [{ ok: true }, { ok: true }], 'a failing busy counts as not busy; gap 0 admits every press');
  now = 0;
  const busy = createPressGate({ now: () => now, busy: () => true });
  assert.deepEqual(busy.check(), { ok: false, reason: 'checkpoint' });
});

function entryPage(before) {
  const p = taskPage({ before: (w) => { if (before) before(w); }, tail: 'window.__logs = () => aiRuntime.logs.map((l) => l.message); window.__setCp = (v) => { checkpointController = v; }; window.__closeTimer = () => !!zoneCloseTimer;' });
  p.run("window.__starts = []; aiBeginImmediate = (o) => { window.__starts.push(o); };");
  return p;
}

test('presses through the page: the texts of a refused press; a checkpoint save starts nothing', () => {
  const p = entryPage();
  p.run("let t = 1000; Date.now = () => t; window.__at = (v) => { t = v; };");
  p.run('__at(1000); runNow(); __at(1300); runNow(); __at(1450); runNow();');
  assert.equal(p.run('__starts.length'), 2);
  assert.ok(p.run("__logs().includes('[生成] 两下离得太近（不到 0.4 秒），当成同一下，只算一次')"));
  p.run("__setCp({ busy: () => true }); __at(5000); runNow(); __at(6000); generationRunNow();");
  assert.equal(p.run('__starts.length'), 2);
  assert.ok(p.run("__logs().includes('[生成] 正在保存检查点，这一下没算（防止 PS 松开后一下子并发出好几单）')"));
  p.run("__setCp(null); settingsRuntime.autoReturn = true; settingsSyncAiRuntime(); __at(9000);");
  assert.equal(p.run('generationRunNow()'), true);
  assert.deepEqual(JSON.parse(JSON.stringify(p.run('__starts[2]'))), { autoReturn: true });
});

test('the first-use gate holds presses while it waits and lets the next press through after a rejection', async () => {
  const p = entryPage();
  p.run("window.__frCalls = 0; window.__frDone = false; window.K4FirstRun = { isComplete: () => window.__frDone, require: () => { window.__frCalls++; return new Promise((res, rej) => { window.__fr = { res, rej }; }); } };");
  p.run("let t = 0; Date.now = () => (t += 1000);");
  assert.equal(p.run('runNow()'), false);
  await p.run('Promise.resolve()');
  assert.equal(p.run('runNow()'), false, 'a second press while the setup waits is dropped');
  assert.equal(p.run('__frCalls'), 1);
  await p.run("(async () => { __fr.rej(new Error('closed')); await new Promise((r) => setTimeout(r, 0)); })()");
  assert.equal(p.run('window.__k4FirstRunContinuation'), false);
  assert.equal(p.run('runNow()'), false);
  await p.run('new Promise((r) => setTimeout(r, 0))');
  assert.equal(p.run('__frCalls'), 2, 'the rejected setup no longer blocks');
  await p.run("(async () => { __frDone = true; __fr.res(true); await new Promise((r) => setTimeout(r, 0)); })()");
  assert.equal(p.run('__starts.length'), 1, 'a resolved setup runs the held press');
});

test('start routing: agent dock, tool kinds, unknown kind → matting', () => {
  const rows = [
    // [tool kind or null, focus in agent dock, expected start]
    [null, true, null],
    [null, false, 'generate'],
    ['segment', false, 'startSegment'],
    ['sam2', false, 'startSAM2'],
    ['glow', false, 'startGlow'],
    ['matting', false, 'startMatting'],
    ['some-old-kind', false, 'startMatting'],
  ];
  for (const [kind, dock, want] of rows) {
    const p = entryPage();
    p.run(`window.__tool = ${JSON.stringify(kind ? { kind } : null)};
      window.PRESETUI = { getToolPreset: () => window.__tool, getToolParams: () => ({ p: 1 }), canOpenToolPreset: () => false };
      for (const n of ['startSegment', 'startSAM2', 'startGlow', 'startMatting']) window[n] = () => { window.__tools = (window.__tools || []).concat(n); };`);
    if (dock) p.run("const d = document.createElement('div'); d.className = 'k4-agent-dock'; const i = document.createElement('input'); d.appendChild(i); document.body.appendChild(d); i.focus();");
    const started = p.run('runNow()');
    const got = p.run('__starts.length') ? 'generate' : (p.run('window.__tools') || [null])[0];
    assert.equal(got, want, `${kind} dock=${dock}`);
    assert.equal(started, want !== null);
    closeAllPages();
  }
});

test('a press held by a decision card says why nothing started; once answered the press runs', async () => {
  const p = entryPage();
  const { document } = p.window;
  p.run("let t = 0; Date.now = () => (t += 1000);");
  p.run("generationOpenZone()");
  const run = document.querySelector('#generationZone [data-generation-run]');
  assert.ok(run, 'the generation page shows its start button');
  // The closed source document of a failed return asks the user what to do with the images.
  p.run("ERR.report('SOURCE_DOCUMENT_CLOSED', { message: '来源文档已关闭，无法传回' })");
  const errs = document.getElementById('errors');
  const waiting = () => errs.hasAttribute('data-k4-confirmation') && !!errs.querySelector('.error-card[data-decision]');
  for (let i = 0; i < 50 && !waiting(); i++) await new Promise((r) => setTimeout(r, 10));
  assert.ok(waiting(), 'the report is a decision card holding the page');
  run.click();
  assert.equal(p.run('__starts.length'), 0, 'nothing starts while the card waits');
  const said = '[生成] 有一张报错卡在等你决定：先在它上面选一下，「开始生成」才会响应';
  assert.ok(p.run('__logs()').includes(said));
  assert.ok(p.cards().includes('有一张报错卡在等你决定：先在它上面选一下，「开始生成」才会响应'));
  p.run('clearAllErrorCards()');
  for (let i = 0; i < 50 && waiting(); i++) await new Promise((r) => setTimeout(r, 10));
  run.click();
  assert.equal(p.run('__starts.length'), 1);
});

test('opening the generation panel cancels a close still pending from the panel before', () => {
  const p = entryPage();
  const zones = p.window.document.getElementById('zones');
  zones.classList.add('show');
  p.run('closeZones(); window.__pending = __closeTimer(); generationOpenZone(); window.__after = __closeTimer();');
  assert.deepEqual([p.run('__pending'), p.run('__after')], [true, false]);
  assert.ok(zones.classList.contains('show'));
});

test('the panel zone "生成结果": the return button, and the results, status and count of the run shown', () => {
  const p = taskPage({ tail: 'window.__rt = aiRuntime;' });
  const d = p.window.document;
  const body = d.getElementById('detail').querySelector('.dc-body') || d.getElementById('detail');
  Object.assign(p.window.__rt, { outputs: [{ imgId: '' }, { imgId: '' }], status: '已完成 2 张' });
  p.run('renderGenerationPanel')(body, 2);
  const panel = body.querySelector('.generation-panel[data-generation-zone="2"]');
  assert.equal(panel.querySelector('.ai-help').textContent, '只会显示已完成的图片。传回按钮会使用该任务自己的文档、选区和快照。', 'the help line stays words: the panel has no title for a 「?」 to follow');
  assert.equal(panel.querySelector('[data-ai-action="place"]').textContent, '传回到 Photoshop');
  assert.deepEqual([...panel.querySelectorAll('.ai-thumb-n')].map((n) => n.textContent), ['#1', '#2']);
  assert.deepEqual([panel.querySelector('[data-ai-status]').textContent, panel.querySelector('[data-ai-count]').textContent], ['已完成 2 张', '2 张']);
});

test('the card\'s task actions: plan, restore, retry, clear and the address check, through their buttons', async () => {
  const p = taskPage({ tail: 'window.__rt = aiRuntime; window.__logs = () => aiRuntime.logs.map((l) => [l.level, l.message]);' });
  const w = p.window;
  p.run("window.__sent = []; window.__starts = []; aiTransfer = async (t) => { __sent.push(t ? t.taskId : null); return { ok: true }; }; aiBeginImmediate = (o) => { __starts.push([window.__rt.batch, o.autoReturn]); };");
  const root = w.document.createElement('div');
  w.document.body.appendChild(root);
  for (const a of ['compute', 'restore', 'retry', 'clear', 'test-url']) {
    const b = w.document.createElement('button');
    b.setAttribute('data-ai-action', a);
    root.appendChild(b);
  }
  p.run('bindAiDetail')(root);
  let outside = 0;
  w.document.body.addEventListener('click', () => { outside++; });
  const press = async (a) => { const n = w.__rt.logs.length; root.querySelector('[data-ai-action="' + a + '"]').click(); await tick(); return [w.__rt.status, [...p.run('__logs()').slice(n).map((l) => l.join(' '))]]; };

  assert.deepEqual(await press('compute'), ['抗截断计算完成', ['info 抗截断计算：未抓取 → 2048×2048 · 抗截断关']]);
  assert.equal(w.__rt.lastPlan.target, '2048×2048');
  assert.deepEqual(await press('restore'), ['没有可恢复的结果', ['warn 没有可恢复的结果']]);
  assert.deepEqual(await press('retry'), ['没有可恢复的结果', []], 'nothing to retry: nothing starts');

  p.run("window.__t = { id: 71, taskId: 'gen-71', kind: 'generation', status: 'done', shots: [], outputs: [{ index: 0 }, { index: 1 }], errors: [{ index: 2 }, { index: 3 }, { index: 4 }] }; addTask(__t);");
  assert.deepEqual(await press('restore'), ['没有可恢复的结果', ['info 按保存的文档、选区和抗截断元数据恢复结果']]);
  assert.deepEqual([...p.run('__sent')], ['gen-71'], 'the results go back through the task\'s own return');
  w.__rt.batch = 1;
  assert.deepEqual(await press('retry'), ['重试失败项', []]);
  p.run('__t.errors = [];');
  assert.equal((await press('retry'))[0], '重新生成当前批次');
  assert.deepEqual(JSON.parse(JSON.stringify(p.run('__starts'))), [[3, false], [3, false]], 'a retry of three failures asks for three images');

  w.__rt.outputs = [{ index: 0 }];
  w.__rt.errors = [{ index: 1 }];
  assert.deepEqual(await press('clear'), ['结果已清空', ['info 已清空本次生成结果']]);
  assert.deepEqual([w.__rt.outputs.length, w.__rt.errors.length], [0, 0]);

  const urls = [
    // [endpoint, base address, valid]
    ['https://relay.example/v1/images', '', true],
    ['ftp://relay.example/x', 'https://relay.example', false],
    ['https://', 'https://relay.example', false],
    ['/v1/images', 'https://relay.example', true],
    ['', 'https://relay.example', true],
    ['/v1/images', '', false],
    ['', 'relay.example', false],
  ];
  for (const [endpoint, baseUrl, valid] of urls) {
    Object.assign(w.__rt, { endpoint, baseUrl });
    const [status, logs] = await press('test-url');
    assert.equal(status, valid ? 'URL 格式有效' : 'URL 格式无效', endpoint + ' on ' + baseUrl);
    assert.equal(logs[0].split(' ')[0], valid ? 'success' : 'error');
  }
  assert.equal(outside, 0, 'an action button\'s click never reaches the card');
});

test('menu options and help boxes: the kind rides as data-k4tier, never in the label; a disabled row stays listed', () => {
  const p = taskPage({ tail: 'window.__tip = COLOR_MODE_TIP;' });
  const box = p.window.document.createElement('select');
  box.innerHTML = p.run('aiSelectOptions')([['a', 'Model <A>', 'other'], ['b', 'B', '', true], ['c']], 'b');
  assert.deepEqual([...box.options].map((o) => [o.value, o.textContent, o.getAttribute('data-k4tier'), o.disabled]), [['a', 'Model <A>', 'other', false], ['b', 'B', null, true], ['c', 'c', null, false]]);
  assert.equal(box.value, 'b');
  const help = p.window.document.createElement('div');
  help.innerHTML = p.run('aiHelp')('抓取选区', '先连上 Photoshop', '无');
  assert.deepEqual([...help.querySelectorAll('.ai-help-box > div')].map((d) => d.textContent), ['做什么：抓取选区', '前置：先连上 Photoshop', '参数：无']);
  assert.equal(p.run('__tip').split('\n').length, 5);
  assert.ok(p.run('__tip').startsWith('校色方式（把 AI 图的颜色套回原图色调）：\n· 不校色 —— 保持 AI 原本的颜色'));
});

// A user who has not accepted the terms of use: every way to start a generation and the
// reference shortcut ask for them first, with the real terms gate and its decision card; a
// refusal starts nothing and touches nothing, an acceptance lets that same start go on.
test('the terms of use before a generation or a reference capture: declined starts nothing, accepted goes on', async () => {
  const p = taskPage({ tail: 'window.__rt = aiRuntime; window.__tasks = () => taskList.filter((t) => t.kind === "generation").length;' });
  const w = p.window;
  const d = w.document;
  w.K4FirstRun.reset();
  assert.equal(w.K4FirstRun.isComplete(), false);
  const body = d.getElementById('detail').querySelector('.dc-body') || d.getElementById('detail');
  p.run('renderGenerationPanel')(body, 0);
  w.settingsRuntime.referenceShortcut = 'Ctrl+3';
  const starts = [
    // [what the user does, what shows that it went on]
    ['the panel\'s 「开始生成」', () => body.querySelector('[data-generation-run]').click(), () => w.__tasks() > 0],
    ['the generation shortcut', () => p.run('shortcutOnGeneration()'), () => w.__tasks() > 0],
    ['the card action "generate"', () => p.run('aiGenerate()'), () => w.__tasks() > 0],
    ['the reference shortcut', () => p.run('shortcutOnReference()'), () => spendingSince(p.shell, 0).some((s) => s === 'link_enqueue ps.selection.capture')],
    ['the reference key on the page', () => w.dispatchEvent(new w.KeyboardEvent('keydown', { key: '3', code: 'Digit3', ctrlKey: true, bubbles: true })), () => spendingSince(p.shell, 0).some((s) => s === 'link_enqueue ps.selection.capture')],
  ];
  let t = 10000;
  p.run('Date.now = () => window.__now; window.__now = 0;');
  for (const [what, start] of starts) {
    w.__now = (t += 1000);
    const mark = p.shell.calls.length;
    start();
    await answerTerms(w, false);
    await until(() => declinedNotice(w));
    await tick(20);
    assert.equal(w.__tasks(), 0, what + ': no task');
    assert.deepEqual(spendingSince(p.shell, mark), [], what + ': nothing sent');
    for (const card of [declinedNotice(w)].filter(Boolean)) card.remove();
  }
  // Accepted: the held start goes on by itself, and later starts are not asked again.
  for (const [what, start, wentOn] of starts.slice(2)) {
    w.K4FirstRun.reset();
    w.__now = (t += 1000);
    start();
    await answerTerms(w, true);
    assert.ok(await until(wentOn), what + ' went on after the terms were accepted');
  }
  w.__now = (t += 1000);
  const before = w.__tasks();
  body.querySelector('[data-generation-run]').click();
  await until(() => w.__tasks() > before);
  assert.equal(termsCard(w), null, 'accepted once, never asked again');
});
