// The popup interface UI on the real main page: the severity of a record, the L4 window through
// the real page bridge and the lock it holds, and what toast, notice and dialog ask of the stack.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages, tick, until } from './lib/page.mjs';

afterEach(closeAllPages);
const plain = (o) => JSON.parse(JSON.stringify(o));

function l4Page(options = {}) {
  const opened = [];
  const closed = [];
  let page = null;
  // The back end reports a closed window as "l4:closed", which the bridge waits for before it
  // shows the next one.
  page = mainPage({
    ...options,
    handlers: {
      l4_open: ({ payload }) => { opened.push(payload); return options.refuse ? { ok: false, error: options.refuse } : { ok: true }; },
      l4_close: ({ id }) => { closed.push(id); setTimeout(() => page.shell.fire('l4:closed', { id }), 0); return { ok: true }; },
      ...(options.handlers || {}),
    },
  });
  const lock = page.document.getElementById('popupLock');
  const locked = () => {
    const on = ['on', 'strong', 'blocking-window'].map((c) => lock.classList.contains(c));
    const has = page.document.getElementById('errors').classList.contains('has-blocking');
    assert.ok(on.every((v) => v === has), 'the four lock classes move together');
    return has;
  };
  return { ...page, opened, closed, locked };
}
const settle = () => tick(5);

test('the severity of a record: given, then blocking, then no buttons, else a notice', () => {
  const { window } = mainPage({ shell: false });
  const cases = [
    [{ severity: 'l3' }, 'L3'], [{ severity: 'L4', confirm: false }, 'L4'], [{ severity: 'L5', blocking: true }, 'L4'],
    [{ blocking: true, confirm: false }, 'L4'], [{ confirm: false }, 'L1'], [{ confirm: '好' }, 'L2'], [{}, 'L2'], [undefined, 'L2'],
  ];
  for (const [o, want] of cases) assert.equal(window.resolveErrorSeverity(o), want, JSON.stringify(o));
});

const CLOSERS = [['page', 'page'], ['window', 'page'], ['page', 'window'], ['window', 'window']];
for (const [first, second] of CLOSERS) {
  test(`two L4 at once keep the lock until both are closed (first from the ${first}, then from the ${second})`, async () => {
    const p = l4Page();
    const a = p.window.UI.block({ title: 'A' });
    const b = p.window.UI.block({ title: 'B' });
    await settle();
    assert.ok(p.locked());
    assert.deepEqual(p.opened.map((o) => o.title), ['A'], 'one window at a time');
    const closeFrom = (who, h) => (who === 'page' ? h.close() : p.shell.fire('l4:closed', { id: h.id }));
    closeFrom(first, a);
    await settle();
    assert.ok(p.locked(), 'one still open');
    assert.deepEqual(p.opened.map((o) => o.title), ['A', 'B'], 'the next one shows');
    closeFrom(second, b);
    await settle();
    assert.equal(p.locked(), false);
    a.close(); b.close();
    const c = p.window.UI.block({ title: 'C' });
    await settle();
    assert.ok(p.locked(), 'repeated closes did not drive the count below zero');
    c.close();
    await settle();
    assert.equal(p.locked(), false);
  });
}

test('the L4 window gets its record at once and its picture after, only while still open', async () => {
  const p = l4Page();
  p.window.BG.errorDefault = (key) => 'gradient-' + key;
  let give;
  p.window.BG.getErrorBgDataUrl = (key) => new Promise((r) => { give = () => r('data:image/png;base64,' + key); });
  const h = p.window.UI.block({ body: '磁盘满了', level: 'warn', action: '去清理' });
  assert.match(h.id, /^l4-\d+-\d+$/);
  await settle();
  assert.deepEqual(plain(p.opened[0]), {
    id: h.id, title: '需要处理', body: '磁盘满了', detail: '', level: 'warn', icon: '⚠', action: '去清理', background: '', backgroundFallback: 'gradient-L4',
  });
  give();
  await settle();
  assert.deepEqual(plain(p.opened[1]), { id: h.id, background: 'data:image/png;base64,L4', backgroundOnly: true });

  h.close();
  await settle();
  const late = p.window.UI.block({ level: 'nonsense' });
  await settle();
  late.close();
  give();
  await settle();
  assert.deepEqual([p.opened[2].level, p.opened[2].icon, p.opened[2].action], ['err', '✕', '立即处理']);
  assert.equal(p.opened.length, 3, 'no picture for a closed window');
  const defaults = p.window.UI.block({});
  await settle();
  assert.equal(p.opened.at(-1).title, '需要处理');
  defaults.close();
});

