// The main page's hosts end to end: the real main page in Chromium on k4-page-host with its
// link bridge and the program's own plug-in, the image-service and ComfyUI doubles behind the
// relay. Modules whose scripts are not in the page yet are stand-ins injected before the page
// loads that record what `configure` gives them (the real ones are wrapped to record it too). The page clock is faked where time matters.
// The bridge port is fixed: run in a network of its own (scripts/with-test-env, as scripts/run-e2e does).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, pageApiScript } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { startImageDouble } from './lib/image-double.mjs';
import { startComfyServer } from './lib/online-doubles.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DEVICE = 'dev-main-hosts';
const KEY = 'sk-main-hosts-43';
let host, browser, svc, comfy, plugin, placedDir;
const open = new Set();

const k4 = fileFixture({ skip }, async () => {
  placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-placed-'));
  k4.defer(() => rmSync(placedDir, { recursive: true, force: true }));
  [host, browser, svc, comfy] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser(), k4.double(startImageDouble), k4.double(startComfyServer)]);
  k4.defer(async () => { for (const c of open) await c.close().catch(() => {}); });
});

// Stand-ins of the modules built elsewhere: each records the services it was configured with.
// Where the page ships the real module, its script replaces the stand-in and the record comes
// from a wrapper of the real one's configure instead, so the row is checked either way.
const STAND_INS = `(() => {
  window.__configured = {};
  const standIn = (name, extra) => {
    let value = Object.assign({ configure(s) { window.__configured[name] = s; } }, extra || {});
    Object.defineProperty(window, name, {
      configurable: true,
      get: () => value,
      set: (real) => {
        value = Object.create(real, { configure: { value(s) { window.__configured[name] = s; return real.configure(s); } } });
      },
    });
  };
  for (const name of ['K4ImageScopes', 'K4SeamReview', 'K4ReturnLab', 'K4EyeGaze', 'K4DLSS']) standIn(name);
  standIn('K4Midjourney', {
    TABS: [{ id: 'prompt', label: '写提示词', desc: '', group: '生成' }, { id: 'results', label: '这次的结果', desc: '', group: '生成' }, { id: 'window', label: 'Midjourney 窗口', desc: '', group: '连接' }],
    renderPage(body) { for (const t of this.TABS) { const s = document.createElement('section'); s.setAttribute('data-sec-anchor', t.id); s.textContent = t.label; body.appendChild(s); } },
    renderFace(node) { node.textContent = 'Midjourney'; },
  });
})();`;

async function openMain({ standIns = true, record = {}, seed = '' } = {}) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
  open.add(context);
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  const settings = { connectionsVersion: 1, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true, autoAlign: false, ...record };
  await context.addInitScript({
    content: `if (!sessionStorage.getItem('k4-seeded')) { sessionStorage.setItem('k4-seeded', '1');
      localStorage.setItem('lumivander.device-id.v1', ${JSON.stringify(DEVICE)});
      localStorage.setItem(${JSON.stringify('lumivander.a-anonymous~d-' + DEVICE + '~p-default.k4.settings.v1')}, ${JSON.stringify(JSON.stringify(settings))}); ${seed} }`,
  });
  if (standIns) await context.addInitScript({ content: STAND_INS });
  const page = await context.newPage();
  page.k4Clock = await k4.installClock(page);
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  return { context, page };
}
async function closeMain(m) { open.delete(m.context); await m.context.close(); }
// One booted page of each kind for the cases that only read what the boot left (the services
// each row was configured with, the faces, the mounted cards, a route answered) or leave the
// page as they found it (the manual overlay, opened and closed again): whichever of them runs
// first boots it, and each of them finds the page as its boot left it. A case that changes
// what another would read (the zones it opens, a plug-in it pairs, the settings it saves)
// boots its own.
const sharedMain = (kind) => k4.shared(kind, () => openMain(kind === 'bare' ? { standIns: false } : {}));

