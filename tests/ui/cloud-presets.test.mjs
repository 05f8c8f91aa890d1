// Cloud presets over a stand-in online-service client and the real preset store: which
// cards and notices a sync gives (automatic or asked for, sharing off, a service without the
// library, one or both feeds failing), the reply, and what an account switch does. The long
// delays (the switch delay, the half-hour timer) run on a hand clock; short ones stay real.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages } from './lib/page.mjs';
import { presetPage } from './lib/preset-page.mjs';

afterEach(() => closeAllPages());
const plain = (v) => JSON.parse(JSON.stringify(v));

function failure(code, status, message) { const e = new Error(message || code); e.code = code; e.status = status; return e; }

function backend(w) {
  const listeners = new Set();
  const b = {
    snap: { signedIn: true, account: { id: 7, email: 'a@x', share_activity: 1 } },
    official: () => ({ hash: 'h1', items: [{ id: 'o1', title: '官方一', content: 'one' }] }),
    library: () => ({ items: [], cursor: 'c1' }),
    calls: [],
    state() { return b.snap; },
    onChange(fn) { listeners.add(fn); },
    async officialPresets() { b.calls.push('official'); return b.official(); },
    async presetLibrary(cursor) { b.calls.push('library:' + cursor); return b.library(); },
    change(snap) { b.snap = snap; for (const fn of listeners) fn(snap); },
  };
  w.K4Backend = b;
  return b;
}
// Delays of a second or more wait for `advance`; shorter ones are the page's own and run.
function handClock(w) {
  const realSet = w.setTimeout.bind(w), realClear = w.clearTimeout.bind(w);
  const timers = new Map();
  let now = 0, seq = 0;
  const add = (fn, ms, every) => { const id = 'c' + (++seq); timers.set(id, { fn, at: now + ms, every: every ? ms : 0 }); return id; };
  w.setTimeout = (fn, ms, ...a) => (ms >= 1000 ? add(() => fn(...a), ms, false) : realSet(fn, ms, ...a));
  w.setInterval = (fn, ms) => add(fn, ms, true);
  w.clearTimeout = (id) => (timers.has(id) ? timers.delete(id) : realClear(id));
  w.clearInterval = (id) => timers.delete(id);
  return {
    pending: () => [...timers.values()].map((t) => t.at - now).sort((a, b) => a - b),
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, t] = due;
        now = t.at;
        if (t.every) t.at += t.every; else timers.delete(id);
        t.fn();
      }
      now = end;
    },
  };
}

async function page({ watch = false } = {}) {
  let b, clock;
  const notices = [];
  const p = presetPage({
    sync: true, extra: ['presets/cloud-presets.js'],
    before: (w) => {
      b = backend(w);
      clock = handClock(w);
      w.UI = { notice: (o) => { notices.push(o); return { close() {} }; } };
      // The module watches the account once the page has loaded; the tests that do not look
      // at the watching keep it from starting.
      if (!watch) Object.defineProperty(w.document, 'readyState', { value: 'loading', configurable: true });
    },
  });
  await p.P.init();
  // The store's own start-up (the built-in body drawing jsdom cannot decode) is not this.
  p.window.ERR.reports.length = 0;
  return { ...p, b, clock, notices, CP: p.window.K4CloudPresets, reports: p.window.ERR.reports };
}
const codes = (reports) => reports.map((r) => r.code);

