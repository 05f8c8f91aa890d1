// The retouch-trace review on the real main page, through the tool strip: k4-page-host with its
// link bridge on the plug-in's fixed port, the program's own plug-in over the Photoshop model holding a 6400 ×
// 4000 document whose canvas it hands over at 3200 × 2000 with a pasted, blurred and colour-shifted
// rectangle, and a clean one. The detectors run in the page's real worker. The port is fixed, so
// this file runs in a network of its own (scripts/with-test-env; scripts/run-e2e runs every file
// so).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, mainPageContext } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { pastedScene, rgbaToPng } from './lib/trace-scene.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const RECT = [800, 400, 1800, 1600]; // in captured pixels
let host, browser, plugin, page, dir;

const count = (ev) => plugin.events.filter((e) => e.ev === ev).length;
const last = (ev) => plugin.events.filter((e) => e.ev === ev).at(-1);
// What the plug-in was asked, action by action, with its answers.
const asked = (action) => plugin.events.filter((e) => e.ev === 'result' && e.action === action);
async function send(line, ev = 'model') {
  const n = count(ev);
  plugin.send(line);
  await until('the plug-in took "' + line + '"', () => count(ev) > n, 10000);
}
let docs = null;
// The program's own plug-in, or the double where the plug-in must be an old one or answer
// with scripted reasons.
async function usePlugin(double) {
  if (plugin) await plugin.stop();
  plugin = double ? k4.plugin({ docs, maxCommands: 100000, deadline: 900, wait: 1000 }) : k4.uxpPlugin({ docs });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
}
const snap = () => page.evaluate(() => { const s = K4SeamReview.snapshot(); return { phase: s.phase, message: s.message, busy: s.busy, n: s.candidates.length, solo: s.soloCandidateId, focusBusy: s.focusBusy }; });
const status = () => page.evaluate(() => document.querySelector('[data-twsrstatus]').textContent);
const rows = () => page.evaluate(() => [...document.querySelectorAll('[data-twsrlist] [data-candidate-id]')].map((b) => b.textContent));

async function openStrip() {
  await page.evaluate(() => { cur = CARD_PRESETS; if (typeof setStack === 'function') setStack(); PRESETUI.applyZoom(false); PRESETUI.selectAsset(K4ToolSilhouettes.hub.id); });
  await page.waitForSelector('#presetZone .pz-tool-row[data-tool-key="seam-review"]', { state: 'visible', timeout: patience() });
  await page.click('#presetZone .pz-tool-row[data-tool-key="seam-review"]');
  await page.waitForFunction(() => document.body.getAttribute('data-k4tw-phase') === 'open' && !!document.querySelector('#dcBody > .k4tw[data-tw-key="seam-review"] [data-twsrlist]'), null, { timeout: patience() });
}
async function detect() {
  await page.evaluate(() => { window.__msgs = []; window.__offMsgs = K4SeamReview.subscribe((s) => { if (window.__msgs.at(-1) !== s.message) window.__msgs.push(s.message); }); });
  await page.click('#dcBody > .k4tw [data-twrun]');
  await page.waitForFunction(() => { const s = K4SeamReview.snapshot(); return !s.busy && ['done', 'empty', 'error', 'idle'].includes(s.phase) && window.__msgs.length > 2; }, null, { timeout: patience(), polling: 200 });
  return page.evaluate(() => { window.__offMsgs(); return window.__msgs; });
}
async function clickRow(i) {
  await page.click(`[data-twsrlist] [data-candidate-id]:nth-child(${i})`);
}

const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (dir) rmSync(dir, { recursive: true, force: true }); });
  dir = mkdtempSync(path.join(os.tmpdir(), 'k4-trace-'));
  const pasted = path.join(dir, 'pasted.png');
  const clean = path.join(dir, 'clean.png');
  writeFileSync(pasted, rgbaToPng(3200, 2000, pastedScene(3200, 2000, RECT, { band: [2400, 2900] })));
  writeFileSync(clean, rgbaToPng(3200, 2000, pastedScene(3200, 2000, null)));
  [host, browser] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser()]);
  const context = await mainPageContext(browser, host, { viewport: { width: 1000, height: 1000 } });
  page = await context.newPage();
  page.k4Console = [];
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  await page.waitForFunction(() => window.PRESETS && PRESETS.mem.ready && document.querySelector('.pu-layer'), null, { timeout: patience() });
  docs = [{ id: 201, name: 'trace.psd', width: 6400, height: 4000, seamPng: pasted }, { id: 202, name: 'clean.psd', width: 6400, height: 4000, seamPng: clean }];
  await usePlugin(false);
  await openStrip();
});

