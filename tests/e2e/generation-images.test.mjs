// Capture slimming and square padding in real Chromium: K4PngSlim's background worker on a
// plug-in capture, and K4RefSquarePad's pad and crop on real canvases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import zlib from 'node:zlib';
import { pluginPng, chunk, decode, chunks } from '../ui/lib/png.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { chromiumExe } from './lib/page-host.mjs';

const skip = !existsSync(chromiumExe) ? 'Chromium missing' : false;
let kit;
const k4 = fileFixture({ skip }, async () => { kit = await k4.kitBrowser(); });

// Pixels as the browser decodes them, and test pictures made on a canvas.
const helpers = `
  window.__bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  window.__pixels = async (b64, mime = 'image/png') => {
    const bmp = await createImageBitmap(new Blob([__bytes(b64)], { type: mime }), { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
    const c = new OffscreenCanvas(bmp.width, bmp.height);
    const x = c.getContext('2d');
    x.drawImage(bmp, 0, 0);
    return { w: bmp.width, h: bmp.height, data: x.getImageData(0, 0, bmp.width, bmp.height).data };
  };
  window.__picture = async (w, h, smooth = false) => {
    const c = new OffscreenCanvas(w, h);
    const x = c.getContext('2d');
    const img = x.createImageData(w, h);
    for (let y = 0; y < h; y++) for (let i = 0; i < w; i++) {
      const o = (y * w + i) * 4;
      if (smooth) { img.data[o] = (i * 255 / w) | 0; img.data[o + 1] = (y * 255 / h) | 0; img.data[o + 2] = 128; }
      else { img.data[o] = (i * 7) & 255; img.data[o + 1] = (y * 3) & 255; img.data[o + 2] = ((i ^ y) * 5) & 255; }
      img.data[o + 3] = 255;
    }
    x.putImageData(img, 0, 0);
    return K4PngSlim.bytesToB64(new Uint8Array(await (await c.convertToBlob({ type: 'image/png' })).arrayBuffer()));
  };
  window.__same = (a, b, ax, ay, bx, by, w, h) => {
    let bad = 0;
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) for (let c = 0; c < 4; c++) {
      if (a.data[((ay + y) * a.w + ax + x) * 4 + c] !== b.data[((by + y) * b.w + bx + x) * 4 + c]) bad++;
    }
    return bad;
  };
`;
const open = () => kit.open({ scripts: [helpers, 'generation/png-slim.js', 'generation/ref-square-pad.js'] });

test('a plug-in capture is slimmed in the worker: smaller, the same pixels in the browser, its chunks kept', { skip }, async () => {
  const page = await open();
  const capture = pluginPng(320, 200, {
    px: (x, y) => [(x + y) & 255, (x * 2) & 255, (200 + ((x * y) >> 6)) & 255],
    before: [chunk('sRGB', Buffer.from([0])), chunk('pHYs', Buffer.from([0, 0, 11, 19, 0, 0, 11, 19, 1]))],
    after: [chunk('tEXt', Buffer.from('Comment\0K4'))], blockSize: 32768, idatParts: 4,
  }).toString('base64');
  const r = await page.evaluate(async (text) => {
    let posts = 0;
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (m) { posts++; return post.call(this, m); };
    const three = await Promise.all([K4PngSlim.slimInWorker(text), K4PngSlim.slimInWorker(text), K4PngSlim.slimInWorker(text)]);
    const [a, b] = await Promise.all([__pixels(text), __pixels(three[0].imageBase64)]);
    return { posts, same: three.every((x) => x.imageBase64 === three[0].imageBase64), first: { ...three[0], imageBase64: three[0].imageBase64.length }, out: three[0].imageBase64, differing: __same(a, b, 0, 0, 0, 0, a.w, a.h), size: [b.w, b.h] };
  }, capture);
  assert.equal(r.posts, 1, 'three calls for one text make one worker job');
  assert.equal(r.same, true);
  assert.equal(r.first.changed, true, r.first.reason);
  assert.equal(typeof r.first.ms, 'number');
  assert.ok(r.first.outBytes < r.first.inBytes / 2, `${r.first.outBytes} of ${r.first.inBytes} bytes`);
  assert.deepEqual(r.size, [320, 200]);
  assert.equal(r.differing, 0, 'the browser decodes identical pixels');
  const out = Buffer.from(r.out, 'base64');
  assert.deepEqual(chunks(out).map((c) => c.type), ['IHDR', 'sRGB', 'pHYs', 'IDAT', 'tEXt', 'IEND']);
  assert.ok(decode(out).pixels.equals(decode(Buffer.from(capture, 'base64')).pixels));
  await page.close();
});

