// The region workbench end to end: the real main page in Chromium on k4-page-host with its
// link bridge, the program's own plug-in over the Photoshop model and the image-service double behind the
// page's image client. The large-card interface (`attach`) is driven directly, as the tool
// box's cards would. The bridge port is fixed: run in a network of its own
// (scripts/with-test-env, as scripts/run-e2e does).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, pageApiScript, seededSettings } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { startImageDouble } from './lib/image-double.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DEVICE = 'dev-region-workbench';
const KEY = 'sk-region-67';
const DOCS = [
  { id: 301, name: 'wide.psd', width: 6000, height: 4000, pattern: 0, selection: { left: 100, top: 100, right: 700, bottom: 500 } },
  { id: 302, name: 'tall.psd', width: 300, height: 600, pattern: 9, selection: { left: 10, top: 20, right: 210, bottom: 220 } },
  { id: 303, name: 'small.psd', width: 400, height: 300, pattern: 3 },
];
let host, browser, svc, plugin, context, page, placedDir;
// What the plug-in answered, once everything it wrote before now has been read here: the page
// may hold an answer before its record has crossed the plug-in's output.
const answered = async (action) => { await plugin.sync(); return plugin.events.filter((e) => e.ev === 'result' && e.action === action); };

const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (placedDir) rmSync(placedDir, { recursive: true, force: true }); });
  placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-region-placed-'));
  [host, browser, svc] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser({ args: ['--no-sandbox', '--disable-dev-shm-usage'] }), k4.double(startImageDouble)]);
  context = await browser.newContext({ viewport: { width: 1360, height: 1000 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  const record = { connectionsVersion: 1, provider: 'other', otherConnection: 'custom', otherUrl: svc.base, otherProtocol: 'gemini', otherAuthMode: 'bearer',
    autoAlign: false, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  await context.addInitScript({ content: seededSettings(DEVICE, record) });
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => typeof aiBeginImmediate === 'function' && !!window.settingsRuntime && !!window.K4RegionWorkbench, null, { timeout: patience() });
  await page.evaluate(async (key) => { if (settingsRuntime.otherKey !== key) { settingsRuntime.otherKey = key; await settingsSave(); } }, KEY);
  plugin = k4.uxpPlugin({ docs: DOCS, placedDir });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
});

// Answers one of the page's dialogs (an error card with its decision buttons); its text back.
async function answer(title, yes = true) {
  const card = `#errors .error-card:has(.ec-title:text-is("${title}"))`;
  await page.waitForSelector(card, { timeout: patience() });
  const btn = `#errors .error-detail.show button[data-a="${yes ? 'confirm' : 'cancel'}"]`;
  if (!(await page.isVisible(btn))) await page.click(card);
  await page.waitForSelector(btn, { state: 'visible', timeout: patience() });
  const body = (await page.textContent(card)) + ' ' + (await page.textContent('#errors .error-detail.show'));
  await page.click(btn);
  await page.waitForSelector(card, { state: 'detached', timeout: patience() });
  return body;
}
// Starts an operation of the attached card in the page; its outcome is read with `settled`.
const start = (mode, op, ...args) => page.evaluate(async ({ mode, op, args }) => {
  window.__card = await K4RegionWorkbench.attach(mode);
  window.__done = null;
  window.__card[op](...args).then((v) => { window.__done = { ok: true, v }; }, (e) => { window.__done = { ok: false, message: e.message }; });
}, { mode, op, args });
const settled = async () => { await page.waitForFunction(() => window.__done !== null, null, { timeout: patience() }); return page.evaluate(() => window.__done); };
const call = async (mode, op, ...args) => { await start(mode, op, ...args); return settled(); };

test('partition of a 6000 × 4000 document: plan, one confirmed run on one task card, transfer with groups and a seam mask', { skip, timeout: testLimit() }, async () => {
  const planned = await call('partition', 'plan', { options: { maxEdge: 256, blur: 80, inset: 0 }, prompt: '放大细节' });
  assert.ok(planned.ok, planned.message);
  assert.deepEqual(planned.v.regions.map((r) => [r.label, r.selection.left, r.selection.width]), [['1-1', 0, 4000], ['1-2', 2000, 4000]]);
  assert.equal(planned.v.status, '已按 wide.psd 规划 2 个区域');

  await start('partition', 'run');
  const asked = await answer('确认区域生成');
  assert.ok(asked.includes('全局分区 · 2 组 · 请求 2 张'), asked);
  assert.ok(asked.includes('生成失败、取消和重试均不自动退款'), asked);
  const ran = await settled();
  assert.ok(ran.ok, ran.message + '\n' + page.k4Console.slice(-20).join('\n'));
  assert.deepEqual(ran.v.regions.map((r) => [r.status, r.outputs.length]), [['done', 1], ['done', 1]], JSON.stringify(ran.v.regions.map((r) => r.error)));
  const captures = (await answered('ps.regions.capture'));
  assert.deepEqual(captures.map((c) => [c.data.docId, c.params.maxEdge, c.data.width]), [[301, 256, 256], [301, 256, 256]]);
  // Both groups sit on one task card: the first created it, the second appended.
  const card = await page.evaluate(() => taskList.filter((t) => /^region-/.test(String(t.taskId || t.id))).map((t) => ({ shots: (t.shots || []).length, done: (t.shots || []).filter((s) => s && s.imgId).length })));
  assert.deepEqual(card, [{ shots: 2, done: 2 }]);

  const back = await call('partition', 'transfer');
  assert.ok(back.ok, back.message);
  assert.equal(back.v.status, '已传回 2 张到原文档');
  // What Photoshop holds comes over the plug-in's own line, which may trail the page a little.
  await until('both layers and groups are in Photoshop', () => plugin.events.filter((e) => e.ev === 'group' && e.op === 'create').length === 2);
  const placed = plugin.events.filter((e) => e.ev === 'placed');
  const places = (await answered('ps.layer.place')).map((e) => e.params);
  assert.deepEqual(placed.map((p) => [p.docId, p.bounds.left]), [[301, 0], [301, 2000]]);
  assert.deepEqual(places.map((p) => [p.strictTarget, !!(p.feather && p.feather.enabled)]), [[true, true], [true, true]]);
  const groups = plugin.events.filter((e) => e.ev === 'group' && e.op === 'create');
  assert.deepEqual(groups.map((g) => g.name), ['左上', '右上']);
  assert.deepEqual((await answered('ps.group.create')).map((g) => g.params.maskOptions), [
    null,
    { direction: 'left', insetPx: 0, blurPx: 80, selection: { left: 2000, top: 0, right: 6000, bottom: 4000 } },
  ]);
  const again = await call('partition', 'transfer');
  assert.equal(again.v.status, '没有可传回的结果：这些区域还没出图，或者已经传回过了');
});

test('a stale partition card does nothing, and records of another tool are refused', { skip, timeout: testLimit() }, async () => {
  const r = await page.evaluate(async () => {
    const partition = await K4RegionWorkbench.attach('partition');
    const records = await partition.listRecords();
    const tiles = await K4RegionWorkbench.attach('tiles');
    const late = await partition.plan({ prompt: 'x' });
    let other = '';
    try { await tiles.loadRecord(records[0].id); } catch (e) { other = e.message; }
    return { late: late.hasRun, mode: late.mode, other, count: records.length };
  });
  assert.deepEqual(r, { late: false, mode: 'tiles', other: '这条记录是另一个工具的，换到对应的工具再载入', count: 1 });
});

const model = async (line) => {
  const n = plugin.events.filter((e) => e.ev === 'model').length;
  plugin.send(line);
  await until('the model took "' + line + '"', () => plugin.events.filter((e) => e.ev === 'model').length > n, 10000);
};

test('stitch: three selections of two documents on one sheet laid out for a "-4k" model, cut onto the task card and returned home', { skip, timeout: testLimit() }, async () => {
  const before = plugin.events.length;
  for (const [doc, sel] of [[301, '100 100 700 500'], [301, '3000 1000 3400 1800'], [302, '10 20 210 220']]) {
    await model('activate ' + doc);
    await model('select ' + doc + ' ' + sel);
    const added = await call('stitch', 'addRegion', { options: { maxEdge: 1024 }, prompt: '统一风格' });
    assert.ok(added.ok, added.message);
  }
  const snap = await page.evaluate(() => window.__card.snapshot());
  assert.deepEqual(snap.regions.map((r) => [r.label, r.docName, r.selection.width, r.selection.height]), [['区域 1', 'wide.psd', 600, 400], ['区域 2', 'wide.psd', 400, 800], ['区域 3', 'tall.psd', 200, 200]]);
  assert.equal(snap.layout.width, 1024);
  assert.equal(snap.status, '已加入 区域 3 · 200 × 200');

  await page.evaluate(() => { aiRuntime.model = 'image-render-4k'; });
  await start('stitch', 'run');
  assert.ok((await answer('确认区域生成')).includes('多区拼接 · 1 组 · 请求 1 张'));
  const ran = await settled();
  assert.ok(ran.ok, ran.message + '\n' + page.k4Console.slice(-20).join('\n'));
  assert.equal(ran.v.layout.width, 4096);
  assert.deepEqual(ran.v.regions.map((r) => [r.status, r.outputs.length]), [['done', 1], ['done', 1], ['done', 1]], JSON.stringify(ran.v.regions.map((r) => r.error)));
  const card = await page.evaluate(() => taskList.filter((t) => t.stitchSheetImgIds).map((t) => ({ sub: t.sub, cells: t.shots.map((s) => [s.regionDocId, s.regionLabel, s.regionSelection.width]) })));
  assert.deepEqual(card.map((c) => c.sub), ['多区拼接 · 3 区已切回 · 可传回']);
  assert.deepEqual(card[0].cells.map((c) => c[0]).sort(), [301, 301, 302]);

  const back = await call('stitch', 'transfer');
  assert.ok(back.ok, back.message);
  assert.equal(back.v.status, '已传回 3 张到原文档');
  await until('the three layers and their groups are in Photoshop', () => plugin.events.slice(before).filter((e) => e.ev === 'group' && e.op === 'create').length === 2);
  const placed = plugin.events.slice(before).filter((e) => e.ev === 'placed');
  assert.deepEqual(placed.map((p) => [p.docId, p.bounds.left, p.bounds.top]), [[301, 100, 100], [301, 3000, 1000], [302, 10, 20]]);
  const groups = plugin.events.slice(before).filter((e) => e.ev === 'group' && e.op === 'create');
  assert.deepEqual(groups.map((g) => [g.docId, g.name, g.children.length]), [[301, '多区拼接', 2], [302, '多区拼接', 1]]);
});

// The window's controls by their text.
const win = (selector) => '.k4-region-window ' + selector;
const press = (text) => page.click(win(`button:text-is("${text}")`));
const statusLine = () => page.textContent(win('.k4-region-status'));
// A field is typed into as a user does: a click into it, select-all, then the new text key by
// key. The tools panel reads the open documents now and then and the window shows what it read;
// here a read lands after the select-all and after every key, the moments where a redraw that
// lost the field's selection or caret turned "256" and a typed "0" into "2560".
const readDocs = () => page.evaluate(() => K4RegionWorkbench.attach('tiles').then((c) => c.listDocs()));
const typeInto = async (selector, value) => {
  await page.click(win(selector));
  await page.keyboard.press('Control+A');
  await readDocs();
  for (const key of value) {
    await page.keyboard.type(key);
    await readDocs();
  }
  const held = await page.inputValue(win(selector));
  assert.equal(held, value, 'the field ' + selector + ' held "' + held + '" after "' + value + '" was typed over its text');
};
// A miss names the line the window held last and its form.
const waitLine = async (want, ms = 60000) => {
  let last;
  try {
    await until('status "' + want + '"', async () => (last = await statusLine()) === want, ms);
  } catch (e) {
    const form = await page.evaluate(() => Array.from(document.querySelectorAll('.k4-region-window [data-key], .k4-region-window [data-doc]')).map((n) => [n.getAttribute('data-key') || 'doc ' + n.getAttribute('data-doc'), n.type === 'checkbox' ? n.checked : n.value])).catch(() => null);
    e.message += '; the line said "' + last + '"; the form held ' + JSON.stringify(form);
    throw e;
  }
};

test('the window: tiles of two documents into one group each, task-card dedupe, rebinding sizes', { skip, timeout: testLimit() }, async () => {
  const before = plugin.events.length;
  await page.evaluate(() => K4RegionWorkbench.open('tiles'));
  await page.waitForSelector(win('input[data-doc="303"]'), { timeout: patience() });
  await page.check(win('input[data-doc="302"]'));
  await page.check(win('input[data-doc="303"]'));
  await typeInto('input[data-key="opt-tileSize"]', '300');
  await typeInto('input[data-key="opt-overlap"]', '0');
  await typeInto('input[data-key="opt-maxEdge"]', '256');
  await press('规划勾选文档');
  await waitLine('请选择生成预设，或直接输入提示词');
  await typeInto('textarea[data-key="prompt"]', '增强细节');
  await press('规划勾选文档');
  await waitLine('已按 2 张文档 规划 4 个区域');
  await press('生成待处理区域');
  assert.ok((await answer('确认区域生成')).includes('分块增强 · 4 组 · 请求 4 张'));
  await until('all four regions are done', () => page.evaluate(() => K4RegionWorkbench.attach('tiles').then((c) => c.snapshot().done === 4 && !c.snapshot().busy)), 180000);
  // The task card placed its first shot itself: the workbench must not paste it again.
  await page.evaluate(() => { const t = taskList.find((x) => /^region-/.test(String(x.taskId)) && x.shots.length === 4); updateGenerationTask(t.id, { psLayerByShot: { 0: 9999 }, psLayerIds: [9999] }); });
  await page.waitForSelector(win('button:text-is("传回已完成结果"):not([disabled])'));
  await press('传回已完成结果');
  await waitLine('已传回 3 张到原文档（另有 1 张已经在任务卡上传回过，这次没有再贴）');
  await until('both groups are in Photoshop', () => plugin.events.slice(before).filter((e) => e.ev === 'group' && e.op === 'create').length >= 2);
  const groups = plugin.events.slice(before).filter((e) => e.ev === 'group' && e.op === 'create');
  assert.deepEqual(groups.map((g) => [g.docId, g.name]), [[302, '分块放大 tall.psd 2块'], [303, '分块放大 small.psd 2块']]);

  // A stored partition record: renamed documents stop the transfer, other sizes cannot be bound.
  const records = await page.evaluate(() => Array.from(document.querySelectorAll('.k4-region-window select[data-key="records"] option')).map((o) => [o.value, o.textContent]));
  const partition = records.find(([, t]) => t.startsWith('全局分区 · '));
  assert.ok(partition && partition[1].endsWith(' · 2 区'), JSON.stringify(records));
  await page.selectOption(win('select[data-key="records"]'), partition[0]);
  await waitLine('已载入本机记录：2 个区域、2 张结果（已传回 2 张）。原文档要重新确认一下才能继续生成 / 传回。');
  await page.selectOption(win('select[data-key="rebind-region-0"]'), '302');
  await page.click(win('[data-region="region-0"] button:text-is("绑定")'));
  await waitLine('所选文档尺寸必须与原记录一致');
  await page.evaluate(() => { const w = document.querySelector('.k4-region-window button[data-act="back"]'); w.click(); });
  assert.equal(await page.evaluate(() => K4RegionWorkbench.isOpen()), false);
});

test('composing one document: only the right tile\'s covered left edge blends, and the pixel limit', { skip, timeout: testLimit() }, async () => {
  const r = await page.evaluate(async () => {
    const store = K4RegionStore.create('lumivander.compose-check.regions.v1');
    const solid = async (w, h, colour) => { const c = new OffscreenCanvas(w, h); const g = c.getContext('2d'); g.fillStyle = colour; g.fillRect(0, 0, w, h); return store.put(await c.convertToBlob({ type: 'image/png' })); };
    const doc = { id: 1, name: 'c.psd', width: 200, height: 100 };
    const sel = (l, r) => ({ left: l, top: 0, right: r, bottom: 100, width: r - l, height: 100 });
    const regions = [
      { id: 'a', doc, selection: sel(0, 120), outputs: [{ assetId: (await solid(120, 100, '#ff0000')).id }] },
      { id: 'b', doc, selection: sel(80, 200), outputs: [{ assetId: (await solid(120, 100, '#0000ff')).id }] },
    ];
    const png = await K4RegionMedia.compose(regions, 0, store);
    const bmp = await createImageBitmap(png);
    const c = new OffscreenCanvas(bmp.width, bmp.height);
    const g = c.getContext('2d');
    g.drawImage(bmp, 0, 0);
    const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data);
    const errors = [];
    for (const [list, index] of [[regions, 1], [[regions[0], { ...regions[1], doc: { ...doc, id: 2 } }], 0], [[{ ...regions[0], doc: { id: 3, width: 8192, height: 8192 } }], 0]]) {
      try { await K4RegionMedia.compose(list, index, store); errors.push(''); } catch (e) { errors.push(e.message); }
    }
    return { size: [bmp.width, bmp.height], left: at(5, 50), seamStart: at(81, 50), middle: at(100, 50), right: at(195, 50), top: at(100, 0), errors };
  });
  assert.deepEqual(r.size, [200, 100]);
  assert.deepEqual(r.left, [255, 0, 0, 255]);
  assert.deepEqual(r.right, [0, 0, 255, 255]);
  assert.ok(r.seamStart[0] > 230 && r.seamStart[2] < 25 && r.seamStart[3] === 255, String(r.seamStart));
  assert.ok(Math.abs(r.middle[0] - r.middle[2]) < 30 && r.middle[3] === 255, String(r.middle));
  assert.equal(r.top[3], 255, 'the outer edges stay opaque');
  assert.deepEqual(r.errors, ['有区域缺少第 2 张结果，请先重试失败块', '一次合成只能包含同一原文档', '合成超过 3200 万像素，请按区域分别传回']);
});

