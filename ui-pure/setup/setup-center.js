/* K4Setup — the main window's side of the first-run setup. It decides when the setup must be
 * shown, keeps the setup record, builds the whole view model the setup window draws, performs
 * every action the window sends back and closes the window when the user is done. The same
 * logic runs embedded in the settings' Photoshop and local-assistant sections, drawn there by
 * the four-step panel. While a first-run session is open the main page is inert. */
(function (root) {
  'use strict';

  const tutorial = !!root.__K4_TUTORIAL__;
  const RECORD_KEY = tutorial ? 'lumivander.k4.tutorial.setup.local.v1' : 'lumivander.k4.setup.local.v1';
  const REFRESH_MS = 3000;
  const TICK_MS = 500;
  const BRIDGE_FRESH_MS = 12000;
  const THEME_KEYS = ['blur', 'opacity', 'themeCardBg', 'themeText', 'themeAccent', 'themeNoTint'];
  const NO_LOCAL = Object.freeze({ models: [], message: '尚未检测本地聊天运行时。' });

  const doc = () => root.document || null;
  const now = () => new Date().toISOString();
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

  let host = {};
  let record = readRecord();
  let candidates = [];
  let ready = false;
  let session = null;
  let serial = 0;
  let windowQueue = Promise.resolve();
  let subscribed = false;

  // A failure that carries a reply's fields (code, error, detail) to the report rule.
  function failure(message, fields) {
    const e = new Error(text(message) || 'SETUP_OPERATION_FAILED');
    if (isObject(fields)) for (const k of Object.keys(fields)) if (!(k in e) || k === 'code') e[k] = fields[k];
    return e;
  }

  function readRecord() {
    try {
      const raw = root.localStorage ? root.localStorage.getItem(RECORD_KEY) : null;
      const v = raw ? JSON.parse(raw) : {};
      return isObject(v) ? v : {};
    } catch (_) { return {}; }
  }
  // A change that could not be kept must not look kept.
  function writeRecord() {
    try { root.localStorage.setItem(RECORD_KEY, JSON.stringify(record)); } catch (e) {
      record = readRecord();
      throw failure('设置记录没有保存：' + (e && e.message ? e.message : e), { code: 'SETUP_OPERATION_FAILED' });
    }
  }

  function firstRun() { return root.K4FirstRun || null; }
  function agreed() { const F = firstRun(); try { return !!(F && F.isComplete()); } catch (_) { return false; } }
  function consent() { const F = firstRun(); try { return F ? F.describe() : null; } catch (_) { return null; } }
  function onboardingCore() { const C = root.K4OnboardingCore; return C && typeof C.required === 'function' ? C : null; }
  function onboarding() { return root.K4Onboarding || null; }
  function guideLoaded() { return !!(onboardingCore() && onboarding()); }

  function pending() {
    // The tutorial copy is seeded as a finished first run and never runs the guide, whatever
    // the guide's version.
    if (tutorial) return !record.finishedAt;
    const C = onboardingCore();
    if (C) { try { return C.required(record) === true; } catch (_) { return !record.finishedAt; } }
    return !record.finishedAt;
  }

  function theme() {
    const S = root.LUMIVANDER_STORAGE;
    const read = (key) => { try { const v = JSON.parse(root.localStorage.getItem(key) || 'null'); return isObject(v) ? v : {}; } catch (_) { return {}; } };
    const machine = S ? read(S.localKey('machine-settings.v1')) : {};
    const account = S ? read(S.key('k4.settings.v1')) : {};
    const out = {};
    for (const k of THEME_KEYS) {
      if (machine[k] !== undefined) out[k] = machine[k];
      else if (account[k] !== undefined) out[k] = account[k];
    }
    return out;
  }

  function assistantReady() {
    const P = root.K4AssistantPanel;
    if (!P || typeof P.connectionState !== 'function') return false;
    try { const s = P.connectionState(); return !!(s && (s.tested === true || s.ready === true)); } catch (_) { return false; }
  }

  function canFinish(run) {
    if (!agreed()) return false;
    if (run && run.guide) {
      const O = onboarding();
      try { return !!(O && O.readiness && O.readiness(run, record).ok); } catch (_) { return false; }
    }
    return true;
  }

  function model(run) {
    let providerReady = false;
    try { providerReady = !!(host.providerConfigured && host.providerConfigured()); } catch (_) {}
    let guide = null;
    if (run.guide) { const O = onboarding(); try { guide = O && typeof O.model === 'function' ? O.model(run, record) : null; } catch (_) {} }
    return {
      session: run.id,
      required: run.required,
      busy: !!(run.busy || run.guideBusy),
      terms: !!run.terms,
      notice: run.notice || '',
      canFinish: canFinish(run),
      consent: consent(),
      agreed: agreed(),
      providerReady,
      assistantReady: assistantReady(),
      candidates: candidates.slice(),
      state: JSON.parse(JSON.stringify(record)),
      bridgeReady: ready,
      theme: theme(),
      localAssistant: run.local || { models: [], message: NO_LOCAL.message },
      guide,
    };
  }

  // ---- the page element's lock

  function lockPage(required) {
    const d = doc();
    if (!d) return;
    d.documentElement.classList.add('setup-window-open');
    if (required) {
      d.documentElement.classList.add('setup-required');
      if (d.body) d.body.inert = true;
    }
  }
  function unlockRequired() {
    const d = doc();
    if (!d) return;
    d.documentElement.classList.remove('setup-required');
    if (d.body) d.body.inert = false;
  }
  function unlockPage() {
    const d = doc();
    if (!d) return;
    d.documentElement.classList.remove('setup-window-open');
    unlockRequired();
  }
  function dispatch(name, detail) {
    try { root.dispatchEvent(new root.CustomEvent(name, { detail: detail || {} })); } catch (_) {}
  }

  // ---- window requests, one after another

  function windowRequest(operation, payload) {
    const run = () => {
      const U = root.uiwin;
      if (!U || !U.setup || typeof U.setup.request !== 'function') throw failure('独立设置窗口不可用，请重新启动软件。');
      return Promise.resolve(U.setup.request(operation, payload)).then((r) => {
        if (!r || r.ok !== true) throw failure((r && r.error) || '独立设置窗口未响应', isObject(r) ? r : undefined);
        return r;
      });
    };
    const p = windowQueue.then(run, run);
    windowQueue = p.catch(() => {});
    return p;
  }

  function publish(run) {
    if (!run || session !== run) return;
    const m = model(run);
    if (run.embedded) {
      if (run.renderer) { try { run.renderer.paint(m); } catch (e) { console.warn('[设置] 面板绘制失败', e); } }
      return;
    }
    windowRequest('update', m).catch((e) => console.warn('[设置] 设置窗口没收到更新', e && e.message));
  }

  // ---- Photoshop and the plug-in

  async function photoshop(name, ...args) {
    const P = root.uiwin && root.uiwin.photoshop;
    if (!P || typeof P[name] !== 'function') throw failure('PHOTOSHOP_CALLER_DENIED');
    const r = await P[name](...args);
    if (r && r.cancelled) return r;
    if (!r || r.ok !== true) throw failure((r && r.error) || 'SETUP_OPERATION_FAILED', isObject(r) ? r : undefined);
    return r;
  }

  function chosen() {
    const path = text(record.photoshopPath);
    return path ? candidates.find((c) => c && c.path === path) || null : null;
  }

  async function detect() {
    const r = await photoshop('discover', text(record.photoshopPath));
    candidates = Array.isArray(r.candidates) ? r.candidates : [];
    if (!record.photoshopPath && candidates.length === 1 && candidates[0] && candidates[0].path) {
      record.photoshopPath = candidates[0].path;
      writeRecord();
    }
  }

  async function refresh(run) {
    if (!run || run.refreshing) return;
    run.refreshing = true;
    run.lastRefresh = Date.now();
    try {
      const L = root.uiwin && root.uiwin.link;
      if (!L || typeof L.status !== 'function') throw failure('no link');
      const st = await L.status();
      const b = st && st.bridge;
      const at = b && b.lastPollAt ? Date.parse(b.lastPollAt) : NaN;
      const age = Date.now() - at;
      const answering = !!(b && b.connected === true && Number.isFinite(age) && age >= -1000 && age < BRIDGE_FRESH_MS);
      if (answering !== ready) { ready = answering; publish(run); }
    } catch (_) {
      if (ready) { ready = false; publish(run); }
    } finally {
      run.refreshing = false;
    }
  }

  // ---- runs

  function newRun(opts) {
    serial += 1;
    return {
      id: 'setup-' + Date.now() + '-' + serial,
      required: !!opts.required,
      embedded: !!opts.embedded,
      busy: true, guideBusy: false, terms: false, notice: '', timer: null, nativeOpened: false,
      controller: typeof root.AbortController === 'function' ? new root.AbortController() : { abort() {}, signal: {} },
      guide: !!opts.guide, yielded: false, quitting: false, local: null, refreshing: false, lastRefresh: 0,
      renderer: null, guideChain: Promise.resolve(),
    };
  }

  function startTimer(run, every) {
    run.timer = setInterval(() => {
      if (session !== run) return;
      if (every || Date.now() - run.lastRefresh >= REFRESH_MS) refresh(run).catch(() => {});
    }, every ? REFRESH_MS : TICK_MS);
  }

  // The local end of a run: whatever it started stops, the page is usable again.
  function detach(run) {
    if (!run) return;
    try { run.controller.abort(); } catch (_) {}
    if (run.timer) clearInterval(run.timer);
    run.timer = null;
    if (run.renderer) { try { run.renderer.dispose(); } catch (_) {} run.renderer = null; }
    if (session === run) session = null;
    unlockPage();
    dispatch('lumivander:setup-window-closed', { session: run.id });
  }

  function subscribe() {
    if (subscribed) return;
    const S = root.uiwin && root.uiwin.setup;
    if (!S) return;
    subscribed = true;
    if (typeof S.onAction === 'function') S.onAction((data) => { const run = session; action(data).catch((e) => report(run, e)); });
    if (typeof S.onClosed === 'function') S.onClosed((p) => onClosed(p));
  }

  function onClosed(p) {
    const run = session;
    if (!run || !p || p.session !== run.id) return;
    // A first-run setup cannot be escaped by destroying its window.
    const reopen = run.required && pending() && !run.quitting;
    detach(run);
    if (reopen) open().catch((e) => report(session, e));
  }

  function finishRecord(run) {
    if (!record.finishedAt) record.finishedAt = now();
    if (run.guide) {
      const O = onboarding();
      if (O && O.version !== undefined) record.guideVersion = O.version;
      record.guideFinishedAt = now();
      delete record.guideStep;
      delete record.guideFresh;
    }
    if (ready) record.bridgeVerifiedAt = now();
    else delete record.bridgeVerifiedAt;
    writeRecord();
    unlockRequired();
  }

  async function open(opts) {
    const o = opts || {};
    if (record.finishedAt && !pending() && !o.guide && typeof host.openEmbedded === 'function') { host.openEmbedded(); return; }
    subscribe();
    if (session) {
      if (session.embedded) publish(session);
      else await windowRequest('open', model(session));
      return;
    }
    const run = newRun({ required: pending(), guide: guideLoaded() });
    session = run;
    lockPage(run.required);
    try {
      if (run.guide) onboarding().begin(run, record);
      await windowRequest('open', model(run));
      run.nativeOpened = true;
      if (session !== run) return;
      if (run.guide) { run.busy = false; publish(run); }
      await detect(run);
      if (session !== run) return;
      await refresh(run);
      if (session !== run) return;
      run.busy = false;
      publish(run);
      startTimer(run, false);
    } catch (e) {
      report(run, e);
    }
  }

  // What a guide run still lacks, in the guide's words. Asking for the terms is only right while
  // they are not accepted: with everything else ready, what is left is the last step's button.
  function guideMissing(run) {
    const O = onboarding();
    let missing = '';
    try { missing = O && O.readiness ? text(O.readiness(run, record).missing) : ''; } catch (_) {}
    return missing || (agreed() ? '点「开始使用」进软件。' : '先同意使用条款。');
  }

  async function close() {
    const run = session;
    if (!run) { await windowQueue; return true; }
    if (run.required && pending()) {
      if (run.guide) {
        run.notice = '引导还没走完：' + guideMissing(run) + '（不想继续可以点右上角「退出软件」，下次打开从这一步接着来）';
      } else {
        run.notice = (agreed() ? '点「进入软件（稍后配置）」进软件' : '请先同意使用条款') + '；Photoshop 联动和服务配置可以稍后完成。';
      }
      publish(run);
      return false;
    }
    detach(run);
    await windowRequest(run.embedded ? 'detach' : 'close', { session: run.id, completed: !!record.finishedAt });
    return true;
  }

  // ---- actions

  async function action(data) {
    const run = session;
    if (!run || !isObject(data) || data.session !== run.id) return;
    const name = text(data.action);
    const value = data.value;
    if (name === 'quit') {
      if (!run.required) return;
      run.quitting = true;
      const O = onboarding();
      if (O && typeof O.quitting === 'function') { try { O.quitting(run); } catch (_) {} }
      try { await windowRequest('quit', { session: run.id }); } catch (e) { run.quitting = false; throw e; }
      return;
    }
    if (name === 'close') { await close(); return; }
    if (name === 'onboard' && run.guide) {
      run.guideChain = run.guideChain.then(async () => {
        if (session !== run) return;
        run.guideBusy = true;
        publish(run);
        try {
          await onboarding().handle(run, value, guideContext(run));
        } catch (e) { report(run, e); }
        run.guideBusy = false;
        publish(run);
      });
      return;
    }
    if (run.busy) {
      // The panel holds its controls from a send until the next view model: one is drawn even
      // when the action is not taken, or the panel would look usable while taking nothing.
      if (run.guide) run.notice = '上一件事还在做（比如正在检测 Photoshop），等它做完再点一次。';
      publish(run);
      return;
    }
    run.busy = true;
    run.notice = '';
    publish(run);
    try {
      await perform(run, name, value);
    } catch (e) {
      report(run, e);
    } finally {
      if (session === run) { run.busy = false; publish(run); }
    }
  }

  function guideContext(run) {
    return {
      state: () => record,
      write: () => writeRecord(),
      publish: () => publish(run),
      refresh: () => refresh(run),
      detect: () => detect(run),
      yieldWindow: (on) => yieldWindow(run, on),
      active: () => session === run,
    };
  }

  async function yieldWindow(run, on) {
    if (!run || run.embedded) return;
    run.yielded = !!on;
    try { await windowRequest(on ? 'yield' : 'resume', { session: run.id }); } catch (_) {}
  }

  async function perform(run, name, value) {
    if (name === 'consent') { run.terms = true; return; }
    if (name === 'terms-back') { run.terms = false; return; }
    if (name === 'terms-accept') {
      if (!run.terms) return;
      const F = firstRun();
      if (!F || F.accept(value) !== true) throw failure('条款同意记录未保存，请重试。');
      run.terms = false;
      return;
    }
    // Nothing is computed or changed before the terms are accepted.
    if (!agreed()) return;
    if (name.startsWith('local-')) { await localStep(run, name.slice(6), value); return; }
    switch (name) {
      case 'detect': await detect(run); return;
      case 'choose': {
        const r = await photoshop('choose');
        if (r.cancelled) return;
        candidates = Array.isArray(r.candidates) ? r.candidates : [];
        record.photoshopPath = text(r.selectedPath) || (candidates[0] && text(candidates[0].path)) || '';
        delete record.backupId;
        ready = false;
        writeRecord();
        return;
      }
      case 'ps': {
        const path = text(value);
        if (path && !candidates.some((c) => c && c.path === path)) return;
        record.photoshopPath = path;
        delete record.backupId;
        ready = false;
        writeRecord();
        return;
      }
      case 'autolaunch': record.autoLaunch = value === true; writeRecord(); return;
      case 'skip': record.skipAssistant = value === true; writeRecord(); return;
      case 'launch': case 'install': case 'rollback': await plugin(run, name); return;
      case 'provider': case 'assistant': case 'guide': {
        if (run.required) {
          await refresh(run);
          if (!canFinish(run)) { run.notice = '请先完成入门教程并同意使用条款，再进入后续配置。'; return; }
          finishRecord(run);
        }
        await close();
        const fn = { provider: host.openProvider, assistant: host.openAssistant, guide: host.openGuide }[name];
        if (typeof fn === 'function') fn();
        return;
      }
      case 'finish': {
        await refresh(run);
        if (!canFinish(run)) {
          if (run.guide) {
            run.notice = '还不能开始用：' + guideMissing(run);
          } else {
            run.notice = '请先完成入门教程并同意使用条款。Photoshop 联动和图像服务可以稍后设置。';
          }
          return;
        }
        if (run.guide) { const O = onboarding(); if (O && typeof O.finished === 'function') O.finished(run, record); }
        finishRecord(run);
        await close();
        if (typeof host.onComplete === 'function') host.onComplete();
        return;
      }
      default:
    }
  }

  async function plugin(run, name) {
    const c = chosen();
    if (!c) return;
    const path = c.path;
    if (name === 'launch') {
      const info = await photoshop('inspect', c);
      if (!info.cancelled && info.running !== true) await photoshop('launch', c);
      return;
    }
    const r = name === 'install' ? await photoshop('install', c) : await photoshop('rollback', c, text(record.backupId));
    if (r.cancelled) return;
    // A reply for a Photoshop that is no longer the chosen one changes nothing.
    if (record.photoshopPath === path) {
      if (name === 'install' && text(r.backupId)) record.backupId = text(r.backupId);
      else delete record.backupId;
      writeRecord();
    }
    if (name === 'install') {
      run.notice = '桥接文件已就绪。打开 Photoshop 的增效工具中的桥接面板，等待真实连接响应。';
      dispatch('lumivander:bridge-installed', { path });
      const E = root.ERR;
      if (E && typeof E.resolve === 'function') { try { E.resolve('uxp-install-blocked'); } catch (_) {} }
    } else {
      run.notice = '上次桥接文件已恢复。';
    }
    await refresh(run);
  }

  // ---- the local chat assistant

  async function localStep(run, step, value) {
    if (step === 'model') { record.localModel = text(value); writeRecord(); return; }
    run.notice = step === 'pull' ? '正在下载所选模型；关闭设置将停止本次等待，Ollama 已下载的部分可能仍保留。'
      : step === 'test' ? '正在进行本机聊天测试。' : '正在检查本地聊天运行时。';
    publish(run);
    const U = root.uiwin;
    if (!U || !U.setup || typeof U.setup.request !== 'function') throw failure('独立设置窗口不可用，请重新启动软件。');
    // Beside the window queue: a model download may take half an hour.
    const reply = await U.setup.request('local-assistant', {
      session: run.id, action: step, model: step === 'pull' ? text(value) : text(record.localModel),
    });
    if (session !== run) return;
    if (reply && reply.cancelled) { run.notice = '已取消本次本地助手操作。'; return; }
    if (!reply || reply.ok !== true) {
      const error = (reply && reply.error) || '本地助手准备失败，请重新检测后重试。';
      run.notice = error;
      run.local = Object.assign({}, run.local || NO_LOCAL, { error });
      return;
    }
    if (step === 'test') {
      const P = root.K4AssistantPanel;
      if (!reply.tested || !P || typeof P.useLocalConnection !== 'function') throw failure('本地助手连接接口不可用，请重新启动软件。');
      const r = await P.useLocalConnection(reply.config, { signal: run.controller.signal, active: () => session === run });
      if (session !== run) return;
      if (!r || r.ok !== true) { run.notice = (r && r.error) || '本机聊天模型尚未通过助手连接测试。'; return; }
      record.skipAssistant = false;
      writeRecord();
      if (run.required) { run.notice = '本机助手已经通过测试。可以继续完成设置。'; return; }
      await close();
      if (typeof host.openAssistant === 'function') host.openAssistant();
      return;
    }
    if (Array.isArray(reply.models)) {
      run.local = reply;
      if (record.localModel && !reply.models.some((m) => m && m.name === record.localModel)) { delete record.localModel; writeRecord(); }
      run.notice = reply.running ? 'Ollama 已连接，已读取 ' + reply.models.length + ' 个本机模型。请选择模型并测试后启用。'
        : text(reply.message) || '本地助手暂不可用。';
      return;
    }
    run.notice = '已打开官方页面。完成安装或选择模型后，返回这里继续准备。';
  }

  // ---- failures

  function codeOf(e) {
    if (e && typeof e.code === 'string' && e.code) return e.code;
    const t = text(e && (e.error || e.message || e));
    const at = t.indexOf(':');
    return (at >= 0 ? t.slice(0, at) : t).trim();
  }

  function report(run, e) {
    if (!run || session !== run) return;
    const message = text(e && (e.message || e.error || e)) || 'SETUP_OPERATION_FAILED';
    if (run.required || run.embedded) {
      // A locked page whose window never came up must be released to show the error at all.
      if (run.required && !run.embedded && !run.nativeOpened) detach(run);
      else { run.busy = false; run.notice = text(e && e.detail) || message; publish(run); }
    } else {
      detach(run);
      windowRequest('close', { session: run.id, completed: !!record.finishedAt }).catch(() => {});
    }
    const c = codeOf(e);
    const code = /^(UXP_|PHOTOSHOP_)/.test(c) ? c : 'SETUP_OPERATION_FAILED';
    const E = root.ERR;
    if (E && typeof E.report === 'function') {
      const o = { message };
      if (code === 'UXP_PS_RUNNING') o.resolveKey = 'uxp-install-blocked';
      try { E.report(code, o); } catch (_) {}
    }
  }

  // ---- embedded in the settings

  function mount(container, options) {
    const o = options || {};
    if (!container) return () => {};
    if (!record.finishedAt) {
      container.textContent = '请先完成首次使用设置。';
      open().catch((e) => report(session, e));
      return () => {};
    }
    const step = o.section === 'assistant' ? 3 : o.section === 'terms' ? 0 : 1;
    const closing = session ? close().catch(() => false) : Promise.resolve(true);
    const run = newRun({ embedded: true });
    const R = root.K4SetupRenderer;
    const start = async () => {
      await closing;
      if (session && session !== run) return;
      session = run;
      run.renderer = R && typeof R.create === 'function'
        ? R.create(container, { embedded: true, step, send: (data) => action(data).catch((e) => report(run, e)) }) : null;
      try {
        await windowRequest('attach', model(run));
        publish(run);
        await detect(run);
        await refresh(run);
        if (session !== run) return;
        run.busy = false;
        publish(run);
        run.timer = setInterval(() => {
          if (session !== run) return;
          if (!container.isConnected) { close().catch(() => {}); return; }
          refresh(run).catch(() => {});
        }, REFRESH_MS);
      } catch (e) { report(run, e); }
    };
    start();
    return () => { if (session === run) close().catch(() => {}); };
  }

  function restartGuide() {
    for (const k of ['guideVersion', 'guideFinishedAt', 'guideStep', 'guideAnswers', 'guideSmartAt']) delete record[k];
    record.guideFresh = true;
    writeRecord();
    const F = firstRun();
    if (F && typeof F.reset === 'function') F.reset();
    const run = session;
    const ended = !run ? Promise.resolve()
      : run.embedded ? close()
        : windowRequest('close', { session: run.id, completed: true }).then(() => detach(run), () => detach(run));
    return Promise.resolve(ended).then(() => open());
  }

  async function boot() {
    if (pending() && host.autoOpen !== false) await open();
    if (record.autoLaunch !== false && record.photoshopPath && agreed()) {
      try {
        await detect(session);
        const c = chosen();
        if (!c) return;
        const info = await photoshop('inspect', c);
        if (!info.cancelled && info.running !== true) await photoshop('launch', c);
      } catch (e) {
        if (session) report(session, e);
        else {
          const c = codeOf(e);
          const E = root.ERR;
          if (E && typeof E.report === 'function') E.report(/^(UXP_|PHOTOSHOP_)/.test(c) ? c : 'SETUP_OPERATION_FAILED', { message: text(e && e.message) });
        }
      }
    }
  }

  if (root.addEventListener) {
    root.addEventListener('lumivander:storage-context', () => {
      const run = session;
      if (!run) return;
      if (run.guide && !run.embedded) {
        const O = onboarding();
        if (O && typeof O.contextChanged === 'function') { try { O.contextChanged(run); } catch (_) {} }
        publish(run);
        return;
      }
      close().catch(() => {});
    });
  }

  // The window's model reads modules of the main page's rest (the assistant's connection, the
  // tutorial's chapters): a window opened before the rest ran gets them once it has.
  const late = root.K4LateScripts;
  if (late && typeof late.afterRest === 'function') late.afterRest(() => publish(session));

  const K4Setup = Object.freeze({
    configure(services) { host = Object.assign({}, services || {}); },
    boot,
    open,
    close,
    mount,
    restartGuide,
    isOpen: () => !!(session && !session.embedded),
    isRequired: () => pending(),
    isBlocking: () => pending() && (host.autoOpen !== false || !!(session && session.required)),
    state: () => Object.assign(JSON.parse(JSON.stringify(record)), { bridgeReady: ready }),
    republish: () => publish(session),
  });
  root.K4Setup = K4Setup;
})(typeof window !== 'undefined' ? window : globalThis);
