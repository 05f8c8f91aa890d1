// The flight recorder's lines, their order through a slow sink, and what `live` says mid-turn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const T = require('../../ui-pure/agent/agent-trace.js');
const R = require('../../ui-pure/agent/assistant-runtime.js');

function clock(start = Date.UTC(2026, 0, 2, 3, 4, 5)) { const c = { t: start, now: () => c.t }; return c; }

test('hash, cut and day', () => {
  assert.equal(T.hash(''), (5381).toString(36) + '-0');
  assert.equal(T.hash('a'), ((5381 * 33 + 97) >>> 0).toString(36) + '-1');
  // Long texts wrap at 32 bits instead of growing into floats.
  assert.match(T.hash('柳'.repeat(5000)), /^[0-9a-z]+-5000$/);
  assert.equal(T.cut('abcdef', 3), 'abc…（截短，原长 6）');
  assert.equal(T.cut({ a: 1 }, 100), '{"a":1}');
  const loop = {}; loop.self = loop;
  assert.equal(T.cut(loop, 100), '[object Object]');
  assert.equal(T.day(new Date(2026, 0, 5, 23, 59).getTime()), '2026-01-05');
});

test('lines keep their order behind a slow sink; system once per prompt; an open turn is superseded', async () => {
  const c = clock();
  const lines = [];
  let slow = true;
  const sink = async (day, line) => { if (slow) { slow = false; await new Promise((r) => setTimeout(r, 5)); } lines.push([day, JSON.parse(line)]); return { ok: true }; };
  const rec = T.recorder({ sink, now: c.now, context: () => ({ mode: 'auto', conversation: 'c1', scope: 'u1' }) });
  rec.begin({ user: 'q1', system: 'S', model: 'm', tools: ['a'] });
  rec.round({ round: 0, messages: 2, chars: 3 });
  c.t += 1000;
  rec.begin({ user: 'q2', system: 'S' });
  rec.end({ reason: 'replied' });
  rec.begin({ user: 'q3', system: 'S2' });
  rec.end({ reason: 'error', error: 'x'.repeat(700), code: 'E' });
  await rec.flush();
  const types = lines.map(([, l]) => l.type + (l.reason ? ':' + l.reason : ''));
  assert.deepEqual(types, ['system', 'turn-start', 'round-start', 'turn-end:superseded', 'turn-start', 'turn-end:replied', 'system', 'turn-start', 'turn-end:error']);
  const [first] = lines;
  assert.equal(first[0], T.day(c.t));
  assert.equal(lines[1][1].context.mode, 'auto');
  assert.equal(lines[1][1].systemHash, T.hash('S'));
  assert.equal(lines[3][1].ms, 1000);
  assert.equal(lines[8][1].error.length, 600 + '…（截短，原长 700）'.length);
  assert.ok(lines.every(([, l]) => l.v === 1 && l.turn));
  assert.equal(rec.recent(2).length, 2);
});

test('live names the stuck tool and its seconds; sink refusals show as sinkError', async () => {
  const c = clock();
  const rec = T.recorder({ sink: async () => ({ ok: false, error: '这个版本没有黑匣子写盘接口' }), now: c.now });
  assert.deepEqual(rec.live(), { state: 'idle', sinkError: '' });
  rec.begin({ user: 'u', system: 'S' });
  rec.round({ round: 0 });
  assert.equal(rec.live().detail, '第 1 圈');
  rec.roundEnd({ round: 0, ms: 5, text: 't', calls: [{ name: 'look', arguments: { a: 1 } }] });
  rec.toolStart({ id: 'c1', name: 'look', args: {} });
  c.t += 7000;
  await rec.flush();
  const live = rec.live();
  assert.equal(live.state, 'running-tool');
  assert.deepEqual(live.running, [{ tool: 'look', seconds: 7 }]);
  assert.equal(live.sinkError, '这个版本没有黑匣子写盘接口');
  rec.toolEnd({ id: 'c1', name: 'look', ms: 7000, result: { ok: false, code: 'X', message: 'no' } });
  assert.equal(rec.live().state, 'thinking');
  const end = rec.recent(1)[0].events.at(-1);
  assert.deepEqual([end.type, end.ok, end.code, end.message], ['tool-end', false, 'X', 'no']);
  const broken = T.recorder({ sink: () => Promise.reject(new Error('disk full')) });
  broken.note('x');
  await broken.flush();
  assert.equal(broken.sinkError(), 'disk full');
});

test('a runtime turn writes system, turn-start, round-start, round-end, turn-end, and a throwing recorder never stops it', async () => {
  const lines = [];
  const rec = T.recorder({ sink: async (d, l) => { lines.push(JSON.parse(l).type); return { ok: true }; } });
  const http = { fetch: async () => ({ ok: true, status: 200, body: JSON.stringify({ choices: [{ message: { content: '好' } }] }) }) };
  const make = (trace) => { const a = new R.Assistant({ http, trace, telemetry: { agent() {} } }); a.configure({ baseUrl: 'https://r.test/v1', apiKey: 'k'.repeat(10), model: 'm' }); a.markVerified(); a.allowSession(); return a; };
  await make(rec).ask('hi');
  await make(rec).ask('again');
  await rec.flush();
  assert.deepEqual(lines, ['system', 'turn-start', 'round-start', 'round-end', 'turn-end', 'turn-start', 'round-start', 'round-end', 'turn-end']);
  const angry = new Proxy({}, { get: () => () => { throw new Error('recorder broke'); } });
  assert.deepEqual(await make(angry).ask('hi'), { ok: true, text: '好' });
});
