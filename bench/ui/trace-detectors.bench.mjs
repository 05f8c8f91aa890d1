// The retouch-trace detectors in the review's worker, in real Chromium on k4-page-host's main
// page, against their heavy steps composed from OpenCV (bench/ui/trace_detectors_reference,
// built by `make bench`) on the same seeded picture in the same run: scanSeams + analyzeTile +
// finalize + combine at 2048² and 4096² (the review itself caps captures at 3200; the worker's
// analysis below is called past that cap to measure). Each side prints its median.
//   node bench/ui/trace-detectors.bench.mjs     (K4_BENCH_SIZES=2048 for fewer sizes)
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir, startPageHost, launchChromium, mainPageContext } from '../../tests/e2e/lib/page-host.mjs';

const SEED = 50;
const RUNS = 3;
const reference = path.join(buildDir, 'bench', 'ui', 'trace_detectors_reference');
if (!existsSync(reference)) {
  console.error('trace_detectors_reference is not built: run `make bench` first');
  process.exit(1);
}
const sizes = (process.env.K4_BENCH_SIZES || '2048,4096').split(',').map(Number).filter((n) => n > 1);

const host = await startPageHost();
const browser = await launchChromium();
try {
  const ctx = await mainPageContext(browser, host);
  const page = await ctx.newPage();
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => !!window.K4SeamReview, null, { timeout: 60000 });
  for (const n of sizes) {
    const worker = await page.evaluate(async ({ n, seed, runs }) => {
      // A worker of its own that loads the three detectors and times them on pixels it makes.
      const at = (f) => { const u = new URL(f, location.href); u.search = location.search; return JSON.stringify(u.href); };
      const src = `importScripts(${at('color/seam-detector.js')}, ${at('color/precision-detector.js')}, ${at('color/fusion-detector.js')});
        self.onmessage = (e) => {
          const { n, seed, runs } = e.data;
          let a = seed >>> 0;
          const next = () => { a = (a + 0x6D2B79F5) >>> 0; let t = Math.imul(a ^ (a >>> 15), a | 1); t = (t + Math.imul(t ^ (t >>> 7), t | 61)) ^ t; return (t ^ (t >>> 14)) >>> 0; };
          const d = new Uint8ClampedArray(n * n * 4);
          for (let y = 0, i = 0; y < n; y++) for (let x = 0; x < n; x++, i += 4) {
            const g = (next() % 25) - 12;
            const inside = x >= n / 4 && x < n / 2 && y >= n / 4 && y < n / 2;
            const base = 90 + Math.floor(x * 37 / n) + Math.floor(y * 23 / n);
            const v = base + (inside ? Math.trunc(g / 4) + 14 : g);
            d[i] = v - (inside ? 28 : 14); d[i + 1] = v - 8; d[i + 2] = v; d[i + 3] = 255;
          }
          const times = [];
          let items = 0;
          for (let k = 0; k <= runs; k++) {
            const t = performance.now();
            const seams = SeamDetector.scanSeams({ data: d, width: n, height: n }, n, n, 8);
            const tile = PrecisionDetector.analyzeTile({ data: d, width: n, height: n }, { cellSize: 16 });
            const fin = PrecisionDetector.finalize(tile.cells, n, n, 16);
            items = FusionDetector.combine(fin.candidates, seams, fin.cells, n, n, 16).length;
            if (k) times.push(performance.now() - t);
          }
          times.sort((p, q) => p - q);
          self.postMessage({ ms: times[times.length >> 1], items });
        };`;
      const w = new Worker(URL.createObjectURL(new Blob([src], { type: 'text/javascript' })));
      const r = await new Promise((res) => { w.onmessage = (e) => res(e.data); w.postMessage({ n, seed, runs }); });
      w.terminate();
      return r;
    }, { n, seed: SEED, runs: RUNS });
    const [ms] = execFileSync(reference, [String(n), String(n), String(SEED), String(RUNS)], { encoding: 'utf8' }).trim().split(/\s+/).map(Number);
    console.log(`detectors ${n}²: worker ${worker.ms.toFixed(1)} ms (${worker.items} review items), OpenCV steps ${ms.toFixed(1)} ms, ratio ${(worker.ms / ms).toFixed(2)}`);
  }
} finally {
  await browser.close();
  await host.stop();
}