test('the window\'s action runs the caller once, then closes it and frees the page', async () => {
  const p = l4Page();
  const ran = [];
  const ok = p.window.UI.block({ title: 'X', onAction: () => ran.push('x') });
  await settle();
  p.shell.fire('l4:action', { id: ok.id });
  p.shell.fire('l4:action', { id: ok.id });
  await settle();
  assert.deepEqual(ran, ['x']);
  assert.deepEqual(p.closed, [ok.id]);
  assert.equal(p.locked(), false);

  const bad = p.window.UI.block({ title: 'Y', onAction: () => { throw new Error('boom'); } });
  await settle();
  p.shell.fire('l4:action', { id: bad.id });
  await settle();
  assert.deepEqual(p.closed, [ok.id, bad.id], 'a failing action still closes its window');
  assert.equal(p.locked(), false);
  assert.ok(p.logs.some((l) => l.text.includes('(UI_ACTION_FAILED)')));
});

test('a refused window frees the page and tells the caller; no window interface means null and no lock', async () => {
  const p = l4Page({ refuse: '主窗口不存在' });
  const why = [];
  const h = p.window.UI.block({ title: 'Z', onOpenFailed: (r) => why.push(r) });
  assert.ok(h);
  await settle();
  assert.equal(p.locked(), false);
  assert.deepEqual(why, ['主窗口不存在']);

  const bare = mainPage({ shell: false });
  assert.equal(bare.window.UI.block({ title: 'none' }), null);
  assert.ok(bare.logs.some((l) => l.level === 'warn' && l.text === '[L4] 独立冻结窗口接口不可用'));
  assert.equal(bare.document.getElementById('popupLock').classList.contains('on'), false);
});

test('toast times: 3 s by default, the given time, or the reading time for 0 and null', () => {
  const { window } = mainPage({ shell: false });
  const delays = [];
  const realSet = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => { if (ms >= 1000 && ms !== 6000) delays.push(ms); return realSet(fn, ms, ...rest); };
  const text25 = '一'.repeat(25);
  window.UI.toast('短');
  window.UI.toast('短', 'ok', 1500);
  window.UI.toast(text25, 'warn', 0);
  window.UI.toast(text25, '', null);
  window.UI.toast('二'.repeat(90), 'err', 0);
  assert.deepEqual(delays.filter((d) => d < 9000), [3000, 1500, 5000, 5000, 8000]);
  const levels = [...window.document.querySelectorAll('#errors .ec-l1')].map((c) => c.dataset.level);
  assert.deepEqual(levels.sort(), ['err', 'info', 'info', 'ok', 'warn']);
});

test('a toast saying what one still showing says is that one, for the longer time, held until every caller let it go', async () => {
  const { window, document } = mainPage({ shell: false });
  // The capsules' own timers (the stack's 300 ms and 100 ms ones run as they are).
  const timers = new Map();
  const realSet = window.setTimeout.bind(window), realClear = window.clearTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => { const id = realSet(fn, ms >= 1000 ? 1e9 : ms, ...rest); if (ms >= 1000) timers.set(id, { fn, ms }); return id; };
  window.clearTimeout = (id) => { timers.delete(id); realClear(id); };
  const live = () => [...document.querySelectorAll('#errors .ec-l1:not(.leaving)')].map((c) => c.dataset.level + ' ' + c.querySelector('.ec-title').textContent);
  const expire = () => { const due = [...timers.values()]; timers.clear(); for (const t of due) t.fn(); };

  const a = window.UI.toast('正在传回图像…', 'info', 0);
  const b = window.UI.toast('正在传回图像…', 'info', 0);
  window.UI.toast('传回完毕', 'ok', 2600);
  window.UI.toast('传回完毕', 'ok', 5000);
  window.UI.toast('传回完毕', 'ok', 1500);
  window.UI.toast('传回完毕', 'warn', 2600);
  const undo = () => window.addErrorCard({ severity: 'L1', title: '已删除', action: { label: '撤销', run() {} }, confirm: false });
  undo();
  undo();
  assert.deepEqual(live().sort(), ['info 已删除', 'info 已删除', 'info 正在传回图像…', 'ok 传回完毕', 'warn 传回完毕'],
    'the same words at the same level showed twice; another level or an offer to undo is a capsule of its own');
  assert.deepEqual([...timers.values()].map((t) => t.ms).sort((x, y) => x - y), [2600, 3000, 3000, 3000, 5000],
    'the repeat did not give the capsule its longer time (and only it)');

  // Said again under newer capsules, the words come back to the front.
  window.UI.toast('正在传回图像…', 'info', 0).close();
  await tick(300);
  assert.equal(live()[0], 'info 正在传回图像…', 'the words said again stayed under the newer capsules');
  a.close();
  await tick(300);
  assert.ok(live().includes('info 正在传回图像…'), 'one transfer\'s end took away the capsule another transfer still holds');
  b.close();
  a.close();
  await until(() => !live().includes('info 正在传回图像…'), 2000);
  assert.ok(!live().includes('info 正在传回图像…'), 'the capsule stayed after every caller let it go');

  expire();
  await until(() => live().length === 0, 2000);
  assert.deepEqual(live(), [], 'a capsule outlived its time');
  // Once gone, the same words are a new capsule.
  window.UI.toast('传回完毕', 'ok', 2600);
  assert.deepEqual(live(), ['ok 传回完毕']);
});

