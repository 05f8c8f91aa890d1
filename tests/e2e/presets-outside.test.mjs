// Presets from outside on the real main page served by k4-page-host, in Chromium with its
// real IndexedDB: files dropped into the user's preset and sound folders, the reviewed move
// from the previous generation's plug-in data with its report and rollback, preset and
// silhouette files chosen in the file picker and exports, and the cloud presets of a
// signed-in account against the online-service double.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync, rmSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { pageApiScript, buildDir } from './lib/page-host.mjs';
import { Fixture, fileFixture } from './lib/fixture.mjs';
import { startOnlineService } from './lib/online-doubles.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
const DEVICE = 'dev-e2e';
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==';

let browser;
const k4 = fileFixture({ skip, browser: true }, () => { ({ browser } = k4); });

// A host over a fresh HOME whose Documents folder is known; `k3` seeds the previous
// generation's plug-in data ({"presets": {name: record}, "forge_presets": {...}}).
async function hostWith({ k3 } = {}) {
  const own = new Fixture();
  const home = own.tempHome('k4-presets-');
  const docs = path.join(home.home, 'Documents');
  mkdirSync(docs, { recursive: true });
  const env = { ...home.env, XDG_DOCUMENTS_DIR: docs };
  const pluginData = path.join(env.XDG_CONFIG_HOME, 'Adobe/UXP/PluginsStorage/PHSP/26/External/com.lumivander.k3/PluginData');
  for (const [sub, files] of Object.entries(k3 || {})) {
    mkdirSync(path.join(pluginData, sub), { recursive: true });
    for (const [name, record] of Object.entries(files)) writeFileSync(path.join(pluginData, sub, name), typeof record === 'string' ? record : JSON.stringify(record));
  }
  const host = await own.startHost({ exe, env });
  const product = path.join(docs, '晴岚画匣K4');
  return {
    host, pluginData,
    presets: path.join(product, '预设'), sounds: path.join(product, '音效'), cache: env.XDG_CACHE_HOME,
    stop: () => own.stop(),
  };
}

// The page API, the seed of page storage and the seen-text log in a browser context.
async function withPageApi(ctx, host, seed = {}) {
  await ctx.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  await ctx.addInitScript({
    content: `(() => {
      const seed = ${JSON.stringify(seed)};
      if (!localStorage.getItem('__e2e_seeded')) {
        localStorage.setItem('__e2e_seeded', '1');
        for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
      }
      window.K4FirstRun = { isComplete: () => true };
      window.__seen = [];
      window.__codes = [];
      new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes) if (n.textContent) window.__seen.push(n.textContent); })
        .observe(document, { subtree: true, childList: true });
    })();`,
  });
  return ctx;
}

async function openMain(host, { seed = {}, context } = {}) {
  const ctx = context || await withPageApi(await browser.newContext({ viewport: { width: 1360, height: 1100 } }), host, seed);
  const page = await ctx.newPage();
  // On the clock from the start (real time): the folder polls and the account switch's pull
  // are jumped to where a test waits for them.
  page.k4Clock = await k4.installClock(page);
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  page.load = async () => {
    await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
    await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && window.PRESETS && PRESETS.mem.ready && window.K4UserFolders, null, { timeout: patience() });
    // The codes the error outlet was handed, whatever card it drew.
    await page.evaluate(() => { const report = ERR.report; ERR.report = function (code, extra) { window.__codes.push(code); return report.call(this, code, extra); }; });
  };
  await page.load();
  return page;
}
// The folders' next poll, now.
const nextPoll = async (page) => page.k4Clock.skipTimers(await page.evaluate(() => K4UserFolders.POLL_MS));
const seen = (page, text) => page.waitForFunction((t) => window.__seen.some((s) => s.includes(t)), text, { timeout: patience() });
const seenCount = (page, text) => page.evaluate((t) => window.__seen.filter((s) => s.includes(t)).length, text);
const dialogTitle = (page) => page.evaluate(() => { const t = document.querySelector('.pp-dialog-title'); return t ? t.textContent : null; });
const waitDialog = (page, title) => page.waitForFunction((t) => { const e = document.querySelector('.pp-dialog-title'); return e && e.textContent === t; }, title, { timeout: patience() });
const press = (page, label) => page.evaluate((l) => [...document.querySelectorAll('.pp-dialog-foot button')].find((b) => b.textContent === l).click(), label);
const pageErrors = (page) => page.k4Console.filter((l) => l.startsWith('pageerror'));

