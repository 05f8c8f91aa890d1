// The DLSS transfer and billing engine against an in-memory worker and billing service: tiles,
// 1 MiB parts, the charge only after consent and only once per job, the bounded wait, the
// checked download, save before acknowledgement, and every resume without paying twice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { createHash, randomBytes } from 'node:crypto';

const require = createRequire(import.meta.url);
const R = require('../../ui-pure/color/dlss-runtime.js');
const MiB = 1048576;
const SOURCE = { docId: 101, docName: 'photo.psd', docWidth: 3000, docHeight: 2000, selection: { left: 0, top: 0, right: 3000, bottom: 2000, width: 3000, height: 2000 } };
const sha = (b) => createHash('sha256').update(b).digest('hex');

// The worker and the billing service in one: what they record is what the tests check.
function world(opt = {}) {
  const o = Object.assign({ tileSize: 1024, tileBytes: (t) => (t.index === 0 ? Math.round(2.5 * MiB) : 1000 + t.index), processPolls: 1 }, opt);
  const result = randomBytes(Math.round(2.2 * MiB));
  const input = randomBytes(5000);
  const log = [];
  const tasks = new Map();
  let job = null;
  let uploads = 0;
  let signed = true;
  let sessionVersion = 1;
  let dropCharge = !!o.dropCharge;
  let wrongOffset = !!o.wrongOffset;
  const err = (message, status) => Object.assign(new Error(message), status ? { status } : { code: 'BACKEND_UNREACHABLE' });
  const copyJob = () => JSON.parse(JSON.stringify(job));
  const backend = {
    state: () => ({ signedIn: signed, account: { id: 7 }, deviceId: 'dev', sessionVersion }),
    async dlssRequest(path, { method, body }) {
      log.push([method, path, body]);
      const [p, q] = path.split('?');
      if (p === '/v1/dlss/status') return { ok: true };
      if (p === '/v1/dlss/jobs' && method === 'POST') {
        const plan = R.tiles({ selection: { left: 0, top: 0, width: body.width, height: body.height } }, o.tileSize);
        job = { id: 'j1', stage: 'uploading', tileSize: o.tileSize, total: plan.length, tiles: {}, polls: 0 };
        return { job: copyJob() };
      }
      const m = /^\/v1\/dlss\/jobs\/j1(?:\/(\w+))?$/.exec(p);
      assert.ok(m, 'unknown route ' + p);
      const what = m[1];
      if (!what) {
        if (job.stage === 'processing' && !o.neverDone && ++job.polls >= o.processPolls) {
          job.stage = o.failStage ? 'failed' : 'succeeded';
          job.error = o.failStage ? 'WORKER_OOM' : undefined;
          job.results = { result: { bytes: result.length, sha256: o.changedChecksum ? sha(Buffer.from('x')) : sha(result) }, input: { bytes: input.length, sha256: sha(input) } };
        }
        return { job: copyJob() };
      }
      if (what === 'upload') {
        uploads += 1;
        if (o.dropAfterPart && uploads === o.dropAfterPart + 1) throw err('连不上服务器');
        const t = job.tiles[body.index] || (job.tiles[body.index] = { complete: false, received: {} });
        t.received[body.part] = true;
        t.complete = Object.keys(t.received).length === body.parts;
        return { job: copyJob() };
      }
      if (what === 'process') { job.stage = 'processing'; job.taskId = body.taskId; return { job: copyJob() }; }
      if (what === 'download') {
        const sp = new URLSearchParams(q);
        const file = sp.get('kind') === 'input' ? input : result;
        let off = Number(sp.get('offset'));
        if (wrongOffset && off > 0) { wrongOffset = false; off += 1; }
        const part = file.subarray(off, off + Number(sp.get('length')));
        return { base64: part.toString('base64'), offset: off, length: part.length, total: file.length, sha256: job.results[sp.get('kind')].sha256 };
      }
      if (what === 'ack') { job.stage = 'received'; return { ok: true }; }
      if (what === 'cancel') { job.stage = 'cancelled'; return { ok: true }; }
      throw new Error('unknown ' + what);
    },
    async quote(route, n, ctx) { log.push(['QUOTE', route, ctx]); return { estimate: { points: 1 } }; },
    async createTask(payload) {
      log.push(['TASK', payload]);
      if (!tasks.has(payload.idempotencyKey)) tasks.set(payload.idempotencyKey, { id: 't' + (tasks.size + 1), billing_state: 'charged' });
      if (dropCharge) { dropCharge = false; throw err('连不上服务器'); }
      return { task: tasks.get(payload.idempotencyKey) };
    },
  };
  return {
    backend, log, tasks, result, input,
    uploadsSent: () => log.filter((l) => String(l[1]).endsWith('/upload')).map((l) => l[2].index + ':' + l[2].part),
    switchAccount() { sessionVersion += 1; },
    signOut() { signed = false; },
    job: () => job,
  };
}

