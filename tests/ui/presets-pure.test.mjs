// Pure tables: the Forge conversion, the tool silhouettes' factory test, icon rail and hit
// test, tool opening, and the consistency of the shipped catalogue and Qwen bundle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import vm from 'node:vm';
import { readUi } from './lib/page.mjs';

const require = createRequire(import.meta.url);
const Forge = require('../../ui-pure/presets/forge-convert.js');
const TS = require('../../ui-pure/presets/tool-silhouettes.js');
// The catalogue and the Qwen bundle are the page scripts the build generates.
function pageGlobal(rel, name) {
  const sandbox = { window: {} };
  vm.runInNewContext(readUi(rel), sandbox);
  return JSON.parse(JSON.stringify(sandbox.window[name]));
}
const catalog = pageGlobal('workflows/forge-comfyui-catalog.js', '__K4_FORGE_COMFY_CATALOG__');

const LORAS = catalog.templates['forge-img2img'].parameterBindings.find((b) => b.key === 'lora1').options;
const CKPT = catalog.templates['forge-img2img'].parameterBindings.find((b) => b.key === 'model').options;
const base = { model: CKPT[0] + ' [abc123]', positivePrompt: 'a girl', negativePrompt: '', step: '20' };

test('Forge conversion: the edge cases of samplers, numbers, LoRAs, models and ControlNet', () => {
  const cases = [
    ['two tags of one LoRA add up', { positivePrompt: 'x <lora:skin_detail_v2:0.4> y <lora:skin_detail_v2:0.3>' }, (r) => {
      assert.equal(r.parameters.lora1, LORAS[0]); assert.equal(r.parameters.lora1Weight, 0.7); assert.equal(r.parameters.lora2Weight, 0); assert.equal(r.content, 'x  y');
    }],
    ['old sampler name carries its schedule', { selectedName: 'DPM++ 2M Karras' }, (r) => { assert.equal(r.parameters.sampler, 'dpmpp_2m'); assert.equal(r.parameters.scheduler, 'karras'); assert.ok(r.ok); }],
    ['Euler a with Automatic is noisy', { selectedName: 'Euler a', selectedScheduler: 'Automatic' }, (r) => {
      assert.equal(r.parameters.sampler, 'euler_ancestral'); assert.equal(r.parameters.scheduler, 'normal');
      assert.ok(r.warnings.includes('这个采样器每一步都会加随机噪声，云端和原 Forge 出图构图风格一致，但不会逐像素相同'));
    }],
    ['a hashed model in another folder matches by base name', { model: 'models\\Stable-diffusion\\dreamshaper_8.safetensors [879db523c3]' }, (r) => assert.equal(r.parameters.model, 'sd15/dreamshaper_8.safetensors')],
    ['steps 0 is the fallback', { step: '0' }, (r) => { assert.equal(r.parameters.steps, 20); assert.deepEqual(r.warnings.filter((w) => w.startsWith('步数')), []); }],
    ['steps 80 clamp with the range warning', { step: 80 }, (r) => { assert.equal(r.parameters.steps, 50); assert.ok(r.warnings.includes('步数 80 超出平台范围 1~50，已按 50')); }],
    ['a word for a number', { cfg: 'seven' }, (r) => { assert.equal(r.parameters.cfg, 7); assert.ok(r.warnings.includes('CFG「seven」不是数字，已用 7')); }],
    ['an unknown scheduler', { selectedName: 'Euler', selectedScheduler: 'weird' }, (r) => assert.deepEqual(r.reasons, ['调度器「weird」云端没有对应'])],
    ['no model', { model: '' }, (r) => assert.deepEqual(r.reasons, ['预设里没写模型'])],
    ['a ControlNet module without template', { controlNetModel: 'control_v11p_sd15_canny', selectedControlNetModule: 'canny' }, (r) => {
      assert.deepEqual(r.reasons, ['ControlNet 预处理「canny」云端还不支持']); assert.deepEqual(r.parameters, {}); assert.equal(r.templateId, 'forge-img2img-cn-canny');
    }],
    ['four LoRAs on three slots', { positivePrompt: LORAS.slice(0, 4).map((l) => '<lora:' + l.replace('.safetensors', '') + ':0.5>').join(' ') }, (r) => {
      assert.ok(r.reasons.includes('用了 4 个 LoRA，云端模板最多 3 个')); assert.deepEqual([r.parameters.lora1, r.parameters.lora2, r.parameters.lora3], LORAS.slice(0, 3));
    }],
    ['hypernetworks are refused, negative tags only warn', { positivePrompt: 'a <hypernet:foo:1>', negativePrompt: 'bad <lora:film_grain_soft:1>' }, (r) => {
      assert.ok(r.reasons.includes('提示词里有 hypernetwork，云端不支持')); assert.ok(r.warnings.includes('负向提示词里的 LoRA 标签已去掉（Forge 只认正向里的）')); assert.equal(r.negativePrompt, 'bad');
    }],
    ['the preset\'s own LoRA first, weight 0 read as 1', { lora: 'film_grain_soft', loraWeight: '0' }, (r) => { assert.equal(r.parameters.lora1, 'film_grain_soft.safetensors'); assert.equal(r.parameters.lora1Weight, 1); }],
  ];
  for (const [name, extra, check] of cases) {
    const r = Forge.convert(Object.assign({}, base, extra), catalog);
    try { check(r); } catch (e) { e.message = name + ': ' + e.message; throw e; }
  }
  const twins = { options: ['a/model.safetensors', 'b/model.ckpt'] };
  assert.equal(Forge.resolveOption('c/model [123]', twins.options), null, 'two options with that base name never pick');
});

