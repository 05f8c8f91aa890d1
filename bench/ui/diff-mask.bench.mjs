// The difference mask in its worker, in real Chromium on k4-page-host's main page, against the
// same steps composed from OpenCV (bench/ui/diff_mask_reference, built by `make bench`) on the
// same seeded pair in the same run: "prepare" + "tune" at the defaults and at smooth 60,
// feather 60, keep 2, at 2048² and 4096². The worker's time is from posting the two PNG blobs
// to the tuned preview's arrival (decoding included); each side prints its median.
//   node bench/ui/diff-mask.bench.mjs     (K4_BENCH_SIZES=2048 for fewer sizes)
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir } from '../../tests/e2e/lib/page-host.mjs';
import { withMainPage } from '../lib/main-page.mjs';

const SEED = 49;
const RUNS = 3;
const reference = path.join(buildDir, 'bench', 'ui', 'diff_mask_reference');
if (!existsSync(reference)) {
  console.error('diff_mask_reference is not built: run `make bench` first');
  process.exit(1);
}
const sizes = (process.env.K4_BENCH_SIZES || '2048,4096').split(',').map(Number).filter((n) => n > 1);
const CASES = [['defaults', {}, [0, 0, 0]], ['smooth 60, feather 60, keep 2', { smooth: 60, feather: 60, keep: 2 }, [60, 60, 2]]];

await withMainPage(() => !!window.K4DiffMask, async (page) => {
  for (const n of sizes) {
    for (const [name, params, ref] of CASES) {
      const worker = await page.evaluate(async ({ n, seed, runs, params }) => {
        // mulberry32 and the same pair as the reference program's (a texture, and it with a disc).
        let a = seed >>> 0;
        const next = () => { a = (a + 0x6D2B79F5) >>> 0; let t = Math.imul(a ^ (a >>> 15), a | 1); t = (t + Math.imul(t ^ (t >>> 7), t | 61)) ^ t; return (t ^ (t >>> 14)) >>> 0; };
        const img = new ImageData(n, n);
        for (let y = 0, i = 0; y < n; y++) for (let x = 0; x < n; x++, i += 4) {
          const u = next();
          img.data[i] = 60 + (((x >> 3) + (y >> 3)) % 7) * 20 + (u & 15);
          img.data[i + 1] = 50 + ((x >> 4) % 5) * 30 + ((u >>> 4) & 15);
          img.data[i + 2] = 70 + ((y >> 4) % 5) * 25 + ((u >>> 8) & 15);
          img.data[i + 3] = 255;
        }
        const c = new OffscreenCanvas(n, n);
        const g = c.getContext('2d');
        g.putImageData(img, 0, 0);
        const orig = await c.convertToBlob({ type: 'image/png' });
        g.fillStyle = 'rgb(235,235,235)';
        g.beginPath(); g.arc(n / 2, n / 2, n / 6, 0, Math.PI * 2); g.fill();
        const gen = await c.convertToBlob({ type: 'image/png' });
        const url = new URL('color/diff-mask-worker.js', location.href); url.search = location.search;
        const w = new Worker(url);
        let id = 0;
        const ask = (m) => new Promise((res, rej) => { w.onmessage = (e) => (e.data.ok ? res(e.data.result) : rej(new Error(e.data.error))); w.postMessage(Object.assign({ id: ++id }, m)); });
        const times = [];
        let last = null;
        for (let k = 0; k <= runs; k++) {
          const t = performance.now();
          await ask({ type: 'prepare', orig, gen });
          last = await ask({ type: 'tune', params: Object.assign({}, K4DiffMask.DEFAULTS, params), view: 'comp' });
          if (k) times.push(performance.now() - t);
        }
        w.terminate();
        times.sort((p, q) => p - q);
        return { ms: times[times.length >> 1], t: last.t, coverage: last.coverage };
      }, { n, seed: SEED, runs: RUNS, params });
      const [ms, t] = execFileSync(reference, [String(n), String(SEED), String(RUNS), ...ref.map(String)], { encoding: 'utf8' }).trim().split(/\s+/).map(Number);
      console.log(`prepare + tune ${n}² (${name}): worker ${worker.ms.toFixed(1)} ms, OpenCV ${ms.toFixed(1)} ms, ratio ${(worker.ms / ms).toFixed(2)} (threshold ${Math.round(worker.t)} vs ${t}, selected ${(worker.coverage * 100).toFixed(2)} %)`);
    }
  }
});
