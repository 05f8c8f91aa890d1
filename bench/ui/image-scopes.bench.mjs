// The image scopes' counting in its worker, in real Chromium on k4-page-host's main page, against
// the same counts composed from OpenCV (bench/ui/image_scopes_reference, built by `make bench`)
// on the same seeded picture in the same run: `analyze` at 1024² and 2048² (4096² is above the
// counting's limit). Each side prints the median of its runs; the worker's time is one request
// from posting the pixels to the counts' arrival. Both sides also give the counted pixels and the
// red histogram's weighted sum, which must agree.
//   node bench/ui/image-scopes.bench.mjs     (K4_BENCH_SIZES=1024 for fewer sizes)
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir } from '../../tests/e2e/lib/page-host.mjs';
import { withMainPage } from '../lib/main-page.mjs';

const SEED = 46;
const RUNS = 7;
const reference = path.join(buildDir, 'bench', 'ui', 'image_scopes_reference');
if (!existsSync(reference)) {
  console.error('image_scopes_reference is not built: run `make bench` first');
  process.exit(1);
}
const sizes = (process.env.K4_BENCH_SIZES || '1024,2048').split(',').map(Number).filter((n) => n > 1);

await withMainPage(() => !!window.K4ImageScopes, async (page) => {
  for (const n of sizes) {
    const worker = await page.evaluate(async ({ n, seed, runs }) => {
      // mulberry32, the same picture as the reference program's.
      let a = seed >>> 0;
      const next = () => { a = (a + 0x6D2B79F5) >>> 0; let t = Math.imul(a ^ (a >>> 15), a | 1); t = (t + Math.imul(t ^ (t >>> 7), t | 61)) ^ t; return (t ^ (t >>> 14)) >>> 0; };
      const clamp = (v) => (v < 0 ? 0 : v > 255 ? 255 : v);
      const px = new Uint8ClampedArray(n * n * 4);
      for (let y = 0, i = 0; y < n; y++) for (let x = 0; x < n; x++, i += 4) {
        const u = next();
        px[i] = clamp(Math.floor(x * 255 / (n - 1)) + (u & 31) - 16);
        px[i + 1] = clamp(Math.floor(y * 255 / (n - 1)) + ((u >>> 5) & 31) - 16);
        px[i + 2] = (u >>> 10) & 255;
        px[i + 3] = (u >>> 24) < 13 ? 0 : 255;
      }
      const url = new URL('color/image-scopes-worker.js', location.href); url.search = location.search;
      const w = new Worker(url);
      const once = () => new Promise((resolve, reject) => {
        const copy = px.slice();
        const t = performance.now();
        w.onmessage = (e) => (e.data.ok ? resolve({ ms: performance.now() - t, result: e.data.result }) : reject(new Error(e.data.error)));
        w.postMessage({ width: n, height: n, pixels: copy.buffer }, [copy.buffer]);
      });
      await once();
      const times = [];
      let last = null;
      for (let k = 0; k < runs; k++) { const r = await once(); times.push(r.ms); last = r.result; }
      w.terminate();
      times.sort((p, q) => p - q);
      let weighted = 0;
      last.histogram[0].forEach((c, i) => { weighted += c * i; });
      return { ms: times[times.length >> 1], count: last.count, weighted };
    }, { n, seed: SEED, runs: RUNS });
    const [ms, count, weighted] = execFileSync(reference, [String(n), String(SEED), String(RUNS)], { encoding: 'utf8' }).trim().split(/\s+/).map(Number);
    const same = count === worker.count && weighted === worker.weighted ? 'same counts' : `COUNTS DIFFER (worker ${worker.count}/${worker.weighted}, OpenCV ${count}/${weighted})`;
    console.log(`analyze ${n}²: worker ${worker.ms.toFixed(1)} ms, OpenCV ${ms.toFixed(1)} ms, ratio ${(worker.ms / ms).toFixed(2)} (${same})`);
  }
});
