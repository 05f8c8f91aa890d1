// The services a preset run leans on: the reference gate, the pre-action contract and its
// runtime against a recording link, and the per-account field history in local storage.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, until } from './lib/page.mjs';

afterEach(closeAllPages);
const MIB = 1024 * 1024;
// Page values come from another realm: compare their JSON form.
const eq = (a, b, m) => assert.deepEqual(a === undefined ? a : JSON.parse(JSON.stringify(a)), b, m);

function gatePage() {
  return makePage({ scripts: ['kit/storage-namespace.js', 'presets/reference-gate.js'] }).window;
}

test('reference gate: each limit refuses with its own sentence and blockedBy', () => {
  const w = gatePage();
  const G = w.K4ReferenceGate;
  const cases = [
    ['a model whose row allows 3 refuses the fourth', { model: 'gemini-2.5-flash-image', modelName: 'Flash', count: 3, adding: 1 },
      { allowed: false, max: 3, blockedBy: '模型', reason: 'Flash 最多 3 张参考图，你已经加了 3 张' }],
    ['the same model takes its third', { model: 'gemini-2.5-flash-image', count: 2, adding: 1 }, { allowed: true, max: 3, remaining: 1, reason: '' }],
    ['an ordinary model refuses the sixth naming 5, 6 and 5', { model: 'gpt-image-1', count: 5, adding: 1 },
      { allowed: false, max: 5, blockedBy: '总量', reason: '参考图最多 5 张（加原图共 6 张），你已经加了 5 张' }],
    ['a workflow without adapter takes 12', { workflow: 'local', count: 11, adding: 1 }, { allowed: true, max: 12, blockedBy: '工作流' }],
    ['a workflow refuses the thirteenth', { workflow: 'local', count: 12, adding: 1 },
      { allowed: false, reason: '这个工作流最多 12 张参考图，你已经加了 12 张' }],
    ['size above 96 MiB is the local limit', { model: 'x', count: 5, bytes: 90 * MIB, adding: 0, addingBytes: 7 * MIB },
      { allowed: false, blockedBy: '本机上限', reason: '参考图加起来太大了（97 MB，最多 96 MB）' }],
    ['exactly 96 MiB passes', { model: 'x', count: 1, bytes: 96 * MIB }, { allowed: true }],
    ['negative and junk counts read as 0', { model: 'x', count: -4, adding: 'abc' }, { allowed: true, remaining: 5 }],
    ['no model name falls back', { count: 6, model: '', modelName: '' }, { allowed: false, blockedBy: '总量' }],
  ];
  for (const [name, input, want] of cases) {
    const v = G.check(input);
    for (const [k, val] of Object.entries(want)) eq(v[k], val, name + ': ' + k);
    assert.equal(v.onExceed, 'reject', name);
    eq([...v.formats], ['image/png', 'image/jpeg', 'image/webp'], name);
  }
});

test('reference gate: remote rows, rules that only lower, adapters, and a throwing one ignored', () => {
  const w = gatePage();
  const { K4ReferenceGate: G, K4ReferenceCapability: C } = w;
  C.setRemote([{ id: 'no-refs', supportsReference: false }, { id: 'two', maxReferences: 2.9 }, { id: 'junk', supportsReference: 'yes', maxReferences: 'x' }, { id: 'gemini-2.5-flash-image', maxReferences: 4 }]);
  eq({ ...C.forModel('two') }, { supportsReference: true, maxReferences: 2, from: 'remote' });
  assert.equal(C.forModel('junk').from, '', 'a row without usable fields is dropped');
  assert.equal(C.forModel('gemini-2.5-flash-image').maxReferences, 4, 'a remote row wins over the table');
  assert.equal(G.check({ model: 'no-refs', modelName: '某模型', count: 0 }).reason, '', 'asking without adding is allowed at 0');
  eq([G.check({ model: 'no-refs', modelName: '某模型', adding: 1 }).reason, G.check({ model: 'no-refs', adding: 1 }).blockedBy], ['某模型 不支持参考图', '模型']);

  G.registerRule('loose', () => ({ max: 9, reason: 'never' }));
  G.registerRule('boom', () => { throw new Error('x'); });
  G.registerRule('vip', () => ({ max: 1, blockedBy: '会员', reason: '普通账号只能加 1 张' }));
  let v = G.check({ model: 'x', count: 1, adding: 1 });
  eq([v.allowed, v.max, v.blockedBy, v.reason], [false, 1, '会员', '普通账号只能加 1 张']);
  G.registerRule('vip', () => ({ max: 2 }));
  v = G.check({ model: 'x', count: 2, adding: 1 });
  eq([v.max, v.blockedBy, v.reason], [2, 'vip', '参考图最多 2 张（加原图共 3 张），你已经加了 2 张'], 'a replaced rule, named by its name');
  G.registerRule('vip', null);
  G.registerRule('loose', null); G.registerRule('boom', null);

  G.registerWorkflowAdapter('*', () => ({ max: 3 }));
  G.registerWorkflowAdapter('cloud', () => { throw new Error('adapter down'); });
  assert.equal(G.check({ workflow: 'local', count: 0 }).max, 3);
  assert.equal(G.check({ workflow: 'cloud', count: 0 }).max, 12, 'a throwing adapter leaves the stored maximum');
  G.registerWorkflowAdapter('*', 'not a function');
  assert.equal(G.check({ workflow: 'local' }).max, 12);

  G.setContext(() => ({ model: 'gemini-2.5-flash-image', modelName: 'Flash' }));
  assert.equal(G.check({ count: 4 }).max, 4);
  assert.equal(G.check({ count: 1, model: 'x' }).max, 5, 'the caller overrides the context');
});

// ── pre-actions ───────────────────────────────────────────────────────────────────
function preActionPage() {
  return makePage({ scripts: ['kit/storage-namespace.js', 'presets/preset-preactions.js'] }).window;
}

