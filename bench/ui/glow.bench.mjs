// The glow pipeline (GLOW_CORE.render) in a worker of the real Chromium main page on
// k4-page-host, against the same glow composed from OpenCV (bench/ui/glow_reference, built by
// `make bench`) on the same seeded picture in the same run: 2048² and 4096² at a reach of 1.5 %
// and 10 % of the long edge. Each side prints the median of its runs; the worker's time is one
// render from posting the pixels to the result's arrival. The page's time should not grow with
// the radius (its box passes cost the same at any width); the last line says whether it did.
//   node bench/ui/glow.bench.mjs     (K4_BENCH_SIZES=2048 for fewer sizes)
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir } from '../../tests/e2e/lib/page-host.mjs';
import { withMainPage } from '../lib/main-page.mjs';

const SEED = 47;
const RUNS = 5;
const RADII = [1.5, 10];
const reference = path.join(buildDir, 'bench', 'ui', 'glow_reference');
if (!existsSync(reference)) {
  console.error('glow_reference is not built: run `make bench` first');
  process.exit(1);
}
const sizes = (process.env.K4_BENCH_SIZES || '2048,4096').split(',').map(Number).filter((n) => n > 1);

await withMainPage(() => !!window.GLOW_CORE, async (page) => {
  for (const n of sizes) {
    const page_ms = [];
    for (const radius of RADII) {
      const worker = await page.evaluate(async ({ n, seed, runs, radius }) => {
        // mulberry32, the same picture as the reference program's.
        let a = seed >>> 0;
        const next = () => { a = (a + 0x6D2B79F5) >>> 0; let t = Math.imul(a ^ (a >>> 15), a | 1); t = (t + Math.imul(t ^ (t >>> 7), t | 61)) ^ t; return (t ^ (t >>> 14)) >>> 0; };
        const px = new Uint8ClampedArray(n * n * 4);
        for (let y = 0, i = 0; y < n; y++) for (let x = 0; x < n; x++, i += 4) {
          const u = next();
          const spot = (u >>> 24) < 8;
          px[i] = spot ? 250 : (Math.floor(x * 200 / n) + (u & 31)) & 255;
          px[i + 1] = spot ? 245 : (Math.floor(y * 200 / n) + ((u >>> 5) & 31)) & 255;
          px[i + 2] = spot ? 240 : (u >>> 10) & 127;
          px[i + 3] = 255;
        }
        // The glow worker's own pipeline file, loaded into a worker as the glow worker loads it.
        const core = new URL('color/glow-core.js', location.href); core.search = location.search;
        const src = `importScripts(${JSON.stringify(core.href)}); onmessage = (e) => { const t = performance.now(); const out = GLOW_CORE.render({ data: new Uint8ClampedArray(e.data.pixels), width: e.data.n, height: e.data.n }, { radius: e.data.radius }); const ms = performance.now() - t; let red = 0; for (let i = 0; i < out.data.length; i += 4) red += out.data[i]; postMessage({ ms, red }); };`;
        const w = new Worker(URL.createObjectURL(new Blob([src], { type: 'text/javascript' })));
        const once = () => new Promise((resolve) => {
          const copy = px.slice();
          w.onmessage = (e) => resolve(e.data);
          w.postMessage({ n, radius, pixels: copy.buffer }, [copy.buffer]);
        });
        await once();
        const times = [];
        let red = 0;
        for (let k = 0; k < runs; k++) { const r = await once(); times.push(r.ms); red = r.red; }
        w.terminate();
        times.sort((p, q) => p - q);
        return { ms: times[times.length >> 1], red };
      }, { n, seed: SEED, runs: RUNS, radius });
      const [ms, red] = execFileSync(reference, [String(n), String(SEED), String(RUNS), String(radius)], { encoding: 'utf8' }).trim().split(/\s+/).map(Number);
      const diff = Math.abs(red - worker.red) / (n * n);
      page_ms.push(worker.ms);
      console.log(`glow ${n}² radius ${radius}%: page ${worker.ms.toFixed(1)} ms, OpenCV ${ms.toFixed(1)} ms, ratio ${(worker.ms / ms).toFixed(2)} (mean red difference ${diff.toFixed(3)} levels)`);
    }
    const growth = page_ms[1] / page_ms[0];
    console.log(`glow ${n}²: page time at 10% / at 1.5% = ${growth.toFixed(2)} (${growth < 1.25 ? 'does not grow with the radius' : 'GROWS WITH THE RADIUS'})`);
  }
});
