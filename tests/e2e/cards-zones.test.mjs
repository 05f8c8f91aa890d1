// The card system on the real main page in Chromium, served by k4-page-host: the registry
// and routes as the page sees them, zone and detail opening, the 360 ms teardown and its
// cancellation (on the page's fake clock), pins and Esc, collapse and its restore.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { fileFixture } from './lib/fixture.mjs';
import { until, within } from './lib/link-bridge.mjs';
import { patience } from './lib/patience.mjs';
import { loneLines } from './lib/text-lines.mjs';
import { ringCut as measureRing } from './lib/focus-ring.mjs';

const k4 = fileFixture({ host: true, browser: true });
let page;
let clock;
// The main page as the program shows it, with the page API at document start. The page runs
// on the test's clock from its first line: a frame or timer the boot asked for on the real clock
// could otherwise run between two steps of a case once the clock is paused (a navigation
// shell's update between a hand-made open and Esc took the open for a navigation, and Esc then
// stepped back instead of closing). The clock is paused only once the page has booted, its rest
// included: a zone drawn by a module of the rest (the project schedule) showed "正在载入 …"
// when a loaded machine had not run the rest before the pause.
async function openMain() {
  return k4.openPage('/ui.html', { viewport: { width: 1360, height: 1100 }, query: { 'ui-test': '1' }, clock: true, boot: true });
}

beforeEach(async () => {
  page = await openMain();
  clock = page.k4Clock;
  await page.waitForFunction(() => window.K4CardManager && window.K4CardRoutes && typeof window.setCollapsed === 'function');
  // From here on nothing of the page runs unless the test runs its clock.
  await clock.pauseAt(Date.now() + 1000);
});
afterEach(async () => {
  const errors = page.k4Console.filter((l) => l.startsWith('pageerror'));
  await page.context().close();
  assert.deepEqual(errors, [], 'the page threw');
});

const state = () => page.evaluate(() => {
  const zones = document.getElementById('zones');
  const detail = document.getElementById('detail');
  return {
    cur: dzCur(), card: dzCurId(), zone: dzZoneSel(),
    zones: [...zones.classList].filter((c) => c === 'show' || c === 'closing').join(' '),
    detail: [...detail.classList].filter((c) => c === 'show' || c === 'closing').join(' '),
    collapsed: document.body.classList.contains('ui-collapsed'),
    anchorCollapsed: document.querySelector('.anchor').classList.contains('collapsed'),
    editing: detailEditing, used: detailUsed,
  };
});
// Navigation waits 220 ms before it highlights and commits.
async function navigate(card, zone, options) {
  await page.evaluate(([c, z, o]) => {
    window.__navDone = null;
    K4CardRoutes.open(c, z, o).then((v) => { window.__navDone = { v }; }, (e) => { window.__navDone = { e: String(e) }; });
  }, [card, zone, options || {}]);
  return settled(card + ' ' + zone);
}
// The layout manager may still be loading from the back end, which answers in real time:
// advance the page clock until the navigation settled, bounded by the wall clock, not by a
// number of steps (a loaded machine needs more of them).
async function settled(what) {
  for (const end = Date.now() + patience(); Date.now() < end;) {
    await clock.runFor(300);
    const done = await page.evaluate(() => window.__navDone);
    if (done) { if (done.e) throw new Error(done.e); return done.v; }
  }
  throw new Error('navigation did not settle: ' + what);
}
// The page's clock is paused, but CSS transitions run on the wall clock: a toggle still moving
// after a navigation or a collapse can slip out from under a click at its centre on a loaded
// machine. A click waits until no finite animation runs on the element or its ancestors.
const atRest = (selector) => until(selector + ' 停稳', () => page.evaluate((sel) => {
  const node = document.querySelector(sel);
  for (let n = node; n && n.getAnimations; n = n.parentElement) {
    if (n.getAnimations().some((a) => a.playState === 'running' && a.effect && a.effect.getComputedTiming().endTime !== Infinity)) return false;
  }
  return !!node;
}, selector), 10000);
const errorTexts = () => page.evaluate(() => [...document.querySelectorAll('#errors .error-card')].map((c) => c.textContent));

test('the page knows every card, audits clean (the cards their own modules mount included) and resolves routes', async () => {
  // The modules of the page's rest (the course card's among them) come once it has run: fetched
  // after the first frame, they may still be on their way when the clock is paused.
  await until('页面其余脚本跑完', () => page.evaluate(() => !K4LateScripts.restPending()));
  const r = await page.evaluate(() => ({
    ids: K4CardRegistry.ids(),
    audit: K4CardManager.audit(),
    engines: K4RouteRegistry.resolve(' engines '),
    service: K4RouteRegistry.resolve('service').id,
    skeleton: [...document.querySelectorAll('#stack > .block-card')].map((c) => c.dataset.card),
    dims: [...document.querySelectorAll('#stack > .block-card')].every((c) => c.querySelectorAll(':scope > .bc-dim').length === 1),
  }));
  assert.deepEqual(r.ids, r.skeleton);
  assert.deepEqual(r.audit.problems, [], 'the page reported cards that are there as missing');
  assert.deepEqual([r.engines.id, r.engines.options], ['engines/overview', { zone: 'all' }]);
  assert.equal(r.service, 'settings/account');
  assert.ok(r.dims, 'each card has exactly one darkening layer');
});

