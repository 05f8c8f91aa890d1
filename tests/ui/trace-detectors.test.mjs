// The retouch-trace detectors on seeded textures: seams at fixed columns against wandering
// natural edges, grain loss against uniform blur and small patches, and the fusion's pairing,
// ranking and de-duplication on hand-made grids.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, rng } from './lib/pure.mjs';

const C = loadScripts(['color/seam-detector.js', 'color/precision-detector.js', 'color/fusion-detector.js']);
const { SeamDetector, PrecisionDetector, FusionDetector } = C;

// Shading plus per-pixel grain; `edge(x, y)` adds a colour step, `smooth(x, y)` swaps the
// grain for a blurred copy (a pasted, retouched patch).
function scene(w, h, seed, { edge = () => 0, smooth = () => false, grain = 24 } = {}) {
  const r = rng(seed);
  const g = new Float32Array(w * h);
  for (let i = 0; i < g.length; i++) g[i] = (r() - 0.5) * grain;
  const blurAt = (x, y) => {
    let s = 0;
    for (let dy = -3; dy <= 3; dy++) for (let dx = -3; dx <= 3; dx++) s += g[Math.min(h - 1, Math.max(0, y + dy)) * w + Math.min(w - 1, Math.max(0, x + dx))];
    return s / 49;
  };
  const d = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const base = 100 + 40 * Math.sin(x / 37) + 30 * Math.cos(y / 53);
    const n = smooth(x, y) ? blurAt(x, y) : g[y * w + x];
    const e = edge(x, y);
    const i = (y * w + x) * 4;
    d[i] = base + n + e; d[i + 1] = base * 0.9 + n; d[i + 2] = base * 0.8 + n - e; d[i + 3] = 255;
  }
  return { data: d, width: w, height: h };
}
// Results are made inside the loaded scripts' realm: compare them as plain data.
const eq = (a, b, msg) => assert.deepEqual(JSON.parse(JSON.stringify(a)), b, msg);
const precisionOf = (img) => {
  const a = PrecisionDetector.analyzeTile({ data: img.data, width: img.width, height: img.height });
  return PrecisionDetector.finalize(a.cells, img.width, img.height, 16);
};

test('a colour step pasted at one column over 2000 rows is a strong or long line there, coherence near 1', () => {
  const img = scene(400, 2000, 7, { edge: (x) => (x >= 203 ? 18 : 0) });
  const lines = SeamDetector.scanSeams(img).filter((s) => s.profile === 'strong' || s.profile === 'long');
  assert.ok(lines.length >= 1, 'the step is found');
  for (const s of lines.filter((l) => l.axis === 'vertical')) {
    assert.ok(Math.abs(s.x0 - 203) <= 1 && s.x0 === s.x1, `at the step's column, got ${s.x0}`);
    assert.ok(s.coherence >= 0.85 && s.persistence >= 0.9, JSON.stringify(s));
  }
  // The same picture standing for a document twice its size reports document columns.
  const half = SeamDetector.scanSeams(img, 800, 4000).find((s) => s.profile !== 'local' && s.axis === 'vertical');
  assert.ok(half && Math.abs(half.x0 - 406) <= 2 && half.scanPixelPitch === 2, JSON.stringify(half));
});

test('a drifting natural edge is dropped, and nothing is reported within 8 px of the image edge', () => {
  for (const [name, edge] of [['wobbles by 3 px', (x, y) => (x >= 200 + Math.round(3 * Math.sin(y * 2 * Math.PI / 120)) ? 18 : 0)], ['slants 1 px in 20', (x, y) => (x >= 150 + Math.floor(y / 20) ? 18 : 0)]]) {
    eq(SeamDetector.scanSeams(scene(400, 2000, 8, { edge })).filter((s) => s.axis === 'vertical').map((s) => s.x0), [], `an edge that ${name} is no seam`);
  }
  const nearEdge = scene(400, 2000, 9, { edge: (x) => (x >= 5 ? 18 : 0) });
  const found = SeamDetector.scanSeams(nearEdge).filter((s) => s.axis === 'vertical');
  assert.ok(found.every((s) => s.x0 >= 8 && s.x0 <= 392), JSON.stringify(found.map((s) => s.x0)));
  assert.throws(() => SeamDetector.scanSeams({ data: new Uint8ClampedArray(10), width: 4, height: 4 }), { message: 'Invalid ImageData' });
});

