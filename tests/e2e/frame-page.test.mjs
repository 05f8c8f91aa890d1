// The main page frame on a real page: Chromium against k4-page-host (the real back end and
// the embedded assets over loopback HTTP).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageApiScript } from './lib/page-host.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';
import { until } from './lib/link-bridge.mjs';

let host, browser;
const k4 = fileFixture({ skip, host: true, browser: true }, () => { ({ host, browser } = k4); });

// Console errors of the page. A command the back end does not have yet is answered with the
// dispatcher's "命令 … 不存在" and a 400, which Chromium also logs as a failed load; those are
// checked to be exactly that and are not counted.
const NOT_FOUND_LOAD = 'error: Failed to load resource: the server responded with a status of 400 (Bad Request)';
const problems = async (page) => {
  await page.waitForTimeout(150);
  // A refusal that comes in while the others' bodies are read is read too: the supplier model
  // lists are asked 2 s after the page is parsed, about when a quick boot is checked, and one
  // answered during the wait was judged with its body not yet read, as an empty answer.
  for (let seen = -1; seen !== page.k4Missing.length;) {
    seen = page.k4Missing.length;
    await Promise.all(page.k4Missing.map((m) => m.done));
  }
  // A service the page probes at boot that is not there (no local engine running, no network
  // on this machine) fails as a load in the browser's console; the page handles it. Without
  // network, Chromium names it by what it has found of the machine's network so far.
  const unreachable = (l) => /^error: Failed to load resource: net::ERR_(CONNECTION_REFUSED|NAME_NOT_RESOLVED|INTERNET_DISCONNECTED)$/.test(l);
  const bad = page.k4Console.filter((l) => (l.startsWith('error:') || l.startsWith('pageerror:')) && l !== NOT_FOUND_LOAD && !unreachable(l));
  const notFound = page.k4Console.filter((l) => l === NOT_FOUND_LOAD).length;
  const answered = page.k4Missing.length;
  if (notFound > answered) bad.push(notFound - answered + ' failed loads that were no missing command');
  // The boot asks the online service too; on a machine without network that request fails
  // as unreachable, which the page handles, so it is no problem of the page.
  const offline = (m) => m.url.endsWith('/ipc/http_fetch') && m.body.includes('连不上服务器');
  return bad.concat(page.k4Missing.filter((m) => !/^"命令 [a-z0-9_]+ 不存在"$/.test(m.body) && !offline(m)).map((m) => m.url + ' ' + m.body + (m.asked ? ' for ' + m.asked : '')));
};
const booted = (page) => page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
// One booted page for the cases that neither read the console nor the error stack and leave
// the page as they found it (a command answered, a dialog of their own made and taken away
// again): whichever runs first boots it. The cases that judge the boot's console, the stack or
// the screens boot their own.
const sharedFrame = () => k4.shared('a booted main page', async () => { const page = await openFrame(); k4.defer(() => page.context().close()); await booted(page); return page; });

test('the main page boots with its skeleton, kits and joined main script, without console errors', { skip }, async () => {
  const page = await openFrame();
  await booted(page);
  const facts = await page.evaluate(() => ({
    cards: document.querySelectorAll('#stack > .block-card').length,
    kits: ['uiwin', 'ERR', 'UI', 'ICON', 'MOTION', 'K4Motion', 'IMG', 'LUMIVANDER_STORAGE', 'K4Format', 'K4FocusScope', 'K4DialogPlacement', 'UISelect', 'K4Announce', 'K4Undo', 'K4_VERSION'].filter((k) => !window[k]),
    bootText: document.getElementById('k4-boot').textContent,
    icons: document.querySelectorAll('[data-icon-static] svg.ico').length,
    font: getComputedStyle(document.body).fontFamily,
  }));
  assert.equal(facts.cards, 12);
  assert.deepEqual(facts.kits, []);
  assert.equal(facts.bootText, '晴岚画匣');
  assert.ok(facts.icons > 0);
  assert.match(facts.font, /^"OPPO Sans", "Noto Sans CJK SC"/);
  assert.deepEqual(await problems(page), []);
  await page.context().close();
});

