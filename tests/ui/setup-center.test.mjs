// The main window's side of the first-run setup against a recording setup channel: when a
// run is required and what it locks, the terms, Photoshop choice and plug-in steps, the
// finish and close rules, a destroyed required window, and how failures are reported.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick, until } from './lib/page.mjs';

afterEach(closeAllPages);

const RECORD = 'lumivander.k4.setup.local.v1';
const ACCEPTED = {
  'lumivander.k4.first-use-consent.v1': 'accepted',
  'lumivander.k4.first-use-consent.receipt': JSON.stringify({ version: '2026-11-v4', acceptedAt: '2026-01-01T00:00:00Z' }),
};
const PS = (p) => ({ path: p, version: '2024' });

// A page with the setup modules, a setup channel that records every request, and Photoshop
// and link services a test steers. `late`: the main page's rest loader as the modules see it.
function page({ stored = {}, candidates = [PS('/ps/2024/Photoshop.exe')], bridge = null, replies = {}, autoOpen = true, photoshop = {}, late } = {}) {
  const requests = [];
  const reports = [], resolved = [], events = [];
  const channel = { action: null, closed: null };
  const services = { autoOpen, opened: [] };
  const p = makePage({
    before: (w) => {
      for (const [k, v] of Object.entries(stored)) w.localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
      if (late) w.K4LateScripts = late;
      // A storage that refuses to keep the setup record while `failWrites` is set, as a full disk does.
      const real = w.localStorage;
      const wrapped = {
        getItem: (k) => real.getItem(k),
        setItem: (k, v) => { if (services.failWrites && k === RECORD) throw new Error('QuotaExceededError'); real.setItem(k, v); },
        removeItem: (k) => real.removeItem(k),
      };
      Object.defineProperty(w, 'localStorage', { value: wrapped, configurable: true });
      w.ERR = { report: (code, o) => reports.push({ code, o }), resolve: (k) => resolved.push(k) };
      w.UI = { dialog: () => ({}), notice: () => ({}) };
      w.uiwin = {
        setup: {
          request: (operation, payload) => {
            requests.push({ operation, payload: JSON.parse(JSON.stringify(payload || {})) });
            const r = replies[operation];
            return Promise.resolve(typeof r === 'function' ? r(payload) : r || { ok: true });
          },
          onAction: (cb) => { channel.action = cb; return () => {}; },
          onClosed: (cb) => { channel.closed = cb; return () => {}; },
        },
        photoshop: {
          discover: async () => ({ ok: true, candidates: candidates.slice() }),
          inspect: async () => ({ ok: true, running: false }),
          launch: async (c) => { services.opened.push(['launch', c.path]); return { ok: true }; },
          install: async () => ({ ok: true, backupId: 'b-1' }),
          rollback: async () => ({ ok: true }),
          choose: async () => ({ ok: false, cancelled: true }),
          ...photoshop,
        },
        link: { status: async () => ({ ok: true, bridge: bridge ? bridge() : null }) },
      };
      for (const name of ['lumivander:setup-window-closed', 'lumivander:bridge-installed']) w.addEventListener(name, () => events.push(name));
    },
    scripts: ['setup/first-run-contract.js', 'setup/setup-center.js'],
  });
  const S = p.window.K4Setup;
  S.configure({
    autoOpen,
    providerConfigured: () => false,
    openEmbedded: () => services.opened.push(['embedded']),
    openProvider: () => services.opened.push(['provider']),
    openAssistant: () => services.opened.push(['assistant']),
    openGuide: () => services.opened.push(['guide']),
  });
  const html = p.document.documentElement;
  const last = (op) => [...requests].reverse().find((r) => r.operation === op);
  const model = () => { const m = [...requests].reverse().find((r) => r.operation === 'update' || r.operation === 'open'); return m && m.payload; };
  const act = async (action, value) => {
    const m = model();
    channel.action({ session: m.session, action, value });
    await until(() => !model().busy);
    await tick();
    return model();
  };
  const record = () => JSON.parse(p.window.localStorage.getItem(RECORD) || '{}');
  return { ...p, S, requests, reports, resolved, events, channel, services, html, last, model, act, record };
}

