// Capture slimming and square padding: K4PngSlim on hand-made PNGs checked by an independent
// reader, its background-worker protocol with a stand-in worker on a fake clock, and the
// square plans of K4RefSquarePad.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { createHash } from 'node:crypto';
import { makePage, closeAllPages } from './lib/page.mjs';
import { chunk, ihdr, png, pluginPng, rawLines, storedZlib, chunks, decode, photo } from './lib/png.mjs';
afterEach(closeAllPages);

const plain = (o) => JSON.parse(JSON.stringify(o));
const flush = async () => { for (let i = 0; i < 4; i++) await new Promise((r) => setImmediate(r)); };

function slimPage({ before } = {}) {
  const p = makePage({
    before: (w) => {
      // The platform's deflate stream, as browsers and their workers have it.
      w.CompressionStream = globalThis.CompressionStream;
      w.Response = globalThis.Response;
      if (before) before(w);
    },
    scripts: ['generation/png-slim.js', 'generation/ref-square-pad.js'],
  });
  return { ...p, slim: p.window.K4PngSlim, pad: p.window.K4RefSquarePad };
}
const u8 = (w, buf) => new w.Uint8Array(buf);
// Pixels no compressor can shrink (a hash stream), the same on every run.
const noise = (x, y) => [...createHash('sha256').update(x + ',' + y).digest().subarray(0, 3)];

test('a plug-in PNG comes back smaller with identical pixels and every other chunk in its order', async () => {
  const { window, slim } = slimPage();
  const text = chunk('tEXt', Buffer.from('Software\0K4 plug-in'));
  const time = chunk('tIME', Buffer.from([7, 233, 1, 2, 3, 4, 5]));
  const input = pluginPng(97, 61, { before: [chunk('sRGB', Buffer.from([0])), chunk('gAMA', Buffer.from([0, 0, 177, 143])), text], after: [time], idatParts: 3, blockSize: 1000 });
  for (const compress of [undefined, (d) => zlib.deflateSync(Buffer.from(d), { level: 9 })]) {
    const r = await slim.slimBytes(u8(window, input), compress);
    assert.equal(r.changed, true, r.reason);
    const out = Buffer.from(r.bytes);
    assert.deepEqual([r.inBytes, r.outBytes], [input.length, out.length]);
    assert.ok(out.length < input.length * 0.6, `${out.length} of ${input.length} bytes`);
    const before = decode(input), after = decode(out);
    assert.deepEqual([after.width, after.height, after.channels], [97, 61, 3]);
    assert.ok(after.pixels.equals(before.pixels), 'the pixels are identical');
    const cs = chunks(out);
    assert.deepEqual(cs.map((c) => c.type), ['IHDR', 'sRGB', 'gAMA', 'tEXt', 'IDAT', 'tIME', 'IEND']);
    assert.ok(cs.every((c) => c.crcOk), 'every chunk has a valid CRC');
    const kept = chunks(input).filter((c) => c.type !== 'IDAT');
    for (const c of kept) assert.ok(cs.find((d) => d.type === c.type).bytes.equals(c.bytes), c.type + ' is kept byte for byte');
    // Every line is Sub-filtered, as the independent reader saw.
    const raw = zlib.inflateSync(cs.find((c) => c.type === 'IDAT').data);
    for (let y = 0; y < 61; y++) assert.equal(raw[y * (1 + 97 * 3)], 1);
  }
  // The text form.
  const t = await slim.slimBase64(input.toString('base64'));
  assert.equal(t.changed, true);
  assert.ok(decode(Buffer.from(t.imageBase64, 'base64')).pixels.equals(decode(input).pixels));
  assert.deepEqual([t.inBytes, typeof t.outBytes], [input.length, 'number']);
});

