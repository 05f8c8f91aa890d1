// The real program killed with SIGKILL in the middle of a generation run, under the test display,
// with the program's own plug-in (in the UXP harness) on the bridge's fixed port and the image-service double answering one
// image at a time when the test opens its gate. Started again on the same HOME, the task bar
// shows what the records give an interrupted run, the run cache holds the images that came in,
// nothing half-written is left, and the rerun the card offers goes from the stored capture
// without asking Photoshop again.
// The program's page is steered as tests/e2e/lib/steer-program.mjs describes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { filesHolding, filesUnder, halfWritten } from './lib/home-files.mjs';
import { until } from './lib/link-bridge.mjs';
import { startImageDouble } from './lib/image-double.mjs';
import { look } from './lib/steer-program.mjs';
import { fixture, programSkip as skip } from './lib/fixture.mjs';
import { testLimit } from './lib/patience.mjs';

const DEVICE = 'dev-kill-run';
const KEY = 'sk-kill-run-44';

// The one document open in Photoshop, all of it selected.
const DOCS = [{ id: 101, name: 'first.psd', width: 64, height: 48, selection: { left: 0, top: 0, right: 64, bottom: 48 } }];

// The run records on disk: every meta.json under HOME with its folder.
const runRecords = (home) => filesUnder(home).filter((f) => path.basename(f) === 'meta.json').map((f) => {
  let meta = null;
  try { meta = JSON.parse(readFileSync(f, 'utf8')); } catch { meta = { unreadable: readFileSync(f, 'utf8').slice(0, 200) }; }
  return { dir: path.dirname(f), meta };
});
const imagesOn = (meta) => (Array.isArray(meta && meta.shots) ? meta.shots : []).filter((s) => s && s.hasImage).length;
// The output files a record says it has (the images may come back in any order).
const outputsOf = (meta) => meta.shots.filter((s) => s && s.hasImage).map((s) => `output_${s.index + 1}.png`);

