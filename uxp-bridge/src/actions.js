'use strict';
// Every action the program may send, by its name: what runs it, the label the program's
// control panel shows, and one place that turns a failure into the error record the program
// reads ({code, message} in Chinese, never a stack trace).
const documents = require('./documents.js');
const pixels = require('./pixels.js');
const layers = require('./layers.js');
const place = require('./place.js');
const review = require('./review.js');
const assistant = require('./assistant.js');
const { ActionError, isObject, rectParam } = require('./params.js');

/** @typedef {import('./params.js').Params} Params */
/** @typedef {(p: Params) => unknown} Run */

/** @param {Params} p @param {boolean} [png] */
async function capture(p, png) {
  const data = png ? await pixels.captureSelectionPng(p) : await pixels.captureSelection(p);
  documents.capturedSelections.set(data.docId, { left: data.selection.left, top: data.selection.top, right: data.selection.right, bottom: data.selection.bottom });
  return data;
}
/** @param {Params} p */
const capturePng = (p) => capture(p, true);

/** @type {Array<[string, string, Run]>} name, label, run; in the program's whitelist order */
const TABLE = [
  ['ps.returnProbe.snapshot', '回图实验 · 记下图层', review.probeSnapshot],
  ['ps.returnProbe.run', '回图实验 · 置入对照', review.probeRun],
  ['ps.preset.prepare', '预设前置动作', documents.presetPrepare],
  ['ps.graphics.installPack', '安装图形包', review.installPack],
  ['ps.graphics.listPacks', '列出图形包', review.listPacks],
  ['ps.doc.info', '读取当前文档', documents.info],
  ['ps.doc.listOpen', '列出打开文档', documents.listOpen],
  ['ps.doc.create', '新建文档', documents.create],
  ['ps.doc.select', '切换文档', documents.select],
  ['ps.doc.export', '导出当前文档', documents.exportCopy],
  ['ps.doc.exportAll', '导出全部文档', documents.exportAll],
  ['ps.doc.open', '打开文件', documents.open],
  ['ps.doc.exportCheckpoint', '保存检查点', documents.exportCheckpoint],
  ['ps.doc.canvasThumb', '画布缩略图', pixels.canvasThumb],
  ['ps.selection.rect', '读取选区矩形', documents.selectionRect],
  ['ps.selection.capture', '抓取选区像素', capture],
  ['ps.regions.capture', '读取区域图像', pixels.regionsCapture],
  ['ps.regions.frame', '标出分块', place.regionsFrame],
  ['ps.seam.review', '列出痕迹标注', review.seamReview],
  ['ps.seam.focus', '定位痕迹', review.focusRegion],
  ['ps.seam.focusCandidate', '定位候选痕迹', review.focusRegion],
  ['ps.view.focusRegion', '定位区域', review.focusRegion],
  ['ps.selection.captureRef', '抓取参考图', capture],
  ['ps.selection.recaptureRef', '重新抓取参考图', capture],
  ['ps.selection.captureForChat', '抓取聊天图', capture],
  ['ps.assistant.capture', '助手看图', pixels.assistantCapture],
  ['ps.assistant.viewState', '助手读视图', assistant.viewState],
  ['ps.assistant.applySelection', '助手语义选区', assistant.applySelection],
  ['ps.assistant.selectShapes', '助手建选区', assistant.selectShapes],
  ['ps.selection.restore', '恢复历史选区', documents.restoreSelection],
  ['ps.selection.clear', '取消选区', documents.clearSelection],
  ['ps.selection.ops', '选区操作', documents.selectionOps],
  ['captureRefImage', 'K3 抓取参考图', capturePng],
  ['recaptureRefImage', 'K3 重新抓取参考图', capturePng],
  ['captureForChat', 'K3 抓取聊天图', capturePng],
  ['restoreSelectionFromHistory', 'K3 恢复历史选区', documents.restoreSelection],
  ['probeSelectionRect', 'K3 探测选区矩形', documents.selectionRect],
  ['syncMarqueeAspect', 'K3 同步选框比例', documents.marqueeSync],
  ['importMarqueePresets', 'K3 导入选框预设', documents.marqueeImport],
  ['getDocInfo', 'K3 读取文档信息', documents.info],
  ['fetchOpenDocs', 'K3 列出打开文档', documents.listOpen],
  ['listDocuments', 'K3 列出文档', documents.listOpen],
  ['activateDocument', 'K3 激活文档', documents.select],
  ['ps.marquee.sync', '同步选框比例', documents.marqueeSync],
  ['ps.marquee.import', '导入选框预设', documents.marqueeImport],
  ['ps.layer.list', '列出图层', layers.list],
  ['ps.layer.select', '选择图层', layers.select],
  ['ps.layer.create', '新建图层', layers.create],
  ['ps.layer.rename', '重命名图层', layers.rename],
  ['ps.layer.delete', '删除图层', layers.remove],
  ['ps.layer.visibility', '切换图层可见', layers.visibility],
  ['ps.layer.opacity', '设置图层不透明度', layers.opacity],
  ['ps.layer.solo', '独显当前图层', layers.solo],
  ['ps.layer.gotoMask', '选择图层蒙版', layers.gotoMask],
  ['gotoLayerMask', 'K3 跳转图层蒙版', layers.gotoMask],
  ['soloLayer', 'K3 独显图层', layers.solo],
  ['conversationLayerVisibility', 'K3 对话图层显隐', layers.visibility],
  ['collapseAllGroups', 'K3 折叠所有图层组', layers.collapseAllGroups],
  ['ps.layer.place', '贴回单张图片', place.place],
  ['ps.layer.properties', '图层属性', layers.properties],
  ['ps.layer.placeBatch', '批量贴回图片', place.placeBatch],
  ['ps.layer.applyMask', '替换图层蒙版', place.applyMask],
  ['ps.layer.putPixels', '贴回像素', place.putPixels],
  ['ps.layer.placeClipped', '嵌入贴回(剪切蒙版)', place.placeClipped],
  ['ps.group.addTo', '加入图层组', layers.groupAdd],
  ['ps.group.create', '创建编组', layers.groupCreate],
  ['ps.group.soloOwned', '只看这一处', layers.soloOwned],
  ['ps.group.showOwned', '显示全部痕迹', layers.showOwned],
  ['ps.group.stampProbe', '探测盖印图层', layers.stampProbe],
  ['ps.mask.feather', '应用羽化蒙版', place.featherLayer],
  ['ps.mask.magentaFix', '应用修复曲线', layers.magentaFix],
  ['ps.adj.curves', '曲线调整', layers.curves],
  ['ps.mask.applyStamp', '盖印并加蒙版', place.applyStamp],
  ['ps.mask.applyGroup', '按部位建组', place.applyGroup],
  ['ps.matting.applyMask', '应用抠像蒙版', place.mattingApplyMask],
  ['ps.channel.list', '列出通道', layers.channelList],
  ['ps.channel.visibility', '切换通道可见', layers.channelVisibility],
  ['ps.seam.capture', '读取整张图检测痕迹', pixels.seamCapture],
  ['ps.seam.apply', '标出修图痕迹', review.seamApply],
];

