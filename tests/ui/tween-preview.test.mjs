// The change-strength core against the stdlib engine double on a real loopback socket: both
// answer forms, strength to frame, the first notch and the next, eviction with pins, lossless
// returns, the engine missing, and the once-per-machine purge of old frame files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const T = require('../../ui-pure/records/tween-preview.js');
const here = path.dirname(fileURLToPath(import.meta.url));
let engine, base;

before(async () => {
  engine = spawn('python3', [path.join(here, '..', 'doubles', 'tween_engine_double.py'), '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  base = await new Promise((resolve, reject) => {
    engine.on('exit', (c) => reject(new Error('engine double ended: ' + c)));
    engine.stdout.on('data', (b) => { const m = /TWEEN_DOUBLE (\d+)/.exec(String(b)); if (m) resolve('http://127.0.0.1:' + m[1]); });
  });
});
after(() => { if (engine) engine.kill(); });
const mode = (q) => fetch(base + '/_mode?' + new URLSearchParams(q)).then((r) => r.json());
const requests = () => fetch(base + '/_requests').then((r) => r.json());
const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const frameText = (bytes) => Buffer.from(bytes).subarray(8).toString() || Buffer.from(bytes).subarray(4).toString();

// An image store holding the given ids; every image is a few PNG-signed bytes.
function store(ids) {
  const held = new Set(ids);
  return { has: (id) => held.has(id), fullBytes: async (id) => new Uint8Array([...PNG, ...Buffer.from(String(id))]).buffer, drop: (id) => held.delete(id) };
}
function task(id, n, { source = 'src-' + id } = {}) {
  return { id, taskId: 'T' + id, sourceImgId: source, shots: Array.from({ length: n }, (_, i) => ({ imgId: id + '-img' + i, done: true })) };
}
function tween(over = {}) {
  const reports = [], toasts = [];
  let t = 0;
  const core = T.create({
    engineBase: base, now: () => t, engineTier: async () => 1, objectUrl: (b) => 'blob:' + frameText(b), revokeUrl: () => {},
    report: (code, o) => reports.push({ code, ...o }), toast: (text, kind) => toasts.push({ text, kind }), ...over,
  });
  return { core, reports, toasts, advance: (ms) => { t += ms; } };
}

test('the engine address follows the page, then the global, then the engine port', () => {
  assert.equal(T.engineBaseFrom('?tween-port=41000&x=1', 5), 'http://127.0.0.1:41000');
  assert.equal(T.engineBaseFrom('?tween-port=abc', 42001), 'http://127.0.0.1:42001');
  assert.equal(T.engineBaseFrom('', undefined), 'http://127.0.0.1:37894');
});

test('strength maps to the nearest of the frames, clamped', () => {
  for (const [s, count, i] of [[1, 17, 16], [0.9375, 17, 15], [0.5, 17, 8], [0, 17, 0], [-1, 17, 0], [2, 17, 16], [0.5, 4, 2], [0.5, 0, -1], ['x', 17, 0]])
    assert.equal(T.frameIndex(s, count), i, `${s} of ${count}`);
});

test('both answer forms give the same frames; a cut answer names its frame', () => {
  const head = Buffer.from(JSON.stringify({ ok: true, mime: 'image/png', steps: 2 }));
  const rec = (i, b) => Buffer.concat([Buffer.from([0, 0, 0, i, 0, 0, 0, b.length]), b]);
  const bin = Buffer.concat([Buffer.from([0, 0, 0, head.length]), head, rec(0, Buffer.from('aa')), rec(1, Buffer.from('bbb')), rec(2, Buffer.from('c'))]);
  const a = T.parseAnswer(bin, 'application/octet-stream');
  const nd = [head.toString(), '', JSON.stringify({ i: 0, b64: 'YWE=' }), JSON.stringify({ i: 1, raw: 'YmJi' }), JSON.stringify({ i: 2, b64: 'Yw==' }), ''].join('\n');
  const b = T.parseAnswer(Buffer.from(nd), 'application/x-ndjson');
  for (const r of [a, b]) assert.deepEqual(r.frames.map((f) => [f.i, Buffer.from(f.bytes).toString()]), [[0, 'aa'], [1, 'bbb'], [2, 'c']]);
  assert.equal(a.head.steps, 2);
  // Fewer than 8 trailing bytes are no frame; a length past the end is an error.
  assert.equal(T.parseAnswer(Buffer.concat([bin, Buffer.from([1, 2, 3])]), 'application/octet-stream').frames.length, 3);
  assert.throws(() => T.parseAnswer(bin.subarray(0, bin.length - 1), 'application/octet-stream'), { message: '引擎回的数据不完整（第 2 帧缺了一截）' });
  assert.throws(() => T.parseAnswer(Buffer.from(JSON.stringify({ ok: false, error: '显存不够' })), 'application/json'), { message: '显存不够' });
});

