// The eye-gaze compositor as tables: the gaze limits and the amplitude, the target point, the
// pupil range, the catch lights' follow share and the depth readout; and the one worker of
// the panel on a fake Worker and a fake clock (time-out, worker error, copied bytes).
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { makePage, closeAllPages } from './lib/page.mjs';

const require = createRequire(import.meta.url);
require('../../ui-pure/color/eyegaze-core.js');
const C = globalThis.K4EyeGazeCore;
afterEach(closeAllPages);

// One eye of a 40×40 crop at (100, 50): iris at the crop centre, no texture drawn (alpha 0),
// a catch light of 3×3 white pixels at (14..16, 14..16) on grey.
function eye(over = {}) {
  const w = 40, h = 40, n = w * h * 4;
  const fill = (fn) => { const d = new Uint8ClampedArray(n); for (let i = 0; i < w * h; i++) fn(d, i * 4, i % w, Math.floor(i / w)); return d; };
  const isLight = (x, y) => x >= 14 && x <= 16 && y >= 14 && y <= 16;
  const T = 9;
  const tex = new Uint8ClampedArray(T * T * 4);
  return Object.assign({
    side: 'R', x0: 100, y0: 50, w, h, iris: [20, 20], R: 8, pupil: 0.5, texSize: T, ballMid: [20, 20], ballR: 12, eyeWidth: 30,
    scleraRef: 0.9, nasal: 1,
    layers: {
      base: fill((d, o) => { d[o] = d[o + 1] = d[o + 2] = 100; d[o + 3] = 255; }),
      orig: fill((d, o, x, y) => { const v = isLight(x, y) ? 255 : 100; d[o] = d[o + 1] = d[o + 2] = v; d[o + 3] = 255; }),
      maps1: fill((d, o) => { d[o] = 255; d[o + 1] = 255; d[o + 2] = 0; d[o + 3] = 255; }),
      maps2: fill((d, o, x, y) => { d[o] = 0; d[o + 1] = isLight(x, y) ? 255 : 0; d[o + 3] = 255; }),
      tex_raw: { data: tex }, tex_flat: { data: tex }, tex_a: { data: tex },
    },
  }, over);
}
const wrap = (e) => { for (const k of ['base', 'orig', 'maps1', 'maps2']) e.layers[k] = { w: e.w, h: e.h, data: e.layers[k] }; return e; };
const near = (a, b, eps = 1e-6) => Math.abs(a - b) <= eps;

test('the gaze is scaled by the amplitude first, then held to its limits and the 38° cone', () => {
  const e = wrap(eye());
  const deg = (g) => Math.acos(g.gz) * 180 / Math.PI;
  const cases = [
    ['yaw 45° at 100 % stops at 32°', { mode: 'manual', yaw: 45 }, (g) => near(g.yaw, 32)],
    ['yaw 45° at 40 % is 18°, inside the limit', { mode: 'manual', yaw: 45, amp: 40 }, (g) => near(g.yaw, 18)],
    ['amplitude below 40 % counts as 40 %', { mode: 'manual', yaw: -45, amp: 10 }, (g) => near(g.yaw, -18)],
    ['looking up stops at 18°', { mode: 'manual', pitch: 30 }, (g) => near(g.pitch, -18) && g.gy < 0],
    ['yaw with pitch lands on the 38° cone', { mode: 'manual', yaw: 45, pitch: -30 }, (g) => near(deg(g), 38, 1e-9) && g.gx > 0 && g.gy > 0],
    ['a target straight below at a small depth stops at 20°', { mode: 'target', tx: 120, ty: 5000, depth: 0 }, (g) => near(g.pitch, 20) && near(g.gx, 0)],
    ['no movement looks straight ahead', { mode: 'none', yaw: 30 }, (g) => g.gz === 1 && g.centre[0] === 20 && g.centre[1] === 20],
  ];
  for (const [name, p, ok] of cases) assert.ok(ok(C.gazeFor(e, p, 60)), name + ': ' + JSON.stringify(C.gazeFor(e, p, 60)));
  // Convergence turns each eye towards its partner's side.
  const inward = C.gazeFor(e, { mode: 'manual', conv: 10 }, 60), other = C.gazeFor(Object.assign({}, e, { nasal: -1 }), { mode: 'manual', conv: 10 }, 60);
  assert.ok(inward.gx > 0 && other.gx < 0);
});

