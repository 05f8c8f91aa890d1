// Workflow runs against the ComfyUI, RunningHub and online-service doubles over real loopback
// sockets, every request through the real relay (k4-page-host's http_fetch). The page clock is
// the test's where the rules are about minutes (the 9.5-minute poll, the submit spacing, the
// retry waits): it runs a hundred times faster than the wall clock, so waits stay waits.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage } from '../ui/lib/page.mjs';
import { startOnlineService, startComfyServer, startRunningHub } from './lib/online-doubles.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const SCRIPTS = ['kit/storage-namespace.js', 'settings/backend-client.js', 'workflows/workflow-scheduler.js', 'workflows/runninghub-client.js', 'workflows/workflow-runtime.js', 'workflows/qwen-engine.js', 'workflows/qwen-mode.js'];

let host, comfy, rhub, online;
// Values made inside the page belong to its realm; compared by their JSON.
const plain = (v) => JSON.parse(JSON.stringify(v));
let page, W, Q, B, relay, clock, settings;

function makeRelay() {
  const r = {
    sent: [], shorten: null,
    async fetch(o) {
      const args = { url: String(o.url), method: o.method || 'GET', headers: o.headers || {}, body: o.body === undefined || o.body === null ? null : String(o.body),
        bodyEncoding: o.bodyEncoding === 'base64' ? 'base64' : null, timeoutMs: Number(o.timeoutMs) || 3600000,
        requestId: o.requestId ? String(o.requestId) : 'auto-' + Math.random().toString(36).slice(2), responseType: o.responseType === 'base64' ? 'base64' : 'text' };
      r.sent.push({ url: args.url, method: args.method, timeoutMs: args.timeoutMs, requestId: args.requestId, at: clock.now(), headers: args.headers, body: args.body });
      if (r.shorten && r.shorten(args)) args.timeoutMs = r.shorten(args);
      const reply = await host.invoke('http_fetch', { args });
      if (!reply.ok) throw typeof reply.value === 'string' ? new Error(reply.value) : Object.assign(new Error(String(reply.value && reply.value.message || JSON.stringify(reply.value))), {});
      return reply.value;
    },
    cancel: (requestId) => host.invoke('http_cancel', { requestId }),
  };
  return r;
}

// The page clock: 100 page milliseconds per wall millisecond, unless a test that measures gaps
// slows it (at 100x a 2 ms hiccup of a loaded machine is a 200 ms gap). Changing the pace keeps
// the clock running on from where it stands.
function pageClock() {
  let wall0 = Date.now(), page0 = 1_800_000_000_000, pace = 100;
  const now = () => page0 + (Date.now() - wall0) * pace;
  return {
    now,
    sleep: (ms) => new Promise((res) => setTimeout(res, Math.max(1, ms / pace))),
    pace(p) { page0 = now(); wall0 = Date.now(); pace = p; },
  };
}

const k4 = fileFixture({}, async () => {
  [host, comfy, rhub, online] = await Promise.all([k4.startHost(), k4.double(startComfyServer), k4.double(startRunningHub), k4.double(startOnlineService)]);
  await online.control('accounts', { email: 'ana@k4.test', password: 'pw-123456', id: 'acc-ana' });
});

beforeEach(async () => {
  await comfy.control('switches', { error: false, never: false, hold: false, preview: false, bearer: '', status: 'success' });
  await comfy.control('release', {});
  clock = pageClock();
  relay = makeRelay();
  settings = { qwenMode: true, qwenSource: 'local' };
  page = makePage({ scripts: SCRIPTS, before: (w) => { w.uiwin = { http: relay }; w.__K4_QWEN_SETTINGS__ = () => settings; w.__K4_QWEN_SAVE__ = () => {}; } });
  W = page.window.K4Workflows;
  Q = page.window.K4QwenMode;
  B = page.window.K4Backend;
  W.configure({ http: relay, now: clock.now, sleep: clock.sleep });
  Q.configure({ now: clock.now, sleep: clock.sleep });
});

