// The settings search's scorer and its two character tables: the full-pinyin table as the
// build tool makes it from the dictionary, the initials table with and without the platform's
// Chinese collation, and the scorer's cases over both.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, readUi } from './lib/page.mjs';
import { buildTables, tableCounts, dataScript, gb2312Characters, MAX_ALTERNATIVES } from '../../tools/pinyin/make-tables.mjs';
afterEach(closeAllPages);

const tables = buildTables();
const DATA = dataScript(tables);

function page({ collator = true, data = true } = {}) {
  return makePage({
    before: (w) => {
      if (!collator) w.Intl = { ...Intl, Collator: undefined };
    },
    scripts: [...(data ? [DATA] : []), 'settings/pinyin-full.js', 'settings/pinyin-initials.js', 'settings/fuzzy-search.js'],
  });
}

test('the full table holds every GB2312 character once, most common reading first, at most two alternatives', () => {
  const chars = gb2312Characters();
  assert.equal(chars.length, 6763);
  assert.deepEqual(tables.missing, []);
  const seen = new Map();
  for (const [r, s] of Object.entries(tables.common)) for (const ch of s) { assert.ok(!seen.has(ch), ch + ' twice in the common table'); seen.set(ch, r); }
  assert.equal(seen.size, 6763);
  const alts = new Map();
  for (const [r, s] of Object.entries(tables.alt)) for (const ch of s) {
    assert.notEqual(seen.get(ch), r, ch + ': an alternative repeats the common reading');
    alts.set(ch, (alts.get(ch) || 0) + 1);
  }
  assert.ok(Math.max(...alts.values()) <= MAX_ALTERNATIVES);
  for (const r of [...Object.keys(tables.common), ...Object.keys(tables.alt)]) assert.match(r, /^[a-z]+$/, 'toneless, ü as v');
  assert.equal(tables.common.a, '啊阿嗄锕');
  const keys = Object.keys(tables.common);
  assert.deepEqual(keys, [...keys].sort(), 'readings in alphabetical order');
  // The dictionary's full set of readings, cut to two alternatives, as the settings search was
  // designed on: a shorter list of alternatives left readings such as fo (佛) unfindable.
  assert.deepEqual(tableCounts(tables), {
    commonReadings: 400, commonCharacters: 6763, altReadings: 377, altEntries: 2281, altCharacters: 1816,
    altOnlyReadings: ['dei', 'dia', 'fo', 'hng', 'kei', 'len', 'lo', 'm', 'ng', 'shei', 'tei', 'zhei'],
  });
});

test('PYFULL answers the fixed examples, the alternatives after the common reading', () => {
  const { window: w } = page();
  const P = w.PYFULL;
  assert.equal(P.ok, true);
  const cases = [
    ['缩', ['suo', 'su']], ['放', ['fang']], ['主', ['zhu']], ['题', ['ti']], ['重', ['zhong', 'chong', 'tong']],
    ['大', ['da', 'dai', 'tai']], ['长', ['zhang', 'chang']], ['行', ['xing', 'hang', 'heng']], ['的', ['de', 'di']],
    ['了', ['le', 'liao']], ['绿', ['lv', 'lu']],
    // Alternatives after the common reading, alphabetically.
    ['佛', ['fu', 'bo', 'fo']], ['嗲', ['die', 'dia']], ['刻', ['ke', 'kei']], ['啉', ['lin', 'lan', 'len']], ['咯', ['ge', 'ka', 'lo']],
  ];
  for (const [ch, want] of cases) assert.deepEqual([...P.all(ch)], want, ch);
  assert.equal(P.of('缩'), 'suo');
  assert.equal(P.of('𠀀'), '');
  assert.deepEqual([...P.all('x')], []);
});

test('without the generated table PYFULL is empty and says so, and the scorer still finds text', () => {
  const p = page({ data: false });
  assert.equal(p.window.PYFULL.ok, false);
  assert.ok(p.logs.some((l) => l.level === 'error' && l.text.includes('全拼表没加载')));
  assert.ok(p.window.K4Fuzzy.score('缩放', '界面缩放') > 100);
});

// On the main page the full table comes with the page's rest, after the scorer: a text scored
// before it came is read again with it, not kept with its initials alone.
test('a text scored before the full table came finds its full pinyin once the table is there', () => {
  const p = makePage({ scripts: ['settings/pinyin-initials.js', 'settings/fuzzy-search.js'] });
  const F = p.window.K4Fuzzy;
  assert.equal(F.score('suofang', '界面缩放'), -1, 'the initials alone know no full pinyin');
  assert.ok(F.score('jmsf', '界面缩放') > 0);
  p.run(DATA);
  p.run(readUi('settings/pinyin-full.js'));
  assert.ok(F.score('suofang', '界面缩放') > 0, 'the settings search would not find 缩放 by "suofang" after the rest ran');
});

