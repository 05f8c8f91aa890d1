// The plug-in's own inflate and PNG reader (masks arrive as PNG data URLs, and Photoshop's
// runtime has no zlib): the table-driven ones against the plain bit-at-a-time references kept
// beside them, and against the truth — Node's zlib for the bytes, the samples a test wrote for
// the pixels. Same bytes for every valid stream, the same refusal for every broken one.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { loadPlugin } from './harness.mjs';
import { noise } from './noise.mjs';

const h = loadPlugin({ docs: [], start: false });
after(() => h.dispose());
const codec = h.require('src/codec.js');

// What a call gave: its bytes, or the message it refused with (the plug-in's errors come from
// its own realm, so they are told apart by name and message).
function outcome(fn) {
  try {
    const r = fn();
    return { bytes: Buffer.from(r.buffer, r.byteOffset, r.length).toString('base64') };
  } catch (e) {
    return { refused: `${e && e.name}: ${e && e.message}` };
  }
}
const inflate = (z, limit) => outcome(() => codec.inflateZlib(z, limit));
const inflateRef = (z, limit) => outcome(() => codec.inflateZlibReference(z, limit));
const b64 = (bytes) => ({ bytes: Buffer.from(bytes).toString('base64') });
const refusal = (message) => ({ refused: `RangeError: ${message}` });
const ENDS_EARLY = refusal('压缩数据提前结束');
const BAD_CODE = refusal('压缩数据的编码无效');
const TOO_LARGE = refusal('解压后的数据超出图像大小');

// ── Data to deflate ────────────────────────────────────────────────────────────────────────
const DATA = {
  random: (n) => noise(n, n + 1),
  // Runs of one byte and of short patterns: matches of distance 1, 2 and 3, up to 258 long.
  repetitive: (n) => Uint8Array.from({ length: n }, (_, i) => ((i >> 9) % 3 === 0 ? 7 : (i >> 9) % 3 === 1 ? i % 2 * 200 : i % 3 * 50)),
  // A mask's rows: flat 0 and 255 with a soft edge that moves from row to row.
  'image-like': (n) => Uint8Array.from({ length: n }, (_, i) => { const x = i % 331, y = (i / 331) | 0; return Math.max(0, Math.min(255, (x - 100 - y) * 40)); }),
  // Symbol counts along the Fibonacci numbers, shuffled: Huffman-only coding gives codes of 15 bits.
  skewed: (n) => {
    const fib = [1, 1];
    while (fib.length < 21) fib.push(fib[fib.length - 1] + fib[fib.length - 2]);
    const base = fib.flatMap((f, s) => new Array(f).fill(s * 11));
    const r = noise(base.length * 2, 77);
    for (let i = base.length - 1; i > 0; i--) { const j = ((r[2 * i] << 8) | r[2 * i + 1]) % (i + 1); [base[i], base[j]] = [base[j], base[i]]; }
    return Uint8Array.from({ length: n }, (_, i) => base[i % base.length]);
  },
};

// ── A small deflate writer, to reach the cases zlib chooses not to write ──────────────────────
const LEN_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258];
const LEN_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
const DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577];
const DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13];
const CLEN_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];
const FIXED_LIT = Array.from({ length: 288 }, (_, i) => (i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8));
// Distance symbols 30 and 31 have fixed codes too, which the decode must refuse.
const FIXED_DIST = new Array(32).fill(5);

class BitWriter {
  constructor() { this.bytes = []; this.acc = 0; this.n = 0; }
  put(v, n) { for (let i = 0; i < n; i++) { this.acc |= ((v >> i) & 1) << this.n; if (++this.n === 8) { this.bytes.push(this.acc); this.acc = 0; this.n = 0; } } }
  // A Huffman code goes in from its first (highest) bit.
  code(c, len) { for (let i = len - 1; i >= 0; i--) this.put((c >> i) & 1, 1); }
  align() { if (this.n) { this.bytes.push(this.acc); this.acc = 0; this.n = 0; } }
}
function canonical(lengths) {
  const count = new Array(16).fill(0);
  for (const l of lengths) if (l) count[l]++;
  const next = new Array(16).fill(0);
  for (let l = 1, code = 0; l < 16; l++) { code = (code + (l > 1 ? count[l - 1] : 0)) << 1; next[l] = code; }
  return lengths.map((l) => (l ? next[l]++ : -1));
}
function symbolOf(base, v) { let s = 0; while (s + 1 < base.length && base[s + 1] <= v) s++; return s; }

