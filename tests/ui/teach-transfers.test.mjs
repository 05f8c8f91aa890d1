// The course card's transfers in jsdom: uploads against a scripted intake storage (a table of
// reply sequences → the requests made, the waits, the outcome), downloads into a recording
// stand-in for the back end's file commands, and the size, time and name texts.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, makePage, TEACH_SCRIPTS } from './lib/page.mjs';

afterEach(() => closeAllPages());

const CHUNK = 8388608;
const T = () => makePage({ scripts: TEACH_SCRIPTS }).window.K4Teach;
const ticket = (n = 1) => ({ ticket: 'tk' + n, uploadUrl: 'https://intake.example/u/' + n, statusUrl: 'https://intake.example/s/' + n });

// A storage that answers each request with the next scripted reply.
function storage(replies) {
  const calls = [];
  const fetch = async (url, init = {}) => {
    const r = replies.shift();
    calls.push(`${init.method} ${url.replace('https://intake.example', '')} ${init.headers && init.headers.Authorization}`);
    if (!r) throw new Error('unexpected request ' + url);
    if (r === 'net') throw new Error('socket hang up');
    const [status, body] = r;
    return { ok: status >= 200 && status < 300, status, json: async () => body };
  };
  return { fetch, calls, left: replies };
}

const UP = { got: 0, status: 'uploading' };
const put = (offset, n = 1) => `PUT /u/${n}?offset=${offset} Bearer tk${n}`;
const get = (n = 1) => `GET /s/${n} Bearer tk${n}`;
const five = (code) => Array(5).fill([code, {}]);

const CASES = [
  { name: 'a completed upload sends nothing', size: 3 * CHUNK, replies: [[200, { got: 3, status: 'checking' }]],
    calls: [get()], result: { got: 3, status: 'checking' } },
  { name: 'a fresh upload goes in 8 MiB chunks', size: 2 * CHUNK + 5,
    replies: [[200, UP], [200, { got: CHUNK, status: 'uploading' }], [200, { got: 2 * CHUNK, status: 'uploading' }], [200, { got: 2 * CHUNK + 5, status: 'uploading' }]],
    calls: [get(), put(0), put(CHUNK), put(2 * CHUNK)], result: { status: 'checking' }, progress: [CHUNK, 2 * CHUNK, 2 * CHUNK + 5] },
  { name: 'the status decides where it starts', size: 2 * CHUNK, replies: [[200, { got: CHUNK, status: 'uploading' }], [200, {}]],
    calls: [get(), put(CHUNK)], result: { status: 'checking' } },
  { name: 'a 409 resumes where the storage stands', size: 3 * CHUNK,
    replies: [[200, UP], [409, { got: 2 * CHUNK }], [200, { got: 3 * CHUNK, status: 'checking' }]],
    calls: [get(), put(0), put(2 * CHUNK)], result: { got: 3 * CHUNK, status: 'checking' } },
  { name: 'a 413 ends at once', size: CHUNK, replies: [[200, UP], [413, {}]], calls: [get(), put(0)], error: '传图失败（413）' },
  { name: 'a 507 ends with its text', size: CHUNK, replies: [[200, UP], [507, { error: '空间满了' }]], calls: [get(), put(0)], error: '空间满了' },
  { name: 'transient failures wait longer each time and resync', size: CHUNK,
    replies: [[200, UP], [500, {}], [200, UP], 'net', [500, {}], [503, {}], [200, UP], [502, {}], [200, UP], [200, { got: CHUNK }]],
    calls: [get(), put(0), get(), put(0), get(), put(0), get(), put(0), get(), put(0)], waits: [800, 3200, 7200, 12800], result: { status: 'checking' } },
  { name: 'a resync that finds the upload complete ends it', size: CHUNK,
    replies: [[200, UP], [500, {}], [200, { got: CHUNK, status: 'checking' }]], calls: [get(), put(0), get()], waits: [800], result: { got: CHUNK, status: 'checking' } },
  { name: 'the ninth failure in a row ends it', size: CHUNK,
    replies: [[200, UP], ...Array.from({ length: 8 }, () => [[500, {}], [500, {}]]).flat(), [500, { error: '存储出错' }]],
    calls: [get(), ...Array.from({ length: 8 }, () => [put(0), get()]).flat(), put(0)],
    waits: [800, 3200, 7200, 12800, 20000, 20000, 20000, 20000], error: '存储出错' },
  { name: 'a 401 renews the ticket and sends again', size: CHUNK, renew: true,
    replies: [[200, UP], [401, {}], [200, { got: CHUNK }]], calls: [get(), put(0), put(0, 2)], result: { status: 'checking' } },
  { name: 'a 401 on the first status renews and starts at 0', size: CHUNK, renew: true,
    replies: [[401, {}], [200, { got: CHUNK }]], calls: [get(), put(0, 2)], result: { status: 'checking' } },
  { name: 'a 410 status ends', size: CHUNK, replies: [[410, { error: '票过期了' }]], calls: [get()], error: '票过期了' },
  { name: 'cancelling ends before the next chunk', size: 2 * CHUNK, cancelAfter: 1,
    replies: [[200, UP], [200, { got: CHUNK }]], calls: [get(), put(0)], error: '已取消', code: 'CANCELLED' },
  { name: 'a plain http address never sees the ticket', size: CHUNK,
    upload: { ticket: 'tk1', uploadUrl: 'http://intake.example/u', statusUrl: 'https://intake.example/s' },
    replies: [], calls: [], error: '上传地址不安全（不是 https），没有发送' },
];

