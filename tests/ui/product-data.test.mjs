// The product data store on a local storage with a real quota: cleaning, history budgets and
// the prunes they announce, projects and the checkpoint index.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { createProductData, fitHistory } = require('../../ui-pure/records/product-data.js');

// Counts keys and values in characters, as a browser's quota does, and throws past it.
class QuotaStorage {
  constructor(quota = Infinity) { this.map = new Map(); this.quota = quota; }
  get length() { return this.map.size; }
  key(i) { return Array.from(this.map.keys())[i] ?? null; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  used(except) { let n = 0; for (const [k, v] of this.map) if (k !== except) n += k.length + v.length; return n; }
  setItem(k, v) {
    v = String(v);
    if (this.used(k) + k.length + v.length > this.quota) { const e = new Error('QuotaExceededError'); e.name = 'QuotaExceededError'; throw e; }
    this.map.set(k, v);
  }
  removeItem(k) { this.map.delete(k); }
}

function makeStore({ quota, ns = 'acct-a', storage } = {}) {
  const s = storage || new QuotaStorage(quota);
  const events = [];
  const target = { CustomEvent: class { constructor(type, init) { this.type = type; this.detail = init.detail; } }, dispatchEvent: (e) => events.push(e.detail) };
  let clock = Date.UTC(2026, 0, 1);
  const namer = { key: (name) => 'lumivander.' + ns + '.' + name };
  const data = createProductData({ storage: s, namer, target, now: () => (clock += 1) });
  return { data, s, events, namer };
}

const row = (i, extra = {}) => ({ id: 'prompt-' + i, taskId: null, createdAt: new Date(Date.UTC(2025, 0, 1) + i * 1000).toISOString(), lastUsedAt: new Date(Date.UTC(2025, 0, 1) + i * 1000).toISOString(), useCount: 1, prompt: 'p' + i, ...extra });

test('cleaning refuses secrets and embedded images, keeps ordinary text, and shapes parameters', () => {
  const { data } = makeStore();
  const refused = [
    ['an embedded image', { prompt: 'see data:image/png;base64,iVBORw0KGgo=' }, '本地记录不能包含密钥或图片正文'],
    ['a password assignment', { prompt: 'login password = hunter22hunter' }, '本地记录不能包含密钥或图片正文'],
    ['an api key assignment', { prompt: 'API_KEY: "abcd1234efgh"' }, '本地记录不能包含密钥或图片正文'],
    ['an OpenAI style key', { prompt: 'use sk-abcdefghijklmnop please' }, '本地记录不能包含密钥或图片正文'],
    ['a key-like parameter', { prompt: 'ok', parameters: { apiKey: 'x' } }, '本地记录不能包含密钥、图片正文或无效字段'],
    ['a prototype key', { prompt: 'ok', parameters: JSON.parse('{"__proto__": {"a": 1}}') }, '本地记录不能包含密钥、图片正文或无效字段'],
    ['a too long prompt', { prompt: 'x'.repeat(20001) }, '提示词过长'],
    ['an empty prompt', { prompt: '   ' }, '提示词不能为空'],
  ];
  for (const [what, input, message] of refused) assert.throws(() => data.addHistory(input), { message }, what);
  assert.equal(data.searchHistory('').length, 0, 'nothing refused was stored');

  const kept = data.addHistory({ prompt: '  mentions the password word only  ', parameters: { seed: null, size: '2K', list: [null, 3] }, outputIndices: [0, 3, 18, -1, 2.5] });
  assert.equal(kept.prompt, 'mentions the password word only');
  assert.deepEqual(kept.parameters, { seed: {}, size: '2K', list: [{}, 3] });
  assert.deepEqual(kept.outputIndices, [0, 3]);
});

test('history rows: one per task, groups by prompt, search pages and reuse parts', () => {
  const { data } = makeStore();
  data.addHistory({ prompt: 'first', taskId: 't1' });
  const again = data.addHistory({ prompt: 'first, edited', taskId: 't1', model: 'm1', parameters: { provider: 'aji', size: '1K' }, workflowPresetId: 'wf' });
  assert.equal(data.searchHistory('').length, 1, 'the same task keeps one row');
  assert.equal(again.prompt, 'first, edited');
  data.addHistory({ prompt: 'same', createdAt: '2026-02-01T00:00:00.000Z' });
  data.addHistory({ prompt: 'same', createdAt: '2026-02-02T00:00:00.000Z' });
  const groups = data.recentPrompts(0, 'SAME');
  assert.equal(groups.length, 1);
  assert.equal(groups[0].useCount, 2);
  assert.equal(groups[0].sourceIds.length, 2);
  assert.equal(groups[0].lastUsedAt, '2026-02-02T00:00:00.000Z', 'the group takes its newest row');

  const reuse = data.reuseHistory(again.id, { prompt: true, model: true, parameters: true, preset: true });
  assert.deepEqual(reuse, { prompt: 'first, edited', model: { id: 'm1', provider: 'aji', protocol: '' }, parameters: { size: '1K', workflowPresetId: 'wf' }, preset: { id: '', version: '', title: '' } });
  assert.throws(() => data.reuseHistory('prompt-gone', { prompt: true }), { message: '历史记录已不存在' });

  assert.throws(() => data.removeHistory(again.id, {}), { message: '删除历史记录需要确认' });
  const removed = data.removeHistory(again.id, { confirm: true });
  assert.equal(removed.deleted, 1);
  assert.deepEqual(data.restoreHistory(removed.removed, removed.index), { ok: true, restored: 1 });
  assert.deepEqual(data.restoreHistory(removed.removed, removed.index), { ok: true, restored: 0 }, 'never added twice');
});

test('501 history rows keep the newest 500 in stored order and announce "limit" with dropped 1', () => {
  const { data, s, events, namer } = makeStore();
  // 500 stored, newest first except that the oldest sits in the middle (order and rank differ),
  // and the new one makes 501.
  const rows = Array.from({ length: 499 }, (_, i) => row(1000 - i));
  rows.splice(250, 0, row(1));
  s.setItem(namer.key('product.history'), JSON.stringify(rows));
  data.addHistory({ prompt: 'newest', createdAt: '2027-01-01T00:00:00.000Z' });
  const stored = JSON.parse(s.getItem(namer.key('product.history')));
  assert.equal(stored.length, 500);
  assert.ok(!stored.some((r) => r.id === 'prompt-1'), 'the oldest row went');
  assert.equal(stored[0].prompt, 'newest');
  assert.deepEqual(stored.slice(1, 4).map((r) => r.id), ['prompt-1000', 'prompt-999', 'prompt-998']);
  assert.equal(events.length, 1);
  assert.deepEqual({ dropped: events[0].dropped, kept: events[0].kept, reason: events[0].reason, others: events[0].others }, { dropped: 1, kept: 500, reason: 'limit', others: 0 });
});

test('fitting a history always keeps one row, however large', () => {
  const big = [row(2, { prompt: 'x'.repeat(1300000) }), row(1)];
  const fit = fitHistory(big, 500, 1200000);
  assert.deepEqual(fit.list.map((r) => r.id), ['prompt-2']);
  assert.equal(fit.dropped, 1);
});

test('a full storage trims other accounts to 300000 characters, largest first, then halves its own budget', () => {
  const storage = new QuotaStorage(Infinity);
  const other = (ns, n, size) => storage.setItem('lumivander.' + ns + '.product.history', JSON.stringify(Array.from({ length: n }, (_, i) => row(i, { prompt: 'o'.repeat(size) }))));
  other('acct-b', 400, 1500);   // about 640000 characters
  other('acct-c', 100, 1500);   // about 160000 characters: already within 300000
  const { data, events } = makeStore({ storage, ns: 'acct-a' });
  // Own history of 400 rows of 1000 characters; the quota lets neither it nor the trimmed
  // other accounts hold everything.
  storage.setItem('lumivander.acct-a.product.history', JSON.stringify(Array.from({ length: 400 }, (_, i) => row(i, { prompt: 'a'.repeat(1000) }))));
  storage.quota = storage.used() - 200000;
  data.addHistory({ prompt: 'the new one', createdAt: '2027-01-01T00:00:00.000Z' });

  const b = JSON.parse(storage.getItem('lumivander.acct-b.product.history'));
  const c = JSON.parse(storage.getItem('lumivander.acct-c.product.history'));
  assert.ok(JSON.stringify(b).length <= 300000 && b.length < 400, 'the larger other history was trimmed');
  assert.equal(c.length, 100, 'a history within the other budget is untouched');
  const own = JSON.parse(storage.getItem('lumivander.acct-a.product.history'));
  assert.equal(own[0].prompt, 'the new one');
  const last = events.at(-1);
  assert.equal(last.reason, 'full');
  assert.ok(last.others > 0);
  assert.equal(last.kept, own.length);
  assert.ok([250, 125, 62, 31].includes(own.length) || own.length === 401, 'own list fitted to one of the halved budgets: ' + own.length);
});

test('a routine tidy trims only this account', () => {
  const storage = new QuotaStorage();
  storage.setItem('lumivander.acct-b.product.history', JSON.stringify(Array.from({ length: 600 }, (_, i) => row(i))));
  storage.setItem('lumivander.acct-a.product.history', JSON.stringify(Array.from({ length: 520 }, (_, i) => row(i))));
  const { data, events } = makeStore({ storage });
  assert.deepEqual(data.tidyHistory(), { dropped: 20, kept: 500, others: 0 });
  assert.equal(JSON.parse(storage.getItem('lumivander.acct-b.product.history')).length, 600);
  assert.equal(events[0].reason, 'tidy');
});

test('when nothing can make room the history save fails and says the record was not saved', () => {
  const { data, s } = makeStore({ quota: 10 });
  assert.throws(() => data.addHistory({ prompt: 'will not fit' }), (e) => e.code === 'HISTORY_SAVE_FAILED' && /本次记录尚未保存$/.test(e.message));
  assert.equal(s.length, 0);
});

test('an unreadable stored list is reported and never overwritten', () => {
  const cases = [
    ['history', '{"rows": []}', (d) => d.addHistory({ prompt: 'x' }), 'HISTORY_READ_FAILED', '历史读取失败，原始记录已保留：历史记录格式无效'],
    ['projects', '[{"id": "", "items": []}]', (d) => d.createProject('x'), 'PROJECT_READ_FAILED', '项目记录读取失败，原记录已保留；请检查本机存储后重试：记录格式无效'],
    ['checkpoints', '[{"id": "c"}]', (d) => d.saveCheckpoint({ cacheRef: 'cache:x' }), 'CHECKPOINT_INDEX_FAILED', '检查点索引无法读取，旧记录已保留：检查点索引格式错误'],
  ];
  for (const [name, text, op, code, message] of cases) {
    const { data, s, namer } = makeStore();
    s.setItem(namer.key('product.' + name), text);
    assert.throws(() => op(data), (e) => e.code === code && e.message === message, name);
    assert.equal(s.getItem(namer.key('product.' + name)), text, name + ' stays as stored');
  }
});

test('projects: limit of 200, items by image reference, remove and put back at the old place', () => {
  const { data } = makeStore();
  for (let i = 0; i < 200; i += 1) data.createProject('p' + i);
  assert.throws(() => data.createProject('one too many'), { message: '项目已达 200 个，请先清理不再需要的本机项目记录' });
  const [first, second] = data.projects();
  assert.throws(() => data.setProjectItem(first.id, 'data:image/png,xx', {}), { message: '项目项必须使用图片管家引用' });
  assert.throws(() => data.setProjectItem('project-gone', 'ps-item:1', {}), { message: '项目不存在' });
  data.setProjectItem(first.id, 'ps-item:1', { status: 'completed', note: 'n' });
  data.setProjectItem(first.id, 'ps-item:2', { status: 'nonsense' });
  assert.deepEqual(data.getProject(first.id).items.map((i) => [i.sourceRef, i.status]), [['ps-item:1', 'completed'], ['ps-item:2', 'pending']]);
  const out = data.removeProjectItem(first.id, 'ps-item:1', true);
  assert.deepEqual(data.restoreProjectItem(first.id, out.removed, out.index), { ok: true, restored: 1 });
  assert.equal(data.getProject(first.id).items[0].sourceRef, 'ps-item:1');
  const gone = data.removeProject(second.id, true);
  assert.equal(gone.index, 1);
  data.restoreProject(gone.removed, gone.index);
  assert.equal(data.projects()[1].id, second.id);
  assert.throws(() => data.removeProject(second.id), { message: '删除项目记录需要确认' });
});

test('project events queue once and resolve by id', () => {
  const { data } = makeStore();
  const e = { id: 'e1', projectId: 'p', sourceRef: 's', kind: 'closed' };
  data.queueProjectEvent(e);
  data.queueProjectEvent(e);
  assert.equal(data.projectEvents().length, 1);
  data.resolveProjectEvent('e1');
  assert.equal(data.projectEvents().length, 0);
});

test('checkpoint index records take cache references only', () => {
  const { data } = makeStore();
  for (const bad of ['', '  ', 'data:image/png;base64,AAAA', 'cache:secret/run']) {
    assert.throws(() => data.saveCheckpoint({ cacheRef: bad }), { message: '检查点必须使用缓存引用' }, bad);
  }
  const rec = data.saveCheckpoint({ cacheRef: ' cache:a__doc/run-1/checkpoint/canvas.png ', width: 0, height: 30, sizeBytes: -4, docName: 'doc', projectId: '' });
  assert.equal(rec.cacheRef, 'cache:a__doc/run-1/checkpoint/canvas.png');
  assert.deepEqual([rec.width, rec.height, rec.sizeBytes, rec.projectId, rec.format, rec.compression], [null, 30, 0, null, 'png', 0]);
  assert.match(rec.id, /^checkpoint-[0-9a-z]+-[0-9a-z]{6}$/);
  data.removeCheckpoint(rec.cacheRef);
  assert.deepEqual(data.checkpoints(), []);
});

test('without the storage namer the keys are "lumivander.product." and the name', () => {
  const s = new QuotaStorage();
  const data = createProductData({ storage: s, namer: null, target: null });
  data.addHistory({ prompt: 'x' });
  const p = data.createProject('p');
  data.queueProjectEvent({ id: 'e', projectId: p.id, sourceRef: 's' });
  data.saveCheckpoint({ cacheRef: 'cache:x' });
  assert.deepEqual(Array.from(s.map.keys()).sort(), ['lumivander.product.checkpoints', 'lumivander.product.history', 'lumivander.product.project.events', 'lumivander.product.projects']);
});
