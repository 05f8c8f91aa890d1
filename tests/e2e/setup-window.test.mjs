// The first start on a fresh machine, end to end: the real main page (not in test mode) and
// the real setup page in Chromium against k4-page-host with its link bridge, a Photoshop
// install made of a copied program, and the program's own plug-in package: installed into that
// Photoshop by the setup, then run from where it was installed (in the UXP harness).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, copyFileSync, writeFileSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { pageApiScript, mainPageContext, buildDir } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';

const exe = path.join(buildDir, 'k4-page-host');
let host, browser;
let dialogs = '';
let photoshop = '';
const plugins = [];

const k4 = fileFixture({ skip }, async () => {
  // The setup discovers this one Photoshop and installs into it: another one running anywhere
  // on the machine would be listed beside it and refuse the install.
  await k4.photoshopLock();
  host = await k4.startHost({ link: true,
    env: (home) => {
      const ps = path.join(home, 'pf', 'Adobe', 'Adobe Photoshop 2024');
      mkdirSync(ps, { recursive: true });
      copyFileSync('/bin/sleep', path.join(ps, 'Photoshop.exe'));
      dialogs = path.join(home, 'dialogs.json');
      writeFileSync(dialogs, '[]');
      photoshop = ps;
      return { ProgramFiles: path.join(home, 'pf'), K4_UXP_RESOURCES: buildDir,
        K4_FAKE_DIALOGS: dialogs, K4_FAKE_DIALOGS_LOG: path.join(home, 'dialogs.log'), K4_MACHINE_REGISTRY: path.join(home, 'registry') };
    },
  });
  browser = await k4.launchBrowser();
});

// The onboarding guide draws the setup window whenever both pages have its scripts; without
// them (as here) the window and the main page fall back to the four-step setup panel.
const withoutGuide = (context) => context.route((url) => /\/setup\/onboarding-[a-z]+\.js$/.test(url.pathname),
  (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));

