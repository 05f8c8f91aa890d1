// The provider block on a settings page (jsdom): "检查连接" with its status line, model note and
// balance box, the discarded stale check, missing configuration, rate limits, the stale
// balance, the low-balance notice, the GRS default address, the authentication switch and the
// adoption of a recommended address. Requests go to a recording relay object.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, until, tick } from './lib/page.mjs';
import { fakeRelay, deferred } from './lib/service-fakes.mjs';
afterEach(closeAllPages);
const plain = (v) => JSON.parse(JSON.stringify(v));

const HTML = `<!doctype html><html><body><div class="settings-panel" data-settings-zone="0">
  <p data-provider-balance></p>
  <div data-provider-connection-slot="aji"><select data-setting="ajiAuthMode"><option value="bearer">b</option><option value="query">q</option><option value="x-goog-api-key">g</option></select></div>
  <div data-provider-connection-slot="other"><select data-setting="otherAuthMode"><option value="bearer">b</option><option value="x-goog-api-key">g</option></select></div>
  <div data-provider-other-choice></div>
  <button data-provider-test>检查连接</button><button data-provider-test-cancel hidden>取消</button>
  <p data-provider-test-status></p><p data-provider-modelnote hidden></p>
  <div data-provider-catalog-host></div></div></body></html>`;

const ids = Array.from({ length: 40 }, (_, i) => (i < 5 ? ['AJbanana3', 'flux-dev', 'seedream-4', 'gpt-image-1', 'kolors'][i] : 'chat-model-' + i));

function block({ settings = {}, runtime = {}, routes = {}, recommendations } = {}) {
  const http = fakeRelay({
    'GET /v1/models': () => ({ json: { data: ids.map((id) => ({ id })) } }),
    'GET /v1beta/models': () => ({ json: { models: ids.map((name) => ({ name })) } }),
    'GET /api/status': () => ({ json: { data: { quota_per_unit: 500000 } } }),
    'GET /api/usage/token': () => ({ json: { data: { total_available: 5000000 } } }),
    ...routes,
  });
  const notices = [];
  const reports = [];
  const resolved = [];
  const events = [];
  const dialogs = [];
  const p = makePage({
    html: HTML,
    before: (w) => {
      w.K4_NO_AUTO_REFRESH = true;
      w.UI = { notice: (n) => notices.push(n), toast: () => {} };
      w.ERR = { report: (code, o) => { reports.push({ code, ...o }); return {}; }, resolve: (k) => resolved.push(k) };
    },
    scripts: ['settings/provider-connections.js', 'settings/provider-catalog.js', 'settings/provider-probe.js', 'settings/provider-models.js',
      'settings/provider-balance.js', 'settings/supplier-models.js', 'settings/provider-settings.js'],
  });
  const w = p.window;
  for (const name of ['lumivander:provider-models', 'lumivander:provider-balance']) w.addEventListener(name, (e) => events.push([name, e.detail.slot]));
  const s = { provider: 'aji', ajiLineMode: 'manual', ajiProtocol: 'openai', lowBalanceUSD: 0, ...settings };
  const rt = { provider: 'aji', connectionSlot: 'aji', baseUrl: 'https://relay.test', apiKey: 'sk-test', protocol: 'openai', authMode: 'bearer', endpoint: '', ...runtime };
  const answers = [];
  const host = {
    http,
    settings: () => s,
    runtime: () => rt,
    read: () => {},
    raceLines: async () => [],
    apply: async (patch) => { Object.assign(s, patch); },
    confirm: (spec) => { dialogs.push(spec); return new Promise((resolve) => answers.push(resolve)); },
    recommendations: recommendations || (async () => ({ providers: [] })),
  };
  w.K4ProviderSettings.configure(host);
  const $ = (sel) => w.document.querySelector(sel);
  const status = () => $('[data-provider-test-status]').textContent;
  const box = () => $('[data-provider-balance]');
  const press = (sel) => $(sel).dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
  const settle = () => until(() => !w.document.querySelector('[data-provider-test]').disabled && !w.K4ProviderSettings.busy?.());
  return { w, http, s, rt, notices, reports, resolved, events, dialogs, answers, $, status, box, press, settle, P: w.K4ProviderSettings };
}

