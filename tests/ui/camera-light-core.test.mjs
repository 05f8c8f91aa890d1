// The camera and light model and its per-account store: normalisation limits, colour
// temperature, the prompt vocabulary, the analysis answers, the opaque box, the resumable
// split runner against a scripted host, and the store's asset budget on a fake IndexedDB.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { IDBFactory } from 'fake-indexeddb';

const require = createRequire(import.meta.url);
const events = new EventTarget();
Object.assign(globalThis, { addEventListener: events.addEventListener.bind(events), removeEventListener: events.removeEventListener.bind(events), dispatchEvent: events.dispatchEvent.bind(events) });
const C = require('../../ui-pure/creative/camera-light-core.js');
const S = require('../../ui-pure/creative/camera-light-store.js');

const failsWith = (message, code) => (e) => e.message === message && (!code || e.code === code);

test('configuration limits: lights, attachment rounding after clamping, batch and fallbacks', () => {
  const c = C.config({ lights: Array.from({ length: 20 }, (_, i) => ({ name: 'L' + i })), batch: 0, mode: 'nope', size: '8K', channel: 'momo', name: '' });
  assert.equal(c.lights.length, 16);
  assert.equal(c.lights[15].name, 'L15');
  assert.deepEqual([c.batch, c.mode, c.size, c.channel, c.name, c.aspect], [1, 'camera', '2K', '', '相机与灯光', 'Auto']);
  for (const [input, want] of [[8.6, 8], [-3, 0], [2.4, 2], ['x', 3], [null, 3]]) assert.equal(C.light({ attachment: input }, 0).attachment, want, String(input));
  const l = C.light({ az: 400, el: -100, distance: Infinity, color: 'red', colorMode: 'x', enabled: 0 }, 2);
  assert.deepEqual([l.az, l.el, l.distance, l.color, l.colorMode, l.enabled, l.name], [360, -90, 2, '#fff0dd', 'kelvin', true, '灯光 3']);
  assert.equal(C.config({ camera: { az: 350 } }).camera.az, 315);
});

test('colour temperature', () => {
  for (const [k, want] of [[2000, '#ff890e'], [5600, '#ffefe1'], [6600, '#ffffff'], [10000, '#cadaff'], [1900, '#ff890e']]) assert.equal(C.kelvin(k), want, k + ' K');
  assert.equal(C.color({ colorMode: 'color', color: '#FFA85B', kelvin: 2000 }), '#ffa85b');
  assert.equal(C.color({ colorMode: 'kelvin', color: '#FFA85B', kelvin: 2000 }), '#ff890e');
});

test('camera prompt vocabulary takes the nearest row and the earlier one on a tie', () => {
  const words = (camera) => C.prompt({ mode: 'camera', camera }).split('. Camera')[0];
  for (const [camera, want] of [
    [{ az: 20 }, '<sks> front view eye-level shot medium close-up shot'],
    [{ az: 22.5 }, '<sks> front view eye-level shot medium close-up shot'],
    [{ el: -45 }, '<sks> front view extreme low-angle shot medium close-up shot'],
    [{ distance: 2.5 }, '<sks> front view eye-level shot full shot shot'],
    [{ az: 300, el: 80, distance: 0.7 }, '<sks> three-quarter front-left view top-down view extreme close-up shot'],
  ]) assert.equal(words(camera), want, JSON.stringify(camera));
  const p = C.prompt({});
  assert.ok(p.startsWith('<sks> front view eye-level shot medium close-up shot. Camera azimuth 0 degrees, elevation 0 degrees. Strictly preserve'), p);
  assert.ok(C.prompt({ camera: { az: 22.5 } }).includes('Camera azimuth 22.5 degrees'));
});

