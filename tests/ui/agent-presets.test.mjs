// Agent presets on the real preset store (fake-indexeddb): the envelope contract, one import per
// content, restore nodes and their limit, rollbacks that refuse to overwrite later changes, and
// the panel's preset tools with their edit history.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { closeAllPages } from './lib/page.mjs';
import { presetPage, readStore } from './lib/preset-page.mjs';

const require = createRequire(import.meta.url);
const Contract = require('../../ui-pure/agent/agent-preset-contract.js');
afterEach(() => closeAllPages());
const plain = (v) => JSON.parse(JSON.stringify(v));
const DB = 'lumivander.a-alice~d-local-device~p-default.presets';
const env = (over = {}) => Object.assign({ name: '磨皮', createdAt: '2025-03-01T08:00:00+08:00', author: 'Codex', preset: { content: '柔和磨皮，保留毛孔' } }, over);

test('the envelope contract', () => {
  const code = (input) => { try { Contract.validate(input); return 'ok'; } catch (e) { return e.code; } };
  const big = 'x'.repeat(Contract.MAX_BYTES);
  let deep = { content: 'a' }; for (let i = 0; i < 40; i += 1) deep = { d: deep };
  const cases = [
    [[1], 'AGENT_PRESET_INVALID_ENVELOPE'],
    [env({ extra: 1 }), 'AGENT_PRESET_INVALID_ENVELOPE'],
    [env({ preset: { content: big } }), 'AGENT_PRESET_TOO_LARGE'],
    [env({ preset: { content: 'a', deep } }), 'AGENT_PRESET_TOO_DEEP'],
    [env({ preset: { content: 'Authorization: Bearer abcdefghijk' } }), 'AGENT_PRESET_CREDENTIALS'],
    [env({ preset: { content: 'use sk-abcdefghijklmnopqrstu' } }), 'AGENT_PRESET_CREDENTIALS'],
    [env({ preset: { content: 'see https://bob:pw@example.com/x' } }), 'AGENT_PRESET_CREDENTIALS'],
    // A JSON text inside a value is read as well: its key names a secret.
    [env({ preset: { kind: 'matting', content: '{"apiKey":"x","threshold":3}' } }), 'AGENT_PRESET_CREDENTIALS'],
    [env({ preset: { content: 'a', refresh_token: 'x' } }), 'AGENT_PRESET_CREDENTIALS'],
    [env({ preset: { content: 'data:image/png;base64,AAAA' } }), 'AGENT_PRESET_INLINE_IMAGE'],
    [env({ preset: JSON.parse('{"content":"a","__proto__":{"x":1}}') }), 'AGENT_PRESET_INVALID_KEY'],
    [env({ schema: 'other' }), 'AGENT_PRESET_SCHEMA'],
    [env({ version: 2 }), 'AGENT_PRESET_SCHEMA'],
    [env({ name: '  ' }), 'AGENT_PRESET_IDENTITY_REQUIRED'],
    [env({ author: 'a\u0001b' }), 'AGENT_PRESET_IDENTITY_REQUIRED'],
    [env({ createdAt: '2025-03-01T08:00:00' }), 'AGENT_PRESET_TIME_REQUIRED'],
    [env({ createdAt: '2025-13-45T08:00:00Z' }), 'AGENT_PRESET_TIME_REQUIRED'],
    [env({ preset: 'x' }), 'AGENT_PRESET_INVALID_PRESET'],
    [env({ preset: { kind: 'video', content: 'a' } }), 'AGENT_PRESET_KIND_UNSUPPORTED'],
    [env({ preset: { content: 5 } }), 'AGENT_PRESET_CONTENT_REQUIRED'],
    [env({ preset: { kind: 'glow', content: '[1]' } }), 'AGENT_PRESET_PARAMS_INVALID'],
    [env({ preset: { content: 'a', provider: 'midjourney' } }), 'AGENT_PRESET_PROVIDER_UNSUPPORTED'],
    [env({ preset: { content: 'a', refImages: [{ name: 'r' }] } }), 'AGENT_PRESET_RESOURCE_IMPORT_REQUIRED'],
    [env({ schema: 'lumivander-agent-preset', version: 1, preset: { content: 'a', provider: 'gemini', refImages: [] } }), 'ok'],
  ];
  for (const [input, want] of cases) assert.equal(code(input), want, JSON.stringify(input).slice(0, 120));
  const v = Contract.validate(env({ name: ' 磨皮 ', preset: { id: 'x', title: 't', category: 'c', source: 's', _isFactory: true, agentReceipt: 'r', content: 'a', tags: ['b'] } }));
  assert.deepEqual(v, { schema: 'lumivander-agent-preset', version: 1, name: '磨皮', author: 'Codex', createdAt: '2025-03-01T00:00:00.000Z', preset: { content: 'a', tags: ['b'], kind: 'prompt' } });
  assert.equal(Contract.stable({ b: [1, { d: 2, c: 'x' }], a: null }), '{"a":null,"b":[1,{"c":"x","d":2}]}');
});

