// The colour step's file form against the web view's own road, in Chromium on k4-page-host: a
// table of images goes to the real native color_match as PNG files and comes back as PNG files,
// and the page's own decoder (the one the run used before: createImageBitmap without colour
// conversion, read through a canvas) must read the same pixels from what came back as from what
// went in. What the colour pipeline cannot take (a side below 16) is refused with its reason, so
// the page keeps its own road for it. And a picture the page finished on a canvas, stored as its
// file by the program, must show the pixels the image store's own encode of it showed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { repoRoot } from './lib/page-host.mjs';
import { fileFixture, pageSkip } from './lib/fixture.mjs';
import { chunk, decode, ihdr, png, rawLines, storedZlib, photo } from '../ui/lib/png.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const skip = pageSkip;
let page;

const file = (w, h, channels, px) => png([ihdr(w, h, { colourType: channels === 4 ? 6 : 2 }), chunk('IDAT', storedZlib(rawLines(w, h, px, channels))), chunk('IEND')]);
const withAlpha = (x, y) => [...photo(x, y), (x * 17 + y * 5) % 256];
const CASES = [
  { name: 'opaque', png: () => file(64, 48, 3, photo) },
  { name: 'alpha', png: () => file(40, 30, 4, withAlpha) },
  { name: 'odd size', png: () => file(127, 61, 3, photo) },
  { name: '4096 wide', png: () => file(4096, 16, 3, photo) },
  { name: 'photograph', png: () => readFileSync(path.join(repoRoot, 'tests', 'fixtures', 'eyegaze', 'astronaut.png')) },
];

fileFixture({ skip, host: true, browser: true }, async (k4) => {
  page = await k4.openPage('/ui.html', { query: { 'ui-test': '1' } });
  await page.waitForFunction(() => !!(window.uiwin && uiwin.match && uiwin.match.processFiles), null, { timeout: patience() });
});

// In the page: the files through the native command with nothing to align or match, and every
// file read by the page's decoder. Answers the pixels as Base64 to keep the transfer small.
const throughFiles = (bytes) => page.evaluate(async (b64) => {
  const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const read = async (b) => {
    const bmp = await createImageBitmap(new Blob([b], { type: 'image/png' }), { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
    const c = new OffscreenCanvas(bmp.width, bmp.height), ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(bmp, 0, 0);
    return { w: bmp.width, h: bmp.height, data: ctx.getImageData(0, 0, bmp.width, bmp.height).data };
  };
  const out = await uiwin.match.processFiles(bytes, bytes, { align: false, color: false, antiMode: 0, wantRaw: true, wantBase: false });
  const [sent, main, raw] = await Promise.all([read(bytes), read(out.main), read(out.raw)]);
  const same = (a, b, rgbOnly) => {
    if (a.w !== b.w || a.h !== b.h) return 'size ' + a.w + '×' + a.h + ' against ' + b.w + '×' + b.h;
    let diff = 0;
    for (let i = 0; i < a.data.length; i += 4) {
      // The corrected image is opaque (as the canvas road made it): compare its colours where the
      // input was opaque too.
      if (rgbOnly && b.data[i + 3] !== 255) continue;
      for (let c = 0; c < (rgbOnly ? 3 : 4); c++) if (a.data[i + c] !== b.data[i + c]) diff++;
    }
    return diff;
  };
  const opaque = (img) => img.data.every((v, i) => i % 4 !== 3 || v === 255);
  return { raw: same(raw, sent, false), main: same(main, sent, true), mainOpaque: opaque(main), w: sent.w, h: sent.h };
}, Buffer.from(bytes).toString('base64'));

test('a table of images through the native file form reads back as the page read what went in', { skip, timeout: testLimit() }, async () => {
  for (const c of CASES) {
    const r = await throughFiles(c.png());
    assert.equal(r.raw, 0, `${c.name} (${r.w}×${r.h}): the answer as turned back differs from the page's own read of it`);
    assert.equal(r.main, 0, `${c.name} (${r.w}×${r.h}): the corrected image's colours differ where nothing was to correct`);
    assert.equal(r.mainOpaque, true, `${c.name}: the corrected image is opaque, as the canvas road made it`);
  }
});

test('a 1×1 answer is refused with the pipeline\'s reason, which sends the page down its own road', { skip, timeout: testLimit() }, async () => {
  const tiny = file(1, 1, 3, photo);
  const r = await page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    try { await uiwin.match.processFiles(bytes, bytes, {}); return 'answered'; } catch (e) { return String(e && e.message !== undefined ? e.message : e); }
  }, tiny.toString('base64'));
  assert.notEqual(r, 'answered');
  assert.match(r, /图太小/, 'the refusal says why: ' + r);
});