const comfyCalls = async (since = 0) => (await comfy.control('requests')).slice(since).filter((r) => !r.path.startsWith('/__double'));
const until = async (fn) => { const end = Date.now() + patience(); for (;;) { const v = await fn(); if (v) return v; if (Date.now() > end) throw new Error('condition not met'); await new Promise((r) => setTimeout(r, 20)); } };
const simpleGraph = () => ({
  '5': { class_type: 'LoadImage', inputs: { image: 'x.png' } },
  '6': { class_type: 'CLIPTextEncode', inputs: { text: '' } },
  '9': { class_type: 'SaveImage', inputs: { images: ['8', 0] } },
  '10': { class_type: 'K4MapOutput', inputs: { images: ['8', 0] } },
});
const comfyPayload = (extra = {}) => Object.assign({
  taskId: 'ai-' + Math.random().toString(36).slice(2, 8), provider: 'comfyui', computeSource: 'local', baseUrl: comfy.base, prompt: '夜景', batch: 1,
  inputImageBase64: PNG, inputMime: 'image/png', refImages: [],
  workflow: { prompt: simpleGraph(), inputNodeIds: ['5'], outputNodeIds: ['10', '9'], promptBindings: [{ nodeId: '6' }] },
}, extra);

test('open-model mode, local: batch 3 sends one upload and one prompt per job, one job after another', async () => {
  for (const [size, resolution] of [['4K', 2048], ['1K', 1024]]) {
    const before = (await comfyCalls()).length;
    const notes = [];
    const { request } = Q.reroute({ taskId: 'ai-q' + size, prompt: '海边的猫', size, batch: 3, captureSnapshot: { docId: 101, inputImageBase64: PNG }, comfyUrl: comfy.base }, (t) => notes.push(t));
    assert.deepEqual(notes, size === '4K' ? ['开源模型最高 2K，这次按 2K 出（选的是 4K）'] : []);
    const payload = { taskId: request.taskId, provider: 'comfyui', baseUrl: comfy.base, prompt: request.prompt, batch: 1, qwenRequested: request.qwenRequested, presetId: request.presetId,
      workflowParameters: request.workflowParameters, computeSource: 'local', inputImageBase64: PNG, inputMime: 'image/png', refImages: [] };
    const images = [];
    const r = await Q.generate(payload, { guard() {}, progress() {} }, undefined, (img) => images.push(img.index));
    assert.equal(r.ok, true, r.error);
    assert.deepEqual(plain(r.results.map((x) => x.index)), [0, 1, 2]);
    assert.deepEqual(images, [0, 1, 2]);
    const calls = (await comfyCalls(before)).filter((c) => c.method === 'POST');
    assert.deepEqual(calls.map((c) => c.path), ['/upload/image', '/prompt', '/upload/image', '/prompt', '/upload/image', '/prompt']);
    const prompts = calls.filter((c) => c.path === '/prompt').map((c) => c.body.prompt);
    const seeds = new Set();
    for (const g of prompts) {
      assert.equal(g['20'].inputs.value, resolution);
      assert.equal(g['21'].inputs.text, '海边的猫');
      assert.ok(Number.isInteger(g['22'].inputs.value) && g['22'].inputs.value >= 0);
      seeds.add(g['22'].inputs.value);
      assert.match(g['5'].inputs.image, /capture\.png$/);
    }
    assert.equal(seeds.size, 3, 'every job has a fresh seed');
    // One lane: a job's upload comes only after the previous job's history was complete.
    const all = await comfyCalls(before);
    const secondUpload = all.findIndex((c, i) => c.path === '/upload/image' && i > 0);
    assert.ok(all.slice(0, secondUpload).some((c) => c.path.startsWith('/history/')));
  }
});

