// The cloud tools against the gateway double and the online-service double over real sockets:
// passes and their renewal, the honest fallback, busy and banned replies, split uploads shared
// between jobs, composed requests equal to the whole body. The clock and the retry sleeps are
// the test's; the sockets are real.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startEngineDouble, routeFetch } from './lib/engine-double.mjs';

const require = createRequire(import.meta.url);
const T = require('../../ui-pure/engines/cloud-tools.js');
const here = path.dirname(fileURLToPath(import.meta.url));
const PY = process.env.K4_TEST_PYTHON || '/usr/bin/python3';
const realFetch = globalThis.fetch;

function startDouble(file, tag) {
  const proc = spawn(PY, [path.join(here, '../doubles', file)], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (c) => { out += c; const m = new RegExp(tag + ' (\\d+)').exec(out); if (m) resolve({ proc, base: 'http://127.0.0.1:' + m[1] }); });
    proc.on('exit', (code) => reject(new Error(file + ' ended ' + code)));
  });
}
const post = (url, value) => realFetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(value) }).then((r) => r.json());
const get = (url) => realFetch(url).then((r) => r.json());

let gw, online, engine;
let now, mode, signed, local, reports, sleeps, ensured;
const passRoute = (json, status = 200) => post(online.base + '/__double/routes', { routes: { 'POST /v1/cloud-tools/pass': { status, json } } });
const passRequests = async () => (await get(online.base + '/__double/requests')).filter((r) => r.path === '/v1/cloud-tools/pass').length;
const gwRequests = async (pred) => (await get(gw.base + '/__double/requests')).filter(pred || (() => true));
const cards = (code) => reports.filter((r) => r.code === code);

before(async () => {
  gw = await startDouble('cloud_gateway_double.py', 'CLOUD_GATEWAY');
  online = await startDouble('online_service_double.py', 'ONLINE_SERVICE');
  engine = await startEngineDouble({ tiers: { matting: 2, segment: 1, sam2: 1 } });
});
after(async () => { gw.proc.stdin.end(); online.proc.stdin.end(); await engine.stop(); });

