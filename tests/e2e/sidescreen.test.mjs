// Side-screen mode on the real main page served by k4-page-host, the back end's real commands on
// the recording window shell, whose monitors FAKE-1 and FAKE-2 come from a file the test rewrites
// (plugging, unplugging and turning a monitor). The module is built unfrozen by the test-only
// init global; the last case loads the page as shipped.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, writeFileSync, renameSync } from 'node:fs';
import path from 'node:path';
import { pageApiScript, buildDir } from './lib/page-host.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';

const FAKE1 = { name: 'FAKE-1', x: 0, y: 0, width: 1920, height: 1080, work: { x: 0, y: 0, width: 1920, height: 1040 } };
const FAKE2 = { name: 'FAKE-2', x: 1920, y: 0, width: 1920, height: 1080, hw: 'ABC12' };
const KEY = 'lumivander.local~p-default.';
// A red pixel; every picture the test hands over is this one under its own name.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGM4oaEBAALUARkFUI+kAAAAAElFTkSuQmCC', 'base64');
const picture = (name) => ({ name, mimeType: 'image/png', buffer: PNG });

let host, browser, home, monitorFile;
// Written whole and renamed into place: the host reads the file at every query.
function plug(...monitors) {
  writeFileSync(monitorFile + '.tmp', JSON.stringify(monitors));
  renameSync(monitorFile + '.tmp', monitorFile);
}
const k4 = fileFixture({ skip }, async () => {
  home = k4.tempHome('k4-sidescreen-');
  monitorFile = path.join(home.home, 'monitors.json');
  plug(FAKE1, FAKE2);
  host = await k4.startHost({ exe, env: { ...home.env, K4_FAKE_MONITORS_FILE: monitorFile } });
  browser = await k4.launchBrowser();
});

const contexts = new Set();
afterEach(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  contexts.clear();
  plug(FAKE1, FAKE2);
  if (host) await host.invoke('sidescreen_set', { enabled: false });
});

// A main page in a fresh profile; `settings` is the stored side-screen record.
async function mainPage({ settings = { monitor: 'FAKE-2' }, unfrozen = true, viewport = { width: 1920, height: 1080 }, store } = {}) {
  const context = await browser.newContext({ viewport });
  contexts.add(context);
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  const seed = { [KEY + 'k4.sidescreen.v1']: JSON.stringify(settings) };
  if (store) seed[KEY + 'k4.sidescreen.layouts.v1'] = JSON.stringify(store);
  await context.addInitScript({
    content: `${unfrozen ? 'window.__K4_SIDESCREEN_TEST_UNFROZEN__ = true;' : ''}
      if (!sessionStorage.getItem('k4ss-seeded')) { sessionStorage.setItem('k4ss-seeded', '1'); for (const [k, v] of Object.entries(${JSON.stringify(seed)})) localStorage.setItem(k, v); }`,
  });
  const page = await context.newPage();
  page.k4Errors = [];
  page.on('pageerror', (e) => page.k4Errors.push(e.message));
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => window.K4SideScreen && window.K4CardRoutes && document.querySelector('#stack > .block-card'), null, { timeout: patience() });
  return page;
}
const snap = (page) => page.evaluate(() => K4SideScreen.snapshot());
const errorsText = (page) => page.evaluate(() => document.getElementById('errors').innerText);
const settingsOf = (page) => page.evaluate(() => JSON.parse(localStorage.getItem(LUMIVANDER_STORAGE.localKey('k4.sidescreen.v1'))));
const backEndActive = async () => (await host.invoke('sidescreen_monitors')).value.active;
const tileBox = (page, id, sel = '') => page.evaluate(([t, s]) => {
  const n = document.querySelector(`.k4ss-tile[data-tile="${t}"] ${s}`) || document.querySelector(`.k4ss-tile[data-tile="${t}"]`);
  const r = n.getBoundingClientRect();
  return { x: r.left, y: r.top, w: r.width, h: r.height };
}, [id, sel]);
async function dragTo(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) await page.mouse.move(from.x + ((to.x - from.x) * i) / 8, from.y + ((to.y - from.y) * i) / 8);
  await page.mouse.up();
}
const clickBar = (page, text) => page.locator('.k4ss-bar button', { hasText: text }).first().click();