const RUN = new Map(TABLE.map(([name, , run]) => [name, run]));
/** @type {Array<[string, string]>} what the plug-in tells the program it can do */
const ACTION_LIST = TABLE.map(([name, label]) => [name, label]);

/**
 * Runs one delivered action; never throws.
 * @param {string} action @param {unknown} params
 * @returns {Promise<{success: boolean, data?: unknown, error?: {code: string, message: string, raw?: string}}>}
 */
async function runAction(action, params) {
  const run = RUN.get(action);
  if (!run) return { success: false, error: { code: 'UNKNOWN_ACTION', message: '插件不认识这个操作：' + action } };
  if (params !== undefined && params !== null && !isObject(params)) {
    return { success: false, error: { code: 'INVALID_PARAMS', message: '参数应为对象' } };
  }
  try {
    const data = await run(/** @type {Params} */ (params || {}));
    return { success: true, data: data === undefined ? null : data };
  } catch (e) {
    if (e instanceof ActionError) {
      /** @type {{code: string, message: string, raw?: string}} */
      const error = { code: e.code, message: e.message };
      const extra = /** @type {Record<string, unknown> | null} */ (e.extra);
      if (extra && typeof extra.raw === 'string') error.raw = extra.raw;
      /** @type {{success: boolean, data?: unknown, error: {code: string, message: string, raw?: string}}} */
      const out = { success: false, error };
      if (extra && extra.layerIds) out.data = { layerIds: extra.layerIds };
      return out;
    }
    const err = /** @type {{message?: string}} */ (e || {});
    return { success: false, error: { code: 'PLUGIN_INTERNAL', message: '插件执行出错：' + String(err.message || e) } };
  }
}

module.exports = { ACTION_LIST, runAction, rectParam };
