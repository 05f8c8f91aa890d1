// The navigation shell (the page's inline script) on a jsdom main page with the core state:
// history with its cap, scroll restored on back, categories, the back button, and the account
// switch; plus the workspace placement beside the current card.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, tick, readUi } from './lib/page.mjs';
import { kitPage, setRect } from './lib/kit-page.mjs';

afterEach(closeAllPages);

function inlineShell() {
  const html = readUi('ui.html');
  const m = /<script data-k4-inline="navigation-shell">([\s\S]*?)<\/script>/.exec(html);
  assert.ok(m, 'ui.html carries the navigation shell inline');
  return m[1];
}

// navigateCard as the card system runs it: begin, change the card, build the page, commit.
const NAVIGATE = `
function navigateCard(id, zone, options) {
  const tx = K4NavigationShell.begin(id, zone, options);
  cur = cards.findIndex((c) => c.getAttribute('data-card') === id);
  zoneSel = Number(zone) || 0;
  detailEl.classList.add('show');
  detailEl.querySelector('.dc-scroll').scrollTop = 0;
  window.__navs = (window.__navs || 0) + 1;
  return Promise.resolve().then(() => { K4NavigationShell.commit(tx, false); return { body: document.getElementById('dcBody'), cancelled: false }; });
}
function closeAll() { detailEl.classList.remove('show'); }
`;

// The skeleton's detail navigation and primary bar, added before the shell binds them.
const SKELETON_NAV = `
(function () {
  const bar = document.createElement('nav');
  bar.className = 'k4-detail-nav';
  bar.innerHTML = '<button data-k4-nav-back disabled></button><span data-k4-nav-crumb></span><button data-k4-nav-expand hidden></button><button data-k4-nav-close></button>';
  document.getElementById('detail').prepend(bar);
  document.getElementById('k4PrimaryNav').innerHTML = ['generation', 'settings', 'records', 'tools'].map((c) => '<button data-k4-primary="' + c + '"></button>').join('');
})();
`;
function navPage({ workspaces = false } = {}) {
  return kitPage({ extra: workspaces ? ['layout/workspaces.js'] : [], tail: NAVIGATE + SKELETON_NAV + inlineShell() + '\nwindow.__eval = (c) => eval(c);' });
}
const inPage = (window, code) => window.__eval(code);
const scrollBox = (d) => d.querySelector('#detail .dc-scroll');
const frame = () => tick(30);

test('settings, then records, then back twice: settings and then the first page, each with its scroll', async () => {
  const { window, document } = navPage();
  const S = window.K4NavigationShell;
  await window.navigateCard('generation', 0);
  scrollBox(document).scrollTop = 120;
  scrollBox(document).dispatchEvent(new window.Event('scroll'));
  await window.navigateCard('settings', 1, { navigationCategory: 'settings' });
  await frame();
  scrollBox(document).scrollTop = 300;
  scrollBox(document).dispatchEvent(new window.Event('scroll'));
  await window.navigateCard('history', 0);
  await frame();
  assert.equal(S.state().category, 'records');
  const back = document.querySelector('[data-k4-nav-back]');
  assert.equal(back.disabled, false);
  assert.equal(back.getAttribute('aria-label'), '返回 设置中心');
  assert.equal(await S.back(), true);
  assert.equal(inPage(window, 'cardIdAt(cur)'), 'settings');
  assert.equal(inPage(window, 'zoneSel'), 1);
  assert.equal(scrollBox(document).scrollTop, 300);
  await frame();
  assert.equal(await S.back(), true);
  assert.equal(inPage(window, 'cardIdAt(cur)'), 'generation');
  assert.equal(scrollBox(document).scrollTop, 120);
  await frame();
  assert.equal(document.querySelector('[data-k4-primary="generation"]').getAttribute('aria-current'), 'page');
});

test('two identical navigations add one entry; the 41st entry drops the oldest', async () => {
  const { window } = navPage();
  const S = window.K4NavigationShell;
  await window.navigateCard('generation', 0);
  await window.navigateCard('settings', 0);
  const n = S.state().historyLength;
  await window.navigateCard('settings', 0);
  assert.equal(S.state().historyLength, n, 'the repeat adds nothing');
  for (let i = 0; i < 45; i++) await window.navigateCard(i % 2 ? 'settings' : 'debug', i % 3);
  assert.equal(S.state().historyLength, 40);
});

test('an account switch empties the history and disables the back button', async () => {
  const { window, document } = navPage();
  await window.navigateCard('generation', 0);
  await window.navigateCard('settings', 0);
  await frame();
  assert.equal(document.querySelector('[data-k4-nav-back]').disabled, false);
  window.dispatchEvent(new window.CustomEvent('lumivander:storage-context'));
  await frame();
  assert.equal(window.K4NavigationShell.state().historyLength, 0);
  assert.equal(document.querySelector('[data-k4-nav-back]').disabled, true);
  assert.equal(document.querySelector('[data-k4-nav-back]').getAttribute('aria-label'), '返回原入口');
});

test('a back step overtaken by another navigation returns false and keeps its target', async () => {
  const { window } = navPage();
  const S = window.K4NavigationShell;
  await window.navigateCard('generation', 0);
  await window.navigateCard('settings', 0);
  inPage(window, `const realNav = navigateCard; navigateCard = function (id, zone, o) { const p = realNav(id, zone, o); K4NavigationShell.begin('debug', 0, {}); return p; };`);
  assert.equal(await S.back(), false);
  assert.ok(S.state().historyLength >= 1);
});

test('Escape: with an empty history the shell leaves it to the page; with history it goes back', async () => {
  const { window, document } = navPage();
  const S = window.K4NavigationShell;
  document.getElementById('detail').classList.add('show');
  const e1 = new window.KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
  assert.equal(S.backOnEscape(e1), false);
  assert.equal(e1.defaultPrevented, false);
  await window.navigateCard('generation', 0);
  await window.navigateCard('settings', 0);
  const e2 = new window.KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
  assert.equal(S.backOnEscape(e2), true);
  assert.equal(e2.defaultPrevented, true);
  await tick(5);
  assert.equal(inPage(window, 'cardIdAt(cur)'), 'generation');
  assert.ok(document);
});

test('a workspace opened with the card near the right edge and 420 px free on the left goes left of the card', async () => {
  const { window, document } = navPage({ workspaces: true });
  Object.defineProperty(window, 'innerWidth', { configurable: true, value: 1360 });
  Object.defineProperty(window, 'innerHeight', { configurable: true, value: 1100 });
  const h = await window.K4Workspaces.open('network', '网络体检', '', () => {});
  assert.ok(h);
  const card = document.querySelector('[data-card="debug"]');
  setRect(card, 1000, 100, 300, 400);
  window.K4NavigationShell.refresh();
  await frame();
  const detail = document.getElementById('detail');
  assert.ok(detail.classList.contains('workspace-host'));
  assert.equal(detail.style.getPropertyValue('--workspace-width'), '640px');
  assert.equal(detail.style.getPropertyValue('--workspace-left'), String(1000 - 640 - 24) + 'px');
  assert.equal(document.querySelector('[data-k4-nav-crumb]').textContent, '网络体检');
  h.close();
  await frame();
  assert.equal(detail.classList.contains('workspace-host'), false);
  assert.equal(detail.style.getPropertyValue('--workspace-width'), '');
});
