// Helpers for tests that drive real pages: start k4-page-host (the real back end serving the
// embedded assets and the command channel over loopback HTTP) and open its pages in Debian's
// Chromium with the shell's page API injected at document start, as the program does. Tests
// start the host and the browser through the fixture (./fixture.mjs), which stops them again:
//
//   const k4 = await fixture(t, { host: true, page: { query: { 'ui-test': '1' } } });
//   await k4.host.invoke('platform_info', {});      // a command straight over HTTP
//   const other = await openPage(k4.browser, k4.host, '/ui.html', {label: 'main'});
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, rmSync, readFileSync, readdirSync, writeFileSync, renameSync, statSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { patience } from './patience.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');
export const buildDir = process.env.K4_BUILD_DIR || path.join(repoRoot, 'build');
// Playwright is CommonJS. Imported as a module, Node reads through its 6.6 MB of bundles first
// for the names they export, a third of a CPU-second in every test file's process; required,
// it is only loaded.
export const { chromium } = createRequire(import.meta.url)('playwright-core');

// The updater's feed in every page and program test: test mode with a loopback address where
// nothing listens (the main page checks 20 s after each start), so no test asks the real
// feed hosts. A test of the updater passes its own feed double's address.
export const UPDATE_TEST_ENDPOINT = 'http://127.0.0.1:9/updates/k4/latest.json';

// Calls onLine with each line a child writes, without its newline. Only the new chunk is
// searched for the end of a line: the plug-ins write a document's pixels on one line of several
// megabytes, and searching all that was buffered again for each chunk that arrived took the
// test's own process seconds of CPU a file (region-workbench: 2.3 of its 9). The decoder keeps a
// character split between two chunks whole.
export function readLines(stream, onLine) {
  let head = '';
  stream.setEncoding('utf8');
  stream.on('data', (text) => {
    let from = 0, nl;
    while ((nl = text.indexOf('\n', from)) >= 0) {
      const line = head + text.slice(from, nl);
      head = '';
      from = nl + 1;
      onLine(line);
    }
    head += text.slice(from);
  });
}

// A fresh HOME with its own XDG folders, so a test never sees another's data.
export function tempHome(prefix = 'k4-e2e-') {
  const home = mkdtempSync(path.join(tmpdir(), prefix));
  return {
    home,
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      K4_UPDATE_TEST: '1',
      K4_UPDATE_ENDPOINT: UPDATE_TEST_ENDPOINT,
    },
    // The web view's helper processes may still be writing caches for a moment after the
    // program ended; a left-over temporary folder is not a test failure.
    remove() {
      try { rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }); } catch { /* left behind */ }
    },
    // For a HOME the real program ran on: its web view's helper processes outlive it (on a
    // starved machine for seconds) and keep writing caches there, so the folder goes once no
    // process runs on it any more, or after `ms` all the same.
    async removeOnceFree(ms = Math.min(patience(), 30000)) {
      const end = Date.now() + ms;
      while (processesOn(home).length && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      this.remove();
    },
  };
}

// The processes of this machine whose HOME is `home` (the program and every helper it started).
export function processesOn(home) {
  const found = [];
  const want = `HOME=${home}`;
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(want)) found.push(Number(pid));
    } catch { /* ended meanwhile, or not readable */ }
  }
  return found;
}

// Start script that keeps, in `window.__k4IpcCalls`, every command the page sends its shell, as
// it is sent: {command, op} (`op` from a JSON body that has one). A request event reaches the
// test only some time after the call, so it cannot tell that no call was made.
export const ipcCallsScript = `if (!window.__k4IpcCalls) {
  window.__k4IpcCalls = [];
  const send = window.fetch;
  window.fetch = function (url, init) {
    const m = /\\/ipc\\/([^?]+)/.exec(String(url));
    if (m) {
      let op = '';
      try { op = JSON.parse(init.body).op || ''; } catch (_) { op = ''; }
      window.__k4IpcCalls.push({ command: decodeURIComponent(m[1]), op });
    }
    return send.apply(this, arguments);
  };
}`;

