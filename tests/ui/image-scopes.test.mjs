// Image scopes on jsdom: the counting's limits and values, the painting's geometry on a
// recording 2-D context, the one-request gate of the Photoshop reads on a fake clock, and the
// tool strip's live panel polling on the same clock. Decoding and the worker need a real
// browser; the Chromium tests cover them.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages } from './lib/page.mjs';

afterEach(closeAllPages);

function fakeClock(target) {
  let now = 0, seq = 0;
  const timers = new Map();
  target.setTimeout = (fn, ms) => { const id = ++seq; timers.set(id, { at: now + Math.max(0, Number(ms) || 0), fn }); return id; };
  target.clearTimeout = (id) => { timers.delete(id); };
  return {
    now: () => now,
    pending: () => timers.size,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
        if (!next) break;
        timers.delete(next[0]);
        now = next[1].at;
        next[1].fn();
      }
      now = end;
    },
  };
}
const flush = async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); };
const scopesPage = (before) => makePage({ before, scripts: ['color/tool-workbench.js', 'color/image-scopes.js', 'color/panel-image-scopes.js'] });
function rgba(w, h, fill) {
  const d = new Uint8ClampedArray(w * h * 4);
  for (let i = 0; i < w * h; i++) d.set(fill(i % w, Math.floor(i / w)), i * 4);
  return d;
}
const sum = (a) => a.reduce((s, v) => s + v, 0);

test('analyze: limits, transparent pixels skipped, white at luma 255 and the vectorscope centre', () => {
  const S = scopesPage().window.K4ImageScopes;
  for (const [w, h, data] of [[2048, 2049, null], [0, 5, new Uint8ClampedArray(0)], [2.5, 2, new Uint8ClampedArray(20)], [3, 3, new Uint8ClampedArray(35)]]) {
    assert.throws(() => S.analyze(w, h, data || new Uint8ClampedArray(w * h * 4)), { message: '示波器图像尺寸或像素数据无效' }, `${w}×${h}`);
  }
  assert.equal(S.analyze(2048, 2048, new Uint8ClampedArray(2048 * 2048 * 4)).count, 0, '2048² is the largest allowed');

  const clear = S.analyze(7, 5, rgba(7, 5, () => [255, 40, 9, 0]));
  assert.equal(clear.count, 0);
  for (const grid of [...clear.histogram, clear.luma, ...clear.rgb, clear.vectors]) assert.equal(sum(grid), 0);

  const white = S.analyze(3, 2, rgba(3, 2, () => [255, 255, 255, 255]));
  assert.equal(white.count, 6);
  assert.equal(white.histogram[3][255], 6);
  assert.equal(white.vectors[(255 - 128) * 256 + 128], 6, 'Cb 128, Cr 128');
  assert.deepEqual([0, 85, 170].map((c) => white.luma[0 * 256 + c]), [2, 2, 2], 'row 0 holds 255; columns spread over 256');

  const red = S.analyze(1, 1, rgba(1, 1, () => [255, 0, 0, 128]));
  assert.equal(red.histogram[3][54], 1, 'Rec. 709: round(0.2126·255)');
  assert.equal(red.rgb[0][0], 1, 'the parade counts R at row 255 − R');
  assert.equal(red.rgb[1][255 * 256], 1);
});

// A 2-D context that records what is drawn.
function recorder(width, height) {
  const calls = [];
  const ctx = { fillStyle: '', strokeStyle: '', globalAlpha: 1, lineWidth: 1 };
  for (const m of ['fillRect', 'arc', 'moveTo', 'lineTo', 'beginPath', 'stroke', 'strokeRect', 'fill', 'clearRect']) {
    ctx[m] = (...a) => calls.push({ m, a, fill: ctx.fillStyle, stroke: ctx.strokeStyle, alpha: ctx.globalAlpha });
  }
  return { canvas: { width, height, getContext: () => ctx }, calls };
}

