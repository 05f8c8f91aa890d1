// The eye-gaze tool's live work in real Chromium on k4-page-host's main page: one slider move
// (K4EyeGazeCore.renderAll of both eyes) on the prepared portrait at processing factor 1 and 3,
// against the same per-move composition from OpenCV 4.6 (bench/ui/eye_gaze_reference, built by
// `make bench`) on the same layers in the same run: warpAffine of the iris texture into each
// crop, then the mask, shade, front-layer and catch-light blends. Prints both medians, their
// ratio and the share of a 16.7 ms frame, and the preparation's seconds at 2048 and 4096.
//   node bench/ui/eye-gaze.bench.mjs
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, repoRoot } from '../../tests/e2e/lib/page-host.mjs';
import { withMainPage } from '../lib/main-page.mjs';

const RUNS = 21;
const FRAME_MS = 16.7;
const reference = path.join(buildDir, 'bench', 'ui', 'eye_gaze_reference');
if (!existsSync(reference)) {
  console.error('eye_gaze_reference is not built: run `make bench` first');
  process.exit(1);
}
const portrait = readFileSync(path.join(repoRoot, 'tests', 'fixtures', 'eyegaze', 'astronaut.png')).toString('base64');
const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-eyegaze-bench-'));

// The eyes file the reference reads: count, then per eye its sizes, the texture mapping, the
// catch-light shift and mask settings, and six RGBA layers.
function eyesFile(eyes) {
  const parts = [Buffer.from(Int32Array.of(eyes.length).buffer)];
  for (const e of eyes) {
    parts.push(Buffer.from(Int32Array.of(e.w, e.h, e.t).buffer), Buffer.from(Float32Array.of(...e.m, e.dx, e.dy, e.scale, e.shrink, e.feather).buffer));
    for (const k of ['base', 'orig', 'maps1', 'maps2', 'tex_flat', 'tex_a']) parts.push(Buffer.from(e.layers[k], 'base64'));
  }
  return Buffer.concat(parts);
}

try {
  await withMainPage(() => !!(window.K4EyeGaze && window.K4EyeGazeCore), async (page) => {
    for (const up of [1, 3]) {
      const r = await page.evaluate(async ({ b64, up, runs }) => {
        const c = document.createElement('canvas');
        c.width = c.height = 2048;
        const bmp = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0))], { type: 'image/png' }));
        c.getContext('2d').drawImage(bmp, 0, 0, 2048, 2048);
        const png = new Uint8Array(await (await new Promise((res) => c.toBlob(res, 'image/png'))).arrayBuffer());
        const reply = await K4EyeGaze.callWorker({ cmd: 'prepare', bytes: png, mime: 'image/png', up, key: 'bench-' + up });
        const res = reply.result;
        const C = K4EyeGazeCore;
        const eyes = res.eyes.map((e) => {
          const layers = {};
          for (const k of Object.keys(e.layers)) layers[k] = { w: e.layers[k].w, h: e.layers[k].h, data: new Uint8ClampedArray(e.layers[k].data.buffer || e.layers[k].data) };
          return Object.assign({}, e, { x0: e.crop[0], y0: e.crop[1], w: e.crop[2], h: e.crop[3], layers, out: new Uint8ClampedArray(e.crop[2] * e.crop[3] * 4) });
        });
        const params = (k) => ({ mode: 'manual', yaw: k % 2 ? 20 : -20, pitch: 5 });
        C.renderAll(eyes, params(0), res.sdfScale);
        const times = [];
        for (let k = 0; k < runs; k++) { const t = performance.now(); C.renderAll(eyes, params(k), res.sdfScale); times.push(performance.now() - t); }
        times.sort((a, b) => a - b);
        // The same move's mapping for the reference: crop pixel → texture coordinates.
        const p = params(runs - 1);
        const { ipd } = C.eyePair(eyes);
        const b64of = (d) => { let s = ''; for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000)); return btoa(s); };
        const ref = eyes.map((e) => {
          const g = C.gazeFor(e, p, ipd);
          let c0 = g.gx, s0 = g.gy;
          const pl = Math.hypot(c0, s0);
          if (pl < 1e-6) { c0 = 1; s0 = 0; } else { c0 /= pl; s0 /= pl; }
          const k = 1 / Math.max(0.2, g.gz);
          const a11 = k * c0 * c0 + s0 * s0, a12 = (k - 1) * c0 * s0, a22 = k * s0 * s0 + c0 * c0;
          const tc = (e.texSize - 1) / 2, [cx, cy] = g.centre;
          const follow = 0.4;
          const layers = {};
          for (const name of ['base', 'orig', 'maps1', 'maps2', 'tex_flat', 'tex_a']) layers[name] = b64of(e.layers[name].data);
          return {
            w: e.w, h: e.h, t: e.texSize, m: [a11, a12, tc - a11 * cx - a12 * cy, a12, a22, tc - a12 * cx - a22 * cy],
            dx: (cx - e.iris[0]) * follow, dy: (cy - e.iris[1]) * follow, scale: res.sdfScale, shrink: 0, feather: 0.6, layers,
          };
        });
        return { ms: times[times.length >> 1], seconds: res.seconds, size: res.w + '×' + res.h, ref };
      }, { b64: portrait, up, runs: RUNS });
      const file = path.join(dir, 'eyes-' + up + '.bin');
      writeFileSync(file, eyesFile(r.ref));
      const cvMs = Number(execFileSync(reference, [file, String(RUNS)], { encoding: 'utf8' }).trim());
      console.log(`factor ${up} (${r.size}): preparation ${r.seconds.toFixed(2)} s; one move: page ${r.ms.toFixed(2)} ms, OpenCV ${cvMs.toFixed(2)} ms, ratio ${(r.ms / cvMs).toFixed(2)}, ${(100 * r.ms / FRAME_MS).toFixed(0)} % of a 16.7 ms frame`);
    }
  });
} finally {
  rmSync(dir, { recursive: true, force: true });
}
