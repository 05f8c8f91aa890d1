/* K4DLSSRuntime — the transfer and billing engine of the detail upscaling tool: it cuts the
 * source region into the worker's tiles, captures each at full size, uploads it in 1 MiB parts,
 * quotes, charges one common point only after the user agreed (with an idempotency key derived
 * from the job, so a repeated request after a lost reply is never charged twice), waits for
 * the worker, downloads the result in 1 MiB parts checked by SHA-256, lets the tool save it and
 * only then acknowledges it. Every step resumes from what the run kept: uploaded parts, the
 * downloaded parts, the job and the charge. No page elements. */
(function (root) {
  'use strict';

  const PART = 1048576;
  const MAX_BYTES = 209715200;
  const MAX_PIXELS = 40000000;
  const WAIT_MS = 20 * 60 * 1000;
  const REQUEST_MS = 180000;
  const UPLOAD_SHARE = 45;

  const DEFAULTS = Object.freeze({
    style: 0, scale: 1, intensity: 1, localTone: 1, localStruct: 1, skin: 1, smoothProtect: 0.6, uiCorrection: 0, colorMatch: false,
  });

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const safeInt = (v) => Number.isSafeInteger(v);
  function fail(code, message, extra) {
    const e = new Error(message);
    e.code = code;
    if (extra) Object.assign(e, extra);
    return e;
  }

  function base64(bytes) {
    const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    let out = '';
    for (let i = 0; i < b.length; i += 0x8000) out += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
    return root.btoa(out);
  }
  function fromBase64(text) {
    const bin = root.atob(str(text).replace(/^data:[^,]*,/, ''));
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  async function digest(blob) {
    const buf = blob instanceof ArrayBuffer ? blob : (ArrayBuffer.isView(blob) ? blob : await blob.arrayBuffer());
    const hash = new Uint8Array(await root.crypto.subtle.digest('SHA-256', buf));
    let hex = '';
    for (const b of hash) hex += b.toString(16).padStart(2, '0');
    return hex;
  }

  // Row-major tiles over the selection; the last of a row or column is the rest.
  function tiles(source, size) {
    const sel = (source && source.selection) || {};
    const n = Math.floor(Number(size));
    const w = sel.width, h = sel.height;
    if (!(n > 0) || !safeInt(w) || !safeInt(h) || w < 1 || h < 1) return [];
    const out = [];
    for (let y = 0; y < h; y += n) {
      for (let x = 0; x < w; x += n) {
        const tw = Math.min(n, w - x), th = Math.min(n, h - y);
        const left = sel.left + x, top = sel.top + y;
        out.push({ index: out.length, left, top, right: left + tw, bottom: top + th, width: tw, height: th });
      }
    }
    return out;
  }

  function create(host) {
    const h = host || {};
    let run = null;
    let revision = 0;
    let transfer = null;
    const now = () => (typeof h.now === 'function' ? Number(h.now()) : Date.now());
    const backend = () => h.backend || root.K4Backend;
    const wait = () => (typeof h.wait === 'function' ? h.wait() : new Promise((r) => setTimeout(r, 1000)));
    function keyNow() {
      const b = backend();
      const st = b && typeof b.state === 'function' ? b.state() : null;
      if (!st || !st.signedIn) return '';
      const a = st.account || {};
      return [str(a.id !== undefined ? a.id : a.accountId), str(st.deviceId), str(st.sessionVersion)].join(':');
    }
    const note = (name, ...args) => { const fn = h[name]; if (typeof fn === 'function') { try { return fn(...args); } catch (_) { /* a view never stops the run */ } } return undefined; };

    function check(r, rev) {
      if (r !== run || rev !== revision || r.key !== keyNow()) throw fail('DLSS_ACCOUNT_CHANGED', '账号已切换，已停止原账号的处理');
      if (r.cancelled) throw fail('DLSS_CANCELLED', '本次处理已取消');
    }
    // Every await is fenced: a late reply of an old account or revision changes nothing.
    async function step(r, rev, p) {
      check(r, rev);
      let v;
      try { v = await p(); } catch (e) { check(r, rev); throw e; }
      check(r, rev);
      return v;
    }
    const worker = (path, body) => backend().dlssRequest(path, body === undefined
      ? { method: 'GET', timeoutMs: REQUEST_MS }
      : { method: 'POST', body, timeoutMs: REQUEST_MS });
    function stage(r, text, progress) {
      r.stage = text;
      if (progress !== undefined) r.progress = progress;
      note('changed', r);
    }
    const jobOf = (reply) => {
      const j = reply && isObj(reply.job) ? reply.job : null;
      if (!j || !str(j.id)) throw fail('DLSS_RESULT_INVALID', '增强服务没有返回有效的任务');
      return j;
    };
    const enc = (id) => encodeURIComponent(str(id));

    async function upload(r, rev, job) {
      const plan = tiles(r.source, job.tileSize);
      if (!plan.length || plan.length !== Number(job.total)) throw fail('DLSS_UPLOAD_INVALID', '分块规划与服务器不一致');
      let current = job;
      for (const tile of plan) {
        const info = (isObj(current.tiles) && current.tiles[tile.index]) || {};
        if (info.complete) { r.tileBytes.delete(tile.index); continue; }
        let bytes = r.tileBytes.get(tile.index);
        if (!bytes) {
          const cap = await step(r, rev, () => h.capture(r.source, tile));
          if (!isObj(cap) || cap.width !== tile.width || cap.height !== tile.height || str(cap.docId) !== str(r.source.docId) || !str(cap.imageBase64)) {
            throw fail('DLSS_CAPTURE_INVALID', 'Photoshop 抓取结果并非原始尺寸，已停止增强');
          }
          bytes = fromBase64(cap.imageBase64);
          if (r.captured + bytes.length > MAX_BYTES) throw fail('DLSS_IMAGE_TOO_LARGE', '上传图片总量超过 200 MB');
          r.captured += bytes.length;
          r.tileBytes.set(tile.index, bytes);
        }
        const parts = Math.max(1, Math.ceil(bytes.length / PART));
        for (let p = 0; p < parts; p++) {
          const got = (isObj(current.tiles) && current.tiles[tile.index] && current.tiles[tile.index].received) || {};
          if (!got[p] && !got[String(p)]) {
            const body = { index: tile.index, parts, part: p, base64: base64(bytes.subarray(p * PART, Math.min(bytes.length, (p + 1) * PART))) };
            current = jobOf(await step(r, rev, () => worker('/v1/dlss/jobs/' + enc(r.job.id) + '/upload', body)));
            r.job = current;
          }
          stage(r, '上传 ' + (tile.index + 1) + ' / ' + plan.length + ' 块', Math.round((tile.index + (p + 1) / parts) / plan.length * UPLOAD_SHARE));
        }
        r.tileBytes.delete(tile.index);
      }
      return current;
    }

    async function charge(r, rev) {
      const b = backend();
      const settings = Object.assign({}, r.parameters);
      if (!r.chargeUncertain) {
        await step(r, rev, () => worker('/v1/dlss/status'));
        const quote = await step(r, rev, () => b.quote('dlss', 1, { dlssSettings: settings, taskKind: 'operation' }));
        const points = Number(quote && quote.estimate && quote.estimate.points);
        if (!Number.isFinite(points) || points < 0) throw fail('DLSS_QUOTE_INVALID', '没有拿到有效的 DLSS 报价；尚未扣费');
        r.points = points;
        const ok = await step(r, rev, () => Promise.resolve(h.confirm ? h.confirm({ points, run: r }) : false));
        if (!ok) {
          stage(r, '尚未扣费，可继续或取消', UPLOAD_SHARE);
          return false;
        }
      }
      // The same key on every attempt: the service charges a job once however often it is asked.
      r.charging = true;
      r.chargeUncertain = true;
      note('changed', r);
      let reply;
      try {
        reply = await step(r, rev, () => b.createTask({
          dlssSettings: settings, taskKind: 'operation', route: 'dlss', requestedCount: 1,
          idempotencyKey: 'dlss-' + r.job.id, expectedPoints: r.points,
        }));
      } catch (e) {
        // A refusal the service answered is a reply: only a lost one leaves the charge open.
        if (e && Number(e.status) > 0) r.chargeUncertain = false;
        throw e;
      } finally {
        r.charging = false;
      }
      r.chargeUncertain = false;
      const task = reply && isObj(reply.task) ? reply.task : null;
      if (!task || !str(task.id) || task.billing_state !== 'charged') throw fail('DLSS_CHARGE_FAILED', '扣费没有完成，增强尚未开始');
      r.taskId = str(task.id);
      r.paid = true;
      stage(r, '已扣费，准备增强', 50);
      return true;
    }

    async function download(r, rev, kind, meta) {
      if (!isObj(meta) || !safeInt(meta.bytes) || meta.bytes < 1 || meta.bytes > MAX_BYTES || !/^[0-9a-f]{64}$/.test(str(meta.sha256))) {
        throw fail('DLSS_RESULT_INVALID', '增强结果元数据无效');
      }
      let d = r.downloads[kind];
      if (!d) d = r.downloads[kind] = { offset: 0, chunks: [], sha256: meta.sha256 };
      if (d.sha256 !== meta.sha256) throw fail('DLSS_RESULT_CHANGED', '服务器结果已经变化，已停止拼接');
      const label = kind === 'result' ? '下载增强结果' : '下载校色原图';
      while (d.offset < meta.bytes) {
        const q = '?kind=' + kind + '&offset=' + d.offset + '&length=' + PART;
        const part = await step(r, rev, () => worker('/v1/dlss/jobs/' + enc(r.job.id) + '/download' + q));
        let bytes = null;
        try { bytes = fromBase64(part && part.base64); } catch (_) { bytes = null; }
        const good = isObj(part) && bytes && part.offset === d.offset && bytes.length === part.length && bytes.length >= 1
          && part.total === meta.bytes && part.sha256 === meta.sha256 && d.offset + bytes.length <= meta.bytes;
        if (!good) throw fail('DLSS_DOWNLOAD_INVALID', '下载分片不连续，已保留已收到的分片');
        d.chunks.push(bytes);
        d.offset += bytes.length;
        stage(r, label, 75 + Math.round(d.offset / meta.bytes * 20));
      }
      const blob = new Blob(d.chunks, { type: 'image/png' });
      if ((await digest(blob)) !== meta.sha256) {
        r.downloads[kind] = null;
        throw fail('DLSS_CHECKSUM_MISMATCH', '下载结果校验失败，请保留任务并重试');
      }
      check(r, rev);
      return blob;
    }

    async function proceed(r, rev) {
      let job;
      if (!r.job) {
        await step(r, rev, () => worker('/v1/dlss/status'));
        job = jobOf(await step(r, rev, () => worker('/v1/dlss/jobs', { width: r.source.selection.width, height: r.source.selection.height })));
      } else {
        job = jobOf(await step(r, rev, () => worker('/v1/dlss/jobs/' + enc(r.job.id))));
      }
      r.job = job;
      if (job.stage === 'uploading') {
        job = await upload(r, rev, job);
        if (!r.paid) {
          const charged = await charge(r, rev);
          if (!charged) return { cancelled: true };
        }
        job = jobOf(await step(r, rev, () => worker('/v1/dlss/jobs/' + enc(job.id) + '/process', { taskId: r.taskId })));
        r.job = job;
      }
      const began = now();
      while (job.stage === 'processing') {
        stage(r, '正在增强…', 65);
        if (now() - began >= WAIT_MS) throw fail('DLSS_WAIT_TIMEOUT', '等待超时，可恢复查看结果；不要重新提交扣费');
        await step(r, rev, () => wait());
        job = jobOf(await step(r, rev, () => worker('/v1/dlss/jobs/' + enc(job.id))));
        r.job = job;
      }
      if (job.stage === 'received' && r.saved) return finish(r);
      if (job.stage !== 'succeeded') {
        throw fail(str(job.error) || 'DLSS_RESULT_UNAVAILABLE', job.stage === 'received' ? '服务器结果已确认接收，请使用本机任务结果' : '增强未完成，已扣费用不自动退回');
      }
      const results = isObj(job.results) ? job.results : {};
      if (!r.saved) {
        if (r.parameters.colorMatch && !isObj(results.input)) throw fail('DLSS_ORIGINAL_MISSING', '缺少原图，无法执行已开启的精准校色');
        r.result = await download(r, rev, 'result', results.result);
        if (r.parameters.colorMatch) r.original = await download(r, rev, 'input', results.input);
        stage(r, '已下载，准备保存', 97);
        // Saved here before the acknowledgement lets the worker delete its copy.
        await step(r, rev, () => Promise.resolve(typeof h.complete === 'function' ? h.complete(r) : undefined));
        r.saved = true;
        note('changed', r);
      }
      const checksums = {};
      if (isObj(results.result) && results.result.sha256) checksums.result = results.result.sha256;
      if (isObj(results.input) && results.input.sha256) checksums.input = results.input.sha256;
      await step(r, rev, () => worker('/v1/dlss/jobs/' + enc(job.id) + '/ack', { checksums }));
      return finish(r);
    }
    function finish(r) {
      r.done = true;
      r.tileBytes.clear();
      r.downloads = {};
      stage(r, '已完成', 100);
      return { ok: true, done: true };
    }

    async function drive(r) {
      const rev = revision;
      r.error = null;
      const p = proceed(r, rev).then((v) => { note('changed', r); return v; }, (e) => {
        // A cancel during the transfer ends it as cancelled, not as a failure.
        if (r === run && rev === revision && !r.cancelled) {
          r.error = { code: str(e && e.code) || 'DLSS_FAILED', message: str(e && e.message) || '增强失败' };
          note('failed', r, e);
        }
        throw e;
      });
      transfer = p;
      try { return await p; } finally { if (transfer === p) transfer = null; }
    }

    function start(source, parameters) {
      if (transfer) return Promise.reject(fail('DLSS_BUSY', '当前传输尚未结束'));
      const key = keyNow();
      if (!key) return Promise.reject(fail('AUTH_REQUIRED', '请先登录平台账号'));
      const sel = source && source.selection;
      const ok = isObj(sel) && [sel.left, sel.top, sel.width, sel.height].every(safeInt) && sel.width >= 1 && sel.height >= 1 && sel.width * sel.height <= MAX_PIXELS;
      if (!ok) return Promise.reject(fail('DLSS_CAPTURE_INVALID', '当前 DLSS 引擎支持最多 4000 万像素原尺寸增强，请缩小选区后重试；尚未扣费'));
      revision += 1;
      run = {
        key, source: JSON.parse(JSON.stringify(source)), parameters: Object.assign({}, DEFAULTS, parameters || {}, { scale: 1 }),
        tileBytes: new Map(), captured: 0, downloads: {}, job: null, taskId: '', paid: false, points: 0,
        progress: 0, stage: '准备上传', error: null, charging: false, chargeUncertain: false, cancelled: false, saved: false, done: false,
        result: null, original: null,
      };
      note('started', run);
      note('changed', run);
      return drive(run);
    }

    function resume() {
      if (transfer) return Promise.reject(fail('DLSS_BUSY', '当前传输尚未结束'));
      if (!run || run.cancelled || run.done) return Promise.reject(fail('DLSS_NOTHING_TO_RESUME', '没有可恢复的 DLSS 任务'));
      if (run.key !== keyNow()) return Promise.reject(fail('DLSS_ACCOUNT_CHANGED', '账号已切换，已停止原账号的处理'));
      return drive(run);
    }

    async function cancel() {
      const r = run;
      if (!r || r.cancelled || r.done) return false;
      if (r.charging || r.chargeUncertain) throw fail('DLSS_CHARGE_PENDING', '扣费回执尚未确认，请先恢复传输取得本次任务状态，避免误判为未扣费');
      if (r.job && r.key === keyNow()) await worker('/v1/dlss/jobs/' + enc(r.job.id) + '/cancel', { taskId: r.taskId });
      r.cancelled = true;
      r.tileBytes.clear();
      r.downloads = {};
      note('cancelled', r);
      return true;
    }

    function invalidate() {
      revision += 1;
      if (run) { run.tileBytes.clear(); run.downloads = {}; }
      run = null;
      transfer = null;
    }

    function state() {
      if (!run) return null;
      const r = run;
      return {
        stage: r.stage, progress: r.progress, paid: r.paid, points: r.points, taskId: r.taskId, jobId: r.job ? str(r.job.id) : '',
        error: r.error ? Object.assign({}, r.error) : null, charging: r.charging, chargeUncertain: r.chargeUncertain,
        cancelled: r.cancelled, saved: r.saved, done: r.done, live: !r.cancelled && !r.done,
        source: JSON.parse(JSON.stringify(r.source)), parameters: Object.assign({}, r.parameters),
        result: r.result, original: r.original,
      };
    }

    return Object.freeze({ start, resume, cancel, invalidate, state, busy: () => !!transfer });
  }

  const K4DLSSRuntime = Object.freeze({ create, tiles, digest, defaults: () => Object.assign({}, DEFAULTS), base64, PART_BYTES: PART, MAX_PIXELS });
  root.K4DLSSRuntime = K4DLSSRuntime;
  if (typeof module === 'object' && module.exports) module.exports = K4DLSSRuntime;
})(typeof window !== 'undefined' ? window : globalThis);
