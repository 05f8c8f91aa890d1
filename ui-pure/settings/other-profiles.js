/* K4OtherProfiles — several saved profiles of the custom slot "other" (address, protocol,
 * authentication, model list, key), switched in one step. The live profile stays in the
 * ordinary settings (otherUrl, otherKey, …), so nothing that reads those changes; every step
 * takes and answers a plain state {profiles, active, live, keys} and never touches storage. */
(function (root) {
  'use strict';

  const MAX_PROFILES = 20;
  const NAME_MAX = 40;
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  let seq = 0;

  function fail(message) {
    const e = new Error(message);
    e.code = 'OTHER_PROFILE_INVALID';
    return e;
  }

  function newId() {
    let rand = '';
    for (let i = 0; i < 4; i++) rand += Math.floor(Math.random() * 36).toString(36);
    return 'p' + Date.now().toString(36) + (++seq).toString(36) + rand;
  }

  const models = (v) => (Array.isArray(v) ? v.map(text).filter(Boolean) : []);

  function liveOf(v) {
    const l = isObj(v) ? v : {};
    return { url: text(l.url), key: text(l.key), protocol: text(l.protocol) || 'gemini', authMode: text(l.authMode) || 'bearer', models: models(l.models) };
  }

  function hostOf(url) {
    try { return new URL(text(url).trim()).host; } catch (_) { return ''; }
  }

  function defaultName(profiles, live) {
    const taken = new Set(profiles.map((p) => p.name));
    const host = hostOf(live.url);
    const first = host || '方案 1';
    if (!taken.has(first)) return first;
    for (let n = 2; ; n++) {
      const candidate = (host || '方案') + ' ' + n;
      if (!taken.has(candidate)) return candidate;
    }
  }

  function cleanName(state, id, value) {
    const name = text(value).replace(/[\u0000-\u001f]/g, '').trim();
    if (!name) throw fail('方案名称不能为空');
    if (Array.from(name).length > NAME_MAX) throw fail('方案名称最多 ' + NAME_MAX + ' 个字');
    if (state.profiles.some((p) => p.id !== id && p.name === name)) throw fail('已经有叫「' + name + '」的方案了');
    return name;
  }

  function ensure(input) {
    const s = isObj(input) ? input : {};
    const profiles = (Array.isArray(s.profiles) ? s.profiles : [])
      .filter((p) => isObj(p) && typeof p.id === 'string' && p.id)
      .map((p) => ({ id: p.id, name: text(p.name), url: text(p.url), protocol: text(p.protocol) || 'gemini', authMode: text(p.authMode) || 'bearer', models: models(p.models) }));
    const live = liveOf(s.live);
    const keys = {};
    if (isObj(s.keys)) for (const [id, k] of Object.entries(s.keys)) if (text(k)) keys[id] = text(k);
    if (!profiles.length) {
      profiles.push({ id: 'p1', name: defaultName([], live), url: live.url, protocol: live.protocol, authMode: live.authMode, models: live.models.slice() });
      if (live.key) keys.p1 = live.key;
    }
    let active = text(s.active);
    if (!profiles.some((p) => p.id === active)) active = profiles[0].id;
    return { profiles, active, live, keys };
  }

  function capture(input) {
    const s = ensure(input);
    const i = s.profiles.findIndex((p) => p.id === s.active);
    const p = s.profiles[i];
    s.profiles[i] = Object.assign({}, p, { url: s.live.url, protocol: s.live.protocol, authMode: s.live.authMode, models: s.live.models.slice() });
    if (s.live.key) s.keys[s.active] = s.live.key; else delete s.keys[s.active];
    return s;
  }

  function load(s, id) {
    const p = s.profiles.find((x) => x.id === id);
    s.active = p.id;
    s.live = { url: p.url, key: text(s.keys[p.id]), protocol: p.protocol || 'gemini', authMode: p.authMode || 'bearer', models: p.models.slice() };
    return s;
  }

  function switchTo(input, id) {
    const s = capture(input);
    if (!s.profiles.some((p) => p.id === id)) throw fail('找不到这个方案，可能已经删掉了');
    return load(s, id);
  }

  function saveAs(input, name) {
    const s = capture(input);
    if (s.profiles.length >= MAX_PROFILES) throw fail('最多存 ' + MAX_PROFILES + ' 套方案，先删掉不用的');
    const id = newId();
    const given = text(name).trim();
    const profile = { id, name: given ? cleanName(s, id, given) : defaultName(s.profiles, s.live), url: s.live.url, protocol: s.live.protocol, authMode: s.live.authMode, models: s.live.models.slice() };
    s.profiles.push(profile);
    if (s.live.key) s.keys[id] = s.live.key;
    s.active = id;
    return s;
  }

  function rename(input, id, name) {
    const s = capture(input);
    const p = s.profiles.find((x) => x.id === id);
    if (!p) throw fail('找不到这个方案，可能已经删掉了');
    p.name = cleanName(s, id, name);
    return s;
  }

  function remove(input, id) {
    const s = capture(input);
    if (!s.profiles.some((p) => p.id === id)) throw fail('找不到这个方案，可能已经删掉了');
    if (s.profiles.length <= 1) throw fail('至少要留一套方案');
    s.profiles = s.profiles.filter((p) => p.id !== id);
    delete s.keys[id];
    return s.active === id ? load(s, s.profiles[0].id) : s;
  }

  function parseKeys(value) {
    try {
      const v = JSON.parse(text(value) || '{}');
      const out = {};
      if (isObj(v)) for (const [id, k] of Object.entries(v)) if (typeof k === 'string' && k) out[id] = k;
      return out;
    } catch (_) { return {}; }
  }

  // Empty text when no key is left, which removes the vault entry.
  function stringifyKeys(keys) {
    const out = {};
    if (isObj(keys)) for (const [id, k] of Object.entries(keys)) if (text(k)) out[id] = text(k);
    return Object.keys(out).length ? JSON.stringify(out) : '';
  }

  const K4OtherProfiles = Object.freeze({ MAX_PROFILES, ensure, capture, switchTo, saveAs, rename, remove, parseKeys, stringifyKeys, defaultName });
  root.K4OtherProfiles = K4OtherProfiles;
  if (typeof module === 'object' && module.exports) module.exports = K4OtherProfiles;
})(typeof window !== 'undefined' ? window : globalThis);
