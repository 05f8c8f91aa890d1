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
import { chunk, ihdr, png, rawLines, storedZlib, photo } from '../ui/lib/png.mjs';
import { CANVAS_FILE_CASES, CANVAS_FILE_IN_PAGE, checkCanvasFile } from './lib/canvas-file.mjs';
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

test('a picture the page finished is stored as the program\'s file with the pixels the web view\'s own encode gave it', { skip, timeout: testLimit() }, async () => {
  for (const c of CANVAS_FILE_CASES) checkCanvasFile(c, await page.evaluate(`(${CANVAS_FILE_IN_PAGE})(${JSON.stringify(c)})`), 'Chromium');
});
