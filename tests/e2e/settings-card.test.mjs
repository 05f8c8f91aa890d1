// The settings card on the real main page served by k4-page-host, in Chromium: rail, scroll
// holds and the section routes; the search box's keys; the cloud gate and the sign-in form
// against the online-service double; the ComfyUI check through the real relay against a
// "/system_stats" double; the account switch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { pageApiScript, buildDir } from './lib/page-host.mjs';
import { startOnlineService, startComfyDouble } from './lib/online-doubles.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';
import { loneLines } from './lib/text-lines.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
const DEVICE = 'dev-settings';
const recordKey = (account) => 'lumivander.a-' + account + '~d-' + DEVICE + '~p-default.k4.settings.v1';

let service, comfy, browser, host;
const k4 = fileFixture({ skip }, async () => {
  service = await k4.double(startOnlineService);
  await service.control('accounts', { email: 'ana@k4.test', password: 'pw-ana', id: 'acc-ana' });
  comfy = await k4.double(startComfyDouble);
  browser = await k4.launchBrowser();
  host = await k4.startHost({ exe });
});

// The service address points at the double before boot, so nothing reaches an outside address.
async function openMain() {
  const context = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  const seed = {
    'lumivander.device-id.v1': DEVICE,
    [recordKey('anonymous')]: JSON.stringify({ connectionsVersion: 1, provider: 'aji', backendUrl: service.base, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true }),
  };
  await context.addInitScript({
    content: `(() => {
      const seed = ${JSON.stringify(seed)};
      if (!localStorage.getItem('__e2e_seeded')) { localStorage.setItem('__e2e_seeded', '1'); for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v); }
      window.K4FirstRun = { isComplete: () => true };
      window.__seen = [];
      new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes) if (n.textContent) window.__seen.push(n.textContent); })
        .observe(document, { subtree: true, childList: true });
    })();`,
  });
  const page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && !!window.K4Backend && !!window.settingsRuntime, null, { timeout: patience() });
  page.route = (options) => page.evaluate((o) => navigateCard('settings', 0, o).then((r) => !!(r && r.settings)), options || {});
  page.tab = () => page.evaluate(() => document.getElementById('settingsZone').dataset.settingsTab);
  page.until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: patience() });
  return page;
}

test('routes, the rail, holds and invalidation on the real main page', { skip, timeout: testLimit() }, async () => {
  const page = await openMain();
  assert.equal(await page.route({ section: 'billing' }), true);
  assert.equal(await page.tab(), 'credits');
  assert.equal(await page.route({ section: 'nope', index: 2 }), true);
  assert.equal(await page.tab(), 'theme');
  await page.route({});
  assert.equal(await page.tab(), 'account');
  assert.equal(await page.evaluate(() => PYIN.stats().collator), true);
  assert.equal(await page.evaluate(() => PYFULL.ok), true, 'the generated table is served with the page');

  // The last row: the section cannot reach the top, yet the row stays lit once scrolled to the end.
  await page.click('#settingsZone .scn[data-tab="about"]');
  // It lands at the end, or (once its module has mounted and made it tall enough) at its top.
  await page.until(() => {
    const b = document.querySelector('#settingsZone [data-sc-body]');
    const a = b.querySelector('[data-sec-anchor="about"]');
    return b.scrollTop + b.clientHeight >= b.scrollHeight - 2 || Math.abs(a.getBoundingClientRect().top - b.getBoundingClientRect().top - 4) <= 3;
  });
  await page.waitForTimeout(900);
  // Seen lit on "community" once under load (not reproduced): the column's state goes with it.
  const lit = await page.evaluate(() => {
    const b = document.querySelector('#settingsZone [data-sc-body]');
    const a = b.querySelector('[data-sec-anchor="about"]');
    return { tab: document.querySelector('#settingsZone .scn.sel').dataset.tab, scrollTop: b.scrollTop, clientHeight: b.clientHeight, scrollHeight: b.scrollHeight,
      aboutTop: a.getBoundingClientRect().top - b.getBoundingClientRect().top, hold: !!b.dataset.scHold, idle: b.querySelectorAll('.module-idle').length };
  });
  assert.equal(lit.tab, 'about', JSON.stringify(lit));

  // A wheel turn inside the column during a hold releases it: the user's own scroll stays.
  await page.click('#settingsZone .scn[data-tab="buy"]');
  await page.mouse.move(700, 300);
  const before = await page.evaluate(() => document.querySelector('#settingsZone [data-sc-body]').scrollTop);
  const box = await page.evaluate(() => { const r = document.querySelector('#settingsZone [data-sc-body]').getBoundingClientRect(); return { x: r.left + 40, y: r.top + 100 }; });
  await page.mouse.move(box.x, box.y);
  await page.mouse.wheel(0, 300);
  // Read once the column has moved and the hold is over (after it nothing pulls the column
  // back), or after 15 s whatever it is.
  await page.waitForFunction(() => {
    const b = document.querySelector('#settingsZone [data-sc-body]');
    return b.scrollTop !== 0 && !b.dataset.scHold;
  }, null, { timeout: patience() }).catch(() => {});
  const after = await page.evaluate(() => document.querySelector('#settingsZone [data-sc-body]').scrollTop);
  assert.notEqual(Math.round(after), 0, 'the hold on "buy" (the top) did not pull the column back: ' + before + ' → ' + after);

  // After invalidate() a rail click draws the page again.
  await page.evaluate(() => settingsCardMount().invalidate());
  assert.equal(await page.evaluate(() => document.querySelectorAll('#settingsZone [data-sec-anchor]').length), 0);
  await page.click('#settingsZone .scn[data-tab="theme"]');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#settingsZone [data-sec-anchor]').length), 40);
  // The column scrolls to the section smoothly; on a busy machine the rail may light the
  // sections it passes on the way (its hold on the position ends after 2.5 s), and it ends on
  // the one clicked.
  await page.until(() => document.getElementById('settingsZone').dataset.settingsTab === 'theme');
  assert.equal(await page.tab(), 'theme');
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await page.context().close();
});