for (const c of CASES) {
  test('upload: ' + c.name, async () => {
    const K = T();
    const s = storage([...c.replies]);
    const waits = [];
    const progress = [];
    let puts = 0;
    const read = async (offset, length) => { puts += 1; return { offset, length }; };
    const renew = c.renew ? async () => ticket(2) : undefined;
    const cancelled = c.cancelAfter != null ? () => puts >= c.cancelAfter : undefined;
    const run = K.uploadChunks(c.upload || ticket(), c.size, read, (got) => progress.push(got), renew, cancelled,
      { fetch: s.fetch, sleep: async (ms) => { waits.push(ms); } });
    if (c.error) {
      await assert.rejects(run, (e) => e.message === c.error && (!c.code || e.code === c.code));
    } else {
      assert.deepEqual({ ...(await run) }, c.result);
    }
    assert.deepEqual(s.calls, c.calls);
    assert.deepEqual(waits, c.waits || []);
    assert.equal(s.left.length, 0);
    if (c.progress) assert.deepEqual(progress, c.progress);
  });
}

test('transfer addresses: https anywhere, plain http only on this machine', () => {
  const K = T();
  const table = [
    ['https://intake.example/u', true], ['http://127.0.0.1:9000/u', true], ['http://localhost/u', true], ['http://[::1]:80/u', true],
    ['http://intake.example/u', false], ['http://127.0.0.2/u', false], ['ftp://localhost/u', false], ['', false], ['/relative', false],
  ];
  for (const [url, ok] of table) assert.equal(K.isSafeTransferUrl(url), ok, url);
});

test('sizes, remaining time, the send name and lesson folders', () => {
  const K = T();
  for (const [n, text] of [[1536 * 1024, '1.5 MB'], [2 * 1073741824, '2.00 GB'], [1, '1 KB'], [0, '1 KB'], [1048575, '1024 KB'], [1073741823, '1024.0 MB']]) {
    assert.equal(K.mb(n), text, String(n));
  }
  for (const [size, got, ms, text] of [[100, 0, 5000, ''], [100, 50, 1999, ''], [100, 50, 2000, '还要不到 1 分钟'],
    [1000, 10, 2000, '还要约 3 分钟'], [1000, 10, 2400, '还要约 4 分钟']]) {
    assert.equal(K.remainingText(size, got, ms), text, `${size} ${got} ${ms}`);
  }
  for (const [info, name] of [[{ name: '人像.psd' }, '人像.psd'], [{ name: 'a.b.tiff' }, 'a.b.psd'], [{ name: '', title: '未标题-1' }, '未标题-1.psd'],
    [{}, '当前文件.psd'], [{ name: '.psd' }, '当前文件.psd'], [{ name: 'x'.repeat(70) + '.jpeg' }, 'x'.repeat(60) + '.psd'], [{ name: 'photo.jpegxl' }, 'photo.jpegxl.psd']]) {
    assert.equal(K.sendName(info), name, JSON.stringify(info));
  }
  const day = new Date(2026, 9, 31, 12).getTime();
  assert.equal(K.lessonFolder(day, '人像', false), '2026-10-31_人像');
  assert.equal(K.lessonFolder(day, '', true), '存档\\2026-10-31_课程');
  assert.match(K.lessonFolder(null, '人像', false), /^\d{4}-\d\d-\d\d_人像$/);
});

