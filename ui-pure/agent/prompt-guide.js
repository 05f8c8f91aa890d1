// The assistant's way into the prompt libraries: only the pieces that fit the model, the mode
// and the task, the model's house rules, and a check of a finished prompt against the model's
// hard rules. Libraries are looked up by their global names when asked, so a library that loads
// later (or a test runner without a window) still works.
(function (root) {
  'use strict';

  const MODELS = Object.freeze({
    banana: Object.freeze({ id: 'banana', label: 'banana（Gemini Image）', mode: 'edit', sliders: true, library: 'K4PEBanana' }),
    'gpt-image': Object.freeze({ id: 'gpt-image', label: 'gpt image', mode: 'edit', sliders: false, library: 'K4PEGptImage' }),
    qwen: Object.freeze({ id: 'qwen', label: '开源模型（Qwen-Image-Edit）', mode: 'edit', sliders: false, library: 'K4PEQwen' }),
    midjourney: Object.freeze({ id: 'midjourney', label: 'Midjourney', mode: 'generate', sliders: false, library: 'K4PEMidjourney' }),
  });
  const TASKS = Object.freeze({
    generic: '通用 / 不确定', face: '修脸、美颜、五官', body: '身形、体态、肢体', vfx: '特效、粒子、光效、雾', remove: '移除、擦除、去杂物',
    compose: '多图合成、换背景、换环境', brush: '有画笔 / 标记线', layer: '叠加层、生成图层叠回原图', repair: '修复 AI 生成的废图、结构重建',
    scene: '场景、机位、构图、写真', text: '画面里要有文字',
  });
  const ALIASES = Object.freeze({
    banana: 'banana', gemini: 'banana', 'gemini-image': 'banana', 'nano-banana': 'banana', nanobanana: 'banana',
    'gpt-image': 'gpt-image', gpt: 'gpt-image', 'gpt-image-1': 'gpt-image', openai: 'gpt-image',
    qwen: 'qwen', 'qwen-image': 'qwen', 'qwen-edit': 'qwen', 开源模型: 'qwen', 开源: 'qwen',
    midjourney: 'midjourney', mj: 'midjourney',
  });
  const RULES = Object.freeze({
    banana: '可以用滑块（// @param）和填空（【填空:名=默认】），软件会解析；主滑块为 0 时整个模块会被删掉，所以关掉一个模块就是把它设成 0。',
    'gpt-image': '绝不出现模块标记、参数行、0.0～1.0 的数值、填空或按数值分支；强度只写 轻微 / 明显 / 强烈 / 极强，每个场景一个确定的词；默认写成一段连贯的话，用户要 JSON 时才用英文蛇形键名、自然语言的值。',
    qwen: '只输出官方 PE 的三段 JSON：rewritten_prompt 一整段、不换行、不写比例和分辨率；wh_ratio 与 ratio_follow 互斥；多张图用 "<image1>" "<image2>" 指代；描述写英文，要渲染进画面的文字按官方规则决定语言。',
    midjourney: '不写否定句（排除只用 --no）；参数放最后、主体放最前，越靠前分量越重；不写数字尺寸、不写 3D 材质参数、不写角色扮演开头；V7/V8 不认 :: 加权；Midjourney 只能凭文字画，不能改一张现成的图。',
  });
  // What no model but banana may contain: its prompt box parses these, the others would draw them.
  const COMMON = Object.freeze([
    Object.freeze({ pattern: /MODULE_(?:START|END)/, what: '滑块模块标记' }),
    Object.freeze({ pattern: /@param\s*:/, what: '滑块参数' }),
    Object.freeze({ pattern: /【填空[:：]/, what: '填空字段' }),
  ]);

  const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const lib = (model) => root[MODELS[model].library] || null;

  function resolveModel(value) {
    const k = text(value).trim().toLowerCase();
    if (Object.prototype.hasOwnProperty.call(MODELS, k)) return k;
    return Object.prototype.hasOwnProperty.call(ALIASES, k) ? ALIASES[k] : null;
  }

  function guide(options) {
    const o = options && typeof options === 'object' ? options : {};
    const model = resolveModel(o.model) || 'banana';
    const M = MODELS[model];
    const library = lib(model);
    if (!library || typeof library.slices !== 'function') return { ok: false, code: 'PE_LIBRARY_MISSING', message: '提示词知识库没加载：' + M.library + '（检查 ui.html 的 script 顺序）' };
    const mode = o.mode === 'edit' || o.mode === 'generate' ? o.mode : M.mode;
    if (model === 'midjourney' && mode === 'edit') {
      return { ok: false, code: 'MJ_NO_EDIT', message: 'Midjourney 只能凭文字从零画，不能改一张给定的图。要改图请用 banana、gpt image 或开源模型（Qwen-Image-Edit）。' };
    }
    const task = Object.prototype.hasOwnProperty.call(TASKS, o.task) ? o.task : 'generic';
    const pieces = library.slices({ model, mode, task, query: text(o.query), sizing: o.sizing === true }) || [];
    const out = {
      ok: true, model, mode, task, label: M.label, canUseSlider: M.sliders, rules: RULES[model],
      pieces: pieces.map((p) => ({ id: p.id, title: p.title })),
      text: pieces.map((p) => '## ' + p.title + '\n' + p.body).join('\n\n'),
    };
    const F = root.K4PEFraming;
    if (mode === 'edit' && F && typeof F.TEXT === 'string') out.framing = F.TEXT;
    out.next = '按这些规则写提示词，写完调 prompt_check 检查，检查过了再交付；不要自己宣布已经检查过。';
    return out;
  }

  function auditText(model, value) {
    const m = resolveModel(model);
    if (!m || m === 'banana') return [];
    const t = text(value);
    const found = COMMON.filter((f) => f.pattern.test(t)).map((f) => f.what);
    const library = lib(m);
    if (library && typeof library.audit === 'function' && Array.isArray(library.FORBIDDEN)) {
      const common = COMMON.map((f) => String(f.pattern));
      for (const f of library.FORBIDDEN) if (!common.includes(String(f.pattern)) && f.pattern.test(t) && !found.includes(f.what)) found.push(f.what);
    }
    return found;
  }

  function qwenNotes(t) {
    let j;
    try { j = JSON.parse(t); } catch (_) { return ['不是合法 JSON —— 官方 PE 要求输出三段 JSON。']; }
    if (!j || typeof j !== 'object' || Array.isArray(j)) return ['不是合法 JSON —— 官方 PE 要求输出三段 JSON。'];
    const notes = [];
    if (!['rewritten_prompt', 'wh_ratio', 'ratio_follow'].every((k) => k in j)) { notes.push('缺少字段：需要 rewritten_prompt / wh_ratio / ratio_follow 三个。'); return notes; }
    const rp = text(j.rewritten_prompt);
    if (/[\r\n]/.test(rp)) notes.push('rewritten_prompt 里有换行 —— 必须是一整段。');
    if (text(j.wh_ratio).trim() && text(j.ratio_follow).trim()) notes.push('wh_ratio 和 ratio_follow 同时有值 —— 这两个互斥。');
    if (/\d\s*[:：]\s*\d|\b[248]K\b/i.test(rp)) notes.push('rewritten_prompt 里出现了画幅/分辨率信息 —— 必须挪进 wh_ratio。');
    return notes;
  }
  function mjNotes(t) {
    const notes = [];
    if (/['"]|\bwithout\b|\bdon't\b|\bdo not\b|\bavoid\b/i.test(t) && !/--no\b/i.test(t)) notes.push('正文里可能有否定句 —— MJ 会把它当画面内容。要排除请用 --no。');
    if (!/--/.test(t)) notes.push('没看到任何参数 —— MJ 至少要定 --ar。');
    return notes;
  }

  function check(options) {
    const o = options && typeof options === 'object' ? options : {};
    const model = resolveModel(o.model);
    if (!model) return { ok: false, code: 'PE_MODEL_UNKNOWN', message: '不认识的模型：' + text(o.model) + '，只能是 banana / gpt-image / qwen / midjourney' };
    const t = text(o.text);
    if (!t.trim()) return { ok: false, code: 'PE_TEXT_EMPTY', message: '没有要检查的内容' };
    const problems = auditText(model, t);
    const notes = model === 'qwen' ? qwenNotes(t) : model === 'midjourney' ? mjNotes(t) : [];
    return { ok: !problems.length && !notes.length, problems, notes, model };
  }

  const K4PromptGuide = Object.freeze({ guide, check, auditText, resolveModel, MODELS, TASKS, ALIASES });
  root.K4PromptGuide = K4PromptGuide;
  if (typeof module === 'object' && module.exports) module.exports = K4PromptGuide;
})(typeof window !== 'undefined' ? window : globalThis);
