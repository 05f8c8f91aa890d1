// The interaction kit on the real main page served by k4-page-host (the real back end, the
// packed assets, the command channel): synthetic wheel and pointer sequences in Chromium for
// card switching, the switch freeze, the push that opens the zones and the leave rule, and the
// click-through requests that meet a back end without the window-shell commands yet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { openPage, pageApiScript, buildDir } from './lib/page-host.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
let host, browser;
const k4 = fileFixture({ skip }, async () => { host = await k4.startHost({ exe }); browser = await k4.launchBrowser(); });

// The host answers only requests that carry its token; the page's own asset requests (relative
// script and style addresses) get it added here, as the program's asset scheme needs none.
async function mainPage() {
  const context = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  const page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => typeof window.__uiHitTest === 'function', null, { timeout: patience() });
  return page;
}
// Centre and edges of the current card as the browser laid it out.
const currentBox = (page) => page.evaluate(() => { const r = cards[cur].getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, w: r.width, h: r.height }; });
// A point of the current card over none of its own wheel controls (the batch chip turns the
// count, a field or slider takes the wheel itself): there the wheel is the card router's.
const plainPoint = (page) => page.evaluate(() => {
  const card = cards[cur], r = card.getBoundingClientRect();
  for (let fy = 0.5; fy < 0.95; fy += 0.05) {
    for (let fx = 0.5; fx < 0.95; fx += 0.05) {
      const x = r.left + r.width * fx, y = r.top + r.height * fy;
      const hit = document.elementFromPoint(x, y);
      if (hit && card.contains(hit) && !hit.closest('[data-batch-chip], input, select, textarea, button')) return { x, y };
    }
  }
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
});

test('the kit loads on the real page without page errors and survives the missing window-shell commands', { skip }, async () => {
  const page = await mainPage();
  await page.mouse.move(5, 5);
  await page.mouse.move(1300, 1050);
  await page.waitForTimeout(400);
  const errors = page.k4Console.filter((l) => l.startsWith('pageerror'));
  assert.deepEqual(errors, []);
  const r = await page.evaluate(() => ({ shape: window.__uiHitShape(), n: cards.length, zoom: window.__k4Zoom, overEmpty: window.__uiHitTest(1300, 1050) }));
  assert.equal(r.n, 12);
  assert.ok(r.shape.all === true || Array.isArray(r.shape.rects));
  assert.equal(typeof r.zoom, 'number');
  await page.close();
});

test('the page is drawn once it is final: hidden while its scripts run, then shown with the dock, without the bar that is never shown, and with no card still gliding', { skip }, async () => {
  const context = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  // What the page looks like when the stack first enters the document, and when it is shown.
  await context.addInitScript(() => {
    const seen = window.__k4FirstScreen = {};
    new MutationObserver((_, obs) => {
      const stack = document.getElementById('stack');
      if (!stack || seen.whileParsing) return;
      seen.whileParsing = getComputedStyle(document.body).visibility;
      obs.disconnect();
    }).observe(document, { childList: true, subtree: true });
    new MutationObserver((_, obs) => {
      if (!document.documentElement || document.documentElement.dataset.k4Layout !== 'ready') return;
      obs.disconnect();
      const nav = document.getElementById('k4PrimaryNav');
      const dock = document.getElementById('k4AgentDock');
      seen.atReady = { visibility: getComputedStyle(document.body).visibility, navShown: !!nav && nav.getBoundingClientRect().height > 0, dock: !!dock && !dock.hidden && dock.getBoundingClientRect().height > 0 };
      // Anything set before the page was shown is in place by the next frame.
      requestAnimationFrame(() => requestAnimationFrame(() => {
        seen.gliding = document.getAnimations().filter((a) => a.effect && a.effect.target && a.effect.target.closest && a.effect.target.closest('#stack') && typeof a.transitionProperty === 'string').map((a) => a.effect.target.dataset.card + ':' + a.transitionProperty);
      }));
    }).observe(document, { attributes: true, subtree: true, attributeFilter: ['data-k4-layout'] });
  });
  const page = await context.newPage();
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => window.__k4FirstScreen && Array.isArray(window.__k4FirstScreen.gliding), null, { timeout: patience() });
  const seen = await page.evaluate(() => window.__k4FirstScreen);
  assert.deepEqual(seen, { whileParsing: 'hidden', atReady: { visibility: 'visible', navShown: false, dock: true }, gliding: [] });
  await context.close();
});

// Modules hide their parts with `hidden` and draw them with a display of their class (a row is
// flex, a chip inline-flex). Whatever sheet gives a class its display, later in the page or more
// precise than the page's own rule for [hidden], a part of that class a script hid stays hidden.
// Every class a sheet of the page gives a display, tried on a hidden element of that class: what
// of them is drawn all the same.
const hiddenShown = () => {
  const selectors = new Set();
  const walk = (rules) => {
    for (const r of rules) {
      if (r.cssRules && !(r instanceof CSSMediaRule)) walk(r.cssRules);
      if (!r.selectorText || !r.style.display || r.style.display === 'none') continue;
      // Only what one element can match by its tag and classes alone.
      for (const sel of r.selectorText.split(',').map((x) => x.trim())) if (/^[a-z]*(\.[\w-]+)+$/i.test(sel)) selectors.add(sel);
    }
  };
  for (const sheet of document.styleSheets) { try { walk(sheet.cssRules); } catch (_) { /* another origin's sheet */ } }
  const box = document.createElement('div');
  document.body.appendChild(box);
  const shown = [];
  for (const sel of selectors) {
    const [tag, ...classes] = sel.split('.');
    const el = document.createElement(tag || 'div');
    el.className = classes.join(' ');
    el.hidden = true;
    box.appendChild(el);
    if (getComputedStyle(el).display !== 'none') shown.push(sel);
  }
  box.remove();
  return { tried: selectors.size, shown };
};
test('a part a script hid is not drawn, whichever of the page\'s sheets gives its class a display', { skip }, async () => {
  const page = await mainPage();
  await page.waitForFunction(() => !K4LateScripts.restPending(), null, { timeout: patience() });
  const got = await page.evaluate(hiddenShown);
  assert.ok(got.tried > 100, 'the page\'s sheets give classes their display: ' + got.tried);
  assert.deepEqual(got.shown, [], '藏起来的部件还画着，这些类的显示方式压过了页面对 [hidden] 的规则');
  await page.close();
});

