/* K4EngineModels — the model list of the engines card's configuration page: one row per model
 * as the status outlet reads it, import and download, rescan and cancel. `request` is the one
 * transport for model actions (the tier installation uses it too). A cancelled action reports
 * nothing; an interrupted operation is reported once per token. */
(function (root) {
  'use strict';

  const st = { pending: null, rev: 0, interrupted: '' };
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const errText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : str(e));
  const Dom = globalThis.K4Dom || require('../kit/dom.js');
  const { el } = Dom;
  // The row's buttons keep their own class and name their action for the page's tests and help.
  const button = (parent, label, onClick, o = {}) => Dom.button(parent, label, onClick, { ...o, className: 'emod-btn', attrs: { 'data-model-action': o.action } });
  const cmd = () => (root.uiwin && root.uiwin.engine && typeof root.uiwin.engine.models === 'function' ? root.uiwin.engine.models : null);
  const outlet = () => root.K4EngineStatus || null;
  const snap = () => { const o = outlet(); try { return o ? o.snapshot() : null; } catch (_) { return null; } };
  function report(code, options) { try { if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report(code, options); } catch (_) {} }
  function lineOf(m) {
    const o = outlet();
    if (o && typeof o.modelLine === 'function') return o.modelLine(m);
    return { text: str(m.state), tone: 'idle' };
  }

  function markup() {
    const n = el('div', 'emod-list');
    n.setAttribute('data-engine-models', '');
    return n;
  }

  function draw(node) {
    node.textContent = '';
    const s = snap() || { models: [], catalogOk: null };
    const has = !!cmd();
    const busy = !!st.pending;
    el('div', 'emod-title', node, '模型文件');
    if (!has) el('div', 'emod-note', node, '当前版本未提供模型管理');
    else if (s.catalogOk === false) el('div', 'emod-note', node, '拿不到模型清单 —— 这不代表没有模型，点「重新扫描」再试一次。');
    else if (!s.models.length) el('div', 'emod-note', node, '还没读到模型清单。点「重新扫描」，或等引擎起来再看。');
    for (const m of s.models) {
      const row = el('div', 'emod-row' + (m.state === 'ok' ? ' on' : m.state === 'broken' ? ' bad' : ''), node);
      row.setAttribute('data-model-key', m.key);
      const head = el('div', 'emod-head', row);
      el('span', 'emod-name', head, m.name || m.key);
      if (Number(m.tier) > 0) el('span', 'emod-badge', head, '档 ' + m.tier);
      const line = lineOf(m);
      el('span', 'emod-state tone-' + line.tone, head, line.text);
      if (m.state === 'broken' && m.reason) el('div', 'emod-reason', row, m.reason);
      if (m.note) el('div', 'emod-verify', row, m.note);
      if (m.path) el('div', 'emod-path', row, m.path);
      const acts = el('div', 'emod-acts', row);
      button(acts, '导入', () => act('import', m.key), { disabled: busy || !has, action: 'import' });
      button(acts, '安装', () => act('download', m.key), { disabled: busy || !has || !m.downloadable, action: 'download', title: m.downloadable ? '' : '缺少下载源，请用导入' });
    }
    const foot = el('div', 'emod-foot', node);
    button(foot, '重新扫描', () => act('catalog', ''), { disabled: busy, action: 'catalog' });
    if (busy) {
      button(foot, '取消', () => act('cancel', ''), { disabled: st.pending.action === 'cancel', action: 'cancel' });
      el('span', 'emod-note', foot, st.pending.action === 'cancel' ? '正在取消…' : '正在处理模型文件…');
    }
  }
  // Drawn from the status outlet, once it is there, and redrawn whenever it changes.
  let view = null;
  const rows = () => view || (outlet() && typeof outlet().view === 'function' ? (view = outlet().view('[data-engine-models]', draw, '[模型] 画不出来：', { environment: false })) : null);
  function drawAll() { const v = rows(); if (v) v.drawAll(); }
  function mount() { const v = rows(); if (v) v.mount(); }
  function refresh() { const v = rows(); return v ? v.refresh() : Promise.resolve(null); }

  async function request(action, model) {
    const c = cmd();
    if (!c) return { ok: false, error: '当前版本未提供模型管理' };
    return c(action, model);
  }
  function reportReply(r) {
    if (!r || typeof r !== 'object') return;
    const op = r.operation && typeof r.operation === 'object' ? r.operation : null;
    if (op && op.status === 'interrupted' && str(op.token) && str(op.token) !== st.interrupted) {
      st.interrupted = str(op.token);
      report('ENGINE_MODEL_FAILED', { message: '上次模型操作已中断，请重试；软件会先检查原模型和未完成的提交。' });
    }
    if (r.ok === false && !r.cancelled && r.code !== 'CANCELLED' && r.code !== 'MODEL_CANCELLED') {
      report('ENGINE_MODEL_FAILED', { message: str(r.error) || '模型文件操作未完成' });
    }
  }
  async function act(action, key) {
    if (action === 'catalog') return refresh();
    if (!cmd()) return null;
    if (st.pending && action !== 'cancel') return null;
    const rev = ++st.rev;
    st.pending = { action, model: key || '' };
    drawAll();
    let r;
    try { r = await request(action, key || null); } catch (e) { r = { ok: false, error: errText(e) }; }
    // A superseded action (a download after its cancel) reports nothing.
    if (rev !== st.rev) return r;
    reportReply(r);
    st.pending = null;
    await refresh();
    return r;
  }

  const K4EngineModels = Object.freeze({ markup, mount, refresh, request, act, reportReply, state: () => ({ pending: st.pending }) });
  root.K4EngineModels = K4EngineModels;
})(window);