test('lighting prompt numbers the enabled lights only and needs one', () => {
  const p = C.prompt({ mode: 'light3d', lights: [{ name: 'a', role: '主光' }, { name: 'b', enabled: false }, { name: 'c', role: '辅光', attachment: 0, colorMode: 'color', color: '#00FF00' }] });
  const records = p.split('Lights: ')[1].split('; ').map((r) => JSON.parse(r));
  assert.deepEqual(records.map((r) => [r.index, r.role, r.modifier]), [[1, '主光', '方形柔光箱'], [2, '辅光', '深抛']]);
  assert.deepEqual(Object.keys(records[1]), ['index', 'role', 'type', 'modifier', 'color', 'intensity', 'azimuth', 'elevation', 'distance']);
  assert.equal(records[1].color, '#00ff00');
  const flat = JSON.parse(C.prompt({ mode: 'light2d', lights: [{}] }).split('Lights: ')[1]);
  assert.deepEqual(Object.keys(flat).slice(6), ['normalizedX', 'normalizedY', 'scale', 'rotation']);
  for (const lights of [[], [{ enabled: false }]]) assert.throws(() => C.prompt({ mode: 'light3d', lights }), failsWith('请先添加至少一盏启用的灯光', 'LIGHTING_FAILED'));
});

test('analysis answers: fenced lists parse, wrong counts and prose fail', () => {
  const list = C.sources('```json\n[{"type":"主光","direction":"左前","intensity":"强"},{"type":"x","intensity":"?"}]\n```');
  assert.deepEqual(list.map((s) => [s.type, s.direction, s.intensity, s.enabled]), [['主光', '左前', '强', true], ['辅光', '', '中', true]]);
  assert.equal(C.sources('  [{"type":"填充"}]  ').length, 1);
  for (const [answer, msg] of [
    ['[]', '光源列表须包含 1 至 16 项'],
    [JSON.stringify(Array.from({ length: 17 }, () => ({}))), '光源列表须包含 1 至 16 项'],
    ['{"type":"主光"}', '光源列表须包含 1 至 16 项'],
    ['图中有一盏主光，位于左前方。', '光源分析未返回完整 JSON，请重新分析或手动添加光源'],
    ['```json\n[{"type":"主光"}', '光源分析未返回完整 JSON，请重新分析或手动添加光源'],
    ['[1]', '光源内容无效'],
  ]) assert.throws(() => C.sources(answer), failsWith(msg, 'LIGHTING_FAILED'), answer);
  const sp = C.splitPrompt({ id: 's1', type: '主光', direction: '左前' });
  assert.ok(sp.includes('{"id":"s1","type":"主光","direction":"左前","color":"","area":"","intensity":"中","description":"","enabled":true}'), sp);
  assert.ok(sp.endsWith('Intended blend mode: Screen.'));
});

test('opaque box and fit box', () => {
  const w = 10, h = 8;
  const px = new Uint8ClampedArray(w * h * 4);
  assert.equal(C.opaqueBox(px, w, h), null);
  const area = { left: 100, top: 50, width: 200, height: 200 };
  assert.deepEqual(C.fitBox(area, C.opaqueBox(px, w, h)), { left: 100, top: 50, width: 200, height: 200, right: 300, bottom: 250 });
  px[(2 * w + 3) * 4 + 3] = 1;
  px[(5 * w + 6) * 4 + 3] = 255;
  const box = C.opaqueBox(px, w, h);
  assert.deepEqual(box, { x: 0.3, y: 0.25, w: 0.4, h: 0.5 });
  assert.deepEqual(C.fitBox(area, box), { left: 160, top: 100, width: 80, height: 100, right: 240, bottom: 200 });
});