// The program's other windows have no sheet of the main page: each page's own sheet carries the
// rule. Before, a part the viewer, the silhouette editor, the blocking-error window, the set-up
// window or the poster board hid was drawn all the same once a sheet there gave its class a
// display (the viewer's bar, the editor's top and bottom bars, the blocking card, the set-up
// window's rows, the board's rows). The snip window's one such class had a rule of its own; its
// page now has the same base rule for any other.
test('on the other windows\' pages too, a part a script hid is not drawn whatever display a sheet gives its class', { skip }, async () => {
  const seen = {};
  for (const [name, pagePath, label] of [
    ['看大图窗口', '/viewer-window.html', 'viewer'],
    ['剪影编辑窗口', '/silhouette-editor.html', 'silhouette-editor'],
    ['阻断报错窗口', '/frame/l4-window.html', 'l4'],
    ['设置向导窗口', '/setup/setup-window.html', 'setup'],
    ['截图窗口', '/capture/snip-window.html', 'snip'],
    ['海报拼版窗口', '/poster-board/index.html', 'poster-board'],
  ]) {
    const page = await openPage(browser, host, pagePath, { label });
    const got = await page.evaluate(hiddenShown);
    await page.context().close();
    assert.ok(got.tried > 0, name + ' 的样式表没有给哪个类显示方式，这里试不出什么');
    seen[name] = got.shown;
  }
  assert.deepEqual(seen, { 看大图窗口: [], 剪影编辑窗口: [], 阻断报错窗口: [], 设置向导窗口: [], 截图窗口: [], 海报拼版窗口: [] }, '藏起来的部件还画着');
});

// Asking for an element's geometry makes the engine lay the page out there and then. Until every
// card's markup is in, the page's body is not drawn (css/tokens.css) and costs nothing to lay out;
// asked after that and before the parse ends, it is the whole first layout of a half-built page,
// done again for the first frame once the rest of the page is in. No script asks then.
test('nothing asks the page for its geometry between its body being drawn and the end of the parse: it is laid out once, for its first frame', { skip }, async () => {
  const context = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  await context.addInitScript(() => {
    const asked = window.__k4AskedWhileParsing = [];
    // Asked in an animation frame, the layout is that frame's own.
    let inFrame = 0;
    const raf = window.requestAnimationFrame;
    window.requestAnimationFrame = (cb) => raf.call(window, (t) => { inFrame++; try { cb(t); } finally { inFrame--; } });
    const note = (what) => {
      if (inFrame || document.readyState !== 'loading' || document.documentElement.classList.contains('k4-parsing')) return;
      const caller = (new Error().stack || '').split('\n').slice(2, 5).map((l) => l.trim()).join(' ← ');
      asked.push(what + ' from ' + caller);
    };
    const getters = {
      HTMLElement: ['offsetWidth', 'offsetHeight', 'offsetTop', 'offsetLeft', 'offsetParent'],
      Element: ['clientWidth', 'clientHeight', 'clientTop', 'clientLeft', 'scrollWidth', 'scrollHeight', 'scrollTop', 'scrollLeft'],
    };
    for (const [type, names] of Object.entries(getters)) {
      for (const name of names) {
        const d = Object.getOwnPropertyDescriptor(window[type].prototype, name);
        Object.defineProperty(window[type].prototype, name, { ...d, get() { note(name); return d.get.call(this); } });
      }
    }
    for (const name of ['getBoundingClientRect', 'getClientRects']) {
      const fn = Element.prototype[name];
      Element.prototype[name] = function (...args) { note(name); return fn.apply(this, args); };
    }
  });
  const page = await context.newPage();
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  assert.deepEqual(await page.evaluate(() => window.__k4AskedWhileParsing), []);
  await context.close();
});

