// The course card's transfer code against the intake storage double over a real socket, and
// its downloads written through k4-page-host's file commands into a lesson folder in a
// temporary HOME.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import path from 'node:path';
import { createHash } from 'node:crypto';
import { readFileSync, existsSync } from 'node:fs';
import { repoRoot } from './lib/page-host.mjs';
import { startIntakeStorage } from './lib/online-doubles.mjs';
import { fileFixture } from './lib/fixture.mjs';

const CHUNK = 8388608;
const pattern = (n, seed = 0) => { const b = Buffer.alloc(n); for (let i = 0; i < n; i++) b[i] = (i * 7 + seed) & 255; return b; };
const sha = (b) => createHash('sha256').update(b).digest('hex');

let intake;
let host;
let home;
let K;
const k4 = fileFixture({}, async () => {
  intake = await k4.double(startIntakeStorage);
  home = k4.tempHome('k4-teach-intake-');
  host = await k4.startHost({ env: home.env });
  const ctx = vm.createContext({ fetch, URL, setTimeout, Uint8Array, Error, Promise, Math, Number, String, Date, Set, Object, JSON });
  vm.runInContext(readFileSync(path.join(repoRoot, 'ui-pure/media/teach-transfers.js'), 'utf8'), ctx);
  K = ctx.K4Teach;
});

async function upload(opts, bytes, { renew = false } = {}) {
  const up = await intake.control('uploads', { size: bytes.length, ...opts });
  const before = (await intake.control('requests')).length;
  const waits = [];
  let outcome;
  try {
    outcome = await K.uploadChunks(up, bytes.length, async (o, n) => bytes.subarray(o, o + n), null,
      renew ? () => intake.control('renew', { id: up.id }) : undefined, undefined,
      { sleep: async (ms) => { waits.push(ms); } });
  } catch (e) { outcome = { error: e.message }; }
  const requests = (await intake.control('requests')).slice(before).map((r) => r.replace('/' + up.id, '').replace(/\?offset=/, ' '));
  return { outcome: { ...outcome }, requests, waits, stored: await intake.control('uploads/' + up.id) };
}

test('uploads against the storage: chunks, resume, completion, renewal, refusal and back-off', async () => {
  const bytes = pattern(CHUNK + 1000, 3);
  // The storage turns to checking with the last byte, and that reply ends the upload.
  const done = { got: CHUNK + 1000, status: 'checking' };
  const cases = [
    [{}, {}, done, ['GET /status', 'PUT /upload 0', 'PUT /upload 8388608'], []],
    [{ got: CHUNK }, {}, done, ['GET /status', 'PUT /upload 8388608'], []],
    [{ complete: true }, {}, { got: 0, status: 'checking' }, ['GET /status'], []],
    [{ expireOnce: true }, { renew: true }, done, ['GET /status', 'PUT /upload 0', 'PUT /upload 8388608'], []],
    [{ fail: 413 }, {}, { error: '存储拒收（413）' }, ['GET /status', 'PUT /upload 0'], []],
    [{ transient: 2 }, {}, done, ['GET /status', 'PUT /upload 0', 'GET /status', 'PUT /upload 0', 'GET /status', 'PUT /upload 0', 'PUT /upload 8388608'], [800, 3200]],
  ];
  for (const [opts, how, outcome, requests, waits] of cases) {
    const r = await upload(opts, opts.got ? Buffer.concat([pattern(CHUNK, 0).subarray(0, CHUNK), bytes.subarray(CHUNK)]) : bytes, how);
    const label = JSON.stringify(opts);
    assert.deepEqual(r.outcome, outcome, label);
    assert.deepEqual(r.requests, requests, label);
    assert.deepEqual(r.waits, waits, label);
    if (outcome.status === 'checking' && !opts.complete) assert.equal(r.stored.got, CHUNK + 1000, label);
  }
  // The stored bytes are the sent bytes, chunk boundaries and all.
  const whole = await upload({}, bytes);
  assert.equal(whole.stored.sha256, sha(bytes));
});