// tokens: a byte, [length, distance], {sym} (a literal/length symbol as it is), {len, dsym} (a
// length, then a distance symbol as it is), {bits: [value, n]} (raw bits).
function writeTokens(w, tokens, lit, dist) {
  const lc = canonical(lit), dc = canonical(dist);
  // A symbol the block's code has no code for is a mistake in the case, not a stream to test.
  const code = (codes, lens, s) => { assert.ok(lens[s] > 0, `symbol ${s} has a code`); w.code(codes[s], lens[s]); };
  for (const t of tokens) {
    if (typeof t === 'number') code(lc, lit, t);
    else if (Array.isArray(t)) {
      const [len, d] = t, ls = symbolOf(LEN_BASE, len), ds = symbolOf(DIST_BASE, d);
      code(lc, lit, 257 + ls); w.put(len - LEN_BASE[ls], LEN_EXTRA[ls]);
      code(dc, dist, ds); w.put(d - DIST_BASE[ds], DIST_EXTRA[ds]);
    } else if (t.bits) w.put(t.bits[0], t.bits[1]);
    else if (t.mark) w.marked = w.bytes.length * 8 + w.n;
    else if (t.dsym !== undefined) {
      const ls = symbolOf(LEN_BASE, t.len);
      code(lc, lit, 257 + ls); w.put(t.len - LEN_BASE[ls], LEN_EXTRA[ls]);
      code(dc, dist, t.dsym);
    } else code(lc, lit, t.sym);
  }
}
// The code lengths of a dynamic block as code-length symbols, runs of zeros and repeats of the
// last length folded (17, 18, 16), as encoders write them: [symbol, extra bits' value].
function lengthSymbols(all) {
  const out = [];
  for (let i = 0; i < all.length;) {
    let run = 1;
    while (i + run < all.length && all[i + run] === all[i]) run++;
    if (all[i] === 0 && run >= 11) { const r = Math.min(run, 138); out.push([18, r - 11]); i += r; }
    else if (all[i] === 0 && run >= 3) { out.push([17, run - 3]); i += run; }
    else if (i > 0 && all[i] === all[i - 1] && run >= 3) { const r = Math.min(run, 6); out.push([16, r - 3]); i += r; }
    else { out.push([all[i], 0]); i++; }
  }
  return out;
}
// The code-length code: 0–12 of four bits, 13–18 of five, a complete code zlib accepts.
const CLEN_LENGTHS = Array.from({ length: 19 }, (_, s) => (s <= 12 ? 4 : 5));
const CLEN_EXTRA_BITS = { 16: 2, 17: 3, 18: 7 };

// A zlib stream of the given blocks, its Adler-32 that of the bytes the tokens stand for, and
// those bytes. Blocks: {stored: bytes, nlen?}, {fixed: tokens}, {lit, dist, tokens, header?}.
function deflateBlocks(blocks, { end = true } = {}) {
  const w = new BitWriter();
  const bytes = [];
  blocks.forEach((b, k) => {
    const last = k === blocks.length - 1 && end ? 1 : 0;
    w.put(last, 1);
    if (b.stored) {
      w.put(0, 2); w.align();
      const n = b.stored.length;
      w.bytes.push(n & 255, n >> 8, b.nlen !== undefined ? b.nlen & 255 : ~n & 255, b.nlen !== undefined ? b.nlen >> 8 : (~n >> 8) & 255, ...b.stored);
      bytes.push(...b.stored);
      return;
    }
    let lit = FIXED_LIT, dist = FIXED_DIST;
    if (b.fixed) w.put(1, 2);
    else {
      w.put(2, 2);
      lit = b.lit; dist = b.dist;
      w.put(lit.length - 257, 5); w.put(dist.length - 1, 5); w.put(19 - 4, 4);
      for (let i = 0; i < 19; i++) w.put(CLEN_LENGTHS[CLEN_ORDER[i]], 3);
      const cc = canonical(CLEN_LENGTHS);
      for (const [s, x] of b.header || lengthSymbols([...lit, ...dist])) { w.code(cc[s], CLEN_LENGTHS[s]); if (s >= 16) w.put(x, CLEN_EXTRA_BITS[s]); }
    }
    const tokens = b.fixed || b.tokens;
    writeTokens(w, tokens, lit, dist);
    for (const t of tokens) {
      if (typeof t === 'number') bytes.push(t);
      else if (Array.isArray(t)) for (let i = 0; i < t[0]; i++) bytes.push(bytes[bytes.length - t[1]]);
    }
    if (!b.open) w.code(canonical(lit)[256], lit[256]);
  });
  w.align();
  const out = Buffer.from([0x78, 0x01, ...w.bytes, 0, 0, 0, 0]);
  out.writeUInt32BE(adler32(bytes), out.length - 4);
  return { z: out, bytes: Uint8Array.from(bytes), marked: w.marked === undefined ? -1 : w.marked + 16 };
}
function adler32(bytes) {
  let a = 1, b = 0;
  for (const v of bytes) { a = (a + v) % 65521; b = (b + a) % 65521; }
  return ((b << 16) | a) >>> 0;
}

// A literal/length code with codes of every length up to 15 (the end of block and the length
// 258 among the longest), and a distance code likewise (distances 1–3 short, 32768 longest).
function deepCode() {
  const lit = new Array(286).fill(0), dist = new Array(30).fill(0);
  [65, 257, 66, 264, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 256, 285].forEach((s, k) => { lit[s] = Math.min(15, k + 1); });
  [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 29, 28].forEach((s, k) => { dist[s] = Math.min(15, k + 1); });
  return { lit, dist };
}
const deep = deepCode();
const history = noise(32768 + 50, 3);

