'use strict';
// Open documents and their selection: what the program reads about them, switching, new
// documents, copies saved where the program asks, and the selection tools.
const ps = require('./ps.js');
const { app, constants } = ps;
const files = require('./files.js');
const { fail, intParam, textParam, boolParam, numParam, rectParam, isObject, withSize } = require('./params.js');

/** @typedef {import('./params.js').Params} Params */
/** @typedef {import('./ps.js').Doc} Doc */

/** @param {Params} p @param {string} code @param {string} message */
function docParam(p, code, message) {
  const id = intParam(p, 'docId');
  if (id === undefined) return ps.requireActive();
  const doc = ps.documentById(id);
  if (!doc) throw fail(code, message);
  return doc;
}

function info() {
  const d = ps.requireActive();
  const active = d.activeLayers.length ? d.activeLayers[0] : null;
  return {
    docId: d.id, docName: d.title, width: d.width, height: d.height, hasDoc: true, id: d.id, name: d.title,
    historyStateId: ps.historyStateId(d), activeLayer: { id: active ? active.id : null },
  };
}

// Document ids are unique within one Photoshop run only: the session id (one per load of the
// plug-in, which is one per Photoshop run) keeps a project's documents of two runs apart.
const SESSION_ID = 'ps-' + Date.now().toString(36) + '-' + Math.floor(Math.random() * 0x7fffffff).toString(36);

/** @param {Doc} d */
function documentRecord(d) {
  return { sessionId: SESSION_ID, id: d.id, name: d.title, path: d.path || '', historyId: ps.historyStateId(d) };
}

function listOpen() {
  const active = ps.activeDocument();
  return {
    activeDocId: active ? active.id : null,
    documents: ps.openDocuments().map((d) => Object.assign({ docId: d.id, docName: d.title, width: d.width, height: d.height }, documentRecord(d))),
  };
}

/** @param {Params} p */
async function create(p) {
  const width = intParam(p, 'width', { required: true, min: 1, max: 300000, text: false });
  const height = intParam(p, 'height', { required: true, min: 1, max: 300000, text: false });
  const dpi = numParam(p, 'dpi', { min: 1, max: 10000 }) || 72;
  const title = (textParam(p, 'title', { max: 200 }) || '').trim() || '未标题';
  const doc = await ps.modal('晴岚画匣 · 新建文档', null, async () => app.createDocument({
    name: title, width: /** @type {number} */ (width), height: /** @type {number} */ (height), resolution: dpi,
    mode: constants.NewDocumentMode.RGB, fill: constants.DocumentFill.WHITE,
  }));
  if (!doc) throw fail('PS_FAILED', 'Photoshop 没有建出新文档');
  return { docId: doc.id, docName: doc.title, width: doc.width, height: doc.height };
}

/** @param {Params} p */
async function select(p) {
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '没有这个文档（可能已经关了）');
  await ps.modal('晴岚画匣 · 切换文档', null, async () => { ps.activate(doc); });
  return { docId: doc.id, docName: doc.title };
}

// The save formats by their action descriptors: the DOM's save-option classes have no
// constructor a plug-in can reach.
/** @type {Record<string, Record<string, unknown>>} */
const SAVE_AS = {
  png: { _obj: 'PNGFormat', method: { _enum: 'PNGMethod', _value: 'quick' }, PNGInterlaceType: { _enum: 'PNGInterlaceType', _value: 'PNGInterlaceNone' }, compression: 0 },
  jpg: { _obj: 'JPEG', extendedQuality: 12, matteColor: { _enum: 'matteColor', _value: 'none' } },
  psd: { _obj: 'photoshop35Format', maximizeCompatibility: true },
};