// The shell serves the page's scripts joined in runs of several files; an error in a joined
// script is still reported with the file and line it was written in.
test('the page loads its scripts and sheets in runs, every sheet it names in its order, and an error in a joined script names its own file and line', { skip }, async () => {
  const page = await mainPage();
  const scripts = await page.evaluate(() => [...document.scripts].map((s) => s.getAttribute('src') || '').filter(Boolean));
  const runs = scripts.filter((s) => s.startsWith('/__k4-run/'));
  assert.ok(runs.length > 0 && scripts.length < 100, scripts.join(' '));
  // The sheets: one request for all of them, which holds each sheet the page's source names,
  // in the source's order (the cascade's order).
  const named = [...readFileSync(new URL('../../ui-pure/ui.html', import.meta.url), 'utf8').matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]);
  const sheets = await page.evaluate(async () => Promise.all([...document.querySelectorAll('link[rel="stylesheet"]')].map(async (l) => ({
    href: l.getAttribute('href'), text: await (await fetch(l.href)).text(), rules: l.sheet ? l.sheet.cssRules.length : -1 }))));
  assert.ok(named.length > 40, 'the page names its sheets');
  assert.deepEqual(sheets.map((x) => /^\/__k4-run\/[0-9.]+\.css$/.test(x.href)), [true], sheets.map((x) => x.href).join(' '));
  const at = named.map((n) => sheets[0].text.indexOf(`/* ${n} */\n`));
  assert.deepEqual(named.filter((n, i) => at[i] < 0), [], 'sheets missing from the run');
  assert.deepEqual(at, [...at].sort((a, b) => a - b), 'the run keeps the source order');
  assert.ok(sheets[0].rules > 1000, `the run's sheet was parsed whole (${sheets[0].rules} rules)`);
  assert.ok(!scripts.includes('cards/route-registry.js'), 'the route table was loaded on its own');
  const source = readFileSync(new URL('../../ui-pure/cards/route-registry.js', import.meta.url), 'utf8').split('\n');
  const line = source.findIndex((l) => l.includes("throw new Error('未知的 K4 路由：'")) + 1;
  assert.ok(line > 0);
  // Thrown from the route table's own code in a timer, with no handler of the caller's.
  const detail = await page.evaluate(() => new Promise((resolve) => {
    const notice = UI.notice;
    UI.notice = (n) => { UI.notice = notice; resolve(n.detail); return notice.call(UI, n); };
    setTimeout(() => K4RouteRegistry.resolve('没有这条路由'));
  }));
  assert.match(detail, /文件：route-registry\.js/);
  assert.match(detail, new RegExp('位置：第 ' + line + ' 行 '));
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror') && !l.includes('没有这条路由')), []);
  await page.close();
});

test('a wheel over the current card switches one card; over empty space nothing; a freeze holds the pile', { skip }, async () => {
  const page = await mainPage();
  const box = await currentBox(page);
  if (!(box.w > 0)) { await page.close(); return; }
  const before = await page.evaluate(() => cur);
  await page.mouse.move(1340, 1080);
  await page.mouse.wheel(0, 120);
  await page.waitForTimeout(50);
  assert.equal(await page.evaluate(() => cur), before, 'empty desktop area');
  const at = await plainPoint(page);
  await page.mouse.move(at.x, at.y);
  await page.mouse.wheel(0, 120);
  await page.waitForFunction((b) => cur !== b, before, { timeout: patience() }).catch(() => {});
  const afterOne = await page.evaluate(() => cur);
  assert.notEqual(afterOne, before);
  assert.equal(await page.evaluate(() => layoutVisibleIndices().indexOf(cur)), 1);
  await page.evaluate(() => { window.cardSwitchFrozenUntil = Date.now() + 5000; });
  await page.mouse.wheel(0, 120);
  await page.waitForTimeout(50);
  assert.equal(await page.evaluate(() => cur), afterOne, 'frozen');
  await page.close();
});

test('a slow push right past the card edge opens the zones of a normal card; a fling does not', { skip }, async () => {
  const page = await mainPage();
  await page.evaluate(() => { cur = CARD_PROJECTS; if (typeof setStack === 'function') setStack(); });
  // The card moves to the front of the pile: measure it once its motion has ended.
  await page.waitForFunction(() => cards[cur].getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity), null, { timeout: patience() }).catch(() => {});
  const box = await currentBox(page);
  if (!(box.w > 0)) { await page.close(); return; }
  const y = box.top + box.h / 2;
  // A fling: one event of 40 px.
  await page.mouse.move(box.right - 30, y);
  await page.mouse.move(box.right + 10, y);
  await page.waitForTimeout(30);
  assert.equal(await page.evaluate(() => zoneOpen), false);
  await page.waitForTimeout(260);
  await page.mouse.move(box.right - 20, y);
  for (let x = box.right - 16; x <= box.right + 20; x += 4) { await page.mouse.move(x, y); await page.waitForTimeout(12); }
  assert.equal(await page.evaluate(() => zoneOpen), true);
  await page.close();
});

test('a wheel notch over the batch chip or the card\'s batch slider steps the count by one and flips no card', { skip }, async () => {
  const page = await mainPage();
  // The point where the element itself is the topmost thing under the pointer, once it has
  // stopped moving: no animation or transition moves it or what holds it (a zone slides in).
  // Two looks 100 ms apart that found it in one place were not enough: a loaded machine may
  // draw no frame of the slide in between.
  const pointOver = (selector) => page.waitForFunction((sel) => {
    const n = document.querySelector(sel);
    if (!n) return null;
    for (let m = n; m && m.getAnimations; m = m.parentElement) {
      if (m.getAnimations().some((a) => a.playState === 'running' && a.effect && a.effect.getComputedTiming().endTime !== Infinity)) return null;
    }
    const r = n.getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    const top = r.width > 0 && r.height > 0 ? document.elementFromPoint(x, y) : null;
    return top && (top === n || n.contains(top)) ? { x, y } : null;
  }, selector, { timeout: patience(), polling: 100 }).then((h) => h.jsonValue());
  const state = () => page.evaluate(() => ({ batch: aiRuntime.batch, card: cur }));
  // A notch that did not step says what the page had under the pointer (seen once under load,
  // not reproduced).
  const notch = async (dy, want, at) => {
    await page.mouse.wheel(0, dy);
    await page.waitForFunction((n) => aiRuntime.batch === n, want, { timeout: patience() }).catch(async (e) => {
      const seen = await page.evaluate(({ x, y }) => {
        const top = document.elementFromPoint(x, y);
        let popup = null;
        try { popup = typeof kitPopupLockOn === 'function' && kitPopupLockOn(); } catch (_) { popup = 'threw'; }
        return { batch: aiRuntime.batch, card: cur, overlay: aiOverlayOpen(), popup, top: top ? top.outerHTML.slice(0, 160) : null };
      }, at);
      throw new Error(e.message + '; the page then: ' + JSON.stringify(seen));
    });
  };

  await page.evaluate(() => { cur = CARD_GENERATION; if (typeof setStack === 'function') setStack(); aiRuntime.batch = 3; aiRefreshInPlace(); });
  const slider = await pointOver('.gcf-face input[type=range][data-ai-field="batch"]');
  await page.mouse.move(slider.x, slider.y);
  const start = await state();
  await notch(-100, 4, slider);
  await notch(100, 3, slider);
  assert.deepEqual(await state(), start, 'the slider: up one, down one, the generation card stays');
  assert.equal(await page.evaluate(() => document.querySelector('.gcf-face input[data-ai-field="batch"]').value), '3');

  await page.evaluate(() => openPresetZone('list'));
  const chip = await pointOver('#presetZone .pz-head [data-batch-chip]');
  await page.mouse.move(chip.x, chip.y);
  const before = await state();
  await notch(-100, 4, chip);
  assert.equal(await page.evaluate(() => document.querySelector('#presetZone [data-batch-chip]').textContent), '4张', 'the chip shows the new count');
  await notch(100, 3, chip);
  assert.deepEqual(await state(), before, 'the chip: up one, down one, the preset card stays');
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await page.close();
});

