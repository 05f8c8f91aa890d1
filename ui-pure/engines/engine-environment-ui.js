/* K4EngineEnvironment — the environment row of the engines card's configuration page: core and
 * acceleration state, install / check and repair, cancel, one-click acceleration with its
 * "next time" choice, and the one live progress line. It reads state only from the status
 * outlet and never refreshes by itself; only a failed user action raises a card. */
(function (root) {
  'use strict';

  const AUTO_KEY = 'k4.engine.autoAccel';
  const PROGRESS_CLEAR_MS = 90000;
  const st = { pending: '', rev: 0, progress: null, timer: null };

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const errText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : str(e));
  const Dom = globalThis.K4Dom || require('../kit/dom.js');
  const { el } = Dom;
  // The row's buttons keep their own class and name their action for the page's tests and help.
  const button = (parent, label, onClick, o = {}) => Dom.button(parent, label, onClick, { ...o, className: 'eenv-btn', attrs: { 'data-env-action': o.action } });
  const cmd = () => (root.uiwin && root.uiwin.engine && typeof root.uiwin.engine.environment === 'function' ? root.uiwin.engine.environment : null);
  const outlet = () => root.K4EngineStatus || null;
  const envOf = () => { const o = outlet(); try { return o ? o.snapshot().env : null; } catch (_) { return null; } };
  function report(code, options) { try { if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report(code, options); } catch (_) {} }
  function toast(text, level) { try { if (root.UI && typeof root.UI.toast === 'function') root.UI.toast(text, level || 'info', 2400); } catch (_) {} }

  function readAuto() { try { return root.localStorage.getItem(AUTO_KEY) === '1'; } catch (_) { return false; } }
  function writeAuto(on) { try { root.localStorage.setItem(AUTO_KEY, on ? '1' : '0'); } catch (_) { /* a failed write is skipped */ } }

  function markup() {
    const n = el('div', 'eenv-row');
    n.setAttribute('data-engine-env', '');
    n.setAttribute('aria-live', 'polite');
    return n;
  }

  function draw(node) {
    node.textContent = '';
    const env = envOf() || { core: 'missing', accel: 'n/a', text: '还没有环境状态' };
    const has = !!cmd();
    const ready = env.core === 'ready';
    const canAccel = env.accelAvailable !== false;
    const installed = env.accelState === 'installed';
    const idle = !st.pending;
    const line1 = el('div', 'eenv-line', node);
    const coreWord = ready ? '已就绪' : '未准备';
    el('span', 'eenv-k', line1, '核心');
    el('span', 'eenv-v' + (ready ? ' good' : ''), line1, coreWord);
    el('span', 'eenv-k', line1, '加速档');
    el('span', 'eenv-v' + (env.accel === 'ready' ? ' good' : ''), line1, env.accel === 'ready' ? '已就绪' : env.accel === 'missing' ? '未装' : '—');
    const act = el('span', 'eenv-act', line1);
    if (!has) el('span', 'eenv-note', act, '当前版本未提供环境管理');
    else if (!idle) button(act, '取消', cancel, { disabled: st.pending === 'cancel', action: 'cancel' });
    else button(act, ready ? '检查并修复' : '安装', prepare, { action: 'prepare', primary: !ready });

    const line2 = el('div', 'eenv-line', null);
    if (has && idle && ready && canAccel) {
      if (installed) button(line2, '关闭加速', removeAccel, { action: 'removeaccel' });
      else button(line2, '开启加速', accel, { primary: true, action: 'accel', title: '装 CUDA 版 PyTorch（约 3GB），装完细边 / 文字选区 / 过渡帧 / 人体解析就能用' });
    } else if (has && idle && !ready && canAccel) {
      el('span', 'eenv-note', line2, '点「安装」会一起把加速办完');
    }
    if (has && ready && canAccel) {
      const lab = el('label', 'eenv-auto', line2);
      const box = el('input', '', lab);
      box.type = 'checkbox';
      box.checked = readAuto();
      box.setAttribute('data-env-auto', '');
      el('span', '', lab, '下次自动开');
      box.addEventListener('change', () => {
        writeAuto(box.checked);
        toast(box.checked ? '下次打开软件会自动开启加速' : '下次不再自动开启加速', 'ok');
      });
    }
    if (line2.childNodes.length) node.appendChild(line2);
    if (st.progress) el('div', 'eenv-progress', node, st.progress.text).setAttribute('data-env-progress', '');
    // The outlet's line for a core not yet set up is the same word the row above already
    // shows; only a line that adds something (a repair reason, work under way) stands below it.
    const note = ready ? str(env.accelText) : str(env.text);
    if (note && note !== coreWord) el('div', 'eenv-note', node, note);
  }
  // Drawn from the status outlet, once it is there, and redrawn whenever it changes.
  let view = null;
  const rows = () => view || (outlet() && typeof outlet().view === 'function' ? (view = outlet().view('[data-engine-env]', draw, '[环境] 画不出来：', { models: false })) : null);
  function drawAll() { const v = rows(); if (v) v.drawAll(); }
  function mount() { const v = rows(); if (v) v.mount(); }
  function refresh() { const v = rows(); return v ? v.refresh() : Promise.resolve(null); }

  function progress(text) {
    const t = str(text);
    if (st.timer) { clearTimeout(st.timer); st.timer = null; }
    if (!t) { st.progress = null; drawAll(); return; }
    st.progress = { text: t, at: Date.now() };
    // A path that forgets to clear its line never leaves a "正在…" standing.
    st.timer = setTimeout(() => {
      st.timer = null;
      if (st.progress && Date.now() - st.progress.at >= PROGRESS_CLEAR_MS - 1000) { st.progress = null; drawAll(); }
    }, PROGRESS_CLEAR_MS);
    drawAll();
  }

  async function cancel() {
    const c = cmd();
    if (!c || st.pending === 'cancel') return;
    const rev = ++st.rev;
    st.pending = 'cancel';
    drawAll();
    try { await c('cancel'); } catch (_) { /* the running operation ends on its own */ }
    if (rev !== st.rev) return;
    st.pending = '';
    await refresh();
  }
  async function removeAccel() {
    const c = cmd();
    if (!c || st.pending) return;
    const rev = ++st.rev;
    st.pending = 'removeaccel';
    progress('正在拆掉加速包…');
    let r;
    try { r = await c('removeaccel'); } catch (e) { r = { ok: false, error: errText(e) }; }
    if (rev !== st.rev) return;
    st.pending = '';
    progress('');
    if (r && r.ok === false && !r.cancelled) report('ENGINE_ENVIRONMENT_FAILED', { message: str(r.error) || '关闭加速没完成', context: r.logFile ? { '日志': r.logFile } : undefined });
    await refresh();
  }
  async function accel() {
    if (!cmd() || st.pending) return;
    const rev = ++st.rev;
    st.pending = 'accel';
    progress('正在准备…');
    let r;
    try {
      r = typeof root.K4EngineAccel === 'function' ? await root.K4EngineAccel((t) => { if (rev === st.rev) progress(t); }) : { ok: false, error: '这个版本还没有一键开启加速的入口' };
    } catch (e) { r = { ok: false, error: errText(e) }; }
    if (rev !== st.rev) return;
    st.pending = '';
    progress('');
    if (!r || (r.ok !== true && !r.cancelled)) report('ENGINE_ACCEL_FAILED', { message: str(r && r.error) || '开启加速没完成', context: r && r.step ? { '卡在哪一步': r.step } : undefined });
    await refresh();
  }
  async function prepare() {
    const c = cmd();
    if (!c || st.pending) return;
    const rev = ++st.rev;
    st.pending = 'prepare';
    drawAll();
    try {
      const r = await c('prepare');
      if (rev === st.rev && r && r.ok === false && !r.cancelled) report('ENGINE_ENVIRONMENT_FAILED', { message: str(r.error) || '环境管理未完成', context: r.logFile ? { '日志': r.logFile } : undefined });
    } catch (e) {
      if (rev === st.rev) report('ENGINE_ENVIRONMENT_FAILED', { message: errText(e) || '环境管理未完成' });
    }
    if (rev !== st.rev) return;
    st.pending = '';
    await refresh();
  }

  const K4EngineEnvironment = Object.freeze({ AUTO_KEY, markup, mount, refresh, progress, state: () => ({ pending: st.pending, progress: st.progress ? st.progress.text : '' }) });
  root.K4EngineEnvironment = K4EngineEnvironment;
})(window);
