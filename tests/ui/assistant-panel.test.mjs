// The panel's stored conversations and remembered verification in a page without a shell:
// old shapes read back, bad ids dropped, titles taken from the first message, the digest of a
// tested connection recomputed, and nothing secret in what is stored or published.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { makePage, mainPage, closeAllPages, tick, until } from './lib/page.mjs';
import { answerTerms, declinedNotice, spendingSince } from './lib/terms.mjs';

afterEach(closeAllPages);
const SCRIPTS = ['kit/sha256.js', 'kit/storage-namespace.js', 'agent/assistant-runtime.js', 'agent/agent-trace.js', 'agent/assistant-views.js', 'agent/assistant-panel.js'];
// States come from the page's realm; compared here as plain values.
const plain = (v) => JSON.parse(JSON.stringify(v));
const convKey = 'lumivander.a-anonymous~d-local-device~p-default.assistant.conversations.v1';

function page(seed = {}) {
  return makePage({
    before: (w) => { for (const [k, v] of Object.entries(seed)) w.localStorage.setItem(k, JSON.stringify(v)); },
    scripts: SCRIPTS,
  });
}

test('stored conversations: an old plain list, bad and repeated ids, titles from the first message', async () => {
  const old = page({ [convKey]: [{ role: 'user', text: 'hi' }, { role: 'system', text: 'x' }, { role: 'assistant', text: 5 }, { role: 'assistant', text: '好' }] });
  const P = old.window.K4AssistantPanel;
  P.configure({});
  await tick();
  const s = plain(P.getState());
  assert.deepEqual(s.conversations.map((c) => c.title), ['之前的聊天']);
  assert.deepEqual(s.messages.map((m) => m.role + ':' + m.text), ['user:hi', 'assistant:好']);
  assert.equal(JSON.parse(old.window.localStorage.getItem(convKey)).version, 2, 'rewritten in the new form');

  const mixed = page({ [convKey]: { version: 2, activeId: 'nope', conversations: [
    { id: 'bad id!', title: 'x', messages: [] }, { id: 'a', title: '', messages: [] }, { id: 'a', title: 'dup', messages: [] }, { id: 'b'.repeat(81), messages: [] },
  ] } });
  const M = mixed.window.K4AssistantPanel;
  M.configure({});
  await tick();
  assert.deepEqual(plain(M.getState().conversations), [{ id: 'a', title: '新会话' }]);
  assert.throws(() => M.subscribe(5), (e) => e instanceof mixed.window.TypeError && e.message === '助手状态订阅需要一个回调函数');
  assert.throws(() => M.renameConversation('   '), { message: '请填写会话名称' });
  M.renameConversation('x'.repeat(70));
  await tick();
  assert.equal(M.getState().conversationTitle.length, 60);
  M.newConversation();
  const newest = M.getState();
  assert.equal(newest.conversations.length, 2);
  assert.equal(newest.conversations[0].title, '新会话');
});

test('the verification digest is SHA-256 of the fingerprint and only the digest is kept', () => {
  const { window: w } = page();
  const P = w.K4AssistantPanel;
  for (const text of ['', 'abc', '["https://r.test/v1","sk-k","openai","m"]', '柳'.repeat(100)]) {
    assert.equal(P._sha256(text), createHash('sha256').update(text, 'utf8').digest('hex'), JSON.stringify(text));
  }
});

test('published state hides the form key and, through the host\'s scrubber, the secrets the host holds', async () => {
  const { window: w } = page();
  const P = w.K4AssistantPanel;
  // The host holds its secrets and hands over none: it only hides them in what it is given.
  const held = ['host-secret-1234', 'img-key-5678'];
  P.configure({ scrub: (v) => w.K4AssistantRuntime.scrub(v, held), connectionForForm: () => ({ baseUrl: 'https://img.test', apiKey: 'img-key-5678' }) });
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  P.mountSection(box, 'connection');
  const key = box.querySelector('[data-assistant="key"]');
  key.value = 'form-key-9999';
  key.dispatchEvent(new w.Event('input'));
  await P.useLocalConnection({ baseUrl: 'http://127.0.0.1:9/v1', model: 'x' }).catch(() => {});
  P.renameConversation('带着 form-key-9999、host-secret-1234 和 img-key-5678');
  await tick();
  const published = JSON.stringify(P.getState()) + w.localStorage.getItem(convKey);
  for (const secret of ['form-key-9999', 'host-secret-1234', 'img-key-5678']) assert.ok(!published.includes(secret), secret);
  assert.match(P.getState().conversationTitle, /\[已隐藏\]/);
});