test('the first notch computes at 100 %, one notch down shows the 93.75 % frame, the ends stop', async () => {
  await mode({ answer: 'bin', only: 'png' });
  const { core } = tween({ images: store(['src-a', 'a-img0']) });
  const t = task('a', 1), shot = t.shots[0];
  const painted = [];
  const paint = { busy: (on) => painted.push(on ? 'busy' : 'idle'), show: (f, s) => painted.push(f.url + '@' + s) };
  assert.equal(core.currentStrength(t, shot), 1);
  assert.equal(core.currentFrameUrl(t, shot), null);
  const first = await core.strengthWheel(t, shot, 100, paint);
  assert.deepEqual(first, { state: 'shown', strength: 1 });
  assert.deepEqual(painted, ['busy', 'idle', 'blob:frame-16@1']);
  assert.deepEqual(await core.strengthWheel(t, shot, -100, paint), { state: 'same', strength: 1 });
  assert.deepEqual(await core.strengthWheel(t, shot, 100, paint), { state: 'shown', strength: 0.9375 });
  assert.equal(core.currentFrameUrl(t, shot), 'blob:frame-15');
  const reqs = await requests();
  const last = reqs[reqs.length - 1];
  assert.equal(last.path, '/tween?steps=16&bin=1');
  assert.equal(last.headLen, 8 + 'src-a'.length);
  assert.equal(last.bodyLen, 16 + 'src-a'.length + 'a-img0'.length);
  assert.equal((await requests()).length, reqs.length, 'a notch on a ready set asked the engine');
});

test('the NDJSON form and the cloud route work the same way', async () => {
  await mode({ answer: 'ndjson' });
  const { core } = tween({ images: store(['src-n', 'n-img0']), cloud: () => true });
  const t = task('n', 1);
  assert.equal((await core.strengthWheel(t, t.shots[0], 1)).state, 'shown');
  const reqs = await requests();
  assert.equal(reqs[reqs.length - 1].path, '/tween?steps=16&fmt=jpg&bin=1');
  await mode({ answer: 'bin' });
});

test('a 13th adjusted image releases the first set, which comes back at its old strength; pins and the box keep theirs', async () => {
  const ids = [];
  const tasks = Array.from({ length: 14 }, (_, i) => task('e' + i, 1));
  for (const t of tasks) ids.push(t.sourceImgId, t.shots[0].imgId);
  let boxKey = '';
  const { core } = tween({ images: store(ids), boxKey: () => boxKey });
  const [t0] = tasks;
  await core.strengthWheel(t0, t0.shots[0], 1);
  await core.strengthWheel(t0, t0.shots[0], 1);
  assert.equal(core.currentStrength(t0, t0.shots[0]), 0.9375);
  for (const t of tasks.slice(1, 12)) await core.strengthWheel(t, t.shots[0], 1);
  assert.equal(core._held().length, 12);
  await core.strengthWheel(tasks[12], tasks[12].shots[0], 1);
  assert.equal(core._held().length, 12);
  assert.ok(!core.isReady(t0, t0.shots[0]), 'the least recently used set was kept');
  assert.equal(core.currentStrength(t0, t0.shots[0]), 0.9375, 'the strength went with the frames');
  assert.deepEqual(await core.strengthWheel(t0, t0.shots[0], 1), { state: 'shown', strength: 0.9375 });
  assert.ok(!core.isReady(tasks[1], tasks[1].shots[0]), 'coming back made room by the next oldest');
  // The set in the box is protected and does not count against the twelve.
  boxKey = core.keyOf(tasks[2], tasks[2].shots[0]);
  await core.strengthWheel(tasks[13], tasks[13].shots[0], 1);
  assert.ok(core.isReady(tasks[2], tasks[2].shots[0]), 'the set shown in the box was evicted');
  assert.ok(core.isReady(tasks[3], tasks[3].shots[0]), 'the set in the box counted against the twelve');
  assert.equal(core._held().length, 13);
});

