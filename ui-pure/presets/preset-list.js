/* PRESETUI — the list card of the preset card's second level: the presets of the selected
 * region (or of all regions, or search results), or the flat tool list when the tool hub is
 * selected. Drag ordering uses pointer events (native drag and drop does not work on the
 * transparent top-most window); a drag is dropped when the account, the region or the
 * filter changed under it. This file adds the list operations to PRESETUI. */
(function (root) {
  'use strict';

  const UI = root.PRESETUI;
  if (!UI) return;
  const TEXT = {
    all: '全部预设', searchTitle: (q) => '搜索：' + q,
    search: '搜索', searchName: '搜索预设', create: '新建', createName: '把当前提示词存成新预设', createTitle: '把当前提示词存成预设',
    import: '导入', importName: '导入预设文件', export: '导出', exportName: '导出这一组预设',
    searchPh: '搜索(中文/拼音首字母)',
    count: (n) => n + ' 条', searching: '（搜索）', allTag: '（全部）',
    star: '收藏（置顶）', unstar: '取消收藏', starName: (t) => '收藏：' + t, unstarName: (t) => '取消收藏：' + t,
    review: '待验证', reviewTip: '暂时不能在云端跑：', reviewNoReasons: 'Forge 参数已保留，ComfyUI 工作流验证通过后才能生成',
    comfy: 'ComfyUI', comfyTip: '已转换为普通 ComfyUI 工作流；原 Forge 模型/LoRA 的效果等价性仍需逐项比对',
    unsorted: '未分类',
    noHits: '没搜到', regionEmpty: '这个部位下还没有预设', allEmpty: '一条预设都还没有', fromK3: '从 K3 搬过来', fromFile: '选文件导入',
    tools: '工具与功能', toolSearch: '搜索工具', toolCount: (n) => n + ' 个功能',
    agentMove: '存到普通部位，并从 Agent 收件箱移除', agentDialog: '把 Agent 预设存到普通部位', agentWhere: '存放部位',
    agentMoved: '预设已移入所选部位，可从恢复节点撤销',
  };
  const AGENT_INBOX = '__agent_inbox__';
  const TOOL_REGION = '__tool__';
  const EXTRA_TOOLS = Object.freeze([
    { key: 'canvas', title: '幕布创作', help: '打开幕布创作工作面' },
    { key: 'agent-inbox', title: 'Agent 收件箱', help: '管理 Agent 生成的预设和导入文件' },
    { key: 'legacy-tools', title: '基础工具预设', help: '查看你另存的抠像、人体解析、指哪抠哪和辉光预设' },
    { key: 'migrate', title: 'K3 搬家', help: '从 K3 搬入预设，已有项目会自动跳过' },
    { key: 'migration-report', title: '搬家报告', help: '查看搬家结果或恢复搬家前的预设' },
  ]);
  const RETIRED = ['poster'];
  const DRAG_START_PX = 4;
  const SEARCH_DELAY_MS = 180;

  const P = () => root.PRESETS;
  const TS = () => root.K4ToolSilhouettes;
  const doc = () => root.document;
  const st = () => UI.state;
  const host = () => (typeof UI.host === 'function' ? UI.host() || {} : {});
  const hostCall = (name, ...args) => { const f = host()[name]; if (typeof f === 'function') { try { return f(...args); } catch (e) { console.warn('[预设] ' + name + '：' + (e && e.message ? e.message : e)); } } return undefined; };
  const report = (code, extra) => { if (root.ERR && typeof root.ERR.report === 'function') { try { root.ERR.report(code, extra || {}); } catch (_) { /* outlet */ } } };
  const icon = (name, size) => (root.ICON && typeof root.ICON.render === 'function' ? root.ICON.render(name, size || 14) : '');
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  let epoch = 0;
  let toolOrderCache = null;
  let toolOrderReading = null;
  let listSearchOpen = false;
  let listFilter = '';
  let searchTimer = 0;
  let composing = false;
  let saving = false;
  let drag = null;
  let lastGeometry = '';
  if (root && typeof root.addEventListener === 'function') {
    root.addEventListener('lumivander:storage-context', () => { epoch++; drag = null; toolOrderCache = null; toolOrderReading = null; listFilter = ''; listSearchOpen = false; });
  }

  // A closed page has no document; a late tool-order read then draws nothing.
  const zoneBody = () => (doc() ? doc().querySelector('#presetZone .pz-body') : null);
  const filterText = () => (listSearchOpen ? listFilter : st().searchOpen ? st().filter : '');
  const filtering = () => !!String(filterText() || '').trim();
  const category = () => (st().toolGroupOpen ? null : st().selAsset || null);

  function rowsNow() {
    const store = P();
    if (!store) return [];
    const q = filterText();
    return filtering() ? store.search(q, category()) : store.listByCategory(category());
  }

  // The all-regions view shows each tool once, by its launcher (PRESETUI.allPresets, whose
  // count the breadcrumb shows).
  function rowsForList() {
    if (filtering() || category() !== null) return rowsNow();
    return UI.allPresets();
  }

  // ── tool list ───────────────────────────────────────────────────────────────────
  function readToolOrder() {
    if (toolOrderCache || toolOrderReading || !P()) return;
    const at = epoch;
    toolOrderReading = Promise.resolve(P().toolOrder()).then((keys) => {
      if (at !== epoch) return;
      toolOrderCache = keys;
      toolOrderReading = null;
      if (st().toolGroupOpen) fillZone();
    }, () => { toolOrderReading = null; toolOrderCache = []; });
  }
  function toolEntries() {
    const t = TS();
    const store = P();
    const defs = t ? t.definitions.filter((d) => !RETIRED.includes(d.key)) : [];
    const base = defs.map((d) => ({ key: d.key, title: d.title, help: d.description, def: d, preset: store ? store.presetById(d.presetId) : null }))
      .concat(EXTRA_TOOLS.map((x) => Object.assign({ preset: null }, x)));
    const q = String(filterText() || '').trim().toLowerCase();
    const shown = q ? base.filter((e) => e.title.toLowerCase().includes(q) || String(e.help || '').toLowerCase().includes(q)) : base;
    const order = toolOrderCache || [];
    const pos = (k) => { const i = order.indexOf(k); return i < 0 ? order.length : i; };
    return shown.map((e, i) => [e, i]).sort((a, b) => ((b[0].preset && b[0].preset.starred) ? 1 : 0) - ((a[0].preset && a[0].preset.starred) ? 1 : 0) || pos(a[0].key) - pos(b[0].key) || a[1] - b[1]).map((x) => x[0]);
  }
  function runTool(e) {
    if (e.def) { UI.launchTool({ id: e.def.assetId }); return; }
    if (e.key === 'canvas') {
      const W = root.K4CanvasWorkbench;
      try { if (!W || typeof W.open !== 'function') throw new Error('幕布创作没加载'); Promise.resolve(W.open()).catch((err) => report((err && err.code) || 'CANVAS_FAILED', { message: err && err.message ? err.message : String(err) })); } catch (err) { report((err && err.code) || 'CANVAS_FAILED', { message: err.message }); }
      return;
    }
    if (e.key === 'agent-inbox') { pseudoRegion(AGENT_INBOX); return; }
    if (e.key === 'legacy-tools') { pseudoRegion(TOOL_REGION); return; }
    const fn = e.key === 'migrate' ? 'migrateFromK3' : 'showMigrationReport';
    if (typeof UI[fn] === 'function') Promise.resolve().then(() => UI[fn]()).catch((err) => report('PRESET_MIGRATION_FAILED', { message: err && err.message ? err.message : String(err) }));
  }
  function pseudoRegion(id) {
    const s = st();
    s.toolGroupOpen = false;
    s.selAsset = id;
    s.filter = '';
    fillZone();
  }

  // The generation card's quick-parameter strip, when the main page provides it.
  function quickParams(head) {
    const Q = root.K4QuickParams;
    if (!Q || typeof Q.html !== 'function') return;
    try { head.insertAdjacentHTML('beforeend', Q.html()); if (typeof Q.bind === 'function') Q.bind(head); } catch (e) { console.warn('[预设] 快捷参数没画上：' + (e && e.message ? e.message : e)); }
  }

  // ── drawing ─────────────────────────────────────────────────────────────────────
  function fillZone() {
    const body = zoneBody();
    if (!body) return;
    body.textContent = '';
    const card = el('div', 'pz-card', body);
    const head = el('div', 'pz-head', card);
    const title = el('div', 'pz-title', head);
    const tools = st().toolGroupOpen;
    if (tools) { title.innerHTML = icon('puzzle', 14); el('span', '', title, TEXT.tools); }
    else {
      const a = st().selAsset && P() ? P().assetById(st().selAsset) : null;
      if (a) { title.innerHTML = icon('person', 14); el('span', '', title, a.name); }
      else if (st().searchOpen && st().filter && !listSearchOpen) { title.innerHTML = icon('search', 14); el('span', '', title, TEXT.searchTitle(st().filter)); }
      else if (st().selAsset === AGENT_INBOX) el('span', '', title, 'Agent 收件箱');
      else { title.innerHTML = icon('person', 14); el('span', '', title, TEXT.all); }
    }
    quickParams(head);
    const buttons = el('div', 'pz-buttons' + (tools ? ' single' : ''), card);
    const button = (text, name, tip, action) => { const b = el('button', 'pz-btn', buttons, text); b.type = 'button'; b.setAttribute('aria-label', name); b.title = tip; b.dataset.action = action; return b; };
    if (tools) button(TEXT.search, TEXT.toolSearch, TEXT.toolSearch, 'search').addEventListener('click', toggleSearch);
    else {
      button(TEXT.search, TEXT.searchName, TEXT.search, 'search').addEventListener('click', toggleSearch);
      button(TEXT.create, TEXT.createName, TEXT.createTitle, 'new').addEventListener('click', () => { if (typeof UI.saveCurrentAsPreset === 'function') UI.saveCurrentAsPreset(); });
      const imp = button(TEXT.import, TEXT.importName, TEXT.importName, 'import');
      const exp = button(TEXT.export, TEXT.exportName, TEXT.exportName, 'export');
      // Import and export belong to the preset files dialogs; without them the buttons wait.
      imp.disabled = typeof UI.doImport !== 'function';
      exp.disabled = typeof UI.doExport !== 'function';
      imp.addEventListener('click', () => UI.doImport());
      exp.addEventListener('click', () => UI.doExport());
    }
    if (listSearchOpen) {
      const row = el('div', 'pz-search', card);
      const input = el('input', 'pz-search-input', row);
      input.type = 'text'; input.placeholder = tools ? TEXT.toolSearch : TEXT.searchPh; input.value = listFilter;
      input.addEventListener('compositionstart', () => { composing = true; clearTimeout(searchTimer); });
      input.addEventListener('compositionend', () => { composing = false; schedule(input); });
      input.addEventListener('input', (e) => { if (composing || e.isComposing) return; schedule(input); });
      setTimeout(() => { if (input.isConnected) input.focus(); }, 30);
    }
    el('div', 'pz-list', card);
    el('div', 'pz-foot', card);
    refreshListOnly();
    const raf = root.requestAnimationFrame || ((f) => setTimeout(f, 16));
    raf(() => measureList());
  }
  function schedule(input) { clearTimeout(searchTimer); searchTimer = setTimeout(() => { listFilter = input.value; refreshListOnly(); }, SEARCH_DELAY_MS); }
  function toggleSearch() {
    if (st().toolGroupOpen && !listSearchOpen) {
      st().toolGroupOpen = false; st().selAsset = null;
      try { UI.clearSelection(); } catch (_) { /* canvas may be absent */ }
    }
    listSearchOpen = !listSearchOpen;
    if (!listSearchOpen) listFilter = '';
    fillZone();
  }

  function refreshListOnly() {
    const body = zoneBody();
    const list = body && body.querySelector('.pz-list');
    const foot = body && body.querySelector('.pz-foot');
    if (!list) return;
    list.textContent = '';
    bindDrag(list);
    if (st().toolGroupOpen) {
      readToolOrder();
      const entries = toolEntries();
      for (const e of entries) drawToolRow(list, e);
      if (foot) foot.textContent = TEXT.toolCount(entries.length) + (filtering() ? TEXT.searching : '');
      return;
    }
    const rows = rowsForList();
    for (const p of rows) drawPresetRow(list, p);
    if (foot) foot.textContent = TEXT.count(rows.length) + (filtering() ? TEXT.searching : st().selAsset ? '' : TEXT.allTag);
    if (!rows.length) drawEmpty(list);
  }

  function starButton(row, p, after) {
    const b = el('button', 'pz-star' + (p.starred ? ' on' : ''), row);
    b.type = 'button';
    b.textContent = p.starred ? '★' : '☆';
    b.title = p.starred ? TEXT.unstar : TEXT.star;
    b.setAttribute('aria-label', p.starred ? TEXT.unstarName(p.title) : TEXT.starName(p.title));
    b.setAttribute('aria-pressed', String(!!p.starred));
    b.addEventListener('click', (ev) => {
      ev.stopPropagation();
      Promise.resolve(P().savePreset(Object.assign({}, p, { starred: !p.starred }))).then(after, (e) => { report('PRESET_SAVE_FAILED', { message: e && e.message ? e.message : String(e) }); after(); });
    });
    return b;
  }

  function drawPresetRow(list, p) {
    const row = el('div', 'pz-row', list);
    row.dataset.presetId = p.id;
    if (st().selPreset === p.id) row.classList.add('selected');
    starButton(row, p, refreshListOnly);
    const def = TS() ? TS().getPreset(p) : null;
    if (def) {
      const i = el('span', 'pz-tool-icon', row);
      i.innerHTML = TS().icon(def, 14);
      i.title = def.title;
      if (p.id === def.presetId) row.classList.add('factory-tool');
    }
    const t = el('span', 'pz-row-title', row, p.title);
    t.title = p.title;
    if (p.category === AGENT_INBOX) {
      t.title += '\n作者：' + (p.author || '') + '\n创建：' + (p.createdAt || '');
      const mv = el('button', 'pz-agent-move', row);
      mv.type = 'button'; mv.title = TEXT.agentMove; mv.innerHTML = icon('arrow-up', 12) || '↑';
      mv.addEventListener('click', (ev) => { ev.stopPropagation(); moveAgentPreset(p); });
    }
    if (p.needsReview || p.migrationState === 'forge-comfyui-review') {
      const tag = el('span', 'pz-tag review', row, TEXT.review);
      const reasons = Array.isArray(p.reviewReasons) ? p.reviewReasons : [];
      tag.title = reasons.length ? TEXT.reviewTip + '\n' + reasons.map((r) => '· ' + r).join('\n') : TEXT.reviewNoReasons;
    } else if (p.sourceKind === 'forge' && p.provider === 'comfyui' && p.migrationState === 'comfyui-converted') {
      el('span', 'pz-tag comfy', row, TEXT.comfy).title = TEXT.comfyTip;
    }
    if (!st().selAsset && !(def && p.category === def.assetId)) {
      const a = P().assetById(p.category);
      const tag = el('span', 'pz-region', row);
      if (a) { const ic = typeof UI.regionIcon === 'function' ? UI.regionIcon(a, 12) : ''; if (ic) tag.innerHTML = ic; else tag.textContent = String(a.name || '').slice(0, 1); tag.title = a.name; }
      else { tag.textContent = '·'; tag.title = TEXT.unsorted; }
    }
    row.addEventListener('click', () => {
      if (row.dataset.dragged) { delete row.dataset.dragged; return; }
      if (typeof UI.loadPreset === 'function') UI.loadPreset(P().presetById(p.id) || p, false);
    });
  }

  function drawToolRow(list, e) {
    const row = el('div', 'pz-row pz-tool-row', list);
    row.dataset.toolKey = e.key;
    if (e.preset) starButton(row, e.preset, refreshListOnly);
    const t = el('span', 'pz-row-title', row, e.title);
    row.title = e.help || '';
    void t;
    row.addEventListener('click', () => {
      if (row.dataset.dragged) { delete row.dataset.dragged; return; }
      runTool(e);
    });
  }

  function drawEmpty(list) {
    const box = el('div', 'pz-empty', list);
    if (filtering()) { box.textContent = TEXT.noHits; return; }
    const any = P() && P().listByCategory(null).length > 0;
    if (any) { box.textContent = TEXT.regionEmpty; return; }
    el('div', '', box, TEXT.allEmpty);
    const k3 = el('button', 'pz-empty-btn', box); k3.type = 'button'; k3.innerHTML = icon('truck', 14); el('span', '', k3, TEXT.fromK3);
    const file = el('button', 'pz-empty-btn', box); file.type = 'button'; file.innerHTML = icon('arrow-down', 14); el('span', '', file, TEXT.fromFile);
    k3.disabled = typeof UI.migrateFromK3 !== 'function';
    file.disabled = typeof UI.doImport !== 'function';
    k3.addEventListener('click', () => Promise.resolve().then(() => UI.migrateFromK3()).catch((err) => report('PRESET_MIGRATION_FAILED', { message: err && err.message ? err.message : String(err) })));
    file.addEventListener('click', () => UI.doImport());
  }

  // ── drag ordering ───────────────────────────────────────────────────────────────
  function bindDrag(list) {
    if (list.dataset.dragBound) return;
    list.dataset.dragBound = '1';
    list.addEventListener('pointerdown', (ev) => {
      if (ev.button !== 0 || filtering() || saving) return;
      const row = ev.target.closest && ev.target.closest('.pz-row');
      if (!row || ev.target.closest('.pz-star') || ev.target.closest('.pz-agent-move')) return;
      const rows = Array.from(list.querySelectorAll('.pz-row'));
      drag = { list, row, rows, from: rows.indexOf(row), startY: ev.clientY, epoch, category: category(), tools: !!st().toolGroupOpen, moved: false, to: rows.indexOf(row), pointerId: ev.pointerId };
    });
    list.addEventListener('pointermove', (ev) => {
      if (!drag || drag.list !== list) return;
      const dy = ev.clientY - drag.startY;
      if (!drag.moved && Math.abs(dy) < DRAG_START_PX) return;
      if (!drag.moved) { drag.moved = true; drag.row.classList.add('dragging'); try { list.setPointerCapture(drag.pointerId); } catch (_) { /* synthetic pointers */ } }
      const h = drag.row.getBoundingClientRect().height || 26;
      const to = Math.max(0, Math.min(drag.rows.length - 1, drag.from + Math.round(dy / h)));
      drag.to = to; drag.h = h;
      drag.row.style.transform = 'translateY(' + dy + 'px)';
      drag.rows.forEach((r, i) => {
        if (r === drag.row) return;
        let shift = 0;
        if (to > drag.from && i > drag.from && i <= to) shift = -h;
        if (to < drag.from && i < drag.from && i >= to) shift = h;
        r.style.transition = 'transform .12s';
        r.style.transform = shift ? 'translateY(' + shift + 'px)' : '';
      });
    });
    const reset = (d) => { for (const r of d.rows) { r.style.transform = ''; r.style.transition = ''; r.classList.remove('dragging'); } };
    list.addEventListener('pointercancel', () => { if (drag) { reset(drag); drag = null; } });
    list.addEventListener('pointerup', () => {
      const d = drag;
      drag = null;
      if (!d || d.list !== list) return;
      if (!d.moved) return;
      d.row.dataset.dragged = '1';
      const stale = d.epoch !== epoch || d.category !== category() || d.tools !== !!st().toolGroupOpen || filtering() || !list.isConnected;
      if (stale) { reset(d); return; }
      if (d.to === d.from) {
        for (const r of d.rows) { r.style.transition = 'transform .14s'; r.style.transform = ''; }
        setTimeout(() => d.row.classList.remove('dragging'), 160);
        return;
      }
      const order = d.rows.slice();
      const [moved] = order.splice(d.from, 1);
      order.splice(d.to, 0, moved);
      saving = true;
      list.classList.add('busy');
      const done = () => { saving = false; list.classList.remove('busy'); };
      if (d.tools) {
        const keys = order.map((r) => r.dataset.toolKey);
        Promise.resolve(P().saveToolOrder(keys)).then((k) => { if (d.epoch === epoch) toolOrderCache = k; done(); refreshListOnly(); }, (e) => {
          done(); report('PRESET_SAVE_FAILED', { message: e && e.message ? e.message : String(e), operation: '工具排序' }); refreshListOnly();
        });
        return;
      }
      // The whole visible order is rewritten, so starred presets sorting first never undo it.
      const ids = order.map((r) => r.dataset.presetId);
      Promise.resolve(P().reorder(d.category, ids)).then(() => { done(); refreshListOnly(); }, (e) => {
        done(); report('PRESET_SAVE_FAILED', { message: e && e.message ? e.message : String(e), operation: '预设排序' }); refreshListOnly();
      });
    });
  }

  // ── agent presets ───────────────────────────────────────────────────────────────
  async function editingGrant() {
    const A = root.K4AgentAccess;
    if (!A || typeof A.current !== 'function') return false;
    const HOLD = ['preset_editor', 'software_developer', 'administrator'];
    try {
      const r = await A.current();
      if (r && r.ok && (HOLD.includes(r.name) || HOLD.includes(r.tier))) return true;
      if (typeof A.request !== 'function') return false;
      const q = await A.request('preset_editor');
      return !!(q && q.ok && q.tier === 'preset_editor');
    } catch (_) { return false; }
  }
  function moveAgentPreset(p) {
    const hub = TS() ? TS().hub.id : '';
    const options = P().assets().filter((a) => a.id !== hub).map((a) => [a.id, a.name]);
    if (!options.length) { report('AGENT_PRESET_IMPORT_FAILED', { message: 'AGENT_PRESET_CATEGORY_INVALID' }); return Promise.resolve(null); }
    return UI.promptDialog({
      title: TEXT.agentDialog,
      hint: p.title + '\n作者：' + (p.author || '') + '\n移动前保存恢复节点；成功后从 Agent 列表消失。',
      fields: [{ key: 'category', label: TEXT.agentWhere, type: 'select', options, value: options[0][0] }],
      onOk: async (v) => {
        if (!(await editingGrant())) return false;
        const store = root.K4AgentPresets;
        try {
          if (!store || typeof store.moveToRegion !== 'function') throw new Error('Agent 预设模块没加载');
          await store.moveToRegion(p.id, v.category);
        } catch (e) {
          const text = e && e.message ? e.message : String(e);
          report(/HAS_NEW_CHANGES/.test(text) ? 'AGENT_PRESET_ROLLBACK_BLOCKED' : 'AGENT_PRESET_IMPORT_FAILED', { message: text });
          return false;
        }
        hostCall('toast', TEXT.agentMoved, 'ok');
        refreshListOnly();
        return true;
      },
    });
  }

  // ── geometry log ────────────────────────────────────────────────────────────────
  function measureList() {
    const list = zoneBody() && zoneBody().querySelector('.pz-list');
    if (!list) return '';
    const n = list.querySelectorAll('.pz-row').length;
    const h = list.clientHeight, H = list.scrollHeight;
    const line = h > 0 ? '[预设] 列表 ' + n + ' 条 · 可视 ' + h + 'px · 内容 ' + H + 'px · ' + (H <= h + 1 ? '⚠ 不用滚(一屏放得下)' : '可滚') : '[预设] 列表 ' + n + ' 条 · 当前隐藏，量不了高度';
    if (line === lastGeometry) return line;
    lastGeometry = line;
    console.info(line);
    if (typeof root.debugLine === 'function') { try { root.debugLine(line); } catch (_) { /* the log is best effort */ } }
    return line;
  }

  Object.assign(UI, { fillZone, refreshListOnly, measureList, toolEntries, LIST_TEXT: TEXT });
})(typeof window !== 'undefined' ? window : null);
