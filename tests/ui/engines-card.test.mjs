// The engines card and its two panels on the real main page (jsdom), with the engine commands
// answering in their real reply shapes: a stopped engine with every file present, a catalogue
// not read yet, clicks on the face, sampling by page, and the panels' buttons and cards.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages, runScript, readUi } from './lib/page.mjs';

afterEach(() => closeAllPages());
const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));
const T2 = ['matting-std', 'segment-schp-atr', 'segment-schp-lip', 'sam2-base-enc'];
const T3 = ['matting-hr', 'segment-sapiens', 'sam2-large-enc', 'sam3-text', 'matte-vitmatte'];
const catalog = (state) => ({ ok: true, root: '/m', models: Object.fromEntries([...T2, ...T3].map((k, i) => [k, { name: k, tier: T2.includes(k) ? 2 : 3, state, bytes: 1000 + i, download: { available: true } }])) });

async function page({ models = () => catalog('present'), environment = () => ({ ok: true, ready: true, state: 'ready', accel: { state: 'pending', available: true } }), extra = {}, before, skip } = {}) {
  const counts = { perf: 0 };
  const p = mainPage({
    handlers: {
      debug_log: () => true,
      engine_models: (a) => models(a), engine_environment: (a) => environment(a),
      perf_sample: () => { counts.perf += 1; return { ok: true, system: { memUsedMB: 4096, memTotalMB: 16384, cores: 8 }, gpu: { supported: false, reason: '没检测到 N 卡' }, process: { cpuPercent: 12 } }; },
      ...extra,
    },
    before,
    skip,
  });
  const { window } = p;
  const reports = [];
  const rep = window.ERR.report;
  window.ERR.report = (code, o) => { reports.push([code, o && o.message]); return rep.call(window.ERR, code, o); };
  await window.K4EngineStatus.refresh({});
  window.enginesCardReload();
  return { ...p, counts, reports, card: window.enginesCard, zone: window.document.getElementById('enginesZone') };
}
const headState = (doc, n) => doc.querySelector('.ec-th[data-tier="' + n + '"] .ec-th-state');

test('engine stopped with every file present: "装好了", the start banner, and no download button', async () => {
  const { document, card, zone } = await page();
  assert.equal(headState(document, 2).textContent, '装好了');
  assert.equal(headState(document, 3).textContent, '装好了');
  card.openZone('high', 'click');
  await tick(30);
  const banner = zone.querySelector('.ec-banner');
  assert.equal(banner.querySelector('.ec-banner-head').textContent, '装好了');
  assert.equal(banner.querySelector('.ec-banner-sub').textContent, '模型文件都在；引擎没起 —— 去「配置信息」启动');
  assert.equal(zone.querySelector('[data-ec-action="install"]'), null, 'a stopped engine is never presented as models to download');
  assert.match(document.querySelector('.ec-foot').textContent, /^引擎没启动 · 模型都在，不用下载$/);
});

test('catalogue not read yet and engine stopped: tier 2 says the engine is not up, in yellow', async () => {
  const { document } = await page({ models: () => ({ ok: false, error: '扫不动' }) });
  const st = headState(document, 2);
  assert.equal(st.textContent, '引擎没起');
  assert.ok(st.classList.contains('warn'));
  assert.equal(headState(document, 1).textContent, '已就绪');
});

test('a cross cell does nothing; the tier-3 matting cell opens "高性能" with the block open, outlined and scrolled to', async () => {
  const { window, document, card, zone } = await page();
  const cross = document.querySelector('.ec-row[data-cap="matte"] .ec-cell[data-tier="1"]');
  assert.ok(cross.classList.contains('none'));
  cross.click();
  assert.equal(card.isOpen(), false, 'nothing opened');
  const scrolls = [];
  window.HTMLElement.prototype.scrollTo = function (o) { scrolls.push([this.className, o && o.top]); };
  document.querySelector('.ec-row[data-cap="matting"] .ec-cell[data-tier="3"]').click();
  await tick(50);
  assert.equal(card.zoneId(), 'high');
  const block = zone.querySelector('[data-cap-block="matting"]');
  assert.ok(block.classList.contains('open') && block.classList.contains('highlight'));
  assert.equal(block.querySelector('.ec-cap-body').hidden, false);
  assert.equal(zone.querySelectorAll('.ec-cap.open').length, 1, 'one block open');
  // jsdom lays nothing out; the focus gives up after its frames without a height, so the
  // scroll is checked on a second click while the page is open, which scrolls the head up.
  zone.querySelector('[data-ec-cap="segment"]').click();
  assert.ok(scrolls.some(([cls]) => /ec-page/.test(cls)), 'the page scrolls to the opened block');
  assert.equal(zone.querySelectorAll('.ec-cap.open').length, 1, 'opening another closes the first');
});

