// scripts/node-tests.mjs, which runs this very phase: it takes the files node's own runner takes
// from a folder (none more, none less), starts the ones that took longest last time first, keeps
// each file's time for the next run, and fails the run when one test or one whole file fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const runner = fileURLToPath(new URL('../../scripts/node-tests.mjs', import.meta.url));
// Each file notes when it started, so the order is read from the files themselves.
const noting = (name, body = '') => `import { test } from 'node:test';
import { appendFileSync } from 'node:fs';
appendFileSync(process.env.K4_ORDER, ${JSON.stringify(name)} + '\\n');
test(${JSON.stringify(name)}, async () => { ${body} });
`;

function scratch(t, files) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-node-tests-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    writeFileSync(path.join(dir, name), text);
  }
  return dir;
}
// This file itself runs under node's runner, whose mark in the environment would make the
// runner under test report to this process instead of running its own files.
const { NODE_TEST_CONTEXT: _, ...withoutTestContext } = process.env;
function runIn(dir, args) {
  const r = spawnSync(process.execPath, [runner, '--concurrency', '1', '--shown', 'tap', ...args], {
    cwd: dir, encoding: 'utf8', env: { ...withoutTestContext, K4_ORDER: path.join(dir, 'order') },
  });
  let order = [];
  try { order = readFileSync(path.join(dir, 'order'), 'utf8').trim().split('\n'); } catch (_) {}
  rmSync(path.join(dir, 'order'), { force: true });
  return { ...r, order };
}

test('the files node takes from a folder, longest last time first; a file timed nowhere first of all', (t) => {
  const dir = scratch(t, {
    'suite/a.test.mjs': noting('a'),
    'suite/b.test.mjs': noting('b'),
    'suite/c-test.js': noting('c'),
    'suite/test-d.mjs': noting('d'),
    'suite/test/e.mjs': noting('e'),
    'suite/lib/helper.mjs': noting('helper'),
    'suite/node_modules/x.test.mjs': noting('module'),
    'seed': '# a comment\n9 suite/b.test.mjs\n1 suite/a.test.mjs\n5 suite/c-test.js\n3 suite/test-d.mjs\n',
  });
  const first = runIn(dir, ['--seed', 'seed', '--times', 'times', 'suite/']);
  assert.equal(first.status, 0, first.stdout + first.stderr);
  // e has no time anywhere: it counts as the longest.
  assert.deepEqual(first.order, ['e', 'b', 'c', 'd', 'a']);
  assert.match(first.stdout, /^# pass 5$/m);
  // This run's times win over the seed's.
  const times = readFileSync(path.join(dir, 'times'), 'utf8');
  assert.deepEqual(times.trim().split('\n').map((l) => l.split(' ')[1]).sort(),
    ['suite/a.test.mjs', 'suite/b.test.mjs', 'suite/c-test.js', 'suite/test-d.mjs', 'suite/test/e.mjs']);
  writeFileSync(path.join(dir, 'times'), '7 suite/a.test.mjs\n0.5 suite/b.test.mjs\n0.1 suite/c-test.js\n0.2 suite/test-d.mjs\n0.3 suite/test/e.mjs\n');
  const again = runIn(dir, ['--seed', 'seed', '--times', 'times', 'suite/']);
  assert.equal(again.status, 0, again.stdout + again.stderr);
  assert.deepEqual(again.order, ['a', 'b', 'e', 'd', 'c']);
});

test('a failing test, or a file that dies outside its tests, fails the run; the TAP file gets every result', (t) => {
  for (const [what, text] of [
    ['a failing test', noting('bad', "throw new Error('不对');")],
    ['a file that dies', "process.exit(3);\n"],
  ]) {
    const dir = scratch(t, { 'suite/good.test.mjs': noting('good'), 'suite/bad.test.mjs': text });
    const r = runIn(dir, ['--tap', 'out.tap', 'suite/']);
    assert.equal(r.status, 1, what);
    const tapped = readFileSync(path.join(dir, 'out.tap'), 'utf8');
    assert.match(tapped, /^# pass 1$/m, what);
    assert.match(tapped, /^# fail 1$/m, what);
  }
});
