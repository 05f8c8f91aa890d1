// The silhouette editor window against the main page, both real pages in Chromium on the real
// editor commands and events of k4-page-host: the gear opening it, a move saved without touching
// the pixels, an import that receives a dragged preset, deleted assets and their presets, a
// preset changed meanwhile, stale and doubled saves, the factory reset, the export and the
// ways out. Input is real pointer and keyboard input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { mainPageContext, openPage } from './lib/page-host.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { pluginPng } from '../ui/lib/png.mjs';
import { patience } from './lib/patience.mjs';

let host, browser;
// What the editor saves, exports and sends is checked, never how the blur behind its window looks.
const k4 = fileFixture({ skip, host: true, browser: { glass: false } }, () => { ({ host, browser } = k4); });

const STATUS = '#seStatus';
// The main page with its preset card in front; its toasts are recorded as they are shown. The
// editor's opener is of the page's rest: the page is taken once it reports itself loaded.
async function openMain() {
  const ctx = await mainPageContext(browser, host);
  const main = await ctx.newPage();
  main.k4Console = [];
  main.on('pageerror', (e) => main.k4Console.push(`pageerror: ${e.message}`));
  await main.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await main.waitForFunction(() => window.PRESETS && PRESETS.mem.ready && document.querySelector('.pu-gear') && document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  await main.evaluate(() => {
    cur = CARD_PRESETS; if (typeof setStack === 'function') setStack(); PRESETUI.applyZoom(false);
    window.__toasts = [];
    const shown = UI.toast;
    UI.toast = (text, level, ms) => { window.__toasts.push(String(text)); return shown(text, level, ms); };
    window.__reports = [];
    const report = ERR.report;
    ERR.report = (code, extra) => { window.__reports.push({ code, ...(extra || {}) }); return report.call(ERR, code, extra); };
  });
  return { ctx, main };
}
const toasts = (main) => main.evaluate(() => window.__toasts.slice());
const waitToast = (main, re) => main.waitForFunction((src) => window.__toasts.some((t) => new RegExp(src).test(t)), re.source, { timeout: patience() });

// Presses the gear and opens the editor page the way the editor window loads it: the program
// makes the window inside editor_open, once the payload is stored, so the page is opened here
// only once the host has answered it too. The main page names its new session before it has
// gathered the payload; a page opened then asked for its data before the host had it, and the
// host, which keeps no event for a window without a stream, could send editor:data before the
// page's stream was in place: the page waited for its data to the file's limit.
async function openEditor(main) {
  const before = await main.evaluate(() => (PRESETUI.editorSession() || {}).editorSession || null);
  const stored = main.waitForResponse((r) => new URL(r.url()).pathname === '/ipc/editor_open' && !/"focusOnly"\s*:\s*true/.test(r.request().postData() || ''), { timeout: patience() });
  await main.click('.pu-gear');
  await main.waitForFunction((old) => { const s = PRESETUI.editorSession(); return s && s.editorSession !== old; }, before, { timeout: patience() });
  const session = await main.evaluate(() => PRESETUI.editorSession().editorSession);
  assert.equal((await stored).status(), 200);
  const ed = await openPage(browser, host, '/silhouette-editor.html', { label: 'editor' });
  await ed.setViewportSize({ width: 1500, height: 900 });
  await ed.waitForFunction((s) => K4SilhouetteEditor.state.session && K4SilhouetteEditor.state.session.editorSession === s, session, { timeout: patience() });
  return ed;
}
const status = (ed) => ed.textContent(STATUS);
// Every text the status shows from now on, in order, read by the returned function: a text
// that is soon replaced (a save that ends before the test looks) is still seen.
async function statusesFrom(ed) {
  await ed.evaluate((sel) => {
    const n = document.querySelector(sel);
    const seen = window.__k4Statuses = [];
    new MutationObserver(() => { if (seen[seen.length - 1] !== n.textContent) seen.push(n.textContent); })
      .observe(n, { childList: true, characterData: true, subtree: true });
  }, STATUS);
  return () => ed.evaluate(() => window.__k4Statuses.slice());
}
async function waitStatus(ed, re) {
  try {
    await ed.waitForFunction(([sel, src]) => new RegExp(src).test(document.querySelector(sel).textContent), [STATUS, re.source], { timeout: patience() });
  } catch (e) {
    throw new Error(`the editor's status never matched ${re}: it reads "${await status(ed)}"`);
  }
}
const digest = (main, id) => main.evaluate(async (assetId) => {
  const a = PRESETS.assetById(assetId);
  const d = await crypto.subtle.digest('SHA-256', await a.display.arrayBuffer());
  return Array.from(new Uint8Array(d)).map((b) => b.toString(16).padStart(2, '0')).join('');
}, id);
// A real drag; answers which elements of the stage changed while the pointer moved (before
// the release, which redraws everything).
async function dragBy(ed, selector, dx, dy, { shift = false } = {}) {
  const box = await ed.locator(selector).boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  await ed.mouse.move(x, y);
  await ed.mouse.down();
  if (shift) await ed.keyboard.down('Shift');
  await ed.evaluate(() => {
    window.__touched = new Set();
    window.__watch = new MutationObserver((list) => { for (const m of list) window.__touched.add(m.target.dataset.id ? m.target.className.split(' ')[0] + ':' + m.target.dataset.id : m.target.id || m.target.className); });
    window.__watch.observe(document.getElementById('stage'), { attributes: true, childList: true, subtree: true });
  });
  await ed.mouse.move(x + dx / 2, y + dy / 2, { steps: 3 });
  await ed.mouse.move(x + dx, y + dy, { steps: 3 });
  const touched = await ed.evaluate(() => { window.__watch.disconnect(); return Array.from(window.__touched).sort(); });
  await ed.mouse.up();
  if (shift) await ed.keyboard.up('Shift');
  return touched;
}
// A movable asset that is on top at its own centre, so a press there takes it.
const topAsset = (ed) => ed.evaluate(() => {
  for (const node of document.querySelectorAll('.se-asset[data-drop]')) {
    const r = node.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (r.width > 20 && hit && hit.closest('.se-asset') === node) return node.dataset.id;
  }
  return null;
});
const editorAsset = (ed, id) => ed.evaluate((i) => { const a = K4SilhouetteEditor.state.assets.find((x) => x.id === i); return a && { x: a.x, y: a.y, w: a.w, h: a.h }; }, id);

// First in the file: the host holds no editor payload yet.
test('without data the page says why after 5 s; errors are logged and shown; Escape, 关闭 and 取消 close without saving', { skip }, async () => {
  const ed = await k4.openPage('/silhouette-editor.html', { label: 'editor', clock: true });
  // Once the host has answered that it holds nothing, the page's 5 s are jumped over.
  await ed.waitForFunction(() => !!(window.editorwin && editorwin.lastError), null, { timeout: patience() });
  await ed.k4Clock.fastForward(5000);
  await waitStatus(ed, /没收到素材数据/);
  assert.equal(await status(ed), '⚠ 没收到素材数据：overlay_ready 返回空(主窗口还没存数据) —— 右上角 ✕ 可以关掉');
  const logged = ed.waitForRequest((r) => r.url().includes('/ipc/debug_log'), { timeout: patience() });
  // Thrown outside the evaluation (a timer of the page's clock would catch it itself).
  await ed.evaluate(() => { queueMicrotask(() => { throw new Error('试一下'); }); });
  const line = JSON.parse((await logged).postData()).message;
  assert.ok(line.startsWith('[编辑器] error: Error: 试一下'), line);
  await waitStatus(ed, /出错了/);
  assert.equal(await status(ed), '⚠ 出错了：试一下（右上角 ✕ 可以关掉）');

  const calls = [];
  ed.on('request', (r) => { const m = /\/ipc\/(editor_\w+)/.exec(r.url()); if (m) calls.push(m[1]); });
  await ed.fill('#seSearch', '找');
  await ed.focus('#seSearch');
  await ed.keyboard.press('Escape');
  assert.equal(await ed.inputValue('#seSearch'), '', 'Escape cleared the search');
  await ed.waitForTimeout(200);
  assert.deepEqual(calls, [], 'and kept the window');
  for (const how of [() => ed.keyboard.press('Escape'), () => ed.click('#seClose'), () => ed.click('#seCancel')]) {
    const closing = ed.waitForRequest((r) => r.url().includes('/ipc/editor_close'), { timeout: patience() });
    await ed.locator('body').click({ position: { x: 5, y: 5 } }).catch(() => {});
    await how();
    await closing;
  }
  assert.ok(!calls.includes('editor_save'), 'no way out saves');
  await ed.context().close();
});

test('the gear opens the editor once; a moved asset is saved with its pixels untouched and the window closes', { skip }, async () => {
  const { ctx, main } = await openMain();
  const ed = await openEditor(main);
  const counts = await main.evaluate(() => ({ assets: PRESETS.assets().length, presets: PRESETS.presets().filter((p) => PRESETS.visible(p) && p.category !== PRESETS.AGENT_INBOX_ID).length }));
  assert.equal(await status(ed), `${counts.assets} 个素材 · ${counts.presets} 条预设 · 画布比例 0.667`);
  const session = await main.evaluate(() => PRESETUI.editorSession().editorSession);
  await main.click('.pu-gear');
  await main.waitForTimeout(300);
  assert.equal(await main.evaluate(() => PRESETUI.editorSession().editorSession), session, 'a second press only focuses the open editor');

  const id = await topAsset(ed);
  const pixels = await digest(main, id);
  const start = await editorAsset(ed, id);
  const touched = await dragBy(ed, `.se-asset[data-id="${id}"]`, 40, 25);
  assert.deepEqual(touched, [`se-asset:${id}`, `se-handle:${id}`], 'a drag restyles only the dragged asset and its handle');
  const moved = await editorAsset(ed, id);
  assert.ok(moved.x > start.x && moved.y > start.y, 'the drag moved the asset');
  assert.match(await status(ed), /已保存|画布比例|x \d/);

  // The handle with Shift scales both sides by the same ratio.
  await dragBy(ed, `.se-handle[data-id="${id}"]`, 30, 5, { shift: true });
  const sized = await editorAsset(ed, id);
  assert.ok(Math.abs(sized.w / sized.h - moved.w / moved.h) < 1e-9 && sized.w > moved.w, 'Shift keeps the proportions');

  const closing = ed.waitForRequest((r) => r.url().includes('/ipc/editor_close'), { timeout: patience() });
  await ed.click('#seSave');
  await waitStatus(ed, /^已保存，正在关闭编辑器…$/);
  await closing;
  const saved = await main.evaluate((i) => { const a = PRESETS.assetById(i); return { x: a.x, y: a.y, w: a.w, h: a.h }; }, id);
  assert.deepEqual(saved, sized);
  assert.equal(await digest(main, id), pixels, 'the pixels are byte-identical after the save');
  await waitToast(main, /^剪影已更新$/);
  await ed.context().close();
  await ctx.close();
});

test('an import receives a dragged preset in the same session; a deleted asset sends its presets to 未分类', { skip }, async () => {
  const { ctx, main } = await openMain();
  const ids = await main.evaluate(async () => {
    const body = PRESETS.assets().filter((a) => PRESETS.K3_PARTS.some((p) => p.id === a.id));
    const [a, b] = [body[0].id, body[1].id];
    for (const [id, title, cat] of [['e2e-move', '挪进新部位', a], ['e2e-gone1', '跟着删1', b], ['e2e-gone2', '跟着删2', b]]) {
      await PRESETS.savePreset(PRESETS.normalizePreset({ id, title, content: '内容', category: cat }));
    }
    const n = PRESETS.presets().filter((p) => PRESETS.visible(p) && p.category === b).length;
    const all = PRESETS.presets().filter((p) => p.category === b).length;
    return { a, b, n, all };
  });
  const ed = await openEditor(main);

  await ed.click('#seImportOpen');
  assert.equal(await ed.isDisabled('#seImpAdd'), true);
  await ed.setInputFiles('#seImpDisplay', { name: 'wing.png', mimeType: 'image/png', buffer: pluginPng(60, 40) });
  await ed.setInputFiles('#seImpMask', { name: 'wing-mask.png', mimeType: 'image/png', buffer: pluginPng(50, 40) });
  await ed.waitForFunction(() => /选区图整张都不透明/.test(document.getElementById('seImpWarn').textContent));
  const warn = await ed.textContent('#seImpWarn');
  assert.ok(warn.startsWith('⚠ 两张图尺寸不一样（显示图 60×40，选区图 50×40）。'), warn);
  assert.match(warn, /⚠ 选区图整张都不透明（你可能画在白底\/纯色底上了）。/);
  assert.equal(await ed.isDisabled('#seImpAdd'), true, 'no name yet');
  await ed.fill('#seImpName', '翅膀');
  assert.equal(await ed.isDisabled('#seImpAdd'), false);
  await ed.click('#seImpAdd');
  const fresh = await ed.evaluate(() => K4SilhouetteEditor.state.assets.find((a) => a.isNew));
  assert.match(fresh.id, /^a_[0-9a-z]{11}$/);
  assert.ok(Math.abs(fresh.w - 0.3) < 1e-9);

  // The preset's group, then a real drag of its row onto the new asset on the stage.
  await ed.click(`.se-lib-row[data-group="${ids.a}"]`);
  const row = ed.locator('.se-row', { hasText: '挪进新部位' });
  const from = await row.boundingBox();
  const to = await ed.locator(`.se-asset[data-id="${fresh.id}"]`).boundingBox();
  await ed.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await ed.mouse.down();
  await ed.mouse.move(from.x + from.width / 2 + 3, from.y + from.height / 2 + 2);
  assert.equal(await ed.isVisible('#seDragLabel'), false, 'no drag before 6 px');
  await ed.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 8 });
  assert.equal(await ed.textContent('#seDragLabel'), '挪「挪进新部位」');
  await ed.mouse.up();
  await waitStatus(ed, /^已把 1 条预设挪到「翅膀」（记得点保存）$/);

  // Delete the asset holding two presets, confirmed in the page's own question.
  await ed.click(`.se-lib-row[data-group="${ids.b}"]`);
  await ed.click('[data-act="delete-asset"]');
  assert.ok((await ed.textContent('#seAskText')).endsWith(`下面 ${ids.n} 条预设不会丢，会转到「未分类」。`));
  await ed.click('#seAskYes');
  await ed.click('.se-lib-row[data-group="__unsorted"]');
  assert.ok((await ed.textContent('#sePresetList')).includes('跟着删1'), 'the presets show under 未分类 before saving');

  await ed.click('#seSave');
  await waitStatus(ed, /^已保存，正在关闭编辑器…$/);
  const after = await main.evaluate(([newId, gone]) => ({
    moved: PRESETS.presetById('e2e-move').category, gone: [PRESETS.presetById('e2e-gone1').category, PRESETS.presetById('e2e-gone2').category],
    asset: !!PRESETS.assetById(newId), deleted: !PRESETS.assetById(gone),
  }), [fresh.id, ids.b]);
  assert.deepEqual(after, { moved: fresh.id, gone: ['__unsorted', '__unsorted'], asset: true, deleted: true });
  assert.ok((await toasts(main)).includes(`剪影已更新（${ids.all} 条预设转到未分类）；预设：挪组 1 条`), JSON.stringify(await toasts(main)));
  await ed.context().close();
  await ctx.close();
});

