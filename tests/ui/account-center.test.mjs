import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, until } from './lib/page.mjs';
afterEach(closeAllPages);

// A client stand-in: replies per account, `hold` keeps a reply until the test releases it.
function setup() {
  const p = makePage({ scripts: ['settings/purchase-info.js', 'settings/account-center.js'] });
  const w = p.window;
  const listeners = new Set();
  const held = [];
  const reports = [];
  w.ERR = { report: (code, extra) => reports.push({ code, ...extra }) };
  const svc = {
    acct: 'alice', hold: false, fail: null, ticketsReply: { tickets: [{ id: 't1', subject: '卡住', status: 'open', body: 'x', replies: [] }] },
    ledgers: {
      alice: { balances: { common: 50, banana: 5 }, total: 20, entries: Array.from({ length: 20 }, (_, i) => ({ kind: 'consume', amount: -1, pool: 'common', created_at: '2026-01-01', note: 'alice-' + i })) },
      bob: { balances: { common: 900, banana: 900 }, total: 1, entries: [{ kind: 'recharge', amount: 100, pool: 'banana', note: 'bob-row' }] },
    },
    state() { return { signedIn: true, baseUrl: 'http://127.0.0.1:9', account: { id: this.acct }, sessionVersion: 1 }; },
    onChange(fn) { listeners.add(fn); return () => listeners.delete(fn); },
    switchTo(id) { this.acct = id; for (const fn of listeners) fn(this.state()); },
    reply(v) { if (this.fail) return Promise.reject(this.fail); if (!this.hold) return Promise.resolve(v); return new Promise((r) => held.push(() => r(v))); },
    pointLedger() { return this.reply(this.ledgers[this.acct]); },
    supportTickets() { return this.reply(this.ticketsReply); },
    accountNotices() { return this.reply({ notices: [] }); },
  };
  w.K4AccountCenter.configure({ backend: svc });
  w.K4PurchaseInfo.configure({ backend: null });
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  return { w, A: w.K4AccountCenter, svc, box, held, reports };
}
const status = (box) => box.querySelector('[role=status]').textContent;

test('a ledger of exactly 20 disables 下一页 on the first page', async () => {
  const { A, box } = setup();
  A.mount(box, 'billing');
  await until(() => status(box).startsWith('已更新'));
  const next = box.querySelector('[data-ac-next]');
  assert.equal(next.disabled, true);
  assert.equal(box.querySelector('[data-ac-prev]').disabled, true);
  assert.match(box.textContent, /积分账单 · 共 20 条/);
  assert.equal(box.querySelector('[data-ac-refresh]').hidden, true, 'the embedded form relies on reloads');
});

test('switching accounts while the billing tab loads shows only the new account\'s data', async () => {
  const { A, box, svc, held } = setup();
  svc.hold = true;
  A.mount(box, 'billing');
  await until(() => held.length === 1);
  svc.switchTo('bob');
  await until(() => held.length === 2);
  held[1]();
  held[0]();
  await until(() => status(box).startsWith('已更新'));
  await new Promise((r) => setTimeout(r, 20));
  assert.match(box.textContent, /bob-row/);
  assert.doesNotMatch(box.textContent, /alice-/);
});

test('thresholds: 1.5 and −1 are refused, 0 hides the warning', async () => {
  const { A, box, w } = setup();
  A.mount(box, 'billing');
  await until(() => status(box).startsWith('已更新'));
  const [common, banana] = box.querySelectorAll('[data-ac-threshold]');
  const save = box.querySelector('[data-ac-threshold-save]');
  for (const bad of ['1.5', '-1', '100000001', 'abc']) {
    common.value = bad;
    save.click();
    assert.equal(status(box), '提醒阈值必须为 0 至 100000000 的整数', bad);
  }
  common.value = '100'; banana.value = '0';
  save.click();
  assert.equal(status(box), '余额提醒已保存');
  assert.equal(box.querySelector('[data-ac-warning]').textContent, '通用积分余额低于 100，请检查账单或兑换卡密。');
  common.value = '0';
  save.click();
  assert.equal(box.querySelector('[data-ac-warning]').textContent, '');
  assert.ok(w.localStorage.getItem('lumivander.account-threshold.v1:' + encodeURIComponent('http://127.0.0.1:9') + ':alice'));
});

test('a reply typed while a quiet reload arrives is kept', async () => {
  const { A, box, svc, w } = setup();
  A.mount(box, 'support');
  await until(() => box.querySelector('[data-ac-reply]'));
  const reply = box.querySelector('[data-ac-reply]');
  reply.focus();
  reply.value = '我又试了一次';
  svc.ticketsReply = { tickets: [{ id: 't1', subject: '卡住', status: 'in_progress', body: 'x', replies: [] }] };
  w.dispatchEvent(new w.Event('online'));
  await until(() => /已更新/.test(status(box)));
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(box.querySelector('[data-ac-reply]'), reply);
  assert.equal(reply.value, '我又试了一次');
});

test('a time-out reports ACCOUNT_CENTER_FAILED with the backend-offline resolve key', async () => {
  const cases = [['超时：请求超过 20 秒', true], ['Failed to fetch', true], ['余额不足', false]];
  for (const [message, offline] of cases) {
    const { A, box, svc, reports } = setup();
    svc.fail = Object.assign(new Error(message), { code: 'X' });
    A.mount(box, 'billing');
    await until(() => reports.length);
    assert.equal(reports[0].code, 'ACCOUNT_CENTER_FAILED');
    assert.equal(reports[0].tab, 'billing');
    assert.equal(reports[0].resolveKey === 'backend-offline', offline, message);
    assert.match(box.textContent, /未能读取数据。网络恢复后会自动重读/);
  }
});

test('the recovery code can be resent only after 60 seconds', async () => {
  const p = makePage({ scripts: ['settings/account-center.js'] });
  const w = p.window;
  const ticks = [];
  w.setInterval = (fn) => { ticks.push(fn); return ticks.length; };
  w.clearInterval = () => {};
  const sent = [];
  w.K4Backend = { state: () => ({}), requestPasswordRecovery: async (e) => { sent.push(e); return { delivery: 'development', devCode: '123456' }; } };
  const { element } = w.K4AccountRecovery.open({ email: 'a@example.com' });
  const [submit, resend] = element.querySelectorAll('button');
  submit.click();
  await until(() => sent.length === 1 && !resend.hidden);
  assert.equal(element.querySelector('[role=status]').textContent, '开发测试验证码：123456（未发送真实邮件）');
  assert.equal(submit.textContent, '重设密码');
  assert.equal(resend.textContent, '60 秒后重发');
  for (let i = 0; i < 59; i++) ticks.at(-1)();
  assert.equal(resend.disabled, true);
  assert.equal(resend.textContent, '1 秒后重发');
  resend.click();
  await new Promise((r) => setTimeout(r, 10));
  assert.equal(sent.length, 1);
  ticks.at(-1)();
  assert.equal(resend.textContent, '重新发送');
  resend.click();
  await until(() => sent.length === 2);
});
