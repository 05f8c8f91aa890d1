// K4LayoutCore: the rules a stored, snapshotted, exported or imported card layout must meet,
// each refusal with the text the user sees.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const Core = require('../../ui-pure/layout/layout-core.js');

const row = (id, name = id, hidden = false) => ({ id, name, hidden });
const REQUIRED = ['generation', 'presets', 'settings', 'engines', 'history'];
const layout = (over = {}) => ({ schema: 'lumivander-layout', version: 1, cards: Core.defaults.cards, active: 'generation', ...over });

test('a layout of only the five required cards gains the other seven at the end, debug hidden', () => {
  const out = Core.cards(REQUIRED.map((id) => row(id)));
  assert.deepEqual(out.map((c) => c.id), [...REQUIRED, 'projects', 'assistant', 'debug', 'feedback', 'community', 'midjourney', 'teach']);
  assert.deepEqual(out.filter((c) => c.hidden).map((c) => c.id), ['debug']);
  assert.equal(out.find((c) => c.id === 'projects').name, '项目');
});

test('the retired tutorial card is dropped silently; an unknown id is refused', () => {
  const out = Core.cards([row('tutorial'), ...REQUIRED.map((id) => row(id))]);
  assert.ok(!out.some((c) => c.id === 'tutorial'));
  assert.throws(() => Core.cards([row('mystery'), ...REQUIRED.map((id) => row(id))]), { message: '布局卡片编号重复或无法识别' });
});

test('card list refusals', () => {
  const cases = [
    ['not a list', 'x', '布局必须包含原有核心卡'],
    ['too few rows', [row('generation'), row('presets')], '布局必须包含原有核心卡'],
    ['a repeated id', [...REQUIRED.map((id) => row(id)), row('presets')], '布局卡片编号重复或无法识别'],
    ['a blank name', [row('generation', '   '), ...REQUIRED.slice(1).map((id) => row(id))], '卡片名称或可见性无效'],
    ['a 41-character name', [row('generation', 'x'.repeat(41)), ...REQUIRED.slice(1).map((id) => row(id))], '卡片名称或可见性无效'],
    ['a non-boolean hidden', [{ id: 'generation', name: 'g', hidden: 'no' }, ...REQUIRED.slice(1).map((id) => row(id))], '卡片名称或可见性无效'],
    ['a required card missing', ['generation', 'presets', 'settings', 'engines', 'projects'].map((id) => row(id)), '布局缺少核心卡'],
  ];
  for (const [what, input, message] of cases) assert.throws(() => Core.cards(input), { message }, what);
});

test('settings is never hidden and a hidden active card gives way to the first visible one', () => {
  const cards = Core.defaults.cards.map((c) => ({ ...c, hidden: c.id === 'settings' || c.id === 'generation' }));
  const out = Core.normalize(layout({ cards, active: 'generation' }));
  assert.equal(out.cards.find((c) => c.id === 'settings').hidden, false);
  assert.equal(out.active, 'presets');
  assert.equal(Core.normalize(layout({ active: 'nowhere' })).active, 'generation');
});

test('appearance: ranges, colours and the tint switch', () => {
  assert.deepEqual(Core.appearance({ opacity: '70', blur: 0, themeCardBg: '#A0b0C0', themeText: '', themeNoTint: true, extra: 1 }),
    { themeNoTint: true, opacity: '70', blur: '0', themeCardBg: '#A0b0C0', themeText: '' });
  assert.deepEqual(Core.appearance(null), {});
  for (const [input, message] of [
    [{ opacity: 34 }, '外观数值超出范围'], [{ blur: 101 }, '外观数值超出范围'], [{ opacity: 'abc' }, '外观数值超出范围'],
    [{ themeAccent: '#12345' }, '主题颜色格式无效'], [{ themeText: 'red' }, '主题颜色格式无效'], [{ themeNoTint: 'yes' }, '主题开关无效'],
  ]) assert.throws(() => Core.appearance(input), { message }, JSON.stringify(input));
});

