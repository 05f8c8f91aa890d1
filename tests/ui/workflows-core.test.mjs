// The workflow runtime's pure rules (configuration, safe parameters, bindings, references,
// prompt limit), the open-model mode's retry waits and reroute, and the unified scheduler's
// state machine against an account side and adapters that record what they are asked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { generatedPath, readUi, makePage, closeAllPages, tick } from './lib/page.mjs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(here, '..', '..', 'ui-pure');
const S = require(path.join(ui, 'workflows/workflow-scheduler.js'));
const W = require(path.join(ui, 'workflows/workflow-runtime.js'));
const Q = require(path.join(ui, 'workflows/qwen-mode.js'));
globalThis.window = globalThis;
require(generatedPath('workflows/qwen-engine.js'));
const ENGINE = globalThis.__K4_QWEN_ENGINE__;

const graph = {
  '3': { class_type: 'KSampler', inputs: { seed: 7, steps: 20 } },
  '6': { class_type: 'CLIPTextEncode', inputs: { text: 'old' } },
  '9': { class_type: 'SaveImage', inputs: { images: ['8', 0] } },
};

test('a bare API graph and a wrapper with a nested workflow normalise alike; extras override', () => {
  const bare = W.normalizeConfig(graph);
  const { workflow: nested, ...wrapped } = W.normalizeConfig({ workflow: { prompt: graph } });
  assert.deepEqual(wrapped, bare);
  assert.deepEqual(nested, { prompt: graph }, 'the wrapper keeps its own copy for RunningHub');
  assert.deepEqual(bare.inputNodeIds, []);
  assert.equal(bare.batchBinding, null);
  const fromApi = W.normalizeConfig({ apiPrompt: graph, outputNodeIds: [9], inputNodeIds: [5, ''] });
  assert.deepEqual(fromApi.outputNodeIds, ['9']);
  assert.deepEqual(fromApi.inputNodeIds, ['5']);
  const over = W.normalizeConfig({ workflow: { prompt: graph, outputNodeIds: ['9'] } }, { outputNodeIds: ['3'], workflowId: 'w1' });
  assert.deepEqual(over.outputNodeIds, ['3']);
  assert.equal(over.workflowId, 'w1');
});

test('persistent parameters keep only what is safe to store', () => {
  const png = 'iVBORw0KGgo' + 'A'.repeat(60);
  const cases = [
    ['apiKey', 'abc', false], ['api_key', 'abc', false], ['token', 'x', false], ['key', 'x', false], ['accessToken', 'x', false],
    ['password', 'x', false], ['imageBase64', 'x', false], ['__proto__', 1, false], ['secretSauce', 'x', false],
    ['image', png, false], ['ref', 'data:image/png;base64,AAAA', false], ['long', 'A'.repeat(1024), false],
    ['url', 'https://h.example/x.png?token=abc', false], ['url2', 'https://u:p@h.example/', false], ['bad', 'http://[x', false],
    ['note', 'my key: sk-abcdefghijklmnop', false], ['note2', 'password=hunter2hunter2', false],
    ['page', 'https://h.example/x.png?size=2', true], ['seed', 5, true], ['cfg', 1.5, true], ['on', false, true], ['none', null, true],
    ['nan', NaN, false], ['text', '夜景', true], ['huge', 'a'.repeat(20001), false], ['list', new Array(257).fill(1), false],
  ];
  const params = Object.fromEntries(cases.map(([k, v]) => [k, v]));
  const kept = W.persistentParameters(params, { prompt: graph, parameterBindings: [{ key: 'text', nodeId: '6', input: 'text', sensitive: false }] });
  for (const [k, , keep] of cases) assert.equal(Object.prototype.hasOwnProperty.call(kept, k), keep, k);
  const sens = W.persistentParameters({ lora: 'x' }, { prompt: graph, parameterBindings: [{ key: 'lora', sensitive: true }] });
  assert.deepEqual(sens, {});
  let deep = { v: 1 };
  for (let i = 0; i < 10; i++) deep = { d: deep };
  const d = W.persistentParameters({ deep });
  let depth = 0;
  for (let n = d.deep; n && n.d; n = n.d) depth++;
  assert.ok(depth < 9);
  const big = Object.fromEntries(Array.from({ length: 10 }, (_, i) => ['t' + i, '夜 '.repeat(5000)]));
  const cut = W.persistentParameters(big);
  assert.ok(Object.keys(cut).length >= 5 && Object.keys(cut).length < 10, 'the 65,536-character budget stops the copy');
});

