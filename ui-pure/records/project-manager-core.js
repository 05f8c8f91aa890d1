/* K4ProjectManagerCore — the rules under the project schedule: the status of each tracked
 * Photoshop image, the questions the user is asked when a tracked image is closed, exported or
 * edited again after it was done, and which project a capture belongs to. Identity is the
 * plug-in's session of an open document plus Photoshop's document id; names never establish it,
 * because two open images may share a name and a saved image may be renamed. Records live in
 * K4ProductData; this module keeps only the last list of open documents. */
(function (root) {
  'use strict';

  const statuses = Object.freeze([
    Object.freeze({ value: 'pending', label: '未标注' }),
    Object.freeze({ value: 'completed', label: '已完成' }),
    Object.freeze({ value: 'abandoned', label: '已弃用' }),
    Object.freeze({ value: 'later', label: '稍后继续' }),
    Object.freeze({ value: 'exported', label: '已导出' }),
    Object.freeze({ value: 'reworking', label: '返工中' }),
  ]);
  const STATUS_VALUES = statuses.map((s) => s.value);
  const DOCUMENT_KINDS = ['closed', 'changed', 'exported'];

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const fail = (message) => new Error(message);
  const hasHistory = (d) => d && d.historyId !== undefined && d.historyId !== null;

  function validDocument(d) {
    return isObject(d) && typeof d.sessionId === 'string' && d.sessionId !== '' && Number.isSafeInteger(d.id);
  }
  function sameSession(a, b) {
    return validDocument(a) && validDocument(b) && a.sessionId === b.sessionId && a.id === b.id;
  }
  function revision(d) {
    return validDocument(d) && hasHistory(d) ? JSON.stringify([d.sessionId, d.id, String(d.historyId)]) : null;
  }
  const decisionOf = (item) => (item && isObject(item.document) && isObject(item.document.projectDecision) ? item.document.projectDecision : null);
  const unmarked = (item) => item.status === 'pending' && !decisionOf(item);
  function displayStatus(item) {
    if (!item) return 'pending';
    const decision = decisionOf(item);
    return item.status === 'pending' && decision && decision.choice === 'later' ? 'later' : item.status;
  }

  // The fields of a tracked document; the decision is the item's and never comes from Photoshop.
  function documentRecord(doc, open, decision) {
    const out = { sessionId: doc.sessionId, id: doc.id, name: doc.name === undefined ? '' : doc.name, path: doc.path === undefined ? '' : doc.path };
    if (doc.width !== undefined) out.width = doc.width;
    if (doc.height !== undefined) out.height = doc.height;
    if (hasHistory(doc)) out.historyId = doc.historyId;
    out.open = open;
    if (decision) out.projectDecision = decision;
    return out;
  }

  function projectIdForCapture(projects, selectedId, capture, documents) {
    const project = (Array.isArray(projects) ? projects : []).find((p) => p && p.id === selectedId);
    if (!project || !isObject(capture) || !Number.isSafeInteger(capture.docId)) return '';
    const open = (Array.isArray(documents) ? documents : []).filter((d) => validDocument(d) && d.id === capture.docId && d.name === capture.docName);
    if (open.length !== 1) return '';
    const bound = (project.items || []).filter((i) => sameSession(i.document, open[0]));
    return bound.length === 1 ? project.id : '';
  }

  function createManager(options) {
    const o = options || {};
    const data = o.data;
    const randomId = typeof o.randomId === 'function' ? o.randomId : () => Math.random().toString(36).slice(2);
    const onChange = typeof o.onChange === 'function' ? o.onChange : () => {};
    let documents = [];

    const fingerprint = () => JSON.stringify([documents, data.projects(), data.projectEvents()]);
    function changed(before) {
      if (fingerprint() !== before) onChange();
    }
    function findItem(projects, projectId, sourceRef) {
      const project = projects.find((p) => p.id === projectId);
      const item = project ? project.items.find((i) => i.sourceRef === sourceRef) : null;
      return { project, item };
    }
    const applies = (kind, item) => (kind === 'changed' ? item.status === 'completed' : unmarked(item));

    function pendingEvents() {
      const projects = data.projects();
      const seen = new Set();
      const pending = [];
      for (const q of data.projectEvents()) {
        const { item } = findItem(projects, q.projectId, q.sourceRef);
        const key = JSON.stringify([q.projectId, q.sourceRef]);
        if (!item || seen.has(key) || !applies(q.kind, item)) { data.resolveProjectEvent(q.id); continue; }
        seen.add(key);
        pending.push(q);
      }
      return pending;
    }

    // The question is stored before the document is refreshed: when the write fails, the next
    // snapshot still sees the old document and asks again.
    function observeItem(project, item, kind, eventId, doc, at) {
      const decision = decisionOf(item);
      let needed;
      if (kind === 'changed') {
        const rev = revision(doc);
        const acknowledged = decision && (decision.eventId === eventId || (rev !== null && decision.revision === rev));
        needed = item.status === 'completed' && !acknowledged;
      } else needed = unmarked(item);
      if (needed) {
        data.queueProjectEvent({
          id: JSON.stringify([eventId, project.id, item.sourceRef]), originalId: eventId, projectId: project.id, sourceRef: item.sourceRef,
          kind, documentName: doc.name === undefined ? '' : String(doc.name), at: at === undefined ? Date.now() : at,
        });
      }
      data.setProjectItem(project.id, item.sourceRef, { document: documentRecord(doc, kind !== 'closed', decision) });
    }

    function snapshot(list) {
      const open = list.filter(validDocument);
      documents = open.map((d) => JSON.parse(JSON.stringify(d)));
      for (const project of data.projects()) {
        for (const item of project.items) {
          const tracked = item.document;
          if (!validDocument(tracked)) continue;
          let found = open.find((d) => sameSession(tracked, d));
          if (!found && typeof tracked.path === 'string' && tracked.path !== '') {
            const byPath = open.filter((d) => d.path === tracked.path);
            const itemsByPath = project.items.filter((i) => i.document && i.document.path === tracked.path);
            if (byPath.length === 1 && itemsByPath.length === 1 && !project.items.some((i) => i !== item && sameSession(i.document, byPath[0]))) found = byPath[0];
          }
          if (found) {
            if (sameSession(tracked, found) && hasHistory(found) && hasHistory(tracked) && String(found.historyId) !== String(tracked.historyId)) {
              observeItem(project, item, 'changed', 'snapshot:changed:' + revision(found), found);
            } else {
              const next = documentRecord(found, true, decisionOf(item));
              if (JSON.stringify(next) !== JSON.stringify(tracked)) data.setProjectItem(project.id, item.sourceRef, { document: next });
            }
          } else if (tracked.open === true) {
            observeItem(project, item, 'closed', 'snapshot:closed:' + JSON.stringify([tracked.sessionId, tracked.id, hasHistory(tracked) ? tracked.historyId : null]), tracked);
          }
        }
      }
    }

    function observe(event) {
      if (!isObject(event)) throw fail('Photoshop 项目事件无效');
      const before = fingerprint();
      if (event.type === 'project:snapshot') {
        if (!Array.isArray(event.documents)) throw fail('Photoshop 项目事件无效');
        snapshot(event.documents);
      } else if (event.type === 'project:document') {
        if (!DOCUMENT_KINDS.includes(event.kind)) return;
        if (!validDocument(event.document) || typeof event.id !== 'string' || event.id === '') throw fail('Photoshop 项目事件身份不完整，请重新读取图片');
        for (const project of data.projects()) {
          for (const item of project.items) {
            if (sameSession(item.document, event.document)) observeItem(project, item, event.kind, event.id, event.document, event.at);
          }
        }
      } else return;
      changed(before);
    }

    function register(projectId, docs) {
      const list = Array.isArray(docs) ? docs : [];
      if (list.length === 0) throw fail('请先勾选需要纳入项目的 Photoshop 图片');
      if (!list.every(validDocument)) throw fail('文档身份不完整，请重新读取 Photoshop 列表');
      const project = data.getProject(projectId);
      if (!project) throw fail('项目不存在');
      const before = fingerprint();
      const bound = project.items.map((i) => i.document);
      for (const doc of list) {
        if (bound.some((b) => sameSession(b, doc))) continue;
        data.setProjectItem(projectId, 'ps-item:' + randomId(), { document: documentRecord(doc, true, null) });
        bound.push(doc);
      }
      changed(before);
    }

    function mark(projectId, sourceRef, status, question) {
      const { item } = findItem(data.projects(), projectId, sourceRef);
      if (!item) throw fail('图片记录已不存在');
      if (status !== 'keep' && !STATUS_VALUES.includes(status)) throw fail('图片状态无效');
      const before = fingerprint();
      const choice = status === 'keep' ? (item.status === 'pending' ? 'later' : item.status) : status;
      const doc = isObject(item.document) ? Object.assign({}, item.document) : null;
      const decision = choice === 'pending' ? null : { choice, revision: revision(doc), eventId: question && question.originalId !== undefined ? question.originalId : null };
      const fields = { status: choice === 'later' ? 'pending' : choice };
      if (doc) {
        delete doc.projectDecision;
        if (decision) doc.projectDecision = decision;
        fields.document = doc;
      }
      // A decision needs a document to live on; an item without one keeps only its status.
      data.setProjectItem(projectId, sourceRef, fields);
      for (const q of data.projectEvents()) if (q.projectId === projectId && q.sourceRef === sourceRef) data.resolveProjectEvent(q.id);
      changed(before);
    }

    function decide(questionId, status) {
      const q = pendingEvents().find((e) => e.id === questionId);
      if (!q) throw fail('待确认事项已处理');
      mark(q.projectId, q.sourceRef, status, q);
    }

    function rebind(projectId, sourceRef, doc) {
      if (!validDocument(doc)) throw fail('文档身份不完整，请重新读取 Photoshop 列表');
      const project = data.getProject(projectId);
      if (!project) throw fail('项目不存在');
      const item = project.items.find((i) => i.sourceRef === sourceRef);
      if (!item) throw fail('图片记录已不存在');
      if (project.items.some((i) => i !== item && sameSession(i.document, doc))) throw fail('这张图片已绑定到当前项目的其他记录');
      const before = fingerprint();
      const open = documents.some((d) => sameSession(d, doc)) || doc.open !== false;
      data.setProjectItem(projectId, sourceRef, { document: documentRecord(doc, open, decisionOf(item)) });
      changed(before);
    }

    return {
      register, observe, decide, mark, rebind, pendingEvents, displayStatus, statuses,
      openDocuments: () => JSON.parse(JSON.stringify(documents)),
    };
  }

  const K4ProjectManagerCore = Object.freeze({ statuses, sameSession, validDocument, revision, displayStatus, projectIdForCapture, createManager });
  if (root) root.K4ProjectManagerCore = K4ProjectManagerCore;
  if (typeof module === 'object' && module.exports) module.exports = K4ProjectManagerCore;
})(typeof window !== 'undefined' ? window : null);
