/* K4ForgeConvert — turns a previous-generation Forge parameter set into a catalogue
 * template and parameter values that reproduce what that generation actually sent, and
 * builds the current preset record from it. Nothing is guessed: whatever cannot run
 * faithfully comes back as a reason (the preset stays marked for review); values only
 * clamped to the platform's range come back as warnings. Pure: no storage, no page. */
(function (root) {
  'use strict';

  const BASE_TEMPLATE = 'forge-img2img';

  const SAMPLERS = Object.freeze({
    'euler a': 'euler_ancestral', 'euler': 'euler', 'lms': 'lms', 'heun': 'heun', 'dpm2': 'dpm_2',
    'dpm2 a': 'dpm_2_ancestral', 'dpm++ 2s a': 'dpmpp_2s_ancestral', 'dpm++ 2m': 'dpmpp_2m',
    'dpm++ sde': 'dpmpp_sde', 'dpm++ 2m sde': 'dpmpp_2m_sde', 'dpm++ 3m sde': 'dpmpp_3m_sde',
    'dpm fast': 'dpm_fast', 'dpm adaptive': 'dpm_adaptive', 'ddim': 'ddim', 'unipc': 'uni_pc', 'lcm': 'lcm',
  });
  const SCHEDULERS = Object.freeze({
    'karras': 'karras', 'exponential': 'exponential', 'uniform': 'normal', 'normal': 'normal',
    'sgm uniform': 'sgm_uniform', 'simple': 'simple', 'ddim': 'ddim_uniform', 'beta': 'beta', 'kl optimal': 'kl_optimal',
  });
  const KARRAS_DEFAULT = new Set(['dpmpp_2m', 'dpmpp_sde', 'dpmpp_2s_ancestral', 'dpm_2', 'dpm_2_ancestral']);
  const EXPONENTIAL_DEFAULT = new Set(['dpmpp_2m_sde', 'dpmpp_3m_sde']);
  const NOISY = new Set(['euler_ancestral', 'dpm_2_ancestral', 'dpmpp_2s_ancestral', 'dpmpp_sde', 'dpmpp_2m_sde', 'dpmpp_3m_sde', 'dpm_fast', 'dpm_adaptive', 'lcm']);
  const NOISE_WARNING = '这个采样器每一步都会加随机噪声，云端和原 Forge 出图构图风格一致，但不会逐像素相同';

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const blank = (v) => text(v).trim() === '';
  const firstGiven = (...values) => { for (const v of values) if (!blank(v)) return v; return undefined; };
  // Sums of decimal weights (0.4 + 0.3) must read as the user wrote them.
  const tidy = (n) => Math.round(n * 1e9) / 1e9;

  function defaultScheduler(sampler) {
    if (KARRAS_DEFAULT.has(sampler)) return 'karras';
    if (EXPONENTIAL_DEFAULT.has(sampler)) return 'exponential';
    if (sampler === 'ddim') return 'ddim_uniform';
    return 'normal';
  }

  function stripHash(name) { return text(name).trim().replace(/\s*\[[^\]]*\]\s*$/, ''); }
  function displayName(name) { return stripHash(name); }
  function assetKey(name) {
    return stripHash(text(name).trim().replace(/\\/g, '/')).replace(/\.(safetensors|ckpt|pt|pth|bin)$/i, '').toLowerCase();
  }
  const lastSegment = (key) => key.slice(key.lastIndexOf('/') + 1);
  const optionValue = (o) => (o && typeof o === 'object' ? text(o.value !== undefined ? o.value : o.name) : text(o));

  // Ambiguity never picks: two options with the same name is no match.
  function resolveOption(name, options) {
    const list = Array.isArray(options) ? options : [];
    const key = assetKey(name);
    if (!key) return null;
    const exact = list.filter((o) => assetKey(optionValue(o)) === key);
    if (exact.length === 1) return exact[0];
    if (exact.length > 1) return null;
    const seg = lastSegment(key);
    const loose = list.filter((o) => lastSegment(assetKey(optionValue(o))) === seg);
    return loose.length === 1 ? loose[0] : null;
  }

  const LORA_TAG = /<\s*(?:lora|lyco)\s*:([^:>]*)(?::([^:>]*))?(?::[^>]*)?>/gi;
  function parseLoraTags(input) {
    const loras = [];
    const out = text(input).replace(LORA_TAG, (_, name, weight) => {
      const w = blank(weight) ? 1 : Number(String(weight).trim());
      loras.push({ name: name.trim(), weight: Number.isFinite(w) ? w : 1 });
      return '';
    });
    return { text: out.replace(/\s+$/, ''), loras };
  }

  function samplerOf(name, scheduler) {
    let n = text(name).toLowerCase().replace(/\s+/g, ' ').trim();
    let s = text(scheduler).toLowerCase().replace(/[_-]+/g, ' ').replace(/\s+/g, ' ').trim();
    // Older web UIs carried the schedule in the sampler's name ("DPM++ 2M Karras").
    const suffix = /^(.*) (karras|exponential)$/.exec(n);
    if (suffix && SAMPLERS[suffix[1]]) {
      n = suffix[1];
      if (!s || s === 'automatic') s = suffix[2];
    }
    const sampler = SAMPLERS[n] || '';
    if (!sampler) return { sampler: '', scheduler: '', unknownScheduler: false };
    if (!s || s === 'automatic') return { sampler, scheduler: defaultScheduler(sampler), unknownScheduler: false };
    if (SCHEDULERS[s]) return { sampler, scheduler: SCHEDULERS[s], unknownScheduler: false };
    return { sampler, scheduler: '', unknownScheduler: true };
  }

  function templatesOf(catalog) {
    const t = catalog && catalog.templates;
    return t && typeof t === 'object' ? t : {};
  }
  function cnModule(module) {
    const m = text(module).trim().toLowerCase();
    if (m === 'lineart_realistic' || m === 'lineart') return 'lineart_realistic';
    if (m === 'canny') return 'canny';
    return text(module).trim();
  }

  function convert(input, catalog) {
    const src = input && typeof input === 'object' && input.data && typeof input.data === 'object' ? input.data : (input || {});
    const reasons = [];
    const warnings = [];
    const parameters = {};
    const cnOn = !blank(src.controlNetModel) && text(src.controlNetModel).trim().toLowerCase() !== 'none';
    const templateId = cnOn ? BASE_TEMPLATE + '-cn-' + cnModule(src.selectedControlNetModule) : BASE_TEMPLATE;
    const template = templatesOf(catalog)[templateId] || null;
    const positive = parseLoraTags(firstGiven(src.positivePrompt, src.prompt) || '');
    const negative = parseLoraTags(src.negativePrompt || '');
    const result = { ok: false, templateId, template, parameters, content: positive.text, negativePrompt: negative.text, reasons, warnings };
    if (!template) {
      reasons.push(cnOn ? 'ControlNet 预处理「' + (text(src.selectedControlNetModule).trim() || '未填') + '」云端还不支持' : '云端缺少 Forge 通用模板');
      return result;
    }
    const bindings = Array.isArray(template.parameterBindings) ? template.parameterBindings : [];
    const binding = (key) => bindings.find((b) => b && b.key === key) || null;

    function number(key, raw, fallback, label, { allowZero = false } = {}) {
      const b = binding(key);
      if (!b) return;
      let v;
      if (blank(raw)) v = fallback;
      else {
        v = Number(text(raw).trim());
        if (!Number.isFinite(v)) { warnings.push(label + '「' + text(raw) + '」不是数字，已用 ' + fallback); v = fallback; }
        else if (v === 0 && !allowZero) v = fallback; // the previous generation read 0 as "not set"
      }
      if (b.integer || Number(b.step) === 1) v = Math.round(v);
      const min = Number(b.min), max = Number(b.max);
      let clamped = v;
      if (Number.isFinite(min) && clamped < min) clamped = min;
      if (Number.isFinite(max) && clamped > max) clamped = max;
      if (clamped !== v) warnings.push(label + ' ' + v + ' 超出平台范围 ' + min + '~' + max + '，已按 ' + clamped);
      parameters[key] = clamped;
    }

    number('steps', firstGiven(src.step, src.steps), 20, '步数');
    number('redrawAmount', firstGiven(src.redrawAmount, src.denoise), 0.35, '重绘幅度');
    number('cfg', firstGiven(src.cfg, src.cfg_scale), 7, 'CFG');
    number('resolution', src.resolution, 768, '分辨率');
    number('imageCount', src.imageCount, 1, '张数');
    if (binding('seed')) {
      const seed = blank(src.seed) ? -1 : Number(text(src.seed).trim());
      parameters.seed = Number.isSafeInteger(seed) && seed >= -1 ? seed : -1;
    }

    const modelBinding = binding('model');
    if (blank(src.model)) reasons.push('预设里没写模型');
    else {
      const option = resolveOption(src.model, modelBinding && modelBinding.options);
      if (option === null) reasons.push('云端没有这个模型：' + displayName(src.model));
      else parameters.model = optionValue(option);
    }

    const samplerGiven = text(firstGiven(src.selectedName, src.sampler, 'Euler a'));
    const schedulerGiven = text(firstGiven(src.selectedScheduler, src.scheduler) || '');
    const picked = samplerOf(samplerGiven, schedulerGiven);
    const samplerOptions = (binding('sampler') && binding('sampler').options) || [];
    const schedulerOptions = (binding('scheduler') && binding('scheduler').options) || [];
    if (!picked.sampler || !samplerOptions.map(optionValue).includes(picked.sampler)) {
      reasons.push('采样器「' + samplerGiven + '」云端没有对应');
    } else {
      parameters.sampler = picked.sampler;
      if (picked.unknownScheduler || !schedulerOptions.map(optionValue).includes(picked.scheduler)) reasons.push('调度器「' + (schedulerGiven || picked.scheduler) + '」云端没有对应');
      else parameters.scheduler = picked.scheduler;
      if (NOISY.has(picked.sampler)) warnings.push(NOISE_WARNING);
    }

    // What the previous generation sent: the preset's own LoRA as one tag, then the tags of
    // the prompt; a repeated network was applied twice, so equal keys add up.
    const loras = [];
    if (!blank(src.lora) && text(src.lora).trim().toLowerCase() !== 'none') {
      const w = parseFloat(src.loraWeight);
      loras.push({ name: text(src.lora).trim(), weight: Number.isFinite(w) && w !== 0 ? w : 1 });
    }
    loras.push(...positive.loras);
    const merged = [];
    for (const l of loras) {
      const same = merged.find((m) => assetKey(m.name) === assetKey(l.name));
      if (same) same.weight = tidy(same.weight + l.weight); else merged.push({ name: l.name, weight: l.weight });
    }
    if (negative.loras.length) warnings.push('负向提示词里的 LoRA 标签已去掉（Forge 只认正向里的）');
    if (/<\s*(?:hypernet|hypernetwork)\s*:/i.test(text(firstGiven(src.positivePrompt, src.prompt) || ''))) reasons.push('提示词里有 hypernetwork，云端不支持');
    let slots = 0;
    while (binding('lora' + (slots + 1))) slots++;
    if (merged.length > slots) reasons.push('用了 ' + merged.length + ' 个 LoRA，云端模板最多 ' + slots + ' 个');
    for (let i = 1; i <= slots; i++) {
      const l = merged[i - 1];
      if (!l) { if (binding('lora' + i + 'Weight')) parameters['lora' + i + 'Weight'] = 0; continue; }
      const option = resolveOption(l.name, binding('lora' + i).options);
      if (option === null) reasons.push('云端没有这个 LoRA：' + displayName(l.name));
      else parameters['lora' + i] = optionValue(option);
      number('lora' + i + 'Weight', l.weight, 1, 'LoRA「' + displayName(l.name) + '」权重', { allowZero: true });
    }

    if (cnOn) {
      const option = resolveOption(src.controlNetModel, binding('controlNetModel') && binding('controlNetModel').options);
      if (option === null) reasons.push('云端没有这个 ControlNet 模型：' + displayName(src.controlNetModel));
      else parameters.controlNetModel = optionValue(option);
      number('controlNetWeight', src.controlNetWeight, 1, 'ControlNet 权重');
    }
    parameters.negativePrompt = negative.text;
    result.ok = reasons.length === 0;
    return result;
  }

  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  function toPreset(result, base, catalog) {
    const b = base && typeof base === 'object' ? base : {};
    const out = Object.assign({}, b, {
      provider: 'comfyui',
      sourceKind: 'forge',
      legacyForgeParameters: clone(b.legacyForgeParameters),
      content: result.content,
      negativePrompt: result.negativePrompt,
      needsReview: !result.ok,
      reviewReasons: result.reasons.slice(),
      conversionWarnings: result.warnings.slice(),
      migrationState: result.ok ? 'comfyui-converted' : 'forge-comfyui-review',
      forgeConversion: { catalogVersion: Number(catalog && catalog.version) || 0, templateId: result.templateId },
    });
    const t = result.template;
    if (t) {
      out.platformPresetId = result.templateId;
      out.workflow = clone(t.workflow);
      out.inputNodeIds = clone(t.inputNodeIds);
      out.referenceNodeIds = clone(t.referenceNodeIds);
      out.outputNodeIds = clone(t.outputNodeIds);
      out.parameterBindings = clone(t.parameterBindings);
      out.batchBinding = t.batchBinding === undefined ? null : clone(t.batchBinding);
      out.promptBindings = [];
      const params = {};
      for (const bind of t.parameterBindings || []) if (bind && bind.key) params[bind.key] = bind.default;
      Object.assign(params, clone(t.parameters) || {}, result.parameters);
      delete params.positivePrompt; // the prompt box is the only source of the positive prompt
      out.parameters = params;
    }
    return out;
  }

  const K4ForgeConvert = Object.freeze({ convert, toPreset, parseLoraTags, samplerOf, resolveOption, assetKey, BASE_TEMPLATE });
  if (root) root.K4ForgeConvert = K4ForgeConvert;
  if (typeof module === 'object' && module.exports) module.exports = K4ForgeConvert;
})(typeof window !== 'undefined' ? window : null);