test('pre-action contract: every refusal and the normalised form', () => {
  const w = preActionPage();
  const C = w.K4PresetPreActionContract;
  const ok = { version: 1, trigger: 'select' };
  const refusals = [
    ['not an object', [1], '预设前置动作必须是对象'],
    ['a text', 'x', '预设前置动作必须是对象'],
    ['an extra key', { ...ok, tool: 'moveTool', macro: 'x' }, '前置动作包含不支持的字段：macro'],
    ['version 2', { ...ok, version: 2, tool: 'moveTool' }, '前置动作版本或触发时机无效'],
    ['unknown trigger', { ...ok, trigger: 'hover', tool: 'moveTool' }, '前置动作版本或触发时机无效'],
    ['enabled as text', { ...ok, enabled: 'true', tool: 'moveTool' }, '前置动作启用值无效'],
    ['unknown tool', { ...ok, tool: 'lassoTool' }, '前置动作使用了未支持的 Photoshop 工具'],
    ['blank tool preset', { ...ok, tool: 'customShapeTool', toolPreset: '   ' }, 'Photoshop 工具预设名称无效'],
    ['long tool preset', { ...ok, tool: 'customShapeTool', toolPreset: 'x'.repeat(161) }, 'Photoshop 工具预设名称无效'],
    ['control character', { ...ok, tool: 'customShapeTool', toolPreset: 'a\tb' }, 'Photoshop 工具预设名称无效'],
    ['tool preset without tool', { ...ok, foreground: '#ff0000', toolPreset: '箭头' }, '选择形状或图案工具预设时，还需要指定对应工具'],
    ['three-digit colour', { ...ok, foreground: '#f00' }, '前景色 / 背景色必须是六位颜色值'],
    ['nine packs', { ...ok, tool: 'moveTool', packIds: Array.from({ length: 9 }, (_, i) => 'p' + i) }, '每个预设最多依赖八个图形包'],
    ['packs not a list', { ...ok, tool: 'moveTool', packIds: 'p1' }, '每个预设最多依赖八个图形包'],
    ['bad pack id', { ...ok, tool: 'moveTool', packIds: ['a b'] }, '图形包编号无效'],
    ['enabled with nothing', { ...ok }, '启用前置动作时至少选择一种工具或颜色'],
  ];
  for (const [name, setting, message] of refusals) {
    assert.throws(() => C.normalize(setting), (e) => e.code === 'PREACTION_INVALID' && e.message === message, name);
  }
  assert.equal(C.normalize(null), null);
  eq(C.normalize({ ...ok, background: '#00FF00' }), { version: 1, enabled: true, trigger: 'select', background: '#00ff00' });
  eq(C.normalize({ ...ok, enabled: false }), { version: 1, enabled: false, trigger: 'select' });
  eq(C.normalize({ ...ok, tool: 'customShapeTool', toolPreset: ' 箭头 ', packIds: ['a', 'b', 'a'] }).packIds, ['a', 'b']);
  const cmds = C.commands({ ...ok, tool: 'paintbrushTool', foreground: '#ff8000', background: '#00ff00' });
  eq(JSON.parse(JSON.stringify(cmds)), [
    { _obj: 'select', _target: [{ _ref: 'paintbrushTool' }], dontRecord: true, forceNotify: true },
    { _obj: 'set', _target: [{ _ref: 'color', _property: 'foregroundColor' }], to: { _obj: 'RGBColor', red: 255, grain: 128, blue: 0 } },
    { _obj: 'set', _target: [{ _ref: 'color', _property: 'backgroundColor' }], to: { _obj: 'RGBColor', red: 0, grain: 255, blue: 0 } },
  ]);
  eq(C.commands({ ...ok, enabled: false }), []);
});

// A recording link that answers like the plug-in: "ps.doc.info" gives the active document,
// "ps.preset.prepare" confirms that document after the test releases it.
function fakeLink(w) {
  const sent = [];
  const link = { doc: { hasDoc: true, id: 7, name: 'a.psd', width: 10, height: 20 }, hold: false, waiting: [], answer: null };
  w.K4PresetPreActions.configure({
    run(action, params) {
      sent.push({ action, params });
      if (action === 'ps.doc.info') return Promise.resolve({ success: true, data: link.doc });
      if (link.answer) return Promise.resolve(link.answer);
      const reply = { success: true, data: { applied: true, docId: params.docId } };
      if (!link.hold) return Promise.resolve(reply);
      return new Promise((r) => link.waiting.push(() => r(reply)));
    },
  });
  link.prepares = () => sent.filter((s) => s.action === 'ps.preset.prepare');
  return link;
}
const marking = { id: 'p1', title: '红绿标注', preActions: { version: 1, trigger: 'select', tool: 'paintbrushTool', foreground: '#ff0000', background: '#00ff00' } };

test('pre-actions: one prepare for a repeated selection, none again for the same document, again for another', async () => {
  const w = preActionPage();
  const A = w.K4PresetPreActions;
  const link = fakeLink(w);
  link.hold = true;
  const first = A.select(marking);
  const second = A.select(marking);
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(link.prepares().length, 1, 'the second selection shares the pending preparation');
  link.waiting.forEach((f) => f());
  eq([(await first).applied, (await second).applied], [true, true]);
  const p = link.prepares()[0].params;
  eq([p.presetId, p.docId, p.docName, p.docWidth, p.docHeight, p.preActions.tool], ['p1', 7, 'a.psd', 10, 20, 'paintbrushTool']);
  assert.ok(p.expiresAt > Date.now() && p.expiresAt <= Date.now() + 8000);
  link.hold = false;
  assert.equal((await A.beforeGenerate(marking, null)).ready, true);
  assert.equal((await A.select(marking)).unchanged, true);
  assert.equal(link.prepares().length, 1, 'the same document is never prepared twice');
  link.doc = { hasDoc: true, id: 8 };
  assert.equal((await A.beforeGenerate(marking, null)).applied, true);
  assert.equal(link.prepares().length, 2);
  assert.equal(link.prepares()[1].params.docId, 8);
});

test('pre-actions: the plug-in\'s refusals arrive as errors with their codes', async () => {
  const w = preActionPage();
  const A = w.K4PresetPreActions;
  const reported = [];
  w.ERR = { report: (code, ctx) => reported.push([code, ctx.message]) };
  const link = fakeLink(w);
  const cases = [
    ['document changed', { success: false, error: { code: 'PREACTION_DOCUMENT_CHANGED', message: '文档变了' } }, 'PREACTION_DOCUMENT_CHANGED', '文档变了'],
    ['busy', { ok: false, error: { code: 'PREACTION_PS_BUSY', message: 'Photoshop 正忙' } }, 'PREACTION_PS_BUSY', 'Photoshop 正忙'],
    ['no code', { success: false }, 'PREACTION_PS_FAILED', 'Photoshop 没有确认前置动作'],
    ['another document confirmed', { success: true, data: { applied: true, docId: 99 } }, 'PREACTION_VERIFY_FAILED', 'Photoshop 未确认目标文档的前置动作'],
  ];
  for (const [name, answer, code, message] of cases) {
    link.answer = answer;
    await assert.rejects(A.manual(marking), (e) => e.code === code && e.message === message, name);
  }
  link.answer = null;
  link.doc = { hasDoc: false };
  await assert.rejects(A.beforeGenerate(marking, null), { code: 'PREACTION_DOCUMENT_REQUIRED', message: '请先在 Photoshop 打开目标图片' });
  // A selection-time failure is reported and the next generation tries once more.
  link.doc = { hasDoc: true, id: 3 };
  link.answer = { success: false, error: { code: 'PREACTION_EXPIRED', message: '过期了' } };
  await assert.rejects(A.select({ ...marking, id: 'p2' }), { code: 'PREACTION_EXPIRED' });
  eq(reported.at(-1), ['PREACTION_EXPIRED', '过期了']);
  link.answer = null;
  assert.equal((await A.beforeGenerate({ ...marking, id: 'p2' }, null)).applied, true);
  A.configure({});
  await assert.rejects(A.manual(marking), { code: 'PREACTION_BRIDGE_REQUIRED', message: '请先连接 Photoshop 与 UXP 联动插件' });
  assert.equal((await A.select({ id: 'p3' })).skipped, true, 'no setting sends nothing');
  assert.equal((await A.beforeGenerate({ id: 'p4', preActions: { ...marking.preActions, trigger: 'manual' } }, null)).skipped, true);
});

