// The tool strip on the real main page: k4-page-host with its link bridge on the plug-in's
// fixed port, the program's own plug-in holding two documents (its Photoshop model), Chromium at
// 1000 × 1000. The strip's motion, switch, size and closing; the missing pieces; the preset
// binding; the live scopes panel and the scopes' read gate; the scopes workspace; the debug
// page's return lab. The port is fixed, so this file runs in a
// network of its own (scripts/with-test-env; scripts/run-e2e runs every file so).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';
import { ringCut } from './lib/focus-ring.mjs';

const DOCS = [
  { id: 101, name: 'first.psd', width: 200, height: 150, pattern: 0, selection: { left: 10, top: 20, right: 74, bottom: 68 } },
  { id: 102, name: 'second.psd', width: 300, height: 200, pattern: 17 },
];
let host, browser, plugin, page;

// Every strip phase the body goes through, in order, from the page's start.
const PHASES = `document.addEventListener('DOMContentLoaded', () => {
  window.__twPhases = [];
  new MutationObserver(() => window.__twPhases.push(document.body.getAttribute('data-k4tw-phase') || ''))
    .observe(document.body, { attributes: true, attributeFilter: ['data-k4tw-phase'] });
});`;

// The program's own plug-in, or the double where the plug-in's answers must be scripted (a
// failure of its own, the return lab's report).
async function startPlugin({ double = false, ...extra } = {}) {
  if (plugin) await plugin.stop();
  plugin = double || extra.script ? k4.plugin({ docs: DOCS, maxCommands: 100000, deadline: 900, wait: 1000, ...extra }) : k4.uxpPlugin({ docs: DOCS });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
}
const count = (ev, action) => plugin.events.filter((e) => e.ev === ev && (!action || e.action === action)).length;
const answered = (action) => count('result', action);
async function model(line) {
  const n = count('model');
  plugin.send(line);
  await until('the model took "' + line + '"', () => count('model') > n, 10000);
}
async function steer(line, ev) {
  const n = count(ev);
  plugin.send(line);
  await until('the plug-in took "' + line + '"', () => count(ev) > n, 10000);
}

const k4 = fileFixture({ skip }, async () => {
  [host, browser] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser()]);
  const context = await k4.mainContext({ viewport: { width: 1000, height: 1000 } });
  await context.addInitScript({ content: PHASES });
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  await page.waitForFunction(() => window.PRESETS && PRESETS.mem.ready && document.querySelector('.pu-layer'), null, { timeout: patience() });
  // What the page reports and counts, beside showing it.
  await page.evaluate(() => {
    window.__reports = [];
    const report = ERR.report;
    ERR.report = function (code, o) { window.__reports.push([code, o && o.message]); return report.apply(this, arguments); };
    window.__telemetry = [];
    const action = K4Telemetry.action;
    K4Telemetry.action = function (...args) { window.__telemetry.push(args); return action.apply(this, args); };
  });
  await startPlugin();
  k4.defer(() => page.context().close());
});

const reports = (code) => page.evaluate((c) => window.__reports.filter((r) => r[0] === c).map((r) => r[1]), code);
const phase = () => page.evaluate(() => document.body.getAttribute('data-k4tw-phase') || '');
const settled = () => page.waitForFunction(() => !document.body.hasAttribute('data-k4tw-phase') && !document.querySelector('#dcBody > .k4tw')
  && !document.querySelector('.k4tw-yielded'), null, { timeout: patience() });
const opened = (key) => page.waitForFunction((k) => document.body.getAttribute('data-k4tw-phase') === 'open'
  && !!document.querySelector('#dcBody > .k4tw[data-tw-key="' + k + '"]'), key, { timeout: patience() });