test('binding values: coercion, clamping and random seeds', () => {
  const cfg = {
    prompt: { '20': { class_type: 'K4MapInt', inputs: { value: 1024 } }, '22': { class_type: 'K4MapInt', inputs: { value: -1 } }, '30': { class_type: 'X', inputs: { on: false, name: 'n' } } },
    parameterBindings: [
      { key: 'resolution', nodeId: '20', input: 'value', type: 'number', min: 1024, max: 2048 },
      { key: 'seed', nodeId: '22', input: 'value', type: 'number', randomizeWhen: -1, default: -1 },
      { key: 'on', nodeId: '30', input: 'on', type: 'boolean' },
      { key: 'positivePrompt', nodeId: '30', input: 'name', type: 'string' },
      { key: 'imageCount', nodeId: '30', input: 'count', type: 'number' },
    ],
  };
  const table = [
    [{ resolution: 4096, seed: -1, on: 'true' }, { resolution: 2048, on: true }],
    [{ resolution: '', seed: 5, on: 1 }, { resolution: 1024, seed: 5, on: false }],
    [{ resolution: 'abc', seed: 'x' }, { resolution: 1024 }],
  ];
  for (const [input, expected] of table) {
    const r = W.resolveParameters(cfg, input, '海边', 3, () => 0.25);
    for (const [k, v] of Object.entries(expected)) assert.equal(r[k], v, k + ' of ' + JSON.stringify(input));
    assert.equal(r.positivePrompt, '海边');
    assert.equal(r.imageCount, 3);
  }
  const fresh = W.resolveParameters(cfg, { seed: -1 }, '', 1, () => 0.5).seed;
  assert.ok(Number.isInteger(fresh) && fresh >= 0 && fresh <= 2 ** 53 - 2);
  const garbage = W.resolveParameters(cfg, { seed: 'x' }, '', 1, () => 0.5).seed;
  assert.ok(garbage >= 0, 'a seed that is not a number falls back to −1 and is randomised');
  assert.deepEqual(W.billingParameters({ batch: 3, workflowParameters: { resolution: 2000, seed: 9 } }, cfg), { resolution: 2000, seed: 9, on: false, imageCount: 3 });
  assert.equal(W.transientBinding({ key: 'negativePrompt', input: 'text' }), true);
  assert.equal(W.transientBinding({ key: 'promptModel', input: 'ckpt_name' }), false);
});

test('reference rules for local and platform runs', () => {
  const img = Buffer.from('\x89PNG....').toString('base64');
  const cfg = {
    prompt: { '5': { class_type: 'LoadImage', inputs: { image: 'a' } }, '41': { class_type: 'LoadImage', inputs: { image: 'b' } }, '42': { class_type: 'LoadImage', inputs: { image: ['1', 0] } } },
    inputNodeIds: ['5'], referenceNodeIds: ['41'],
  };
  const local = (refs, c) => W.validateReferences({ computeSource: 'local', provider: 'comfyui', refImages: refs }, c || cfg);
  const refuses = [
    [[img, img], cfg, '参考图数量与工作流图片映射不一致，请在参考图片中设置图片节点'],
    [[img], { ...cfg, referenceNodeIds: ['5'] }, '参考图节点不能重复或覆盖 Photoshop 主图节点'],
    [[img], { ...cfg, referenceNodeIds: ['42'] }, '找不到可写入参考图的图片节点：42'],
    [[''], cfg, '参考图数据缺失'],
    [[img], { ...cfg, parameterBindings: [{ key: 'x', nodeId: '41', input: 'image' }] }, '参考图图片节点与参数映射冲突'],
  ];
  for (const [refs, c, message] of refuses) assert.throws(() => local(refs, c), { code: 'WORKFLOW_REFERENCE_MAPPING_REQUIRED', message });
  assert.equal(local([]), undefined);
  assert.equal(local([img]), undefined);
  const platform = (refs) => W.validateReferences({ computeSource: 'platform', provider: 'comfyui', refImages: refs });
  assert.deepEqual(platform([{ imageBase64: img, mime: 'image/png' }, 'data:image/webp;base64,' + img]), [{ base64: img, mime: 'image/png' }, { base64: img, mime: 'image/webp' }]);
  assert.throws(() => platform(new Array(13).fill(img)), { code: 'WORKFLOW_REFERENCE_LIMIT' });
  for (const bad of [{ imageBase64: img, mime: 'image/gif' }, { imageBase64: 'data:image/png;base64,' + img, mime: 'image/jpeg' }, 'abc', '', 'QUJD=', '@@@@']) {
    assert.throws(() => platform([bad]), { code: 'WORKFLOW_REFERENCE_INVALID' }, JSON.stringify(bad));
  }
});