// The dock's quick commands are one row wider than the dock, with no scroll bar drawn.
test('the dock\'s quick commands: the wheel over them moves the row sideways, a chip reached by Tab comes in whole, and the side with more to see fades', { skip }, async () => {
  const page = await mainPage();
  const row = '#k4AgentDock .k4-dock-row2';
  await page.waitForSelector(row + ' .k4-dock-chip', { timeout: patience() });
  const room = await page.evaluate((sel) => { const r = document.querySelector(sel); return r.scrollWidth - r.clientWidth; }, row);
  assert.ok(room > 20, 'the default quick commands no longer run past the dock (' + room + ' px): this test needs a row that scrolls');
  // Which side fades, once the row stands where the test put it.
  const fades = (side, at) => page.waitForFunction(([sel, side, at]) => {
    const r = document.querySelector(sel);
    const left = at === 'end' ? r.scrollWidth - r.clientWidth : at;
    return Math.abs(r.scrollLeft - left) <= 1 && (r.dataset.more || '') === side;
  }, [row, side, at], { timeout: patience() }).catch(async (e) => {
    const seen = await page.evaluate((sel) => { const r = document.querySelector(sel); return { more: r.dataset.more, left: r.scrollLeft, room: r.scrollWidth - r.clientWidth }; }, row);
    throw new Error(`the row should stand at ${at} with its ${side || 'no'} side faded; the page then: ` + JSON.stringify(seen) + '\n' + e.message);
  });
  await fades('end', 0);
  const card = await page.evaluate(() => cur);
  const box = await page.locator(row).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, 10);
  await fades('both', 10);
  await page.mouse.wheel(0, 4000);
  await fades('start', 'end');
  await page.mouse.wheel(0, -4000);
  await fades('end', 0);
  assert.equal(await page.evaluate(() => cur), card, 'a wheel over the dock flipped the card stack');

  await page.locator(row + ' .k4-dock-chip').first().focus();
  const count = await page.locator(row + ' .k4-dock-chip').count();
  for (let i = 1; i < count; i++) await page.keyboard.press('Tab');
  const last = await page.evaluate((sel) => {
    // Its focus ring included: the row's end stops the ring, not the chip.
    const r = document.querySelector(sel), chip = document.activeElement;
    const cs = getComputedStyle(chip);
    const ring = parseFloat(cs.outlineOffset) + parseFloat(cs.outlineWidth);
    return { last: chip === [...r.querySelectorAll('.k4-dock-chip')].pop(), cut: Math.round(chip.getBoundingClientRect().right + ring - r.getBoundingClientRect().right) };
  }, row);
  assert.deepEqual(last, { last: true, cut: 0 }, 'the last chip reached by Tab stayed cut by the dock\'s edge');
  await fades('start', 'end');
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await page.close();
});

