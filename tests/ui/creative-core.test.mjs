// The creative project's record and its recovery, the mode builders (scene packs, hemisynth
// templates, poster pages, autofill, particle effects), and the per-account store with portable
// bundles against a fake IndexedDB.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { IDBFactory } from 'fake-indexeddb';

const require = createRequire(import.meta.url);
const events = new EventTarget();
Object.assign(globalThis, { addEventListener: events.addEventListener.bind(events), removeEventListener: events.removeEventListener.bind(events), dispatchEvent: events.dispatchEvent.bind(events) });
const E = require('../../ui-pure/creative/creative-effects.js');
const P = require('../../ui-pure/creative/creative-poster-templates.js');
const C = require('../../ui-pure/creative/creative-tools-core.js');
const S = require('../../ui-pure/creative/creative-tools-store.js');
const M = require('../../ui-pure/creative/creative-tools-media.js');
const factory = require('../../ui-pure/assets/creative/poster-templates.js');
const HEMI = require('../../ui-pure/assets/creative/hemisynth-templates.js');
const PACK = require('../../ui-pure/assets/creative/cyberpunk.json');

const plain = (v) => JSON.parse(JSON.stringify(v));
const uuid = (n) => '00000000-0000-4000-8000-' + String(n).padStart(12, '0');
const ref = (id, w = 10, h = 10) => ({ id, name: id, width: w, height: h });
const cap = (id, selection, doc = {}) => Object.assign(ref(id), { target: Object.assign({ docId: 7, docName: 'a.psd', docWidth: 1000, docHeight: 800, selection }, doc) });
const job = (over) => Object.assign({ id: uuid(1), mode: 'scene', title: 't', prompt: 'p', references: [], capture: null, batch: 1, settings: {}, status: 'done', createdAt: '2026-01-01T00:00:00.000Z', error: '', taskId: null, results: [] }, over);
const project = (over) => Object.assign(plain(C.initial()), over);
const fails = (fn, message) => assert.throws(fn, (e) => e.message === message && e.code === 'CREATIVE_TOOL_FAILED', message);

test('stored captures are cut to the canvas, or dropped when nothing is left; live ones are checked strictly', () => {
  const cases = [
    [{ left: -20, top: 0, width: 300, height: 100 }, { left: 0, top: 0, width: 280, height: 100 }],
    [{ left: 900, top: 700, width: 300, height: 300 }, { left: 900, top: 700, width: 100, height: 100 }],
    [{ left: 1200, top: 0, width: 100, height: 100 }, null],
    [{ left: 0, top: 0, width: 0, height: 100 }, null],
    [{ left: 0, top: 0, width: 'x', height: 100 }, null],
  ];
  for (const [selection, want] of cases) {
    const p = C.state(project({ scene: Object.assign(C.initial().scene, { capture: cap('c1', selection) }) }), true);
    assert.deepEqual(p.scene.capture && p.scene.capture.target.selection, want, JSON.stringify(selection));
  }
  fails(() => C.capture(cap('c1', { left: -1, top: 0, width: 5, height: 5 }), true), 'Photoshop 区域无效');
  fails(() => C.capture(cap('c1', { left: 0, top: 0, width: 5, height: 5 }, { docId: 0 }), true), 'Photoshop 文档编号无效');
  assert.equal(C.capture(Object.assign(ref('b'), { target: null }), true).target, null, 'a bundle image has nowhere to return to');
});

test('opening: broken jobs are skipped and counted, running ones interrupted, damaged sections reset, unreadable projects start blank', () => {
  const good = job({ status: 'running' });
  const opened = C.open(project({ jobs: [good, { id: 'nope' }] }));
  assert.equal(opened.note, '有 1 条旧的任务记录读不出来，已跳过');
  assert.equal(opened.state.jobs.length, 1);
  assert.equal(opened.state.jobs[0].status, 'interrupted');
  assert.equal(opened.state.jobs[0].error, '上次运行中断，请核对任务历史后决定是否重新生成');
  assert.ok(!('skippedJobs' in plain(opened.state)), 'the count is not stored');

  const salvaged = C.open(project({ settings: { size: '9K' }, kao: { fx: 3 }, jobs: [good, 5] }));
  assert.equal(salvaged.note, '生成设置、尻特效的参数读不出来，已恢复成默认值；有 1 条旧的任务记录读不出来，已跳过');
  assert.equal(salvaged.state.settings.size, '2K');
  assert.equal(salvaged.broken, null);

  for (const raw of ['garbage', { version: 2 }, []]) {
    const o = C.open(raw);
    assert.ok(o.broken, JSON.stringify(raw));
    assert.equal(o.note, '上次的创作项目读不出来（创作项目格式损坏，原数据已保留），已经另存了一份备份，这次从空白项目开始');
    assert.deepEqual(plain(o.state), plain(C.initial()));
  }
  assert.equal(C.open(null).note, '', 'nothing stored is a new project without a note');
  assert.equal(C.open(project({ jobs: Array.from({ length: 120 }, (_, i) => job({ id: uuid(i) })) })).state.jobs.length, 100, 'only the last 100 jobs are read');
  fails(() => C.state(project({ jobs: [{ id: 'nope' }] }), false), '创作任务格式无效');
});

