// The onboarding guide end to end: the real main page (its host) and the real setup page (its
// renderer) in Chromium against k4-page-host with its link bridge, the online service, the
// image service, ComfyUI and the program's own plug-in. A first start walks the eleven steps; a table
// of operations checks which notice area gets which text; a returning user, the quit and the
// resumed start run on hosts of their own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { openPage, mainPageContext, buildDir } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { startOnlineService, startComfyServer } from './lib/online-doubles.mjs';
import { startImageDouble } from './lib/image-double.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DEVICE = 'dev-guide';
const RECORD = 'lumivander.k4.setup.local.v1';
const PASSWORD = 'pw-guide-Secret9';
const KEY = 'sk-' + 'k'.repeat(33) + 'wxyz';          // 40 characters
const EDITED_KEY = 'sk-' + 'e'.repeat(33) + 'abcd';
let host, browser, service, comfy, images, desktopLog;
const doubles = [];

const k4 = fileFixture({ skip }, async () => {
  service = await k4.double(startOnlineService);
  await service.control('accounts', { email: 'ana@k4.test', password: PASSWORD, id: 'acc-ana' });
  await service.control('routes', { routes: { 'GET /v1/providers/recommendations': { json: { providers: [
    { id: 'aji', name: '阿吉', description: '国内直连的中转', contact: 'QQ 10001', buyUrl: 'https://aji.example/buy?from=k4', recommended: true, price: { amount: 10, currency: 'CNY', unit: '100 张', source: '阿吉官网', updatedAt: '2026-01-01T00:00:00Z' } },
  ] } } } });
  comfy = await k4.double(startComfyServer);
  images = await k4.double(startImageDouble);
  await images.config({ key: KEY });
  host = await k4.startHost({ link: true, env: (home) => { desktopLog = path.join(home, 'desktop.log'); writeFileSync(desktopLog, ''); return { K4_FAKE_DESKTOP_LOG: desktopLog }; } });
  // The guide's steps, texts and records are checked, never how the setup window's glass looks.
  browser = await k4.launchBrowser({ glass: false });
});

// The anonymous settings record that points the page at the online service double.
const settingsSeed = () => ({
  'lumivander.device-id.v1': DEVICE,
  ['lumivander.a-anonymous~d-' + DEVICE + '~p-default.k4.settings.v1']: JSON.stringify({
    connectionsVersion: 1, provider: 'aji', backendUrl: service.base, backendOnlineMigrated: true,
    colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true,
  }),
});

// The main page as the program starts it (no test mode), over storage seeded once.
async function startMain(h, seed, { fresh = true } = {}) {
  const context = await mainPageContext(browser, h, { fresh });
  await context.addInitScript({
    content: `(() => {
      if (!localStorage.getItem('__e2e_seeded')) {
        localStorage.setItem('__e2e_seeded', '1');
        for (const [k, v] of Object.entries(${JSON.stringify(seed)})) localStorage.setItem(k, v);
      }
      localStorage.setItem('k4.telemetry.enabled.v1', '1');
    })();`,
  });
  const main = await context.newPage();
  main.k4Console = [];
  main.on('console', (m) => main.k4Console.push(m.text()));
  main.on('pageerror', (e) => main.k4Console.push(`pageerror: ${e.message}`));
  await main.goto(`${h.base}ui.html?token=${encodeURIComponent(h.token)}`);
  return main;
}

// The setup window's page, with every action it sends recorded.
async function startSetup(h) {
  const page = await openPage(browser, h, '/setup/setup-window.html', { label: 'setup', fresh: true });
  await page.evaluate(() => {
    window.__sent = [];
    const send = window.setupwin.action;
    window.setupwin.action = (p) => { window.__sent.push(JSON.parse(JSON.stringify(p))); return send(p); };
  });
  await page.setViewportSize({ width: 1400, height: 900 });
  return page;
}

const childOf = (h) => async (operation, payload = {}) => {
  const res = await fetch(`${h.base}ipc/setup_child`, {
    method: 'POST',
    headers: { 'X-K4-Token': h.token, 'X-K4-Label': 'setup', 'X-K4-Page': '/setup/setup-window.html', 'Content-Type': 'application/json' },
    body: JSON.stringify({ operation, payload }),
  });
  return res.json();
};
const text = (page) => page.evaluate(() => document.getElementById('setup-panel').innerText);
// On a time-out the message says what the window showed instead.
async function shows(page, t, ms = 15000) {
  try { return await until('the window shows ' + JSON.stringify(t), async () => (await text(page)).includes(t), ms); } catch (e) {
    throw new Error(e.message + '\n它显示的是：' + (await text(page).catch(() => '?')));
  }
}
const idle = (page) => until('the window is idle', () => page.evaluate(() => document.getElementById('setup-panel').getAttribute('aria-busy') === 'false'));
const button = (page, label) => page.locator('#setup-panel button', { hasText: label }).first();
const click = (page, label) => button(page, label).click();
const footer = (page) => page.locator('.ob-foot .k4-setup-primary');

