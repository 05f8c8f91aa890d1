// The UI's font list is cut to the families the machine has, and never to nothing: what the
// engine would have drawn with stays the same, only the look-ups of absent families go.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const { kept, families } = require('../../ui-pure/kit/font-families.js');

// The list as the tokens write it.
const tokens = readFileSync(new URL('../../ui-pure/css/tokens.css', import.meta.url), 'utf8');
const UI = tokens.match(/--font-ui:\s*([^;]+);/)[1].trim();
const DEBIAN = ['DejaVu Sans', 'Noto Sans CJK SC', 'Noto Sans CJK JP', 'Noto Color Emoji'];

test('the families a machine lacks leave the list, generic ones and those it has stay in their order', () => {
  const cases = [
    // [what, list, installed, expected]
    ['Debian with Noto CJK: the design face and the other systems\' faces go', UI, DEBIAN,
      "'Noto Sans CJK SC', -apple-system, sans-serif"],
    ['the design face installed stays first', UI, [...DEBIAN, 'OPPO Sans'],
      "'OPPO Sans', 'Noto Sans CJK SC', -apple-system, sans-serif"],
    ['names compare as CSS compares them, without case', "'oppo sans', \"NOTO SANS CJK SC\", sans-serif", ['OPPO Sans'],
      "'oppo sans', sans-serif"],
    ['an unquoted name of several words', 'Noto Sans CJK SC, Segoe UI, serif', DEBIAN, 'Noto Sans CJK SC, serif'],
    ['a quoted generic name is a family of that name', "'sans-serif', system-ui", DEBIAN, "'sans-serif', system-ui"],
    ['a comma inside quotes is part of the name', "'A, B', 'Noto Sans CJK SC', monospace", DEBIAN,
      "'Noto Sans CJK SC', monospace"],
  ];
  for (const [what, list, installed, expected] of cases) assert.equal(kept(list, installed), expected, what);
});

test('without a list of the machine\'s families, or with none of the named ones on it, the list stays as written', () => {
  const written = families(UI).join(', ');
  for (const [what, installed] of [['no shell', undefined], ['an empty list', []], ['not a list', 'Noto Sans CJK SC'],
    ['none of the named families installed', ['Z003']]]) {
    assert.equal(kept(UI, installed), written, what);
  }
});
