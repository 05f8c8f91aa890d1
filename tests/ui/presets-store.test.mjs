// The preset store on fake-indexeddb: records, search and order, trash and batch edits,
// references and file formats, the account guard, whole-transaction writes, and start-up.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { IDBObjectStore } from 'fake-indexeddb';
import { closeAllPages } from './lib/page.mjs';
import { presetPage, readStore, writeMeta, pngBase64, tinyPng, MIB, catalogOf } from './lib/preset-page.mjs';

afterEach(() => closeAllPages());
// Values made inside the page belong to its own realm; compare them as plain data.
const eq = (actual, expected, message) => assert.deepEqual(JSON.parse(JSON.stringify(actual)), expected, message);
const DB = 'lumivander.a-alice~d-local-device~p-default.presets';

// Makes the n-th put (1-based) from now on throw, as a failing write inside a transaction.
function failNthPut(n) {
  const original = IDBObjectStore.prototype.put;
  let count = 0;
  IDBObjectStore.prototype.put = function (...args) {
    if (++count === n) throw new Error('disk full');
    return original.apply(this, args);
  };
  return () => { IDBObjectStore.prototype.put = original; };
}
const bodyAsset = (P, id, name, w) => P.createAsset({ id, name, display: new w.Blob([tinyPng()], { type: 'image/png' }), mask: new w.Blob([tinyPng()], { type: 'image/png' }) });

test('a record is normalised as stored: content as text, secrets dropped, defaults filled', async () => {
  const { P, window: w } = presetPage();
  const cases = [
    [{ content: { a: 1 } }, (r) => assert.equal(r.content, '{"a":1}')],
    [{}, (r) => { assert.equal(r.content, '""'); assert.equal(r.title, '未命名'); assert.equal(r.category, '__unsorted'); assert.equal(r.kind, 'prompt'); assert.equal(r.version, 1); assert.match(r.id, /^p_[0-9a-z]{11}$/); }],
    [{ order: '3', version: 'x' }, (r) => { assert.equal('order' in r, false); assert.equal(r.version, 1); }],
    [{ order: 2, provider: null, custom: { x: 1 } }, (r) => { assert.equal(r.order, 2); assert.equal('provider' in r, false); eq(r.custom, { x: 1 }); }],
  ];
  for (const [input, check] of cases) check(P.normalizePreset(input));
  const secretKeys = ['apiKey', 'API_KEY', 'api-key', 'Authorization', 'password', 'Secret', 'accessToken', 'access_token', 'refresh-token', 'RefreshToken'];
  const rec = Object.fromEntries(secretKeys.map((k) => [k, 'sk-live']));
  const saved = await P.savePreset({ id: 'p_secret', title: 'x', ...rec, apiKeyHint: 'kept' });
  const stored = (await readStore(w, DB, 'presets')).get('p_secret');
  for (const k of secretKeys) { assert.equal(k in saved, false, k); assert.equal(k in stored, false, k + ' reached the database'); }
  assert.equal(stored.apiKeyHint, 'kept');
  await assert.rejects(P.savePreset({ title: 'x', preActions: [] }), { message: '预设前置动作校验模块未加载' });
});

test('tool kinds: the fixed ones (poster among them) are tools with or without the silhouette module; prompts and unknown kinds are not', () => {
  for (const extra of [[], ['presets/tool-silhouettes.js']]) {
    const { P } = presetPage({ extra });
    const rows = [
      ['matting', true], ['segment', true], ['sam2', true], ['glow', true], ['camera-light', true], ['scene-pack', true],
      ['poster', true], ['hemisynth', true], ['kao', true], ['prompt', false], ['made-up', false],
    ];
    for (const [kind, tool] of rows) assert.equal(P.isToolKind(kind), tool, kind + (extra.length ? ' with' : ' without') + ' the silhouettes');
    assert.ok(P.TOOL_KINDS.includes('poster'), 'a poster preset is a tool preset');
    closeAllPages();
  }
});

