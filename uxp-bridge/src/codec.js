'use strict';
// Bytes in and out of the bridge's JSON: Base64, the page's mask runs, PNG written without
// compression and PNG read back (masks arrive as PNG data URLs). Photoshop's scripting
// runtime has no zlib and no image decoder reachable from JavaScript, so these are our own.

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const B64_CODES = Uint8Array.from(B64, (c) => c.charCodeAt(0));
const B64_VALUE = (() => {
  const t = new Int16Array(256).fill(-1);
  for (let i = 0; i < 64; i++) t[B64.charCodeAt(i)] = i;
  return t;
})();

// Two Base64 characters per 12 bits, as one 16-bit store in the platform's byte order: half the
// stores and table reads of one character at a time, on the capture's tens of megabytes.
const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
const B64_PAIRS = (() => {
  const t = new Uint16Array(4096);
  for (let i = 0; i < 4096; i++) {
    const first = B64_CODES[i >> 6], second = B64_CODES[i & 63];
    t[i] = LITTLE_ENDIAN ? first | (second << 8) : (first << 8) | second;
  }
  return t;
})();

/**
 * Bytes to Base64 as the codes of its characters, for a request body that carries them as
 * they are (src/wire.js).
 * @param {Uint8Array} bytes
 */
function base64EncodeBytes(bytes) {
  const n = bytes.length;
  const out = new Uint8Array(Math.ceil(n / 3) * 4);
  const pairs = new Uint16Array(out.buffer);
  let o = 0, i = 0;
  for (const whole = n - (n % 3); i < whole; i += 3, o += 2) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    pairs[o] = B64_PAIRS[v >> 12]; pairs[o + 1] = B64_PAIRS[v & 4095];
  }
  o *= 2;
  if (n - i === 1) {
    const v = bytes[i] << 16;
    out[o] = B64_CODES[v >> 18]; out[o + 1] = B64_CODES[(v >> 12) & 63]; out[o + 2] = 61; out[o + 3] = 61;
  } else if (n - i === 2) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out[o] = B64_CODES[v >> 18]; out[o + 1] = B64_CODES[(v >> 12) & 63]; out[o + 2] = B64_CODES[(v >> 6) & 63]; out[o + 3] = 61;
  }
  return out;
}

/**
 * Bytes to Base64 text, turned into text a slice at a time: per-character string building
 * took a second for a 2048² capture.
 * @param {Uint8Array} bytes
 */
function base64Encode(bytes) {
  return asciiText(base64EncodeBytes(bytes));
}

/**
 * Character codes to text, a slice at a time: fromCharCode applied to a typed-array slice
 * takes the codes as they are, where spreading them first would copy each one into an argument
 * list; the slices keep the argument list short.
 * @param {Uint8Array} codes
 */
function asciiText(codes) {
  const parts = [];
  for (let k = 0; k < codes.length; k += 0x2000) parts.push(String(Function.prototype.apply.call(String.fromCharCode, null, codes.subarray(k, k + 0x2000))));
  return parts.join('');
}

/**
 * Base64 text (optionally a data URL) to bytes; null when the text is not Base64, so a
 * broken image is refused before anything is written or placed.
 * @param {string} text
 * @returns {Uint8Array | null}
 */
function base64Decode(text) {
  let s = String(text);
  const comma = s.startsWith('data:') ? s.indexOf(',') : -1;
  if (comma >= 0) s = s.slice(comma + 1);
  let end = s.length;
  while (end > 0 && s.charCodeAt(end - 1) === 61) end--;
  if (s.length - end > 2 || s.length % 4 === 1) return null;
  const out = new Uint8Array(Math.floor((end * 3) / 4));
  const t = B64_VALUE;
  let o = 0, i = 0;
  // Four characters a step; a character outside the alphabet reads -1 (or is past 255) and
  // fails the step's check, so the text is refused as before.
  for (const whole = end - (end % 4); i < whole; i += 4) {
    const c0 = s.charCodeAt(i), c1 = s.charCodeAt(i + 1), c2 = s.charCodeAt(i + 2), c3 = s.charCodeAt(i + 3);
    const v0 = t[c0 & 255], v1 = t[c1 & 255], v2 = t[c2 & 255], v3 = t[c3 & 255];
    if ((v0 | v1 | v2 | v3) < 0 || (c0 | c1 | c2 | c3) > 255) return null;
    const v = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
    out[o] = v >> 16; out[o + 1] = (v >> 8) & 255; out[o + 2] = v & 255;
    o += 3;
  }
  let acc = 0, bits = 0;
  for (; i < end; i++) {
    const v = t[s.charCodeAt(i) & 255];
    if (v < 0 || s.charCodeAt(i) > 255) return null;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (acc >> bits) & 255;
    }
  }
  return o === out.length ? out : out.subarray(0, o);
}

/**
 * The page's mask code: per run one byte of value, then the run length as unsigned LEB128.
 * @param {Uint8Array} code
 * @param {number} total the number of mask pixels the runs must add up to
 * @returns {Uint8Array | null}
 */
function decodeMaskRuns(code, total) {
  const out = new Uint8Array(total);
  let i = 0, o = 0;
  while (i < code.length) {
    const value = code[i++];
    let length = 0, shift = 0, b = 0x80;
    while (b & 0x80) {
      if (i >= code.length || shift > 28) return null;
      b = code[i++];
      length += (b & 0x7f) * Math.pow(2, shift);
      shift += 7;
    }
    if (o + length > total) return null;
    out.fill(value, o, o + length);
    o += length;
  }
  return o === total ? out : null;
}

// CRC-32 eight bytes a step (slicing by 8): table k holds what a byte contributes k bytes before
// the end of the step. Int32 entries keep the arithmetic in small integers.
const CRC_TABLES = (() => {
  const t = new Int32Array(8 * 256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c;
  }
  for (let k = 1; k < 8; k++) for (let n = 0; n < 256; n++) { const c = t[(k - 1) * 256 + n]; t[k * 256 + n] = (c >>> 8) ^ t[c & 255]; }
  return t;
})();

/**
 * The running CRC register over bytes[start, end): start from -1, finish with `~c >>> 0`.
 * @param {number} c @param {Uint8Array} bytes @param {number} start @param {number} end
 */