// Hand-made streams zlib accepts: each case of the decode, checked against the bytes they stand
// for, Node's inflate and the reference.
const MADE = [
  ['an empty stored block', [{ stored: [] }]],
  ['an empty fixed block', [{ fixed: [] }]],
  ['an empty dynamic block', [{ lit: [...new Array(256).fill(0), 1, 1], dist: [1], tokens: [] }]],
  ['a stored block of 65,535 bytes', [{ stored: [...noise(65535, 1)] }]],
  ['a stored block after a fixed one, on the next whole byte', [{ fixed: [1, 2, 3] }, { stored: [9, 8, 7] }, { fixed: [4, [3, 1]] }]],
  ['fixed: distance 1, length 258 (a run)', [{ fixed: [42, [258, 1], [258, 1]] }]],
  ['fixed: distance 2, length 3 and 258 (overlapping)', [{ fixed: [1, 2, [3, 2], [258, 2]] }]],
  ['fixed: distance 3, length 258', [{ fixed: [1, 2, 3, [258, 3], [4, 3]] }]],
  ['fixed: distances as far back as 32768, lengths 3 and 258', [{ stored: [...history] }, { fixed: [[258, 32768], [3, 32768], [258, 32767], [100, 24577], [3, 258], [258, 259]] }]],
  ['fixed: every length symbol and its extra bits', [{ fixed: [5, 6, 7, 8, 9, ...LEN_BASE.flatMap((b, s) => [[b, 4], [b + (1 << LEN_EXTRA[s]) - 1, 5]]).filter(([l]) => l <= 258)] }]],
  ['fixed: every distance symbol and its extra bits', [{ stored: [...history] }, { fixed: DIST_BASE.flatMap((b, s) => [[3, b], [4, b + (1 << DIST_EXTRA[s]) - 1]]).filter(([, d]) => d <= 32768) }]],
  ['fixed: every literal, those of 8 and of 9 bits', [{ fixed: Array.from({ length: 256 }, (_, i) => i) }]],
  ['dynamic: codes of every length to 15, end of block and length 258 the longest', [{ stored: [...history] }, { ...deep, tokens: [65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, [3, 1], [10, 2], [258, 3], [258, 32768], [258, 24577], [10, 13]] }]],
  ['dynamic: one distance code of one bit', [{ lit: [...new Array(65).fill(0), 2, 2, ...new Array(189).fill(0), 2, 2], dist: [1], tokens: [65, 66, [3, 1], 65] }]],
  ['dynamic: no distance codes, literals only', [{ lit: [...new Array(65).fill(0), 1, ...new Array(190).fill(0), 1], dist: [0], tokens: [65, 65, 65] }]],
  // Repeats of 8 (16), and one run of zeros (18) from the literal code's end into the distances'.
  ['dynamic: code lengths written with repeats, one across the literal and distance codes', [{ stored: [...history] }, { lit: Array.from({ length: 286 }, (_, i) => (i < 254 || i === 258 ? 8 : i === 256 || i === 257 ? 9 : 0)), dist: [...new Array(28).fill(0), 1, 1], tokens: [1, 2, [3, 24577], [4, 32768], 253] }]],
  ['many blocks of each kind', Array.from({ length: 60 }, (_, k) => (k % 3 === 0 ? { stored: [k, k + 1] } : k % 3 === 1 ? { fixed: [k, [3, 2]] } : { ...deep, tokens: [65, 66, [3, 1]] }))],
];

// Incomplete or over-subscribed codes, a stored block whose length's complement is wrong: Node's
// zlib refuses them and the plain decode reads them; the fast one must read them the same.
const LENIENT = [
  ['an over-subscribed literal code whose last codes cannot be reached', [{ lit: [...new Array(65).fill(0), 1, ...new Array(190).fill(0), 2, 2, 2], dist: [1], tokens: [65, 65, [3, 1], 65, 65] }]],
  ['an incomplete literal code', [{ lit: [...new Array(65).fill(0), 3, 3, ...new Array(189).fill(0), 3, 3], dist: [2, 2], tokens: [65, 66, [3, 1]] }]],
  ['a stored block whose length complement is wrong', [{ stored: [1, 2, 3], nlen: 0 }]],
];

