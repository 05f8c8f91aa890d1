// The glow tool end to end: the main page in Chromium on k4-page-host with its link bridge on the
// plug-in's fixed port and the program's own plug-in holding document 101 with a 600×400 selection. Runs
// start from the strip's glow panel; the preview dialog and its worker are the page's own. The port
// is fixed, so this file runs in a network of its own (scripts/with-test-env; scripts/run-e2e runs
// every file so).
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, mainPageContext } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DOCS = [{ id: 101, name: 'glow.psd', width: 800, height: 600, pattern: 0, selection: { left: 100, top: 100, right: 700, bottom: 500 } }];
const SLIDER_LABELS = ['高光阈值 · 70%', '辉光范围 · 1.5%', '强度 · 45%'];
let host, browser, plugin, page;

async function load() {
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && typeof aiRuntime !== 'undefined' && !!window.settingsRuntime, null, { timeout: patience() });
  await page.waitForFunction(() => window.PRESETS && PRESETS.mem.ready, null, { timeout: patience() });
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
  // Every step a run writes into the task stack, and every report, as the user would have seen it.
  await page.evaluate(() => {
    window.__steps = [];
    window.__reports = [];
    for (const name of ['updateTask', 'updateGenerationTask']) {
      const real = window[name];
      window[name] = (id, patch) => { window.__steps.push({ fn: name, id: String(id), ns: LUMIVANDER_STORAGE.namespaceId(), patch: JSON.parse(JSON.stringify(patch || {})) }); return real(id, patch); };
    }
    const report = ERR.report.bind(ERR);
    ERR.report = (code, o) => { window.__reports.push({ code, message: o && o.message }); return report(code, o); };
  });
}

const placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-glow-placed-'));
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
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await load();
});
beforeEach(async () => {
  if (skip) return;
  await page.evaluate(async () => { settingsRuntime.autoReturn = false; await settingsSave(); window.__steps = []; window.__reports = []; });
});

const glowTask = () => page.evaluate(() => {
  const t = taskList.find((x) => x.kind === 'glow');
  return t ? JSON.parse(JSON.stringify({ id: t.id, taskId: t.taskId, status: t.status, sub: t.sub, pct: t.pct, mattingSize: t.mattingSize, shots: t.shots, outputs: t.outputs, error: t.error, sourceDocId: t.sourceDocId, sourceSelection: t.sourceSelection, sourceImgId: t.sourceImgId })) : null;
});
async function clearTasks() { await page.evaluate(() => { for (const t of taskList.filter((x) => x.kind === 'glow')) removeTask(t.id); }); }

// The page takes two presses of a run button less than 0.4 s apart for one (a double click): a
// start right after a cancel waits that long after the press before it, as a user's would.
let lastPress = 0;
async function startFromStrip() {
  await page.evaluate(() => K4ToolWorkbench.open('glow', PRESETS.presetById('__glow_default__')));
  await page.waitForFunction(() => document.body.getAttribute('data-k4tw-phase') === 'open' && !!document.querySelector('#dcBody > .k4tw[data-tw-key="glow"] .glow-controls'), null, { timeout: patience() });
  assert.equal(await page.textContent('#dcBody [data-twrun]'), '抓取选区并预览辉光');
  const gap = lastPress + 500 - Date.now();
  if (gap > 0) await new Promise((r) => setTimeout(r, gap));
  await page.click('#dcBody [data-twrun]');
  lastPress = Date.now();
  await page.waitForSelector('dialog.glow-dialog[open]', { timeout: patience() });
}
const waitPreview = () => page.waitForFunction(() => {
  const d = document.querySelector('dialog.glow-dialog');
  return d && d.querySelector('.glow-status').textContent === '预览已更新 · 最终结果保持原始尺寸' && !d.querySelector('.glow-primary').disabled;
}, null, { timeout: patience() });