test('PNGs that are not plug-in captures come back unchanged with their reason', async () => {
  const { window, slim } = slimPage();
  const w = 8, h = 6, raw = rawLines(w, h, photo);
  const sig = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  const idat = (z) => chunk('IDAT', z);
  const iend = chunk('IEND');
  const filtered = Buffer.from(raw); filtered[1 + 3 * w + 1] = 0; filtered[1 + 3 * w] = 2;
  const badHeader = storedZlib(raw); badHeader[4] ^= 1;  // LEN no longer matches NLEN
  const padBits = storedZlib(raw); padBits[2] |= 0x08;
  const noFinal = storedZlib(raw); noFinal[2] = 0;
  const rows = [
    ['not-png', Buffer.from('GIF89a' + 'x'.repeat(60))],
    ['not-png', pluginPng(w, h).subarray(0, 60)],
    ['not-png', png([ihdr(w, h), idat(storedZlib(raw))])],
    ['not-png', png([chunk('sRGB', Buffer.from([0])), ihdr(w, h), idat(storedZlib(raw)), iend])],
    ['bad-size', png([ihdr(0, h), idat(storedZlib(raw)), iend])],
    ['not-8bit-rgb', png([ihdr(w, h, { colourType: 6 }), idat(storedZlib(rawLines(w, h, (x, y) => [x, y, 0, 255], 4))), iend])],
    ['not-8bit-rgb', png([ihdr(w, h, { depth: 16 }), idat(storedZlib(Buffer.concat([raw, raw]))), iend])],
    ['not-8bit-rgb', png([ihdr(w, h, { interlace: 1 }), idat(storedZlib(raw)), iend])],
    ['not-8bit-rgb', png([ihdr(w, h, { colourType: 0 }), idat(storedZlib(raw)), iend])],
    ['no-idat', png([ihdr(w, h), chunk('sRGB', Buffer.from([0])), chunk('tEXt', Buffer.from('a\0b'.repeat(8))), iend])],
    ['bad-zlib', png([ihdr(w, h), idat(storedZlib(raw, { header: [0x78, 0x00] })), iend])],
    ['bad-zlib', png([ihdr(w, h), idat(storedZlib(raw, { header: [0x77, 0x09] })), iend])],
    ['bad-zlib', png([ihdr(w, h), idat(storedZlib(raw, { header: [0x78, 0xbb] })), iend])],
    ['compressed', png([ihdr(w, h), idat(zlib.deflateSync(raw)), iend])],
    ['bad-block', png([ihdr(w, h), idat(badHeader), iend])],
    ['bad-block', png([ihdr(w, h), idat(padBits), iend])],
    ['truncated', png([ihdr(w, h), idat(noFinal.subarray(0, noFinal.length - 4)), iend])],
    ['size-mismatch', png([ihdr(w, h), idat(storedZlib(raw.subarray(1))), iend])],
    ['size-mismatch', png([ihdr(w, h), idat(storedZlib(Buffer.concat([raw, Buffer.from([0])]))), iend])],
    ['size-mismatch', png([ihdr(50000, 50000), idat(storedZlib(raw)), iend])],
    ['filtered', png([ihdr(w, h), idat(storedZlib(filtered)), iend])],
    ['not-smaller', pluginPng(32, 24, { px: noise, before: [] })],
  ];
  for (const [reason, input] of rows) {
    const r = await slim.slimBytes(u8(window, input));
    assert.deepEqual([r.changed, r.reason], [false, reason], reason);
    assert.ok(Buffer.from(r.bytes).equals(input), reason + ': the very same bytes');
    if (reason !== 'not-smaller') assert.deepEqual(plain(slim.readStore(u8(window, input))), { reason });
    const t = await slim.slimBase64(input.toString('base64'));
    assert.deepEqual([t.imageBase64, t.changed, t.reason], [input.toString('base64'), false, reason]);
  }
});

test('the cheap look at the text picks only 8-bit RGB PNG texts', () => {
  const { slim } = slimPage();
  const rgb = pluginPng(40, 30).toString('base64');
  const rgba = png([ihdr(40, 30, { colourType: 6 }), chunk('IDAT', Buffer.alloc(300)), chunk('IEND')]).toString('base64');
  const rows = [[rgb, true], [rgba, false], [rgb.slice(0, 199), false], ['R0lGOD' + rgb.slice(6), false], [null, false], ['iVBO' + '!'.repeat(300), false]];
  for (const [text, want] of rows) assert.equal(slim.looksLikeStorePng(text), want, String(text).slice(0, 30));
  const bytes = new Uint8Array(70000).map((_, i) => (i * 7) & 255);
  assert.deepEqual([...slim.b64ToBytes(slim.bytesToB64(bytes))], [...bytes], 'Base64 round trip across 32 KiB slices');
  assert.equal(slim.bytesToB64(bytes), Buffer.from(bytes).toString('base64'));
  assert.equal(slim.crc32(new Uint8Array(Buffer.from('IEND'))), 0xae426082);
});