// Made to fail: [what, blocks, options, the refusal]. Each is refused by both decodes alike.
const refusedCases = [
  ['a distance before the first byte', [{ fixed: [1, [3, 2]] }], {}, BAD_CODE],
  ['length symbol 286 of the fixed code', [{ fixed: [1, { sym: 286 }] }], {}, BAD_CODE],
  ['distance symbol 30 of the fixed code', [{ fixed: [1, 2, { len: 3, dsym: 30 }] }], {}, BAD_CODE],
  ['a repeat of the previous length with none before it', [{ ...deep, tokens: [], header: [[16, 0]] }], {}, BAD_CODE],
  ['code lengths repeated past the end of the codes', [{ ...deep, tokens: [], header: [[18, 127], [18, 127], [18, 127]] }], {}, BAD_CODE],
  ['bits that begin no code of an incomplete code, 15 of them left', [{ lit: [...new Array(65).fill(0), 2, ...new Array(190).fill(0), 2], dist: [1], tokens: [65, { bits: [3, 2] }], open: true }], {}, BAD_CODE],
  ['bits that begin no code of an incomplete code, fewer than 15 left', [{ lit: [...new Array(65).fill(0), 2, ...new Array(190).fill(0), 2], dist: [1], tokens: [65, { bits: [3, 2] }], open: true }], { cut: 4 }, ENDS_EARLY],
  ['a stored block longer than the stream', [{ stored: [1, 2, 3] }], { cut: 6 }, ENDS_EARLY],
];

test('streams from Node\'s zlib inflate to the bytes deflated, at every level and strategy, as the reference reads them', async (t) => {
  const strategies = { default: zlib.constants.Z_DEFAULT_STRATEGY, rle: zlib.constants.Z_RLE, 'huffman only': zlib.constants.Z_HUFFMAN_ONLY, fixed: zlib.constants.Z_FIXED, filtered: zlib.constants.Z_FILTERED };
  for (const [kind, make] of Object.entries(DATA)) {
    for (const [name, strategy] of Object.entries(strategies)) {
      await t.test(`${kind}, ${name}`, () => {
        for (let level = 0; level <= 9; level++) {
          for (const n of [0, 1, 300, 70000]) {
            const data = make(n);
            const z = zlib.deflateSync(data, { level, strategy });
            const want = b64(data);
            assert.deepEqual(inflate(z, n), want, `level ${level}, ${n} bytes`);
            if (n <= 300 || level % 3 === 0) assert.deepEqual(inflateRef(z, n), want, `the reference, level ${level}, ${n} bytes`);
          }
        }
      });
    }
  }
  await t.test('a skewed histogram gives codes of 15 bits', () => {
    // Read back the first block's literal code lengths with the writer's own tables: the case is
    // only reached if zlib wrote a 15-bit code.
    const z = zlib.deflateSync(DATA.skewed(70000), { strategy: zlib.constants.Z_HUFFMAN_ONLY });
    assert.equal(maxLiteralLength(z), 15);
  });
});

// The longest literal/length code of a stream's first block, if it is dynamic.
function maxLiteralLength(z) {
  let pos = 2, acc = 0, n = 0;
  const bits = (k) => { while (n < k) { acc |= z[pos++] << n; n += 8; } const v = acc & ((1 << k) - 1); acc >>>= k; n -= k; return v; };
  bits(1);
  assert.equal(bits(2), 2, 'a dynamic first block');
  const hlit = bits(5) + 257, hdist = bits(5) + 1, hclen = bits(4) + 4;
  const cl = new Array(19).fill(0);
  for (let i = 0; i < hclen; i++) cl[CLEN_ORDER[i]] = bits(3);
  const codes = canonical(cl);
  const lengths = [];
  while (lengths.length < hlit + hdist) {
    let code = 0, len = 0, sym = -1;
    while (sym < 0) { code = (code << 1) | bits(1); len++; sym = cl.findIndex((l, s) => l === len && codes[s] === code); }
    if (sym < 16) lengths.push(sym);
    else if (sym === 16) { const r = 3 + bits(2), v = lengths[lengths.length - 1]; for (let i = 0; i < r; i++) lengths.push(v); }
    else { const r = sym === 17 ? 3 + bits(3) : 11 + bits(7); for (let i = 0; i < r; i++) lengths.push(0); }
  }
  return Math.max(...lengths.slice(0, hlit));
}

test('hand-made streams reach every kind of block, code and copy, and read as Node\'s zlib and the reference read them', async (t) => {
  for (const [what, blocks] of MADE) {
    await t.test(what, () => {
      const { z, bytes } = deflateBlocks(blocks);
      assert.ok(Buffer.from(zlib.inflateSync(z)).equals(Buffer.from(bytes)), `${what}: Node's zlib reads the stream as written`);
      assert.deepEqual(inflate(z, bytes.length), b64(bytes), what);
      assert.deepEqual(inflateRef(z, bytes.length), b64(bytes), `${what}: the reference`);
    });
  }
  for (const [what, blocks] of LENIENT) {
    await t.test(what, () => {
      const { z, bytes } = deflateBlocks(blocks);
      assert.throws(() => zlib.inflateSync(z), undefined, `${what}: Node's zlib refuses it`);
      assert.deepEqual(inflateRef(z, 1e6), b64(bytes), `${what}: the reference`);
      assert.deepEqual(inflate(z, 1e6), b64(bytes), what);
    });
  }
});

