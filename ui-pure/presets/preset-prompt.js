/* PRESETUI — the prompt box: where a preset becomes the text of a run. One state, drawn in
 * the L2 prompt card and in the L3 detail card; the text is the only place parameters and
 * fill-ins live; adjustments are remembered per preset without touching the preset; the box
 * remembers which preset the text came from for task cards and records. This file adds the
 * prompt operations to the PRESETUI object of preset-ui.js. */
(function (root) {
  'use strict';

  const UI = root.PRESETUI;
  if (!UI) return;
  const TEXT = {
    title: '提示词',
    edited: ' · 已改',
    placeholder: '在这里写修图提示词，或者从左边挑一个预设',
    run: '开始计算', runTitle: '用当前参数开始计算',
    saveTitle: '另存为新预设',
    preTitle: '编辑预设前置动作',
    clearTitle: '清空并卸载预设',
    toggleRaw: '看原文（可编辑/复制）', toggleParams: '切回参数滑块',
    restore: '还原预设默认值', restoreTitle: '放弃已记住的调整，回到预设自带的值（预设文件从头到尾没被改过）',
    restored: '已还原预设默认值',
    memoryApplied: '已恢复上次的参数调整（预设本身没动过）',
    preNeedPreset: '先选一个预设，再设置它的前置动作',
    preMissing: '前置动作模块没加载，请重启软件',
    toolBlocksReuse: '当前选中了工具预设，请先选择一个生图预设再复用提示词',
    saveEmpty: '提示词是空的，没东西可存',
    saveDialog: '保存为预设', saveName: '名字', saveNamePh: '给它起个名', saveWhere: '放到哪个部位', unsorted: '未分类',
    saveNeedName: '得先起个名字',
    fillPh: (n) => '在此输入' + n,
  };
  // The batch copy of the store drops these; a saved copy of a catalogue preset must too, or
  // the next catalogue upgrade takes the user's copy for an older catalogue record.
  const CATALOGUE_FIELDS = ['builtinCatalogId', 'builtinCatalogVersion', 'supersededBy', 'legacyId', 'sourceHash', 'sourceRelativePath', 'importedAt', 'order', 'k3OriginalTitle', 'qwenFactory', 'qwenFactoryContent'];

  const prompt = { text: '', presetId: null, presetTitle: '', originTitle: '', originEdited: false, toolId: null, workflowParameters: {}, workflowPresetId: null };
  let rawForced = false;
  let host = {};
  let syncQueued = false;
  let lastShownWorkflow = { zone: undefined, detail: undefined };

  const P = () => root.PRESETS;
  const G = () => root.K4PromptGrammar;
  const doc = () => root.document;
  const S = () => root.LUMIVANDER_STORAGE;
  const keyOf = (name) => { const s = S(); return s && typeof s.key === 'function' ? s.key(name) : name; };
  const memory = () => G().memory(root.localStorage, () => keyOf('k5.preset.paramMemory'));
  const memKey = () => G().memoryKeyOf(prompt.presetId, prompt.presetTitle);
  const report = (code, extra) => { if (root.ERR && typeof root.ERR.report === 'function') { try { root.ERR.report(code, extra || {}); } catch (_) { /* outlet */ } } };
  const messageOf = (e) => (e && e.message ? e.message : String(e));
  const hostCall = (name, ...args) => {
    const f = host && host[name];
    if (typeof f !== 'function') return undefined;
    try { return f(...args); } catch (e) { console.warn('[预设] ' + name + '：' + messageOf(e)); return undefined; }
  };
  const toast = (t, level) => hostCall('toast', t, level || 'info');
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const isWorkflow = (p) => !!(p && (p.workflow || p.forgeWorkflow));
  const workflowDefaults = (p) => (typeof UI.workflowDefaults === 'function' ? UI.workflowDefaults(p) : Object.assign({}, p.parameters || {}));
  const needsReview = (p) => !!(p && (p.needsReview || p.migrationState === 'forge-comfyui-review'));
  const isTool = (p) => !!(p && P() && P().isToolKind(p.kind));
  const icon = (name, size) => (root.ICON && typeof root.ICON.render === 'function' ? root.ICON.render(name, size || 16) : '');

  // ── state and its one exit ──────────────────────────────────────────────────────
  function persistentWorkflow() {
    const out = {};
    for (const [k, v] of Object.entries(prompt.workflowParameters || {})) if (v === null || ['string', 'number', 'boolean'].includes(typeof v)) out[k] = v;
    return out;
  }
  function writeState() {
    const data = JSON.stringify({
      text: prompt.text, presetId: prompt.presetId, presetTitle: prompt.presetTitle, originTitle: prompt.originTitle, originEdited: prompt.originEdited,
      toolId: prompt.toolId, workflowParameters: persistentWorkflow(), workflowPresetId: prompt.workflowPresetId,
    });
    root.localStorage.setItem(keyOf('k5.preset.prompt'), data);
  }
  function savePromptState() {
    try { writeState(); } catch (first) {
      let saved = false;
      const PD = root.K4ProductData;
      try { if (PD && typeof PD.makeRoom === 'function') { PD.makeRoom(); writeState(); saved = true; } } catch (_) { saved = false; }
      if (!saved) report('WORKFLOW_STATE_SAVE_FAILED', { message: messageOf(first) });
    }
    try { if (typeof host.onPromptChange === 'function') host.onPromptChange(prompt.text, prompt.presetTitle); } catch (e) { report('PRESET_PROMPT_SYNC_FAILED', { message: messageOf(e) }); }
    scheduleSync();
    hostCall('refreshDetailBackground');
  }
  function loadPromptState() {
    let v = null;
    try { v = JSON.parse(root.localStorage.getItem(keyOf('k5.preset.prompt')) || 'null'); } catch (_) { v = null; }
    Object.assign(prompt, { text: '', presetId: null, presetTitle: '', originTitle: '', originEdited: false, toolId: null, workflowParameters: {}, workflowPresetId: null });
    rawForced = false;
    if (v && typeof v === 'object') {
      prompt.text = typeof v.text === 'string' ? v.text : '';
      prompt.presetId = v.presetId || null;
      prompt.presetTitle = typeof v.presetTitle === 'string' ? v.presetTitle : '';
      prompt.originTitle = typeof v.originTitle === 'string' && v.originTitle ? v.originTitle : prompt.presetTitle;
      prompt.originEdited = v.originEdited === true;
      prompt.toolId = v.toolId || null;
      prompt.workflowParameters = v.workflowParameters && typeof v.workflowParameters === 'object' ? v.workflowParameters : {};
      prompt.workflowPresetId = v.workflowPresetId || null;
    }
    UI.state.selPreset = prompt.toolId || prompt.presetId || null;
  }
  // Sends the state to the host at once, so generation never runs on another account's text.
  function announce() {
    try { if (typeof host.onPromptChange === 'function') host.onPromptChange(prompt.text, prompt.presetTitle); } catch (e) { report('PRESET_PROMPT_SYNC_FAILED', { message: messageOf(e) }); }
    hostCall('onWorkflowParametersChange', Object.assign({}, prompt.workflowParameters), prompt.workflowPresetId);
  }

  function headTitleText() {
    if (prompt.presetId && prompt.presetTitle) return prompt.presetTitle;
    if (prompt.originTitle) return prompt.originTitle + TEXT.edited;
    return TEXT.title;
  }

  // ── loading and unloading ───────────────────────────────────────────────────────
  const refs = () => root.K4PresetReferences;
  const selectRefs = (p) => { const R = refs(); if (!R) return Promise.resolve([]); try { const r = R.select(p || null); if (r && typeof r.catch === 'function') r.catch(() => {}); return r; } catch (_) { return Promise.resolve([]); } };
  const tellPreActions = (p) => { const A = root.K4PresetPreActions; if (A && p) Promise.resolve().then(() => A.select(p)).catch(() => { /* reported by the module */ }); };
  const redrawList = () => { if (typeof UI.refreshListOnly === 'function') { try { UI.refreshListOnly(); } catch (_) { /* the list may not be drawn */ } } };

  function loadPreset(p, withGlow) {
    if (!p) return Promise.resolve([]);
    if (needsReview(p)) { report('PRESET_FORGE_REVIEW_REQUIRED', { presetId: p.id, title: p.title, message: '这个预设要先验证才能用：' + (p.title || '') }); return Promise.resolve([]); }
    if (isTool(p)) {
      if (prompt.toolId === p.id) { hostCall('openDetail', withGlow); return Promise.resolve([]); }
      prompt.toolId = p.id;
      if (refs()) { try { refs().clearAll(); } catch (_) { /* none */ } }
      prompt.workflowParameters = {}; prompt.workflowPresetId = null;
      UI.state.selPreset = p.id;
      hostCall('onWorkflowParametersChange', {}, null);
      savePromptState();
      tellPreActions(p);
      redrawList();
      hostCall('openDetail', withGlow);
      return Promise.resolve([]);
    }
    prompt.toolId = null;
    const loading = selectRefs(p);
    prompt.text = typeof p.content === 'string' ? p.content : '';
    prompt.presetId = p.id; prompt.presetTitle = p.title || '';
    if (isWorkflow(p)) { prompt.workflowParameters = workflowDefaults(p); prompt.workflowPresetId = p.id; } else { prompt.workflowParameters = {}; prompt.workflowPresetId = null; }
    hostCall('onWorkflowParametersChange', Object.assign({}, prompt.workflowParameters), prompt.workflowPresetId);
    prompt.originTitle = prompt.presetTitle; prompt.originEdited = false;
    rawForced = false;
    const applied = G() ? memory().apply(memKey(), prompt.text) : { text: prompt.text, changed: false };
    if (applied.changed) { prompt.text = applied.text; toast(TEXT.memoryApplied, 'info'); }
    UI.state.selPreset = p.id;
    UI.state.historyOpen = {};
    savePromptState();
    tellPreActions(p);
    redrawList();
    hostCall('openDetail', withGlow);
    fillDetailNow('detail');
    return loading;
  }
  function loadPresetById(id, withGlow) {
    const p = P() ? P().presetById(id) : null;
    return p ? loadPreset(p, withGlow) : Promise.resolve([]);
  }

  function unloadPreset() {
    if (prompt.toolId) {
      prompt.toolId = null;
      const p = prompt.presetId && P() ? P().presetById(prompt.presetId) : null;
      selectRefs(p);
      UI.state.selPreset = prompt.presetId;
      if (p && isWorkflow(p)) { prompt.workflowPresetId = p.id; if (!Object.keys(prompt.workflowParameters).length) prompt.workflowParameters = workflowDefaults(p); }
      hostCall('onWorkflowParametersChange', Object.assign({}, prompt.workflowParameters), prompt.workflowPresetId);
      savePromptState();
      redrawList();
      refreshAllPromptViews();
      return;
    }
    Object.assign(prompt, { text: '', presetId: null, presetTitle: '', originTitle: '', originEdited: false, workflowParameters: {}, workflowPresetId: null });
    rawForced = false;
    UI.state.selPreset = null;
    const R = refs();
    if (R) { try { R.select(null); R.clear(); } catch (_) { /* none */ } }
    hostCall('onWorkflowParametersChange', {}, null);
    savePromptState();
    redrawList();
    refreshAllPromptViews();
  }

  function onTyped(text) {
    const before = G().parse(prompt.text);
    prompt.text = String(text);
    const after = G().parse(prompt.text);
    const rich = after.hasParams || after.hasFields;
    if (rich && !(before.hasParams || before.hasFields)) rawForced = false;
    const p = prompt.presetId && P() ? P().presetById(prompt.presetId) : null;
    if (prompt.presetId && !isWorkflow(p)) {
      prompt.presetId = null; prompt.presetTitle = '';
      if (!prompt.toolId) UI.state.selPreset = null;
      redrawList();
    }
    if (!prompt.text) { prompt.originTitle = ''; prompt.originEdited = false; } else if (prompt.originTitle) prompt.originEdited = true;
    savePromptState();
    return rich && !rawForced;
  }

  function setPromptText(text) {
    if (prompt.toolId) { const e = new Error(TEXT.toolBlocksReuse); e.code = 'PRESET_TOOL_SELECTED'; throw e; }
    prompt.text = String(text == null ? '' : text);
    if (prompt.originTitle) prompt.originEdited = true;
    savePromptState();
    refreshAllPromptViews();
    return true;
  }

  function setParam(name, value) {
    const own = G().parse(prompt.text).params.find((x) => x.name === name);
    prompt.text = G().setParam(prompt.text, name, value);
    memory().record(memKey(), 'p', name, Number(value), own ? own.value : 0);
    savePromptState();
  }
  function setField(name, value) {
    const own = G().parse(prompt.text).fields.find((x) => x.name === name);
    prompt.text = G().setField(prompt.text, name, value);
    memory().record(memKey(), 'f', name, G().cleanField(value), own ? own.value : '');
    savePromptState();
  }

  // ── drawing ─────────────────────────────────────────────────────────────────────
  function targetBody(target) {
    if (target === 'zone') return hostCall('promptZoneBody') || doc().querySelector('#promptZone .qz-body');
    return hostCall('detailBody') || null;
  }
  function fillPromptZone() { const b = targetBody('zone'); if (b) drawBox(b, 'zone'); }
  function fillDetail(animate, dir) {
    const write = () => fillDetailNow('detail');
    if (typeof host.slideDetail === 'function') { try { host.slideDetail(write, dir, animate !== false); return; } catch (_) { /* fall through to a plain write */ } }
    write();
  }
  function fillDetailNow(target) {
    const b = targetBody(target);
    if (!b) return;
    drawBox(b, target);
  }

  function drawBox(body, target) {
    const tool = prompt.toolId && P() ? P().presetById(prompt.toolId) : null;
    if (tool && typeof UI.fillToolDetail === 'function') { UI.fillToolDetail(body, tool, target); return; }
    body.textContent = '';
    delete body.dataset.toolPresetId;
    const box = el('div', 'pp-box pp-' + target, body);
    box.dataset.workflowPreset = prompt.workflowPresetId || '';
    if (target === 'detail') { const n = hostCall('detailName'); if (n) n.textContent = tool ? tool.title : headTitleText(); }
    const scroll = el('div', target === 'zone' ? 'qz-scroll pp-scroll' : 'pp-scroll', box);
    const head = el('div', 'pp-head', scroll);
    if (target === 'zone') el('div', 'pp-title', head, tool ? tool.title : headTitleText());
    const Q = root.K4QuickParams;
    if (Q && typeof Q.html === 'function') {
      try { head.insertAdjacentHTML('beforeend', Q.html()); if (typeof Q.bind === 'function') Q.bind(head); } catch (e) { console.warn('[预设] 快捷参数没画上：' + messageOf(e)); }
    }
    const clock = el('button', 'pp-clock', head, '🕘');
    clock.type = 'button';
    const historyOn = !!(UI.state.historyOpen && UI.state.historyOpen[target] && UI.state.historyOpen[target].presetId === prompt.presetId);
    clock.title = historyOn ? HISTORY.back : HISTORY.title;
    clock.dataset.action = 'history';
    clock.addEventListener('click', () => {
      UI.state.historyOpen = UI.state.historyOpen || {};
      UI.state.historyOpen[target] = historyOn ? null : { presetId: prompt.presetId, query: '', offset: 0 };
      fillDetailNow(target);
    });
    const content = el('div', 'pp-content', scroll);
    if (historyOn) { drawHistory(content, target); return; }
    const parsed = G().parse(prompt.text);
    const rich = parsed.hasParams || parsed.hasFields;
    if (tool) el('div', 'pp-tool-note', content, tool.title);
    else if (rich && !rawForced) drawParams(content, parsed);
    else drawText(content, target);
    if (!tool && typeof UI.fillWorkflowSection === 'function') UI.fillWorkflowSection(content, target);
    content.dataset.view = !rawForced && (parsed.params.length || parsed.fields.length || content.querySelector('.pp-workflow')) ? 'params' : 'text';
    drawFoot(el('div', 'pp-foot', box), rich, target);
    lastShownWorkflow[target] = prompt.workflowPresetId;
  }
  function drawText(content, target) {
    const ta = el('textarea', 'pp-text', content);
    ta.placeholder = TEXT.placeholder;
    ta.value = prompt.text;
    ta.addEventListener('input', () => {
      const toParams = onTyped(ta.value);
      if (toParams) { fillDetailNow(target); const t = targetBody(target) && targetBody(target).querySelector('.pp-field textarea, .pp-slider input'); if (t) t.focus(); }
      else updateTitles();
    });
  }
  function drawParams(content, parsed) {
    const unified = G().unifyFields(prompt.text);
    if (unified !== prompt.text) { prompt.text = unified; savePromptState(); parsed = G().parse(prompt.text); }
    for (const f of parsed.fields) {
      const row = el('label', 'pp-field', content);
      el('span', 'pp-field-name', row, f.name);
      const ta = el('textarea', '', row);
      ta.rows = 1; ta.placeholder = TEXT.fillPh(f.name); ta.value = f.value;
      ta.dataset.field = f.name;
      const grow = () => { ta.style.height = 'auto'; ta.style.height = Math.min(240, ta.scrollHeight) + 'px'; };
      ta.addEventListener('input', () => { const clean = G().cleanField(ta.value); if (clean !== ta.value) ta.value = clean; setField(f.name, clean); grow(); });
      if (typeof UI.attachFieldHistory === 'function') UI.attachFieldHistory(row, 'fill:' + f.name, (v) => { ta.value = v; setField(f.name, v); });
    }
    const grid = el('div', 'pp-sliders' + (parsed.params.length > 6 ? ' compact' : ''), content);
    for (const p of parsed.params) {
      const row = el('label', 'pp-slider', grid);
      if (p.desc) row.title = p.desc;
      el('span', 'pp-slider-name', row, p.label);
      const out = el('span', 'pp-slider-value', row, Number(p.value).toFixed(2));
      const input = el('input', '', row);
      input.type = 'range'; input.min = '0'; input.max = '1'; input.step = '0.01'; input.value = String(p.value);
      input.dataset.param = p.name;
      input.addEventListener('input', () => { out.textContent = Number(input.value).toFixed(2); setParam(p.name, Number(input.value)); });
    }
    if (memory().get(memKey())) {
      const b = el('button', 'pp-restore', content, TEXT.restore);
      b.type = 'button'; b.title = TEXT.restoreTitle;
      b.addEventListener('click', () => {
        prompt.text = memory().restore(memKey(), prompt.text);
        savePromptState();
        refreshAllPromptViews();
        toast(TEXT.restored, 'ok');
      });
    }
  }
  function drawFoot(foot, rich, target) {
    const btn = (cls, title, html, text) => { const b = el('button', 'pp-btn ' + cls, foot); b.type = 'button'; if (title) b.title = title; if (html) b.innerHTML = html; if (text) el('span', '', b, text); return b; };
    if (rich) {
      const t = btn('pp-toggle', rawForced ? TEXT.toggleParams : TEXT.toggleRaw, icon('code', 14));
      t.dataset.action = 'toggle';
      t.addEventListener('click', () => { rawForced = !rawForced; refreshAllPromptViews(); });
    }
    const run = btn('pp-run', TEXT.runTitle, icon('play', 14), TEXT.run);
    run.dataset.action = 'run';
    run.addEventListener('click', () => {
      run.classList.add('firing');
      setTimeout(() => run.classList.remove('firing'), 280);
      hostCall('onRun', prompt.text);
    });
    const save = btn('pp-save', TEXT.saveTitle, icon('save', 14) || '＋');
    save.dataset.action = 'save';
    save.addEventListener('click', () => { Promise.resolve(saveCurrentAsPreset()).catch((e) => toast(messageOf(e), 'err')); });
    const pre = btn('pp-pre', TEXT.preTitle, icon('wrench', 14) || '⚙');
    pre.dataset.action = 'preactions';
    pre.addEventListener('click', () => {
      const A = root.K4PresetPreActions;
      if (!A) { toast(TEXT.preMissing, 'warn'); return; }
      const id = prompt.workflowPresetId || prompt.toolId || prompt.presetId;
      const p = id && P() ? P().presetById(id) : null;
      if (!p) { toast(TEXT.preNeedPreset, 'warn'); return; }
      A.openEditor(p);
    });
    const clear = btn('pp-clear', TEXT.clearTitle, '', '×');
    clear.dataset.action = 'clear';
    clear.addEventListener('click', () => unloadPreset());
    foot.dataset.size = target === 'zone' ? '28' : '32';
  }
  function updateTitles() {
    const t = headTitleText();
    const z = targetBody('zone');
    const title = z && z.querySelector('.pp-title');
    if (title) title.textContent = t;
    const n = hostCall('detailName');
    const d = targetBody('detail');
    if (n && d && d.querySelector('.pp-box')) n.textContent = t;
  }

  // At most once per frame; a view holding the focus only gets its title.
  function scheduleSync() {
    if (syncQueued) return;
    syncQueued = true;
    const raf = root.requestAnimationFrame || ((f) => setTimeout(f, 16));
    raf(() => { syncQueued = false; syncPromptViews(); });
  }
  function syncPromptViews() {
    for (const target of ['zone', 'detail']) {
      const b = targetBody(target);
      if (!b || !b.querySelector('.pp-box, .tp-panel')) continue;
      const hist = UI.state.historyOpen && UI.state.historyOpen[target];
      if (hist && hist.presetId === prompt.presetId) continue;
      const focused = b.contains(doc().activeElement);
      if (focused) { if (!prompt.toolId) updateTitles(); continue; }
      if (prompt.toolId || lastShownWorkflow[target] !== prompt.workflowPresetId) { fillDetailNow(target); continue; }
      const ta = b.querySelector('textarea.pp-text');
      if (ta) { if (ta.value !== prompt.text) { const top = ta.scrollTop; ta.value = prompt.text; ta.scrollTop = top; } updateTitles(); if (G().parse(prompt.text).hasParams || G().parse(prompt.text).hasFields) { if (!rawForced) fillDetailNow(target); } continue; }
      fillDetailNow(target);
    }
  }
  function refreshAllPromptViews() { fillDetailNow('zone'); fillDetailNow('detail'); }


  // ── history clock ───────────────────────────────────────────────────────────────
  const HISTORY = {
    title: '最近用过的提示词', back: '回到提示词', search: '搜索用过的提示词', more: '再看 20 条', custom: '自定义提示词',
    noHit: (q) => '没有找到包含「' + q + '」的提示词', none1: '还没有用过的提示词。', none2: '生成过一次，这里就会记下来。',
    rowTip: '点一下填回提示词框', applied: '已填好这条提示词',
  };
  const PAGE = 20;
  function agoText(ms) {
    const F = root.K4Format || root.UIFMT;
    if (F && typeof F.ago === 'function') { try { return F.ago(ms); } catch (_) { /* own wording below */ } }
    const s = Math.max(0, (Date.now() - Number(ms)) / 1000);
    if (s < 60) return '刚刚';
    if (s < 3600) return Math.floor(s / 60) + ' 分钟前';
    if (s < 86400) return Math.floor(s / 3600) + ' 小时前';
    if (s < 30 * 86400) return Math.floor(s / 86400) + ' 天前';
    const d = new Date(Number(ms));
    return (d.getMonth() + 1) + ' 月 ' + d.getDate() + ' 日';
  }
  function drawHistory(content, target) {
    const h = UI.state.historyOpen[target];
    el('div', 'pp-hist-title', content, HISTORY.title);
    const input = el('input', 'pp-hist-search', content);
    input.type = 'text'; input.placeholder = HISTORY.search; input.value = h.query || '';
    let timer = 0, composingNow = false;
    input.addEventListener('compositionstart', () => { composingNow = true; });
    input.addEventListener('compositionend', () => { composingNow = false; input.dispatchEvent(new root.Event('input')); });
    const list = el('div', 'pp-hist-rows', content);
    const load = (append) => {
      const PD = root.K4ProductData;
      const at = h;
      Promise.resolve().then(() => {
        if (!PD || typeof PD.recentPrompts !== 'function') { const e = new Error('提示词记录没加载'); e.code = 'HISTORY_OPERATION_FAILED'; throw e; }
        return PD.recentPrompts({ limit: PAGE + 1, query: h.query || '', offset: h.offset || 0 });
      }).then((rows) => {
        if (UI.state.historyOpen[target] !== at) return;
        const all = Array.isArray(rows) ? rows : [];
        const more = all.length > PAGE;
        if (!append) list.textContent = '';
        for (const r of all.slice(0, PAGE)) {
          const row = el('button', 'pp-hist-row', list);
          row.type = 'button'; row.title = HISTORY.rowTip;
          el('div', 'pp-hist-text', row, String(r.prompt || ''));
          el('div', 'pp-hist-meta', row, (r.presetTitle || HISTORY.custom) + ' · ' + agoText(r.lastUsedAt || r.usedAt || r.at) + (Number(r.count) > 1 ? ' · 用过 ' + r.count + ' 次' : ''));
          row.addEventListener('click', () => applyHistory(r, target));
        }
        list.querySelectorAll('.pp-hist-more').forEach((n) => n.remove());
        if (more) { const b = el('button', 'pp-hist-more', list, HISTORY.more); b.type = 'button'; b.addEventListener('click', () => { h.offset = (h.offset || 0) + PAGE; load(true); }); }
        if (!list.children.length) {
          if (h.query) el('div', 'pp-hist-empty', list, HISTORY.noHit(h.query));
          else { el('div', 'pp-hist-empty', list, HISTORY.none1); el('div', 'pp-hist-empty', list, HISTORY.none2); }
        }
      }).catch((e) => report('HISTORY_OPERATION_FAILED', { message: messageOf(e) }));
    };
    input.addEventListener('input', (e) => {
      if (composingNow || e.isComposing) return;
      clearTimeout(timer);
      timer = setTimeout(() => { h.query = input.value; h.offset = 0; load(false); }, 180);
    });
    load(false);
  }
  function applyHistory(row, target) {
    UI.state.historyOpen[target] = null;
    const HP = root.K4HistoryPrompts;
    Promise.resolve().then(() => {
      if (prompt.toolId) throw new Error(TEXT.toolBlocksReuse);
      if (!HP || typeof HP.apply !== 'function') return setPromptText(row.prompt);
      return HP.apply(row, { quiet: true });
    }).then(() => { fillDetailNow(target); toast(HISTORY.applied, 'ok'); }, (e) => {
      if (e && e.code === 'HISTORY_CONTEXT_CHANGED') return;
      UI.state.historyOpen[target] = { presetId: prompt.presetId, query: '', offset: 0 };
      fillDetailNow(target);
      toast(messageOf(e), 'warn');
    });
  }

  // ── save as preset ──────────────────────────────────────────────────────────────
  function saveCurrentAsPreset() {
    const text = prompt.text;
    if (!String(text).trim()) { toast(TEXT.saveEmpty, 'warn'); return Promise.resolve(null); }
    const R = refs();
    const guard = R ? R.context() : null;
    const store = P();
    const regions = store.assets().filter((a) => !(root.K4ToolSilhouettes && a.id === root.K4ToolSilhouettes.hub.id));
    const st = UI.state;
    const def = st.toolGroupOpen ? '__unsorted' : st.selAsset || (regions[0] && regions[0].id) || '__unsorted';
    const options = regions.map((a) => [a.id, a.name]).concat([['__unsorted', TEXT.unsorted]]);
    return promptDialog({
      title: TEXT.saveDialog,
      fields: [
        { key: 'name', label: TEXT.saveName, value: prompt.presetTitle || '', placeholder: TEXT.saveNamePh },
        { key: 'category', label: TEXT.saveWhere, type: 'select', options, value: def },
      ],
      onOk: async (v) => {
        const name = String(v.name || '').trim();
        if (!name) { toast(TEXT.saveNeedName, 'warn'); return false; }
        if (guard) guard.check(false);
        const wf = prompt.workflowPresetId ? store.presetById(prompt.workflowPresetId) : null;
        const rec = wf ? Object.assign({}, wf) : {};
        delete rec.id; delete rec._isFactory;
        if (wf) { for (const k of CATALOGUE_FIELDS) delete rec[k]; rec.source = 'local'; }
        Object.assign(rec, { title: name, content: text, category: v.category, _isFactory: false });
        const Q = root.K4QwenMode;
        try { if (Q && (typeof Q.enabled === 'function' ? Q.enabled() : Q.enabled)) rec.presetSet = 'qwen'; } catch (_) { /* mode unknown */ }
        if (R) rec.refImages = await R.capture();
        if (guard) guard.check(false);
        if (wf) rec.parameters = Object.assign(persistentWorkflow(), { positivePrompt: text });
        const saved = await store.savePreset(rec);
        if (guard) guard.check(false);
        selectRefs(saved);
        if (v.category !== '__unsorted') {
          if (st.toolGroupOpen) st.toolGroupOpen = false;
          if (typeof UI.selectAsset === 'function') UI.selectAsset(v.category);
        }
        prompt.presetId = saved.id; prompt.presetTitle = saved.title; prompt.originTitle = saved.title; prompt.originEdited = false;
        if (wf) prompt.workflowPresetId = saved.id;
        UI.state.selPreset = saved.id;
        savePromptState();
        redrawList();
        toast('已保存：' + name, 'ok');
        return saved;
      },
    });
  }

  // The small dialog of the preset interface (its own overlay, not the error stack):
  // labelled fields; OK keeps the dialog when its handler says false, and a handler's
  // failure is reported and keeps it too, so what the user typed is not lost.
  function promptDialog(request) {
    const r = request || {};
    return new Promise((resolve) => {
      const mask = el('div', 'pp-dialog-mask', doc().body);
      const box = el('div', 'pp-dialog', mask);
      box.setAttribute('role', 'dialog');
      box.setAttribute('aria-modal', 'true');
      el('div', 'pp-dialog-title', box, r.title);
      if (r.hint) el('div', 'pp-dialog-hint', box, r.hint);
      const inputs = {};
      for (const f of r.fields || []) {
        const row = el('label', 'pp-dialog-row', box);
        el('span', '', row, f.label);
        let input;
        if (f.type === 'select') {
          input = el('select', '', row);
          for (const [v, t] of f.options || []) { const o = el('option', '', input, t); o.value = v; }
        } else { input = el('input', '', row); input.type = 'text'; if (f.placeholder) input.placeholder = f.placeholder; }
        input.value = f.value == null ? '' : f.value;
        input.name = f.key;
        inputs[f.key] = input;
      }
      const status = el('div', 'pp-dialog-status', box);
      const foot = el('div', 'pp-dialog-foot', box);
      const cancel = el('button', '', foot, '取消'); cancel.type = 'button';
      const ok = el('button', 'primary', foot, '确定'); ok.type = 'button';
      let open = true;
      const onKey = (e) => {
        if (e.key !== 'Escape' || !open) return;
        // An open drop-down list takes Escape first.
        if (e.defaultPrevented || box.querySelector('[aria-expanded="true"]')) return;
        e.preventDefault();
        dismiss();
      };
      const close = (v) => { if (!open) return; open = false; doc().removeEventListener('keydown', onKey, true); mask.remove(); resolve(v); };
      function dismiss() {
        close(null);
        if (typeof r.onCancel === 'function') { try { r.onCancel(); } catch (e) { console.warn('[预设] 取消处理出错：' + messageOf(e)); } }
      }
      doc().addEventListener('keydown', onKey, true);
      cancel.addEventListener('click', dismiss);
      mask.addEventListener('click', (e) => { if (e.target === mask) dismiss(); });
      ok.addEventListener('click', async () => {
        if (ok.disabled) return;
        ok.disabled = true;
        const values = Object.fromEntries(Object.entries(inputs).map(([k, i]) => [k, i.value]));
        try {
          const v = typeof r.onOk === 'function' ? await r.onOk(values) : values;
          if (v === false) { ok.disabled = false; return; }
          close(v);
        } catch (e) {
          const code = (e && typeof e.code === 'string' && e.code) || 'PRESET_SAVE_FAILED';
          report(code, { message: messageOf(e) });
          toast(messageOf(e), 'err');
          status.textContent = messageOf(e);
          ok.disabled = false;
        }
      });
      const first = Object.values(inputs)[0];
      if (first) setTimeout(() => { if (!open) return; first.focus(); if (typeof first.select === 'function') first.select(); }, 30);
    });
  }

  // ── reading ─────────────────────────────────────────────────────────────────────
  function getToolPreset() {
    if (!prompt.toolId) return null;
    const p = P() ? P().presetById(prompt.toolId) : null;
    if (!p || !isTool(p)) { prompt.toolId = null; UI.state.selPreset = prompt.presetId; savePromptState(); return null; }
    return p;
  }
  function getToolParams() {
    const p = getToolPreset();
    if (!p) return null;
    const store = P();
    const defaults = { matting: store.mattingDefaults, segment: store.segmentDefaults, sam2: store.sam2Defaults, glow: store.glowDefaults }[p.kind];
    const base = typeof defaults === 'function' ? defaults() : (defaults || {});
    return JSON.parse(JSON.stringify(Object.assign({}, base, store.presetParams(p))));
  }

  // ── lifecycle ───────────────────────────────────────────────────────────────────
  const baseInit = UI.init;
  const baseRebind = UI.rebindStorage;
  // At start-up a box with nothing of its own shows the prompt the generation side restored
  // from its short-lived cache: announcing the empty box would wipe the prompt the user last
  // wrote, and a run would then find none. Only at start-up: after an account switch the host
  // may still hold the previous account's text.
  function adoptRestoredPrompt() {
    if (prompt.text || prompt.presetId || prompt.toolId || prompt.workflowPresetId) return;
    const restored = hostCall('restoredPrompt');
    if (typeof restored !== 'string' || !restored) return;
    prompt.text = restored;
    try { writeState(); } catch (_) { /* the next edit saves it */ }
  }
  function init(h) {
    if (h) { host = Object.assign({}, h); UI.configure(Object.assign({}, h)); }
    loadPromptState();
    adoptRestoredPrompt();
    announce();
    const started = baseInit();
    return Promise.resolve(started).then((summary) => {
      if (!summary && !P()) return null;
      if (!prompt.toolId && prompt.presetId) selectRefs(P().presetById(prompt.presetId));
      fillPromptZone();
      if (P()) console.info('[预设] 就绪：' + P().assets().length + ' 个素材 / ' + P().presets().length + ' 条预设');
      return summary;
    }, (e) => {
      if (e && e.code === 'BACKUP_ACCOUNT_CHANGED') { console.info('[预设] 启动时换了账号，等重新绑定'); return null; }
      report('PRESET_BOOT_FAILED', { message: messageOf(e) });
      toast('预设系统启动失败：' + messageOf(e), 'err');
      return null;
    });
  }
  function rebindStorage() {
    loadPromptState();
    announce();
    hostCall('refreshDetailBackground');
    return Promise.resolve(baseRebind()).then(() => {
      if (!prompt.toolId && prompt.presetId && P()) selectRefs(P().presetById(prompt.presetId));
      fillPromptZone();
      hostCall('refreshDetailBackground');
    });
  }
  const baseConfigure = UI.configure;

  Object.assign(UI, {
    prompt, savePromptState, init, rebindStorage, loadPreset, loadPresetById, unloadPreset, setPromptText, saveCurrentAsPreset, promptDialog,
    fillPromptZone, fillDetail, fillDetailNow, refreshAllPromptViews, headTitleText,
    configure(h) { host = Object.assign({}, h || {}); return baseConfigure(h); },
    getText: () => prompt.text, getPromptText: () => prompt.text, getPresetTitle: () => prompt.presetTitle,
    getPresetOrigin: () => ({ title: prompt.originTitle, edited: prompt.originEdited }),
    getToolPreset, getToolParams, getWorkflowParameters: () => Object.assign({}, prompt.workflowParameters),
    PROMPT_TEXT: TEXT,
  });
})(typeof window !== 'undefined' ? window : null);
