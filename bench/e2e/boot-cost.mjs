// What one main-page boot costs every process of a page test, as the e2e files pay it: the
// page host and Debian's Chromium started through the fixture (tests/e2e/lib/fixture.mjs), then
// ROUNDS times a fresh context with the main page opened and booted as a file's
// `page: { boot: true }` opens it, and closed again. Each round's CPU-seconds are put under the
// kind of process that spent them (Chromium's renderer, browser, GPU and network processes, the
// page host, this node process itself), from the context's creation to its close: the harness
// around the page (the host serving files, Playwright's instrumentation, the start scripts)
// shows up in the kinds other than the renderer.
//
// The reference, in the same run and on the same cores, is a fixed piece of plain JavaScript
// work in this process, timed by its own CPU-seconds before each round: a boot's CPU divided by
// it is comparable between runs on a machine whose speed or load differs, which the bare
// seconds are not. On a machine shared with other work both move, and not always together:
// compare runs by the medians of many rounds, and a layer against another in runs side by side.
//
// --via tells what drives the page, to split the harness's share by layer:
//   playwright    the fixture's page, as the tests have it (the default)
//   cdp           the same Chromium (its program and every argument Playwright started it with)
//                 started a second time and driven over its DevTools pipe by this file alone:
//                 a context, the same start script and viewport, the navigation, a look every
//                 50 ms for the loaded and booted page, nothing else enabled; what Chromium and the page cost with no test
//                 harness in between
//   cdp-network   the same with the DevTools network domain on, as Playwright turns it on for
//                 every page it attaches to (its request events, page.route, a navigation's
//                 answer are built on it)
// --send METHOD[=JSON] (any number) sends that DevTools call to a bare page before its load
// (e.g. --send Runtime.enable, --send 'Emulation.setFocusEmulationEnabled={"enabled":true}'),
// to measure what one of the calls Playwright makes for every page costs.
// --arg FLAG (any number) adds a Chromium switch to the launch (beside launchChromium's own
// three), to measure one.
// --again N (Playwright only) reloads the booted page N times in its context, each reload
// waited on to its boot as the first load, and reports those boots apart: what a file's second
// boot in the same context costs (a test's reload, another page in a context it keeps), where
// the context's own HTTP cache and V8's code cache may hold what the first boot loaded.
// Run it inside scripts/with-test-env, pinned:
//   taskset -c 13,14 scripts/with-test-env node bench/e2e/boot-cost.mjs [--rounds N] [--warm N]
//     [--via playwright|cdp|cdp-network] [--arg FLAG]... [--again N]
// Prints min / median / max per kind and of the ratio, then one line of JSON.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { processCpuSeconds, processTree } from '../lib/proc-memory.mjs';
import { Fixture } from '../../tests/e2e/lib/fixture.mjs';
import { pageApiScript } from '../../tests/e2e/lib/page-host.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(`--${name}`); return i >= 0 ? argv[i + 1] : dflt; };
const rounds = Number(opt('rounds', 12));
const warm = Number(opt('warm', 2));
const via = opt('via', 'playwright');
if (!['playwright', 'cdp', 'cdp-network'].includes(via)) throw new Error(`--via ${via}?`);
const again = Number(opt('again', 0));
if (again && via !== 'playwright') throw new Error('--again is for --via playwright');
const extra = argv.flatMap((a, i) => (a === '--arg' ? [argv[i + 1]] : []));
const sends = argv.flatMap((a, i) => (a === '--send' ? [argv[i + 1]] : [])).map((x) => {
  const at = x.indexOf('=');
  return at < 0 ? [x, {}] : [x.slice(0, at), JSON.parse(x.slice(at + 1))];
});

function kindOf(cmd) {
  if (/k4-page-host/.test(cmd)) return 'page host';
  const type = (/--type=([a-z-]+)/.exec(cmd) || [])[1];
  if (!type) return /chrom/.test(cmd) ? 'browser' : null;
  if (type === 'utility') return /NetworkService|network\.mojom/.test(cmd) ? 'network' : 'utility';
  return type.replace('-process', '');
}

