// The main page's hosts on the real page (jsdom): the workspace channel of a slot, the card
// faces' summaries, the onboarding settings bridge, the community entry, the five checks of a
// history reuse before anything changes, and the order of an account switch.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage as realPage, closeAllPages, tick, until } from './lib/page.mjs';
import { answerTerms, declinedNotice, spendingSince } from './lib/terms.mjs';

afterEach(closeAllPages);
// The main script's own bindings a test reads (its const and let are not properties of window).
const EXPOSE = 'window.__ai = aiRuntime; window.__link = linkRuntime; window.__tasks = () => taskList;';
const mainPage = (o = {}) => realPage({ ...o, tail: EXPOSE + '\n' + (o.tail || '') });

test('a workspace channel is the connection of its own slot, whatever the generation card has selected', () => {
  const p = mainPage();
  p.run(`Object.assign(settingsRuntime, { provider: 'momo', ajiKey: 'k-aji', momoKey: 'k-momo', grsKey: 'k-grs', otherKey: 'k-other',
    otherUrl: 'https://other.example/v1', otherProtocol: 'openai', customxUrl: 'https://x.example', customxKey: 'k-x' }); settingsSyncAiRuntime();`);
  const rows = [
    // channel, slot, key, and the fields a custom channel answers with
    ['aji', 'aji', 'k-aji'],
    ['momo', 'momo', 'k-momo'],
    ['grs', 'grs', 'k-grs'],
    ['other', 'other', 'k-other'],
    ['others', 'other', 'k-other'],
  ];
  for (const [channel, slot, key] of rows) {
    const c = JSON.parse(p.run(`JSON.stringify(toolChannelConnection(${JSON.stringify(channel)}))`));
    assert.equal(c.connectionSlot, slot, channel);
    assert.equal(c.apiKey, key, channel);
    assert.equal(c.endpoint, '', channel + ': the endpoint follows the new address');
    if (slot === 'other') { assert.equal(c.baseUrl, 'https://other.example/v1'); assert.equal(c.protocol, 'openai'); }
  }
  assert.deepEqual(JSON.parse(p.run(`JSON.stringify(toolChannelConnection('customx'))`)),
    { provider: 'customx', baseUrl: 'https://x.example', apiKey: 'k-x', endpoint: '' });
  assert.equal(p.run('__ai.connectionSlot'), 'momo', 'the generation card keeps its own channel');
});

test('the settings face summary: provider names, the shortcut, free placement; the debug line', () => {
  const p = mainPage();
  const summary = (patch) => JSON.parse(p.run(`Object.assign(settingsRuntime, ${JSON.stringify(patch)}); JSON.stringify(settingsSummary())`));
  const cases = [
    [{ provider: '' }, '未选'],
    [{ provider: 'aji' }, 'AJI'],
    [{ provider: 'momo' }, 'MOMO'],
    [{ provider: 'other' }, 'Others'],
    [{ provider: 'grs' }, 'grs'],
    [{ provider: 'aji', computeSlotNames: { aji: '工作室线路' } }, '工作室线路'],
  ];
  for (const [patch, label] of cases) assert.equal(summary(patch).providerLabel, label, JSON.stringify(patch));
  assert.equal(summary({ generationShortcut: '' }).shortcut, '没设');
  assert.notEqual(summary({ generationShortcut: 'mod+g' }).shortcut, '没设');
  const s = summary({ cacheCapacityGB: 0, checkpointEnabled: true, themeNoTint: true });
  assert.equal(s.cacheGB, 0);
  assert.equal(s.checkpoint, true);
  assert.equal(s.noTint, true);
  assert.equal(s.signedIn, false);
  assert.equal(s.points, null, 'no balance cached, none asked for');

  const n = p.run('__link.logs.length');
  assert.equal(p.run('settingsRuntime.debugMode = true; debugSummary()'), n + ' 条日志 · 详细日志已开启');
  assert.equal(p.run('settingsRuntime.debugMode = false; debugSummary()'), n + ' 条日志 · 详细日志已关闭');
});