test('grain loss: a large smoothed patch is a candidate; uniform blur and a patch under 32 cells are not', () => {
  const inBox = (b) => (x, y) => x >= b[0] && x < b[2] && y >= b[1] && y < b[3];
  const big = precisionOf(scene(640, 640, 3, { smooth: inBox([160, 160, 320, 320]) }));
  assert.equal(big.candidates.length, 1);
  const c = big.candidates[0];
  assert.ok(c.x >= 144 && c.y >= 144 && c.x + c.width <= 336 && c.y + c.height <= 336 && c.cellCount >= 32 && c.kind === 'local-spectrum-drop', JSON.stringify(c));
  assert.equal(big.version, 2);
  assert.equal(big.stats.expectedCells, 1600);
  eq(precisionOf(scene(640, 640, 3, { smooth: inBox([160, 160, 240, 240]) })).candidates, [], '25 cells');
  eq(precisionOf(scene(640, 640, 4, { smooth: () => true })).candidates, [], 'uniform blur');
  eq(precisionOf(scene(320, 320, 5, { grain: 0 })).candidates, [], 'no grain anywhere');
  assert.throws(() => PrecisionDetector.analyzeTile({ data: new Uint8Array(3), width: 2, height: 2 }), { message: 'Invalid tile pixels' });
});

// A risk grid by hand: `high(x, y)` cells at 80, the rest at 10.
function cellsOf(w, h, high) {
  const cells = [];
  for (let y = 0; y < h; y += 16) for (let x = 0; x < w; x += 16) cells.push({ x, y, width: 16, height: 16, risk: high(x + 8, y + 8) ? 80 : 10 });
  return cells;
}
const seam = (axis, at, from, to, score, profile = 'strong') => (axis === 'vertical' ? { axis, x0: at, x1: at, y0: from, y1: to, score, profile } : { axis, y0: at, y1: at, x0: from, x1: to, score, profile });

test('fusion: a seam along a box edge with a risk jump is a joint item ranked first', () => {
  const W = 640, H = 640;
  const box = { x: 160, y: 160, width: 320, height: 320, score: 70, peak: 90, cellCount: 400 };
  const other = { x: 520, y: 40, width: 96, height: 96, score: 80, peak: 95, cellCount: 36 };
  const inside = (x, y) => (x >= 160 && x < 480 && y >= 160 && y < 480) || (x >= 520 && y >= 40 && x < 616 && y < 136);
  const items = FusionDetector.combine([other, box], [seam('vertical', 140, 150, 500, 5), seam('horizontal', 600, 20, 300, 9)], cellsOf(W, H, inside), W, H, 16);
  eq(items.map((i) => i.type), ['joint', 'precision-only', 'seam-only']);
  const joint = items[0];
  assert.equal(joint.id, 'joint:p1:s0');
  assert.equal(joint.priority, 'high');
  eq([joint.x, joint.y, joint.width, joint.height], [160, 160, 320, 320]);
  const change = joint.evidence.strongestBoundaryChange;
  assert.ok(change.coverage >= 0.3 && change.samples >= 3 && change.boundaryDistancePx === 20 && change.highRiskSide === 'positive', JSON.stringify(change));
  assert.equal(items[2].id, 'seam:s1');
  eq([items[2].width, items[2].height], [280, 1], 'a line still has a one-pixel side');
  // The same seam with no risk change across it stays on its own.
  const flat = FusionDetector.combine([box], [seam('vertical', 140, 150, 500, 5)], cellsOf(W, H, () => true), W, H, 16);
  eq(flat.map((i) => i.type), ['precision-only', 'seam-only']);
});

test('fusion: two seams 3 px apart on one axis become one; bad sizes are refused', () => {
  const items = FusionDetector.combine([], [seam('vertical', 300, 100, 900, 4), seam('vertical', 303, 120, 880, 7), seam('vertical', 360, 100, 900, 3), seam('vertical', 200, 100, 100, 3), { axis: 'vertical', x0: 10, x1: 20, y0: 0, y1: 50, score: 9 }], [], 640, 1000, 16);
  eq(items.map((i) => i.id), ['seam:s1', 'seam:s2'], 'the stronger of the close pair, the distant one; no zero-length or slanted line');
  assert.throws(() => FusionDetector.combine([], [], [], 0, 10), { message: 'width and height must be positive integer pixel dimensions' });
  assert.throws(() => FusionDetector.combine([], [], [], 10, 10, 0), { message: 'cellSize must be a positive number' });
  eq({ ...FusionDetector.DEFAULTS }, { boundaryDistanceCells: 2, minimumRisk: 30, minimumRiskDelta: 18, minimumCoverage: 0.3, minimumSamples: 3 });
});
