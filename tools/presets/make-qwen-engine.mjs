// Makes the open-model engine bundle (workflows/qwen-engine.js under a generated page root,
// served beside ui-pure/): the fixed ComfyUI graphs for text-to-image, editing, and editing
// with 1 to 5 references, each a complete ComfyUI preset record with its mapping fingerprint
// (SHA-256 of the graph in canonical JSON).
//   node tools/presets/make-qwen-engine.mjs <generated page root>   write the bundle
//   node tools/presets/make-qwen-engine.mjs --print                 print it
import { writeFileSync, mkdirSync } from 'node:fs';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Model files the graphs load. The names are ours to fix; the local ComfyUI must hold them.
export const UNET_FILE = 'qwen_image_2.1_fp8_e4m3fn.safetensors';
export const CLIP_FILE = 'qwen_2.5_vl_7b_fp8_scaled.safetensors';
export const VAE_FILE = 'qwen_image_vae.safetensors';
export const REF_MAX = 5;
export const ASPECTS = ['1:1', 'Auto', '9:16', '16:9', '2:3', '3:2', '3:4', '4:3', '4:5', '5:4', '21:9', '9:21', '2:1', '1:2', '3:1', '1:3'];

export function canonical(v) {
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  if (v && typeof v === 'object') return '{' + Object.keys(v).sort().map((k) => JSON.stringify(k) + ':' + canonical(v[k])).join(',') + '}';
  return JSON.stringify(v);
}
export const fingerprint = (graph) => createHash('sha256').update(canonical(graph)).digest('hex');

function buildGraph(kind, refs) {
  const t2i = kind === 't2i';
  const n = {};
  const node = (id, class_type, inputs, title) => { n[id] = { class_type, inputs, _meta: { title } }; };
  node('1', 'UNETLoader', { unet_name: UNET_FILE, weight_dtype: 'default' }, '千问2.1 模型');
  node('2', 'CLIPLoader', { clip_name: CLIP_FILE, type: 'qwen_image', device: 'default' }, '千问2.1 文本编码');
  node('3', 'VAELoader', { vae_name: VAE_FILE }, '千问2.1 VAE');
  node('4', 'QwenImage21Cache', { model: ['1', 0] }, '模型缓存');
  node('20', 'K4MapInt', { value: 1024, min: 1024, max: 2048, step: 8, label: '分辨率' }, 'K4 分辨率');
  node('21', 'K4MapPrompt', { text: '', role: '正向(软件输入框)', max_chars: 2000 }, 'K4 提示词');
  node('22', 'K4MapInt', { value: -1, min: -1, max: 9007199254740991, step: 1, label: '种子' }, 'K4 种子');
  node('12', 'K4MapPrompt', { text: '', role: '反向', max_chars: 2000 }, 'K4 反向提示词');
  const encode = { clip: ['2', 0], vae: ['3', 0], prompt: ['21', 0] };
  let latent;
  if (t2i) {
    node('23', 'K4MapChoice', { value: '1:1', choices: ASPECTS.join(','), label: '比例' }, 'K4 比例');
    node('24', 'K4AspectSize', { ratio: ['23', 0], long_side: ['20', 0] }, 'K4 比例尺寸');
    node('25', 'EmptyLatentImage', { width: ['24', 0], height: ['24', 1], batch_size: 1 }, '空白画布');
    latent = ['25', 0];
  } else {
    node('5', 'K4MapImage', { image: 'input.png' }, 'K4 主图');
    node('6', 'K4MapLimitSize', { image: ['5', 0], long_side: ['20', 0] }, 'K4 限制尺寸');
    node('7', 'VAEEncode', { pixels: ['6', 0], vae: ['3', 0] }, '主图编码');
    encode.image1 = ['6', 0];
    for (let i = 1; i <= refs; i++) {
      node(String(40 + i), 'K4MapImage', { image: 'ref' + i + '.png' }, 'K4 参考图 ' + i);
      encode['image' + (i + 1)] = [String(40 + i), 0];
    }
    latent = ['7', 0];
  }
  node('8', 'TextEncodeQwenImage21', encode, '正向编码');
  node('11', 'TextEncodeQwenImage21', { clip: ['2', 0], vae: ['3', 0], prompt: ['12', 0] }, '反向编码');
  node('9', 'KSampler', { model: ['4', 0], seed: ['22', 0], steps: 25, cfg: 1.0, sampler_name: 'euler', scheduler: 'simple', denoise: 1.0, positive: ['8', 0], negative: ['11', 0], latent_image: latent }, '采样');
  node('13', 'VAEDecode', { samples: ['9', 0], vae: ['3', 0] }, '解码');
  node('10', 'K4MapOutput', { images: ['13', 0] }, 'K4 结果');
  return n;
}

function engine(kind, refs) {
  const t2i = kind === 't2i';
  const id = t2i ? 't2i' : refs ? 'edit-ref' + refs : 'edit';
  const workflow = buildGraph(kind, refs);
  const parameterBindings = [
    { key: 'resolution', nodeId: '20', input: 'value', type: 'number', label: '分辨率', min: 1024, max: 2048, step: 8, integer: true, default: 1024 },
    { key: 'positivePrompt', nodeId: '21', input: 'text', type: 'string', label: '提示词', editor: 'textarea', transient: true, source: 'prompt', maxLength: 2000 },
    { key: 'seed', nodeId: '22', input: 'value', type: 'number', label: '种子', min: -1, max: 9007199254740991, step: 1, integer: true, randomizeWhen: -1, default: -1 },
  ];
  if (t2i) parameterBindings.push({ key: 'aspectRatio', nodeId: '23', input: 'value', type: 'string', label: '比例', editor: 'select', options: ASPECTS.slice(), default: '1:1' });
  return {
    schema: 'lumivander-k4-comfyui-preset', version: 1, id: 'k4map-qwen21-' + id, platformPresetId: 'qwen21-' + id,
    title: t2i ? '千问2.1 文生图' : refs ? '千问2.1 改图（主图 + ' + refs + ' 张参考图）' : '千问2.1 改图',
    category: '', provider: 'comfyui', sourceKind: 'comfyui', sourceName: 'ComfyUI K4 映射', source: 'comfyui-k4-mapping',
    migrationState: 'comfyui-mapped', needsReview: false, content: '', workflow,
    inputNodeIds: t2i ? [] : ['5'], referenceNodeIds: Array.from({ length: refs }, (_, i) => String(41 + i)), outputNodeIds: ['10'],
    promptBindings: [], parameterBindings, batchBinding: null, parameters: { resolution: 1024, seed: -1 },
    mapping: { version: 1, fingerprint: fingerprint(workflow) },
  };
}

export function bundle() {
  const engines = { t2i: engine('t2i', 0), edit: engine('edit', 0) };
  for (let i = 1; i <= REF_MAX; i++) engines['ref' + i] = engine('edit', i);
  return { schema: 'lumivander-k4-qwen-engine', version: 1, refMax: REF_MAX, engines };
}

export function text() {
  return '// Generated by tools/presets/make-qwen-engine.mjs; edit the generator, not this file.\n'
    + 'window.__K4_QWEN_ENGINE__ = ' + JSON.stringify(bundle(), null, 1) + ';\n';
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  if (process.argv[2] === '--print') process.stdout.write(text());
  else if (!process.argv[2]) { console.error('usage: make-qwen-engine.mjs <generated page root> | --print'); process.exitCode = 2; }
  else {
    const dir = path.join(path.resolve(process.argv[2]), 'workflows');
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'qwen-engine.js'), text());
  }
}