const rect = () => page.evaluate(() => { const r = document.getElementById('detail').getBoundingClientRect(); return { left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) }; });
// The preset card in front with the tool list open, as the user reaches it.
async function toolList() {
  await page.evaluate(() => { cur = CARD_PRESETS; if (typeof setStack === 'function') setStack(); PRESETUI.applyZoom(false); PRESETUI.selectAsset(K4ToolSilhouettes.hub.id); });
  await page.waitForSelector('#presetZone .pz-tool-row[data-tool-key="glow"]', { state: 'visible', timeout: patience() });
}
async function openFromList(key) {
  await toolList();
  await page.click('#presetZone .pz-tool-row[data-tool-key="' + key + '"]');
  await opened(key);
}
async function closeStrip() {
  if (await page.evaluate(() => !!document.querySelector('#dcBody > .k4tw'))) await page.evaluate(() => K4ToolWorkbench.close());
  await settled();
}

test('the strip: 辉光 from the tool list runs its four phases, takes the stored size clamped to the work area, keeps its place for 图像示波器, and closes three ways', { skip, timeout: testLimit() }, async () => {
  await page.evaluate(() => { localStorage.setItem('lumivander.toolCardBox.v1', JSON.stringify({ w: 1000, h: 2000 })); window.__twPhases.length = 0; });
  await openFromList('glow');
  assert.deepEqual(await page.evaluate(() => window.__twPhases), ['gathering', 'morphing', 'expanding', 'open']);
  const frame = await page.evaluate(() => {
    const f = document.querySelector('#dcBody > .k4tw');
    const errors = document.getElementById('errors');
    return { tag: f.querySelector('.k4tw-tag').textContent, title: f.querySelector('.k4tw-title').textContent, main: f.querySelector('[data-twrun]').textContent,
      zonesYielded: document.getElementById('zones').classList.contains('k4tw-yielded'), errorsYielded: errors.classList.contains('k4tw-yielded') || !!errors.closest('.k4tw-yielded') };
  });
  assert.deepEqual(frame, { tag: '本机计算', title: '辉光', main: '抓取选区并预览辉光', zonesYielded: true, errorsYielded: false });
  // 1000 × 2000 is more than the window holds: the strip fills the work area.
  const area = await page.evaluate(() => { const a = K4FloatingBars.workArea(); return { left: 8, top: Math.round(a.top), width: window.innerWidth - 16, height: Math.round(a.bottom - a.top) }; });
  assert.deepEqual(await rect(), area);

  // The switch unmounts the first panel (its base-tool box empties) before the next frame comes in.
  await page.evaluate(() => {
    window.__swaps = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.removedNodes) if (n.nodeType === 1) window.__swaps.push('-' + (n.classList.contains('k4tw') ? n.dataset.twKey : n.className));
        for (const n of r.addedNodes) if (n.nodeType === 1 && n.classList.contains('k4tw')) window.__swaps.push('+' + n.dataset.twKey);
      }
    }).observe(document.getElementById('dcBody'), { childList: true, subtree: true });
    K4ToolWorkbench.open('image-scopes');
  });
  await opened('image-scopes');
  const swaps = await page.evaluate(() => window.__swaps);
  assert.ok(swaps.indexOf('-tp-panel') >= 0 && swaps.indexOf('-tp-panel') < swaps.indexOf('-glow') && swaps.indexOf('-glow') < swaps.indexOf('+image-scopes'), swaps.join(' '));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(await rect(), area, 'the switch keeps the rectangle');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#dcBody > .k4tw').length), 1);

  // A double click on the grip forgets the stored size.
  await page.dblclick('#dcBody [data-twgrip]');
  await page.waitForFunction(() => { const r = document.getElementById('detail').getBoundingClientRect(); return Math.round(r.width) === 300 && Math.round(r.height) === 800; }, null, { timeout: patience() });
  assert.equal(await page.evaluate(() => localStorage.getItem('lumivander.toolCardBox.v1')), null);

  // "返回工具列表（Esc）" closes the strip only: the tool list comes back.
  await page.click('#dcBody .k4tw-back');
  await settled();
  assert.deepEqual(await page.evaluate(() => [document.getElementById('zones').classList.contains('show'), !!document.querySelector('#presetZone .pz-tool-row')]), [true, true]);
  assert.equal(await page.evaluate(() => K4ToolWorkbench.isOpen()), false);

  // "全部收起" closes the level-2 and level-3 cards too.
  await openFromList('glow');
  await page.click('#dcBody .k4tw-close');
  await settled();
  await page.waitForFunction(() => !document.getElementById('zones').classList.contains('show') && !document.getElementById('detail').classList.contains('show'), null, { timeout: patience() });

  // Escape closes.
  await openFromList('glow');
  await page.keyboard.press('Escape');
  await settled();
  assert.equal(await page.evaluate(() => K4ToolWorkbench.current()), null);

  // A close during "gathering" leaves no active tool, at once and after the motion.
  await toolList();
  const during = await page.evaluate(() => {
    document.querySelector('#presetZone .pz-tool-row[data-tool-key="glow"]').click();
    const at = document.body.getAttribute('data-k4tw-phase');
    K4ToolWorkbench.close();
    return { at, current: K4ToolWorkbench.current(), open: K4ToolWorkbench.isOpen() };
  });
  assert.deepEqual(during, { at: 'gathering', current: null, open: false });
  await settled();
  assert.equal(await page.evaluate(() => document.getElementById('detail').classList.contains('k4tw-host')), false);
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
});