test('on a slow start the price list asks the service only once its address is known, never for a path alone', { skip }, async () => {
  // The service client's script comes late: the parse stops before it while the price list,
  // loaded earlier, would already have been due for its first refresh.
  let release;
  const late = new Promise((r) => { release = r; });
  const page = await openFrame({ gates: { 'settings/backend-client.js': late } });
  const pricesAsked = page.waitForRequest((r) => r.url().endsWith('/ipc/http_fetch') && (r.postData() || '').includes('/v1/public/aji-prices'), { timeout: patience() });
  await page.waitForFunction(() => !!window.K4AjiPrices && !!window.uiwin && !window.K4Backend, null, { timeout: patience() });
  // A timer set now for longer than the list's first refresh runs after that one would.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 2500)));
  release();
  await booted(page);
  await pricesAsked;
  assert.deepEqual(page.k4Asked.filter((u) => u.includes('/v1/public/aji-prices')), [await page.evaluate(() => K4Backend.state().baseUrl + '/v1/public/aji-prices')]);
  assert.deepEqual(page.k4Asked.filter((u) => !/^https?:\/\/[^/]/.test(u)), [], 'every address the relay was asked for is absolute');
  assert.deepEqual(await problems(page), []);
  await page.context().close();
});

test('a command the back end lacks is rejected with the dispatcher text and the page keeps working', { skip }, async () => {
  const page = await sharedFrame();
  const r = await page.evaluate(async () => {
    let rejected = '';
    try { await window.__K4__.invoke('no_such_command'); } catch (e) { rejected = String(e); }
    return { rejected, ok: await uiwin.openExternalUrl('x'), perf: typeof (await uiwin.perfLog.path()) };
  });
  assert.equal(r.rejected, '命令 no_such_command 不存在');
  assert.equal(r.ok, false);
  assert.equal(r.perf, 'string');
});

test('without the bridge script the page boots without dragging or click-through and without errors', { skip }, async () => {
  const context = await browser.newContext();
  const page = await openPageWithRoutes(context, { 'frame/bridge-adapter.js': '' });
  await booted(page);
  assert.equal(await page.evaluate(() => typeof window.uiwin), 'undefined');
  assert.deepEqual(await problems(page), []);
  await context.close();
});

test('a main script that dies on its way ends in UI_BOOT_INCOMPLETE after 6 s', { skip, timeout: testLimit() }, async () => {
  const context = await browser.newContext();
  const page = await openFrame({ context, clock: true, replacements: { 'ui-main.js': (text) => text.replace("const wiredModules = [];", "const wiredModules = [];\nK4NotLoadedModule.configure({});") } });
  // Loaded: every script has run, the main one died; its 6 s are jumped over, and from there the
  // page's time runs as the machine's does.
  await page.k4Clock.fastForward(6000);
  await page.k4Clock.resume();
  // The blocking window is where the page says it; the back end holds its message for it. How
  // soon the page's report reaches the back end is the machine's speed (a fixed 9 s ran out on
  // two loaded cores): the wait goes on to the file's limit.
  const shown = await until('the boot alarm in the blocking window', async () => {
    const v = (await host.invoke('overlay_ready', { label: 'l4' })).value;
    return v && v.title === '桌面板没有正常启动' ? v : null;
  }, 9000);
  assert.equal(shown.title, '桌面板没有正常启动');
  assert.match(JSON.stringify(shown), /界面的主脚本没有执行到最后一行/);
  assert.ok(page.k4Console.some((l) => l.includes('桌面板没有正常启动：主脚本未执行到结尾 (UI_BOOT_INCOMPLETE)')));
  assert.equal(await page.evaluate(() => window.ERR.bootOk), false);
  assert.equal(await page.$('.k4-fallback-banner'), null, 'the in-page banner is only for a blocking window that cannot open');
  await host.invoke('l4_close', {});
  await context.close();
});

// Opens the main page with some assets replaced: a text, or a function of the served text.
async function openPageWithRoutes(context, replacements) {
  return openFrame({ context, replacements });
}

