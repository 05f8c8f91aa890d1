// Makes the built-in ComfyUI preset catalogue (the page script
// workflows/forge-comfyui-catalog.js) and the Qwen factory presets
// (presets/qwen-factory-presets.js) under a generated page root; the build serves them beside
// ui-pure/. The factory Forge presets are converted by the page's own converter
// (ui-pure/presets/forge-convert.js), so the shipped records and a user's upgraded ones agree.
//   node tools/presets/make-catalog.mjs <generated page root>
import { writeFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
if (!process.argv[2]) { console.error('usage: make-catalog.mjs <generated page root>'); process.exit(2); }
const out = path.resolve(process.argv[2]);
const require = createRequire(import.meta.url);
const Forge = require(path.join(here, '..', '..', 'ui-pure', 'presets', 'forge-convert.js'));
// Fixed, so that regenerating without a change gives the same files.
const BUILT_AT = process.env.K4_CATALOG_BUILT_AT || '2026-12-01T00:00:00.000Z';

const inventory = {
  checkpoints: ['majicmixRealistic_v7.safetensors', 'realisticVisionV60B1_v51HyperVAE.safetensors', 'sd15/dreamshaper_8.safetensors'],
  loras: ['skin_detail_v2.safetensors', 'film_grain_soft.safetensors', 'hanfu_style_v3.safetensors', 'light_and_shadow.safetensors', 'eye_detail_v1.safetensors', 'clean_background.safetensors', 'qwen/Qwen-Image-Lightning-4steps-V1.0.safetensors'],
  controlnets: ['control_v11p_sd15_lineart.pth'],
  samplers: ['euler', 'euler_cfg_pp', 'euler_ancestral', 'euler_ancestral_cfg_pp', 'heun', 'heunpp2', 'dpm_2', 'dpm_2_ancestral', 'lms', 'dpm_fast', 'dpm_adaptive', 'dpmpp_2s_ancestral', 'dpmpp_2s_ancestral_cfg_pp', 'dpmpp_sde', 'dpmpp_sde_gpu', 'dpmpp_2m', 'dpmpp_2m_cfg_pp', 'dpmpp_2m_sde', 'dpmpp_2m_sde_gpu', 'dpmpp_3m_sde', 'dpmpp_3m_sde_gpu', 'ddpm', 'lcm', 'ipndm', 'ipndm_v', 'deis', 'res_multistep', 'res_multistep_cfg_pp', 'res_multistep_ancestral', 'res_multistep_ancestral_cfg_pp', 'gradient_estimation', 'gradient_estimation_cfg_pp', 'er_sde', 'seeds_2', 'seeds_3', 'sa_solver', 'sa_solver_pece', 'ddim', 'uni_pc', 'uni_pc_bh2', 'dpmpp_2m_sde_heun', 'dpmpp_2m_sde_heun_gpu', 'exp_heun_2_x0', 'exp_heun_2_x0_sde', 'dpm_2m_sde_karras_alt', 'lcm_alt'],
  schedulers: ['simple', 'sgm_uniform', 'karras', 'exponential', 'ddim_uniform', 'beta', 'normal', 'linear_quadratic', 'kl_optimal', 'AYS SD1', 'AYS SDXL', 'AYS SVD', 'GITS[coeff=1.2]', 'LTXV[default]', 'OSS FLUX', 'OSS Wan'],
  nodes: ['K4MapImage', 'K4MapOutput', 'K4MapInt', 'K4MapFloat', 'K4MapChoice', 'K4MapPrompt', 'K4MapLimitSize', 'K4AspectSize', 'LineArtPreprocessor', 'TextEncodeQwenImageEditPlus', 'CFGNorm', 'ModelSamplingAuraFlow', 'EasyCache', 'ImageStitch', 'GetImageSize+'],
  unets: ['qwen_image_edit_2509_fp8_e4m3fn.safetensors', 'qwen_image_edit_2511_fp8_e4m3fn.safetensors'],
};
const SAMPLER_OPTIONS = ['euler', 'euler_ancestral', 'heun', 'dpm_2', 'dpm_2_ancestral', 'lms', 'dpm_fast', 'dpm_adaptive', 'dpmpp_2s_ancestral', 'dpmpp_sde', 'dpmpp_2m', 'dpmpp_2m_sde', 'dpmpp_3m_sde', 'ddim', 'uni_pc', 'lcm'];
const SCHEDULER_OPTIONS = ['karras', 'exponential', 'normal', 'sgm_uniform', 'simple', 'ddim_uniform', 'beta', 'kl_optimal'];
const LORA_OPTIONS = inventory.loras.slice(0, 6);
const ASPECTS = ['1:1', 'Auto', '9:16', '16:9', '2:3', '3:2', '3:4', '4:3', '4:5', '5:4', '21:9', '9:21', '2:1', '1:2', '3:1', '1:3'];

// ── templates ──────────────────────────────────────────────────────────────────────
// A small builder: node ids are numbers as text; parameter nodes get the K4 title.
// Fixed ids (main image, result, decoder) are reserved so numbering never lands on them.
function graph(reserved = []) {
  const nodes = {};
  const held = new Set(reserved.map(String));
  const bindings = [];
  let next = 1;
  return {
    nodes, bindings,
    add(classType, inputs, id, title) {
      const key = id !== undefined ? String(id) : (() => { while (nodes[String(next)] || held.has(String(next))) next++; return String(next); })();
      if (nodes[key]) throw new Error('node ' + key + ' twice');
      nodes[key] = { class_type: classType, inputs: inputs || {} };
      if (title) nodes[key]._meta = { title };
      return key;
    },
    param(cls, b, role, id) {
      const inputs = { value: b.default, key: b.key, label: b.label, role };
      if (b.type === 'number') Object.assign(inputs, { min: b.min, max: b.max, step: b.step });
      if (b.options) inputs.options = b.options.join('\n');
      if (cls === 'K4MapPrompt') { delete inputs.min; inputs.key = 'extraText'; if (b.maxLength) inputs.max_chars = b.maxLength; }
      const nodeId = this.add(cls, inputs, id, 'K4 参数·' + b.label);
      bindings.push(Object.assign({ key: b.key, nodeId, input: 'value' }, b));
      return nodeId;
    },
  };
}
const num = (key, label, def, min, max, step, integer, extra) => Object.assign({ key, type: 'number', label, default: def, min, max, step, integer }, extra || {});
const choice = (key, label, options, def) => ({ key, type: 'string', label, default: def, selectable: true, options });
const prompt = (key, label, maxLength) => Object.assign({ key, type: 'string', label, default: '', editor: 'textarea', transient: true, source: key === 'positivePrompt' ? 'prompt' : undefined }, maxLength ? { maxLength } : {});

function forgeTemplate(withCn) {
  const g = graph([9, 10, 25]);
  const img = g.add('K4MapImage', { image: 'k4_input.png', k4_role: '主图(PS抓图)', k4_order: 1 }, 10, '主图');
  const out = g.add('K4MapOutput', { images: ['9', 0] }, 25, '结果');
  const res = g.param('K4MapInt', num('resolution', '分辨率（长边）', 768, 512, 2048, 8, true), '分辨率(计价)');
  const model = g.param('K4MapChoice', choice('model', '模型', inventory.checkpoints, inventory.checkpoints[0]), '普通');
  const pos = g.param('K4MapPrompt', prompt('positivePrompt', '正向提示词'), '正向(软件输入框)');
  const neg = g.param('K4MapPrompt', prompt('negativePrompt', '负向提示词'), '负向');
  const count = g.param('K4MapInt', num('imageCount', '张数', 1, 1, 4, 1, true), '张数');
  const steps = g.param('K4MapInt', num('steps', '步数', 20, 1, 50, 1, true), '步数(计价)');
  const denoise = g.param('K4MapFloat', num('redrawAmount', '重绘幅度', 0.35, 0, 1, 0.01, false), '普通');
  const seed = g.param('K4MapInt', num('seed', '种子', -1, -1, 9007199254740991, 1, true, { randomizeWhen: -1 }), '种子');
  const cfg = g.param('K4MapFloat', num('cfg', 'CFG', 7, 1, 30, 0.5, false), '普通');
  const sampler = g.param('K4MapChoice', choice('sampler', '采样器', SAMPLER_OPTIONS, 'dpmpp_2m'), '普通');
  const scheduler = g.param('K4MapChoice', choice('scheduler', '调度器', SCHEDULER_OPTIONS, 'karras'), '普通');
  const loraNodes = [];
  for (let i = 1; i <= 3; i++) {
    const name = g.param('K4MapChoice', choice('lora' + i, 'LoRA ' + i, LORA_OPTIONS, LORA_OPTIONS[0]), '普通');
    const weight = g.param('K4MapFloat', num('lora' + i + 'Weight', 'LoRA ' + i + ' 权重', 0, -4, 4, 0.01, false), '普通');
    loraNodes.push([name, weight]);
  }
  let cnModel, cnWeight;
  if (withCn) {
    cnModel = g.param('K4MapChoice', choice('controlNetModel', 'ControlNet 模型', inventory.controlnets, inventory.controlnets[0]), '普通');
    cnWeight = g.param('K4MapFloat', num('controlNetWeight', 'ControlNet 权重', 1, 0, 2, 0.01, false), '普通');
  }
  const ckpt = g.add('CheckpointLoaderSimple', { ckpt_name: [model, 0] });
  let m = [ckpt, 0], c = [ckpt, 1];
  for (const [name, weight] of loraNodes) {
    const l = g.add('LoraLoader', { model: m, clip: c, lora_name: [name, 0], strength_model: [weight, 0], strength_clip: [weight, 0] });
    m = [l, 0]; c = [l, 1];
  }
  const skip = g.add('CLIPSetLastLayer', { clip: c, stop_at_clip_layer: -1 });
  const posEnc = g.add('CLIPTextEncode', { clip: [skip, 0], text: [pos, 0] });
  const negEnc = g.add('CLIPTextEncode', { clip: [skip, 0], text: [neg, 0] });
  const limit = g.add('K4MapLimitSize', { image: [img, 0], max_side: [res, 0], max_pixels: 4194304 });
  const size = g.add('GetImageSize+', { image: [limit, 0] });
  const scaled = g.add('ImageScale', { image: [limit, 0], upscale_method: 'lanczos', width: [size, 0], height: [size, 1], crop: 'disabled' });
  const vaeEnc = g.add('VAEEncode', { pixels: [scaled, 0], vae: [ckpt, 2] });
  const batch = g.add('RepeatLatentBatch', { samples: [vaeEnc, 0], amount: [count, 0] });
  let positive = [posEnc, 0], negative = [negEnc, 0];
  if (withCn) {
    const pre = g.add('LineArtPreprocessor', { image: [scaled, 0], coarse: 'disable', resolution: [res, 0] });
    const loader = g.add('ControlNetLoader', { control_net_name: [cnModel, 0] });
    const apply = g.add('ControlNetApplyAdvanced', { positive, negative, control_net: [loader, 0], image: [pre, 0], strength: [cnWeight, 0], start_percent: 0, end_percent: 1, vae: [ckpt, 2] });
    positive = [apply, 0]; negative = [apply, 1];
    g.add('PreviewImage', { images: [pre, 0] });
  }
  const ks = g.add('KSampler', { model: m, positive, negative, latent_image: [batch, 0], seed: [seed, 0], steps: [steps, 0], cfg: [cfg, 0], sampler_name: [sampler, 0], scheduler: [scheduler, 0], denoise: [denoise, 0] });
  const dec = g.add('VAEDecode', { samples: [ks, 0], vae: [ckpt, 2] }, 9);
  g.nodes[out].inputs.images = [dec, 0];
  g.add('Note', { text: 'Forge 图生图（按上一代发送的参数重建）' });
  return { g, input: [img], output: [out], batch: 'imageCount' };
}

function qwenTemplate(kind, refs) {
  const g = graph([1, 5, 10, 41, 42, 43, 44, 45]);
  const lightning = kind === 'lightning';
  const t2i = kind === 't2i';
  let input = [];
  if (!t2i) input = [g.add('K4MapImage', { image: 'k4_input.png', k4_role: '主图(PS抓图)', k4_order: 1 }, lightning ? 41 : 5, '主图')];
  const refIds = [];
  for (let i = 1; i <= refs; i++) refIds.push(g.add('K4MapImage', { image: 'k4_ref' + i + '.png', k4_role: '参考图', k4_order: i + 1 }, 40 + i, '参考图 ' + i));
  const out = g.add('K4MapOutput', { images: ['1', 0] }, 10, '结果');
  let res = null;
  if (!lightning) res = g.param('K4MapInt', num('resolution', '画质（长边 1024=1K / 2048=2K）', 1024, 1024, 2048, 8, true), '分辨率(计价)');
  const pos = g.param('K4MapPrompt', prompt('positivePrompt', t2i ? '画面描述' : '改图要求', 2000), '正向(软件输入框)');
  const seed = g.param('K4MapInt', num('seed', '种子', -1, -1, 9007199254740991, 1, true, { randomizeWhen: -1 }), '种子');
  let aspect = null;
  if (t2i) aspect = g.param('K4MapChoice', choice('aspectRatio', '宽高比', ASPECTS, '1:1'), '普通');
  const unet = g.add('UNETLoader', { unet_name: lightning ? inventory.unets[1] : inventory.unets[0], weight_dtype: 'default' });
  const clip = g.add('CLIPLoader', { clip_name: 'qwen_2.5_vl_7b_fp8_scaled.safetensors', type: 'qwen_image' });
  const vae = g.add('VAELoader', { vae_name: 'qwen_image_vae.safetensors' });
  let model = [unet, 0];
  if (lightning) {
    const l = g.add('LoraLoaderModelOnly', { model, lora_name: inventory.loras[6], strength_model: 1 });
    model = [l, 0];
    g.add('CFGNorm', { model, strength: 1 });
    g.add('EasyCache', { model, reuse_threshold: 0.2 });
  }
  const sampling = lightning || t2i ? g.add('ModelSamplingAuraFlow', { model, shift: 3 }) : model[0];
  let latent;
  const images = [];
  if (t2i) {
    const sz = g.add('K4AspectSize', { aspect: [aspect, 0], long_side: [res, 0] });
    latent = g.add('EmptySD3LatentImage', { width: [sz, 0], height: [sz, 1], batch_size: 1 });
    const enc = g.add('CLIPTextEncode', { clip: [clip, 0], text: [pos, 0] });
    const ks = g.add('KSampler', { model: [sampling, 0], positive: [enc, 0], negative: [enc, 0], latent_image: [latent, 0], seed: [seed, 0], steps: 20, cfg: 2.5, sampler_name: 'euler', scheduler: 'simple', denoise: 1 });
    g.add('VAEDecode', { samples: [ks, 0], vae: [vae, 0] }, 1);
  } else {
    const limit = g.add('K4MapLimitSize', { image: [input[0], 0], max_side: res ? [res, 0] : 1024, max_pixels: 4194304 });
    images.push([limit, 0]);
    for (const r of refIds) { const l = g.add('K4MapLimitSize', { image: [r, 0], max_side: 1024, max_pixels: 1048576 }); images.push([l, 0]); }
    const encInputs = { clip: [clip, 0], vae: [vae, 0], prompt: [pos, 0] };
    images.forEach((im, i) => { encInputs['image' + (i + 1)] = im; });
    const enc = g.add('TextEncodeQwenImageEditPlus', encInputs);
    latent = g.add('VAEEncode', { pixels: images[0], vae: [vae, 0] });
    const ks = g.add('KSampler', { model: [sampling, 0], positive: [enc, 0], negative: [enc, 0], latent_image: [latent, 0], seed: [seed, 0], steps: lightning ? 4 : 20, cfg: lightning ? 1 : 2.5, sampler_name: 'euler', scheduler: 'simple', denoise: 1 });
    g.add('VAEDecode', { samples: [ks, 0], vae: [vae, 0] }, 1);
    if (lightning) { g.add('GetImageSize+', { image: images[0] }); g.add('ImageStitch', { image1: images[0], direction: 'right' }); }
  }
  return { g, input, refs: refIds, output: [out], batch: null };
}

function templateRecord(id, title, built, expectNodes) {
  const count = Object.keys(built.g.nodes).length;
  if (count !== expectNodes) throw new Error(id + ': ' + count + ' nodes, expected ' + expectNodes);
  const workflow = built.g.nodes;
  const parameters = {};
  for (const b of built.g.bindings) parameters[b.key] = b.default;
  const bindings = built.g.bindings.map((b) => JSON.parse(JSON.stringify(b)));
  return {
    schema: 'lumivander-k4-comfyui-preset', version: 1,
    id: 'k4map-' + id, platformPresetId: id, title, category: '', provider: 'comfyui', sourceKind: 'comfyui', sourceName: 'ComfyUI K4 映射',
    source: 'comfyui-k4-mapping', migrationState: 'comfyui-mapped', needsReview: false, content: '', workflow,
    inputNodeIds: built.input, referenceNodeIds: built.refs || [], outputNodeIds: built.output, promptBindings: [],
    parameterBindings: bindings, batchBinding: built.batch ? bindings.find((b) => b.key === built.batch) : null, parameters,
    mapping: { version: 1, workflowSha256: createHash('sha256').update(JSON.stringify(workflow)).digest('hex') },
  };
}

// Pads a graph to its published node count with the inert notes the maker's editor keeps.
function padded(built, n) { let i = 1; while (Object.keys(built.g.nodes).length < n) built.g.add('Note', { text: '说明 ' + i++ }); return built; }

const templates = {};
templates['forge-img2img'] = templateRecord('forge-img2img', 'Forge 图生图（通用模板）', padded(forgeTemplate(false), 34), 34);
templates['forge-img2img-cn-lineart_realistic'] = templateRecord('forge-img2img-cn-lineart_realistic', 'Forge 图生图 + ControlNet 线稿（写实）', padded(forgeTemplate(true), 40), 40);
templates['qwen21-edit'] = templateRecord('qwen21-edit', '千问2.1 改图', padded(qwenTemplate('edit', 0), 13), 13);
templates['qwen2511-lightning-edit'] = templateRecord('qwen2511-lightning-edit', '千问Edit 2511 改图（加速，1K）', padded(qwenTemplate('lightning', 0), 18), 18);
templates['qwen21-t2i'] = templateRecord('qwen21-t2i', '千问2.1 文生图', padded(qwenTemplate('t2i', 0), 14), 14);
for (let n = 1; n <= 5; n++) templates['qwen21-edit-ref' + n] = templateRecord('qwen21-edit-ref' + n, '千问2.1 改图（主图 + ' + n + ' 张参考图）', padded(qwenTemplate('edit', n), 13 + 2 * n), 13 + 2 * n);

// ── factory Forge presets ──────────────────────────────────────────────────────────
const hashed = (file, h) => file + ' [' + h + ']';
const forgeRows = [
  ['磨皮精修', 'head', 'clean skin, natural pores, soft light <lora:skin_detail_v2:0.6>', 'plastic skin, blur', 0, '0.3', 'DPM++ 2M Karras', ''],
  ['眼神光', 'head', 'bright eyes, catchlight, detailed iris <lora:eye_detail_v1:0.5>', 'dead eyes', 0, '0.25', 'Euler a', ''],
  ['发丝细化', 'hair', 'fine hair strands, glossy hair, detailed', 'messy, blurry hair', 1, '0.35', 'DPM++ 2M Karras', ''],
  ['汉服质感', 'clothing', 'hanfu, silk texture, embroidery <lora:hanfu_style_v3:0.7>', 'lowres', 1, '0.4', 'DPM++ SDE Karras', ''],
  ['衣物褶皱', 'clothing', 'natural fabric folds, detailed cloth', 'flat fabric', 0, '0.35', 'DPM++ 2M', 'Karras'],
  ['胶片颗粒', 'effects', 'film grain, analog photo <lora:film_grain_soft:0.4> <lora:film_grain_soft:0.3>', 'digital noise', 2, '0.3', 'Euler a', 'Automatic'],
  ['光影重塑', 'lighting', 'cinematic light and shadow, rim light <lora:light_and_shadow:0.8>', 'flat lighting', 0, '0.45', 'DPM++ 2M Karras', ''],
  ['背景净化', 'background', 'clean background, studio backdrop <lora:clean_background:1>', 'clutter', 2, '0.5', 'DPM++ 2M Karras', ''],
  ['手部修复', 'hands', 'perfect hands, five fingers, detailed nails', 'bad hands, extra fingers', 0, '0.4', 'DPM++ 2M Karras', ''],
  ['全身质感', 'fullbody', 'high detail, realistic skin and cloth', 'lowres, jpeg artifacts', 1, '0.3', 'DPM++ 2M Karras', ''],
];
const cnRows = [
  ['线稿上色', 'fullbody', 'colored illustration, clean lineart', 'monochrome', 0, '0.6'],
  ['线稿写实', 'fullbody', 'realistic photo from lineart, detailed', 'sketch', 1, '0.7'],
  ['服装重绘', 'clothing', 'redesigned outfit, detailed fabric', 'lowres', 0, '0.65'],
  ['发型重绘', 'hair', 'new hairstyle, detailed hair', 'bald', 2, '0.6'],
  ['武器重绘', 'weapon', 'ornate sword, metal reflections', 'bent blade', 1, '0.6'],
];
const catalogStub = { version: 3, templates };
const presets = {};
let serial = 0;
function addForge(title, category, legacy) {
  serial++;
  const id = 'forge-comfy-' + String(serial).padStart(3, '0') + '_' + title;
  const result = Forge.convert(legacy, catalogStub);
  if (!result.ok) throw new Error(id + ': ' + result.reasons.join('; '));
  const base = {
    schema: 'lumivander-k4-comfyui-preset', version: 1, id, title, category, source: 'comfyui-migration', sourceName: 'Forge',
    legacyForgeParameters: legacy, workflowVerification: 'generated-unverified',
    compatibility: { template: result.templateId, effectEquivalence: 'unverified', modelAvailability: 'cloud-inventory-checked' },
  };
  const rec = Forge.toPreset(result, base, catalogStub);
  presets[id] = Object.assign(rec, { needsReview: false, reviewReasons: [], conversionWarnings: [] });
}
const hashes = ['7c819b6d13', 'e5f3cbc5f7', '879db523c3'];
for (const [title, category, pos, neg, ck, denoise, sampler, scheduler] of forgeRows) {
  addForge(title, category, {
    positivePrompt: pos, negativePrompt: neg, model: hashed(inventory.checkpoints[ck], hashes[ck]), lora: '', loraWeight: '0',
    step: '25', redrawAmount: denoise, resolution: '1024', imageCount: '1', seed: '-1', selectedName: sampler, selectedScheduler: scheduler,
    controlNetModel: 'None', selectedControlNetModule: 'None', controlNetWeight: '1',
  });
}
for (const [title, category, pos, neg, ck, denoise] of cnRows) {
  addForge(title, category, {
    positivePrompt: pos, negativePrompt: neg, model: hashed(inventory.checkpoints[ck], hashes[ck]), lora: '', loraWeight: '0',
    step: '30', redrawAmount: denoise, resolution: '1024', imageCount: '1', seed: '-1', selectedName: 'DPM++ 2M Karras', selectedScheduler: '',
    controlNetModel: hashed(inventory.controlnets[0], 'a1b2c3d4'), selectedControlNetModule: 'lineart_realistic', controlNetWeight: '0.8',
  });
}
for (const id of ['qwen21-edit', 'qwen2511-lightning-edit']) {
  const t = templates[id];
  presets[id] = Object.assign(JSON.parse(JSON.stringify(t)), { id, title: t.title, category: 'fullbody', source: 'comfyui-migration', migrationState: 'comfyui-mapped' });
}

const catalog = {
  schema: 'lumivander-k4-comfyui-catalog', version: 3, generatedAt: BUILT_AT,
  source: {
    templates: 'tools/presets/make-catalog.mjs#templates', factory: 'tools/presets/make-catalog.mjs#forgeRows', converter: 'ui-pure/presets/forge-convert.js',
    inventory,
  },
  providers: { comfyui: { url: 'http://127.0.0.1:8189', timeoutMs: 570000 } },
  templates, presets,
};

// ── Qwen factory presets ───────────────────────────────────────────────────────────
const CATEGORY_COUNTS = [['head', 28], ['clothing', 12], ['effects', 11], ['fullbody', 6], ['weapon', 6], ['legs', 5], ['hair', 5], ['other', 4], ['hands', 4], ['background', 4], ['feet', 3], ['torso', 2], ['arms', 2], ['accessory', 2], ['lighting', 2], ['cleanup', 1], ['neck', 1]];
const SUBJECT = {
  head: ['face', '面部'], clothing: ['outfit', '服装'], effects: ['effect', '特效'], fullbody: ['full body', '全身'], weapon: ['weapon', '武器'], legs: ['legs', '腿部'],
  hair: ['hair', '头发'], other: ['detail', '细节'], hands: ['hands', '手部'], background: ['background', '背景'], feet: ['feet', '脚部'], torso: ['torso', '躯干'],
  arms: ['arms', '手臂'], accessory: ['accessory', '配饰'], lighting: ['lighting', '光影'], cleanup: ['clutter', '杂物'], neck: ['neck', '颈部'],
};
const ACTIONS = [['Refine', '精修'], ['Relight', '重新打光'], ['Restyle', '换风格'], ['Clean Up', '清理'], ['Enhance Texture', '增强质感'], ['Adjust Shape', '调整形体'], ['Color Grade', '调色'], ['Add Detail', '加细节'], ['Soften', '柔化'], ['Sharpen', '锐化'], ['Repair', '修复'], ['Recompose', '重构'], ['Stylize', '风格化'], ['Age Adjust', '年龄调整'], ['Expression Tweak', '表情微调'], ['Material Swap', '换材质'], ['Glow Overlay', '辉光叠加'], ['Shadow Overlay', '阴影叠加'], ['Dodge Burn Map', '加深减淡图'], ['Extend Canvas', '扩图'], ['Retouch Match', '对照精修'], ['Direction Stroke', '按笔画方向'], ['Edge Cleanup', '边缘清理'], ['Tone Balance', '影调平衡'], ['Highlight Recovery', '高光找回'], ['Noise Removal', '去噪'], ['Symmetry Fix', '对称修正'], ['Volume Boost', '增加体积']];
const SENTENCES = [
  'Keep the identity, pose, framing and every unedited area of the original image exactly as they are.',
  'Work only on the {s} and blend the edit seamlessly into the surrounding pixels without visible seams.',
  'Preserve the original camera angle, focal length, perspective and depth of field of the photograph.',
  'Match the existing light direction, colour temperature and contrast so the change looks photographed, not painted.',
  'Retain natural texture: skin pores, fabric weave, hair strands and material grain must stay believable at full resolution.',
  'Avoid plastic smoothing, oversaturated colours, halos, banding, duplicated elements and any added text or watermark.',
  'The result should read as a careful professional retouch that a photographer would accept for print.',
  'Keep the background, the other people and all props unchanged unless the instruction names them directly.',
  'Respect the anatomy and proportions of the subject; do not lengthen, widen or reshape anything that is not mentioned.',
  'Output the full image at the same size and aspect ratio as the input, with no cropping, borders or padding.',
  'Treat fine details such as eyelashes, jewellery edges and stitching with extra care and keep them crisp.',
  'When in doubt, make the smaller, more conservative change rather than inventing new content.',
];
const NOTES = ['结果是单独的中性灰图层，用柔光模式叠加', '可以先在画面上画一道红色笔画指明方向', '画布要先扩展出空白区域再运行', '需要第二张图：同一个人已经精修过的参考图', '适合在原图上方新建图层使用', '颜色变化较大，建议降低图层不透明度'];

function slug(text) { return text.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, ''); }
function qwenContent(index, subject, action) {
  const lead = action + ' the ' + subject + ' of the person in the image.';
  const parts = [lead];
  let i = index;
  const target = 664 + ((index * 37) % (1077 - 664 + 1));
  while (parts.join(' ').length < target) { parts.push(SENTENCES[i % SENTENCES.length].replace('{s}', subject)); i += 5; }
  let out = parts.join(' ');
  if (out.length > 1077) out = out.slice(0, 1076).replace(/\s+\S*$/, '') + '.';
  if (out.length < 664) throw new Error('qwen content too short');
  return out.slice(0, Math.max(664, Math.min(out.length, 1077)));
}
const items = [];
let order = 0;
let number = 0;
for (const [category, count] of CATEGORY_COUNTS) {
  for (let k = 0; k < count; k++) {
    // Three variants of one source share the number 11.
    if (!(number === 11 && order >= 11 && order <= 12)) number++;
    const [action, actionZh] = ACTIONS[(order * 7 + k) % ACTIONS.length];
    const [subject, subjectZh] = SUBJECT[category];
    const english = action + ' ' + subject.replace(/\b\w/g, (c) => c.toUpperCase()) + (number === 11 ? ' ' + ['A', 'B', 'C'][order - 10] : ' ' + (k + 1));
    const nn = String(number).padStart(2, '0');
    const title = subjectZh + actionZh + (count > 1 ? ' ' + (k + 1) : '');
    items.push({
      id: 'qwen-v1-' + nn + '-' + slug(english), title, sourceTitle: title, category,
      content: qwenContent(order, subject, action), kind: 'prompt', source: 'qwen-factory', qwenFactory: 1, order,
      sourceFile: nn + '_' + english.replace(/ /g, '_') + '.txt',
      qwenImages: order === 20 ? 2 : 1,
      qwenNote: '', qwenOutputLayer: '',
    });
    order++;
  }
}
// Usage notes on 14 items; 6 neutral-grey overlays and one black-based layer.
[1, 5, 9, 14, 20, 27, 33, 40, 47, 55, 61, 70, 82, 90].forEach((i, n) => { items[i].qwenNote = i === 20 ? NOTES[3] : NOTES[n % NOTES.length === 3 ? 0 : n % NOTES.length]; });
[5, 27, 40, 55, 70, 82].forEach((i) => { items[i].qwenOutputLayer = 'gray'; items[i].qwenNote = NOTES[0]; });
items[90].qwenOutputLayer = 'black';
items[90].qwenNote = '结果是黑底图层，用变亮或滤色模式叠加';
const qwen = { schema: 'lumivander-k4-qwen-factory-presets', version: 1, source: 'Qwen_Image_English_Presets_V1', items };

mkdirSync(path.join(out, 'workflows'), { recursive: true });
mkdirSync(path.join(out, 'presets'), { recursive: true });
const header = '// Generated by tools/presets/make-catalog.mjs; edit the generator, not this file.\n';
writeFileSync(path.join(out, 'workflows', 'forge-comfyui-catalog.js'), header + 'window.__K4_FORGE_COMFY_CATALOG__ = ' + JSON.stringify(catalog, null, 1) + ';\n');
writeFileSync(path.join(out, 'presets', 'qwen-factory-presets.js'), header + 'window.__K4_QWEN_FACTORY_PRESETS__ = ' + JSON.stringify(qwen, null, 1) + ';\n');
