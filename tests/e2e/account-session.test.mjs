// Sign-in, "记住我", restore, sign-out and account switches on the real main page served by
// k4-page-host (the real relay and secret vault, a real Secret Service), against the online
// service double; and an older settings record whose plain key moves into the keyring, or
// stays in the record when no Secret Service answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { pageApiScript, buildDir } from './lib/page-host.mjs';
import { startOnlineService } from './lib/online-doubles.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';
import { until } from './lib/link-bridge.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
const DEVICE = 'dev-e2e';
const nsOf = (account) => 'a-' + account + '~d-' + DEVICE + '~p-default';
const recordKey = (account) => 'lumivander.' + nsOf(account) + '.k4.settings.v1';
const REMEMBER = 'lumivander.k4.remembered-login.v1';

let service, browser;
const k4 = fileFixture({ skip }, async () => {
  service = await k4.double(startOnlineService);
  await service.control('accounts', { email: 'ana@k4.test', password: 'pw-ana', id: 'acc-ana' });
  await service.control('accounts', { email: 'bo@k4.test', password: 'pw-bo', id: 'acc-bo' });
  browser = await k4.launchBrowser();
});

// One browser profile: page storage survives reloads, as it does across starts of the program.
async function openMain(host, seed) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  await context.addInitScript({
    content: `(() => {
      const seed = ${JSON.stringify(seed)};
      if (!localStorage.getItem('__e2e_seeded')) {
        localStorage.setItem('__e2e_seeded', '1');
        for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
      }
      // The first-use gate counts as accepted; its own module is not part of this build.
      window.K4FirstRun = { isComplete: () => true };
      // Every text the page shows, also short-lived toasts.
      window.__seen = [];
      new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes) if (n.textContent) window.__seen.push(n.textContent); })
        .observe(document, { subtree: true, childList: true });
    })();`,
  });
  const page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  page.load = async () => {
    await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
    await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && !!window.K4Backend && !!window.settingsRuntime, null, { timeout: patience() });
  };
  await page.load();
  return page;
}

const anonymousRecord = () => ({
  connectionsVersion: 1, provider: 'aji', backendUrl: service.base, backendOnlineMigrated: true,
  colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true,
});

async function signIn(page, email, password, remember) {
  const id = await page.evaluate(async () => (await K4Backend.captchaChallenge()).id);
  const answer = (await service.control('captchas'))[id];
  assert.ok(answer, 'the double issued the captcha');
  return page.evaluate(([e, p, i, a, r]) => K4Backend.login(e, p, i, a, r).then((s) => s.signedIn), [email, password, id, answer, remember]);
}
const secret = async (host, name, scope) => (await host.invoke('secret_get', { name, scope })).value.value;
const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: patience() });

