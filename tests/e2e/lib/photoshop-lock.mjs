// The machine's one Photoshop, for the page and program tests. The plug-in installer refuses
// while a process named Photoshop runs anywhere on the machine, and discovery lists every
// running one, so a test that needs none running (or runs a stand-in by that name) holds the
// exclusive flock that the C++ tests take on the same file (tests/support/photoshop_process_lock.h)
// and waits for it, never failing for what another test or another checkout's run does.
// Node has no flock: util-linux's flock takes it on a descriptor of ours, and since the lock
// belongs to the open file, it stays ours after that flock ended, until we close the file or
// this process ends however it ends.
import { spawn } from 'node:child_process';
import { closeSync, constants, openSync } from 'node:fs';

export const PHOTOSHOP_LOCK = '/tmp/k4-photoshop-process.lock';

const flockOn = (fd, args) => new Promise((resolve, reject) => {
  const child = spawn('flock', [...args, '3'], { stdio: ['ignore', 'ignore', 'inherit', fd] });
  child.on('error', reject);
  child.on('exit', (code) => resolve(code));
});

async function take(fd) {
  let code = await flockOn(fd, ['-n']);
  if (code === 1) {
    process.stderr.write(`[e2e] waiting for ${PHOTOSHOP_LOCK}: another test holds a Photoshop stand-in or needs none running\n`);
    code = await flockOn(fd, []);
  }
  if (code !== 0) throw new Error(`flock on ${PHOTOSHOP_LOCK} ended with ${code}`);
}

// A second open of the file in this process would wait on the first for ever: its holders share one.
let shared = null;

// Resolves once the lock is held, to something whose stop() lets it go (the last holder's
// stop closes the file).
export async function holdPhotoshopLock() {
  if (!shared) {
    const fd = openSync(PHOTOSHOP_LOCK, constants.O_RDONLY | constants.O_CREAT, 0o666);
    shared = { fd, holders: 0, ready: take(fd) };
  }
  const mine = shared;
  mine.holders += 1;
  let held = true;
  const stop = () => {
    if (!held) return;
    held = false;
    if (--mine.holders > 0) return;
    closeSync(mine.fd);
    if (shared === mine) shared = null;
  };
  try { await mine.ready; } catch (e) { stop(); throw e; }
  return { stop };
}
