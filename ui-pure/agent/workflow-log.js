// How the user retouches, collected quietly per account on this computer only: which preset
// each generation used (with a snapshot of what it really contained), where, with which result,
// whether it came back into Photoshop, and which manual Photoshop steps followed. No images,
// keys or passwords are stored; collecting never disturbs work, so every failure is swallowed.
(function (root) {
  'use strict';

  const TERMINAL = ['done', 'success', 'completed', 'failed', 'fail', 'cancelled'];
  const MERGE_MS = 60000;
  const MAX_EVENTS = 20000;
  const TRIM_EVERY = 500;
  const MAX_TASKS = 500;
  const OLD_PLUGIN_STEP = '（插件太旧，不知道是哪一步）';

  const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const cut = (s, n) => text(s).slice(0, n);
  const Db = () => (root && root.K4AccountDb) || require('../kit/account-db.js');
  function hash(s) {
    const t = text(s);
    let h = 5381;
    for (let i = 0; i < t.length; i += 1) h = (Math.imul(h, 33) + t.charCodeAt(i)) >>> 0;
    return h.toString(36) + '-' + t.length;
  }

  function memoryStore() {
    let events = [];
    let seq = 0;
    const presets = new Map();
    return {
      async add(row) { seq += 1; events.push(Object.assign({ seq }, row)); return seq; },
      async all() { return events.slice(); },
      async count() { return events.length; },
      async trim(max) { if (events.length > max) events = events.slice(events.length - max); },
      async hasPreset(key) { return presets.has(key); },
      async putPreset(key, value) { presets.set(key, value); },
      async presets(keys) { const out = {}; for (const k of keys) if (presets.has(k)) out[k] = presets.get(k); return out; },
    };
  }
  function indexedStore(name, idb) {
    const conn = Db().open({
      name, indexedDB: idb, stores: { events: { keyPath: 'seq', autoIncrement: true }, presets: null },
      text: { aborted: '工作记录写入中断' }, account: false, cause: true, requestError: 'abort',
    });
    // `fn` gets the one object store and `set` for the result.
    const tx = (storeName, mode, fn) => conn.tx([storeName], mode, (ctx) => {
      const out = fn(ctx.store(storeName), (v) => { ctx.result = v; });
      return out && typeof out.then === 'function' ? out.then(() => ctx.result) : undefined;
    });
    const request = (r, set) => { r.onsuccess = () => set(r.result); };
    return {
      add: (row) => tx('events', 'readwrite', (s, set) => request(s.add(row), set)),
      all: () => tx('events', 'readonly', (s, set) => request(s.getAll(), set)),
      count: () => tx('events', 'readonly', (s, set) => request(s.count(), set)),
      trim: (max) => tx('events', 'readwrite', (s) => {
        const r = s.count();
        r.onsuccess = () => {
          let extra = r.result - max;
          if (extra <= 0) return;
          const c = s.openCursor();
          c.onsuccess = () => { const cur = c.result; if (cur && extra > 0) { cur.delete(); extra -= 1; cur.continue(); } };
        };
      }),
      hasPreset: (key) => tx('presets', 'readonly', (s, set) => { const r = s.count(key); r.onsuccess = () => set(r.result > 0); }),
      putPreset: (key, value) => tx('presets', 'readwrite', (s) => { s.put(value, key); }),
      presets: (keys) => tx('presets', 'readonly', (s, set) => {
        const out = {};
        let left = keys.length;
        if (!left) set(out);
        for (const k of keys) { const r = s.get(k); r.onsuccess = () => { if (r.result !== undefined) out[k] = r.result; left -= 1; if (!left) set(out); }; }
      }),
    };
  }

  // One log over a store; `presetOf` (id) finds a preset's current record.
  function createLog(options) {
    const o = isObject(options) ? options : {};
    let store = o.store || memoryStore();
    const now = typeof o.now === 'function' ? o.now : () => Date.now();
    const setTimer = o.setTimeout || ((fn, ms) => setTimeout(fn, ms));
    const clearTimer = o.clearTimeout || ((t) => clearTimeout(t));
    const presetOf = typeof o.presetOf === 'function' ? o.presetOf : () => null;
    // Prompts, labels and errors are the user's text: they pass the scrubber before they are kept.
    const scrub = typeof o.scrub === 'function' ? o.scrub : (v) => v;
    let chain = Promise.resolve();
    let appended = 0;
    const tasks = new Map();
    let step = null;
    let quiet = null;

    const queue = (fn) => { chain = chain.then(fn).catch(() => {}); return chain; };
    function append(row) {
      let clean = row;
      try { clean = scrub(row); } catch (_) { clean = row; }
      const r = Object.assign({ v: 1, t: now() }, clean);
      return queue(async () => {
        await store.add(r);
        appended += 1;
        if (appended % TRIM_EVERY === 0) await store.trim(MAX_EVENTS);
      });
    }
    function flushStep() {
      if (quiet) { clearTimer(quiet); quiet = null; }
      if (!step) return chain;
      const s = step;
      step = null;
      return append({ type: 'ps-step', doc: s.doc, step: s.step, count: s.count, from: s.from, to: s.to });
    }
    function snapshotPreset(task) {
      const id = text(task.presetId || (task.workflow && task.workflow.presetId));
      if (!id) return null;
      let p = null;
      try { p = presetOf(id); } catch (_) { p = null; }
      if (!p) return { key: '', id, title: text(task.presetTitle), missing: true };
      const content = cut(p.content, 20000);
      const parameters = isObject(p.parameters) ? p.parameters : {};
      const key = hash(id + '\n' + content + '\n' + JSON.stringify(parameters));
      queue(async () => {
        if (!(await store.hasPreset(key))) await store.putPreset(key, { id, title: text(p.title), kind: text(p.kind), category: text(p.category), content, parameters, at: now() });
      });
      return { key, id, title: text(p.title) };
    }
    const layersOf = (task) => (Array.isArray(task.psLayerIds) ? task.psLayerIds.length : 0);
    function observeTask(task) {
      try {
        if (!isObject(task) || !text(task.id)) return;
        const key = text(task.runId || task.cacheRunId) + '#' + text(task.id);
        const status = text(task.status).toLowerCase();
        const terminal = TERMINAL.includes(status);
        const known = tasks.get(key);
        if (!known) {
          flushStep();
          const preset = snapshotPreset(task);
          const sel = isObject(task.selection) ? task.selection : null;
          const row = {
            type: 'task-start', task: key, kind: text(task.kind) || 'generation', label: cut(task.label, 80), preset,
            model: text(task.model), provider: text(task.provider), size: task.size, aspectRatio: task.aspectRatio, batch: task.batch,
            params: task.params || (task.workflow && task.workflow.params) || undefined, doc: text(task.docName || task.doc),
            area: sel ? { left: Math.round(sel.left), top: Math.round(sel.top), width: Math.round(sel.width), height: Math.round(sel.height) } : undefined,
          };
          if (!preset && task.prompt) row.prompt = cut(task.prompt, 2000);
          append(row);
          tasks.set(key, { status, layers: layersOf(task), startedAt: Number(task.startedAt) || now() });
          if (tasks.size > MAX_TASKS) tasks.delete(tasks.keys().next().value);
          if (terminal) endRow(key, task, tasks.get(key));
          return;
        }
        if (terminal && !TERMINAL.includes(known.status)) endRow(key, task, known);
        known.status = status;
        const layers = layersOf(task);
        if (layers > known.layers) { append({ type: 'task-return', task: key, layers: layers - known.layers }); known.layers = layers; }
      } catch (_) {}
    }
    function endRow(key, task, known) {
      const shots = Array.isArray(task.shots) ? task.shots : [];
      append({
        type: 'task-end', task: key, status: text(task.status), ok: shots.filter((s) => s && !s.error && (s.status === 'done' || s.ok)).length,
        total: shots.length || Number(task.batch) || 0, ms: (Number(task.completedAt) || now()) - known.startedAt,
        error: task.error ? cut(task.error, 200) : undefined,
      });
    }
    function observeDocEvent(event) {
      try {
        if (!isObject(event) || event.type !== 'project:document') return;
        const doc = text(event.docName || event.doc || (event.document && event.document.name));
        if (event.kind === 'changed') {
          const name = text(event.historyStep || event.step) || OLD_PLUGIN_STEP;
          const t = now();
          if (step && step.doc === doc && step.step === name && t - step.to <= MERGE_MS) { step.count += 1; step.to = t; }
          else { flushStep(); step = { doc, step: name, count: 1, from: t, to: t }; }
          if (quiet) clearTimer(quiet);
          quiet = setTimer(() => { quiet = null; flushStep(); }, MERGE_MS);
        } else if (event.kind === 'exported' || event.kind === 'closed') {
          flushStep();
          append({ type: 'ps-' + event.kind, doc });
        }
      } catch (_) {}
    }
    async function recent(options) {
      const opt = isObject(options) ? options : {};
      await flushStep();
      await chain;
      const since = Number(opt.since) || 0;
      const n = Math.min(2000, Math.max(1, Number(opt.limit) || 200));
      const all = await store.all().catch(() => []);
      return all.filter((e) => e.t >= since).slice(-n);
    }
    async function summary(options) {
      const events = await recent({ limit: 2000, since: isObject(options) ? options.since : 0 });
      const presets = new Map();
      const after = new Map();
      const perDoc = new Map();
      let lastStartDoc = null;
      for (const e of events) {
        if (e.type === 'task-start') {
          const name = e.preset ? e.preset.title || e.preset.id : e.prompt ? '自定义提示词' : e.kind;
          presets.set(name, (presets.get(name) || 0) + 1);
          lastStartDoc = e.doc;
          const seqList = perDoc.get(e.doc) || [];
          seqList.push('出图·' + name);
          perDoc.delete(e.doc);
          perDoc.set(e.doc, seqList);
        } else if (e.type === 'ps-step') {
          if (lastStartDoc !== null && e.doc === lastStartDoc) after.set(e.step, (after.get(e.step) || 0) + e.count);
          const seqList = perDoc.get(e.doc) || [];
          const entry = '手工·' + e.step;
          if (seqList[seqList.length - 1] !== entry) seqList.push(entry);
          perDoc.delete(e.doc);
          perDoc.set(e.doc, seqList);
        }
      }
      const top = (m) => Array.from(m, ([name, n]) => ({ name, n })).sort((a, b) => b.n - a.n).slice(0, 15);
      return {
        events: events.length,
        from: events.length ? new Date(events[0].t).toISOString() : null,
        to: events.length ? new Date(events[events.length - 1].t).toISOString() : null,
        presets: top(presets), stepsAfterAI: top(after),
        perDocument: Array.from(perDoc).slice(-10).map(([doc, seq]) => ({ doc, sequence: seq.slice(0, 40) })),
      };
    }
    async function bundle(options) {
      const opt = isObject(options) ? options : {};
      const events = await recent({ limit: opt.limit || 2000, since: opt.since });
      const keys = [...new Set(events.filter((e) => e.type === 'task-start' && e.preset && e.preset.key).map((e) => e.preset.key))];
      const presets = await store.presets(keys).catch(() => ({}));
      return { version: 1, generatedAt: new Date(now()).toISOString(), events, presets };
    }
    async function switchStore(next) {
      await flushStep();
      await chain;
      store = next;
      tasks.clear();
    }
    return { observeTask, observeDocEvent, recent, summary, bundle, flush: () => flushStep().then(() => chain), flushWrites: () => chain, switchStore };
  }

  const K4WorkflowLogCore = { createLog, memoryStore, indexedStore, hash, TERMINAL, MERGE_MS, MAX_EVENTS };

  // The page's log: one database per account, switched on an account change.
  function dbName() { const n = root.LUMIVANDER_STORAGE; try { return n ? n.dbName('workflow-log') : 'k4.workflow-log'; } catch (_) { return 'k4.workflow-log'; } }
  const storeFor = () => (root.indexedDB ? indexedStore(dbName()) : memoryStore());
  function presetOf(id) {
    const ps = root.K4PresetStore;
    try { return ps && typeof ps.get === 'function' ? ps.get(id) : null; } catch (_) { return null; }
  }
  let log = null;
  // Secret values stay with the assistant's scrubber; here the key-named fields, bearer values,
  // secret-key words and quoted assignments are hidden.
  function scrubRow(row) {
    const R = root.K4AssistantRuntime;
    return R && typeof R.scrub === 'function' ? R.scrub(row, []) : row;
  }
  const pageLog = () => { if (!log) log = createLog({ store: storeFor(), presetOf, scrub: scrubRow }); return log; };
  if (typeof root.addEventListener === 'function') {
    root.addEventListener('lumivander:storage-context', () => { if (log) log.switchStore(storeFor()).catch(() => {}); });
  }
  const K4WorkflowLog = {
    observeTask: (task) => pageLog().observeTask(task),
    observeDocEvent: (event) => pageLog().observeDocEvent(event),
    recent: (o) => pageLog().recent(o),
    summary: (o) => pageLog().summary(o),
    bundle: (o) => pageLog().bundle(o),
  };
  root.K4WorkflowLogCore = K4WorkflowLogCore;
  root.K4WorkflowLog = K4WorkflowLog;
  if (typeof module === 'object' && module.exports) module.exports = { K4WorkflowLogCore, K4WorkflowLog };
})(typeof window !== 'undefined' ? window : globalThis);
