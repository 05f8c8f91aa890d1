/* K4ProviderLines — automatic line choice for the relay providers AJI and MOMO. Every known
 * mirror line of a provider answers one balance query (a race); the fastest line with
 * balance wins, and the result is kept per machine, since line speed depends on this
 * computer's network. A race never blocks generation: a fallback line is always usable.
 *
 * configure({balance, backend, fallback}) replaces the balance client factory, the online
 * service client (its list of current lines) and the built-in fallback lines. */
(function (root) {
  'use strict';

  const CACHE_KEY = 'k4.providerLines.v1';
  const EVENT = 'lumivander:provider-lines';
  const SLOTS = ['aji', 'momo'];
  // The providers' public relay addresses, used when neither the service nor an earlier race
  // names any line.
  const FALLBACK = Object.freeze({
    aji: Object.freeze(['https://aji.lumivander.com', 'https://aji2.lumivander.com', 'https://aji3.lumivander.com']),
    momo: Object.freeze(['https://momo.lumivander.com']),
  });
  const ALL_MS = 12000;
  const ONE_MS = 8000;
  const LIST_TIMEOUT_MS = 6000;
  const MAX_POOL = 20;
  const MAX_STAGGER_MS = 350;

  let services = {};
  let fallback = { aji: FALLBACK.aji.slice(), momo: FALLBACK.momo.slice() };
  let results = null;            // slot → stored race result, read lazily
  const fetched = {};            // slot → lines the service named in this run
  const running = {};            // slot → promise of the race under way

  const text = (v) => (v === undefined || v === null ? '' : String(v));

  function configure(next) {
    const n = next || {};
    services = Object.assign({}, services, n);
    if (n.fallback && typeof n.fallback === 'object') {
      for (const slot of SLOTS) if (Array.isArray(n.fallback[slot])) fallback[slot] = n.fallback[slot].map(text);
    }
  }

  function clean(address) {
    const a = text(address).trim().replace(/\/+$/, '');
    return /^https:\/\/[A-Za-z0-9._-][A-Za-z0-9._:/-]*$/i.test(a) ? a : '';
  }

  function storage() { try { return root.localStorage || null; } catch (_) { return null; } }
  function loadResults() {
    if (results) return results;
    results = {};
    try {
      const raw = storage() && storage().getItem(CACHE_KEY);
      const parsed = raw ? JSON.parse(raw) : null;
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
        for (const slot of SLOTS) if (parsed[slot] && typeof parsed[slot] === 'object') results[slot] = parsed[slot];
      }
    } catch (_) { /* an unreadable item is no result */ }
    return results;
  }
  function saveResults() {
    try { const ls = storage(); if (ls) ls.setItem(CACHE_KEY, JSON.stringify(loadResults())); } catch (_) {}
  }

  function backend() { return services.backend || root.K4Backend || null; }

  // The service's current lines for the slot; a failure keeps what this run already knows.
  async function serviceLines(slot) {
    const b = backend();
    if (!b || typeof b.request !== 'function') return fetched[slot] || [];
    const session = { token: '' };
    const opts = { method: 'GET', headers: { Accept: 'application/json' }, timeoutMs: LIST_TIMEOUT_MS };
    let reply;
    try {
      reply = await b.request('/v1/public/provider-endpoints?provider=' + encodeURIComponent(slot), opts, session);
    } catch (e) {
      if (slot === 'aji' && Number(e && e.status) === 404) {
        try { reply = await b.request('/v1/public/aji-urls', opts, session); } catch (_) { reply = null; }
      }
    }
    const urls = reply && Array.isArray(reply.urls) ? reply.urls : null;
    if (urls) fetched[slot] = urls.map((u) => clean(u && typeof u === 'object' ? u.url : u)).filter(Boolean);
    return fetched[slot] || [];
  }

  async function pool(slot) {
    const listed = await serviceLines(slot);
    const stored = loadResults()[slot];
    const before = stored && Array.isArray(stored.pool) ? stored.pool : [];
    const out = [];
    const seen = new Set();
    for (const a of [...listed, ...before, ...(fallback[slot] || [])]) {
      const c = clean(a);
      if (!c || seen.has(c.toLowerCase())) continue;
      seen.add(c.toLowerCase());
      out.push(c);
      if (out.length >= MAX_POOL) break;
    }
    return out;
  }

  function defaultBalance() {
    if (services.balance) return services.balance;
    const factory = root.K4ProviderBalance;
    if (!factory || typeof factory.create !== 'function') return null;
    const relay = root.uiwin && root.uiwin.http;
    // Line probes skip the system proxy, as generation does, so a race and a real request
    // never disagree because of one.
    const http = relay ? {
      fetch: (o) => relay.fetch(Object.assign({}, o, { direct: true })),
      cancel: (id) => relay.cancel(id),
    } : null;
    return factory.create({ http });
  }

  function choose(slot, candidates, answers) {
    const answered = answers.filter((a) => a.ok).sort((a, b) => a.ms - b.ms || a.order - b.order);
    const funded = answered.find((a) => a.unlimited || (Number.isFinite(a.amount) && a.amount > 0));
    const limited = answered.find((a) => a.rateLimited);
    let pick = funded || limited || answered[0] || null;
    let state = funded || limited ? 'ok' : (pick ? 'empty' : 'none');
    if (!pick) pick = { url: candidates[0] || (fallback[slot] || [])[0] || '', ms: null, amount: null };
    return {
      url: pick.url,
      state,
      latencyMs: Number.isFinite(pick.ms) ? pick.ms : null,
      balance: Number.isFinite(pick.amount) ? pick.amount : null,
      unit: 'usd',
    };
  }

  function race(slot, key, options) {
    if (!SLOTS.includes(slot)) return Promise.resolve(null);
    const k = text(key).trim();
    if (!k) return Promise.resolve(null);
    if (running[slot]) return running[slot];
    const o = options || {};
    const work = (async () => {
      const balance = o.balance || defaultBalance();
      const allMs = Number(o.allMs) > 0 ? Number(o.allMs) : ALL_MS;
      const oneMs = Number(o.oneMs) > 0 ? Number(o.oneMs) : ONE_MS;
      const candidates = await pool(slot);
      const n = Math.max(1, candidates.length);
      // The stagger keeps the provider's rate limit on one key from refusing most lines.
      const step = Number.isFinite(Number(o.staggerMs)) && o.staggerMs !== null && o.staggerMs !== undefined
        ? Math.max(0, Number(o.staggerMs)) : Math.min(MAX_STAGGER_MS, allMs / 2 / n);
      const answers = [];
      const timers = [];
      let arrival = 0;
      await new Promise((resolve) => {
        let pending = candidates.length;
        if (!pending || !balance) { resolve(); return; }
        const cut = setTimeout(resolve, allMs);
        candidates.forEach((url, i) => {
          timers.push(setTimeout(() => {
            const started = Date.now();
            let asked;
            try { asked = balance.probe({ connectionSlot: slot, baseUrl: url, apiKey: k }, { timeoutMs: oneMs }); } catch (e) { asked = Promise.reject(e); }
            Promise.resolve(asked).then((r) => {
              const ms = r && Number.isFinite(Number(r.latencyMs)) ? Number(r.latencyMs) : Date.now() - started;
              if (r && r.ok) answers.push({ url, ok: true, ms, error: '', amount: r.amount, unlimited: !!r.unlimited, rateLimited: !!r.rateLimited, order: arrival++ });
              else answers.push({ url, ok: false, ms, error: text(r && r.error).slice(0, 120), order: arrival++ });
            }, (e) => {
              answers.push({ url, ok: false, ms: ONE_MS, error: text(e && e.message ? e.message : e).slice(0, 120), order: arrival++ });
            }).then(() => {
              pending -= 1;
              if (pending === 0) { clearTimeout(cut); resolve(); }
            });
          }, i * step));
        });
      });
      for (const t of timers) clearTimeout(t);
      const byUrl = new Map(answers.map((a) => [a.url, a]));
      const tried = candidates.map((url) => {
        const a = byUrl.get(url);
        return a ? { url, ok: a.ok, ms: a.ms, error: a.ok ? '' : a.error } : { url, ok: false, ms: null, error: Math.round(allMs / 1000) + ' 秒内没有回应' };
      });
      const result = Object.assign(choose(slot, candidates, answers), { tried, checkedAt: new Date().toISOString(), pool: candidates });
      loadResults()[slot] = result;
      saveResults();
      try { root.dispatchEvent(new root.CustomEvent(EVENT, { detail: { slot } })); } catch (_) {}
      return result;
    })();
    running[slot] = work;
    const done = () => { if (running[slot] === work) delete running[slot]; };
    work.then(done, done);
    return work;
  }

  function resolved(slot) {
    const r = loadResults()[slot];
    return (r && clean(r.url)) || clean((fallback[slot] || [])[0]) || '';
  }

  function status(slot) {
    const r = loadResults()[slot];
    return r ? JSON.parse(JSON.stringify(r)) : null;
  }

  function isPoolUrl(slot, address) {
    const c = clean(address);
    if (!c) return true;
    const lower = c.toLowerCase();
    const stored = loadResults()[slot];
    const known = [...(fallback[slot] || []), ...(fetched[slot] || []), ...(stored && Array.isArray(stored.pool) ? stored.pool : [])];
    return known.some((a) => clean(a).toLowerCase() === lower);
  }

  function describe(slot) {
    const r = loadResults()[slot];
    if (!r) return '自动选线 · 还没测速（填好 Key 点「重新测速」）';
    const host = text(r.url).replace(/^https?:\/\//i, '');
    let line = r.state === 'none'
      ? '没测出可用线路，先用 ' + host
      : '自动选线 · ' + host + (Number.isFinite(r.latencyMs) ? ' · ' + r.latencyMs + 'ms' : '');
    if (Number.isFinite(r.balance)) line += ' · 余额 ¥' + Number(r.balance).toFixed(2) + (r.state === 'empty' ? '（用完了）' : '');
    const tried = Array.isArray(r.tried) ? r.tried : [];
    line += ' · ' + tried.length + ' 条参赛 ' + tried.filter((t) => t && t.ok).length + ' 条通过';
    return line;
  }

  const K4ProviderLines = Object.freeze({
    FALLBACK, CACHE_KEY, EVENT,
    configure, race, resolved, status, pool, isPoolUrl, describe,
    fallback: (slot) => (fallback[slot] || []).slice(),
  });
  root.K4ProviderLines = K4ProviderLines;
  if (typeof module === 'object' && module.exports) module.exports = K4ProviderLines;
})(typeof window !== 'undefined' ? window : globalThis);
