// The community centre on the real main page (jsdom) against the online-service double over a
// real socket: the page's own client, its relay call answered by a plain fetch to the double.
// Signed out it offers only the way back; signed in it loads the leaderboard, prompts and
// summary, verifies the account with the development code and then lets it submit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages, tick } from './lib/page.mjs';
import { startOnlineService } from '../e2e/lib/online-doubles.mjs';

let service;
before(async () => {
  service = await startOnlineService(['--dev']);
  await service.control('accounts', { email: 'ana@k4.test', password: 'pw-ana', id: 'acc-ana-1234' });
  await service.control('routes', { routes: {
    'GET /v1/community/leaderboard': { json: { entries: [{ rank: 1, displayName: '', accountId: 'acc-zed-9876', imageCount: 12 }] } },
    'GET /v1/community/prompts': { json: { prompts: [{ id: 'p1', title: '<b>夜景</b>', prompt: '霓虹', likes: 3, saves: 1, authorName: '小林' }] } },
    'GET /v1/community/summary': { json: { activeUsers: 7, awards: { configured: false } } },
    'POST /v1/community/prompts': { json: { ok: true, id: 'p2' } },
  } });
});
after(async () => { closeAllPages(); await service.stop(); });

const waitFor = async (fn, what) => { for (let i = 0; i < 300; i++) { const v = fn(); if (v) return v; await tick(10); } throw new Error('never: ' + what); };
const relay = {
  http_fetch: async ({ args: a }) => {
    // Only the double: a request for any other address is a fault of the test set-up.
    if (new URL(a.url).hostname !== '127.0.0.1') throw new Error('不是测试替身的地址：' + a.url);
    const res = await fetch(a.url, { method: a.method, headers: a.headers, body: a.body === null ? undefined : a.body }).catch((e) => { throw new Error(String(e.cause || e)); });
    return { status: res.status, ok: res.ok, body: await res.text(), headers: {} };
  },
};

test('community centre: signed out, then signed in with verification and a submission', async () => {
  const p = mainPage({ handlers: relay });
  const w = p.window;
  // The service address points at the double before anything is sent.
  w.settingsRuntime.backendUrl = service.base;
  w.K4Backend.setBaseUrl(service.base);
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  w.K4CommunityCenter.open(box);
  assert.ok(box.textContent.includes('当前未登录：不能查看在线社区内容、排行榜或提交工单。'));
  assert.ok([...box.querySelectorAll('button')].some((b) => b.textContent === '去连接与账号'));

  const cap = await w.K4Backend.captchaChallenge();
  const answers = await service.control('captchas');
  await w.K4Backend.login('ana@k4.test', 'pw-ana', cap.id, answers[cap.id]);
  await waitFor(() => box.querySelector('.ccn-row'), 'the leaderboard');
  assert.equal(box.querySelector('.ccn-row').textContent, '1. 用户***9876 · 成功返回 12 张');
  assert.equal(box.querySelector('.ccn-summary').textContent, '近 5 分钟共同修图：7 人（仅统计主动参与者） · 本月奖品尚未公布，不承诺金额');
  // Service text stays text.
  assert.equal(box.querySelector('.ccn-card strong').textContent, '<b>夜景</b>');
  assert.equal(box.querySelector('.ccn-card b'), null);
  assert.equal(box.querySelector('[data-ccn-submit]').disabled, true, 'not verified yet');

  box.querySelector('[data-ccn-send]').click();
  const status = () => box.querySelector('.ccn-verify .ccn-status');
  await waitFor(() => status() && status().textContent.startsWith('开发测试验证码：'), 'the development code');
  const code = /验证码：(\d+)/.exec(status().textContent)[1];
  const input = box.querySelector('[data-ccn-code]');
  input.value = code;
  input.dispatchEvent(new w.Event('input'));
  box.querySelector('[data-ccn-confirm]').click();
  await waitFor(() => !box.querySelector('.ccn-verify'), 'the verified account');
  assert.equal(box.querySelector('[data-ccn-submit]').disabled, false);
  const type = (sel, value) => { const n = box.querySelector(sel); n.value = value; n.dispatchEvent(new w.Event('input')); };
  type('[data-ccn-title]', '晨雾');
  type('[data-ccn-prompt]', '薄雾 晨光');
  // A redraw while typing (any answer arriving) keeps what was typed.
  w.K4CommunityCenter.refresh();
  await tick(50);
  assert.equal(box.querySelector('[data-ccn-title]').value, '晨雾');
  box.querySelector('[data-ccn-submit]').click();
  await waitFor(() => box.querySelector('.ccn-submit .ccn-status'), 'the submission answer');
  assert.equal(box.querySelector('.ccn-submit .ccn-status').textContent, '已提交人工审核，通常 1–3 个工作日内处理。');
  const sent = (await service.control('requests')).filter((r) => r.path === '/v1/community/prompts' && r.method === 'POST');
  assert.deepEqual(sent.map((r) => [r.body.title, r.body.prompt]), [['晨雾', '薄雾 晨光']]);
});

test('privacy list: the recent batches and "删除我的数据" against the service, signed in', async () => {
  const p = mainPage({ handlers: relay });
  const w = p.window;
  w.settingsRuntime.backendUrl = service.base;
  w.K4Backend.setBaseUrl(service.base);
  const cap = await w.K4Backend.captchaChallenge();
  await w.K4Backend.login('ana@k4.test', 'pw-ana', cap.id, (await service.control('captchas'))[cap.id]);
  w.K4Telemetry.setEnabled(true);
  w.K4Telemetry.usage({ kind: 'test' });
  await w.K4Telemetry.flush(false);
  const held = await service.control('telemetry');
  assert.ok(held.some((b) => b.deviceId === w.K4Telemetry.deviceId()), 'the batch reached the service');
  const oldDevice = w.K4Telemetry.deviceId();
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  w.settingsAboutMount(box);
  const privacy = box.querySelector('details.settings-privacy');
  assert.equal(privacy.querySelector('summary').textContent, '我们收集哪些数据（隐私清单）');
  assert.equal(privacy.querySelectorAll('table')[0].querySelectorAll('tbody tr').length, w.K4Telemetry.catalog().recorded.length);
  [...privacy.querySelectorAll('button')].find((b) => b.textContent === '看看最近上报了什么').click();
  assert.ok(privacy.querySelector('pre').textContent.includes('"kind": "test"'));
  const dialogs = [];
  w.UI.dialog = (o) => { dialogs.push(o); return { close() {} }; };
  privacy.querySelector('[data-telemetry-forget]').click();
  assert.equal(dialogs[0].title, '删除我的使用数据');
  assert.ok(dialogs[0].body.startsWith('会删掉服务器上这台电脑和你这个账号上报过的全部使用数据'));
  dialogs[0].onConfirm();
  const status = privacy.querySelector('.sc-status');
  await waitFor(() => status.textContent.startsWith('已删除'), 'the deletion answer');
  assert.match(status.textContent, /^已删除 [1-9]\d* 条（含这个账号在别的电脑上的）。这台电脑以后用新的随机编号。$/);
  assert.equal((await service.control('telemetry')).filter((b) => b.deviceId === oldDevice).length, 0);
  assert.notEqual(w.K4Telemetry.deviceId(), oldDevice);
});
