// Capture slimming on a 2048² plug-in capture in real Chromium: K4PngSlim (in its worker and
// on the page) against the browser's own PNG encoding of the same pixels, in the same run.
// Reported as ratios: time and size of the slimmer to the browser's encoder, and the size
// saved against the plug-in's stored PNG (real captures: 50 to 75 % smaller in about 0.3 s).
//   node bench/ui/png-slim.bench.mjs
import { launchKitBrowser } from '../../tests/e2e/lib/kit-static.mjs';

const kit = await launchKitBrowser();
try {
  const page = await kit.open({ scripts: ['generation/png-slim.js'] });
  const r = await page.evaluate(async () => {
    const W = 2048, H = 2048;
    // A photo-like picture: smooth light and colour with a little sensor noise.
    const rgba = new Uint8ClampedArray(W * H * 4);
    let seed = 12345;
    for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const n = (seed >>> 24) & 7;
      const o = (y * W + x) * 4;
      rgba[o] = 90 + 60 * Math.sin(x / 180) + y / 40 + n;
      rgba[o + 1] = 110 + 50 * Math.cos((x + y) / 260) + n;
      rgba[o + 2] = 140 + 40 * Math.sin(y / 120) - x / 60 + n;
      rgba[o + 3] = 255;
    }
    // The plug-in's file: unfiltered RGB lines in stored deflate blocks.
    const stride = 1 + 3 * W, raw = new Uint8Array(stride * H);
    for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
      const s = (y * W + x) * 4, d = y * stride + 1 + 3 * x;
      raw[d] = rgba[s]; raw[d + 1] = rgba[s + 1]; raw[d + 2] = rgba[s + 2];
    }
    const blocks = Math.ceil(raw.length / 65535);
    const z = new Uint8Array(2 + blocks * 5 + raw.length + 4);
    z[0] = 0x78; z[1] = 0x01;
    let at = 2;
    for (let i = 0; i < blocks; i++) {
      const part = raw.subarray(i * 65535, Math.min(raw.length, (i + 1) * 65535));
      z[at] = i === blocks - 1 ? 1 : 0;
      z[at + 1] = part.length & 255; z[at + 2] = part.length >> 8; z[at + 3] = ~part.length & 255; z[at + 4] = (~part.length >> 8) & 255;
      z.set(part, at + 5);
      at += 5 + part.length;
    }
    const chunk = (type, data) => {
      const c = new Uint8Array(12 + data.length), v = new DataView(c.buffer);
      v.setUint32(0, data.length);
      for (let k = 0; k < 4; k++) c[4 + k] = type.charCodeAt(k);
      c.set(data, 8);
      v.setUint32(8 + data.length, K4PngSlim.crc32(c, 4, 8 + data.length));
      return c;
    };
    const head = new Uint8Array(13), hv = new DataView(head.buffer);
    hv.setUint32(0, W); hv.setUint32(4, H); head[8] = 8; head[9] = 2;
    const parts = [new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head), chunk('sRGB', new Uint8Array([0])), chunk('IDAT', z), chunk('IEND', new Uint8Array(0))];
    const file = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let fat = 0;
    for (const p of parts) { file.set(p, fat); fat += p.length; }
    const text = K4PngSlim.bytesToB64(file);

    const best = async (rounds, fn) => { let min = Infinity, out; for (let i = 0; i < rounds; i++) { const t0 = performance.now(); out = await fn(i); min = Math.min(min, performance.now() - t0); } return { ms: min, out }; };
    const canvas = new OffscreenCanvas(W, H);
    canvas.getContext('2d').putImageData(new ImageData(rgba, W, H), 0, 0);
    const browser = await best(3, () => canvas.convertToBlob({ type: 'image/png' }));
    let deflateMs = 0;
    const timedDeflate = async (d) => { const t0 = performance.now(); const cs = new CompressionStream("deflate"); const w = cs.writable.getWriter(); w.write(d); w.close(); const o = new Uint8Array(await new Response(cs.readable).arrayBuffer()); deflateMs = performance.now() - t0; return o; };
    const inPage = await best(3, () => K4PngSlim.slimBytes(file, timedDeflate));
    // Once: a second call for the same text would be answered by the shared job.
    const inWorker = await best(1, () => K4PngSlim.slimInWorker(text));
    return { deflateMs, inBytes: file.length, browserMs: browser.ms, browserBytes: browser.out.size, pageMs: inPage.ms, slimBytes: inPage.out.outBytes, workerMs: inWorker.ms, workerChanged: inWorker.out.changed, workerReason: inWorker.out.reason };
  });
  const pct = (a, b) => (100 * a / b).toFixed(1) + ' %';
  console.log(`plug-in capture 2048², ${(r.inBytes / 1048576).toFixed(1)} MiB stored`);
  console.log(`slimmed: ${(r.slimBytes / 1048576).toFixed(2)} MiB, ${pct(r.inBytes - r.slimBytes, r.inBytes)} smaller than the capture (${r.workerChanged ? 'worker ok' : 'worker: ' + r.workerReason})`);
  console.log('deflate alone: ' + r.deflateMs.toFixed(0) + ' ms');
  console.log(`size against the browser's own PNG of the same pixels: ${(r.slimBytes / r.browserBytes).toFixed(2)}×`);
  console.log(`time against the browser's PNG encoder: on the page ${(r.pageMs / r.browserMs).toFixed(2)}× (${r.pageMs.toFixed(0)} ms), through the worker ${(r.workerMs / r.browserMs).toFixed(2)}× (${r.workerMs.toFixed(0)} ms; browser ${r.browserMs.toFixed(0)} ms)`);
} finally {
  await kit.close();
}