test('the pupil share stays within 0.06..0.92, and the depth reads in centimetres', () => {
  for (const [p0, pct, want] of [[0.5, 220, 0.92], [0.5, 100, 0.5], [0.1, 40, 0.06], [0.35, 150, 0.525]]) assert.ok(near(C.pupilShare(p0, pct), want), `${p0} at ${pct} %`);
  for (const [depth, cm] of [[780, 69], [0, 2], [1000, 189], [62, 3]]) assert.equal(C.depthCm(depth) + '厘米', cm + '厘米', 'depth ' + depth);
});

test('catch lights stay where they were at follow 0 and move with the iris at follow 100', () => {
  const centroid = (e) => {
    let sx = 0, sy = 0, n = 0;
    for (let i = 0; i < e.w * e.h; i++) if (e.out[i * 4] > 200) { sx += i % e.w; sy += Math.floor(i / e.w); n++; }
    return [sx / n, sy / n];
  };
  for (const follow of [0, 40, 100]) {
    const e = wrap(eye());
    const g = C.renderEye(e, { mode: 'manual', yaw: 20, follow }, 60, 8);
    const [x, y] = centroid(e);
    const shift = (g.centre[0] - 20) * follow / 100;
    assert.ok(Math.abs(x - (15 + shift)) < 0.35 && Math.abs(y - 15) < 0.35, `follow ${follow}: light at (${x.toFixed(2)}, ${y.toFixed(2)}), wanted x ${(15 + shift).toFixed(2)}`);
    assert.ok(e.out.every((v, i) => i % 4 !== 3 || v === 255));
  }
});

test('the eye pair and the eyes\' box', () => {
  const a = wrap(eye()), b = wrap(eye({ x0: 160, side: 'L' }));
  assert.deepEqual(C.eyePair([a, b]), { ipd: 60, mid: [150, 70] });
  assert.deepEqual(C.eyePair([a]), { ipd: 63, mid: [120, 70] });
  assert.deepEqual(C.eyesRect([a, b], 0), { x: 100, y: 50, w: 100, h: 40 });
  assert.equal(C.GRID.length, 12);
});

// ── the worker client ──
function fakeClock(target) {
  let now = 0, seq = 0;
  const timers = new Map();
  target.setTimeout = (fn, ms) => { const id = ++seq; timers.set(id, { at: now + (Number(ms) || 0), fn }); return id; };
  target.clearTimeout = (id) => { timers.delete(id); };
  return {
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
        if (!next) break;
        timers.delete(next[0]);
        now = next[1].at;
        next[1].fn();
      }
      now = end;
    },
  };
}
function workerPage() {
  const made = [];
  let clock;
  const page = makePage({
    before(w) {
      clock = fakeClock(w);
      w.Worker = class {
        constructor(url) { this.url = url; this.posted = []; this.terminated = false; made.push(this); }
        postMessage(m, transfer) { this.posted.push({ m, transfer }); }
        terminate() { this.terminated = true; }
      };
    },
    scripts: ['color/eyegaze-core.js', 'color/eyegaze-tool.js'],
  });
  return { page, made, clock: () => clock, G: page.window.K4EyeGaze };
}
const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));

test('a request unanswered for 90 s stops the worker and fails every pending request', async () => {
  const { made, clock, G } = workerPage();
  const a = settle(G.callWorker({ cmd: 'warm' }));
  const b = settle(G.callWorker({ cmd: 'prepare', bytes: new Uint8Array([1, 2, 3]) }));
  assert.equal(made.length, 1);
  clock().advance(89999);
  assert.equal(made[0].terminated, false);
  clock().advance(1);
  for (const r of [await a, await b]) {
    assert.equal(r.ok, false);
    assert.equal(r.e.message, '眼神调整 90 秒还没算完，已经停掉了。再点一次「抓取选区」试试。');
  }
  assert.equal(made[0].terminated, true);
  const c = settle(G.callWorker({ cmd: 'warm' }));
  assert.equal(made.length, 2, 'the next request starts a fresh worker');
  const id = made[1].posted[0].m.id;
  made[1].onmessage({ data: { id, progress: '加载网页版 OpenCV…' } });
  made[1].onmessage({ data: { id, ok: true } });
  assert.equal((await c).ok, true);
});

