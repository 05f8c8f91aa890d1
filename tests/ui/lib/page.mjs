// A jsdom page that runs the real ui-pure scripts, in the order a page would load them.
import { JSDOM, VirtualConsole } from 'jsdom';
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb';
import { pageImaging } from './preset-page.mjs';
import { readFileSync, readdirSync, existsSync, mkdtempSync, mkdirSync, writeFileSync, renameSync, rmSync } from 'node:fs';
import { createHash } from 'node:crypto';
import v8 from 'node:v8';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import vm from 'node:vm';
import { createRequire } from 'node:module';

export const UI_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../ui-pure');

// Files the build generates (the pinyin table, the workflow catalogue, the Qwen presets and
// engine bundle) are served beside the page files; tests read the build's copies, or make them
// once with the same tool when no build has.
const GENERATORS = [
  [(rel) => rel.startsWith('settings/pinyin-full-data'), 'tools/pinyin/make-tables.mjs'],
  [(rel) => rel === 'workflows/forge-comfyui-catalog.js' || rel === 'presets/qwen-factory-presets.js', 'tools/presets/make-catalog.mjs'],
  [(rel) => rel === 'workflows/qwen-engine.js', 'tools/presets/make-qwen-engine.mjs'],
];
const madeRoots = new Map();
export function generatedPath(rel) {
  const gen = GENERATORS.find(([matches]) => matches(rel));
  if (!gen) return null;
  const built = path.join(process.env.K4_GENERATED_UI || path.resolve(UI_ROOT, '../build/generated/ui-pure'), rel);
  if (existsSync(built)) return built;
  if (!madeRoots.has(gen[1])) {
    const root = mkdtempSync(path.join(os.tmpdir(), 'k4-generated-'));
    execFileSync(process.execPath, [path.resolve(UI_ROOT, '..', gen[1]), root], { stdio: 'ignore' });
    madeRoots.set(gen[1], root);
  }
  return path.join(madeRoots.get(gen[1]), rel);
}
// Page libraries are copied into vendor/ by the build from their npm packages.
const VENDOR_SOURCES = { 'vendor/three.min.js': 'three/build/three.min.js', 'vendor/litegraph.core.js': 'litegraph.js/build/litegraph.core.js', 'vendor/litegraph.css': 'litegraph.js/css/litegraph.css', 'vendor/mp4-muxer.js': 'mp4-muxer/build/mp4-muxer.js' };
function vendorUi(rel) {
  const built = path.join(process.env.K4_GENERATED_UI || path.resolve(UI_ROOT, '../build/generated/ui-pure'), rel);
  if (existsSync(built)) return readFileSync(built, 'utf8');
  return readFileSync(path.resolve(UI_ROOT, '../tools/vendor/node_modules', VENDOR_SOURCES[rel] || rel), 'utf8');
}
// A file's text is read once per test process: every page of a file loads the same scripts.
const uiTexts = new Map();
export function readUi(rel) {
  let text = uiTexts.get(rel);
  if (text !== undefined) return text;
  if (rel.startsWith('vendor/')) text = vendorUi(rel);
  else {
    const file = path.join(UI_ROOT, rel);
    text = readFileSync(existsSync(file) ? file : generatedPath(rel) || file, 'utf8');
  }
  uiTexts.set(rel, text);
  return text;
}

// The course card's files, in the order the page loads them.
export const TEACH_SCRIPTS = ['media/teach-transfers.js', 'media/teach-student.js', 'media/teach-teacher.js', 'media/teach-card.js'];

// The build joins ui-main/NN-*.js in name order, each without its header comment.
export const HEADER_END = '// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──';
let mainParts = null, wholeMain = null;
export function joinMain(filter) {
  if (!mainParts) {
    const dir = path.join(UI_ROOT, 'ui-main');
    mainParts = readdirSync(dir).filter((f) => /^\d\d-.*\.js$/.test(f)).sort().map((f) => {
      const text = readFileSync(path.join(dir, f), 'utf8');
      const at = text.indexOf(HEADER_END);
      if (at < 0) throw new Error(f + ' has no header end line');
      return [f, text.slice(text.indexOf('\n', at) + 1)];
    });
  }
  // The same string each time, so the compiled script below is found again by its text.
  if (!filter) return wholeMain || (wholeMain = mainParts.map(([, body]) => body).join('\n'));
  return mainParts.filter(([f]) => filter(f)).map(([, body]) => body).join('\n');
}