// The back end's file commands as the bridge resolves them, recording every call.
function files({ exists = null } = {}) {
  const calls = [];
  const writes = [];
  return {
    calls, writes,
    saveBegin: async (root, folder) => { calls.push(['begin', root, folder]); return { ok: true, token: 5, dir: '/d/' + folder }; },
    saveStat: async (token, name) => { calls.push(['stat', token, name]); return exists ? { ok: true, exists: true, size: exists, path: '/d/' + name } : { ok: true, exists: false, path: '/d/' + name }; },
    saveWrite: async (token, name, offset, bytes) => { calls.push(['write', offset, bytes.length]); writes.push(Uint8Array.from(bytes)); return { ok: true, got: offset + bytes.length }; },
    saveFinish: async (token, name) => { calls.push(['finish', name]); return { ok: true, path: '/d/' + name }; },
  };
}
function body(pieces) {
  let i = 0;
  return { ok: true, status: 200, body: { getReader: () => ({ read: async () => (i < pieces.length ? { done: false, value: pieces[i++] } : { done: true }) }) } };
}

test('download: full buffers only, the remainder last, then the finish', async () => {
  const K = T();
  const f = files();
  const buffer = new Uint8Array(4);
  const fetched = [];
  const r = await K.downloadFile('https://store.example/f', 'a.psd', 10, '课', null,
    { files: f, buffer, root: '/lessons', fetch: async (u) => { fetched.push(u); return body([Uint8Array.of(1, 2, 3), Uint8Array.of(4, 5, 6, 7, 8), Uint8Array.of(9, 10)]); } });
  assert.deepEqual({ ...r }, { path: '/d/a.psd', token: 5, cached: false });
  assert.deepEqual(f.calls, [['begin', '/lessons', '课'], ['stat', 5, 'a.psd'], ['write', 0, 4], ['write', 4, 4], ['write', 8, 2], ['finish', 'a.psd']]);
  assert.deepEqual(f.writes.map((w) => [...w]), [[1, 2, 3, 4], [5, 6, 7, 8], [9, 10]]);
  assert.deepEqual(fetched, ['https://store.example/f']);
});

test('download: a local file of the expected size is used without asking the storage', async () => {
  const K = T();
  const f = files({ exists: 10 });
  const r = await K.downloadFile('https://store.example/f', 'a.psd', 10, '课', null, { files: f, fetch: async () => { throw new Error('no request'); } });
  assert.deepEqual({ ...r }, { path: '/d/a.psd', token: 5, cached: true });
  assert.deepEqual(f.calls.map((c) => c[0]), ['begin', 'stat']);
});

test('download: a short body fails with both sizes and is never finished', async () => {
  const K = T();
  const f = files({ exists: 3 });
  await assert.rejects(K.downloadFile('https://store.example/f', 'a.psd', 2048, '课', null,
    { files: f, fetch: async () => body([new Uint8Array(1024)]) }), { message: '下载不完整（1 KB / 2 KB），再点一次' });
  assert.deepEqual(f.calls.map((c) => c[0]), ['begin', 'stat', 'write']);
  await assert.rejects(K.downloadFile('https://store.example/f', 'a.psd', 0, '课', null,
    { files: files(), fetch: async () => ({ ok: false, status: 404, json: async () => ({}) }) }), { message: '下载失败（404）' });
  await assert.rejects(K.downloadFile('u', 'a.psd', 0, '课', null, { files: null }), { message: '这个版本还不能下载到本地' });
});

// The back end's send commands and the link as the card host gives them, recording every call.
function sendSide({ info = { hasDoc: true, name: '人像修图.psd' }, begin = { ok: true, token: 7, path: '/send/s7/ps-7.psd' }, exportFails = null, stat = { ok: true, size: 4096, path: '/send/s7/ps-7.psd' } } = {}) {
  const calls = [];
  const host = {
    bridge: async (action, params, ms) => {
      calls.push([action, params, ms]);
      if (action === 'ps.doc.info') return info;
      if (action === 'ps.doc.export' && exportFails) throw new Error(exportFails);
      return {};
    },
  };
  const files = {
    sendBegin: async (ext) => { calls.push(['begin', ext]); return begin; },
    sendStat: async (t) => { calls.push(['stat', t]); return stat; },
    sendRead: async (t, o, n) => { calls.push(['read', t, o, n]); return new Uint8Array(n); },
    sendClean: async (t) => { calls.push(['clean', t]); return { ok: true }; },
  };
  return { host, files, calls: () => JSON.parse(JSON.stringify(calls.map((c) => c.filter((x) => x !== undefined)))) };
}