test('a glow run: capture, the dialog, only the newest of three quick previews, the full-size result saved into the preset', { skip, timeout: testLimit() }, async () => {
  await clearTasks();
  await page.evaluate(async () => { const p = PRESETS.presetById('__glow_default__'); await PRESETS.savePreset(Object.assign({}, p, { content: '{}' })); });
  await startFromStrip();
  const subs = await page.evaluate(() => window.__steps.filter((s) => s.patch.status === 'running' || s.patch.pct === 25).map((s) => [s.patch.sub, s.patch.pct]));
  assert.deepEqual(subs, [['准备抓取辉光区域', 5], ['调整辉光预览，完成后计算', 25]]);

  const dialog = await page.evaluate(() => {
    const d = document.querySelector('dialog.glow-dialog');
    return { title: d.querySelector('.glow-title').textContent, help: d.querySelector('.glow-intro').textContent,
      captions: [...d.querySelectorAll('figcaption')].map((f) => f.textContent), labels: [...d.querySelectorAll('.glow-label')].map((l) => l.textContent) };
  });
  assert.deepEqual(dialog, {
    title: '辉光预览', help: '拖动参数即时预览。确认后按原始尺寸计算；传回位置固定为本次抓取的 Photoshop 文档和区域。参数会保存到当前预设。',
    captions: ['原图', '辉光'], labels: [...SLIDER_LABELS, '混合方式', '复制高光'],
  });
  await waitPreview();
  const t1 = await glowTask();
  assert.ok(t1.sourceImgId, 'the capture is the task source image');

  // The previews the dialog shows, in order.
  await page.evaluate(() => {
    window.__shown = [];
    const img = document.querySelector('dialog.glow-dialog .glow-fig:nth-child(2) img');
    new MutationObserver(() => window.__shown.push(img.src)).observe(img, { attributes: true, attributeFilter: ['src'] });
  });
  // The two later moves land while the first one's preview is being computed: they are made in
  // the page the moment it says so, before any answer of the worker can come in (a move sent
  // from here could arrive after a quick preview, which then rightly shows).
  const waitsForNewest = await page.evaluate(() => new Promise((resolve) => {
    const d = document.querySelector('dialog.glow-dialog');
    const status = d.querySelector('.glow-status');
    const slider = d.querySelector('[data-glow="strength"]');
    const set = (v) => { slider.value = String(v); slider.dispatchEvent(new Event('input', { bubbles: true })); };
    const watch = new MutationObserver(() => {
      if (status.textContent !== '正在更新辉光预览…') return;
      watch.disconnect();
      set(120);
      set(150);
      resolve(d.querySelector('.glow-primary').disabled);
    });
    watch.observe(status, { childList: true, characterData: true, subtree: true });
    set(80);
    if (!d.querySelector('.glow-primary').disabled) throw new Error('完成计算 does not wait for the new preview');
  }));
  assert.equal(waitsForNewest, true, '完成计算 waits for the newest preview');
  await waitPreview();
  assert.equal(await page.evaluate(() => window.__shown.length), 1, 'only the preview of the newest values is shown');
  assert.equal(await page.textContent('dialog.glow-dialog .glow-label:nth-of-type(1)'), '高光阈值 · 70%');
  assert.ok((await page.evaluate(() => [...document.querySelectorAll('dialog.glow-dialog .glow-label')].map((l) => l.textContent))).includes('强度 · 150%'));

  await page.click('dialog.glow-dialog .glow-primary');
  await page.waitForFunction(() => !document.querySelector('dialog.glow-dialog'), null, { timeout: patience() });
  await until('the glow task done', async () => (await glowTask()).status === 'done', 30000);
  const t = await glowTask();
  assert.equal(t.sub, '600×400 · 辉光完成 · 可手动传回');
  assert.equal(t.mattingSize, '600×400');
  assert.deepEqual([t.outputs.length, t.outputs[0].index, t.outputs[0].restoreState, t.shots[0].done], [1, 0, 'done', true]);
  const size = await page.evaluate(async (id) => { const b = await (await fetch(await IMG.fullUrl(id))).blob(); const bmp = await createImageBitmap(b); return [bmp.width, bmp.height, b.type]; }, t.outputs[0].imgId);
  assert.deepEqual(size, [600, 400, 'image/png']);
  assert.ok(await page.evaluate(() => aiRuntime.logs.some((l) => l.message === '[辉光] 原尺寸计算完成 · 600×400')));
  const saved = await page.evaluate(() => JSON.parse(PRESETS.presetById('__glow_default__').content));
  assert.deepEqual(saved, { threshold: 70, radius: 1.5, strength: 150, blend: 'softLight', copyHighlights: true });
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
});

test('with automatic return the result goes into document 101 at the captured selection', { skip, timeout: testLimit() }, async () => {
  await clearTasks();
  await page.evaluate(async () => { settingsRuntime.autoReturn = true; await settingsSave(); });
  const before = plugin.events.length;
  await startFromStrip();
  await waitPreview();
  await page.click('dialog.glow-dialog .glow-primary');
  await until('the glow task done', async () => { const t = await glowTask(); return t && t.status === 'done'; }, 60000);
  // The return rewrites the line once it has placed; the completion said it was coming.
  const t = await glowTask();
  const done = await page.evaluate((ids) => window.__steps.filter((x) => ids.includes(x.id) && x.patch.status === 'done').map((x) => x.patch.sub), [String(t.id), String(t.taskId)]);
  assert.equal(done[0], '600×400 · 辉光完成 · 准备传回');
  const placed = await until('placed into 101', () => plugin.events.slice(before).find((e) => e.ev === 'placed' && e.docId === 101), 30000);
  assert.deepEqual(placed.bounds, { left: 100, top: 100, right: 700, bottom: 500 });
  // The run holds the glow until its return has rewritten the line; a start before that is
  // refused as GLOW_BUSY, as a press of the strip would be.
  await until('the return let go of the run', async () => !/准备传回$/.test((await glowTask()).sub), 30000);
});

