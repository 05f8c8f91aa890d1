// The capture-glass module on the real main page in Chromium against k4-page-host, whose
// window shell and screen are the recording fakes: the stored switch, the exclusion it asks
// for by mode, no grab without visible surfaces, an immediate grab for a card dragged past the
// grabbed margin, the panel's texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir, mainPageContext } from './lib/page-host.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
let host, browser, home, page, context;
const sent = [];
const k4 = fileFixture({ skip }, async () => {
  home = k4.tempHome('k4-glass-');
  host = await k4.startHost({ exe, env: home.env });
  browser = await k4.launchBrowser();
  context = await mainPageContext(browser, host, { viewport: { width: 1200, height: 900 } });
  page = await context.newPage();
  page.on('request', (r) => {
    const m = new URL(r.url()).pathname.match(/^\/ipc\/(capture_glass_[a-z_]+)$/);
    if (m) sent.push({ command: m[1], body: r.postData() ? JSON.parse(r.postData()) : null });
  });
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => window.K4CaptureGlass && window.uiwin && uiwin.captureGlass, null, { timeout: patience() });
  // A stored switch that is on must not survive a start.
  await page.evaluate(() => localStorage.setItem(LUMIVANDER_STORAGE.localKey('capture-glass.v1'), JSON.stringify({ on: true, mode: 'screen', blur: 20 })));
  await page.reload();
  await page.waitForFunction(() => window.K4CaptureGlass && window.uiwin && uiwin.captureGlass, null, { timeout: patience() });
});

const calls = (command) => sent.filter((s) => s.command === command);
const params = () => page.evaluate(() => K4CaptureGlass.inspect().params);
// Resolves once the back end has answered one more statistics call: everything the page sent
// before it has been sent.
const roundTrip = () => page.evaluate(() => uiwin.captureGlass.stats());

test('the switch starts off whatever was stored; the mode decides whether main stays out of captures', { skip }, async () => {
  const p = await params();
  assert.equal(p.on, false);
  assert.equal(p.blur, 20, 'the stored parameters were not read');
  await page.evaluate(() => K4CaptureGlass.set({ on: true, mode: 'screen' }));
  await page.waitForFunction(() => document.documentElement.classList.contains('k4-capglass'));
  await roundTrip();
  assert.deepEqual(calls('capture_glass_set_hidden').at(-1).body, { on: true });
  await page.evaluate(() => K4CaptureGlass.set({ mode: 'snap' }));
  await roundTrip();
  assert.deepEqual(calls('capture_glass_set_hidden').at(-1).body, { on: false });
  await page.evaluate(() => K4CaptureGlass.set({ mode: 'screen' }));
  await roundTrip();
  assert.deepEqual(calls('capture_glass_set_hidden').at(-1).body, { on: true });
  await page.evaluate(() => K4CaptureGlass.set({ on: false }));
  await roundTrip();
  assert.deepEqual(calls('capture_glass_set_hidden').at(-1).body, { on: false });
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('k4-capglass')), false);
  // Stored without the switch.
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem(LUMIVANDER_STORAGE.localKey('capture-glass.v1'))));
  assert.equal('on' in stored, false);
  assert.equal(stored.mode, 'screen');
});

test('hidden surfaces: no grab; a card past the margin: a grab at once, even between snaps', { skip }, async () => {
  await page.addStyleTag({ content: `${await page.evaluate(() => K4CaptureGlass.surfaces)} { visibility: hidden !important; }` });
  const before = calls('capture_glass_grab').length;
  // Snaps 5 s apart: a grab within this test comes from the margin rule or the loop's first round.
  await page.evaluate(() => K4CaptureGlass.set({ interval: 50, on: true, mode: 'snap' }));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 400)));
  await roundTrip();
  assert.equal(calls('capture_glass_grab').length, before, 'a grab without any visible surface');
  assert.equal(await page.evaluate(() => K4CaptureGlass.inspect().region()), null);

  // One visible card; the loop's next round is 5 s away, so the panel's "立即抓一张" grabs it.
  await page.evaluate(() => {
    const card = document.createElement('div');
    card.className = 'free-block k4-glass-probe-card';
    card.style.cssText = 'position:fixed;left:100px;top:100px;width:200px;height:120px;visibility:visible !important;border-radius:12px';
    document.body.appendChild(card);
  });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 350)));
  const grabbed = page.waitForResponse((r) => r.url().endsWith('/ipc/capture_glass_grab'));
  await page.evaluate(() => {
    const host = document.createElement('div');
    document.body.appendChild(host);
    window.__glassUnmount = K4CaptureGlass.mount(host);
    host.querySelector('[data-cg-action="grab"]').click();
  });
  await grabbed;
  await page.waitForFunction(() => K4CaptureGlass.inspect().img !== null);
  const img = await page.evaluate(() => K4CaptureGlass.inspect().img);
  assert.deepEqual(img.region, [0, 0, 460, 380]);
  const body = calls('capture_glass_grab').at(-1).body;
  assert.equal(body.mode, 'snap');
  assert.deepEqual(body.view, [1200, 900]);

  // Dragged 300 px to the right: past the 160 px margin, so the next frame grabs again.
  const n = calls('capture_glass_grab').length;
  const again = page.waitForRequest((r) => r.url().endsWith('/ipc/capture_glass_grab'));
  await page.evaluate(() => { document.querySelector('.k4-glass-probe-card').style.left = '400px'; });
  await again;
  assert.equal(calls('capture_glass_grab').length, n + 1);
  await page.evaluate(() => K4CaptureGlass.set({ on: false, interval: 15 }));
});

test('the panel: "没开。" while off, and the scan names what has a blur but no glass', { skip }, async () => {
  await page.evaluate(() => {
    const odd = document.createElement('div');
    odd.className = 'frosted-thing';
    odd.style.cssText = 'position:fixed;left:0;top:0;width:40px;height:40px;backdrop-filter:blur(4px)';
    document.body.appendChild(odd);
  });
  // The panel refreshes its figures every second, each after the native side answered (slow
  // on a loaded machine): the first refresh that ends after the switch-off is the one to read.
  const stats = await page.evaluate(async () => {
    const before = K4CaptureGlass.stats();
    const end = Date.now() + 20000;
    while (K4CaptureGlass.stats() === before && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    return K4CaptureGlass.stats();
  });
  assert.match(stats.text, /^没开。/m);
  assert.match(stats.text, /CPU 本软件 .*% · Photoshop .*% · 内存 \d+MB/);
  const found = await page.evaluate(() => K4CaptureGlass.scan());
  assert.ok(found.includes('div.frosted-thing'), JSON.stringify(found));
  assert.match(await page.evaluate(() => document.querySelector('.capglass-scan').textContent), /^带虚化但没铺毛玻璃的：/);
  await page.evaluate(() => window.__glassUnmount());
});
