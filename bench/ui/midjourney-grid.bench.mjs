// Cutting a Midjourney grid in real Chromium on k4-page-host's main page: `splitGrid` of a
// 2048 × 2048 PNG against one decode plus one PNG encode of the whole grid, the least any cut
// must do; the ratio should stay near 1. Two grids: a smooth pattern that compresses to little
// (fixed costs show) and a noisy photo-like one of about Midjourney's size (the encode shows).
// The two are timed in alternate rounds once the page has finished starting up (its start-up
// work would otherwise fall on whichever is timed first), and the median of each is compared.
// Every bitmap made during the cuts must be released (closed or handed on) by the end.
//   node bench/ui/midjourney-grid.bench.mjs
import { withMainPage } from '../lib/main-page.mjs';

await withMainPage(() => window.K4MJRuntime && document.documentElement.dataset.k4Boot === 'ok', async (page) => {
  await page.evaluate(async () => {
    const n = 2048;
    const makeGrid = (photo) => {
      const c = new OffscreenCanvas(n, n);
      const g = c.getContext('2d');
      const img = g.createImageData(n, n);
      let seed = 7;
      const noise = () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return (seed / 0x7fffffff) * 24; };
      for (let y = 0; y < n; y++) for (let x = 0; x < n; x++) {
        const j = (y * n + x) * 4;
        if (photo) {
          const v = 40 * Math.sin(x / 97) + 40 * Math.cos(y / 53);
          img.data[j] = 128 + v + noise(); img.data[j + 1] = 110 + v * 0.7 + noise(); img.data[j + 2] = 90 - v * 0.5 + noise();
        } else {
          img.data[j] = (x * 7) & 255; img.data[j + 1] = (y * 5) & 255; img.data[j + 2] = (x ^ y) & 255;
        }
        img.data[j + 3] = 255;
      }
      g.putImageData(img, 0, 0);
      return c.convertToBlob({ type: 'image/png' });
    };
    const made = [];
    let cutting = false;
    const make = window.createImageBitmap;
    window.createImageBitmap = async (...a) => {
      const b = await make(...a);
      if (cutting) made.push(b);
      return b;
    };
    // A closed or transferred bitmap reports no size.
    const open = () => made.filter((b) => b.width > 0 || b.height > 0).length;
    const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
    // The page's idle moments decide when the browser encodes on it: give start-up time to end.
    await new Promise((r) => setTimeout(r, 3000));
    for (const [name, photo] of [['pattern', false], ['photo-like', true]]) {
      const grid = await makeGrid(photo);
      const cut = async () => { cutting = true; try { await K4MJRuntime.splitGrid(grid); } finally { cutting = false; } };
      const floor = async () => {
        const b = await make(grid);
        const o = new OffscreenCanvas(n, n);
        o.getContext('2d').drawImage(b, 0, 0);
        b.close();
        await o.convertToBlob({ type: 'image/png' });
      };
      await cut(); await floor();
      const tc = [], tf = [];
      for (let i = 0; i < 7; i++) {
        let t = performance.now(); await cut(); tc.push(performance.now() - t);
        t = performance.now(); await floor(); tf.push(performance.now() - t);
      }
      const c = median(tc), f = median(tf);
      window.benchLine(`splitGrid ${n}² ${name} (${(grid.size / 1048576).toFixed(1)} MB): ${c.toFixed(0)} ms, decode + encode ${f.toFixed(0)} ms, ratio ${(c / f).toFixed(2)}, bitmaps left open ${open()}`);
    }
  });
}, { beforeLoad: (page) => page.exposeFunction('benchLine', (line) => console.log(line)) });
