// The project manager's rules on the real product data store: questions on close, export and
// renewed edits, decisions that silence them, re-linking by path, and a capture's project.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { createProductData } = require('../../ui-pure/records/product-data.js');
const Core = require('../../ui-pure/records/project-manager-core.js');

class MemoryStorage {
  constructor() { this.map = new Map(); }
  get length() { return this.map.size; }
  key(i) { return Array.from(this.map.keys())[i] ?? null; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
}

function setup() {
  const data = createProductData({ storage: new MemoryStorage(), namer: null, target: null });
  let n = 0; let changes = 0;
  const manager = Core.createManager({ data, randomId: () => 'u' + (++n), onChange: () => { changes += 1; } });
  const project = data.createProject('海报');
  return { data, manager, project, changes: () => changes };
}
const doc = (over = {}) => ({ sessionId: 's1', id: 7, name: 'a.psd', path: '/w/a.psd', width: 10, height: 10, historyId: 1, ...over });
const snap = (...documents) => ({ type: 'project:snapshot', documents });
const item = (data, projectId) => data.getProject(projectId).items[0];

test('a tracked image closed while unmarked asks once; "later" shows and then stays quiet', () => {
  const { data, manager, project } = setup();
  manager.register(project.id, [doc()]);
  manager.observe(snap(doc()));
  manager.observe(snap());
  manager.observe(snap());
  manager.observe({ type: 'project:document', kind: 'closed', id: 'ev-1', document: doc() });
  const pending = manager.pendingEvents();
  assert.equal(pending.length, 1, 'one question per item');
  assert.equal(pending[0].kind, 'closed');
  assert.equal(item(data, project.id).document.open, false);

  manager.decide(pending[0].id, 'later');
  const it = item(data, project.id);
  assert.equal(it.status, 'pending', '"later" is stored as pending');
  assert.equal(manager.displayStatus(it), 'later');
  manager.observe(snap(doc()));
  manager.observe({ type: 'project:document', kind: 'exported', id: 'ev-2', document: doc() });
  assert.deepEqual(manager.pendingEvents(), [], 'nothing more is asked until marked otherwise');
  assert.throws(() => manager.decide(pending[0].id, 'completed'), { message: '待确认事项已处理' });
});

test('a completed image edited again asks once per revision and "keep" silences that revision', () => {
  const { data, manager, project } = setup();
  manager.register(project.id, [doc()]);
  manager.mark(project.id, item(data, project.id).sourceRef, 'completed');
  manager.observe(snap(doc({ historyId: 2 })));
  manager.observe(snap(doc({ historyId: 2 })));
  let pending = manager.pendingEvents();
  assert.equal(pending.length, 1);
  assert.equal(pending[0].kind, 'changed');
  manager.decide(pending[0].id, 'keep');
  assert.equal(item(data, project.id).status, 'completed');
  manager.observe({ type: 'project:document', kind: 'changed', id: 'late-event', document: doc({ historyId: 2 }) });
  assert.deepEqual(manager.pendingEvents(), [], 'the acknowledged revision asks nothing');
  manager.observe(snap(doc({ historyId: 3 })));
  pending = manager.pendingEvents();
  assert.equal(pending.length, 1, 'a new revision asks again');
  manager.decide(pending[0].id, 'reworking');
  assert.equal(item(data, project.id).status, 'reworking');
  assert.deepEqual(manager.pendingEvents(), []);
});

test('re-linking by path happens only when it is unambiguous', () => {
  const cases = [
    // [what, open documents after the reopen, expected session of the item]
    ['one reopened document with the saved path re-links', [doc({ sessionId: 's2', id: 9 })], 's2'],
    ['two open documents with the same path never re-link', [doc({ sessionId: 's2', id: 9 }), doc({ sessionId: 's3', id: 10 })], 's1'],
  ];
  for (const [what, reopened, session] of cases) {
    const { data, manager, project } = setup();
    manager.register(project.id, [doc()]);
    manager.observe(snap(doc()));
    manager.observe(snap(...reopened));
    assert.equal(item(data, project.id).document.sessionId, session, what);
  }
});

test('register, mark and rebind refuse what would corrupt the records', () => {
  const { data, manager, project } = setup();
  assert.throws(() => manager.register(project.id, []), { message: '请先勾选需要纳入项目的 Photoshop 图片' });
  assert.throws(() => manager.register(project.id, [doc({ id: 1.5 })]), { message: '文档身份不完整，请重新读取 Photoshop 列表' });
  assert.throws(() => manager.register('project-gone', [doc()]), { message: '项目不存在' });
  manager.register(project.id, [doc(), doc({ sessionId: 's2', id: 8, path: '/w/b.psd' })]);
  manager.register(project.id, [doc()]);
  const items = data.getProject(project.id).items;
  assert.equal(items.length, 2, 'a bound document is not added twice');
  assert.match(items[0].sourceRef, /^ps-item:/);
  assert.throws(() => manager.mark(project.id, 'ps-item:none', 'completed'), { message: '图片记录已不存在' });
  assert.throws(() => manager.mark(project.id, items[0].sourceRef, 'finished'), { message: '图片状态无效' });
  assert.throws(() => manager.rebind(project.id, items[0].sourceRef, doc({ sessionId: 's2', id: 8 })), { message: '这张图片已绑定到当前项目的其他记录' });
  manager.mark(project.id, items[0].sourceRef, 'completed');
  manager.rebind(project.id, items[0].sourceRef, doc({ sessionId: 's9', id: 99 }));
  const after = data.getProject(project.id).items[0];
  assert.equal(after.status, 'completed', 'rebind keeps the status');
  assert.equal(after.document.projectDecision.choice, 'completed', 'and the saved decision');
  assert.throws(() => manager.observe({ type: 'project:document', kind: 'closed', id: '', document: doc() }), { message: 'Photoshop 项目事件身份不完整，请重新读取图片' });
  assert.throws(() => manager.observe({ type: 'project:snapshot' }), { message: 'Photoshop 项目事件无效' });
});

test('repeated snapshots that change nothing do not call onChange', () => {
  const { manager, project, changes } = setup();
  manager.register(project.id, [doc()]);
  manager.observe(snap(doc()));
  const before = changes();
  manager.observe(snap(doc()));
  manager.observe(snap(doc()));
  assert.equal(changes(), before);
});

test('a capture belongs to the selected project only when one open document and one item match', () => {
  const project = { id: 'p', items: [{ sourceRef: 'r', document: doc() }] };
  const rows = [
    ['the one match', [project], 'p', { docId: 7, docName: 'a.psd' }, [doc()], 'p'],
    ['no selection', [project], '', { docId: 7, docName: 'a.psd' }, [doc()], ''],
    ['a name that differs', [project], 'p', { docId: 7, docName: 'b.psd' }, [doc()], ''],
    ['a document id that is no integer', [project], 'p', { docId: '7', docName: 'a.psd' }, [doc()], ''],
    ['two open documents that match', [project], 'p', { docId: 7, docName: 'a.psd' }, [doc(), doc({ sessionId: 's2' })], ''],
    ['two items bound to the document', [{ id: 'p', items: [{ document: doc() }, { document: doc() }] }], 'p', { docId: 7, docName: 'a.psd' }, [doc()], ''],
  ];
  for (const [what, projects, selected, capture, docs, want] of rows) assert.equal(Core.projectIdForCapture(projects, selected, capture, docs), want, what);
});
