// The kind of process a pid is, for the CPU benches: Chromium's by its --type (renderer, GPU,
// network service, ...), the page host, the real program and its web processes, the display
// and session, the test's own node and the doubles. Read from /proc/PID/cmdline; null once the
// process is gone.
import { readFileSync } from 'node:fs';
import path from 'node:path';

export function kindOf(pid) {
  let cmd;
  try { cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean); } catch { return null; }
  // An ended process not yet waited for has no command line left to tell.
  if (!cmd.length) return null;
  const exe = path.basename(cmd[0] || '');
  const line = cmd.join(' ');
  // A helper Chromium has just forked runs as /proc/self/exe until it names itself.
  if (/chrom/.test(exe) || (exe === 'exe' && /--type=/.test(line))) {
    const type = (/--type=(\S+)/.exec(line) || [])[1];
    if (!type) return 'chromium browser';
    if (type === 'renderer') return 'chromium renderer';
    if (type === 'gpu-process') return 'chromium gpu';
    if (type === 'utility') return /NetworkService|network\.mojom/.test(line) ? 'chromium network' : 'chromium utility';
    return `chromium ${type}`;
  }
  if (exe === 'k4-page-host') return 'page host';
  if (exe === 'lumivander-k4') return 'program';
  if (/^WebKit/.test(exe)) return `program ${exe}`;
  if (exe === 'gnome-keyring-daemon') return 'keyring';
  if (/^(Xvfb|openbox|xcompmgr|picom|dbus-daemon|dbus-launch)$/.test(exe)) return 'display and session';
  if (exe === 'node') {
    const script = cmd.find((a, i) => i > 0 && !a.startsWith('-')) || '';
    if (line.includes('--test') && !script.endsWith('.test.mjs')) return 'node test runner';
    return script.endsWith('.test.mjs') ? 'node test file' : `double ${path.basename(script || 'node')}`;
  }
  if (/python/.test(exe)) return `double ${path.basename(cmd[1] || 'python')}`;
  return `other ${exe === 'exe' ? line.slice(0, 60) : exe}`;
}

// Kinds a process is seen under only until it becomes what it is: a shell or env that execs
// the program, a child a Chromium zygote has just forked, which carries the zygote's command
// line until it names itself a renderer, and one the browser has forked and not yet started
// as its helper (the network service, the zygotes). Seen at that moment by a sampler that
// kept the first kind it saw, the helper's whole life was counted as its parent's: 7.6
// CPU-s of preset-store's 78 in one run as the zygote's (a sixth of its renderers' time), and
// main-hosts' network service, all of it, as the browser's.
const PASSING = new Set(['other bash', 'other env', 'other unshare', 'chromium zygote', 'chromium browser']);

// Keeps in `seen` (pid -> {kind, cpu}) the highest CPU-seconds `pid` was seen with and its
// kind, looked at again while it is one a process only passes through (the zygote and the
// browser themselves stay what they are, since that is what their command lines keep saying).
export function observe(seen, pid, cpu) {
  let e = seen.get(pid);
  if (!e) {
    e = { kind: kindOf(pid) || 'gone', cpu: 0 };
    seen.set(pid, e);
  } else if (PASSING.has(e.kind)) {
    const k = kindOf(pid);
    if (k) e.kind = k;
  }
  e.cpu = Math.max(e.cpu, cpu);
  return e;
}
