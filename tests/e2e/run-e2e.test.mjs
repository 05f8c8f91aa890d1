// The runner of the browser and program files (scripts/run-e2e): files that each hold the bridge's
// fixed port run at the same time, each in a network of its own, and both pass; a file that fails
// fails the run, with its output shown, while the others still run and pass; a file that mostly
// waited last time runs beside the others instead of in one of their places; a file's CPU time
// counts every process it started, whoever its parent was, and what it left running ends with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import { repoRoot } from './lib/page-host.mjs';
import { BRIDGE_PORT } from './lib/link-bridge.mjs';

// The program's and its peers' fixed ports: the bridge, the two engines, the records library.
const FIXED_PORTS = [BRIDGE_PORT, 37893, 37894, 41596];

// A file runs in a PID namespace of its own (scripts/netns-run), where the processes it starts
// have other numbers than out here: one left behind is found by the mark it was started with.
const mark = () => `0.${process.pid}${Date.now()}`;
function leftRunning(m) {
  for (const n of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    let argv, stat;
    try { argv = readFileSync(`/proc/${n}/cmdline`, 'utf8').split('\0'); stat = readFileSync(`/proc/${n}/stat`, 'utf8'); } catch { continue; }
    if (argv.includes(m) && !/^\S+ \(.*\) Z/.test(stat)) return { pid: Number(n), stat };
  }
  return null;
}

// Holds the port, says so in the shared folder, and lets go only when every other holder said so
// too: two of these pass only when they run at once and neither finds the port taken.
const holder = (more) => `
import { test } from 'node:test';
import net from 'node:net';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
const dir = process.env.K4_RUNNER_CHECK_DIR;
const peers = process.env.K4_RUNNER_CHECK_PEERS.split(',');
const me = process.argv[1].split('/').pop();
test('draws the ports it is given above the fixed ones', () => {
  const [low] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/[^0-9]+/).map(Number);
  if (!(low > ${Math.max(...FIXED_PORTS)})) throw new Error('port 0 is drawn from ' + low + ' on, among the fixed ports ${FIXED_PORTS.join(', ')}');
});
test('holds the bridge port alongside its peers', async () => {
  const server = net.createServer();
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(${BRIDGE_PORT}, '127.0.0.1', resolve); });
  try {
    writeFileSync(dir + '/' + me + '.held', '');
    const end = Date.now() + 120000;
    while (!peers.every((p) => existsSync(dir + '/' + p + '.held'))) {
      if (Date.now() > end) throw new Error(me + ': a peer never held the port at the same time');
      await new Promise((r) => setTimeout(r, 50));
    }
  } finally { server.close(); }
});
${more}
`;

