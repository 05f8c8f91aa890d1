/* PRESETUI — the preset card's files: import of preset files, silhouette packs and migration
 * files, export of a group, text files saved through the shell, the batch import the
 * community card shares, and the reviewed import from the previous product generation with
 * its automatic first question, manual folder, report and rollback. Every flow reports through
 * the error outlet and leaves the database as it was on failure (the store's transactions).
 * This file adds the file operations to PRESETUI. */
(function (root) {
  'use strict';

  const UI = root.PRESETUI;
  if (!UI) return;

  const ASK_DELAY_MS = 1200;
  const REPORT_LINES = 12;
  const NOTICE_PRESETS = 30;
  const CREATIVE_KINDS = ['scene-pack', 'poster', 'hemisynth', 'kao'];
  const REASONS = {
    SAME_SOURCE_HASH: '相同来源', SAME_SOURCE_ID: '已经搬过', SAME_CONTENT: '相同内容', NOT_SELECTED: '未选择搬入',
    JSON_PARSE_FAILED: '文件无法读取', UNSUPPORTED_KIND: '不支持的类型', SOURCE_PLAN_SKIPPED: '原计划已跳过',
  };
  const TEXT = {
    pickFailed: '处理文件出错：',
    silhouetteFailed: '剪影包导入失败：',
    reviewing: '已打开搬家确认，请选择搬入范围',
    nothing: '文件里没有能用的东西',
    selectedFiles: '已选择的 K3 搬家文件',
    nothingUsable: '没有能用的预设内容',
    emptyGroup: '这一组是空的，没东西可导',
    allPresets: '全部预设',
    exportFailed: '导出失败：',
    noSave: '当前程序壳没有提供保存文件的能力',
    manualTitle: '选择 K3 预设文件夹',
    manualHint: '可填写 K3 的 presets 或 forge_presets 文件夹。读取后会先显示搬入范围和数量。',
    manualField: '文件夹路径',
    manualPh: '粘贴文件夹完整路径',
    noJson: '这个文件夹里没有 .json 预设文件',
    noFolderRead: '当前程序壳没有提供读取文件夹的能力',
    reviewTitle: '确认搬入 K3 预设',
    reviewField: '搬入范围',
    scopeAll: '普通预设和 Forge 待验证预设', scopePrompt: '仅普通预设', scopeForge: '仅 Forge 待验证预设',
    noReport: '还没有 K3 搬家记录',
    reportTitle: 'K3 搬家报告',
    reportField: '操作',
    reportExport: '保存完整搬家报告',
    reportRollback: '恢复最近一次搬家前的预设',
    rollbackTitle: '恢复搬家前的预设',
    rollbackYes: '恢复快照', rollbackNo: '保留当前',
    rolledBack: '已经恢复到搬家前的预设',
    refTitle: (n) => '有 ' + n + ' 张参考图没搬过来',
    refBody: '这些参考图在 K3 里就是坏的（空的 / 格式不对 / 解不开），已经跳过；预设本身都搬进来了，缺的图可以在预设里重新加。',
  };

  const P = () => root.PRESETS;
  const M = () => root.K3Migration;
  const doc = () => root.document;
  const host = () => (typeof UI.host === 'function' ? UI.host() || {} : {});
  const messageOf = (e) => (e && e.message ? e.message : String(e));
  const str = (v) => (typeof v === 'string' ? v : '');
  const isPlain = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  function toast(text, level, ms) {
    const f = host().toast;
    if (typeof f === 'function') { try { f(text, level || 'info', ms); return; } catch (_) { /* fall through to the page */ } }
    if (root.UI && typeof root.UI.toast === 'function') root.UI.toast(text, level || 'info', ms);
  }
  function report(code, extra) {
    try { if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report(code, extra || {}); } catch (_) { /* the outlet's own fault */ }
  }
  function fail(message, code) { const e = new Error(message); e.code = code; return e; }
  function qwenOn() { const Q = root.K4QwenMode; try { return !!(Q && (typeof Q.enabled === 'function' ? Q.enabled() : Q.enabled)); } catch (_) { return false; } }
  function redrawList() {
    try { if (typeof UI.renderCrumb === 'function') UI.renderCrumb(); } catch (_) { /* drawn on next open */ }
    try { if (typeof UI.refreshListOnly === 'function') UI.refreshListOnly(); else if (typeof UI.fillZone === 'function') UI.fillZone(); } catch (_) { /* drawn on next open */ }
  }
  function redrawCanvas() {
    try { if (typeof UI.renderAssets === 'function') UI.renderAssets(); if (typeof UI.applyZoom === 'function') UI.applyZoom(false); } catch (_) { /* drawn on next open */ }
  }
  const refGuard = () => { const R = root.K4PresetReferences; return R && typeof R.context === 'function' ? R.context() : { check() {} }; };

  // ── dialogs and files ────────────────────────────────────────────────────────────
  const promptDialog = (request) => UI.promptDialog(request);
  // The host's shared confirmation, else the platform's confirm box.
  async function dialog(request) {
    const r = request || {};
    const f = host().confirm;
    if (typeof f === 'function') return !!(await f({ title: r.title, body: r.body, confirm: r.confirm, cancel: r.cancel, danger: r.danger }));
    return typeof root.confirm === 'function' ? !!root.confirm([r.title, r.body].filter(Boolean).join('\n\n')) : false;
  }
  function pickFiles(accept, callback) {
    const input = doc().createElement('input');
    input.type = 'file';
    input.multiple = true;
    if (accept) input.accept = accept;
    input.style.display = 'none';
    doc().body.appendChild(input);
    input.addEventListener('change', async () => {
      const files = Array.from(input.files || []);
      input.remove();
      try { await callback(files); } catch (e) { toast(TEXT.pickFailed + messageOf(e), 'err'); }
    }, { once: true });
    input.click();
    return input;
  }

  // ── import ───────────────────────────────────────────────────────────────────────
  async function importItemList(items, pkg) {
    const store = P();
    let list = (Array.isArray(items) ? items : []).filter((i) => isPlain(i) && typeof i.title === 'string' && i.title.trim());
    if (!list.length) return null;
    // Without the mark, presets imported in Qwen mode would vanish from the list at once.
    if (qwenOn()) list = list.map((i) => (i.presetSet ? i : Object.assign({}, i, { presetSet: 'qwen' })));
    const C = root.K4CreativePresets;
    if (list.some((i) => CREATIVE_KINDS.includes(i.kind)) && C && typeof C.importPackage === 'function') {
      return C.importPackage(Object.assign({}, isPlain(pkg) ? pkg : {}, { format: 'lumivander-presets', items: list }));
    }
    if (!store || typeof store.importPresets !== 'function') throw fail('预设库还没准备好', 'PRESET_SAVE_FAILED');
    return store.importPresets(list);
  }
  async function importItems(items) {
    const r = await importItemList(items);
    if (!r) return { added: 0, skipped: 0, message: TEXT.nothingUsable };
    redrawList();
    return r;
  }
  const isManifest = (d) => isPlain(d) && d.schema === 'lumivander-k4-k3-migration-manifest';
  const isPlan = (d) => isPlain(d) && d.schema === 'lumivander-k4-k3-import-plan';

  async function importFiles(files) {
    const guard = refGuard();
    const store = P();
    const counts = { added: 0, skipped: 0, silhouettes: 0, unreadable: 0 };
    const manifests = [];
    for (const file of files) {
      const text = await file.text();
      guard.check(false);
      let data;
      try { data = JSON.parse(text); } catch (_) { counts.unreadable++; continue; }
      if (isManifest(data)) { manifests.push(data); continue; }
      if (isPlan(data)) {
        try { manifests.push(M().manifestFromPlan(data)); } catch (e) { counts.unreadable++; reportMigration(e); }
        continue;
      }
      if (isPlain(data) && data.format === 'lumivander-silhouette') {
        try { counts.silhouettes += Number((await store.importSilhouette(text, { replace: false })).count) || 0; } catch (e) { toast(TEXT.silhouetteFailed + messageOf(e), 'err'); }
        guard.check(false);
        continue;
      }
      const pkg = isPlain(data) && data.format === 'lumivander-presets' && Array.isArray(data.items) ? data : null;
      const items = pkg ? pkg.items : Array.isArray(data) ? data : [data];
      const r = await importItemList(items, pkg);
      guard.check(false);
      if (!r) { counts.unreadable++; continue; }
      counts.added += Number(r.added) || 0;
      counts.skipped += Number(r.skipped) || 0;
    }
    if (counts.silhouettes) redrawCanvas();
    redrawList();
    const parts = [];
    if (manifests.length) parts.push(TEXT.reviewing);
    if (counts.added) parts.push('新增 ' + counts.added + ' 条预设');
    if (counts.skipped) parts.push('跳过 ' + counts.skipped + ' 条重复');
    if (counts.silhouettes) parts.push('导入 ' + counts.silhouettes + ' 个剪影素材');
    if (counts.unreadable) parts.push(counts.unreadable + ' 个文件读不了');
    const bad = counts.unreadable > 0 && !counts.added && !counts.silhouettes;
    toast(parts.length ? parts.join('，') : TEXT.nothing, bad ? 'err' : 'ok');
    if (manifests.length) {
      const merged = {
        schema: 'lumivander-k4-k3-migration-manifest', schemaVersion: 1,
        sourceRoot: manifests.map((m) => str(m.sourceRoot)).filter(Boolean).join('; '),
        entries: manifests.flatMap((m) => (Array.isArray(m.entries) ? m.entries : [])),
      };
      await reviewK3Migration(merged, TEXT.selectedFiles, {});
    }
    return counts;
  }
  const doImport = () => pickFiles('.json,application/json', importFiles);

  // ── export and saving ────────────────────────────────────────────────────────────
  function currentGroup() {
    const st = UI.state || {};
    const store = P();
    if (!store) return { name: TEXT.allPresets, list: [] };
    if (st.searchOpen && st.filter && typeof UI.searchResults === 'function') return { name: TEXT.allPresets, list: UI.searchResults() };
    const a = st.selAsset && !st.toolGroupOpen ? store.assetById(st.selAsset) : null;
    if (a) return { name: a.name || TEXT.allPresets, list: store.listByCategory(a.id) };
    if (st.selAsset && !st.toolGroupOpen) return { name: TEXT.allPresets, list: store.listByCategory(st.selAsset) };
    return { name: TEXT.allPresets, list: store.listByCategory(null) };
  }
  async function doExport() {
    const { name, list } = currentGroup();
    if (!list.length) { toast(TEXT.emptyGroup, 'warn'); return false; }
    try {
      let text = await P().exportPresetsPortable(list);
      const C = root.K4CreativePresets;
      if (C && typeof C.exportPackage === 'function') text = await C.exportPackage(text);
      return await saveText(name + '_' + list.length + '条.json', text);
    } catch (e) {
      report((e && e.code) || 'PRESET_REFERENCE_FAILED', { message: messageOf(e) });
      toast(TEXT.exportFailed + messageOf(e), 'err');
      return false;
    }
  }
  async function saveText(name, text) {
    const fs = root.uiwin && root.uiwin.presetfs;
    if (!fs || typeof fs.saveText !== 'function') { toast(TEXT.noSave, 'err'); return false; }
    try {
      const r = await fs.saveText(name, text);
      if (r && r.ok) { toast('已导出到：' + (str(r.path) || name), 'ok'); return true; }
      if (r && r.canceled) return false;
      toast(TEXT.exportFailed + (str(r && r.error) || '未知原因'), 'err');
      return false;
    } catch (e) {
      toast(TEXT.exportFailed + messageOf(e), 'err');
      return false;
    }
  }

  // ── previous-generation import ───────────────────────────────────────────────────
  function reportMigration(e) {
    const message = messageOf(e);
    const code = /ROLLBACK_HAS_NEW_CHANGES/.test(message) ? 'PRESET_MIGRATION_ROLLBACK_BLOCKED' : 'PRESET_MIGRATION_FAILED';
    report(code, { message, stack: e && e.stack ? String(e.stack) : '' });
    console.warn('[K3 迁移] ' + message);
  }
  function notifyRefsSkipped(rep) {
    const rows = Array.isArray(rep && rep.refSkipped) ? rep.refSkipped : [];
    const images = rows.reduce((n, r) => n + (Array.isArray(r.skipped) ? r.skipped.length : 0), 0);
    if (!images || !root.UI || typeof root.UI.notice !== 'function') return;
    let detail = rows.slice(0, NOTICE_PRESETS).map((r) => '「' + r.title + '」：' + r.skipped.map((s) => s.name + '（' + s.reason + '）').join('、')).join('\n');
    if (rows.length > NOTICE_PRESETS) detail += '\n……还有 ' + (rows.length - NOTICE_PRESETS) + ' 条';
    root.UI.notice({ title: TEXT.refTitle(images), level: 'warn', body: TEXT.refBody, detail, confirm: '知道了' });
  }

  async function reviewK3Migration(manifest, description, options) {
    const silent = !!(options && options.silent);
    const store = P();
    const mark = (why) => { if (silent) Promise.resolve().then(() => store.markK3Asked(why)).catch((e) => console.warn('[K3 迁移] 没记下已询问：' + messageOf(e))); };
    let plan;
    try { plan = store.planK3Manifest(manifest, {}); } catch (e) { reportMigration(e); mark('plan-failed'); return null; }
    const add = plan.counts.add, skipped = plan.counts.skipped;
    const forge = plan.records.filter((r) => r.action === 'add' && r.item && r.item.sourceKind === 'forge').length;
    if (silent && !add) {
      toast('K3 的预设都已经在这里了（' + skipped + ' 条已有或读不出来），不用再搬', 'ok');
      mark('nothing-new');
      return null;
    }
    let hint = (description ? description + '\n' : '') + '预计新增 ' + add + ' 条，跳过重复或无法读取 ' + skipped + ' 条。';
    if (forge) hint += '\n其中 Forge ' + forge + ' 条会保留参数并标为“待验证”，验证前不能生成。';
    hint += '\n点击确定后保存搬家前快照，再导入；K3 原文件不会改变。之后可在列表上方的“搬家报告”查看明细或恢复。';
    return promptDialog({
      title: TEXT.reviewTitle, hint,
      fields: [{ key: 'scope', label: TEXT.reviewField, type: 'select', value: 'all', options: [['all', TEXT.scopeAll], ['prompt', TEXT.scopePrompt], ['forge', TEXT.scopeForge]] }],
      onCancel: () => mark('cancel'),
      onOk: async (v) => {
        const includeKinds = v.scope === 'prompt' ? ['prompt'] : v.scope === 'forge' ? ['forge'] : ['prompt', 'forge'];
        let rep;
        // A failure closes the dialog too: pressing OK again must not repeat a failing import.
        try { rep = await store.importK3Manifest(manifest, { confirm: true, includeKinds }); } catch (e) { reportMigration(e); mark('import-failed'); return true; }
        mark('done');
        redrawList();
        const c = rep.counts || {};
        toast('搬完了：新增 ' + (c.added || 0) + ' 条，跳过 ' + (c.skipped || 0) + ' 条' + (c.forgeReview ? '，待验证 ' + c.forgeReview + ' 条' : ''), 'ok');
        notifyRefsSkipped(rep);
        return rep;
      },
    });
  }

  async function migrateFromK3(opts) {
    const silent = !!(opts && opts.silent);
    const store = P();
    let r;
    try { r = await store.scanK3(); } catch (e) { r = { ok: false, error: messageOf(e) }; }
    if (!r || !r.ok) { if (!silent) reportMigration(fail((r && r.error) || '扫描失败', 'PRESET_MIGRATION_FAILED')); return null; }
    if (!r.dirs.length) { if (!silent) return askManualPath(); return null; }
    let description = '扫描 ' + r.dirs.length + ' 个目录、' + r.raw + ' 个文件。';
    if (r.directoryErrors.length) description += '\n有 ' + r.directoryErrors.length + ' 个目录无法读取，请核对后再导入：\n' + r.directoryErrors.map((d) => d.path + '：' + d.error).join('\n');
    return reviewK3Migration(r.manifest, description, { silent });
  }

  function askManualPath() {
    let chosen = null;
    return promptDialog({
      title: TEXT.manualTitle, hint: TEXT.manualHint,
      fields: [{ key: 'path', label: TEXT.manualField, placeholder: TEXT.manualPh, value: '' }],
      onOk: async (v) => {
        let path = str(v.path).trim();
        const q = /^(["'“”‘’])([\s\S]*)(["'“”‘’])$/.exec(path);
        if (q) path = q[2].trim();
        if (!path) return false;
        try {
          const fs = root.uiwin && root.uiwin.presetfs;
          if (!fs || typeof fs.scanDir !== 'function') throw fail(TEXT.noFolderRead, 'PRESET_FILE_INTERFACE_UNAVAILABLE');
          const files = await fs.scanDir(path);
          if (!Array.isArray(files)) throw fail(str(files && files.error) || '读不了这个文件夹', 'PRESET_MIGRATION_FAILED');
          if (!files.length) { toast(TEXT.noJson, 'warn'); return false; }
          chosen = { manifest: M().manifestFromFiles(files, path, ''), path };
          return true;
        } catch (e) {
          reportMigration(e);
          return false;
        }
      },
    }).then((closed) => (closed && chosen ? reviewK3Migration(chosen.manifest, chosen.path, {}) : null));
  }

  async function showMigrationReport() {
    const store = P();
    let rep, latest;
    try { [rep, latest] = await Promise.all([store.k3MigrationReport(), store.latestK3Migration()]); } catch (e) { reportMigration(e); return null; }
    if (!rep) { toast(TEXT.noReport, 'info'); return null; }
    const c = rep.counts || {};
    const records = Array.isArray(rep.records) ? rep.records : [];
    let hint = '记录时间：' + str(rep.finishedAt) + '\n新增 ' + (c.added || 0) + ' 条，跳过 ' + (c.skipped || 0) + ' 条，Forge 待验证 ' + (c.forgeReview || 0) + ' 条。\n';
    if (rep.status === 'rolled_back') hint += '这次搬家已经恢复。\n';
    hint += records.slice(0, REPORT_LINES).map((r) => (r.action === 'add' ? '新增：' + str(r.title) : '跳过：' + str(r.sourceFile) + '（' + (REASONS[r.reason] || str(r.reason)) + '）')).join('\n');
    if (records.length > REPORT_LINES) hint += '\n更多条目可导出完整报告查看。';
    const applied = !!(latest && latest.report && latest.report.status === 'applied');
    const options = [['export', TEXT.reportExport]].concat(applied ? [['rollback', TEXT.reportRollback]] : []);
    return promptDialog({
      title: TEXT.reportTitle, hint,
      fields: [{ key: 'action', label: TEXT.reportField, type: 'select', value: 'export', options }],
      onOk: async (v) => {
        if (v.action !== 'rollback') return saveText('K3搬家报告_' + rep.id + '.json', JSON.stringify(rep, null, 2));
        const lr = latest.report;
        const yes = await dialog({
          title: TEXT.rollbackTitle, confirm: TEXT.rollbackYes, cancel: TEXT.rollbackNo, danger: true,
          body: '将恢复到 ' + str(lr.startedAt) + ' 搬家前的 ' + (lr.snapshotCount || 0) + ' 条预设，移除该次搬入的 ' + ((lr.counts && lr.counts.added) || 0) + ' 条。若搬家后有任何新增、编辑或删除，会阻止恢复，保护后续修改。',
        });
        if (!yes) return false;
        try { await store.rollbackK3Migration(latest.id, { confirm: true }); } catch (e) { reportMigration(e); return true; }
        const pr = UI.prompt;
        if (pr && pr.presetId && !store.presetById(pr.presetId) && typeof UI.unloadPreset === 'function') { try { UI.unloadPreset(); } catch (_) { /* the box redraws on next open */ } }
        redrawList();
        toast(TEXT.rolledBack, 'ok');
        return true;
      },
    });
  }

  // The automatic question, once per account: never while setup holds the mouse, since a
  // dialog then would block the user's work in Photoshop.
  const asked = new Set();
  function scheduleK3MigrationPrompt() {
    const store = P();
    const op = store.storageOp();
    const S = root.K4Setup;
    const busy = () => { try { return !!(S && ((typeof S.isOpen === 'function' && S.isOpen()) || (typeof S.isRequired === 'function' && S.isRequired()))); } catch (_) { return false; } };
    const ask = () => setTimeout(() => {
      try { op.check(); } catch (_) { return; }
      if (store.shouldAskK3()) migrateFromK3({ silent: true }).catch(reportMigration);
    }, ASK_DELAY_MS);
    if (!busy()) { ask(); return; }
    const onClosed = () => {
      if (busy()) return;
      root.removeEventListener('lumivander:setup-window-closed', onClosed);
      ask();
    };
    root.addEventListener('lumivander:setup-window-closed', onClosed);
  }
  function maybeSchedule(summary) {
    const store = P();
    if (!summary || !store || typeof store.shouldAskK3 !== 'function' || !store.mem.ready) return summary;
    const key = store.storageOp().name;
    if (asked.has(key) || !store.shouldAskK3()) return summary;
    asked.add(key);
    UI.scheduleK3MigrationPrompt();
    return summary;
  }
  const baseInit = UI.init;
  const baseRebind = UI.rebindStorage;

  Object.assign(UI, {
    doImport, doExport, importItems, migrateFromK3, askManualPath,
    dialog, pickFiles, saveText, reviewK3Migration, showMigrationReport, scheduleK3MigrationPrompt,
    importItemList, importFiles, MIGRATION_REASONS: REASONS,
    init(h) { return Promise.resolve(baseInit(h)).then(maybeSchedule); },
    rebindStorage() { return Promise.resolve(baseRebind()).then(() => maybeSchedule(P() && P().mem.ready ? {} : null)); },
  });
})(typeof window !== 'undefined' ? window : null);
