// The generation core on the real main page: the model menu and the foreign-model sentence,
// the model-id rules, the plan line, the temporary cache, the payload, the restore gate, the
// intake of the image client's progress and the run funnel with its refusals and shared
// cards. The image service is answered at the relay command the page really calls
// (http_fetch) with Gemini-style replies; the image store records what it is given.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, tick } from './lib/page.mjs';
import { taskPage } from './lib/task-page.mjs';

afterEach(closeAllPages);
const plain = (v) => JSON.parse(JSON.stringify(v));
const until = async (what, fn, ms = 5000) => {
  const end = Date.now() + ms;
  for (;;) { const v = fn(); if (v) return v; if (Date.now() > end) throw new Error('等待超时：' + what); await tick(5); }
};

// A Gemini-style reply with `n` inline images named after the request.
const geminiReply = (names) => ({ ok: true, status: 200, headers: {}, elapsedMs: 1, url: '',
  body: JSON.stringify({ candidates: [{ content: { parts: names.map((n) => ({ inlineData: { mimeType: 'image/png', data: n } })) } }] }) });

function page({ relay, lists = {}, before, handlers = {} } = {}) {
  const fetches = [];
  const p = taskPage({
    handlers: {
      ...handlers,
      http_fetch: async (sent) => {
        // A request that carries a form goes as bytes: its args are in the JSON after the length.
        const framed = Object.prototype.toString.call(sent) === '[object ArrayBuffer]';
        const args = framed ? JSON.parse(Buffer.from(sent, 4, new DataView(sent).getUint32(0, true)).toString()).args : sent.args;
        // The page's own online service (its boot and settings ask it too) is out of reach here;
        // only the image service's requests are the run's.
        if (/^https:\/\/[^/]*lumivander\.com\//.test(String(args.url))) throw '连不上服务器: offline';
        fetches.push(args);
        return relay ? relay(args, fetches.length) : geminiReply(['img' + fetches.length]);
      },
      http_cancel: () => ({ ok: true }),
    },
    tail: 'window.__g = { rt: aiRuntime, secrets: aiSessionSecrets, backend: aiBackendModels, tasks: () => taskList };',
    before: (w) => {
      // The relay's own model list per slot, stored as the connection check leaves it.
      const at = new Date(0).toISOString();
      w.localStorage.setItem('k4.providerModels.v1', JSON.stringify(Object.fromEntries(Object.entries(lists).map(([slot, models]) => [slot, { models, at }]))));
      if (before) before(w);
    },
  });
  p.fetches = fetches;
  return p;
}
const connect = (p, slot, url = 'https://relay.example') => p.run(`settingsRuntime.provider = ${JSON.stringify(slot === 'grs' ? 'grs' : slot)}; settingsRuntime.${slot}Url = ${JSON.stringify(url)}; settingsSyncAiRuntime();`);

test('the model menu: empty without an address, AJI sizes folded, the current model kept and marked', () => {
  const rows = [
    // [slot, address, relay list, size, current model, expected ids (labels where they matter)]
    ['aji', '', ['AJbanana3'], '2K', 'AJbanana3', []],
    ['aji', 'u', ['AJbanana3-1k', 'AJbanana3-2k', 'AJbanana3-4k', 'AJbanana3', 'gpt-image-2'], '2K', 'AJbanana3', ['AJbanana3', 'gpt-image-2']],
    ['aji', 'u', ['AJbanana3-1k', 'AJbanana3-4k'], '2K', 'AJbanana3', ['AJbanana3']],
    ['aji', 'u', ['AJbanana3-2k', 'gpt-image-2'], '2K', 'nano-banana', ['AJbanana3', 'gpt-image-2', 'nano-banana（当前）']],
    ['momo', 'u', ['gemini-3-pro-image', 'flux'], '2K', 'AJbanana3', ['gemini-3-pro-image', 'flux', 'AJbanana3（当前）']],
    ['momo', 'u', [], '2K', 'AJbanana3', ['AJbanana3（当前）']],
  ];
  for (const [slot, url, list, size, model, want] of rows) {
    const p = page({ lists: { [slot]: list } });
    connect(p, slot, url);
    p.run(`__g.rt.size = ${JSON.stringify(size)}; __g.rt.model = ${JSON.stringify(model)}; ` + (url ? '' : `__g.backend.set(${JSON.stringify(slot)}, [['cached', 'cached']]);`));
    const got = p.run('aiModelOptions()').map((r) => (r[1].endsWith('（当前）') ? r[1] : r[0]));
    assert.deepEqual(plain(got), want, `${slot} ${url} ${JSON.stringify(list)} ${size} ${model}`);
    closeAllPages();
  }
  // Without any list the built-in names serve AJI only; the marked row is of kind "other".
  const p = page();
  connect(p, 'aji');
  assert.equal(p.run('aiModelOptions()').length, 11);
  connect(p, 'momo');
  assert.deepEqual(plain(p.run('aiModelOptions()')), [[p.run('__g.rt.model'), p.run('__g.rt.model') + '（当前）', 'other']]);
});

test('the foreign-model sentence names the channel, the list size and the AJI note', () => {
  const twelve = Array.from({ length: 12 }, (_, i) => 'model-' + i);
  const rows = [
    [{ momo: twelve }, 'momo', 'AJbanana3', '「AJbanana3」不在墨墨的模型清单里（清单里有 12 个模型），AJ 开头的是阿吉的模型名'],
    [{}, 'momo', 'AJbanana3', '「AJbanana3」是阿吉的模型名，墨墨多半不认'],
    [{}, 'grs', 'Banana-pro-D', '「Banana-pro-D」是阿吉的模型名，GRS多半不认'],
    [{}, 'other', 'flux', ''],
    [{ other: ['Flux-2K'] }, 'other', 'flux-1k', ''],
    [{ other: ['x'] }, 'other', 'flux', '「flux」不在这个渠道的模型清单里（清单里有 1 个模型）'],
    [{ momo: twelve }, 'aji', 'anything', ''],
    [{}, 'momo', '', ''],
  ];
  for (const [lists, slot, model, want] of rows) {
    const p = page({ lists });
    assert.equal(p.run(`aiModelForeignReason(${JSON.stringify(slot)}, ${JSON.stringify(model)})`), want, slot + ' ' + model);
    closeAllPages();
  }
});

test('a model table that arrives after an account switch is dropped', async () => {
  let answer;
  const p = page();
  connect(p, 'aji');
  p.window.K4Backend = { state: () => ({ signedIn: true }), models: () => new Promise((r) => { if (!answer) answer = r; }) };
  const fetch = p.run('aiRefreshBackendModels()');
  p.window.LUMIVANDER_STORAGE.setContext({ accountId: 'someone-else' });
  answer([{ id: 'late', name: 'late', providerId: 'aji' }]);
  await fetch;
  assert.equal(p.run("__g.backend.has('aji')"), false);
});

test('model ids of the relay channels, the plan line and task ids', () => {
  const p = page({ lists: { aji: ['AJbanana3-2k', 'AJbanana3-4k', 'gpt-image-2'] } });
  const ids = [
    [['AJbanana3', '2K', ['AJbanana3-2k']], 'AJbanana3-2k'],
    [['AJbanana3', '2K', ['ajbanana3-2K']], 'ajbanana3-2K'],
    [['AJbanana3', '1K', ['AJbanana3-2k']], 'AJbanana3-1k'],
    [['gpt-image-2', '2K', ['AJbanana3-2k', 'gpt-image-2']], 'gpt-image-2'],
    [['AJbanana3-2k', '4K', []], 'AJbanana3-2k'],
    [['AJbanana3', 'Auto', ['AJbanana3-2k']], 'AJbanana3'],
    [['AJbanana3', '2K', null], 'AJbanana3-2k'],
    [['', '2K', []], ''],
  ];
  for (const [args, want] of ids) assert.equal(p.run(`ajiModelId(...${JSON.stringify(args)})`), want, JSON.stringify(args));
  assert.equal(p.run("modelForRequest({ model: ' AJbanana3 ', size: '4K', connectionSlot: 'aji' })"), 'AJbanana3-4k');
  assert.equal(p.run("modelForRequest({ model: 'AJbanana3', size: '4K', connectionSlot: 'momo' })"), 'AJbanana3');

  const plans = [
    [{ size: '4K', aspectRatio: '9:16' }, '2304×4096'], [{ size: '4K', aspectRatio: 'Auto' }, '4096×4096'],
    [{ size: '', aspectRatio: '3:2' }, '2048×1365'], [{ size: '1k', aspectRatio: '1.5:1' }, '1024×683'],
  ];
  for (const [t, want] of plans) assert.equal(p.run(`aiPlan(${JSON.stringify({ ...t, antiMode: 1, captureSnapshot: { width: 1200, height: 800 } })}).target`), want, JSON.stringify(t));
  assert.deepEqual(plain(p.run("aiPlan({ size: '2K', antiMode: 2, captureSnapshot: { width: 1200, height: 800 } })")), { source: '1200×800', target: '2048×2048', mode: '抗截断+', recovery: '生成后还原色相并恢复垂直方向' });
  assert.equal(p.run("aiPlan({ captureSnapshot: null }).source"), '未抓取');

  const two = p.run('[aiNewTaskId(), aiNewTaskId()]');
  const [a, b] = two.map((x) => x.split('-'));
  assert.equal(a[0], 'ai');
  assert.notEqual(two[0], two[1], 'two ids in one millisecond differ');
});

test('the temporary cache: 7 days and 1 ms is deleted, batch 25 loads as 18, the connection is stripped, automatic return never comes from it', () => {
  const p = page();
  const key = p.run("aiTempKey()");
  assert.match(key, /k4\.ai\.validation\.temp\.v1$/);
  const store = (rec) => p.window.localStorage.setItem(key, JSON.stringify(rec));
  const now = Date.now();
  store({ version: 1, savedAt: now - 604800001, model: 'old-model', prompt: '旧提示词' });
  p.run('aiLoadTempCache()');
  assert.equal(p.window.localStorage.getItem(key), null);
  assert.notEqual(p.run('__g.rt.model'), 'old-model');

  store({ version: 1, savedAt: now - 1000, model: 'm2', batch: 25, prompt: '新的', apiKey: 'sk-secret', baseUrl: 'https://x', autoReturn: true, autoFullCanvas: true, workflowParameters: { apiKey: 'k' } });
  p.run('__g.rt.autoReturn = false; aiLoadTempCache()');
  assert.deepEqual(plain(p.run('[__g.rt.model, __g.rt.batch, __g.rt.prompt, __g.rt.autoReturn, __g.rt.autoFullCanvas, __g.rt.workflowParameters]')), ['m2', 18, '新的', false, false, {}]);
  const rewritten = JSON.parse(p.window.localStorage.getItem(key));
  for (const k of ['apiKey', 'baseUrl']) assert.equal(k in rewritten, false, k + ' is rewritten away');

  p.run("__g.rt.prompt = '这次的'; __g.rt.apiKey = 'sk-live'; aiSaveTempCache()");
  const saved = JSON.parse(p.window.localStorage.getItem(key));
  assert.deepEqual(Object.keys(saved).sort(), ['aspectRatio', 'batch', 'batchByKind', 'batchKind', 'antiMode', 'model', 'prompt', 'savedAt', 'sizeByKind', 'sizeKind', 'size', 'version', 'workflowParameters', 'workflowPresetId'].sort());
  assert.equal(JSON.stringify(saved).includes('sk-live'), false);

  // Another account: the prompt returns to its factory value before that account's cache loads.
  p.window.LUMIVANDER_STORAGE.setContext({ accountId: 'b' });
  assert.equal(p.run('__g.rt.prompt'), '');
  for (const bad of ['{', '{"version":2,"savedAt":1}', '{"version":1}']) {
    p.window.localStorage.setItem(p.run('aiTempKey()'), bad);
    p.run('aiLoadTempCache()');
    assert.equal(p.window.localStorage.getItem(p.run('aiTempKey()')), null, bad);
  }
});

test('the payload: batch clamped, the held key, the slot, the snapshot, and a workflow request', () => {
  const p = page();
  const cap = { docId: 7, docName: 'a.psd', selection: { left: 1, top: 2, width: 30, height: 20, crop: { x: 1 } }, inputImageBase64: 'INV', sourceImageBase64: 'SRC', width: 30, height: 20, mime: 'image/png' };
  p.run("__g.secrets.set('t-held', 'sk-held')");
  const rows = [
    [{ taskId: 't-held', batch: 25, apiKey: 'sk-snapshot', provider: 'grs' }, { batch: 18, apiKey: 'sk-held', connectionSlot: 'grs' }],
    [{ taskId: 't2', batch: 0, apiKey: 'sk-snapshot', connectionSlot: 'aji' }, { batch: 1, apiKey: 'sk-snapshot', connectionSlot: 'aji' }],
    [{ taskId: 't3', batch: '4' }, { batch: 4, apiKey: '', connectionSlot: '' }],
  ];
  for (const [s, want] of rows) {
    const got = p.run(`aiPayload(${JSON.stringify({ ...s, prompt: '修图', capture: cap, antiMode: 1 })})`);
    assert.deepEqual({ batch: got.batch, apiKey: got.apiKey, connectionSlot: got.connectionSlot }, want, JSON.stringify(s));
    assert.deepEqual([got.inputImageBase64, got.sourceImageBase64, got.computeSource, got.antiMode, got.captureSnapshot.docId, got.captureSnapshot.selection.crop.x], ['INV', 'SRC', 'own', 1, 7, 1]);
  }
  const snap = p.run(`(() => { const c = ${JSON.stringify(cap)}; const s = aiCaptureSnapshot(c, 5); c.selection.left = 99; return s; })()`);
  assert.deepEqual([snap.antiMode, snap.selection.left, snap.imageBase64 === snap.inputImageBase64, snap.mime], [2, 1, true, 'image/png']);
  assert.equal(p.run('aiCaptureSnapshot(null)'), null);

  const wf = p.run(`aiPayload(${JSON.stringify({
    taskId: 'w1', provider: 'aji', prompt: '换背景', batch: 3, comfyUrl: 'http://127.0.0.1:8188', comfyKey: 'ck', baseUrl: 'https://relay', apiKey: 'sk', workflowSource: 'local', workflowPresetId: 'p1',
    workflowParameters: { resolution: 1536, ckpt: 'override.safetensors' },
    // The preset's own metadata names the output node: it overrides the stored configuration.
    workflowPreset: { id: 'p1', version: '3', provider: 'comfyui', parameters: { resolution: 1024 }, outputNodeIds: ['12'], workflow: {
      prompt: { 4: { inputs: { ckpt_name: 'base.safetensors' } }, 9: { inputs: { ckpt_name: 'refiner.safetensors' } } }, outputNodeIds: ['11'],
      parameterBindings: [{ key: 'ckpt', nodeId: '4', input: 'ckpt_name' }, { key: 'positivePrompt', nodeId: '6', input: 'text' }, { key: 'imageCount', nodeId: '5', input: 'batch_size' }] } },
  })})`);
  assert.deepEqual(plain([wf.baseUrl, wf.apiKey, wf.model, wf.size, wf.aspectRatio, wf.provider, wf.computeSource, wf.presetVersion]),
    ['http://127.0.0.1:8188', 'ck', 'override.safetensors + refiner.safetensors', '1536px', 'Auto', 'comfyui', 'local', '3']);
  assert.deepEqual(plain([wf.workflowParameters.positivePrompt, wf.workflowParameters.imageCount, wf.workflow.outputNodeIds]), ['换背景', 3, ['12']]);
});

test('the restore gate with cloud routing: two run, the others wait in shot order with their places', async () => {
  const p = page({ before: (w) => { w.K4CloudTools = { routing: () => true }; } });
  const started = [];
  const release = new Map();
  p.run('window.__jobs = []');
  p.window.__start = (shot) => { started.push(shot); return new Promise((r) => release.set(shot, r)); };
  // Shot 5 arrives first; six in one turn.
  p.run("for (const s of [5, 4, 3, 2, 1, 0]) __jobs.push(restoreGate(s, () => __start(s), { taskId: 'g', shot: s }))");
  await tick(0);
  assert.deepEqual(started, [0, 1]);
  assert.deepEqual([2, 3, 4, 5].map((s) => p.run(`jobView.shotText('g', ${s}).text`)), ['等待中 · 前面 2 个', '等待中 · 前面 3 个', '等待中 · 前面 4 个', '等待中 · 前面 5 个']);
  assert.equal(p.run("jobView.shotText('g', 0).text"), '准备中');
  release.get(1)('one');
  await until('shot 2 starts', () => started.length === 3);
  assert.deepEqual(started, [0, 1, 2]);
  assert.equal(p.run("jobView.shotText('g', 1)"), null);
  // The card's line: the first shot in work, and how many wait behind it.
  const line = p.run("jobView.summary({ taskId: 'g', shots: Array.from({ length: 6 }, () => ({})) })");
  assert.equal(line, '校色 0/6 · 第 1 张 准备中 · 还有 3 张在等');
});

// A generation card of `n` slots for task id `id`, active as a run makes it.
function card(p, id, n) {
  return p.run(`(() => { const t = makeGenerationTask({ taskId: '${id}', batch: 4, antiMode: 0 }); addTask(t); updateTask('${id}', { shots: Array.from({ length: ${n} }, () => ({ done: false })), status: 'running' }); aiMarkActive('${id}', 'generate'); return t; })()`);
}

test('progress on a 13-slot card: totals from the card, one restore per index, nothing after a cancel', async () => {
  const p = page();
  card(p, 'p13', 13);
  const fire = (e) => p.run(`aiHandleProgress(${JSON.stringify({ taskId: 'p13', ...e })})`);
  const sub = () => p.run("taskById('p13').sub");
  fire({ phase: 'started', total: 4 });
  assert.equal(sub(), '请求已提交 · 0/13 张');
  fire({ phase: 'progress', total: 4, completed: 1, index: 6, image: { imageBase64: 'SHOT6', mime: 'image/png', index: 2 } });
  assert.equal(sub(), '已完成 1/13 张（还原中）');
  await until('shot 7 restored', () => p.run("taskById('p13').shots[6].restoreState") === 'done');
  assert.equal(sub(), '已还原 1/13 张');
  const shot = p.run("taskById('p13').shots[6]");
  assert.equal(p.IMG.recs.get(shot.imgId).name, 'SHOT6', 'without anti-truncation the service bytes are stored unchanged');
  assert.deepEqual([shot.autoImgId, shot.colorImgId, shot.autoVersion], [shot.imgId, shot.imgId, 'base']);
  // The final collection asks for the same index again: the same restore answers.
  const again = await p.run("aiRestoreTaskImage(taskById('p13'), { index: 6, imageBase64: 'SHOT6' })");
  assert.equal(again.imgId, shot.imgId);
  assert.equal([...p.IMG.recs.values()].filter((r) => r.name === 'SHOT6').length, 1);
  fire({ phase: 'progress', total: 4, completed: 2, index: 7, error: '超时', code: 'AI_UPSTREAM_TIMEOUT' });
  assert.equal(sub(), '第 8 张失败：超时');
  assert.deepEqual(plain(p.run("[taskById('p13').shots[7].restoreState, taskById('p13').shots[7].errorInfo.code]")), ['failed', 'AI_UPSTREAM_TIMEOUT']);
  p.run("taskById('p13').cancelRequested = true");
  fire({ phase: 'progress', total: 4, completed: 3, index: 8, image: { imageBase64: 'LATE', index: 3 } });
  await tick(20);
  assert.equal(p.run("taskById('p13').shots[8].restoreState"), undefined, 'a late event after cancel changes nothing');
  assert.equal([...p.IMG.recs.values()].some((r) => r.name === 'LATE'), false);
});

// Eight runs send their progress several to a frame: each event drawn at once would redraw
// the generation card many times between two frames and hold the page's thread from the
// pointer. The card is drawn once, at the next frame, with the last event's state.
test('progress events between two frames redraw the generation card once, with the latest state', async () => {
  const p = page();
  card(p, 'pf', 6);
  p.run("aiRuntime.currentTaskId = 'pf'; tcur = taskList.findIndex((t) => t.taskId === 'pf')");
  const status = p.run("(() => { const s = document.createElement('span'); s.setAttribute('data-ai-status', ''); cards[CARD_GENERATION].appendChild(s); return s; })()");
  p.run('aiRefreshInPlace()');
  const drawn = [];
  // One record per write of the status text.
  new p.window.MutationObserver((records) => { for (const _ of records) drawn.push(status.textContent); }).observe(status, { childList: true, characterData: true, subtree: true });
  const fire = (e) => p.run(`aiHandleProgress(${JSON.stringify({ taskId: 'pf', ...e })})`);
  fire({ phase: 'started', total: 6 });
  for (const index of [0, 1, 2]) fire({ phase: 'progress', total: 6, completed: index + 1, index, error: '超时' + index });
  await tick();
  assert.deepEqual(drawn, [], 'nothing is drawn before the frame');
  await until('the frame drew the card', () => drawn.length);
  await tick(120);
  assert.deepEqual(drawn, [p.run("taskById('pf').sub")], 'one redraw, showing the last event');
  assert.equal(status.textContent, '第 3 张失败：超时2');
});

test('an image arriving while the card shows the base version shows the base; the stored output stays the matched image', async () => {
  const p = page();
  card(p, 'bv', 2);
  p.run("taskById('bv').colorVersion = 'base'");
  // The colour match answers as it does with alignment on: a matched image and the aligned base.
  p.run("aiRestoreImage = async (img) => ({ index: img.index, imgId: IMG.put('matched-' + img.imageBase64), baseImgId: IMG.put('base-' + img.imageBase64), autoVersion: 'global', restoreState: 'done' })");
  p.run("aiHandleProgress({ taskId: 'bv', phase: 'progress', total: 2, completed: 1, index: 1, image: { imageBase64: 'S1', mime: 'image/png' } })");
  await until('shot 2 restored', () => p.run("taskById('bv').shots[1].restoreState") === 'done');
  const shot = p.run("taskById('bv').shots[1]");
  assert.deepEqual([shot.imgId, shot.autoImgId, shot.colorImgId].map((id) => p.IMG.recs.get(id).name), ['base-S1', 'matched-S1', 'matched-S1']);
  assert.equal(shot.baseImgId, shot.imgId);
});

test('the refresh re-syncs the card settings shown on other cards', () => {
  const p = page();
  const zone = p.window.document.createElement('div');
  zone.innerHTML = '<input type="checkbox" data-setting="autoReturn"><select data-setting="layerType"><option value="normal">normal</option><option value="smart">smart</option></select><input type="checkbox" data-setting="autoAlign">';
  p.window.document.body.appendChild(zone);
  p.run("settingsRuntime.autoReturn = true; settingsRuntime.layerType = 'smart'; settingsRuntime.autoAlign = false; aiRefreshInPlace()");
  const [ret, layer, align] = zone.children;
  assert.deepEqual([ret.checked, layer.value, align.checked], [true, 'smart', false]);
});

const run = (p, snap, opts = {}) => p.run(`aiGenerateNow(${JSON.stringify(snap)}, ${JSON.stringify(opts)})`);
const snapFor = (p, over = {}) => ({
  provider: 'other', connectionSlot: 'other', protocol: 'gemini', authMode: 'bearer', baseUrl: 'https://img.example', apiKey: 'sk-x', model: 'nano-banana', size: '2K', aspectRatio: 'Auto',
  batch: 2, prompt: '修图', antiMode: 0, imageComputeSource: 'own',
  captureSnapshot: { docId: 11, docName: 'one.psd', selection: { left: 0, top: 0, width: 40, height: 30 }, inputImageBase64: 'CAPTURE', sourceImageBase64: 'CAPTURE', width: 40, height: 30 },
  ...over,
});

test('a run fills its shots, ends "生成完成 · n/N 张", and a service returning 5 images for 4 shows 5 shots', async () => {
  const p = page({ relay: (args, n) => geminiReply(n === 1 ? ['a', 'extra'] : ['r' + n]) });
  const r = await run(p, snapFor(p, { taskId: 'five', batch: 4 }));
  assert.equal(r.ok, true, r.error);
  const t = p.run("taskById('five')");
  assert.deepEqual([t.status, t.sub, t.shots.length, t.outputs.length, t.pct], ['done', '生成完成 · 5/5 张', 5, 5, 100]);
  assert.equal(p.fetches.length, 4);
  assert.equal(JSON.parse(p.fetches[0].body).contents[0].parts.some((x) => x.inlineData && x.inlineData.data === 'CAPTURE'), true);
  assert.equal(p.run("aiActiveCount()"), 0);
  assert.deepEqual(plain(p.run("[taskById('five').sourceDocId, taskById('five').captureSnapshot.docName]")), [11, 'one.psd']);
});

test('refusals before anything is sent', async () => {
  const p = page();
  const rows = [
    [{ baseUrl: '', endpoint: '' }, 'AI_URL_MISSING', '还没配生图服务：到设置卡「用哪家生图」填好地址和 API Key', 'prepare'],
    [{ prompt: '   ' }, 'AI_PROMPT_MISSING', '请先填写提示词', 'prepare'],
    [{ provider: 'grs', connectionSlot: 'grs' }, 'COMPUTE_KEY_SOURCE_REQUIRED', '请先在设置里选 GRS 用哪把 Key（走平台额度 / 走 GRS 官方 Key）', 'prepare'],
    [{ imageComputeSource: 'platform' }, 'PLATFORM_LOGIN_REQUIRED', '平台算力需要先登录 K4 账号；自己的第三方 API 可选择“其他”直接使用', 'prepare'],
    [{ preActionPreset: { id: 'rh1', provider: 'runninghub' } }, 'RUNNINGHUB_OFF', 'RunningHub 还没接通，这条预设暂时用不了：换一条平台工作流或本地 ComfyUI 的预设', 'validate'],
  ];
  let n = 0;
  for (const [over, code, error, stage] of rows) {
    const id = 'refuse-' + (++n);
    const r = await run(p, snapFor(p, { taskId: id, ...over }));
    assert.deepEqual([r.ok, r.code, r.error], [false, code, error], code);
    const t = p.run(`taskById('${id}')`);
    if (t) assert.deepEqual([t.status, t.errorInfo.stage], ['failed', stage], code);
  }
  assert.equal(p.fetches.length, 0, 'nothing reached the relay');
  p.window.K4Backend = { state: () => ({ signedIn: true }) };
  const r = await run(p, snapFor(p, { taskId: 'plat', imageComputeSource: 'platform' }));
  assert.equal(r.code, 'PLATFORM_IMAGE_SERVICE_UNCONFIGURED');

  // The interactive start refuses on the card, at 0 %, inactive.
  connect(p, 'other', '');
  p.run("__g.rt.prompt = '修图'; aiBeginImmediate({})");
  const t = p.run('__g.tasks()[0]');
  assert.deepEqual([t.status, t.errorInfo.code, t.pct, p.run('aiActiveCount()')], ['failed', 'AI_URL_MISSING', 0, 0]);
});

test('a 13-group region run: every slot from the start, groups on their own ranges, the card settles when the last group does', async () => {
  // Groups 3..13 fail at the service.
  const p = page({ relay: (args) => (/"g(1|2)"/.test(args.body) ? geminiReply(['ok']) : { ok: false, status: 500, body: '{"error":{"message":"boom"}}', headers: {} }) });
  const groups = Array.from({ length: 13 }, (_, i) => snapFor(p, {
    taskId: 'grp-' + i, appendTo: 'region-card', regionSlotBase: i, regionPlanSlots: 13, batch: 1, prompt: 'g' + (i + 1),
    captureSnapshot: { docId: 100 + i, docName: 'r.psd', selection: { left: i * 10, top: 0, width: 10, height: 10 }, inputImageBase64: 'C' + i, sourceImageBase64: 'C' + i, width: 10, height: 10 },
  }));
  p.run(`window.__runs = ${JSON.stringify(groups)}.map((g) => aiGenerateNow(g, {}))`);
  const t0 = p.run("taskById('region-card')");
  assert.equal(t0.shots.length, 13, 'the card shows all 13 slots from the start');
  const results = await p.run('Promise.all(__runs)');
  const t = p.run("taskById('region-card')");
  assert.equal(t._appendLeft, 0);
  assert.ok(['done', 'failed'].includes(t.status), t.status);
  assert.equal(p.run('aiActiveCount()'), 0, 'no group counted as running');
  assert.deepEqual(plain(t.shots.map((s) => s.regionDocId)), Array.from({ length: 13 }, (_, i) => 100 + i), 'each slot keeps its own region');
  assert.deepEqual(plain(t.shots.map((s) => !!s.done)), [true, true, ...Array(11).fill(false)]);
  assert.equal(p.taskCards().length, 1);
  assert.equal(results.filter((r) => r.ok && !r.appended).length <= 1, true, 'only the last group completes the card');
});

test('a cancel keeps what came back; an account switch stops the run without an error card and releases its images', async () => {
  let hold;
  const p = page({ relay: (args, n) => (n === 1 ? geminiReply(['first']) : new Promise((r) => { hold = r; })) });
  const running = run(p, snapFor(p, { taskId: 'cx', batch: 2 }));
  await until('first image restored', () => p.run("(taskById('cx') || {}).shots && taskById('cx').shots.some((s) => s.restoreState === 'done')"));
  await until('the second request is out', () => typeof hold === 'function');
  p.run("aiCancelTask('cx')");
  hold({ ok: false, error: '已取消' });
  const r = await running;
  const t = p.run("taskById('cx')");
  assert.equal(r.cancelled, true);
  assert.deepEqual([t.status, t.sub], ['cancelled', '已取消 · 保留 1 张']);
  assert.equal(p.shell.calls.some((c) => c.command === 'http_cancel'), true, 'the relay request was cancelled');

  let hold2;
  const q = page({ relay: () => new Promise((r) => { hold2 = r; }) });
  const running2 = run(q, snapFor(q, { taskId: 'acct', batch: 1 }));
  await until('sent', () => q.fetches.length === 1);
  const cardsBefore = q.cards().length;
  q.window.LUMIVANDER_STORAGE.setContext({ accountId: 'next' });
  hold2(geminiReply(['after-switch']));
  const r2 = await running2;
  await tick(30);
  assert.deepEqual([r2.cancelled, r2.code], [true, 'AI_CONTEXT_CHANGED']);
  assert.equal(q.cards().length, cardsBefore, 'no error card');
  assert.equal(q.IMG.recs.size, 0, 'nothing of the old run stays in the image store');
});

// The relay keeps the answer's images (the run asks it to): the restore reads the file once as
// bytes, and every file the run was given is let go, read or not.
test('an answer the relay kept is read once as bytes and let go, and one no restore reads goes at an account switch', async () => {
  const files = new Map([['result-1/answer', 'answer-one'], ['result-2/answer', 'answer-two']]);
  const reads = [], released = [];
  const link_status = (a) => {
    if (a && a.release) { released.push(...a.release); return { ok: true }; }
    reads.push(a.capture);
    return new TextEncoder().encode(files.get(a.capture) || '').buffer;
  };
  const keptReply = (id) => ({ ...geminiReply(['k4-kept:' + id]), keptImages: [{ placeholder: 'k4-kept:' + id, id, bytes: 10, png: true }] });
  const p = page({ relay: () => keptReply('result-1/answer'), handlers: { link_status } });
  const r = await run(p, snapFor(p, { taskId: 'kept', batch: 1 }));
  assert.equal(r.ok, true, r.error);
  assert.equal(p.fetches[0].keepImages, true, 'the run did not ask the relay to keep the images');
  const t = p.run("taskById('kept')");
  assert.equal(p.IMG.recs.get(t.shots[0].imgId).name, 'answer-one', 'the shot is not the kept file\'s bytes');
  await until('the file let go', () => released.includes('result-1/answer'));
  assert.deepEqual(reads, ['result-1/answer']);

  let hold;
  const q = page({ relay: () => new Promise((res) => { hold = res; }), handlers: { link_status } });
  const running = run(q, snapFor(q, { taskId: 'gone', batch: 1 }));
  await until('sent', () => typeof hold === 'function');
  q.window.LUMIVANDER_STORAGE.setContext({ accountId: 'next' });
  hold(keptReply('result-2/answer'));
  assert.equal((await running).code, 'AI_CONTEXT_CHANGED');
  await until('the other file let go', () => released.includes('result-2/answer'));
  assert.deepEqual(reads, ['result-1/answer'], 'a file was read for a run that had ended');
});

// The answer names its image by address, or a GPT task's final poll holds it: the relay keeps
// that image as well, and the run's shot is the file's bytes, read once and let go.
test('an image downloaded from the answer\'s address or held by the final poll is the relay\'s file, read once and let go', async () => {
  const kept = (id) => ({ placeholder: 'k4-kept:' + id, id, bytes: 10, png: true });
  const json = (body) => ({ ok: true, status: 200, headers: { 'content-type': 'application/json' }, elapsedMs: 1, url: '', body: JSON.stringify(body), bodyEncoding: 'text' });
  const rows = [
    ['an address', {}, (args) => (args.method === 'POST' ? json({ data: [{ url: 'https://cdn.example/x.png' }] })
      : { ...json({}), body: 'k4-kept:result-1/answer', bodyEncoding: 'base64', headers: { 'content-type': 'image/png' }, keptImages: [kept('result-1/answer')] })],
    ['a polled task', { model: 'gpt-image-1', protocol: 'openai', size: '1K' }, (args) => (args.method === 'POST' ? json({ task_id: 't1' })
      : { ...json({ status: 'success', data: [{ b64_json: 'k4-kept:result-1/answer' }] }), keptImages: [kept('result-1/answer')] })],
  ];
  for (const [what, over, relay] of rows) {
    const reads = [], released = [];
    const link_status = (a) => {
      if (a && a.release) { released.push(...a.release); return { ok: true }; }
      reads.push(a.capture);
      return new TextEncoder().encode(a.capture === 'result-1/answer' ? 'answer-one' : '').buffer;
    };
    const p = page({ relay, handlers: { link_status } });
    const r = await run(p, snapFor(p, { taskId: 'kept', batch: 1, ...over }));
    assert.equal(r.ok, true, what + ': ' + r.error);
    assert.deepEqual(p.fetches.map((f) => f.keepImages), [true, true], what + ': the run did not ask the relay to keep the images');
    const t = p.run("taskById('kept')");
    assert.equal(p.IMG.recs.get(t.shots[0].imgId).name, 'answer-one', what + ': the shot is not the kept file\'s bytes');
    await until(what + ': the file let go', () => released.includes('result-1/answer'));
    assert.deepEqual(reads, ['result-1/answer'], what);
    closeAllPages();
  }
});

test('return items: one per finished shot with its document and selection, the feather clamped; without a source snapshot nothing is built', async () => {
  const p = page();
  p.run("settingsRuntime.returnFeather = true; settingsRuntime.returnFeatherShrink = '80'; settingsRuntime.returnFeatherBlur = '-3'; settingsRuntime.layerType = 'pixel'");
  const ok = await run(p, snapFor(p, { taskId: 'ret', batch: 2 }));
  assert.equal(ok.ok, true, ok.error);
  // What reaches the sender; the link itself is driven end to end in tests/e2e/generation-return.
  p.run("window.__sent = null; aiTransferSend = async (items, task, snap, setStatus, ready, owned, feather) => { window.__sent = { items, feather, ready: ready.map((o) => o.index) }; return { ok: true, data: { layerIds: [] } }; }");
  const r = await p.run("aiTransfer(taskById('ret'))");
  assert.equal(r.ok, true);
  const sent = p.run('window.__sent');
  // The image goes as its file's bytes; the shell writes the plug-in's Base64 from them.
  const image = (v) => (ArrayBuffer.isView(v) && v.byteLength > 0 ? 'bytes' : typeof v);
  assert.deepEqual(plain(sent.items.map((i) => [i.targetDocId, i.selection.width, i.antiMode, i.layerType, image(i.imageBase64)])), Array(2).fill([11, 40, 0, 'pixel', 'bytes']));
  assert.deepEqual(plain(sent.feather), { enabled: true, shrinkPercent: 50, blurPercent: 0 });
  assert.deepEqual(plain(sent.ready), [0, 1]);
  assert.equal(p.run("taskById('ret').status"), 'done');

  await run(p, snapFor(p, { taskId: 'nosrc', batch: 1, captureSnapshot: { docId: null, selection: null, inputImageBase64: 'X' } }));
  const refused = await p.run("aiTransfer(taskById('nosrc'))");
  assert.deepEqual([refused.code, refused.error], ['AI_SOURCE_SNAPSHOT_MISSING', '当前任务缺少完整的 Photoshop 来源快照，已阻止传回']);
  assert.equal(p.run("taskById('nosrc').errorInfo.stage"), 'transfer');
});

// The plug-in's side of "ps.layer.placeBatch": ids 100+ per placed item, a closed document refused.
const placeBatchLink = (closed = []) => `window.__placed = []; linkQueue = async (action, params, meta) => {
  window.__placed.push({ action, params: JSON.parse(JSON.stringify(params)) });
  const n = window.__placed.length;
  setTimeout(() => {
    if (${JSON.stringify(closed)}.includes(params.targetDocId)) meta.afterError({ success: false, error: { code: 'SOURCE_DOCUMENT_CLOSED', message: '来源文档已关闭，无法传回' } });
    else meta.after({ layerIds: params.items.map((_, i) => n * 100 + i), docId: params.targetDocId });
  }, 0);
  return { ok: true, requestId: 'r' + n };
}`;
test('the return sender: one placeBatch per document with numeric ids, layer ids merged in item order; a failed group keeps the layers that landed', async () => {
  const items = JSON.stringify([
    { imageBase64: 'A', selection: { left: 0 }, targetDocId: '11' }, { imageBase64: 'B', selection: { left: 1 }, targetDocId: 22 }, { imageBase64: 'C', selection: { left: 2 } },
  ]);
  const cases = [
    // [closed documents, ok, layer ids / error, layer map, status]
    [[], true, [100, 200, 101], { 0: 100, 1: 200, 2: 101 }, 'done'],
    [[22], false, '批量传回失败：来源文档已关闭，无法传回', { 0: 100, 2: 101 }, 'failed'],
  ];
  for (const [closed, ok, want, map, status] of cases) {
    const p = page();
    const done = await run(p, snapFor(p, { taskId: 'send', batch: 3 }));
    assert.equal(done.ok, true, done.error);
    p.run(placeBatchLink(closed));
    const r = await p.run(`(() => { const t = taskById('send'); return aiTransferSend(${items}, t, t.captureSnapshot, () => {}, t.shots.map((s, i) => ({ index: i })), () => true); })()`);
    const placed = plain(p.run('window.__placed')).filter((x) => x.action === 'ps.layer.placeBatch');
    assert.deepEqual(placed.map((x) => [x.action, x.params.targetDocId, x.params.strictTarget, x.params.items.map((i) => i.imageBase64).join('')]),
      [['ps.layer.placeBatch', 11, true, 'AC'], ['ps.layer.placeBatch', 22, true, 'B']], 'grouped by document, ids as numbers, order kept');
    assert.equal(r.ok, ok);
    if (ok) assert.deepEqual(plain(r.data.layerIds), want); else assert.deepEqual([r.error, r.code], [want, 'SOURCE_DOCUMENT_CLOSED']);
    const t = plain(p.run("(() => { const t = taskById('send'); return { map: t.psLayerByShot, status: t.status, stage: t.stage, sub: t.sub }; })()"));
    assert.deepEqual(t.map, map);
    assert.equal(t.status, status);
    if (ok) assert.equal(t.sub, '已批量传回 3 张'); else assert.equal(t.stage, 'transfer');
    closeAllPages();
  }
});

test('rerun of a failed task: the same input to the service, the old card retired, keys from the current settings', async () => {
  let fail = true;
  const p = page({ relay: (args, n) => (fail ? { ok: false, status: 500, headers: {}, elapsedMs: 1, url: '', body: '{"error":"boom"}' } : geminiReply(['again' + n])) });
  const first = await run(p, snapFor(p, { taskId: 'bad', batch: 1 }));
  assert.equal(first.ok, false);
  const old = p.run("taskById('bad')");
  assert.equal(old.status, 'failed');
  assert.equal(p.run("taskRerunEligible(taskById('bad'))"), true, 'a task failed at submit can rerun');
  fail = false;
  // The connection of today's settings, not the one stored with the task.
  connect(p, 'other', 'https://now.example');
  const sentBefore = p.fetches.length;
  const r = await p.run("aiRerunFailedTask(taskById('bad'))");
  assert.equal(r && r.ok, true, r && r.error);
  assert.equal(p.run("taskById('bad')"), undefined, 'the old card is retired');
  const again = p.fetches.slice(sentBefore);
  assert.equal(again.length, 1);
  assert.ok(JSON.parse(again[0].body).contents[0].parts.some((x) => x.inlineData && x.inlineData.data === 'CAPTURE'), 'the same input pixels go out');
  assert.ok(String(again[0].url).startsWith('https://now.example'), again[0].url);
});
