/* K4CreativeEffects — the particle and optical effect settings of "尻特效" and the prompt they
 * read as. Every number in the prompt has two decimals so that the same settings always give the
 * same text (the task cards compare prompts to tell runs apart). */
(function (root) {
  'use strict';

  const EFFECTS = Object.freeze([
    ['particleDensity', '细沙状粒子逸散', 0.7, 'density'],
    ['distortion', '接触面扭曲解离', 0.6, 'intensity'],
    ['heatHaze', '粒子周围热空气折射', 0.6, 'intensity'],
    ['chromatic', '粒子边缘色散', 0.4, 'degree'],
    ['flocculent', '细小组絮状粒子', 0.5, 'amount'],
    ['fadeSpeed', '主粒子褪散至无色', 0.6, 'speed'],
    ['hideLines', '隐藏原始线条痕迹', 0.7, 'hide'],
    ['fresnel', '菲涅尔能量（按明暗）', 0.7, 'intensity'],
    ['edgeWarp', '图形边缘光线扭曲', 0.5, 'intensity'],
    ['selfGlowLuma', '自发光范围（明度联动）', 0.6, 'glowRange'],
    ['densityByTransparency', '粒子密度（线条透明度）', 0.6, 'densityByAlpha'],
  ].map(([id, label, weight, scale]) => Object.freeze({ id, label, weight, scale })));

  const TYPES = Object.freeze([
    ['none', '无粒子', ''],
    ['original', '影视级流体', '影视级 VFX 细沙状流体粒子，单粒轮廓清晰，主粒子与细小絮状粒子同步逸散，运动严格遵循绘制线条走向'],
    ['energy', '能量自发光', '能量自发光：高饱和 HDR 自发光能量束，弥散辉光，叠加处亮度递增，流动波前和爆发感'],
    ['volumetric', '体积云', '体积雾软云，高斯软边、三维噪波、散射光、深度消隐、背光透射，先膨胀后收缩'],
    ['smoke', '烟雾', '湍流烟雾，S 形轨迹、柏林噪波、自阴影、背光银边、热浮升、头浓尾淡和涡旋扰动'],
    ['hair', '毛发', '锥形毛发曲线条带，分叉末端，各向异性 Kajiya-Kay 高光，根部固定、尖端风动、次级运动延迟和根部环境遮蔽'],
    ['burn', '燃烧', '自发光 VFX 火焰与零星火花；主粒子由参考图形中心向边缘扩展，辅助粒子由边缘向内外扩展'],
  ].map(([id, label, description]) => Object.freeze({ id, label, description })));

  const WORDS = Object.freeze({
    density: ['稀疏', '偏少', '中等', '密集', '极密'],
    intensity: ['隐约轻微', '较弱', '中等', '明显强烈', '极强'],
    degree: ['几乎不可见', '轻微', '中等', '显著', '强烈'],
    amount: ['少量', '偏少', '均衡', '大量', '极多'],
    speed: ['慢速', '偏慢', '中速', '快速', '极快'],
    hide: ['极少隐藏', '部分隐藏（弱）', '部分隐藏（中）', '大部分隐藏', '完全擦除'],
    glowRange: ['微弱亮度联动', '轻度亮度联动', '中等亮度联动', '较强亮度联动', '极强亮度联动'],
    densityByAlpha: ['极弱透明度影响', '轻度透明度影响', '中等透明度影响', '较强透明度影响', '极强透明度影响'],
  });

  const PARTICLE_ONLY = new Set(['particleDensity', 'heatHaze', 'chromatic', 'flocculent', 'fadeSpeed', 'selfGlowLuma', 'densityByTransparency']);

  // Numeric settings: key, label for messages, min, max, default.
  const NUMBERS = Object.freeze([
    ['ior', '折射率 IOR', 1, 2, 1.33],
    ['noiseRange', '噪波影响范围', 0, 1, 0.5],
    ['noiseAmp', '噪波幅度', 0, 1, 0.5],
    ['blur', '模糊强度', 0, 1, 0.5],
    ['fresnelSpread', '菲涅尔蔓延', 0, 1, 0.5],
    ['gravity', '重力强度', 0, 1, 0.5],
    ['mix', '辅助混合占比', 0, 1, 0.3],
  ]);
  const SWITCHES = Object.freeze(['iorOn', 'noiseOn', 'blurOn', 'fresnelOn', 'gravityOn']);

  const fail = (message) => Object.assign(new Error(message), { code: 'CREATIVE_TOOL_FAILED' });
  const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const f2 = (n) => Number(n).toFixed(2);

  function initial() {
    const fx = {};
    for (const e of EFFECTS) fx[e.id] = { weight: e.weight, enabled: true };
    const s = { fx };
    for (const [k, , , , d] of NUMBERS) s[k] = d;
    for (const k of SWITCHES) s[k] = true;
    s.mainType = 'original';
    s.secondaryType = 'none';
    return s;
  }

  function state(value) {
    if (value === null || value === undefined) return initial();
    if (!isObj(value) || !isObj(value.fx)) throw fail('尻特效配置无效');
    const known = new Set(EFFECTS.map((e) => e.id));
    for (const k of Object.keys(value.fx)) if (!known.has(k)) throw fail('尻特效参数编号无效');
    const fx = {};
    for (const e of EFFECTS) {
      const v = value.fx[e.id];
      if (!isObj(v) || typeof v.enabled !== 'boolean') throw fail('尻特效开关无效');
      if (typeof v.weight !== 'number' || !Number.isFinite(v.weight) || v.weight < 0 || v.weight > 1) throw fail(e.label + '必须在 0 至 1 之间');
      fx[e.id] = { weight: v.weight, enabled: v.enabled };
    }
    const out = { fx };
    for (const [k, label, min, max] of NUMBERS) {
      const n = value[k];
      if (typeof n !== 'number' || !Number.isFinite(n) || n < min || n > max) throw fail(label + '必须在 ' + min + ' 至 ' + max + ' 之间');
      out[k] = n;
    }
    for (const k of SWITCHES) { if (typeof value[k] !== 'boolean') throw fail('尻特效开关无效'); out[k] = value[k]; }
    const ids = TYPES.map((t) => t.id);
    if (!ids.includes(value.mainType) || !ids.includes(value.secondaryType)) throw fail('粒子类型无效');
    out.mainType = value.mainType;
    out.secondaryType = value.secondaryType;
    return out;
  }

  function word(scale, weight) {
    const words = WORDS[scale] || WORDS.intensity;
    return words[Math.min(4, Math.max(0, Math.ceil(5 * weight) - 1))];
  }

  function prompt(value) {
    const s = state(value);
    const type = (id) => TYPES.find((t) => t.id === id);
    const particles = s.mainType !== 'none';
    const lines = ['照片级影视 VFX 图像。以提供的 Photoshop 区域为唯一主图，绘制线条限定特效发生边界；保留主体身份、构图和未标注区域。实际输出尺寸服从本次生成设置，不额外声明 8K 或 4K。'];
    if (particles) {
      const main = type(s.mainType).description;
      if (s.secondaryType !== 'none' && s.mix > 0) {
        lines.push('粒子混合：' + Math.round((1 - s.mix) * 100) + '% ' + main + '；' + Math.round(s.mix * 100) + '% ' + type(s.secondaryType).description + '。');
      } else lines.push('主粒子：' + main + '。');
      lines.push('所有粒子颜色从对应参考图/绘制线条提取，无预设颜色；运动与画面空间一致，接触处有合理碰撞，景深按主体距离自然过渡。');
    } else lines.push('不生成粒子；仅在标记区域应用下面明确启用的非粒子特效。');
    for (const e of EFFECTS) {
      const v = s.fx[e.id];
      const on = v.enabled && v.weight > 0 && (particles || !PARTICLE_ONLY.has(e.id)) && (e.id !== 'heatHaze' || s.iorOn);
      if (!on) { lines.push(e.label + '：关闭，不添加该效果。'); continue; }
      let line = e.label + '：' + word(e.scale, v.weight) + '（权重 ' + f2(v.weight) + '）';
      if (e.id === 'heatHaze') line += '，折射率 ' + f2(s.ior);
      if (e.id === 'fresnel') line += '，' + (s.fresnelOn ? '边缘向表面蔓延 ' + f2(s.fresnelSpread) + '（0 为集中边缘，1 为覆盖表面）' : '边缘与表面均衡分布') + '，明处表面更强，暗处边缘更强';
      if (e.id === 'densityByTransparency') line += '，线条越透明粒子越稀疏';
      if (e.id === 'selfGlowLuma') line += '，亮部反光范围大，暗部弱';
      lines.push(line + '。');
    }
    lines.push(s.noiseOn && (s.noiseRange > 0 || s.noiseAmp > 0) ? '全局噪波：范围 ' + f2(s.noiseRange) + '，幅度 ' + f2(s.noiseAmp) + '；与标记方向融合。' : '全局噪波：关闭。');
    lines.push(s.blurOn && s.blur > 0 ? '动态模糊：强度 ' + f2(s.blur) + '，方向性运动拖尾，主体保持清晰。' : '动态模糊：关闭。');
    if (particles) lines.push(s.gravityOn ? '粒子重力：' + f2(s.gravity) + '（0 为近失重，0.5 为地球重力，1 为强重力），下落/碰撞/堆积一致。' : '粒子重力：关闭，自由漂浮，不产生定向下落或堆积。');
    lines.push('避免非标记区域变化、主体变形、偏色、随机运动、穿透物体、整幅模糊和噪点。关闭项优先，不得由其他描述重新启用。');
    return lines.join('\n');
  }

  function randomize(random) {
    const r = typeof random === 'function' ? random : Math.random;
    const round2 = (n) => Math.round(n * 100) / 100;
    const fx = {};
    for (const e of EFFECTS) fx[e.id] = { weight: round2(r()), enabled: r() > 0.3 };
    const s = { fx };
    for (const k of SWITCHES) s[k] = r() > 0.3;
    for (const [k, , min, max] of NUMBERS) s[k] = Math.min(max, Math.max(min, round2(min + r() * (max - min))));
    const pick = () => TYPES[Math.min(TYPES.length - 1, Math.floor(r() * TYPES.length))].id;
    s.mainType = pick();
    s.secondaryType = pick();
    return state(s);
  }

  function disable(value) {
    const s = state(value);
    for (const e of EFFECTS) s.fx[e.id].enabled = false;
    return s;
  }

  const K4CreativeEffects = Object.freeze({ effects: EFFECTS, types: TYPES, words: WORDS, initial, state, prompt, randomize, disable, word });
  if (root) root.K4CreativeEffects = K4CreativeEffects;
  if (typeof module === 'object' && module.exports) module.exports = K4CreativeEffects;
})(typeof window !== 'undefined' ? window : globalThis);
