/* PRESETUI — the main window's side of the silhouette editor window: opening it with reduced
 * previews and a light preset list, and applying the change set it sends back. The editor's
 * answer can come after an account switch or an asset change in this window, so every opening
 * is a session tied to the account and to the asset state, and a stale answer writes nothing.
 * This file adds openEditor to PRESETUI. */
(function (root) {
  'use strict';

  const UI = root && root.PRESETUI;
  if (!UI) return;

  const PREVIEW_EDGE = 384;
  const PREVIEW_CHARS = 200;
  const TEXT = {
    noService: '当前程序壳还没接编辑器窗口',
    switched: '账号或素材已切换，已取消打开旧的剪影编辑器',
    guard: '账号或素材已切换，已停止剪影写回',
    stale: '剪影编辑结果已过期，未写入当前账号',
    nothing: '没有收到编辑内容',
    busy: '正在保存，请等待完成',
    badAssets: '编辑内容格式不正确',
    saveFailed: '保存素材失败：',
    openFailed: '剪影编辑器没打开：',
    resetFailed: '恢复失败，读不了内置人体图：',
    reset: (n) => '已恢复内置人体的出厂摆位（' + n + ' 块）',
    updated: '剪影已更新',
    movedOut: (n) => '（' + n + ' 条预设转到未分类）',
    conflicts: (n, names) => n + ' 条预设在编辑器开着时被改过，这次没动它们：' + names + '。重新打开编辑器再改一次。',
    exportName: (n) => '剪影素材_' + n + '个.json',
  };
  const SESSION_FIELDS = ['editorSession', 'accountId', 'namespaceId', 'sessionVersion', 'accountEpoch', 'assetVersion'];

  let active = null;
  let serial = 0;
  let saveRegistered = false;
  let opening = null;

  const P = () => root.PRESETS;
  const service = () => (root.uiwin && root.uiwin.editor) || null;
  const str = (v) => (typeof v === 'string' ? v : '');
  const messageOf = (e) => (e && e.message ? e.message : String(e));
  const hostOf = () => (typeof UI.host === 'function' ? UI.host() : {}) || {};
  function toast(text, level) {
    const h = hostOf();
    try { if (typeof h.toast === 'function') { h.toast(text, level || 'info'); return; } } catch (_) { /* the host's own fault */ }
    try { console.info('[剪影编辑] ' + text); } catch (_) { /* no console */ }
  }
  function report(code, extra) {
    try { if (root.ERR && typeof root.ERR.report === 'function') { root.ERR.report(code, extra); return; } } catch (_) { /* the outlet's own fault */ }
    try { console.warn('[剪影编辑] ' + code + ' ' + (extra && extra.message ? extra.message : '')); } catch (_) { /* no console */ }
  }
  const fail = (message, code) => Object.assign(new Error(message), code ? { code } : {});

  // ── the session and what makes it current ───────────────────────────────────────
  function namer() {
    const S = root.LUMIVANDER_STORAGE;
    const c = S && typeof S.getContext === 'function' ? S.getContext() : null;
    return { accountId: c ? str(c.accountId) : '', namespaceId: c ? str(c.namespaceId) : '' };
  }
  function sessionVersionNow() {
    const B = root.K4Backend;
    try {
      const s = B && typeof B.state === 'function' ? B.state() : null;
      return s && typeof s.sessionVersion === 'number' && Number.isFinite(s.sessionVersion) ? s.sessionVersion : null;
    } catch (_) { return null; }
  }
  const storageEpoch = () => P().storageOp().epoch;
  // Positions and flags only: the image contents are not part of it (a reduction changes none).
  function assetState() {
    const list = P().assets().map((a) => ({ id: a.id, name: a.name, icon: a.icon, x: a.x, y: a.y, w: a.w, h: a.h, z: a.z, hidden: !!a.hidden }));
    list.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    return JSON.stringify({ revision: P().assetVersion(), assets: list });
  }
  function newContext() {
    const n = namer();
    const epoch = storageEpoch();
    return {
      editorSession: 'silhouette-' + Date.now().toString(36) + '-' + ++serial,
      accountId: n.accountId, namespaceId: n.namespaceId, sessionVersion: sessionVersionNow(),
      accountEpoch: epoch, storageEpoch: epoch, assetVersion: assetState(), currentAssetVersion: null, saving: false,
    };
  }
  function isCurrent(ctx, forAssets) {
    if (!ctx || ctx !== active) return false;
    const n = namer();
    if (n.accountId !== ctx.accountId || n.namespaceId !== ctx.namespaceId) return false;
    if (sessionVersionNow() !== ctx.sessionVersion) return false;
    const epoch = storageEpoch();
    if (ctx.accountEpoch !== epoch || ctx.storageEpoch !== epoch) return false;
    if (forAssets && assetState() !== (ctx.currentAssetVersion === null ? ctx.assetVersion : ctx.currentAssetVersion)) return false;
    return true;
  }
  // The echoed fields of an editor result against the session that opened it; a missing
  // session version is null and matches only null.
  function echoMatches(ctx, result) {
    if (!ctx || !result || typeof result !== 'object') return false;
    return SESSION_FIELDS.every((k) => {
      const want = ctx[k] === undefined ? null : ctx[k];
      const got = result[k] === undefined ? null : result[k];
      return want === got;
    });
  }
  const staleError = () => fail(TEXT.guard, 'SILHOUETTE_EDITOR_STALE');

  // ── opening ──────────────────────────────────────────────────────────────────────
  function isToolAsset(a) {
    return a.id === P().TOOL_ID || (typeof UI.isHub === 'function' && UI.isHub(a)) || (typeof UI.toolDef === 'function' && !!UI.toolDef(a));
  }
  function makeCanvas(w, h) {
    if (typeof root.OffscreenCanvas === 'function') return new root.OffscreenCanvas(w, h);
    const c = root.document.createElement('canvas');
    c.width = w; c.height = h;
    return c;
  }
  async function decode(blob) {
    if (typeof root.createImageBitmap === 'function') {
      try { return await root.createImageBitmap(blob); } catch (_) { /* an SVG: through an element */ }
    }
    const url = root.URL.createObjectURL(blob);
    try { return await P().loadImage(url); } finally { root.URL.revokeObjectURL(url); }
  }
  // Width and height from a PNG's header, or null for anything else.
  async function pngSize(blob) {
    const b = new Uint8Array(await blob.slice(0, 24).arrayBuffer());
    if (b.length < 24 || b[0] !== 0x89 || b[1] !== 0x50 || b[2] !== 0x4e || b[3] !== 0x47) return null;
    const v = new DataView(b.buffer);
    return [v.getUint32(16), v.getUint32(20)];
  }
  // A PNG data URL whose long side is at most PREVIEW_EDGE; smaller images keep their size.
  // A PNG already small enough goes as it is: decoding and encoding it again costs time and
  // usually makes it larger.
  async function previewOf(blob) {
    const size = await pngSize(blob);
    if (size && size[0] > 0 && size[1] > 0 && Math.max(size[0], size[1]) <= PREVIEW_EDGE) return P().blobToDataUrl(blob);
    const img = await decode(blob);
    const w0 = img.naturalWidth || img.width, h0 = img.naturalHeight || img.height;
    if (!(w0 > 0 && h0 > 0)) throw fail('图片尺寸为 0');
    const k = Math.min(1, PREVIEW_EDGE / Math.max(w0, h0));
    const w = Math.max(1, Math.round(w0 * k)), h = Math.max(1, Math.round(h0 * k));
    const c = makeCanvas(w, h);
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(img, 0, 0, w, h);
    if (typeof img.close === 'function') img.close();
    // The store's own encoder: the browser's canvas encoder makes these mostly transparent
    // silhouettes about twice as large, and every byte crosses the window boundary.
    const store = P();
    const png = typeof store.pixelsToPng === 'function' ? await store.pixelsToPng(g.getImageData(0, 0, w, h).data, w, h) : await store.canvasToBlob(c, 'image/png');
    return store.blobToDataUrl(png);
  }
  async function imageField(a, key) {
    const blob = a[key];
    if (!(typeof root.Blob === 'function' && blob instanceof root.Blob)) return '';
    try { return await previewOf(blob); } catch (e) {
      console.warn('[剪影编辑] ' + (a.name || a.id) + ' 的预览图没缩成：' + messageOf(e));
      report('PRESET_THUMB_FAILED', { assetId: a.id, message: messageOf(e) });
      return P().blobToDataUrl(blob);
    }
  }
  function presetRows(assetIds) {
    const store = P();
    return store.presets().filter((p) => store.visible(p) && p.category !== store.AGENT_INBOX_ID).map((p) => {
      const kind = str(p.kind) || store.KIND_PROMPT;
      return {
        id: p.id, title: str(p.title), category: assetIds.has(p.category) ? p.category : store.UNSORTED_ID, kind,
        starred: !!p.starred, locked: store.presetLocked(p), order: typeof p.order === 'number' && Number.isFinite(p.order) ? p.order : null,
        builtin: p.source === 'comfyui-migration', needsReview: !!p.needsReview, updatedAt: p.updatedAt === undefined ? null : p.updatedAt,
        preview: kind === store.KIND_PROMPT ? str(p.content).slice(0, PREVIEW_CHARS) : '',
      };
    });
  }
  const trashRow = (e) => ({
    id: e.preset.id, title: str(e.preset.title), fromCategory: str(e.fromCategory) || P().UNSORTED_ID, deletedAt: e.deletedAt,
    preview: (str(e.preset.kind) || P().KIND_PROMPT) === P().KIND_PROMPT ? str(e.preset.content).slice(0, PREVIEW_CHARS) : '',
  });

  function openEditor() {
    if (opening) {
      // A second press while the previews are still being made belongs to the same opening.
      return opening;
    }
    opening = openNow().finally(() => { opening = null; });
    return opening;
  }
  async function openNow() {
    const svc = service();
    const store = P();
    if (!svc || typeof svc.open !== 'function' || !store) { toast(TEXT.noService, 'err'); return false; }
    if (active) {
      try { const r = await svc.open({ focusOnly: true }); if (r && r.existing === true) return true; } catch (_) { /* open anew */ }
    }
    const ctx = newContext();
    active = ctx;
    const counts = store.countByCategory();
    const assets = [];
    for (const a of store.assets()) {
      if (!isCurrent(ctx, true)) { toast(TEXT.switched, 'warn'); return false; }
      const [display, mask] = await Promise.all([imageField(a, 'display'), imageField(a, 'mask')]);
      assets.push({
        id: a.id, name: str(a.name), icon: str(a.icon), x: a.x, y: a.y, w: a.w, h: a.h, z: a.z, hidden: !!a.hidden,
        display, mask, count: counts[a.id] || 0, presetTarget: !isToolAsset(a),
      });
    }
    if (!isCurrent(ctx, true)) { toast(TEXT.switched, 'warn'); return false; }
    const presets = presetRows(new Set(assets.map((a) => a.id)));
    let trash = [];
    try {
      trash = (await store.loadTrash()).filter((e) => e && e.preset && e.preset.id).map(trashRow);
    } catch (e) {
      if ((e && e.code === 'BACKUP_ACCOUNT_CHANGED') || !isCurrent(ctx, false)) { toast(TEXT.switched, 'warn'); return false; }
      report('PRESET_TRASH_READ_FAILED', { message: messageOf(e) });
      trash = [];
    }
    registerSave(svc);
    if (!isCurrent(ctx, true)) { toast(TEXT.switched, 'warn'); return false; }
    const payload = {
      editorSession: ctx.editorSession, accountId: ctx.accountId, namespaceId: ctx.namespaceId, sessionVersion: ctx.sessionVersion,
      accountEpoch: ctx.accountEpoch, storageEpoch: ctx.storageEpoch, assetVersion: ctx.assetVersion,
      aspect: store.canvasAspect(), assets, presets, trash, unsortedId: store.UNSORTED_ID,
    };
    let reply;
    try { reply = await svc.open(payload); } catch (e) { toast(TEXT.openFailed + messageOf(e), 'err'); return false; }
    if (reply && reply.ok === false) { toast(TEXT.openFailed + (str(reply.error) || '未知原因'), 'err'); return false; }
    return true;
  }

  function registerSave(svc) {
    if (saveRegistered || typeof svc.onSave !== 'function') return;
    saveRegistered = true;
    svc.onSave(async (result) => {
      try {
        return await acceptResult(result);
      } catch (e) {
        const error = messageOf(e);
        toast(TEXT.saveFailed + error, 'err');
        if (e && e.code === 'SILHOUETTE_EDITOR_STALE') report('SILHOUETTE_EDITOR_STALE', { message: error });
        return { ok: false, error, code: (e && e.code) || null };
      }
    });
  }

  // ── applying a result ────────────────────────────────────────────────────────────
  function redraw() {
    for (const name of ['renderAssets', 'renderCrumb']) { try { if (typeof UI[name] === 'function') UI[name](); } catch (e) { console.warn('[剪影编辑] ' + name + '：' + messageOf(e)); } }
    try { if (typeof UI.applyZoom === 'function') UI.applyZoom(false); } catch (_) { /* drawn on the next layout */ }
    try { if (typeof UI.refreshListOnly === 'function') UI.refreshListOnly(); } catch (_) { /* the list redraws when opened */ }
  }
  // One asset write: this write and no other may have moved the asset revision.
  async function guardedWrite(ctx, write) {
    if (!isCurrent(ctx, true)) throw staleError();
    const before = P().assetVersion();
    const out = await write();
    if (!isCurrent(ctx, false) || P().assetVersion() !== before + 1) throw staleError();
    ctx.currentAssetVersion = assetState();
    return out;
  }
  const ownFields = (a) => { const o = {}; for (const k of Object.keys(a)) if (k[0] !== '_') o[k] = a[k]; return o; };
  function placement(row) {
    const num = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
    return { name: str(row.name), icon: str(row.icon), x: num(row.x, 0), y: num(row.y, 0), w: num(row.w, 0.3), h: num(row.h, 0.3), z: num(row.z, 0), hidden: !!row.hidden };
  }
  async function writeAssets(ctx, rows) {
    const store = P();
    for (const row of rows) {
      if (!row || typeof row.id !== 'string' || !row.id) continue;
      const live = store.assetById(row.id);
      if (live) {
        const next = Object.assign(ownFields(live), placement(row));
        // Only images chosen in the editor come back: the rest are its 384-pixel previews.
        if (row.displayChanged && str(row.display)) next.display = await store.dataUrlToBlob(row.display);
        if (row.maskChanged && str(row.mask)) next.mask = await store.dataUrlToBlob(row.mask);
        await guardedWrite(ctx, () => store.saveAsset(next));
      } else {
        const fresh = Object.assign({ id: row.id }, placement(row), { display: str(row.display) || null, mask: str(row.mask) || null });
        await guardedWrite(ctx, () => store.createAsset(fresh));
      }
    }
  }
  const editRows = (edits) => ['updates', 'copies', 'deletes', 'restores', 'purges'].reduce((n, k) => n + (edits && Array.isArray(edits[k]) ? edits[k].length : 0), 0);
  function followPrompt() {
    const pr = UI.prompt;
    if (!pr || !pr.presetId) return;
    const p = P().presetById(pr.presetId);
    if (p && p.title === pr.presetTitle) return;
    if (!p) { pr.presetId = null; pr.presetTitle = ''; if (UI.state.selPreset && !P().presetById(UI.state.selPreset)) UI.state.selPreset = null; }
    else pr.presetTitle = str(p.title);
    try { if (typeof UI.savePromptState === 'function') UI.savePromptState(); } catch (e) { console.warn('[剪影编辑] 提示词框没跟上：' + messageOf(e)); }
  }
  function summaryOf(res) {
    const parts = [];
    if (res.moved) parts.push('挪组 ' + res.moved + ' 条');
    if (res.renamed) parts.push('改名 ' + res.renamed + ' 条');
    if (res.copied) parts.push('复制 ' + res.copied + ' 条');
    if (res.deleted) parts.push('删除 ' + res.deleted + ' 条（在「最近删除」里能恢复）');
    if (res.restored) parts.push('恢复 ' + res.restored + ' 条');
    if (res.purged) parts.push('彻底删除 ' + res.purged + ' 条');
    return parts.join('，');
  }
  async function applyEdits(ctx, edits) {
    if (!editRows(edits)) return null;
    if (!isCurrent(ctx, true)) throw staleError();
    const res = await P().applyPresetEdits(edits);
    if (!isCurrent(ctx, true)) throw staleError();
    followPrompt();
    return res;
  }
  function warnConflicts(res) {
    const list = res && Array.isArray(res.conflicts) ? res.conflicts : [];
    if (!list.length) return;
    const names = list.slice(0, 3).map((t) => '「' + t + '」').join('、') + (list.length > 3 ? ' 等' : '');
    toast(TEXT.conflicts(list.length, names), 'warn');
    report('PRESET_EDIT_CONFLICT', { count: list.length, message: TEXT.conflicts(list.length, names) });
  }

  async function resetBuiltin(ctx) {
    const store = P();
    let split;
    try { split = await store.splitK3Body(); } catch (e) {
      if (e && e.code === 'BACKUP_ACCOUNT_CHANGED') throw staleError();
      throw fail(TEXT.resetFailed + messageOf(e));
    }
    if (!isCurrent(ctx, true)) throw staleError();
    await store.setCanvasAspect(split.aspect);
    for (const part of split.parts) {
      const live = store.assetById(part.id);
      // Back to the factory place and images; the user's name and icon for a region stay.
      const factory = { x: part.x, y: part.y, w: part.w, h: part.h, z: part.z, display: part.display, mask: part.mask };
      if (live) await guardedWrite(ctx, () => store.saveAsset(Object.assign(ownFields(live), factory)));
      else await guardedWrite(ctx, () => store.createAsset(Object.assign({}, part)));
    }
    redraw();
    toast(TEXT.reset(split.parts.length), 'ok');
    return { ok: true };
  }

  async function applyAssets(ctx, result) {
    const store = P();
    const keep = new Set(result.assets.filter((r) => r && typeof r.id === 'string').map((r) => r.id));
    let moved = 0;
    for (const a of store.assets().slice()) {
      if (keep.has(a.id)) continue;
      const r = await guardedWrite(ctx, () => store.deleteAsset(a.id));
      moved += (r && r.moved) || 0;
    }
    await writeAssets(ctx, result.assets);
    const res = await applyEdits(ctx, result.presetEdits);
    if (UI.state && UI.state.selAsset && !store.assetById(UI.state.selAsset) && typeof UI.clearSelection === 'function') {
      try { UI.clearSelection(); } catch (_) { UI.state.selAsset = null; }
    }
    redraw();
    const summary = res ? summaryOf(res) : '';
    toast(TEXT.updated + (moved ? TEXT.movedOut(moved) : '') + (summary ? '；预设：' + summary : ''), 'ok');
    warnConflicts(res);
  }

  async function acceptResult(result) {
    if (!result || typeof result !== 'object') return { ok: false, error: TEXT.nothing };
    const ctx = active;
    if (!echoMatches(ctx, result) || !isCurrent(ctx, true)) {
      // Which part differed, for the error report: the user only needs to know it was stale.
      const field = !ctx ? 'session' : SESSION_FIELDS.find((k) => (ctx[k] === undefined ? null : ctx[k]) !== (result[k] === undefined ? null : result[k])) || (isCurrent(ctx, false) ? 'assets' : 'account');
      toast(TEXT.stale, 'warn');
      report('SILHOUETTE_EDITOR_STALE', { message: TEXT.stale, field });
      return { ok: false, error: TEXT.stale, code: 'SILHOUETTE_EDITOR_STALE' };
    }
    if (ctx.saving) return { ok: false, error: TEXT.busy };
    ctx.saving = true;
    try {
      if (result.resetBuiltin === true) return await resetBuiltin(ctx);
      if (!Array.isArray(result.assets)) return { ok: false, error: TEXT.badAssets };
      // An export applies exactly what a plain save applies, deletions included: it exports
      // what the user now sees, never the assets they removed.
      await applyAssets(ctx, result);
      if (result.exportAll === true) {
        const text = await P().exportSilhouette();
        if (typeof UI.saveText === 'function') await UI.saveText(TEXT.exportName(P().assets().length), text);
        else toast('当前程序壳没有提供保存文件的能力', 'err');
      }
      return { ok: true };
    } finally {
      ctx.saving = false;
    }
  }

  if (typeof root.addEventListener === 'function') {
    // Any later result of the old account is stale from this moment on.
    root.addEventListener('lumivander:storage-context', () => { active = null; });
  }

  Object.assign(UI, {
    openEditor,
    editorSession: () => active,
    editorCore: { echoMatches, isCurrent, assetState, acceptResult, summaryOf, TEXT },
  });
})(typeof window !== 'undefined' ? window : null);
