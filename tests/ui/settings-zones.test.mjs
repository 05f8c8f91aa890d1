// The settings card's four zone pages on the real main page (jsdom): the connection page's
// folds and its one-open-at-a-time service blocks, the community panel's address test, the
// appearance and storage pages refusing to draw without a control, and the tab renderer.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages, tick } from './lib/page.mjs';
afterEach(closeAllPages);

const waitFor = async (fn, what) => { for (let i = 0; i < 200; i++) { const v = fn(); if (v) return v; await tick(10); } throw new Error('never: ' + what); };
function page() {
  const p = mainPage();
  const w = p.window;
  // jsdom lays nothing out; the arranger's focus only needs the call to exist.
  w.Element.prototype.scrollIntoView = function () {};
  const body = w.document.createElement('div');
  w.document.body.appendChild(body);
  return { ...p, w, body, A: w.K4CardArchitecture, $: (s) => body.querySelector(s), $$: (s) => [...body.querySelectorAll(s)] };
}

test('connection page: the account fold opens, blocks open one at a time and mount afresh', async () => {
  const p = page();
  const mounts = [];
  const disposed = [];
  p.w.K4CloudBackup = { open: (t, o) => { mounts.push('backup:' + o.section); p.w.document.createElement('b'); t.append('备份内容'); return () => disposed.push('backup'); } };
  p.w.K4AccountCenter = { mount: () => { throw new Error('没有网'); } };
  p.A.settings(p.body, 0);
  const panel = p.$('.settings-panel[data-settings-zone="0"]');
  assert.ok(panel);
  const account = p.$('section[data-sec-anchor="account"]');
  assert.ok(account.classList.contains('open'), 'the account fold is open by default');
  assert.equal(p.$('section[data-sec-anchor="own"] > .settings-fold-body').hidden, true);
  assert.equal(p.$$('[data-service-grid] > .service-block').length, 8);
  const head = (id) => p.$('.service-block-head[data-service-tab="' + id + '"]');
  const blockBody = (id) => p.$('#setsec-' + id + ' > .service-block-body');

  head('backup').click();
  assert.deepEqual(mounts, ['backup:backup']);
  assert.equal(blockBody('backup').hidden, false);
  assert.equal(p.body.dataset.serviceView, 'backup');
  // Expanding the community block collapses and unmounts the backup block.
  head('community').click();
  assert.deepEqual(disposed, ['backup']);
  assert.equal(blockBody('backup').hidden, true);
  assert.equal(blockBody('backup').textContent, '');
  assert.equal(head('backup').getAttribute('aria-expanded'), 'false');
  assert.equal(blockBody('community').hidden, false);
  // Without the back end's community route the panel says so and keeps its button off.
  assert.equal(blockBody('community').querySelector('[data-community-open]').disabled, true);
  head('backup').click();
  assert.deepEqual(mounts, ['backup:backup', 'backup:backup'], 'mounted again after collapsing');
  // A module that throws shows why inside its own block.
  head('billing').click();
  assert.equal(blockBody('billing').textContent, '这一块没打开：没有网');
});

test('a requested section naming a block expands it on the next frame', async () => {
  const p = page();
  let mounted = null;
  p.w.K4AccountCenter = { mount: (t, pg) => { mounted = pg; return null; } };
  p.body.dataset.requestedSection = 'billing';
  p.A.settings(p.body, 0);
  assert.equal(mounted, null, 'not in the same frame');
  await waitFor(() => mounted, 'the billing block');
  assert.equal(mounted, 'billing');
  assert.equal(p.$('.service-block-head[data-service-tab="billing"]').getAttribute('aria-expanded'), 'true');
});

test('community address test', () => {
  const { A } = page();
  const cases = [
    ['https://community.example.com/x', true], ['http://localhost:8080/', true], ['HTTP://LOCALHOST', true],
    ['  https://a.b  ', true], ['https://intranet/', false], ['https://a\tb.com', false], ['https:// a.com', false],
    ['ftp://a.com', false], ['https://', false], ['https://:80', false], ['https://a.com\u007f', false], ['', false], ['a.com', false],
  ];
  for (const [a, want] of cases) assert.equal(A.communityAddressOk(a), want, JSON.stringify(a));
});

