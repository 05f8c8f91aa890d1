// What the four global shortcuts do on the real main page (jsdom, the shell's events through
// its fake): the first registration at start, the blocked hint, the collapse toggle and the
// free-mode compact square's figures.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages, tick } from './lib/page.mjs';
afterEach(closeAllPages);

const waitFor = async (fn, what) => { for (let i = 0; i < 200; i++) { const v = fn(); if (v) return v; await tick(10); } throw new Error('never: ' + what); };

test('stored shortcuts are registered at start, each with its own command, and a refusal is loud', async () => {
  const sent = {};
  const handlers = {};
  for (const k of ['generation', 'reference', 'collapse', 'provider']) handlers['set_' + k + '_shortcut'] = (a) => { sent[k] = a.accelerator; return k === 'provider' ? { ok: false, error: '组合键可能已被其他软件占用' } : { ok: true, shortcut: a.accelerator }; };
  const p = mainPage({
    handlers,
    before: (w) => {
      // The machine record as an earlier run left it.
      const keys = [];
      const orig = w.Storage.prototype.getItem;
      w.Storage.prototype.getItem = function (k) {
        if (/machine-settings\.v1/.test(k)) { keys.push(k); return JSON.stringify({ collapseShortcut: 'mod+alt+c', providerShortcut: 'mod+alt+p' }); }
        return orig.call(this, k);
      };
    },
  });
  await waitFor(() => Object.keys(sent).length === 4, 'four registrations');
  assert.equal(sent.generation, '');
  assert.ok(sent.collapse && sent.provider, JSON.stringify(sent));
  await waitFor(() => p.logs.some((l) => l.text.includes('（换下一家渠道）没注册上：组合键可能已被其他软件占用')) || p.window.document.body.textContent.includes('（换下一家渠道）没注册上'), 'the provider failure');
  assert.ok(!p.logs.some((l) => /SHORTCUT_REGISTER_FAILED/.test(l.text) && /一键收起/.test(l.text)), 'the registered one is not reported');
});

test('collapse: the shell event toggles the panel, a dialog blocks with one hint per three seconds', async () => {
  const p = mainPage();
  const w = p.window;
  const toasts = [];
  w.UI.toast = (text) => { toasts.push(text); return { close() {} }; };
  assert.equal(w.clpCollapsed(), false);
  p.shell.fire('shortcut:collapse', {});
  await waitFor(() => w.clpCollapsed(), 'collapsed');
  p.shell.fire('shortcut:collapse', {});
  await waitFor(() => !w.clpCollapsed(), 'expanded again');
  // A shortcut field in focus: recording must not collapse.
  const input = w.document.createElement('input');
  input.setAttribute('data-shortcut-input', '');
  w.document.body.appendChild(input);
  input.focus();
  assert.equal(w.toggleCollapseByShortcut(), false);
  input.blur();
  const dialog = w.UI.dialog({ title: '确认', body: '测试', confirm: '好' });
  await tick(20);
  assert.equal(w.k4OverlayOpen(), true);
  p.shell.fire('shortcut:collapse', {});
  p.shell.fire('shortcut:collapse', {});
  await waitFor(() => toasts.length, 'the hint');
  await tick(20);
  assert.deepEqual(toasts, ['快捷键这次没执行：有弹窗或工具窗口开着，先关掉它再按']);
  assert.equal(w.clpCollapsed(), false);
  if (dialog && typeof dialog.close === 'function') dialog.close();
});

test('free compact summary counts running tasks, finished shots and open L2 cards', () => {
  const p = mainPage({ tail: 'window.__tasks = (l) => { taskList = l; };' });
  const w = p.window;
  w.__tasks([
    { id: 'a', status: 'running', pct: 40, shots: [{ done: true }, { done: false }] },
    { id: 'b', status: 'running', pct: 130, shots: [{ done: true }, { done: true, error: 'x' }] },
    { id: 'c', status: 'done', pct: 100, shots: [{ done: true }] },
  ]);
  const s = w.freeCompactSummary();
  assert.equal(s.running, 2);
  assert.equal(s.pct, 70);
  assert.equal(s.doneShots, 3);
  assert.equal(typeof s.preset, 'string');
  assert.equal(JSON.stringify(s.link), '{"connected":false,"background":false}');
  w.__tasks([]);
  assert.equal(w.freeCompactSummary().pct, 0);
});
