/* K4MainCardShortcuts — the faces of the settings, projects, assistant and debug main cards:
 * frequent actions and honest status on the card itself, so the user rarely opens level 2.
 * The records card's face belongs to the records host; "history" here only asks it to reload.
 * Faces are built once and afterwards only their texts, classes and control values change:
 * they refresh often, and rebuilding would break hover and a field being typed into.
 *
 * configure(host), mountAll(), mount(id), refresh(id), refreshHistory()
 * host: navigate(card, zone, options), settings, settingsScope, readSetting(face, control),
 * settingsSummary(), openPerformance(), copyLogs(), debugSummary(), error(code, error) */
(function (root) {
  'use strict';

  const CARD_IDS = Object.freeze(['settings', 'history', 'projects', 'assistant', 'debug']);
  const ERROR_CODES = Object.freeze({ projects: 'PROJECT_PLANNER_FAILED', assistant: 'ASSISTANT_OPERATION_FAILED' });
  const FLASH_MS = 520;
  const FLASH_EASE = 'cubic-bezier(.22,.9,.32,1)';
  const ACCENT_DEFAULT = '211 100% 68%';
  const NOTE_MS = 4000;
  const ACCOUNT_OUT = '未登录：平台积分和平台算力都用不了；只用自己的 Key 不受影响';

  const ROWS = Object.freeze([
    { id: 'account', label: '账号', section: 'account', highlight: '[data-account-email]' },
    { id: 'provider', label: 'API 服务', section: 'own', highlight: '[data-setting="provider"]' },
    { id: 'compute', label: '工作流引擎', section: 'workflow', highlight: '' },
  ]);
  const SWITCHES = Object.freeze([
    { id: 'free', label: '自由摆放', key: 'freeMode' },
    { id: 'autogroup', label: '自动编组', key: 'autoGroup' },
    { id: 'autoalign', label: '自动对齐', key: 'autoAlign' },
    { id: 'sound', label: '完成音效', key: 'soundEnabled' },
    { id: 'hover', label: '悬停看大图', key: 'hoverOpensPreview' },
  ]);
  // In this order the ten tags fill three lines of the face.
  const JUMPS = Object.freeze([
    { id: 'checkpoint', label: '检查点', kind: 'state', section: 'storage', highlight: '[data-setting="checkpointEnabled"]' },
    { id: 'glass', label: '毛玻璃', kind: 'state', section: 'appearance', highlight: '[data-setting="blur"]' },
    { id: 'theme', label: '配色', kind: 'jump', section: 'theme' },
    { id: 'shortcut', label: '快捷键', kind: 'jump', section: 'shortcuts' },
    { id: 'compute', label: '出图', kind: 'value', section: 'platform' },
    { id: 'feather', label: '边缘羽化', kind: 'state', section: 'feather', highlight: '[data-setting="returnFeather"]' },
    { id: 'ps', label: 'PS 联动', kind: 'jump', section: 'photoshop' },
    { id: 'cache', label: '缓存', kind: 'value', section: 'cache', highlight: '[data-setting="cacheCapacityGB"]' },
    { id: 'assistant', label: '助手模型', kind: 'jump', section: 'assistant' },
    { id: 'layout', label: '布局恢复', kind: 'jump', section: 'layout' },
  ]);
  const FLOW_SOURCES = Object.freeze({ local: '本地 ComfyUI', own: '自己的在线服务', platform: '平台云算力' });

  let host = {};
  let epoch = 0;
  let backendWatched = false;
  const faces = new Map();   // card id -> face container
  const notes = new Map();   // card id -> {text, timer}: a short answer to the last action

  const doc = () => root.document;
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function setText(node, value) { const t = text(value); if (node && node.textContent !== t) node.textContent = t; }
  function setTitle(node, value) { if (node && node.title !== value) node.title = value; }
  function toggle(node, cls, on) { if (node && node.classList.contains(cls) !== !!on) node.classList.toggle(cls, !!on); }
  function value(name) { const v = host[name]; return typeof v === 'function' ? v() : v; }
  function settings() { return value('settings') || {}; }
  function call(name, ...args) { return typeof host[name] === 'function' ? host[name](...args) : undefined; }
  function report(code, e) {
    if (typeof host.error === 'function') { try { host.error(code, e); return; } catch (_) { /* fall through */ } }
    if (root.console) root.console.warn('[卡面] ' + code + ' ' + text(e && e.message ? e.message : e));
  }
  function broadcastRecords() {
    try { root.dispatchEvent(new root.CustomEvent('lumivander:records-changed')); } catch (_) { /* no events */ }
  }
  function freeModeNow() {
    const fm = root.K4FreeMode;
    if (fm && typeof fm.isActive === 'function') { try { return !!fm.isActive(); } catch (_) { /* fall back to the setting */ } }
    return settings().freeMode === true;
  }
  function settingValue(key) { return key === 'freeMode' ? freeModeNow() : settings()[key]; }
  function button(parent, label, action, extra) {
    const b = el('button', 'qc-btn' + (extra && extra.primary ? ' primary' : '') + (extra && extra.cls ? ' ' + extra.cls : ''), parent, label);
    b.type = 'button';
    b.setAttribute('data-quick-action', action);
    if (extra && extra.zone !== undefined) b.dataset.zone = String(extra.zone);
    return b;
  }
  function help(parent, heading, body) {
    const h = el('div', 'qc-head full', parent);
    el('span', 'qc-heading', h, heading);
    if (body) el('p', 'qc-help full', parent, body);
    return h;
  }
  function setNote(id, message) {
    const old = notes.get(id);
    if (old && old.timer) clearTimeout(old.timer);
    const rec = { text: text(message), timer: null };
    notes.set(id, rec);
    rec.timer = setTimeout(() => { if (notes.get(id) === rec) { notes.delete(id); refresh(id); } }, NOTE_MS);
  }
  function noteOf(id) { const n = notes.get(id); return n ? n.text : ''; }

  // ── Faces ────────────────────────────────────────────────────────────────────────
  function buildSettings(face) {
    const rows = el('div', 'qc-rows full', face);
    for (const r of ROWS) {
      const b = button(rows, '', 'jump', { cls: 'qc-row' });
      b.dataset.row = r.id;
      b.dataset.section = r.section;
      if (r.highlight) b.dataset.highlight = r.highlight;
      el('i', 'qc-dot', b);
      el('span', 'qc-label', b, r.label);
      el('b', 'qc-value', b);
      el('span', 'qc-extra', b);
    }
    const sw = el('div', 'qc-group full', face);
    el('div', 'qc-group-head', sw, '开关 · 点一下切换');
    const swTags = el('div', 'qc-tags', sw);
    for (const s of SWITCHES) {
      const tag = el('label', 'qc-tag qc-switch-tag off', swTags);
      tag.dataset.tag = s.id;
      const box = el('input', 'qc-tag-box', tag);
      box.type = 'checkbox';
      box.setAttribute('data-setting', s.key);
      el('i', '', tag);
      el('span', 'qc-tl', tag, s.label);
    }
    const jg = el('div', 'qc-group full', face);
    el('div', 'qc-group-head', jg, '去设置 · 点一下跳过去');
    const jTags = el('div', 'qc-tags', jg);
    for (const j of JUMPS) {
      const b = button(jTags, '', 'jump', { cls: 'qc-tag off' });
      b.dataset.tag = j.id;
      b.dataset.kind = j.kind;
      b.dataset.section = j.section;
      if (j.highlight) b.dataset.highlight = j.highlight;
      if (j.kind === 'state') el('i', '', b);
      el('span', 'qc-tl', b, j.label);
      if (j.kind === 'jump') el('span', 'qc-arrow', b, '›');
      if (j.kind === 'value') { b.appendChild(doc().createTextNode(' ')); el('b', 'qc-tv', b); }
    }
  }
  function buildProjects(face) {
    help(face, '当前项目', '这里选择的项目与三级项目进度页一致。新建项目只建立本机记录，不改动 Photoshop 文件。');
    const select = el('select', 'qc-select full', face);
    select.setAttribute('data-quick-project', '');
    select.setAttribute('aria-label', '当前项目');
    const name = el('input', 'qc-input full', face);
    name.type = 'text';
    name.maxLength = 160;
    name.placeholder = '输入名称后新建';
    name.setAttribute('aria-label', '新项目名称');
    name.setAttribute('data-quick-project-name', '');
    button(face, '新建项目', 'create-project', { primary: true });
    button(face, '管理图片', 'project-progress');
    button(face, '添加日程', 'new-schedule');
    button(face, 'Eagle 归档', 'eagle');
    el('div', 'qc-status full', face).setAttribute('role', 'status');
  }
  function buildAssistant(face) {
    help(face, '快速对话', '与三级助手使用同一会话、模型和权限。首次使用、联网与敏感操作仍走原有确认。');
    const area = el('textarea', 'qc-text full', face);
    area.rows = 3;
    area.maxLength = 12000;
    area.placeholder = '例如：帮我整理这张照片的修图步骤';
    area.setAttribute('aria-label', '告诉助手你要做什么');
    area.setAttribute('data-quick-assistant-text', '');
    button(face, '发送', 'assistant-send', { primary: true });
    button(face, '停止', 'assistant-stop');
    button(face, '查看对话', 'assistant-view', { zone: 0 });
    button(face, '选择模型', 'assistant-view', { zone: 1 });
    button(face, '查看权限', 'assistant-view', { zone: 2 });
    button(face, '恢复节点', 'assistant-view', { zone: 3 });
    el('div', 'qc-status full', face).setAttribute('role', 'status');
  }
  function buildDebug(face) {
    help(face, '运行与排查', '常用诊断放在卡面。报错模拟、清空日志和重启等操作保留在三级，避免误触。');
    const sw = el('label', 'qc-switch full', face);
    el('span', 'qc-switch-label', sw, '详细调试日志');
    const box = el('input', 'qc-switch-box', sw);
    box.type = 'checkbox';
    box.setAttribute('data-setting', 'debugMode');
    el('i', 'qc-knob', sw);
    button(face, '性能监视', 'perf', { primary: true });
    button(face, '网络体检', 'netdoctor');
    button(face, '复制日志', 'copy-logs');
    button(face, '查看日志', 'logs');
    button(face, '桥接日志', 'bridge-logs');
    button(face, '报错工具', 'error-tools');
    button(face, '从零重走首次引导', 'restart-guide', { cls: 'full' });
    el('div', 'qc-status full', face).setAttribute('role', 'status');
  }
  const BUILDERS = { settings: buildSettings, projects: buildProjects, assistant: buildAssistant, debug: buildDebug };

  function agentZone() { const z = root.K4AgentZone; return z && typeof z.mountFace === 'function' ? z : null; }

  // `paint` false leaves the new face's values to the caller (mountAll paints them once).
  function mount(id, paint = true) {
    if (id === 'history') return false;
    const card = doc().querySelector('[data-card="' + id + '"]');
    const face = card ? card.querySelector('.bc-fields') : null;
    if (!face) return;
    if (faces.has(id)) { refresh(id); return; }
    faces.set(id, face);
    face.classList.add('quick-card');
    face.dataset.quickCard = id;
    if (id === 'assistant' && agentZone()) {
      face.dataset.quickAgentFace = '1';
      agentZone().mountFace(face);
      return;
    }
    face.textContent = '';
    BUILDERS[id](face);
    if (id === 'settings' && !backendWatched) {
      const be = root.K4Backend;
      if (be && typeof be.onChange === 'function') { backendWatched = true; be.onChange(() => refresh('settings')); }
    }
    wireFace(id, face);
    if (paint) { refreshSettings(); refresh(id); }
    return true;
  }

  function wireFace(id, face) {
    face.addEventListener('change', (e) => {
      const t = e.target;
      if (!t || !face.contains(t)) return;
      if (t.matches('[data-quick-project]')) {
        const ps = root.K4ProjectSchedule;
        if (ps && typeof ps.selectProject === 'function') { try { ps.selectProject(t.value); } catch (err) { report(ERROR_CODES.projects, err); } }
        refresh('projects');
        return;
      }
      // The save announces itself ("lumivander:settings-changed", or the free placement's own
      // notice), and the faces follow from there: free placement may still refuse.
      if (t.matches('[data-setting]')) call('readSetting', face, t);
    });
    face.addEventListener('input', (e) => {
      const t = e.target;
      if (t && t.type === 'range' && t.matches('[data-setting]')) call('readSetting', face, t);
    });
    face.addEventListener('keydown', (e) => {
      const t = e.target;
      if (e.key !== 'Enter' || e.isComposing || !t || t.tagName === 'TEXTAREA' || !t.matches('[data-quick-project-name]')) return;
      e.preventDefault();
      const create = face.querySelector('[data-quick-action="create-project"]');
      if (create) create.click();
    });
    face.addEventListener('click', (e) => {
      const b = e.target && e.target.closest ? e.target.closest('[data-quick-action]') : null;
      if (!b || !face.contains(b)) return;
      e.preventDefault();
      e.stopPropagation();
      if (b.disabled) return;
      runAction(id, face, b);
    });
  }

  function runAction(id, face, b) {
    const at = epoch;
    b.disabled = true;
    b.dataset.running = '1';
    const done = () => {
      if (at !== epoch) return;
      b.disabled = false;
      delete b.dataset.running;
      refresh(id);
    };
    let result;
    try { result = action(id, face, b, at); } catch (e) { if (at === epoch) report(ERROR_CODES[id] || 'LAYOUT_FAILED', e); done(); return; }
    Promise.resolve(result).then(done, (e) => { if (at === epoch) report(ERROR_CODES[id] || 'LAYOUT_FAILED', e); done(); });
  }

  function flash(b) {
    if (!b || typeof b.animate !== 'function') return;
    let accent = '';
    try { accent = root.getComputedStyle(b).getPropertyValue('--accent-hsl').trim(); } catch (_) { accent = ''; }
    try { b.animate([{ backgroundColor: 'hsl(' + (accent || ACCENT_DEFAULT) + ' / .45)' }, { backgroundColor: 'transparent' }], { duration: FLASH_MS, easing: FLASH_EASE }); } catch (_) { /* no animation */ }
  }

  function action(id, face, b, at) {
    const kind = b.getAttribute('data-quick-action');
    const ps = root.K4ProjectSchedule;
    const panel = root.K4AssistantPanel;
    switch (kind) {
      case 'jump': {
        flash(b);
        const opts = { section: b.dataset.section || 'account' };
        if (b.dataset.highlight) opts.highlight = b.dataset.highlight;
        return call('navigate', 'settings', 0, opts);
      }
      case 'create-project': {
        const field = face.querySelector('[data-quick-project-name]');
        const name = text(field && field.value).trim();
        if (!name) { if (field) field.focus(); return undefined; }
        if (!ps || typeof ps.createProject !== 'function') throw new Error('项目与日程模块没加载起来（project-schedule）。');
        return Promise.resolve(ps.createProject(name)).then(() => { if (at === epoch && field) field.value = ''; });
      }
      case 'project-progress': return call('navigate', 'projects', 0);
      case 'eagle': return call('navigate', 'projects', 3);
      case 'new-schedule':
        if (!ps || typeof ps.openNewSchedule !== 'function') throw new Error('项目与日程模块没加载起来（project-schedule）。');
        return ps.openNewSchedule();
      case 'assistant-send': {
        const area = face.querySelector('[data-quick-assistant-text]');
        const message = text(area && area.value).trim();
        if (!message) { if (area) area.focus(); return undefined; }
        if (!panel || typeof panel.sendQuickMessage !== 'function') throw new Error('助手面板没加载起来（assistant-panel）。');
        return Promise.resolve(panel.sendQuickMessage(message)).then((r) => {
          if (at === epoch && r && r.ok !== false && area && area.value.trim() === message) area.value = '';
        });
      }
      case 'assistant-stop':
        if (!panel || typeof panel.stopQuickMessage !== 'function') throw new Error('助手面板没加载起来（assistant-panel）。');
        return panel.stopQuickMessage();
      case 'assistant-view': return call('navigate', 'assistant', Number(b.dataset.zone) || 0);
      case 'perf': return call('openPerformance');
      case 'netdoctor': {
        const nd = root.K4NetworkDoctor;
        if (!nd || typeof nd.open !== 'function') throw new Error('网络体检没加载起来（network-doctor）。');
        return nd.open();
      }
      case 'copy-logs':
        return Promise.resolve(call('copyLogs')).then((ok) => { if (at === epoch && ok !== false) setNote('debug', '日志已复制'); });
      case 'logs': return call('navigate', 'debug', 2);
      case 'bridge-logs': return call('navigate', 'debug', 2, { logKind: 1 });
      case 'error-tools': return call('navigate', 'debug', 1);
      case 'restart-guide': return restartGuide(at);
      default: return undefined;
    }
  }

  // The question comes before the guide opens: the guide freezes the main window.
  function restartGuide(at) {
    const setup = root.K4Setup;
    if (!setup || typeof setup.restartGuide !== 'function') { setNote('debug', '这一版没有新首次引导'); return undefined; }
    const go = () => Promise.resolve().then(() => setup.restartGuide()).then(
      () => { if (at === epoch) setNote('debug', '首次引导已经打开（全屏）'); },
      (e) => {
        if (at !== epoch) return;
        setNote('debug', '没打开：' + text(e && e.message ? e.message : e));
        report('SETUP_OPERATION_FAILED', e);
      });
    const ui = root.UI;
    if (!ui || typeof ui.dialog !== 'function') return go();
    return new Promise((resolve) => {
      const handle = ui.dialog({
        title: '从零重走首次引导？',
        body: '会当成新装的软件再走一遍：清掉引导进度、问卷答案和条款同意记录（第二步要重新点同意）。走到「使用习惯」时会按这台电脑自动套用推荐设置（会改到你现在的设置）。',
        detail: '不会动：已经填好的 Key、登录状态、预设、新手教程每章看没看过的记录。引导打开后主界面会冻住，走完或点右上角「退出软件」才能离开。',
        confirm: '从零开始',
        cancel: '算了',
        onConfirm: () => { go().then(resolve, resolve); },
        onCancel: () => resolve(),
      });
      if (!handle) resolve();
    });
  }

  // ── Refresh ──────────────────────────────────────────────────────────────────────
  function refreshSettings() {
    const scope = text(value('settingsScope'));
    const keys = new Set();
    for (const face of faces.values()) {
      face.dataset.settingsScope = scope;
      face.querySelectorAll('[data-setting]').forEach((c) => keys.add(c.getAttribute('data-setting')));
    }
    const active = doc().activeElement;
    // Writing values adds or removes no control: one look at the page serves every key.
    const byKey = new Map();
    doc().querySelectorAll('[data-setting]').forEach((c) => {
      const key = c.getAttribute('data-setting');
      if (!byKey.has(key)) byKey.set(key, []);
      byKey.get(key).push(c);
    });
    for (const key of keys) {
      const v = settingValue(key);
      (byKey.get(key) || []).forEach((c) => {
        if (c.type === 'checkbox') { if (c.checked !== (v === true)) c.checked = v === true; return; }
        if (c === active) return;
        const t = text(v);
        if (c.value !== t) c.value = t;
        if (c.classList.contains('nsl-range')) {
          const min = Number(c.min) || 0;
          const max = Number(c.max) || 100;
          const pct = max > min ? ((Number(v) - min) / (max - min)) * 100 : 0;
          c.style.setProperty('--fill', (Math.round(pct * 10) / 10) + '%');
          const out = c.parentElement ? c.parentElement.querySelector('[data-nsl-val]') : null;
          if (out) setText(out, t + (c.dataset.nslSuffix || ''));
          c.dataset.nslPrev = t;
        }
      });
    }
    paintSettings();
  }

  function pointsText(p) {
    const n = (v) => Number(v).toLocaleString('zh-CN');
    return '通用 ' + n(p.common) + ' · Banana ' + n(p.banana);
  }
  function paintRow(b, label, val, extra, dot, tooltip) {
    setText(b.querySelector('.qc-value'), val);
    setText(b.querySelector('.qc-extra'), extra);
    toggle(b.querySelector('.qc-dot'), 'on', dot);
    toggle(b, 'has-dot', b.dataset.row !== 'compute');
    setTitle(b, label + '：' + tooltip + (extra ? '；' + extra : '') + '（点击去设置里看）');
  }
  function paintSettings() {
    const face = faces.get('settings');
    if (!face || face.dataset.quickAgentFace) return;
    let s = {};
    try { s = value('settingsSummary') || {}; } catch (e) { report('LAYOUT_FAILED', e); s = {}; }
    const row = (id) => face.querySelector('[data-row="' + id + '"]');
    const signed = !!s.signedIn;
    const points = s.points && typeof s.points === 'object' ? s.points : null;
    const accountExtra = !signed ? '积分 未登录' : points ? pointsText(points) : '积分 读取中';
    paintRow(row('account'), '账号', signed ? '已登录' : '未登录', accountExtra, signed, signed ? (text(s.email) || '已登录') : ACCOUNT_OUT);
    const provider = text(s.providerLabel) + (s.providerReady === null ? ' · 读取中' : s.providerReady ? ' · 已配置' : ' · 未配置');
    paintRow(row('provider'), 'API 服务', provider, '', !!s.providerReady, provider);
    const flow = FLOW_SOURCES[text(s.flowSource)] || FLOW_SOURCES.local;
    paintRow(row('compute'), '工作流引擎', flow, '', false, flow);
    const states = { free: s.freeMode, autogroup: s.autoGroup, autoalign: s.autoAlign, sound: s.sound, hover: s.hoverPreview };
    for (const sw of SWITCHES) {
      const tag = face.querySelector('[data-tag="' + sw.id + '"]');
      const on = sw.key === 'freeMode' ? freeModeNow() : !!states[sw.id];
      toggle(tag, 'on', on);
      toggle(tag, 'off', !on);
      setTitle(tag, sw.label + '：' + (on ? '开' : '关') + '（点一下切换）');
    }
    const jumpStates = { checkpoint: !!s.checkpoint, glass: Number(s.blur) > 0, feather: !!s.feather };
    for (const j of JUMPS) {
      const tag = face.querySelector('.qc-tags [data-tag="' + j.id + '"][data-kind]');
      if (!tag) continue;
      if (j.kind === 'state') {
        const on = jumpStates[j.id];
        toggle(tag, 'on', on);
        toggle(tag, 'off', !on);
        setTitle(tag, j.label + '：' + (on ? '开' : '关') + '（点击去设置里调）');
      } else if (j.kind === 'jump') {
        toggle(tag, 'off', true);
        setTitle(tag, '去设置里的「' + j.label + '」');
      } else {
        const platform = j.id === 'compute' && text(s.imageSource) === 'platform';
        const gb = Number(s.cacheGB);
        const val = j.id === 'compute' ? (platform ? '平台积分' : '自带 Key') : (Number.isFinite(gb) && gb > 0 ? String(gb) : '—') + ' GB';
        setText(tag.querySelector('.qc-tv'), val);
        toggle(tag, 'warn', platform);
        toggle(tag, 'off', !platform);
        setTitle(tag, j.label + '：' + val + '（点击去设置里改）');
      }
    }
  }

  function refreshProjects(face) {
    const ps = root.K4ProjectSchedule;
    let q = null;
    try { q = ps && typeof ps.quickState === 'function' ? ps.quickState() : null; } catch (e) { report(ERROR_CODES.projects, e); q = null; }
    const projects = q && Array.isArray(q.projects) ? q.projects : [];
    const select = face.querySelector('[data-quick-project]');
    const focused = select === doc().activeElement;
    const keep = select.value;
    const sig = JSON.stringify(projects.map((p) => [p.id, p.name]));
    if (select.dataset.sig !== sig) {
      select.dataset.sig = sig;
      select.textContent = '';
      if (!projects.length) el('option', '', select, '尚未创建项目').value = '';
      for (const p of projects) el('option', '', select, text(p.name)).value = text(p.id);
      if (projects.some((p) => text(p.id) === keep)) select.value = keep;
    }
    if (!focused && q && projects.some((p) => text(p.id) === text(q.projectId))) select.value = text(q.projectId);
    const chosen = projects.find((p) => text(p.id) === select.value);
    const status = face.querySelector('.qc-status');
    setText(status, noteOf('projects') || (chosen ? (Number(chosen.itemCount) || 0) + ' 张图片 · ' + (Number(q && q.dueCount) || 0) + ' 条待办提醒' : '新建项目后添加需要跟踪的图片'));
  }

  function refreshAssistant(face) {
    if (face.dataset.quickAgentFace) return;
    const panel = root.K4AssistantPanel;
    let q = null;
    try { q = panel && typeof panel.quickState === 'function' ? panel.quickState() : null; } catch (_) { q = null; }
    const busy = !!(q && q.busy);
    const send = face.querySelector('[data-quick-action="assistant-send"]');
    const stop = face.querySelector('[data-quick-action="assistant-stop"]');
    if (send && !send.dataset.running) send.disabled = busy;
    if (stop && !stop.dataset.running) stop.disabled = !busy;
    let status;
    if (busy) status = '助手正在处理，可随时停止';
    else if (q && text(q.lastReply).trim()) status = text(q.lastReply);
    else if (q && q.ready) status = text(q.model) || '模型已连接';
    else status = '先选择模型，再发送消息';
    setText(face.querySelector('.qc-status'), noteOf('assistant') || status);
  }

  function refreshDebug(face) {
    let summary = '';
    try { summary = text(value('debugSummary')); } catch (_) { summary = ''; }
    setText(face.querySelector('.qc-status'), noteOf('debug') || summary);
  }

  function refresh(id) {
    const face = faces.get(id);
    if (!face) return;
    try {
      if (id === 'settings') refreshSettings();
      else if (id === 'projects') refreshProjects(face);
      else if (id === 'assistant') refreshAssistant(face);
      else if (id === 'debug') refreshDebug(face);
    } catch (e) { report(ERROR_CODES[id] || 'LAYOUT_FAILED', e); }
  }

  function mountAll() {
    // The faces are painted once all are built: painting the settings' values looks at every
    // control of the page, which each face's own mount did again.
    const built = CARD_IDS.filter((id) => mount(id, false));
    if (built.length) {
      refreshSettings();
      for (const id of built) if (id !== 'settings') refresh(id);
    }
    broadcastRecords();
  }

  // ── Events ───────────────────────────────────────────────────────────────────────
  if (root && typeof root.addEventListener === 'function') {
    root.addEventListener('lumivander:settings-changed', () => { if (faces.size) refreshSettings(); });
    root.addEventListener('lumivander:free-mode-changed', () => { if (faces.size) refreshSettings(); });
    root.addEventListener('lumivander:project-state', () => { refresh('projects'); broadcastRecords(); });
    root.addEventListener('lumivander:assistant-state', () => refresh('assistant'));
    root.addEventListener('lumivander:storage-context', () => {
      epoch += 1;
      for (const n of notes.values()) if (n.timer) clearTimeout(n.timer);
      notes.clear();
      for (const face of faces.values()) {
        face.querySelectorAll('input, textarea').forEach((c) => {
          if (c.matches('[data-setting]') || c.type === 'checkbox' || c.type === 'radio') return;
          if (c.tagName === 'TEXTAREA' || c.type === 'text' || c.type === 'search' || c.type === '') c.value = '';
        });
        face.querySelectorAll('[data-quick-action]').forEach((b) => { b.disabled = false; delete b.dataset.running; });
      }
      Promise.resolve().then(() => { for (const id of faces.keys()) refresh(id); broadcastRecords(); });
    });
  }

  root.K4MainCardShortcuts = Object.freeze({
    configure(h) { host = h && typeof h === 'object' ? h : {}; },
    mountAll,
    mount,
    refresh,
    refreshHistory: broadcastRecords,
    CARD_IDS,
  });
})(typeof window !== 'undefined' ? window : globalThis);
