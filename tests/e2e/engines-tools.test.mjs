// The cutting tools end to end in Chromium: k4-page-host with its link bridge, a plug-in
// answering capture, stamp and group actions (the program's own where the tools succeed; the
// double where a case scripts a capture without a selection or a document gone at placing),
// and the engine double as the cutting
// engine, started on demand by the real engine_start from a resource folder under a prepared
// managed environment. The bridge and engine ports are fixed: this file runs in a
// network of its own (scripts/with-test-env; scripts/run-e2e runs every file so).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, copyFileSync, writeFileSync, readFileSync, symlinkSync } from 'node:fs';
import path from 'node:path';
import { openPage, buildDir, repoRoot } from './lib/page-host.mjs';
import { until, within } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

// A 4x4 opaque PNG: what the plug-in double captures.
const PNG4 = 'iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAAEklEQVR4nGM4URHwHxkzkC4AAGyHKPHsjI6oAAAAAElFTkSuQmCC';
const CAPTURE = { success: true, data: { imageBase64: PNG4, mime: 'image/png', width: 4, height: 4, docId: 7, docName: '人像.psd', docWidth: 100, docHeight: 80, selection: { left: 10, top: 12, right: 14, bottom: 16, width: 4, height: 4 } } };
const MODELS = {
  'matting-lite': { state: 'ok', kind: 'matting', tier: 1, name: '轻量抠像' },
  'segment-segformer': { state: 'ok', kind: 'segment', tier: 1, name: '快速人体' },
  'sam2-tiny-enc': { state: 'ok', kind: 'sam2-enc', tier: 1, name: '框一下' },
};

let browser;
const k4 = fileFixture({ skip }, async () => { browser = await k4.launchBrowser(); });

// The resource folder of the program: the real manager scripts, the double as both engines.
function layOut(home) {
  const res = path.join(home, 'res');
  mkdirSync(path.join(res, 'engine'), { recursive: true });
  for (const f of ['managed_environment.py', 'model_manager.py', 'requirements.txt', 'README-runtime.md']) copyFileSync(path.join(repoRoot, 'engine', f), path.join(res, 'engine', f));
  for (const f of ['match_server.py', 'multi_engine_server.py']) copyFileSync(path.join(repoRoot, 'tests/doubles/engine_double.py'), path.join(res, 'engine', f));
  const bin = path.join(home, 'bin');
  mkdirSync(bin, { recursive: true });
  try { symlinkSync('/usr/bin/python3', path.join(bin, 'python3')); } catch (_) {}
  const record = path.join(home, 'engine-record.jsonl');
  const behaviour = (b) => writeFileSync(path.join(res, 'engine', 'multi_engine_server.py.behaviour.json'), JSON.stringify(Object.assign({ record, tiers: { matting: 1, segment: 1, sam2: 1 }, models: MODELS }, b)));
  behaviour({});
  const dialogs = path.join(home, 'dialogs.json');
  writeFileSync(dialogs, JSON.stringify([{ answer: 'confirm' }, { answer: 'confirm' }, { answer: 'confirm' }]));
  const events = () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
  return { res, bin, behaviour, events, dialogs, env: { K4_RESOURCE_DIR: res, PATH: bin + ':/usr/bin:/bin', K4_FAKE_DIALOGS: dialogs, K4_FAKE_DIALOGS_LOG: path.join(home, 'dialogs.log') } };
}

// The portrait the program's own plug-in shows: a 4x4 selection at (10, 12).
const DOCS = [{ id: 7, name: '人像.psd', width: 100, height: 80, pattern: 2, selection: { left: 10, top: 12, right: 14, bottom: 16 } }];

// `script`: the double's answers, or null for the program's own plug-in over DOCS.
async function world(script) {
  let lay = null, plugin = null, page = null;
  const host = await k4.startHost({ link: true, env: (home) => { lay = layOut(home); return lay.env; } });
  // A world that does not come up takes down what it started: a page host left running keeps
  // the bridge's port from the file's later cases and the file's process from ever ending.
  try {
    const prepared = await host.invoke('engine_environment', { action: 'prepare' });
    assert.equal(prepared.value.ok, true, JSON.stringify(prepared.value));
    plugin = script ? k4.plugin({ script, maxCommands: 40, deadline: 90, wait: 1000 }) : k4.uxpPlugin({ docs: DOCS });
    page = await openPage(browser, host, '/ui.html', { query: { 'ui-test': '1' } });
    await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
    // Every tool here starts from the plug-in's capture: as a user, the case waits for the page
    // to say the plug-in is connected before pressing anything.
    await until('插件接上', () => page.evaluate(() => typeof linkRuntime !== 'undefined' && !!linkRuntime.connected), 15000);
    // What the tools patch into their cards and what they report, in order.
    await page.evaluate(() => {
      window.__patches = [];
      window.__reports = [];
      const upd = window.updateTask;
      window.updateTask = (id, patch) => { window.__patches.push([String(id), JSON.parse(JSON.stringify(patch || {}, (k, v) => (typeof v === 'string' && v.length > 200 ? v.slice(0, 40) : v)))]); return upd(id, patch); };
      const rep = ERR.report;
      ERR.report = (code, o) => { window.__reports.push([code, o && o.message]); return rep.call(ERR, code, o); };
    });
  } catch (e) {
    if (plugin) await plugin.stop().catch(() => {});
    if (page) await page.context().close().catch(() => {});
    await host.stop();
    throw e;
  }
  return {
    host, plugin, page, lay,
    async stop() { await plugin.stop(); await page.context().close(); await host.stop(); },
    results: (action) => plugin.events.filter((e) => e.ev === 'result' && e.action === action),
  };
}
const subsOf = (patches, id) => patches.filter(([t, p]) => t === id && p.sub).map(([, p]) => p.sub);
const task = (page, prefix) => page.evaluate((pfx) => { const t = taskList.find((x) => String(x.taskId).startsWith(pfx)); return t && JSON.parse(JSON.stringify(t, (k, v) => (typeof v === 'string' && v.length > 200 ? v.slice(0, 40) : v))); }, prefix);