test('search: "zt", "suof", nothing found, Enter with a pending debounce, ArrowDown twice', { skip, timeout: testLimit() }, async () => {
  const page = await openMain();
  await page.route({});
  const input = '#settingsZone [data-sc-search-input]';
  const names = () => page.evaluate(() => [...document.querySelectorAll('#settingsZone .scs-section .scs-name')].map((n) => n.textContent));
  await page.fill(input, 'zt');
  await page.until(() => !document.querySelector('#settingsZone [data-sc-search-results]').hidden);
  assert.ok((await names()).includes('配色'));
  await page.fill(input, 'suof');
  await page.until(() => [...document.querySelectorAll('#settingsZone .scs-section .scs-name')].some((n) => n.textContent === '界面大小'));
  await page.fill(input, 'ivuivu');
  await page.until(() => document.querySelector('#settingsZone .scs-empty'));
  assert.equal(await page.textContent('#settingsZone .scs-empty'), '没找到「ivuivu」相关的设置 —— 换个说法试试，或者打拼音首字母（比如 zt = 主题）');
  // Typed and Enter at once: the pending search runs on the final text.
  await page.fill(input, '');
  await page.type(input, 'kuaijiejian', { delay: 0 });
  await page.press(input, 'Enter');
  await page.until(() => document.getElementById('settingsZone').dataset.settingsTab === 'shortcuts');
  // Focusing the box re-runs the old text first: wait for this query's own list.
  await page.fill(input, 'yinxiao');
  await page.until(() => { const first = document.querySelector('#settingsZone .scs-section .scs-name'); return first && first.textContent === '完成音效' && document.querySelectorAll('#settingsZone .scs-row').length >= 3; });
  const third = await page.evaluate(() => { const r = document.querySelectorAll('#settingsZone .scs-row')[2]; return r.textContent; });
  await page.press(input, 'ArrowDown');
  await page.press(input, 'ArrowDown');
  assert.equal(await page.evaluate(() => document.querySelector('#settingsZone .scs-row.cur').textContent), third);
  await page.press(input, 'Enter');
  await page.until(() => document.querySelector('#settingsZone [data-sc-search-results]').hidden);
  assert.equal(await page.tab(), 'sound');
  await page.context().close();
});

