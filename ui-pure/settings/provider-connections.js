/* K4ProviderConnections — the one place that turns the settings of a connection slot into
 * the address, protocol, authentication and key a request uses. Pure functions over the
 * settings record: migrate older connection records, resolve the selected slot, and build
 * the patch the generation runtime takes. The automatic lines of AJI and MOMO come from
 * K4ProviderLines when it is loaded. */
(function (root) {
  'use strict';

  const SLOTS = Object.freeze(['aji', 'momo', 'grs', 'other']);
  const TITLES = Object.freeze({ aji: 'AJI · 阿吉', momo: 'MOMO · 墨墨', other: 'Others · 其他' });
  const AUTH_MODES = Object.freeze(['bearer', 'query', 'x-goog-api-key']);
  const PROTOCOLS = Object.freeze(['gemini', 'openai']);
  const LINE_SLOTS = Object.freeze(['aji', 'momo']);
  const LEGACY_MAX_AGE_MS = 604800000;
  // Where a GRS slot without an address of its own is sent, by generation and by the check.
  const GRS_DEFAULT_URL = 'https://grs.lumivander.com';

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const sameAddress = (a, b) => text(a).trim().replace(/\/+$/, '') === text(b).trim().replace(/\/+$/, '');

  function fail(message) {
    const e = new Error(message || '当前服务商配置无法识别，请重新选择连接');
    e.code = 'PROVIDER_CATALOG_INVALID';
    return e;
  }

  function slotOf(settings) {
    const p = text(settings.provider);
    return p === 'other' && settings.otherConnection === 'grs' ? 'grs' : p;
  }

  // The generation card's temporary record of an older version carried the protocol and
  // authentication of the connection it was last used with.
  function legacyApplies(s, legacy, slot, now) {
    if (Number(s.connectionsVersion) === 1 || !legacy || typeof legacy !== 'object') return false;
    if (legacy.version !== 1) return false;
    const savedAt = Number(legacy.savedAt);
    if (!Number.isFinite(savedAt) || savedAt > now || now - savedAt > LEGACY_MAX_AGE_MS) return false;
    const legacySlot = text(legacy.connectionSlot) || (legacy.provider === 'others' ? 'other' : text(legacy.provider));
    if (legacySlot !== slot) return false;
    const base = text(legacy.baseUrl).trim();
    return base === '' || sameAddress(base, s[slot + 'Url']);
  }

  function migrate(settings, legacy, now) {
    const s = Object.assign({}, settings || {});
    const at = now === undefined || now === null ? Date.now() : Number(now);
    if (s.provider === 'others') s.provider = 'other';
    if (s.provider === 'other' && s.otherConnection === 'grs') s.provider = 'grs';
    if (text(s.provider) === '') s.provider = 'aji';
    if (s.otherConnection !== 'custom' && s.otherConnection !== 'grs') s.otherConnection = 'custom';
    const slot = slotOf(s);
    if (legacyApplies(s, legacy, slot, at)) {
      if (!text(s[slot + 'Protocol']) && PROTOCOLS.includes(legacy.protocol)) s[slot + 'Protocol'] = legacy.protocol;
      if (!text(s[slot + 'AuthMode']) && AUTH_MODES.includes(legacy.authMode)) s[slot + 'AuthMode'] = legacy.authMode;
    }
    for (const k of SLOTS) {
      if (!text(s[k + 'Protocol'])) s[k + 'Protocol'] = 'gemini';
      if (!text(s[k + 'AuthMode'])) s[k + 'AuthMode'] = 'bearer';
    }
    s.connectionsVersion = 1;
    return s;
  }

  function connection(settings) {
    const s = migrate(settings, null);
    if (!SLOTS.includes(s.provider)) throw fail();
    const slot = slotOf(s);
    const apiKey = text(s[slot + 'Key']);
    const lineSlot = LINE_SLOTS.includes(slot);
    const manual = lineSlot && s[slot + 'LineMode'] === 'manual';
    let autoUrl = '';
    // Without a key the typed address stays, so an unconfigured slot never looks configured.
    if (lineSlot && !manual && apiKey.trim()) {
      try {
        const lines = root.K4ProviderLines;
        autoUrl = lines && typeof lines.resolved === 'function' ? text(lines.resolved(slot)) : '';
      } catch (_) { autoUrl = ''; }
    }
    return {
      provider: s.provider,
      slot,
      url: autoUrl || text(s[slot + 'Url']),
      lineMode: autoUrl ? 'auto' : (lineSlot ? (manual ? 'manual' : 'auto') : ''),
      apiKey,
      protocol: text(s[slot + 'Protocol']),
      authMode: text(s[slot + 'AuthMode']),
    };
  }

  function runtimePatch(settings, runtime) {
    const rt = runtime || {};
    const c = connection(settings);
    const previous = text(rt.connectionSlot) || (rt.provider === 'others' ? 'other' : text(rt.provider));
    const changed = previous !== c.slot || text(rt.baseUrl) !== c.url || text(rt.protocol) !== c.protocol;
    return {
      provider: c.provider,
      connectionSlot: c.slot,
      baseUrl: c.url,
      apiKey: c.apiKey,
      protocol: c.protocol,
      authMode: c.authMode,
      endpoint: changed ? '' : text(rt.endpoint),
    };
  }

  // ── Recommended providers of the online service ──
  const CATALOG_IDS = Object.freeze(['aji', 'momo']);
  const ITEM_LIMITS = Object.freeze({ name: 100, protocol: 20, contact: 1000, description: 3000, priceNotes: 1000, updatedAt: 80 });
  const PRICE_LIMITS = Object.freeze({ currency: 12, unit: 80, source: 500, updatedAt: 80 });
  const MAX_CATALOG = 20;
  // Date and time with a zone: a zoneless time means a different instant on every machine.
  const ISO_ZONED = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})$/;

  function safeUrl(value) {
    if (value === null) return '';
    if (typeof value !== 'string') throw fail('服务地址必须是文本');
    const raw = value.trim();
    if (!raw) return '';
    let u;
    try { u = new URL(raw); } catch (_) { throw fail('服务地址格式无效，请填写完整 HTTPS 地址'); }
    if (raw.length > 2048 || /[\s\\]/.test(raw) || u.protocol !== 'https:' || !u.hostname || u.port === '0' || u.username || u.password || u.search || u.hash || raw.includes('?') || raw.includes('#')) {
      throw fail('推荐地址只接受不含账号、查询参数或片段的 HTTPS 地址');
    }
    return u.toString().replace(/\/$/, '');
  }

  // Shop pages carry queries; a bad link only hides the purchase button.
  function linkUrl(value) {
    if (typeof value !== 'string') return '';
    const raw = value.trim();
    if (!raw || raw.length > 2048 || /[\s\\]/.test(raw)) return '';
    let u;
    try { u = new URL(raw); } catch (_) { return ''; }
    if (u.protocol !== 'https:' || !u.hostname.includes('.') || u.port === '0' || u.username || u.password) return '';
    return raw;
  }

  function field(raw, key, max) {
    const v = raw[key];
    if (v === undefined || v === null) return '';
    if (typeof v !== 'string' || v.length > max) throw fail('推荐资料字段格式无效');
    return v;
  }

  function priceOf(raw) {
    const empty = { amount: null, currency: '', unit: '', source: '', updatedAt: '' };
    if (raw === undefined || raw === null) return empty;
    if (typeof raw !== 'object' || Array.isArray(raw) || !Object.prototype.hasOwnProperty.call(raw, 'amount')
      || Object.keys(raw).some((k) => !['amount', 'currency', 'unit', 'source', 'updatedAt'].includes(k))) throw fail('公开价格格式无效');
    if (raw.amount === null) return empty;
    const bad = () => fail('公开价格缺少金额、币种、单位、来源或有效更新时间');
    if (typeof raw.amount !== 'number' || !Number.isFinite(raw.amount) || raw.amount < 0) throw bad();
    const out = { amount: raw.amount };
    for (const [k, max] of Object.entries(PRICE_LIMITS)) {
      const v = raw[k];
      if (typeof v !== 'string' || !v.trim() || v.length > max) throw bad();
      out[k] = v;
    }
    if (!ISO_ZONED.test(out.updatedAt.trim()) || !Number.isFinite(Date.parse(out.updatedAt))) throw bad();
    return out;
  }

  function publicItem(raw) {
    const r = raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : {};
    if (!CATALOG_IDS.includes(r.id) || typeof r.recommended !== 'boolean') throw fail('推荐服务商编号或状态无效');
    const item = { id: r.id, recommended: r.recommended };
    for (const [k, max] of Object.entries(ITEM_LIMITS)) item[k] = field(r, k, max);
    for (const k of ['apiUrl', 'buyUrl']) if (r[k] !== undefined && r[k] !== null && (typeof r[k] !== 'string' || r[k].length > 2048)) throw fail('推荐资料字段格式无效');
    item.name = item.name.trim() || TITLES[r.id];
    item.apiUrl = safeUrl(r.apiUrl === undefined ? null : r.apiUrl);
    item.buyUrl = linkUrl(r.buyUrl);
    if (item.protocol && !PROTOCOLS.includes(item.protocol)) throw fail('推荐协议无效');
    item.price = priceOf(r.price);
    return item;
  }

  function catalog(answer) {
    const list = answer && typeof answer === 'object' ? answer.providers : undefined;
    if (!Array.isArray(list) || list.length > MAX_CATALOG) throw fail('后台推荐列表格式无效');
    const items = list.map(publicItem);
    const ids = new Set();
    for (const it of items) {
      if (ids.has(it.id)) throw fail('后台推荐列表存在重复服务商');
      ids.add(it.id);
    }
    return items.filter((it) => it.recommended);
  }

  function adoption(settings, entry) {
    const s = settings || {};
    const e = entry || {};
    const nextUrl = text(e.apiUrl);
    if (!nextUrl) throw fail('后台尚未发布该服务商地址，请联系管理员或手动填写自己的连接');
    const slot = text(e.id);
    const previousUrl = text(s[slot + 'Url']);
    const patch = { provider: slot, [slot + 'Url']: nextUrl };
    if (e.protocol) {
      patch[slot + 'Protocol'] = e.protocol;
      if (e.protocol !== text(s[slot + 'Protocol'])) patch[slot + 'AuthMode'] = 'bearer';
    }
    // A key belongs to its service: a new address never inherits the old one's key.
    const changes = !sameAddress(previousUrl, nextUrl);
    if (changes) patch[slot + 'Key'] = '';
    return { patch, clearsKey: changes && text(s[slot + 'Key']).trim() !== '', previousUrl, nextUrl };
  }

  const K4ProviderConnections = Object.freeze({ SLOTS, TITLES, AUTH_MODES, GRS_DEFAULT_URL, migrate, connection, runtimePatch, fail, safeUrl, linkUrl, publicItem, catalog, adoption });
  root.K4ProviderConnections = K4ProviderConnections;
  if (typeof module === 'object' && module.exports) module.exports = K4ProviderConnections;
})(typeof window !== 'undefined' ? window : globalThis);
