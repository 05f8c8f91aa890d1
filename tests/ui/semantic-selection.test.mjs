// Semantic selection against the engine double over a real socket: the part table, the margin
// geometry, the session table, and the suggest and apply steps with their refusals. The
// Photoshop capture and the preview dialog are the host's; here they are plain functions.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { startEngineDouble, routeFetch } from './lib/engine-double.mjs';
import { pluginPng } from './lib/png.mjs';

const require = createRequire(import.meta.url);
const Core = require('../../ui-pure/color/semantic-selection.js');
const realFetch = globalThis.fetch;
const SAM3 = { 'sam3-lite': { kind: 'sam3', state: 'ok', tier: 1 }, 'sam3-large': { kind: 'sam3', state: 'ok', tier: 3 }, 'sam3-off': { kind: 'sam3', state: 'ok', tier: 9, enabled: false } };
const CAP = { docId: 101, docName: 'photo.psd', width: 1536, height: 1024, docWidth: 3000, docHeight: 2000, mime: 'image/png', capturedAt: '2026-01-01T00:00:00Z' };
let engine;
let capPng;

before(async () => {
  engine = await startEngineDouble({ models: SAM3 });
  globalThis.fetch = routeFetch(realFetch, 37894, engine.port);
  capPng = pluginPng(CAP.width, CAP.height, { px: () => [10, 20, 30] }).toString('base64');
  await realFetch('http://127.0.0.1:' + engine.port + '/health').then((r) => r.json());
});
after(async () => { globalThis.fetch = realFetch; await engine.stop(); });
beforeEach(() => engine.setBehaviour({ models: SAM3 }));

function service(over = {}) {
  const calls = { capture: [], apply: [], confirm: [] };
  let clock = 1_000_000;
  let ns = 'acct-a';
  let seq = 0;
  const host = Object.assign({
    capture: async (p) => { calls.capture.push(p); return Object.assign({}, CAP, { imageBase64: capPng }); },
    applyRect: async (p) => { calls.apply.push(p); return { applied: true, docId: p.docId }; },
    namespace: () => ns,
    ensureEngine: async () => {},
    confirmCandidate: async (o) => { calls.confirm.push(o); return { candidateId: o.session.candidates[0].candidateId, marginPercent: o.marginPercent }; },
    randomId: () => 'req' + (++seq),
    now: () => clock,
  }, over);
  const svc = Core.createService(host);
  return { svc, calls, tick: (ms) => { clock += ms; }, setNs: (v) => { ns = v; } };
}
const sam3 = (spec) => engine.setBehaviour({ models: SAM3, sam3: spec });
const inst = (bbox, score = 0.9, pixels = 1000) => ({ bbox, score, pixels });

test('words resolve to table parts, free English names or a refusal naming the eleven words', () => {
  const rows = [
    ['shirt', 'upper', 'upper clothing'], ['上衣', 'upper', 'upper clothing'], ['脸', 'face', 'face'],
    ['  Phone   Case ', 'phone case', 'phone case'], ['hands', 'hand', 'hand'], ['整个人', 'person', 'person'],
  ];
  for (const [word, key, query] of rows) {
    const p = Core.partOf(word);
    assert.equal(p.key, key, word);
    assert.equal(p.query, query, word);
  }
  assert.equal(Core.partOf('Phone  Case').margin, 10);
  for (const word of ['手机', '', '9lives', 'a'.repeat(49)]) {
    assert.throws(() => Core.partOf(word), (e) => e.code === 'SEMANTIC_PART_UNSUPPORTED'
      && e.message === '中文只认这几个词：人物、服装、上衣、裤子、连衣裙、脸、头发、手、手臂、腿、鞋；别的东西请直接写英文名（例如 phone、bag、cable），本机 SAM 3 只认英文', word);
  }
});

