/* K4CameraLight — the camera and light workspace. It locks the Photoshop selection as its
 * source, lets the user set a new viewpoint or a lighting setup over it (hand-drawn fixtures
 * placed into the document, lights around a mannequin in 3D, or the assistant's split of the
 * picture's lights), has the image service re-shoot or re-light it through the ordinary
 * generation path, and places the results back into the locked document and area. The project
 * is kept per account (K4CameraLightStore) and survives closing and restarts. One editor at a
 * time, either in the tool box's side panel or as a full workspace. */
(function (root) {
  'use strict';

  const doc = root.document;
  const Core = () => root.K4CameraLightCore;
  const MODES = ['camera', 'light2d', 'light3d', 'split'];
  const MODE_SETS = { camera: ['camera'], light: ['light2d', 'light3d', 'split'] };
  const MODE_LABELS = { camera: '3D 镜头', light2d: '手绘布光', light3d: '3D 布光', split: '自动拆光' };
  const SET_TITLES = { camera: '3D 镜头', light: '灯光' };
  const STAGE_NOTES = {
    camera: '拖动画面调整镜头方向；距离和缩放在参数区调整。',
    light2d: '选中一盏灯，在画面上拖动位置；附件会跟随当前灯光。',
    light3d: '选中一盏灯，拖动画面调整方向和高度。',
    split: '先分析或手动添加光源，再逐个生成；已完成结果会保留。',
  };
  const JOB_LABELS = { idle: '待运行', running: '生成中', placing: '传回中', done: '已完成', failed: '未完成', interrupted: '已中断' };
  const COLOR_PRESETS = [['2700K 钨丝灯', '#FF9329'], ['3200K 影室灯', '#FFA85B'], ['4000K 暖白', '#FFC591'], ['5000K 中性', '#FFE0BC'], ['5600K 日光', '#FFF0DD'], ['6500K 冷白', '#FFFFFF'], ['8000K 阴天', '#D6E5FF'], ['10000K 蓝天', '#A8C8FF']];
  const TYPE_LABELS = [['point', '点光源'], ['spot', '聚光灯'], ['area', '面光源'], ['directional', '平行光']];
  const CHANNEL_LABELS = [['', '当前服务'], ['aji', 'AJI'], ['grs', 'GRS'], ['other', '其他']];
  const FIXTURE = 1446;
  const MANIFEST = 'assets/light-handdrawn/manifest.json';
  const T = Object.freeze({
    switched: '账号或灯光项目已切换，操作已停止',
    openSwitched: '账号已切换',
    background: '灯光任务还在后台跑，跑完会自动收好；结果在任务卡里。想看进度从工具箱打开「灯光」',
    initializing: '正在读取灯光项目，请稍后返回',
    bind: '请先确认原 Photoshop 文档，再继续生成或传回',
    sourceGone: '来源图片已不存在，请重新抓取',
    busyCapture: '请先停止当前灯光任务',
    exclusive: '请先等待当前灯光操作完成',
    busyOnly: '请先等待或停止当前任务',
    noSources: '请先分析或添加光源',
    maxLights: '最多添加 16 盏灯',
    maxSources: '最多添加 16 个光源',
    noLight: '请先选择一盏灯',
    no2d: '2D 灯光提示词没有加载（light-prompt-2d），请重启软件',
    noRelight: '无损打光的提示词没有加载（light-prompt-relight），请重启软件',
    fixtureLoad: '手绘附件图片加载失败',
    noFixture: '请先选一个手绘附件',
    locked: '已锁定来源文档和区域',
    background2: '生成在后台继续，结果会出现在任务卡里',
    idleStatus: '本机项目自动保存 · 关闭后可继续',
    closeSaveFailed: '灯光项目关闭时没保存上，最近的改动可能丢失：',
    closeSaveStalled: '灯光项目关闭时保存没有回应，最近的改动可能丢失',
  });
  // How long a close waits for the project's last write before it lets the store go: IndexedDB
  // answers in milliseconds, and a write that never answers must not keep the editor alive.
  const CLOSE_SAVE_MS = 8000;
  const fail = (message, code) => Object.assign(new Error(message), { code: code || 'LIGHTING_FAILED' });
  const messageOf = (e) => (e && e.message ? e.message : String(e == null ? '' : e));

  let host = {};
  let editor = null;
  let opening = null;
  let epoch = 0;
  // Source assets the user confirmed (or captured) in this run of the program.
  const bound = new Set();
  let manifest = null;

  function report(e) {
    const E = root.ERR;
    if (E && typeof E.report === 'function') { try { E.report((e && e.code) || 'LIGHTING_FAILED', { message: messageOf(e) }); } catch (_) { /* the outlet never throws back */ } }
  }

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function button(parent, label, act, extra) {
    const b = el('button', 'cl-btn' + (extra && extra.cls ? ' ' + extra.cls : ''), parent, label);
    b.type = 'button';
    if (act) b.dataset.act = act;
    if (extra && extra.arg !== undefined) b.dataset.arg = String(extra.arg);
    if (extra && extra.title) b.title = extra.title;
    return b;
  }

  function emptyProject() {
    return { config: Core().config({}), capture: null, sources: [], jobs: {}, results: [], resultsLossless: false, hand2d: { selected: null, edits: {}, sent: [], lossless: false } };
  }
  function normaliseProject(raw) {
    const C = Core();
    const p = raw && typeof raw === 'object' ? raw : {};
    const h = p.hand2d && typeof p.hand2d === 'object' ? p.hand2d : {};
    const out = {
      config: C.config(p.config),
      capture: p.capture && typeof p.capture === 'object' && p.capture.assetId ? p.capture : null,
      sources: Array.isArray(p.sources) ? p.sources.slice(0, C.MAX_SOURCES).map((s) => C.source(s)) : [],
      jobs: p.jobs && typeof p.jobs === 'object' ? p.jobs : {},
      results: Array.isArray(p.results) ? p.results.filter((r) => r && r.id) : [],
      resultsLossless: p.resultsLossless === true,
      hand2d: {
        selected: typeof h.selected === 'string' ? h.selected : null,
        edits: h.edits && typeof h.edits === 'object' ? h.edits : {},
        sent: Array.isArray(h.sent) ? h.sent : [],
        lossless: h.lossless === true,
      },
    };
    for (const job of Object.values(out.jobs)) {
      if (job && (job.status === 'running' || job.status === 'placing')) { job.status = 'interrupted'; job.error = '上次运行中断，已保留结果'; }
    }
    return out;
  }
  function presetConfig(preset) {
    if (!preset || typeof preset !== 'object') return null;
    let c = preset.content;
    if (typeof c === 'string') { try { c = JSON.parse(c); } catch (_) { c = null; } }
    return c && typeof c === 'object' ? c : null;
  }
  function modeSetOf(set) { return MODE_SETS[set] ? set : ''; }
  function modesOf(set) { return MODE_SETS[set] || MODES; }

  function referenced(p) {
    const keep = new Set();
    if (p.capture && p.capture.assetId) keep.add(String(p.capture.assetId));
    for (const r of p.results || []) { if (r.id) keep.add(String(r.id)); if (r.thumbId) keep.add(String(r.thumbId)); }
    for (const job of Object.values(p.jobs || {})) for (const r of (job && job.results) || []) { if (r.id) keep.add(String(r.id)); if (r.thumbId) keep.add(String(r.thumbId)); }
    return keep;
  }

  // ── The editor ───────────────────────────────────────────────────────────────
  function checker(ed) {
    return () => {
      if (editor !== ed || ed.epoch !== epoch || ed.closed) throw fail(T.switched, 'LIGHTING_ACCOUNT_CHANGED');
      ed.store.check();
    };
  }

  function save(ed) {
    const check = checker(ed);
    const next = ed.saves.then(() => { check(); return ed.store.save(structuredClone(ed.project)); });
    ed.saves = next.catch(() => {});
    return next;
  }
  function scheduleSave(ed) {
    clearTimeout(ed.saveTimer);
    ed.saveTimer = setTimeout(() => { ed.saveTimer = null; save(ed).catch((e) => { if (editor === ed) { report(e); setStatus(ed, messageOf(e)); } }); }, 300);
  }
  async function prune(ed) {
    checker(ed)();
    await ed.store.prune(referenced(ed.project));
  }
  function setStatus(ed, text) { ed.status = String(text || ''); if (ed.statusEl) ed.statusEl.textContent = ed.status; }

  function changed(ed, repaint) {
    ed.project.config = Core().config(ed.project.config);
    if (ed.scene) { try { ed.scene.update(ed.project.config, ed.selected); } catch (e) { report(e); } }
    if (repaint) paint(ed); else refreshPrompt(ed);
    scheduleSave(ed);
  }

  async function loadManifest() {
    if (manifest) return manifest;
    const res = await fetch(MANIFEST);
    if (!res.ok) throw fail(T.fixtureLoad);
    const m = await res.json();
    manifest = Array.isArray(m.fixtures) ? m.fixtures.map((f) => ({ file: String(f.file), name: String(f.name) })) : [];
    return manifest;
  }

  function applyModeSet(ed, set) {
    ed.modeSet = modeSetOf(set);
    ed.modes = modesOf(ed.modeSet);
    if (!ed.modes.includes(ed.project.config.mode)) ed.project.config.mode = ed.modes[0];
  }

  async function build(ed, preset) {
    const check = checker(ed);
    const stored = await ed.store.load();
    if (ed.epoch !== epoch) throw fail(T.openSwitched, 'LIGHTING_ACCOUNT_CHANGED');
    check();
    ed.project = normaliseProject(stored || emptyProject());
    const pc = presetConfig(preset);
    if (pc) {
      ed.project.config = Core().config(pc);
      ed.selected = ed.project.config.lights[0] ? ed.project.config.lights[0].id : null;
    } else ed.selected = ed.project.config.lights[0] ? ed.project.config.lights[0].id : null;
    applyModeSet(ed, ed.modeSetRequest);
    try { await loadManifest(); } catch (_) { manifest = Core().attachments.map((a) => ({ file: a.file, name: a.name })); }
    check();

    const root_ = el('div', 'camera-light');
    root_.setAttribute('open', '');
    root_.dataset.cameraLight = '';
    ed.el = root_;
    ed.modeBar = el('div', 'cl-modes', root_);
    ed.modeBar.setAttribute('role', 'tablist');
    ed.sourceLine = el('div', 'cl-source', root_);
    const main = el('div', 'cl-main', root_);
    const preview = el('section', 'cl-preview', main);
    const ph = el('div', 'cl-preview-head', preview);
    el('h3', 'cl-preview-title', ph, '画面预览');
    el('span', 'cl-preview-hint', ph, '拖动画面调整');
    ed.stage = el('div', 'cl-stage', preview);
    ed.noteEl = el('p', 'cl-stage-note', preview);
    ed.panelEl = el('div', 'cl-panel', main);
    const foot = el('footer', 'cl-foot', root_);
    ed.statusEl = el('div', 'cl-status', foot, T.idleStatus);
    ed.statusEl.setAttribute('role', 'status');
    ed.stopBtn = button(foot, '停止等待', 'stop', { cls: 'cl-stop' });
    ed.runBtn = button(foot, '开始生成', 'run', { cls: 'cl-run primary' });
    if (ed.panel) { const x = button(foot, '关闭', 'close', { cls: 'cl-close' }); x.dataset.clClose = ''; }
    ed.status = T.idleStatus;

    root_.addEventListener('click', (e) => {
      const b = e.target && e.target.closest ? e.target.closest('[data-act]') : null;
      if (b && root_.contains(b) && !b.disabled) act(ed, b.dataset.act, b.dataset.arg).catch(() => {});
    });
    root_.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && ed.panel) { e.preventDefault(); e.stopPropagation(); closeEditor(ed, { self: true }).catch(() => {}); }
    });
    for (const type of ['wheel', 'pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click']) root_.addEventListener(type, (e) => e.stopPropagation());
  }

  function mountScene(ed) {
    const S = root.K4CameraLightScene;
    if (!S || typeof S.create !== 'function') throw fail('3D 资源未加载');
    ed.scene = S.create(ed.stage, {
      onChange: (config, selected) => {
        if (ed.busy || editor !== ed) return;
        const before = ed.selected;
        ed.project.config = Core().config(config);
        ed.selected = selected;
        changed(ed, before !== selected);
        if (before === selected) syncControls(ed);
      },
      onError: (e) => { report(e); setStatus(ed, messageOf(e)); },
    });
    ed.scene.update(ed.project.config, ed.selected);
  }

  async function showSource(ed) {
    const cap = ed.project.capture;
    if (!cap || !ed.scene) return;
    const blob = await ed.store.asset(cap.assetId);
    checker(ed)();
    if (!blob) throw fail(T.sourceGone);
    await ed.scene.setImage(blob);
  }

  async function openEditor({ preset, modeSet, container, onClose }) {
    const ed = {
      epoch, store: root.K4CameraLightStore.create(), project: null, saves: Promise.resolve(), urls: [], views: {}, selected: null,
      busy: false, initializing: true, workspace: null, scene: null, modes: MODES, modeSet: '', modeSetRequest: modeSet, runner: null, taskId: '',
      saveTimer: null, closeWhenIdle: false, actionBusy: false, panel: !!container, container: container || null, onClose: onClose || null, closed: false, closing: null, status: '',
    };
    editor = ed;
    // The 3D library is fetched the first time an editor opens, while the editor is built;
    // without it the scene refuses below as it always did.
    const library = !root.THREE && root.K4LateScripts ? root.K4LateScripts.load('three').catch(() => {}) : null;
    try {
      await build(ed, preset);
      if (container) container.appendChild(ed.el);
      else {
        const W = root.K4Workspaces;
        const title = SET_TITLES[ed.modeSet] || '相机与灯光';
        const opened = W && typeof W.open === 'function' ? await W.open('camera-light', title, '', (h) => {
          h.body.appendChild(ed.el);
          // The workspace goes at once, as a close from inside it does; the last write goes on behind it.
          h.setBeforeClose(() => {
            if (ed.initializing) { h.state.textContent = T.initializing; return false; }
            closeEditor(ed, { workspace: true }).catch(report);
            return true;
          });
        }) : null;
        if (!opened) { teardown(ed); return null; }
        ed.workspace = opened;
      }
      if (library) await library;
      checker(ed)();
      mountScene(ed);
      paint(ed);
      if (ed.project.capture) await showSource(ed).catch((e) => { report(e); setStatus(ed, messageOf(e)); });
      checker(ed)();
      ed.initializing = false;
      return ed;
    } catch (e) {
      teardown(ed);
      throw e;
    }
  }

  function teardown(ed) {
    ed.closed = true;
    clearTimeout(ed.saveTimer);
    if (ed.runner) { try { ed.runner.stop(); } catch (_) { /* stopping anyway */ } }
    if (ed.taskId && typeof host.cancel === 'function') { try { host.cancel(ed.taskId); } catch (_) { /* best effort */ } }
    if (ed.scene) { try { ed.scene.dispose(); } catch (_) { /* gone anyway */ } ed.scene = null; }
    for (const u of ed.urls) { try { URL.revokeObjectURL(u); } catch (_) { /* released */ } }
    ed.urls = [];
    if (ed.el) ed.el.remove();
    if (ed.workspace && !ed.workspace.closed) { try { ed.workspace.forceClose(); } catch (_) { /* closing */ } }
    try { ed.store.close(); } catch (_) { /* closed */ }
    if (editor === ed) editor = null;
  }

  // Closing while a paid run is in flight does not cancel it: the element goes, the run goes
  // on, and the editor closes itself when the run ends.
  // Otherwise the editor leaves the screen at once (and a strip it sits in is told) while its
  // last write finishes behind it; the store is let go once that write has answered, or after
  // CLOSE_SAVE_MS, and a write that failed or never answered says so. Until then the editor is
  // closing: an open waits for it, so it reads what the write left.
  async function closeEditor(ed, how) {
    if (!ed || ed.closed) return true;
    if (ed.closing) return ed.closing;
    if (ed.initializing) throw fail(T.initializing);
    const o = how || {};
    if (ed.busy) {
      ed.closeWhenIdle = true;
      setStatus(ed, T.background2);
      if (ed.el) ed.el.remove();
      if (ed.workspace && !o.workspace && !ed.workspace.closed) { try { ed.workspace.forceClose(); } catch (_) { /* closing */ } }
      ed.workspace = null;
      if (o.self && typeof ed.onClose === 'function') { try { ed.onClose(); } catch (_) { /* the strip closes itself */ } }
      return true;
    }
    clearTimeout(ed.saveTimer);
    ed.saveTimer = null;
    const written = (async () => { await save(ed); await prune(ed); })();
    // Set before the strip or the workspace hears of it: a close they pass back finds it.
    ed.closing = (async () => {
      let timer = null;
      const stalled = new Promise((resolve) => { timer = setTimeout(() => resolve(fail(T.closeSaveStalled, 'LIGHTING_SAVE_STALLED')), CLOSE_SAVE_MS); });
      const outcome = await Promise.race([written.then(() => null, (e) => e), stalled]);
      clearTimeout(timer);
      teardown(ed);
      if (outcome && outcome.code !== 'LIGHTING_ACCOUNT_CHANGED') {
        report(outcome.code === 'LIGHTING_SAVE_STALLED' ? outcome : fail(T.closeSaveFailed + messageOf(outcome), outcome.code));
      }
      return true;
    })();
    if (ed.el) ed.el.remove();
    if (ed.workspace && !o.workspace && !ed.workspace.closed) { try { ed.workspace.forceClose(); } catch (_) { /* closing */ } }
    ed.workspace = null;
    if (o.self && typeof ed.onClose === 'function') { try { ed.onClose(); } catch (_) { /* the strip closes itself */ } }
    return ed.closing;
  }

  // The close of an editor that is no longer the module's (or is gone) still takes its element
  // off the screen and tells the strip it sat in: a close the user pressed always closes.
  function closeStale(ed) {
    if (!ed.closed && !ed.busy && !ed.closing) teardown(ed);
    else if (ed.el) ed.el.remove();
    if (typeof ed.onClose === 'function') { try { ed.onClose(); } catch (_) { /* the strip closes itself */ } }
  }

  // ── Painting ─────────────────────────────────────────────────────────────────
  function rememberView(ed) {
    // The panel on screen is the one of the mode painted last, not of a mode just chosen.
    const m = ed.paintedMode;
    if (!ed.panelEl || !m) return;
    const open = {};
    ed.panelEl.querySelectorAll('details[data-group]').forEach((d) => { open[d.dataset.group] = d.open; });
    ed.views[m] = { scroll: ed.panelEl.scrollTop, open };
  }
  function group(ed, parent, key, title, note, openByDefault) {
    const view = ed.views[ed.project.config.mode];
    const d = el('details', 'cl-group', parent);
    d.dataset.group = key;
    d.open = view && view.open && key in view.open ? view.open[key] : openByDefault;
    const s = el('summary', 'cl-group-head', d);
    el('span', 'cl-group-title', s, title);
    if (note) el('span', 'cl-group-note', s, note);
    return el('div', 'cl-group-body', d);
  }
  function row(parent, label) {
    const r = el('label', 'cl-row', parent);
    el('span', 'cl-row-label', r, label);
    return r;
  }
  function rangeField(ed, parent, label, key, value, min, max, step, apply, opts) {
    const r = row(parent, label);
    const input = el('input', 'cl-range', r);
    Object.assign(input, { type: 'range', min: String(min), max: String(max), step: String(step), value: String(value) });
    input.dataset.key = key;
    const out = el('span', 'cl-range-value', r, String(value));
    input.addEventListener('input', () => {
      const v = Number(input.value);
      out.textContent = String(v);
      apply(v);
      changed(ed, !!(opts && opts.repaint));
    });
    return input;
  }
  function selectField(ed, parent, label, key, value, options, apply, repaint) {
    const r = row(parent, label);
    const s = el('select', 'cl-select', r);
    s.dataset.key = key;
    for (const [v, l] of options) { const o = el('option', '', s, l); o.value = String(v); }
    s.value = String(value);
    s.addEventListener('change', () => { apply(s.value); changed(ed, repaint !== false); });
    return s;
  }
  function textField(ed, parent, label, key, value, apply, repaint) {
    const r = row(parent, label);
    const i = el('input', 'cl-text', r);
    i.type = 'text';
    i.value = String(value == null ? '' : value);
    i.dataset.key = key;
    i.addEventListener('change', () => { apply(i.value); changed(ed, !!repaint); });
    return i;
  }
  function checkField(ed, parent, label, key, value, apply) {
    const r = row(parent, label);
    const i = el('input', 'cl-check k4tw-check', r);
    i.type = 'checkbox';
    i.checked = !!value;
    i.dataset.key = key;
    i.addEventListener('change', () => { apply(i.checked); changed(ed, true); });
    return i;
  }

  function selectedLight(ed) { return ed.project.config.lights.find((l) => l.id === ed.selected) || null; }
  function isBound(ed) { const c = ed.project.capture; return !!(c && bound.has(String(c.assetId))); }

  function paint(ed) {
    if (!ed.el || ed.closed) return;
    const focusKey = doc.activeElement && ed.el.contains(doc.activeElement) && doc.activeElement.dataset ? doc.activeElement.dataset.key : null;
    rememberView(ed);
    // The thumbnails of the previous paint go with it.
    for (const u of ed.urls) { try { URL.revokeObjectURL(u); } catch (_) { /* released */ } }
    ed.urls = [];
    const c = ed.project.config;
    ed.paintedMode = c.mode;
    // Mode bar.
    ed.modeBar.textContent = '';
    ed.modeBar.hidden = ed.modes.length < 2;
    ed.modeBar.style.setProperty('--cl-mode-count', String(ed.modes.length));
    for (const m of ed.modes) {
      const b = button(ed.modeBar, MODE_LABELS[m], 'mode', { arg: m, cls: 'cl-mode' + (m === c.mode ? ' active' : '') });
      b.setAttribute('role', 'tab');
      b.setAttribute('aria-selected', m === c.mode ? 'true' : 'false');
    }
    // Source line.
    ed.sourceLine.textContent = '';
    const cap = ed.project.capture;
    el('span', 'cl-source-label', ed.sourceLine, '来源图像');
    el('span', 'cl-source-text', ed.sourceLine, cap ? String(cap.docName || '') + ' · ' + (cap.width || 0) + ' × ' + (cap.height || 0) : '先从 Photoshop 抓取图像，生成结果会回到原文档');
    button(ed.sourceLine, cap ? '重新抓取' : '抓取图像', 'capture', { cls: 'cl-capture' });
    if (cap && !isBound(ed)) button(ed.sourceLine, '确认原文档', 'rebind', { cls: 'cl-rebind' });
    ed.noteEl.textContent = STAGE_NOTES[c.mode];
    // Panel.
    const p = ed.panelEl;
    p.textContent = '';
    if (c.mode === 'camera') paintCamera(ed, p);
    else if (c.mode === 'light3d') paintLight3d(ed, p);
    else if (c.mode === 'split') paintSplit(ed, p);
    else paintHand2d(ed, p);
    if (c.mode !== 'light2d') paintGeneration(ed, p, '生成设置');
    if (c.mode !== 'light2d') paintPresetGroup(ed, p);
    if (c.mode !== 'light2d' && (c.mode !== 'split' || splitResults(ed).length)) paintResults(ed, p);
    // Footer.
    ed.runBtn.textContent = ed.busy ? '正在处理…' : c.mode === 'split' ? '运行未完成光源' : '开始生成';
    ed.runBtn.disabled = ed.busy;
    ed.stopBtn.hidden = !ed.busy;
    ed.statusEl.textContent = ed.status;
    if (ed.busy) ed.el.querySelectorAll('.cl-panel input, .cl-panel select, .cl-panel button, .cl-modes button, .cl-source button:not(.cl-capture)').forEach((n) => { n.disabled = true; });
    const v = ed.views[c.mode];
    if (v) p.scrollTop = v.scroll;
    if (focusKey) { const n = ed.el.querySelector('[data-key="' + CSS.escape(focusKey) + '"]'); if (n) { try { n.focus({ preventScroll: true }); } catch (_) { /* not focusable */ } } }
  }

  // Values of the controls follow a drag in the preview without rebuilding the form.
  function syncControls(ed) {
    const c = ed.project.config;
    const l = selectedLight(ed);
    const values = { 'camera.az': c.camera.az, 'camera.el': c.camera.el, 'light.az': l && l.az, 'light.el': l && l.el, 'light.x': l && l.x, 'light.y': l && l.y };
    for (const [k, v] of Object.entries(values)) {
      const n = ed.el && ed.el.querySelector('[data-key="' + k + '"]');
      if (n && v !== null && v !== undefined) { n.value = String(v); const out = n.nextElementSibling; if (out && out.classList.contains('cl-range-value')) out.textContent = String(v); }
    }
  }

  function paintCamera(ed, p) {
    const g = group(ed, p, 'camera', '机位调整', '', true);
    const cam = ed.project.config.camera;
    rangeField(ed, g, '方位', 'camera.az', cam.az, 0, 315, 1, (v) => { cam.az = v; });
    rangeField(ed, g, '仰角', 'camera.el', cam.el, -90, 90, 1, (v) => { cam.el = v; });
    rangeField(ed, g, '距离', 'camera.distance', cam.distance, 0.6, 4, 0.1, (v) => { cam.distance = v; });
    rangeField(ed, g, '预览缩放', 'camera.zoom', cam.zoom, 0.5, 2, 0.05, (v) => { cam.zoom = v; });
  }

  function paintLight3d(ed, p) {
    const c = ed.project.config;
    const g = group(ed, p, 'lights', '灯光与位置', c.lights.length + ' 盏', true);
    const list = el('div', 'cl-light-list', g);
    for (const l of c.lights) button(list, l.name + (l.enabled ? '' : ' · 关'), 'select', { arg: l.id, cls: 'cl-light' + (l.id === ed.selected ? ' active' : '') });
    button(list, '添加灯光', 'add', { cls: 'cl-add' });
    const l = selectedLight(ed);
    if (!c.lights.length) el('p', 'cl-empty', g, '还没有灯光。点“添加灯光”，然后在预览中摆放。');
    if (l) {
      textField(ed, g, '灯光名称', 'light.name', l.name, (v) => { l.name = v; }, true);
      checkField(ed, g, '启用这盏灯', 'light.enabled', l.enabled, (v) => { l.enabled = v; });
      rangeField(ed, g, '方位', 'light.az', l.az, 0, 360, 1, (v) => { l.az = v; });
      rangeField(ed, g, '仰角', 'light.el', l.el, -90, 90, 1, (v) => { l.el = v; });
      rangeField(ed, g, '距离', 'light.distance', l.distance, 0.6, 4, 0.1, (v) => { l.distance = v; });
      rangeField(ed, g, '光强', 'light.intensity', l.intensity, 0, 10, 0.1, (v) => { l.intensity = v; });
      const A = Core().attachments;
      const g2 = group(ed, p, 'fixture', '灯具与颜色', A[l.attachment].name, false);
      selectField(ed, g2, '布光角色', 'light.role', l.role, Core().roles.map((r) => [r, r]), (v) => { l.role = v; }, false);
      selectField(ed, g2, '光源类型', 'light.type', l.type, TYPE_LABELS, (v) => { l.type = v; }, false);
      const mods = el('div', 'cl-modifiers', row(g2, '控光附件'));
      for (const a of A) {
        const b = button(mods, '', 'modifier', { arg: a.index, cls: 'cl-modifier' + (a.index === l.attachment ? ' active' : ''), title: a.name });
        const img = el('img', '', b);
        img.src = a.src;
        img.alt = '';
        el('span', '', b, a.name);
      }
      selectField(ed, g2, '颜色模式', 'light.colorMode', l.colorMode, [['kelvin', '色温'], ['color', '颜色']], (v) => { l.colorMode = v; });
      if (l.colorMode === 'kelvin') rangeField(ed, g2, '色温 K', 'light.kelvin', l.kelvin, 2000, 10000, 100, (v) => { l.kelvin = v; });
      else {
        const r = row(g2, '颜色');
        const i = el('input', 'cl-color', r);
        i.type = 'color';
        i.value = l.color.toLowerCase();
        i.dataset.key = 'light.color';
        i.addEventListener('input', () => { l.color = i.value; changed(ed, false); });
      }
      const acts = el('div', 'cl-actions', g2);
      button(acts, '附件传入 Photoshop', 'placeAttachment');
      button(acts, '删除当前灯光', 'remove');
    }
  }

  function splitResults(ed) {
    const out = [];
    for (const job of Object.values(ed.project.jobs)) for (const r of (job && job.results) || []) out.push(r);
    return out;
  }

  function paintSplit(ed, p) {
    const list = ed.project.sources;
    const g = group(ed, p, 'sources', '光源列表', list.length + ' 个', true);
    el('p', 'cl-note', g, '生成后的光源按原位置传回，默认隐藏；失败重试继续使用已有结果。');
    const acts = el('div', 'cl-actions', g);
    button(acts, '分析光源', 'analyze');
    button(acts, '手动添加', 'addSource');
    if (!list.length) el('p', 'cl-empty', g, '先分析图中的光源，也可以手动填写。');
    list.forEach((s, i) => {
      const job = ed.project.jobs[s.id];
      const d = el('details', 'cl-source-item', g);
      d.dataset.source = s.id;
      d.open = !job;
      el('summary', '', d, [s.type, s.direction || '光源 ' + (i + 1), JOB_LABELS[(job && job.status) || 'idle']].join(' · '));
      const body = el('div', 'cl-group-body', d);
      const locked = !!(job && ((job.results && job.results.length) || job.status === 'running' || job.status === 'placing'));
      checkField(ed, body, '启用', 'source.enabled.' + s.id, s.enabled, (v) => { s.enabled = v; });
      const fields = [
        selectField(ed, body, '类别', 'source.type.' + s.id, s.type, Core().roles.map((r) => [r, r]), (v) => { s.type = v; }),
        textField(ed, body, '方向', 'source.direction.' + s.id, s.direction, (v) => { s.direction = v.slice(0, 30); }, true),
        textField(ed, body, '颜色', 'source.color.' + s.id, s.color, (v) => { s.color = v.slice(0, 20); }),
        textField(ed, body, '照射部位', 'source.area.' + s.id, s.area, (v) => { s.area = v.slice(0, 50); }),
        selectField(ed, body, '强度', 'source.intensity.' + s.id, s.intensity, [['强', '强'], ['中', '中'], ['弱', '弱']], (v) => { s.intensity = v; }),
        textField(ed, body, '定位词', 'source.description.' + s.id, s.description, (v) => { s.description = v.slice(0, 60); }),
      ];
      if (locked) for (const f of fields) f.disabled = true;
      if (job && job.error) el('p', 'cl-error', body, job.error);
      if (job && Object.values(job.placed || {}).some((pl) => pl && pl.pending)) button(body, '核对原文档后重新传回', 'retryPlace', { arg: s.id, cls: 'cl-retry' });
    });
  }

  function paintGeneration(ed, p, title) {
    const c = ed.project.config;
    const split = c.mode === 'split';
    const note = c.size + ' · ' + (split ? '逐光源' : c.batch + ' 张') + (c.mode === 'light2d' && ed.project.hand2d.lossless ? ' · 无损' : '');
    const g = group(ed, p, 'generation', title, note, c.mode === 'light2d');
    if (c.mode === 'light2d') {
      const h = ed.project.hand2d;
      checkField(ed, g, '无损模式', 'hand2d.lossless', h.lossless, (v) => { h.lossless = v; });
      el('p', 'cl-note', g, h.lossless ? '已开：出来的不是改过的图，而是一张中性灰底的打光层，用「柔光」叠在原图上。不毁原图、不丢分辨率，不满意删掉这个图层就回去了。' : '开了以后输出中性灰柔光校正层（柔光混合），不毁原图、不丢分辨率。');
    }
    selectField(ed, g, '图像服务', 'config.channel', c.channel, CHANNEL_LABELS, (v) => { c.channel = v; }, false);
    const models = [['', '当前模型']].concat((typeof host.models === 'function' ? host.models() || [] : []).map((m) => [m.value, m.label || m.value]));
    selectField(ed, g, '模型', 'config.model', c.model, models, (v) => { c.model = v; }, false);
    selectField(ed, g, '尺寸', 'config.size', c.size, [['1K', '1K'], ['2K', '2K'], ['4K', '4K']], (v) => { c.size = v; });
    selectField(ed, g, '比例', 'config.aspect', c.aspect, ['Auto', '1:1', '2:3', '3:2', '9:16', '16:9'].map((a) => [a, a]), (v) => { c.aspect = v; }, false);
    if (!split) selectField(ed, g, '张数', 'config.batch', c.batch, [1, 2, 3, 4, 5].map((n) => [n, String(n)]), (v) => { c.batch = Number(v); });
  }

  function refreshPrompt(ed) {
    const n = ed.el && ed.el.querySelector('[data-prompt]');
    if (!n) return;
    let text = '';
    try { text = Core().prompt(ed.project.config); } catch (_) { text = ''; }
    n.textContent = text;
  }

  function paintPresetGroup(ed, p) {
    const c = ed.project.config;
    const g = group(ed, p, 'preset', '预设与生成文字', '', false);
    textField(ed, g, '预设名称', 'config.name', c.name, (v) => { c.name = v; });
    button(g, '保存为预设', 'savePreset');
    if (c.mode !== 'split') {
      el('p', 'cl-note', g, '以下文字会随参数更新，并发送给图像服务。');
      const pre = el('pre', 'cl-prompt', g);
      pre.dataset.prompt = '';
      refreshPrompt(ed);
    }
  }

  function thumbButton(ed, parent, r, n, act, arg) {
    const b = button(parent, '', act, { arg, cls: 'cl-result', title: '结果 ' + n + ' · 传回原 Photoshop 文档' });
    const img = el('img', '', b);
    img.alt = '结果 ' + n;
    // A thumbnail that arrives after a newer paint replaced its button is dropped.
    ed.store.asset(r.thumbId || r.id).then((blob) => {
      if (!blob || editor !== ed || !img.isConnected) return;
      const url = URL.createObjectURL(blob);
      ed.urls.push(url);
      img.src = url;
    }, () => {});
    return b;
  }

  function paintResults(ed, p) {
    const c = ed.project.config;
    const g = group(ed, p, 'results', '生成结果', '', true);
    const rows = c.mode === 'split' ? splitResults(ed) : ed.project.resultsLossless ? [] : ed.project.results;
    if (!rows.length) { el('p', 'cl-empty', g, '生成完成后，结果会显示在这里。'); return; }
    el('p', 'cl-note', g, '点结果缩略图，传回锁定的原 Photoshop 文档。');
    const grid = el('div', 'cl-results', g);
    rows.forEach((r, i) => thumbButton(ed, grid, r, i + 1, 'transfer', r.id));
  }

  function paintHand2d(ed, p) {
    const h = ed.project.hand2d;
    const g = group(ed, p, 'fixtures', '手绘附件', '', true);
    el('p', 'cl-note', g, '点击附件选择并编辑 · 编辑完后点「发送到 PS」，在 PS 里把灯具图层摆到要打光的位置，再点生成。');
    const grid = el('div', 'cl-fixtures', g);
    for (const f of manifest || []) {
      const b = button(grid, '', 'fixture', { arg: f.file, cls: 'cl-fixture' + (h.selected === f.file ? ' active' : ''), title: f.name });
      const img = el('img', '', b);
      img.src = 'assets/light-handdrawn/' + f.file;
      img.alt = '';
      el('span', '', b, f.name);
    }
    const f = (manifest || []).find((x) => x.file === h.selected);
    if (f) {
      const e = fixtureEdit(h, f.file);
      const box = el('div', 'cl-fixture-edit', g);
      const canvas = el('canvas', 'cl-fixture-preview', box);
      canvas.width = FIXTURE;
      canvas.height = FIXTURE;
      canvas.dataset.fixturePreview = '';
      drawFixture(canvas, f, e, true).catch((err) => setStatus(ed, messageOf(err)));
      wireRotation(ed, canvas, f, e);
      const presets = el('div', 'cl-color-presets', box);
      for (const [label, hex] of COLOR_PRESETS) {
        const b = button(presets, label, 'fixtureColor', { arg: hex, cls: 'cl-color-preset' });
        b.style.setProperty('--cl-swatch', hex);
      }
      const hsl = hexToHsl(e.color);
      const setHsl = () => { e.color = hslToHex(hsl[0], hsl[1], hsl[2]); drawFixture(canvas, f, e, true).catch(() => {}); scheduleSave(ed); };
      rangeField(ed, box, '色相', 'fixture.h', hsl[0], 0, 360, 1, (v) => { hsl[0] = v; setHsl(); });
      rangeField(ed, box, '饱和度', 'fixture.s', hsl[1], 0, 100, 1, (v) => { hsl[1] = v; setHsl(); });
      rangeField(ed, box, '亮度', 'fixture.l', hsl[2], 0, 100, 1, (v) => { hsl[2] = v; setHsl(); });
      const ir = row(box, '强度');
      const slider = el('input', 'cl-range', ir);
      Object.assign(slider, { type: 'range', min: '0', max: '1', step: '0.05', value: String(e.intensity) });
      slider.dataset.key = 'fixture.intensity';
      const number = el('input', 'cl-number', ir);
      Object.assign(number, { type: 'number', min: '0', max: '1', step: '0.05', value: String(e.intensity) });
      number.dataset.key = 'fixture.intensityNumber';
      const setIntensity = (raw) => {
        const n = Number(raw);
        e.intensity = raw === '' || !Number.isFinite(n) ? 0.7 : Math.min(1, Math.max(0, n));
        slider.value = String(e.intensity);
        number.value = String(e.intensity);
        drawFixture(canvas, f, e, true).catch(() => {});
        scheduleSave(ed);
      };
      slider.addEventListener('input', () => setIntensity(slider.value));
      number.addEventListener('change', () => setIntensity(number.value));
      button(box, '发送到 PS', 'hand2dSend', { cls: 'primary' });
    }
    const sent = h.sent;
    const g2 = group(ed, p, 'sent', sent.length ? '已发送的灯光示意（' + sent.length + '）' : '已发送的灯光示意', '', true);
    if (!sent.length) el('p', 'cl-empty', g2, '尚未发送任何灯光示意到 PS');
    sent.forEach((s, i) => {
      const r = el('div', 'cl-sent', g2);
      el('span', '', r, (i + 1) + ' ' + s.name + ' ' + s.color + ' ' + Number(s.intensity).toFixed(2) + (Math.round(s.rotation) ? ' ' + Math.round(s.rotation) + '°' : ''));
      button(r, '✕', 'unsend', { arg: s.id, cls: 'cl-unsend' });
    });
    paintGeneration(ed, p, '生成');
    if (h.lossless) {
      const g3 = group(ed, p, 'layers', '打光层', '', true);
      const rows = ed.project.resultsLossless ? ed.project.results : [];
      if (!rows.length) el('p', 'cl-empty', g3, '生成完成后，打光层会显示在这里；点一下就按「柔光」叠回原文档。');
      else {
        el('p', 'cl-note', g3, '点缩略图：传回锁定的原 Photoshop 文档，图层混合模式自动设成「柔光」。传回后把 PS 里的灯具示意图层关掉或删掉。');
        const grid2 = el('div', 'cl-results', g3);
        rows.forEach((r, i) => thumbButton(ed, grid2, r, i + 1, 'transferLossless', r.id));
      }
    }
  }

  // ── Hand-drawn fixtures ──────────────────────────────────────────────────────
  const HEX6 = /^#[0-9a-fA-F]{6}$/;
  function fixtureEdit(h, file) {
    const e = h.edits[file] && typeof h.edits[file] === 'object' ? h.edits[file] : {};
    const n = Number(e.intensity);
    const r = Number(e.rotation);
    const out = { color: HEX6.test(e.color) ? e.color.toUpperCase() : '#FFFFFF', intensity: Number.isFinite(n) ? Math.min(1, Math.max(0, n)) : 0.7, rotation: Number.isFinite(r) ? ((r % 360) + 360) % 360 : 0 };
    h.edits[file] = out;
    return out;
  }
  function hexToHsl(hex) {
    const v = parseInt(hex.slice(1), 16);
    const r = ((v >> 16) & 255) / 255, g = ((v >> 8) & 255) / 255, b = (v & 255) / 255;
    const max = Math.max(r, g, b), min = Math.min(r, g, b);
    const l = (max + min) / 2;
    let h = 0, s = 0;
    if (max !== min) {
      const d = max - min;
      s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
      h = max === r ? (g - b) / d + (g < b ? 6 : 0) : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
      h *= 60;
    }
    return [Math.round(h), Math.round(s * 100), Math.round(l * 100)];
  }
  function hslToHex(h, s, l) {
    const S = s / 100, L = l / 100;
    const k = (n) => (n + h / 30) % 12;
    const a = S * Math.min(L, 1 - L);
    const f = (n) => L - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
    return '#' + [f(0), f(8), f(4)].map((x) => Math.round(x * 255).toString(16).padStart(2, '0')).join('').toUpperCase();
  }
  const imageCache = new Map();
  function loadImage(src) {
    if (!imageCache.has(src)) {
      imageCache.set(src, new Promise((resolve, reject) => {
        const img = new Image();
        img.onload = () => resolve(img);
        img.onerror = () => { imageCache.delete(src); reject(fail(T.fixtureLoad)); };
        img.src = src;
      }));
    }
    return imageCache.get(src);
  }
  const HANDLE_R = 0.07 * FIXTURE;
  const HANDLE_C = 0.135 * FIXTURE;
  const AREA = FIXTURE - Math.round(FIXTURE * 0.12);
  async function drawFixture(canvas, f, e, withHandle) {
    const img = await loadImage('assets/light-handdrawn/' + f.file);
    const g = canvas.getContext('2d');
    const S = FIXTURE;
    g.clearRect(0, 0, S, S);
    const ax = (S - AREA) / 2, cx = ax + AREA / 2, cy = AREA / 2;
    g.save();
    g.translate(cx, cy);
    g.rotate((e.rotation * Math.PI) / 180);
    g.drawImage(img, -AREA / 2, -AREA / 2, AREA, AREA);
    g.restore();
    const dotR = 0.06 * S, dotX = S - HANDLE_C, dotY = HANDLE_C;
    g.beginPath();
    g.arc(dotX, dotY, dotR, 0, Math.PI * 2);
    g.fillStyle = e.color;
    g.fill();
    g.lineWidth = Math.max(2, Math.round(dotR * 0.05));
    g.strokeStyle = '#000';
    g.stroke();
    const fs = Math.round(0.045 * S);
    g.font = 'bold ' + fs + 'px "Microsoft YaHei", sans-serif';
    g.textAlign = 'right';
    g.textBaseline = 'middle';
    g.lineJoin = 'round';
    g.lineWidth = Math.max(4, Math.round(fs * 0.18));
    g.strokeStyle = '#000';
    const label = Number(e.intensity).toFixed(2);
    const lx = dotX - dotR - 0.012 * S;
    g.strokeText(label, lx, dotY);
    g.fillStyle = '#fff';
    g.fillText(label, lx, dotY);
    const ns = Math.round(0.07 * S);
    g.font = 'bold ' + ns + 'px "Microsoft YaHei", sans-serif';
    g.textAlign = 'center';
    g.textBaseline = 'alphabetic';
    g.lineWidth = Math.max(6, Math.round(ns * 0.18));
    g.strokeStyle = '#fff';
    const by = S - Math.round(0.025 * S);
    g.strokeText(f.name, S / 2, by);
    g.fillStyle = '#000';
    g.fillText(f.name, S / 2, by);
    if (withHandle) {
      g.beginPath();
      g.arc(HANDLE_C, HANDLE_C, HANDLE_R, 0, Math.PI * 2);
      g.fillStyle = 'rgba(128, 64, 200, 0.85)';
      g.fill();
      g.lineWidth = 4;
      g.strokeStyle = '#fff';
      g.stroke();
      g.fillStyle = '#fff';
      g.font = 'bold ' + Math.round(HANDLE_R) + 'px sans-serif';
      g.textAlign = 'center';
      g.textBaseline = 'middle';
      g.fillText('↻', HANDLE_C, HANDLE_C);
      g.font = 'bold ' + Math.round(0.04 * S) + 'px sans-serif';
      g.textBaseline = 'top';
      g.fillText(Math.round(e.rotation) % 360 + '°', HANDLE_C, HANDLE_C + HANDLE_R + 8);
    }
  }
  function wireRotation(ed, canvas, f, e) {
    let drag = null;
    const at = (ev) => { const r = canvas.getBoundingClientRect(); return [(ev.clientX - r.left) * (FIXTURE / r.width), (ev.clientY - r.top) * (FIXTURE / r.height)]; };
    const cx = FIXTURE / 2, cy = AREA / 2;
    const angle = (x, y) => (Math.atan2(y - cy, x - cx) * 180) / Math.PI;
    canvas.addEventListener('pointerdown', (ev) => {
      const [x, y] = at(ev);
      if ((x - HANDLE_C) ** 2 + (y - HANDLE_C) ** 2 > 1.4 * HANDLE_R * HANDLE_R || ed.busy) return;
      drag = { start: angle(x, y), rotation: e.rotation };
      try { canvas.setPointerCapture(ev.pointerId); } catch (_) { /* synthetic */ }
    });
    canvas.addEventListener('pointermove', (ev) => {
      if (!drag) return;
      const [x, y] = at(ev);
      e.rotation = (((drag.rotation + angle(x, y) - drag.start) % 360) + 360) % 360;
      drawFixture(canvas, f, e, true).catch(() => {});
    });
    const end = () => { if (drag) { drag = null; scheduleSave(ed); } };
    canvas.addEventListener('pointerup', end);
    canvas.addEventListener('pointercancel', end);
  }
  async function canvasPng(canvas) {
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    if (!blob) throw fail(T.fixtureLoad);
    return blob;
  }
  async function blobBase64(blob) {
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function canvasBox(canvas) {
    const g = canvas.getContext('2d');
    return Core().opaqueBox(g.getImageData(0, 0, canvas.width, canvas.height).data, canvas.width, canvas.height);
  }

  async function hand2dSend(ed) {
    const h = ed.project.hand2d;
    const f = (manifest || []).find((x) => x.file === h.selected);
    if (!f) throw fail(T.noFixture);
    const e = fixtureEdit(h, f.file);
    const canvas = doc.createElement('canvas');
    canvas.width = FIXTURE;
    canvas.height = FIXTURE;
    await drawFixture(canvas, f, e, false);
    const blob = await canvasPng(canvas);
    const box = canvasBox(canvas);
    const rot = Math.round(e.rotation);
    const layerName = '灯光-' + f.name + '-' + e.color + '-' + Number(e.intensity).toFixed(2) + (rot ? '-' + rot + '°' : '');
    setStatus(ed, '正在置入 PS…');
    await host.hand2dPlace({ imageBase64: await blobBase64(blob), layerName, box });
    checker(ed)();
    h.sent.push({ id: 'lh_' + Date.now().toString(36) + Math.random().toString(36).slice(2, 6).padEnd(4, '0'), file: f.file, name: f.name, color: e.color, intensity: e.intensity, rotation: e.rotation });
    setStatus(ed, '已置入 PS：' + layerName + '（在 PS 里把它挪到要打光的位置）');
  }

  // ── Capture, generation, transfer ────────────────────────────────────────────
  async function doCapture(ed, opts) {
    const o = opts || {};
    const check = checker(ed);
    const p = ed.project;
    if (!o.keepSplit && (p.sources.length || p.results.length || Object.keys(p.jobs).length)) {
      const ok = await host.confirm('重新抓取图像', '将开始新的灯光项目；旧生成结果会在新项目保存后回收。');
      check();
      if (!ok) return false;
    }
    const got = await host.capture();
    check();
    if (!got || !got.blob) throw fail('缺少原文档或抓取区域信息，请重新连接 Photoshop');
    const old = p.capture ? [String(p.capture.assetId)] : [];
    const evict = o.keepSplit ? old : Array.from(referenced(p));
    const id = await ed.store.put(got.blob, { evict });
    check();
    p.capture = Object.assign({}, got.target || {}, { assetId: id });
    bound.add(String(id));
    if (!o.keepSplit) { p.sources = []; p.jobs = {}; p.results = []; p.resultsLossless = false; }
    if (ed.scene) await ed.scene.setImage(got.blob).catch((e) => report(e));
    check();
    await save(ed);
    await prune(ed);
    if (!o.keepSplit) setStatus(ed, T.locked);
    return true;
  }

  function requireBound(ed) {
    if (!isBound(ed)) throw fail(T.bind);
  }

  async function sourceBlob(ed) {
    const blob = await ed.store.asset(ed.project.capture.assetId);
    checker(ed)();
    if (!blob) throw fail(T.sourceGone);
    return blob;
  }

  async function generateSet(ed, src, evictOld) {
    requireBound(ed);
    const check = checker(ed);
    const C = Core();
    const cfg = C.config(ed.project.config);
    let diagram = null;
    if (!src && cfg.mode === 'light3d') { diagram = await ed.scene.blob(); check(); }
    let prompt, title;
    if (src) { prompt = C.splitPrompt(src); title = '拆光 · ' + src.type + ' · ' + src.direction; }
    else if (cfg.mode === 'camera') { prompt = C.prompt(cfg); title = '3D 镜头'; }
    else if (cfg.mode === 'light2d') {
      const lossless = ed.project.hand2d.lossless;
      prompt = lossless ? root._lightRelightPrompt : root._lightHand2DPrompt;
      if (typeof prompt !== 'string' || !prompt) throw fail(lossless ? T.noRelight : T.no2d);
      title = lossless ? '手绘布光 · 无损打光层' : '手绘布光';
    } else { prompt = C.prompt(cfg); title = '灯光重构'; }
    const source = await sourceBlob(ed);
    const outputs = await host.generate({
      config: cfg, capture: ed.project.capture, source, diagram, prompt, batch: src ? 1 : cfg.batch, title,
      setTaskId: (id) => { ed.taskId = String(id || ''); },
    });
    check();
    const IMG = root.IMG;
    const rows = [];
    for (const out of Array.isArray(outputs) ? outputs : []) {
      const [full, thumb] = await Promise.all([IMG.fullBytes(out.imgId), IMG.thumbBytes(out.imgId).catch(() => null)]);
      check();
      const size = typeof IMG.size === 'function' ? IMG.size(out.imgId) : { w: 0, h: 0 };
      const evict = evictOld ? evictOld() : [];
      const id = await ed.store.put(new Blob([full], { type: out.type || 'image/png' }), { evict });
      check();
      const thumbId = thumb ? await ed.store.put(new Blob([thumb], { type: 'image/jpeg' }), { evict }) : '';
      check();
      rows.push({ id, thumbId, width: size.w || 0, height: size.h || 0 });
    }
    return rows;
  }

  async function runEditor(ed) {
    // A second press while the run is still capturing or asking must not start a second
    // paid generation.
    if (ed.busy || ed.starting) return;
    ed.starting = true;
    try { await startRun(ed); } finally { ed.starting = false; }
  }
  async function startRun(ed) {
    const check = checker(ed);
    const C = Core();
    const mode = ed.project.config.mode;
    if (mode === 'light2d') {
      if (!ed.project.hand2d.sent.length) {
        const ok = await host.confirm('还没发送灯具', '还没把任何 2D 灯具发送到 PS，直接生成的话 AI 看不到灯光指引。继续吗？');
        check();
        if (!ok) return;
      }
      // The fixture layers the user has just arranged are part of the picture.
      await doCapture(ed, { keepSplit: true });
      check();
    }
    if (!ed.project.capture) { await doCapture(ed); check(); }
    if (!ed.project.capture) return;
    requireBound(ed);
    ed.busy = true;
    paint(ed);
    try {
      if (mode === 'split') {
        if (!ed.project.sources.length) throw fail(T.noSources);
        const runner = ed.runner = C.runner({
          token: () => epoch,
          check: () => check(),
          save: () => save(ed),
          generate: (src) => generateSet(ed, src),
          place: async (r, src) => {
            const res = await host.transfer(r, ed.project.capture, ed.store, { name: src.type + ' · ' + src.direction, blendMode: 'screen', visible: false });
            return Object.assign({}, res, { styled: !!(res && res.styled) });
          },
          style: (pl) => host.style(pl, ed.project.capture),
          cancel: () => { if (ed.taskId) host.cancel(ed.taskId); },
          report: (e) => report(e),
          changed: () => { if (editor === ed) paint(ed); },
        });
        await runner.run(ed.project);
        check();
        await save(ed);
        await prune(ed);
        setStatus(ed, '拆光进度已保存');
      } else {
        const lossless = mode === 'light2d' && ed.project.hand2d.lossless;
        const previous = ed.project.results.flatMap((r) => [r.id, r.thumbId].filter(Boolean));
        const rows = await generateSet(ed, null, () => previous);
        check();
        ed.project.results = rows;
        ed.project.resultsLossless = lossless;
        await save(ed);
        await prune(ed);
        setStatus(ed, lossless ? '打光层生成完成：在下面「打光层」里点缩略图，按柔光叠回原文档' : '生成完成，结果可传回原文档');
      }
    } finally {
      ed.busy = false;
      ed.runner = null;
      ed.taskId = '';
      if (editor === ed && !ed.closed) {
        if (ed.closeWhenIdle) await closeEditor(ed, {}).catch(() => {});
        else paint(ed);
      }
    }
  }

  async function transfer(ed, id, lossless) {
    requireBound(ed);
    const check = checker(ed);
    const rows = lossless ? ed.project.results : ed.project.config.mode === 'split' ? splitResults(ed) : ed.project.results;
    const index = rows.findIndex((r) => r.id === id);
    if (index < 0) return;
    const r = rows[index];
    if (lossless) {
      const placed = await host.transfer(r, ed.project.capture, ed.store, { name: '无损打光层 ' + (index + 1), blendMode: 'softLight', visible: true });
      check();
      if (!placed.styled) await host.style(placed, ed.project.capture);
      check();
      setStatus(ed, '打光层已传回原文档（柔光）');
    } else {
      await host.transfer(r, ed.project.capture, ed.store);
      check();
      setStatus(ed, '已传回原文档');
    }
  }

  async function placeAttachment(ed) {
    if (!ed.project.capture) { await doCapture(ed); checker(ed)(); }
    if (!ed.project.capture) return;
    const l = selectedLight(ed);
    if (!l) throw fail(T.noLight);
    await host.attachment(l, ed.project.capture);
    checker(ed)();
    setStatus(ed, '灯光附件已传入原文档');
  }

  async function analyze(ed) {
    if (!ed.project.capture) { await doCapture(ed); checker(ed)(); }
    if (!ed.project.capture) return;
    const blob = await sourceBlob(ed);
    const answer = await host.analyze(blob, Core().analysisPrompt());
    checker(ed)();
    if (!answer || answer.cancelled) return;
    ed.project.sources = Core().sources(answer.text);
    ed.project.jobs = {};
  }

  const BUSY_PASS = ['close', 'capture', 'run', 'stop'];
  async function act(ed, name, arg) {
    if (editor !== ed || ed.closed) { if (name === 'close') closeStale(ed); return; }
    const check = checker(ed);
    const C = Core();
    const p = ed.project;
    if (name === 'stop') {
      if (ed.runner) ed.runner.stop();
      if (ed.taskId && typeof host.cancel === 'function') host.cancel(ed.taskId);
      return;
    }
    try {
      if (ed.busy && !BUSY_PASS.includes(name)) throw fail(T.busyOnly);
      if (name === 'close') { await closeEditor(ed, { self: true }); return; }
      if (name === 'run') { await runEditor(ed); return; }
      if (ed.actionBusy) throw fail(T.exclusive);
      if (name === 'capture' && ed.busy) throw fail(T.busyCapture);
      ed.actionBusy = true;
      let repaint = true;
      try {
        switch (name) {
          case 'mode': if (ed.modes.includes(arg)) p.config.mode = arg; break;
          case 'capture': await doCapture(ed); break;
          case 'rebind': {
            const ok = await host.rebind(p.capture);
            check();
            if (ok) { bound.add(String(p.capture.assetId)); setStatus(ed, '已确认原文档'); }
            break;
          }
          case 'select': ed.selected = arg; break;
          case 'add': {
            if (p.config.lights.length >= C.MAX_LIGHTS) throw fail(T.maxLights);
            const l = C.light({}, p.config.lights.length);
            p.config.lights.push(l);
            ed.selected = l.id;
            break;
          }
          case 'remove': {
            p.config.lights = p.config.lights.filter((l) => l.id !== ed.selected);
            ed.selected = p.config.lights[0] ? p.config.lights[0].id : null;
            break;
          }
          case 'modifier': { const l = selectedLight(ed); if (l) l.attachment = Number(arg); break; }
          case 'addSource': {
            if (p.sources.length >= C.MAX_SOURCES) throw fail(T.maxSources);
            p.sources.push(C.source({ type: '主光', direction: '左前', color: '暖白', area: '主体', intensity: '中' }));
            break;
          }
          case 'analyze': await analyze(ed); break;
          case 'savePreset': {
            const name_ = await host.presetName(p.config.name);
            check();
            if (name_ === null || name_ === undefined) break;
            p.config.name = String(name_);
            const cfg = C.config(p.config);
            const P = root.PRESETS;
            if (!P || typeof P.savePreset !== 'function') throw fail('预设模块没加载，无法保存预设');
            await P.savePreset({ title: cfg.name, category: P.TOOL_ID, kind: 'camera-light', content: JSON.stringify(cfg) });
            check();
            setStatus(ed, '已保存相机与灯光预设');
            break;
          }
          case 'placeAttachment': await placeAttachment(ed); break;
          case 'fixture': p.hand2d.selected = p.hand2d.selected === arg ? null : arg; break;
          case 'fixtureColor': { if (p.hand2d.selected) fixtureEdit(p.hand2d, p.hand2d.selected).color = String(arg).toUpperCase(); break; }
          case 'hand2dSend': await hand2dSend(ed); break;
          case 'unsend': p.hand2d.sent = p.hand2d.sent.filter((s) => s.id !== arg); break;
          case 'transfer': await transfer(ed, arg, false); repaint = false; break;
          case 'transferLossless': await transfer(ed, arg, true); repaint = false; break;
          case 'retryPlace': {
            const job = p.jobs[arg];
            if (!job) break;
            const ok = await host.confirm('确认重新传回未确认的光源', '上次可能已经建立图层。请先检查原文档，重新传回可能产生重复图层；不会再次生图或扣生图费用。');
            check();
            if (!ok) break;
            for (const [k, v] of Object.entries(job.placed || {})) if (v && v.pending) delete job.placed[k];
            await save(ed);
            break;
          }
          default: repaint = false;
        }
      } finally {
        ed.actionBusy = false;
      }
      check();
      if (repaint) changed(ed, true);
    } catch (e) {
      if (editor === ed && !ed.closed) { setStatus(ed, messageOf(e)); paint(ed); }
      report(e);
      throw e;
    }
  }

  // ── The module's interface ───────────────────────────────────────────────────
  function configure(services) { host = services && typeof services === 'object' ? services : {}; }

  function idleApply(ed, preset, set) {
    const pc = presetConfig(preset);
    if (pc) {
      ed.project.config = Core().config(pc);
      ed.selected = ed.project.config.lights[0] ? ed.project.config.lights[0].id : null;
    }
    if (set !== undefined) applyModeSet(ed, set);
    changed(ed, true);
  }

  function open(presetOrSet) {
    if (opening) return opening;
    const preset = presetOrSet && typeof presetOrSet === 'object' ? presetOrSet : null;
    const set = typeof presetOrSet === 'string' ? presetOrSet : preset ? '' : undefined;
    opening = (async () => {
      if (editor && editor.closing) await editor.closing;
      const ed = editor;
      if (ed && ed.closeWhenIdle && ed.busy) throw fail(T.background);
      if (ed && !ed.busy && !ed.initializing) { idleApply(ed, preset, set === undefined ? ed.modeSet : set); return publicHandle(ed); }
      if (ed) return publicHandle(ed);
      const made = await openEditor({ preset, modeSet: set || '' });
      return made ? publicHandle(made) : null;
    })().finally(() => { opening = null; });
    return opening;
  }

  function openInto(container, modeSet, options) {
    if (opening) return opening;
    const o = options || {};
    opening = (async () => {
      if (editor && editor.closing) await editor.closing;
      const ed = editor;
      if (ed && ed.panel && !ed.initializing) {
        ed.container = container;
        ed.onClose = o.onClose || null;
        ed.closeWhenIdle = false;
        container.appendChild(ed.el);
        if (!ed.busy) idleApply(ed, o.preset, modeSet);
        else paint(ed);
        return publicHandle(ed);
      }
      if (ed && !ed.panel && !ed.initializing) {
        if (ed.busy) { ed.closeWhenIdle = false; ed.panel = true; ed.container = container; ed.onClose = o.onClose || null; if (ed.workspace) { const w = ed.workspace; ed.workspace = null; w.forceClose(); } container.appendChild(ed.el); paint(ed); return publicHandle(ed); }
        await closeEditor(ed, {});
      }
      const made = await openEditor({ preset: o.preset, modeSet, container, onClose: o.onClose });
      return made ? publicHandle(made) : null;
    })().finally(() => { opening = null; });
    return opening;
  }

  function publicHandle(ed) {
    return { close: () => closeEditor(ed, {}), element: ed.el };
  }

  function close() { return editor ? closeEditor(editor, {}) : Promise.resolve(true); }
  function run() {
    const ed = editor;
    if (!ed || ed.initializing) return Promise.resolve();
    return act(ed, 'run').catch(() => {});
  }
  function state() {
    const ed = editor;
    if (!ed) return null;
    return {
      mode: ed.project ? ed.project.config.mode : '', modes: ed.modes.slice(), busy: ed.busy, initializing: ed.initializing, panel: ed.panel,
      closeWhenIdle: ed.closeWhenIdle, status: ed.status, selected: ed.selected, taskId: ed.taskId, bound: ed.project ? isBound(ed) : false,
      project: ed.project ? structuredClone(ed.project) : null, element: ed.el, scene: ed.scene,
    };
  }
  function isOpen() { return !!editor && !editor.closing; }

  if (root && typeof root.addEventListener === 'function') {
    root.addEventListener('lumivander:storage-context', () => {
      epoch++;
      bound.clear();
      const ed = editor;
      if (ed) teardown(ed);
    });
  }

  const K4CameraLight = Object.freeze({ configure, open, openInto, close, run, state, isOpen, TEXT: T });
  root.K4CameraLight = K4CameraLight;
})(window);
