// The gallery's settle (tests/e2e/lib/gallery.mjs), which every screen waits on before its
// picture is taken, in Debian's Chromium on a small page of a loopback server: it waits for a
// reply until its body has been read, not only until its headers came; it comes to rest after
// a worker was ended while its script was still loading; and a page that never comes to rest
// fails within the settle's own bound, naming what it still had under way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { fixture, pageSkip as skip } from './lib/fixture.mjs';
import { QUIET_SCRIPT, settle, watchLoads } from './lib/gallery.mjs';

// A server whose answers to /held/<name> wait until the test lets them go: `headers` sends the
// headers and the body's first part at once and the rest on release (not sniffed, so Chromium
// hands the headers on without waiting for more), anything else sends nothing until then.
async function heldServer(t) {
  const held = new Map();
  const arrived = new Map();
  const arrival = (name) => { if (!arrived.has(name)) { let r; arrived.set(name, { promise: new Promise((ok) => { r = ok; }), resolve: r }); } return arrived.get(name); };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/page.html') { res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }); res.end('<!doctype html><meta charset="utf-8"><title>静</title><p>静</p>'); return; }
    const m = /^\/held\/([a-z-]+)(\.js)?$/.exec(url.pathname);
    if (!m) { res.writeHead(404); res.end(); return; }
    const type = m[2] ? 'text/javascript' : 'text/plain; charset=utf-8';
    const head = { 'Content-Type': type, 'X-Content-Type-Options': 'nosniff' };
    if (url.searchParams.has('headers')) { res.writeHead(200, head); res.write('回'); }
    held.set(m[1], () => { if (!res.headersSent) res.writeHead(200, head); res.end(m[2] ? 'self.onmessage = () => self.postMessage(1);' : '复'); });
    arrival(m[1]).resolve();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => { for (const release of held.values()) release(); server.closeAllConnections(); return new Promise((r) => server.close(r)); });
  return {
    base: `http://127.0.0.1:${server.address().port}/`,
    arrived: (name) => arrival(name).promise,
    release: (name) => held.get(name)(),
  };
}

async function quietPage(k4, srv) {
  const context = await k4.browser.newContext();
  await context.addInitScript({ content: QUIET_SCRIPT });
  const page = watchLoads(await context.newPage());
  await page.goto(srv.base + 'page.html');
  return page;
}

const frames = (n) => new Promise((resolve) => { const step = (k) => (k ? requestAnimationFrame(() => step(k - 1)) : resolve()); step(n); });

test('a reply is under way until its body has been read: the page is not at rest between its headers and its body', { skip }, async (t) => {
  const k4 = await fixture(t, { browser: true });
  const srv = await heldServer(t);
  const page = await quietPage(k4, srv);
  // Awaited in the page: a wait of Playwright's polls the page with timers of its own.
  await page.evaluate(() => {
    window.order = [];
    window.headers = fetch('/held/reply?headers').then((res) => { order.push('headers'); window.body = res.text().then(() => order.push('body')); });
    window.calm = __k4Quiet.settled().then(() => order.push('settled'));
  });
  await page.evaluate(() => headers);
  // Ten frames with only the body still to come: four calm ones were enough to call it settled.
  await page.evaluate(`(${frames})(10)`);
  srv.release('reply');
  await page.evaluate(() => calm);
  assert.deepEqual(await page.evaluate(() => order), ['headers', 'body', 'settled'], '回复的正文还没到，界面就算静下来了');
});

test('a worker ended while its script was still loading leaves nothing to wait for', { skip }, async (t) => {
  const k4 = await fixture(t, { browser: true });
  const srv = await heldServer(t);
  const page = await quietPage(k4, srv);
  await page.evaluate(() => { window.w = new Worker('/held/count-worker.js'); w.postMessage({}); });
  await srv.arrived('count-worker');
  assert.equal((await page.evaluate(() => __k4Quiet.pending())).working, true, '交给 worker 的活没算在内');
  await page.evaluate(() => w.terminate());
  // Chromium reports no end for the script of the worker it ended; the settle comes to rest all
  // the same (before, it waited for that load for ever).
  await settle(page);
  // The worker's script still counts where the page itself waits for it.
  await page.evaluate(() => { window.w2 = new Worker('/held/kept-worker.js'); window.answered = false; w2.onmessage = () => { answered = true; }; w2.postMessage({}); });
  await srv.arrived('kept-worker');
  const done = settle(page).then(() => page.evaluate(() => answered));
  srv.release('kept-worker');
  assert.equal(await done, true, '还在等 worker 回话，界面就算静下来了');
});

test('a page that never comes to rest fails within the settle\'s bound, naming what it still had under way', { skip }, async (t) => {
  const k4 = await fixture(t, { browser: true });
  const srv = await heldServer(t);
  const page = await quietPage(k4, srv);
  await page.evaluate(() => {
    (function again() { setTimeout(function pollAgain() { again(); }, 100); })();
    fetch('/held/never');
  });
  await srv.arrived('never');
  await assert.rejects(settle(page, 3000), (e) => {
    assert.match(e.message, /^界面一直没静下来（3 秒）/);
    const left = JSON.parse(e.message.slice(e.message.indexOf('{')).split('\n')[0]);
    assert.equal(left.fetches, 1, e.message);
    assert.ok(left.timers.some((x) => x.ms === 100 && /pollAgain|again/.test(x.from)), e.message);
    assert.ok(left.loads.some((u) => u.endsWith('/held/never')), e.message);
    return true;
  });
});
