// The preset card at work in Chromium: k4-page-host with its link bridge and a plug-in; real
// pointer and wheel input on the real main page. The reference card's capture runs the
// program's own plug-in over a document with a selection; the other cases keep the plug-in
// double, whose scripted answers switch the front document and turn Photoshop busy between
// two calls of one page step. The bridge port is fixed: run in a network of its own (scripts/with-test-env).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, buildDir } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const doc = (id) => ({ success: true, data: { hasDoc: true, id, name: id + '.psd', width: 100, height: 80 } });
// A 4x4 opaque PNG: the selection the plug-in double hands over.
const PNG4 = 'iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAAEklEQVR4nGM4URHwHxkzkC4AAGyHKPHsjI6oAAAAAElFTkSuQmCC';
const SCRIPT = {
  'ps.selection.capture': [{ success: true, data: { imageBase64: PNG4, mime: 'image/png', width: 4, height: 4, docId: 7, docName: '7.psd', docWidth: 100, docHeight: 80, selection: { left: 0, top: 0, right: 4, bottom: 4, width: 4, height: 4 } } }],
  'ps.doc.info': [doc(7), doc(7), doc(8), doc(8)],
  'ps.preset.prepare': [{ success: true, data: { applied: true, docId: 7 } }, { success: true, data: { applied: true, docId: 8 } }, { success: false, error: { code: 'PREACTION_PS_BUSY', message: 'Photoshop 正忙，稍后再试' } }],
};

let browser;
const k4 = fileFixture({ skip }, async () => { browser = await k4.launchBrowser(); });

// The document the program's own plug-in shows: a 4x4 selection at its corner.
const DOCS = [{ id: 7, name: '7.psd', width: 100, height: 80, pattern: 1, selection: { left: 0, top: 0, right: 4, bottom: 4 } }];

async function world({ ownPlugin = false } = {}) {
  const host = await k4.startHost({ link: true });
  const plugin = ownPlugin ? k4.uxpPlugin({ docs: DOCS }) : k4.plugin({ script: SCRIPT, maxCommands: 40, deadline: 120, wait: 1000 });
  const page = await openPage(browser, host, '/ui.html', { query: { 'ui-test': '1' } });
  page.k4Log = [];
  page.on('console', (m) => page.k4Log.push(m.text()));
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  await page.waitForFunction(() => window.PRESETS && PRESETS.mem.ready && document.querySelector('.pu-layer'), null, { timeout: patience() });
  await until('插件接上', () => page.evaluate(() => typeof linkRuntime !== 'undefined' && !!linkRuntime.connected), 20000);
  await page.evaluate(() => {
    window.__flips = [];
    window.__toasts = [];
    const t = UI.toast;
    UI.toast = (msg, level, ms) => { window.__toasts.push([String(msg), level]); return t.call(UI, msg, level, ms); };
    window.__runs = [];
    window.generationRunNow = (root) => { window.__runs.push(root === null ? 'null' : typeof root); return true; };
  });
  return {
    host, plugin, page,
    sent: (action) => plugin.events.filter((e) => e.ev === 'result' && e.action === action),
    async stop() { await plugin.stop(); await page.context().close(); await host.stop(); },
  };
}

// Brings the preset card to the front and opens its list for a region.
async function openRegion(page, region) {
  await page.evaluate((r) => { cur = CARD_PRESETS; if (typeof setStack === 'function') setStack(); PRESETUI.applyZoom(false); PRESETUI.selectAsset(r); }, region);
  await page.waitForFunction(() => document.querySelector('#presetZone .pz-row'), null, { timeout: patience() });
}

