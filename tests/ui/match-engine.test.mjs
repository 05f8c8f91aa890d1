// The match-engine dispatcher as a module against the match-engine double on a real socket:
// the probe's tiers and cache, the engine request and its container, and the fallbacks to the
// CPU match. (Node has no Worker, so tier 1 runs on this thread; the worker pool and the native
// command are driven in Chromium through k4-page-host.)
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { startMatchEngineDouble, toBlob, fromBlob } from './lib/match-engine-double.mjs';
import { routeFetch } from './lib/engine-double.mjs';

const require = createRequire(import.meta.url);
require('../../ui-pure/color/color-match.js');
const ME = require('../../ui-pure/color/match-engine.js');

function texture(w, h, off = 0) {
  const d = new Uint8ClampedArray(w * h * 4);
  for (let i = 0; i < w * h; i++) { const x = i % w, y = (i / w) | 0, v = 128 + 60 * Math.sin(x * 0.3 + y * 0.2); d.set([v + off, 255 - v, (x * 5 + y) & 255, 255], i * 4); }
  return { data: d, width: w, height: h };
}
const src = texture(64, 48), ref = texture(64, 48, 20);
let dbl, now = 1e12;
const realFetch = globalThis.fetch;

test.before(async () => {
  dbl = await startMatchEngineDouble({});
  globalThis.fetch = routeFetch(realFetch, ME.ENGINE_PORT, dbl.port);
  ME._setClock(() => now);
});
test.after(async () => { globalThis.fetch = realFetch; await dbl.stop(); });

const probeWith = async (b) => { dbl.setBehaviour(b); return ME.probe(true); };

test('the probe takes the lower of the tier by memory and the tier the engine has', async () => {
  for (const [vramGB, tier, want] of [[24, 3, 3], [10, 3, 2], [32, 1, 1], [6, 3, 1], [20, null, 1]]) {
    const st = await probeWith({ vramGB, tier });
    assert.deepEqual([st.available, st.tier], [true, want], `${vramGB} GB, engine tier ${tier}`);
  }
  // Cached for 60 s, a failure too.
  dbl.setBehaviour({ vramGB: 8, tier: 2 });
  now += 59000; assert.equal((await ME.probe()).tier, 1);
  now += 2000; assert.equal((await ME.probe()).tier, 2);
});

test('the engine path sends the meta table and reads the two-image container', async () => {
  await probeWith({ vramGB: 24, tier: 3, device: 'Double GPU' });
  const before = dbl.processed().length;
  const r = await ME.process(src, ref, { toBlob, fromBlob, alignMode: 'flow', aspectOff: 0, tier: 0 });
  assert.equal(r.tier, 3);
  assert.deepEqual(r.notes, ['引擎档 3 · Double GPU 24G', '替身引擎 · 档 3']);
  assert.deepEqual(Array.from(r.img.data.slice(0, 8)), Array.from(src.data.slice(0, 8)));
  assert.ok(r.base && r.base.width === 64);
  const sent = dbl.processed().slice(before);
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].fields, ['meta', 'ref', 'src']);
  assert.deepEqual(sent[0].meta, {
    tier: 3, align: true, color: true, method: 'hybrid', alignMode: 'mesh', aspectOff: 1, detailBoost: false,
    detailStrength: 1.5, detailRadius: 15, detailConfFloor: 0.2, detailDenoise: false, detailMode: 'replace',
    detailLayer: false, seamless: false, wantBase: true,
  });
});

test('engine failures fall back to the CPU match with their reason; a broken base only drops the base', async () => {
  const cases = [
    { b: { badLength: true }, fallback: '引擎回的两张容器长度头不合法' },
    { b: { fail: { status: 500, body: 'CUDA out of memory' } }, fallback: 'HTTP 500：CUDA out of memory' },
    { b: { fail: { status: 503 } }, fallback: 'HTTP 503' },
    { b: {}, opts: { toBlob: undefined }, fallback: '缺少图片编码器' },
  ];
  for (const c of cases) {
    await probeWith(Object.assign({ vramGB: 24, tier: 3 }, c.b));
    const r = await ME.process(src, ref, Object.assign({ toBlob, fromBlob }, c.opts));
    assert.equal(r.tier, 1, c.fallback);
    assert.equal(r.fallback, c.fallback);
    assert.equal(r.notes[0], '引擎不可用，已用本地算法：' + c.fallback);
    assert.ok(r.notes.some((n) => n.startsWith('网格变形')), 'the CPU match ran: ' + r.notes.join(' | '));
  }
  await probeWith({ vramGB: 24, tier: 3, brokenBase: true });
  const r = await ME.process(src, ref, { toBlob, fromBlob });
  assert.deepEqual([r.tier, r.base, r.fallback], [3, null, '']);
});

