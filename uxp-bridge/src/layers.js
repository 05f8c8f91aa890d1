'use strict';
// Layers, groups and channels: listing, the edits the pages and the assistant make, the
// groups results are kept in, and the probes that tell the program where its layers are.
const ps = require('./ps.js');
const { constants } = ps;
const { fail, intParam, textParam, boolParam, numParam, isObject } = require('./params.js');
const { docParam } = require('./documents.js');

/** @typedef {import('./params.js').Params} Params */
/** @typedef {import('./ps.js').Doc} Doc */
/** @typedef {import('./ps.js').Layer} Layer */

/** @param {Layer} l */
function kindOf(l) {
  const k = String(l.kind);
  return k === constants.LayerKind.NORMAL ? 'pixel' : k;
}

/** @param {Layer} l @returns {Record<string, unknown>} */
function row(l) {
  /** @type {Record<string, unknown>} */
  const r = {
    id: l.id, name: l.name, kind: kindOf(l), visible: l.visible, opacity: l.opacity, blendMode: String(l.blendMode),
    clipped: l.isClippingMask,
    locked: { any: l.locked, all: l.allLocked, pixels: l.pixelsLocked, position: l.positionLocked, transparency: l.transparentPixelsLocked },
  };
  if (l.kind === constants.LayerKind.GROUP) r.children = Array.from(l.layers || [], row);
  return r;
}

/** @param {Params} p */
function list(p) {
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '文档已经关了');
  return { docId: doc.id, layers: Array.from(doc.layers, row) };
}

/** @param {Params} p @returns {{doc: Doc, layer: Layer}} the named layer, else the active one */
function target(p) {
  const docId = intParam(p, 'docId');
  const id = intParam(p, 'layerId');
  if (id !== undefined) return ps.requireLayer(id, docId);
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '文档已经关了');
  const active = doc.activeLayers.length ? doc.activeLayers[0] : null;
  if (!active) throw fail('LAYER_NOT_FOUND', '没有选中的图层，也没给图层 ID');
  return { doc, layer: active };
}

/** @param {Params} p */
async function select(p) {
  const { doc, layer } = target(p);
  await ps.modal('晴岚画匣 · 选择图层', null, async () => {
    const before = ps.activate(doc);
    await ps.play([{ _obj: 'select', _target: ps.layerRef(layer.id), makeVisible: false }]);
    void before;
  });
  return { layerId: layer.id, docId: doc.id };
}

/** @param {Params} p */
async function create(p) {
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '文档已经关了');
  const name = (textParam(p, 'name', { max: 255 }) || '').trim() || '图层';
  const layer = await ps.modal('晴岚画匣 · 新建图层', doc, async () => {
    const before = ps.activate(doc);
    const made = await doc.createPixelLayer({ name });
    ps.restoreActive(before);
    return made;
  });
  if (!layer) throw fail('PS_FAILED', 'Photoshop 没有建出新图层');
  return { layerId: layer.id, docId: doc.id };
}

/** @param {Params} p */
async function rename(p) {
  const name = textParam(p, 'name', { required: true, max: 255 }) || '';
  const { doc, layer } = target(p);
  await ps.modal('晴岚画匣 · 重命名图层', doc, async () => { layer.name = name; });
  return { layerId: layer.id, docId: doc.id, name };
}

/** @param {Params} p */
async function remove(p) {
  intParam(p, 'layerId', { required: true });
  const { doc, layer } = target(p);
  const id = layer.id;
  await ps.modal('晴岚画匣 · 删除图层', doc, async () => { layer.delete(); });
  return { layerId: id, docId: doc.id };
}

/** @param {Doc} doc @param {Layer} layer @param {boolean} visible */
async function setVisible(doc, layer, visible) {
  try {
    await ps.modal(visible ? '晴岚画匣 · 显示图层' : '晴岚画匣 · 隐藏图层', doc, async () => { layer.visible = visible; });
  } catch (e) {
    if (layer.allLocked) throw fail('LAYER_LOCKED', '图层已锁定，改不了显示');
    throw e;
  }
}

/** @param {Params} p */
async function visibility(p) {
  const visible = boolParam(p, 'visible');
  if (visible === undefined) throw fail('INVALID_PARAMS', '缺少参数 visible');
  const { doc, layer } = target(p);
  if (layer.allLocked) throw fail('LAYER_LOCKED', '图层已锁定，改不了显示');
  await setVisible(doc, layer, visible);
  return { layerId: layer.id, docId: doc.id, visible: layer.visible };
}

