// Joining a downloaded DLSS result in the page: 100 parts of 1 MiB joined into one PNG blob and
// its SHA-256 by K4DLSSRuntime.digest, in real Chromium, against `sha256sum` on the same bytes
// in the same run. Prints both times, their ratio, and the page's peak JS heap beside the file
// size (the joined bytes live in the blob store, so the heap should stay far below the file).
//   node bench/ui/dlss-download.bench.mjs          (K4_BENCH_PARTS=100 parts of 1 MiB)
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { withMainPage } from '../lib/main-page.mjs';

const PARTS = Number(process.env.K4_BENCH_PARTS) || 100;
const MiB = 1048576;
// The same bytes on both sides, made by one formula instead of copied across.
function part(k) { const b = new Uint8Array(MiB); const base = k * MiB; for (let i = 0; i < MiB; i++) b[i] = ((((base + i) * 2654435761) >>> 24) & 255); return b; }

const dir = mkdtempSync(path.join(tmpdir(), 'k4-dlss-bench-'));
const file = path.join(dir, 'result.bin');
writeFileSync(file, Buffer.concat(Array.from({ length: PARTS }, (_, k) => part(k))));
const t0 = process.hrtime.bigint();
const ref = spawnSync('sha256sum', [file], { encoding: 'utf8' });
const refMs = Number(process.hrtime.bigint() - t0) / 1e6;
const refHex = ref.stdout.split(/\s+/)[0];
rmSync(dir, { recursive: true, force: true });

// The page host's loopback origin is a secure context, as the program's own scheme is: the
// page's SHA-256 is only there.
await withMainPage(() => !!window.K4DLSSRuntime, async (page) => {
  const r = await page.evaluate(async ({ parts, size }) => {
    const heap = () => (performance.memory ? performance.memory.usedJSHeapSize : 0);
    const base = heap();
    let peak = base;
    const chunks = [];
    for (let k = 0; k < parts; k++) {
      const b = new Uint8Array(size); const base = k * size;
      for (let i = 0; i < size; i++) b[i] = ((((base + i) * 2654435761) >>> 24) & 255);
      chunks.push(b);
      if (k % 10 === 0) peak = Math.max(peak, heap());
    }
    const t = performance.now();
    const blob = new Blob(chunks, { type: 'image/png' });
    peak = Math.max(peak, heap());
    const hex = await K4DLSSRuntime.digest(blob);
    const ms = performance.now() - t;
    peak = Math.max(peak, heap());
    return { ms, hex, peak, base, bytes: blob.size };
  }, { parts: PARTS, size: MiB });
  if (r.hex !== refHex) throw new Error('digest differs from sha256sum: ' + r.hex + ' vs ' + refHex);
  console.log('dlss join+digest ' + PARTS + ' × 1 MiB: page ' + r.ms.toFixed(1) + ' ms, sha256sum ' + refMs.toFixed(1) + ' ms, ratio ' + (r.ms / refMs).toFixed(2)
    + ' · page peak JS heap ' + (r.peak / MiB).toFixed(1) + ' MiB (' + ((r.peak - r.base) / MiB).toFixed(1) + ' MiB over the page at rest) beside ' + (r.bytes / MiB).toFixed(0) + ' MiB file');
});