test('silhouette: limits on entries, aspect, ids, names and coordinates', () => {
  const a = (over = {}) => ({ id: 'a1', name: '左臂', x: 1, y: 2, w: 3, h: 4, z: 0, ...over });
  assert.equal(Core.silhouette(undefined), null);
  assert.deepEqual(Core.silhouette({ canvasAspect: 1.5, assets: [a({ locked: true, color: 'x' })] }),
    { canvasAspect: 1.5, assets: [{ id: 'a1', name: '左臂', x: 1, y: 2, w: 3, h: 4, z: 0, locked: true }] });
  const cases = [
    [{ canvasAspect: 1, assets: Array.from({ length: 1001 }, (_, i) => a({ id: 'a' + i })) }, '剪影布局条目过多或格式无效'],
    [{ canvasAspect: 0.05, assets: [] }, '剪影画布比例无效'],
    [{ canvasAspect: 20, assets: [] }, '剪影画布比例无效'],
    [{ canvasAspect: 1, assets: [a(), a()] }, '剪影编号无效或重复'],
    [{ canvasAspect: 1, assets: [a({ id: 'x'.repeat(161) })] }, '剪影编号无效或重复'],
    [{ canvasAspect: 1, assets: [a({ name: 'n'.repeat(201) })] }, '剪影名称无效'],
    [{ canvasAspect: 1, assets: [a({ w: 0 })] }, '剪影位置或尺寸无效'],
    [{ canvasAspect: 1, assets: [a({ x: 100001 })] }, '剪影位置或尺寸无效'],
    [{ canvasAspect: 1, assets: [a({ y: Infinity })] }, '剪影位置或尺寸无效'],
    [{ canvasAspect: 1, assets: [a({ hidden: 1 })] }, '剪影可见性无效'],
  ];
  for (const [input, message] of cases) assert.throws(() => Core.silhouette(input), { message });
});

test('the layout file: schema, version, the 1 MB limit and malformed JSON', () => {
  assert.throws(() => Core.normalize({ schema: 'other', version: 1, cards: [] }), { message: '此文件不是支持的 K4 布局文件' });
  assert.throws(() => Core.normalize(layout({ version: 2 })), { message: '此文件不是支持的 K4 布局文件' });
  const big = JSON.stringify(layout({ pad: 'x'.repeat(1024 * 1024) }));
  assert.throws(() => Core.parse(big), { message: '布局文件不能超过 1 MB' });
  assert.throws(() => Core.parse('{"schema":'), SyntaxError);
  const text = JSON.stringify(layout({ appearance: { opacity: '80' }, silhouette: { canvasAspect: 1, assets: [] } }), null, 2);
  const back = Core.parse(text);
  assert.deepEqual(back, Core.normalize(JSON.parse(text)), 'export then import gives the same layout');
});

test('free placement is kept only in its outer shape and size', () => {
  const fp = { layout: { units: [{ id: 'u1' }] }, collapsed: ['presets', 3] };
  assert.deepEqual(Core.normalize(layout({ freePlacement: fp })).freePlacement, { layout: { units: [{ id: 'u1' }] }, collapsed: ['presets'] });
  assert.equal('freePlacement' in Core.normalize(layout({ freePlacement: { layout: {} } })), false);
  const huge = { layout: { units: [{ pad: 'x'.repeat(256 * 1024) }] } };
  assert.equal('freePlacement' in Core.normalize(layout({ freePlacement: huge })), false);
});

test('orderedIndices: visible cards in layout order, page positions, unknown ids skipped', () => {
  const l = Core.normalize(layout({ cards: [row('settings'), row('history', 'h', true), row('generation'), row('presets'), row('engines')] }));
  assert.deepEqual(Core.orderedIndices(l, ['generation', 'presets', 'settings', 'engines', 'history']), [2, 0, 1, 3]);
});