test('groups of one run: slots on one card, only the first asks the platform price', { skip, timeout: testLimit() }, async () => {
  await model('activate 302');
  await page.evaluate(() => {
    window.__regionGens = [];
    const real = window.aiGenerateNow;
    window.aiGenerateNow = (snap, opts) => { window.__regionGens.push({ slotBase: snap.regionSlotBase, plan: snap.regionPlanSlots, appendTo: snap.appendTo, batch: snap.batch, confirm: opts.confirm, autoReturn: opts.autoReturn }); return real(snap, opts); };
  });
  const planned = await call('partition', 'plan', { options: { maxEdge: 256 }, prompt: '增强' });
  assert.ok(planned.ok, planned.message);
  assert.deepEqual(planned.v.regions.map((r) => r.selection.top), [0, 255, 300]);
  await start('partition', 'run');
  assert.ok((await answer('确认区域生成')).includes('全局分区 · 3 组 · 请求 3 张'));
  const ran = await settled();
  assert.ok(ran.ok, ran.message);
  const gens = await page.evaluate(() => window.__regionGens.map((g) => ({ slotBase: g.slotBase, plan: g.plan, same: g.appendTo === window.__regionGens[0].appendTo, autoReturn: g.autoReturn })).sort((a, b) => a.slotBase - b.slotBase));
  // Whichever group reaches the card first creates it (the stagger does not fix the order under
  // load): exactly one plans all three slots, the others append to its card at their own slots.
  assert.deepEqual(gens.map((g) => g.slotBase), [0, 1, 2]);
  assert.deepEqual(gens.map((g) => g.plan).sort(), [0, 0, 3]);
  assert.ok(gens.every((g) => g.same && g.autoReturn === false), JSON.stringify(gens));
  // The appending groups pass the price question without asking.
  const quiet = await page.evaluate(async () => { const first = window.__regionGens.find((g) => g.plan > 0); return Promise.all(window.__regionGens.filter((g) => g !== first).map((g) => g.confirm({ points: 12 }))); });
  assert.deepEqual(quiet, [true, true]);
  assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll('#errors .error-card .ec-title')).filter((t) => t.textContent === '确认本次平台生成').length), 0);
  await page.evaluate(() => { window.__priced = null; Promise.resolve(window.__regionGens.find((g) => g.plan > 0).confirm({ points: 12 })).then((v) => { window.__priced = v; }); });
  const body = await answer('确认本次平台生成');
  assert.match(body, /手动提示词 · 1 张 · 12 积分/);
  await page.waitForFunction(() => window.__priced === true, null, { timeout: patience() });
});

test('an account switch removes the window and stops the old steps', { skip, timeout: testLimit() }, async () => {
  const r = await page.evaluate(async () => {
    await K4RegionWorkbench.open('partition');
    const card = await K4RegionWorkbench.attach('partition');
    const open = K4RegionWorkbench.isOpen();
    dispatchEvent(new Event('lumivander:storage-context'));
    const planned = await card.plan({ prompt: 'x' });
    return { open, after: K4RegionWorkbench.isOpen(), window: !!document.querySelector('.k4-region-window'), hasRun: planned.hasRun };
  });
  assert.deepEqual(r, { open: true, after: false, window: false, hasRun: false });
});
