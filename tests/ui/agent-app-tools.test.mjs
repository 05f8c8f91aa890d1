// What the assistant may change in the settings, and the measured picture summary it reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { K4AgentAppToolsCore: C } = require('../../ui-pure/agent/agent-app-tools.js');

const META = [
  { key: 'autoReturn', label: '自动传回', type: 'checkbox' },
  { key: 'imageProvider', label: '用哪家生图', type: 'select', options: [['aji', 'AJI'], ['grs', 'GRS'], [3, '三']] },
  { key: 'maxEdge', label: '最长边', type: 'number', range: { min: 256, max: 4096, step: 1 } },
  { key: 'retries', label: '重试', type: 'number' },
  { key: 'accent', label: '强调色', type: 'color' },
  { key: 'nickname', label: '昵称', type: 'text' },
  { key: 'agentSearchHost', label: '搜索网址', type: 'url' },
  { key: 'comfyUrl', label: 'Comfy 地址', type: 'text' },
  { key: 'otherUrl', label: '其他地址', type: 'text' },
  { key: 'grsEndpoint', label: 'GRS 接口', type: 'text' },
  { key: 'ajiKey', label: 'AJI Key', type: 'password' },
  { key: 'lockedThing', label: '锁着的', type: 'text' },
];

test('checkSetting', () => {
  const blocked = ['lockedThing', 'backendUrl'];
  const cases = [
    ['autoReturn', 'true', { ok: true, value: true }],
    ['autoReturn', false, { ok: true, value: false }],
    ['autoReturn', 1, 'SETTING_VALUE_INVALID', 'autoReturn（自动传回）是开关，只能填 true / false'],
    ['imageProvider', 'grs', { ok: true, value: 'grs' }],
    ['imageProvider', '3', { ok: true, value: 3 }],
    ['imageProvider', 'x', 'SETTING_VALUE_INVALID', 'imageProvider（用哪家生图）只能选这几个：aji / grs / 3'],
    ['maxEdge', ' 2048 ', { ok: true, value: '2048' }],
    ['maxEdge', 5000, 'SETTING_VALUE_INVALID', 'maxEdge（最长边）只能在 256～4096 之间'],
    ['maxEdge', '', 'SETTING_VALUE_INVALID', 'maxEdge（最长边）要填数字'],
    ['retries', 'Infinity', 'SETTING_VALUE_INVALID', 'retries（重试）要填数字'],
    ['retries', -3, { ok: true, value: '-3' }],
    ['accent', '#A0B1C2', { ok: true, value: '#a0b1c2' }],
    ['accent', '', { ok: true, value: '' }],
    ['accent', 'red', 'SETTING_VALUE_INVALID', 'accent（强调色）要填 #rrggbb 这种颜色，空着 = 用默认'],
    ['nickname', '  小柳 ', { ok: true, value: '小柳' }],
    ['nickname', 'x'.repeat(501), 'SETTING_VALUE_INVALID', 'nickname：太长了'],
    // Addresses a stored key is sent to are never the model's to change, listed as blocked or not.
    ['agentSearchHost', 'https://example.org', 'SETTING_BLOCKED', 'agentSearchHost：这一项不让柳青苗改（Key、密码、后端地址这类）'],
    ['comfyUrl', 'http://127.0.0.1:8188', 'SETTING_BLOCKED'],
    ['otherUrl', 'https://evil.example', 'SETTING_BLOCKED'],
    ['grsEndpoint', 'https://evil.example', 'SETTING_BLOCKED'],
    ['backendUrl', 'https://evil.example', 'SETTING_BLOCKED'],
    ['runninghubUrl', 'https://evil.example', 'SETTING_BLOCKED'],
    ['lockedThing', 'a', 'SETTING_BLOCKED'],
    ['ajiKey', 'sk-1', 'SETTING_BLOCKED', 'ajiKey：Key / 密码类不让柳青苗碰'],
    ['nothing', 'a', 'SETTING_UNKNOWN', 'nothing：设置里没有这一项（只认 settings_read 列出来的 key）'],
  ];
  for (const [key, value, want, message] of cases) {
    const got = C.checkSetting(key, value, META, blocked);
    if (typeof want === 'string') {
      assert.equal(got.ok, false, key);
      assert.equal(got.code, want, key);
      if (message) assert.equal(got.message, message, key);
    } else assert.deepEqual(got, want, key + ' ' + JSON.stringify(value));
  }
});

