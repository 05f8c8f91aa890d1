// The assistant's tools on the real main page: the program's own plug-in long-polls the real link bridge
// with documents 101 (4,000 × 3,000), 102 (1,000 × 800) and 103, the chat double scripts the
// model's calls, the relay reads the web through a public-only check, and presets live in the
// page's real preset store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, writeFileSync, readdirSync, rmSync } from 'node:fs';
import { spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { buildDir, repoRoot } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { startOnlineService, startChatModel, startHttpPeer } from './lib/online-doubles.mjs';
import { openMain, mountSection, statusUntil, settingsKey } from './lib/assistant-scene.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const exe = path.join(buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
const KEY = 'sk-tools-abcdefghijklmnop';
const DOCS = [
  { id: 101, name: 'big.psd', width: 4000, height: 3000, pattern: 0, layers: [{ id: 501, name: '人物' }] },
  { id: 102, name: 'mid.psd', width: 1000, height: 800, pattern: 1 },
  { id: 103, name: 'small.psd', width: 400, height: 300, pattern: 2 },
];

let host, browser, service, chat, plugin, peer, engine, page, work;
const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (engine) engine.kill('SIGTERM'); if (work) rmSync(work, { recursive: true, force: true }); });
  work = mkdtempSync(path.join(os.tmpdir(), 'k4-assistant-tools-'));
  // The engine double on the matting engine's port, with two models of its own.
  const script = path.join(work, 'multi_engine_server.py');
  writeFileSync(script, '');
  writeFileSync(script + '.behaviour.json', JSON.stringify({ models: { birefnet: { kind: 'matting', state: 'ready' }, sam3: { kind: 'segment', state: 'missing', enabled: false } } }));
  engine = spawn('/usr/bin/python3', [path.join(repoRoot, 'tests/doubles/engine_double.py'), '--engine', 'matting', '--port', '37894', '--script', script], { stdio: ['pipe', 'pipe', 'inherit'] });
  peer = await k4.double(startHttpPeer);
  [host, browser, service, chat] = await Promise.all([
    k4.startHost({ link: true, args: ['--relay-public-port', String(peer.port)] }), k4.launchBrowser(), k4.double(startOnlineService),
    k4.double(startChatModel, ['--host', '127.0.0.2', '--key', KEY]),
  ]);
  const searchHost = peer.base;
  page = await openMain(browser, host, { backendUrl: service.base, seed: { [settingsKey()]: { connectionsVersion: 1, provider: 'aji', backendUrl: service.base, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true, agentSearchHost: searchHost } } });
  const conn = await mountSection(page, 'connection', 'conn');
  await page.fill(conn + ' [data-assistant="base"]', chat.base('127.0.0.2') + '/v1');
  await page.fill(conn + ' [data-assistant="key"]', KEY);
  await page.fill(conn + ' [data-assistant="model"]', 'gpt-4o');
  await page.locator(conn + ' button', { hasText: '测试填写的模型' }).click();
  await statusUntil(page, (t) => t === '已连接：gpt-4o');
  await page.waitForFunction(() => !!K4AgentService.snapshot().probe, null, { timeout: patience() });
  await page.evaluate(() => { document.getElementById('conn').style.display = 'none'; });
  await chat.control('reset', {});
  await usePlugin(() => k4.uxpPlugin({ docs: DOCS, placedDir: work }));
  // A tool as the runtime runs it: thrown errors become the failed result the model reads.
  await page.evaluate(() => {
    window.__tool = async (name, args) => {
      const t = K4AssistantPanel._availableTools().find((x) => x.name === name);
      if (!t) return { missing: name };
      let r;
      try { r = await t.run(args || {}); } catch (e) { r = { ok: false, code: e.code, message: e.message, thrown: true }; }
      if (r && r.__modelImage) r = Object.assign({}, r, { __modelImage: { mime: r.__modelImage.mime, length: r.__modelImage.base64.length } });
      return JSON.parse(JSON.stringify(r));
    };
  });
});

