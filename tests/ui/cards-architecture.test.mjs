// The card page kit: body disposal, folds, tabs, help notes and the community opener.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick } from './lib/page.mjs';

afterEach(closeAllPages);

function page(html = '<div id="dcBody"></div>', before) {
  return makePage({ html: '<!doctype html><html><body>' + html + '</body></html>', before, scripts: ['cards/card-architecture-settings.js', 'cards/card-architecture.js'] });
}

test('prepareDetail renders once per route key and disposes the old page first; reset clears', () => {
  const errors = [];
  const { window, document } = page();
  const arch = window.K4CardArchitecture;
  arch.configure({ error: (e) => errors.push(e.message) });
  const body = document.getElementById('dcBody');
  const order = [];
  arch.prepareDetail(body, '5:2');
  arch.retain(body, () => order.push('a'));
  arch.retain(body, () => { throw new Error('清理失败'); });
  arch.retain(body, () => order.push('c'));
  arch.retain(body, 'not a function');
  body._settingsAccountCleanup = () => order.push('account');
  body.classList.add('k4-service-layout');
  body.dataset.serviceView = 'x';
  arch.prepareDetail(body, '5:2');
  assert.deepEqual(order, [], 'the same key renders nothing again');
  arch.prepareDetail(body, '5:3');
  assert.deepEqual(order, ['a', 'c', 'account'], 'a throwing clean-up does not stop the others');
  assert.deepEqual(errors, ['清理失败']);
  assert.equal(body.dataset.cardRoute, '5:3');
  assert.ok(!body.classList.contains('k4-service-layout') && !('serviceView' in body.dataset));
  assert.equal(body._settingsAccountCleanup, null);
  body.innerHTML = '<p>old</p>';
  body.dataset.recordsCenter = 'billing';
  body.dataset.centerSection = 'costs';
  arch.retain(body, () => order.push('reset'));
  arch.reset(body);
  assert.equal(body.children.length, 0);
  assert.ok(!('recordsCenter' in body.dataset) && !('centerSection' in body.dataset));
  assert.equal(order.at(-1), 'reset');
});

test('folds: one open per container, lazy open functions honoured, expandAncestors opens outermost first', () => {
  const { window, document } = page('<div id="dcBody"></div><div class="settings-panel" id="other"></div>');
  const arch = window.K4CardArchitecture;
  const body = document.getElementById('dcBody');
  const a = arch.foldSection({ title: 'A', content: '<div class="settings-field"><label class="pd-field-label">一项</label><p class="settings-note">这是一条说明</p></div>', anchor: 'a b' });
  const b = arch.foldSection({ title: 'B', content: '<div id="deep"></div>', open: true });
  body.append(a, b);
  const c = arch.foldSection({ title: 'C', open: true });
  document.getElementById('other').appendChild(c);
  assert.equal(a.id, 'setsec-a-b');
  assert.ok(a.querySelector('.pd-field-label > .k4-help'), 'notes became help before the fold was hidden');
  assert.ok(!a.querySelector('.settings-note'));
  a.querySelector('.settings-fold-head').click();
  assert.ok(a.classList.contains('open') && !b.classList.contains('open'), 'opening A closed B');
  assert.ok(c.classList.contains('open'), 'a fold in another container stays open');
  assert.ok(b.querySelector('#deep'), 'closing hides, never removes');

  let mounted = 0;
  const original = b._foldSetOpen;
  b._foldSetOpen = (open) => { if (open !== false && !mounted) mounted++; original(open); };
  assert.equal(arch.expandAncestors(b.querySelector('#deep')), true);
  assert.equal(mounted, 1, 'the replaced open function mounts on expandAncestors');
  assert.ok(b.classList.contains('open') && !a.classList.contains('open'));
  b.querySelector('.settings-fold-head').click();
  b.querySelector('.settings-fold-head').click();
  assert.equal(mounted, 1);
  assert.ok(b.classList.contains('open'), 'a head click goes through the replaced function');

  // A service block body opens by a click on its head.
  body.insertAdjacentHTML('beforeend', '<div class="service-block-head"></div><div class="service-block-body" hidden><i id="svc"></i></div>');
  document.querySelector('.service-block-head').addEventListener('click', () => { document.querySelector('.service-block-body').hidden = false; });
  assert.equal(arch.expandAncestors(document.getElementById('svc')), true);
  assert.equal(document.querySelector('.service-block-body').hidden, false);
});

