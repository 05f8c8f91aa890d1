/* K4AjiPrices — the AJI price list the online service publishes (dollars per image by request
 * name), for the cost estimates of the generation and records cards. It never throws and never
 * shows a card: a missing price is unknown to the consumers, never free. The stored list is
 * used at once; a refresh follows shortly after load. */
(function (root) {
  'use strict';

  const endpoint = '/v1/public/aji-prices';
  const event = 'lumivander:aji-prices-updated';
  const key = 'lumivander.k4.ajiPrices.v1';
  const TIMEOUT_MS = 12000;
  const MAX_AGE_MS = 600000;
  const FIRST_REFRESH_MS = 1800;
  const SIZED = /-(1k|2k|4k)$/i;

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const st = { index: new Map(), rows: [], updatedAt: '', at: 0, source: 'none', status: 'idle', error: '' };
  let running = null;
  let services = {};

  function storage() { try { return root.localStorage || null; } catch (_) { return null; } }
  function baseUrl() {
    if (typeof services.baseUrl === 'function') return text(services.baseUrl()).replace(/\/+$/, '');
    const b = root.K4Backend;
    const s = b && typeof b.state === 'function' ? b.state() : null;
    return text((s && s.baseUrl) || (b && b.DEFAULT_BASE_URL)).replace(/\/+$/, '');
  }
  function http() { return services.http || (root.uiwin && root.uiwin.http) || null; }

  // Bad rows are skipped so no negative or missing cost turns into a number.
  function index(rows) {
    const map = new Map();
    const kept = [];
    for (const r of Array.isArray(rows) ? rows : []) {
      const model = text(r && r.model).trim();
      const price = r && typeof r.price === 'number' ? r.price : (r && typeof r.price === 'string' && r.price.trim() ? Number(r.price) : NaN);
      if (!model || !Number.isFinite(price) || price < 0) continue;
      const row = { model, name: text(r.name) || model, price };
      map.set(model.toLowerCase(), row);
      kept.push(row);
    }
    return { map, kept };
  }

  function adopt(rows, updatedAt, at, source) {
    const { map, kept } = index(rows);
    st.index = map;
    st.rows = kept;
    st.updatedAt = text(updatedAt);
    st.at = Number(at) || 0;
    st.source = source;
  }

  function loadStored() {
    const s = storage();
    if (!s) return;
    try {
      const v = JSON.parse(s.getItem(key) || 'null');
      if (v && Array.isArray(v.rows)) adopt(v.rows, v.updatedAt, v.at, 'cache');
    } catch (_) { /* a damaged copy is as good as none */ }
  }

  function fire() {
    if (typeof root.dispatchEvent !== 'function' || typeof root.CustomEvent !== 'function') return;
    root.dispatchEvent(new root.CustomEvent(event, { detail: { source: st.source, status: st.status } }));
    root.dispatchEvent(new root.CustomEvent('lumivander:records-changed', { detail: { reason: 'aji-prices' } }));
  }

  function refresh() {
    if (running) return running;
    running = (async () => {
      st.status = 'loading';
      try {
        const h = http();
        if (!h || typeof h.fetch !== 'function') throw new Error('这个版本没有对外请求通道');
        const base = baseUrl();
        // An address the relay cannot parse is never sent: it would only come back as a
        // network error that names no cause.
        if (!/^https?:\/\/[^/]/i.test(base)) throw new Error('还不知道 K4 服务的地址');
        const reply = await h.fetch({ url: base + endpoint, method: 'GET', headers: { Accept: 'application/json' }, timeoutMs: TIMEOUT_MS });
        const status = Number(reply && reply.status) || 0;
        if (!(reply && (reply.ok === true || (status >= 200 && status < 300)))) throw new Error('HTTP ' + (status || '未知'));
        const body = typeof reply.body === 'string' ? JSON.parse(reply.body) : reply.body;
        if (!body || !Array.isArray(body.rows)) throw new Error('价目表格式无效');
        const at = Date.now();
        adopt(body.rows, body.updatedAt, at, 'live');
        const s = storage();
        if (s) { try { s.setItem(key, JSON.stringify({ rows: st.rows, updatedAt: st.updatedAt, at })); } catch (_) {} }
        st.status = 'ok';
        st.error = '';
      } catch (e) {
        st.status = 'fail';
        st.error = text(e && e.message ? e.message : e).slice(0, 160);
        console.warn('[阿吉价目表] 没拉到，' + (st.rows.length ? '继续用上次那份' : '暂时没有价格') + '：' + st.error);
      } finally {
        running = null;
      }
      fire();
      return state();
    })();
    return running;
  }

  function refreshIfStale(maxAge) {
    const limit = Number(maxAge) > 0 ? Number(maxAge) : MAX_AGE_MS;
    if (st.source === 'live' && Date.now() - st.at < limit) return Promise.resolve(state());
    return refresh();
  }

  function priceFor(model, size) {
    const m = text(model).trim();
    if (!m) return null;
    const hit = (id) => st.index.get(id.toLowerCase()) || null;
    let row = null;
    if (SIZED.test(m)) row = hit(m);
    else {
      const s = text(size).toUpperCase();
      if (['1K', '2K', '4K'].includes(s)) row = hit(m + '-' + s);
      if (!row) row = hit(m);
    }
    return row ? { price: row.price, model: row.model, name: row.name } : null;
  }

  function state() {
    return { rows: st.rows.map((r) => Object.assign({}, r)), updatedAt: st.updatedAt, at: st.at, source: st.source, status: st.status, error: st.error };
  }

  function configure(s) { services = Object.assign({}, services, s || {}); }

  // The first refresh is counted from the end of the page's parse, not from here: the client
  // that knows the service address loads after this file and the main script gives it the
  // settings' address, and on a slow start a timer counted from here ran before both.
  function whenPageParsed(fn) {
    const d = root.document;
    if (d.readyState !== 'loading') fn();
    else d.addEventListener('DOMContentLoaded', fn, { once: true });
  }

  loadStored();
  if (typeof root.setTimeout === 'function' && typeof root.document === 'object' && !root.K4_NO_AUTO_REFRESH) whenPageParsed(() => root.setTimeout(() => { refresh(); }, FIRST_REFRESH_MS));

  const K4AjiPrices = Object.freeze({ refresh, refreshIfStale, priceFor, state, configure, reload: loadStored, endpoint, event, key });
  root.K4AjiPrices = K4AjiPrices;
  if (typeof module === 'object' && module.exports) module.exports = K4AjiPrices;
})(typeof window !== 'undefined' ? window : globalThis);