test('community panel arms its button from the back end answer', async () => {
  const cases = [
    [{ url: 'https://c.example.com', title: '画友社区' }, false, '画友社区', '地址：https://c.example.com'],
    [{ url: 'https://intranet' }, true, '社区（暂未开放）', '后台配的社区地址看起来不完整（要 http:// 或 https:// 开头、带域名），已经先禁用这个按钮。'],
    [{ url: '' }, true, '社区（暂未开放）', '社区网页还没配置。等平台把地址填到后台，这里就会出现入口。'],
    [new Error('x'.repeat(80)), true, '社区（暂未开放）', '读社区地址失败：' + 'x'.repeat(60)],
  ];
  for (const [answer, disabled, label, note] of cases) {
    const p = page();
    // The client's own answer shape; the route itself is covered against the online-service double.
    const real = p.w.K4Backend;
    p.w.K4Backend = ({ ...real, publicCommunity: async () => { if (answer instanceof Error) throw answer; return answer; } });
    p.A.settings(p.body, 0);
    p.$('.service-block-head[data-service-tab="community"]').click();
    const n = p.$('[data-community-note]');
    await waitFor(() => n.textContent !== '正在读取社区地址…', 'the address answer');
    const b = p.$('[data-community-open]');
    assert.equal(n.textContent, note);
    assert.equal(b.disabled, disabled);
    assert.equal(b.textContent, label);
  }
});

test('appearance and storage pages throw on a lost control; the layout mounts once', async () => {
  const p = page();
  let layouts = 0;
  p.w.K4LayoutManager = { mount: () => { layouts += 1; return null; } };
  p.A.settings(p.body, 2);
  assert.equal(p.$$('[data-sec-anchor]').map((s) => s.dataset.secAnchor).join(), 'theme,display,interaction,layout');
  assert.ok(p.$('[data-sec-anchor="interaction"] [data-setting="collapseShortcut"]'));
  // jsdom has no IntersectionObserver: the layout section mounts at once, and once.
  assert.equal(layouts, 1);
  p.A.settings(p.body, 3);
  assert.equal(p.$$('[data-sec-anchor]').map((s) => s.dataset.secAnchor).join(), 'storage,account-backup,layout-restore,software-recovery,backup-preferences,privacy');
  assert.ok(p.$('[data-account-backup]'));
  assert.equal(p.$('[data-settings-reset]').textContent, '恢复默认设置');
  const real = p.w.legacySettingsMarkup;
  p.w.legacySettingsMarkup = (n) => real(n).replace('data-setting="blur"', 'data-setting="blurGone"');
  assert.throws(() => p.A.settings(p.body, 2), { message: '设置入口缺失：blur' });
});

test('settingsTab: pages by tab id, account centre pages, nothing for an unknown tab', () => {
  const p = page();
  const pages = [];
  p.w.K4AccountCenter = { mount: (t, pg) => { pages.push(pg); return () => pages.push('closed'); } };
  const off = p.A.settingsTab(p.body, 'credits', 'billing');
  assert.equal(p.body.dataset.settingsTab, 'credits');
  assert.equal(p.body.dataset.requestedSection, 'billing');
  off();
  assert.deepEqual(pages, ['billing', 'closed']);
  p.A.settingsTab(p.body, 'service');
  assert.equal(pages.at(-1), 'service');
  p.A.settingsTab(p.body, 'appear');
  assert.ok(p.$('.settings-panel[data-settings-zone="2"]'));
  assert.equal(p.body.dataset.settingsTab, 'appear');
  p.A.settingsTab(p.body, 'render');
  assert.equal(p.$$('[data-sec-anchor]').map((s) => s.dataset.secAnchor).join(), 'align,output,return,group,feather,sound');
  assert.ok(p.$('[data-sec-anchor="feather"] [data-setting="returnFeatherBlur"]'));
  assert.ok([...p.$$('[data-sec-anchor="group"] .settings-note, [data-sec-anchor="group"] .k4-help')].length >= 1);
  assert.equal(p.A.settingsTab(p.body, 'nothing'), null);
});

test('detail layer: a drawn page stays unless the move is animated; a workspace body gets page 0', async () => {
  const p = page();
  const w = p.w;
  w.fillSettingsDetail(true, 0);
  const first = await waitFor(() => w.settingsPanelForZone(0), 'page 0 in the detail layer');
  w.fillSettingsDetail(false, 0);
  assert.equal(w.settingsPanelForZone(0), first, 'not redrawn');
  w.fillSettingsDetail(false, 0, p.body);
  assert.ok(p.$('.settings-panel[data-settings-zone="0"]'));
  assert.equal(w.settingsPanelForZone(3), null);
});