test('a first start opens a required run that locks the page and cannot be closed', async () => {
  const p = page();
  await p.S.boot();
  await until(() => p.model() && !p.model().busy);
  const open = p.last('open').payload;
  assert.equal(open.required, true);
  assert.match(open.session, /^setup-\d+-1$/);
  assert.equal(open.agreed, false);
  assert.equal(open.consent.version, '2026-11-v4');
  assert.ok(p.html.classList.contains('setup-window-open'));
  assert.ok(p.html.classList.contains('setup-required'));
  assert.equal(p.document.body.inert, true, 'the main page stayed usable under a required setup');
  assert.equal(p.S.isBlocking(), true);

  assert.equal(await p.S.close(), false);
  assert.equal(p.model().notice, '请先同意使用条款；Photoshop 联动和服务配置可以稍后完成。');
  assert.equal(p.last('close'), undefined, 'a refused close still reached the window');

  // Nothing but the terms is done before they are accepted.
  await p.act('ps', '/ps/2024/Photoshop.exe');
  await p.act('install');
  assert.equal(p.record().backupId, undefined);

  let m = await p.act('consent');
  assert.equal(m.terms, true);
  m = await p.act('terms-accept', '2026-11-v4');
  assert.equal(m.terms, false);
  assert.equal(m.agreed, true);
  assert.equal(p.record().photoshopPath, '/ps/2024/Photoshop.exe', 'the only candidate was not chosen by itself');
});

// The window's model reads modules of the main page's rest (the assistant's connection here, the
// tutorial's chapters in the guide): a window opened before the rest ran is told again once it has.
test('a window opened before the page\'s rest ran gets the rest\'s state once it has run', async () => {
  let pending = true;
  const waiting = [];
  const p = page({ late: { restPending: () => pending, afterRest: (fn) => (pending ? waiting.push(fn) : fn()) } });
  await p.S.boot();
  await until(() => p.model() && !p.model().busy);
  assert.equal(p.model().assistantReady, false);
  const sent = p.requests.length;
  p.window.K4AssistantPanel = { connectionState: () => ({ ready: true }) };
  pending = false;
  for (const fn of waiting.splice(0)) fn();
  await until(() => p.requests.length > sent);
  assert.equal(p.requests.at(-1).operation, 'update');
  assert.equal(p.model().assistantReady, true);
  assert.equal(p.model().session, p.last('open').payload.session, 'the same run');
});

test('a refused close asks for the terms only while they are not accepted, and otherwise names what is left', async () => {
  // A guide whose every other need is met: its missing text is empty.
  const guide = (w) => {
    w.K4OnboardingCore = { required: (record) => !record.finishedAt };
    w.K4Onboarding = { begin() {}, model: () => ({}), readiness: () => ({ ok: true, missing: '' }), handle: async () => {}, finished() {} };
  };
  const rows = [
    // [guide run, terms accepted, the notice of the refused close]
    [false, false, '请先同意使用条款；Photoshop 联动和服务配置可以稍后完成。'],
    [false, true, '点「进入软件（稍后配置）」进软件；Photoshop 联动和服务配置可以稍后完成。'],
    [true, false, '引导还没走完：先同意使用条款。（不想继续可以点右上角「退出软件」，下次打开从这一步接着来）'],
    [true, true, '引导还没走完：点「开始使用」进软件。（不想继续可以点右上角「退出软件」，下次打开从这一步接着来）'],
  ];
  for (const [withGuide, accepted, notice] of rows) {
    const p = page({ stored: accepted ? ACCEPTED : {} });
    if (withGuide) guide(p.window);
    await p.S.open();
    await until(() => p.model() && !p.model().busy);
    assert.equal(p.model().required, true);
    assert.equal(await p.S.close(), false, 'a required run was closed before it was finished');
    await tick();
    assert.equal(p.model().notice, notice, (withGuide ? 'guide run' : 'plain run') + (accepted ? ', terms accepted' : ', terms not accepted'));
    closeAllPages();
  }
});

test('the choice of Photoshop, the plug-in installation and its rollback', async () => {
  const p = page({ stored: ACCEPTED, candidates: [PS('/ps/a/Photoshop.exe'), PS('/ps/b/Photoshop.exe')] });
  await p.S.open();
  await until(() => p.model() && !p.model().busy);
  assert.equal(p.record().photoshopPath, undefined, 'one of two candidates was chosen without the user');
  await p.act('ps', '/elsewhere/Photoshop.exe');
  assert.equal(p.record().photoshopPath, undefined, 'a path outside the candidates was taken');
  await p.act('ps', '/ps/a/Photoshop.exe');
  let m = await p.act('install');
  assert.equal(m.notice, '桥接文件已就绪。打开 Photoshop 的增效工具中的桥接面板，等待真实连接响应。');
  assert.equal(m.state.backupId, 'b-1');
  assert.deepEqual(p.events, ['lumivander:bridge-installed']);
  assert.deepEqual(p.resolved, ['uxp-install-blocked']);
  m = await p.act('ps', '/ps/b/Photoshop.exe');
  assert.equal(m.state.backupId, undefined, 'another Photoshop kept the first one\'s backup');
  await p.act('ps', '/ps/a/Photoshop.exe');
  await p.act('install');
  m = await p.act('rollback');
  assert.equal(m.notice, '上次桥接文件已恢复。');
  assert.equal(m.state.backupId, undefined);
});

