// The masks a placement writes (the feathered edge, a mask fitted to its rectangle, the two
// multiplied, the channel read from an alpha picture) and the boxes that mark regions: the
// plug-in's fast loops give exactly the bytes of their plain per-pixel references, over shapes
// that reach each edge of the loops.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { loadPlugin } from './harness.mjs';
import { noise } from './noise.mjs';

const h = loadPlugin({ docs: [], start: false });
after(() => h.dispose());
const place = h.require('src/place.js');

// Says where the first difference lies, as the user would see it on the mask: column, row, values.
function sameBytes(fast, ref, w, what) {
  assert.equal(fast.length, ref.length, `${what}: the mask's size`);
  for (let i = 0; i < ref.length; i++) {
    if (fast[i] !== ref[i]) assert.fail(`${what}: pixel (${i % w}, ${Math.floor(i / w)}) is ${fast[i]}, the reference ${ref[i]}`);
  }
}

test('the feathered edge of a placement is the reference\'s mask byte for byte', async (t) => {
  // [width, height, shrinkPercent, blurPercent, what the shape reaches]
  const cases = [
    [1, 1, 0, 0, 'one pixel, no edge'],
    [1, 1, 1, 1.5, 'one pixel with the default edge'],
    [53, 1, 0, 30, 'one row: every pixel in the ramp of the short side'],
    [1, 37, 0, 30, 'one column under rows of full value'],
    [2, 3, 10, 40, 'two columns, no middle one'],
    [127, 61, 1, 1.5, 'odd sizes with the default edge'],
    [61, 127, 5, 12.5, 'taller than wide, odd'],
    [64, 64, 0, 0, 'radius 0: all 255'],
    [100, 50, 19, 0, 'radius 0 behind a shrink: a hard edge through pixel centres'],
    [40, 30, 50, 0, 'shrunk to nothing: all 0'],
    [40, 30, 0, 50, 'a ramp to the middle'],
    [300, 7, 0, 400, 'a blur past the image, held at half the short side'],
    [300, 7, 120, 400, 'both past the image: all 0'],
    [33, 80, -5, 20, 'a negative shrink, held at 0'],
    [45, 20, '3', 'x', 'percentages that are not numbers'],
    [200, 20, 3.3, 47.9, 'a wide strip whose rows never reach full value'],
    [1000, 999, 1, 1.5, 'a large placement with the default edge'],
  ];
  // And random ones, small and odd or even, so ramps fall on every kind of pixel boundary.
  const r = noise(64 * 4, 121);
  for (let i = 0; i < 64; i++) {
    cases.push([1 + r[4 * i] % 97, 1 + r[4 * i + 1] % 89, (r[4 * i + 2] % 120) / 4, (r[4 * i + 3] % 220) / 4, `random shape ${i}`]);
  }
  for (const [w, hgt, shrink, blur, what] of cases) {
    await t.test(`${w}×${hgt}, shrink ${shrink}%, blur ${blur}%: ${what}`, () => {
      const f = { shrinkPercent: shrink, blurPercent: blur };
      sameBytes(place.featherMask(w, hgt, f), place.featherMaskReference(w, hgt, f), w, what);
    });
  }
});