test('signed out the cloud sections are locked; the sign-in form checks, consumes captchas and unlocks without a rebuild', { skip, timeout: testLimit() }, async () => {
  const page = await openMain();
  await page.route({ section: 'account' });
  const locked = () => page.evaluate(() => [...document.querySelectorAll('#settingsZone [data-cloud-locked]')].map((s) => s.dataset.secAnchor).sort());
  assert.deepEqual(await locked(), ['autobackup', 'backup', 'community', 'credits', 'imagecompute', 'keysync', 'lowbalance', 'support']);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#settingsZone [data-sec-anchor="credits"]')).pointerEvents), 'none');

  // The captcha picture is an image: its script never runs and no SVG enters the page.
  await page.until(() => document.querySelector('#settingsZone [data-account-captcha-pic]'));
  assert.equal(await page.evaluate(() => window.__captchaRan), undefined);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#settingsZone [data-account-captcha-img] svg').length), 0);
  // The picture stands whole at the right of its answer field, where the form's words point
  // (「照右边图上那几位填」): with no rule its button lay across the column under the field,
  // a strip one line high while it held only words.
  await page.until(() => { const img = document.querySelector('#settingsZone [data-account-captcha-pic]'); return img.complete && img.naturalWidth > 0; });
  const pic = await page.evaluate(() => {
    const img = document.querySelector('#settingsZone [data-account-captcha-pic]').getBoundingClientRect();
    const button = document.querySelector('#settingsZone [data-account-captcha-img]').getBoundingClientRect();
    const field = document.querySelector('#settingsZone [data-account-captcha]').getBoundingClientRect();
    return {
      whole: img.height >= 24 && img.top >= button.top - 0.5 && img.bottom <= button.bottom + 0.5 && img.left >= button.left - 0.5 && img.right <= button.right + 0.5,
      rightOfField: button.left >= field.right && Math.abs(button.bottom - field.bottom) < 1,
    };
  });
  assert.deepEqual(pic, { whole: true, rightOfField: true }, 'the captcha picture is cut or not beside its field');

  const requests = async () => (await service.control('requests')).filter((r) => /\/v1\/auth\/login/.test(r.path || '')).length;
  const sentBefore = await requests();
  await page.click('#settingsZone [data-account-login]');
  await page.until(() => document.querySelector('#settingsZone [data-account-status]').textContent === '⚠ 还没填邮箱 —— 填你注册用的邮箱');
  assert.equal(await requests(), sentBefore, 'nothing was sent');

  // A wrong password: the LOGIN_FAILED text, a fresh captcha and an empty answer.
  // Earlier pages left captchas of their own: this page's is the one a click on the picture adds.
  const captchaId = async () => Object.keys(await service.control('captchas'));
  const fresh = async (known) => { for (let i = 0; i < 300; i++) { const ids = (await captchaId()).filter((k) => !known.includes(k)); if (ids.length) return ids; await page.waitForTimeout(50); } throw new Error('no new captcha'); };
  let known = await captchaId();
  await page.click('#settingsZone [data-account-captcha-img]');
  const [first] = await fresh(known);
  known = await captchaId();
  await page.fill('#settingsZone [data-account-email]', 'ana@k4.test');
  await page.fill('#settingsZone [data-account-password]', 'wrong');
  await page.fill('#settingsZone [data-account-captcha]', (await service.control('captchas'))[first]);
  await page.click('#settingsZone [data-account-login]');
  await page.until(() => document.querySelector('#settingsZone [data-account-status]').textContent === '⚠ 邮箱或密码不对。连续错多次会临时锁一会儿，先确认密码再试');
  assert.equal(await page.inputValue('#settingsZone [data-account-captcha]'), '');
  const now = await fresh(known);
  assert.equal(now.length, 1, 'one new captcha after the failed attempt');
  assert.ok(!(await captchaId()).includes(first), 'the used captcha is gone');

  // Right password: signed in, the gate lifts on the same page (no rebuild).
  const marker = await page.evaluate(() => { const s = document.querySelector('#settingsZone [data-sec-anchor="credits"]'); s.__mark = 1; return true; });
  assert.ok(marker);
  await page.fill('#settingsZone [data-account-password]', 'pw-ana');
  await page.fill('#settingsZone [data-account-captcha]', (await service.control('captchas'))[now[0]]);
  await page.click('#settingsZone [data-account-login]');
  await page.until(() => K4Backend.state().signedIn === true);
  await page.until(() => document.querySelectorAll('#settingsZone [data-cloud-locked]').length === 0 || !document.querySelector('#settingsZone [data-sec-anchor="credits"]').__mark);
  // The account switch redraws the page for the new account; either way nothing stays locked.
  await page.until(() => document.querySelectorAll('#settingsZone [data-sec-anchor]').length === 40 && document.querySelectorAll('#settingsZone [data-cloud-locked]').length === 0);
  await page.context().close();
});