test('the margin grows each side by its share, stops at the canvas edge and refuses outside 0..50', () => {
  const r = { left: 100, top: 50, right: 300, bottom: 150 };
  const cases = [
    [0, [100, 50, 300, 150]], [10, [80, 40, 320, 160]], [50, [0, 0, 400, 200]],
  ];
  for (const [pct, [l, t, rr, b]] of cases) assert.deepEqual(Core.expand(r, pct, 1000, 1000), { left: l, top: t, right: rr, bottom: b, width: rr - l, height: b - t }, 'pct ' + pct);
  // A box touching the canvas edge is cut there.
  assert.deepEqual(Core.expand({ left: 0, top: 1900, right: 500, bottom: 2000 }, 10, 3000, 2000), { left: 0, top: 1890, right: 550, bottom: 2000, width: 550, height: 110 });
  for (const bad of [-1, 50.5, NaN, 'x']) assert.throws(() => Core.expand(r, bad, 1000, 1000), (e) => e.code === 'SEMANTIC_MARGIN_INVALID' && e.message === '边界余量必须在每边 0–50% 之间');
});

test('suggest captures at 1536, asks the best enabled SAM 3 model and maps boxes outward to document pixels', async () => {
  sam3({ instances: [inst([10.2, 20.7, 100.1, 200.5], 0.9), inst([0, 0, 50, 50], 0.44), inst([500, 500, 600, 600], 0.45)] });
  const { svc, calls } = service();
  const before = engine.records().length;
  const r = await svc.suggest({ part: 'shirt', docId: 101 });
  assert.equal(calls.capture.length, 1);
  assert.deepEqual(calls.capture[0], { docId: 101, maxEdge: 1536, expiresAt: 1_000_000 + 120000 });
  const work = engine.records().slice(before).filter((x) => x.event === 'work');
  assert.equal(work.length, 1);
  assert.equal(work[0].route, '/sam3');
  assert.equal(work[0].query, 'model=sam3-large');
  assert.equal(work[0].contentType, 'image/png');
  assert.equal(work[0].bytes, Buffer.from(capPng, 'base64').length);
  assert.deepEqual(JSON.parse(work[0].params), { text: 'upper clothing', threshold: 0.45, maxInstances: 20, edge: 'sharp', refine: false });
  assert.equal(r.status, 'requires_user_confirmation');
  assert.equal(r.candidates.length, 2, 'the 0.44 hit is dropped, 0.45 kept');
  const [a, b] = r.candidates;
  assert.equal(a.candidateId, 'req1:0');
  assert.equal(a.label, '上衣 1');
  assert.deepEqual(a.rect, { left: Math.floor(10.2 * 3000 / 1536), top: Math.floor(20.7 * 2000 / 1024), right: Math.ceil(100.1 * 3000 / 1536), bottom: Math.ceil(200.5 * 2000 / 1024), width: Math.ceil(100.1 * 3000 / 1536) - Math.floor(10.2 * 3000 / 1536), height: Math.ceil(200.5 * 2000 / 1024) - Math.floor(20.7 * 2000 / 1024) });
  assert.equal(b.label, '上衣 2');
  assert.equal(a.marginPercent, 10);
  assert.deepEqual(a.source, { type: 'semantic-instance-mask', model: 'sam3-large', query: 'upper clothing', capturedAt: CAP.capturedAt, engineVersion: '2.1.0-multi' });
  assert.deepEqual(r.document, { docId: 101, docName: 'photo.psd', width: 3000, height: 2000 });
  assert.ok(r.notice.startsWith('候选框 rect 是原图像素坐标。'));
  assert.ok(!r.notice.includes('本次仅显示前20个候选'));
});