test('the prompt limit counts bound or positive prompt nodes, in code points', () => {
  const g = {
    '21': { class_type: 'K4MapPrompt', inputs: { role: '正向(软件输入框)', max_chars: 2000 } },
    '12': { class_type: 'K4MapPrompt', inputs: { role: '反向', max_chars: 100 } },
  };
  assert.equal(W.promptCharLimit({ prompt: g }), 2000);
  assert.equal(W.promptCharLimit({ prompt: g, promptBindings: [{ nodeId: '12' }] }), 100);
  assert.equal(W.promptCharLimit({ prompt: graph }), 0);
  assert.equal(W.promptCharLimit(ENGINE.engines.edit.workflow), 2000);
});

test('the engine bundle is what its generator makes, with a fingerprint of each graph', () => {
  const gen = path.join(here, '..', '..', 'tools/presets/make-qwen-engine.mjs');
  const made = execFileSync(process.execPath, [gen, '--print'], { encoding: 'utf8' });
  assert.equal(readUi('workflows/qwen-engine.js'), made, 'the served bundle is not what its generator makes');
  assert.deepEqual(Object.keys(ENGINE.engines), ['t2i', 'edit', 'ref1', 'ref2', 'ref3', 'ref4', 'ref5']);
  assert.deepEqual(ENGINE.engines.ref3.referenceNodeIds, ['41', '42', '43']);
  assert.deepEqual(ENGINE.engines.t2i.inputNodeIds, []);
  assert.equal(ENGINE.engines.edit.workflow['20'].class_type, 'K4MapInt');
  assert.match(ENGINE.engines.edit.mapping.fingerprint, /^[0-9a-f]{64}$/);
  assert.notEqual(ENGINE.engines.edit.mapping.fingerprint, ENGINE.engines.ref1.mapping.fingerprint);
});

test('open-model retry waits and their texts', () => {
  const nth = '第 2/4 张';
  const e = (code, message = '') => Object.assign(new Error(message), { code });
  const table = [
    [e('WORKFLOW_LIMIT_LOW_TIER_RATE', '还要等 45 秒'), 0, 45300, '开源模型限速：45 秒后自动提交第 2/4 张'],
    [e('WORKFLOW_LIMIT_LOW_TIER_RATE', '请稍候'), 0, 60300, '开源模型限速：60 秒后自动提交第 2/4 张'],
    [e('WORKFLOW_LIMIT_LOW_TIER_RATE', '还要等 300 秒'), 0, 0, undefined],
    [e('WORKFLOW_LIMIT_COOLDOWN'), 0, 3300, '两次提交要隔 3 秒 · 马上自动提交第 2/4 张'],
    [e('WORKFLOW_LIMIT_QUEUE'), 65000, 5000, '云端现在人多，在排队 · 已等 1 分 5 秒，没扣分，最多再等 15 分钟 · 不想等可以取消（第 2/4 张）'],
    [e('WORKFLOW_LIMIT_CONCURRENT'), 10000, 5000, '服务器上还有你的一张没收尾（不是这台电脑在算） · 已等 10 秒，没扣分，最多再等 16 分钟 · 不想等可以取消（第 2/4 张）'],
    [e('WORKFLOW_WORKER_UNAVAILABLE'), 0, 0, undefined],
  ];
  for (const [err, waited, wait, text] of table) {
    const plan = Q.retryPlan(err, waited, nth);
    assert.equal(plan.wait, wait, err.code + ' ' + err.message);
    assert.equal(plan.text, text);
  }
  const stuck = Q.retryPlan(e('WORKFLOW_LIMIT_CONCURRENT'), 960000, nth).giveUp;
  assert.equal(stuck.code, 'WORKFLOW_LIMIT_STUCK');
  assert.equal(stuck.message, '服务器上你的上一张一直没收尾，等了 16 分 0 秒还没放开。这张没发出去、没扣分，可以重新点生成；再遇到请发反馈。');
});

