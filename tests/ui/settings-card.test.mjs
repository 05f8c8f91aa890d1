// The settings card on the real main page (jsdom): routes to sections, the search box and its
// keys, the cloud gate, controls bound to the settings record and kept in step, and the pure
// helpers of the appearance and shortcut settings.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages, tick } from './lib/page.mjs';
afterEach(closeAllPages);

async function settingsPage(opts = {}) {
  const p = mainPage(opts);
  const w = p.window;
  const zone = w.document.getElementById('settingsZone');
  const open = async (options) => { const r = await w.navigateCard('settings', 0, options || {}); await tick(20); return r; };
  return { ...p, w, zone, open, $: (s) => zone.querySelector(s), $$: (s) => [...zone.querySelectorAll(s)] };
}
const key = (w, target, k) => target.dispatchEvent(new w.KeyboardEvent('keydown', { key: k, bubbles: true }));
const waitFor = async (fn, what) => { for (let i = 0; i < 200; i++) { const v = fn(); if (v) return v; await tick(10); } throw new Error('never: ' + what); };

test('routes resolve old section names, the index and nothing', async () => {
  const p = await settingsPage();
  const cases = [[{ section: 'billing' }, 'credits'], [{ section: 'no-such', index: 2 }, 'theme'], [{}, 'account'], [{ section: 'backup-preferences' }, 'autobackup'], [{ section: 'about' }, 'about']];
  for (const [opts, want] of cases) {
    const r = await p.open(opts);
    assert.equal(r.settings, true);
    assert.equal(p.zone.dataset.settingsTab, want, JSON.stringify(opts));
    assert.equal(p.$('.scn.sel').dataset.tab, want);
  }
  assert.equal(p.$$('.scn').length, 40);
  assert.equal(p.$$('[data-sec-anchor]').length, 40);
  assert.equal(p.$('.rail-nodes').getAttribute('role'), 'tablist');
  assert.equal(p.$('.scn[data-tab="theme"]').title, '配色：卡片底色、文字颜色、主题色');
});

test('search: initials, partial pinyin, the no-hit message, Enter with a pending debounce, ArrowDown twice', async () => {
  const p = await settingsPage();
  await p.open({});
  const input = p.$('[data-sc-search-input]');
  const results = p.$('[data-sc-search-results]');
  // Escape hides the list, so the list showing again is this query's answer.
  const type = async (text) => { key(p.w, input, 'Escape'); input.value = text; input.dispatchEvent(new p.w.Event('input')); await waitFor(() => !results.hidden, 'results for ' + text); };
  await type('zt');
  assert.ok([...results.querySelectorAll('.scs-section .scs-name')].some((n) => n.textContent === '配色'), 'zt finds 配色');
  await type('suof');
  assert.ok([...results.querySelectorAll('.scs-section .scs-name')].some((n) => n.textContent === '界面大小'), 'suof finds 缩放 under 界面大小');
  await type('ivuivu');
  assert.equal(results.textContent, '没找到「ivuivu」相关的设置 —— 换个说法试试，或者打拼音首字母（比如 zt = 主题）');

  // Enter before the debounce fires runs the final text and jumps to its first row.
  input.value = 'peise';
  input.dispatchEvent(new p.w.Event('input'));
  key(p.w, input, 'Enter');
  assert.equal(results.hidden, true);
  assert.equal(p.zone.dataset.settingsTab, 'theme');

  await type('yinxiao');
  const rows = [...results.querySelectorAll('.scs-row')];
  assert.ok(rows.length >= 3);
  key(p.w, input, 'ArrowDown');
  key(p.w, input, 'ArrowDown');
  assert.ok(rows[2].classList.contains('cur'));
  const third = rows[2];
  const wantSection = third.classList.contains('scs-section') ? third.querySelector('.scs-name').textContent : null;
  key(p.w, input, 'Enter');
  if (wantSection) assert.equal(p.w.SETTINGS_TABS_INDEX[p.zone.dataset.settingsTab].name, wantSection);
  assert.equal(results.hidden, true);
  // Escape clears; a second Escape leaves the box.
  await type('zt');
  key(p.w, input, 'Escape');
  assert.equal(input.value, '');
  assert.equal(results.hidden, true);
});

