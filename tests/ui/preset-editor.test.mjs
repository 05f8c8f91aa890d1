// The main window's acceptance of a silhouette editor result, over the real preset store in
// IndexedDB: every echoed session field that differs (and a session version of null against a
// number) makes the result stale and writes nothing; a write that another write overtook stops
// the save; a second save while one runs is refused and the first writes once. Only the
// editor window's service is a stand-in (it records what the main window hands over).
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages } from './lib/page.mjs';
import { presetPage, pngBase64 } from './lib/preset-page.mjs';

afterEach(() => closeAllPages());
const png = (w, h) => 'data:image/png;base64,' + pngBase64(w, h);

async function editorPage({ sessionVersion } = {}) {
  const toasts = [];
  const opened = [];
  let onSave = null;
  const p = presetPage({
    extra: ['presets/preset-ui.js', 'presets/preset-editor.js'],
    before: (w) => {
      if (sessionVersion !== undefined) w.K4Backend = { state: () => ({ sessionVersion }) };
      w.uiwin = { editor: {
        async open(payload) { opened.push(payload); return payload.focusOnly ? { ok: true, existing: false } : { ok: true }; },
        onSave(cb) { if (onSave) throw new Error('the save callback was registered twice'); onSave = cb; },
      } };
    },
  });
  const w = p.window;
  w.PRESETUI.configure({ toast: (text, level) => toasts.push([level, text]) });
  const P = w.PRESETS;
  await P.createAsset({ id: 'head', name: '头', x: 0.1, y: 0.1, w: 0.2, h: 0.2, z: 1, display: png(800, 600), mask: png(800, 600) });
  await P.createAsset({ id: 'hand', name: '手', x: 0.5, y: 0.5, w: 0.2, h: 0.2, z: 2, display: png(40, 30), mask: png(40, 30) });
  await P.savePreset(P.normalizePreset({ id: 'p1', title: '一', content: '内容', category: 'head' }));
  await P.savePreset(P.normalizePreset({ id: 'p2', title: '二', content: '内容', category: 'hand' }));
  assert.equal(await w.PRESETUI.openEditor(), true);
  const payload = opened.at(-1);
  const rows = () => payload.assets.map(({ id, name, icon, x, y, w: aw, h, z, hidden }) => ({ id, name, icon, x, y, w: aw, h, z, hidden, display: '', mask: '', displayChanged: false, maskChanged: false }));
  const session = {};
  for (const k of ['editorSession', 'accountId', 'namespaceId', 'sessionVersion', 'accountEpoch', 'assetVersion']) session[k] = payload[k];
  return { w, P, toasts, opened, payload, rows, session, save: (r) => onSave(r), reports: () => w.ERR.reports };
}