test('a worker error fails the pending requests with its reason', async () => {
  for (const [ev, reason] of [[{ message: 'boom' }, 'boom'], [{}, '未知原因']]) {
    const { made, G } = workerPage();
    const a = settle(G.callWorker({ cmd: 'warm' }));
    let prevented = false;
    made[0].onerror(Object.assign({ preventDefault: () => { prevented = true; } }, ev));
    const r = await a;
    assert.equal(r.e.message, '眼神调整的后台线程出错了（' + reason + '），再点一次「抓取选区」试试。');
    assert.ok(prevented && made[0].terminated);
    closeAllPages();
  }
});

test('requests carry a copy of the bytes; failures keep the worker\'s code', async () => {
  const { made, G } = workerPage();
  const bytes = new Uint8Array([9, 8, 7, 6]);
  const progress = [];
  const p = settle(G.callWorker({ cmd: 'prepare', bytes, key: 'k' }, (t) => progress.push(t)));
  const { m, transfer } = made[0].posted[0];
  assert.notEqual(m.bytes, bytes.buffer);
  assert.deepEqual(Array.from(new Uint8Array(m.bytes)), [9, 8, 7, 6]);
  assert.ok(transfer.length === 1 && transfer[0] === m.bytes, 'the copy is transferred');
  assert.equal(bytes.byteLength, 4, 'the caller keeps its bytes for a redo');
  made[0].onmessage({ data: { id: m.id, progress: '正在读图…' } });
  made[0].onmessage({ data: { id: m.id, ok: false, code: 'EYEGAZE_UNUSABLE', error: '没找到人脸（要正脸或微侧脸、眼睛睁开）' } });
  const r = await p;
  assert.deepEqual(progress.slice(), ['正在读图…']);
  assert.equal(r.e.code, 'EYEGAZE_UNUSABLE');
  assert.equal(made[0].terminated, false, 'a failed preparation keeps the worker');
});

// ── the panel's capture failures, before any worker is involved ──
test('capture failures: no host, no image, a missing selection and a bridge failure', async () => {
  const cases = [
    ['no host', null, '眼神调整没接上 Photoshop（宿主没配置），重开软件再试。', ['EYEGAZE_FAILED']],
    ['no image in the reply', async () => ({ docId: 1 }), '抓取没成功：Photoshop 没回图片，检查联动插件是不是连着', ['EYEGAZE_FAILED']],
    ['no selection', async () => { throw Object.assign(new Error('未检测到选区'), { code: 'NO_SELECTION' }); }, '抓取没成功：未检测到选区', []],
    ['a message about the selection', async () => { throw new Error('文档里没有选区'); }, '抓取没成功：文档里没有选区', []],
    ['the link fails', async () => { throw Object.assign(new Error('链路断了'), { code: 'BRIDGE_UNAVAILABLE' }); }, '抓取没成功：链路断了', ['EYEGAZE_FAILED']],
  ];
  for (const [name, bridge, text, codes] of cases) {
    const { page, G, made } = workerPage();
    const w = page.window;
    const reports = [];
    w.ERR = { report: (code) => reports.push(code) };
    if (bridge) G.configure({ bridge, layerType: () => 'smartObject' });
    const body = w.document.createElement('div');
    body.innerHTML = '<button data-twrun>抓取选区</button>' + G.previewHtml() + G.paramsHtml();
    w.document.body.appendChild(body);
    const dispose = G.mount(body);
    await body._twRun();
    assert.equal(body.querySelector('[data-eg-status]').textContent, text, name);
    assert.deepEqual(reports, codes, name);
    assert.equal(made.length, 0, name + ': no worker was started');
    assert.equal(body.querySelector('[data-twrun]').disabled, false, name + ': the main button is usable again');
    assert.ok(Array.from(body.querySelectorAll('[data-eg-needs]')).every((b) => b.disabled), name + ': nothing to adjust yet');
    dispose();
    assert.equal(body._twRun, null);
    closeAllPages();
  }
});

test('open needs the tool strip', async () => {
  const { G } = workerPage();
  await assert.rejects(G.open(), { message: '工具大卡没加载起来，重新打开软件再试' });
});
