// Semantic selection and DLSS enhancement on the real main page: Chromium on k4-page-host with its
// link bridge on the plug-in's fixed port, the program's own plug-in holding document 101 (3000 × 2000),
// the engine double on the matting engine's fixed port 37894, and the online-service double signed
// in with its DLSS worker double. The ports are fixed, so this file runs in a network of its own
// (scripts/with-test-env; scripts/run-e2e runs every file so).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { buildDir, pageApiScript } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { startOnlineService, startDlssWorker } from './lib/online-doubles.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { startEngineDouble } from '../ui/lib/engine-double.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const DEVICE = 'dev-dlss';
const ACCOUNT = 'acc-dlss';
const EMAIL = 'dlss@k4.test';
const PASSWORD = 'pw-dlss';
const DOCS = [{ id: 101, name: 'photo.psd', width: 3000, height: 2000, pattern: 0 }];
const SAM3 = { 'sam3-base': { kind: 'sam3', state: 'ok', tier: 1 }, 'sam3-large': { kind: 'sam3', state: 'ok', tier: 2 } };
const PEOPLE = [{ bbox: [100, 200, 400, 900], score: 0.93, pixels: 90000 }, { bbox: [900, 150, 1300, 1000], score: 0.88, pixels: 120000 }];
let host, browser, service, worker, engine, plugin, context, page, placedDir;

const recordKey = (account) => 'lumivander.a-' + account + '~d-' + DEVICE + '~p-default.k4.settings.v1';

const k4 = fileFixture({ skip }, async () => {
  placedDir = mkdtempSync(path.join(tmpdir(), 'k4-dlss-placed-'));
  [host, browser, service, worker, engine] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser(), k4.double(startOnlineService), k4.double(startDlssWorker),
    k4.double(startEngineDouble, { models: SAM3, sam3: { instances: PEOPLE } }, { port: 37894 })]);
  await service.control('accounts', { email: EMAIL, password: PASSWORD, id: ACCOUNT });
  await service.control('dlss', { workerUrl: worker.base });
  plugin = k4.uxpPlugin({ docs: DOCS, placedDir });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  context = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  const common = { connectionsVersion: 1, backendUrl: service.base, autoAlign: false, autoReturn: false, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  await context.addInitScript({
    content: `if (!sessionStorage.getItem('k4-seeded')) { sessionStorage.setItem('k4-seeded', '1');
      localStorage.setItem('lumivander.device-id.v1', ${JSON.stringify(DEVICE)});
      localStorage.setItem(${JSON.stringify(recordKey('anonymous'))}, ${JSON.stringify(JSON.stringify(common))});
      localStorage.setItem(${JSON.stringify(recordKey(ACCOUNT))}, ${JSON.stringify(JSON.stringify(common))}); }
      window.K4FirstRun = { isComplete: () => true };`,
  });
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && !!window.K4Backend && !!window.K4SemanticSelection, null, { timeout: patience() });
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
  const id = await page.evaluate(async () => (await K4Backend.captchaChallenge()).id);
  const answer = (await service.control('captchas'))[id];
  assert.equal(await page.evaluate(([e, p, i, a]) => K4Backend.login(e, p, i, a, false).then((s) => s.signedIn), [EMAIL, PASSWORD, id, answer]), true);
});

// What the plug-in answered, once everything it wrote before now has been read here: the page
// may hold an answer before its record has crossed the plug-in's output.
const answered = async (action) => { await plugin.sync(); return plugin.events.filter((e) => e.ev === 'result' && e.action === action); };
const dialogText = () => page.evaluate(() => { const d = document.querySelector('.k4ss'); return d ? { status: d.querySelector('.k4ss-status').textContent, first: d.querySelector('select').options[0].textContent, value: d.querySelector('select').value, disabled: d.querySelector('.k4ss-btn.primary').disabled } : null; });

