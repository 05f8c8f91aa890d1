// The preset card's file flows over the real store and dialog: one toast for a mixed import,
// Qwen-mode imports that stay visible, export and its saving answers, the manual folder with
// a quoted path, the first-start question that waits for setup and is asked once, and the
// report with its rollback. Only the shell's file interface is a stand-in.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, until } from './lib/page.mjs';
import { presetPage, pngBase64 } from './lib/preset-page.mjs';

afterEach(() => closeAllPages());
const plain = (v) => JSON.parse(JSON.stringify(v));
const tickOnce = () => new Promise((r) => setTimeout(r, 0));
const k3File = (name, payload) => ({ name, text: JSON.stringify(payload) });
const asFile = (name, text) => ({ name, text: async () => text });

// Delays of a second or more wait for `advance`; shorter ones run as usual.
function handClock(w) {
  const realSet = w.setTimeout.bind(w);
  const timers = [];
  w.setTimeout = (fn, ms, ...a) => { if (ms >= 1000) { timers.push(fn); return -timers.length; } return realSet(fn, ms, ...a); };
  return { pending: () => timers.length, runAll() { while (timers.length) timers.shift()(); } };
}

async function page({ setup, qwen = false, files = {} } = {}) {
  const toasts = [];
  const saved = [];
  const scans = [];
  let clock;
  const p = presetPage({
    sync: true, extra: ['presets/preset-ui.js', 'presets/preset-prompt.js', 'presets/preset-files.js'],
    before: (w) => {
      clock = handClock(w);
      w.confirm = () => true;
      if (qwen) w.K4QwenMode = { enabled: () => true };
      if (setup) w.K4Setup = setup;
      w.uiwin = {
        presetfs: {
          async findK3() { return Object.keys(files).map((path) => ({ path, kind: '' })); },
          async scanDir(dir) { scans.push(dir); if (!(dir in files)) throw new Error('没有这个文件夹'); return files[dir]; },
          async saveText(name, text) { saved.push({ name, text }); return { ok: true, path: '/exports/' + name }; },
        },
      };
    },
  });
  const UI = p.window.PRESETUI;
  UI.configure({ toast: (text, level) => toasts.push([text, level]) });
  await p.P.init();
  p.window.ERR.reports.length = 0;
  return { ...p, UI, toasts, saved, scans, clock, reports: p.window.ERR.reports };
}
const dialogTitle = (d) => { const t = d.querySelector('.pp-dialog-title'); return t ? t.textContent : null; };
const hint = (d) => d.querySelector('.pp-dialog-hint').textContent;
function press(d, label) { [...d.querySelectorAll('.pp-dialog-foot button')].find((b) => b.textContent === label).click(); }

const silhouette = () => JSON.stringify({ format: 'lumivander-silhouette', version: 2, assets: [
  { id: 's1', name: '头', x: 0.1, y: 0.1, w: 0.2, h: 0.2, display: 'data:image/png;base64,' + pngBase64(2, 2), mask: 'data:image/png;base64,' + pngBase64(2, 2) },
  { id: 's2', name: '手', x: 0.5, y: 0.5, w: 0.2, h: 0.2, display: 'data:image/png;base64,' + pngBase64(2, 2), mask: 'data:image/png;base64,' + pngBase64(2, 2) },
] });
const presetsFile = (...titles) => JSON.stringify({ format: 'lumivander-presets', version: 2, items: titles.map((t) => ({ title: t, content: t + ' text' })) });

const IMPORTS = [
  ['silhouettes and presets at once', () => [asFile('s.json', silhouette()), asFile('p.json', presetsFile('甲', '乙'))], ['新增 2 条预设，导入 2 个剪影素材', 'ok']],
  ['a duplicate and an unreadable file', () => [asFile('p.json', presetsFile('甲')), asFile('again.json', presetsFile('甲')), asFile('x.json', '{')], ['新增 1 条预设，跳过 1 条重复，1 个文件读不了', 'ok']],
  ['only unreadable files', () => [asFile('x.json', '{'), asFile('y.json', JSON.stringify([{ content: 'no title' }]))], ['2 个文件读不了', 'err']],
  ['a bare array and a single object', () => [asFile('a.json', JSON.stringify([{ title: '丙', content: 'c' }])), asFile('o.json', JSON.stringify({ title: '丁', content: 'd' }))], ['新增 2 条预设', 'ok']],
];
for (const [name, files, toast] of IMPORTS) {
  test('import: ' + name + ' gives one toast', async () => {
    const { UI, toasts } = await page();
    await UI.importFiles(files());
    assert.deepEqual(toasts, [toast]);
  });
}

