// A CPU profile of the main page's boot as the e2e files pay it (k4-page-host, Debian's
// Chromium, the fixture's start script): V8's sampling profiler over the renderer's main
// thread from the navigation to the boot report, summed by function and by script; then what
// the booted page costs while nobody does anything with it (IDLE_S seconds, 10 by default):
// the CPU-seconds of each kind of the browser's processes (not profiled), then the page's own
// busy main thread over the next as long (profiled). bench/e2e/idle-cost.mjs measures the idle
// page alone over several windows, with its requests by command.
// Run it inside scripts/with-test-env:
//   scripts/with-test-env node bench/e2e/boot-profile.mjs [TOP] [--save FILE.cpuprofile]
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { processCpuSeconds, processTree } from '../lib/proc-memory.mjs';
import { startPageHost, launchChromium, mainPageContext } from '../../tests/e2e/lib/page-host.mjs';

const args = process.argv.slice(2);
const save = args.includes('--save') ? args[args.indexOf('--save') + 1] : null;
const top = Number(args.find((a) => /^\d+$/.test(a)) || 40);
const idleS = Number(process.env.IDLE_S || 10);

// Self time by function and by script: each sample's node times the interval to the next.
function summarize(profile, n) {
  const byId = new Map(profile.nodes.map((x) => [x.id, x]));
  const self = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    const dt = (profile.timeDeltas[i + 1] || 0) / 1000;
    self.set(profile.samples[i], (self.get(profile.samples[i]) || 0) + dt);
  }
  const byFn = new Map(), byUrl = new Map();
  let total = 0;
  for (const [id, ms] of self) {
    const { callFrame: f } = byId.get(id);
    const url = f.url.replace(/^https?:\/\/[^/]+\//, '').replace(/\?.*$/, '') || '(' + (f.functionName || 'native') + ')';
    const key = `${f.functionName || '(anonymous)'} ${url}:${f.lineNumber + 1}`;
    byFn.set(key, (byFn.get(key) || 0) + ms);
    byUrl.set(url, (byUrl.get(url) || 0) + ms);
    if (f.functionName !== '(idle)') total += ms;
  }
  const show = (m) => [...m].sort((a, b) => b[1] - a[1]).slice(0, n).map(([k, v]) => `${v.toFixed(1).padStart(8)} ms  ${k}`).join('\n');
  return { total, text: `-- by script\n${show(byUrl)}\n-- by function\n${show(byFn)}` };
}

// CPU-seconds of this process's descendants by kind (Chromium's --type, or the page host).
function kinds() {
  const out = {};
  for (const pid of processTree(process.pid)) {
    if (pid === process.pid) continue;
    let cmd = '';
    try { cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch { continue; }
    const kind = /k4-page-host/.test(cmd) ? 'host' : ((/--type=([a-z-]+)/.exec(cmd) || [])[1] || (/chrom/.test(cmd) ? 'browser' : 'other'));
    const cpu = processCpuSeconds(pid);
    if (cpu !== null) out[kind] = (out[kind] || 0) + cpu;
  }
  return out;
}
const since = (a, b) => Object.keys(b).map((k) => `${k} ${(b[k] - (a[k] || 0)).toFixed(2)}`).join(', ');

// The renderer's CPU-seconds by thread name, to tell the page's own main thread from its
// compositor, raster, audio or worker threads.
const threads = () => {
  const out = {};
  for (const pid of processTree(process.pid)) {
    let cmd = '';
    try { cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch { continue; }
    if (!/--type=renderer/.test(cmd)) continue;
    let tids = [];
    try { tids = readdirSync(`/proc/${pid}/task`); } catch { continue; }
    for (const tid of tids) {
      try {
        const st = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = st.slice(st.indexOf('(') + 1, st.lastIndexOf(')')).replace(/\d+$/, '#');
        const f = st.slice(st.lastIndexOf(')') + 2).split(' ');
        out[name] = (out[name] || 0) + (Number(f[11]) + Number(f[12])) / 100;
      } catch { /* gone */ }
    }
  }
  return out;
};

const byThread = (a, b) => Object.keys(b).map((k) => [k, b[k] - (a[k] || 0)]).filter(([, v]) => v >= 0.01).sort((x, y) => y[1] - x[1]).map(([k, v]) => `${k} ${v.toFixed(2)}`).join(', ');

const host = await startPageHost();
const browser = await launchChromium();
try {
  const context = await mainPageContext(browser, host);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  const b0 = kinds();
  const r0 = threads();
  await cdp.send('Profiler.start');
  const t0 = performance.now();
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: 120000 });
  const wall = performance.now() - t0;
  const { profile } = await cdp.send('Profiler.stop');
  const b1 = kinds();
  const r1 = threads();
  if (save) writeFileSync(save, JSON.stringify(profile));
  const boot = summarize(profile, top);
  console.log(`boot: ${wall.toFixed(0)} ms wall; ${since(b0, b1)} CPU-s; main thread busy ${boot.total.toFixed(0)} ms\nrenderer threads: ${byThread(r0, r1)}\n${boot.text}`);
  // The idle figures are taken with the profiler stopped: its own thread (v8:ProfEvntProc) and
  // its sampling of the main thread every 200 µs were most of what an earlier reading of this
  // window counted (2.1 CPU-s in its 10 s against 0.8 without it, most of that the boot's
  // tail). Where the main thread's idle time goes is profiled in the window after.
  const c0 = kinds();
  await new Promise((r) => setTimeout(r, idleS * 1000));
  const c1 = kinds();
  const r2 = threads();
  console.log(`idle ${idleS} s after boot (not profiled): ${since(c0, c1)} CPU-s\nrenderer threads: ${byThread(r1, r2)}`);
  await cdp.send('Profiler.start');
  await new Promise((r) => setTimeout(r, idleS * 1000));
  const idle = await cdp.send('Profiler.stop');
  const busy = summarize(idle.profile, 15);
  console.log(`the next ${idleS} s, profiled: main thread busy ${busy.total.toFixed(0)} ms\n${busy.text}`);
  for (let slice = 0; slice < 3; slice++) {
    const t0 = threads();
    await new Promise((r) => setTimeout(r, idleS * 1000));
    console.log(`renderer threads, ${idleS} s more: ${byThread(t0, threads())}`);
  }
  // The animations that keep the compositor drawing: every running one, with where it is.
  const running = await page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').map((a) => {
    const el = a.effect && a.effect.target;
    const name = a.animationName || a.transitionProperty || a.id || a.constructor.name;
    const where = el ? `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}${el.classList.length ? '.' + [...el.classList].join('.') : ''}` : '?';
    const box = el && el.getBoundingClientRect();
    const cs = el && getComputedStyle(el);
    const shown = !!el && el.isConnected && box.width > 0 && box.height > 0 && cs.visibility !== 'hidden';
    let up = el; let opaque = true;
    while (up && up.nodeType === 1) { if (getComputedStyle(up).opacity === '0') opaque = false; up = up.parentElement; }
    return `${name} on ${where} ${shown ? `${Math.round(box.width)}x${Math.round(box.height)}` : 'not shown'}${opaque ? '' : ' (under opacity 0)'} iterations ${a.effect.getComputedTiming().iterations}`;
  }));
  console.log(`running animations: ${running.length}\n${running.join('\n')}`);
} finally {
  await browser.close();
  await host.stop();
}