// Starts k4-page-host and waits for its line "K4_PAGE_HOST <base> <token>".
// `args` are further options of the host (for example ['--relay-ca', file]).
export async function startPageHost({ port = 0, env, exe = path.join(buildDir, 'k4-page-host'), args = [] } = {}) {
  const home = env ? null : tempHome('k4-page-host-');
  const proc = spawn(exe, ['--port', String(port), ...args], { env: env || home.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  let buffered = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('k4-page-host 一直没有报到')), patience());
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`k4-page-host 提前退出 (${code})`)); });
    proc.stdout.on('data', (chunk) => {
      buffered += chunk.toString('utf8');
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl);
        buffered = buffered.slice(nl + 1);
        lines.push(line);
        const m = /^K4_PAGE_HOST (\S+) (\S+)$/.exec(line);
        if (m) { clearTimeout(timer); resolve({ base: m[1], token: m[2] }); }
      }
    });
  });
  proc.stderr.on('data', (chunk) => { lines.push(...chunk.toString('utf8').split('\n').filter(Boolean)); });
  // A host that never reported is taken down with its folder: left running, it kept the test
  // file's process alive until the runner stopped the file at its limit (capture-glass, loaded).
  const { base, token } = await ready.catch((e) => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    if (home) home.remove();
    throw e;
  });
  proc.removeAllListeners('exit');
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));

  // Calls a command over HTTP as the page with `label` at `page` would.
  async function invoke(command, args = {}, { label = 'main', page = '/ui.html', headers = {}, raw } = {}) {
    const h = { 'X-K4-Token': token, 'X-K4-Label': label, 'X-K4-Page': page, ...headers };
    let body;
    if (raw !== undefined) { body = raw; h['Content-Type'] = 'application/octet-stream'; }
    else { body = JSON.stringify(args); h['Content-Type'] = 'application/json'; }
    const res = await fetch(`${base}ipc/${encodeURIComponent(command)}`, { method: 'POST', headers: h, body });
    const kind = res.headers.get('x-k4-reply');
    const value = kind === 'bytes' ? Buffer.from(await res.arrayBuffer()) : await res.text().then((t) => (t ? JSON.parse(t) : null));
    return { ok: res.status === 200, status: res.status, kind, value };
  }

  async function stop() {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    const r = await exited;
    if (home) home.remove();
    return r;
  }

  return { base, token, proc, lines, invoke, stop, exited, home: home && home.home };
}

// Debian's headless build of the same Chromium (package chromium-headless-shell, from the same
// source and version as chromium), where it is installed: the browser's own headless mode runs
// the whole desktop browser without a window, with a spare renderer warmed for the next tab and
// the browser's own start pages, and a main page's boot took about 7.5 CPU-seconds there against
// about 4 in the headless build. The engine (Blink, V8, the software compositor) is the same.
// Without it, the desktop browser in its headless mode.
const HEADLESS_SHELL = '/usr/bin/chromium-headless-shell';
export const chromiumExe = process.env.K4_CHROMIUM || (existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : '/usr/bin/chromium');

// Every context of these tests is a fresh one whose caches end with it, so the code cache V8
// writes for each script a page loads (about 0.2 CPU-seconds of the main page's boot, on the
// page's own thread) is never read across contexts: it is not written. Within one context a
// reload takes the page's scripts from the context's HTTP cache (the page host tags them) and
// the renderer's own compilations of them: a reload with the code cache written cost more
// (bench/e2e/boot-cost.mjs --again). Given with any `args` of the caller's.
const TEST_ONLY_ARGS = ['--v8-cache-options=none'];

// Without a GPU the display compositor reads back and blurs what lies beneath every element with
// a backdrop-filter (the task cards, the glass cards, the setup window's panel) on each frame
// that changes anything, about 12 ms a frame at a window's size: in the tutorial walk that was
// over half of the compositor's time, in the onboarding guide 5 of its 27 CPU-s. A file that
// checks what its pages do, and never how their glass looks, launches its browser with
// `glass: false`: no frame of any page of it draws a backdrop filter. A backdrop filter also
// makes its element a stacking context and the containing block of fixed descendants; the
// elements that carry one hold no fixed layer (the task menus, preview tips and drop-down lists
// go to the body) and the task cards are stacked by their own z-index, so what is laid out and
// hit stays where it was. A file that adds a page where that is not so keeps its glass.
export const NO_GLASS_SCRIPT = `(() => {
  const sheet = new CSSStyleSheet();
  sheet.replaceSync('*, *::before, *::after { backdrop-filter: none !important; -webkit-backdrop-filter: none !important; }');
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
})();`;