test('cancel: a running prompt is interrupted by id, a pending one deleted, neither only stops the poll; waiting jobs never go out', async () => {
  await comfy.control('switches', { hold: true });
  const a = comfyPayload({ taskId: 'ai-run' });
  const b = comfyPayload({ taskId: 'ai-pend' });
  const ra = W.generate(a, { guard() {} });
  ra.catch(() => {});
  await until(async () => (await comfy.control('state')).running);
  const rb = W.generate(b, { guard() {} });
  rb.catch(() => {});
  await until(async () => (await comfy.control('state')).pending.length === 1);
  const since = (await comfyCalls()).length;
  await W.cancel('ai-pend');
  await W.cancel('ai-run');
  await assert.rejects(rb, { code: 'TASK_CANCELLED' });
  await assert.rejects(ra, { code: 'TASK_CANCELLED' });
  const posts = (await comfyCalls(since)).filter((c) => c.method === 'POST');
  const state = await comfy.control('state');
  // The two cancels' requests travel side by side: the service may take either first.
  const deletes = posts.filter((c) => c.path === '/queue');
  const interrupts = posts.filter((c) => c.path === '/interrupt');
  assert.equal(deletes.length, 1, JSON.stringify(posts));
  assert.equal(deletes[0].body.delete.length, 1);
  assert.equal(interrupts.length, 1, JSON.stringify(posts));
  assert.equal(typeof interrupts[0].body.prompt_id, 'string');
  assert.deepEqual(state, { running: null, pending: [] });

  // In neither list: the prompt left the queue by other means; the cancel asks the queue only.
  await comfy.control('switches', { hold: true });
  const c = W.generate(comfyPayload({ taskId: 'ai-gone' }), { guard() {} });
  c.catch(() => {});
  await until(async () => (await comfy.control('state')).running);
  const blocker = (await comfy.control('state')).running;
  const d = W.generate(comfyPayload({ taskId: 'ai-lost' }), { guard() {} });
  d.catch(() => {});
  const pending = await until(async () => (await comfy.control('state')).pending[0]);
  await fetch(comfy.base + '/queue', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ delete: [pending] }) });
  const mark = (await comfyCalls()).length;
  await W.cancel('ai-lost');
  await assert.rejects(d, { code: 'TASK_CANCELLED' });
  assert.deepEqual((await comfyCalls(mark)).filter((x) => x.method === 'POST').map((x) => x.path), []);
  await W.cancel('ai-gone');
  await assert.rejects(c, { code: 'TASK_CANCELLED' });
  assert.ok(blocker);

  // Open-model task of 3 cancelled while its first job runs: the two waiting jobs are never sent.
  await comfy.control('switches', { hold: true });
  const { request } = Q.reroute({ taskId: 'ai-qc', prompt: '猫', batch: 3, captureSnapshot: { inputImageBase64: PNG } });
  const before = (await comfyCalls()).length;
  const run = Q.generate({ taskId: 'ai-qc', provider: 'comfyui', baseUrl: comfy.base, prompt: '猫', qwenRequested: 3, presetId: request.presetId, workflowParameters: request.workflowParameters, computeSource: 'local', inputImageBase64: PNG, refImages: [] }, { guard() {} });
  run.catch(() => {});
  await until(async () => (await comfy.control('state')).running);
  assert.equal(Q.cancel('ai-qc'), true);
  await assert.rejects(run, { code: 'AI_CANCELLED' });
  assert.equal((await comfyCalls(before)).filter((x) => x.path === '/prompt').length, 1);
  // The cancel answers at once; its interrupt reaches ComfyUI right after.
  await until(async () => (await comfyCalls(before)).some((x) => x.path === '/interrupt'));
  assert.equal((await comfyCalls(before)).filter((x) => x.path === '/interrupt').length, 1);
});

