// The difference mask against OpenCV 4.6 (Debian's python3-opencv) on small seeded fixtures:
// Otsu's threshold, the chamfer distance (L2, masks 3 and 5), 8-connected labelling and the
// Gaussian blur with reflect-101 border. The mask is meant to equal an OpenCV composition of
// the method, so a drift in any step shows here first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { loadScripts, rng } from './lib/pure.mjs';

const DM = loadScripts(['color/diff-mask-core.js']).K4DiffMask;

const PY = String.raw`
import sys, json, numpy as np, cv2
d = sys.argv[1]
out = {}
for case in json.load(open(d + '/cases.json')):
    w, h, name = case['w'], case['h'], case['name']
    du = np.fromfile(d + '/' + name + '.du', dtype=np.uint8).reshape(h, w)
    m = np.fromfile(d + '/' + name + '.mask', dtype=np.uint8).reshape(h, w)
    t, _ = cv2.threshold(du, 0, 255, cv2.THRESH_BINARY + cv2.THRESH_OTSU)
    cv2.distanceTransform(m, cv2.DIST_L2, 3).astype(np.float32).tofile(d + '/' + name + '.d3')
    cv2.distanceTransform(m, cv2.DIST_L2, 5).astype(np.float32).tofile(d + '/' + name + '.d5')
    n, labels = cv2.connectedComponents(m, connectivity=8, ltype=cv2.CV_32S)
    labels.astype(np.int32).tofile(d + '/' + name + '.cc')
    for sigma, k in case['blur']:
        cv2.GaussianBlur(m.astype(np.float32), (k, k), sigma, borderType=cv2.BORDER_REFLECT_101).tofile(d + '/' + name + '.g' + str(k))
    out[name] = {'otsu': int(t), 'count': int(n) - 1}
print(json.dumps(out))
`;

function fixtures() {
  const cases = [];
  for (const [name, w, h, seed] of [['odd', 127, 61, 1], ['square', 64, 64, 2], ['thin', 97, 7, 3]]) {
    const r = rng(seed);
    const du = new Uint8Array(w * h);
    const mask = new Uint8Array(w * h);
    // Background noise, a few bright blobs and a line: a histogram with two humps.
    for (let i = 0; i < du.length; i++) du[i] = Math.floor(r() * 30);
    for (let b = 0; b < 5; b++) {
      const cx = Math.floor(r() * w), cy = Math.floor(r() * h), rad = 2 + Math.floor(r() * 8);
      for (let y = Math.max(0, cy - rad); y < Math.min(h, cy + rad); y++) for (let x = Math.max(0, cx - rad); x < Math.min(w, cx + rad); x++) if ((x - cx) ** 2 + (y - cy) ** 2 < rad * rad) du[y * w + x] = 120 + Math.floor(r() * 100);
    }
    for (let x = 3; x < w - 3; x++) du[Math.floor(h / 2) * w + x] = 200;
    for (let i = 0; i < du.length; i++) mask[i] = du[i] > 60 || r() < 0.02 ? 1 : 0;
    cases.push({ name, w, h, du, mask, blur: [[0.8, 5], [2.3, 19], [1.1, 9]] });
  }
  return cases;
}

// Debian's interpreter carries Debian's OpenCV; another python3 first on PATH may not.
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
const hasCv = spawnSync(PYTHON, ['-c', 'import cv2'], { stdio: 'ignore' }).status === 0;

test('parity with OpenCV: Otsu, chamfer distance, 8-connected labels, Gaussian blur', { skip: hasCv ? false : 'python3-opencv is not installed (scripts/setup test)' }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dm-cv-'));
  try {
    const cases = fixtures();
    for (const c of cases) { fs.writeFileSync(path.join(dir, c.name + '.du'), c.du); fs.writeFileSync(path.join(dir, c.name + '.mask'), c.mask); }
    fs.writeFileSync(path.join(dir, 'cases.json'), JSON.stringify(cases.map(({ name, w, h, blur }) => ({ name, w, h, blur }))));
    const run = spawnSync(PYTHON, ['-c', PY, dir], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    const cv = JSON.parse(run.stdout);
    const f32 = (name) => { const b = fs.readFileSync(path.join(dir, name)); return new Float32Array(b.buffer, b.byteOffset, b.length / 4); };
    for (const c of cases) {
      const { name, w, h } = c;
      assert.equal(DM.otsu(c.du), cv[name].otsu, `${name}: Otsu`);
      for (const size of [3, 5]) {
        const ref = f32(name + '.d' + size);
        const ours = DM.distance(c.mask, w, h, size);
        const bad = ref.findIndex((v, i) => v !== ours[i]);
        assert.equal(bad, -1, `${name}: distance mask ${size} at ${bad}: ${ref[bad]} vs ${ours[bad]}`);
      }
      const b = fs.readFileSync(path.join(dir, name + '.cc'));
      const ref = new Int32Array(b.buffer, b.byteOffset, b.length / 4);
      const renum = new Map();
      const refRaster = ref.map((l) => { if (!l) return 0; if (!renum.has(l)) renum.set(l, renum.size + 1); return renum.get(l); });
      const ours = DM.components(c.mask, w, h);
      assert.equal(ours.count, cv[name].count, `${name}: component count`);
      assert.ok(refRaster.every((v, i) => v === ours.labels[i]), `${name}: labels`);
      for (const [sigma, k] of c.blur) {
        const g = f32(name + '.g' + k);
        const plain = DM.gaussian(c.mask, w, h, sigma, k);
        const fast = DM.gaussian(c.mask, w, h, sigma, k, { binary: true });
        let worst = 0;
        for (let i = 0; i < g.length; i++) worst = Math.max(worst, Math.abs(g[i] - plain[i]), Math.abs(g[i] - fast[i]));
        assert.ok(worst <= 1e-6, `${name}: Gaussian σ ${sigma} k ${k} differs by ${worst}`);
      }
    }
  } finally { fs.rmSync(dir, { recursive: true, force: true }); }
});