test('SIGKILL after two of four images: the restart shows the interrupted runs, the cache kept both images whole, and the rerun goes from the stored capture', { skip, timeout: testLimit() }, async (t) => {
  const k4 = await fixture(t);
  const home = k4.tempHome('k4-kill-run-');
  const svc = await k4.double(startImageDouble);
  let app = await k4.startSteered({ home });
  const { steer } = app;
  const state = () => look(steer, KEY);
  const record = { connectionsVersion: 1, provider: 'other', otherConnection: 'custom', otherUrl: svc.base, otherProtocol: 'gemini', otherAuthMode: 'bearer',
    autoAlign: false, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  await steer.ask({ do: 'seed', device: DEVICE, key: 'lumivander.a-anonymous~d-' + DEVICE + '~p-default.k4.settings.v1', record: JSON.stringify(record) });
  await steer.ask({ do: 'reload' });
  await until('the page is up again with its settings', async () => (await state()).ready, 60000);
  await steer.ask({ do: 'key', value: KEY });
  await steer.ask({ do: 'reload' });
  await until('the key comes back from the keyring', async () => (await state()).keyed, 60000);

  let plugin = k4.uxpPlugin({ docs: DOCS });
  await until('the page sees the plug-in', async () => (await state()).connected, 30000);

  // Run A: four images, each held at its own gate.
  await svc.script(['a1', 'a2', 'a3', 'a4'].map((gate) => ({ gate })));
  await steer.ask({ do: 'run', prompt: '把天空换成晚霞', batch: 4 });
  const runA = await until('run A is on the task bar with its capture', async () => (await state()).tasks.find((t) => t.docId === 101 && t.shots.length === 4), 30000);
  for (const [n, gate] of [[1, 'a1'], [2, 'a2']]) {
    await until(`request ${n} of run A is held`, async () => (await svc.log()).requests.filter((r) => r.kind === 'gemini' && r.held).length >= 1, 30000);
    await svc.open(gate);
    await until(`${n} image(s) of run A are in the run cache`, () => runRecords(home.home).some((r) => r.meta.shots && r.meta.shots.length === 4 && imagesOn(r.meta) === n
      && outputsOf(r.meta).every((file) => existsSync(path.join(r.dir, file)))), 30000);
  }
  // Run B: one image, its request held; killed before anything came back.
  await until('run A\'s remaining requests are out', async () => (await svc.log()).requests.filter((r) => r.kind === 'gemini').length >= 3, 30000);
  await svc.script([{ gate: 'b1' }]);
  // Run B is made from a smaller selection the user draws meanwhile.
  plugin.send('select 101 0 0 48 40');
  await until('the new selection is in Photoshop', () => plugin.events.some((e) => e.ev === 'model' && e.line === 'select 101 0 0 48 40'));
  await steer.ask({ do: 'run', prompt: '加一只猫', batch: 1 });
  const runB = await until('run B is on the task bar', async () => (await state()).tasks.find((t) => t.taskId !== runA.taskId && t.shots.length === 1), 30000);
  await until('run B\'s record with its capture is in the run cache', () => runRecords(home.home).find((r) => r.meta.taskId === runB.taskId && r.meta.hasInput && existsSync(path.join(r.dir, 'input.png'))), 30000)
    .catch(async (e) => {
      const records = runRecords(home.home).map((r) => ({ taskId: r.meta.taskId, hasInput: r.meta.hasInput, files: readdirSync(r.dir) }));
      throw new Error(e.message + ': ' + JSON.stringify({ page: await steer.ask({ do: 'inspect', taskId: runB.taskId }), records }));
    });
  const sentB = await until('run B\'s request is at the service', async () => (await svc.log()).requests.find((r) => r.kind === 'gemini' && r.held && r.input && r.input.width === 48), 30000);
  const capturesBefore = plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.selection.capture').length;
  assert.equal(capturesBefore, 2, 'one capture per run');
  assert.deepEqual(plugin.refusals(), [], 'Photoshop refused what the plug-in did');

  app.proc.kill('SIGKILL');
  assert.equal((await app.exited).signal, 'SIGKILL');
  await plugin.stop();
  plugin = null;
  await svc.reset();

  // The same HOME again.
  app = k4.startProgram({ home });
  await until('the restarted program\'s bridge listens', () => app.lines.some((l) => l.startsWith('[link] K4 链路桥运行在')) || app.proc.exitCode !== null, 60000);
  assert.equal(app.proc.exitCode, null, app.lines.join('\n'));
  const restored = await until('both runs are back on the task bar', async () => {
    const s = await state();
    const a = s.tasks.find((t) => t.taskId === runA.taskId);
    const b = s.tasks.find((t) => t.taskId === runB.taskId);
    return a && b && a.buttons && b.buttons && { a, b };
  }, 60000);
  assert.equal(restored.a.status, 'done', JSON.stringify(restored.a));
  assert.equal(restored.a.sub, '上次没跑完 · 存下了 2/4 张');
  assert.equal(restored.a.shots.filter((s) => s.image).length, 2, JSON.stringify(restored.a.shots));
  assert.ok(restored.a.buttons.includes('传回 2'), JSON.stringify(restored.a.buttons));
  assert.ok(!restored.a.buttons.includes('重跑'), 'a run with images is not rerun from scratch');
  assert.equal(restored.b.status, 'failed', JSON.stringify(restored.b));
  assert.equal(restored.b.sub, '上次没跑完 · 存下了 0/1 张');
  assert.ok(restored.b.buttons.includes('重跑'), JSON.stringify(restored.b.buttons));

  // On disk: both records parse, run A keeps its two outputs whole, nothing half-written.
  const records = runRecords(home.home);
  for (const r of records) assert.ok(!r.meta.unreadable, `${r.dir}/meta.json does not parse: ${r.meta.unreadable}`);
  const diskA = records.find((r) => r.meta.taskId === runA.taskId);
  assert.ok(diskA, 'run A\'s record is in the run cache');
  assert.equal(imagesOn(diskA.meta), 2);
  for (const file of outputsOf(diskA.meta)) {
    const png = readFileSync(path.join(diskA.dir, file));
    assert.ok(png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) && png.subarray(-8, -4).toString('latin1') === 'IEND', `${file} is whole`);
  }
  assert.ok(records.find((r) => r.meta.taskId === runB.taskId), 'run B\'s record is in the run cache');
  // The web view's cache folder is the temporary area; everything else must be whole.
  const left = () => halfWritten(home.home, [home.env.XDG_CACHE_HOME]);
  await until('no half-written file outside the temporary area', () => left().length === 0, 20000).catch((e) => { throw new Error(e.message + ': ' + left().join(', ')); });

  assert.equal((await svc.log()).requests.filter((r) => r.kind === 'gemini').length, 0, 'the restart sent nothing again by itself');

  // The rerun of run B: the stored capture goes to the service, Photoshop is not asked.
  plugin = k4.uxpPlugin({ docs: [{ id: 101, name: 'first.psd', width: 20, height: 20, selection: { left: 0, top: 0, right: 20, bottom: 20 } }] });
  await until('the page sees the plug-in again', async () => (await state()).connected, 30000);
  await svc.script([{ gate: 'r1' }]);
  await steer.ask({ do: 'press', taskId: runB.taskId, attr: 'data-task-rerun' });
  const resent = await until('the rerun\'s request is at the service', async () => (await svc.log()).requests.find((r) => r.kind === 'gemini'), 30000);
  assert.deepEqual(resent.input, sentB.input, 'the rerun sends the stored capture');
  assert.equal(resent.auth.bearer, KEY);
  await svc.open('r1');
  const rerun = await until('the rerun finishes', async () => (await state()).tasks.find((t) => t.taskId !== runB.taskId && t.taskId !== runA.taskId && t.status === 'done'), 60000);
  assert.deepEqual(rerun.shots.map((s) => s.image), [true]);
  assert.ok(!(await state()).tasks.some((t) => t.taskId === runB.taskId), 'the rerun retires the old card');
  assert.deepEqual(plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.selection.capture'), [], 'the plug-in was asked for a new capture');

  app.proc.kill('SIGTERM');
  assert.deepEqual(await Promise.race([app.exited, new Promise((r) => setTimeout(() => r('still running'), 20000).unref())]), { code: 0, signal: null });

  // The key went through the keyring: no file under HOME (records, logs, crash records, the
  // performance log, the web view's storage) holds it in any of its usual forms.
  assert.deepEqual(filesHolding(home.home, KEY), [], 'files holding the key');
});