// Where each element that side-screen mode moves sits now: parent, index, inline zoom/left/top.
const PLACES = () => {
  const sel = ['#generationZone', '#settingsZone', '#enginesZone', '#recordsZone', '#assistantZone', '#feedbackZone', '#communityZone',
    '#midjourneyZone', '#presetZone', '#promptZone', '#tasks', '#errors', '#detail', '#stack > [data-card]'];
  const out = {};
  for (const s of sel) {
    for (const n of document.querySelectorAll(s)) {
      const key = n.id || n.getAttribute('data-card');
      out[key] = { parent: n.parentNode && (n.parentNode.id || n.parentNode.className), index: [...n.parentNode.children].indexOf(n), zoom: n.style.zoom };
    }
  }
  return out;
};

test('entering leaves free placement and moves every zone, face, stack and widget into its tile; exiting puts each back', { skip }, async () => {
  const page = await mainPage({ viewport: { width: 2560, height: 1440 } });
  const before = await page.evaluate(PLACES);
  const inlineBefore = await page.evaluate(() => ['tasks', 'errors'].map((i) => [document.getElementById(i).style.left, document.getElementById(i).style.top]));
  assert.equal(await page.evaluate(() => K4FreeMode.set(true)), true);
  assert.equal(await page.evaluate(() => K4SideScreen.enter()), true);
  assert.equal(await page.evaluate(() => K4FreeMode.isActive()), false, 'free placement was not left first');
  assert.equal(await backEndActive(), true);
  const s = await snap(page);
  assert.equal(s.screenKey, 'ABC12@1920x1080');
  assert.equal(s.tiles.length + s.dock.length, 17);
  const inTiles = await page.evaluate(() => {
    const want = {
      zone: (d) => '#' + { generation: 'generationZone', settings: 'settingsZone', engines: 'enginesZone', history: 'recordsZone', assistant: 'assistantZone', feedback: 'feedbackZone', community: 'communityZone', midjourney: 'midjourneyZone' }[d.card],
      face: (d) => `.block-card[data-card="${d.card}"]`, presets: () => '#presetZone', tasks: () => '#tasks', errors: () => '#errors', monitor: () => '.k4ss-monitor', board: () => '.k4ss-board',
    };
    return K4SideScreen.snapshot().tiles.map((id) => {
      const d = K4SideScreenCore.def(id);
      const tile = document.querySelector(`.k4ss-tile[data-tile="${id}"] .k4ss-body`);
      const extra = d.kind === 'presets' ? !!tile.querySelector('#promptZone') : true;
      return [id, !!tile.querySelector(want[d.kind](d)) && extra];
    }).filter(([, ok]) => !ok);
  });
  assert.deepEqual(inTiles, [], 'tiles without their element');
  assert.equal(await page.evaluate(() => document.body.classList.contains('k4ss-on') && getComputedStyle(document.querySelector('.anchor')).visibility), 'hidden');
  // The tiles fill the screen: nothing lies outside the viewport.
  const outside = await page.evaluate(() => [...document.querySelectorAll('.k4ss-tile')].filter((t) => {
    const r = t.getBoundingClientRect();
    return r.left < 0 || r.top < 44 || r.right > innerWidth || r.bottom > innerHeight;
  }).length);
  assert.equal(outside, 0);

  assert.equal(await page.evaluate(() => K4SideScreen.exit()), true);
  assert.equal(await backEndActive(), false);
  assert.equal(await page.evaluate(() => document.querySelector('.k4ss-layer')), null);
  const after = await page.evaluate(PLACES);
  for (const [key, was] of Object.entries(before)) {
    assert.deepEqual([after[key].parent, after[key].index], [was.parent, was.index], key + ' did not come back to its place');
    assert.equal(after[key].zoom, '', key + ' kept its zoom');
  }
  // What a tile gave them is gone; the stacks are placed again by the page as before.
  const inline = (ids) => page.evaluate((list) => list.map((i) => [document.getElementById(i).style.left, document.getElementById(i).style.top]), ids);
  assert.deepEqual(await inline(['generationZone', 'recordsZone', 'presetZone']), [['', ''], ['', ''], ['', '']]);
  assert.deepEqual(await inline(['tasks', 'errors']), inlineBefore);
  assert.equal((await settingsOf(page)).lastActive, false);
  assert.deepEqual(page.k4Errors, []);
});