/** @param {Params} p */
async function opacity(p) {
  const value = numParam(p, 'opacity', { required: true, min: 0, max: 100 });
  const { doc, layer } = target(p);
  await ps.modal('晴岚画匣 · 图层不透明度', doc, async () => { layer.opacity = /** @type {number} */ (value); });
  return { layerId: layer.id, docId: doc.id, opacity: layer.opacity };
}

/** @param {Layer} layer @returns {ArrayLike<Layer>} its siblings, itself included */
function siblings(layer, /** @type {Doc} */ doc) {
  return layer.parent ? layer.parent.layers || [] : doc.layers;
}

// What a solo hid, per layer, so that the second press brings it back as it was.
/** @type {Map<number, Array<[number, boolean]>>} */
const soloed = new Map();

/** @param {Params} p */
async function solo(p) {
  const { doc, layer } = target(p);
  const prior = soloed.get(layer.id);
  const others = Array.from(siblings(layer, doc)).filter((l) => l.id !== layer.id);
  await ps.modal(prior ? '晴岚画匣 · 取消独显' : '晴岚画匣 · 独显图层', doc, async () => {
    if (prior) {
      for (const [id, was] of prior) { const l = ps.layerById(doc, id); if (l) l.visible = was; }
      soloed.delete(layer.id);
    } else {
      soloed.set(layer.id, others.map((l) => /** @type {[number, boolean]} */ ([l.id, l.visible])));
      for (const l of others) l.visible = false;
      layer.visible = true;
    }
  });
  return { layerId: layer.id, docId: doc.id, solo: !prior, hidden: prior ? [] : others.map((l) => l.id) };
}

/** @param {Doc} doc @param {Layer} layer */
async function hasUserMask(doc, layer) {
  const [r] = await ps.play([{ _obj: 'get', _target: [{ _ref: 'property', _property: 'hasUserMask' }, { _ref: 'layer', _id: layer.id }, { _ref: 'document', _id: doc.id }] }]);
  return !!(r && r.hasUserMask);
}

/** @param {Params} p */
async function gotoMask(p) {
  const { doc, layer } = target(p);
  if (!(await hasUserMask(doc, layer))) throw fail('NO_MASK', '这个图层没有蒙版');
  await ps.modal('晴岚画匣 · 选择图层蒙版', null, async () => {
    ps.activate(doc);
    await ps.play([
      { _obj: 'select', _target: ps.layerRef(layer.id), makeVisible: false },
      { _obj: 'select', _target: [{ _ref: 'channel', _enum: 'channel', _value: 'mask' }], makeVisible: false },
    ]);
  });
  return { layerId: layer.id, docId: doc.id, mask: true };
}

const COLORS = new Set(['none', 'red', 'orange', 'yellowColor', 'grain', 'blue', 'violet', 'gray', 'seafoam', 'indigo', 'magenta', 'fuchsia']);
const COLOR_ALIASES = /** @type {Record<string, string>} */ ({ yellow: 'yellowColor', green: 'grain', purple: 'violet', grey: 'gray' });

/** @param {string} v */
function blendModeOf(v) {
  return Object.values(constants.BlendMode).find((m) => m === v) || null;
}

/** @param {Params} p */
async function properties(p) {
  const { doc, layer } = target(p);
  const name = textParam(p, 'name', { max: 255 });
  const visible = boolParam(p, 'visible');
  const op = numParam(p, 'opacity', { min: 0, max: 100 });
  const blend = textParam(p, 'blendMode');
  const mode = blend === undefined ? null : blendModeOf(blend);
  if (blend !== undefined && !mode) throw fail('INVALID_PARAMS', '不认识的混合模式：' + blend);
  const colorText = textParam(p, 'color');
  const color = colorText === undefined ? undefined : COLOR_ALIASES[colorText] || colorText;
  if (color !== undefined && !COLORS.has(color)) throw fail('INVALID_PARAMS', '不认识的图层颜色：' + colorText);
  await ps.modal('晴岚画匣 · 图层属性', doc, async () => {
    if (name !== undefined && name.trim()) layer.name = name;
    if (visible !== undefined) layer.visible = visible;
    if (op !== undefined) layer.opacity = op;
    if (mode) layer.blendMode = mode;
    if (color !== undefined) {
      await ps.play([{ _obj: 'set', _target: ps.layerRef(layer.id), to: { _obj: 'layer', color: { _enum: 'color', _value: color } } }]);
    }
  });
  return { layerId: layer.id, docId: doc.id };
}