test('typing into the connection form during a turn does not leave sending locked', async () => {
  const held = [];
  const reply = (content) => ({ ok: true, status: 200, body: JSON.stringify({ choices: [{ message: { content } }] }) });
  const { window: w } = makePage({
    before: (win) => { win.uiwin = { http: { fetch: (req) => (JSON.parse(req.body).messages.at(-1).content === '慢' ? new Promise((r) => held.push(r)) : Promise.resolve(reply('OK'))), cancel: async () => {} } }; },
    scripts: SCRIPTS,
  });
  const P = w.K4AssistantPanel;
  P.configure({});
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  P.mountSection(box, 'connection');
  assert.equal((await P.useLocalConnection({ baseUrl: 'http://127.0.0.1:11434/v1', model: 'qwen3' })).ok, true);
  const slow = P.sendQuickMessage('慢');
  await tick(10);
  const base = box.querySelector('[data-assistant="model"]');
  base.value = 'qwen3 ';
  base.dispatchEvent(new w.Event('input'));
  held[0](reply('晚到'));
  assert.deepEqual(plain(await slow), { ok: true });
  assert.deepEqual(plain(await P.sendQuickMessage('再来')), { ok: true });
});

// A page whose relay answers every chat request with `answer` (a function of the body) and
// whose popup interface answers every question with `yes`.
function shellPage({ answer = () => 'OK', yes = true, secrets = {}, seed = {} } = {}) {
  const seen = { requests: [], dialogs: [] };
  const p = makePage({
    before: (w) => {
      for (const [k, v] of Object.entries(seed)) w.localStorage.setItem(k, JSON.stringify(v));
      w.uiwin = {
        http: { fetch: async (req) => { seen.requests.push(req); return { ok: true, status: 200, body: JSON.stringify({ choices: [{ message: { content: answer(JSON.parse(req.body)) } }] }) }; }, cancel: async () => {} },
        secrets: { get: async (name, scope) => (secrets[scope + ':' + name] !== undefined ? { ok: true, value: secrets[scope + ':' + name] } : { ok: true, value: '' }), set: async () => ({ ok: true }) },
      };
      w.UI = { dialog: (o) => { seen.dialogs.push(o.title); setTimeout(() => (yes ? o.onConfirm() : o.onCancel()), 0); return {}; } };
    },
    scripts: SCRIPTS,
  });
  return Object.assign(p, { seen });
}

test('isolated analysis: asks first, runs tool-less on the verified model, refuses bad input and a changed account', async () => {
  const img = { mime: 'image/png', base64: 'iVBORw0KGgo=' };
  const { window: w, seen } = shellPage({ answer: (b) => (b.messages.some((m) => Array.isArray(m.content)) ? '看到了图' : '分析好了') });
  const P = w.K4AssistantPanel;
  P.configure({});
  await assert.rejects(P.analyzeText('x'), { message: '请先在助手设置中选择语言模型并通过连接测试' });
  await P.useLocalConnection({ baseUrl: 'http://127.0.0.1:11434/v1', model: 'qwen3' });
  assert.deepEqual(plain(await P.analyzeImage('看图', img, { system: '只看颜色' })), { ok: true, text: '看到了图' });
  assert.deepEqual(seen.dialogs, ['确认发送图片分析']);
  const body = JSON.parse(seen.requests.at(-1).body);
  assert.equal(body.messages[0].content, '只看颜色');
  assert.equal(body.tools, undefined, 'no tools in an analysis');
  assert.deepEqual(plain(await P.analyzeText('整理资料')), { ok: true, text: '分析好了' });
  assert.equal(P.getState().messages.length, 0, 'an analysis never enters the conversation');
  for (const [t, image, options, message] of [
    ['看', null, {}, '缺少分析图片'], ['看', { mime: 'image/gif', base64: 'R0lG' }, {}, '图片格式无效或超过分析大小限制'],
    [' ', img, {}, '图片分析要求为空或过长'], ['x'.repeat(20001), img, {}, '图片分析要求为空或过长'], ['看', img, { confirm: false }, '图片分析必须先确认发送范围和可能费用'],
  ]) await assert.rejects(P.analyzeImage(t, image, options), { message }, message);
  const during = P.analyzeText('账号切换');
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'other', deviceId: 'local-device', profileId: 'default' });
  await assert.rejects(during, { code: 'ASSISTANT_SESSION_CHANGED' });
});