test('a stored value holding markup shows as text, and a change on one copy updates the others', async () => {
  const p = await settingsPage();
  p.w.settingsRuntime.rhWorkflowName = '"><img src=x onerror="window.__pwned=1">';
  p.w.settingsRuntime.comfyUrl = '<b>x</b>';
  await p.open({ section: 'comfy' });
  assert.equal(p.$('input[data-setting="comfyUrl"]').value, '<b>x</b>');
  assert.equal(p.$('input[data-setting="rhWorkflowName"]').value, '"><img src=x onerror="window.__pwned=1">');
  assert.equal(p.zone.querySelector('img[src="x"]'), null);
  assert.equal(p.w.__pwned, undefined);

  // A second copy of a key elsewhere in the document (as a card face would hold).
  const face = p.w.document.createElement('div');
  face.innerHTML = p.w.generationMarkup();
  p.w.document.body.appendChild(face);
  const there = face.querySelector('select[data-setting="captureMaxEdge"]');
  const here = p.$('select[data-setting="captureMaxEdge"]');
  here.value = '3072';
  here.dispatchEvent(new p.w.Event('change', { bubbles: true }));
  assert.equal(p.w.settingsRuntime.captureMaxEdge, '3072');
  assert.equal(there.value, '3072');
});

test('RunningHub off: "own" cannot be chosen and the fields are disabled', async () => {
  const p = await settingsPage();
  await p.open({ section: 'runninghub' });
  assert.equal(p.$('select[data-setting="workflowSource"] option[value="own"]').disabled, true);
  for (const k of ['runninghubUrl', 'runninghubKey', 'rhWorkflowId', 'rhWorkflowName']) assert.equal(p.$('[data-setting="' + k + '"]').disabled, true, k);
  assert.ok(p.$('.k4-rh-off-line'));
});

test('signed out, the eight cloud sections are locked and the others are not', async () => {
  const p = await settingsPage();
  await p.open({});
  const locked = p.$$('[data-cloud-locked]').map((s) => s.dataset.secAnchor).sort();
  assert.deepEqual(locked, ['autobackup', 'backup', 'community', 'credits', 'imagecompute', 'keysync', 'lowbalance', 'support']);
  assert.equal(p.$('.settings-panel').dataset.cloudSignedIn, '0');
});

test('a page drawn for another account never writes into this one', async () => {
  const p = await settingsPage();
  await p.open({ section: 'output' });
  const panel = p.$('[data-sc-body]');
  panel.dataset.settingsScope = 'someone-else';
  const sel = p.$('select[data-setting="maxResolution"]');
  const before = p.w.settingsRuntime.maxResolution;
  sel.value = before === '4K' ? '1K' : '4K';
  sel.dispatchEvent(new p.w.Event('change', { bubbles: true }));
  assert.equal(p.w.settingsRuntime.maxResolution, before);
});