test('navigation opens L2 and L3 of a zone card; a big-zone card never shows an L3', async () => {
  const nav = await navigate('projects', 2);
  assert.equal(nav.cancelled, false);
  let s = await state();
  assert.deepEqual([s.card, s.zone, s.zones, s.detail], ['projects', 2, 'show', 'show']);
  const page2 = await page.evaluate(() => ({
    title: document.querySelector('#detail .dc-name').textContent,
    body: document.getElementById('dcBody').textContent,
    labels: [...document.querySelectorAll('#zones .zone:not(.pzone) .z-name')].map((n) => n.textContent),
  }));
  assert.equal(page2.title, '拍摄日程');
  assert.ok(page2.body.includes('添加日程'), 'the schedule is drawn in its zone: ' + page2.body);
  assert.deepEqual(page2.labels, ['项目管理', '本项目记录', '拍摄日程', 'Eagle 归档']);

  // Clicking a zone tile selects it and refills the L3.
  await page.click('#zones .zone[data-z="1"]');
  s = await state();
  assert.deepEqual([s.zone, s.detail, s.used], [1, 'show', true]);
  assert.equal(await page.evaluate(() => document.querySelector('#detail .dc-name').textContent), '本项目记录');

  // Settings has no L3: asking for one clears the leftover.
  await page.evaluate(() => { cur = dzIndexOfCard('settings'); openDetail(true); });
  s = await state();
  assert.equal(s.detail, '');
});

// The Eagle archive plug-in as the page reaches it through the relay: its interface on its own
// port, one session key, the catalog of three items, no receipts yet.
const EAGLE_KEY = 'ab'.repeat(24);
async function eaglePlugin() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const send = (status, body) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(body)); };
    if (req.headers.authorization !== 'Bearer ' + EAGLE_KEY) return send(401, { ok: false, code: 'EAGLE_PAIRING_REQUIRED', message: '连接码不对' });
    if (url.pathname === '/v1/status') return send(200, { ok: true, protocol: 1, capabilities: ['move-folder'], library: '素材库' });
    if (url.pathname === '/v1/receipts') return send(200, { ok: true, receipts: [] });
    if (url.pathname === '/v1/catalog') {
      return send(200, { ok: true, library: '素材库', selection: true, truncated: false, folders: [{ id: 'F1', name: '待整理' }],
        items: [{ id: 'E1', name: '春季海报 A 版', folders: ['F1'], tags: ['海报'] }, { id: 'E2', name: '春季海报 B 版', folders: [], tags: [] }, { id: 'E3', name: '海报C', folders: [], tags: [] }] });
    }
    return send(404, { ok: false, code: 'NOT_FOUND', message: '没有这个接口' });
  });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(41596, '127.0.0.1', resolve); });
  return { close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }) };
}

test('the Eagle archive page in the level-3 card names itself once, and shows each item found on a line of its own', async () => {
  const plugin = await eaglePlugin();
  try {
    await navigate('projects', 3);
    await page.fill('#dcBody [data-eagle="code"]', EAGLE_KEY);
    await page.click('#dcBody [data-eagle-action="connect"]');
    await until('Eagle 条目读出来', () => page.evaluate(() => document.querySelectorAll('#dcBody .eagle-item').length === 3));
    const seen = await page.evaluate(() => {
      const shown = (n) => n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden';
      const own = (n) => n.textContent.trim() === 'Eagle 归档' && ![...n.children].some((c) => c.textContent.trim() === 'Eagle 归档');
      const list = document.querySelector('#dcBody .eagle-items').getBoundingClientRect();
      const items = [...document.querySelectorAll('#dcBody .eagle-item')].map((n) => n.getBoundingClientRect());
      return {
        titles: [...document.getElementById('detail').querySelectorAll('*')].filter((n) => shown(n) && own(n)).length,
        // Each item starts at the list's left edge, below the one before it.
        ownLines: items.every((b, i) => Math.abs(b.left - list.left) < 1 && (i === 0 || b.top >= items[i - 1].bottom - 0.5)),
      };
    });
    // Before, the page drew a heading 「Eagle 归档」 of its own under the card's title.
    assert.equal(seen.titles, 1, 'the page says its name twice');
    // Before, the three items ran on as one paragraph, a tick box in the middle of the words.
    assert.equal(seen.ownLines, true, 'the items found run on as one paragraph');
  } finally { await plugin.close(); }
});