test('sign in with captcha and "记住我", restore on reload, sign out; settings and keys follow the account', { skip, timeout: testLimit() }, async () => {
  const host = await k4.startHost({ exe });
  try {
    const page = await openMain(host, { 'lumivander.device-id.v1': DEVICE, [recordKey('anonymous')]: anonymousRecord() });
    assert.equal(await page.evaluate(() => K4Backend.state().baseUrl), service.base);

    // A wrong captcha answer is refused and the captcha is used up.
    const wrongId = await page.evaluate(async () => (await K4Backend.captchaChallenge()).id);
    const refused = await page.evaluate((i) => K4Backend.login('ana@k4.test', 'pw-ana', i, 'nope', true).then(() => '', (e) => e.code), wrongId);
    assert.equal(refused, 'CAPTCHA_INVALID');
    assert.equal((await service.control('captchas'))[wrongId], undefined);

    assert.equal(await signIn(page, 'ana@k4.test', 'pw-ana', true), true);
    const remembered = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), REMEMBER);
    assert.deepEqual(Object.keys(remembered).sort(), ['email', 'savedAt'], 'page storage keeps no token');
    const tokens = await service.control('tokens');
    const token = await secret(host, 'rememberedLoginToken', null);
    assert.equal(tokens[token], 'ana@k4.test', 'the keyring holds the live token');
    await waitFor(page, (ns) => LUMIVANDER_STORAGE.namespaceId() === ns, nsOf('acc-ana'));

    // Settings and a key of account A.
    await page.evaluate(() => { settingsRuntime.layerType = 'normal'; settingsRuntime.ajiKey = 'sk-ana-1'; settingsRuntime.blur = '8'; return settingsSave(); });
    assert.equal(await secret(host, 'ajiKey', nsOf('acc-ana')), 'sk-ana-1');
    const stored = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), recordKey('acc-ana'));
    assert.equal(stored.layerType, 'normal');
    assert.equal('ajiKey' in stored, false);

    // The next start signs in by itself.
    await page.load();
    await waitFor(page, () => window.__seen.some((t) => t.includes('已自动登录：ana@k4.test')));
    assert.equal(await page.evaluate(() => K4Backend.state().account.email), 'ana@k4.test');
    await waitFor(page, () => settingsRuntime.ajiKey === 'sk-ana-1');
    assert.equal(await page.evaluate(() => settingsRuntime.layerType), 'normal');

    // Leaving A for anonymous: the notice, the anonymous settings, the machine keys kept.
    await page.evaluate(() => K4Backend.logout());
    await waitFor(page, () => window.__seen.some((t) => t.includes('已退出登录')));
    const seen = await page.evaluate(() => window.__seen.join('\n'));
    assert.ok(seen.includes('现在显示的是「未登录」时的设置、预设和记录，你账号里的东西都还在，重新登录就会回来。'));
    assert.ok(seen.includes('主题、卡片排布和快捷键跟这台电脑走，不受影响。'));
    const anon = await page.evaluate(() => ({ key: settingsRuntime.ajiKey, layer: settingsRuntime.layerType, blur: settingsRuntime.blur, base: K4Backend.state().baseUrl }));
    assert.deepEqual(anon, { key: '', layer: 'smartObject', blur: '8', base: service.base });
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), REMEMBER), null);
    assert.equal(await secret(host, 'rememberedLoginToken', null), null, 'sign-out removes the token from the keyring');
    assert.equal(tokens[token] && (await service.control('tokens'))[token], undefined, 'the service revoked it');

    // B without "记住我": A's settings and keys are invisible, nothing is remembered.
    assert.equal(await signIn(page, 'bo@k4.test', 'pw-bo', false), true);
    await waitFor(page, (ns) => LUMIVANDER_STORAGE.namespaceId() === ns, nsOf('acc-bo'));
    await page.waitForTimeout(300);
    assert.deepEqual(await page.evaluate(() => [settingsRuntime.ajiKey, settingsRuntime.layerType]), ['', 'smartObject']);
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), REMEMBER), null);
    assert.equal(await secret(host, 'rememberedLoginToken', null), null);
    assert.equal(await secret(host, 'ajiKey', nsOf('acc-ana')), 'sk-ana-1', "A's key is still A's");
    assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  } finally {
    await host.stop();
  }
});

test('找回密码 from the login page: the dialog stands over the cards with the keyboard in its address field, and sets a new password', { skip, timeout: testLimit() }, async () => {
  const host = await k4.startHost({ exe });
  try {
    await service.control('accounts', { email: 'cy@k4.test', password: 'pw-cy-old', id: 'acc-cy' });
    const page = await openMain(host, { 'lumivander.device-id.v1': DEVICE, [recordKey('anonymous')]: anonymousRecord() });
    await page.evaluate(() => K4CardRoutes.open('settings', 0, { section: 'account' }));
    const forgot = page.locator('[data-account-recovery]:visible').first();
    await forgot.click();
    const dialog = page.locator('.k4-recovery');
    await dialog.waitFor();

    // Every field and button of it is what a click at its middle reaches, inside the window
    // (it stood at the window's top left under the main card, its address field covered).
    const reach = await page.evaluate(() => [...document.querySelector('.k4-recovery').querySelectorAll('input, button')]
      .filter((n) => n.getClientRects().length)
      .map((n) => {
        const r = n.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        const inside = r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
        return { name: n.textContent || n.type, reached: !!hit && n.contains(hit), inside, by: hit ? hit.tagName + '.' + hit.className : 'nothing' };
      }));
    assert.equal(reach.length, 3, 'the address field and two buttons show: ' + reach.map((r) => r.name).join(' '));
    for (const r of reach) assert.ok(r.reached && r.inside, `「${r.name}」 is covered by ${r.by} or lies outside the window`);
    assert.equal(await page.getByRole('dialog', { name: '找回密码' }).count(), 1, 'the dialog is named by its heading');
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.type), 'email', 'the address field has the keyboard');

    await page.keyboard.type('cy@k4.test');
    await dialog.getByRole('button', { name: '发送验证码' }).click();
    const codeField = dialog.getByLabel('邮箱验证码');
    await codeField.waitFor();
    const code = (await service.control('recovery'))['cy@k4.test'];
    assert.match(code, /^\d{6}$/);
    await codeField.click();
    await page.keyboard.type(code);
    await page.keyboard.press('Tab');
    await page.keyboard.type('pw-cy-new-1');
    await page.keyboard.press('Tab');
    await page.keyboard.type('pw-cy-new-1');
    await dialog.getByRole('button', { name: '重设密码' }).click();
    await waitFor(page, () => /密码已重置/.test(document.querySelector('.k4-recovery [role=status]').textContent));

    // Esc closes it and the button that opened it has the keyboard again; the new password signs in.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-account-recovery')), true, 'the button that opened it has the keyboard again');
    assert.equal(await signIn(page, 'cy@k4.test', 'pw-cy-new-1', false), true);
    assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  } finally {
    await host.stop();
  }
});

