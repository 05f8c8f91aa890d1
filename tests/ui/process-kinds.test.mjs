// The CPU benches put each process's time under its kind. A child a Chromium zygote forks
// carries the zygote's command line until it names itself, and a sampler that kept the first
// kind it saw counted a renderer caught in that moment as the zygote for its whole life: the
// renderers' share of a file came out too small and the zygote's too large; one the browser
// forked, the network service's as the browser's. A real child process stands in for the
// forked helper: started with its parent's command line, it takes its own on a word from the
// test, as Chromium's helpers do.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { kindOf, observe } from '../../bench/lib/process-kinds.mjs';

// The command line a child names itself with is put together in the child from arguments it
// was given with '@' for '-', so that the one it starts with names no other type than its first.
const RENAMES = "process.stdin.once('data', () => { process.title = [process.argv0, ...process.argv.slice(1).filter((a) => a.startsWith('@')).map((a) => a.replace(/@/g, '-'))].join(' '); console.log('renamed'); }); process.stdin.resume(); console.log('up');";

// A child is looked at once it says it runs. The spawn returns when the child's exec closes its
// descriptors, which the kernel does before it has placed the new program's arguments: a read
// of the command line in that moment finds none (the table below once met it, in a whole run
// on a loaded machine).
async function running(child) {
  const [line] = await once(child.stdout, 'data');
  assert.equal(String(line).trim().split('\n')[0], 'up');
  return child;
}

// A child whose command line is `first` until rename() gives it `then` (Chromium's helpers
// write theirs over as one line with spaces, as this does).
async function helper(first, then) {
  const child = await running(spawn(process.execPath, ['-e', RENAMES, '--', ...first, ...then.map((a) => a.replace(/-/g, '@'))], { argv0: 'chromium-headless-shell', stdio: ['pipe', 'pipe', 'inherit'] }));
  return {
    pid: child.pid,
    async rename() {
      child.stdin.write('now\n');
      const [line] = await once(child.stdout, 'data');
      assert.equal(String(line).trim(), 'renamed');
    },
    async stop() {
      child.kill();
      if (child.exitCode === null && child.signalCode === null) await once(child, 'exit');
    },
  };
}

test('a helper first seen with its parent\'s command line is counted under the kind it names itself', async (t) => {
  // [the command line it is forked with, the one it names itself with, its first kind, its own]
  const cases = [
    [['--type=zygote'], ['--type=renderer'], 'chromium zygote', 'chromium renderer'],
    [['--headless'], ['--type=utility', '--utility-sub-type=network.mojom.NetworkService'], 'chromium browser', 'chromium network'],
  ];
  for (const [first, then, before, after] of cases) {
    const h = await helper(first, then);
    t.after(() => h.stop());
    // Seen as it starts, with the command line it was forked with.
    const seen = new Map();
    assert.deepEqual(observe(seen, h.pid, 0.1), { kind: before, cpu: 0.1 });
    await h.rename();
    assert.equal(kindOf(h.pid), after);
    // Seen again: its time, the earlier included, is its own kind's; a lower reading (a
    // sample taken before the last) never takes back time it was seen with.
    assert.deepEqual(observe(seen, h.pid, 0.5), { kind: after, cpu: 0.5 }, `${first} then ${then}`);
    assert.deepEqual(observe(seen, h.pid, 0.3), { kind: after, cpu: 0.5 });
  }
});

test('kinds by command line', async (t) => {
  // [argv0, arguments after the script, kind]
  const cases = [
    ['chromium-headless-shell', ['--type=zygote'], 'chromium zygote'],
    ['chromium-headless-shell', ['--type=gpu-process'], 'chromium gpu'],
    ['chromium-headless-shell', ['--type=utility', '--utility-sub-type=network.mojom.NetworkService'], 'chromium network'],
    ['chromium-headless-shell', ['--type=utility', '--utility-sub-type=storage.mojom.StorageService'], 'chromium utility'],
    ['chromium-headless-shell', ['--headless'], 'chromium browser'],
    ['k4-page-host', ['--port', '0'], 'page host'],
  ];
  for (const [argv0, args, kind] of cases) {
    const child = spawn(process.execPath, ['-e', "process.stdin.resume(); console.log('up')", '--', ...args], { argv0, stdio: ['pipe', 'pipe', 'inherit'] });
    t.after(() => child.kill());
    await running(child);
    assert.equal(kindOf(child.pid), kind, `${argv0} ${args.join(' ')}`);
  }
  assert.equal(kindOf(2 ** 22 + 1), null, 'a pid that is no process');
});

test('an ended process not yet waited for has no kind, so the one it was seen with stays', async (t) => {
  // The shell's background child waits for a byte from the test, and the shell then becomes a
  // program that never waits for it: once the byte comes, it stays a zombie, with an empty
  // command line, until that program ends. (A child that ended before the exec could be
  // reaped by the shell itself.)
  const parent = spawn('sh', ['-c', 'head -c 1 <&3 >/dev/null & echo $!; exec sleep 60 3<&-'], { stdio: ['ignore', 'pipe', 'inherit', 'pipe'] });
  t.after(() => parent.kill());
  const [line] = await once(parent.stdout, 'data');
  const pid = Number(String(line).trim());
  const comm = (p) => { try { return readFileSync(`/proc/${p}/comm`, 'utf8').trim(); } catch { return null; } };
  while (comm(parent.pid) !== 'sleep') await new Promise((r) => setTimeout(r, 10));
  parent.stdio[3].write('x');
  const state = () => { try { const st = readFileSync(`/proc/${pid}/stat`, 'utf8'); return st.slice(st.lastIndexOf(')') + 2, st.lastIndexOf(')') + 3); } catch { return null; } };
  for (let s; (s = state()) !== 'Z';) {
    assert.notEqual(s, null, 'the background child is gone: someone waited for it');
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.equal(kindOf(pid), null);
  const seen = new Map([[pid, { kind: 'chromium zygote', cpu: 0.2 }]]);
  assert.deepEqual(observe(seen, pid, 0.2), { kind: 'chromium zygote', cpu: 0.2 });
});