test('RH import without a workflow id fails before any request, in the status line', async () => {
  const p = mainPage();
  const w = p.window;
  // Switched on as a build with RunningHub connected would ship.
  w.K4_RUNNINGHUB_OFF = false;
  w.Element.prototype.scrollIntoView = function () {};
  let calls = 0;
  w.K4Workflows = { importRunningHub: async () => { calls += 1; return {}; } };
  const body = w.document.createElement('div');
  w.document.body.appendChild(body);
  w.K4CardArchitecture.settings(body, 0);
  const btn = body.querySelector('[data-rh-import]');
  assert.equal(btn.disabled, false);
  btn.click();
  const status = body.querySelector('[data-account-status]');
  await waitFor(() => status.textContent.includes('先填写 RH 工作流编号'), 'the refusal');
  assert.equal(status.textContent, 'RH 导入失败：先填写 RH 工作流编号');
  assert.equal(calls, 0);
});

test('settings card: purchase rows, the notices panel under its section\'s title, the key-sync fold', async () => {
  const p = page();
  const w = p.w;
  w.Element.prototype.scrollIntoView = function () {};
  const opened = [];
  w.uiwin.openExternalUrl = async (u) => { opened.push(u); return false; };
  await w.navigateCard('settings', 0, { section: 'buy' });
  await tick(20);
  const zone = w.document.getElementById('settingsZone');
  const rows = [...zone.querySelectorAll('[data-purchase-cards] .purchase-row')];
  assert.equal(rows.length, w.K4PurchaseInfo.state().cards.length);
  assert.equal(rows[0].querySelector('.purchase-acts button').textContent, '去买');
  const node = [...zone.querySelectorAll('[data-purchase-other] .purchase-row')].find((r) => r.querySelector('.purchase-name').textContent.replace(/\?$/, '') === 'K4 映射节点');
  const off = node.querySelector('.purchase-acts button');
  assert.equal(off.disabled, true);
  assert.equal(off.textContent, '还没上架');
  assert.equal(off.title, '后台还没填链接');
  assert.ok(zone.querySelector('[data-purchase-catalog] [data-provider-catalog-host][data-compact="1"]'));
  // A browser that does not open: the address is given to copy.
  rows[0].querySelector('.purchase-acts button').click();
  const status = zone.querySelector('[data-sec-anchor="buy"] .sc-status');
  await waitFor(() => status.textContent, 'the open result');
  assert.equal(status.textContent, '没能打开浏览器，请把这个地址复制到浏览器里：' + w.K4PurchaseInfo.state().cards[0].url);
  const notices = zone.querySelector('[data-sec-anchor="notices"]');
  assert.equal(notices.id, 'setsec-notices');
  assert.equal(notices.querySelector('.settings-section-title').textContent, '公告与状态');
  assert.ok(notices.querySelector('.k4-ann-panel .k4-ann-pill'), 'the panel with its connection state');
  assert.equal(notices.querySelector('.k4-ann-title'), null, 'no second heading 「平台公告」');
  const fold = zone.querySelector('[data-sec-anchor="keysync"] details[data-keysync-fold]');
  assert.ok(fold.querySelector('summary').textContent.startsWith('换电脑时用：把 API Key 加密存到云端（点开设置）'));
  assert.ok(fold.querySelector('.module-slot'));
});

test('diagnostic extra lines and the feedback text: state words, the scale and screen lines, no key', async () => {
  const p = page();
  const w = p.w;
  w.settingsRuntime.ajiKey = 'sk-private-feedback-key-123456';
  w.__autoLogin = { ran: true, hadToken: true, trying: true, ok: false, err: 'x'.repeat(200) };
  const extra = w.K4DiagExtra();
  assert.equal(extra[0], '自动登录 没成功：' + 'x'.repeat(120));
  assert.ok(extra[1].startsWith('出图设置 渠道 aji · 协议 '), extra[1]);
  assert.ok(extra[1].endsWith(' · 工作流预设 无'), extra[1]);
  assert.equal(extra[2], '窗口状态 自由摆放 关 · 全窗口浮层 无');
  w.__autoLogin = { ran: true, hadToken: false };
  assert.equal(w.K4DiagExtra()[0], '自动登录 没记住过');
  const text = w.K4Feedback.diagnosticsText();
  const lines = text.split('\n');
  const sys = lines.findIndex((l) => l.startsWith('系统 '));
  assert.ok(lines[sys - 2].startsWith('界面缩放 '), text);
  assert.match(lines[sys - 1], /^屏幕 \d+×\d+ · 窗口 \d+×\d+ · 系统缩放 \d+%$/);
  assert.ok(lines.includes('自动登录 没记住过'));
  assert.ok(!text.includes('sk-private'));
});
