// Agent governance through k4-page-host in Chromium with scripted native dialogs: the access
// request (granted, declined, held open while the page reloads), a change set on a real page
// script served after a reload, its backup listed and rolled back, and the preset inbox as an
// outside agent fills it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync, readdirSync, renameSync } from 'node:fs';
import path from 'node:path';
import { openPage, buildDir } from './lib/page-host.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';
import { until } from './lib/link-bridge.mjs';

const refusal = (code) => ({ ok: false, error: code, code });
const SCRIPT = 'ui-pure/records/tween-preview.js';

let browser, home, host, script, log;
const k4 = fileFixture({ skip }, async () => {
  browser = await k4.launchBrowser();
  home = k4.tempHome('k4-agent-governance-');
  script = path.join(home.home, 'dialogs.json');
  log = path.join(home.home, 'dialogs.log');
  writeFileSync(script, '[]');
  host = await k4.startHost({ env: { ...home.env, K4_FAKE_DIALOGS: script, K4_FAKE_DIALOGS_LOG: log } });
});

const answer = (...answers) => writeFileSync(script, JSON.stringify(answers.map((a) => ({ answer: a }))));
const shown = () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
async function mainPage() {
  const page = await openPage(browser, host, '/ui.html');
  await page.waitForFunction(() => window.uiwin && window.uiwin.agent, null, { timeout: patience() });
  return page;
}
const workspace = () => path.join(home.home, 'config', 'com.lumivander.qinglan.k4', 'agent-workspace');

test('the access request asks once, grants 30 minutes and is voided by a reload', { skip }, async () => {
  const page = await mainPage();
  answer('confirm');
  const asked = Date.now();
  const granted = await page.evaluate(() => uiwin.agent.requestAccess('software_developer'));
  assert.equal(granted.ok, true);
  assert.equal(granted.tier, 'software_developer');
  assert.ok(granted.expiresAt >= asked + 1800000 && granted.expiresAt <= Date.now() + 1800000, String(granted.expiresAt));
  const dialogs = shown();
  assert.equal(dialogs.length, 1);
  assert.equal(dialogs[0].title, '晴岚画匣 · Agent 访问权限');
  assert.equal(dialogs[0].message, '允许本次 Agent 会话修改软件界面、功能和代码吗？\n\n授权有效期为 30 分钟。修改前会备份；用户图片、缓存和软件外文件不属于此文件工具的授权范围。');
  assert.deepEqual([dialogs[0].confirm, dialogs[0].cancel], ['允许', '取消']);
  assert.equal((await page.evaluate(() => uiwin.agent.tierInfo())).level, 2);

  answer('decline');
  assert.deepEqual(await page.evaluate(() => uiwin.agent.requestAccess('preset_editor')), refusal('AGENT_ACCESS_NOT_GRANTED'));
  assert.deepEqual(await page.evaluate(() => uiwin.agent.requestAccess('readonly')), { ok: true, tier: 'readonly', expiresAt: null });
  assert.deepEqual(await page.evaluate(() => uiwin.agent.requestAccess('admin')), refusal('AGENT_TIER_INVALID'));
  assert.equal(shown().length, 2, '"readonly" and an unknown tier show no dialog');

  answer('hold');
  const held = host.invoke('agent_request_access', { tier: 'software_developer' });
  await until('the held dialog', () => shown().length === 3);
  assert.deepEqual((await host.invoke('agent_request_access', { tier: 'software_developer' })).value, refusal('AGENT_ACCESS_REQUEST_PENDING'));
  await page.reload();
  await page.waitForFunction(() => window.uiwin && window.uiwin.agent, null, { timeout: patience() });
  answer('confirm');
  assert.deepEqual((await held).value, refusal('AGENT_ACCESS_NOT_GRANTED'));
  assert.equal((await page.evaluate(() => uiwin.agent.tierInfo())).name, 'readonly');
  await page.context().close();
});