// A stand-in for the browser's Worker with the page's side of the protocol visible.
function workerPage() {
  const made = [];
  let now = 1_700_000_000_000, seq = 0;
  const timers = new Map();
  const t = slimPage({
    before: (w) => {
      w.Date.now = () => now;
      w.setTimeout = (fn, ms = 0) => { const id = ++seq; timers.set(id, { at: now + ms, fn }); return id; };
      w.clearTimeout = (id) => { timers.delete(id); };
      w.Worker = class {
        constructor(url) { this.url = url; this.posted = []; this.terminated = false; made.push(this); }
        postMessage(m) { this.posted.push(m); }
        terminate() { this.terminated = true; }
        answer(m) { this.onmessage({ data: m }); }
        fail() { this.onerror({ preventDefault() {} }); }
      };
    },
  });
  const advance = async (ms) => {
    const end = now + ms;
    for (;;) {
      let next = null;
      for (const [id, x] of timers) if (x.at <= end && (!next || x.at < next.x.at)) next = { id, x };
      if (!next) break;
      now = next.x.at; timers.delete(next.id); next.x.fn(); await flush();
    }
    now = end;
    await flush();
  };
  return { ...t, made, advance };
}

test('the background slimmer: one job per text, answers matched by id, never a rejection', async () => {
  const t = workerPage();
  const capture = pluginPng(40, 30).toString('base64');
  const other = pluginPng(41, 30).toString('base64');
  assert.equal(t.made.length, 0, 'the worker starts on first use only');
  const calls = [t.slim.slimInWorker(capture), t.slim.slimInWorker(capture), t.slim.slimInWorker(capture)];
  assert.equal(t.made.length, 1);
  assert.match(t.made[0].url, /\/generation\/png-slim-worker\.js$/);
  const w = t.made[0];
  assert.equal(w.posted.length, 1, 'three calls for one text make one job');
  assert.deepEqual(Object.keys(w.posted[0]).sort(), ['b64', 'id']);
  const second = t.slim.slimInWorker(other);
  assert.equal(w.posted.length, 2);
  w.answer({ id: 999, ok: true, changed: true, imageBase64: 'WRONG' });
  w.answer({ id: w.posted[1].id, ok: true, ms: 5, imageBase64: '', changed: false, reason: 'not-smaller', inBytes: 9, outBytes: 9 });
  w.answer({ id: w.posted[0].id, ok: true, ms: 7, imageBase64: 'U01BTEw=', changed: true, reason: 'ok', inBytes: 100, outBytes: 40 });
  const results = plain(await Promise.all(calls));
  assert.deepEqual(results[0], { imageBase64: 'U01BTEw=', changed: true, reason: 'ok', inBytes: 100, outBytes: 40, ms: 7 });
  assert.deepEqual(results[1], results[0]);
  const s = plain(await second);
  assert.deepEqual([s.imageBase64 === other, s.changed, s.reason], [true, false, 'not-smaller']);
  // Settled jobs are shared for 60 s, then forgotten.
  t.slim.slimInWorker(capture);
  assert.equal(w.posted.length, 2);
  await t.advance(60_000);
  t.slim.slimInWorker(capture);
  assert.equal(w.posted.length, 3);
});