test('section validators name what is wrong', () => {
  const sec = (k, v) => project({ [k]: Object.assign(plain(C.initial()[k]), v) });
  const cat = (v) => sec('poster', { categories: { commission: Object.assign(C.emptyCategory(), v) } });
  const cases = [
    [sec('settings', { batch: 9 }), '生成数量必须为 1 至 8 的整数'],
    [sec('scene', { focalLength: 0 }), '焦段必须为 1 至 1000 的整数'],
    [sec('scene', { area: 'x'.repeat(4001) }), '创作文字字段无效或过长'],
    [sec('scene', { references: Array.from({ length: 17 }, (_, i) => ref('r' + i)) }), '创作列表无效或过长'],
    [sec('scene', { counts: { 'front:<x>': 1 } }), '创作字段编号无效'],
    [sec('scene', { references: [ref('__proto__')] }), '创作字段编号无效'],
    [sec('poster', { category: 'wedding' }), '海报类别无效'],
    [sec('poster', { width: 100 }), '海报宽度必须为 256 至 16384 的整数'],
    [cat({ images: [ref('a'), ref('a')] }), '图库编号重复'],
    [cat({ images: [ref('a')], pages: [['b']] }), '海报页面素材缺失'],
    [cat({ images: [ref('a')], pages: [['a', 'a']] }), '海报页面无效'],
    [cat({ pages: [] }), '海报页面无效'],
    [sec('hemisynth', { mode: 'full' }), '半合成模式无效'],
    [sec('hemisynth', { richness: 6 }), '自动识别丰富度必须为 1 至 5 的整数'],
    [sec('kao', { mainType: 'water' }), '粒子类型无效'],
    [project({ mode: 'video' }), '创作项目格式损坏，原数据已保留'],
  ];
  for (const [value, message] of cases) fails(() => C.state(value, false), message);
});

test('portable copies drop jobs and capture targets; referenced ids cover every place an image sits', () => {
  const p = project({ jobs: [job({ results: [Object.assign(ref('res'), { placement: { pending: true, complete: false, requestId: 'r1' } })] })] });
  p.scene.capture = cap('sc', { left: 0, top: 0, width: 10, height: 10 });
  p.scene.references = [ref('sr')];
  p.hemisynth.references = [ref('hr')];
  p.kao.capture = cap('kc', { left: 0, top: 0, width: 10, height: 10 });
  p.poster.categories.portfolio = Object.assign(C.emptyCategory(), { images: [ref('g')], pages: [['g']], uploads: { logo: ref('u') } });
  assert.deepEqual([...C.referenceIds(p)].sort(), ['g', 'hr', 'kc', 'sc', 'sr', 'u']);
  assert.ok(C.referenceIds(p, true).has('res'));
  const port = C.portable(p);
  assert.deepEqual(port.jobs, []);
  assert.equal(port.scene.capture.target, null);
  assert.equal(port.kao.capture.target, null);
});

test('parseObject takes the first balanced object that parses', () => {
  const cases = [
    ['好的，结果如下：{"inputs":{"price":"300"}} 希望有帮助', { inputs: { price: '300' } }],
    ['```json\n{"a":1}\n```', { a: 1 }],
    ['说明 {} 然后 {"a":1}', {}],
    ['{"s":"含有 } 的文字"}', { s: '含有 } 的文字' }],
    ['{bad {"b":2}', { b: 2 }],
  ];
  for (const [text, want] of cases) assert.deepEqual(C.parseObject(text), want, text);
  fails(() => C.parseObject('没有对象'), '自动填写返回的 JSON 无效，原输入已保留');
  fails(() => C.parseObject('[1,2]'), '自动填写结果应为对象');
});