test('colour helpers and the applied variables', async () => {
  const p = await settingsPage();
  const w = p.w;
  assert.equal(w.hexToHsl('#c00'), '0 100% 40%');
  assert.deepEqual({ ...w.hexToRgb('abc') }, { r: 170, g: 187, b: 204 });
  assert.equal(w.hexToRgb('#12345'), null);
  assert.equal(w.isLightColor('#f5f5f5'), true);
  assert.equal(w.isLightColor('#202020'), false);
  const root = w.document.documentElement;
  Object.assign(w.settingsRuntime, { themeCardBg: '#c00', themeText: '', themeAccent: '', opacity: 20 });
  w.settingsApplyAppearance();
  assert.equal(root.style.getPropertyValue('--accent'), '#c00');
  assert.equal(root.style.getPropertyValue('--accent-hsl'), '0 100% 40%');
  assert.equal(root.style.getPropertyValue('--ui-opacity'), '0.35');
  assert.equal(root.dataset.stackOpacityReveal, '1');
  Object.assign(w.settingsRuntime, { themeCardBg: '#f5f5f5' });
  w.applyThemeColors();
  assert.ok(w.document.body.classList.contains('on-light'));
  Object.assign(w.settingsRuntime, { themeText: '#ff0000' });
  w.applyThemeColors();
  assert.ok(!w.document.body.classList.contains('on-light'));
  Object.assign(w.settingsRuntime, { themeCardBg: '', themeText: '', themeAccent: '', opacity: 'abc' });
  w.settingsApplyAppearance();
  for (const v of ['--accent', '--accent-hsl', '--bg', '--card-h', '--tx']) assert.equal(root.style.getPropertyValue(v), '', v);
  assert.equal(root.style.getPropertyValue('--ui-opacity'), '1');
  assert.equal(root.dataset.stackOpacityReveal, undefined);
});

test('shortcut texts: normalising, key events, display and aria forms', async () => {
  const { w } = await settingsPage();
  const norm = [['Ctrl+Shift+Enter', 'mod+shift+enter'], ['shift+ctrl+k', 'mod+shift+k'], ['Ctrl/Cmd+Enter', 'mod+enter'], ['cmd+return', 'mod+enter'], ['', ''], ['alt+', 'alt']];
  for (const [t, want] of norm) assert.equal(w.normalizeShortcutValue(t), want, t);
  const ev = (o) => w.eventShortcutValue(o);
  assert.equal(ev({ key: 'K', code: 'KeyK', ctrlKey: true, shiftKey: true }), 'mod+shift+k');
  assert.equal(ev({ key: 'Process', code: 'KeyQ', shiftKey: true }), 'shift+q');
  assert.equal(ev({ key: '＋', code: 'Equal', ctrlKey: true }), 'mod+=');
  assert.equal(ev({ key: '+', code: 'Equal', ctrlKey: true }), 'mod+plus');
  assert.equal(ev({ key: 'Escape', code: 'Escape', altKey: true }), 'alt+esc');
  assert.equal(ev({ key: 'Control', code: 'ControlLeft', ctrlKey: true }), 'mod');
  assert.equal(w.formatShortcutValue('mod+plus'), 'Ctrl/Cmd+PLUS');
  assert.equal(w.formatShortcutValue('mod+shift+enter'), 'Ctrl/Cmd+Shift+Enter');
  assert.equal(w.shortcutTitle('开始生成', ''), '开始生成（没设快捷键 · 可以在设置卡「快捷键」里设）');
  assert.equal(w.ariaShortcutValue('mod+shift+k'), 'Control+Shift+K Meta+Shift+K');
  assert.equal(w.ariaShortcutValue('alt+esc'), 'Alt+Escape');
});

test('shortcuts: recording stores the normalised text, an unrelated save sends nothing, a failed registration is loud', async () => {
  const p = await settingsPage({ handlers: { set_generation_shortcut: () => { throw new Error('命令 set_generation_shortcut 不存在'); } } });
  const w = p.w;
  await p.open({ section: 'shortcuts' });
  const sent = () => p.shell.calls.filter((c) => /_shortcut$/.test(c.command || '')).length;
  w.shortcutApplyIfChanged();
  await tick(10);
  const base = sent();
  w.settingsSave();
  await tick(10);
  assert.equal(sent(), base, 'an unrelated save calls no shortcut command');
  const input = p.$('input[data-setting="generationShortcut"]');
  input.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'K', code: 'KeyK', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }));
  assert.equal(w.settingsRuntime.generationShortcut, 'mod+shift+k');
  assert.equal(input.value, 'Ctrl/Cmd+Shift+K');
  await waitFor(() => p.logs.some((l) => l.text.includes('SHORTCUT_REGISTER_FAILED') || l.text.includes('快捷键没注册上')), 'a loud registration failure');
  assert.ok(sent() > base);
});