test('notice buttons: no cancel unless named, confirm "知道了", and every field reaches the stack', async () => {
  const { window, document } = mainPage({ shell: false });
  const labels = (h) => [...h.detailEl.querySelectorAll('button')].map((b) => b.textContent);
  assert.deepEqual(labels(window.UI.notice({ body: 'b' })), ['知道了']);
  const calls = [];
  const h = window.UI.notice({ title: 'T', cancel: '先不用', onCancel: () => calls.push('no'), code: 'X_CODE', pin: 'top', expand: true, actions: [{ key: 'go', label: '去看看', run: () => calls.push('go') }] });
  assert.deepEqual(labels(h), ['去看看', '先不用', '知道了']);
  assert.equal(h.el.dataset.code, 'X_CODE');
  assert.equal(h.el.dataset.pinTop, '1');
  assert.ok(h.detailEl.classList.contains('show'));
  h.detailEl.querySelector('[data-a="go"]').click();
  assert.ok(!h.el.classList.contains('leaving'), 'an action leaves the notice open');
  h.detailEl.querySelector('[data-a="cancel"]').click();
  assert.deepEqual(calls, ['go', 'no']);
  assert.ok(h.el.classList.contains('leaving'));
  const retried = [];
  const r = window.UI.banner({ title: 'R', retry: () => retried.push(1), retryLabel: '再来' });
  assert.deepEqual(labels(r), ['再来']);
  assert.deepEqual(labels(window.UI.notice({ persistent: true, cancel: '不' })), []);
  const node = document.createElement('b');
  node.textContent = '富文本';
  assert.equal(window.UI.notice({ bodyNode: node }).el.querySelector('.ec-body b').textContent, '富文本');
  await tick(5);
});

test('a dialog unfolds a collapsed panel first and registers with the focus scope', async () => {
  const p = mainPage({ shell: false });
  const { window, document } = p;
  window.setCollapsed(true);
  assert.ok(document.body.classList.contains('ui-collapsed'));
  const h = window.UI.dialog({ title: '删掉吗', danger: true });
  assert.equal(document.body.classList.contains('ui-collapsed'), false);
  assert.ok(h.el.hasAttribute('data-k4-direct-confirmation'), 'the focus scope holds it');
  assert.ok(h.detailEl.classList.contains('show'));
  assert.equal(h.el.dataset.decision, '1');
  assert.deepEqual([...h.detailEl.querySelectorAll('button')].map((b) => [b.textContent, b.className]), [['取消', 'ed-btn '], ['确定', 'ed-btn danger']]);
  await tick(5);
});

test('without the focus scope a dialog is made reachable by keyboard and its first decision is focused', async () => {
  const { window, document } = mainPage({ shell: false });
  delete window.K4FocusScope;
  const h = window.UI.dialog({ actions: [{ key: 'more', label: '详情', run: () => {} }] });
  assert.equal(h.el.tabIndex, 0);
  assert.equal(h.el.getAttribute('role'), 'button');
  assert.equal(h.el.getAttribute('aria-label'), '确认操作，按回车展开');
  assert.ok(h.detailEl.classList.contains('show'));
  await tick(40);
  assert.equal(document.activeElement, h.detailEl.querySelector('[data-a="cancel"]'));
});