test('search scores title, initials, compact subsequence, region name and content, starred first', async () => {
  const { P, window: w } = presetPage({ before: (win) => { win.PYIN = { of: (ch) => ({ 磨: 'mo', 皮: 'pi', 精: 'jing', 修: 'xiu' })[ch] || '' }; } });
  await bodyAsset(P, 'head', '头部面部', w);
  const rows = [
    ['a', '磨皮精修', 'head', false, ''], ['b', 'abcdef', '__unsorted', false, ''], ['c', 'axxbcd', '__unsorted', false, ''],
    ['d', 'axxxbc', '__unsorted', false, ''], ['e', 'other', 'head', false, ''], ['f', 'zz', '__unsorted', false, 'text with bcd inside'], ['g', 'bcd starred', '__unsorted', true, ''],
  ];
  for (const [id, title, category, starred, content] of rows) await P.savePreset({ id, title, category, starred, content });
  const ids = (q) => P.search(q).map((p) => p.id);
  eq(ids('mpjx'), ['a'], 'initials score 80');
  eq(ids('精修'), ['a']);
  eq(ids('头部'), ['a', 'e'], 'region name counts half');
  eq(ids('ab'), ['b', 'c'], 'two skipped characters still match; three do not');
  eq(ids('bcd'), ['g', 'b', 'c', 'f'], 'starred first, then 100, 100, 30 for content');
  assert.equal(P.search('').length, 7);
  eq(ids('q'), []);
});

test('reorder needs exactly the visible presets of the group; a mismatch leaves every order', async () => {
  const { P, window: w } = presetPage();
  await bodyAsset(P, 'hair', '头发', w);
  for (const id of ['x', 'y', 'z']) await P.savePreset({ id, title: id, category: 'hair' });
  await P.savePreset({ id: 'q', title: 'qwen one', category: 'hair', presetSet: 'qwen' });
  for (const bad of [['x', 'y'], ['x', 'y', 'z', 'q'], ['x', 'x', 'y'], 'xyz', ['x', '', 'z']]) {
    await assert.rejects(P.reorder('hair', bad), { message: '预设列表已变化，请重新拖动排序', code: 'PRESET_SAVE_FAILED' });
  }
  const stored = await readStore(w, DB, 'presets');
  assert.ok(['x', 'y', 'z'].every((id) => stored.get(id).order === undefined && P.presetById(id).order === undefined));
  await P.reorder('hair', ['z', 'x', 'y']);
  eq(P.listByCategory('hair').map((p) => p.id), ['z', 'x', 'y']);
  assert.equal((await readStore(w, DB, 'presets')).get('z').order, 0);
});

test('batch edits: copy then delete the source, stale rows, locked rows, restore onto a live id', async () => {
  const { P, window: w } = presetPage();
  await bodyAsset(P, 'legs', '腿部', w);
  const a = await P.savePreset({ id: 'a', title: '原稿', category: 'legs' });
  await P.savePreset({ id: 'b', title: 'b', category: 'legs' });
  await P.savePreset({ id: '__matting_default__', title: '抠像', _isFactory: true });
  const r1 = await P.applyPresetEdits({
    copies: [{ sourceId: 'a', title: '', category: 'nowhere' }],
    deletes: [{ id: 'a', expectUpdatedAt: a.updatedAt }, { id: '__matting_default__' }],
    updates: [{ id: 'b', title: 'b\u0001 新名', category: 'gone', expectUpdatedAt: 'old' }],
  });
  eq([r1.copied, r1.deleted, r1.skipped, r1.renamed, r1.moved], [1, 1, 1, 0, 0]);
  eq(r1.conflicts, ['b']);
  const copy = P.presets().find((p) => p.title === '原稿 副本');
  assert.ok(copy && /^p_/.test(copy.id) && copy.category === 'legs' && copy.source === 'local');
  assert.equal(P.presetById('a'), null);
  const trash = await P.loadTrash();
  eq(trash.map((e) => [e.preset.id, e.fromCategory]), [['a', 'legs']]);
  // The id comes back meanwhile (a re-install); the restore becomes a copy.
  await P.savePreset({ id: 'a', title: '重新装回', category: 'legs' });
  const r2 = await P.applyPresetEdits({ restores: [{ id: 'a' }, { id: 'never' }], updates: [{ id: 'b', title: '  b\u0002新  ', category: '__unsorted' }] });
  eq([r2.restored, r2.skipped, r2.renamed, r2.moved], [1, 1, 1, 1]);
  assert.equal(P.presetById('a').title, '重新装回');
  assert.ok(P.presets().some((p) => p.title === '原稿' && p.id !== 'a'));
  assert.equal(P.presetById('b').title, 'b 新');
  eq(await P.loadTrash(), []);
});