// The tools card's workspaces in the level-3 card. Its navigation row names the workspace and
// steps back from it; the workspace drew its own title and its own 「← 返回」 under that row too.
// The row's back leads where the workspace's own way out does (Esc inside it, the same close
// its 「← 返回」 made).
const WORKSPACES = [['tools/network', '网络体检', 'network'], ['tools/bookmarks', '浏览器书签与任务锁', 'browser-bookmarks'], ['tools/scopes', '图像示波器', 'scopes']];
test('a workspace in the level-3 card shows its title once and one way back, the card\'s, which leads where the workspace\'s own way out does', async () => {
  await until('页面其余脚本跑完', () => page.evaluate(() => !K4LateScripts.restPending()));
  const open = async (route) => {
    await page.evaluate((r) => {
      window.__navDone = null;
      K4RouteRegistry.open(r).then(() => { window.__navDone = { v: true }; }, (e) => { window.__navDone = { e: String(e) }; });
    }, route);
    await settled(route);
  };
  const left = async (route, id) => {
    await until(route + ' 离开', async () => {
      await clock.runFor(100);
      return page.evaluate((w) => !document.querySelector('[data-workspace="' + w + '"]') && !K4NavigationShell.state().pending, id);
    });
    const s = await state();
    return [s.card, s.zone, s.detail, await page.textContent('#detail [data-k4-nav-crumb]')];
  };
  for (const [route, title, id] of WORKSPACES) {
    await open(route);
    const seen = await page.evaluate((t) => {
      const d = document.getElementById('detail');
      const shown = (n) => n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden';
      const own = (n) => n.textContent.trim() === t && ![...n.children].some((c) => c.textContent.trim() === t);
      return {
        titles: [...d.querySelectorAll('*')].filter((n) => shown(n) && own(n)).map((n) => n.className || n.tagName),
        backs: [...d.querySelectorAll('button')].filter((b) => shown(b) && !b.disabled && /^返回/.test((b.getAttribute('aria-label') || b.textContent).trim())).map((b) => (b.hasAttribute('data-k4-nav-back') ? 'nav' : b.className)),
        rail: [...d.querySelectorAll('.k4-workspace-stack-rail button')].filter(shown).length,
      };
    }, title);
    assert.deepEqual(seen, { titles: ['k4-detail-crumb'], backs: ['nav'], rail: 2 }, route + ': the titles and the ways back the user sees in the level-3 card');
    const back = '#detail [data-k4-nav-back]';
    await atRest(back);
    await page.click(back);
    const byCard = await left(route, id);
    await open(route);
    await page.focus('[data-workspace="' + id + '"] .k4-workspace-body button:not([disabled]), [data-workspace="' + id + '"] .k4-workspace-body input');
    await page.keyboard.press('Escape');
    assert.deepEqual(byCard, await left(route, id), route + ': the card\'s back leads where the workspace\'s own way out does');
    assert.equal(byCard[2], 'show');
  }
});

test('the engines card opened first after start shows its own big panel alone, inside the window', async () => {
  const r = await page.evaluate(() => K4CardRoutes.open('engines', 0, {}).then((x) => !!(x && x.engines)));
  assert.equal(r, true);
  const shown = await page.evaluate(() => [...document.querySelectorAll('#zones > .zone.pzone')].filter((z) => z.getClientRects().length).map((z) => { const b = z.getBoundingClientRect(); return [z.id, b.bottom <= innerHeight]; }));
  // Before, every card's big panel stood in the zones' column and this one below them all.
  assert.deepEqual(shown, [['enginesZone', true]]);
});

test('the engines card opened first after start at a capability starts its page under the machine strip', async () => {
  const r = await page.evaluate(() => K4CardRoutes.open('engines', 0, { cap: 'matting' }).then((x) => !!(x && x.engines)));
  assert.equal(r, true);
  // With no clock run: the strip filled while the panel was still hidden measured 0, and the
  // page's first lines ran under the strip's words until something filled the strip again.
  await within('外挂页从机器状态条下面开始', () => page.evaluate(() => {
    const z = document.getElementById('enginesZone');
    const strip = z.querySelector('.ec-strip').getBoundingClientRect();
    return strip.height > 0 && z.querySelector('.ec-content').getBoundingClientRect().top >= strip.bottom - 1;
  }), 5000);
});

test('the engines card\'s big panel: every rail node is whole inside the rail, and no tier\'s state line ends in one character', async () => {
  await page.evaluate(() => K4CardRoutes.open('engines', 0, {}));
  // The rail starts under the machine strip once the page has measured the strip (a later
  // frame): only then does it have the height a user sees.
  const measured = () => page.evaluate(() => {
    const z = document.getElementById('enginesZone');
    const strip = z.querySelector('.ec-strip'), rail = z.querySelector('.ec-rail');
    return !!strip && !!rail && strip.offsetHeight > 0 && rail.getBoundingClientRect().top >= strip.getBoundingClientRect().bottom - 1;
  });
  for (const end = Date.now() + patience(); !(await measured());) {
    if (Date.now() > end) throw new Error('the engines panel never measured its strip');
    await clock.runFor(300);
  }
  const seen = await page.evaluate(() => {
    const list = document.querySelector('#enginesZone .ec-rail .rail-list');
    const bottom = list.getBoundingClientRect().bottom;
    const nodes = [...list.querySelectorAll('.ec-rail-node')].map((n) => [n.querySelector('.ec-rail-name').textContent, n.getBoundingClientRect().bottom <= bottom + 0.5]);
    // The last line of each state line under a tier's name, by the rectangles of its text.
    const lastLines = [...document.querySelectorAll('.ec-thead .ec-th-state')].map((st) => {
      const range = document.createRange();
      range.selectNodeContents(st);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      const top = Math.max(...rects.map((r) => r.top));
      const width = rects.filter((r) => Math.abs(r.top - top) < 1).reduce((w, r) => w + r.width, 0);
      return [st.textContent, width >= 1.5 * parseFloat(getComputedStyle(st).fontSize)];
    });
    return { nodes, lastLines };
  });
  // Before, the rail's last node (高性能) ran past the rail's foot and was cut mid-line.
  assert.deepEqual(seen.nodes, [['配置信息', true], ['基础', true], ['拓展', true], ['高性能', true]]);
  // Before, "要下 6.7G + N 卡" broke with 「卡」 alone on its second line.
  assert.ok(seen.lastLines.length === 3 && seen.lastLines.every(([, whole]) => whole), JSON.stringify(seen.lastLines));
});