test('a key restored from the cloud reconnects from the remembered test without a request', async () => {
  const base = 'https://relay.test/v1';
  const ns = 'a-anonymous~d-local-device~p-default';
  const R = await import('node:module').then((m) => m.createRequire(import.meta.url)('../../ui-pure/agent/assistant-runtime.js'));
  const fingerprint = JSON.stringify([base, 'sk-restored-123456', 'openai', 'gpt-4o']);
  const digest = createHash('sha256').update(fingerprint, 'utf8').digest('hex');
  assert.equal(R.normalizeBase(base), base);
  const seed = {
    ['lumivander.' + ns + '.assistant.connection.v1']: { baseUrl: base, protocol: 'openai', model: 'gpt-4o' },
    ['lumivander.' + ns + '.assistant.connection-verified.v1']: { v: 1, digest, consent: true },
  };
  const { window: w, seen } = shellPage({ seed, secrets: { [ns + ':llmKey']: 'sk-restored-123456' } });
  const P = w.K4AssistantPanel;
  const connected = [];
  w.addEventListener('lumivander:assistant-connected', (e) => connected.push(e.detail.model));
  P.configure({});
  w.dispatchEvent(new w.CustomEvent('lumivander:secrets-restored'));
  await until(() => P.getState().status.startsWith('已连接'));
  assert.equal(P.getState().status, '已连接：gpt-4o（上次测过，不用再测）');
  assert.deepEqual(connected, ['gpt-4o']);
  assert.equal(seen.requests.length, 0);
  assert.deepEqual(plain(P.connectionState()), { ready: true, mode: 'own', model: 'gpt-4o', busy: false });
});

test('the embedded chat expands into the workbench, keeps the draft, and comes back when it closes', async () => {
  const { window: w } = makePage({ scripts: SCRIPTS });
  const P = w.K4AssistantPanel;
  P.configure({});
  const card = w.document.createElement('div');
  w.document.body.appendChild(card);
  P.mountSection(card, 'chat');
  card.querySelector('[data-assistant="prompt"]').value = '还没发的话';
  card.querySelector('[data-assistant="prompt"]').dispatchEvent(new w.Event('input'));
  [...card.querySelectorAll('button')].find((b) => b.textContent === '展开对话工作面').click();
  const dialog = w.document.querySelector('.assistant-workbench[role="dialog"]');
  assert.ok(dialog, 'the workbench is open');
  assert.equal(card.querySelector('.assistant-panel'), null, 'the in-card copy is gone');
  assert.equal(dialog.querySelector('[data-assistant="prompt"]').value, '还没发的话');
  assert.deepEqual(plain(P.openWorkspace()), { ok: true });
  assert.equal(w.document.querySelectorAll('.assistant-workbench').length, 1, 'only one workbench');
  w.document.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Escape' }));
  assert.equal(w.document.querySelector('.assistant-workbench'), null);
  assert.equal(card.querySelector('[data-assistant-panel="chat"] [data-assistant="prompt"]').value, '还没发的话', 'back in the card');
});

