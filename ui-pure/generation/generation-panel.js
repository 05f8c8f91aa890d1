/* K4GenerationPanelView — the generation card's panel and the controls around a running task:
 * the panel's three zones (start a run, its references, its results) with their buttons, the
 * shared binding that the card's big page reuses, the card's own task actions (plan, restore,
 * retry, clear, the address check, the help boxes and menu rows), cancel and finish early of
 * a running task, and the card's own queue for when the batch queue module is absent. The
 * main script's functions (its shared scope's global functions) are called by their names;
 * its runtime record, helpers and the current card come through `configure`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`.
  let aiRuntime, aiStr, aiNum, aiErrText, ANTI_MODE_TIP;
  let wiring = null;
  function configure(services) { wiring = services; ({ aiRuntime, aiStr, aiNum, aiErrText, ANTI_MODE_TIP } = services); }

  // ── Task controls ──
  function aiTaskOf(taskOrId) {
    if (taskOrId && typeof taskOrId === 'object') return taskOrId;
    if (taskOrId !== undefined && taskOrId !== null && taskOrId !== '') return typeof taskById === 'function' ? taskById(taskOrId) : null;
    return aiSelectedTask();
  }
  // The rest of the batch keeps running; nothing here may look like an end to the progress handler.
  async function aiFinishEarly(taskOrId) {
    const task = aiTaskOf(taskOrId);
    if (!task) { aiRuntime.status = '没有可提前结束的任务'; aiRefreshInPlace(); return; }
    const owned = aiTaskContextGuard(task);
    if (!owned()) return;
    if (aiTaskIsTerminal(task)) { aiAddLog('这个任务已经结束了'); return; }
    const count = typeof taskPendingTransfer === 'function' ? taskPendingTransfer(task) : 0;
    task.backgrounded = true;
    updateGenerationTask(task.id, { backgrounded: true, sub: count ? '先传回 ' + count + ' 张 · 剩下的在后台算' : '剩下的在后台算 · 算完这里会出现「传回」' });
    if (count) {
      aiAddLog('提前结束：先把已完成的 ' + count + ' 张传回 Photoshop');
      const sent = await aiTransfer(task);
      if (sent && sent.ok === false) aiAddLog('提前结束时传回失败：' + aiStr(sent.error) + '（剩下的仍会继续算）', 'warn');
    } else aiAddLog('提前结束：现在还没有出好的图，剩下的会继续在后台算');
    if (!owned() || aiTaskIsTerminal(task)) return;
    // A return that fails marks the task failed; the batch itself is still running.
    if (task.status !== 'running') updateGenerationTask(task.id, { status: 'running' });
    updateGenerationTask(task.id, { sub: '剩下的在后台算 · 算完这里会出现「传回」' });
    if (aiIsCurrent(task)) { aiRuntime.currentTaskId = ''; aiRuntime.status = '已提前结束，剩下的在后台算'; }
    aiRefreshInPlace();
  }
  function aiCancel(taskOrId) {
    const task = aiTaskOf(taskOrId);
    if (!task) { aiRuntime.status = '没有可取消的任务'; aiRefreshInPlace(); return false; }
    if (aiTaskIsTerminal(task)) return false;
    const shots = Array.isArray(task.shots) ? task.shots : [];
    if (aiStr(task.connectionSlot || task.provider) === 'aji') {
      const sent = shots.filter((sh) => sh && !sh.error).length;
      if (sent) aiAddLog('已放弃。⚠ 已经发出去的 ' + sent + ' 张，积分是发送时就扣掉的，放弃不退', 'warn');
    }
    aiCancelTask(task.taskId || task.id);
    if (task.platformBilling && aiSignedIn() && window.K4Backend && typeof K4Backend.cancelTask === 'function') {
      Promise.resolve(K4Backend.cancelTask(task.platformBilling.taskId || task.platformBilling.id)).catch((e) => aiAddLog('平台任务取消同步失败：' + aiErrText(e), 'warn'));
    }
    updateGenerationTask(task.id, { status: 'cancelled', sub: '已取消', error: '' });
    aiMarkInactive(task.taskId);
    if (aiIsCurrent(task)) aiRuntime.status = '已取消';
    aiAddLog('已取消任务 ' + aiStr(task.taskId));
    aiRefreshInPlace();
    return true;
  }
  // ── Card queue (when the batch queue module is absent) ──
  function aiQueueId() { return 'q-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 6).padEnd(4, '0'); }
  // The batch queue is of the page's rest: asked for before the rest has run, it is waited for,
  // or the item would go to the card queue, which is for a page without the module.
  function aiBatchQueue() {
    const L = window.K4LateScripts;
    if (window.K4BatchQueue || !L || typeof L.restPending !== 'function' || !L.restPending()) return Promise.resolve(window.K4BatchQueue || null);
    return new Promise((resolve) => L.afterRest(() => resolve(window.K4BatchQueue || null)));
  }
  async function aiEnqueue() {
    const Q = await aiBatchQueue();
    if (Q && typeof Q.enqueueCurrent === 'function') {
      try { return await Q.enqueueCurrent(); } catch (e) { aiReport('BATCH_QUEUE_FAILED', { message: aiErrText(e) }); return null; }
    }
    const body = generationPanelForZone(0);
    if (body) aiReadFields(body);
    const snap = aiRuntime.captureSnapshot || (aiRuntime.capture ? aiCaptureSnapshot(aiRuntime.capture) : null);
    if (!snap || snap.docId === undefined || snap.docId === null || snap.docId === '' || !snap.selection) {
      aiRuntime.status = '加入队列前请先加载 Photoshop 图片';
      aiAddLog(aiRuntime.status, 'warn');
      aiRefreshInPlace();
      return null;
    }
    const id = aiQueueId();
    const item = Object.assign({}, aiWorkflowSnapshot(), {
      id, taskId: id, presetTitle: presetTitleNow(), prompt: aiStr(aiRuntime.prompt), protocol: aiRuntime.protocol, provider: aiRuntime.provider,
      baseUrl: aiRuntime.baseUrl, endpoint: aiRuntime.endpoint, authMode: aiRuntime.authMode, model: aiRuntime.model, size: aiRuntime.size,
      aspectRatio: aiRuntime.aspectRatio, batch: aiClampBatch(aiRuntime.batch), antiMode: aiClampMode(aiRuntime.antiMode), autoReturn: aiRuntime.autoReturn === true,
      connectionSlot: aiRuntime.connectionSlot, computeSource: aiRuntime.computeSource,
      refImages: Array.isArray(aiRuntime.refImages) ? aiClonePlain(aiRuntime.refImages) : [], captureSnapshot: aiClonePlain(snap), capture: null, status: 'queued', error: '',
    });
    if (window.K4PresetReferences && typeof K4PresetReferences.capture === 'function') {
      try { item.referenceAssets = await K4PresetReferences.capture(); item.refImages = []; } catch (e) {
        if (typeof K4PresetReferences.report === 'function') { try { K4PresetReferences.report(e); } catch (_) {} }
        return null;
      }
    }
    // The key stays out of the item: it never reaches the queue's storage or a log.
    wiring.aiSessionSecrets().set(id, aiStr(aiRuntime.apiKey));
    if (!Array.isArray(aiRuntime.queue)) aiRuntime.queue = [];
    aiRuntime.queue.push(item);
    aiRuntime.status = '已加入队列';
    const where = aiStr(snap.docName) || '文档 ' + aiStr(snap.docId);
    aiAddLog('已加入生成队列 · ' + aiStr(item.prompt).slice(0, 30) + ' · ' + where);
    aiRefreshInPlace();
    return item;
  }
  async function aiRunQueue(options) {
    const o = options && typeof options === 'object' ? options : {};
    const Q = o.managed ? null : await aiBatchQueue();
    if (Q && typeof Q.run === 'function') {
      try { return await Q.run(o); } catch (e) { aiReport('BATCH_QUEUE_FAILED', { message: aiErrText(e) }); return null; }
    }
    if (!Array.isArray(aiRuntime.queue)) aiRuntime.queue = [];
    const list = aiRuntime.queue;
    const stopOnFailure = o.stopOnFailure !== false;
    const runnable = list.filter((it) => it.status === 'queued' || (!o.sequential && it.status === 'failed'));
    if (!runnable.length) {
      aiRuntime.status = list.length ? '队列中没有待运行项目' : '队列为空，请先加入任务';
      if (!list.length) aiAddLog(aiRuntime.status, 'warn');
      aiRefreshInPlace();
      return { results: [], remaining: list.filter((it) => it.status === 'queued').length };
    }
    aiRuntime.status = '已启动 ' + runnable.length + ' 个队列任务';
    aiRefreshInPlace();
    const account = aiAccountId();
    const epoch = aiSourceEpoch();
    let detached = false;
    const ownedItem = (item) => aiAccountId() === account && aiSourceEpoch() === epoch && aiRuntime.queue === list && list.includes(item);
    const one = async (item) => {
      const guard = () => {
        if (!ownedItem(item) || (typeof o.shouldStop === 'function' && o.shouldStop())) throw aiError('批处理已停止，未执行项目仍保留', 'BATCH_STOPPED');
      };
      let result;
      try {
        item.status = 'running';
        item.error = '';
        if (typeof o.onChange === 'function') o.onChange(item, null);
        const snap = typeof o.prepare === 'function' ? await o.prepare(item) : item;
        guard();
        aiMarkActive(item.taskId, 'generate');
        result = await aiGenerateNow(snap, { autoReturn: item.autoReturn === true, guard, confirm: o.confirm });
      } catch (e) {
        result = { ok: false, cancelled: aiStr(e && e.code) === 'BATCH_STOPPED', error: aiErrText(e) };
      }
      if (!ownedItem(item)) { detached = true; return result; }
      item.status = result && result.ok ? 'success' : result && result.cancelled ? 'cancelled' : 'failed';
      item.error = result && result.ok ? '' : aiStr(result && result.error) || '生成未完成，请先核对任务历史';
      if (typeof o.onChange === 'function') o.onChange(item, result);
      return result;
    };
    const results = [];
    if (o.sequential) {
      for (const item of runnable) {
        if (!ownedItem(item) || (typeof o.shouldStop === 'function' && o.shouldStop())) break;
        const r = await one(item);
        results.push(r);
        if (detached) break;
        if (!(r && r.ok) && stopOnFailure) break;
      }
    } else results.push(...await Promise.all(runnable.map(one)));
    if (detached || aiRuntime.queue !== list || runnable.some((it) => !list.includes(it))) return null;
    const ok = results.filter((r) => r && r.ok).length;
    aiRuntime.status = '队列执行完成 · ' + ok + '/' + runnable.length + ' 成功';
    aiRefreshInPlace();
    return { results, remaining: list.filter((it) => it.status === 'queued').length };
  }
  // ── Generation panel ──
  function generationPanelForZone(zone) {
    const sel = '.generation-panel[data-generation-zone="' + Number(zone) + '"]';
    return document.querySelector('#dcBody ' + sel) || document.querySelector('#generationZone ' + sel);
  }
  function aiShortcutTitle(key) {
    const v = typeof normalizeShortcutValue === 'function' ? normalizeShortcutValue(aiSettings()[key]) : '';
    return v ? '快捷键：' + v : '还没设快捷键（设置卡「快捷键」里填）';
  }
  function renderGenerationPanel(body, zone) {
    if (!body) return;
    const z = Math.max(0, Math.min(3, Math.trunc(aiNum(zone, 0))));
    body.textContent = '';
    const panel = el('div', 'generation-panel', body);
    panel.setAttribute('data-generation-zone', String(z));
    if (z === 0) {
      el('p', 'ai-help', panel, '填写你想要的画面，然后点击生成。当前任务会自动保存 Photoshop 文档和选区，传回时会回到原位。');
      const row = el('div', 'ai-row', panel);
      const cap = el('button', 'ai-btn', row, '加载当前选区');
      cap.type = 'button';
      cap.setAttribute('data-ai-action', 'capture');
      generationRunButton(row);
      const status = el('div', 'ai-status', panel, aiStr(aiRuntime.status));
      status.setAttribute('data-ai-status', '');
      const pct = el('span', 'ai-pct', panel, Math.round(aiNum(aiRuntime.progress, 0)) + '%');
      pct.setAttribute('data-ai-progress-text', '');
      const bar = el('div', 'ai-bar', panel);
      const fill = el('i', '', bar);
      fill.setAttribute('data-ai-progress', '');
      fill.style.width = Math.round(aiNum(aiRuntime.progress, 0)) + '%';
      const plan = aiPlan({});
      const src = el('div', 'ai-plan', panel, '输入图：' + aiStr(plan && plan.source));
      src.setAttribute('data-ai-source', '');
      const tgt = el('div', 'ai-plan', panel, '目标尺寸：' + aiStr(plan && plan.target));
      tgt.setAttribute('data-ai-target', '');
      el('p', 'ai-note', panel, '模型、分辨率、张数在生成卡正面调；提示词在预设卡右滑的提示词框里写。每次点「开始生成」都会新建一个任务，锁定当时的文档和选区，生成期间可以切换文档。');
      const thumbs = el('div', 'ai-thumbs', panel);
      thumbs.setAttribute('data-ai-thumbs', '');
      thumbs.innerHTML = aiThumbsHtml(aiRuntime.outputs);
    } else if (z === 3) {
      el('h4', '', panel, '使用说明');
      el('p', '', panel, '每次点击“开始生成”都会新建一个任务，并在开始时锁定文档、选区和输入图。生成期间可以切换 Photoshop 文档；任务完成后仍回到原来位置。');
      el('h5', '', panel, '状态说明');
      for (const line of ['① 参考图片来自当前选区。', '② 任务之间互不覆盖。', '③ 原文档关闭时会明确提示，不会误贴到当前文档。']) el('div', '', panel, line);
    } else if (z === 1) {
      el('p', 'ai-help', panel, '从 Photoshop 的当前文档和选区加载参考图。快照会和本次任务绑定，切换文档不会改写已开始的任务。');
      const map = el('button', 'ai-btn', panel, '图片节点');
      map.type = 'button';
      map.setAttribute('data-reference-map', '');
      map.hidden = !aiWorkflowPresetSelected();
      const preview = el('div', 'ai-ref-preview', panel);
      preview.setAttribute('data-generation-ref', '');
      referenceFillPreview(preview);
      referenceControlsMarkup(panel);
      const plan = aiPlan({});
      const src = el('div', 'ai-plan', panel, '当前来源：');
      el('span', '', src, aiStr(plan && plan.source)).setAttribute('data-ai-source', '');
      const mode = el('div', 'ai-plan', panel, '模式：');
      el('span', '', mode, aiStr(plan && plan.mode)).setAttribute('data-ai-mode', '');
      mode.title = ANTI_MODE_TIP;
    } else {
      el('p', 'ai-help', panel, '只会显示已完成的图片。传回按钮会使用该任务自己的文档、选区和快照。');
      const place = el('button', 'ai-btn primary', el('div', 'ai-row', panel), '传回到 Photoshop');
      place.type = 'button';
      place.setAttribute('data-ai-action', 'place');
      const area = el('div', 'ai-output-area', panel);
      area.setAttribute('data-ai-output-area', '');
      const line = el('div', 'ai-row ai-result-line', panel);
      el('span', 'ai-status', line).setAttribute('data-ai-status', '');
      el('span', 'ai-count', line).setAttribute('data-ai-count', '');
    }
    bindGenerationDetail(panel);
    bindAiDetail(panel);
    if (z === 1) { bindReferenceControls(panel); referenceFillControls(panel.querySelector('[data-reference-controls]')); }
    // The panel is drawn empty of the selected task's results; the refresh fills them in.
    aiRefreshInPlace();
    const arch = window.K4CardArchitecture;
    if (arch && typeof arch.helpify === 'function') { try { arch.helpify(panel); } catch (_) {} }
  }
  function bindGenerationDetail(root) {
    if (!root || root.__k4GenerationBound) return;
    root.__k4GenerationBound = true;
    root.addEventListener('click', (e) => {
      const run = e.target && e.target.closest ? e.target.closest('[data-generation-run]') : null;
      if (!run || !root.contains(run)) return;
      e.preventDefault();
      e.stopPropagation();
      generationRunNow(root);
    });
  }
  // ── The card's own task actions ──
  function aiCardStatus(text, level) {
    aiRuntime.status = text;
    if (level) aiAddLog(text, level);
    aiRefreshInPlace();
  }
  // The results and failures of the task in view, else of the card.
  function aiShownResults() {
    const task = aiSelectedTask();
    const list = (v) => (Array.isArray(v) ? v : []);
    return task ? { task, outputs: list(task.outputs), failures: list(task.errors) } : { task: null, outputs: list(aiRuntime.outputs), failures: list(aiRuntime.errors) };
  }
  function aiCompute() {
    const plan = aiPlan(null);
    aiRuntime.lastPlan = plan;
    aiAddLog('抗截断计算：' + plan.source + ' → ' + plan.target + ' · ' + plan.mode, 'info');
    aiCardStatus('抗截断计算完成');
    return plan;
  }
  function aiRestore() {
    const { task, outputs } = aiShownResults();
    if (!outputs.length) { aiCardStatus('没有可恢复的结果', 'warn'); return null; }
    aiAddLog('按保存的文档、选区和抗截断元数据恢复结果', 'info');
    return aiTransfer(task);
  }
  function aiRetry() {
    const { outputs, failures } = aiShownResults();
    if (failures.length) {
      aiRuntime.batch = aiClampBatch(failures.length);
      aiCardStatus('重试失败项');
      return aiGenerate();
    }
    if (!outputs.length) return null;
    aiCardStatus('重新生成当前批次');
    return aiGenerate();
  }
  function aiClear() {
    aiRuntime.outputs = [];
    aiRuntime.errors = [];
    aiAddLog('已清空本次生成结果', 'info');
    aiCardStatus('结果已清空');
  }
  // A full http(s) endpoint stands alone; a relative or empty one needs a base that parses.
  function aiTestUrl() {
    const endpoint = aiStr(aiRuntime.endpoint).trim();
    const base = aiStr(aiRuntime.baseUrl).trim();
    const parsed = (text) => { try { return new URL(text); } catch (_) { return null; } };
    let valid;
    if (/^[a-z][a-z0-9+.-]*:/i.test(endpoint)) {
      const u = parsed(endpoint);
      valid = !!u && (u.protocol === 'http:' || u.protocol === 'https:');
    } else {
      valid = !!base && !!parsed(base);
    }
    if (valid) { aiAddLog('URL 格式验证通过', 'success'); aiCardStatus('URL 格式有效'); }
    else { aiAddLog('URL 格式无效：' + (endpoint || base || '没有填地址'), 'error'); aiCardStatus('URL 格式无效'); }
    return valid;
  }
  // A help box of three lines: what the control does, what it needs first, its parameters.
  function aiHelp(what, requires, params) {
    return '<div class="ai-help-box"><div><b>做什么：</b>' + escapeHtml(aiStr(what)) + '</div><div><b>前置：</b>' + escapeHtml(aiStr(requires))
      + '</div><div><b>参数：</b>' + escapeHtml(aiStr(params)) + '</div></div>';
  }
  // Rows [value, label, kind, disabled]: the kind rides as data-k4tier for the custom menu to dim,
  // never into the label; a disabled row is still listed.
  function aiSelectOptions(rows, current) {
    const cur = aiStr(current);
    return (Array.isArray(rows) ? rows : []).map((row) => {
      const [value, label, kind, disabled] = Array.isArray(row) ? row : [row, row];
      const v = aiStr(value);
      return '<option value="' + escapeHtml(v) + '"' + (kind ? ' data-k4tier="' + escapeHtml(aiStr(kind)) + '"' : '') + (disabled ? ' disabled' : '')
        + (v === cur ? ' selected' : '') + '>' + escapeHtml(aiStr(label === undefined ? value : label)) + '</option>';
    }).join('');
  }
  const AI_ACTIONS = {
    capture: () => aiCapture(null),
    compute: () => aiCompute(),
    restore: () => aiRestore(),
    retry: () => aiRetry(),
    clear: () => aiClear(),
    'test-url': () => aiTestUrl(),
    generate: () => aiGenerate(),
    full: () => aiFull(),
    place: () => aiTransfer(aiSelectedTask()),
    'clear-cache': () => aiClearTempCache(),
    'finish-early': () => aiFinishEarly(),
    cancel: () => aiCancel(),
    enqueue: () => aiEnqueue(),
    'run-queue': () => aiRunQueue(),
  };
  function bindAiDetail(root) {
    if (!root || root.__k4AiBound) return;
    root.__k4AiBound = true;
    const onField = (e) => {
      const n = e.target;
      const name = n && n.getAttribute ? n.getAttribute('data-ai-field') : '';
      if (!name) return;
      aiRuntime[name] = n.type === 'checkbox' ? !!n.checked : n.value;
      aiSaveTempCache();
      if (e.type === 'change' && ['antiMode', 'size', 'aspectRatio'].includes(name)) aiRefreshInPlace();
    };
    root.addEventListener('input', onField);
    root.addEventListener('change', onField);
    root.addEventListener('click', (e) => {
      const btn = e.target && e.target.closest ? e.target.closest('[data-ai-action]') : null;
      if (!btn || !root.contains(btn)) return;
      e.stopPropagation();
      const fn = AI_ACTIONS[aiStr(btn.getAttribute('data-ai-action'))];
      if (fn) Promise.resolve(fn()).catch((err) => aiAddLog(aiErrText(err), 'error'));
    });
  }

  // The run button of the panel and of the card's big page: 开始生成 with the user's shortcut.
  function generationRunButton(parent) {
    const run = el('button', 'ai-btn primary', parent, '开始生成');
    run.type = 'button';
    run.setAttribute('data-generation-run', '');
    const key = typeof normalizeShortcutValue === 'function' ? normalizeShortcutValue(aiSettings().generationShortcut) : '';
    if (key) run.setAttribute('aria-keyshortcuts', key);
    run.title = aiShortcutTitle('generationShortcut');
    return run;
  }

  root.K4GenerationPanelView = Object.freeze({
    configure, generationRunButton, aiTaskOf, aiFinishEarly, aiCancel, aiEnqueue, aiRunQueue, generationPanelForZone, aiShortcutTitle, renderGenerationPanel, bindGenerationDetail, aiHelp, aiSelectOptions, bindAiDetail,
  });
})(window);
