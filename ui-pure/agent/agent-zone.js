// The assistant card: its second-level zone (chat, history, task, results, settings) and the
// main card's face, a live list of what 柳青苗 is really doing. Both read only the agent
// service; the settings page mounts the panel's connection section unchanged.
(function (root) {
  'use strict';

  const RAIL = [
    { id: 'chat', name: '当前对话', group: '对话', page: 'chat' },
    { id: 'history', name: '历史会话', group: '对话', page: 'history' },
    { id: 'task', name: '当前任务', group: '任务', page: 'task' },
    { id: 'results', name: '结果清单', group: '任务', page: 'results' },
    { id: 'model', name: '模型连接', group: '设置', page: 'settings' },
    { id: 'perm', name: '权限恢复', group: '设置', page: 'settings' },
    { id: 'probe', name: '能力自测', group: '设置', page: 'settings' },
    { id: 'way', name: '工作方式', group: '设置', page: 'settings' },
    { id: 'starts', name: '开工按钮', group: '设置', page: 'settings' },
    { id: 'quick', name: '快捷指令', group: '设置', page: 'settings' },
  ];
  const MODE = [['each', '每步都问', '每步问'], ['once', '开工前问一次', '问一次'], ['auto', '全自动', '全自动']];
  const REASONING = [['', '不调'], ['low', '低'], ['medium', '中'], ['high', '高']];
  const CARE = [['fast', '快'], ['normal', '标准'], ['careful', '仔细']];
  const FALLBACK = [['ask', '停下问我'], ['auto', '自动降级（写清楚）']];
  const BADGE = { idle: '空闲', running: '在干', replied: '回话了', failed: '出错' };
  const CORNER = { running: '跑', replied: '回', failed: '错' };
  const SOURCE = { main: '主卡', dock: '悬浮框', zone: '二级' };
  const MARK = { todo: '○', doing: '◉', done: '✓', skip: '–' };
  const GREETING = '你好，我是柳青苗。直接告诉我要修什么；主卡上能看到我正在调什么工具、接下来打算干什么。';

  const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const service = () => root.K4AgentService || null;
  const panel = () => root.K4AssistantPanel || null;
  let host = {};

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function btn(parent, label, action, className) {
    const b = el('button', className || 'agent-btn', parent, label);
    b.type = 'button';
    b.addEventListener('click', () => { Promise.resolve().then(action).catch(report); });
    return b;
  }
  function report(e) {
    try { if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report('ASSISTANT_OPERATION_FAILED', { message: text(e && e.message) }); } catch (_) {}
  }
  const hhmm = (t) => { const d = new Date(t); return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0'); };
  function duration(ms) {
    const n = Number(ms) || 0;
    if (!n) return '';
    if (n < 1000) return n + 'ms';
    const s = n / 1000;
    return (s < 10 ? s.toFixed(1) : String(Math.round(s))) + 's';
  }

  // ── Shared texts ──────────────────────────────────────────────────────────────────
  function connectionText(snap) {
    const c = snap.connection || {};
    return c.ready ? { dot: '●', text: '已连接' + (c.model ? ' · ' + c.model : '') } : { dot: '○', text: '还没连上大脑' };
  }
  function taskLines(task) {
    if (task.state === 'running') return [task.title || '在干', task.step || '已发出，等柳青苗回话'];
    if (task.state === 'replied') return [task.title || '回话了', task.reply || '这一轮说完了'];
    if (task.state === 'failed') return [task.title || '出错了', task.error || '出错了'];
    return ['目前没有执行任务', '点上面的按钮，或者直接说要干什么'];
  }
  function nextLine(snap) {
    const plan = snap.plan || [];
    if (snap.task.state === 'running') {
      const tool = (snap.activity || []).slice().reverse().find((a) => a.kind === 'tool' && a.state === 'run');
      if (tool) return '正在' + (tool.label || tool.name) + (tool.detail ? ' · ' + tool.detail : '…');
      const doing = plan.find((p) => p.status === 'doing');
      return doing ? '正在' + doing.text + '…' : '正在想下一步…';
    }
    if (snap.ask) return '';
    const todo = plan.find((p) => p.status === 'todo');
    return todo ? '接下来：' + todo.text : '';
  }
  function planView(parent, plan, max) {
    if (!plan.length) return;
    let start = 0;
    if (plan.length > max) {
      const first = plan.findIndex((p) => p.status === 'doing' || p.status === 'todo');
      start = Math.max(0, Math.min(plan.length - max, (first < 0 ? plan.length - max : first - 1)));
    }
    const list = el('ol', 'agent-plan', parent);
    for (const p of plan.slice(start, start + max)) el('li', 'agent-plan-' + p.status, list, (MARK[p.status] || '○') + ' ' + p.text);
    if (plan.length > max) el('div', 'agent-note', parent, '共 ' + plan.length + ' 步，这里只露 ' + max + ' 步');
  }
  function activityRow(parent, a) {
    const row = el('div', 'agent-act agent-act-' + a.kind, parent);
    if (a.kind === 'tool') {
      const label = [a.label || a.name, a.detail, a.note].filter(Boolean);
      row.title = label.join(' · ');
      el('span', 'agent-act-label', row, label.join(' · '));
      const time = el('span', 'agent-act-time', row, a.state === 'run' ? '已 ' + Math.round((Date.now() - a.at) / 1000) + ' 秒' : duration(a.ms));
      if (a.state === 'run') { time.dataset.since = String(a.at); if (Date.now() - a.at >= 60000) time.classList.add('slow'); }
      return row;
    }
    el('span', 'agent-act-tag', row, { say: '柳青苗', user: '你', auto: '自动', job: '任务' }[a.kind] || a.kind);
    el('span', 'agent-act-text', row, a.text || '');
    return row;
  }
  // Running tools count their seconds in place; the rest of the page is left alone.
  function tickRunning(scope) {
    for (const t of scope.querySelectorAll('.agent-act-time[data-since]')) {
      const s = Math.round((Date.now() - Number(t.dataset.since)) / 1000);
      t.textContent = '已 ' + s + ' 秒';
      t.classList.toggle('slow', s >= 60);
    }
  }
  function segmented(parent, title, choices, value, onPick, disabled) {
    const row = el('div', 'agent-seg', parent);
    el('span', 'agent-seg-title', row, title);
    for (const [v, label] of choices) {
      const b = btn(row, label, () => onPick(v), 'agent-seg-btn' + (v === value ? ' on' : ''));
      b.setAttribute('aria-pressed', v === value ? 'true' : 'false');
      if (disabled) b.disabled = true;
    }
    return row;
  }

  // ── Zone ──────────────────────────────────────────────────────────────────────────
  const zones = new WeakMap();
  function mountZone(zoneEl, options) {
    if (!zoneEl) return null;
    if (zones.has(zoneEl)) return zones.get(zoneEl);
    const o = options || {};
    const wrap = el('div', 'agent-zone', zoneEl);
    const content = el('div', 'agent-zone-content', wrap);
    const rail = el('nav', 'agent-zone-rail', wrap);
    const railButtons = {};
    for (const r of RAIL) {
      const b = el('button', 'agent-rail-btn', rail, r.name);
      b.type = 'button';
      b.dataset.rail = r.id;
      railButtons[r.id] = b;
    }
    const pages = {};
    for (const p of ['chat', 'history', 'task', 'results', 'settings']) { pages[p] = el('section', 'agent-page agent-page-' + p, content); pages[p].hidden = true; }
    let current = 'chat';
    let open = false;
    let panelDispose = null;
    let sigs = {};
    let composeText = '';
    let renaming = '';
    let startTimer = null;

    rail.addEventListener('click', (e) => { const b = e.target.closest('[data-rail]'); if (b) api.open(b.dataset.rail); });

    function mountPanelCopy() {
      const slot = pages.settings.querySelector('[data-agent-anchor="model"] .agent-panel-slot');
      if (!slot) return;
      if (panelDispose) { try { panelDispose(); } catch (_) {} panelDispose = null; }
      slot.textContent = '';
      const p = panel();
      if (!p || typeof p.mountSection !== 'function') { el('div', 'agent-note', slot, '助手面板没加载起来（assistant-panel）。'); return; }
      panelDispose = p.mountSection(slot, 'connection');
      // In the zone the agent group goes with the connection form.
      const agentGroup = Array.from(slot.querySelectorAll('.assistant-group')).find((g) => g.querySelector('.assistant-tier'));
      if (agentGroup) {
        agentGroup.hidden = false;
        agentGroup.setAttribute('data-agent-anchor-inner', 'perm');
        agentGroup.querySelector('summary').textContent = 'Agent 权限与恢复节点（旧助手改软件那套）';
        for (const h of agentGroup.querySelectorAll('[hidden]')) h.hidden = false;
      }
      for (const t of slot.querySelectorAll('.assistant-title')) t.hidden = true;
    }
    function renderChat(snap) {
      const page = pages.chat;
      const sig = JSON.stringify([snap.task, snap.messages, snap.connection, snap.ask, snap.queue, snap.hasAttachment, snap.prefs.mode, nextLine(snap)]);
      if (sigs.chat === sig) return;
      sigs.chat = sig;
      const typing = page.querySelector('textarea');
      if (typing) composeText = typing.value;
      const hadFocus = typing && root.document.activeElement === typing;
      page.textContent = '';
      const strip = el('div', 'agent-strip', page);
      let stripText = '';
      if (!snap.connection.ready) { stripText = '还没连上大脑'; }
      else if (snap.task.state === 'running') stripText = (nextLine(snap) || '在干') + (snap.queue.length ? ' · 还排着 ' + snap.queue.length + ' 个任务' : '');
      else if (snap.ask) stripText = '等你回答（点下面的选项，或者直接打字回）';
      else if (snap.task.state === 'failed') stripText = snap.task.error || '出错了';
      else if (snap.queue.length) stripText = '还排着 ' + snap.queue.length + ' 个任务';
      el('span', '', strip, stripText);
      if (!snap.connection.ready) btn(strip, '去连接', () => api.open('model'));
      if (snap.task.state === 'running') btn(strip, '停止', () => service().stop());
      strip.hidden = !stripText;
      const list = el('div', 'agent-messages', page);
      if (!snap.messages.length) {
        el('p', 'agent-greeting', list, GREETING);
        if (!snap.connection.ready) el('p', 'agent-note', list, '现在还没连上大脑：点上面的「去连接」填服务商和 Key。');
      }
      for (const m of snap.messages) {
        const row = el('div', 'agent-msg agent-msg-' + m.role, list);
        el('span', 'agent-msg-who', row, m.role === 'user' ? '你' : m.role === 'operation' ? '操作记录' : '柳青苗');
        el('div', 'agent-msg-text', row, m.text);
      }
      if (snap.ask && Array.isArray(snap.ask.options)) {
        const opts = el('div', 'agent-ask', list);
        for (const opt of snap.ask.options) btn(opts, opt, () => service().answer(opt));
      }
      list.scrollTop = list.scrollHeight;
      if (snap.hasAttachment) {
        const p = panel() && panel().attachmentPreview ? panel().attachmentPreview() : null;
        const line = el('div', 'agent-attachment', page);
        if (p) { const img = el('img', '', line); img.src = p.src; img.alt = ''; }
        el('span', '', line, (p ? (p.name || '当前画布') + ' · ' + p.width + '×' + p.height : '') + '（跟下一句一起发' + (snap.prefs.mode !== 'auto' ? '，发送时会问你一次' : '') + '）');
        btn(line, '移除', () => panel().removeAttachment());
      }
      const compose = el('div', 'agent-compose', page);
      const grab = btn(compose, '抓画布', () => service().capture());
      grab.title = '把 Photoshop 当前整张画布附上（柳青苗也会自己看图）';
      const mode = el('select', 'agent-mode', compose);
      mode.title = '这次怎么跑';
      for (const [v, , short] of MODE) { const op = el('option', '', mode, short); op.value = v; }
      mode.value = snap.prefs.mode;
      mode.addEventListener('change', () => service().setPrefs({ mode: mode.value }));
      const box = el('textarea', 'agent-input', compose);
      box.maxLength = 12000;
      box.rows = 1;
      box.placeholder = '说要干什么，回车发送';
      box.value = composeText;
      const running = snap.task.state === 'running';
      const send = btn(compose, running ? '排队' : '发送', () => sendBox(box), 'agent-btn primary');
      if (running) send.title = '现在这个干完接着干这一句';
      box.addEventListener('input', () => { composeText = box.value; });
      box.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); sendBox(box); } });
      if (hadFocus) box.focus();
    }
    async function sendBox(box) {
      const t = box.value;
      if (!t.trim()) return;
      box.value = '';
      composeText = '';
      const r = await service().submit(t, { source: 'zone' });
      if (r && r.ok === false && r.cancelled) { box.value = t; composeText = t; }
    }
    function renderHistory(snap) {
      const page = pages.history;
      const sig = JSON.stringify([snap.conversations, snap.conversationId, renaming, snap.connection]);
      if (sigs.history === sig) return;
      sigs.history = sig;
      page.textContent = '';
      el('h4', '', page, '历史会话');
      el('p', 'agent-note', page, '点一下切过去看；切走不会停正在跑的任务');
      const head = el('div', 'agent-row', page);
      btn(head, '＋新建会话', () => service().newConversation());
      const c = connectionText(snap);
      el('span', 'agent-conn', head, c.dot + ' ' + c.text);
      if (!snap.conversations.length) {
        el('strong', '', page, '还没有会话');
        el('p', 'agent-note', page, '直接在聊天框里说话会自动建一个');
        btn(page, '新建会话', () => service().newConversation());
        return;
      }
      const activeId = snap.conversationId;
      for (const conv of snap.conversations) {
        const row = el('div', 'agent-conv', page);
        if (renaming === conv.id) {
          const input = el('input', '', row);
          input.maxLength = 80;
          input.value = conv.title;
          const save = () => { renaming = ''; service().renameConversation(input.value); };
          btn(row, '保存', save);
          input.addEventListener('keydown', (e) => { if (e.key === 'Enter') save(); if (e.key === 'Escape') { renaming = ''; sigs.history = ''; render(); } });
          continue;
        }
        const name = el('button', 'agent-conv-title', row, conv.title || '新会话');
        name.type = 'button';
        name.addEventListener('click', () => { service().switchConversation(conv.id); api.open('chat'); });
        if (conv.id === activeId) el('span', 'agent-badge', row, '当前');
        btn(row, '改名', () => { if (conv.id !== activeId) service().switchConversation(conv.id); renaming = conv.id; sigs.history = ''; render(); });
        btn(row, '删除', () => { if (conv.id !== activeId) service().switchConversation(conv.id); service().deleteConversation(); });
      }
    }
    function renderTask(snap) {
      const page = pages.task;
      const sig = JSON.stringify([snap.task, snap.plan, snap.activity, snap.queue]);
      if (sigs.task === sig) return;
      sigs.task = sig;
      page.textContent = '';
      el('h4', '', page, '当前任务');
      el('p', 'agent-note', page, '它写的计划、调过的每个工具、中途说的话；排着队的任务也在这里');
      const [l1, l2] = taskLines(snap.task);
      const head = el('div', 'agent-row', page);
      el('span', 'agent-badge', head, snap.ask ? '等你' : BADGE[snap.task.state]);
      el('strong', '', head, l1);
      if (snap.task.state === 'idle' && !snap.activity.length) {
        el('p', 'agent-note', page, '没有任务。在主卡点「直接开工」的按钮、在悬浮框点快捷指令，或者在「当前对话」里说一句，就会出现在这里。');
        return;
      }
      if (snap.task.state !== 'idle') {
        el('div', 'agent-note', page, '从哪发的 ' + (SOURCE[snap.task.source] || snap.task.source) + ' · 时间 ' + hhmm(snap.task.at));
      }
      if (snap.plan.length) { el('div', 'agent-sub', page, '计划'); planView(page, snap.plan, 50); }
      const nl = nextLine(snap);
      if (nl) el('div', 'agent-next', page, nl);
      el('div', 'agent-sub', page, '过程（' + snap.activity.length + '）');
      if (!snap.activity.some((a) => a.kind === 'tool')) el('div', 'agent-note', page, '还没调过工具。');
      for (const a of snap.activity) activityRow(page, a);
      if (snap.task.state === 'replied' || snap.task.state === 'failed') el('p', snap.task.state === 'failed' ? 'agent-error' : '', page, l2);
      if (snap.queue.length) {
        el('div', 'agent-sub', page, '排着队的（干完当前这个接着干）');
        for (const q of snap.queue) { const row = el('div', 'agent-row', page); el('span', '', row, q.title); btn(row, '不做了', () => service().unqueue(q.id)); }
      }
      const actions = el('div', 'agent-row', page);
      if (snap.task.state === 'running') btn(actions, '停止', () => service().stop());
      else btn(actions, '收起', () => service().dismiss());
      btn(actions, '看对话 ›', () => api.open('chat'));
    }
    function renderResults() {
      if (sigs.results) return;
      sigs.results = '1';
      const page = pages.results;
      el('h4', '', page, '结果清单');
      el('p', 'agent-note', page, '每处一行、通过 / 不要 / 重做');
      el('p', '', page, '结果清单还没做好。柳青苗改过的地方都在 Photoshop 的图层里，它的汇报在「当前对话」里。');
    }
    function settingsSkeleton() {
      const page = pages.settings;
      if (page.dataset.built) return;
      page.dataset.built = '1';
      const anchor = (id, title, note) => {
        const s = el('div', 'agent-anchor', page);
        s.setAttribute('data-agent-anchor', id);
        el('h4', '', s, title);
        el('p', 'agent-note', s, note);
        return s;
      };
      const model = anchor('model', '模型连接', '用哪家的大脑你自己定；Key 存在本机安全存储里');
      el('div', 'agent-panel-slot', model);
      const local = el('details', 'agent-local', model);
      el('summary', '', local, '本地助手运行环境（用本机模型时）');
      const localSlot = el('div', '', local);
      let localDispose = null;
      local.addEventListener('toggle', () => {
        const setup = root.K4Setup;
        if (local.open && !localDispose && setup && typeof setup.mountLocalAssistant === 'function') localDispose = setup.mountLocalAssistant(localSlot);
        else if (!local.open && localDispose) { try { localDispose(); } catch (_) {} localDispose = null; localSlot.textContent = ''; }
      });
      anchor('perm', '权限与恢复节点', '旧助手「改软件」那套的权限和备份，在上面「模型连接」那块里一起显示。柳青苗不改软件代码，这两个工具不交给它');
      anchor('probe', '能力自测', '连上以后测一下这个大脑会什么；不会的功能会灰掉并写明原因（会花几分钱；新连上的模型会自动测一次，不用你点）');
      el('div', 'agent-probe', page.querySelector('[data-agent-anchor="probe"]'));
      anchor('way', '工作方式', '默认值；对话输入框旁边每次还能临时改「怎么跑」');
      el('div', 'agent-way', page.querySelector('[data-agent-anchor="way"]'));
      anchor('starts', '开工按钮', '主卡上「直接开工」那几个按钮；点一下就把这句话发给柳青苗。话里写「【范围】」会换成下面选的范围');
      el('div', 'agent-starts', page.querySelector('[data-agent-anchor="starts"]'));
      anchor('quick', '快捷指令', '悬浮框下面那排按钮；悬浮框里打一句没存过的话，也会出现「＋存为快捷」');
      el('div', 'agent-quick', page.querySelector('[data-agent-anchor="quick"]'));
    }
    let probeStatus = '';
    function renderSettings(snap) {
      settingsSkeleton();
      const page = pages.settings;
      const probeBox = page.querySelector('.agent-probe');
      const probeSig = JSON.stringify([snap.probe, snap.connection.model, probeStatus]);
      if (sigs.probe !== probeSig) {
        sigs.probe = probeSig;
        probeBox.textContent = '';
        const pr = snap.probe;
        const rows = [['tools', '能调工具（自动干活必须）'], ['vision', '能看图（检查结果、降级时自己看）'], ['thinking', '能调思考强度']];
        for (const [k, label] of rows) {
          const r = pr && pr[k];
          el('div', 'agent-row', probeBox, label + '：' + (!r ? '没测' : (r.ok ? '✓ ' : '✗ ') + text(r.detail)));
        }
        if (pr && snap.connection.model && pr.model !== snap.connection.model) el('p', 'agent-note', probeBox, '上次测的是「' + pr.model + '」，现在换成了「' + snap.connection.model + '」，请重测。');
        if (pr) el('p', 'agent-note', probeBox, '测于 ' + hhmm(pr.at) + ' · ' + pr.model);
        btn(probeBox, '开始自测', async () => {
          probeStatus = '正在自测…'; sigs.probe = ''; render();
          let r;
          try { r = await service().probe(); } catch (e) { r = { ok: false, message: e.message }; }
          probeStatus = r && r.ok ? '自测做完了' : r && r.cancelled ? '' : (r && r.message) || '自测没做成';
          sigs.probe = ''; render();
        });
        if (probeStatus) el('span', 'agent-status', probeBox, probeStatus);
      }
      const way = page.querySelector('.agent-way');
      const waySig = JSON.stringify([snap.prefs, snap.probe, snap.connection.model]);
      if (sigs.way !== waySig) {
        sigs.way = waySig;
        way.textContent = '';
        const set = (k) => (v) => service().setPrefs({ [k]: v });
        segmented(way, '怎么跑', MODE.map(([v, l]) => [v, l]), snap.prefs.mode, set('mode'));
        const noThinking = !!(snap.probe && snap.probe.model === snap.connection.model && snap.probe.thinking && snap.probe.thinking.ok === false);
        segmented(way, '思考强度', REASONING, snap.prefs.reasoning, set('reasoning'), noThinking);
        segmented(way, '仔细程度', CARE, snap.prefs.care, set('care'));
        segmented(way, '工具坏了', FALLBACK, snap.prefs.fallback, set('fallback'));
        el('p', 'agent-note', way, '思考强度目前只对 OpenAI 那类推理模型生效（gpt-5、o 系列）；别的模型选了也不发，免得接口报错。');
        el('p', 'agent-note', way, '不管哪一档：碰到红线、钱不够、拿不准，柳青苗都会停下来问你；图层到底贴没贴回 Photoshop，哪一档都要查。');
      }
      const starts = page.querySelector('.agent-starts');
      const startsSig = JSON.stringify(snap.starts);
      if (sigs.starts !== startsSig && !starts.contains(root.document.activeElement)) {
        sigs.starts = startsSig;
        starts.textContent = '';
        const rows = snap.starts.map((s) => Object.assign({}, s));
        const save = () => service().setStarts(rows.filter((r) => r.label.trim() && r.prompt.trim()));
        if (!rows.length) el('p', 'agent-note', starts, '一个按钮都没有，主卡上会提示你来这里加。');
        rows.forEach((r, i) => {
          const ed = el('div', 'agent-start-editor', starts);
          const label = el('input', '', ed);
          label.maxLength = 12;
          label.placeholder = '按钮上的字';
          label.value = r.label;
          const scope = el('select', '', ed);
          for (const sc of snap.scopes) { const op = el('option', '', scope, sc.label); op.value = sc.id; }
          scope.value = r.scope;
          const up = btn(ed, '上移', () => { [rows[i - 1], rows[i]] = [rows[i], rows[i - 1]]; save(); });
          up.disabled = i === 0;
          btn(ed, '删除', () => { rows.splice(i, 1); save(); });
          const prompt = el('textarea', '', ed);
          prompt.maxLength = 600;
          prompt.placeholder = '点了发给柳青苗的话';
          prompt.value = r.prompt;
          const later = () => { clearTimeout(startTimer); startTimer = setTimeout(save, 500); };
          label.addEventListener('input', () => { r.label = label.value; later(); });
          prompt.addEventListener('input', () => { r.prompt = prompt.value; later(); });
          scope.addEventListener('change', () => { r.scope = scope.value; save(); });
        });
        const row = el('div', 'agent-row', starts);
        btn(row, '＋加一个按钮', () => { if (rows.length >= 8) return; rows.push({ id: '', label: '新按钮', prompt: '帮【范围】…（写清楚要做什么）', scope: 'current' }); save(); });
        btn(row, '恢复默认', () => service().resetStarts());
      }
      const quick = page.querySelector('.agent-quick');
      const quickSig = JSON.stringify(snap.quick);
      if (sigs.quick !== quickSig && !quick.contains(root.document.activeElement)) {
        sigs.quick = quickSig;
        quick.textContent = '';
        const rows = snap.quick.slice();
        if (!rows.length) el('p', 'agent-note', quick, '没有快捷指令。');
        rows.forEach((q, i) => {
          const row = el('div', 'agent-row', quick);
          el('span', '', row, q);
          const up = btn(row, '上移', () => { [rows[i - 1], rows[i]] = [rows[i], rows[i - 1]]; service().setQuick(rows); });
          up.disabled = i === 0;
          btn(row, '删除', () => { rows.splice(i, 1); service().setQuick(rows); });
        });
        const add = el('div', 'agent-row', quick);
        const input = el('input', '', add);
        input.maxLength = 60;
        input.placeholder = '加一条，比如：把这张图调亮一点';
        const doAdd = () => { if (input.value.trim()) service().addQuick(input.value.trim()); input.value = ''; };
        btn(add, '加上', doAdd);
        input.addEventListener('keydown', (e) => { if (e.key === 'Enter') doAdd(); });
      }
    }
    function render() {
      const s = service();
      if (!s) return;
      const snap = s.snapshot();
      const corner = CORNER[snap.task.state] || '';
      railButtons.task.dataset.corner = corner;
      railButtons.task.classList.toggle('has-corner', !!corner);
      const page = (RAIL.find((r) => r.id === current) || RAIL[0]).page;
      if (page === 'chat') renderChat(snap);
      else if (page === 'history') renderHistory(snap);
      else if (page === 'task') renderTask(snap);
      else if (page === 'results') renderResults();
      else renderSettings(snap);
    }
    const unsub = service() ? service().subscribe(() => { if (open) render(); }) : () => {};
    const timer = setInterval(() => { if (open) tickRunning(content); }, 1000);
    const onAccount = () => {
      if (panelDispose) { try { panelDispose(); } catch (_) {} panelDispose = null; }
      const slot = pages.settings.querySelector('.agent-panel-slot');
      if (slot) slot.textContent = '';
      renaming = '';
      sigs = {};
      setTimeout(() => { if (open && (RAIL.find((r) => r.id === current) || {}).page === 'settings') mountPanelCopy(); if (open) render(); }, 0);
    };
    root.addEventListener('lumivander:storage-context', onAccount);

    const api = {
      el: wrap,
      open(id) {
        const target = RAIL.find((r) => r.id === id) || RAIL.find((r) => r.id === current) || RAIL[0];
        const before = (RAIL.find((r) => r.id === current) || RAIL[0]).page;
        const wasOpen = open;
        current = target.id;
        open = true;
        for (const [p, node] of Object.entries(pages)) node.hidden = p !== target.page;
        for (const [rid, b] of Object.entries(railButtons)) b.classList.toggle('current', rid === target.id);
        render();
        if (target.page === 'settings') {
          if (before !== 'settings' || !wasOpen || !panelDispose) mountPanelCopy();
          api.scrollToAnchor(target.id, wasOpen && before === 'settings');
        }
        return { ok: true, tab: target.id };
      },
      close() { open = false; if (panelDispose) { try { panelDispose(); } catch (_) {} panelDispose = null; } },
      isOpen: () => open,
      currentTab: () => current,
      scrollToAnchor(id, smooth) {
        const t = id === 'perm' ? pages.settings.querySelector('[data-agent-anchor-inner="perm"]') || pages.settings.querySelector('[data-agent-anchor="perm"]') : pages.settings.querySelector('[data-agent-anchor="' + id + '"]');
        if (t && typeof t.scrollIntoView === 'function') t.scrollIntoView({ behavior: smooth ? 'smooth' : 'auto', block: 'start' });
        return !!t;
      },
      wheel(x, y, dy) {
        let node = root.document.elementFromPoint(x, y);
        while (node && node !== wrap.parentNode) {
          if (node.scrollHeight > node.clientHeight + 1 && /auto|scroll/.test(root.getComputedStyle(node).overflowY)) {
            const before = node.scrollTop;
            node.scrollTop = Math.max(0, Math.min(node.scrollHeight - node.clientHeight, before + dy));
            return node.scrollTop !== before;
          }
          node = node.parentNode;
        }
        return false;
      },
      tabs: () => RAIL.map((r) => Object.assign({}, r)),
      dispose() { unsub(); clearInterval(timer); root.removeEventListener('lumivander:storage-context', onAccount); api.close(); },
    };
    if (o.open) api.open(o.open);
    zones.set(zoneEl, api);
    return api;
  }

  // ── Card face ─────────────────────────────────────────────────────────────────────
  function mountFace(node) {
    if (!node || !service()) return { cleanup() {} };
    const box = el('div', 'agent-face', node);
    let sig = '';
    function render(snap) {
      const s = JSON.stringify([snap.task, snap.plan, snap.activity.slice(-14), snap.ask, snap.queue.length, snap.connection, snap.starts, snap.prefs.mode]);
      if (s === sig) return;
      sig = s;
      box.textContent = '';
      const head = el('div', 'agent-face-head', box);
      el('span', 'agent-badge', head, snap.ask ? '等你' : BADGE[snap.task.state]);
      el('strong', '', head, '柳青苗');
      if (snap.queue.length) el('span', 'agent-note', head, '排队 ' + snap.queue.length);
      const c = connectionText(snap);
      btn(head, c.dot + ' ' + c.text, () => navigate('model'), 'agent-link');
      const [l1, l2] = taskLines(snap.task);
      if (snap.task.state === 'idle' && !snap.ask) {
        if (!snap.connection.ready) el('p', 'agent-note', box, '还没连上大脑：点右上角去「模型连接」填服务商和 Key。');
        const row = el('div', 'agent-row', box);
        el('strong', '', row, '直接开工');
        btn(row, '改按钮 ›', () => navigate('starts'), 'agent-link');
        const starts = el('div', 'agent-starts-row', box);
        if (!snap.starts.length) el('p', 'agent-note', starts, '还没有开工按钮，点「改按钮」加几个。');
        for (const st of snap.starts) {
          const scope = (snap.scopes.find((x) => x.id === st.scope) || {}).label || '';
          const b = btn(starts, st.label + ' · ' + scope, () => service().start(st.id));
          b.title = service().startText(st);
        }
        segmented(box, '怎么跑', MODE.map(([v, , short]) => [v, short]), snap.prefs.mode, (v) => service().setPrefs({ mode: v }));
        if (snap.activity.length) {
          const last = el('div', 'agent-last dim', box);
          const r = el('div', 'agent-row', last);
          el('span', '', r, '上一个任务');
          btn(r, '全过程 ›', () => navigate('task'), 'agent-link');
          for (const a of snap.activity.slice(-4)) activityRow(last, a);
        }
        return;
      }
      const line = el('div', 'agent-row', box);
      el('strong', '', line, l1);
      if (snap.prefs.mode === 'auto') el('span', 'agent-tag', line, '全自动');
      planView(box, snap.plan, 5);
      const acts = el('div', 'agent-acts', box);
      if (!snap.activity.length) el('div', 'agent-note', acts, '已发出，等柳青苗回话…');
      for (const a of snap.activity.slice(-14)) activityRow(acts, a);
      const actions = el('div', 'agent-row', box);
      if (snap.task.state === 'running') {
        el('div', 'agent-next', box, nextLine(snap));
        el('div', 'agent-progress', box).setAttribute('role', 'progressbar');
        btn(actions, '停止', () => service().stop());
        btn(actions, '看对话 ›', () => navigate('chat'), 'agent-link');
      } else if (snap.ask) {
        el('p', 'agent-question', box, snap.ask.question);
        for (const opt of snap.ask.options || []) btn(actions, opt, () => service().answer(opt));
        btn(actions, '回话 ›', () => navigate('chat'), 'agent-link');
        btn(actions, '先不做', () => service().answer('先不做了，停在这里，告诉我现在的状态。'));
      } else {
        el('p', snap.task.state === 'failed' ? 'agent-error' : '', box, l2);
        const nl = nextLine(snap);
        if (nl) el('div', 'agent-next', box, nl);
        if (snap.task.state === 'replied') {
          btn(actions, '好，继续', () => service().submit('好，继续', { title: snap.task.title, source: 'main' }));
          btn(actions, '看全文 ›', () => navigate('chat'), 'agent-link');
        } else btn(actions, '去看连接 ›', () => navigate('model'), 'agent-link');
        btn(actions, '收起', () => service().dismiss());
      }
      box.appendChild(actions);
    }
    const unsub = service().subscribe(render);
    const timer = setInterval(() => tickRunning(box), 1000);
    return { cleanup() { unsub(); clearInterval(timer); box.remove(); } };
  }

  function navigate(section) {
    if (typeof host.navigate === 'function') { try { host.navigate(section); } catch (e) { report(e); } }
  }
  function configure(options) { host = Object.assign({}, host, options || {}); return { ok: true }; }

  const K4AgentZone = { RAIL, mountZone, mountFace, configure, tabs: () => RAIL.map((r) => Object.assign({}, r)) };
  root.K4AgentZone = K4AgentZone;
  if (typeof module === 'object' && module.exports) module.exports = K4AgentZone;
})(typeof window !== 'undefined' ? window : globalThis);