test('a word becomes a selection only through the local preview: capture, SAM 3 request, no preselection among two people, the cut rectangle', { skip, timeout: testLimit() }, async () => {
  const sent = engine.count('work');
  const sug = await page.evaluate(() => K4SemanticSelection.suggest({ part: 'shirt', docId: 101 }));
  const cap = (await answered('ps.assistant.capture')).pop();
  assert.equal(cap.params.maxEdge, 1536);
  assert.ok(Math.abs(cap.params.expiresAt - Date.now() - 120000) < 60000);
  const work = engine.records().filter((r) => r.event === 'work').slice(sent);
  assert.equal(work.length, 1);
  assert.equal(work[0].query, 'model=sam3-large');
  assert.deepEqual(JSON.parse(work[0].params), { text: 'upper clothing', threshold: 0.45, maxInstances: 20, edge: 'sharp', refine: false });
  assert.equal(sug.candidates.length, 2);
  assert.deepEqual(sug.candidates[0].rect, { left: Math.floor(100 * 3000 / 1536), top: Math.floor(200 * 2000 / 1024), right: Math.ceil(400 * 3000 / 1536), bottom: Math.ceil(900 * 2000 / 1024), width: Math.ceil(400 * 3000 / 1536) - Math.floor(100 * 3000 / 1536), height: Math.ceil(900 * 2000 / 1024) - Math.floor(200 * 2000 / 1024) });
  await assert.rejects(page.evaluate(() => K4SemanticSelection.suggest({ part: '手机', docId: 101 })), /中文只认这几个词：人物、服装、上衣、裤子、连衣裙、脸、头发、手、手臂、腿、鞋；/);

  await page.evaluate((id) => { window.__apply = K4SemanticSelection.apply({ candidateId: id, confirm: true }).then((r) => (window.__applied = r), (e) => (window.__applied = { error: e.message })); }, sug.candidates[1].candidateId);
  await page.waitForSelector('.k4ss', { timeout: patience() });
  assert.deepEqual(await dialogText(), { status: '先选择目标，再检查高亮矩形是否正确。', first: '请先选择目标', value: '', disabled: true });
  await assert.rejects(page.evaluate(() => K4SemanticSelection.apply({ candidateId: 'x', confirm: true })), /候选不属于当前有效识别，请重新识别/);
  await page.selectOption('.k4ss select', sug.candidates[1].candidateId);
  const expected = await page.evaluate((r) => K4SemanticSelectionCore.expand(r, 10, 3000, 2000), sug.candidates[1].rect);
  const shown = await dialogText();
  assert.equal(shown.status, '将建立 ' + expected.width + ' × ' + expected.height + ' 像素矩形 · 每条边外扩 10%（遇到画布边缘会截住）');
  assert.equal(shown.disabled, false);
  await page.click('.k4ss-btn.primary');
  await page.waitForFunction(() => !!window.__applied, null, { timeout: patience() });
  const applied = await page.evaluate(() => window.__applied);
  assert.equal(applied.ok, true, JSON.stringify(applied));
  const sel = (await answered('ps.assistant.applySelection')).pop();
  assert.deepEqual(sel.params.rect, expected);
  assert.equal(sel.params.confirmed, true);
  await plugin.sync();
  const held = plugin.events.filter((e) => e.ev === 'selection').pop();
  assert.deepEqual(held.bounds, { left: expected.left, top: expected.top, right: expected.right, bottom: expected.bottom }, 'Photoshop does not hold the confirmed rectangle');

  // Escape cancels; Photoshop's refusal is not a success.
  const again = await page.evaluate(() => K4SemanticSelection.suggest({ part: 'person', docId: 101 }));
  await page.evaluate((id) => { window.__applied = null; K4SemanticSelection.apply({ candidateId: id, confirm: true }).then((r) => (window.__applied = r), (e) => (window.__applied = { error: e.message })); }, again.candidates[0].candidateId);
  await page.waitForSelector('.k4ss', { timeout: patience() });
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !!window.__applied, null, { timeout: patience() });
  assert.deepEqual(await page.evaluate(() => window.__applied), { ok: false, cancelled: true });
  plugin.send('apply off');
  await page.evaluate((id) => { window.__applied = null; K4SemanticSelection.apply({ candidateId: id, confirm: true }).then((r) => (window.__applied = r), (e) => (window.__applied = { error: e.message })); }, again.candidates[1].candidateId);
  await page.waitForSelector('.k4ss', { timeout: patience() });
  await page.selectOption('.k4ss select', again.candidates[1].candidateId);
  await page.click('.k4ss-btn.primary');
  await page.waitForFunction(() => !!window.__applied, null, { timeout: patience() });
  assert.deepEqual(await page.evaluate(() => window.__applied), { error: 'Photoshop 没有确认选区已经建立' });
  plugin.send('apply on');
});

