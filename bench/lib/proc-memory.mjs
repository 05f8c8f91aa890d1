// The memory of a process tree as the kernel accounts it: the proportional set size of every
// process below a pid (shared pages split among the processes that map them), from /proc.
import { readFileSync, readdirSync } from 'node:fs';

function children() {
  const kids = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  return kids;
}

export function processTree(pid) {
  const kids = children();
  const out = [];
  const walk = (p) => { out.push(p); for (const k of kids.get(p) || []) walk(k); };
  walk(pid);
  return out;
}

function pssKib(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}

// A process's own CPU time so far (user and system, its exited children not counted), in
// seconds; null once it is gone.
export function processCpuSeconds(pid) {
  try {
    const st = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = st.slice(st.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / 100;
  } catch { return null; }
}
export function processName(pid) { try { return readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; } }
export function treePssMib(pid) { return processTree(pid).reduce((s, p) => s + pssKib(p), 0) / 1024; }
export function webProcesses(pid) { return processTree(pid).filter((p) => processName(p).startsWith('WebKitWebProces')).length; }

// Samples the tree's PSS every `everyMs` until the returned stop() is called; stop() resolves
// to the highest sample.
export function samplePeak(pid, everyMs = 100) {
  let peak = treePssMib(pid), on = true;
  const done = (async () => {
    while (on) {
      await new Promise((r) => setTimeout(r, everyMs));
      if (on) peak = Math.max(peak, treePssMib(pid));
    }
    return peak;
  })();
  return () => { on = false; return done; };
}

// The time (ms) the main thread of each web process below `pid` has run on a CPU so far, and
// the time it has waited in the run queue for one, by pid: a page's script, style, layout and
// paint run there, so the growth of the first over a span is how busy that page's thread was,
// and of the second how long a machine busy with other work kept it waiting.
export function webMainThreadCpuMs(pid) {
  const out = new Map();
  for (const p of processTree(pid)) {
    if (!processName(p).startsWith('WebKitWebProces')) continue;
    try {
      const [run, wait] = readFileSync(`/proc/${p}/task/${p}/schedstat`, 'utf8').trim().split(/\s+/).map(Number);
      out.set(p, { run: run / 1e6, wait: wait / 1e6 });
    } catch { /* gone */ }
  }
  return out;
}

// The CPU time (ms) each thread below `pid` has run so far, by thread id, with its process and
// thread name ("WebKitWebProces/llvmpipe-N"); threadCpuSpan sums the growth between two such
// readings by name: where a span's CPU went, compositing threads and pools apart from script.
// A thread that ended inside the span is missed, one that began is counted from zero.
export function threadCpuMs(pid) {
  const out = new Map();
  for (const p of processTree(pid)) {
    const proc = processName(p);
    let tasks = [];
    try { tasks = readdirSync(`/proc/${p}/task`); } catch { continue; }
    for (const t of tasks) {
      try {
        const name = readFileSync(`/proc/${p}/task/${t}/comm`, 'utf8').trim().replace(/\d+$/, 'N');
        const run = Number(readFileSync(`/proc/${p}/task/${t}/schedstat`, 'utf8').trim().split(/\s+/)[0]) / 1e6;
        out.set(t, { key: `${proc}/${name}`, run });
      } catch { /* gone */ }
    }
  }
  return out;
}

export function threadCpuSpan(before, after) {
  const out = new Map();
  for (const [t, { key, run }] of after) out.set(key, (out.get(key) || 0) + run - (before.get(t)?.run || 0));
  return [...out].sort((a, b) => b[1] - a[1]);
}
