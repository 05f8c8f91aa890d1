'use strict';
// The retouch-trace review's marks and jumps, the return lab's before-and-after probe, and
// the graphics packs a preset may need.
const { storage } = require('uxp');
const ps = require('./ps.js');
const { constants } = ps;
const files = require('./files.js');
const { seamTokens } = require('./pixels.js');
const { drawBoxes, placeImage, encodePngStored } = require('./place.js');
const { kindOf } = require('./layers.js');
const { docParam, selectRect } = require('./documents.js');
const { fail, intParam, textParam, boolParam, numParam, rectParam, isObject, withSize } = require('./params.js');

/** @typedef {import('./params.js').Params} Params */
/** @typedef {import('./ps.js').Doc} Doc */
/** @typedef {import('./ps.js').Layer} Layer */

const TRACE_GROUP = 'AI修图痕迹检测标注';

/** @param {Params} p */
async function seamApply(p) {
  const token = textParam(p, 'token', { required: true }) || '';
  const seen = seamTokens.get(token);
  if (!seen) throw fail('SEAM_TOKEN_UNKNOWN', '这次检测的截图已经过期（插件重启过或检测太久以前），请重新检测');
  const expiresAt = numParam(p, 'expiresAt');
  if ((expiresAt !== undefined && Date.now() > expiresAt) || Date.now() > seen.expiresAt + 10 * 60000) throw fail('SEAM_EXPIRED', '检测结果已过期，请重新检测');
  const doc = ps.documentById(seen.docId);
  if (!doc) throw fail('DOCUMENT_CLOSED', '文档已关闭');
  const active = ps.activeDocument();
  if (!active || active.id !== doc.id) throw fail('NOT_ACTIVE_DOCUMENT', '检测的文档不是当前文档，请先切回那个文档');
  if (ps.historyStateId(doc) !== seen.historyId) throw fail('DOCUMENT_CHANGED', '检测之后文档又改过了，标注对不上，请重新检测');
  const raw = Array.isArray(p.boxes) ? p.boxes : [];
  /** @type {Array<{rect: import('./ps.js').Rect, label: string, index: unknown}>} */
  const boxes = [];
  for (const b of raw) {
    if (!isObject(b)) continue;
    const box = /** @type {Record<string, unknown>} */ (b);
    let rect;
    try { rect = rectParam(box, 'box'); } catch (_) { continue; }
    const on = rect ? ps.onCanvas(doc, rect) : null;
    if (!on) continue;
    boxes.push({ rect: on, label: (textParam(box, 'label', { max: 120 }) || '').trim() || '痕迹', index: box.itemIndex });
  }
  const made = await ps.modal('晴岚画匣 · 标出修图痕迹', doc, async () => drawBoxes(doc, boxes, TRACE_GROUP));
  const historyId = ps.historyStateId(doc);
  seamTokens.delete(token);
  return {
    candidateCount: made.layers.length, placed: made.layers.length, layerId: made.group.id, historyId,
    groupId: made.group.id, layerIds: made.layers.map((l) => l.id), boxIndexes: boxes.map((b) => b.index),
  };
}

/** @param {Params} p */
async function focusRegion(p) {
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '要定位的文档已经关了');
  const region = rectParam(p.region, 'region');
  if (!region) throw fail('INVALID_PARAMS', '缺少参数 region');
  const area = ps.onCanvas(doc, region);
  if (!area) throw fail('REGION_OUTSIDE', '要定位的区域在画布外面');
  // The review's own marks and jumps move the history on, so only a change of size tells
  // that the region no longer means the same pixels.
  const w = intParam(p, 'docWidth'), h = intParam(p, 'docHeight');
  if ((w !== undefined && w !== doc.width) || (h !== undefined && h !== doc.height)) throw fail('DOCUMENT_CHANGED', '文档尺寸变了，位置对不上，请重新检测');
  // Marching ants around the region show where to look without changing a pixel.
  await ps.modal('晴岚画匣 · 定位区域', null, async () => { ps.activate(doc); await selectRect(doc, area); });
  return { ok: true, docId: doc.id, region: withSize(area), candidateId: p.candidateId === undefined ? null : p.candidateId };
}

/** @param {Params} p */
function seamReview(p) {
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '文档已经关了');
  const groups = ps.allLayers(doc).filter((l) => l.kind === constants.LayerKind.GROUP && l.name === TRACE_GROUP);
  return { docId: doc.id, groups: groups.map((g) => ({ groupId: g.id, name: g.name, layerIds: Array.from(g.layers || [], (l) => l.id) })) };
}

/** @param {Doc} doc */
function layerStates(doc) {
  /** @type {Array<{id: number, name: string, visible: boolean, parentId: number | null, effective: boolean}>} */
  const out = [];
  /** @param {ArrayLike<Layer> | null} list @param {number | null} parent @param {boolean} shown */
  const walk = (list, parent, shown) => {
    for (const l of Array.from(list || [])) {
      out.push({ id: l.id, name: l.name, visible: l.visible, parentId: parent, effective: shown && l.visible });
      if (l.kind === constants.LayerKind.GROUP) walk(l.layers, l.id, shown && l.visible);
    }
  };
  walk(doc.layers, null, true);
  return out;
}

/** @param {Params} p */
function probeSnapshot(p) {
  const doc = docParam(p, 'NO_DOCUMENT', '没有打开的 Photoshop 文档');
  return { ok: true, docId: doc.id, docName: doc.title, layers: layerStates(doc).map((l) => ({ id: l.id, name: l.name, visible: l.visible })) };
}

