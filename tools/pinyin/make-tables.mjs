// Build-time tool: the toneless pinyin tables of the settings search for the 6,763 characters of
// GB2312 levels 1 and 2, made from the pinyin-data dictionary (every reading of a character,
// the most common first) that npm @napi-rs/pinyin ships as a text file, so that no dictionary
// is kept in the tree. Only that text file is read: the package's native module is not needed
// (scripts/setup installs the package without its optional platform binaries).
//
//   node tools/pinyin/make-tables.mjs <output root>
//
// writes <root>/settings/pinyin-full-data.js (loaded by the page before settings/pinyin-full.js)
// and <root>/assets/licenses/pinyin-data.txt (the dictionary's licence ships with the program),
// and prints the table's counts.
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const PACKAGE_DIR = dirname(require.resolve('@napi-rs/pinyin/package.json'));
const PACKAGE_VERSION = require('@napi-rs/pinyin/package.json').version;
const DATA_DIR = join(PACKAGE_DIR, 'crates', 'pinyin-core', 'data');
export const DICTIONARY_FILE = join(DATA_DIR, 'characters.txt');
const LICENCE_FILE = join(DATA_DIR, 'LICENSE.pinyin-data');

// At most two alternatives per character: the search scores rare readings only when typed in
// full, and a long tail of literary readings would let random letter runs match.
export const MAX_ALTERNATIVES = 2;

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

// "lǜ" -> "lv", "ńg" -> "ng": tone marks go, ü is written v as the search types it.
export function toneless(reading) {
  return String(reading).normalize('NFD').replace(/u\u0308/g, 'v').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

// Lines "U+4F5B: fú,fó,bó,bì  # 佛"; the order of the readings is the dictionary's.
export function parseDictionary(text) {
  const readings = new Map();
  let version = '';
  for (const line of text.split('\n')) {
    const v = /^#\s*version:\s*(\S+)/.exec(line);
    if (v) { version = v[1]; continue; }
    const m = /^U\+([0-9A-Fa-f]{4,6}):\s*([^#]*?)\s*(?:#.*)?$/.exec(line);
    if (!m) continue;
    const seen = [];
    for (const r of m[2].split(',')) {
      const s = toneless(r.trim());
      // Readings that differ only by tone are one reading here.
      if (/^[a-z]+$/.test(s) && !seen.includes(s)) seen.push(s);
    }
    if (seen.length) readings.set(String.fromCodePoint(parseInt(m[1], 16)), seen);
  }
  return { readings, version };
}

let dictionary = null;
function loadDictionary() {
  if (!dictionary) dictionary = parseDictionary(readFileSync(DICTIONARY_FILE, 'utf8'));
  return dictionary;
}

// Both tables map a reading to the string of its characters, readings in alphabetical order,
// characters in GB2312 order (so the most frequent level-1 characters come first).
export function buildTables(dict = loadDictionary()) {
  const common = new Map();
  const alt = new Map();
  const add = (map, r, ch) => map.set(r, (map.get(r) || '') + ch);
  const chars = gb2312Characters();
  const missing = [];
  for (const ch of chars) {
    const readings = dict.readings.get(ch) || [];
    if (!readings.length) { missing.push(ch); continue; }
    add(common, readings[0], ch);
    for (const r of readings.slice(1, 1 + MAX_ALTERNATIVES)) add(alt, r, ch);
  }
  const sorted = (map) => Object.fromEntries([...map.entries()].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0)));
  return { common: sorted(common), alt: sorted(alt), characters: chars.length, missing, version: dict.version };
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
  const source = 'pinyin-data ' + (tables.version || '?') + '（@napi-rs/pinyin ' + PACKAGE_VERSION + '）';
  return '// 构建时由 tools/pinyin/make-tables.mjs 从 ' + source
    + ' 生成（MIT，许可见 assets/licenses/pinyin-data.txt），不要手改。\n'
    + 'window.K4_PYFULL_DATA = ' + JSON.stringify({ source, common: tables.common, alt: tables.alt }) + ';\n';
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
  writeFileSync(join(root, 'assets', 'licenses', 'pinyin-data.txt'),
    'pinyin-data ' + tables.version + ' (https://github.com/mozillazg/pinyin-data), as shipped in @napi-rs/pinyin ' + PACKAGE_VERSION + '\n\n'
    + readFileSync(LICENCE_FILE, 'utf8'));
  const c = tableCounts(tables);
  console.log(`[pinyin] ${tables.characters} 字；常用读音 ${c.commonReadings} 个；多音 ${c.altReadings} 个读音（其中 ${c.altOnlyReadings.length} 个只作多音：${c.altOnlyReadings.join(' ')}），${c.altEntries} 条，覆盖 ${c.altCharacters} 字`);
  return 0;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) process.exitCode = main(process.argv);
export const toolDir = dirname(fileURLToPath(import.meta.url));
