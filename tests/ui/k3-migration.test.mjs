// The previous-generation migration planner: cleaning, manifests, the skip reasons in their
// order, title numbering, plans imported twice or rebuilt from a saved plan, Forge files, the
// content identity and hash, and the library tidying's keepers.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { makePage, closeAllPages } from './lib/page.mjs';

afterEach(() => closeAllPages());
const plain = (v) => JSON.parse(JSON.stringify(v));
// Values made inside the page belong to its own realm; compare them as plain data.
const eq = (actual, expected, message) => assert.deepEqual(plain(actual), expected, message);
const planner = () => makePage({ scripts: ['kit/sha256.js', 'presets/k3-migration.js'] }).window.K3Migration;
const file = (name, payload) => ({ name, text: JSON.stringify(payload) });
const AT = '2025-01-02T03:04:05.000Z';

test('variants in white space, full-width forms or zero-width characters are one preset', () => {
  const M = planner();
  const variants = [
    { title: '美白 精修', content: 'skin  smooth\nglow' },
    { title: '美白\u3000精修', content: 'skin smooth glow ' },
    { title: '美白 精修\u200B', content: '\uFEFFskin smooth\tglow' },
    { title: '美白 精修', content: 'ｓｋｉｎ smooth glow' },
    { title: '美白 精修 副本', content: 'skin smooth glow' },
  ];
  for (const v of variants.slice(1)) {
    const manifest = M.manifestFromFiles([file('a.json', variants[0]), file('b.json', v)], '/k3/presets', 'prompt');
    const plan = M.planImport(manifest, [], { importedAt: AT });
    eq(plan.records.map((r) => r.reason || r.action), ['add', 'SAME_CONTENT'], JSON.stringify(v));
  }
  assert.equal(M.normalizeTitle('甲 V3 副本 副本'), '甲');
  assert.equal(M.normalizeTitle('甲 副本 V3'), '甲 副本', 'the copy suffix goes before the version');
  assert.equal(M.normalizeTitle('甲 V0'), '甲 V0', 'a version has no leading zero');
});

test('titles already in the library are numbered on; a plan imported twice adds nothing', () => {
  const M = planner();
  const library = [{ id: 'mine', title: '磨皮', content: 'mine' }];
  const files = [file('1.json', { title: '磨皮', content: 'k3 one' }), file('2.json', { title: '磨皮', content: 'k3 two' }), file('3.json', { title: '磨皮 V2', content: 'k3 three' })];
  const plan = M.planImport(M.manifestFromFiles(files, '/k3/presets'), library, { importedAt: AT });
  eq(plan.records.map((r) => [r.title, r.item && r.item.version]), [['磨皮 V2', 2], ['磨皮 V3', 3], ['磨皮 V4', 4]]);
  eq(plan.records.map((r) => r.originalTitle), ['磨皮', '磨皮', '磨皮 V2']);
  eq(plain(M.versionTitle('新的 V5', new Set(['别的']))), { title: '新的 V5', version: 5 });
  const after = library.concat(plan.records.map((r) => r.item));
  const again = M.planImport(M.manifestFromFiles(files, '/k3/presets'), after, { importedAt: AT });
  eq(again.records.map((r) => r.reason), ['SAME_SOURCE_HASH', 'SAME_SOURCE_HASH', 'SAME_SOURCE_HASH']);
  eq(plain(again.counts), { add: 0, skipped: 3, forgeReview: 0 });
  // Rebuilt from the saved plan, on a fresh machine it adds the same; here it adds nothing.
  const rebuilt = M.manifestFromPlan(plain(plan));
  const fresh = M.planImport(rebuilt, [], { importedAt: AT });
  eq(fresh.records.map((r) => r.item.title), ['磨皮', '磨皮 V2', '磨皮 V3']);
  eq(fresh.records.map((r) => r.item.content), ['k3 one', 'k3 two', 'k3 three']);
  assert.ok(M.planImport(rebuilt, after).records.every((r) => r.action === 'skipped'));
});