test('a preset changed meanwhile stays; an account switch makes the save stale; a doubled save writes once', { skip }, async () => {
  const { ctx, main } = await openMain();
  await main.evaluate(() => PRESETS.savePreset(PRESETS.normalizePreset({ id: 'e2e-c', title: '原名', content: '内容', category: '__unsorted' })));
  let ed = await openEditor(main);
  // As the main window's own edits do, the change moves the preset's time.
  await main.evaluate(() => PRESETS.savePreset(Object.assign({}, PRESETS.presetById('e2e-c'), { title: '主窗口改过', updatedAt: new Date(Date.now() + 1000).toISOString() })));
  await ed.click('.se-lib-row[data-group="__unsorted"]');
  await ed.dblclick('.se-row:has-text("原名") .se-row-title');
  await ed.fill('.se-rename', '编辑器改的');
  await ed.keyboard.press('Enter');
  await waitStatus(ed, /^改名为「编辑器改的」（记得点保存）$/);
  // Two presses in quick succession: the second is told to wait, and only one save is made.
  const saves = [];
  ed.on('request', (r) => { if (r.url().includes('/ipc/editor_save')) saves.push(r); });
  await ed.dblclick('#seSave');
  await waitStatus(ed, /^已保存，正在关闭编辑器…$/).catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await main.evaluate(() => window.__reports))); });
  assert.equal(saves.length, 1, 'one save for two presses');
  await waitToast(main, /条预设在编辑器开着时被改过/);
  assert.ok((await toasts(main)).includes('1 条预设在编辑器开着时被改过，这次没动它们：「主窗口改过」。重新打开编辑器再改一次。'));
  assert.equal(await main.evaluate(() => PRESETS.presetById('e2e-c').title), '主窗口改过');
  await ed.context().close();

  ed = await openEditor(main);
  const id = await topAsset(ed);
  await dragBy(ed, `.se-asset[data-id="${id}"]`, 30, 0);
  const working = await editorAsset(ed, id);
  await main.evaluate(() => LUMIVANDER_STORAGE.setContext({ accountId: 'e2e-other' }));
  await ed.click('#seSave');
  await waitStatus(ed, /^保存没有完成：/);
  assert.equal(await status(ed), '保存没有完成：剪影编辑结果已过期，未写入当前账号。编辑内容仍保留在本窗口，请修正后重试。');
  assert.deepEqual(await editorAsset(ed, id), working, 'the working copy stays');
  assert.ok((await toasts(main)).includes('剪影编辑结果已过期，未写入当前账号'));
  await ed.context().close();
  await ctx.close();
});