function crcUpdate(c, bytes, start, end) {
  const t = CRC_TABLES;
  let i = start;
  for (const stop = end - 8; i <= stop; i += 8) {
    const lo = c ^ (bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24));
    const hi = bytes[i + 4] | (bytes[i + 5] << 8) | (bytes[i + 6] << 16) | (bytes[i + 7] << 24);
    c = t[1792 + (lo & 255)] ^ t[1536 + ((lo >>> 8) & 255)] ^ t[1280 + ((lo >>> 16) & 255)] ^ t[1024 + (lo >>> 24)]
      ^ t[768 + (hi & 255)] ^ t[512 + ((hi >>> 8) & 255)] ^ t[256 + ((hi >>> 16) & 255)] ^ t[hi >>> 24];
  }
  for (; i < end; i++) c = t[(c ^ bytes[i]) & 255] ^ (c >>> 8);
  return c;
}

/** @param {Uint8Array} bytes @param {number} start @param {number} end */
function crc32(bytes, start, end) {
  return ~crcUpdate(-1, bytes, start, end) >>> 0;
}

/** @param {Uint8Array} out @param {number} at @param {number} v */
function put32(out, at, v) {
  out[at] = (v >>> 24) & 255; out[at + 1] = (v >>> 16) & 255; out[at + 2] = (v >>> 8) & 255; out[at + 3] = v & 255;
}

/**
 * An 8-bit PNG of interleaved rows (1 grey, 3 RGB or 4 RGBA components), the image data in
 * stored deflate blocks: no compression pass in the plug-in, whose JavaScript would spend far
 * longer deflating than the loopback spends carrying the extra bytes.
 * The scan lines go straight into their blocks, and each block is summed (Adler-32, CRC-32)
 * as soon as it is written, while it is still in the cache.
 * @param {number} width @param {number} height @param {number} components @param {Uint8Array} pixels
 */
function encodePngStored(width, height, components, pixels) {
  const colorType = components === 1 ? 0 : components === 3 ? 2 : components === 4 ? 6 : -1;
  if (colorType < 0 || pixels.length !== width * height * components) throw new RangeError('PNG 像素数和宽高对不上');
  const stride = width * components;
  const rowBytes = stride + 1;
  // The scan lines with their filter byte (0: none), cut into stored blocks.
  const rawSize = rowBytes * height;
  const blocks = Math.max(1, Math.ceil(rawSize / 65535));
  const zlen = 2 + rawSize + blocks * 5 + 4;
  const out = new Uint8Array(8 + 25 + (12 + zlen) + 12);
  out.set([137, 80, 78, 71, 13, 10, 26, 10], 0);
  let p = 8;
  put32(out, p, 13); out.set([73, 72, 68, 82], p + 4);
  put32(out, p + 8, width); put32(out, p + 12, height);
  out[p + 16] = 8; out[p + 17] = colorType; out[p + 18] = 0; out[p + 19] = 0; out[p + 20] = 0;
  put32(out, p + 21, crc32(out, p + 4, p + 21));
  p += 25;
  const idat = p;
  put32(out, p, zlen); out.set([73, 68, 65, 84], p + 4);
  p += 8;
  out[p++] = 0x78; out[p++] = 0x01;
  let crc = crcUpdate(-1, out, idat + 4, p);
  let a = 1, b = 0;
  // Where the scan lines stand: row y, and how much of it (its filter byte counted) is written.
  let y = 0, col = 0;
  for (let at = 0, k = 0; k < blocks; k++) {
    const len = Math.min(65535, rawSize - at);
    const head = p;
    out[p++] = at + len >= rawSize ? 1 : 0;
    out[p++] = len & 255; out[p++] = len >> 8; out[p++] = ~len & 255; out[p++] = (~len >> 8) & 255;
    const body = p;
    for (let left = len; left > 0;) {
      if (col === 0) { out[p++] = 0; col = 1; left--; continue; }
      const take = Math.min(left, rowBytes - col);
      const from = y * stride + col - 1;
      out.set(pixels.subarray(from, from + take), p);
      p += take; left -= take; col += take;
      if (col === rowBytes) { col = 0; y++; }
    }
    // Four bytes a step (b gains four times a and the bytes by their distance from the step's
    // end); between reductions the sums stay below 2^31, small integers, for 3800 bytes.
    for (let i = body; i < p;) {
      const stop = Math.min(p, i + 3800);
      for (const quad = stop - 4; i <= quad; i += 4) {
        const x0 = out[i], x1 = out[i + 1], x2 = out[i + 2], x3 = out[i + 3];
        b += 4 * a + 4 * x0 + 3 * x1 + 2 * x2 + x3; a += x0 + x1 + x2 + x3;
      }
      for (; i < stop; i++) { a += out[i]; b += a; }
      a %= 65521; b %= 65521;
    }
    crc = crcUpdate(crc, out, head, p);
    at += len;
  }
  put32(out, p, ((b << 16) | a) >>> 0);
  crc = crcUpdate(crc, out, p, p + 4);
  p += 4;
  put32(out, p, ~crc >>> 0); p += 4;
  put32(out, p, 0); out.set([73, 69, 78, 68], p + 4); put32(out, p + 8, crc32(out, p + 4, p + 8));
  return out;
}

// ── Inflate (RFC 1951), for PNG masks ─────────────────────────────────────────────────────
const LEN_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258];
const LEN_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
const DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577];
const DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13];
const CLEN_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];

/** A canonical Huffman code as counts per length and symbols in code order. */
/** @param {Uint8Array | number[]} lengths */
function huffman(lengths) {
  const counts = new Uint16Array(16);
  for (let i = 0; i < lengths.length; i++) counts[lengths[i]]++;
  counts[0] = 0;
  const offs = new Uint16Array(16);
  for (let i = 1; i < 16; i++) offs[i] = offs[i - 1] + counts[i - 1];
  const symbols = new Uint16Array(lengths.length);
  for (let i = 0; i < lengths.length; i++) if (lengths[i]) symbols[offs[lengths[i]]++] = i;
  return { counts, symbols };
}