test('"恢复默认" keeps shortcuts and free mode and drops the theme', async () => {
  const p = await settingsPage();
  const w = p.w;
  Object.assign(w.settingsRuntime, { generationShortcut: 'mod+g', freeMode: true, themeAccent: '#123456' });
  w.settingsSave();
  const machineKey = w.machineSettingsKey();
  let reloaded = false;
  w.eval('location.reload = () => {}');
  try { w.settingsResetDefaults(); } catch (_) { reloaded = true; }
  const machine = JSON.parse(w.localStorage.getItem(machineKey) || '{}');
  assert.equal(machine.generationShortcut, 'mod+g');
  assert.equal(machine.freeMode, true);
  assert.equal(machine.themeAccent, undefined);
  assert.equal(w.localStorage.getItem(w.settingsStorageKey()), null);
  void reloaded;
});

test('sound choices: the success slot has no "无", a missing file keeps its name', async () => {
  const { w } = await settingsPage();
  assert.ok(!w.soundChoices('success').some(([v]) => v === 'none'));
  assert.equal(w.soundChoices('allFail')[0][1], '无');
  w.settingsRuntime.soundAllFail = '不存在的声音';
  const last = w.soundChoices('allFail').at(-1);
  assert.deepEqual([...last], ['不存在的声音', '不存在的声音（找不到这个文件）']);
});

test('ComfyUI check refuses an address with a user name before any request', async () => {
  const p = await settingsPage();
  await p.open({ section: 'comfy' });
  p.$('input[data-setting="comfyUrl"]').value = 'http://user:pw@127.0.0.1:8188';
  const before = p.shell.calls.length;
  p.$('[data-comfy-test]').click();
  await tick(10);
  assert.equal(p.$('[data-comfy-result]').textContent, '请填写 http:// 或 https:// 开头、不带账号密码的地址');
  assert.equal(p.shell.calls.slice(before).filter((c) => c.command === 'http_fetch' && JSON.stringify(c.args).includes('system_stats')).length, 0);
});

test('checkpoint interval and about problems', async () => {
  const { w } = await settingsPage();
  for (const [v, want] of [[5, 5], [0, 1], [99, 60], ['x', 5], ['', 5], [12.4, 12]]) { w.settingsRuntime.checkpointIntervalMin = v; assert.equal(w.checkpointIntervalValue(), want, String(v)); }
  const probs = w.aboutProblems([
    { level: 'error', message: 'Bearer abcdef failed sk-ABCDEFGHIJ' }, { level: 'info', message: 'x' },
    { level: 'error', message: 'Bearer zzz failed sk-ABCDEFGHIJ' },
  ]);
  assert.equal(probs.length, 1);
  assert.equal(probs[0].count, 2);
  assert.equal(probs[0].message, 'Bearer *** failed sk-***');
  assert.ok(!w.settingsAboutText().includes('sk-'));
});

test('about: a plug-in at another version warns in its row; the diagnostic text holds no key', async () => {
  const p = await settingsPage();
  const w = p.w;
  // The plug-in's own ready event, as the bridge delivers it.
  w.linkHandleEvent({ type: 'ready', bridgeVersion: '1.0.0' });
  for (let i = 0; i < 2; i++) w.linkLog('Bearer sk-secret-abcdef12345 refused', 'error');
  w.settingsRuntime.ajiKey = 'sk-ana-private-key-123456';
  // The section's slot mounts when it is on screen (Chromium); here the section is mounted directly.
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  w.settingsAboutMount(box);
  const row = [...box.querySelectorAll('.settings-about-row')].find((r) => r.querySelector('.settings-about-key').textContent === 'PS 插件');
  assert.ok(row.textContent.endsWith(' ⚠ 跟软件版本不一样：到「Photoshop 联动」点修复安装'), row.textContent);
  const text = w.settingsAboutText();
  assert.ok(!text.includes('sk-ana-private') && !text.includes('sk-secret-abcdef'), text);
  assert.ok(text.includes('（×2）'));
  const models = box.querySelector('.settings-about-models summary');
  assert.equal(models.textContent, '用到的模型（13 个）与许可证');
});