function teachFiles() {
  const j = async (c, a) => (await host.invoke(c, a)).value;
  return {
    saveBegin: (root, folder) => j('teach_save_begin', { root, folder }),
    saveStat: (token, name) => j('teach_save_stat', { token, name }),
    saveWrite: async (token, name, offset, bytes) => (await host.invoke('teach_save_write', {}, { raw: Buffer.from(bytes), headers: { token: String(token), name, offset: String(offset) } })).value,
    saveFinish: (token, name) => j('teach_save_finish', { token, name }),
  };
}

test('a download streams into the lesson folder, is reused when there, and a short one keeps its part file', async () => {
  const size = 2 * CHUNK + 77;
  const { url } = await intake.control('files', { name: 'class.psd', size, seed: 5 });
  const folder = K.lessonFolder(new Date(2026, 9, 31, 9).getTime(), '人像', true);
  const dir = path.join(home.home, 'Documents', '晴岚画匣授课', '存档_2026-10-31_人像');
  const files = teachFiles();
  const seen = [];
  const first = await K.downloadFile(url, 'class.psd', size, folder, (got) => seen.push(got), { files, fetch });
  assert.equal(first.path, path.join(dir, 'class.psd'));
  assert.equal(first.cached, false);
  assert.deepEqual(seen, [CHUNK, 2 * CHUNK, size]);
  assert.equal(sha(readFileSync(first.path)), sha(pattern(size, 5)));

  const before = (await intake.control('requests')).length;
  const again = await K.downloadFile(url, 'class.psd', size, folder, null, { files, fetch });
  assert.equal(again.cached, true);
  assert.equal((await intake.control('requests')).length, before);

  const short = await intake.control('files', { name: 'short.jpg', size: 3000, short: 1000 });
  await assert.rejects(K.downloadFile(short.url, 'short.jpg', 3000, folder, null, { files, fetch }),
    { message: '下载不完整（2 KB / 3 KB），再点一次' });
  assert.ok(existsSync(path.join(dir, 'short.jpg.part')));
  assert.ok(!existsSync(path.join(dir, 'short.jpg')));
});

test('class sends: done, renewed, refused and cancelled, each cleaned up and reloaded', async () => {
  const bytes = pattern(CHUNK + 10, 1);
  const cases = [
    [{}, 'done', '', ['「a.psd」发给老师了']],
    [{ expireOnce: true }, 'done', '', ['「a.psd」发给老师了'], 2],
    [{ fail: 413 }, 'error', '存储拒收（413）', []],
    [{ cancel: true }, 'cancelled', '已取消', []],
  ];
  for (const [opts, state, error, notices, tickets = 1] of cases) {
    const uploads = [{ name: 'older.psd', state: 'done' }];
    const seen = { notices: [], cleaned: 0, reloaded: 0, paths: [] };
    let id;
    const teach = async (p, o) => {
      seen.paths.push(p + ' ' + JSON.stringify(o.body));
      if (p === 'class/submit') { const { cancel, ...rest } = opts; const up = await intake.control('uploads', { size: o.body.size, ...rest }); id = up.id; return { upload: up }; }
      if (p === 'class/retry') return { upload: await intake.control('renew', { id: o.body.fileId }) };
      throw new Error('unexpected ' + p);
    };
    const source = {
      name: 'a.psd', size: bytes.length,
      read: async (at, n) => { if (opts.cancel) uploads[0].state = 'cancelled'; return bytes.subarray(at, at + n); },
      cleanup: async () => { seen.cleaned += 1; },
    };
    const row = await K.sendToClass(source, { teach, uploads, notice: (t) => seen.notices.push(t), reload: async () => { seen.reloaded += 1; }, transfer: { sleep: async () => {} } });
    const label = JSON.stringify(opts);
    assert.equal(uploads[0], row, label);
    assert.equal(uploads.length, 2);
    assert.deepEqual([row.state, row.error], [state, error], label);
    assert.deepEqual(seen.notices, notices, label);
    assert.deepEqual([seen.cleaned, seen.reloaded], [1, 1], label);
    const stored = await intake.control('uploads/' + id);
    assert.equal(stored.tickets, tickets, label);
    if (state === 'done') assert.equal(stored.sha256, sha(bytes), label);
    if (opts.expireOnce) assert.deepEqual(seen.paths.slice(1), [`class/retry {"fileId":"${id}"}`], label);
  }
});