// CPU-seconds so far of each descendant by pid, with its kind; this process apart, from its
// own counters (the /proc figure ticks in hundredths).
function sample() {
  const out = new Map();
  for (const pid of processTree(process.pid)) {
    if (pid === process.pid) continue;
    let cmd = '';
    try { cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' '); } catch { continue; }
    const kind = kindOf(cmd);
    const cpu = processCpuSeconds(pid);
    if (kind && cpu !== null) out.set(pid, { kind, cpu });
  }
  const u = process.cpuUsage();
  out.set('node', { kind: 'node', cpu: (u.user + u.system) / 1e6 });
  return out;
}

// What each kind spent between two samples. A process that ended in between is not counted
// after its last sample (a renderer of a closed context); one that started counts from zero.
function spent(a, b, into = {}) {
  for (const [pid, { kind, cpu }] of b) into[kind] = (into[kind] || 0) + cpu - (a.get(pid)?.cpu || 0);
  return into;
}

// The reference: a fixed amount of allocation, hashing of strings and sorting, about a tenth
// of a CPU-second here; the least of three, since one of them now and then meets the
// collector or the other core's neighbour.
const reference = () => Math.min(referenceOnce(), referenceOnce(), referenceOnce());
function referenceOnce() {
  const t0 = process.cpuUsage();
  let h = 0;
  for (let r = 0; r < 6; r++) {
    const a = [];
    for (let i = 0; i < 60000; i++) a.push(`k${(i * 7919) % 60000}-${r}`);
    a.sort();
    for (const s of a) for (let j = 0; j < s.length; j++) h = (h * 31 + s.charCodeAt(j)) | 0;
  }
  const t = process.cpuUsage(t0);
  if (h === 42) console.log('');
  return (t.user + t.system) / 1e6;
}

const stats = (xs) => {
  const s = [...xs].sort((x, y) => x - y);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
};

// A Chromium of our own on its DevTools pipe (fd 3 ours to write, fd 4 its to write, messages
// ended by a NUL), started as Playwright started `browser`: the same program and arguments but
// for the profile folder and the pipe, which are this one's.
async function bareChromium(k4) {
  // Chromium writes its command line over its own as one string with spaces (none of its
  // arguments here holds one).
  const argsOf = (pid) => {
    try {
      const c = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
      return c.length === 1 ? c[0].split(' ').filter(Boolean) : c;
    } catch { return []; }
  };
  const own = processTree(process.pid).map(argsOf)
    .find((c) => c.includes('--remote-debugging-pipe') && !c.some((a) => a.startsWith('--type=')) && /chrom/.test(path.basename(c[0] || '')));
  if (!own) throw new Error('no Chromium of Playwright\'s found to copy');
  await k4.browser.close();
  const profile = mkdtempSync(path.join(tmpdir(), 'k4-boot-cost-'));
  const args = own.slice(1).filter((a) => !a.startsWith('--user-data-dir=') && a !== '--remote-debugging-pipe');
  const proc = spawn(own[0], [...args, `--user-data-dir=${profile}`, '--remote-debugging-pipe'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  let id = 0, text = '';
  const waiting = new Map();
  proc.stdio[4].on('data', (d) => {
    text += d.toString('utf8');
    for (let end; (end = text.indexOf('\0')) >= 0;) {
      const m = JSON.parse(text.slice(0, end));
      text = text.slice(end + 1);
      const w = m.id && waiting.get(m.id);
      if (w) { waiting.delete(m.id); if (m.error) w.reject(new Error(`${w.method}: ${m.error.message}`)); else w.resolve(m.result); }
    }
  });
  const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    waiting.set(++id, { resolve, reject, method });
    proc.stdio[3].write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
  });
  const exited = new Promise((r) => proc.on('exit', r));
  return { send, async close() { proc.kill('SIGTERM'); await exited; rmSync(profile, { recursive: true, force: true }); } };
}

