// One line race through the real relay: the main page in k4-page-host (trusting the test
// authority through --relay-ca), the online service double naming three TLS line doubles that
// answer in 300, 500 and 900 ms with balances 0, 12 and 3. No test line is a real provider:
// the built-in fallback lines are replaced before the first race.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pageApiScript, buildDir } from './lib/page-host.mjs';
import { startOnlineService, startRelayLines } from './lib/online-doubles.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
const DEVICE = 'dev-race';

let tls, service, lines, host, browser;
const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (tls) rmSync(tls, { recursive: true, force: true }); });
  tls = mkdtempSync(path.join(tmpdir(), 'k4-lines-'));
  lines = await k4.double(startRelayLines, tls, ['300:0', '500:12', '900:3']);
  service = await k4.double(startOnlineService);
  await service.control('routes', { routes: { 'GET /v1/public/provider-endpoints?provider=aji': { json: { urls: lines.urls.map((url) => ({ url })) } } } });
  host = await k4.startHost({ exe, args: ['--relay-ca', path.join(tls, 'ca.pem')] });
  browser = await k4.launchBrowser();
});

// What one line saw, asked over TLS with the same authority.
function lineStats(url) {
  return new Promise((resolve, reject) => {
    https.get(url + '/__stats', { ca: readFileSync(path.join(tls, 'ca.pem')) }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve(JSON.parse(text)));
    }).on('error', reject);
  });
}

test('the automatic AJI line is the 500 ms one with balance, and the next request uses it', { skip, timeout: testLimit() }, async () => {
  const context = await browser.newContext();
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  const record = { connectionsVersion: 1, provider: 'aji', backendUrl: service.base, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true, ajiLineMode: 'auto' };
  await context.addInitScript({
    content: `localStorage.setItem('lumivander.device-id.v1', ${JSON.stringify(DEVICE)});
      localStorage.setItem(${JSON.stringify('lumivander.a-anonymous~d-' + DEVICE + '~p-default.k4.settings.v1')}, ${JSON.stringify(JSON.stringify(record))});`,
  });
  const page = await context.newPage();
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  // The user types a key once the page has read the stored ones: until then the settings say
  // 读取中, and the vault's answer, when it comes, syncs the settings and measures again.
  await page.waitForFunction(() => !!window.K4ProviderLines && !!window.settingsRuntime && settingsSecretsRead === true, null, { timeout: patience() });

  const before = await page.evaluate(() => {
    K4ProviderLines.configure({ fallback: { aji: [], momo: [] } });
    return aiRuntime.baseUrl;
  });
  assert.equal(before, '', 'without a key the slot has no address');

  const result = await page.evaluate(async () => {
    settingsRuntime.ajiKey = 'sk-line-test-42';
    settingsSave();
    const results = await providerLinesMaybeRace(true);
    return { results, describe: K4ProviderLines.describe('aji'), baseUrl: aiRuntime.baseUrl };
  });
  const r = result.results.find(Boolean);
  assert.ok(r, 'a race ran');
  assert.equal(r.url, lines.urls[1]);
  assert.equal(r.state, 'ok');
  assert.equal(r.balance, 12);
  assert.deepEqual(r.tried.map((t) => t.ok), [true, true, true]);
  assert.equal(result.baseUrl, lines.urls[1], 'the runtime takes the chosen line');
  assert.match(result.describe, new RegExp('^自动选线 · 127\\.0\\.0\\.1:' + lines.ports[1] + ' · \\d+ms · 余额 ¥12\\.00 · 3 条参赛 3 条通过$'));

  for (const url of lines.urls) {
    const s = await lineStats(url);
    assert.equal(s.paths['/api/usage/token'], 1, url + ' was asked once');
    assert.ok(s.authorization.includes('Bearer sk-line-test-42'));
  }
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('k4.providerLines.v1')).aji.url);
  assert.equal(stored, lines.urls[1]);
  await context.close();
});