test('a first start goes through the guide to its end', { skip, timeout: testLimit() }, async () => {
  const child = childOf(host);
  const pending = () => child('ready');
  const guideUntil = (what, fn, ms) => until(what, async () => { const m = await pending(); return m && m.guide && !m.busy && fn(m.guide, m) ? m : null; }, ms);
  // One operation through the real channel, as the window sends it.
  const act = async (value) => { const m = await pending(); assert.deepEqual(await child('action', { session: m.session, action: 'onboard', value }), { ok: true }); };

  const main = await startMain(host, settingsSeed());
  await until('the required guide run', async () => { const m = await pending(); return m && m.required === true && m.guide; }, 20000);
  assert.equal(await main.evaluate(() => document.body.inert), true);
  const setup = await startSetup(host);
  await shows(setup, '晴岚画匣 · 新手引导');
  await shows(setup, '第一次打开');
  await shows(setup, '欢迎用晴岚画匣');

  // Before the terms only welcome and terms are offered.
  await idle(setup);
  const rail = () => setup.evaluate(() => [...document.querySelectorAll('.ob-rail-step')].map((b) => !b.disabled));
  assert.deepEqual(await rail(), [true, true, false, false, false, false, false, false, false, false, false]);
  await setup.keyboard.press('Escape');
  await shows(setup, '现在退出软件？下次打开会从这一步接着来。');
  await setup.keyboard.press('Escape');
  await until('the question closes', async () => !(await text(setup)).includes('现在退出软件？'));

  await click(setup, '下一步');
  await shows(setup, '首次使用说明与条款');
  await footer(setup).click();
  await shows(setup, '你打算怎么出图？');
  await idle(setup);
  assert.deepEqual(await rail(), Array(11).fill(true));
  assert.equal(await footer(setup).textContent(), '每题选一个');
  assert.equal(await footer(setup).isDisabled(), true);
  for (const label of ['不想折腾 Key，充柳青禾的平台积分', '不用', '不确定，先看看', '要，我电脑上装了 ComfyUI']) {
    const q = { '不想折腾 Key，充柳青禾的平台积分': 'banana', '不用': 'mj', '不确定，先看看': 'comfy_cloud', '要，我电脑上装了 ComfyUI': 'comfy_local' }[label];
    await setup.locator(`[data-question="${q}"] button`, { hasText: label }).click();
    await until('the answer ' + label, async () => (await setup.locator(`[data-question="${q}"] button[aria-pressed="true"]`).count()) === 1);
  }
  await until('the graphics line', async () => /这台电脑的显卡：|没读到独立显卡（核显 \/ 读不到）/.test(await text(setup)), 15000);
  await footer(setup).click();
  await shows(setup, '你选了用平台积分，这一步要登录');
  // (The platform choice for ordinary generation is taken back by the generation card while
  // that service is not offered; the workflow choice stays.)
  assert.deepEqual(await main.evaluate(() => [settingsRuntime.workflowSource, settingsRuntime.workflowSourceChosen]), ['local', true], 'the answer defaults were not applied');
  await until('the Midjourney card hidden', () => main.evaluate(() => K4LayoutManager.current().cards.find((c) => c.id === 'midjourney').hidden === true));
  assert.equal(await footer(setup).textContent(), '先登录（你选了平台积分）');
  assert.equal(await footer(setup).isDisabled(), true);

  // The operations and where their results are drawn.
  const otherUrl = images.base + '/v1';
  const cases = [
    [{ op: 'step', step: 'nowhere' }, 'nav', '没有这一步'],
    [{ op: 'frobnicate' }, 'nav', '不认识的操作'],
    [{ op: 'answer', id: 'banana', value: 'maybe' }, 'survey', '不认识的选项'],
    [{ op: 'redeem', code: 'K4-NOPE' }, 'compute', '先在「账号」那一步登录，再兑换卡密'],
    [{ op: 'login', email: '  ', password: 'x', captcha: '1' }, 'account', '还没填邮箱'],
    [{ op: 'register', email: 'bo@k4.test', password: '1234567', captcha: '1' }, 'account', '密码至少 8 位'],
    [{ op: 'provider', slot: 'other', key: 'sk-abc def', url: otherUrl }, 'compute', 'Key 里有空格、换行或中文：回服务商那里重新复制一次'],
    [{ op: 'provider', slot: 'nowhere' }, 'compute', '不认识的渠道'],
    [{ op: 'provider', slot: 'other', key: KEY, url: 'ftp://relay.example/v1' }, 'compute', /^自定义渠道的地址要填完整，比如 https:\/\/\S+\/v1$/],
    [{ op: 'comfy-test', url: comfy.base.replace('http://', 'http://admin:pw@') }, 'comfy', 'ComfyUI 地址要填完整，本机默认是 http://127.0.0.1:8188'],
    [{ op: 'open', kind: 'provider', id: 'momo' }, 'buy', '这一项的链接还没上架（后台还没填）'],
    [{ op: 'card', id: 'debug', show: false }, 'cards', '不认识的卡片'],
    [{ op: 'habit', key: 'uiScale', value: 151 }, 'habits', '界面大小：要在 70 到 150 之间'],
    [{ op: 'habit', key: 'generationShortcut', value: 'k' }, 'habits', '开始生成：要带 Ctrl 或 Alt（单个字母会抢掉打字）'],
    [{ op: 'card', id: 'community', show: 'yes' }, 'cards', '不认识的卡片'],
  ];
  for (const [value, area, want] of cases) {
    await act(value);
    const m = await guideUntil(JSON.stringify(value) + ' → ' + area, (g) => {
      const t = g.notices[area] || '';
      return want instanceof RegExp ? want.test(t) : t === want;
    });
    assert.equal(m.guide.yielded, false, JSON.stringify(value) + ' yielded the window');
  }
  assert.deepEqual((await comfy.control('requests')).filter((r) => r.path !== '/__double/requests'), [], 'an address with credentials reached ComfyUI');
  assert.equal(readFileSync(desktopLog, 'utf8'), '', 'an item without an address was opened');

  // Sign in: a typed draft survives repaints; a refused login brings a new captcha. What
  // telemetry queued so far is sent first: a change of account drops an older queue.
  await main.evaluate(() => K4Telemetry.flush());
  await shows(setup, '验证码');
  const email = setup.locator('[data-draft="email"]');
  await email.fill('ana@k4.test');
  await setup.locator('[data-draft="password"]').fill('wrong-password');
  await main.evaluate(() => K4Setup.republish());
  await main.evaluate(() => K4Setup.republish());
  await until('a repaint happened', () => setup.evaluate(() => document.querySelector('[data-draft="email"]') !== null));
  assert.equal(await email.inputValue(), 'ana@k4.test', 'the typed e-mail was lost');
  const captchaAnswer = async () => {
    const img = setup.locator('.ob-captcha img');
    await img.waitFor({ timeout: patience() });
    const src = await img.getAttribute('src');
    assert.match(src, /^blob:/, 'the captcha was not shown as an image');
    return setup.evaluate(async (u) => /<text[^>]*>(\d+)<\/text>/.exec(await (await fetch(u)).text())[1], src);
  };
  const first = await captchaAnswer();
  await setup.locator('[data-draft="captcha"]').fill(first);
  const firstSrc = await setup.locator('.ob-captcha img').getAttribute('src');
  await click(setup, '登录');
  await shows(setup, '登录没成功：邮箱或密码不对');
  await until('a new captcha', async () => { const s = await setup.locator('.ob-captcha img').getAttribute('src').catch(() => firstSrc); return s && s !== firstSrc; });
  assert.equal(await setup.evaluate(() => window.__captchaRan), undefined, 'the captcha picture ran its script');
  await setup.locator('[data-draft="password"]').fill(PASSWORD);
  await setup.locator('[data-draft="captcha"]').fill(await captchaAnswer());
  await setup.locator('[data-draft="password"]').press('Enter');
  await shows(setup, '已登录：ana@k4.test');
  // Signing in is an account change: the guide stays and the points are read again.
  await shows(setup, '通用积分 0 · Banana 积分 1000');
  assert.ok((await pending()).guide, 'the account change closed the guide');
  assert.equal(await footer(setup).textContent(), '下一步');

  // Card codes.
  await service.control('redeem-codes', { codes: { 'K4-CARD-50': { common: 50 } } });
  await footer(setup).click();
  await shows(setup, '出图配置');
  const code = setup.locator('[data-points="common"] [data-draft="code"]');
  await code.fill('K4-CARD-50');
  await setup.locator('[data-points="common"] button', { hasText: '兑换' }).click();
  await shows(setup, '兑换成功：通用积分 50 · Banana 积分 1000');
  await act({ op: 'redeem', code: 'K4-CARD-50' });
  await guideUntil('a used code', (g) => (g.notices.compute || '').startsWith('兑换没成功：卡密不对或已经用过'));

  // ComfyUI: a web page that is not ComfyUI, without and with the mapping node, nobody there.
  const comfyField = setup.locator('[data-draft="comfyUrl"]');
  const comfyCheck = async (address, want) => {
    await comfyField.fill(address);
    await click(setup, '连接并检查');
    await shows(setup, want, 20000);
  };
  await comfyCheck(comfy.base + '/html', '这个地址能打开，但不是 ComfyUI');
  await comfyCheck(comfy.base, '连上了（ComfyUI 0.3.40） · 还没装 K4 映射节点');
  assert.equal(await main.evaluate(() => settingsRuntime.workflowSource), 'local');
  await comfy.control('switches', { node: true });
  await comfyCheck(comfy.base + '/', ' · K4 映射节点已装好');
  assert.equal(await main.evaluate(() => settingsRuntime.comfyUrl), comfy.base, 'the address was stored with its trailing slash');
  await comfyCheck('http://127.0.0.1:9', '连不上（');

  // Own keys: the window sees them masked only; an edited key no longer counts as checked.
  await act({ op: 'provider', slot: 'other', key: KEY, url: otherUrl });
  let m = await guideUntil('the key checked', (g) => g.slots.other.checked === true, 30000);
  assert.equal(m.guide.slots.other.keyMasked, 'sk-…wxyz');
  assert.deepEqual(m.guide.ready.own, ['other']);
  assert.equal(JSON.stringify(m).includes(KEY.slice(3, 20)), false, 'the window received the key');
  await main.evaluate((k) => { settingsRuntime.otherKey = k; K4Setup.republish(); }, EDITED_KEY);
  m = await guideUntil('the edited key', (g) => g.slots.other.checked === false);
  assert.equal(m.guide.slots.other.keyMasked, 'sk-…abcd');
  assert.deepEqual(m.guide.ready.own, []);

  // Where to buy: the address is the one the main page looked up; focus brings the window back.
  await act({ op: 'step', step: 'buy' });
  await shows(setup, '生图渠道商 · 用自己的 Key 出图（钱付给渠道商）');
  await shows(setup, '参考价：10 CNY / 100 张');
  await setup.locator('button[data-k="buy-provider:aji"]').click();
  await shows(setup, '引导退到后面了 · 弄好了点这里回来');
  assert.deepEqual(readFileSync(desktopLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l)), [{ uri: 'https://aji.example/buy?from=k4' }]);
  await setup.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
  await until('the window came back', async () => !(await text(setup)).includes('引导退到后面了'));
  assert.ok((await setup.evaluate(() => window.__sent)).some((s) => s.value && s.value.op === 'resume'));

  // Photoshop: the plug-in answers, the footer says so.
  const plugin = k4.uxpPlugin();
  doubles.push(plugin);
  await act({ op: 'step', step: 'photoshop' });
  await shows(setup, '桥接插件已连上，可以读 Photoshop', 20000);
  assert.equal(await footer(setup).textContent(), '下一步');

  // Habits: the new user's first visit applies the recommended settings once.
  await footer(setup).click();
  await shows(setup, '已经按这台电脑配成推荐设置');
  const smartAt = JSON.parse(await main.evaluate((k) => localStorage.getItem(k), RECORD)).guideSmartAt;
  assert.ok(smartAt, 'the first visit was not recorded');
  const sentHabits = () => setup.evaluate(() => window.__sent.filter((s) => s.value && s.value.op === 'habit').map((s) => s.value));
  const slider = setup.locator('input[data-habit="opacity"]');
  // The window repaints whenever a view model comes; the drag starts on a settled one.
  await idle(setup);
  const box = await until('the slider in view', async () => {
    try { await slider.scrollIntoViewIfNeeded({ timeout: 2000 }); return await slider.boundingBox(); } catch { return null; }
  });
  await setup.mouse.move(box.x + box.width - 4, box.y + box.height / 2);
  await setup.mouse.down();
  for (const f of [0.8, 0.6, 0.4]) await setup.mouse.move(box.x + box.width * f, box.y + box.height / 2, { steps: 3 });
  assert.deepEqual(await sentHabits(), [], 'the slider sent while it was being dragged');
  assert.match(await setup.locator('[data-explain="opacity"]').textContent(), /^卡片 \d+% 不透明/);
  await setup.mouse.up();
  await until('one habit on release', async () => (await sentHabits()).length === 1);
  const sent = (await sentHabits())[0];
  assert.equal(sent.key, 'opacity');
  await until('the opacity applied', () => main.evaluate((v) => String(settingsRuntime.opacity) === String(v), sent.value));
  const shortcut = setup.locator('input[data-shortcut="generationShortcut"]');
  await idle(setup);
  await shortcut.click();
  // A key pressed while the window is busy is not sent (the window drops every input then):
  // the combination is pressed once the field has the focus and the window is idle, both read
  // at one moment (a view model coming in after the click can make it busy for a while).
  await until('the shortcut field focused in an idle window', () => setup.evaluate(() => document.activeElement
    && document.activeElement.dataset.shortcut === 'generationShortcut'
    && document.getElementById('setup-panel').getAttribute('aria-busy') === 'false'));
  await setup.keyboard.press('Control+K');
  await until('the shortcut sent', async () => (await sentHabits()).some((h) => h.key === 'generationShortcut' && h.value === 'mod+k'));
  await until('the shortcut stored', () => main.evaluate(() => settingsRuntime.generationShortcut === 'mod+k'));
  await until('the shortcut shown', async () => (await shortcut.inputValue()) === 'Ctrl+K');
  // A second visit changes nothing by itself.
  await act({ op: 'step', step: 'cards' });
  await act({ op: 'step', step: 'habits' });
  await guideUntil('back on habits', (g) => g.step === 'habits');
  assert.equal(JSON.parse(await main.evaluate((k) => localStorage.getItem(k), RECORD)).guideSmartAt, smartAt);
  assert.equal(await main.evaluate(() => String(settingsRuntime.opacity)), String(sent.value), 'the second visit reset the user\'s own choice');

  // The tutorial yields the window; its closing brings the window back at "完成".
  await act({ op: 'step', step: 'tutorial' });
  await shows(setup, '新手教程');
  await click(setup, '开始教程');
  await guideUntil('the tutorial opened', (g) => g.yielded === true && g.notices.tutorial === '教程开着。看完或者点「跳过教程」，会自动回到这里。');
  const gone = await fetch(`${host.base}__k4/destroy-window?label=tutorial&token=${encodeURIComponent(host.token)}`, { method: 'POST', headers: { 'X-K4-Token': host.token } });
  assert.equal(gone.status, 204);
  m = await guideUntil('back at the end', (g) => g.step === 'done' && g.yielded === false);
  assert.match(m.guide.notices.tutorial, /^教程关了。/);

  // The finish opens only when ready.
  await shows(setup, '都好了');
  await main.evaluate(() => K4Telemetry.flush());
  assert.equal(await footer(setup).isDisabled(), false);
  await footer(setup).click();
  await until('the run ends', () => main.evaluate(() => !document.documentElement.classList.contains('setup-window-open')), 15000);
  const record = JSON.parse(await main.evaluate((k) => localStorage.getItem(k), RECORD));
  assert.equal(record.guideVersion, 1);
  assert.ok(!Number.isNaN(Date.parse(record.guideFinishedAt)));
  assert.equal(record.guideStep, undefined);
  assert.equal(await main.evaluate(() => sessionStorage.getItem('lumivander.k4.tutorial.autoShown')), '1');
  await main.evaluate(() => K4Telemetry.flush());
  const events = (await service.control('telemetry')).flatMap((b) => b.events || []).filter((e) => e.type === 'onboarding');
  const phases = new Set(events.map((e) => e.phase));
  for (const p of ['start', 'step', 'survey', 'finish']) assert.ok(phases.has(p), 'no ' + p + ' in ' + JSON.stringify([...phases]));
  const words = JSON.stringify(events);
  for (const secret of ['ana@k4.test', PASSWORD, KEY, EDITED_KEY, 'K4-CARD-50', comfy.base]) assert.equal(words.includes(secret), false, 'telemetry carried ' + secret);

  // The typed password and the keys are in no log line and no page storage.
  const stored = async (page) => page.evaluate(() => JSON.stringify([Object.entries(localStorage), Object.entries(sessionStorage)]));
  for (const [what, haystack] of [['the host log', host.lines.join('\n')], ['the main page console', main.k4Console.join('\n')],
    ['the setup page console', setup.k4Console.join('\n')], ['the main page storage', await stored(main)], ['the setup page storage', await stored(setup)]]) {
    for (const secret of [PASSWORD, KEY, EDITED_KEY]) assert.equal(haystack.includes(secret), false, what + ' holds a secret');
  }
  // "重新打开新手引导" opens a guide run that can simply be closed.
  await main.evaluate(() => K4Onboarding.open());
  await until('the reopened guide', async () => { const r = await pending(); return r && r.guide && r.required === false; });
  await shows(setup, '关闭');
  await setup.locator('button[data-k="exit"]').click();
  await until('the reopened guide closed', async () => (await pending()) === null);
  assert.deepEqual(main.k4Console.filter((l) => l.startsWith('pageerror')), []);
  assert.deepEqual(setup.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await plugin.stop();
  await setup.context().close();
  await main.context().close();
});