// Each script is compiled once per test process and run in every page that loads it, the way
// a page's <script> elements run: one classic script each, whose top-level let and const
// every later script of the page sees. A fresh page still gets its own global object and
// state; only the compiled code (and the functions V8 compiles on first call) is shared.
const compiled = new Map();
export function runScript(window, code, filename) {
  let script = compiled.get(code);
  if (!script) { script = compileScript(code, filename); compiled.set(code, script); }
  return script.runInContext(pageContexts.get(window));
}

// Every test process compiled the same page scripts again, and each function of them again the
// first time a page called it. V8's code cache of each page file is kept beside the build under
// a name made of the file's name and text, and taken when the process ends, so that it holds
// the functions its pages ran. V8 refuses a cache made by another V8 or with other flags, and
// the script then compiles as without one. Small files compile faster than their cache is read.
const CODE_CACHE_MIN = 4 * 1024;
const uncached = new Map();
function codeCacheDir() {
  const dir = path.join(BUILD_DIR, 'test-tmp', 'node-code-cache');
  return existsSync(BUILD_DIR) ? dir : null;
}
function compileScript(code, filename) {
  // Only a page file's own text: a test's inline scripts change from case to case.
  const pageFile = code === (filename === 'ui-main.js' ? wholeMain : uiTexts.get(filename));
  const dir = pageFile && code.length >= CODE_CACHE_MIN ? codeCacheDir() : null;
  if (!dir) return new vm.Script(code, { filename });
  const name = createHash('sha256').update(filename).digest('hex').slice(0, 16);
  const file = path.join(dir, name + '-' + createHash('sha256').update(process.version).update('\0').update(code).digest('hex').slice(0, 24) + '.bin');
  let cachedData;
  try { cachedData = readFileSync(file); } catch (_) { cachedData = undefined; }
  const script = new vm.Script(code, { filename, cachedData });
  if (!cachedData || script.cachedDataRejected) {
    if (!uncached.size) process.once('exit', writeCodeCaches);
    uncached.set(file, script);
  }
  return script;
}
function writeCodeCaches() {
  for (const [file, script] of uncached) {
    try {
      mkdirSync(path.dirname(file), { recursive: true });
      // Another test process may write the same cache now: each writes its own file and
      // renames it into place, so a reader finds a whole cache or none.
      const part = file + '.' + process.pid;
      writeFileSync(part, script.createCachedData());
      renameSync(part, file);
      // The cache of the script's earlier text is of no more use.
      const own = path.basename(file).split('-')[0] + '-';
      for (const f of readdirSync(path.dirname(file))) if (f.startsWith(own) && f.endsWith('.bin') && f !== path.basename(file)) rmSync(path.join(path.dirname(file), f), { force: true });
    } catch (_) { /* a cache not written is compiled again next time */ }
  }
  uncached.clear();
}
const pageContexts = new WeakMap();

const openPages = new Set();
// Every page is closed after its test, so no page timer keeps the test process alive.
export function closeAllPages() { for (const d of openPages) { try { d.window.close(); } catch (_) {} } openPages.clear(); }

// jsdom's collections look every property name up as an element id or name before they see
// that the interface has it: each `length` read (and the selector engine copies a collection
// for every query, reading its length) scanned the whole collection. For a name on the
// collection's prototype a read throws the named value away anyway, so it is not looked up; a
// page's own namedItem() call still looks up any name.
const jsdomRequire = createRequire(import.meta.url);
const CollectionImpl = jsdomRequire('jsdom/lib/jsdom/living/nodes/HTMLCollection-impl.js').implementation;
const jsdomUtils = jsdomRequire('jsdom/lib/jsdom/living/generated/utils.js');
const namedItem = CollectionImpl.prototype.namedItem;
let directNamedItem = 0;
CollectionImpl.prototype.namedItem = function (key) {
  if (!directNamedItem) {
    const wrapper = this[jsdomUtils.wrapperSymbol];
    if (wrapper && key in Object.getPrototypeOf(wrapper)) return null;
  }
  return namedItem.call(this, key);
};
function directNamedItems(window) {
  for (const name of ['HTMLCollection', 'HTMLOptionsCollection']) {
    const proto = window[name] && window[name].prototype;
    const own = proto && Object.getOwnPropertyDescriptor(proto, 'namedItem');
    if (!own || typeof own.value !== 'function') continue;
    const call = own.value;
    Object.defineProperty(proto, 'namedItem', { ...own, value: { namedItem(...args) { directNamedItem++; try { return call.apply(this, args); } finally { directNamedItem--; } } }.namedItem });
  }
}