test('ComfyUI presets fail before any upload on a bad graph or mapping; results are the output nodes only', async () => {
  const before = (await comfyCalls()).length;
  const cases = [
    [comfyPayload({ workflow: { prompt: { nodes: [{ id: 1 }], links: [] }, outputNodeIds: ['9'] } }), 'WORKFLOW_API_PROMPT_REQUIRED'],
    [comfyPayload({ refImages: [PNG, PNG, PNG], workflow: { prompt: Object.assign(simpleGraph(), { '41': { class_type: 'LoadImage', inputs: { image: 'a' } }, '42': { class_type: 'LoadImage', inputs: { image: 'b' } } }), inputNodeIds: ['5'], referenceNodeIds: ['41', '42'], outputNodeIds: ['10'] } }), 'WORKFLOW_REFERENCE_MAPPING_REQUIRED'],
    [comfyPayload({ batch: 2 }), 'WORKFLOW_BATCH_UNSUPPORTED'],
    [comfyPayload({ workflow: { prompt: simpleGraph(), inputNodeIds: ['5'] } }), 'WORKFLOW_MAPPING_REQUIRED'],
    [comfyPayload({ provider: 'grs' }), 'WORKFLOW_PROVIDER_INVALID'],
    [comfyPayload({ computeSource: '' }), 'WORKFLOW_SOURCE_REQUIRED'],
  ];
  for (const [payload, code] of cases) {
    await assert.rejects(W.generate(payload, { guard() {} }), { code }, code);
    assert.deepEqual((await comfyCalls(before)).map((c) => c.path), [], 'nothing reached ComfyUI for ' + code);
  }

  await comfy.control('switches', { preview: true, bearer: 'ck-1' });
  const r = await W.generate(comfyPayload({ apiKey: 'ck-1' }), { guard() {} });
  assert.equal(r.ok, true);
  assert.equal(r.results.length, 2, 'the two result nodes, not the preview');
  const calls = await comfyCalls(before);
  assert.ok(calls.every((c) => c.authorization === 'Bearer ck-1'));
  assert.ok(calls.some((c) => c.path === '/view' && /type=output/.test(c.query)));
  assert.ok(!calls.some((c) => c.path === '/view' && /type=temp/.test(c.query)));

  await comfy.control('switches', { preview: false, bearer: '', error: true });
  await assert.rejects(W.generate(comfyPayload(), { guard() {} }), (e) => e.code === 'WORKFLOW_HTTP_ERROR' && /Prompt outputs failed validation/.test(e.message));
  await comfy.control('switches', { error: false, status: 'error' });
  await assert.rejects(W.generate(comfyPayload(), { guard() {} }), { code: 'COMFY_EXECUTION_ERROR', message: 'ComfyUI 节点执行失败' });
});