test('suggest refuses what it cannot trust, each with its code and the text the user reads', async () => {
  const many = Array.from({ length: 21 }, () => inst([0, 0, 10, 10]));
  const rows = [
    ['21 instances', { models: SAM3, sam3: { instances: many } }, 'SEMANTIC_RESULT_INVALID', '分割结果和本次画布尺寸不一致，未创建选区'],
    ['another size', { models: SAM3, sam3: { size: [1536, 1023] } }, 'SEMANTIC_RESULT_INVALID', '分割结果和本次画布尺寸不一致，未创建选区'],
    ['a box past the capture', { models: SAM3, sam3: { instances: [inst([0, 0, 1537, 10])] } }, 'SEMANTIC_RESULT_INVALID', '分割引擎返回的部位边界无效，请重新识别'],
    ['an empty box', { models: SAM3, sam3: { instances: [inst([5, 5, 5, 10])] } }, 'SEMANTIC_RESULT_INVALID', '分割引擎返回的部位边界无效，请重新识别'],
    ['no usable model', { models: { 'sam3-x': { kind: 'sam3', state: 'missing', tier: 2 }, seg: { kind: 'segment', state: 'ok', tier: 3 } } }, 'SEMANTIC_MODEL_MISSING', '需要安装可区分人物和部位实例的 SAM 3 模型；当前人体解析结果不能可靠区分多人'],
    ['health not ok', { models: SAM3, health: { ok: false } }, 'SEMANTIC_ENGINE_UNAVAILABLE', '语义识别引擎不可用，请先在设置中启动本地能力'],
    ['a body not JSON', { models: SAM3, sam3: { notJson: true } }, 'SEMANTIC_ENGINE_FAILED', '语义识别引擎返回了无法解析的数据'],
    ['the engine says no', { models: SAM3, sam3: { ok: false, error: '显存不足' } }, 'SEMANTIC_ENGINE_FAILED', '显存不足'],
    ['nothing found', { models: SAM3, sam3: { instances: [inst([0, 0, 10, 10], 0.2)] } }, 'SEMANTIC_NO_CANDIDATES', '这张画面未识别到可信的上衣。没有自动猜测选区，请手动框选或换个部位重试'],
  ];
  for (const [name, behaviour, code, message] of rows) {
    engine.setBehaviour(behaviour);
    const { svc } = service();
    await assert.rejects(svc.suggest({ part: '上衣', docId: 101 }), (e) => { assert.equal(e.code, code, name); assert.equal(e.message, message, name); return true; });
    assert.equal(svc.sessions().length, 0, name + ' keeps no session');
  }
  sam3({ instances: [inst([0, 0, 10, 10], 0.2)] });
  await assert.rejects(service().svc.suggest({ part: 'Phone  Case', docId: 101 }), { code: 'SEMANTIC_NO_CANDIDATES', message: '这张画面没找到可信的「Phone Case」。没有自动猜测选区：可以换个英文说法再找，或用看图工具自己量坐标，或请用户手动框选' });
  const bad = service({ capture: async () => Object.assign({}, CAP, { width: 2048, imageBase64: capPng }) });
  await assert.rejects(bad.svc.suggest({ part: 'face', docId: 101 }), { code: 'SEMANTIC_CAPTURE_INVALID', message: '没有拿到完整且尺寸明确的 Photoshop 画布' });
  const down = Core.createService(Object.assign({}, { capture: async () => CAP, namespace: () => 'a', getEngineBase: () => 'http://127.0.0.1:9' }));
  await assert.rejects(down.suggest({ part: 'face', docId: 101 }), (e) => e.code === 'SEMANTIC_ENGINE_FAILED' && e.message.startsWith('无法连接本地语义引擎：'));
});

test('an account switch while the engine works fails the suggestion at once', async () => {
  sam3({ delay: 5 });
  const s = service();
  const sent = engine.count('work');
  const p = s.svc.suggest({ part: 'face', docId: 101 });
  while (engine.count('work') === sent) await new Promise((r) => setTimeout(r, 20));
  s.setNs('acct-b');
  s.svc.clear();
  await assert.rejects(p, { code: 'SEMANTIC_CONTEXT_CHANGED', message: '账号或工作上下文已经切换，请重新识别' });
  const ctl = new AbortController();
  ctl.abort();
  await assert.rejects(service().svc.suggest({ part: 'face', docId: 101, signal: ctl.signal }), { code: 'SEMANTIC_CANCELLED', message: '已停止本次识别' });
});

