/* K4ReturnLab — a diagnostic section of the debug page: it places a 256×256 probe image into a
 * bound Photoshop document with one of three return strategies and shows the plug-in's before-
 * and-after report of the layer tree, to check that a return leaves the existing layers'
 * visibility alone. No AI call, no cost. Several mounts show one state. */
(function (root) {
  'use strict';

  const doc = root.document;
  const TITLE = '虚拟回图 · 图层显隐对照';
  const HELP = '不调用 AI、不计费。每次新增一张 256×256 测试图并缩放到目标区域。A 是问题对照；B 是正式回图默认并恢复原有图层显隐；C 跳过选择顶层，使用独立临时锚层后恢复显隐。';
  const FIELDS = [
    ['strategy', '回图方案', [['restore', 'B · 显隐保护（正式默认）'], ['legacy', 'A · 原链路（问题对照）'], ['anchor', 'C · 独立锚层 + 显隐保护']]],
    ['imageKind', '测试素材', [['transparent-frame', '透明中心 · 彩色边框'], ['corner-marks', '透明中心 · 四角标记'], ['opaque-reference', '全幅不透明 · 覆盖对照']]],
    ['layerType', '输出图层', [['smartObject', '智能对象'], ['pixel', '像素图层']]],
    ['target', '放置区域', [['canvas', '整张画布'], ['selection', '当前选区边界']]],
  ];
  const defaults = () => Object.fromEntries(FIELDS.map((f) => [f[0], f[2][0][0]]));
  const T = Object.freeze({
    unbound: '先读取并绑定 Photoshop 当前文档',
    busy: '正在执行，请勿重复回图…',
    incomplete: '诊断未完成；请检查报告中的已置入图层，避免重复回图',
    notice: '此错误不能证明 Photoshop 未执行；检查原文档后再决定是否重试。',
    copied: '诊断报告已复制。',
  });
  const LISTS = ['removed', 'visibilityChanged', 'effectiveVisibilityChanged', 'parentChanged', 'ancestorChanged'];

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const messageOf = (e) => (e && e.message ? String(e.message) : str(e) || '未知错误');
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  // The plug-in puts these beside its change lists; an older one nested them inside.
  const field = (r, name) => (r[name] !== undefined ? r[name] : isObj(r.changes) ? r.changes[name] : undefined);

  function summary(report) {
    const r = isObj(report) ? report : null;
    if (!r) return '尚未执行。先读取并绑定 Photoshop 当前文档。';
    const errText = isObj(r.error) ? str(r.error.message) : str(r.error);
    if (!r.before) return r.ok === false ? '读取未完成：' + (errText || '查看报告') : '已读取图层状态，尚未回图。';
    const out = [];
    if (r.manualAfterError) out.push('重读失败，原实验报告保留。');
    if (field(r, 'targetDrift')) out.push('调用等待期间目标区域发生变化。');
    out.push(r.ok === false ? '实验未完成，请查看报告' : '实验动作执行完成');
    const ch = isObj(r.changes) ? r.changes : null;
    const n = ch ? LISTS.reduce((sum, k) => sum + (Array.isArray(ch[k]) ? ch[k].length : 0), 0) : null;
    out.push('；原有图层变化 ' + (ch ? n : '无法确认') + ' 项。');
    out.push(field(r, 'baselineSource') === 'modal-entry' ? '已在 Photoshop modal 入口建立基线。' : '当前桥未提供 modal 入口基线，阶段归因需人工谨慎解释。');
    const stage = str(field(r, 'firstChangedStage'));
    if (stage) out.push('首次变化：' + stage + '。');
    if (r.ok !== false && n === 0) out.push('图层状态未变不等于画面未被覆盖；请看透明中心和 Photoshop 图层眼睛。');
    const receipt = field(r, 'receipt');
    out.push(isObj(receipt) && receipt.historyGrouped ? '可在 Photoshop 历史面板撤销“K4 回图对照实验”。' : '请在 Photoshop 历史面板核对实验步骤后撤销。');
    return out.join('');
  }

  // ── state ───────────────────────────────────────────────────────────────────────
  let host = {};
  const state = { form: defaults(), target: null, report: null, busy: false, status: '', gen: 0 };
  const painters = new Set();
  function configure(h) { host = isObj(h) ? h : {}; }
  function repaint() { for (const p of Array.from(painters)) { try { p(); } catch (_) { /* one view never stops the others */ } } }
  const scopeNow = () => { try { return typeof host.scope === 'function' ? str(host.scope()) : ''; } catch (_) { return ''; } };
  function reportError(e) { if (typeof host.error === 'function') { try { host.error(e); } catch (_) { /* the outlet never throws */ } } }

  async function command(kind) {
    if (state.busy) return false;
    if (kind !== 'bind' && !state.target) { state.status = T.unbound; repaint(); return false; }
    if (typeof host.bridge !== 'function') { reportError(new Error('回图实验没有接好 Photoshop 链路，请重新打开软件')); return false; }
    const scope = scopeNow();
    const gen = state.gen;
    const stale = () => gen !== state.gen || scope !== scopeNow();
    const f = state.form;
    const action = kind === 'run' ? 'ps.returnProbe.run' : 'ps.returnProbe.snapshot';
    const params = kind === 'bind' ? {} : kind === 'read' ? { docId: state.target.docId }
      : { docId: state.target.docId, strategy: f.strategy, imageKind: f.imageKind, layerType: f.layerType, target: f.target };
    state.busy = true;
    state.status = T.busy;
    repaint();
    try {
      const reply = await host.bridge(action, params);
      if (stale()) return false;
      const r = isObj(reply) ? reply : { ok: false, error: { message: T.incomplete } };
      if (kind === 'bind') {
        if (r.docId !== undefined && r.docId !== null) state.target = { docId: r.docId, name: str(r.docName || r.name) || 'Photoshop 文档' };
        state.report = r;
      } else if (kind === 'read' && state.report && state.report.before) {
        state.report = Object.assign({}, state.report, { manualAfter: r });
        delete state.report.manualAfterError;
      } else state.report = r;
      if (r.ok === false) reportError(new Error((isObj(r.error) && str(r.error.message)) || T.incomplete));
      return true;
    } catch (e) {
      if (stale()) return false;
      reportError(e);
      if (state.report && state.report.before) state.report = Object.assign({}, state.report, { manualAfterError: messageOf(e) });
      else state.report = { ok: false, error: { message: messageOf(e) }, notice: T.notice };
      return false;
    } finally {
      if (!stale()) { state.busy = false; state.status = ''; repaint(); }
    }
  }

  root.addEventListener('lumivander:storage-context', () => {
    state.gen++;
    state.form = defaults();
    state.target = null;
    state.report = null;
    state.busy = false;
    state.status = '';
    repaint();
  });

  // ── the section ─────────────────────────────────────────────────────────────────
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const probeSrc = (kind) => 'assets/return-probes/' + encodeURIComponent(kind) + '.png';

  function mount(node) {
    if (!node || typeof node.appendChild !== 'function') return () => {};
    const box = el('div', 'k4rl', node);
    el('h3', 'k4rl-title', box, TITLE);
    el('p', 'k4rl-help', box, HELP);
    const form = el('div', 'k4rl-form', box);
    const selects = {};
    for (const [name, label, options] of FIELDS) {
      const l = el('label', 'k4rl-field', form);
      el('span', '', l, label);
      const s = el('select', '', l);
      s.name = name;
      for (const [v, t] of options) el('option', '', s, t).value = v;
      s.addEventListener('change', () => { state.form[name] = s.value; repaint(); });
      selects[name] = s;
    }
    const probe = el('div', 'k4rl-probe', box);
    const img = el('img', 'k4rl-probeimg', probe);
    img.width = 72; img.height = 72; img.alt = '测试素材预览';
    el('span', 'k4rl-note', probe, '透明中心用来观察原图层');
    const bound = el('div', 'k4rl-bound', box);
    const acts = el('div', 'k4rl-actions', box);
    const button = (label, kind) => {
      const b = el('button', 'settings-btn', acts, label);
      b.type = 'button';
      b.dataset.returnLab = kind;
      b.addEventListener('click', () => { command(kind); });
      return b;
    };
    const bindBtn = button('读取并绑定当前文档', 'bind');
    const runBtn = button('向已绑定文档回图', 'run');
    const readBtn = button('重读该文档图层', 'read');
    const statusLine = el('div', 'k4rl-status', box);
    statusLine.setAttribute('role', 'status');
    const sum = el('p', 'k4rl-summary', box);
    const details = el('details', 'k4rl-details', box);
    el('summary', '', details, '前后图层与阶段报告');
    const area = el('textarea', 'k4rl-report', details);
    area.readOnly = true;
    area.rows = 10;
    const copyRow = el('div', 'k4rl-actions', box);
    const copyBtn = el('button', 'settings-btn', copyRow, '复制诊断报告');
    copyBtn.type = 'button';
    copyBtn.addEventListener('click', () => {
      if (!state.report || state.busy) return;
      const text = JSON.stringify(state.report, null, 2);
      Promise.resolve().then(() => {
        if (typeof host.copy !== 'function') throw new Error('复制失败，请从报告文本框手动复制');
        return host.copy(text);
      }).then(() => { statusLine.textContent = T.copied; }, (e) => { statusLine.textContent = messageOf(e) || '复制失败，请从报告文本框手动复制'; });
    });

    function paint() {
      for (const [name] of FIELDS) { selects[name].value = state.form[name]; selects[name].disabled = state.busy; }
      const src = probeSrc(state.form.imageKind);
      if (img.getAttribute('src') !== src) img.setAttribute('src', src);
      bound.textContent = state.target ? state.target.name + ' · 文档 ' + state.target.docId : '未绑定文档';
      bindBtn.disabled = state.busy;
      runBtn.disabled = state.busy || !state.target;
      readBtn.disabled = state.busy || !state.target;
      copyBtn.disabled = state.busy || !state.report;
      statusLine.textContent = state.status;
      sum.textContent = summary(state.report);
      area.value = state.report ? JSON.stringify(state.report, null, 2) : '';
    }
    painters.add(paint);
    paint();
    return () => { painters.delete(paint); box.remove(); };
  }

  root.K4ReturnLab = Object.freeze({ configure, mount, summary, TEXT: T });
})(window);