test('the trash keeps 30 days and the newest 200, and pruning alone is a change', async () => {
  const { P, window: w } = presetPage();
  await P.savePreset({ id: 'keep', title: 'k' });
  const day = 86400000;
  const items = [];
  for (let i = 0; i < 205; i++) items.push({ preset: { id: 't' + i, title: 't' + i }, deletedAt: new Date(Date.now() - i * 60000).toISOString(), fromCategory: '__unsorted' });
  items.push({ preset: { id: 'old', title: 'old' }, deletedAt: new Date(Date.now() - 31 * day).toISOString(), fromCategory: '__unsorted' });
  await writeMeta(w, DB, 'preset.trash.v1', { items });
  const loaded = await P.loadTrash();
  assert.equal(loaded.length, 200);
  assert.equal(loaded[0].preset.id, 't0');
  assert.ok(!loaded.some((e) => e.preset.id === 'old' || e.preset.id === 't204'));
  await P.applyPresetEdits({});
  assert.equal((await readStore(w, DB, 'meta')).get('preset.trash.v1').items.length, 200, 'the pruned trash was written');
});

test('an abort at the n-th put leaves database and mirror as they were', async (t) => {
  const { P, window: w } = presetPage();
  await bodyAsset(P, 'head', '头部', w);
  await bodyAsset(P, 'hair', '头发', w);
  await P.savePreset({ id: 'h1', title: 'h1', category: 'head' });
  await P.savePreset({ id: 'h2', title: 'h2', category: 'hair' });
  const snapshot = async () => JSON.stringify({ db: [...(await readStore(w, DB, 'presets')).values()].map((p) => [p.id, p.category, p.title]).sort(), assets: [...(await readStore(w, DB, 'assets')).keys()].sort(), mem: P.presets().map((p) => [p.id, p.category, p.title]).sort(), memAssets: P.assets().map((a) => a.id).sort() });
  const before = await snapshot();
  const silhouette = JSON.stringify({ format: 'lumivander-silhouette', version: 2, aspect: 1, assets: ['n1', 'n2', 'n3'].map((id) => ({ id, name: id, x: 0, y: 0, w: 0.5, h: 0.5, z: 1, display: 'data:image/png;base64,' + pngBase64(2, 2), mask: 'data:image/png;base64,' + pngBase64(2, 2) })) });
  const cases = [
    ['import of five', () => P.importPresets([1, 2, 3, 4, 5].map((i) => ({ title: 'imp' + i, content: 'c' + i }))), 3, '预设导入没写进去，原样保留'],
    ['silhouette replace', () => P.importSilhouette(silhouette, { replace: true }), 3, '数据库操作失败'],
    ['batch edit', () => P.applyPresetEdits({ updates: [{ id: 'h1', title: 'new1' }, { id: 'h2', title: 'new2' }], copies: [{ sourceId: 'h1' }] }), 2, '预设改动没写进去，原样保留'],
  ];
  for (const [name, run, n, message] of cases) {
    await t.test(name, async () => {
      const restore = failNthPut(n);
      try { await assert.rejects(run(), { message }); } finally { restore(); }
      assert.equal(await snapshot(), before);
    });
  }
});

test('an account switch while a save waits for its image decode writes into neither account', async () => {
  const { P, window: w, gate } = presetPage();
  await P.init().catch(() => {});
  let release;
  gate.hold = new Promise((r) => { release = r; });
  const calls = gate.calls;
  const saving = P.savePreset({ id: 'p_ref', title: 'with ref', refImages: [{ imageBase64: pngBase64(4, 4) }] });
  while (gate.calls === calls) await new Promise((r) => setTimeout(r, 5));
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'bob' });
  release();
  await assert.rejects(saving, { code: 'BACKUP_ACCOUNT_CHANGED', message: '账号已切换，预设操作已停止' });
  gate.hold = null;
  const alice = await readStore(w, DB, 'presets');
  const aliceMeta = await readStore(w, DB, 'meta');
  const bob = await readStore(w, 'lumivander.a-bob~d-local-device~p-default.presets', 'presets');
  assert.equal(alice.has('p_ref'), false);
  assert.equal([...aliceMeta.keys()].some((k) => String(k).startsWith('preset.reference.v1:')), false);
  assert.equal(bob.has('p_ref'), false);
  assert.equal(P.presetById('p_ref'), null);
});

