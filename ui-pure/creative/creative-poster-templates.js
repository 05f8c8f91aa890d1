/* K4PosterTemplates — poster templates: checking a (custom) template, picking the template in
 * force for a category, cleaning category data after a template changed, and the usage report
 * kept with every poster job. The red-line system text always comes from the built-in template,
 * so a custom or imported template can never loosen it. */
(function (root) {
  'use strict';

  const TYPES = Object.freeze(['single-select', 'multi-select', 'text-input', 'toggle', 'file-upload']);
  const CATEGORIES = Object.freeze([{ id: 'commission', label: '接单宣传' }, { id: 'portfolio', label: '作品正片' }]);
  const MAX_JSON = 250000;
  const BAD_IDS = new Set(['__proto__', 'constructor', 'prototype']);

  const fail = (message) => Object.assign(new Error(message), { code: 'CREATIVE_TOOL_FAILED' });
  const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const safeId = (v) => typeof v === 'string' && /^[A-Za-z0-9_-]{1,100}$/.test(v) && !BAD_IDS.has(v);
  const text = (v, max, label, fallback) => {
    if (v === undefined || v === null) { if (fallback !== undefined) return fallback; throw fail(label + '无效或过长'); }
    if (typeof v !== 'string' || v.length > max) throw fail(label + '无效或过长');
    return v;
  };
  const choiceType = (t) => t === 'single-select' || t === 'multi-select';

  function definition(value) {
    if (!isObj(value)) throw fail('海报模板字段无效（最多 50 项）');
    let size;
    try { size = JSON.stringify(value).length; } catch (_) { throw fail('海报模板字段无效（最多 50 项）'); }
    if (size > MAX_JSON) throw fail('海报模板正文总量超过上限');
    const out = { label: text(value.label, 100, '模板名称'), desc: text(value.desc, 2000, '模板说明', '') };
    if (!Array.isArray(value.sections) || value.sections.length > 50) throw fail('海报模板字段无效（最多 50 项）');
    const seen = new Set();
    out.sections = value.sections.map((s) => {
      if (!isObj(s) || !safeId(s.id) || seen.has(s.id) || !TYPES.includes(s.type)) throw fail('海报字段编号重复或类型无效');
      seen.add(s.id);
      const f = { id: s.id, label: text(s.label, 100, '字段标题'), type: s.type };
      if (choiceType(s.type)) {
        if (!Array.isArray(s.buttons) || s.buttons.length > 50) throw fail('海报选项过多（最多 50 项）');
        const ids = new Set();
        f.buttons = s.buttons.map((b) => {
          if (!isObj(b) || !safeId(b.id) || ids.has(b.id)) throw fail('海报选项编号重复或无效');
          ids.add(b.id);
          return { id: b.id, label: text(b.label, 100, '选项标题'), prompt: text(b.prompt, 20000, '选项正文', '') };
        });
      } else if (s.type === 'text-input') {
        f.placeholder = text(s.placeholder, 1000, '输入提示', '');
        f.promptTemplate = text(s.promptTemplate, 20000, '字段正文', '{TEXT}');
        if (!f.promptTemplate.includes('{TEXT}')) throw fail('文本正文须包含 {TEXT}，用于填入用户内容');
      } else if (s.type === 'toggle') f.prompt = text(s.prompt, 20000, '字段正文', '');
      else f.promptHint = text(s.promptHint, 20000, '字段正文', '');
      return f;
    });
    return out;
  }

  // Custom templates per category, each checked; unknown categories are refused.
  function overrides(value) {
    if (value === undefined || value === null) return {};
    if (!isObj(value)) throw fail('海报模板字段无效（最多 50 项）');
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      if (!CATEGORIES.some((c) => c.id === k)) throw fail('海报类别无效');
      if (v !== null && v !== undefined) out[k] = definition(v);
    }
    return out;
  }

  function effective(factory, custom, category) {
    const builtins = typeof factory === 'function' ? factory() : factory;
    const base = isObj(builtins) && CATEGORIES.some((c) => c.id === category) ? builtins[category] : null;
    if (!isObj(base) || typeof base.systemPrompt !== 'string') throw fail('内置海报模板缺失');
    const own = isObj(custom) && custom[category] ? definition(custom[category]) : definition(base);
    return Object.assign(own, { systemPrompt: base.systemPrompt });
  }

  // After a template changed: drop what no longer has a field of the same type or an option.
  function reconcile(data, template) {
    const d = isObj(data) ? data : {};
    const byId = new Map((template && template.sections || []).map((s) => [s.id, s]));
    const inputs = {};
    for (const [k, v] of Object.entries(isObj(d.inputs) ? d.inputs : {})) { const s = byId.get(k); if (s && s.type === 'text-input') inputs[k] = v; }
    const uploads = {};
    for (const [k, v] of Object.entries(isObj(d.uploads) ? d.uploads : {})) { const s = byId.get(k); if (s && s.type === 'file-upload') uploads[k] = v; }
    const selections = {};
    for (const [k, v] of Object.entries(isObj(d.selections) ? d.selections : {})) {
      const s = byId.get(k);
      if (!s || !Array.isArray(v)) continue;
      let keep;
      if (s.type === 'toggle') keep = v.filter((x) => x === 'on');
      else if (choiceType(s.type)) { const ids = new Set(s.buttons.map((b) => b.id)); keep = v.filter((x) => ids.has(x)); }
      else continue;
      if (s.type !== 'multi-select') keep = keep.slice(0, 1);
      if (keep.length) selections[k] = keep;
    }
    return Object.assign({}, d, { inputs, uploads, selections });
  }

  function report(template, data, details) {
    const d = isObj(data) ? data : {};
    const x = details || {};
    const entries = [];
    for (const s of template.sections) {
      let value = '';
      if (s.type === 'text-input') value = String((d.inputs || {})[s.id] || '');
      else if (choiceType(s.type)) {
        const sel = (d.selections || {})[s.id] || [];
        value = sel.map((id) => { const b = s.buttons.find((o) => o.id === id); return b ? b.label : id; }).join('、');
      } else if (s.type === 'toggle') value = ((d.selections || {})[s.id] || []).includes('on') ? '开启' : '';
      else { const u = (d.uploads || {})[s.id]; value = u ? String(u.name || '图片') : ''; }
      if (value) entries.push({ id: s.id, label: s.label, type: s.type, value: value.slice(0, 10000) });
    }
    return {
      version: 1, category: x.category, templateLabel: template.label, page: x.page, roll: x.roll, entries,
      images: (x.references || []).map((r) => ({ id: r.id, name: r.name })),
      output: { width: x.output.width, height: x.output.height, dpi: x.output.dpi }, prompt: x.prompt,
    };
  }

  function validateReport(value) {
    const int = (n, min, max) => Number.isInteger(n) && n >= min && n <= max;
    const v = value;
    if (!isObj(v) || v.version !== 1 || !CATEGORIES.some((c) => c.id === v.category) || typeof v.templateLabel !== 'string' || v.templateLabel.length > 100
      || !int(v.page, 1, 8) || !int(v.roll, 1, 4) || !isObj(v.output) || !int(v.output.width, 1, 1e9) || !int(v.output.height, 1, 1e9) || !int(v.output.dpi, 1, 1e9)
      || typeof v.prompt !== 'string' || v.prompt.length > 100000 || !Array.isArray(v.entries) || !Array.isArray(v.images)) throw fail('海报使用报告无效');
    if (v.entries.length > 50) throw fail('海报报告字段无效');
    const entries = v.entries.map((e) => {
      if (!isObj(e) || !safeId(e.id) || typeof e.label !== 'string' || e.label.length > 100 || !TYPES.includes(e.type) || typeof e.value !== 'string' || e.value.length > 10000) throw fail('海报报告字段无效');
      return { id: e.id, label: e.label, type: e.type, value: e.value };
    });
    if (v.images.length > 32) throw fail('海报报告图片无效');
    const images = v.images.map((i) => {
      if (!isObj(i) || !safeId(i.id) || typeof i.name !== 'string' || i.name.length > 100) throw fail('海报报告图片无效');
      return { id: i.id, name: i.name };
    });
    return { version: 1, category: v.category, templateLabel: v.templateLabel, page: v.page, roll: v.roll, entries, images, output: { width: v.output.width, height: v.output.height, dpi: v.output.dpi }, prompt: v.prompt };
  }

  const K4PosterTemplates = Object.freeze({ types: TYPES, categories: CATEGORIES, definition, overrides, effective, reconcile, report, validateReport });
  if (root) root.K4PosterTemplates = K4PosterTemplates;
  if (typeof module === 'object' && module.exports) module.exports = K4PosterTemplates;
})(typeof window !== 'undefined' ? window : globalThis);
