// GRS runs end to end: the real main page in Chromium on k4-page-host with its link bridge on
// the plug-in's fixed port, the program's own plug-in answering the capture, every request through
// the real relay in a temporary HOME: the account, the sub-key, the key source and the
// attempts report at the online-service double, the image request at the image-service double
// behind the GRS slot. The port is fixed, so this file runs in a
// network of its own (scripts/with-test-env; scripts/run-e2e runs every file so).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildDir, pageApiScript } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { startImageDouble } from './lib/image-double.mjs';
import { startOnlineService } from './lib/online-doubles.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DEVICE = 'dev-grs-run';
const ACCOUNT = 'acc-grs';
const EMAIL = 'grs@k4.test';
const PASSWORD = 'pw-grs';
const TYPED_KEY = 'sk-typed-by-user';
let host, browser, svc, service, plugin, context, page;

const recordKey = (account) => 'lumivander.a-' + account + '~d-' + DEVICE + '~p-default.k4.settings.v1';

async function openMain() {
  context = await browser.newContext();
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  const common = { connectionsVersion: 1, backendUrl: service.base, autoAlign: false, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  // The account's own settings: the GRS slot at the image double, the key source not chosen yet.
  const account = { ...common, provider: 'grs', grsUrl: svc.base, grsProtocol: 'gemini', grsAuthMode: 'bearer', grsMode: '', autoReturn: false };
  await context.addInitScript({
    content: `if (!sessionStorage.getItem('k4-seeded')) { sessionStorage.setItem('k4-seeded', '1');
      localStorage.setItem('lumivander.device-id.v1', ${JSON.stringify(DEVICE)});
      localStorage.setItem(${JSON.stringify(recordKey('anonymous'))}, ${JSON.stringify(JSON.stringify({ ...common, provider: 'other' }))});
      localStorage.setItem(${JSON.stringify(recordKey(ACCOUNT))}, ${JSON.stringify(JSON.stringify(account))}); }
      window.K4FirstRun = { isComplete: () => true };`,
  });
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => typeof aiBeginImmediate === 'function' && !!window.settingsRuntime && !!window.K4Backend, null, { timeout: patience() });
  const id = await page.evaluate(async () => (await K4Backend.captchaChallenge()).id);
  const answer = (await service.control('captchas'))[id];
  assert.ok(answer, 'the double issued the captcha');
  const signedIn = await page.evaluate(([e, p, i, a]) => K4Backend.login(e, p, i, a, false).then((s) => s.signedIn), [EMAIL, PASSWORD, id, answer]);
  assert.equal(signedIn, true);
  // The account's settings are in use once the page switched to them.
  await page.waitForFunction((url) => settingsRuntime.provider === 'grs' && settingsRuntime.grsUrl === url, svc.base, { timeout: patience() });
  // A key the user once typed into the slot: a proxy run must never send it.
  await page.evaluate(async (key) => { settingsRuntime.grsKey = key; await settingsSave(); settingsSyncAiRuntime(); }, TYPED_KEY);
}

const k4 = fileFixture({ skip }, async () => {
  // Each is kept as soon as it runs, so that a failed start still stops the others.
  await Promise.all([
    k4.startHost({ link: true }).then((h) => { host = h; }), k4.launchBrowser().then((b) => { browser = b; }),
    k4.double(startImageDouble).then((d) => { svc = d; }), k4.double(startOnlineService).then((d) => { service = d; }),
  ]);
  await service.control('accounts', { email: EMAIL, password: PASSWORD, id: ACCOUNT });
  await openMain();
  plugin = k4.uxpPlugin({ docs: [{ id: 301, name: 'grs.psd', width: 48, height: 32, selection: { left: 0, top: 0, right: 48, bottom: 32 } }] });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
});