test('reference images: stored by SHA-256, the limits and the decoder refusals', async () => {
  const { P, window: w } = presetPage();
  const b64 = pngBase64(5, 3);
  const saved = await P.savePreset({ id: 'r', title: 'r', refImages: [{ name: '图一', imageBase64: b64 }, { dataUrl: 'data:image/png;base64,' + b64.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '') }] });
  const hash = createHash('sha256').update(Buffer.from(b64, 'base64')).digest('hex');
  eq(saved.refImages.map((d) => [d.assetId, d.width, d.height, d.mime]), [[hash, 5, 3, 'image/png'], [hash, 5, 3, 'image/png']], 'URL-safe base64 decodes to the same image');
  const meta = await readStore(w, DB, 'meta');
  assert.ok(meta.get('preset.reference.v1:' + hash).full instanceof w.Blob);
  const twelve = Array.from({ length: 12 }, () => ({ assetId: hash, name: 'x' }));
  assert.equal((await P.prepareReferenceImages(twelve)).length, 12);
  const refusals = [
    [[...twelve, { assetId: hash }], '最多保存 12 张参考图'],
    [[{ imageBase64: b64.slice(0, 4 * 10 + 1) }], 'base64 长度不对（41），数据被截断了'],
    [[{ assetId: 'f'.repeat(64) }], '预设参考图缺失，请从原设备导出完整预设包后重新导入'],
    [[{ dataUrl: 'data:image/gif;base64,R0lGODlh' }], '参考图仅支持 PNG、JPEG 或 WebP'],
    [[{ imageBase64: Buffer.from('not an image at all').toString('base64') }], '参考图格式无效或超过 96 MB'],
    [[{ imageBase64: '' }], '参考图数据为空或过大'],
  ];
  for (const [list, message] of refusals) await assert.rejects(P.prepareReferenceImages(list), { message, code: 'PRESET_REFERENCE_FAILED' });
  const big = (n) => ({ assetId: 'big' + n, name: 'b', full: new w.Blob([new Uint8Array(49 * MIB)]), thumb: new w.Blob(['t']), view: new w.Blob(['v']) });
  await assert.rejects(P.prepareReferenceImages([big(1), big(2)]), { message: '参考图总量超过 96 MB' });
  // Removing the last user of an image removes the image.
  await P.savePreset({ id: 'r', title: 'r', refImages: [] });
  assert.equal((await readStore(w, DB, 'meta')).has('preset.reference.v1:' + hash), false);
});

test('preset files: a second import adds nothing, a taken title gets " V2", an unknown region goes unsorted', async () => {
  const { P, window: w } = presetPage();
  await bodyAsset(P, 'head', '头部', w);
  const file = JSON.stringify({ format: 'lumivander-presets', version: 2, items: [{ id: 'f1', title: '肤色', content: 'a', category: 'head' }, { id: 'f2', title: '无家', content: 'b', category: 'nowhere' }] });
  eq(await P.importPresets(JSON.parse(file)), { added: 2, skipped: 0, replaced: 0 });
  eq(await P.importPresets(JSON.parse(file)), { added: 0, skipped: 2, replaced: 0 });
  assert.equal(P.presetById('f2').category, '__unsorted');
  await P.importPresets([{ title: '肤色', content: 'other text', category: 'head' }]);
  const v2 = P.presets().find((p) => p.title === '肤色 V2');
  assert.ok(v2 && v2.version === 2);
  // A portable export needs the stored image of every reference.
  await P.savePreset({ id: 'lost', title: 'lost', refImages: [{ imageBase64: pngBase64(2, 2) }] });
  const portable = JSON.parse(await P.exportPresetsPortable([P.presetById('lost')]));
  assert.match(portable.items[0].refImages[0].imageBase64, /^iVBOR/);
  const ghost = Object.assign({}, P.presetById('lost'), { refImages: [{ assetId: 'e'.repeat(64), name: 'x' }] });
  await assert.rejects(P.exportPresetsPortable([ghost]), { message: '预设参考图缺失，请从原设备导出完整预设包后重新导入' });
  const exported = JSON.parse(P.exportPresetsJson());
  assert.equal(exported.format, 'lumivander-presets');
  assert.equal(exported.version, 2);
});