test('paint: broadcast puts luma 16 on the bottom edge and 235 on the top, drops what lies outside; the vectorscope ring is drawn without a result', () => {
  const S = scopesPage().window.K4ImageScopes;
  const greys = [16, 235, 10, 128];
  const r = S.analyze(4, 1, rgba(4, 1, (x) => [greys[x], greys[x], greys[x], 255]));
  const cells = (range) => {
    const { canvas, calls } = recorder(256, 256);
    S.paint(canvas, 'luma', r, { range });
    return calls.filter((c) => c.m === 'fillRect' && c.fill === '#d7e8dd').map((c) => [c.a[0], c.a[1]]);
  };
  assert.deepEqual(cells('broadcast').sort((a, b) => a[0] - b[0]), [[0, 255], [64, 0], [192, (235 - 128) / 219 * 255]], 'luma 10 lies below the range and is not drawn');
  assert.deepEqual(cells('full').map((c) => c[1]).sort((a, b) => a - b), [20, 127, 239, 245], 'full range: row 255 − v');

  const { canvas, calls } = recorder(400, 200);
  S.paint(canvas, 'vector', null, {});
  assert.deepEqual(calls[0], { m: 'fillRect', a: [0, 0, 400, 200], fill: '#10131a', stroke: '', alpha: 1 });
  const arc = calls.find((c) => c.m === 'arc');
  assert.deepEqual(arc.a.slice(0, 3), [200, 100, 84], 'a true circle in the centred square');
  assert.equal(arc.stroke, '#8a94a8');
  assert.deepEqual(calls.filter((c) => c.m === 'moveTo' || c.m === 'lineTo').map((c) => c.a), [[116, 100], [284, 100], [200, 16], [200, 184]]);
  assert.equal(calls.filter((c) => c.m === 'fillRect').length, 1, 'no density without a result');

  const skin = recorder(256, 256);
  S.paint(skin.canvas, 'vector', S.analyze(1, 1, rgba(1, 1, () => [200, 150, 120, 255])), { skin: true, gain: 2 });
  const line = skin.calls.filter((c) => c.stroke === '#c4a57e' && c.m === 'lineTo')[0].a;
  assert.ok(Math.abs(line[0] - (128 - 0.42 * 256 * 0.5)) < 1e-9 && Math.abs(line[1] - (128 - 0.42 * 256 * Math.sin(Math.PI / 3))) < 1e-9, 'the skin line rises at 60° to the ring');
});

test('the gate: one read at a time; a time-out fails the caller but keeps the gate shut until the answer or 60 s; offline, refusals and link failures carry their texts', async () => {
  const S = scopesPage().window.K4ImageScopes;
  const timers = {};
  const clock = fakeClock(timers);
  const queued = [];
  let connected = true;
  let reply = { ok: true, requestId: 'r' };
  const host = S.linkHost({ queue: (action, params, meta) => { queued.push({ action, params, meta }); return Promise.resolve(reply); }, connected: () => connected, setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout });
  const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ code: e.code, message: e.message }));

  connected = false;
  assert.deepEqual(await outcome(host.docInfo()), { code: 'IMAGE_SCOPES_OFFLINE', message: '联动插件没连上：在 PS 里重载插件，连上后自动继续' });
  assert.equal(queued.length, 0, 'no read is queued for a reconnect to replay');
  connected = true;

  const first = outcome(host.docInfo());
  await flush();
  assert.deepEqual(queued.map((q) => [q.action, q.meta.quiet]), [['ps.doc.info', true]]);
  assert.deepEqual(await outcome(host.docInfo()), { code: 'IMAGE_SCOPES_BUSY', message: '上一次读取还没回来，稍后自动重试' });
  clock.advance(8000);
  assert.deepEqual(await first, { code: 'IMAGE_SCOPES_TIMEOUT', message: 'Photoshop 没有及时回应（可能开着对话框或正忙），好了会自动继续' });
  clock.advance(30000);
  assert.equal((await outcome(host.docInfo())).code, 'IMAGE_SCOPES_BUSY', 'the timed-out read still holds the gate');
  queued[0].meta.after({ hasDoc: true });
  const doc = { hasDoc: true, id: 7, name: 'a.psd', width: 300, height: 200 };
  const second = outcome(host.docInfo());
  await flush();
  queued[1].meta.after(doc);
  assert.deepEqual(await second, { ok: doc }, 'the late answer opened the gate');

  const stuck = outcome(host.docInfo());
  await flush();
  clock.advance(59999);
  assert.equal((await outcome(host.docInfo())).code, 'IMAGE_SCOPES_BUSY');
  clock.advance(1);
  await stuck;
  const third = outcome(host.capture(512, doc));
  await flush();
  const cap = queued.at(-1);
  assert.deepEqual([cap.action, JSON.parse(JSON.stringify(cap.params))], ['ps.regions.capture', { docId: 7, expected: { id: 7, name: 'a.psd', width: 300, height: 200 }, selection: { left: 0, top: 0, right: 300, bottom: 200, width: 300, height: 200 }, maxEdge: 512 }]);
  cap.meta.afterError({ success: false, error: { code: 'PS_BUSY', message: 'Photoshop 正忙' } });
  assert.deepEqual(await third, { code: 'PS_BUSY', message: 'Photoshop 正忙' });
  const fourth = outcome(host.capture(512, doc));
  await flush();
  queued.at(-1).meta.afterError({ success: false, error: {} });
  assert.deepEqual(await fourth, { code: 'IMAGE_SCOPES_FAILED', message: '执行失败' });
  clock.advance(20000);

  assert.deepEqual(await outcome(host.capture(512, { hasDoc: false })), { code: 'NO_DOCUMENT', message: 'Photoshop 里没有打开的文档' });
  for (const [r, text] of [[{ ok: false }, '入队失败'], [{ ok: false, error: '队列已满' }, '队列已满']]) {
    reply = r;
    assert.equal((await outcome(host.docInfo())).message, text);
  }
});