// A capability's 「设置」 explains itself in notes with no field or title above them: each had
// become a 「?」 alone on a line of its own (two under 抠像, five under 细节还原), naming nothing.
test('a capability\'s settings show their notes as words, and every "?" there stands after what it explains', async () => {
  for (const [cap, words] of [['matting', '它们共用一个外挂引擎'], ['detail', '不改任何形状']]) {
    const r = await page.evaluate((c) => K4CardRoutes.open('engines', 0, { cap: c }).then((x) => !!(x && x.engines)), cap);
    assert.equal(r, true);
    const set = '#enginesZone [data-cap-block="' + cap + '"] .ec-cap-set';
    await within(cap + ' 的设置画好了', () => page.evaluate((sel) => !!document.querySelector(sel + ' [data-cap-settings]'), set), 5000);
    const seen = await page.evaluate((sel) => {
      const box = document.querySelector(sel);
      const lone = [...box.querySelectorAll('.k4-help')].filter((b) => b.getClientRects().length && !b.parentElement.textContent.replace(/[?？]/g, '').trim());
      return { lone: lone.map((b) => b.dataset.helpText), text: box.innerText };
    }, set);
    assert.deepEqual(seen.lone, [], cap + ': a 「?」 alone on its line');
    assert.ok(seen.text.includes(words), cap + ': the note is not shown as words: ' + seen.text);
  }
});

// The environment's row of the big panel: the core's state beside its name, and below it only a
// line that adds to it. A core not yet set up read 「未准备」 in the row and again on the line under it.
test('the engines card\'s big panel says its environment\'s state once', async () => {
  await page.evaluate(() => K4CardRoutes.open('engines', 0, {}));
  const lines = () => page.evaluate(() => {
    const row = document.querySelector('#enginesZone [data-engine-env]');
    if (!row || !row.getClientRects().length || !/核心/.test(row.textContent)) return null;
    return [...row.querySelectorAll('*')].filter((n) => !n.children.length && n.getClientRects().length && n.textContent.trim()).map((n) => n.textContent.trim());
  });
  // The row comes once the status outlet answers; the page's clock is advanced while it does not.
  const seen = await until('外挂能力的环境一行画好了', async () => (await lines()) || (await clock.runFor(300), null));
  assert.deepEqual(seen.filter((t, i) => seen.indexOf(t) !== i), [], 'a line said twice: ' + JSON.stringify(seen));
});

// The face's capability names stand in framed pills: a four-character name (「细节还原」,
// 「精修边缘」) filled its pill and touched the frame on both sides.
test('the engines card\'s face: every capability name has room inside its frame on both sides', async () => {
  await page.evaluate(() => { if (typeof closeAll === 'function') closeAll(); cur = dzIndexOfCard('engines'); setStack(); });
  const names = await page.evaluate(() => [...document.querySelectorAll('[data-ec-face] .ec-row > .ec-name')].filter((n) => n.textContent.trim()).map((n) => {
    const range = document.createRange();
    range.selectNodeContents(n);
    const text = range.getBoundingClientRect();
    const box = n.getBoundingClientRect();
    const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    return [n.textContent, Math.floor(Math.min(text.left - box.left, box.right - text.right)), lines];
  }));
  assert.ok(names.length >= 8 && names.some(([t]) => t === '细节还原'), JSON.stringify(names));
  // On one line, at least 4 px from each side: 3 px of the pill between its frame and the words.
  assert.deepEqual(names.filter(([, room, lines]) => room < 4 || lines !== 1).map(([t, room, lines]) => t + ' ' + room + ' px ' + lines + ' 行'), [], 'a name against its frame');
});

const ringCut = () => page.evaluate(measureRing);

// A level-3 page opens with its first control focused; reached again from the card's own row
// (✕, then Tab) it shows its ring. At the scroller's left edge the ring was cut there (项目管理's
// 「新建项目」), and on 日志 at its top as well.
test('a level-3 page\'s first button, reached by Tab, shows its focus ring whole', async () => {
  for (const [card, zone, first] of [['projects', 0, '新建项目'], ['debug', 2, '全部日志']]) {
    await navigate(card, zone);
    await page.focus('#detail > .k4-detail-nav > button:last-child');
    await page.keyboard.press('Tab');
    const seen = await ringCut();
    assert.equal(seen.label, first, card + ' 的第一个按钮没拿到焦点');
    assert.ok(seen.ring > 0, first + ' 拿到焦点却没有焦点框');
    assert.deepEqual(seen.cut, [], first + ' 的焦点框被切掉了');
  }
});