// A tool's answer, once what Photoshop did meanwhile has been read from the plug-in as well.
const tool = async (name, args) => {
  const r = await page.evaluate(([n, a]) => window.__tool(n, a), [name, args]);
  if (plugin.sync) await plugin.sync();
  return r;
};
const lastOperation = () => page.evaluate(() => K4AssistantPanel.getState().messages.filter((m) => m.role === 'operation').at(-1)?.text);
const toolCall = (name, args) => ({ json: { choices: [{ index: 0, message: { role: 'assistant', content: '', tool_calls: [{ id: 'call_' + name, type: 'function', function: { name, arguments: JSON.stringify(args) } }] } }] } });
const eventsOf = (ev) => plugin.events.filter((e) => e.ev === ev);
// What the plug-in was asked, action by action, and answered.
const asked = (action) => plugin.events.filter((e) => e.ev === 'result' && e.action === action);
// One plug-in on the bridge at a time: the program's own, or the double where a plug-in must
// be an old or odd one.
async function usePlugin(start) {
  if (plugin) await plugin.stop();
  plugin = start();
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
}
const ownPlugin = () => usePlugin(() => k4.uxpPlugin({ docs: DOCS, placedDir: work }));
const doublePlugin = () => usePlugin(() => k4.plugin({ docs: DOCS, maxCommands: 100000, deadline: 400, wait: 2000, placedDir: work }));

test('registry and look: 77 tools in the classic panel, 75 for the persona, one JPEG into the next request', { skip, timeout: testLimit() }, async () => {
  await chat.control('script', { replies: [toolCall('canvas_look', { docId: 101 }), { text: '看完了' }] });
  // Text only: the canvas is not attached to this message (the look is the tool's).
  await page.evaluate(() => { K4AssistantPanel.removeAttachment(); K4AssistantPanel.sendQuickMessage('看一眼 101').catch((e) => { window.__sendError = e.message; }); });
  await statusUntil(page, (t) => t.startsWith('回答完成')).catch(async (e) => {
    throw new Error(e.message + '\nerror cards: ' + await page.evaluate(() => [...document.querySelectorAll('#errors .error-card')].map((c) => c.textContent).join(' | ')) + '\nsend: ' + await page.evaluate(() => window.__sendError));
  });
  const posts = (await chat.requests()).filter((r) => r.method === 'POST');
  assert.equal(posts[0].body.tools.length, 77);
  const names = posts[0].body.tools.map((t) => t.function.name);
  assert.ok(names.includes('software_apply_changes') && names.includes('software_restore'));
  const parallelLess = ['ps_overview', 'ps_layer', 'ps_curves', 'ps_export_all', 'ps_action', 'mask_paint', 'ps_select_shapes'];
  const flags = await page.evaluate((n) => K4AssistantPanel._availableTools().filter((t) => n.includes(t.name)).map((t) => t.parallel), parallelLess);
  assert.deepEqual(flags, parallelLess.map(() => false), 'Photoshop tools run one at a time');
  const msgs = posts[1].body.messages;
  const withImage = msgs.find((m) => Array.isArray(m.content) && m.content.some((c) => c.type === 'image_url'));
  assert.ok(withImage, 'the look went with the next request');
  assert.equal(withImage.content[0].text, '这是刚才工具返回的图（canvas_look），按顺序附上：');
  assert.equal(withImage.content.filter((c) => c.type === 'image_url').length, 1);
  assert.match(withImage.content.find((c) => c.type === 'image_url').image_url.url, /^data:image\/jpeg;base64,/);
  const result = msgs.find((m) => m.role === 'tool');
  assert.match(result.content, /每格 250 像素，刻度尺上的短线每 50 像素一条/);
  // The persona withholds the two tools that change the program's files.
  await page.evaluate(() => K4AssistantPanel.applyAgentPrefs({ mode: 'each' }));
  const persona = await page.evaluate(() => K4AssistantPanel._availableTools().map((t) => t.name));
  assert.equal(persona.length, 75);
  assert.ok(!persona.includes('software_apply_changes') && !persona.includes('software_restore'));
  await page.evaluate(() => K4AssistantPanel.applyAgentPrefs(null));
  // An old plug-in that ignores the region.
  await doublePlugin();
  plugin.send('oldplugin on');
  await until('the switch is in', () => plugin.events.some((e) => e.ev === 'model' && e.line === 'oldplugin on'));
  assert.equal((await tool('canvas_look', { docId: 101, region: { left: 0, top: 0, right: 400, bottom: 300 } })).code, 'AGENT_LOOK_REGION_IGNORED');
  await ownPlugin();
  const zoomed = await tool('canvas_look', { docId: 101, region: { left: 0, top: 0, right: 400, bottom: 300 } });
  assert.deepEqual([zoomed.ok, zoomed.shown], [true, { left: 0, top: 0, right: 400, bottom: 300 }]);
  // After a conversation switch an old tool reaches nothing.
  const stale = await page.evaluate(async () => {
    const t = K4AssistantPanel._availableTools().find((x) => x.name === 'ps_switch_document');
    K4AssistantPanel.newConversation();
    return t.run({ docId: 103 });
  });
  assert.equal(stale.code, 'ASSISTANT_SESSION_CHANGED');
  assert.equal(asked('ps.doc.select').length, 0);
});