test('a row loads both views; an edit unbinds; empty and text runs; a tool and back', { skip, timeout: testLimit() }, async () => {
  const w = await world();
  try {
    const { page } = w;
    const region = await page.evaluate(async () => {
      const a = PRESETS.assets().find((x) => !x.id.startsWith('__tool') && !x.hidden);
      await PRESETS.savePreset({ id: 'e2e-a', title: '提亮肤色', content: '把肤色提亮一点', category: a.id });
      return a.id;
    });
    await openRegion(page, region);
    await page.click('#presetZone .pz-row[data-preset-id="e2e-a"] .pz-row-title');
    await page.waitForFunction(() => document.querySelector('#dcBody textarea.pp-text'));
    const views = () => page.evaluate(() => { PRESETUI.fillPromptZone(); return { title: PRESETUI.headTitleText(), detail: document.querySelector('#dcBody textarea.pp-text').value, zone: document.querySelector('#promptZone textarea.pp-text').value, selected: !!document.querySelector('#presetZone .pz-row.selected') }; });
    assert.deepEqual(await views(), { title: '提亮肤色', detail: '把肤色提亮一点', zone: '把肤色提亮一点', selected: true });
    await page.click('#dcBody textarea.pp-text');
    await page.keyboard.press('End');
    await page.keyboard.type('!');
    assert.deepEqual(await views(), { title: '提亮肤色 · 已改', detail: '把肤色提亮一点!', zone: '把肤色提亮一点!', selected: false });
    await page.fill('#dcBody textarea.pp-text', '');
    await page.dispatchEvent('#dcBody textarea.pp-text', 'input');
    assert.equal((await views()).title, '提示词');
    await page.click('#dcBody [data-action="run"]');
    assert.deepEqual(await page.evaluate(() => window.__toasts.at(-1)), ['提示词是空的，先写点东西或挑个预设', 'warn']);
    await page.fill('#dcBody textarea.pp-text', '换个背景');
    await page.dispatchEvent('#dcBody textarea.pp-text', 'input');
    await page.click('#dcBody [data-action="run"]');
    assert.deepEqual(await page.evaluate(() => [window.__runs, aiRuntime.prompt]), [['null'], '换个背景'], 'generation starts without a form root');

    await page.click('#presetZone .pz-row[data-preset-id="e2e-a"] .pz-row-title');
    await page.evaluate(() => PRESETUI.loadPreset(PRESETS.presetById('__matting_default__')));
    await page.waitForFunction(() => document.querySelector('#dcBody .tp-panel'));
    await page.click('#dcBody [data-action="clear"]');
    assert.deepEqual(await page.evaluate(() => [PRESETUI.getToolPreset(), PRESETUI.prompt.presetId, PRESETUI.getText()]), [null, 'e2e-a', '把肤色提亮一点']);

    // Another account: its prompt shows and the host has it before any run.
    const other = await page.evaluate(() => {
      const key = (acc) => 'lumivander.a-' + acc + '~d-local-device~p-default.k5.preset.prompt';
      localStorage.setItem(key('bob'), JSON.stringify({ text: 'bob 的提示词', presetTitle: '' }));
      LUMIVANDER_STORAGE.setContext({ accountId: 'bob' });
      return [PRESETUI.getText(), aiRuntime.prompt];
    });
    assert.deepEqual(other, ['bob 的提示词', 'bob 的提示词']);
  } finally { await w.stop(); }
});

test('pre-actions: one prepare for two selections, none again on the same document, again on another, codes kept', { skip, timeout: testLimit() }, async () => {
  const w = await world();
  try {
    const { page } = w;
    const r = await page.evaluate(async () => {
      const p = await PRESETS.savePreset({ id: 'e2e-mark', title: '红绿标注', content: '标注', preActions: { version: 1, trigger: 'select', tool: 'paintbrushTool', foreground: '#FF0000', background: '#00ff00' } });
      const first = K4PresetPreActions.select(p);
      const second = K4PresetPreActions.select(p);
      const [a, b] = await Promise.all([first, second]);
      const same = await K4PresetPreActions.beforeGenerate(p, null);
      const other = await K4PresetPreActions.beforeGenerate(p, null);
      let busy = null;
      try { await K4PresetPreActions.manual(p); } catch (e) { busy = [e.code, e.message]; }
      return { a: a.applied, b: b.applied, same, other: other.applied, busy, stored: PRESETS.presetById('e2e-mark').preActions.foreground };
    });
    assert.deepEqual(r, { a: true, b: true, same: { applied: false, ready: true }, other: true, busy: ['PREACTION_PS_BUSY', 'Photoshop 正忙，稍后再试'], stored: '#ff0000' });
    // The double logs a result after the bridge has taken it, so the line may reach this test
    // after the page, which answered above, had the result: the three are read once logged.
    await until('the double logged the three prepares', () => w.sent('ps.preset.prepare').length >= 3, 1000);
    const prepares = w.sent('ps.preset.prepare');
    assert.deepEqual(prepares.map((e) => e.params.docId), [7, 8, 8], 'two selections sent one prepare; the same document none');
    assert.equal(prepares[0].params.presetId, 'e2e-mark');
    assert.equal(prepares[0].params.preActions.tool, 'paintbrushTool');
  } finally { await w.stop(); }
});