test('the user\'s folders: presets imported, updated in place and kept, refused files said once, sounds by name', { skip, timeout: testLimit() }, async () => {
  const h = await hostWith();
  try {
    const page = await openMain(h.host);
    // The folders exist once the first scan created them.
    await page.waitForFunction(() => K4UserFolders.state('presets').scannedAt > 0 && K4UserFolders.state('sounds').scannedAt > 0, null, { timeout: patience() });
    assert.ok(existsSync(h.presets) && existsSync(h.sounds));

    writeFileSync(path.join(h.presets, '两条.json'), JSON.stringify([{ kind: 'prompt', title: '夜景', content: 'night' }, { kind: 'prompt', title: '晨光', content: 'dawn' }]));
    // Picked up by the page's own polling, without being asked.
    await nextPoll(page);
    await seen(page, '预设文件夹：新增 2 条');
    const ids = await page.evaluate(() => PRESETS.presets().filter((p) => p.userFolderFile === '两条.json').map((p) => p.id).sort());
    assert.equal(ids.length, 2);
    assert.ok(ids.every((id) => id.startsWith('uf-')));

    writeFileSync(path.join(h.presets, '两条.json'), JSON.stringify([{ kind: 'prompt', title: '夜景', content: 'night, rain' }, { kind: 'prompt', title: '晨光', content: 'dawn' }]));
    await nextPoll(page);
    await page.waitForFunction(() => PRESETS.presets().some((p) => p.userFolderFile === '两条.json' && p.content === 'night, rain'), null, { timeout: patience() });
    assert.deepEqual(await page.evaluate(() => PRESETS.presets().filter((p) => p.userFolderFile === '两条.json').map((p) => p.id).sort()), ids);

    rmSync(path.join(h.presets, '两条.json'));
    await page.evaluate(() => K4UserFolders.scan('presets'));
    assert.deepEqual(await page.evaluate((list) => list.map((id) => !!PRESETS.presetById(id)), ids), [true, true], 'deleted files leave their presets');

    const refusal = '这是剪影素材包，请在预设卡里用「导入」';
    writeFileSync(path.join(h.presets, 'shapes.json'), JSON.stringify({ format: 'lumivander-silhouette', version: 2, assets: [] }));
    await nextPoll(page);
    await seen(page, refusal);
    await page.evaluate(() => K4UserFolders.scan('presets'));
    await page.evaluate(() => K4UserFolders.scan('presets'));
    assert.equal(await seenCount(page, '预设文件夹里「shapes.json」没导进来：' + refusal), 1);
    assert.deepEqual(await page.evaluate(() => K4UserFolders.state('presets').problems.map((p) => [p.name, p.error])), [['shapes.json', refusal]]);

    writeFileSync(path.join(h.sounds, 'a.mp3'), Buffer.from([0xff, 0xfb, 0x90, 0x00]));
    writeFileSync(path.join(h.sounds, 'a.wav'), Buffer.from('RIFF0000WAVE'));
    writeFileSync(path.join(h.sounds, '曼波.mp3'), Buffer.from([0xff, 0xfb, 0x90, 0x01]));
    await page.evaluate(() => K4UserFolders.scan('sounds'));
    const sounds = await page.evaluate(() => ({
      names: K4UserFolders.soundNames(), problems: K4UserFolders.state('sounds').problems.map((p) => p.name + '：' + p.error),
      own: K4ReturnAppearance.audioUrl('曼波'), builtIn: K4ReturnAppearance.audioUrl('嘻嘻嘻'),
    }));
    assert.deepEqual(sounds.names.slice().sort(), ['a', '曼波']);
    assert.deepEqual(sounds.problems, ['a.wav：跟「a.mp3」重名（去掉扩展名后一样），只用了前一个']);
    assert.match(sounds.own, /^blob:/, 'the user\'s sound takes the place of the built-in one of that name');
    assert.doesNotMatch(sounds.builtIn, /^blob:/);
    assert.deepEqual(pageErrors(page), []);
  } finally { await h.stop(); }
});

const K3_PRESETS = {
  'a.json': { id: 'k3-a', title: '美白', content: 'whiten', refImages: [{ name: '好图', imageBase64: PNG }, { name: '坏图', imageBase64: 'AAAA' }] },
  'b.json': { id: 'k3-b', title: '磨皮', content: 'smooth' },
};
const K3_FORGE = { 'f.json': { id: 'k3-f', title: '锻造', _forgeData: { prompt: 'forge words', steps: 20 } } };