test('reroute picks the engine by image count and never reroutes workflows', () => {
  const settings = { qwenMode: true, qwenSource: 'local' };
  Q._reset();
  Q.configure({ settings: () => settings, workflows: W, engine: ENGINE });
  const img = 'iVBORw0KGgoAAAA';
  const table = [
    [{ size: '4K', batch: 3, captureSnapshot: { inputImageBase64: img } }, 'k4map-qwen21-edit', 2048, true],
    [{ size: '2K', refImages: ['a', 'b'] }, 'k4map-qwen21-edit-ref1', 2048, false],
    [{ size: '1K', aspectRatio: '7:5' }, 'k4map-qwen21-t2i', 1024, false],
  ];
  for (const [req, id, resolution, warned] of table) {
    const notes = [];
    const { request } = Q.reroute(req, (t) => notes.push(t));
    assert.equal(request.workflowPreset.id, id);
    assert.equal(request.workflowParameters.resolution, resolution);
    assert.equal(request.batch, 1);
    assert.equal(request.qwenRequested, Math.max(1, req.batch || 1));
    assert.deepEqual(notes, warned ? ['开源模型最高 2K，这次按 2K 出（选的是 4K）'] : []);
    assert.equal(request.workflowSource, 'local');
  }
  assert.equal(Q.reroute({ refImages: ['a', 'b'] }).request.qwenPromoteFirstReference, true);
  assert.equal(Q.reroute({ aspectRatio: '7:5' }).request.workflowParameters.aspectRatio, '1:1');
  assert.throws(() => Q.engineFor(7), { code: 'QWEN_TOO_MANY_REFERENCES', message: '开源模型模式最多主图 + 5 张参考图，这次有 7 张' });
  assert.equal(Q.shouldReroute({ prompt: 'x' }), true);
  assert.equal(Q.shouldReroute({ workflowPreset: { provider: 'comfyui', workflow: graph } }), false);
  assert.equal(Q.shouldReroute({ preActionPreset: { provider: 'runninghub' } }), false);
  settings.qwenMode = false;
  assert.equal(Q.shouldReroute({ prompt: 'x' }), false);
  assert.equal(Q.batchCap('2K'), null);
  Q._reset();
});

