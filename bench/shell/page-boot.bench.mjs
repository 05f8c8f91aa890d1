// The main page's boot as the e2e files pay it: k4-page-host and Debian's Chromium, the page
// loaded the way their fixture loads it, until the page reports its boot. Each round counts
// the processor time (user + system, children that ended included) that the page host and the
// browser's process tree spent from the navigation to the boot report, and the wall time of
// the same span. Run it inside scripts/with-test-env:
//   scripts/with-test-env node bench/shell/page-boot.bench.mjs [ROUNDS]
// Last line: {"boot_cpu_s", "boot_wall_ms", "host_cpu_s"} (medians over the rounds).
import { readFileSync } from 'node:fs';
import { startPageHost, launchChromium, mainPageContext } from '../../tests/e2e/lib/page-host.mjs';
import { processTree } from '../lib/proc-memory.mjs';

const rounds = Number(process.argv[2] || 5);
const tick = 100; // USER_HZ on Linux

// utime + stime + cutime + cstime of one process, in seconds.
function cpuOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) / tick;
  } catch { return 0; }
}
// The time of every process this one started (the page host, the browser and its helpers), with
// what those that ended before the sample left in their parents' child counters.
const childrenCpu = () => processTree(process.pid).filter((p) => p !== process.pid).reduce((s, p) => s + cpuOf(p), 0);

function mmm(v) { const s = [...v].sort((a, b) => a - b); return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] }; }

const results = { cpu: [], wall: [], host: [] };
for (let round = 0; round < rounds; ++round) {
  const host = await startPageHost();
  const browser = await launchChromium();
  try {
    const context = await mainPageContext(browser, host);
    const page = await context.newPage();
    const c0 = childrenCpu(), h0 = cpuOf(host.proc.pid), t0 = performance.now();
    await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main`);
    await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: 60000, polling: 20 });
    const wall = performance.now() - t0;
    const h1 = cpuOf(host.proc.pid), c1 = childrenCpu();
    results.cpu.push(c1 - c0); results.wall.push(wall); results.host.push(h1 - h0);
    console.error(`round ${round + 1}: boot ${(c1 - c0).toFixed(2)} CPU-s (host ${(h1 - h0).toFixed(2)}), ${wall.toFixed(0)} ms`);
  } finally {
    await browser.close();
    await host.stop();
  }
}
const row = (name, v, unit, digits) => {
  const s = mmm(v);
  console.log(`${name.padEnd(28)} ${s.min.toFixed(digits).padStart(7)} ${s.median.toFixed(digits).padStart(7)} ${s.max.toFixed(digits).padStart(7)} ${unit}`);
};
console.log(`${'measure'.padEnd(28)} ${'min'.padStart(7)} ${'median'.padStart(7)} ${'max'.padStart(7)}`);
row('main page boot, all', results.cpu, 'CPU-s', 2);
row('main page boot, page host', results.host, 'CPU-s', 2);
row('main page boot, wall', results.wall, 'ms', 0);
console.log(JSON.stringify({ boot_cpu_s: mmm(results.cpu).median, boot_wall_ms: mmm(results.wall).median, host_cpu_s: mmm(results.host).median }));