test('the previous generation: asked once after start, moved with its report, a second move adds nothing, rollback blocked by an edit and then done', { skip, timeout: testLimit() }, async () => {
  const h = await hostWith({ k3: { presets: K3_PRESETS, forge_presets: K3_FORGE } });
  try {
    const page = await openMain(h.host);
    // Asked 1.2 s after the start.
    await page.k4Clock.skipTimers(1200);
    await waitDialog(page, '确认搬入 K3 预设');
    assert.match(await page.evaluate(() => document.querySelector('.pp-dialog-hint').textContent), /^扫描 2 个目录、3 个文件。\n预计新增 3 条，跳过重复或无法读取 0 条。\n其中 Forge 1 条会保留参数并标为“待验证”，验证前不能生成。/);
    const before = await page.evaluate(() => PRESETS.presets().map((p) => p.id).sort());
    await press(page, '确定');
    await seen(page, '搬完了：新增 3 条，跳过 0 条，待验证 1 条');
    await seen(page, '有 1 张参考图没搬过来');
    assert.equal(await page.evaluate(() => PRESETS.shouldAskK3()), false);

    // A second move finds everything there and keeps the first snapshot.
    const snapshot = await page.evaluate(async () => (await PRESETS.latestK3Migration()).snapshot.length);
    assert.equal(snapshot, before.length);
    await page.evaluate(() => { window.__again = PRESETUI.migrateFromK3(); });
    await waitDialog(page, '确认搬入 K3 预设');
    await press(page, '确定');
    await seen(page, '搬完了：新增 0 条，跳过 3 条');
    assert.equal(await page.evaluate(async () => (await PRESETS.latestK3Migration()).snapshot.length), snapshot);

    const rollback = async () => {
      await page.evaluate(() => { window.__report = PRESETUI.showMigrationReport(); });
      await waitDialog(page, 'K3 搬家报告');
      await page.evaluate(() => { const s = document.querySelector('.pp-dialog select'); s.value = 'rollback'; });
      await press(page, '确定');
      // The shared confirmation of the page's error stack.
      await page.waitForFunction(() => [...document.querySelectorAll('button[data-a="confirm"]')].some((b) => b.textContent === '恢复快照'), null, { timeout: patience() });
      await page.evaluate(() => [...document.querySelectorAll('button[data-a="confirm"]')].find((b) => b.textContent === '恢复快照').click());
      await page.evaluate(() => window.__report);
    };
    await rollback();
    await seen(page, '已经恢复到搬家前的预设');
    assert.deepEqual(await page.evaluate(() => PRESETS.presets().map((p) => p.id).sort()), before);

    // Moved again, then edited: the rollback is refused, the edit stays.
    await page.evaluate(() => { window.__again = PRESETUI.migrateFromK3(); });
    await waitDialog(page, '确认搬入 K3 预设');
    await press(page, '确定');
    await page.waitForFunction(() => window.__seen.filter((s) => s.includes('搬完了：新增 3 条')).length === 2, null, { timeout: patience() });
    await page.evaluate(() => { const p = PRESETS.presets().find((x) => x.title === '磨皮'); return PRESETS.savePreset(Object.assign({}, p, { content: 'edited after the move' })); });
    await rollback();
    assert.ok(await page.evaluate(() => window.__codes.includes('PRESET_MIGRATION_ROLLBACK_BLOCKED')));
    assert.equal(await page.evaluate(() => PRESETS.presets().find((x) => x.title === '磨皮').content), 'edited after the move');
    assert.deepEqual(pageErrors(page), []);
  } finally { await h.stop(); }
});

test('the previous generation: a cancelled question never comes back by itself; a quoted manual folder is read', { skip, timeout: testLimit() }, async () => {
  const h = await hostWith({ k3: { presets: K3_PRESETS } });
  try {
    const page = await openMain(h.host);
    // Asked 1.2 s after the start.
    await page.k4Clock.skipTimers(1200);
    await waitDialog(page, '确认搬入 K3 预设');
    await press(page, '取消');
    await page.waitForFunction(() => !PRESETS.shouldAskK3(), null, { timeout: patience() });
    await page.load();
    assert.equal(await page.evaluate(() => PRESETS.shouldAskK3()), false, 'the next start does not ask');

    await page.evaluate(() => { window.__manual = PRESETUI.askManualPath(); });
    await waitDialog(page, '选择 K3 预设文件夹');
    await page.fill('.pp-dialog input', '"' + path.join(h.pluginData, 'presets') + '"');
    await press(page, '确定');
    await waitDialog(page, '确认搬入 K3 预设');
    assert.ok((await page.evaluate(() => document.querySelector('.pp-dialog-hint').textContent)).startsWith(path.join(h.pluginData, 'presets') + '\n预计新增 2 条'));
    await press(page, '取消');
    assert.equal(await page.evaluate(() => window.__manual), null);
  } finally { await h.stop(); }
});