test('images the worker leaves alone, a worker that cannot start and no worker at all give the input back', { skip }, async () => {
  const page = await open();
  const compressed = Buffer.from(pluginPng(40, 30)); // replace its stored stream with a compressed one
  const cs = chunks(compressed);
  const raw = zlib.inflateSync(cs.find((c) => c.type === 'IDAT').data);
  const zipped = Buffer.concat([compressed.subarray(0, 8), ...cs.filter((c) => c.type !== 'IDAT' && c.type !== 'IEND').map((c) => c.bytes), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND')]).toString('base64');
  const capture = pluginPng(60, 30).toString('base64');
  const r = await page.evaluate(async ([zippedText, text]) => {
    // A worker script that cannot load: the pending job ends, the next job starts afresh.
    K4PngSlim.configure({ workerUrl: '/generation/no-such-worker.js' });
    const broken = await K4PngSlim.slimInWorker(text);
    K4PngSlim.configure({ workerUrl: '' });
    const kept = await K4PngSlim.slimInWorker(zippedText);
    const again = await K4PngSlim.slimInWorker(text + 'AAAA');
    return [[broken.changed, broken.reason, broken.imageBase64 === text], [kept.changed, kept.reason, kept.imageBase64 === zippedText], [again.changed, again.reason]];
  }, [zipped, capture]);
  const bare = await open();
  const none = await bare.evaluate(async (text) => { delete window.Worker; const x = await K4PngSlim.slimInWorker(text); return [x.changed, x.reason, x.imageBase64 === text]; }, capture);
  await bare.close();
  assert.deepEqual(none, [false, 'no-worker', true]);
  assert.deepEqual(r, [[false, 'WORKER_ERROR', true], [false, 'compressed', true], [true, 'ok']]);
  await page.close();
});

test('a 1200×800 picture pads to a 1200×1200 square around its untouched pixels and crops back from 2048', { skip }, async () => {
  const page = await open();
  const r = await page.evaluate(async () => {
    const src = await __picture(1200, 800, true);
    const padded = await K4RefSquarePad.pad('data:image/png;base64,' + src, 'image/png');
    const [a, b] = await Promise.all([__pixels(src), __pixels(padded.imageBase64)]);
    // The border continues the edge rows: near the top row at the seam, softened further out.
    let seam = 0;
    for (let x = 0; x < 1200; x += 37) for (let c = 0; c < 3; c++) seam = Math.max(seam, Math.abs(b.data[(199 * 1200 + x) * 4 + c] - a.data[x * 4 + c]));
    const square = await K4RefSquarePad.pad(await __picture(1000, 999), 'image/png');
    // A returned 2048² image: crop it back and compare with the same region of it.
    const back = await __picture(2048, 2048);
    const cut = await K4RefSquarePad.crop(back, 'image/png', padded.plan);
    const [full, part] = await Promise.all([__pixels(back), __pixels(cut.imageBase64)]);
    let decodeError = null;
    try { await K4RefSquarePad.pad('bm90IGFuIGltYWdl', 'image/png'); } catch (e) { decodeError = [e.code, e.message]; }
    return {
      plan: padded.plan, mime: padded.mime, size: [b.w, b.h], inside: __same(a, b, 0, 0, 0, 200, 1200, 800), seam, opaque: b.data[3] === 255 && b.data[(1199 * 1200 + 5) * 4 + 3] === 255,
      square: [square.plan, square.imageBase64.startsWith('iVBOR')], rect: cut.rect, cutSize: [part.w, part.h], cutDiffers: __same(full, part, 0, 341, 0, 0, 2048, 1365), decodeError,
      untouched: await K4RefSquarePad.crop(src, 'image/png', null).then((x) => x.imageBase64 === src && x.rect === null),
    };
  });
  assert.deepEqual(r.plan, { size: 1200, width: 1200, height: 800, offsetX: 0, offsetY: 200 });
  assert.deepEqual([r.mime, r.size], ['image/png', [1200, 1200]]);
  assert.equal(r.inside, 0, 'the picture itself is drawn unchanged at its offset');
  assert.ok(r.seam <= 24, 'the padding continues the edge row, off by at most ' + r.seam);
  assert.equal(r.opaque, true, 'the padding has no holes');
  assert.deepEqual(r.square, [null, true], '1000×999 is not padded');
  assert.deepEqual([r.rect, r.cutSize, r.cutDiffers], [{ x: 0, y: 341, w: 2048, h: 1365 }, [2048, 1365], 0]);
  assert.deepEqual(r.decodeError, ['SQUARE_PAD_DECODE_FAILED', '补正方形：图片解码失败']);
  assert.equal(r.untouched, true, 'without a plan nothing is cropped');
  await page.close();
});

test('references: only the ones that are not square are padded, and a padded one holds only its new image', { skip }, async () => {
  const page = await open();
  const r = await page.evaluate(async () => {
    const wide = await __picture(300, 120), square = await __picture(200, 201);
    const refs = [{ imageBase64: square, mime: 'image/png', name: 'a' }, { base64: wide, name: 'b', mime: 'image/png' }, 'plain text', { name: 'none' }, null];
    const { refs: out, padded } = await K4RefSquarePad.padReferences(refs);
    const size = await __pixels(out[1].imageBase64);
    return { padded, same: [out[0] === refs[0], out[2], out[3] === refs[3], out[4]], b: Object.fromEntries(Object.entries(out[1]).filter(([k]) => k !== 'imageBase64').concat([['hasBase64', 'base64' in out[1]]])), size: [size.w, size.h] };
  });
  assert.equal(r.padded, 1);
  assert.deepEqual(r.same, [true, 'plain text', true, null]);
  assert.deepEqual(r.b, { name: 'b', mime: 'image/png', squarePadded: true, hasBase64: false });
  assert.deepEqual(r.size, [300, 300]);
  await page.close();
});