// Playwright turns on the DevTools network events of every page it drives with no bound on the
// request body each event carries, so every body a page sends is copied again, as base64 in
// JSON, from the renderer through the browser into the test's process and parsed there. The
// pages' commands carry whole images and files (a document's pixels for the plug-in, a cache
// file, a video's frames, an upload), up to 18 MB each: region-workbench's seven cases moved
// 560 MB of such events, 3.5 of the test process's 7 CPU-seconds, and the renderer and browser
// paid for them as well. Chromium's own bound (Network.enable's maxPostDataSize) is given to
// every page session of the browser: a body over it is left out of the event, and Playwright's
// request.postData() is null for it. What a test reads of a body is a command's JSON arguments,
// far under the bound; a test that needs a larger body whole reads it in the page
// (ipcCallsScript). The bound is set on the browser's DevTools connection inside Playwright,
// which has no option for it; a Playwright where that connection is not found is left as it
// is, with the bodies in its events.
export const POST_DATA_LIMIT = 64 * 1024;
export function boundPostData(owner) {
  let connection;
  try {
    const impl = owner._connection.toImpl(owner);
    connection = (impl._browser || impl)._connection;
  } catch (_) { return false; }
  if (!connection || typeof connection._rawSend !== 'function') return false;
  if (connection.k4PostDataBound) return true;
  const send = connection._rawSend.bind(connection);
  connection._rawSend = (sessionId, method, params) => send(sessionId, method,
    method === 'Network.enable' ? { maxPostDataSize: POST_DATA_LIMIT, ...params } : params);
  connection.k4PostDataBound = true;
  return true;
}

