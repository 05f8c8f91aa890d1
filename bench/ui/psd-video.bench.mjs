// The process-video export in real Chromium on k4-page-host's main page: a 30 s 9:16 render of
// ten synthetic key frames (drawing every frame, encoding, muxing) against encoding the same
// 900 frames of one still canvas with the same encoder, in the same run, as a ratio; and the
// page's peak heap during a 90 s render against a 15 s one (the encoder queue is bounded at
// six frames, so about 1×).
//   node bench/ui/psd-video.bench.mjs        (K4_BENCH_ENCODERS=native: the shell's encoders)
import { startPageHost, launchChromium, pageApiScript } from '../../tests/e2e/lib/page-host.mjs';

const host = await startPageHost();
const browser = await launchChromium({ args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--enable-precise-memory-info'] });
try {
  const context = await browser.newContext();
  const encoders = process.env.K4_BENCH_ENCODERS === 'native' ? 'native' : 'audio';
  const api = (await pageApiScript(host)).replace('"kind":"http"', `"kind":"http","encoders":"${encoders}"`);
  await context.addInitScript({ content: api });
  const page = await context.newPage();
  await page.exposeFunction('benchLine', (line) => console.log(line));
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => window.PsdVideoRender && window.Mp4Muxer, null, { timeout: 60000 });
  await page.evaluate(async () => {
    // Ten key frames of a 1280 × 1920 capture: a texture, then tinted, then one more patch each.
    const base = document.createElement('canvas');
    base.width = 1280; base.height = 1920;
    const bg = base.getContext('2d');
    const img = bg.createImageData(1280, 1920);
    for (let y = 0; y < 1920; y++) for (let x = 0; x < 1280; x++) {
      const i = (y * 1280 + x) * 4;
      img.data[i] = 128 + 70 * Math.sin(x / 31) * Math.cos(y / 42);
      img.data[i + 1] = 128 + 70 * Math.sin(x / 17 - 1) * Math.sin(y / 29);
      img.data[i + 2] = 128 + 70 * Math.cos((x + y) / 48);
      img.data[i + 3] = 255;
    }
    bg.putImageData(img, 0, 0);
    const images = [];
    for (let k = 0; k < 10; k++) {
      if (k === 1) { bg.fillStyle = 'rgba(255,200,120,0.2)'; bg.fillRect(0, 0, 1280, 1920); }
      if (k > 1) { bg.fillStyle = `hsl(${k * 37}, 70%, 50%)`; bg.fillRect(100 + (k % 4) * 260, 200 + k * 150, 180, 120); }
      images.push(await createImageBitmap(base));
    }
    const keys = images.map((image, i) => ({ id: i + 1, name: '图层 ' + (i + 1), kind: i === 1 ? 'curves' : 'pixel', image }));
    const an = PsdVideoRender.prepare({ keys, crops: {}, tweens: {}, excluded: {} });
    const heap = () => (performance.memory ? performance.memory.usedJSHeapSize : 0);
    const render = async (target) => {
      let peak = heap();
      const t0 = performance.now();
      const out = await PsdVideoRender.render(an, { preset: '9:16', bgMode: 'blur', target, watermark: true, onProgress: () => { peak = Math.max(peak, heap()); } });
      return { ms: performance.now() - t0, frames: out.report.frames, bytes: out.mp4.length, peak };
    };
    const full = await render(30);

    // The same encoder on one still canvas, the same number of frames.
    const N = window.K4NativeCodecs && K4NativeCodecs.active('video') ? K4NativeCodecs : window;
    const still = document.createElement('canvas');
    still.width = 1080; still.height = 1920;
    still.getContext('2d').drawImage(images[9], 0, 0, 1080, 1920);
    const t0 = performance.now();
    let failed = null;
    const enc = new N.VideoEncoder({ output: () => {}, error: (e) => { failed = e; } });
    enc.configure({ codec: 'avc1.640028', width: 1080, height: 1920, bitrate: 14000000, framerate: 30, avc: { format: 'avc' } });
    for (let f = 0; f < full.frames; f++) {
      const vf = new N.VideoFrame(still, { timestamp: Math.round(f * 1e6 / 30), duration: 33333 });
      enc.encode(vf, { keyFrame: f % 60 === 0 });
      vf.close();
      while (enc.encodeQueueSize > 6 && !failed) await new Promise((r) => setTimeout(r, 1));
    }
    await enc.flush();
    enc.close();
    const encodeOnly = performance.now() - t0;
    await benchLine(`process video, 9:16, ${full.frames} frames (${(full.bytes / 1048576).toFixed(1)} MiB), encoders: video ${N === window ? 'web view' : 'shell'}`);
    await benchLine(`  whole export ${(full.ms / 1000).toFixed(1)} s, the encoder alone on one still frame ${(encodeOnly / 1000).toFixed(1)} s: ratio ${(full.ms / encodeOnly).toFixed(2)}`);

    const short = await render(15);
    const long = await render(90);
    await benchLine(`  peak heap: 15 s export ${(short.peak / 1048576).toFixed(0)} MiB, 90 s export ${(long.peak / 1048576).toFixed(0)} MiB: ratio ${(long.peak / Math.max(1, short.peak)).toFixed(2)}`);
  });
} finally {
  await browser.close();
  await host.stop();
}