/** @param {Params} p */
async function collapseAllGroups(p) {
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '文档已经关了');
  const groups = ps.allLayers(doc).filter((l) => l.kind === constants.LayerKind.GROUP);
  if (groups.length) {
    await ps.modal('晴岚画匣 · 折叠图层组', null, async () => {
      await ps.play(groups.map((g) => ({ _obj: 'set', _target: [{ _ref: 'property', _property: 'layerSectionExpanded' }, { _ref: 'layer', _id: g.id }], to: false })));
    });
  }
  return { docId: doc.id, collapsed: groups.length };
}

/** @param {Params} p @param {string} key */
function idList(p, key) {
  const v = p[key];
  if (!Array.isArray(v) || !v.length) throw fail('INVALID_PARAMS', '参数 ' + key + ' 应为非空的图层 ID 列表');
  return v.map((x, i) => {
    const n = typeof x === 'string' && /^\d+$/.test(x) ? Number(x) : x;
    if (!Number.isInteger(n)) throw fail('INVALID_PARAMS', '参数 ' + key + ' 的第 ' + (i + 1) + ' 项不是图层 ID');
    return /** @type {number} */ (n);
  });
}

/** @param {Params} p */
async function groupCreate(p) {
  const docId = intParam(p, 'docId');
  const doc = docId === undefined ? ps.requireActive() : ps.documentById(docId);
  if (!doc) throw fail('DOCUMENT_NOT_FOUND', '找不到文档');
  const ids = idList(p, 'layerIds');
  const layers = ids.map((id) => ps.layerById(doc, id));
  if (layers.some((l) => !l)) throw fail('LAYER_NOT_FOUND', '找不到要编组的图层');
  const name = (textParam(p, 'groupName', { max: 255 }) || textParam(p, 'name', { max: 255 }) || '').trim() || '组';
  const group = await ps.modal('晴岚画匣 · 编组', doc, async () => {
    const g = await doc.groupLayers(/** @type {Layer[]} */ (layers));
    if (g) g.name = name;
    return g;
  });
  if (!group) throw fail('PS_FAILED', 'Photoshop 没有建出图层组');
  return { groupId: group.id, groupName: group.name, docId: doc.id };
}

/** @param {Doc} doc @param {number} id */
function groupById(doc, id) {
  const g = ps.layerById(doc, id);
  return g && g.kind === constants.LayerKind.GROUP ? g : null;
}

/** @param {Params} p */
async function groupAdd(p) {
  const docId = intParam(p, 'docId', { required: true });
  const doc = ps.documentById(/** @type {number} */ (docId));
  const gid = intParam(p, 'groupId', { required: true });
  const group = doc ? groupById(doc, /** @type {number} */ (gid)) : null;
  if (!doc || !group) throw fail('GROUP_NOT_FOUND', '找不到原来的组');
  const ids = idList(p, 'layerIds');
  const layers = ids.map((id) => ps.layerById(doc, id));
  if (layers.some((l) => !l)) throw fail('LAYER_NOT_FOUND', '找不到要放进组里的图层');
  await ps.modal('晴岚画匣 · 加入图层组', doc, async () => {
    // In the order given, each at the top of the group: the last one ends up on top.
    for (const l of /** @type {Layer[]} */ (layers)) l.move(group, constants.ElementPlacement.PLACEINSIDE);
  });
  return { groupId: group.id, docId: doc.id };
}

/** @param {Params} p */
function stampProbe(p) {
  const docId = intParam(p, 'docId', { required: true });
  const doc = ps.documentById(/** @type {number} */ (docId));
  if (!doc) throw fail('DOCUMENT_NOT_FOUND', '找不到文档');
  const top = Array.from(doc.layers);
  const active = ps.activeDocument();
  const groups = (Array.isArray(p.groupIds) ? p.groupIds : []).map((gid) => {
    const at = top.findIndex((l) => l.id === gid);
    if (at < 0) return { groupId: gid, found: false };
    const near = [];
    for (let i = Math.max(0, at - 3); i < Math.min(top.length, at + 4); i++) {
      const l = top[i];
      const isGroup = l.kind === constants.LayerKind.GROUP;
      near.push({
        id: l.id, name: l.name, kind: kindOf(l), index: i, hasChildren: isGroup ? (l.layers || []).length > 0 : null,
        children: isGroup ? Array.from(l.layers || [], (c) => ({ id: c.id, name: c.name, kind: kindOf(c) })) : [],
      });
    }
    return { groupId: gid, found: true, groupIndex: at, siblingIds: top.map((l) => l.id), near };
  });
  return { ok: true, isActiveDocument: !!active && active.id === doc.id, activeLayerIds: Array.from(doc.activeLayers, (l) => l.id), groups };
}

/**
 * The layers of one result group the program owns: which of them the call may touch, with
 * the reasons the review shows when it cannot.
 * @param {Params} p
 */
