/* K4RecordsCard — the big panel of the records card: one project's runs as task cards, eight to
 * a page; the images of one run as a gallery from which they go back to Photoshop; and the
 * project's canvas checkpoints beside them. It only draws and handles input: the data comes
 * from one host callback, every action goes back to a host callback, and every amount, name,
 * time label and search match comes from K4RecordsCore. Instances share nothing but the icon
 * renderer. */
(function (root) {
  'use strict';

  const PAGE = 8;
  const SHRINK = 200 / 416;
  const REPAINT_MS = 60;
  const PILL_MS = 700;
  const HALF_DELAY_MS = 120;
  const LEAVE_MS = 260;
  const TICK_MS = 1300;

  let iconRenderer = null;
  function setIconRenderer(fn) { iconRenderer = typeof fn === 'function' ? fn : null; }
  function icon(name, size) {
    if (!iconRenderer) return '';
    try { const out = iconRenderer(name, size); return typeof out === 'string' ? out : ''; } catch (_) { return ''; }
  }

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
  const esc = (s) => str(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
  const core = () => root && root.K4RecordsCore ? root.K4RecordsCore : null;
  const LIVE = ['running', 'queued', 'pending', 'preparing'];
  const cpId = (cp) => str(cp && (cp.cacheRef || cp.time || cp.createdAt));

  // Highlights every query word in `text` (case-insensitive, overlapping hits merged), all escaped.
  function highlight(text, words) {
    const s = str(text);
    const lower = s.toLowerCase();
    const marks = new Array(s.length).fill(false);
    for (const w of words || []) {
      if (!w) continue;
      for (let at = lower.indexOf(w); at >= 0; at = lower.indexOf(w, at + 1)) for (let i = at; i < at + w.length; i++) marks[i] = true;
    }
    let out = '', open = false;
    for (let i = 0; i < s.length; i++) {
      if (marks[i] && !open) { out += '<mark>'; open = true; }
      if (!marks[i] && open) { out += '</mark>'; open = false; }
      out += esc(s[i]);
    }
    return open ? out + '</mark>' : out;
  }

  function statusPill(meta, C) {
    const st = str(meta.status);
    const c = C.shotCounts(meta);
    if (st === 'queued' || st === 'preparing' || st === 'pending') return '准备中';
    if (st === 'running') return '生成中 ' + (c.ok + c.fail) + '/' + c.total;
    if (st === 'failed') return '失败';
    if (st === 'cancelled') return '已取消';
    if (c.ok > 0 && c.ok < c.total) return '完成 ' + c.ok + '/' + c.total;
    return '已完成';
  }

  // Tile i of a run: its own shot record decides; metadata without shots falls back to counts.
  function tileState(meta, i, C) {
    const m = meta || {};
    const live = LIVE.includes(str(m.status));
    if (Array.isArray(m.shots) && m.shots.length) {
      const s = m.shots[i] || {};
      if (s.done && s.hasImage !== false && !s.deleted) return 'ok';
      if (s.error) return 'fail';
      return live ? 'wait' : 'cancelled';
    }
    const c = C.shotCounts(m);
    if (i < c.ok) return 'ok';
    if (i < c.ok + c.fail) return 'fail';
    return live ? 'wait' : 'cancelled';
  }

  function galleryGrid(n) {
    if (n <= 1) return [1, 1];
    if (n === 2) return [2, 1];
    if (n <= 4) return [2, 2];
    if (n <= 6) return [3, 2];
    return [4, 2];
  }

  function reuseHint(meta) {
    if (meta.kind === 'generation' && str(meta.workflowPresetId)) return ['复用这个工作流（这次的参数一起带上）', '已打开'];
    if (meta.kind === 'glow' || meta.kind === 'dlss') return ['用这次的参数再开一次', '已打开'];
    if (str(meta.prompt).trim()) return ['把这段提示词填回输入框', '已填入'];
    return ['打开同一个工具', '已打开'];
  }

  function create(options) {
    const o = options || {};
    const host = Object.assign({}, o, o.host || {});
    const zone = o.zone || null;
    const s = {
      open: false, openedBy: null, used: false, project: null, page: 0, mode: 'grid', galleryTask: null,
      picked: new Set(), pickedTask: null, cp: 'rest', cpHover: null, cpSel: null, cpScroll: 0,
      query: '', queryWords: [], results: null, queryProject: null,
    };
    let data = { projects: [], rows: [], checkpoints: [] };
    let loadSeq = 0, epoch = 0, repaintTimer = null, pillTimer = null, halfTimer = null, leaveTimer = null, emptyWritten = false;
    const arrived = new Map(), inflight = new Set(), missing = new Set();
    let els = null;

    const call = (name, ...args) => (typeof host[name] === 'function' ? host[name](...args) : undefined);
    const now = () => Date.now();

    // ---- data
    function projectGroups() { return s.results || data.projects; }
    function groupOf(project) { return data.projects.find((g) => g.project === project) || null; }
    function currentRows() {
      const C = core();
      if (!C) return [];
      if (s.results) {
        const groups = s.queryProject ? s.results.filter((g) => g.project === s.queryProject) : s.results;
        return groups.flatMap((g) => g.rows).slice().sort((a, b) => C.startedAt(b.meta) - C.startedAt(a.meta));
      }
      const g = groupOf(s.project);
      return g ? g.rows : [];
    }
    const pageCount = () => Math.max(1, Math.ceil(currentRows().length / PAGE));
    const rowById = (runId) => data.rows.find((r) => str(r.runId) === str(runId)) || currentRows().find((r) => str(r.runId) === str(runId)) || null;

    function reload() {
      const mine = ++loadSeq;
      missing.clear();
      return Promise.resolve().then(() => call('load')).then((d) => {
        if (mine !== loadSeq) return data;
        const v = d || {};
        data = { projects: Array.isArray(v.projects) ? v.projects : [], rows: Array.isArray(v.rows) ? v.rows : [], checkpoints: Array.isArray(v.checkpoints) ? v.checkpoints : [] };
        if (s.query) s.results = core() ? core().searchGroups(data.projects, s.query) : [];
        try { render(); } catch (e) { call('onError', e); }
        return data;
      }, (e) => {
        if (mine === loadSeq) call('onError', e);
        return data;
      });
    }

    // ---- images
    const imgKey = (project, runId, name) => project + '/' + runId + '/' + name;
    function pick(project, runId, names) {
      const keys = names.map((n) => [n, imgKey(project, runId, n)]);
      for (const [, k] of keys) if (arrived.has(k) && arrived.get(k)) return arrived.get(k);
      if (keys.some(([, k]) => inflight.has(k))) return '';
      const next = keys.find(([, k]) => !missing.has(k) && !arrived.has(k));
      if (!next) return '';
      const [name, k] = next;
      inflight.add(k);
      const myEpoch = epoch;
      Promise.resolve().then(() => call('loadImage', project, runId, name)).then((url) => {
        inflight.delete(k);
        if (myEpoch !== epoch) { if (url) call('releaseImage', url); return; }
        if (url) arrived.set(k, url); else missing.add(k);
        scheduleRepaint();
      }, () => { inflight.delete(k); if (myEpoch === epoch) missing.add(k); scheduleRepaint(); });
      return '';
    }
    // A cover is a list of candidates over several runs: the first that arrived, else wait for
    // one in flight, else ask the first never asked.
    function pickAcross(cands) {
      for (const [p, r, n] of cands) { const u = arrived.get(imgKey(p, r, n)); if (u) return u; }
      if (cands.some(([p, r, n]) => inflight.has(imgKey(p, r, n)))) return '';
      const next = cands.find(([p, r, n]) => !missing.has(imgKey(p, r, n)) && !arrived.has(imgKey(p, r, n)));
      return next ? pick(next[0], next[1], [next[2]]) : '';
    }
    function cardCandidates(row) {
      const C = core();
      const m = row.meta || {};
      const out = [];
      const c = C.shotCounts(m);
      if (!LIVE.includes(str(m.status)) && m.status !== 'failed' && c.ok > 0) {
        const shots = Array.isArray(m.shots) ? m.shots : [];
        const first = shots.findIndex((x) => x && x.done && x.hasImage !== false && !x.deleted);
        out.push('thumb_' + (first >= 0 ? first + 1 : 1) + '.jpg');
      }
      for (const n of ['canvas_thumb.jpg', 'input_thumb.jpg', 'thumb_1.jpg']) if (!out.includes(n)) out.push(n);
      return out;
    }
    function coverOf(project) {
      const g = groupOf(project) || (s.results || []).find((x) => x.project === project);
      if (!g) return '';
      const cands = [];
      for (const n of ['canvas_thumb.jpg', 'input_thumb.jpg', 'thumb_1.jpg']) for (const r of g.rows) cands.push([g.project, str(r.runId), n]);
      return pickAcross(cands);
    }
    function tileImage(row, i, ok) {
      const names = ['thumb_' + (i + 1) + '.jpg'];
      if (ok) names.push('output_' + (i + 1) + '.png');
      const keys = names.map((n) => imgKey(row.project, str(row.runId), n));
      const url = pick(row.project, str(row.runId), names);
      if (url) return url;
      if (keys.every((k) => missing.has(k))) return coverOf(row.project);
      return '';
    }
    function scheduleRepaint() {
      if (repaintTimer) return;
      repaintTimer = setTimeout(() => { repaintTimer = null; repaint(); }, REPAINT_MS);
    }
    // Swaps arrived images in place. Every card and tile has its image slot from the start,
    // so a repaint never rebuilds the page: a rebuild per arriving answer would detach the
    // cards under the pointer while the candidates are still being asked.
    function repaint() {
      face();
      if (!s.open || !els) return;
      for (const img of els.pages.querySelectorAll('img[data-img]')) {
        const want = img.dataset.tile !== undefined ? tileImageFor(img) : cardImageFor(img);
        if (want && img.getAttribute('src') !== want) { img.setAttribute('src', want); img.hidden = false; }
      }
      for (const fill of els.pages.querySelectorAll('[data-fill]')) {
        const row = rowById(fill.dataset.run);
        const url = row ? tileImage(row, num(fill.dataset.fill), tileState(row.meta, num(fill.dataset.fill), core()) === 'ok') : '';
        if (url) fill.style.backgroundImage = 'url("' + url + '")';
      }
      if (s.cp !== 'rest') drawDetail();
    }
    function cardImageFor(img) { const row = rowById(img.dataset.run); return row ? pick(row.project, str(row.runId), cardCandidates(row)) : ''; }
    function tileImageFor(img) {
      const row = rowById(img.dataset.run);
      if (!row) return '';
      const i = num(img.dataset.tile);
      return tileImage(row, i, tileState(row.meta, i, core()) === 'ok');
    }

    // ---- drawing
    function mount() {
      if (!zone) return api;
      zone.classList.add('rc-zone');
      zone.innerHTML = '<div class="rc-panel" data-rc-panel><div class="rc-pages" data-rc-pages></div><div class="rc-detail" data-rc-detail></div>' +
        '<div class="rc-pill" data-rc-pill hidden></div><div class="rc-rail" data-rc-rail></div></div>';
      els = {
        panel: zone.querySelector('[data-rc-panel]'), pages: zone.querySelector('[data-rc-pages]'), detail: zone.querySelector('[data-rc-detail]'),
        pill: zone.querySelector('[data-rc-pill]'), rail: zone.querySelector('[data-rc-rail]'),
      };
      els.panel.addEventListener('click', onClick);
      els.panel.addEventListener('change', onChange);
      els.rail.addEventListener('mouseover', onRailOver);
      els.rail.addEventListener('mouseleave', onRailLeave);
      els.detail.addEventListener('mouseleave', onRailLeave);
      els.rail.addEventListener('mouseenter', () => { clearTimeout(leaveTimer); leaveTimer = null; });
      els.detail.addEventListener('mouseenter', () => { clearTimeout(leaveTimer); leaveTimer = null; });
      els.pages.addEventListener('mouseover', onPagesOver);
      render();
      return api;
    }

    function render() {
      if (s.open) {
        if (!s.results && !groupOf(s.project)) {
          if (data.projects.length) { s.project = data.projects[0].project; s.page = 0; s.mode = 'grid'; s.galleryTask = null; }
          else { close(); return; }
        }
        s.page = Math.min(Math.max(0, s.page), pageCount() - 1);
      }
      if (els) {
        els.panel.classList.toggle('open', s.open);
        els.panel.dataset.mode = s.mode;
        els.panel.dataset.cp = s.cp;
        if (s.open) { emptyWritten = false; drawPages(); drawRail(); drawDetail(); }
        else if (zone && (zone.classList.contains('show') || (zone.parentElement && zone.parentElement.classList.contains('show')))) {
          if (!emptyWritten) {
            const html = typeof host.emptyHtml === 'function' ? host.emptyHtml() : '<div class="rc-empty"><b>还没有进行任何生图和修图操作</b><span>做一次生成或修图，这里就会出现整张画布</span></div>';
            els.pages.innerHTML = html;
            els.rail.innerHTML = '';
            els.detail.innerHTML = '';
            emptyWritten = true;
          }
        }
      }
      face();
    }

    function activeCheckpoint() {
      const id = s.cp === 'full' ? s.cpSel : s.cp === 'half' ? s.cpHover : null;
      if (!id) return null;
      return (data.checkpoints || []).find((c) => cpId(c) === id) || null;
    }
    function coverage(row, cp) {
      if (!cp) return '';
      const C = core();
      const t = C.normalizeCheckpoints([cp])[0];
      if (!t || t.project !== row.project) return '';
      return C.completedAt(row.meta) <= t.time ? 'covered' : 'later';
    }

    function cardHtml(row, newestCovered) {
      const C = core();
      const m = row.meta || {};
      const st = str(m.status);
      const c = C.shotCounts(m);
      const live = LIVE.includes(st);
      const grey = st === 'failed' || (st === 'cancelled' && c.ok === 0);
      const cost = C.taskCost(m);
      const amount = cost.free ? '本机' : live ? '计费中' : cost.pendingBilling ? '以账单为准' : cost.usd === 0 ? '未扣费' : C.formatUsd(cost.usd);
      const words = s.queryWords;
      const label = C.taskLabel(m);
      const when = C.whenLabel(C.startedAt(m));
      const meta = s.results ? highlight(C.projectDocName(m, row.project), words) + ' · ' + esc(when)
        : esc((C.isLocalCompute && C.isLocalCompute(m)) || C.isLocalToolKind(m.kind) ? '本机' : c.total + ' 张') + (num(m.referenceCount) > 0 ? ' · 参考图 ' + num(m.referenceCount) : '') + ' · ' + esc(when);
      let snippet = '';
      if (s.results && words.length) {
        const prompt = str(m.prompt), pl = prompt.toLowerCase(), ll = label.toLowerCase();
        const w = words.find((x) => pl.includes(x) && !ll.includes(x));
        if (w) { const at = Math.max(0, pl.indexOf(w) - 4); snippet = '<div class="rc-snip">…' + highlight(Array.from(prompt).slice(at, at + 16).join(''), words) + '…</div>'; }
      }
      const cov = coverage(row, activeCheckpoint());
      const running = st === 'running', partial = !live && c.ok > 0 && c.ok < c.total;
      const bar = running || partial ? '<div class="rc-bar' + (running ? ' sweep' : '') + '"><i style="width:' + (100 * c.ok / c.total).toFixed(1) + '%"></i><em style="width:' + (100 * c.fail / c.total).toFixed(1) + '%"></em></div>' : '';
      const [hint] = reuseHint(m);
      const url = pick(row.project, str(row.runId), cardCandidates(row));
      return '<div class="rc-card' + (grey ? ' grey' : '') + (cov ? ' ' + cov : '') + (row === newestCovered ? ' edge' : '') + '" data-run="' + esc(row.runId) + '">' +
        '<img class="rc-thumb" data-img data-run="' + esc(row.runId) + '" alt=""' + (url ? ' src="' + esc(url) + '"' : ' hidden') + '>' +
        '<span class="rc-pill-st">' + (live ? icon('hourglass', 12) : st === 'failed' ? icon('x', 12) : '') + esc(statusPill(m, C)) + '</span>' +
        (cov === 'covered' ? '<span class="rc-shield">' + icon('shield', 12) + '</span>' : '') +
        '<div class="rc-title' + (str(m.label) === '自定义提示词' ? ' plain' : '') + '">' + highlight(label, words) + '</div>' +
        '<div class="rc-meta">' + meta + '</div>' + snippet +
        '<div class="rc-amt">' + esc(amount) + '</div>' + bar +
        '<span class="rc-time">' + esc(C.clockLabel(C.startedAt(m))) + '</span>' +
        '<button type="button" class="rc-reuse" data-reuse="' + esc(row.runId) + '" title="' + esc(hint) + '">复用</button></div>';
    }

    function drawPages() {
      if (!els) return;
      const C = core();
      if (!C) { els.pages.innerHTML = ''; return; }
      if (s.mode === 'gallery') { drawGallery(); return; }
      const rows = currentRows();
      const cp = activeCheckpoint();
      const covered = cp ? rows.filter((r) => coverage(r, cp) === 'covered') : [];
      const newest = covered.length ? covered.reduce((a, b) => (C.completedAt(b.meta) > C.completedAt(a.meta) ? b : a)) : null;
      const pages = s.cp === 'full' ? [...Array(pageCount()).keys()] : s.cp === 'half' ? [s.page, s.page + 1].filter((p) => p < pageCount()) : [s.page];
      let html = '';
      for (const p of pages) {
        const slice = rows.slice(p * PAGE, p * PAGE + PAGE);
        html += '<div class="rc-page" data-page="' + p + '">';
        if (!slice.length) {
          html += s.results ? '<div class="rc-none"><b>没有匹配的任务</b><span>试试：修脸 · 海边 · 昨天 · 09-28</span></div>'
            : '<div class="rc-none"><b>这个项目还没有任务</b><span>点一次计算，这里就会出现整张画布</span></div>';
        } else {
          html += slice.map((r) => cardHtml(r, newest)).join('');
        }
        html += '</div>';
      }
      els.pages.innerHTML = html;
      els.pages.style.transform = s.cp === 'rest' ? '' : 'translateY(' + -s.cpScroll + 'px) scale(' + SHRINK + ')';
    }

    function drawGallery() {
      const C = core();
      const row = rowById(s.galleryTask);
      if (!row) { s.mode = 'grid'; s.galleryTask = null; drawPages(); return; }
      const m = row.meta || {};
      const c = C.shotCounts(m);
      const n = c.total;
      const [cols, rowsN] = galleryGrid(n);
      const cost = C.taskCost(m);
      const live = LIVE.includes(str(m.status));
      const amount = cost.free ? '本机' : live ? '计费中' : cost.pendingBilling ? '以账单为准' : C.formatUsd(cost.usd);
      const k = s.pickedTask === str(row.runId) ? s.picked.size : 0;
      let tiles = '';
      for (let i = 0; i < n; i++) {
        const st = tileState(m, i, C);
        const shot = Array.isArray(m.shots) ? m.shots[i] || {} : {};
        const url = st === 'ok' ? tileImage(row, i, true) : '';
        const ticked = k && s.picked.has(i);
        tiles += '<div class="rc-tile ' + st + (ticked ? ' picked' : '') + '" data-tile-i="' + i + '"><span class="rc-no">' + (i + 1) + '</span>';
        if (st === 'ok') {
          tiles += '<div class="rc-fill" data-fill="' + i + '" data-run="' + esc(row.runId) + '"' + (url ? ' style="background-image:url(&quot;' + esc(url) + '&quot;)"' : '') + '></div>' +
            '<img class="rc-whole" data-img data-tile="' + i + '" data-run="' + esc(row.runId) + '" alt=""' + (url ? ' src="' + esc(url) + '"' : ' hidden') + '>' +
            '<button type="button" class="rc-send1" data-send-one="' + i + '" title="只传回这一张">' + icon('send', 14) + '</button>' +
            (shot.hasImage !== false || !Array.isArray(m.shots) ? '<label class="rc-tick" title="勾选这张（可多选后一起传回）"><input type="checkbox" data-pick="' + i + '"' + (ticked ? ' checked' : '') + '></label>' : '');
        } else {
          tiles += '<div class="rc-state">' + (st === 'fail' ? '这张失败了' : st === 'wait' ? '还在算' : '已取消') + '</div>';
        }
        tiles += '</div>';
      }
      const prompt = str(m.prompt).trim();
      els.pages.innerHTML = '<div class="rc-gallery"><div class="rc-gbar"><button type="button" class="rc-back" data-back title="返回（Esc）">' + (icon('arrow-left', 14) || '‹') + '</button>' +
        '<span class="rc-gtitle">' + esc(C.taskLabel(m)) + '</span><span class="rc-gcount">' + n + ' 张 · ' + esc(amount) + '</span>' +
        '<span class="rc-gactions">' + (k ? '<button type="button" class="rc-sendk" data-send-picked title="把勾选的 ' + k + ' 张一起传回 PS">传回 ' + k + ' 张</button>' : '') +
        '<button type="button" data-restore>恢复到任务栏</button><button type="button" data-reveal title="打开这次计算的缓存文件夹">' + (icon('folder', 14) || '文件夹') + '</button>' +
        (prompt ? '<button type="button" data-prompt>只用提示词</button>' : '') + '</span></div>' +
        '<div class="rc-tiles" style="grid-template-columns:repeat(' + cols + ',1fr);grid-template-rows:repeat(' + rowsN + ',1fr)">' + tiles + '</div></div>';
    }

    function drawRail() {
      if (!els) return;
      const C = core();
      if (!C) { els.rail.innerHTML = ''; return; }
      const galleryRow = s.mode === 'gallery' ? rowById(s.galleryTask) : null;
      const project = galleryRow ? galleryRow.project : s.results && !s.queryProject ? null : s.queryProject || s.project;
      let body = '', foot = '';
      if (!project) {
        const n = currentRows().length;
        body = '<div class="rc-rhead">搜索 <b>' + n + '</b></div><div class="rc-rnote"><b>' + n + '</b>条结果<span>点开左边任一结果，这里就换成那个项目的检查点。</span></div>';
      } else {
        const enabled = typeof host.checkpointEnabled === 'function' ? host.checkpointEnabled() !== false : true;
        const list = enabled ? C.checkpointsForProject(data.checkpoints, project) : [];
        if (!list.length) {
          const minutes = typeof host.checkpointIntervalMin === 'function' ? num(host.checkpointIntervalMin()) || 5 : 5;
          body = '<div class="rc-rhead">检查点 <b>0</b></div><div class="rc-rest' + (enabled ? '' : ' off') + '">' +
            (enabled ? '<b>还没有检查点</b><span>下次生成前</span><span>会自动存一次</span>'
              : '<b>检查点没开</b><span>开了以后每 ' + minutes + ' 分钟</span><span>自动存一次整张画布</span><button type="button" data-cp-open>去开启</button>') + '</div>';
        } else {
          let day = '';
          body = '<div class="rc-rhead">检查点 <b>' + list.length + '</b></div><div class="rc-cps rail-list" data-cp-list>';
          for (const c of list) {
            const d = C.dayLabel(c.time);
            if (d !== day) { day = d; body += '<div class="rc-day">' + esc(d) + '</div>'; }
            const id = cpId(c.raw);
            body += '<button type="button" class="rc-cp' + (id === s.cpSel && s.cp === 'full' ? ' sel' : '') + (id === s.cpHover && s.cp === 'half' ? ' hov' : '') + '" data-cp-id="' + esc(id) + '" title="' + esc(C.whenLabel(c.time) + ' 的整张画布') + '">' + esc(C.clockLabel(c.time)) + '</button>';
          }
          body += '</div>';
        }
        const showsList = list.length > 0 && s.cp !== 'rest';
        if (galleryRow) {
          const rows = currentRows();
          foot = '第 ' + (rows.indexOf(galleryRow) + 1) + '/' + rows.length + ' 次';
        } else if (!showsList) {
          const pages = pageCount();
          foot = (s.page + 1) + ' / ' + pages + ' 页' + (pages <= 8 ? '<span class="rc-dots">' + [...Array(pages).keys()].map((p) => '<i' + (p === s.page ? ' class="on"' : '') + '></i>').join('') + '</span>' : '');
        }
      }
      els.rail.innerHTML = body + (foot ? '<div class="rc-rfoot" data-rc-foot>' + foot + '</div>' : '');
    }

    function drawDetail() {
      if (!els) return;
      const C = core();
      const cp = activeCheckpoint();
      if (!C || !cp || s.mode === 'gallery') { els.detail.innerHTML = ''; els.detail.classList.remove('show'); return; }
      const t = C.normalizeCheckpoints([cp])[0];
      const rows = (groupOf(t ? t.project : '') || { rows: [] }).rows;
      const before = rows.filter((r) => C.completedAt(r.meta) <= (t ? t.time : 0)).length;
      const cover = coverOf(t ? t.project : '');
      const size = num(cp.sizeBytes) > 0 ? 'PNG · ' + (num(cp.sizeBytes) / 1048576).toFixed(1) + ' MB' : 'PNG';
      const dims = num(cp.width) > 0 && num(cp.height) > 0 ? num(cp.width) + ' × ' + num(cp.height) : '—';
      const took = num(cp.durationMs) > 0 ? (num(cp.durationMs) / 1000).toFixed(1) + ' 秒' : '—';
      const g = groupOf(t ? t.project : '');
      els.detail.innerHTML = '<div class="rc-dcover"' + (cover ? ' style="background-image:url(&quot;' + esc(cover) + '&quot;)"' : '') + '></div>' +
        '<div class="rc-dwhen">' + esc(t ? C.whenLabel(t.time) : '') + '</div><div class="rc-ddoc">' + esc(g ? g.label : '') + '</div>' +
        '<dl><dt>画布</dt><dd>' + esc(dims) + '</dd><dt>文件</dt><dd>' + esc(size) + '</dd><dt>保存用时</dt><dd>' + esc(took) + '</dd></dl>' +
        '<div class="rc-dcount"><span>之前 ' + before + ' 次</span><span>之后 ' + (rows.length - before) + ' 次</span></div>' +
        '<button type="button" data-cp-reveal>打开所在文件夹</button>';
      els.detail.classList.add('show');
    }

    function face() {
      const C = core();
      if (!C) return;
      const all = data.projects;
      const sum = all.reduce((a, g) => ({ usd: a.usd + num(g.cost && g.cost.usd), pending: a.pending + num(g.cost && g.cost.pending) }), { usd: 0, pending: 0 });
      const text = all.length + ' 个项目 · 共 ' + C.formatUsd(sum.usd) + (sum.pending ? ' · ' + sum.pending + ' 项以账单为准' : '');
      const projects = projectGroups().map((g) => ({
        project: g.project, label: g.docName || g.label, cover: coverOf(g.project), cost: g.cost, count: g.count,
        matches: s.results ? g.count : 0, live: !!g.live, lastAt: g.lastAt, selected: s.open && s.project === g.project,
      }));
      call('onFace', { footprint: { count: all.length, usd: sum.usd, pending: sum.pending, text }, projects, query: s.query });
    }

    // ---- pill, paging, stepping
    function pill(text) {
      if (!els) return;
      els.pill.textContent = text;
      els.pill.hidden = false;
      clearTimeout(pillTimer);
      pillTimer = setTimeout(() => { els.pill.hidden = true; }, PILL_MS);
    }
    function slide(forward) {
      if (!els) return;
      els.pages.classList.remove('slide-fwd', 'slide-back');
      void els.pages.offsetWidth;
      els.pages.classList.add(forward ? 'slide-fwd' : 'slide-back');
    }
    function flipPage(dir) {
      const pages = pageCount();
      const to = s.page + (dir > 0 ? 1 : -1);
      if (to < 0 || to >= pages) { pill(to < 0 ? '已经是第一页' : '已经是最后一页'); if (els) els.pages.classList.add('bump'); setTimeout(() => els && els.pages.classList.remove('bump'), 200); return false; }
      s.page = to;
      setCp('rest');
      slide(dir > 0);
      render();
      pill((s.page + 1) + ' / ' + pages);
      return true;
    }
    function stepGallery(dir) {
      const rows = currentRows();
      const at = rows.findIndex((r) => str(r.runId) === str(s.galleryTask));
      const to = at + (dir > 0 ? 1 : -1);
      if (to < 0 || to >= rows.length) { pill(to < 0 ? '已经是最新一次' : '已经是最早一次'); return false; }
      clearPicks();
      s.galleryTask = str(rows[to].runId);
      s.page = Math.floor(to / PAGE);
      setCp('rest');
      slide(dir > 0);
      render();
      pill('第 ' + (to + 1) + ' / ' + rows.length + ' 次');
      return true;
    }
    function onWheel(direction, delta) {
      if (!s.open) return false;
      const dir = Number(direction) || Number(delta) || 0;
      if (!dir) return false;
      return s.mode === 'gallery' ? stepGallery(dir) : flipPage(dir);
    }

    // ---- projects and search
    function openProject(project, how) {
      if (!project) return;
      if (s.results) {
        if (how === 'hover' && s.queryProject === project) return;
        s.queryProject = how === 'click' && s.queryProject === project ? null : project;
        s.page = 0; s.mode = 'grid'; s.galleryTask = null; clearPicks();
        if (how === 'click') s.used = true;
        if (els) els.pages.classList.add('fade');
        render();
        return;
      }
      if (s.open && s.project === project) { if (how === 'click') s.used = true; return; }
      const list = projectGroups().map((g) => g.project);
      const forward = list.indexOf(project) > list.indexOf(s.project);
      const wasOpen = s.open;
      s.project = project; s.page = 0; s.mode = 'grid'; s.galleryTask = null; clearPicks(); setCp('rest');
      if (!wasOpen) { s.open = true; s.openedBy = how || 'click'; s.used = how === 'click'; if (els) els.panel.classList.add('glow'); }
      else { if (how === 'click') s.used = true; slide(forward); }
      render();
    }
    function close() {
      s.open = false; s.openedBy = null; s.used = false; s.mode = 'grid'; s.galleryTask = null; s.page = 0; clearPicks();
      s.cp = 'rest'; s.cpHover = null; s.cpSel = null; s.cpScroll = 0;
      render();
    }
    function runSearch(text) {
      const q = str(text).trim();
      if (q === s.query) return;
      if (!q) { clearSearch(); return; }
      const first = !s.query;
      const C = core();
      s.query = q;
      s.queryWords = q.toLowerCase().split(/\s+/).filter((w) => w && !(C && C.parseDateToken(w)));
      s.results = C ? C.searchGroups(data.projects, q) : [];
      s.queryProject = null; s.page = 0; s.mode = 'grid'; s.galleryTask = null; clearPicks();
      if (!s.open) { s.open = true; s.openedBy = 'search'; s.used = true; }
      else if (els) { if (first) slide(true); else els.pages.classList.add('fade'); }
      render();
    }
    function clearSearch() {
      const had = !!s.query;
      s.query = ''; s.queryWords = []; s.results = null; s.queryProject = null;
      if (!had) { render(); return; }
      if (s.openedBy === 'search' || !s.project) { close(); return; }
      s.page = 0; s.mode = 'grid'; s.galleryTask = null;
      slide(false);
      render();
    }

    // ---- gallery
    function clearPicks() { s.picked = new Set(); s.pickedTask = null; }
    function openGallery(runId) {
      s.mode = 'gallery'; s.galleryTask = str(runId); clearPicks(); setCp('rest');
      render();
    }
    function closeGallery() {
      const rows = currentRows();
      const at = rows.findIndex((r) => str(r.runId) === str(s.galleryTask));
      s.mode = 'grid'; s.galleryTask = null; clearPicks();
      if (at >= 0) s.page = Math.floor(at / PAGE);
      render();
    }
    function refreshPickBar() {
      const bar = els && els.pages.querySelector('.rc-gactions');
      if (!bar) return;
      const k = s.picked.size;
      let btn = bar.querySelector('[data-send-picked]');
      if (!k) { if (btn) btn.remove(); return; }
      if (!btn) { btn = (els.pages.ownerDocument || document).createElement('button'); btn.type = 'button'; btn.className = 'rc-sendk'; btn.dataset.sendPicked = ''; bar.insertBefore(btn, bar.firstChild); }
      btn.textContent = '传回 ' + k + ' 张';
      btn.title = '把勾选的 ' + k + ' 张一起传回 PS';
    }

    // ---- checkpoints
    function setCp(mode, id) {
      const m = mode === 'half' || mode === 'full' ? mode : 'rest';
      clearTimeout(halfTimer);
      if (m === 'rest') { const changed = s.cp !== 'rest'; s.cp = 'rest'; s.cpHover = null; s.cpSel = null; s.cpScroll = 0; if (changed && els) { drawPages(); drawRail(); drawDetail(); els.panel.dataset.cp = 'rest'; } return; }
      if (m === 'half') { s.cp = 'half'; s.cpHover = str(id); }
      else { s.cp = 'full'; s.cpSel = str(id); s.cpScroll = pinScroll(); }
      if (els) { els.panel.dataset.cp = s.cp; drawPages(); drawRail(); drawDetail(); }
    }
    function scrollBounds() {
      const pages = pageCount();
      return [-s.page * 416 * SHRINK, Math.max(0, ((pages - s.page) * 416 - 16) * SHRINK - 400)];
    }
    function pinScroll() {
      const C = core();
      const cp = (data.checkpoints || []).find((c) => cpId(c) === s.cpSel);
      const t = cp && C ? C.normalizeCheckpoints([cp])[0] : null;
      const rows = currentRows();
      const i = t ? rows.findIndex((r) => C.completedAt(r.meta) <= t.time) : -1;
      if (i < 0) return 0;
      const p = Math.floor(i / PAGE), rowIn = (i % PAGE) % 4;
      const y = ((p - s.page) * 416 + rowIn * 104) * SHRINK;
      const [lo, hi] = scrollBounds();
      return Math.min(hi, Math.max(lo, y - 150));
    }
    function cpScrollBy(delta) {
      if (s.cp !== 'full') return false;
      const [lo, hi] = scrollBounds();
      s.cpScroll = Math.min(hi, Math.max(lo, s.cpScroll + num(delta) / 2));
      if (els) els.pages.style.transform = 'translateY(' + -s.cpScroll + 'px) scale(' + SHRINK + ')';
      return true;
    }
    function collapseCheckpoint() { if (s.cp === 'rest') return false; setCp('rest'); return true; }
    function onRailOver(e) {
      const node = e.target && e.target.closest ? e.target.closest('[data-cp-id]') : null;
      clearTimeout(leaveTimer); leaveTimer = null;
      if (!node || s.cp === 'full') return;
      const id = node.dataset.cpId;
      if (s.cp === 'half') { if (s.cpHover !== id) setCp('half', id); return; }
      clearTimeout(halfTimer);
      halfTimer = setTimeout(() => { if (node.matches(':hover')) setCp('half', id); }, HALF_DELAY_MS);
    }
    function onRailLeave() {
      clearTimeout(halfTimer);
      if (s.cp === 'rest') return;
      clearTimeout(leaveTimer);
      leaveTimer = setTimeout(() => {
        leaveTimer = null;
        if (els && (els.rail.matches(':hover') || els.detail.matches(':hover'))) return;
        setCp('rest');
      }, LEAVE_MS);
    }
    function onPagesOver(e) {
      if (s.cp !== 'rest' || !els) return;
      const card = e.target && e.target.closest ? e.target.closest('.rc-card[data-run]') : null;
      for (const n of els.rail.querySelectorAll('.rc-cp.mark')) n.classList.remove('mark');
      if (!card) return;
      const C = core();
      const row = rowById(card.dataset.run);
      if (!row || !C) return;
      const done = C.completedAt(row.meta);
      const after = C.checkpointsForProject(data.checkpoints, row.project).filter((c) => c.time >= done).sort((a, b) => a.time - b.time)[0];
      if (after) { const n = els.rail.querySelector('[data-cp-id="' + cssEsc(cpId(after.raw)) + '"]'); if (n) n.classList.add('mark'); }
    }
    const cssEsc = (v) => str(v).replace(/["\\]/g, '\\$&');

    // ---- input
    function onClick(e) {
      const t = e.target;
      const at = (sel) => (t && t.closest ? t.closest(sel) : null);
      s.used = true;
      let el;
      if ((el = at('[data-cp-open]'))) { call('openCheckpointSettings'); return; }
      if ((el = at('[data-cp-reveal]'))) { const cp = activeCheckpoint(); if (cp) call('revealCheckpoint', cp); return; }
      if ((el = at('[data-cp-id]'))) { const id = el.dataset.cpId; if (s.cp === 'full' && s.cpSel === id) setCp('rest'); else setCp('full', id); return; }
      if ((el = at('[data-reuse]'))) {
        e.stopPropagation();
        const row = rowById(el.dataset.reuse);
        if (!row) return;
        call('reuseTask', row.meta, row);
        const [, done] = reuseHint(row.meta || {});
        el.classList.add('done');
        el.textContent = '✓ ' + done;
        setTimeout(() => { el.classList.remove('done'); el.textContent = '复用'; }, TICK_MS);
        return;
      }
      if (s.mode === 'gallery') {
        const row = rowById(s.galleryTask);
        if ((el = at('[data-back]'))) { closeGallery(); return; }
        if (!row) return;
        if ((el = at('[data-send-one]'))) { call('sendShot', row, num(el.dataset.sendOne)); return; }
        if ((el = at('[data-send-picked]'))) {
          const list = Array.from(s.picked).sort((a, b) => a - b);
          if (!list.length) return;
          if (typeof host.sendShots === 'function') host.sendShots(row, list);
          else for (const i of list) call('sendShot', row, i);
          return;
        }
        if ((el = at('[data-restore]'))) { call('restoreTask', row.meta, row); return; }
        if ((el = at('[data-reveal]'))) { call('revealTask', row); return; }
        if ((el = at('[data-prompt]'))) { call('reusePrompt', row.meta, row); return; }
        if ((el = at('img.rc-whole'))) { call('viewImage', row, num(el.dataset.tile)); return; }
        return;
      }
      if ((el = at('.rc-card[data-run]'))) { openGallery(el.dataset.run); return; }
      if (at('[data-rc-pages]') && s.cp !== 'rest') setCp('rest');
    }
    function onChange(e) {
      const t = e.target;
      if (!t || !t.dataset || t.dataset.pick === undefined || s.mode !== 'gallery') return;
      const i = num(t.dataset.pick);
      if (s.pickedTask !== str(s.galleryTask)) { s.picked = new Set(); s.pickedTask = str(s.galleryTask); }
      if (t.checked) s.picked.add(i); else s.picked.delete(i);
      const tile = t.closest('.rc-tile');
      if (tile) tile.classList.toggle('picked', t.checked);
      refreshPickBar();
    }

    const api = {
      mount, reload, render, openProject, close, runSearch, clearSearch, onWheel, cpScrollBy, collapseCheckpoint, setCp,
      hoverProject: (p) => openProject(p, 'hover'),
      clickProject: (p) => openProject(p, 'click'),
      projectList: () => projectGroups().slice(),
      isOpen: () => s.open,
      checkpointState: () => s.cp,
      checkpointView: () => ({ mode: s.cp, hover: s.cpHover, selected: s.cpSel, scroll: s.cpScroll }),
      query: () => s.query,
      markUsed: () => { s.used = true; },
      // What a host or test may read; never written from outside.
      state: () => ({ open: s.open, openedBy: s.openedBy, used: s.used, project: s.project, page: s.page, pages: pageCount(), mode: s.mode, galleryTask: s.galleryTask, picked: Array.from(s.picked).sort((a, b) => a - b), queryProject: s.queryProject }),
      data: () => data,
      openGallery, closeGallery,
    };
    return api;
  }

  const K4RecordsCard = Object.freeze({ PAGE, SHRINK, create, setIconRenderer, tileState, statusPill, galleryGrid });
  if (root) root.K4RecordsCard = K4RecordsCard;
  if (typeof module === 'object' && module.exports) module.exports = K4RecordsCard;
})(typeof window !== 'undefined' ? window : null);
