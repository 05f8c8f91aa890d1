// Jobs the assistant started (generations, Midjourney runs): an id each, one notice when each
// ends, and waits that tools use instead of timers. Notices reach the model at its next round.
(function (root) {
  'use strict';

  const TERMINAL = ['done', 'success', 'completed', 'failed', 'fail', 'cancelled'];
  const MAX_JOBS = 200;
  const MAX_NOTICES = 50;
  const MAX_WAIT_MS = 15 * 60 * 1000;
  const IMAGE_FIELD = /base64|dataurl|blob|bytes|pixels|rgba/i;

  const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const cut = (s, n) => text(s).slice(0, n);

  function slim(value, depth = 0) {
    if (typeof value === 'string') return value.length > 2000 ? '（' + value.length + ' 字的数据，已省略）' : value;
    if (value === null || typeof value !== 'object') return value;
    if (depth >= 6) return '（太深，已省略）';
    if (Array.isArray(value)) return value.slice(0, 30).map((v) => slim(v, depth + 1));
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      if (k === '__proto__' || k === 'constructor' || k === 'prototype') continue;
      out[k] = IMAGE_FIELD.test(k) ? (typeof v === 'string' ? '（图片数据，已省略）' : '（已省略）') : slim(v, depth + 1);
    }
    return out;
  }

  function create(options) {
    const o = isObject(options) ? options : {};
    const now = typeof o.now === 'function' ? o.now : () => Date.now();
    const setTimer = o.setTimeout || ((fn, ms) => setTimeout(fn, ms));
    const clearTimer = o.clearTimeout || ((t) => clearTimeout(t));
    let jobs = new Map();
    let notices = [];
    let waiters = new Set();
    const listeners = new Set();
    let watch = () => false;

    const publicJob = (j) => {
      const p = { id: j.id, kind: j.kind, label: j.label, doc: j.doc, state: j.state, seconds: Math.round(((j.endedAt || now()) - j.startedAt) / 1000) };
      if (j.summary !== undefined) p.summary = j.summary;
      return p;
    };
    const running = () => Array.from(jobs.values()).filter((j) => j.state === 'running').map(publicJob);
    function notify() { for (const fn of Array.from(listeners)) { try { fn(snapshot()); } catch (_) {} } }
    function trim() {
      if (jobs.size <= MAX_JOBS) return;
      for (const [id, j] of jobs) {
        if (jobs.size <= MAX_JOBS) break;
        if (j.state !== 'running') jobs.delete(id);
      }
    }
    function register(id, meta) {
      const key = text(id);
      if (!key) return null;
      const m = isObject(meta) ? meta : {};
      const j = { id: key, kind: ['generation', 'midjourney'].includes(m.kind) ? m.kind : '', label: cut(m.label, 80), doc: cut(m.doc, 120), state: 'running', startedAt: now(), endedAt: 0 };
      jobs.delete(key);
      jobs.set(key, j);
      trim();
      notify();
      return publicJob(j);
    }
    function wakeAll(result, filter) {
      for (const w of Array.from(waiters)) {
        if (filter && !filter(w)) continue;
        waiters.delete(w);
        w.done(result);
      }
    }
    function settle(id, state, summary) {
      const j = jobs.get(text(id));
      if (!j || j.state !== 'running') return false;
      j.state = ['done', 'failed', 'cancelled'].includes(state) ? state : 'done';
      j.endedAt = now();
      if (summary !== undefined) j.summary = summary;
      const p = publicJob(j);
      notices.push(p);
      if (notices.length > MAX_NOTICES) notices.splice(0, notices.length - MAX_NOTICES);
      wakeAll({ woke: 'job', job: p }, (w) => !w.ids || w.ids.includes(p.id));
      notify();
      return true;
    }
    function track(id, meta, promise, summarize) {
      const job = register(id, meta);
      if (!job || !promise || typeof promise.then !== 'function') return job;
      const sum = (r) => { if (typeof summarize !== 'function') return undefined; try { return summarize(r); } catch (_) { return undefined; } };
      promise.then((r) => {
        const state = r && r.cancelled ? 'cancelled' : r && r.ok === false ? 'failed' : 'done';
        settle(id, state, sum(r));
      }, (e) => settle(id, 'failed', { error: cut(text(e && e.message) || text(e), 300), code: text(e && e.code) }));
      return job;
    }
    function observeTask(task) {
      if (!isObject(task) || !text(task.id).startsWith('mj-')) return;
      const id = text(task.id);
      const status = text(task.status).toLowerCase();
      const terminal = TERMINAL.includes(status);
      const known = jobs.get(id);
      if (!known) {
        if (terminal || !watch()) return;
        register(id, { kind: 'midjourney', label: text(task.label) || text(task.prompt) || 'Midjourney', doc: task.doc });
        return;
      }
      if (!terminal || known.state !== 'running') return;
      const shots = Array.isArray(task.shots) ? task.shots : [];
      const summary = { images: shots.filter((s) => s && (s.status === 'done' || s.ok) && !s.error).length };
      if (task.error) summary.error = cut(task.error, 300);
      settle(id, status === 'cancelled' ? 'cancelled' : status.startsWith('fail') ? 'failed' : 'done', summary);
    }
    function drain() { const out = notices; notices = []; notify(); return out; }
    function wait(options) {
      const w = isObject(options) ? options : {};
      const ids = Array.isArray(w.ids) && w.ids.length ? w.ids.map(text) : null;
      let ms = Number(w.timeoutMs);
      ms = Number.isFinite(ms) ? Math.min(MAX_WAIT_MS, Math.max(0, ms)) : 0;
      if (ids) {
        const ended = ids.map((i) => jobs.get(i)).find((j) => j && j.state !== 'running');
        if (ended) return Promise.resolve({ woke: 'job', job: publicJob(ended), already: true });
        if (!ids.some((i) => jobs.has(i))) return Promise.resolve({ woke: 'unknown', ids });
      } else {
        if (notices.length) return Promise.resolve({ woke: 'job', pending: notices.length, already: true });
        if (!running().length && !w.evenIfIdle) return Promise.resolve({ woke: 'idle' });
      }
      return new Promise((resolve) => {
        const waiter = { ids, timer: null, done: (r) => { if (waiter.timer) clearTimer(waiter.timer); resolve(r); } };
        if (ms > 0) waiter.timer = setTimer(() => { if (waiters.delete(waiter)) resolve({ woke: 'timeout' }); }, ms);
        waiters.add(waiter);
      });
    }
    function wake(reason) { wakeAll({ woke: text(reason) || 'wake' }); }
    function reset() { jobs = new Map(); notices = []; wake('reset'); notify(); }
    function snapshot() { return { running: running(), pending: notices.length }; }
    function list(options) {
      if (options && options.active) return running();
      return Array.from(jobs.values()).slice(-30).map(publicJob);
    }
    function subscribe(fn) {
      if (typeof fn !== 'function') return () => {};
      listeners.add(fn);
      return () => listeners.delete(fn);
    }
    function setWatch(fn) { const prev = watch; watch = typeof fn === 'function' ? fn : () => false; return prev; }

    return {
      register, track, settle, observeTask, drain, pendingCount: () => notices.length, running, runningCount: () => running().length,
      list, wait, wake, reset, snapshot, subscribe, setWatch,
    };
  }

  const K4AgentJobsCore = { create, slim, TERMINAL };
  const K4AgentJobs = create();
  if (typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', () => K4AgentJobs.reset());
  root.K4AgentJobsCore = K4AgentJobsCore;
  root.K4AgentJobs = K4AgentJobs;
  if (typeof module === 'object' && module.exports) module.exports = { K4AgentJobsCore, K4AgentJobs };
})(typeof window !== 'undefined' ? window : globalThis);