test('an account switch while the previews are made cancels the opening', { skip }, async () => {
  const { ctx, main } = await openMain();
  await main.evaluate(() => { PRESETUI.openEditor(); setTimeout(() => LUMIVANDER_STORAGE.setContext({ accountId: 'e2e-switch' }), 0); });
  await waitToast(main, /^账号或素材已切换，已取消打开旧的剪影编辑器$/);
  await ctx.close();
});

test('恢复内置人体摆位 restores the 17 factory places and keeps the user\'s name for the hair', { skip }, async () => {
  const { ctx, main } = await openMain();
  const seeded = await main.evaluate(async () => {
    const hair = PRESETS.K3_PARTS.find((p) => /发/.test(p.name)).id;
    const other = PRESETS.K3_PARTS.find((p) => p.id !== hair).id;
    const factoryX = PRESETS.assetById(other).x;
    await PRESETS.saveAsset(Object.assign({}, PRESETS.assetById(hair), { name: '我的头发' }));
    await PRESETS.saveAsset(Object.assign({}, PRESETS.assetById(other), { x: factoryX + 0.1 }));
    return { hair, other, factoryX };
  });
  const ed = await openEditor(main);
  // One pending preset edit: the question warns that it will be dropped.
  await ed.click(`.se-lib-row[data-group="${seeded.hair}"]`);
  await ed.click('.se-row:not(.se-state-copy) .se-row-check:not([disabled])');
  await ed.click('[data-act="copy"]');
  await ed.click('#seReset');
  assert.equal(await ed.textContent('#seAskText'), '把内置那 17 块人体重新切一次、摆回出厂位置？\n\n你自己导入的素材不会动，预设一条都不会丢。\n\n⚠ 但这次在预设栏里还没保存的 1 处改动会作废（要留着就先点「保存」，再重新打开编辑器恢复）。');
  await ed.click('#seAskYes');
  await waitStatus(ed, /^已保存，正在关闭编辑器…$/);
  await waitToast(main, /^已恢复内置人体的出厂摆位（17 块）$/);
  const after = await main.evaluate((s) => ({ name: PRESETS.assetById(s.hair).name, x: PRESETS.assetById(s.other).x, copies: PRESETS.presets().filter((p) => / 副本$/.test(p.title)).length }), seeded);
  assert.deepEqual(after, { name: '我的头发', x: seeded.factoryX, copies: 0 });
  await ed.context().close();
  await ctx.close();
});