// ── field history ─────────────────────────────────────────────────────────────────
test('field history: names, secret-looking values, limits, and a stale snapshot after an account switch', () => {
  const w = preActionPage();
  const H = w.K4PresetFieldHistory;
  const names = [['fill:颜色', true], ['workflow:seed', true], ['api_key', false], ['APIKEY', false], ['apiXkey', false], ['my token', false], ['Password', false],
    ['client_secret', false], ['Authorization', false], ['credentials', false], ['支付密钥', false], ['密码', false], ['令牌', false], ['验证码', false], ['', false], ['x'.repeat(161), false]];
  for (const [name, want] of names) assert.equal(H.allowed(name), want, name);
  const snap = H.capture('p1', [
    { field: 'fill:颜色', value: '红色' },
    { field: 'fill:key', value: 'sk-abcdefghijklmnop' },
    { field: 'fill:auth', value: 'Bearer abc.def' },
    { field: 'fill:pem', value: '-----BEGIN RSA PRIVATE KEY-----\nx' },
    { field: 'fill:long', value: 'x'.repeat(4097) },
    { field: 'fill:blank', value: '   ' },
    { field: 'fill:hidden', value: 'plain', sensitive: true },
    { field: 'workflow:steps', value: 20 },
    { field: 'password', value: 'x' },
  ]);
  eq(snap.fields.map((f) => f.field), ['fill:颜色', 'workflow:steps']);
  assert.equal(H.capture('', []), null);
  assert.equal(H.capture('x'.repeat(257), []), null);
  eq({ ...H.record(snap) }, { saved: 2, stale: false });
  H.record(H.capture('p1', [{ field: 'fill:颜色', value: '蓝色' }]));
  H.record(H.capture('p1', [{ field: 'fill:颜色', value: '红色' }]));
  eq(H.list('p1', 'fill:颜色').map((v) => v.value), ['红色', '蓝色'], 'the same value moves to the front');
  for (let i = 0; i < 25; i++) H.record(H.capture('p1', [{ field: 'fill:颜色', value: 'v' + i }]));
  assert.equal(H.list('p1', 'fill:颜色').length, 20);
  assert.equal(H.list('p1', 'fill:颜色')[0].value, 'v24');
  H.remove('p1', 'fill:颜色', 'v24');
  assert.equal(H.list('p1', 'fill:颜色')[0].value, 'v23');
  H.remove('p1', 'fill:颜色');
  eq(H.list('p1', 'fill:颜色'), []);

  const typed = H.capture('p1', [{ field: 'fill:颜色', value: '换号前' }]);
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'other' });
  eq({ ...H.record(typed) }, { saved: 0, stale: true });
  eq(H.list('p1', 'fill:颜色'), []);
});

test('field history: 500 rows and 600,000 characters at most, malformed rows ignored', () => {
  const w = preActionPage();
  const H = w.K4PresetFieldHistory;
  const key = w.LUMIVANDER_STORAGE.key('preset.field-history.v1');
  const rows = Array.from({ length: 520 }, (_, i) => ({ presetId: 'p' + i, field: 'fill:a', values: [{ value: 'x', savedAt: i }], updatedAt: i }));
  rows.push({ presetId: 'bad', field: 'token', values: [{ value: 'x' }], updatedAt: 9999 }, 'junk', { presetId: 1 });
  w.localStorage.setItem(key, JSON.stringify(rows));
  let events = 0;
  w.addEventListener('lumivander:field-history', () => events++);
  H.record(H.capture('new', [{ field: 'fill:a', value: 'y' }]));
  const stored = JSON.parse(w.localStorage.getItem(key));
  assert.equal(stored.length, 500);
  assert.equal(stored[0].presetId, 'new');
  assert.ok(!stored.some((r) => r.presetId === 'p0' || r.presetId === 'bad'), 'the oldest and the malformed rows go');
  assert.equal(events, 1);
  const big = 'z'.repeat(4000);
  for (let i = 0; i < 8; i++) H.record(H.capture('big' + i, Array.from({ length: 20 }, (_, j) => ({ field: 'fill:f' + j, value: big + j }))));
  assert.ok(w.localStorage.getItem(key).length <= 600000);
  assert.equal(H.list('big7', 'fill:f0')[0].value, big + 0, 'the newest rows stay');
});

// ── prompt text grammar and parameter memory ──────────────────────────────────────
const G = (await import('node:module')).createRequire(import.meta.url)('../../ui-pure/presets/prompt-grammar.js');

test('prompt grammar: new and old parameters, the quote or colon before "@", fill-ins, descriptions and labels', () => {
  const cases = [
    ['new form with and without the opening quote', '"@param:strength": 0.4, @param:glow": 0.7', [['strength', 'new', 0.4], ['glow', 'new', 0.7]], []],
    ['desc and label name a slider without being one', '"@param:skin": 0.5 "@param:skin_desc": "皮肤" "@param:skin_label": "磨皮"', [['skin', 'new', 0.5, '磨皮', '皮肤']], []],
    ['old form with label and full-width colon', '提亮 @light "亮度"：0.3 然后 @soft_edge: 0.8', [['light', 'old', 0.3, '亮度'], ['soft_edge', 'old', 0.8, 'Soft Edge']], []],
    ['":" or a quote before "@" is not the old form', 'x:@a: 0.5 "@b: 0.2', [], []],
    ['first occurrence counts', '@a: 0.1 @a: 0.9', [['a', 'old', 0.1]], []],
    ['a name starting with a digit is no old parameter', '@1a: 0.5', [], []],
    ['fill-ins with and without value, the first value counts', '换成【填空:颜色=红色】的【填空:材质】，【填空:颜色=蓝】', [], [['颜色', '红色'], ['材质', '']]],
    ['a string value is no slider', '"@param:mode": "fast"', [], []],
  ];
  for (const [name, text, params, fields] of cases) {
    const r = G.parse(text);
    assert.deepEqual(r.params.map((p) => [p.name, p.form, p.value, ...(p.label !== G.displayName(p.name) || p.desc ? [p.label] : []), ...(p.desc ? [p.desc] : [])]), params.map((p) => p.length === 4 && p[3] === G.displayName(p[0]) ? p.slice(0, 3) : p), name);
    assert.deepEqual(r.fields.map((f) => [f.name, f.value]), fields, name);
  }
  assert.equal(G.parse('"@param:mode": "fast"').hasParams, true, 'a string parameter still makes the text a parameter text');
  assert.equal(G.parse('"@param:x_desc": "d"').hasParams, false);
  assert.equal(G.parse('【填空:a】').hasFields, true);

  assert.equal(G.setParam('"@param:s": 0.4 and "@param:s": 0.4', 's', 0.756), '"@param:s": 0.76 and "@param:s": 0.76', 'every new-form occurrence');
  assert.equal(G.setParam('@s: 0.4 @s: 0.4', 's', 0.5), '@s: 0.5 @s: 0.4', 'only the first old-form occurrence');
  assert.equal(G.setField('【填空:c=红】和【填空:c】', 'c', '【蓝】'), '【填空:c=蓝】和【填空:c=蓝】', 'brackets never enter a value');
  assert.equal(G.unifyFields('【填空:c=红】和【填空:c=绿】'), '【填空:c=红】和【填空:c=红】');
});

test('parameter memory: restores adjustments, drops what the text lost, and keeps 100 presets', () => {
  const store = new Map();
  const ls = { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, String(v)) };
  const M = G.memory(ls, () => 'mem');
  const text = '@glow: 0.2 【填空:颜色=红】';
  M.record('id:p1', 'p', 'glow', 0.9, 0.2);
  M.record('id:p1', 'p', 'glow', 0.8, 0.9);
  M.record('id:p1', 'f', '颜色', '蓝', '红');
  const r = M.apply('id:p1', text);
  assert.equal(r.changed, true);
  assert.equal(r.text, '@glow: 0.8 【填空:颜色=蓝】');
  assert.equal(M.restore('id:p1', r.text), text, 'the preset\'s own values come back');
  assert.equal(M.get('id:p1'), null);

  M.record('id:p2', 'p', 'gone', 0.5, 0.1);
  assert.equal(M.apply('id:p2', '@other: 0.1').changed, false);
  assert.equal(M.get('id:p2'), null, 'a record left empty is deleted');
  M.record('id:p3', 'p', 'x', 7, 0);
  assert.equal(M.apply('id:p3', '@x: 0.1').text, '@x: 1', 'remembered sliders are clamped');

  const realNow = Date.now;
  try {
    for (let i = 0; i < 101; i++) { Date.now = () => 1000 + i; M.record('id:q' + i, 'p', 'x', 0.5, 0.1); }
  } finally { Date.now = realNow; }
  const all = JSON.parse(store.get('mem'));
  assert.equal(Object.keys(all).length, 100);
  assert.ok(!('id:q0' in all) && !('id:q1' in all) && 'id:q2' in all && 'id:p3' in all, 'the oldest records by time go first');
  assert.equal(G.memoryKeyOf('', '标题'), 't:标题');
});