// The open-model engine bundle and the workflow scheduler are of the main page's rest, which
// runs just after its first picture. A run asked for before then waits for them: without the
// wait an open-model run says its workflows are not installed and a local workflow run stops on
// a scheduler that is not there yet.
test('before the page\'s rest ran, an open-model run and a local workflow run wait for its engine bundle and scheduler', async (t) => {
  t.after(closeAllPages);
  let pending = true;
  const waiting = [];
  const { window: w } = makePage({
    before: (win) => { win.K4LateScripts = { restPending: () => pending, afterRest: (fn) => (pending ? waiting.push(fn) : fn()) }; },
    scripts: ['workflows/workflow-runtime.js', 'workflows/qwen-mode.js'],
  });
  const asked = [];
  const workflows = {
    normalizeConfig: (g, engine) => ({ engine: engine.id }),
    generate: async (payload) => { asked.push(payload.presetId); return { ok: true, results: [{ index: 0, imageBase64: 'AAAA' }] }; },
    cancel: () => {},
  };
  w.K4QwenMode.configure({ settings: () => ({ qwenMode: true, qwenSource: 'local' }), workflows });
  const ran = [];
  const scheduler = {
    createUnifiedScheduler: () => ({
      run: async (o) => { ran.push([o.provider, o.requestedCount]); return { images: [{ base64: 'BBBB' }], outputs: [] }; },
      cancel: async () => ({}),
    }),
  };
  const routed = w.K4QwenMode.reroute({ size: '1K', prompt: '猫' });
  const qwenRun = w.K4QwenMode.generate({ taskId: 'q1', prompt: '猫', computeSource: 'local', batch: 1 }, null, {});
  const localRun = w.K4Workflows.generate({ taskId: 'w1', provider: 'comfyui', computeSource: 'local', prompt: '猫', batch: 1, workflow: { apiPrompt: graph, outputNodeIds: [9] } }, {});
  const settled = [];
  for (const [name, p] of [['reroute', routed], ['qwen', qwenRun], ['local', localRun]]) Promise.resolve(p).then(() => settled.push(name), (e) => settled.push(name + ': ' + e.code));
  await tick();
  assert.equal(typeof routed.then, 'function', 'reroute answered before the bundle was there');
  assert.deepEqual([settled, asked, ran], [[], [], []], 'nothing ran before the rest');
  w.__K4_QWEN_ENGINE__ = ENGINE;
  w.K4UnifiedScheduler = scheduler;
  pending = false;
  for (const fn of waiting.splice(0)) fn();
  assert.equal((await routed).request.workflowPreset.id, 'k4map-qwen21-t2i');
  const q = await qwenRun;
  assert.deepEqual([q.results.length, asked], [1, ['k4map-qwen21-t2i']]);
  const l = await localRun;
  assert.deepEqual([l.ok, Array.from(l.results, (r) => r.imageBase64), ran], [true, ['BBBB'], [['comfyui', 1]]]);
  // Once the rest has run, a reroute answers at once, as before.
  assert.equal(w.K4QwenMode.reroute({ size: '1K' }).request.workflowPreset.id, 'k4map-qwen21-t2i');
});

// ── Scheduler ─────────────────────────────────────────────────────────────────────
function account({ created = true, existing } = {}) {
  const calls = [];
  return {
    calls,
    quote: async (route, count) => { calls.push(['quote', route, count]); return { estimate: { points: 3 } }; },
    createTask: async (t) => { calls.push(['createTask', t.idempotencyKey]); return { created, task: existing || { id: 'T1', outputs: [] } }; },
    setProviderTask: async (id, up) => { calls.push(['setProviderTask', id, up]); },
    recordTaskOutputs: async (id, outputs) => { calls.push(['recordTaskOutputs', id, outputs]); return { task: { id, outputs } }; },
    cancelTask: async (id) => { calls.push(['cancelTask', id]); return { task: { id, status: 'cancelled' } }; },
  };
}
function rh(outputs, extra = {}) {
  const calls = [];
  return Object.assign({
    calls,
    submit: async () => { calls.push('submit'); return { taskId: 'rh-1' }; },
    poll: async () => { calls.push('poll'); return { done: true, ok: true, status: 'success', outputs }; },
    cancel: async () => { calls.push('cancel'); },
  }, extra);
}

