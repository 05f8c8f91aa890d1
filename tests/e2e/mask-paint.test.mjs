// Mask drawing on Chromium's canvas: the alpha picture, holes, inversion, and the run-length
// layer mask matching the picture pixel for pixel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileFixture } from './lib/fixture.mjs';

let kit;
let page;
const k4 = fileFixture({}, async () => {
  kit = await k4.kitBrowser();
  page = await kit.open({ scripts: ['agent/mask-paint.js', `
    window.alphaOf = async (b64, w, h) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bmp = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const c = new OffscreenCanvas(w, h); const g = c.getContext('2d'); g.drawImage(bmp, 0, 0);
      const d = g.getImageData(0, 0, w, h).data; const a = new Uint8Array(w * h);
      for (let i = 0; i < a.length; i += 1) a[i] = d[i * 4 + 3];
      return { size: [bmp.width, bmp.height], a };
    };
    window.paintAndRead = async (o) => {
      try {
        const r = await K4MaskPaint.rasterize(o);
        const { size, a } = await alphaOf(r.alphaBase64, r.width, r.height);
        const at = (x, y) => a[y * r.width + x];
        let sum = 0; for (const v of a) sum += v;
        let rleSame = null;
        if (r.maskRle) {
          const grey = K4MaskPaint.rleDecode(Uint8Array.from(atob(r.maskRle), (c) => c.charCodeAt(0)), r.width * r.height);
          rleSame = grey.every((v, i) => Math.abs(v - a[i]) <= 1);
        }
        return { ok: true, width: r.width, height: r.height, left: r.left, top: r.top, scale: r.scale, size, mean: sum / a.length,
          centre: at(r.width >> 1, r.height >> 1), corner: at(0, 0), ring: at(Math.round(r.width * 0.1), r.height >> 1), rleSame };
      } catch (e) { return { ok: false, code: e.code, message: e.message }; }
    };
  `] });
});

test('polygon, ring, invert, svg and the layer form', async () => {
  const tri = await page.evaluate(() => paintAndRead({ shapes: [{ points: [[10, 10], [110, 10], [110, 60]] }] }));
  assert.deepEqual([tri.width, tri.height, tri.left, tri.top, tri.size], [100, 50, 10, 10, [100, 50]]);
  assert.ok(tri.mean > 100 && tri.mean < 155, String(tri.mean));
  const ring = await page.evaluate(() => paintAndRead({ shapes: [{ cx: 100, cy: 100, r: 100 }, { cx: 100, cy: 100, r: 50, hole: true }], withRle: true }));
  assert.deepEqual([ring.centre, ring.ring, ring.corner, ring.rleSame], [0, 255, 0, true]);
  const inv = await page.evaluate(() => paintAndRead({ shapes: [{ left: 5, top: 5, width: 40, height: 30 }], selection: { left: 5, top: 5, width: 40, height: 30 }, invert: true }));
  assert.equal(inv.mean, 0);
  const invRing = await page.evaluate(() => paintAndRead({ shapes: [{ cx: 100, cy: 100, r: 100 }, { cx: 100, cy: 100, r: 50, hole: true }], invert: true }));
  assert.deepEqual([invRing.centre, invRing.ring, invRing.corner], [255, 0, 255]);
  const svg = await page.evaluate(() => paintAndRead({ svg: ['M 0 0 L 200 0 L 200 100 L 0 100 Z'], withRle: true }));
  assert.deepEqual([svg.width, svg.height, svg.centre, svg.rleSame], [200, 100, 255, true]);
  const wide = await page.evaluate(() => paintAndRead({ shapes: [{ left: 0, top: 0, width: 8192, height: 2048 }] }));
  assert.deepEqual([wide.width, wide.height, wide.scale, wide.size, wide.centre], [4096, 1024, 0.5, [4096, 1024], 255]);
  const layer = await page.evaluate(() => paintAndRead({ shapes: [{ left: 0, top: 0, width: 8192, height: 2048 }], withRle: true }));
  assert.equal(layer.code, 'MASK_TOO_LARGE_FOR_LAYER');
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
});
