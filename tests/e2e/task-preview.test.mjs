// The task card's preview strip end to end: the real main page in Chromium on k4-page-host with
// its link bridge, the plug-in double holding one document with its layer model, and the
// stdlib engine double on the port the page is told as "tween-port". A wheel on a strip cell
// sets that image's change strength; "传回" places the chosen frame's lossless bytes as a
// layer, the layers of the task gather in one "画匣-" group, hovering a thumbnail solos its
// layer, and a stamp directly above the group takes the card off the task bar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, repoRoot, pageApiScript } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DOCS = [{ id: 101, name: 'first.psd', width: 200, height: 150, pattern: 0, selection: { left: 10, top: 20, right: 74, bottom: 68 } }];
const ANNOUNCE = ['ps.doc.info', 'ps.layer.placeBatch', 'ps.group.create', 'ps.group.addTo', 'ps.layer.properties', 'ps.group.soloOwned', 'ps.group.stampProbe'].map((a) => [a, a]);
const PNG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
let host, browser, plugin, engine, enginePort, context, page, placedDir;

function startEngine() {
  const proc = spawn('python3', [path.join(repoRoot, 'tests', 'doubles', 'tween_engine_double.py'), '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    proc.on('exit', (c) => reject(new Error('engine double ended: ' + c)));
    proc.stdout.on('data', (b) => { const m = /TWEEN_DOUBLE (\d+)/.exec(String(b)); if (m) resolve({ proc, port: Number(m[1]) }); });
  });
}

