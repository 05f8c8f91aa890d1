// The process-video tool's pure pieces on a jsdom page: the assistant's name lists, the drift
// between the read and the document now, the engine's in-between frames (request, refusals,
// cut-off replies), the output folder name, the key-layer walk with its restore, and the
// tool's memory.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages } from './lib/page.mjs';

afterEach(closeAllPages);
const SCRIPTS = ['media/psd-video-core.js', 'media/psd-video-beats.js', 'media/psd-video-render.js', 'media/psd-video-tool.js'];
const plain = (o) => JSON.parse(JSON.stringify(o));

function page(before, scripts = SCRIPTS) {
  const p = makePage({ scripts, before });
  return { ...p, V: p.window.K4PsdVideo };
}

test('assistant answers: a JSON array anywhere, else numbered or bulleted lines; one line for three steps is no list', () => {
  const { V } = page();
  const rows = [
    ['["换背景","加路人"]', 2, ['换背景', '加路人']],
    ['好的，名字如下：\n["a", null, "c"]\n希望有用', 3, ['a', '', 'c']],
    ['1. 换背景\n2、加路人', 2, ['换背景', '加路人']],
    ['  3) 提亮皮肤\n4：液化瘦脸\n5] 加烟雾', 3, ['提亮皮肤', '液化瘦脸', '加烟雾']],
    ['- “提亮皮肤”\n* 「液化瘦脸」\n• \'修手指\'，', 3, ['提亮皮肤', '液化瘦脸', "修手指'"]],
    // One mark comes off each end, no more.
    ['1. “提亮皮肤”，\n2. 修手指', 2, ['提亮皮肤”', '修手指']],
    ['我看不出来区别', 3, []],
    ['细节修饰', 1, ['细节修饰']],
    ['[not json\n1. 换背景\n2. 加路人', 2, ['[not json', '换背景', '加路人']],
    ['', 2, []],
  ];
  for (const [text, n, names] of rows) assert.deepEqual(plain(V.parseNames(text, n)), names, JSON.stringify(text));
});

test('drift: document id, canvas size, key layers added, removed or reordered; groups do not count', () => {
  const { V } = page();
  const read = { doc: { id: 7, name: 'a.psd', width: 4000, height: 6000 }, keyIds: [1, 2, 3] };
  const info = (o) => Object.assign({ hasDoc: true, id: 7, width: 4000, height: 6000 }, o);
  const layers = (ids) => ({ layers: ids.slice().reverse().map((id) => (typeof id === 'object' ? id : { id, kind: 'pixel' })) });
  const rows = [
    [info(), layers([1, 2, 3]), ''],
    [info(), layers([1, { id: 9, kind: 'group' }, 2, 3]), ''],
    [info({ id: 8 }), layers([1, 2, 3]), '文档编号 7 → 8'],
    [{ hasDoc: false }, layers([]), '文档编号 7 → 无；画布 4000x6000 → undefinedxundefined；顶层图层 3 → 0 个，少了 3 个'],
    [info({ height: 6001 }), layers([1, 2, 3]), '画布 4000x6000 → 4000x6001'],
    [info(), layers([1, 2, 3, 4]), '顶层图层 3 → 4 个，多了 1 个'],
    [info(), layers([1, 4, 5]), '顶层图层 3 → 3 个，多了 2 个，少了 2 个'],
    [info(), layers([2, 1, 3]), '顶层图层 3 → 3 个，顺序变了'],
  ];
  for (const [i, l, want] of rows) assert.equal(V.readDrift(read, i, l), want, JSON.stringify([i, l]));
});

test('the output folder: the document name without .psd / .psb and the local time', () => {
  const { V } = page();
  assert.equal(V.folderName('x.PSB', new Date(2026, 1, 3, 10, 5)), 'x_0203_1005');
  assert.equal(V.folderName('人像.psd', new Date(2026, 11, 24, 23, 59)), '人像_1224_2359');
  assert.equal(V.folderName('a.psd.psd', new Date(2026, 0, 1, 0, 0)), 'a.psd_0101_0000');
});

// The engine's binary answer: the JSON head, then records of an 8-byte head (index, length).
function engineReply(head, frames, cut = 0) {
  const h = new TextEncoder().encode(JSON.stringify(head));
  const parts = [Buffer.from([(h.length >>> 24) & 255, (h.length >>> 16) & 255, (h.length >>> 8) & 255, h.length & 255]), Buffer.from(h)];
  frames.forEach((f, i) => { const b = Buffer.alloc(8); b.writeUInt32BE(i, 0); b.writeUInt32BE(f.length, 4); parts.push(b, Buffer.from(f)); });
  const all = Buffer.concat(parts);
  return new Uint8Array(all.subarray(0, all.length - cut));
}
const PNG = [0x89, 0x50, 0x4e, 0x47, 1, 2, 3];

