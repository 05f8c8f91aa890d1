// k4-page-host: the real back end behind loopback HTTP, driven from Debian's Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { openPage, subscribeEvents } from './lib/page-host.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';
import { until } from './lib/link-bridge.mjs';

let host;
let browser;
const k4 = fileFixture({}, async () => {
  host = await k4.startHost();
  browser = await k4.launchBrowser();
});

test('a request without the right token answers 403 and runs nothing', async () => {
  const before = host.lines.length;
  const res = await fetch(`${host.base}ipc/debug_log`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-K4-Token': 'wrong' },
    body: JSON.stringify({ message: 'must not print' }),
  });
  assert.equal(res.status, 403);
  assert.equal((await fetch(`${host.base}ui.html`)).status, 403);
  await new Promise((r) => setTimeout(r, 100));
  assert.ok(!host.lines.slice(before).some((l) => l.includes('must not print')));
});

test('commands resolve, reject with their JSON value and keep the caller mapping', async () => {
  const info = await host.invoke('platform_info');
  assert.deepEqual(info, { ok: true, status: 200, kind: 'json', value: { os: 'linux', arch: 'x86_64' } });
  const unknown = await host.invoke('no_such_command');
  assert.equal(unknown.status, 400);
  assert.equal(typeof unknown.value, 'string');
  const bad = await host.invoke('debug_log', { message: 5 });
  assert.equal(bad.ok, false);
  assert.match(bad.value, /message/);
  // The guard sees the label the page would have: "setup" may only call setup_child.
  const setup = await host.invoke('platform_info', {}, { label: 'setup', page: '/setup-window.html' });
  assert.deepEqual([setup.status, setup.value], [400, 'SETUP_CALLER_DENIED']);
});

test('pages are served with the policy header and their script hashes', async () => {
  const a = await fetch(`${host.base}ui.html?token=${host.token}`);
  assert.equal(a.status, 200);
  assert.match(a.headers.get('content-type'), /^text\/html/);
  const csp = a.headers.get('content-security-policy');
  assert.match(csp, /script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' 'sha256-/);
  assert.match(csp, /connect-src 'self' data: blob: ipc: http:\/\/ipc\.localhost/);
  assert.equal((await fetch(`${host.base}no/such.file?token=${host.token}`)).status, 404);
});

// A page's own files are kept by the browser and asked for again with their tag, so a reload
// reads them from the context's cache; what is served is always what the host has now (the
// agent's copy of a file replaces it while the host runs). Pages are never kept: each answer
// has fresh nonces and is a load of that page.
test('a page\'s files are asked again by their tag and come whole once changed; pages are never kept', async () => {
  const get = (key, headers = {}) => fetch(`${host.base}${key}?token=${host.token}`, { headers });
  const page = await get('ui.html');
  assert.deepEqual([page.status, page.headers.get('cache-control'), page.headers.get('etag')], [200, 'no-store', null]);
  const key = 'frame/error-report.js';
  const first = await get(key);
  const body = Buffer.from(await first.arrayBuffer());
  const tag = first.headers.get('etag');
  assert.equal(first.headers.get('cache-control'), 'no-cache', 'kept only to be asked again');
  assert.ok(tag, 'a script is served with a tag');
  assert.equal((await get(key)).headers.get('etag'), tag, 'the same bytes keep their tag');
  const asking = [
    [tag, 304], [`W/${tag}`, 304], [`"other", ${tag}`, 304], ['*', 304], ['"other"', 200], [tag.slice(0, -2) + '"', 200],
  ];
  for (const [asked, status] of asking) {
    const r = await get(key, { 'If-None-Match': asked });
    const got = Buffer.from(await r.arrayBuffer());
    assert.deepEqual([r.status, r.headers.get('etag'), r.headers.get('content-length')], [status, tag, status === 304 ? null : String(body.length)], `asked with ${asked}`);
    assert.deepEqual(got, status === 304 ? Buffer.alloc(0) : body, `asked with ${asked}`);
  }

  // The agent's copy of the script, changed while the host runs: asked with the old tag, the
  // new bytes come whole under a new tag; put back, the old tag holds again.
  const copy = path.join(host.home, 'config', 'com.lumivander.qinglan.k4', 'agent-workspace', 'ui-pure', key);
  const changed = Buffer.concat([body, Buffer.from('\nwindow.__k4Changed = 1;\n')]);
  writeFileSync(copy, changed);
  try {
    const r = await get(key, { 'If-None-Match': tag });
    assert.equal(r.status, 200, 'a changed copy was answered as unchanged');
    assert.deepEqual(Buffer.from(await r.arrayBuffer()), changed);
    assert.notEqual(r.headers.get('etag'), tag);
  } finally {
    writeFileSync(copy, body);
  }
  assert.equal((await get(key, { 'If-None-Match': tag })).status, 304);

  // In Chromium: a reload in the same context asks again and reads the bodies from its cache.
  // Bytes that came over the wire for each of the page's scripts, in the first load and in a
  // reload (the browser lists only a page's first 250 requests unless told otherwise).
  const main = await openPage(browser, host, '/ui.html', { init: 'performance.setResourceTimingBufferSize(5000);' });
  const loadedScripts = async () => {
    await main.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
    return new Map(await main.evaluate(() => performance.getEntriesByType('resource')
      .filter((e) => e.initiatorType === 'script' && new URL(e.name).origin === location.origin)
      .map((e) => [new URL(e.name).pathname, e.transferSize])));
  };
  const loaded = await loadedScripts();
  await main.reload();
  const reloaded = await loadedScripts();
  const big = [...loaded].filter(([, bytes]) => bytes > 8192);
  assert.ok(big.length > 20, `${big.length} large scripts in the first load`);
  assert.deepEqual(big.filter(([name]) => !(reloaded.get(name) < 1024)).map(([name]) => [name, reloaded.get(name)]), [], 'scripts sent whole again on a reload');
  await main.context().close();
});