// What a panel's rows show wrong in the open strip: a checkbox left to the browser's own look, a
// field narrower than its row, a slider's value on a line of its own, sliders whose tracks do
// not start and end together, a button standing shorter than the others of its row.
const panelFaults = () => page.evaluate(() => {
  const body = document.querySelector('#dcBody > .k4tw .k4tw-body');
  const shown = (n) => n.getClientRects().length > 0;
  const name = (n) => n.textContent.trim().slice(0, 12);
  const out = [];
  for (const c of body.querySelectorAll('input[type="checkbox"]')) if (shown(c) && getComputedStyle(c).appearance !== 'none') out.push('浏览器画的勾选框：' + name(c.closest('label') || c.parentElement));
  for (const row of body.querySelectorAll('.k4ct-row')) {
    const field = row.querySelector(':scope > :is(textarea, input:not([type]), input[type="text"], input[type="number"], .uisel-trigger)');
    if (field && shown(field) && field.getBoundingClientRect().right < row.getBoundingClientRect().right - 2) out.push('比一行窄的输入框：' + name(row));
  }
  const ranges = [...body.querySelectorAll('input[type="range"]')].filter(shown);
  // A value read-out follows its slider in the grid rows (the glow panel names its value in the
  // label above and puts help under the slider).
  for (const r of ranges) {
    const value = r.parentElement.matches('.k4ct-row, .k4tw-slider') ? r.nextElementSibling : null;
    if (!value || !shown(value)) continue;
    const a = r.getBoundingClientRect(), b = value.getBoundingClientRect();
    if (b.top >= a.bottom || b.bottom <= a.top) out.push('数值掉到下一行：' + name(r.parentElement));
  }
  for (const row of body.querySelectorAll('.k4tw-btns')) {
    const buttons = [...row.querySelectorAll(':scope > button')].filter(shown).map((b) => [b, b.getBoundingClientRect()]);
    for (const [b, r] of buttons) if (buttons.some(([o, q]) => o !== b && Math.abs(q.top - r.top) < q.height && q.height - r.height > 1)) out.push('比同一行矮的按钮：' + name(b));
  }
  const spread = (f) => { const xs = ranges.map((r) => f(r.getBoundingClientRect())); return Math.max(...xs) - Math.min(...xs); };
  if (ranges.length > 1 && (spread((b) => b.left) > 1 || spread((b) => b.right) > 1)) out.push('滑条没对齐');
  return out;
});

