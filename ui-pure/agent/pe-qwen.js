// Rules for the open Qwen-Image-Edit model. Its publisher's prompt enhancer cannot be had here,
// so the core piece states that enhancer's requirements in our own words; the override and the
// sizing piece are this program's.
(function (root) {
  'use strict';

  const piece = (id, title, lines) => Object.freeze({ id, title, task: Object.freeze(['generic']), body: lines.join('\n') });

  const CORE = piece('qwen.core', '官方 PE 核心', [
    '你把用户的改图指令改写成模型最容易照做的一条指令。输出只能是一个 JSON 对象，不带任何解释，恰好三个字段：',
    '- "rewritten_prompt"：改写后的指令，一整段，不换行；画面里要渲染出来的文字放在英文双引号里；这里不写画面比例和分辨率。',
    '- "wh_ratio"："宽:高" 形式的输出比例（例如 "16:9"），不需要指定时为空字符串。',
    '- "ratio_follow"：输出比例跟随哪张输入图，写 "<image1>"、"<image2>" …，不跟随时为空字符串。',
    '"wh_ratio" 和 "ratio_follow" 互斥：最多一个有值。',
    '有多张输入图时，用 "<image1>"、"<image2>" 按顺序指代它们，写清每张图在这次改动里的作用。',
    '改写时保留用户要的改动，补足模型需要的具体信息（位置、数量、颜色、材质、光线），不添加用户没要的内容。',
    '语言分两件事各自决定：描述用什么语言，见本项目覆盖条款；要渲染进画面的文字用什么语言：用户明确给了文字或指定了语言就照用；否则用图里主要文字的语言；图里没有文字时用指令本身的语言。',
  ]);
  const OVERRIDE = piece('qwen.override', '本项目覆盖条款', [
    '双引号以外的描述性文字一律写英文，不管用户用什么语言提要求。',
    '双引号以内、要渲染进画面的文字，语言仍按上面的规则决定，不因这条改变。',
  ]);
  const SIZING = piece('qwen.sizing', '尺寸 / 比例判定', [
    '用户用词定比例：横版、宽屏、封面 → "16:9"；竖版、手机壁纸、海报 → "9:16" 或 "3:4"；方图、头像 → "1:1"；给了像素尺寸就按宽高约分成比例。',
    '用户没提尺寸时，跟随输入图：单张图写 "ratio_follow": "<image1>"；多张图时跟随作为画布的那一张。',
    '生成新场景（不是在原图上改）时选固定比例：人像 "3:4"，风景 "16:9"，商品 "1:1"。',
    '扩图、延伸画面时，按扩展方向加宽或加高，比例写进 "wh_ratio"。',
    '全景用 "2:1" 或 "3:1"；三视图、宫格按格数排布算比例。',
    '2K、4K、8K 只是画质词，不决定比例。',
  ]);
  const SIZE_WORDS = /尺寸|大小|比例|画幅|横版|竖版|方图|海报|壁纸|封面|长宽|扩图|延伸|全景|三视图|宫格|\d+\s*[:：]\s*\d+|16:9|9:16/;

  function slices(options) {
    const o = options && typeof options === 'object' ? options : {};
    const out = [CORE, OVERRIDE];
    if (o.sizing === true || SIZE_WORDS.test(String(o.query == null ? '' : o.query))) out.push(SIZING);
    return out;
  }
  function systemPrompt(options) {
    return slices(options).map((s) => s.body).join('\n\n') + '\nThe user\'s edit instruction to rewrite is:\n';
  }
  const ALL = [CORE, OVERRIDE, SIZING];
  const get = (id) => ALL.find((s) => s.id === id) || null;
  const list = () => ALL.map((s) => ({ id: s.id, title: s.title, models: ['qwen'], tasks: ['generic'] }));

  const K4PEQwen = Object.freeze({ version: 1, model: 'qwen', slices, get, list, systemPrompt });
  root.K4PEQwen = K4PEQwen;
  if (typeof module === 'object' && module.exports) module.exports = K4PEQwen;
})(typeof window !== 'undefined' ? window : globalThis);