beforeEach(async () => {
  T._reset();
  await post(gw.base + '/__double/reset', {});
  await post(gw.base + '/__double/passes', { passes: ['p1', 'p2', 'p3', 'p4', 'p5'] });
  let n = 0;
  // Each pass request gets the next pass, so a renewal is visible at the gateway.
  await passRoute({ pass: 'p1', url: gw.base + '/', expiresIn: 900 });
  now = 1_000_000; mode = true; signed = true; local = false; reports = []; sleeps = []; ensured = 0;
  T.configure({
    getMode: () => mode, setMode: (on) => { mode = on; }, signedIn: () => signed,
    backendPass: async () => {
      n += 1;
      const res = await realFetch(online.base + '/v1/cloud-tools/pass', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
      const body = await res.json();
      if (!res.ok) throw Object.assign(new Error(body.message || body.error || 'HTTP ' + res.status), { status: res.status, code: body.code });
      return body;
    },
    localAvailable: () => local, ensureLocal: async () => { ensured += 1; },
    report: (code, o) => reports.push({ code, message: o.message }),
    probe: (address) => realFetch(address).then((r) => r.status > 0, () => false),
    accountHealthUrl: () => online.base + '/health', publicSite: online.base + '/health', online: () => true,
    now: () => now, sleep: async (ms) => { sleeps.push(ms); }, random: () => 0.5,
    fetch: routeFetch(realFetch, 37894, engine.port),
  });
});

test('logged out without a local engine: 503 with the no-login code and one card for ten minutes', async () => {
  signed = false;
  const r = await T.fetch('http://127.0.0.1:37894/matting?out=alpha', { method: 'POST', body: new Uint8Array([1, 2, 3]) });
  assert.equal(r.status, 503);
  const body = await r.json();
  assert.deepEqual([body.ok, body.cloud, body.code], [false, true, 'CLOUD_TOOLS_NO_LOGIN']);
  assert.match(body.error, /^没登录/);
  assert.equal(cards('CLOUD_TOOLS_UNAVAILABLE').length, 1);
  assert.match(cards('CLOUD_TOOLS_UNAVAILABLE')[0].message, /（这个安装包没带本机引擎，只能等云端好了再用）$/);
  now += 30000;
  assert.equal((await T.fetch('http://127.0.0.1:37894/matting', { method: 'POST', body: new Uint8Array([1]) })).status, 503);
  now += 9 * 60000;
  assert.equal((await T.fetch('http://localhost:37894/segment', { method: 'POST', body: new Uint8Array([1]) })).status, 503);
  assert.equal(cards('CLOUD_TOOLS_UNAVAILABLE').length, 1, 'no second card within 10 minutes');
  assert.equal((await gwRequests()).length, 0, 'nothing went to the gateway');
});

test('a 900 s pass is renewed below 90 s left, a 120 s one below 40 s', async () => {
  const go = () => T.fetch('http://127.0.0.1:37894/health');
  for (const [ttl, keep, renew] of [[900, 809, 811], [120, 79, 81]]) {
    T.forgetPass();
    await passRoute({ pass: 'p1', url: gw.base, expiresIn: ttl });
    const start = now;
    const before = await passRequests();
    assert.equal((await go()).status, 200);
    now = start + keep * 1000;
    await go();
    assert.equal(await passRequests() - before, 1, ttl + ' s pass kept with ' + (ttl - keep) + ' s left');
    now = start + renew * 1000;
    await go();
    assert.equal(await passRequests() - before, 2, ttl + ' s pass renewed with ' + (ttl - renew) + ' s left');
  }
});

test('one 401 renews the pass once; a second 401 goes back to the caller', async () => {
  const before = await passRequests();
  await post(gw.base + '/__double/script', { rules: [{ method: 'POST', path: '/m/matting', status: 401, times: 1 }] });
  let r = await T.fetch('http://127.0.0.1:37894/matting', { method: 'POST', body: new Uint8Array([9, 9]) });
  assert.equal(r.status, 200);
  assert.equal(await passRequests() - before, 2, 'one renewal');
  await post(gw.base + '/__double/script', { rules: [{ method: 'POST', path: '/m/matting', status: 401, times: 2 }] });
  r = await T.fetch('http://127.0.0.1:37894/matting', { method: 'POST', body: new Uint8Array([9, 9]) });
  assert.equal(r.status, 401);
  assert.equal(await passRequests() - before, 3, 'one renewal for the second request too');
});

test('two colour jobs share the source upload, and the second counts it as saved', async () => {
  const src = new Uint8Array(300000).fill(7);
  const form = (ref) => { const f = new FormData(); f.append('meta', '{"mode":"hybrid"}'); f.append('source', new Blob([src], { type: 'image/png' }), 'src.png'); f.append('ref', new Blob([ref], { type: 'image/png' }), 'ref.png'); return f; };
  const finals = new Map();
  T.onJob((j) => { if (j.stage === 'done') finals.set(j.id, j); });
  const [a, b] = await Promise.all([
    T.fetch('http://127.0.0.1:37893/process', { method: 'POST', body: form(new Uint8Array([1, 2, 3])), __k4Job: { kind: 'color', label: '校色 1' } }),
    T.fetch('http://127.0.0.1:37893/process', { method: 'POST', body: form(new Uint8Array([4, 5, 6])), __k4Job: { kind: 'color', label: '校色 2' } }),
  ]);
  const [ra, rb] = [await a.json(), await b.json()];
  const srcHash = createHash('sha256').update(src).digest('hex');
  assert.equal(ra.composed, true);
  assert.equal(ra.files[0][1], srcHash, 'the gateway rebuilt the source');
  assert.equal(rb.files[0][1], srcHash);
  const puts = await gwRequests((r) => r.method === 'PUT');
  assert.equal(puts.filter((r) => r.path === '/b/' + srcHash).length, 1, 'the source went up once');
  assert.equal(puts.length, 3, 'source plus two references');
  const saved = Array.from(finals.values()).map((j) => j.saved).sort((x, y) => x - y);
  assert.deepEqual(saved, [0, src.length]);
  const composed = await gwRequests((r) => r.path === '/c/process');
  assert.ok(composed.every((r) => r.bytes === 0 && r.headers['x-k4-req'] && r.headers.authorization === 'Bearer p1'));
  assert.match(T.jobBreakdown(Array.from(finals.values()).find((j) => j.saved)), / · 省传 0\.3 MB$/);
});

test('a split strength request reaches the engine byte for byte as the whole body would', async () => {
  const head = new TextEncoder().encode('{"t":0.5}');
  const rest = new Uint8Array(4096).map((_, i) => i % 251);
  const whole = new Uint8Array([...head, ...rest]);
  const r = await T.fetch('http://127.0.0.1:37894/tween', { method: 'POST', headers: { 'x-head-len': String(head.length), 'Content-Type': 'application/octet-stream' }, body: whole });
  const body = await r.json();
  assert.equal(body.sha256, createHash('sha256').update(whole).digest('hex'));
  assert.equal(body.bytes, whole.length);
  await post(gw.base + '/__double/config', { blobs: false });
  T.forgetPass();
  T._reset();
});

test('a full queue comes back unchanged with one busy card and no degradation', async () => {
  local = true;
  await post(gw.base + '/__double/script', { rules: [{ method: 'POST', path: '/m/sam2', status: 429, json: { error: '排满了', code: 'QUEUE_FULL' }, times: 2 }] });
  const r = await T.fetch('http://127.0.0.1:37894/sam2', { method: 'POST', body: new Uint8Array([1]) });
  assert.equal(r.status, 429);
  assert.equal((await r.json()).error, '排满了');
  await T.fetch('http://127.0.0.1:37894/sam2', { method: 'POST', body: new Uint8Array([1]) });
  assert.equal(cards('CLOUD_TOOLS_BUSY').length, 1);
  assert.equal(T.degraded(), false);
  assert.equal(T.status().state, 'busy');
  assert.equal(ensured, 0, 'no local start for a busy cloud');
});

test('pass answers: 404 is unconfigured, a plain-http address is unconfigured, banned is not retried', async () => {
  const rows = [
    [{ json: { error: 'nope', code: 'NOT_FOUND' }, status: 404 }, 'CLOUD_TOOLS_UNCONFIGURED', /^账号服务器还没开通云端外挂/, 1],
    [{ json: { pass: 'p1', url: 'http://gateway.example.com', expiresIn: 900 } }, 'CLOUD_TOOLS_UNCONFIGURED', /^账号服务器没给出云端地址$/, 1],
    [{ json: { error: 'x', code: 'CLOUD_TOOLS_BANNED', message: '停用了' }, status: 403 }, 'CLOUD_TOOLS_BANNED', /^停用了$/, 1],
    [{ json: { error: 'boom', message: '坏了' }, status: 500 }, 'CLOUD_TOOLS_ACCOUNT_DOWN', /^账号服务器出错了（坏了）/, 3],
  ];
  for (const [answer, code, text, asked] of rows) {
    T.forgetPass();
    now += 30000;
    const before = await passRequests();
    await passRoute(answer.json, answer.status || 200);
    const r = await T.fetch('http://127.0.0.1:37894/matting', { method: 'POST', body: new Uint8Array([1]) });
    const body = await r.json();
    assert.equal(body.code, code, JSON.stringify(answer));
    assert.match(body.error, text);
    assert.equal(await passRequests() - before, asked, 'asked ' + asked + ' times: ' + code);
  }
  assert.equal((await gwRequests((r) => r.path.startsWith('/m/'))).length, 0, 'no image went anywhere without a usable pass');
});

test('"/unload" answers without any request; other paths and local requests pass through', async () => {
  const before = await passRequests();
  const r = await T.fetch('http://127.0.0.1:37894/unload');
  assert.deepEqual(await r.json(), { ok: true, cloud: true, note: '云端外挂模式下不用卸载 / 关闭本机引擎' });
  assert.equal((await gwRequests()).length, 0);
  assert.equal(await passRequests() - before, 0);
  const health = await (await T.fetch('http://127.0.0.1:37894/health', { __k4Local: true })).json();
  assert.equal(health.engine, 'matting', 'the local option reaches the local engine');
  mode = false;
  assert.equal((await (await T.fetch('http://127.0.0.1:37894/health')).json()).engine, 'matting', 'cloud mode off is the page fetch');
});

test('transient replies are retried with the spread delays; a quiet degradation is told at the first real use', async () => {
  await post(gw.base + '/__double/script', { rules: [{ method: 'POST', path: '/m/segment', status: 502, times: 2 }] });
  const r = await T.fetch('http://127.0.0.1:37894/segment', { method: 'POST', body: new Uint8Array([3]) });
  assert.equal(r.status, 200);
  assert.deepEqual(sleeps, [500, 1500], 'delays of 500 and 1500 ms at the middle of their spread');
  local = true;
  await post(gw.base + '/__double/script', { rules: [{ method: 'GET', path: '/health', status: 503, times: 3 }, { method: 'GET', path: '/m/health', status: 503, times: 3 }] });
  await post(gw.base + '/__double/passes', { passes: [] });
  const quiet = await T.ensureReady({ quiet: true });
  assert.equal(quiet.route, 'local');
  assert.equal(cards('CLOUD_TOOLS_FALLBACK').length, 0, 'a quiet check shows no card');
  assert.equal(T.degraded(), true);
  const used = await T.fetch('http://127.0.0.1:37894/health', {});
  assert.equal((await used.json()).engine, 'matting', 'a status question goes to the local engine');
  assert.equal(cards('CLOUD_TOOLS_FALLBACK').length, 0, 'a GET never raises a card');
  await T.fetch('http://127.0.0.1:37894/unknown-local', { method: 'POST', body: new Uint8Array([1]) });
  const tool = await T.fetch('http://127.0.0.1:37894/matting', { method: 'POST', body: new Uint8Array([1]) });
  assert.equal(tool.status, 200, 'the tool ran on the local engine double');
  assert.equal(cards('CLOUD_TOOLS_FALLBACK').length, 1);
  await T.fetch('http://127.0.0.1:37894/matting', { method: 'POST', body: new Uint8Array([1]) });
  assert.equal(cards('CLOUD_TOOLS_FALLBACK').length, 1, 'told once per degradation');
  assert.match(T.status().text, /^云端连不上，暂时在用本机引擎：/);
});

// The jobs the user watches send through an XMLHttpRequest where the page has one (jsdom's
// here, over the same real sockets): progress comes from it, and so does the stall watch.
async function withXhr(fn) {
  const { JSDOM } = require('jsdom');
  const dom = new JSDOM('', { url: 'http://localhost/' });
  T.configure({ XMLHttpRequest: dom.window.XMLHttpRequest });
  try { return await fn(); } finally { T.configure({ XMLHttpRequest: null }); dom.window.close(); }
}
const colourForm = (src, ref) => { const f = new FormData(); f.append('meta', '{"mode":"hybrid"}'); f.append('source', new Blob([src], { type: 'image/png' }), 'src.png'); f.append('ref', new Blob([ref], { type: 'image/png' }), 'ref.png'); return f; };
async function until(what, fn) {
  for (let i = 0; i < 600; i++) { if (await fn()) return; await new Promise((r) => setTimeout(r, 50)); }
  throw new Error('没等到：' + what);
}

test('a watched job reports its upload and its download as they move', () => withXhr(async () => {
  const seen = [];
  T.onJob((j) => seen.push([j.stage, j.pct, j.bytes, j.total]));
  const src = new Uint8Array(400000).fill(3);
  const ref = new Uint8Array([5, 6]);
  // The reference's upload is held a second, so the job is seen between its two images.
  await post(gw.base + '/__double/script', { rules: [{ method: 'PUT', path: '/b/' + createHash('sha256').update(ref).digest('hex'), delay: 1, status: 201 }] });
  const r = await T.fetch('http://127.0.0.1:37893/process', { method: 'POST', body: colourForm(src, ref), __k4Job: { kind: 'color', label: '校色' } });
  const body = await r.json();
  assert.equal(body.composed, true);
  const up = seen.filter(([s]) => s === 'upload');
  assert.ok(up.length > 0, 'upload progress was announced');
  assert.ok(up.some(([, pct, bytes, total]) => bytes >= src.length && total === src.length + 2 && pct === 100), 'the two images add up to one progress: ' + JSON.stringify(up));
  assert.ok(seen.some(([s]) => s === 'download'), 'the result coming down was announced');
  assert.equal(seen[seen.length - 1][0], 'done');
}));

const stallSrc = new Uint8Array([1, 2, 3, 4]);
const stallHash = createHash('sha256').update(stallSrc).digest('hex');
for (const c of [
  { name: 'an upload', rule: { method: 'PUT', path: '/b/' + stallHash, delay: 60, status: 201, times: 3 }, sent: (r) => r.method === 'PUT' && r.path === '/b/' + stallHash, text: /^上传卡住了（25 秒没有任何进展），多半是网络断了一下 —— / },
  { name: 'a result', rule: { method: 'POST', path: '/c/process', hang: 60, times: 3 }, sent: (r) => r.path === '/c/process', text: /^接收结果卡住了（25 秒没有任何进展），多半是网络断了一下 —— / },
]) {
  test(c.name + ' that stops moving for 25 s fails as stalled after the retries', () => withXhr(async () => {
    await post(gw.base + '/__double/script', { rules: [c.rule] });
    const pending = T.fetch('http://127.0.0.1:37893/process', { method: 'POST', body: colourForm(stallSrc, new Uint8Array([9])), __k4Job: { kind: 'color', label: '校色' } });
    pending.catch(() => {});
    // The page's once-a-second watch reads this clock; a progress event that lands after the
    // clock moved starts its count again, so the clock moves once more every 1.5 s until the
    // next try goes out (a busy machine delays those events).
    let settled = false;
    pending.then(() => { settled = true; }, () => { settled = true; });
    for (let attempt = 1; attempt <= 3; attempt++) {
      await until('第 ' + attempt + ' 次发出', async () => (await gwRequests(c.sent)).length >= attempt);
      let movedAt = 0;
      await until(attempt < 3 ? '第 ' + (attempt + 1) + ' 次发出' : '回答', async () => {
        if (attempt < 3 ? (await gwRequests(c.sent)).length > attempt : settled) return true;
        if (Date.now() - movedAt >= 1500) { now += 26000; movedAt = Date.now(); }
        return false;
      });
    }
    const r = await pending;
    assert.equal(r.status, 503);
    assert.match((await r.json()).error, c.text);
  }));
}

test('without split uploads the whole body goes up through the watched request and comes back byte for byte', () => withXhr(async () => {
  await post(gw.base + '/__double/config', { blobs: false });
  const seen = [];
  T.onJob((j) => seen.push([j.stage, j.total, j.mode]));
  const whole = new Uint8Array(300000).map((_, i) => i % 241);
  const r = await T.fetch('http://127.0.0.1:37894/tween', { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: whole, __k4Job: { kind: 'tween', label: '过渡' } });
  const body = await r.json();
  assert.equal(body.sha256, createHash('sha256').update(whole).digest('hex'), 'the engine got the body byte for byte');
  const stages = seen.map(([s]) => s).filter((s, i, a) => s !== a[i - 1]);
  const after = stages.slice(stages.indexOf('upload'));
  // jsdom ends the upload only after the reply's headers, so its cloud-queue step may not show;
  // what shows never goes back.
  assert.deepEqual(after.filter((s) => s !== 'cloud-queue'), ['upload', 'download', 'done']);
  assert.ok(!after.includes('cloud-queue') || after.indexOf('cloud-queue') < after.indexOf('download'));
  assert.equal(seen[seen.length - 1][2], 'whole');
}));