// A picture as the page's own alignment leaves it on a canvas, stored the way a run stores it
// now (the program writes the file) and the way it did before (the image store's encode in the
// web view), both files read here with one decoder: the same pixels, every channel. `pixels`:
// the caller hands over the RGBA it put on the canvas, as the run does.
const throughCanvasFile = (c) => page.evaluate(async ({ w, h, alpha, shown, pixels }) => {
  const px = new Uint8ClampedArray(w * h * 4);
  for (let i = 0; i < w * h; i++) {
    const x = i % w, y = Math.floor(i / w);
    px.set([(x * 7 + y * 3) & 255, (x * 3 + y * 11 + 40) & 255, ((x ^ y) * 5) & 255, alpha ? (i * 37 + 11) & 255 : 255], i * 4);
  }
  const canvas = new OffscreenCanvas(w, h);
  canvas.getContext('2d').putImageData(new ImageData(px, w, h), 0, 0);
  const b64 = (buf) => { const b = new Uint8Array(buf); let s = ''; for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000)); return btoa(s); };
  const before = await IMG.fullBytes(await IMG.putFromCanvas(canvas, 'image/png'));
  let encodes = 0;
  const encode = OffscreenCanvas.prototype.convertToBlob, store = IMG.putFromCanvas;
  OffscreenCanvas.prototype.convertToBlob = function () { encodes++; return encode.apply(this, arguments); };
  IMG.putFromCanvas = function () { encodes++; return store.apply(this, arguments); };
  let made;
  try { made = await K4ResultIntake.aiCanvasFile(canvas, { shown, pixels: pixels ? px : null }); } finally {
    OffscreenCanvas.prototype.convertToBlob = encode;
    IMG.putFromCanvas = store;
  }
  const now = await IMG.fullBytes(made.imgId);
  return { before: b64(before), now: b64(now), encodes, kept: IMG.keptFile(made.imgId) !== '', thumb: await IMG.thumbBytes(made.imgId).then((t) => t.byteLength > 0, () => false) };
}, c);

const rgba = (img) => {
  if (img.channels === 4) return img.pixels;
  const out = Buffer.alloc(img.width * img.height * 4, 255);
  for (let i = 0, j = 0; j < img.pixels.length; i += 4, j += 3) img.pixels.copy(out, i, j, j + 3);
  return out;
};

test('a picture the page finished is stored as the program\'s file with the pixels the web view\'s own encode gave it', { skip, timeout: testLimit() }, async () => {
  const cases = [
    { name: 'opaque', w: 64, h: 48 },
    { name: 'alpha', w: 40, h: 30, alpha: true },
    { name: '1×1', w: 1, h: 1 },
    { name: '1×1 alpha', w: 1, h: 1, alpha: true },
    { name: 'odd size', w: 127, h: 61 },
    { name: 'odd size, alpha, put aside', w: 127, h: 61, alpha: true, shown: false },
    { name: '4096 wide', w: 4096, h: 16 },
    { name: '4096 wide, alpha', w: 4096, h: 12, alpha: true },
    { name: 'read back from the canvas', w: 64, h: 48, pixels: false },
  ];
  for (const c of cases) {
    const r = await throughCanvasFile({ alpha: false, shown: true, pixels: true, ...c });
    const before = decode(Buffer.from(r.before, 'base64')), now = decode(Buffer.from(r.now, 'base64'));
    assert.deepEqual([now.width, now.height], [c.w, c.h], c.name);
    const a = rgba(before), b = rgba(now);
    let diff = 0;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) diff++;
    assert.equal(diff, 0, `${c.name}: ${diff} of ${a.length} samples differ from the web view's own file of the same canvas`);
    assert.equal(r.encodes, 0, `${c.name}: the web view encoded the picture itself`);
    assert.equal(r.kept, true, `${c.name}: the program keeps no file for the run's folder and the placing`);
    // The card's thumbnail comes with a shown opaque picture; the store makes its own of one
    // with transparency.
    if (c.shown !== false) assert.equal(r.thumb, true, `${c.name}: no thumbnail`);
  }
});