test('current document: the copy is made, checked and cleaned on every failure', async () => {
  const K = T();
  const info = ['ps.doc.info', {}];
  const exp = ['ps.doc.export', { path: '/send/s7/ps-7.psd' }, 600000];
  const cases = [
    [{ info: { hasDoc: false } }, 'Photoshop 里没有打开的文件', [info]],
    [{ begin: { ok: false, error: '建临时文件夹失败：磁盘满' } }, '建临时文件夹失败：磁盘满', [info, ['begin', 'psd']]],
    [{ begin: null }, '建临时文件失败', [info, ['begin', 'psd']]],
    [{ exportFails: 'PS 正忙' }, 'PS 正忙', [info, ['begin', 'psd'], exp, ['clean', 7]]],
    [{ stat: { ok: false, error: 'PS 还没把文档存出来（或者存失败了）' } }, 'PS 还没把文档存出来（或者存失败了）', [info, ['begin', 'psd'], exp, ['stat', 7], ['clean', 7]]],
    [{ stat: { ok: true, size: 1073741825 } }, '这个文件存成 PSD 有 1.00 GB，超过 1GB 了。先合并一些图层，或者导出 TIFF 再「选文件」', [info, ['begin', 'psd'], exp, ['stat', 7], ['clean', 7]]],
  ];
  for (const [opts, error, calls] of cases) {
    const s = sendSide(opts);
    await assert.rejects(K.currentDocSource(s.host, s.files), { message: error }, error);
    assert.deepEqual(s.calls(), calls, error);
  }
  const s = sendSide({ stat: { ok: true, size: 1073741824 } });
  const src = await K.currentDocSource(s.host, s.files);
  assert.deepEqual([src.name, src.size], ['人像修图.psd', 1073741824]);
  await src.read(8388608, 100);
  await src.cleanup();
  assert.deepEqual(s.calls().slice(-2), [['read', 7, 8388608, 100], ['clean', 7]]);
  await assert.rejects(K.currentDocSource({}, s.files), { message: '这个版本还不能直接发 PS 文件，用「选文件」' });
});

// Lesson folders on a stand-in for the back end's file commands: `disk` maps folder/name to a size.
function disk(initial = {}) {
  const sizes = { ...initial };
  const calls = [];
  let tokens = 0;
  const dirs = {};
  return {
    sizes, calls,
    saveBegin: async (root, folder) => { const t = ++tokens; dirs[t] = folder; calls.push(['begin', folder]); return { ok: true, token: t, dir: '/r/' + folder }; },
    saveStat: async (t, name) => { const k = dirs[t] + '/' + name; return k in sizes ? { ok: true, exists: true, size: sizes[k], path: '/r/' + k } : { ok: true, exists: false, path: '/r/' + k }; },
    saveWrite: async (t, name, offset, bytes) => { const k = dirs[t] + '/' + name + '.part'; sizes[k] = offset + bytes.length; return { ok: true, got: sizes[k] }; },
    saveFinish: async (t, name) => { const k = dirs[t] + '/' + name; sizes[k] = sizes[k + '.part']; delete sizes[k + '.part']; calls.push(['finish', k]); return { ok: true, path: '/r/' + k }; },
  };
}
const day = () => new Date(2026, 9, 31, 10).getTime();
const storeFetch = (fetched) => async (u) => { fetched.push(u); return body([new Uint8Array(Number(u.split('=')[1]))]); };