test('a return at 50 % sends that frame losslessly; at 100 % or never adjusted the full image goes', async () => {
  await mode({ answer: 'bin', only: 'png' });
  const { core } = tween({ images: store(['src-r', 'r-img0', 'r-img1']) });
  const t = task('r', 2), shot = t.shots[0];
  assert.equal(await core.frameBytesFor(t, 'r-img1'), null, 'never adjusted');
  assert.equal(await core.frameBytesFor(t, 'nobody'), null);
  await core.strengthWheel(t, shot, 1);
  assert.equal(await core.frameBytesFor(t, 'r-img0'), null, 'at 100 %');
  for (let i = 0; i < 8; i++) await core.strengthWheel(t, shot, 1);
  assert.equal(core.currentStrength(t, shot), 0.5);
  assert.equal(frameText(await core.frameBytesFor(t, 'r-img0')), 'frame-8');
});

test('compressed preview frames are asked again losslessly; a non-PNG or missing frame stops the apply', async () => {
  await mode({ answer: 'bin', only: 'png' });
  const applied = [];
  const { core, reports, toasts } = tween({ images: store(['src-l', 'l-img0']), cloud: () => true, applyHost: async (tk, i, bytes, p) => applied.push([i, frameText(bytes), p]) });
  const t = task('l', 1), shot = t.shots[0];
  await core.strengthWheel(t, shot, 1);
  for (let i = 0; i < 8; i++) await core.strengthWheel(t, shot, 1);
  const button = { textContent: '应用', disabled: false };
  await core.applyShot(t, 0, button);
  assert.deepEqual(applied, [[0, 'frame-8', 50]]);
  assert.deepEqual(toasts.at(-1), { text: '第 1 张已应用强度 50%', kind: 'ok' });
  assert.deepEqual(button, { textContent: '应用', disabled: false });
  const reqs = await requests();
  assert.equal(reqs.at(-1).path, '/tween?steps=16&only=8&bin=1');

  await mode({ only: 'jpeg' });
  await core.applyShot(t, 0, button);
  assert.deepEqual(reports.at(-1), { code: 'TWEEN_APPLY_FAILED', level: 'L2', message: '引擎回的不是无损 PNG，这次不传' });
  await assert.rejects(core.frameBytesFor(t, 'l-img0'), { message: '引擎回的不是无损 PNG，这次不传' });
  await mode({ only: 'missing' });
  await assert.rejects(core.frameBytesFor(t, 'l-img0'), { message: '引擎没回第 8 帧' });
  await mode({ answer: 'fail', status: 503 });
  await assert.rejects(core.frameBytesFor(t, 'l-img0'), { message: '拿无损的那一帧没成功：引擎算不动了' });
  assert.equal(applied.length, 1, 'a failed frame still went to Photoshop');
  await mode({ answer: 'bin', only: 'png' });
});