// With every asset deleted the canvas was an empty dashed frame with no word in it.
test('a canvas left with no asset says how to fill it', { skip }, async () => {
  const { ctx, main } = await openMain();
  const ed = await openEditor(main);
  try {
    const left = () => ed.evaluate(() => K4SilhouetteEditor.state.assets.length);
    for (let n = await left(); n > 0; n = await left()) {
      await ed.click('#seLibList > .se-lib-row:first-child');
      await ed.click('[data-act="delete-asset"]');
      await ed.click('#seAskYes');
      await ed.waitForFunction((was) => K4SilhouetteEditor.state.assets.length < was, n, { timeout: patience() });
    }
    const words = await ed.evaluate(() => {
      const stage = document.getElementById('stage').getBoundingClientRect();
      return [...document.querySelectorAll('#stage *')].filter((n) => {
        const r = n.getBoundingClientRect();
        return n.textContent.trim() && r.width > 0 && r.left >= stage.left && r.right <= stage.right && r.top >= stage.top && r.bottom <= stage.bottom;
      }).map((n) => n.textContent.trim());
    });
    assert.ok(words.length === 1 && /导入素材/.test(words[0]), JSON.stringify(words));
  } finally {
    // Closed without saving, so the next case finds the library and the host as they were.
    const closing = ed.waitForRequest((r) => r.url().includes('/ipc/editor_close'), { timeout: patience() });
    await ed.click('#seCancel');
    await closing;
    await ed.context().close();
    await ctx.close();
  }
});

