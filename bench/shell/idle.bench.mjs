// What the real program costs at rest: a user's second start (a HOME whose first start stored
// its preset store and whose set-up is finished, as bench/shell/startup.bench.mjs makes it),
// left alone once its main page reported its boot, then watched over ROUNDS windows of WINDOW_S
// seconds: the CPU-seconds per second of the program's own process, of each kind of WebKit
// helper process (the web processes, the network process) and, within the busiest web process,
// of its threads by name (the page's main thread against its compositor and painting threads:
// with no GPU here every frame is composited in software). Run it inside scripts/with-test-env,
// pinned:
//   taskset -c 3,4 scripts/with-test-env node bench/shell/idle.bench.mjs [ROUNDS] [WINDOW_S] [SETTLE_S]
// (6 windows of 10 s from 15 s after the boot line by default: the main card's minute refresh is in them)
// Prints min / median / max / mean over the windows, then one line of JSON of the medians.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { processTree, processName } from '../lib/proc-memory.mjs';
import { seedAcceptedUser } from '../../tests/e2e/lib/page-host.mjs';

const buildDir = process.env.K4_BUILD_DIR || path.resolve('build');
const program = process.env.K4_PROGRAM || path.join(buildDir, 'lumivander-k4');
const rounds = Number(process.argv[2] || 6);
const windowS = Number(process.argv[3] || 10);
const settleS = Number(process.argv[4] || 15);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// min, median, max and mean: what comes once a minute (a card's refresh) is in the mean.
const mmm = (v) => { const s = [...v].sort((a, b) => a - b); return [s[0], s[Math.floor(s.length / 2)], s[s.length - 1], s.reduce((a, x) => a + x, 0) / s.length]; };

const cpuOf = (file) => {
  try {
    const st = readFileSync(file, 'utf8');
    const f = st.slice(st.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / 100;
  } catch { return null; }
};
function byKind(root) {
  const out = {};
  for (const p of processTree(root)) {
    const name = processName(p);
    const kind = p === root ? 'program' : name.startsWith('WebKitWebProces') ? 'web processes' : name.startsWith('WebKitNetworkPr') ? 'network process' : `other ${name}`;
    const c = cpuOf(`/proc/${p}/stat`);
    if (c !== null) out[kind] = (out[kind] || 0) + c;
  }
  return out;
}
// Threads of every web process by name, summed; a name's trailing number dropped.
function webThreads(root) {
  const out = {};
  for (const p of processTree(root)) {
    if (!processName(p).startsWith('WebKitWebProces')) continue;
    let tids = [];
    try { tids = readdirSync(`/proc/${p}/task`); } catch { continue; }
    for (const t of tids) {
      let name = '';
      try { name = readFileSync(`/proc/${p}/task/${t}/comm`, 'utf8').trim().replace(/\d+$/, '#'); } catch { continue; }
      if (Number(t) === p) name = 'main thread';
      const c = cpuOf(`/proc/${p}/task/${t}/stat`);
      if (c !== null) out[name] = (out[name] || 0) + c;
    }
  }
  return out;
}

function run(env) {
  const proc = spawn(program, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((r) => proc.once('exit', r));
  return {
    proc, exited, output: () => out,
    async until(re, ms) {
      const limit = performance.now() + ms;
      while (!re.test(out)) { if (proc.exitCode !== null || performance.now() > limit) throw new Error(`no ${re} within ${ms} ms:\n${out.slice(-3000)}`); await sleep(50); }
    },
    async stop() {
      try { proc.stdin.end(); } catch { /* closed */ }
      proc.kill('SIGTERM');
      await Promise.race([exited, sleep(5000)]);
      if (proc.exitCode === null) proc.kill('SIGKILL');
      await exited;
    },
  };
}

const home = mkdtempSync(path.join(os.tmpdir(), 'k4-idle-'));
const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local/share'), XDG_CACHE_HOME: path.join(home, '.cache'), K4_UPDATE_TEST: '1', K4_UPDATE_ENDPOINT: 'http://127.0.0.1:9/updates/k4/latest.json' };
const boot = /\[启动\] 主页面已载入/;
try {
  // The first start cuts the built-in body into the preset store; the watched start is the next.
  const first = run(env);
  await first.until(/\[预设\] \d+ 个素材 \/ \d+ 条预设/, 120000);
  await first.stop();
  seedAcceptedUser({ env }, { finishing: true });

  const second = run(env);
  await second.until(boot, 60000);
  await sleep(settleS * 1000);
  const kinds = {}, threads = {}, totals = [];
  for (let r = 0; r < rounds; r++) {
    const k0 = byKind(second.proc.pid), t0 = webThreads(second.proc.pid), w0 = performance.now();
    await sleep(windowS * 1000);
    const k1 = byKind(second.proc.pid), t1 = webThreads(second.proc.pid), s = (performance.now() - w0) / 1000;
    let total = 0;
    for (const k of Object.keys(k1)) { const v = (k1[k] - (k0[k] || 0)) / s; total += v; (kinds[k] ||= []).push(v); }
    for (const k of Object.keys(t1)) (threads[k] ||= []).push((t1[k] - (t0[k] || 0)) / s);
    totals.push(total);
    console.error(`window ${r + 1}: ${total.toFixed(3)} CPU-s/s`);
  }
  await second.stop();
  const table = (title, m) => {
    console.log(`${title.padEnd(34)} ${'min'.padStart(8)} ${'median'.padStart(8)} ${'max'.padStart(8)} ${'mean'.padStart(8)}`);
    for (const [k, v] of Object.entries(m).sort((a, b) => mmm(b[1])[1] - mmm(a[1])[1])) {
      if (mmm(v)[2] < 0.0005) continue;
      console.log(`${k.padEnd(34)} ${mmm(v).map((x) => x.toFixed(3).padStart(8)).join(' ')}`);
    }
  };
  console.log(`the program at rest, ${rounds} windows of ${windowS} s, ${settleS} s after its boot line`);
  table('CPU-s per second', { 'whole tree': totals, ...kinds });
  table('web process threads, CPU-s/s', threads);
  const med = (m) => Object.fromEntries(Object.entries(m).map(([k, v]) => [k, mmm(v)[1]]));
  console.log(JSON.stringify({ cpu_per_s: { total: mmm(totals)[1], total_mean: mmm(totals)[3], ...med(kinds) }, web_threads_per_s: med(threads) }));
} finally {
  rmSync(home, { recursive: true, force: true });
}