test('PYIN: base table, ruler search through the collation, and the self-test line', () => {
  const p = page();
  const Y = p.window.PYIN;
  assert.equal(Object.keys(Y.BASE).length, 357);
  assert.equal(Y.PY_INITIALS, Y.BASE);
  for (const ch of '面部精修皮肤光影腰腹手指战损') assert.ok(Y.BASE[ch], ch + ' is a self-test character in the base table');
  for (const [ch, want] of [['眼', 'y'], ['睛', 'j'], ['修', 'x'], ['磨', 'm'], ['皮', 'p'], ['肤', 'f'], ['光', 'g'], ['影', 'y']]) assert.equal(Y.of(ch), want, ch);
  assert.equal(Y.of('A'), 'a', 'not a Chinese character: lower-cased');
  assert.equal(Y.of('ぁ'), 'ぁ');
  const s = Y.stats();
  assert.equal(s.collator, true);
  assert.equal(s.probeTotal, 14);
  assert.equal(s.expandOk, s.probePass >= 11);
  if (s.expandOk) {
    assert.equal(Y.of('鹏'), 'p', 'outside the base table, placed by the collation');
    assert.equal(Y.stats().cached, 1);
    assert.ok(p.logs.some((l) => l.text === '[拼音] 保底 357 字 + 自动扩展可用(自检 ' + s.probePass + '/14)'));
  }
});

test('PYIN without a collation: base table only, other characters answer themselves, the warning names it', () => {
  const p = page({ collator: false });
  const Y = p.window.PYIN;
  assert.equal(Y.ok, false);
  assert.equal(Y.stats().collator, false);
  assert.equal(Y.of('修'), 'x');
  assert.equal(Y.of('鹏'), '鹏');
  assert.ok(p.logs.some((l) => l.text === '[拼音] ⚠ 自动扩展不可用(collator=false 自检 0/14)，只用保底 357 字，表外汉字退化成子串搜索'));
});

test('K4Fuzzy: what matches and what does not', () => {
  const F = page().window.K4Fuzzy;
  const matches = [
    ['缩放', '界面缩放'], ['suofang', '界面缩放'], ['sf', '界面缩放'], ['suof', '界面缩放'],
    ['zt', '主题'], ['主题', '主题色'], ['题色', '主题与颜色'], ['chongxin', '重新'], ['Comfy', '本地 ComfyUI'],
    ['comfy', '本地 ComfyUI'], ['回传', '生成完传回 PS'], ['zt', '配色 主题'], ['foxiang', '佛像'], ['diasheng', '嗲声'],
  ];
  for (const [q, t] of matches) assert.ok(F.score(q, t) > 0, q + ' should find ' + t);
  const misses = [['xyzq', '界面缩放'], ['zt', '最大'], ['', '界面缩放'], ['缩放', ''], ['  ，。', '界面缩放']];
  for (const [q, t] of misses) assert.equal(F.score(q, t), -1, q + ' should not find ' + t);
  assert.ok(F.score('缩放', '界面缩放') > 100);
  assert.ok(F.score('界面', '界面缩放') > F.score('缩放', '界面缩放'), 'an earlier match scores higher');
  assert.ok(F.score('suofang', '界面缩放') > F.score('suof', '界面缩放'));
  assert.ok(F.score('zhongxin', '重新') > F.score('chongxin', '重新'), 'the rare reading counts less');
  assert.equal(F.score('界 面，缩-放', '界面缩放'), F.score('界面缩放', '界面缩放'), 'spaces and punctuation are ignored');
  assert.equal(F.norm('  A（b）c？ '), 'abc');
  assert.equal(F.norm('x'.repeat(50)).length, 32);
});

test('K4Fuzzy: a character outside the full table falls back to its initial, or to itself without a collation', () => {
  // 犇 and 喆 are Chinese characters outside GB2312: their initials come from the collation.
  const w = page().window;
  assert.deepEqual([...w.PYFULL.all('犇')], []);
  assert.equal(w.PYIN.of('犇'), 'b');
  assert.ok(w.K4Fuzzy.score('bz', '犇喆') > 0);
  const bare = page({ collator: false }).window;
  assert.equal(bare.K4Fuzzy.score('bz', '犇喆'), -1, 'without the collation the rare characters have no reading');
  assert.ok(bare.K4Fuzzy.score('犇', '犇喆') > 100);
});

test('K4Fuzzy.search: weights, order, limit', () => {
  const F = page().window.K4Fuzzy;
  const items = [{ a: '别的', b: '界面缩放' }, { a: '界面缩放', b: '' }, { a: '无关', b: '无关' }, { a: '缩放', b: '' }];
  const fields = (it) => [[it.a, 1], [it.b, 0.55]];
  const hits = F.search('缩放', items, fields);
  assert.deepEqual([...hits.map((h) => h.item.a)], ['缩放', '界面缩放', '别的']);
  assert.ok(hits[2].score < hits[1].score, 'an equal match in a weight 0.55 field ranks below weight 1');
  assert.equal(F.search('缩放', items, fields, 1).length, 1);
  assert.equal(F.search(' ', items, fields).length, 0);
  const ties = F.search('同', [{ a: '同' }, { a: '同' }], (it) => [[it.a]]);
  assert.equal(ties.length, 2);
  assert.equal(ties[0].score, ties[1].score);
});