/**
 * Places a small grey probe the way results are placed and reports what that did to the
 * rest of the layer tree, so the return lab can show whether a return disturbs the user's
 * layers.
 * @param {Params} p
 */
async function probeRun(p) {
  const doc = docParam(p, 'NO_DOCUMENT', '没有打开的 Photoshop 文档');
  const kind = p.layerType === 'pixel' ? 'pixel' : 'smartObject';
  const beforeActive = ps.activeDocument();
  const before = layerStates(doc);
  const w = Math.max(1, Math.min(64, doc.width)), h = Math.max(1, Math.min(64, doc.height));
  const png = encodePngStored(w, h, 3, new Uint8Array(w * h * 3).fill(128));
  const layer = await ps.modal('晴岚画匣 · 回图对照实验', doc, async () => {
    const prior = ps.activate(doc);
    const made = await placeImage(doc, { bytes: png, kind: 'png' }, { left: 0, top: 0, right: w, bottom: h }, kind, 'K4 回图对照实验');
    ps.restoreActive(prior);
    return made;
  });
  const after = layerStates(doc);
  const byId = new Map(after.map((l) => [l.id, l]));
  const changes = { removed: /** @type {object[]} */ ([]), visibilityChanged: /** @type {object[]} */ ([]), effectiveVisibilityChanged: /** @type {object[]} */ ([]), parentChanged: /** @type {object[]} */ ([]), ancestorChanged: /** @type {object[]} */ ([]) };
  for (const l of before) {
    const now = byId.get(l.id);
    if (!now) { changes.removed.push({ id: l.id, name: l.name }); continue; }
    if (now.visible !== l.visible) changes.visibilityChanged.push({ id: l.id, name: l.name, from: l.visible, to: now.visible });
    if (now.effective !== l.effective) changes.effectiveVisibilityChanged.push({ id: l.id, name: l.name, from: l.effective, to: now.effective });
    if (now.parentId !== l.parentId) changes.parentChanged.push({ id: l.id, name: l.name, from: l.parentId, to: now.parentId });
  }
  const changed = Object.values(changes).some((list) => list.length > 0);
  const afterActive = ps.activeDocument();
  return {
    ok: true, docId: doc.id, docName: doc.title,
    before: { layers: before.map((l) => ({ id: l.id, name: l.name, visible: l.visible })) },
    after: { layers: after.map((l) => ({ id: l.id, name: l.name, visible: l.visible })) },
    changes, targetDrift: (beforeActive ? beforeActive.id : null) !== (afterActive ? afterActive.id : null),
    baselineSource: 'modal-entry', firstChangedStage: changed ? 'place' : null,
    receipt: { historyGrouped: true, layerId: layer.id, kind: kindOf(layer) },
    params: { strategy: p.strategy, imageKind: p.imageKind, layerType: p.layerType, target: p.target },
  };
}

const PACK_TYPES = /** @type {Record<string, string>} */ ({ csh: 'customShape', abr: 'brush', pat: 'pattern', tpl: 'toolPreset' });
const PACKS_FILE = 'graphics-packs.json';

async function readPacks() {
  try {
    const folder = await files.lfs.getDataFolder();
    const entry = await folder.getEntry(PACKS_FILE);
    const list = JSON.parse(String(await entry.read({ format: storage.formats.utf8 })));
    return Array.isArray(list) ? list : [];
  } catch (_) {
    return [];
  }
}

/** @param {object[]} list */
async function writePacks(list) {
  const folder = await files.lfs.getDataFolder();
  const file = await folder.createFile(PACKS_FILE, { overwrite: true });
  await file.write(JSON.stringify(list), { format: storage.formats.utf8 });
}

async function listPacks() {
  return { packs: await readPacks() };
}

/**
 * Asks the user for a shapes, brushes, patterns or tool-presets file and loads it into
 * Photoshop; the pack is remembered so presets that need it can tell it is there.
 * @param {Params} p
 */
async function installPack(p) {
  if (boolParam(p, 'confirmed') !== true) throw fail('CONFIRMATION_REQUIRED', '安装图形包要先在页面上确认');
  const id = textParam(p, 'packId', { required: true }) || '';
  if (!/^[A-Za-z0-9_-]{1,80}$/.test(id)) throw fail('INVALID_PARAMS', '图形包编号无效');
  const file = await files.lfs.getFileForOpening({ types: Object.keys(PACK_TYPES), allowMultiple: false });
  if (!file) return { cancelled: true };
  const ext = (String(file.name).split('.').pop() || '').toLowerCase();
  const property = PACK_TYPES[ext];
  if (!property) throw fail('INVALID_PARAMS', '不认识的图形包文件：' + file.name);
  const token = files.lfs.createSessionToken(file);
  await ps.modal('晴岚画匣 · 安装图形包', null, async () => {
    await ps.play([{ _obj: 'set', _target: [{ _ref: 'property', _property: property }, { _ref: 'application', _enum: 'ordinal', _value: 'targetEnum' }], to: { _path: token, _kind: 'local' }, append: true }]);
  });
  const pack = { id, name: String(file.name), kind: property, installedAt: new Date().toISOString() };
  const list = (await readPacks()).filter((x) => x && x.id !== id);
  list.push(pack);
  await writePacks(list);
  return { installed: true, pack };
}

module.exports = { seamApply, focusRegion, seamReview, probeSnapshot, probeRun, listPacks, installPack, TRACE_GROUP };
