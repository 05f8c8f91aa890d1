// Start-up and idle memory of the real program against a minimal WebKitGTK window in the same run
// and the same environment (run it inside scripts/with-test-env: its own X server, network
// namespace, D-Bus session):
//   scripts/with-test-env node bench/shell/startup.bench.mjs [ROUNDS]
// Each round: the minimal window (exec → its card painted) twice on a fresh HOME of its own, a
// first and a second start, then the program twice on one HOME:
//   first start: a fresh HOME, as on a machine the program never ran on. It opens the
//     full-screen set-up window beside the main window and cuts the built-in body into the
//     preset store. Once it is timed it runs on until its main page has stored what a first
//     start stores (the preset store's line, printed once the body's parts and the factory
//     presets are written) and is then stopped in order, so WebKit keeps the page's storage.
//     The user's set-up is then finished in that storage with the seed the program's tests use
//     for a finished user (tests/e2e/lib/page-host.mjs seedAcceptedUser): terms accepted, the
//     set-up record finished, everything else the first start stored kept.
//   second start: the same HOME, a user's second start: no set-up window, the body already cut.
//     One that opens any window beside the main one ends the bench with an error.
// For each start: exec → the bridge port answers, exec → the page's boot line, exec → the main
// window's pixels painted and settled. Painting is
// seen from outside the same way for both: the window is captured every few milliseconds until
// it holds a drawn picture that the next capture repeats ("painted"), and on until the picture
// has held for K4_BENCH_QUIET_MS (default 1000; "final": when it last changed). After the second start has idled, the
// proportional set size of the program's whole process tree, against minimal windows with as
// many web processes as the program has.
// Last line: {"painted_ms", "minimal_painted_ms", "bridge_bound_ms", "idle_tree_pss_mib",
// "minimal_tree_pss_mib", ...} (medians over the rounds); "minimal_painted_ms" is the minimal
// window's second start, "minimal_first_painted_ms" its first, and "first_over_minimal_first",
// "second_over_minimal" set each program start against the minimal start of its kind.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { treePssMib, webProcesses } from '../lib/proc-memory.mjs';
import { seedAcceptedUser } from '../../tests/e2e/lib/page-host.mjs';

const buildDir = process.env.K4_BUILD_DIR || path.resolve('build');
const program = process.env.K4_PROGRAM || path.join(buildDir, 'lumivander-k4');
const minimal = path.join(buildDir, 'bench/shell/minimal_view');
const rounds = Number(process.argv[2] || 3);
const bridgePort = 37889;
// How long the main window's picture must hold before it counts as final.
const quietMs = Number(process.env.K4_BENCH_QUIET_MS || 1000);
// The main window's title (src/shell/app_config.cpp).
const mainTitle = process.env.K4_MAIN_TITLE || '柳青禾的晴岚画匣';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function median(v) { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; }
function mmm(v) { const s = [...v].sort((a, b) => a - b); return { min: s[0], median: median(s), max: s[s.length - 1] }; }

