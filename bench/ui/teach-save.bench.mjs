// A course download saved through the page host's command channel: 1 GiB sent as 8 MiB raw
// chunks to `teach_save_write` and finished, against writing the same bytes in the same 8 MiB
// pieces to a plain file in the same run. Prints both times and their ratio.
//   node bench/ui/teach-save.bench.mjs          (K4_BENCH_MIB=1024)
import { openSync, writeSync, closeSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { startPageHost, tempHome } from '../../tests/e2e/lib/page-host.mjs';

const CHUNK = 8 * 1024 * 1024;
const TOTAL = (Number(process.env.K4_BENCH_MIB) || 1024) * 1024 * 1024;
const chunk = Buffer.alloc(CHUNK);
for (let i = 0; i < CHUNK; i++) chunk[i] = (i * 2654435761) >>> 24;

const home = tempHome('k4-teach-bench-');
const host = await startPageHost({ env: home.env });
try {
  const plain = path.join(home.home, 'plain.bin');
  const t0 = process.hrtime.bigint();
  const fd = openSync(plain, 'w');
  for (let at = 0; at < TOTAL; at += CHUNK) writeSync(fd, chunk, 0, Math.min(CHUNK, TOTAL - at));
  closeSync(fd);
  const plainMs = Number(process.hrtime.bigint() - t0) / 1e6;
  rmSync(plain);

  const begin = await host.invoke('teach_save_begin', { root: path.join(home.home, 'lessons'), folder: 'bench' });
  const token = String(begin.value.token);
  const t1 = process.hrtime.bigint();
  for (let at = 0; at < TOTAL; at += CHUNK) {
    const body = chunk.subarray(0, Math.min(CHUNK, TOTAL - at));
    const r = await host.invoke('teach_save_write', {}, { raw: body, headers: { token, name: 'bench.psd', offset: String(at) } });
    if (!r.value || !r.value.ok) throw new Error('write failed at ' + at + ': ' + JSON.stringify(r.value));
  }
  const fin = await host.invoke('teach_save_finish', { token: Number(token), name: 'bench.psd' });
  const saveMs = Number(process.hrtime.bigint() - t1) / 1e6;
  if (!fin.value.ok || statSync(fin.value.path).size !== TOTAL) throw new Error('finished file is wrong: ' + JSON.stringify(fin.value));
  const mib = TOTAL / 1048576;
  console.log(`teach save ${mib} MiB in 8 MiB chunks: page host ${saveMs.toFixed(0)} ms, plain write ${plainMs.toFixed(0)} ms, ratio ${(saveMs / plainMs).toFixed(2)}`);
} finally {
  await host.stop();
  home.remove();
}