test('files: a silhouette pack and a preset file chosen together give one toast; export of an empty group is refused, of a group written', { skip, timeout: testLimit() }, async () => {
  const h = await hostWith();
  try {
    const page = await openMain(h.host);
    const dir = path.join(h.cache, 'picked');
    mkdirSync(dir, { recursive: true });
    const shape = { id: 'picked-1', name: '肩', x: 0.1, y: 0.1, w: 0.2, h: 0.2, display: 'data:image/png;base64,' + PNG, mask: 'data:image/png;base64,' + PNG };
    writeFileSync(path.join(dir, 'shapes.json'), JSON.stringify({ format: 'lumivander-silhouette', version: 2, assets: [shape] }));
    writeFileSync(path.join(dir, 'mine.json'), JSON.stringify({ format: 'lumivander-presets', version: 2, items: [{ title: '选来的甲', content: 'a' }, { title: '选来的乙', content: 'b' }] }));
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.evaluate(() => { PRESETUI.doImport(); })]);
    await chooser.setFiles([path.join(dir, 'shapes.json'), path.join(dir, 'mine.json')]);
    await seen(page, '新增 2 条预设，导入 1 个剪影素材');

    // An empty region of the silhouette, then everything.
    const empty = await page.evaluate(() => PRESETS.assets().find((a) => !a.hidden && PRESETS.listByCategory(a.id).length === 0).id);
    await page.evaluate((id) => { PRESETUI.state.selAsset = id; return PRESETUI.doExport(); }, empty);
    await seen(page, '这一组是空的，没东西可导');
    const n = await page.evaluate(() => { PRESETUI.state.selAsset = null; return PRESETS.listByCategory(null).length; });
    assert.equal(await page.evaluate(() => PRESETUI.doExport()), true);
    await seen(page, '已导出到：');
    const written = await page.evaluate(() => window.__seen.find((s) => s.startsWith('已导出到：')).slice('已导出到：'.length));
    assert.equal(path.basename(written), '全部预设_' + n + '条.json');
    assert.equal(path.basename(path.dirname(written)), 'exports');
    assert.equal(JSON.parse(readFileSync(written, 'utf8')).items.length, n);
    assert.deepEqual(pageErrors(page), []);
  } finally { await h.stop(); }
});

const hashOf = (page, title, content) => page.evaluate(([t, c]) => K3Migration.contentHash({ title: t, content: c }), [title, content]);

