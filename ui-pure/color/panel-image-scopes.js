/* The tool strip's live image scopes: one polling chain asks Photoshop whether the canvas
 * changed and reads pixels only for a new picture (a new history state, or at most every
 * max(3 s, interval) when Photoshop gives none). The chips, switch and select are bound to the
 * tool's preset like any control; the panel reads them from the page. */
(function (root) {
  'use strict';

  const TW = root.K4ToolWorkbench;
  if (!TW || typeof TW.definePanel !== 'function') return;
  const { esc, mainButton } = TW.ui;
  const doc = root.document;

  const MISSING = '示波器模块没有加载，请重新打开软件';
  const RANGES = { '16-235': 'broadcast', '0-255': 'full', '0-110': 'extended' };
  const chips = (group, items, def) => items.map(([v, label]) => '<button type="button" class="k4tw-chip" data-twpg="' + group + '" data-twpv="' + esc(v) + '"'
    + (String(v) === String(def) ? ' data-twdefault' : '') + '>' + esc(label) + '</button>').join('');
  const cell = (type, label, extra) => '<div class="k4tw-scopecell"><div class="k4tw-scopehead"><span class="k4tw-scopename">' + esc(label) + '</span>' + (extra || '') + '</div>'
    + '<canvas class="k4tw-scopecanvas" data-scope="' + type + '"></canvas></div>';
  const group = (label, inner) => '<span class="k4tw-label">' + esc(label) + '</span><span class="k4tw-chips">' + inner + '</span>';

  const BODY = '<div class="k4tw-scopegrid" data-twscopegrid>'
    + cell('luma', '亮度波形', group('范围', chips('range', [['16-235', '16-235'], ['0-255', '0-255'], ['0-110', '0-110']], '0-255')))
    + cell('rgb', 'RGB 分量')
    + cell('vector', '矢量示波器', group('增益', chips('gain', [[1, '1×'], [2, '2×'], [4, '4×'], [8, '8×']], 1))
      + '<span class="k4tw-label">肤色参考线</span><button type="button" class="k4tw-sw" data-twp="skin" data-twdefault="1" aria-label="肤色参考线"></button>')
    + cell('histogram', '直方图', group('刻度', chips('scale', [['LOG', 'LOG'], ['LIN', 'LIN']], 'LOG')))
    + '</div>'
    + '<div class="k4tw-section">采样</div>'
    + '<div class="k4tw-row"><label>采样长边</label><select data-twp="quality">' + [512, 256, 1024, 2048].map((n) => '<option value="' + n + '">' + n + '</option>').join('') + '</select></div>'
    + '<div class="k4tw-row"><span class="k4tw-label">刷新</span><span class="k4tw-chips">' + chips('pollMs', [[500, '0.5 秒'], [1000, '1 秒'], [2000, '2 秒'], [5000, '5 秒']], 1000) + '</span></div>'
    + mainButton('暂停实时')
    + '<div class="k4tw-btns"><button type="button" class="k4tw-btn" data-twaux="scopes-snap">立即抓取</button></div>'
    + '<div class="k4tw-status" data-twscopestatus role="status"></div>';

  const clock = (d) => { try { return d.toLocaleTimeString('zh-CN', { hour12: false }); } catch (_) { return d.toTimeString().slice(0, 8); } };
  const messageOf = (e) => (e && e.message ? String(e.message) : String(e || '未知错误'));
  const seconds = (ms) => String(Math.round(ms / 100) / 10);

  function mount(body) {
    const S = () => root.K4ImageScopes || null;
    const statusEl = body.querySelector('[data-twscopestatus]');
    const mainBtn = body.querySelector('[data-twrun]');
    const canvases = Array.from(body.querySelectorAll('canvas[data-scope]'));
    const chipValue = (g, def) => { const c = body.querySelector('[data-twpg="' + g + '"].on'); return c ? c.getAttribute('data-twpv') : def; };
    const interval = () => { const n = Number(chipValue('pollMs', 1000)); return n > 0 ? n : 1000; };
    const edge = () => { const q = body.querySelector('[data-twp="quality"]'); const n = Number(q && q.value); return n > 0 ? n : 512; };
    const prefs = () => {
      const sw = body.querySelector('[data-twp="skin"]');
      return { range: RANGES[chipValue('range', '0-255')] || 'full', gain: Number(chipValue('gain', 1)) || 1, log: chipValue('scale', 'LOG') !== 'LIN', skin: !sw || sw.classList.contains('on') };
    };
    const st = { timer: 0, running: false, paused: false, closed: false, key: null, edge: 0, result: null, updated: null, reported: '' };
    const status = (t) => { statusEl.textContent = t; };
    const tag = (t, cls) => TW.setTag(body, t, cls);

    function draw() {
      const mod = S();
      if (!mod || typeof mod.paint !== 'function') return;
      const dpr = Math.min(2, Number(root.devicePixelRatio) || 1);
      const p = prefs();
      for (const c of canvases) {
        // The pixel size follows the shown size, so the vectorscope's circle stays round.
        const w = Math.round(c.clientWidth * dpr), h = Math.round(c.clientHeight * dpr);
        if (w > 0 && h > 0 && (c.width !== w || c.height !== h)) { c.width = w; c.height = h; }
        try { mod.paint(c, c.dataset.scope, st.result, p); } catch (_) { /* a failed paint leaves the old picture */ }
      }
    }
    function liveStatus() {
      status('实时读取中：每 ' + seconds(interval()) + ' 秒看一次 PS，画面变了就刷新（只读）。上次更新 ' + (st.updated ? clock(st.updated) : '—') + '。');
    }
    function schedule() {
      if (st.timer) root.clearTimeout(st.timer);
      st.timer = 0;
      if (st.closed || st.paused) return;
      st.timer = root.setTimeout(() => { st.timer = 0; check(false); }, interval());
    }
    function waiting() {
      st.key = null;
      st.result = null;
      draw();
      tag('等待文档');
      status('Photoshop 里还没有打开的文档 —— 打开后自动开始。');
    }
    async function check(snap) {
      if (st.closed) return;
      if (st.running) { if (snap) status('正在读取，请稍候…'); else schedule(); return; }
      if (!snap && (st.paused || doc.hidden)) { schedule(); return; }
      st.running = true;
      let ok = false;
      try {
        const mod = S();
        if (!mod || typeof mod.probe !== 'function' || typeof mod.sample !== 'function') throw new Error(MISSING);
        const d = await mod.probe();
        if (st.closed) return;
        if (!mod.hasDocument(d)) { waiting(); ok = true; return; }
        const hsid = d.historyStateId;
        const key = hsid !== undefined && hsid !== null && hsid !== ''
          ? [d.id, hsid, d.width, d.height].join('|')
          : [d.id, d.width, d.height, Math.floor(Date.now() / Math.max(3000, interval()))].join('|');
        const e = edge();
        if (key === st.key && e === st.edge) { ok = true; return; }
        const r = await mod.sample({ quality: e, doc: d });
        if (st.closed) return;
        st.key = key;
        st.edge = e;
        st.result = r.result;
        st.updated = new Date();
        st.reported = '';
        ok = true;
        draw();
        if (!st.paused) {
          // A document whose name the plug-in did not tell has no name part (no empty "·  ·").
          tag(['实时', r.name || d.name || d.docName, d.width + ' × ' + d.height].filter(Boolean).join(' · '), 'ok');
          liveStatus();
        }
      } catch (e) {
        if (st.closed) return;
        if (e && e.code === 'NO_DOCUMENT') { waiting(); ok = true; return; }
        const reason = messageOf(e).replace(/。$/, '');
        status('读取失败：' + reason + '。好了会自动继续。');
        tag('读取失败', 'err');
        if (reason !== st.reported) {
          st.reported = reason;
          TW.ui.report('IMAGE_SCOPES_FAILED', reason);
        }
      } finally {
        st.running = false;
        if (!st.closed) {
          if (snap && st.paused && ok) status('已抓取一次（实时仍处于暂停）。');
          schedule();
        }
      }
    }
    function togglePause() {
      st.paused = !st.paused;
      if (st.paused) {
        if (st.timer) root.clearTimeout(st.timer);
        st.timer = 0;
        mainBtn.textContent = '继续实时';
        tag('已暂停', 'warn');
        status('已暂停实时读取。点「继续实时」恢复。');
      } else {
        mainBtn.textContent = '暂停实时';
        st.key = null;
        status('正在读取当前 PS 文档…');
        check(false);
      }
    }
    // A snap reads even an unchanged picture: the user asked for a fresh one.
    function snap() {
      if (st.running) { status('正在读取，请稍候…'); return; }
      st.key = null;
      return check(true);
    }
    body._twRun = togglePause;
    body._twAux = { 'scopes-snap': snap };

    const onParam = (ev) => {
      const name = ev.detail && ev.detail.name;
      if (name === 'quality') { if (!st.paused) check(false); }
      else if (name === 'pollMs') { if (!st.running) schedule(); if (!st.paused && st.updated) liveStatus(); }
      else draw();
    };
    body.addEventListener('lumivander:tool-param', onParam);
    let ro = null;
    const grid = body.querySelector('[data-twscopegrid]');
    if (grid && typeof root.ResizeObserver === 'function') { ro = new root.ResizeObserver(() => draw()); ro.observe(grid); }

    tag('实时');
    status('正在读取当前 PS 文档…');
    draw();
    check(false);
    return () => {
      st.closed = true;
      if (st.timer) root.clearTimeout(st.timer);
      st.timer = 0;
      if (ro) ro.disconnect();
      body.removeEventListener('lumivander:tool-param', onParam);
    };
  }

  TW.definePanel('image-scopes', () => ({ tag: '实时', body: BODY, onMount: mount }));
})(window);