test('a check stores all 40 models, says how many are image models, and shows the balance', async () => {
  const b = block();
  const r = await b.P.runCheck();
  assert.equal(r.ok, true);
  assert.equal(b.status(), '生图模型 5 个（另有 35 个疑似，灰色可点选） · 余额 ¥10.00\u3000（模型列表正常不代表生图已验证）');
  assert.equal(b.P.modelsFor('aji').length, 40);
  assert.deepEqual(b.events, [['lumivander:provider-models', 'aji'], ['lumivander:provider-balance', 'aji']]);
  assert.deepEqual(b.resolved, ['provider-test']);
  assert.equal(b.box().dataset.state, 'known');
  assert.match(b.box().textContent, /¥10\.00.*点一下刷新/);
  const list = b.http.requests.find((q) => q.path === '/v1/models');
  assert.deepEqual([list.headers.Authorization, list.direct], ['Bearer sk-test', true]);
  const stored = JSON.parse(b.w.localStorage.getItem('k4.providerBalance.v1')).aji;
  assert.deepEqual([stored.unit, stored.amount], ['usd', 10]);
  assert.ok(!b.w.document.body.innerHTML.includes('sk-test'), 'the key is in no attribute or text of the page');
  assert.ok(!b.w.localStorage.getItem('k4.providerBalance.v1').includes('sk-test'));

  // A second check with a changed list says what changed, in the note only.
  b.http.routes['GET /v1/models'] = () => ({ json: { data: ids.slice(1).concat('new-image-x').map((id) => ({ id })) } });
  await b.P.runCheck();
  const note = b.$('[data-provider-modelnote]');
  assert.equal(note.hidden, false);
  assert.match(note.textContent, /^模型名单有变化：新增 1 个（new-image-x）；消失 1 个（AJbanana3）（\d\d:\d\d）$/);
  assert.deepEqual(b.reports, []);
});

test('missing address or key is said in the status line with no request and no card', async () => {
  for (const [runtime, text] of [[{ baseUrl: '' }, '请先填写服务地址，然后再点「检查连接」。'], [{ apiKey: '' }, '请先填写当前服务商的 API Key，然后再点「检查连接」。']]) {
    const b = block({ runtime });
    await b.P.runCheck();
    assert.equal(b.status(), text);
    assert.equal(b.http.requests.length, 0);
    assert.deepEqual(b.reports, []);
    closeAllPages();
  }
});

test('a check whose connection changes meanwhile is discarded', async () => {
  let release;
  const b = block({ routes: { 'GET /v1/models': () => new Promise((r) => { release = () => r({ json: ['AJbanana3'] }); }) } });
  const running = b.P.runCheck();
  await until(() => release);
  assert.equal(b.$('[data-provider-test-cancel]').hidden, false);
  b.rt.apiKey = 'sk-other';
  release();
  const r = await running;
  assert.equal(r.stale, true);
  assert.deepEqual(plain(b.P.modelsFor('aji')), []);
  assert.equal(b.http.requests.filter((q) => q.path === '/api/usage/token').length, 0, 'no balance asked for a discarded check');
  assert.notEqual(b.status(), '模型列表接口响应正常（1 项）；未验证图像生成或实际费用');
  assert.equal(b.$('[data-provider-test]').disabled, false);
  assert.deepEqual(b.reports, []);
  b.P.changed();
  assert.equal(b.status(), '尚未测试当前连接', 'a status line of another connection is reset');
});

