// The persona prompt per working preference and the offline knowledge entries per caller.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const P = require('../../ui-pure/agent/agent-prompt.js');
const KB = require('../../ui-pure/agent/knowledge-base.js');

test('build: the preference lines per mode; auto has no fallback line and its own stop line before the report', () => {
  const cases = [
    [{}, P.MODES.each, P.CARE.normal, P.FALLBACK.ask, '【必须停下问用户】'],
    [{ mode: 'weird', care: 'careful', fallback: 'auto' }, P.MODES.each, P.CARE.careful, P.FALLBACK.auto, '【必须停下问用户】'],
    [{ mode: 'once', care: 'fast' }, P.MODES.once, P.CARE.fast, P.FALLBACK.ask, '【必须停下问用户】'],
    [{ mode: 'auto', fallback: 'ask' }, P.MODES.auto, P.CARE.normal, null, '【全自动下也必须停的】'],
  ];
  for (const [prefs, mode, care, fallback, stop] of cases) {
    const t = P.build(prefs);
    const block = t.split('\n\n').find((s) => s.startsWith('【这次的工作方式'));
    assert.deepEqual(block.split('\n').slice(1), ['- ' + mode, '- ' + care, ...(fallback ? ['- ' + fallback] : [])], JSON.stringify(prefs));
    const parts = t.split('\n\n');
    assert.ok(parts.at(-2).startsWith(stop), JSON.stringify(prefs));
    assert.ok(parts.at(-1).startsWith('【干完活怎么汇报】'));
    assert.ok(t.startsWith('你叫柳青苗'));
  }
  assert.ok(!P.build({ mode: 'auto' }).includes('工具坏了'));
  assert.deepEqual(P.normalize(null), { mode: 'each', care: 'normal', fallback: 'ask' });
});

test('knowledge search: published entries for everyone, drafts only for students asking for them', () => {
  assert.deepEqual(KB.search('备份').map((e) => e.id), ['workflow.agent']);
  assert.deepEqual(KB.search('影调'), []);
  assert.deepEqual(KB.search('影调', { includeDrafts: true }), []);
  const student = { includeDrafts: true, entitlements: ['knowledge.student'] };
  const tone = KB.search('影调', student);
  assert.deepEqual(tone.map((e) => [e.id, e.audience, e.status, e.source]), [['portrait.tone', 'student', 'draft', 'development-example']]);
  assert.equal(KB.search('', { limit: 0 }).length, 1);
  assert.equal(KB.search('').length, 3);
  assert.equal(KB.search('', Object.assign({ limit: 99 }, student)).length, 10);
  assert.deepEqual(KB.search('png', { topic: ' 检查点 ' }).map((e) => e.id), ['workflow.checkpoint']);
  assert.equal(KB.get('portrait.hair'), null);
  assert.equal(KB.get('portrait.hair', student).title, '毛发');
  assert.deepEqual(KB.listTopics(), ['任务与费用', 'Agent 安全', '检查点']);
  const e = KB.search('积分')[0];
  e.tags.push('changed');
  assert.ok(!KB.search('积分')[0].tags.includes('changed'), 'callers get copies');
});