test('no engine: one report, then quiet for five seconds; a failed computation forgets the strength', async () => {
  const { core, reports, advance } = tween({ images: store(['src-m', 'm-img0', 'm-img1']), engineTier: async () => 0 });
  const t = task('m', 2);
  for (let i = 0; i < 5; i++) assert.equal((await core.strengthWheel(t, t.shots[i % 2], 1)).state, 'failed');
  advance(4999);
  await core.strengthWheel(t, t.shots[0], 1);
  assert.deepEqual(reports.map((r) => r.code), ['TWEEN_ENGINE_MISSING']);
  assert.equal(reports[0].message, '自动启动引擎没成功，或者这一档要的东西没装上（引擎快照里档位还是 0）。');
  advance(1);
  await core.strengthWheel(t, t.shots[0], 1);
  assert.equal(reports.length, 2);
  assert.equal(core.isAdjusted(t, t.shots[0]), false);

  await mode({ answer: 'fail', status: 500 });
  const other = tween({ images: store(['src-f', 'f-img0']) });
  const tf = task('f', 1);
  assert.equal((await other.core.strengthWheel(tf, tf.shots[0], 1)).state, 'failed');
  assert.equal(other.reports[0].code, 'TWEEN_COMPUTE_FAILED');
  assert.equal(other.reports[0].message, '引擎算不动了');
  assert.deepEqual(other.reports[0].context, { '引擎地址': base, '原图 id': 'src-f', '成品 id': 'f-img0', '原图在内存里': 'true', '成品在内存里': 'true' });
  assert.equal(other.core.isAdjusted(tf, tf.shots[0]), false);
  await mode({ answer: 'bin' });
});

test('a version switch or a dropped task releases its sets and strengths', async () => {
  const { core } = tween({ images: store(['src-v', 'v-img0', 'v-img1']) });
  const t = task('v', 2);
  await core.strengthWheel(t, t.shots[0], 1);
  await core.strengthWheel(t, t.shots[1], 1);
  const oldKey = core.keyOf(t, t.shots[0]);
  t.shots[0].imgId = 'v-img0-new';
  await core.purgeFrames(t, t.shots[0]);
  assert.ok(!core._held().includes(oldKey), 'the set of the switched-away image stayed');
  assert.deepEqual(Object.keys(core._strengths()), [core.keyOf(t, t.shots[1])]);
  core.dropTask(t);
  assert.deepEqual(core._held(), []);
  assert.deepEqual(core._strengths(), {});
});

test('old frame files are purged once per machine; a missing bridge or a failure tries again next time', async () => {
  const items = new Map();
  const storage = { getItem: (k) => (items.has(k) ? items.get(k) : null), setItem: (k, v) => items.set(k, String(v)) };
  const toasts = [];
  const toast = (text) => toasts.push(text);
  assert.deepEqual(await T.purgeLegacyTweenFilesOnce({ storage, cache: { list: async () => [] }, toast }), { skipped: true });
  assert.equal(items.size, 0);
  assert.deepEqual(await T.purgeLegacyTweenFilesOnce({ storage, cache: { list: async () => { throw new Error('x'); }, purgeTweenFiles: async () => ({}) }, toast }), { failed: true });
  assert.equal(items.size, 0);
  const calls = [];
  const cache = {
    list: async () => [{ project: 'p', runId: 'r1', meta: { namespaceId: 'ns' } }, { project: '', runId: 'x' }, { project: 'p', runId: 'r2' }],
    purgeTweenFiles: async (req) => { calls.push(req); return req.runId === 'r1' ? { ok: true, removed: 400, bytes: 1073741824, remaining: calls.length < 2 ? 5 : 0 } : { ok: false }; },
  };
  assert.deepEqual(await T.purgeLegacyTweenFilesOnce({ storage, cache, toast }), { removed: 800, bytes: 2147483648 });
  assert.deepEqual(calls.map((c) => [c.runId, c.namespaceId, c.batch]), [['r1', 'ns', 400], ['r1', 'ns', 400], ['r2', '', 400]]);
  assert.equal(items.get('tween.legacyPurged.v1'), '1');
  assert.deepEqual(toasts, ['已清理 800 个插帧缓存文件 · 释放 2.00 GB']);
  assert.deepEqual(await T.purgeLegacyTweenFilesOnce({ storage, cache, toast }), { skipped: true });
});
