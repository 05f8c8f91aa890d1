// What the agent surfaces (zone, card face, dock, shortcuts) talk to: one task with four states
// taken from what really happened, one task at a time with a queue behind it, interjections
// while a task runs, and the user's start buttons, quick commands and preferences per account.
(function (root) {
  'use strict';

  const STORE = 'agent.ui.v1';
  const SCOPES = { all: '所有打开的图', current: '当前这张图' };
  const DEFAULT_STARTS = [
    { id: 'bg', label: '去背景杂物', scope: 'all', prompt: '把【范围】里背景上的杂物去掉（地上的垃圾、电线、不该出现的东西）。人身上的东西和角色道具不动，拿不准的列出来问我。' },
    { id: 'body', label: '去身上杂物', scope: 'all', prompt: '把【范围】里人身上的杂物去掉（别针、多余的发卡、线头、标签）。角色本身的发饰和道具不动，拿不准的列出来问我。' },
    { id: 'face', label: '修脸', scope: 'current', prompt: '帮【范围】里的人修脸：去瑕疵、匀肤色。五官、妆容和纹路不动，先告诉我打算怎么改。' },
    { id: 'shape', label: '修身材', scope: 'current', prompt: '帮【范围】里的人修身材，幅度自然。先告诉我打算改哪里，再动手。' },
  ];
  const DEFAULT_QUICK = ['去掉选区里的杂物', '这张图去路人', '检查刚贴回的', '写一条开源模型提示词'];
  const PREFS = { mode: ['each', 'once', 'auto'], care: ['normal', 'fast', 'careful'], fallback: ['ask', 'auto'], reasoning: ['', 'low', 'medium', 'high'] };
  const QUEUE_MAX = 10;
  const QUEUE_PREFIX = /^(?:排队|新任务)(?:[:：]|\s)\s*/;
  const NOT_CONNECTED = '还没连上大脑：先去二级「模型连接」填服务商和 Key，点「测试填写的模型」通过后再发。';

  const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const cut = (s, n) => text(s).slice(0, n);
  const copy = (v) => JSON.parse(JSON.stringify(v));

  function sanitizeStarts(rows) {
    if (!Array.isArray(rows)) return copy(DEFAULT_STARTS);
    const out = [];
    const ids = new Set();
    rows.forEach((r, i) => {
      if (!isObject(r) || out.length >= 8) return;
      const label = text(r.label).replace(/\s+/g, ' ').trim().slice(0, 12);
      const prompt = text(r.prompt).trim().slice(0, 600);
      if (!label || !prompt) return;
      let id = text(r.id).replace(/[^\w-]/g, '').slice(0, 24) || 's' + i;
      while (ids.has(id)) id += '_';
      ids.add(id);
      out.push({ id, label, prompt, scope: r.scope === 'all' ? 'all' : 'current' });
    });
    return out;
  }
  function sanitizeQuick(rows) {
    if (!Array.isArray(rows)) return DEFAULT_QUICK.slice();
    const out = [];
    for (const r of rows) {
      const t = text(r).replace(/\s+/g, ' ').trim().slice(0, 60);
      if (t && !out.includes(t) && out.length < 12) out.push(t);
    }
    return out;
  }
  function sanitizePrefs(p) {
    const v = isObject(p) ? p : {};
    const out = {};
    for (const [k, allowed] of Object.entries(PREFS)) out[k] = allowed.includes(v[k]) ? v[k] : allowed[0];
    return out;
  }
  function startText(start) {
    const s = isObject(start) ? start : {};
    const scope = SCOPES[s.scope] || SCOPES.current;
    return text(s.prompt).split('【范围】').join(scope).split('{范围}').join(scope);
  }
  function isQueueText(t, meta) { return !!(meta && meta.queue === true) || QUEUE_PREFIX.test(t); }

  // The service over a panel (or none); `storage` reads and writes the account's item.
  function create(options) {
    const o = isObject(options) ? options : {};
    const panelOf = typeof o.panel === 'function' ? o.panel : () => root.K4AssistantPanel || null;
    const itemName = typeof o.itemName === 'function' ? o.itemName : () => { const n = root.LUMIVANDER_STORAGE; try { return n ? n.key(STORE) : STORE; } catch (_) { return STORE; } };
    const store = o.store || root.localStorage || null;
    const now = typeof o.now === 'function' ? o.now : () => Date.now();
    const listeners = new Set();
    let task = { state: 'idle', title: '', source: 'zone', step: '', reply: '', error: '', ask: null, at: now() };
    let queue = [];
    let queueSeq = 0;
    let run = 0;
    let settings = null;
    let panelState = null;
    let panelUnsub = null;
    let subscribing = false;
    let probing = '';
    let pumping = false;

    function load() {
      let raw = null;
      try { raw = store ? JSON.parse(store.getItem(itemName()) || 'null') : null; } catch (_) { raw = null; }
      const r = isObject(raw) ? raw : {};
      settings = { starts: sanitizeStarts(r.starts), quick: sanitizeQuick(r.quick), prefs: sanitizePrefs(r.prefs), probe: isObject(r.probe) ? r.probe : null };
    }
    function save() {
      try { if (store) store.setItem(itemName(), JSON.stringify(settings)); } catch (e) { reportFailure(e); }
    }
    function reportFailure(e) {
      try { if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report('ASSISTANT_OPERATION_FAILED', { message: text(e && e.message) }); } catch (_) {}
    }
    function connected() {
      const p = panelOf();
      if (!p || typeof p.connectionState !== 'function') return false;
      try { return !!p.connectionState().ready; } catch (_) { return false; }
    }
    function panelBusy() {
      const p = panelOf();
      try { return !!(p && p.connectionState().busy); } catch (_) { return false; }
    }
    function ensurePanel() {
      if (panelUnsub || subscribing) return;
      const p = panelOf();
      if (!p || typeof p.subscribe !== 'function') return;
      subscribing = true;
      try {
        panelUnsub = p.subscribe((state) => {
          // A republication with the same status (a message added) keeps a step set since.
          const changed = !panelState || !state || panelState.status !== state.status;
          panelState = state;
          if (task.state === 'running' && state && state.status && changed) task.step = cut(state.status, 40);
          if (!subscribing) { publish(); pump(); }
        });
      } finally { subscribing = false; }
    }
    function snapshot() {
      if (!settings) load();
      ensurePanel();
      const st = panelState || {};
      let conn = { ready: false, model: '', busy: false };
      const p = panelOf();
      try { if (p) { const c = p.connectionState(); conn = { ready: !!c.ready, model: text(c.model), busy: !!c.busy }; } } catch (_) {}
      return copy({
        task, connection: conn, conversations: st.conversations || [], conversationId: st.conversationId || '', conversationTitle: st.conversationTitle || '',
        messages: st.messages || [], hasAttachment: !!st.hasAttachment, activity: st.activity || [], plan: st.plan || [], ask: task.ask || st.ask || null,
        queue: queue.map((q) => ({ id: q.id, title: q.title })), starts: settings.starts, quick: settings.quick, prefs: settings.prefs, probe: settings.probe,
        scopes: Object.entries(SCOPES).map(([id, label]) => ({ id, label })),
      });
    }
    // A panel that runs after the service (of the page's rest) is followed from when it is there.
    function followPanel() { if (!panelUnsub && panelOf()) publish(); }
    function publish() {
      const snap = snapshot();
      for (const fn of Array.from(listeners)) { try { fn(snap); } catch (e) { reportFailure(e); } }
      try { root.dispatchEvent(new root.CustomEvent('lumivander:agent-service', { detail: { state: snap.task.state } })); } catch (_) {}
    }
    function setTask(patch) { task = Object.assign({}, task, patch, { at: now() }); publish(); }

    async function runTask(t, meta) {
      const p = panelOf();
      const mine = ++run;
      setTask({ state: 'running', title: cut(meta.title || t, 20), source: meta.source || 'zone', step: '已发出，等柳青苗回话', reply: '', error: '', ask: null });
      let r;
      try {
        r = await p.sendQuickMessage(t);
      } catch (e) {
        if (mine !== run) return { ok: false, cancelled: true };
        setTask({ state: 'failed', error: cut(e && e.message, 120) });
        pump();
        return { ok: false, code: text(e && e.code) || 'ASSISTANT_OPERATION_FAILED', message: text(e && e.message) };
      }
      if (mine !== run) return { ok: false, cancelled: true };
      if (r && r.ok) {
        let last = '';
        try { last = text(p.getState().lastReply); } catch (_) {}
        const ask = r.asked ? { question: text(r.asked.question), options: (r.asked.options || []).slice(0, 6) } : null;
        setTask({ state: 'replied', reply: cut(last, 160), ask });
      } else setTask({ state: 'idle' });
      pump();
      return r;
    }
    function pump() {
      if (pumping || !queue.length || task.state === 'running' || task.ask || panelBusy() || !connected()) return;
      pumping = true;
      const next = queue.shift();
      Promise.resolve().then(() => runTask(next.text, Object.assign({}, next.meta, { title: next.title }))).finally(() => { pumping = false; });
    }
    async function submit(input, meta) {
      const m = isObject(meta) ? meta : {};
      const t = text(input).trim();
      if (!t) return { ok: false, code: 'EMPTY' };
      const later = panelLater();
      if (later) await later;
      const p = panelOf();
      if (!p) { setTask({ state: 'failed', error: '助手没加载起来' }); return { ok: false, code: 'ASSISTANT_UNAVAILABLE' }; }
      ensurePanel();
      if (!connected()) { setTask({ state: 'failed', title: cut(m.title || t, 20), source: m.source || 'zone', error: NOT_CONNECTED, step: '' }); return { ok: false, code: 'ASSISTANT_NOT_VERIFIED' }; }
      if (task.state === 'running' || panelBusy()) {
        if (!isQueueText(t, m)) {
          const r = p.inject(t);
          if (r && r.ok) { setTask({ step: '收到插话，下一步就照着调整' }); return { ok: true, injected: true }; }
        }
        if (queue.length >= QUEUE_MAX) return { ok: false, code: 'QUEUE_FULL', message: '已经排了 10 个任务，等前面的做完再交' };
        const bare = t.replace(QUEUE_PREFIX, '');
        queue.push({ id: ++queueSeq, text: bare, title: cut(m.title || bare, 20), meta: { source: m.source || 'zone' } });
        publish();
        return { ok: true, queued: true, position: queue.length };
      }
      return runTask(t, m);
    }
    function start(id) {
      if (!settings) load();
      const s = settings.starts.find((x) => x.id === id);
      if (!s) return Promise.resolve({ ok: false, code: 'NO_SUCH_START' });
      return submit(startText(s), { title: s.label, source: 'main' });
    }
    function stop() {
      run += 1;
      queue = [];
      setTask({ state: 'idle', ask: null, step: '' });
      const p = panelOf();
      if (p) { try { p.stopQuickMessage(); } catch (_) {} }
      return { ok: true };
    }
    function dismiss() {
      if (task.state === 'running') return { ok: false };
      setTask({ state: 'idle', title: '', reply: '', error: '', ask: null, step: '' });
      pump();
      return { ok: true };
    }
    function answer(t) { return submit(t, { title: task.title, source: task.source }); }
    function unqueue(id) { const before = queue.length; queue = queue.filter((q) => q.id !== Number(id)); publish(); return { ok: queue.length < before }; }
    function setStarts(rows) { if (!settings) load(); settings.starts = sanitizeStarts(rows); save(); publish(); return { ok: true, starts: copy(settings.starts) }; }
    function resetStarts() { return setStarts(null); }
    function setQuick(rows) { if (!settings) load(); settings.quick = sanitizeQuick(rows); save(); publish(); return { ok: true }; }
    function addQuick(t) { if (!settings) load(); return setQuick([...settings.quick, t]); }
    function setPrefs(patch) {
      if (!settings) load();
      settings.prefs = sanitizePrefs(Object.assign({}, settings.prefs, isObject(patch) ? patch : {}));
      save();
      const p = panelOf();
      if (p && typeof p.applyAgentPrefs === 'function') { try { p.applyAgentPrefs(settings.prefs); } catch (_) {} }
      publish();
      return { ok: true, prefs: copy(settings.prefs) };
    }
    async function probe() {
      const p = panelOf();
      if (!p || typeof p.probeCapabilities !== 'function') return { ok: false, code: 'ASSISTANT_UNAVAILABLE' };
      const r = await p.probeCapabilities();
      if (r && r.ok && r.result) { if (!settings) load(); settings.probe = r.result; save(); publish(); }
      return r;
    }
    function onConnected(e) {
      const model = text(e && e.detail && e.detail.model);
      if (!settings) load();
      if (!model || probing === model || (settings.probe && settings.probe.model === model)) return;
      probing = model;
      probe().catch(() => {}).finally(() => { if (probing === model) probing = ''; });
    }
    function onAccount() {
      load();
      run += 1;
      queue = [];
      task = { state: 'idle', title: '', source: 'zone', step: '', reply: '', error: '', ask: null, at: now() };
      publish();
    }
    // The panel is of the main page's rest (kit/late-scripts.js), which runs just after the page's
    // first picture: what a user asks of it before then (the dock's ↗, a line sent from the dock)
    // is done once the rest has run, not dropped or refused as if the assistant were missing.
    function panelLater() {
      const L = root.K4LateScripts;
      if (panelOf() || !L || typeof L.restPending !== 'function' || !L.restPending()) return null;
      return new Promise((resolve) => L.afterRest(() => resolve(panelOf())));
    }
    const forward = (name, fallback) => (...args) => {
      const call = (p) => (p && typeof p[name] === 'function' ? p[name](...args) : fallback);
      const later = panelLater();
      return later ? later.then(call) : call(panelOf());
    };

    return {
      subscribe(fn) {
        if (typeof fn !== 'function') return () => {};
        listeners.add(fn);
        try { fn(snapshot()); } catch (e) { reportFailure(e); }
        return () => listeners.delete(fn);
      },
      snapshot, submit, start, stop, dismiss, answer, unqueue, setStarts, resetStarts, setQuick, addQuick, setPrefs, probe, startText,
      open: forward('open', { ok: false }), newConversation: forward('newConversation', { ok: false }), switchConversation: forward('switchConversation', { ok: false }),
      renameConversation: forward('renameConversation', { ok: false }), deleteConversation: forward('deleteConversation', { ok: false }),
      capture: forward('captureCanvas', { ok: false, code: 'CAPTURE_UNAVAILABLE' }),
      followPanel, _onConnected: onConnected, _onAccount: onAccount,
    };
  }

  const K4AgentService = create();
  if (typeof root.addEventListener === 'function') {
    root.addEventListener('lumivander:assistant-connected', (e) => K4AgentService._onConnected(e));
    root.addEventListener('lumivander:storage-context', () => K4AgentService._onAccount());
  }
  K4AgentService.create = create;
  K4AgentService.DEFAULT_STARTS = DEFAULT_STARTS;
  root.K4AgentService = K4AgentService;
  if (typeof module === 'object' && module.exports) module.exports = K4AgentService;
})(typeof window !== 'undefined' ? window : globalThis);