test('保存并整套导出 applies the deletions too and exports the full-size images, then closes', { skip }, async () => {
  const { ctx, main } = await openMain();
  const ed = await openEditor(main);
  const gone = await topAsset(ed);
  await ed.click(`.se-lib-row[data-group="${gone}"]`);
  await ed.click('[data-act="delete-asset"]');
  await ed.click('#seAskYes');
  const closing = ed.waitForRequest((r) => r.url().includes('/ipc/editor_close'), { timeout: patience() });
  const statuses = await statusesFrom(ed);
  await ed.click('#seExport');
  assert.equal((await statuses())[0], '正在保存并导出（用的是原图，不是这里的预览图），完成后本窗口会关闭，路径显示在主面板上…');
  await waitToast(main, /^已导出到：/);
  await closing;
  const shown = (await toasts(main)).find((t) => t.startsWith('已导出到：')).slice('已导出到：'.length);
  const left = await main.evaluate(() => PRESETS.assets().length);
  assert.equal(path.basename(shown), `剪影素材_${left}个.json`);
  assert.equal(path.basename(path.dirname(shown)), 'exports');
  const doc = JSON.parse(readFileSync(shown, 'utf8'));
  assert.equal(doc.assets.length, left);
  assert.ok(!doc.assets.some((a) => a.id === gone), 'the deleted asset is not exported again');
  const widest = Math.max(...doc.assets.filter((a) => a.display.startsWith('data:image/png')).map((a) => Buffer.from(a.display.slice(a.display.indexOf(',') + 1), 'base64').readUInt32BE(16)));
  assert.ok(widest > 384, 'full-size images, not the previews: ' + widest);
  await ed.context().close();
  await ctx.close();
});

