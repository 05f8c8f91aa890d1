// What the masks of a placement cost the plug-in, in its own code (uxp-bridge/src/place.js, on
// Node's V8 as UXP's stand-in): the feathered edge, a mask fitted to its rectangle (enlarged
// and shrunk by factors that are not whole), the mask multiplied by the edge, the channel read
// from an RGBA alpha picture and a region's marking box, each against its plain per-pixel
// reference on the same input; then reading a mask's PNG (codec.js, its inflate and unfilter)
// against the plain bit-at-a-time decode, with Node's native inflate of the same stream. Passes
// alternate reference and fast, so both see the same machine; each figure is min / median / max
// of seven runs, in ms, with the median's ratio.
//   node bench/uxp/place-masks.bench.mjs        (K4_BENCH_SIZES=2048,4096)
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import zlib from 'node:zlib';
import { noise } from '../../tests/uxp/noise.mjs';

// place.js is loaded as CommonJS in this process's own realm, as UXP runs it in one, with
// Photoshop's modules as empty stand-ins: the loops measured here never call Photoshop. (The
// plug-in tests' runtime, another realm, the same loops measured slower than in one.)
const SRC = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../uxp-bridge/src');
const STUBS = { photoshop: { imaging: {}, app: {}, core: {}, action: {}, constants: {} }, uxp: { storage: {}, entrypoints: {} } };
const loaded = new Map();
function load(file) {
  if (loaded.has(file)) return loaded.get(file).exports;
  const module = { exports: {} };
  loaded.set(file, module);
  const body = vm.compileFunction(readFileSync(file, 'utf8'), ['exports', 'require', 'module'], { filename: file });
  body(module.exports, (/** @type {string} */ name) => STUBS[name] || load(path.resolve(path.dirname(file), name)), module);
  return module.exports;
}
const place = load(path.join(SRC, 'place.js'));
const codec = load(path.join(SRC, 'codec.js'));

const sizes = (process.env.K4_BENCH_SIZES || '2048,4096').split(',').map(Number).filter((n) => n > 0);
const RUNS = 7;

function stats(t) {
  t.sort((a, b) => a - b);
  return { text: [t[0], t[RUNS >> 1], t[RUNS - 1]].map((v) => v.toFixed(1)).join(' / '), median: t[RUNS >> 1] };
}
function pair(ref, fast) {
  const tr = [], tf = [];
  for (let i = 0; i < RUNS; i++) {
    let s = process.hrtime.bigint(); ref(); tr.push(Number(process.hrtime.bigint() - s) / 1e6);
    s = process.hrtime.bigint(); fast(); tf.push(Number(process.hrtime.bigint() - s) / 1e6);
  }
  return [stats(tr), stats(tf)];
}

for (const n of sizes) {
  const small = Math.round(n * 0.7), large = Math.round(n * 1.37);
  const grownFrom = noise(small * small, 1), shrunkFrom = noise(large * large, 2);
  const mask = noise(n * n, 3), edge = place.featherMask(n, n, { shrinkPercent: 1, blurPercent: 1.5 });
  const rgba = noise(n * n * 4, 4);
  const f = { shrinkPercent: 1, blurPercent: 1.5 };
  const rows = [
    ['feathered edge (1 % / 1.5 %)', () => place.featherMaskReference(n, n, f), () => place.featherMask(n, n, f)],
    [`mask ${small}² enlarged`, () => place.resizeGreyReference(grownFrom, small, small, n, n), () => place.resizeGrey(grownFrom, small, small, n, n)],
    [`mask ${large}² shrunk`, () => place.resizeGreyReference(shrunkFrom, large, large, n, n), () => place.resizeGrey(shrunkFrom, large, large, n, n)],
    ['mask × feathered edge', () => place.multiplyReference(mask, edge), () => place.multiply(mask, edge)],
    ['alpha of an RGBA picture', () => place.maskChannelReference(rgba, n * n, 4), () => place.maskChannel(rgba, n * n, 4)],
    ['region marking box', () => place.boxPixelsReference(n, n, [230, 57, 70]), () => place.boxPixels(n, n, [230, 57, 70])],
  ];
  console.log(`${n}×${n}                                  reference (ms)           fast (ms)           fast/reference`);
  for (const [name, ref, fast] of rows) {
    const [r, q] = pair(ref, fast);
    console.log(`  ${name.padEnd(30)} ${r.text.padStart(24)} ${q.text.padStart(22)}   ${(q.median / r.median).toFixed(3)}×`);
  }
}

