// What a selection capture costs the plug-in to put into its answer, in its own code
// (uxp-bridge/src/codec.js, on Node's V8 as UXP's stand-in), for the forms it could send:
// the raw pixels as Base64 (the form a selection capture sends, written into the request body as
// character codes; and as one JavaScript string, for comparison), a PNG of stored blocks as Base64
// in the body (the form of reference, chat and region captures), and, as the
// floor of a compressed form, Node's native level-1 deflate PNG (UXP has no zlib: the plug-in
// could only compress in JavaScript). The floor of the Base64 step is Node's native encoder.
// Then the way back, a result's Base64 read into the bytes the plug-in places, against Node's
// native decoder.
// Each figure is min / median / max of seven runs, in ms, with the answer's text size.
//   node bench/uxp/capture-form.bench.mjs        (K4_BENCH_SIZES=1024,2048,4096)
import { createRequire } from 'node:module';
import zlib from 'node:zlib';

const require = createRequire(import.meta.url);
const codec = require('../../uxp-bridge/src/codec.js');
const wire = require('../../uxp-bridge/src/wire.js');
const sizes = (process.env.K4_BENCH_SIZES || '1024,2048').split(',').map(Number).filter((n) => n > 0);
const RUNS = 7;

// The capture texture of the Photoshop model: what a document shows.
function pixels(n) {
  const px = new Uint8Array(n * n * 3);
  for (let y = 0, o = 0; y < n; y++) for (let x = 0; x < n; x++, o += 3) {
    px[o] = 60 + ((x * 7 + y * 3) % 120); px[o + 1] = 70 + ((x * 3 + y * 11) % 100); px[o + 2] = 50 + (((x ^ y) * 5) % 130);
  }
  return px;
}
function time(fn) {
  const t = [];
  let out;
  for (let i = 0; i < RUNS; i++) { const s = process.hrtime.bigint(); out = fn(); t.push(Number(process.hrtime.bigint() - s) / 1e6); }
  t.sort((a, b) => a - b);
  return { ms: [t[0], t[RUNS >> 1], t[RUNS - 1]].map((v) => v.toFixed(1)).join(' / '), out };
}
function deflatePng(n, px) {
  const raw = Buffer.alloc((n * 3 + 1) * n);
  for (let y = 0; y < n; y++) Buffer.from(px.buffer, y * n * 3, n * 3).copy(raw, y * (n * 3 + 1) + 1);
  return zlib.deflateSync(raw, { level: 1 });
}

for (const n of sizes) {
  const px = pixels(n);
  const placed = Buffer.from(px.buffer).toString('base64');
  const rows = [
    ['raw pixels → Base64 in the body (sent)', () => wire.jsonBody({ requestId: 'link-1', success: true, data: { docName: '夜景.psd', pixels: { width: n, height: n, components: 3, base64: new wire.AsciiText(codec.base64EncodeBytes(px)) } } })],
    ['raw pixels → Base64 text', () => codec.base64Encode(px)],
    ['stored PNG → Base64 in the body (sent)', () => wire.jsonBody({ requestId: 'link-1', success: true, data: { docName: '夜景.psd', imageBase64: new wire.AsciiText(codec.base64EncodeBytes(codec.encodePngStored(n, n, 3, px))) } })],
    ['floor: native Base64 of the raw pixels', () => Buffer.from(px.buffer).toString('base64')],
    ['floor: native level-1 deflate PNG → Base64', () => deflatePng(n, px).toString('base64')],
    // The way back: a result to place arrives as Base64 text in the request's JSON.
    ['placing: a result\'s Base64 → bytes', () => codec.base64Decode(placed)],
    ['floor: native Base64 → bytes', () => Buffer.from(placed, 'base64')],
  ];
  console.log(`${n}×${n} RGB (${(px.length / 1048576).toFixed(1)} MiB of pixels)`);
  for (const [name, fn] of rows) {
    const r = time(fn);
    console.log(`  ${name.padEnd(44)} ${r.ms.padStart(22)} ms   ${(r.out.length / 1048576).toFixed(2)} MiB ${name.includes('→ bytes') ? 'of bytes' : 'of text'}`);
  }
}