// The program's own plug-in over open documents; the double where its answers are scripted (a
// request it drops, a place without a layer id, a busy Photoshop) or its list of actions.
async function startPlugin(options, page) {
  if (plugin) await plugin.stop();
  plugin = options.script || options.announce ? k4.plugin({ maxCommands: 1000, deadline: 240, wait: 2000, placedDir, ...options }) : k4.uxpPlugin({ placedDir, docs: options.docs || [] });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  if (page) await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
}
const ANNOUNCE = [['ps.doc.info', '文档信息'], ['ps.regions.capture', '区域抓取'], ['ps.seam.apply', '接缝传回'], ['ps.layer.place', '贴回单张图片'], ['ps.layer.properties', '图层属性']];

// A promise of the page kept under a name, for the test to settle or inspect later.
const keep = (page, name, code) => page.evaluate(([n, c]) => {
  window.__kept = window.__kept || {};
  const rec = { state: 'pending', value: null, code: null };
  window.__kept[n] = rec;
  Promise.resolve().then(() => (0, eval)(c)).then((v) => { rec.state = 'resolved'; rec.value = v === undefined ? null : JSON.parse(JSON.stringify(v)); },
    (e) => { rec.state = 'rejected'; rec.value = String(e && e.message); rec.code = e && e.code ? String(e.code) : null; });
}, [name, code]);
const kept = (page, name) => page.evaluate((n) => window.__kept[n], name);
const settled = (page, name) => until(name + ' settles', async () => { const r = await kept(page, name); return r.state !== 'pending' ? r : null; }, 20000);

