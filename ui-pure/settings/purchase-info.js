/* K4PurchaseInfo — where card codes are bought, the support line, the Midjourney page and the
 * ComfyUI mapping node, as the online service publishes them ("/v1/public/purchase"), cached
 * machine-wide. The onboarding window loads this file without the client and uses only the
 * pure functions (linkUrl, normalize, cardsHtml) on data the main window hands it.
 * Purchase information never fails visibly: a failed refresh keeps what was there. */
(function (root) {
  'use strict';

  const CACHE_KEY = 'lumivander.k4.purchase.cache.v1';
  const DEFAULTS = Object.freeze({
    cards: Object.freeze([
      Object.freeze({ id: 'common', label: '通用积分（Forge 积分）', url: 'https://www.goofish.com/item?id=lumivander-k4-common', note: '云端 ComfyUI / Forge 工作流、开源模型都用它' }),
      Object.freeze({ id: 'banana', label: 'Banana 积分（不稳定但便宜）', url: 'https://www.goofish.com/item?id=lumivander-k4-banana', note: '用平台算力出香蕉图' }),
    ]),
    support: '客服 QQ：800012345',
    mjUrl: 'https://www.midjourney.com/imagine',
    comfyNode: Object.freeze({ url: '', note: '' }),
    updatedAt: '',
  });

  let services = {};
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const cut = (v, n) => text(v).trim().slice(0, n);

  function linkUrl(value) {
    const t = text(value).trim();
    if (!t || t.length > 2048 || /[\s\\]/.test(t)) return '';
    let u;
    try { u = new URL(t); } catch (_) { return ''; }
    if (u.protocol !== 'https:' || !u.hostname.includes('.') || u.username || u.password) return '';
    if (u.port === '0' || /^https:\/\/[^/]*:0(?:[/?#]|$)/i.test(t)) return '';
    return t;
  }

  function normalize(data) {
    const d = isObject(data) ? data : {};
    const cards = [];
    const seen = new Set();
    for (const c of Array.isArray(d.cards) ? d.cards : []) {
      if (!isObject(c)) continue;
      const id = text(c.id).trim();
      if (!/^[a-z0-9_-]{1,24}$/.test(id) || seen.has(id)) continue;
      seen.add(id);
      const card = { id, label: cut(c.label, 40) || id, url: linkUrl(c.url), note: cut(c.note, 120) };
      cards.push(card);
      if (cards.length >= 6) break;
    }
    const node = isObject(d.comfyNode) ? d.comfyNode : {};
    return {
      cards,
      support: cut(d.support, 120),
      mjUrl: linkUrl(d.mjUrl),
      comfyNode: { url: linkUrl(node.url), note: cut(node.note, 600) },
      updatedAt: cut(d.updatedAt, 40),
    };
  }

  const escapeHtml = (v) => text(v).replace(/[&<>"']/g, (ch) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[ch]));

  function cardsHtml(data, options) {
    const o = options || {};
    const attr = /^data-[a-z0-9-]+$/.test(text(o.attr)) ? o.attr : 'data-purchase-open';
    const d = normalize(data);
    const only = Array.isArray(o.only) ? new Set(o.only.map(text)) : null;
    const parts = [];
    for (const c of d.cards) {
      if (only && !only.has(c.id)) continue;
      const button = c.url
        ? '<button type="button" class="k4-btn k4-btn-primary" ' + attr + '="' + escapeHtml(c.url) + '">去购买卡密</button>'
        : '<button type="button" class="k4-btn" disabled title="后台还没填这一项的购买链接">还没上架</button>';
      parts.push('<div class="k4-purchase-card" data-purchase-card="' + escapeHtml(c.id) + '"><div class="k4-purchase-label">' + escapeHtml(c.label) + '</div>'
        + (c.note ? '<div class="k4-purchase-note">' + escapeHtml(c.note) + '</div>' : '') + button + '</div>');
    }
    if (d.support) parts.push('<div class="k4-purchase-support">' + escapeHtml(d.support) + '</div>');
    return parts.join('');
  }

  // ── State (main window only) ─────────────────────────────────────────────────────
  let current = null;
  let inflight = null;
  const listeners = new Set();

  function local() { try { return services.storage || root.localStorage || null; } catch (_) { return null; } }
  function readCache() {
    try {
      const raw = local() && local().getItem(CACHE_KEY);
      const parsed = raw ? JSON.parse(raw) : null;
      return isObject(parsed) ? normalize(parsed) : null;
    } catch (_) { return null; }
  }
  function state() {
    if (!current) {
      const cached = readCache();
      current = cached ? Object.assign(cached, { source: 'cache' }) : Object.assign(normalize(DEFAULTS), { source: 'default' });
    }
    return JSON.parse(JSON.stringify(current));
  }
  function client() { return services.backend !== undefined ? services.backend : root.K4Backend || null; }

  function refresh() {
    if (inflight) return inflight;
    const b = client();
    if (!b || typeof b.publicPurchase !== 'function') return Promise.resolve(state());
    inflight = (async () => {
      try {
        const reply = await b.publicPurchase();
        const data = normalize(isObject(reply) && isObject(reply.purchase) ? reply.purchase : reply);
        try { local() && local().setItem(CACHE_KEY, JSON.stringify(data)); } catch (_) {}
        current = Object.assign(data, { source: 'backend' });
        const snap = state();
        for (const fn of Array.from(listeners)) { try { fn(snap); } catch (_) {} }
      } catch (_) { /* silent: the cached or built-in channels stay */ }
      return state();
    })().finally(() => { inflight = null; });
    return inflight;
  }

  function onChange(fn) {
    if (typeof fn !== 'function') return () => {};
    listeners.add(fn);
    return () => listeners.delete(fn);
  }

  function configure(next) { services = Object.assign({}, services, next || {}); current = null; }

  root.K4PurchaseInfo = { DEFAULTS, CACHE_KEY, configure, linkUrl, normalize, cardsHtml, state, refresh, onChange };
})(typeof window !== 'undefined' ? window : globalThis);