function runE2e(dir, names, peers, more = {}, jobs = 2) {
  // Without this the files' own runner would take itself for one nested in this test and run nothing.
  const env = { ...process.env, K4_RUNNER_CHECK_DIR: dir, K4_RUNNER_CHECK_PEERS: peers.join(','), ...more };
  delete env.NODE_TEST_CONTEXT;
  return new Promise((resolve) => {
    const proc = spawn(path.join(repoRoot, 'scripts/run-e2e'), ['--build', path.join(dir, 'build'), '--jobs', String(jobs), ...names.map((n) => path.join(dir, n))], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    proc.stdout.on('data', (c) => { out += c; });
    proc.stderr.on('data', (c) => { out += c; });
    proc.on('exit', (code) => resolve({ code, out }));
  });
}

test('bridge-port files run at once, each in its own network; a failing file fails the run', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-run-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // The port is held here too: a file run in this network would find it taken.
  const here = net.createServer();
  await new Promise((r) => here.listen(BRIDGE_PORT, '127.0.0.1', r));
  t.after(() => here.close());

  writeFileSync(path.join(dir, 'a.test.mjs'), holder(''));
  writeFileSync(path.join(dir, 'b.test.mjs'), holder(''));
  const both = await runE2e(dir, ['a.test.mjs', 'b.test.mjs'], ['a.test.mjs', 'b.test.mjs']);
  assert.equal(both.code, 0, both.out);
  assert.match(both.out, /\[e2e\] ok +\S*a\.test\.mjs/);
  assert.match(both.out, /\[e2e\] ok +\S*b\.test\.mjs/);
  assert.match(both.out, /^\[e2e\] 4 tests in 2 files: 4 passed, 0 failed, 0 skipped$/m, 'each file\'s tests are counted');

  writeFileSync(path.join(dir, 'fails.test.mjs'), holder(`test('a planned failure', () => { throw new Error('planned failure'); });
test('a skipped case', { skip: 'nothing to run it on' }, () => {});`));
  rmSync(path.join(dir, 'a.test.mjs.held'));
  rmSync(path.join(dir, 'fails.test.mjs.held'), { force: true });
  const one = await runE2e(dir, ['a.test.mjs', 'fails.test.mjs'], ['a.test.mjs', 'fails.test.mjs']);
  assert.notEqual(one.code, 0, one.out);
  assert.match(one.out, /\[e2e\] ok +\S*a\.test\.mjs/);
  assert.match(one.out, /\[e2e\] FAIL \S*fails\.test\.mjs/);
  assert.match(one.out, /planned failure/, 'the failing file\'s output is shown');
  assert.match(one.out, /^\[e2e\] 6 tests in 2 files: 4 passed, 1 failed, 1 skipped$/m);
  assert.equal(readFileSync(path.join(dir, 'build/test-output/e2e-counts'), 'utf8'), '4 1 1\n', 'the counts for the whole run\'s summary');
  assert.match(readFileSync(path.join(dir, 'build/test-output/e2e-times'), 'utf8'), /fails\.test\.mjs/);
});

test('a file kept running by a child it left behind is stopped at its limit, with the child, and fails', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-run-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // The child holds the file's output, so the file's runner waits for it as for a hung case.
  writeFileSync(path.join(dir, 'leaves.test.mjs'), `
import { test } from 'node:test';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
test('passes, and leaves a child behind', () => {
  const c = spawn('sleep', ['600', process.env.K4_RUNNER_CHECK_MARK], { stdio: 'inherit', detached: true });
  c.unref();
});
`);
  const started = Date.now();
  const m = mark();
  const run = await runE2e(dir, ['leaves.test.mjs'], [], { K4_E2E_FILE_LIMIT: '15', K4_RUNNER_CHECK_MARK: m });
  assert.notEqual(run.code, 0, run.out);
  assert.match(run.out, /\[e2e\] FAIL \S*leaves\.test\.mjs/);
  assert.match(run.out, /leaves\.test\.mjs ran past its limit of 15 s and was stopped/);
  assert.match(run.out, /^\[e2e\] \d+ tests in 1 files: [01] passed, 1 failed, 0 skipped$/m, 'the stopped file counts as a failed test, though its case passed');
  assert.ok(Date.now() - started < 120000, 'stopped near its limit, not at the child\'s end');
  // A stopped child may linger a moment as a zombie until it is reaped.
  const left = leftRunning(m);
  if (left) process.kill(left.pid, 'SIGKILL');
  assert.equal(left, null, 'the child left behind is still running');
});