/** @param {Doc} doc @param {string} path @param {string} format */
async function saveCopy(doc, path, format) {
  const entry = await files.fileForWriting(path);
  const token = files.lfs.createSessionToken(entry);
  await ps.modal('晴岚画匣 · 保存副本', null, async () => {
    await ps.play([{ _obj: 'save', as: SAVE_AS[format], in: { _path: token, _kind: 'local' }, documentID: doc.id, copy: true, lowerCase: true }]);
  });
  return { entry, size: await files.sizeOf(entry) };
}

/** @param {Params} p */
async function exportCopy(p) {
  const path = files.absolutePath(p.path);
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '要导出的文档已经关了');
  const { size } = await saveCopy(doc, path, /\.png$/i.test(path) ? 'png' : /\.jpe?g$/i.test(path) ? 'jpg' : 'psd');
  return { path, size, docId: doc.id };
}

/** @param {Params} p */
async function exportCheckpoint(p) {
  const path = files.absolutePath(p.path);
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '要存检查点的文档已经关了');
  const expiresAt = numParam(p, 'expiresAt');
  if (expiresAt !== undefined && Date.now() > expiresAt) throw fail('CHECKPOINT_EXPIRED', '检查点请求已过期，没有保存');
  const started = Date.now();
  const { size } = await saveCopy(doc, path, 'png');
  return {
    exported: true, checkpoint: true, docId: doc.id, docName: doc.title, path, mime: 'image/png', lossless: true, compression: 0,
    width: doc.width, height: doc.height, sizeBytes: size, durationMs: Math.max(1, Date.now() - started),
  };
}

/** @param {Params} p */
async function exportAll(p) {
  const dir = files.absolutePath(p.dir);
  const folder = await files.existing(dir);
  if (!folder || !folder.isFolder) throw fail('EXPORT_DIR_MISSING', '导出文件夹不存在：' + dir);
  const format = textParam(p, 'format') || 'png';
  if (!['png', 'jpg', 'psd'].includes(format)) throw fail('INVALID_PARAMS', '导出格式只能是 png、jpg 或 psd');
  const overwrite = boolParam(p, 'overwrite') || false;
  const sep = dir.includes('\\') ? '\\' : '/';
  const base = dir.replace(/[\\/]+$/, '');
  const results = [];
  for (const doc of ps.openDocuments()) {
    const stem = doc.title.replace(/\.[^.]+$/, '').replace(/[\\/:*?"<>|]/g, '_') || 'doc-' + doc.id;
    let path = base + sep + stem + '.' + format;
    for (let n = 2; !overwrite && (await files.existing(path)); n++) path = base + sep + stem + '-' + n + '.' + format;
    try {
      await saveCopy(doc, path, format);
      results.push({ docId: doc.id, name: doc.title, ok: true, path });
    } catch (e) {
      results.push({ docId: doc.id, name: doc.title, ok: false, path, error: String(e && /** @type {Error} */ (e).message || e) });
    }
  }
  return { exported: results.filter((r) => r.ok).length, failed: results.filter((r) => !r.ok).length, results };
}

/** @param {Params} p */
async function open(p) {
  const path = files.absolutePath(p.path);
  const entry = await files.existing(path);
  if (!entry || !entry.isFile) throw fail('FILE_NOT_FOUND', '要打开的文件不存在：' + path);
  const doc = await ps.modal('晴岚画匣 · 打开文件', null, async () => app.open(entry));
  return { opened: path, exists: true, docId: doc ? doc.id : null, docName: doc ? doc.title : null };
}

/** @param {Params} p */
function selectionRect(p) {
  const id = intParam(p, 'docId');
  const d = id === undefined ? ps.activeDocument() : ps.documentById(id);
  if (!d) return { hasDoc: false };
  const sel = ps.selectionBounds(d);
  /** @type {Record<string, unknown>} */
  const data = { hasDoc: true, docId: d.id, docName: d.title, docWidth: d.width, docHeight: d.height, hasSelection: !!sel };
  if (sel) Object.assign(data, { selLeft: sel.left, selTop: sel.top, selWidth: sel.right - sel.left, selHeight: sel.bottom - sel.top });
  return data;
}

// The selection of the last capture of each document, for 「恢复历史选区」.
/** @type {Map<number, {left: number, top: number, right: number, bottom: number}>} */
const capturedSelections = new Map();

/** @param {Doc} doc @param {{left: number, top: number, right: number, bottom: number}} r */
async function selectRect(doc, r) {
  await doc.selection.selectRectangle({ left: r.left, top: r.top, right: r.right, bottom: r.bottom }, constants.SelectionType.REPLACE);
}

/** @param {Params} p */
async function restoreSelection(p) {
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '要恢复选区的文档已经关了');
  const rect = rectParam(p.selection, 'selection') || capturedSelections.get(doc.id);
  if (!rect) throw fail('NO_SELECTION_HISTORY', '这个文档还没有抓取过选区，没有可恢复的');
  await ps.modal('晴岚画匣 · 恢复选区', doc, async () => { ps.activate(doc); await selectRect(doc, rect); });
  return { docId: doc.id, selection: withSize(rect) };
}

/** @param {Params} p */
async function clearSelection(p) {
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '文档已经关了');
  await ps.modal('晴岚画匣 · 取消选区', doc, async () => { await doc.selection.deselect(); });
  return { docId: doc.id };
}