test('matting and body parts clicked together start the stopped engine once; matting stamps the alpha', { skip, timeout: testLimit() }, async () => {
  const w = await world(null);
  try {
    const started = await w.page.evaluate(() => Promise.all([startMatting(null, { res: 0 }), startSegment(null, {})]));
    assert.deepEqual(started, [true, true]);
    await until('两张卡都做完', async () => {
      const [m, s] = [await task(w.page, 'mt'), await task(w.page, 'sg')];
      return m && s && m.status === 'done' && s.status === 'done';
    }, 60000);
    const starts = w.lay.events().filter((e) => e.event === 'start');
    assert.equal(starts.length, 1, 'one engine start for two tools');
    const patches = await w.page.evaluate(() => window.__patches);
    const [mt, sg] = [await task(w.page, 'mt'), await task(w.page, 'sg')];
    for (const t of [mt, sg]) {
      const subs = subsOf(patches, t.taskId);
      assert.ok(subs.some((s) => /^正在启动.*引擎（冷启动，第一次要等十几秒）$/.test(s)), t.kind + ' showed the start: ' + subs.join(' | '));
    }
    const captures = w.results('ps.selection.capture');
    assert.equal(captures.length, 2);
    assert.ok(captures.every((c) => c.params.maxResolution === 999999), 'no limit is asked as 999999, never 0');
    const work = w.lay.events().filter((e) => e.event === 'work');
    const matting = work.find((e) => e.route === '/matting');
    assert.equal(matting.query, 'out=alpha');
    assert.equal(JSON.parse(matting.params).res, 0);
    assert.equal(matting.contentType, 'image/png');
    assert.ok(matting.bytes > 0);
    const stamp = w.results('ps.mask.applyStamp')[0];
    assert.equal(stamp.params.docId, 7);
    assert.match(stamp.params.alphaBase64, /^data:image\/png;base64,/);
    assert.deepEqual(stamp.params.selection, { left: 10, top: 12, right: 14, bottom: 16, width: 4, height: 4 });
    assert.match(mt.sub, /^4×4 · 推理 12ms · 共 \d+ms · 已盖印并加好蒙版$/);
    assert.match(sg.sub, /^1 个部位 · 推理 30ms · 共 \d+ms · 已建组$/);
    const group = w.results('ps.mask.applyGroup')[0];
    assert.deepEqual(group.params.parts.map((p) => p.name), ['头发'], 'the background never becomes a layer');
    // In the portrait: the stamp is a layer of its own with its mask, the parts a group.
    const stamped = w.plugin.events.find((e) => e.ev === 'layer' && e.layerId === stamp.data.layerId);
    assert.ok(stamped && stamped.docId === 7 && typeof stamped.mask === 'string', 'the stamp is a layer in the portrait: ' + JSON.stringify(stamped));
    assert.ok(w.plugin.events.some((e) => e.ev === 'group' && e.docId === 7 && e.name === group.data.groupName), 'the parts are a group in the portrait');
  } finally { await w.stop(); }
});

test('a closed document fails placing but keeps the cut-out; a reply with only the background is empty', { skip, timeout: testLimit() }, async () => {
  const w = await world({ 'ps.selection.capture': CAPTURE, 'ps.mask.applyStamp': { success: false, error: { code: 'DOC_NOT_FOUND', message: '文档已经关了' } } });
  try {
    w.lay.behaviour({ segment: { parts: [{ id: 0, name: '背景', percent: 100 }] } });
    await w.page.evaluate(() => startMatting(null, {}));
    await until('抠像失败', async () => (await task(w.page, 'mt') || {}).status === 'failed', 60000);
    const mt = await task(w.page, 'mt');
    assert.equal(mt.errorInfo.code, 'MATTING_PLACE_FAILED');
    assert.equal(mt.errorInfo.stage, 'transfer');
    assert.ok(mt.shots[0].done && mt.shots[0].imgId, 'the card keeps the cut-out');
    await w.page.evaluate(() => startSegment(null, {}));
    await until('人体解析失败', async () => (await task(w.page, 'sg') || {}).status === 'failed', 30000);
    const sg = await task(w.page, 'sg');
    assert.equal(sg.errorInfo.code, 'SEGMENT_EMPTY');
    assert.equal(sg.errorInfo.message, '模型在这块区域里没认出人');
    const reports = await w.page.evaluate(() => window.__reports.map((r) => r[0]));
    assert.equal(reports.filter((c) => c === 'MATTING_PLACE_FAILED').length, 1, 'one card per failure');
    assert.equal(w.results('ps.mask.applyGroup').length, 0);
  } finally { await w.stop(); }
});