test('a history that never completes ends with PROVIDER_TIMEOUT after 9.5 minutes of page time', async (t) => {
  await comfy.control('switches', { never: true });
  // Page time here passes only in the runtime's own waits: on the paced clock a history request
  // that a loaded machine answered in a second counted a hundred seconds of page time.
  let virtual = clock.now();
  const own = { now: () => virtual, sleep: (ms) => { virtual += ms; return new Promise((r) => setImmediate(r)); } };
  W.configure(own);
  t.after(() => W.configure({ now: clock.now, sleep: clock.sleep }));
  const started = own.now();
  await assert.rejects(W.generate(comfyPayload({ taskId: 'ai-never' }), { guard() {} }), { code: 'PROVIDER_TIMEOUT', message: '工作流等待超时' });
  const waited = own.now() - started;
  assert.ok(waited >= 570000 && waited < 600000, 'waited ' + waited);
  await comfy.control('switches', { never: false });
  await comfy.control('release', {});
  await fetch(comfy.base + '/interrupt', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
});

test('a ComfyUI that is down: on this machine the install hint, elsewhere the relay\'s own text', async () => {
  const local = W.generate(comfyPayload({ baseUrl: 'http://127.0.0.1:9' }), { guard() {} });
  await assert.rejects(local, (e) => e.code === 'LOCAL_ENGINE_NOT_BUNDLED' && e.message.startsWith('本机的 ComfyUI 连不上（http://127.0.0.1:9）。要么先把本机 ComfyUI 启动起来'));
  const remote = W.generate(comfyPayload({ baseUrl: 'http://127.0.0.2:9' }), { guard() {} });
  await assert.rejects(remote, (e) => e.code !== 'LOCAL_ENGINE_NOT_BUNDLED' && /连不上服务器/.test(e.message));
});

test('RunningHub against its double: official routes, uploads, an mp4 output yields no image, downloads carry no key', async () => {
  const payload = {
    taskId: 'ai-rh', provider: 'runninghub', computeSource: 'own', baseUrl: rhub.base, apiKey: 'rh-key', prompt: '猫', batch: 2, inputImageBase64: PNG, refImages: [],
    workflow: { workflowId: 'wf-1', inputNodeIds: ['5'], nodeInfoList: [{ nodeId: '3', fieldName: 'seed', fieldValue: 1 }], promptBindings: [{ nodeId: '6' }], batchBinding: { nodeId: '7', input: 'batch_size' } },
  };
  await rhub.control('switches', { outputs: ['png', 'mp4'], polls: 1 });
  const before = (await rhub.control('requests')).length;
  const r = await W.generate(payload, { guard() {} });
  assert.equal(r.ok, true);
  assert.equal(r.results.length, 1);
  assert.deepEqual(plain(r.errors.map((e) => [e.index, e.code])), [[1, 'OUTPUT_NOT_RETURNED']]);
  const calls = (await rhub.control('requests')).slice(before);
  assert.deepEqual(calls.map((c) => c.path.replace(/\/files\/.*/, '/files/*')), ['/openapi/v2/media/upload/binary', '/task/openapi/create', '/openapi/v2/query', '/openapi/v2/query', '/files/*']);
  const create = calls[1].body;
  assert.equal(create.workflowId, 'wf-1');
  assert.deepEqual(create.nodeInfoList.map((f) => [f.nodeId, f.fieldName]), [['3', 'seed'], ['6', 'text'], ['5', 'image'], ['7', 'batch_size']]);
  assert.equal(calls[4].authorization, '', 'the output download carries no key');
  await assert.rejects(W.generate(Object.assign({}, payload, { apiKey: '' }), { guard() {} }), { code: 'RH_KEY_REQUIRED' });
  await assert.rejects(W.generate(Object.assign({}, payload, { apiKey: 'wrong' }), { guard() {} }), { code: 'RH_UPLOAD_FAILED' });
  assert.deepEqual(await W.testRunningHub({ url: rhub.base, key: 'rh-key' }).then((a) => a.ok), true);
});

test('RunningHub import: connection test first, image and text nodes found, the binding fields, a new version per import', async (t) => {
  const saved = [];
  page.window.PRESETS = { presets: () => saved, savePreset: async (p) => { const rec = Object.assign({ id: 'rh-' + saved.length }, JSON.parse(JSON.stringify(p))); saved.push(rec); return rec; } };
  t.after(() => rhub.control('switches', { graph: null }));
  const img = (n) => ({ class_type: 'LoadImage', inputs: { image: n + '.png' } });
  const txt = (v) => ({ class_type: 'CLIPTextEncode', inputs: { text: v } });
  const out = { class_type: 'SaveImage', inputs: { images: ['8', 0] } };
  const rows = [
    // [graph, name, title, inputMode, inputNodeIds, promptBindings, needsInputMapping, keptDefaultPrompts]
    [{ '5': img('a'), '6': txt('默认'), '9': out }, '人像精修', '人像精修', 'image', ['5'], [{ nodeId: '6', input: 'text' }], false, false],
    [{ '5': img('a'), '7': img('b'), '6': txt('正'), '8': txt('负'), '9': out }, '人像精修', '人像精修 V2', 'image', [], [], true, true],
    [{ '6': txt('默认'), '9': out }, '人像精修', '人像精修 V3', 'none', [], [{ nodeId: '6', input: 'text' }], false, false],
    [{ '9': out }, '', 'RH 工作流 wf-7', 'none', [], [], false, true],
  ];
  for (const [graph, name, title, inputMode, inputNodeIds, promptBindings, needsInputMapping, keptDefaultPrompts] of rows) {
    await rhub.control('switches', { graph });
    const before = (await rhub.control('requests')).length;
    const r = plain(await W.importRunningHub({ url: rhub.base + '/', key: 'rh-key', workflowId: 'wf-7', name }));
    const paths = (await rhub.control('requests')).slice(before).map((c) => c.path);
    assert.deepEqual(paths, ['/uc/openapi/accountStatus', '/api/openapi/getJsonApiFormat'], 'the connection is tested before the workflow is read');
    assert.equal(r.preset.title, title);
    assert.deepEqual([r.preset.provider, r.preset.content], ['runninghub', '']);
    assert.match(r.preset.importedAt, /^\d{4}-\d\d-\d\dT/);
    const w = r.preset.workflow;
    assert.deepEqual([w.workflowId, w.prompt, w.nodeInfoList, w.inputMode, w.inputNodeIds, w.promptBindings], ['wf-7', graph, [], inputMode, inputNodeIds, promptBindings], title);
    assert.deepEqual([r.needsInputMapping, r.keptDefaultPrompts], [needsInputMapping, keptDefaultPrompts], title);
  }

  // Refusals, each before anything is saved: a wrong key at the connection test (nothing read
  // after it), a reply that is no workflow, and the service-address rule.
  const count = saved.length;
  await rhub.control('switches', { graph: { '9': out } });
  let before = (await rhub.control('requests')).length;
  await assert.rejects(W.importRunningHub({ url: rhub.base, key: 'wrong', workflowId: 'wf-7' }), { code: 'RH_PROVIDER_ERROR' });
  assert.deepEqual((await rhub.control('requests')).slice(before).map((c) => c.path), ['/uc/openapi/accountStatus']);
  for (const graph of ['不是 JSON', '[1, 2]']) {
    await rhub.control('switches', { graph });
    await assert.rejects(W.importRunningHub({ url: rhub.base, key: 'rh-key', workflowId: 'wf-7' }), { code: 'WORKFLOW_RESPONSE_INVALID', message: 'RH 未返回有效工作流' });
  }
  const addresses = [
    ['', 'AI_URL_MISSING', '请先填写工作流服务地址'],
    ['rh.example', 'AI_URL_MISSING', '请先填写工作流服务地址'],
    ['ftp://127.0.0.1:21/', 'WORKFLOW_URL_INVALID', '工作流地址格式无效'],
    [rhub.base.replace('http://', 'http://ana:pw@'), 'WORKFLOW_URL_INVALID', '工作流地址格式无效'],
    [rhub.base.replace('http://', 'http://ana@'), 'WORKFLOW_URL_INVALID', '工作流地址格式无效'],
  ];
  before = (await rhub.control('requests')).length;
  for (const [url, code, message] of addresses) {
    await assert.rejects(W.importRunningHub({ url, key: 'rh-key', workflowId: 'wf-7' }), { code, message }, url);
    await assert.rejects(W.testRunningHub({ url, key: 'rh-key' }), { code, message }, url);
  }
  const run = { taskId: 'ai-rh-cred', provider: 'runninghub', computeSource: 'own', baseUrl: addresses[3][0], apiKey: 'rh-key', prompt: '猫', batch: 1, inputImageBase64: PNG, refImages: [], workflow: { workflowId: 'wf-1' } };
  await assert.rejects(W.generate(run, { guard() {} }), { code: 'WORKFLOW_URL_INVALID' });
  assert.equal((await rhub.control('requests')).length, before, 'no refused address reached the service');
  assert.equal(saved.length, count);
});

async function signIn() {
  B.configure({ http: relay });
  B.setBaseUrl(online.base);
  const cap = await relay.fetch({ url: online.base + '/v1/auth/captcha', method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } });
  const id = JSON.parse(cap.body).id;
  const answers = await online.control('captchas');
  await B.login('ana@k4.test', 'pw-123456', id, answers[id], false);
  assert.equal(B.state().signedIn, true);
}
const onlineCalls = async (since = 0) => (await online.control('requests')).slice(since);