// ── the push gate the preset list shares with the records card ───────────────────
const H = (await import('node:module')).createRequire(import.meta.url)('../../ui-pure/kit/hover-intent.js');

test('push gate of the preset list: slow scrolling never flips, momentum never flips twice, reversing clears', () => {
  let t = 0;
  const need = H.pushNeed(10);
  const gate = H.createPushGate();
  const push = (dir, amount) => gate.push(dir, amount, t, need);
  let flips = 0;
  for (let i = 0; i < 40; i++) { t += 250; if (push(1, 100)) flips++; }
  assert.equal(flips, 0, 'four notches a second never collect ten within 450 ms');
  t += 1000;
  const results = [];
  for (let i = 0; i < 10; i++) { t += 30; results.push(push(1, 100)); }
  eq(results.map(Number), [0, 0, 0, 0, 0, 0, 0, 0, 0, 1]);
  const flippedAt = t;
  let second = false;
  while (t < flippedAt + 1190) { t += 100; if (push(1, 100)) second = true; }
  assert.equal(second, false, 'the momentum of a push never flips a second card');
  assert.equal(gate.state.frozenUntil, flippedAt + 1200, 'the freeze never outlasts its cap');
  t = flippedAt + 2000;
  for (let i = 0; i < 5; i++) { t += 30; push(1, 100); }
  assert.equal(gate.progress(t, need), 0.5);
  t += 30; push(-1, 100);
  assert.equal(gate.progress(t, need), 0.1, 'reversing starts again from one notch');
  assert.equal(H.normalizeDelta(3, 1, 0), 48, 'a line-mode notch of 3 lines is 48 px');
});

// ── the references of a generation, on the real store over fake-indexeddb ─────────
const { presetPage, pngBase64 } = await import('./lib/preset-page.mjs');
async function refsSetup() {
  const { readUi } = await import('./lib/page.mjs');
  const page = presetPage();
  page.window.eval(readUi('presets/reference-gate.js'));
  page.window.eval(readUi('presets/preset-references.js'));
  await page.P.init();
  return { ...page, R: page.window.K4PresetReferences };
}
const img = (i) => ({ imageBase64: pngBase64(2 + i, 2), mime: 'image/png', name: 'r' + i });

test('references: a stored 8 loads as 8 and blocks; fixed and temporary never mix; remove and undo restore the index', async () => {
  const { P, R } = await refsSetup();
  const eight = await P.savePreset({ id: 'p8', title: '八张', refImages: Array.from({ length: 8 }, (_, i) => img(i)) });
  const plain = await P.savePreset({ id: 'p0', title: '无图' });
  await R.select(eight);
  let s = R.state();
  assert.equal(s.fixed.length, 8);
  eq([s.limit, s.blocked, s.over], [5, true, true]);
  assert.equal(s.overReason, '参考图最多 5 张（加原图共 6 张），你已经加了 8 张');
  await assert.rejects(R.append([img(9)]), { message: '参考图最多 5 张（加原图共 6 张），你已经加了 8 张' });

  // A preset without images keeps what the user added; one with images replaces it.
  await R.select(plain);
  assert.equal(await R.append([img(1), img(2)]), true);
  await R.select(plain);
  assert.equal(R.state().temporary.length, 2, 'reselecting the same preset keeps the added images');
  assert.equal(await R.moveTo('temporary', 0, 5), false, 'a target outside the list is no move');
  assert.equal(await R.moveTo('fixed', 0, 0), false, 'a temporary image never moves into the fixed ones');
  eq(R.state().temporary.map((r) => r.name), ['r1', 'r2']);
  assert.equal(await R.move('temporary', 0, 1), true);
  eq(R.state().temporary.map((r) => r.name), ['r2', 'r1']);

  const token = await R.remove('temporary', 0);
  eq([token.kind, token.index, R.state().temporary.length], ['temporary', 0, 1]);
  assert.equal(await R.restore(token), true);
  eq(R.state().temporary.map((r) => r.name), ['r2', 'r1'], 'undo puts the image back at its index');

  // Saving moves the temporary images into the preset; a fixed removal saves the preset.
  await R.saveFixed();
  eq([R.state().fixed.length, R.state().temporary.length, P.presetById('p0').refImages.length], [2, 0, 2]);
  const t2 = await R.remove('fixed', 1);
  assert.equal(P.presetById('p0').refImages.length, 1);
  await R.restore(t2);
  eq(P.presetById('p0').refImages.map((r) => r.name), ['r2', 'r1']);
  await R.select(eight);
  assert.equal(R.state().temporary.length, 0, 'a preset with images replaces the added ones');
  await assert.rejects(R.restore(t2), { message: '已经换了预设，这张参考图放不回原来的预设了' });

  const snap = await R.capture();
  assert.equal(snap.length, 8);
  const pay = await R.payload(snap.slice(0, 1));
  assert.equal(pay[0].mime, 'image/png');
  assert.equal(pay[0].imageBase64, pngBase64(2, 2));
  R.clearAll();
  assert.equal((await R.capture()).length, 0, 'use none this time');
  await R.select(plain); await R.select(eight);
  assert.equal(R.state().fixed.length, 8, 'the stored images come back on the next selection');
});

test('references: a model that allows 3 refuses the fourth; an account switch drops a late load', async () => {
  const { P, R, window: w } = await refsSetup();
  w.K4ReferenceGate.setContext(() => ({ model: 'gemini-2.5-flash-image', modelName: 'Flash' }));
  const p = await P.savePreset({ id: 'p3', title: '三张', refImages: [img(1), img(2), img(3)] });
  await R.select(p);
  await assert.rejects(R.append([img(4)]), (e) => e.message === 'Flash 最多 3 张参考图，你已经加了 3 张' && e.blockedBy === '模型');
  const guard = R.context();
  const loading = R.select(await P.savePreset({ id: 'p2', title: '两张', refImages: [img(1), img(2)] }));
  await assert.rejects(R.append([img(5)], guard), { message: '账号、预设或参考图已改变，本次操作已停止' });
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'bob' });
  await assert.rejects(loading, { message: '账号、预设或参考图已改变，本次操作已停止' });
  eq([R.state().fixed.length, R.state().selectedId], [0, null]);
});

