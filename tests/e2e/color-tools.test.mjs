// The colour tools end to end: the main page in Chromium on k4-page-host with its link bridge on
// the plug-in's fixed port, the program's own plug-in (in the UXP harness) over the target
// document 101 (a 600×400 selection over its layer 7) and the reference document 102; the
// plug-in double only where a plug-in must misbehave (a capture it shrank without saying). The strip's colour panels drive the page's own
// session, worker and store. The port is fixed, so this file runs in a network of its own
// (scripts/with-test-env; scripts/run-e2e runs every file so).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, mainPageContext } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DOCS = [
  { id: 101, name: 'target.psd', width: 800, height: 600, pattern: 0, selection: { left: 100, top: 100, right: 700, bottom: 500 }, layers: [{ id: 7, name: '底图' }] },
  { id: 102, name: 'ref.psd', width: 400, height: 300, pattern: 40, selection: { left: 20, top: 30, right: 220, bottom: 180 } },
];
let host, browser, plugin, page;

async function load() {
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && typeof aiRuntime !== 'undefined' && !!window.settingsRuntime, null, { timeout: patience() });
  await page.waitForFunction(() => window.PRESETS && PRESETS.mem.ready, null, { timeout: patience() });
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
}
const placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-color-placed-'));
// One plug-in on the bridge at a time: the one given replaces the one there.
async function usePlugin(start) {
  if (plugin) await plugin.stop();
  plugin = start();
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
}
const k4 = fileFixture({ skip }, async () => {
  [host, browser] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser()]);
  await usePlugin(() => k4.uxpPlugin({ docs: DOCS, placedDir }));
  const context = await mainPageContext(browser, host, { viewport: { width: 1200, height: 1000 } });
  page = await context.newPage();
  page.k4Console = [];
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') page.k4Log.push(m.text()); });
  page.k4Log = [];
  await load();
});

const steer = async (line) => {
  const n = plugin.events.length;
  plugin.send(line);
  await until('Photoshop took ' + line, () => plugin.events.slice(n).some((e) => e.ev === 'model' && e.line === line));
};
async function openPanel(key) {
  await page.evaluate((k) => K4ToolWorkbench.open(k), key);
  await page.waitForFunction((k) => document.body.getAttribute('data-k4tw-phase') === 'open' && !!document.querySelector(`#dcBody > .k4tw[data-tw-key="${k}"] [data-twct-status]`), key, { timeout: patience() });
  await page.waitForFunction(() => !document.querySelector('#dcBody [data-twrun]').disabled, null, { timeout: patience() });
}
const status = () => page.textContent('#dcBody [data-twct-status]');
const idle = () => page.waitForFunction(() => { const s = K4ColorTools.state(); return s && !s.busy; }, null, { timeout: patience() });
const lastRun = () => page.evaluate(() => { const s = K4ColorTools.state(); return s.runs[s.runs.length - 1]; });
const slotText = (k) => page.textContent(`#dcBody [data-twct-slot="${k}"]`);

