// The GRS channel's key sources and platform billing on the real main page: the online
// service and the image service are answered at the relay command the page really calls
// (http_fetch), the online service with its routes "/v1/auth/login", "/v1/compute/key",
// "/v1/compute/byok", "/v1/compute/refill" and "/v1/points".
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, tick } from './lib/page.mjs';
import { taskPage } from './lib/task-page.mjs';

afterEach(closeAllPages);
const plain = (v) => JSON.parse(JSON.stringify(v));
const SVC = 'https://svc.test';
const until = async (what, fn, ms = 5000) => {
  const end = Date.now() + ms;
  for (;;) { const v = fn(); if (v) return v; if (Date.now() > end) throw new Error('等待超时：' + what); await tick(5); }
};

function page({ key = () => ({ key: 'sub-1', keyStatus: 'ok', mode: 'proxy' }), image = () => ({ status: 500, body: '{"error":"boom"}' }), points = () => ({ balances: { banana: 12345 } }) } = {}) {
  const service = [];
  const images = [];
  const reply = (status, body) => ({ ok: status >= 200 && status < 300, status, headers: {}, elapsedMs: 1, url: '', body: typeof body === 'string' ? body : JSON.stringify(body) });
  const p = taskPage({
    handlers: {
      http_fetch: async ({ args }) => {
        const u = new URL(String(args.url));
        if (u.origin === SVC) {
          const json = args.body ? JSON.parse(args.body) : null;
          service.push([args.method + ' ' + u.pathname, json]);
          if (u.pathname === '/v1/auth/login') return reply(200, { accessToken: 'tok-1', account: { id: 'acc-ana', email: 'ana@x.cn' } });
          if (u.pathname === '/v1/auth/me') return reply(200, { account: { id: 'acc-ana', email: 'ana@x.cn' }, deviceId: 'local-device' });
          if (u.pathname === '/v1/compute/key') return reply(200, await key(service));
          if (u.pathname === '/v1/compute/byok') return reply(200, { ok: true, mode: json.mode });
          if (u.pathname === '/v1/compute/refill') return reply(200, { ok: true, remaining: 88 });
          if (u.pathname === '/v1/points') return reply(200, await points());
          if (/^\/v1\/tasks\/[^/]+\/cancel$/.test(u.pathname)) return reply(200, { ok: true, cancelled: true });
          return reply(404, { code: 'NOT_FOUND', message: 'no route' });
        }
        if (/lumivander\.com$/.test(u.hostname)) throw '连不上服务器: offline';
        images.push(args);
        const r = image(images.length);
        return reply(r.status, r.body);
      },
      http_cancel: () => ({ ok: true }),
    },
    tail: 'window.__g = { rt: aiRuntime };',
  });
  p.run(`settingsRuntime.backendUrl = ${JSON.stringify(SVC)}; K4Backend.setBaseUrl(${JSON.stringify(SVC)})`);
  p.service = service;
  p.images = images;
  p.signIn = () => p.run("K4Backend.login('ana@x.cn', 'pw', 'c1', '42', false)");
  p.grs = (mode, grsKey = '') => p.run(`settingsRuntime.provider = 'grs'; settingsRuntime.grsUrl = 'https://grs.example'; settingsRuntime.grsMode = ${JSON.stringify(mode)}; settingsRuntime.grsKey = ${JSON.stringify(grsKey)}; settingsSyncAiRuntime();`);
  return p;
}
const snapFor = (over = {}) => ({
  provider: 'grs', connectionSlot: 'grs', protocol: 'gemini', authMode: 'bearer', baseUrl: 'https://grs.example', apiKey: 'typed-by-user', model: 'nano-banana', size: '2K', aspectRatio: 'Auto',
  batch: 2, prompt: '修图', antiMode: 0, imageComputeSource: 'own',
  captureSnapshot: { docId: 11, docName: 'one.psd', selection: { left: 0, top: 0, width: 40, height: 30 }, inputImageBase64: 'CAPTURE', sourceImageBase64: 'CAPTURE', width: 40, height: 30 },
  ...over,
});
const run = (p, over) => p.run(`aiGenerateNow(${JSON.stringify(snapFor(over))}, {})`);