test('scene prompt: an empty basket, counted items, the reference hint and the count limit', () => {
  const pack = C.scenePack(PACK);
  const s = C.choosePack(Object.assign(C.initial().scene, { counts: { 'front:umbrella': 2 } }), pack);
  assert.deepEqual(s.counts, {}, 'choosing a pack clears the counts');
  assert.equal(s.lighting, 'neon_cool');
  const empty = C.scenePrompt(pack, s);
  assert.equal(empty.split('natural coherent environment').length - 1, 3);
  assert.ok(empty.includes(pack.refImageHints.withRef));
  assert.ok(empty.endsWith('\nAvoid: ' + pack.negativePrompt));
  const busy = C.scenePrompt(pack, Object.assign({}, s, { counts: { 'front:umbrella': 2, 'front:puddle': 1, 'back:moon_giant': 1 }, useCapture: false, area: '从屋顶', tilt: 'up', focalLength: 85 }));
  assert.ok(busy.includes('2 transparent umbrellas; 1 reflective puddles'));
  assert.ok(busy.includes('low-angle shot looking up, 85mm lens, 从屋顶'));
  assert.ok(!busy.includes(pack.refImageHints.withRef));
  for (const counts of [{ 'back:moon_giant': 2 }, { 'front:umbrella': 1.5 }]) assert.throws(() => C.scenePrompt(pack, Object.assign({}, s, { counts })), { message: '场景素材数量超出范围' });
  assert.throws(() => C.scenePrompt(pack, Object.assign({}, s, { focalLength: 200 })), { message: '焦段必须为 10 至 135 的整数' });
  const bad = [
    [Object.assign({}, PACK, { promptTemplate: 'no placeholders' }), '场景包缺少编号、名称或模板'],
    [Object.assign({}, PACK, { shooting: Object.assign({}, PACK.shooting, { focalLength: { min: 50, max: 20, default: 30 } }) }), '场景焦段范围倒置'],
    [Object.assign({}, PACK, { items: { front: PACK.items.front, middle: PACK.items.middle } }), '场景包缺少前中后景分类'],
    [Object.assign({}, PACK, { items: Object.assign({}, PACK.items, { back: { subcategories: [PACK.items.back.subcategories[0], PACK.items.back.subcategories[0]] } }) }), '场景素材编号重复'],
    [Object.assign({}, PACK, { shooting: Object.assign({}, PACK.shooting, { tilt: [{ id: 'x' }] }) }), '场景拍摄选项无效'],
  ];
  for (const [value, message] of bad) fails(() => C.scenePack(value), message);
  assert.ok(!('icon' in pack) && !('areaPlaceholder' in pack.shooting), 'the stored pack keeps only its own fields');
});

test('hemisynth: template keys, the filled prompt, detection texts and parsing', () => {
  const base = C.initial().hemisynth;
  const keys = [
    [{}, 'semiHang'], [{ hang: false }, 'semiPlain'], [{ bust: true, hang: true }, 'semiBust'],
    [{ bust: true, bodyblock: true }, 'semiBodyblock'], [{ mode: 'diorama', bodyblock: true }, 'diorama'], [{ mode: 'hangonly' }, 'hangonly'],
  ];
  for (const [over, key] of keys) assert.equal(C.templateKey(Object.assign({}, base, over)), key, JSON.stringify(over));

  const h = Object.assign({}, base, { bodyblock: true, charHint: '某角色', bodyblockNote: '左侧方块换成石柱', richness: 4, values: { semiBodyblock: { 布景主题: '古堡' } } });
  const out = C.hemiPrompt(HEMI, h);
  assert.equal(out.title, '半合成(体块融合)');
  assert.ok(out.prompt.includes('「古堡」') && out.prompt.includes('左侧方块换成石柱\n某角色') && out.prompt.includes('由画面自动判断'));
  assert.ok(!out.prompt.includes('【填空'));
  fails(() => C.hemiPrompt({}, base), '半合成模板缺失');

  const names = C.fields(HEMI.semiHang.text).map((f) => f.name);
  const parts = C.hemiDetectParts(names, Object.assign({}, base, { richness: 9, charHint: '初音' }), HEMI.semiHang.label);
  assert.ok(parts.system.includes('【本次丰富度档位: 适中 (3/5)】'), 'an out-of-range richness reads as 3');
  assert.ok(parts.system.includes('为「半合成(带垂悬)」功能'));
  assert.ok(parts.system.includes('除 角色属性、道具密度 外'));
  assert.ok(parts.system.includes('"道具密度" 直接填: 适中'));
  assert.equal(parts.user, '识别这张图里的角色, 并按要求输出 JSON。\n用户补充(以此为准): 初音');
  assert.equal(C.hemiDetectPrompt(names, base, 'x'), C.hemiDetectParts(names, base, 'x').system + '\n\n' + C.hemiDetectParts(names, base, 'x').user);
  fails(() => C.hemiDetectParts([], base, 'x'), '这个模板没有可以识别的字段');

  const answers = [
    ['{"character":"【初音】","布景主题":"  舞台 ","地面道具":["灯","音箱",{"x":1}],"道具密度":"很多","悬空元素":null}', { 布景主题: '舞台', 地面道具: '灯、音箱', 道具密度: '适中' }, '初音'],
    ['{"character":"A","布景主题":"樱花\\"园\\"","地面效果"：“x', { 布景主题: '樱花"园"' }, 'A'],
    ['{"布景主题": "海边", "地面效果": "沙', { 布景主题: '海边' }, ''],
  ];
  for (const [text, values, character] of answers) assert.deepEqual(C.hemiDetectParse(names, text), { values, character }, text);
  fails(() => C.hemiDetectParse(names, '认不出来'), '没能从语言模型的回复里读出识别结果，原输入已保留。可以把「自动识别丰富度」调低一档再试，或者换一个更稳的语言模型');
  assert.deepEqual(C.hemiFill({ 布景主题: '我改过', 地面效果: '' }, { 布景主题: '', 地面效果: '' }, { 布景主题: '舞台', 地面效果: '水面' }), { values: { 布景主题: '我改过', 地面效果: '水面' }, filled: 1 });
});