// [case, arrange, manual, reply, report codes, notice title]
const CASES = [
  ['automatic, something new', () => {}, false, { added: 1, updated: 0, keptYours: 0 }, [], '云端预设已同步'],
  ['automatic, nothing new', (b) => { b.official = () => ({ hash: 'h1', items: [] }); }, false, { added: 0, updated: 0, keptYours: 0 }, [], null],
  ['manual, nothing new', (b) => { b.official = () => ({ hash: 'h1', items: [] }); }, true, { added: 0, updated: 0, keptYours: 0 }, [], '云端预设已是最新'],
  ['automatic, sharing off', (b) => { b.snap.account.share_activity = 0; }, false, { added: 1, updated: 0, keptYours: 0 }, [], '云端预设已同步'],
  ['manual, sharing off, nothing new', (b) => { b.snap.account.share_activity = false; b.official = () => ({ hash: 'h', items: [] }); }, true, { added: 0, updated: 0, keptYours: 0 }, ['CLOUD_PRESETS_NEED_ACTIVITY'], null],
  ['manual, the service refuses the library', (b) => { b.library = () => { throw failure('CLOUD_PRESETS_NEED_ACTIVITY', 403); }; b.official = () => { throw failure('BACKEND_REQUEST_FAILED', 500, 'official down'); }; }, true, { added: 0, updated: 0, keptYours: 0 }, ['CLOUD_PRESETS_NEED_ACTIVITY'], null],
  ['a service without the library', (b) => { b.library = () => { throw failure('BACKEND_REQUEST_FAILED', 404); }; }, true, { added: 1, updated: 0, keptYours: 0 }, [], '云端预设已同步'],
  ['the official feed failing, the library fine', (b) => { b.official = () => { throw failure('BACKEND_REQUEST_FAILED', 502, 'bad gateway'); }; }, true, { added: 0, updated: 0, keptYours: 0 }, [], '云端预设已是最新'],
  ['both failing', (b) => { b.official = () => { throw failure('BACKEND_REQUEST_FAILED', 502, 'first'); }; b.library = () => { throw failure('BACKEND_REQUEST_FAILED', 500, 'second'); }; }, false, { ok: false, error: 'first' }, ['CLOUD_PRESETS_SYNC_FAILED'], null],
  ['manual, signed out', (b) => { b.snap = { signedIn: false }; }, true, { skipped: true, reason: 'signed-out' }, ['CLOUD_PRESETS_LOGIN_REQUIRED'], null],
  ['automatic, signed out', (b) => { b.snap = { signedIn: false }; }, false, { skipped: true, reason: 'signed-out' }, [], null],
];
for (const [name, arrange, manual, reply, reportCodes, title] of CASES) {
  test('sync: ' + name, async () => {
    const { b, CP, notices, reports } = await page();
    arrange(b);
    assert.deepEqual(plain(await CP.sync({ manual })), reply);
    assert.deepEqual(codes(reports), reportCodes);
    assert.deepEqual(notices.map((n) => n.title), title ? [title] : []);
  });
}

test('the notice names what changed, keeps its resync action, and the failure card its first error', async () => {
  const { P, b, CP, notices, reports, window: w } = await page();
  const events = [];
  w.addEventListener('lumivander:cloud-presets-synced', (e) => events.push(['synced', plain(e.detail.official)]));
  w.addEventListener('lumivander:presets-changed', (e) => events.push(['changed', plain(e.detail)]));
  const hash = await w.K3Migration.contentHash({ title: '库一', content: 'lib' });
  b.library = () => ({ items: [{ id: 'l1', title: '库一', content: 'lib', contentHash: hash, version: 1 }], cursor: 'c9' });
  await CP.sync({ manual: false });
  assert.equal(notices.length, 1);
  assert.equal(notices[0].body, '云端预设：新增 2 条。你自己改过的提示词和自己存的预设都没动。');
  assert.deepEqual(plain([notices[0].level, notices[0].confirm, notices[0].actions.map((a) => a.label)]), ['ok', '知道了', ['再同步一次']]);
  assert.deepEqual(events, [['synced', { added: 1, updated: 0 }], ['changed', { source: 'cloud-official' }]]);
  assert.equal(P.cloudLibraryCursor(), 'c9');
  assert.deepEqual(plain(CP.last().library), { added: 1, updated: 0, claimed: 0, keptYours: 0, changed: 1 });

  b.calls.length = 0;
  notices[0].actions[0].run();
  // Asked in the same task, this joins the action's sync and ends with it; asked a task later,
  // it found that sync ended on a fast machine and started a second.
  await CP.sync({ manual: true });
  assert.deepEqual(b.calls, ['official', 'library:c9'], 'the action starts one sync with the stored cursor');

  b.official = () => { throw failure('BACKEND_REQUEST_FAILED', 502, '官方源 502'); };
  b.library = () => { throw failure('BACKEND_REQUEST_FAILED', 500, '库 500'); };
  await CP.sync({ manual: false });
  const card = reports.find((r) => r.code === 'CLOUD_PRESETS_SYNC_FAILED');
  assert.deepEqual([card.message, card.confirm], ['官方源 502', '重试']);
});