test('in-between frames: one request of both JPEGs, refusals in words, a cut-off last frame dropped', async () => {
  const calls = [];
  let answer = null;
  let routing = false;
  const { window, V } = page((w) => {
    // A canvas that encodes to fixed bytes and bitmaps that decode only PNG-signed frames.
    w.HTMLCanvasElement.prototype.getContext = () => ({ drawImage() {} });
    w.HTMLCanvasElement.prototype.toBlob = function (cb, type) { cb(new w.Blob([new Uint8Array(this.width === 10 ? [1, 2, 3] : [4, 5])], { type })); };
    w.createImageBitmap = async (blob) => {
      const b = new Uint8Array(await blob.arrayBuffer());
      if (b[0] !== 0x89) throw new Error('not an image');
      return { width: 8, height: 6, bytes: b.length, type: blob.type, close() {} };
    };
    w.fetch = async (url, init) => { calls.push({ url, init }); return answer(); };
    w.K4CloudTools = { routing: () => routing };
    w.K4_ENGINE_PORT = 41234;
  });
  const A = { width: 10, height: 6 }, B = { width: 12, height: 6 };
  const respond = (body, { status = 200, type = 'application/octet-stream' } = {}) => () => ({ ok: status >= 200 && status < 300, status, headers: { get: (k) => (k.toLowerCase() === 'content-type' ? type : null) }, arrayBuffer: async () => body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength) });

  answer = respond(engineReply({ ok: true, mime: 'image/png' }, [PNG, PNG.concat([9]), PNG]));
  const frames = await V.tweenFrames(A, B);
  assert.deepEqual(plain(frames.map((f) => f.bytes)), [7, 8, 7]);
  const [c] = calls;
  assert.equal(c.url, 'http://127.0.0.1:41234/tween?steps=12&bin=1');
  assert.equal(c.init.method, 'POST');
  assert.deepEqual(plain(c.init.headers), { 'Content-Type': 'application/octet-stream', 'X-Head-Len': '3' });
  assert.deepEqual(Array.from(c.init.body), [1, 2, 3, 4, 5]);
  assert.deepEqual(plain(c.init.__k4Job), { kind: 'tween', priority: 1, taskId: 'psd-video', shot: 0 });

  routing = true;
  answer = respond(engineReply({ ok: true, mime: 'image/png' }, [PNG, PNG], 3));
  assert.equal((await V.tweenFrames(A, B)).length, 1, 'the cut-off frame is dropped');
  assert.match(calls[1].url, /steps=12&fmt=jpg&bin=1$/);

  const refusals = [
    [respond(new Uint8Array(0), { status: 503 }), '引擎返回 503'],
    [respond(engineReply({ ok: true }, [PNG]), { type: 'application/x-ndjson' }), '引擎版本太旧（不认二进制回包）'],
    [respond(engineReply({ ok: false, error: '显存不够' }, [])), '显存不够'],
    [respond(engineReply({ ok: false }, [])), '引擎没算出来'],
    [respond(engineReply({ ok: true }, [])), '引擎没回帧'],
    [respond(engineReply({ ok: true }, [PNG], PNG.length + 2)), '引擎没回帧'],
    [respond(engineReply({ ok: true }, [PNG]).subarray(0, 6)), '引擎回包不完整'],
    [respond(engineReply({ ok: true }, [[1, 2, 3]])), '引擎回的帧解不开'],
  ];
  for (const [reply, text] of refusals) {
    answer = reply;
    await assert.rejects(V.tweenFrames(A, B), (e) => e.message === text, text);
  }
  assert.equal(window.K4PsdVideo.TWEEN_STEPS, 12);
});