// ── the prompt box and the list on the real store ─────────────────────────────────
async function boxSetup(extraHost = {}, beforeInit = () => {}) {
  const { readUi } = await import('./lib/page.mjs');
  const page = presetPage({ before: (w) => { w.document.body.innerHTML = '<div class="block-card" data-card="presets"></div><div id="presetZone"><div class="pz-body"></div></div><div id="promptZone"><div class="qz-body"></div></div><div id="dcBody"></div><div class="dc-name"></div>'; } });
  const w = page.window;
  for (const f of ['presets/reference-gate.js', 'presets/prompt-grammar.js', 'presets/preset-preactions.js', 'presets/preset-references.js', 'presets/preset-ui.js', 'presets/preset-list.js', 'presets/preset-prompt.js', 'presets/workflow-params.js', 'presets/tool-panels.js']) w.eval(readUi(f));
  const seen = { changes: [], toasts: [], runs: [] };
  const host = {
    detailBody: () => w.document.getElementById('dcBody'), detailName: () => w.document.querySelector('.dc-name'),
    promptZoneBody: () => w.document.querySelector('#promptZone .qz-body'),
    onPromptChange: (text, title) => seen.changes.push([text, title]), toast: (t, l) => seen.toasts.push([t, l]), onRun: (t) => seen.runs.push(t),
    openZone: () => {}, closeZone: () => {}, openDetail: () => {}, ...extraHost,
  };
  beforeInit(w);
  await w.PRESETUI.init(host);
  return { ...page, UI: w.PRESETUI, seen, host };
}
const views = (w) => ({
  zone: w.document.querySelector('#promptZone .pp-title').textContent,
  detail: w.document.querySelector('.dc-name').textContent,
  text: w.document.querySelector('#dcBody textarea.pp-text') && w.document.querySelector('#dcBody textarea.pp-text').value,
});
const type = (w, target, value) => { const ta = w.document.querySelector(target + ' textarea.pp-text'); ta.value = value; ta.dispatchEvent(new w.Event('input')); };

test('prompt box: a row loads both views; one edit unbinds with "· 已改"; emptying reads 提示词; "×" after a tool returns', async () => {
  const { P, UI, window: w, seen } = await boxSetup();
  const a = await P.savePreset({ id: 'pa', title: '磨皮', content: '把皮肤磨光', category: '__unsorted' });
  await P.savePreset({ id: 'pb', title: '其他', content: 'x', category: '__unsorted' });
  UI.fillZone();
  const row = w.document.querySelector('.pz-row[data-preset-id="pa"]');
  row.dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
  UI.fillPromptZone();
  eq(views(w), { zone: '磨皮', detail: '磨皮', text: '把皮肤磨光' });
  assert.ok(w.document.querySelector('.pz-row[data-preset-id="pa"]').classList.contains('selected'));
  eq(seen.changes.at(-1), ['把皮肤磨光', '磨皮'], 'the host has the text at once');

  type(w, '#dcBody', '把皮肤磨光了');
  assert.equal(w.document.querySelector('.pz-row[data-preset-id="pa"]').classList.contains('selected'), false, 'the highlight goes');
  eq([UI.prompt.presetId, UI.headTitleText(), UI.getPresetOrigin().edited], [null, '磨皮 · 已改', true]);
  assert.equal(w.document.querySelector('#promptZone .pp-title').textContent, '磨皮 · 已改');
  type(w, '#dcBody', '');
  assert.equal(UI.headTitleText(), '提示词', 'empty text drops the provenance');

  await UI.loadPreset(a);
  const tool = P.presetById('__matting_default__');
  await UI.loadPreset(tool);
  assert.equal(UI.getToolPreset().id, '__matting_default__');
  assert.throws(() => UI.setPromptText('y'), { message: '当前选中了工具预设，请先选择一个生图预设再复用提示词' });
  w.document.querySelector('#dcBody [data-action="clear"]').click();
  eq([UI.getToolPreset(), UI.prompt.presetId, UI.getText()], [null, 'pa', '把皮肤磨光']);
  w.document.querySelector('#dcBody [data-action="run"]').click();
  eq(seen.runs, ['把皮肤磨光']);

  // Another account shows its own prompt and tells the host before anything can run.
  const stored = w.localStorage.getItem(w.LUMIVANDER_STORAGE.key('k5.preset.prompt'));
  assert.match(stored, /把皮肤磨光/);
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'bob' });
  w.localStorage.setItem(w.LUMIVANDER_STORAGE.key('k5.preset.prompt'), JSON.stringify({ text: 'bob 的提示词', presetTitle: 'B' }));
  const pending = UI.rebindStorage();
  eq(seen.changes.at(-1), ['bob 的提示词', 'B']);
  await pending.catch(() => {});
  eq([UI.getText(), UI.getPresetOrigin().title], ['bob 的提示词', 'B']);
});

test('prompt box at start-up: an empty box shows the restored prompt and hands it back; its own text wins', async () => {
  const restoredPrompt = () => '一分钟前写的提示词';
  {
    const { UI, window: w, seen } = await boxSetup({ restoredPrompt });
    UI.fillPromptZone();
    eq([UI.getText(), seen.changes[0]], ['一分钟前写的提示词', ['一分钟前写的提示词', '']]);
    assert.ok(!seen.changes.some(([t]) => t === ''), 'the host never hears an empty box');
    assert.match(w.localStorage.getItem(w.LUMIVANDER_STORAGE.key('k5.preset.prompt')), /一分钟前写的提示词/);
  }
  {
    const own = (w) => w.localStorage.setItem(w.LUMIVANDER_STORAGE.key('k5.preset.prompt'), JSON.stringify({ text: '框里的', presetTitle: '' }));
    const { UI, seen } = await boxSetup({ restoredPrompt }, own);
    eq([UI.getText(), seen.changes[0][0]], ['框里的', '框里的']);
  }
});

test('prompt box: sliders and fill-ins rewrite the text, memory comes back once and restores', async () => {
  const { P, UI, window: w, seen } = await boxSetup();
  const p = await P.savePreset({ id: 'pm', title: '调光', content: '提亮 @light "亮度": 0.3 换【填空:颜色=红】和【填空:颜色=蓝】', category: '__unsorted' });
  await UI.loadPreset(p);
  const d = w.document.getElementById('dcBody');
  assert.equal(d.querySelectorAll('.pp-field').length, 1, 'one input for two fill-ins of one name');
  assert.equal(UI.getText(), '提亮 @light "亮度": 0.3 换【填空:颜色=红】和【填空:颜色=红】');
  const field = d.querySelector('.pp-field textarea');
  field.value = '【绿'; field.dispatchEvent(new w.Event('input'));
  const slider = d.querySelector('.pp-slider input');
  slider.value = '0.8'; slider.dispatchEvent(new w.Event('input'));
  assert.equal(UI.getText(), '提亮 @light "亮度": 0.8 换【填空:颜色=绿】和【填空:颜色=绿】');
  assert.equal(P.presetById('pm').content, p.content, 'the preset itself never changes');
  UI.unloadPreset();
  seen.toasts.length = 0;
  await UI.loadPreset(P.presetById('pm'));
  assert.equal(UI.getText(), '提亮 @light "亮度": 0.8 换【填空:颜色=绿】和【填空:颜色=绿】');
  eq(seen.toasts, [['已恢复上次的参数调整（预设本身没动过）', 'info']]);
  w.document.querySelector('#dcBody .pp-restore').click();
  assert.equal(UI.getText(), '提亮 @light "亮度": 0.3 换【填空:颜色=红】和【填空:颜色=红】');
  assert.equal(seen.toasts.at(-1)[0], '已还原预设默认值');
});