test('the main page boots in Chromium and its command round trip reaches the back end', async () => {
  const before = host.lines.length;
  const page = await openPage(browser, host, '/ui.html');
  // The page reports its boot through debug_log, which the back end prints as "[ui] …".
  await until('the page\'s boot report in the back end\'s output', () => host.lines.slice(before).some((l) => l.startsWith('[ui] ')), 10000);
  // The policy holds in the browser too: an inline script without a listed hash is refused.
  const refused = await page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.__sneaked = true';
    document.body.appendChild(s);
    // The report is a task of its own, late on a loaded machine: it ends the wait when it comes.
    setTimeout(() => resolve(window.__sneaked ? 'ran' : 'silent'), 10000);
  }));
  assert.match(refused, /^script-src/);
  // Bytes travel intact both ways through the page API (a Blob turned into bytes first).
  const echoed = await page.evaluate(async () => {
    const r = await window.__K4__.invoke('platform_info', new Blob([new Uint8Array([1, 2, 3])]));
    return r;
  });
  assert.deepEqual(echoed, { os: 'linux', arch: 'x86_64' });
  await page.context().close();
});

// An event sent by the main window, as its page's emitTo would send it: only the main page may
// name any event (a child window sends only the ones its page sends the main page).
async function emitFromMain(target, event, payload) {
  const res = await fetch(`${host.base}ipc/__k4/event/emit_to`, {
    method: 'POST',
    headers: { 'X-K4-Token': host.token, 'X-K4-Label': 'main', 'Content-Type': 'application/json' },
    body: JSON.stringify({ target, event, payload }),
  });
  assert.equal(res.status, 200, await res.text());
}

