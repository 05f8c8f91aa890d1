// A Midjourney handbook for text-to-image prompts: Midjourney draws from nothing and cannot edit
// a given picture, so these pieces serve generation only.
(function (root) {
  'use strict';

  const piece = (id, title, task, lines) => Object.freeze({ id, title, task: Object.freeze(task.slice()), body: lines.join('\n') });

  const SLICES = Object.freeze([
    piece('mj.law', '总则 + 三条铁律', ['generic'], [
      '铁律一：不写否定句。Midjourney 会把「没有帽子」里的「帽子」画出来；要排除的东西只能放进 --no。',
      '铁律二：主体在前、参数在最后。越靠前的词分量越重；参数（--ar、--s 等）一律放在整段最后。',
      '铁律三：一个短语只说一件事，用逗号分开，不写长从句。',
      'V7、V8 不支持 :: 加权语法，写了也不生效，不要用。',
    ]),
    piece('mj.skeleton', '三段式骨架 + 长度', ['generic'], [
      '顺序：机位 → 主体 → 动作 → 环境 → 光线 → 画风 → 参数。',
      '长度：四十到八十个英文词最稳；太短画面空，太长后面的词被忽略。',
      '示例：low angle shot from knee height, a young swordswoman in a red cloak, stepping forward through falling snow, ruined temple courtyard, cold rim light from behind, cinematic photo --ar 3:2 --s 150',
    ]),
    piece('mj.camera', '机位与构图（最重要的一章）', ['generic', 'scene'], [
      '写相机的物理位置和高度，不写「仰视的感觉」：camera at ground level、camera at eye level、camera above head looking down、drone shot from 30 meters。',
      '景别：extreme close-up、close-up、medium shot、full body shot、wide shot、establishing shot。',
      '焦段：24mm 广角带环境和透视，50mm 接近人眼，85mm 人像压缩背景，200mm 长焦强压缩。',
      '构图词：centered composition、rule of thirds、symmetrical、leading lines、negative space。',
      '想要背景显得更近更大，用长焦加远机位（compressed perspective, shot from far away with telephoto lens）。',
    ]),
    piece('mj.light', '光线', ['generic', 'scene'], [
      '把光说出名字：光从哪来（from the left、backlight、top light）、硬还是软（hard light、soft diffused light）、什么质感（golden hour、overcast、neon glow、window light）、反差高低（high contrast、low contrast）。',
      '已知冲突：golden hour 和 overcast 不能同时写；studio lighting 会压掉环境光；多于两种光源描述时画面容易乱。',
    ]),
    piece('mj.style', '画风', ['generic'], [
      '写实照片：cinematic photo、35mm film、editorial photography，配合 --style raw 更贴近真实。',
      '插画与动漫：anime key visual、watercolor illustration、ink painting，动漫风可以用 --niji。',
      '做照片合成的底图时不写 3D 渲染词（octane render、unreal engine、3D render），否则质感对不上照片。',
    ]),
    piece('mj.params', '参数速查', ['generic'], [
      '--ar 宽:高 画面比例（默认 1:1）；--s 0～1000 风格化（默认 100，越高越「MJ 味」）；--c 0～100 多样性（默认 0）；--style raw 少加工、更听话。',
      '--no 词1, 词2 排除；--w 0～3000 怪异度；--sref 图址 / --sw 0～1000 参考风格与其权重；--iw 0～3 垫图权重。',
      '--hd、--draft 按版本可用；--v 版本号 / --niji 动漫模型。',
      '已废弃或不再需要：--q 高值、--uplight、--test、:: 加权。',
      '一条提示词挑两到四个参数就够，至少定 --ar。',
    ]),
    piece('mj.no', '--no 的正确用法', ['generic'], [
      '--no 只是把某样东西出现的概率压低（相当于 -0.5 的权重），不是保证没有。',
      '写三到六个词，名词为主：--no text, watermark, extra fingers。',
      '副作用：写得越多，画面越保守；排除词和正文主体相近时会连主体一起压掉。',
    ]),
    piece('mj.compose', 'Cosplay 合成背景的标准流程', ['scene', 'compose'], [
      '先用一个占位人物生成背景：人物的站位、大小、朝向和光向与实拍照片一致（a figure standing at the center, seen from the same angle）。',
      '生成后把占位人物当分镜参考，确认透视和光线合适。',
      '再在 Photoshop 里擦掉占位人物，用修图模型补全背景，最后把实拍人物合进去。',
    ]),
    piece('mj.expand', '从大白话到提示词的扩写流程', ['generic'], [
      '一 找主体：用户到底要画谁 / 什么。二 补机位：从哪个位置、多高、什么景别。三 补环境和时间。四 补光线。五 定画风和参数。',
      '扩写绝不添加：用户没提的人物、道具、文字、品牌，以及改变用户原意的情绪和剧情。',
    ]),
    piece('mj.pitfalls', '常见坑清单', ['generic'], [
      '1 写了否定句 → 改 --no。2 参数写在中间 → 挪到最后。3 形容词堆在前面、主体在后面 → 主体提前。4 用角度词代替机位 → 写相机位置。5 写精确数字尺寸 → 用 --ar。',
      '6 中英混写 → 全用英文。7 写 3D 材质参数做照片底图 → 删掉。8 开头写「你是一个画家」之类角色扮演 → 删掉。9 一句话塞三个动作 → 拆成一个。10 用 :: 加权 → V7/V8 不认，删掉。',
    ]),
    piece('mj.template', '模板库 + 自检', ['generic'], [
      '人像：[机位], [人物与服装], [动作], [环境], [光线], [画风] --ar 2:3 --style raw',
      '风景：[机位与焦段], [主景], [天气与时间], [光线], [画风] --ar 16:9',
      '产品：[机位], [产品与材质], [陈设], [布光], commercial photography --ar 1:1 --style raw',
      '合成底图：[机位], [场景], placeholder figure at [位置], [光向], cinematic photo --ar 3:2',
      '插画：[主体], [动作], [场景], [风格], [配色] --niji',
      '自检：主体在前、参数在后；没有否定句；没有 ::；至少有 --ar；全英文；每个短语只说一件事。',
    ]),
  ]);

  const FORBIDDEN = Object.freeze([
    Object.freeze({ pattern: /MODULE_(?:START|END)/, what: '滑块模块标记' }),
    Object.freeze({ pattern: /@param\s*:/, what: '滑块参数' }),
    Object.freeze({ pattern: /【填空[:：]/, what: '填空字段' }),
    Object.freeze({ pattern: /::\s*-?\d/, what: '已废弃的 :: 加权语法' }),
  ]);

  function slices(options) {
    const o = options && typeof options === 'object' ? options : {};
    const task = typeof o.task === 'string' && o.task ? o.task : 'generic';
    return SLICES.filter((s) => s.task.includes('generic') || s.task.includes(task));
  }
  const get = (id) => SLICES.find((s) => s.id === id) || null;
  const list = () => SLICES.map((s) => ({ id: s.id, title: s.title, models: ['midjourney'], tasks: s.task.slice() }));
  const audit = (text) => FORBIDDEN.filter((f) => f.pattern.test(String(text == null ? '' : text))).map((f) => f.what);

  const K4PEMidjourney = Object.freeze({ version: 1, model: 'midjourney', slices, get, list, audit, FORBIDDEN });
  root.K4PEMidjourney = K4PEMidjourney;
  if (typeof module === 'object' && module.exports) module.exports = K4PEMidjourney;
})(typeof window !== 'undefined' ? window : globalThis);