test('broken streams are refused with the reference\'s message', async (t) => {
  const cases = [
    ['one byte', Buffer.from([0x78]), refusal('不是 zlib 数据')],
    ['not deflate', Buffer.from([0x79, 0x9c, 0, 0]), refusal('不是 zlib 数据')],
    ['a header that fails its check', Buffer.from([0x78, 0x9d, 0, 0]), refusal('不是 zlib 数据')],
    ['block type 3', Buffer.from([0x78, 0x01, 0b111, 0, 0, 0, 0]), refusal('压缩数据的块类型无效')],
    ['nothing after the header', Buffer.from([0x78, 0x01]), ENDS_EARLY],
  ];
  for (const [what, blocks, { cut = 0 }, want] of refusedCases) {
    const { z } = deflateBlocks(blocks, { end: true });
    cases.push([what, cut ? z.subarray(0, z.length - cut) : z, want]);
  }
  for (const [what, z, want] of cases) {
    await t.test(what, () => {
      assert.deepEqual(inflateRef(z, 1e6), want, `${what}: the reference`);
      assert.deepEqual(inflate(z, 1e6), want, what);
    });
  }
});

test('bits that begin no code are refused as a bad code with 15 bits left, as ending early with 14', async (t) => {
  // Codes 00 (A), 010 (B), 011 (end of block); a 1 begins none. As many A and B before it as put
  // the 1 where exactly `left` bits of the stream remain from it.
  const lit = Array.from({ length: 258 }, (_, i) => (i === 65 ? 2 : i === 66 || i === 256 ? 3 : 0));
  for (const [left, want] of [[13, ENDS_EARLY], [14, ENDS_EARLY], [15, BAD_CODE], [16, BAD_CODE], [23, BAD_CODE]]) {
    await t.test(`${left} bits left`, () => {
      let made = null;
      for (let a = 0; a < 4 && !made; a++) for (let b = 0; b < 8 && !made; b++) {
        const tokens = [...new Array(a).fill(65), ...new Array(b).fill(66), { mark: true }, { bits: [1, 1] }, { bits: [0, left - 1] }];
        const m = deflateBlocks([{ lit, dist: [1], tokens, open: true }]);
        if ((m.marked + left) % 8 === 0) made = m;
      }
      const z = made.z.subarray(0, (made.marked + left) / 8);
      assert.deepEqual(inflateRef(z, 1e6), want, 'the reference');
      assert.deepEqual(inflate(z, 1e6), want);
    });
  }
});

test('the output limit holds exactly: a stream of n bytes reads with a limit of n and is refused with n − 1', async (t) => {
  const cases = [
    ['ending on a literal', deflateBlocks([{ fixed: [1, 2, [10, 2], 3] }])],
    ['ending on a copy', deflateBlocks([{ fixed: [1, 2, [10, 2]] }])],
    ['ending on a stored block', deflateBlocks([{ fixed: [1, 2, [10, 2]] }, { stored: [5, 6, 7] }])],
    ['ending on a copy of 258 after 15-bit codes', deflateBlocks([{ ...deep, tokens: [65, 66, 67, [258, 3]] }])],
    // Far more than the first buffer (four times the stream) holds: the limit meets the growth.
    ['a megabyte of zeros from zlib', { z: zlib.deflateSync(new Uint8Array(1 << 20)), bytes: new Uint8Array(1 << 20) }],
    ['an image-like stream from zlib', { z: zlib.deflateSync(DATA['image-like'](200000)), bytes: DATA['image-like'](200000) }],
    ['random bytes stored by zlib', { z: zlib.deflateSync(noise(100000, 5), { level: 0 }), bytes: noise(100000, 5) }],
  ];
  for (const [what, { z, bytes }] of cases) {
    await t.test(what, () => {
      const n = bytes.length;
      for (const [limit, want] of [[n, b64(bytes)], [n + 1, b64(bytes)], [n - 1, TOO_LARGE], [n >> 1, TOO_LARGE], [0, n ? TOO_LARGE : b64(bytes)]]) {
        assert.deepEqual(inflateRef(z, limit), want, `${what}: the reference, limit ${limit} of ${n}`);
        assert.deepEqual(inflate(z, limit), want, `${what}: limit ${limit} of ${n}`);
      }
    });
  }
});

test('a stream cut short at any byte is refused as ending early, and one cut only in its checksum still reads', () => {
  // Runs of 258 reach 32768 bytes back, so the last copies carry a distance's 13 extra bits and
  // a length's 5, where a cut falls between a copy's parts.
  const runs = new Array(128).fill([258, 1]);
  const { z, bytes } = deflateBlocks([{ stored: [1, 2, 3, 4] }, { fixed: [5, [6, 1], 200, [3, 2], ...runs, 7, [250, 32768], [240, 30001]] }, { ...deep, tokens: [65, 66, [258, 1], [3, 2], 76] }, { fixed: [9, [229, 24999]] }]);
  const fromZlib = zlib.deflateSync(DATA['image-like'](3000), { level: 9 });
  for (const [what, s, data] of [['hand-made', z, bytes], ['from zlib', fromZlib, DATA['image-like'](3000)]]) {
    for (let cut = 2; cut <= s.length; cut++) {
      // The decode never reads the Adler-32: four bytes at the end that only it needs.
      const want = cut >= s.length - 4 ? b64(data) : ENDS_EARLY;
      const part = s.subarray(0, cut);
      assert.deepEqual(inflate(part, 1e6), want, `${what}, ${cut} of ${s.length} bytes`);
      assert.deepEqual(inflateRef(part, 1e6), want, `${what}: the reference, ${cut} of ${s.length} bytes`);
      // Cut short and too large for its limit as well: a copy is read whole before its room is
      // checked, so which refusal comes depends on where the cut falls, as in the reference.
      for (const limit of [data.length - 1, data.length - 300]) {
        assert.deepEqual(inflate(part, limit), inflateRef(part, limit), `${what}, ${cut} of ${s.length} bytes, limit ${limit}`);
      }
    }
  }
});

