// Starts tests/doubles/image_service_double.py (the image-generation services' stand-in) and
// drives its control routes; the routes, scripts and log are described at the top of the
// double itself.
//
//   const svc = await startImageDouble();      // {base, port, script(), config(), log(), reset(), stop()}
//   await svc.script({ status: 503 });
//   const { requests, maxInFlight } = await svc.log();
import { spawn } from 'node:child_process';
import path from 'node:path';
import { repoRoot } from './page-host.mjs';
import { patience } from './patience.mjs';

export async function startImageDouble() {
  const proc = spawn('python3', [path.join(repoRoot, 'tests', 'doubles', 'image_service_double.py')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    // A double that never reported is taken down: left running, it kept the test file's process
    // alive after its set-up had failed, until the runner stopped the file at its limit.
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error('图像服务替身一直没有报到')); }, patience());
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`图像服务替身提前退出 (${code})`)); });
    proc.stdout.on('data', (c) => {
      text += c.toString('utf8');
      const m = /^IMAGE_DOUBLE (\d+)$/m.exec(text);
      if (m) { clearTimeout(timer); proc.removeAllListeners('exit'); resolve(Number(m[1])); }
    });
  });
  const base = `http://127.0.0.1:${port}`;
  const post = async (route, body) => {
    const res = await fetch(`${base}/__double/${route}`, { method: 'POST', body: JSON.stringify(body ?? {}) });
    if (!res.ok) throw new Error(`${route}: ${res.status}`);
  };
  return {
    base,
    port,
    script: (entries) => post('script', entries),
    config: (values) => post('config', values),
    reset: () => post('reset'),
    open: (gate) => post('open', { gate }),
    log: async () => (await fetch(`${base}/__double/log`)).json(),
    stop() {
      proc.stdin.end();
      return new Promise((resolve) => (proc.exitCode !== null ? resolve() : proc.on('exit', () => resolve())));
    },
  };
}

// What the double answers for an 8-bit image (channels 3 or 4): the picture shifted by
// (dx, dy) with its edges repeated, colour channels plus `colour`, clamped.
export function expectedCopy({ width, height, channels, pixels }, { offset = [3, -2], colour = 12 } = {}) {
  const out = Buffer.alloc(pixels.length);
  for (let y = 0; y < height; y++) {
    const sy = Math.min(height - 1, Math.max(0, y - offset[1]));
    for (let x = 0; x < width; x++) {
      const sx = Math.min(width - 1, Math.max(0, x - offset[0]));
      for (let c = 0; c < channels; c++) {
        const v = pixels[(sy * width + sx) * channels + c];
        out[(y * width + x) * channels + c] = c === 3 ? v : Math.min(255, Math.max(0, v + colour));
      }
    }
  }
  return out;
}
