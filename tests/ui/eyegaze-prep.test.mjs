// The eye-gaze preparation on synthetic faces with a known answer, run on OpenCV's real web
// build in Node: fitted iris circles, notes and fallbacks, the neutral re-composition, a fixed
// random seed, manual circles, the processing size and the module's own distance transform.
import test from 'node:test';
import assert from 'node:assert/strict';
import { makeFace, EYES, loadCv, loadPrep } from './lib/eyegaze-face.mjs';

const P = loadPrep();
const { cv } = await loadCv();
const K = P.makeCv(cv);
const eyeAt = (x, y, o = {}) => Object.assign({ cx: x, cy: y, R: 17, pupil: 0.38, hw: 46, up: 21, low: 17, light: true }, o);
const sideOf = (r, side) => r.eyes.find((e) => e.side === side);
const centreOf = (e) => [e.crop[0] + e.iris[0], e.crop[1] + e.iris[1]];

const FACES = [
  { name: 'wide eyes with a catch light', eyes: EYES.wide(), lights: 1 },
  { name: 'narrow eyes without a catch light', w: 320, h: 240, lights: 0,
    eyes: [eyeAt(110, 120, { R: 10, pupil: 0.4, hw: 26, up: 11, low: 9, light: false }), eyeAt(210, 120, { R: 10, pupil: 0.4, hw: 26, up: 11, low: 9, light: false })] },
  { name: 'large irises', lights: 1, eyes: [eyeAt(130, 150, { R: 22, pupil: 0.3, hw: 50, up: 24, low: 20 }), eyeAt(290, 150, { R: 22, pupil: 0.3, hw: 50, up: 24, low: 20 })] },
];

for (const face of FACES) {
  test('preparation finds the irises of ' + face.name, () => {
    const { image, points } = makeFace({ w: face.w, h: face.h, eyes: face.eyes });
    const r = P.prepare(cv, image, [points], null, { inW: image.w, inH: image.h });
    assert.equal(r.ok, true);
    assert.equal(r.faces, 1);
    assert.deepEqual(r.eyes.map((e) => e.side), ['R', 'L']);
    face.eyes.forEach((want, k) => {
      const e = r.eyes[k];
      const [x, y] = centreOf(e);
      assert.ok(Math.hypot(x - want.cx, y - want.cy) <= 1, `${e.side} centre (${x.toFixed(2)}, ${y.toFixed(2)}) is within 1 px of (${want.cx}, ${want.cy})`);
      assert.ok(Math.abs(e.R - want.R) / want.R <= 0.05, `${e.side} radius ${e.R.toFixed(2)} is within 5 % of ${want.R}`);
      assert.ok(e.neutralErr <= 10, `${e.side} re-composes the unmoved eye within 10 (got ${e.neutralErr})`);
      const light = e.notes.filter((n) => n.startsWith('眼神光'));
      assert.deepEqual(light, face.lights ? ['眼神光 ' + face.lights + ' 处'] : []);
      for (const [k2, L] of Object.entries(e.layers)) {
        const size = k2.startsWith('tex') ? [e.texSize, e.texSize] : [e.crop[2], e.crop[3]];
        assert.deepEqual([L.w, L.h, L.data.length], [...size, size[0] * size[1] * 4], k2 + ' has its size');
      }
    });
    assert.deepEqual(r.eyes.map((e) => e.nasal), [1, -1], 'each eye knows the side of the other');
  });
}

test('the same image prepared twice gives the same layers byte for byte', () => {
  const { image, points } = makeFace({ eyes: EYES.wide() });
  const a = P.prepare(cv, image, [points], null, {});
  const b = P.prepare(cv, image, [points], null, {});
  a.eyes.forEach((e, k) => {
    for (const name of Object.keys(e.layers)) assert.ok(Buffer.from(e.layers[name].data).equals(Buffer.from(b.eyes[k].layers[name].data)), e.side + ' ' + name + ' differs on the second run');
  });
});