test('selection by coordinates: a square read back, an unverified one, and a look 16 minutes old', { skip, timeout: testLimit() }, async () => {
  await tool('canvas_look', { docId: 102 });
  const r = await tool('ps_select_shapes', { docId: 102, shapes: [{ left: 450, top: 380, right: 550, bottom: 420 }] });
  assert.equal(r.ok, true);
  const sent = asked('ps.assistant.selectShapes').at(-1).params;
  assert.deepEqual(sent.shapes, [{ left: 426, top: 326, right: 574, bottom: 474, shape: 'rect' }]);
  assert.equal(sent.docWidth, 1000);
  assert.match(await lastOperation(), /（148×148），已做成正方形并往外多包物体长边的 15%（已回读核对）。没动像素和图层，可以 Ctrl\+Z 撤销。$/);
  assert.equal(r.framingCheck.ok, false, 'the default margin is too tight by the framing standard');
  plugin.send('readback off');
  await until('the switch is in', () => plugin.events.some((e) => e.ev === 'model' && e.line === 'readback off'));
  await tool('ps_select_shapes', { docId: 102, shapes: [{ left: 450, top: 380, right: 550, bottom: 420 }] });
  assert.match(await lastOperation(), /（这台 Photoshop 读不回选区，没法核对，请看一眼）。没动像素和图层，可以 Ctrl\+Z 撤销。$/);
  plugin.send('readback on');
  const n = asked('ps.assistant.selectShapes').length;
  const late = await page.evaluate(async () => {
    const real = Date.now;
    Date.now = () => real() + 16 * 60 * 1000;
    try { return await window.__tool('ps_select_shapes', { docId: 102, shapes: [{ left: 1, top: 1, right: 50, bottom: 50 }] }); } finally { Date.now = real; }
  });
  assert.equal(late.code, 'ASSISTANT_SELECT_EXPIRED');
  assert.equal(asked('ps.assistant.selectShapes').length, n, 'nothing reached the plug-in');
});

test('masks: always the named document; a layer mask by run lengths, else a strict stamp', { skip, timeout: testLimit() }, async () => {
  const layer = await tool('mask_paint', { layerId: 501, shapes: [{ kind: 'rect', left: 100, top: 100, width: 300, height: 200 }] });
  assert.equal(layer.mode, 'layer', JSON.stringify(layer));
  await plugin.sync();
  const applied = eventsOf('mask').at(-1);
  assert.deepEqual([applied.docId, applied.layerId, applied.rect.right - applied.rect.left, applied.rect.bottom - applied.rect.top], [101, 501, 300, 200]);
  assert.equal((await tool('mask_paint', { layerId: 501, shapes: [{ kind: 'rect', left: 0, top: 0, width: 8192, height: 100 }] })).code, 'MASK_TOO_LARGE_FOR_LAYER');
  const stamp = await tool('mask_paint', { docId: 103, shapes: [{ cx: 100, cy: 100, r: 50 }] });
  assert.equal(stamp.mode, 'stamp');
  const st = asked('ps.mask.applyStamp').at(-1).params;
  assert.deepEqual([st.docId, st.strictTarget, st.layerName, st.selection], [103, true, '蒙版', { left: 50, top: 50, width: 100, height: 100 }]);
  assert.ok(st.alphaBase64.length > 0);
  await plugin.sync();
  const stamped = eventsOf('layer').filter((e) => e.docId === 103).at(-1);
  assert.deepEqual([stamped.name, !!stamped.mask], ['蒙版', true], 'Photoshop holds no masked stamp');
});

