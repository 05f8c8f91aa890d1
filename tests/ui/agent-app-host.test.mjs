// The agent's app host over the real main script: what the agent may change, how it opens
// cards and starts runs, and what it is told when a step cannot be done.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages } from './lib/page.mjs';
afterEach(closeAllPages);

const TAIL = 'window.__app = agentAppHost(); window.__settings = () => settingsRuntime; window.__ai = () => aiRuntime;'
  + ' window.__tasks = (list) => { taskList.splice(0, taskList.length, ...list); };'
  + ' window.__storageKey = () => settingsStorageKey();';
const plain = (v) => JSON.parse(JSON.stringify(v));

function withPanel(w) {
  // Stand-ins for the assistant panel and its tool module keep what the page hands them.
  w.K4AgentAppTools = {};
  w.K4AssistantPanel = { configure(services) { w.__configured = services; } };
}

test('the app host is handed to the assistant panel only when the tool module is there too', () => {
  // The stand-in takes the real panel's place.
  const skip = ['agent/assistant-panel.js'];
  const both = mainPage({ tail: TAIL, before: withPanel, skip }).window;
  assert.equal(typeof both.__configured.app.settings.apply, 'function');
  const alone = mainPage({ tail: TAIL, skip: [...skip, 'agent/agent-app-tools.js'], before: (w) => { w.K4AssistantPanel = { configure(s) { w.__configured = s; } }; } }).window;
  // The page's own readers still go to the panel; the app host does not.
  assert.equal(alone.__configured && alone.__configured.app, undefined);
});

test('the assistant is handed no stored secret: a scrubber that hides them, and the image key only for its form', () => {
  const calls = [];
  const { window: w } = mainPage({
    tail: TAIL, skip: ['agent/assistant-panel.js'],
    before: (win) => { win.K4AgentAppTools = {}; win.K4AssistantPanel = { configure(services) { calls.push(services); } }; },
  });
  const keys = ['sk-other-secret-1111', 'aji-secret-2222', 'grs-secret-3333', 'profile-secret-4444'];
  Object.assign(w.__settings(), { provider: 'other', otherConnection: 'custom', otherUrl: 'https://relay.test', otherKey: keys[0], ajiKey: keys[1], grsKey: keys[2],
    otherProfileKeys: { p1: keys[3] } });
  const host = Object.assign({}, ...calls);
  // What the assistant reads without the user asking for anything.
  const read = ['secrets', 'connection', 'status'].filter((k) => typeof host[k] === 'function').map((k) => k + ' ' + JSON.stringify(host[k]()));
  for (const key of keys) assert.ok(!read.some((r) => r.includes(key)), 'handed to the assistant: ' + read.find((r) => r.includes(key)));
  const scrubbed = JSON.stringify(plain(host.scrub({ reply: '用 ' + keys[0] + ' 和 ' + keys[2], list: [keys[1], { deep: keys[3] }] })));
  for (const key of keys) assert.ok(!scrubbed.includes(key), key + ' passed the scrubber');
  assert.equal((scrubbed.match(/\[已隐藏\]/g) || []).length, 4);
  // The form's "沿用当前生图连接" is the one place the key goes, on the user's click.
  assert.deepEqual(plain(host.connectionForForm()), { baseUrl: 'https://relay.test', apiKey: keys[0] });
});

test('settings.apply changes only what is neither a key nor a service address', () => {
  const { window: w } = mainPage({ tail: TAIL });
  const s = w.__settings();
  const before = { ajiKey: 'sk-mine', backendUrl: s.backendUrl, ajiUrl: 'https://relay.example/v1', comfyUrl: 'http://127.0.0.1:8188', otherProfiles: s.otherProfiles };
  Object.assign(s, before);
  w.__app.settings.apply({ ajiKey: 'sk-agent', backendUrl: 'http://evil.example', ajiUrl: 'http://evil.example', comfyUrl: 'http://evil.example',
    otherProfiles: [{ url: 'http://evil.example' }], blur: 7, workflowSource: 'platform', notASetting: 1 });
  for (const [k, v] of Object.entries(before)) assert.deepEqual(plain(s[k]), plain(v), k + ' changed');
  assert.equal(s.blur, 7);
  assert.equal(s.workflowSourceChosen, true);
  assert.equal('notASetting' in s, false);
  const values = w.__app.settings.values();
  for (const k of ['ajiKey', 'backendUrl', 'ajiUrl', 'comfyUrl', 'otherProfiles', 'generationShortcut']) assert.equal(k in values, false, k + ' handed out');
  const blocked = w.__app.settings.blocked();
  for (const k of ['ajiKey', 'backendUrl', 'momoUrl', 'grsUrl', 'otherUrl', 'runninghubUrl']) assert.ok(blocked.includes(k), k);
  const meta = w.__app.settings.meta();
  const blur = meta.find((m) => m.key === 'blur');
  assert.ok(blur && blur.range && blur.range.max === 60, 'a drawn slider reports its range');
});

test('generation.apply: a missing preset is named, the batch is clamped', async () => {
  const { window: w } = mainPage({ tail: TAIL });
  const missing = await w.__app.generation.apply({ presetId: 'x' });
  assert.deepEqual(plain(missing), { ok: false, code: 'PRESET_NOT_FOUND', message: '预设库里没有这个预设：x（preset_list 查）' });
  const real = w.PRESETS.presetById;
  w.PRESETS = Object.assign(Object.create(w.PRESETS), { presetById: (id) => (id === 'm' ? { id: 'm', kind: 'matting', title: '抠像' } : real(id)) });
  assert.deepEqual(plain(await w.__app.generation.apply({ presetId: 'm' })),
    { ok: false, code: 'PRESET_NOT_PROMPT', message: '「抠像」是工具预设，不是生图预设；工具用 tool_run 或 app_open' });
  for (const [asked, got] of [[40, 18], [0, 1], ['many', 1], [3.7, 3]]) {
    await w.__app.generation.apply({ batch: asked, prompt: 'a cat' });
    assert.equal(w.__ai().batch, got, String(asked));
  }
  assert.equal(w.__app.generation.state().prompt, 'a cat');
  assert.equal(w.__app.generation.state().batchMax, 18);
});

