// Runs the plug-in's own files, unchanged, as Photoshop's UXP runtime would: the manifest's
// main page with its scripts, CommonJS require of the plug-in's modules, require('photoshop')
// and require('uxp') answered by the Photoshop model, fetch limited to the manifest's network
// domains, and timers the harness can stop. Nothing of the plug-in is imported into the test
// process itself; its code only ever sees what the runtime gives it.
import { readFileSync, existsSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { JSDOM } from 'jsdom';
import { PhotoshopModel } from './photoshop-model.mjs';

export const REPO_ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
export const SOURCE_PLUGIN = path.join(REPO_ROOT, 'uxp-bridge');

const BRIDGE_ORIGINS = ['http://127.0.0.1:37889', 'http://localhost:37889'];

export function readManifest(pluginDir) {
  return JSON.parse(readFileSync(path.join(pluginDir, 'manifest.json'), 'utf8'));
}

// Loads the plug-in at `pluginDir` into a fresh runtime over `model` (made from `docs` when
// not given). `bridgePort` sends the bridge's fixed port elsewhere (a test's own bridge);
// `onExchange({method, path, status, requestBody, reply})` sees every request it makes;
// `hold(action)` says whether a delivered command is kept back until `release(action)`.
export function loadPlugin({ pluginDir = SOURCE_PLUGIN, model, docs = [], placedDir, bridgePort = null, onExchange = () => {}, emit = () => {}, log = () => {}, pickFile = null, start = true } = {}) {
  const manifest = readManifest(pluginDir);
  const work = mkdtempSync(path.join(os.tmpdir(), 'k4-uxp-runtime-'));
  const tempDir = path.join(work, 'temp'), dataDir = path.join(work, 'data');
  mkdirSync(tempDir); mkdirSync(dataDir);
  const ownPlaced = !placedDir;
  const placed = placedDir || path.join(work, 'placed');
  if (ownPlaced) mkdirSync(placed);
  const ps = model || new PhotoshopModel({ docs, emit, placedDir: placed, tempDir, dataDir, pluginDir, manifest, pickFile });
  if (model) Object.assign(ps.storage, { tempDir, dataDir, pluginDir, manifest });

  let disposed = false;
  const timers = new Set();
  // Photoshop holds a hidden panel's timers back: `throttle(ms)` makes every timer that late.
  let lateBy = 0;
  const holds = new Set();
  const held = [];
  let pendingPoll = null;
  let parked = [];
  // The requests other than the long poll that are on their way, each until its exchange has
  // been reported: the bridge hands a result to the page before it answers the plug-in, so what
  // a page already shows may not yet be in what `onExchange` has seen.
  const inFlight = new Set();

  const domains = ((manifest.requiredPermissions || {}).network || {}).domains || [];
  async function pluginFetch(url, init = {}) {
    if (disposed) throw new TypeError('Network request failed');
    const u = new URL(String(url));
    if (!domains.includes(u.origin)) {
      ps.refuse('fetch', `${u.origin} is not in the manifest's network domains`);
      throw new TypeError(`Network access to ${u.origin} is not allowed by the plug-in's manifest`);
    }
    if (!BRIDGE_ORIGINS.includes(u.origin)) throw new TypeError('Only the bridge is reachable from the harness');
    const target = bridgePort ? `http://127.0.0.1:${bridgePort}${u.pathname}${u.search}` : String(url);
    const headers = init.headers || {};
    if (Object.prototype.toString.call(headers) !== '[object Object]') throw new TypeError('headers must be a plain object in this runtime');
    const isPoll = (init.method || 'GET') === 'GET' && u.pathname === '/k5/commands';
    const bodyText = init.body === undefined ? undefined : typeof init.body === 'string' ? init.body : Buffer.from(init.body.buffer, init.body.byteOffset, init.body.byteLength).toString('utf8');
    const exchange = () => exchangeOf(target, u, init, headers, isPoll, bodyText);
    if (isPoll) return exchange();
    let reported;
    const mark = new Promise((resolve) => { reported = resolve; });
    inFlight.add(mark);
    try { return await exchange(); } finally { inFlight.delete(mark); reported(); }
  }
  async function exchangeOf(target, u, init, headers, isPoll, bodyText) {
    const request = (async () => {
      let res;
      try {
        res = await fetch(target, { method: init.method || 'GET', headers, body: init.body, signal: init.signal });
      } catch (e) {
        onExchange({ method: init.method || 'GET', path: u.pathname + u.search, status: null, requestBody: bodyText, reply: null, error: String(e && e.message) });
        throw new TypeError('Network request failed');
      }
      const text = await res.text();
      return { status: res.status, text };
    })();
    let got;
    if (isPoll) {
      // A released command must not wait out a long poll: the poll in flight is answered at
      // once with it, and what that poll brings later is handed over with the next one.
      got = await new Promise((resolve, reject) => {
        pendingPoll = { resolve };
        request.then((r) => { if (pendingPoll && pendingPoll.resolve === resolve) { pendingPoll = null; resolve(r); } else parkReply(r); }, (e) => { if (pendingPoll && pendingPoll.resolve === resolve) { pendingPoll = null; reject(e); } });
      });
    } else {
      got = await request;
    }
    // The reply is read once, here: a placing's poll brings megabytes of Base64, and each
    // further parse or write of it stood between the bridge's answer and the plug-in's own parse.
    let reply = null;
    try { reply = JSON.parse(got.text); } catch (_) { reply = got.text; }
    if (isPoll) got = withHolds(got, reply);
    onExchange({ method: init.method || 'GET', path: u.pathname + u.search, status: got.status, requestBody: bodyText, reply });
    if (disposed) throw new TypeError('Network request failed');
    return new Response(got.text, { status: got.status, headers: { 'content-type': 'application/json' } });
  }

  function parkReply(r) {
    try {
      const body = JSON.parse(r.text);
      if (r.status === 200 && Array.isArray(body.commands)) parked.push(...body.commands);
    } catch (_) { /* not a poll reply worth keeping */ }
  }

  // Commands held back, and those a poll answered early left for the next one, change what
  // the plug-in is handed: only then is the reply written again. `body` is the reply as read,
  // and is changed to what the plug-in gets.
  function withHolds(r, body) {
    if (r.status !== 200 || !body || typeof body !== 'object' || !Array.isArray(body.commands)) return r;
    if (!parked.length && !body.commands.some((c) => c && holds.has(c.action))) return r;
    const commands = [...parked, ...body.commands];
    parked = [];
    const pass = [];
    for (const c of commands) {
      if (holds.has(c.action)) { held.push(c); emit({ ev: 'held', requestId: c.requestId, action: c.action }); } else pass.push(c);
    }
    body.commands = pass;
    return { status: r.status, text: JSON.stringify(body) };
  }

  function release(action) {
    holds.delete(action);
    const out = held.filter((c) => c.action === action);
    for (const c of out) held.splice(held.indexOf(c), 1);
    if (out.length && pendingPoll) {
      const { resolve } = pendingPoll;
      pendingPoll = null;
      resolve({ status: 200, text: JSON.stringify({ ok: true, commands: out, pollMs: 0, longPoll: true }) });
    } else parked.push(...out);
    return out.length;
  }

  const page = new JSDOM(/\.html?$/i.test(manifest.main) ? readFileSync(path.join(pluginDir, manifest.main), 'utf8') : '<!DOCTYPE html><body></body>');
  const consoleLines = [];
  const say = (level) => (...args) => { const line = args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))).join(' '); consoleLines.push({ level, line }); log(level, line); };
  const sandbox = {
    console: { log: say('log'), info: say('info'), warn: say('warn'), error: say('error'), debug: say('debug') },
    setTimeout: (fn, ms, ...a) => { if (disposed) return 0; const t = setTimeout(() => { timers.delete(t); fn(...a); }, (ms || 0) + lateBy); timers.add(t); return t; },
    clearTimeout: (t) => { timers.delete(t); clearTimeout(t); },
    setInterval: (fn, ms, ...a) => { if (disposed) return 0; const t = setInterval(fn, ms, ...a); timers.add(t); return t; },
    clearInterval: (t) => { timers.delete(t); clearInterval(t); },
    fetch: pluginFetch, AbortController, AbortSignal, Response, Headers,
    document: page.window.document,
  };
  sandbox.window = sandbox;
  const context = vm.createContext(sandbox, { name: 'uxp:' + manifest.id });

  // The runtime's own built-ins, handed to each module as parameters of its wrapper (as
  // CommonJS hands it exports and require): a name looked up on a contextified global goes
  // through the sandbox's interceptor, which made a pixel loop in the plug-in fifty times slower
  // than in Photoshop's V8.
  const BUILTINS = ['Math', 'JSON', 'Object', 'Array', 'Number', 'String', 'Boolean', 'Symbol', 'RegExp', 'Date', 'Promise', 'Map', 'Set',
    'Error', 'RangeError', 'TypeError', 'ArrayBuffer', 'DataView', 'Uint8Array', 'Uint8ClampedArray', 'Uint16Array', 'Int16Array',
    'Uint32Array', 'Int32Array', 'Float32Array', 'Float64Array', 'Function', 'parseInt', 'parseFloat', 'isFinite', 'isNaN'];
  const builtins = vm.runInContext('[' + BUILTINS.join(', ') + ']', context);
  const cache = new Map();
  function requireFrom(dir) {
    return (name) => {
      if (name === 'photoshop') return ps.photoshop();
      if (name === 'uxp') return ps.uxp();
      if (!name.startsWith('./') && !name.startsWith('../')) throw new Error(`Cannot find module '${name}'`);
      const file = path.resolve(dir, name);
      if (path.relative(pluginDir, file).startsWith('..')) throw new Error(`Cannot find module '${name}' (outside the plug-in)`);
      return loadModule(file);
    };
  }
  function loadModule(file) {
    if (cache.has(file)) return cache.get(file).exports;
    if (!existsSync(file)) throw new Error(`Cannot find module '${file}'`);
    const module = { exports: {} };
    cache.set(file, module);
    const wrapper = vm.runInContext(`(function (exports, require, module, __filename, __dirname, ${BUILTINS.join(', ')}) {${readFileSync(file, 'utf8')}\n})`, context, { filename: file });
    wrapper.call(module.exports, module.exports, requireFrom(path.dirname(file)), module, file, path.dirname(file), ...builtins);
    return module.exports;
  }

  function startScripts() {
    if (/\.html?$/i.test(manifest.main)) {
      for (const s of page.window.document.querySelectorAll('script[src]')) loadModule(path.resolve(pluginDir, s.getAttribute('src')));
    } else loadModule(path.resolve(pluginDir, manifest.main));
  }
  if (start) startScripts();

  return {
    manifest, model: ps, document: page.window.document, console: consoleLines, pluginDir, placedDir: placed,
    require: (rel) => loadModule(path.resolve(pluginDir, rel)),
    start: startScripts,
    state: () => ({ state: (page.window.document.getElementById('k4-state') || {}).textContent, detail: (page.window.document.getElementById('k4-detail') || {}).textContent }),
    hold(action) { holds.add(action); },
    throttle(ms) { lateBy = ms; },
    release,
    // Resolves once every request sent before now (the long poll aside) has been reported.
    exchanged: () => Promise.all([...inFlight]).then(() => {}),
    dispose() {
      disposed = true;
      for (const t of timers) { clearTimeout(t); clearInterval(t); }
      timers.clear();
      if (pendingPoll) { const p = pendingPoll; pendingPoll = null; p.resolve({ status: 599, text: '{}' }); }
      // The whole work folder, the placed files in it when they are its own: one left behind
      // per plug-in run piled up in the machine's temporary folder.
      rmSync(work, { recursive: true, force: true });
    },
  };
}