test('the panels\' rows: switches drawn by the strip, fields as wide as their rows, sliders in one column with their values beside them, a row\'s buttons of one height; a switch still toggles by its label and by Space', { skip, timeout: testLimit() }, async () => {
  const ready = { dlss: '[data-twdl]', partition: '.k4tw-docrow input', hemisynth: '[data-creative-tools] .k4ct-row', scene: '[data-creative-tools] .k4ct-row', kao: '[data-creative-tools] [data-effect]', glow: '[data-glow="copyHighlights"]', 'color-match': '[data-twct="clear-b"]', 'color-grade': '[data-twct="clear-a"]' };
  const faults = {};
  for (const [key, selector] of Object.entries(ready)) {
    await page.evaluate((k) => K4ToolWorkbench.open(k), key);
    await opened(key);
    await page.waitForSelector('#dcBody ' + selector, { timeout: patience() });
    faults[key] = await panelFaults();
  }
  assert.deepEqual(faults, { dlss: [], partition: [], hemisynth: [], scene: [], kao: [], glow: [], 'color-match': [], 'color-grade': [] });

  // The effects' switches are real checkboxes still: Space on one turns its effect off (its
  // slider with it), a click on it turns it back on.
  await page.evaluate(() => K4ToolWorkbench.open('kao'));
  await opened('kao');
  await page.waitForSelector('#dcBody [data-creative-tools] [data-effect]', { timeout: patience() });
  const first = '#dcBody [data-creative-tools] [data-effect="' + await page.getAttribute('#dcBody [data-effect]', 'data-effect') + '"]';
  const effect = () => page.$eval(first, (r) => { const sw = r.parentElement.querySelector('input[type="checkbox"]'); return { on: sw.checked, slider: !r.disabled }; });
  assert.deepEqual(await effect(), { on: true, slider: true });
  await page.focus(first + ' ~ input[type="checkbox"]');
  await page.keyboard.press('Space');
  await page.waitForFunction((sel) => document.querySelector(sel).disabled, first, { timeout: patience() });
  assert.deepEqual(await effect(), { on: false, slider: false });
  await page.click(first + ' ~ input[type="checkbox"]');
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, first, { timeout: patience() });
  assert.deepEqual(await effect(), { on: true, slider: true });

  // A document of the region tools' list: a click on its name and Space on its switch.
  await page.evaluate(() => K4ToolWorkbench.open('partition'));
  await opened('partition');
  const doc = '#dcBody .k4tw-docrow:has(input[data-doc-id="101"])';
  await page.waitForSelector(doc, { timeout: patience() });
  const checked = () => page.$eval(doc + ' input', (c) => c.checked);
  const before = await checked();
  await page.click(doc + ' span');
  assert.equal(await checked(), !before, 'a click on the name toggles the document');
  await page.focus(doc + ' input');
  await page.keyboard.press('Space');
  assert.equal(await checked(), before, 'Space toggles it back');
  // Each document's switch, reached by Tab, shows its focus ring whole: the list scrolls, and cut
  // the ring at its left.
  const list = '#dcBody [data-twregdocs]';
  await page.focus(list + ' input');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  const rings = [];
  for (let i = 0; i < DOCS.length && await page.$eval(list, (l) => l.contains(document.activeElement)); i++) {
    rings.push(await page.evaluate(ringCut));
    await page.keyboard.press('Tab');
  }
  assert.equal(rings.length, DOCS.length, '按 Tab 走到每个文档的开关');
  assert.deepEqual(rings.filter((r) => !(r.ring > 0) || r.cut.length).map((r) => r.label + '：' + (r.cut.join('；') || '没有焦点框')), [], '文档开关的焦点框被切掉了');
  await closeStrip();
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
});

// A region panel before any region: the stitch list said 「还没有区域」 with how to add one, and
// so did the preview's caption under it and the state at the foot, three times in one column.
test('a region panel before any region says each thing once', { skip, timeout: testLimit() }, async () => {
  const ready = { partition: '.k4tw-docrow input', tiles: '[data-twreglabel]', stitch: '[data-twregregions] > *' };
  const repeated = {};
  for (const [key, selector] of Object.entries(ready)) {
    await page.evaluate((k) => K4ToolWorkbench.open(k), key);
    await opened(key);
    await page.waitForSelector('#dcBody ' + selector, { timeout: patience() });
    repeated[key] = await page.evaluate(() => {
      const lines = [...document.querySelectorAll('#dcBody > .k4tw *')].filter((n) => !n.children.length && n.tagName !== 'OPTION' && n.getClientRects().length && n.textContent.trim())
        .map((n) => n.textContent.trim());
      return lines.filter((t, i) => lines.indexOf(t) !== i);
    });
  }
  assert.deepEqual(repeated, { partition: [], tiles: [], stitch: [] });
  await closeStrip();
});