// The selector engine answers a look-up of one data attribute (`[data-x]`, `[data-x="v"]`, the
// commonest query of the page scripts) by wrapping every element of the scope and running a
// compiled matcher on each: milliseconds a query on the main page. Those are answered here from
// the element tree itself, with the same result (the scope's descendants in tree order); any
// other selector goes to the engine.
const ONE_DATA_ATTRIBUTE = /^\s*\[\s*(data-[a-z0-9-]+)\s*(?:=\s*(?:"([^"\\]*)"|'([^'\\]*)')\s*)?\]\s*$/;
const { domSymbolTree } = jsdomRequire('jsdom/lib/jsdom/living/helpers/internal-constants.js');
const NodeListImpl = jsdomRequire('jsdom/lib/jsdom/living/generated/NodeList.js');
function dataAttributeMatches(scope, selectors, first) {
  const m = typeof selectors === 'string' ? ONE_DATA_ATTRIBUTE.exec(selectors) : null;
  if (!m) return undefined;
  const [, name, dq, sq] = m;
  const value = dq !== undefined ? dq : sq;
  const found = [];
  for (const n of domSymbolTree.treeIterator(scope)) {
    if (n === scope || n.nodeType !== 1) continue;
    const attrs = n._attributesByNameMap.get(name);
    if (!attrs || !attrs.length || (value !== undefined && attrs[0]._value !== value)) continue;
    found.push(n);
    if (first) break;
  }
  return found;
}
for (const file of ['Element-impl.js', 'Document-impl.js', 'DocumentFragment-impl.js']) {
  const proto = jsdomRequire('jsdom/lib/jsdom/living/nodes/' + file).implementation.prototype;
  const all = proto.querySelectorAll, one = proto.querySelector;
  // A document still being made selects nothing, as the engine's callers check first.
  const making = (node) => node === node._ownerDocument && !node.documentElement;
  proto.querySelectorAll = function (selectors) {
    const nodes = making(this) ? undefined : dataAttributeMatches(this, selectors, false);
    return nodes === undefined ? all.call(this, selectors) : NodeListImpl.createImpl(this._globalObject, [], { nodes });
  };
  proto.querySelector = function (selectors) {
    const nodes = making(this) ? undefined : dataAttributeMatches(this, selectors, true);
    return nodes === undefined ? one.call(this, selectors) : nodes[0] || null;
  };
}

const PAGE_BASE = 'kit/dom.js';
export function makePage({ html = '<!doctype html><html><head></head><body></body></html>', url = 'http://localhost/ui.html', before, scripts = [], pretendToBeVisual = true } = {}) {
  // Uncaught errors inside the page are facts for the test, not noise for the runner.
  const virtualConsole = new VirtualConsole();
  const pageErrors = [];
  virtualConsole.on('jsdomError', (e) => pageErrors.push(e));
  const dom = new JSDOM(html, { url, runScripts: 'outside-only', pretendToBeVisual, virtualConsole });
  openPages.add(dom);
  const { window } = dom;
  pageContexts.set(window, dom.getInternalVMContext());
  directNamedItems(window);
  const logs = [];
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    window.console[level] = (...args) => logs.push({ level, text: args.map((a) => (typeof a === 'string' ? a : safe(a))).join(' ') });
  }
  // Browsers have these; jsdom does not.
  if (!window.TextDecoder) { window.TextDecoder = TextDecoder; window.TextEncoder = TextEncoder; }
  if (!window.Blob.prototype.arrayBuffer) {
    window.Blob.prototype.arrayBuffer = function () {
      return new Promise((resolve, reject) => { const r = new window.FileReader(); r.onload = () => resolve(r.result); r.onerror = reject; r.readAsArrayBuffer(this); });
    };
  }
  if (before) before(window);
  // Every page loads the kit's DOM helper before its modules, as ui.html and the child pages do.
  for (const s of scripts.includes(PAGE_BASE) ? scripts : [PAGE_BASE, ...scripts]) {
    if (s.endsWith('.js') && !s.includes('\n')) runScript(window, readUi(s), s);
    else runScript(window, s, 'inline.js');
  }
  return { dom, window, document: window.document, logs, pageErrors, run: (code) => window.eval(code) };
}

function safe(v) { try { return JSON.stringify(v); } catch (_) { return String(v); } }

