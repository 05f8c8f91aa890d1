/* K4CanvasWorkbench — the node board over the main window. This file holds the layout and
 * naming rules the editor builds on: where a new node goes, how a loaded board is framed, the
 * names of downloaded files and the platform price confirmation. They stay free of the page so
 * they can be checked without a browser. */
(function (root) {
  'use strict';

  const CELL = 280;
  const ORIGIN = [48, 80];
  const FRAME = [48, 72];
  const MARGIN = [24, 48];
  const MAX_CELLS = 2048;
  const NODE_WIDTH = 232;
  const STATE_LABELS = Object.freeze({ idle: '待运行', running: '运行中', select: '请选择一张结果', done: '已完成', failed: '失败', interrupted: '已中断' });
  const EXT = Object.freeze({ 'image/jpeg': 'jpg', 'image/png': 'png', 'image/webp': 'webp', 'image/gif': 'gif', 'image/bmp': 'bmp' });
  const T = Object.freeze({
    paused: '已暂停：选择一张生成结果后，点击「运行全部」继续',
    finished: '本次幕布执行完成',
    saved: '已保存到本机',
    exported: '已导出工作流与素材',
    imported: '已导入工作流与素材',
    tooBig: '工作流文件过大，请使用 180 MB 以内的文件',
  });
  const MAX_WORKFLOW_FILE = 180 * 1024 * 1024;

  const nodeHeight = (inputs) => Math.max(208, inputs * 20 + 172);
  const rectOf = (n) => {
    const [x, y] = n.pos || [0, 0];
    const [w, h] = n.size || [NODE_WIDTH, 208];
    return [x, y, w, h];
  };
  const overlaps = (a, b) => a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3];

  // The first free cell of a grid up to four columns wide (fewer on a narrow stage); with every
  // cell taken the node goes below all others.
  function placeNode(nodes, size, stageWidth, scale) {
    const list = nodes || [];
    const [w, h] = size || [NODE_WIDTH, 208];
    const s = Number.isFinite(scale) && scale > 0 ? scale : 1;
    const columns = Math.min(4, Math.max(1, Math.floor((Number(stageWidth) || 0) / (CELL * s))));
    const rects = list.map(rectOf);
    for (let i = 0; i < MAX_CELLS; i++) {
      const x = ORIGIN[0] + (i % columns) * CELL;
      const y = ORIGIN[1] + Math.floor(i / columns) * CELL;
      const area = [x - MARGIN[0], y - MARGIN[1], w + 2 * MARGIN[0], h + 2 * MARGIN[1]];
      if (!rects.some((r) => overlaps(area, r))) return [x, y];
    }
    const bottom = rects.reduce((m, r) => Math.max(m, r[1] + r[3]), ORIGIN[1]);
    return [ORIGIN[0], bottom + MARGIN[1]];
  }

  // Frames a loaded board: its top-left node at (48, 72), as large as fits, never above 1:1.
  function fitView(nodes, stageWidth) {
    const rects = (nodes || []).map(rectOf);
    if (!rects.length) return { scale: 1, offset: [0, 0] };
    const left = Math.min(...rects.map((r) => r[0]));
    const top = Math.min(...rects.map((r) => r[1]));
    const right = Math.max(...rects.map((r) => r[0] + r[2]));
    const scale = Math.min(1, Math.max(0.35, (Number(stageWidth) || 0) / (right - left + 96)));
    return { scale, offset: [FRAME[0] / scale - left, FRAME[1] / scale - top] };
  }

  function safeName(name, fallback) {
    const s = String(name === undefined || name === null ? '' : name).replace(/[\\/:*?"<>|]/g, '_').trim();
    return s || fallback;
  }
  const imageFileName = (nodeName, mime) => safeName(nodeName || '幕布结果', '幕布') + '.' + (EXT[mime] || 'png');
  const workflowFileName = (boardName) => safeName(boardName, '幕布') + '.canvas.json';

  const priceText = (title, batch, points, seconds) => String(title) + ' · ' + batch + ' 张 · ' + points + ' 积分 · 约 ' + seconds + ' 秒';
  const walkStatus = (result) => (result && result.awaitingSelection ? T.paused : T.finished);
  const workflowFileOk = (file) => !!file && Number.isFinite(file.size) && file.size <= MAX_WORKFLOW_FILE;
  const importStatus = (warnings) => (Array.isArray(warnings) && warnings.length ? warnings.join('；') : T.imported);

  const K4CanvasWorkbench = {
    placeNode, fitView, safeName, imageFileName, workflowFileName, priceText, walkStatus, workflowFileOk, importStatus, nodeHeight,
    STATE_LABELS, TEXT: T, MAX_WORKFLOW_FILE,
  };
  if (root) root.K4CanvasWorkbench = Object.assign(root.K4CanvasWorkbench || {}, K4CanvasWorkbench);
  if (typeof module === 'object' && module.exports) module.exports = K4CanvasWorkbench;
})(typeof window !== 'undefined' ? window : globalThis);