test('the key-layer walk: each visit sees key layers 0..k; refusals are recorded, never stop it; every visibility is set back', async () => {
  const visible = new Map([[1, true], [2, true], [3, false], [4, true], [5, true]]);
  const log = [];
  const { window, V } = page();
  // Layer 3 is locked (cannot be shown), layer 5 cannot be hidden.
  V.configure({ bridge: async (action, p) => {
    log.push([action, p.layerId, p.visible]);
    if (p.layerId === 3 && p.visible) throw new Error('图层已锁定');
    if (p.layerId === 5 && !p.visible) throw new Error('图层已锁定');
    visible.set(p.layerId, p.visible);
    return {};
  } });
  const top = [{ id: 1, name: '原图' }, { id: 2, name: '曲线' }, { id: 3, name: '盖印', visible: false }, { id: 4, name: '组', kind: 'group' }, { id: 5, name: '盖印 2' }];
  const keys = top.filter((l) => l.kind !== 'group');
  const seen = [];
  const walk = await V.walkKeys(top, keys, keys.length - 1, async () => { seen.push([1, 2, 3, 4, 5].filter((id) => visible.get(id))); }, () => false);
  assert.deepEqual(seen, [[1, 5], [1, 2, 5], [1, 2, 5], [1, 2, 5]]);
  assert.deepEqual(plain(Array.from(walk.blocked)), [[3, '图层已锁定']]);
  assert.deepEqual(plain(Array.from(walk.stuck)), [[5, { name: '盖印 2', reason: '图层已锁定' }]]);
  assert.deepEqual([...visible], [[1, true], [2, true], [3, false], [4, true], [5, true]]);
  // Only what differed was asked for, and the restore asked once per changed layer.
  assert.deepEqual(log.filter((c) => c[2] === true).map((c) => c[1]), [2, 3, 4]);

  // A visit that fails still leaves every visibility as it began.
  log.length = 0;
  await assert.rejects(V.walkKeys(top, keys, 2, async (k) => { if (k === 1) throw new Error('没回图'); }, () => false), /没回图/);
  assert.deepEqual([...visible], [[1, true], [2, true], [3, false], [4, true], [5, true]]);
  // A stop before the first capture too.
  await assert.rejects(V.walkKeys(top, keys, 2, async () => {}, () => true), (e) => e.code === 'PSDVIDEO_CANCELLED');
  assert.deepEqual([...visible], [[1, true], [2, true], [3, false], [4, true], [5, true]]);
  assert.ok(window);
});

test('memory: settings read back normalised; unreadable memory is empty', () => {
  const { window, V } = page();
  const rows = [
    [{ ratios: ['16:9', 'x', '9:16'], bg: 'fill', target: 95, watermark: false }, { ratios: ['9:16', '16:9'], bg: 'fill', target: 90, watermark: false }],
    [{ ratios: [], bg: 'plaid', target: '40' }, { ratios: ['9:16'], bg: 'blur', target: 30, watermark: true }],
    [{ target: 10 }, { ratios: ['9:16'], bg: 'blur', target: 15, watermark: true }],
  ];
  for (const [stored, read] of rows) {
    window.localStorage.setItem(V.STORE_KEY, JSON.stringify({ settings: stored }));
    assert.deepEqual(plain(V.loadMemory().settings), read, JSON.stringify(stored));
  }
  window.localStorage.setItem(V.STORE_KEY, '{not json');
  assert.deepEqual(plain(V.loadMemory()), { settings: { ratios: ['9:16'], bg: 'blur', target: 30, watermark: true }, docs: {} });
  assert.equal(V.STORE_KEY, 'lumivander.psdVideo.v1');
});

// The export's course on a mounted panel, with the renderer, Photoshop and the files faked:
// what is saved, what each failure and a stop say.
function exportPage({ render, save, drift = [] } = {}) {
  const calls = { begin: [], writes: [], open: [], renders: [] };
  const p = page((w) => {
    w.createImageBitmap = async () => ({ width: 40, height: 60, close() {} });
    w.PsdVideoRender = {
      prepare: (src) => ({ src, keys: src.keys, steps: [{ a: 0, b: 1, mode: 'wipe', name: '调色', layerNames: ['曲线'] }], skipped: [] }),
      zoomRequestsFor: () => [], buildPlan: () => ({ steps: [] }), beatOf: () => null,
      async render(an, o) {
        calls.renders.push(o.preset);
        o.onProgress(0.5);
        if (render) await render(o, calls);
        if (o.shouldStop()) { const e = new Error('已取消'); e.code = 'PSDVIDEO_CANCELLED'; throw e; }
        return { mp4: new Uint8Array([1, 2]), cover: new w.Blob([new Uint8Array([3])]) };
      },
    };
  }, SCRIPTS.filter((f) => !f.endsWith('psd-video-render.js')));
  let lists = 0;
  const layers = [{ id: 2, name: '曲线', kind: 'curves' }, { id: 1, name: '原图', kind: 'pixel' }];
  p.V.configure({
    bridge: async (action) => {
      if (action === 'ps.doc.info') return { hasDoc: true, id: 5, name: 'x.PSB', width: 400, height: 600 };
      if (action === 'ps.layer.list') { const extra = drift[lists++] || 0; return { layers: Array.from({ length: extra }, (_, i) => ({ id: 100 + i, kind: 'pixel' })).concat(layers) }; }
      if (action === 'ps.regions.capture') return { imageBase64: 'AAAA' };
      return {};
    },
    save: save === null ? null : Object.assign({
      begin: async (folder) => { calls.begin.push(folder); return { ok: true, token: 3, dir: '/d/修图过程视频/' + folder }; },
      writeFile: async (token, name, bytes) => { calls.writes.push(name); return { ok: true }; },
      openFolder: async (token) => { calls.open.push(token); return { ok: true }; },
    }, save || {}),
  });
  const body = p.document.createElement('div');
  body.innerHTML = '<button data-twrun></button>' + p.V.panelHtml();
  p.document.body.appendChild(body);
  p.window.ERR = { reports: [], report(code, o) { this.reports.push([code, o.message]); } };
  const dispose = p.V.mount(body);
  const P = body._pvPanel;
  const status = () => body.querySelector('[data-pv-status]').textContent;
  const until = async (fn) => { for (let i = 0; i < 200 && !fn(); i++) await new Promise((r) => setTimeout(r, 5)); };
  return { ...p, body, P, calls, status, dispose, until,
    async read() { body._twRun(); await until(() => !P.busy && P.analysis); },
    async exportAll() { body.querySelector('[data-pv-act="export"]').click(); await until(() => P.busy); await until(() => !P.busy); },
    reports: () => p.window.ERR.reports };
}

