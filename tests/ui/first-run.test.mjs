// The first-use terms on this machine: what counts as accepted, the versioned receipt, a
// storage that fails, the one dialog two gates share, the setup window taking precedence, and
// the tutorial copy's own keys.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick } from './lib/page.mjs';

afterEach(closeAllPages);

const KEY = 'lumivander.k4.first-use-consent.v1';
const RECEIPT = 'lumivander.k4.first-use-consent.receipt';

// A local storage that refuses reads or writes on demand, as a full disk or a broken profile does.
function failingStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  const s = {
    failRead: false, failWrite: false,
    getItem(k) { if (s.failRead) throw new Error('SecurityError'); return data.has(k) ? data.get(k) : null; },
    setItem(k, v) { if (s.failWrite) throw new Error('QuotaExceededError'); data.set(k, String(v)); },
    removeItem(k) { if (s.failWrite) throw new Error('QuotaExceededError'); data.delete(k); },
    data,
  };
  return s;
}

function page({ stored = {}, tutorial = false, ui = true, setup } = {}) {
  const storage = failingStorage(stored);
  const dialogs = [], notices = [], reports = [];
  const p = makePage({
    before: (w) => {
      Object.defineProperty(w, 'localStorage', { value: storage, configurable: true });
      if (tutorial) w.__K4_TUTORIAL__ = true;
      if (ui) w.UI = { dialog: (o) => { dialogs.push(o); return {}; }, notice: (o) => { notices.push(o); return {}; } };
      w.ERR = { report: (code, o) => reports.push({ code, o }) };
      if (setup) w.K4Setup = setup;
    },
    scripts: ['setup/first-run-contract.js'],
  });
  return { ...p, F: p.window.K4FirstRun, storage, dialogs, notices, reports };
}

test('what counts as accepted: the consent with the current receipt or with none', () => {
  const rows = [
    ['nothing stored', {}, false],
    ['consent without a receipt', { [KEY]: 'accepted' }, true],
    ['current receipt', { [KEY]: 'accepted', [RECEIPT]: JSON.stringify({ version: '2026-11-v4', acceptedAt: 'x' }) }, true],
    ['older receipt', { [KEY]: 'accepted', [RECEIPT]: JSON.stringify({ version: '2026-05-v3' }) }, false],
    ['unreadable receipt', { [KEY]: 'accepted', [RECEIPT]: '{not json' }, false],
    ['receipt without the consent', { [RECEIPT]: JSON.stringify({ version: '2026-11-v4' }) }, false],
    ['another consent value', { [KEY]: 'yes' }, false],
  ];
  for (const [what, stored, expected] of rows) assert.equal(page({ stored }).F.isComplete(), expected, what);
  const p = page({ stored: { [KEY]: 'accepted' } });
  p.storage.failRead = true;
  assert.equal(p.F.isComplete(), false, 'a storage that cannot be read must count as no consent');
  assert.equal(p.F.receipt(), null);
});

test('an older receipt is asked again once, and accepting writes the current version', async () => {
  const p = page({ stored: { [KEY]: 'accepted', [RECEIPT]: JSON.stringify({ version: '2026-05-v3' }) } });
  const a = p.F.require();
  const b = p.F.require();
  await tick();
  assert.equal(p.dialogs.length, 1, 'two gates asking at once must share one dialog');
  const d = p.dialogs[0];
  assert.equal(d.title, '首次使用说明与条款');
  assert.equal(d.confirm, '我知道了并同意');
  assert.equal(d.cancel, '暂不使用');
  assert.ok(d.body.startsWith('开始使用前，请确认你已了解：'));
  d.onConfirm();
  assert.deepEqual([await a, await b], [true, true]);
  const r = p.F.receipt();
  assert.equal(r.version, '2026-11-v4');
  assert.ok(!Number.isNaN(Date.parse(r.acceptedAt)));
  assert.equal(p.storage.data.get(KEY), 'accepted');
  assert.equal(await p.F.require(), true);
  assert.equal(p.dialogs.length, 1, 'an accepted user was asked again');
});

test('declining blocks the work with a notice and asks again next time', async () => {
  const p = page();
  const answer = p.F.require();
  await tick();
  p.dialogs[0].onCancel();
  assert.equal(await answer, false);
  assert.equal(p.notices[0].title, '尚未同意使用条款');
  assert.equal(p.notices[0].body, '本次修图已阻断。完成阅读并同意后，才能开始计算。');
  assert.equal(p.F.isComplete(), false);
  p.F.require();
  await tick();
  assert.equal(p.dialogs.length, 2);
});

test('a failed save yields false, reports FIRST_USE_SAVE_FAILED and leaves no consent behind', async () => {
  const p = page();
  p.storage.failWrite = true;
  assert.equal(p.F.accept('2026-11-v4'), false);
  const answer = p.F.require();
  await tick();
  p.dialogs[0].onConfirm();
  assert.equal(await answer, false);
  assert.deepEqual(p.reports.map((r) => r.code), ['FIRST_USE_SAVE_FAILED']);
  assert.equal(p.storage.data.size, 0);
  assert.equal(p.F.reset(), false, 'a reset that could not remove the keys must say so');
});

test('accept takes only the current version; reset removes both keys', () => {
  const p = page();
  assert.equal(p.F.accept('2026-05-v3'), false);
  assert.equal(p.storage.data.size, 0, 'an older version string saved a consent');
  assert.equal(p.F.accept(p.F.version), true);
  assert.equal(p.F.isComplete(), true);
  assert.equal(p.F.reset(), true);
  assert.equal(p.F.isComplete(), false);
  assert.equal(p.storage.data.size, 0);
  const t = p.F.describe();
  assert.equal(t.version, '2026-11-v4');
  assert.equal(t.title, '首次使用说明与条款');
  assert.ok(t.body.includes('\n\n使用数据（遥测）默认开启'));
  assert.ok(Object.isFrozen(p.F));
});

test('while the first-run setup is pending the setup window opens instead of a dialog', async () => {
  let opened = 0;
  const p = page({ setup: { isBlocking: () => true, open: () => { opened += 1; } } });
  assert.equal(await p.F.require(), false);
  await tick();
  assert.equal(opened, 1);
  assert.equal(p.dialogs.length, 0);
});

test('without the dialog component the gate waits one turn, then yields false', async () => {
  const p = page({ ui: false });
  const answer = p.F.require();
  p.window.UI = { dialog: (o) => { p.dialogs.push(o); } };
  await tick();
  assert.equal(p.dialogs.length, 1, 'a component ready on the next turn was not used');
  p.dialogs[0].onConfirm();
  assert.equal(await answer, true);
  const q = page({ ui: false });
  assert.equal(await q.F.require(), false);
});

test('the tutorial copy writes only its own keys', () => {
  const p = page({ tutorial: true, stored: { [KEY]: 'accepted' } });
  assert.equal(p.F.key, 'lumivander.k4.tutorial.first-use-consent.v1');
  assert.equal(p.F.isComplete(), false, 'the tutorial read the real consent');
  assert.equal(p.F.accept('2026-11-v4'), true);
  assert.deepEqual([...p.storage.data.keys()].sort(),
    [KEY, 'lumivander.k4.tutorial.first-use-consent.receipt', 'lumivander.k4.tutorial.first-use-consent.v1'].sort());
  assert.equal(p.storage.data.get(KEY), 'accepted');
  assert.equal(p.storage.data.has(RECEIPT), false);
});
