// A course download saved through the page host's command channel: 1 GiB sent as 8 MiB raw
// chunks to `teach_save_write` and finished, against writing the same bytes in the same 8 MiB
// pieces to a plain file in the same run. Prints both times and their ratio. Then the page's
// own `K4Teach.downloadFile` in real Chromium streams the same amount from a loopback server
// through its one reused 8 MiB buffer: its time, the ratio, and the page's JS heap at rest and
// at its peak during the download (flat: the file never lives in the page).
//   node bench/ui/teach-save.bench.mjs          (K4_BENCH_MIB=1024)
import { openSync, writeSync, closeSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startPageHost, tempHome, launchChromium, pageApiScript } from '../../tests/e2e/lib/page-host.mjs';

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
  rmSync(fin.value.path);

  // The download as the page makes it: the body in 1 MiB pieces from a loopback server.
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(TOTAL), 'Access-Control-Allow-Origin': '*' });
    let sent = 0;
    const piece = chunk.subarray(0, 1048576);
    const more = () => {
      while (sent < TOTAL) {
        const n = Math.min(piece.length, TOTAL - sent);
        sent += n;
        if (!res.write(piece.subarray(0, n))) { res.once('drain', more); return; }
      }
      res.end();
    };
    more();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}/bench.psd`;
  const browser = await launchChromium({ args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--enable-precise-memory-info', '--js-flags=--expose-gc'] });
  try {
    // Nothing is routed (the page host's cookie stands for the token): a routed command would
    // carry its 8 MiB body through the test driver.
    const context = await browser.newContext();
    await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
    const page = await context.newPage();
    await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
    await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && !!window.K4Teach, null, { timeout: 60000 });
    const r = await page.evaluate(async ({ url, total, root }) => {
      const heap = () => performance.memory.usedJSHeapSize;
      if (window.gc) window.gc();
      const rest = heap();
      let peak = rest;
      let live = rest;
      let gcMs = 0;
      const t = performance.now();
      // At every written chunk: the heap as it stands, and what is still reachable after a
      // full collection (the time spent collecting is left out of the download's).
      const out = await K4Teach.downloadFile(url, 'bench-page.psd', total, 'bench', () => {
        peak = Math.max(peak, heap());
        const g = performance.now();
        if (window.gc) window.gc();
        gcMs += performance.now() - g;
        live = Math.max(live, heap());
      }, { root });
      return { ms: performance.now() - t - gcMs, rest, peak, live, cached: out.cached };
    }, { url, total: TOTAL, root: path.join(home.home, 'lessons') });
    if (r.cached || statSync(path.join(home.home, 'lessons', 'bench', 'bench-page.psd')).size !== TOTAL) throw new Error('the page download is wrong');
    const M = 1048576;
    console.log(`teach page download ${mib} MiB: ${r.ms.toFixed(0)} ms, plain write ${plainMs.toFixed(0)} ms, ratio ${(r.ms / plainMs).toFixed(2)}`
      + ` · page JS heap ${(r.rest / M).toFixed(1)} MiB at rest, peak ${(r.peak / M).toFixed(1)} MiB (+${((r.peak - r.rest) / M).toFixed(1)} MiB uncollected),`
      + ` live after collection at most ${(r.live / M).toFixed(1)} MiB (+${((r.live - r.rest) / M).toFixed(1)} MiB)`);
  } finally {
    await browser.close();
    server.close();
  }
} finally {
  await host.stop();
  home.remove();
}