test('the onboarding bridge refuses a key the settings do not know and changes nothing', () => {
  const p = mainPage();
  const before = p.run('JSON.stringify(settingsRuntime)');
  assert.throws(() => p.run("onboardingApplySettings({ soundEnabled: true, foo: 1 })"), (e) => e.message === '引导不能改这一项：foo' && e.code === 'ONBOARDING_ACTION_FAILED');
  assert.equal(p.run('JSON.stringify(settingsRuntime)'), before);
  assert.deepEqual(JSON.parse(p.run("JSON.stringify(onboardingApplySettings({ soundEnabled: true }))")), { ok: true, changed: ['soundEnabled'] });
  assert.equal(p.run('settingsRuntime.soundEnabled'), true);
});

test('community "enter" without a web address of the service answers that the community is not open', async () => {
  const rows = [
    ['no address', () => ({ ok: true })],
    ['not http', () => ({ ok: true, url: 'javascript:alert(1)' })],
    ['no host', () => ({ ok: true, url: 'https://' })],
  ];
  for (const [what, answer] of rows) {
    const p = mainPage({ handlers: { http_fetch: ({ args }) => (new URL(args.url).pathname === '/v1/public/community'
      ? { status: 200, ok: true, body: JSON.stringify(answer()), headers: {} } : { status: 404, ok: false, body: '{}', headers: {} }) } });
    assert.deepEqual(JSON.parse(JSON.stringify(await p.run('communityEnter()'))), { ok: false, message: '社区网页还没开放（后台「社区网址」没配）。' }, what);
  }
});

// ── History reuse ────────────────────────────────────────────────────────────────
// The presets panel and store as the reuse sees them, recording what it is asked to do.
function reusePage({ tool = null, promptPresetId = '', noWorkflowSetter = false } = {}) {
  const p = mainPage();
  const w = p.window;
  const calls = [];
  const stored = { p1: { id: 'p1', version: 1, kind: 'prompt' }, wf: { id: 'wf', version: 3, kind: '' }, t1: { id: 't1', version: 1, kind: 'matting' } };
  w.PRESETS.presetById = (id) => stored[id] || null;
  w.PRESETUI.getToolPreset = () => tool;
  w.PRESETUI.prompt.presetId = promptPresetId || null;
  w.PRESETUI.loadPresetById = async (id, glow) => { calls.push(['load', id, glow]); return []; };
  w.PRESETUI.setPromptText = (text) => { calls.push(['prompt', text]); return true; };
  w.PRESETUI.setWorkflowParameters = noWorkflowSetter ? undefined : (values, o) => { calls.push(['parameters', JSON.parse(JSON.stringify(values)), JSON.parse(JSON.stringify(o))]); return true; };
  p.run("Object.assign(__ai, { prompt: '旧的', model: 'AJbanana3', size: '2K', aspectRatio: 'Auto', batch: 2, antiMode: 0, workflowParameters: {}, workflowPresetId: '' }); settingsRuntime.provider = 'aji';");
  const state = () => JSON.parse(p.run("JSON.stringify({ prompt: __ai.prompt, model: __ai.model, size: __ai.size, aspectRatio: __ai.aspectRatio, batch: __ai.batch, antiMode: __ai.antiMode, workflowParameters: __ai.workflowParameters, workflowPresetId: __ai.workflowPresetId, provider: settingsRuntime.provider })"));
  const apply = async (value, context) => {
    w.__reuse = { value, context };
    try { await p.run('historyReuseApply(__reuse.value, __reuse.context)'); return null; } catch (e) { return e.message; }
  };
  return { p, calls, state, apply };
}
const RH = { provider: 'runninghub', id: 'rh-flow', protocol: 'rh' };