// A recording stand-in for the shell's page API (the WebView host is not in node tests).
export function fakeShell(window, { handlers = {}, label = 'main' } = {}) {
  const calls = [];
  const listeners = new Map();
  const api = {
    invoke(command, args, options) {
      calls.push({ command, args, options });
      const h = handlers[command];
      if (!h) return Promise.reject('命令 ' + command + ' 不存在');
      try { return Promise.resolve(h(args, options)); } catch (e) { return Promise.reject(e); }
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return Promise.resolve(() => listeners.get(event).delete(cb));
    },
    emit(event, payload) { calls.push({ emit: event, payload }); return Promise.resolve(); },
    window: { label },
  };
  const fire = (event, payload) => { for (const cb of [...(listeners.get(event) || [])]) cb({ event, payload }); };
  return { api, calls, listeners, fire };
}

export const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));

// Every read of an element's height makes the engine lay the page out again after the writes
// before it. The reads of elements with `className` are counted as layout passes (reads in one
// task belong to one pass), each with how many reads and where it came from; `restore()` puts
// the engine's own getter back.
export function layoutPasses(window, className) {
  const passes = [];
  let open = false;
  const proto = window.HTMLElement.prototype;
  const own = Object.getOwnPropertyDescriptor(proto, 'offsetHeight');
  Object.defineProperty(proto, 'offsetHeight', { configurable: true, get() {
    if (this.classList && this.classList.contains(className)) {
      if (!open) {
        open = true;
        passes.push({ reads: 0, from: new Error().stack.split('\n').slice(2, 7).map((l) => l.trim()).join(' < ') });
        setTimeout(() => { open = false; }, 0);
      }
      passes[passes.length - 1].reads++;
    }
    return own.get.call(this);
  } });
  return { passes, restore: () => Object.defineProperty(proto, 'offsetHeight', own) };
}

// Counts the layouts the engine would make for reads of elements' sizes and places: the first
// read in a task is one, and every read after the tree or an element's style or class changed
// since the previous read is another (the engine must lay the page out again to answer it).
// Only reads whose call stack passes through one of `callers` (function names) count, so other
// areas reading in the same task do not. Each layout keeps how many reads it answered and where
// its first read came from; `restore()` puts the engine's own getters back.
export function forcedLayouts(window, callers) {
  const layouts = [];
  let open = false;
  const changes = new window.MutationObserver(() => {});
  changes.observe(window.document, { subtree: true, childList: true, attributes: true, characterData: true });
  const ours = (stack) => callers.some((name) => stack.includes('at ' + name + ' ') || stack.includes('at Object.' + name + ' '));
  const limit = Error.stackTraceLimit;
  Error.stackTraceLimit = 60;
  const read = () => {
    const stack = new Error().stack;
    const changed = changes.takeRecords().length > 0;
    if (!ours(stack)) return;
    if (!open) {
      open = true;
      setTimeout(() => { open = false; }, 0);
    } else if (!changed) {
      layouts[layouts.length - 1].reads++;
      return;
    }
    layouts.push({ reads: 1, from: stack.split('\n').slice(2, 7).map((l) => l.trim()).join(' < ') });
  };
  const patched = [];
  const patch = (proto, key) => {
    const own = Object.getOwnPropertyDescriptor(proto, key);
    patched.push([proto, key, own]);
    if (own.get) Object.defineProperty(proto, key, { configurable: true, get() { read(); return own.get.call(this); } });
    else Object.defineProperty(proto, key, { configurable: true, writable: true, value(...a) { read(); return own.value.apply(this, a); } });
  };
  patch(window.HTMLElement.prototype, 'offsetHeight');
  patch(window.HTMLElement.prototype, 'offsetWidth');
  patch(window.Element.prototype, 'getBoundingClientRect');
  return { layouts, restore: () => { changes.disconnect(); Error.stackTraceLimit = limit; for (const [proto, key, own] of patched) Object.defineProperty(proto, key, own); } };
}

// Waits for `fn` to be truthy (a loaded machine lets timers slip, so no fixed wait) and returns
// its value; fails the test after `ms`. The limit is generous: the node tests load the whole
// main page in many files at once, and on a busy machine one page's start alone has taken over
// ten seconds; a passing test never waits it out. A wait that runs out is an error, not a falsy
// value: written as a statement, as most are, it would otherwise let the test go on as if the
// state had come.
export async function until(fn, ms = 30000) {
  const end = Date.now() + ms;
  let v = fn();
  while (!v && Date.now() < end) { await tick(10); v = fn(); }
  if (!v) throw new Error(`waited ${ms} ms and this never held: ${String(fn).replace(/\s+/g, ' ').slice(0, 200)}`);
  return v;
}