test('archive sync fetches only absent files and never replaces a local one', async () => {
  const K = T();
  const folder = '存档\\2026-10-31_人像';
  const items = [
    { name: 'a.psd', size: 10, download: 'https://s/a?n=10', createdAt: day(), courseName: '人像' },
    { name: 'b.psd', size: 20, download: 'https://s/b?n=20', createdAt: day(), courseName: '人像' },
    { name: 'c.psd', size: 30, download: 'https://s/c?n=30', downloadName: 'c-1.psd', createdAt: day(), courseName: '人像' },
    { name: 'd.psd', size: 5, createdAt: day(), courseName: '人像' },
  ];
  const f = disk({ [folder + '/a.psd']: 10, [folder + '/b.psd']: 999 });
  const fetched = [];
  const archive = { running: false };
  const asked = [];
  const ran = await K.syncArchive({ archive, files: f, role: () => 'teacher', teach: async (p) => { asked.push(p); return { items }; }, transfer: { fetch: storeFetch(fetched) } });
  assert.equal(ran, true);
  assert.deepEqual(asked, ['class/teacher/files?filter=archived']);
  assert.deepEqual(fetched, ['https://s/c?n=30']);
  assert.equal(f.sizes[folder + '/b.psd'], 999);
  assert.equal(f.sizes[folder + '/c-1.psd'], 30);
  // One was missing and is fetched: none is left to fetch.
  assert.deepEqual([archive.total, archive.missing, archive.done, archive.error, archive.running], [1, 0, 1, '', false]);
  assert.ok(archive.at > 0);
  assert.equal(await K.syncArchive({ archive: { running: true }, files: f, role: () => 'teacher', teach: async () => { throw new Error('no'); } }), false);
  assert.equal(await K.syncArchive({ archive: { running: false }, files: f, role: () => 'student', teach: async () => { throw new Error('no'); } }), false);
  const failing = { running: false };
  await K.syncArchive({ archive: failing, files: disk(), role: () => 'teacher', teach: async () => ({ items }), transfer: { fetch: async () => ({ ok: false, status: 503, json: async () => ({}) }) } });
  assert.deepEqual([failing.error, failing.running], ['下载失败（503）', false]);
});

test('opening a class file downloads it unless the same size is there, then opens it in Photoshop', async () => {
  const K = T();
  const file = { name: 'a.psd', size: 10, download: 'https://s/a?n=10', createdAt: day(), courseName: '人像', archived: false };
  const f = disk({ '2026-10-31_人像/a.psd': 4 });
  const fetched = [];
  const opened = [];
  const notices = [];
  const ctx = (track) => ({ files: f, track, bridge: async (a, p, ms) => { opened.push([a, p.path, ms]); }, notice: (t) => notices.push(t), transfer: { fetch: storeFetch(fetched) } });
  const t1 = {};
  await K.openClassFile(file, ctx(t1));
  assert.deepEqual(fetched, ['https://s/a?n=10']);
  assert.equal(t1.state, 'done');
  await K.openClassFile(file, ctx({}));
  assert.equal(fetched.length, 1);
  assert.deepEqual(opened, [['ps.doc.open', '/r/2026-10-31_人像/a.psd', 300000], ['ps.doc.open', '/r/2026-10-31_人像/a.psd', 300000]]);
  assert.deepEqual(notices, ['已在 Photoshop 打开', '已在 Photoshop 打开（本地已经有了，没重下）']);
  const warned = [];
  assert.equal(await K.openClassFile({ name: 'x.psd' }, { status: (t, k) => warned.push([t, k]) }), null);
  assert.deepEqual(warned, [['这个文件还没检查完（或者已经删了），等一下再点', 'warn']]);
  const t3 = {};
  await K.openClassFile({ ...file, name: 'z.psd', archived: true }, { ...ctx(t3), bridge: async () => { throw new Error('PS 插件没连上'); } });
  assert.deepEqual([t3.state, t3.error], ['error', 'PS 插件没连上']);
  assert.ok('存档\\2026-10-31_人像/z.psd' in f.sizes);
});

