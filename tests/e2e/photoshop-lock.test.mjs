// The machine's Photoshop lock as another test run meets it: a run that holds it with its
// Photoshop stand-in up makes this one wait, not go ahead beside that stand-in, and one process's
// holders share it, so a file that takes it twice never waits on itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import os from 'node:os';
import path from 'node:path';
import { holdPhotoshopLock, PHOTOSHOP_LOCK } from './lib/photoshop-lock.mjs';

// Another process asking for the lock: without waiting (true when it was free) or until it gets
// it (never blocking this process, whose children must still hear from it meanwhile).
const flock = async (...args) => {
  const child = spawn('flock', [...args, PHOTOSHOP_LOCK, 'true'], { stdio: 'ignore' });
  const [code] = await once(child, 'exit');
  return code === 0;
};
const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
const parentOf = (pid) => { try { return Number(readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ')[1]); } catch { return 0; } };

// Whether a child of this process waits in the kernel for the lock: a "->" line of /proc/locks
// ("2: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF").
function childWaitsForLock() {
  const inode = statSync(PHOTOSHOP_LOCK).ino;
  return readFileSync('/proc/locks', 'utf8').split('\n').some((line) => {
    const [, arrow, kind, , , pid, where] = line.trim().split(/\s+/);
    return arrow === '->' && kind === 'FLOCK' && String(where).endsWith(`:${inode}`) && parentOf(Number(pid)) === process.pid;
  });
}

// Which comes first: `promise` settling, or a child of ours waiting for the lock.
async function settlesOrWaits(promise) {
  let settled = false;
  promise.then(() => { settled = true; }, () => { settled = true; });
  while (!settled && !childWaitsForLock()) await new Promise((resolve) => setTimeout(resolve, 5));
  return settled ? 'settled' : 'waits';
}

test('a holder waits while another process holds the lock with its stand-in up, and goes on once that is gone', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-ps-lock-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const standin = path.join(dir, 'Adobe Photoshop 2025', 'Photoshop.exe');
  mkdirSync(path.dirname(standin));
  copyFileSync('/bin/sleep', standin);
  // The other run: on the end of its input it ends its stand-in before it lets the lock go.
  const other = spawn('flock', [PHOTOSHOP_LOCK, 'sh', '-c', '"$0" 600 & echo $!; read line; kill $!; wait', standin], { stdio: ['pipe', 'pipe', 'inherit'] });
  const otherEnded = once(other, 'exit');
  t.after(() => other.stdin.end());
  const [line] = await once(createInterface({ input: other.stdout }), 'line');
  const pid = Number(line);
  assert.ok(alive(pid), 'the other run\'s stand-in is not up');

  const mine = holdPhotoshopLock();
  assert.equal(await settlesOrWaits(mine), 'waits', 'the lock was taken while another process held it');
  other.stdin.end();
  const lock = await mine;
  t.after(() => lock.stop());
  assert.equal(alive(pid), false, 'the lock came while the other run\'s stand-in was still up');
  assert.equal(await flock('-n'), false, 'the lock was not held once given');
  lock.stop();
  await otherEnded;
});

test('holders in one process share the lock until the last lets go', async (t) => {
  const outer = await holdPhotoshopLock();
  t.after(() => outer.stop());
  const inner = holdPhotoshopLock();
  assert.equal(await settlesOrWaits(inner), 'settled', 'a second holder in this process waited on the first');
  const second = await inner;
  second.stop();
  second.stop();  // a holder let go twice must not let the first one's hold go with it
  assert.equal(await flock('-n'), false, 'another process got the lock while it was still held');
  outer.stop();
  assert.equal(await flock(), true, 'the lock was kept after its last holder');
});
