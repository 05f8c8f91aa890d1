// settings/fuzzy-search — `K4Fuzzy`: how well a typed query matches a text, for people who type
// Chinese, full pinyin, initials or half a syllable, mixed. Scoring and ranking only; the result
// list belongs to the settings card. Uses `PYFULL` and, for characters outside it, `PYIN`, both
// looked up when a text is first scored so the load order of the two tables does not matter.
(function () {
  'use strict';

  const GAP = 0.8;
  const LEAD = 0.02;
  const MAX_TEXT = 160;
  const MAX_QUERY = 32;
  const UNIT_CACHE_MAX = 4000;
  const ALIASES = [['回传', '传回']];
  const PUNCT = new Set('·,，。、:：;；!！?？\'"“”‘’()（）【】[]{}<>《》-_/\\|');

  const isCjk = (code) => code >= 0x3400 && code <= 0x9fff;
  const unitCache = new Map();

  function norm(query) {
    let s = query === null || query === undefined ? '' : String(query);
    s = s.toLowerCase();
    let out = '';
    for (const ch of s) if (!/\s/.test(ch) && !PUNCT.has(ch)) out += ch;
    for (const [from, to] of ALIASES) out = out.split(from).join(to);
    return out.slice(0, MAX_QUERY);
  }

  function readingsOf(ch) {
    const full = window.PYFULL;
    const all = full && typeof full.all === 'function' ? full.all(ch) : [];
    if (all.length) return all;
    const pyin = window.PYIN;
    const initial = pyin && typeof pyin.of === 'function' ? pyin.of(ch) : '';
    // PYIN answers the character itself when it cannot place it; only a letter is a reading.
    return initial && /^[a-z]$/.test(initial) ? [initial] : [];
  }

  function unitsOf(text) {
    const key = String(text);
    const hit = unitCache.get(key);
    if (hit) return hit;
    const units = [];
    const lower = key.toLowerCase().slice(0, MAX_TEXT);
    for (let i = 0; i < lower.length; i++) {
      const c = lower[i];
      if (/\s/.test(c)) continue;
      const cjk = isCjk(c.charCodeAt(0));
      units.push({ c, cjk, py: cjk ? readingsOf(c) : [] });
    }
    // Kept only once the full table is there (it may come after the first searches, with the
    // main page's rest): readings from the initials alone would outlive it.
    if (!window.PYFULL) return units;
    if (unitCache.size >= UNIT_CACHE_MAX) unitCache.clear();
    unitCache.set(key, units);
    return units;
  }

  function align(q, units) {
    const m = q.length;
    const n = units.length;
    const memo = new Map();
    const f = (i, j) => {
      if (j === m) return 0;
      if (i >= n) return -Infinity;
      const key = i * 64 + j;
      const seen = memo.get(key);
      if (seen !== undefined) return seen;
      const u = units[i];
      let best = f(i + 1, j) - (j > 0 ? GAP : LEAD);
      if (u.c === q[j]) best = Math.max(best, (u.cjk ? 3 : 2) + f(i + 1, j + 1));
      for (let k = 0; k < u.py.length; k++) {
        const r = u.py[k];
        if (r.length > 1 && q.startsWith(r, j)) {
          best = Math.max(best, (k === 0 ? 2.6 : 2.2) + f(i + 1, j + r.length));
        } else if (k === 0) {
          const rest = m - j;
          // The query may end inside the last syllable it names ("suof" for 缩放).
          if (rest >= 2 && r.length > rest && r.startsWith(q.slice(j))) best = Math.max(best, 2.2);
        }
        // Initials only through the most common reading: "zt" must not find 最大 via tai.
        if (k === 0 && r[0] === q[j]) best = Math.max(best, 1.5 + f(i + 1, j + 1));
      }
      memo.set(key, best);
      return best;
    };
    return f(0, 0);
  }

  function scoreNormalised(q, text) {
    if (!q) return -1;
    const raw = text === null || text === undefined ? '' : String(text);
    if (!raw) return -1;
    const lower = raw.toLowerCase().replace(/\s+/g, '');
    const at = lower.indexOf(q);
    if (at >= 0) return 100 + (at === 0 ? 20 : 0) - 0.2 * at - 0.05 * lower.length + q.length;
    const units = unitsOf(raw);
    if (!units.length) return -1;
    const s = align(q, units);
    // A long help text offers many scattered letters; a match must earn most of its length.
    if (!Number.isFinite(s) || s < 0.45 * q.length) return -1;
    return s;
  }

  function score(query, text) { return scoreNormalised(norm(query), text); }

  function search(query, items, fields, limit) {
    const q = norm(query);
    if (!q || !Array.isArray(items) || typeof fields !== 'function') return [];
    const hits = [];
    items.forEach((item, index) => {
      let best = 0;
      for (const field of fields(item) || []) {
        const pair = Array.isArray(field) ? field : [field, 1];
        const text = pair[0];
        if (text === null || text === undefined || text === '') continue;
        const weight = pair.length > 1 && Number.isFinite(Number(pair[1])) ? Number(pair[1]) : 1;
        const s = scoreNormalised(q, text);
        if (s > 0 && s * weight > best) best = s * weight;
      }
      if (best > 0) hits.push({ item, score: best, index });
    });
    hits.sort((a, b) => b.score - a.score || a.index - b.index);
    const out = (limit > 0 ? hits.slice(0, limit) : hits).map(({ item, score: s }) => ({ item, score: s }));
    return out;
  }

  window.K4Fuzzy = Object.freeze({ GAP, LEAD, MAX_TEXT, MAX_QUERY, norm, score, search });
})();