test('a migration file among the imports opens one review of all its entries', async () => {
  const { UI, toasts, document, window: w } = await page();
  const manifest = w.K3Migration.manifestFromFiles([k3File('a.json', { id: 'ka', title: '旧甲', content: 'a' }), k3File('b.json', { id: 'kb', title: '旧乙', content: 'b' })], '/k3/presets');
  const plan = w.PRESETS.planK3Manifest(w.K3Migration.manifestFromFiles([k3File('c.json', { id: 'kc', title: '旧丙', content: 'c' })], '/k3/more'), {});
  const running = UI.importFiles([asFile('m.json', JSON.stringify(manifest)), asFile('plan.json', JSON.stringify(plan)), asFile('p.json', presetsFile('新'))]);
  await until(() => dialogTitle(document));
  assert.deepEqual(toasts, [['已打开搬家确认，请选择搬入范围，新增 1 条预设', 'ok']]);
  assert.equal(dialogTitle(document), '确认搬入 K3 预设');
  assert.match(hint(document), /^已选择的 K3 搬家文件\n预计新增 3 条，跳过重复或无法读取 0 条。\n点击确定后保存搬家前快照/);
  press(document, '确定');
  await running;
  await until(() => toasts.length > 1);
  assert.deepEqual(toasts[1], ['搬完了：新增 3 条，跳过 0 条', 'ok']);
  assert.deepEqual(['旧甲', '旧乙', '旧丙'].map((t) => !!w.PRESETS.presets().find((p) => p.title === t)), [true, true, true]);
});

test('in Qwen mode imported presets carry the Qwen set, so they are listed at once', async () => {
  const { UI, P } = await page({ qwen: true });
  await UI.importItems([{ title: 'Q1', content: 'q' }, { title: 'Q2', content: 'q2', presetSet: 'other' }, { content: 'untitled' }]);
  assert.deepEqual(plain(['Q1', 'Q2'].map((t) => P.presets().find((p) => p.title === t).presetSet)), ['qwen', 'other']);
  assert.deepEqual(plain(await UI.importItems([{ content: 'x' }])), { added: 0, skipped: 0, message: '没有能用的预设内容' });
});

test('export: an empty group is refused; the group is saved under its name and count', async () => {
  const { UI, P, toasts, saved } = await page();
  await P.importPresets([]);
  const visible = P.listByCategory(null);
  for (const p of visible) await P.deletePreset(p.id);
  assert.equal(await UI.doExport(), false);
  assert.deepEqual(toasts.pop(), ['这一组是空的，没东西可导', 'warn']);
  await UI.importItems([{ title: '导出甲', content: 'a' }, { title: '导出乙', content: 'b' }]);
  assert.equal(await UI.doExport(), true);
  const n = P.listByCategory(null).length;
  assert.equal(saved[0].name, '全部预设_' + n + '条.json');
  assert.equal(JSON.parse(saved[0].text).format, 'lumivander-presets');
  assert.deepEqual(toasts.pop(), ['已导出到：/exports/全部预设_' + n + '条.json', 'ok']);
});

const SAVES = [
  ['saved', async () => ({ ok: true, path: '/x/a.json' }), true, ['已导出到：/x/a.json', 'ok']],
  ['saved without a path', async () => ({ ok: true }), true, ['已导出到：a.json', 'ok']],
  ['cancelled', async () => ({ canceled: true }), false, null],
  ['refused', async () => ({ ok: false, error: '磁盘满了' }), false, ['导出失败：磁盘满了', 'err']],
  ['refused without a reason', async () => null, false, ['导出失败：未知原因', 'err']],
  ['thrown', async () => { throw new Error('外壳断了'); }, false, ['导出失败：外壳断了', 'err']],
  ['no interface', null, false, ['当前程序壳没有提供保存文件的能力', 'err']],
];
test('saveText: every answer of the shell', async () => {
  const { UI, toasts, window: w } = await page();
  for (const [name, answer, result, toast] of SAVES) {
    toasts.length = 0;
    if (answer) w.uiwin.presetfs.saveText = answer; else delete w.uiwin.presetfs.saveText;
    assert.equal(await UI.saveText('a.json', '{}'), result, name);
    assert.deepEqual(toasts, toast ? [toast] : [], name);
  }
});

