// Rules for GPT image models: their own adapter first, then the banana pieces that serve them
// too. These models get no sliders and no fill-ins, so whatever banana would make adjustable is
// written down as one fixed choice.
(function (root) {
  'use strict';

  const ADAPTER = Object.freeze({
    id: 'gpt.adapter', title: 'gpt-image 适配规则（无滑块 / 无填空）', models: Object.freeze(['gpt-image']), task: Object.freeze(['generic']),
    body: [
      '这个模型的提示词不经过软件的解析，原文直接发给模型：',
      '不写模块标记、不写参数行、不出现 0.0～1.0 的数值、不写填空、不写「数值大于多少时怎样」的分支。',
      '强度只用程度词：轻微 / 明显 / 强烈 / 极强。banana 里的一个滑块模块，在这里只选定一档写成一段话；选定的档位在 0.5 以上时，那一档的红线照样保留。',
      '一个场景一个词：能调的东西全部写死成一个确定的选择，不给模型留选项。',
      '默认写成一段连贯的话；只有用户明确要 JSON 时才输出 JSON，键名用英文蛇形（snake_case），值用自然语言。',
    ].join('\n'),
  });

  const FORBIDDEN = Object.freeze([
    Object.freeze({ pattern: /MODULE_(?:START|END)/, what: '滑块模块标记' }),
    Object.freeze({ pattern: /@param\s*:/, what: '滑块参数' }),
    Object.freeze({ pattern: /【填空[:：]/, what: '填空字段' }),
  ]);

  // The banana pieces are looked up when asked: that library may load after this one.
  function slices(options) {
    const o = options && typeof options === 'object' ? options : {};
    const B = root.K4PEBanana;
    const rest = B && typeof B.slices === 'function' ? B.slices({ model: 'gpt-image', task: o.task }) : [];
    return [ADAPTER].concat(rest);
  }
  const get = (id) => (id === ADAPTER.id ? ADAPTER : (root.K4PEBanana && root.K4PEBanana.get(id)) || null);
  const list = () => [{ id: ADAPTER.id, title: ADAPTER.title, models: ['gpt-image'], tasks: ['generic'] }];
  const audit = (text) => FORBIDDEN.filter((f) => f.pattern.test(String(text == null ? '' : text))).map((f) => f.what);

  const K4PEGptImage = Object.freeze({ version: 1, model: 'gpt-image', slices, get, list, audit, FORBIDDEN });
  root.K4PEGptImage = K4PEGptImage;
  if (typeof module === 'object' && module.exports) module.exports = K4PEGptImage;
})(typeof window !== 'undefined' ? window : globalThis);