test('wheel at the list end: slow scrolling never flips, a fast push flips once', { skip, timeout: testLimit() }, async () => {
  const w = await world();
  try {
    const { page } = w;
    const region = await page.evaluate(async () => {
      const a = PRESETS.assets().find((x) => !x.id.startsWith('__tool') && !x.hidden);
      for (let i = 0; i < 3; i++) await PRESETS.savePreset({ id: 'e2e-w' + i, title: '短列表 ' + i, content: 'x', category: a.id });
      return a.id;
    });
    await openRegion(page, region);
    const box = await page.evaluate(() => { const r = document.getElementById('presetZone').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; });
    await page.mouse.move(box.x, box.y);
    const card = () => page.evaluate(() => cur);
    const start = await card();
    for (let i = 0; i < 8; i++) { await page.mouse.wheel(0, 100); await page.waitForTimeout(300); }
    assert.equal(await card(), start, 'three notches a second never flip the card');
    await page.waitForTimeout(600);
    // A hard push and its momentum: real wheel input sent back to back, without waiting for
    // each round trip (a loaded machine would otherwise spread the push past the gate's window).
    await Promise.all(Array.from({ length: 30 }, () => page.mouse.wheel(0, 100)));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const order = await page.evaluate(() => layoutVisibleIndices());
    const next = order[(order.indexOf(start) + 1) % order.length];
    assert.equal(await card(), next, 'the push flipped exactly one card, its momentum none: ' + page.k4Log.filter((l) => l.includes('[预设]')).join(' | '));
  } finally { await w.stop(); }
});

test('reference card: "+" adds the Photoshop selection; the panel stays open across the gap and closes 1.2 s after leaving', { skip, timeout: testLimit() }, async () => {
  const w = await world({ ownPlugin: true });
  try {
    const { page } = w;
    await page.evaluate((png) => K4PresetReferences.append([{ imageBase64: png, mime: 'image/png', name: '第一张' }]), PNG4);
    await page.waitForFunction(() => { const b = document.getElementById('refs'); return b && !b.hidden && b.querySelectorAll('.refc-thumb').length === 1; }, null, { timeout: patience() });
    await page.click('#refs .refc-add');
    await page.waitForFunction(() => document.querySelectorAll('#refs .refc-thumb').length === 2, null, { timeout: patience() });
    assert.deepEqual(await page.evaluate(() => [K4PresetReferences.state().temporary.length, aiRuntime.status]), [2, '已加入 1 张临时参考图']);
    const capture = w.sent('ps.selection.capture');
    assert.equal(capture.length, 1);
    assert.equal(capture[0].params.antiMode, 0, 'a reference never takes the anti-truncation mode');

    const open = () => page.evaluate(() => document.getElementById('refs').classList.contains('panel-open'));
    const rects = () => page.evaluate(() => {
      const r = (n) => { const b = n.getBoundingClientRect(); return { left: b.left, right: b.right, top: b.top, bottom: b.bottom }; };
      return { card: r(document.querySelector('#refs .refc-card')), panel: r(document.querySelector('#refs .refc-panel')) };
    });
    let { card } = await rects();
    const y = (card.top + card.bottom) / 2;
    await page.mouse.move(card.left + 10, y);
    await page.mouse.move(card.right - 8, y, { steps: 4 });
    await page.waitForFunction(() => document.getElementById('refs').classList.contains('panel-open'), null, { timeout: patience() });
    const { panel } = await rects();
    // Across the gap into the panel: leaving the card schedules the close, entering the panel ends it.
    await page.mouse.move((panel.left + panel.right) / 2, Math.min(Math.max(y, panel.top + 4), panel.bottom - 4), { steps: 8 });
    await page.evaluate(() => new Promise((r) => { const t = performance.now(); const tick = () => (performance.now() - t > 1600 ? r() : requestAnimationFrame(tick)); tick(); }));
    const under = await page.evaluate((p) => { const n = document.elementFromPoint(p.x, p.y); return n ? n.className : ''; }, { x: (panel.left + panel.right) / 2, y: Math.min(Math.max(y, panel.top + 4), panel.bottom - 4) });
    assert.equal(await open(), true, 'the panel outlived the gap and its own close delay');
    assert.match(under, /refc-panel|refc-clear|refc-panel-hint/, 'the pointer is on the panel: ' + under + ' ' + JSON.stringify(panel));
    // The page notes when the pointer left the panel and when the panel closed.
    await page.evaluate(() => {
      const box = document.getElementById('refs');
      window.__refTimes = {};
      for (const n of [box.querySelector('.refc-card'), box.querySelector('.refc-panel')]) n.addEventListener('pointerleave', () => { window.__refTimes.left = performance.now(); });
      new MutationObserver(() => { if (!box.classList.contains('panel-open') && !window.__refTimes.closed) window.__refTimes.closed = performance.now(); }).observe(box, { attributes: true });
    });
    await page.mouse.move(5, 5, { steps: 3 });
    await page.waitForFunction(() => window.__refTimes.closed, null, { timeout: patience() });
    const t = await page.evaluate(() => window.__refTimes);
    assert.ok(t.left > 0 && t.closed - t.left >= 1190, 'closed ' + Math.round(t.closed - t.left) + ' ms after the pointer left, not before the delay');
  } finally { await w.stop(); }
});