// The tool libraries (the 3D library, the node canvas's graph library, the MP4 writer) are not
// part of the page's start: each arrives the first time it is asked for, once, and a load that
// failed is tried again on the next call.
test('the tool libraries load only when asked, once each, and a failed load is tried again', { skip }, async () => {
  const page = await mainPage();
  const names = { three: 'THREE', litegraph: 'LiteGraph', mp4muxer: 'Mp4Muxer' };
  const scripts = (file) => page.evaluate((f) => [...document.scripts].filter((s) => (s.getAttribute('src') || '').endsWith(f)).length, file);
  for (const [name, global] of Object.entries(names)) {
    assert.equal(await page.evaluate((g) => typeof window[g], global), 'undefined', global + ' was there at start');
    assert.equal(await page.evaluate((n) => K4LateScripts.loaded(n), name), false, name);
  }
  // A failed fetch rejects with the page's own code and leaves nothing behind.
  await page.route('**/vendor/mp4-muxer.js*', (r) => r.abort());
  const failed = await page.evaluate(() => K4LateScripts.load('mp4muxer').then(() => null, (e) => [e.code, typeof window.Mp4Muxer]));
  assert.deepEqual(failed, ['LATE_SCRIPT_FAILED', 'undefined']);
  assert.equal(await scripts('vendor/mp4-muxer.js'), 0);
  await page.unroute('**/vendor/mp4-muxer.js*');
  // Asked for twice at once: one script, one promise, the library defined.
  const r = await page.evaluate(async () => {
    const a = K4LateScripts.load('mp4muxer'), b = K4LateScripts.load('mp4muxer');
    const lib = await a;
    return { same: a === b, defined: lib === window.Mp4Muxer && typeof lib.Muxer === 'function', loaded: K4LateScripts.loaded('mp4muxer') };
  });
  assert.deepEqual(r, { same: true, defined: true, loaded: true });
  assert.equal(await scripts('vendor/mp4-muxer.js'), 1);
  assert.equal(await page.evaluate(() => K4LateScripts.load('mp4muxer').then((m) => m === window.Mp4Muxer)), true);
  assert.equal(await scripts('vendor/mp4-muxer.js'), 1);
  // Two asked for together run in the order asked, each defines its global.
  assert.deepEqual(await page.evaluate(async () => { await Promise.all([K4LateScripts.load('three'), K4LateScripts.load('litegraph')]); return [typeof THREE.WebGLRenderer, typeof LiteGraph.LGraph]; }), ['function', 'function']);
  assert.equal(await page.evaluate(() => K4LateScripts.load('nothing').then(() => null, (e) => e.code)), 'LATE_SCRIPT_FAILED');
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await page.close();
});