test('a detection: three phases, boxes in document pixels, one layer per trace in one group', { skip, timeout: testLimit() }, async () => {
  const msgs = await detect();
  assert.deepEqual(msgs.filter((m) => /^[123]\/3 /.test(m)).map((m) => m.slice(0, 3)), ['1/3', '2/3', '3/3'], msgs.join(' | '));
  await plugin.sync();
  const cap = asked('ps.seam.capture').at(-1);
  assert.deepEqual([cap.data.width, cap.data.height, cap.params.maxEdge], [3200, 2000, 3200]);
  const answer = asked('ps.seam.apply').at(-1);
  assert.ok(answer, 'ps.seam.apply was sent: ' + (await snap()).message);
  const applied = { ...answer.params, ...answer.data };
  const boxes = applied.boxes;
  const joint = boxes.find((b) => b.color.join() === '255,82,100,232');
  assert.ok(joint, 'a joint finding: ' + JSON.stringify(boxes.map((b) => [b.left, b.top, b.right, b.bottom, b.color.join()])));
  // The pasted rectangle at 1600..3600 × 800..3200 in the document, within two cells (×2).
  const near = (a, b) => Math.abs(a - b) <= 80;
  assert.ok(near(joint.left, RECT[0] * 2) && near(joint.top, RECT[1] * 2) && near(joint.right, RECT[2] * 2) && near(joint.bottom, RECT[3] * 2), JSON.stringify(joint));
  assert.ok(boxes.every((b) => b.thickness === 4 && b.right <= 6400 && b.bottom <= 4000), 'thickness 4, inside the document');
  assert.equal(applied.token, cap.data.token, 'the marks were not made on the state that was read');
  const group = plugin.events.filter((e) => e.ev === 'group' && e.op === 'create').at(-1);
  assert.deepEqual([group.docId, group.name, [...group.children].reverse()], [201, 'AI修图痕迹检测标注', applied.layerIds], 'Photoshop holds no group of one layer per trace');
  const s = await snap();
  assert.equal(s.phase, 'done');
  assert.equal(s.message, '已新增 AI 修图痕迹标注组：' + applied.layerIds.length + ' 处痕迹各占一个图层。点列表里的一条，Photoshop 会跳过去并只显示那一处。');
  assert.equal(await status(), s.message);
  assert.ok((await rows())[0].startsWith('01'), 'the list shows the findings');
  assert.deepEqual(page.k4Console, []);
});