test('activity summaries of tool arguments', () => {
  const { window: w } = makePage({ scripts: SCRIPTS });
  const S = w.K4AssistantPanel._summarise;
  const cases = [
    ['canvas_look', { region: [10, 20, 300, 400] }, '放大 10,20～300,400'],
    ['canvas_look', { marks: [{}, {}] }, '画框核对 2 个'],
    ['canvas_look', {}, '整张'],
    ['ps_select_shapes', { shapes: [{}, {}, {}], mode: 'add' }, '3 个框（加选）'],
    ['ps_layer', { op: 'hide', name: '修脸' }, 'hide 修脸'],
    ['settings_write', { changes: { blur: 3, theme: 'dark' } }, 'blur、theme'],
    ['app_open', { card: 'settings', section: 'cache' }, 'settings / cache'],
    ['app_open', { tool: 'glow' }, '工具 glow'],
    ['task_action', { op: 'retry', taskId: 7 }, 'retry #7'],
    ['generation_setup', { batch: 2, prompt: 'x' }, 'batch=2 提示词'],
    ['generation_submit', { count: 3 }, '3 单'],
    ['jobs_wait', {}, '任意一单'],
    ['web_search', { query: 'q'.repeat(50) }, 'q'.repeat(36)],
  ];
  for (const [name, args, want] of cases) assert.equal(S(name, args), want, name);
});

test('the start-up upgrade report: a shell without the command raises nothing; a failed or conflicting report raises its card once', async () => {
  const cases = [
    { name: 'command missing', answer: () => Promise.reject('命令 agent_upgrade_status 不存在'), codes: [] },
    { name: 'workspace failed', answer: () => Promise.resolve({ ok: false, code: 'WORKSPACE_LOCKED' }), codes: ['AGENT_WORKSPACE_FAILED'] },
    { name: 'transport failed', answer: () => Promise.reject(new Error('命令没有回复')), codes: ['AGENT_WORKSPACE_FAILED'] },
    { name: 'two conflicts', answer: () => Promise.resolve({ ok: true, build: 'b7', files: [{ path: 'a.js', status: 'disabled-conflict', archive: 'x/a.js' }, { path: 'b.css', status: 'disabled', archive: 'x/b.css' }, { path: 'c.js', status: 'retained' }] }), codes: ['AGENT_UPGRADE_CONFLICT'] },
  ];
  for (const c of cases) {
    const reports = [];
    const { window: w } = makePage({
      before: (win) => { win.uiwin = { agent: { upgradeStatus: c.answer, listBackups: async () => ({ ok: true, backups: [] }) } }; win.ERR = { report: (code, o) => { reports.push([code, o.message]); return {}; } }; },
      scripts: SCRIPTS,
    });
    w.K4AssistantPanel.configure({});
    await tick(20);
    // The recovery section reads the report again: the card is not raised a second time.
    const box = w.document.createElement('div');
    w.document.body.appendChild(box);
    w.K4AssistantPanel.mountSection(box, 'recovery');
    await tick(20);
    assert.deepEqual(reports.map((r) => r[0]), c.codes, c.name);
    if (c.name === 'two conflicts') assert.equal(reports[0][1], 'a.js、b.css');
    if (c.name === 'workspace failed') assert.equal(reports[0][1], 'WORKSPACE_LOCKED');
  }
});