test('toPreset carries the template and never stores the positive prompt as a parameter', () => {
  const r = Forge.convert(Object.assign({}, base, { selectedName: 'DPM++ 2M Karras' }), catalog);
  const p = Forge.toPreset(r, { id: 'x', title: 't', legacyForgeParameters: base }, catalog);
  assert.deepEqual([p.provider, p.sourceKind, p.migrationState, p.needsReview, p.platformPresetId, p.forgeConversion.catalogVersion], ['comfyui', 'forge', 'comfyui-converted', false, 'forge-img2img', 3]);
  assert.equal('positivePrompt' in p.parameters, false);
  assert.equal(p.parameters.steps, 20);
  assert.deepEqual(p.promptBindings, []);
});

test('factory test: a renamed, moved or re-imaged tool asset is the user\'s own', () => {
  const def = TS.get('tool-glow');
  const factory = TS.asset(def);
  assert.equal(TS.isFactoryAsset(factory), true);
  const cases = [
    ['renamed', { name: '我的辉光' }], ['moved by 0.01', { x: factory.x + 0.01 }], ['image replaced', { display: new Blob(['<svg/>'], { type: 'image/svg+xml' }) }],
    ['a PNG of the same size', { mask: new Blob([new Uint8Array(factory.mask.size)], { type: 'image/png' }) }],
  ];
  for (const [name, change] of cases) assert.equal(TS.isFactoryAsset(Object.assign({}, factory, change)), false, name);
  assert.equal(TS.isFactoryAsset(Object.assign({}, factory, { x: factory.x + 0.0000005 })), true, 'within a millionth');
  assert.deepEqual(TS.definitions.map((d) => d.slot).filter((s) => s === 5), [], 'slot 5 stays free');
  assert.equal(TS.definitions.length, 20);
});

test('icon rail: three tools with 30 px margins take left, right, then left of the next row', () => {
  const tools = ['tool-matting', 'tool-segment', 'tool-sam2'].map((k) => Object.assign(TS.asset(TS.get(k)), { hidden: false }));
  const frame = { width: 360, height: 500, canvasWidth: 300, canvasHeight: 450, canvasLeft: 30, canvasTop: 25 };
  const layout = TS.previewLayout(tools, frame, []);
  const px = (id) => { const c = layout[id]; return [Math.round(frame.canvasLeft + c.x * frame.canvasWidth), Math.round(frame.canvasTop + c.y * frame.canvasHeight)]; };
  assert.deepEqual(tools.map((t) => px(t.id)), [[2, 12], [334, 12], [2, 40]]);
  assert.deepEqual(TS.previewLayout(tools, Object.assign({}, frame, { canvasWidth: 360, canvasLeft: 0 }), []), {}, 'a canvas without margins leaves no cells');
  assert.deepEqual(TS.previewLayout(tools, { width: NaN }, []), {});
  // A user-moved tool keeps its own place and blocks the cells it covers.
  const moved = Object.assign({}, tools[0], { x: -0.1, y: 0 });
  const l2 = TS.previewLayout([moved, tools[1]], frame, []);
  assert.equal(l2[moved.id], undefined);
  assert.ok(l2[tools[1].id]);
});

