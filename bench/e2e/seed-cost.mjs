// What the preset seed of the e2e files' main-page contexts (tests/e2e/lib/page-host.mjs) costs
// by itself: a fresh context with the main page's start script opens a page of the host that
// loads nothing else (a style sheet), and the round ends once the seeded store can be opened
// (the page's own open waits for the seed's version change in the same way). The reference, in
// the same run and alternated with it, is the same context with the start script of a first
// start, which carries no seed: the difference is the seed's, from sending its megabyte of start
// script to the store's last write. Wall time and the CPU-seconds of every process of Chromium
// and the page host.
// Run it inside scripts/with-test-env, pinned:
//   taskset -c 13,14 scripts/with-test-env node bench/e2e/seed-cost.mjs [--rounds N]
// Prints min / median / max of each, then one line of JSON.
import { processCpuSeconds, processTree } from '../lib/proc-memory.mjs';
import { startPageHost, launchChromium, pageApiScript } from '../../tests/e2e/lib/page-host.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(`--${name}`); return i >= 0 ? argv[i + 1] : dflt; };
const rounds = Number(opt('rounds', 12));

// CPU-seconds so far by pid; a process that ended between two samples (the renderer of the
// context before) is not counted after its last, one that started counts from zero.
const sample = () => new Map(processTree(process.pid).filter((p) => p !== process.pid).map((p) => [p, processCpuSeconds(p) || 0]));
const spentSince = (a) => { let n = 0; for (const [pid, c] of sample()) n += c - (a.get(pid) || 0); return n; };
const stats = (xs) => {
  const s = [...xs].sort((x, y) => x - y);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
};

const host = await startPageHost();
const browser = await launchChromium();
const scripts = { seeded: await pageApiScript(host), bare: await pageApiScript(host, { firstStart: true }) };
const out = { seeded: { wall: [], cpu: [] }, bare: { wall: [], cpu: [] } };
try {
  // One of each first, not counted: the first context of a browser pays for more than its own.
  const order = ['warm-seeded', 'warm-bare'];
  for (let i = 0; i < rounds; i++) order.push(...(i % 2 ? ['bare', 'seeded'] : ['seeded', 'bare']));
  for (const round of order) {
    const which = round.replace(/^warm-/, '');
    const context = await browser.newContext();
    await context.addInitScript({ content: scripts[which] });
    const page = await context.newPage();
    const c0 = sample();
    const t0 = performance.now();
    await page.goto(`${host.base}css/tokens.css?token=${encodeURIComponent(host.token)}`);
    const assets = which === 'bare' ? 0 : await page.evaluate(async () => {
      for (;;) {
        const d = (await indexedDB.databases()).find((x) => /presets$/.test(x.name));
        if (d) {
          return new Promise((resolve, reject) => {
            const q = indexedDB.open(d.name);
            q.onerror = () => reject(q.error);
            q.onsuccess = () => { const c = q.result.transaction('assets').objectStore('assets').count(); c.onsuccess = () => { q.result.close(); resolve(c.result); }; };
          });
        }
        await new Promise((r) => setTimeout(r, 2));
      }
    });
    const wall = performance.now() - t0;
    const spent = spentSince(c0);
    await context.close();
    if (which === 'seeded' && !assets) throw new Error('the seeded store has no parts');
    if (round.startsWith('warm-')) continue;
    out[which].wall.push(wall);
    out[which].cpu.push(spent * 1000);
  }
} finally {
  await browser.close();
  await host.stop();
}
const line = (name, xs) => { const s = stats(xs); return `${name.padEnd(14)} min ${s.min.toFixed(0).padStart(5)}  median ${s.median.toFixed(0).padStart(5)}  max ${s.max.toFixed(0).padStart(5)}`; };
for (const w of ['seeded', 'bare']) { console.log(line(`${w} wall ms`, out[w].wall)); console.log(line(`${w} cpu ms`, out[w].cpu)); }
const seed = { wall_ms: stats(out.seeded.wall).median - stats(out.bare.wall).median, cpu_ms: stats(out.seeded.cpu).median - stats(out.bare.cpu).median };
console.log(`the seed: ${seed.wall_ms.toFixed(0)} ms of wall time, ${seed.cpu_ms.toFixed(0)} ms of CPU (medians' difference)`);
console.log(JSON.stringify({ rounds, seed, seeded: { wall: stats(out.seeded.wall), cpu: stats(out.seeded.cpu) }, bare: { wall: stats(out.bare.wall), cpu: stats(out.bare.cpu) } }));
