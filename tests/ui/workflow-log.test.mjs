// The workflow log on a test clock over both stores (memory and IndexedDB): merged manual
// steps, tasks seen already finished, preset snapshots per content, summary and bundle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { IDBFactory } from 'fake-indexeddb';

const require = createRequire(import.meta.url);
const { K4WorkflowLogCore: W } = require('../../ui-pure/agent/workflow-log.js');

function clock() {
  const c = { t: 1_000_000, timers: [] };
  c.now = () => c.t;
  c.setTimeout = (fn, ms) => { const h = { at: c.t + ms, fn }; c.timers.push(h); return h; };
  c.clearTimeout = (h) => { c.timers = c.timers.filter((x) => x !== h); };
  c.advance = (ms) => { c.t += ms; for (const h of c.timers.filter((x) => x.at <= c.t)) { c.clearTimeout(h); h.fn(); } };
  return c;
}
const stores = [['memory', () => W.memoryStore()], ['IndexedDB', () => W.indexedStore('wf-' + Math.random(), new IDBFactory())]];

for (const [name, makeStore] of stores) {
  test(name + ': three strokes within a minute become one ps-step, written after a minute of quiet or before the next task', async () => {
    const c = clock();
    const presets = { p1: { title: '修脸', content: 'v1', parameters: { s: 1 } } };
    const store = makeStore();
    const log = W.createLog({ store, now: c.now, setTimeout: c.setTimeout, clearTimeout: c.clearTimeout, presetOf: (id) => presets[id] });
    const stroke = (doc, step) => log.observeDocEvent({ type: 'project:document', kind: 'changed', docName: doc, historyStep: step });
    stroke('a.psd', '画笔'); c.advance(20000); stroke('a.psd', '画笔'); c.advance(20000); stroke('a.psd', '画笔');
    c.advance(59000);
    await log.flushWrites();
    assert.equal(await store.count(), 0, 'still within the quiet minute');
    c.advance(2000);
    await log.flushWrites();
    assert.equal(await store.count(), 1, 'a minute of quiet wrote the step');
    let rows = await log.recent({});
    assert.deepEqual(rows.map((r) => [r.type, r.step, r.count]), [['ps-step', '画笔', 3]]);
    stroke('a.psd', '污点修复');
    log.observeDocEvent({ type: 'project:document', kind: 'changed', docName: 'a.psd' });
    log.observeTask({ id: 't1', runId: 'r1', status: 'done', presetId: 'p1', docName: 'a.psd', shots: [{ status: 'done' }, { status: 'failed', error: 'x' }], batch: 2 });
    log.observeDocEvent({ type: 'other', kind: 'changed' });
    rows = await log.recent({});
    assert.deepEqual(rows.map((r) => r.type + ':' + (r.step || r.task || '')), ['ps-step:画笔', 'ps-step:污点修复', 'ps-step:（插件太旧，不知道是哪一步）', 'task-start:r1#t1', 'task-end:r1#t1']);
    assert.deepEqual([rows[4].ok, rows[4].total], [1, 2]);

    // Layers placed later are a return; an edited preset is a new snapshot.
    log.observeTask({ id: 't1', runId: 'r1', status: 'done', psLayerIds: [5, 6] });
    presets.p1 = { title: '修脸', content: 'v2', parameters: { s: 1 } };
    log.observeTask({ id: 't2', runId: 'r1', status: 'running', presetId: 'p1', docName: 'a.psd' });
    log.observeTask({ id: 't3', runId: 'r1', status: 'running', presetId: 'gone', prompt: 'p', docName: 'a.psd' });
    log.observeTask({ id: 't2', runId: 'r1', status: 'failed', error: 'e'.repeat(300) });
    stroke('a.psd', '曲线');
    log.observeDocEvent({ type: 'project:document', kind: 'exported', docName: 'a.psd' });
    const b = await log.bundle({});
    const starts = b.events.filter((e) => e.type === 'task-start');
    assert.notEqual(starts[0].preset.key, starts[1].preset.key);
    assert.deepEqual(Object.keys(b.presets).sort(), [starts[0].preset.key, starts[1].preset.key].sort());
    assert.equal(b.presets[starts[1].preset.key].content, 'v2');
    assert.deepEqual(starts[2].preset, { key: '', id: 'gone', title: '', missing: true });
    assert.equal(starts[2].prompt, undefined, 'a preset task keeps no prompt');
    assert.deepEqual(b.events.filter((e) => e.type === 'task-return').map((e) => e.layers), [2]);
    assert.equal(b.events.find((e) => e.type === 'task-end' && e.task === 'r1#t2').error.length, 200);
    assert.deepEqual(b.events.slice(-2).map((e) => e.type), ['ps-step', 'ps-exported']);

    const s = await log.summary({});
    assert.deepEqual(s.presets, [{ name: '修脸', n: 2 }, { name: 'gone', n: 1 }]);
    assert.deepEqual(s.stepsAfterAI, [{ name: '曲线', n: 1 }]);
    assert.deepEqual(s.perDocument.find((d) => d.doc === 'a.psd').sequence, ['手工·画笔', '手工·污点修复', '手工·（插件太旧，不知道是哪一步）', '出图·修脸', '出图·修脸', '出图·gone', '手工·曲线']);
  });
}

test('rows pass the scrubber before they are stored', async () => {
  const R = require('../../ui-pure/agent/assistant-runtime.js');
  const store = W.memoryStore();
  const log = W.createLog({ store, scrub: (row) => R.scrub(row, ['my-secret-value']) });
  log.observeTask({ id: 't', status: 'running', prompt: 'use my-secret-value and Bearer abcdefghijkl', label: 'api_key="abcdefgh"' });
  const [row] = await log.recent({});
  assert.equal(row.prompt, 'use [已隐藏] and Bearer [已隐藏]');
  assert.equal(row.label, 'api_key="[已隐藏]"');
});

test('hash is djb2 in base 36 with the length', () => {
  assert.equal(W.hash('a'), ((5381 * 33 + 97) >>> 0).toString(36) + '-1');
  assert.notEqual(W.hash('p\nv1\n{}'), W.hash('p\nv2\n{}'));
});