test('reuse: the first failing check refuses, in the order of the checks, and nothing changes', async () => {
  const rows = [
    ['a preset no longer in the store', {}, { preset: { id: 'gone' }, prompt: 'x', model: RH, parameters: { seed: 1 } },
      '原预设在当前预设库中不存在。可以取消勾选“原预设”，单独复用提示词或参数。'],
    ['another version of the preset', {}, { preset: { id: 'p1', version: 2 }, prompt: 'x', model: RH, parameters: { seed: 1 } },
      '原预设版本已变化，请先确认当前预设，或只复用提示词与参数。'],
    ['a prompt with a tool preset', {}, { preset: { id: 't1', version: '1' }, prompt: 'x', model: RH },
      '工具预设不能同时套用生图提示词，请分开选择复用内容。'],
    ['a prompt while a tool preset is active', { tool: { id: 't1' } }, { prompt: 'x', model: RH, parameters: { seed: 1 } },
      '当前是工具预设，请先选择生图预设，再复用提示词。'],
    ['a workflow channel', {}, { prompt: 'x', model: RH, parameters: { seed: 1 } },
      '该历史来自工作流或其他渠道，请通过对应预设选择算力来源；可取消“模型与渠道”，单独复用提示词或参数。'],
    ['workflow parameters of another workflow', { promptPresetId: 'p1' }, { parameters: { seed: 1 }, workflowPresetId: 'wf' },
      '这些工作流参数属于原工作流。请勾选原预设一起复用，或取消参数复用。'],
    ['workflow parameters without their workflow', {}, { parameters: { size: '1K', seed: 1 } },
      '这些工作流参数属于原工作流。请勾选原预设一起复用，或取消参数复用。'],
    ['the context gone', {}, { prompt: 'x' }, '已经换了账号'],
  ];
  for (const [what, setup, value, message] of rows) {
    const r = reusePage(setup);
    const before = r.state();
    const context = what === 'the context gone' ? { check: () => { throw new Error('已经换了账号'); } } : undefined;
    assert.equal(await r.apply(value, context), message, what);
    assert.deepEqual(r.calls, [], what + ': nothing asked of the presets');
    assert.deepEqual(r.state(), before, what + ': nothing changed');
    closeAllPages();
  }
});

test('reuse: what applies and how it is clamped', async () => {
  const rows = [
    ['size and a batch of 40', {}, { parameters: { size: '4K', batch: 40 } },
      [['parameters', { size: '4K', batch: 18 }, { presetId: '' }]], { size: '4K', batch: 18 }],
    ['values that are not numbers', {}, { parameters: { batch: 'viele', antiMode: 'x', aspectRatio: 16 } },
      [['parameters', { batch: 1, antiMode: 0, aspectRatio: '16' }, { presetId: '' }]], { batch: 1, antiMode: 0, aspectRatio: '16' }],
    ['a RunningHub run, its prompt alone', {}, { prompt: '海边的猫' }, [['prompt', '海边的猫']], { prompt: '海边的猫' }],
    ['an empty prompt counts', {}, { prompt: '' }, [['prompt', '']], { prompt: '' }],
    ['the preset, its prompt and its workflow parameters', {}, { preset: { id: 'wf', version: 3 }, parameters: { seed: 3, antiMode: 7 }, workflowPresetId: 'wf' },
      [['load', 'wf', true], ['parameters', { seed: 3, antiMode: 2 }, { presetId: 'wf' }]], { antiMode: 2 }],
    ['the current prompt preset owns the parameters', { promptPresetId: 'wf' }, { parameters: { seed: 9 }, workflowPresetId: 'wf' },
      [['parameters', { seed: 9 }, { presetId: 'wf' }]], {}],
    ['a model of a relay channel', {}, { model: { provider: 'grs', id: 'grs-model-x', protocol: 'openai' } },
      [], { provider: 'grs', model: 'grs-model-x' }],
    ['without the panel\'s parameter setter', { noWorkflowSetter: true }, { parameters: { seed: 5, batch: 3 }, workflowPresetId: 'wf', preset: { id: 'wf' } },
      [['load', 'wf', true]], { batch: 3, workflowParameters: { seed: 5, batch: 3 }, workflowPresetId: 'wf' }],
  ];
  for (const [what, setup, value, calls, changed] of rows) {
    const r = reusePage(setup);
    const before = r.state();
    assert.equal(await r.apply(value), null, what);
    assert.deepEqual(r.calls, calls, what);
    assert.deepEqual(r.state(), Object.assign({}, before, changed), what);
    closeAllPages();
  }
  const r = reusePage();
  assert.equal(await r.apply({ prompt: '海边的猫', model: RH }), '该历史来自工作流或其他渠道，请通过对应预设选择算力来源；可取消“模型与渠道”，单独复用提示词或参数。', 'with the model ticked it is refused');
});

test('reuse: a context that goes stale during the preset load stops the application there', async () => {
  const r = reusePage();
  let n = 0;
  const message = await r.apply({ preset: { id: 'p1' }, prompt: '新的' }, { check: () => { n += 1; if (n > 1) throw new Error('历史选择已变化'); } });
  assert.equal(message, '历史选择已变化');
  assert.deepEqual(r.calls, [['load', 'p1', true]]);
  assert.equal(r.state().prompt, '旧的');
});