test('poster page sizes, aspects, jobs and reports', () => {
  const sizes = [
    [3840, 2160, 2, { width: 7680, height: 4320, dpi: 300 }],
    [3840, 2160, 3, { width: 11520, height: 6480, dpi: 300 }],
    [10000, 10000, 1, { width: 10000, height: 10000, dpi: 300 }],
    [10000, 10001, 1, null], [5462, 100, 3, null], [6000, 6000, 3, null], [5462, 300, 3, null], [300, 100, 1, 'range'],
  ];
  for (const [width, height, multiplier, want] of sizes) {
    const run = () => C.pageSize({ width, height, dpi: 300, multiplier });
    if (want && typeof want === 'object') assert.deepEqual(run(), want);
    else if (want === 'range') fails(run, '海报高度必须为 256 至 16384 的整数');
    else fails(run, '海报输出超过 16384 边长或 1 亿像素，请缩小尺寸或倍率');
  }
  for (const [w, h, a] of [[1000, 1000, '1:1'], [2000, 1000, '16:9'], [1000, 1500, '2:3'], [2100, 900, '21:9'], [1080, 1920, '9:16'], [1200, 1000, '4:3']]) assert.equal(C.generationAspect(w, h), a, w + '×' + h);

  const p = plain(C.initial().poster);
  p.rolls = 2;
  p.categories.commission = Object.assign(C.emptyCategory(), {
    images: [ref('a'), ref('b'), ref('c')], pages: [['b', 'a'], ['c']], uploads: { logo: ref('L') },
    selections: { style: ['film'], business: ['video', 'studio'] }, inputs: { price: '300 元' },
  });
  const jobs = C.posterJobs(p, factory);
  assert.deepEqual(jobs.map((j) => j.title), ['接单图排版 1-1', '接单图排版 1-2', '接单图排版 2-1', '接单图排版 2-2']);
  assert.deepEqual(jobs[0].references.map((r) => r.id), ['b', 'a', 'L']);
  assert.ok(jobs[3].prompt.endsWith('[Page 2 of 2, variation 2]\nFinal page: 3840 x 2160 pixels. This exact requested page geometry overrides template defaults. Use the supplied photographs only. Preserve their identities and appearance.'));
  assert.ok(jobs[0].prompt.startsWith(factory().commission.systemPrompt));
  assert.ok(jobs[0].prompt.indexOf('视频拍摄') < jobs[0].prompt.indexOf('棚拍正片'), 'options in selection order');
  const rep = P.validateReport(jobs[1].report);
  assert.deepEqual(rep.entries.map((e) => e.value), ['胶片电影感', '视频拍摄、棚拍正片', '300 元', 'L']);
  assert.equal(rep.roll, 2);
  const broken = [
    [{ pages: [['a'], []] }, '第 2 页尚未选择图片'],
    [{ selections: { style: ['gone'] } }, '海报选项已经失效'],
  ];
  for (const [over, message] of broken) {
    const q = plain(p);
    Object.assign(q.categories.commission, over);
    fails(() => C.posterJobs(q, factory), message);
  }
  const custom = plain(p);
  custom.templates = { commission: Object.assign(factory().commission, { systemPrompt: '随便改', label: '我的模板' }) };
  assert.ok(C.posterJobs(custom, factory)[0].prompt.startsWith(factory().commission.systemPrompt), 'the red lines are always the built-in ones');
});