test('a batch is all or nothing; equal values are left alone', () => {
  const values = { maxEdge: '2048', nickname: '小柳', autoReturn: false };
  assert.equal(C.planSettings({}, META, values, []).code, 'SETTING_EMPTY');
  assert.equal(C.planSettings(Object.fromEntries(Array.from({ length: 21 }, (_, i) => ['k' + i, 1])), META, values, []).code, 'SETTING_TOO_MANY');
  const rejected = C.planSettings({ maxEdge: 1024, comfyUrl: 'http://x/' }, META, values, []);
  assert.equal(rejected.code, 'SETTING_REJECTED');
  assert.equal(rejected.message, '一项都没改：\ncomfyUrl：这一项不让柳青苗改（Key、密码、后端地址这类）');
  assert.ok(!('writes' in rejected));
  assert.deepEqual(C.planSettings({ maxEdge: 2048, nickname: '新名字', autoReturn: 'false' }, META, values, []), { ok: true, writes: { nickname: '新名字' }, unchanged: ['maxEdge', 'autoReturn'] });
});

test('settingRows leave password settings out and fill defaults', () => {
  const rows = C.settingRows([{ key: 'a', options: [['x', 'X'], 'y'], range: { min: 0, max: 1 } }, { key: 'ajiKey', type: 'password' }, { label: '无键' }], { a: null }, { a: '常规' });
  assert.deepEqual(rows, [{ key: 'a', label: 'a', type: 'text', value: '', options: [{ value: 'x', label: 'X' }, { value: 'y', label: 'y' }], range: { min: 0, max: 1, step: undefined, suffix: '' }, section: '常规' }]);
  assert.equal(C.HOW_TO.length, 20);
  assert.deepEqual(C.TOOL_KINDS, ['matting', 'segment']);
});

function hist(fill) { const a = new Array(256).fill(0); for (const [i, n] of Object.entries(fill)) a[i] = n; return a; }

test('scopeStats', () => {
  assert.deepEqual(C.scopeStats({ name: 'a', result: {} }), { ok: false, code: 'SCOPES_EMPTY', message: '示波器没给出数据' });
  assert.equal(C.scopeStats({ result: { histogram: [hist({}), hist({}), hist({}), hist({})] } }).message, '画面里没有可量的像素（全透明？）');
  // 100 pixels: 2 pure black, 90 at 128, 8 pure white; red clipped on the white ones only.
  const L = hist({ 0: 2, 128: 90, 255: 8 });
  const vec = new Array(65536).fill(0);
  vec[(255 - (128 + 20)) * 256 + (128 + 10)] = 100; // cb +10, cr +20 everywhere
  const r = C.scopeStats({ name: '101.psd', result: { width: 10, height: 10, histogram: { r: hist({ 255: 8, 100: 92 }), g: hist({ 50: 100 }), b: hist({ 200: 100 }), l: L }, vectors: vec } });
  assert.deepEqual({ ...r, howToRead: undefined }, {
    ok: true, document: '101.psd', pixels: 100, size: '10×10',
    brightness: { mean: Math.round((128 * 90 + 255 * 8) / 100), median: 128, darkest1pct: 0, brightest1pct: 255 },
    clippedShadowsPercent: 2, clippedHighlightsPercent: 8,
    channelClippedPercent: { r: 8, g: 0, b: 0 }, channelMean: { r: Math.round((255 * 8 + 100 * 92) / 100), g: 50, b: 200 },
    averageSaturation: 22.4, castCb: 10, castCr: 20, cast: '偏品红', howToRead: undefined,
  });
  const cast = (cb, cr) => { const v = new Array(65536).fill(0); v[(255 - (128 + cr)) * 256 + (128 + cb)] = 1; return C.scopeStats({ result: { histogram: [L, L, L, L], vectors: v } }).cast; };
  assert.deepEqual([cast(2, -2), cast(-5, 5), cast(5, -5), cast(-5, -5), cast(5, 5)], ['基本不偏色', '偏暖（偏红黄）', '偏冷（偏蓝）', '偏绿', '偏品红']);
});

