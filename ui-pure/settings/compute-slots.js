/* K4ComputeSlots — display names, hidden models, model display names and the order of the four
 * connection slots. Display only: the slot values and the real model ids never change, so
 * requests, prices, balances and size suffixes always use the real ids. Pure functions over
 * plain values; the main script draws and stores. */
(function (root) {
  'use strict';

  const SLOTS = Object.freeze(['aji', 'momo', 'grs', 'other']);
  const DEFAULT_NAMES = Object.freeze({ aji: 'AJI · 阿吉', momo: 'MOMO · 墨墨', grs: 'GRS', other: '自定义' });
  const SLOT_NAME_MAX = 20;
  const MODEL_NAME_MAX = 40;

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  // Names end up in menus and task lines; "<" and ">" never reach markup from here.
  const clean = (v, max) => Array.from(text(v).replace(/[\u0000-\u001f<>]/g, '').trim()).slice(0, max).join('').trim();

  function fail(message, code) {
    const e = new Error(message);
    e.code = code;
    return e;
  }

  function customName(names, slot) { return isObj(names) ? clean(names[slot], SLOT_NAME_MAX) : ''; }
  function name(names, slot) { return customName(names, slot) || DEFAULT_NAMES[slot] || text(slot); }
  function labelWithOrigin(names, slot, base) {
    const custom = customName(names, slot);
    return custom ? custom + '（' + text(base) + '）' : text(base);
  }

  function prefsOf(prefs, slot) {
    const p = isObj(prefs) && isObj(prefs[slot]) ? prefs[slot] : {};
    const hidden = Array.isArray(p.hidden) ? p.hidden.map(text).filter(Boolean) : [];
    const names = {};
    if (isObj(p.names)) for (const [id, n] of Object.entries(p.names)) { const c = clean(n, MODEL_NAME_MAX); if (id && c) names[id] = c; }
    return { hidden: Array.from(new Set(hidden)), names };
  }

  function applyModels(rows, slotPrefs, current) {
    const list = Array.isArray(rows) ? rows : [];
    const p = prefsOf({ s: slotPrefs }, 's');
    const hidden = new Set(p.hidden);
    const cur = text(current);
    const out = [];
    for (const row of list) {
      if (!Array.isArray(row)) continue;
      const id = text(row[0]);
      // The current model stays so an old preset keeps working.
      if (hidden.has(id) && id !== cur) continue;
      const copy = row.slice();
      if (p.names[id]) copy[1] = p.names[id];
      out.push(copy);
    }
    return out.length ? out : list;
  }

  function copyPrefs(prefs) { return isObj(prefs) ? JSON.parse(JSON.stringify(prefs)) : {}; }

  function setHidden(prefs, slot, id, hide, allIds) {
    const next = copyPrefs(prefs);
    const p = prefsOf(next, slot);
    const key = text(id);
    if (hide) {
      const ids = Array.from(new Set((Array.isArray(allIds) ? allIds : []).map(text).filter(Boolean)));
      const hidden = new Set(p.hidden.concat(key));
      if (!ids.some((x) => !hidden.has(x))) throw fail('至少要露出一个模型', 'COMPUTE_SLOT_EMPTY');
      p.hidden = Array.from(hidden);
    } else p.hidden = p.hidden.filter((x) => x !== key);
    next[slot] = p;
    return next;
  }

  function setModelName(prefs, slot, id, value) {
    const next = copyPrefs(prefs);
    const p = prefsOf(next, slot);
    const c = clean(value, MODEL_NAME_MAX);
    if (c) p.names[text(id)] = c; else delete p.names[text(id)];
    next[slot] = p;
    return next;
  }

  function setSlotName(names, slot, value) {
    const next = isObj(names) ? Object.assign({}, names) : {};
    const c = clean(value, SLOT_NAME_MAX);
    if (c) next[slot] = c; else delete next[slot];
    return next;
  }

  function reset(prefs, names, slot) {
    const p = copyPrefs(prefs);
    const n = isObj(names) ? Object.assign({}, names) : {};
    delete p[slot];
    delete n[slot];
    return { prefs: p, names: n };
  }

  // A damaged stored order never loses a slot.
  function order(list) {
    const out = [];
    for (const s of Array.isArray(list) ? list : []) if (SLOTS.includes(s) && !out.includes(s)) out.push(s);
    for (const s of SLOTS) if (!out.includes(s)) out.push(s);
    return out;
  }

  function move(list, slot, direction) {
    const out = order(list);
    const i = out.indexOf(slot);
    const j = Number(direction) < 0 ? i - 1 : i + 1;
    if (i < 0 || j < 0 || j >= out.length) return out;
    [out[i], out[j]] = [out[j], out[i]];
    return out;
  }

  function next(list, current) {
    const out = order(list);
    const i = out.indexOf(current);
    return i < 0 ? out[0] : out[(i + 1) % out.length];
  }

  const K4ComputeSlots = Object.freeze({ SLOTS, DEFAULT_NAMES, SLOT_NAME_MAX, MODEL_NAME_MAX, name, customName, labelWithOrigin, prefsOf, applyModels, setHidden, setModelName, setSlotName, reset, order, move, next });
  root.K4ComputeSlots = K4ComputeSlots;
  if (typeof module === 'object' && module.exports) module.exports = K4ComputeSlots;
})(typeof window !== 'undefined' ? window : globalThis);
