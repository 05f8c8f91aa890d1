// A picture as the page's own alignment leaves it on a canvas, stored the way a run stores it
// now (K4ResultIntake.aiCanvasFile: the program writes the file of an opaque one) and the way it
// did before (the image store's encode in the web view), in whichever engine the main page runs
// in; both files are read here with one decoder and must hold the same pixels, every channel.
import assert from 'node:assert/strict';
import { decode } from '../../ui/lib/png.mjs';

export const CANVAS_FILE_CASES = [
  { name: 'opaque', w: 64, h: 48 },
  { name: 'alpha', w: 40, h: 30, alpha: true },
  { name: '1×1', w: 1, h: 1 },
  { name: '1×1 alpha', w: 1, h: 1, alpha: true },
  { name: 'odd size', w: 127, h: 61 },
  { name: 'odd size, put aside', w: 127, h: 61, shown: false },
  { name: 'odd size, alpha, put aside', w: 127, h: 61, alpha: true, shown: false },
  { name: '4096 wide', w: 4096, h: 16 },
  { name: '4096 wide, alpha', w: 4096, h: 12, alpha: true },
  { name: 'a run\'s 1536²', w: 1536, h: 1536 },
  // The caller holds no pixels: they are read back from the canvas.
  { name: 'read back from the canvas', w: 64, h: 48, pixels: false },
];

// The page's side, as the source of a function of one case (for page.evaluate, or as a step of
// the program's steering): both files as Base64, whether the web view encoded anything on the
// new road, and what the store holds of the new one.
export const CANVAS_FILE_IN_PAGE = `async ({ w, h, alpha = false, shown = true, pixels = true }) => {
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
  const thumb = await IMG.thumbBytes(made.imgId).then((t) => t.byteLength > 0, () => false);
  const kept = IMG.keptFile(made.imgId) !== '';
  IMG.release(made.imgId);
  return { before: b64(before), now: b64(now), encodes, kept, thumb };
}`;

const rgba = (img) => {
  if (img.channels === 4) return img.pixels;
  const out = Buffer.alloc(img.width * img.height * 4, 255);
  for (let i = 0, j = 0; j < img.pixels.length; i += 4, j += 3) img.pixels.copy(out, i, j, j + 3);
  return out;
};

// `engine` names the web view in the messages.
export function checkCanvasFile(c, r, engine) {
  const before = decode(Buffer.from(r.before, 'base64')), now = decode(Buffer.from(r.now, 'base64'));
  assert.deepEqual([now.width, now.height], [c.w, c.h], `${engine}, ${c.name}: the file's size`);
  const a = rgba(before), b = rgba(now);
  let diff = 0, first = -1;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) { diff++; if (first < 0) first = i - (i % 4); }
  const px = (buf) => `rgba(${[...buf.subarray(first, first + 4)].join(', ')})`;
  assert.equal(diff, 0, `${engine}, ${c.name}: ${diff} of ${a.length} samples differ from the web view's own file of the same canvas`
    + (first >= 0 ? `, the first at pixel ${first / 4}: ${px(b)} where the web view wrote ${px(a)}` : ''));
  if (c.shown !== false) assert.equal(r.thumb, true, `${engine}, ${c.name}: no thumbnail`);
  // One with transparency stays with the web view's encode, which alone knows how its canvas
  // holds such pixels (premultiplied, read back more than one way).
  if (c.alpha) {
    assert.ok(r.encodes > 0 && !r.kept, `${engine}, ${c.name}: a picture with transparency did not go to the web view's encode`);
    return;
  }
  assert.equal(r.encodes, 0, `${engine}, ${c.name}: the web view encoded the picture itself`);
  assert.equal(r.kept, true, `${engine}, ${c.name}: the program keeps no file for the run's folder and the placing`);
}
