/* K4SettingsVault — keeps the API keys of the settings record out of the page's storage by
 * mirroring each secret setting to the system credential store behind the secret_*
 * commands. The settings runtime creates one client over its secret names, loads them when
 * the storage scope changes and saves what changed after edits.
 *
 * configure({secrets, storage}) supplies the bridge (default: uiwin.secrets) and the
 * storage namer (default: LUMIVANDER_STORAGE); create(options) returns a client. */
(function (root) {
  'use strict';

  const STORE_UNAVAILABLE_MESSAGE = '本机安全存储不可用；Key 仅保留在本次会话';
  const STORE_UNAVAILABLE_CODE = 'SECRET_STORE_UNAVAILABLE';
  const ANONYMOUS = 'anonymous';

  let services = {};

  function configure(next) {
    services = Object.assign({}, services, next || {});
  }

  function secretsApi() {
    if (services.secrets) return services.secrets;
    const ui = root.uiwin;
    return ui && ui.secrets ? ui.secrets : null;
  }

  // The page's storage namespace (account, device, profile): keys of one account are never
  // read or written under another's.
  function currentScope() {
    const storage = services.storage || root.LUMIVANDER_STORAGE;
    if (!storage) return ANONYMOUS;
    const ns = typeof storage.namespaceId === 'function' ? storage.namespaceId() : storage.namespaceId;
    return ns ? String(ns) : ANONYMOUS;
  }

  function storeError() {
    const e = new Error(STORE_UNAVAILABLE_MESSAGE);
    e.code = STORE_UNAVAILABLE_CODE;
    return e;
  }

  const text = (v) => (v === undefined || v === null ? '' : String(v));

  // Any refusal of the vault, a rejected command included, is the one store failure.
  async function ask(call) {
    let reply;
    try {
      reply = await call();
    } catch (_) {
      throw storeError();
    }
    if (!reply || reply.ok !== true) throw storeError();
    return reply;
  }

  function create(options) {
    const opts = options || {};
    const pending = new Map();  // identity → the latest write of that identity
    const saved = new Map();    // identity → the text the vault is known to hold
    const loaded = new Set();
    const edited = new Set();
    let revision = 0;

    const identity = (scope, name) => scope + ':' + name;
    const names = () => Array.from((opts.keys && opts.keys()) || []);
    const read = (name) => text(opts.get ? opts.get(name) : '');
    const write = (name, value) => { if (opts.set) opts.set(name, value); };

    async function load() {
      const scope = currentScope();
      const rev = ++revision;
      const secrets = secretsApi();
      if (!secrets) return;
      loaded.clear();
      edited.clear();
      for (const name of names()) {
        const before = read(name);
        let reply;
        try {
          reply = await secrets.get(name, scope);
        } catch (_) {
          reply = null;
        }
        // A newer load, a clear or an account switch took over: this pass is void.
        if (rev !== revision || scope !== currentScope()) return;
        if (!reply || reply.ok !== true) throw storeError();
        const value = text(reply.value);
        saved.set(identity(scope, name), value);
        loaded.add(name);
        // Never over what the user typed meanwhile or a value already there.
        if (!edited.has(name) && before === '' && read(name) === before) write(name, value);
      }
      if (typeof opts.onLoaded === 'function') opts.onLoaded();
    }

    // Writes of one identity run one at a time in call order; an earlier failure does not
    // stop a later write.
    function save(name, value, targetScope) {
      const secrets = secretsApi();
      if (!secrets) return Promise.reject(storeError());
      const scope = targetScope || currentScope();
      const id = identity(scope, name);
      const v = text(value);
      const prior = pending.get(id) || Promise.resolve();
      const tracked = prior.catch(() => {}).then(async () => {
        if (v !== '') await ask(() => secrets.set({ name, value: v, scope }));
        else await ask(() => secrets.remove(name, scope));
        saved.set(id, v);
      }).finally(() => {
        if (pending.get(id) === tracked) pending.delete(id);
      });
      pending.set(id, tracked);
      return tracked;
    }

    async function saveChanges() {
      const scope = currentScope();
      const rev = revision;
      const snapshot = names().map((name) => [name, read(name)]);
      for (const [name, value] of snapshot) {
        if (rev !== revision || scope !== currentScope()) return;
        if (!loaded.has(name) && !edited.has(name) && value === '') continue;
        const id = identity(scope, name);
        const known = saved.has(id);
        if (known && saved.get(id) === value) continue;
        // An empty value removes only a key the vault is known to hold.
        if (value === '' && !known) continue;
        await save(name, value, scope);
      }
    }

    function clear() {
      revision += 1;
      loaded.clear();
      edited.clear();
      for (const name of names()) write(name, '');
    }

    return {
      load,
      save,
      saveChanges,
      clear,
      markEdited: (name) => { edited.add(name); },
      isLoaded: (name) => loaded.has(name),
    };
  }

  const K4SettingsVault = Object.freeze({ configure, create });
  if (root) root.K4SettingsVault = K4SettingsVault;
  if (typeof module === 'object' && module.exports) module.exports = K4SettingsVault;
})(typeof window !== 'undefined' ? window : globalThis);