test('box segmentation: no selection is SAM2_NO_BOX, never the whole canvas; a pick hides the picker first, a failed apply shows it again', { skip, timeout: testLimit() }, async () => {
  const noSel = JSON.parse(JSON.stringify(CAPTURE));
  delete noSel.data.selection;
  const w = await world({ 'ps.selection.capture': noSel, 'ps.mask.applyStamp': { success: false, error: { code: 'DOC_NOT_FOUND', message: '文档已经关了' } } });
  try {
    await w.page.evaluate(() => { settingsRuntime.autoFullCanvas = true; return startSAM2(null, {}); });
    await until('框选失败', async () => (await task(w.page, 'sm') || {}).status === 'failed', 60000);
    const first = await task(w.page, 'sm');
    assert.equal(first.errorInfo.code, 'SAM2_NO_BOX');
    assert.equal(w.results('ps.selection.capture')[0].params.allowFullCanvas, false, 'the whole canvas is never asked for');
    assert.equal(w.lay.events().filter((e) => e.event === 'work').length, 0, 'nothing went to the engine');
  } finally { await w.stop(); }
  const v = await world({ 'ps.selection.capture': CAPTURE, 'ps.mask.applyStamp': { success: false, error: { code: 'DOC_NOT_FOUND', message: '文档已经关了' } } });
  try {
    await v.page.evaluate(() => startSAM2(null, {}));
    await until('三个答案', async () => { const t = await task(v.page, 'sm'); return t && t.sam2Candidates && t.status === 'running' && t.pct === 70; }, 60000);
    const t = await task(v.page, 'sm');
    assert.equal(t.sam2Picked, null);
    assert.equal(t.sam2Candidates.length, 3);
    await v.page.evaluate(() => { window.__picks = []; const q = window.linkQueue; window.linkQueue = (a, p, m) => { window.__picks.push(['link', a, (taskList.find((x) => x.kind === 'sam2') || {}).sam2Picked]); return q(a, p, m); }; });
    await v.page.evaluate((id) => applySAM2Candidate(id, 0), t.id);
    const picks = await v.page.evaluate(() => window.__picks);
    assert.deepEqual(picks, [['link', 'ps.mask.applyStamp', 0]], 'the picker was gone before the Photoshop action');
    const after = await task(v.page, 'sm');
    assert.equal(after.sam2Picked, null, 'a failed apply shows the picker again');
    assert.equal(after.errorInfo.code, 'SAM2_APPLY_FAILED');
  } finally { await v.stop(); }
});

test('start, a restart whose stop was declined, and stop from the card', { skip, timeout: testLimit() }, async () => {
  const w = await world(null);
  try {
    await w.page.evaluate(() => { window.__toasts = []; const t = UI.toast; UI.toast = (m, ...a) => { window.__toasts.push(String(m)); return t.call(UI, m, ...a); }; });
    const started = await w.page.evaluate(() => enginesStartEngine('matting').then((r) => !!(r && r.ok)));
    assert.equal(started, true);
    assert.ok((await w.page.evaluate(() => window.__toasts)).includes('外挂引擎起来了'));
    assert.equal(await w.page.evaluate(() => K4EngineStatus.snapshot().engines.matting.state), 'running');
    // The user dismisses the stop's confirmation: the restart ends there.
    writeFileSync(w.lay.dialogs, JSON.stringify([{ answer: 'decline' }]));
    const restart = await w.page.evaluate(() => enginesRestartEngine('matting'));
    assert.equal(restart.cancelled, true);
    const toasts = await w.page.evaluate(() => window.__toasts);
    assert.ok(!toasts.some((t) => t.includes('已重启')), 'no restart is reported: ' + toasts.join(' | '));
    assert.equal(w.lay.events().filter((e) => e.event === 'start').length, 1, 'no second start');
    // Stop from the card's configuration page, confirmed.
    writeFileSync(w.lay.dialogs, JSON.stringify([{ answer: 'confirm' }]));
    await w.page.evaluate(() => enginesRoute(dzIndexOfCard('engines'), { zone: 'config' }));
    await w.page.click('#enginesZone [data-engine-row="matting"] [data-ec-action="stop-engine"]');
    await until('停下', () => w.page.evaluate(() => window.__toasts.includes('外挂引擎已停止')), 20000);
    await until('状态变成未启动', () => w.page.evaluate(() => K4EngineStatus.snapshot().engines.matting.state === 'down'), 10000);
    assert.equal(await w.page.textContent('#enginesZone [data-engine-row="matting"] .ec-engine-line'), '未启动');
  } finally { await w.stop(); }
});