test('platform workflow: availability, quote, confirmation, keyed task, ticket, execute; nothing charged before confirming', async () => {
  await signIn();
  await online.control('routes', { routes: {
    'POST /v1/workflows/availability': { json: { ok: true, available: true } },
    'POST /v1/tasks/quote': { json: { estimate: { points: 6 } } },
  } });
  await online.control('worker', { silent: false, answer: { ok: true, results: [{ index: 0, imageBase64: PNG, mime: 'image/png' }], errors: [] } });
  const payload = { taskId: 'ai-plat', provider: 'comfyui', computeSource: 'platform', platformPresetId: 'wf-portrait', prompt: '人像', batch: 1, inputImageBase64: PNG, refImages: [],
    workflow: { parameterBindings: [{ key: 'steps', nodeId: '3', input: 'steps', type: 'number', default: 20 }, { key: 'positivePrompt', nodeId: '6', input: 'text', source: 'prompt' }] }, workflowParameters: { steps: 30 } };
  let before = (await onlineCalls()).length;
  await assert.rejects(W.generate(payload, { guard() {}, confirm: async () => false }), { code: 'QUOTE_DECLINED' });
  assert.deepEqual((await onlineCalls(before)).map((c) => c.path), ['/v1/workflows/availability', '/v1/tasks/quote']);

  const long = Object.assign({}, payload, { prompt: '字'.repeat(2001), workflow: Object.assign({}, payload.workflow, { prompt: { '21': { class_type: 'K4MapPrompt', inputs: { role: '正向(软件输入框)', max_chars: 2000 } } } }) });
  before = (await onlineCalls()).length;
  await assert.rejects(W.generate(long, { guard() {}, confirm: async () => true }), { code: 'WORKFLOW_PROMPT_TOO_LONG', message: '提示词太长：这个工作流最多 2000 字，现在 2001 字。删短一些再生成，这次没扣费' });
  assert.equal((await onlineCalls(before)).length, 0, 'refused before the quote');

  const task = {};
  let asked = null;
  before = (await onlineCalls()).length;
  const r = await W.generate(payload, task, { guard() {}, confirm: async (e) => { asked = e; return true; } });
  assert.equal(r.ok, true);
  assert.equal(r.taskId, 'ai-plat');
  assert.deepEqual(plain(asked), { points: 6 });
  const calls = await onlineCalls(before);
  assert.deepEqual(calls.map((c) => c.path).filter((p) => !/^\/v1\/tasks\/task-\d+$/.test(p)), ['/v1/workflows/availability', '/v1/tasks/quote', '/v1/tasks', calls[3].path, '/v1/execute']);
  assert.equal(calls[1].body.workflowParameters.steps, 30);
  assert.equal(calls[1].body.workflowParameters.positivePrompt, undefined, 'the prompt never goes to the account service');
  assert.equal(calls[2].body.idempotencyKey, 'workflow-ai-plat');
  assert.equal(calls[2].body.expectedPoints, 6);
  assert.match(calls[3].path, /\/execution-ticket$/);
  assert.match(calls.at(-1).body.ticket, /^tk-/);
  assert.equal(calls.at(-1).body.input.prompt, '人像');
  assert.equal(task.platformBilling.estimate.points, 6);
  const exec = relay.sent.find((s) => s.url.endsWith('/v1/execute'));
  assert.equal(exec.timeoutMs, 600000);
  assert.equal(exec.requestId, 'workflow-ai-plat');

  // A worker that never answers: the relay's time-out ends the run (shortened here; the page
  // asked for 600 s, checked above).
  await online.control('worker', { silent: true });
  relay.shorten = (args) => (args.url.endsWith('/v1/execute') ? 500 : 0);
  await assert.rejects(W.generate(Object.assign({}, payload, { taskId: 'ai-silent' }), { guard() {}, confirm: async () => true }), (e) => /超时/.test(e.message));
  relay.shorten = null;
  await online.control('worker', { silent: false });
});

