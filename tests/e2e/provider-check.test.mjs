// "检查连接" and the balance box on the real settings page: the main page in k4-page-host
// (trusting the test authority through --relay-ca), a relay-provider double over TLS with
// scripted answers, the online service double. AJI and MOMO run in manual line mode, so no
// line race reaches the built-in lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import https from 'node:https';
import path from 'node:path';
import { pageApiScript, buildDir } from './lib/page-host.mjs';
import { startOnlineService, startRelayLines } from './lib/online-doubles.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
const DEVICE = 'dev-check';

let tls, service, lines, host, browser;
const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (tls) rmSync(tls, { recursive: true, force: true }); });
  tls = mkdtempSync(path.join(tmpdir(), 'k4-check-'));
  lines = await k4.double(startRelayLines, tls, ['0:10']);
  service = await k4.double(startOnlineService);
  host = await k4.startHost({ exe, args: ['--relay-ca', path.join(tls, 'ca.pem')] });
  browser = await k4.launchBrowser();
});

function lineCall(method, route, body) {
  return new Promise((resolve, reject) => {
    const req = https.request(lines.urls[0] + route, { method, ca: readFileSync(path.join(tls, 'ca.pem')), headers: { 'Content-Type': 'application/json' } }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve(JSON.parse(text)));
    });
    req.on('error', reject);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}
const script = (routes) => lineCall('POST', '/__script', routes);
const stats = () => lineCall('GET', '/__stats');

async function settingsPage(record) {
  const context = await browser.newContext();
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  const full = { connectionsVersion: 1, backendUrl: service.base, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true, ajiLineMode: 'manual', momoLineMode: 'manual', ...record };
  await context.addInitScript({
    content: `localStorage.setItem('lumivander.device-id.v1', ${JSON.stringify(DEVICE)});
      localStorage.setItem(${JSON.stringify('lumivander.a-anonymous~d-' + DEVICE + '~p-default.k4.settings.v1')}, ${JSON.stringify(JSON.stringify(full))});`,
  });
  const page = await context.newPage();
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => !!window.K4ProviderSettings && !!window.settingsRuntime && typeof navigateCard === 'function', null, { timeout: patience() });
  await page.evaluate(() => { K4ProviderLines.configure({ fallback: { aji: [], momo: [] } }); return navigateCard('settings', 0, {}); });
  await page.waitForSelector('[data-provider-test]:visible', { timeout: patience() });
  return { context, page };
}
// Waits for the status line to satisfy `ok`; on a time-out the assertion shows what it said.
async function statusUntil(page, ok) {
  // As long as the file's limit allows: how soon the line changes is the machine's speed.
  const end = Date.now() + patience();
  let text = '';
  while (Date.now() < end) {
    text = await page.evaluate(() => document.querySelector('[data-provider-test-status]').textContent);
    if (ok(text)) return text;
    await page.waitForTimeout(100);
  }
  assert.fail('the status line never got there; it says: ' + text);
}
const statusText = (page) => page.locator('[data-provider-test-status]:visible').first().textContent();
const errorCards = (page) => page.evaluate(() => document.querySelectorAll('#errors > *').length);

test('AJI: 检查连接 lists 40 models with 5 image models and the balance; 取消 stops a slow list; a 429 raises no card', { skip, timeout: testLimit() }, async () => {
  const { context, page } = await settingsPage({ provider: 'aji', ajiUrl: lines.urls[0], ajiProtocol: 'openai' });
  // Typed like a user: the check commits the page's fields first.
  const keyField = page.locator('input[data-setting="ajiKey"]:visible').first();
  await keyField.fill('sk-check-1');
  await keyField.dispatchEvent('change');
  const cardsBefore = await errorCards(page);

  await page.locator('[data-provider-test]:visible').first().click();
  await statusUntil(page, (t) => /模型列表正常不代表生图已验证/.test(t));
  assert.equal(await statusText(page), '生图模型 5 个（另有 35 个疑似，灰色可点选） · 余额 ¥10.00\u3000（模型列表正常不代表生图已验证）');
  assert.equal(await page.evaluate(() => K4ProviderModels.modelsFor('aji').length), 40);
  const seen = await stats();
  // The quota-rate route is public; the list and the balance carry the key as a bearer.
  assert.deepEqual([...new Set(seen.auth.filter((a) => a.path !== '/api/status').map((a) => a.kind))], ['bearer']);
  assert.ok(seen.paths['/v1/models'] >= 1);
  assert.match(await page.locator('[data-provider-balance]:visible').first().textContent(), /¥10\.00/);

  await script({ '/v1/models': { status: 200, delayMs: 20000, body: '{"data":[]}' } });
  await page.locator('[data-provider-test]:visible').first().click();
  await page.waitForSelector('[data-provider-test-cancel]:visible', { timeout: patience() });
  await page.locator('[data-provider-test-cancel]:visible').first().click();
  await statusUntil(page, (t) => t === '测试已取消');
  await script({ '/v1/models': null });

  await script({ '/api/usage/token': { status: 429, body: '{"message":"slow down"}' } });
  await page.locator('[data-provider-balance]:visible').first().click();
  await statusUntil(page, (t) => t.startsWith('余额查询没成功'));
  assert.equal(await statusText(page), '余额查询没成功：查余额太频繁了，服务商暂时不让查（HTTP 429）。过半分钟再点；不影响出图（上面显示的是上次的结果）');
  assert.match(await page.locator('[data-provider-balance]:visible').first().textContent(), /¥10\.00.*上次/);
  assert.equal(await errorCards(page), cardsBefore, 'no error card');
  await script({ '/api/usage/token': null });
  await context.close();
});

test('MOMO: the key amount below its owner shows, through a click on the balance box', { skip, timeout: testLimit() }, async () => {
  await script({ '/api/usage/token/': { status: 200, body: JSON.stringify({ data: { balance_usd: 197.23, owner_balance_usd: 922138 } }) } });
  const { context, page } = await settingsPage({ provider: 'momo', momoUrl: lines.urls[0], momoProtocol: 'openai' });
  await page.evaluate(() => { settingsRuntime.momoKey = 'sk-check-2'; return settingsSave(); });
  await page.locator('[data-provider-balance]:visible').first().click();
  await statusUntil(page, (t) => t.startsWith('余额已刷新'));
  assert.equal(await statusText(page), '余额已刷新：¥197.23');
  assert.equal(await page.locator('[data-provider-balance]:visible').first().getAttribute('data-state'), 'known');
  await script({ '/api/usage/token/': null });
  await context.close();
});
