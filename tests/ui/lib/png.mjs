// Small PNG files made and read by hand for the page's PNG tools: the plug-in's kind (8-bit
// RGB in stored deflate blocks) and the kinds it must leave alone, and an independent reader
// (Node's zlib and the five scan-line filters) to check what comes back.
import zlib from 'node:zlib';

const SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
let table = null;
export function crc32(buf) {
  if (!table) {
    table = new Uint32Array(256);
    for (let n = 0; n < 256; n++) { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; table[n] = c >>> 0; }
  }
  // An index loop: the plug-in harness checks every chunk of each placed picture, tens of
  // megabytes a file, and a for-of over the bytes took four times as long.
  let c = 0xffffffff;
  for (let i = 0, n = buf.length; i < n; i++) c = table[(c ^ buf[i]) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
export function chunk(type, data = Buffer.alloc(0)) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
export function ihdr(width, height, { depth = 8, colourType = 2, interlace = 0 } = {}) {
  const d = Buffer.alloc(13);
  d.writeUInt32BE(width, 0);
  d.writeUInt32BE(height, 4);
  d[8] = depth; d[9] = colourType; d[10] = 0; d[11] = 0; d[12] = interlace;
  return chunk('IHDR', d);
}

// A zlib stream of stored blocks (at most `blockSize` bytes each), as the plug-in writes it.
export function storedZlib(raw, { blockSize = 65535, header = [0x78, 0x01] } = {}) {
  const parts = [Buffer.from(header)];
  for (let at = 0; at < raw.length || at === 0; at += blockSize) {
    const n = Math.min(blockSize, raw.length - at);
    const last = at + n >= raw.length;
    const h = Buffer.alloc(5);
    h[0] = last ? 1 : 0;
    h.writeUInt16LE(n, 1);
    h.writeUInt16LE(n ^ 0xffff, 3);
    parts.push(h, raw.subarray(at, at + n));
    if (raw.length === 0) break;
  }
  const adler = Buffer.alloc(4);
  let a = 1, b = 0;
  for (const v of raw) { a = (a + v) % 65521; b = (b + a) % 65521; }
  adler.writeUInt32BE(((b << 16) | a) >>> 0, 0);
  parts.push(adler);
  return Buffer.concat(parts);
}

// Unfiltered scan lines (filter byte 0) of RGB pixels px(x, y) → [r, g, b].
export function rawLines(width, height, px, channels = 3) {
  const raw = Buffer.alloc((1 + width * channels) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const v = px(x, y);
      for (let c = 0; c < channels; c++) raw[y * (1 + width * channels) + 1 + x * channels + c] = v[c];
    }
  }
  return raw;
}

export const photo = (x, y) => [(x * 3 + y) & 255, (y * 5) & 255, ((x * y) >> 3) & 255];

// The plug-in's PNG: signature, IHDR, the given chunks around the IDATs, IEND.
export function pluginPng(width, height, { px = photo, before = [chunk('sRGB', Buffer.from([0]))], after = [], idatParts = 1, blockSize, raw } = {}) {
  const z = storedZlib(raw || rawLines(width, height, px), { blockSize });
  const idats = [];
  const step = Math.ceil(z.length / idatParts);
  for (let at = 0; at < z.length; at += step) idats.push(chunk('IDAT', z.subarray(at, at + step)));
  return Buffer.concat([SIGNATURE, ihdr(width, height), ...before, ...idats, ...after, chunk('IEND')]);
}
export function png(parts) { return Buffer.concat([SIGNATURE, ...parts]); }

// Chunks of a PNG file: [{type, data}].
export function chunks(buf) {
  const out = [];
  for (let at = 8; at + 12 <= buf.length;) {
    const n = buf.readUInt32BE(at);
    const type = buf.toString('latin1', at + 4, at + 8);
    const data = buf.subarray(at + 8, at + 8 + n);
    out.push({ type, data, crcOk: buf.readUInt32BE(at + 8 + n) === crc32(buf.subarray(at + 4, at + 8 + n)), bytes: buf.subarray(at, at + 12 + n) });
    at += 12 + n;
    if (type === 'IEND') break;
  }
  return out;
}

// Pixels of an 8-bit grey, RGB or RGBA PNG: {width, height, channels, pixels}.
export function decode(buf) {
  const cs = chunks(buf);
  const h = cs[0].data;
  const width = h.readUInt32BE(0), height = h.readUInt32BE(4);
  const channels = { 0: 1, 2: 3, 6: 4 }[h[9]];
  const raw = zlib.inflateSync(Buffer.concat(cs.filter((c) => c.type === 'IDAT').map((c) => c.data)));
  const stride = width * channels;
  const out = Buffer.alloc(stride * height);
  // A row of filter 0 (every row of the plug-in's own pictures) is a copy: a test of a large placed
  // layer decoded tens of megapixels byte by byte through every filter's branch. The other rows go
  // byte by byte; a filter number past 4 adds nothing, as before.
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const src = y * (stride + 1) + 1, dst = y * stride, up = dst - stride;
    if (f === 0 || f > 4 || (f === 2 && y === 0)) {
      out.set(raw.subarray(src, src + stride), dst);
      continue;
    }
    for (let i = 0; i < stride; i++) {
      const x = raw[src + i];
      const a = i >= channels ? out[dst + i - channels] : 0;
      let p;
      if (f === 1) p = a;
      else {
        const b = y > 0 ? out[up + i] : 0;
        if (f === 2) p = b;
        else if (f === 3) p = (a + b) >> 1;
        else { const c = y > 0 && i >= channels ? out[up + i - channels] : 0; const q = a + b - c, pa = Math.abs(q - a), pb = Math.abs(q - b), pc = Math.abs(q - c); p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c; }
      }
      out[dst + i] = (x + p) & 255;
    }
  }
  return { width, height, channels, pixels: out };
}
