/* The silhouette editor page: the user arranges the preset canvas's assets on a stage of the
 * canvas's proportions, imports new ones and manages each group's presets, all on a working
 * copy; "保存" sends one change set to the main window, which owns the images and the
 * database. The window is full-screen and on top, so every failure still leaves a way out.
 * Listeners are attached once here, to permanent containers: drawing only replaces content. */
(function (root) {
  'use strict';
  const doc = root.document;
  const W = root.K4SilhouetteWorkingCopy;
  const DATA_WAIT_MS = 5000;
  const DRAG_START_PX = 6;
  const ICON_MAX = 4;
  const MASK_PROBE = 128;
  const $ = (id) => doc.getElementById(id);
  const bridge = () => root.editorwin || null;
  const msg = (e) => (e && e.message ? e.message : String(e));
  const pct = (v) => (v * 100).toFixed(1);
  const TEXT = {
    saving: '正在保存，请等待完成…',
    saved: '已保存，正在关闭编辑器…',
    notDone: (e) => '保存没有完成：' + (e || '未知原因') + '。编辑内容仍保留在本窗口，请修正后重试。',
    failed: (e) => '保存失败：' + e + '。编辑内容仍保留在本窗口，请稍后重试。',
    noSave: '这个壳没接上主窗口，保存不了',
    noExport: '这个壳没接上主窗口，导不了',
    noReset: '这个壳没接上主窗口，恢复不了',
    exporting: '正在保存并导出（用的是原图，不是这里的预览图），完成后本窗口会关闭，路径显示在主面板上…',
    resetting: '正在恢复…',
    frameClose: '编辑窗口请求关闭。尚未确认保存的修改可能会丢失，确定关闭吗？',
    cannotClose: '关不掉 —— 按 Alt+F4 强制关闭这个窗口',
    noData: (why) => '⚠ 没收到素材数据：' + why + ' —— 右上角 ✕ 可以关掉',
    crashed: (m) => '⚠ 出错了：' + m + '（右上角 ✕ 可以关掉）',
  };

  const state = {
    session: null, aspect: 2 / 3, assets: [], items: [], unsortedId: '__unsorted',
    selected: null, view: null, search: '', checked: new Set(), renaming: null, gotData: false, saving: false,
    stageBox: { w: 0, h: 0 }, drag: null, presetDrag: null, importing: null, asking: null,
  };

  // ── errors never leave the user stuck ────────────────────────────────────────────
  function status(text) { $('seStatus').textContent = text; }
  function pageError(where, e) {
    const text = e && e.stack ? String(e.stack) : msg(e);
    console.error('[编辑器] ' + where + ': ' + text);
    try {
      const api = root.__K4__;
      if (api && typeof api.invoke === 'function') Promise.resolve(api.invoke('debug_log', { message: '[编辑器] ' + where + ': ' + text })).catch(() => {});
    } catch (_) { /* the log is best effort */ }
    try { status(TEXT.crashed(msg(e))); } catch (_) { /* no status line */ }
  }
  root.addEventListener('error', (ev) => pageError('error', ev.error || ev.message));
  root.addEventListener('unhandledrejection', (ev) => pageError('unhandledrejection', ev.reason));

  const el = (tag, className, parent) => { const e = doc.createElement(tag); if (className) e.className = className; if (parent) parent.appendChild(e); return e; };
  const assetById = (id) => state.assets.find((a) => a.id === id) || null;
  const groupOf = (it) => W.effectiveGroup(it, state.assets, state.unsortedId);
  const receives = (g) => W.canReceive(g, state.assets, state.unsortedId);
  function groupName(g) {
    if (g === state.unsortedId) return '未分类';
    const a = assetById(g);
    return a ? ((a.icon ? a.icon + ' ' : '') + a.name) : '（已删的组）';
  }
  const aliveCount = () => state.items.filter(W.isAlive).length;
  const trashCount = () => state.items.filter(W.inTrash).length;
  const groupCount = (g) => state.items.filter((it) => W.isAlive(it) && groupOf(it) === g).length;

  // ── the in-page question (the shell refuses the browser's own dialogs) ───────────
  function ask(text) {
    if (state.asking) state.asking(false);
    $('seAskText').textContent = text;
    $('seAsk').hidden = false;
    return new Promise((resolve) => {
      state.asking = (yes) => { state.asking = null; $('seAsk').hidden = true; resolve(yes); };
      $('seAskYes').focus();
    });
  }
  function tell(text) { return ask(text); }

  // ── receiving data ───────────────────────────────────────────────────────────────
  const SESSION_FIELDS = ['editorSession', 'accountId', 'namespaceId', 'sessionVersion', 'accountEpoch', 'storageEpoch', 'assetVersion'];
  function receive(p) {
    if (!p || typeof p !== 'object' || !Array.isArray(p.assets)) return;
    // The same session delivered the other way as well: a redraw, never a reset of the work
    // begun on the first delivery.
    if (state.gotData && state.session && p.editorSession === state.session.editorSession) { layout(); drawAll(); return; }
    state.gotData = true;
    state.session = {};
    for (const k of SESSION_FIELDS) state.session[k] = p[k] === undefined ? null : p[k];
    if (Number(p.aspect) > 0) state.aspect = Number(p.aspect);
    if (typeof p.unsortedId === 'string' && p.unsortedId) state.unsortedId = p.unsortedId;
    state.assets = p.assets.filter((a) => a && typeof a.id === 'string').map((a) => Object.assign({}, a, { displayChanged: false, maskChanged: false, isNew: false }));
    state.items = W.fromPayload(p.presets, p.trash, state.unsortedId);
    state.search = '';
    $('seSearch').value = '';
    state.checked.clear();
    state.renaming = null;
    const first = state.assets.slice().sort((a, b) => b.z - a.z)[0];
    state.selected = first ? first.id : null;
    state.view = state.selected;
    layout();
    drawAll();
    const trash = trashCount();
    status(state.assets.length + ' 个素材 · ' + aliveCount() + ' 条预设' + (trash > 0 ? ' · 最近删除 ' + trash + ' 条' : '') + ' · 画布比例 ' + state.aspect.toFixed(3));
  }

  // ── stage ────────────────────────────────────────────────────────────────────────
  function layout() {
    const area = $('seStageArea').getBoundingClientRect();
    const aw = Math.max(0, area.width - 32), ah = Math.max(0, area.height - 32);
    let w = aw, h = w / state.aspect;
    if (h > ah) { h = ah; w = h * state.aspect; }
    const s = $('stage').style;
    s.width = w + 'px'; s.height = h + 'px';
    state.stageBox = { w, h };
  }
  function placeNode(node, a) {
    const s = node.style;
    s.left = a.x * 100 + '%'; s.top = a.y * 100 + '%'; s.width = a.w * 100 + '%'; s.height = a.h * 100 + '%';
    s.zIndex = String(1 + (Number(a.z) || 0));
  }
  function drawStage() {
    const stage = $('stage');
    stage.textContent = '';
    for (const a of state.assets.slice().sort((x, y) => x.z - y.z)) {
      const node = el('div', 'se-asset' + (a.hidden ? ' se-hidden' : '') + (a.id === state.selected ? ' se-selected' : ''), stage);
      node.dataset.id = a.id;
      if (a.presetTarget !== false) node.dataset.drop = 'asset';
      node.title = a.name;
      if (a.display) { const img = el('img', 'se-asset-img', node); img.src = a.display; img.alt = ''; img.draggable = false; }
      placeNode(node, a);
    }
    // Above every asset, so a covering neighbour never takes the handle's press.
    const sel = assetById(state.selected);
    if (sel) { const h = el('div', 'se-handle', stage); h.dataset.id = sel.id; placeHandle(h, sel); }
    // An empty canvas says how to fill it.
    if (!state.assets.length) el('div', 'se-empty se-stage-empty', stage).textContent = '还没有素材：点左边的「导入素材」，或下面的「恢复内置人体摆位」';
  }
  function placeHandle(h, a) { h.style.left = (a.x + a.w) * 100 + '%'; h.style.top = (a.y + a.h) * 100 + '%'; }
  function libRow(list, group, label, count, drop) {
    const row = el('div', 'se-lib-row', list);
    row.dataset.group = group;
    if (drop) row.dataset.drop = drop;
    el('span', 'se-lib-name', row).textContent = label;
    if (count) el('span', 'se-lib-count', row).textContent = count + '条';
    return row;
  }
  function drawLibrary() {
    const hidden = state.assets.filter((a) => a.hidden).length;
    $('seLibCount').textContent = state.assets.length + ' 个' + (hidden ? '（' + hidden + ' 个已隐藏）' : '');
    const list = $('seLibList');
    list.textContent = '';
    const mark = state.selected || state.view;
    for (const a of state.assets.slice().sort((x, y) => y.z - x.z)) {
      const row = el('div', 'se-lib-row' + (a.hidden ? ' se-lib-hidden' : ''), list);
      row.dataset.group = a.id;
      if (a.presetTarget !== false) row.dataset.drop = 'group';
      if (a.display) { const img = el('img', 'se-lib-thumb', row); img.src = a.display; img.alt = ''; img.draggable = false; }
      el('span', 'se-lib-icon', row).textContent = a.icon || '';
      el('span', 'se-lib-name', row).textContent = a.name;
      const n = groupCount(a.id);
      if (n) el('span', 'se-lib-count', row).textContent = n + '条';
      if (a.id === mark) row.classList.add('se-on');
    }
    el('div', 'se-lib-sep', list);
    const u = libRow(list, state.unsortedId, '未分类', groupCount(state.unsortedId), 'group');
    const t = libRow(list, W.TRASH_VIEW, '最近删除', trashCount(), 'trash');
    if (mark === state.unsortedId) u.classList.add('se-on');
    if (mark === W.TRASH_VIEW) t.classList.add('se-on');
  }

  // ── properties ───────────────────────────────────────────────────────────────────
  function field(parent, label, input) { const f = el('label', 'se-field', parent); f.append(label); f.appendChild(input); return input; }
  function numberInput(prop, value) {
    const i = doc.createElement('input');
    i.type = 'number'; i.step = '0.5'; i.dataset.prop = prop; i.value = String(Math.round(value * 1000) / 10);
    return i;
  }
  function drawProps() {
    const box = $('seProps');
    box.textContent = '';
    el('div', 'se-col-head', box).textContent = '属性';
    const a = assetById(state.selected);
    if (!a) { el('div', 'se-empty', box).textContent = '左边点一个素材，或者在画布上点它。'; return; }
    const name = doc.createElement('input'); name.type = 'text'; name.dataset.prop = 'name'; name.value = a.name;
    field(box, '名字（分类名）', name);
    const icon = doc.createElement('input'); icon.type = 'text'; icon.maxLength = ICON_MAX; icon.dataset.prop = 'icon'; icon.value = a.icon || '';
    field(box, '图标', icon);
    const pos = el('div', 'se-field', box); pos.append('位置 X / Y（%）'); pos.append(numberInput('x', a.x), numberInput('y', a.y));
    const size = el('div', 'se-field', box); size.append('大小 宽 / 高（%）'); size.append(numberInput('w', a.w), numberInput('h', a.h));
    const z = doc.createElement('input'); z.type = 'number'; z.step = '1'; z.dataset.prop = 'z'; z.value = String(a.z);
    field(box, '层级（大的盖住小的）', z);
    const maskBox = el('div', 'se-field', box); maskBox.append('选区图（能点的范围）');
    if (a.mask) { const img = el('img', 'se-mask', maskBox); img.src = a.mask; img.alt = ''; }
    const n = groupCount(a.id);
    if (n) {
      const note = el('div', 'se-note', box);
      note.append('这个部位下有 ');
      el('b', '', note).textContent = String(n);
      note.append(' 条预设（在「预设」一栏里管）。删掉它，预设不会丢，会转到「未分类」。');
    }
    const hideRow = el('label', 'se-check', box);
    const hide = el('input', '', hideRow); hide.type = 'checkbox'; hide.dataset.prop = 'hidden'; hide.checked = !!a.hidden;
    hideRow.append('在剪影上隐藏它');
    el('div', 'se-note', box).textContent = '隐藏只是不在剪影上画出来，素材和它下面的预设都还在。';
    const del = el('button', 'se-btn se-danger', box); del.type = 'button'; del.dataset.act = 'delete-asset'; del.textContent = '删除这个素材';
  }
  function onPropInput(ev) {
    const t = ev.target;
    const a = assetById(state.selected);
    if (!a || !t.dataset || !t.dataset.prop) return;
    const p = t.dataset.prop;
    if (p === 'name') a.name = t.value;
    else if (p === 'icon') a.icon = Array.from(t.value).slice(0, ICON_MAX).join('');
    else if (p === 'z') { const v = Number(t.value); if (Number.isFinite(v)) a.z = v; else return; }
    else if (p === 'hidden') {
      a.hidden = !!t.checked;
      status((a.hidden ? '已隐藏「' : '已显示「') + a.name + '」（记得点保存）');
    } else if (['x', 'y', 'w', 'h'].includes(p)) {
      const v = Number(t.value);
      if (!Number.isFinite(v)) return;
      a[p] = (p === 'w' || p === 'h') ? Math.max(0.02, v / 100) : v / 100;
    }
    drawStage();
    drawLibrary();
    drawPresets();
  }
  async function deleteAsset() {
    const a = assetById(state.selected);
    if (!a) return;
    const n = groupCount(a.id);
    const yes = await ask(n ? '删掉「' + a.name + '」？下面 ' + n + ' 条预设不会丢，会转到「未分类」。' : '删掉「' + a.name + '」？');
    if (!yes) return;
    state.assets = state.assets.filter((x) => x !== a);
    if (state.view === a.id) state.view = state.unsortedId;
    state.selected = null;
    drawAll();
    status('已删除 ' + a.name + '（记得点保存）');
  }

  // ── presets column ───────────────────────────────────────────────────────────────
  const visibleItems = () => W.listItems(state.items, { view: state.view, search: state.search, assets: state.assets, unsortedId: state.unsortedId });
  function tagsOf(it) {
    const tags = [];
    if (it.locked) tags.push('出厂·不能动');
    if (it.state === 'copy') tags.push('新复制');
    if (it.state === 'restoring') tags.push('恢复');
    if (it.state === 'deleting') tags.push('待删除');
    if (it.state === 'purging') tags.push('待彻底删除');
    if (it.state === 'live' && groupOf(it) !== it.origCategory) tags.push('挪过来的');
    if (W.isAlive(it) && it.title.trim() !== it.origTitle.trim()) tags.push('改了名');
    if (it.builtin) tags.push('内置');
    if (it.needsReview) tags.push('待验证');
    if (state.search && W.isAlive(it)) tags.push(groupName(groupOf(it)));
    if (it.state === 'trash' || it.state === 'purging') tags.push('原在 ' + groupName(it.fromCategory));
    return tags;
  }
  function tooltipOf(it) {
    const lines = [it.title || '未命名'];
    if (it.preview) lines.push(it.preview + (it.preview.length >= 200 ? '…' : ''));
    if (it.deletedAt && !Number.isNaN(Date.parse(it.deletedAt))) {
      const d = new Date(it.deletedAt);
      const two = (n) => String(n).padStart(2, '0');
      lines.push('删除于 ' + d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes()));
    }
    if (it.locked) lines.push('出厂预设（工具用的），不能挪、不能删。');
    return lines.join('\n');
  }
  function emptyText() {
    if (state.search) return '没搜到。';
    if (state.view === null) return '左边点一个组（或者在画布上点一块），这里就列出它里面的预设。';
    if (state.view === W.TRASH_VIEW) return '「最近删除」是空的。删掉的预设会在这里放 30 天（最多 200 条），随时能恢复。';
    if (!receives(state.view) && assetById(state.view)) return '这一块是工具剪影，点开是工具大卡，不放预设。';
    return '这个组里还没有预设。可以从别的组勾选几条「移到」这里，或者直接拖过来。';
  }
  function drawPresets() {
    const list = visibleItems();
    const recent = state.view === W.TRASH_VIEW;
    let title = '预设';
    if (state.search) title = '搜「' + state.search + '」' + (recent ? '（最近删除里）' : '');
    else if (recent) title = '最近删除';
    else if (state.view !== null) title = groupName(state.view);
    $('sePresetTitle').textContent = title;
    $('sePresetCount').textContent = state.search || state.view !== null ? list.length + ' 条' : '';
    // The checks follow what is listed.
    const shown = new Set(list.map((it) => it.key));
    for (const k of Array.from(state.checked)) if (!shown.has(k)) state.checked.delete(k);
    drawToolbar(list, recent);
    const box = $('sePresetList');
    box.textContent = '';
    if (!list.length) { el('div', 'se-empty', box).textContent = emptyText(); return; }
    for (const it of list) {
      const row = el('div', 'se-row se-state-' + it.state, box);
      row.dataset.key = it.key;
      row.title = tooltipOf(it);
      const cb = el('input', 'se-row-check', row); cb.type = 'checkbox'; cb.checked = state.checked.has(it.key); cb.disabled = it.locked;
      if (it.starred) el('span', 'se-star', row).textContent = '★';
      if (state.renaming === it.key) {
        const input = el('input', 'se-rename', row); input.type = 'text'; input.maxLength = W.TITLE_MAX; input.value = it.title;
        root.setTimeout(() => { input.focus(); input.select(); }, 0);
      } else el('span', 'se-row-title', row).textContent = it.title || '未命名';
      for (const t of tagsOf(it)) el('span', 'se-tag', row).textContent = t;
    }
  }
  function drawToolbar(list, recent) {
    const bar = $('seToolbar');
    bar.textContent = '';
    const unlocked = list.filter((it) => !it.locked);
    const all = el('label', 'se-check', bar);
    const cb = el('input', '', all); cb.type = 'checkbox'; cb.dataset.act = 'all';
    cb.checked = unlocked.length > 0 && list.every((it) => it.locked || state.checked.has(it.key));
    all.append('全选');
    const button = (act, text) => { const b = el('button', 'se-btn', bar); b.type = 'button'; b.dataset.act = act; b.textContent = text; return b; };
    if (recent) { button('restore', '恢复'); button('purge', '彻底删除'); return; }
    const sel = el('select', 'se-move', bar); sel.dataset.act = 'move';
    const head = el('option', '', sel); head.value = ''; head.textContent = '移到…';
    for (const a of state.assets.slice().sort((x, y) => y.z - x.z)) {
      if (a.presetTarget === false) continue;
      const o = el('option', '', sel); o.value = a.id; o.textContent = groupName(a.id);
    }
    const u = el('option', '', sel); u.value = state.unsortedId; u.textContent = '未分类';
    const checkedMovable = checkedItems().filter(W.movable);
    const rename = button('rename', '改名'); rename.disabled = checkedMovable.length !== 1;
    button('copy', '复制'); button('delete', '删除');
  }
  const checkedItems = () => state.items.filter((it) => state.checked.has(it.key));
  function afterAction(text) { state.checked.clear(); drawAll(); if (text) status(text); }
  function doMove(targets, group) {
    const n = W.move(state.items, targets, group);
    afterAction(n ? '已把 ' + n + ' 条预设挪到「' + groupName(group) + '」（记得点保存）' : '它们本来就在「' + groupName(group) + '」里');
  }
  function doDelete(targets) {
    const n = W.remove(state.items, targets);
    afterAction('删了 ' + n + ' 条。保存后进「最近删除」，30 天内能恢复；保存前在「最近删除」里点恢复就撤回');
  }
  async function onToolbar(ev) {
    const t = ev.target.closest('[data-act]');
    if (!t) return;
    const act = t.dataset.act;
    if (ev.type === 'change' && act === 'move') {
      const group = t.value;
      if (!group) return;
      doMove(checkedItems(), group);
      return;
    }
    if (ev.type !== 'click' || act === 'move') return;
    if (act === 'all') {
      const list = visibleItems();
      if (t.checked) for (const it of list) { if (!it.locked) state.checked.add(it.key); } else state.checked.clear();
      drawPresets();
      return;
    }
    const targets = checkedItems();
    if (act === 'copy') { const n = W.copy(state.items, targets); afterAction('复制了 ' + n + ' 条，名字后面带「副本」，双击能改（记得点保存）'); }
    else if (act === 'delete') doDelete(targets);
    else if (act === 'restore') { const n = W.restore(state.items, targets, state.assets, state.unsortedId); afterAction('恢复了 ' + n + ' 条，回到原来的组（组没了就在「未分类」）。记得点保存'); }
    else if (act === 'purge') {
      const list = targets.filter((it) => it.state === 'trash');
      if (!list.length) return;
      if (!(await ask('彻底删除这 ' + list.length + ' 条？保存以后就再也找不回来了。'))) return;
      const n = W.purge(state.items, list);
      afterAction('标了 ' + n + ' 条彻底删除（保存后生效，保存前点恢复能撤回）');
    } else if (act === 'rename') {
      const one = targets.filter(W.movable);
      if (one.length === 1) { state.renaming = one[0].key; drawPresets(); }
    }
  }
  function commitRename(input, keep) {
    const key = state.renaming;
    state.renaming = null;
    const it = state.items.find((x) => x.key === key);
    if (!it || !keep) { drawPresets(); return; }
    const title = W.cleanTitle(input.value);
    if (title === null) { status('名字不能空，没改'); drawPresets(); return; }
    it.title = title;
    state.checked.clear();
    drawAll();
    status('改名为「' + title + '」（记得点保存）');
  }
  function onListClick(ev) {
    if (ev.target.closest('.se-rename')) return;
    if (state.presetDrag && state.presetDrag.moved) return;
    const row = ev.target.closest('.se-row');
    if (!row) return;
    const it = state.items.find((x) => x.key === row.dataset.key);
    if (!it || it.locked) { if (ev.target.type === 'checkbox') ev.preventDefault(); return; }
    if (state.checked.has(it.key)) state.checked.delete(it.key); else state.checked.add(it.key);
    // In place: a rebuilt row between the two clicks of a double-click would never rename.
    const cb = row.querySelector('.se-row-check');
    if (cb) cb.checked = state.checked.has(it.key);
    drawToolbar(visibleItems(), state.view === W.TRASH_VIEW);
  }
  function onListDblClick(ev) {
    const row = ev.target.closest('.se-row');
    if (!row || ev.target.closest('input, button, select')) return;
    const it = state.items.find((x) => x.key === row.dataset.key);
    if (!it || !W.movable(it)) return;
    state.renaming = it.key;
    drawPresets();
  }

  // ── dragging presets onto groups ─────────────────────────────────────────────────
  function dropTargetAt(x, y) {
    const hit = doc.elementFromPoint(x, y);
    const node = hit && hit.closest('[data-drop]');
    if (!node) return null;
    if (node.dataset.drop === 'trash') return { trash: true };
    const group = node.dataset.group || node.dataset.id;
    return group && receives(group) ? { group } : null;
  }
  function startPresetDrag(d) {
    d.moved = true;
    const row = state.items.find((x) => x.key === d.key);
    d.items = state.checked.has(d.key) ? checkedItems().filter(W.movable) : [row];
    const label = $('seDragLabel');
    label.textContent = d.items.length > 1 ? '挪 ' + d.items.length + ' 条预设' : '挪「' + (row.title || '未命名') + '」';
    label.hidden = false;
    doc.body.classList.add('se-dragging-presets');
  }
  function endPresetDrag(d, ev, cancelled) {
    state.presetDrag = null;
    $('seDragLabel').hidden = true;
    doc.body.classList.remove('se-dragging-presets');
    if (!d.moved || cancelled) return;
    const target = dropTargetAt(ev.clientX, ev.clientY);
    if (!target) return;
    if (target.trash) doDelete(d.items); else doMove(d.items, target.group);
  }

  // ── pointer input ────────────────────────────────────────────────────────────────
  function onStageDown(ev) {
    if (ev.button !== 0) return;
    const node = ev.target.closest('.se-asset, .se-handle');
    if (!node) { state.selected = null; drawAll(); return; }
    const a = assetById(node.dataset.id);
    if (!a) return;
    ev.preventDefault();
    const resizing = !!ev.target.closest('.se-handle');
    if (state.selected !== a.id || state.view !== a.id) {
      state.selected = a.id; state.view = a.id;
      drawAll();
    }
    const live = $('stage').querySelector('.se-asset[data-id="' + CSS.escape(a.id) + '"]');
    state.drag = { id: a.id, node: live, handle: $('stage').querySelector('.se-handle'), resizing, x0: ev.clientX, y0: ev.clientY, start: { x: a.x, y: a.y, w: a.w, h: a.h }, pointer: ev.pointerId };
    try { $('stage').setPointerCapture(ev.pointerId); } catch (_) { /* a synthetic pointer */ }
  }
  function onStageMove(ev) {
    const d = state.drag;
    if (!d || ev.pointerId !== d.pointer) return;
    const a = assetById(d.id);
    if (!a || !state.stageBox.w) return;
    const dx = (ev.clientX - d.x0) / state.stageBox.w, dy = (ev.clientY - d.y0) / state.stageBox.h;
    if (d.resizing) Object.assign(a, W.resize(d.start, dx, dy, ev.shiftKey));
    else { a.x = d.start.x + dx; a.y = d.start.y + dy; }
    // Only the dragged element: the others' large images would be decoded again.
    if (d.node) placeNode(d.node, a);
    if (d.handle) placeHandle(d.handle, a);
    status(a.name + '  x ' + pct(a.x) + '%  y ' + pct(a.y) + '%  ' + pct(a.w) + ' × ' + pct(a.h) + '%');
  }
  function onStageUp(ev) {
    const d = state.drag;
    if (!d || ev.pointerId !== d.pointer) return;
    state.drag = null;
    if (ev.type === 'pointercancel') { const a = assetById(d.id); if (a) Object.assign(a, d.start); }
    drawAll();
  }
  function onListDown(ev) {
    if (ev.button !== 0 || state.renaming) return;
    if (ev.target.closest('input, button, select')) return;
    const row = ev.target.closest('.se-row');
    const it = row && state.items.find((x) => x.key === row.dataset.key);
    if (!it || !W.movable(it)) return;
    state.presetDrag = { key: it.key, x0: ev.clientX, y0: ev.clientY, pointer: ev.pointerId, moved: false, items: [] };
  }
  function onDocMove(ev) {
    const d = state.presetDrag;
    if (!d || ev.pointerId !== d.pointer) return;
    if (!d.moved) {
      if (Math.abs(ev.clientX - d.x0) + Math.abs(ev.clientY - d.y0) <= DRAG_START_PX) return;
      startPresetDrag(d);
    }
    const s = $('seDragLabel').style;
    s.left = ev.clientX + 14 + 'px'; s.top = ev.clientY + 12 + 'px';
  }
  function onDocUp(ev) {
    const d = state.presetDrag;
    if (!d || ev.pointerId !== d.pointer) return;
    if (d.moved) {
      // The click that follows a drag must not toggle the row it started on.
      const swallow = (e) => { e.stopPropagation(); e.preventDefault(); };
      doc.addEventListener('click', swallow, { capture: true, once: true });
      root.setTimeout(() => doc.removeEventListener('click', swallow, { capture: true }), 0);
    }
    endPresetDrag(d, ev, ev.type === 'pointercancel');
  }

  // ── stage buttons ────────────────────────────────────────────────────────────────
  function onFit() { W.fitAll(state.assets); drawAll(); status('已回到全景'); }
  function onArrange() { const n = W.autoArrange(state.assets); drawAll(); status(n ? '拉回了 ' + n + ' 个跑到画布外的素材' : '都在画布里，没动'); }
  function onStack(top) {
    const a = assetById(state.selected);
    if (!a) return;
    const zs = state.assets.map((x) => Number(x.z) || 0);
    a.z = top ? Math.max(0, ...zs) + 1 : Math.min(0, ...zs) - 1;
    drawAll();
    status(a.name + (top ? ' 已置顶' : ' 已置底'));
  }

  // ── import wizard ────────────────────────────────────────────────────────────────
  function readFile(file) {
    return new Promise((resolve, reject) => {
      const r = new root.FileReader();
      r.onload = () => resolve(String(r.result));
      r.onerror = () => reject(new Error('读不了'));
      r.readAsDataURL(file);
    });
  }
  function loadImage(src) {
    return new Promise((resolve, reject) => {
      const img = new root.Image();
      img.onload = () => resolve(img);
      img.onerror = () => reject(new Error('解码失败'));
      img.src = src;
    });
  }
  function maskOpaque(img) {
    const k = Math.min(1, MASK_PROBE / Math.max(img.naturalWidth, img.naturalHeight));
    const w = Math.max(1, Math.round(img.naturalWidth * k)), h = Math.max(1, Math.round(img.naturalHeight * k));
    const c = doc.createElement('canvas'); c.width = w; c.height = h;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(img, 0, 0, w, h);
    const px = g.getImageData(0, 0, w, h).data;
    for (let i = 3; i < px.length; i += 4) if (px[i] < 128) return false;
    return true;
  }
  function openImport() {
    state.importing = { display: null, mask: null };
    for (const id of ['seImpDisplay', 'seImpMask', 'seImpName', 'seImpIcon']) $(id).value = '';
    $('seImpWarn').textContent = '';
    $('seImport').hidden = false;
    syncImport();
  }
  function closeImport() { state.importing = null; $('seImport').hidden = true; }
  function syncImport() {
    const im = state.importing;
    $('seImpAdd').disabled = !(im && im.display && im.mask && $('seImpName').value.trim());
    const warn = [];
    if (im && im.display && im.mask && (im.display.w !== im.mask.w || im.display.h !== im.mask.h)) {
      warn.push('⚠ 两张图尺寸不一样（显示图 ' + im.display.w + '×' + im.display.h + '，选区图 ' + im.mask.w + '×' + im.mask.h + '）。还是可以加进来，但点击范围会跟你画的对不上，建议回 PS 改成一样大。');
    }
    if (im && im.mask && im.mask.opaque) {
      warn.push('⚠ 选区图整张都不透明（你可能画在白底/纯色底上了）。程序会自动把出现最多的那个颜色当背景，其余算可点范围 —— 加进来以后【务必在剪影上试着点一下】确认对不对。');
    }
    $('seImpWarn').textContent = warn.join('\n');
  }
  async function onImportFile(ev) {
    const which = ev.target.id === 'seImpDisplay' ? 'display' : 'mask';
    const file = ev.target.files && ev.target.files[0];
    const im = state.importing;
    if (!im) return;
    im[which] = null;
    if (file) {
      try {
        const url = await readFile(file);
        const img = await loadImage(url);
        if (state.importing !== im) return;
        im[which] = { url, w: img.naturalWidth, h: img.naturalHeight, opaque: which === 'mask' ? maskOpaque(img) : false };
      } catch (_) {
        ev.target.value = '';
        await tell('这张图读不了：' + file.name);
      }
    }
    syncImport();
  }
  function addImport() {
    const im = state.importing;
    const name = $('seImpName').value.trim();
    if (!im || !im.display || !im.mask || !name) return;
    const box = W.importBox(im.display.w, im.display.h, state.aspect);
    const top = state.assets.reduce((m, a) => Math.max(m, Number(a.z) || 0), 0);
    const a = {
      id: W.newAssetId(), name: name || '新部位', icon: Array.from($('seImpIcon').value.trim()).slice(0, ICON_MAX).join(''),
      x: box.x, y: box.y, w: box.w, h: box.h, z: top + 1, hidden: false, display: im.display.url, mask: im.mask.url,
      count: 0, presetTarget: true, displayChanged: true, maskChanged: true, isNew: true,
    };
    state.assets.push(a);
    state.selected = a.id; state.view = a.id;
    closeImport();
    drawAll();
    status('已加入「' + a.name + '」，摆好位置后点保存（可以先把预设挪进来，一起保存）');
  }

  // ── saving and closing ───────────────────────────────────────────────────────────
  function changeSet(extra) {
    const out = Object.assign({}, state.session || {});
    return Object.assign(out, extra);
  }
  function assetRows() {
    return state.assets.map((a) => ({
      id: a.id, name: a.name, icon: a.icon, x: a.x, y: a.y, w: a.w, h: a.h, z: a.z, hidden: !!a.hidden,
      // Previews stay here: only images chosen in this window travel back.
      display: a.displayChanged ? a.display : '', mask: a.maskChanged ? a.mask : '', displayChanged: !!a.displayChanged, maskChanged: !!a.maskChanged,
    }));
  }
  // Marked, not disabled: a press while a save runs still reaches us and is told to wait.
  function setBusy(on) {
    state.saving = on;
    for (const id of ['seSave', 'seExport', 'seReset']) { $(id).setAttribute('aria-disabled', String(on)); $(id).classList.toggle('se-busy', on); }
  }
  async function send(payload) {
    const b = bridge();
    setBusy(true);
    try {
      const r = await b.save(payload);
      if (r && r.ok === true) { status(TEXT.saved); await closeWindow(); return true; }
      status(TEXT.notDone(r && r.error));
    } catch (e) {
      status(TEXT.failed(msg(e && typeof e === 'object' && e.error ? e.error : e)));
    } finally {
      setBusy(false);
    }
    return false;
  }
  function flushRename() {
    const input = $('sePresetList').querySelector('.se-rename');
    if (input && state.renaming) commitRename(input, true);
  }
  function onSave(exportAll) {
    if (state.saving) { status(TEXT.saving); return; }
    const b = bridge();
    if (!b || typeof b.save !== 'function') { status(exportAll ? TEXT.noExport : TEXT.noSave); return; }
    if (!state.gotData) return;
    flushRename();
    const extra = { assets: assetRows(), presetEdits: W.presetEdits(state.items, state.assets, state.unsortedId) };
    if (exportAll) { extra.exportAll = true; status(TEXT.exporting); }
    send(changeSet(extra));
  }
  async function onReset() {
    if (state.saving) { status(TEXT.saving); return; }
    const b = bridge();
    if (!b || typeof b.save !== 'function') { status(TEXT.noReset); return; }
    if (!state.gotData) return;
    const pending = W.pendingCount(W.presetEdits(state.items, state.assets, state.unsortedId));
    let text = '把内置那 17 块人体重新切一次、摆回出厂位置？\n\n你自己导入的素材不会动，预设一条都不会丢。';
    if (pending) text += '\n\n⚠ 但这次在预设栏里还没保存的 ' + pending + ' 处改动会作废（要留着就先点「保存」，再重新打开编辑器恢复）。';
    if (!(await ask(text))) return;
    if (state.saving) { status(TEXT.saving); return; }
    status(TEXT.resetting);
    send(changeSet({ resetBuiltin: true }));
  }
  async function closeWindow() {
    const session = state.session ? state.session.editorSession : null;
    const b = bridge();
    try {
      if (b && typeof b.close === 'function') { await b.close(session); return; }
      const api = root.__K4__;
      if (api && typeof api.invoke === 'function') { await api.invoke('editor_close', { editorSession: session }); return; }
      if (api && api.window && typeof api.window.close === 'function') { await api.window.close(); return; }
    } catch (_) { /* below */ }
    try {
      const api = root.__K4__;
      if (api && api.window && typeof api.window.close === 'function') { await api.window.close(); return; }
    } catch (_) { /* below */ }
    status(TEXT.cannotClose);
  }
  async function onFrameClose() {
    if (await ask(TEXT.frameClose)) await closeWindow();
  }
  function onKey(ev) {
    if (ev.key !== 'Escape') return;
    if (state.asking) { ev.preventDefault(); state.asking(false); return; }
    if (state.importing) { ev.preventDefault(); closeImport(); return; }
    if (ev.target && ev.target.classList && ev.target.classList.contains('se-rename')) return;
    const search = $('seSearch');
    if (doc.activeElement === search && search.value) { ev.preventDefault(); search.value = ''; state.search = ''; drawPresets(); return; }
    ev.preventDefault();
    closeWindow();
  }

  function drawAll() { drawStage(); drawLibrary(); drawPresets(); drawProps(); }

  // ── listeners, attached once ─────────────────────────────────────────────────────
  function start() {
    const stage = $('stage');
    stage.addEventListener('pointerdown', onStageDown);
    stage.addEventListener('pointermove', onStageMove);
    stage.addEventListener('pointerup', onStageUp);
    stage.addEventListener('pointercancel', onStageUp);
    $('seLibList').addEventListener('click', (ev) => {
      const row = ev.target.closest('.se-lib-row');
      if (!row) return;
      const g = row.dataset.group;
      if (assetById(g)) { state.selected = g; state.view = g; } else { state.selected = null; state.view = g; }
      state.search = ''; $('seSearch').value = '';
      drawAll();
    });
    $('seToolbar').addEventListener('click', onToolbar);
    $('seToolbar').addEventListener('change', onToolbar);
    const list = $('sePresetList');
    list.addEventListener('click', onListClick);
    list.addEventListener('dblclick', onListDblClick);
    list.addEventListener('pointerdown', onListDown);
    list.addEventListener('keydown', (ev) => {
      if (!ev.target.classList.contains('se-rename')) return;
      if (ev.key === 'Enter') { ev.preventDefault(); commitRename(ev.target, true); }
      else if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); commitRename(ev.target, false); }
    });
    list.addEventListener('focusout', (ev) => { if (ev.target.classList.contains('se-rename') && state.renaming) commitRename(ev.target, true); });
    doc.addEventListener('pointermove', onDocMove);
    doc.addEventListener('pointerup', onDocUp);
    doc.addEventListener('pointercancel', onDocUp);
    $('seSearch').addEventListener('input', () => { state.search = $('seSearch').value.trim(); drawPresets(); });
    const props = $('seProps');
    props.addEventListener('input', onPropInput);
    props.addEventListener('change', (ev) => { if (ev.target.dataset && ev.target.dataset.prop === 'hidden') onPropInput(ev); });
    props.addEventListener('click', (ev) => { if (ev.target.closest('[data-act="delete-asset"]')) deleteAsset(); });
    $('seFit').addEventListener('click', onFit);
    $('seArrange').addEventListener('click', onArrange);
    $('seTop').addEventListener('click', () => onStack(true));
    $('seBottom').addEventListener('click', () => onStack(false));
    $('seImportOpen').addEventListener('click', openImport);
    $('seHow').addEventListener('click', openImport);
    $('seImpDisplay').addEventListener('change', onImportFile);
    $('seImpMask').addEventListener('change', onImportFile);
    $('seImpName').addEventListener('input', syncImport);
    $('seImpCancel').addEventListener('click', closeImport);
    $('seImpAdd').addEventListener('click', addImport);
    $('seAskYes').addEventListener('click', () => { if (state.asking) state.asking(true); });
    $('seAskNo').addEventListener('click', () => { if (state.asking) state.asking(false); });
    $('seSave').addEventListener('click', () => onSave(false));
    $('seExport').addEventListener('click', () => onSave(true));
    $('seReset').addEventListener('click', onReset);
    $('seCancel').addEventListener('click', () => closeWindow());
    $('seClose').addEventListener('click', () => closeWindow());
    doc.addEventListener('keydown', onKey);
    root.addEventListener('resize', () => { layout(); });

    layout();
    drawAll();
    const b = bridge();
    if (b) {
      if (typeof b.onCloseRequest === 'function') b.onCloseRequest(onFrameClose);
      if (typeof b.onData === 'function') b.onData(receive);
      if (typeof b.ready === 'function') b.ready(receive);
    }
    root.setTimeout(() => {
      if (state.gotData) return;
      const why = !bridge() ? '这个壳没注入 editorwin 接口' : bridge().lastError || root.__childAdapterError || '主窗口没把数据送过来';
      status(TEXT.noData(why));
    }, DATA_WAIT_MS);
  }

  root.K4SilhouetteEditor = { state, receive, layout };
  start();
})(window);
