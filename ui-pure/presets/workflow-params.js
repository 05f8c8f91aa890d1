/* PRESETUI — the "工作流参数" section of the prompt box for a workflow preset, the saved-input
 * controls of free-text fields, and the mapping of workflow image nodes to the Photoshop
 * image and the reference images. Values belong to the loaded workflow preset only, so one
 * preset's values never leak into the next request. This file adds to PRESETUI. */
(function (root) {
  'use strict';

  const UI = root.PRESETUI;
  if (!UI) return;
  const TEXT = {
    section: '工作流参数', more: '更多参数', locked: ' · 平台固定', missing: '（当前服务中不存在）',
    lockedTip: '平台使用该预设已审核的模型与采样配置；本地和自有服务可修改。',
    saveInput: '保存当前输入', pick: '选择已存输入', broom: '清空这个字段的已存内容', listHead: '选择已存内容', saved: '已保存当前输入',
    needPreset: '请先选择工作流预设', noNodes: '工作流没有可配置的图片节点，请先导入 API 格式工作流',
    mapTitle: '工作流图片节点', keep: '保留工作流原值', input: 'Photoshop 主图', ref: (i, n) => '参考图 ' + (i + 1) + ' · ' + n,
    twice: '同一张参考图只能指定一个图片节点', each: '请为每张参考图指定图片节点', needInput: '请指定 Photoshop 主图节点', mapSaved: '图片节点已保存',
  };
  const MAIN_KEYS = ['redrawAmount', 'denoise', 'resolution', 'imageCount', 'batch', 'count'];
  const COUNT_KEYS = ['imageCount', 'batch', 'count'];
  const COUNT_MAX = 18;

  const P = () => root.PRESETS;
  const doc = () => root.document;
  const prompt = () => UI.prompt;
  const host = () => (typeof UI.host === 'function' ? UI.host() || {} : {});
  const report = (code, extra) => { if (root.ERR && typeof root.ERR.report === 'function') { try { root.ERR.report(code, extra || {}); } catch (_) { /* outlet */ } } };
  const toast = (t, l) => { const f = host().toast; if (typeof f === 'function') { try { f(t, l || 'info'); } catch (_) { /* toast */ } } };
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const fail = (message) => { const e = new Error(message); e.code = 'WORKFLOW_REFERENCE_MAPPING_REQUIRED'; return e; };

  // The workflow runtime normalises configurations when it is there; otherwise the preset's
  // own fields are the configuration.
  function configOf(p) {
    if (!p) return null;
    const W = root.K4Workflows;
    if (W && typeof W.normalizeConfig === 'function') { try { return W.normalizeConfig(p.workflow || p.forgeWorkflow, p); } catch (_) { /* fall back below */ } }
    let graph = p.workflow || p.forgeWorkflow;
    if (typeof graph === 'string') { try { graph = JSON.parse(graph); } catch (_) { graph = null; } }
    const promptGraph = graph && typeof graph === 'object' ? (graph.prompt && typeof graph.prompt === 'object' ? graph.prompt : graph) : {};
    return {
      prompt: promptGraph, parameterBindings: Array.isArray(p.parameterBindings) ? p.parameterBindings : [],
      inputNodeIds: Array.isArray(p.inputNodeIds) ? p.inputNodeIds : [], referenceNodeIds: Array.isArray(p.referenceNodeIds) ? p.referenceNodeIds : [],
      inputMode: p.inputMode || '',
    };
  }
  const usable = (b) => b && b.key && b.nodeId !== undefined && b.nodeId !== null && b.nodeId !== '' && b.input;
  const bindingsOf = (p) => { const c = configOf(p); return c ? c.parameterBindings.filter(usable) : []; };
  const isTransient = (b) => { const W = root.K4Workflows; try { return !!(W && typeof W.isTransientBinding === 'function' && W.isTransientBinding(b)); } catch (_) { return false; } };

  function workflowDefaults(p) {
    const c = configOf(p);
    const out = {};
    if (!c) return out;
    for (const b of c.parameterBindings.filter(usable)) {
      if (b.default !== undefined) { out[b.key] = b.default; continue; }
      const node = c.prompt && c.prompt[b.nodeId];
      const v = node && node.inputs ? node.inputs[b.input] : undefined;
      if (v !== undefined && !Array.isArray(v)) out[b.key] = v;
    }
    return Object.assign(out, p.parameters && typeof p.parameters === 'object' ? p.parameters : {});
  }
  function workflowPresetNow() {
    const pr = prompt();
    if (pr.toolId || !pr.presetId || !P()) return null;
    const p = P().presetById(pr.workflowPresetId || pr.presetId);
    return p && (p.workflow || p.forgeWorkflow) ? p : null;
  }
  function notify() {
    const f = host().onWorkflowParametersChange;
    const p = workflowPresetNow();
    if (typeof f === 'function') { try { f(JSON.parse(JSON.stringify(prompt().workflowParameters || {})), p ? p.id : ''); } catch (e) { console.warn('[预设] 工作流参数同步失败'); } }
  }
  function saveState() { if (typeof UI.savePromptState === 'function') UI.savePromptState(); }

  function store(key, value) {
    prompt().workflowParameters = Object.assign({}, prompt().workflowParameters, { [key]: value });
    saveState();
    notify();
  }

  // ── drawing ─────────────────────────────────────────────────────────────────────
  function fillWorkflowSection(content) {
    const p = workflowPresetNow();
    if (!p) return;
    const list = bindingsOf(p).filter((b) => b.key !== 'positivePrompt');
    if (!list.length) return;
    const source = typeof host().getWorkflowSource === 'function' ? host().getWorkflowSource() : '';
    const platform = source === 'platform' && !['rh', 'runninghub'].includes(String(p.provider || '').toLowerCase());
    const main = list.filter((b) => MAIN_KEYS.includes(b.key));
    const rest = list.filter((b) => !MAIN_KEYS.includes(b.key));
    const sec = el('div', 'pp-workflow', content);
    el('div', 'pp-workflow-title', sec, TEXT.section);
    for (const b of main) drawRow(sec, b, platform, p);
    if (rest.length) {
      const more = el('details', 'pp-workflow-more', sec);
      el('summary', '', more, TEXT.more);
      for (const b of rest) drawRow(more, b, platform, p);
    }
  }
  function currentValue(b) {
    const v = (prompt().workflowParameters || {})[b.key];
    return v === undefined || v === null ? b.default : v;
  }
  function drawRow(parent, b, platform, p) {
    const row = el('label', 'pp-wf-row', parent);
    row.dataset.key = b.key;
    const name = el('span', 'pp-wf-label', row, b.label || b.key);
    const v = currentValue(b);
    const options = Array.isArray(b.options) ? b.options.map((o) => (Array.isArray(o) ? [o[0], o[1]] : [o, String(o)])) : [];
    const locked = platform && (b.type || 'string') === 'string' && !isTransient(b) && !b.selectable;
    if (options.length || locked) {
      const sel = el('select', '', row);
      sel.dataset.key = b.key;
      let choices = locked ? [[b.default, String(b.default)]] : options;
      if (locked && options.length) choices = options;
      if (v !== undefined && !choices.some(([x]) => String(x) === String(v))) choices = [[v, String(v) + TEXT.missing]].concat(choices);
      for (const [x, label] of choices) {
        const o = el('option', '', sel, label);
        o.value = String(x);
        if (locked && String(x) !== String(b.default)) o.disabled = true;
      }
      sel.value = String(v === undefined ? '' : v);
      if (locked) { name.textContent += TEXT.locked; row.title = TEXT.lockedTip; }
      sel.addEventListener('change', () => store(b.key, b.type === 'number' ? Number(sel.value) : sel.value));
      return;
    }
    if (b.type === 'number' || typeof v === 'number') {
      const min = Number.isFinite(Number(b.min)) ? Number(b.min) : 0;
      let max = Number.isFinite(Number(b.max)) ? Number(b.max) : 1;
      if (COUNT_KEYS.includes(b.key)) max = Number.isFinite(Number(b.max)) ? Math.min(COUNT_MAX, Number(b.max)) : COUNT_MAX;
      const step = Number.isFinite(Number(b.step)) && Number(b.step) > 0 ? Number(b.step) : 0.01;
      const input = el('input', '', row);
      input.type = b.key === 'resolution' || max > 100 ? 'number' : 'range';
      input.min = String(min); input.max = String(max); input.step = String(step);
      input.value = String(v === undefined ? min : v);
      input.dataset.key = b.key;
      const shown = el('span', 'pp-wf-value', row, String(input.value) + (b.unit || ''));
      input.addEventListener('change', () => {
        const stored = clampNumber(b, input.value, min, max);
        if (stored === null) { input.value = String(currentValue(b)); return; }
        store(b.key, stored);
        input.value = String(stored);
        shown.textContent = String(stored) + (b.unit || '');
      });
      return;
    }
    if (b.type === 'boolean') {
      const c = el('input', '', row); c.type = 'checkbox'; c.checked = v === true; c.dataset.key = b.key;
      c.addEventListener('change', () => store(b.key, c.checked));
      return;
    }
    const multi = b.editor === 'textarea' || b.key === 'negativePrompt';
    const t = el(multi ? 'textarea' : 'input', '', row);
    if (!multi) t.type = 'text';
    t.value = v === undefined || v === null ? '' : String(v);
    t.dataset.key = b.key;
    if (b.description) t.title = b.description;
    t.addEventListener('input', () => store(b.key, t.value));
    if (!b.sensitive) attachFieldHistory(row, 'workflow:' + b.key, (val) => { t.value = val; store(b.key, val); }, () => t.value, p.id);
  }
  function clampNumber(b, raw, min, max) {
    if (String(raw).trim() === '') return null;
    let n = Number(raw);
    if (!Number.isFinite(n)) return null;
    n = Math.max(min, Math.min(max, n));
    if (b.key === 'imageCount' || b.key === 'batch') n = Math.max(1, Math.round(n));
    return n;
  }

  // ── saved inputs ────────────────────────────────────────────────────────────────
  function attachFieldHistory(row, field, apply, current, presetId) {
    const H = root.K4PresetFieldHistory;
    const id = presetId || prompt().workflowPresetId || prompt().presetId;
    if (!H || !id || !H.allowed(field)) return;
    const headRow = el('div', 'pp-hist-head', row);
    const save = el('button', 'pp-hist-save', headRow, '＋'); save.type = 'button'; save.title = TEXT.saveInput;
    const pick = el('button', 'pp-hist-pick', headRow, '⌄'); pick.type = 'button'; pick.title = TEXT.pick;
    const box = el('div', 'pp-hist-list', row); box.hidden = true;
    const fill = () => {
      box.textContent = '';
      const sel = el('select', '', box);
      el('option', '', sel, TEXT.listHead).value = '';
      for (const v of H.list(id, field)) {
        const o = el('option', '', sel, v.value.replace(/\s+/g, ' ').slice(0, 100));
        o.value = v.value; o.title = v.value;
      }
      sel.addEventListener('change', () => { if (!sel.value) return; apply(sel.value); box.hidden = true; });
      const broom = el('button', 'pp-hist-clear', box, '🧹'); broom.type = 'button'; broom.title = TEXT.broom;
      broom.addEventListener('click', () => { try { H.remove(id, field); fill(); } catch (e) { report('PRESET_FIELD_HISTORY_FAILED', { message: e.message }); } });
    };
    save.addEventListener('click', (ev) => {
      ev.preventDefault();
      const value = typeof current === 'function' ? current() : row.querySelector('textarea, input') && row.querySelector('textarea, input').value;
      try {
        const r = H.record(H.capture(id, [{ field, value }]));
        if (r && r.saved) { fill(); toast(TEXT.saved, 'ok'); }
      } catch (e) { report('PRESET_FIELD_HISTORY_FAILED', { message: e.message }); }
    });
    pick.addEventListener('click', (ev) => { ev.preventDefault(); box.hidden = !box.hidden; if (!box.hidden) { fill(); const s = box.querySelector('select'); if (s) s.focus({ preventScroll: true }); } });
  }
  function captureFieldHistory(input) {
    const H = root.K4PresetFieldHistory;
    if (!H) return null;
    const i = input || {};
    const presetId = i.presetId || prompt().presetId || '';
    const text = i.text !== undefined ? i.text : prompt().text;
    const values = i.workflowParameters || prompt().workflowParameters || {};
    const G = root.K4PromptGrammar;
    const fields = G ? G.parse(text).fields.map((f) => ({ field: 'fill:' + f.name, value: f.value })) : [];
    const p = presetId && P() ? P().presetById(presetId) : null;
    if (p && (p.workflow || p.forgeWorkflow)) {
      for (const b of bindingsOf(p)) {
        if (b.key === 'positivePrompt' || (b.type && b.type !== 'string') || (Array.isArray(b.options) && b.options.length) || b.sensitive) continue;
        if (values[b.key] !== undefined) fields.push({ field: 'workflow:' + b.key, value: values[b.key] });
      }
    }
    return H.capture(presetId, fields);
  }
  function recordFieldHistory(snap) {
    const H = root.K4PresetFieldHistory;
    if (!H) return { saved: 0 };
    try { return H.record(snap); } catch (e) { report('PRESET_FIELD_HISTORY_FAILED', { message: e && e.message ? e.message : String(e) }); return { saved: 0 }; }
  }

  function setWorkflowParameters(values, options) {
    const o = options || {};
    const p = workflowPresetNow();
    if (!p || (o.presetId && o.presetId !== p.id)) return false;
    const keys = new Set(bindingsOf(p).map((b) => b.key));
    const next = Object.assign({}, prompt().workflowParameters);
    for (const [k, v] of Object.entries(values || {})) if (keys.has(k)) next[k] = v;
    prompt().workflowParameters = next;
    saveState();
    notify();
    if (o.refresh !== false && typeof UI.refreshAllPromptViews === 'function') UI.refreshAllPromptViews();
    return true;
  }

  // ── image nodes ─────────────────────────────────────────────────────────────────
  function editReferenceMapping() {
    const p = workflowPresetNow();
    if (!p) return Promise.reject(fail(TEXT.needPreset));
    const c = configOf(p);
    const nodes = Object.entries(c.prompt || {}).filter(([, n]) => n && n.inputs && typeof n.inputs.image === 'string');
    if (!nodes.length) return Promise.reject(fail(TEXT.noNodes));
    const R = root.K4PresetReferences;
    const st = R ? R.state() : { fixed: [], temporary: [] };
    const refs = st.fixed.concat(st.temporary);
    const guard = R ? R.context() : null;
    const choices = [['keep', TEXT.keep], ['input', TEXT.input]].concat(refs.map((r, i) => ['ref:' + i, TEXT.ref(i, r.name)]));
    const pre = (id) => {
      if (c.inputNodeIds.map(String).includes(String(id))) return 'input';
      const i = c.referenceNodeIds.map(String).indexOf(String(id));
      return i >= 0 && i < refs.length ? 'ref:' + i : 'keep';
    };
    return UI.promptDialog({
      title: TEXT.mapTitle,
      fields: nodes.map(([id, n]) => ({ key: id, label: id + ' · ' + ((n._meta && n._meta.title) || n.title || n.class_type || ''), type: 'select', options: choices, value: pre(id) })),
      onOk: async (v) => {
        if (guard) guard.check(true);
        const mapping = validateMapping(v, refs.length, c.inputMode);
        const saved = await P().savePreset(Object.assign({}, P().presetById(p.id) || p, { inputNodeIds: mapping.inputNodeIds, referenceNodeIds: mapping.referenceNodeIds, updatedAt: Date.now() }));
        toast(TEXT.mapSaved, 'ok');
        return saved;
      },
    });
  }
  // values: node id → "keep" | "input" | "ref:<i>".
  function validateMapping(values, refCount, inputMode) {
    const inputNodeIds = [];
    const byRef = new Array(refCount).fill(null);
    for (const [id, choice] of Object.entries(values || {})) {
      if (choice === 'input') inputNodeIds.push(id);
      const m = /^ref:(\d+)$/.exec(String(choice));
      if (m) {
        const i = Number(m[1]);
        if (byRef[i] !== null) throw fail(TEXT.twice);
        byRef[i] = id;
      }
    }
    if (byRef.some((x) => x === null)) throw fail(TEXT.each);
    if (inputMode !== 'none' && !inputNodeIds.length) throw fail(TEXT.needInput);
    return { inputNodeIds, referenceNodeIds: byRef };
  }

  Object.assign(UI, {
    fillWorkflowSection, setWorkflowParameters, captureFieldHistory, recordFieldHistory, editReferenceMapping, attachFieldHistory,
    workflowDefaults, validateMapping, WORKFLOW_TEXT: TEXT,
  });
})(typeof window !== 'undefined' ? window : null);