test('the payload carries previews of at most 384 px, counts, targets and the light preset rows', async () => {
  const e = await editorPage();
  const sizeOf = (url) => { const b = Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'); return [b.readUInt32BE(16), b.readUInt32BE(20)]; };
  const head = e.payload.assets.find((a) => a.id === 'head'), hand = e.payload.assets.find((a) => a.id === 'hand');
  assert.deepEqual(sizeOf(head.display), [384, 288], 'reduced to a long side of 384');
  assert.deepEqual(sizeOf(hand.mask), [40, 30], 'never enlarged');
  assert.deepEqual([head.count, head.presetTarget], [1, true]);
  assert.match(e.payload.editorSession, /^silhouette-[0-9a-z]+-\d+$/);
  assert.equal(e.payload.unsortedId, '__unsorted');
  const p1 = e.payload.presets.find((p) => p.id === 'p1');
  assert.deepEqual(Object.keys(p1).sort(), ['builtin', 'category', 'id', 'kind', 'locked', 'needsReview', 'order', 'preview', 'starred', 'title', 'updatedAt']);
  assert.equal(p1.kind, 'prompt');
});

test('a result whose echoed session differs in any field is stale and writes nothing', async () => {
  const e = await editorPage({ sessionVersion: 4 });
  const before = e.P.assetVersion();
  const cases = [
    ['editorSession', 'silhouette-old-1'], ['accountId', 'bob'], ['namespaceId', 'a-bob~d-x~p-y'],
    ['sessionVersion', null], ['sessionVersion', 5], ['accountEpoch', 99], ['assetVersion', '{}'],
  ];
  for (const [field, value] of cases) {
    const moved = e.rows().map((r) => (r.id === 'head' ? { ...r, x: 0.4 } : r));
    const r = await e.save({ ...e.session, [field]: value, assets: moved });
    assert.deepEqual({ ...r }, { ok: false, error: '剪影编辑结果已过期，未写入当前账号', code: 'SILHOUETTE_EDITOR_STALE' }, field + ' = ' + JSON.stringify(value));
  }
  assert.equal(e.P.assetVersion(), before, 'nothing was written');
  assert.equal(e.P.assetById('head').x, 0.1);
  assert.equal(e.reports().filter((r) => r.code === 'SILHOUETTE_EDITOR_STALE').length, cases.length);
  assert.deepEqual(e.toasts.at(-1), ['warn', '剪影编辑结果已过期，未写入当前账号']);
  assert.equal((await e.save({ ...e.session, assets: e.rows() })).ok, true, 'the right session still saves');
});

test('without a session version, a number in the result is stale; null matches null', async () => {
  const e = await editorPage();
  assert.equal(e.session.sessionVersion, null);
  assert.equal((await e.save({ ...e.session, sessionVersion: 0, assets: e.rows() })).code, 'SILHOUETTE_EDITOR_STALE');
  assert.equal((await e.save({ ...e.session, assets: e.rows() })).ok, true);
});

test('a write overtaken by another asset write stops the save with the session guard', async () => {
  const e = await editorPage();
  const real = e.P.saveAsset;
  let once = true;
  e.P.saveAsset = async (a, op) => {
    const out = await real(a, op);
    if (once) { once = false; await e.P.createAsset({ id: 'other', name: '别的', display: png(4, 4), mask: png(4, 4) }); }
    return out;
  };
  const r = await e.save({ ...e.session, assets: e.rows().map((row) => ({ ...row, x: 0.3 })) });
  assert.deepEqual({ ...r }, { ok: false, error: '账号或素材已切换，已停止剪影写回', code: 'SILHOUETTE_EDITOR_STALE' });
  assert.deepEqual(e.toasts.at(-1), ['err', '保存素材失败：账号或素材已切换，已停止剪影写回']);
  const moved = e.P.assets().filter((a) => a.x === 0.3).map((a) => a.id);
  assert.equal(moved.length, 1, 'the write after the overtaken one did not happen');
});

test('two saves at once: the second is refused while the first runs, and the first writes once', async () => {
  const e = await editorPage();
  const copies = { copies: [{ sourceId: 'p1', title: '一 副本', category: 'head' }] };
  const first = e.save({ ...e.session, assets: e.rows(), presetEdits: copies });
  const second = await e.save({ ...e.session, assets: e.rows(), presetEdits: copies });
  assert.deepEqual({ ...second }, { ok: false, error: '正在保存，请等待完成' });
  assert.equal((await first).ok, true);
  assert.equal(e.P.presets().filter((p) => p.title === '一 副本').length, 1);
});

test('a save deletes removed assets, keeps unflagged images, creates imports and moves presets into them', async () => {
  const e = await editorPage();
  const headDisplay = e.P.assetById('head').display;
  const rows = e.rows().filter((r) => r.id !== 'hand').map((r) => ({ ...r, x: 0.25, display: png(2, 2) }));
  rows.push({ id: 'a_new', name: '翅膀', icon: '', x: 0.3, y: 0.3, w: 0.3, h: 0.2, z: 5, hidden: false, display: png(900, 600), mask: png(900, 600), displayChanged: true, maskChanged: true });
  const r = await e.save({ ...e.session, assets: rows, presetEdits: { updates: [{ id: 'p1', expectUpdatedAt: e.payload.presets.find((p) => p.id === 'p1').updatedAt, category: 'a_new' }] } });
  assert.equal(r.ok, true);
  assert.equal(e.P.assetById('hand'), null);
  assert.equal(e.P.assetById('head').x, 0.25);
  const same = Buffer.from(await e.P.assetById('head').display.arrayBuffer()).equals(Buffer.from(await headDisplay.arrayBuffer()));
  assert.ok(same, 'the unflagged preview was not written over the full image');
  assert.equal(e.P.presetById('p1').category, 'a_new', 'the preset landed in the asset made in the same session');
  assert.equal(e.P.presetById('p2').category, '__unsorted');
  assert.deepEqual(e.toasts.at(-1), ['ok', '剪影已更新（1 条预设转到未分类）；预设：挪组 1 条']);
});

test('a preset changed in the main window while the editor was open is a conflict and stays as it is', async () => {
  const e = await editorPage();
  const row = e.payload.presets.find((p) => p.id === 'p1');
  await new Promise((r) => setTimeout(r, 5));
  await e.P.savePreset({ ...e.P.presetById('p1'), title: '主窗口改的', updatedAt: new Date(Date.now() + 1000).toISOString() });
  const r = await e.save({ ...e.session, assets: e.rows(), presetEdits: { updates: [{ id: 'p1', expectUpdatedAt: row.updatedAt, title: '编辑器改的' }] } });
  assert.equal(r.ok, true);
  assert.equal(e.P.presetById('p1').title, '主窗口改的');
  assert.deepEqual(e.toasts.at(-1), ['warn', '1 条预设在编辑器开着时被改过，这次没动它们：「主窗口改的」。重新打开编辑器再改一次。']);
  assert.deepEqual(e.reports().filter((x) => x.code === 'PRESET_EDIT_CONFLICT').map((x) => x.count), [1]);
});