// The real main page: ui.html's body, then every script it lists in its order (the joined
// main script for "ui-main.js"). Throws when ui.html names a file that does not exist.
// Commands the main page calls at every start, answered as an empty back end answers them:
// no stored keys, the poll interval taken. A test's own handlers replace these.
export const START_COMMANDS = Object.freeze({
  secret_get: () => ({ ok: true, value: null }),
  secret_set: () => ({ ok: true }),
  secret_remove: () => ({ ok: true }),
  secret_list: () => ({ ok: true, names: [] }),
  link_set_poll_ms: (args) => ({ ok: true, pollMs: args && args.value }),
  // The project schedule activates the account's planner at start; a new HOME has no items.
  planner_request: (args) => ({ ok: true, items: [], scope: args && args.input && args.input.scope }),
});

// `tail` runs right after the joined main script, as a script of its own that sees the main
// script's top-level bindings: how a test reaches them (const and let are not properties of window).
// Unless `fresh`, the page starts as an accepted user's whose first-run setup and guide are
// done (the state every test of another area means); `fresh` starts as a first start on this machine.
export const ACCEPTED_USER_SCRIPT = "try { if (localStorage.getItem('lumivander.k4.first-use-consent.v1') === null) { localStorage.setItem('lumivander.k4.first-use-consent.receipt', JSON.stringify({ version: '2026-11-v4', acceptedAt: '2026-01-01T00:00:00.000Z' })); localStorage.setItem('lumivander.k4.first-use-consent.v1', 'accepted'); } if (localStorage.getItem('lumivander.k4.setup.local.v1') === null) localStorage.setItem('lumivander.k4.setup.local.v1', JSON.stringify({ finishedAt: '2026-01-01T00:00:00.000Z', guideVersion: 1, guideFinishedAt: '2026-01-01T00:00:00.000Z' })); } catch (_) {}\n";
//
// The main page also starts, unless `firstStart` (or `fresh`), with the preset store a first
// start of the main page leaves (the built-in body split, the factory presets written), which
// the page makes once per account at about a third of its start; a test that gives the page a
// store of its own (`indexedDB` set in `before`, to start again over it) has it made there
// the first time, as a first start would.
export function mainPage({ shell = true, handlers: own = {}, query = 'ui-test=1', before, skip = [], tail = '', fresh = false, firstStart = fresh } = {}) {
  const handlers = { ...START_COMMANDS, ...own };
  const seed = firstStart ? null : startedPresets();
  const html = readUi('ui.html');
  const srcs = [...html.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]);
  const body = html.replace(/<script[\s\S]*?<\/script>/g, '').replace(/<link[^>]*>/g, '');
  let fake = null;
  const page = makePage({
    html: body,
    url: 'http://localhost/ui.html' + (query ? '?' + query : ''),
    before: (w) => {
      // Browsers have IndexedDB; jsdom does not. The page's layout and background stores
      // need one, and each page gets an empty one of its own.
      if (!w.indexedDB) { w.indexedDB = new IDBFactory(); w.IDBKeyRange = IDBKeyRange; }
      // jsdom decodes no images; the preset store splits the built-in body at start.
      pageImaging(w);
      // The page restores its task bar at start; a fresh cache, as a new HOME has, lists nothing.
      if (shell) { fake = fakeShell(w, { handlers: { cache_list: () => ({ ok: true, runs: [], root: '' }), ...handlers } }); w.__K4__ = fake.api; }
      if (!fresh) w.eval(ACCEPTED_USER_SCRIPT);
      if (before) before(w);
      if (seed) seedOnFirstOpen(w.indexedDB, seed);
    },
  });
  for (const src of srcs) {
    if (skip.includes(src)) continue;
    runScript(page.window, src === 'ui-main.js' ? joinMain() : readUi(src), src);
    if (src === 'ui-main.js' && tail) runScript(page.window, tail, 'tail.js');
  }
  return { ...page, shell: fake, srcs };
}