test('reuse through the history module, and the records card\'s "prompt back" hands it a request', async () => {
  const r = reusePage();
  const w = r.p.window;
  await tick(0);
  await w.K4HistoryPrompts.apply({ parameters: { batch: 40 } }, { quiet: true });
  assert.equal(r.state().batch, 18);
  r.p.run("recordsPromptBack({ prompt: '夕阳下的海' })");
  await until(() => r.calls.some((c) => c[0] === 'prompt'));
  assert.deepEqual(r.calls.at(-1), ['prompt', '夕阳下的海']);
  assert.equal(r.state().prompt, '夕阳下的海');
});

// ── Account switch ───────────────────────────────────────────────────────────────
test('an account switch runs in its order: settings, tasks, generation values, presets, faces, then the cached task cards', async () => {
  const p = mainPage({
    // A module that listens on the window before the main script loads sees the new settings.
    before: (w) => w.addEventListener('lumivander:storage-context', () => w.__order.push('module sees settings ' + w.settingsRuntime.provider)),
    tail: `window.__order = [];
      const __wrap = (name, fn) => (...a) => { window.__order.push(name); return fn(...a); };
      aiReloadTempCacheForAccount = __wrap('generation values', aiReloadTempCacheForAccount);
      renderGenerationCardFields = __wrap('faces', renderGenerationCardFields);
      cacheRestoreTasks = __wrap('task cards', cacheRestoreTasks);`,
  });
  const w = p.window;
  await tick(50);
  const order = w.__order;
  order.length = 0;
  w.BG.rebindStorage = () => { order.push('background'); return Promise.resolve(0); };
  w.PRESETUI.rebindStorage = () => { order.push('presets, prompt ' + p.run('__ai.prompt')); return Promise.resolve(); };
  p.run(`addTask({ id: 901, taskId: 'gen-901', kind: 'generation', status: 'running', provider: 'aji', shots: [], label: 'A' });
    addTask({ id: 902, taskId: 'gen-902', kind: 'generation', status: 'running', provider: 'comfyui', workflow: true, shots: [], label: 'B' });
    addTask({ id: 903, taskId: 'gen-903', kind: 'generation', status: 'done', provider: 'aji', shots: [], label: 'C' });`);
  assert.equal(w.document.querySelectorAll('#tasks .task').length, 3);
  const old = w.__tasks().slice();
  // The new account's stored settings and prompt.
  const device = p.run('LUMIVANDER_STORAGE.getContext().deviceId');
  const key = p.run('settingsStorageKey()').replace(p.run('LUMIVANDER_STORAGE.namespaceId()'), 'a-acc-b~d-' + device + '~p-default');
  w.localStorage.setItem(key, JSON.stringify({ connectionsVersion: 1, provider: 'momo' }));
  p.run("settingsRuntime.provider = 'aji'; __ai.prompt = 'A 的提示词';");
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'acc-b', deviceId: device, profileId: 'default' });
  assert.equal(w.document.querySelectorAll('#tasks .task').length, 0, 'no card of the old account stays');
  assert.deepEqual([...old].map((t) => t.cancelRequested === true), [true, true, true], 'every old task is marked cancelled');
  await until(() => order.includes('task cards'));
  const first = (prefix) => order.findIndex((x) => x.startsWith(prefix));
  assert.ok(first('module sees settings momo') >= 0, 'settings are loaded before the modules react: ' + order.join(' | '));
  assert.ok(first('background') >= 0, 'the background store is rebound');
  for (const [a, b] of [['generation values', 'presets'], ['presets', 'faces'], ['faces', 'task cards']]) {
    assert.ok(first(a) >= 0 && first(a) < first(b), a + ' before ' + b + ': ' + order.join(' | '));
  }
  assert.ok(!order.find((x) => x.startsWith('presets')).includes('A 的提示词'), 'the old prompt is gone before the presets rebind');
});