test('a turned monitor shows the transposed layout; an unplugged one brings the page back, and its return is announced and re-entered at the next start', { skip }, async () => {
  // Two tiles side by side on the landscape screen: turned, they stand one above the other.
  const entry = { tree: { d: 'h', r: 0.5, a: { t: 'monitor' }, b: { t: 'board' } }, bg: { kind: 'color', color: '#223344' }, layoutId: null };
  const page = await mainPage({ settings: { monitor: 'FAKE-2', autoEnter: true }, store: { v: 1, screens: { 'ABC12@1920x1080': { current: entry, layouts: [] } } } });
  assert.equal(await page.evaluate(() => K4SideScreen.enter()), true);
  assert.deepEqual((await snap(page)).tiles, ['monitor', 'board']);
  await page.setViewportSize({ width: 1080, height: 1920 });
  plug(FAKE1, { ...FAKE2, width: 1080, height: 1920 });
  await page.waitForFunction(() => K4SideScreen.snapshot().screenKey === 'ABC12@1080x1920', null, { timeout: patience() });
  // The turned screen's arrangement is chosen a moment after the news and stored as its own.
  await page.waitForFunction(() => {
    const store = JSON.parse(localStorage.getItem(LUMIVANDER_STORAGE.localKey('k4.sidescreen.layouts.v1')) || '{}');
    return !!(store.screens && store.screens['ABC12@1080x1920'] && store.screens['ABC12@1080x1920'].current);
  }, null, { timeout: patience() });
  await page.waitForFunction(() => K4SideScreen.snapshot().grid.width === 1080, null, { timeout: patience() });
  const turned = await snap(page);
  assert.deepEqual(turned.tiles, ['monitor', 'board']);
  assert.equal(turned.bg.color, '#223344');
  assert.equal(turned.layoutId, null);
  // Where the tiles are laid (their boxes may still be moving there).
  const laid = (id) => page.evaluate((t) => { const s = document.querySelector(`.k4ss-tile[data-tile="${t}"]`).style; return [s.left, s.top, s.width, s.height].map(parseFloat); }, id);
  const [m, b] = [await laid('monitor'), await laid('board')];
  assert.ok(m[1] + m[3] <= b[1] && m[0] === b[0] && m[2] === b[2], 'the turned layout is not one above the other: ' + JSON.stringify([m, b]));

  plug(FAKE1);
  await page.waitForFunction(() => !K4SideScreen.isActive(), null, { timeout: patience() });
  assert.equal(await backEndActive(), false, 'the back end did not leave by itself');
  await page.waitForFunction(() => document.getElementById('errors').innerText.includes('副屏断开了，已经回到主屏'), null, { timeout: patience() });
  assert.equal((await settingsOf(page)).lastActive, true, 'a lost monitor must keep the way back');
  plug(FAKE1, FAKE2);
  await page.waitForFunction(() => document.getElementById('errors').innerText.includes('副屏接回来了：去「设置 → 副屏模式」点「进入副屏」就能回去'), null, { timeout: patience() });
  assert.equal(await page.evaluate(() => K4SideScreen.isActive()), false, 'the return alone entered the mode');

  await page.reload();
  await page.waitForFunction(() => window.K4SideScreen && K4SideScreen.isActive(), null, { timeout: patience() });
  assert.equal(await backEndActive(), true);
});

