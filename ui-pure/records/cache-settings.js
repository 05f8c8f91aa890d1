/* K4CacheSettings — the "缓存与回收站" panel: where the run cache lives (and moving it), how
 * much each day takes (and deleting a day into the recycle bin), and the recycle bin's items
 * with restore and purge. All file work is the back end's; the panel asks before every
 * dangerous step, explains each outcome in plain words, and refreshes from the back end after
 * every action. No action throws into the page. */
(function (root) {
  'use strict';

  const ASK_MOVE = '更改缓存位置前会完整复制并校验现有缓存，旧目录会保留。继续吗？';
  const ASK_RESTORE = '恢复这条缓存记录？同名文件冲突时会停止恢复。';
  const ASK_PURGE = '彻底清理后无法恢复，且只会删除这条缓存。继续吗？';
  const UNKNOWN_DAY = '未知日期';
  const GiB = 1073741824, MiB = 1048576, KiB = 1024;

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const errorText = (e) => (e && e.message ? e.message : str(e));

  const { el } = globalThis.K4Dom || require('../kit/dom.js');

  function humanBytes(value) {
    const v = typeof value === 'number' ? value : Number.NaN;
    if (!Number.isFinite(v) || v < 0) return '—';
    if (v >= GiB) return (v / GiB).toFixed(2) + ' GB';
    if (v >= MiB) return (v / MiB).toFixed(1) + ' MB';
    if (v >= KiB) return Math.round(v / KiB) + ' KB';
    return v + ' B';
  }

  // The same day rule as the usage report, so a day's delete button removes exactly the runs
  // the report counted for that day.
  function runDay(runId, meta) {
    const id = str(runId);
    if (/^[0-9]{8}/.test(id)) return id.slice(0, 4) + '-' + id.slice(4, 6) + '-' + id.slice(6, 8);
    const m = meta && typeof meta === 'object' ? meta : {};
    for (const key of ['completedAt', 'createdAt']) {
      const raw = m[key];
      if (raw === undefined || raw === null || raw === '' || typeof raw === 'boolean') continue;
      const n = Number(raw);
      if (!Number.isFinite(n) || n <= 0) continue;
      const d = new Date(n);
      if (Number.isNaN(d.getTime())) continue;
      return d.toISOString().slice(0, 10);
    }
    return UNKNOWN_DAY;
  }

  function defaultNamespace() {
    try {
      const s = root.LUMIVANDER_STORAGE;
      return s && typeof s.namespaceId === 'function' ? str(s.namespaceId()) : '';
    } catch (_) { return ''; }
  }

  function defaultConfirm(message) {
    try { return Promise.resolve(typeof root.confirm === 'function' ? !!root.confirm(message) : false); } catch (_) { return Promise.resolve(false); }
  }

  function create(options) {
    const o = options || {};
    const cache = o.cache || (root.uiwin && root.uiwin.cache);
    if (!cache) throw new Error('CACHE_SETTINGS_UNAVAILABLE');
    const namespaceId = () => {
      try { return str(typeof o.getNamespaceId === 'function' ? o.getNamespaceId() : defaultNamespace()); } catch (_) { return ''; }
    };
    const canMigrate = () => {
      if (typeof o.canMigrate !== 'function') return true;
      try { return o.canMigrate() !== false; } catch (_) { return false; }
    };
    const afterChanged = (detail) => {
      if (typeof o.afterChanged !== 'function') return;
      try { o.afterChanged(detail); } catch (_) { /* a listener's failure is not the action's */ }
    };
    const confirm = (message) => Promise.resolve()
      .then(() => (typeof o.confirm === 'function' ? o.confirm(message) : defaultConfirm(message)))
      .then((answer) => answer === true, () => false);
    const send = (name, ...args) => Promise.resolve()
      .then(() => {
        if (typeof cache[name] !== 'function') throw new Error('CACHE_BRIDGE_MISSING: ' + name);
        return cache[name](...args);
      });

    async function chooseRoot() {
      if (!canMigrate()) return { ok: false, error: 'CACHE_BUSY' };
      if (!(await confirm(ASK_MOVE))) return { ok: false, cancelled: true };
      let reply;
      try { reply = await send('chooseRoot'); } catch (e) { return { ok: false, error: errorText(e) }; }
      if (reply && reply.ok) afterChanged(reply);
      return reply || { ok: false };
    }

    async function listDeleted() {
      try { return await send('listDeleted', namespaceId()); } catch (e) { return { ok: false, items: [], error: errorText(e) }; }
    }

    async function binAction(item, question, name) {
      const recoveryId = item && typeof item.recoveryId === 'string' ? item.recoveryId : '';
      if (!recoveryId) return { ok: false, error: 'CACHE_RECOVERY_INVALID' };
      if (!(await confirm(question))) return { ok: false, cancelled: true };
      let reply;
      try { reply = await send(name, { recoveryId, namespaceId: namespaceId() }); } catch (e) { return { ok: false, error: errorText(e) }; }
      if (reply && reply.ok) afterChanged(reply);
      return reply || { ok: false };
    }

    async function usage() {
      if (typeof cache.usageReport !== 'function') return { ok: false, error: 'CACHE_USAGE_UNAVAILABLE' };
      try { return (await send('usageReport', { namespaceId: namespaceId() })) || { ok: false }; } catch (e) { return { ok: false, error: errorText(e) }; }
    }

    async function runsOnDate(day) {
      const ns = namespaceId();
      const listed = await send('list');
      const runs = listed && Array.isArray(listed.runs) ? listed.runs : [];
      return runs
        .filter((r) => r && str(r.project).startsWith(ns + '__') && runDay(r.runId, r.meta) === day)
        .map((r) => ({ project: str(r.project), runId: str(r.runId) }));
    }

    // One run at a time, each into the recycle bin as a manual deletion would put it.
    async function removeRuns(rows) {
      const ns = namespaceId();
      let removed = 0, failed = 0;
      for (const row of Array.isArray(rows) ? rows : []) {
        try {
          const r = await send('deleteRun', { namespaceId: ns, project: str(row && row.project), runId: str(row && row.runId) });
          if (r && r.ok) removed += 1; else failed += 1;
        } catch (_) { failed += 1; }
      }
      if (removed > 0) afterChanged({ removed });
      return { ok: failed === 0, removed, failed };
    }

    return {
      chooseRoot,
      listDeleted,
      restore: (item) => binAction(item, ASK_RESTORE, 'restoreDeleted'),
      purge: (item) => binAction(item, ASK_PURGE, 'purgeDeleted'),
      usage,
      runsOnDate,
      removeRuns,
      confirm,
      root: () => send('root'),
      openFolder: () => send('openFolder', '', ''),
      hasOpenFolder: () => typeof cache.openFolder === 'function',
      canMigrate,
      afterChanged,
      namespaceId,
    };
  }

  function moveStatus(reply) {
    const r = reply || {};
    const error = str(r.error);
    if (r.ok && r.freshStart) {
      const reason = str(r.skippedReason).includes('CACHE_LINK_DENIED') ? '那条路径上有快捷链接 / 目录联接' : str(r.skippedReason);
      return '缓存位置已换到新文件夹。旧位置读不了（' + reason + '），所以以前的记录没有搬过来，还原样留在旧位置：' + str(r.previousRoot);
    }
    if (r.ok) return '缓存位置已更新（旧位置那份还留着，确认新位置没问题后可以自己删掉）';
    if (r.cancelled || error === 'CACHE_PICK_CANCELLED') return '没换位置';
    if (error.includes('不是空目录')) return '选的文件夹里已经有一个 LumivanderK4Cache（多半是以前用过的旧缓存）。换个文件夹，或者先把那个 LumivanderK4Cache 改名或移走再选';
    if (error.includes('互相包含')) return '新位置不能选在现在的缓存文件夹里面（或者反过来），换一个文件夹';
    if (error === 'CACHE_MIGRATING') return '上一次换位置还没做完，等它结束再试';
    if (error === 'CACHE_BUSY') return '现在有任务在读写缓存，等它们做完再换位置';
    if (error.includes('CACHE_LINK_DENIED')) return '选的这个文件夹用不了：它的路径上有一层是快捷链接 / 目录联接（比如用 mklink 指到别的盘的文件夹），软件为了安全不往这种路径里写。直接选那个真正的文件夹（比如 D 盘上的实际位置）';
    return '换位置没成功：' + (error || '原因不明');
  }

  function itemLabel(item) {
    let text = str(item.project) + ' / ' + str(item.runId);
    if (item.kind === 'output' && Number.isInteger(item.outputIndex)) text += ' / 第' + (item.outputIndex + 1) + '张';
    return text;
  }

  function mount(container, options) {
    if (!container || typeof container.appendChild !== 'function') throw new Error('CACHE_SETTINGS_CONTAINER_REQUIRED');
    const manager = create(options);
    let disposed = false;
    let generation = 0;  // a refresh overtaken by a newer one draws nothing
    const listeners = [];
    const shownItems = new Map();  // recoveryId → the listed record
    const on = (node, type, fn) => { node.addEventListener(type, fn); listeners.push([node, type, fn]); };

    container.textContent = '';
    const element = el('section', 'cache-settings', container);
    element.setAttribute('data-cache-settings', '');
    // Inside a section that names it already (the settings card's 「缓存」) the panel has no title.
    if (!(options && options.heading === false)) el('h3', 'cache-settings-title', element, '缓存与回收站');
    const rootRow = el('div', 'cache-settings-root', element);
    el('span', 'cache-settings-label', rootRow, '缓存位置');
    const rootPath = el('span', 'cache-settings-path', rootRow);
    rootPath.setAttribute('data-cache-root', '');
    const moveButton = el('button', 'cache-settings-move', rootRow, '更改位置');
    moveButton.type = 'button';
    const openButton = el('button', 'cache-settings-open', rootRow, '打开文件夹');
    openButton.type = 'button';
    const usageBlock = el('div', 'cache-settings-usage', element);
    el('h4', 'cache-settings-subtitle', usageBlock, '占用情况');
    const totalLine = el('div', 'cache-settings-total', usageBlock, '读取中…');
    const dayList = el('div', 'cache-settings-days', usageBlock);
    const binBlock = el('div', 'cache-settings-bin', element);
    el('h4', 'cache-settings-subtitle', binBlock, '可恢复记录');
    const binList = el('div', 'cache-settings-items', binBlock);
    const status = el('div', 'cache-settings-status', element);
    status.setAttribute('role', 'status');
    status.setAttribute('aria-live', 'polite');

    const live = (g) => !disposed && (g === undefined || g === generation);
    const say = (text) => { if (!disposed) status.textContent = str(text); };

    async function refreshUsage(g) {
      const report = await manager.usage();
      if (!live(g)) return;
      dayList.textContent = '';
      if (!report || report.ok !== true) { totalLine.textContent = '这台机器上还读不到占用统计'; return; }
      const total = report.total || {};
      totalLine.textContent = '一共 ' + humanBytes(total.bytes) + ' · ' + (Number(total.runs) || 0) + ' 次生成';
      const days = Array.isArray(report.byDate) ? report.byDate : [];
      if (!days.length) {
        const format = root.K4Format;
        if (format && typeof format.emptyHtml === 'function') {
          dayList.innerHTML = format.emptyHtml({ title: '还没有生成缓存', hint: '生成过的图会按天存在这里，删掉的也能在下面找回' });
        } else {
          el('div', 'cache-settings-empty', dayList, '还没有生成缓存');
        }
        return;
      }
      for (const day of days) {
        const row = el('div', 'cache-settings-day', dayList);
        row.setAttribute('data-cache-day', str(day.date));
        el('span', 'cache-settings-day-text', row, str(day.date) + ' · ' + (Number(day.runs) || 0) + ' 张 · ' + humanBytes(day.bytes));
        const del = el('button', 'cache-settings-day-delete', row, '删掉这天');
        del.type = 'button';
        del.setAttribute('data-cache-delete-day', str(day.date));
      }
    }

    async function refreshBin(g) {
      const listed = await manager.listDeleted();
      if (!live(g)) return;
      binList.textContent = '';
      shownItems.clear();
      const items = listed && listed.ok && Array.isArray(listed.items) ? listed.items : [];
      if (!items.length) { el('div', 'cache-settings-empty', binList, '回收站为空'); return; }
      for (const item of items) {
        const row = el('div', 'cache-settings-item', binList);
        row.setAttribute('data-recovery-id', str(item.recoveryId));
        el('span', 'cache-settings-item-text', row, itemLabel(item));
        shownItems.set(str(item.recoveryId), item);
        const restore = el('button', 'cache-settings-restore', row, '恢复');
        restore.type = 'button';
        restore.setAttribute('data-cache-action', 'restore');
        const purge = el('button', 'cache-settings-purge', row, '彻底清理');
        purge.type = 'button';
        purge.setAttribute('data-cache-action', 'purge');
      }
    }

    async function refresh() {
      const g = ++generation;
      let failure = null;
      try {
        const path = await manager.root();
        if (live(g)) rootPath.textContent = str(path);
      } catch (e) { failure = failure || e; }
      try { await refreshBin(g); } catch (e) { failure = failure || e; }
      try { await refreshUsage(g); } catch (e) { failure = failure || e; }
      if (failure && live(g)) say(errorText(failure));
    }

    async function binAction(item, action, doneText) {
      const reply = await manager[action](item);
      if (disposed || (reply && reply.cancelled)) return;
      say(reply && reply.ok ? doneText : str(reply && reply.error));
      await refresh();
    }

    async function deleteDay(day) {
      let rows;
      try { rows = await manager.runsOnDate(day); } catch (e) { say(errorText(e)); return; }
      if (disposed) return;
      if (!rows.length) { say('这一天没有可删的记录'); return; }
      const ok = await manager.confirm('要删掉 ' + day + ' 这天的 ' + rows.length + ' 条缓存吗？\n删掉之后可以在下面的「可恢复记录」里找回来。');
      if (disposed) return;
      if (!ok) { say('已取消，什么都没删'); return; }
      const r = await manager.removeRuns(rows);
      say(r.failed === 0 ? '已删掉 ' + r.removed + ' 条' : '删了 ' + r.removed + ' 条，' + r.failed + ' 条没删成');
      await refresh();
    }

    // Rows are redrawn on every refresh: one delegated listener serves them all.
    on(element, 'click', (event) => {
      const target = event.target && typeof event.target.closest === 'function' ? event.target : null;
      if (!target) return;
      const dayButton = target.closest('[data-cache-delete-day]');
      if (dayButton) { deleteDay(dayButton.getAttribute('data-cache-delete-day')); return; }
      const actionButton = target.closest('[data-cache-action]');
      const row = actionButton && actionButton.closest('[data-recovery-id]');
      const item = row && shownItems.get(row.getAttribute('data-recovery-id'));
      if (!item) return;
      if (actionButton.getAttribute('data-cache-action') === 'restore') binAction(item, 'restore', '已恢复');
      else binAction(item, 'purge', '已彻底清理');
    });
    on(moveButton, 'click', async () => {
      const reply = await manager.chooseRoot();
      say(moveStatus(reply));
      if (!disposed) await refresh();
    });
    on(openButton, 'click', async () => {
      if (!manager.hasOpenFolder()) { say('这个环境打不开文件夹'); return; }
      try {
        const r = await manager.openFolder();
        say(r && r.ok === false ? str(r.error) : '已打开缓存文件夹');
      } catch (e) { say(errorText(e)); }
    });

    const ready = refresh();
    return {
      manager,
      refresh,
      element,
      ready,
      dispose() {
        disposed = true;
        for (const [node, type, fn] of listeners.splice(0)) node.removeEventListener(type, fn);
      },
    };
  }

  root.K4CacheSettings = Object.freeze({ create, mount, humanBytes, runDay, moveStatus });
})(typeof window !== 'undefined' ? window : globalThis);
