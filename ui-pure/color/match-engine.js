/* MATCHENGINE — the one page-side entry for aligning a generated image to its reference and
 * matching its colours. It tries the native command, then the local match engine, then the CPU
 * match in workers, then the CPU match on this thread. A colour match is an improvement: every
 * failure leaves a note and the next path runs; only the caller's own abort rejects. */
(function (root) {
  'use strict';

  const ENGINE_PORT = 37893;
  const ENGINE_BASE = 'http://127.0.0.1:' + ENGINE_PORT;
  const NATIVE_TIMEOUT_MS = 60000;
  const PROBE_CACHE_MS = 60000;
  const PROBE_TIMEOUT_MS = 3000;
  const ENGINE_TIMEOUT_MS = 60000;
  const CLOUD_TIMEOUT_MS = 30 * 60 * 1000;

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
  const msgOf = (e) => str(e && e.message !== undefined ? e.message : e);
  const clampTier = (t) => { const n = Math.trunc(num(t)); return n <= 0 ? 3 : Math.min(3, Math.max(1, n)); };

  const _state = { probed: false, available: false, tier: 1, vramGB: 0, device: '', version: '', lastError: '', probedAt: 0 };
  let clock = () => Date.now();
  // The worker script sits beside this file, whatever page loads it.
  const here = (() => {
    try { if (typeof document !== 'undefined' && document.currentScript && document.currentScript.src) return new URL('.', document.currentScript.src).href; } catch (_) {}
    return '';
  })();

  function abortError() {
    const e = new Error('已取消');
    e.name = 'AbortError';
    return e;
  }
  const aborted = (signal) => !!(signal && signal.aborted);
  const isAbort = (e) => !!e && e.name === 'AbortError';

  async function probe(force) {
    if (force !== true && _state.probed && clock() - _state.probedAt < PROBE_CACHE_MS) return status();
    // Marked before the request: calls during it see the cached state.
    _state.probedAt = clock();
    _state.probed = true;
    const ctl = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => { timedOut = true; ctl.abort(); }, PROBE_TIMEOUT_MS);
    try {
      const res = await root.fetch(ENGINE_BASE + '/health', { cache: 'no-store', signal: ctl.signal });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const r = await res.json();
      const h = r && typeof r === 'object' ? r : {};
      const vram = num(h.vramGB);
      const byMemory = vram >= 20 ? 3 : vram >= 7 ? 2 : 1;
      const t = Math.trunc(num(h.tier));
      const byEngine = t >= 1 ? Math.min(3, t) : 1;
      Object.assign(_state, { available: true, vramGB: vram, device: str(h.device), version: str(h.version), tier: Math.min(byMemory, byEngine), lastError: '' });
    } catch (e) {
      Object.assign(_state, { available: false, tier: 1, lastError: timedOut ? '引擎无响应' : msgOf(e) });
    } finally {
      clearTimeout(timer);
    }
    return status();
  }
  const status = () => Object.assign({}, _state);

  function cloudRouting() {
    try { return !!(root.K4CloudTools && typeof root.K4CloudTools.routing === 'function' && root.K4CloudTools.routing()); } catch (_) { return false; }
  }

  function engineMeta(tier, o) {
    const aspect = num(o.aspectOff);
    return {
      tier, align: o.align !== false, color: o.color !== false, method: str(o.method) || 'hybrid',
      alignMode: str(o.alignMode) || 'mesh', aspectOff: aspect || 1, detailBoost: o.detailBoost === true,
      detailStrength: o.detailStrength === undefined ? 1.5 : num(o.detailStrength), detailRadius: 15,
      detailConfFloor: 0.20, detailDenoise: false, detailMode: 'replace', detailLayer: o.detailLayer === true,
      seamless: false, wantBase: o.wantBase !== false,
    };
  }

  async function runExternal(src, ref, tier, o) {
    if (typeof o.toBlob !== 'function') throw new Error('缺少图片编码器');
    const form = new FormData();
    form.append('meta', JSON.stringify(engineMeta(tier, o)));
    form.append('src', await o.toBlob(src), 'src.png');
    form.append('ref', await o.toBlob(ref), 'ref.png');
    const ms = num(o.timeoutMs) > 0 ? num(o.timeoutMs) : cloudRouting() ? CLOUD_TIMEOUT_MS : ENGINE_TIMEOUT_MS;
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), ms);
    const onAbort = () => ctl.abort();
    if (o.signal) { if (o.signal.aborted) ctl.abort(); else o.signal.addEventListener('abort', onAbort, { once: true }); }
    try {
      const res = await root.fetch(ENGINE_BASE + '/process', { method: 'POST', body: form, signal: ctl.signal, __k4Job: o.job });
      if (!res.ok) {
        let text = '';
        try { text = (await res.text()).slice(0, 200); } catch (_) {}
        throw new Error('HTTP ' + res.status + (text ? '：' + text : ''));
      }
      let meta = {};
      try { const raw = res.headers.get('X-Match-Meta'); if (raw) meta = JSON.parse(decodeURIComponent(raw)) || {}; } catch (_) { meta = {}; }
      if (!meta || typeof meta !== 'object') meta = {};
      const body = new Uint8Array(await res.arrayBuffer());
      if (!body.byteLength) throw new Error('引擎没有返回图片');
      let main = body, basePart = null;
      // The container follows "hasBase", never the content type: an engine that ignores
      // "wantBase" still works.
      if (meta.hasBase === true) {
        if (body.byteLength <= 4) throw new Error('引擎回的两张容器长度不对');
        const l1 = new DataView(body.buffer, body.byteOffset, 4).getUint32(0, false);
        if (l1 <= 0 || l1 > body.byteLength - 4) throw new Error('引擎回的两张容器长度头不合法');
        main = body.subarray(4, 4 + l1);
        basePart = body.subarray(4 + l1);
      }
      const asBlob = (bytes) => new Blob([bytes], { type: 'image/png' });
      const img = await o.fromBlob(asBlob(main));
      let base = null;
      if (basePart && basePart.byteLength) { try { base = await o.fromBlob(asBlob(basePart)); } catch (_) { base = null; } }
      return { img, base, tier: num(meta.tier) || tier, notes: Array.isArray(meta.notes) ? meta.notes.map(str) : [] };
    } catch (e) {
      if (aborted(o.signal)) throw abortError();
      throw e;
    } finally {
      clearTimeout(timer);
      if (o.signal) o.signal.removeEventListener('abort', onAbort);
    }
  }

  // ── Worker pool ──
  const pool = { workers: [], busy: [], queue: [], seq: 0, pending: new Map(), tried: false, ok: false };
  const poolSize = () => {
    const n = typeof navigator !== 'undefined' && Number(navigator.hardwareConcurrency) > 0 ? Number(navigator.hardwareConcurrency) : 4;
    return Math.max(1, Math.min(4, n - 2));
  };
  function workerUrl() { return (here || '') + 'match-worker.js'; }
  function spawn(index) {
    const w = new Worker(workerUrl());
    w.onmessage = (ev) => onReply(w, ev.data);
    w.onerror = (ev) => { if (ev && typeof ev.preventDefault === 'function') ev.preventDefault(); onCrash(w); };
    pool.workers[index] = w;
    pool.busy[index] = false;
    return w;
  }
  function initPool() {
    if (pool.tried) return pool.ok;
    pool.tried = true;
    if (typeof Worker !== 'function') return false;
    try {
      for (let i = 0, n = poolSize(); i < n; i++) spawn(i);
      pool.ok = true;
    } catch (_) {
      for (const w of pool.workers) { try { w.terminate(); } catch (__) {} }
      pool.workers = []; pool.busy = []; pool.ok = false;
    }
    return pool.ok;
  }
  function drain() {
    while (pool.queue.length) {
      const i = pool.busy.indexOf(false);
      if (i < 0) return;
      const job = pool.queue.shift();
      pool.busy[i] = true;
      job.worker = pool.workers[i];
      pool.pending.set(job.id, job);
      job.worker.postMessage(job.msg, [job.msg.src, job.msg.ref]);
    }
  }
  function onReply(w, r) {
    const i = pool.workers.indexOf(w);
    if (i >= 0) pool.busy[i] = false;
    const job = r && pool.pending.get(r.id);
    if (job) {
      pool.pending.delete(r.id);
      if (r.ok) {
        const img = { data: new Uint8ClampedArray(r.data), width: r.w, height: r.h };
        const base = r.base ? { data: new Uint8ClampedArray(r.base), width: r.baseW, height: r.baseH } : null;
        job.resolve({ img, base, notes: Array.isArray(r.notes) ? r.notes : [] });
      } else job.reject(new Error(str(r.error) || 'Worker 处理失败'));
    }
    drain();
  }
  // A worker that fired an error is ended and replaced: jobs posted to it would never be
  // answered and each would hang until its caller's guard.
  function onCrash(w) {
    const i = pool.workers.indexOf(w);
    try { w.terminate(); } catch (_) {}
    if (i >= 0) { try { spawn(i); } catch (_) { pool.busy[i] = true; } }
    const jobs = Array.from(pool.pending.values());
    pool.pending.clear();
    for (const job of jobs) job.reject(new Error('Worker 异常退出'));
    drain();
  }
  function copyBuffer(data) {
    const u = data instanceof Uint8Array || data instanceof Uint8ClampedArray ? data : new Uint8Array(data);
    return new Uint8Array(u.buffer, u.byteOffset, u.byteLength).slice().buffer;
  }
  function runInPool(src, ref, o) {
    return new Promise((resolve, reject) => {
      const id = ++pool.seq;
      const aspect = num(o.aspectOff);
      const opts = { align: o.align !== false, alignMode: str(o.alignMode) || 'mesh', color: o.color, method: str(o.method) || 'hybrid', aspectOff: aspect || 1, wantBase: o.wantBase !== false };
      if (o.detailBoost === true) opts.detailBoost = true;
      // Copies: the caller keeps its own images, and the copies are transferred.
      const msg = { id, src: copyBuffer(src.data), ref: copyBuffer(ref.data), w: src.width, h: src.height, opts };
      pool.queue.push({ id, msg, resolve, reject });
      drain();
    });
  }

  function colorMatchModule() {
    if (root.COLORMATCH) return root.COLORMATCH;
    if (typeof require === 'function') { try { return require('./color-match.js'); } catch (_) {} }
    return null;
  }

  function withLimit(promise, ms) {
    let timer = null;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => {
        const e = new Error('本机校色超过 ' + Math.round(ms / 1000) + ' 秒没有返回');
        e.code = 'MATCH_TIMEOUT';
        reject(e);
      }, ms);
    });
    return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
  }

  async function process(src, ref, opts) {
    let o = opts && typeof opts === 'object' ? opts : {};
    if (o.alignMode === 'flow') o = Object.assign({}, o, { alignMode: 'mesh' });
    const notes = [];
    const wanted = clampTier(o.tier);
    let fallback = '';
    const signal = o.signal;
    const native = root.uiwin && root.uiwin.match && typeof root.uiwin.match.process === 'function' ? root.uiwin.match : null;

    // Files in, files out: the native command alone takes them (it decodes, matches and
    // encodes where the files already are). Null where it cannot run, so the caller takes its
    // pixel road; a failure of its own comes back with its note for the same road.
    if (src && ArrayBuffer.isView(src.file)) {
      if (!(wanted > 1 && native && typeof native.processFiles === 'function' && o.detailBoost !== true) || !ref || !ArrayBuffer.isView(ref.file)) return null;
      const limit = num(o.nativeTimeoutMs) > 0 ? num(o.nativeTimeoutMs) : NATIVE_TIMEOUT_MS;
      try {
        const r = await withLimit(Promise.resolve().then(() => native.processFiles(src.file, ref.file, o)), limit);
        if (aborted(signal)) throw abortError();
        // A result the program keeps may come by id alone, where the caller asked for that.
        if (!r || !(r.main || (o.keepOnly === true && r.mainId))) throw new Error('本机校色没有返回图片');
        notes.push('本机校色(CPU' + (r.ms !== undefined && r.ms !== null && r.ms !== '' ? ' · ' + Math.round(num(r.ms)) + 'ms' : '') + ')');
        if (Array.isArray(r.notes)) notes.push(...r.notes.map(str));
        return { files: r, tier: 2, notes, fallback: '', native: true };
      } catch (e) {
        if (aborted(signal)) throw isAbort(e) ? e : abortError();
        // A time-out says the native queue is long, not that the job is wrong: the caller's own
        // road then leaves the native command out instead of queueing the same job again.
        return { files: null, tier: 2, notes: ['本机校色没成，改走云端 / 引擎：' + msgOf(e)], fallback: msgOf(e), nativeTimedOut: !!e && e.code === 'MATCH_TIMEOUT' };
      }
    }

    if (wanted > 1 && native && o.detailBoost !== true && o.skipNative !== true) {
      const limit = num(o.nativeTimeoutMs) > 0 ? num(o.nativeTimeoutMs) : NATIVE_TIMEOUT_MS;
      try {
        const r = await withLimit(Promise.resolve().then(() => native.process(src, ref, o)), limit);
        if (aborted(signal)) throw abortError();
        if (r && r.img) {
          notes.push('本机校色(CPU' + (r.ms !== undefined && r.ms !== null && r.ms !== '' ? ' · ' + Math.round(num(r.ms)) + 'ms' : '') + ')');
          if (Array.isArray(r.notes)) notes.push(...r.notes.map(str));
          return { img: r.img, base: r.base || null, tier: 2, notes, fallback: '', native: true };
        }
        throw new Error('本机校色没有返回图片');
      } catch (e) {
        if (aborted(signal)) throw isAbort(e) ? e : abortError();
        notes.push('本机校色没成，改走云端 / 引擎：' + msgOf(e));
      }
    }

    if (wanted > 1) {
      const st = await probe(false);
      if (st.available && st.tier > 1) {
        try {
          const r = await runExternal(src, ref, Math.min(wanted, st.tier), o);
          notes.push('引擎档 ' + r.tier + ' · ' + st.device + (st.vramGB > 0 ? ' ' + st.vramGB + 'G' : ''));
          notes.push(...r.notes);
          return { img: r.img, base: r.base || null, tier: r.tier, notes, fallback: '' };
        } catch (e) {
          if (aborted(signal)) throw isAbort(e) ? e : abortError();
          fallback = msgOf(e);
          notes.push('引擎不可用，已用本地算法：' + fallback);
        }
      } else if (!st.available && st.lastError) {
        notes.push('未检测到加速引擎，使用本地算法');
      }
    }

    if (o.useWorker !== false && initPool()) {
      try {
        const r = await runInPool(src, ref, o);
        notes.push(...r.notes);
        return { img: r.img, base: r.base, tier: 1, notes, fallback };
      } catch (e) {
        notes.push('并行处理失败，改在主线程算：' + msgOf(e));
      }
    }

    const CM = colorMatchModule();
    if (!CM) {
      notes.push('本地算法未加载');
      return { img: src, base: null, tier: 1, notes, fallback };
    }
    const r = CM.runTier1(src, ref, o);
    notes.push(...r.notes);
    return { img: r.img, base: r.base || null, tier: 1, notes, fallback };
  }

  const MATCHENGINE = {
    ENGINE_PORT, ENGINE_BASE, NATIVE_TIMEOUT_MS, _state,
    process, probe, status,
    // Tests move the probe cache clock and look at the pool; the page never does.
    _setClock(fn) { clock = typeof fn === 'function' ? fn : () => Date.now(); },
    _pool: pool,
  };
  if (root) root.MATCHENGINE = MATCHENGINE;
  if (typeof module === 'object' && module.exports) module.exports = MATCHENGINE;
})(typeof self !== 'undefined' ? self : globalThis);