export async function launchChromium({ args = ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'], glass = true, ...options } = {}) {
  const browser = await chromium.launch({
    executablePath: chromiumExe,
    args: [...args, ...TEST_ONLY_ARGS],
    headless: true,
    timeout: patience(),
    ...options,
  });
  boundPostData(browser);
  // Playwright's own 30 s for an action or a navigation is a guess at the machine's speed too:
  // an action waits until the waits' deadline (patient).
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (o) => {
    const context = patient(await newContext(o));
    if (!glass) await context.addInitScript({ content: NO_GLASS_SCRIPT });
    return context;
  };
  return browser;
}

// Playwright takes a default time-out as a length, counted from each action's start: a length
// fixed when the context was made would carry a click begun late in the file past the file's
// limit, where it is killed with nothing said. So the default is kept at what is left until the
// waits' deadline (`left`, patience's by default), set again more often than once a second:
// timers run in the order they fall due, so any wait of a second or more starts on a fresh one.
const DEFAULT_EVERY_MS = 250;
export function patient(context, left = patience) {
  const settle = () => {
    context.setDefaultTimeout(left());
    context.setDefaultNavigationTimeout(left());
  };
  settle();
  const every = setInterval(settle, DEFAULT_EVERY_MS);
  every.unref();
  context.on('close', () => clearInterval(every));
  const np = context.newPage.bind(context);
  context.newPage = async (...a) => pollOnTimers(await np(...a));
  context.on('page', pollOnTimers);
  for (const page of context.pages()) pollOnTimers(page);
  return context;
}

// A wait for a condition in a page (waitForFunction) looks every 16 ms, as often as Playwright's
// own default of every animation frame, but on a timer: a page waited on frame by frame has the
// compositor make it a frame 60 times a second, about 0.07 CPU-seconds a second of the wait in
// the renderer and GPU process against 0.02 on a timer. A wait that gives its own polling keeps it.
const FRAME_MS = 16;
function pollOnTimers(page) {
  const frame = Object.getPrototypeOf(page.mainFrame());
  if (!frame.k4PollsOnTimers) {
    const own = frame.waitForFunction;
    frame.waitForFunction = function waitForFunction(fn, arg, options = {}) {
      return own.call(this, fn, arg, options.polling === undefined ? { ...options, polling: FRAME_MS } : options);
    };
    frame.k4PollsOnTimers = true;
  }
  return page;
}

// The real program's web storage in `home` as an accepted user's whose first-run setup is
// done (the state a test of another area means): WebKit's own local-storage file for the app
// origin, values in UTF-16 as WebKit keeps them. A HOME the program has run on keeps what it
// stored, unless `finishing`: then that HOME is one whose first start the user finished, so
// the terms are accepted and the setup record is finished over what that start stored (its
// other fields kept, the guide's place in an unfinished walk dropped, as the setup's finish
// does), and every other item stays.
export function seedAcceptedUser(home, { finishing = false } = {}) {
  const dir = path.join(home.env.XDG_DATA_HOME, '晴岚画匣', 'webview', 'data', 'localstorage');
  const file = path.join(dir, 'lumivander_localhost_0.localstorage');
  if (existsSync(file) && !finishing) return;
  mkdirSync(dir, { recursive: true });
  const items = {
    'lumivander.k4.first-use-consent.receipt': JSON.stringify({ version: '2026-11-v4', acceptedAt: '2026-01-01T00:00:00.000Z' }),
    'lumivander.k4.first-use-consent.v1': 'accepted',
    'lumivander.k4.setup.local.v1': JSON.stringify({ finishedAt: '2026-01-01T00:00:00.000Z', guideVersion: 1, guideFinishedAt: '2026-01-01T00:00:00.000Z' }),
  };
  const script = 'import sqlite3, sys, json\n'
    + 'c = sqlite3.connect(sys.argv[1])\n'
    + 'c.execute("CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON CONFLICT FAIL)")\n'
    + 'items = json.loads(sys.argv[2])\n'
    + 'setup = "lumivander.k4.setup.local.v1"\n'
    + 'row = c.execute("SELECT value FROM ItemTable WHERE key = ?", (setup,)).fetchone()\n'
    + 'try: stored = json.loads(bytes(row[0]).decode("utf-16-le")) if row else {}\n'
    + 'except ValueError: stored = {}\n'
    + 'if isinstance(stored, dict):\n'
    + '  for k in ("guideStep", "guideFresh"): stored.pop(k, None)\n'
    + '  stored.update(json.loads(items[setup])); items[setup] = json.dumps(stored, separators=(",", ":"), ensure_ascii=False)\n'
    + 'for k, v in items.items(): c.execute("INSERT INTO ItemTable VALUES (?, ?)", (k, v.encode("utf-16-le")))\n'
    + 'c.commit()\n';
  execFileSync(process.env.K4_TEST_PYTHON || '/usr/bin/python3', ['-c', script, file, JSON.stringify(items)]);
}

// A start script that gives a new tab the device id `device` and the settings record of its
// anonymous account, once per tab: a reload keeps what the page has changed since.
export function seededSettings(device, record) {
  return `if (!sessionStorage.getItem('k4-seeded')) { sessionStorage.setItem('k4-seeded', '1');
      localStorage.setItem('lumivander.device-id.v1', ${JSON.stringify(device)});
      localStorage.setItem(${JSON.stringify('lumivander.a-anonymous~d-' + device + '~p-default.k4.settings.v1')}, ${JSON.stringify(JSON.stringify(record))}); }`;
}

// The page-API script for one page of the host, as the program's document-start script.
// Unless `fresh`, the main page starts as an accepted user's whose first-run setup is done,
// the state every test of another area means; `fresh` is a first start on this machine.
const ACCEPTED_USER = "try { if (localStorage.getItem('lumivander.k4.first-use-consent.v1') === null) { localStorage.setItem('lumivander.k4.first-use-consent.receipt', JSON.stringify({ version: '2026-11-v4', acceptedAt: '2026-01-01T00:00:00.000Z' })); localStorage.setItem('lumivander.k4.first-use-consent.v1', 'accepted'); } if (localStorage.getItem('lumivander.k4.setup.local.v1') === null) localStorage.setItem('lumivander.k4.setup.local.v1', JSON.stringify({ finishedAt: '2026-01-01T00:00:00.000Z', guideVersion: 1, guideFinishedAt: '2026-01-01T00:00:00.000Z' })); } catch (_) {}\n";
//
// The main page also starts, unless `firstStart` (or `fresh`), with the preset store a first start
// of this build's main page leaves: its built-in body split into parts and the factory presets
// written, which the page does once per account (about a CPU-second of each boot). The store
// is under a device id of the context's own, or `device` for a test that sets the page's device
// id itself.
export async function pageApiScript(host, { label = 'main', page = '/ui.html', fresh = false, firstStart = fresh, device } = {}) {
  const url = `${host.base}__k4/page-api.js?token=${encodeURIComponent(host.token)}&label=${encodeURIComponent(label)}&page=${encodeURIComponent(page)}`;
  const res = await fetch(url);
  if (!res.ok) throw new Error(`page-api.js: ${res.status}`);
  // Telemetry starts with the page and sends its first batch a minute later: off unless a test
  // switches it on itself, so no page test ever reaches the built-in service address.
  const quiet = "try { if (localStorage.getItem('k4.telemetry.enabled.v1') === null) localStorage.setItem('k4.telemetry.enabled.v1', '0'); } catch (_) {}\n";
  const seed = label === 'main' && page === '/ui.html' && !firstStart ? await startedPresets(device) : '';
  return quiet + (fresh ? '' : ACCEPTED_USER) + seed + (await res.text());
}

// Opens an embedded page of the host in a fresh context with the page API injected.
// `query` is added to the address (for example {'ui-test': '1'}).
// `init` is script text run before the page's own, e.g. to seed localStorage. `beforeLoad(page)`
// runs once the page exists and before it loads (the fixture puts its clock on there).
// `viewport` sizes the page's context. `firstStart` and `device` are pageApiScript's.
export async function openPage(browser, host, pagePath = '/ui.html', { label, query = {}, waitUntil = 'load', init, fresh = false, firstStart = fresh, device, beforeLoad, viewport } = {}) {
  const key = pagePath.split('?')[0];
  const lbl = label || 'main';
  const context = await browser.newContext(viewport ? { viewport } : {});
  await context.addInitScript({ content: await pageApiScript(host, { label: lbl, page: key, fresh, firstStart, device }) });
  if (init) await context.addInitScript({ content: init });
  const page = await context.newPage();
  if (beforeLoad) await beforeLoad(page);
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  const params = new URLSearchParams({ token: host.token, label: lbl, ...query });
  await page.goto(`${host.base}${key.replace(/^\//, '')}?${params}`, { waitUntil });
  return page;
}

// A browser context for the main page. Its own relative requests (scripts, styles, the page's
// fetches of its files) carry no token: the page host's answer to the load, whose address has
// it, sets a cookie that stands for it. An interception adding it to every request instead cost
// about a CPU-second per boot in Chromium and in the test's own process.
// `firstStart` and `device` are pageApiScript's.
export async function mainPageContext(browser, host, { viewport = { width: 1360, height: 1100 }, fresh = false, firstStart = fresh, device } = {}) {
  const context = await browser.newContext({ viewport });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', fresh, firstStart, device }) });
  return context;
}

// The preset store of a first start, taken once per build of the page host from its own main
// page in a context of its own and kept beside the build; a file written while another test
// process wrote the same is the same state. Its parts' pictures are blobs, kept as data URLs.
const DUMP_PRESETS = async () => {
  const device = localStorage.getItem('lumivander.device-id.v1');
  const name = LUMIVANDER_STORAGE.dbName('presets');
  const db = await new Promise((resolve, reject) => { const q = indexedDB.open(name); q.onsuccess = () => resolve(q.result); q.onerror = () => reject(q.error); });
  const asUrl = (b) => new Promise((resolve) => { const r = new FileReader(); r.onload = () => resolve(r.result); r.readAsDataURL(b); });
  // A typed array (a hit map) goes as its bytes: as a plain object it was 65,536 keys a map,
  // and the page, finding no typed array, built every map again.
  const bytesOf = (v) => { let s = ''; const u = new Uint8Array(v.buffer, v.byteOffset, v.byteLength); for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000)); return btoa(s); };
  // A hit map is a mask of 0 and 1 in long runs (its 2.1 MB were 26,000 runs): as runs of
  // [value, count] it is a thirtieth of its base64, which every context's start script carried
  // and every page decoded byte by byte. Bytes in short runs stay base64.
  const runsOf = (v) => {
    const u = new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    const runs = [];
    for (let i = 0; i < u.length;) {
      let j = i + 1;
      while (j < u.length && u[j] === u[i]) j++;
      runs.push(u[i], j - i);
      if (runs.length > u.length / 16) return null;
      i = j;
    }
    return runs;
  };
  const plain = async (v) => {
    if (v instanceof Blob) return { __k4Blob: await asUrl(v) };
    if (ArrayBuffer.isView(v)) { const runs = runsOf(v); return runs ? { __k4Runs: runs, length: v.byteLength, kind: v.constructor.name } : { __k4Bytes: bytesOf(v), kind: v.constructor.name }; }
    if (Array.isArray(v)) return Promise.all(v.map(plain));
    if (v && typeof v === 'object') { const o = {}; for (const k of Object.keys(v)) o[k] = await plain(v[k]); return o; }
    return v;
  };
  const stores = [];
  for (const store of db.objectStoreNames) {
    const os = db.transaction(store).objectStore(store);
    const all = (q) => new Promise((resolve, reject) => { q.onsuccess = () => resolve(q.result); q.onerror = () => reject(q.error); });
    const [keys, values] = [await all(os.getAllKeys()), await all(db.transaction(store).objectStore(store).getAll())];
    stores.push({ name: store, keyPath: os.keyPath, autoIncrement: os.autoIncrement, records: await Promise.all(keys.map(async (key, i) => ({ key, value: await plain(values[i]) }))) });
  }
  db.close();
  return { device, name, version: db.version, stores };
};
// Written while the database does not exist yet, in the version change that creates it: the
// page's own open waits for that, so it finds the store whole. Once per tab, so a test that
// deletes the database and reloads gets the first start it asked for. `form` is the database's
// name, version and device id, `text` the records (see seedRecords).
const SEED_PRESETS = (text, form, device) => {
  try {
    if (sessionStorage.getItem('k4.test.presetsSeeded')) return;
    sessionStorage.setItem('k4.test.presetsSeeded', '1');
    if (localStorage.getItem('lumivander.device-id.v1') === null) localStorage.setItem('lumivander.device-id.v1', device);
  } catch (_) { return; }
  // The engine's own decoder where it has one: the seed's blobs are about 360 kB, and a loop
  // over atob's characters took about 9 ms of every boot on the page's own thread against
  // under 1 ms. (Most of the seed's time is the 78 Blobs themselves and the store's writes.)
  const bytes = (b64) => {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(b64);
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  };
  const typed = (v, b) => new globalThis[v.kind](b.buffer, 0, b.byteLength / globalThis[v.kind].BYTES_PER_ELEMENT);
  const runs = (v) => {
    const b = new Uint8Array(v.length);
    for (let i = 0, at = 0; i < v.__k4Runs.length; i += 2) { b.fill(v.__k4Runs[i], at, at + v.__k4Runs[i + 1]); at += v.__k4Runs[i + 1]; }
    return b;
  };
  const q = indexedDB.open(form.name.replace(`~d-${form.device}~`, `~d-${device}~`), form.version);
  q.onupgradeneeded = (e) => {
    if (e.oldVersion !== 0) return;
    // Read only here: a tab of a context whose store is there already (a second page, a page
    // the test reloads) has nothing to write.
    const seed = JSON.parse(text);
    // The pictures as slices of one Blob, each of its own type: the page waits on its own thread
    // for the browser process to register every Blob it makes, one at a time.
    const pictures = [];
    for (const k of seed.kept) {
      if (typeof k[3].__k4Blob !== 'string') continue;
      const [head, body] = k[3].__k4Blob.split(',');
      pictures.push({ k, type: head.slice(5).replace(/;base64$/, ''), bytes: bytes(body) });
    }
    const whole = new Blob(pictures.map((p) => p.bytes));
    for (let i = 0, at = 0; i < pictures.length; at += pictures[i].bytes.byteLength, i++) pictures[i].k[3] = whole.slice(at, at + pictures[i].bytes.byteLength, pictures[i].type);
    for (const [store, record, where, v] of seed.kept) {
      let o = seed.stores[store].records[record];
      for (let i = 0; i < where.length - 1; i++) o = o[where[i]];
      o[where[where.length - 1]] = v instanceof Blob ? v : typed(v, typeof v.__k4Bytes === 'string' ? bytes(v.__k4Bytes) : runs(v));
    }
    for (const s of seed.stores) {
      const os = q.result.createObjectStore(s.name, { keyPath: s.keyPath, autoIncrement: s.autoIncrement });
      for (const r of s.records) { if (s.keyPath === null) os.put(r.value, r.key); else os.put(r.value); }
    }
  };
  q.onsuccess = () => q.result.close();
};
// The seed file's records as the start script carries them: each picture, byte array and hit map
// taken out of its record into `kept` beside the place it goes ([store, record, path, value]), so
// the page puts those back where they were instead of walking every record (the presets' 139
// have none) and building each again.
function seedRecords(seed) {
  const kept = [];
  const take = (v, where, at) => {
    if (Array.isArray(v)) return v.map((x, i) => take(x, [...where, i], at));
    if (!v || typeof v !== 'object') return v;
    if (typeof v.__k4Blob === 'string' || typeof v.__k4Bytes === 'string' || Array.isArray(v.__k4Runs)) { kept.push([...at, where, v]); return null; }
    const o = {};
    for (const k of Object.keys(v)) o[k] = take(v[k], [...where, k], at);
    return o;
  };
  const stores = seed.stores.map((s, si) => ({ ...s, records: s.records.map((r, ri) => take(r, [], [si, ri])) }));
  return { stores, kept };
}
// The seed file's own form: a file of an earlier form is taken again, not read.
const SEED_FORM = 'v3';
let startedSeed = null;
function firstStartPresets() {
  if (!startedSeed) startedSeed = takeFirstStartPresets().catch((e) => { startedSeed = null; throw e; });
  return startedSeed;
}
async function takeFirstStartPresets() {
  const exe = path.join(buildDir, 'k4-page-host');
  const st = statSync(exe);
  const file = path.join(buildDir, 'test-tmp', `main-page-presets-${SEED_FORM}-${st.size}-${Math.round(st.mtimeMs)}.json`);
  if (existsSync(file)) return JSON.parse(readFileSync(file, 'utf8'));
  const host = await startPageHost();
  const browser = await launchChromium();
  let seed;
  try {
    const context = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
    await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', firstStart: true }) });
    const page = await context.newPage();
    await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main`);
    await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && window.PRESETS && window.PRESETS.mem.ready, null, { timeout: patience() });
    seed = await page.evaluate(DUMP_PRESETS);
    const assets = seed.stores.find((x) => x.name === 'assets');
    if (!seed.device || !seed.name.includes(`~d-${seed.device}~`) || !assets || !assets.records.length) throw new Error('首次启动后预设库里没有部位');
  } finally {
    await browser.close();
    await host.stop();
  }
  mkdirSync(path.dirname(file), { recursive: true });
  // Each test file runs in a process namespace of its own, where the same small ids come again:
  // a name of the process id alone was shared by two files seeding at once after a rebuild, and
  // the second rename found the first had taken its file.
  const part = `${file}.${process.pid}.${randomUUID()}`;
  writeFileSync(part, JSON.stringify(seed));
  renameSync(part, file);
  // Those of earlier builds of the host are of no more use.
  for (const f of readdirSync(path.dirname(file))) {
    if (/^main-page-presets-(v\d+-)?\d+-\d+\.json$/.test(f) && f !== path.basename(file)) rmSync(path.join(path.dirname(file), f), { force: true });
  }
  return seed;
}
// The start script's part that gives a context the started preset store under `device`. The
// seed's text is made once per process (a megabyte, written out again for every context
// before); the device goes beside it.
// As a string for JSON.parse, which reads it several times faster than the same as a literal
// in the script: every frame of the context compiles its start script, the seed and all, and
// only the one that writes the store reads the string.
let seedText = null;
async function startedPresets(device = randomUUID()) {
  const seed = await firstStartPresets();
  if (!seedText) {
    const form = { name: seed.name, version: seed.version, device: seed.device };
    seedText = `(${SEED_PRESETS})(${JSON.stringify(JSON.stringify(seedRecords(seed)))}, ${JSON.stringify(form)}, `;
  }
  return `${seedText}${JSON.stringify(device)});`;
}

// Collects the Server-Sent Events of one window label: {events, ready, close()}.
export function subscribeEvents(host, label = 'main') {
  const events = [];
  const controller = new AbortController();
  let opened = () => {};
  const ready = new Promise((r) => { opened = r; });
  const done = (async () => {
    const res = await fetch(`${host.base}events?label=${encodeURIComponent(label)}&token=${encodeURIComponent(host.token)}`, {
      signal: controller.signal,
    });
    opened();
    const reader = res.body.getReader();
    let text = '';
    const dec = new TextDecoder();
    for (;;) {
      const { value, done: end } = await reader.read();
      if (end) break;
      text += dec.decode(value, { stream: true });
      let sep;
      while ((sep = text.indexOf('\n\n')) >= 0) {
        const block = text.slice(0, sep);
        text = text.slice(sep + 2);
        let name = 'message';
        let data = '';
        for (const line of block.split('\n')) {
          if (line.startsWith('event: ')) name = line.slice(7);
          else if (line.startsWith('data: ')) data += line.slice(6);
        }
        if (data) events.push({ event: name, payload: JSON.parse(data) });
      }
    }
  })().catch(() => {}).finally(() => opened());
  // `ready`: the stream is open (its answer has begun), so no later event is missed.
  return { events, ready, close() { controller.abort(); return done; } };
}