// A box that scrolls cuts what is drawn past its edges, and so the focus ring of a control at an
// edge: a card face's fields (「性能监视」 on the left of the debug face, 「网络体检」 on its right),
// the engines face's table, the dock's row of quick commands, the bookmark list (its last row's
// buttons along the bottom), the engines panel's rail, the settings panel (a row's 「?」 or
// 「官网」 that Tab scrolled in stood on the scroller's foot). The card itself clips at its
// rounded edge: its 「折叠面板」 stands 1 px under the card's top. Each is walked with Tab from
// its first control until the focus leaves it, as a user goes through it. A face is shown as the
// layout's 「显示」 does (the debug card is hidden until then).
const face = (id) => () => page.evaluate((c) => {
  if (typeof closeAll === 'function') closeAll();
  cur = dzIndexOfCard(c);
  layoutHidden.delete(cur);
  setStack();
}, id);
const RING_PLACES = [
  ['调试卡面', face('debug'), '[data-quick-card="debug"]', '详细调试日志'],
  ['设置卡面', face('settings'), '[data-quick-card="settings"]', null],
  ['外挂能力卡面的表', face('engines'), '[data-ec-face] .ec-grid', null],
  ['悬浮框的快捷', async () => {}, '#k4AgentDock .k4-dock-row2', null],
  ['书签', async () => {
    await page.evaluate(() => {
      window.__navDone = null;
      K4RouteRegistry.open('tools/bookmarks').then(() => { window.__navDone = { v: true }; }, (e) => { window.__navDone = { e: String(e) }; });
    });
    await settled('tools/bookmarks');
  }, '.k4-browser-prefs-list', null],
  ['卡片的折叠面板', face('debug'), '.block-card.is-current', '折叠面板'],
  ['外挂能力大面板的栏', () => navigate('engines', 0), '#enginesZone .ec-rail .rail-list', null],
  ['设置大面板', () => navigate('settings', 0, { section: 'presetfolder' }), '#settingsZone .sc-body', null],
];
test('controls reached by Tab inside a face, the engines table, the dock\'s quick commands and the bookmark list show their focus rings whole', async () => {
  await until('页面其余脚本跑完', () => page.evaluate(() => !K4LateScripts.restPending()));
  for (const [place, open, box, first] of RING_PLACES) {
    await open();
    // The face is drawn on the page's clock.
    await until(place + ' 有控件', async () => { await clock.runFor(100); return page.evaluate((b) => { const n = document.querySelector(b); return !!n && n.getClientRects().length > 0 && !!n.querySelector('button, input, select, textarea'); }, box); });
    // Onto the first control by keyboard, so that it shows its ring as a Tab does.
    const count = await page.evaluate((b) => {
      const all = [...document.querySelector(b).querySelectorAll('button, input, select, textarea, [tabindex]')].filter((n) => !n.disabled && n.tabIndex >= 0 && n.getClientRects().length);
      all[0].focus();
      return all.length;
    }, box);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    const seen = [];
    for (let i = 0; i < count && await page.evaluate((b) => document.querySelector(b).contains(document.activeElement), box); i++) {
      seen.push(await ringCut());
      await page.keyboard.press('Tab');
    }
    assert.ok(seen.length > 1, place + ' 按 Tab 没走到里面的控件');
    if (first) assert.equal(seen[0].label, first, place + ' 的第一个控件');
    assert.deepEqual(seen.filter((s) => !s.field && !(s.ring > 0)).map((s) => s.label), [], place + ' 拿到焦点却没有焦点框');
    assert.deepEqual(seen.filter((s) => s.cut.length).map((s) => s.label + '：' + s.cut.join('；')), [], place + ' 的焦点框被切掉了');
  }
});

// A route to 布局与恢复 outlines the whole manager for a moment. Its line stood 3 px off the rows'
// arrows, which is where the focus ring of an arrow reached by Tab is drawn: ring and line met.
test('the layout manager landed on from a route: its outline stands clear of the rows\' arrows and of an arrow\'s focus ring', async () => {
  await navigate('settings', 0, { section: 'layout' });
  await page.focus('#settingsZone [data-layout-section] .lm-row .lm-check');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  const seen = await page.evaluate(() => {
    const arrow = document.activeElement;
    const slot = arrow.closest('[data-layout-section]');
    const a = getComputedStyle(arrow), s = getComputedStyle(slot);
    const ring = arrow.getBoundingClientRect().right + parseFloat(a.outlineOffset) + parseFloat(a.outlineWidth);
    return {
      arrow: arrow.getAttribute('aria-label'), landed: slot.classList.contains('route-highlight'),
      gap: Math.round((slot.getBoundingClientRect().right + parseFloat(s.outlineOffset) - ring) * 10) / 10,
    };
  });
  assert.deepEqual([seen.arrow, seen.landed], ['下移生成', true]);
  assert.ok(seen.gap >= 2, '布局的外框和箭头的焦点框只隔 ' + seen.gap + ' px');
});