test('a returning user sees the update run once; quitting keeps the step for the next start', { skip, timeout: testLimit() }, async () => {
  const seed = {
    ...settingsSeed(),
    'lumivander.k4.first-use-consent.receipt': JSON.stringify({ version: '2026-11-v4', acceptedAt: '2026-01-01T00:00:00.000Z' }),
    'lumivander.k4.first-use-consent.v1': 'accepted',
    [RECORD]: JSON.stringify({ finishedAt: '2026-01-01T00:00:00.000Z' }),
  };
  const first = await k4.startHost();
  let second = null;
  try {
    const child = childOf(first);
    const main = await startMain(first, seed);
    await until('the update run', async () => { const m = await child('ready'); return m && m.guide && m.required === true; }, 20000);
    const setup = await startSetup(first);
    await shows(setup, '软件更新了，花几分钟把新设置过一遍');
    await shows(setup, '软件更新后的一次性设置');
    await setup.locator('button[data-k="exit"]').click();
    await shows(setup, '现在退出软件？下次打开会从这一步接着来。');
    await click(setup, '继续引导');
    const session = (await child('ready')).session;
    await child('action', { session, action: 'close' });
    await shows(setup, '引导还没走完：');

    // A returning user's visit to the habits changes nothing by itself.
    const before = await main.evaluate(() => JSON.stringify(settingsRuntime));
    await child('action', { session, action: 'onboard', value: { op: 'step', step: 'habits' } });
    await shows(setup, '推荐设置（按这台电脑配好的「聪明设置」）');
    assert.equal((await text(setup)).includes('已经按这台电脑配成推荐设置'), false);
    assert.equal(await main.evaluate(() => JSON.stringify(settingsRuntime)), before, 'a returning user\'s settings were changed');
    // Nothing to make images with yet: the finish stays shut.
    await child('action', { session, action: 'onboard', value: { op: 'step', step: 'done' } });
    await shows(setup, '还差一点');
    await idle(setup);
    assert.equal(await footer(setup).textContent(), '开始使用');
    assert.equal(await footer(setup).isDisabled(), true, 'the finish opened without anything to make images with');
    await child('action', { session, action: 'onboard', value: { op: 'step', step: 'habits' } });
    await shows(setup, '推荐设置（按这台电脑配好的「聪明设置」）');
    const record = await main.evaluate((k) => localStorage.getItem(k), RECORD);
    assert.equal(JSON.parse(record).guideStep, 'habits');

    await setup.keyboard.press('Escape');
    await shows(setup, '现在退出软件？');
    await setup.locator('button[data-k="quit-confirm"]').click();
    const end = await Promise.race([first.exited, new Promise((r) => setTimeout(() => r('still running'), 15000).unref())]);
    assert.deepEqual(end, { code: 0, signal: null }, 'quitting did not end the program');

    // The next start (same storage) opens the guide again at the stored step.
    second = await k4.startHost();
    const storage = await main.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
    await main.context().close();
    await setup.context().close();
    delete storage.__e2e_seeded;
    const again = await startMain(second, storage);
    const child2 = childOf(second);
    const m = await until('the resumed run', async () => { const r = await child2('ready'); return r && r.guide ? r : null; }, 20000);
    assert.equal(m.guide.step, 'habits');
    await again.context().close();
  } finally {
    await first.stop();
    if (second) await second.stop();
  }
});