test('preset list: tags, region marks, empty texts, and the tool list with its five extra entries', async () => {
  const { P, UI, window: w } = await boxSetup();
  await P.savePreset({ id: 'r1', title: '待定', content: 'x', needsReview: true, reviewReasons: ['缺模型'], category: 'gone-region' });
  await P.savePreset({ id: 'r2', title: '转好', content: 'x', sourceKind: 'forge', provider: 'comfyui', migrationState: 'comfyui-converted' });
  UI.state.selAsset = null; UI.state.toolGroupOpen = false;
  UI.fillZone();
  const row1 = w.document.querySelector('.pz-row[data-preset-id="r1"]');
  eq([row1.querySelector('.pz-tag').textContent, row1.querySelector('.pz-tag').title], ['待验证', '暂时不能在云端跑：\n· 缺模型']);
  eq([row1.querySelector('.pz-region').textContent, row1.querySelector('.pz-region').title], ['·', '未分类']);
  assert.equal(w.document.querySelector('.pz-row[data-preset-id="r2"] .pz-tag').textContent, 'ComfyUI');
  assert.match(w.document.querySelector('.pz-foot').textContent, /条（全部）$/);
  // The base tools stand in the all view once, by their launchers; their factory presets are
  // in the tool region. The breadcrumb counts the rows the all view shows.
  const factory = P.listByCategory('__tool__').filter((p) => p._isFactory);
  assert.ok(factory.length >= 4, 'the factory tool presets were written');
  const shown = [...w.document.querySelectorAll('#presetZone .pz-row[data-preset-id]')].map((r) => r.dataset.presetId);
  assert.deepEqual(factory.filter((p) => shown.includes(p.id)).map((p) => p.title), []);
  assert.equal(w.document.querySelector('.pz-foot').textContent, shown.length + ' 条（全部）');
  UI.renderCrumb();
  assert.equal(w.document.querySelector('.pu-crumb-all').textContent, '全部预设 · ' + shown.length + ' 条');
  UI.state.selAsset = '__tool__';
  UI.fillZone();
  for (const p of factory) assert.ok(w.document.querySelector(`#presetZone .pz-row[data-preset-id="${p.id}"]`), p.title + ' is listed in its region');
  UI.state.selAsset = 'nothing-here';
  UI.fillZone();
  assert.equal(w.document.querySelector('.pz-empty').textContent, '这个部位下还没有预设');
  UI.state.selAsset = null; UI.state.toolGroupOpen = true;
  UI.fillZone();
  const keys = [...w.document.querySelectorAll('.pz-tool-row')].map((r) => r.dataset.toolKey);
  eq(keys.slice(-5), ['canvas', 'agent-inbox', 'legacy-tools', 'migrate', 'migration-report']);
  assert.ok(!keys.includes('poster'));
  assert.match(w.document.querySelector('.pz-foot').textContent, /^\d+ 个功能$/);
});

test('preset card row: a later start draws it at once with the count its account last saw, inert until the store is ready', async () => {
  const { readUi } = await import('./lib/page.mjs');
  const { IDBFactory } = await import('fake-indexeddb');
  const factory = new IDBFactory();
  const start = ({ account = 'alice', seed = [] } = {}) => {
    const page = presetPage({ factory, account, before: (w) => {
      w.document.body.innerHTML = '<div class="block-card" data-card="presets"></div><div id="presetZone"><div class="pz-body"></div></div>';
      for (const [k, v] of seed) w.localStorage.setItem(k, v);
    } });
    const w = page.window;
    w.eval(readUi('presets/preset-ui.js'));
    const opened = [];
    w.PRESETUI.configure({ openZone: () => opened.push('zone'), closeZone: () => {}, toast: () => {} });
    const ready = w.PRESETUI.init();
    const crumb = () => w.document.querySelector('.block-card[data-card="presets"] .pu-crumb-all');
    return { w, P: page.P, UI: w.PRESETUI, ready, opened, crumb };
  };
  const stored = (w) => Object.keys(w.localStorage).map((k) => [k, w.localStorage.getItem(k)]);

  // A first start has nothing to draw the row with: it comes with the store.
  const first = start();
  assert.equal(first.crumb(), null);
  await first.ready;
  await first.P.savePreset({ id: 'extra', title: '多一条', content: 'x', category: '__unsorted' });
  first.UI.renderCrumb();
  const text = first.crumb().textContent;
  assert.match(text, /^全部预设 · \d+ 条$/);

  // The next start of the same account draws the same row before the store answers; a press
  // on it then does nothing, and once the store is ready the row is bound.
  const second = start({ seed: stored(first.w) });
  assert.equal(second.crumb().textContent, text);
  assert.ok(second.w.document.querySelector('.block-card[data-card="presets"] .pu-gear'), 'the gear is in the first picture too');
  second.crumb().click();
  assert.deepEqual(second.opened, []);
  await second.ready;
  assert.equal(second.crumb().textContent, text);
  second.crumb().click();
  assert.deepEqual(second.opened, ['zone']);

  // A count that changed meanwhile is corrected by the store; another account remembers none.
  const stale = start({ seed: stored(first.w).map(([k, v]) => [k, v === text ? '全部预设 · 999 条' : v]) });
  assert.equal(stale.crumb().textContent, '全部预设 · 999 条');
  await stale.ready;
  assert.equal(stale.crumb().textContent, text);
  const other = start({ account: 'bob', seed: stored(first.w) });
  assert.equal(other.crumb(), null);
  await other.ready;
  assert.match(other.crumb().textContent, /^全部预设 · \d+ 条$/);
});

test('reference card: 8 stored show 8/5, +3 and the over-limit hint; 3 show two add slots; remove never opens the view', async () => {
  const { readUi } = await import('./lib/page.mjs');
  const { P, R, window: w } = await refsSetup();
  w.eval(readUi('presets/reference-card.js'));
  const C = w.K4ReferenceCard;
  const viewed = [];
  C.configure({ viewImage: (kind, index) => viewed.push([kind, index]) });
  R.configure(() => C.refresh());
  C.mount();
  assert.equal(C.isOpen(), false, 'no card without references');
  await R.select(await P.savePreset({ id: 'p8', title: '八张', refImages: Array.from({ length: 8 }, (_, i) => img(i)) }));
  const box = w.document.getElementById('refs');
  eq([box.querySelector('.refc-count').textContent, box.querySelectorAll('.refc-thumb').length, box.querySelectorAll('.refc-add').length, box.querySelector('.refc-more').textContent, box.querySelector('.refc-hint').textContent],
    ['8/5', 8, 0, '+3', '超出上限，请先删掉 3 张']);
  assert.equal(box.querySelector('.refc-thumb').getAttribute('aria-label'), '主图');
  assert.equal(box.classList.contains('panel-open'), false, 'the panel never opens by itself');
  await R.select(await P.savePreset({ id: 'p3', title: '三张', refImages: [img(1), img(2), img(3)] }));
  eq([box.querySelector('.refc-count').textContent, box.querySelectorAll('.refc-add').length, box.querySelector('.refc-hint').textContent], ['3/5', 2, '第 1 张＝主图，往后依次是参考图 · 拖动可换顺序']);
  box.querySelectorAll('.refc-thumb')[1].querySelector('.refc-remove').dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
  assert.ok(await until(() => box.querySelectorAll('.refc-thumb').length === 2));
  eq(viewed, [], 'removing never opens the large view');
  box.querySelectorAll('.refc-thumb')[0].dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
  eq(viewed, [['fixed', 0]]);
});