test('the manual folder: empty keeps the dialog, a quoted path is read without its quotes, an empty folder is said and keeps the dialog', async () => {
  const files = { '/k3/my presets': [k3File('a.json', { id: 'm1', title: '手动甲', content: 'x' })], '/k3/empty': [] };
  const { UI, document, scans, toasts } = await page({ files });
  const running = UI.askManualPath();
  assert.equal(dialogTitle(document), '选择 K3 预设文件夹');
  const input = document.querySelector('.pp-dialog input');
  assert.equal(input.placeholder, '粘贴文件夹完整路径');
  for (const [value, open, scanned] of [['   ', true, []], ['"/k3/empty"', true, ['/k3/empty']], ['  “/k3/my presets”  ', false, ['/k3/empty', '/k3/my presets']]]) {
    input.value = value;
    press(document, '确定');
    await until(() => scans.length === scanned.length && !document.querySelector('.pp-dialog-foot button.primary').disabled || !open);
    await tickOnce();
    assert.deepEqual(scans, scanned, value);
    if (open) assert.equal(dialogTitle(document), '选择 K3 预设文件夹', value);
  }
  assert.deepEqual(toasts, [['这个文件夹里没有 .json 预设文件', 'warn']]);
  await until(() => dialogTitle(document) === '确认搬入 K3 预设');
  assert.match(hint(document), /^\/k3\/my presets\n预计新增 1 条/);
  press(document, '取消');
  assert.equal(await running, null);
});

test('the first-start question waits for setup to close and finish, is asked once, and a cancel never brings it back by itself', async () => {
  const setup = { open: true, required: true, isOpen() { return this.open; }, isRequired() { return this.required; } };
  const files = { '/k3/presets': [k3File('a.json', { id: 'q1', title: '旧的', content: 'x' })] };
  const { UI, P, document, clock, window: w } = await page({ setup, files });
  await UI.init();
  assert.equal(clock.pending(), 0, 'nothing scheduled while setup is open');
  setup.open = false;
  w.dispatchEvent(new w.CustomEvent('lumivander:setup-window-closed'));
  assert.equal(clock.pending(), 0, 'setup still required');
  setup.required = false;
  w.dispatchEvent(new w.CustomEvent('lumivander:setup-window-closed'));
  assert.equal(clock.pending(), 1);
  w.dispatchEvent(new w.CustomEvent('lumivander:setup-window-closed'));
  assert.equal(clock.pending(), 1, 'the listener is gone after the first closing that counts');
  clock.runAll();
  await until(() => dialogTitle(document));
  assert.equal(dialogTitle(document), '确认搬入 K3 预设');
  assert.match(hint(document), /^扫描 1 个目录、1 个文件。\n预计新增 1 条/);
  press(document, '取消');
  await until(() => !P.shouldAskK3());
  assert.equal(P.shouldAskK3(), false);

  // A later start of the same account asks nothing; the card's button still works.
  UI.rebindStorage();
  await UI.init();
  assert.equal(clock.pending(), 0);
  const manual = UI.migrateFromK3();
  await until(() => dialogTitle(document));
  assert.equal(dialogTitle(document), '确认搬入 K3 预设');
  press(document, '取消');
  await manual;
});

test('silent with nothing new: said in a toast and marked as asked, no dialog', async () => {
  const files = { '/k3/presets': [{ name: 'bad.json', text: '{' }] };
  const { UI, P, document, toasts } = await page({ files });
  assert.equal(await UI.migrateFromK3({ silent: true }), null);
  assert.equal(dialogTitle(document), null);
  assert.deepEqual(toasts, [['K3 的预设都已经在这里了（1 条已有或读不出来），不用再搬', 'ok']]);
  await until(() => !P.shouldAskK3());
});

