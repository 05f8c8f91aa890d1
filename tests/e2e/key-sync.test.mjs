// Key sync on the real main page served by k4-page-host (the real secret vault on a real
// Secret Service) against the online-service double: a key saved in the keyring is uploaded
// only after its own consent, the double holds it, and after the local copy is gone the
// restore writes it back into the keyring and the running settings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { mainPageContext, buildDir } from './lib/page-host.mjs';
import { startOnlineService } from './lib/online-doubles.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const exe = process.env.K4_PAGE_HOST_EXE || path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
const DEVICE = 'dev-keysync';
const nsOf = (account) => 'a-' + account + '~d-' + DEVICE + '~p-default';
const recordKey = (account) => 'lumivander.' + nsOf(account) + '.k4.settings.v1';

let service, browser;
const k4 = fileFixture({ skip }, async () => {
  service = await k4.double(startOnlineService);
  await service.control('accounts', { email: 'ana@k4.test', password: 'pw-ana', id: 'acc-ana' });
  browser = await k4.launchBrowser();
});

async function openMain(host) {
  const context = await mainPageContext(browser, host, { device: DEVICE });
  // The service address points at the double before the page sends anything.
  const seed = { 'lumivander.device-id.v1': DEVICE, [recordKey('anonymous')]: JSON.stringify({ connectionsVersion: 1, provider: 'aji', backendUrl: service.base, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true }) };
  await context.addInitScript({ content: `(() => { for (const [k, v] of Object.entries(${JSON.stringify(seed)})) localStorage.setItem(k, v); window.K4FirstRun = { isComplete: () => true }; })();` });
  const page = await context.newPage();
  page.k4Console = [];
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && !!window.K4Backend && !!window.K4CloudBackup, null, { timeout: patience() });
  return page;
}
const secret = async (host, name, scope) => (await host.invoke('secret_get', { name, scope })).value.value;
const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: patience() });

test('keys go up only with their own consent and come back into the keyring', { skip, timeout: testLimit() }, async () => {
  const host = await k4.startHost({ exe });
  try {
    const page = await openMain(host);
    assert.equal(await page.evaluate(() => K4Backend.state().baseUrl), service.base);
    const id = await page.evaluate(async () => (await K4Backend.captchaChallenge()).id);
    const answer = (await service.control('captchas'))[id];
    assert.equal(await page.evaluate(([i, a]) => K4Backend.login('ana@k4.test', 'pw-ana', i, a, false).then((s) => s.signedIn), [id, answer]), true);
    await waitFor(page, (ns) => LUMIVANDER_STORAGE.namespaceId() === ns, nsOf('acc-ana'));
    await page.evaluate(() => { settingsRuntime.ajiKey = 'sk-ana-sync-0001'; return settingsSave(); });
    assert.equal(await secret(host, 'ajiKey', nsOf('acc-ana')), 'sk-ana-sync-0001');

    // A refused consent uploads nothing.
    await page.evaluate(() => { window.__up = K4CloudBackup.uploadKeys(); });
    await page.getByRole('button', { name: '取消' }).last().click();
    assert.equal((await page.evaluate(() => window.__up)).ok, false);
    assert.equal(((await service.control('secrets'))['acc-ana'] || {}).ajiKey, undefined, 'nothing uploaded without consent');

    await page.evaluate(() => { window.__up = K4CloudBackup.uploadKeys(); });
    await page.getByRole('button', { name: '同意加密上传' }).click();
    const up = await page.evaluate(() => window.__up);
    assert.equal(up.ok, true, JSON.stringify(up));
    assert.equal((await service.control('secrets'))['acc-ana'].ajiKey, 'sk-ana-sync-0001');

    // The local copy is gone (another computer); the restore puts it back in the keyring.
    await host.invoke('secret_remove', { name: 'ajiKey', scope: nsOf('acc-ana') });
    await page.evaluate(() => { settingsRuntime.ajiKey = ''; });
    assert.equal(await secret(host, 'ajiKey', nsOf('acc-ana')), null);
    const back = await page.evaluate(() => K4CloudBackup.restoreKeys(true));
    assert.equal(back.ok, true, JSON.stringify(back));
    assert.equal(await secret(host, 'ajiKey', nsOf('acc-ana')), 'sk-ana-sync-0001');
    assert.equal(await page.evaluate(() => settingsRuntime.ajiKey), 'sk-ana-sync-0001');
    // The key never went into page storage.
    const stored = await page.evaluate(() => Object.keys(localStorage).map((k) => localStorage.getItem(k)).join('\n'));
    assert.ok(!stored.includes('sk-ana-sync-0001'));
    assert.deepEqual(page.k4Console, []);
  } finally {
    await host.stop();
  }
});