test('time-outs, worker errors and refused answers give the input back', async () => {
  const t = workerPage();
  const texts = [40, 41, 42, 43, 44].map((n) => pluginPng(n, 30).toString('base64'));
  const late = t.slim.slimInWorker(texts[0], { timeoutMs: 15_000 });
  await t.advance(14_999);
  const w = t.made[0];
  const refused = t.slim.slimInWorker(texts[1]);
  w.answer({ id: w.posted[1].id, ok: false, error: 'boom' });
  const empty = t.slim.slimInWorker(texts[2]);
  w.answer({ id: w.posted[2].id, ok: true, changed: true, imageBase64: '' });
  await t.advance(1);
  const r = plain(await Promise.all([late, refused, empty]));
  assert.deepEqual(r.map((x) => [x.imageBase64 === texts[r.indexOf(x)], x.changed, x.reason]), [[true, false, 'TIMEOUT'], [true, false, 'WORKER_ERROR'], [true, false, 'unchanged']]);
  w.answer({ id: w.posted[0].id, ok: true, changed: true, imageBase64: 'TEFURQ==' });  // too late: ignored
  const a = t.slim.slimInWorker(texts[3]), b = t.slim.slimInWorker(texts[4]);
  w.fail();
  assert.deepEqual(plain(await Promise.all([a, b])).map((x) => x.reason), ['WORKER_ERROR', 'WORKER_ERROR']);
  assert.equal(w.terminated, true, 'the failed worker is discarded');
  t.slim.slimInWorker(pluginPng(45, 30).toString('base64'));
  assert.equal(t.made.length, 2, 'the next job starts a new worker');
  assert.deepEqual(plain(await t.slim.slimInWorker('not a png')).reason, 'skip');
  const none = slimPage();
  const text = pluginPng(40, 30).toString('base64');
  assert.deepEqual(plain(await none.slim.slimInWorker(text)).reason, 'no-worker');
  const throwing = slimPage({ before: (w2) => { w2.Worker = class { constructor() { throw new Error('SecurityError'); } }; } });
  assert.deepEqual([(await throwing.slim.slimInWorker(text)).reason, (await throwing.slim.slimInWorker(text)).imageBase64 === text], ['no-worker', true]);
});

test('square plans within one pixel of square are none; crop rectangles scale to the returned size', () => {
  const { pad } = slimPage();
  assert.equal(pad.planSquare(1000, 999), null);
  assert.equal(pad.planSquare(999, 1000), null);
  assert.equal(pad.planSquare(512, 512), null);
  assert.deepEqual(plain(pad.planSquare(1200, 800)), { size: 1200, width: 1200, height: 800, offsetX: 0, offsetY: 200 });
  assert.deepEqual(plain(pad.planSquare(801, 1200)), { size: 1200, width: 801, height: 1200, offsetX: 199, offsetY: 0 });
  const plan = pad.planSquare(1200, 800);
  assert.deepEqual(plain(pad.cropRect(plan, 2048, 2048)), { x: 0, y: 341, w: 2048, h: 1365 });
  assert.deepEqual(plain(pad.cropRect(plan, 1200, 1200)), { x: 0, y: 200, w: 1200, h: 800 });
  assert.deepEqual(plain(pad.cropRect(plan, 3, 1)), { x: 0, y: 0, w: 3, h: 1 });
  for (const [w, h] of [[0, 10], [10, -1], [NaN, 5], [10.5, 10]]) assert.equal(pad.cropRect(plan, w, h), null, `${w}×${h}`);
  assert.equal(pad.cropRect(null, 100, 100), null);
  const rows = [
    [{ refImages: ['QUFB'] }, true], [{ enabled: true, refImages: [{ imageBase64: 'QUFB' }] }, true], [{ refImages: [{ base64: 'QUFB' }] }, true],
    [{ enabled: false, refImages: ['QUFB'] }, false], [{ workflow: true, refImages: ['QUFB'] }, false], [{ qwen: true, refImages: ['QUFB'] }, false],
    [{ refImages: [] }, false], [{ refImages: [null, '', { imageBase64: ' ' }] }, false], [{}, false], [null, false],
  ];
  for (const [req, want] of rows) assert.equal(pad.shouldApply(req), want, JSON.stringify(req));
});

test('a file whose image data is already deflated is left as it is without a worker job; a head that does not reach the data leaves it to the worker', async () => {
  const t = workerPage();
  const fast = png([ihdr(40, 30), chunk('sRGB', Buffer.from([0])), chunk('IDAT', zlib.deflateSync(rawLines(40, 30, photo), { level: 1 })), chunk('IEND')]).toString('base64');
  const r = plain(await t.slim.slimInWorker(fast));
  assert.deepEqual([r.imageBase64 === fast, r.changed, r.reason], [true, false, 'compressed']);
  assert.equal(t.made.length, 0, 'no worker was started for it');
  // A stored capture with a large chunk before its data: the head alone cannot tell.
  const late = pluginPng(40, 30, { before: [chunk('iTXt', Buffer.alloc(2000, 65))] }).toString('base64');
  t.slim.slimInWorker(late);
  assert.equal(t.made.length, 1);
  assert.equal(t.made[0].posted.length, 1, 'the worker decides');
  t.slim.slimInWorker(pluginPng(40, 30).toString('base64'));
  assert.equal(t.made[0].posted.length, 2, 'a stored capture still goes to the worker');
});