const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (engine) engine.kill(); if (placedDir) rmSync(placedDir, { recursive: true, force: true }); });
  placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-preview-'));
  [host, browser, { proc: engine, port: enginePort }] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser(), startEngine()]);
  context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  page = await context.newPage();
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1&tween-port=${enginePort}`);
  await page.waitForFunction(() => !!window.settingsRuntime && typeof addTask === 'function' && !!window.K4Tween && typeof K4Tween.wheelOnCell === 'function', null, { timeout: patience() });
  plugin = k4.plugin({ docs: DOCS, placedDir, maxCommands: 1000, deadline: 240, wait: 2000, announce: ANNOUNCE });
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
});

const events = (ev) => plugin.events.filter((e) => e.ev === ev);
const model = async (line) => {
  const n = events('model').length + events('userLayer').length;
  plugin.send(line);
  await until('the model took "' + line + '"', () => events('model').length + events('userLayer').length > n, 10000);
};
const label = (i) => page.evaluate((n) => { const t = document.querySelector('.task .pv-cell[data-shot-index="' + n + '"] .pv-strength'); return t ? t.textContent : ''; }, i);

test('wheel on a strip cell → strength → "传回" places that frame, grouped per task; hover solos; a stamp removes the card', { skip, timeout: testLimit() }, async () => {
  // A finished generation of three images over document 101. The local engine's state comes
  // from its own process, which is not run here: its status says the strength tier is there.
  const id = await page.evaluate(async () => {
    window.K4EngineStatus = { refresh: async () => ({}), snapshot: () => ({ engine: { tiers: { tween: 1 } }, engines: { matting: { tiers: { tween: 1 } }, match: { tiers: {} } } }) };
    settingsRuntime.returnGroupColor = 'green';
    const image = async (hue) => {
      const c = document.createElement('canvas');
      c.width = 32; c.height = 24;
      const g = c.getContext('2d');
      g.fillStyle = 'hsl(' + hue + ' 60% 50%)';
      g.fillRect(0, 0, 32, 24);
      const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
      return IMG.putFromBlob(blob, 'image/png');
    };
    const sourceImgId = await image(10);
    const shots = [];
    for (const hue of [80, 160, 240]) shots.push({ done: true, restoreState: 'done', imgId: await image(hue) });
    const task = { id: 9101, taskId: 'gen-preview-1', kind: 'generation', status: 'done', pct: 100, label: '预览测试', sourceImgId, shots,
      captureSnapshot: { docId: 101, selection: { left: 10, top: 20, right: 74, bottom: 68 } }, psLayerIds: [], psLayerByShot: {} };
    addTask(task);
    return task.id;
  });
  await page.waitForSelector('.task .pv-strip .pv-cell.pv-ready', { state: 'attached' });
  const strip = await page.evaluate(() => ({ cells: document.querySelectorAll('.task .pv-track > .pv-cell').length, empty: document.querySelectorAll('.task .pv-cell.pv-empty').length, dots: document.querySelectorAll('.task .pv-dot').length }));
  assert.deepEqual(strip, { cells: 4, empty: 1, dots: 1 }, 'three images: four cells, one dot');
  await page.evaluate((tid) => { const card = taskCardEl(tid); card.querySelector('.task-preview').classList.add('show'); K4Tween.setBoxOwner(tid); }, id);
  const cell = page.locator('.task .pv-cell[data-shot-index="1"]');
  await cell.waitFor({ state: 'visible' });
  const box = await cell.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + 40);
  await page.mouse.wheel(0, 100);
  await until('the first notch computes and shows 100 %', async () => (await label(1)) === '100', 20000);
  const work = await (await fetch(`http://127.0.0.1:${enginePort}/_requests`)).json();
  assert.equal(work.length, 1, 'one request for the whole set');
  assert.match(work[0].path, /^\/tween\?steps=16&bin=1$/);
  await page.mouse.wheel(0, 100);
  await until('one notch down: 93.75 %', async () => (await label(1)) === '94', 5000);
  for (let k = 0; k < 7; k++) await page.mouse.wheel(0, 100);
  await until('eight notches down: 50 %', async () => (await label(1)) === '50', 5000);
  assert.equal((await (await fetch(`http://127.0.0.1:${enginePort}/_requests`)).json()).length, 1, 'notches are local swaps');
  const tasks = await page.evaluate(() => taskList.length);
  assert.ok(tasks >= 1);

  // "传回" on that cell: the frame for 50 % in its lossless bytes.
  await page.click('.task .pv-cell[data-shot-index="1"] [data-send-shot]');
  const first = await until('image 2 is placed', () => events('placed')[0], 20000);
  assert.ok(readFileSync(first.file).equals(Buffer.concat([PNG, Buffer.from('frame-8')])), 'the 50 % frame went back');
  const made = await until('its group is made', () => events('group').find((g) => g.op === 'create'), 20000);
  assert.match(made.name, /^画匣-[0-9A-Z]{6}$/);
  assert.deepEqual(made.children, [first.layerId]);
  await until('the group is coloured', () => events('color').find((c) => c.groupId === made.groupId && c.color === 'green'), 20000);
  const grouped = await until('the task knows its group and baseline', () => page.evaluate((tid) => { const t = taskById(tid); return t.psGroupId && Array.isArray(t.stampBaseline) && { group: t.psGroupId, byShot: t.psLayerByShot }; }, id), 20000);
  assert.equal(grouped.group, made.groupId);
  assert.deepEqual(grouped.byShot, { 1: first.layerId });

  // Hovering the returned image shows its layer alone.
  const img = await page.locator('.task .pv-cell[data-shot-index="1"] .pv-img').boundingBox();
  await page.mouse.move(img.x + 20, img.y + 30);
  await page.mouse.move(img.x + 24, img.y + 34);
  const solo = await until('the layer is soloed', () => events('solo')[0], 10000);
  assert.deepEqual([solo.docId, solo.groupId, solo.soloLayerId, solo.focusRegion], [101, made.groupId, first.layerId, false]);

  // The first image, never adjusted, goes back whole and joins the same group.
  await page.click('.task .pv-cell[data-shot-index="0"] [data-send-shot]');
  const second = await until('image 1 is placed', () => events('placed')[1], 20000);
  const full = await page.evaluate(async (tid) => Array.from(new Uint8Array(await IMG.fullBytes(taskById(tid).shots[0].imgId))), id);
  assert.ok(readFileSync(second.file).equals(Buffer.from(full)), 'the full image itself');
  const joined = await until('it joins the group', () => events('group').find((g) => g.op === 'addTo'), 20000);
  assert.equal(joined.groupId, made.groupId);
  assert.deepEqual(joined.children.slice().sort(), [first.layerId, second.layerId].sort());
  assert.equal(events('group').filter((g) => g.op === 'create').length, 1);

  // A stamp directly above the group: the card leaves the task bar by itself.
  await page.mouse.move(5, 880);
  await model('stamp 101 ' + made.groupId);
  await until('the stamped task leaves the task bar', () => page.evaluate((tid) => !taskById(tid), id), 15000);
});
