// A back end killed with SIGKILL in the middle of its work loses nothing: k4-page-host (the
// program's back end as a real child process) is killed while it moves a run into the recycle
// bin, started again on the same HOME, and the run is whole in exactly one place, its
// meta.json parses and no half-written file is left. A key stored through the vault before
// is nowhere in the files under HOME, in clear, Base64 or URL-encoded form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { filesHolding, filesUnder, halfWritten, NS, seedRun } from './lib/home-files.mjs';
import { fixture } from './lib/fixture.mjs';
import { testLimit } from './lib/patience.mjs';
import { until } from './lib/link-bridge.mjs';

const KEY = 'sk-k4-kill-test-9f8e7d6c5b4a+/=';

const killed = async (host) => { host.proc.kill('SIGKILL'); await host.exited; };

test('SIGKILL during recycle-bin deletes: after the restart every run is whole in one place, and the stored key is in no file', { timeout: testLimit() }, async (t) => {
  const k4 = await fixture(t);
  const home = k4.tempHome('k4-kill-');
  try {
    let host = await k4.startHost({ env: home.env });
    const stored = await host.invoke('secret_set', { request: { name: 'otherKey', scope: NS, value: KEY } });
    const vault = stored.ok && stored.value && stored.value.ok === true;
    // The test environment has a Secret Service; elsewhere the vault answers unavailable.
    if (process.env.DBUS_SESSION_BUS_ADDRESS) assert.ok(vault, JSON.stringify(stored.value));
    // Kill points spread over the delete: before it is read, during its moves, after its answer.
    const delays = [0, 1, 2, 3, 5, 8, 13, 'answered'];
    const runs = [];
    for (const [i, delay] of delays.entries()) {
      const runId = '20261218-0400' + String(i).padStart(2, '0') + '-1';
      const project = await seedRun(host, runId);
      runs.push({ project, runId });
      const del = host.invoke('cache_delete_run', { request: { project, runId, namespaceId: NS } }).catch(() => null);
      if (delay === 'answered') assert.equal((await del).value.ok, true, 'the delete itself works');
      else if (delay) await new Promise((r) => setTimeout(r, delay));
      await killed(host);
      host = await k4.startHost({ env: home.env });
    }

    // The bin's repair runs when it is listed; the start-up tidy-up clears temporary files.
    const deleted = (await host.invoke('cache_list_deleted', { namespaceId: NS })).value;
    assert.equal(deleted.ok, true, JSON.stringify(deleted));
    const listed = (await host.invoke('cache_list', {})).value;
    assert.equal(listed.ok, true, JSON.stringify(listed));
    for (const { runId } of runs) {
      const inCache = listed.runs.filter((r) => r.runId === runId);
      const inBin = deleted.items.filter((r) => r.runId === runId);
      assert.equal(inCache.length + inBin.length, 1, `${runId}: cache ${inCache.length}, bin ${inBin.length}`);
      if (inCache.length) {
        assert.equal(inCache[0].meta.shots.length, 4, runId);
      }
    }
    // Every meta.json and record on disk parses, and no write was left half-done outside the
    // temporary folder.
    const all = filesUnder(home.home);
    for (const f of all.filter((f) => /(^|\/)(meta|manifest|before)\.json$/.test(f))) {
      assert.doesNotThrow(() => JSON.parse(readFileSync(f, 'utf8')), f);
    }
    await until('no temporary file of an interrupted write', () => halfWritten(home.home).length === 0).catch((e) => { throw new Error(e.message + ': ' + halfWritten(home.home).join(', ')); });
    // Restored runs come back whole.
    for (const item of deleted.items.filter((d) => runs.some((r) => r.runId === d.runId))) {
      const back = (await host.invoke('cache_restore_deleted', { request: { recoveryId: item.recoveryId, namespaceId: NS } })).value;
      assert.equal(back.ok, true, JSON.stringify(back));
    }
    const after = (await host.invoke('cache_list', {})).value.runs;
    for (const { runId } of runs) assert.equal(after.filter((r) => r.runId === runId).length, 1, runId);

    await host.stop();
    if (vault) {
      assert.deepEqual(filesHolding(home.home, KEY), [], 'files holding the key');
    }
  } finally {
    home.remove();
  }
});

test('SIGKILL while the task bar is being saved: after the restart the run\'s record is one of the saved ones, whole', { timeout: testLimit() }, async (t) => {
  const k4 = await fixture(t);
  const home = k4.tempHome('k4-kill-save-');
  try {
    let host = await k4.startHost({ env: home.env });
    const runId = '20261218-041500-1';
    const project = await seedRun(host, runId);
    const saved = new Set([4]);
    for (const delay of [0, 1, 2, 4, 7, 11]) {
      // A burst of saves as the task bar writes them, each record a little longer.
      const writes = [];
      for (let n = 5; n < 25; ++n) {
        const shots = Array.from({ length: n }, (_, i) => ({ index: i, done: i < 2, hasImage: i < 2, error: '', note: 'x'.repeat(200) }));
        saved.add(n);
        writes.push(host.invoke('cache_write_meta', { project, runId, meta: { version: 1, repository: 'cache.v1', kind: 'generation', project, runId, namespaceId: NS, inTaskbar: true, status: 'running', shots } }).catch(() => null));
      }
      if (delay) await new Promise((r) => setTimeout(r, delay));
      await killed(host);
      host = await k4.startHost({ env: home.env });
      const run = (await host.invoke('cache_list', {})).value.runs.find((r) => r.runId === runId);
      assert.ok(run, 'the run is still listed');
      assert.ok(saved.has(run.meta.shots.length), `a record that was saved (${run.meta.shots.length} shots)`);
      assert.deepEqual(run.meta.shots.slice(0, 2).map((s) => s.hasImage), [true, true], 'the two images stay');
    }
    const metaFile = filesUnder(home.home).find((f) => f.endsWith(path.join(runId, 'meta.json')));
    assert.doesNotThrow(() => JSON.parse(readFileSync(metaFile, 'utf8')));
    await until('no temporary file of an interrupted save', () => halfWritten(home.home).length === 0);
    await host.stop();
  } finally {
    home.remove();
  }
});