test('a file that mostly waited last time runs beside the one place there is; the times kept say each file\'s CPU', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-run-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(path.join(dir, 'waits.test.mjs'), holder(''));
  // Busy: a CPU-second and a half of its own after it let go of the port.
  for (const n of ['busy.test.mjs', 'busy2.test.mjs']) writeFileSync(path.join(dir, n), holder(`test('burns CPU', () => { const end = process.cpuUsage().user + 1.5e6; while (process.cpuUsage().user < end); });`));
  mkdirSync(path.join(dir, 'build/test-output'), { recursive: true });
  // The waiting file: 2 CPU-seconds in 100 s; the busy ones a core each. Both pass only when they
  // hold the port at the same time, and there is one place.
  const times = path.join(dir, 'build/test-output/e2e-times');
  writeFileSync(times, `100 ${path.join(dir, 'waits.test.mjs')} 2\n10 ${path.join(dir, 'busy.test.mjs')} 10\n`);
  const beside = await runE2e(dir, ['waits.test.mjs', 'busy.test.mjs'], ['waits.test.mjs', 'busy.test.mjs'], {}, 1);
  assert.equal(beside.code, 0, beside.out);
  assert.match(beside.out, /^\[e2e\] 5 tests in 2 files: 5 passed, 0 failed, 0 skipped$/m);
  const kept = readFileSync(times, 'utf8');
  for (const n of ['waits', 'busy']) assert.match(kept, new RegExp(`^\\d+ \\S+/${n}\\.test\\.mjs \\d+$`, 'm'), kept);
  const busyCpu = Number(new RegExp(`/busy\\.test\\.mjs (\\d+)$`, 'm').exec(kept)[1]);
  assert.ok(busyCpu >= 2, `the busy file's CPU, its own and its runner's, is kept: ${kept}`);

  // Two busy files have the one place in turn: the first waits for its peer and fails at its
  // 120-s limit while the second has not started. Its own limit stops it sooner here.
  for (const n of ['waits', 'busy']) rmSync(path.join(dir, n + '.test.mjs.held'));
  writeFileSync(times, `10 ${path.join(dir, 'busy.test.mjs')} 10\n10 ${path.join(dir, 'busy2.test.mjs')} 10\n`);
  const turns = await runE2e(dir, ['busy.test.mjs', 'busy2.test.mjs'], ['busy.test.mjs', 'busy2.test.mjs'], { K4_E2E_FILE_LIMIT: '20' }, 1);
  assert.notEqual(turns.code, 0, turns.out);
  assert.match(turns.out, /ran past its limit of 20 s/);
});

test('a file\'s CPU time counts a grandchild its parent never waited for; what the file left running is stopped when it ends', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-run-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // A shell starts a burner of two CPU-seconds and ends at once: nobody of the file's own chain
  // ever waits for the burner. A sleeper is left behind on purpose, its output not the file's.
  writeFileSync(path.join(dir, 'orphans.test.mjs'), `
import { test } from 'node:test';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
const dir = process.env.K4_RUNNER_CHECK_DIR;
test('burns CPU in an orphan, and leaves a sleeper', async () => {
  const burn = "const e = process.cpuUsage().user + 2e6; while (process.cpuUsage().user < e); require('fs').writeFileSync('" + dir + "/burnt', '')";
  spawnSync('sh', ['-c', process.execPath + ' -e "' + burn + '" >/dev/null 2>&1 &']);
  while (!existsSync(dir + '/burnt')) await new Promise((r) => setTimeout(r, 50));
  const c = spawn('sleep', [process.env.K4_RUNNER_CHECK_SLEEP, process.env.K4_RUNNER_CHECK_MARK], { stdio: 'ignore', detached: true });
  c.unref();
});
`);
  // A runner that waited for the sleeper would end only after the sleeper's own end; how soon
  // before that it ends is the machine's speed (over a minute on two loaded cores).
  const sleepS = 600;
  const started = Date.now();
  const m = mark();
  const run = await runE2e(dir, ['orphans.test.mjs'], [], { K4_RUNNER_CHECK_MARK: m, K4_RUNNER_CHECK_SLEEP: String(sleepS) });
  assert.equal(run.code, 0, run.out);
  assert.ok(Date.now() - started < sleepS * 1000, 'the file ended without waiting for its sleeper');
  const left = leftRunning(m);
  if (left) process.kill(left.pid, 'SIGKILL');
  assert.equal(left, null, 'the sleeper left behind is still running');
  const kept = readFileSync(path.join(dir, 'build/test-output/e2e-times'), 'utf8');
  const cpu = Number(/orphans\.test\.mjs (\d+)$/m.exec(kept)[1]);
  assert.ok(cpu >= 2, `the orphan's two CPU-seconds are the file's: ${kept}`);
  // What came back up the file's own chain left the burner out; what all its processes took has it.
  const [chain, all] = readFileSync(path.join(dir, 'build/test-output/e2e/orphans.cpu'), 'utf8').trim().split(' ').map(Number);
  assert.ok(all - chain >= 1.9, `chain ${chain} s, all ${all} s`);
});