/** @param {Params} p */
async function selectionOps(p) {
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '文档已经关了');
  const op = textParam(p, 'operation') || 'all';
  const amount = numParam(p, 'amount', { min: 0, max: 1000 }) || 0;
  const needsSelection = ['invert', 'feather', 'expand', 'contract'].includes(op);
  if (!['all', 'deselect', 'invert', 'feather', 'expand', 'contract'].includes(op)) throw fail('INVALID_PARAMS', '不认识的选区操作：' + op);
  if (needsSelection && !ps.selectionBounds(doc)) throw fail('NO_SELECTION', '没有选区，做不了「' + op + '」');
  await ps.modal('晴岚画匣 · 选区操作', doc, async () => {
    const s = doc.selection;
    if (op === 'all') await s.selectAll();
    else if (op === 'deselect') await s.deselect();
    else if (op === 'invert') await s.inverse();
    else if (op === 'feather') await s.feather(amount);
    else if (op === 'expand') await s.expand(amount);
    else await s.contract(amount);
  });
  const b = ps.selectionBounds(doc);
  return { docId: doc.id, operation: op, selection: b ? withSize(b) : null };
}

/** @param {string} text */
function aspectOf(text) {
  const m = /^\s*(\d+(?:\.\d+)?)\s*[:：xX×]\s*(\d+(?:\.\d+)?)\s*$/.exec(text);
  const w = m ? Number(m[1]) : 0, h = m ? Number(m[2]) : 0;
  if (!(w > 0 && h > 0)) throw fail('INVALID_PARAMS', '比例要写成 宽:高，例如 3:2');
  return w / h;
}

/**
 * The selection made to the asked aspect ratio about its centre, inside the canvas, so the
 * next capture has the shape the generation asks for.
 * @param {Params} p
 */
async function marqueeSync(p) {
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '文档已经关了');
  const ratio = aspectOf(textParam(p, 'aspect', { required: true }) || '');
  const sel = ps.selectionBounds(doc) || { left: 0, top: 0, right: doc.width, bottom: doc.height };
  const cx = (sel.left + sel.right) / 2, cy = (sel.top + sel.bottom) / 2;
  let w = sel.right - sel.left, h = sel.bottom - sel.top;
  if (w / h > ratio) w = h * ratio; else h = w / ratio;
  w = Math.min(w, doc.width); h = Math.min(h, doc.height);
  if (w / h > ratio) w = h * ratio; else h = w / ratio;
  const left = Math.round(Math.min(Math.max(0, cx - w / 2), doc.width - w));
  const top = Math.round(Math.min(Math.max(0, cy - h / 2), doc.height - h));
  const rect = { left, top, right: left + Math.max(1, Math.round(w)), bottom: top + Math.max(1, Math.round(h)) };
  await ps.modal('晴岚画匣 · 同步选框比例', doc, async () => { await selectRect(doc, rect); });
  return { docId: doc.id, aspect: p.aspect, selection: withSize(rect) };
}

