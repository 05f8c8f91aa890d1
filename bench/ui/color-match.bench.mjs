// The page's CPU colour match against the native colour_match, in real Chromium on
// k4-page-host's main page: `runTier1` (mesh, then hybrid) in a match worker at 1024², 2048²
// and 4096², as a ratio to the native command on the same pair in the same run; the box mean
// at radius 4 and 64 (its cost must not grow with the radius: ratio near 1); and a 4096² pair
// through the worker by transfer and by copy.
//   node bench/ui/color-match.bench.mjs            (K4_BENCH_SIZES=1024,2048 for fewer sizes)
// Each line is printed as soon as it is measured.
import { withMainPage } from '../lib/main-page.mjs';

const sizes = (process.env.K4_BENCH_SIZES || '1024,2048,4096').split(',').map(Number).filter((n) => n > 0);
await withMainPage(() => window.COLORMATCH && window.uiwin && uiwin.match, async (page) => {
  await page.evaluate(async (sizes) => {
    const tex = (w, h, ox = 0, oy = 0, off = 0) => {
      const d = new Uint8ClampedArray(w * h * 4);
      for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
        const X = x - ox, Y = y - oy, v = 128 + 60 * Math.sin(X * 0.021 + Math.cos(Y * 0.013) * 2) + 40 * Math.cos(Y * 0.017 - X * 0.005);
        const j = (y * w + x) * 4; d[j] = v + off; d[j + 1] = 255 - v; d[j + 2] = (v + x * 0.1) % 256; d[j + 3] = 255;
      }
      return { data: d, width: w, height: h };
    };
    const url = new URL('color/match-worker.js', location.href); url.search = location.search;
    const worker = new Worker(url);
    let seq = 0;
    const job = (src, ref, opts, transfer) => new Promise((resolve) => {
      const id = ++seq;
      const onMsg = (e) => { if (e.data.id === id) { worker.removeEventListener('message', onMsg); resolve(e.data); } };
      worker.addEventListener('message', onMsg);
      const a = src.data.slice().buffer, b = ref.data.slice().buffer;
      worker.postMessage({ id, src: a, ref: b, w: src.width, h: src.height, opts }, transfer ? [a, b] : []);
    });
    const time = async (fn) => { const t = performance.now(); await fn(); return performance.now() - t; };
    const out = { push: (line) => window.benchLine(line) };
    for (const n of sizes) {
      const src = tex(n, n), ref = tex(n, n, 3, -2, 20);
      const page = await time(() => job(src, ref, { align: true, alignMode: 'mesh', color: true, method: 'hybrid' }, true));
      const native = await time(() => uiwin.match.process(src, ref, { align: true, alignMode: 'mesh', color: true, method: 'hybrid' }));
      out.push(`runTier1 ${n}²: worker ${page.toFixed(0)} ms, native ${native.toFixed(0)} ms, ratio ${(page / native).toFixed(2)}`);
    }
    const w = 1024, h = 1024, g = new Float32Array(w * h).map((_, i) => i % 251);
    const box = (r) => { const t = performance.now(); for (let k = 0; k < 5; k++) COLORMATCH._internal.boxMean(g, w, h, r); return (performance.now() - t) / 5; };
    const b4 = box(4), b64 = box(64);
    out.push(`boxMean 1024²: r 4 ${b4.toFixed(1)} ms, r 64 ${b64.toFixed(1)} ms, ratio ${(b64 / b4).toFixed(2)}`);
    const big = tex(4096, 4096), opts = { align: false, color: false, wantBase: false };
    await job(tex(64, 64), tex(64, 64), opts, true);
    const byTransfer = await time(() => job(big, big, opts, true));
    const byCopy = await time(() => job(big, big, opts, false));
    out.push(`4096² pair through the worker: transfer ${byTransfer.toFixed(0)} ms, copy ${byCopy.toFixed(0)} ms, ratio ${(byCopy / byTransfer).toFixed(2)}`);
    worker.terminate();
  }, sizes);
}, { beforeLoad: (page) => page.exposeFunction('benchLine', (line) => console.log(line)) });