test('jumps: a row shows only its trace, zoom-failed, every reason, quick clicks coalesce, show all', { skip, timeout: testLimit() }, async () => {
  const layers = asked('ps.seam.apply').at(-1).data.layerIds;
  const solo = () => asked('ps.group.soloOwned').map((e) => e.params);
  assert.ok((await rows()).length >= 3, 'the scene gives a joint finding and two seams');
  await clickRow(1);
  await page.waitForFunction(() => K4SeamReview.snapshot().soloCandidateId !== null && !K4SeamReview.snapshot().focusBusy, null, { timeout: patience() });
  await plugin.sync();
  const first = solo().at(-1);
  assert.deepEqual([first.soloLayerId, first.ownedLayerIds, first.focusRegion, first.allowSwitchDocument], [layers[0], layers, true, true]);
  const shown = plugin.events.filter((e) => e.ev === 'layerProps' && layers.includes(e.layerId)).map((e) => [e.layerId, e.visible]);
  assert.deepEqual(shown, layers.slice(1).map((id) => [id, false]), 'Photoshop does not show only the first trace');
  assert.equal(await status(), '已跳到痕迹 01：组里只显示这一处，点「显示全部」可恢复。');
  assert.equal(await page.evaluate(() => document.querySelector('[data-twsrlist] [data-candidate-id]:nth-child(1) .k4tw-tag').textContent), '只显示中');

  // A Photoshop that will not zoom.
  await send('zoom off');
  await clickRow(2);
  await until('the zoom-failed text', async () => (await status()).includes('（zoom-failed）'), 20000);
  assert.equal(await status(), '已只显示痕迹 02，但 Photoshop 没有缩放过去（zoom-failed），可在图层面板 Alt+点它手动查看。');
  await send('zoom on');

  await send('hold ps.group.soloOwned on', 'hold');
  const sent = solo().length;
  await clickRow(1);
  await until('the first jump is held', () => plugin.events.some((e) => e.ev === 'held' && e.action === 'ps.group.soloOwned'), 10000);
  await clickRow(2);
  await clickRow(3);
  await send('hold ps.group.soloOwned off', 'hold');
  await page.waitForFunction(() => { const s = K4SeamReview.snapshot(); return !s.focusBusy && String(s.soloCandidateId).length > 0 && s.message.startsWith('已跳到痕迹 03'); }, null, { timeout: patience() });
  await plugin.sync();
  const after3 = solo().slice(sent).map((e) => e.soloLayerId);
  assert.deepEqual(after3, [layers[0], layers[2]], 'finding 2 was never sent');

  await page.click('[data-twsr="all"]');
  await until('all shown', async () => (await status()) === '标注组里的 ' + layers.length + ' 处痕迹已全部显示。', 20000);
  await plugin.sync();
  assert.deepEqual(asked('ps.group.showOwned').at(-1).params.ownedLayerIds, layers);

  // The user deleted the first trace's layer in Photoshop.
  await send('delete 201 ' + layers[0]);
  await clickRow(1);
  await until('the deleted layer', async () => (await status()) === '这一条的痕迹图层已被删除，请重新检测', 20000);

  // Every reason a plug-in may give, in the page's words: the double answers them on request.
  await usePlugin(true);
  for (const [reason, text] of [
    ['DOCUMENT_CLOSED', '检测的那个 Photoshop 文档已经关闭，请重新打开后再检测'],
    ['NOT_ACTIVE_DOCUMENT', '检测的文档不是当前文档，请先切回那个文档'],
    ['SOLO_LAYER_MISSING', '这一条的痕迹图层已被删除，请重新检测'],
    ['SOLO_NOT_IN_CONTAINER', '这一条的痕迹图层被移出了标注组，请把它放回组里或重新检测'],
    ['GROUP_MISSING', '「AI修图痕迹检测标注」组已被删除，请重新检测'],
    ['NOTHING_IN_GROUP', '标注组里已经没有这次的痕迹图层了，请重新检测'],
    ['NO_TARGET', '这次检测结果没有可用的痕迹图层'],
  ]) {
    await send('seam reason ' + reason);
    await clickRow(1);
    await until(reason, async () => (await status()) === text, 20000);
  }
});

test('special cases: an old plug-in, a clean image, an account switch during the scan', { skip, timeout: testLimit() }, async () => {
  // An old plug-in: no layer per finding, no group (the double, still on the bridge).
  await send('seam old on');
  await detect();
  const texts = await rows();
  assert.ok(texts.length && texts.every((t) => t.endsWith(' · 旧版结果，不能跳转')), texts.join(' | '));
  const solos = count('solo');
  await clickRow(1);
  await until('the old plug-in text', async () => (await status()) === '这一条没有单独的痕迹图层（联动插件是旧版），请 Reload 联动插件后重新检测', 10000);
  assert.equal(count('solo'), solos, 'nothing was sent');

  await usePlugin(false);
  await send('activate 202');
  const applies = asked('ps.seam.apply').length;
  await detect();
  assert.deepEqual(await snap(), { phase: 'empty', message: '本次未发现疑似 AI 修图痕迹，没有新增空图层。这不代表画面一定没有修图痕迹。', busy: false, n: 0, solo: null, focusBusy: false });
  assert.equal(asked('ps.seam.apply').length, applies, 'no apply for a clean image');

  await send('activate 201');
  await page.click('#dcBody > .k4tw [data-twrun]');
  await page.waitForFunction(() => K4SeamReview.snapshot().phase === 'scan', null, { timeout: patience() });
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('lumivander:storage-context')));
  await page.waitForFunction(() => !K4SeamReview.snapshot().busy, null, { timeout: patience() });
  assert.deepEqual(await snap(), { phase: 'idle', message: '账号已切换，旧的 AI 修图痕迹检测结果已清除', busy: false, n: 0, solo: null, focusBusy: false });
  // The switch may close the strip with the rest of the old account's page; where the panel
  // stays, it shows the empty list.
  const list = await page.evaluate(() => { const l = document.querySelector('[data-twsrlist]'); return l ? l.textContent : null; });
  assert.ok(list === null || list === '还没有检测结果。点上面的「抓取画布并检测」开始。', String(list));
  await plugin.sync();
  assert.equal(asked('ps.seam.apply').length, applies, 'the stopped run applied nothing');
  assert.deepEqual(plugin.refusals(), [], 'Photoshop refused what the plug-in did');
});