test('export: one folder per run, two files per job, the folder opened; a stop in the second job keeps the first', async () => {
  const x = exportPage({ render: async (o) => { if (o.preset === '16:9') x.body.querySelector('[data-pv-act="stop"]').click(); } });
  await x.read();
  x.P.settings.ratios = ['9:16', '16:9'];
  await x.exportAll();
  assert.equal(x.calls.begin.length, 1);
  assert.match(x.calls.begin[0], /^x_\d{4}_\d{4}$/);
  assert.deepEqual(x.calls.writes, ['9x16-blur.mp4', '9x16-blur-cover.png']);
  assert.equal(x.status(), '已停下，前面做好的 1 条已经存了。图层显示已还原。');
  assert.deepEqual(x.reports(), [], 'a stop is never reported');

  x.P.settings.ratios = ['9:16', '4:5'];
  await x.exportAll();
  assert.deepEqual(x.calls.writes.slice(2), ['9x16-blur.mp4', '9x16-blur-cover.png', '4x5-blur.mp4', '4x5-blur-cover.png']);
  assert.equal(x.status(), '做好了 2 条视频（含封面），存在 /d/修图过程视频/' + x.calls.begin[1] + '，已帮你打开文件夹。');
  x.dispose();
});

test('export failures: refused writes and folders, a missing save, a folder not opened, a renderer failure after one saved', async () => {
  const rows = [
    [{ save: { writeFile: async (t, name) => (name.endsWith('.png') ? { ok: false, error: '磁盘满了' } : { ok: true }) } }, '没做完：9x16-blur-cover.png 没存上：磁盘满了', 'PSDVIDEO_SAVE_FAILED'],
    [{ save: { writeFile: async () => null } }, '没做完：9x16-blur.mp4 没存上：未知原因', 'PSDVIDEO_SAVE_FAILED'],
    [{ save: { begin: async () => ({ ok: false }) } }, '没做完：建不了保存文件夹', 'PSDVIDEO_SAVE_FAILED'],
    [{ save: null }, '没做完：这个版本的软件还不能存视频，更新软件后再试', 'PSDVIDEO_SAVE_FAILED'],
    [{ render: async (o) => { if (o.preset === '16:9') throw new Error('内存不够'); } }, '没做完：内存不够（前面做好的 1 条已经存了）', 'PSDVIDEO_RENDER_FAILED'],
  ];
  for (const [opts, text, code] of rows) {
    const x = exportPage(opts);
    if (opts.save === null) x.window.uiwin = undefined;
    await x.read();
    x.P.settings.ratios = ['9:16', '16:9'];
    await x.exportAll();
    assert.equal(x.status(), text);
    assert.deepEqual(x.reports().map((r) => r[0]), [code], text);
    x.dispose();
  }
  const y = exportPage({ save: { openFolder: async () => ({ ok: false, error: '没有文件管理器' }) } });
  await y.read();
  await y.exportAll();
  assert.match(y.status(), /^做好了 1 条视频（含封面），存在 \/d\/修图过程视频\/x_\d{4}_\d{4}。文件夹没自动打开（没有文件管理器），自己去这个位置找。$/);
  y.dispose();
});

test('export after the document changed: one re-read; a second change is refused with the numbers', async () => {
  const once = exportPage({ drift: [0, 1, 1, 1] });
  await once.read();
  await once.exportAll();
  assert.equal(once.calls.renders.length, 1, 'exported after the one re-read');
  assert.match(once.status(), /^做好了 1 条视频/);
  once.dispose();
  const always = exportPage({ drift: [0, 1, 2, 3] });
  await always.read();
  await always.exportAll();
  assert.equal(always.calls.renders.length, 0);
  assert.equal(always.status(), '没做完：刚重新读过，Photoshop 里的文档还是跟读到的对不上（顶层图层 4 → 5 个，多了 1 个）。读取和出片中间先别动 Photoshop；一直这样请把这句话原样反馈给我们');
  assert.deepEqual(always.reports().map((r) => r[0]), ['PSDVIDEO_READ_FAILED']);
  always.dispose();
});
