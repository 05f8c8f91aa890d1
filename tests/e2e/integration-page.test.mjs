// The composed main page in Chromium, served by k4-page-host: the layout manager configured
// with the page's cards on a real IndexedDB, the second-level panel drawn by the page's own
// style sheets, and the collapse into the island on the selectors the collapse switch sets.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { pageApiScript, buildDir } from './lib/page-host.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

let host;
let browser;
let page;
const k4 = fileFixture({ skip }, async () => { host = await k4.startHost(); browser = await k4.launchBrowser(); });

// The main page as the program shows it: the page API at document start, every request
// carrying the run's token. A first start: the island case below needs the page before the
// stack layout has marked a current card, which a started preset store brings at once.
// The main stack's cards as drawn: those shown, front to back.
const ARRANGEMENT = `() => [...document.querySelectorAll('#stack > .block-card')].filter((c) => !c.hidden)
  .sort((a, b) => Number(b.style.zIndex) - Number(a.style.zIndex)).map((c) => c.dataset.card).join(',')`;
// Kept by every load: the arrangement of the page's first frame (the page is drawn from
// DOMContentLoaded on; the frame's own callbacks run before it is painted).
const FIRST_FRAME = `document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => { window.__k4FirstFrame = (${ARRANGEMENT})(); }));`;
const arrangement = () => page.evaluate(`(${ARRANGEMENT})()`);

beforeEach(async () => {
  if (skip) return;
  const context = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', firstStart: true }) });
  await context.addInitScript({ content: FIRST_FRAME });
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
});
afterEach(async () => {
  if (skip || !page) return;
  const errors = page.k4Console.filter((l) => l.startsWith('pageerror'));
  await page.context().close();
  assert.deepEqual(errors, [], 'the page threw');
});

// The stored arrangement is read from the database after the first frame: what that frame
// shows must already be it (the factory one on a first start, which hides the debug card; the
// user's after a reload), or the cards change under the user's eyes on every start.
test('the layout manager loads on the real page and its layout survives a reload, from the first frame on', { skip }, async () => {
  // The layout manager is ready once the preset store has started; on a fresh account that
  // includes cutting the built-in body, which takes seconds on a loaded machine.
  await page.waitForFunction(() => window.K4LayoutManager.isReady() && window.BG.isReady(), null, { timeout: patience() });
  const warned = page.k4Console.filter((l) => /没接上|before initialization|is not defined/.test(l));
  assert.deepEqual(warned, []);
  const factory = await arrangement();
  assert.ok(!factory.split(',').includes('debug'), 'the factory arrangement hides the debug card: ' + factory);
  assert.equal(await page.evaluate(() => window.__k4FirstFrame), factory, 'the first start\'s first frame');
  await page.evaluate(async () => {
    const layout = K4LayoutManager.current();
    layout.cards = layout.cards.map((c) => (c.id === 'projects' ? Object.assign({}, c, { hidden: true }) : c));
    await K4LayoutManager.apply(layout);
  });
  const hiddenNow = await page.evaluate(() => layoutVisibleIndices().map((i) => cards[i].dataset.card));
  assert.ok(!hiddenNow.includes('projects'));
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && window.K4LayoutManager.isReady(), null, { timeout: patience() });
  const shown = await page.evaluate(() => layoutVisibleIndices().map((i) => cards[i].dataset.card));
  assert.ok(!shown.includes('projects'), 'the machine copy brought the hidden card back hidden: ' + shown.join(','));
  assert.ok(shown.includes('settings'));
  assert.equal(await page.evaluate(() => window.__k4FirstFrame), await arrangement(), 'the reloaded page\'s first frame');
});

const box = (selector) => page.evaluate((s) => {
  const n = document.querySelector(s);
  const cs = getComputedStyle(n);
  const r = n.getBoundingClientRect();
  return { display: cs.display, opacity: cs.opacity, w: Math.round(r.width), h: Math.round(r.height) };
}, selector);

test('the second level is one panel: closed it draws nothing, open it shows the card\'s own tiles', { skip }, async () => {
  assert.equal((await box('#zones')).display, 'none');
  await page.evaluate(() => K4CardRoutes.open('projects', 1));
  await page.waitForFunction(() => document.getElementById('zones').classList.contains('show'));
  // The panel and its tiles animate in: read them once they stand at their size, or at the file's limit
  // whatever they are.
  await page.waitForFunction(() => getComputedStyle(document.getElementById('zones')).display === 'flex'
    && [...document.querySelectorAll('#zones > .zone')].every((z) => {
      const r = z.getBoundingClientRect();
      const shown = getComputedStyle(z).display !== 'none';
      return z.classList.contains('pzone') ? !shown : shown && Math.round(r.width) === 200 && Math.round(r.height) === 88;
    }), null, { timeout: patience() }).catch(() => {});
  assert.equal((await box('#zones')).display, 'flex');
  const tiles = await page.evaluate(() => [...document.querySelectorAll('#zones > .zone')].map((z) => {
    const r = z.getBoundingClientRect();
    return { pzone: z.classList.contains('pzone'), shown: getComputedStyle(z).display !== 'none', w: Math.round(r.width), h: Math.round(r.height) };
  }));
  const small = tiles.filter((t) => !t.pzone);
  assert.deepEqual(small.map((t) => [t.shown, t.w, t.h]), [[true, 200, 88], [true, 200, 88], [true, 200, 88], [true, 200, 88]]);
  assert.deepEqual(tiles.filter((t) => t.pzone && t.shown), [], 'no big zone of another card shows');
  // A card with three zones hides its fourth tile.
  await page.evaluate(() => K4CardRoutes.open('debug', 0));
  await page.waitForFunction(() => [...document.querySelectorAll('#zones > .zone:not(.pzone)')].map((z) => getComputedStyle(z).display !== 'none').join() === 'true,true,true,false', null, { timeout: patience() }).catch(() => {});
  const debugTiles = await page.evaluate(() => [...document.querySelectorAll('#zones > .zone:not(.pzone)')].map((z) => getComputedStyle(z).display !== 'none'));
  assert.deepEqual(debugTiles, [true, true, true, false]);
});