test('a mask fitted to its rectangle is the reference\'s bilinear resize byte for byte', async (t) => {
  const sources = {
    'all 0': (n) => new Uint8Array(n),
    'all 255': (n) => new Uint8Array(n).fill(255),
    random: (n) => noise(n, n * 7 + 3),
    // Hard steps between 0 and 255, the usual mask, where a blend weight off shows most.
    blocks: (n, w) => Uint8Array.from({ length: n }, (_, i) => ((((i % w) >> 2) ^ (Math.floor(i / w) >> 2)) & 1 ? 255 : 0)),
  };
  // [source width, height, rectangle width, height, what the shape reaches]
  const cases = [
    [1, 1, 5, 3, 'one pixel enlarged'],
    [3, 2, 1, 1, 'shrunk to one pixel'],
    [1, 9, 1, 4, 'one column shrunk'],
    [9, 1, 20, 1, 'one row enlarged'],
    [7, 5, 11, 13, 'enlarged by non-integer factors'],
    [13, 11, 5, 7, 'shrunk by non-integer factors'],
    [10, 10, 25, 4, 'wider and shorter'],
    [4, 4, 8, 8, 'doubled'],
    [8, 8, 4, 4, 'halved'],
    [100, 1, 3, 1, 'a long row to three pixels'],
    [33, 17, 33, 40, 'the same width, taller'],
    [17, 33, 40, 33, 'the same height, wider'],
    [257, 129, 640, 480, 'a mask enlarged to a photograph'],
    [640, 480, 257, 129, 'and shrunk back'],
  ];
  for (const [sw, sh, dw, dh, what] of cases) {
    for (const [kind, make] of Object.entries(sources)) {
      await t.test(`${sw}×${sh} → ${dw}×${dh}, ${kind}: ${what}`, () => {
        const src = make(sw * sh, sw);
        sameBytes(place.resizeGrey(src, sw, sh, dw, dh), place.resizeGreyReference(src, sw, sh, dw, dh), dw, `${what} (${kind})`);
      });
    }
  }
  await t.test('the resize\'s rounding is Math.round for every blend a mask can give', () => {
    const values = [0, 0.49999999999999994, 0.5, 0.5000000000000001, 0.9999999999999999, 254.99999999999997, 255, 255.00000000000003];
    for (let k = 0; k < 256; k++) for (const d of [-1e-13, -Number.EPSILON * 256, 0, Number.EPSILON * 256, 1e-13]) values.push(k + 0.5 + d, k + d);
    const r = noise(4000, 9);
    for (let i = 0; i < 1000; i++) values.push(((r[4 * i] << 24 >>> 0) + (r[4 * i + 1] << 16) + (r[4 * i + 2] << 8) + r[4 * i + 3]) / 2 ** 24);
    for (const v of values) if (v >= 0) assert.equal(place.roundHalfUp(v), Math.round(v), `rounding ${v}`);
  });
  await t.test('a mask already the rectangle\'s size is written as it came', () => {
    for (const [w, hgt] of [[1, 1], [5, 1], [31, 17]]) {
      const src = noise(w * hgt, w);
      assert.equal(place.resizeGrey(src, w, hgt, w, hgt), src, `${w}×${hgt}`);
    }
  });
});

test('a mask multiplied by the feathered edge rounds like the reference for every pair of bytes', async (t) => {
  const a = new Uint8Array(65536), b = new Uint8Array(65536);
  for (let i = 0; i < 65536; i++) { a[i] = i >> 8; b[i] = i & 255; }
  // [first, second, what]
  const cases = [
    [a, b, 'every pair of bytes'],
    [Uint8Array.of(200), Uint8Array.of(77), 'a mask of one pixel'],
    [noise(7, 1), noise(7, 2), 'seven random bytes'],
  ];
  for (const [x, y, what] of cases) {
    await t.test(what, () => sameBytes(place.multiply(x, y), place.multiplyReference(x, y), 256, what));
  }
});

test('the mask read from an alpha picture takes the same channel as the reference', async (t) => {
  // [channels, pixels, what]
  const cases = [
    [1, 1, 'grey, one pixel'],
    [1, 37, 'grey'],
    [2, 1, 'grey with alpha, one pixel'],
    [2, 37, 'grey with alpha'],
    [3, 37, 'RGB: its red'],
    [4, 1, 'RGBA, one pixel'],
    [4, 37, 'RGBA'],
  ];
  for (const [c, n, what] of cases) {
    await t.test(what, () => {
      const px = noise(n * c, n * 11 + c);
      sameBytes(place.maskChannel(px, n, c), place.maskChannelReference(px, n, c), n, what);
    });
  }
});

test('a region\'s marking box is the reference\'s pixels byte for byte', async (t) => {
  // [width, height, what]
  const cases = [
    [1, 1, 'one pixel'],
    [1, 5, 'one column'],
    [5, 1, 'one row'],
    [3, 3, 'all border'],
    [5, 5, 'one inner pixel'],
    [250, 150, 'the narrowest border'],
    [650, 333, 'a border of three'],
    [401, 399, 'odd, a border of four'],
  ];
  for (const [w, hgt, what] of cases) {
    await t.test(`${w}×${hgt}: ${what}`, () => {
      const c = [230, 57, 70];
      sameBytes(place.boxPixels(w, hgt, c), place.boxPixelsReference(w, hgt, c), w * 4, what);
    });
  }
});
