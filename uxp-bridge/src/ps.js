'use strict';
// Photoshop as the actions use it: documents and layers by id, one modal scope per change
// with one history state, and batchPlay whose refusals become errors instead of records
// nobody reads.
const { app, core, action, constants } = require('photoshop');
const { fail, ActionError } = require('./params.js');

/** @typedef {import('photoshop').app} App */
/** @typedef {ReturnType<typeof activeDocument>} MaybeDoc */
/** @typedef {NonNullable<MaybeDoc>} Doc */
/** @typedef {Doc['layers'][number]} Layer */
/** @typedef {{left: number, top: number, right: number, bottom: number}} Rect */

const NO_DOCUMENT = ['NO_DOCUMENT', '没有打开的 Photoshop 文档'];

function openDocuments() {
  const list = app.documents;
  const out = [];
  for (let i = 0; i < list.length; i++) out.push(list[i]);
  return out;
}

function activeDocument() {
  // With no document open, Photoshop has no active one; reading it then is not an error the
  // user should see as such.
  if (app.documents.length === 0) return null;
  return app.activeDocument || null;
}

/** @param {number} id */
function documentById(id) {
  return openDocuments().find((d) => d.id === id) || null;
}

function requireActive() {
  const d = activeDocument();
  if (!d) throw fail(NO_DOCUMENT[0], NO_DOCUMENT[1]);
  return d;
}

/**
 * @param {Doc} doc
 * @returns {Layer[]} every layer, groups and their contents, top first
 */
function allLayers(doc) {
  /** @type {Layer[]} */
  const out = [];
  /** @param {ArrayLike<Layer> | null} list */
  const walk = (list) => {
    if (!list) return;
    for (let i = 0; i < list.length; i++) {
      const l = list[i];
      out.push(l);
      if (l.kind === constants.LayerKind.GROUP) walk(l.layers);
    }
  };
  walk(doc.layers);
  return out;
}

/** @param {Doc} doc @param {number} id */
function layerById(doc, id) {
  return allLayers(doc).find((l) => l.id === id) || null;
}

/**
 * A layer of any open document, with the document it is in.
 * @param {number} id @param {number | undefined} docId
 * @returns {{doc: Doc, layer: Layer} | null}
 */
function findLayer(id, docId) {
  const docs = docId === undefined ? openDocuments() : [documentById(docId)].filter((d) => d !== null);
  for (const doc of docs) {
    if (!doc) continue;
    const layer = layerById(doc, id);
    if (layer) return { doc, layer };
  }
  return null;
}

/** @param {number} id @param {number | undefined} docId */
function requireLayer(id, docId) {
  const found = findLayer(id, docId);
  if (!found) throw fail('LAYER_NOT_FOUND', '找不到图层 ' + id + '（可能已被删除）');
  return found;
}

/** @param {Doc} doc @returns {Rect | null} */
function selectionBounds(doc) {
  const b = doc.selection.bounds;
  if (!b) return null;
  const r = { left: Math.floor(b.left), top: Math.floor(b.top), right: Math.ceil(b.right), bottom: Math.ceil(b.bottom) };
  return r.right > r.left && r.bottom > r.top ? r : null;
}

/** @param {Doc} doc @param {Rect} r @returns {Rect | null} the part of r on the canvas */
function onCanvas(doc, r) {
  const c = { left: Math.max(0, r.left), top: Math.max(0, r.top), right: Math.min(doc.width, r.right), bottom: Math.min(doc.height, r.bottom) };
  return c.right > c.left && c.bottom > c.top ? c : null;
}

/** @param {Layer} layer @returns {Rect} */
function layerBounds(layer) {
  const b = layer.bounds;
  return { left: b.left, top: b.top, right: b.right, bottom: b.bottom };
}

/** @param {Doc} doc */
function historyStateId(doc) {
  const h = doc.activeHistoryState;
  return h ? h.id : 0;
}

/**
 * Runs `work` in one modal scope. With a document, everything it changes there becomes one
 * history state named `name`, so one 「撤销」 takes back exactly this step; a failure inside
 * rolls the document back to where it was.
 * @template T
 * @param {string} name @param {Doc | null} doc @param {() => Promise<T>} work
 * @returns {Promise<T>}
 */
async function modal(name, doc, work) {
  try {
    return await core.executeAsModal(async (context) => {
      const suspension = doc ? await context.hostControl.suspendHistory({ documentID: doc.id, name }) : null;
      try {
        const result = await work();
        if (suspension) await context.hostControl.resumeHistory(suspension, true);
        return result;
      } catch (e) {
        if (suspension) await context.hostControl.resumeHistory(suspension, false);
        throw e;
      }
    }, { commandName: name });
  } catch (e) {
    throw busyOr(e);
  }
}

/** @param {unknown} e */
function busyOr(e) {
  if (e instanceof ActionError) return e;
  const err = /** @type {{number?: number, message?: string}} */ (e || {});
  const text = String(err.message || e);
  // Another modal state (a dialog, a running tool, another plug-in) holds Photoshop.
  if (err.number === 9 || /modal state/i.test(text)) return fail('PS_BUSY', 'Photoshop 正忙（可能开着对话框或正在用某个工具），这一步没做；关掉对话框后再试', { raw: text });
  return fail('PS_FAILED', 'Photoshop 没能完成这一步：' + text, { raw: text });
}

/**
 * @param {Array<{_obj: string, [key: string]: unknown}>} descriptors
 * @returns {Promise<Array<Record<string, any>>>}
 */
async function play(descriptors) {
  const results = await action.batchPlay(descriptors.map((d) => Object.assign({ _options: { dialogOptions: 'dontDisplay' } }, d)), {});
  for (const r of results) {
    if (r && r._obj === 'error') throw fail('PS_REFUSED', 'Photoshop 拒绝了这一步：' + String(r.message || r.result), { raw: JSON.stringify(r) });
  }
  return results;
}

/** @param {number} id */
const layerRef = (id) => [{ _ref: 'layer', _id: id }];

/** The document to change: made the active one for the steps that only work there. @param {Doc} doc */
function activate(doc) {
  const before = activeDocument();
  if (!before || before.id !== doc.id) app.activeDocument = doc;
  return before;
}

/** @param {MaybeDoc} doc */
function restoreActive(doc) {
  if (doc && documentById(doc.id) && activeDocument() !== doc && (activeDocument() || { id: -1 }).id !== doc.id) app.activeDocument = doc;
}

module.exports = {
  app, constants, NO_DOCUMENT, openDocuments, activeDocument, documentById, requireActive, allLayers, layerById, findLayer,
  requireLayer, selectionBounds, onCanvas, layerBounds, historyStateId, modal, play, layerRef, activate, restoreActive,
};