test('tabs: initial falls back to the first, keys wrap, clean-ups run on switch and disposal', () => {
  const { window, document } = page();
  const arch = window.K4CardArchitecture;
  const body = document.getElementById('dcBody');
  const log = [];
  const dispose = arch.tabs(body, [['a', '甲'], ['b', '乙'], ['c', '丙']], 'zzz', (content, id) => {
    content.appendChild(document.createElement('p')).textContent = id;
    return () => log.push('off:' + id);
  });
  const tab = (id) => body.querySelector('[data-center-tab="' + id + '"]');
  assert.equal(tab('a').getAttribute('aria-selected'), 'true');
  assert.equal(body.dataset.centerSection, 'a');
  assert.match(tab('a').id, /^k4-center-\d+-a$/);
  const nav = body.querySelector('[role="tablist"]');
  nav.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true }));
  assert.equal(body.dataset.centerSection, 'c', 'Left on the first tab selects the last');
  assert.equal(document.activeElement, tab('c'));
  assert.deepEqual(log, ['off:a']);
  nav.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Home', bubbles: true }));
  assert.equal(body.dataset.centerSection, 'a');
  assert.equal(body.querySelector('[role="tabpanel"]').textContent, 'a');
  dispose();
  assert.deepEqual(log, ['off:a', 'off:c', 'off:a']);
  tab('b').click();
  assert.equal(body.dataset.centerSection, 'a', 'a disposed tab list no longer switches');
});

test('helpify turns plain notes into "?" buttons and leaves warnings, status lines, live lines and notes with no title visible', () => {
  const { window, document } = page(`<div id="dcBody">
    <div class="settings-field"><label class="pd-field-label">缓存</label><p class="settings-note">缓存放在这里。</p></div>
    <div class="settings-field"><span class="tgl" title="开关说明">开关</span><p class="sf-hint">第二条说明</p></div>
    <section class="settings-section"><h3>区块</h3><p class="settings-note">区块说明</p></section>
    <p class="settings-note" id="warn">删除后永久删除，无法找回</p>
    <p class="settings-note" id="status">已连接到服务器</p>
    <p class="settings-note" id="live" data-provider-test-status>测试中</p>
    <p class="settings-note" id="ctl">点 <button>这里</button></p>
    <div hidden><p class="settings-note" id="hidden">藏起来的说明</p></div>
    <div class="settings-intro"><strong>总览</strong>这一页管缓存。</div>
    <p class="settings-note" id="loose">没有字段的说明</p>
  </div>`);
  window.K4CardArchitecture.helpify(document.getElementById('dcBody'));
  const helpOf = (sel) => [...document.querySelectorAll(sel + ' > .k4-help')].map((b) => b.dataset.helpText);
  assert.deepEqual(helpOf('.pd-field-label'), ['缓存放在这里。']);
  assert.deepEqual(helpOf('.tgl'), ['第二条说明\n开关说明']);
  assert.equal(document.querySelector('.tgl').getAttribute('title'), null);
  assert.deepEqual(helpOf('.settings-section > h3'), ['区块说明']);
  for (const id of ['warn', 'status', 'live', 'ctl', 'hidden']) assert.ok(document.getElementById(id), id + ' stays visible text');
  const intro = [...document.querySelectorAll('.settings-section-title')].find((t) => t.textContent.startsWith('总览'));
  assert.ok(intro && intro.querySelector('.k4-help').dataset.helpText.includes('这一页管缓存'));
  // With no title or field to hang a 「?」 on, the note stays words (it was a lone 「?」 on its own line).
  assert.equal(document.getElementById('loose').textContent, '没有字段的说明');
  const alone = [...document.querySelectorAll('.k4-help')].filter((b) => !b.parentElement.textContent.replace(/[?？]/g, '').trim());
  assert.deepEqual(alone.map((b) => b.dataset.helpText), [], 'every 「?」 stands after the words it explains');
  assert.equal(document.querySelector('.pd-field-label .k4-help').getAttribute('aria-label'), '说明：缓存放在这里。');
});