// One boot on the bare Chromium: a fresh context, the fixture page's start script and viewport.
async function bareBoot(cdp, host, script) {
  const { browserContextId } = await cdp.send('Target.createBrowserContext', { disposeOnDetach: true });
  const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank', browserContextId });
  const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
  if (via === 'cdp-network') await cdp.send('Network.enable', {}, sessionId);
  for (const [method, params] of sends) await cdp.send(method, params, sessionId);
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 720, deviceScaleFactor: 1, mobile: false }, sessionId);
  await cdp.send('Page.addScriptToEvaluateOnNewDocument', { source: script }, sessionId);
  await cdp.send('Page.navigate', { url: `${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main` }, sessionId);
  for (const t0 = Date.now(); ;) {
    const { result } = await cdp.send('Runtime.evaluate', { expression: "document.readyState === 'complete' && document.documentElement.dataset.k4Boot", returnByValue: true }, sessionId);
    if (result.value === 'ok') break;
    if (Date.now() - t0 > 120000) throw new Error(`no boot in 120 s (${result.value})`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return { close: () => cdp.send('Target.disposeBrowserContext', { browserContextId }) };
}

const k4 = new Fixture({ host: true, browser: extra.length ? { args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', ...extra] } : true });
await k4.start();
const rows = [];
const againRows = [];
let cdp = null;
// One boot's CPU by kind: from before `run` to after it, and on through `close` if given, where
// the renderer that closed is no longer counted (it is gone by then) while the rest count on.
async function measured(run, close) {
  const ref = reference();
  const s0 = sample();
  const value = await run();
  const s1 = sample();
  const kinds = spent(s0, s1);
  if (close) {
    await close(value);
    const s2 = sample();
    for (const [pid, v] of s1) if (!s2.has(pid) && v.kind !== 'renderer') s2.set(pid, v);
    spent(s1, s2, kinds);
  }
  const total = Object.values(kinds).reduce((x, y) => x + y, 0);
  return { value, row: { ref, total, kinds } };
}
try {
  let boot;
  if (via === 'playwright') {
    boot = () => k4.openPage('/ui.html', { boot: true });
  } else {
    const script = await pageApiScript(k4.host, {});
    cdp = await bareChromium(k4);
    boot = () => bareBoot(cdp, k4.host, script);
  }
  const closeOf = (booted) => (via === 'playwright' ? booted.context() : booted).close();
  for (let r = 0; r < warm + rounds; r++) {
    // With reloads to come, the context is closed after them, in none of the boots' figures.
    const first = await measured(boot, again ? null : closeOf);
    if (r >= warm) rows.push(first.row);
    for (let i = 0; i < again; i++) {
      const page = first.value;
      const { row } = await measured(async () => {
        await page.reload();
        await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: 120000 });
      });
      if (r >= warm) againRows.push(row);
    }
    if (again) await closeOf(first.value);
  }
} finally {
  if (cdp) await cdp.close();
  await k4.stop();
}

const fmt = (st) => `${st.min.toFixed(3)} / ${st.median.toFixed(3)} / ${st.max.toFixed(3)}`;
function report(title, list) {
  const names = [...new Set(list.flatMap((x) => Object.keys(x.kinds)))].sort();
  const summary = {};
  console.log(title);
  for (const k of names) {
    summary[k] = stats(list.map((x) => x.kinds[k] || 0));
    console.log(`${k.padEnd(10)} ${fmt(summary[k])}`);
  }
  summary.total = stats(list.map((x) => x.total));
  summary.harness = stats(list.map((x) => x.total - (x.kinds.renderer || 0)));
  summary.reference = stats(list.map((x) => x.ref));
  summary.ratio = stats(list.map((x) => x.total / x.ref));
  summary.harness_ratio = stats(list.map((x) => (x.total - (x.kinds.renderer || 0)) / x.ref));
  console.log(`${'total'.padEnd(10)} ${fmt(summary.total)}\n${'not renderer'.padEnd(10)} ${fmt(summary.harness)}`);
  console.log(`reference ${fmt(summary.reference)} CPU-s\nboot / reference ${fmt(summary.ratio)}\nnot renderer / reference ${fmt(summary.harness_ratio)}`);
  return summary;
}
const summary = report(`${rounds} boots via ${via}${extra.length ? ` with ${extra.join(' ')}` : ''}${sends.length ? `, sending ${sends.map(([m]) => m).join(' ')}` : ''} (after ${warm} not counted), CPU-s min / median / max`, rows);
if (again) summary.again = report(`${againRows.length} reloads in the booted page's context (${again} after each first boot), CPU-s min / median / max`, againRows);
console.log(JSON.stringify(summary));
