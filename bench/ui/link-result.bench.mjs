// A large plug-in result the whole way to the page: posted to the link bridge on its fixed port,
// forwarded by the real back end (k4-page-host --link-bridge) and delivered as "link:result" to a
// listener on the real main page in Chromium. Each size is timed from the first byte sent to the
// listener's call, as a ratio to a raw loopback transfer of the same bytes into one buffer, the two
// taken in turn in the same run; with the host's peak resident memory above its size before the
// transfer, as a multiple of the body.
//   scripts/netns-run node bench/ui/link-result.bench.mjs   (the bridge port is fixed; netns-run
//   gives the run a network of its own; needs build/k4-page-host)
//   K4_BENCH_SIZES=20,100 (MB), K4_BENCH_ROUNDS=3
import net from 'node:net';
import { readFileSync, writeFileSync } from 'node:fs';
import { launchChromium, openPage } from '../../tests/e2e/lib/page-host.mjs';
import { startLinkPageHost, BRIDGE_PORT } from '../../tests/e2e/lib/link-bridge.mjs';

const SIZES = (process.env.K4_BENCH_SIZES || '20,100').split(',').map((s) => Number(s) * 1e6);
const ROUNDS = Number(process.env.K4_BENCH_ROUNDS || 3);

// Images travel as base64 text in the record's data; the plug-in writes the fields in its order.
function bigResult(bytes, id) {
  const data = Buffer.alloc(bytes, 'A');
  for (let i = 0; i < bytes; i += 77) data[i] = 97 + (i % 26);
  return Buffer.concat([Buffer.from(`{"requestId":"${id}","success":true,"action":"ps.doc.export","data":"`), data, Buffer.from('"}')]);
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

// Resident memory of the host: now, and the peak since the last reset (the kernel's high-water
// mark, reset by writing 5 to clear_refs).
function rss(pid, field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) * 1024 : 0;
}
function resetPeak(pid) {
  try { writeFileSync(`/proc/${pid}/clear_refs`, '5'); return true; } catch { return false; }
}

// The reference: the same bytes over a plain loopback socket into one buffer.
async function rawLoopback(body) {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const got = new Promise((resolve) => server.on('connection', (s) => {
    const chunks = [];
    s.on('data', (c) => chunks.push(c));
    s.on('end', () => { resolve(Buffer.concat(chunks).length); s.end(); });
  }));
  const t0 = performance.now();
  const c = net.connect(server.address().port, '127.0.0.1');
  c.end(body);
  const n = await got;
  const ms = performance.now() - t0;
  c.destroy();
  server.close();
  if (n !== body.length) throw new Error('loopback lost bytes');
  return ms;
}

// Sends one raw request to the bridge and reads the reply until the bridge closes.
function bridgeRequest(head, body) {
  return new Promise((resolve, reject) => {
    const c = net.connect(BRIDGE_PORT, '127.0.0.1');
    const chunks = [];
    c.on('data', (d) => chunks.push(d));
    c.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    c.on('error', reject);
    c.write(head);
    if (body) c.write(body);
  });
}

const host = await startLinkPageHost();
const browser = await launchChromium();
try {
  const page = await openPage(browser, host, '/ui.html', { query: { 'ui-test': '1' } });
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: 60000 });
  const boot = await bridgeRequest(`GET /k5/bootstrap HTTP/1.1\r\nHost: 127.0.0.1:${BRIDGE_PORT}\r\nx-k4-bridge-client: lumivander-k4-uxp-link\r\n\r\n`);
  const token = JSON.parse(boot.slice(boot.indexOf('\r\n\r\n') + 4)).bridgeToken;
  if (!token) throw new Error('no bridge token: ' + boot);

  for (const size of SIZES) {
    const raw = [], bridge = [], ratios = [], peaks = [];
    for (let r = 0; r < ROUNDS; r++) {
      const id = `bench-${size}-${r}`;
      const body = bigResult(size, id);
      raw.push(await rawLoopback(body));

      // The listener notes when it ran and what it got; the check of the bytes comes after.
      await page.evaluate((want) => {
        window.__benchResult = new Promise((resolve) => {
          let off = null;
          window.__K4__.listen('link:result', (e) => {
            if (!e.payload || e.payload.requestId !== want) return;
            const at = performance.timeOrigin + performance.now();
            if (off) off();
            const d = e.payload.data;
            resolve({ at, length: d.length, head: d.slice(0, 80), tail: d.slice(-80) });
          }).then((u) => { off = u; });
        });
      }, id);
      const head = `POST /k5/results HTTP/1.1\r\nHost: 127.0.0.1:${BRIDGE_PORT}\r\nx-k4-bridge-token: ${token}\r\n` +
        `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`;
      const before = rss(host.proc.pid, 'VmRSS');
      const peakKnown = resetPeak(host.proc.pid);
      const t0 = performance.timeOrigin + performance.now();
      const reply = await bridgeRequest(head, body);
      const seen = await page.evaluate(() => window.__benchResult);
      const ms = seen.at - t0;
      if (!/^HTTP\/1\.1 200/.test(reply)) throw new Error('bridge refused the result: ' + reply.slice(0, 200));
      const data = body.subarray(body.indexOf('"data":"') + 8, body.length - 2).toString('latin1');
      if (seen.length !== data.length || seen.head !== data.slice(0, 80) || seen.tail !== data.slice(-80)) throw new Error('the page got other bytes');
      bridge.push(ms);
      ratios.push(ms / raw[raw.length - 1]);
      if (peakKnown) peaks.push((rss(host.proc.pid, 'VmHWM') - before) / body.length);
    }
    const mb = (size / 1e6).toFixed(0);
    console.log(`${mb} MB result to the page's listener: raw loopback ${median(raw).toFixed(1)} ms, bridge to page ${median(bridge).toFixed(1)} ms, ` +
      `ratio ${median(ratios).toFixed(2)} (min ${Math.min(...ratios).toFixed(2)}, max ${Math.max(...ratios).toFixed(2)}), ` +
      (peaks.length ? `host peak ${median(peaks).toFixed(2)}× body` : 'host peak not measurable (clear_refs refused)'));
  }
} finally {
  await browser.close();
  await host.stop();
}