function owned(p) {
  const docId = intParam(p, 'docId', { required: true });
  const doc = ps.documentById(/** @type {number} */ (docId));
  if (!doc) return { reason: 'DOCUMENT_CLOSED' };
  const active = ps.activeDocument();
  if ((!active || active.id !== doc.id) && boolParam(p, 'allowSwitchDocument') !== true) return { reason: 'NOT_ACTIVE_DOCUMENT' };
  const gid = intParam(p, 'groupId', { required: true });
  const group = groupById(doc, /** @type {number} */ (gid));
  if (!group) return { reason: 'GROUP_MISSING' };
  const ids = Array.isArray(p.ownedLayerIds) ? p.ownedLayerIds.filter(Number.isInteger) : [];
  if (!ids.length) return { reason: 'NO_TARGET' };
  const inside = Array.from(group.layers || []);
  // In the order the program gave them, which is the order of its findings.
  const layers = inside.filter((l) => ids.includes(l.id)).sort((a, b) => ids.indexOf(a.id) - ids.indexOf(b.id));
  if (!layers.length) return { reason: 'NOTHING_IN_GROUP' };
  return { doc, group, layers, ids };
}

/** @param {Doc} doc @param {Layer} layer */
async function zoomTo(doc, layer) {
  const b = ps.layerBounds(layer);
  const w = Math.max(1, b.right - b.left), h = Math.max(1, b.bottom - b.top);
  // Photoshop has no scripted "zoom to these bounds": the zoom that shows the region at about
  // a third of the document's size, then the region in the middle of the window.
  const percent = Math.max(1, Math.min(3200, Math.round((100 * Math.min(doc.width / w, doc.height / h)) / 3)));
  try {
    await ps.play([
      { _obj: 'set', _target: [{ _ref: 'property', _property: 'zoom' }, { _ref: 'document', _id: doc.id }], to: { _obj: 'zoom', zoom: { _unit: 'percentUnit', _value: percent } } },
      { _obj: 'set', _target: [{ _ref: 'property', _property: 'center' }, { _ref: 'document', _id: doc.id }], to: { _obj: 'paint', horizontal: { _unit: 'pixelsUnit', _value: (b.left + b.right) / 2 }, vertical: { _unit: 'pixelsUnit', _value: (b.top + b.bottom) / 2 } } },
    ]);
    return 'complete';
  } catch (_) {
    return 'zoom-failed';
  }
}

/** @param {Params} p */
async function soloOwned(p) {
  const o = owned(p);
  if (!o.doc || !o.layers) return { ok: false, reason: o.reason, applied: [] };
  const soloId = intParam(p, 'soloLayerId', { required: true });
  const doc = o.doc, group = o.group;
  const soloLayer = ps.layerById(doc, /** @type {number} */ (soloId));
  if (!soloLayer) return { ok: false, reason: 'SOLO_LAYER_MISSING', applied: [] };
  if (!o.layers.some((l) => l.id === soloLayer.id)) return { ok: false, reason: 'SOLO_NOT_IN_CONTAINER', applied: [] };
  const layers = o.layers;
  /** @type {Array<Record<string, unknown>>} */
  const applied = [];
  let step = 'complete';
  await ps.modal('晴岚画匣 · 只看这一处', doc, async () => {
    ps.activate(doc);
    if (group && !group.visible) group.visible = true;
    for (const l of layers) {
      const want = l.id === soloLayer.id;
      if (l.visible !== want) l.visible = want;
      applied.push({ layerId: l.id, visible: want });
    }
    if (boolParam(p, 'focusRegion')) step = await zoomTo(doc, soloLayer);
  });
  const mine = applied.find((a) => a.layerId === soloLayer.id);
  if (mine) mine._focusLog = { step };
  return { ok: true, applied };
}

/** @param {Params} p */
async function showOwned(p) {
  const o = owned(p);
  if (!o.doc || !o.layers) return { ok: false, reason: o.reason, applied: [] };
  const doc = o.doc, group = o.group, layers = o.layers;
  await ps.modal('晴岚画匣 · 显示全部痕迹', doc, async () => {
    ps.activate(doc);
    if (group && !group.visible) group.visible = true;
    for (const l of layers) if (!l.visible) l.visible = true;
  });
  return { ok: true, applied: layers.map((l) => ({ layerId: l.id, visible: true })) };
}

/** @param {Params} p */
function channelList(p) {
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '文档已经关了');
  return { docId: doc.id, channels: Array.from(doc.channels, (c, index) => ({ index, name: c.name, kind: String(c.kind), visible: c.visible })) };
}

