// The process-video planner as tables: key-frame comparison and its noise rule, which key
// frames become steps (unchanged, too small, helper layers, forced and switched off), step
// kinds and names, merging to a target length, camera, timeline on beats, frame layouts, and
// the beat grid of synthetic click tracks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const C = require('../../ui-pure/media/psd-video-core.js');
const B = require('../../ui-pure/media/psd-video-beats.js');

// A w × h RGBA picture of flat grey with the given pixels painted white.
function picture(w, h, paint = () => false) {
  const d = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const v = paint(x, y) ? 255 : 100;
    d.set([v, v, v, 255], (y * w + x) * 4);
  }
  return d;
}
const near = (a, b, eps, what) => assert.ok(Math.abs(a - b) <= eps, `${what}: ${a} vs ${b}`);
// A comparison oracle from a table of ratios by pair ("0-1": 0.1); bbox and centroid fixed.
function oracle(ratios, bbox = [0.4, 0.4, 0.6, 0.6], others = 0) {
  return (i, j) => {
    const r = ratios[i + '-' + j] ?? ratios[j + '-' + i] ?? others;
    return { ratio: r, bbox: r > 0 ? bbox : null, cx: 0.5, cy: 0.5 };
  };
}
const still = () => ({ blocks: 0, movedShare: 0 });
const keys = (n, over = {}) => Array.from({ length: n }, (_, i) => Object.assign({ id: 100 + i, name: '图层 ' + i, kind: 'pixel', title: '', forceMode: '', forceInclude: false, blocked: '' }, over[i] || {}));

test('comparison: identical frames change nothing; a stray pixel and a one-pixel line are noise; a patch counts', () => {
  const w = 40, h = 30, base = picture(w, h);
  const same = C.compare(base, picture(w, h), w, h);
  assert.deepEqual([same.ratio, same.bbox, same.cx, same.cy], [0, null, 0.5, 0.5]);
  for (const [what, paint] of [['one pixel', (x, y) => x === 10 && y === 10], ['a line one pixel wide', (x, y) => x === 20 && y > 2 && y < 27], ['the border', (x, y) => y === 0]]) {
    assert.equal(C.compare(base, picture(w, h, paint), w, h).ratio, 0, what);
  }
  const patch = C.compare(base, picture(w, h, (x, y) => x >= 10 && x < 14 && y >= 6 && y < 9), w, h);
  assert.equal(patch.ratio, 12 / (w * h));
  assert.deepEqual(patch.bbox, [10 / w, 6 / h, 14 / w, 9 / h]);
  near(patch.cx, 12 / w, 1e-9, 'cx');
  near(patch.cy, 7.5 / h, 1e-9, 'cy');
  // Alpha is ignored; a change at the threshold is none.
  const faint = base.slice();
  for (let i = 0; i < faint.length; i += 4) { faint[i] += 6; faint[i + 3] = 0; }
  assert.equal(C.compare(base, faint, w, h).ratio, 0);
});

test('motion finds a shifted texture and not a recoloured one', () => {
  const w = 64, h = 48;
  const tex = (dx) => { const d = new Uint8ClampedArray(w * h * 4); for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) { const v = ((x - dx) * 37 + y * 91) % 251; d.set([v, (v * 3) % 256, 255 - v, 255], (y * w + x) * 4); } return d; };
  const mask = new Uint8Array(w * h).fill(1);
  const shifted = C.motion(tex(0), tex(3), w, h, mask);
  assert.ok(shifted.blocks >= 4 && shifted.movedShare > 0.5, JSON.stringify(shifted));
  const brighter = tex(0).map((v, i) => (i % 4 === 3 ? v : Math.min(255, v + 40)));
  assert.equal(C.motion(tex(0), brighter, w, h, mask).movedShare, 0);
  assert.deepEqual(C.motion(tex(0), tex(3), w, h, new Uint8Array(w * h)), { blocks: 0, movedShare: 0 });
});