// What the plug-in answered, once everything it wrote before now has been read here: the page
// may hold an answer before its record has crossed the plug-in's output.
const answered = async (action) => { await plugin.sync(); return plugin.events.filter((e) => e.ev === 'result' && e.action === action); };
const serviceRequests = async (route) => (await service.control('requests')).filter((r) => r.method + ' ' + r.path === route);
const imageRequests = async () => (await svc.log()).requests.filter((r) => r.kind === 'gemini');
const task = (id) => page.evaluate((i) => { const t = taskById(i); return t && { status: t.status, sub: t.sub, error: t.error, code: t.errorCode, stage: t.errorInfo && t.errorInfo.stage }; }, id);
const settled = (t) => t && ['done', 'failed', 'cancelled'].includes(t.status);
async function setMode(mode) {
  await page.evaluate(async (m) => { settingsRuntime.grsMode = m; await settingsSave(); settingsSyncAiRuntime(); }, mode);
}
// Closes the report dialogs a failed run opened, as the user would before going on.
const dismiss = () => page.evaluate(() => { for (const b of document.querySelectorAll('#errors .error-detail .ed-btn[data-a="confirm"], #errors .ed-btn[data-a="cancel"]')) b.click(); });

// One press of "开始生成" on the card's panel; resolves with the new task's id once its
// capture is answered.
let lastPress = 0;
async function press() {
  // The page's press gate takes two presses under 0.4 s apart as one; the time is taken once the
  // click has returned, so the page's own gap is never the shorter one.
  const gap = 450 - (Date.now() - lastPress);
  if (gap > 0) await new Promise((r) => setTimeout(r, gap));
  const known = await page.evaluate(() => taskList.map((t) => t.taskId));
  const n = (await answered('ps.selection.capture')).length;
  await page.evaluate(() => { aiRuntime.prompt = '把天空换成晚霞'; aiRuntime.antiMode = 0; generationOpenZone(); });
  await page.dispatchEvent('#generationZone [data-generation-run]', 'click');
  lastPress = Date.now();
  await until('the capture is answered', async () => (await answered('ps.selection.capture')).length > n, 20000);
  return until('the new task', () => page.evaluate((k) => { const t = taskList.find((x) => x.kind === 'generation' && !k.includes(x.taskId)); return t && t.taskId; }, known), 20000);
}

test('key source not chosen: the run stops before anything is sent; the card says the setting is missing', { skip, timeout: testLimit() }, async () => {
  await setMode('');
  // The card face offers the own connection as one that still needs its setting.
  const own = () => page.evaluate(() => { syncGenerationCompute(); const o = document.querySelector('[data-card="generation"] .gcf-face [data-gc-compute] option[value="own"]'); return o && o.textContent; });
  assert.match(await own(), / · 需配置$/);
  const id = await press();
  const t = await until('the run settles', async () => { const x = await task(id); return settled(x) && x; }, 30000);
  assert.deepEqual([t.status, t.code, t.stage], ['failed', 'COMPUTE_KEY_SOURCE_REQUIRED', 'prepare']);
  assert.equal(t.error, '请先在设置里选 GRS 用哪把 Key（走平台额度 / 走 GRS 官方 Key）');
  assert.equal((await imageRequests()).length, 0, 'the image service got nothing');
  assert.equal((await serviceRequests('GET /v1/compute/key')).length, 0, 'no sub-key was asked for');
  await dismiss();
});

test('the quota paused by the service: the error card carries 算力状态, 香蕉积分, 重试时间 and 暂停原因', { skip, timeout: testLimit() }, async () => {
  await service.control('compute', { keyStatus: 'paused', message: 'GRS 托管额度被风控暂停', bananaPoints: 30, retryAfter: '2026-12-18T00:00:00Z', pausedReason: '短时请求过多' });
  await setMode('proxy');
  assert.doesNotMatch(await page.evaluate(() => { syncGenerationCompute(); return document.querySelector('[data-card="generation"] .gcf-face [data-gc-compute] option[value="own"]').textContent; }), /需配置/, 'signed in: the proxy is ready');
  const id = await press();
  const t = await until('the run settles', async () => { const x = await task(id); return settled(x) && x; }, 30000);
  assert.deepEqual([t.status, t.code, t.stage, t.error], ['failed', 'COMPUTE_PAUSED', 'prepare', 'GRS 托管额度被风控暂停']);
  // The card names the state; its detail holds the service's context.
  await page.waitForSelector('#errors .error-card[data-code="COMPUTE_PAUSED"]', { timeout: patience() });
  assert.equal(await page.textContent('#errors .error-card[data-code="COMPUTE_PAUSED"] .ec-desc'), 'GRS 托管额度被风控暂停');
  const detail = await page.waitForFunction(() => {
    const d = [...document.querySelectorAll('#errors .error-detail .ed-text')].find((x) => x.textContent.includes('COMPUTE_PAUSED'));
    return d && d.textContent;
  }, null, { timeout: patience() });
  const lines = (await detail.jsonValue()).split('\n').map((l) => l.trim());
  for (const line of ['算力状态：paused', '香蕉积分：30', '重试时间：2026-12-18T00:00:00Z', '暂停原因：短时请求过多']) assert.ok(lines.includes(line), line + ' in ' + lines.join(' | '));
  assert.equal((await imageRequests()).length, 0, 'nothing was sent');
  assert.deepEqual((await serviceRequests('POST /v1/compute/byok')).map((r) => r.body), [{ mode: 'proxy' }], 'the service was told the key source');
  await dismiss();
});

