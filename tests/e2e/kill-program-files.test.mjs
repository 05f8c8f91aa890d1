// The real program killed with SIGKILL while its back end moves runs into the recycle bin and
// while the task bar's record of a run is being saved: started again on the same HOME, every run
// is whole in exactly one place, the record is one of those saved, and nothing half-written is
// left. The runs are seeded by the back end (k4-page-host) on the same HOME; the program's page
// is steered as tests/e2e/lib/steer-program.mjs describes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { until } from './lib/link-bridge.mjs';
import { filesUnder, halfWritten, NS, seedRun } from './lib/home-files.mjs';
import { look } from './lib/steer-program.mjs';
import { fixture, programSkip as skip } from './lib/fixture.mjs';
import { testLimit } from './lib/patience.mjs';

async function restarted(k4, app, home, steer) {
  app.proc.kill('SIGKILL');
  assert.equal((await app.exited).signal, 'SIGKILL');
  const next = k4.startProgram({ home });
  await until('the restarted program\'s bridge listens', () => next.lines.some((l) => l.startsWith('[link] K4 链路桥运行在')) || next.proc.exitCode !== null, 60000);
  assert.equal(next.proc.exitCode, null, next.lines.join('\n'));
  await until('the restarted main page is up', async () => (await look(steer)).ready, 60000);
  return next;
}

const invoke = (steer, command, args) => steer.ask({ do: 'invoke', command, args });
const taskRecord = (project, runId, n) => ({ version: 1, repository: 'cache.v1', kind: 'generation', project, runId, namespaceId: NS, inTaskbar: true, status: 'running',
  shots: Array.from({ length: n }, (_, i) => ({ index: i, done: i < 2, hasImage: i < 2, error: '', note: 'x'.repeat(200) })) });

test('the real program killed during recycle-bin deletes and task-bar saves: after each restart every run is whole in one place and the record is a saved one', { skip, timeout: testLimit() }, async (t) => {
  const k4 = await fixture(t);
  const home = k4.tempHome('k4-kill-files-');
  const deletes = [0, 3, 12, 'answered'].map((delay, i) => ({ delay, runId: '20261218-0500' + String(i).padStart(2, '0') + '-1' }));
  const saveRun = '20261218-051500-1';
  const seeding = await k4.startHost({ env: home.env });
  let project = '';
  for (const { runId } of deletes) project = await seedRun(seeding, runId);
  await seedRun(seeding, saveRun);
  await seeding.stop();
  let app = await k4.startSteered({ home });
  const { steer } = app;

  for (const { delay, runId } of deletes) {
    const request = { request: { project, runId, namespaceId: NS } };
    if (delay === 'answered') assert.equal((await invoke(steer, 'cache_delete_run', request)).ok, true, 'the delete itself works');
    else {
      await steer.ask({ do: 'fire', command: 'cache_delete_run', list: [request] });
      if (delay) await new Promise((r) => setTimeout(r, delay));
    }
    app = await restarted(k4, app, home, steer);
  }
  const deleted = await invoke(steer, 'cache_list_deleted', { namespaceId: NS });
  assert.equal(deleted.ok, true, JSON.stringify(deleted));
  let listed = await invoke(steer, 'cache_list', {});
  assert.equal(listed.ok, true, JSON.stringify(listed));
  for (const { runId } of deletes) {
    const inCache = listed.runs.filter((r) => r.runId === runId);
    const inBin = deleted.items.filter((r) => r.runId === runId);
    assert.equal(inCache.length + inBin.length, 1, `${runId}: cache ${inCache.length}, bin ${inBin.length}`);
    if (inCache.length) assert.equal(inCache[0].meta.shots.length, 4, runId);
  }
  for (const item of deleted.items) assert.equal((await invoke(steer, 'cache_restore_deleted', { request: { recoveryId: item.recoveryId, namespaceId: NS } })).ok, true, item.runId);
  listed = await invoke(steer, 'cache_list', {});
  for (const { runId } of deletes) assert.equal(listed.runs.filter((r) => r.runId === runId).length, 1, runId + ' restored whole');

  // Bursts of task-bar records, each a little longer, killed at several points of the burst.
  const saved = new Set([4]);
  for (const delay of [0, 2, 6]) {
    const list = [];
    for (let n = 5; n < 25; ++n) { saved.add(n); list.push({ project, runId: saveRun, meta: taskRecord(project, saveRun, n) }); }
    await steer.ask({ do: 'fire', command: 'cache_write_meta', list });
    if (delay) await new Promise((r) => setTimeout(r, delay));
    app = await restarted(k4, app, home, steer);
    const run = (await invoke(steer, 'cache_list', {})).runs.find((r) => r.runId === saveRun);
    assert.ok(run, 'the run is still listed');
    assert.ok(saved.has(run.meta.shots.length), `a record that was saved (${run.meta.shots.length} shots)`);
    assert.deepEqual(run.meta.shots.slice(0, 2).map((s) => s.hasImage), [true, true], 'the two images stay');
  }

  for (const f of filesUnder(home.home).filter((f) => /(^|\/)(meta|manifest|before)\.json$/.test(f))) {
    assert.doesNotThrow(() => JSON.parse(readFileSync(f, 'utf8')), f);
  }
  const left = () => halfWritten(home.home, [home.env.XDG_CACHE_HOME]);
  await until('no half-written file outside the temporary area', () => left().length === 0, 20000).catch((e) => { throw new Error(e.message + ': ' + left().join(', ')); });
  app.proc.kill('SIGTERM');
  await app.exited;
});