/** @param {Params} p */
async function channelVisibility(p) {
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '文档已经关了');
  const visible = boolParam(p, 'visible');
  if (visible === undefined) throw fail('INVALID_PARAMS', '缺少参数 visible');
  const channels = Array.from(doc.channels);
  const byIndex = typeof p.channelId === 'number' ? channels[p.channelId] : undefined;
  const channel = byIndex || channels.find((c) => c.name === p.channelId);
  if (!channel) throw fail('CHANNEL_NOT_FOUND', '找不到通道：' + String(p.channelId));
  await ps.modal('晴岚画匣 · 通道显示', null, async () => { channel.visible = visible; });
  return { docId: doc.id, channelId: p.channelId, name: channel.name, visible: channel.visible };
}

const CURVE_CHANNELS = /** @type {Record<string, string>} */ ({ composite: 'composite', red: 'red', green: 'green', blue: 'blue' });

/**
 * @param {Doc} doc @param {string} name @param {Array<{channel: string, points: number[][]}>} channels
 * @param {Layer | null} clipTo
 */
async function makeCurves(doc, name, channels, clipTo) {
  return ps.modal('晴岚画匣 · ' + name, doc, async () => {
    const before = ps.activate(doc);
    /** @type {Array<{_obj: string, [k: string]: unknown}>} */
    const steps = [];
    if (clipTo) steps.push({ _obj: 'select', _target: ps.layerRef(clipTo.id), makeVisible: false });
    steps.push({
      _obj: 'make', _target: [{ _ref: 'adjustmentLayer' }],
      using: {
        _obj: 'adjustmentLayer', name, group: !!clipTo,
        type: {
          _obj: 'curves', presetKind: { _enum: 'presetKindType', _value: 'presetKindCustom' },
          adjustment: channels.map((c) => ({
            _obj: 'curvesAdjustment',
            channel: { _ref: 'channel', _enum: 'channel', _value: CURVE_CHANNELS[c.channel] },
            curve: c.points.map(([x, y]) => ({ _obj: 'paint', horizontal: x, vertical: y })),
          })),
        },
      },
    });
    await ps.play(steps);
    const made = doc.activeLayers.length ? doc.activeLayers[0] : null;
    ps.restoreActive(before);
    return made;
  });
}

/** @param {Params} p */
async function curves(p) {
  const doc = docParam(p, 'DOCUMENT_NOT_FOUND', '文档已经关了');
  const list = Array.isArray(p.channels) ? p.channels : [];
  const channels = list.map((c) => {
    const ch = isObject(c) ? /** @type {Record<string, unknown>} */ (c) : {};
    const pts = Array.isArray(ch.points) ? ch.points : [];
    const ok = typeof ch.channel === 'string' && CURVE_CHANNELS[ch.channel] && pts.length >= 2 && pts.length <= 32
      && pts.every((q) => Array.isArray(q) && q.length === 2 && q.every((v) => typeof v === 'number' && v >= 0 && v <= 255));
    if (!ok) throw fail('CURVES_INVALID', '每个通道要 2～32 个 [输入, 输出] 点，数值 0～255');
    return { channel: /** @type {string} */ (ch.channel), points: /** @type {number[][]} */ (pts) };
  });
  if (!channels.length) throw fail('CURVES_INVALID', '至少要一个通道');
  const clipped = boolParam(p, 'clipped') || false;
  const base = clipped ? (doc.activeLayers.length ? doc.activeLayers[0] : null) : null;
  if (clipped && !base) throw fail('LAYER_NOT_FOUND', '要剪贴到的图层不在了');
  const name = (textParam(p, 'name', { max: 80 }) || '').trim() || '曲线';
  const layer = await makeCurves(doc, name, channels, base);
  return { layerId: layer ? layer.id : null, docId: doc.id, clipped };
}

/**
 * 「应用修复曲线」: a curves layer clipped to the result that lifts green a little in the
 * middle tones, where generated images most often drift towards magenta.
 * @param {Params} p
 */
async function magentaFix(p) {
  const { doc, layer } = target(p);
  const made = await makeCurves(doc, '修复偏洋红', [{ channel: 'green', points: [[0, 0], [128, 136], [255, 255]] }], layer);
  return { layerId: made ? made.id : null, baseLayerId: layer.id, docId: doc.id, clipped: true };
}

module.exports = {
  list, select, create, rename, remove, visibility, opacity, solo, gotoMask, properties, collapseAllGroups, groupCreate,
  groupAdd, stampProbe, soloOwned, showOwned, channelList, channelVisibility, curves, magentaFix, target, kindOf, row, hasUserMask,
};