test('every row gets its services; without the modules not in the page yet the boot is still "ok"', { skip, timeout: testLimit() }, async () => {
  const m = await sharedMain('stand-ins');
  const got = await m.page.evaluate(() => Object.fromEntries(Object.entries(window.__configured).map(([k, v]) => [k, Object.keys(v).sort()])));
  assert.deepEqual(got, {
    K4ImageScopes: ['busy', 'capture', 'docInfo'],
    K4SeamReview: ['bridge'],
    K4ReturnLab: ['bridge', 'copy', 'error', 'scope'],
    K4EyeGaze: ['bridge', 'layerType'],
    K4DLSS: ['addTask', 'autoReturn', 'backend', 'bridge', 'confirm', 'images', 'layerType', 'namespace', 'persistTask', 'recordHistory', 'updateTask'],
    K4Midjourney: ['addTask', 'findTask', 'listTasks', 'nextId', 'openCard', 'openFolder', 'persist', 'placeholder', 'report', 'toast', 'transfer', 'updateTask'].sort(),
  });
  assert.equal(await m.page.evaluate(() => window.__configured.K4EyeGaze.layerType()), 'smartObject');
  // The page ships the real card now; its face (or the stand-in's) is drawn once configured.
  assert.match(await m.page.evaluate(() => document.querySelector('[data-mj-face]').textContent), /Midjourney/, 'the faces are drawn after configure');
  assert.deepEqual(m.page.k4Console.filter((l) => l.startsWith('pageerror')), []);

  const bare = await sharedMain('bare');
  assert.deepEqual(bare.page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  const mounted = await bare.page.evaluate(() => ({ history: typeof K4HistoryPrompts !== 'undefined', card: document.querySelector('[data-card="settings"] .bc-fields').dataset.quickCard }));
  assert.deepEqual(mounted, { history: true, card: 'settings' });
});

test('zone hosts: sections by id or old index, the feedback caret, a route just after a close-all, cards without their module', { skip, timeout: testLimit() }, async () => {
  const m = await openMain();
  const { page } = m;
  const shown = (id) => page.evaluate((z) => { const n = document.getElementById(z); return !!n && n.style.display !== 'none' && n.classList.contains('show') && document.getElementById('zones').classList.contains('show'); }, id);
  const current = () => page.evaluate(() => cards[cur].dataset.card);

  const fb = await page.evaluate(async () => { const r = await navigateCard('feedback', 0); await new Promise((ok) => requestAnimationFrame(() => ok())); return { feedback: r.feedback, tab: feedbackCard.currentTab(), caret: document.activeElement && document.activeElement.hasAttribute('data-fb-text') }; });
  assert.deepEqual(fb, { feedback: true, tab: 'write', caret: true });
  assert.equal(await shown('feedbackZone'), true);
  assert.equal(await current(), 'feedback');
  const images = await page.evaluate(async () => { document.activeElement.blur(); await navigateCard('feedback', 0, { section: 'images' }); return { tab: feedbackCard.currentTab(), caret: !!(document.activeElement && document.activeElement.hasAttribute('data-fb-text')) }; });
  assert.deepEqual(images, { tab: 'images', caret: false }, 'the caret only for the writing section');

  assert.equal(await page.evaluate(async () => { await navigateCard('community', 0); return communityCard.currentTab(); }), 'rank');
  assert.equal(await shown('communityZone'), true);
  assert.equal(await shown('feedbackZone'), false, 'one big zone at a time');

  const generation = [
    [0, {}, 'run'], [1, {}, 'refs'], [2, {}, 'results'], [3, {}, 'where'], [9, {}, 'run'],
    [0, { section: 'results' }, 'results'], [3, { section: 'refs' }, 'refs'], [2, { section: 'nonsense' }, 'results'],
  ];
  for (const [zone, options, tab] of generation) {
    const r = await page.evaluate(async ([z, o]) => { const a = await navigateCard('generation', z, o); return { generation: a.generation, tab: generationCard.currentTab(), card: cards[cur].dataset.card }; }, [zone, options]);
    assert.deepEqual(r, { generation: true, tab, card: 'generation' }, JSON.stringify([zone, options]));
  }
  assert.equal(await shown('generationZone'), true);
  const align = await page.evaluate(async () => { const a = await settingsRoute(cards.findIndex((c) => c.dataset.card === 'settings'), { section: 'generation:align' }); return { settings: a.settings, card: cards[cur].dataset.card, tab: generationCard.currentTab() }; });
  assert.deepEqual(align, { settings: false, card: 'generation', tab: 'where' });

  // A close-all is still finishing (360 ms) when the route comes: the zone stays.
  await page.evaluate(async () => { closeAll(); await navigateCard('community', 0); });
  await page.k4Clock.fastForward(1000);
  assert.equal(await shown('communityZone'), true, 'the close-all did not tear the new zone down');

  // Without its module (no agent zone in the page) the card still comes forward.
  const assistant = await page.evaluate(async () => {
    const zone = window.K4AgentZone;
    delete window.K4AgentZone;
    try { const a = await navigateCard('assistant', 0, { section: 'connection' }); return { flag: a.assistant, card: cards[cur].dataset.card }; } finally { window.K4AgentZone = zone; }
  });
  assert.deepEqual(assistant, { flag: false, card: 'assistant' });
  const mj = await page.evaluate(async () => { const a = await navigateCard('midjourney', 0, { section: 'results' }); return { flag: a.midjourney, card: cards[cur].dataset.card, tab: midjourneyCard.currentTab() }; });
  assert.deepEqual(mj, { flag: true, card: 'midjourney', tab: 'results' });
  await closeMain(m);

  // Without stand-ins the page's own card module answers the route.
  const bare = await sharedMain('bare');
  const r = await bare.page.evaluate(async () => { const a = await navigateCard('midjourney', 0); return { flag: a.midjourney, card: cards[cur].dataset.card }; });
  assert.deepEqual(r, { flag: true, card: 'midjourney' });
});

test('image scopes: one read at a time, a time-out that still holds the slot, no document, offline', { skip, timeout: testLimit() }, async () => {
  const m = await openMain();
  const { page } = m;
  await startPlugin({ announce: ANNOUNCE, script: { 'ps.doc.info': [{ drop: true }, { success: true, data: { hasDoc: false } }] } }, page);
  const scopes = (name, call) => keep(page, name, 'window.__configured.K4ImageScopes.' + call);
  await scopes('first', 'docInfo()');
  const dropped = await until('the plug-in took the read', () => plugin.events.find((e) => e.ev === 'dropped' && e.action === 'ps.doc.info'));
  await scopes('second', 'docInfo()');
  assert.deepEqual(await settled(page, 'second'), { state: 'rejected', value: '上一次读取还没回来，稍后自动重试', code: 'IMAGE_SCOPES_BUSY' });
  await page.k4Clock.fastForward(8000);
  assert.deepEqual(await settled(page, 'first'), { state: 'rejected', value: 'Photoshop 没有及时回应（可能开着对话框或正忙），好了会自动继续', code: 'IMAGE_SCOPES_TIMEOUT' });
  await scopes('third', 'docInfo()');
  assert.equal((await settled(page, 'third')).code, 'IMAGE_SCOPES_BUSY', 'the unanswered read still holds the slot');
  assert.equal(plugin.events.filter((e) => e.action === 'ps.doc.info').length, 1, 'nothing more was sent');
  // The plug-in answers at last: the slot is free and the next read goes out.
  await page.evaluate((id) => linkHandleResult({ requestId: id, action: 'ps.doc.info', success: true, data: { hasDoc: false } }), String(dropped.requestId));
  await scopes('capture', 'capture(256)');
  assert.deepEqual(await settled(page, 'capture'), { state: 'rejected', value: 'Photoshop 里没有打开的文档', code: 'NO_DOCUMENT' });
  assert.equal(await page.evaluate(() => linkRuntime.logs.filter((l) => /^已排队 ps\.doc\.info/.test(l.message)).length), 0, 'the polling reads are quiet');

  await plugin.stop();
  plugin = null;
  // The plug-in silent for the page's 12 s.
  await page.k4Clock.fastForward(12000);
  await page.waitForFunction(() => linkRuntime.connected === false, null, { timeout: patience() });
  const pending = await page.evaluate(() => Object.keys(linkRuntime.pending || {}).length);
  await scopes('offline', 'docInfo()');
  assert.deepEqual(await settled(page, 'offline'), { state: 'rejected', value: '联动插件没连上：在 PS 里重载插件，连上后自动继续', code: 'IMAGE_SCOPES_OFFLINE' });
  assert.equal(await page.evaluate(() => Object.keys(linkRuntime.pending || {}).length), pending, 'nothing queued while offline');
  await closeMain(m);
});

test('trace review: an unanswered apply times out with its own text and its request leaves the pending table', { skip, timeout: testLimit() }, async () => {
  const m = await openMain();
  const { page } = m;
  await startPlugin({ announce: ANNOUNCE, script: { 'ps.seam.apply': { drop: true } } }, page);
  await keep(page, 'apply', "window.__configured.K4SeamReview.bridge('ps.seam.apply', { docId: 1, items: [] }, 30000)");
  const dropped = await until('the plug-in took the apply', () => plugin.events.find((e) => e.ev === 'dropped' && e.action === 'ps.seam.apply'));
  // The plug-in may hold the command before the page has registered the request.
  await page.waitForFunction((id) => Object.prototype.hasOwnProperty.call(linkRuntime.pending, id), String(dropped.requestId), { timeout: patience() });
  await page.k4Clock.fastForward(30000);
  assert.deepEqual(await settled(page, 'apply'), { state: 'rejected', value: 'Photoshop 传回尚未确认，请先检查图层面板，不要连续重试', code: 'SEAM_REVIEW_TIMEOUT' });
  assert.equal(await page.evaluate((id) => Object.prototype.hasOwnProperty.call(linkRuntime.pending, id), String(dropped.requestId)), false);
  // The answer arriving late is dropped: nothing settles twice, the result is not applied.
  await page.evaluate((id) => linkHandleResult({ requestId: id, action: 'ps.seam.apply', success: true, data: { applied: 1 } }), String(dropped.requestId));
  assert.deepEqual(await kept(page, 'apply'), { state: 'rejected', value: 'Photoshop 传回尚未确认，请先检查图层面板，不要连续重试', code: 'SEAM_REVIEW_TIMEOUT' });
  assert.equal(await page.evaluate((id) => Object.prototype.hasOwnProperty.call(linkRuntime.pending, id), String(dropped.requestId)), false);
  await closeMain(m);
});

test('Midjourney into Photoshop: the picture covers the canvas undistorted; a missing layer id, no finished cell, a failure after two', { skip, timeout: testLimit() }, async () => {
  const m = await openMain();
  const { page } = m;
  const doc = { success: true, data: { hasDoc: true, id: 201, name: 'mj.psd', width: 2000, height: 2000 } };
  const failed = { success: false, error: { code: 'PS_BUSY', message: 'Photoshop 正忙' } };
  await startPlugin({ announce: ANNOUNCE, script: {
    'ps.doc.info': doc,
    'ps.layer.place': [{ success: true, data: { layerId: 71 } }, { success: true, data: {} }, { success: true, data: { layerId: 81 } }, { success: true, data: { layerId: 82 } }, failed],
    'ps.layer.properties': { success: true, data: {} },
  } }, page);
  const ids = await page.evaluate(async () => {
    const put = async (w, h) => { const c = document.createElement('canvas'); c.width = w; c.height = h; c.getContext('2d').fillRect(0, 0, w, h); return IMG.putFromCanvas(c); };
    return [await put(1000, 500), await put(1000, 500), await put(1000, 500), await put(1000, 500), await put(1000, 500)];
  });
  await keep(page, 'one', `window.__configured.K4Midjourney.transfer(${JSON.stringify(ids[0])}, '海边的猫')`);
  const one = await settled(page, 'one');
  assert.equal(one.state, 'resolved', one.value);
  assert.deepEqual({ layerId: one.value.layerId, width: one.value.width, height: one.value.height, rect: one.value.rect, overflow: one.value.overflow },
    { layerId: 71, width: 4000, height: 2000, rect: { left: -1000, top: 0, width: 4000, height: 2000, right: 3000, bottom: 2000 }, overflow: { image: '1000×500', placedAs: '4000×2000', outside: '左右各 1000 像素在画布外' } });
  // The double logs a result once the bridge has answered it, which can be after the page has it.
  const logged = (action) => until('the double logged ' + action, () => plugin.events.find((e) => e.ev === 'result' && e.action === action), 1000);
  const place = await logged('ps.layer.place');
  assert.deepEqual([place.params.targetDocId, place.params.strictTarget, place.params.layerType], [201, true, 'smartObject']);
  assert.deepEqual((await logged('ps.layer.properties')).params, { docId: 201, layerId: 71, name: 'Midjourney · 海边的猫' });

  await keep(page, 'no-id', `window.__configured.K4Midjourney.transfer(${JSON.stringify(ids[1])}, 'x')`);
  assert.deepEqual(await settled(page, 'no-id'), { state: 'rejected', value: 'Photoshop 没有返回新图层编号，去 PS 里看一眼再决定要不要重传', code: 'MJ_RETURN_FAILED' });

  const cards = () => page.evaluate(() => [...document.querySelectorAll('#errors .error-card')].map((c) => c.textContent));
  await page.evaluate((list) => {
    addTask({ id: 7001, taskId: 'mj-7001', kind: 'midjourney', status: 'running', prompt: '空的', shots: [{ status: 'running' }, { status: 'running' }], label: 'MJ' });
    addTask({ id: 7002, taskId: 'mj-7002', kind: 'midjourney', status: 'done', prompt: '海边', shots: list.map((imgId) => ({ imgId, done: true, status: 'done' })), label: 'MJ' });
  }, ids.slice(2));
  await page.evaluate(() => mjTransferTaskShots(taskById(7001), [0, 1]));
  await until('the empty run is refused', async () => (await cards()).some((t) => t.includes('这一单没有画好的图可以传')));
  await page.evaluate(() => mjTransferTaskShots(taskById(7002), [0, 1, 2]));
  await until('the third cell fails', async () => (await cards()).some((t) => t.includes('已经传好 2 张，下一张没传成：Photoshop 正忙')));
  assert.deepEqual(await page.evaluate(() => JSON.parse(JSON.stringify(taskById(7002).mjReturned))), { 0: 81, 1: 82 }, 'the two sent stay sent');
  assert.equal(await page.evaluate(() => taskById(7002)._mjSending), false);
  await closeMain(m);
});

test('an account switch with a relayed and a ComfyUI run in flight: both stop, no old card stays, the new account\'s prompt comes first', { skip, timeout: testLimit() }, async () => {
  await svc.reset();
  await svc.script({ stall: true });
  await comfy.control('switches', { hold: true });
  const B_NS = 'a-acc-b~d-' + DEVICE + '~p-default';
  const m = await openMain({
    record: { provider: 'other', otherConnection: 'custom', otherUrl: svc.base, otherProtocol: 'gemini', otherAuthMode: 'bearer', comfyUrl: comfy.base, qwenSource: 'local' },
    seed: `localStorage.setItem(${JSON.stringify('lumivander.' + B_NS + '.k4.ai.validation.temp.v1')}, JSON.stringify({ version: 1, savedAt: Date.now(), prompt: 'B 的提示词' }));`,
  });
  const { page } = m;
  await page.evaluate(async (key) => { settingsRuntime.otherKey = key; await settingsSave(); }, KEY);
  await page.reload();
  await page.waitForFunction((key) => document.documentElement.dataset.k4Boot === 'ok' && typeof aiRuntime !== 'undefined' && aiRuntime.apiKey === key, KEY, { timeout: patience() });
  await startPlugin({ docs: [{ id: 101, name: 'first.psd', width: 200, height: 150, pattern: 0, selection: { left: 10, top: 20, right: 74, bottom: 68 } }] }, page);

  // The relayed run: its request stalls at the image service.
  await page.evaluate(() => { aiRuntime.prompt = '把天空换成晚霞'; aiRuntime.batch = 1; aiRuntime.antiMode = 0; settingsSyncAiRuntime(); generationOpenZone(); });
  await page.dispatchEvent('#generationZone [data-generation-run]', 'click');
  const pressed = Date.now();
  await until('the relayed request is in flight', async () => (await svc.log()).requests.some((r) => r.kind === 'gemini'), 60000);
  // The ComfyUI run: the open-model mode on the local engine, held by the double.
  await page.evaluate(() => { K4QwenMode.setEnabled(true); settingsSyncAiRuntime(); aiRuntime.prompt = '海边的猫'; generationOpenZone(); });
  // The press gate takes two presses under 0.4 s apart as one: the second press comes at a
  // person's pace, counted from the first click's return.
  const gap = 450 - (Date.now() - pressed);
  if (gap > 0) await new Promise((r) => setTimeout(r, gap));
  await page.dispatchEvent('#generationZone [data-generation-run]', 'click');
  await until('the ComfyUI prompt is running', async () => (await comfy.control('requests')).some((r) => r.path === '/prompt' && r.method === 'POST'), 60000)
    .catch(async (e) => { throw new Error(e.message + '\n' + JSON.stringify(await page.evaluate(() => taskList.map((t) => [t.id, t.status, t.sub, t.error, t.provider]))) + '\n' + (await page.evaluate(() => aiRuntime.logs.slice(-12).map((l) => l.message))).join('\n') + '\n' + JSON.stringify((await comfy.control('requests')).map((r) => r.method + ' ' + r.path)) + '\n' + page.k4Console.slice(-15).join('\n')); });
  assert.equal(await page.evaluate(() => taskList.filter((t) => !['done', 'failed', 'cancelled'].includes(t.status)).length), 2);

  await page.evaluate((device) => {
    window.__switchOrder = [];
    const rebind = PRESETUI.rebindStorage;
    PRESETUI.rebindStorage = (...a) => { window.__switchOrder.push('presets:' + aiRuntime.prompt); return rebind(...a); };
    const restore = cacheRestoreTasks;
    cacheRestoreTasks = (...a) => { window.__switchOrder.push('task cards'); return restore(...a); };
    window.__oldCards = [...document.querySelectorAll('#tasks .task')];
    LUMIVANDER_STORAGE.setContext({ accountId: 'acc-b', deviceId: device, profileId: 'default' });
  }, DEVICE);
  await until('ComfyUI was told to stop', async () => (await comfy.control('requests')).some((r) => r.path === '/interrupt'), 20000);
  await until('the relayed request was dropped', async () => (await svc.log()).requests.some((r) => r.kind === 'gemini' && r.outcome === 'closed-by-client'), 20000);
  await page.waitForFunction(() => (window.__switchOrder || []).includes('task cards'), null, { timeout: patience() });
  const after = await page.evaluate(() => ({
    order: window.__switchOrder,
    stale: window.__oldCards.filter((c) => c.isConnected).length,
    prompt: aiRuntime.prompt,
  }));
  assert.equal(after.stale, 0, 'no card of the old account stays clickable');
  assert.deepEqual(after.order, ['presets:B 的提示词', 'task cards'], 'the new account\'s prompt is there before the presets rebind; the task cards come after');
  await comfy.control('switches', { hold: false });
  await comfy.control('release');
  await closeMain(m);
});

test('the error stack: the card in front is opaque, so nothing of the card behind shows through it', { skip, timeout: testLimit() }, async () => {
  const FRONT = '连不上 K4 服务器：这是前面这张卡';
  const BEHIND = '后面那张卡的说明文字很长很长很长很长很长很长很长很长很长很长很长很长很长很长';
  // The front card's region inside its rounded edge, once the stack has stopped moving; one
  // page with the front card alone, one with a card behind it.
  const frontShot = async (messages) => {
    const m = await openMain();
    const { page } = m;
    await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
    await page.evaluate(() => clearAllErrorCards());
    for (const [code, message] of messages) await page.evaluate(([c, t]) => ERR.report(c, { message: t }), [code, message]);
    const clip = await page.evaluate(async (t) => {
      const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
      let last = '';
      for (let i = 0; i < 20; i++) {
        await frame();
        const c = [...document.querySelectorAll('#errors .error-card.is-current')].find((n) => n.textContent.includes(t));
        if (!c) continue;
        const r = c.getBoundingClientRect();
        const now = JSON.stringify({ x: r.left + 14, y: r.top + 14, width: r.width - 28, height: r.height - 28 });
        if (now === last) return JSON.parse(now);
        last = now;
      }
      return null;
    }, FRONT);
    assert.ok(clip, 'the card is in front');
    const shot = await page.screenshot({ clip });
    const dims = await page.evaluate(() => [...document.querySelectorAll('#errors .error-card')].map((c) => [c.classList.contains('is-current'), Number(getComputedStyle(c, '::after').opacity)]));
    await closeMain(m);
    return { shot, dims };
  };
  const alone = await frontShot([['UI_ACTION_FAILED', FRONT]]);
  const stacked = await frontShot([['NO_DOCUMENT', BEHIND], ['UI_ACTION_FAILED', FRONT]]);
  assert.equal(stacked.dims.length, 2);
  if (!alone.shot.equals(stacked.shot)) {
    // Both pictures are kept, to be compared by eye: the difference is the message.
    const kept = path.join(buildDir, 'test-output', 'error-stack');
    mkdirSync(kept, { recursive: true });
    writeFileSync(path.join(kept, 'alone.png'), alone.shot);
    writeFileSync(path.join(kept, 'stacked.png'), stacked.shot);
    assert.fail('the front card looks different with a card behind it (both pictures in ' + kept + ')');
  }
  assert.deepEqual(stacked.dims.map(([front, o]) => (front ? o === 0 : o > 0)), [true, true], 'the card behind is darkened, the front one is not');
});

test('the settings face: "自由摆放" moves the settings page\'s switch, and shows the real mode when leaving fails', { skip, timeout: testLimit() }, async () => {
  await host.invoke('free_mode_set', { enabled: false });
  const m = await openMain();
  const { page } = m;
  await page.evaluate(() => navigateCard('settings', 0, { section: 'interaction' }));
  await page.waitForSelector('#settingsZone [data-setting="freeMode"]', { state: 'attached', timeout: patience() });
  const state = () => page.evaluate(() => {
    const tag = document.querySelector('[data-card="settings"] [data-tag="free"]');
    return { active: K4FreeMode.isActive(), page: document.querySelector('#settingsZone [data-setting="freeMode"]').checked, face: tag.querySelector('input').checked, on: tag.classList.contains('on') };
  });
  const toggle = (on) => page.evaluate((v) => { const box = document.querySelector('[data-card="settings"] [data-tag="free"] input'); box.checked = v; box.dispatchEvent(new Event('change', { bubbles: true })); }, on);
  await toggle(true);
  await page.waitForFunction(() => K4FreeMode.isActive() === true, null, { timeout: patience() });
  assert.deepEqual(await state(), { active: true, page: true, face: true, on: true });
  // The window refuses to go back: the face keeps showing free placement.
  await m.context.route('**/ipc/free_mode_set*', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: '窗口没切回来' }) }));
  await toggle(false);
  await until('the refusal is reported', () => page.evaluate(() => document.getElementById('errors').textContent.includes('卡片布局没能应用')), 20000);
  assert.deepEqual(await state(), { active: true, page: true, face: true, on: true });
  await m.context.unroute('**/ipc/free_mode_set*');
  await page.evaluate(() => K4FreeMode.set(false));
  await closeMain(m);
  await host.invoke('free_mode_set', { enabled: false });
});

