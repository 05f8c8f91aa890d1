// What a booted main page costs while nobody touches it, as the e2e files pay it: the page host
// and Debian's Chromium started through the fixture (tests/e2e/lib/fixture.mjs), the main page
// opened and booted as a file's `page: { boot: true }` opens it, left to settle, then watched
// over ROUNDS windows of WINDOW_S seconds each. For each window: the CPU-seconds per second of
// each kind of process (Chromium's renderer, browser, GPU and network processes, the page host),
// the page's requests per second by what they ask (ipc/<command>, blob:, data:, an asset path),
// and the renderer's own style, layout and script counters (CDP Performance), which tell a
// page that keeps recomputing from one that only keeps its timers. Run it inside
// scripts/with-test-env, pinned:
//   taskset -c 3,4 scripts/with-test-env node bench/e2e/idle-cost.mjs [--rounds N] [--window S]
//     [--settle S] [--query k=v]... [--viewport WxH] [--hidden]
// --hidden puts the page's document into the hidden state (as a minimised window or a covered
// tab) for the watch, and tells it so with a visibilitychange.
// Prints min / median / max / mean over the windows, then one line of JSON: {cpu_per_s, requests_per_s}.
import { readFileSync } from 'node:fs';
import { processCpuSeconds, processTree } from '../lib/proc-memory.mjs';
import { Fixture } from '../../tests/e2e/lib/fixture.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(`--${name}`); return i >= 0 ? argv[i + 1] : dflt; };
const rounds = Number(opt('rounds', 6));
const windowS = Number(opt('window', 10));
const settleS = Number(opt('settle', 10));
const hidden = argv.includes('--hidden');
const query = {};
argv.forEach((a, i) => { if (a === '--query') { const [k, v] = argv[i + 1].split('='); query[k] = v ?? ''; } });
const vp = opt('viewport', null);
const viewport = vp ? { width: Number(vp.split('x')[0]), height: Number(vp.split('x')[1]) } : undefined;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function kindOf(cmd) {
  if (/k4-page-host/.test(cmd)) return 'page host';
  const type = (/--type=([a-z-]+)/.exec(cmd) || [])[1];
  if (!type) return /chrom/.test(cmd) ? 'chromium browser' : null;
  if (type === 'utility') return /NetworkService|network\.mojom/.test(cmd) ? 'chromium network' : 'chromium utility';
  return `chromium ${type.replace('-process', '')}`;
}
// CPU-seconds so far by kind, over this process's descendants (and this process itself).
function cpuByKind() {
  const out = {};
  for (const pid of processTree(process.pid)) {
    let cmd = '';
    try { cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' '); } catch { continue; }
    const kind = pid === process.pid ? 'bench (node)' : kindOf(cmd);
    if (!kind) continue;
    const cpu = processCpuSeconds(pid);
    if (cpu !== null) out[kind] = (out[kind] || 0) + cpu;
  }
  return out;
}

function requestKey(url) {
  if (url.startsWith('blob:')) return 'blob:';
  if (url.startsWith('data:')) return 'data:';
  const u = new URL(url);
  const ipc = /^\/ipc\/(.+)$/.exec(u.pathname);
  return ipc ? `ipc/${decodeURIComponent(ipc[1])}` : u.pathname;
}

// min, median, max and mean: what comes once a minute (a card's refresh) is in the mean.
const mmm = (v) => { const s = [...v].sort((a, b) => a - b); return [s[0], s[Math.floor(s.length / 2)], s[s.length - 1], s.reduce((a, x) => a + x, 0) / s.length]; };
const fmt = (x, d = 3) => x.toFixed(d).padStart(8);

const k4 = new Fixture({ host: true, browser: true });
try {
  await k4.start();
  const page = await k4.openPage('/ui.html', { query, boot: true, ...(viewport ? { viewport } : {}) });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  let counting = null;
  page.on('request', (r) => { if (counting) { const k = requestKey(r.url()); counting.set(k, (counting.get(k) || 0) + 1); } });
  if (hidden) {
    // What a minimised window tells its page: document.hidden and a visibilitychange.
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
  }
  await sleep(settleS * 1000);
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const perKind = {}, perReq = {}, perMetric = {};
  const METRICS = ['RecalcStyleCount', 'LayoutCount', 'ScriptDuration', 'TaskDuration'];
  for (let r = 0; r < rounds; r++) {
    counting = new Map();
    const c0 = cpuByKind(), m0 = await metrics(), t0 = performance.now();
    await sleep(windowS * 1000);
    const c1 = cpuByKind(), m1 = await metrics(), s = (performance.now() - t0) / 1000;
    const seen = counting; counting = null;
    for (const k of new Set([...Object.keys(c0), ...Object.keys(c1), ...Object.keys(perKind)])) (perKind[k] ||= []).push(((c1[k] || 0) - (c0[k] || 0)) / s);
    for (const k of new Set([...seen.keys(), ...Object.keys(perReq)])) (perReq[k] ||= []).push((seen.get(k) || 0) / s);
    for (const k of METRICS) (perMetric[k] ||= []).push((m1[k] - m0[k]) / s);
    const total = Object.entries(c1).filter(([k]) => k !== 'bench (node)').reduce((a, [k, v]) => a + v - (c0[k] || 0), 0) / s;
    console.error(`window ${r + 1}: ${total.toFixed(3)} CPU-s/s without the bench; ${[...seen].map(([k, v]) => `${k} ${v}`).join(', ')}`);
  }
  // A kind or a request that came in a later window only counts 0 in the ones before.
  for (const m of [perKind, perReq]) for (const k of Object.keys(m)) while (m[k].length < rounds) m[k].unshift(0);
  const table = (title, m, d) => {
    console.log(`${title.padEnd(34)} ${'min'.padStart(8)} ${'median'.padStart(8)} ${'max'.padStart(8)} ${'mean'.padStart(8)}`);
    for (const [k, v] of Object.entries(m).sort((a, b) => mmm(b[1])[1] - mmm(a[1])[1])) console.log(`${k.padEnd(34)} ${mmm(v).map((x) => fmt(x, d)).join(' ')}`);
  };
  const totals = [...Array(rounds).keys()].map((i) => Object.entries(perKind).filter(([k]) => k !== 'bench (node)').reduce((a, [, v]) => a + v[i], 0));
  console.log(`idle main page, ${rounds} windows of ${windowS} s after ${settleS} s${hidden ? ', document hidden' : ''}${Object.keys(query).length ? `, query ${JSON.stringify(query)}` : ''}`);
  table('CPU-s per second', { 'all but the bench': totals, ...perKind });
  table('requests per second', perReq, 2);
  table('renderer per second (counts, s)', perMetric, 3);
  const med = (m) => Object.fromEntries(Object.entries(m).map(([k, v]) => [k, mmm(v)[1]]));
  console.log(JSON.stringify({ cpu_per_s: { total: mmm(totals)[1], total_mean: mmm(totals)[3], ...med(perKind) }, requests_per_s: med(perReq), renderer_per_s: med(perMetric) }));
} finally {
  await k4.stop();
}
