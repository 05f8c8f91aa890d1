// The composition root on the real main page: the modules the page loads are configured with
// the main script's services, and their calls land where the main script keeps them.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages, tick } from './lib/page.mjs';

afterEach(closeAllPages);

// Warnings that only a broken seam writes: a wiring that threw, a boot step that failed, a
// binding read before its declaration ran, a global called under a name nothing defines.
const SEAM = /没接上|失败|before initialization|is not defined|is not a function/;

test('the boot leaves no seam warning, and the layout and background stores have loaded', async () => {
  const { window, logs, pageErrors } = mainPage({ handlers: { debug_log: () => true } });
  // The loads are IndexedDB round trips; a loaded machine makes them slow, not absent.
  for (let i = 0; i < 200 && !(window.K4LayoutManager.isReady() && window.BG.isReady()); i++) await tick(10);
  assert.deepEqual(pageErrors.map(String), []);
  const seams = logs.filter((l) => (l.level === 'warn' || l.level === 'error') && SEAM.test(l.text)).map((l) => l.text);
  assert.deepEqual(seams, []);
  assert.equal(window.K4LayoutManager.isReady(), true, 'configure started the layout load');
  assert.equal(window.BG.isReady(), true, 'the boot ran the first background load');
  assert.equal(window.document.querySelectorAll('#errors .error-card').length, 0);
});

test('the layout manager rearranges the real cards, keeps settings, and reads the front card and appearance', async () => {
  const { window } = mainPage();
  const LM = window.K4LayoutManager;
  await LM.init();
  const layout = LM.current();
  const ids = layout.cards.map((c) => c.id);
  // Settings moved to the front and marked hidden, projects and the current card hidden:
  // settings stays visible and, as the first visible card, comes to the front.
  const order = ['settings', ...ids.filter((id) => id !== 'settings')];
  const hiddenBefore = new Set(layout.cards.filter((c) => c.hidden).map((c) => c.id));
  const cards = order.map((id) => ({ id, name: id, hidden: hiddenBefore.has(id) || ['projects', 'settings', 'generation'].includes(id) }));
  assert.equal(window.layoutActiveId(), 'generation');
  await LM.apply(Object.assign({}, layout, { cards, active: 'presets' }));
  const cardIds = [...window.document.querySelectorAll('#stack > .block-card')].map((c) => c.dataset.card);
  const shown = window.layoutVisibleIndices().map((i) => cardIds[i]);
  assert.equal(shown.slice(0, 2).join(','), 'settings,presets');
  for (const id of ['projects', 'generation', 'debug']) assert.ok(!shown.includes(id), id + ' is hidden');
  assert.equal(window.layoutActiveId(), 'settings');
  const captured = await LM.capture();
  assert.equal(captured.active, 'settings', 'capture reads the front card from the page');
  assert.equal(captured.cards.find((c) => c.id === 'settings').hidden, false);
  assert.deepEqual(Object.keys(captured.appearance).sort(), ['blur', 'opacity', 'themeAccent', 'themeCardBg', 'themeNoTint', 'themeText']);
});

test('the layout manager opens the layout section of the settings card and reports through ERR', async () => {
  const { window, document, logs } = mainPage();
  await window.K4LayoutManager.init();
  const opened = [];
  window.K4CardRoutes.open = (...args) => { opened.push(args); return Promise.resolve({ cancelled: false }); };
  await window.K4LayoutManager.open();
  assert.deepEqual(JSON.parse(JSON.stringify(opened)), [['settings', 2, { section: 'layout' }]]);
  await assert.rejects(window.K4LayoutManager.undo(), /没有可恢复的布局/);
  // A failed user action of the architecture's pages lands on the stack as LAYOUT_FAILED.
  window.K4CardArchitecture.retain(document.getElementById('dcBody'), () => { throw new Error('清理出错'); });
  window.K4CardArchitecture.reset(document.getElementById('dcBody'));
  await tick(20);
  assert.ok(logs.some((l) => l.text.includes('清理出错') && l.text.includes('(LAYOUT_FAILED)')), logs.map((l) => l.text).join('\n'));
  assert.equal(document.querySelectorAll('#errors .error-card').length, 1);
});