function runtime(w, over = {}) {
  const events = { stages: [], captures: [], confirms: 0, saved: [], failed: [] };
  let clock = 0;
  const host = Object.assign({
    backend: w.backend,
    now: () => clock,
    wait: async () => { clock += 1000; },
    capture: async (source, tile) => {
      events.captures.push(tile);
      return { docId: source.docId, width: tile.width, height: tile.height, imageBase64: Buffer.alloc(w.tileBytesOf ? w.tileBytesOf(tile) : (tile.index === 0 ? Math.round(2.5 * MiB) : 1000 + tile.index), tile.index).toString('base64') };
    },
    confirm: async () => { events.confirms += 1; return true; },
    changed: (r) => { const last = events.stages[events.stages.length - 1]; if (!last || last[0] !== r.stage || last[1] !== r.progress) events.stages.push([r.stage, r.progress]); },
    complete: async (r) => { events.saved.push({ result: r.result, original: r.original, acked: w.log.some((l) => String(l[1]).endsWith('/ack')) }); },
    failed: (r, e) => events.failed.push(e.code),
  }, over);
  const rt = R.create(host);
  return { rt, events, advance: (ms) => { clock += ms; } };
}
const has = (events, text) => events.stages.some((s) => s[0] === text);

test('tiles are row-major over the selection, the last of a row or column the rest', () => {
  const t = R.tiles({ selection: { left: 10, top: 20, width: 3000, height: 2000 } }, 1024);
  assert.equal(t.length, 6);
  assert.deepEqual(t.map((x) => [x.left, x.top, x.width, x.height]), [[10, 20, 1024, 1024], [1034, 20, 1024, 1024], [2058, 20, 952, 1024], [10, 1044, 1024, 976], [1034, 1044, 1024, 976], [2058, 1044, 952, 976]]);
  assert.deepEqual(R.defaults(), { style: 0, scale: 1, intensity: 1, localTone: 1, localStruct: 1, skin: 1, smoothProtect: 0.6, uiCorrection: 0, colorMatch: false });
});

