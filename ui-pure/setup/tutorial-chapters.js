/* K4Tutorial — the tutorial's lessons. */
(function (root) {
  'use strict';
  const meta = [
    ['intro', 2, '认识界面', '各块区域是什么；换卡、右滑、收起、拖动', false],
    ['connect', 1, '连上 Photoshop', '装桥接插件 → 增效工具里打开 → 放好', false],
    ['first-image', 2, '第一张图', '框选 → 点部位挑预设 → 调参数 → ▶ 开始 → 设快捷键', true],
    ['presets', 1, '预设系统', '收藏、搜索、编辑、另存、工具箱和预设迁移', true],
    ['return', 2, '传回到 PS', '传回、生成组在哪、自动传回', true],
    ['task-card', 2, '任务卡', '右滑出缩略图、图层联动、眼睛 切校色、调强度、看大图、跳过去', true],
    ['references', 2, '参考图', '设快捷键加参考图、拖动排序、删除、清空', true],
    ['open-model', 2, '开源模型', '免费限量的开源模型开关', true],
    ['engines', 2, '外挂能力', '云端开关和档位表（工具还在测试）', true],
    ['free-mode', 1, '自由模式', '每张卡随便摆、卡组堆叠、一键收起', true],
    ['settings', 2, '生成卡与设置', '生成卡上的参数；设置卡最常用的那些', true],
    ['history', 2, '记录与恢复', '滚动攒光', true],
    ['shortcuts-snip', 1, '快捷键和截图参考图', '一键填入推荐快捷键；不在 PS 里也能截图当参考图', false],
    ['features-1025', 1, '分割、眼神调整、补正方形', '只抠新加的东西带蒙版传回；改眼神；带参考图自动补正方形', true],
    ['features-1029', 1, '工具箱照 K3 重做', '工具竖条；分区三件套；半合成 / 场景 / 尻特效 / 手绘布光；报错卡自己收；图钉', false],
    ['finish', 2, '收尾', '接下来做什么、在哪重看教程', false],
  ];
  const chapters = meta.map(([id, version, title, summary, needsPlugin], no) => ({ id, no, version, title, summary, needsPlugin, steps: [{ kind: 'tell', text: title }] }));
  root.K4Tutorial = Object.freeze({ chapters });
})(typeof window !== 'undefined' ? window : globalThis);