test('step kinds: colour layers wipe, moved blocks morph, local changes reveal in the style of their shape', () => {
  const moved = () => ({ blocks: 6, movedShare: 0.8 });
  const rows = [
    [{ kind: 'curves' }, { ratio: 0.01, bbox: [0.1, 0.1, 0.2, 0.2] }, moved, 'wipe', null],
    [{ kind: 'pixel' }, { ratio: 0.7, bbox: [0, 0, 1, 1] }, still, 'wipe', null],
    [{ kind: 'pixel' }, { ratio: 0.7, bbox: [0, 0, 1, 1] }, moved, 'morph', null],
    [{ kind: 'pixel' }, { ratio: 0.1, bbox: [0.2, 0.2, 0.6, 0.6] }, () => ({ blocks: 3, movedShare: 1 }), 'reveal', 'grow'],
    [{ kind: 'pixel' }, { ratio: 0.003, bbox: [0.2, 0.2, 0.3, 0.3] }, still, 'reveal', 'fade'],
    [{ kind: 'pixel' }, { ratio: 0.12, bbox: [0, 0.5, 0.4, 0.8] }, still, 'reveal', 'slide'],
    [{ kind: 'pixel' }, { ratio: 0.02, bbox: [0.1, 0.45, 0.8, 0.55] }, still, 'reveal', 'brush'],
    [{ kind: 'pixel' }, { ratio: 0.1, bbox: null }, still, 'reveal', 'fade'],
  ];
  for (const [key, c, mot, mode, style] of rows) assert.deepEqual(C.classify(key, c, mot), { mode, style }, JSON.stringify([key, c]));
  // The layer kind decides before any motion is estimated.
  C.classify({ kind: 'levels' }, { ratio: 0.9 }, () => { throw new Error('motion asked for a colour layer'); });
});

test('planning: unchanged, too small, switched off, blocked, forced and helper layers', () => {
  const rows = [
    ['identical frames are stuck as unchanged', keys(2), { '0-1': 0 }, {}, [], [{ index: 1, reason: '没变化', stuck: true }]],
    ['a tiny change is too small', keys(2), { '0-1': 0.0001 }, {}, [], [{ index: 1, reason: '变化太小' }]],
    ['forced on with a tiny change is kept', keys(2, { 1: { forceInclude: true } }), { '0-1': 0.0001 }, {}, ['0-1'], []],
    ['forced on with no change at all stays out', keys(2, { 1: { forceInclude: true } }), { '0-1': 0 }, {}, [], [{ index: 1, reason: '没变化', stuck: true }]],
    ['switched off', keys(3), { '0-1': 0.1, '0-2': 0.2 }, { excluded: { 101: true } }, ['0-2'], [{ index: 1, reason: '手动去掉' }]],
    ['blocked', keys(3, { 1: { blocked: '图层锁定' } }), { '0-1': 0.1, '0-2': 0.2 }, {}, ['0-2'], [{ index: 1, reason: 'PS 没能打开这一层', blocked: '图层锁定' }]],
    // A layer that changes something and the next that changes it back: a helper.
    ['a helper layer', keys(4), { '0-1': 0.05, '1-2': 0.05, '0-2': 0.01, '2-3': 0.3 }, {}, ['0-2', '2-3'], [{ index: 1, reason: '辅助层（下一步又变回去）' }]],
    ['a real step followed by another real step is no helper', keys(3), { '0-1': 0.05, '1-2': 0.05, '0-2': 0.08 }, {}, ['0-1', '1-2'], []],
  ];
  for (const [what, k, ratios, opts, steps, skipped] of rows) {
    const plan = C.planSteps(k, oracle(ratios), still, opts);
    assert.deepEqual(plan.steps.map((s) => s.a + '-' + s.b), steps, what);
    assert.deepEqual(plan.skipped, skipped, what);
  }
});

test('steps are named by the title, then AI for raw generations, then the layer, then the animation', () => {
  const k = keys(5, { 1: { title: '换背景', name: 'Layer 9' }, 2: { name: 'TEMP_RAW_0003' }, 3: { name: '盖印 2' }, 4: { name: '', kind: 'curves' } });
  const plan = C.planSteps(k, oracle({}, undefined, 0.1), still);
  assert.deepEqual(plan.steps.map((s) => [s.name, s.titled, s.mode]), [['换背景', true, 'reveal'], ['AI 局部修改', false, 'reveal'], ['盖印 2', false, 'reveal'], ['调色', false, 'wipe']]);
  const forced = C.planSteps(keys(2, { 1: { forceMode: 'morph' } }), oracle({ '0-1': 0.1 }), still).steps[0];
  assert.deepEqual([forced.mode, forced.style], ['morph', null]);
  near(forced.weight, 1 + 2.2 * Math.sqrt(0.1) + 0.6, 1e-9, 'a morph weighs more');
});

test('ten equal steps merge down to eight for 15 s; merged names and titles combine', () => {
  const n = 11;
  const ratios = {};
  for (let i = 0; i < n; i++) for (let j = i + 1; j < n; j++) ratios[i + '-' + j] = 0.04;
  const k = keys(n, { 1: { title: '提亮' } });
  const steps = C.planSteps(k, oracle(ratios), still).steps;
  assert.equal(steps.length, 10);
  const fitted = C.fitSteps(k, steps, oracle(ratios), still, { target: 15, intro: 1.2, outro: 4.2, minStep: 1.1 });
  assert.equal(fitted.length, 8);
  // The first pair of equal weight goes first, twice: steps 1, 2 and 3 became one.
  assert.deepEqual([fitted[0].a, fitted[0].b, fitted[0].name, fitted[0].titled, fitted[0].layerNames], [0, 3, '提亮 + 图层 2 + 图层 3', true, ['图层 1', '图层 2', '图层 3']]);
  assert.deepEqual(fitted.slice(1).map((s) => s.b - s.a), [1, 1, 1, 1, 1, 1, 1]);
  assert.equal(C.fitSteps(k, steps, oracle(ratios), still, { target: 90, intro: 1.2, outro: 4.2 }).length, 10);
  assert.equal(C.fitSteps(k, steps.slice(0, 1), oracle(ratios), still, { target: 1, intro: 1.2, outro: 4.2 }).length, 1);
});