test('presets dragged onto library rows move or delete them; a cancelled touch drag drops nothing', { skip }, async () => {
  const { ctx, main } = await openMain();
  const a = await main.evaluate(async () => {
    const id = PRESETS.assets().find((x) => PRESETS.K3_PARTS.some((p) => p.id === x.id)).id;
    for (const [pid, title] of [['e2e-r1', '去未分类'], ['e2e-r2', '去回收'], ['e2e-r3', '手指取消']]) await PRESETS.savePreset(PRESETS.normalizePreset({ id: pid, title, content: '内容', category: id }));
    return id;
  });
  const ed = await openEditor(main);
  await ed.click(`.se-lib-row[data-group="${a}"]`);
  const center = async (loc) => { const b = await loc.boundingBox(); return [b.x + b.width / 2, b.y + b.height / 2]; };
  async function drag(title, target) {
    const [x0, y0] = await center(ed.locator('.se-row', { hasText: title }));
    const [x1, y1] = await center(ed.locator(target));
    await ed.mouse.move(x0, y0); await ed.mouse.down();
    await ed.mouse.move(x1, y1, { steps: 8 }); await ed.mouse.up();
  }
  await drag('去未分类', '.se-lib-row[data-group="__unsorted"]');
  await waitStatus(ed, /^已把 1 条预设挪到「未分类」（记得点保存）$/);
  await drag('去回收', '.se-lib-row[data-group="__recent__"]');
  await waitStatus(ed, /^删了 1 条。/);

  const cdp = await ed.context().newCDPSession(ed);
  const [x0, y0] = await center(ed.locator('.se-row', { hasText: '手指取消' }));
  const [x1, y1] = await center(ed.locator('.se-lib-row[data-group="__unsorted"]'));
  const touch = (type, x, y) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchCancel' ? [] : [{ x, y }] });
  await touch('touchStart', x0, y0);
  for (let i = 1; i <= 6; i++) await touch('touchMove', x0 + ((x1 - x0) * i) / 6, y0 + ((y1 - y0) * i) / 6);
  assert.equal(await ed.isVisible('#seDragLabel'), true, 'the touch drag started');
  await touch('touchCancel');
  await ed.waitForFunction(() => document.getElementById('seDragLabel').hidden);
  const states = await ed.evaluate(() => Object.fromEntries(K4SilhouetteEditor.state.items.filter((it) => /^e2e-r/.test(it.id)).map((it) => [it.id, [it.state, it.category]])));
  assert.deepEqual(states, { 'e2e-r1': ['live', '__unsorted'], 'e2e-r2': ['deleting', a], 'e2e-r3': ['live', a] });
  await ed.context().close();
  await ctx.close();
});