test('attachment boxes: size limits, the upload path by role, the states and the list', async () => {
  const K = T();
  const MiB = 1048576;
  const src = (name, size, cleaned) => ({ name, size, read: async (o, n) => new Uint8Array(0), cleanup: async () => { cleaned.push(name); } });
  const posted = [];
  const ok = (fileId) => async (p, o) => { posted.push([p, o.body.name]); return { upload: { ...ticket(), fileId } }; };
  const store = () => storage([[200, { got: 0, status: 'uploading' }], [200, { got: 1, status: 'checking' }]]).fetch;
  const cases = [
    ['a.jpg', 20 * MiB + 1, {}, false, '「a.jpg」超过 20MB 了。大图请存成 PSD / TIFF 当工程文件发'],
    ['a.PNG', 5 * MiB + 1, { imageMaxMb: 5 }, false, '「a.PNG」超过 5MB 了。大图请存成 PSD / TIFF 当工程文件发'],
    ['a.psd', 1073741825, {}, false, '「a.psd」超过 1GB 了'],
    ['a.psd', 30 * MiB, {}, false, ''],
    ['b.jpg', 1, {}, true, ''],
  ];
  for (const [name, size, opts, teacher, refusal] of cases) {
    const box = K.attachmentBox({ role: 'ref', teacher });
    const cleaned = [];
    const warned = [];
    const item = await box.add(src(name, size, cleaned), { ...opts, teach: ok('f-' + name), status: (t, k) => warned.push([t, k]), transfer: { fetch: store(), sleep: async () => {} } });
    assert.deepEqual(cleaned, [name], name);
    if (refusal) {
      assert.equal(item, null);
      assert.deepEqual(warned, [[refusal, 'warn']]);
      assert.equal(box.items.length, 0);
    } else {
      assert.deepEqual([item.state, item.fileId, item.isProject], ['done', 'f-' + name, !/\.(jpg|png)$/i.test(name)]);
      assert.deepEqual(JSON.parse(JSON.stringify(box.list())), [{ id: 'f-' + name, role: 'ref' }]);
      assert.deepEqual(posted.at(-1), [teacher ? 'teacher/upload' : 'questions/upload', name]);
    }
  }
  const box = K.attachmentBox({ role: 'ref' });
  const failed = await box.add(src('c.jpg', 1, []), { teach: ok('f'), transfer: { fetch: storage([[200, UP], [413, {}]]).fetch } });
  assert.deepEqual([failed.state, failed.error, box.done(), box.busy()], ['err', '传图失败（413）', 0, false]);
  box.clear();
  assert.equal(box.items.length, 0);
});

test('the download location takes a full path or nothing', () => {
  const K = T();
  const refused = { ok: false, value: null, message: '要填完整路径，比如 D:\\授课（没改，还是原来的位置）', kind: 'err' };
  const table = [
    ['  /home/me/课  ', { ok: true, value: '/home/me/课', message: '下载位置改好了（之后下载的放这里）', kind: 'ok' }],
    ['', { ok: true, value: '', message: '下载位置改回默认（文档\\晴岚画匣授课）', kind: 'ok' }],
    ['   ', { ok: true, value: '', message: '下载位置改回默认（文档\\晴岚画匣授课）', kind: 'ok' }],
    ['授课', refused], ['D:课', refused], ['./课', refused], ['~/课', refused],
  ];
  for (const [input, want] of table) assert.deepEqual({ ...K.checkDownloadRoot(input) }, want, input);
});

test('selection and clipboard sources: names by type and time, and their refusals', async () => {
  const K = T();
  const at = new Date(2026, 9, 31, 9, 5, 7);
  const png = Buffer.from('png-bytes').toString('base64');
  const sel = await K.selectionSource({ captureSelection: async () => ({ imageBase64: png, mime: 'image/png' }) }, at);
  assert.deepEqual([sel.name, sel.size], ['PS选区-090507.png', 9]);
  assert.equal(Buffer.from(await sel.read(4, 5)).toString(), 'bytes');
  assert.equal((await K.selectionSource({ captureSelection: async () => ({ imageBase64: png, mime: 'image/jpeg' }) }, at)).name, 'PS选区-090507.jpg');
  await assert.rejects(K.selectionSource({ captureSelection: async () => ({ imageBase64: '' }) }, at), { message: '没抓到图' });
  await assert.rejects(K.selectionSource({}, at), { message: '这个版本还不能抓 PS 选区' });
  const rejected = Object.assign(new Error('Photoshop 没响应'), { code: 'TEACH_CAPTURE_FAILED' });
  await assert.rejects(K.selectionSource({ captureSelection: async () => { throw rejected; } }, at), { code: 'TEACH_CAPTURE_FAILED' });

  const item = (types, bytes) => ({ types, getType: async () => ({ arrayBuffer: async () => Uint8Array.from(bytes).buffer }) });
  const clip = await K.clipboardSource({ read: async () => [item(['text/plain'], [1]), item(['image/jpeg'], [1, 2, 3])] }, at);
  assert.deepEqual([clip.name, clip.size], ['截图-090507.jpg', 3]);
  assert.equal((await K.clipboardSource({ read: async () => [item(['image/webp'], [1])] }, at)).name, '截图-090507.png');
  await assert.rejects(K.clipboardSource({ read: async () => [item(['text/plain'], [1])] }, at), { message: '剪贴板里没有图。先按 Win+Shift+S 截一张，再点「粘贴截图」' });
  await assert.rejects(K.clipboardSource({}, at), { message: '先截好图，再在这里按 Ctrl+V' });
});