test('capture forms: the encoded image and the raw pixels of a newer plug-in both come back as one image; pixels that do not make it are refused', async () => {
  const S = scopesPage().window.K4ImageScopes;
  let answer = null;
  const host = S.linkHost({ queue: (action, params, meta) => { Promise.resolve().then(() => meta.after(answer)); return Promise.resolve({ ok: true, requestId: 'r' }); }, connected: () => true });
  const doc = { hasDoc: true, id: 7, docName: 'a.psd', width: 4, height: 2 };
  const b64 = (bytes) => Buffer.from(bytes).toString('base64');
  const outcome = (p) => p.then((v) => v, (e) => e.code + ' ' + e.message);

  answer = { docName: 'a.psd', mime: 'image/png', imageBase64: 'data:image/png;base64,' + b64([137, 80, 78, 71]) };
  const png = await outcome(host.capture(256, doc));
  assert.deepEqual([png.name, png.blob.type, png.blob.size], ['a.psd', 'image/png', 4], 'the name from the record the plug-in gave, a data URL read as its bytes');

  // RGB, grey and grey + alpha become RGBA; RGBA is taken as it is.
  for (const [components, px, rgba] of [
    [3, [10, 20, 30, 40, 50, 60], [10, 20, 30, 255, 40, 50, 60, 255]],
    [4, [1, 2, 3, 0, 4, 5, 6, 7], [1, 2, 3, 0, 4, 5, 6, 7]],
    [1, [9, 200], [9, 9, 9, 255, 200, 200, 200, 255]],
    [2, [9, 0, 200, 128], [9, 9, 9, 0, 200, 200, 200, 128]],
  ]) {
    answer = { docName: 'a.psd', pixels: { width: 2, height: 1, components, base64: b64(px) } };
    const got = await outcome(host.capture(256, doc));
    assert.deepEqual([got.name, got.image.width, got.image.height, Array.from(got.image.data)], ['a.psd', 2, 1, rgba], components + ' components');
    assert.equal(S.analyze(got.image.width, got.image.height, got.image.data).width, 2);
  }
  for (const bad of [
    { pixels: { width: 2, height: 1, components: 3, base64: b64([1, 2, 3]) } },
    { pixels: { width: 2, height: 1, components: 5, base64: b64(new Array(10).fill(0)) } },
    { pixels: { width: 0, height: 1, components: 3, base64: b64([1, 2, 3]) } },
    { pixels: { width: 2, height: 1, components: 3, base64: '%%%' } },
    { imageBase64: '' },
    {},
  ]) {
    answer = bad;
    assert.equal(await outcome(host.capture(256, doc)), 'IMAGE_SCOPES_FAILED 示波器读不出 Photoshop 传回的图像', JSON.stringify(bad));
  }
});

// The live panel against a stand-in of the module's reads: probe answers the document record
// the test sets, sample counts its calls.
function livePanel({ probe, doc } = {}) {
  let clock;
  const p = scopesPage((w) => {
    clock = fakeClock(w);
    // A start on a 15 s boundary, so the re-read windows begin with the first read.
    w.Date.now = () => 1_700_000_010_000 + clock.now();
    w.ERR = { report: (code, o) => { reports.push([code, o.message]); return {}; } };
  });
  const reports = [];
  const w = p.window;
  const real = w.K4ImageScopes;
  const calls = { probe: 0, sample: 0, sampleTimes: [] };
  let docRec = doc || { hasDoc: true, id: 3, name: '人像.psd', width: 800, height: 600, historyStateId: 11 };
  w.K4ImageScopes = {
    hasDocument: real.hasDocument,
    paint: () => true,
    probe: probe || (async () => { calls.probe++; if (docRec instanceof Error) throw docRec; return docRec; }),
    sample: async (o) => { calls.sample++; calls.sampleTimes.push(clock.now()); return { name: o.doc.name, result: {} }; },
  };
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  w.K4ToolWorkbench.renderInto('image-scopes', box, null);
  const q = (s) => box.querySelector(s);
  return {
    w, box, calls, reports, clock, q,
    setDoc: (d) => { docRec = d; },
    tag: () => q('.k4tw-tag').textContent,
    status: () => q('[data-twscopestatus]').textContent,
    async step(ms) { clock.advance(ms); await flush(); },
  };
}