test('poster templates: validation messages and reconcile after a change', () => {
  const t = factory().commission;
  const bad = [
    [Object.assign({}, t, { sections: [{ id: 'a', label: 'A', type: 'text-input', promptTemplate: 'no slot' }] }), '文本正文须包含 {TEXT}，用于填入用户内容'],
    [Object.assign({}, t, { sections: [{ id: 'a', label: 'A', type: 'toggle' }, { id: 'a', label: 'B', type: 'toggle' }] }), '海报字段编号重复或类型无效'],
    [Object.assign({}, t, { sections: [{ id: 'a', label: 'A', type: 'single-select', buttons: [{ id: 'x', label: 'x' }, { id: 'x', label: 'y' }] }] }), '海报选项编号重复或无效'],
    [Object.assign({}, t, { desc: 'x'.repeat(250001) }), '海报模板正文总量超过上限'],
    [Object.assign({}, t, { sections: Array.from({ length: 51 }, (_, i) => ({ id: 's' + i, label: 's', type: 'toggle' })) }), '海报模板字段无效（最多 50 项）'],
  ];
  for (const [value, message] of bad) fails(() => P.definition(value), message);
  const data = { inputs: { price: '1', gone: 'x', style: 'y' }, uploads: { logo: ref('L'), price: ref('M') }, selections: { style: ['film', 'macaron'], business: ['video', 'nope', 'studio'], price: ['on'] } };
  const renamed = P.definition(t);
  renamed.sections.find((s) => s.id === 'price').id = 'price2';
  const r = P.reconcile(data, renamed);
  assert.deepEqual(r.inputs, {}, 'a renamed field drops its old input');
  assert.deepEqual(r.uploads, { logo: ref('L') });
  assert.deepEqual(r.selections, { style: ['film'], business: ['video', 'studio'] });
});

test('autofill: the request, validation of every proposal before any applies, and only empty fields filled', () => {
  const t = P.effective(factory, {}, 'commission');
  fails(() => C.autofillPrompt(t, '   '), '请先输入待填写文本');
  const ask = C.autofillPrompt(t, '工作室叫小明');
  assert.ok(ask.startsWith('只返回 JSON 对象 {"inputs":{},"selections":{}}。'));
  assert.ok(!ask.includes('"logo"') && ask.includes('"id":"price"') && ask.endsWith('用户资料：\n工作室叫小明'));
  const data = Object.assign(C.emptyCategory(), { inputs: { price: '已填' }, selections: {} });
  const cases = [
    [{ inputs: {}, other: 1 }, '自动填写结果字段无效'],
    [{ inputs: { logo: 'x' } }, '自动填写文字字段无效'],
    [{ inputs: { price: 'x'.repeat(4001) } }, '自动填写文字字段无效'],
    [{ inputs: { tagline: 'ok' }, selections: { style: ['film', 'gothic'] } }, '自动填写选项无效'],
    [{ selections: { business: ['video', 'video'] } }, '自动填写选项无效'],
    [{ selections: { business: ['nope'] } }, '自动填写选项无效'],
  ];
  for (const [proposal, message] of cases) fails(() => C.autofillApply(t, data, proposal), message);
  assert.deepEqual(C.autofillApply(t, data, {}), { data: plain(data), filled: 0 }, '{} fills nothing');
  const typedMeanwhile = Object.assign(plain(data), { inputs: { price: '已填', contact: '我刚写的' } });
  const out = C.autofillApply(t, typedMeanwhile, { inputs: { price: '新', contact: '微信', tagline: '口号' }, selections: { style: ['film'] } }, data);
  assert.equal(out.filled, 2);
  assert.deepEqual(out.data.inputs, { price: '已填', contact: '我刚写的', tagline: '口号' });
  assert.deepEqual(out.data.selections, { style: ['film'] });
});