async function openStrip() {
  await page.evaluate(() => K4ToolWorkbench.open('dlss'));
  await page.waitForFunction(() => document.body.getAttribute('data-k4tw-phase') === 'open' && !!document.querySelector('#dcBody > .k4tw[data-tw-key="dlss"]'), null, { timeout: patience() });
}
const stripStatus = () => page.textContent('#dcBody [data-twdlstatus]');
async function answerCard(choice) {
  await page.click('#errors .error-card[data-decision]', { timeout: patience() });
  const text = (await page.textContent('#errors .error-card[data-decision]')) + (await page.textContent('#errors .error-detail'));
  await page.click('#errors .error-detail [data-a="' + choice + '"]', { timeout: patience() });
  return text;
}

test('DLSS in the strip: the whole canvas in six full-size tiles and 1 MiB parts, the price asked, one charge, a checked result saved, acknowledged and placed strictly', { skip, timeout: testLimit() }, async () => {
  await openStrip();
  assert.equal(await page.textContent('#dcBody > .k4tw .k4tw-tag'), '● 已连接 · 控制服务');
  const before = (await answered('ps.regions.capture')).length;
  await page.click('#dcBody [data-twrun]');
  const card = await answerCard('cancel');
  assert.match(card, /原尺寸增强 · 1 通用积分/);
  assert.match(card, /提交后扣费；失败、取消或未收到结果不自动退款。/);
  await until('declined', async () => (await stripStatus()) === '尚未扣费，可继续或取消', 20000);
  const caps = (await answered('ps.regions.capture')).slice(before);
  assert.equal(caps[0].params.maxEdge, 256);
  assert.deepEqual(caps.slice(1).map((c) => [c.data.width, c.data.height, c.params.maxEdge]), [[1024, 1024, 2048], [1024, 1024, 2048], [952, 1024, 2048], [1024, 976, 2048], [1024, 976, 2048], [952, 976, 2048]]);
  const ups = (await worker.control('requests')).filter((r) => r.path.endsWith('/upload'));
  assert.ok(ups.length >= 6 && ups.every((u) => u.body.base64 <= Math.ceil(1048576 / 3) * 4), 'parts of at most 1 MiB');
  assert.equal((await service.control('requests')).filter((r) => r.path === '/v1/tasks' && r.method === 'POST').length, 0, 'declined: nothing charged');

  // A live job: the main button explains instead of starting a second one.
  await page.click('#dcBody [data-twrun]');
  assert.equal(await stripStatus(), '上一次增强还没结束：点「恢复传输」继续，或点「取消任务」后再开始。');
  await page.click('#dcBody [data-twdlact="resume"]');
  await answerCard('confirm');
  await until('done', async () => (await stripStatus()) === '已完成 · 已扣 1 通用积分', 300000);
  const charges = (await service.control('requests')).filter((r) => r.path === '/v1/tasks' && r.method === 'POST');
  assert.equal(charges.length, 1);
  assert.equal(charges[0].body.idempotencyKey, 'dlss-job1');
  assert.equal(charges[0].body.expectedPoints, 1);
  const jobs = await worker.control('jobs');
  const ack = (await worker.control('requests')).filter((r) => r.path.endsWith('/ack'));
  assert.equal(ack.length, 1);
  assert.deepEqual(ack[0].body.checksums, { result: jobs.job1.results.result.sha256, input: jobs.job1.results.input.sha256 });
  const sub = await page.evaluate(() => taskList.find((t) => t.kind === 'dlss').sub);
  assert.equal(sub, 'DLSS 原尺寸增强完成 · 3000 × 2000');

  await page.click('#dcBody [data-twdlact="transfer"]');
  await until('placed', async () => (await answered('ps.layer.place')).length > 0, 60000);
  const placed = plugin.events.find((e) => e.ev === 'placed');
  assert.equal(placed.docId, 101);
  assert.equal((await answered('ps.layer.place'))[0].params.strictTarget, true);
  assert.deepEqual(placed.bounds, { left: 0, top: 0, right: 3000, bottom: 2000 });
  assert.equal(createHash('sha256').update(readFileSync(placed.file)).digest('hex'), jobs.job1.results.result.sha256);
  await until('returned', async () => (await stripStatus()) === '已传回 Photoshop', 20000);
  assert.equal(await page.textContent('#dcBody [data-twdlact="transfer"]'), '已传回到 PS');

  // Too many pixels is refused before any request.
  const n = (await worker.control('requests')).length;
  const refused = await page.evaluate(() => K4DLSSRuntime.create({ backend: K4Backend, capture: async () => null }).start({ docId: 101, selection: { left: 0, top: 0, width: 8000, height: 5001 } }, {}).then(() => 'started', (e) => e.message));
  assert.equal(refused, '当前 DLSS 引擎支持最多 4000 万像素原尺寸增强，请缩小选区后重试；尚未扣费');
  assert.equal((await worker.control('requests')).length, n);
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
});