// The page's rest (the assistant's panel and tools, the workspaces, tools and cards a user
// opens) is not part of what the page parses before its first picture: it runs after the
// page's first frame, after every other script, its modules are wired by the main script, and
// the page reports itself loaded only then. A rest that does not arrive costs its own modules,
// never the boot.
const REST_MODULES = [
  'K4BatchCore', 'K4BatchStore', 'K4BatchQueue', 'K4Tutorial', 'K4EngineEnvironment', 'K4EngineModels',
  'K4UnifiedScheduler', '__K4_QWEN_ENGINE__', 'K4TaskRerun', 'K4ReturnLab',
  'K4Feedback', 'K4Community', 'K4CommunityPresence', 'K4CommunityCenter', 'K4CloudBackup', 'K4AccountBackupStore', 'K4NetworkDoctor', 'K4MJRuntime', 'K4Midjourney',
  'K4DLSS', 'K4DiffMask', 'K4SemanticSelectionCore', 'K4AssistantRuntime', 'K4AssistantPanel', 'K4AgentAppTools',
  'K4Teach', 'K4PsdVideo', 'K4CameraLight', 'K4CreativeTools', 'K4RegionWorkbench', 'K4CanvasWorkbench', 'K4SideScreen', 'K4ProjectSchedule', 'K4HistoryLibrary', 'K4EagleUI',
  'K4ProjectManagerCore', 'K4ManualContent', 'K4_PYFULL_DATA', 'PYFULL', 'K4CacheSettings',
  'K4CaptureGlass', 'K4PosterBoard', 'K4CreativeCore',
];
// holdRest: a promise the rest's run waits for; settled with { abort: true }, the run gets no answer.
async function restPage({ failRest = false, holdRest = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  // Registered before any page script: this frame callback runs ahead of the one the page's
  // loader asks for after the parse, in the same frame.
  await context.addInitScript({ content: `(() => {
    const seen = (names) => names.filter((n) => window[n] !== undefined);
    document.addEventListener('DOMContentLoaded', () => {
      window.__restAtParseEnd = seen(${JSON.stringify(REST_MODULES)});
      requestAnimationFrame(() => { window.__restAtFirstFrame = seen(${JSON.stringify(REST_MODULES)}); window.__bootAtFirstFrame = document.documentElement.dataset.k4Boot || ''; });
    });
  })();` });
  const page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  if (failRest || holdRest) {
    await page.route('**/__k4-run/*', async (route) => {
      const response = await route.fetch();
      if (!(await response.text()).includes('K4LateScripts.restRan()')) await route.fulfill({ response });
      else if (failRest) await route.abort();
      else if (((await holdRest) || {}).abort) await route.abort();
      else await route.fulfill({ response });
    });
  }
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  // A held rest holds the boot's report too: the main script's end is as far as the page gets.
  if (holdRest) await page.waitForFunction(() => document.readyState !== 'loading' && K4LateScripts.restPending(), null, { timeout: patience() });
  else await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  return { page, context };
}

// What the parsed page offers before its rest has run waits for the rest's modules: the batch
// queue's tool opens onto its own panel, not the strip's note that the module is missing, and the
// about section counts the tutorial's chapters once they are there.
test('asked for before the rest has run, the batch queue\'s tool and the tutorial\'s chapters are waited for', { skip }, async () => {
  const { page, context, ran } = await heldRestPage();
  const before = await page.evaluate(() => {
    window.__tool = Promise.resolve(K4ToolSilhouettes.open(window, { id: '__tool_batch-queue_default__', kind: 'batch-queue', toolLauncher: 'batch-queue' }));
    window.__about = document.createElement('div');
    settingsAboutMount(window.__about);
    return { pending: K4LateScripts.restPending(), queue: typeof window.K4BatchQueue, strip: !!document.querySelector('.k4tw'), label: [...window.__about.querySelectorAll('button')].map((b) => b.textContent).find((t) => t.startsWith('重新看教程')) };
  });
  assert.deepEqual(before, { pending: true, queue: 'undefined', strip: false, label: '重新看教程' });
  await ran();
  await page.evaluate(() => window.__tool);
  // The queue's own panel, painted from the queue's store: empty in a new profile.
  await page.waitForFunction(() => !!document.querySelector('#dcBody > .k4tw[data-tw-key="batch-queue"] [data-twbqlist] .k4tw-note'), null, { timeout: patience() });
  assert.equal(await page.evaluate(() => document.querySelector('#dcBody .k4tw[data-tw-key="batch-queue"] .k4tw-hint') === null), true, 'the strip said the batch module was missing');
  assert.equal(await page.evaluate(() => [...window.__about.querySelectorAll('button')].map((b) => b.textContent).find((t) => t.startsWith('重新看教程'))),
    '重新看教程（还有 ' + (await page.evaluate(() => K4Tutorial.chapters.length)) + ' 章没看）');
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await context.close();
});

// The region tools' panels come with the rest, as the region workbench they drive does: a region
// tool asked for before the rest ran opens onto its own panel, not the strip's plain frame.
test('asked for before the rest has run, a region tool opens onto its own panel', { skip }, async () => {
  const { page, context, ran } = await heldRestPage();
  const before = await page.evaluate(() => {
    window.__tool = Promise.resolve(K4ToolSilhouettes.open(window, { id: '__tool_partition_default__', kind: 'region-partition', toolLauncher: 'partition' }));
    return { pending: K4LateScripts.restPending(), workbench: typeof window.K4RegionWorkbench, strip: !!document.querySelector('.k4tw') };
  });
  assert.deepEqual(before, { pending: true, workbench: 'undefined', strip: false });
  await ran();
  await page.evaluate(() => window.__tool);
  // The region panel's own rows: its preset picker and the plan's state.
  await page.waitForSelector('#dcBody > .k4tw[data-tw-key="partition"] [data-twregpicker]', { timeout: patience() });
  assert.equal(await page.evaluate(() => !!document.querySelector('#dcBody > .k4tw[data-tw-key="partition"] [data-twregstate]')), true);
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await context.close();
});

test('the page\'s rest runs after the first frame and after every other script, wired before the page reports itself loaded', { skip }, async () => {
  const { page, context } = await restPage();
  const r = await page.evaluate((names) => ({
    parseEnd: window.__restAtParseEnd, firstFrame: window.__restAtFirstFrame, bootAtFirstFrame: window.__bootAtFirstFrame,
    missing: names.filter((n) => window[n] === undefined),
    wired: ['K4Feedback', 'K4Community', 'K4Midjourney', 'K4CloudBackup', 'K4NetworkDoctor', 'K4DLSS', 'K4SemanticSelection', 'K4Teach', 'K4PsdVideo', 'K4CameraLight', 'K4CreativeTools', 'K4RegionWorkbench', 'K4CanvasWorkbench', 'K4PosterBoard', 'K4ReturnLab', 'K4TaskRerun'].filter((n) => !wiredModules.includes(n)),
    teachFace: !!document.querySelector('[data-teach-face] .tc-face'),
    // The rest's one run comes after every script element the page parsed.
    restLast: (() => {
      const own = [...document.scripts].filter((s) => s.src);
      const rest = own.filter((s) => s.parentNode === document.body && s.previousElementSibling && s.previousElementSibling.id === 'k4-page-rest');
      return rest.length === 1 && own.at(-1) === rest[0];
    })(),
    // Not fetched with the page's own scripts: a fetch beside them delays the first picture too.
    fetchedAfterParse: (() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const last = [...document.scripts].at(-1);
      const seen = performance.getEntriesByType('resource').filter((e) => e.name.split('?')[0] === last.src.split('?')[0]);
      return seen.length === 1 && seen[0].startTime >= nav.domContentLoadedEventStart;
    })(),
  }), REST_MODULES);
  assert.deepEqual(r.parseEnd, [], 'a rest module ran in the parse');
  assert.deepEqual(r.firstFrame, [], 'a rest module ran before the first frame');
  assert.equal(r.bootAtFirstFrame, '', 'the page said it was loaded before its rest ran');
  assert.deepEqual(r.missing, []);
  assert.deepEqual(r.wired, [], 'modules of the rest left unwired');
  assert.equal(r.teachFace, true, 'the course card face is drawn once its module is there');
  // The assistant's dock is drawn before its panel runs; it follows the panel from when it is
  // there: the panel's connection, read from the page's storage after the boot, turns its dot on.
  await page.waitForFunction(() => K4AssistantPanel.connectionState().ready, null, { timeout: patience() });
  await page.waitForFunction(() => !document.querySelector('.k4-dock-dot').classList.contains('off'), null, { timeout: patience() });
  assert.equal(r.restLast, true);
  assert.equal(r.fetchedAfterParse, true, 'the rest was fetched before the parse ended');
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await context.close();
});

// What a user reaches before the rest has run waits for it: a card of the rest opens once its
// module is there, a Midjourney task card drawn before the module knew it gets its refetch
// button, and an error card offers feedback, whose press opens the feedback card then.
async function heldRestPage() {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const { page, context } = await restPage({ holdRest: held });
  // The rest's run answered (or not, with `abort`), and the boot's report made.
  const ran = async ({ abort = false } = {}) => {
    release({ abort });
    await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  };
  return { page, context, ran };
}
const zoneShown = (page, id) => page.evaluate((z) => { const el = document.getElementById(z); return !!el && el.style.display !== 'none' && el.childElementCount > 0; }, id);