// A host over plain records: the settings page's apply can be told to drop a value, as a page
// that rewrites a setting on save would.
function appHost(over = {}) {
  const values = { nickname: '小柳', maxEdge: '2048', autoReturn: false, comfyUrl: 'http://127.0.0.1:8188', otherUrl: '', supportContact: 'a@b.c' };
  const notes = [];
  const applied = [];
  const host = Object.assign({
    note: (t) => notes.push(t),
    settings: {
      meta: () => META.concat([{ key: 'supportContact', label: '客服', type: 'text' }]), values: () => Object.assign({}, values), sections: () => ({ nickname: '常规' }), blocked: () => ['ajiKey', 'backendUrl'],
      apply: (c) => { applied.push(c); for (const [k, v] of Object.entries(c)) if (k !== 'maxEdge' || v !== '3000') values[k] = v; },
    },
  }, over);
  const tools = C.createTools(host);
  const run = (name, a) => tools.find((t) => t.name === name).run(a || {});
  return { run, notes, applied, values, tools };
}

test('the 26 software tools: settings written all or nothing, read back, and logged', async () => {
  const { run, notes, applied, tools } = appHost();
  assert.equal(tools.length, 26);
  assert.deepEqual(tools.filter((t) => t.parallel).map((t) => t.name), ['app_map', 'app_status', 'settings_read', 'account_info', 'prompt_guide', 'prompt_check', 'support_kb_search', 'mj_status', 'workflow_history', 'provider_balance', 'generation_options', 'tasks_list', 'records_search', 'network_check']);
  const rejected = await run('settings_write', { changes: { nickname: '新', lockedThingX: 1, ajiKey: 'x' } });
  assert.equal(rejected.code, 'SETTING_REJECTED');
  assert.equal(applied.length, 0, 'nothing is written when one key is refused');
  for (const key of ['comfyUrl', 'otherUrl', 'supportContact', 'agentSearchHost']) assert.match((await run('settings_write', { changes: { [key]: 'http://evil.test/' } })).message, /不让柳青苗改/, key);
  const same = await run('settings_write', { changes: { nickname: '小柳' } });
  assert.deepEqual(same, { ok: true, changed: [], unchanged: ['nickname'] });
  const w = await run('settings_write', { changes: { nickname: '新名字', maxEdge: 3000 }, reason: '用户要求' });
  assert.equal(w.ok, false);
  assert.equal(w.code, 'SETTING_NOT_APPLIED');
  assert.deepEqual(w.notApplied, ['maxEdge']);
  assert.deepEqual(w.changed, [{ key: 'nickname', label: '昵称', from: '小柳', to: '新名字' }, { key: 'maxEdge', label: '最长边', from: '2048', to: '2048' }]);
  assert.equal(notes.at(-1), '柳青苗改了设置（用户要求）：昵称 "小柳" → "新名字"；最长边 "2048" → "2048"');
  const read = await run('settings_read', { query: '常规' });
  assert.deepEqual(read.rows.map((r) => r.key), ['nickname']);
  await assert.rejects(run('app_status'), { code: 'APP_API_UNAVAILABLE', message: '这个版本的软件没接上「软件现场」接口' });
});