test('an eye too closed for the refinement keeps the landmark outline and says so', () => {
  const { image, points } = makeFace({ eyes: [eyeAt(130, 150, { up: 3, low: 2.5 }), eyeAt(290, 150)] });
  const r = P.prepare(cv, image, [points], null, {});
  const closed = sideOf(r, 'R');
  assert.ok(closed.notes.some((n) => n === '眼睛太小，眼眶线没精修' || n.startsWith('眼眶线精修')), closed.notes.join(' | '));
  assert.ok(!sideOf(r, 'L').notes.some((n) => n.startsWith('眼睛太小')));
});

test('no usable face: fewer than 478 points or none at all', () => {
  const { image, points } = makeFace({ eyes: EYES.wide() });
  for (const faces of [[points.slice(0, 468)], []]) {
    assert.throws(() => P.prepare(cv, image, faces, null, {}), (e) => e instanceof P.EyeGazeError && e.code === 'EYEGAZE_UNUSABLE' && e.message === '没找到人脸（要正脸或微侧脸、眼睛睁开）');
  }
});

test('a manual circle widens the crop and sets the joint radius', () => {
  const { image, points } = makeFace({ eyes: [eyeAt(130, 150, { R: 20, hw: 52, up: 24, low: 20 }), eyeAt(290, 150, { R: 20, hw: 52, up: 24, low: 20 })], landmarkR: 1, landmarkShift: [0, 0] });
  K.seed(P.RNG_SEED);
  const core = P.prepareCore(K, image, P.facesFromPoints([points]), { R: [130, 150, 30] });
  assert.equal(core.cropR.toFixed(2), '23.08');
  const nearest = core.radii.reduce((a, r) => (Math.abs(r - 30) < Math.abs(a - 30) ? r : a));
  assert.equal(core.jointR, nearest);
  const manual = core.eyes.find((o) => o.eye.side === 'R').eye;
  assert.equal(manual.R, 30);
  assert.ok(manual.notes.includes('眼珠圈是手动调的'));
  assert.ok(!core.eyes.find((o) => o.eye.side === 'L').eye.notes.includes('眼珠圈是手动调的'));
});

test('the processing image: reduced to 2048, then enlarged within MAX_UP and WORK_MAX', () => {
  for (const [w, h, up, want] of [[4000, 3000, 3, [4096, 3072]], [1000, 800, 3, [3000, 2400]], [1000, 800, 1, [1000, 800]], [3000, 1000, 1, [2048, 683]]]) {
    const img = P.workImage(K, { w, h, c: 3, data: new Uint8Array(w * h * 3).fill(90) }, up);
    assert.deepEqual([img.w, img.h], want, `${w}×${h} at ${up}x`);
  }
});

test('a refinement whose area is off by 35 % or more keeps the landmark outline', () => {
  for (const [area, note] of [[140, '眼眶线精修结果离谱(面积变40%)，用的关键点原线'], [60, '眼眶线精修结果离谱(面积变-40%)，用的关键点原线'], [120, null]]) {
    const r = P.checkArea(new Uint8Array(1), area, 100);
    assert.equal(r.note || null, note, 'area ' + area);
  }
});

test('the chamfer distance gives 1, 1.4 and 2.1969 around a lone zero pixel', () => {
  const zero = new Uint8Array(49);
  zero[3 * 7 + 3] = 1;
  const d = P.chamfer(zero, 7, 7);
  const at = (x, y) => d[(3 + y) * 7 + 3 + x];
  assert.deepEqual([at(0, 0), at(1, 0), at(0, -1), at(1, 1), at(-1, 1), at(2, 1), at(-1, -2)], [0, 1, 1, Math.fround(1.4), Math.fround(1.4), Math.fround(2.1969), Math.fround(2.1969)]);
  assert.equal(at(2, 0), 2);
});
