// The prompt libraries through their guide: the pieces per model, mode and task, and the check
// of a finished prompt against each model's hard rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
for (const m of ['pe-banana', 'pe-gptimage', 'pe-qwen', 'pe-midjourney', 'pe-framing']) require('../../ui-pure/agent/' + m + '.js');
const G = require('../../ui-pure/agent/prompt-guide.js');
const ids = (r) => r.pieces.map((p) => p.id);

test('guide: pieces per model, mode and task', () => {
  assert.equal(G.guide({ model: 'mj', mode: 'edit' }).code, 'MJ_NO_EDIT');
  const gpt = G.guide({ model: 'openai', task: 'face' });
  assert.equal(gpt.model, 'gpt-image');
  assert.equal(ids(gpt)[0], 'gpt.adapter');
  assert.ok(!ids(gpt).some((id) => ['fmt.slider', 'fmt.blank', 'assemble'].includes(id)));
  assert.deepEqual(G.check({ model: 'gpt-image', text: gpt.text }).problems, [], 'the pieces themselves pass the check');
  const compose = ids(G.guide({ model: 'banana', task: 'compose' }));
  assert.ok(compose.includes('multi') && !compose.includes('vfx') && !compose.includes('template.d'));
  assert.ok(compose.includes('fmt.slider'));
  assert.ok(ids(G.guide({ model: 'qwen', query: '做成 16:9 的海报' })).includes('qwen.sizing'));
  assert.ok(!ids(G.guide({ model: 'qwen', query: '把天空换成晚霞' })).includes('qwen.sizing'));
  const fallback = G.guide({ model: 'dall-e', task: 'nope' });
  assert.deepEqual([fallback.model, fallback.task, fallback.canUseSlider], ['banana', 'generic', true]);
  assert.match(fallback.text, /^## 身份 \+ 两条铁律\n/);
  assert.ok(fallback.framing.startsWith('# 框选标准'));
  assert.equal(G.guide({ model: 'mj' }).framing, undefined);
  assert.equal(G.check({ model: 'dall-e', text: 'x' }).code, 'PE_MODEL_UNKNOWN');
  assert.equal(G.check({ model: 'qwen', text: '  ' }).code, 'PE_TEXT_EMPTY');
});

test('check: the hard rules per model', () => {
  const fill = '把上衣换成【填空:颜色=红色】';
  assert.deepEqual(G.check({ model: 'gpt-image', text: fill }).problems, ['填空字段']);
  assert.deepEqual(G.check({ model: 'banana', text: fill + '\n// MODULE_START:x' }), { ok: true, problems: [], notes: [], model: 'banana' });
  const q = (o) => G.check({ model: 'qwen', text: JSON.stringify(o) }).notes;
  assert.deepEqual(G.check({ model: 'qwen', text: 'not json' }).notes, ['不是合法 JSON —— 官方 PE 要求输出三段 JSON。']);
  assert.deepEqual(q({ rewritten_prompt: 'a' }), ['缺少字段：需要 rewritten_prompt / wh_ratio / ratio_follow 三个。']);
  assert.deepEqual(q({ rewritten_prompt: 'a 3:4 portrait\nsecond', wh_ratio: '3:4', ratio_follow: '<image1>' }), [
    'rewritten_prompt 里有换行 —— 必须是一整段。', 'wh_ratio 和 ratio_follow 同时有值 —— 这两个互斥。', 'rewritten_prompt 里出现了画幅/分辨率信息 —— 必须挪进 wh_ratio。']);
  assert.equal(G.check({ model: 'qwen', text: JSON.stringify({ rewritten_prompt: 'make the sky orange', wh_ratio: '', ratio_follow: '<image1>' }) }).ok, true);
  const mj = G.check({ model: 'midjourney', text: 'a cat::2 sitting on a sofa' });
  assert.deepEqual([mj.problems, mj.notes], [['已废弃的 :: 加权语法'], ['没看到任何参数 —— MJ 至少要定 --ar。']]);
  assert.deepEqual(G.check({ model: 'mj', text: 'a cat without a hat --ar 1:1' }).notes, ['正文里可能有否定句 —— MJ 会把它当画面内容。要排除请用 --no。']);
  assert.equal(G.check({ model: 'mj', text: 'a cat on a sofa --ar 3:2 --no hat' }).ok, true);
});
