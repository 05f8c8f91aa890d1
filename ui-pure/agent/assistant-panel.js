// The assistant as the user meets it: local conversations per account, the connection that
// answers (own model, platform model paid with points, or the free consultation), the sending
// of a message, and one published state every assistant surface renders. The views of the
// panel (connection form, transcript, permissions) live at the end of this file.
(function (root) {
  'use strict';

  const CONVERSATIONS = 'assistant.conversations.v1';
  const CONNECTION = 'assistant.connection.v1';
  const VERIFIED = 'assistant.connection-verified.v1';
  const PLATFORM_NOTICE = 'assistant.platform-notice.v1';
  const KEY_NAME = 'llmKey';
  const PLATFORM_KEY = 'brightfold-outposts';
  const LOCAL_BASE = 'http://127.0.0.1:11434/v1';
  const MAX_STORED = 200;
  const MAX_SEED = 60;
  const MAX_PUBLISHED = 50;
  const MAX_ACTIVITY = 80;
  const TIERS = { readonly: '只读与建议', preset_editor: '编辑预设文件', software_developer: '修改软件功能', administrator: '修改与删除软件文件' };
  const ID_RE = /^[A-Za-z0-9_-]{1,80}$/;

  const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const cutText = (s, n) => { const t = text(s); return t.length > n ? t.slice(0, n) : t; };
  const now = () => Date.now();
  const RT = () => root.K4AssistantRuntime || null;
  const storage = () => root.LUMIVANDER_STORAGE || null;
  const backend = () => root.K4Backend || null;
  const win = () => root.uiwin || null;

  function fail(code, message, extra) {
    const e = new Error(message || code);
    e.code = code;
    if (extra) Object.assign(e, extra);
    return e;
  }

  // ── State ─────────────────────────────────────────────────────────────────────────
  const S = {
    host: {},
    configured: false,
    loadedScope: null,
    conversations: [],
    activeId: '',
    runtime: null,
    runtimeEpoch: -1,
    status: '',
    modelRows: [],
    draft: null,
    formKey: '',
    sessionKey: '',
    attachment: null,
    attachmentRemoved: false,
    captureNote: '',
    epoch: { session: 0, attachment: 0, send: 0, suggestion: 0 },
    activity: [],
    activitySeq: 0,
    plan: [],
    plans: null,
    suggest: null,
    ask: null,
    agentTurn: 0,
    agentTurnSeq: 0,
    prefs: null,
    platform: null,
    free: false,
    platformError: null,
    charge: null,
    pending: false,
    pendingSend: 0,
    lastError: null,
    autoRun: null,
    trace: null,
    sessionId: '',
    typingTimer: null,
    typingScope: '',
    analyses: new Set(),
    publishQueued: false,
    listeners: new Set(),
    view: null,
    workbench: null,
  };

  const scopeName = () => { const n = storage(); try { return n ? n.key(CONVERSATIONS) : CONVERSATIONS; } catch (_) { return CONVERSATIONS; } };
  const itemName = (name) => { const n = storage(); try { return n ? n.key(name) : name; } catch (_) { return name; } };
  const vaultScope = () => { const n = storage(); try { return n ? n.namespaceId() : 'anonymous'; } catch (_) { return 'anonymous'; } };
  const token = () => ({ scope: scopeName(), epoch: S.epoch.session });
  const current = (t) => !!t && t.scope === scopeName() && t.epoch === S.epoch.session;

  function readJson(name) {
    try { const raw = root.localStorage.getItem(name); return raw ? JSON.parse(raw) : null; } catch (_) { return null; }
  }
  function writeJson(name, value) {
    try { root.localStorage.setItem(name, JSON.stringify(value)); return true; } catch (_) { return false; }
  }

  function uuid() {
    try { if (root.crypto && typeof root.crypto.randomUUID === 'function') return root.crypto.randomUUID(); } catch (_) {}
    return 'c' + now().toString(36) + Math.random().toString(36).slice(2, 10);
  }

  // Every text that leaves this module (published, stored, shown) passes here: the keys this
  // module holds itself, then the host's scrubber, which hides the stored secrets without
  // handing them over.
  function secrets() {
    const list = [S.formKey, S.sessionKey];
    if (S.runtime) list.push(S.runtime.config.apiKey);
    if (S.draft) list.push(S.draft.apiKey);
    return list.map(text).filter((s) => s && s !== PLATFORM_KEY);
  }
  function hostScrub(value) {
    if (typeof S.host.scrub !== 'function') return value;
    try { return S.host.scrub(value); } catch (_) { return value; }
  }
  function safe(value) { const r = RT(); return hostScrub(r ? r.scrub(value, secrets()) : value); }

  // The verification digest is computed synchronously, inside the record's own check.
  const sha256Hex = (str) => root.K4Sha256.hex(str);

  // ── Conversations ─────────────────────────────────────────────────────────────────
  function cleanMessage(m) {
    if (!isObject(m) || !['user', 'assistant', 'operation'].includes(m.role) || typeof m.text !== 'string') return null;
    return { role: m.role, text: m.text, at: Number(m.at) > 0 ? Number(m.at) : now() };
  }
  function newRecord() { const t = now(); return { id: uuid(), title: '新会话', messages: [], createdAt: t, updatedAt: t, draft: '' }; }
  function loadConversations() {
    const name = scopeName();
    S.loadedScope = name;
    const raw = readJson(name);
    let list = [];
    let active = '';
    let rewrite = false;
    if (Array.isArray(raw)) {
      const c = newRecord();
      c.title = '之前的聊天';
      c.messages = raw.map(cleanMessage).filter(Boolean).slice(-MAX_STORED);
      list = [c];
      rewrite = true;
    } else if (isObject(raw) && Array.isArray(raw.conversations)) {
      const seen = new Set();
      for (const c of raw.conversations) {
        if (!isObject(c) || typeof c.id !== 'string' || !ID_RE.test(c.id) || seen.has(c.id)) continue;
        seen.add(c.id);
        list.push({
          id: c.id, title: cutText(text(c.title).trim(), 60) || '新会话',
          messages: (Array.isArray(c.messages) ? c.messages : []).map(cleanMessage).filter(Boolean).slice(-MAX_STORED),
          createdAt: Number(c.createdAt) || now(), updatedAt: Number(c.updatedAt) || now(), draft: '',
        });
      }
      active = text(raw.activeId);
    }
    if (!list.length) { list = [newRecord()]; rewrite = true; }
    S.conversations = list;
    S.activeId = list.some((c) => c.id === active) ? active : list[0].id;
    if (rewrite) saveConversations();
  }
  function saveConversations() {
    if (S.loadedScope !== scopeName()) return;
    writeJson(S.loadedScope, {
      version: 2, activeId: S.activeId,
      conversations: S.conversations.map((c) => ({ id: c.id, title: c.title, messages: c.messages.slice(-MAX_STORED), createdAt: c.createdAt, updatedAt: c.updatedAt })),
    });
  }
  const active = () => S.conversations.find((c) => c.id === S.activeId) || S.conversations[0];
  function addMessage(role, t) {
    const c = active();
    if (!c) return;
    const clean = text(safe(text(t)));
    c.messages.push({ role, text: clean, at: now() });
    if (c.messages.length > MAX_STORED) c.messages.splice(0, c.messages.length - MAX_STORED);
    if (c.title === '新会话' && role === 'user') {
      const title = clean.split('\n[附加画布')[0].replace(/\s+/g, ' ').trim().slice(0, 24);
      if (title) c.title = title;
    }
    c.updatedAt = now();
    saveConversations();
    publish();
  }

  // ── Published state ───────────────────────────────────────────────────────────────
  function connectionState() {
    const rt = S.runtime;
    const busy = !!(rt && rt.busy) || S.pending;
    if (rt && rt.isVerified()) {
      if (rt.config.apiKey === PLATFORM_KEY && S.platform) {
        return { ready: true, mode: 'platform', model: '平台 DeepSeek（扣通用积分）', balance: S.platform.status.balance, busy };
      }
      return { ready: true, mode: 'own', model: rt.config.model, busy };
    }
    if (S.free) return { ready: true, mode: 'free', model: '免费咨询（只能回答问题）', busy };
    return { ready: false, model: '', busy };
  }
  function getState() {
    const c = active() || { title: '', messages: [] };
    const msgs = c.messages.slice(-MAX_PUBLISHED).map((m) => ({ role: m.role, text: m.text, at: m.at }));
    const last = c.messages.slice().reverse().find((m) => m.role === 'assistant');
    return safe(Object.assign({
      scope: vaultScope(), sessionId: S.sessionId, sessionEpoch: S.epoch.session, status: S.status,
    }, connectionState(), {
      prompt: c.draft || '', conversationId: c.id, conversationTitle: c.title,
      conversations: S.conversations.map((x) => ({ id: x.id, title: x.title })),
      messages: msgs, hasAttachment: !!S.attachment, lastReply: last ? last.text : '',
      error: S.lastError ? { code: S.lastError.code, message: S.lastError.message } : null,
      activity: S.activity.slice(-40), plan: S.plan.slice(), ask: S.ask, auto: !!(S.prefs && S.prefs.mode === 'auto'),
      suggestions: S.suggest ? S.suggest.snapshot() : { enabled: false, status: 'off', source: 'local', mode: 'viewport', suggestions: [], acting: false, requests: 0, text: '已关闭' },
    }));
  }
  function publish() {
    if (S.publishQueued) return;
    S.publishQueued = true;
    queueMicrotask(() => {
      S.publishQueued = false;
      const state = getState();
      try { root.dispatchEvent(new root.CustomEvent('lumivander:assistant-state', { detail: state })); } catch (_) {}
      for (const fn of Array.from(S.listeners)) { try { fn(state); } catch (_) {} }
      render();
    });
  }
  function setStatus(t) { S.status = text(safe(text(t))); publish(); }
  function subscribe(listener) {
    if (typeof listener !== 'function') throw new TypeError('助手状态订阅需要一个回调函数');
    S.listeners.add(listener);
    try { listener(getState()); } catch (_) {}
    return () => { S.listeners.delete(listener); };
  }

  function report(e, context) {
    const err = root.ERR;
    const message = text(safe(text(e && e.message)));
    try {
      if (err && typeof err.report === 'function') err.report('ASSISTANT_OPERATION_FAILED', { title: '助手本次操作未完成', message, context: safe(Object.assign({ code: text(e && e.code) }, context || {})) });
    } catch (_) {}
  }

  // ── Activity ──────────────────────────────────────────────────────────────────────
  function logActivity(entry) {
    S.activitySeq += 1;
    S.activity.push(Object.assign({ seq: S.activitySeq, at: now() }, safe(entry)));
    if (S.activity.length > MAX_ACTIVITY) S.activity.splice(0, S.activity.length - MAX_ACTIVITY);
    publish();
  }
  // What a tool was asked, in a few words for the activity list.
  function summarise(name, args) {
    const a = isObject(args) ? args : {};
    const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
    const op = () => text(a.op) + (a.taskId !== undefined ? ' #' + text(a.taskId) : '');
    switch (name) {
      case 'canvas_look': {
        const r = a.region;
        if (Array.isArray(r) && r.length >= 4) return '放大 ' + r[0] + ',' + r[1] + '～' + r[2] + ',' + r[3];
        if (isObject(r)) return '放大 ' + num(r.left) + ',' + num(r.top) + '～' + num(r.right) + ',' + num(r.bottom);
        if (Array.isArray(a.marks) && a.marks.length) return '画框核对 ' + a.marks.length + ' 个';
        return '整张';
      }
      case 'ps_select_shapes': return (Array.isArray(a.shapes) ? a.shapes.length : 0) + ' 个框' + (a.mode === 'add' ? '（加选）' : '');
      case 'ps_action': return text(a.action);
      case 'ps_layer': return [text(a.op), text(a.name)].filter(Boolean).join(' ');
      case 'settings_write': return Object.keys(isObject(a.changes) ? a.changes : isObject(a.values) ? a.values : {}).join('、');
      case 'app_open': return a.tool ? '工具 ' + text(a.tool) : [text(a.card), text(a.section)].filter(Boolean).join(' / ');
      case 'task_action': case 'records_action': case 'trace_check': case 'generation_refs': return op();
      case 'generation_setup': {
        const keys = Object.entries(a).filter(([k]) => k !== 'prompt').map(([k, v]) => k + '=' + (typeof v === 'object' ? JSON.stringify(v) : text(v)));
        if (a.prompt) keys.push('提示词');
        return cutText(keys.join(' '), 60);
      }
      case 'generation_submit': return (num(a.count) || 1) + ' 单';
      case 'jobs_wait': return Array.isArray(a.ids) && a.ids.length ? a.ids.length + ' 单' : '任意一单';
      default:
        for (const v of Object.values(a)) if (typeof v === 'string' || typeof v === 'number') return cutText(text(v), 36);
        return '';
    }
  }

  // ── Trace ─────────────────────────────────────────────────────────────────────────
  function traceRecorder() {
    if (S.trace) return S.trace;
    const T = root.K4AgentTrace;
    if (!T) return null;
    S.trace = T.recorder({
      sink: (day, line) => {
        const w = win();
        if (!w || !w.agentTrace || typeof w.agentTrace.append !== 'function') return { ok: false, error: '这个版本没有黑匣子写盘接口' };
        return w.agentTrace.append(day, line);
      },
      context: () => ({ mode: S.prefs ? S.prefs.mode : '', care: S.prefs ? S.prefs.care : '', fallback: S.prefs ? S.prefs.fallback : '', conversation: S.activeId, scope: vaultScope() }),
    });
    return S.trace;
  }

  // ── Runtime ───────────────────────────────────────────────────────────────────────
  function port() {
    const w = win();
    if (!w || !w.http || typeof w.http.fetch !== 'function') return null;
    const b = backend();
    return b && typeof b.assistantHttp === 'function' ? b.assistantHttp(w.http) : w.http;
  }
  function telemetryMode() { return S.platform ? 'platform' : S.free ? 'free' : 'own'; }
  function jobsRegistry() { return root.K4AgentJobs || null; }
  function makeRuntime(options) {
    const r = RT();
    if (!r) throw fail('ASSISTANT_UNAVAILABLE', '助手运行模块没加载');
    const http = options && options.http ? options.http : port();
    if (!http) throw fail('ASSISTANT_UNAVAILABLE', '请在桌面软件内连接助手');
    return new r.Assistant(Object.assign({
      http,
      secrets: () => secrets(),
      scrubber: hostScrub,
      telemetryMode,
    }, options || {}, { http }));
  }
  // ── The tool list handed to a runtime ───────────────────────────────────────────
  const PARALLEL_TOOLS = new Set(['software_list_files', 'software_read_file', 'software_backups', 'software_upgrade_status', 'software_diff',
    'preset_list', 'preset_read', 'preset_backups', 'preset_categories', 'software_help_search', 'current_generation_status', 'eagle_catalog']);
  // The persona may not change the program's own files.
  const WITHHELD_FROM_PERSONA = new Set(['software_apply_changes', 'software_restore']);

  // The generation plans of this panel session; cleared plans are forgotten with their
  // controller, and the next tool that needs one makes a new one.
  function autoApproved(title, button) {
    if (!(S.agentTurn && S.prefs && S.prefs.mode === 'auto')) return false;
    logActivity({ kind: 'auto', text: '全自动：替你点了「' + button + '」——' + title });
    const tr = traceRecorder();
    if (tr) tr.note('全自动确认', { title, button });
    return true;
  }
  function planController() {
    if (S.plans) return S.plans;
    const G = root.K4AssistantGeneration;
    const g = isObject(S.host.generation) ? S.host.generation : null;
    if (!G || typeof G.create !== 'function' || !g) return null;
    S.plans = G.create(Object.assign({}, g, {
      confirm: (preview) => (autoApproved('确认助手生成计划', '确认并生成') ? true : typeof g.confirm === 'function' ? g.confirm(preview) : false),
      onSubmitted: (plan, run) => {
        const j = jobsRegistry();
        if (!j || typeof j.track !== 'function') return;
        j.track(plan.planId, { kind: 'generation', label: text(plan.preview && plan.preview.preset), doc: text(plan.target && plan.target.docName) }, run, (r) => (isObject(r) && isObject(r.summary) ? r.summary : undefined));
      },
    }));
    return S.plans;
  }
  function clearPlans() {
    const g = S.plans;
    S.plans = null;
    if (g) { try { g.clear(); } catch (_) {} }
  }
  function panelTools(t) {
    const P = root.K4AssistantPanelTools;
    if (!P || typeof P.build !== 'function') return [];
    return P.build({
      host: () => S.host,
      note: (x) => { if (current(t)) { addMessage('operation', x); publish(); } },
      confirm: (title, body, button) => confirm(title, body, button),
      jobs: jobsRegistry,
      plans: planController,
      qwenOn: () => !!(root.K4Qwen && typeof root.K4Qwen.isOn === 'function' && root.K4Qwen.isOn()),
    });
  }
  function availableTools() {
    const t = token();
    const list = panelTools(t);
    const add = (name, mod, host) => {
      if (!mod || typeof mod.build !== 'function') return;
      try {
        const built = mod.build(host);
        if (Array.isArray(built)) list.push(...built);
      } catch (e) {
        const trace = traceRecorder();
        if (trace && typeof trace.note === 'function') { try { trace.note('工具模块没建起来', { module: name, error: text(safe(text(e && e.message))) }); } catch (_) {} }
        try { console.warn('[助手] ' + name + ' 没建起来：' + text(e && e.message)); } catch (_) {}
      }
    };
    add('K4AgentTools', root.K4AgentTools, {
      setPlan: (steps) => { if (!current(t)) return; S.plan = Array.isArray(steps) ? steps.slice(0, 12) : []; publish(); },
      mode: () => (S.prefs ? S.prefs.mode : ''),
      status: () => (typeof S.host.status === 'function' ? S.host.status() : null),
    });
    add('K4AgentAppTools', root.K4AgentAppTools, Object.assign({}, isObject(S.host.app) ? S.host.app : {}, {
      note: (x) => { if (current(t)) { addMessage('operation', x); publish(); } },
    }));
    const seen = new Set();
    const persona = !!S.prefs;
    return list.filter((tool) => {
      if (!isObject(tool) || !tool.name || seen.has(tool.name) || typeof tool.run !== 'function') return false;
      seen.add(tool.name);
      return !(persona && WITHHELD_FROM_PERSONA.has(tool.name));
    }).map((tool) => Object.assign({}, tool, {
      parallel: !!tool.parallel || PARALLEL_TOOLS.has(tool.name),
      // A tool of a conversation or account that is no longer current must reach nothing.
      run: (args) => (current(t) ? Promise.resolve().then(() => tool.run(args)) : Promise.resolve({ ok: false, code: 'ASSISTANT_SESSION_CHANGED', message: '账号或会话已经切换，这一步没有执行' })),
    }));
  }
  function getAssistant() {
    if (S.runtime && S.runtimeEpoch === S.epoch.session) return S.runtime;
    const epoch = S.epoch.session;
    const rt = makeRuntime({
      tools: availableTools(),
      trace: traceRecorder(),
      onInbox: () => { const j = jobsRegistry(); if (j && typeof j.wake === 'function') try { j.wake('inject'); } catch (_) {} },
      pendingWork: () => { const j = jobsRegistry(); try { return j && typeof j.runningCount === 'function' ? j.runningCount() : 0; } catch (_) { return 0; } },
      onEvent: (e) => {
        if (epoch !== S.epoch.session || S.runtime !== rt) return;
        onRuntimeEvent(e);
      },
    });
    if (S.prefs) applyPrefsTo(rt);
    rt.seed(active().messages.slice(-MAX_SEED));
    S.runtime = rt;
    S.runtimeEpoch = epoch;
    return rt;
  }
  function onRuntimeEvent(e) {
    if (e.type === 'user') {
      if (e.injected) { logActivity({ kind: 'user', text: cutText(e.text, 60) }); addMessage('user', e.text); return; }
      addMessage('user', e.text);
      logActivity({ kind: 'user', text: cutText(text(e.text).split('\n[附加画布')[0], 60) });
    } else if (e.type === 'assistant') {
      addMessage('assistant', e.text);
      logActivity({ kind: 'say', text: cutText(e.text, 90) });
    } else if (e.type === 'tool-start') {
      if (e.name === 'task_plan') return;
      logActivity({ kind: 'tool', id: e.id, name: e.name, label: e.label || e.name, detail: summarise(e.name, e.args), state: 'run' });
      setStatus(e.label || e.name);
    } else if (e.type === 'tool-end') {
      if (e.name === 'task_plan') return;
      const ok = !(isObject(e.result) && e.result.ok === false);
      const entry = S.activity.slice().reverse().find((a) => a.kind === 'tool' && a.state === 'run' && (a.id === e.id || a.name === e.name));
      const cancelled = isObject(e.result) && (e.result.cancelled === true || e.result.code === 'ASSISTANT_STOPPED');
      const note = ok ? '' : cancelled ? '取消了' : cutText(text(e.result.message || e.result.code || '没做成'), 60);
      if (entry) { entry.state = ok ? 'ok' : 'fail'; entry.ms = e.ms; entry.note = note; publish(); } else logActivity({ kind: 'tool', id: e.id, name: e.name, label: e.name, state: ok ? 'ok' : 'fail', ms: e.ms, note });
      setStatus(ok ? '正在整理结果…' : '操作未完成，正在解释原因…');
    }
  }
  function dropRuntime() {
    const old = S.runtime;
    S.runtime = null;
    S.runtimeEpoch = -1;
    if (old) { try { old.onEvent = null; old.stop(); } catch (_) {} }
  }
  function newEpoch() {
    S.epoch.session += 1;
    S.sessionId = uuid();
    for (const a of Array.from(S.analyses)) { try { a.stop(); } catch (_) {} }
    S.analyses.clear();
  }
  function replaceRuntime() { newEpoch(); dropRuntime(); S.plan = []; clearPlans(); stopSuggestions(); }
  function applyPrefsTo(rt) {
    const p = S.prefs;
    if (!p) return;
    const prompt = root.K4AgentPrompt;
    if (prompt && typeof prompt.build === 'function') { try { rt.setSystem(prompt.build(p)); } catch (_) {} }
    rt.setReasoning(p.reasoning);
    rt.setMaxRounds(p.mode === 'auto' ? 60 : 24);
  }
  function applyAgentPrefs(prefs) {
    S.prefs = isObject(prefs) ? Object.assign({}, prefs) : null;
    if (S.runtime && !S.runtime.busy) {
      S.runtime.tools = availableTools();
      if (S.prefs) applyPrefsTo(S.runtime);
      else { const r = RT(); S.runtime.setSystem(r.DEFAULT_SYSTEM); S.runtime.setReasoning(''); S.runtime.setMaxRounds(12); }
    }
    publish();
    return { ok: true };
  }

  // ── Connection ────────────────────────────────────────────────────────────────────
  function savedConnection() {
    const v = readJson(itemName(CONNECTION));
    return isObject(v) ? { baseUrl: text(v.baseUrl), protocol: text(v.protocol) || 'openai', model: text(v.model) } : null;
  }
  function saveConnection(config, scopeItem) {
    writeJson(scopeItem || itemName(CONNECTION), { baseUrl: text(config.baseUrl), protocol: text(config.protocol) || 'openai', model: text(config.model) });
  }
  const isLoopback = (base) => { const r = RT(); return !!r && r.isLoopback(base); };
  function formValues() {
    const v = S.view && S.view.form ? S.view.form() : null;
    if (v) return v;
    if (S.draft) return Object.assign({}, S.draft);
    if (S.runtime && S.runtime.config.apiKey !== PLATFORM_KEY) return Object.assign({}, S.runtime.config);
    const saved = savedConnection();
    return saved ? Object.assign({ apiKey: S.sessionKey }, saved) : { baseUrl: '', apiKey: '', protocol: 'openai', model: '' };
  }
  function ownComplete(c) {
    const r = RT();
    const key = r ? r.cleanKey(c.apiKey) : text(c.apiKey);
    return !!(text(c.baseUrl).trim() && text(c.model).trim() && ((key && key !== PLATFORM_KEY) || isLoopback(c.baseUrl)));
  }
  function activeConfig() {
    const f = formValues();
    if (ownComplete(f)) return { kind: 'own', config: f };
    if (S.platform) return { kind: 'platform', config: S.platform.config };
    if (S.free) return { kind: 'free', config: null };
    return { kind: 'none', config: f };
  }
  const freeAvailable = () => { const b = backend(); return !!(b && typeof b.helpdeskChat === 'function'); };
  function leavePlatform() { S.platform = null; S.free = false; }

  function fingerprintOf(rt) { return rt.fingerprint(); }
  function rememberConnection(rt, options) {
    const digest = sha256Hex(fingerprintOf(rt));
    const prev = readJson(itemName(VERIFIED));
    const consent = !!(options && options.consent) || !!(isObject(prev) && prev.digest === digest && prev.consent);
    writeJson(itemName(VERIFIED), { v: 1, digest, consent });
  }
  function rememberedRecord() {
    const v = readJson(itemName(VERIFIED));
    if (isObject(v) && typeof v.digest === 'string') return v;
    const old = readJson(itemName(CONNECTION));
    return isObject(old) && typeof old.digest === 'string' ? old : null;
  }
  function rememberedMatches(rt, needConsent) {
    const rec = rememberedRecord();
    if (!rec || rec.digest !== sha256Hex(fingerprintOf(rt))) return false;
    return needConsent ? !!rec.consent : true;
  }
  function restoreRemembered(config) {
    const rt = getAssistant();
    rt.configure(config);
    if (!rememberedMatches(rt, false)) return false;
    rt.markVerified();
    const rec = rememberedRecord();
    if (rec && rec.consent) rt.allowSession();
    return true;
  }
  function announce(model) {
    publish();
    try { root.dispatchEvent(new root.CustomEvent('lumivander:assistant-connected', { detail: { model } })); } catch (_) {}
  }
  async function readVaultKey(scope) {
    const w = win();
    if (!w || !w.secrets || typeof w.secrets.get !== 'function') return '';
    try { const r = await w.secrets.get(KEY_NAME, scope || vaultScope()); return r && r.ok === true ? text(r.value) : ''; } catch (_) { return ''; }
  }
  async function storeVaultKey(key, scope) {
    const w = win();
    if (!w || !w.secrets || typeof w.secrets.set !== 'function') return false;
    try { const r = await w.secrets.set({ name: KEY_NAME, value: key, scope: scope || vaultScope() }); return !!r && r.ok !== false; } catch (_) { return false; }
  }

  function platformStatusText(st) {
    return '已连接：平台 DeepSeek（按用量扣通用积分，余额 ' + st.balance + ' 点，今天已用 ' + (Number(st.spentToday) || 0) + ' / ' + st.capPoints + ' 点）';
  }
  function platformNotice(st) {
    const item = itemName(PLATFORM_NOTICE);
    if (readJson(item)) return;
    const ui = root.UI;
    const output = st.pricing && st.pricing.output !== undefined ? st.pricing.output : '—';
    const body = '你没有配置自己的模型，所以柳青苗用的是我们平台的 DeepSeek，按实际用量扣你的【通用积分】：'
      + 'DeepSeek 官方价的 2 倍（输出约 ' + output + ' 点 / 百万 token），一般一句话几点到几十点；每天最多扣 ' + st.capPoints + ' 点。'
      + '\n每轮回答完会写「本轮扣了几点、还剩几点」。不想扣点：在助手设置里填你自己的模型 Key；积分用完会自动换成免费咨询。';
    try { if (ui && typeof ui.notice === 'function') ui.notice({ title: '柳青苗现在用的是平台的 DeepSeek', body }); } catch (_) {}
    writeJson(item, now());
  }
  async function connectPlatformOrFree(t, reason) {
    leavePlatform();
    const b = backend();
    const st0 = b && typeof b.state === 'function' ? b.state() : null;
    let why = '';
    if (!st0 || !st0.signedIn) why = '没登录';
    else {
      let st;
      try { st = await b.assistantStatus(); } catch (e) { st = null; why = '查不到平台状态（' + cutText(text(safe(text(e && e.message))), 60) + '）'; }
      if (!current(t)) return { ok: false, cancelled: true };
      if (st) {
        const min = Number(st.minPoints) > 0 ? Number(st.minPoints) : 1;
        if (!st.enabled) why = '平台的柳青苗暂时没开';
        else if (!(Number(st.balance) >= min)) why = '通用积分不够（剩 ' + (Number(st.balance) || 0) + ' 点）';
        else {
          const config = { baseUrl: text(st0.baseUrl).replace(/\/+$/, '') + '/v1/assistant', protocol: 'openai', model: text(st.model) || 'deepseek-flash', apiKey: PLATFORM_KEY };
          const rt = getAssistant();
          rt.configure(config);
          rt.markVerified();
          rt.allowSession();
          S.platform = { config, status: { balance: Number(st.balance) || 0, spentToday: Number(st.spentToday) || 0, capPoints: st.capPoints, pricing: st.pricing } };
          setStatus(platformStatusText(S.platform.status));
          platformNotice(S.platform.status);
          announce(config.model);
          return { ok: true, mode: 'platform' };
        }
      }
    }
    if (freeAvailable()) {
      S.free = true;
      setStatus('免费咨询（' + why + '）：能回答软件问题，不能帮你操作。登录且有通用积分就能用完整的柳青苗，或者在这里填自己的模型 Key');
      return { ok: true, mode: 'free' };
    }
    return { ok: false, code: 'NOT_CONFIGURED', message: why };
  }

  async function sendFreeConsult(t, userText, alreadyAdded) {
    if (!alreadyAdded) addMessage('user', userText);
    clearPrompt();
    setStatus('免费咨询正在回答');
    const msgs = active().messages.filter((m) => m.role === 'user' || m.role === 'assistant').slice(-12)
      .map((m) => ({ role: m.role, content: cutText(m.text, 2000) }));
    let reply;
    try { reply = await backend().helpdeskChat(msgs); } catch (e) { reply = null; }
    if (!current(t)) return { ok: false, cancelled: true };
    const answer = reply && typeof reply.reply === 'string' ? reply.reply : '';
    if (answer) addMessage('assistant', answer);
    if (reply && reply.ok) setStatus('免费咨询回答完成（只能回答问题，不能帮你操作软件；登录且有通用积分就能用完整的柳青苗）');
    else setStatus(answer || '免费咨询这次没回上来');
    return { ok: true, free: true };
  }

  function autoConnect(reason) {
    if (S.autoRun) return S.autoRun;
    S.autoRun = runAutoConnect(reason).finally(() => { S.autoRun = null; });
    return S.autoRun;
  }
  async function runAutoConnect(reason) {
    const t = token();
    const r = RT();
    if (!port() || !r) return { ok: false, code: 'ASSISTANT_UNAVAILABLE' };
    if (S.runtime && S.runtime.isVerified() && S.runtime.config.apiKey !== PLATFORM_KEY && !S.runtime.busy) return { ok: true, already: true };
    const src = S.draft && S.draft.baseUrl ? S.draft : (savedConnection() || {});
    if (!text(src.baseUrl) || !text(src.model)) return connectPlatformOrFree(t, reason);
    const config = { baseUrl: src.baseUrl, protocol: src.protocol || 'openai', model: src.model, apiKey: r.cleanKey(src.apiKey || S.sessionKey) };
    if (!isLoopback(config.baseUrl) && !config.apiKey) {
      config.apiKey = r.cleanKey(await readVaultKey());
      if (!current(t)) return { ok: false, cancelled: true };
    }
    if (!isLoopback(config.baseUrl) && !config.apiKey) return connectPlatformOrFree(t, reason);
    leavePlatform();
    S.draft = Object.assign({}, config);
    if (S.view) S.view.fillEmpty(config);
    let rt;
    try {
      rt = getAssistant();
      if (rt.busy) return { ok: false, code: 'ASSISTANT_BUSY' };
      if (restoreRemembered(config)) {
        setStatus('已连接：' + config.model + '（上次测过，不用再测）');
        announce(config.model);
        return { ok: true, remembered: true };
      }
      setStatus('正在自动连接：' + config.model);
      await rt.test(true);
      if (!current(t)) return { ok: false, cancelled: true };
      saveConnection(config);
      rt.allowSession();
      rememberConnection(rt, { consent: true });
      setStatus('已连接：' + config.model + '（开软件自动连上的）');
      announce(config.model);
      return { ok: true };
    } catch (e) {
      if (!current(t)) return { ok: false, cancelled: true };
      const message = text(safe(text(e && e.message)));
      setStatus('自动连接没成功：' + message + ' —— 检查网络 / Key，或者在这里点「测试填写的模型」');
      return { ok: false, code: text(e && e.code) || 'AUTO_CONNECT_FAILED', message, reason };
    }
  }

  // The connection test from the form: the user's own click, so it runs without a dialog.
  async function testForm(valuesOverride) {
    const t = token();
    const r = RT();
    S.epoch.send += 1;
    const v = Object.assign({}, formValues(), valuesOverride || {});
    const config = { baseUrl: v.baseUrl, apiKey: r.cleanKey(v.apiKey), protocol: v.protocol || 'openai', model: text(v.model).trim() };
    const rt = getAssistant();
    try {
      rt.configure(config);
      setStatus('正在测试，尚未连接成功');
      await rt.test(true);
    } catch (e) {
      if (!current(t)) return { ok: false, cancelled: true };
      setStatus('连接失败：' + text(safe(text(e && e.message))));
      report(e, { action: 'test' });
      return { ok: false, code: text(e && e.code) };
    }
    if (!current(t)) return { ok: false, cancelled: true };
    saveConnection(config);
    leavePlatform();
    rt.allowSession();
    rememberConnection(rt, { consent: true });
    S.draft = Object.assign({}, config);
    let note = '';
    if (config.apiKey && !isLoopback(config.baseUrl)) {
      const stored = await storeVaultKey(config.apiKey);
      if (!stored) { S.sessionKey = config.apiKey; note = '（本机安全存储不可用，Key 仅留在本次会话）'; }
    }
    setStatus('已连接：' + config.model + note);
    announce(config.model);
    return { ok: true, model: config.model };
  }

  async function discoverModels() {
    const t = token();
    const r = RT();
    const v = formValues();
    const rt = getAssistant();
    setStatus('正在读取语言模型');
    try {
      rt.configure({ baseUrl: v.baseUrl, apiKey: r.cleanKey(v.apiKey), protocol: v.protocol || 'openai', model: v.model });
      const rows = await rt.discover([]);
      if (!current(t)) return { ok: false, cancelled: true };
      S.modelRows = rows;
      const d = rt.lastDiscovery || { url: '', rawCount: rows.length, sample: '' };
      if (rows.length) setStatus('已找到 ' + rows.length + ' 个语言模型（服务商一共给了 ' + d.rawCount + ' 个），在下面的下拉框里选一个，会自动测试');
      else setStatus('服务商返回的模型列表是空的：这个 Key 可能还没开通模型，或者这个中转站不提供模型列表。直接在「或填写服务商给出的模型名」里手填模型名，再点「测试填写的模型」。实际请求地址：' + d.url + '；服务商原话：' + d.sample);
      if (S.view) S.view.fillModels(rows);
      return { ok: true, rows };
    } catch (e) {
      if (!current(t)) return { ok: false, cancelled: true };
      setStatus('读取模型失败：' + text(safe(text(e && e.message))) + ' —— 也可以直接在「或填写服务商给出的模型名」里手填模型名，再点「测试填写的模型」。');
      report(e, { action: 'discover' });
      return { ok: false };
    }
  }

  async function deleteKey() {
    const ok = await confirm('删除本机助手 Key', '删除当前账号在这台电脑保存的助手 Key，并断开本次助手连接。其他服务商的 Key 不受影响。', '删除', { manual: true });
    if (!ok) return { ok: false, cancelled: true };
    const w = win();
    let removed = false;
    try { const r = w && w.secrets ? await w.secrets.remove(KEY_NAME, vaultScope()) : null; removed = !!r && r.ok !== false; } catch (_) { removed = false; }
    if (!removed) { setStatus('本机安全存储删除失败'); return { ok: false }; }
    replaceRuntime();
    S.sessionKey = '';
    S.formKey = '';
    if (S.draft) S.draft.apiKey = '';
    if (S.view) S.view.setKey('');
    setStatus('本机助手 Key 已删除，请重新连接');
    return { ok: true };
  }

  async function useLocalConnection(config, options) {
    const c = isObject(config) ? config : {};
    const o = isObject(options) ? options : {};
    const model = text(c.model).trim();
    const r = RT();
    if (!r || r.normalizeBase(c.baseUrl).replace(/\/+$/, '') !== LOCAL_BASE || model.length < 1 || model.length > 200) throw fail('ASSISTANT_LOCAL_INVALID', '本机助手连接配置无效');
    const t = token();
    const sendAt = S.epoch.send;
    const w = win();
    const stopped = () => (o.signal && o.signal.aborted) || (typeof o.isCurrent === 'function' && !o.isCurrent()) || !current(t) || S.epoch.send !== sendAt;
    const probe = makeRuntime({ http: w && w.http, tools: [] });
    const abort = () => probe.stop();
    if (o.signal && typeof o.signal.addEventListener === 'function') o.signal.addEventListener('abort', abort, { once: true });
    try {
      probe.configure({ baseUrl: LOCAL_BASE, apiKey: '', protocol: 'openai', model });
      await probe.test(true);
    } catch (e) {
      if (stopped()) throw fail('ASSISTANT_SESSION_CHANGED', '本机助手准备已停止，请重新连接');
      throw e;
    } finally {
      if (o.signal && typeof o.signal.removeEventListener === 'function') o.signal.removeEventListener('abort', abort);
    }
    if (stopped()) throw fail('ASSISTANT_SESSION_CHANGED', '本机助手准备已停止，请重新连接');
    replaceRuntime();
    leavePlatform();
    const rt = getAssistant();
    const conf = { baseUrl: LOCAL_BASE, apiKey: '', protocol: 'openai', model };
    rt.configure(conf);
    rt.markVerified();
    rt.allowSession();
    rememberConnection(rt, { consent: true });
    saveConnection(conf);
    S.draft = Object.assign({}, conf);
    if (S.view) S.view.setForm(conf);
    setStatus('已连接本机助手：' + model);
    announce(model);
    return { ok: true, model };
  }

  async function probeCapabilities() {
    let rt;
    try {
      const a = activeConfig();
      rt = getAssistant();
      if (a.kind === 'platform') rt.markVerified();
    } catch (e) { return { ok: false, code: 'ASSISTANT_UNAVAILABLE', message: text(e && e.message) }; }
    if (!rt.isVerified()) return { ok: false, code: 'ASSISTANT_NOT_VERIFIED', message: '请先选择模型并通过连接测试' };
    logActivity({ kind: 'auto', text: '能力自测：向「' + rt.config.model + '」发 2 个很小的请求（测调工具、测看图），不用你点同意' });
    try { return { ok: true, result: await rt.probe(true) }; } catch (e) { return { ok: false, code: text(e && e.code) || 'PROBE_FAILED', message: text(safe(text(e && e.message))) }; }
  }

  // ── Confirmation ──────────────────────────────────────────────────────────────────
  function confirm(title, body, button, options) {
    const o = options || {};
    if (!o.manual && S.agentTurn && S.prefs && S.prefs.mode === 'auto') {
      logActivity({ kind: 'auto', text: '全自动：替你点了「' + (button || '同意') + '」——' + title });
      const tr = traceRecorder();
      if (tr) tr.note('全自动确认', { title, button: button || '同意' });
      return Promise.resolve(true);
    }
    const ui = root.UI;
    if (!ui || typeof ui.dialog !== 'function') return Promise.resolve(false);
    const t = token();
    const sendAt = S.epoch.send;
    return new Promise((resolve) => {
      let handle = null;
      try {
        handle = ui.dialog({ title, body, confirm: button || '同意', cancel: '取消', onConfirm: () => resolve(current(t) || S.epoch.send === sendAt), onCancel: () => resolve(false) });
      } catch (_) { handle = null; }
      if (!handle) resolve(false);
    });
  }

  // ── Attachment ────────────────────────────────────────────────────────────────────
  function releaseThumb(att) {
    const store = root.IMG;
    if (att && att.thumbId && store && typeof store.release === 'function') { try { store.release(att.thumbId); } catch (_) {} }
  }
  async function captureCanvas() {
    const t = token();
    const at = ++S.epoch.attachment;
    if (typeof S.host.capture !== 'function') return { ok: false, message: '当前版本未连接 Photoshop 画布读取' };
    let cap;
    try { cap = await S.host.capture(); } catch (e) { return { ok: false, message: text(safe(text(e && e.message))) }; }
    if (!cap || !cap.imageBase64) return { ok: false, message: 'Photoshop 没有返回画布图片' };
    const att = { capture: cap, src: 'data:' + (cap.mime || 'image/png') + ';base64,' + cap.imageBase64, thumbId: null };
    // The preview shows the image store's thumbnail; the full picture stays in this memory only.
    const store = root.IMG;
    if (store && typeof store.putFromBase64 === 'function') {
      try { att.thumbId = await store.putFromBase64(cap.imageBase64, cap.mime || 'image/png'); att.src = store.thumb(att.thumbId) || att.src; } catch (_) { att.thumbId = null; }
    }
    if (!current(t) || at !== S.epoch.attachment) { releaseThumb(att); return { ok: false, message: '画布已过期' }; }
    releaseThumb(S.attachment);
    S.attachment = att;
    S.attachmentRemoved = false;
    publish();
    return { ok: true };
  }
  function removeAttachment() {
    S.epoch.attachment += 1;
    releaseThumb(S.attachment);
    S.attachment = null;
    S.attachmentRemoved = true;
    publish();
    return { ok: true };
  }
  function attachmentPreview() {
    const a = S.attachment;
    if (!a) return null;
    return { src: a.src, name: text(a.capture.docName), width: a.capture.docWidth, height: a.capture.docHeight };
  }

  // ── Sending ───────────────────────────────────────────────────────────────────────
  function clearPrompt() {
    const c = active();
    if (c) c.draft = '';
    if (S.view) S.view.setPrompt('');
  }
  const CHARGE_REASONS = { ASSISTANT_NO_POINTS: '通用积分不够了', ASSISTANT_DAILY_CAP: '今天平台柳青苗的额度用完了', ASSISTANT_DISABLED: '平台的柳青苗暂时用不了', ASSISTANT_OFF: '平台的柳青苗暂时用不了' };

  // The terms of first use must have been accepted before anything goes to a model.
  async function firstUseGate() {
    if (typeof S.host.firstUseGate === 'function') return !!(await S.host.firstUseGate('assistant'));
    const gate = root.K4FirstRun;
    if (!gate || typeof gate.isComplete !== 'function' || gate.isComplete()) return true;
    try { return typeof gate.require === 'function' && (await gate.require()) === true; } catch (_) { return false; }
  }
  async function sendQuickMessage(input) {
    const userText = text(input);
    if (!userText.trim()) throw fail('ASSISTANT_EMPTY_PROMPT', '先写下想问的问题');
    if (S.pending || (S.runtime && S.runtime.busy)) throw fail('ASSISTANT_BUSY', '助手正在处理，请等待本轮完成或先停止回答');
    const t = token();
    const version = ++S.epoch.send;
    S.pending = true;
    S.pendingSend = version;
    S.lastError = null;
    S.ask = null;
    const turnNo = S.prefs ? ++S.agentTurnSeq : 0;
    if (turnNo) S.agentTurn = turnNo;
    publish();
    let platformTurn = false;
    try {
      if (!(await firstUseGate())) return { ok: false, cancelled: true };
      let choice = activeConfig();
      if (choice.kind === 'none') {
        await connectPlatformOrFree(t, 'send');
        if (!current(t)) return { ok: false, cancelled: true };
        choice = activeConfig();
      }
      if (choice.kind === 'free') return await sendFreeConsult(t, userText, false);
      const config = choice.config;
      if (!config || !text(config.baseUrl) || !text(config.model)) throw fail('ASSISTANT_NOT_VERIFIED', '请先选择模型并通过连接测试');
      const rt = getAssistant();
      const r = RT();
      platformTurn = choice.kind === 'platform';
      rt.configure(platformTurn ? config : Object.assign({}, config, { apiKey: r.cleanKey(config.apiKey) }));
      if (platformTurn) { rt.markVerified(); rt.allowSession(); } else if (!rt.isVerified() && rememberedMatches(rt, false)) rt.markVerified();
      if (!rt.isVerified()) throw fail('ASSISTANT_NOT_VERIFIED', '请先选择模型并通过连接测试');
      if (!rt.consent) {
        rt.allowSession();
        if (!platformTurn) rememberConnection(rt, { consent: true });
      }
      S.captureNote = '';
      if (!S.prefs && !S.attachment && !S.attachmentRemoved && typeof S.host.canvasAvailable === 'function') {
        let alive = false;
        try { alive = !!(await S.host.canvasAvailable()); } catch (_) { alive = false; }
        if (!current(t) || version !== S.epoch.send) return { ok: false, cancelled: true };
        if (alive) {
          const cap = await captureCanvas();
          if (!cap.ok) S.captureNote = '这次没附上画布（' + cutText(cap.message, 90) + '），只发了文字';
        }
      }
      const att = S.attachment;
      let sendText = userText;
      if (att) {
        if (!(S.prefs && S.prefs.mode === 'auto') && S.view && !S.view.previewVisible() && typeof S.host.navigate === 'function') { try { S.host.navigate('chat'); } catch (_) {} }
        const ok = await confirm('把这张画布发给助手', '将发送你预览的整张画布及其关注区域信息到当前选择的语言模型，可能产生图片输入费用。', '同意发送');
        if (!ok || !current(t) || version !== S.epoch.send) return { ok: false, cancelled: true };
        const cap = att.capture;
        const focus = cap.focus !== undefined && cap.focus !== null ? cap.focus : cap.selection !== undefined ? cap.selection : null;
        sendText += '\n[附加画布：' + text(cap.docName) + '，原始尺寸 ' + cap.docWidth + '×' + cap.docHeight + '，关注范围：' + JSON.stringify(focus === undefined ? null : focus) + '；坐标以原始画布为准。]';
      }
      clearPrompt();
      setStatus('助手正在处理');
      if (platformTurn) S.charge = { points: 0, balance: S.platform.status.balance, spentToday: S.platform.status.spentToday, cap: S.platform.status.capPoints };
      const image = att ? { mime: att.capture.mime || 'image/png', base64: att.capture.imageBase64 } : undefined;
      const result = await rt.ask(sendText, { image });
      if (!current(t)) return { ok: false, cancelled: true };
      if (S.attachment === att) { releaseThumb(att); S.attachment = null; }
      S.attachmentRemoved = false;
      let chargeNote = '';
      if (platformTurn && S.charge && S.charge.points > 0) {
        chargeNote = '平台 DeepSeek：本轮扣 ' + S.charge.points + ' 点通用积分 · 还剩 ' + S.charge.balance + ' 点 · 今天已用 ' + S.charge.spentToday + ' / ' + S.charge.cap + ' 点';
        addMessage('operation', chargeNote);
      }
      if (result.asked) {
        S.ask = result.asked;
        const opts = result.asked.options || [];
        addMessage('assistant', result.asked.question + (opts.length ? '\n可以选：' + opts.join(' ／ ') : ''));
        setStatus('等你回答');
        return { ok: true, asked: result.asked };
      }
      setStatus('回答完成' + (S.captureNote ? '（' + S.captureNote + '）' : '') + (chargeNote ? ' · ' + chargeNote.replace(/^平台 DeepSeek：/, '') : ''));
      return { ok: true };
    } catch (e) {
      if (!current(t) || version !== S.epoch.send) return { ok: false, cancelled: true };
      const pe = S.platformError;
      if (platformTurn && pe && (CHARGE_REASONS[pe.code] || Number(pe.status) === 401) && freeAvailable()) {
        const reason = Number(pe.status) === 401 && !CHARGE_REASONS[pe.code] ? '登录失效了' : CHARGE_REASONS[pe.code];
        const spent = S.charge && S.charge.points > 0 ? '（这一轮前面已经扣了 ' + S.charge.points + ' 点）' : '';
        leavePlatform();
        S.free = true;
        replaceRuntime();
        addMessage('operation', reason + spent + '，这句改用免费咨询回答（免费咨询只能回答问题，不能帮你操作软件）');
        return await sendFreeConsult(token(), userText, true);
      }
      const code = text(safe(text(e && e.code))) || 'ASSISTANT_OPERATION_FAILED';
      const message = text(safe(text(e && e.message)));
      S.lastError = { code, message };
      setStatus(code === 'ASSISTANT_NOT_VERIFIED' ? '请先连接并测试语言模型' : message);
      throw fail(code, message);
    } finally {
      if (turnNo && S.agentTurn === turnNo) S.agentTurn = 0;
      // Typing into the connection form outdates this send's answer, not the pending mark:
      // only a newer send owns it, or no send could ever start again.
      if (S.pendingSend === version) S.pending = false;
      S.charge = platformTurn ? S.charge : null;
      publish();
    }
  }
  function stopQuickMessage() {
    S.plan = [];
    clearPlans();
    stopSuggestions();
    S.epoch.suggestion += 1;
    if (S.runtime) S.runtime.stop();
    setStatus('已请求停止本轮');
    return { ok: true };
  }
  function inject(t) {
    if (S.runtime && S.runtime.busy) return S.runtime.inject(t, 'user');
    return { ok: false, busy: false };
  }

  // ── Conversation management ───────────────────────────────────────────────────────
  function switchConversation(id, force) {
    const target = S.conversations.find((c) => c.id === id);
    if (!target || (id === S.activeId && !force)) return { ok: false };
    const old = active();
    if (old && S.view) old.draft = S.view.prompt();
    saveConversations();
    const oldConfig = S.runtime ? Object.assign({}, S.runtime.config) : null;
    const oldFp = S.runtime ? S.runtime.fingerprint() : '';
    const wasVerified = !!(S.runtime && S.runtime.isVerified());
    const wasConsent = !!(S.runtime && S.runtime.consent);
    replaceRuntime();
    S.activeId = id;
    releaseThumb(S.attachment);
    S.attachment = null;
    S.activity = [];
    S.ask = null;
    saveConversations();
    let connected = false;
    if (oldConfig && oldConfig.baseUrl) {
      try {
        const rt = getAssistant();
        rt.configure(oldConfig);
        if (wasVerified && rt.fingerprint() === oldFp) { rt.markVerified(); if (wasConsent) rt.allowSession(); connected = true; }
      } catch (_) {}
    }
    if (S.view) S.view.setPrompt(target.draft || '');
    setStatus(connected || S.free ? '已切换会话 · 下一次发送前确认上下文' : '已切换会话 · 请先连接语言模型');
    return { ok: true };
  }
  function newConversation() {
    const c = newRecord();
    S.conversations.unshift(c);
    switchConversation(c.id, true);
    return { ok: true, id: c.id };
  }
  function renameConversation(title) {
    const t = cutText(text(safe(text(title))).trim(), 60);
    if (!t) throw fail('ASSISTANT_TITLE_REQUIRED', '请填写会话名称');
    active().title = t;
    saveConversations();
    publish();
    return { ok: true };
  }
  function deleteConversation() {
    const t = token();
    const c = active();
    const index = S.conversations.indexOf(c);
    S.conversations.splice(index, 1);
    let created = null;
    if (!S.conversations.length) { created = newRecord(); S.conversations.push(created); }
    switchConversation(S.conversations[0].id, true);
    setStatus('会话已删除');
    const undo = root.K4Undo;
    const putBack = () => {
      if (!current({ scope: t.scope, epoch: S.epoch.session }) || t.scope !== scopeName()) return;
      if (S.conversations.some((x) => x.id === c.id)) return;
      if (created && !created.messages.length) {
        const at = S.conversations.indexOf(created);
        if (at >= 0) S.conversations.splice(at, 1);
      }
      S.conversations.splice(Math.min(index, S.conversations.length), 0, c);
      switchConversation(c.id, true);
      setStatus('会话已放回');
    };
    if (undo && typeof undo.offer === 'function') { try { undo.offer('已删除会话「' + c.title + '」', putBack); } catch (_) {} }
    return { ok: true, undo: putBack };
  }
  async function clearChat() {
    const ok = await confirm('清空当前聊天', '只清空当前会话的本机聊天记录，其他会话、预设和软件恢复节点保留。', '清空', { manual: true });
    if (!ok) return { ok: false, cancelled: true };
    active().messages = [];
    saveConversations();
    switchConversation(S.activeId, true);
    setStatus('当前聊天已清空');
    return { ok: true };
  }

  // ── Isolated analysis ─────────────────────────────────────────────────────────────
  // `granted` is given only by this module's own suggestions, whose grant the user confirmed.
  async function analyze(kind, t, image, options, granted) {
    const o = isObject(options) ? options : {};
    const rt = S.runtime;
    if (!rt || !rt.isVerified()) throw fail('ASSISTANT_NOT_VERIFIED', '请先在助手设置中选择语言模型并通过连接测试');
    if (kind === 'image') {
      if (!image) throw fail('ASSISTANT_ANALYSIS_INVALID', '缺少分析图片');
      const b64 = text(image.base64).replace(/[\r\n]/g, '');
      if (!['image/png', 'image/jpeg', 'image/webp'].includes(image.mime) || !b64 || b64.length > 32 * 1024 * 1024) throw fail('ASSISTANT_ANALYSIS_INVALID', '图片格式无效或超过分析大小限制');
      image = { mime: image.mime, base64: b64 };
    }
    if (!text(t).trim() || text(t).length > 20000) throw fail('ASSISTANT_ANALYSIS_INVALID', '图片分析要求为空或过长');
    if (o.confirm === false) throw fail('ASSISTANT_ANALYSIS_CONFIRM', '图片分析必须先确认发送范围和可能费用');
    const tk = token();
    const fp = rt.fingerprint();
    const changed = () => !current(tk) || S.runtime !== rt || rt.fingerprint() !== fp;
    const ok = granted === true || await confirm(kind === 'image' ? '确认发送图片分析' : '确认发送文本分析',
      (kind === 'image' ? '将这一张图片和本次分析要求' : '将本次填写资料和字段要求') + '发送给已验证的模型「' + rt.config.model + '」，可能按服务商标准产生费用。',
      kind === 'image' ? '发送图片' : '发送文本', { manual: true });
    if (!ok) return { ok: false, cancelled: true };
    if (changed()) throw fail('ASSISTANT_SESSION_CHANGED', '账号或助手连接已变化，请重新分析');
    const one = makeRuntime({ tools: [], system: o.system });
    one.configure(rt.config);
    one.markVerified();
    one.allowSession();
    S.analyses.add(one);
    const abort = () => one.stop();
    if (o.signal && typeof o.signal.addEventListener === 'function') o.signal.addEventListener('abort', abort, { once: true });
    try {
      const r = await one.ask(t, kind === 'image' ? { image } : {});
      if (changed()) throw fail('ASSISTANT_SESSION_CHANGED', '账号或助手连接已变化，旧分析结果未应用');
      return { ok: true, text: r.text };
    } catch (e) {
      if (e && e.code === 'ASSISTANT_SESSION_CHANGED') throw e;
      if (one.stopped) throw fail(changed() ? 'ASSISTANT_SESSION_CHANGED' : 'ASSISTANT_STOPPED', changed() ? '账号或助手连接已变化，旧分析结果未应用' : '图片分析已取消');
      throw e;
    } finally {
      S.analyses.delete(one);
      one.messages = [];
      one.config.apiKey = '';
      if (o.signal && typeof o.signal.removeEventListener === 'function') o.signal.removeEventListener('abort', abort);
    }
  }

  // ── Account changes, key restores, charges ────────────────────────────────────────
  function onStorageContext() {
    S.epoch.suggestion += 1;
    replaceRuntime();
    S.draft = null;
    S.modelRows = [];
    releaseThumb(S.attachment);
    S.attachment = null;
    S.activity = [];
    S.ask = null;
    S.sessionKey = '';
    S.formKey = '';
    if (S.typingTimer) { clearTimeout(S.typingTimer); S.typingTimer = null; }
    loadConversations();
    leavePlatform();
    if (S.workbench) closeWorkspace({ restore: false });
    const saved = savedConnection();
    if (S.view) S.view.setForm(saved ? Object.assign({ apiKey: '' }, saved) : { baseUrl: '', apiKey: '', protocol: 'openai', model: '' });
    setStatus(saved && saved.baseUrl ? '已读回这个账号存的助手地址，等 Key 恢复' : '账号已切换，请重新连接助手');
    const t = token();
    setTimeout(() => { if (current(t)) autoConnect('account'); }, 800);
  }
  async function onSecretsRestored() {
    const t = token();
    const src = S.draft || savedConnection();
    if (src && isLoopback(src.baseUrl)) return;
    const key = await readVaultKey();
    if (!current(t) || !key) return;
    replaceRuntime();
    if (S.view) S.view.setKey(key);
    else S.draft = Object.assign({ baseUrl: '', protocol: 'openai', model: '' }, savedConnection() || {}, S.draft || {}, { apiKey: key });
    const conf = formValues();
    if (conf.baseUrl && conf.model) {
      try {
        if (restoreRemembered({ baseUrl: conf.baseUrl, apiKey: key, protocol: conf.protocol, model: conf.model })) {
          setStatus('已连接：' + conf.model + '（上次测过，不用再测）');
          announce(conf.model);
          return;
        }
      } catch (_) {}
    }
    autoConnect('secrets-restored');
  }
  function onCharge(e) {
    const d = isObject(e && e.detail) ? e.detail : {};
    if (S.charge) {
      S.charge.points += Number(d.charged) || 0;
      if (d.balance !== undefined) S.charge.balance = d.balance;
      if (d.spentToday !== undefined) S.charge.spentToday = d.spentToday;
      if (d.capPoints !== undefined) S.charge.cap = d.capPoints;
    }
    if (S.platform) {
      const st = S.platform.status;
      if (d.balance !== undefined) st.balance = d.balance;
      if (d.spentToday !== undefined) st.spentToday = d.spentToday;
      if (d.capPoints !== undefined) st.capPoints = d.capPoints;
    }
  }
  function onPlatformError(e) {
    const d = isObject(e && e.detail) ? e.detail : {};
    S.platformError = { status: Number(d.status) || 0, code: text(d.code), message: text(d.message) };
  }

  // The form's typing is kept 800 ms after the last input, for the account it started in.
  function onFormInput() {
    S.epoch.send += 1;
    if (S.suggest && S.view && S.view.form) {
      const v = S.view.form();
      const r = RT();
      S.suggest.connectionChanged(JSON.stringify([v.baseUrl, r ? r.cleanKey(v.apiKey) : v.apiKey, v.protocol, v.model]));
    }
    if (!S.typingTimer) S.typingScope = scopeName();
    else clearTimeout(S.typingTimer);
    const scopeAt = S.typingScope;
    const connItem = itemName(CONNECTION);
    const vault = vaultScope();
    S.typingTimer = setTimeout(() => {
      S.typingTimer = null;
      if (scopeAt !== scopeName()) return;
      const v = S.view && S.view.form ? S.view.form() : null;
      if (!v || (!text(v.baseUrl).trim() && !text(v.model).trim())) return;
      const r = RT();
      S.draft = Object.assign({}, v, { apiKey: r ? r.cleanKey(v.apiKey) : v.apiKey });
      saveConnection(v, connItem);
      const key = S.draft.apiKey;
      if (key && !isLoopback(v.baseUrl)) storeVaultKey(key, vault).catch(() => {});
    }, 800);
  }

  // ── Preset suggestions ────────────────────────────────────────────────────────────
  function suggestionPresets() {
    const P = root.PRESETS;
    if (!P || typeof P.presets !== 'function') return [];
    const names = new Map((typeof P.assets === 'function' ? P.assets() : []).map((a) => [a.id, a.name]));
    const visible = typeof P.visible === 'function' ? P.visible : () => true;
    return P.presets().filter((p) => visible(p)).map((p) => ({ id: p.id, title: p.title, category: p.category, categoryName: names.get(p.category) || '', tags: p.tags, kind: p.kind, needsReview: p.needsReview }));
  }
  function suggestionsFeature() {
    if (S.suggest) return S.suggest;
    const A = root.K4AssistantProactive;
    if (!A || typeof A.suggestions !== 'function') return null;
    S.suggest = A.suggestions({
      viewState: (mode) => (typeof S.host.viewState === 'function' ? S.host.viewState(mode) : Promise.reject(fail('ASSISTANT_VIEW_UNAVAILABLE', 'Photoshop 暂不可用'))),
      capture: () => (typeof S.host.capture === 'function' ? S.host.capture() : Promise.reject(fail('ASSISTANT_VIEW_UNAVAILABLE', '当前版本未连接 Photoshop 画布读取'))),
      presets: suggestionPresets,
      semantic: () => root.K4SemanticSelection || null,
      runtime: () => (S.runtime ? { verified: S.runtime.isVerified(), model: text(S.runtime.config.model), fingerprint: S.runtime.fingerprint() } : null),
      analyze: (prompt, image, o) => analyze('image', prompt, image, { signal: o && o.signal }, true),
      confirm: (title, body, button) => confirm(title, body, button, { manual: true }),
      firstUse: firstUseGate,
      token: () => token(),
      current: (tk) => current(tk),
      prepareAndRun: async (o) => {
        const g = planController();
        if (!g) return { ok: false, code: 'GENERATION_PLAN_UNAVAILABLE', message: '这个版本的软件不能准备生成计划' };
        try {
          const plan = await g.prepare({ count: 1, presetId: o.presetId, presetTitle: o.presetTitle });
          return await g.execute(plan.planId);
        } catch (e) { report(e, { action: 'suggestion' }); return { ok: false, code: text(e && e.code), message: text(safe(text(e && e.message))) }; }
      },
      onState: () => publish(),
      report: (e) => report(e, { action: 'suggestions' }),
    });
    return S.suggest;
  }
  function stopSuggestions() { if (S.suggest) { try { S.suggest.stop(); } catch (_) {} } }

  // ── Job notices ───────────────────────────────────────────────────────────────────
  function noticeText(j) {
    const sum = isObject(j.summary) ? j.summary : {};
    const parts = [];
    if (Number(sum.images) >= 0 && sum.images !== undefined) parts.push(sum.images + ' 张' + (Number(sum.failed) > 0 ? '（另有 ' + sum.failed + ' 张失败）' : ''));
    if (sum.returned) parts.push('已传回 PS' + (Number(sum.layers) > 0 ? '（' + sum.layers + ' 个图层）' : ''));
    else if (j.state === 'done' && j.kind === 'generation') parts.push('还没传回 PS');
    if (sum.cost) parts.push('花费 ' + sum.cost);
    if (sum.error) parts.push('原因：' + cutText(sum.error, 160));
    parts.push('用时 ' + j.seconds + ' 秒');
    return (j.kind === 'midjourney' ? 'Midjourney ' : '') + '任务 ' + j.id + (j.label ? '「' + cutText(j.label, 30) + '」' : '') + (j.doc ? ' · ' + j.doc : '')
      + ' ' + (j.state === 'done' ? '完成' : j.state === 'failed' ? '失败' : '已取消') + '：' + parts.join('，');
  }
  let jobsBound = false;
  function bindJobs() {
    const j = jobsRegistry();
    if (jobsBound || !j) return;
    jobsBound = true;
    // Midjourney runs are the model's business only while it runs a turn.
    try { j.setWatch(() => !!(S.runtime && S.runtime.busy)); } catch (_) {}
    j.subscribe((snap) => {
      if (!snap || !snap.pending || !S.runtime) return;
      for (const job of j.drain()) {
        const t = noticeText(job);
        S.runtime.inject(t, 'notice');
        logActivity({ kind: 'job', text: cutText(t, 90) });
      }
    });
  }

  // ── Configure ─────────────────────────────────────────────────────────────────────
  let listening = false;
  function configure(options) {
    S.host = Object.assign({}, S.host, isObject(options) ? options : {});
    if (!listening && typeof root.addEventListener === 'function') {
      listening = true;
      root.addEventListener('lumivander:storage-context', onStorageContext);
      root.addEventListener('lumivander:secrets-restored', () => { onSecretsRestored().catch(() => {}); });
      root.addEventListener('lumivander:assistant-charge', onCharge);
      root.addEventListener('lumivander:assistant-platform-error', onPlatformError);
    }
    bindJobs();
    if (!S.configured) {
      S.configured = true;
      if (!S.sessionId) S.sessionId = uuid();
      loadConversations();
      const t = token();
      setTimeout(() => { if (current(t)) autoConnect('startup'); }, 1500);
      upgradeReport(null).catch(() => {});
    }
    publish();
    return { ok: true };
  }

  // ── Views ─────────────────────────────────────────────────────────────────────────
  // Drawn by assistant-views.js, which is handed what it reads and calls here.
  const viewParts = root.K4AssistantPanelParts && root.K4AssistantPanelParts.views;
  if (typeof viewParts !== 'function') throw new Error('assistant-views.js must load before assistant-panel.js');
  const V = viewParts({
    PLATFORM_KEY, TIERS, text, win, fail, S, scopeName, current, loadConversations, active,
    addMessage, connectionState, getState, setStatus, report, savedConnection, isLoopback,
    readVaultKey, testForm, discoverModels, deleteKey, confirm, captureCanvas,
    removeAttachment, attachmentPreview, sendQuickMessage, stopQuickMessage,
    switchConversation, newConversation, renameConversation, deleteConversation, clearChat,
    onFormInput, suggestionsFeature,
  });
  const { render, upgradeReport, markup, mount, open, openWorkspace, closeWorkspace, mountSection } = V;

  const K4AssistantPanel = {
    configure, connectionState, getState, quickState: getState, subscribe,
    sendQuickMessage, submit: sendQuickMessage, stopQuickMessage, cancel: stopQuickMessage, inject,
    newConversation, switchConversation, renameConversation, deleteConversation, clearChat,
    useLocalConnection, applyAgentPrefs, probeCapabilities, captureCanvas, attachmentPreview, removeAttachment,
    analyzeImage: (t, image, options) => analyze('image', t, image, options),
    analyzeText: (t, options) => analyze('text', t, null, options),
    traceLive: () => { const r = traceRecorder(); return r ? r.live() : { state: 'idle', sinkError: '' }; },
    traceRecent: (n) => { const r = traceRecorder(); return r ? r.recent(n) : []; },
    tracePath: () => { const w = win(); return w && w.agentTrace && typeof w.agentTrace.path === 'function' ? w.agentTrace.path() : Promise.resolve(null); },
    jobs: () => { const j = jobsRegistry(); return j && typeof j.snapshot === 'function' ? j.snapshot() : null; },
    confirm, autoConnect, markup, mount, open, openWorkspace, close: closeWorkspace, mountSection,
    TIERS,
    _sha256: sha256Hex,
    _availableTools: () => availableTools(),
    _summarise: summarise,
  };
  root.K4AssistantPanel = K4AssistantPanel;
  if (typeof module === 'object' && module.exports) module.exports = K4AssistantPanel;
})(typeof window !== 'undefined' ? window : globalThis);
