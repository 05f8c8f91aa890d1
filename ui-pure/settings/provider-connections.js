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

  const K4ProviderConnections = Object.freeze({ SLOTS, TITLES, AUTH_MODES, migrate, connection, runtimePatch, fail });
  root.K4ProviderConnections = K4ProviderConnections;
  if (typeof module === 'object' && module.exports) module.exports = K4ProviderConnections;
})(typeof window !== 'undefined' ? window : globalThis);