test('scheduler: one run per key, replays never submit, partial outputs recorded', async () => {
  const acc = account();
  let release;
  const gate = new Promise((r) => { release = r; });
  const adapter = rh([{ id: 'a' }, { id: 'b' }], { submit: async () => { await gate; adapter.calls.push('submit'); return { taskId: 'rh-1' }; } });
  const s = S.createUnifiedScheduler({ backend: acc, adapters: { runninghub: adapter }, sleep: async () => {} });
  const p1 = s.run({ provider: 'rh', requestedCount: 4, idempotencyKey: 'k' });
  const p2 = s.run({ provider: 'rh', requestedCount: 4, idempotencyKey: 'k' });
  assert.equal(p1, p2);
  release();
  const r = await p1;
  assert.equal(adapter.calls.filter((c) => c === 'submit').length, 1);
  assert.deepEqual(r.outputs.map((o) => [o.index, o.status, o.errorCode || o.providerOutputId]), [[0, 'succeeded', 'a'], [1, 'succeeded', 'b'], [2, 'failed', 'OUTPUT_NOT_RETURNED'], [3, 'failed', 'OUTPUT_NOT_RETURNED']]);
  const statuses = [];
  await S.createUnifiedScheduler({ backend: account(), adapters: { runninghub: rh([{ id: 'a' }]) }, sleep: async () => {} }).run({ provider: 'runninghub', requestedCount: 2, onProgress: (v) => statuses.push(v.status) });
  assert.ok(statuses.includes('partial'));

  const replayAdapter = rh([]);
  const replay = await S.createUnifiedScheduler({ backend: account({ created: false, existing: { id: 'T0', outputs: [{ index: 0 }] } }), adapters: { runninghub: replayAdapter } }).run({ provider: 'rh', idempotencyKey: 'old' });
  assert.equal(replay.existing, true);
  assert.deepEqual(replayAdapter.calls, []);
});

test('scheduler refusals: count, provider, adapter, signed output addresses', async () => {
  const acc = account();
  const s = S.createUnifiedScheduler({ backend: acc, adapters: { runninghub: rh([{ id: 'https://cdn.example/o.png?sig=1' }]), comfyui: { submit() {}, poll() {} } }, sleep: async () => {} });
  await assert.rejects(s.run({ provider: 'rh', requestedCount: 19 }), { code: 'TASK_COUNT_INVALID' });
  assert.deepEqual(acc.calls, [], 'a batch of 19 is refused before the quote');
  await assert.rejects(s.run({ provider: 'grs' }), { code: 'PROVIDER_UNSUPPORTED' });
  await assert.rejects(s.run({ provider: 'comfy' }), { code: 'ADAPTER_LIFECYCLE_INVALID' });
  await assert.rejects(s.run({ provider: 'rh', idempotencyKey: 'sig' }), { code: 'OUTPUT_REFERENCE_INVALID' });
  const recorded = acc.calls.filter((c) => c[0] === 'recordTaskOutputs').pop();
  assert.deepEqual(recorded[2], [{ index: 0, status: 'failed', errorCode: 'OUTPUT_REFERENCE_INVALID' }]);
  assert.throws(() => S.createUnifiedScheduler({ backend: {} }), { code: 'BACKEND_REQUIRED' });
  const declined = account();
  await assert.rejects(S.createUnifiedScheduler({ backend: declined, adapters: { runninghub: rh([]) } }).run({ provider: 'rh', onQuote: () => false }), { code: 'QUOTE_DECLINED' });
  assert.equal(declined.calls.some((c) => c[0] === 'createTask'), false);
});

test('scheduler cancel: a failing upstream cancel still cancels the durable task', async () => {
  const acc = account();
  let polled;
  const seen = new Promise((r) => { polled = r; });
  const adapter = rh([], { poll: async () => { polled(); return { done: false, status: 'running' }; }, cancel: async () => { throw Object.assign(new Error('x'), { code: 'RH_PROVIDER_ERROR' }); } });
  const s = S.createUnifiedScheduler({ backend: acc, adapters: { runninghub: adapter }, sleep: () => new Promise((r) => setImmediate(r)) });
  const run = s.run({ provider: 'rh' });
  await seen;
  const c = await s.cancel('T1');
  assert.equal(c.cancelled, true);
  assert.equal(c.upstreamError, 'RH_PROVIDER_ERROR');
  await assert.rejects(run, { code: 'TASK_CANCELLED' });
  assert.equal(acc.calls.filter((x) => x[0] === 'cancelTask').length, 1);
  assert.equal(s.active.size, 0);
});