test('preview hit test: rail cells hit anywhere, drawn assets only on their mask, hidden never', () => {
  const rail = Object.assign(TS.asset(TS.get('tool-glow')), { hidden: false });
  const drawn = { id: 'user', x: 0.5, y: 0.5, w: 0.2, h: 0.2, hidden: false, _hit: { w: 2, h: 2, data: new Uint8Array([1, 0, 0, 0]) } };
  const hidden = Object.assign({}, drawn, { id: 'hidden', hidden: true, _hit: { w: 1, h: 1, data: new Uint8Array([1]) } });
  const layout = { [rail.id]: { x: -0.1, y: 0, w: 0.08, h: 0.05 } };
  const cases = [[-0.05, 0.02, rail.id], [0.55, 0.55, 'user'], [0.65, 0.65, null], [0.55, 0.65, null], [0.8, 0.8, null]];
  for (const [x, y, want] of cases) { const a = TS.previewHitTest([drawn, rail, hidden], layout, x, y); assert.equal(a ? a.id : null, want, x + ',' + y); }
});

test('opening tools: the launcher of a creative tool goes to the workbench, a saved preset to its editor', () => {
  const calls = [];
  const globals = {
    K4ToolWorkbench: { has: (k) => k === 'scene', canOpen: () => true, open: (k, p) => calls.push(['bench', k, p.id]) },
    K4CreativeTools: { open: (mode, p) => calls.push(['creative', mode, p && p.id]) },
    K4DLSS: { open: (...a) => calls.push(['dlss', a.length]) },
  };
  const scene = TS.get('scene');
  TS.open(globals, { id: scene.presetId, kind: 'scene-pack', toolLauncher: 'scene' });
  TS.open(globals, { id: 'p_mine', kind: 'scene-pack' });
  TS.open(globals, { id: 'x', kind: 'dlss' });
  assert.deepEqual(calls, [['bench', 'scene', scene.presetId], ['creative', 'scene', 'p_mine'], ['dlss', 0]]);
  assert.throws(() => TS.open(globals, { kind: 'prompt' }), { message: '这条预设没有对应的工具工作面' });
  assert.throws(() => TS.open(globals, { kind: 'tool-eyegaze' }), { message: '眼神调整工具未加载，请重新打开软件' });
  assert.equal(TS.available(globals, { kind: 'dlss' }), true);
  assert.equal(TS.icon('tool-glow', 999, 'red').includes('width="256"') && TS.icon('tool-glow', 999, 'red').includes('stroke="currentColor"'), true);
  assert.equal(TS.icon('nothing'), '');
});

test('a tool whose module comes with the page\'s rest counts as there until the rest ran, and opens once it has', async () => {
  const waiting = [];
  let pending = true;
  const calls = [];
  const globals = { K4LateScripts: { restPending: () => pending, afterRest: (fn) => (pending ? waiting.push(fn) : fn()) } };
  assert.equal(TS.available(globals, { kind: 'tool-eyegaze' }), true, 'before the rest ran');
  const opened = TS.open(globals, { id: 'x', kind: 'tool-eyegaze' });
  assert.equal(calls.length, 0);
  // The rest runs: the module is there now and the open goes on.
  globals.K4EyeGaze = { open: (...a) => { calls.push(a.length); return 'handle'; } };
  pending = false;
  for (const fn of waiting.splice(0)) fn();
  assert.equal(await opened, 'handle');
  assert.deepEqual(calls, [0]);
  // After the rest, a module that is still not there is missing for good.
  assert.equal(TS.available(globals, { kind: 'dlss' }), false);
  assert.throws(() => TS.open(globals, { kind: 'dlss', id: 'y' }), { message: 'DLSS工具未加载，请重新打开软件' });
  // One that never came: the open that waited says so.
  pending = true;
  const late = TS.open(globals, { id: 'z', kind: 'dlss' });
  pending = false;
  for (const fn of waiting.splice(0)) fn();
  await assert.rejects(late, { message: 'DLSS工具未加载，请重新打开软件' });
});