test('DLSS resumes and returns: a drop after part 3 sends only what is missing; a renamed document is refused; a failed clip keeps the layer and asks before the colour layer goes again', { skip, timeout: testLimit() }, async () => {
  await openStrip();
  await page.evaluate(async () => { const s = K4DLSS.attach(); await s.capture(); s.setParam('colorMatch', true); });
  await worker.control('switches', { dropAfterPart: 3 });
  const seen = (await worker.control('requests')).length;
  await page.click('#dcBody [data-twrun]');
  await until('the upload stopped', async () => page.evaluate(() => { const s = K4DLSS.attach().snapshot(); return s.canResume && !s.busy; }), 120000);
  const before = (await worker.control('requests')).slice(seen).filter((r) => r.path.endsWith('/upload')).map((r) => r.body.index + ':' + r.body.part);
  assert.equal(before.length, 4, 'three parts answered, the fourth lost');
  const uploadsAt = (await worker.control('requests')).length;
  await page.click('#dcBody [data-twdlact="resume"]');
  await answerCard('confirm');
  await until('done', async () => (await stripStatus()) === '已完成 · 已扣 1 通用积分', 300000);
  const after = (await worker.control('requests')).slice(uploadsAt).filter((r) => r.path.endsWith('/upload')).map((r) => r.body.index + ':' + r.body.part);
  assert.equal(after[0], before[3], 'the lost part goes again first');
  assert.deepEqual(after.filter((p) => before.slice(0, 3).includes(p)), [], 'no answered part is sent twice');

  plugin.send('rename 101 renamed.psd');
  await page.click('#dcBody [data-twdlact="transfer"]');
  await until('refused', async () => (await stripStatus()) === '来源文档已关闭、更名或改变尺寸，已阻止传回', 30000);
  plugin.send('rename 101 photo.psd');
  plugin.send('clip off');
  const placedBefore = (await answered('ps.layer.place')).length;
  await page.click('#dcBody [data-twdlact="transfer"]');
  await until('the clip failed', async () => (await stripStatus()) === '校色图层未能正确剪贴，请检查 Photoshop；已保留实际生成的图层，避免重复贴回', 300000);
  assert.equal((await answered('ps.layer.place')).length, placedBefore + 1);
  plugin.send('clip on');
  await page.click('#dcBody [data-twdlact="transfer"]');
  const card = await answerCard('confirm');
  assert.match(card, /确认是否重新传回校色层/);
  await until('returned with the colour layer', async () => (await stripStatus()) === '已传回 Photoshop · 精准校色层已剪贴', 300000);
  assert.equal((await answered('ps.layer.place')).length, placedBefore + 1, 'the enhancement layer is never placed again');
  await plugin.sync();
  const clipped = plugin.events.filter((e) => e.ev === 'placed' && e.name === 'DLSS 精准校色');
  assert.equal(clipped.length, 2);
  assert.ok(clipped.every((c) => c.docId === 101));
  assert.deepEqual(clipped.map((c) => c.clippedTo !== null), [false, true], 'the second colour layer is not clipped');
});

test('DLSS after a lost charge reply: cancelling is refused until a resume fetched the task; the resume reuses the key and the service charges once', { skip, timeout: testLimit() }, async () => {
  await openStrip();
  await page.evaluate(async () => { const s = K4DLSS.attach(); await s.capture(); s.setParam('colorMatch', false); });
  await service.control('dlss', { dropTaskReply: true });
  await page.click('#dcBody [data-twrun]');
  await answerCard('confirm');
  await until('the charge reply was lost', async () => page.evaluate(() => { const s = K4DLSS.attach().snapshot(); return s.canCancel && !s.busy; }), 120000);
  await page.click('#dcBody [data-twdlact="cancel"]');
  await until('cancel refused', async () => (await stripStatus()) === '扣费回执尚未确认，请先恢复传输取得本次任务状态，避免误判为未扣费', 20000);
  await page.click('#dcBody [data-twdlact="resume"]');
  await until('done', async () => (await stripStatus()) === '已完成 · 已扣 1 通用积分', 300000);
  const charges = (await service.control('requests')).filter((r) => r.path === '/v1/tasks' && r.method === 'POST');
  const key = charges[charges.length - 1].body.idempotencyKey;
  assert.deepEqual(charges.slice(-2).map((c) => c.body.idempotencyKey), [key, key], 'the resume sent the same key');
  assert.equal(new Set(charges.map((c) => c.body.idempotencyKey)).size, charges.length - 1, 'one key repeated, every other run charged under its own');
});