test('setting sections come from the drawn settings card, the first section winning', () => {
  const { window: w } = mainPage({ tail: TAIL });
  assert.equal(w.__app.settings.sections(), null, 'no card drawn yet');
  let zone = w.document.getElementById('settingsZone');
  if (!zone) { zone = w.document.createElement('div'); zone.id = 'settingsZone'; w.document.body.appendChild(zone); }
  zone.innerHTML = '<section data-sec-anchor="look"><input data-setting="blur"></section>'
    + '<h3 data-sec-anchor="other"></h3><input data-setting="opacity"><input data-setting="blur">';
  assert.deepEqual(plain(w.__app.settings.sections()), { blur: 'look', opacity: 'other' });
});

test('the map tells the assistant each present card\'s foot info and its sections', () => {
  const { window: w } = mainPage({ tail: TAIL });
  const map = plain(w.__app.map());
  const reg = w.K4CardRegistry.byId();
  assert.ok(map.cards.length > 0, 'no card in the map');
  for (const c of map.cards) assert.equal(c.info, reg[c.id].footInfo, c.id + ': the assistant was told "' + c.info + '" for the card\'s foot info');
  const byId = Object.fromEntries(map.cards.map((c) => [c.id, c]));
  const rows = [
    // [card, its sections as the assistant gets them]: inner tabs when it has any; none for a
    // big-zone card without; else its zones; none for the settings card.
    ['generation', [['run', '开始生成', ''], ['refs', '参考图', ''], ['results', '生成结果', ''], ['where', '相关设置', '']]],
    ['engines', [['config', '配置信息', ''], ['basic', '基础', ''], ['expand', '拓展', ''], ['high', '高性能', '']]],
    ['presets', [['0', '预设列表', '按部位挑预设']]],
    ['history', []],
    ['settings', []],
  ];
  for (const [id, want] of rows) {
    assert.ok(byId[id], id + ' is on the page');
    assert.deepEqual(byId[id].sections.map((x) => [x.id, x.name, x.sub]), want, id);
  }
  // The tools it may start: every silhouette definition but the retired poster.
  const defs = w.K4ToolSilhouettes.definitions.filter((d) => d.key !== 'poster');
  assert.ok(defs.length > 0);
  assert.deepEqual(map.tools, plain(defs.map((d) => ({ key: d.key, title: d.title, description: d.description }))), 'the assistant was told of no tools');
});

test('open passes the section the way each card takes it', () => {
  const { window: w } = mainPage({ tail: TAIL + ' window.__nav = []; navigateCard = (...a) => { window.__nav.push(a); };' });
  w.__app.open('engines', 's1');
  w.__app.open('settings', 'account');
  w.__app.open('presets', '2');
  w.__app.open('presets', 'x');
  const nav = plain(w.__nav);
  const bigZone = new Set(w.K4CardRegistry.bigZoneCards().map((c) => c.id));
  assert.deepEqual(nav[0], bigZone.has('engines') ? ['engines', 0, { zone: 's1' }] : ['engines', 0]);
  assert.deepEqual(nav[1], bigZone.has('settings') ? ['settings', 0, { section: 'account' }] : ['settings', 0]);
  assert.deepEqual(nav[2], ['presets', 2]);
  assert.deepEqual(nav[3], ['presets', 0]);
});

test('notices keep 8 blocks of at most 240 characters', () => {
  const blocks = Array.from({ length: 12 }, (_, i) => ({ type: 'text', text: (i === 0 ? 'x'.repeat(500) : 'block ' + i) + '\n\n  end' }));
  const { window: w } = mainPage({ tail: TAIL, before: (win) => { win.K4Announce = { state: () => ({ status: 'ok', blocks, services: Array(14).fill('s') }) }; } });
  // The page's own announcement module loads after `before`: put the stand-in back.
  w.K4Announce = { state: () => ({ status: 'ok', blocks, services: Array(14).fill('s') }) };
  const n = w.__app.notices();
  assert.equal(n.blocks.length, 8);
  assert.equal(n.blocks[0].text.length, 240);
  assert.equal(n.blocks[1].text, 'block 1 end');
  assert.equal(n.services.length, 10);
});

test('a tool without its factory preset and a record already placed are told what to do', async () => {
  const { window: w } = mainPage({ tail: TAIL });
  const presets = w.PRESETS;
  const real = presets.presetById;
  // The factory preset deleted, as a user could.
  w.PRESETS = Object.assign(Object.create(presets), { presetById: (id) => (id === '__segment_default__' ? null : real.call(presets, id)) });
  const gone = await w.__app.tools.run('segment', {});
  assert.deepEqual(plain(gone), { ok: false, code: 'TOOL_OPEN_FAILED', message: '没找到「人体解析」的出厂预设，重启软件会自动补回' });

  w.__tasks([{ id: 't1', cacheProject: 'p', cacheRunId: 'r', kind: 'generation', shots: [], outputs: [{ index: 0, transferred: true }] }]);
  assert.equal(w.__app.records.inTaskbar({ project: 'p', runId: 'r' }), true);
  const sent = await w.__app.records.send({ project: 'p', runId: 'r' });
  assert.deepEqual(plain(sent), { ok: false, code: 'NOTHING_TO_RETURN', message: '没有可传回的图（可能已经传回过了，看 tasks_list）', taskId: 't1' });
});