// The PNG masks a placement reads (place.js alphaMask): a cut-out tool's RGBA mask (white, its
// alpha large flat 0 and 255 areas with soft edges) at 2048² and 4096², and a photograph-like
// RGB picture, each deflated by zlib at its default level with a filter chosen per line as PNG
// encoders do (the least sum of the filtered bytes taken as signed). Node's own inflateSync on
// the same stream is the floor.
function filtered(width, height, channels, px) {
  const stride = width * channels;
  const raw = new Uint8Array((stride + 1) * height);
  const zero = new Uint8Array(stride);
  const cand = [0, 1, 2, 3, 4].map(() => new Uint8Array(stride));
  for (let y = 0; y < height; y++) {
    const line = px.subarray(y * stride, (y + 1) * stride), up = y ? px.subarray((y - 1) * stride, y * stride) : zero;
    let best = 0, bestSum = Infinity;
    for (let f = 0; f < 5; f++) {
      const c = cand[f];
      let sum = 0;
      for (let i = 0; i < stride; i++) {
        const a = i >= channels ? line[i - channels] : 0, b = up[i], cc = i >= channels ? up[i - channels] : 0;
        const pa = Math.abs(b - cc), pb = Math.abs(a - cc), pc = Math.abs(a + b - 2 * cc);
        const pred = f === 0 ? 0 : f === 1 ? a : f === 2 ? b : f === 3 ? (a + b) >> 1 : pa <= pb && pa <= pc ? a : pb <= pc ? b : cc;
        const v = (line[i] - pred) & 255;
        c[i] = v; sum += v < 128 ? v : 256 - v;
      }
      if (sum < bestSum) { bestSum = sum; best = f; }
    }
    raw[y * (stride + 1)] = best;
    raw.set(cand[best], y * (stride + 1) + 1);
  }
  return raw;
}
function pngFile(width, height, colorType, raw) {
  const chunk = (type, body) => {
    const b = Buffer.alloc(12 + body.length);
    b.writeUInt32BE(body.length, 0); b.write(type, 4, 'latin1'); Buffer.from(body).copy(b, 8);
    b.writeUInt32BE(zlib.crc32(b.subarray(4, 8 + body.length)), 8 + body.length);
    return b;
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0); head.writeUInt32BE(height, 4); head[8] = 8; head[9] = colorType;
  const z = zlib.deflateSync(raw);
  return { z, png: new Uint8Array(Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head), chunk('IDAT', z), chunk('IEND', Buffer.alloc(0))])) };
}
function cutOutMask(n) {
  const px = new Uint8Array(n * n * 4).fill(255);
  // A figure of two overlapping discs, its edge a ramp a few pixels wide, as a matting model gives.
  const discs = [[0.42, 0.45, 0.3], [0.62, 0.7, 0.22]];
  for (let y = 0; y < n; y++) for (let x = 0; x < n; x++) {
    let a = 0;
    for (const [cx, cy, r] of discs) a = Math.max(a, Math.min(1, Math.max(0, (r * n - Math.hypot(x - cx * n, y - cy * n)) / 6)));
    px[(y * n + x) * 4 + 3] = Math.round(a * 255);
  }
  return pngFile(n, n, 6, filtered(n, n, 4, px));
}
function photograph(n) {
  const px = new Uint8Array(n * n * 3);
  const grain = noise(n * n, 9);
  for (let y = 0; y < n; y++) for (let x = 0; x < n; x++) {
    const o = (y * n + x) * 3, g = (grain[y * n + x] & 15) - 8;
    px[o] = Math.max(0, Math.min(255, 128 + 100 * Math.sin(x / 97) * Math.cos(y / 61) + g));
    px[o + 1] = Math.max(0, Math.min(255, ((x + y) >> 4) + g));
    px[o + 2] = Math.max(0, Math.min(255, 200 - ((x * y) >> 14) + g));
  }
  return pngFile(n, n, 2, filtered(n, n, 3, px));
}
const pictures = [['RGBA mask 2048²', () => cutOutMask(2048)], ['RGBA mask 4096²', () => cutOutMask(4096)], ['photograph RGB 2048²', () => photograph(2048)]];
console.log('PNG masks read back                  reference (ms)           fast (ms)    inflateSync (ms)  fast/reference  fast/inflateSync');
for (const [name, make] of pictures) {
  const { z, png } = make();
  const [r, q] = pair(() => codec.decodePngReference(png), () => codec.decodePng(png));
  const tz = [];
  for (let i = 0; i < RUNS; i++) { const s = process.hrtime.bigint(); zlib.inflateSync(z); tz.push(Number(process.hrtime.bigint() - s) / 1e6); }
  const zs = stats(tz);
  console.log(`  ${name.padEnd(30)} ${r.text.padStart(24)} ${q.text.padStart(22)} ${zs.text.padStart(20)}   ${(q.median / r.median).toFixed(3)}×   ${(q.median / zs.median).toFixed(2)}×`);
}