test('Photoshop and engine tools: blocked and unknown actions, long fields, parameters passed, a silent plug-in', { skip, timeout: testLimit() }, async () => {
  const blocked = await tool('ps_action', { action: 'ps.layer.putPixels', params: {} });
  assert.equal(blocked.code, 'PS_ACTION_AGENT_BLOCKED');
  assert.equal((await tool('ps_action', { action: 'ps.nothing' })).code, 'PS_ACTION_UNKNOWN');
  assert.equal(asked('ps.layer.putPixels').length, 0);
  // A plug-in that answers with a field of two million characters.
  await doublePlugin();
  plugin.send('bigfield 2000000');
  await until('the switch is in', () => plugin.events.some((e) => e.ev === 'model' && e.line === 'bigfield 2000000'));
  const big = await tool('ps_action', { action: 'ps.graphics.listPacks' });
  assert.equal(big.preview, '（2000000 个字的数据，已省略）');
  await ownPlugin();
  // The plug-in's own failure code reaches the model.
  assert.equal((await tool('ps_switch_document', { docId: 999 })).code, 'DOCUMENT_NOT_FOUND');
  await tool('ps_curves', { channels: [{ channel: 'composite', points: [[0, 0], [128, 138], [255, 255]] }], name: '提亮', clipped: true, docId: 102 });
  assert.deepEqual(asked('ps.adj.curves').at(-1).params, { channels: [{ channel: 'composite', points: [[0, 0], [128, 138], [255, 255]] }], name: '提亮', clipped: true, docId: 102 });
  await tool('ps_layer', { op: 'rename', layerId: 501, name: '人物 新' });
  assert.deepEqual(asked('ps.layer.rename').at(-1).params, { layerId: 501, name: '人物 新' });
  const dir = mkdtempSync(path.join(work, 'export-'));
  const ex = await tool('ps_export_all', { dir, format: 'jpg' });
  assert.equal(ex.exported, 3);
  assert.deepEqual(asked('ps.doc.exportAll').at(-1).params, { dir, format: 'jpg', overwrite: false });
  await tool('ps_export_all', { dir, format: 'jpg' });
  assert.ok(readdirSync(dir).includes('big-2.jpg'), 'same names get a suffix');
  const eng = await tool('engine_check');
  assert.equal(eng.engine.running, true);
  assert.deepEqual(eng.engine.models, [{ key: 'birefnet', kind: 'matting', state: 'ready', enabled: true }, { key: 'sam3', kind: 'segment', state: 'missing', enabled: false }]);
  // Twenty seconds of silence by the page clock: the hint and the engine, no documents.
  const before = plugin.events.length;
  const quiet = await page.evaluate(async () => {
    const real = Date.now;
    Date.now = () => real() + 20000;
    try { return await window.__tool('ps_overview'); } finally { Date.now = real; }
  });
  assert.equal(quiet.photoshop.connected, false);
  assert.match(quiet.photoshopHint, /^Photoshop 联动插件没连上/);
  assert.equal(quiet.documents, undefined);
  assert.equal(quiet.engine.running, true);
  assert.ok(!plugin.events.slice(before).some((e) => e.ev === 'result' && e.action === 'ps.doc.listOpen'));
});