// A scripted host: generation and placement are counted; each placement may be held open so
// the test can stop or fail it midway.
function splitHost(opts = {}) {
  const log = { generated: [], placed: [], styled: [], saves: 0, cancels: 0, reports: [] };
  const holds = [];
  const host = {
    token: () => 1,
    check: (t) => { if (opts.stale && opts.stale()) throw Object.assign(new Error('账号已切换'), { code: 'LIGHTING_ACCOUNT_CHANGED' }); return t; },
    save: async () => { log.saves++; },
    generate: async (src) => { log.generated.push(src.id); return [{ id: src.id + '-a' }, { id: src.id + '-b' }]; },
    place: (r) => {
      log.placed.push(r.id);
      if (opts.placeFails && opts.placeFails(r)) return Promise.reject(new Error('Photoshop 没有返回新图层编号，请检查原文档，避免重复传回'));
      if (opts.hold && opts.hold(r)) return new Promise((resolve) => holds.push(() => resolve({ docId: 1, layerId: log.placed.length })));
      return Promise.resolve({ docId: 1, layerId: log.placed.length });
    },
    style: async (p) => { log.styled.push(p.layerId); },
    cancel: () => { log.cancels++; },
    report: (e) => log.reports.push(e.message),
    changed: () => {},
  };
  return { host, log, holds };
}
const project = () => ({ sources: [C.source({ id: 's1', type: '主光' }), C.source({ id: 's2', type: '辅光' }), C.source({ id: 'off', enabled: false })], jobs: {} });
const tick = () => new Promise((r) => setImmediate(r));

test('split runner: a stop during placement keeps the results and the next run only places what is missing', async () => {
  const p = project();
  let hold = true;
  const { host, log, holds } = splitHost({ hold: (r) => hold && r.id === 's1-b' });
  const R = C.runner(host);
  const running = R.run(p);
  while (!holds.length) await tick();
  await assert.rejects(R.run(p), failsWith('当前灯光任务尚未完成'));
  R.stop();
  holds[0]();
  await running;
  assert.equal(log.cancels, 1);
  assert.equal(p.jobs.s1.status, 'interrupted');
  assert.equal(p.jobs.s1.error, '已停止，完成的结果已保留');
  assert.equal(p.jobs.s1.results.length, 2);
  assert.equal(p.jobs.s2, undefined, 'the loop ends at the stop');
  assert.ok(!p.jobs.s1.placed['s1-b'].pending, 'a placement that came back during the stop keeps its receipt');
  hold = false;
  await C.runner(host).run(p);
  assert.deepEqual(log.generated, ['s1', 's2'], 'nothing is generated twice');
  assert.deepEqual(log.placed, ['s1-a', 's1-b', 's2-a', 's2-b']);
  assert.deepEqual([p.jobs.s1.status, p.jobs.s2.status, p.jobs.off], ['done', 'done', undefined]);
  assert.equal(log.styled.length, 4);
});

test('split runner: a failed placement stays pending and is never generated again', async () => {
  const p = project();
  let failing = true;
  const { host, log } = splitHost({ placeFails: (r) => failing && r.id === 's1-a' });
  await C.runner(host).run(p);
  assert.equal(p.jobs.s1.status, 'failed');
  assert.equal(p.jobs.s1.placed['s1-a'].pending, true);
  assert.equal(p.jobs.s2.status, 'done', 'one failed source does not stop the others');
  failing = false;
  await C.runner(host).run(p);
  assert.equal(p.jobs.s1.status, 'failed');
  assert.equal(p.jobs.s1.error, '上次传回缺少完整回执，请检查原文档后确认是否重新传回');
  assert.deepEqual(log.placed, ['s1-a', 's2-a', 's2-b'], 'a pending placement is not retried without the user');
  delete p.jobs.s1.placed['s1-a'];
  await C.runner(host).run(p);
  assert.equal(p.jobs.s1.status, 'done');
  assert.deepEqual(log.generated, ['s1', 's2']);
});

test('split runner: an account change propagates instead of marking the job', async () => {
  let stale = false;
  const p = project();
  const { host } = splitHost({ stale: () => stale, placeFails: () => { stale = true; return true; } });
  await assert.rejects(C.runner(host).run(p), (e) => e.code === 'LIGHTING_ACCOUNT_CHANGED');
  assert.notEqual(p.jobs.s1.status, 'failed');
});