test('workflow parameters: counts cut to 18, platform-locked models, a vanished sampler, outside setting, image-node mapping', async () => {
  const { P, UI, window: w, host } = await boxSetup();
  const wf = {
    id: 'wf', title: '工作流', content: 'a cat', category: '__unsorted', provider: 'comfyui',
    workflow: { 3: { class_type: 'KSampler', inputs: { sampler_name: 'euler', seed: 1, model: ['4', 0] } }, 4: { class_type: 'CheckpointLoader', inputs: { ckpt_name: 'base.safetensors' } }, 9: { class_type: 'LoadImage', inputs: { image: 'in.png' } }, 10: { class_type: 'LoadImage', inputs: { image: 'ref.png' } } },
    parameterBindings: [
      { key: 'imageCount', nodeId: '3', input: 'batch', type: 'number', default: 1, max: 50, step: 1 },
      { key: 'model', nodeId: '4', input: 'ckpt_name', type: 'string', label: '模型' },
      { key: 'sampler', nodeId: '3', input: 'sampler_name', type: 'string', options: ['euler', 'dpmpp_2m'], selectable: true, label: '采样器' },
      { key: 'negativePrompt', nodeId: '3', input: 'neg', type: 'string', default: '' },
    ],
    parameters: { sampler: 'ddim_old' },
  };
  await P.savePreset(wf);
  let source = 'platform';
  host.getWorkflowSource = () => source;
  UI.configure(host);
  await UI.loadPreset(P.presetById('wf'));
  eq(UI.getWorkflowParameters(), { imageCount: 1, model: 'base.safetensors', sampler: 'ddim_old', negativePrompt: '' }, 'defaults from bindings and nodes, stored values over them');
  const d = w.document.getElementById('dcBody');
  const row = (k) => d.querySelector('.pp-wf-row[data-key="' + k + '"]');
  assert.ok(row('model').querySelector('.pp-wf-label').textContent.endsWith(' · 平台固定'));
  assert.equal(row('sampler').querySelector('select').options[0].textContent, 'ddim_old（当前服务中不存在）');
  const count = row('imageCount').querySelector('input');
  count.value = '40'; count.dispatchEvent(new w.Event('change'));
  assert.equal(UI.getWorkflowParameters().imageCount, 18);
  assert.equal(UI.setWorkflowParameters({ imageCount: 4, unknown: 1 }, { refresh: false }), true);
  eq([UI.getWorkflowParameters().imageCount, 'unknown' in UI.getWorkflowParameters()], [4, false]);
  assert.equal(UI.setWorkflowParameters({ imageCount: 4 }, { presetId: 'other' }), false);
  const snap = UI.captureFieldHistory();
  eq(snap.fields.map((f) => f.field), ['workflow:model'], 'only free-text bindings with a value (the empty negative prompt is not kept)');

  const v = UI.validateMapping;
  assert.throws(() => v({ 9: 'ref:0', 10: 'ref:0' }, 1, ''), { message: '同一张参考图只能指定一个图片节点', code: 'WORKFLOW_REFERENCE_MAPPING_REQUIRED' });
  assert.throws(() => v({ 9: 'input', 10: 'keep' }, 1, ''), { message: '请为每张参考图指定图片节点' });
  assert.throws(() => v({ 9: 'keep', 10: 'ref:0' }, 1, ''), { message: '请指定 Photoshop 主图节点' });
  eq(v({ 9: 'keep', 10: 'ref:0' }, 1, 'none'), { inputNodeIds: [], referenceNodeIds: ['10'] });
  eq(v({ 9: 'input', 10: 'ref:0' }, 1, ''), { inputNodeIds: ['9'], referenceNodeIds: ['10'] });

  UI.unloadPreset();
  assert.equal(UI.setWorkflowParameters({ imageCount: 4 }), false, 'nothing to set without a workflow preset');
  await assert.rejects(UI.editReferenceMapping(), { message: '请先选择工作流预设' });
});

// ── tool panels against the engine double on a real socket ────────────────────────
test('tool panels: LIP lists 19 parts and ATR 17; a focused slider survives re-selection; a cached answer draws once; base tools', async () => {
  const { startEngineDouble, routeFetch } = await import('./lib/engine-double.mjs');
  const { readUi, until } = await import('./lib/page.mjs');
  const engine = await startEngineDouble({ tiers: { matting: 2, segment: 2, sam2: 1 }, health: { device: 'CPU' }, models: {
    'matting-std': { state: 'ok', kind: 'matting', tier: 2, name: '标准抠像' },
    'segment-schp-atr': { state: 'ok', kind: 'segment', tier: 1, name: 'ATR 人体' },
    'segment-schp-lip': { state: 'ok', kind: 'segment', tier: 2, name: 'LIP 人体' },
  } });
  try {
    const { P, UI, window: w } = await boxSetup();
    w.fetch = routeFetch(globalThis.fetch, 37894, engine.port);
    await fetch('http://127.0.0.1:' + engine.port + '/health');
    w.eval(readUi('engines/matting-engine.js'));
    await w.MATTINGENGINE.probe(true);
    const d = w.document.getElementById('dcBody');
    await UI.loadPreset(P.presetById('__segment_default__'));
    UI.fillDetailNow('detail');
    assert.equal(d.querySelectorAll('.tp-part input').length, 19, 'auto uses tier 2, the LIP model');
    const tier = d.querySelector('.tp-row select');
    tier.value = '1'; tier.dispatchEvent(new w.Event('change'));
    assert.ok(await until(() => d.querySelectorAll('.tp-part input').length === 17), 'the ATR model lists 17 parts');
    assert.ok(!d.textContent.includes('标准抠像'), 'models of other kinds never appear');

    await UI.loadPreset(P.presetById('__matting_default__'));
    UI.fillDetailNow('detail');
    const probesBefore = engine.count('health');
    const slider = d.querySelector('input[type="range"][data-key="threshold"]');
    slider.focus();
    await UI.loadPreset(P.presetById('__matting_default__'));
    UI.fillDetailNow('detail');
    assert.equal(d.querySelector('input[type="range"][data-key="threshold"]'), slider, 're-selecting never replaces the slider under the pointer');
    slider.blur();
    let draws = 0;
    const obs = new w.MutationObserver(() => draws++);
    obs.observe(d, { childList: true });
    UI.fillDetailNow('detail');
    await new Promise((r) => setTimeout(r, 100));
    obs.disconnect();
    assert.equal(draws, 2, 'one redraw (clear and fill) and no loop from the cached answer');
    assert.equal(engine.count('health'), probesBefore, 'the cached answer sent no probe');
    slider.value = '30';
    const live = d.querySelector('input[type="range"][data-key="threshold"]');
    live.value = '42'; live.dispatchEvent(new w.Event('input'));
    assert.ok(await until(() => JSON.parse(P.presetById('__matting_default__').content).threshold === 42), 'a change is saved into the preset at once');

    await P.deletePreset('__matting_default__');
    await assert.rejects(w.K4BaseTools.open('matting'), { code: 'TOOL_OPEN_FAILED', message: '没有找到「抠像」的出厂预设，请重新打开软件（启动时会自动补回）' });
  } finally { await engine.stop(); }
});