test('the generation page\'s references: "从文件添加" opens the picker for several files, another type is refused by name; remove and undo', { skip, timeout: testLimit() }, async () => {
  const w = await world();
  try {
    const { page } = w;
    await page.evaluate(() => generationOpenZone());
    const sec = '#generationZone #gensec-refs';
    await page.waitForSelector(sec + ' [data-ref-add-files]', { state: 'visible', timeout: patience() });
    const png = Buffer.from(PNG4, 'base64');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: patience() }), page.click(sec + ' [data-ref-add-files]')]);
    assert.equal(chooser.isMultiple(), true);
    await chooser.setFiles([
      { name: '第一张.png', mimeType: 'image/png', buffer: png },
      { name: '说明.txt', mimeType: 'text/plain', buffer: Buffer.from('不是图') },
      { name: '第二张.png', mimeType: 'image/png', buffer: png },
    ]);
    const thumbs = () => page.$$eval(sec + ' [data-ref-view]', (ns) => ns.map((n) => n.title.split(' · ')[1]));
    await page.waitForFunction((s) => document.querySelectorAll(s + ' [data-ref-view] img').length === 2, sec, { timeout: patience() });
    assert.deepEqual(await thumbs(), ['第一张.png', '第二张.png']);
    await page.waitForFunction(() => document.getElementById('errors').textContent.includes('参考图只支持 PNG、JPEG 或 WebP，这 1 个没加：说明.txt'), null, { timeout: patience() });
    // The thumbnails are the images themselves, decoded by the page.
    assert.ok(await page.$eval(sec + ' [data-ref-view] img', (i) => i.complete && i.naturalWidth === 4));

    await page.click(sec + ' [data-ref-remove] >> nth=0');
    await page.waitForFunction((s) => document.querySelectorAll(s + ' [data-ref-view]').length === 1, sec, { timeout: patience() });
    const undo = page.locator('#errors .error-card:not(.leaving)', { hasText: '已删除 1 张参考图' }).locator('.ec-action');
    await undo.click();
    await page.waitForFunction((s) => document.querySelectorAll(s + ' [data-ref-view]').length === 2, sec, { timeout: patience() });
    assert.deepEqual(await thumbs(), ['第一张.png', '第二张.png'], 'back at its place');
  } finally { await w.stop(); }
});