test('tier 1 and a missing engine never reach the engine', async () => {
  await probeWith({ vramGB: 24, tier: 3 });
  const before = dbl.processed().length;
  const r = await ME.process(src, ref, { toBlob, fromBlob, tier: 1 });
  assert.equal(r.tier, 1);
  assert.ok(!r.notes.some((n) => n.includes('引擎')), r.notes.join(' | '));
  assert.equal(dbl.processed().length, before);
  // Nothing listens: the probe fails, the note says so, tier 1 answers.
  globalThis.fetch = routeFetch(realFetch, ME.ENGINE_PORT, 9);
  try {
    const st = await ME.probe(true);
    assert.equal(st.available, false);
    assert.ok(st.lastError);
    const r2 = await ME.process(src, ref, { toBlob, fromBlob });
    assert.deepEqual([r2.tier, r2.notes[0]], [1, '未检测到加速引擎，使用本地算法']);
  } finally { globalThis.fetch = routeFetch(realFetch, ME.ENGINE_PORT, dbl.port); }
});

test('a slow health answer is "引擎无响应" after 3 s; the caller\'s abort stops the engine request', async () => {
  const st = await probeWith({ healthDelay: 5 });
  assert.deepEqual([st.available, st.tier, st.lastError], [false, 1, '引擎无响应']);
  await probeWith({ vramGB: 24, tier: 3, delay: 5 });
  const ctl = new AbortController(), before = dbl.processed().length;
  const p = ME.process(src, ref, { toBlob, fromBlob, signal: ctl.signal });
  // Abort once the double holds the request.
  while (dbl.processed().length === before) await new Promise((r) => setTimeout(r, 20));
  ctl.abort();
  await assert.rejects(p, (e) => e.name === 'AbortError' && e.message === '已取消');
});

test('files go to the native command alone: its files back, null where it cannot run, its failure as a note', async () => {
  const answer = { file: new Uint8Array([137, 80, 78, 71, 1]) }, reference = { file: new Uint8Array([137, 80, 78, 71, 2]) };
  const seen = [];
  const files = { main: new Uint8Array([1]), raw: null, base: null, width: 64, height: 48, notes: ['校色(混合判据)'], ms: 12 };
  let reply = () => files;
  globalThis.uiwin = { match: { process: () => { throw new Error('the pixel form is not for files'); }, processFiles: (a, b, o) => { seen.push([a[4], b[4], o.antiMode]); return reply(); } } };
  try {
    const r = await ME.process(answer, reference, { tier: 3, antiMode: 2 });
    assert.deepEqual([r.files, r.tier, r.notes], [files, 2, ['本机校色(CPU · 12ms)', '校色(混合判据)']]);
    assert.deepEqual(seen, [[1, 2, 2]]);
    for (const o of [{ tier: 1 }, { tier: 3, detailBoost: true }]) assert.equal(await ME.process(answer, reference, o), null, JSON.stringify(o));
    // A result the program alone keeps comes by id only where the caller asked for that.
    const byId = { main: null, mainId: 'result-1/main', thumb: new Uint8Array([9]), width: 64, height: 48, notes: [] };
    reply = () => byId;
    assert.equal((await ME.process(answer, reference, { tier: 3, keep: true, keepOnly: true })).files, byId);
    assert.deepEqual((await ME.process(answer, reference, { tier: 3, keep: true })).notes, ['本机校色没成，改走云端 / 引擎：本机校色没有返回图片']);
    reply = () => { throw new Error('回图解码失败：bad'); };
    const failed = await ME.process(answer, reference, { tier: 3 });
    assert.deepEqual([failed.files, failed.notes], [null, ['本机校色没成，改走云端 / 引擎：回图解码失败：bad']]);
    reply = () => new Promise(() => {});
    const late = await ME.process(answer, reference, { tier: 3, nativeTimeoutMs: 30 });
    assert.deepEqual([late.files, late.nativeTimedOut], [null, true], 'a native time-out is told apart');
    reply = () => { throw new Error('回图解码失败：bad'); };
    delete globalThis.uiwin.match.processFiles;
    assert.equal(await ME.process(answer, reference, { tier: 3 }), null, 'an older shell without the file form');
  } finally { delete globalThis.uiwin; }
  assert.equal(seen.length, 5, 'no engine, worker or page match ran for files');
});

test('the pixel road told to leave the native command out goes straight to the local engine or the workers', async () => {
  let asked = 0;
  globalThis.uiwin = { match: { process: () => { asked++; return { img: src, notes: [] }; } } };
  try {
    const r = await ME.process(src, ref, { toBlob, fromBlob, tier: 3, skipNative: true });
    assert.equal(asked, 0);
    assert.notEqual(r.native, true);
    const n = await ME.process(src, ref, { toBlob, fromBlob, tier: 3 });
    assert.deepEqual([asked, n.native], [1, true], 'without the flag the native command answers');
  } finally { delete globalThis.uiwin; }
});
