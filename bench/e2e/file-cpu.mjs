// Where one Chromium or program test file's processor time goes: the file is run as
// scripts/run-e2e runs it (its own test environment), its process tree is sampled every 100 ms,
// and each process's user + system time is put under its kind (Chromium's renderers, browser,
// GPU and network processes, the page host, the real program and its web processes, the
// doubles, the display and session, the test's own node). A process that ends between two
// samples keeps what it had at the last one, so the kinds add up to a little less than the
// whole, which is taken from this process's ended children (the environment's top process,
// scripts/reap-all, waits for every process the file started, so that is all of them).
//   node bench/e2e/file-cpu.mjs [--build DIR] tests/e2e/FILE.test.mjs...
// Prints one table per file and a last line of JSON per file: {file, wall_s, cpu_s, kinds}.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { observe } from '../lib/process-kinds.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const argv = process.argv.slice(2);
let build = 'build';
if (argv[0] === '--build') { build = argv[1]; argv.splice(0, 2); }
const tick = 100; // USER_HZ on Linux

function readStat(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / tick, children: (Number(f[13]) + Number(f[14])) / tick };
  } catch { return null; }
}

// scripts/with-test-env gives the run a network namespace of its own, so a process in it that is
// not in the run's tree (the keyring daemon forks itself away) is the run's too.
const netOf = (pid) => { try { return readlinkSync(`/proc/${pid}/ns/net`); } catch { return null; } };
const selfNet = netOf('self');

async function measure(file) {
  const env = { ...process.env, NODE_OPTIONS: `${process.env.NODE_OPTIONS ? process.env.NODE_OPTIONS + ' ' : ''}--max-http-header-size=1048576`, K4_E2E_FILE_LIMIT: process.env.K4_E2E_FILE_LIMIT || '1200' };
  delete env.K4_TEST_ENV_NETNS;
  const t0 = performance.now();
  const before = readStat(process.pid).children;
  const child = spawn(path.join(root, 'scripts/with-test-env'), ['--build', build, 'node', '--test', file], { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const seen = new Map(); // pid -> {kind, cpu}
  const loose = new Set(); // in this run's namespace, outside its tree
  const foreign = new Set(); // in another namespace
  const runNets = new Set(); // the namespaces of the run's own processes
  const sample = () => {
    const kids = new Map();
    for (const d of readdirSync('/proc')) {
      if (!/^\d+$/.test(d)) continue;
      const st = readStat(d);
      if (!st) continue;
      if (!kids.has(st.ppid)) kids.set(st.ppid, []);
      kids.get(st.ppid).push([Number(d), st]);
    }
    const walk = (p) => {
      for (const [pid, st] of kids.get(p) || []) {
        observe(seen, pid, st.cpu);
        walk(pid);
      }
    };
    walk(process.pid);
    for (const [pid, e] of seen) {
      if (e.net === undefined) { e.net = netOf(pid); if (e.net && e.net !== selfNet) runNets.add(e.net); }
    }
    if (runNets.size) {
      for (const d of readdirSync('/proc')) {
        const pid = Number(d);
        if (!/^\d+$/.test(d) || foreign.has(pid) || (seen.has(pid) && !loose.has(pid))) continue;
        if (!loose.has(pid)) {
          if (!runNets.has(netOf(pid))) { foreign.add(pid); continue; }
          loose.add(pid);
          observe(seen, pid, 0).net = null;
        }
        const st = readStat(pid);
        if (st) observe(seen, pid, st.cpu);
      }
    }
  };
  const timer = setInterval(sample, 100);
  const code = await new Promise((resolve) => child.on('exit', (c) => resolve(c)));
  clearInterval(timer);
  const wall = (performance.now() - t0) / 1000;
  const total = readStat(process.pid).children - before;
  const kinds = {};
  for (const { kind, cpu } of seen.values()) kinds[kind] = (kinds[kind] || 0) + cpu;
  const counts = Object.fromEntries([...out.matchAll(/^# (pass|fail|cancelled|skipped) (\d+)$/gm)].map((m) => [m[1], Number(m[2])]));
  console.log(`${file}: ${code === 0 ? 'ok' : 'FAILED ' + code}, wall ${wall.toFixed(1)} s, CPU ${total.toFixed(1)} s ${JSON.stringify(counts)}`);
  for (const [k, v] of Object.entries(kinds).sort((a, b) => b[1] - a[1])) if (v >= 0.05) console.log(`  ${k.padEnd(34)} ${v.toFixed(2).padStart(8)} CPU-s`);
  if (code !== 0) console.log(out.split('\n').filter((l) => /not ok|Error|error/.test(l)).slice(0, 20).join('\n'));
  console.log(JSON.stringify({ file, wall_s: +wall.toFixed(1), cpu_s: +total.toFixed(1), kinds: Object.fromEntries(Object.entries(kinds).map(([k, v]) => [k, +v.toFixed(2)])) }));
  return code;
}

let failed = 0;
for (const f of argv) if (await measure(f) !== 0) failed++;
process.exit(failed ? 1 : 0);