// The preset store of a first start, taken once by a main page of its own in a child process
// (started-presets.mjs) and kept beside the build under a name made of everything that page
// runs, so a change to any of it takes it again; a file written while another test process
// wrote the same is the same state. Without a build folder every page makes its own.
const BUILD_DIR = process.env.K4_GENERATED_UI ? path.resolve(process.env.K4_GENERATED_UI, '../..') : path.resolve(UI_ROOT, '../build');
let startedSeed;
function startedPresets() {
  if (startedSeed !== undefined) return startedSeed;
  startedSeed = null;
  if (!existsSync(BUILD_DIR)) return null;
  const hash = createHash('sha256');
  const html = readUi('ui.html');
  hash.update(html).update(joinMain());
  for (const [, src] of html.matchAll(/<script src="([^"]+)"><\/script>/g)) if (src !== 'ui-main.js') hash.update(src).update(readUi(src));
  for (const own of ['page.mjs', 'preset-page.mjs', 'started-presets.mjs']) hash.update(readFileSync(fileURLToPath(new URL(own, import.meta.url))));
  for (const image of ['assets/body/body_full.png', 'assets/body/body_full_map.png']) hash.update(readFileSync(path.join(UI_ROOT, image)));
  const keep = path.join(BUILD_DIR, 'test-tmp');
  const file = path.join(keep, `node-presets-${hash.digest('hex').slice(0, 24)}.v8`);
  if (!existsSync(file)) {
    mkdirSync(keep, { recursive: true });
    execFileSync(process.execPath, [fileURLToPath(new URL('started-presets.mjs', import.meta.url)), file], { stdio: ['ignore', 'ignore', 'inherit'] });
    // Those of earlier page scripts are of no more use.
    for (const f of readdirSync(keep)) if (/^node-presets-[0-9a-f]+\.v8$/.test(f) && f !== path.basename(file)) rmSync(path.join(keep, f), { force: true });
  }
  startedSeed = ownBuffers(v8.deserialize(readFileSync(file)));
  return startedSeed;
}
// The deserialized typed arrays are views of the one file buffer, which a store would copy
// whole for each of them: each gets a buffer of its own, as the page's own maps have.
function ownBuffers(v) {
  if (ArrayBuffer.isView(v)) return v.slice();
  if (Array.isArray(v)) return v.map(ownBuffers);
  if (v && typeof v === 'object' && Object.getPrototypeOf(v) === Object.prototype) {
    for (const k of Object.keys(v)) v[k] = ownBuffers(v[k]);
  }
  return v;
}
// Every store of the page's preset database, as its own records.
export async function takeStartedPresets() {
  const p = mainPage({ firstStart: true });
  try {
    const w = p.window;
    const ready = await until(() => w.PRESETS && w.PRESETS.mem.ready, 120000);
    if (!ready) throw new Error('the preset store did not finish its first start: ' + (w.PRESETS ? w.PRESETS.mem.lastError : 'no store'));
    const req = (q) => new Promise((resolve, reject) => { q.onsuccess = () => resolve(q.result); q.onerror = () => reject(q.error); });
    const db = await req(w.indexedDB.open(w.LUMIVANDER_STORAGE.dbName('presets')));
    const stores = [];
    for (const store of db.objectStoreNames) {
      const os = db.transaction(store).objectStore(store);
      const [keys, values] = await Promise.all([req(os.getAllKeys()), req(os.getAll())]);
      stores.push({ name: store, keyPath: os.keyPath, autoIncrement: os.autoIncrement, records: keys.map((key, i) => [key, values[i]]) });
    }
    db.close();
    if (!stores.some((x) => x.name === 'assets' && x.records.length)) throw new Error('the started preset store holds no parts');
    return { version: db.version, stores };
  } finally {
    closeAllPages();
  }
}
// The first preset database the page opens is made from the started one, in the version change
// that creates it; the page's own open waits for that, so it finds the store whole. Only the
// first: another account's store is that account's own first start.
const seededFactories = new WeakSet();
function seedOnFirstOpen(factory, seed) {
  if (!factory || seededFactories.has(factory)) return;
  seededFactories.add(factory);
  const open = factory.open;
  let pending = true;
  factory.open = function (name, ...rest) {
    if (pending && typeof name === 'string' && name.endsWith('.presets')) {
      pending = false;
      // A new database opens at version 1; a later version is asked for as it stands.
      const q = seed.version > 1 ? open.call(this, name, seed.version) : open.call(this, name);
      q.onupgradeneeded = (e) => {
        if (e.oldVersion !== 0) return;
        for (const s of seed.stores) {
          const os = q.result.createObjectStore(s.name, { keyPath: s.keyPath, autoIncrement: s.autoIncrement });
          for (const [key, value] of s.records) { if (s.keyPath === null) os.put(value, key); else os.put(value); }
        }
      };
      q.onsuccess = () => q.result.close();
      q.onerror = (e) => e.preventDefault();
    }
    return open.call(this, name, ...rest);
  };
}