test('finishing stamps the record, verifies the bridge only when it answers, and ends the run', async () => {
  const rows = [['answering', () => ({ connected: true, lastPollAt: new Date().toISOString() }), true],
    ['stopped', () => ({ connected: true, lastPollAt: new Date(Date.now() - 60000).toISOString() }), false]];
  for (const [what, bridge, verified] of rows) {
    const p = page({ stored: ACCEPTED, bridge });
    await p.S.open();
    await until(() => p.model() && !p.model().busy);
    assert.equal(p.model().bridgeReady, verified, what);
    assert.equal(p.model().canFinish, true);
    const session = p.model().session;
    p.channel.action({ session, action: 'finish' });
    await until(() => p.last('close'));
    const r = p.record();
    assert.ok(!Number.isNaN(Date.parse(r.finishedAt)), what);
    assert.equal('bridgeVerifiedAt' in r, verified, what);
    assert.deepEqual(p.last('close').payload, { session, completed: true });
    assert.equal(p.html.classList.contains('setup-window-open'), false);
    assert.equal(p.html.classList.contains('setup-required'), false);
    assert.equal(p.document.body.inert, false);
    assert.deepEqual(p.events, ['lumivander:setup-window-closed']);
  }
});

test('a destroyed required window reopens a required run; a finished one does not', async () => {
  const p = page({ stored: ACCEPTED });
  await p.S.open();
  await until(() => p.model() && !p.model().busy);
  const first = p.model().session;
  p.channel.closed({ session: first });
  await until(() => p.requests.filter((r) => r.operation === 'open').length === 2);
  const again = p.last('open').payload;
  assert.notEqual(again.session, first);
  assert.equal(again.required, true);
  assert.ok(p.html.classList.contains('setup-required'));

  const q = page({ stored: { ...ACCEPTED, [RECORD]: { finishedAt: '2026-01-01T00:00:00Z' } } });
  await q.S.open({ guide: true });
  await until(() => q.model() && !q.model().busy);
  q.channel.closed({ session: q.model().session });
  await tick(20);
  assert.equal(q.requests.filter((r) => r.operation === 'open').length, 1);
  assert.equal(q.S.isOpen(), false);
});

test('an action during the detection is dropped, and the window is told it is still busy', async () => {
  let release;
  const slow = new Promise((r) => { release = r; });
  const p = page({ stored: ACCEPTED, photoshop: { discover: async () => { await slow; return { ok: true, candidates: [PS('/ps/x/Photoshop.exe')] }; } } });
  const opening = p.S.open();
  await until(() => p.last('open'));
  const updates = () => p.requests.filter((r) => r.operation === 'update').length;
  const before = updates();
  p.channel.action({ session: p.last('open').payload.session, action: 'consent' });
  // The window holds its controls from its send until a view model comes: without one it
  // would look usable while every click went nowhere.
  await until(() => updates() > before);
  assert.equal(p.last('update').payload.busy, true);
  release();
  await opening;
  assert.equal(p.model().terms, false, 'an action sent while busy was carried out');
});

test('failures are reported with the plug-in code or as SETUP_OPERATION_FAILED', async () => {
  const rows = [
    ['Photoshop still running', { install: async () => ({ ok: false, error: 'UXP_PS_RUNNING' }) }, 'UXP_PS_RUNNING', 'uxp-install-blocked'],
    ['a Photoshop code with its detail', { install: async () => ({ ok: false, error: 'PHOTOSHOP_NOT_FOUND: gone' }) }, 'PHOTOSHOP_NOT_FOUND', undefined],
    ['anything else', { install: async () => { throw new Error('磁盘满了'); } }, 'SETUP_OPERATION_FAILED', undefined],
  ];
  for (const [what, photoshop, code, resolveKey] of rows) {
    const p = page({ stored: ACCEPTED, photoshop });
    await p.S.open();
    await until(() => p.model() && !p.model().busy);
    const m = await p.act('install');
    assert.deepEqual(p.reports.map((r) => r.code), [code], what);
    assert.equal(p.reports[0].o.resolveKey, resolveKey, what);
    assert.ok(m.notice, what + ': the required run did not show the failure');
    assert.equal(p.S.isOpen(), true, what + ': a required run was closed by a failure');
  }
  // A non-required window run is closed by its failure instead.
  const q = page({ stored: { ...ACCEPTED, [RECORD]: { finishedAt: '2026-01-01T00:00:00Z', photoshopPath: '/ps/2024/Photoshop.exe' } },
    photoshop: { install: async () => ({ ok: false, error: 'UXP_PACKAGE_INVALID' }) } });
  await q.S.open({ guide: true });
  await until(() => q.model() && !q.model().busy);
  q.channel.action({ session: q.model().session, action: 'install' });
  await until(() => q.last('close'));
  assert.equal(q.S.isOpen(), false);
  assert.deepEqual(q.reports.map((r) => r.code), ['UXP_PACKAGE_INVALID']);
});