test('ComfyUI check through the relay: devices, an HTML page, HTTP 401, an address with a user name', { skip, timeout: testLimit() }, async () => {
  const page = await openMain();
  await page.route({ section: 'comfy' });
  const check = async (url, key = '') => {
    await page.fill('#settingsZone [data-setting="comfyUrl"]', url);
    await page.fill('#settingsZone [data-setting="comfyKey"]', key);
    await page.click('#settingsZone [data-comfy-test]');
    await page.until(() => { const l = document.querySelector('#settingsZone [data-comfy-result]').textContent; return l !== '正在检查…' && l !== '还没检查过。' && !document.querySelector('#settingsZone [data-comfy-test]').disabled; });
    const text = await page.textContent('#settingsZone [data-comfy-result]');
    await page.evaluate(() => { document.querySelector('#settingsZone [data-comfy-result]').textContent = '还没检查过。'; });
    return text;
  };
  assert.equal(await check(comfy.base + '/ok/?q=1#x'), '连接正常 · 2 个计算设备。能不能出图，还要看工作流用到的模型和节点装没装。');
  assert.equal(await check(comfy.base + '/html'), '地址能打开，但它不是 ComfyUI');
  assert.equal(await check(comfy.base + '/locked'), '连不上（HTTP 401）：确认 ComfyUI 已经启动、地址和 Key 正确');
  assert.equal(await check(comfy.base + '/locked', 'k4-comfy-key'), '连接正常 · 2 个计算设备。能不能出图，还要看工作流用到的模型和节点装没装。');
  const seen = (await comfy.requests()).length;
  const userUrl = comfy.base.replace('http://', 'http://someone:pw@') + '/ok';
  assert.equal(await check(userUrl), '请填写 http:// 或 https:// 开头、不带账号密码的地址');
  const log = await comfy.requests();
  assert.equal(log.length, seen, 'no request for an address with a user name');
  assert.deepEqual(log.map((r) => r.path), ['/ok/system_stats', '/html/system_stats', '/locked/system_stats', '/locked/system_stats']);
  assert.equal(log[3].authorization, 'Bearer k4-comfy-key');
  await page.context().close();
});

