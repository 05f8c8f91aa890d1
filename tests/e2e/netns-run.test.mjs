// The environment a whole run and each browser or program file is given (scripts/netns-run):
// besides a network, a PID namespace of its own. Discovery lists the running processes to find
// Photoshop, so a stand-in of one run must never show in another run beside it; the command still
// reads the caller's input, ends with its own status, and hears a signal sent to the run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { repoRoot } from './lib/page-host.mjs';

const netnsRun = path.join(repoRoot, 'scripts/netns-run');

function run(args, { input, env } = {}) {
  const proc = spawn(netnsRun, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let out = '';
  proc.stdout.on('data', (c) => { out += c; });
  proc.stderr.on('data', (c) => { out += c; });
  if (input !== undefined) proc.stdin.end(input); else proc.stdin.end();
  const done = new Promise((resolve) => proc.on('close', (code, signal) => resolve({ code, signal, out })));
  return { proc, done };
}

const waitFor = async (file, what, proc) => {
  const end = Date.now() + 60000;
  while (!existsSync(file)) {
    if (proc.exitCode !== null) throw new Error(`${what}: the run ended first`);
    if (Date.now() > end) throw new Error(`${what}: never came`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

// Each run starts its own stand-in, says so, waits until the peer's is up too, then lists every
// process whose program is named Photoshop.exe, as the program's discovery does, and keeps its
// stand-in up until the peer has looked.
const LOOK = `
set -e
mkdir -p "$DIR/$ME"
cp /bin/sleep "$DIR/$ME/Photoshop.exe"
"$DIR/$ME/Photoshop.exe" 600 & ps=$!
: >"$DIR/$ME.up"
while [ ! -e "$DIR/$PEER.up" ]; do sleep 0.05; done
for p in /proc/[0-9]*; do
  exe=$(readlink "$p/exe" 2>/dev/null) || continue
  [ "\${exe##*/}" = Photoshop.exe ] && echo "seen $exe"
done
: >"$DIR/$ME.looked"
while [ ! -e "$DIR/$PEER.looked" ]; do sleep 0.05; done
kill $ps
`;

// A chroot whose root is no mount point (a throw-away machine) refuses the mount namespace a
// process list of its own needs; the run then shares the machine's, as netns-run says.
const ownList = spawnSync(netnsRun, ['bash', '-c', 'echo $PPID'], { encoding: 'utf8' }).stdout.trim() === '1';

test('two runs side by side: each one\'s process list holds its own Photoshop stand-in and not the other\'s',
  { skip: !ownList && 'this machine refuses a run a process list of its own' }, async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-netns-run-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const a = run(['bash', '-c', LOOK], { env: { DIR: dir, ME: 'a', PEER: 'b' } });
  const b = run(['bash', '-c', LOOK], { env: { DIR: dir, ME: 'b', PEER: 'a' } });
  const [ra, rb] = await Promise.all([a.done, b.done]);
  assert.equal(ra.code, 0, ra.out);
  assert.equal(rb.code, 0, rb.out);
  assert.equal(ra.out.trim(), `seen ${dir}/a/Photoshop.exe`, 'run a lists another run\'s Photoshop');
  assert.equal(rb.out.trim(), `seen ${dir}/b/Photoshop.exe`, 'run b lists another run\'s Photoshop');
});

test('the run reads the caller\'s input and ends with the command\'s status', async () => {
  const cases = [
    [['cat'], 'the input\n', 0, 'the input\n'],
    [['bash', '-c', 'read -r l; echo "got $l"; exit 7'], 'a line\n', 7, 'got a line\n'],
    [['bash', '-c', 'kill -TERM $$'], '', 128 + os.constants.signals.SIGTERM, ''],
  ];
  for (const [args, input, code, out] of cases) {
    const r = await run(args, { input }).done;
    assert.deepEqual([r.code, r.out], [code, out], args.join(' '));
  }
});

test('a TERM sent to the run reaches the command, which ends in its own way, and nothing it started is left', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-netns-run-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  mkdirSync(path.join(dir, 'bin'));
  copyFileSync('/bin/sleep', path.join(dir, 'bin', 'left-sleeper'));
  const r = run(['bash', '-c', `"${dir}/bin/left-sleeper" 600 & trap 'echo "stopping" >"${dir}/heard"; exit 3' TERM; : >"${dir}/ready"; while :; do sleep 0.05; done`]);
  await waitFor(path.join(dir, 'ready'), 'the command started', r.proc);
  r.proc.kill('SIGTERM');
  const { code, out } = await r.done;
  assert.equal(code, 3, out);
  assert.equal(readFileSync(path.join(dir, 'heard'), 'utf8'), 'stopping\n');
  const sleepers = spawn('pgrep', ['-f', `${dir}/bin/left-sleeper`], { stdio: ['ignore', 'pipe', 'ignore'] });
  let found = '';
  sleepers.stdout.on('data', (c) => { found += c; });
  await new Promise((resolve) => sleepers.on('close', resolve));
  assert.equal(found.trim(), '', 'the run ended with a process it started still running');
});
