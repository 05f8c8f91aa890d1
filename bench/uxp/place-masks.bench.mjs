// What the masks of a placement cost the plug-in, in its own code (uxp-bridge/src/place.js, on
// Node's V8 as UXP's stand-in): the feathered edge, a mask fitted to its rectangle (enlarged
// and shrunk by factors that are not whole), the mask multiplied by the edge, the channel read
// from an RGBA alpha picture and a region's marking box, each against its plain per-pixel
// reference on the same input. Passes alternate reference and fast, so both see the same
// machine; each figure is min / median / max of seven runs, in ms, with the median's ratio.
//   node bench/uxp/place-masks.bench.mjs        (K4_BENCH_SIZES=2048,4096)
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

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

const sizes = (process.env.K4_BENCH_SIZES || '2048,4096').split(',').map(Number).filter((n) => n > 0);
const RUNS = 7;

function noise(n, seed) {
  const out = new Uint8Array(n);
  let s = seed >>> 0;
  for (let i = 0; i < n; i++) { s = (Math.imul(s, 1103515245) + 12345) >>> 0; out[i] = s >>> 24; }
  return out;
}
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
