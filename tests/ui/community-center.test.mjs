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
  box.querySelector('[data-ccn-title]').value = '晨雾';
  box.querySelector('[data-ccn-prompt]').value = '薄雾 晨光';
  box.querySelector('[data-ccn-submit]').click();
  await waitFor(() => box.querySelector('.ccn-submit .ccn-status'), 'the submission answer');
  assert.equal(box.querySelector('.ccn-submit .ccn-status').textContent, '已提交人工审核，通常 1–3 个工作日内处理。');
  const sent = (await service.control('requests')).filter((r) => r.path === '/v1/community/prompts' && r.method === 'POST');
  assert.deepEqual(sent.map((r) => [r.body.title, r.body.prompt]), [['晨雾', '薄雾 晨光']]);
});