test('editing: a changed layout is marked, a smaller screen docks what does not fit, squeezing is refused and a dock chip swaps with a tile', { skip }, async () => {
  const page = await mainPage();
  assert.equal(await page.evaluate(() => K4SideScreen.enter()), true);
  await clickBar(page, '编辑布局');
  await clickBar(page, '保存布局');
  await page.fill('.k4ss-prompt-input', '工作台');
  await page.press('.k4ss-prompt-input', 'Enter');
  await page.waitForFunction(() => document.getElementById('errors').innerText.includes('已保存「工作台」'));
  await clickBar(page, '完成');
  const layoutId = (await snap(page)).layoutId;
  assert.match(layoutId, /^l[0-9a-z]+$/);
  const chip = () => page.evaluate(() => document.querySelector('.k4ss-layout').textContent);
  assert.equal(await chip(), '工作台');
  const saved = (await snap(page)).tiles;

  // Squeezing a large tile into half of the board is refused with the tiles' names.
  await page.evaluate(() => K4SideScreen._setEditing(true));
  const board = await tileBox(page, 'board');
  const grip = await tileBox(page, 'card:generation', '.k4ss-grip');
  await dragTo(page, { x: grip.x + grip.w / 2, y: grip.y + grip.h / 2 }, { x: board.x + board.w * 0.05, y: board.y + board.h / 2 });
  await page.waitForFunction(() => /放不下：这样摆「[^」]*任务看板[^」]*」会被挤得太小。换个位置，或者先把别的收起来/.test(document.getElementById('errors').innerText));
  assert.deepEqual((await snap(page)).tiles, saved, 'a refused drop changed the layout');

  // A docked tile dropped on a tile's centre takes its place; the tile goes to the dock.
  // The projects face fits where the board is; a larger tile there would be refused as too small.
  const docked = 'card:projects';
  assert.ok((await snap(page)).dock.includes(docked));
  const chipBox = await page.evaluate((id) => { const r = document.querySelector(`.k4ss-dock-chip[data-tile="${id}"]`).getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; }, docked);
  const target = await tileBox(page, 'board');
  await dragTo(page, chipBox, { x: target.x + target.w / 2, y: target.y + target.h / 2 });
  await page.waitForFunction((id) => K4SideScreen.snapshot().tiles.includes(id), docked);
  const swapped = await snap(page);
  assert.ok(swapped.dock.includes('board') && !swapped.tiles.includes('board'));
  await page.evaluate(() => K4SideScreen._setEditing(false));
  assert.equal(await chip(), '工作台 ·改过');

  // The saved layout on a smaller screen: what no longer fits goes to the dock.
  assert.equal(await page.evaluate((id) => K4SideScreen._loadLayout(id), layoutId), true);
  assert.deepEqual((await snap(page)).tiles, saved);
  assert.equal(await chip(), '工作台');
  await page.setViewportSize({ width: 1100, height: 700 });
  await page.evaluate((id) => { K4SideScreen._relayout(); K4SideScreen._loadLayout(id); }, layoutId);
  const small = await snap(page);
  assert.ok(small.tiles.length < saved.length && small.tiles.every((t) => saved.includes(t)), JSON.stringify(small.tiles));
  assert.ok(saved.filter((t) => !small.tiles.includes(t)).every((t) => small.dock.includes(t)));
  assert.equal(await page.evaluate(() => K4SideScreenCore.cramped(K4SideScreenCore.normalizeTree(JSON.parse(localStorage.getItem(LUMIVANDER_STORAGE.localKey('k4.sidescreen.layouts.v1'))).screens['ABC12@1920x1080'].current.tree), K4SideScreen.snapshot().grid).length), 0);
  assert.deepEqual(page.k4Errors, []);
});

