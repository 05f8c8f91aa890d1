// The project schedule on the real main page, in the projects card: the schedule section's rows and undo, the badge
// and the summary event, reminders of another account, and the account guard on replies.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages, tick, until } from './lib/page.mjs';

afterEach(closeAllPages);

// The planner's reply shapes: items listed in due order, a new item gets an id and revision 1.
function plannerDouble() {
  const p = { items: [], requests: [], seq: 0, hold: null };
  p.handler = async ({ input }) => {
    p.requests.push(input);
    if (p.hold) await p.hold;
    const list = () => ({ ok: true, scope: input.scope, items: p.items.filter((x) => !x.scope || x.scope === input.scope).sort((a, b) => a.dueAt - b.dueAt) });
    if (input.op === 'activate' || input.op === 'list') return list();
    if (input.op === 'save') {
      const it = input.item;
      if (it.id) {
        const old = p.items.find((x) => x.id === it.id);
        if (!old) return { ok: false, code: 'PLANNER_FAILED', error: '日程已不存在，请刷新列表' };
        Object.assign(old, it, { revision: old.revision + 1 });
      } else p.items.push({ ...it, id: 'i' + (++p.seq), revision: 1, completed: !!it.completed });
      return list();
    }
    if (input.op === 'remove') { p.items = p.items.filter((x) => x.id !== input.id); return list(); }
    return { ok: true };
  };
  return p;
}
const page = (planner) => mainPage({ handlers: { planner_request: planner.handler } });
const rows = (root) => [...root.querySelectorAll('.ps-row')];

test('adding, snoozing and deleting a reminder; undo makes a new item with revision 1', async () => {
  const planner = plannerDouble();
  const { window } = page(planner);
  const S = window.K4ProjectSchedule;
  await until(() => planner.requests.some((r) => r.op === 'activate'));
  S.open('schedule');
  const dlg = await until(() => (window.document.querySelector('#detail .ps-body') ? window.document.getElementById('detail') : null));
  const form = dlg.querySelector('form');
  form.querySelector('[data-field="title"]').value = '交稿';
  form.querySelector('[data-field="note"]').value = '海报终稿';
  form.dispatchEvent(new window.Event('submit', { cancelable: true }));
  await until(() => rows(dlg).length === 1);
  const saved = planner.requests.find((r) => r.op === 'save');
  assert.equal(saved.item.title, '交稿');
  assert.ok(Number.isSafeInteger(saved.item.dueAt) && saved.item.dueAt > Date.now(), 'a new form proposes a time ahead');
  assert.equal(rows(dlg)[0].querySelector('.ps-meta').textContent.endsWith(' · 待提醒'), true);

  const find = (label) => [...rows(dlg)[0].querySelectorAll('button')].find((b) => b.textContent === label);
  const before = Date.now();
  find('十分钟后提醒').click();
  await until(() => planner.items[0].revision === 2);
  assert.ok(planner.items[0].dueAt >= before + 600000, 'the snooze moves the reminder ten minutes ahead');

  find('删除').click();
  await until(() => rows(dlg).length === 0);
  const removed = JSON.parse(JSON.stringify(planner.requests.at(-1)));
  assert.deepEqual(removed, { op: 'remove', scope: removed.scope, id: 'i1', confirm: true });
  // The main page shows the schedule in the projects card: the offer is a notice on the error stack.
  const undo = await until(() => [...window.document.querySelectorAll('#errors .ec-action')].find((b) => b.textContent === '撤销'));
  assert.ok(undo.closest('.error-card').textContent.includes('已删除日程「交稿」'));
  undo.click();
  await until(() => planner.items.length === 1);
  assert.equal(planner.items[0].id, 'i2');
  assert.equal(planner.items[0].revision, 1);
  assert.equal(planner.items[0].title, '交稿');
  await until(() => rows(dlg).length === 1);
});

test('a due item shows in the badge and the summary is sent once for the same state', async () => {
  const planner = plannerDouble();
  planner.items.push({ id: 'd', title: '到点', note: '', dueAt: Date.now() - 1000, completed: false, revision: 1, delivery: 'failed', firedAt: Date.now() });
  const { window } = page(planner);
  const states = [];
  window.addEventListener('lumivander:project-state', (e) => states.push(e.detail));
  const badge = await until(() => { const b = window.document.querySelector('.planner-attention'); return b && !b.hidden && b; });
  assert.equal(badge.textContent, '1 项日程已到时间');
  await until(() => states.length >= 1);
  const n = states.length;
  window.K4ProjectSchedule.quickRefreshDocuments().catch(() => {});
  window.__K4__.invoke('planner_request', { input: { op: 'list' } });
  await tick(20);
  assert.equal(states.length, n, 'the same summary is not sent again');
  assert.equal(states.at(-1).dueCount, 1);
  badge.click();
  const dlg = await until(() => (window.document.querySelector('#detail .ps-body') ? window.document.getElementById('detail') : null));
  await until(() => rows(dlg).length === 1);
  assert.equal(rows(dlg)[0].querySelector('.ps-meta').textContent.split(' · ').slice(1).join(' · '), '已到时间，等待处理 · 系统通知不可用，请检查操作系统通知权限');
  assert.ok(rows(dlg)[0].classList.contains('due'));
});

test('a reminder for another account changes nothing; a reply after an account switch is dropped', async () => {
  const planner = plannerDouble();
  const { window, shell } = page(planner);
  await until(() => planner.requests.some((r) => r.op === 'list'));
  const count = planner.requests.length;
  shell.fire('planner:reminder', { scope: 'someone-else', item: { id: 'x' } });
  await tick(20);
  assert.equal(planner.requests.length, count, 'no list was asked');

  let release;
  planner.hold = new Promise((r) => { release = r; });
  window.K4ProjectSchedule.open('schedule');
  const dlg = await until(() => (window.document.querySelector('#detail .ps-body') ? window.document.getElementById('detail') : null));
  window.LUMIVANDER_STORAGE.setContext({ accountId: 'acct-2', deviceId: 'dev', profileId: 'p' });
  planner.items.push({ id: 'old', title: '旧账号的', dueAt: Date.now() + 1e6, revision: 1, scope: planner.requests[0].scope });
  release();
  planner.hold = null;
  await tick(30);
  assert.equal(dlg.textContent.includes('旧账号的'), false, 'the reply after the account change was dropped');
  assert.equal(window.document.querySelectorAll('#detail .ps-row').length, 0);
  const last = planner.requests.at(-1);
  assert.notEqual(last.scope, planner.requests[0].scope, 'the new account was activated');
});