test('a proxy run that failed after sending reports max(batch, outputs) once; the image service saw only the sub-key', { skip, timeout: testLimit() }, async () => {
  await service.control('compute', { keyStatus: 'ok', message: '', bananaPoints: 500, retryAfter: '', pausedReason: '' });
  await svc.reset();
  await svc.script([{ status: 500 }, { status: 500 }]);
  await page.evaluate(() => { aiRuntime.batch = 2; aiSaveTempCache(); });
  const id = await press();
  const t = await until('the run settles', async () => { const x = await task(id); return settled(x) && x; }, 60000);
  assert.equal(t.status, 'failed', JSON.stringify(t));
  const sent = await imageRequests();
  assert.equal(sent.length, 2, 'both requests went out');
  const { keys } = await service.control('compute');
  assert.equal(keys.length, 1, 'one sub-key for the run');
  assert.deepEqual(sent.map((r) => r.auth.bearer), [keys[0], keys[0]], 'the sub-key, never the typed key');
  const refills = await until('the attempts report', async () => { const r = await serviceRequests('POST /v1/compute/refill'); return r.length && r; }, 20000);
  assert.deepEqual(refills.map((r) => r.body), [{ attempts: 2 }]);
  assert.equal(refills[0].authorization.startsWith('Bearer tok-'), true, 'reported for the signed-in account');
  await page.waitForFunction(() => aiRuntime.logs.some((l) => l.message === 'GRS 余额已同步 · 剩 480'), null, { timeout: patience() });
  await dismiss();
});

test('a run stopped while the sub-key is fetched sends nothing and reports nothing; the next run reports its own', { skip, timeout: testLimit() }, async () => {
  await svc.reset();
  await service.control('compute', { holdKey: true });
  const asked = (await serviceRequests('GET /v1/compute/key')).length;
  const id = await press();
  await until('the sub-key is asked for', async () => (await serviceRequests('GET /v1/compute/key')).length > asked, 20000);
  // The card's own cancel, while the service still holds the key.
  await page.evaluate((i) => aiCancel(i), id);
  await service.control('compute/release', {});
  const t = await until('the run settles', async () => { const x = await task(id); return settled(x) && x; }, 30000);
  assert.equal(t.status, 'cancelled');
  assert.match(t.sub, /^已取消/);
  await until('the held key answered', async () => (await service.control('compute')).keys.length === 2, 10000);

  // A run of one that succeeds: its report comes after the stopped run would have sent one.
  await page.evaluate(() => { aiRuntime.batch = 1; aiSaveTempCache(); });
  const next = await press();
  const done = await until('the next run settles', async () => { const x = await task(next); return settled(x) && x; }, 60000);
  assert.equal(done.status, 'done', JSON.stringify(done));
  const refills = await until('its report', async () => { const r = await serviceRequests('POST /v1/compute/refill'); return r.length >= 2 && r; }, 20000);
  assert.deepEqual(refills.map((r) => r.body), [{ attempts: 2 }, { attempts: 1 }], 'the failed run, then the one that succeeded; none for the stopped run');
  assert.equal((await imageRequests()).length, 1, 'the stopped run sent nothing');
});
