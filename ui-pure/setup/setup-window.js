/* The setup window's page and the four-step panel K4SetupRenderer. The page keeps no setup
 * state: it draws the view model the main page sends and sends the user's clicks back. The
 * same panel is drawn embedded in the main page's settings (Photoshop link, local assistant). */
(function (root) {
  'use strict';

  const STEPS = [
    { tab: '隐私与费用', title: '隐私、数据、安全性与费用' },
    { tab: 'Photoshop 联动', title: 'Photoshop 联动' },
    { tab: '图像服务', title: '图像服务' },
    { tab: '语言助手', title: '语言助手' },
  ];
  const GIB = 1073741824;
  let helpCounter = 0;

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const str = (v) => (v === undefined || v === null ? '' : String(v));

  function create(panel, options) {
    const opts = Object.assign({ embedded: false, step: 1, send: null }, options || {});
    const embedded = !!opts.embedded;
    const state = { data: null, activeStep: embedded ? clamp(Number(opts.step) || 0, 0, 3) : 0, agreed: false, session: null, localBusy: false, refocus: null };
    const doc = panel.ownerDocument;
    panel.classList.add('k4-setup');
    if (embedded) panel.classList.add('k4-setup-embedded');

    function send(action, value) {
      const m = state.data;
      if (!m || typeof opts.send !== 'function') return;
      const free = action === 'close' || action === 'quit';
      if (!free && (m.busy || state.localBusy)) return;
      if (!free) {
        state.localBusy = true;
        // A held control loses the keyboard focus: the next view model's repaint gives it back.
        if (doc.activeElement && panel.contains(doc.activeElement)) state.refocus = doc.activeElement.dataset.k || null;
        panel.setAttribute('aria-busy', 'true');
        // Until the main page's next view model nothing else is sent: the controls say so
        // instead of taking a click or a tick that goes nowhere.
        for (const c of panel.querySelectorAll('button:not([data-free]), select, input[type="checkbox"]')) c.disabled = true;
      }
      const payload = { session: m.session, action };
      if (value !== undefined) payload.value = value;
      try { Promise.resolve(opts.send(payload)).catch(() => {}); } catch (_) {}
    }

    function onKey(e) {
      if (e.key === 'Escape' && !embedded && state.data) { e.preventDefault(); send('close'); }
    }
    if (!embedded) doc.addEventListener('keydown', onKey);

    function button(parent, label, action, { value, disabled, className, local } = {}) {
      const b = el('button', 'k4-setup-btn' + (className ? ' ' + className : ''), parent, label);
      b.type = 'button';
      b.dataset.k = action + (value !== undefined && typeof value !== 'boolean' ? ':' + value : '');
      // Close, quit and what only moves within the panel are never held by a send.
      if (local || action === 'close' || action === 'quit') b.dataset.free = '1';
      b.disabled = !!disabled;
      b.addEventListener('click', () => {
        if (b.disabled) return;
        if (local) local();
        else send(action, value);
      });
      return b;
    }

    function help(parent, text) {
      // Inside the settings the card framework shows its own help popover for such a button.
      if (embedded && root.K4CardArchitecture) {
        const b = el('button', 'k4-help', parent, '?');
        b.type = 'button';
        b.dataset.helpText = text;
        b.setAttribute('aria-label', '说明：' + text);
        return b;
      }
      helpCounter += 1;
      const id = 'setup-help-' + helpCounter;
      const wrap = el('span', 'k4-setup-help', parent);
      const trigger = el('button', 'k4-setup-help-mark', wrap, '?');
      trigger.type = 'button';
      trigger.setAttribute('aria-describedby', id);
      trigger.setAttribute('aria-label', '说明');
      const tip = el('span', 'k4-setup-tip', wrap, text);
      tip.id = id;
      tip.setAttribute('role', 'tooltip');
      return wrap;
    }

    function section(parent, index, active, disabled) {
      const s = el('section', 'k4-setup-step', parent);
      s.dataset.step = String(index);
      s.hidden = !active;
      if (disabled) s.setAttribute('inert', '');
      // Embedded, the step stands under its host's own title (the settings section 「Photoshop
      // 联动」): a head of its own would say the same words again right under it.
      if (embedded) return { s, h: null };
      const h = el('div', 'k4-setup-step-head', s);
      el('h3', 'k4-setup-step-title', h, STEPS[index].title);
      return { s, h };
    }

    function line(parent, text, alert) {
      const p = el('p', 'k4-setup-line', parent, text);
      if (alert) p.setAttribute('role', 'alert');
      return p;
    }

    function checkbox(parent, label, action, checked, disabled) {
      // In the main page the option is the page's switch, as every other settings row; the
      // window's own sheet has no switch, so there it stays a check box before its words.
      const wrap = el('label', 'k4-setup-check' + (embedded ? ' tgl settings-row' : ''), parent);
      if (embedded) el('span', 'tgl-name', wrap, label);
      const c = el('input', embedded ? 'tgl-input' : '', wrap);
      c.type = 'checkbox';
      c.checked = !!checked;
      c.disabled = !!disabled;
      c.dataset.k = action;
      if (embedded) el('span', 'tgl-track', wrap).setAttribute('aria-hidden', 'true');
      else el('span', '', wrap, label);
      c.addEventListener('change', () => send(action, c.checked));
      return c;
    }

    function select(parent, label, action, first, items, selected, disabled) {
      const wrap = el('label', 'k4-setup-field', parent);
      el('span', 'k4-setup-field-label', wrap, label);
      const s = el('select', '', wrap);
      s.dataset.k = action;
      s.disabled = !!disabled;
      const o0 = el('option', '', s, first);
      o0.value = '';
      for (const it of items) {
        const o = el('option', '', s, it.label);
        o.value = it.value;
      }
      s.value = items.some((it) => it.value === selected) ? selected : '';
      s.addEventListener('change', () => send(action, s.value));
      return s;
    }

    function localBlock(parent, m, off) {
      const rec = m.localAssistant && typeof m.localAssistant === 'object' ? m.localAssistant : {};
      const box = el('div', 'k4-setup-local', parent);
      const head = el('div', 'k4-setup-local-title', box);
      el('h4', '', head, '本地聊天助手 · Ollama');
      help(head, '本地模型会与 Photoshop 和图像引擎共用本机资源。请自行选择模型版本；本机测试只发送一条短文本，图片分析与工具能力取决于模型。');
      const status = rec.error ? str(rec.error) : rec.message ? str(rec.message)
        : rec.running ? '本机运行时已连接 · ' + str(rec.version) : '尚未检测本地聊天运行时。';
      line(box, status, !!rec.error);
      const row = el('div', 'k4-setup-row', box);
      button(row, '检测本机', 'local-detect', { disabled: off });
      button(row, '启动 Ollama', 'local-start', { disabled: off || !(rec.installed && !rec.running) });
      button(row, '下载官方运行时', 'local-download-runtime', { disabled: off });
      const models = Array.isArray(rec.models) ? rec.models : [];
      const chosen = str(m.state && m.state.localModel);
      select(box, '已安装的本机模型', 'local-model', '选择模型', models.map((x) => ({
        value: str(x && x.name),
        label: str(x && x.name) + (x && Number(x.size) > 0 ? ' · ' + (Number(x.size) / GIB).toFixed(2) + ' GiB' : ''),
      })), chosen, off || !rec.running);
      const row2 = el('div', 'k4-setup-row', box);
      button(row2, '本机测试并启用', 'local-test', { disabled: off || !rec.running || !chosen });
      const fieldWrap = el('label', 'k4-setup-field', box);
      el('span', 'k4-setup-field-label', fieldWrap, '待下载模型名称与版本');
      const field = el('input', 'k4-setup-model-name', fieldWrap);
      field.type = 'text';
      field.maxLength = 120;
      field.placeholder = '模型名称:版本';
      field.dataset.k = 'model-name';
      const row3 = el('div', 'k4-setup-row', box);
      button(row3, '官方模型库', 'local-model-library', { disabled: off });
      button(row3, '确认下载所填模型', 'local-pull', { disabled: off || !rec.running, local: () => send('local-pull', field.value.trim()) });
    }

    function applyTheme(t) {
      const s = doc.documentElement.style;
      if (!t || typeof t !== 'object') return;
      if (Number.isFinite(Number(t.blur))) s.setProperty('--blur', Math.max(0, Number(t.blur)) + 'px');
      if (Number.isFinite(Number(t.opacity))) {
        const o = clamp(Number(t.opacity) / 100, 0.35, 1);
        s.setProperty('--ui-opacity', String(o));
        s.setProperty('--ui-bg-opacity', String(o));
      }
      if (t.themeAccent) s.setProperty('--accent', str(t.themeAccent));
      if (t.themeText) s.setProperty('--tx', str(t.themeText));
      if (t.themeCardBg) s.setProperty('--workbench-bg', str(t.themeCardBg));
    }

    function paint(m) {
      if (!m || typeof m !== 'object' || !m.session) return;
      if (m.session !== state.session) {
        state.session = m.session;
        state.activeStep = embedded ? clamp(Number(opts.step) || 0, 0, 3) : 0;
        state.agreed = !!m.agreed;
      }
      state.data = m;
      state.localBusy = false;
      if (!embedded) applyTheme(m.theme);
      panel.setAttribute('aria-busy', m.busy ? 'true' : 'false');
      if (!state.agreed && m.agreed && state.activeStep === 0) state.activeStep = 1;
      state.agreed = !!m.agreed;

      // What the user is in the middle of survives the repaint.
      const oldField = panel.querySelector('.k4-setup-model-name');
      const typed = oldField ? oldField.value : '';
      const oldContent = panel.querySelector('.k4-setup-content');
      const scroll = oldContent ? oldContent.scrollTop : 0;
      let active = doc.activeElement && panel.contains(doc.activeElement) ? doc.activeElement.dataset.k : null;
      // The control held by a send gets the focus back once it can take it again.
      if (active) state.refocus = null;
      else if (state.refocus && !m.busy) { active = state.refocus; state.refocus = null; }
      const caret = active === 'model-name' && oldField ? [oldField.selectionStart, oldField.selectionEnd] : null;

      let step = state.activeStep;
      if (m.terms || !m.agreed) step = 0;
      const off = !m.agreed || !!m.busy;

      panel.textContent = '';
      if (!embedded) {
        const head = el('header', 'k4-setup-head', panel);
        el('h2', 'k4-setup-title', head, m.required ? '首次使用设置' : '开始设置');
        el('p', 'k4-setup-sub', head, m.required ? '完成入门教程并确认使用条款即可进入；Photoshop 联动、图像服务和助手都可稍后设置。' : '检查联动和服务配置。');
        button(head, m.required ? '退出软件' : '关闭', m.required ? 'quit' : 'close', { className: 'k4-setup-exit' });
      }

      if (m.terms) {
        const c = m.consent && typeof m.consent === 'object' ? m.consent : {};
        const box = el('div', 'k4-setup-content k4-setup-terms', panel);
        el('h3', 'k4-setup-step-title', box, c.title);
        for (const para of str(c.body).split('\n\n')) el('p', 'k4-setup-terms-body', box, para);
        el('p', 'k4-setup-terms-detail', box, c.detail);
        const row = el('div', 'k4-setup-row k4-setup-terms-actions', box);
        button(row, '返回', 'terms-back', { disabled: m.busy });
        button(row, m.agreed ? '已同意，返回' : '我知道了并同意', 'terms-accept', { value: c.version, disabled: m.busy, className: 'k4-setup-primary' });
        restore();
        return;
      }

      if (!embedded) {
        const tabs = el('nav', 'k4-setup-tabs', panel);
        const done = [!!m.agreed, !!m.bridgeReady, !!m.providerReady, !!m.assistantReady || !!(m.state && m.state.skipAssistant)];
        STEPS.forEach((s, i) => {
          const t = button(tabs, '', 'step', { value: i, local: () => { state.activeStep = i; paint(state.data); } });
          t.classList.add('k4-setup-tab');
          el('span', 'k4-setup-tab-num', t, String(i + 1));
          el('span', 'k4-setup-tab-label', t, s.tab);
          if (done[i]) t.classList.add('is-done');
          if (i === step) { t.classList.add('is-active'); t.setAttribute('aria-current', 'step'); }
          if (i > 0 && !m.agreed) t.disabled = true;
        });
      }

      const content = el('div', 'k4-setup-content', panel);
      const rec = m.state && typeof m.state === 'object' ? m.state : {};

      let sec = section(content, 0, step === 0, false);
      line(sec.s, m.agreed ? '已记录本机条款同意。API Key 云同步、在线人数统计和助手图片发送分别确认。' : '请先阅读并同意使用条款，之后再开始使用软件。');
      // Nothing but close and quit is sent while the main page is busy (a detection runs): the
      // button says so instead of taking a click that goes nowhere.
      button(sec.s, m.agreed ? '查看使用条款' : '阅读并同意', 'consent', { disabled: !!m.busy, className: m.agreed ? '' : 'k4-setup-primary' });

      sec = section(content, 1, step === 1, off);
      const installHelp = '安装前请保存并关闭 Photoshop。安装后打开 Photoshop 的增效工具中的桥接面板，再等待连接确认。首次使用必须收到 Photoshop 桥接的真实响应。';
      if (sec.h) help(sec.h, installHelp);
      const cands = Array.isArray(m.candidates) ? m.candidates : [];
      select(sec.s, 'Photoshop 版本', 'ps', '选择版本', cands.map((c) => ({ value: str(c && c.path), label: str(c && c.version) + ' · ' + str(c && c.path) })), str(rec.photoshopPath), off);
      let row = el('div', 'k4-setup-row', sec.s);
      button(row, '重新检测', 'detect', { disabled: off });
      button(row, '手动选择', 'choose', { disabled: off });
      line(sec.s, m.bridgeReady ? '桥接已响应，可以读取 Photoshop。' : '尚未收到 Photoshop 桥接响应。').classList.add('k4-setup-bridge');
      const hasChoice = !!rec.photoshopPath && cands.some((c) => c && c.path === rec.photoshopPath);
      row = el('div', 'k4-setup-row', sec.s);
      button(row, '安装 / 修复桥接', 'install', { disabled: off || !hasChoice, className: 'k4-setup-primary' });
      button(row, '打开 Photoshop', 'launch', { disabled: off || !hasChoice });
      if (rec.backupId) button(row, '恢复上次桥接', 'rollback', { disabled: off || !hasChoice });
      // With no head, the installation's help stands beside the buttons it is about.
      if (!sec.h) help(row, installHelp);
      checkbox(sec.s, '启动软件时联动打开所选 Photoshop', 'autolaunch', rec.autoLaunch !== false, off);

      sec = section(content, 2, step === 2, off);
      line(sec.s, m.providerReady ? '已填写自己的图像服务。是否可用以服务商实际返回为准。' : '填写服务商 URL 与 API Key；生成费用由所选服务商收取。');
      button(sec.s, '设置图像 API', 'provider', { disabled: off });

      sec = section(content, 3, step === 3, off);
      line(sec.s, m.assistantReady ? '当前语言模型已经通过连接测试。' : '本机助手尚未启用，可稍后设置。');
      localBlock(sec.s, m, off);
      button(sec.s, '其他语言模型连接', 'assistant', { disabled: off });
      checkbox(sec.s, '暂不启用助手', 'skip', !!rec.skipAssistant, off);
      help(sec.s, '暂不启用时，聊天答疑、模型评图、Agent 软件修改和助手自动修图不可用；手动预设生图与其他已就绪能力仍可使用。云端建议须在助手中主动开启，并确认费用和图片范围。');

      if (m.notice) line(panel, m.notice).classList.add('k4-setup-notice');

      const foot = el('footer', 'k4-setup-foot', panel);
      if (!embedded) {
        if (step > 0) button(foot, '上一步', 'step', { value: 'prev', disabled: false, local: () => { state.activeStep = clamp(step - 1, 0, 3); paint(state.data); } });
        if (step < 3) button(foot, '下一步', 'step', { value: 'next', disabled: !m.agreed, local: () => { state.activeStep = clamp(step + 1, 0, 3); paint(state.data); } });
      }
      if (!embedded && (m.required || step === 3)) {
        button(foot, m.required ? '进入软件（稍后配置）' : '完成设置', 'finish', { disabled: !m.canFinish || m.busy, className: 'k4-setup-primary' });
      }
      if (embedded) button(foot, '使用条款', 'consent', { disabled: !!m.busy });
      button(foot, '使用说明', 'guide', { disabled: (!!m.required && !m.canFinish) || !!m.busy });

      restore();

      function restore() {
        const f = panel.querySelector('.k4-setup-model-name');
        if (f && typeof typed === 'string') f.value = typed;
        const c = panel.querySelector('.k4-setup-content');
        if (c) c.scrollTop = scroll;
        if (active) {
          const target = [...panel.querySelectorAll('[data-k]')].find((n) => n.dataset.k === active);
          if (target && typeof target.focus === 'function') {
            target.focus({ preventScroll: true });
            if (caret && target === f && typeof f.setSelectionRange === 'function') { try { f.setSelectionRange(caret[0], caret[1]); } catch (_) {} }
          }
        }
      }
    }

    function dispose() {
      if (!embedded) doc.removeEventListener('keydown', onKey);
      panel.textContent = '';
      state.data = null;
    }

    return { paint, dispose };
  }

  const K4SetupRenderer = Object.freeze({ create });
  root.K4SetupRenderer = K4SetupRenderer;

  // The window's page: the guide draws it when its scripts are there, else this panel.
  const d = root.document;
  const panel = d && d.getElementById ? d.getElementById('setup-panel') : null;
  if (panel && root.setupwin) {
    let renderer;
    if (root.K4OnboardingRenderer && root.K4OnboardingCore) renderer = root.K4OnboardingRenderer.create(panel, { send: (p) => root.setupwin.action(p) });
    else renderer = create(panel, { embedded: false, send: (p) => root.setupwin.action(p) });
    Promise.resolve(root.setupwin.onData((m) => renderer.paint(m))).catch(() => {});
  }
})(typeof window !== 'undefined' ? window : globalThis);
