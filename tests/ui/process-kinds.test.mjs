// The CPU benches put each process's time under its kind. A child a Chromium zygote forks
// carries the zygote's command line until it names itself, and a sampler that kept the first
// kind it saw counted a renderer caught in that moment as the zygote for its whole life: the
// renderers' share of a file came out too small and the zygote's too large. A real child
// process stands in for the forked helper: started with a zygote's command line, it takes a
// renderer's on a word from the test, as Chromium's own do.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { kindOf, observe } from '../../bench/lib/process-kinds.mjs';

// The new title is put together in the child, so that its command line before the rename
// names no other type than the zygote's.
const RENAMES = "process.stdin.once('data', () => { process.title = process.argv0 + ' --ty' + 'pe=' + 'renderer'; console.log('renamed'); }); process.stdin.resume();";

function forkedHelper() {
  const child = spawn(process.execPath, ['-e', RENAMES, '--', '--type=zygote'], { argv0: 'chromium-headless-shell', stdio: ['pipe', 'pipe', 'inherit'] });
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

test('a helper first seen with its zygote\'s command line is counted under the kind it names itself', async (t) => {
  const helper = forkedHelper();
  t.after(() => helper.stop());
  // Seen as it starts (the spawn returns once the child has run its program): the zygote's line.
  const seen = new Map();
  assert.deepEqual(observe(seen, helper.pid, 0.1), { kind: 'chromium zygote', cpu: 0.1 });
  await helper.rename();
  assert.equal(kindOf(helper.pid), 'chromium renderer');
  // Seen again: its time, the earlier included, is the renderer's; a lower reading (a sample
  // taken before the last) never takes back time it was seen with.
  assert.deepEqual(observe(seen, helper.pid, 0.5), { kind: 'chromium renderer', cpu: 0.5 });
  assert.deepEqual(observe(seen, helper.pid, 0.3), { kind: 'chromium renderer', cpu: 0.5 });
});

test('kinds by command line', (t) => {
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
    const child = spawn(process.execPath, ['-e', 'process.stdin.resume()', '--', ...args], { argv0, stdio: ['pipe', 'ignore', 'inherit'] });
    t.after(() => child.kill());
    assert.equal(kindOf(child.pid), kind, `${argv0} ${args.join(' ')}`);
  }
  assert.equal(kindOf(2 ** 22 + 1), null, 'a pid that is no process');
});