test('a required window that never opened releases the page', async () => {
  const p = page({ replies: { open: { ok: false, error: '请先处理当前提示，再打开开始设置。' } } });
  await p.S.open();
  assert.equal(p.html.classList.contains('setup-required'), false);
  assert.equal(p.document.body.inert, false);
  assert.deepEqual(p.reports.map((r) => r.code), ['SETUP_OPERATION_FAILED']);
});

test('boot starts the chosen Photoshop when it is not running, and only after the terms', async () => {
  const stored = { [RECORD]: { finishedAt: '2026-01-01T00:00:00Z', photoshopPath: '/ps/2024/Photoshop.exe' } };
  const p = page({ stored: { ...ACCEPTED, ...stored } });
  await p.S.boot();
  assert.deepEqual(p.services.opened, [['launch', '/ps/2024/Photoshop.exe']]);
  assert.equal(p.last('open'), undefined, 'a finished setup opened by itself');
  const q = page({ stored: { ...ACCEPTED, [RECORD]: { ...stored[RECORD], autoLaunch: false } } });
  await q.S.boot();
  assert.deepEqual(q.services.opened, []);
  const r = page({ stored });
  await r.S.boot();
  assert.deepEqual(r.services.opened, [], 'Photoshop was started before the terms were accepted');
});

test('without auto-open a pending setup does not block the gates; with it, it does', () => {
  assert.equal(page({ autoOpen: false }).S.isBlocking(), false);
  assert.equal(page({ autoOpen: true }).S.isBlocking(), true);
  const done = page({ stored: { [RECORD]: { finishedAt: 'x' } } });
  assert.equal(done.S.isRequired(), false);
  assert.equal(done.S.isBlocking(), false);
});

test('the settings section before the first finish points to the setup window, after it is the embedded panel', async () => {
  const p = page({ stored: ACCEPTED });
  const box = p.document.createElement('div');
  p.document.body.appendChild(box);
  p.S.mount(box, { section: 'photoshop' });
  assert.equal(box.textContent, '请先完成首次使用设置。');
  await until(() => p.last('open'));
  assert.equal(p.last('open').payload.required, true);

  const q = page({ stored: { ...ACCEPTED, [RECORD]: { finishedAt: '2026-01-01T00:00:00Z' } } });
  q.window.K4SetupRenderer = { create: (el, o) => ({ paint: (m) => { el.dataset.painted = m.session; el.dataset.step = o.step; }, dispose: () => { el.dataset.disposed = '1'; } }) };
  const host = q.document.createElement('div');
  q.document.body.appendChild(host);
  const undo = q.S.mount(host, { section: 'assistant' });
  await until(() => q.last('attach'));
  assert.equal(q.last('attach').payload.required, false);
  assert.equal(host.dataset.step, '3');
  assert.equal(q.S.isOpen(), false, 'an embedded run counted as a window');
  undo();
  await until(() => q.last('detach'));
  assert.equal(host.dataset.disposed, '1');
});

test('a setup record that cannot be saved is reported, never taken as saved', async () => {
  const p = page({ stored: ACCEPTED });
  await p.S.open();
  await until(() => p.model() && !p.model().busy);
  p.services.failWrites = true;
  const m = await p.act('autolaunch', false);
  assert.deepEqual(p.reports.map((r) => r.code), ['SETUP_OPERATION_FAILED']);
  assert.match(m.notice, /^设置记录没有保存/);
  assert.equal(p.record().autoLaunch, undefined);
  assert.equal(m.state.autoLaunch, undefined, 'the panel showed a change that was never saved');
});

test('the tutorial copy keeps its own setup record and counts as set up without the guide', () => {
  const done = { finishedAt: '2026-01-01T00:00:00Z', photoshopPath: 'C:\\教程\\Photoshop.exe', autoLaunch: false };
  for (const [tutorial, required] of [[false, true], [true, false]]) {
    const { window: w } = makePage({
      before: (win) => {
        if (tutorial) win.__K4_TUTORIAL__ = true;
        win.localStorage.setItem(tutorial ? 'lumivander.k4.tutorial.setup.local.v1' : RECORD, JSON.stringify(done));
      },
      scripts: ['setup/onboarding-core.js', 'setup/first-run-contract.js', 'setup/setup-center.js'],
    });
    assert.equal(w.K4Setup.isRequired(), required, tutorial ? 'tutorial copy' : 'main page: a record without the guide still asks for it');
    assert.equal(w.K4Setup.state().photoshopPath, done.photoshopPath);
    if (tutorial) assert.equal(w.localStorage.getItem(RECORD), null, "the user's own record was touched");
  }
});
