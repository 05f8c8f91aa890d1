// The program tests' lookup of a window by its title (tests/e2e/lib/steer-program.mjs) on the
// test display: a window of the same process that is gone by the time its title is read (a
// tooltip or popup that closed meanwhile, or one that ended the search itself with an X error)
// does not hide the window looked for, which a test waiting for a window to close then took as
// closed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { viewableWindow } from './lib/steer-program.mjs';
import { until } from './lib/link-bridge.mjs';

const skip = !process.env.DISPLAY ? 'no display' : false;
const x = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', env: process.env, timeout: 10000, stdio: ['ignore', 'pipe', 'ignore'] }).trim();

test('a window of the process gone while the list is read, or while it is searched, does not hide the one looked for', { skip }, async (t) => {
  // An ASCII title: xmessage names its window in the toolkit's own encoding.
  const title = 'k4-lookup-main';
  const win = spawn('xmessage', ['-title', title, '-geometry', '+40+40', 'k4'], { stdio: 'ignore' });
  t.after(() => win.kill());
  // xmessage does not name its process on its window; the display's property says it, as the
  // program's toolkit sets it.
  const id = await until('the window is mapped', () => { try { return x('xdotool', ['search', '--name', `^${title}$`]).split('\n')[0]; } catch { return null; } });
  x('xprop', ['-id', id, '-f', '_NET_WM_PID', '32c', '-set', '_NET_WM_PID', String(win.pid)]);
  assert.equal(viewableWindow(win.pid, title), id);

  // The search lists one more window of the process first, one the display no longer has.
  const bin = mkdtempSync(path.join(os.tmpdir(), 'k4-xdotool-'));
  t.after(() => rmSync(bin, { recursive: true, force: true }));
  const real = x('sh', ['-c', 'command -v xdotool']);
  writeFileSync(path.join(bin, 'xdotool'), `#!/bin/sh\nif [ "$1" = search ]; then echo 2147483646; fi\nexec ${real} "$@"\n`);
  chmodSync(path.join(bin, 'xdotool'), 0o755);
  const PATH = process.env.PATH;
  process.env.PATH = `${bin}:${PATH}`;
  try {
    assert.equal(viewableWindow(win.pid, title), id);
    assert.equal(viewableWindow(win.pid, 'no such title'), null);
  } finally {
    process.env.PATH = PATH;
  }

  // A search ended by such a window (Xlib's error exit, with the status of "found nothing").
  const once = path.join(bin, 'failed-once');
  writeFileSync(path.join(bin, 'xdotool'), `#!/bin/sh
if [ "$1" = search ] && [ ! -e ${once} ]; then : > ${once}; echo 'X Error of failed request:  BadWindow (invalid Window parameter)' >&2; exit 1; fi
exec ${real} "$@"
`);
  process.env.PATH = `${bin}:${PATH}`;
  try {
    assert.equal(viewableWindow(win.pid, title), id);
  } finally {
    process.env.PATH = PATH;
  }
});