test('sampling runs only on the configuration page', async () => {
  const { window, card, counts } = await page();
  // Through the card's route, as navigation opens it: the zone is shown and the card in front.
  const answer = await window.enginesRoute(window.dzIndexOfCard('engines'), { zone: 'config' });
  assert.equal(answer.engines, true);
  await tick(10);
  assert.equal(card.sampling(), true);
  const first = counts.perf;
  assert.ok(first >= 1, 'a sample at once');
  card.flipPage(1);
  assert.equal(card.sampling(), false, 'stopped on a tier page');
  card.flipPage(-1);
  await tick(10);
  assert.equal(card.sampling(), true, 'back on the configuration page');
  assert.ok(counts.perf > first, 'sampled again at once');
  window.closeZones();
  for (let i = 0; i < 100 && card.isOpen(); i++) await tick(50);
  assert.equal(card.sampling(), false, 'a zone the page closed samples nothing');
  assert.equal(card.isOpen(), false);
});

test('without a usable NVIDIA card neither "开启加速" nor "下次自动开" shows; a ready core with one shows both', async () => {
  for (const [available, shown] of [[false, false], [true, true]]) {
    const { card, zone } = await page({ environment: () => ({ ok: true, ready: true, state: 'ready', accel: { state: 'pending', available, reason: '只有核显' } }) });
    card.openZone('config', 'click');
    await tick(10);
    const row = zone.querySelector('[data-engine-env]');
    assert.equal(!!row.querySelector('[data-env-action="accel"]'), shown, 'accel button ' + available);
    assert.equal(!!row.querySelector('[data-env-auto]'), shown, 'auto box ' + available);
    closeAllPages();
  }
});

test('model actions: a cancelled download raises no card; an interrupted operation is reported once per token', async () => {
  let reply = { ok: false, cancelled: true, code: 'MODEL_CANCELLED', error: '已取消' };
  const { window, reports } = await page({ models: (a) => (a.action === 'catalog' ? catalog('missing') : reply) });
  await window.K4EngineModels.act('download', 'matting-std');
  assert.deepEqual(reports.filter((r) => r[0] === 'ENGINE_MODEL_FAILED'), []);
  reply = { ok: true, operation: { status: 'interrupted', token: 'op-1' } };
  await window.K4EngineModels.act('download', 'matting-std');
  await window.K4EngineModels.act('import', 'matting-std');
  assert.equal(reports.filter((r) => r[0] === 'ENGINE_MODEL_FAILED').length, 1, 'one card for the same token');
  reply = { ok: false, error: '磁盘满了', code: 'DISK_FULL' };
  await window.K4EngineModels.act('download', 'matting-std');
  assert.deepEqual(reports.filter((r) => r[0] === 'ENGINE_MODEL_FAILED').map((r) => r[1]), ['上次模型操作已中断，请重试；软件会先检查原模型和未完成的提交。', '磁盘满了']);
});

test('a progress line nobody clears is gone after 90 seconds', async () => {
  const long = [];
  let shift = 0;
  const { window, card, zone } = await page({
    before: (w) => {
      const st = w.setTimeout.bind(w);
      w.setTimeout = (fn, ms, ...a) => { if (ms === 90000) { long.push(fn); return 0; } return st(fn, ms, ...a); };
      const now = w.Date.now.bind(w.Date);
      w.Date.now = () => now() + shift;
    },
  });
  card.openZone('config', 'click');
  window.K4EngineEnvironment.progress('正在准备…');
  assert.equal(zone.querySelector('[data-env-progress]').textContent, '正在准备…');
  shift = 91000;
  long.forEach((fn) => fn());
  assert.equal(zone.querySelector('[data-env-progress]'), null);
  assert.equal(window.K4EngineEnvironment.state().progress, '');
});

// The environment row and the model list come with the page's rest: a configuration page opened
// before it has run is drawn again with them once it has, and an installation asked for meanwhile
// waits for the model transport instead of saying there is none.
test('opened before the page\'s rest ran, the configuration page gets its environment row once it has run, and an installation waits for it', async () => {
  const REST = ['engines/engine-environment-ui.js', 'engines/engine-models-ui.js'];
  const { window, card, zone } = await page({ skip: [...REST, 'kit/page-rest-ran.js'] });
  const toasts = [];
  window.UI.toast = (text) => { toasts.push(text); };
  assert.equal(window.K4LateScripts.restPending(), true);
  // Through the card's route, as navigation opens it.
  assert.equal((await window.enginesRoute(window.dzIndexOfCard('engines'), { zone: 'config' })).engines, true);
  assert.equal(card.isOpen(), true);
  assert.equal(zone.querySelector('[data-engine-env]'), null);
  const installing = window.enginesStartInstall(2);
  await tick();
  assert.deepEqual(toasts, [], 'the installation did not wait');
  for (const f of REST) runScript(window, readUi(f), f);
  window.K4LateScripts.restRan();
  assert.ok(zone.querySelector('[data-engine-env] [data-env-action]'), 'the open page has no environment row');
  assert.equal(await installing, false);
  assert.deepEqual(toasts, ['这一档没有可下载的模型 —— 缺少下载源，去配置页「模型文件」用「导入」']);
});