test('trace review: candidates listed with their type and place, located fit or zoom-in, busy and failures shown', async () => {
  const { P, UI, window: w } = await boxSetup();
  // The review belongs to the pixel tools; this stand-in answers as their page service does.
  const calls = [];
  let paint = null, live = 0, answer = {};
  const snap = { busy: false, message: '', candidates: [], selectedCandidateId: null };
  w.K4SeamReview = {
    open() {}, run() { calls.push(['run']); }, snapshot: () => snap,
    subscribe(fn) { paint = fn; live++; return () => { live--; }; },
    focus(id, o) { calls.push([id, o.mode]); if (answer.error) return Promise.reject(new Error(answer.error)); return Promise.resolve({ busy: !!answer.busy }); },
  };
  const def = w.K4ToolSilhouettes.get('seam-review');
  const preset = P.presetById(def.presetId) || await P.savePreset(w.K4ToolSilhouettes.preset(def));
  await UI.loadPreset(preset);
  UI.fillDetailNow('detail');
  // The drawing syncs the prompt views on the next frame, which may draw the panel again: the
  // clicks below go to the panel that stays.
  await new Promise((r) => w.requestAnimationFrame(() => w.requestAnimationFrame(r)));
  const d = w.document.getElementById('dcBody');
  const box = () => d.querySelector('[aria-label="AI 修图痕迹检测候选列表"]');
  assert.ok(box() && box().hidden, 'an empty list stays hidden');
  d.querySelector('[aria-label="抓取当前 Photoshop 文档整张画布并检测修图痕迹"]').click();
  await new Promise((r) => setTimeout(r, 0));
  Object.assign(snap, { message: '找到 3 处', selectedCandidateId: 'b', candidates: [
    { id: 'a', index: 1, type: 'joint', label: '', region: { left: 10.4, top: 20.6, width: 30, height: 40.2 } },
    { id: 'b', index: 2, type: 'seam-only', label: '衣领接缝', region: { left: 0, top: 5, width: 8, height: 9 } },
    { id: 'c', index: 3, type: 'weird', label: '', region: { left: 1, top: 2, width: 3, height: 4 } },
  ] });
  paint(snap);
  const rows = [...d.querySelectorAll('.tp-review-row')];
  eq(rows.map((r) => [r.getAttribute('aria-label'), r.querySelector('.tp-review-line').textContent, r.classList.contains('selected')]), [
    ['定位到候选 01：重点复核', '重点复核 · 左 10 / 上 21 · 30×40', false],
    ['定位到候选 02：衣领接缝', '边界线索 · 左 0 / 上 5 · 8×9', true],
    ['定位到候选 03：复核线索', '复核线索 · 左 1 / 上 2 · 3×4', false],
  ]);
  eq([box().hidden, box().querySelector('.tp-review-count').textContent, d.querySelector('.tp-review-status').textContent], [false, '共 3 项', '找到 3 处']);
  const note = () => d.querySelector('.tp-review-note').textContent;
  const click = async (id, altKey, ok) => {
    d.querySelector('.tp-review-row[data-candidate-id="' + id + '"]').dispatchEvent(new w.MouseEvent('click', { bubbles: true, altKey }));
    await new Promise((r) => setTimeout(r, 0));
    // The answer comes back through the page's command round; a loaded machine lets it slip.
    assert.ok(await until(ok, 3000), 'after locating ' + id + ': ' + note());
  };
  await click('a', false, () => note() === '');
  answer = { busy: true };
  await click('b', true, () => note() === '正在处理上一个定位，请稍候。');
  answer = { error: 'Photoshop 没有打开文档' };
  await click('c', false, () => note() === 'Photoshop 没有打开文档');
  eq(calls, [['run'], ['a', 'fit'], ['b', 'zoom-in'], ['c', 'fit']]);
  d.textContent = '';
  w.document.querySelector('#promptZone .qz-body').textContent = '';
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(live, 0, 'every panel stops listening once its button left the page');
});

test('history clock: rows from the product data store, the read-failure path, and reuse refused with a tool', async () => {
  const { P, UI, window: w, seen } = await boxSetup();
  await UI.loadPreset(await P.savePreset({ id: 'ph', title: '历史', content: '原文', category: '__unsorted' }));
  const d = w.document.getElementById('dcBody');
  d.querySelector('[data-action="history"]').click();
  const { until } = await import('./lib/page.mjs');
  assert.ok(await until(() => w.ERR.reports.some((r) => r.code === 'HISTORY_OPERATION_FAILED')), 'no product data store: the read-failure path');
  const rows = Array.from({ length: 21 }, (_, i) => ({ prompt: '用过的 ' + i, presetTitle: i ? '' : '磨皮', lastUsedAt: Date.now() - 120000, count: i === 0 ? 3 : 1 }));
  const asked = [];
  w.K4ProductData = { recentPrompts: (q) => { asked.push(q); return rows.slice(q.offset, q.offset + q.limit); } };
  UI.state.historyOpen = {};
  UI.fillDetailNow('detail');
  d.querySelector('[data-action="history"]').click();
  assert.ok(await until(() => d.querySelectorAll('.pp-hist-row').length === 20));
  eq(asked[0], { limit: 21, query: '', offset: 0 });
  assert.equal(d.querySelector('.pp-hist-meta').textContent, '磨皮 · 2 分钟前 · 用过 3 次');
  assert.ok(d.querySelector('.pp-hist-more'));
  d.querySelectorAll('.pp-hist-row')[1].click();
  assert.ok(await until(() => UI.getText() === '用过的 1'));
  assert.ok(seen.toasts.some(([t]) => t === '已填好这条提示词'));
});

test('drag ordering: a plain preset dragged above a starred one stays below it; a filter or an account change leaves the order', async () => {
  const { P, UI, window: w } = await boxSetup();
  const region = '__unsorted';
  await P.savePreset({ id: 'd-star', title: 'A 收藏', content: 'x', category: region, starred: true, order: 0 });
  await P.savePreset({ id: 'd-one', title: 'B', content: 'x', category: region, order: 1 });
  await P.savePreset({ id: 'd-two', title: 'C', content: 'x', category: region, order: 2 });
  UI.state.selAsset = region; UI.state.toolGroupOpen = false;
  UI.fillZone();
  const ids = () => [...w.document.querySelectorAll('#presetZone .pz-row')].map((r) => r.dataset.presetId);
  const list = () => w.document.querySelector('#presetZone .pz-list');
  const pointer = (type, target, y) => target.dispatchEvent(new w.MouseEvent(type, { bubbles: true, button: 0, clientY: y }));
  const dragRow = (id, rows) => {
    const row = w.document.querySelector('.pz-row[data-preset-id="' + id + '"] .pz-row-title');
    pointer('pointerdown', row, 100);
    pointer('pointermove', list(), 100 - 26 * rows / 2);
    pointer('pointermove', list(), 100 - 26 * rows);
    return () => pointer('pointerup', list(), 100 - 26 * rows);
  };
  eq(ids(), ['d-star', 'd-one', 'd-two']);
  dragRow('d-two', 2)();
  const { until } = await import('./lib/page.mjs');
  assert.ok(await until(() => ids().join() === 'd-star,d-two,d-one'), 'starred stays first: ' + ids().join());
  eq(P.listByCategory(region).map((p) => p.id), ['d-star', 'd-two', 'd-one']);

  const release = dragRow('d-one', 1);
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'carol' });
  release();
  await new Promise((r) => setTimeout(r, 50));
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'alice' });
  await UI.rebindStorage().catch(() => {});
  eq(P.listByCategory(region).filter((p) => p.id.startsWith('d-')).map((p) => p.id), ['d-star', 'd-two', 'd-one'], 'an account change mid-drag leaves the order');

  UI.state.selAsset = region; UI.state.searchOpen = true; UI.state.filter = 'B C';
  UI.fillZone();
  const first = w.document.querySelector('#presetZone .pz-row');
  if (first) { pointer('pointerdown', first, 100); pointer('pointermove', list(), 40); pointer('pointerup', list(), 40); }
  await new Promise((r) => setTimeout(r, 50));
  eq(P.listByCategory(region).filter((p) => p.id.startsWith('d-')).map((p) => p.id), ['d-star', 'd-two', 'd-one'], 'no drag while a filter is active');
});