function agentPage() {
  const page = presetPage({ extra: ['presets/k3-migration.js', 'agent/agent-preset-contract.js', 'agent/agent-presets.js', 'agent/panel-tools.js'] });
  return { ...page, A: page.window.K4AgentPresets };
}

test('an envelope imports once, a rollback keeps its receipt, a later change blocks an older node', async () => {
  const { P, A, window: w } = agentPage();
  await P.init();
  await P.savePreset({ id: 'p1', title: '磨皮', content: '旧' });
  const first = await A.import(env());
  assert.equal(first.ok, true);
  assert.equal(first.imported, true);
  // The name is taken: the import gets a versioned title.
  assert.equal(first.preset.title, '磨皮 V2');
  assert.equal(first.preset.category, '__agent_inbox__');
  assert.match(first.presetId, /^agent-[0-9a-f]{64}$/);
  assert.equal(P.presetById(first.presetId).author, 'Codex');
  // Keys in another order are the same content.
  const again = await A.import({ preset: { content: '柔和磨皮，保留毛孔' }, author: 'Codex', createdAt: '2025-03-01T00:00:00Z', name: '磨皮' });
  assert.deepEqual(plain(again), { ok: true, skipped: true, reason: 'ALREADY_IMPORTED', presetId: first.presetId, backupId: first.backupId });
  assert.deepEqual(plain(await A.rollback({ backupId: first.backupId })), { ok: false, error: 'AGENT_PRESET_CONFIRMATION_REQUIRED' });
  const back = await A.rollback({ backupId: first.backupId, confirm: true });
  assert.equal(back.ok, true);
  assert.equal(P.presetById(first.presetId), null);
  assert.equal((await readStore(w, DB, 'presets')).has(first.presetId), false);
  assert.equal((await A.import(env())).reason, 'ROLLED_BACK_RECEIPT');
  assert.deepEqual(plain((await A.listBackups()).backups.map((b) => [b.action, b.status])), [['rollback', 'available'], ['import', 'restored']]);
  // A newer change: the rollback node's "after" no longer matches the list.
  await A.import(env({ name: '美白', preset: { content: '提亮' } }));
  assert.deepEqual(plain(await A.rollback({ backupId: back.beforeBackupId, confirm: true })), { ok: false, error: 'AGENT_PRESET_HAS_NEW_CHANGES' });
  assert.equal((await A.import(env({ preset: { kind: 'matting', content: '{"apiKey":"x"}' } }))).error, 'AGENT_PRESET_CREDENTIALS');
});