test('an HTML answer fails the model list with a card, and the balance still arrives', async () => {
  const b = block({ routes: { 'GET /v1/models': () => ({ body: '<!doctype html><title>home</title>' }) } });
  await b.P.runCheck();
  assert.equal(b.status(), '余额 ¥10.00\u3000（模型列表正常不代表生图已验证）');
  assert.deepEqual(b.reports.map((r) => [r.code, r.message, r.resolveKey]), [['PROVIDER_TEST_FAILED', '服务返回了网页或无法识别的数据；请核对 API 地址', 'provider-test']]);
  assert.equal(b.box().dataset.state, 'known');
});

test('balance box: a 429 says so without a card; a failed refresh after a success keeps the amount marked 上次', async () => {
  const b = block();
  b.http.routes['GET /api/usage/token'] = () => ({ status: 429, json: {} });
  assert.equal(b.box().dataset.state, 'unknown');
  assert.equal(b.box().getAttribute('role'), 'button');
  b.press('[data-provider-balance]');
  await until(() => b.status().startsWith('余额查询没成功'));
  assert.equal(b.status(), '余额查询没成功：查余额太频繁了，服务商暂时不让查（HTTP 429）。过半分钟再点；不影响出图');
  assert.deepEqual(b.reports, []);

  b.http.routes['GET /api/usage/token'] = () => ({ json: { data: { total_available: 2500000 } } });
  b.box().dispatchEvent(new b.w.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  await until(() => b.status().startsWith('余额已刷新'));
  assert.equal(b.status(), '余额已刷新：¥5.00');

  b.http.routes['GET /api/usage/token'] = () => ({ status: 502, json: {} });
  b.press('[data-provider-balance]');
  await until(() => b.status().startsWith('余额查询没成功'));
  assert.equal(b.status(), '余额查询没成功：余额接口返回 HTTP 502；请核对地址与 Key（上面显示的是上次的结果）');
  assert.match(b.box().textContent, /¥5\.00.*上次 \d+\/\d+ \d\d:\d\d/);
  assert.deepEqual(b.reports, [], 'no card while an earlier amount is shown');
  const rec = b.P.balanceFor('aji');
  assert.deepEqual([rec.amount, rec.stale], [5, true]);
});

test('the first failure without an earlier amount raises one card and stores the failed record', async () => {
  const b = block({ routes: { 'GET /api/usage/token': () => ({ status: 500, json: {} }) } });
  await b.P.refreshBalance('click', false);
  assert.deepEqual(b.reports.map((r) => r.code), ['PROVIDER_BALANCE_FAILED']);
  const rec = b.P.balanceFor('aji');
  assert.deepEqual([rec.amount, rec.failed, rec.unit], [null, true, 'usd']);
  // Quiet refreshes never write the status line or raise a card.
  const before = b.status();
  await b.P.refreshBalance('timer', true);
  assert.equal(b.status(), before);
  assert.equal(b.reports.length, 1);
});

test('the low-balance notice comes once per fall below the line', async () => {
  let amount = 3;
  const b = block({ settings: { lowBalanceUSD: 5 }, routes: { 'GET /api/usage/token': () => ({ json: { data: { total_available: amount * 500000 } } }) } });
  const seq = [3, 2, 8, 4, 4];
  for (const a of seq) { amount = a; await b.P.refreshBalance('timer', true); }
  assert.equal(b.notices.length, 2);
  assert.deepEqual([b.notices[0].title, b.notices[0].level, b.notices[0].body], ['余额不足提醒', 'warn', '当前余额 ¥3.00，已经低于你设的提醒线 ¥5.00。']);
  assert.match(b.notices[0].detail, /^这个提醒只在【余额掉到线下】时出现一次；充值回升、再跌破时会再提醒。\n地址与 Key 在设置卡/);
});

test('GRS with an empty address is checked at the built-in address; the custom slot asks no balance', async () => {
  const grs = block({
    settings: { provider: 'grs' },
    runtime: { provider: 'grs', connectionSlot: 'grs', baseUrl: '', protocol: 'gemini' },
    routes: { 'POST /client/openapi/getAPIKeyCredits': () => ({ json: { code: 0, data: { credits: 12345 } } }) },
  });
  await grs.P.runCheck();
  const origin = new URL(grs.w.K4ProviderConnections.GRS_DEFAULT_URL).origin;
  assert.deepEqual(grs.http.requests.map((q) => q.origin + q.path), [origin + '/v1beta/models', origin + '/client/openapi/getAPIKeyCredits'], 'checked, never sent: the relay object records it');
  assert.match(grs.status(), /余额 12,345 pts/);
  closeAllPages();

  const other = block({ settings: { provider: 'other' }, runtime: { provider: 'other', connectionSlot: 'other', protocol: 'openai' } });
  await other.P.runCheck();
  assert.deepEqual(other.http.requests.map((q) => q.path), ['/v1/models']);
  assert.equal(other.box().dataset.state, 'none');
  assert.equal(other.box().hasAttribute('tabindex'), false);
  assert.equal(other.box().textContent, '余额这个连接不提供余额查询');
  assert.equal(other.status(), '生图模型 5 个（另有 35 个疑似，灰色可点选）\u3000（模型列表正常不代表生图已验证）');
});

test('the Gemini key header with OpenAI is refused by the check and switched to bearer on the page', async () => {
  const b = block({ settings: { ajiAuthMode: 'x-goog-api-key', ajiProtocol: 'openai' }, runtime: { authMode: 'x-goog-api-key' } });
  await b.P.runCheck();
  assert.equal(b.http.requests.filter((q) => q.path.endsWith('/models')).length, 0, 'the refused list request is never sent');
  assert.equal(b.status(), '余额 ¥10.00\u3000（模型列表正常不代表生图已验证）', 'the balance fragment replaces the failure text');
  assert.deepEqual(b.reports, [], 'a configuration message raises no card');
  b.$('select[data-setting="ajiAuthMode"]').value = 'x-goog-api-key';
  b.P.changed();
  await tick(0);
  assert.equal(b.$('select[data-setting="ajiAuthMode"]').value, 'bearer');
  assert.equal(b.s.ajiAuthMode, 'bearer');
  assert.equal(b.$('select[data-setting="ajiAuthMode"] option[value="x-goog-api-key"]').disabled, true);
  assert.equal(b.$('[data-provider-connection-slot="other"]').hidden, true);
  assert.equal(b.$('[data-provider-other-choice]').hidden, true);
});

test('检查连接 pressed while the page refreshes the balance by itself runs once that refresh has landed', async () => {
  const b = block();
  const slow = deferred();
  b.http.routes['GET /api/usage/token'] = () => slow.promise;
  b.press('[data-provider-balance]');
  await until(() => b.http.requests.some((q) => q.path === '/api/usage/token'));
  b.press('[data-provider-test]');
  b.press('[data-provider-test]');
  await tick(20);
  assert.equal(b.http.requests.filter((q) => q.path === '/v1/models').length, 0, 'the check waits for the refresh');
  slow.resolve({ json: { data: { total_available: 2500000 } } });
  await until(() => b.status().includes('模型列表正常不代表生图已验证'));
  assert.equal(b.status(), '生图模型 5 个（另有 35 个疑似，灰色可点选） · 余额 ¥5.00\u3000（模型列表正常不代表生图已验证）');
  assert.equal(b.http.requests.filter((q) => q.path === '/v1/models').length, 1, 'two presses, one check');
  await b.settle();
});

test('a click on the balance box while the page refreshes it by itself asks again once that has landed', async () => {
  const b = block();
  const slow = deferred();
  b.http.routes['GET /api/usage/token'] = () => slow.promise;
  b.P.refreshBalance('start', true);
  await until(() => b.http.requests.some((q) => q.path === '/api/usage/token'));
  b.http.routes['GET /api/usage/token'] = () => ({ json: { data: { total_available: 2500000 } } });
  b.press('[data-provider-balance]');
  b.press('[data-provider-balance]');
  assert.equal(b.status(), '正在刷新余额…');
  await tick(20);
  assert.equal(b.http.requests.filter((q) => q.path === '/api/usage/token').length, 1, 'the click waits for the refresh');
  slow.resolve({ json: { data: { total_available: 1000000 } } });
  await until(() => b.status().startsWith('余额已刷新'));
  assert.equal(b.status(), '余额已刷新：¥5.00');
  assert.equal(b.http.requests.filter((q) => q.path === '/api/usage/token').length, 2, 'two clicks, one more request');
});

test('cancel stops a running check and says so', async () => {
  const b = block({ routes: { 'GET /v1/models': () => new Promise(() => {}) } });
  b.http.cancel = () => Promise.resolve();
  const inner = b.http.fetch;
  let rejectRun;
  b.http.fetch = (o) => (o.requestId.startsWith('provider-probe') ? new Promise((_, reject) => { rejectRun = reject; }) : inner(o));
  b.http.cancel = () => { rejectRun(new Error('已取消')); return Promise.resolve(); };
  b.press('[data-provider-test]');
  await until(() => rejectRun);
  b.press('[data-provider-test-cancel]');
  await until(() => b.status() === '测试已取消');
  assert.equal(b.status(), '测试已取消');
  assert.deepEqual(b.reports, []);
  await until(() => !b.$('[data-provider-test]').disabled);
  assert.equal(b.$('[data-provider-test-cancel]').hidden, true);
});

test('adopting a recommended address asks first, clears the old key, and refuses a connection changed during the dialog', async () => {
  const price = { amount: 0.05, currency: 'USD', unit: '张', source: '官网', updatedAt: '2026-12-01T00:00:00Z' };
  const b = block({
    settings: { ajiUrl: 'https://old.test', ajiKey: 'sk-old' },
    recommendations: async () => ({ providers: [{ id: 'aji', recommended: true, name: '阿吉', apiUrl: 'https://api.aji.test', buyUrl: 'https://shop.test/k?id=1', price }] }),
  });
  const cat = b.P.catalog();
  await until(() => cat.state().loaded);
  const card = b.$('[data-provider-catalog-entry="aji"]');
  assert.match(card.textContent, /参考价格：0\.05 USD \/ 张/);
  assert.ok(b.$('[data-provider-catalog-buy="aji"]'));

  const first = cat.adopt('aji');
  await until(() => b.answers.length === 1);
  assert.deepEqual(plain(b.dialogs[0]), { title: '采用 阿吉 的推荐地址', body: '当前地址：https://old.test\n新地址：https://api.aji.test', detail: '更改地址会清除此连接已有的 Key，请填写新服务对应的 Key。', confirmText: '采用地址', cancelText: '取消' });
  b.s.ajiKey = 'sk-typed-meanwhile';
  b.answers[0](true);
  await assert.rejects(first, (e) => e.message === '确认期间连接已改变，请重新采用以核对最新配置');
  assert.equal(b.s.ajiUrl, 'https://old.test');

  const second = cat.adopt('aji');
  await until(() => b.answers.length === 2);
  b.answers[1](false);
  assert.equal(await second, false);
  assert.equal(b.s.ajiKey, 'sk-typed-meanwhile', 'declining changes nothing');

  const third = cat.adopt('aji');
  await until(() => b.answers.length === 3);
  b.answers[2](true);
  assert.equal(await third, true);
  assert.deepEqual([b.s.provider, b.s.ajiUrl, b.s.ajiKey], ['aji', 'https://api.aji.test', '']);
  assert.equal(cat.state().status, '已采用 阿吉 的地址；请填写 Key 并测试连接');

  b.w.dispatchEvent(new b.w.CustomEvent('lumivander:storage-context', { detail: {} }));
  assert.equal(cat.state().status, '连接环境已变化，请刷新推荐信息');
  await assert.rejects(cat.adopt('aji'), /推荐信息已变化，请重新刷新/);
});
