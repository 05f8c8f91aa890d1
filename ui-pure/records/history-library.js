/* K4HistoryPrompts and K4HistoryLibrary. The gate is the one way any page area fills a
 * remembered prompt back into the generation inputs: it stops when the account changes or a
 * newer reuse starts, so an old choice never lands in a new context. The library is the list of
 * the chosen project's runs ("本项目记录"): filters, a day timeline or a flat list, twenty tasks
 * a page, thumbnails that load as they come into view, and per run: folder, restore, view, reuse.
 * Tasks, not rows, are counted: several rows of one run count once. */
(function (root) {
  'use strict';

  const PAGE_TASKS = 20;
  const THUMB_MAX_BYTES = 1048576;
  const KIND_LABELS = { generation: '生图', glow: '辉光', dlss: 'DLSS', matting: '抠像', segment: '人体分割', sam2: '智能选区' };
  const STATUS_LABELS = { done: '已完成', completed: '已完成', failed: '失败', cancelled: '已取消', running: '进行中', queued: '排队中' };

  function fail(message, code) {
    const e = new Error(message);
    if (code) e.code = code;
    return e;
  }
  const str = (v) => (v === null || v === undefined ? '' : String(v));
  const firstText = (...values) => { for (const v of values) { const t = str(v).trim(); if (t) return t; } return ''; };

  // ── Reuse gate ──
  const gate = { filler: null, sequence: 0, accountChanges: 0 };
  if (root && typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', () => { gate.accountChanges += 1; });
  function namespaceNow() {
    const ns = root && root.LUMIVANDER_STORAGE;
    try { return ns && typeof ns.namespaceId === 'function' ? String(ns.namespaceId()) : 'anonymous'; } catch (_) { return 'anonymous'; }
  }
  function isEmptyValue(value) {
    if (!value || typeof value !== 'object') return true;
    return !Object.keys(value).some((k) => value[k] !== undefined && value[k] !== null && value[k] !== '');
  }
  async function applyPrompt(value, options) {
    const o = options || {};
    const namespace = namespaceNow();
    const changes = gate.accountChanges;
    const sequence = ++gate.sequence;
    const check = () => {
      if (typeof o.check === 'function') o.check();
      if (namespace !== namespaceNow() || changes !== gate.accountChanges || sequence !== gate.sequence) {
        throw fail('历史复用上下文已变化，请重新选择', 'HISTORY_CONTEXT_CHANGED');
      }
    };
    check();
    if (isEmptyValue(value)) throw fail('请至少选择一项');
    if (typeof gate.filler !== 'function') throw fail('当前版本未连接历史复用');
    await gate.filler(value, { check });
    check();
    if (!o.quiet) {
      const notice = root && root.UI && typeof root.UI.notice === 'function' ? root.UI.notice : null;
      if (notice) notice({ title: '已应用到当前输入', text: '已应用选择的内容。请确认当前照片与选区，再点击生成。', level: 'ok' });
      else if (root && typeof root.settingsToast === 'function') root.settingsToast('已应用到当前输入：已应用选择的内容。请确认当前照片与选区，再点击生成。', 'ok', 3200);
    }
    return true;
  }
  const K4HistoryPrompts = Object.freeze({
    apply: applyPrompt,
    configure(options) { const o = options || {}; gate.filler = typeof o.apply === 'function' ? o.apply : null; },
  });

  // ── Rows, identities, timeline ──
  function timeOf(v) {
    if (v === null || v === undefined || v === '') return null;
    const n = typeof v === 'number' ? v : /^\d+(\.\d+)?$/.test(String(v)) ? Number(v) : Date.parse(String(v));
    return Number.isFinite(n) && n > 0 ? n : null;
  }
  const metaOf = (row) => (row && row.meta && typeof row.meta === 'object' ? row.meta : {});
  const startOf = (row) => { const m = metaOf(row); return timeOf(m.startedAt) ?? timeOf(m.createdAt) ?? timeOf(m.savedAt); };
  const completionOf = (row) => { const m = metaOf(row); return timeOf(m.completedAt) ?? timeOf(m.finishedAt); };
  function isCheckpoint(row) {
    const m = metaOf(row);
    return m.checkpoint === true || m.isCheckpoint === true || m.recordType === 'checkpoint' || m.kind === 'checkpoint';
  }
  function projectIdentity(row) {
    const m = metaOf(row);
    const snap = m.captureSnapshot && typeof m.captureSnapshot === 'object' ? m.captureSnapshot : {};
    const ns = firstText(m.namespaceId) || 'unknown';
    const projectPart = firstText(m.projectId) ? 'project:' + firstText(m.projectId) + '|' : '';
    const doc = firstText(m.sourceDocId, snap.docId, m.sessionId);
    const key = doc ? 'document:' + doc : 'cache:' + (firstText(row && row.project, m.project, m.sourceDocName) || 'unknown');
    return ns + '|' + projectPart + key;
  }
  function projectLabel(row) {
    const m = metaOf(row);
    const snap = m.captureSnapshot && typeof m.captureSnapshot === 'object' ? m.captureSnapshot : {};
    return firstText(m.sourceDocName, snap.docName, m.projectName, row && row.project) || '未命名项目';
  }
  function taskIdentity(row, index) {
    const m = metaOf(row);
    const run = firstText(row && row.runId, m.runId);
    const task = firstText(m.taskId, m.historyId);
    return projectIdentity(row) + '|' + (run ? 'run:' + run : task ? 'task:' + task : 'row:' + index);
  }
  function dayKey(ms) {
    if (ms === null) return 'unknown';
    const d = new Date(ms);
    return d.getFullYear() + '-' + (d.getMonth() + 1) + '-' + d.getDate();
  }
  // Rows keep their list position as `index` so identities stay the ones the pages were cut by.
  function group(rows) {
    const days = [];
    const byDay = new Map();
    (Array.isArray(rows) ? rows : []).forEach((row, i) => {
      const index = row && Number.isInteger(row.__index) ? row.__index : i;
      const day = dayKey(startOf(row));
      let d = byDay.get(day);
      if (!d) { d = { key: day, at: startOf(row), projects: [], byProject: new Map() }; byDay.set(day, d); days.push(d); }
      const pid = projectIdentity(row);
      let p = d.byProject.get(pid);
      if (!p) { p = { key: pid, label: projectLabel(row), tasks: [], byTask: new Map() }; d.byProject.set(pid, p); d.projects.push(p); }
      const tid = taskIdentity(row, index);
      let t = p.byTask.get(tid);
      if (!t) { t = { key: tid, rows: [] }; p.byTask.set(tid, t); p.tasks.push(t); }
      t.rows.push(row);
    });
    return days.map((d) => ({ key: d.key, at: d.at, projects: d.projects.map((p) => ({ key: p.key, label: p.label, tasks: p.tasks.map((t) => ({ key: t.key, rows: t.rows })) })) }));
  }
  function dayHeading(key, at, nowMs) {
    if (key === 'unknown') return '时间未知';
    const today = new Date(nowMs === undefined ? Date.now() : nowMs);
    const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
    if (key === dayKey(today.getTime())) return '今天';
    if (key === dayKey(yesterday.getTime())) return '昨天';
    const d = new Date(at);
    return d.getFullYear() + '年' + (d.getMonth() + 1) + '月' + d.getDate() + '日';
  }
  const shotsOf = (row) => (Array.isArray(metaOf(row).shots) ? metaOf(row).shots : []);
  const imageShots = (row) => shotsOf(row).filter((s) => s && s.hasImage === true);

  function matches(row, ctx, view) {
    const m = metaOf(row);
    if (!ctx || !ctx.id || str(m.namespaceId) !== str(ctx.scope) || str(m.projectId) !== str(ctx.id)) return false;
    if (view.project && str(row.project) !== view.project) return false;
    if (view.kind && str(m.kind) !== view.kind) return false;
    const ok = imageShots(row).length > 0;
    if (view.status === 'success' && !ok) return false;
    if (view.status === 'empty' && ok) return false;
    const q = str(view.query).trim().toLowerCase();
    if (!q) return true;
    return [m.prompt, m.label, m.sourceDocName, m.presetTitle, m.model, m.provider, m.taskId].map(str).join(' ').toLowerCase().includes(q);
  }
  // Pages of tasks: the distinct task identities in list order, cut into pages of twenty.
  function paginate(rows, page) {
    const order = [];
    const seen = new Map();
    rows.forEach((row, i) => {
      const id = taskIdentity(row, Number.isInteger(row.__index) ? row.__index : i);
      if (!seen.has(id)) { seen.set(id, order.length); order.push(id); }
    });
    const pages = Math.max(1, Math.ceil(order.length / PAGE_TASKS));
    const p = Math.min(Math.max(0, Math.floor(Number(page)) || 0), pages - 1);
    const wanted = new Set(order.slice(p * PAGE_TASKS, (p + 1) * PAGE_TASKS));
    return { page: p, pages, tasks: order.length, rows: rows.filter((row, i) => wanted.has(taskIdentity(row, Number.isInteger(row.__index) ? row.__index : i))) };
  }

  // Which file shows a result as generated and aligned, before colour correction.
  function resultFile(shot, n) {
    if (shot && shot.autoVersion === 'base') return 'output_' + n + '.png';
    if (shot && shot.hasBase) return 'base_' + n + '.png';
    if (shot && shot.hasRaw) return 'raw_' + n + '.png';
    return 'output_' + n + '.png';
  }

  // ── Library view ──
  const views = new Map();
  let live = null;
  function viewState(scope) {
    if (!views.has(scope)) views.set(scope, { query: '', project: '', kind: '', status: '', page: 0, layout: 'timeline' });
    return views.get(scope);
  }
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function report(message) {
    const ERR = root.ERR;
    if (ERR && typeof ERR.report === 'function') { try { ERR.report('HISTORY_OPERATION_FAILED', { message }); } catch (_) {} }
  }

  function mount(container, host) {
    dispose();
    const h = host || {};
    const scope = typeof h.scope === 'function' ? str(h.scope()) : '';
    const lib = { container, host: h, scope, disposed: false, draw: 0, urls: [], observer: null, entries: [], cleanups: [] };
    live = lib;
    const current = () => !lib.disposed && container.isConnected && (typeof h.scope !== 'function' || str(h.scope()) === scope) && (typeof h.active !== 'function' || h.active() !== false);
    lib.current = current;
    const view = viewState(scope);
    container.textContent = '';
    const shell = el('div', 'history-library', container);
    const context = el('div', 'hl-context', shell);
    const filters = el('div', 'hl-filters', shell);
    const field = (label, node) => { const l = el('label', 'hl-field', filters, label); l.appendChild(node); return node; };
    const query = field('关键词', el('input', ''));
    query.value = view.query;
    const projectSel = field('照片', el('select', ''));
    const kindSel = field('任务类型', el('select', ''));
    const statusSel = field('结果状态', el('select', ''));
    const fill = (sel, options, value) => { sel.textContent = ''; for (const [v, l] of options) { const o = el('option', '', sel, l); o.value = v; } sel.value = value; };
    fill(projectSel, [['', '全部照片']], '');
    fill(kindSel, [['', '全部类型']].concat(Object.entries(KIND_LABELS)), view.kind);
    fill(statusSel, [['', '全部状态'], ['success', '有结果'], ['empty', '无结果']], view.status);
    const count = el('div', 'hl-count', shell, '正在读取历史');
    const layout = el('div', 'hl-layout', shell);
    el('span', '', layout, '呈现');
    const layoutButtons = [['timeline', '时间线'], ['list', '列表']].map(([id, label]) => {
      const b = el('button', 'hl-layout-btn', layout, label); b.type = 'button'; b.dataset.layout = id;
      b.addEventListener('click', () => { view.layout = id; redraw(); });
      return b;
    });
    const list = el('div', 'hl-list', shell);
    const pager = el('div', 'hl-pager', shell);
    const prev = el('button', 'hl-prev', pager, '‹'); prev.type = 'button'; prev.setAttribute('aria-label', '上一页');
    const pageLabel = el('span', 'hl-page', pager);
    const next = el('button', 'hl-next', pager, '›'); next.type = 'button'; next.setAttribute('aria-label', '下一页');
    lib.nodes = { context, count, list, prev, next, pageLabel, layoutButtons };

    const onFilter = () => { view.query = query.value; view.project = projectSel.value; view.kind = kindSel.value; view.status = statusSel.value; view.page = 0; redraw(); };
    query.addEventListener('input', onFilter);
    for (const s of [projectSel, kindSel, statusSel]) s.addEventListener('change', onFilter);
    prev.addEventListener('click', () => { view.page -= 1; redraw(); });
    next.addEventListener('click', () => { view.page += 1; redraw(); });
    function redraw() { if (current()) drawList(lib, view); }
    lib.redraw = redraw;

    const cache = h.cache;
    if (!cache || typeof cache.list !== 'function') {
      count.textContent = '本机缓存接口未连接';
      list.textContent = '请在桌面软件中查看本机任务文件。积分账单和账号备份可从上方分区进入。';
      return () => { if (live === lib) dispose(); };
    }
    const F = root.K4Format;
    if (F && typeof F.skeletonHtml === 'function') list.innerHTML = F.skeletonHtml(4, { thumb: true });
    Promise.resolve().then(() => cache.list()).then((reply) => {
      if (!current()) return;
      if (!reply || reply.ok === false || !Array.isArray(reply.runs)) {
        const text = F && typeof F.cacheListError === 'function' ? F.cacheListError(reply) : '缓存目录读取失败，请检查缓存位置是否可用。' + (reply && reply.error ? '原因：' + reply.error : '');
        throw fail(text);
      }
      const owns = typeof h.owns === 'function' ? h.owns : () => true;
      lib.entries = reply.runs
        .filter((r) => r && !isCheckpoint(r) && owns(r))
        .map((r) => Object.assign({}, r, { meta: Object.assign({}, metaOf(r), { shots: shotsOf(r) }) }))
        .sort((a, b) => { const x = startOf(a); const y = startOf(b); return x === null ? (y === null ? 0 : 1) : y === null ? -1 : y - x; });
      lib.entries.forEach((r, i) => { Object.defineProperty(r, '__index', { value: i, enumerable: false }); });
      const folders = new Map();
      for (const r of lib.entries) if (!folders.has(r.project)) folders.set(r.project, firstText(metaOf(r).sourceDocName, r.project));
      fill(projectSel, [['', '全部照片']].concat(Array.from(folders)), folders.has(view.project) ? view.project : '');
      redraw();
    }).catch((e) => {
      if (!current()) return;
      const text = e && e.message ? e.message : String(e);
      count.textContent = '历史读取未完成';
      list.textContent = '';
      const box = el('div', 'k4-empty k4-error', list);
      box.setAttribute('role', 'alert');
      el('div', 'k4-empty-t', box, '历史记录没读出来');
      el('div', 'k4-empty-h', box, text);
      const again = el('button', 'k4-empty-btn', box, '重新读取'); again.type = 'button';
      again.addEventListener('click', () => { dispose(); mount(container, h); });
      report(text);
    });
    return () => { if (live === lib) dispose(); };
  }

  function releaseDraw(lib) {
    lib.draw += 1;
    if (lib.observer) { lib.observer.disconnect(); lib.observer = null; }
    const U = root.URL;
    for (const u of lib.urls.splice(0)) { try { U.revokeObjectURL(u); } catch (_) {} }
  }

  function drawList(lib, view) {
    releaseDraw(lib);
    const { context, count, list, prev, next, pageLabel, layoutButtons } = lib.nodes;
    const ctx = typeof lib.host.projectContext === 'function' ? lib.host.projectContext() : null;
    if (ctx && ctx.id) {
      const names = (Array.isArray(ctx.documents) ? ctx.documents : []).map((d) => str(d && (d.name || d))).filter(Boolean);
      context.textContent = str(ctx.name) + ' · ' + (names.length ? names.join(' / ') : '尚未绑定 PSD');
    } else context.textContent = '尚未选择项目；可在项目卡新建并绑定 PSD';
    for (const b of layoutButtons) b.setAttribute('aria-pressed', String(b.dataset.layout === view.layout));
    const rows = lib.entries.filter((r) => matches(r, ctx, view));
    const cut = paginate(rows, view.page);
    view.page = cut.page;
    count.textContent = cut.tasks + ' 条任务';
    pageLabel.textContent = (cut.page + 1) + ' / ' + cut.pages;
    prev.disabled = cut.page <= 0;
    next.disabled = cut.page >= cut.pages - 1;
    list.textContent = '';
    if (!cut.rows.length) { el('div', 'hl-empty', list, '没有匹配的任务记录'); return; }
    const drawNumber = lib.draw;
    if (view.layout === 'list') for (const r of cut.rows) drawRun(lib, list, r, drawNumber);
    else {
      for (const day of group(cut.rows)) {
        const d = el('section', 'hl-day', list);
        el('h4', 'hl-day-title', d, dayHeading(day.key, day.at));
        for (const p of day.projects) {
          const pe = el('div', 'hl-project', d);
          el('div', 'hl-project-title', pe, p.label);
          for (const t of p.tasks) for (const r of t.rows) drawRun(lib, pe, r, drawNumber);
        }
      }
    }
  }

  function relTime(ms) {
    const F = root.K4Format;
    if (ms === null) return '时间未知';
    return F && typeof F.ago === 'function' ? F.ago(ms) : new Date(ms).toLocaleString();
  }

  function drawRun(lib, parent, row, drawNumber) {
    const m = metaOf(row);
    const shots = shotsOf(row);
    const withImage = shots.filter((s) => s && s.hasImage === true);
    const runId = firstText(row.runId, m.runId);
    const item = el('div', 'hl-run', parent);
    item.dataset.runId = runId;
    const thumb = el('button', 'hl-thumb', item); thumb.type = 'button';
    thumb.disabled = withImage.length === 0;
    const first = withImage[0];
    const thumbFile = first ? 'thumb_' + (Number(first.index) + 1) + '.jpg' : m.hasInput ? 'input_thumb.jpg' : '';
    if (thumbFile) { thumb.dataset.file = thumbFile; watchThumb(lib, thumb, row, thumbFile, drawNumber); }
    const info = el('div', 'hl-info', item);
    el('div', 'hl-title', info, firstText(m.label, m.presetTitle, KIND_LABELS[m.kind]) || '任务');
    el('div', 'hl-line', info, (firstText(m.sourceDocName) || '未命名照片') + ' · ' + (firstText(m.model) || '模型未记录'));
    const started = startOf(row);
    const status = m.status === undefined || m.status === null || m.status === '' ? '状态未知' : STATUS_LABELS[m.status] || str(m.status);
    const when = el('div', 'hl-line', info, relTime(started) + ' · ' + withImage.length + '/' + shots.length + ' 张 · ' + status);
    if (started !== null) when.title = new Date(started).toLocaleString();
    if (firstText(m.prompt)) el('div', 'hl-prompt', info, m.prompt);
    const done = completionOf(row);
    if (done !== null) el('div', 'hl-line', info, '完成：' + new Date(done).toLocaleString());
    const acts = el('div', 'hl-actions', item);
    const entries = m.migration && Array.isArray(m.migration.entries) ? m.migration.entries : null;
    const hasPrompt = !!firstText(m.prompt) || !!(entries && entries.some((e) => e && firstText(e.prompt)));
    const act = (label, run) => {
      const b = el('button', 'hl-act', acts, label); b.type = 'button';
      b.addEventListener('click', async () => {
        b.disabled = true;
        try { await run(); } catch (e) { if (lib.current()) report(e && e.message ? e.message : String(e)); } finally { if (b.isConnected) b.disabled = false; }
      });
      return b;
    };
    let choice = null;
    const chosenIndex = () => (choice ? Number(choice.value) : first ? Number(first.index) : NaN);
    if (hasPrompt) {
      act('仅用提示词', async () => {
        const idx = Number.isInteger(chosenIndex()) ? chosenIndex() : 0;
        const record = entries ? entries[idx] || entries[0] : m;
        if (!record || !firstText(record.prompt) || record.promptProtected === true) throw fail('该条历史没有可复用的提示词。');
        const P = root.K4HistoryPrompts;
        if (!P || typeof P.apply !== 'function') throw fail('历史复用接口未连接。');
        await P.apply({ prompt: String(record.prompt) }, {
          check: () => { if (lib.disposed || lib.draw !== drawNumber) throw fail('历史选择已变化', 'HISTORY_CONTEXT_CHANGED'); },
        });
      });
    }
    if (withImage.length > 1) {
      choice = el('select', 'hl-choice', acts);
      for (const s of withImage) { const o = el('option', '', choice, '第 ' + (Number(s.index) + 1) + ' 张'); o.value = String(s.index); }
    }
    act('缓存文件夹', async () => {
      const r = await lib.host.cache.openFolder(row.project, runId);
      if (r && r.ok === false) throw fail(r.error || '文件夹未打开');
    });
    const inBar = typeof lib.host.inTaskbar === 'function' && lib.host.inTaskbar(row);
    if (inBar) { const b = el('button', 'hl-act', acts, '已在任务栏'); b.type = 'button'; b.disabled = true; } else {
      act('恢复到任务栏', async () => {
        const ok = typeof lib.host.restore === 'function' ? await lib.host.restore(row) : false;
        if (ok === false) throw fail('恢复未完成，请重新读取历史。');
        if (lib.current()) lib.redraw();
      });
    }
    thumb.addEventListener('click', async () => {
      try {
        const idx = chosenIndex();
        if (!Number.isInteger(idx) || idx < 0) throw fail('该条历史缺少有效的结果图片编号，请打开缓存文件夹检查。');
        const n = idx + 1;
        const bytes = await lib.host.cache.readFile(row.project, runId, resultFile(shots[idx], n));
        if (!lib.current() || lib.draw !== drawNumber) return;
        if (!bytes || !bytes.byteLength) throw fail('缓存图片已不存在，请核对缓存文件夹。');
        if (typeof lib.host.preview === 'function') lib.host.preview(bytes, n, shots.length);
      } catch (e) { if (lib.current()) report(e && e.message ? e.message : String(e)); }
    });
  }

  function watchThumb(lib, button, row, file, drawNumber) {
    const load = async () => {
      try {
        const bytes = await lib.host.cache.readFile(row.project, firstText(row.runId, metaOf(row).runId), file);
        if (!lib.current() || lib.draw !== drawNumber || !button.isConnected) return;
        if (!bytes || !bytes.byteLength) { button.querySelectorAll('img').forEach((i) => i.remove()); return; }
        if (bytes.byteLength > THUMB_MAX_BYTES) throw fail('历史缩略图超出预览大小，请打开缓存文件夹检查该记录。');
        const url = root.URL.createObjectURL(new root.Blob([bytes], { type: 'image/jpeg' }));
        lib.urls.push(url);
        const img = el('img', '', button); img.alt = ''; img.src = url;
      } catch (e) { if (lib.current()) report(e && e.message ? e.message : String(e)); }
    };
    if (typeof root.IntersectionObserver !== 'function') { load(); return; }
    if (!lib.observer) {
      lib.observer = new root.IntersectionObserver((entries) => {
        for (const en of entries) if (en.isIntersecting) { lib.observer.unobserve(en.target); const fn = en.target.__hlLoad; if (fn) fn(); }
      }, { rootMargin: '120px' });
    }
    button.__hlLoad = load;
    lib.observer.observe(button);
  }

  function dispose() {
    const lib = live;
    if (!lib) return;
    live = null;
    lib.disposed = true;
    releaseDraw(lib);
  }
  if (root && typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', () => dispose());

  const K4HistoryLibrary = Object.freeze({ mount, dispose, timeline: Object.freeze({ group }) });
  const pure = { projectIdentity, taskIdentity, projectLabel, isCheckpoint, paginate, matches, resultFile, dayHeading, group, startOf, PAGE_TASKS };
  if (root) { root.K4HistoryPrompts = K4HistoryPrompts; root.K4HistoryLibrary = K4HistoryLibrary; }
  if (typeof module === 'object' && module.exports) module.exports = { K4HistoryPrompts, K4HistoryLibrary, pure };
})(typeof window !== 'undefined' ? window : (typeof globalThis !== 'undefined' && globalThis.document ? globalThis : null));