test('missing pieces: the fallback and aux reports, the process-video hint, and the error card over an open strip stays clickable', { skip, timeout: testLimit() }, async () => {
  // The process-video module taken away, as a page missing its file would be.
  await page.evaluate(() => { window.__psdVideo = window.K4PsdVideo; delete window.K4PsdVideo; window.__reports.length = 0; K4ToolWorkbench.open('psd-video'); });
  await opened('psd-video');
  await page.click('#dcBody [data-twrun]');
  const text = '这个工具的工作面还没接上（psd-video）。功能模块可能没加载，重新打开软件再试。';
  await until('the fallback reported', async () => (await reports('TOOL_OPEN_FAILED')).includes(text));
  // A decision card in the error stack answers a click while the strip is open.
  await page.evaluate(() => { window.__confirmed = false; UI.dialog({ title: '要继续吗', body: '继续之前先确认', confirm: '继续', onConfirm: () => { window.__confirmed = true; } }); });
  const confirm = '#errors .error-detail button[data-a="confirm"]';
  if (!(await page.isVisible(confirm))) await page.click('#errors .error-card:has(.ec-title:text-is("要继续吗"))');
  await page.waitForSelector(confirm, { state: 'visible', timeout: patience() });
  const hit = await page.$eval(confirm, (b) => { const r = b.getBoundingClientRect(); const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return !!at && b.contains(at); });
  assert.equal(hit, true, 'the confirmation is the topmost element under the pointer');
  await page.click(confirm);
  await page.waitForFunction(() => window.__confirmed === true, null, { timeout: patience() });
  assert.equal(await page.evaluate(() => K4ToolWorkbench.isOpen()), true);

  // An aux button nobody wired.
  await page.evaluate(() => { const b = document.createElement('button'); b.type = 'button'; b.setAttribute('data-twaux', 'nope'); b.textContent = '?'; document.querySelector('#dcBody .k4tw-body').appendChild(b); b.click(); });
  await until('the aux report', async () => (await reports('TOOL_OPEN_FAILED')).includes('这个按钮还没接上（nope）。先用工具主页面的对应功能。'));

  await page.evaluate(() => K4ToolWorkbench.open('psd-video'));
  await opened('psd-video');
  assert.match(await page.textContent('#dcBody .k4tw-body'), /修图过程视频模块没加载，重新打开软件再试。/);
  await closeStrip();
  await page.evaluate(() => { window.K4PsdVideo = window.__psdVideo; });
});

test('preset binding: the scopes panel\'s switch and chips store the whole value set in the tool preset; telemetry gets only tool, key and step', { skip, timeout: testLimit() }, async () => {
  const id = '__tool_image-scopes_default__';
  await page.evaluate(async (pid) => { const p = PRESETS.presetById(pid); await PRESETS.savePreset(Object.assign({}, p, { content: '' })); window.__telemetry.length = 0; }, id);
  await openFromList('image-scopes');
  await page.click('#dcBody [data-twp="skin"]');
  await page.click('#dcBody [data-twpg="gain"][data-twpv="4"]');
  await until('both values stored', () => page.evaluate((pid) => { try { const v = JSON.parse(PRESETS.presetById(pid).content); return v.skin === 0 && String(v.gain) === '4'; } catch (_) { return false; } }, id));
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#dcBody [data-twp="skin"]').getAttribute('aria-checked'), document.querySelector('#dcBody [data-twpg="gain"].on').dataset.twpv]), ['false', '4']);
  const tool = await page.evaluate(() => window.__telemetry.filter((a) => a[0] === 'tool'));
  assert.ok(tool.length >= 1);
  for (const a of tool) { assert.equal(a.length, 3, JSON.stringify(a)); assert.equal(a[1], 'image-scopes'); assert.equal(typeof a[2], 'string'); }

  // Reopened, the panel shows what the preset holds; a store that refuses says so.
  await closeStrip();
  await openFromList('image-scopes');
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#dcBody [data-twp="skin"]').getAttribute('aria-checked'), document.querySelector('#dcBody [data-twpg="gain"].on').dataset.twpv]), ['false', '4']);
  await page.evaluate(() => { window.__reports.length = 0; window.__savePreset = PRESETS.savePreset; PRESETS.savePreset = async () => { throw new Error('磁盘满了'); }; });
  try {
    await page.click('#dcBody [data-twp="skin"]');
    await until('the failed save reported', async () => (await reports('PRESET_SAVE_FAILED')).some((m) => /磁盘满了/.test(m)));
  } finally { await page.evaluate(() => { PRESETS.savePreset = window.__savePreset; }); }
  await closeStrip();
});

