// The network doctor against the online-service and ComfyUI doubles over real loopback
// sockets; the relay stand-in sends each probe with Node's own HTTP client.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, until } from './lib/page.mjs';
import { startOnlineService, startComfyDouble } from '../e2e/lib/online-doubles.mjs';

let online, comfy;
before(async () => { [online, comfy] = await Promise.all([startOnlineService(), startComfyDouble()]); });
after(async () => { await Promise.all([online && online.stop(), comfy && comfy.stop()]); });
afterEach(closeAllPages);

function setup({ backendUrl = '', comfyUrl = '', bridgeAgeMs = 1000, account = 'alice' } = {}) {
  const p = makePage({ scripts: ['kit/storage-namespace.js', 'settings/network-doctor.js'] });
  const w = p.window;
  const sent = [];
  const http = {
    async fetch(o) {
      sent.push(o.url);
      try {
        const r = await fetch(o.url, { signal: AbortSignal.timeout(o.timeoutMs) });
        return { ok: r.ok, status: r.status, body: await r.text(), headers: {} };
      } catch (e) { throw '连不上服务器：' + e.message; }
    },
  };
  const listeners = new Set();
  const client = {
    acct: account,
    state() { return { baseUrl: backendUrl, signedIn: true, account: { id: this.acct }, deviceId: 'd', sessionVersion: 1 }; },
    onChange(fn) { listeners.add(fn); return () => listeners.delete(fn); },
    switchTo(id) { this.acct = id; for (const fn of listeners) fn(this.state()); },
  };
  const link = { status: () => Promise.resolve({ ok: true, bridge: { lastPollAt: new Date(Date.now() - bridgeAgeMs).toISOString() } }) };
  w.K4NetworkDoctor.configure({ settings: () => ({ backendUrl, comfyUrl }), http, link, backend: client });
  return { w, D: w.K4NetworkDoctor, sent, client };
}
const row = (result, name) => result.rows.find((r) => r.name === name);

test('no service address: the row fails at once and nothing is sent to it', async () => {
  const { D, sent } = setup({ bridgeAgeMs: 60000 });
  const r = await D.diagnose();
  const b = row(r, 'K4 账号与计费服务');
  assert.equal(b.status, 'failed');
  assert.equal(b.address, '未配置');
  assert.equal(b.message, '没有填后端地址');
  assert.ok(sent.every((u) => u.startsWith('http://127.0.0.1:37901/')), [...sent].join());
  assert.equal(row(r, '自己的 ComfyUI'), undefined, 'ComfyUI is checked only when configured');
  assert.equal(row(r, 'Photoshop 桥').message, '尚未收到 Photoshop 桥的近期响应');
});

test('addresses: a user name fails before any request, and each reply is judged by its identity', async () => {
  const cases = [
    [{ backendUrl: online.base }, 'K4 账号与计费服务', 'ok', '连接正常'],
    [{ backendUrl: online.base + '/' }, 'K4 账号与计费服务', 'ok', '连接正常'],
    [{ backendUrl: online.base.replace('http://', 'http://wang:pw@') }, 'K4 账号与计费服务', 'failed', '服务地址必须是 HTTP/HTTPS，且不能包含账号密码'],
    [{ backendUrl: 'ftp://example.com' }, 'K4 账号与计费服务', 'failed', '服务地址必须是 HTTP/HTTPS，且不能包含账号密码'],
    [{ comfyUrl: comfy.base + '/ok' }, '自己的 ComfyUI', 'ok', '连接正常'],
    [{ comfyUrl: comfy.base + '/html' }, '自己的 ComfyUI', 'failed', '响应格式或服务身份不匹配'],
    [{ comfyUrl: comfy.base + '/locked' }, '自己的 ComfyUI', 'failed', 'HTTP 401'],
    [{ comfyUrl: 'http://127.0.0.1:9/x?q=1#f' }, '自己的 ComfyUI', 'failed', 'HTTP 无法连接'],
  ];
  for (const [cfg, name, status, message] of cases) {
    const { D, sent } = setup(cfg);
    const r = await D.diagnose();
    const got = row(r, name);
    assert.equal(got.status, status, JSON.stringify(cfg));
    assert.equal(got.message, message, JSON.stringify(cfg));
    assert.ok(sent.every((u) => !u.includes('@') && !u.includes('?') && !u.includes('#')), [...sent].join());
    if (status === 'ok') assert.equal(got.next, '');
  }
  const text = (await setup({ backendUrl: online.base.replace('http://', 'http://wang:pw@') }).D.reportText(await setup({ backendUrl: online.base.replace('http://', 'http://wang:pw@') }).D.diagnose()));
  assert.ok(!text.includes('wang') && !text.includes('pw@'), text);
  assert.match(text, /^K4 网络体检 · .*\n仅检查连通性，不执行图片生成、扣费或修改 Photoshop 文档。\nK4 账号与计费服务 · 未通过 · 未配置或地址无效 · 0ms · /);
});

test('an account switch mid-check drops the result and closes the view; the eleventh check drops the oldest', async () => {
  const { w, D, client } = setup({ backendUrl: online.base });
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  let closed = 0;
  D.mount(box, { onClose: () => closed++ });
  const run = box.querySelector('button.k4-btn-primary');
  const status = box.querySelector('[role=status]');
  for (let i = 1; i <= 11; i++) {
    run.click();
    await until(() => status.textContent.includes('项通过') && D.history().length === Math.min(i, 10) && !run.disabled);
  }
  assert.equal(D.history().length, 10);
  const stale = D.diagnose();
  client.switchTo('bob');
  await assert.rejects(stale, (e) => e.code === 'NETWORK_DIAGNOSTIC_STALE');
  assert.equal(closed, 1);
  assert.equal(box.querySelector('.k4-netdoc'), null);
});