test('silhouette files: refusals by form and version, and the aspect only moves with replace', async () => {
  const { P, window: w } = presetPage();
  await P.setCanvasAspect(0.5);
  const doc = (extra) => JSON.stringify(Object.assign({ format: 'lumivander-silhouette', version: 2, aspect: 1.5, assets: [{ id: 'n1', name: 'n1', x: 0.1, y: 0.1, w: 0.2, h: 0.2, z: 3, display: 'data:image/png;base64,' + pngBase64(2, 2), mask: 'data:image/png;base64,' + pngBase64(2, 2) }, { id: 'skip', name: 'no images' }] }, extra));
  for (const [text, message] of [['{', '这不是一个能读的剪影文件(JSON 解析失败)'], ['{"assets":[]}', '这不是剪影素材包(缺 format 标记)'], [doc({ version: 3 }), '这个剪影包是更新版本的(v3)，当前程序读不了']]) {
    await assert.rejects(P.importSilhouette(text), { message });
  }
  eq(await P.importSilhouette(doc()), { count: 1 });
  assert.equal(P.canvasAspect(), 0.5);
  await bodyAsset(P, 'old', 'old', w);
  await P.savePreset({ id: 'po', title: 'po', category: 'old' });
  eq(await P.importSilhouette(doc(), { replace: true }), { count: 1 });
  assert.equal(P.canvasAspect(), 1.5);
  eq(P.assets().map((a) => a.id), ['n1']);
  assert.equal(P.presetById('po').category, '__unsorted');
  const round = JSON.parse(await P.exportSilhouette());
  eq([round.format, round.version, round.aspect, round.assets.length], ['lumivander-silhouette', 2, 1.5, 1]);
  eq(await P.deleteAsset('n1'), { moved: 0 });
});

test('start-up seeds tools, factory presets, the catalogue and the Qwen bundle once', async () => {
  const first = presetPage({ catalogScript: true, qwen: true });
  const r1 = await first.P.init();
  const P = first.P;
  const ids = new Set(P.assets().map((a) => a.id));
  assert.ok(ids.has('__tool__') && P.assetById('__tool__').hidden);
  assert.equal(P.assets().filter((a) => /^__tool_.+__$/.test(a.id) && a.id !== '__tool_hub__' && a.id !== '__tool__' && a.hidden).length, 20);
  assert.equal(P.assetById('__tool_hub__').hidden, false);
  const count = (re) => P.presets().filter((p) => re.test(p.id)).length;
  assert.equal(count(/^__(matting|segment|sam2|glow)_default__$/), 4);
  assert.equal(count(/^__tool_.+_default__$/), 20);
  assert.equal(count(/@catalog-v3$/), 17);
  assert.equal(count(/^qwen-v1-/), 98);
  assert.equal(r1.presets, P.presets().length);
  assert.match(P.mem.lastError, /^内置剪影切割失败: /, 'this page cannot decode the body drawing');
  const catalogPreset = P.presets().find((p) => /@catalog-v3$/.test(p.id) && p.builtinCatalogId === 'forge-comfy-001_磨皮精修');
  assert.equal(catalogPreset.source, 'comfyui-migration');
  // A second start adds nothing; a deleted factory tool preset comes back.
  await P.deletePreset('__glow_default__');
  const total = P.presets().length;
  const second = presetPage({ factory: first.factory, catalogScript: true, qwen: true });
  await second.P.init();
  assert.equal(second.P.presets().length, total + 1);
  assert.ok(second.P.presetById('__glow_default__'));
  assert.equal(second.P.assets().length, P.assets().length);
});