test('the catalogue: every binding names a node, every output is K4MapOutput', () => {
  assert.equal(catalog.schema, 'lumivander-k4-comfyui-catalog');
  assert.equal(catalog.version, 3);
  const counts = { 'forge-img2img': 34, 'forge-img2img-cn-lineart_realistic': 40, 'qwen21-edit': 13, 'qwen2511-lightning-edit': 18, 'qwen21-t2i': 14, 'qwen21-edit-ref1': 15, 'qwen21-edit-ref2': 17, 'qwen21-edit-ref3': 19, 'qwen21-edit-ref4': 21, 'qwen21-edit-ref5': 23 };
  assert.deepEqual(Object.keys(catalog.templates).sort(), Object.keys(counts).sort());
  const inv = catalog.source.inventory;
  assert.deepEqual([inv.checkpoints, inv.loras, inv.controlnets, inv.samplers, inv.schedulers, inv.nodes, inv.unets].map((l) => l.length), [3, 7, 1, 46, 16, 15, 2]);
  const all = [...Object.values(catalog.templates), ...Object.values(catalog.presets)];
  for (const t of all) {
    const wf = t.workflow;
    for (const b of t.parameterBindings) assert.ok(wf[b.nodeId], t.id + ': binding ' + b.key + ' names node ' + b.nodeId);
    for (const id of t.outputNodeIds) assert.equal(wf[id].class_type, 'K4MapOutput', t.id + ' output ' + id);
    for (const id of [...t.inputNodeIds, ...t.referenceNodeIds]) assert.equal(wf[id].class_type, 'K4MapImage', t.id + ' image ' + id);
  }
  for (const [id, n] of Object.entries(counts)) assert.equal(Object.keys(catalog.templates[id].workflow).length, n, id);
  assert.deepEqual(catalog.templates['qwen21-edit-ref3'].referenceNodeIds, ['41', '42', '43']);
  assert.deepEqual(catalog.templates['qwen2511-lightning-edit'].inputNodeIds, ['41']);
  const presets = Object.keys(catalog.presets);
  assert.equal(presets.length, 17);
  assert.equal(presets.filter((id) => /^forge-comfy-\d{3}_/.test(id)).length, 15);
  assert.equal(Object.values(catalog.presets).filter((p) => p.platformPresetId === 'forge-img2img-cn-lineart_realistic').length, 5);
});

test('the Qwen bundle: 98 prompts of the fixed form and category counts', () => {
  const q = pageGlobal('presets/qwen-factory-presets.js', '__K4_QWEN_FACTORY_PRESETS__');
  assert.deepEqual([q.schema, q.version, q.items.length], ['lumivander-k4-qwen-factory-presets', 1, 98]);
  const counts = {};
  for (const it of q.items) counts[it.category] = (counts[it.category] || 0) + 1;
  assert.deepEqual(counts, { head: 28, clothing: 12, effects: 11, fullbody: 6, weapon: 6, legs: 5, hair: 5, other: 4, hands: 4, background: 4, feet: 3, torso: 2, arms: 2, accessory: 2, lighting: 2, cleanup: 1, neck: 1 });
  assert.ok(q.items.every((it) => /^qwen-v1-\d\d-[a-z0-9-]+$/.test(it.id) && it.content.length >= 664 && it.content.length <= 1077));
  assert.equal(new Set(q.items.map((it) => it.id)).size, 98);
  assert.equal(q.items.filter((it) => it.id.startsWith('qwen-v1-11-')).length, 3);
  assert.deepEqual(q.items.map((it) => it.order), Array.from({ length: 98 }, (_, i) => i));
  assert.equal(q.items.filter((it) => !it.qwenNote).length, 84);
  assert.deepEqual([q.items.filter((it) => it.qwenOutputLayer === 'gray').length, q.items.filter((it) => it.qwenOutputLayer === 'black').length, q.items.filter((it) => it.qwenImages === 2).length], [6, 1, 1]);
});