test('an account switch during a sync ends it without a card; the new account syncs 1.5 s after its snapshot', async () => {
  const { b, CP, clock, notices, reports } = await page({ watch: true });
  assert.deepEqual(clock.pending(), [1500, 1800000], 'the signed-in account at load: a sync soon and the half-hour timer');
  clock.advance(1500);
  await CP.sync();
  let release;
  const gate = new Promise((r) => { release = r; });
  b.official = async () => { await gate; return { hash: 'h2', items: [{ id: 'o2', title: '官方二', content: 'two' }] }; };
  const running = CP.sync({ manual: true });
  await new Promise((r) => setTimeout(r, 10));
  b.change({ signedIn: true, account: { id: 8, email: 'b@x', share_activity: 1 } });
  release();
  assert.deepEqual(plain(await running), { skipped: true, reason: 'account-changed' });
  assert.equal(reports.length, 0);
  const before = notices.length;
  assert.deepEqual(clock.pending(), [1500, 1800000]);
  b.calls.length = 0;
  b.official = () => ({ hash: 'h3', items: [] });
  clock.advance(1499);
  assert.deepEqual(b.calls, []);
  clock.advance(1);
  await CP.sync();
  assert.deepEqual(b.calls.slice(0, 1), ['official']);
  assert.equal(notices.length, before, 'nothing new for the new account: nothing said');

  // Signing out forgets the account: signing back in is a new one that syncs again.
  b.change({ signedIn: false });
  assert.deepEqual(clock.pending(), []);
  b.change({ signedIn: true, account: { id: 8, email: 'b@x', share_activity: 1 } });
  assert.deepEqual(clock.pending(), [1500, 1800000]);
});

test('the half-hour timer syncs while the page is visible and skips while it is hidden', async () => {
  const { b, CP, clock, window: w } = await page({ watch: true });
  clock.advance(1500);
  await CP.sync();
  b.calls.length = 0;
  Object.defineProperty(w.document, 'hidden', { value: true, configurable: true });
  clock.advance(1800000);
  await CP.sync();
  assert.deepEqual(b.calls.filter((c) => c === 'official').length, 1, 'only the sync asked for here');
  b.calls.length = 0;
  Object.defineProperty(w.document, 'hidden', { value: false, configurable: true });
  clock.advance(1800000);
  await CP.sync();
  assert.deepEqual(b.calls.filter((c) => c === 'official').length, 1, 'the tick\'s sync, shared with the one asked for');
});

test('the page controls: the sync button is disabled until its sync ends; the community link opens the card at "cloud"', async () => {
  const { b, CP, document, window: w } = await page();
  const opened = [];
  w.navigateCard = async (...args) => { opened.push(plain(args)); };
  document.body.innerHTML = '<button data-cloud-presets-sync>同步</button><a data-go-community-cloud href="#">去社区</a>';
  let release;
  b.official = async () => { await new Promise((r) => { release = r; }); return { hash: 'h', items: [] }; };
  const button = document.querySelector('button');
  button.click();
  assert.equal(button.disabled, true);
  await new Promise((r) => setTimeout(r, 10));
  release();
  await CP.sync();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(button.disabled, false);
  document.querySelector('a').click();
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(opened, [['community', 0, { section: 'cloud' }]]);
});
