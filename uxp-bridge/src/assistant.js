'use strict';
// What the in-app assistant asks of Photoshop besides captures: the view it looks at and the
// selections it makes from coordinates (always read back, so it knows they took).
const ps = require('./ps.js');
const { constants } = ps;
const { fail, intParam, textParam, numParam, rectParam, isObject, withSize } = require('./params.js');

/** @typedef {import('./params.js').Params} Params */

/** @param {import('./ps.js').Doc} doc */
async function zoomPercent(doc) {
  try {
    const [r] = await ps.play([{ _obj: 'get', _target: [{ _ref: 'property', _property: 'zoom' }, { _ref: 'document', _id: doc.id }] }]);
    const z = r && r.zoom;
    const v = z && typeof z === 'object' ? Number(z._value) : Number(z);
    return Number.isFinite(v) && v > 0 ? Math.round(v * 100) / 100 : 100;
  } catch (_) {
    return 100;
  }
}

async function viewState() {
  const doc = ps.activeDocument();
  if (!doc) return { activeDocumentBound: false, status: 'unavailable' };
  const whole = { left: 0, top: 0, right: doc.width, bottom: doc.height };
  const zoom = await zoomPercent(doc);
  const revision = ps.historyStateId(doc);
  return {
    docId: doc.id, docName: doc.title, activeDocumentBound: true, status: 'available', bounds: whole, contentRevision: revision,
    zoomPercent: zoom, viewTransform: [zoom / 100, 0, 0, zoom / 100, 0, 0], scaleFactor: 1,
    viewSignature: 'v' + doc.id + '-' + zoom + '-' + revision,
  };
}

/** @param {Params} p @param {import('./ps.js').Doc} doc */
function sameDocument(p, doc) {
  const w = intParam(p, 'docWidth'), h = intParam(p, 'docHeight');
  if ((w !== undefined && w !== doc.width) || (h !== undefined && h !== doc.height)) throw fail('DOCUMENT_CHANGED', '文档尺寸变了，坐标对不上');
  const expiresAt = numParam(p, 'expiresAt');
  if (expiresAt !== undefined && Date.now() > expiresAt) throw fail('ASSISTANT_SELECT_EXPIRED', '这张图看得太久以前了，画面可能变了：先重新看图');
}

/** @param {Params} p */
async function selectShapes(p) {
  const docId = intParam(p, 'docId');
  const doc = docId === undefined ? ps.requireActive() : ps.documentById(docId);
  if (!doc) throw fail('DOCUMENT_NOT_FOUND', '找不到要建选区的文档');
  sameDocument(p, doc);
  const list = Array.isArray(p.shapes) ? p.shapes : [];
  if (!list.length || list.length > 10) throw fail('INVALID_PARAMS', '一次给 1～10 个框');
  const shapes = list.map((s, i) => {
    const r = /** @type {import('./ps.js').Rect} */ (rectParam(s, 'shapes[' + i + ']'));
    return { rect: r, ellipse: isObject(s) && /** @type {Record<string, unknown>} */ (s).shape === 'ellipse' };
  });
  const add = textParam(p, 'mode') === 'add';
  // The selection is made in the document named, which stays where it is among the open ones:
  // the user's front document does not change under the assistant.
  await ps.modal('晴岚画匣 · 建选区', doc, async () => {
    for (let i = 0; i < shapes.length; i++) {
      const { rect, ellipse } = shapes[i];
      const mode = i === 0 && !add ? constants.SelectionType.REPLACE : constants.SelectionType.EXTEND;
      if (ellipse) await doc.selection.selectEllipse(rect, mode);
      else await doc.selection.selectRectangle(rect, mode);
    }
  });
  const bounds = ps.selectionBounds(doc);
  return { applied: true, verified: !!bounds, docId: doc.id, shapes: shapes.length, bounds: bounds ? withSize(bounds) : null };
}

/** @param {Params} p */
async function applySelection(p) {
  const docId = intParam(p, 'docId', { required: true });
  const doc = ps.documentById(/** @type {number} */ (docId));
  if (!doc) throw fail('DOCUMENT_NOT_FOUND', '要建选区的文档已经关了');
  if (p.confirmed !== true) return { applied: false, docId: doc.id };
  sameDocument(p, doc);
  const rect = rectParam(p.rect, 'rect');
  if (!rect) throw fail('INVALID_PARAMS', '缺少参数 rect');
  await ps.modal('晴岚画匣 · 语义选区', doc, async () => {
    await doc.selection.selectRectangle(rect, constants.SelectionType.REPLACE);
  });
  // Applied only if Photoshop now holds exactly this rectangle: a selection left from before
  // must not pass for the one the user confirmed.
  const bounds = ps.selectionBounds(doc);
  const same = !!bounds && bounds.left === rect.left && bounds.top === rect.top && bounds.right === rect.right && bounds.bottom === rect.bottom;
  return { applied: same, docId: doc.id, selection: bounds ? withSize(bounds) : null, candidateId: p.candidateId === undefined ? null : p.candidateId };
}

module.exports = { viewState, selectShapes, applySelection };