test('the tool registry: the page modules, persona withholding, parallel set, and a stale session', async () => {
  const { window: w } = makePage({
    scripts: [...SCRIPTS, 'agent/agent-jobs.js', 'agent/agent-look.js', 'agent/agent-tools.js', 'agent/panel-tools.js', `
      window.K4AgentAppTools = { build: (host) => [
        // A name the panel defines itself is the panel's: the module's copy is dropped.
        { name: 'software_read_file', label: '读', description: '读', parameters: { type: 'object', properties: {} }, run: async () => ({ ok: 'module' }) },
        { name: 'settings_write', label: '改', description: '改', parameters: { type: 'object', properties: {} }, run: async () => { host.note('改了'); return { ok: true }; } },
      ] };
    `],
  });
  const P = w.K4AssistantPanel;
  P.configure({ status: () => ({ provider: 'x' }) });
  await tick();
  const names = (list) => list.map((t) => t.name);
  const classic = P._availableTools();
  assert.equal(classic.length, 30 + 21 + 1);
  assert.equal(classic.find((t) => t.name === 'current_generation_status').parallel, true);
  assert.ok(names(classic).includes('software_apply_changes'));
  assert.equal(classic.find((t) => t.name === 'software_read_file').parallel, true);
  assert.equal(classic.find((t) => t.name === 'ps_overview').parallel, false);
  // The plan tool shows its steps on the panel.
  await classic.find((t) => t.name === 'task_plan').run({ steps: [{ text: '看图', status: 'doing' }] });
  await tick();
  assert.deepEqual(plain(P.getState().plan), [{ text: '看图', status: 'doing' }]);
  const jw = classic.find((t) => t.name === 'jobs_wait');
  assert.deepEqual(plain(await jw.run({})), { ok: true, woke: 'idle', hint: '现在没有在跑的单', running: [] });
  assert.equal((await jw.run({ ids: ['nope'] })).hint, '这几个 ID 没有登记过（是 generation_submit / mj_generate 交出去的吗？）');
  // A coordinate selection is reported as an operation, read back or not.
  let verified = true;
  w.K4AgentLook.configure({ now: () => 5000, activeDoc: async () => ({ docId: 7, docName: 'a', docWidth: 1000, docHeight: 800 }), select: async (p) => ({ applied: true, verified, shapes: p.shapes.length }) });
  const sel = classic.find((t) => t.name === 'ps_select_shapes');
  await sel.run({ shapes: [{ left: 450, top: 380, right: 550, bottom: 420 }] });
  await tick();
  assert.equal(P.getState().messages.at(-1).text, '柳青苗按坐标在 Photoshop 建了选区：矩形 426,326～574,474（148×148），已做成正方形并往外多包物体长边的 15%（已回读核对）。没动像素和图层，可以 Ctrl+Z 撤销。');
  verified = false;
  await sel.run({ shapes: [{ left: 0, top: 0, right: 10, bottom: 10, shape: 'ellipse' }], exact: true });
  await tick();
  assert.equal(P.getState().messages.at(-1).text, '柳青苗按坐标在 Photoshop 建了选区：椭圆 0,0～10,10（10×10），按给的框原样建（这台 Photoshop 读不回选区，没法核对，请看一眼）。没动像素和图层，可以 Ctrl+Z 撤销。');
  assert.match(JSON.stringify(await classic.find((t) => t.name === 'software_read_file').run({ path: 'a' }).catch((e) => e.message)), /当前桌面版本未连接 Agent 工具/);
  const op = classic.find((t) => t.name === 'settings_write');
  await op.run({});
  await tick();
  assert.equal(P.getState().messages.at(-1).role, 'operation');
  // After a conversation switch the old list reaches nothing.
  P.newConversation();
  await tick();
  const before = P.getState().messages.length;
  assert.deepEqual(plain(await op.run({})), { ok: false, code: 'ASSISTANT_SESSION_CHANGED', message: '账号或会话已经切换，这一步没有执行' });
  assert.equal(P.getState().messages.length, before);
  // A persona turn does not get the tools that change the program's own files.
  P.applyAgentPrefs({ mode: 'auto' });
  const persona = names(P._availableTools());
  assert.equal(persona.length, 30 + 21 + 1 - 2);
  assert.ok(!persona.includes('software_apply_changes') && persona.includes('software_read_file'));
});

// On the real main page, for a user who has not accepted the terms of use: sending in the panel
// asks for them first; declined, the message never reaches the model.
test('sending before the terms of use are accepted asks for them; declined, nothing goes to the model', async () => {
  const chat = (content) => ({ ok: true, status: 200, url: '', headers: {}, body: JSON.stringify({ choices: [{ message: { content } }] }) });
  const p = mainPage({ handlers: { http_fetch: () => chat('OK') } });
  const w = p.window;
  const P = w.K4AssistantPanel;
  assert.equal((await P.useLocalConnection({ baseUrl: 'http://127.0.0.1:11434/v1', model: 'qwen3' })).ok, true);
  // The panel's own turn after connecting.
  await until(() => !P.getState().busy);
  w.K4FirstRun.reset();
  const mark = p.shell.calls.length;
  const send = P.sendQuickMessage('帮我看看这张图');
  await answerTerms(w, false);
  assert.deepEqual(plain(await send), { ok: false, cancelled: true });
  assert.ok(declinedNotice(w));
  assert.deepEqual(spendingSince(p.shell, mark), [], 'nothing reached the model');
  const again = P.sendQuickMessage('帮我看看这张图');
  await answerTerms(w, true);
  assert.deepEqual(plain(await again), { ok: true });
  assert.ok(spendingSince(p.shell, mark).some((c) => c.startsWith('http_fetch POST http://127.0.0.1:11434/v1/')), 'accepted, the message goes out');
});