function bridgeAnswers() {
  return new Promise((resolve) => {
    const s = net.connect(bridgePort, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// The titles of the process's visible windows.
function visibleTitles(pid) {
  let ids = [];
  try { ids = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' }).split('\n').filter(Boolean); } catch { return []; }
  const titles = [];
  for (const id of ids) {
    try { titles.push(execFileSync('xdotool', ['getwindowname', id], { encoding: 'utf8' }).trim()); } catch { /* unmapped meanwhile */ }
  }
  return titles;
}
// The program is watched through its main window by title: on a first start (and on every start
// until the set-up is done) it also opens the full-screen set-up window, which a choice by area
// alone took for the main card, timing the set-up window's paint instead. The watcher takes the
// largest visible window of the process with that title (any title for the minimal window), once
// found keeps it while it can be read, and reads its pixels every `stepMs`.
const watcher = path.join(buildDir, 'bench/shell/window_watch');
const stepMs = Number(process.env.K4_BENCH_STEP_MS || 15);
for (const built of [minimal, watcher]) if (!existsSync(built)) throw new Error(`${built} is not built: make bench`);

// K4_BENCH_SHOTS=DIR keeps there, as PPMs named by start and milliseconds from exec, every
// drawn capture that differs from the one before: what was timed, and what kept it waiting.
// K4_BENCH_TRACE=1 writes every capture to standard error (its time, blank or drawn);
// K4_BENCH_LINES=1 every line the started process prints, with its time from exec.
let shots = 0;

// Runs `cmd` and times, from exec: the bridge (when asked), a line matching `line`, and the
// painted-and-settled window. Resolves when all were seen or `limitMs` passed.
async function start(cmd, args, env, { wantBridge, line, title = null }) {
  const t0 = performance.now();
  const origin = Number(process.hrtime.bigint()) / 1e6;
  ++shots;
  const proc = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const at = {};
  let buffer = '';
  let pending = '';
  const onData = (d) => {
    buffer += d.toString();
    if (process.env.K4_BENCH_LINES) {
      pending += d.toString();
      const now = performance.now() - t0;
      for (let i; (i = pending.indexOf('\n')) >= 0; pending = pending.slice(i + 1)) console.error(`line ${path.basename(cmd)} ${now.toFixed(0)} ${pending.slice(0, i)}`);
    }
    if (line && at.line === undefined && line.test(buffer)) at.line = performance.now() - t0;
  };
  proc.stdout.on('data', onData);
  proc.stderr.on('data', onData);
  const limit = t0 + 60000;
  (async () => {
    while (wantBridge && at.bridge === undefined && performance.now() < limit) {
      if (await bridgeAnswers()) at.bridge = performance.now() - t0;
      else await sleep(5);
    }
  })();
  // "painted": the first drawn picture that the next capture repeats. A page that draws part of
  // itself and then pauses (its parser waiting on later scripts) passes that test too early, so
  // the watch goes on: "final" is when the picture last changed before it held for `quietMs`.
  // The pictures are the watcher's (bench/shell/window_watch.cpp), one every `stepMs` from the
  // X server's shared memory, their times from the same exec.
  const shotsDir = process.env.K4_BENCH_SHOTS;
  if (shotsDir) mkdirSync(shotsDir, { recursive: true });
  const watch = spawn(watcher, [String(proc.pid), title === null ? '-' : title, String(stepMs), origin.toFixed(3), ...(shotsDir ? [shotsDir, `${shots}-${path.basename(cmd)}`] : [])], { stdio: ['pipe', 'pipe', 'inherit'] });
  let last = null, rest = '';
  const settled = new Promise((resolve) => {
    const timer = setTimeout(resolve, limit - performance.now());
    watch.stdout.on('data', (d) => {
      rest += d.toString();
      for (let i; (i = rest.indexOf('\n')) >= 0; rest = rest.slice(i + 1)) {
        const [kind, ms, digest, drawn] = rest.slice(0, i).split(' ');
        // A picture after the window was lost is no repeat of one before.
        if (kind === 'lost') last = null;
        if (kind !== 'shot' || at.final !== undefined) continue;
        const now = Number(ms);
        if (process.env.K4_BENCH_TRACE) console.error(`trace ${path.basename(cmd)} ${now.toFixed(0)} ${drawn === '1' ? 'drawn ' + digest.slice(0, 8) : 'blank'}`);
        if (drawn !== '1') { last = null; continue; }
        if (last && last.digest === digest) {
          if (at.painted === undefined) at.painted = last.at;
          if (now - last.at >= quietMs) { at.final = last.at; clearTimeout(timer); resolve(); }
        } else last = { digest, at: now };
      }
    });
    watch.once('exit', () => { clearTimeout(timer); resolve(); });
  });
  await settled;
  watch.stdin.end();
  while ((line && at.line === undefined) || (wantBridge && at.bridge === undefined)) {
    if (performance.now() > limit) break;
    await sleep(20);
  }
  return { proc, at, output: () => buffer };
}

// The main page's line once its preset store has started: the built-in body's parts, the
// factory tool and presets are written by then (ui-pure/ui-main/20-presets-wheel-refs.js).
const presetsStored = /\[预设\] \d+ 个素材 \/ \d+ 条预设/;
async function seen(started, line, limitMs) {
  const limit = performance.now() + limitMs;
  while (!line.test(started.output())) {
    if (started.proc.exitCode !== null || performance.now() > limit) return false;
    await sleep(50);
  }
  return true;
}

async function stop(proc) {
  const gone = new Promise((r) => proc.once('exit', r));
  try { proc.stdin.end(); } catch { /* closed */ }
  proc.kill('SIGTERM');
  await Promise.race([gone, sleep(5000)]);
  if (proc.exitCode === null) proc.kill('SIGKILL');
  await gone;
}

const results = { minimal: [], minimalFirst: [], minimalSmall: [], first: [], second: [], finalFirst: [], finalSecond: [], bridgeFirst: [], bridgeSecond: [], lineFirst: [], lineSecond: [], pss: [], minimalPss: [], webProcs: [] };
// The minimal window as large as the program's main window (src/shell/app_config.cpp) and,
// like it, transparent: each of its frames is painted and composited over as many pixels.
const minimalLikeMain = ['--size=' + (process.env.K4_MAIN_SIZE || '1360x1100'), '--transparent'];

// The engine set up for the minimal window as the program sets up its own on a machine without a
// GPU (src/platform/linux/gtk_main.cpp): painting on the processor. Given at exec, as the fastest
// floor: set only from inside minimal_view, its first picture on a fresh HOME reached the
// screen 0.5-0.6 s later (the page itself painted as early).
const withoutGpu = (() => { try { return !readdirSync('/dev/dri').some((n) => n.startsWith('renderD')); } catch { return true; } })();
const minimalEngineEnv = (env) => (withoutGpu && env.WEBKIT_SKIA_ENABLE_CPU_RENDERING === undefined ? { ...env, WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' } : env);

// A HOME of its own: config, data and caches (the GL shader cache among them) start empty.
function freshHome() {
  const home = mkdtempSync(path.join(os.tmpdir(), 'k4-startup-'));
  return { home, env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local/share'), XDG_CACHE_HOME: path.join(home, '.cache') } };
}

for (let round = 0; round < rounds; ++round) {
  // The minimal window starts twice on a HOME of its own, as the program does: its first start
  // pays what any web view pays on a HOME it never ran on (Mesa's software GL compiles the
  // compositor's shaders into the empty cache under ~/.cache), the second finds them there.
  // Each program start is set against the minimal window's start of the same kind.
  const mh = freshHome();
  const mFirst = await start(minimal, minimalLikeMain, minimalEngineEnv(mh.env), { line: /painted/ });
  results.minimalFirst.push(mFirst.at.painted);
  await stop(mFirst.proc);
  const m = await start(minimal, minimalLikeMain, minimalEngineEnv(mh.env), { line: /painted/ });
  results.minimal.push(m.at.painted);
  await stop(m.proc);
  const small = await start(minimal, [], minimalEngineEnv(mh.env), { line: /painted/ });
  results.minimalSmall.push(small.at.painted);
  await stop(small.proc);
  rmSync(mh.home, { recursive: true, force: true });

  const { home, env } = freshHome();
  const boot = /\[启动\] 主页面已载入/;
  const first = await start(program, [], env, { wantBridge: true, line: boot, title: mainTitle });
  results.first.push(first.at.painted); results.finalFirst.push(first.at.final); results.bridgeFirst.push(first.at.bridge); results.lineFirst.push(first.at.line);
  // The first start's own work goes on after its window settled: the preset store is written
  // last, and a start stopped before it leaves the cut to the next one.
  const stored = await seen(first, presetsStored, 120000);
  await stop(first.proc);
  if (!stored) throw new Error(`the first start stored no preset store within its limit:\n${first.output().slice(-4000)}`);
  seedAcceptedUser({ env }, { finishing: true });
  const second = await start(program, [], env, { wantBridge: true, line: boot, title: mainTitle });
  // A second start that still opens the set-up window is another first start, not the one
  // users have: the figures would be the set-up's.
  const others = visibleTitles(second.proc.pid).filter((t) => t !== mainTitle);
  if (others.length) throw new Error(`the second start opened ${others.join(', ')} beside the main window: its HOME is not a finished user's`);
  results.second.push(second.at.painted); results.finalSecond.push(second.at.final); results.bridgeSecond.push(second.at.bridge); results.lineSecond.push(second.at.line);
  // Idle: nothing asked of it for a while.
  await sleep(8000);
  const procs = webProcesses(second.proc.pid);
  results.webProcs.push(procs);
  results.pss.push(treePssMib(second.proc.pid));
  await stop(second.proc);
  rmSync(home, { recursive: true, force: true });

  const views = await start(minimal, [String(Math.max(procs, 1)), ...minimalLikeMain], minimalEngineEnv(process.env), { line: /painted/ });
  await sleep(8000);
  results.minimalPss.push(treePssMib(views.proc.pid));
  await stop(views.proc);
  console.error(`round ${round + 1}: minimal ${results.minimalFirst.at(-1)?.toFixed(0)} / ${results.minimal.at(-1)?.toFixed(0)} ms, first ${first.at.painted?.toFixed(0)} / second ${second.at.painted?.toFixed(0)} ms painted, final ${first.at.final?.toFixed(0)} / ${second.at.final?.toFixed(0)} ms, bridge ${first.at.bridge?.toFixed(0)} / ${second.at.bridge?.toFixed(0)} ms, boot line ${first.at.line?.toFixed(0)} / ${second.at.line?.toFixed(0)} ms, pss ${results.pss.at(-1).toFixed(0)} MiB (${procs} web processes) vs ${results.minimalPss.at(-1).toFixed(0)} MiB`);
}

const row = (name, v, unit) => {
  const s = mmm(v.filter((x) => x !== undefined));
  console.log(`${name.padEnd(34)} ${s.min.toFixed(0).padStart(7)} ${s.median.toFixed(0).padStart(7)} ${s.max.toFixed(0).padStart(7)} ${unit}`);
};
console.log(`${'measure'.padEnd(34)} ${'min'.padStart(7)} ${'median'.padStart(7)} ${'max'.padStart(7)}`);
row('minimal window first exec→painted', results.minimalFirst, 'ms');
row('minimal window second exec→painted', results.minimal, 'ms');
row('minimal 480×360 opaque exec→painted', results.minimalSmall, 'ms');
row('program first start exec→painted', results.first, 'ms');
row('program second start exec→painted', results.second, 'ms');
row('program first start exec→final', results.finalFirst, 'ms');
row('program second start exec→final', results.finalSecond, 'ms');
row('first start exec→boot line', results.lineFirst, 'ms');
row('second start exec→boot line', results.lineSecond, 'ms');
row('first start exec→bridge bound', results.bridgeFirst, 'ms');
row('second start exec→bridge bound', results.bridgeSecond, 'ms');
row('program idle tree PSS', results.pss, 'MiB');
row('minimal views idle tree PSS', results.minimalPss, 'MiB');
const med = (v) => median(v.filter((x) => x !== undefined));
console.log(JSON.stringify({
  painted_ms: Math.max(med(results.first), med(results.second)),
  minimal_painted_ms: med(results.minimal),
  bridge_bound_ms: Math.max(med(results.bridgeFirst), med(results.bridgeSecond)),
  idle_tree_pss_mib: med(results.pss),
  minimal_tree_pss_mib: med(results.minimalPss),
  first_painted_ms: med(results.first),
  second_painted_ms: med(results.second),
  first_final_ms: med(results.finalFirst),
  second_final_ms: med(results.finalSecond),
  final_over_minimal: Math.max(med(results.finalFirst), med(results.finalSecond)) / med(results.minimal),
  web_processes: med(results.webProcs),
  painted_over_minimal: Math.max(med(results.first), med(results.second)) / med(results.minimal),
  minimal_first_painted_ms: med(results.minimalFirst),
  minimal_small_painted_ms: med(results.minimalSmall),
  first_over_minimal_first: med(results.first) / med(results.minimalFirst),
  second_over_minimal: med(results.second) / med(results.minimal),
  pss_over_minimal: med(results.pss) / med(results.minimalPss),
}));