test('a card and a task card reached before the rest ran are drawn once it has', { skip }, async () => {
  const { page, context, ran } = await heldRestPage();
  await page.evaluate(() => {
    addTask({ id: 'mj-early', kind: 'midjourney', status: 'failed', mjJobId: 'job-early', name: 'Midjourney', shots: [] });
    window.__early = navigateCard('community', 0);
  });
  assert.deepEqual(await page.evaluate(() => [K4LateScripts.restPending(), typeof window.K4Community, !!document.querySelector('.task[data-task="mj-early"]'), !!document.querySelector('.task[data-task="mj-early"] [data-mj-task-refetch]')]),
    [true, 'undefined', true, false]);
  await ran();
  assert.equal(await page.evaluate(() => window.__early.then((r) => r && r.community)), true, 'the community card opened once its module came');
  assert.equal(await zoneShown(page, 'communityZone'), true);
  await page.waitForSelector('.task[data-task="mj-early"] [data-mj-task-refetch]', { timeout: patience() });
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror') || l.includes('没加载')), []);
  await context.close();
});

// A failed task card restored at start offers its rerun before the rest has run: pressed then,
// the rerun waits for the rerun module and gives that module's own answer (this card's reference
// is not in the run cache), not a page error.
test('a rerun pressed on a failed task card before the rest ran is the rerun module\'s once it has run', { skip }, async () => {
  const { page, context, ran } = await heldRestPage();
  await page.evaluate(() => {
    window.__reports = [];
    const report = ERR.report;
    ERR.report = (code, o) => { window.__reports.push([code, (o && o.message) || '']); return report(code, o); };
    addTask({ id: 'gen-early', taskId: 'gen-early', kind: 'generation', status: 'failed', name: '生成', shots: [], referenceCount: 1, captureSnapshot: { inputImageBase64: 'AAAA' } });
    document.querySelector('.task[data-task="gen-early"] [data-task-rerun]').click();
  });
  assert.deepEqual(await page.evaluate(() => [K4LateScripts.restPending(), typeof window.K4TaskRerun]), [true, 'undefined']);
  await ran();
  await page.waitForFunction(() => window.__reports.some(([code]) => code === 'TASK_RERUN_UNAVAILABLE'), null, { timeout: patience() });
  assert.deepEqual(await page.evaluate(() => window.__reports.filter(([code]) => code === 'TASK_RERUN_UNAVAILABLE')), [['TASK_RERUN_UNAVAILABLE', '这单带的第 1 张参考图在缓存里找不到了，没法原样重跑']]);
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror') || l.includes('aiRerunFailedTask：')), []);
  await context.close();
});

// The detail card's pages and sections whose modules are of the rest: a whole page (the
// projects card) and sections of the settings card's column (the cloud backup, the cache panel)
// say they are coming and are drawn once the rest has run.
test('a detail page and a settings section opened before the rest ran are drawn once it has', { skip }, async () => {
  for (const [card, options, drawn] of [
    ['projects', {}, '#dcBody .ps-body'],
    ['settings', { section: 'backup' }, '.module-slot .k4-cloud-backup'],
    // The cache section: the cache panel and the project schedule's entry beside it.
    ['settings', { section: 'cache' }, ['.module-slot [data-cache-settings] .cache-settings-root', '[data-sec-anchor="cache"] .project-schedule-entry']],
  ]) {
    const { page, context, ran } = await heldRestPage();
    await page.evaluate(([c, o]) => { window.__early = navigateCard(c, 0, o); }, [card, options]);
    await page.waitForFunction(() => [...document.querySelectorAll('.module-idle')].some((p) => p.textContent === '正在载入 …'), null, { timeout: patience() });
    assert.equal(await page.evaluate(() => !!document.querySelector('.k4-card-missing')), false, `${card}: said missing before the rest ran`);
    await ran();
    for (const sel of [drawn].flat()) await page.waitForSelector(sel, { timeout: patience() });
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('.module-idle')].some((p) => p.textContent === '正在载入 …')), false, `${card}: still waiting`);
    assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror') || l.includes('没加载')), [], card);
    await context.close();
  }
});

// The error card's way to the cache settings highlights the cache panel's folder row, which is
// of the rest: taken before the rest ran, the row is highlighted once it is drawn.
test('a route to the cache folder taken before the rest ran highlights the folder once it is drawn', { skip }, async () => {
  const { page, context, ran } = await heldRestPage();
  await page.evaluate(() => { window.__early = navigateCard('settings', 0, { section: 'cache', highlight: '[data-cache-root]' }); });
  await page.waitForFunction(() => [...document.querySelectorAll('.module-idle')].some((p) => p.textContent === '正在载入 …'), null, { timeout: patience() });
  assert.equal(await page.evaluate(() => !!document.querySelector('[data-cache-root]')), false, 'the folder row was there before the rest ran');
  await ran();
  await page.waitForFunction(() => {
    const root = document.querySelector('#settingsZone [data-cache-root]');
    const lit = document.querySelector('#settingsZone .route-highlight');
    return !!root && !!lit && (lit === root || lit.contains(root));
  }, null, { timeout: patience() });
  await context.close();
});