test('a full run: six tiles in 1 MiB parts, consent, one charge, the wait, a checked download saved before the acknowledgement', async () => {
  const w = world();
  const { rt, events } = runtime(w);
  const out = await rt.start(SOURCE, { intensity: 0.5, scale: 4, colorMatch: true });
  assert.deepEqual(out, { ok: true, done: true });
  assert.equal(events.captures.length, 6);
  assert.deepEqual(events.captures[5], { index: 5, left: 2048, top: 1024, right: 3000, bottom: 2000, width: 952, height: 976 });
  assert.deepEqual(w.uploadsSent(), ['0:0', '0:1', '0:2', '1:0', '2:0', '3:0', '4:0', '5:0'], 'the 2.5 MiB tile goes in three parts');
  const sizes = w.log.filter((l) => String(l[1]).endsWith('/upload')).map((l) => Buffer.from(l[2].base64, 'base64').length);
  assert.ok(sizes.every((n) => n <= MiB));
  const ups = events.stages.filter((s) => s[0].startsWith('上传 '));
  assert.deepEqual(ups.map((s) => s[0]).filter((v, i, a) => a.indexOf(v) === i), ['上传 1 / 6 块', '上传 2 / 6 块', '上传 3 / 6 块', '上传 4 / 6 块', '上传 5 / 6 块', '上传 6 / 6 块']);
  assert.ok(ups.every((s) => s[1] <= 45) && ups[ups.length - 1][1] === 45);
  const task = w.log.find((l) => l[0] === 'TASK')[1];
  assert.equal(task.idempotencyKey, 'dlss-j1');
  assert.equal(task.expectedPoints, 1);
  assert.equal(task.route, 'dlss');
  assert.equal(task.dlssSettings.scale, 1, 'always original size');
  assert.equal(task.dlssSettings.intensity, 0.5);
  assert.equal(w.log.find((l) => String(l[1]).endsWith('/process'))[2].taskId, 't1');
  for (const s of ['准备上传', '已扣费，准备增强', '正在增强…', '下载增强结果', '下载校色原图', '已下载，准备保存', '已完成']) assert.ok(has(events, s), s);
  assert.equal(events.saved.length, 1);
  assert.equal(events.saved[0].acked, false, 'saved before the acknowledgement');
  assert.ok(Buffer.from(await events.saved[0].result.arrayBuffer()).equals(w.result));
  assert.ok(Buffer.from(await events.saved[0].original.arrayBuffer()).equals(w.input));
  assert.deepEqual(w.log.find((l) => String(l[1]).endsWith('/ack'))[2], { checksums: { result: sha(w.result), input: sha(w.input) } });
  assert.equal(rt.state().progress, 100);
  assert.equal(w.tasks.size, 1);
});

test('refusals before anything is sent: too many pixels, no session, a second start', async () => {
  const w = world();
  const { rt } = runtime(w);
  const big = { docId: 1, selection: { left: 0, top: 0, width: 8000, height: 5001 } };
  await assert.rejects(rt.start(big, {}), { code: 'DLSS_CAPTURE_INVALID', message: '当前 DLSS 引擎支持最多 4000 万像素原尺寸增强，请缩小选区后重试；尚未扣费' });
  assert.equal(w.log.length, 0);
  const p = rt.start(SOURCE, {});
  await assert.rejects(rt.start(SOURCE, {}), { code: 'DLSS_BUSY', message: '当前传输尚未结束' });
  await assert.rejects(rt.resume(), { code: 'DLSS_BUSY' });
  await p;
  const out = world();
  out.signOut();
  await assert.rejects(runtime(out).rt.start(SOURCE, {}), { code: 'AUTH_REQUIRED', message: '请先登录平台账号' });
});

test('the wait ends after 20 minutes with a resumable failure, and a failed stage keeps the charge', async () => {
  const w = world({ neverDone: true });
  const { rt } = runtime(w);
  await assert.rejects(rt.start(SOURCE, {}), { code: 'DLSS_WAIT_TIMEOUT', message: '等待超时，可恢复查看结果；不要重新提交扣费' });
  assert.equal(rt.state().paid, true);
  assert.equal(rt.state().live, true);
  const f = world({ failStage: true });
  const r2 = runtime(f);
  await assert.rejects(r2.rt.start(SOURCE, {}), { code: 'WORKER_OOM', message: '增强未完成，已扣费用不自动退回' });
  assert.deepEqual(r2.events.failed, ['WORKER_OOM']);
});

test('an interrupted upload resumes with only the missing parts', async () => {
  const w = world({ dropAfterPart: 3 });
  const { rt, events } = runtime(w);
  await assert.rejects(rt.start(SOURCE, {}), { code: 'BACKEND_UNREACHABLE' });
  assert.deepEqual(w.uploadsSent(), ['0:0', '0:1', '0:2', '1:0']);
  await rt.resume();
  assert.deepEqual(w.uploadsSent(), ['0:0', '0:1', '0:2', '1:0', '1:0', '2:0', '3:0', '4:0', '5:0'], 'the failed part again, then the rest');
  assert.equal(events.captures.filter((t) => t.index === 1).length, 1, 'the kept tile is not captured again');
  assert.equal(w.tasks.size, 1);
});

