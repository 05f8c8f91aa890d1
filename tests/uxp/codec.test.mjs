// The plug-in's own byte codecs against Node's native ones: the PNG it writes without
// compression (its stored blocks, the Adler-32 that zlib checks on inflating, each chunk's
// CRC-32), its Base64 and its CRC-32 over any range.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { loadPlugin } from './harness.mjs';
import { decode } from '../ui/lib/png.mjs';
import { noise } from './noise.mjs';

const h = loadPlugin({ docs: [], start: false });
after(() => h.dispose());
const codec = h.require('src/codec.js');

function chunksOf(png) {
  const b = Buffer.from(png.buffer, png.byteOffset, png.length);
  const out = [];
  for (let p = 8; p < b.length;) {
    const len = b.readUInt32BE(p);
    out.push({ type: b.toString('latin1', p + 4, p + 8), typed: b.subarray(p + 4, p + 8 + len), data: b.subarray(p + 8, p + 8 + len), crc: b.readUInt32BE(p + 8 + len) });
    p += 12 + len;
  }
  return out;
}

test('a stored PNG carries the pixels whole wherever its scan lines and its 65,535-byte blocks meet', () => {
  // [width, height, components, what the shape puts where]
  const shapes = [
    [1, 1, 1, 'one pixel'],
    [1, 1, 4, 'one pixel with alpha'],
    [7, 5, 3, 'a few short lines in one block'],
    [21845, 1, 3, 'one line whose filter byte pushes its last byte into a second block'],
    [65534, 2, 1, 'grey lines of exactly a block each, filter byte included'],
    [16384, 3, 4, 'lines two bytes longer than a block'],
    [5000, 40, 4, 'lines spanning blocks at a different place each time'],
    [254, 514, 1, 'grey lines that end exactly at the last block\'s end'],
    [640, 480, 3, 'a photograph-sized RGB picture of many blocks'],
  ];
  for (const [w, hgt, c, what] of shapes) {
    const px = noise(w * hgt * c, w * 31 + hgt * 7 + c);
    const png = codec.encodePngStored(w, hgt, c, px);
    const chunks = chunksOf(png);
    assert.deepEqual(chunks.map((k) => k.type), ['IHDR', 'IDAT', 'IEND'], what);
    for (const k of chunks) assert.equal(k.crc, zlib.crc32(k.typed), `${what}: the ${k.type} chunk's CRC`);
    // inflateSync checks the stream's Adler-32 and every stored block's length and its complement.
    const lines = zlib.inflateSync(chunks[1].data);
    assert.equal(lines.length, (w * c + 1) * hgt, what);
    for (let y = 0; y < hgt; y++) assert.equal(lines[y * (w * c + 1)], 0, `${what}: line ${y}'s filter`);
    const back = decode(Buffer.from(png));
    assert.deepEqual([back.width, back.height, back.channels], [w, hgt, c], what);
    assert.ok(Buffer.from(px).equals(back.pixels), `${what}: the pixels`);
  }
});

test('a stored PNG of pixels that do not fit its size is refused', () => {
  for (const [w, hgt, c, n] of [[4, 4, 3, 47], [4, 4, 2, 32], [2, 2, 4, 17]]) {
    assert.throws(() => codec.encodePngStored(w, hgt, c, new Uint8Array(n)), /PNG 像素数和宽高对不上/);
  }
});

test('Base64 both ways and CRC-32 agree with Node\'s own over every tail and any range, and broken Base64 is refused', () => {
  const bytes = noise(4099, 5);
  for (let n = 0; n <= 40; n++) {
    const part = bytes.subarray(0, n);
    assert.equal(Buffer.from(codec.base64EncodeBytes(part)).toString('latin1'), Buffer.from(part).toString('base64'), `${n} bytes`);
  }
  assert.equal(Buffer.from(codec.base64EncodeBytes(bytes)).toString('latin1'), Buffer.from(bytes).toString('base64'));
  assert.equal(Buffer.from(codec.base64EncodeBytes(new Uint8Array(300).fill(255))).toString('latin1'), Buffer.from(new Uint8Array(300).fill(255)).toString('base64'));
  for (let n = 0; n <= 40; n++) {
    const text = Buffer.from(bytes.subarray(0, n)).toString('base64');
    for (const form of [text, text.replace(/=+$/, ''), 'data:image/png;base64,' + text]) {
      assert.ok(Buffer.from(codec.base64Decode(form)).equals(Buffer.from(bytes.subarray(0, n))), `${n} bytes from ${JSON.stringify(form.slice(-6))}`);
    }
  }
  // Refused whole, in the four-character steps and in the tail alike: a broken image must not be
  // written or placed.
  const good = Buffer.from(bytes.subarray(0, 30)).toString('base64');
  const padded = Buffer.from(bytes.subarray(0, 31)).toString('base64');
  for (const [text, what] of [
    [good.slice(0, 8) + '=' + good.slice(9), 'padding inside'],
    [good.slice(0, 12) + ' ' + good.slice(13), 'a space'],
    [good.slice(0, 20) + '\u0141' + good.slice(21), 'a character past 255 whose low byte is a letter of the alphabet'],
    [good.slice(0, 39) + '-', 'a character of another alphabet in the tail'],
    [padded.slice(0, 41) + '\u0141' + padded.slice(42), 'a character past 255 in the tail'],
    [good.slice(0, 37), 'one character past whole groups'],
    [good + '===', 'three padding characters'],
  ]) assert.equal(codec.base64Decode(text), null, what);
  for (const [start, end] of [[0, 0], [0, 1], [0, 7], [0, 8], [0, 9], [3, 20], [1, 4099], [4090, 4099], [0, 4099]]) {
    assert.equal(codec.crc32(bytes, start, end), zlib.crc32(bytes.subarray(start, end)), `bytes ${start}–${end}`);
  }
});
