// settings/pinyin-initials — `PYIN`: the pinyin initial of a Chinese character, for the presets
// search and as the settings search's fallback for characters outside the full table. A small
// hand-kept table of the program's own words always wins; other characters are placed by the
// platform's Chinese collation against one ruler character per initial, once a self-test at load
// shows that the collation sorts by pinyin at all.
(function () {
  'use strict';

  // The program's words: retouching, body parts, styles and the interface, by initial.
  const BASE_ROWS = {
    a: '暗阿案',
    b: '部白斑鼻臂背饱比博报不步把本辨边编版笔玻',
    c: '唇齿彩潮插产充常册出存查藏槽成传差尺寸长层窗',
    d: '痘度对动电道的订点登兑单到端地多低导大渡底顿',
    e: '耳额',
    f: '肤腹发复风分服方费付缝放浮',
    g: '光高稿格古国购公告跟改工给过观个关',
    h: '化和换画海护号回花还混合划糊',
    j: '精睛颈肩脚镜降景积荐吉价节记加家紧检接己计警局间件夹界就减校',
    k: '抠扩克卡看扣开口',
    l: '脸滤亮老联录流连露力类率略铃璃',
    m: '面磨美眉漫描买密墨没码模名么蒙幕明毛',
    n: '哪你脑',
    p: '皮曝片朋品平配跑屏',
    q: '祛渠去器切钱擎齐全起清',
    r: '容锐人入让软',
    s: '手损瘦色上实水素赛商身生式射示算谁是少时设缩什声深',
    t: '腿臀调图头体台推态通退同填套提贴题透条',
    w: '纹温务维我忘位完文外',
    x: '修胸型线写像闲系下现消息箱选显醒小效响虚晰悬',
    y: '影腰眼阴油与鱼阅映有邮验余云用钥隐于阈引源预原颜一压要缘羽音晕',
    z: '指战痣妆噪照值载状在正知账注证住找重址着中转置自足作这怎致准抓质组之整字主',
  };
  const BASE = {};
  for (const letter of Object.keys(BASE_ROWS)) for (const ch of BASE_ROWS[letter]) BASE[ch] = letter;
  Object.freeze(BASE);

  // Each the first character of its initial in the zh-Hans-CN collation (no i, u, v initials).
  const RULERS = [
    ['a', '啊'], ['b', '八'], ['c', '嚓'], ['d', '咑'], ['e', '妸'], ['f', '发'], ['g', '旮'], ['h', '铪'],
    ['j', '丌'], ['k', '咔'], ['l', '垃'], ['m', '呒'], ['n', '拏'], ['o', '噢'], ['p', '妑'], ['q', '七'],
    ['r', '呥'], ['s', '仨'], ['t', '他'], ['w', '屲'], ['x', '夕'], ['y', '丫'], ['z', '帀'],
  ];
  const PROBE = '面部精修皮肤光影腰腹手指战损';

  const memo = new Map();
  let collator = null;
  try {
    collator = typeof Intl === 'object' && Intl.Collator ? new Intl.Collator('zh-Hans-CN', { usage: 'sort' }) : null;
  } catch (_) { collator = null; }
  // A runtime without Chinese collation data silently falls back to code-point order.
  if (collator && collator.resolvedOptions && !/^zh/.test(collator.resolvedOptions().locale)) collator = null;

  function rulerSearch(ch) {
    if (!collator) return '';
    if (collator.compare(ch, RULERS[0][1]) < 0) return '';
    let lo = 0;
    let hi = RULERS.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (collator.compare(RULERS[mid][1], ch) <= 0) lo = mid; else hi = mid - 1;
    }
    return RULERS[lo][0];
  }

  const probeFail = [];
  let probePass = 0;
  if (collator) {
    for (const ch of PROBE) {
      const got = rulerSearch(ch);
      if (got === BASE[ch]) probePass += 1;
      else probeFail.push(ch + ':期望' + BASE[ch] + '/实得' + (got || '空'));
    }
  }
  const probeTotal = PROBE.length;
  const expandOk = !!collator && probePass >= Math.ceil(probeTotal * 0.75);

  function of(ch) {
    const c = String(ch || '');
    if (!c) return '';
    if (Object.prototype.hasOwnProperty.call(BASE, c)) return BASE[c];
    const code = c.codePointAt(0);
    if (code < 0x4e00 || code > 0x9fff) return c.toLowerCase();
    if (!expandOk) return c;
    if (memo.has(c)) return memo.get(c);
    const letter = rulerSearch(c) || c;
    memo.set(c, letter);
    return letter;
  }

  const baseChars = Object.keys(BASE).length;
  const line = expandOk
    ? '[拼音] 保底 ' + baseChars + ' 字 + 自动扩展可用(自检 ' + probePass + '/' + probeTotal + ')'
    : '[拼音] ⚠ 自动扩展不可用(collator=' + !!collator + ' 自检 ' + probePass + '/' + probeTotal + ')，只用保底 ' + baseChars
      + ' 字，表外汉字退化成子串搜索' + (probeFail.length ? ' | ' + probeFail.join(' ') : '');
  if (expandOk) console.info(line); else console.warn(line);
  try {
    const shell = window.__K4__;
    if (shell && typeof shell.invoke === 'function') Promise.resolve(shell.invoke('debug_log', { message: line })).catch(() => {});
  } catch (_) { /* outside the desktop shell */ }

  window.PYIN = Object.freeze({
    of,
    stats: () => ({ baseChars, expandOk, collator: !!collator, probePass, probeTotal, probeFail: probeFail.slice(), cached: memo.size }),
    ok: expandOk,
    BASE,
    PY_INITIALS: BASE,
  });
})();