test('a background picture is deleted only when no layout uses it, and the client view leaves only on a two-second hold', { skip }, async () => {
  const page = await mainPage();
  assert.equal(await page.evaluate(() => K4SideScreen.enter()), true);
  const bgIds = () => page.evaluate(async () => (await K4SideScreenMedia.list('bg')).map((r) => r.id));
  const choose = async (name) => {
    if (!(await page.$('.k4ss-bgpanel'))) await clickBar(page, '背景');
    const chooser = page.waitForEvent('filechooser');
    await page.locator('.k4ss-bgpanel button', { hasText: /选一张图片|换一张图片/ }).click();
    await (await chooser).setFiles(picture(name));
    await page.waitForFunction((n) => K4SideScreen.snapshot().bg.kind === 'image' && K4SideScreen.snapshot().bg.imageId && !window.__k4ssLast?.includes(K4SideScreen.snapshot().bg.imageId), null);
    const id = (await snap(page)).bg.imageId;
    await page.evaluate((i) => { window.__k4ssLast = (window.__k4ssLast || []).concat(i); }, id);
    return id;
  };
  const first = await choose('a.png');
  await page.waitForFunction(() => /url\("blob:/.test(document.querySelector('.k4ss-bg').style.background));
  // A layout keeps the first picture.
  await page.evaluate(() => K4SideScreen._setEditing(true));
  await clickBar(page, '保存布局');
  await page.press('.k4ss-prompt-input', 'Enter');
  await page.evaluate(() => K4SideScreen._setEditing(false));
  const second = await choose('b.png');
  assert.deepEqual((await bgIds()).sort(), [first, second].sort(), 'the picture a saved layout uses was deleted');
  const third = await choose('c.png');
  await page.waitForFunction((gone) => K4SideScreenMedia.list('bg').then((l) => !l.some((r) => r.id === gone)), second);
  assert.deepEqual((await bgIds()).sort(), [first, third].sort());

  await clickBar(page, '客户看片');
  assert.equal((await snap(page)).client, true);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.k4ss-bar')).display), 'none');
  const lock = await page.evaluate(() => { const r = document.querySelector('.k4ss-lock').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; });
  await page.mouse.move(lock.x, lock.y);
  await page.mouse.down();
  await page.waitForTimeout(600);
  await page.mouse.up();
  await page.waitForTimeout(1800);
  assert.equal((await snap(page)).client, true, 'a short press left the client view');
  await page.mouse.down();
  const held = Date.now();
  await page.waitForFunction(() => !K4SideScreen.isClient(), null, { timeout: patience() });
  assert.ok(Date.now() - held >= 1900, 'the client view left before two seconds');
  await page.mouse.up();
  assert.equal(await page.evaluate(() => document.querySelector('.k4ss-client')), null);
});

test('settings: the chosen monitor is found again by its hardware id under another name, 300 pictures store 120, and the slideshow leaves on a mouse move', { skip }, async () => {
  const page = await mainPage({ settings: {} });
  await page.evaluate(() => {
    const slot = document.createElement('div');
    slot.id = 'k4ss-test-slot';
    document.body.appendChild(slot);
    window.__k4ssDispose = K4SideScreen.mountSettings(slot);
  });
  await page.waitForFunction(() => document.querySelectorAll('#k4ss-test-slot .k4ss-set-monitor').length === 2);
  const status = () => page.evaluate(() => document.querySelector('#k4ss-test-slot .k4ss-set-status').textContent);
  assert.equal(await status(), '选一块屏，再点「进入副屏」。');
  assert.equal(await page.evaluate(() => document.querySelector('#k4ss-test-slot [data-action="enter"]').disabled), true);
  await page.check('#k4ss-test-slot input[value="FAKE-2"]');
  assert.deepEqual([(await settingsOf(page)).monitor, (await settingsOf(page)).monitorHw], ['FAKE-2', 'ABC12']);

  // Plugged into another port: another name, the same hardware id.
  plug(FAKE1, { ...FAKE2, name: 'FAKE-3' });
  await page.evaluate(() => document.querySelector('#k4ss-test-slot [data-action="refind"]').click());
  await page.waitForFunction(() => document.querySelector('#k4ss-test-slot input[value="FAKE-3"]'));
  await page.evaluate(() => document.querySelector('#k4ss-test-slot [data-action="enter"]').click());
  await page.waitForFunction(() => K4SideScreen.isActive(), null, { timeout: patience() });
  assert.equal(await backEndActive(), true);
  await page.waitForFunction(() => document.querySelector('#k4ss-test-slot .k4ss-set-status').textContent === '副屏模式开着。');
  assert.equal(await page.evaluate(() => document.querySelector('#k4ss-test-slot [data-action="enter"]').textContent), '退出副屏');

  const chooser = page.waitForEvent('filechooser');
  await page.evaluate(() => document.querySelector('#k4ss-test-slot [data-action="add-slides"]').click());
  await (await chooser).setFiles(Array.from({ length: 300 }, (_, i) => picture(`p${i}.png`)));
  await page.waitForFunction(() => document.getElementById('errors').innerText.includes('加了 120 张，超过 120 张的没加'), null, { timeout: patience() });
  assert.equal(await page.evaluate(async () => (await K4SideScreenMedia.list('slide')).length), 120);
  await page.waitForFunction(() => document.querySelector('#k4ss-test-slot .k4ss-set-count').textContent === '已有 120 张');

  await page.evaluate(() => document.querySelector('#k4ss-test-slot [data-action="show-now"]').click());
  await page.waitForFunction(() => document.querySelector('.k4ss-idle.is-showing'), null, { timeout: patience() });
  await page.mouse.move(400, 300);
  await page.mouse.move(420, 320);
  await page.waitForFunction(() => !document.querySelector('.k4ss-idle.is-showing'), null, { timeout: patience() });

  await page.evaluate(() => document.querySelector('#k4ss-test-slot [data-action="enter"]').click());
  await page.waitForFunction(() => !K4SideScreen.isActive(), null, { timeout: patience() });
  // The page leaves at once and then tells the back end; an exit queued behind that one ends
  // when the back end has answered.
  await page.evaluate(() => K4SideScreen.exit());
  assert.equal(await backEndActive(), false);
  await page.evaluate(() => window.__k4ssDispose());
});

test('as shipped the mode is frozen: entering only says so, nothing re-enters at start-up, and the settings section only explains', { skip }, async () => {
  const page = await mainPage({ unfrozen: false, settings: { monitor: 'FAKE-2', autoEnter: true, lastActive: true } });
  assert.equal(await page.evaluate(() => K4SideScreen.FROZEN), true);
  assert.equal(await page.evaluate(() => K4SideScreen.enter()), false);
  await page.waitForFunction(() => document.getElementById('errors').innerText.includes('副屏模式还在测试，暂时冻结了'));
  // The settings card's own section.
  await page.evaluate(() => K4CardRoutes.open('settings', 0, { section: 'sidescreen' }));
  await page.waitForFunction(() => [...document.querySelectorAll('.k4ss-set-frozen')].some((n) => n.isConnected));
  assert.equal(await page.evaluate(() => document.querySelector('.k4ss-set-frozen').textContent), '副屏模式还在测试，暂时冻结了（进不去，开软件也不会自动回到副屏）。');
  assert.equal(await page.evaluate(() => document.querySelector('.k4ss-set-frozen').parentNode.querySelectorAll('button, input').length), 0);
  // Well past the start-up's moment of re-entering.
  await page.waitForTimeout(3000);
  assert.equal(await page.evaluate(() => K4SideScreen.isActive()), false);
  assert.equal(await backEndActive(), false);
});