// Each section as the user reaches it, its modules mounted: the section's title is its one
// heading (a module drawing its own title under it said everything twice), and an on/off
// setting is the page's switch, never the browser's check box in the accent colour.
test('every section: one heading with its name, on/off settings are the page\'s switch, every "?" is the page\'s help mark, and no label or note ends in one character', { skip, timeout: testLimit() }, async () => {
  const page = await openMain();
  await page.until(() => !(window.K4LateScripts && K4LateScripts.restPending()));
  await page.route({});
  const ids = await page.evaluate(() => [...document.querySelectorAll('#settingsZone [data-sec-anchor]')].map((s) => s.dataset.secAnchor));
  assert.equal(ids.length, 40);
  const doubled = [];
  const native = [];
  const saidIn = new Map();
  const lone = [];
  for (const id of ids) {
    await page.route({ section: id });
    // A module mounts into its place once that place shows; a folded one stays folded.
    await page.until((sec) => {
      const s = document.querySelector('#settingsZone [data-sec-anchor="' + sec + '"]');
      return s && ![...s.querySelectorAll('.module-idle')].some((n) => n.getClientRects().length);
    }, id);
    const seen = await page.evaluate((sec) => {
      const s = document.querySelector('#settingsZone [data-sec-anchor="' + sec + '"]');
      const words = (n) => n.textContent.replace(/[?？]/g, '').replace(/\s+/g, ' ').trim();
      // A fold's summary is a heading too: 「Agent 权限」 stood again as the fold under its section.
      const HEADS = 'h1, h2, h3, h4, h5, h6, legend, summary, .settings-section-title, [class$="-title"], [class*="-title "]';
      const shown = (h) => h.getClientRects().length > 0 && words(h) !== '';
      const { name: own, sub } = SETTINGS_TABS_INDEX[sec];
      // The section's own title and its one line under it: a module drawing over the whole section
      // (the interface size) put its own heading where they were.
      const title = s.querySelector('.settings-section-title');
      const name = title ? words(title) : '';
      const line = s.querySelector('.sec-sub');
      const noLine = sub && !(line && line.getClientRects().length && words(line) === sub) ? sub : '';
      // The first heading a user reads is the section's name; a module's own title standing in
      // for it (「平台公告」 where the rail says 「公告与状态」) names another thing.
      const first = [...s.querySelectorAll(HEADS)].find(shown);
      const lost = first && words(first) === own ? '' : (first ? words(first) : '（没有标题）');
      // Under it no heading says the name again, nor the name with more words (「你在用哪家生图」
      // under 「用哪家生图」, 「缓存与回收站」 under 「缓存」).
      const heads = [...s.querySelectorAll(HEADS)]
        .filter((h) => name && h !== title && !h.contains(title) && !title.contains(h) && shown(h) && words(h).includes(name)).map(words);
      const boxes = [...s.querySelectorAll('input[type="checkbox"]')].filter((b) => {
        const cs = getComputedStyle(b);
        return b.getClientRects().length && cs.appearance !== 'none' && Number(cs.opacity) > 0 && b.getBoundingClientRect().width > 1;
      }).map((b) => (b.closest('label, .lm-row') || b).textContent.trim() || b.getAttribute('aria-label') || b.outerHTML.slice(0, 80));
      // A "?" is the page's help mark, with its ring and its tip, not a button of its own look.
      const marks = [...s.querySelectorAll('button')].filter((b) => b.getClientRects().length && /^[?？]$/.test(b.textContent.trim()) && !b.classList.contains('k4-help'))
        .map((b) => (b.parentElement.textContent.trim().slice(0, 16)));
      // What the assistant's part of a section says in its words and buttons (its three sections
      // are one panel, each showing its own half), to find one said again in another section.
      const said = [...new Set([...s.querySelectorAll('.assistant-panel :is(p, button)')].filter(shown).map(words).filter((t) => t.length >= 4))];
      return { name, heads, boxes, lost, marks, noLine, said };
    }, id);
    for (const t of seen.said) saidIn.set(t, [...(saidIn.get(t) || []), id]);
    if (seen.noLine) doubled.push(id + ' 没有标题下那一行「' + seen.noLine + '」');
    if (seen.marks.length) native.push(id + ' 的「?」: ' + seen.marks.join(' / '));
    if (seen.lost) doubled.push(id + ' 的标题成了「' + seen.lost + '」');
    if (seen.heads.length) doubled.push(id + '「' + seen.name + '」: ' + seen.heads.join(' / '));
    if (seen.boxes.length) native.push(id + ': ' + seen.boxes.join(' / '));
    // 「撤回同意（并删除云端备份）」 put 「份）」 on a line of its own, 「撤销上次布局更改」 its 「改」, the
    // interface size's tip its 「脑。」.
    for (const t of await page.evaluate(loneLines, `#settingsZone [data-sec-anchor="${id}"] :is(button, p, .settings-note, .settings-hint)`)) lone.push(id + ' ' + t);
  }
  // One page, one section under the other: a paragraph or a button of the assistant's one section
  // shown again in another (助手修改回滚 repeated Agent 权限's 「设置访问范围」 and its note) says it twice.
  const again = [...saidIn].filter(([, where]) => where.length > 1).map(([t, where]) => where.join(' 和 ') + '：' + t.slice(0, 24));
  assert.deepEqual(again, [], 'two sections say the same words');
  assert.deepEqual(lone, [], 'a label or a note ends in one character on a line of its own');
  assert.deepEqual(doubled, [], 'a section says its name twice, or lost its title or the line under it');
  assert.deepEqual(native, [], 'the browser\'s own check box, or a "?" of its own look, in a settings row');
  // The interface size's quick sizes are one row: 「125%」 went down to a line of its own.
  await page.route({ section: 'scale' });
  const chipRows = await page.evaluate(() => new Set([...document.querySelectorAll('#settingsZone .k4-ui-scale-chip')].map((c) => Math.round(c.getBoundingClientRect().top))).size);
  assert.equal(chipRows, 1, '界面大小的快捷大小排成了 ' + chipRows + ' 行');

  // The switch keeps the keyboard: focused, Space turns it off, and the focus stays on it (it went
  // to the card's collapse button, where the next Space folded the page) to turn it on again.
  await page.route({ section: 'bars' });
  const agent = '#settingsZone [data-floating-toggle="agent"]';
  await page.focus(agent);
  await page.keyboard.press('Space');
  await page.until(() => K4FloatingBars.snapshot().settings.agent.visible === false);
  assert.equal(await page.isChecked(agent), false);
  await page.keyboard.press('Space');
  await page.until(() => K4FloatingBars.snapshot().settings.agent.visible === true);
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await page.context().close();
});

