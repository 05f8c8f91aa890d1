/* K4RecordHosts — what connects finished generation tasks to the records: a task written into
 * the prompt history (its prompt cut to what the history keeps), the notice when the history
 * was pruned, and the host the history library gets for the project card's "本项目记录" page
 * (its rows, restore, preview, checkpoints, and the view's release when the page closes). The
 * main script's functions (its shared scope's global functions) are called by their names; its
 * helpers, the checkpoint controller and the image viewer's state come through `configure`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`.
  let aiStr, aiNum, aiErrText;
  let wiring = null;
  function configure(services) { wiring = services; ({ aiStr, aiNum, aiErrText } = services); }

  // ── Record hosts: prompt history and the project card's "本项目记录" ──
  const HISTORY_PROMPT_MAX = 20000;
  const HISTORY_PROMPT_KEEP = 2000;
  // Tools carry long built-in prompt templates; the history refuses anything over its limit, so
  // without the cut the whole run would be missing from it.
  function historyPromptText(prompt) {
    const t = aiStr(prompt).trim();
    if (t.length <= HISTORY_PROMPT_MAX) return t;
    return t.slice(0, HISTORY_PROMPT_KEEP) + '\n…（工具自带的长提示词，一共 ' + t.length + ' 字，历史里只留开头 ' + HISTORY_PROMPT_KEEP + ' 字）';
  }
  function historyNamespaceNow() { return typeof cacheNamespaceId === 'function' ? cacheNamespaceId() : 'legacy'; }
  function historyEntryOf(task) {
    const shots = Array.isArray(task.shots) ? task.shots : [];
    const entry = {
      taskId: aiStr(task.taskId) || aiStr(task.id),
      prompt: historyPromptText(task.prompt),
      presetId: aiStr(task.presetId), presetTitle: aiStr(task.presetTitle), presetVersion: aiStr(task.presetVersion),
      model: aiStr(task.model), provider: aiStr(task.provider),
      protocol: task.protocol && typeof task.protocol === 'object' ? JSON.stringify(task.protocol) : aiStr(task.protocol),
      documentName: aiStr(task.sourceDocName || (task.captureSnapshot && task.captureSnapshot.docName)),
      status: aiStr(task.status),
      createdAt: new Date(Number.isFinite(Number(task.startedAt)) && Number(task.startedAt) > 0 ? Number(task.startedAt) : Date.now()).toISOString(),
      outputIndices: shots.map((s, i) => (s && s.imgId ? i : -1)).filter((i) => i >= 0),
      parameters: Object.assign({ size: aiStr(task.size), aspectRatio: aiStr(task.aspectRatio), batch: aiNum(task.batch, shots.length || 1), antiMode: aiClampMode(task.antiMode) },
        aiPersistentParameters(task.workflowParameters, { workflow: task.workflow, workflowPresetId: task.workflowPresetId })),
      workflowPresetId: aiStr(task.workflowPresetId),
    };
    if (aiStr(task.productProjectId)) entry.projectId = aiStr(task.productProjectId);
    if (task.cacheProject && task.cacheRunId) entry.cacheRef = { project: aiStr(task.cacheProject), runId: aiStr(task.cacheRunId) };
    return entry;
  }
  function historyRecordTask(task) {
    if (!task || task.kind !== 'generation' || !aiStr(task.prompt).trim()) return;
    const data = window.K4ProductData;
    if (!data || typeof data.addHistory !== 'function') return;
    // A task belongs to the account it started under; after a switch its late finish must not
    // land in the new account's history.
    const ns = historyNamespaceNow();
    if (task.storageNamespaceId && task.storageNamespaceId !== ns) return;
    task.storageNamespaceId = ns;
    try { data.addHistory(historyEntryOf(task)); } catch (e) {
      if (task._historyReported) return;
      task._historyReported = true;
      aiReport('HISTORY_OPERATION_FAILED', { message: aiErrText(e) });
    }
  }
  function historyPrunedText(detail) {
    const d = detail && typeof detail === 'object' ? detail : {};
    const dropped = Math.max(0, Math.trunc(aiNum(d.dropped, 0)));
    const others = Math.max(0, Math.trunc(aiNum(d.others, 0)));
    const total = dropped + others;
    if (total < 20 && d.reason !== 'full') return '';
    return (d.reason === 'full' ? '软件自己的记录空间满了，' : '') + '已自动清掉最早的 ' + total + ' 条提示词历史'
      + (others > 0 ? '（其中 ' + others + ' 条是这台电脑上别的账号的）' : '') + '，留着最近的 ' + Math.max(0, Math.trunc(aiNum(d.kept, 0))) + ' 条。图片和出图记录不受影响。';
  }
  function historyCheckpointItems() {
    const data = window.K4ProductData;
    const cp = window.K4Checkpoints;
    const namer = window.LUMIVANDER_STORAGE;
    if (!data || typeof data.checkpoints !== 'function' || !cp || typeof cp.parseCacheRef !== 'function') return [];
    let list = [];
    try { list = data.checkpoints() || []; } catch (_) { return []; }
    return list.filter((item) => {
      let ref = null;
      try { ref = cp.parseCacheRef(item && item.cacheRef); } catch (_) { return false; }
      return !namer || typeof namer.ownsCacheProject !== 'function' || namer.ownsCacheProject(ref.project);
    });
  }
  function historyProjectContext() {
    const sched = window.K4ProjectSchedule;
    const data = window.K4ProductData;
    if (!sched || typeof sched.quickState !== 'function' || !data || typeof data.getProject !== 'function') return null;
    let project = null;
    let scope = '';
    try {
      const q = sched.quickState() || {};
      scope = aiStr(q.scope);
      project = q.projectId ? data.getProject(q.projectId) : null;
    } catch (_) { project = null; }
    if (!project) return null;
    const documents = (Array.isArray(project.items) ? project.items : []).map((it) => aiStr(it && (it.documentName || it.name)).trim()).filter(Boolean);
    return { id: aiStr(project.id), scope, name: aiStr(project.name), documents };
  }
  let historyViewSeq = 0;
  function historyOwnsRow(row) {
    const m = row && row.meta && typeof row.meta === 'object' ? row.meta : null;
    const namer = window.LUMIVANDER_STORAGE;
    if (!m || m.version !== 1 || m.repository !== 'cache.v1') return false;
    if (namer && typeof namer.ownsCacheProject === 'function' && !namer.ownsCacheProject(aiStr(row.project))) return false;
    return !aiStr(m.namespaceId) || aiStr(m.namespaceId) === historyNamespaceNow();
  }
  function historyLibraryHost(body, view, viewId, viewScope, extra) {
    const cache = window.uiwin && uiwin.cache ? uiwin.cache : null;
    const host = {
      view,
      projectContext: historyProjectContext,
      scope: () => historyNamespaceNow(),
      active: () => viewId === historyViewSeq && !!body && body.isConnected && historyNamespaceNow() === viewScope,
      cache,
      project: typeof cacheScopedProject === 'function' ? cacheScopedProject : (name) => aiStr(name),
      withCapacity: (bytes, write) => {
        const guard = typeof wiring.checkpointController() !== 'undefined' && wiring.checkpointController() && typeof wiring.checkpointController().withCapacity === 'function' ? wiring.checkpointController() : null;
        return guard ? guard.withCapacity(bytes, write) : write();
      },
      owns: historyOwnsRow,
      inTaskbar: (row) => !!(typeof recTaskOf === 'function' && recTaskOf(row)),
      restore: async (row) => {
        const ok = typeof cacheRestoreOne === 'function' ? await cacheRestoreOne(Object.assign({}, row, { meta: Object.assign({}, row && row.meta, { inTaskbar: true }) })) : false;
        try { window.dispatchEvent(new CustomEvent('lumivander:records-changed')); } catch (_) {}
        return ok;
      },
      preview: (bytes, number, total) => {
        if (historyNamespaceNow() !== viewScope) return;
        if (window.K4Tween && typeof K4Tween.showImage === 'function') { K4Tween.showImage(bytes); return; }
        if (!window.uiwin || !uiwin.viewer || typeof uiwin.viewer.open !== 'function') return;
        wiring.viewerShown();
        Promise.resolve(uiwin.viewer.open({ bytes, mime: 'image/png', num: number, total, reset: true })).then((r) => { if (r && r.ok === false) wiring.viewerClosed(); }, () => { wiring.viewerClosed(); });
      },
      checkpoints: historyCheckpointItems,
      openCheckpoint: (item) => {
        const cp = window.K4Checkpoints;
        const namer = window.LUMIVANDER_STORAGE;
        if (!cp || typeof cp.openFolder !== 'function') return Promise.resolve(null);
        return cp.openFolder(item, { cache, ownsProject: (p) => !namer || typeof namer.ownsCacheProject !== 'function' || namer.ownsCacheProject(p) });
      },
      // Never back to the history page itself: the user asked for the bill, not the list.
      openBilling: () => {
        const ac = window.K4AccountCenter;
        if (ac && typeof ac.open === 'function') { ac.open('billing'); return; }
        if (typeof navigateCard === 'function') navigateCard('settings', 0, { section: 'billing' });
      },
    };
    return Object.assign(host, extra && typeof extra === 'object' ? extra : {});
  }
  let historyLibraryRelease = null;
  function mountProjectRecords(body) {
    if (!body) return () => {};
    const viewId = ++historyViewSeq;
    if (typeof historyLibraryRelease === 'function') { try { historyLibraryRelease(); } catch (_) {} }
    historyLibraryRelease = null;
    const lib = window.K4HistoryLibrary;
    if (lib && typeof lib.dispose === 'function') { try { lib.dispose(); } catch (_) {} }
    body.textContent = '';
    if (!window.uiwin || !uiwin.cache || typeof uiwin.cache.list !== 'function') {
      el('p', 'ai-note', body, '缓存接口未连接；请在桌面软件中查看本项目的生成记录。');
      return () => {};
    }
    if (!lib || typeof lib.mount !== 'function') {
      el('p', 'ai-note', body, '记录库没加载起来（history-library），本项目记录暂时看不了。');
      return () => {};
    }
    const scope = historyNamespaceNow();
    const refresh = () => {
      try { window.dispatchEvent(new CustomEvent('lumivander:records-changed')); } catch (_) {}
      if (viewId === historyViewSeq && body.isConnected) mountProjectRecords(body);
    };
    const release = lib.mount(body, historyLibraryHost(body, 'current', viewId, scope, { refresh }));
    historyLibraryRelease = typeof release === 'function' ? release : null;
    return () => {
      if (viewId !== historyViewSeq) return;
      historyViewSeq += 1;
      if (typeof historyLibraryRelease === 'function') { try { historyLibraryRelease(); } catch (_) {} }
      historyLibraryRelease = null;
    };
  }

  // Listeners and watchers, attached where the main script used to attach them.
  let installed = false;
  function install() {
    if (installed) return;
    installed = true;
    window.addEventListener('lumivander:history-pruned', (e) => {
      const text = historyPrunedText(e && e.detail);
      if (!text) return;
      if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast(text, 'warn', 6000);
      console.warn('[历史] ' + text);
    });
  }

  root.K4RecordHosts = Object.freeze({
    configure, install, historyPromptText, historyRecordTask, mountProjectRecords,
  });
})(window);
