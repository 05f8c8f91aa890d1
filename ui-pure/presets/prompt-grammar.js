/* K4PromptGrammar — the parameter and fill-in grammar of preset texts, shared with the
 * previous generation's presets, and the per-preset memory of the user's adjustments. The
 * text is the only place a parameter lives: a slider or a fill-in rewrites the text, and the
 * memory remembers what was changed so that reloading the preset brings it back without the
 * preset record ever being touched. */
(function (root) {
  'use strict';

  const NEW_PARAM = /"?@param:([^"\s:]+?)"\s*:\s*("[^"]*"|[-\d.]+)/g;
  const OLD_PARAM = /@([A-Za-z_][A-Za-z0-9_]*)(?:\s*(["“”])([^"“”]*)["“”])?\s*[:：]\s*(\d+(?:\.\d+)?)/g;
  const FIELD = /【填空:([^=】]+?)(?:=([^】]*))?】/g;
  const MEMORY_MAX = 100;
  const meta = (name) => /_(desc|label)$/.test(name);

  function scanNew(text) {
    const out = [];
    for (const m of String(text || '').matchAll(NEW_PARAM)) out.push({ name: m[1], raw: m[2], index: m.index, length: m[0].length, match: m[0] });
    return out;
  }
  function scanOld(text) {
    const s = String(text || '');
    const out = [];
    for (const m of s.matchAll(OLD_PARAM)) {
      // ":@x" and "\"@x" belong to the new form.
      const before = m.index > 0 ? s[m.index - 1] : '';
      if (before === ':' || before === '"') continue;
      out.push({ name: m[1], label: m[3], value: Number(m[4]), index: m.index, length: m[0].length, match: m[0], numberAt: m[0].length - m[4].length, number: m[4] });
    }
    return out;
  }

  function parse(text) {
    const params = [];
    const seen = new Map();
    const descs = {}, labels = {};
    for (const m of scanNew(text)) {
      const str = m.raw.startsWith('"');
      const value = str ? m.raw.slice(1, -1) : Number(m.raw);
      if (/_desc$/.test(m.name)) { const k = m.name.slice(0, -5); if (!(k in descs)) descs[k] = String(value); continue; }
      if (/_label$/.test(m.name)) { const k = m.name.slice(0, -6); if (!(k in labels)) labels[k] = String(value); continue; }
      if (str || !Number.isFinite(value) || seen.has(m.name)) continue;
      const p = { name: m.name, form: 'new', value };
      seen.set(m.name, p); params.push(p);
    }
    for (const m of scanOld(text)) {
      if (meta(m.name) || seen.has(m.name)) continue;
      const p = { name: m.name, form: 'old', value: m.value, oldLabel: m.label || '' };
      seen.set(m.name, p); params.push(p);
    }
    for (const p of params) {
      p.label = labels[p.name] || p.oldLabel || displayName(p.name);
      p.desc = descs[p.name] || '';
      delete p.oldLabel;
    }
    const fields = [];
    const fieldNames = new Set();
    for (const m of String(text || '').matchAll(FIELD)) {
      if (fieldNames.has(m[1])) continue;
      fieldNames.add(m[1]);
      fields.push({ name: m[1], value: m[2] === undefined ? '' : m[2] });
    }
    const hasParamsRaw = scanNew(text).some((m) => !meta(m.name)) || scanOld(text).some((m) => !meta(m.name));
    return { params, fields, hasParams: hasParamsRaw, hasFields: fields.length > 0 };
  }

  // A plain identifier reads as words: "skin_tone" → "Skin Tone".
  function displayName(name) {
    if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(name)) return name;
    return name.split('_').filter(Boolean).map((w) => w[0].toUpperCase() + w.slice(1)).join(' ') || name;
  }

  const fmtNumber = (v) => String(Math.round(Number(v) * 100) / 100);

  // Every new-form occurrence, else the first old-form one.
  function setParam(text, name, value) {
    const s = String(text || '');
    const num = fmtNumber(value);
    const hits = scanNew(s).filter((m) => m.name === name && !m.raw.startsWith('"'));
    if (hits.length) {
      let out = '', at = 0;
      for (const m of hits) {
        out += s.slice(at, m.index) + m.match.slice(0, m.match.length - m.raw.length) + num;
        at = m.index + m.length;
      }
      return out + s.slice(at);
    }
    const old = scanOld(s).find((m) => m.name === name);
    if (!old) return s;
    return s.slice(0, old.index + old.numberAt) + num + s.slice(old.index + old.length);
  }

  // The brackets would end the marker early, so they never enter a value.
  const cleanField = (v) => String(v == null ? '' : v).replace(/[【】]/g, '');
  function setField(text, name, value) {
    const v = cleanField(value);
    return String(text || '').replace(FIELD, (all, n) => (n === name ? '【填空:' + n + '=' + v + '】' : all));
  }
  function unifyFields(text) {
    const first = new Map();
    for (const f of parse(text).fields) first.set(f.name, f.value);
    let out = String(text || '');
    for (const [n, v] of first) out = setField(out, n, v);
    return out;
  }

  // ── parameter memory ────────────────────────────────────────────────────────────
  const memoryKeyOf = (presetId, presetTitle) => (presetId ? 'id:' + presetId : presetTitle ? 't:' + presetTitle : '');
  function memory(storage, storageKey) {
    const read = () => {
      try { const v = JSON.parse(storage.getItem(storageKey()) || '{}'); return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; } catch (_) { return {}; }
    };
    const write = (all) => {
      const keys = Object.keys(all);
      if (keys.length > MEMORY_MAX) {
        keys.sort((a, b) => (Number(all[a] && all[a].ts) || 0) - (Number(all[b] && all[b].ts) || 0));
        for (const k of keys.slice(0, keys.length - MEMORY_MAX)) delete all[k];
      }
      storage.setItem(storageKey(), JSON.stringify(all));
    };
    const blank = () => ({ f: {}, p: {}, orig: { f: {}, p: {} }, ts: 0 });
    return {
      get(key) { const r = key ? read()[key] : null; return r && typeof r === 'object' ? r : null; },
      // kind "f" (fill-in) or "p" (slider); own = the preset's value, kept the first time.
      record(key, kind, name, value, own) {
        if (!key) return;
        const all = read();
        const r = Object.assign(blank(), all[key] || {});
        r.f = r.f || {}; r.p = r.p || {}; r.orig = r.orig || { f: {}, p: {} };
        r.orig.f = r.orig.f || {}; r.orig.p = r.orig.p || {};
        if (!(name in r.orig[kind])) r.orig[kind][name] = kind === 'p' ? { v: own, fmt: 'num' } : own;
        r[kind][name] = kind === 'p' ? { v: value, fmt: 'num' } : value;
        r.ts = Date.now();
        all[key] = r;
        write(all);
      },
      remove(key) { const all = read(); if (key in all) { delete all[key]; write(all); } },
      // Applies what is remembered to a freshly loaded text; drops what the text no longer has.
      apply(key, text) {
        const r = this.get(key);
        if (!r) return { text, changed: false };
        const parsed = parse(text);
        let out = text, changed = false, pruned = false;
        for (const name of Object.keys(r.f || {})) {
          const f = parsed.fields.find((x) => x.name === name);
          if (!f) { delete r.f[name]; if (r.orig && r.orig.f) delete r.orig.f[name]; pruned = true; continue; }
          if (f.value !== r.f[name]) { out = setField(out, name, r.f[name]); changed = true; }
        }
        for (const name of Object.keys(r.p || {})) {
          const p = parsed.params.find((x) => x.name === name);
          if (!p) { delete r.p[name]; if (r.orig && r.orig.p) delete r.orig.p[name]; pruned = true; continue; }
          const v = Math.max(0, Math.min(1, Number(r.p[name] && r.p[name].v)));
          if (Number.isFinite(v) && v !== p.value) { out = setParam(out, name, v); changed = true; }
        }
        if (pruned) {
          const all = read();
          if (!Object.keys(r.f || {}).length && !Object.keys(r.p || {}).length) delete all[key]; else all[key] = r;
          write(all);
        }
        return { text: out, changed };
      },
      // Writes the preset's own values back and forgets the record.
      restore(key, text) {
        const r = this.get(key);
        let out = text;
        if (r && r.orig) {
          for (const [n, v] of Object.entries(r.orig.f || {})) out = setField(out, n, v);
          for (const [n, v] of Object.entries(r.orig.p || {})) out = setParam(out, n, v && typeof v === 'object' ? v.v : v);
        }
        this.remove(key);
        return out;
      },
    };
  }

  const K4PromptGrammar = Object.freeze({ parse, setParam, setField, unifyFields, cleanField, displayName, memory, memoryKeyOf, MEMORY_MAX });
  if (root) root.K4PromptGrammar = K4PromptGrammar;
  if (typeof module === 'object' && module.exports) module.exports = K4PromptGrammar;
})(typeof window !== 'undefined' ? window : null);