test('the scopes panel reads once per history state, pauses, waits for a document and reports a repeated failure once', { skip, timeout: testLimit() }, async () => {
  await model('activate 101');
  let captures = answered('ps.regions.capture');
  await page.evaluate(() => K4ToolWorkbench.open('image-scopes'));
  await opened('image-scopes');
  const tag = () => page.textContent('#dcBody .k4tw-tag');
  await until('the live tag', async () => (await tag()) === '实时 · first.psd · 200 × 150');
  await plugin.sync();
  assert.equal(answered('ps.regions.capture'), captures + 1);
  captures += 1;
  // The same history state: Photoshop is asked, the pixels are not read again.
  const infos = answered('ps.doc.info');
  await until('two more checks', () => answered('ps.doc.info') >= infos + 2);
  assert.equal(answered('ps.regions.capture'), captures);
  await model('edit 101');
  await until('a read for the new state', () => answered('ps.regions.capture') === captures + 1);
  captures += 1;

  // Paused: nothing goes to Photoshop, whatever changes there, until resumed.
  await page.click('#dcBody [data-twrun]');
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#dcBody [data-twrun]').textContent, document.querySelector('#dcBody .k4tw-tag').textContent]), ['继续实时', '已暂停']);
  await model('edit 101');
  const paused = answered('ps.doc.info');
  // Absence needs a span: three polling intervals of the panel's one second.
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(answered('ps.doc.info'), paused);
  await page.click('#dcBody [data-twrun]');
  await until('the read after resuming', () => answered('ps.regions.capture') === captures + 1);
  assert.equal(await page.textContent('#dcBody [data-twrun]'), '暂停实时');

  // A repeated failure is reported once.
  await page.evaluate(() => { window.__reports.length = 0; });
  await startPlugin({ script: { 'ps.regions.capture': { success: false, error: { code: 'CAPTURE_FAILED', message: '读不到像素' } } } });
  const failing = answered('ps.regions.capture');
  await until('three failed reads', () => answered('ps.regions.capture') >= failing + 3, 20000);
  assert.deepEqual(await reports('IMAGE_SCOPES_FAILED'), ['读不到像素']);
  assert.equal(await tag(), '读取失败');

  // No document: the panel waits.
  await startPlugin();
  await model('close 101');
  await model('close 102');
  await until('等待文档', async () => (await tag()) === '等待文档');
  await closeStrip();
  await startPlugin();
});

