/* Hemisynth prompt templates. A marker 【填空:name=default】 is a field the user or the assistant
 * fills; all defaults are empty, so an empty field reads "由画面自动判断". */
(function (root) {
  'use strict';

  const KEEP = '保持照片中的人物、服装、妆容、姿态、人物身上的光影以及漫展现场背景完全不变，不重绘人物，不改变构图与画幅。';
  const LIGHT = '新增元素的光照方向、色温与画面一致，与地面和人物之间有合理的接触阴影与遮挡关系，整体为完全写实的摄影画风。';
  const CHECK = '先判断这张图是否适合做全身布景（人物全身可见、脚下有可放置地面元素的空间）；如果不适合，输出一张纯黑图片，并在中央用白色文字说明原因。';

  const _hemisynthPrompts = Object.freeze({
    semiHang: Object.freeze({ label: '半合成(带垂悬)', groupName: '半合成', text: CHECK + KEEP
      + '围绕「【填空:布景主题=】」主题，在人物脚下加入地面效果：【填空:地面效果=】；在地面摆放主题道具：【填空:地面道具=】；'
      + '在人物周围加入带状环绕的悬空元素：【填空:悬空元素=】，悬空元素从上方垂下并环绕人物，不遮挡面部。道具密度：【填空:道具密度=】。角色属性参考：【填空:角色属性=】。' + LIGHT }),
    semiPlain: Object.freeze({ label: '半合成(无垂悬)', groupName: '半合成', text: CHECK + KEEP
      + '围绕「【填空:布景主题=】」主题，在人物脚下加入地面效果：【填空:地面效果=】；在地面摆放主题道具：【填空:地面道具=】；'
      + '在人物周围少量点缀浮空元素：【填空:浮空元素=】。角色属性参考：【填空:角色属性=】。' + LIGHT }),
    semiBust: Object.freeze({ label: '半合成(半身像)', groupName: '半合成', text: KEEP
      + '这是一张没有地面的半身像。围绕「【填空:布景主题=】」主题，只在人物身后加入装饰层：【填空:背后装饰=】；'
      + '在画面下边缘加入探入画面的前景点缀：【填空:前景点缀=】。道具密度：【填空:道具密度=】。身后装饰的高度大致与人物【填空:物体高度=】齐平。角色属性参考：【填空:角色属性=】。不要生成地面。' + LIGHT }),
    diorama: Object.freeze({ label: '手办地台', groupName: '手办地台', text: CHECK + KEEP
      + '把人物脚下处理成手办展示地台：【填空:地台=】；地台上加入地面元素：【填空:地面元素=】；地台上方少量浮空元素：【填空:浮空元素=】。角色属性参考：【填空:角色属性=】。' + LIGHT }),
    hangonly: Object.freeze({ label: '垂悬环绕物', groupName: '垂悬环绕物', text: KEEP
      + '只在人物周围加入从上方垂下、环绕人物的悬空元素：【填空:悬空元素=】，不添加地面效果与地面道具，不遮挡面部。角色属性参考：【填空:角色属性=】。' + LIGHT }),
    semiBodyblock: Object.freeze({ label: '半合成(体块融合)', groupName: '半合成', text: CHECK
      + '围绕「【填空:布景主题=】」主题，在人物脚下加入地面效果：【填空:地面效果=】；在地面摆放主题道具：【填空:地面道具=】；少量浮空元素：【填空:浮空元素=】。角色属性参考：【填空:角色属性=】。'
      + '画面中有用户画上的体块或标注：先按下面的体块描述把这些体块替换成写实物体，再做上面的布景：【填空:体块描述=】。除体块以外' + KEEP + LIGHT }),
  });

  if (root) root._hemisynthPrompts = _hemisynthPrompts;
  if (typeof module === 'object' && module.exports) module.exports = _hemisynthPrompts;
})(typeof window !== 'undefined' ? window : globalThis);
