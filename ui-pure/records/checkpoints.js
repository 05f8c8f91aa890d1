/* K4Checkpoints — the canvas checkpoint controller. With checkpoints on, a lossless PNG of the
 * whole Photoshop canvas is saved into the run cache at most once per interval for each document
 * and project, and only when a generation is about to start, never from a timer. The PNG never
 * passes through the page: the plug-in exports straight into a cache file prepared here; the page
 * writes only the empty placeholder and the record, and keeps an index entry in the product
 * data. Only a completed export with its record and index entry moves the interval on.
 * The same controller keeps the account's cache under the user's capacity limit by purging the
 * oldest checkpoints once the user agrees. One serial chain orders saves, capacity checks and
 * purges, so a purge never overlaps a save or its confirmation card. */
(function (root) {
  'use strict';

  const DEFAULT_INTERVAL_MS = 300000;
  const EXPORT_TIMEOUT_MS = 120000;
  const PRESS_DEBOUNCE_MS = 400;

  function fail(code, message, extra) {
    const e = new Error(message);
    e.code = code;
    if (extra) Object.assign(e, extra);
    return e;
  }
  const text = (v) => (v === null || v === undefined ? '' : String(v));

  function checkPart(value) {
    const part = text(value).trim();
    if (!part || part.includes('\\') || part.includes('/') || part.includes('..') || /[\u0000-\u001f]/.test(part)) {
      throw fail('CHECKPOINT_PATH_INVALID', '检查点缓存目录无效');
    }
    return part;
  }

  function cachePath(cacheRoot, projectKey, checkpointId) {
    const base = text(cacheRoot).trim().replace(/[\\/]+$/, '');
    if (!/^([A-Za-z]:)?[\\/]/.test(base)) throw fail('CHECKPOINT_PATH_INVALID', '检查点缓存根目录不可用');
    const sep = base.includes('\\') ? '\\' : '/';
    return base + sep + checkPart(projectKey) + sep + checkPart(checkpointId) + sep + 'canvas.png';
  }

  function parseCacheRef(cacheRef) {
    const m = /^cache:([^/]+)\/([^/]+)\/canvas\.png$/.exec(text(cacheRef));
    if (!m) throw fail('CHECKPOINT_PATH_INVALID', '检查点缓存引用无效');
    return { project: checkPart(m[1]), runId: checkPart(m[2]) };
  }

  async function openFolder(checkpoint, options) {
    const o = options || {};
    const { project, runId } = parseCacheRef(checkpoint && checkpoint.cacheRef);
    if (typeof o.ownsProject === 'function' && !o.ownsProject(project)) throw fail('CHECKPOINT_PATH_INVALID', '这个检查点不属于当前账号');
    if (!o.cache || typeof o.cache.openFolder !== 'function') throw fail('CHECKPOINT_FOLDER_FAILED', '当前客户端没有打开检查点文件夹的接口');
    const reply = await o.cache.openFolder(project, runId);
    if (!reply || reply.ok !== true) throw fail('CHECKPOINT_FOLDER_FAILED', (reply && reply.error) || '检查点文件夹无法打开');
    return reply;
  }

  function receiptComplete(r, docId) {
    if (!r || typeof r !== 'object') return false;
    const positive = (v) => typeof v !== 'boolean' && v !== null && v !== '' && Number(v) > 0;
    return r.exported === true && r.checkpoint === true && text(r.docId) === text(docId) && r.mime === 'image/png' && r.lossless === true
      && r.compression !== null && r.compression !== '' && typeof r.compression !== 'boolean' && Number(r.compression) === 0
      && positive(r.width) && positive(r.height) && positive(r.sizeBytes);
  }

  function utf8(s) {
    if (typeof TextEncoder === 'function') return new TextEncoder().encode(s);
    return Uint8Array.from(Buffer.from(s, 'utf8'));
  }

  function createController(deps) {
    const d = deps || {};
    const now = typeof d.now === 'function' ? d.now : () => Date.now();
    const warn = typeof d.warn === 'function' ? d.warn : () => {};
    const scopeNow = () => { try { return text(typeof d.scope === 'function' ? d.scope() : d.scope); } catch (_) { return ''; } };
    const namespaceNow = () => { try { return typeof d.namespaceId === 'function' ? text(d.namespaceId()) : ''; } catch (_) { return ''; } };

    let enabled = false;
    let enabledAt = 0;
    let enabledScope = null;
    let sequence = 0;
    let epoch = 0;
    let chain = Promise.resolve();
    let inFlight = new Map();
    const completed = new Map();
    const savedHistory = new Map();
    let skippedWarned = false;

    function effectiveIntervalMs() {
      let v;
      try { v = typeof d.intervalMs === 'function' ? d.intervalMs() : d.intervalMs; } catch (_) { v = 0; }
      return Number(v) > 0 ? Number(v) : DEFAULT_INTERVAL_MS;
    }
    const stamp = () => ({ epoch, scope: scopeNow(), namespaceId: namespaceNow() });
    function check(st) {
      if (st.epoch !== epoch || st.scope !== scopeNow()) throw fail('CHECKPOINT_ACCOUNT_CHANGED', '账号或检查点开关已变化，旧操作已停止；请在当前账号重新生成');
    }
    // A failed operation must not break the chain for the ones queued behind it.
    function serial(work) {
      const run = chain.then(work);
      chain = run.catch(() => {});
      return run;
    }
    function indexRecords() {
      try { return d.productData && typeof d.productData.checkpoints === 'function' ? d.productData.checkpoints() : []; } catch (_) { return []; }
    }

    function setEnabled(value) {
      const on = value === true;
      const scope = scopeNow();
      if (on !== enabled || scope !== enabledScope) {
        epoch += 1;
        inFlight = new Map();
        enabledAt = on ? now() : 0;
      }
      enabled = on;
      enabledScope = scope;
      return { enabled, nextEligibleAt: enabled ? enabledAt + effectiveIntervalMs() : null };
    }

    function lastCheckpointAt(key, projectKey, documentRef) {
      let t = completed.get(key) || 0;
      const prefix = 'cache:' + projectKey + '/';
      for (const r of indexRecords()) {
        if (r.documentRef !== documentRef || !text(r.cacheRef).startsWith(prefix)) continue;
        const at = Date.parse(r.createdAt);
        if (Number.isFinite(at) && at > t) t = at;
      }
      return Math.max(t, enabledAt);
    }

    async function capacity(st, keepRef, incoming) {
      if (typeof d.capacityBytes !== 'function') return;
      check(st);
      const limit = Number(d.capacityBytes());
      const cache = d.cache || {};
      if (!(limit > 0) || typeof cache.checkpointInventory !== 'function' || typeof cache.purgeCheckpoint !== 'function' || typeof d.namespaceId !== 'function') {
        throw fail('CHECKPOINT_CAPACITY_FAILED', '检查点容量接口不可用，请重启或更新客户端');
      }
      const inv = await cache.checkpointInventory({ namespaceId: st.namespaceId });
      check(st);
      const skipped = inv && Array.isArray(inv.skipped) ? inv.skipped : [];
      if (skipped.length && !skippedWarned) {
        skippedWarned = true;
        warn('有 ' + skipped.length + ' 个检查点目录不完整，已跳过（不影响生成）：'
          + skipped.slice(0, 3).map((s) => text(s && s.project) + '/' + text(s && s.runId) + '（' + text(s && s.error) + '）').join('；'));
      }
      if (!inv || inv.ok !== true || !Array.isArray(inv.items) || !Number.isFinite(inv.totalBytes)) {
        throw fail('CHECKPOINT_CAPACITY_FAILED', (inv && inv.error) || '缓存占用无法读取');
      }
      const incomingBytes = Number(incoming) > 0 ? Number(incoming) : 0;
      let expected = inv.totalBytes + incomingBytes;
      if (expected <= limit) return;
      const candidates = inv.items.filter((i) => i && i.cacheRef !== keepRef);
      for (const c of candidates) {
        if (!Number.isFinite(Date.parse(c.createdAt)) || typeof c.sizeBytes !== 'number' || !(c.sizeBytes >= 0)) {
          throw fail('CHECKPOINT_CAPACITY_FAILED', '检查点时间或大小无效，请先检查缓存目录');
        }
      }
      candidates.sort((a, b) => (Date.parse(a.createdAt) - Date.parse(b.createdAt)) || text(a.cacheRef).localeCompare(text(b.cacheRef)));
      const taken = [];
      for (const c of candidates) {
        if (expected <= limit) break;
        taken.push(c);
        expected -= c.sizeBytes;
      }
      // The limit also counts the generated runs: when the checkpoints alone cannot make room,
      // removing them would lose canvases and still not fit.
      if (expected > limit || taken.length === 0) {
        throw fail('CHECKPOINT_CAPACITY_BLOCKED', '缓存已超过容量上限，旧检查点不足以腾出空间；请清理生成缓存或增加容量上限');
      }
      const sum = (list) => list.reduce((n, c) => n + c.sizeBytes, 0);
      const plan = {
        items: taken.map((c) => Object.assign({}, c)), count: taken.length, totalBytes: inv.totalBytes, incomingBytes, limitBytes: limit,
        freedBytes: sum(taken), allCount: candidates.length, allFreedBytes: sum(candidates),
      };
      const answer = typeof d.confirmCleanup === 'function' ? await d.confirmCleanup(plan) : false;
      check(st);
      if (answer !== true && answer !== 'all') throw fail('CHECKPOINT_CAPACITY_DECLINED', '已保留全部检查点；清理缓存或增加上限后再保存检查点');
      for (const c of answer === 'all' ? candidates : taken) {
        check(st);
        const r = await cache.purgeCheckpoint({ namespaceId: st.namespaceId, project: c.project, runId: c.runId });
        if (!r || r.ok !== true) throw fail('CHECKPOINT_CAPACITY_FAILED', (r && r.error) || '检查点清理失败，后续文件已停止清理');
        check(st);
        if (!d.productData || typeof d.productData.removeCheckpoint !== 'function') throw fail('CHECKPOINT_INDEX_FAILED', '检查点索引清理接口不可用');
        d.productData.removeCheckpoint(c.cacheRef);
      }
    }

    function cacheWriteFailed(reply) {
      return fail('CHECKPOINT_CACHE_FAILED', (reply && reply.error) || '检查点文件写入失败', { cacheKind: reply && reply.kind, cachePath: reply && reply.path });
    }

    async function save(st, job) {
      check(st);
      const cache = d.cache;
      if (!cache || typeof cache.root !== 'function' || typeof cache.writeFile !== 'function') throw fail('CHECKPOINT_CACHE_UNAVAILABLE', '当前客户端没有检查点缓存接口');
      if (!d.productData || typeof d.productData.saveCheckpoint !== 'function') throw fail('CHECKPOINT_STORE_UNAVAILABLE', '检查点记录模块不可用');
      if (typeof d.bridge !== 'function') throw fail('BRIDGE_UNAVAILABLE', 'Photoshop 桥未连接');

      let history = null;
      if (typeof d.historyId === 'function') {
        try { const h = await d.historyId(job.docId); history = h === null || h === undefined || h === '' ? null : text(h); } catch (_) { history = null; }
      }
      check(st);
      const saved = savedHistory.get(job.key);
      if (history !== null && saved && saved.historyId === history && indexRecords().some((r) => r.cacheRef === saved.cacheRef)) {
        return { ok: true, created: false, reason: 'unchanged' };
      }
      await capacity(st, null, 0);
      check(st);

      sequence += 1;
      const id = 'checkpoint-' + now().toString(36) + '-' + sequence.toString(36);
      const path = cachePath(await cache.root(), job.cacheProject, id);
      check(st);
      const placeholder = await cache.writeFile(job.cacheProject, id, 'canvas.png', new Uint8Array(0));
      if (!placeholder || placeholder.ok !== true) throw cacheWriteFailed(placeholder);
      check(st);

      const started = now();
      const receipt = await d.bridge('ps.doc.exportCheckpoint', { path, docId: job.docId, expiresAt: started + EXPORT_TIMEOUT_MS }, EXPORT_TIMEOUT_MS);
      if (!receiptComplete(receipt, job.docId)) throw fail('CHECKPOINT_EXPORT_INVALID', 'Photoshop 未返回完整的检查点保存回执');
      const data = {
        projectId: job.projectId === undefined || job.projectId === '' ? null : job.projectId,
        documentRef: job.documentRef,
        cacheRef: 'cache:' + job.cacheProject + '/' + id + '/canvas.png',
        width: Number(receipt.width),
        height: Number(receipt.height),
        sizeBytes: Number(receipt.sizeBytes),
        durationMs: Number(receipt.durationMs) > 0 ? Number(receipt.durationMs) : now() - started,
        docName: text(receipt.docName) || text(job.docName),
        format: 'png',
        compression: 0,
      };
      const record = { version: 1, kind: 'checkpoint' };
      if (st.namespaceId) record.namespaceId = st.namespaceId;
      record.createdAt = new Date(now()).toISOString();
      Object.assign(record, data);
      const written = await cache.writeFile(job.cacheProject, id, 'checkpoint.json', utf8(JSON.stringify(record, null, 2)));
      if (!written || written.ok !== true) throw cacheWriteFailed(written);
      check(st);

      const indexed = d.productData.saveCheckpoint(data);
      completed.set(job.key, now());
      if (history !== null) savedHistory.set(job.key, { historyId: history, cacheRef: data.cacheRef });
      try { await capacity(st, data.cacheRef, 0); } catch (e) {
        if (e && typeof e === 'object') { e.checkpointSaved = true; e.checkpointRef = data.cacheRef; }
        throw e;
      }
      return { ok: true, created: true, checkpoint: indexed };
    }

    function beforeGeneration(input) {
      const a = input || {};
      if (!enabled) return Promise.resolve({ ok: true, created: false, reason: 'disabled' });
      if (a.docId === undefined || a.docId === null || text(a.docId) === '') {
        return Promise.reject(fail('CHECKPOINT_DOCUMENT_REQUIRED', '本次任务没有 Photoshop 文档来源，无法保存检查点'));
      }
      let cacheProject;
      try { cacheProject = checkPart(a.cacheProject); } catch (e) { return Promise.reject(e); }
      const documentRef = 'ps:' + text(a.docId);
      const key = cacheProject + '\n' + documentRef;
      const pending = inFlight.get(key);
      if (pending) return pending;
      if (now() - lastCheckpointAt(key, cacheProject, documentRef) < effectiveIntervalMs()) {
        return Promise.resolve({ ok: true, created: false, reason: 'interval' });
      }
      const st = stamp();
      const job = { key, cacheProject, documentRef, docId: a.docId, docName: a.docName, projectId: a.projectId };
      const table = inFlight;
      const run = serial(() => save(st, job));
      table.set(key, run);
      const forget = () => { if (table.get(key) === run) table.delete(key); };
      run.then(forget, forget);
      return run;
    }

    function withCacheCapacity(incomingBytes, write) {
      const st = stamp();
      return serial(async () => {
        await capacity(st, null, incomingBytes);
        const result = await write();
        await capacity(st, null, 0);
        return result;
      });
    }

    async function inventory(st) {
      const cache = d.cache || {};
      if (typeof cache.checkpointInventory !== 'function') throw fail('CHECKPOINT_CAPACITY_FAILED', '检查点容量接口不可用，请重启或更新客户端');
      const inv = await cache.checkpointInventory({ namespaceId: st.namespaceId });
      if (!inv || inv.ok !== true || !Array.isArray(inv.items)) throw fail('CHECKPOINT_CAPACITY_FAILED', (inv && inv.error) || '检查点清单读不到');
      return inv;
    }
    const skippedCount = (inv) => (Array.isArray(inv.skipped) ? inv.skipped.length : 0);

    async function summary() {
      const inv = await inventory(stamp());
      const bytes = inv.items.reduce((n, i) => n + (Number(i && i.sizeBytes) || 0), 0);
      return { ok: true, count: inv.items.length, bytes, skipped: skippedCount(inv) };
    }

    function purgeAll() {
      const st = stamp();
      return serial(async () => {
        const cache = d.cache || {};
        if (typeof cache.purgeCheckpoint !== 'function') throw fail('CHECKPOINT_CAPACITY_FAILED', '检查点删除接口不可用，请重启或更新客户端');
        const inv = await inventory(st);
        let removed = 0; let freedBytes = 0;
        const errors = [];
        for (const item of inv.items) {
          let r;
          try { r = await cache.purgeCheckpoint({ namespaceId: st.namespaceId, project: item.project, runId: item.runId }); } catch (e) { r = { ok: false, error: e && e.message }; }
          if (!r || r.ok !== true) { errors.push((r && r.error) || '原因不明'); continue; }
          removed += 1;
          freedBytes += Number(item.sizeBytes) || 0;
          try { d.productData.removeCheckpoint(item.cacheRef); } catch (e) { errors.push(e && e.message ? e.message : String(e)); }
        }
        savedHistory.clear();
        return { ok: errors.length === 0, removed, failed: inv.items.length - removed, freedBytes, errors, skipped: skippedCount(inv) };
      });
    }

    return {
      setEnabled, beforeGeneration, withCacheCapacity, summary, purgeAll,
      busy: () => inFlight.size > 0,
      intervalMs: DEFAULT_INTERVAL_MS,
      effectiveIntervalMs,
    };
  }

  let createPressGate = root && root.K4Checkpoints && root.K4Checkpoints.createPressGate;
  if (typeof createPressGate !== 'function' && typeof require === 'function') createPressGate = require('./press-gate.js').createPressGate;

  const api = {
    createController, createPressGate, cachePath, parseCacheRef, openFolder,
    pressDebounceMs: () => PRESS_DEBOUNCE_MS,
    intervalMs: () => DEFAULT_INTERVAL_MS,
  };
  if (root) root.K4Checkpoints = Object.assign(root.K4Checkpoints && typeof root.K4Checkpoints === 'object' ? root.K4Checkpoints : {}, api);
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : null);