function marqueeImport() {
  throw fail('NOT_SUPPORTED', '这个插件不导入选框预设：在矩形选框工具的选项栏里直接选「固定比例」，或用「同步选框比例」');
}

const TOOLS = new Set(['paintbrushTool', 'pencilTool', 'eraserTool', 'rectangleTool', 'ellipseTool', 'lineTool', 'customShapeTool', 'patternStampTool', 'marqueeRectTool', 'moveTool']);

/** @param {string} hex */
function rgbOf(hex) {
  const n = parseInt(hex.slice(1), 16);
  return { _obj: 'RGBColor', red: (n >> 16) & 255, grain: (n >> 8) & 255, blue: n & 255 };
}

/**
 * A preset's pre-actions on the document it was chosen for: tool, tool preset, colours.
 * Refused when the front document is not that one any more, so they never land elsewhere.
 * @param {Params} p
 */
async function presetPrepare(p) {
  const s = isObject(p.preActions) ? /** @type {Record<string, unknown>} */ (p.preActions) : null;
  if (!s) throw fail('INVALID_PARAMS', '缺少前置动作');
  const docId = intParam(p, 'docId', { required: true });
  const expiresAt = numParam(p, 'expiresAt');
  if (expiresAt !== undefined && Date.now() > expiresAt) throw fail('PREACTION_EXPIRED', '前置动作请求已过期，没有执行');
  const doc = ps.activeDocument();
  if (!doc || doc.id !== docId) throw fail('PREACTION_DOCUMENT_CHANGED', 'Photoshop 前面的文档已经不是选预设时那个了，前置动作没有执行');
  const checks = /** @type {Array<[string, unknown]>} */ ([['docName', doc.title], ['docWidth', doc.width], ['docHeight', doc.height]]);
  for (const [key, now] of checks) {
    if (p[key] !== undefined && p[key] !== now) throw fail('PREACTION_DOCUMENT_CHANGED', '文档的名字或尺寸变了，前置动作没有执行');
  }
  const tool = typeof s.tool === 'string' ? s.tool : '';
  if (tool && !TOOLS.has(tool)) throw fail('INVALID_PARAMS', '不支持的工具：' + tool);
  const hex = /^#[0-9a-fA-F]{6}$/;
  /** @type {Array<{_obj: string, [k: string]: unknown}>} */
  const steps = [];
  if (tool) steps.push({ _obj: 'select', _target: [{ _ref: tool }] });
  if (typeof s.toolPreset === 'string' && s.toolPreset.trim()) steps.push({ _obj: 'select', _target: [{ _ref: 'toolPreset', _name: s.toolPreset.trim() }] });
  for (const slot of ['foreground', 'background']) {
    const v = s[slot];
    if (v === undefined || v === null || v === '') continue;
    if (typeof v !== 'string' || !hex.test(v)) throw fail('INVALID_PARAMS', '颜色要写成 #rrggbb');
    steps.push({ _obj: 'set', _target: [{ _ref: 'color', _property: slot === 'foreground' ? 'foregroundColor' : 'backgroundColor' }], to: rgbOf(v) });
  }
  if (steps.length) await ps.modal('晴岚画匣 · 预设前置动作', null, async () => { await ps.play(steps); });
  return { applied: true, docId: doc.id, presetId: p.presetId, tool: tool || null, steps: steps.length };
}

module.exports = {
  info, listOpen, create, select, exportCopy, exportCheckpoint, exportAll, open, selectionRect, restoreSelection,
  clearSelection, selectionOps, marqueeSync, marqueeImport, presetPrepare, capturedSelections, docParam, selectRect, documentRecord, SESSION_ID,
};