test('GRS refusals before anything is sent: key source not chosen, own key blank, proxy without sign-in, the service pausing the quota', async () => {
  const p = page({ key: () => ({ keyStatus: 'paused', message: '风控暂停', bananaPoints: 30, retryAfter: '2026-12-18T00:00:00Z', pausedReason: '短时请求过多' }) });
  const rows = [
    ['', '', false, 'COMPUTE_KEY_SOURCE_REQUIRED', '请先在设置里选 GRS 用哪把 Key（走平台额度 / 走 GRS 官方 Key）'],
    ['auto', '', false, 'COMPUTE_KEY_SOURCE_REQUIRED', '请先在设置里选 GRS 用哪把 Key（走平台额度 / 走 GRS 官方 Key）'],
    ['byok', '  ', false, 'COMPUTE_BYOK_KEY_REQUIRED', '选了「自带 GRS Key」，但设置里还没填 Key'],
    ['proxy', '', false, 'COMPUTE_LOGIN_REQUIRED', '「柳青禾托管」要先登录账号；不想登录可以在设置里改成「自带 GRS Key」'],
    ['proxy', '', true, 'COMPUTE_PAUSED', '风控暂停'],
  ];
  let n = 0;
  for (const [mode, grsKey, signIn, code, error] of rows) {
    // A sign-in switches to the account's own settings: the choice is made after it.
    if (signIn) await p.signIn();
    p.grs(mode, grsKey);
    const id = 'grs-' + (++n);
    const r = await run(p, { taskId: id });
    assert.deepEqual([r.ok, r.code, r.error], [false, code, error], mode + ' ' + code);
    assert.equal(p.run(`taskById('${id}').errorInfo.stage`), 'prepare');
  }
  assert.equal(p.images.length, 0, 'the image service got nothing');
  assert.equal(p.service.filter(([r]) => r === 'POST /v1/compute/refill').length, 0, 'nothing was sent, nothing is reported');
  // The paused quota's card carries the service's state.
  const text = p.window.document.getElementById('errors').textContent;
  for (const part of ['算力状态', 'paused', '香蕉积分', '30', '重试时间', '暂停原因', '短时请求过多']) assert.ok(text.includes(part), part);
});

test('a proxy run sends the sub-key, reports max(batch, outputs) once after a failure; one stopped while fetching the key reports nothing', async () => {
  let held = null;
  let holdKey = false;
  const p = page({ key: () => (holdKey ? new Promise((r) => { held = r; }) : { key: 'sub-1', keyStatus: 'ok', mode: 'proxy' }) });
  await p.signIn();
  p.grs('proxy');
  const r = await run(p, { taskId: 'failed-after-send', batch: 2 });
  assert.equal(r.ok, false);
  assert.equal(p.images.length, 2, 'both requests were sent');
  assert.ok(p.images.every((a) => JSON.stringify(a.headers).includes('sub-1') && !JSON.stringify(a.headers).includes('typed-by-user')), 'the sub-key, never the typed key');
  await until('the attempts report', () => p.service.some(([r]) => r === 'POST /v1/compute/refill'));
  assert.deepEqual(plain(p.service.filter(([r]) => r === 'POST /v1/compute/refill').map(([, b]) => b)), [{ attempts: 2 }]);
  await until("the balance line", () => p.run("__g.rt.logs.some((l) => l.message === 'GRS 余额已同步 · 剩 88')"));
  assert.deepEqual(plain(p.service.filter(([r]) => r === 'POST /v1/compute/byok').map(([, b]) => b)), [{ mode: 'proxy' }], 'the mode is told once per page load');

  // A second run of a batch 1 whose service returns 3 images reports 3.
  const three = page({ image: () => ({ status: 200, body: JSON.stringify({ candidates: [{ content: { parts: ['a', 'b', 'c'].map((d) => ({ inlineData: { mimeType: 'image/png', data: d } })) } }] }) }) });
  await three.signIn();
  three.grs('proxy');
  const ok = await run(three, { taskId: 'three', batch: 1 });
  assert.equal(ok.ok, true, ok.error);
  await until('the attempts report', () => three.service.some(([r]) => r === 'POST /v1/compute/refill'));
  assert.deepEqual(plain(three.service.filter(([r]) => r === 'POST /v1/compute/refill').map(([, b]) => b)), [{ attempts: 3 }]);

  // Stopped while the key is fetched: cancelled before sending, nothing reported.
  p.service.length = 0;
  holdKey = true;
  p.run(`window.__held = aiGenerateNow(${JSON.stringify(snapFor({ taskId: 'stopped' }))}, {})`);
  await until('the key is asked', () => held);
  p.run("aiCancel('stopped')");
  held({ key: 'sub-2', keyStatus: 'ok', mode: 'proxy' });
  const stopped = await p.run('window.__held');
  assert.deepEqual([stopped.ok, stopped.cancelled, p.run("taskById('stopped').status")], [false, true, 'cancelled']);
  await tick(20);
  assert.equal(p.images.length, 2, 'nothing more was sent');
  assert.equal(p.service.filter(([r]) => r === 'POST /v1/compute/refill').length, 0);
});