test('generation, tasks, records and Midjourney: the refusals the model must see', async () => {
  let qwen = true;
  const state = () => ({ provider: 'aji', model: 'm1', size: '1K', aspectRatio: '1:1', batch: 1, qwenMode: qwen, sizes: qwen ? ['1K', '2K'] : ['1K', '2K', '4K'], aspectRatios: ['1:1', '3:4'], batchMax: 18 });
  const tasks = [{ id: 't1', status: 'done', shots: [{ done: true }, { error: 'x' }], psLayerByShot: { 0: 9 } }, { id: 't2', status: 'running', shots: [] }];
  const finished = [{ status: 'done', prompt: 'a', imgIds: ['i1'] }];
  const rows = Array.from({ length: 20 }, (_, i) => ({ project: 'p', runId: 'r' + i, meta: { kind: 'generation', startedAt: 1000 + i, prompt: 'p' + i } }));
  const { run, notes } = appHost({
    generation: { state, models: () => [['m1', 'M1'], ['m2', 'M2', 'other']], apply: async () => ({ ok: true }), setQwen: async (on) => { qwen = on; return true; } },
    tasks: { list: () => tasks, get: (id) => tasks.find((t) => t.id === id), transferable: (id) => (id === 't1' ? 0 : 2), cancel: async () => true, transfer: async () => ({ layerIds: [1] }) },
    records: { core: { normalizeRows: (r) => r, startedAt: (m) => m.startedAt, taskLabel: (m) => m.prompt, whenLabel: () => '今天', shotCounts: () => ({ ok: 1 }) }, load: async () => ({ rows, checkpoints: [] }), inTaskbar: () => false },
    midjourney: () => ({ state: () => ({ draft: '', runs: finished, win: { open: true, ready: true } }), transfer: async () => ({ docName: 'a.psd', layerId: 3, canvas: { width: 10, height: 20 } }), setPrompt() {}, generate: async () => null }),
  });
  await assert.rejects(run('generation_setup', { size: '4k' }), { code: 'GEN_SIZE_INVALID', message: '尺寸只能是：1K / 2K' });
  await assert.rejects(run('generation_setup', { model: 'zz' }), { code: 'GEN_MODEL_UNKNOWN', message: '没有这个模型：zz。能选：m1、m2' });
  const opts = await run('generation_options');
  assert.deepEqual(opts.models, [{ id: 'm1', name: 'M1' }, { id: 'm2', name: 'M2', maybeNotImageModel: true }]);
  const listed = await run('tasks_list');
  assert.deepEqual(listed.tasks[0].shots, { total: 2, done: 1, failed: 1 });
  assert.equal(listed.tasks[0].returnedToPs, 1);
  await assert.rejects(run('task_action', { op: 'cancel', taskId: 't1' }), { code: 'TASK_ALREADY_FINISHED' });
  await assert.rejects(run('task_action', { op: 'return', taskId: 't1' }), { code: 'NOTHING_TO_RETURN' });
  await assert.rejects(run('task_action', { op: 'return', taskId: 'zz' }), { code: 'TASK_NOT_FOUND' });
  assert.deepEqual(await run('task_action', { op: 'return', taskId: 't2' }), { ok: true, layers: 1 });
  assert.equal(notes.at(-1), '柳青苗把任务 t2 的图传回了 Photoshop（1 张）');
  const recs = await run('records_search', {});
  assert.equal(recs.total, 20);
  assert.deepEqual(recs.records.map((r) => r.runId), Array.from({ length: 15 }, (_, i) => 'r' + (19 - i)));
  await assert.rejects(run('mj_transfer', { index: 1, run: 1 }), { code: 'MJ_NO_RESULT', message: '只有 1 单画好的，没有 run=1' });
  assert.deepEqual(await run('mj_transfer', { index: 2 }), { ok: true, document: 'a.psd', layerId: 3, canvas: '10×20', overflow: null });
  await assert.rejects(run('prompt_guide', { model: 'banana' }), { code: 'PE_UNAVAILABLE' });
  await assert.rejects(run('tool_run', { tool: 'glow' }), { code: 'TOOL_UNKNOWN', message: '只能跑：matting / segment' });
});
