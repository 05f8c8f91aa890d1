/* K4SupplierModels — for AJI and MOMO, the model names the supplier configured at the service,
 * their size tiers, reference price per tier and whether the request name gets a size suffix.
 * Failures keep the stored catalogue; a missing price stays unknown. */
(function (root) {
  'use strict';

  const SLOTS = Object.freeze(['aji', 'momo']);
  const EVENT = 'lumivander:supplier-models';
  const CACHE_KEY = 'k4.supplierModels.v1';
  const SIZES = ['1K', '2K', '4K'];
  const ROUTE = '/v1/public/provider-models?provider=';
  const TIMEOUT_MS = 10000;
  const FIRST_REFRESH_MS = 2000;
  const SIZED = /-(1k|2k|4k)$/i;

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const running = new Map();
  let services = {};

  function storage() { try { return root.localStorage || null; } catch (_) { return null; } }
  function http() { return services.http || (root.uiwin && root.uiwin.http) || null; }
  function baseUrl() {
    if (typeof services.baseUrl === 'function') return text(services.baseUrl()).replace(/\/+$/, '');
    const b = root.K4Backend;
    const s = b && typeof b.state === 'function' ? b.state() : null;
    return text((s && s.baseUrl) || (b && b.DEFAULT_BASE_URL)).replace(/\/+$/, '');
  }

  function readAll() {
    const s = storage();
    try { const v = s ? JSON.parse(s.getItem(CACHE_KEY) || '{}') : {}; return isObj(v) ? v : {}; } catch (_) { return {}; }
  }

  function normalize(list) {
    const out = [];
    const seen = new Set();
    for (const m of Array.isArray(list) ? list : []) {
      if (!isObj(m)) continue;
      const id = text(m.id).trim();
      if (!id || /\s/.test(id) || seen.has(id.toLowerCase())) continue;
      seen.add(id.toLowerCase());
      const given = Array.isArray(m.sizes) ? m.sizes.map((s) => text(s).toUpperCase()) : [];
      const sizes = SIZES.filter((s) => given.includes(s));
      if (!sizes.length) sizes.push('1K');
      const want = text(m.default).toUpperCase();
      const prices = {};
      if (isObj(m.prices)) {
        for (const [k, v] of Object.entries(m.prices)) {
          if (v === null || v === '' || v === undefined) continue;
          const n = Number(v);
          if (Number.isFinite(n) && n >= 0 && SIZES.includes(k.toUpperCase())) prices[k.toUpperCase()] = n;
        }
      }
      out.push({
        id,
        name: Array.from(text(m.name).trim() || id).slice(0, 40).join(''),
        sizes,
        default: sizes.includes(want) ? want : (sizes.includes('2K') ? '2K' : sizes[0]),
        suffixMode: m.suffixMode === 'append' ? 'append' : 'none',
        suffixCase: m.suffixCase === 'upper' ? 'upper' : 'lower',
        prices,
      });
    }
    return out;
  }

  function modelsFor(slot) {
    const rec = readAll()[text(slot)];
    return rec && Array.isArray(rec.models) ? normalize(rec.models) : [];
  }
  function has(slot) { return modelsFor(slot).length > 0; }

  function find(slot, model) {
    const id = text(model).trim().toLowerCase();
    if (!id) return null;
    const list = modelsFor(slot);
    const exact = list.find((m) => m.id.toLowerCase() === id);
    if (exact) return exact;
    const bare = id.replace(SIZED, '');
    if (bare === id) return null;
    return list.find((m) => m.suffixMode === 'append' && m.id.toLowerCase() === bare) || null;
  }

  function nameAt(m, size) {
    if (m.suffixMode !== 'append' || !SIZES.includes(size)) return m.id;
    return m.id + '-' + (m.suffixCase === 'upper' ? size.toUpperCase() : size.toLowerCase());
  }

  function requestId(slot, model, size) {
    const m = find(slot, model);
    return m ? nameAt(m, text(size).toUpperCase()) : null;
  }

  function priceFor(slot, model, size) {
    const m = find(slot, model);
    if (!m) return null;
    const suffix = SIZED.exec(text(model).trim());
    let s = suffix && m.id.toLowerCase() !== text(model).trim().toLowerCase() ? suffix[1].toUpperCase() : text(size).toUpperCase();
    // A model without tiers is priced at its own tier instead of "unknown".
    if (!m.sizes.includes(s)) s = m.default;
    const price = m.prices[s];
    return typeof price === 'number' ? { price, model: nameAt(m, s), name: m.name, size: s } : null;
  }

  function fire(slot) {
    if (typeof root.dispatchEvent !== 'function' || typeof root.CustomEvent !== 'function') return;
    root.dispatchEvent(new root.CustomEvent(EVENT, { detail: { slot } }));
    root.dispatchEvent(new root.CustomEvent('lumivander:records-changed', { detail: { reason: 'supplier-models', slot } }));
  }

  function refresh(slot) {
    const s = text(slot);
    if (!SLOTS.includes(s)) return Promise.resolve(null);
    if (running.has(s)) return running.get(s);
    const run = (async () => {
      try {
        const h = http();
        if (!h || typeof h.fetch !== 'function') return null;
        const base = baseUrl();
        // Without a service address nothing is asked: the stored catalogue stays.
        if (!/^https?:\/\/[^/]/i.test(base)) return null;
        const reply = await h.fetch({ url: base + ROUTE + encodeURIComponent(s), method: 'GET', headers: { Accept: 'application/json' }, timeoutMs: TIMEOUT_MS });
        const status = Number(reply && reply.status) || 0;
        // An older service answers 404: the stored catalogue stays.
        if (!(reply && (reply.ok === true || (status >= 200 && status < 300)))) return null;
        const body = typeof reply.body === 'string' ? JSON.parse(reply.body) : reply.body;
        if (!isObj(body) || !Array.isArray(body.models)) return null;
        const models = normalize(body.models);
        const all = readAll();
        const before = JSON.stringify(all[s] && Array.isArray(all[s].models) ? normalize(all[s].models) : null);
        all[s] = { models, updatedAt: text(body.updatedAt), at: Date.now(), source: 'live' };
        const st = storage();
        if (st) { try { st.setItem(CACHE_KEY, JSON.stringify(all)); } catch (_) {} }
        if (before !== JSON.stringify(models)) fire(s);
        return models;
      } catch (_) {
        return null;
      } finally {
        running.delete(s);
      }
    })();
    running.set(s, run);
    return run;
  }

  function configure(s) { services = Object.assign({}, services, s || {}); }

  // Counted from the end of the page's parse: the main script, which runs last, gives the
  // service client the settings' address; a timer counted from here could run before it.
  function whenPageParsed(fn) {
    const d = root.document;
    if (d.readyState !== 'loading') fn();
    else d.addEventListener('DOMContentLoaded', fn, { once: true });
  }
  if (typeof root.setTimeout === 'function' && typeof root.document === 'object' && !root.K4_NO_AUTO_REFRESH) whenPageParsed(() => root.setTimeout(() => { for (const s of SLOTS) refresh(s); }, FIRST_REFRESH_MS));

  const K4SupplierModels = Object.freeze({ SLOTS, EVENT, CACHE_KEY, configure, normalize, refresh, modelsFor, has, find, requestId, priceFor });
  root.K4SupplierModels = K4SupplierModels;
  if (typeof module === 'object' && module.exports) module.exports = K4SupplierModels;
})(typeof window !== 'undefined' ? window : globalThis);