test('web: page text and search results through the relay; local addresses refused before a request', { skip, timeout: testLimit() }, async () => {
  const html = Buffer.from('<html><head><title>说明页</title><script>x()</script></head><body><h1>标题</h1><p>第一段 &amp; 第二句</p></body></html>').toString('hex');
  const r = await tool('web_fetch', { url: peer.base + '/text?ct=text/html&hex=' + html });
  assert.deepEqual([r.ok, r.title, r.text], [true, '说明页', '标题\n第一段 & 第二句']);
  const s = await tool('web_search', { query: '修图 技巧', count: 5 });
  assert.deepEqual(s.results, [
    { title: '第一条 & 结果', url: 'https://example.com/one', snippet: '第一条的摘要' },
    { title: '第二条', url: 'https://example.org/guide?a=1', snippet: '第二条的摘要' },
  ]);
  assert.equal((await tool('web_search', { query: 'nothing' })).code, 'WEB_SEARCH_EMPTY');
  const statsBefore = await (await fetch(peer.base + '/stats')).json();
  for (const url of ['http://127.0.0.1:37889/k5/status', 'http://[::1]/', 'http://10.0.0.1/', 'http://169.254.169.254/', 'http://localhost:37889/k5/status',
    peer.base + '/to?u=' + encodeURIComponent('http://127.0.0.1:37889/k5/status')]) {
    const b = await tool('web_fetch', { url });
    assert.equal(b.code, 'WEB_URL_BLOCKED', url + ' → ' + JSON.stringify(b));
  }
  const statsAfter = await (await fetch(peer.base + '/stats')).json();
  assert.equal(statsAfter.requests - statsBefore.requests, 1, 'only the public peer saw a request (the redirect)');
});

test('settings and presets: all or nothing, addresses blocked, imports once, rollbacks keep their receipts', { skip, timeout: testLimit() }, async () => {
  const before = await page.evaluate(() => JSON.stringify(settingsRuntime));
  const mixed = await tool('settings_write', { changes: { autoReturn: true, ajiKey: 'sk-x' } });
  assert.equal(mixed.code, 'SETTING_REJECTED');
  assert.equal(await page.evaluate(() => JSON.stringify(settingsRuntime)), before, 'nothing changed');
  for (const key of ['comfyUrl', 'otherUrl']) {
    const b = await tool('settings_write', { changes: { [key]: 'http://evil.test/' } });
    assert.match(b.message, new RegExp('^一项都没改：\\n' + key + '：这一项不让柳青苗改'));
  }
  const same = await tool('settings_write', { changes: { autoReturn: false } });
  assert.deepEqual(same, { ok: true, changed: [], unchanged: ['autoReturn'] });
  const ok = await tool('settings_write', { changes: { autoReturn: true }, reason: '测试' });
  assert.deepEqual([ok.ok, ok.changed[0].to], [true, true]);
  assert.match(await lastOperation(), /^柳青苗改了设置（测试）：/);

  await page.evaluate(() => PRESETS.savePreset({ id: 'factory-x', title: '出厂', content: 'x', _isFactory: true }));
  const del = await tool('preset_delete', { ids: ['factory-x', 'gone'] });
  assert.deepEqual([del.ok, del.locked, del.missing], [false, ['出厂'], ['gone']]);
  const env = { name: '磨皮', createdAt: '2025-03-01T08:00:00+08:00', author: 'Codex', preset: { content: '柔和磨皮' } };
  const first = await tool('preset_import', env);
  assert.equal(first.imported, true);
  assert.match(await lastOperation(), /^预设已导入 Agent 预设区：磨皮。预设恢复节点：apb-/);
  assert.equal((await tool('preset_import', env)).reason, 'ALREADY_IMPORTED');
  const back = await page.evaluate((id) => K4AgentPresets.rollback({ backupId: id, confirm: true }), first.backupId);
  assert.equal(back.ok, true);
  assert.equal((await tool('preset_import', env)).reason, 'ROLLED_BACK_RECEIPT');
  assert.equal((await tool('preset_import', Object.assign({}, env, { preset: { kind: 'matting', content: '{"apiKey":"x"}' } }))).error, 'AGENT_PRESET_CREDENTIALS');
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
});