test('timeline on beats: odd beat counts above two move to the even neighbour nearer the wish', () => {
  const full = [0, 0, 1, 1];
  for (const [wanted, beats] of [[1.6, 4], [2.4, 4], [1.2, 2], [3.2, 6], [0.2, 1]]) {
    const s = [{ weight: 1, cam: full, zoom: false }];
    C.timeline(s, full, { target: wanted, intro: 0, outro: 0, period: 0.5, firstBeat: 0, minStep: 0.1, maxStep: 9 });
    assert.equal(s[0].beats, beats, 'wanted ' + wanted);
    near(s[0].dur, beats * 0.5, 1e-9, 'length of ' + wanted);
  }
  // The intro ends on a beat (at least the first after 0) and the end is snapped too.
  const s = [{ weight: 1, cam: full, zoom: false }];
  const tl = C.timeline(s, full, { target: 10, intro: 1.2, outro: 4.2, period: 0.5, firstBeat: 0.1 });
  near(tl.introEnd, 1.1, 1e-9, 'intro end');
  near(tl.end, 0.1 + Math.round((tl.outroStart + 4.2 - 0.1) / 0.5) * 0.5, 1e-9, 'end');
});

test('timeline without beats: phases of a close-up that hands back to the full view', () => {
  const full = [0, 0, 1, 1], close = [0.3, 0.3, 0.3, 0.3];
  const steps = [{ weight: 1, cam: close, zoom: true }, { weight: 1, cam: full, zoom: false }];
  const tl = C.timeline(steps, full, { target: 10, intro: 1.2, outro: 4.2 });
  const [a, b] = steps;
  near(a.dur, 2.3, 1e-9, 'each step gets its share');
  near(a.camIn, 0.5, 1e-9, 'camera in');
  near(a.camOut, 0.5, 1e-9, 'camera out');
  near(a.trans, 0.72 * 1.3, 1e-9, 'transition');
  near(a.camIn + a.trans + a.hold + a.camOut, a.dur, 1e-9, 'phases add up');
  assert.deepEqual([b.camIn, b.camOut, b.camFrom], [0, 0, full]);
  near(tl.introEnd, 1.2, 1e-9, 'intro end');
  near(tl.outroStart, 1.2 + 4.6, 1e-9, 'outro start');
  near(tl.end, 1.2 + 4.6 + 4.2, 1e-9, 'end');
});

test('camera: wipes and large changes stay at the full view, small ones get a close-up that is reused while it holds them', () => {
  const steps = [
    { mode: 'wipe', bbox: [0.4, 0.4, 0.5, 0.5] },
    { mode: 'reveal', bbox: [0.4, 0.4, 0.5, 0.5] },
    { mode: 'reveal', bbox: [0.42, 0.42, 0.48, 0.48] },
    { mode: 'reveal', bbox: [0, 0, 0.6, 0.6] },
    { mode: 'reveal', bbox: null },
  ];
  C.planCamera(steps, 1, 1, { x: 0.5, y: 0.5 });
  assert.deepEqual(steps.map((s) => s.zoom), [false, true, true, false, false]);
  assert.equal(steps[2].cam, steps[1].cam);
  const v = steps[1].cam;
  near(v[2], 0.3, 1e-9, 'a close-up is at least 0.3 of the full width');
  near(v[0], 0.3, 1e-9, 'centred on the change');
  // In "fill" the full view is the largest window of the frame's aspect around the focus.
  assert.deepEqual(C.fullView(1, 1.0005, null), [0, 0, 1, 1]);
  const fill = C.fullView(16 / 9, 9 / 16, { x: 0.9, y: 0.5 });
  near(fill[2], (9 / 16) / (16 / 9), 1e-9, 'window width');
  near(fill[0] + fill[2], 1, 1e-9, 'clamped inside the image');
});