test('effects: strength words, switched-off lines, the gravity line and random settings', () => {
  for (const [w, word] of [[0, '稀疏'], [0.2, '稀疏'], [0.21, '偏少'], [0.6, '中等'], [0.61, '密集'], [1, '极密']]) assert.equal(E.word('density', w), word, String(w));
  assert.equal(E.word('unknown', 1), '极强');
  const none = E.prompt(Object.assign(E.initial(), { mainType: 'none' }));
  for (const e of ['细沙状粒子逸散', '粒子周围热空气折射', '粒子边缘色散', '细小组絮状粒子', '主粒子褪散至无色', '自发光范围（明度联动）', '粒子密度（线条透明度）']) assert.ok(none.includes('\n' + e + '：关闭，不添加该效果。'), e);
  assert.ok(!none.includes('粒子重力') && none.includes('不生成粒子；'));
  assert.ok(none.includes('接触面扭曲解离：中等（权重 0.60）'));
  const mixed = E.prompt(Object.assign(E.initial(), { secondaryType: 'smoke', mix: 0.25, iorOn: false, fresnelOn: false, gravityOn: false, noiseOn: false }));
  assert.ok(mixed.includes('粒子混合：75% 影视级 VFX') && mixed.includes('；25% 湍流烟雾'));
  assert.ok(mixed.includes('粒子周围热空气折射：关闭') && mixed.includes('边缘与表面均衡分布') && mixed.includes('粒子重力：关闭') && mixed.includes('全局噪波：关闭。'));
  const full = E.prompt(E.initial());
  assert.ok(full.includes('粒子周围热空气折射：中等（权重 0.60），折射率 1.33。') && full.includes('粒子重力：0.50（0 为近失重'));
  let seed = 7;
  const rnd = () => { seed = (seed * 16807) % 2147483647; return seed / 2147483647; };
  for (let i = 0; i < 50; i++) assert.doesNotThrow(() => E.state(E.randomize(rnd)));
  const bad = [
    [{ fx: {} }, '尻特效开关无效'],
    [Object.assign(E.initial(), { fx: Object.assign(E.initial().fx, { zap: { weight: 1, enabled: true } }) }), '尻特效参数编号无效'],
    [Object.assign(E.initial(), { fx: Object.assign(E.initial().fx, { distortion: { weight: 2, enabled: true } }) }), '接触面扭曲解离必须在 0 至 1 之间'],
    [Object.assign(E.initial(), { ior: 3 }), '折射率 IOR必须在 1 至 2 之间'],
    ['x', '尻特效配置无效'],
  ];
  for (const [v, m] of bad) fails(() => E.state(v), m);
});

// ---- store and bundles -----------------------------------------------------------------

const blobOf = (n, type = 'image/png') => new Blob([new Uint8Array(Math.min(n, 16))], { type });
const sized = (n) => { const b = blobOf(n); Object.defineProperty(b, 'size', { value: n }); return b; };
const MiB = 1024 * 1024;
const assetOf = (full, w = 10, h = 10) => ({ full, thumb: blobOf(4), width: w, height: h, mime: 'image/png' });
let dbn = 0;
const open = () => S.create({ indexedDB: new IDBFactory(), storage: { dbName: (n) => 'test.' + (dbn++) + '.' + n }, core: C });

test('store: the 512 MiB budget, asset checks, pins that keep images from pruning, backups', async () => {
  const store = open();
  const big = [];
  for (let i = 0; i < 16; i++) big.push(await store.put(assetOf(sized(32 * MiB - 4))));
  await assert.rejects(store.put(assetOf(sized(1))), (e) => e.message === '本机创作素材已达 512 MB，请先导出需要的创作包，再清理旧结果或移除不再使用的素材' && e.storageFull === true);
  for (const bad of [assetOf(sized(32 * MiB + 1)), assetOf(sized(0)), Object.assign(assetOf(blobOf(4)), { width: 20000, height: 20000 }), Object.assign(assetOf(blobOf(4)), { mime: 'text/html' })]) {
    await assert.rejects(store.put(bad), { message: '创作素材无效或过大' });
  }
  const p = project();
  p.scene.references = [ref(big[0])];
  await store.pin('preset-1', project({ hemisynth: Object.assign(C.initial().hemisynth, { references: [ref(big[1])] }) }));
  await store.pin('preset-gone', project({ hemisynth: Object.assign(C.initial().hemisynth, { references: [ref(big[2])] }) }));
  assert.equal(await store.prune(p, ['preset-1']), 14);
  assert.deepEqual((await store.assetIds()).sort(), [big[0], big[1]].sort());
  assert.ok(!(await store.keys()).includes('preset:preset-gone'), 'a deleted preset loses its pin');
  const key = await store.backup({ version: 1, mode: 'nope' });
  assert.match(key, /^broken:\d+$/);
  assert.deepEqual(await store.read(key), { version: 1, mode: 'nope' });
  store.close();
});

test('store: an account change aborts and refuses the old store', async () => {
  const store = open();
  await store.save(project());
  events.dispatchEvent(new Event('lumivander:storage-context'));
  await assert.rejects(store.save(project()), { message: '账号已切换，请重新打开创作工具' });
  await assert.rejects(store.load(), { message: '账号已切换，请重新打开创作工具' });
});

