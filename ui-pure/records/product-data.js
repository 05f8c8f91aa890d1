/* K4ProductData — the account's small durable records in the page's local storage: prompt
 * history, local projects with their images, the project questions awaiting an answer and the
 * canvas checkpoint index. Text, references and status only: image bytes live in the run cache
 * and the image store, and nothing that looks like a credential or an embedded image gets in.
 * Local storage is small and shared by every account on the machine, and the history is its
 * biggest user, so the history is kept within a budget and every prune is announced with
 * "lumivander:history-pruned". Every operation reads storage afresh: an account change (a new
 * key from the storage namer) switches all data at once. */
(function (root) {
  'use strict';

  const HISTORY_ROWS = 500;
  const HISTORY_CHARS = 1200000;
  const OTHER_HISTORY_CHARS = 300000;
  const MAX_PROJECTS = 200;
  const TIDY_DELAY_MS = 3000;
  const PROJECT_STATUSES = ['active', 'completed', 'abandoned', 'archived'];
  const ITEM_STATUSES = ['pending', 'completed', 'abandoned', 'exported', 'reworking'];
  const ROW_TEXT_FIELDS = ['presetId', 'presetVersion', 'presetTitle', 'workflowPresetId', 'projectId', 'model', 'provider', 'protocol', 'documentName'];

  const SECRET_TEXT = '本地记录不能包含密钥或图片正文';
  const SECRET_KEY = '本地记录不能包含密钥、图片正文或无效字段';
  const HISTORY_SAVE_TEXT = '历史保存失败：软件自己的记录空间写不进去（不是硬盘满了；已经自动清过旧的提示词历史，还是不行）；本次记录尚未保存';

  const EMBEDDED_IMAGE = /data:image\/[a-z0-9.+-]+;base64,/i;
  const OPENAI_KEY = /(^|[^a-z0-9_])sk-[a-z0-9_-]{12,}/i;
  const SECRET_ASSIGNMENT = /(api[_-]?key|access[_-]?token|password)\s*[=:]\s*['"]?[^\s'"]{8,}/i;
  const REFUSED_KEY = /api[_-]?key|access[_-]?token|refresh[_-]?token|password|secret|authorization|base64|data:image/i;
  const FORBIDDEN_KEYS = ['__proto__', 'prototype', 'constructor'];

  function fail(message, code) {
    const e = new Error(message);
    if (code) e.code = code;
    return e;
  }
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const isText = (v) => typeof v === 'string';

  function hasSecret(text) {
    return EMBEDDED_IMAGE.test(text) || OPENAI_KEY.test(text) || SECRET_ASSIGNMENT.test(text);
  }
  function cleanText(value, limit, label) {
    const text = (value === null || value === undefined ? '' : String(value)).trim();
    if (text.length > (limit || 20000)) throw fail((label || '内容') + '过长');
    if (hasSecret(text)) throw fail(SECRET_TEXT);
    return text;
  }
  function cleanKey(key) {
    if (FORBIDDEN_KEYS.includes(key) || REFUSED_KEY.test(key)) throw fail(SECRET_KEY);
    return key;
  }
  function cleanObject(value) {
    if (value === null || value === undefined) return {};
    if (isText(value)) { cleanText(value); return value; }
    if (Array.isArray(value)) return value.map(cleanObject);
    if (typeof value === 'number' || typeof value === 'boolean') return value;
    if (typeof value !== 'object') return {};
    const out = {};
    for (const key of Object.keys(value)) out[cleanKey(key)] = cleanObject(value[key]);
    return out;
  }

  const readableHistory = (list) => Array.isArray(list) && list.every((r) => isObject(r) && isText(r.id) && isText(r.prompt));
  const readableProjects = (list) => Array.isArray(list) && list.every((p) => isObject(p) && isText(p.id) && p.id !== ''
    && Array.isArray(p.items) && p.items.every((i) => isObject(i) && isText(i.sourceRef) && i.sourceRef !== ''));
  const readableEvents = (list) => Array.isArray(list) && list.every((e) => isObject(e) && isText(e.id) && e.id !== '' && isText(e.projectId) && isText(e.sourceRef));
  const readableCheckpoints = (list) => Array.isArray(list) && list.every((c) => isObject(c) && isText(c.cacheRef));

  // Newest rows by age text win; what is dropped is reported, and one row always stays, however
  // large, because an empty history would lose the very prompt being saved.
  function fitHistory(list, rows, chars) {
    if (list.length <= rows && JSON.stringify(list).length <= chars) return { list, dropped: 0 };
    const age = (r) => String(r.lastUsedAt || r.createdAt || '');
    const ranked = list.map((row, index) => ({ row, index })).sort((a, b) => {
      const x = age(a.row); const y = age(b.row);
      return x < y ? 1 : x > y ? -1 : a.index - b.index;
    });
    const keep = new Set();
    let size = 2;
    for (const { row, index } of ranked) {
      if (keep.size >= rows) break;
      const cost = JSON.stringify(row).length + 1;
      if (keep.size > 0 && size + cost > chars) break;
      size += cost;
      keep.add(index);
    }
    const kept = list.filter((_, i) => keep.has(i));
    return { list: kept, dropped: list.length - kept.length };
  }

  function createProductData(options) {
    const o = options || {};
    const storage = () => (typeof o.storage === 'function' ? o.storage() : o.storage !== undefined ? o.storage : root && root.localStorage);
    const namer = () => (o.namer !== undefined ? o.namer : root && root.LUMIVANDER_STORAGE);
    const now = typeof o.now === 'function' ? o.now : () => Date.now();
    const random = typeof o.random === 'function' ? o.random : Math.random;
    const target = o.target !== undefined ? o.target : root;
    let lastPrune = null;

    function keyOf(name) {
      const n = namer();
      return n && typeof n.key === 'function' ? n.key('product.' + name) : 'lumivander.product.' + name;
    }
    const iso = () => new Date(now()).toISOString();
    function newId(prefix) {
      let tail = '';
      for (let i = 0; i < 6; i += 1) tail += Math.floor(random() * 36).toString(36);
      return prefix + '-' + now().toString(36) + '-' + tail;
    }
    function readRaw(key) {
      const s = storage();
      if (!s) throw fail('本机存储不可用');
      const text = s.getItem(key);
      return text === null || text === undefined ? [] : JSON.parse(text);
    }
    // A quota error is a failed write, never an exception: the callers decide what it costs.
    function write(key, value) {
      try { storage().setItem(key, JSON.stringify(value)); return true; } catch (_) { return false; }
    }
    function relievedWrite(key, value) {
      if (write(key, value)) return true;
      return makeRoom() ? write(key, value) : false;
    }
    function announce(dropped, kept, others, reason) {
      lastPrune = { at: now(), dropped, kept, others, reason };
      if (target && typeof target.dispatchEvent === 'function' && typeof target.CustomEvent === 'function') {
        try { target.dispatchEvent(new target.CustomEvent('lumivander:history-pruned', { detail: Object.assign({}, lastPrune) })); } catch (_) {}
      }
    }

    function readHistory() {
      let list;
      try { list = readRaw(keyOf('history')); } catch (e) {
        throw fail('历史读取失败，原始记录已保留：' + (e && e.message ? e.message : String(e)), 'HISTORY_READ_FAILED');
      }
      if (!readableHistory(list)) throw fail('历史读取失败，原始记录已保留：历史记录格式无效', 'HISTORY_READ_FAILED');
      return list;
    }

    // Other accounts' histories are cut only here, after this account's write already failed:
    // a routine tidy of one account must never shorten another's records.
    function trimOthers() {
      const s = storage();
      if (!s) return 0;
      const own = keyOf('history');
      const others = [];
      try {
        for (let i = 0; i < s.length; i += 1) {
          const key = s.key(i);
          if (key && key !== own && key.endsWith('.product.history')) others.push({ key, size: String(s.getItem(key) || '').length });
        }
      } catch (_) { return 0; }
      others.sort((a, b) => b.size - a.size);
      let dropped = 0;
      for (const { key } of others) {
        try {
          const list = JSON.parse(s.getItem(key));
          if (!readableHistory(list)) continue;
          const fit = fitHistory(list, HISTORY_ROWS, OTHER_HISTORY_CHARS);
          if (fit.dropped > 0 && write(key, fit.list)) dropped += fit.dropped;
        } catch (_) { /* an unreadable history of another account stays as it is */ }
      }
      return dropped;
    }

    function saveHistory(list) {
      const key = keyOf('history');
      let fit = fitHistory(list, HISTORY_ROWS, HISTORY_CHARS);
      if (write(key, fit.list)) {
        if (fit.dropped > 0) announce(fit.dropped, fit.list.length, 0, 'limit');
        return;
      }
      const others = trimOthers();
      let rows = HISTORY_ROWS; let chars = HISTORY_CHARS;
      for (let attempt = 0; attempt < 5; attempt += 1) {
        if (attempt > 0) {
          rows = Math.max(20, Math.floor(rows / 2));
          chars = Math.floor(chars / 2);
          fit = fitHistory(list, rows, chars);
        }
        if (write(key, fit.list)) { announce(fit.dropped, fit.list.length, others, 'full'); return; }
      }
      throw fail(HISTORY_SAVE_TEXT, 'HISTORY_SAVE_FAILED');
    }

    function tidyHistory() {
      let dropped = 0; let kept = 0;
      try {
        const list = readHistory();
        const fit = fitHistory(list, HISTORY_ROWS, HISTORY_CHARS);
        kept = list.length;
        if (fit.dropped > 0 && write(keyOf('history'), fit.list)) { dropped = fit.dropped; kept = fit.list.length; }
      } catch (_) { /* an unreadable history is left alone for the user to see */ }
      if (dropped > 0) announce(dropped, kept, 0, 'tidy');
      return { dropped, kept, others: 0 };
    }

    function makeRoom() {
      try {
        const tidy = tidyHistory();
        if (tidy.dropped > 0) return true;
        const others = trimOthers();
        let dropped = 0; let kept = 0;
        try {
          const list = readHistory();
          const fit = fitHistory(list, HISTORY_ROWS / 2, HISTORY_CHARS / 2);
          kept = list.length;
          if (fit.dropped > 0 && write(keyOf('history'), fit.list)) { dropped = fit.dropped; kept = fit.list.length; }
        } catch (_) {}
        if (dropped + others > 0) announce(dropped, kept, others, 'full');
        return dropped + others > 0;
      } catch (_) { return false; }
    }

    const byLastUsed = (a, b) => { const x = String(a.lastUsedAt || ''); const y = String(b.lastUsedAt || ''); return x < y ? 1 : x > y ? -1 : 0; };
    const clamp = (n, dflt) => Math.min(200, Math.max(1, Math.floor(Number(n)) || dflt));
    const offsetOf = (n) => Math.max(0, Math.floor(Number(n)) || 0);

    function addHistory(input) {
      const a = input || {};
      const prompt = cleanText(a.prompt, 20000, '提示词');
      if (!prompt) throw fail('提示词不能为空');
      const list = readHistory();
      const taskId = cleanText(a.taskId, 256, '任务');
      let row = taskId ? list.find((r) => r.taskId === taskId) : null;
      if (!row) {
        row = { id: newId('prompt'), taskId: taskId || null, createdAt: iso(), useCount: 1 };
        list.unshift(row);
      }
      row.prompt = prompt;
      row.lastUsedAt = a.createdAt !== undefined && a.createdAt !== null && String(a.createdAt).trim() ? String(a.createdAt).trim() : row.createdAt;
      for (const field of ROW_TEXT_FIELDS) {
        if (a[field] === undefined || a[field] === null) continue;
        row[field] = cleanText(a[field], field === 'documentName' ? 1024 : 256, field);
      }
      if (a.parameters !== undefined) row.parameters = cleanObject(a.parameters);
      if (a.cacheRef !== undefined) row.cacheRef = cleanObject(a.cacheRef);
      if (a.outputIndices !== undefined) row.outputIndices = (Array.isArray(a.outputIndices) ? a.outputIndices : []).filter((n) => Number.isInteger(n) && n >= 0 && n <= 17);
      if (a.status !== undefined) row.status = cleanText(a.status, 64, 'status');
      saveHistory(list);
      return copy(row);
    }

    function searchHistory(query, opts) {
      const q = String(query === null || query === undefined ? '' : query).trim().toLowerCase();
      const f = opts || {};
      const limit = clamp(f.limit, 50);
      const rows = readHistory().filter((r) => {
        if (f.projectId !== undefined && f.projectId !== null && f.projectId !== '' && r.projectId !== f.projectId) return false;
        const text = [r.prompt, r.presetTitle, r.documentName, r.model, r.presetId].filter((t) => t !== undefined && t !== null).join(' ').toLowerCase();
        return text.includes(q);
      }).sort(byLastUsed);
      const from = offsetOf(f.offset);
      return copy(rows.slice(from, from + limit));
    }

    function recentPrompts(limit, query, offset) {
      const q = String(query === null || query === undefined ? '' : query).trim().toLowerCase();
      const groups = new Map();
      for (const row of readHistory().slice().sort(byLastUsed)) {
        if (!row.prompt.toLowerCase().includes(q)) continue;
        const uses = typeof row.useCount === 'number' ? row.useCount : 1;
        const group = groups.get(row.prompt);
        if (group) { group.sourceIds.push(row.id); group.useCount += uses; } else groups.set(row.prompt, Object.assign(copy(row), { sourceIds: [row.id], useCount: uses }));
      }
      const from = offsetOf(offset);
      return Array.from(groups.values()).slice(from, from + clamp(limit, 20));
    }

    function removeHistory(id, opts) {
      if (!opts || opts.confirm !== true) throw fail('删除历史记录需要确认');
      const list = readHistory();
      const index = list.findIndex((r) => r.id === id);
      if (index < 0) return { ok: true, deleted: 0, removed: null, index: -1 };
      const [removed] = list.splice(index, 1);
      saveHistory(list);
      return { ok: true, deleted: 1, removed: copy(removed), index };
    }

    function restoreHistory(row, index) {
      if (!isObject(row) || !isText(row.id) || !isText(row.prompt)) throw fail('要放回的记录无效');
      const list = readHistory();
      if (list.some((r) => r.id === row.id)) return { ok: true, restored: 0 };
      const clean = cleanObject(copy(row));
      cleanText(clean.prompt, 20000, '提示词');
      list.splice(Math.min(list.length, offsetOf(index)), 0, clean);
      saveHistory(list);
      return { ok: true, restored: 1 };
    }

    function reuseHistory(id, parts) {
      const row = readHistory().find((r) => r.id === id);
      if (!row) throw fail('历史记录已不存在');
      const want = parts || {};
      const params = isObject(row.parameters) ? row.parameters : {};
      const textOf = (v) => (isText(v) ? v : '');
      const out = {};
      if (want.prompt) out.prompt = row.prompt;
      if (want.preset) out.preset = { id: textOf(row.presetId), version: textOf(row.presetVersion), title: textOf(row.presetTitle) };
      if (want.model) {
        out.model = {
          id: textOf(row.model) || textOf(params.model),
          provider: textOf(row.provider) || textOf(params.provider),
          protocol: textOf(row.protocol) || textOf(params.protocol),
        };
      }
      if (want.parameters) {
        const rest = copy(params);
        delete rest.provider; delete rest.protocol; delete rest.model;
        if (row.workflowPresetId) rest.workflowPresetId = row.workflowPresetId;
        out.parameters = rest;
      }
      return copy(out);
    }

    // Projects.
    function readProjects() {
      if (!storage()) throw fail('项目记录读取失败，原记录已保留；请检查本机存储后重试：本机存储不可用', 'PROJECT_READ_FAILED');
      let list;
      try { list = readRaw(keyOf('projects')); } catch (_) { list = null; }
      if (!readableProjects(list)) throw fail('项目记录读取失败，原记录已保留；请检查本机存储后重试：记录格式无效', 'PROJECT_READ_FAILED');
      return list;
    }
    function saveProjects(list) {
      if (!relievedWrite(keyOf('projects'), list)) throw fail('项目记录保存失败：软件自己的记录空间写不进去（不是硬盘满了）', 'PROJECT_SAVE_FAILED');
    }
    function findProject(list, id) {
      const project = list.find((p) => p.id === id);
      if (!project) throw fail('项目不存在');
      return project;
    }

    function createProject(name, metadata) {
      const clean = cleanText(name, 256, '项目名称');
      if (!clean) throw fail('项目名称不能为空');
      const meta = cleanObject(metadata);
      const list = readProjects();
      if (list.length >= MAX_PROJECTS) throw fail('项目已达 200 个，请先清理不再需要的本机项目记录');
      const at = iso();
      const project = { id: newId('project'), name: clean, status: 'active', metadata: isObject(meta) ? meta : {}, items: [], createdAt: at, updatedAt: at };
      list.unshift(project);
      saveProjects(list);
      return copy(project);
    }

    function updateProject(id, changes) {
      const c = changes || {};
      const list = readProjects();
      const project = findProject(list, id);
      if (c.name !== undefined) {
        const name = cleanText(c.name, 256, '项目名称');
        if (!name) throw fail('项目名称不能为空');
        project.name = name;
      }
      if (PROJECT_STATUSES.includes(c.status)) project.status = c.status;
      if (isObject(c.metadata)) project.metadata = cleanObject(c.metadata);
      project.updatedAt = iso();
      saveProjects(list);
      return copy(project);
    }

    function setProjectItem(projectId, sourceRef, fields) {
      const f = fields || {};
      const list = readProjects();
      const project = findProject(list, projectId);
      const ref = cleanText(sourceRef, 1024, '图片引用');
      if (!ref || /^data:/i.test(ref)) throw fail('项目项必须使用图片管家引用');
      const at = iso();
      let item = project.items.find((i) => i.sourceRef === ref);
      const fresh = !item;
      if (fresh) item = { id: newId('item'), sourceRef: ref, status: 'pending', note: '', updatedAt: at };
      if (ITEM_STATUSES.includes(f.status)) item.status = f.status;
      if (f.note !== undefined) item.note = cleanText(f.note, 2000, '项目备注');
      if (f.document !== undefined) item.document = cleanObject(f.document);
      if (f.eagleId !== undefined) item.eagleId = cleanText(f.eagleId, 128, 'Eagle 图片编号');
      item.updatedAt = at;
      project.updatedAt = at;
      if (fresh) project.items.push(item);
      saveProjects(list);
      return copy(item);
    }

    function removeProjectItem(projectId, sourceRef, confirmed) {
      if (confirmed !== true) throw fail('移除项目图片记录需要确认');
      const list = readProjects();
      const project = findProject(list, projectId);
      const index = project.items.findIndex((i) => i.sourceRef === sourceRef);
      if (index < 0) return { ok: true, removed: null, index: -1 };
      const [removed] = project.items.splice(index, 1);
      project.updatedAt = iso();
      saveProjects(list);
      return { ok: true, removed: copy(removed), index };
    }

    function restoreProjectItem(projectId, item, index) {
      if (!isObject(item) || !isText(item.sourceRef) || !item.sourceRef) throw fail('要放回的项目记录无效');
      const list = readProjects();
      const project = list.find((p) => p.id === projectId);
      if (!project) throw fail('项目已经不在了，这条记录放不回去');
      if (project.items.some((i) => i.sourceRef === item.sourceRef)) return { ok: true, restored: 0 };
      project.items.splice(Math.min(project.items.length, offsetOf(index)), 0, cleanObject(copy(item)));
      saveProjects(list);
      return { ok: true, restored: 1 };
    }

    function removeProject(id, confirmed) {
      if (confirmed !== true) throw fail('删除项目记录需要确认');
      const list = readProjects();
      const index = list.findIndex((p) => p.id === id);
      if (index < 0) return { ok: true, removed: null, index: -1 };
      const [removed] = list.splice(index, 1);
      saveProjects(list);
      return { ok: true, removed: copy(removed), index };
    }

    function restoreProject(project, index) {
      if (!isObject(project) || !isText(project.id) || !project.id) throw fail('要放回的项目无效');
      const list = readProjects();
      if (list.some((p) => p.id === project.id)) return { ok: true, restored: 0 };
      const clean = cleanObject(copy(project));
      if (!Array.isArray(clean.items)) clean.items = [];
      list.splice(Math.min(list.length, offsetOf(index)), 0, clean);
      saveProjects(list);
      return { ok: true, restored: 1 };
    }

    function readEvents() {
      let list;
      try { list = readRaw(keyOf('project.events')); } catch (_) { list = null; }
      if (!readableEvents(list)) throw fail('项目记录读取失败，原记录已保留；请检查本机存储后重试：记录格式无效', 'PROJECT_READ_FAILED');
      return list;
    }
    function writeEvents(list) {
      if (!write(keyOf('project.events'), list)) throw fail('项目待确认事项保存失败', 'PROJECT_SAVE_FAILED');
    }
    function queueProjectEvent(event) {
      if (!isObject(event) || !isText(event.id) || !event.id || !isText(event.projectId) || !isText(event.sourceRef)) throw fail('项目待确认事项无效');
      const list = readEvents();
      if (list.some((e) => e.id === event.id)) return;
      list.push(cleanObject(event));
      writeEvents(list);
    }
    function resolveProjectEvent(id) {
      const list = readEvents();
      const rest = list.filter((e) => e.id !== id);
      if (rest.length !== list.length) writeEvents(rest);
    }

    // Checkpoint index.
    function readCheckpoints() {
      let list;
      try { list = readRaw(keyOf('checkpoints')); } catch (e) {
        throw fail('检查点索引无法读取，旧记录已保留：' + (e && e.message ? e.message : String(e)), 'CHECKPOINT_INDEX_FAILED');
      }
      if (!readableCheckpoints(list)) throw fail('检查点索引无法读取，旧记录已保留：检查点索引格式错误', 'CHECKPOINT_INDEX_FAILED');
      return list;
    }
    const sizeOrNull = (v) => (typeof v === 'number' && Number.isFinite(v) && v !== 0 ? v : null);
    const atLeastZero = (v) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
    function saveCheckpoint(input) {
      const a = input || {};
      const cacheRef = String(a.cacheRef === null || a.cacheRef === undefined ? '' : a.cacheRef).trim();
      if (!cacheRef || /^data:/i.test(cacheRef) || REFUSED_KEY.test(cacheRef)) throw fail('检查点必须使用缓存引用');
      const projectId = cleanText(a.projectId, 256, '项目');
      const record = {
        id: newId('checkpoint'),
        projectId: projectId || null,
        documentRef: cleanText(a.documentRef, 1024, '文档引用'),
        cacheRef,
        width: sizeOrNull(a.width),
        height: sizeOrNull(a.height),
        sizeBytes: atLeastZero(a.sizeBytes),
        durationMs: atLeastZero(a.durationMs),
        docName: cleanText(a.docName, 256, '文档名称'),
        format: 'png',
        compression: 0,
        createdAt: iso(),
      };
      const list = readCheckpoints();
      list.unshift(record);
      if (!relievedWrite(keyOf('checkpoints'), list)) {
        throw fail('PNG 已保存，但检查点清单写不进去：软件自己的记录空间满了（不是硬盘满了；已经自动清过旧的提示词历史，还是不行）', 'CHECKPOINT_INDEX_FAILED');
      }
      return copy(record);
    }
    function removeCheckpoint(cacheRef) {
      const list = readCheckpoints();
      const rest = list.filter((c) => c.cacheRef !== cacheRef);
      if (rest.length === list.length) return;
      if (!relievedWrite(keyOf('checkpoints'), rest)) {
        throw fail('检查点文件已清理，但清单更新失败：软件自己的记录空间写不进去（不是硬盘满了）', 'CHECKPOINT_INDEX_FAILED');
      }
    }

    // The history is tidied a little after start and after the last of a burst of account
    // changes, so the first paint and the sign-in never wait on a rewrite of a large list.
    let tidyTimer = null;
    function scheduleTidy() {
      if (!target || typeof target.setTimeout !== 'function') return;
      if (tidyTimer !== null) target.clearTimeout(tidyTimer);
      tidyTimer = target.setTimeout(() => { tidyTimer = null; tidyHistory(); }, TIDY_DELAY_MS);
    }
    function start() {
      if (!target || typeof target.addEventListener !== 'function') return;
      target.addEventListener('lumivander:storage-context', scheduleTidy);
      scheduleTidy();
    }
    function stop() {
      if (!target || typeof target.removeEventListener !== 'function') return;
      target.removeEventListener('lumivander:storage-context', scheduleTidy);
      if (tidyTimer !== null) { target.clearTimeout(tidyTimer); tidyTimer = null; }
    }

    return {
      HISTORY_ROWS, HISTORY_CHARS, OTHER_HISTORY_CHARS, MAX_PROJECTS,
      keyOf, lastPrune: () => (lastPrune ? Object.assign({}, lastPrune) : null),
      addHistory, searchHistory, recentPrompts, removeHistory, restoreHistory, reuseHistory, tidyHistory, makeRoom,
      projects: () => copy(readProjects()),
      getProject: (id) => { const p = readProjects().find((x) => x.id === id); return p ? copy(p) : null; },
      createProject, updateProject, setProjectItem, removeProjectItem, restoreProjectItem, removeProject, restoreProject,
      projectEvents: () => copy(readEvents()), queueProjectEvent, resolveProjectEvent,
      saveCheckpoint, checkpoints: () => copy(readCheckpoints()), removeCheckpoint,
      start, stop,
    };
  }

  const api = { createProductData, cleanText, cleanObject, fitHistory };
  if (root && root.document) {
    const store = createProductData();
    root.K4ProductData = Object.freeze(Object.assign({ createProductData }, store));
    store.start();
  } else if (root) {
    root.K4ProductData = Object.freeze(Object.assign({ createProductData }, createProductData()));
  }
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : null);