// The main page as the program shows it: the page API at document start. The page's own
// relative requests carry the run's token as the cookie the host set on the load (the host
// refuses any request without it). Only the assets a case replaces or holds back go through
// an interception: one on every request cost about a CPU-second of each boot, in Chromium and
// in the test's own process, for pages that change nothing.
// `gates`: assets served only once their promise settles (a slow start, in a fixed order).
async function openFrame({ context, replacements = {}, gates = {}, clock = false } = {}) {
  const ctx = context || await browser.newContext();
  await ctx.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  const base = new URL(host.base);
  const nameOf = (url) => url.pathname.replace(/^\//, '');
  const held = (url) => url.host === base.host && (Object.hasOwn(replacements, nameOf(url)) || Object.hasOwn(gates, nameOf(url)));
  if (Object.keys(replacements).length || Object.keys(gates).length) await ctx.route(held, async (route) => {
    const url = new URL(route.request().url());
    url.searchParams.set('token', host.token);
    const name = nameOf(url);
    if (gates[name]) await gates[name];
    const change = replacements[name];
    if (change === undefined) return route.continue({ url: url.href });
    const served = await route.fetch({ url: url.href });
    const body = typeof change === 'function' ? change(await served.text()) : change;
    return route.fulfill({ response: served, body });
  });
  const page = await ctx.newPage();
  // With `clock` the page's time moves only in the test's steps, from its first line on: a
  // loaded machine took more than the boot watchdog's 6 s of it to run the page's scripts, and
  // the watchdog then fired before the page had the means to open the blocking window.
  if (clock) {
    page.k4Clock = await k4.installClock(page);
    await page.k4Clock.pause();
  }
  page.k4Console = [];
  // The page API also runs in the tab's first blank document, whose event stream the host
  // refuses (an opaque origin); that is the harness, not the page.
  page.on('console', (m) => {
    const where = m.location().url || '';
    if (where === 'about:blank' || (new URL(where, host.base).pathname === '/events' && m.text().includes('net::ERR_FAILED'))) return;
    page.k4Console.push(`${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  // Every address the page asked the relay for.
  page.k4Asked = [];
  page.on('request', (r) => {
    if (!r.url().endsWith('/ipc/http_fetch')) return;
    const asked = /"url"\s*:\s*("(?:[^"\\]|\\.)*")/.exec(r.postData() || '');
    if (asked) page.k4Asked.push(JSON.parse(asked[1]));
  });
  page.k4Missing = [];
  page.on('response', (r) => {
    if (r.status() !== 400 || !new URL(r.url()).pathname.startsWith('/ipc/')) return;
    // The address an http_fetch was asked for, so a refusal names what the page sent.
    const asked = /"url"\s*:\s*("(?:[^"\\]|\\.)*")/.exec(r.request().postData() || '');
    const entry = { url: r.url(), body: '', asked: asked ? asked[1] : '' };
    // A body the browser no longer has (seen twice under load: an http_fetch refusal read back
    // empty, so it could not be told from one that was no offline answer) says why.
    entry.done = r.text().then((t) => { entry.body = t; }, (e) => { entry.body = `（读不到回复内容：${e && e.message}）`; });
    page.k4Missing.push(entry);
  });
  // A held asset holds the page's load too: the caller then waits for what it needs itself.
  // A held back or replaced script needs its own address: the shell serves the rest in runs.
  const separate = Object.keys(gates).length || Object.keys(replacements).length ? '&scripts=separate' : '';
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1${separate}`, Object.keys(gates).length ? { waitUntil: 'commit' } : {});
  return page;
}

test('L1, L2 and L3 show on the error stack; a decision card holds the keyboard until answered', { skip }, async () => {
  const page = await openFrame();
  await booted(page);
  await page.evaluate(() => {
    window.__answers = [];
    UI.toast('已复制', 'ok', 5000);
    ERR.report('NO_DOCUMENT', { message: '没有文档' });
    ERR.report('SOURCE_DOCUMENT_CLOSED', { onConfirm: () => __answers.push('yes'), onCancel: () => __answers.push('no') });
  });
  // The cards come in one after another and the decision card then takes the focus: read the
  // stack once all three are in and the focus is there, or after 15 s whatever it is.
  await page.waitForFunction(() => document.querySelectorAll('#errors .error-card').length >= 3
    && !!(document.activeElement && document.activeElement.closest('.error-detail')), null, { timeout: 15000 }).catch(() => {});
  const stack = await page.evaluate(() => [...document.querySelectorAll('#errors .error-card')].map((c) => [c.dataset.severity, c.querySelector('.ec-title').textContent]));
  assert.deepEqual(stack, [['L3', '原来那张图已经关掉了'], ['L2', 'Photoshop 里没有打开的图'], ['L1', '已复制']]);
  const focus = await page.evaluate(() => document.activeElement && document.activeElement.closest('.error-detail') ? document.activeElement.textContent : null);
  assert.ok(focus, 'focus sits on a decision button of the L3 card');
  assert.equal(await page.evaluate(() => document.getElementById('errors').hasAttribute('data-k4-confirmation')), true);
  const blocked = await page.evaluate(() => {
    let reached = false;
    const card = document.querySelector('#stack .block-card');
    card.addEventListener('click', () => { reached = true; }, { once: true });
    card.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    return reached;
  });
  assert.equal(blocked, false, 'a click on a main card does nothing while a decision waits');
  await page.keyboard.press('Escape');
  // The answer is given and the hold let go as the card closes.
  await page.waitForFunction(() => window.__answers.length > 0 && !document.getElementById('errors').hasAttribute('data-k4-confirmation'), null, { timeout: 15000 }).catch(() => {});
  assert.deepEqual(await page.evaluate(() => window.__answers), ['no']);
  assert.equal(await page.evaluate(() => document.getElementById('errors').hasAttribute('data-k4-confirmation')), false);
  assert.deepEqual(await problems(page), []);
  await page.context().close();
});

test('Tab wraps inside a modal dialog and focus returns to its opener', { skip }, async () => {
  const page = await sharedFrame();
  await page.evaluate(() => {
    const opener = document.createElement('button');
    opener.id = 'opener';
    opener.textContent = '打开';
    document.body.appendChild(opener);
    const d = document.createElement('dialog');
    d.id = 'tab-ring';
    d.innerHTML = '<button id=a>一</button><input id=b><button id=c>三</button>';
    document.body.appendChild(d);
    opener.addEventListener('click', () => d.showModal());
  });
  await page.focus('#opener');
  await page.click('#opener');
  await page.waitForFunction(() => document.getElementById('tab-ring').open && document.activeElement.id === 'a', null, { timeout: 15000 }).catch(() => {});
  const ids = [await page.evaluate(() => document.activeElement.id)];
  for (let i = 0; i < 3; i++) { await page.keyboard.press('Tab'); ids.push(await page.evaluate(() => document.activeElement.id)); }
  assert.deepEqual(ids, ['a', 'b', 'c', 'a']);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'c');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('tab-ring').open && document.activeElement.id === 'opener', null, { timeout: 15000 }).catch(() => {});
  assert.equal(await page.evaluate(() => document.getElementById('tab-ring').open), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'opener');
  await page.evaluate(() => { document.getElementById('opener').remove(); document.getElementById('tab-ring').remove(); });
});

test('a dialog is centred on the screen that holds Photoshop, and clamped to it', { skip }, async () => {
  const page = await openFrame();
  await page.setViewportSize({ width: 1600, height: 900 });
  await booted(page);
  const box = await page.evaluate(async (waitMs) => {
    uiwin.sidescreen.dialogScreens = async () => ({ ok: true, screens: [
      { name: 'A', x: 0, y: 0, width: 800, height: 900, primary: true }, { name: 'B', x: 800, y: 0, width: 800, height: 900, photoshop: true },
    ] });
    // The screens are read once, asynchronously; the dialogs open after the list is in (on a
    // busy machine 50 ms was not always enough, and the dialog was then centred on the page).
    // How soon is the machine's speed: the wait goes on to the file's limit.
    const until = async (ok) => { for (const end = Date.now() + waitMs; !ok() && Date.now() < end;) await new Promise((r) => setTimeout(r, 20)); };
    await until(() => !!K4DialogPlacement.screens());
    const d = document.createElement('dialog');
    d.style.cssText = 'width:300px;height:200px;padding:0;border:0';
    document.body.appendChild(d);
    d.showModal();
    await until(() => d.hasAttribute('data-dialog-placed'));
    const big = document.createElement('dialog');
    big.style.cssText = 'width:1000px;height:200px;padding:0;border:0';
    document.body.appendChild(big);
    big.show();
    await until(() => big.hasAttribute('data-dialog-placed'));
    const r1 = d.getBoundingClientRect(), r2 = big.getBoundingClientRect();
    return { left: r1.left, top: r1.top, placed: d.hasAttribute('data-dialog-placed'), bigLeft: r2.left, bigWidth: r2.width, stored: localStorage.getItem('k4.dialogPlacement.v1') };
    }, patience());
  assert.deepEqual([box.left, box.top, box.placed], [1050, 350, true]);
  assert.deepEqual([box.bigLeft, box.bigWidth], [800, 800]);
  assert.equal(box.stored, JSON.stringify({ monitor: 'B' }));
  await page.context().close();
});