test('the cost question of a workspace run: its title by kind, the body, the no-refund detail, the two buttons; the surface hidden meanwhile', async () => {
  const p = mainPage();
  const w = p.window;
  const asked = [];
  let answer = true;
  w.UI.dialog = (o) => { asked.push({ title: o.title, body: o.body, detail: o.detail, confirm: o.confirm, cancel: o.cancel }); setTimeout(() => (answer ? o.onConfirm() : o.onCancel()), 0); return {}; };
  const rows = [
    [{ kind: 'lighting', title: '侧逆光', count: 2, points: 40 }, '确认本次灯光生成', '侧逆光 · 2 张 · 40 积分'],
    [{ kind: 'creative', title: '换背景', count: 1, points: 20 }, '确认创作生成', '换背景 · 1 张 · 20 积分'],
    [{ kind: 'region', title: '人像精修', count: 4, points: 80 }, '确认本次平台生成', '人像精修 · 4 张 · 80 积分'],
    [{ kind: 'canvas', title: '海报', count: 1, points: 30, seconds: 42.4 }, '确认本次平台生成', '海报 · 1 张 · 30 积分 · 约 42 秒'],
  ];
  for (const [request, title, body] of rows) {
    const hidden = [];
    w.__req = request;
    w.__hide = (on) => hidden.push(on);
    assert.equal(await p.run('workspaceCostConfirm(__req, __hide)'), true, title);
    const q = asked.at(-1);
    assert.deepEqual([q.title, q.body, q.confirm, q.cancel], [title, body, '确认并生成', '取消']);
    assert.equal(q.detail, p.run(`billingNoRefundText(${request.points})`));
    assert.deepEqual(hidden, [true, false]);
  }
  answer = false;
  assert.equal(await p.run("workspaceCostConfirm({ kind: 'lighting', title: 'x', count: 1, points: 1 })"), false);
});

test('the terms gate: no gate module or a completed one passes; a refusal fails and the surface comes back', async () => {
  const p = mainPage();
  const w = p.window;
  assert.equal(await p.run('workspaceTermsGate()'), true, 'without the first-run module');
  const rows = [
    [{ isComplete: () => true }, true],
    [{ isComplete: () => false, require: async () => true }, true],
    [{ isComplete: () => false, require: async () => false }, '需要先同意使用条款'],
  ];
  for (const [gate, want] of rows) {
    w.K4FirstRun = gate;
    const hidden = [];
    w.__hide = (on) => hidden.push(on);
    let got;
    try { got = await p.run('workspaceTermsGate(__hide)'); } catch (e) { got = e.message; assert.equal(e.code, 'TERMS_REQUIRED'); }
    assert.equal(got, want);
    assert.deepEqual(hidden, gate.isComplete() ? [] : [true, false]);
  }
});

// The hosts the main script hands the workspaces, kept as they pass through configure.
function keepHosts(w, names) {
  const hosts = {};
  for (const name of names) {
    let mod;
    Object.defineProperty(w, name, {
      configurable: true, get: () => mod,
      set: (v) => {
        if (!v || typeof v.configure !== 'function') { mod = v; return; }
        mod = Object.create(v);
        Object.defineProperty(mod, 'configure', { value: (h) => { hosts[name] = h; return v.configure(h); } });
      },
    });
  }
  return hosts;
}

// For a user who has not accepted the terms of use, each creative workspace's paid run asks for
// them through the one gate first; declined, the run stops before anything is sent.
test('the creative workspaces\' paid runs ask for the terms of use first; declined, nothing is sent', async () => {
  let hosts;
  const p = mainPage({ before: (w) => { hosts = keepHosts(w, ['K4CameraLight', 'K4RegionWorkbench', 'K4CanvasWorkbench']); } });
  const w = p.window;
  const runs = [
    ['camera and light', () => hosts.K4CameraLight.generate({})],
    ['creative tools', () => p.run('creativeToolsHost()').generate({ check() {}, setTaskId: async () => {}, references: [], input: {}, job: {} })],
    ['region workbench', () => hosts.K4RegionWorkbench.prepare({ presetId: '', prompt: '' })],
    ['canvas workbench', () => hosts.K4CanvasWorkbench.generate({ presetId: 'none' })],
  ];
  for (const [what, run] of runs) {
    w.K4FirstRun.reset();
    const mark = p.shell.calls.length;
    const refused = run().then(() => null, (e) => e);
    await answerTerms(w, false);
    const e = await refused;
    assert.deepEqual([e && e.code, e && e.message], ['TERMS_REQUIRED', '需要先同意使用条款'], what);
    assert.ok(declinedNotice(w), what);
    assert.deepEqual(spendingSince(p.shell, mark), [], what + ': nothing sent');
    // Accepted, the same run gets past the gate (and stops later for the empty request).
    const next = run().then(() => null, (err) => err);
    await answerTerms(w, true);
    const later = await next;
    assert.notEqual(later && later.code, 'TERMS_REQUIRED', what + ' went on once accepted');
  }
});