test('a valid stream with any one bit flipped reads as the reference reads it, or is refused as it refuses', () => {
  const streams = [
    ['fixed', deflateBlocks([{ fixed: [...noise(40, 2), [258, 1], [20, 7]] }]).z],
    ['dynamic, 15-bit codes', deflateBlocks([{ stored: [...noise(300, 4)] }, { ...deep, tokens: [65, 66, [258, 3], [10, 13], 70, 76, [3, 1]] }]).z],
    ['zlib, image-like', zlib.deflateSync(DATA['image-like'](2000), { level: 9 })],
    ['zlib, random text', zlib.deflateSync(Uint8Array.from(noise(2000, 8), (v) => 97 + (v % 13)))],
    ['zlib, huffman only', zlib.deflateSync(DATA.skewed(1500), { strategy: zlib.constants.Z_HUFFMAN_ONLY })],
  ];
  const r = noise(4 * 4000, 11);
  let refused = 0, read = 0;
  for (let k = 0; k < 4000; k++) {
    const [what, z] = streams[k % streams.length];
    const bit = ((r[4 * k] << 16) | (r[4 * k + 1] << 8) | r[4 * k + 2]) % ((z.length - 2) * 8) + 16;
    const flipped = Uint8Array.from(z);
    flipped[bit >> 3] ^= 1 << (bit & 7);
    const want = inflateRef(flipped, 1e6);
    assert.deepEqual(inflate(flipped, 1e6), want, `${what}, bit ${bit} flipped`);
    if (want.refused) refused++; else read++;
  }
  // Both kinds of outcome were compared, not only one.
  assert.ok(refused > 400 && read > 400, `${refused} refused, ${read} read`);
});

// ── PNG ────────────────────────────────────────────────────────────────────────────────────
const SPP = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
const ADAM7 = [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]];

function chunk(type, body) {
  const b = Buffer.alloc(12 + body.length);
  b.writeUInt32BE(body.length, 0); b.write(type, 4, 'latin1'); Buffer.from(body).copy(b, 8);
  b.writeUInt32BE(zlib.crc32(b.subarray(4, 8 + body.length)), 8 + body.length);
  return b;
}
// The filter a PNG encoder would have applied, forward, to one line (prev: the unfiltered line above).
function filterLine(f, line, prev, bpp) {
  const out = Buffer.alloc(line.length);
  for (let i = 0; i < line.length; i++) {
    const a = i >= bpp ? line[i - bpp] : 0, b = prev ? prev[i] : 0, c = i >= bpp && prev ? prev[i - bpp] : 0;
    const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
    const pred = f === 1 ? a : f === 2 ? b : f === 3 ? (a + b) >> 1 : f === 4 ? (pa <= pb && pa <= pc ? a : pb <= pc ? b : c) : 0;
    out[i] = (line[i] - pred) & 255;
  }
  return out;
}
// A PNG of samples sample(x, y, s) (the bit depth's own values), its lines filtered by
// filterOf(pass line, pass), deflated by zlib and cut into `parts` IDAT chunks.
function makePng({ width, height, colorType, depth, interlace = 0, sample, filterOf, palette, trns, parts = 1, level = 6, raw: rawOverride }) {
  const spp = SPP[colorType];
  const bpp = Math.max(1, (spp * depth) >> 3);
  const lines = [];
  for (const [x0, y0, dx, dy] of interlace ? ADAM7 : [[0, 0, 1, 1]]) {
    const pw = Math.ceil((width - x0) / dx), ph = Math.ceil((height - y0) / dy);
    if (pw <= 0 || ph <= 0) continue;
    const stride = Math.ceil((pw * spp * depth) / 8);
    let prev = null;
    for (let y = 0; y < ph; y++) {
      const line = Buffer.alloc(stride);
      for (let x = 0; x < pw; x++) for (let s = 0; s < spp; s++) {
        const v = sample(x0 + x * dx, y0 + y * dy, s), k = x * spp + s;
        if (depth === 16) line.writeUInt16BE(v, k * 2);
        else if (depth === 8) line[k] = v;
        else line[(k * depth) >> 3] |= v << (8 - depth - ((k * depth) & 7));
      }
      const f = filterOf(y, lines.length >> 1);
      lines.push(Buffer.from([f]), f <= 4 ? filterLine(f, line, prev, bpp) : line);
      prev = line;
    }
  }
  const z = zlib.deflateSync(rawOverride || Buffer.concat(lines), { level });
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0); head.writeUInt32BE(height, 4); head[8] = depth; head[9] = colorType; head[12] = interlace;
  const idats = [];
  const step = Math.max(1, Math.ceil(z.length / parts));
  for (let at = 0; at < z.length; at += step) idats.push(chunk('IDAT', z.subarray(at, at + step)));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head), ...(palette ? [chunk('PLTE', palette)] : []), ...(trns ? [chunk('tRNS', trns)] : []), ...idats, chunk('IEND', Buffer.alloc(0))]);
}
// The pixels such a PNG stands for, worked out from its samples as the plug-in documents them:
// sixteen bits keep their high byte, fewer are scaled to 0–255, a palette index is looked up,
// a transparent colour or palette entry gives alpha.
function expectedPixels({ width, height, colorType, depth, sample, palette, trns }) {
  const spp = SPP[colorType], max = (1 << depth) - 1;
  const to8 = (v) => (depth === 16 ? v >> 8 : Math.round((v * 255) / max));
  const out = [];
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) {
    if (colorType === 3) {
      const i = sample(x, y, 0);
      out.push(palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]);
      if (trns) out.push(i < trns.length ? trns[i] : 255);
      continue;
    }
    const v = Array.from({ length: spp }, (_, s) => sample(x, y, s));
    out.push(...v.map(to8));
    if (trns) {
      const key = Array.from({ length: spp }, (_, s) => trns.readUInt16BE(2 * s));
      out.push(v.every((s, k) => s === key[k]) ? 0 : 255);
    }
  }
  return Uint8Array.from(out);
}