// The debug card's experiments stand two to a row in the level-3 card: 「加 2 张假参考图」 and
// 「清空全部参考图」 missed their line by a few pixels and put 「图」 alone under the rest.
test('the debug card\'s pages: no button leaves one character alone on a line', async () => {
  const lone = [];
  for (const zone of [0, 1, 2]) {
    await navigate('debug', zone);
    lone.push(...await page.evaluate(loneLines, '#dcBody button'));
  }
  assert.deepEqual(lone, [], 'a label ends in one character on a line of its own');
});

// At the smallest interface size (70 %) the page is drawn at seven tenths: the card faces'
// description lines, 10 px at 100 %, came out at 7 px on the screen.
test('at the smallest interface size the card faces\' description lines stay at least 9 px on the screen, as large as a title there', async () => {
  const sizes = () => page.evaluate(() => [...document.querySelectorAll('#stack .quick-card :is(.qc-help, .qc-status, .qc-group-head)')]
    .filter((n) => n.checkVisibility() && n.textContent.trim())
    .map((n) => Math.round(parseFloat(getComputedStyle(n).fontSize) * (window.__k4Zoom || 1) * 10) / 10));
  const at100 = await sizes();
  assert.ok(at100.length >= 3 && at100.every((px) => px === 10), JSON.stringify(at100));
  try {
    assert.equal((await page.evaluate(() => K4UiScale.set(70))).ok, true);
    const at70 = await sizes();
    assert.equal(at70.length, at100.length);
    assert.deepEqual(at70.filter((px) => px < 8.9), [], '70% 时说明文字只有这么大（屏幕上的 px）');
  } finally {
    // The size is the host's, kept for the next page.
    await page.evaluate(() => K4UiScale.set(100));
  }
});

// The Midjourney face's two lines, the window's state and the first-run hint, each stood on
// one line and both were cut by an ellipsis at the face's usual width.
test('the Midjourney card\'s face: its lines are whole, inside the face', async () => {
  await page.evaluate(() => { if (typeof closeAll === 'function') closeAll(); cur = dzIndexOfCard('midjourney'); setStack(); });
  const lines = await page.evaluate(() => {
    const inner = document.querySelector('[data-mj-face]').closest('.bc-inner').getBoundingClientRect();
    return [...document.querySelectorAll('[data-mj-face] .k4-mj-face-status, [data-mj-face] .k4-mj-face-line')].map((n) => {
      const b = n.getBoundingClientRect();
      return [n.textContent, n.scrollWidth <= n.clientWidth && b.left >= inner.left && b.right <= inner.right && b.bottom <= inner.bottom];
    });
  });
  assert.equal(lines.length, 2, JSON.stringify(lines));
  assert.deepEqual(lines.filter(([, whole]) => !whole), [], 'a line cut or outside the face');
});

test('the records card with no run recorded yet, reached while the engines card\'s big panel is open, shows no other card\'s panel beside it', async () => {
  // The way there of the assistant's open-card tool, the records routes and a click on a buried
  // card beside an open workspace: the card route.
  await navigate('engines', 0);
  const at = await page.evaluate(() => { const b = document.getElementById('enginesZone').getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; });
  const over = () => page.evaluate(([x, y]) => { const n = document.elementFromPoint(x, y); return n ? (n.closest('.zone.pzone') || {}).id || n.tagName : null; }, at);
  assert.equal(await over(), 'enginesZone');
  // This HOME has no run: the records card's face is all it has to show.
  await navigate('history', 0);
  await clock.runFor(400);
  const s = await state();
  assert.equal(s.card, 'history');
  assert.notEqual(await over(), 'enginesZone', 'the engines panel still stands where it was, beside the records card');
  assert.equal(s.zones, '');
});

test('the generation card\'s big page shows a run\'s results side by side, each image inside the page\'s column', async () => {
  await navigate('generation', 0);
  await page.evaluate(async () => {
    const result = async (hue) => {
      const c = document.createElement('canvas');
      c.width = 1024; c.height = 768;
      const x = c.getContext('2d');
      x.fillStyle = `hsl(${hue} 60% 50%)`;
      x.fillRect(0, 0, c.width, c.height);
      return { imgId: await IMG.putFromCanvas(c) };
    };
    aiRuntime.outputs = [await result(10), await result(200)];
    aiRefreshInPlace();
    await Promise.all([...document.querySelectorAll('#gensec-results .ai-thumb img')].map((i) => i.decode()));
  });
  const at = await page.evaluate(() => {
    const col = document.querySelector('#generationZone .gp-column').getBoundingClientRect();
    return { col: [col.left, col.right], images: [...document.querySelectorAll('#gensec-results .ai-thumb img')].map((i) => { const b = i.getBoundingClientRect(); return [b.left, b.right, b.top]; }) };
  });
  assert.equal(at.images.length, 2);
  for (const [left, right] of at.images) assert.ok(left >= at.col[0] && right <= at.col[1], `a result reaches past the column ${JSON.stringify(at)}`);
  assert.equal(at.images[0][2], at.images[1][2], 'the two results stand one under the other');
});

