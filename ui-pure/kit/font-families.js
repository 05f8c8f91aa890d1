/* K4FontFamilies — the UI's font list (`--font-ui`, css/tokens.css) without the families this
 * machine does not have. The engine resolves the list's families in order for every size and
 * weight it lays out, and a family the machine lacks costs a font look-up each time (where the
 * shell aliases 'OPPO Sans' to the next family, a look-up through the alias): on the main page's
 * first layout, on the way to the window's first picture, about 5 ms of 55 here. What is drawn
 * stays the same: the families left out had nothing to draw with. The program's window shell
 * lists the machine's font families in `window.__K4_FONT_FAMILIES__` before the page runs;
 * outside it (a browser, a test page) the list stays as written. A generic family
 * (`sans-serif`, `system-ui`, `-apple-system` …) always stays: it is the engine's to resolve.
 * Runs once, while the page is parsed, before its first layout. Usable as a CommonJS module
 * (`kept`). */
(function (root) {
  'use strict';

  const PROPERTY = '--font-ui';
  const GENERIC = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'system-ui', 'ui-serif',
    'ui-sans-serif', 'ui-monospace', 'ui-rounded', 'math', 'emoji', 'fangsong']);

  // The families of a font-family value, each as written (quotes kept), split at the commas
  // outside quotes.
  function families(value) {
    const out = [];
    let cur = '', quote = '';
    for (const ch of String(value || '')) {
      if (quote) { cur += ch; if (ch === quote) quote = ''; continue; }
      if (ch === '"' || ch === "'") { quote = ch; cur += ch; continue; }
      if (ch === ',') { if (cur.trim()) out.push(cur.trim()); cur = ''; continue; }
      cur += ch;
    }
    if (cur.trim()) out.push(cur.trim());
    return out;
  }

  // A quoted name is always a family of that name; an unquoted keyword or vendor name is the
  // engine's.
  function generic(family) {
    if (family[0] === '"' || family[0] === "'") return false;
    const name = family.toLowerCase();
    return GENERIC.has(name) || name[0] === '-';
  }
  const plainName = (family) => ((family[0] === '"' || family[0] === "'") ? family.slice(1, -1) : family.replace(/\s+/g, ' ')).toLowerCase();

  // The list without the families missing from `installed` (names in any case); the list as
  // written when nothing would be left but generic families, or when `installed` is no list.
  function kept(value, installed) {
    const list = families(value);
    if (!Array.isArray(installed) || !installed.length) return list.join(', ');
    const have = new Set(installed.map((n) => String(n).toLowerCase()));
    const named = list.filter((f) => !generic(f));
    const keep = list.filter((f) => generic(f) || have.has(plainName(f)));
    if (!keep.some((f) => !generic(f)) && named.length) return list.join(', ');
    return keep.join(', ');
  }

  function apply() {
    const doc = root.document;
    const installed = root.__K4_FONT_FAMILIES__;
    if (!doc || !doc.documentElement || !Array.isArray(installed) || typeof root.getComputedStyle !== 'function') return;
    const html = doc.documentElement;
    const written = root.getComputedStyle(html).getPropertyValue(PROPERTY).trim();
    if (!written) return;
    const value = kept(written, installed);
    if (value !== families(written).join(', ')) html.style.setProperty(PROPERTY, value);
  }

  const api = Object.freeze({ kept, families });
  if (typeof module === 'object' && module.exports) module.exports = api;
  if (root && root.document) {
    root.K4FontFamilies = api;
    try { apply(); } catch (e) { console.warn('[字体] 字体表没能按本机精简：' + (e && e.message ? e.message : e)); }
  }
})(typeof window !== 'undefined' ? window : globalThis);
