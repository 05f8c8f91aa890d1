// The assistant's eyes and hand on the real Chromium main page (k4-page-host): a canvas look of
// a 4,000 × 3,000 document captured at 1,536 px (decode, rulers and grid, JPEG) against the
// decode and JPEG encode of the same picture alone; and the mask painter's run-length mask of a
// 4,096² ring against a PNG encode of that same mask. Each line prints the medians and their
// ratio: what the look's drawing and the run-length pass add on top of what the page must do
// anyway.
//   node bench/ui/assistant-look.bench.mjs     (K4_BENCH_RUNS=9 for more runs)
import { withMainPage } from '../lib/main-page.mjs';

const RUNS = Number(process.env.K4_BENCH_RUNS) || 7;

await withMainPage(() => !!window.K4AgentLook && !!window.K4MaskPaint, async (page) => {

  const look = await page.evaluate(async (runs) => {
    // A textured capture, so the JPEG is not trivially small.
    const c = new OffscreenCanvas(1536, 1152);
    const g = c.getContext('2d');
    for (let y = 0; y < 1152; y += 16) for (let x = 0; x < 1536; x += 16) { g.fillStyle = `rgb(${(x * 7) % 255},${(y * 5) % 255},${((x ^ y) * 3) % 255})`; g.fillRect(x, y, 16, 16); }
    const bytes = new Uint8Array(await (await c.convertToBlob({ type: 'image/jpeg', quality: 0.9 })).arrayBuffer());
    let s = ''; for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    const b64 = btoa(s);
    const svc = K4AgentLook.configure({ capture: async () => ({ docId: 101, docName: 'big.psd', docWidth: 4000, docHeight: 3000, width: 1536, height: 1152, mime: 'image/jpeg', imageBase64: b64 }) });
    const median = (a) => a.slice().sort((p, q) => p - q)[a.length >> 1];
    const full = []; const bare = [];
    for (let k = 0; k < runs + 1; k += 1) {
      let t = performance.now();
      await svc.look({ marks: [{ left: 1000, top: 1000, right: 2000, bottom: 2000 }] });
      const a = performance.now() - t;
      t = performance.now();
      const bmp = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
      const o = new OffscreenCanvas(bmp.width, bmp.height);
      o.getContext('2d').drawImage(bmp, 0, 0);
      const out = await o.convertToBlob({ type: 'image/jpeg', quality: 0.88 });
      const r = new Uint8Array(await out.arrayBuffer());
      let t2 = ''; for (let i = 0; i < r.length; i += 0x8000) t2 += String.fromCharCode.apply(null, r.subarray(i, i + 0x8000));
      btoa(t2);
      const b = performance.now() - t;
      if (k) { full.push(a); bare.push(b); }
    }
    return { look: median(full), bare: median(bare) };
  }, RUNS);
  console.log(`canvas look 1536 px: look ${look.look.toFixed(1)} ms, decode + JPEG alone ${look.bare.toFixed(1)} ms, ratio ${(look.look / look.bare).toFixed(2)}`);

  const mask = await page.evaluate(async (runs) => {
    const ring = [{ cx: 2048, cy: 2048, r: 2000 }, { cx: 2048, cy: 2048, r: 1200, hole: true }];
    const median = (a) => a.slice().sort((p, q) => p - q)[a.length >> 1];
    const rle = []; const png = [];
    let size = 0;
    for (let k = 0; k < runs + 1; k += 1) {
      let t = performance.now();
      const m = await K4MaskPaint.rasterize({ shapes: ring, selection: { left: 0, top: 0, width: 4096, height: 4096 }, withRle: true });
      const a = performance.now() - t;
      size = m.maskRle.length;
      t = performance.now();
      const o = new OffscreenCanvas(4096, 4096);
      const g = o.getContext('2d');
      g.fillStyle = '#fff';
      g.beginPath(); g.arc(2048, 2048, 2000, 0, Math.PI * 2); g.arc(2048, 2048, 1200, 0, Math.PI * 2, true); g.fill();
      await o.convertToBlob({ type: 'image/png' });
      const b = performance.now() - t;
      if (k) { rle.push(a); png.push(b); }
    }
    return { rle: median(rle), png: median(png), size };
  }, RUNS);
  console.log(`mask 4096² ring: rasterize with run lengths ${mask.rle.toFixed(1)} ms (run-length text ${mask.size} characters), PNG encode alone ${mask.png.toFixed(1)} ms, ratio ${(mask.rle / mask.png).toFixed(2)}`);
});