// The community card's big page for a signed-in account, the module's service slot answering as
// the online service does: ten on the leaderboard, twelve shares.
test('the community card\'s big page: the period in view looks pressed, its privacy choices are the page\'s switches, and what a press answers shows where the user is', async () => {
  await page.evaluate(() => {
    const account = { id: 'acc-me', share_activity: true, show_rank_name: false };
    const entries = Array.from({ length: 10 }, (_, i) => ({ rank: i + 1, accountId: 'acc-' + i, displayName: '修图的人 ' + i, imageCount: 100 - i }));
    const prompts = Array.from({ length: 12 }, (_, i) => ({ id: 'p' + i, title: '分享 ' + i, prompt: '提示词 ' + i, display_name: '作者', likes: 20 - i, metadata: {} }));
    K4Community.configure({ backend: {
      state: () => ({ signedIn: true, account }), onChange: () => () => {},
      communitySummary: async () => ({ activeUsers: 3 }), leaderboard: async () => ({ entries }),
      communityPrompts: async () => ({ prompts }), communityPrivacy: async () => ({ ok: true }),
    } });
  });
  await navigate('community', 0, { section: 'rank' });
  await until('社区卡的分享', () => page.evaluate(() => document.querySelectorAll('#communityZone .k4-community-post').length === 12));

  const looks = await page.evaluate(() => {
    const look = (b) => { const cs = getComputedStyle(b); return cs.backgroundColor + ' ' + cs.borderColor; };
    const periods = [...document.querySelectorAll('#communityZone [data-community-section=rank] button[aria-pressed]')];
    const native = [...document.querySelectorAll('#communityZone input[type=checkbox]')].filter((b) => {
      const cs = getComputedStyle(b);
      return b.getClientRects().length && cs.appearance !== 'none' && Number(cs.opacity) > 0 && b.getBoundingClientRect().width > 1;
    }).map((b) => b.closest('label').textContent);
    return { pressed: periods.filter((b) => b.getAttribute('aria-pressed') === 'true').map(look), others: periods.filter((b) => b.getAttribute('aria-pressed') === 'false').map(look), native };
  });
  assert.equal(looks.pressed.length, 1);
  assert.ok(!looks.others.includes(looks.pressed[0]), 'the period in view looks like the others: ' + JSON.stringify(looks));
  assert.deepEqual(looks.native, [], 'the browser\'s own check box on the community page');

  // A press high on the page (a privacy switch) and one in the shares: its answer was the page's
  // last line, screens below what was pressed.
  for (const [what, target] of [['隐私开关', '#communityZone label:has([data-community-privacy=showRankName])'], ['复制', '#communityZone [data-community-copy]']]) {
    await page.evaluate(() => { for (const n of document.querySelectorAll('#communityZone .k4-community-status')) n.textContent = ''; });
    await page.click(target);
    await until(what + '之后的状态行', () => page.evaluate(() => !!document.querySelector('#communityZone .k4-community-page > .k4-community-status').textContent));
    const at = await page.evaluate(() => {
      const body = [...document.querySelectorAll('#communityZone .sc-body')].find((n) => n.getClientRects().length).getBoundingClientRect();
      const line = document.querySelector('#communityZone .k4-community-page > .k4-community-status').getBoundingClientRect();
      return { view: [Math.round(body.top), Math.round(body.bottom)], line: [Math.round(line.top), Math.round(line.bottom)] };
    });
    assert.ok(at.line[0] >= at.view[0] && at.line[1] <= at.view[1], `${what}: what the press answered is out of view ${JSON.stringify(at)}`);
  }
});