test('events reach only the addressed window, in order, also before the page listens', async () => {
  const mainEvents = subscribeEvents(host, 'main');
  const viewer = await openPage(browser, host, '/ui.html', { label: 'viewer' });
  // Both streams are open before anything is sent, so no event below can pass one by: main's
  // says so itself; the viewer page's opens after its load, and a probe of its own name, sent
  // until one comes in, says it is (events wait in the page per name, so this leaves the
  // late one below to be held for its own listener).
  await mainEvents.ready;
  await viewer.evaluate(() => window.__K4__.listen('test:probe', () => { window.__probed = true; }));
  const probeEnd = Date.now() + patience();
  while (!(await viewer.evaluate(() => window.__probed === true)) && Date.now() < probeEnd) {
    await emitFromMain('viewer', 'test:probe', {});
    await new Promise((r) => setTimeout(r, 50));
  }
  // An emit goes through the back end to its target only.
  for (let i = 0; i < 50; i++) await emitFromMain('main', 'test:n', { i });
  await emitFromMain('viewer', 'test:late', { hello: 1 });
  const late = await viewer.evaluate(() => new Promise((resolve) => {
    window.__K4__.listen('test:late', (ev) => resolve(ev.payload));
  }));
  assert.deepEqual(late, { hello: 1 });
  // Main's fifty come in on its own stream, late on a loaded machine: wait for them (or 15 s),
  // then a span in which an event to the viewer would have reached main as well.
  const end = Date.now() + patience();
  while (mainEvents.events.filter((e) => e.event === 'test:n').length < 50 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
  await new Promise((r) => setTimeout(r, 200));
  const got = mainEvents.events.filter((e) => e.event === 'test:n').map((e) => e.payload.i);
  assert.deepEqual(got, Array.from({ length: 50 }, (_, i) => i));
  assert.ok(!mainEvents.events.some((e) => e.event === 'test:late'), 'an event to viewer reached main');
  await mainEvents.close();
  await viewer.context().close();
});

// An event past 1 MiB reaches a page's stream as a handle the page reads over the channel; it
// arrives whole and between the small events around it, every escape and character as sent, and
// a stream that reads events itself still gets the whole text. The host keeps it for the streams
// it went to only: read once, it is gone, and another window never reads it.
test('a large event arrives whole and in order between small ones, read once by its window', async () => {
  const named = subscribeEvents(host, 'viewer');
  await named.ready;
  const viewer = await openPage(browser, host, '/ui.html', { label: 'viewer' });
  await viewer.evaluate(() => new Promise((resolve) => {
    window.__mix = [];
    window.__K4__.listen('test:mix', (ev) => window.__mix.push(ev.payload)).then(resolve);
  }));
  const unit = '" \\ / \b \f \n \r \t \u0001 \u2028 😀中é plain text ';
  const data = unit.repeat(Math.ceil(3_000_000 / unit.length));
  await emitFromMain('viewer', 'test:mix', { n: 0 });
  // Each emit is a request of its own: the next is sent once the host has the one before, or
  // a small one could overtake the large one's upload. The page still reads the handle while
  // the small event after it is already in.
  await emitFromMain('viewer', 'test:mix', { n: 1, data });
  await emitFromMain('viewer', 'test:mix', { n: 2 });
  await viewer.waitForFunction(() => window.__mix.length >= 3, null, { timeout: patience() });
  const seen = await viewer.evaluate((d) => window.__mix.map((p) => [p.n, p.data === undefined ? null : p.data === d]), data);
  assert.deepEqual(seen, [[0, null], [1, true], [2, null]], 'the page saw other events, or another order');
  // That stream gets the text itself (3 MB over its own answer), so it may still be reading
  // when the page is done: the small event sent after the large one says it is through.
  const mixes = () => named.events.filter((e) => e.event === 'test:mix');
  const streamEnd = Date.now() + patience();
  while (!mixes().some((e) => e.payload.n === 2) && Date.now() < streamEnd) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(mixes().map((e) => e.payload.n), [0, 1, 2], 'the stream reading events itself saw other events, or another order');
  assert.ok(mixes()[1].payload.data === data, 'a stream reading events itself lost the large one');
  for (const label of ['viewer', 'main']) {
    const again = await fetch(`${host.base}ipc/__k4/event/take/1`, { method: 'POST', headers: { 'X-K4-Token': host.token, 'X-K4-Label': label }, body: '{}' });
    assert.equal(again.status, 404, `the large event could be read again as ${label}`);
  }
  await named.close();
  await viewer.context().close();
});

// The host maps each page to the window it has in the program, so the child windows' caller
// rules hold here too: a Photoshop result forged into the main window by another window's page
// is refused with that window's code and never reaches the main page.
test('a child window cannot send the main window a Photoshop result', async () => {
  const mainEvents = subscribeEvents(host, 'main');
  await mainEvents.ready;
  const cases = [
    ['tutorial', '/setup/tutorial.html', 'TUTORIAL_CALLER_DENIED'],
    ['setup', '/setup/setup-window.html', 'SETUP_CALLER_DENIED'],
    ['viewer', '/viewer-window.html', 'EVENT_CALLER_DENIED'],
    ['l4', '/frame/l4-window.html', 'EVENT_CALLER_DENIED'],
  ];
  for (const [label, page, code] of cases) {
    const res = await fetch(`${host.base}ipc/__k4/event/emit_to`, {
      method: 'POST',
      headers: { 'X-K4-Token': host.token, 'X-K4-Label': label, 'X-K4-Page': page, 'Content-Type': 'application/json' },
      body: JSON.stringify({ target: 'main', event: 'link:result', payload: { requestId: `forged-by-${label}`, success: true } }),
    });
    assert.equal(res.status, 400, `${label} sent an event to main`);
    assert.equal(JSON.parse(await res.text()), code);
  }
  // The main window's own emit still arrives, so the stream would have shown a forged one.
  await emitFromMain('main', 'test:after', {});
  const end = Date.now() + patience();
  while (!mainEvents.events.some((e) => e.event === 'test:after') && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
  assert.ok(mainEvents.events.some((e) => e.event === 'test:after'));
  assert.ok(!mainEvents.events.some((e) => e.event === 'link:result'), 'the main page received a forged Photoshop result');
  await mainEvents.close();
});
