/* K4PreviewTrace — a diagnostic recorder of every opening and closing of the task preview
 * strip and the big preview box, with the entry point that was running, the caller's stack
 * and the page state, shown in the debug card. Class-list calls on other elements cost one
 * string comparison; stacks are taken only for the two preview elements. Never throws to the
 * page. */
(function (root) {
  'use strict';

  const MAX = 400;
  const records = [];
  const listeners = new Set();
  const t0 = root.performance ? root.performance.now() : 0;
  let seq = 0;
  let via = '';
  const owners = new WeakMap();
  const doc = root.document;

  const pad = (n, w) => String(n).padStart(w || 2, '0');
  function clock(withMs) {
    const d = new Date();
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds()) + (withMs ? '.' + pad(d.getMilliseconds(), 3) : '');
  }
  function targetOf(node) {
    if (!node || !node.classList) return null;
    if (node.classList.contains('tween-box')) return '大框';
    if (node.classList.contains('task-preview')) return '预览条';
    return null;
  }
  function stackFrames() {
    const lines = String(new Error().stack || '').split('\n').slice(1).map((l) => l.trim()).filter((l) => l && !/preview-trace/.test(l));
    return lines.slice(0, 4);
  }
  function state() {
    const safe = (f) => { try { return f(); } catch (_) { return null; } };
    const diag = safe(() => (root.K4Tween && root.K4Tween._diag ? root.K4Tween._diag : null));
    return {
      free: safe(() => !!(root.K4FreeMode && root.K4FreeMode.isActive())),
      zones: safe(() => doc.getElementById('zones').classList.contains('show')),
      detail: safe(() => doc.getElementById('detail').classList.contains('show')),
      zoneOpen: safe(() => (typeof zoneOpen !== 'undefined' ? !!zoneOpen : null)),
      keep: safe(() => (typeof pvKeepOpen !== 'undefined' ? !!pvKeepOpen : null)),
      overlay: safe(() => (typeof k4OverlayOpen === 'function' ? k4OverlayOpen() : null)),
      workspace: safe(() => !!(root.K4Workspaces && root.K4Workspaces.hasEmbedded())),
      errors: safe(() => doc.querySelectorAll('#errors .error-card').length),
      tasks: safe(() => doc.querySelectorAll('#tasks .task:not(.leaving)').length),
      boxTask: diag ? diag.boxTaskId : null,
      boxShot: diag ? diag.boxShotIndex : null,
      pointerAway: diag ? diag.pointerAway : null,
      pointer: diag ? [diag.lastMX, diag.lastMY] : null,
    };
  }
  function record(kind, node, extra) {
    try {
      const task = node && node.closest ? node.closest('.task') : null;
      const r = {
        n: ++seq,
        t: Math.round((root.performance ? root.performance.now() : 0) - t0),
        clock: kind === 'mark' ? clock(false) : clock(true),
        kind,
        target: kind === 'mark' ? '·' : targetOf(node),
        via: kind === 'mark' ? String(extra && extra.text || '').slice(0, 60) : (via || '(未标注)'),
        task: task ? task.getAttribute('data-task') : null,
        ownText: node && node.textContent ? node.textContent.replace(/\s+/g, ' ').trim().slice(0, 24) : '',
        stack: kind === 'mark' ? [] : stackFrames(),
        state: state(),
        extra: kind === 'mark' ? null : (extra === undefined ? null : extra),
      };
      records.push(r);
      while (records.length > MAX) records.shift();
      for (const f of listeners) { try { f(r); } catch (_) {} }
      return r;
    } catch (_) { return null; }
  }

  // ── Class-list tracing ──────────────────────────────────────────────────────────────
  function installClassListTrace() {
    const proto = root.DOMTokenList && root.DOMTokenList.prototype;
    if (!proto || proto.__k4Traced) return;
    try {
      const getter = Object.getOwnPropertyDescriptor(root.Element.prototype, 'classList');
      if (getter && getter.get) {
        Object.defineProperty(root.Element.prototype, 'classList', {
          configurable: true,
          get() { const list = getter.get.call(this); if (list && !owners.has(list)) owners.set(list, this); return list; },
        });
      }
      const wrap = (name, when) => {
        const orig = proto[name];
        proto[name] = function (...args) {
          if (args.length !== 1 || args[0] !== 'show') return orig.apply(this, args);
          const node = owners.get(this);
          const target = targetOf(node);
          if (!target) return orig.apply(this, args);
          if (when === 'before') record('close', node);
          const result = orig.apply(this, args);
          if (when === 'after') record('open', node);
          if (when === 'toggle') record(result ? 'open' : 'close', node);
          return result;
        };
      };
      wrap('add', 'after');
      wrap('remove', 'before');
      wrap('toggle', 'toggle');
      proto.__k4Traced = true;
    } catch (_) { /* skipped where it cannot be installed */ }
  }

  function withVia(name, fn) {
    const prev = via;
    via = name;
    try { return fn(); } finally { via = prev; }
  }
  function wrapEntry(holder, key, name) {
    try {
      const f = holder[key];
      if (typeof f !== 'function' || f.__k4Via) return false;
      const w = function (...args) { return withVia(name, () => f.apply(this, args)); };
      w.__k4Via = true;
      holder[key] = w;
      return true;
    } catch (_) { return false; }
  }
  function wrapEntries() {
    let left = 0;
    const T = root.K4Tween;
    for (const k of ['hideBox', 'hideBoxIfTask', 'leaveTaskCard', 'hoverTaskCard']) {
      if (T && typeof T[k] === 'function') wrapEntry(T, k, 'K4Tween.' + k); else left += 1;
    }
    for (const k of ['clearPreview', 'closeAll', 'closeZones', 'setTasks']) {
      if (typeof root[k] === 'function') wrapEntry(root, k, k); else left += 1;
    }
    return left;
  }

  const flag = (v) => (v === null || v === undefined ? '?' : v === true ? '是' : v === false ? '否' : String(v));
  function text() {
    if (!records.length) return '(还没有记录)';
    return records.map((r) => {
      const s = r.state || {};
      let line = '#' + r.n + ' ' + r.clock + ' [' + r.kind + '] ' + r.target + ' via=' + r.via + (r.task ? ' 任务=' + r.task : '') +
        ' | 自由=' + flag(s.free) + ' 分区=' + flag(s.zones) + ' 三级=' + flag(s.detail) + ' 遮罩=' + flag(s.overlay) + ' 工作区=' + flag(s.workspace) + ' 框归属=' + flag(s.boxTask);
      for (const f of r.stack) line += '\n     ← ' + f;
      return line;
    }).join('\n');
  }

  // ── Panel in the debug card ─────────────────────────────────────────────────────────
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const panels = new Set();
  function mount(host) {
    if (!host || host.__k4TraceMounted) return;
    host.__k4TraceMounted = true;
    const bar = el('div', 'pt-bar', host);
    const list = el('div', 'pt-list', host);
    const count = el('div', 'pt-count', bar);
    const btn = (label, run) => { const b = el('button', 'pt-btn', bar, label); b.type = 'button'; b.addEventListener('click', () => run(b)); return b; };
    btn('刷新', () => draw());
    btn('复制记录', async (b) => {
      let ok = false;
      try { await root.navigator.clipboard.writeText(text()); ok = true; } catch (_) {}
      b.textContent = ok ? '已复制' : '复制失败';
      root.setTimeout(() => { b.textContent = '复制记录'; }, 1200);
    });
    btn('打一个标记', () => { record('mark', null, { text: '手动标记（用户点的）' }); });
    btn('清空记录', () => { records.length = 0; draw(); });
    function draw() {
      if (!host.isConnected) { panels.delete(draw); return; }
      count.textContent = '已记录 ' + records.length + ' 条';
      list.replaceChildren();
      if (!records.length) { el('div', 'pt-empty', list, '还没有记录'); el('div', 'pt-hint', list, '滑一下任务卡试试'); return; }
      for (const r of records.slice().reverse()) {
        const row = el('div', 'pt-row', list);
        el('span', 'pt-head', row, r.clock + ' ' + r.kind + ' ' + r.target + (r.task ? ' ' + r.task : '') + ' ' + String(r.via).replace(/^K4Tween\./, ''));
        if (r.stack[0]) el('b', 'pt-frame', row, r.stack[0]);
        for (const f of r.stack.slice(1)) el('div', 'pt-frame2', row, f);
        const s = r.state || {};
        el('div', 'pt-flags', row, '自由 ' + flag(s.free) + ' · 分区 ' + flag(s.zones) + ' · 三级 ' + flag(s.detail) + ' · 遮罩 ' + flag(s.overlay) + ' · 工作区 ' + flag(s.workspace) +
          ' · 保持 ' + flag(s.keep) + ' · 指针离开 ' + flag(s.pointerAway) + ' · 框归属 ' + flag(s.boxTask));
      }
    }
    panels.add(draw);
    draw();
  }
  listeners.add(() => { for (const d of panels) d(); });
  function render() { for (const d of panels) d(); }

  installClassListTrace();
  // The entry points may load later: retry every 500 ms, 20 times.
  let tries = 0;
  const retry = root.setInterval(() => { tries += 1; if (!wrapEntries() || tries >= 20) root.clearInterval(retry); }, 500);
  wrapEntries();
  // A host arrives with the debug card's markup (or gets the attribute): only what was added or
  // marked is looked through, not the whole page at every change of it.
  const HOST = '[data-preview-trace]';
  const scan = () => { for (const n of doc.querySelectorAll(HOST)) mount(n); };
  const scanAdded = (recs) => {
    for (const r of recs) {
      if (r.type === 'attributes') { if (r.target.isConnected && r.target.matches(HOST)) mount(r.target); continue; }
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1 || !n.isConnected) continue;
        if (n.matches(HOST)) mount(n);
        if (n.firstElementChild) for (const h of n.querySelectorAll(HOST)) mount(h);
      }
    }
  };
  if (typeof root.MutationObserver === 'function' && doc.body) new root.MutationObserver(scanAdded).observe(doc.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-preview-trace'] });
  scan();

  root.K4PreviewTrace = {
    all: () => records.map((r) => Object.assign({}, r)),
    clear: () => { records.length = 0; render(); },
    onRecord: (f) => { if (typeof f === 'function') listeners.add(f); return () => listeners.delete(f); },
    enabled: () => true,
    mark: (t) => record('mark', null, { text: t }),
    text,
    record,
    withVia,
    mount,
    render,
  };
})(window);
