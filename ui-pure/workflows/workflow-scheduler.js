/* K4UnifiedScheduler — one state machine for ComfyUI and RunningHub runs: quote, durable task,
 * prepare and submit upstream, wait, output records, cancel. The account side and the adapters
 * are injected; the account side only ever sees ids, counts and opaque references, never image
 * bytes, download addresses or keys. */
(function (root) {
  'use strict';

  const MAX_COUNT = 18;
  const DEFAULT_TIMEOUT_MS = 3600000;
  const DEFAULT_POLL_MS = 1000;
  const SUPPORTED = Object.freeze(['comfyui', 'runninghub']);

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const fail = (message, code, extra) => Object.assign(new Error(message), { code }, extra || {});
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  function providerName(v) {
    const p = str(v).trim().toLowerCase();
    if (p === 'rh') return 'runninghub';
    if (p === 'comfy') return 'comfyui';
    return p;
  }

  // Signed download addresses can carry credentials, so an output id is only ever an opaque
  // reference the cache or the supplier understands.
  function checkReference(ref) {
    const s = str(ref);
    if (!s || s.length > 1024 || /[\0\r\n]/.test(s) || /^data:/i.test(s) || /^https?:/i.test(s.trim())) {
      throw fail('输出必须使用缓存或供应商编号引用', 'OUTPUT_REFERENCE_INVALID');
    }
    return s;
  }

  function outputMetadata(item, index) {
    const it = isObj(item) ? item : {};
    let id = it.providerOutputId || it.id || it.filename || it.name;
    id = id === undefined || id === null || id === '' ? 'output-' + index : str(id);
    const rec = { index, status: 'succeeded', providerOutputId: checkReference(id) };
    if (it.cacheRef !== undefined && it.cacheRef !== null && it.cacheRef !== '') rec.cacheRef = checkReference(it.cacheRef);
    return rec;
  }

  function outputItems(value) {
    if (Array.isArray(value)) return value;
    if (isObj(value)) {
      if (Array.isArray(value.outputs)) return value.outputs;
      if (Array.isArray(value.images)) return value.images;
    }
    return [];
  }

  function newKey() {
    return 'k4-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 10);
  }

  function createUnifiedScheduler(options) {
    const o = isObj(options) ? options : {};
    const backend = o.backend;
    const need = ['quote', 'createTask', 'setProviderTask', 'recordTaskOutputs', 'cancelTask'];
    if (!backend || need.some((k) => typeof backend[k] !== 'function')) throw fail('缺少报价、任务、上游编号、结果或取消接口', 'BACKEND_REQUIRED');
    const adapters = isObj(o.adapters) ? o.adapters : {};
    const sleep = typeof o.sleep === 'function' ? o.sleep : (ms) => new Promise((r) => setTimeout(r, ms));
    const now = typeof o.now === 'function' ? o.now : () => Date.now();
    const inflight = new Map();
    const active = new Map();

    const report = (req, control, value) => {
      if (typeof req.onProgress !== 'function') return;
      try { req.onProgress(Object.assign({}, value, { taskId: control ? control.taskId : '', provider: control ? control.provider : providerName(req.provider || req.route) })); } catch (_) { /* a progress callback never breaks the run */ }
    };
    const checkCancel = (control, req) => {
      if ((control && control.cancelled) || (req.signal && req.signal.aborted)) throw fail('任务已取消', 'TASK_CANCELLED');
    };

    async function cancelUpstream(control) {
      const adapter = adapters[control.provider];
      if (!adapter || typeof adapter.cancel !== 'function' || !control.providerTaskId) return;
      if (control.provider === 'runninghub') await adapter.cancel(control.providerTaskId);
      else await adapter.cancel(Object.assign({}, control.request, { signal: undefined }), control.providerTaskId);
    }

    async function execute(req, key) {
      const provider = providerName(req.provider || req.route);
      if (!SUPPORTED.includes(provider)) throw fail('统一工作流调度尚未支持此渠道', 'PROVIDER_UNSUPPORTED');
      const adapter = adapters[provider];
      if (!adapter || typeof adapter.submit !== 'function' || typeof adapter.poll !== 'function' || (provider === 'comfyui' && typeof adapter.output !== 'function')) {
        throw fail('生成适配器不完整', 'ADAPTER_LIFECYCLE_INVALID');
      }
      const rawCount = req.requestedCount !== undefined ? req.requestedCount : req.batch !== undefined ? req.batch : 1;
      const count = Number(rawCount);
      if (!Number.isInteger(count) || count < 1 || count > MAX_COUNT) throw fail('每批生成张数需要在 1 到 ' + MAX_COUNT + ' 之间', 'TASK_COUNT_INVALID');
      checkCancel(null, req);

      const q = await backend.quote(provider, count);
      const estimate = isObj(q) && 'estimate' in q ? q.estimate : q;
      checkCancel(null, req);
      if (typeof req.onQuote === 'function' && (await req.onQuote(estimate)) === false) throw fail('用户未确认本次费用', 'QUOTE_DECLINED');
      checkCancel(null, req);

      const created = await backend.createTask({
        idempotencyKey: key, route: provider, requestedCount: count, taskKind: req.taskKind || 'generation',
        presetId: req.presetId, presetVersion: req.presetVersion, sourceImageRef: req.sourceImageRef, photoshopSnapshotRef: req.photoshopSnapshotRef,
      });
      const task = isObj(created) && isObj(created.task) ? created.task : null;
      if (!task || !str(task.id)) throw fail('后端未返回任务编号', 'BACKEND_TASK_ID_MISSING');
      // Whether an earlier attempt reached the supplier is unknown after a crash: a replay
      // reports what exists and never submits again.
      if (created.created !== true) return { taskId: str(task.id), existing: true, estimate, task, outputs: outputItems(task.outputs) };

      const control = { taskId: str(task.id), provider, providerTaskId: '', cancelled: false, signal: req.signal, cancelPromise: null, request: req };
      active.set(control.taskId, control);
      let recorded = false;
      try {
        checkCancel(control, req);
        report(req, control, { status: 'charged', estimate });
        const prepared = typeof adapter.prepare === 'function' ? await adapter.prepare(req) : req;
        control.request = prepared;
        checkCancel(control, req);
        let submitted;
        if (provider === 'runninghub') {
          submitted = await adapter.submit(prepared.workflow, prepared.input);
        } else {
          const graph = prepared.prompt || prepared.apiPrompt || prepared.workflowPrompt || prepared.workflow;
          submitted = await adapter.submit(Object.assign({}, prepared, { prompt: graph }));
        }
        const s = isObj(submitted) ? submitted : {};
        const upstream = str(s.promptId || s.taskId || s.id);
        if (!upstream) throw fail('生成服务没有返回任务编号', 'PROVIDER_TASK_ID_MISSING');
        control.providerTaskId = upstream;
        if (control.cancelled || (req.signal && req.signal.aborted)) {
          if (!control.cancelPromise) { try { await cancelUpstream(control); } catch (_) { /* the durable cancel below still runs */ } }
          throw fail('任务已取消', 'TASK_CANCELLED');
        }
        await backend.setProviderTask(control.taskId, upstream);
        report(req, control, { status: 'running', providerTaskId: upstream });

        let values;
        if (provider === 'comfyui') {
          checkCancel(control, req);
          const done = await adapter.poll({ request: prepared, comfyUrl: s.baseUrl || req.comfyUrl || req.baseUrl, promptId: upstream, onProgress: (v) => report(req, control, v) });
          checkCancel(control, req);
          values = outputItems(await adapter.output(prepared, outputItems(done)));
        } else {
          const started = now();
          const limit = Number(req.timeoutMs) > 0 ? Number(req.timeoutMs) : Number(o.timeoutMs) > 0 ? Number(o.timeoutMs) : DEFAULT_TIMEOUT_MS;
          const every = Number(req.pollIntervalMs) > 0 ? Number(req.pollIntervalMs) : Number(o.pollIntervalMs) > 0 ? Number(o.pollIntervalMs) : DEFAULT_POLL_MS;
          for (;;) {
            checkCancel(control, req);
            if (now() - started >= limit) throw fail('生成服务等待超时', 'PROVIDER_TIMEOUT');
            const st = (await adapter.poll(upstream)) || {};
            checkCancel(control, req);
            report(req, control, { status: str(st.status) });
            if (st.done && !st.ok) throw fail('生成服务执行失败', 'PROVIDER_EXECUTION_FAILED');
            if (st.done) { values = outputItems(st.outputs); break; }
            await sleep(every);
          }
        }

        const records = [];
        const cacheErrors = [];
        const kept = values;
        for (let i = 0; i < kept.length; i++) {
          let item = kept[i];
          if (typeof o.cacheWriter === 'function') {
            try { const extra = await o.cacheWriter(item, { taskId: control.taskId, provider, index: i }); if (isObj(extra)) item = Object.assign({}, item, extra); }
            catch (e) { cacheErrors.push({ index: i, code: 'CACHE_WRITE_FAILED', message: str(e && e.message) || '缓存写入失败' }); }
          }
          records.push(outputMetadata(item, i));
        }
        for (let i = kept.length; i < count; i++) records.push({ index: i, status: 'failed', errorCode: 'OUTPUT_NOT_RETURNED' });
        const rec = await backend.recordTaskOutputs(control.taskId, records);
        recorded = true;
        if (!kept.length) throw fail('生成服务未返回图片', 'NO_OUTPUTS');
        report(req, control, { status: kept.length >= count ? 'succeeded' : 'partial', count: kept.length });
        return { taskId: control.taskId, provider, estimate, providerTaskId: upstream, outputs: records, images: kept, cacheErrors, task: isObj(rec) && rec.task ? rec.task : task };
      } catch (e) {
        let err = e instanceof Error ? e : fail(str(e), 'PROVIDER_FAILED');
        const cancelled = control.cancelled || err.code === 'TASK_CANCELLED';
        // What the supplier answered after the user cancelled (an interrupted prompt reads as
        // a failed one) is the cancel's echo, not a failure of its own.
        if (cancelled && err.code !== 'TASK_CANCELLED') err = fail('任务已取消', 'TASK_CANCELLED', { cause: err });
        if (cancelled) {
          if (!control.cancelPromise) { try { await backend.cancelTask(control.taskId); } catch (_) { /* the user's intent is already on record or will be retried */ } }
        } else if (!recorded) {
          const code = str(err.code) || 'PROVIDER_FAILED';
          try { await backend.recordTaskOutputs(control.taskId, Array.from({ length: count }, (_, i) => ({ index: i, status: 'failed', errorCode: code }))); }
          catch (re) { err.recordError = re; }
        }
        report(req, control, { status: cancelled ? 'cancelled' : 'failed', code: cancelled ? 'TASK_CANCELLED' : str(err.code) || 'PROVIDER_FAILED' });
        throw err;
      } finally {
        active.delete(control.taskId);
      }
    }

    function run(request) {
      const req = isObj(request) ? request : {};
      const key = str(req.idempotencyKey) || newKey();
      if (inflight.has(key)) return inflight.get(key);
      const p = Promise.resolve().then(() => execute(req, key));
      inflight.set(key, p);
      const release = () => { if (inflight.get(key) === p) inflight.delete(key); };
      p.then(release, release);
      return p;
    }

    function cancel(taskId) {
      const id = str(taskId);
      const control = active.get(id);
      if (!control) return Promise.resolve().then(() => backend.cancelTask(id)).then((r) => ({ taskId: id, cancelled: true, upstream: false, upstreamError: '', task: isObj(r) ? r.task : undefined }));
      if (control.cancelPromise) return control.cancelPromise;
      control.cancelled = true;
      control.cancelPromise = (async () => {
        let upstream = false;
        let upstreamError = '';
        try { if (control.providerTaskId) { await cancelUpstream(control); upstream = true; } }
        catch (e) { upstreamError = str(e && e.code) || 'UPSTREAM_CANCEL_FAILED'; }
        const r = await backend.cancelTask(id);
        return { taskId: id, cancelled: true, upstream, upstreamError, task: isObj(r) ? r.task : undefined };
      })();
      return control.cancelPromise;
    }

    return Object.freeze({ run, cancel, active });
  }

  const K4UnifiedScheduler = Object.freeze({ createUnifiedScheduler, outputMetadata, outputItems, MAX_COUNT });
  if (root) root.K4UnifiedScheduler = K4UnifiedScheduler;
  if (typeof module === 'object' && module.exports) module.exports = K4UnifiedScheduler;
})(typeof window !== 'undefined' ? window : globalThis);