const pngOutcome = (fn) => {
  try { const r = fn(); return { size: [r.width, r.height, r.channels], pixels: Buffer.from(r.pixels).toString('base64') }; } catch (e) { return { refused: `${e && e.name}: ${e && e.message}` }; }
};

test('PNGs of every colour type and bit depth, each filter, interlaced or not, read as their samples say and as the reference reads them', async (t) => {
  const kinds = [[0, [1, 2, 4, 8, 16]], [2, [8, 16]], [3, [1, 2, 4, 8]], [4, [8, 16]], [6, [8, 16]]];
  const filters = { none: () => 0, sub: () => 1, up: () => 2, average: () => 3, paeth: () => 4, 'each in turn': (y, k) => (k * 3 + y) % 5 };
  for (const [colorType, depths] of kinds) {
    for (const depth of depths) {
      for (const variant of colorType === 0 || colorType === 2 || colorType === 3 ? ['', 'tRNS'] : ['']) {
        await t.test(`colour type ${colorType}, ${depth} bits${variant ? ', with ' + variant : ''}`, () => {
          const max = (1 << depth) - 1, spp = SPP[colorType];
          const entries = colorType === 3 ? Math.min(max + 1, 256) : 0;
          const palette = colorType === 3 ? Buffer.from(noise(entries * 3, depth)) : undefined;
          for (const interlace of [0, 1]) for (const width of [1, 2, 3, 7, 8, 9]) for (const height of [1, 3, 5, 9]) {
            const seed = noise(width * height * spp * 2 + 1, width * 13 + height * 7 + depth);
            // Samples over the whole range, with a run of the transparent colour's value.
            const sample = (x, y, s) => {
              if (variant && (x + y) % 3 === 0) return colorType === 3 ? 0 : (s * 3 + 1) & max;
              const k = (y * width + x) * spp + s;
              const v = depth === 16 ? (seed[2 * k] << 8) | seed[2 * k + 1] : seed[k] & max;
              return colorType === 3 ? v % entries : v;
            };
            let trns;
            if (variant && colorType === 3) trns = Buffer.from(noise(Math.max(1, entries >> 1), 5));
            else if (variant) { trns = Buffer.alloc(2 * spp); for (let s = 0; s < spp; s++) trns.writeUInt16BE((s * 3 + 1) & max, 2 * s); }
            const want = expectedPixels({ width, height, colorType, depth, sample, palette, trns });
            for (const [name, filterOf] of Object.entries(filters)) {
              const what = `${width}×${height}, ${interlace ? 'interlaced' : 'not interlaced'}, filter ${name}`;
              const png = makePng({ width, height, colorType, depth, interlace, sample, filterOf, palette, trns, parts: (width + height) % 3 + 1 });
              const truth = { size: [width, height, want.length / (width * height)], pixels: Buffer.from(want).toString('base64') };
              assert.deepEqual(pngOutcome(() => codec.decodePng(png)), truth, what);
              assert.deepEqual(pngOutcome(() => codec.decodePngReference(png)), truth, `${what}: the reference`);
            }
          }
        });
      }
    }
  }
});