test('the manual overlay makes the main window take input until it is closed', { skip, timeout: testLimit() }, async () => {
  const m = await sharedMain('stand-ins');
  const { page } = m;
  const all = () => page.evaluate(() => { const s = window.__uiHitShape(); return s && s.all === true; });
  await page.mouse.move(1300, 1050);
  await page.evaluate(() => K4Manual.open('start'));
  assert.equal(await all(), true);
  assert.equal(await page.evaluate(() => document.querySelector('.k4-manual-overlay .k4-manual-title').textContent), '第一次打开软件');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => !!document.querySelector('.k4-manual-overlay')), true);
  await page.click('.k4-manual-close');
  assert.equal(await page.evaluate(() => !!document.querySelector('.k4-manual-overlay')), false);
  assert.equal(await all(), false, 'the window still takes all input after the manual closed');
});

// The topics are a list to read down: each starts at the list's left edge (the page's buttons
// centre their label, and the list stood centred in its column), and the topic Tab reaches from
// the search box shows its focus ring whole inside the scrolling list.
test('the manual\'s topics read as a list: each starts at the left, and the one reached by Tab shows its whole focus ring', { skip, timeout: testLimit() }, async () => {
  const m = await sharedMain('stand-ins');
  const { page } = m;
  await page.evaluate(() => K4Manual.open('start'));
  try {
    const starts = await page.evaluate(() => [...document.querySelectorAll('.k4-manual-overlay .k4-manual-item')].map((b) => {
      const range = document.createRange();
      range.selectNodeContents(b);
      return [b.textContent, Math.round(range.getClientRects()[0].left - b.getBoundingClientRect().left)];
    }));
    assert.ok(starts.length > 10, JSON.stringify(starts));
    assert.deepEqual([...new Set(starts.map(([, x]) => x))].length, 1, 'topics start at different places: ' + JSON.stringify(starts));
    await page.focus('.k4-manual-overlay .k4-manual-query');
    await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => {
      const el = document.activeElement;
      const dir = el.closest('.k4-manual-dir');
      const cs = getComputedStyle(el);
      const out = parseFloat(cs.outlineOffset) + parseFloat(cs.outlineWidth);
      const r = el.getBoundingClientRect(), d = dir.getBoundingClientRect();
      const left = d.left + dir.clientLeft, top = d.top + dir.clientTop;
      return { topic: el.textContent, drawn: cs.outlineStyle !== 'none', inside: r.left - out >= left - 0.5 && r.right + out <= left + dir.clientWidth + 0.5 && r.top - out >= top - 0.5 };
    });
    assert.deepEqual(ring, { topic: '第一次打开软件', drawn: true, inside: true });
  } finally {
    await page.click('.k4-manual-close');
  }
});