test('skip reasons are tested in their order', () => {
  const M = planner();
  const existing = [{ id: 'old-k3', legacyId: 'older', source: 'k3', title: 'x', content: 'x' }, { id: 'not-k3', title: 'y', content: 'y' }];
  const entry = (over) => Object.assign({ parseOk: true, parseError: '', payload: { title: 't', content: String(Math.random()) }, sourceFile: 'f.json', kind: 'prompt', sourceHash: '' }, over);
  const cases = [
    [{ sourcePlanSkipped: 'SAME_CONTENT', parseOk: false }, 'SOURCE_PLAN_SKIPPED', 'SAME_CONTENT'],
    [{ parseOk: false, parseError: 'Unexpected token', kind: 'weird' }, 'JSON_PARSE_FAILED', 'Unexpected token'],
    [{ payload: [1, 2] }, 'JSON_PARSE_FAILED'],
    [{ kind: 'weird', sourceHash: 'h1' }, 'UNSUPPORTED_KIND'],
    [{ kind: 'forge', sourceHash: 'h1' }, 'NOT_SELECTED'],
    [{ sourceHash: 'h1', payload: { id: 'old-k3', title: 'x', content: 'x' } }, 'SAME_SOURCE_HASH'],
    [{ payload: { id: 'older', title: 'new', content: 'new' } }, 'SAME_SOURCE_ID'],
    [{ payload: { id: 'not-k3', title: 'new', content: 'new2' } }, 'add'],
    [{ payload: { title: 'y', content: 'y' } }, 'SAME_CONTENT'],
  ];
  const withHash = existing.concat([{ id: 'h', sourceHash: 'h1', title: 'h', content: 'h' }]);
  const plan = M.planImport({ entries: cases.map(([over]) => entry(over)) }, withHash, { includeKinds: ['prompt'] });
  eq(plan.records.map((r) => r.reason || r.action), cases.map((c) => c[1]));
  assert.equal(plan.records[0].error, 'SAME_CONTENT');
  assert.equal(plan.records[1].error, 'Unexpected token');
  const added = plan.records.find((r) => r.action === 'add');
  eq([added.id, added.item.legacyId], ['not-k3~k3~2', 'not-k3'], 'a taken id gets a suffix and keeps the original');
  assert.throws(() => M.planImport({}, []), { message: 'K3_MIGRATION_INVALID_MANIFEST' });
  assert.throws(() => M.planImport({ entries: new Array(10001).fill(entry({})) }, []), { message: 'K3_MIGRATION_TOO_MANY_ENTRIES', code: 'K3_MIGRATION_TOO_MANY_ENTRIES' });
  assert.equal(M.planImport({ entries: new Array(10000).fill(entry({ payload: { title: 'same', content: 'same' } })) }, []).counts.add, 1);
  for (const bad of [{}, { schema: M.PLAN_SCHEMA, version: 2, records: [] }, { schema: 'x', version: 1, records: [] }]) assert.throws(() => M.manifestFromPlan(bad), { message: 'K3_MIGRATION_INVALID_PLAN' });
  assert.throws(() => M.manifestFromPlan({ schema: M.PLAN_SCHEMA, version: 1, records: [{ action: 'add' }] }), { message: 'K3_MIGRATION_INVALID_PLAN_ITEM' });
});

test('secrets and prototype keys are dropped at every depth before anything is stored', () => {
  const M = planner();
  const text = '{"title":"s","content":"c","apiKey":"sk-1","Password":"p","nested":{"API_KEY":"x","refresh-token":"r","keep":1,"list":[{"Authorization":"a","bearer":"b","ok":2}]},"__proto__":{"polluted":true},"tokenHint":"kept"}';
  const manifest = M.manifestFromFiles([{ name: 's.json', text }], '/k3/presets');
  const item = M.planImport(manifest, []).records[0].item;
  const dump = JSON.stringify([manifest.entries[0].payload, item]);
  for (const word of ['sk-1', '"p"', 'API_KEY', 'refresh-token', 'Authorization', 'bearer', 'polluted']) assert.ok(!dump.includes(word), word);
  eq(plain(item.nested), { keep: 1, list: [{ ok: 2 }] });
  assert.equal(item.tokenHint, 'kept');
  assert.equal(({}).polluted, undefined);
});