test('a remembered token the service revoked is dropped silently; without the service it is kept', { skip, timeout: testLimit() }, async () => {
  const host = await k4.startHost({ exe });
  try {
    const page = await openMain(host, { 'lumivander.device-id.v1': DEVICE, [recordKey('anonymous')]: anonymousRecord() });
    assert.equal(await signIn(page, 'ana@k4.test', 'pw-ana', true), true);
    await service.control('revoke', { email: 'ana@k4.test' });
    await page.load();
    await waitFor(page, () => (window.__autoLogin.err || '').startsWith('AUTH_INVALID'));
    await waitFor(page, (k) => localStorage.getItem(k) === null, REMEMBER);
    assert.equal(await page.evaluate(() => K4Backend.state().signedIn), false);
    assert.equal(await page.evaluate(() => window.__seen.some((t) => t.includes('已自动登录'))), false);
    // The page drops its record first and then asks the keyring to let the token go: the token
    // is gone once that answer is in, which on a loaded machine comes after the record's removal.
    await until('the revoked token leaves the keyring', async () => (await secret(host, 'rememberedLoginToken', null)) === null);

    // Remembered again, then the service is out of reach at the next start.
    assert.equal(await signIn(page, 'ana@k4.test', 'pw-ana', true), true);
    // The record the next start reads names an address where nothing answers.
    await page.evaluate((k) => { const r = JSON.parse(localStorage.getItem(k)); r.backendUrl = 'http://127.0.0.1:9'; localStorage.setItem(k, JSON.stringify(r)); }, recordKey('anonymous'));
    await page.load();
    await waitFor(page, () => (window.__autoLogin.err || '').startsWith('BACKEND_UNREACHABLE'));
    assert.ok(await page.evaluate((k) => localStorage.getItem(k), REMEMBER), 'the record waits for the next start');
    assert.ok(await secret(host, 'rememberedLoginToken', null));
  } finally {
    await host.stop();
  }
});

test('an older record keeps its plain key until the keyring holds it', { skip, timeout: testLimit() }, async () => {
  const legacy = { ...anonymousRecord(), connectionsVersion: 0, ajiKey: 'sk-plain-legacy', provider: 'others' };
  const seed = () => ({ 'lumivander.device-id.v1': DEVICE, [recordKey('anonymous')]: legacy });

  const withKeyring = await k4.startHost({ exe });
  try {
    const page = await openMain(withKeyring, seed());
    await waitFor(page, (k) => !('ajiKey' in JSON.parse(localStorage.getItem(k))), recordKey('anonymous'));
    const listed = await withKeyring.invoke('secret_list', { scope: nsOf('anonymous') });
    assert.deepEqual(listed.value.names, ['ajiKey']);
    assert.equal(await secret(withKeyring, 'ajiKey', nsOf('anonymous')), 'sk-plain-legacy');
    assert.equal(await page.evaluate(() => settingsRuntime.provider), 'other');
  } finally {
    await withKeyring.stop();
  }

  // No Secret Service on this session: the vault answers unavailable and nothing is lost.
  const home = k4.tempHome('k4-no-keyring-');
  const env = { ...home.env };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.XDG_RUNTIME_DIR;
  const bare = await k4.startHost({ exe, env });
  try {
    const page = await openMain(bare, seed());
    await waitFor(page, () => window.__seen.some((t) => t.includes('安全存储')));
    const stored = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), recordKey('anonymous'));
    assert.equal(stored.ajiKey, 'sk-plain-legacy', 'the record keeps the key as it was');
    assert.equal(stored.provider, 'other');
    assert.equal(await page.evaluate(() => settingsRuntime.ajiKey), 'sk-plain-legacy', 'the key works in this session');
  } finally {
    await bare.stop();
    home.remove();
  }
});