test('checkpoint admin without the checkpoint module: summary rejects, purge says it cannot; sizes', async () => {
  const p = await settingsPage({ skip: ['records/checkpoints.js'] });
  const A = p.w.K4CheckpointAdmin;
  await assert.rejects(A.summary(), { message: '这个版本没有检查点接口' });
  let done = null;
  const r = await A.purgeAll({ onDone: (x) => { done = x; } });
  assert.equal(r.cancelled, true);
  assert.equal(done.ok, false);
  assert.ok(p.logs.some((l) => l.text.includes('这个版本删不了检查点，请更新软件')) || p.w.document.body.textContent.includes('这个版本删不了检查点，请更新软件'));
  assert.equal(A.sizeText(1073741824 * 1.5), '1.50 GB');
  assert.equal(A.sizeText(1048576 * 3.25), '3.3 MB');
});

test('the reset dialog confirmed after an account switch resets nothing', async () => {
  const p = await settingsPage();
  const w = p.w;
  await p.open({ section: 'reset' });
  let resets = 0;
  w.settingsResetDefaults = () => { resets += 1; };
  const dialogs = [];
  w.UI.dialog = (o) => { dialogs.push(o); return { close() {} }; };
  p.$('[data-settings-reset]').click();
  assert.equal(dialogs.length, 1);
  assert.equal(dialogs[0].title, '恢复当前账号的默认设置');
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'acc-b', deviceId: 'local-device', profileId: 'default' });
  dialogs[0].onConfirm();
  assert.equal(resets, 0, 'the dialog was opened for the old account');
  // The same dialog for the account it was opened for does reset (the page is redrawn for it).
  (await waitFor(() => p.$('[data-settings-reset]'), 'the redrawn reset button')).click();
  dialogs[1].onConfirm();
  assert.equal(resets, 1);
});

test('an account switch takes the old account\'s key fields out of the document at once', async () => {
  const p = await settingsPage();
  const w = p.w;
  w.settingsRuntime.ajiKey = 'sk-old-account-key';
  await p.open({ section: 'provider' });
  assert.equal(p.$('input[data-setting="ajiKey"]').value, 'sk-old-account-key');
  w.dispatchEvent(new w.CustomEvent('lumivander:storage-context', { detail: { accountId: 'acc-b', previousAccountId: 'anonymous' } }));
  assert.equal(w.document.querySelectorAll('#settingsZone input[data-setting="ajiKey"]').length, 0, 'synchronously gone');
  await waitFor(() => p.$$('[data-sec-anchor]').length === 40, 'the new account\'s page');
  assert.notEqual(p.$('input[data-setting="ajiKey"]').value, 'sk-old-account-key');
});

test('debug card: the fake references respect the cap of 5', async () => {
  const p = await settingsPage();
  const w = p.w;
  // jsdom draws nothing; the drawing calls only need to exist.
  w.HTMLCanvasElement.prototype.getContext = () => new Proxy({}, { get: (t, k) => (k === 'createLinearGradient' ? () => ({ addColorStop() {} }) : () => {}) });
  w.HTMLCanvasElement.prototype.toDataURL = () => 'data:image/png;base64,';
  const appended = [];
  let present = 4;
  w.K4PresetReferences = { state: () => ({ fixed: new Array(present).fill({}), temporary: [] }), append: async (imgs) => { appended.push(...imgs); }, clearAll: async () => {} };
  const box = w.document.createElement('div');
  box.innerHTML = w.debugMarkup();
  w.document.body.appendChild(box);
  w.bindSettingsDetail(box);
  const toasts = [];
  w.UI.toast = (text) => { toasts.push(text); return { close() {} }; };
  box.querySelector('[data-ref-fake="2"]').click();
  await waitFor(() => toasts.length, 'a toast');
  assert.equal(appended.length, 1);
  assert.equal(appended[0].name, '调试假图 5 小方');
  assert.equal(toasts[0], '加了 1 张假参考图（上限 5，只加了这么多）');
  present = 5;
  box.querySelector('[data-ref-fake="2"]').click();
  await waitFor(() => toasts.length === 2, 'the refusal');
  assert.equal(toasts[1], '已经有 5 张了（上限 5），先清一下再加');
  assert.equal(appended.length, 1);
  assert.ok(box.querySelector('input[data-setting="debugMode"]'));
});