test('two-zone match in the strip: native captures, a match in the worker, returns over B\'s layer 7 and, B→A, over A\'s place; an interrupted placing is never repeated', { skip, timeout: testLimit() }, async () => {
  await page.evaluate(() => { settingsRuntime.autoReturn = false; });
  await openPanel('color-match');
  assert.equal(await page.textContent('#dcBody [data-twct="capture-a"]'), '↺ 载入选区');

  await steer('activate 102');
  await page.click('#dcBody [data-twct="capture-a"]');
  await until('A captured', async () => (await slotText('a')).includes('ref.psd · 200 × 150'), 20000);
  await steer('activate 101');
  await page.click('#dcBody [data-twct="capture-b"]');
  await until('B captured', async () => (await slotText('b')).includes('target.psd · 600 × 400'), 20000);
  await plugin.sync();
  const captures = plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.selection.capture').map((e) => e.params.maxResolution);
  assert.ok(captures.length >= 2 && captures.every((m) => m === 999999), 'captures ask for native size');

  await page.click('#dcBody [data-twrun]');
  await idle();
  assert.equal(await page.textContent('#dcBody [data-twct-result]'), '已完成');
  assert.equal(await status(), '调色结果已保存在本机');
  assert.equal(await page.textContent('#dcBody [data-twct="transfer"]'), '传回到 PS');

  let n = plugin.events.length;
  await page.click('#dcBody [data-twct="transfer"]');
  await until('returned', async () => (await status()) === '已作为新图层传回 target.psd', 30000);
  await plugin.sync();
  const clipped = plugin.events.slice(n).find((e) => e.ev === 'placed' && e.clippedTo !== null);
  assert.deepEqual([clipped.docId, clipped.clippedTo, clipped.blendMode, clipped.bounds.right - clipped.bounds.left, clipped.bounds.bottom - clipped.bounds.top], [101, 7, 'normal', 600, 400]);
  const named = plugin.events.slice(n).find((e) => e.ev === 'layerProps');
  assert.deepEqual([named.layerId, named.name, named.blendMode], [clipped.layerId, '双区调色', 'normal']);
  assert.equal(await page.textContent('#dcBody [data-twct="transfer"]'), '已传回到 PS');
  assert.equal(await page.isDisabled('#dcBody [data-twct="transfer"]'), true);

  // B → A: A changes and goes back over A's own place in 102.
  await page.selectOption('#dcBody [data-twct-field="direction"]', 'ba');
  await page.waitForFunction(() => K4ColorTools.state().direction === 'ba');
  await page.click('#dcBody [data-twrun]');
  await idle();
  assert.equal((await lastRun()).title, '双区调色 · B→A');
  n = plugin.events.length;
  await page.click('#dcBody [data-twct="transfer"]');
  await until('returned to A', async () => (await status()) === '已作为新图层传回 ref.psd', 30000);
  await plugin.sync();
  const placed = plugin.events.slice(n).find((e) => e.ev === 'placed');
  assert.deepEqual([placed.docId, placed.bounds], [102, { left: 20, top: 30, right: 220, bottom: 180 }]);
  assert.equal(plugin.events.slice(n).find((e) => e.ev === 'result' && e.action === 'ps.layer.place').params.strictTarget, true);
  assert.equal(plugin.events.slice(n).find((e) => e.ev === 'layerProps').name, '双区调色 · B→A');

  // A placing that never answers, then a restart: the output stays uncertain and is not placed again.
  await page.selectOption('#dcBody [data-twct-field="direction"]', 'ab');
  await page.waitForFunction(() => K4ColorTools.state().direction === 'ab');
  await page.click('#dcBody [data-twrun]');
  await idle();
  const run = await lastRun();
  plugin.send('hold ps.layer.placeClipped on');
  await until('holding', () => plugin.events.some((e) => e.ev === 'hold' && e.on === true));
  await page.click('#dcBody [data-twct="transfer"]');
  await page.waitForFunction(() => { const s = K4ColorTools.state(); const r = s.runs[s.runs.length - 1]; return r.outputs[0].uncertain; }, null, { timeout: patience() });
  await load();
  plugin.send('hold ps.layer.placeClipped off');
  await openPanel('color-match');
  await page.waitForFunction(() => document.querySelector('#dcBody [data-twct="transfer"]').textContent === '传回待核对（先看图层面板）', null, { timeout: patience() });
  assert.equal(await page.isDisabled('#dcBody [data-twct="transfer"]'), true);
  const refused = await page.evaluate((id) => K4ColorTools.transferRun(id).then(() => 'placed', (e) => e.message), run.id);
  assert.equal(refused, '上次置入没有可靠回执，请先在 Photoshop 核对图层，已阻止重复置入');
  assert.deepEqual(page.k4Console, []);
});