test('apply always asks the user, cuts at the edge, checks Photoshop and uses the session up', async () => {
  sam3({ instances: [inst([0, 800, 200, 1024]), inst([700, 100, 900, 400])] });
  const s = service();
  const r = await s.svc.suggest({ part: 'shirt', docId: 101 });
  await assert.rejects(s.svc.apply({ candidateId: r.candidates[0].candidateId }), { code: 'SEMANTIC_CONFIRM_REQUIRED', message: '建立选区前需要打开本机预览并由你确认' });
  const done = await s.svc.apply({ candidateId: r.candidates[0].candidateId, confirm: true });
  assert.equal(s.calls.confirm.length, 1, 'confirm true from the caller still opens the preview');
  assert.equal(s.calls.confirm[0].requestedId, r.candidates[0].candidateId);
  const sent = s.calls.apply[0];
  const box = r.candidates[0].rect;
  assert.deepEqual(sent.rect, Core.expand(box, 10, 3000, 2000));
  assert.equal(sent.rect.bottom, 2000, 'cut at the canvas edge');
  assert.equal(sent.confirmed, true);
  assert.equal(sent.docId, 101);
  assert.equal(sent.expiresAt, r.expiresAt);
  assert.equal(done.ok, true);
  assert.equal(done.marginPercent, 10);
  assert.equal(done.part, 'upper');
  await assert.rejects(s.svc.apply({ candidateId: r.candidates[1].candidateId, confirm: true }), { code: 'SEMANTIC_SELECTION_EXPIRED', message: '候选不属于当前有效识别，请重新识别' });

  const r2 = await s.svc.suggest({ part: 'shirt', docId: 101 });
  const cancelled = Core.createService({ capture: async () => Object.assign({}, CAP, { imageBase64: capPng }), namespace: () => 'a', confirmCandidate: async () => null });
  const r3 = await cancelled.suggest({ part: 'face', docId: 101 });
  assert.deepEqual(await cancelled.apply({ candidateId: r3.candidates[0].candidateId, confirm: true }), { ok: false, cancelled: true });
  const refused = service({ applyRect: async () => ({ applied: false, docId: 101 }) });
  const r4 = await refused.svc.suggest({ part: 'face', docId: 101 });
  await assert.rejects(refused.svc.apply({ candidateId: r4.candidates[0].candidateId, confirm: true }), { code: 'SEMANTIC_APPLY_FAILED', message: 'Photoshop 没有确认选区已经建立' });
  const other = service({ applyRect: async () => ({ applied: true, docId: 102 }) });
  const r5 = await other.svc.suggest({ part: 'face', docId: 101 });
  await assert.rejects(other.svc.apply({ candidateId: r5.candidates[0].candidateId, confirm: true }), { code: 'SEMANTIC_APPLY_FAILED' });
  void r2;
});

test('sessions: a 9th drops the oldest, ten minutes end one, an account switch ends all', async () => {
  sam3({});
  const s = service();
  const results = [];
  for (let i = 0; i < 9; i++) results.push(await s.svc.suggest({ part: 'face', docId: 101 }));
  assert.equal(s.svc.sessions().length, 8);
  await assert.rejects(s.svc.apply({ candidateId: results[0].candidates[0].candidateId, confirm: true }), { code: 'SEMANTIC_SELECTION_EXPIRED', message: '候选不属于当前有效识别，请重新识别' });
  assert.equal((await s.svc.apply({ candidateId: results[1].candidates[0].candidateId, confirm: true })).ok, true);
  s.tick(600000);
  assert.equal(s.svc.sessions().length, 0);
  await assert.rejects(s.svc.apply({ candidateId: results[8].candidates[0].candidateId, confirm: true }), { code: 'SEMANTIC_SELECTION_EXPIRED' });
  const fresh = await s.svc.suggest({ part: 'face', docId: 101 });
  // The preview open while the account changes: its answer must not reach the old session.
  const late = service({ confirmCandidate: async (o) => { late.svc.clear(); return { candidateId: o.session.candidates[0].candidateId }; } });
  const lr = await late.svc.suggest({ part: 'face', docId: 101 });
  await assert.rejects(late.svc.apply({ candidateId: lr.candidates[0].candidateId, confirm: true }), { code: 'SEMANTIC_CONTEXT_CHANGED' });
  assert.equal(late.calls.apply.length, 0);
  void fresh;
});