// A stand-in for the browser's decoding: the PNG header carries the size.
const png = (w, h) => { const b = new Uint8Array(33); b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]); new DataView(b.buffer).setUint32(16, w); new DataView(b.buffer).setUint32(20, h); return new Blob([b], { type: 'image/png' }); };
const decode = async (blob) => { const v = new DataView(await blob.arrayBuffer()); return { full: blob, thumb: blobOf(4), width: v.getUint32(16), height: v.getUint32(20), mime: 'image/png' }; };
const b64 = async (blob) => Buffer.from(await blob.arrayBuffer()).toString('base64');
let fresh = 0;
const imp = (bundle) => M.importBundle(bundle, { asset: decode, uuid: () => uuid(9000 + fresh++) });

test('bundles round-trip with fresh ids through one transaction; a refused one writes nothing', async () => {
  const store = open();
  const ids = {};
  for (const [k, w, h] of [['g', 30, 20], ['u', 8, 8], ['c', 12, 6]]) ids[k] = await store.put(await decode(png(w, h)));
  const p = project({ mode: 'poster', jobs: [job()] });
  p.poster.categories.commission = Object.assign(C.emptyCategory(), { images: [ref(ids.g, 30, 20)], pages: [[ids.g]], uploads: { logo: ref(ids.u, 8, 8) } });
  p.kao.capture = Object.assign(ref(ids.c, 12, 6), { target: { docId: 3, docName: 'x.psd', selection: { left: 0, top: 0, width: 12, height: 6 } } });
  const bundle = await M.exportBundle(p, store);
  assert.equal(bundle.format, 'lumivander-creative');
  assert.deepEqual(bundle.state.jobs, []);
  assert.equal(bundle.state.kao.capture.target, null);
  const parsed = JSON.parse(JSON.stringify(bundle));
  parsed.assets = await Promise.all(parsed.assets.map(async (a) => Object.assign(a, { base64: await b64(await (await store.asset(a.id)).full) })));
  const back = await imp(parsed);
  const newG = back.state.poster.categories.commission.images[0].id;
  assert.ok(!Object.values(ids).includes(newG), 'fresh ids');
  assert.deepEqual(back.state.poster.categories.commission.pages, [[newG]], 'pages follow the rewritten ids');
  await store.bundle(back.state, back.assets);
  const loaded = await store.load();
  assert.equal(loaded.poster.categories.commission.uploads.logo.id, back.state.poster.categories.commission.uploads.logo.id);
  assert.equal((await store.asset(newG)).width, 30);

  const before = (await store.assetIds()).length;
  const good = parsed;
  const cases = [
    [Object.assign({}, good, { format: 'x' }), '便携创作包格式无效'],
    [Object.assign({}, good, { assets: Array.from({ length: 81 }, () => good.assets[0]) }), '便携创作包格式无效'],
    [Object.assign({}, good, { assets: good.assets.slice(1) }), '便携包缺少素材 ' + good.assets[0].id],
    [Object.assign({}, good, { assets: good.assets.map((a, i) => (i ? a : Object.assign({}, a, { base64: '***' }))) }), '便携包图片编号或编码无效'],
    [Object.assign({}, good, { assets: good.assets.map((a, i) => (i ? a : Object.assign({}, a, { id: '__proto__' }))) }), '便携包图片编号或编码无效'],
    [Object.assign({}, good, { assets: good.assets.map((a, i) => (i ? a : Object.assign({}, a, { base64: 'A' }))) }), '便携包图片编码无效'],
    [Object.assign({}, good, { state: Object.assign({}, good.state, { kao: Object.assign({}, good.state.kao, { capture: Object.assign({}, good.state.kao.capture, { width: 99 }) }) }) }), '素材尺寸与导入图片不一致'],
  ];
  for (const [b, message] of cases) await assert.rejects(imp(b), { message }, message);
  assert.equal((await store.assetIds()).length, before, 'nothing written');

  await assert.rejects(M.readBundleFile({ size: 145 * MiB + 1, text: async () => '{}' }), { message: '导入文件过大' });
  const missing = plain(p);
  missing.scene.references = [ref('lost')];
  await assert.rejects(M.exportBundle(missing, store), { message: '素材 lost 已丢失，无法导出完整包' });
  assert.equal(M.fileName('a<b>:"/\\|?*c'), 'a_b________c.json');
  assert.equal(M.fileName('  '), 'creative-pack.json');
  store.close();
});

test('bundle export stops at 96 MiB of images', async () => {
  const store = open();
  const a = await store.put(assetOf(sized(32 * MiB - 1)));
  const b = await store.put(assetOf(sized(32 * MiB - 1)));
  const c = await store.put(assetOf(sized(32 * MiB - 1)));
  const d = await store.put(assetOf(sized(10)));
  const p = project();
  p.scene.references = [a, b, c, d].map((id) => ref(id));
  await assert.rejects(M.exportBundle(p, store), { message: '便携包图片总量超过 96 MB' });
  store.close();
});