test('a change set on a page script is served after a reload and rolled back', { skip }, async () => {
  let page = await mainPage();
  answer('confirm');
  assert.equal((await page.evaluate(() => uiwin.agent.requestAccess('software_developer'))).ok, true);
  const original = await page.evaluate((p) => uiwin.agent.readFile({ path: p }), SCRIPT);
  const changed = original.content + '\nwindow.__agentChanged = 1;\n';
  const applied = await page.evaluate(([p, c]) => uiwin.agent.applyChanges({ changes: [{ path: p, content: c }], reason: 'try' }), [SCRIPT, changed]);
  assert.equal(applied.ok, true, JSON.stringify(applied));
  assert.equal(applied.actor, 'desktop-agent');
  assert.equal(applied.diff.changes[0].status, 'modified');
  const folder = path.join(workspace(), 'data', 'agent-backups', applied.backupId);
  const manifest = JSON.parse(readFileSync(path.join(folder, 'manifest.json'), 'utf8'));
  for (const k of ['scope', 'files', 'afterFiles', 'meta']) assert.ok(k in manifest, k);
  assert.equal(readFileSync(path.join(folder, 'files', SCRIPT), 'utf8'), original.content);
  assert.equal(readFileSync(path.join(folder, 'after', SCRIPT), 'utf8'), changed);
  const audit = () => readFileSync(path.join(workspace(), 'data', 'agent-backups', 'audit.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  assert.deepEqual(audit().map((l) => l.action), ['change.apply']);

  // The reload ends the grant but serves the changed script.
  await page.reload();
  await page.waitForFunction(() => window.uiwin && window.uiwin.agent, null, { timeout: patience() });
  assert.equal(await page.evaluate(() => window.__agentChanged), 1);
  assert.deepEqual(await page.evaluate((id) => uiwin.agent.rollback({ backupId: id }), applied.backupId), refusal('AGENT_ROLLBACK_REQUIRES_ACCESS_TIER'));
  answer('confirm');
  assert.equal((await page.evaluate(() => uiwin.agent.requestAccess('software_developer'))).ok, true);
  const back = await page.evaluate((id) => uiwin.agent.rollback({ backupId: id }), applied.backupId);
  assert.equal(back.ok, true, JSON.stringify(back));
  assert.equal(back.diff.changed, false);
  const list = await page.evaluate(() => uiwin.agent.listBackups());
  assert.deepEqual(list.backups.map((b) => b.backupId), [back.beforeBackupId, applied.backupId], 'newest first');
  assert.equal(list.backups[0].afterFiles, null);
  assert.equal(list.backups[0].meta.reason, 'before rollback ' + applied.backupId);
  assert.equal((await page.evaluate((id) => uiwin.agent.diff(id), applied.backupId)).changed, false);
  assert.deepEqual(audit().map((l) => l.action), ['change.apply', 'rollback.apply']);
  await page.context().close();
  page = await mainPage();
  assert.equal(await page.evaluate(() => window.__agentChanged), undefined);
  await page.context().close();
});

test('the preset inbox hands over settled files and takes receipts until a reload', { skip }, async () => {
  const page = await mainPage();
  answer('confirm');
  const on = await page.evaluate(() => uiwin.agentPresets.enable({ scope: 'presets-e2e' }));
  assert.equal(on.ok, true, JSON.stringify(on));
  assert.deepEqual([on.maxBytes, on.stableMs], [524288, 750]);
  const dialog = shown().at(-1);
  assert.deepEqual([dialog.title, dialog.confirm, dialog.cancel], ['Agent 预设收件箱', '启用', '取消']);
  // Written as an outside agent does: elsewhere, then moved in.
  const text = JSON.stringify({ schema: 'lumivander-agent-preset', name: 'x', preset: {} });
  writeFileSync(path.join(on.path, '.p.json.part'), text);
  renameSync(path.join(on.path, '.p.json.part'), path.join(on.path, 'p.json'));
  assert.deepEqual((await page.evaluate(() => uiwin.agentPresets.scan())).files, [], 'not in the first scan');
  const item = await until('the settled file', async () => (await page.evaluate(() => uiwin.agentPresets.scan())).files[0]);
  assert.equal(item.name, 'p.json');
  assert.equal(item.text, text);
  assert.deepEqual(await page.evaluate((h) => uiwin.agentPresets.ack({ name: 'p.json', hash: h, status: 'imported', presetId: 'id-1' }), item.hash), { ok: true });
  const receipt = JSON.parse(readFileSync(path.join(on.path, 'receipts', item.hash + '.json'), 'utf8'));
  assert.equal(receipt.status, 'imported');
  assert.equal(receipt.presetId, 'id-1');
  assert.deepEqual(readdirSync(path.join(on.path, 'receipts')), [item.hash + '.json']);
  await page.reload();
  await page.waitForFunction(() => window.uiwin && window.uiwin.agentPresets, null, { timeout: patience() });
  assert.deepEqual(await page.evaluate(() => uiwin.agentPresets.scan()), { ok: false, error: 'AGENT_PRESET_INBOX_DISABLED' });
  await page.context().close();
});

test('trace lines from the main page land in their day file; other windows are refused', { skip }, async () => {
  const page = await mainPage();
  assert.deepEqual(await page.evaluate(() => uiwin.agentTrace.append('2026-01-05', '{"turn":1}')), { ok: true });
  assert.deepEqual(await page.evaluate(() => uiwin.agentTrace.append('2026-1-05', '{}')), { ok: false, error: 'AGENT_TRACE_BAD_DAY' });
  const dir = await page.evaluate(() => uiwin.agentTrace.path());
  assert.equal(readFileSync(path.join(dir, '2026-01-05.jsonl'), 'utf8'), '{"turn":1}\n');
  assert.deepEqual((await host.invoke('agent_trace_append', { day: '2026-01-05', line: '{}' }, { label: 'editor' })).value,
    { ok: false, error: 'AGENT_TRACE_CALLER_DENIED' });
  assert.equal((await host.invoke('agent_trace_path', {}, { label: 'editor' })).value, dir);
  await page.context().close();
});
