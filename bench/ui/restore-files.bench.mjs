// One returned image's colour step on the real Chromium main page (k4-page-host), at the whole
// run's size: a 1536² capture of the plug-in double's texture and the image double's answer
// (the capture moved by (+3, -2), every colour channel 12 levels up), colour match "混合" and
// alignment on, tier 3. The file form (the page hands the two PNG files to the native
// color_match and places the files it gets back) against the page's own road on the same page
// and the same images, runs interleaved: decode into canvases, RGBA both ways around the native
// job, the web view's PNG encoder for the result. Each line gives min / median / max of the
// wall time of aiRestoreImage, and of the page thread's long tasks (50 ms and more) in it.
//   node bench/ui/restore-files.bench.mjs     (K4_BENCH_RUNS=9 for more runs; pin it with taskset)
import { withMainPage } from '../lib/main-page.mjs';

const RUNS = Number(process.env.K4_BENCH_RUNS) || 5;
const SIDE = 1536;

await withMainPage(() => typeof aiRestoreImage === 'function' && !!window.settingsRuntime && !!(window.uiwin && uiwin.match && uiwin.match.processFiles), async (page) => {

  const out = await page.evaluate(async ({ runs, side }) => {
    // The doubles' pictures (tests/doubles/uxp_plugin_double.py capture_pixel; the image double's copy).
    const texture = (dx, dy, lift) => {
      const img = new ImageData(side, side);
      for (let y = 0; y < side; y++) for (let x0 = 0; x0 < side; x0++) {
        const x = Math.min(side - 1, Math.max(0, x0 - dx)), yy = Math.min(side - 1, Math.max(0, y - dy));
        const o = (y * side + x0) * 4;
        img.data[o] = Math.min(255, 60 + ((x * 7 + yy * 3) % 120) + lift);
        img.data[o + 1] = Math.min(255, 70 + ((x * 3 + yy * 11) % 100) + lift);
        img.data[o + 2] = Math.min(255, 50 + (((x ^ yy) * 5) % 130) + lift);
        img.data[o + 3] = 255;
      }
      const c = new OffscreenCanvas(side, side);
      c.getContext('2d').putImageData(img, 0, 0);
      return c.convertToBlob({ type: 'image/png' });
    };
    const b64 = async (blob) => {
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let s = ''; for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return btoa(s);
    };
    const capture = await b64(await texture(0, 0, 0));
    const answer = await b64(await texture(3, -2, 12));
    Object.assign(settingsRuntime, { autoAlign: true, colorMatchMode: 'hybrid', matchTier: '3', detailBoost: false });
    if (typeof settingsSyncAiRuntime === 'function') settingsSyncAiRuntime();

    let longMs = 0;
    new PerformanceObserver((list) => { for (const e of list.getEntries()) longMs += e.duration; }).observe({ type: 'longtask', buffered: false });
    const files = uiwin.match.processFiles;
    const once = async (useFiles) => {
      if (useFiles) uiwin.match.processFiles = files; else delete uiwin.match.processFiles;
      await new Promise((r) => setTimeout(r, 200));
      const long0 = longMs;
      const t0 = performance.now();
      const rec = await aiRestoreImage({ imageBase64: answer, mime: 'image/png', index: 0 }, 0, capture, null);
      const ms = performance.now() - t0;
      await new Promise((r) => setTimeout(r, 100));
      if (!rec.colorMatched) throw new Error('the colour step did not run: ' + JSON.stringify(rec));
      IMG.releaseMany([rec.imgId, rec.rawImgId, rec.baseImgId].filter(Boolean));
      return { ms, long: longMs - long0 };
    };
    await once(true); await once(false);  // warm both roads
    const res = { files: [], page: [] };
    for (let i = 0; i < runs; i++) { res.files.push(await once(true)); res.page.push(await once(false)); }
    uiwin.match.processFiles = files;
    return res;
  }, { runs: RUNS, side: SIDE });

  const stat = (v) => { const s = v.slice().sort((a, b) => a - b); return { min: s[0], median: s[s.length >> 1], max: s[s.length - 1] }; };
  const line = (name, rows) => {
    const w = stat(rows.map((r) => r.ms)), l = stat(rows.map((r) => r.long));
    console.log(`${name.padEnd(34)} wall ${w.min.toFixed(0)} / ${w.median.toFixed(0)} / ${w.max.toFixed(0)} ms   long tasks ${l.min.toFixed(0)} / ${l.median.toFixed(0)} / ${l.max.toFixed(0)} ms`);
    return w.median;
  };
  console.log(`one returned image's colour step, ${SIDE}², ${RUNS} runs each, interleaved (min / median / max)`);
  const a = line('file form (native decode/encode)', out.files);
  const b = line('page road (canvases, RGBA, toBlob)', out.page);
  console.log(`ratio of the medians (file form / page road): ${(a / b).toFixed(2)}`);
  console.log(JSON.stringify({ files_median_ms: Math.round(a), page_median_ms: Math.round(b), ratio: +(a / b).toFixed(3) }));
});