test('the platform quota line, the billing routes and the no-refund text', async () => {
  const p = page();
  const line = p.window.document.createElement('p');
  line.setAttribute('data-grs-quota', '');
  p.window.document.body.appendChild(line);
  p.grs('byok', 'k');
  await p.run('refreshGrsQuota()');
  assert.equal(line.textContent, '走 GRS 官方 Key：花你自己的钱，不扣平台额度');
  p.grs('proxy');
  await p.run('refreshGrsQuota()');
  assert.equal(line.textContent, '平台额度：还没登录 —— 在下面「平台账号」里登录后就能看到');
  await p.signIn();
  p.grs('proxy');
  await p.run('refreshGrsQuota()');
  assert.equal(line.textContent, '平台额度余 12,345（香蕉积分）· 用完了去「账单与兑换」用卡密充值');

  const rows = [['aji', 'banana'], ['RH', 'runninghub'], ['runninghub', 'runninghub'], ['forge', 'comfyui'], ['MoMo', 'momo']];
  assert.deepEqual(plain(rows.map(([pv]) => p.run(`aiPlatformRoute(${JSON.stringify(pv)})`))), rows.map((r) => r[1]));
  const tail = '，不是生成完再扣。\n⚠ 扣掉的费用【不退回】：生成失败不退、中途取消不退、自己放弃不退；\n   失败后点重试会【重新扣一次】（不是补上次那次）。\n⚠ 退出软件后没来得及返回的结果会丢失，费用照样不退。\n确认要继续吗？';
  assert.equal(p.run('billingNoRefundText(1200)'), '⚠ 提交那一刻就扣掉本批费用（1,200 积分）' + tail);
  assert.equal(p.run('billingNoRefundText(0)'), '⚠ 提交那一刻就扣掉本批费用' + tail);
});

test('quota line values: none returned, zero, a failure', async () => {
  const rows = [
    [() => ({ balances: {} }), '平台额度：后台没返回余额（不显示假数字）'],
    [() => ({ balances: { banana: 0 } }), '平台额度余 0（香蕉积分）—— 用完了，去「账单与兑换」用卡密充值后就能生成'],
    [() => { throw '连不上服务器: 网络断开了，这一段文字很长很长很长很长很长很长很长很长很长很长很长很长'; }, null],
  ];
  for (const [points, want] of rows) {
    const p = page({ points });
    const line = p.window.document.createElement('p');
    line.setAttribute('data-grs-quota', '');
    p.window.document.body.appendChild(line);
    await p.signIn();
    p.grs('proxy');
    await p.run('refreshGrsQuota()');
    if (want) assert.equal(line.textContent, want);
    else { assert.match(line.textContent, /^平台额度：读取失败（.+）$/); assert.ok(Array.from(line.textContent).length <= '平台额度：读取失败（）'.length + 40); }
    closeAllPages();
  }
});

test('cancel: the AJI warning about images already paid for, and a platform task cancelled at the service too', async () => {
  const p = page();
  await p.signIn();
  const make = (id, slot, fields) => p.run(`(() => { const t = makeGenerationTask({ taskId: '${id}', batch: 3 }); addTask(t); updateTask('${id}', Object.assign({ connectionSlot: '${slot}', status: 'running' }, ${JSON.stringify(fields)})); aiMarkActive('${id}', 'generate'); })()`);
  make('aji-1', 'aji', { shots: [{ done: true }, { done: false }, { done: false, error: '超时' }] });
  make('other-1', 'other', { shots: [{ done: true }, { done: false }] });
  make('plat-1', 'other', { shots: [{}], platformBilling: { taskId: 'pt 7' } });
  for (const id of ['aji-1', 'other-1', 'plat-1']) assert.equal(p.run(`aiCancel('${id}')`), true, id);
  const logs = p.run('__g.rt.logs.map((l) => l.message)');
  assert.deepEqual(plain(logs.filter((m) => m.startsWith('已放弃。'))), ['已放弃。⚠ 已经发出去的 2 张，积分是发送时就扣掉的，放弃不退'], 'only the AJI card warns, counting the shots sent without an error');
  await until('the platform cancel', () => p.service.some(([r]) => r === 'POST /v1/tasks/pt%207/cancel'));
  assert.equal(p.service.filter(([r]) => /\/cancel$/.test(r)).length, 1, 'only the platform task is cancelled at the service');
  assert.deepEqual(plain(['aji-1', 'other-1', 'plat-1'].map((id) => p.run(`[taskById('${id}').status, taskById('${id}').sub]`))), [['cancelled', '已取消'], ['cancelled', '已取消'], ['cancelled', '已取消']]);
});