test('Forge files: by folder, by marker, with parameters under data, _forgeData or the top level', () => {
  const M = planner();
  const cases = [
    ['/k3/forge_presets/', 'prompt', { title: 'f', data: { positivePrompt: 'girl', negativePrompt: 'bad', step: 20, model: 'xl' } }, 'girl', '20'],
    ['C:\\k3\\Factory_Forge_Presets', undefined, { title: 'f', prompt: 'top', steps: 8 }, 'top', '8'],
    ['/k3/presets', 'prompt', { title: 'f', _isForge: true, _forgeData: { positivePrompt: 'early', steps: 12 } }, 'early', '12'],
    ['/k3/presets', 'prompt', { title: 'f', provider: 'forge', positivePrompt: 'p' }, 'p', ''],
  ];
  for (const [rootPath, kind, payload, content, steps] of cases) {
    const plan = M.planImport(M.manifestFromFiles([file('f.json', payload)], rootPath, kind), []);
    const item = plan.records[0].item;
    assert.equal(item.sourceKind, 'forge', rootPath);
    eq([item.provider, item.content, item.comfyuiParams.steps, item.needsReview, item.migrationState, item.kind], ['comfyui', content, steps, true, 'forge-comfyui-review', 'prompt']);
    assert.equal(plan.counts.forgeReview, 1);
  }
  const prompt = M.manifestFromFiles([file('p.json', { title: 'p', content: 'c', _isFactory: true, _cloudFile: { x: 1 }, order: 3 })], '/k3/presets');
  const item = M.planImport(prompt, [], { importedAt: AT, validCategories: ['head'] }).records[0].item;
  eq([item.kind, item._isFactory, item.k3Factory, item.order, '_cloudFile' in item, item.category, item.createdAt, item.source], ['prompt', false, true, 3, false, '__unsorted', AT, 'k3']);
  const rebuilt = M.manifestFromPlan(plain(M.planImport(M.manifestFromFiles([file('f.json', cases[2][2])], '/k3/presets'), [])));
  assert.equal(rebuilt.entries[0].kind, 'forge');
  assert.equal(M.planImport(rebuilt, []).records[0].item.content, 'early');
});

test('the digest, the canonical form and the content hash', async () => {
  const M = planner();
  assert.equal(M.stable({ b: [1, undefined, { d: 1, c: 2 }], a: 'x', u: undefined }), '{"a":"x","b":[1,null,{"c":2,"d":1}]}');
  // FNV-1a and djb2 of the JSON text of "" (two quote marks).
  let fnv = 2166136261, djb = 5381;
  for (const c of '""') { fnv = Math.imul(fnv ^ c.charCodeAt(0), 16777619) >>> 0; djb = (Math.imul(djb, 33) ^ c.charCodeAt(0)) >>> 0; }
  assert.equal(M.digest(''), fnv.toString(16).padStart(8, '0') + djb.toString(16).padStart(8, '0'));
  const preset = { title: '标题 V2', content: '内容', refImages: [{ assetId: 'b' }, { assetId: 'a' }], category: 'head', updatedAt: 'x' };
  const sig = M.signature(preset);
  assert.equal(sig, M.signature(Object.assign({}, preset, { category: 'hair', updatedAt: 'y', refImages: [{ assetId: 'a' }, { assetId: 'b' }], kind: 'prompt' })), 'group, bookkeeping and reference order do not count');
  assert.notEqual(sig, M.signature(Object.assign({}, preset, { presetSet: 'qwen' })));
  const hash = await M.contentHash(preset);
  assert.equal(hash, createHash('sha256').update(sig, 'utf8').digest('hex'));
  assert.match(hash, /^[0-9a-f]{64}$/);
});

test('library tidying keeps the edited one, gives it the star and the free base title', () => {
  const M = planner();
  const presets = [
    { id: 'a', title: '瘦脸', content: 'thin', starred: true, importedAt: '2024-01-01', updatedAt: '2024-01-01', createdAt: '2024-01-01' },
    { id: 'b', title: '瘦脸', content: 'thin ', importedAt: '2024-01-01', updatedAt: '2024-03-01', createdAt: '2024-02-01' },
    { id: 'c', title: '亮眼 V2', content: 'eyes', createdAt: '2024-01-01' },
    { id: 'd', title: '亮眼 V2', content: 'eyes', createdAt: '2024-05-01' },
    { id: 'e', title: '亮眼', content: 'other text', createdAt: '2024-01-01' },
    { id: 'f', title: '去痘', content: 'spots', createdAt: '2024-01-01' },
    { id: 'g', title: '去痘 V2', content: 'spots', createdAt: '2024-02-01', cloudPresetId: 'cl1' },
    { id: 't1', title: '抠像', kind: 'matting', content: '{}' }, { id: 't2', title: '抠像', kind: 'matting', content: '{}' },
    { id: 'q1', title: 'q', content: 'q', presetSet: 'qwen' }, { id: 'q2', title: 'q', content: 'q', presetSet: 'qwen' },
    { id: 's1', title: 's', content: 's', supersededBy: 'x' }, { id: 's2', title: 's', content: 's' },
  ];
  const r = M.planDedupe(presets, { skip: (p) => p.presetSet === 'qwen' });
  const view = r.groups.map((g) => [g.keep.id, g.drop.map((p) => p.id), plain(g.patch)]);
  eq(view, [
    ['b', ['a'], { starred: true }],
    ['c', ['d'], {}],
    ['g', ['f'], { title: '去痘' }],
  ]);
  assert.equal(r.dropCount, 3);
});