const CP = require('../../ui-pure/creative/creative-presets.js');

test('preset packages: images travel along, are stored before any preset, and a mismatched attachment writes nothing', async () => {
  const store = open();
  const img = await store.put(await decode(png(16, 9)));
  const content = project({ mode: 'hemisynth' });
  content.hemisynth.references = [ref(img, 16, 9)];
  const plainPreset = { id: 'k1', kind: 'kao', title: '特效', content: JSON.stringify(C.portable(project({ mode: 'kao' }))) };
  const items = [{ id: 'h1', kind: 'hemisynth', title: '半合成', content: JSON.stringify(C.portable(content)) }, plainPreset, { id: 'p', kind: 'prompt', title: '普通', content: 'x' }];
  const text = await CP.exportPackage(JSON.stringify({ format: 'lumivander-presets', version: 2, items }), { store });
  const pkg = JSON.parse(text);
  assert.deepEqual(pkg.creativeBundles.map((b) => b.presetId), ['h1', 'k1']);
  assert.equal(pkg.creativeBundles[0].bundle.assets.length, 1);

  const target = open();
  const written = [];
  const have = new Set(['k1']);
  const presetsLayer = {
    presetById: (id) => (have.has(id) ? { id } : null),
    importPresets: async (list) => {
      // The images of every written preset must already be in the creative store.
      for (const i of list) if (i.kind === 'hemisynth') for (const r of JSON.parse(i.content).hemisynth.references) assert.ok(await target.asset(r.id), 'image stored before the preset');
      for (const i of list) if (!have.has(i.id)) { written.push(i); have.add(i.id); }
      return { added: written.length, skipped: list.length - written.length };
    },
  };
  const opts = { store: target, presets: presetsLayer, media: { asset: decode, uuid: () => uuid(7000 + fresh++) } };
  const refused = [
    [Object.assign({}, pkg, { creativeBundles: [Object.assign({}, pkg.creativeBundles[0], { bundle: Object.assign({}, pkg.creativeBundles[0].bundle, { state: Object.assign({}, pkg.creativeBundles[0].bundle.state, { settings: Object.assign({}, pkg.creativeBundles[0].bundle.state.settings, { name: '别的' }) }) }) })] }), '创作附件与预设配置不一致'],
    [Object.assign({}, pkg, { creativeBundles: [pkg.creativeBundles[0], pkg.creativeBundles[0]] }), '创作预设附件重复或无效'],
    [Object.assign({}, pkg, { creativeBundles: [Object.assign({}, pkg.creativeBundles[0], { presetId: 'p' })] }), '创作附件找不到对应预设'],
    [Object.assign({}, pkg, { creativeBundles: [] }), '创作预设缺少图片附件，请从原设备导出完整预设包'],
    [Object.assign({}, pkg, { creativeBundles: {} }), '创作预设附件格式无效'],
    [Object.assign({}, pkg, { format: 'x' }), '预设包格式无效'],
  ];
  for (const [p, message] of refused) await assert.rejects(CP.importPackage(p, opts), { message }, message);
  assert.deepEqual(await target.assetIds(), [], 'nothing written by a refused package');
  assert.equal(written.length, 0);

  await CP.importPackage(pkg, opts);
  assert.deepEqual(written.map((i) => i.id), ['h1', 'p'], 'a preset already present is not written');
  const newId = JSON.parse(written[0].content).hemisynth.references[0].id;
  assert.notEqual(newId, img);
  assert.deepEqual(await target.assetIds(), [newId], 'only the new preset\'s images are stored');
  assert.deepEqual(await target.read('preset:h1'), [newId], 'the written preset pins its images');
  store.close();
  target.close();
});

test('media: only PNG, JPEG and WebP are taken, and nothing over 512 MiB is even decoded', async () => {
  const head = png(4, 4);
  const huge = new Blob([await head.arrayBuffer()], { type: 'image/png' });
  Object.defineProperty(huge, 'size', { value: 600 * MiB });
  await assert.rejects(M.asset(huge), { message: '图片超过 512 MB，太大了' });
  await assert.rejects(M.asset(new Blob(['GIF89a'])), { message: '仅支持 PNG、JPEG、WebP 图片' });
  await assert.rejects(M.asset(null), { message: '仅支持 PNG、JPEG、WebP 图片' });
});

test('a preset package without creative presets is exported as it came', async () => {
  const text = JSON.stringify({ format: 'lumivander-presets', version: 2, items: [{ id: 'p', kind: 'prompt', title: 'x', content: 'y' }] });
  assert.equal(await CP.exportPackage(text, { store: { asset: () => assert.fail('the creative store is not read') } }), text);
});