test('a newer Qwen bundle keeps the user\'s edit and never brings back a trashed prompt', async () => {
  const { P } = presetPage();
  await P.init().catch(() => {});
  const bundle = (version, content) => ({ version, items: [{ id: 'qwen-v1-01-a', title: 'A', content: content + 'a', category: 'head', order: 0 }, { id: 'qwen-v1-02-b', title: 'B', content: content + 'b', order: 1 }, { id: 'qwen-v1-03-c', title: 'C', content: content + 'c', order: 2 }] });
  eq(await P.installQwenFactory(bundle(1, 'v1 ')), { version: 1, added: 3, updated: 0, kept: 0 });
  eq(await P.installQwenFactory(bundle(1, 'v1 ')), { skipped: true, alreadyInstalled: true });
  await P.savePreset(Object.assign({}, P.presetById('qwen-v1-01-a'), { content: 'my own words', starred: true, title: '我的A' }));
  await P.applyPresetEdits({ deletes: [{ id: 'qwen-v1-03-c' }] });
  eq(await P.installQwenFactory(bundle(2, 'v2 ')), { version: 2, added: 0, updated: 1, kept: 1 });
  const a = P.presetById('qwen-v1-01-a');
  eq([a.content, a.title, a.starred, a.qwenFactory, a.qwenFactoryContent], ['my own words', '我的A', true, 2, 'v2 a']);
  assert.equal(P.presetById('qwen-v1-02-b').content, 'v2 b');
  assert.equal(P.presetById('qwen-v1-03-c'), null);
  assert.equal(P.visible(a), false, 'Qwen presets stay out of the ordinary mode');
});

test('the v3 catalogue upgrade keeps title, star and region, supersedes a second copy, repairs lost binding keys', async () => {
  const { P, window: w } = presetPage();
  await bodyAsset(P, 'hair', '头发', w);
  const cat = catalogOf();
  const B = 'forge-comfy-003_发丝细化';
  const legacyPrompt = cat.presets[B].legacyForgeParameters.positivePrompt;
  await P.savePreset({ id: B, title: '我的发丝', starred: true, category: 'hair', order: 4, source: 'comfyui-migration', content: legacyPrompt, legacyForgeParameters: { positivePrompt: legacyPrompt } });
  await P.savePreset({ id: B + '@catalog-v2', title: 'v2 copy', source: 'comfyui-migration', builtinCatalogId: B, builtinCatalogVersion: 2, content: 'x' });
  const lost = JSON.parse(JSON.stringify(cat.templates['forge-img2img'].parameterBindings));
  for (const b of lost) delete b.key;
  await P.savePreset({ id: 'lostkeys', title: 'lost', platformPresetId: 'forge-img2img', parameterBindings: lost });
  const r = await P.importComfyCatalog(cat);
  assert.equal(r.catalogVersion, 3);
  assert.equal(r.added, 16);
  // The newest older copy (v2) is upgraded in place; the v1 record is superseded.
  const kept = P.presetById(B + '@catalog-v2');
  eq([kept.builtinCatalogVersion, kept.source, typeof kept.workflow], [3, 'comfyui-migration', 'object']);
  const old = P.presetById(B);
  eq([old.supersededBy, old.migrationState, old.needsReview, old.reviewReasons], [B + '@catalog-v2', 'superseded', true, ['这条是旧版，已升级到「v2 copy」']]);
  await P.importComfyCatalog(cat);
  assert.equal(P.presets().filter((p) => p.builtinCatalogId === B && !p.supersededBy).length, 1, 'listed once');
  // A v1-only account keeps its user's title, star, region and order.
  const second = presetPage();
  await bodyAsset(second.P, 'hair', '头发', second.window);
  await second.P.savePreset({ id: B, title: '我的发丝', starred: true, category: 'hair', order: 4, source: 'comfyui-migration', content: legacyPrompt, legacyForgeParameters: { positivePrompt: legacyPrompt } });
  await second.P.importComfyCatalog(cat);
  const up = second.P.presetById(B);
  eq([up.title, up.starred, up.category, up.order, up.builtinCatalogVersion, up.content], ['我的发丝', true, 'hair', 4, 3, cat.presets[B].content]);
  // Binding keys come back at the built-in import.
  await writeMeta(w, DB, 'canvas.v1', {});
  w.__K4_FORGE_COMFY_CATALOG__ = cat;
  await P.refreshBuiltInComfyCatalog();
  assert.ok(P.presetById('lostkeys').parameterBindings.every((b) => typeof b.key === 'string' && b.key));
  // A catalogue of version 2 is not used for conversion.
  eq(await P.upgradeLegacyForgePresets(Object.assign({}, cat, { version: 2 })), { skipped: true });
});
