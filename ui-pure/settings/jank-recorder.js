/* K4Jank — the main page's jank recorder. It notes the moments the page itself was slow (long
 * tasks, a late heartbeat) and what the page was busy with then, and hands them to the
 * performance log in batches through the asynchronous command, so a slow disk never slows the
 * page. It never touches the page's elements and never lets an error escape: a lost record is
 * cheaper than a recorder that adds jank of its own. */
(function (root) {
  'use strict';

  const LONG_TASK_MS = 200;
  const STALL_MS = 500;
  const HEARTBEAT_MS = 250;
  const HEAP_EVERY_MS = 300000;
  const FLUSH_EVERY_MS = 10000;
  const KEEP = 300;
  const QUEUE_MAX = 500;

  let started = false;
  let context = null;
  let lastBeat = 0;
  const recent = [];
  const queue = [];

  const doc = () => root.document || null;
  const now = () => Date.now();

  function visibility() {
    try { const d = doc(); return d && typeof d.visibilityState === 'string' ? d.visibilityState : ''; } catch (_) { return ''; }
  }
  function hasFocus() {
    try { const d = doc(); return d && typeof d.hasFocus === 'function' ? !!d.hasFocus() : null; } catch (_) { return null; }
  }
  // Only engines that expose the script heap can tell; the others say so with null.
  function heapMB() {
    try {
      const m = root.performance && root.performance.memory;
      const used = m ? Number(m.usedJSHeapSize) : NaN;
      return Number.isFinite(used) ? Math.round(used / 1048576) : null;
    } catch (_) { return null; }
  }
  function activity() {
    if (typeof context !== 'function') return null;
    try { const c = context(); return c === undefined ? null : c; } catch (_) { return null; }
  }

  function record(kind, ms) {
    try {
      const r = { type: 'ui-' + kind, at: now() };
      if (ms !== undefined) r.ms = Math.round(ms);
      r.vis = visibility();
      r.focus = hasFocus();
      r.heapMB = heapMB();
      r.ctx = activity();
      recent.push(r);
      if (recent.length > KEEP) recent.splice(0, recent.length - KEEP);
      queue.push(r);
      if (queue.length > QUEUE_MAX) queue.splice(0, queue.length - QUEUE_MAX);
    } catch (_) { /* a record that cannot be made is lost */ }
  }

  function flush() {
    try {
      const taken = queue.splice(0, queue.length);
      const log = root.uiwin && root.uiwin.perfLog;
      if (!log || typeof log.append !== 'function') return;
      for (const r of taken) {
        let line;
        try { line = JSON.stringify(r); } catch (_) { continue; }
        // Not awaited: the back end writes on its own thread, the page goes on.
        try { Promise.resolve(log.append(line)).catch(() => {}); } catch (_) { /* swallowed */ }
      }
    } catch (_) { /* swallowed */ }
  }

  function observeLongTasks() {
    const PO = root.PerformanceObserver;
    if (typeof PO !== 'function') return;
    try {
      const types = Array.isArray(PO.supportedEntryTypes) ? PO.supportedEntryTypes : [];
      if (!types.includes('longtask')) return;
      const po = new PO((list) => {
        try { for (const e of list.getEntries()) if (e.duration >= LONG_TASK_MS) record('longtask', e.duration); } catch (_) { /* swallowed */ }
      });
      // Buffered: the long tasks of the boot happened before the recorder could start.
      po.observe({ type: 'longtask', buffered: true });
    } catch (_) { /* no long-task timing here: the heartbeat still sees stalls */ }
  }

  function beat() {
    try {
      const t = now();
      const late = t - lastBeat - HEARTBEAT_MS;
      lastBeat = t;
      // A hidden page has its timers slowed on purpose; a late beat then says nothing.
      if (late >= STALL_MS && visibility() === 'visible') record('stall', late);
    } catch (_) { /* swallowed */ }
  }

  function start() {
    if (started) return;
    started = true;
    try {
      observeLongTasks();
      lastBeat = now();
      root.setInterval(beat, HEARTBEAT_MS);
      root.setInterval(() => record('heap'), HEAP_EVERY_MS);
      root.setInterval(flush, FLUSH_EVERY_MS);
      const d = doc();
      if (d && typeof d.addEventListener === 'function') {
        d.addEventListener('visibilitychange', () => {
          // The beats of the hidden time were throttled; counting from now keeps the first
          // visible beat from reading the whole hidden time as a stall.
          lastBeat = now();
          record('visibility');
        });
      }
      if (typeof root.addEventListener === 'function') {
        root.addEventListener('focus', () => record('focus'));
        root.addEventListener('blur', () => record('blur'));
        root.addEventListener('pagehide', flush);
        root.addEventListener('beforeunload', flush);
      }
      record('start');
    } catch (_) { /* a recorder that cannot start leaves the page alone */ }
  }

  function setContext(fn) { context = typeof fn === 'function' ? fn : null; }

  root.K4Jank = Object.freeze({
    start,
    setContext,
    recent: () => recent.slice(),
    flush,
    LIMITS: Object.freeze({ LONG_TASK_MS, STALL_MS, HEARTBEAT_MS, HEAP_EVERY_MS, FLUSH_EVERY_MS, KEEP, QUEUE_MAX }),
  });
})(typeof window !== 'undefined' ? window : globalThis);
