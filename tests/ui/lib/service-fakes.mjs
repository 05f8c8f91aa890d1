// Stand-ins for the two back-end surfaces the settings area talks to, as the page sees them:
// the relay (`uiwin.http`, answering HttpFetchReply records or rejecting with a relay label)
// and the secret vault (`uiwin.secrets`, entries by scope and name).

// routes: {"POST /v1/auth/login": (req) => reply | Promise}; a reply is {status, json} or
// {status, body}; a thrown or rejected text is the relay's failure label.
export function fakeRelay(routes = {}) {
  const requests = [];
  const http = {
    routes,
    requests,
    async fetch(o) {
      const u = new URL(o.url);
      const req = { ...o, path: u.pathname, query: Object.fromEntries(u.searchParams), origin: u.origin, json: o.body ? safeJson(o.body) : null };
      requests.push(req);
      const route = routes[o.method + ' ' + u.origin + u.pathname] || routes[o.method + ' ' + u.pathname];
      if (!route) return { ok: false, status: 404, body: JSON.stringify({ code: 'NOT_FOUND', message: 'no route' }), headers: {} };
      const r = await route(req);
      const status = r.status === undefined ? 200 : r.status;
      const body = r.body !== undefined ? r.body : JSON.stringify(r.json === undefined ? {} : r.json);
      return { ok: status >= 200 && status < 300, status, body, headers: {}, url: o.url, elapsedMs: 1 };
    },
    cancel() { return Promise.resolve({ ok: true }); },
  };
  return http;
}

function safeJson(text) { try { return JSON.parse(text); } catch (_) { return text; } }

// A vault keyed "scope:name"; `failing` makes every call answer the store failure.
export function fakeVault(entries = {}) {
  const store = new Map(Object.entries(entries));
  const calls = [];
  const v = {
    store,
    calls,
    failing: false,
    answer(ok) { return v.failing ? { ok: false, code: 'SECRET_VAULT_UNAVAILABLE', error: 'SECRET_VAULT_UNAVAILABLE' } : ok; },
    get(name, scope) {
      calls.push(['get', name, scope || 'anonymous']);
      const s = scope || 'anonymous';
      return Promise.resolve(v.answer({ ok: true, value: store.has(s + ':' + name) ? store.get(s + ':' + name) : null }));
    },
    set(req) {
      const s = req.scope || 'anonymous';
      calls.push(['set', req.name, s, req.value]);
      const r = v.answer({ ok: true });
      if (r.ok) store.set(s + ':' + req.name, req.value);
      return Promise.resolve(r);
    },
    remove(name, scope) {
      const s = scope || 'anonymous';
      calls.push(['remove', name, s]);
      const r = v.answer({ ok: true });
      if (r.ok) store.delete(s + ':' + name);
      return Promise.resolve(r);
    },
    list(scope) {
      const s = scope || 'anonymous';
      const names = [...store.keys()].filter((k) => k.startsWith(s + ':')).map((k) => k.slice(s.length + 1));
      return Promise.resolve(v.answer({ ok: true, names }));
    },
  };
  return v;
}

// A promise the test settles later.
export function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}