test('a reopen within 360 ms of a close cancels the teardown; after 360 ms it is gone', async () => {
  await navigate('debug', 0);
  // closeZones keeps the L3; opening the L3 again during the closing phase keeps the L2.
  await page.evaluate(() => closeZones());
  assert.equal((await state()).zones, 'closing');
  await clock.runFor(200);
  await page.evaluate(() => openDetail(false));
  await clock.runFor(400);
  let s = await state();
  assert.deepEqual([s.zones, s.detail], ['show', 'show']);

  // closeAll, then a reopen 300 ms later: both stay.
  await page.evaluate(() => closeAll());
  s = await state();
  assert.deepEqual([s.zones, s.detail], ['closing', 'closing']);
  await clock.runFor(300);
  await page.evaluate(() => openDetail(false));
  await clock.runFor(500);
  s = await state();
  assert.deepEqual([s.zones, s.detail], ['show', 'show']);

  // Left alone, the closing phase ends in a clean hidden state.
  await page.evaluate(() => closeAll());
  await clock.runFor(359);
  assert.equal((await state()).zones, 'closing');
  await clock.runFor(2);
  s = await state();
  assert.deepEqual([s.zones, s.detail, s.used, s.editing], ['', '', false, false]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#zones .zone.sel').length), 0);
});

test('Esc closes everything; a pinned L2 stays under Esc, click outside and focus loss, and locks the group', async () => {
  // Opened by hand (no navigation history, so Esc is not a step back of the navigation shell).
  await page.evaluate(() => { cur = dzIndexOfCard('debug'); fillZonesNow(); selectZone(1); openDetail(false); });
  let s = await state();
  assert.deepEqual([s.zones, s.detail], ['show', 'show']);
  const shellBefore = await page.evaluate(() => K4NavigationShell.state());
  await page.keyboard.press('Escape');
  await clock.runFor(400);
  s = await state();
  assert.deepEqual([s.zones, s.detail], ['', ''], 'after Esc the zones and the detail are still up; the navigation shell before Esc: ' + JSON.stringify(shellBefore) + ', now ' + JSON.stringify(await page.evaluate(() => K4NavigationShell.state())));

  await page.evaluate(() => { window.settingsRuntime = { zonePinEnabled: true }; });
  await navigate('debug', 1);
  await clock.runFor(10);
  await page.evaluate(() => zonesPinSync());
  await page.dispatchEvent('#detail ~ .detail-pin', 'click');
  assert.ok((await errorTexts()).some((t) => t.includes('先钉住二级面板，才能钉三级')), 'the L3 pin needs the L2 pin');
  await page.dispatchEvent('#zones .zones-pin', 'click');
  const pin = await page.evaluate(() => ({ holds: zonesPinHolds(), title: document.querySelector('#zones .zones-pin').title }));
  assert.equal(pin.holds, true);
  assert.match(pin.title, /^二级已钉住/);

  await page.keyboard.press('Escape');
  await clock.runFor(400);
  s = await state();
  assert.deepEqual([s.zones, s.detail], ['show', ''], 'Esc closes only the unpinned L3 and keeps the pinned L2');
  assert.ok((await errorTexts()).some((t) => t.includes('二级面板钉着呢')));

  // Another card is locked out while the pin holds; the pinned card itself still navigates.
  const other = await navigate('projects', 0);
  assert.equal(other.cancelled, true);
  const same = await navigate('debug', 2);
  assert.equal(same.cancelled, false);
  s = await state();
  assert.deepEqual([s.card, s.zone, s.zones, s.detail], ['debug', 2, 'show', 'show']);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await page.mouse.click(1300, 1050);
  await clock.runFor(400);
  s = await state();
  assert.deepEqual([s.zones, s.detail], ['show', ''], 'click outside and focus loss close only the L3 under the pin');

  // Unpinned, a click outside closes everything.
  await page.dispatchEvent('#zones .zones-pin', 'click');
  await page.mouse.click(1300, 1050);
  await clock.runFor(400);
  assert.equal((await state()).zones, '');
});

test('collapse is refused while a decision card is open', async () => {
  await page.evaluate(() => { window.__decision = UI.dialog({ title: '要不要删掉', body: '确认一下' }); });
  await page.evaluate(() => setCollapsed(true));
  let s = await state();
  assert.equal(s.collapsed, false);
  assert.ok((await errorTexts()).some((t) => t.includes('有一条要你决定的提示还开着，先处理它，再收起面板')));
  await page.evaluate(() => window.__decision.close());
  await clock.runFor(500);
  await page.evaluate(() => setCollapsed(true));
  s = await state();
  assert.deepEqual([s.collapsed, s.anchorCollapsed], [true, true]);
  const toggles = await page.evaluate(() => [...document.querySelectorAll('[data-collapse-toggle]')].every((b) => b.title === '展开面板' && b.getAttribute('aria-expanded') === 'false'));
  assert.ok(toggles);
});

test('collapse then expand restores the open panels, the zone and the typing mark', async () => {
  await navigate('projects', 2);
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.id = 'typed';
    document.getElementById('dcBody').appendChild(input);
  });
  await page.fill('#typed', '草稿');
  const toggle = '.block-card[data-card="projects"] [data-collapse-toggle]';
  await atRest(toggle);
  await page.click(toggle, { force: true });
  let s = await state();
  assert.deepEqual([s.collapsed, s.zones, s.detail], [true, 'closing', 'closing']);
  await clock.runFor(500);
  s = await state();
  assert.deepEqual([s.zones, s.detail], ['', '']);
  await atRest(toggle);
  await page.click(toggle, { force: true });
  s = await state();
  assert.deepEqual([s.collapsed, s.card, s.zone, s.zones, s.detail, s.editing], [false, 'projects', 2, 'show', 'show', true]);
  assert.equal(await page.inputValue('#typed'), '草稿', 'the L3 content is still in place');
  // The typing mark keeps the panels open across a click into Photoshop.
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await clock.runFor(400);
  assert.equal((await state()).detail, 'show');

  // An expand within 360 ms is not torn down by the collapse's pending close.
  await page.evaluate(() => setCollapsed(true));
  await clock.runFor(100);
  await page.evaluate(() => setCollapsed(false));
  await clock.runFor(500);
  s = await state();
  assert.deepEqual([s.collapsed, s.zones, s.detail], [false, 'show', 'show']);

  // Collapse releases the pins.
  await page.evaluate(() => { window.settingsRuntime = { zonePinEnabled: true }; zonesPinSync(); });
  await page.dispatchEvent('#zones .zones-pin', 'click');
  await page.evaluate(() => { setCollapsed(true); setCollapsed(false); });
  assert.equal(await page.evaluate(() => zonesPinHolds()), false);
});
