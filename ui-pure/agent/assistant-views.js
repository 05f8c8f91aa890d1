/* K4AssistantPanel's views: the connection form, the transcript, the permissions and the
 * workspace dialog, drawn from the panel's one published state. Given the panel's state and
 * actions by assistant-panel.js when it loads; this file loads before it. */
(function (root) {
  'use strict';

  const parts = root.K4AssistantPanelParts || (root.K4AssistantPanelParts = {});
  parts.views = function (ctl) {
    const {
      PLATFORM_KEY, TIERS, text, win, fail, S, scopeName, current, loadConversations, active,
      addMessage, connectionState, getState, setStatus, report, savedConnection, isLoopback,
      readVaultKey, testForm, discoverModels, deleteKey, confirm, captureCanvas,
      removeAttachment, attachmentPreview, sendQuickMessage, stopQuickMessage,
      switchConversation, newConversation, renameConversation, deleteConversation, clearChat,
      onFormInput, suggestionsFeature,
    } = ctl;

    const { el } = globalThis.K4Dom || require('../kit/dom.js');
    function button(parent, label, action, className) {
      const b = el('button', className || 'assistant-btn', parent, label);
      b.type = 'button';
      b.addEventListener('click', async () => {
        if (b.disabled) return;
        const viewAt = S.view;
        b.disabled = true;
        try { await action(); } catch (e) {
          if (S.view === viewAt) report(e, { action: label });
        } finally { b.disabled = false; }
      });
      return b;
    }
    function group(parent, title, open) {
      const d = el('details', 'assistant-group', parent);
      if (open) d.open = true;
      el('summary', '', d, title);
      return d;
    }
    function field(parent, label, input) {
      const wrap = el('label', 'assistant-field', parent);
      el('span', 'assistant-field-label', wrap, label);
      wrap.appendChild(input);
      return input;
    }
    function inputEl(type, placeholder, attr) {
      const i = root.document.createElement('input');
      i.type = type;
      if (placeholder) i.placeholder = placeholder;
      i.setAttribute('data-assistant', attr);
      i.autocomplete = 'off';
      return i;
    }

    // `titled`: the panel stands on its own and names itself. A settings section and the
    // workbench's head already say 「修图助手」 over it; a second heading only repeated them.
    function buildPanel(container, section, titled) {
      const d = root.document;
      const rootEl = el('div', 'assistant-panel', container);
      rootEl.setAttribute('data-assistant-panel', section || 'full');
      if (titled) el('h3', 'assistant-title', rootEl, '修图助手');
      const layout = el('div', 'assistant-layout', rootEl);
      const left = el('div', 'assistant-left', layout);
      left.setAttribute('aria-label', '助手配置');
      if (!section) el('div', 'assistant-column-title', left, '助手配置');
      const right = el('div', 'assistant-right', layout);

      // Sessions.
      const sessions = group(left, '会话', false);
      const sessionButtons = el('div', 'assistant-row', sessions);
      const list = el('div', 'assistant-conversations', sessions);
      list.setAttribute('aria-label', '本机助手会话');
      const titleInput = field(sessions, '会话名称', inputEl('text', '给这个会话起个名字', 'title'));
      titleInput.maxLength = 60;
      const renameRow = el('div', 'assistant-row', sessions);
      button(renameRow, '重命名', async () => renameConversation(titleInput.value));
      button(renameRow, '删除会话', async () => deleteConversation(), 'assistant-btn danger');

      // Connection.
      const conn = group(left, '连接语言模型', section === 'connection');
      const base = field(conn, '服务商地址', inputEl('text', '沿用生图服务商的 API 地址', 'base'));
      const key = field(conn, 'API Key', inputEl('password', '连接测试成功后安全保存在本机', 'key'));
      const proto = field(conn, '接口类型', d.createElement('select'));
      proto.setAttribute('data-assistant', 'protocol');
      for (const [v, label] of [['openai', 'GPT 兼容接口（多数中转站）'], ['gemini', 'Gemini 原生接口'], ['anthropic', 'Claude 原生接口']]) { const o = el('option', '', proto, label); o.value = v; }
      const discoverRow = el('div', 'assistant-row', conn);
      button(discoverRow, '沿用当前生图连接', async () => {
        stopQuickMessage();
        // The one place the image key is handed over: the user asked the form to take it.
        const c = typeof S.host.connectionForForm === 'function' ? S.host.connectionForForm() : null;
        if (c) { base.value = text(c.baseUrl); key.value = text(c.apiKey); S.formKey = key.value; onFormInput(); }
      });
      button(discoverRow, '读取语言模型', discoverModels);
      const statusSlot = el('div', 'assistant-status-slot', conn);
      const models = field(conn, '筛选出的语言模型', d.createElement('select'));
      models.setAttribute('data-assistant', 'models');
      el('option', '', models, '先读取模型列表').value = '';
      const manual = field(conn, '或填写服务商给出的模型名', inputEl('text', '列表未列出时使用', 'model'));
      el('p', 'assistant-note', conn, '模型标签仅供选择参考；价格以服务商为准。点选模型后会直接发一条很短的真实测试（几分钱以内）；通过就记住，以后开软件自动连上，不用再测；测试失败不会显示连接成功。');
      const testRow = el('div', 'assistant-row', conn);
      button(testRow, '测试填写的模型', () => testForm());
      button(testRow, '删除本机助手 Key', deleteKey);

      // Agent permissions and recovery.
      // Under the settings section 「Agent 权限」 the fold names what it holds, not the section again.
      const agent = group(left, section === 'permissions' ? '访问范围' : section === 'recovery' ? '恢复节点' : 'Agent 权限与软件恢复', section === 'permissions' || section === 'recovery');
      const tierSelect = field(agent, '本次访问范围', d.createElement('select'));
      for (const [v, label] of Object.entries(TIERS)) { const o = el('option', '', tierSelect, label); o.value = v; }
      const tierLine = el('div', 'assistant-tier', agent);
      tierLine.setAttribute('data-assistant', 'tier');
      const tierButton = button(agent, '设置访问范围', async () => {
        const w = win();
        const r = await w.agent.requestAccess(tierSelect.value);
        if (!r || r.ok === false) throw fail('AGENT_ACCESS_FAILED', text((r && (r.error || r.code)) || '没有授权'));
        await showTier(tierLine);
      });
      const agentNote = el('p', 'assistant-note', agent, '编辑前自动保存恢复节点；权限由桌面授权窗口确认，30 分钟后失效。修改软件代码可能影响软件运行。文件工具限制不等于修改后代码的系统沙箱。');
      const upgradeLine = el('div', 'assistant-upgrade', agent);
      upgradeLine.setAttribute('data-assistant', 'upgrade');
      const backups = el('div', 'assistant-backups', agent);
      const backupsButton = button(agent, '查看恢复节点', () => loadBackups(backups, upgradeLine));

      // Conversation column.
      const status = el('div', 'assistant-status', right);
      status.setAttribute('data-assistant', 'status');
      status.setAttribute('role', 'status');
      const contextLine = el('div', 'assistant-context', right);
      const transcript = el('div', 'assistant-transcript', right);
      transcript.setAttribute('data-assistant', 'transcript');
      const compose = el('div', 'assistant-compose', right);
      const attachBox = el('div', 'assistant-attachment', compose);
      attachBox.setAttribute('data-assistant', 'attachment');
      const prompt = el('textarea', 'assistant-prompt', null);
      prompt.placeholder = '例如：帮我写一段修脸提示词，保留皮肤质感';
      prompt.setAttribute('data-assistant', 'prompt');
      field(compose, '告诉助手你想做什么', prompt);
      const attachRow = el('div', 'assistant-row', compose);
      button(attachRow, '附加 PS 当前画布', async () => { const r = await captureCanvas(); if (!r.ok) setStatus(r.message); });
      const removeBtn = button(attachRow, '移除画布', async () => removeAttachment());
      const sendRow = el('div', 'assistant-row', compose);
      button(sendRow, '发送', async () => {
        try { await sendQuickMessage(prompt.value); } catch (e) { if (!['ASSISTANT_EMPTY_PROMPT'].includes(e.code)) throw e; setStatus(e.message); }
      }, 'assistant-btn primary');
      button(sendRow, '停止回答', async () => stopQuickMessage());
      // Preset suggestions.
      const sug = group(right, '预设建议', false);
      sug.setAttribute('data-assistant', 'suggestions');
      const sugSwitch = inputEl('checkbox', '', 'suggest-on');
      field(sug, '启用预设建议', sugSwitch);
      const sugSource = field(sug, '建议来源', d.createElement('select'));
      sugSource.setAttribute('data-assistant', 'suggest-source');
      for (const [v, label] of [['local', '本机语义识别'], ['cloud', '所选语言模型']]) { const o = el('option', '', sugSource, label); o.value = v; }
      const sugMode = field(sug, '关注范围', d.createElement('select'));
      sugMode.setAttribute('data-assistant', 'suggest-mode');
      for (const [v, label] of [['viewport', 'Photoshop 可见区域'], ['selection', '当前手动选区']]) { const o = el('option', '', sugMode, label); o.value = v; }
      const sugLine = el('div', 'assistant-suggest-status', sug);
      sugLine.setAttribute('data-assistant', 'suggest-status');
      sugLine.setAttribute('role', 'status');
      const sugRows = el('div', 'assistant-suggest-rows', sug);
      const feature = () => suggestionsFeature();
      sugSwitch.addEventListener('change', () => { const f = feature(); if (f) f.setEnabled(sugSwitch.checked).catch((e) => { sugSwitch.checked = false; report(e, { action: 'suggestions' }); setStatus(text(e && e.message)); }); });
      sugSource.addEventListener('change', () => { const f = feature(); if (f) f.setSource(sugSource.value).catch((e) => report(e, { action: 'suggestions' })); });
      sugMode.addEventListener('change', () => { const f = feature(); if (f) f.setMode(sugMode.value); });
      button(sessionButtons, '新会话', async () => newConversation());
      button(sessionButtons, '清空当前聊天', clearChat);

      // Section layout.
      if (section) {
        for (const g of [sessions, conn, agent]) g.hidden = true;
        if (section === 'chat') { sessions.hidden = false; }
        else right.hidden = true;
        if (section === 'connection') { conn.hidden = false; statusSlot.appendChild(status); right.hidden = true; conn.appendChild(statusSlot); discoverRow.after(statusSlot); }
        // The settings page shows both sections one under the other: each keeps only its own half,
        // so the access range and its note are not said again under 助手修改回滚, and the
        // permissions half has no button filling a list it hides.
        if (section === 'permissions') { agent.hidden = false; for (const n of [backups, upgradeLine, backupsButton]) n.hidden = true; }
        if (section === 'recovery') { agent.hidden = false; for (const n of [tierSelect.parentNode, tierLine, tierButton, agentNote]) n.hidden = true; }
        if (section !== 'chat') left.classList.add('assistant-left-only');
      }

      for (const i of [base, key, manual]) i.addEventListener('input', () => { if (i === key) S.formKey = key.value; onFormInput(); });
      proto.addEventListener('change', onFormInput);
      models.addEventListener('change', () => {
        if (!models.value) return;
        manual.value = '';
        testForm({ model: models.value }).catch((e) => report(e, { action: 'model' }));
      });
      prompt.addEventListener('input', () => { const c = active(); if (c) c.draft = prompt.value; });

      const view = {
        root: rootEl,
        section,
        form: () => ({ baseUrl: base.value.trim(), apiKey: key.value, protocol: proto.value || 'openai', model: (manual.value.trim() || models.value || '').trim() }),
        fillEmpty(c) {
          if (!base.value) base.value = text(c.baseUrl);
          if (!key.value && c.apiKey && c.apiKey !== PLATFORM_KEY) { key.value = c.apiKey; S.formKey = key.value; }
          if (c.protocol) proto.value = c.protocol;
          if (!manual.value && !models.value && c.model) manual.value = text(c.model);
        },
        setForm(c) { base.value = text(c.baseUrl); key.value = text(c.apiKey); S.formKey = key.value; proto.value = text(c.protocol) || 'openai'; manual.value = text(c.model); models.value = ''; },
        setKey(k) { key.value = k; S.formKey = k; },
        fillModels(rows) {
          models.textContent = '';
          const first = el('option', '', models, rows.length ? '请选择模型并测试' : '先读取模型列表');
          first.value = '';
          for (const r of rows) { const o = el('option', '', models, r.id + (r.tags && r.tags.length ? ' · ' + r.tags.join(' / ') : '')); o.value = r.id; }
        },
        setPrompt(v) { prompt.value = v; },
        prompt: () => prompt.value,
        previewVisible: () => !right.hidden && attachBox.isConnected && attachBox.getClientRects().length > 0,
        render() {
          const st = getState();
          status.textContent = st.status;
          contextLine.textContent = '当前上下文：本会话文字' + (st.hasAttachment ? '、已附加的 Photoshop 画布' : '；未附加画布') + '。可按授权读取软件说明、预设和软件文件。';
          transcript.textContent = '';
          for (const m of st.messages) {
            const row = el('div', 'assistant-msg assistant-msg-' + m.role, transcript);
            el('span', 'assistant-msg-who', row, m.role === 'user' ? '你' : m.role === 'operation' ? '操作记录' : '助手');
            el('div', 'assistant-msg-text', row, m.text);
          }
          transcript.scrollTop = transcript.scrollHeight;
          list.textContent = '';
          for (const c of st.conversations) {
            const b = el('button', 'assistant-conv' + (c.id === S.activeId ? ' current' : ''), list, c.title);
            b.type = 'button';
            b.addEventListener('click', () => switchConversation(c.id));
          }
          if (root.document.activeElement !== titleInput) titleInput.value = st.conversationTitle;
          const sg = st.suggestions;
          sugSwitch.checked = !!sg.enabled;
          sugSource.value = sg.source;
          sugMode.value = sg.mode;
          sugLine.textContent = sg.text;
          sugRows.textContent = '';
          for (const x of sg.suggestions) {
            const row = el('div', 'assistant-suggest-row', sugRows);
            el('span', 'assistant-suggest-name', row, x.title + ' · ' + x.partLabel);
            const b = button(row, x.cloud ? '确认选区并生成' : '选择对象并生成', async () => {
              const f = feature();
              const r = f ? await f.act(x) : null;
              if (r && r.ok === false && !r.cancelled && r.code !== 'USER_DECLINED') setStatus(text(r.message || r.code));
            });
            b.disabled = !!sg.acting;
          }
          const p = attachmentPreview();
          attachBox.textContent = '';
          removeBtn.hidden = !p;
          if (p) {
            const img = el('img', 'assistant-attachment-img', attachBox);
            img.src = p.src;
            img.alt = '';
            el('div', 'assistant-attachment-note', attachBox, (p.name || '当前画布') + ' · ' + p.width + '×' + p.height + '；只在你点击发送后交给所选模型，本次会话结束后不保存图片。');
          }
        },
      };
      // Fill the form: draft, else the runtime's configuration, else the saved settings.
      const initial = S.draft || (S.runtime && S.runtime.config.baseUrl && S.runtime.config.apiKey !== PLATFORM_KEY ? S.runtime.config : null) || savedConnection();
      if (initial) view.setForm(Object.assign({ apiKey: S.sessionKey }, initial));
      if (S.modelRows.length) view.fillModels(S.modelRows);
      prompt.value = (active() && active().draft) || '';
      if (!key.value && initial && initial.baseUrl && !isLoopback(initial.baseUrl)) {
        const shown = JSON.stringify([base.value, proto.value, manual.value]);
        readVaultKey().then((k) => {
          if (k && S.view === view && !key.value && JSON.stringify([base.value, proto.value, manual.value]) === shown) { key.value = k; S.formKey = k; }
        });
      }
      if (section === 'permissions' || section === 'connection') showTier(tierLine);
      if (section === 'recovery') loadBackups(backups, upgradeLine).catch((e) => { if (S.view === view) report(e, { action: 'recovery' }); });
      return view;
    }

    async function showTier(line) {
      const w = win();
      let r = null;
      try { r = w && w.agent && typeof w.agent.tierInfo === 'function' ? await w.agent.tierInfo() : null; } catch (_) { r = null; }
      if (!r || r.ok !== true) { line.textContent = '当前访问范围不可用'; return; }
      const tier = text(r.tier || r.name);
      const label = TIERS[tier] || tier;
      line.textContent = '当前：' + label + (r.expiresAt ? ' · 至 ' + new Date(r.expiresAt).toLocaleTimeString() : '');
    }
    // The software workspace's upgrade report: a line in the recovery group, and each problem
    // raised once (a failed workspace once per page life, conflicts once per build).
    let workspaceFailureShown = false;
    const conflictBuilds = new Set();
    async function upgradeReport(line) {
      const w = win();
      if (!w || !w.agent || typeof w.agent.upgradeStatus !== 'function') return;
      let r;
      try { r = await w.agent.upgradeStatus(); } catch (e) {
        // A shell built without the command answers "命令 … 不存在": that shell lacks it, nothing failed.
        if (text(e && (e.message || e)) === '命令 agent_upgrade_status 不存在') return;
        r = { ok: false, error: text(e && (e.message || e)) };
      }
      const err = root.ERR;
      if (!r || r.ok === false) {
        if (line) line.textContent = '软件修改工作区暂不可用，已使用官方界面。';
        if (!workspaceFailureShown && err && typeof err.report === 'function') {
          workspaceFailureShown = true;
          try { err.report('AGENT_WORKSPACE_FAILED', { title: '软件修改工作区不可用', severity: 'L2', message: text(r && (r.detail || r.error || r.code)) }); } catch (_) {}
        }
        return;
      }
      const files = Array.isArray(r.files) ? r.files : [];
      const conflicts = files.filter((f) => text(f && f.status).startsWith('disabled'));
      const lines = [(r.officialOnly ? '当前使用官方界面恢复模式。' : '') + '官方版本：' + (text(r.officialVersion || r.version) || '-') + '；保留修改 '
        + files.filter((f) => f && f.status === 'retained').length + ' 项；停用冲突 ' + conflicts.length + ' 项。'];
      for (const c of conflicts) lines.push(text(c.path) + ' → ' + text(c.archive));
      if (line) line.textContent = lines.join('\n');
      const build = text(r.build || r.officialVersion || r.version);
      if (conflicts.length && !conflictBuilds.has(build) && err && typeof err.report === 'function') {
        conflictBuilds.add(build);
        try { err.report('AGENT_UPGRADE_CONFLICT', { title: '升级后有软件修改被停用', severity: 'L2', message: conflicts.map((c) => text(c.path)).join('、') }); } catch (_) {}
      }
    }
    async function loadBackups(box, upgradeLine) {
      const w = win();
      await upgradeReport(upgradeLine);
      box.textContent = '';
      const r = await w.agent.listBackups();
      if (!r || r.ok === false) throw fail('AGENT_BACKUPS_FAILED', text((r && r.error) || '恢复节点读取失败'));
      const rows = Array.isArray(r.backups) ? r.backups : Array.isArray(r.items) ? r.items : [];
      if (!rows.length) {
        const empty = el('div', 'assistant-empty', box);
        el('strong', '', empty, '还没有恢复节点');
        el('p', '', empty, '柳青苗改软件设置之前，会自动存一个能退回去的节点');
        return;
      }
      for (const b of rows.slice(0, 30)) {
        const row = el('div', 'assistant-backup', box);
        const when = el('span', '', row, new Date(b.createdAt).toLocaleString() + ' · ' + text((b.meta && b.meta.reason) || '软件修改'));
        when.title = new Date(b.createdAt).toString();
        button(row, '查看改动', async () => {
          const d = await w.agent.diff(b.backupId || b.id);
          if (!d || d.ok === false) throw fail('AGENT_DIFF_FAILED', text((d && (d.error || d.code)) || '读取改动失败'));
          const changes = Array.isArray(d.changes) ? d.changes : [];
          const ui = root.UI;
          if (ui && typeof ui.notice === 'function') ui.notice({ title: '备份之后的改动', body: changes.length ? changes.map((c) => text(c.status) + ' ' + text(c.path)).join('\n') : '与备份一致' });
        });
        button(row, '恢复', async () => {
          if (!(await confirm('恢复软件修改', '恢复所选节点，并为恢复前的状态再做一次备份。', '恢复', { manual: true }))) return;
          const res = await w.agent.rollback({ backupId: b.backupId || b.id });
          if (!res || res.ok === false) throw fail('AGENT_ROLLBACK_FAILED', text((res && (res.error || res.code)) || '恢复失败'));
          addMessage('operation', '已恢复：' + (b.backupId || b.id) + '；恢复前节点：' + text(res.beforeBackupId));
          await loadBackups(box, upgradeLine);
        });
      }
    }

    function render() {
      if (S.view) { try { S.view.render(); } catch (_) {} }
      for (const line of root.document ? root.document.querySelectorAll('[data-assistant-launcher-status]') : []) {
        line.textContent = S.status || (connectionState().ready ? '已连接 · 打开后可继续当前会话' : '尚未连接语言模型');
      }
    }
    function bind(view) {
      if (S.loadedScope !== scopeName()) loadConversations();
      S.view = view;
      render();
    }
    function unbind(view) {
      if (S.view !== view) return;
      const c = active();
      if (c) c.draft = view.prompt();
      const f = view.form();
      if (f.baseUrl || f.model) S.draft = Object.assign({}, f);
      S.view = null;
    }

    function mountSection(container, section) {
      closeWorkspace({ restore: false });
      const sec = ['chat', 'connection', 'permissions', 'recovery'].includes(section) ? section : 'chat';
      const view = buildPanel(container, sec);
      if (sec === 'chat') {
        const expand = el('button', 'assistant-btn', view.root, '展开对话工作面');
        expand.type = 'button';
        expand.addEventListener('click', () => {
          const scopeAt = scopeName();
          unbind(view);
          view.root.remove();
          openWorkspace({ onClose: (restore) => {
            if (restore === false || scopeAt !== scopeName() || !container.isConnected) return;
            if (typeof S.host.navigate === 'function') S.host.navigate('chat');
            else mountSection(container, 'chat');
          } });
        });
      }
      bind(view);
      return () => { unbind(view); view.root.remove(); };
    }
    function markup() {
      const box = el('section', 'assistant-launcher', null);
      el('h3', '', box, '修图助手');
      el('p', 'assistant-note', box, '助手在独立工作面中运行，可分别管理不同会话。每个会话最近 200 条聊天记录仅保存在本机。');
      const b = el('button', 'assistant-btn primary', box, '打开助手工作面');
      b.type = 'button';
      b.setAttribute('data-assistant-open', '');
      const line = el('div', 'assistant-status', box, connectionState().ready ? '已连接 · 打开后可继续当前会话' : '尚未连接语言模型');
      line.setAttribute('data-assistant-launcher-status', '');
      return box;
    }
    function mount(element) {
      if (!element) return () => {};
      const opener = element.querySelector('[data-assistant-open]');
      if (opener) { const h = () => open(); opener.addEventListener('click', h); return () => opener.removeEventListener('click', h); }
      const view = buildPanel(element, null, true);
      bind(view);
      return () => { unbind(view); view.root.remove(); };
    }
    function open(section) {
      if (typeof S.host.navigate === 'function') { S.host.navigate(section || 'chat'); return { ok: true }; }
      return openWorkspace();
    }
    function openWorkspace(options) {
      if (S.workbench) { const p = S.workbench.el.querySelector('[data-assistant="prompt"]'); if (p) p.focus(); return { ok: true }; }
      const d = root.document;
      const overlay = el('div', 'assistant-workbench-overlay', d.body);
      const dialog = el('div', 'assistant-workbench', overlay);
      dialog.setAttribute('role', 'dialog');
      dialog.setAttribute('aria-modal', 'true');
      dialog.setAttribute('aria-label', '修图助手');
      const head = el('div', 'assistant-workbench-head', dialog);
      el('strong', '', head, '修图助手');
      el('span', 'assistant-note', head, '用文字提问，按需附加当前画布。');
      const closeBtn = el('button', 'assistant-btn', head, '关闭');
      closeBtn.type = 'button';
      // The page's focus scope closes the top overlay with Escape through this button.
      closeBtn.setAttribute('data-overlay-close', '');
      const view = buildPanel(dialog, null);
      const onKey = (e) => { if (e.key === 'Escape') closeWorkspace(); };
      d.addEventListener('keydown', onKey);
      S.workbench = { el: overlay, view, onKey, onClose: options && options.onClose };
      closeBtn.addEventListener('click', () => closeWorkspace());
      // The dimmed window around it (the dock included) closes it, as a click outside any
      // dialog of the page does.
      overlay.addEventListener('click', (e) => { if (e.target === overlay) closeWorkspace(); });
      bind(view);
      const p = dialog.querySelector('[data-assistant="prompt"]');
      if (p) p.focus();
      return { ok: true };
    }
    function closeWorkspace(options) {
      const w = S.workbench;
      if (!w) return { ok: false };
      S.workbench = null;
      root.document.removeEventListener('keydown', w.onKey);
      unbind(w.view);
      w.el.remove();
      const restore = !(options && options.restore === false);
      if (typeof w.onClose === 'function') { try { w.onClose(restore); } catch (_) {} }
      return { ok: true };
    }

    return { render, upgradeReport, markup, mount, open, openWorkspace, closeWorkspace, mountSection };
  };
})(typeof window !== 'undefined' ? window : globalThis);