test('refusals: a reduced zone, and a return into a renamed document', { skip, timeout: testLimit() }, async () => {
  await openPanel('color-match');
  // A plug-in that hands over a smaller picture than the selection without saying so.
  await usePlugin(() => k4.plugin({ docs: DOCS, placedDir, maxCommands: 100000, deadline: 600, wait: 1000 }));
  await steer('shrink on');
  await page.click('#dcBody [data-twct="capture-b"]');
  await until('refused', async () => (await status()) === '桥返回了缩小图片，已停止以避免降低画质；请缩小选区后重新抓取', 20000);
  await usePlugin(() => k4.uxpPlugin({ docs: DOCS, placedDir }));
  await page.click('#dcBody [data-twrun]');
  await idle();
  await steer('rename 101 renamed.psd');
  await page.click('#dcBody [data-twct="transfer"]');
  await until('refused', async () => (await status()) === '原 Photoshop 文档已关闭、更名或改变尺寸，请核对原文档后再传回', 20000);
  assert.equal((await lastRun()).error, '原 Photoshop 文档已关闭、更名或改变尺寸，请核对原文档后再传回');
  await steer('rename 101 target.psd');
  assert.deepEqual(plugin.refusals(), [], 'Photoshop refused what the plug-in did');
});

test('the stored record: a run left running is interrupted on reopening, the 31st run drops the oldest finished one', { skip, timeout: testLimit() }, async () => {
  await page.evaluate(async () => {
    await K4ColorTools.attach('match');
    const store = K4ColorStore.create();
    const cur = await store.load();
    const runs = Array.from({ length: 30 }, (_, i) => ({ id: 'old-' + i, mode: 'match', title: '双区调色', a: cur.a, b: cur.b, outputs: [], status: i === 29 ? 'running' : 'ready', error: '', createdAt: i }));
    await store.save(Object.assign({}, cur, { runs }));
    store.close();
  });
  await load();
  await openPanel('color-match');
  const snap = await page.evaluate(() => K4ColorTools.state());
  const interrupted = snap.runs.find((r) => r.id === 'old-29');
  assert.deepEqual([interrupted.status, interrupted.error], ['failed', '上次操作中断，请先核对统一任务历史，避免重复生成']);
  await page.click('#dcBody [data-twrun]');
  await idle();
  const ids = await page.evaluate(async () => { const s = K4ColorStore.create(); const st = await s.load(); s.close(); return st.runs.map((r) => r.id); });
  assert.equal(ids.length, 30);
  assert.ok(!ids.includes('old-0') && ids.includes('old-1'), 'the oldest finished run went');
});

test('an account switch ends the session, and the other account starts from its own empty record', { skip, timeout: testLimit() }, async () => {
  await openPanel('color-match');
  const before = await page.evaluate(() => ({ ns: LUMIVANDER_STORAGE.namespaceId(), runs: K4ColorTools.state().runs.length }));
  assert.ok(before.runs > 0);
  await page.evaluate(() => LUMIVANDER_STORAGE.setContext({ accountId: 'someone-else' }));
  assert.equal(await page.evaluate(() => K4ColorTools.state()), null, 'the old session is gone');
  const other = await page.evaluate(async () => { const s = await K4ColorTools.attach('match'); const snap = s.snapshot(); s.detach(); return [snap.runs.length, snap.a, snap.b]; });
  assert.deepEqual(other, [0, null, null]);
  await page.evaluate((ns) => { const [a, d, p] = ns.split('~'); LUMIVANDER_STORAGE.setContext({ accountId: a.replace(/^a-/, ''), deviceId: d.replace(/^d-/, ''), profileId: p.replace(/^p-/, '') }); }, before.ns);
  const back = await page.evaluate(async () => { const s = await K4ColorTools.attach('match'); return s.snapshot().runs.length; });
  assert.equal(back, Math.min(6, before.runs), 'the first account\'s runs are still there');
});