test('layouts: a 16:9 picture in the 9:16 frame spans 94 % of its width above the caption; fill covers the frame', () => {
  const l = C.layout('9:16', 1600, 900, 'blur');
  assert.deepEqual([l.W, l.H, l.unit, l.label], [1080, 1920, 1080, '抖音 / 快手 / 视频号']);
  near(l.box.x / l.W, 0.03, 0.001, 'left');
  near((l.box.x + l.box.w) / l.W, 0.97, 0.001, 'right');
  near(l.box.h, l.box.w * 9 / 16, 1, 'aspect kept');
  const areaTop = 0.10 * 1920, areaH = 1920 * 0.66 - Math.round(0.11 * 1080) - 0.02 * 1080;
  near(l.box.y + l.box.h / 2, areaTop + areaH / 2, 1, 'centred above the caption');
  near(l.caption.y, l.box.y + l.box.h + 0.025 * 1080, 1e-9, 'caption below the picture');
  assert.equal(l.caption.overlay, false);
  near(l.watermark.x, 1080 * 0.85, 1e-9, 'mark at the right edge of the safe area');
  near(l.watermark.y, 192 + 10.8, 1e-9, 'mark top');
  assert.equal(l.watermark.size, 26);
  for (const key of ['3:4', '16:9', '4:5']) {
    const s = C.layout(key, 4000, 6000, 'solid');
    near(s.box.w / s.box.h, 4000 / 6000, 0.01, key + ' keeps the image aspect');
    assert.ok(s.box.x >= s.safe.x - 0.5 && s.box.x + s.box.w <= s.safe.x + s.safe.w + 0.5, key + ' inside the safe area');
  }
  const f = C.layout('16:9', 4000, 6000, 'fill');
  assert.deepEqual(f.box, { x: 0, y: 0, w: 1920, h: 1080 });
  assert.equal(f.caption.overlay, true);
  near(f.caption.y + f.caption.h, f.safe.y + f.safe.h, 1e-9, 'overlay caption at the bottom of the safe area');
});

test('utilities: ease is smoothstep clamped, views compare within 1e-6', () => {
  assert.deepEqual([C.ease(-1), C.ease(0.5), C.ease(2)], [0, 0.5, 1]);
  assert.deepEqual(C.lerpView([0, 0, 1, 1], [0.5, 0.5, 0.5, 0.5], 1), [0.5, 0.5, 0.5, 0.5]);
  assert.equal(C.sameView([0, 0, 1, 1], [0, 0, 1, 1 + 5e-7]), true);
  assert.equal(C.sameView([0, 0, 1, 1], [0, 0, 1, 1 + 2e-6]), false);
  assert.deepEqual(C.STEP_LABEL, { wipe: '调色', reveal: '局部修改', morph: '液化' });
  assert.equal(C.COLOR_KINDS.length, 16);
});

// A click track: a decaying low thump with a little noise on every beat, from 0.25 s.
function clicks(bpm, secs, sr = 48000) {
  const pcm = new Float32Array(Math.round(secs * sr));
  let seed = 7;
  const rnd = () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x7fffffff * 2 - 1; };
  for (let i = 0; i < pcm.length; i++) pcm[i] = 0.01 * rnd();
  for (let t = 0.25; t < secs; t += 60 / bpm) {
    const s0 = Math.round(t * sr);
    for (let i = 0; i < 0.25 * sr && s0 + i < pcm.length; i++) pcm[s0 + i] += Math.exp(-i / (0.05 * sr)) * (0.7 * Math.sin(2 * Math.PI * 55 * i / sr) + 0.2 * rnd());
  }
  return pcm;
}

test('beat grids of click tracks; a steady 180 BPM reads as its half, 90, on every other click', () => {
  for (const [bpm, found] of [[70, 70], [115, 115], [180, 90]]) {
    const g = B.detect(clicks(bpm, 20), 48000);
    assert.ok(g, bpm + ' BPM found');
    near(g.bpm, found, 0.5, bpm + ' BPM');
    near(g.period, 60 / found, 0.005, bpm + ' BPM period');
    // The beats sit on the clicks (the onset frames lead the thump by less than a frame).
    near(g.firstBeat, 0.25, 0.03, bpm + ' BPM first beat');
    assert.ok(g.firstBeat >= 0 && g.firstBeat < g.period);
    for (const t of g.beats) near(((t - 0.25) / (60 / bpm)) % 1 > 0.5 ? 1 - ((t - 0.25) / (60 / bpm)) % 1 : ((t - 0.25) / (60 / bpm)) % 1, 0, 0.1, bpm + ' BPM beat at ' + t);
    assert.ok(g.beats[g.beats.length - 1] <= 20 && g.beats.length >= Math.floor((20 - 0.3) / g.period));
  }
});

test('no beat grid: silence, and less than two seconds of sound', () => {
  assert.equal(B.detect(new Float32Array(48000 * 10), 48000), null);
  assert.equal(B.detect(clicks(115, 1.9), 48000), null);
  assert.equal(B.detect(new Float32Array(0), 48000), null);
});