test('PNGs of bit depths their colour type does not have are read as the reference reads them', () => {
  for (const colorType of [0, 2, 3, 4, 6]) for (const depth of [1, 2, 4, 8, 16]) for (const interlace of [0, 1]) for (const width of [1, 3, 9]) {
    const spp = SPP[colorType], max = (1 << depth) - 1, seed = noise(width * 5 * spp * 2, width + depth);
    const sample = (x, y, s) => (depth === 16 ? (seed[(y * width + x) * spp + s] << 8) | seed[(y * width + x) * spp + s + 1] : seed[(y * width + x) * spp + s] & max);
    const png = makePng({ width, height: 5, colorType, depth, interlace, sample, filterOf: (y, k) => k % 5, palette: Buffer.from(noise(768, 1)), trns: colorType === 4 ? Buffer.from([0, 1]) : undefined });
    const what = `colour type ${colorType}, ${depth} bits, ${width} wide${interlace ? ', interlaced' : ''}`;
    assert.deepEqual(pngOutcome(() => codec.decodePng(png)), pngOutcome(() => codec.decodePngReference(png)), what);
  }
});

test('broken PNGs are refused with the reference\'s message, the first fault met the one named', async (t) => {
  const grey = (x, y) => (x * 37 + y * 11) & 255;
  const base = { width: 9, height: 7, colorType: 0, depth: 8, sample: grey, filterOf: () => 1 };
  const good = makePng(base);
  const header = (patch) => { const b = Buffer.from(good); patch(b); b.writeUInt32BE(zlib.crc32(b.subarray(12, 29)), 29); return b; };
  const idx = (x, y) => (x + y) % 4;
  const pal = Buffer.from(noise(12, 3));
  const cases = [
    ['not a PNG', Buffer.from('GIF89a' + 'x'.repeat(40)), '不是 PNG 图'],
    ['a chunk longer than the file', good.subarray(0, 50), 'PNG 数据提前结束'],
    ['no width', header((b) => b.writeUInt32BE(0, 16)), 'PNG 头无效'],
    ['bit depth 3', header((b) => { b[24] = 3; }), 'PNG 头无效'],
    ['colour type 5', header((b) => { b[25] = 5; }), 'PNG 头无效'],
    ['more than 100 million pixels', header((b) => { b.writeUInt32BE(20000, 16); b.writeUInt32BE(5001, 20); }), 'PNG 头无效'],
    ['a picture larger than its data', header((b) => b.writeUInt32BE(8, 20)), 'PNG 数据提前结束'],
    // 800 MB claimed by a hundred bytes: refused once they run out, nothing that size made first.
    ['a picture of 10000×10000 sixteen-bit RGBA from a few bytes', header((b) => { b.writeUInt32BE(10000, 16); b.writeUInt32BE(10000, 20); b[24] = 16; b[25] = 6; }), 'PNG 数据提前结束'],
    ['a picture smaller than its data', header((b) => b.writeUInt32BE(6, 20)), '解压后的数据超出图像大小'],
    ['filter 5 on a line', makePng({ ...base, filterOf: (y) => (y === 4 ? 5 : 2) }), 'PNG 行过滤方式无效'],
    ['filter 5 on an interlaced picture\'s last pass', makePng({ ...base, interlace: 1, filterOf: (y, k) => (k === 13 ? 5 : 4) }), 'PNG 行过滤方式无效'],
    ['a palette picture without a palette', makePng({ ...base, colorType: 3, sample: idx }), 'PNG 调色板无效'],
    ['a palette index past the palette', makePng({ ...base, colorType: 3, sample: (x, y) => (x === 5 && y === 3 ? 4 : idx(x, y)), palette: pal }), 'PNG 调色板无效'],
    ['a palette index on the palette\'s last, partial entry', makePng({ ...base, colorType: 3, sample: (x, y) => (x === 2 && y === 6 ? 4 : idx(x, y)), palette: Buffer.from(noise(14, 3)) }), 'PNG 调色板无效'],
    ['a palette index past the palette on a line above a bad filter', makePng({ ...base, colorType: 3, sample: (x, y) => (y === 2 && x === 8 ? 9 : idx(x, y)), palette: pal, filterOf: (y) => (y === 3 ? 7 : 0) }), 'PNG 调色板无效'],
    ['a bad filter on a line above a palette index past the palette', makePng({ ...base, colorType: 3, sample: (x, y) => (y === 4 ? 9 : idx(x, y)), palette: pal, filterOf: (y) => (y === 3 ? 7 : 0) }), 'PNG 行过滤方式无效'],
    ['its data cut short', makePng({ ...base, raw: Buffer.alloc(40) }), 'PNG 数据提前结束'],
  ];
  for (const [what, png, message] of cases) {
    await t.test(what, () => {
      const want = { refused: `RangeError: ${message}` };
      assert.deepEqual(pngOutcome(() => codec.decodePngReference(png)), want, `${what}: the reference`);
      assert.deepEqual(pngOutcome(() => codec.decodePng(png)), want, what);
    });
  }
});