const MiB = 1024 * 1024;
function store() { return S.create({ indexedDB: new IDBFactory(), storage: { dbName: (n) => 'test.' + n } }); }

test('store: one asset over 80 MiB or empty is refused; the budget with and without eviction', async () => {
  const st = store();
  for (const bad of [new Blob([new Uint8Array(100 * MiB)]), new Blob([]), 'text']) await assert.rejects(st.put(bad), failsWith('灯光图片大小无效'));
  const big = new Blob([new Uint8Array(80 * MiB)]);
  const ids = [];
  for (let i = 0; i < 6; i++) ids.push(await st.put(big.slice(0)));
  const full = (await st.usage());
  assert.deepEqual(full, { bytes: 480 * MiB, count: 6, limit: 512 * MiB });
  await assert.rejects(st.put(big.slice(0)), failsWith('灯光项目资产已达到 512MB 上限，请删除旧结果后重试', 'LIGHTING_ASSET_BUDGET'));
  // An eviction list that frees too little removes nothing.
  for (const evict of [[], ['unknown-id']]) await assert.rejects(st.put(big.slice(0), { evict }), (e) => e.code === 'LIGHTING_ASSET_BUDGET');
  assert.equal((await st.usage()).count, 6, 'a refused put deletes nothing');
  const id = await st.put(big.slice(0), { evict: [ids[0]] });
  assert.equal(await st.asset(ids[0]), undefined);
  assert.equal((await st.asset(id)).size, 80 * MiB);
  assert.deepEqual(await st.usage(), { bytes: 480 * MiB, count: 6, limit: 512 * MiB });
  const removed = await st.prune([id, ids[1]]);
  assert.equal(removed.length, 4);
  st.close();
});

test('store: the project round trips and an account change fails the old store', async () => {
  const st = store();
  assert.equal(await st.load(), undefined);
  await st.save({ config: C.config({ mode: 'split' }) });
  assert.equal((await st.load()).config.mode, 'split');
  events.dispatchEvent(new Event('lumivander:storage-context'));
  const switched = failsWith('账号已切换，请在当前账号重新打开相机与灯光', 'LIGHTING_ACCOUNT_CHANGED');
  assert.throws(() => st.check(), switched);
  await assert.rejects(st.save({}), switched);
  await assert.rejects(st.put(new Blob([new Uint8Array(4)])), switched);
  const fresh = store();
  await fresh.save({ ok: true });
  assert.deepEqual(await fresh.load(), { ok: true });
  fresh.close();
});

test('hand-drawn templates keep their structure', () => {
  const hand = require('../../ui-pure/creative/light-prompt-2d.js');
  const lines = hand.split('\n');
  assert.ok(lines.every((l) => l.startsWith('// ')), 'every line is a comment-style line');
  assert.equal(lines[0], '// scene_type: Lighting Compositing · Relighting Based on Standard Annotated Fixtures (Invisible Fixtures / No Light Fog / Strong Mask-Constrained Version)');
  const chapters = lines.map((l) => /^\/\/ (\d+)\. /.exec(l)).filter(Boolean).map((m) => Number(m[1]));
  assert.deepEqual(chapters, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
  for (const key of ['additive_lighting_only: true', 'occlusion_mask_priority: mandatory', 'cleanup_priority_over_effect: true']) assert.ok(lines.includes('// ' + key), key);
  for (const a of C.attachments) assert.ok(lines.some((l) => l.startsWith('// ' + a.name + ': ')), a.name);
  const relight = JSON.parse(require('../../ui-pure/creative/light-prompt-relight.js'));
  const keys = Object.keys(relight);
  assert.deepEqual([keys[0], keys[keys.length - 1], keys.length], ['scene_type', 'negative_prompts', 22]);
  assert.deepEqual([relight.lighting_only_pass_strict_rules.length, relight.execution_order.length, relight.negative_prompts.length], [7, 15, 20]);
  assert.deepEqual(Object.keys(relight.fixture_to_cgi_light_mapping), C.attachments.map((a) => a.name));
});