// The stand-alone panel (opened where the strip cannot be) draws its on/off rows as the strip
// does: the strip's switch with its name before it, never the browser's own check box.
test('the stand-alone DLSS panel: its on/off rows are the strip\'s switch, turned by a click on their name', { skip, timeout: testLimit() }, async () => {
  await page.evaluate(() => { if (K4ToolWorkbench.isOpen()) K4ToolWorkbench.close(); K4DLSS.open(); });
  const rows = await page.evaluate(() => [...document.querySelectorAll('.k4dl input[type="checkbox"]')].map((c) => {
    const cs = getComputedStyle(c);
    const r = c.getBoundingClientRect();
    return { name: c.closest('label').textContent.trim(), nameFirst: !!c.previousElementSibling, drawn: cs.appearance, size: Math.round(r.width) + '×' + Math.round(r.height) };
  }));
  const sw = (name) => ({ name, nameFirst: true, drawn: 'none', size: '36×20' });
  assert.deepEqual(rows, [sw('文字/UI 矫正'), sw('精准校色图层'), sw('完成后传回')]);
  // Its buttons are the page's buttons, the run as the one primary: they were small chips of their
  // own, no taller than their words. Each is held against the page's own button drawn beside it.
  const buttons = await page.evaluate(() => {
    const row = [...document.querySelectorAll('.k4dl button')].find((b) => b.textContent.trim() === '抓取选区').parentElement;
    const look = (b) => { const cs = getComputedStyle(b); return [cs.minHeight, cs.borderRadius, cs.borderColor, cs.backgroundColor, cs.fontWeight, Math.round(b.getBoundingClientRect().height)].join(' '); };
    const ref = (cls) => { const b = document.createElement('button'); b.className = cls; b.textContent = '参照'; row.appendChild(b); const l = look(b); b.remove(); return l; };
    const plain = ref('k4-btn');
    const primary = ref('k4-btn k4-btn-primary');
    return [...row.querySelectorAll('button')].map((b) => b.textContent.trim() + '：' + (look(b) === primary ? '主按钮' : look(b) === plain ? '按钮' : look(b)));
  });
  assert.deepEqual(buttons, ['抓取选区：按钮', '开始增强：主按钮', '恢复传输：按钮', '取消任务：按钮', '传回 Photoshop：按钮', '关闭：按钮']);
  // 完成后传回 is never locked (the parameters are, while a finished run waits to be sent back).
  const back = () => page.evaluate(() => K4DLSS.attach().snapshot().autoReturn);
  const was = await back();
  await page.click('.k4dl label:has-text("完成后传回") > span', { timeout: patience() });
  await until('the switch turned', async () => (await back()) === !was, 5000);
  await page.click('.k4dl label:has-text("完成后传回") > span', { timeout: patience() });
  await until('and back', async () => (await back()) === was, 5000);
  assert.equal(await page.evaluate(() => K4DLSS.close()), true);
  assert.equal(await page.locator('.k4dl').count(), 0);
});

// Last: it moves the page to another account.
test('DLSS: an account switch mid-upload stops the old account\'s run', { skip, timeout: testLimit() }, async () => {
  await openStrip();
  await page.evaluate(async () => { await K4DLSS.attach().capture(); });
  await page.click('#dcBody [data-twrun]');
  await until('uploading', async () => /^上传 [1-3] \/ 6 块/.test(await stripStatus()), 120000);
  await page.evaluate(() => LUMIVANDER_STORAGE.setContext({ accountId: 'someone-else' }));
  await until('stopped', async () => (await page.evaluate(() => K4DLSS.state().status)) === '账号已切换，已停止原账号的处理', 20000);
  const jobs = await worker.control('jobs');
  const last = jobs[Object.keys(jobs).sort((a, b) => Number(a.slice(3)) - Number(b.slice(3))).pop()];
  assert.ok(Object.values(last.tiles).filter((t) => t.complete).length < 6, 'the old run did not go on to the end');
  assert.equal(last.stage, 'uploading', 'nothing was charged or processed for it');
  assert.equal(await page.evaluate(() => K4DLSS.attach().snapshot().canResume), false);
});