// A fresh machine's main page, as the program starts it (no test mode).
async function freshMain() {
  const context = await mainPageContext(browser, host, { fresh: true });
  await withoutGuide(context);
  const main = await context.newPage();
  main.k4Console = [];
  main.on('pageerror', (e) => main.k4Console.push(`pageerror: ${e.message}`));
  await context.addInitScript({ content: "window.__events = []; for (const n of ['lumivander:setup-window-closed', 'lumivander:bridge-installed']) window.addEventListener(n, () => window.__events.push(n));" });
  // The guide's scripts are answered empty by their own addresses (not in the shell's runs).
  await main.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&scripts=separate`);
  return main;
}
const child = async (operation, payload = {}) => {
  const res = await fetch(`${host.base}ipc/setup_child`, {
    method: 'POST',
    headers: { 'X-K4-Token': host.token, 'X-K4-Label': 'setup', 'X-K4-Page': '/setup/setup-window.html', 'Content-Type': 'application/json' },
    body: JSON.stringify({ operation, payload }),
  });
  return res.json();
};
const panelText = (page) => page.evaluate(() => document.getElementById('setup-panel').innerText);
const click = (page, label) => page.locator('#setup-panel button:visible', { hasText: label }).first().click();
// Presses a button and waits for what the panel then says: its notice once it takes input again,
// whether that reports the work done or its failure, so a failed step fails here at once with the
// panel's own words.
async function noticeAfter(page, label) {
  const said = () => page.evaluate(() => {
    const panel = document.getElementById('setup-panel');
    const n = panel.querySelector('.k4-setup-notice');
    return { busy: panel.getAttribute('aria-busy') !== 'false', text: n ? n.innerText : '' };
  });
  const before = (await said()).text;
  await click(page, label);
  return until(`what the panel says after 「${label}」`, async () => { const s = await said(); return !s.busy && s.text && s.text !== before ? s.text : null; }, 20000);
}

test('a first start runs the required setup to its end', { skip }, async () => {
  const main = await freshMain();
  await until('the main page locks itself', () => main.evaluate(() => document.documentElement.classList.contains('setup-required')), 20000);
  assert.equal(await main.evaluate(() => document.documentElement.classList.contains('setup-window-open')), true);
  assert.equal(await main.evaluate(() => document.body.inert), true, 'the main page stayed usable under the required setup');

  const setupContext = await browser.newContext();
  await setupContext.addInitScript({ content: await pageApiScript(host, { label: 'setup', page: '/setup/setup-window.html', fresh: true }) });
  await withoutGuide(setupContext);
  const setup = await setupContext.newPage();
  await setup.goto(`${host.base}setup/setup-window.html?token=${encodeURIComponent(host.token)}&label=setup`);
  await until('the panel is drawn', async () => (await panelText(setup)).includes('首次使用设置'));
  let text = await panelText(setup);
  for (const t of ['退出软件', '阅读并同意']) assert.ok(text.includes(t), t + ' missing: ' + text);

  await setup.keyboard.press('Escape');
  await until('the refused close', async () => (await panelText(setup)).includes('请先同意使用条款；Photoshop 联动和服务配置可以稍后完成。'));

  await click(setup, '阅读并同意');
  await until('the terms', async () => (await panelText(setup)).includes('首次使用说明与条款'));
  text = await panelText(setup);
  for (const t of ['返回', '我知道了并同意']) assert.ok(text.includes(t), t);
  await click(setup, '我知道了并同意');
  await until('step 1', async () => (await panelText(setup)).includes('安装 / 修复桥接'));
  const receipt = await main.evaluate(() => JSON.parse(localStorage.getItem('lumivander.k4.first-use-consent.receipt')));
  assert.equal(receipt.version, '2026-11-v4');
  assert.ok(!Number.isNaN(Date.parse(receipt.acceptedAt)));
  assert.equal(await main.evaluate(() => localStorage.getItem('lumivander.k4.first-use-consent.v1')), 'accepted');
  const record = () => main.evaluate(() => JSON.parse(localStorage.getItem('lumivander.k4.setup.local.v1') || '{}'));
  // The window shows step 1 while its search for Photoshop may still be saving what it found.
  await until('the only Photoshop chosen by itself', async () => /Adobe Photoshop 2024\/Photoshop\.exe$/.test((await record()).photoshopPath || ''));

  // From the keyboard: Enter on 「重新检测」 holds the panel while the search runs, and the
  // browser takes the focus off a control that is held; once the panel takes input again the
  // focus is back where the user left it.
  const detect = '#setup-panel [data-k="detect"]';
  await until('「重新检测」 usable', () => setup.evaluate((sel) => !document.querySelector(sel).disabled, detect));
  await setup.locator(detect).focus();
  await setup.keyboard.press('Enter');
  await until('the search done and the panel usable again', () => setup.evaluate((sel) => document.getElementById('setup-panel').getAttribute('aria-busy') === 'false' && !document.querySelector(sel).disabled, detect));
  assert.equal(await setup.evaluate(() => document.activeElement && document.activeElement.dataset.k), 'detect', 'the hold took the keyboard focus for good');

  writeFileSync(dialogs, JSON.stringify([{ answer: 'confirm' }]));
  assert.equal(await noticeAfter(setup, '安装 / 修复桥接'), '桥接文件已就绪。打开 Photoshop 的增效工具中的桥接面板，等待真实连接响应。', 'the install');
  assert.ok((await panelText(setup)).includes('恢复上次桥接'));
  assert.ok((await main.evaluate(() => window.__events)).includes('lumivander:bridge-installed'));
  assert.ok((await record()).backupId);

  // Photoshop loads the plug-in from its own Plug-ins folder: the copy the setup put there.
  const installed = path.join(photoshop, 'Plug-ins', 'Lumivander-K4-Bridge');
  const files = (dir) => readdirSync(dir, { recursive: true }).sort();
  assert.deepEqual(files(installed), files(path.join(buildDir, 'uxp-bridge')), 'the installed plug-in is not the package beside the program');
  for (const f of files(installed).filter((f) => f.endsWith('.js') || f.endsWith('.json') || f.endsWith('.html'))) {
    assert.ok(readFileSync(path.join(installed, f)).equals(readFileSync(path.join(buildDir, 'uxp-bridge', f))), f + ' differs from the package');
  }
  const plugin = k4.uxpPlugin({ pluginDir: installed, docs: [{ id: 1, name: '未标题-1', width: 800, height: 600 }] });
  plugins.push(plugin);
  await until('the bridge answers', async () => (await panelText(setup)).includes('桥接已响应，可以读取 Photoshop。'), 20000);

  await click(setup, '进入软件（稍后配置）');
  await until('the run ends', () => main.evaluate(() => !document.documentElement.classList.contains('setup-window-open')), 15000);
  const done = await record();
  assert.ok(!Number.isNaN(Date.parse(done.finishedAt)));
  assert.ok(!Number.isNaN(Date.parse(done.bridgeVerifiedAt)), 'the answering bridge was not recorded');
  assert.equal(await main.evaluate(() => document.documentElement.classList.contains('setup-required')), false);
  assert.equal(await main.evaluate(() => document.body.inert), false);
  assert.ok((await main.evaluate(() => window.__events)).includes('lumivander:setup-window-closed'));
  assert.equal(await child('ready'), null, 'the back end kept the finished session');
  await plugin.stop();

  // The settings' Photoshop section is the same panel, embedded, as an attached session.
  await main.evaluate(() => { const d = document.createElement('div'); d.id = 'embedded-setup'; document.body.appendChild(d); window.__undo = K4Setup.mount(d, { section: 'photoshop' }); });
  await until('the embedded panel', () => main.evaluate(() => document.querySelector('#embedded-setup.k4-setup-embedded') && document.querySelector('#embedded-setup').innerText.includes('安装 / 修复桥接')));
  await until('the attached session', async () => { const r = await child('ready'); return r && r.required === false; });
  await main.evaluate(() => window.__undo());
  await until('the detach', async () => (await child('ready')) === null);
  await setup.context().close();
  await main.context().close();
  assert.deepEqual(main.k4Console, []);
});

test('a required window destroyed under the page comes back at once', { skip }, async () => {
  const main = await freshMain();
  await until('the required run', async () => { const r = await child('ready'); return r && r.required === true && r.busy === false; }, 20000);
  const first = (await child('ready')).session;
  const res = await fetch(`${host.base}__k4/destroy-window?label=setup&token=${encodeURIComponent(host.token)}`, { method: 'POST', headers: { 'X-K4-Token': host.token } });
  assert.equal(res.status, 204);
  await until('a new required run', async () => { const r = await child('ready'); return r && r.session !== first && r.required === true; }, 15000);
  assert.equal(await main.evaluate(() => document.body.inert), true);
  await main.context().close();
});