test('a help button shows one popup, closes on Escape and when its owner leaves the document', async () => {
  const { window, document } = page('<div id="dcBody"><button class="k4-help" title="帮助文字">?</button></div>');
  const arch = window.K4CardArchitecture;
  arch.helpify(document.getElementById('dcBody'));
  const button = document.querySelector('.k4-help');
  assert.equal(button.getAttribute('title'), null);
  button.click();
  const popup = document.getElementById('k4-context-help');
  assert.ok(popup);
  assert.equal(popup.textContent, '帮助文字');
  assert.equal(popup.getAttribute('role'), 'tooltip');
  assert.equal(button.getAttribute('aria-describedby'), 'k4-context-help');
  document.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  assert.equal(document.getElementById('k4-context-help'), null);
  button.click();
  button.remove();
  await tick(0);
  assert.equal(document.getElementById('k4-context-help'), null, 'removing the owner closes its popup');
});

test('category tiles are built once per card id and navigate through the host', () => {
  const { window, document } = page('<div id="face"></div>');
  const arch = window.K4CardArchitecture;
  const calls = [];
  arch.configure({ navigate: (card, zone) => calls.push([card, zone]) });
  const face = document.getElementById('face');
  const items = [['package', '项目管理', '照片', 'projects'], ['scroll', '日程', '提醒']];
  arch.cardFace(face, 'projects', items);
  const first = face.firstElementChild;
  arch.cardFace(face, 'projects', items);
  assert.equal(face.firstElementChild, first, 'not rebuilt for the same card');
  assert.deepEqual([...face.children].map((b) => [b.dataset.cardRoute, b.dataset.cardZone, b.dataset.categoryId]), [['projects', '0', 'projects'], ['projects', '1', '1']]);
  face.children[1].click();
  return tick(0).then(() => assert.deepEqual(calls, [['projects', 1]]));
});

test('openCommunity answers each missing step with its sentence and never sends the ticket to the server', async () => {
  const opened = [];
  let signedIn = false;
  let tickets = 0;
  const { window } = page('', (w) => {
    w.uiwin = { openExternalUrl: async (url) => { opened.push(url); return true; } };
  });
  const arch = window.K4CardArchitecture;
  assert.deepEqual(JSON.parse(JSON.stringify(await arch.openCommunity('https://c.example/'))), { ok: false, message: '当前版本还不能从软件进社区（缺进门条子接口）。' });
  window.K4Backend = { state: () => ({ signedIn }), communityTicket: async () => { tickets++; return { ticket: 't-1' }; } };
  const out = await arch.openCommunity('https://c.example/');
  assert.equal(out.message, '社区只对登录的用户开放：先在设置卡最上面的「账号」登录，再点这里。');
  assert.equal(tickets, 0, 'no ticket is asked for while signed out');
  signedIn = true;
  const ok = await arch.openCommunity('https://c.example/page#old');
  assert.equal(ok.ok, true);
  assert.deepEqual(opened, ['https://c.example/page#ticket=t-1']);
  window.K4Backend.communityTicket = async () => { throw new Error('x'.repeat(100)); };
  assert.equal((await arch.openCommunity('https://c.example/')).message, '没拿到进社区的条子：' + 'x'.repeat(80));
  window.K4Backend.communityTicket = async () => 't-2';
  window.uiwin.openExternalUrl = async () => false;
  assert.equal((await arch.openCommunity('https://c.example/')).message, '没能启动浏览器：检查一下默认浏览器设置，再点一次。');
});

