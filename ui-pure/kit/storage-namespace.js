/* LUMIVANDER_STORAGE — names every stored page item inside the namespace of account,
 * device and profile, plus a machine-wide form that carries only the profile. It never
 * reads or writes storage itself; owners store under the names it gives and reload on
 * "lumivander:storage-context". */
(function (root) {
  'use strict';

  const DEFAULTS = Object.freeze({ accountId: 'anonymous', deviceId: 'local-device', profileId: 'default' });
  const MAX_UNITS = 64;

  function clean(value, fallback) {
    let text = value === null || value === undefined ? '' : String(value);
    text = text.trim();
    // Code units, not code points: a character outside the basic plane becomes two "_",
    // which is what names already stored under this rule contain.
    text = text.replace(/[^A-Za-z0-9._~-]/g, '_');
    text = text.slice(0, MAX_UNITS);
    text = text.replace(/\.{2,}/g, '_');
    return text || fallback;
  }

  // FNV-1a over UTF-16 code units, base 36: stable across runs and machines, short enough
  // for a folder name.
  function fnv1a(text) {
    let h = 2166136261;
    for (let i = 0; i < text.length; i++) {
      h ^= text.charCodeAt(i);
      h = Math.imul(h, 16777619) >>> 0;
    }
    return h.toString(36);
  }

  function queryParams() {
    try {
      const href = root && root.location && root.location.href;
      return href ? new URL(href).searchParams : null;
    } catch (_) { return null; }
  }

  function pick(record, names) {
    if (!record || typeof record !== 'object') return undefined;
    for (const n of names) {
      const v = record[n];
      if (v !== undefined && v !== null && String(v).trim() !== '') return v;
    }
    return undefined;
  }

  function fromQuery(names) {
    const q = queryParams();
    if (!q) return undefined;
    for (const n of names) {
      const v = q.get(n);
      if (v !== null && v.trim() !== '') return v;
    }
    return undefined;
  }

  const PART_NAMES = {
    accountId: ['accountId', 'account'],
    deviceId: ['deviceId', 'device'],
    profileId: ['profileId', 'profile'],
  };

  function build(record) {
    const ctx = {};
    for (const part of Object.keys(PART_NAMES)) {
      let v = pick(record, PART_NAMES[part]);
      if (v === undefined) v = fromQuery(PART_NAMES[part]);
      ctx[part] = clean(v, DEFAULTS[part]);
    }
    return Object.freeze(ctx);
  }

  function nsOf(ctx) { return 'a-' + ctx.accountId + '~d-' + ctx.deviceId + '~p-' + ctx.profileId; }

  let context = build(root && root.__LUMIVANDER_CONTEXT__);

  function getContext() {
    return { accountId: context.accountId, deviceId: context.deviceId, profileId: context.profileId, namespaceId: nsOf(context) };
  }

  function setContext(next) {
    const previous = context;
    const before = nsOf(previous);
    context = build(next || {});
    const after = nsOf(context);
    if (after !== before && root && typeof root.dispatchEvent === 'function') {
      try {
        const detail = Object.assign(getContext(), { previousAccountId: previous.accountId });
        root.dispatchEvent(new root.CustomEvent('lumivander:storage-context', { detail }));
      } catch (_) { /* a listener's failure must not undo the switch */ }
    }
    return getContext();
  }

  // `whole`: the name before the caller's own cleaning (a document name before its unsafe
  // characters became "_"), when it did any.
  function cacheProject(project, whole) {
    const original = project === null || project === undefined ? '' : String(project).trim();
    const full = whole === null || whole === undefined ? original : String(whole).trim();
    const readable = clean(original, '未命名');
    // Cleaning folds names together: Chinese names clean to runs of "_" of their length
    // ("修图" and "海报"), and "a b", "a/b", "a:b" all read "a_b", as do names that share their
    // first 64 characters; their runs mixed in one folder. A short hash of the whole name keeps
    // them apart. A name no cleaning changes keeps its folder, and a Chinese name keeps the
    // form it already had, so the folders written before are still the ones these names get.
    const wide = /[^\x00-\x7f]/.test(original);
    let suffix = wide ? '~u' + fnv1a(original) : '';
    if (full !== original || (!wide && original && readable !== original)) suffix += '~h' + fnv1a(full);
    return nsOf(context) + '__' + readable + suffix;
  }

  const LUMIVANDER_STORAGE = Object.freeze({
    namespaceId: () => nsOf(context),
    key: (name) => 'lumivander.' + nsOf(context) + '.' + clean(name, 'value'),
    dbName: (name) => 'lumivander.' + nsOf(context) + '.' + clean(name, 'store'),
    localKey: (name) => 'lumivander.local~p-' + context.profileId + '.' + clean(name, 'value'),
    localDbName: (name) => 'lumivander.local~p-' + context.profileId + '.' + clean(name, 'store'),
    cacheProject,
    ownsCacheProject: (project) => String(project === null || project === undefined ? '' : project).startsWith(nsOf(context) + '__'),
    isSignedInContext: () => context.accountId !== 'anonymous',
    getContext,
    setContext,
    clean,
  });

  if (root) root.LUMIVANDER_STORAGE = LUMIVANDER_STORAGE;
  if (typeof module === 'object' && module.exports) module.exports = LUMIVANDER_STORAGE;
})(typeof window !== 'undefined' ? window : null);
