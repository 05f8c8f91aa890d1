/* K4ToolWorkbench — the vertical strip every pixel tool opens in: the panel table, the frame
 * around a panel (top bar, scrolling body, resize grip), the binding of a panel's controls to
 * the tool's preset, the main button's routing to the tool's own module, and the gathering of
 * the other windows while the strip is open. The main page hosts the strip (geometry, motion,
 * grip and drag) and hands the host over with configure. Panel files register the rich panels
 * with definePanel; every key of the table has at least its frame, main button and the hint
 * that its module is missing, so a tool never opens onto nothing.
 *
 * K4PresetPicker — the searchable preset chooser drawn in the page flow (a floating list would
 * be clipped by the scrolling strip). */
(function (root) {
  'use strict';

  const doc = root.document;
  const YIELD_TAG = '[工具工作面]';
  const BASE_MS = 200;
  const YIELD_EASE = 'cubic-bezier(.4,0,.6,1)';
  const MORPH_EASE = 'cubic-bezier(.22,.9,.32,1)';

  // [key, title, tag, main button, module, text shown when the module is missing]
  // Keys are those of K4ToolSilhouettes' tool definitions: a differently spelled key would
  // never reach its panel from the tool list.
  const REGION_MISSING = '区域工具没有加载，请重新打开软件。';
  const COLOR_MISSING = '调色模块没有加载，请重新打开软件。';
  const ROWS = [
    ['dlss', 'DLSS 画质增强', '', '开始增强完整画布', 'K4DLSS', 'DLSS 模块没有加载，请重新打开软件。'],
    ['partition', '全局分区', '', '开始分区生成', 'K4RegionWorkbench', REGION_MISSING],
    ['tiles', '分块增强', '', '开始分块生成', 'K4RegionWorkbench', REGION_MISSING],
    ['stitch', '多区拼接', '', '开始生成', 'K4RegionWorkbench', REGION_MISSING],
    ['color-match', '双区颜色匹配', '本机计算', '开始匹配', 'K4ColorTools', COLOR_MISSING],
    ['color-grade', 'AI 调色', '', '开始调色', 'K4ColorTools', COLOR_MISSING],
    ['image-scopes', '图像示波器', '实时', '暂停实时', 'K4ImageScopes', '示波器模块没有加载，请重新打开软件'],
    ['batch-queue', '照片批处理', '', '开始批处理', 'K4BatchQueue', '批处理模块没有加载，请重新打开软件。'],
    ['hemisynth', '半合成', '', null, 'K4CreativeTools', null],
    ['scene', '场景', '', null, 'K4CreativeTools', null],
    ['kao', '尻特效', '', null, 'K4CreativeTools', null],
    ['camera', '3D 镜头', '', null, 'K4CameraLight', null],
    ['light', '灯光', '', null, 'K4CameraLight', null],
    ['matting', '抠像', '', '抓取选区并抠像', 'K4BaseTools', null],
    ['segment', '人体解析', '', '抓取选区并解析', 'K4BaseTools', null],
    ['sam2', '指哪抠哪', '', '抓取选区并抠出', 'K4BaseTools', null],
    ['glow', '辉光', '本机计算', '抓取选区并预览辉光', 'K4BaseTools', null],
    ['eyegaze', '眼神调整', '本机计算', '抓取选区', 'K4EyeGaze', '眼神调整模块没加载，重新打开软件再试。'],
    ['psd-video', '修图过程视频', '本机计算', '读取当前文档', 'K4PsdVideo', '修图过程视频模块没加载，重新打开软件再试。'],
    ['seam-review', 'AI 修图痕迹检测', '本机计算', '抓取画布并检测', 'K4SeamReview', '检测模块没有加载，请重新打开软件。'],
  ];
  const ROW = new Map(ROWS.map((r) => [r[0], { key: r[0], title: r[1], tag: r[2], main: r[3], module: r[4], missing: r[5] }]));

  // What the main button opens when its panel installed no run hook of its own.
  const FALLBACK = {
    dlss: ['K4DLSS', 'open', () => []],
    partition: ['K4RegionWorkbench', 'open', (k) => [k]],
    tiles: ['K4RegionWorkbench', 'open', (k) => [k]],
    stitch: ['K4RegionWorkbench', 'open', (k) => [k]],
    'color-match': ['K4ColorTools', 'open', () => ['match']],
    'color-grade': ['K4ColorTools', 'open', () => ['grade']],
    'image-scopes': ['K4ImageScopes', 'open', () => []],
    'batch-queue': ['K4BatchQueue', 'open', () => []],
    hemisynth: ['K4CreativeTools', 'open', (k, p) => [k, p]],
    scene: ['K4CreativeTools', 'open', (k, p) => [k, p]],
    kao: ['K4CreativeTools', 'open', (k, p) => [k, p]],
    eyegaze: ['K4EyeGaze', 'open', () => []],
    'psd-video': ['K4PsdVideo', 'open', () => []],
    'seam-review': ['K4SeamReview', 'run', () => []],
  };

  // ── small helpers ───────────────────────────────────────────────────────────────
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const messageOf = (e) => (e && e.message ? String(e.message) : str(e) || '未知错误');
  const esc = (v) => str(v).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function report(code, message, extra) {
    const E = root.ERR;
    if (E && typeof E.report === 'function') { try { E.report(code, Object.assign({ message: str(message) }, extra || {})); } catch (_) { /* the outlet never throws back */ } }
  }
  function icon(name, size, fallback) {
    const I = root.ICON;
    const m = I && typeof I.render === 'function' ? I.render(name, size) : '';
    return m || esc(fallback || '');
  }
  function parseContent(text) {
    if (text && typeof text === 'object' && !Array.isArray(text)) return Object.assign({}, text);
    try { const v = JSON.parse(str(text)); return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; } catch (_) { return {}; }
  }
  function telemetry(key, step) {
    const T = root.K4Telemetry;
    if (T && typeof T.action === 'function') { try { T.action('tool', key, step); } catch (_) { /* counting never stops a tool */ } }
  }

  // ── the panel table ─────────────────────────────────────────────────────────────
  const PANELS = {};
  // The generic body of a row: the main button first, then the hint when its module is
  // missing. Panel files replace it with the panel's own.
  function genericPanel(row) {
    return () => {
      const missing = row.module && !root[row.module] && row.missing;
      return {
        title: row.title, tag: row.tag,
        body: (row.main ? mainButton(row.main) : '') + (missing ? hint(row.missing) : ''),
      };
    };
  }
  const mainButton = (label) => '<button type="button" class="k4tw-main" data-twrun>' + esc(label) + '</button>';
  const hint = (text) => '<div class="k4tw-hint" role="status">' + esc(text) + '</div>';

  // Base tools: the preset interface draws the real parameter panel into the container.
  function basePanel(row) {
    return () => ({
      title: row.title, tag: row.tag,
      body: '<div class="k4tw-base" data-twbase></div>' + mainButton(row.main),
      onMount(body) {
        const box = body.querySelector('[data-twbase]');
        const B = root.K4BaseTools;
        if (!B || typeof B.mountPanel !== 'function') { box.innerHTML = hint(row.title + '模块没有加载，请重新打开软件。'); return null; }
        body._twRun = () => B.run(row.key);
        let dispose = null;
        try { dispose = B.mountPanel(box, row.key); } catch (e) {
          box.innerHTML = hint(row.title + '：' + messageOf(e));
          throw e;
        }
        return typeof dispose === 'function' ? dispose : null;
      },
    });
  }

  // Editors open into the strip; their own close closes the strip. A module's close saves
  // its project, so the next open of the same module waits for the previous close to settle.
  const editorCloses = new Map();
  const EDITOR_CODES = { K4CreativeTools: 'CREATIVE_TOOL_FAILED', K4CameraLight: 'LIGHTING_FAILED' };
  function closeOf(h) {
    if (typeof h === 'function') return h;
    if (h && typeof h.close === 'function') return () => h.close();
    return null;
  }
  function editorPanel(row) {
    return () => ({
      title: row.title, tag: row.tag, fill: true,
      body: '<div class="k4tw-editor" data-tweditor></div>',
      onMount(body, preset) {
        const box = body.querySelector('[data-tweditor]');
        const name = row.module;
        const code = EDITOR_CODES[name] || 'TOOL_OPEN_FAILED';
        const mod = root[name];
        if (!mod || typeof mod.openInto !== 'function') {
          box.innerHTML = hint(row.title + '模块没有加载，请重新打开软件。');
          report(code, row.title + '模块没有加载，请重新打开软件。');
          return null;
        }
        let disposed = false;
        let selfClosed = false;
        let closer = null;
        const settleClose = () => {
          if (!closer) return;
          const fn = closer;
          closer = null;
          const before = editorCloses.get(name) || Promise.resolve();
          const p = before.then(() => fn()).catch((e) => report(code, messageOf(e))).finally(() => { if (editorCloses.get(name) === p) editorCloses.delete(name); });
          editorCloses.set(name, p);
        };
        const opening = Promise.resolve(editorCloses.get(name)).then(() => {
          if (disposed) return null;
          return mod.openInto(box, row.key, {
            preset,
            onClose: () => {
              selfClosed = true;
              closer = null;
              if (!disposed && box.isConnected) K4ToolWorkbench.close();
            },
          });
        }).then((h) => {
          closer = selfClosed ? null : closeOf(h);
          if (disposed) settleClose();
        }, (e) => {
          if (disposed) return;
          if (!box.childElementCount) box.innerHTML = hint(row.title + '打不开：' + messageOf(e));
          report((e && e.code) || code, messageOf(e));
        });
        void opening;
        return () => { disposed = true; settleClose(); };
      },
    });
  }

  // Eye gaze and process video: the main button first, then the module's own markup, which
  // its mount wires (and may install the main-button hook itself).
  const MODULE_MARKUP = {
    eyegaze: (m) => str(typeof m.previewHtml === 'function' ? m.previewHtml() : '') + str(typeof m.paramsHtml === 'function' ? m.paramsHtml() : ''),
    'psd-video': (m) => str(typeof m.panelHtml === 'function' ? m.panelHtml() : ''),
  };
  function modulePanel(row) {
    return () => {
      const mod = root[row.module];
      const ok = !!(mod && typeof mod.mount === 'function');
      return {
        title: row.title, tag: row.tag,
        body: mainButton(row.main) + (ok ? MODULE_MARKUP[row.key](mod) : hint(row.missing)),
        onMount(body) {
          if (!ok) return null;
          const d = mod.mount(body);
          return typeof d === 'function' ? d : null;
        },
      };
    };
  }

  for (const row of ROW.values()) {
    if (row.module === 'K4BaseTools') PANELS[row.key] = basePanel(row);
    else if (row.main === null) PANELS[row.key] = editorPanel(row);
    else if (MODULE_MARKUP[row.key]) PANELS[row.key] = modulePanel(row);
    else PANELS[row.key] = genericPanel(row);
  }

  // A panel file registers its panel for one of the table's keys; a key outside the table
  // is refused, so a misspelt registration fails loudly instead of never being reached.
  function definePanel(key, describe) {
    const row = ROW.get(str(key));
    if (!row) throw new Error('工具工作面没有这个工具：' + str(key));
    if (typeof describe !== 'function') throw new Error('面板描述必须是函数：' + row.key);
    PANELS[row.key] = (preset) => Object.assign({ title: row.title, tag: row.tag }, describe(preset, row) || {});
    return true;
  }

  // ── host and active tool ────────────────────────────────────────────────────────
  let host = null;
  let active = null;

  function configure(h) { host = h && typeof h === 'object' ? h : null; }
  const canOpen = () => !!(host && typeof host.open === 'function');
  const keys = () => ROWS.map((r) => r[0]);
  const has = (key) => Object.prototype.hasOwnProperty.call(PANELS, str(key));

  // The active record: the preset looked up again in the store, its content parsed (invalid
  // JSON counts as empty), and save, which writes the whole value set back.
  function makeRecord(key, preset) {
    const store = root.PRESETS;
    const id = preset && preset.id ? str(preset.id) : '';
    const live = id && store && typeof store.presetById === 'function' ? store.presetById(id) : null;
    const p = live || preset || null;
    const record = { key, presetId: id, preset: p, vals: parseContent(p && p.content), saving: Promise.resolve() };
    record.save = () => {
      const snapshot = Object.assign({}, record.vals);
      const next = record.saving.then(() => saveValues(record, snapshot));
      record.saving = next.catch(() => {});
      return next;
    };
    return record;
  }
  async function saveValues(record, values) {
    if (!record.presetId) return false;
    const store = root.PRESETS;
    try {
      if (!store || typeof store.savePreset !== 'function' || typeof store.presetById !== 'function') throw new Error('预设模块没有加载，参数没存上');
      const live = store.presetById(record.presetId);
      if (!live) throw new Error('这条预设已经不在了，参数没存上');
      const merged = Object.assign(parseContent(live.content), values);
      await store.savePreset(Object.assign({}, live, { content: JSON.stringify(merged) }));
      return true;
    } catch (e) {
      report('PRESET_SAVE_FAILED', messageOf(e));
      return false;
    }
  }

  function open(key, preset) {
    const k = str(key);
    if (!canOpen() || !has(k)) return null;
    const record = makeRecord(k, preset);
    let title = (ROW.get(k) || {}).title || '工具';
    try { title = str(PANELS[k](record.preset).title) || title; } catch (_) { /* render reports it */ }
    active = record;
    let handle = null;
    try {
      handle = host.open({
        id: 'tool:' + k, title, description: '',
        mount(bodyEl) {
          installTelemetry(bodyEl);
          render(k, bodyEl, record);
          telemetry(k, 'open');
          return () => {
            runCleanup(bodyEl);
            if (active === record) active = null;
          };
        },
      });
    } catch (e) {
      if (active === record) active = null;
      report('TOOL_OPEN_FAILED', messageOf(e));
      return null;
    }
    if (!handle && active === record) active = null;
    return handle || null;
  }

  // Clears the active tool at once: a close while the opening motion still runs leaves
  // nothing behind even before the host has unmounted.
  function close(opts) {
    active = null;
    if (host && typeof host.close === 'function') { try { host.close(opts || {}); } catch (e) { report('TOOL_OPEN_FAILED', messageOf(e)); } }
  }
  function isOpen() {
    if (!active || !host) return false;
    try { return typeof host.isOpen === 'function' ? !!host.isOpen() : true; } catch (_) { return false; }
  }
  const ownsGeometry = () => !!active;
  const current = () => (active ? { key: active.key, presetId: active.presetId, vals: Object.assign({}, active.vals) } : null);

  // ── drawing a panel ─────────────────────────────────────────────────────────────
  function runCleanup(container) {
    const fn = container && container._twCleanup;
    if (!fn) return;
    container._twCleanup = null;
    try { fn(); } catch (e) { root.console.warn(YIELD_TAG + ' 面板清理失败：' + messageOf(e)); }
  }

  function render(key, container, record) {
    runCleanup(container);
    let d;
    try { d = PANELS[key](record.preset) || {}; } catch (e) { d = { title: (ROW.get(key) || {}).title, body: hint(messageOf(e)) }; report('TOOL_OPEN_FAILED', messageOf(e)); }
    container.textContent = '';
    const frame = el('div', 'k4tw' + (d.fill ? ' k4tw-fill' : ''), container);
    frame.dataset.twKey = key;
    const top = el('div', 'k4tw-top', frame);
    const back = el('button', 'k4tw-icon k4tw-back', top);
    back.type = 'button';
    back.title = '返回工具列表（Esc）';
    back.setAttribute('aria-label', '返回工具列表（Esc）');
    back.innerHTML = icon('arrowLeft', 16, '←');
    el('span', 'k4tw-title', top, str(d.title) || (ROW.get(key) || {}).title || '工具');
    const tag = el('span', 'k4tw-tag' + (d.tagClass ? ' ' + d.tagClass : ''), top, str(d.tag));
    tag.hidden = !str(d.tag);
    el('span', 'k4tw-spacer', top);
    const shut = el('button', 'k4tw-icon k4tw-close', top);
    shut.type = 'button';
    shut.title = '全部收起';
    shut.setAttribute('aria-label', '全部收起');
    shut.innerHTML = icon('close', 16, '×');
    const scroll = el('div', 'k4tw-scroll', frame);
    const body = el('div', 'k4tw-body', scroll);
    body.innerHTML = str(d.body);
    const grip = el('div', 'k4tw-grip', frame);
    grip.setAttribute('data-twgrip', '');
    grip.title = '拖这里改宽高（双击恢复默认大小）';

    const unbind = bindControls(body, record);
    const onClick = (e) => {
      const t = e.target && e.target.closest ? e.target : null;
      if (!t) return;
      const run = t.closest('[data-twrun]');
      if (run && body.contains(run)) { if (!run.disabled) runMain(key, body, record); return; }
      const aux = t.closest('[data-twaux]');
      if (aux && body.contains(aux) && !aux.disabled) runAux(aux.getAttribute('data-twaux'), body);
    };
    body.addEventListener('click', onClick);
    back.addEventListener('click', (e) => { e.stopPropagation(); e.preventDefault(); K4ToolWorkbench.close(); });
    shut.addEventListener('click', (e) => { e.stopPropagation(); e.preventDefault(); K4ToolWorkbench.close({ collapseAll: true }); });

    let cleanup = null;
    if (typeof d.onMount === 'function') {
      try { const r = d.onMount(body, record.preset); if (typeof r === 'function') cleanup = r; } catch (e) { report('TOOL_OPEN_FAILED', messageOf(e)); }
    }
    container._twCleanup = () => {
      body.removeEventListener('click', onClick);
      unbind();
      if (cleanup) cleanup();
    };
    return frame;
  }

  function renderInto(key, container, preset) {
    const k = str(key);
    if (!has(k) || !container) return false;
    render(k, container, makeRecord(k, preset));
    return true;
  }

  // Nothing a tool computes starts before the terms of use are accepted: the press waits for
  // the answer, and a refusal starts nothing.
  function runMain(key, body, record) {
    const F = root.K4FirstRun;
    if (!F || typeof F.require !== 'function' || (typeof F.isComplete === 'function' && F.isComplete())) { startMain(key, body, record); return; }
    Promise.resolve().then(() => F.require()).then((ok) => { if (ok === true && body.isConnected) startMain(key, body, record); }, (e) => report('TOOL_OPEN_FAILED', messageOf(e)));
  }
  function startMain(key, body, record) {
    const hook = body._twRun;
    if (typeof hook === 'function') {
      Promise.resolve().then(() => hook()).catch((e) => report('TOOL_OPEN_FAILED', messageOf(e)));
      return;
    }
    const fb = FALLBACK[key];
    const mod = fb ? root[fb[0]] : null;
    if (!fb || !mod || typeof mod[fb[1]] !== 'function') {
      report('TOOL_OPEN_FAILED', '这个工具的工作面还没接上（' + key + '）。功能模块可能没加载，重新打开软件再试。');
      return;
    }
    Promise.resolve().then(() => mod[fb[1]](...fb[2](key, record.preset))).catch((e) => report((e && e.code) || 'TOOL_OPEN_FAILED', messageOf(e)));
  }
  function runAux(name, body) {
    const table = body._twAux || {};
    const fn = Object.prototype.hasOwnProperty.call(table, name) ? table[name] : null;
    if (typeof fn !== 'function') { report('TOOL_OPEN_FAILED', '这个按钮还没接上（' + name + '）。先用工具主页面的对应功能。'); return; }
    Promise.resolve().then(() => fn()).catch((e) => report('TOOL_OPEN_FAILED', messageOf(e)));
  }

  // A panel's live tag (the scopes' state, the DLSS connection).
  function setTag(node, text, className) {
    const frame = node && node.closest ? node.closest('.k4tw') : null;
    const tag = frame ? frame.querySelector('.k4tw-tag') : null;
    if (!tag) return;
    tag.textContent = str(text);
    tag.hidden = !str(text);
    tag.className = 'k4tw-tag' + (className ? ' ' + className : '');
  }

  // Only the tool key and the step word are counted; nothing typed or shown is.
  const telemetryOn = new WeakSet();
  const TRANSFER_WORDS = /transfer|return|place|send/i;
  function stepOf(b) {
    if (b.hasAttribute('data-twrun')) return 'start';
    const cl = b.getAttribute('data-cl'), cr = b.getAttribute('data-creative');
    if (cl === 'run' || cr === 'run') return 'start';
    if (cl === 'stop' || cr === 'stop' || b.getAttribute('data-twreg') === 'stop') return 'stop';
    for (const a of Array.from(b.attributes)) {
      if (a.name.startsWith('data-') && (TRANSFER_WORDS.test(a.name) || TRANSFER_WORDS.test(a.value))) return 'transfer';
    }
    return '';
  }
  function installTelemetry(container) {
    if (!container || telemetryOn.has(container)) return;
    telemetryOn.add(container);
    container.addEventListener('click', (e) => {
      const b = e.target && e.target.closest ? e.target.closest('button') : null;
      const frame = b ? b.closest('.k4tw') : null;
      if (!b || !frame || !container.contains(frame)) return;
      const step = stepOf(b);
      if (step) telemetry(frame.dataset.twKey, step);
    }, true);
  }

  // ── control binding ─────────────────────────────────────────────────────────────
  // Elements carrying data-twp = parameter name show the stored value and store every change;
  // chips (data-twpg group, data-twpv value) light exactly one chip per group. Each change
  // stores the whole value set and tells the panel through "lumivander:tool-param".
  function bindControls(container, record) {
    const vals = record.vals;
    const offs = [];
    const on = (node, type, fn) => { node.addEventListener(type, fn); offs.push(() => node.removeEventListener(type, fn)); };
    const stored = (name) => Object.prototype.hasOwnProperty.call(vals, name);
    const changed = (name, value, node) => {
      vals[name] = value;
      record.save();
      node.dispatchEvent(new root.CustomEvent('lumivander:tool-param', { bubbles: true, detail: { name, value } }));
    };
    const mirror = (name, value) => {
      for (const m of container.querySelectorAll('[data-twpval]')) if (m.getAttribute('data-twpval') === name) m.textContent = str(value);
    };
    const paintSwitch = (node, onState) => {
      node.classList.toggle('on', onState);
      node.setAttribute('aria-checked', onState ? 'true' : 'false');
      if (!node.hasAttribute('role')) node.setAttribute('role', 'switch');
    };
    const truthy = (v) => v === true || v === 1 || v === '1' || v === 'true';
    for (const node of container.querySelectorAll('[data-twp]')) {
      const name = node.getAttribute('data-twp');
      if (!name) continue;
      if (node.classList.contains('k4tw-sw')) {
        paintSwitch(node, stored(name) ? truthy(vals[name]) : node.getAttribute('data-twdefault') === '1' || node.classList.contains('on'));
        on(node, 'click', () => {
          if (node.disabled || node.getAttribute('aria-disabled') === 'true') return;
          const next = !node.classList.contains('on');
          paintSwitch(node, next);
          changed(name, next ? 1 : 0, node);
        });
        continue;
      }
      const tag = node.tagName;
      const type = str(node.getAttribute('type')).toLowerCase();
      if (tag === 'INPUT' && type === 'range') {
        if (stored(name) && Number.isFinite(Number(vals[name]))) node.value = String(vals[name]);
        mirror(name, node.value);
        on(node, 'input', () => { mirror(name, node.value); changed(name, Number(node.value), node); });
        continue;
      }
      if (tag === 'INPUT' && type === 'checkbox') {
        if (stored(name)) node.checked = truthy(vals[name]);
        on(node, 'change', () => changed(name, node.checked ? 1 : 0, node));
        continue;
      }
      if (tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA') {
        if (stored(name)) node.value = str(vals[name]);
        on(node, 'input', () => changed(name, node.value, node));
        if (tag === 'SELECT') on(node, 'change', () => { if (vals[name] !== node.value) changed(name, node.value, node); });
      }
    }
    const groups = new Map();
    for (const chip of container.querySelectorAll('[data-twpg]')) {
      const g = chip.getAttribute('data-twpg');
      if (!groups.has(g)) groups.set(g, []);
      groups.get(g).push(chip);
    }
    for (const [g, chips] of groups) {
      const light = (chosen) => { for (const c of chips) { const isOn = c === chosen; c.classList.toggle('on', isOn); c.setAttribute('aria-pressed', isOn ? 'true' : 'false'); } };
      const chosenChip = stored(g) ? chips.find((c) => c.getAttribute('data-twpv') === str(vals[g])) : null;
      light(chosenChip || chips.find((c) => c.hasAttribute('data-twdefault')) || chips.find((c) => c.classList.contains('on')) || chips[0]);
      for (const c of chips) {
        on(c, 'click', () => {
          if (c.disabled) return;
          light(c);
          changed(g, c.getAttribute('data-twpv'), c);
        });
      }
    }
    return () => { for (const off of offs.splice(0)) off(); };
  }

  // ── gathering the other windows ─────────────────────────────────────────────────
  // The error stack is never gathered: confirmations and blocking errors live there and must
  // stay visible and clickable while a tool is open.
  let gathered = [];
  const restoring = new Set();
  const gatherGen = new WeakMap();
  let animationFailed = false;

  function trace(line) { try { root.console.info(YIELD_TAG + ' ' + line); } catch (_) { /* no console */ } }
  function animationFailure(e) {
    const line = YIELD_TAG + ' 让位动画没能播放：' + messageOf(e);
    try { root.console.warn(line); } catch (_) { /* no console */ }
    const w = root.uiwin;
    if (w && typeof w.debugLog === 'function') { try { Promise.resolve(w.debugLog(line)).catch(() => {}); } catch (_) { /* best effort */ } }
    if (!animationFailed) { animationFailed = true; report('TOOL_OPEN_FAILED', line); }
  }
  const reducedMotion = () => { try { return !!(root.K4Motion && typeof root.K4Motion.reduced === 'function' && root.K4Motion.reduced()); } catch (_) { return false; } };
  const freeMode = () => { try { return !!(root.K4FreeMode && typeof root.K4FreeMode.isActive === 'function' && root.K4FreeMode.isActive()); } catch (_) { return false; } };
  function resolveCard(card) {
    if (card && card.nodeType === 1) return card;
    if (card === 'zones') return doc.getElementById('zones');
    if (card === 'card') return doc.querySelector('#stack > .block-card.is-current') || doc.querySelector('#stack > .block-card');
    if (typeof card === 'string' && card) return doc.getElementById(card);
    return null;
  }
  function shownBox(n) {
    if (!n || !n.isConnected || n.hidden) return null;
    const r = n.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return null;
    const cs = root.getComputedStyle ? root.getComputedStyle(n) : null;
    if (cs && (cs.display === 'none' || cs.visibility === 'hidden' || Number(cs.opacity) === 0)) return null;
    return r;
  }
  const centre = (r) => [r.left + r.width / 2, r.top + r.height / 2];
  function towards(from, to, maxPx, share) {
    const [ax, ay] = centre(from), [bx, by] = centre(to);
    const dx = bx - ax, dy = by - ay, d = Math.hypot(dx, dy);
    if (!d) return [0, 0];
    const step = Math.min(maxPx, share * d);
    return [dx / d * step, dy / d * step];
  }
  function play(node, frames, options) {
    try {
      if (typeof node.animate !== 'function') throw new Error('这个页面不支持动画');
      const a = node.animate(frames, options);
      if (a && a.finished && typeof a.finished.catch === 'function') a.finished.catch(() => { /* cancelled on purpose */ });
      return a;
    } catch (e) { animationFailure(e); return null; }
  }
  function gatheredFrame(move, scale, reduced) {
    return reduced ? { opacity: 0 } : { transform: 'translate(' + move[0].toFixed(1) + 'px,' + move[1].toFixed(1) + 'px) scale(' + scale + ')', opacity: 0 };
  }
  function gather(node, to, delay, isCurrent) {
    const gen = (gatherGen.get(node) || 0) + 1;
    gatherGen.set(node, gen);
    node.classList.add('k4tw-yielded');
    const anim = play(node, [{ transform: 'none', opacity: 1 }, to], { duration: BASE_MS, delay, easing: YIELD_EASE, fill: 'forwards' });
    gathered.push({ node, to, anim, current: !!isCurrent });
  }

  function yieldOut(card) {
    cancelYield();
    const c = resolveCard(card);
    const cr = c && c.isConnected ? c.getBoundingClientRect() : null;
    if (!cr) return 0;
    const reduced = reducedMotion();
    const cards = Array.from(doc.querySelectorAll('#stack > .block-card')).filter((n) => n !== c).map((n) => [n, shownBox(n)]).filter((x) => x[1]);
    if (freeMode()) {
      cards.forEach(([n, r], i) => gather(n, gatheredFrame(towards(r, cr, 56, 0.35), 0.9, reduced), Math.min(i, 8) * 22));
    } else {
      cards.sort((a, b) => a[1].top - b[1].top).forEach(([n, r], i) => gather(n, gatheredFrame([cr.left - r.left, cr.top - r.top], 1, reduced), Math.min(i, 3) * 34));
    }
    const zones = doc.getElementById('zones');
    const zr = zones && zones !== c && !zones.contains(c) ? shownBox(zones) : null;
    if (zr) gather(zones, gatheredFrame(towards(zr, cr, 56, 0.35), 0.94, reduced), 0);
    const tasks = doc.getElementById('tasks');
    const tr = tasks && tasks.childElementCount ? shownBox(tasks) : null;
    if (tr) gather(tasks, gatheredFrame(towards(tr, cr, 56, 0.35), 0.92, reduced), 50);
    if (doc.body) doc.body.dataset.k4twYield = String(gathered.length);
    trace('让位 ' + gathered.length + ' 个窗口');
    return gathered.length;
  }

  function morphCurrentOut(card) {
    const c = resolveCard(card);
    if (!c || !c.isConnected) return;
    const gen = (gatherGen.get(c) || 0) + 1;
    gatherGen.set(c, gen);
    c.classList.add('k4tw-yielded');
    const to = { opacity: 0 };
    const anim = play(c, [{ opacity: 1 }, to], { duration: BASE_MS, delay: 60, easing: MORPH_EASE, fill: 'forwards' });
    gathered = gathered.filter((g) => g.node !== c);
    gathered.push({ node: c, to, anim, current: true });
  }

  function keepSet(keep) {
    const out = new Set();
    if (keep === true) { const z = doc.getElementById('zones'); if (z) out.add(z); return out; }
    if (Array.isArray(keep)) for (const k of keep) { const n = resolveCard(k); if (n) out.add(n); }
    return out;
  }
  function restoreYield(options) {
    const o = options || {};
    const currentDelay = Number.isFinite(Number(o.currentDelay)) ? Number(o.currentDelay) : 160;
    const othersDelay = Number.isFinite(Number(o.othersDelay)) ? Number(o.othersDelay) : 280;
    const keep = keepSet(o.keep);
    const kept = [];
    let longest = 0;
    let order = 0;
    for (const g of gathered) {
      if (keep.has(g.node)) { kept.push(g); continue; }
      const delay = g.current ? currentDelay : othersDelay + Math.min(order++, 8) * 28;
      const duration = g.current ? 220 : 280;
      const gen = gatherGen.get(g.node);
      const back = play(g.node, [g.to, { transform: 'none', opacity: 1 }], { duration, delay, easing: MORPH_EASE, fill: 'backwards' });
      if (g.anim) { try { g.anim.cancel(); } catch (_) { /* already gone */ } }
      const release = () => { restoring.delete(entry); if (gatherGen.get(g.node) === gen) g.node.classList.remove('k4tw-yielded'); };
      const entry = { node: g.node, anim: back };
      restoring.add(entry);
      if (back && back.finished) back.finished.then(release, () => {});
      else release();
      longest = Math.max(longest, delay + duration);
    }
    gathered = kept;
    if (doc.body) { if (kept.length) doc.body.dataset.k4twYield = String(kept.length); else delete doc.body.dataset.k4twYield; }
    trace('放回窗口，最长 ' + longest + ' ms' + (kept.length ? '，留下 ' + kept.length + ' 个' : ''));
    return longest;
  }

  function cancelYield() {
    for (const g of gathered) {
      gatherGen.set(g.node, (gatherGen.get(g.node) || 0) + 1);
      if (g.anim) { try { g.anim.cancel(); } catch (_) { /* already gone */ } }
      g.node.classList.remove('k4tw-yielded');
    }
    for (const r of restoring) {
      gatherGen.set(r.node, (gatherGen.get(r.node) || 0) + 1);
      if (r.anim) { try { r.anim.cancel(); } catch (_) { /* already gone */ } }
      r.node.classList.remove('k4tw-yielded');
    }
    gathered = [];
    restoring.clear();
    if (doc.body) delete doc.body.dataset.k4twYield;
  }

  // ── the preset picker ───────────────────────────────────────────────────────────
  function tagName(preset) {
    const p = preset || {};
    const provider = str(p.provider).trim().toLowerCase();
    if (provider.startsWith('comfy')) return 'ComfyUI';
    if (provider === 'forge') return 'Forge';
    if (provider === 'rh' || provider === 'runninghub') return 'RunningHub';
    if (p.workflow || p.forgeWorkflow) return '工作流';
    return '';
  }
  const PICKER_PLACEHOLDER = '点这里选预设，也可以直接打字搜';
  function pickerHtml(placeholder, disabled) {
    return '<div class="k4tw-picker" data-twpicker><input type="text" class="k4tw-pickerfield" data-twpickerfield autocomplete="off" spellcheck="false" placeholder="'
      + esc(placeholder || PICKER_PLACEHOLDER) + '"' + (disabled ? ' disabled' : '') + '><div class="k4tw-pickerlist" data-twpickerlist role="listbox" hidden></div></div>';
  }
  function pickerMount(box, opts) {
    const o = opts || {};
    const field = box && box.querySelector('[data-twpickerfield]');
    const list = box && box.querySelector('[data-twpickerlist]');
    if (!field || !list) return null;
    let presets = [];
    const extra = (Array.isArray(o.extra) ? o.extra : []).map((x) => ({ id: str(x && x.id), title: str(x && x.title), extra: true }));
    let chosen = str(o.initial);
    let openNow = false;
    const all = () => extra.concat(presets);
    const find = (id) => all().find((p) => str(p.id) === id) || null;
    const titleOf = (id) => { const p = find(id); return p ? str(p.title) : ''; };
    function rows() {
      const q = field.value.trim().toLowerCase();
      const showingChosen = field.value === titleOf(chosen);
      const hits = presets.filter((p) => {
        if (!q || showingChosen || str(p.id) === chosen) return true;
        return str(p.title).toLowerCase().includes(q) || tagName(p).toLowerCase().includes(q);
      });
      return extra.concat(hits);
    }
    function draw() {
      list.textContent = '';
      const shown = rows();
      if (!shown.length) {
        el('div', 'k4tw-pickerempty', list, presets.length ? '没有匹配的预设' : '还没有预设：先去「生成预设」里建一条');
        return shown;
      }
      for (const p of shown) {
        const row = el('div', 'k4tw-pickerrow' + (str(p.id) === chosen ? ' on' : ''), list);
        row.setAttribute('role', 'option');
        row.dataset.id = str(p.id);
        el('span', 'k4tw-pickertitle', row, str(p.title) || '未命名');
        const t = p.extra ? '' : tagName(p);
        if (t) el('span', 'k4tw-pickertag', row, t);
        row.addEventListener('click', () => choose(str(p.id)));
      }
      return shown;
    }
    function show() { openNow = true; list.hidden = false; draw(); }
    function hide() { openNow = false; list.hidden = true; field.value = titleOf(chosen); }
    function choose(id) {
      chosen = id;
      hide();
      if (typeof o.onChoose === 'function') { try { o.onChoose(id, find(id)); } catch (e) { root.console.warn(YIELD_TAG + ' 选预设回调出错：' + messageOf(e)); } }
    }
    field.addEventListener('focus', () => { if (field.disabled) return; show(); try { field.select(); } catch (_) { /* not selectable */ } });
    field.addEventListener('click', () => { if (!openNow && !field.disabled) show(); });
    field.addEventListener('input', () => { if (!openNow) { openNow = true; list.hidden = false; } draw(); });
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        const first = rows()[0];
        if (first) choose(str(first.id)); else hide();
      } else if (e.key === 'Escape') {
        // The list closes and the field lets go; the strip stays open.
        e.preventDefault();
        e.stopPropagation();
        hide();
        field.blur();
      }
    });
    field.addEventListener('blur', () => { if (openNow) hide(); });
    // A press on the list keeps the focus in the field, so the click on a row arrives.
    list.addEventListener('mousedown', (e) => e.preventDefault());
    field.value = titleOf(chosen);
    return {
      setPresets(next) {
        presets = (Array.isArray(next) ? next : []).filter((p) => p && p.id !== undefined && p.id !== null);
        if (openNow) draw(); else field.value = titleOf(chosen);
      },
      setDisabled(flag) { field.disabled = !!flag; if (flag) hide(); },
      value: () => chosen,
      set(id) { chosen = str(id); if (!openNow) field.value = titleOf(chosen); else draw(); },
    };
  }
  const K4PresetPicker = Object.freeze({ html: pickerHtml, mount: pickerMount, tagName, PLACEHOLDER: PICKER_PLACEHOLDER });

  const K4ToolWorkbench = Object.freeze({
    PANELS, ROWS: ROWS.map((r) => r.slice()),
    configure, open, close, canOpen, isOpen, ownsGeometry, keys, has, renderInto, current,
    definePanel, bindControls, setTag,
    yieldOut, morphCurrentOut, restoreYield, cancelYield,
    ui: Object.freeze({ esc, el, hint, mainButton, report, messageOf }),
  });
  root.K4ToolWorkbench = K4ToolWorkbench;
  root.K4PresetPicker = K4PresetPicker;
})(window);