test('the purchase block lists the published channels, hosts the compact catalogue and opens only safe links', async () => {
  const html = '<div class="k4-big-zone" id="settingsZone"><div id="body"></div></div>';
  const before = (window) => {
    window.__opened = [];
    window.__reports = [];
    window.uiwin = { openExternalUrl: async (u) => { window.__opened.push(u); return window.__openOk; } };
    window.ERR = { report: (code, o) => window.__reports.push([code, o.message]) };
  };
  const { window, document } = makePage({ html: '<!doctype html><html><body>' + html + '</body></html>', before, scripts: ['settings/purchase-info.js', 'cards/card-architecture-settings.js', 'cards/card-architecture.js'] });
  const P = window.K4PurchaseInfo;
  let answer = null;
  P.configure({ storage: null, backend: { publicPurchase: () => new Promise((r) => { answer = r; }) } });
  const arch = window.K4CardArchitecture;
  arch.configure({ settingsMarkup: (n) => (n === 0 ? '<section class="settings-section"><div data-provider-catalog-host></div></section>' : '') });
  const body = document.getElementById('body');
  arch.settingsPage(body);
  const rows = (box) => [...body.querySelectorAll('[data-purchase-' + box + '] .purchase-row')].map((r) => {
    const b = r.querySelector('.purchase-acts button');
    return [r.querySelector('.purchase-name').textContent.replace(/\?$/, ''), b.textContent, b.disabled, b.dataset.purchaseOpen || ''];
  });
  assert.equal(rows('cards').length, 2, 'the built-in point cards before the service answers');
  assert.ok(rows('cards').every(([, label, off]) => label === '去买' && !off));
  const help = body.querySelector('[data-purchase-cards] .k4-help').dataset.helpText;
  assert.match(help, /柳青禾的平台积分卡密。买到后登录，在下面「积分与充值」点「兑换卡密」。\n客服 QQ：800012345$/);
  const host = body.querySelector('[data-purchase-catalog] [data-provider-catalog-host]');
  assert.ok(host, 'the connections markup\'s catalogue moved into the purchase block');
  assert.equal(host.getAttribute('data-compact'), '1');
  await tick(0);
  // The service's answer: one card without an address, one with a user name in it, and a node.
  answer({ cards: [{ id: 'a', label: '通用积分', url: '' }, { id: 'b', label: 'Banana 积分', url: 'https://u:p@shop.example.com/x' }, { id: 'c', label: '季卡', url: 'https://shop.example.com/item?id=9' }], support: '客服 QQ：1', mjUrl: 'http://www.example.com/', comfyNode: { url: 'https://dl.example.com/k4_mapping.zip', note: '' } });
  await tick(0); await tick(0);
  assert.deepEqual(rows('cards'), [['通用积分', '还没上架', true, ''], ['Banana 积分', '还没上架', true, ''], ['季卡', '去买', false, 'https://shop.example.com/item?id=9']]);
  assert.equal(body.querySelector('[data-purchase-cards] button:disabled').title, '后台还没填链接');
  assert.deepEqual(rows('other'), [['Midjourney 订阅', '还没上架', true, ''], ['K4 映射节点', '下载', false, 'https://dl.example.com/k4_mapping.zip']]);
  const status = () => body.querySelector('.purchase-status').textContent;
  window.__openOk = false;
  body.querySelector('[data-purchase-open="https://shop.example.com/item?id=9"]').click();
  await tick(0); await tick(0);
  assert.equal(status(), '没能打开浏览器，请把这个地址复制到浏览器里：https://shop.example.com/item?id=9');
  assert.deepEqual(window.__reports, [['PURCHASE_LINK_OPEN_FAILED', '没能打开浏览器：https://shop.example.com/item?id=9']]);
  window.__openOk = true;
  body.querySelector('[data-purchase-other] [data-purchase-open]').click();
  await tick(0); await tick(0);
  assert.equal(status(), '已在浏览器里打开。');
  assert.deepEqual(window.__opened, ['https://shop.example.com/item?id=9', 'https://dl.example.com/k4_mapping.zip']);
});