test('cloud presets: pulled after sign-in, said only when something changed or asked, sharing off, no library, an account switch', { skip, timeout: testLimit() }, async () => {
  const service = await k4.double(startOnlineService);
  const h = await hostWith();
  try {
    await service.control('accounts', { email: 'ana@k4.test', password: 'pw-ana', id: 'acc-ana' });
    await service.control('accounts', { email: 'bo@k4.test', password: 'pw-bo', id: 'acc-bo' });
    const record = { connectionsVersion: 1, provider: 'aji', backendUrl: service.base, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
    const page = await openMain(h.host, { seed: { 'lumivander.device-id.v1': DEVICE, ['lumivander.a-anonymous~d-' + DEVICE + '~p-default.k4.settings.v1']: record } });
    const library = [
      { id: 'lib-1', title: '云一', content: 'cloud one', version: 1, contentHash: await hashOf(page, '云一', 'cloud one') },
      { id: 'lib-2', title: '云二', content: 'cloud two', version: 1, contentHash: await hashOf(page, '云二', 'cloud two') },
    ];
    await service.control('routes', { routes: {
      'GET /v1/workflows/official-presets': { status: 200, json: { hash: 'off-1', items: [{ id: 'off-a', title: '官方甲', content: 'official a' }] } },
      'GET /v1/presets/library': { status: 200, json: { items: library, cursor: 'cur-1' } },
      'GET /v1/presets/library?since=cur-1': { status: 200, json: { items: [], cursor: 'cur-1' } },
    } });
    const signIn = async (email, password) => {
      const id = await page.evaluate(async () => (await K4Backend.captchaChallenge()).id);
      const answer = (await service.control('captchas'))[id];
      return page.evaluate(([e, p, i, a]) => K4Backend.login(e, p, i, a, false).then((s) => s.signedIn), [email, password, id, answer]);
    };
    assert.equal(await signIn('ana@k4.test', 'pw-ana'), true);
    // The pull waits 1.5 s after an account change.
    await page.k4Clock.skipTimers(1500);
    await seen(page, '云端预设：新增 3 条。你自己改过的提示词和自己存的预设都没动。');
    assert.deepEqual(await page.evaluate(() => ['cloud-off-a', 'cloudlib-lib-1', 'cloudlib-lib-2'].map((id) => !!PRESETS.presetById(id))), [true, true, true]);

    // Nothing new: an automatic sync says nothing, one asked for says so.
    assert.deepEqual(await page.evaluate(() => K4CloudPresets.sync({ manual: false })), { added: 0, updated: 0, keptYours: 0 });
    assert.equal(await seenCount(page, '云端预设都是最新的'), 0);
    await page.evaluate(() => K4CloudPresets.sync({ manual: true }));
    await seen(page, '云端预设都是最新的，没有要更新的。');

    // Kept yours and a deleted one that stays away, through a library that sends both again.
    await page.evaluate(async () => {
      await PRESETS.savePreset(Object.assign({}, PRESETS.presetById('cloudlib-lib-1'), { content: 'my own words' }));
      await PRESETS.deletePreset('cloudlib-lib-2');
    });
    const v2 = [
      { id: 'lib-1', title: '云一', content: 'cloud one v2', version: 2, contentHash: await hashOf(page, '云一', 'cloud one v2') },
      { id: 'lib-2', title: '云二', content: 'cloud two v2', version: 2, contentHash: await hashOf(page, '云二', 'cloud two v2') },
    ];
    await service.control('routes', { routes: { 'GET /v1/presets/library?since=cur-1': { status: 200, json: { items: v2, cursor: 'cur-2' } } } });
    assert.deepEqual(await page.evaluate(() => K4CloudPresets.sync({ manual: true })), { added: 0, updated: 0, keptYours: 1 });
    assert.deepEqual(await page.evaluate(() => [PRESETS.presetById('cloudlib-lib-1').content, !!PRESETS.presetById('cloudlib-lib-2')]), ['my own words', false]);

    // Forced back, withdrawn, and a moved-over preset of the previous generation claimed with
    // its " V2" dropped.
    await page.evaluate(() => PRESETS.savePreset({ id: 'k3-three', title: '云三 V2', k3OriginalTitle: '云三', content: 'three', source: 'k3', _isFactory: true, importedAt: '2024-01-01T00:00:00.000Z' }));
    const v3 = [
      Object.assign({}, v2[1], { force: true }),
      Object.assign({}, v2[0], { status: 'withdrawn' }),
      { id: 'lib-3', title: '云三', content: 'three', version: 1, contentHash: await hashOf(page, '云三', 'three') },
    ];
    await service.control('routes', { routes: { 'GET /v1/presets/library?since=cur-2': { status: 200, json: { items: v3, cursor: 'cur-3' } } } });
    await page.evaluate(() => K4CloudPresets.sync({ manual: false }));
    assert.deepEqual(await page.evaluate(() => {
      const [forced, withdrawn, claimed] = ['cloudlib-lib-2', 'cloudlib-lib-1', 'k3-three'].map((id) => PRESETS.presetById(id));
      return [forced && forced.content, withdrawn.cloudPresetId === undefined && !!withdrawn.cloudWithdrawnAt, claimed.title, claimed.cloudPresetId, claimed._isFactory === undefined || claimed._isFactory === false];
    }), ['cloud two v2', true, '云三', 'lib-3', true]);

    // The service refuses the library while sharing is off; a service without the library.
    await service.control('routes', { routes: { 'GET /v1/presets/library?since=cur-3': { status: 403, json: { code: 'CLOUD_PRESETS_NEED_ACTIVITY', message: 'sharing is off' } } } });
    await page.evaluate(() => { window.__codes.length = 0; return K4CloudPresets.sync({ manual: true }); });
    assert.deepEqual(await page.evaluate(() => window.__codes), ['CLOUD_PRESETS_NEED_ACTIVITY']);
    await seen(page, '需要先打开「把我算进正在陪你修图」');
    await service.control('routes', { routes: { 'GET /v1/presets/library?since=cur-3': { status: 404, json: { code: 'NOT_FOUND' } } } });
    await page.evaluate(() => { window.__codes.length = 0; return K4CloudPresets.sync({ manual: false }); });
    assert.deepEqual(await page.evaluate(() => window.__codes), []);

    // Another account: its own library, pulled on its own after the switch.
    await service.control('routes', { routes: { 'GET /v1/presets/library': { status: 200, json: { items: library.slice(0, 1), cursor: 'bo-1' } } } });
    await page.evaluate(() => K4Backend.logout());
    assert.equal(await signIn('bo@k4.test', 'pw-bo'), true);
    await page.waitForFunction(() => LUMIVANDER_STORAGE.namespaceId().startsWith('a-acc-bo'), null, { timeout: patience() });
    await page.k4Clock.skipTimers(1500);
    await page.waitForFunction(() => PRESETS.mem.ready && !!PRESETS.presetById('cloudlib-lib-1') && PRESETS.cloudLibraryCursor() === 'bo-1', null, { timeout: patience() });
    assert.equal(await page.evaluate(() => window.__codes.filter((c) => /^CLOUD_PRESETS/.test(c)).length), 0);
    assert.deepEqual(pageErrors(page), []);
  } finally { await h.stop(); await service.stop(); }
});

// Presets already in the account's database before the page's first start, written in the
// database's creation so they are there before the page opens it. `failDedupe` makes the
// page's write of the de-duplication report throw, as a full disk would.
const seedDatabase = (records, failDedupe) => `(() => {
  if (localStorage.getItem('__e2e_db_seeded')) return;
  localStorage.setItem('__e2e_db_seeded', '1');
  const req = indexedDB.open('lumivander.a-anonymous~d-${DEVICE}~p-default.presets', 1);
  req.onupgradeneeded = () => {
    const d = req.result;
    for (const s of ['assets', 'presets', 'meta']) d.createObjectStore(s);
    const t = req.transaction.objectStore('presets');
    for (const r of ${JSON.stringify(records)}) t.put(r, r.id);
  };
  req.onsuccess = () => req.result.close();
  if (${failDedupe ? 'true' : 'false'}) {
    const put = IDBObjectStore.prototype.put;
    IDBObjectStore.prototype.put = function (value, key) {
      if (key === 'presetDedup.v1') throw new DOMException('disk full', 'QuotaExceededError');
      return put.apply(this, arguments);
    };
  }
})();`;
const twins = [
  { id: 'twin-a', title: '祛斑', content: '去掉  斑点', kind: 'prompt', source: 'local', createdAt: '2024-01-01T00:00:00.000Z', updatedAt: '2024-01-01T00:00:00.000Z' },
  { id: 'twin-b', title: '祛斑', content: '去掉 斑点\n', kind: 'prompt', source: 'local', createdAt: '2024-02-01T00:00:00.000Z', updatedAt: '2024-02-01T00:00:00.000Z' },
];

test('de-duplication: runs once at the first start and not again; a failed write leaves everything as it was', { skip, timeout: testLimit() }, async () => {
  const h = await hostWith();
  try {
    const seed = { 'lumivander.device-id.v1': DEVICE };
    const ctx = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
    await ctx.addInitScript({ content: seedDatabase(twins, false) });
    const first = await openMain(h.host, { seed, context: await withPageApi(ctx, h.host, seed) });
    const twinsLeft = () => first.evaluate(() => PRESETS.presets().filter((p) => p.title === '祛斑').map((p) => p.id));
    assert.equal((await twinsLeft()).length, 1);
    assert.deepEqual(await first.evaluate(() => PRESETS.dedupeReport().items.map((i) => [i.keep, i.dropped])), [['祛斑', ['祛斑']]]);

    // Twins made after the first start stay twins at the next.
    await first.evaluate(() => PRESETS.savePreset({ id: 'later-twin', title: '祛斑', content: '去掉 斑点 ' }));
    await first.load();
    assert.equal((await twinsLeft()).length, 2);
    await ctx.close();

    const broken = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
    await broken.addInitScript({ content: seedDatabase(twins, true) });
    const failed = await openMain(h.host, { seed, context: await withPageApi(broken, h.host, seed) });
    assert.deepEqual(await failed.evaluate(() => PRESETS.presets().filter((p) => p.title === '祛斑').map((p) => p.id).sort()), ['twin-a', 'twin-b']);
    await seen(failed, '预设去重没写进去，原样保留');
    assert.equal(await failed.evaluate(() => PRESETS.dedupeReport()), null);
    await broken.close();
  } finally { await h.stop(); }
});
