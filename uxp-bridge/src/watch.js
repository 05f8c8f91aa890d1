'use strict';
// Photoshop's own document events, passed on to the program as "project:document" events:
// the project list and the history log follow the user's work through them.
const { action } = require('photoshop');
const ps = require('./ps.js');
const { documentRecord } = require('./documents.js');

const KINDS = /** @type {Record<string, string>} */ ({ historyStateChanged: 'changed', save: 'exported', close: 'closed' });

/** @param {(event: object) => unknown} post */
function watchDocuments(post) {
  // What a closed document was, so that its closing can still name it.
  /** @type {Map<number, ReturnType<typeof documentRecord>>} */
  const known = new Map();
  let serial = 0;
  return action.addNotificationListener(Object.keys(KINDS), (event, descriptor) => {
    const d = /** @type {Record<string, unknown>} */ (descriptor || {});
    const id = typeof d.documentID === 'number' ? d.documentID : (ps.activeDocument() || { id: -1 }).id;
    const doc = ps.documentById(id);
    const record = doc ? documentRecord(doc) : known.get(id);
    if (!record) return;
    if (doc) known.set(id, record); else known.delete(id);
    serial += 1;
    post({
      type: 'project:document', kind: KINDS[event], id: record.sessionId + ':' + id + ':' + record.historyId + ':' + serial,
      at: new Date().toISOString(), document: record, docId: id, docName: record.name,
      historyStep: typeof d.name === 'string' ? d.name : undefined,
    });
  });
}

module.exports = { watchDocuments };