test('the report lists what moved and why, saves itself, and rolls the move back after a confirmation', async () => {
  const files = { '/k3/presets': [k3File('a.json', { id: 'r1', title: '搬来的', content: 'x' }), { name: 'bad.json', text: '{' }] };
  const { UI, P, document, toasts, saved } = await page({ files });
  await UI.showMigrationReport();
  assert.deepEqual(toasts.pop(), ['还没有 K3 搬家记录', 'info']);
  const before = P.presets().map((p) => p.id).sort();
  const moving = UI.migrateFromK3();
  await until(() => dialogTitle(document));
  press(document, '确定');
  await moving;
  assert.ok(P.presets().some((p) => p.title === '搬来的'));

  let shown = UI.showMigrationReport();
  await until(() => dialogTitle(document) === 'K3 搬家报告');
  const text = hint(document);
  assert.match(text, /\n新增 1 条，跳过 1 条，Forge 待验证 0 条。\n/);
  assert.match(text, /新增：搬来的/);
  assert.match(text, /跳过：bad\.json（文件无法读取）/);
  const options = [...document.querySelectorAll('.pp-dialog select option')].map((o) => o.textContent);
  assert.deepEqual(options, ['保存完整搬家报告', '恢复最近一次搬家前的预设']);
  press(document, '确定');
  await shown;
  assert.match(saved[0].name, /^K3搬家报告_.+\.json$/);
  assert.match(saved[0].text, /^\{\n {2}"/, 'pretty-printed');

  shown = UI.showMigrationReport();
  await until(() => dialogTitle(document) === 'K3 搬家报告');
  document.querySelector('.pp-dialog select').value = 'rollback';
  press(document, '确定');
  await shown;
  assert.deepEqual(toasts.pop(), ['已经恢复到搬家前的预设', 'ok']);
  assert.deepEqual(P.presets().map((p) => p.id).sort(), before);

  shown = UI.showMigrationReport();
  await until(() => dialogTitle(document) === 'K3 搬家报告');
  assert.match(hint(document), /这次搬家已经恢复。\n/);
  assert.deepEqual([...document.querySelectorAll('.pp-dialog select option')].map((o) => o.textContent), ['保存完整搬家报告']);
  press(document, '取消');
  await shown;
});

test('the small dialog: Escape and the backdrop cancel, a failing OK is reported and keeps it open, false keeps it, a value closes it', async () => {
  const { UI, document, toasts, reports, window: w } = await page();
  for (const how of ['escape', 'backdrop', 'button']) {
    let cancelled = 0;
    const shown = UI.promptDialog({ title: 'T', fields: [{ key: 'a', label: 'A', value: 'x' }], onCancel: () => { cancelled++; } });
    if (how === 'escape') document.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    else if (how === 'backdrop') document.querySelector('.pp-dialog-mask').click();
    else press(document, '取消');
    assert.equal(await shown, null, how);
    assert.equal(cancelled, 1, how);
    assert.equal(dialogTitle(document), null, how);
  }
  const answers = [() => { const e = new Error('存不上'); e.code = 'PRESET_REFERENCE_FAILED'; throw e; }, () => { throw new Error('没有码'); }, () => false, (v) => ({ got: v.a, b: v.b })];
  let step = 0;
  const shown = UI.promptDialog({ title: 'T', fields: [{ key: 'a', label: 'A', value: 'x' }, { key: 'b', label: 'B', type: 'select', value: 'n2', options: [['n1', '一'], ['n2', '二']] }], onOk: (v) => answers[step++](v) });
  const ok = document.querySelector('.pp-dialog-foot button.primary');
  for (let i = 0; i < 3; i++) {
    ok.click();
    await until(() => step === i + 1 && !ok.disabled);
    assert.equal(dialogTitle(document), 'T');
  }
  assert.deepEqual(reports.map((r) => [r.code, r.message]), [['PRESET_REFERENCE_FAILED', '存不上'], ['PRESET_SAVE_FAILED', '没有码']]);
  assert.deepEqual(toasts, [['存不上', 'err'], ['没有码', 'err']]);
  ok.click();
  assert.deepEqual(plain(await shown), { got: 'x', b: 'n2' });
  assert.equal(dialogTitle(document), null);
});