test('declining the price leaves the job unpaid; a resume asks again', async () => {
  const w = world();
  let answer = false;
  const { rt, events } = runtime(w, { confirm: async () => { events.confirms += 1; return answer; } });
  assert.deepEqual(await rt.start(SOURCE, {}), { cancelled: true });
  assert.equal(rt.state().stage, '尚未扣费，可继续或取消');
  assert.equal(rt.state().progress, 45);
  assert.equal(rt.state().paid, false);
  assert.equal(w.tasks.size, 0);
  answer = true;
  assert.deepEqual(await rt.resume(), { ok: true, done: true });
  assert.equal(events.confirms, 2);
  assert.equal(w.tasks.size, 1);
});

test('a lost charge reply blocks cancelling; the resume reuses the key and is charged once', async () => {
  const w = world({ dropCharge: true });
  const { rt } = runtime(w);
  await assert.rejects(rt.start(SOURCE, {}), { code: 'BACKEND_UNREACHABLE' });
  await assert.rejects(rt.cancel(), { code: 'DLSS_CHARGE_PENDING', message: '扣费回执尚未确认，请先恢复传输取得本次任务状态，避免误判为未扣费' });
  await rt.resume();
  const keys = w.log.filter((l) => l[0] === 'TASK').map((l) => l[1].idempotencyKey);
  assert.deepEqual(keys, ['dlss-j1', 'dlss-j1']);
  assert.equal(w.tasks.size, 1);
});

test('a download part at the wrong offset stops and keeps what came; a changed checksum saves nothing', async () => {
  const w = world({ wrongOffset: true });
  const { rt, events } = runtime(w);
  await assert.rejects(rt.start(SOURCE, {}), { code: 'DLSS_DOWNLOAD_INVALID', message: '下载分片不连续，已保留已收到的分片' });
  const first = w.log.filter((l) => String(l[1]).includes('/download')).length;
  await rt.resume();
  const offsets = w.log.filter((l) => String(l[1]).includes('/download')).slice(first).map((l) => new URLSearchParams(l[1].split('?')[1]).get('offset'));
  assert.equal(offsets[0], String(MiB), 'continues from the kept offset');
  assert.ok(Buffer.from(await events.saved[0].result.arrayBuffer()).equals(w.result));

  const bad = world({ changedChecksum: true });
  const r2 = runtime(bad);
  await assert.rejects(r2.rt.start(SOURCE, {}), { code: 'DLSS_CHECKSUM_MISMATCH', message: '下载结果校验失败，请保留任务并重试' });
  assert.equal(r2.events.saved.length, 0);
  assert.ok(!bad.log.some((l) => String(l[1]).endsWith('/ack')));
});

test('an account switch mid-upload stops the old account\'s run; cancel then tells the worker', async () => {
  const w = world();
  let n = 0;
  const { rt } = runtime(w, { changed: () => { if (++n === 3) w.switchAccount(); } });
  await assert.rejects(rt.start(SOURCE, {}), { code: 'DLSS_ACCOUNT_CHANGED', message: '账号已切换，已停止原账号的处理' });
  assert.ok(w.uploadsSent().length < 8);
  const c = world({ });
  let declined = false;
  const r2 = runtime(c, { confirm: async () => { declined = true; return false; } });
  await r2.rt.start(SOURCE, {});
  assert.ok(declined);
  assert.equal(await r2.rt.cancel(), true);
  assert.deepEqual(c.log[c.log.length - 1].slice(0, 2), ['POST', '/v1/dlss/jobs/j1/cancel']);
  assert.equal(r2.rt.state().cancelled, true);
  await assert.rejects(r2.rt.resume(), { code: 'DLSS_NOTHING_TO_RESUME' });
});

test('a cancel while the upload runs ends the run as cancelled, never as a failure', async () => {
  const w = world();
  let hit = 0;
  let rt;
  const r = runtime(w, { changed: () => { if (++hit === 3) rt.cancel(); } });
  rt = r.rt;
  await assert.rejects(rt.start(SOURCE, {}), { code: 'DLSS_CANCELLED', message: '本次处理已取消' });
  assert.deepEqual(r.events.failed, []);
  assert.equal(rt.state().cancelled, true);
  assert.ok(w.log.some((l) => l[1] === '/v1/dlss/jobs/j1/cancel'));
  assert.equal(w.tasks.size, 0);
});