// The fold 「改名、挑模型、排顺序」 opened by the user with a model list: every slot's move
// buttons stand in one column, and each model's 「露出」 is the page's switch, its id and the
// name shown beside it inside the column.
test('the slot editor: the move buttons line up, and a model shown or not is the page\'s switch in its row', { skip, timeout: testLimit() }, async () => {
  const page = await openMain();
  await page.route({ section: 'provider' });
  await page.evaluate(() => {
    Object.assign(settingsRuntime, { provider: 'other', otherUrl: 'https://relay.test', otherKey: 'k' });
    K4ProviderModels.save('other', ['m-image-1', 'a-long-model-identifier-from-a-relay-2k']);
    settingsSave();
  });
  await page.click('#settingsZone [data-compute-slot-editor] > summary');
  await page.until(() => document.querySelectorAll('#settingsZone [data-compute-model-show]').length === 2);
  const seen = await page.evaluate(() => {
    const fold = document.querySelector('#settingsZone [data-compute-slot-editor]');
    const col = fold.getBoundingClientRect();
    const ups = [...fold.querySelectorAll('.compute-slot-row')].map((r) => Math.round(r.querySelector('button').getBoundingClientRect().left));
    const rows = [...fold.querySelectorAll('.compute-model-row')].map((r) => {
      const cs = getComputedStyle(r.querySelector('[data-compute-model-show]'));
      const parts = [...r.children].map((c) => c.getBoundingClientRect());
      return {
        browserBox: cs.appearance !== 'none' && Number(cs.opacity) > 0,
        inside: parts.every((b) => b.left >= col.left - 0.5 && b.right <= col.right + 0.5),
        oneRow: parts.every((b) => b.top < parts[0].bottom && b.bottom > parts[0].top),
      };
    });
    return { upColumns: new Set(ups).size, slots: ups.length, rows };
  });
  // Before, each slot's buttons stood where its name ended, and a model's tick box, id and name
  // ran on as one line, the name's field wrapped under the id.
  assert.deepEqual(seen, { upColumns: 1, slots: 4, rows: [{ browserBox: false, inside: true, oneRow: true }, { browserBox: false, inside: true, oneRow: true }] });
  await page.context().close();
});

test('the checkpoint count starts only when its row is scrolled to', { skip, timeout: testLimit() }, async () => {
  const page = await openMain();
  await page.evaluate(() => {
    window.__summaries = 0;
    window.K4CheckpointAdmin = { summary: async () => { window.__summaries += 1; return { count: 3, bytes: 3 * 1048576, skipped: 0 }; }, purgeAll: async () => ({}), sizeText: (b) => (b / 1048576).toFixed(1) + ' MB' };
  });
  await page.route({ section: 'account' });
  await page.waitForTimeout(500);
  assert.equal(await page.evaluate(() => window.__summaries), 0, 'not counted while out of view');
  await page.route({ section: 'checkpoint' });
  await page.until(() => window.__summaries === 1);
  await page.until(() => document.querySelector('#settingsZone [data-checkpoint-purge] .sc-status').textContent === '现在 3 份检查点 · 占 3.0 MB');
  await page.context().close();
});