test('the 21st change drops the oldest restore node and its record; a move leaves the agent area', async () => {
  const { P, A, window: w } = agentPage();
  await P.init();
  const ids = [];
  for (let i = 0; i < 21; i += 1) ids.push((await A.import(env({ name: 'n' + i, preset: { content: 'c' + i } }))).backupId);
  const meta = await readStore(w, DB, 'meta');
  assert.deepEqual(plain(meta.get('agent.preset.backups')), ids.slice(1));
  assert.equal(meta.has('agent.preset.' + ids[0]), false);
  assert.equal(meta.has('agent.preset.' + ids[1]), true);
  const one = A.list()[0];
  assert.equal((await A.move(one.id, '__agent_inbox__')).error, 'AGENT_PRESET_CATEGORY_INVALID');
  assert.equal((await A.move('nope', '__unsorted')).error, 'AGENT_PRESET_NOT_IN_INBOX');
  const moved = await A.move(one.id, '__unsorted');
  assert.equal(moved.ok, true);
  assert.equal(P.presetById(one.id).category, '__unsorted');
  assert.equal(A.list().length, 20);
  await assert.rejects(A.moveToRegion(one.id, '__unsorted'), { message: 'AGENT_PRESET_NOT_IN_INBOX' });
});

test('preset tools: update, delete, trash and the edit history', async () => {
  const { P, window: w } = agentPage();
  await P.init();
  const notes = [];
  const tools = w.K4AssistantPanelTools.build({ note: (t) => notes.push(t), now: () => Date.parse('2025-05-01T00:00:00Z') });
  const run = (name, a) => tools.find((t) => t.name === name).run(a);
  const saved = await run('preset_save', { title: ' 眼神\u0001光 ', content: '加一点眼神光', category: '' });
  assert.deepEqual([saved.ok, saved.title, saved.categoryName], [true, '眼神 光', '未分类']);
  assert.equal(notes.at(-1), '已新建预设：眼神 光（未分类）');
  assert.equal(P.presetById(saved.id).author, '柳青苗');
  // A new title only: no content change and no history entry.
  const renamed = await run('preset_update', { id: saved.id, title: '眼神光' });
  assert.deepEqual(plain(renamed.changed), ['名字']);
  assert.deepEqual(plain(await run('preset_trash', { op: 'history' })).items, []);
  const same = await run('preset_update', { id: saved.id, content: '加一点眼神光' });
  assert.deepEqual(plain(same.changed), []);
  await run('preset_update', { id: saved.id, content: '眼神光更亮' });
  assert.equal(P.presetById(saved.id).content, '眼神光更亮');
  // Revert the newest entry: the old prompt is back and the replaced one is history now.
  const r = await run('preset_trash', { op: 'revert', historyIndex: 0 });
  assert.equal(r.reverted, true);
  assert.equal(P.presetById(saved.id).content, '加一点眼神光');
  assert.deepEqual(plain(await run('preset_trash', { op: 'history' })).items.map((h) => h.oldContent), ['眼神光更亮', '加一点眼神光']);
  assert.equal(notes.at(-1), '已把预设「眼神光」的提示词退回到 2025-05-01T00:00:00.000Z 之前的版本');
  // A locked and a missing id: nothing deleted, both listed.
  await P.savePreset({ id: 'factory', title: '出厂', content: 'x', _isFactory: true });
  const none = await run('preset_delete', { ids: ['factory', 'missing'] });
  assert.deepEqual(plain(none), { ok: false, deleted: 0, names: [], locked: ['出厂'], missing: ['missing'], conflicts: [] });
  assert.equal((await run('preset_update', { id: 'factory', title: 'y' })).code, 'PRESET_LOCKED');
  const del = await run('preset_delete', { ids: [saved.id] });
  assert.equal(del.deleted, 1);
  assert.equal(notes.at(-1), '已删除 1 条预设（在「最近删除」里，30 天内能恢复）：眼神光');
  assert.deepEqual(plain((await run('preset_trash', { op: 'list' })).items.map((i) => [i.id, i.from])), [[saved.id, '未分类']]);
  assert.equal((await run('preset_trash', { op: 'restore', id: 'nope' })).code, 'PRESET_NOT_IN_TRASH');
  assert.equal((await run('preset_trash', { op: 'restore', id: saved.id })).restored, 1);
  assert.equal(P.presetById(saved.id).title, '眼神光');
  assert.equal((await run('preset_import', { name: 'a', createdAt: 'x', author: 'b', preset: {} })).error, 'AGENT_PRESET_TIME_REQUIRED');
});