test('saving with the debug switch just turned on announces debug mode and the environment, once', async () => {
  const p = await settingsPage();
  const w = p.w;
  const box = w.document.createElement('div');
  box.innerHTML = w.debugMarkup() + w.legacySettingsMarkup(3);
  w.document.body.appendChild(box);
  w.bindSettingsDetail(box);
  const lines = [];
  w.dbg = (kind, message, level) => { lines.push([kind, message, level || '']); };
  // The page's timers of one save, run by hand in their order.
  const save = (engine) => {
    w.MATCHENGINE.status = () => engine;
    const queued = [];
    const real = w.setTimeout;
    w.setTimeout = (fn, ms) => { queued.push([ms, fn]); return 0; };
    try {
      box.querySelector('[data-settings-save]').click();
      while (queued.length) { const [, fn] = queued.shift(); fn(); }
    } finally { w.setTimeout = real; }
  };
  const debugSwitch = (on) => { const s = box.querySelector('input[data-setting="debugMode"]'); s.checked = on; s.dispatchEvent(new w.Event('change', { bubbles: true })); };
  save({ available: false });
  assert.deepEqual(lines, [], 'debug mode off: nothing to announce');
  debugSwitch(true);
  save({ available: false });
  assert.deepEqual(lines, [['调试模式', '已开启 · 运行状态会实时弹在这里', 'ok'], ['环境', '校色引擎未启用（用本机算法） · 单次上限 18 张', '']]);
  save({ available: true, tier: 3, device: 'cuda:0' });
  assert.equal(lines.length, 2, 'already on at the last save: said once');
  debugSwitch(false);
  save({ available: true, tier: 3, device: 'cuda:0' });
  debugSwitch(true);
  save({ available: true, tier: 3, device: 'cuda:0' });
  assert.deepEqual(lines.slice(2), [['调试模式', '已开启 · 运行状态会实时弹在这里', 'ok'], ['环境', '校色引擎在线 档3 · cuda:0 · 单次上限 18 张', '']]);
});

test('the cloud backup view\'s links move the settings card to the sign-in, the other backup parts and the records', async () => {
  const p = await settingsPage();
  const w = p.w;
  const rows = [
    // [part of the view, link, settings section it leads to]
    ['backup', 'login', 'account'], ['backup', 'preferences', 'autobackup'], ['backup', 'keys', 'keysync'],
    ['preferences', 'records', 'backup'], ['keys', 'preferences', 'autobackup'],
  ];
  for (const [section, name, to] of rows) {
    const box = w.document.createElement('div');
    w.document.body.appendChild(box);
    const close = w.K4CloudBackup.open(box, { section, showBack: true });
    const link = box.querySelector('[data-cloud-link="' + name + '"]');
    assert.ok(link, section + ' shows the link ' + name);
    assert.deepEqual([link.hidden, link.disabled], [false, false], 'signed out, the links are there and usable');
    link.click();
    await waitFor(() => p.zone.dataset.settingsTab === to, name + ' → ' + to);
    close();
  }
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  w.K4CloudBackup.open(box, { section: 'backup', showBack: true });
  assert.deepEqual([...box.querySelectorAll('.k4-cloud-backup-links button')].map((b) => b.textContent), ['登录账号', '自动备份设置', 'API Key 同步设置', '备份与恢复记录', '返回连接设置']);
  assert.equal(box.querySelector('.k4-cloud-backup-actions button').disabled, true, 'the backup actions need a sign-in');
});
