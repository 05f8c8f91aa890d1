// Build-time tool: the toneless pinyin table of the settings search for the 6,763 characters of
// GB2312 levels 1 and 2, made from pinyin-pro so that no dictionary is kept in the tree.
//
//   node tools/pinyin/make-tables.mjs <output root>
//
// writes <root>/settings/pinyin-full-data.js (loaded by the page before settings/pinyin-full.js)
// and <root>/assets/licenses/pinyin-pro.txt (the dictionary's licence ships with the program),
// and prints the table's counts.
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const { pinyin } = require('pinyin-pro');
const PINYIN_PRO_VERSION = require('pinyin-pro/package.json').version;

// At most two alternatives per character: the search scores rare readings only when typed in
// full, and a long tail of literary readings would let random letter runs match.
export const MAX_ALTERNATIVES = 2;

// Readings the search is known to rely on, where the dictionary's order differs from common use
// in the program's own words (长 in 长边 is zhang; 嗄 in the a row).
export const OVERRIDES = Object.freeze({
  缩: ['suo', 'su'],
  放: ['fang'],
  主: ['zhu'],
  题: ['ti'],
  重: ['zhong', 'chong', 'tong'],
  大: ['da', 'dai', 'tai'],
  长: ['zhang', 'chang'],
  行: ['xing', 'hang', 'heng'],
  的: ['de', 'di'],
  了: ['le', 'liao'],
  啊: ['a'],
  吖: ['ya', 'a'],
  阿: ['a', 'e'],
  嗄: ['a', 'sha'],
  锕: ['a'],
});

// GB2312 rows 0xB0-0xD7 are level 1 (row 0xD7 ends at 0xF9), rows 0xD8-0xF7 level 2.
export function gb2312Characters() {
  const decoder = new TextDecoder('gb18030');
  const out = [];
  for (let row = 0xb0; row <= 0xf7; row++) {
    for (let col = 0xa1; col <= 0xfe; col++) {
      if (row === 0xd7 && col > 0xf9) continue;
      out.push(decoder.decode(new Uint8Array([row, col])));
    }
  }
  return out;
}

function readingsOf(ch) {
  if (OVERRIDES[ch]) return OVERRIDES[ch].slice();
  const raw = pinyin(ch, { toneType: 'none', type: 'array', multiple: true, v: true });
  const seen = [];
  for (const r of raw) {
    const s = String(r).toLowerCase().replace(/ü/g, 'v');
    if (/^[a-z]+$/.test(s) && !seen.includes(s)) seen.push(s);
  }
  return seen.slice(0, 1 + MAX_ALTERNATIVES);
}

// Both tables map a reading to the string of its characters, readings in alphabetical order,
// characters in GB2312 order (so the most frequent level-1 characters come first).
export function buildTables() {
  const common = new Map();
  const alt = new Map();
  const add = (map, r, ch) => map.set(r, (map.get(r) || '') + ch);
  const chars = gb2312Characters();
  const missing = [];
  for (const ch of chars) {
    const readings = readingsOf(ch);
    if (!readings.length) { missing.push(ch); continue; }
    add(common, readings[0], ch);
    for (const r of readings.slice(1)) add(alt, r, ch);
  }
  const sorted = (map) => Object.fromEntries([...map.entries()].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0)));
  return { common: sorted(common), alt: sorted(alt), characters: chars.length, missing };
}

export function tableCounts(tables) {
  const altChars = new Set();
  let altEntries = 0;
  for (const s of Object.values(tables.alt)) { altEntries += [...s].length; for (const ch of s) altChars.add(ch); }
  const commonSet = new Set(Object.keys(tables.common));
  return {
    commonReadings: commonSet.size,
    commonCharacters: Object.values(tables.common).reduce((n, s) => n + [...s].length, 0),
    altReadings: Object.keys(tables.alt).length,
    altOnlyReadings: Object.keys(tables.alt).filter((r) => !commonSet.has(r)),
    altEntries,
    altCharacters: altChars.size,
  };
}

export function dataScript(tables) {
  return '// 构建时由 tools/pinyin/make-tables.mjs 从 pinyin-pro ' + PINYIN_PRO_VERSION
    + ' 生成（MIT，许可见 assets/licenses/pinyin-pro.txt），不要手改。\n'
    + 'window.K4_PYFULL_DATA = ' + JSON.stringify({ source: 'pinyin-pro ' + PINYIN_PRO_VERSION, common: tables.common, alt: tables.alt }) + ';\n';
}

function main(argv) {
  const root = argv[2];
  if (!root) { console.error('usage: node make-tables.mjs <output root>'); return 2; }
  const tables = buildTables();
  if (tables.missing.length) {
    console.error('make-tables: no reading for ' + tables.missing.join(''));
    return 1;
  }
  mkdirSync(join(root, 'settings'), { recursive: true });
  mkdirSync(join(root, 'assets', 'licenses'), { recursive: true });
  writeFileSync(join(root, 'settings', 'pinyin-full-data.js'), dataScript(tables));
  const licence = readFileSync(join(dirname(require.resolve('pinyin-pro/package.json')), 'LICENSE'), 'utf8');
  writeFileSync(join(root, 'assets', 'licenses', 'pinyin-pro.txt'),
    'pinyin-pro ' + PINYIN_PRO_VERSION + ' (https://github.com/zh-lx/pinyin-pro)\n\n' + licence);
  const c = tableCounts(tables);
  console.log(`[pinyin] ${tables.characters} 字；常用读音 ${c.commonReadings} 个；多音 ${c.altReadings} 个读音（其中 ${c.altOnlyReadings.length} 个只作多音：${c.altOnlyReadings.join(' ')}），${c.altEntries} 条，覆盖 ${c.altCharacters} 字`);
  return 0;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) process.exitCode = main(process.argv);
export const toolDir = dirname(fileURLToPath(import.meta.url));