test('refusals: a second start, a reduced capture, cancel and Escape, and an account switch that leaves the old run writing nothing', { skip, timeout: testLimit() }, async () => {
  await clearTasks();
  await startFromStrip();
  assert.equal(await page.evaluate(() => startGlow()), false);
  assert.ok((await page.evaluate(() => window.__reports)).some((r) => r.code === 'GLOW_BUSY'));
  await page.click('dialog.glow-dialog [data-glow-act="cancel"]');
  await until('cancelled', async () => (await glowTask()).status === 'cancelled');
  assert.equal((await glowTask()).sub, '已取消辉光预览');

  await clearTasks();
  await startFromStrip();
  await page.keyboard.press('Escape');
  await until('cancelled by Escape', async () => { const t = await glowTask(); return t && t.status === 'cancelled'; });

  await clearTasks();
  // A plug-in that hands over a smaller picture than the selection without saying so.
  await usePlugin(() => k4.plugin({ docs: DOCS, placedDir, maxCommands: 100000, deadline: 600, wait: 1000 }));
  plugin.send('shrink on');
  await until('the double shrinks', () => plugin.events.some((e) => e.ev === 'model' && e.line === 'shrink on'));
  await page.evaluate(() => startGlow());
  await until('refused', async () => { const t = await glowTask(); return t && t.status === 'failed'; }, 20000);
  assert.equal((await glowTask()).error, 'Photoshop 桥返回了缩小后的图片，已停止辉光以避免降低画质。请将选区缩小到 2000 万像素以内后重试。');
  await usePlugin(() => k4.uxpPlugin({ docs: DOCS, placedDir }));

  await clearTasks();
  await startFromStrip();
  await waitPreview();
  const t = await glowTask();
  const ids = [String(t.id), String(t.taskId)];
  const ns = await page.evaluate(() => LUMIVANDER_STORAGE.namespaceId());
  await page.evaluate(() => LUMIVANDER_STORAGE.setContext({ accountId: 'someone-else' }));
  await page.waitForFunction(() => !document.querySelector('dialog.glow-dialog'), null, { timeout: patience() });
  // The old run ends, saying why, without touching its task.
  await page.waitForFunction(() => aiRuntime.logs.some((l) => l.message === '[辉光] 账号已切换，已停止原账号的辉光操作'), null, { timeout: patience() });
  const after = await page.evaluate(({ ids, ns }) => window.__steps.filter((s) => ids.includes(s.id) && s.ns !== ns), { ids, ns });
  assert.deepEqual(after, []);
  assert.ok(await page.evaluate((ids) => window.__steps.some((s) => ids.includes(s.id)), ids), 'the steps of this run were recorded before the switch');
  await page.evaluate((n) => { const [a, d, p] = n.split('~'); LUMIVANDER_STORAGE.setContext({ accountId: a.replace(/^a-/, ''), deviceId: d.replace(/^d-/, ''), profileId: p.replace(/^p-/, '') }); }, ns);
});

test('the glow worker: nothing before a load, an unknown request, 6000×6000 refused by the final render, and a time-out', { skip, timeout: testLimit() }, async () => {
  const answers = await page.evaluate(async () => {
    const out = [];
    const c = GLOW_TOOL.client();
    await c.call('preview', { params: {} }).catch((e) => out.push(e.message));
    await c.call('render', { params: {} }).catch((e) => out.push(e.message));
    await c.call('sharpen', {}).catch((e) => out.push(e.message));
    const canvas = new OffscreenCanvas(6000, 6000);
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#808080'; ctx.fillRect(0, 0, 6000, 6000);
    const big = await canvas.convertToBlob({ type: 'image/png' });
    const loaded = await c.call('load', { blob: big });
    out.push(loaded.original.type);
    await c.call('render', { params: {} }).catch((e) => out.push(e.message));
    c.close();
    await c.call('preview', {}).catch((e) => out.push(e.message));
    return out;
  });
  assert.deepEqual(answers, ['请先从 Photoshop 抓取图片', '请先从 Photoshop 抓取图片', '不支持的辉光操作', 'image/jpeg',
    '辉光区域超过 3200 万像素，请缩小 Photoshop 选区后重试', '辉光预览已关闭']);

  // A worker that never answers: a fake clock passes 180 s and every waiting call fails.
  const timedOut = await page.evaluate(async () => {
    const timers = new Map();
    let seq = 0, now = 0;
    const clock = { setTimeout: (f, ms) => { timers.set(++seq, { f, at: now + ms }); return seq; }, clearTimeout: (t) => timers.delete(t) };
    const advance = (ms) => { now += ms; for (const [k, t] of [...timers]) if (t.at <= now) { timers.delete(k); t.f(); } };
    const url = URL.createObjectURL(new Blob(['onmessage = () => {};'], { type: 'text/javascript' }));
    const c = GLOW_TOOL.client({ url, clock });
    const calls = [c.call('load', { blob: new Blob([]) }), c.call('preview', {})].map((p) => p.then(() => 'answered', (e) => e.message));
    const settled = [];
    calls.forEach((p, i) => p.then(() => settled.push(i)));
    advance(179999);
    await new Promise((r) => setTimeout(r, 50));
    const early = settled.length;
    advance(1);
    return [early, ...(await Promise.all(calls)), await c.call('preview', {}).catch((e) => e.message)];
  });
  assert.deepEqual(timedOut, [0, '辉光计算超时，请缩小选区后重试', '辉光计算超时，请缩小选区后重试', '辉光计算超时，请缩小选区后重试']);
});