class BitReader {
  /** @param {Uint8Array} data @param {number} pos */
  constructor(data, pos) { this.data = data; this.pos = pos; this.bit = 0; this.acc = 0; }
  /** @param {number} n */
  bits(n) {
    while (this.bit < n) {
      if (this.pos >= this.data.length) throw new RangeError('压缩数据提前结束');
      this.acc |= this.data[this.pos++] << this.bit;
      this.bit += 8;
    }
    const v = this.acc & ((1 << n) - 1);
    this.acc >>>= n;
    this.bit -= n;
    return v;
  }
  /** @param {{counts: Uint16Array, symbols: Uint16Array}} h */
  decode(h) {
    let code = 0, first = 0, index = 0;
    for (let len = 1; len < 16; len++) {
      code |= this.bits(1);
      const count = h.counts[len];
      if (code - count < first) return h.symbols[index + (code - first)];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    throw new RangeError('压缩数据的编码无效');
  }
}

const FIXED = (() => {
  const l = new Uint8Array(288);
  l.fill(8, 0, 144); l.fill(9, 144, 256); l.fill(7, 256, 280); l.fill(8, 280, 288);
  return { lit: huffman(l), dist: huffman(new Uint8Array(30).fill(5)) };
})();

// Table-driven decoding: a first-level table, indexed by the stream's next bits (a code's
// first bit lowest), gives the symbol and its length in one read; the few codes longer than
// its bits go on in a small second-level table. The bit-at-a-time decode below spent most of a
// mask's placement here.
const LIT_ROOT = 10, DIST_ROOT = 8, CLEN_ROOT = 7;
const REVERSED = (() => {
  const t = new Uint8Array(256);
  for (let i = 0; i < 256; i++) { let r = 0; for (let k = 0; k < 8; k++) r |= ((i >> k) & 1) << (7 - k); t[i] = r; }
  return t;
})();
const LEN_BASE_T = Uint16Array.from(LEN_BASE), LEN_EXTRA_T = Uint8Array.from(LEN_EXTRA);
const DIST_BASE_T = Uint16Array.from(DIST_BASE), DIST_EXTRA_T = Uint8Array.from(DIST_EXTRA);

/**
 * The decoding table of the canonical code of lengths[start, start + count), from index 0 of
 * `table`. Codes go to symbols exactly as in the bit-at-a-time decode: in canonical order, and
 * a code whose value no longer fits its length (a set of lengths that asks for too many codes)
 * unreachable, as it is there. An entry is (symbol << 4) | length, 0 where no code begins (the
 * stream is refused once 15 bits match nothing), or ~offset of a second-level table.
 * @param {Uint8Array} lengths @param {number} start @param {number} count @param {number} root
 * @param {Int32Array} table
 * @returns {number} the bits that index a second-level table (0: there are none)
 */
function buildTable(lengths, start, count, root, table) {
  const counts = new Int32Array(16), next = new Int32Array(16);
  for (let i = 0; i < count; i++) counts[lengths[start + i]]++;
  counts[0] = 0;
  let max = 0;
  for (let l = 1; l < 16; l++) { next[l] = (next[l - 1] + counts[l - 1]) << 1; if (counts[l]) max = l; }
  const sub = max > root ? max - root : 0;
  const rootSize = 1 << root;
  table.fill(0, 0, rootSize);
  let free = rootSize;
  for (let s = 0; s < count; s++) {
    const len = lengths[start + s];
    if (!len) continue;
    const code = next[len]++;
    if (code >= 1 << len) continue;
    const rev = ((REVERSED[code & 255] << 8) | REVERSED[code >> 8]) >>> (16 - len);
    const entry = (s << 4) | len;
    if (len <= root) {
      for (let k = rev; k < rootSize; k += 1 << len) table[k] = entry;
      continue;
    }
    const low = rev & (rootSize - 1);
    if (table[low] === 0) { table[low] = ~free; table.fill(0, free, free + (1 << sub)); free += 1 << sub; }
    const at = ~table[low];
    for (let k = rev >>> root; k < 1 << sub; k += 1 << (len - root)) table[at + k] = entry;
  }
  return sub;
}

const FIXED_TABLES = (() => {
  const l = new Uint8Array(288 + 30);
  l.fill(8, 0, 144); l.fill(9, 144, 256); l.fill(7, 256, 280); l.fill(8, 280, 288); l.fill(5, 288);
  const lit = new Int32Array(1 << LIT_ROOT), dist = new Int32Array(1 << DIST_ROOT);
  buildTable(l, 0, 288, LIT_ROOT, lit);
  buildTable(l, 288, 30, DIST_ROOT, dist);
  return { lit, dist };
})();

/**
 * A larger output buffer, refused past `limit` as inflateZlibReference refuses it. At least
 * four times as large, or as large as the whole stream would make at the rate its bytes read so
 * far made output: a mask deflates to a few hundredths of its size, and each step copies all
 * that came before. What a stream claims is never trusted beyond what its own bytes gave.
 * @param {Uint8Array} out @param {number} o @param {number} need @param {number} limit
 * @param {number} read the stream's bytes read so far @param {number} size the stream's size
 */
function grownOutput(out, o, need, limit, read, size) {
  if (need > limit) throw new RangeError('解压后的数据超出图像大小');
  const pace = Math.ceil((o / Math.max(1, read)) * size);
  const next = new Uint8Array(Math.min(limit, Math.max(need, out.length * 4, pace)));
  next.set(out.subarray(0, o));
  return next;
}

/**
 * Why a table read found no code: the bit-at-a-time decode reads up to 15 bits before it gives
 * up, so a stream with fewer left ends early instead.
 * @param {number} left the stream's bits not yet taken
 */
function noCode(left) {
  return new RangeError(left < 15 ? '压缩数据提前结束' : '压缩数据的编码无效');
}

/**
 * A zlib stream to bytes; `limit` bounds the output so a small file cannot claim gigabytes.
 * The same bytes, and the same refusal, as inflateZlibReference for every stream.
 * @param {Uint8Array} data @param {number} limit
 */
function inflateZlib(data, limit) {
  if (data.length < 2 || (data[0] & 15) !== 8 || ((data[0] << 8) | data[1]) % 31 !== 0) throw new RangeError('不是 zlib 数据');
  const n = data.length;
  // `buf` holds the next `cnt` bits, the next one lowest. Bytes past the end load as zeros while
  // `pos` still counts them, so bits taken past the end show as cnt < (pos - n) * 8: one compare
  // after each read stands for the check of every bit.
  let pos = 2, buf = 0, cnt = 0;
  let out = new Uint8Array(Math.min(limit, Math.max(1024, n * 4)));
  let cap = out.length, o = 0;
  const litTable = new Int32Array((1 << LIT_ROOT) + (1 << 15)), distTable = new Int32Array((1 << DIST_ROOT) + (1 << 15));
  const clenTable = new Int32Array(1 << CLEN_ROOT);
  const lengths = new Uint8Array(320);
  let last = 0;
  while (!last) {
    while (cnt < 24) { buf |= (pos < n ? data[pos] : 0) << cnt; pos++; cnt += 8; }
    last = buf & 1;
    const type = (buf >>> 1) & 3;
    buf >>>= 3; cnt -= 3;
    if (cnt < (pos - n) << 3) throw new RangeError('压缩数据提前结束');
    if (type === 0) {
      // A stored block starts at the next whole byte: the bits left of this one are dropped.
      let at = pos - (cnt >>> 3);
      buf = 0; cnt = 0;
      if (at + 4 > n) throw new RangeError('压缩数据提前结束');
      const len = data[at] | (data[at + 1] << 8);
      at += 4;
      if (at + len > n) throw new RangeError('压缩数据提前结束');
      if (o + len > cap) { out = grownOutput(out, o, o + len, limit, pos, n); cap = out.length; }
      out.set(data.subarray(at, at + len), o);
      o += len;
      pos = at + len;
      continue;
    }
    let lt = FIXED_TABLES.lit, dt = FIXED_TABLES.dist, lsub = 0, dsub = 0;
    if (type === 2) {
      const hlit = (buf & 31) + 257, hdist = ((buf >>> 5) & 31) + 1, hclen = ((buf >>> 10) & 15) + 4;
      buf >>>= 14; cnt -= 14;
      lengths.fill(0, 0, 19);
      for (let i = 0; i < hclen; i++) {
        if (cnt < 3) { while (cnt < 24) { buf |= (pos < n ? data[pos] : 0) << cnt; pos++; cnt += 8; } }
        lengths[CLEN_ORDER[i]] = buf & 7;
        buf >>>= 3; cnt -= 3;
      }
      if (cnt < (pos - n) << 3) throw new RangeError('压缩数据提前结束');
      buildTable(lengths, 0, 19, CLEN_ROOT, clenTable);
      const total = hlit + hdist;
      lengths.fill(0, 0, total);
      for (let i = 0; i < total;) {
        while (cnt < 24) { buf |= (pos < n ? data[pos] : 0) << cnt; pos++; cnt += 8; }
        const e = clenTable[buf & ((1 << CLEN_ROOT) - 1)];
        if (e === 0) throw noCode(((n - pos) << 3) + cnt);
        buf >>>= e & 15; cnt -= e & 15;
        if (cnt < (pos - n) << 3) throw new RangeError('压缩数据提前结束');
        const sym = e >>> 4;
        if (sym < 16) { lengths[i++] = sym; continue; }
        let rep = 0, val = 0;
        if (sym === 16) {
          if (i === 0) throw new RangeError('压缩数据的编码无效');
          val = lengths[i - 1]; rep = 3 + (buf & 3); buf >>>= 2; cnt -= 2;
        } else if (sym === 17) { rep = 3 + (buf & 7); buf >>>= 3; cnt -= 3; }
        else { rep = 11 + (buf & 127); buf >>>= 7; cnt -= 7; }
        if (cnt < (pos - n) << 3) throw new RangeError('压缩数据提前结束');
        if (i + rep > total) throw new RangeError('压缩数据的编码无效');
        lengths.fill(val, i, i + rep);
        i += rep;
      }
      lsub = buildTable(lengths, 0, hlit, LIT_ROOT, litTable);
      dsub = buildTable(lengths, hlit, hdist, DIST_ROOT, distTable);
      lt = litTable; dt = distTable;
    } else if (type !== 1) throw new RangeError('压缩数据的块类型无效');
    const lmask = (1 << LIT_ROOT) - 1, lsubMask = (1 << lsub) - 1, dmask = (1 << DIST_ROOT) - 1, dsubMask = (1 << dsub) - 1;
    for (;;) {
      // Two bytes at once while the stream lasts: sixteen bits or more for the code, a length's
      // extra bits topped up below when they are not there.
      if (cnt < 16) {
        if (pos + 1 < n) { buf |= (data[pos] | (data[pos + 1] << 8)) << cnt; pos += 2; cnt += 16; }
        else while (cnt < 24) { buf |= (pos < n ? data[pos] : 0) << cnt; pos++; cnt += 8; }
      }
      let e = lt[buf & lmask];
      if (e < 0) e = lt[~e + ((buf >>> LIT_ROOT) & lsubMask)];
      if (e === 0) throw noCode(((n - pos) << 3) + cnt);
      buf >>>= e & 15; cnt -= e & 15;
      if (cnt < (pos - n) << 3) throw new RangeError('压缩数据提前结束');
      const sym = e >>> 4;
      if (sym < 256) {
        if (o === cap) { out = grownOutput(out, o, o + 1, limit, pos, n); cap = out.length; }
        out[o++] = sym;
        continue;
      }
      if (sym === 256) break;
      const li = sym - 257;
      if (li >= 29) throw new RangeError('压缩数据的编码无效');
      const le = LEN_EXTRA_T[li];
      if (cnt < le) { while (cnt < 24) { buf |= (pos < n ? data[pos] : 0) << cnt; pos++; cnt += 8; } }
      const len = LEN_BASE_T[li] + (buf & ((1 << le) - 1));
      buf >>>= le; cnt -= le;
      if (cnt < 15) { while (cnt < 24) { buf |= (pos < n ? data[pos] : 0) << cnt; pos++; cnt += 8; } }
      if (cnt < (pos - n) << 3) throw new RangeError('压缩数据提前结束');
      e = dt[buf & dmask];
      if (e < 0) e = dt[~e + ((buf >>> DIST_ROOT) & dsubMask)];
      if (e === 0) throw noCode(((n - pos) << 3) + cnt);
      buf >>>= e & 15; cnt -= e & 15;
      if (cnt < (pos - n) << 3) throw new RangeError('压缩数据提前结束');
      const ds = e >>> 4;
      if (ds >= 30) throw new RangeError('压缩数据的编码无效');
      const de = DIST_EXTRA_T[ds];
      if (cnt < de) { while (cnt < 24) { buf |= (pos < n ? data[pos] : 0) << cnt; pos++; cnt += 8; } }
      const d = DIST_BASE_T[ds] + (buf & ((1 << de) - 1));
      buf >>>= de; cnt -= de;
      if (cnt < (pos - n) << 3) throw new RangeError('压缩数据提前结束');
      if (d > o) throw new RangeError('压缩数据的编码无效');
      if (o + len > cap) { out = grownOutput(out, o, o + len, limit, pos, n); cap = out.length; }
      // A run of one byte (a flat mask's usual match) is a fill; a short copy goes a byte at a
      // time in order (every match is at least three long), which also copies a source that
      // overlaps it; a longer one wholly behind its source is one block move.
      if (d === 1) out.fill(out[o - 1], o, o + len);
      else if (len < 24) {
        const from = o - d;
        out[o] = out[from]; out[o + 1] = out[from + 1]; out[o + 2] = out[from + 2];
        for (let k = 3; k < len; k++) out[o + k] = out[from + k];
      }
      else if (d >= len) out.copyWithin(o, o - d, o - d + len);
      else {
        // The source overlaps what is written: the pattern of `d` bytes, then twice as much
        // copied at each step from where it starts, no step reading bytes it writes.
        const from = o - d, end = o + len;
        let at = o, span = d;
        while (at < end) { const take = Math.min(span, end - at); out.copyWithin(at, from, from + take); at += take; span = at - from; }
      }
      o += len;
    }
  }
  return out.subarray(0, o);
}

/**
 * The plain inflate, a bit at a time: the reference inflateZlib is tested and measured against.
 * @param {Uint8Array} data @param {number} limit
 */
function inflateZlibReference(data, limit) {
  if (data.length < 2 || (data[0] & 15) !== 8 || ((data[0] << 8) | data[1]) % 31 !== 0) throw new RangeError('不是 zlib 数据');
  const r = new BitReader(data, 2);
  let out = new Uint8Array(Math.min(limit, Math.max(1024, data.length * 4)));
  let o = 0;
  /** @param {number} n */
  const room = (n) => {
    if (o + n <= out.length) return;
    if (o + n > limit) throw new RangeError('解压后的数据超出图像大小');
    const next = new Uint8Array(Math.min(limit, Math.max(o + n, out.length * 2)));
    next.set(out.subarray(0, o));
    out = next;
  };
  let last = 0;
  while (!last) {
    last = r.bits(1);
    const type = r.bits(2);
    if (type === 0) {
      r.acc = 0; r.bit = 0;
      if (r.pos + 4 > data.length) throw new RangeError('压缩数据提前结束');
      const len = data[r.pos] | (data[r.pos + 1] << 8);
      r.pos += 4;
      if (r.pos + len > data.length) throw new RangeError('压缩数据提前结束');
      room(len);
      out.set(data.subarray(r.pos, r.pos + len), o);
      o += len;
      r.pos += len;
      continue;
    }
    let lit = FIXED.lit, dist = FIXED.dist;
    if (type === 2) {
      const hlit = r.bits(5) + 257, hdist = r.bits(5) + 1, hclen = r.bits(4) + 4;
      const cl = new Uint8Array(19);
      for (let i = 0; i < hclen; i++) cl[CLEN_ORDER[i]] = r.bits(3);
      const ch = huffman(cl);
      const lengths = new Uint8Array(hlit + hdist);
      for (let i = 0; i < hlit + hdist;) {
        const sym = r.decode(ch);
        if (sym < 16) { lengths[i++] = sym; continue; }
        let rep = 0, val = 0;
        if (sym === 16) { if (i === 0) throw new RangeError('压缩数据的编码无效'); val = lengths[i - 1]; rep = 3 + r.bits(2); }
        else if (sym === 17) rep = 3 + r.bits(3);
        else rep = 11 + r.bits(7);
        if (i + rep > lengths.length) throw new RangeError('压缩数据的编码无效');
        lengths.fill(val, i, i + rep);
        i += rep;
      }
      lit = huffman(lengths.subarray(0, hlit));
      dist = huffman(lengths.subarray(hlit));
    } else if (type !== 1) throw new RangeError('压缩数据的块类型无效');
    for (;;) {
      const sym = r.decode(lit);
      if (sym < 256) { room(1); out[o++] = sym; continue; }
      if (sym === 256) break;
      const li = sym - 257;
      if (li >= 29) throw new RangeError('压缩数据的编码无效');
      const len = LEN_BASE[li] + r.bits(LEN_EXTRA[li]);
      const ds = r.decode(dist);
      if (ds >= 30) throw new RangeError('压缩数据的编码无效');
      const d = DIST_BASE[ds] + r.bits(DIST_EXTRA[ds]);
      if (d > o) throw new RangeError('压缩数据的编码无效');
      room(len);
      for (let k = 0; k < len; k++, o++) out[o] = out[o - d];
    }
  }
  return out.subarray(0, o);
}

/** @param {Uint8Array} b @param {number} at */
function read32(b, at) { return ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0; }

/** @param {Uint8Array} bytes */
function isPng(bytes) {
  return bytes.length > 24 && bytes[0] === 137 && bytes[1] === 80 && bytes[2] === 78 && bytes[3] === 71;
}

/**
 * The file formats Photoshop places from a file, by their first bytes; anything else is
 * refused before a temporary file is written, with a message the page can show.
 * @param {Uint8Array} b
 * @returns {string | null} the file name extension
 */
function imageKind(b) {
  if (isPng(b)) return 'png';
  if (b.length > 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'jpg';
  if (b.length > 12 && b[0] === 82 && b[1] === 73 && b[2] === 70 && b[3] === 70 && b[8] === 87 && b[9] === 69 && b[10] === 66 && b[11] === 80) return 'webp';
  if (b.length > 6 && b[0] === 71 && b[1] === 73 && b[2] === 70 && b[3] === 56) return 'gif';
  if (b.length > 4 && ((b[0] === 73 && b[1] === 73 && b[2] === 42 && b[3] === 0) || (b[0] === 77 && b[1] === 77 && b[2] === 0 && b[3] === 42))) return 'tif';
  if (b.length > 4 && b[0] === 56 && b[1] === 66 && b[2] === 80 && b[3] === 83) return 'psd';
  return null;
}

/** The Paeth predictor of PNG: of left, above and upper-left, the one nearest left + above − upper-left. @param {number} a @param {number} b @param {number} c */
function paeth(a, b, c) {
  const pa = b > c ? b - c : c - b, pb = a > c ? a - c : c - a, q = a + b - c - c, pc = q < 0 ? -q : q;
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

/**
 * One scan line unfiltered: src[s, s + n) with filter `filter` into dst[d, d + n), the line
 * above in prev[p, p + n) (zeros for a pass's first line). One loop per filter. Sub, average
 * and Paeth hold the left and upper-left neighbours in variables instead of reading back the
 * line just written (zero before the first pixel, which is what the filters take there); for
 * three- and four-byte pixels a step takes a whole pixel, its bytes' chains side by side, and
 * other sizes go one byte lane of the pixel at a time.
 * @param {number} filter @param {Uint8Array} src @param {number} s @param {Uint8Array} dst @param {number} d
 * @param {Uint8Array} prev @param {number} p @param {number} n @param {number} bpp
 */
function unfilterLine(filter, src, s, dst, d, prev, p, n, bpp) {
  if (filter === 0) {
    dst.set(src.subarray(s, s + n), d);
  } else if (filter === 2) {
    for (let i = 0; i < n; i++) dst[d + i] = src[s + i] + prev[p + i];
  } else if (filter === 1) {
    for (let k = 0; k < bpp; k++) for (let i = k, a = 0; i < n; i += bpp) { a = (src[s + i] + a) & 255; dst[d + i] = a; }
  } else if (filter === 3) {
    if (bpp === 4) {
      for (let i = 0, a0 = 0, a1 = 0, a2 = 0, a3 = 0; i < n; i += 4) {
        a0 = (src[s + i] + ((a0 + prev[p + i]) >> 1)) & 255; a1 = (src[s + i + 1] + ((a1 + prev[p + i + 1]) >> 1)) & 255;
        a2 = (src[s + i + 2] + ((a2 + prev[p + i + 2]) >> 1)) & 255; a3 = (src[s + i + 3] + ((a3 + prev[p + i + 3]) >> 1)) & 255;
        dst[d + i] = a0; dst[d + i + 1] = a1; dst[d + i + 2] = a2; dst[d + i + 3] = a3;
      }
    } else if (bpp === 3) {
      for (let i = 0, a0 = 0, a1 = 0, a2 = 0; i < n; i += 3) {
        a0 = (src[s + i] + ((a0 + prev[p + i]) >> 1)) & 255; a1 = (src[s + i + 1] + ((a1 + prev[p + i + 1]) >> 1)) & 255;
        a2 = (src[s + i + 2] + ((a2 + prev[p + i + 2]) >> 1)) & 255;
        dst[d + i] = a0; dst[d + i + 1] = a1; dst[d + i + 2] = a2;
      }
    } else {
      for (let k = 0; k < bpp; k++) for (let i = k, a = 0; i < n; i += bpp) { a = (src[s + i] + ((a + prev[p + i]) >> 1)) & 255; dst[d + i] = a; }
    }
  } else if (filter === 4) {
    if (bpp === 4) {
      for (let i = 0, a0 = 0, a1 = 0, a2 = 0, a3 = 0, c0 = 0, c1 = 0, c2 = 0, c3 = 0; i < n; i += 4) {
        const b0 = prev[p + i], b1 = prev[p + i + 1], b2 = prev[p + i + 2], b3 = prev[p + i + 3];
        a0 = (src[s + i] + paeth(a0, b0, c0)) & 255; a1 = (src[s + i + 1] + paeth(a1, b1, c1)) & 255;
        a2 = (src[s + i + 2] + paeth(a2, b2, c2)) & 255; a3 = (src[s + i + 3] + paeth(a3, b3, c3)) & 255;
        dst[d + i] = a0; dst[d + i + 1] = a1; dst[d + i + 2] = a2; dst[d + i + 3] = a3;
        c0 = b0; c1 = b1; c2 = b2; c3 = b3;
      }
    } else if (bpp === 3) {
      for (let i = 0, a0 = 0, a1 = 0, a2 = 0, c0 = 0, c1 = 0, c2 = 0; i < n; i += 3) {
        const b0 = prev[p + i], b1 = prev[p + i + 1], b2 = prev[p + i + 2];
        a0 = (src[s + i] + paeth(a0, b0, c0)) & 255; a1 = (src[s + i + 1] + paeth(a1, b1, c1)) & 255;
        a2 = (src[s + i + 2] + paeth(a2, b2, c2)) & 255;
        dst[d + i] = a0; dst[d + i + 1] = a1; dst[d + i + 2] = a2;
        c0 = b0; c1 = b1; c2 = b2;
      }
    } else {
      for (let k = 0; k < bpp; k++) {
        for (let i = k, a = 0, c = 0; i < n; i += bpp) {
          const b = prev[p + i];
          a = (src[s + i] + paeth(a, b, c)) & 255;
          dst[d + i] = a;
          c = b;
        }
      }
    }
  } else throw new RangeError('PNG 行过滤方式无效');
}

/**
 * Filters 2 (up), and 1 (sub) and 3 (average) of four-byte pixels, four bytes a step on lines
 * already copied into place: each byte is added (or halved) in its own lane of the 32-bit word,
 * the carries kept from crossing into the next. Up and sub are most of a mask's lines.
 * @param {number} filter @param {Int32Array} w @param {number} d @param {Int32Array} prev @param {number} p
 * @param {number} words
 */
function unfilterWords(filter, w, d, prev, p, words) {
  const LOW = 0x7f7f7f7f, HIGH = 0x80808080 | 0;
  if (filter === 2) {
    for (let j = 0; j < words; j++) { const x = w[d + j], y = prev[p + j]; w[d + j] = ((x & LOW) + (y & LOW)) ^ ((x ^ y) & HIGH); }
  } else if (filter === 1) {
    for (let j = 0, a = 0; j < words; j++) { const x = w[d + j]; a = ((x & LOW) + (a & LOW)) ^ ((x ^ a) & HIGH); w[d + j] = a; }
  } else {
    for (let j = 0, a = 0; j < words; j++) {
      const x = w[d + j], b = prev[p + j], m = (a & b) + (((a ^ b) >>> 1) & LOW);
      a = ((x & LOW) + (m & LOW)) ^ ((x ^ m) & HIGH);
      w[d + j] = a;
    }
  }
}

/**
 * A PNG's chunks and what its header makes of them: the image's shape, its palette and
 * transparency, its compressed parts, and the bytes its scan lines take once inflated (every
 * Adam7 pass with its filter bytes). Both decoders start here, so they refuse a broken file's
 * chunks and header alike.
 * @param {Uint8Array} bytes
 */
function pngLayout(bytes) {
  if (!isPng(bytes)) throw new RangeError('不是 PNG 图');
  let p = 8, width = 0, height = 0, depth = 0, colorType = 0, interlace = 0;
  /** @type {Uint8Array | null} */
  let palette = null;
  /** @type {Uint8Array | null} */
  let trns = null;
  const idat = [];
  let total = 0;
  while (p + 8 <= bytes.length) {
    const len = read32(bytes, p);
    const type = String.fromCharCode(bytes[p + 4], bytes[p + 5], bytes[p + 6], bytes[p + 7]);
    const body = bytes.subarray(p + 8, p + 8 + len);
    if (body.length !== len) throw new RangeError('PNG 数据提前结束');
    if (type === 'IHDR') {
      width = read32(body, 0); height = read32(body, 4); depth = body[8]; colorType = body[9]; interlace = body[12];
    } else if (type === 'PLTE') palette = body;
    else if (type === 'tRNS') trns = body;
    else if (type === 'IDAT') { idat.push(body); total += len; }
    else if (type === 'IEND') break;
    p += 12 + len;
  }
  const spp = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[colorType];
  if (!width || !height || !spp || ![1, 2, 4, 8, 16].includes(depth) || width * height > 100e6) throw new RangeError('PNG 头无效');
  const bpp = Math.max(1, (spp * depth) >> 3);
  const passes = interlace ? [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]] : [[0, 0, 1, 1]];
  let expected = 0;
  for (const [x0, y0, dx, dy] of passes) {
    const pw = Math.ceil((width - x0) / dx), ph = Math.ceil((height - y0) / dy);
    if (pw > 0 && ph > 0) expected += ph * (1 + Math.ceil((pw * spp * depth) / 8));
  }
  return { width, height, depth, colorType, interlace, palette, trns, idat, total, spp, bpp, passes, expected };
}

/**
 * A PNG to 8-bit interleaved pixels: every colour type and bit depth, interlaced or not
 * (sixteen-bit samples keep their high byte). The same pixels, and the same refusal, as
 * decodePngReference for every file; 8-bit lines without a palette or a transparent colour
 * (a cut-out tool's RGBA or grey mask) are unfiltered straight into the pixels.
 * @param {Uint8Array} bytes
 * @returns {{width: number, height: number, channels: number, pixels: Uint8Array}}
 */
function decodePng(bytes) {
  const { width, height, depth, colorType, interlace, palette, trns, idat, total, spp, bpp, passes, expected } = pngLayout(bytes);
  let z;
  if (idat.length === 1) z = idat[0];
  else {
    z = new Uint8Array(total);
    let zo = 0;
    for (const c of idat) { z.set(c, zo); zo += c.length; }
  }
  const raw = inflateZlib(z, expected);
  if (raw.length < expected) throw new RangeError('PNG 数据提前结束');
  const keyed = !!trns && (colorType === 0 || colorType === 2);
  const outChannels = colorType === 3 ? (trns ? 4 : 3) : colorType === 0 ? (trns ? 2 : 1) : colorType === 2 ? (trns ? 4 : 3) : spp;
  const pixels = new Uint8Array(width * height * outChannels);
  let at = 0;
  if (!interlace && depth === 8 && colorType !== 3 && !keyed) {
    const stride = width * spp;
    const zeros = new Uint8Array(stride);
    // Whole words per line (every RGBA line, a grey one of a width divisible by four).
    const words = (stride & 3) === 0 ? stride >> 2 : 0;
    const w = words ? new Int32Array(pixels.buffer, pixels.byteOffset, pixels.length >> 2) : null, zeroWords = new Int32Array(words);
    for (let y = 0; y < height; y++, at += 1 + stride) {
      const filter = raw[at];
      if (w && (filter === 2 || (bpp === 4 && (filter === 1 || filter === 3)))) {
        pixels.set(raw.subarray(at + 1, at + 1 + stride), y * stride);
        if (y === 0) unfilterWords(filter, w, 0, zeroWords, 0, words);
        else unfilterWords(filter, w, y * words, w, (y - 1) * words, words);
      } else if (y === 0) unfilterLine(filter, raw, at + 1, pixels, 0, zeros, 0, stride, bpp);
      else unfilterLine(filter, raw, at + 1, pixels, y * stride, pixels, (y - 1) * stride, stride, bpp);
    }
    return { width, height, channels: outChannels, pixels };
  }
  // Every other kind: a line unfiltered, its samples read as numbers (sixteen bits whole, fewer
  // unscaled), then written where its pass puts them.
  const scale = [0, 255, 85, 0, 17][depth] || 0;
  const key = !keyed || !trns ? [] : colorType === 0 ? [read16(trns, 0)] : [read16(trns, 0), read16(trns, 2), read16(trns, 4)];
  for (const [x0, y0, dx, dy] of passes) {
    const pw = Math.ceil((width - x0) / dx), ph = Math.ceil((height - y0) / dy);
    if (pw <= 0 || ph <= 0) continue;
    const stride = Math.ceil((pw * spp * depth) / 8);
    let prev = new Uint8Array(stride), line = new Uint8Array(stride);
    const samples = new Int32Array(pw * spp);
    const count = pw * spp, mask = (1 << depth) - 1;
    for (let y = 0; y < ph; y++) {
      unfilterLine(raw[at], raw, at + 1, line, 0, prev, 0, stride, bpp);
      at += 1 + stride;
      if (depth === 8) for (let k = 0; k < count; k++) samples[k] = line[k];
      else if (depth === 16) for (let k = 0; k < count; k++) samples[k] = (line[2 * k] << 8) | line[2 * k + 1];
      else for (let k = 0, bit = 0; k < count; k++, bit += depth) samples[k] = (line[bit >> 3] >> (8 - depth - (bit & 7))) & mask;
      const shift = depth === 16 ? 8 : 0;
      let o = ((y0 + y * dy) * width + x0) * outChannels;
      const step = dx * outChannels;
      if (colorType === 3) {
        for (let x = 0; x < pw; x++, o += step) {
          const i = samples[x] >> shift;
          if (!palette || i * 3 + 2 >= palette.length) throw new RangeError('PNG 调色板无效');
          pixels[o] = palette[i * 3]; pixels[o + 1] = palette[i * 3 + 1]; pixels[o + 2] = palette[i * 3 + 2];
          if (outChannels === 4) pixels[o + 3] = trns && i < trns.length ? trns[i] : 255;
        }
      } else {
        for (let x = 0, k = 0; x < pw; x++, o += step) {
          let same = true;
          for (let s = 0; s < spp; s++, k++) {
            const v = samples[k];
            pixels[o + s] = depth >= 8 ? v >> shift : v * scale;
            if (keyed && v !== key[s]) same = false;
          }
          if (keyed) pixels[o + spp] = same ? 0 : 255;
        }
      }
      const t = prev; prev = line; line = t;
    }
  }
  return { width, height, channels: outChannels, pixels };
}

/**
 * The plain PNG decode, a sample at a time through every filter's branch: the reference
 * decodePng is tested and measured against.
 * @param {Uint8Array} bytes
 * @returns {{width: number, height: number, channels: number, pixels: Uint8Array}}
 */
function decodePngReference(bytes) {
  const { width, height, depth, colorType, interlace, palette, trns, idat, total, spp, bpp, passes, expected } = pngLayout(bytes);
  const z = new Uint8Array(total);
  let zo = 0;
  for (const c of idat) { z.set(c, zo); zo += c.length; }
  const raw = inflateZlibReference(z, expected);
  if (raw.length < expected) throw new RangeError('PNG 数据提前结束');
  const outChannels = colorType === 3 ? (trns ? 4 : 3) : colorType === 0 ? (trns ? 2 : 1) : colorType === 2 ? (trns ? 4 : 3) : spp;
  const pixels = new Uint8Array(width * height * outChannels);
  let at = 0;
  for (const [x0, y0, dx, dy] of passes) {
    const pw = Math.ceil((width - x0) / dx), ph = Math.ceil((height - y0) / dy);
    if (pw <= 0 || ph <= 0) continue;
    const stride = Math.ceil((pw * spp * depth) / 8);
    let prev = new Uint8Array(stride);
    for (let y = 0; y < ph; y++) {
      const filter = raw[at];
      const line = raw.slice(at + 1, at + 1 + stride);
      at += 1 + stride;
      for (let i = 0; i < stride; i++) {
        const a = i >= bpp ? line[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
        let v = line[i];
        if (filter === 1) v += a;
        else if (filter === 2) v += b;
        else if (filter === 3) v += (a + b) >> 1;
        else if (filter === 4) {
          const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
          v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        } else if (filter !== 0) throw new RangeError('PNG 行过滤方式无效');
        line[i] = v & 255;
      }
      prev = line;
      for (let x = 0; x < pw; x++) {
        const o = ((y0 + y * dy) * width + (x0 + x * dx)) * outChannels;
        /** @param {number} s */
        const sample = (s) => {
          const idx = x * spp + s;
          if (depth === 8) return line[idx];
          if (depth === 16) return line[idx * 2];
          const bit = idx * depth;
          const v = (line[bit >> 3] >> (8 - depth - (bit & 7))) & ((1 << depth) - 1);
          return colorType === 3 ? v : Math.round((v * 255) / ((1 << depth) - 1));
        };
        if (colorType === 3) {
          const i = sample(0);
          if (!palette || i * 3 + 2 >= palette.length) throw new RangeError('PNG 调色板无效');
          pixels[o] = palette[i * 3]; pixels[o + 1] = palette[i * 3 + 1]; pixels[o + 2] = palette[i * 3 + 2];
          if (outChannels === 4) pixels[o + 3] = trns && i < trns.length ? trns[i] : 255;
        } else if (trns && (colorType === 0 || colorType === 2)) {
          for (let s = 0; s < spp; s++) pixels[o + s] = sample(s);
          const key = colorType === 0 ? [read16(trns, 0)] : [read16(trns, 0), read16(trns, 2), read16(trns, 4)];
          const same = key.every((k, s) => (depth === 16 ? (line[(x * spp + s) * 2] << 8) | line[(x * spp + s) * 2 + 1] : rawSample(line, x * spp + s, depth)) === k);
          pixels[o + spp] = same ? 0 : 255;
        } else {
          for (let s = 0; s < spp; s++) pixels[o + s] = sample(s);
        }
      }
    }
  }
  return { width, height, channels: outChannels, pixels };
}

/** @param {Uint8Array} b @param {number} at */
function read16(b, at) { return (b[at] << 8) | b[at + 1]; }
/** @param {Uint8Array} line @param {number} idx @param {number} depth */
function rawSample(line, idx, depth) {
  if (depth === 8) return line[idx];
  const bit = idx * depth;
  return (line[bit >> 3] >> (8 - depth - (bit & 7))) & ((1 << depth) - 1);
}

/**
 * Text to UTF-8 bytes (the runtime's TextEncoder is not among its declared interfaces).
 * @param {string} text
 */
function utf8Encode(text) {
  const out = new Uint8Array(text.length * 3);
  let o = 0;
  for (let i = 0; i < text.length; i++) {
    let c = text.charCodeAt(i);
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d < 0xe000) { c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00); i++; }
    } else if (c >= 0xd800 && c < 0xe000) c = 0xfffd;
    if (c < 0x80) out[o++] = c;
    else if (c < 0x800) { out[o++] = 0xc0 | (c >> 6); out[o++] = 0x80 | (c & 63); }
    else if (c < 0x10000) { out[o++] = 0xe0 | (c >> 12); out[o++] = 0x80 | ((c >> 6) & 63); out[o++] = 0x80 | (c & 63); }
    else { out[o++] = 0xf0 | (c >> 18); out[o++] = 0x80 | ((c >> 12) & 63); out[o++] = 0x80 | ((c >> 6) & 63); out[o++] = 0x80 | (c & 63); }
  }
  return out.slice(0, o);
}

module.exports = {
  base64Encode, base64EncodeBytes, utf8Encode, asciiText, base64Decode, decodeMaskRuns, encodePngStored, decodePng, inflateZlib, imageKind, crc32,
  // For the plug-in's tests and benchmarks: the plain inflate and PNG decode.
  inflateZlibReference, decodePngReference,
};
