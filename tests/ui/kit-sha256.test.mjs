// The page's one SHA-256 against Node's: texts as UTF-8 and bytes, across the padding edges
// (55, 56 and 64 bytes change how many blocks the message takes), and the platform digest and
// the plain computation agree.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { makePage, closeAllPages } from './lib/page.mjs';

const node = (input) => createHash('sha256').update(input).digest('hex');

test('hex and digestHex give the standard digest at every padding edge', async (t) => {
  t.after(closeAllPages);
  const { window: w } = makePage({ scripts: ['kit/sha256.js'] });
  const cases = [['', ''], ['abc', 'abc'], ['55 bytes', 'a'.repeat(55)], ['56 bytes', 'b'.repeat(56)], ['64 bytes', 'c'.repeat(64)],
    ['119 bytes', 'd'.repeat(119)], ['UTF-8 text', '预设·参考图'.repeat(40)]];
  for (const [label, text] of cases) {
    assert.equal(w.K4Sha256.hex(text), node(text), label + ' (text)');
    const bytes = new w.TextEncoder().encode(text);
    assert.equal(w.K4Sha256.hex(bytes), node(text), label + ' (bytes)');
    assert.equal(await w.K4Sha256.digestHex(bytes.buffer), node(text), label + ' (digest of a buffer)');
  }
  const view = new Uint8Array([9, 1, 2, 3, 9]).subarray(1, 4);
  assert.equal(w.K4Sha256.hex(view), node(Buffer.from([1, 2, 3])), 'a view hashes only its own bytes');
});