test('the card architecture navigates through navigateCard and fills the debug log page from the link log', async () => {
  const { window, document } = mainPage();
  const calls = [];
  window.navigateCard = (...args) => { calls.push(args); return Promise.resolve({ cancelled: false }); };
  const face = document.createElement('div');
  document.body.appendChild(face);
  window.K4CardArchitecture.cardFace(face, 'projects', [['package', '项目管理', '照片', 'projects'], ['scroll', '拍摄日程', '提醒', 'schedule']]);
  face.querySelectorAll('.card-category')[1].click();
  await tick(0);
  assert.deepEqual(calls.map((c) => c.slice(0, 2)), [['projects', 1]]);

  window.linkLog('第一条链路记录', 'info');
  const body = document.getElementById('dcBody');
  window.K4CardArchitecture.debug(body, 2);
  const rows = [...body.querySelectorAll('[data-log-list] .link-log-row')].map((r) => r.querySelector('.link-log-msg').textContent);
  assert.ok(rows.includes('第一条链路记录'), rows.join(' | '));
});

test('error cards take their background from BG, and an account switch rebinds the background store', async () => {
  const { window, document } = mainPage();
  window.ERR.report('NO_DOCUMENT', { message: '没有文档' });
  const card = document.querySelector('#errors .error-card');
  assert.equal(card.dataset.severity, 'L2');
  assert.equal(card.style.getPropertyValue('--card-bg-image'), window.BG.errorDefault('L2'));
  assert.equal(card.style.getPropertyValue('--glow-hsl'), '142 69% 58%');
  let rebinds = 0;
  window.BG.rebindStorage = () => { rebinds += 1; return Promise.resolve(0); };
  window.dispatchEvent(new window.CustomEvent('lumivander:storage-context', { detail: {} }));
  assert.equal(rebinds, 1);
});

test('the settings vault loads with the page, in its place between the background manager and the controls', () => {
  const { window, srcs } = mainPage();
  const at = (name) => srcs.indexOf(name);
  const chain = ['kit/image-store.js', 'layout/bg-manager.js', 'settings/settings-vault.js', 'kit/ui-select.js', 'kit/focus-scope.js', 'layout/layout-core.js', 'layout/layout-manager.js', 'ui-main.js'];
  for (let i = 1; i < chain.length; i++) assert.ok(at(chain[i - 1]) >= 0 && at(chain[i - 1]) < at(chain[i]), chain[i - 1] + ' before ' + chain[i]);
  assert.equal(typeof window.K4SettingsVault.create, 'function');
  assert.ok(Object.isFrozen(window.K4SettingsVault));
});

test('the boot tail builds the card faces through the card hosts, and a face that throws stops only itself', async () => {
  const calls = [];
  const { window, logs } = mainPage({
    before: (w) => {
      // The settings face is the page's own; it breaks where it writes its footer.
      const foot = w.document.querySelector('[data-settings-foot]');
      Object.defineProperty(foot, 'textContent', { configurable: true, set() { calls.push('settings'); throw new Error('设置卡面坏了'); } });
    },
  });
  await tick(10);
  // The main pile's first layout, once every part has run, refreshes the settings face again.
  assert.deepEqual(calls, ['settings', 'settings']);
  // The generation face is the page's own, drawn once the whole script has run.
  assert.equal(window.document.querySelectorAll('.block-card[data-card="generation"] [data-generation-fields] .gcf-face').length, 1, 'one generation face');
  // The records face is the page's own records host: the boot mounted one card and loaded it.
  assert.ok(window.recordsCard, 'the boot mounted no records card');
  assert.equal(window.recordsCardMount(), window.recordsCard, 'the host mounts one card');
  // The engines face is built by the page's own engines host, once, inside the card.
  const face = window.document.querySelectorAll('.block-card[data-card="engines"] [data-engines-fields] .ec-face');
  assert.equal(face.length, 1, 'one engines face');
  assert.equal(window.enginesCardMount(), window.enginesCard, 'the host mounts one card');
  assert.ok(logs.some((l) => l.level === 'warn' && l.text === '[卡面] 快捷卡渲染失败：设置卡面坏了'));
  assert.ok(logs.some((l) => l.text.includes('(LAYOUT_FAILED)')));
  assert.equal(window.ERR.bootOk, true);
});