test('the scopes\' gate: a second read while one is out is refused, a held capture times out and keeps the gate shut until it returns, the link down is said; the workspace rereads on a document change', { skip, timeout: testLimit() }, async () => {
  // From here the page's timers run on Playwright's clock, on real time until moved.
  const clock = await k4.installClock(page);
  await model('activate 101');
  await steer('hold ps.regions.capture on', 'hold');
  const held = count('held', 'ps.regions.capture');
  const first = page.evaluate(() => K4ImageScopes.sample({ quality: 256 }).then(() => 'ok', (e) => e.code + ' ' + e.message));
  await until('the capture is held', () => count('held', 'ps.regions.capture') > held);
  const busy = () => page.evaluate(() => K4ImageScopes.sample({ quality: 256 }).then(() => 'ok', (e) => e.code + ' ' + e.message));
  assert.equal(await busy(), 'IMAGE_SCOPES_BUSY 上一次读取还没回来，稍后自动重试');
  // The capture's 20 s.
  await clock.skipTimers(20000);
  assert.match(await first, /^IMAGE_SCOPES_TIMEOUT /);
  assert.equal(await busy(), 'IMAGE_SCOPES_BUSY 上一次读取还没回来，稍后自动重试', 'the gate stays shut until the held answer returns');
  await steer('hold ps.regions.capture off', 'hold');
  await until('the gate opens', async () => (await busy()) === 'ok', 20000);

  // The workspace view rereads after "changed" with 文档变化时刷新 on.
  await page.evaluate(() => K4RouteRegistry.open('tools/scopes'));
  const state = () => page.evaluate(() => Array.from(document.querySelectorAll('.k4-workspace-state')).map((s) => s.textContent).join('|'));
  await until('the workspace read', async () => /first\.psd · 200 × 150/.test(await state()));
  // The detail card stands where the navigation shell placed the workspace (beside the card,
  // wider and taller than a level-3 page), so the first scope shows under the controls without
  // scrolling (at 300 × 400 the controls alone filled the card).
  const place = await page.evaluate(() => {
    const d = document.getElementById('detail'), a = document.querySelector('.anchor').getBoundingClientRect(), r = d.getBoundingClientRect();
    const v = (n) => parseFloat(d.style.getPropertyValue(n));
    const seen = [...d.querySelectorAll('canvas.k4sc-canvas')].map((c) => { const q = c.getBoundingClientRect(); return q.height > 0 && q.top >= r.top && q.bottom <= r.bottom; });
    return { box: [r.left - a.left, r.top - a.top, r.width, r.height].map(Math.round), vars: ['--workspace-left', '--workspace-top', '--workspace-width', '--workspace-height'].map(v), seen };
  });
  assert.deepEqual(place.box, place.vars);
  assert.ok(place.box[2] > 420 && place.box[3] > 400, JSON.stringify(place));
  assert.equal(place.seen[0], true, JSON.stringify(place));
  assert.equal(await page.evaluate(() => { const c = Array.from(document.querySelectorAll('.k4sc-check')).find((l) => l.textContent.includes('文档变化时刷新')); return !!c && c.querySelector('input').checked; }), true);
  await plugin.sync();
  const before = answered('ps.regions.capture');
  // An edit in Photoshop: the plug-in passes its history event on as a document change.
  await model('edit 101');
  await until('the reread', () => answered('ps.regions.capture') === before + 1);

  // The link down.
  await plugin.stop();
  plugin = null;
  // The plug-in silent for the page's 12 s; the wall clock is put back before it returns.
  await clock.fastForward(12000);
  await page.waitForFunction(() => linkRuntime.connected === false, null, { timeout: patience() });
  assert.equal(await page.evaluate(() => K4ImageScopes.sample({ quality: 256 }).then(() => 'ok', (e) => e.code + ' ' + e.message)), 'IMAGE_SCOPES_OFFLINE 联动插件没连上：在 PS 里重载插件，连上后自动继续');
  await clock.setSystemTime((await page.evaluate(() => Date.now())) - 12000);
  await startPlugin();
});

