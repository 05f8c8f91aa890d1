// Cutting a Midjourney grid in real Chromium on k4-page-host's main page: `splitGrid` of a
// 2048 × 2048 PNG (four 1024² cells encoded as PNG) against one decode plus one PNG encode of
// the whole grid, the least any cut must do; the ratio should stay near 1. The decoded image
// is released after every cut: the page's bitmap count is read back through a wrapped close().
//   node bench/ui/midjourney-grid.bench.mjs
import { startPageHost, launchChromium, mainPageContext } from '../../tests/e2e/lib/page-host.mjs';

const host = await startPageHost();
const browser = await launchChromium();
try {
  const ctx = await mainPageContext(browser, host);
  const page = await ctx.newPage();
  await page.exposeFunction('benchLine', (line) => console.log(line));
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => window.K4MJRuntime, null, { timeout: 60000 });
  await page.evaluate(async () => {
    const n = 2048;
    const c = new OffscreenCanvas(n, n);
    const g = c.getContext('2d');
    const img = g.createImageData(n, n);
    for (let y = 0; y < n; y++) for (let x = 0; x < n; x++) {
      const j = (y * n + x) * 4;
      img.data[j] = (x * 7) & 255; img.data[j + 1] = (y * 5) & 255; img.data[j + 2] = (x ^ y) & 255; img.data[j + 3] = 255;
    }
    g.putImageData(img, 0, 0);
    const grid = await c.convertToBlob({ type: 'image/png' });
    let open = 0, cutting = false;
    const make = window.createImageBitmap;
    window.createImageBitmap = async (...a) => {
      const b = await make(...a);
      if (!cutting || a[0] !== grid) return b;
      open += 1;
      const close = b.close.bind(b);
      b.close = () => { open -= 1; close(); };
      return b;
    };
    const time = async (fn, rounds = 5) => { await fn(); const t = performance.now(); for (let i = 0; i < rounds; i++) await fn(); return (performance.now() - t) / rounds; };
    cutting = true;
    const cut = await time(() => K4MJRuntime.splitGrid(grid));
    cutting = false;
    const floor = await time(async () => {
      const b = await make(grid);
      const o = new OffscreenCanvas(n, n);
      o.getContext('2d').drawImage(b, 0, 0);
      b.close();
      await o.convertToBlob({ type: 'image/png' });
    });
    window.benchLine(`splitGrid ${n}²: ${cut.toFixed(0)} ms, decode + encode ${floor.toFixed(0)} ms, ratio ${(cut / floor).toFixed(2)}, bitmaps left open ${open}`);
  });
} finally {
  await browser.close();
  await host.stop();
}
