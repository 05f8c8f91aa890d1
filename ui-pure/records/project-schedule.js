/* K4ProjectSchedule — "项目与日程": tracked Photoshop images per project and the reminders
 * ("日程提醒") kept by the back-end planner, drawn inside the projects card or in a modal
 * dialog, with an attention badge and a small state summary for the cards. The rules live in
 * K4ProjectManagerCore, the records in K4ProductData, the reminders in the back end; this
 * module draws, asks and guards: every answer is used only while the account, the selection and
 * the view it was asked under are still the current ones. */
(function (root) {
  'use strict';

  const AREA = '项目与日程';
  const TABS = [['projects', '项目进度'], ['schedule', '日程提醒'], ['eagle', 'Eagle 归档']];
  const SECTION_INDEX = { projects: 0, schedule: 2, eagle: 3 };
  const MIN_DUE = 946684800000;
  const MAX_DUE = 4102444800000;
  const SNOOZE_MS = 600000;
  const FAILED_DELIVERY = ' · 系统通知不可用，请检查操作系统通知权限';

  const services = { navigate: null };
  const state = {
    started: false, manager: null, dialog: null, embedded: null, tab: 'projects',
    selectedProjectId: '', schedule: [], editing: null, draft: null,
    accountEpoch: 0, selectionEpoch: 0, viewEpoch: 0, lastSummary: '', summaryQueued: false,
    badge: null, question: null,
  };

  const w = () => root;
  const now = () => Date.now();
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function button(parent, label, onClick, className) {
    const b = el('button', className || 'ps-btn', parent, label);
    b.type = 'button';
    if (onClick) b.addEventListener('click', onClick);
    return b;
  }
  function fail(message, code) {
    const e = new Error(message);
    if (code) e.code = code;
    return e;
  }
  const scopeNow = () => {
    const ns = w().LUMIVANDER_STORAGE;
    try { return ns && typeof ns.namespaceId === 'function' ? String(ns.namespaceId()) : 'anonymous'; } catch (_) { return 'anonymous'; }
  };
  const data = () => w().K4ProductData;
  const core = () => w().K4ProjectManagerCore;
  const message = (e) => (e && e.message ? e.message : String(e));

  function report(e, statusEl) {
    const text = message(e);
    if (statusEl && statusEl.isConnected) statusEl.textContent = text;
    const ERR = w().ERR;
    if (ERR && typeof ERR.report === 'function') {
      try { ERR.report((e && e.code) || 'PROJECT_PLANNER_FAILED', { message: text, area: AREA }); } catch (_) {}
    }
  }

  // ── Planner requests ──
  async function planner(op, extra) {
    const api = w().uiwin && w().uiwin.planner;
    if (!api || typeof api.request !== 'function') throw fail('日程需要在正式桌面软件中使用');
    const scope = scopeNow();
    const epoch = state.accountEpoch;
    let reply;
    let rejected = null;
    try { reply = await api.request(Object.assign({ op, scope }, extra || {})); } catch (e) { rejected = e; }
    if (scope !== scopeNow() || epoch !== state.accountEpoch) throw fail('账号已切换，请在当前账号重新操作', 'PROJECT_ACCOUNT_CHANGED');
    if (rejected) throw fail((rejected && (rejected.error || rejected.message)) || '日程操作没有返回结果', rejected && rejected.code);
    if (!reply || reply.ok === false) throw fail((reply && reply.error) || '日程操作没有返回结果', reply && reply.code);
    if (Object.prototype.hasOwnProperty.call(reply, 'items')) {
      if (!Array.isArray(reply.items)) throw fail('日程列表无效，请重新读取');
      state.schedule = reply.items;
    }
    return reply;
  }

  // ── Summary and badge ──
  const isDue = (item) => item && item.completed !== true && Number(item.dueAt) <= now();
  function projectsSafe() {
    try { return data() ? data().projects() : []; } catch (_) { return []; }
  }
  function pendingSafe() {
    try { return state.manager ? state.manager.pendingEvents() : []; } catch (_) { return []; }
  }
  function currentProjectId(projects) {
    if (projects.some((p) => p.id === state.selectedProjectId)) return state.selectedProjectId;
    return projects.length ? projects[0].id : '';
  }
  function quickState() {
    const projects = projectsSafe();
    return {
      scope: scopeNow(),
      projectId: currentProjectId(projects),
      projects: projects.map((p) => ({ id: p.id, name: p.name, itemCount: Array.isArray(p.items) ? p.items.length : 0 })),
      pendingCount: pendingSafe().length,
      dueCount: state.schedule.filter(isDue).length,
    };
  }
  // Photoshop snapshots arrive often and usually change nothing visible: the cards repaint only
  // when the summary's text differs from the last one sent.
  function broadcast() {
    if (state.summaryQueued) return;
    state.summaryQueued = true;
    Promise.resolve().then(() => {
      state.summaryQueued = false;
      const summary = quickState();
      const text = JSON.stringify(summary);
      if (text === state.lastSummary) return;
      state.lastSummary = text;
      try { w().dispatchEvent(new (w().CustomEvent)('lumivander:project-state', { detail: summary })); } catch (_) {}
    });
  }
  function refreshBadge() {
    const doc = w().document;
    if (!doc || !doc.body) return;
    if (!state.badge || !state.badge.isConnected) {
      state.badge = el('button', 'planner-attention', doc.body);
      state.badge.type = 'button';
      state.badge.hidden = true;
      state.badge.addEventListener('click', () => open(pendingSafe().length ? 'projects' : 'schedule'));
    }
    const pending = pendingSafe().length;
    const due = state.schedule.filter(isDue).length;
    const parts = [];
    if (pending) parts.push(pending + ' 张图片状态待确认');
    if (due) parts.push(due + ' 项日程已到时间');
    state.badge.textContent = parts.join(' · ');
    state.badge.hidden = parts.length === 0;
    broadcast();
  }

  // ── Views ──
  // A view is the dialog or an embedded section: one body, one status line, one tab.
  function activeViews() {
    return [state.dialog, state.embedded].filter((v) => v && v.body && v.body.isConnected);
  }
  function focusInside(view) {
    const active = w().document.activeElement;
    return !!(active && view.body.contains(active) && active !== view.body);
  }
  function repaint(tab, { unlessFocused = false } = {}) {
    for (const view of activeViews()) {
      if (tab && view.tab !== tab) continue;
      if (unlessFocused && focusInside(view)) continue;
      draw(view);
    }
  }
  function bound(view, handler) {
    const epoch = state.accountEpoch;
    const viewEpoch = state.viewEpoch;
    return async function (ev) {
      const target = ev && ev.currentTarget;
      if (epoch !== state.accountEpoch || viewEpoch !== state.viewEpoch || (target && !target.isConnected)) return;
      if (target && target.tagName === 'BUTTON') target.disabled = true;
      try { await handler(ev); } catch (e) {
        if (epoch === state.accountEpoch && viewEpoch === state.viewEpoch) report(e, view.status);
      } finally { if (target && target.tagName === 'BUTTON' && target.isConnected) target.disabled = false; }
    };
  }
  const stillCurrent = (view, epoch, viewEpoch) => epoch === state.accountEpoch && viewEpoch === state.viewEpoch && view.body.isConnected;

  function draw(view) {
    view.body.textContent = '';
    if (view.tabs) for (const [id, b] of view.tabs) b.setAttribute('aria-selected', String(id === view.tab));
    if (view.tab === 'schedule') drawSchedule(view);
    else if (view.tab === 'eagle') drawEagle(view);
    else drawProjects(view);
  }

  function drawEagle(view) {
    const eagle = w().K4EagleUI;
    if (eagle && typeof eagle.mount === 'function') {
      try { const cleanup = eagle.mount(view.body, { projectId: currentProjectId(projectsSafe()) }); if (typeof cleanup === 'function') view.cleanups.push(cleanup); } catch (e) { report(e, view.status); }
    } else el('p', 'ps-note', view.body, 'Eagle 归档模块没加载起来。');
  }

  // ── Schedule section ──
  function pad(n) { return String(n).padStart(2, '0'); }
  function localInputValue(ms) {
    const d = new Date(ms);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + 'T' + pad(d.getHours()) + ':' + pad(d.getMinutes());
  }
  function localText(ms) {
    const d = new Date(Number(ms));
    return Number.isFinite(d.getTime()) ? d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes()) : '时间未知';
  }
  function parseLocalInput(value) {
    const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(String(value || ''));
    if (!m) return NaN;
    return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5])).getTime();
  }

  function drawSchedule(view) {
    const body = view.body;
    el('p', 'ps-intro', body, '关掉主窗口后软件留在托盘，日程继续提醒。提醒不自动切换窗口、不抢占正在输入的内容。选择「退出软件并停止提醒」后，本次运行结束。');
    const form = el('form', 'ps-form', body);
    const draft = state.draft || (state.editing ? state.editing : { title: '', note: '', dueAt: now() + 3600000 });
    const titleLabel = el('label', 'ps-field', form, '提醒标题');
    const title = el('input', '', titleLabel);
    title.required = true; title.maxLength = 160; title.value = draft.title || ''; title.dataset.field = 'title';
    const dueLabel = el('label', 'ps-field', form, '提醒时间');
    const due = el('input', '', dueLabel);
    due.type = 'datetime-local'; due.value = localInputValue(Number(draft.dueAt) || now() + 3600000); due.dataset.field = 'dueAt';
    const noteLabel = el('label', 'ps-field', form, '备注');
    const note = el('textarea', '', noteLabel);
    note.maxLength = 2000; note.value = draft.note || ''; note.dataset.field = 'note';
    const actions = el('div', 'ps-actions', form);
    const submit = el('button', 'ps-btn primary', actions, state.editing && state.editing.id ? '保存修改' : '添加日程');
    submit.type = 'submit';
    button(actions, '清空表单', bound(view, () => { state.editing = null; state.draft = null; draw(view); }));
    button(actions, '刷新提醒列表', bound(view, async () => { await reload(view); }));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      bound(view, async () => {
        const item = Object.assign({}, state.editing || {}, { title: title.value, note: note.value, dueAt: parseLocalInput(due.value) });
        await planner('save', { item });
        state.editing = null; state.draft = null;
        refreshBadge();
        draw(view);
      })({ currentTarget: submit });
    });

    const list = el('div', 'ps-list', body);
    if (!state.schedule.length) el('p', 'ps-empty', list, '还没有日程。');
    for (const item of state.schedule) {
      const row = el('div', 'ps-row' + (isDue(item) ? ' due' : ''), list);
      row.dataset.id = item.id || '';
      el('div', 'ps-title', row, item.title || '');
      const stateText = item.completed === true ? '已完成' : isDue(item) ? '已到时间，等待处理' : '待提醒';
      el('div', 'ps-meta', row, localText(item.dueAt) + ' · ' + stateText + (item.delivery === 'failed' ? FAILED_DELIVERY : ''));
      if (item.note) el('div', 'ps-note', row, item.note);
      const acts = el('div', 'ps-actions', row);
      button(acts, '编辑', bound(view, () => { state.editing = Object.assign({}, item); state.draft = null; draw(view); }));
      button(acts, item.completed === true ? '重新设为待办' : '标记完成', bound(view, async () => {
        await planner('save', { item: Object.assign({}, item, { completed: item.completed !== true }) });
        refreshBadge(); draw(view);
      }));
      if (item.completed !== true) {
        button(acts, '十分钟后提醒', bound(view, async () => {
          await planner('save', { item: Object.assign({}, item, { dueAt: now() + SNOOZE_MS }) });
          refreshBadge(); draw(view);
        }));
      }
      button(acts, '删除', bound(view, async () => {
        await planner('remove', { id: item.id, confirm: true });
        refreshBadge(); draw(view);
        offerUndo(view, '已删除日程「' + (item.title || '') + '」', async () => {
          // A save naming a vanished id is refused: the old item comes back as a new one, so
          // its reminder is armed anew.
          const again = Object.assign({}, item);
          for (const k of ['id', 'revision', 'createdAt', 'updatedAt', 'firedAt', 'delivery']) delete again[k];
          await planner('save', { item: again });
          refreshBadge(); repaint('schedule');
        });
      }));
    }
    el('hr', 'ps-divider', body);
    button(body, '退出软件并停止提醒', bound(view, async () => {
      const yes = await confirm('退出软件', '退出后停止日程提醒；未完成的生图任务可能中断。');
      if (yes === true) await planner('quit');
    }), 'ps-btn danger');
  }

  function offerUndo(view, title, undo) {
    const U = w().K4Undo;
    const run = () => Promise.resolve().then(undo).catch((e) => report(e, view.status));
    if (U && typeof U.offer === 'function') U.offer(title, run, { host: state.dialog && state.dialog.root && state.dialog.root.isConnected ? state.dialog.root : undefined });
  }

  async function reload(view) {
    const epoch = state.accountEpoch; const viewEpoch = state.viewEpoch;
    await planner('list');
    refreshBadge();
    if (view && stillCurrent(view, epoch, viewEpoch) && view.tab === 'schedule') draw(view);
  }

  // ── Projects section ──
  const QUESTIONS = {
    closed: ['已关闭，是弃用还是保留？', [['completed', '已完成'], ['abandoned', '已弃用'], ['exported', '只标记已导出'], ['later', '稍后继续（暂不再提醒）']]],
    exported: ['检测到导出，这张已经完成了吗？', [['completed', '已完成'], ['abandoned', '已弃用'], ['exported', '只标记已导出'], ['later', '稍后继续（暂不再提醒）']]],
    changed: ['已完成的图片发生了新的历史操作，要改为返工中吗？', [['reworking', '改为返工中'], ['keep', '保持已完成']]],
  };
  const statusLabel = (value) => { const s = (core() ? core().statuses : []).find((x) => x.value === value); return s ? s.label : value; };

  function select(parent, options, value, onChange) {
    const s = el('select', 'ps-select', parent);
    for (const [v, label] of options) { const o = el('option', '', s, label); o.value = v; }
    s.value = value;
    if (onChange) s.addEventListener('change', onChange);
    return s;
  }

  function drawProjects(view) {
    const body = view.body;
    el('p', 'ps-intro', body, '手动把一批 Photoshop 图片加入项目，逐张记录进度。项目记录和图片内容均不上传账号备份。关闭、导出只询问未标注图片；选好状态后不再反复提醒。已完成图片再次编辑时，可自行确认是否返工。');
    const pending = pendingSafe();
    if (pending.length) {
      const q = pending[0];
      const [text, answers] = QUESTIONS[q.kind] || QUESTIONS.closed;
      const box = el('div', 'ps-question', body);
      el('div', 'ps-question-text', box, (q.documentName || '') + ' ' + text + '（' + pending.length + ' 张待确认，可在下方手动标记）');
      const acts = el('div', 'ps-actions', box);
      for (const [value, label] of answers) button(acts, label, bound(view, () => { state.manager.decide(q.id, value); draw(view); }));
    }
    const projects = projectsSafe();
    const selected = currentProjectId(projects);
    const bar = el('div', 'ps-actions', body);
    if (projects.length) {
      select(bar, projects.map((p) => [p.id, p.name]), selected, bound(view, (ev) => { selectProject(ev.currentTarget.value); draw(view); }));
    }
    button(bar, '新建项目', bound(view, async () => {
      const name = await askText('新建项目', '项目名称');
      if (name === null) return;
      createProject(name);
      draw(view);
    }));
    button(bar, '读取已打开图片', bound(view, async () => { await quickRefreshDocuments(); if (view.body.isConnected) draw(view); }));
    const project = projects.find((p) => p.id === selected);
    if (!project) { el('p', 'ps-empty', body, '新建项目后，勾选需要记录的图片。'); return; }

    const manage = el('div', 'ps-actions', body);
    button(manage, '修改项目名称', bound(view, async () => {
      const name = await askText('修改项目名称', '项目名称', project.name);
      if (name === null) return;
      data().updateProject(project.id, { name });
      draw(view);
    }));
    button(manage, '删除本机项目记录', bound(view, () => {
      const out = data().removeProject(project.id, true);
      draw(view); broadcast();
      offerUndo(view, '已删除项目「' + project.name + '」', () => { data().restoreProject(out.removed, out.index); repaint('projects'); broadcast(); });
    }));
    el('p', 'ps-note', body, '删除只影响本机项目索引和进度记录，Photoshop 文档、图片文件与 Eagle 内容不会删除。');

    const docs = state.manager.openDocuments();
    const pick = el('div', 'ps-docs', body);
    const boxes = [];
    for (const d of docs) {
      const label = el('label', 'ps-doc', pick);
      const box = el('input', '', label); box.type = 'checkbox';
      label.appendChild(w().document.createTextNode(' ' + (d.name || '')));
      boxes.push([box, d]);
    }
    button(body, '将勾选图片加入此项目', bound(view, () => {
      state.manager.register(project.id, boxes.filter(([b]) => b.checked).map(([, d]) => d));
      draw(view);
    }));

    const statusOptions = (core() ? core().statuses : []).map((s) => [s.value, s.label]);
    for (const item of project.items) {
      const doc = item.document || {};
      const row = el('div', 'ps-row', body);
      row.dataset.sourceRef = item.sourceRef;
      el('div', 'ps-title', row, doc.name || item.sourceRef);
      el('div', 'ps-meta', row, (doc.open ? '已打开' : '未打开') + ' · ' + (doc.path ? doc.path : '未保存图片：重新打开后请手动关联'));
      const acts = el('div', 'ps-actions', row);
      select(acts, statusOptions, state.manager.displayStatus(item), bound(view, (ev) => { state.manager.mark(project.id, item.sourceRef, ev.currentTarget.value); draw(view); }));
      button(acts, '移出项目记录', bound(view, () => {
        const out = data().removeProjectItem(project.id, item.sourceRef, true);
        draw(view); broadcast();
        offerUndo(view, '已移出 1 条项目记录', () => { data().restoreProjectItem(project.id, out.removed, out.index); repaint('projects'); broadcast(); });
      }));
      const noteLabel = el('label', 'ps-field', row, '工作备注');
      const note = el('textarea', '', noteLabel); note.maxLength = 2000; note.value = item.note || '';
      note.addEventListener('change', bound(view, () => { data().setProjectItem(project.id, item.sourceRef, { note: note.value }); }));
      const relink = el('div', 'ps-actions', row);
      const choice = select(relink, docs.map((d, i) => [String(i), d.name || '']), '');
      button(relink, '关联选中的图片', bound(view, async () => {
        const d = docs[Number(choice.value)];
        if (!d) return;
        if ((await confirm('确认重新关联', '把这条记录关联到「' + (d.name || '') + '」？')) !== true) return;
        state.manager.rebind(project.id, item.sourceRef, d);
        draw(view);
      }));
      const eagleLabel = el('label', 'ps-field', row, 'Eagle 条目 ID（可在归档页查找）');
      const eagle = el('input', '', eagleLabel); eagle.maxLength = 128; eagle.value = item.eagleId || '';
      eagle.addEventListener('change', bound(view, () => { data().setProjectItem(project.id, item.sourceRef, { eagleId: eagle.value }); }));
    }
  }

  // ── Question dialogs ──
  function questionDialog(titleText, text, withInput, initial) {
    if (state.question) return Promise.reject(fail('请先完成当前确认'));
    const doc = w().document;
    return new Promise((resolve) => {
      const back = el('div', 'ps-question-dialog', doc.body);
      back.setAttribute('role', 'dialog');
      back.setAttribute('aria-modal', 'true');
      back.setAttribute('data-ui-overlay', '');
      el('h3', '', back, titleText);
      if (text) el('p', '', back, text);
      let input = null;
      if (withInput) { input = el('input', '', back); input.maxLength = 256; input.value = initial || ''; }
      const acts = el('div', 'ps-actions', back);
      const finish = (value) => {
        doc.removeEventListener('keydown', onKey, true);
        back.remove();
        state.question = null;
        resolve(value);
      };
      const onKey = (ev) => { if (ev.key === 'Escape') { ev.stopPropagation(); finish(null); } };
      doc.addEventListener('keydown', onKey, true);
      button(acts, '确定', () => finish(withInput ? String(input.value).trim().slice(0, 256) : true), 'ps-btn primary');
      button(acts, '取消', () => finish(null));
      state.question = { close: () => finish(null) };
      if (input) input.focus();
    });
  }
  const confirm = (title, text) => questionDialog(title, text, false);
  const askText = (title, text, initial) => questionDialog(title, text, true, initial);

  // ── Dialog and mounting ──
  function openDialog(tab) {
    closeDialog();
    const doc = w().document;
    const rootEl = el('div', 'project-schedule-dialog', doc.body);
    rootEl.setAttribute('role', 'dialog');
    rootEl.setAttribute('aria-modal', 'true');
    // An overlay to the page: the cards beneath take no clicks or keys while it is open (a
    // click on a buried card's band would otherwise be taken as a jump and never reach it).
    rootEl.setAttribute('data-ui-overlay', '');
    const head = el('div', 'ps-head', rootEl);
    el('h2', '', head, '项目与日程');
    button(head, '关闭', () => closeDialog()).setAttribute('data-overlay-close', '');
    const tabsEl = el('div', 'ps-tabs', rootEl);
    tabsEl.setAttribute('role', 'tablist');
    const view = { root: rootEl, body: null, status: null, tab: tab || 'projects', tabs: new Map(), cleanups: [] };
    for (const [id, label] of TABS) {
      const b = button(tabsEl, label, () => { view.tab = id; state.tab = id; runCleanups(view); draw(view); if (id === 'schedule') reload(view).catch((e) => report(e, view.status)); });
      b.setAttribute('role', 'tab');
      view.tabs.set(id, b);
    }
    view.body = el('div', 'ps-body', rootEl);
    view.status = el('div', 'ps-status', rootEl);
    view.status.setAttribute('role', 'status');
    view.onKey = (ev) => { if (ev.key === 'Escape' && !state.question) closeDialog(); };
    doc.addEventListener('keydown', view.onKey);
    state.dialog = view;
    state.tab = view.tab;
    draw(view);
    reload(view).catch((e) => report(e, view.status));
    return view;
  }
  function runCleanups(view) {
    for (const fn of view.cleanups.splice(0)) { try { fn(); } catch (_) {} }
  }
  function closeDialog() {
    const view = state.dialog;
    if (!view) return;
    state.dialog = null;
    state.viewEpoch += 1;
    runCleanups(view);
    w().document.removeEventListener('keydown', view.onKey);
    view.root.remove();
  }
  function close() {
    closeDialog();
    if (state.question) state.question.close();
  }

  function open(tab) {
    const t = SECTION_INDEX[tab] !== undefined ? tab : 'projects';
    if (typeof services.navigate === 'function') {
      try { return services.navigate('projects', SECTION_INDEX[t]); } catch (e) { report(e); return undefined; }
    }
    return openDialog(t);
  }

  function mount(container, tab) {
    closeDialog();
    if (state.embedded) unmountEmbedded();
    const view = { root: container, body: el('div', 'ps-body', container), status: null, tab: SECTION_INDEX[tab] !== undefined ? tab : 'projects', cleanups: [] };
    view.status = el('div', 'ps-status', container);
    view.status.setAttribute('role', 'status');
    state.embedded = view;
    draw(view);
    if (view.tab === 'schedule') reload(view).catch((e) => report(e, view.status));
    return () => { if (state.embedded === view) unmountEmbedded(); };
  }
  function unmountEmbedded() {
    const view = state.embedded;
    state.embedded = null;
    state.viewEpoch += 1;
    runCleanups(view);
    view.body.remove();
    view.status.remove();
  }

  // ── Selection, projects, documents ──
  function selectProject(id) {
    state.selectedProjectId = String(id || '');
    state.selectionEpoch += 1;
    broadcast();
  }
  function createProject(name) {
    const p = data().createProject(name);
    selectProject(p.id);
    return p;
  }
  async function listOpenDocuments() {
    const queue = w().linkQueue;
    if (typeof queue !== 'function') throw fail('Photoshop 桥未连接', 'BRIDGE_UNAVAILABLE');
    return new Promise((resolve, reject) => {
      Promise.resolve(queue('ps.doc.listOpen', {}, {
        quiet: true,
        after: (d) => resolve(d && Array.isArray(d.documents) ? d.documents : []),
        afterError: (result) => reject(fail((typeof w().linkResultMessage === 'function' && w().linkResultMessage(result)) || 'Photoshop 未返回文档列表', result && result.error && result.error.code)),
      })).then((r) => { if (r && r.ok === false) reject(fail(r.error || 'Photoshop 未返回文档列表')); }, reject);
    });
  }
  async function quickRefreshDocuments() {
    const epoch = state.accountEpoch;
    const documents = await listOpenDocuments();
    if (epoch !== state.accountEpoch) return [];
    state.manager.observe({ type: 'project:snapshot', documents });
    return documents;
  }
  async function projectIdForCapture(capture, expected) {
    const selected = currentProjectId(projectsSafe());
    if (!selected || selected !== expected || !capture || !Number.isSafeInteger(capture.docId)) return '';
    const scope = scopeNow(); const epoch = state.accountEpoch; const selection = state.selectionEpoch;
    let documents;
    try { documents = await listOpenDocuments(); } catch (_) { return ''; }
    if (scope !== scopeNow() || epoch !== state.accountEpoch || selection !== state.selectionEpoch || currentProjectId(projectsSafe()) !== selected) return '';
    return core().projectIdForCapture(projectsSafe(), selected, capture, documents);
  }

  function openNewSchedule() {
    state.editing = null; state.draft = null;
    return open('schedule');
  }
  function proposeSchedule(input) {
    const a = input || {};
    if (!Number.isSafeInteger(a.dueAt) || a.dueAt < MIN_DUE || a.dueAt > MAX_DUE) throw fail('请提供准确的提醒日期和时间');
    state.editing = null;
    state.draft = { title: String(a.title === undefined || a.title === null ? '' : a.title).slice(0, 160), note: String(a.note === undefined || a.note === null ? '' : a.note).slice(0, 2000), dueAt: a.dueAt };
    open('schedule');
    return { status: 'awaiting_user_save', message: '已打开可编辑的日程草稿；用户点击添加日程后才会保存和提醒。' };
  }

  // ── Start ──
  function newManager() {
    const C = core();
    if (!C || !data()) return null;
    const randomId = () => (w().crypto && typeof w().crypto.randomUUID === 'function' ? w().crypto.randomUUID() : Math.random().toString(36).slice(2) + Date.now().toString(36));
    return C.createManager({
      data: data(), randomId,
      onChange: () => { refreshBadge(); repaint('projects', { unlessFocused: true }); },
    });
  }
  function activate() {
    planner('activate').then(() => planner('list')).then(() => { refreshBadge(); repaint('schedule', { unlessFocused: true }); }, (e) => report(e));
  }
  function onReminder(payload) {
    const p = payload || {};
    if (p.scope !== undefined && p.scope !== scopeNow()) return;
    if (p.error) { report(fail(String(p.error), p.code)); return; }
    planner('list').then(() => { refreshBadge(); repaint('schedule', { unlessFocused: true }); }, (e) => report(e));
  }
  function onAccountChange() {
    state.accountEpoch += 1;
    close();
    state.editing = null; state.draft = null; state.selectedProjectId = ''; state.schedule = [];
    state.selectionEpoch += 1;
    state.manager = newManager();
    refreshBadge();
    activate();
  }
  function onLinkEvent(event) {
    if (!state.manager) return;
    try { state.manager.observe(event); } catch (e) { report(e); }
  }
  function init() {
    if (state.started) return;
    state.started = true;
    state.manager = newManager();
    const ui = w().uiwin;
    if (ui && ui.link && typeof ui.link.onEvent === 'function') ui.link.onEvent(onLinkEvent);
    if (ui && ui.planner && typeof ui.planner.onReminder === 'function') ui.planner.onReminder(onReminder);
    w().addEventListener('lumivander:storage-context', onAccountChange);
    w().document.addEventListener('click', (ev) => {
      const t = ev.target && ev.target.closest ? ev.target.closest('[data-project-schedule]') : null;
      if (t) { ev.preventDefault(); open(t.getAttribute('data-project-schedule') || 'projects'); }
    });
    refreshBadge();
    activate();
  }
  function configure(options) {
    const o = options || {};
    if (typeof o.navigate === 'function') services.navigate = o.navigate;
  }

  const markup = '<section class="settings-section project-schedule-entry"><h3>项目与日程</h3><div class="settings-actions">'
    + '<button type="button" data-project-schedule="projects">项目进度</button>'
    + '<button type="button" data-project-schedule="schedule">日程提醒</button>'
    + '<button type="button" data-project-schedule="eagle">Eagle 归档</button></div>'
    + '<p class="settings-note">本机记录进度和提醒；关闭主窗口后继续驻留，明确退出后停止。</p></section>';

  const K4ProjectSchedule = Object.freeze({
    open, mount, close, init, configure, confirm, quickState, selectProject, createProject, openNewSchedule,
    quickRefreshDocuments, projectIdForCapture, markup, proposeSchedule,
    manager: () => state.manager,
  });
  if (root) {
    root.K4ProjectSchedule = K4ProjectSchedule;
    const start = () => { try { init(); } catch (e) { report(e); } };
    if (root.document && root.document.readyState === 'loading') root.document.addEventListener('DOMContentLoaded', start, { once: true });
    else if (root.document) start();
  }
})(typeof window !== 'undefined' ? window : null);