test('the return lab in the debug page: bound first, one summary per answer of the plug-in, and a reply after an account switch changes nothing', { skip, timeout: testLimit() }, async () => {
  // The plug-in's report is scripted here (changes, drift, baseline, grouping): the double's.
  await startPlugin({ double: true });
  await model('activate 101');
  await page.evaluate(() => K4CardRoutes.open('debug', 0, {}));
  await page.waitForSelector('.k4rl', { timeout: patience() });
  const lab = () => page.evaluate(() => {
    const b = document.querySelector('.k4rl');
    const q = (k) => b.querySelector('[data-return-lab="' + k + '"]');
    return { bound: b.querySelector('.k4rl-bound').textContent, summary: b.querySelector('.k4rl-summary').textContent, run: !q('run').disabled, read: !q('read').disabled, bind: !q('bind').disabled };
  });
  assert.equal(await page.evaluate(() => document.querySelector('.k4rl-title').textContent), '虚拟回图 · 图层显隐对照');
  assert.deepEqual(await lab(), { bound: '未绑定文档', summary: '尚未执行。先读取并绑定 Photoshop 当前文档。', run: false, read: false, bind: true });
  const press = async (kind) => {
    const n = count('returnProbe');
    await page.click('.k4rl [data-return-lab="' + kind + '"]');
    await until('the probe answered', () => count('returnProbe') > n);
    await page.waitForFunction(() => !document.querySelector('.k4rl [data-return-lab="bind"]').disabled, null, { timeout: patience() });
    return lab();
  };
  assert.deepEqual(await press('bind'), { bound: 'first.psd · 文档 101', summary: '已读取图层状态，尚未回图。', run: true, read: true, bind: true });

  const base = '可在 Photoshop 历史面板撤销“K4 回图对照实验”。';
  const cases = [
    [[], '实验动作执行完成；原有图层变化 0 项。已在 Photoshop modal 入口建立基线。图层状态未变不等于画面未被覆盖；请看透明中心和 Photoshop 图层眼睛。' + base],
    [['probe changes 2', 'probe drift on', 'probe baseline -', 'probe grouped off'], '调用等待期间目标区域发生变化。实验动作执行完成；原有图层变化 2 项。当前桥未提供 modal 入口基线，阶段归因需人工谨慎解释。首次变化：place。请在 Photoshop 历史面板核对实验步骤后撤销。'],
    [['probe changes 0', 'probe drift off', 'probe baseline modal-entry', 'probe grouped on', 'probe ok off'], '实验未完成，请查看报告；原有图层变化 0 项。已在 Photoshop modal 入口建立基线。' + base],
  ];
  for (const [lines, summary] of cases) {
    for (const l of lines) await model(l);
    assert.equal((await press('run')).summary, summary, lines.join(', ') || 'defaults');
  }
  await model('probe ok on');
  // The re-read of a document that went away keeps the run's report.
  await model('close 101');
  const n = answered('ps.returnProbe.snapshot');
  await page.click('.k4rl [data-return-lab="read"]');
  await until('the re-read answered', () => answered('ps.returnProbe.snapshot') > n);
  await page.waitForFunction(() => /^重读失败，原实验报告保留。实验未完成/.test(document.querySelector('.k4rl-summary').textContent), null, { timeout: patience() });
  await startPlugin({ double: true });
  await model('activate 101');
  await press('bind');

  // A run answered after the account changed lands nowhere.
  await steer('hold ps.returnProbe.run on', 'hold');
  const held = count('held', 'ps.returnProbe.run');
  await page.click('.k4rl [data-return-lab="run"]');
  await until('the run is held', () => count('held', 'ps.returnProbe.run') > held);
  await page.evaluate(() => LUMIVANDER_STORAGE.setContext({ accountId: 'bob' }));
  // The new account's layout hides the debug card, so the switch closes its page; opened
  // again, it holds a new lab that knows nothing of the old account's document.
  await page.waitForFunction(() => !document.querySelector('.k4rl'), null, { timeout: patience() });
  await page.evaluate(() => K4CardRoutes.open('debug', 0, {}));
  await page.waitForSelector('.k4rl .k4rl-bound', { timeout: patience() });
  assert.deepEqual(await lab(), { bound: '未绑定文档', summary: '尚未执行。先读取并绑定 Photoshop 当前文档。', run: false, read: false, bind: true });
  const runs = answered('ps.returnProbe.run');
  await steer('hold ps.returnProbe.run off', 'hold');
  await until('the held run answered', () => answered('ps.returnProbe.run') > runs);
  // A bind sent after it comes back after it: once it shows, the late run had its turn.
  assert.equal((await press('bind')).summary, '已读取图层状态，尚未回图。');
  await page.evaluate(() => LUMIVANDER_STORAGE.setContext({ accountId: 'anonymous' }));
  await startPlugin();
});