test('live panel: reads once per new history state, tags the document, pauses and resumes', async () => {
  const h = livePanel();
  await h.step(0);
  assert.equal(h.calls.sample, 1);
  assert.equal(h.tag(), '实时 · 人像.psd · 800 × 600');
  assert.match(h.status(), /^实时读取中：每 1 秒看一次 PS，画面变了就刷新（只读）。上次更新 \d\d:\d\d:\d\d。$/);
  for (let i = 0; i < 3; i++) await h.step(1000);
  assert.deepEqual([h.calls.probe, h.calls.sample], [4, 1], 'an unchanged picture is not read again');
  h.setDoc({ hasDoc: true, id: 3, name: '人像.psd', width: 800, height: 600, historyStateId: 12 });
  await h.step(1000);
  assert.equal(h.calls.sample, 2);

  h.q('[data-twrun]').click();
  await h.step(0);
  assert.deepEqual([h.q('[data-twrun]').textContent, h.tag(), h.status()], ['继续实时', '已暂停', '已暂停实时读取。点「继续实时」恢复。']);
  const probes = h.calls.probe;
  for (let i = 0; i < 5; i++) await h.step(1000);
  assert.equal(h.calls.probe, probes, 'no probe while paused');
  h.q('[data-twaux="scopes-snap"]').click();
  await h.step(0);
  assert.deepEqual([h.calls.probe, h.calls.sample, h.status()], [probes + 1, 3, '已抓取一次（实时仍处于暂停）。']);
  await h.step(5000);
  assert.equal(h.calls.probe, probes + 1, 'a snap does not restart the chain');
  h.q('[data-twrun]').click();
  await h.step(0);
  assert.deepEqual([h.q('[data-twrun]').textContent, h.calls.probe, h.calls.sample], ['暂停实时', probes + 2, 4], 'resuming forgets the picture and checks at once');

  // A document the plug-in names only as docName, and one it does not name: no empty part.
  h.setDoc({ hasDoc: true, id: 4, docName: '别名.psd', width: 640, height: 480, historyStateId: 1 });
  await h.step(1000);
  assert.equal(h.tag(), '实时 · 别名.psd · 640 × 480');
  h.setDoc({ hasDoc: true, id: 5, width: 640, height: 480, historyStateId: 1 });
  await h.step(1000);
  assert.equal(h.tag(), '实时 · 640 × 480');

  h.setDoc({ hasDoc: false });
  await h.step(1000);
  assert.deepEqual([h.tag(), h.status()], ['等待文档', 'Photoshop 里还没有打开的文档 —— 打开后自动开始。']);
  h.w.K4ToolWorkbench.renderInto('batch-queue', h.box, null);
  const after = h.calls.probe;
  await h.step(10000);
  assert.equal(h.calls.probe, after, 'closing the panel stops the chain');
});

test('live panel: without a history state id the picture is read again at most every max(3 s, interval)', async () => {
  for (const [chip, gap] of [[null, 3000], ['5000', 5000]]) {
    const h = livePanel({ doc: { hasDoc: true, id: 3, name: 'a.psd', width: 10, height: 10 } });
    if (chip) h.q('[data-twpg="pollMs"][data-twpv="' + chip + '"]').click();
    const interval = chip ? Number(chip) : 1000;
    for (let t = 0; t <= 30000; t += interval) await h.step(t ? interval : 0);
    const times = h.calls.sampleTimes;
    assert.ok(times.length >= 30000 / gap - 1, `re-reads happen (${times.length})`);
    for (let i = 1; i < times.length; i++) assert.ok(times[i] - times[i - 1] >= gap, `read ${i} came ${times[i] - times[i - 1]} ms after the last`);
    closeAllPages();
  }
});

test('live panel: the same failure reports once, a different one again; a missing module fails every check', async () => {
  const h = livePanel();
  h.setDoc(new Error('上一次读取还没回来，稍后自动重试'));
  for (let i = 0; i < 4; i++) await h.step(i ? 1000 : 0);
  assert.deepEqual([h.tag(), h.status()], ['读取失败', '读取失败：上一次读取还没回来，稍后自动重试。好了会自动继续。']);
  h.setDoc(new Error('联动插件没连上：在 PS 里重载插件，连上后自动继续'));
  await h.step(1000);
  await h.step(1000);
  assert.deepEqual(h.reports, [['IMAGE_SCOPES_FAILED', '上一次读取还没回来，稍后自动重试'], ['IMAGE_SCOPES_FAILED', '联动插件没连上：在 PS 里重载插件，连上后自动继续']]);
  delete h.w.K4ImageScopes;
  await h.step(1000);
  assert.equal(h.status(), '读取失败：示波器模块没有加载，请重新打开软件。好了会自动继续。');
});