test('collapse draws the island from the current card and the rest draws back into it', { skip }, async () => {
  const island = () => page.evaluate(() => {
    const list = [...document.querySelectorAll('#stack > .block-card')];
    return list.map((c) => ({
      card: c.dataset.card,
      h: Math.round(c.getBoundingClientRect().height),
      opacity: getComputedStyle(c).opacity,
      title: getComputedStyle(c, '::after').content,
      face: getComputedStyle(c.querySelector('.dragbar')).opacity,
      toggle: getComputedStyle(c.querySelector('.collapse-toggle')).opacity,
    }));
  });
  const before = await island();
  // The stack layout marks the current card; stand in for it here.
  await page.evaluate(() => { cards[cur].classList.add('is-current'); setCollapsed(true); });
  // The deepest cards start last (0.03 s per depth) before their 340 ms fade, later on a loaded
  // machine: read the island once the current card has become it and the rest have faded, or
  // at the file's limit whatever it is.
  await page.waitForFunction(() => {
    const top = cards[cur];
    const css = (n, pseudo) => getComputedStyle(n, pseudo);
    return Math.round(top.getBoundingClientRect().height) === 44 && css(top).opacity === '1'
      && css(top.querySelector('.dragbar')).opacity === '0' && css(top.querySelector('.collapse-toggle')).opacity === '1'
      && [...document.querySelectorAll('#stack > .block-card')].every((c) => c === top || (css(c).opacity === '0' && css(c, '::after').content === 'none'))
      && ['tasks', 'errors'].every((id) => css(document.getElementById(id)).opacity === '0');
  }, null, { timeout: patience() }).catch(() => {});
  const all = await island();
  // The island is the current card, whichever an earlier navigation left in front.
  const current = await page.evaluate(() => cards[cur].dataset.card);
  const top = all.find((c) => c.card === current);
  assert.deepEqual([top.h, top.title, top.face, top.toggle, top.opacity], [44, '"柳青禾的晴岚画匣K4"', '0', '1', '1']);
  for (const c of all.filter((x) => x.card !== current)) assert.deepEqual([c.card, c.opacity, c.title], [c.card, '0', 'none']);
  for (const id of ['tasks', 'errors']) assert.equal((await box('#' + id)).opacity, '0', id + ' fades into the island');
  const toggle = await page.evaluate(() => {
    const b = cards[cur].querySelector('[data-collapse-toggle]').getBoundingClientRect();
    const c = cards[cur].getBoundingClientRect();
    return Math.round(b.top + b.height / 2 - c.top);
  });
  assert.equal(toggle, 22, 'the collapse button sits in the middle of the 44 px island');

  await page.evaluate(() => setCollapsed(false));
  // The cards grow back one depth after another; on a busy machine the last ones take longer
  // than their nominal times, so wait until every card has its height again (or say which not).
  await page.waitForFunction((id) => {
    const c = document.querySelector('#stack > .block-card[data-card="' + id + '"]');
    const faded = ['tasks', 'errors'].some((n) => getComputedStyle(document.getElementById(n)).opacity !== '1');
    return !!c && Math.round(c.getBoundingClientRect().height) === 400 && !faded;
  }, current, { timeout: patience() }).catch(() => {});
  const back = await island();
  // A card the layout hides (the debug card by default) shows only while it is the current one,
  // and an earlier navigation's timers may still move the current card: leave those out.
  const hiddenByLayout = await page.evaluate(() => [...layoutHidden].map((i) => cards[i].dataset.card));
  const steady = (list) => list.filter((c) => c.card === current || !hiddenByLayout.includes(c.card));
  assert.deepEqual(steady(back).map((c) => [c.card, c.h, c.title]), steady(before).map((c) => [c.card, c.h, 'none']));
  assert.equal(back.find((c) => c.card === current).h, 400);
  assert.equal(back.find((c) => c.card === current).face, '1');
  for (const id of ['tasks', 'errors']) assert.equal((await box('#' + id)).opacity, '1');
});

test('before the stack layout marks a card, every card takes the island form rather than vanishing', { skip }, async () => {
  await page.evaluate(() => { document.querySelectorAll('#stack > .block-card.is-current').forEach((c) => c.classList.remove('is-current')); setCollapsed(true); });
  // Cards the page does not display at all (the role-hidden teach card) have no form.
  // Cards the layout hides (the debug card by default) have none either.
  const measure = () => [...document.querySelectorAll('#stack > .block-card')].filter((c) => getComputedStyle(c).display !== 'none').map((c) => [Math.round(c.getBoundingClientRect().height), getComputedStyle(c).opacity]);
  // The collapse animates (about 1.3 s, longer on a loaded machine): read the forms once they
  // have settled, or at the file's limit whatever they are.
  const settled = (f) => f.length >= 10 && f.every(([h, o]) => h === 44 && o === '1');
  let forms = await page.evaluate(measure);
  for (const end = Date.now() + patience(); !settled(forms) && Date.now() < end;) {
    await new Promise((r) => setTimeout(r, 50));
    forms = await page.evaluate(measure);
  }
  assert.ok(forms.length >= 10);
  assert.deepEqual(forms, forms.map(() => [44, '1']));
});
