// The update cards on the real main page: Chromium against k4-page-host, whose updater reads
// the feed double on loopback and checks packages signed by Debian's minisign.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { openPage, buildDir, repoRoot, chromiumExe } from './lib/page-host.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

const exe = path.join(buildDir, 'k4-page-host');
const haveTools = existsSync('/usr/bin/minisign') && existsSync(chromiumExe);
const skip = !existsSync(exe) || !haveTools ? 'k4-page-host, Chromium or minisign missing' : false;

let feed, feedBase, host, browser, home, dir;

async function startFeed() {
  const proc = spawn('/usr/bin/python3', [path.join(repoRoot, 'tests/doubles/update_feed_double.py')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let buf = '';
    proc.stdout.on('data', (c) => { buf += c; const m = /UPDATE_FEED (\d+)/.exec(buf); if (m) resolve(Number(m[1])); });
    proc.on('exit', () => reject(new Error('the feed double ended')));
  });
  return { proc, base: `http://127.0.0.1:${port}` };
}
const routes = (r) => fetch(`${feedBase}/_routes?json=${encodeURIComponent(JSON.stringify(r))}`).then((x) => x.json());
const sign = (file, key) => {
  execFileSync('minisign', ['-S', '-s', path.join(dir, key + '.key'), '-t', 'k4 package', '-m', file, '-x', file + '.minisig'], { stdio: 'ignore' });
  return readFileSync(file + '.minisig').toString('base64');
};
const manifest = (version, url, signature, extra = {}) => ({
  version, notes: '修了一些问题', pub_date: '2026-12-01T08:00:00Z',
  platforms: { 'linux-x86_64': { url, signature } }, ...extra,
});

const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (feed) feed.stdin.end(); if (dir) rmSync(dir, { recursive: true, force: true }); });
  dir = mkdtempSync(path.join(tmpdir(), 'k4-update-e2e-'));
  for (const k of ['ours', 'other']) {
    execFileSync('minisign', ['-G', '-W', '-f', '-p', path.join(dir, k + '.pub'), '-s', path.join(dir, k + '.key')], { stdio: 'ignore' });
  }
  writeFileSync(path.join(dir, 'k4.bin'), Buffer.alloc(256 * 1024, 7));
  ({ proc: feed, base: feedBase } = await startFeed());
  home = k4.tempHome('k4-update-e2e-home-');
  host = await k4.startHost({
    env: { ...home.env, K4_UPDATE_ENDPOINT: `${feedBase}/updates/k4/latest.json` },
    args: ['--update-key', path.join(dir, 'ours.pub')],
  });
  browser = await k4.launchBrowser();
});

// The updater's cards on the stack (the page host has no Secret Service, whose own card may show too).
const UPDATE_TITLES = ['新版本已经下载好了', '需要更新才能继续使用', '有新版本（请下载安装包）', '更新没成功'];
const cards = (page) => page.evaluate((titles) => [...document.querySelectorAll('#errors .error-card')]
  .map((c) => [c.dataset.severity, c.querySelector('.ec-title').textContent])
  .filter(([, title]) => titles.includes(title)), UPDATE_TITLES);

test('a downloaded update is offered once as a card, and a failed install says so', { skip }, async () => {
  const signature = sign(path.join(dir, 'k4.bin'), 'ours');
  await routes({
    '/updates/k4/latest.json': { body: JSON.stringify(manifest('1.9.43', `${feedBase}/k4.bin`, signature)), type: 'application/json' },
    '/k4.bin': { file: path.join(dir, 'k4.bin') },
  });
  const page = await openPage(browser, host, '/ui.html', { query: { 'ui-test': '1' } });
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  const first = await page.evaluate(() => K4AppUpdate.check(true).then((s) => s.phase));
  assert.ok(first === 'downloading' || first === 'ready', first);
  await page.waitForFunction(() => K4AppUpdate.describe() === '新版本 1.9.43 已经下载好了', null, { timeout: patience() });
  await page.waitForFunction(() => [...document.querySelectorAll('#errors .ec-title')].some((t) => t.textContent === '新版本已经下载好了'), null, { timeout: patience() });
  assert.deepEqual(await cards(page), [['L2', '新版本已经下载好了']]);
  // Checking again finds the same version: still ready, no second card.
  assert.equal(await page.evaluate(() => K4AppUpdate.check(true).then((s) => s.phase)), 'ready');
  assert.deepEqual(await cards(page), [['L2', '新版本已经下载好了']]);

  // This host has no program file to replace: the install fails and the package stays.
  await page.evaluate(() => K4AppUpdate.install());
  await page.waitForFunction(() => [...document.querySelectorAll('#errors .ec-title')].some((t) => t.textContent === '更新没成功'), null, { timeout: patience() });
  const { value: status } = await host.invoke('app_update_status');
  assert.equal(status.phase, 'error');
  assert.match(status.error, /^安装新版本失败：/);
  await page.context().close();
});

test('a mandatory update whose package does not verify blocks nothing', { skip }, async () => {
  const signature = sign(path.join(dir, 'k4.bin'), 'other');
  await routes({
    '/updates/k4/latest.json': { body: JSON.stringify(manifest('1.9.44', `${feedBase}/k4.bin`, signature, { mandatory: true })), type: 'application/json' },
  });
  const page = await openPage(browser, host, '/ui.html', { query: { 'ui-test': '1' } });
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  const s = await page.evaluate(() => K4AppUpdate.check(false));
  assert.equal(s.mandatory, true);
  await page.waitForFunction(() => K4AppUpdate.describe().startsWith('新版本下载失败：'), null, { timeout: patience() });
  assert.match(await page.evaluate(() => K4AppUpdate.describe()), /签名所用的密钥不是配置的更新公钥/);
  assert.deepEqual(await cards(page), []);
  assert.equal(await page.evaluate(() => document.getElementById('errors').hasAttribute('data-k4-confirmation')), false);
  await page.context().close();
});