// The debug card's experiments (the return lab, the capture glass and the poster board) come
// with the rest: a card opened before it ran shows no empty section, fills their places in its
// order once the rest has run, and drops them when the rest never comes.
test('the debug card opened before the rest ran gets its experiments from the rest once it has run', { skip }, async () => {
  const experiments = (page) => page.evaluate(() => [...document.querySelectorAll('#dcBody > section.settings-section')]
    .map((s) => ({ title: s.querySelector(':scope > .settings-section-title').textContent, hidden: s.hidden, filled: !!s.querySelector('.k4rl, .capglass-panel, .posterboard-entry') }))
    .filter((s) => ['回传实验室', '截屏玻璃', '海报板'].includes(s.title)));
  for (const { abort, after } of [
    { abort: false, after: [{ title: '回传实验室', filled: true }, { title: '截屏玻璃', filled: true }, { title: '海报板', filled: true }] },
    { abort: true, after: [] },
  ]) {
    const { page, context, ran } = await heldRestPage();
    await page.evaluate(() => navigateCard('debug', 0));
    assert.ok((await experiments(page)).every((s) => s.hidden && !s.filled), 'an empty experiment section showed before the rest ran');
    await ran({ abort });
    // Shown or not is then the module's own choice (the poster board's entry only in debug mode).
    assert.deepEqual((await experiments(page)).map(({ title, filled }) => ({ title, filled })), after, abort ? 'the rest never came' : 'the rest has run');
    if (!abort) {
      // The poster board's entry follows debug mode as it does when the card opens after the rest.
      await page.evaluate(() => { settingsRuntime.debugMode = true; settingsSave(); });
      await page.waitForSelector('#dcBody [data-posterboard-open]', { state: 'visible', timeout: patience() });
    }
    assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
    await context.close();
  }
});

// The settings search's full pinyin table is of the rest: a query typed before it ran, answered
// then from the initials alone, is answered again with the full readings once it has.
test('a settings search typed before the rest ran finds by full pinyin once it has', { skip }, async () => {
  const { page, context, ran } = await heldRestPage();
  await page.evaluate(() => navigateCard('settings', 0));
  await page.waitForSelector('#settingsZone [data-sc-search-input]', { timeout: patience() });
  const names = () => page.evaluate(() => [...document.querySelectorAll('#settingsZone .scs-section .scs-name')].map((n) => n.textContent));
  await page.evaluate(() => {
    const input = document.querySelector('#settingsZone [data-sc-search-input]');
    input.focus();
    input.value = 'suofang';
    // The arrow key answers at once, with no wait for the typing pause.
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
  });
  assert.equal(await page.evaluate(() => typeof window.PYFULL), 'undefined');
  assert.equal((await names()).includes('界面大小'), false, 'the initials alone found the scale (缩放) by "suofang"');
  await ran();
  await page.waitForFunction(() => [...document.querySelectorAll('#settingsZone .scs-section .scs-name')].some((n) => n.textContent === '界面大小'), null, { timeout: patience() });
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await context.close();
});

// The silhouette editor's opener is of the rest: the preset card's gear pressed before it ran
// opens the editor window once it has, instead of saying the shell has no editor.
test('the preset card\'s gear pressed before the rest ran opens the silhouette editor once it has', { skip }, async () => {
  const { page, context, ran } = await heldRestPage();
  await page.waitForSelector('.pu-gear', { state: 'attached', timeout: patience() });
  await page.evaluate(() => document.querySelector('.pu-gear').click());
  assert.equal(await page.evaluate(() => typeof PRESETUI.openEditor), 'undefined');
  await ran();
  await page.waitForFunction(() => !!PRESETUI.editorSession(), null, { timeout: patience() });
  assert.equal(await page.evaluate(() => document.body.textContent.includes('当前程序壳还没接编辑器窗口')), false, 'the gear said the shell has no editor');
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await context.close();
});

// The assistant's panel is of the rest: the agent dock's ↗ pressed before it ran (the dock is on
// the first screen) opens the assistant's full text once the rest has run, instead of nothing.
test('the agent dock\'s ↗ pressed before the rest ran opens the assistant\'s full text once it has', { skip }, async () => {
  const { page, context, ran } = await heldRestPage();
  await page.waitForSelector('.k4-dock-open', { state: 'attached', timeout: patience() });
  await page.evaluate(() => document.querySelector('.k4-dock-open').click());
  assert.deepEqual(await page.evaluate(() => [K4LateScripts.restPending(), typeof window.K4AssistantPanel, !!document.querySelector('.assistant-workbench-overlay')]), [true, 'undefined', false]);
  await ran();
  await page.waitForSelector('.assistant-workbench-overlay', { timeout: patience() });
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await context.close();
});

test('an error card drawn before the rest ran offers feedback; its press opens the feedback card with the error once the rest has run', { skip }, async () => {
  const { page, context, ran } = await heldRestPage();
  await page.evaluate(() => ERR.report('UI_ACTION_FAILED', { message: '早到的错', expand: true }));
  await page.click('#errors .error-detail.show button[data-a="feedback"]');
  assert.equal(await page.evaluate(() => typeof window.K4Feedback), 'undefined');
  await ran();
  await page.waitForFunction(() => K4Feedback.state().context && K4Feedback.state().context.errorCode === 'UI_ACTION_FAILED', null, { timeout: patience() });
  await page.waitForFunction(() => { const z = document.getElementById('feedbackZone'); return !!z && z.style.display !== 'none' && !!z.querySelector('[data-fb-text]'); }, null, { timeout: patience() });
  assert.match(await page.evaluate(() => document.querySelector('#feedbackZone [data-fb-text]').value), /^【报错】这一步没做成/);
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror') || l.includes('没加载')), []);
  await context.close();
});

test('a rest that does not arrive leaves its modules out and the page loaded, with a line saying so', { skip }, async () => {
  const { page, context } = await restPage({ failRest: true });
  assert.deepEqual(await page.evaluate((names) => names.filter((n) => window[n] !== undefined), REST_MODULES), []);
  assert.equal(await page.evaluate(() => typeof window.K4AgentZone), 'object', 'a module of the parsed page is there');
  assert.ok(page.k4Console.some((l) => l.startsWith('warning: [页面] 页面其余脚本没有全部载入')), page.k4Console.join('\n'));
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await context.close();
});