test('open-model mode on the platform: first job alone, then three together spaced ≥ 3.2 s, one confirmation; rate waits; stop-all', async (t) => {
  clock.pace(10);
  t.after(() => clock.pace(100));
  // The submit slots as the mode decided them (it hands each with the job's status): times
  // measured later (at the relay, or when the status arrived) carry whatever a busy machine
  // added after the slot.
  const slotsTaken = [];
  await signIn();
  settings.qwenSource = 'platform';
  await online.control('routes', { routes: {
    'POST /v1/workflows/availability': { json: { ok: true, limits: { concurrent: 4, maxBatch: 4, student: true } } },
    'POST /v1/tasks/quote': { json: { estimate: { points: 2 } } },
  } });
  await online.control('worker', { answer: { ok: true, results: [{ index: 0, imageBase64: PNG, mime: 'image/png' }] } });
  const { request } = Q.reroute({ taskId: 'ai-qp', prompt: '猫', batch: 4, size: '1K', captureSnapshot: { inputImageBase64: PNG } });
  const payload = { taskId: 'ai-qp', provider: 'comfyui', prompt: '猫', qwenRequested: 4, presetId: request.presetId, workflowParameters: request.workflowParameters, computeSource: 'platform', inputImageBase64: PNG, refImages: [] };
  let confirms = 0;
  const before = (await onlineCalls()).length;
  const r = await Q.generate(payload, { guard() {}, confirm: async (e) => { confirms++; assert.equal(e.qwenTotal, 4); return true; },
    progress: (v) => { if (/^开源模型 · 第 \d+\//.test(v.status)) slotsTaken.push(v.slotAt); } });
  assert.equal(r.ok, true, r.error);
  assert.equal(r.results.length, 4);
  assert.equal(confirms, 1);
  const quotes = relay.sent.filter((s) => s.url.endsWith('/v1/tasks/quote'));
  // Each job's first request is its availability check, right after its submit slot.
  const starts = relay.sent.filter((s) => s.url.endsWith('/v1/workflows/availability') && /qwen21-edit/.test(s.body)).map((s) => s.at);
  assert.equal(starts.length, 4);
  assert.equal(slotsTaken.length, 4);
  assert.ok(slotsTaken.every((at) => Number.isFinite(at)), 'a job went out without a slot: ' + JSON.stringify(slotsTaken));
  const slots = [...slotsTaken].sort((a, b) => a - b);
  for (let i = 1; i < slots.length; i++) assert.ok(slots[i] - slots[i - 1] >= 3200, 'slot ' + i + ' came ' + (slots[i] - slots[i - 1]) + ' ms after the previous');
  // No submit goes out before its slot.
  for (let i = 0; i < starts.length; i++) assert.ok(starts[i] >= slots[i] - 1, 'submit ' + i + ' went before its slot');
  const executes = relay.sent.filter((s) => s.url.endsWith('/v1/execute'));
  assert.ok(quotes.length >= 4 && executes.length === 4);
  const tasks = (await onlineCalls(before)).filter((c) => c.path === '/v1/tasks');
  assert.deepEqual(tasks.map((t) => t.body.idempotencyKey).sort(), ['workflow-ai-qp-q1', 'workflow-ai-qp-q2', 'workflow-ai-qp-q3', 'workflow-ai-qp-q4']);
  assert.ok(tasks.every((t) => t.body.group && t.body.group.size === 4 && t.body.group.id === tasks[0].body.group.id));
  // The first job ran alone: its execute finished before any other job's availability check.
  const firstExec = relay.sent.indexOf(executes[0]);
  assert.equal(relay.sent.slice(0, firstExec).filter((s) => s.url.endsWith('/v1/tasks/quote')).length, 1);

  // A rate refusal asking for 45 s: resubmitted after 45.3 s; one asking for 300 s fails at once.
  for (const [secs, resubmits] of [[45, true], [300, false]]) {
    relay.sent.length = 0;
    let n = 0;
    const refusing = { 'POST /v1/tasks/quote': { status: 429, json: { code: 'WORKFLOW_LIMIT_LOW_TIER_RATE', message: '普通账号每分钟一张，还要等 ' + secs + ' 秒' } } };
    await online.control('routes', { routes: refusing });
    const one = Object.assign({}, payload, { taskId: 'ai-rate' + secs, qwenRequested: 1 });
    const p = Q.generate(one, { guard() {}, confirm: async () => true, progress: async (v) => { if (/限速/.test(v.status) && !n++ && resubmits) await online.control('routes', { routes: { 'POST /v1/tasks/quote': { json: { estimate: { points: 2 } } } } }); } });
    const out = await p;
    const qs = relay.sent.filter((s) => s.url.endsWith('/v1/tasks/quote'));
    if (resubmits) {
      assert.equal(out.ok, true);
      assert.equal(qs.length, 2);
      assert.ok(qs[1].at - qs[0].at >= 45300, 'resubmitted after ' + (qs[1].at - qs[0].at));
    } else {
      assert.equal(out.ok, false);
      assert.equal(out.errors[0].code, 'WORKFLOW_LIMIT_LOW_TIER_RATE');
      assert.equal(qs.length, 1);
    }
  }

  // A stop-all refusal on the first job: the later jobs are recorded with it and never sent.
  relay.sent.length = 0;
  await online.control('routes', { routes: { 'POST /v1/tasks/quote': { status: 403, json: { code: 'WORKFLOW_LIMIT_DAILY', message: '今天的次数用完了' } } } });
  const stop = await Q.generate(Object.assign({}, payload, { taskId: 'ai-stop' }), { guard() {}, confirm: async () => true });
  assert.equal(stop.ok, false);
  assert.deepEqual(plain(stop.errors.map((e) => [e.index, e.code])), [[0, 'WORKFLOW_LIMIT_DAILY'], [1, 'WORKFLOW_LIMIT_DAILY'], [2, 'WORKFLOW_LIMIT_DAILY'], [3, 'WORKFLOW_LIMIT_DAILY']]);
  assert.equal(relay.sent.filter((s) => s.url.endsWith('/v1/tasks/quote')).length, 1);
});
