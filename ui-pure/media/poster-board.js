// The poster panel: a floating window of the main page hosting the course-poster builder in
// a frame, placing the Photoshop selection into a picked slot, giving the builder undo, redo
// and a history list, and keeping the poster in two-way sync with the poster file
// (Documents/晴岚画匣K4/海报面板/当前海报.json). An experiment, reached from the debug card while
// debug mode is on.
(function () {
  'use strict';

  const POLL_MS = 2000;
  const WRITE_MS = 700;
  const FRAME_PAGE = 'poster-board/index.html';
  const PICKED = 'k4-picked';
  const FILE_TITLE = '海报内容跟 文档\\晴岚画匣K4\\海报面板\\当前海报.json 双向同步：这里改了会存进文件，文件被改了这里自动载入';
  const OLD_COPY = '重编 exe 前有没有跑 tools/poster-board/sync-poster-board.py？';

  const host = {
    isDebugOn: () => false,
    captureSelection: null,
    report: () => {},
    confirm: null,
  };
  const entries = new Set();
  let panel = null;

  // ---- the poster document (pure)
  // The picked-slot mark is the panel's selection, never content.
  function stripPicked(html) {
    return String(html == null ? '' : html).replace(/(\sclass=")([^"]*)"/g, (m, head, list) => {
      const kept = list.split(/\s+/).filter((c) => c && c !== PICKED).join(' ');
      return kept ? head + kept + '"' : '';
    });
  }
  function isPoster(doc) {
    return !!doc && typeof doc === 'object' && Array.isArray(doc.pages) && doc.pages.length > 0
      && doc.pages.every((p) => p && typeof p === 'object' && typeof p.html === 'string');
  }
  // The document as the panel keeps it; `cur` given keeps that page in view (clamped).
  function normalize(doc, cur) {
    const pages = doc.pages.map((p) => ({
      name: typeof p.name === 'string' ? p.name : '',
      acc: typeof p.acc === 'string' ? p.acc : '',
      dark: p.dark === true,
      html: stripPicked(p.html),
    }));
    const want = cur === undefined ? Number(doc.cur) : Number(cur);
    return {
      version: 1,
      time: Number(doc.time) || 0,
      cur: Math.max(0, Math.min(pages.length - 1, Math.floor(want) || 0)),
      css: typeof doc.css === 'string' ? doc.css : '',
      pages,
    };
  }
  // Equal fingerprints are the same content: the time and the shown page do not count.
  function fingerprint(doc) {
    const pages = (doc.pages || []).map((p) => [stripPicked(p.html), typeof p.acc === 'string' ? p.acc : '', typeof p.name === 'string' ? p.name : '', p.dark === true]);
    return JSON.stringify([pages, typeof doc.css === 'string' ? doc.css : '']);
  }
  // What the panel writes: fixed key order, one-space indentation.
  function serialize(snap, css, now) {
    const pages = (snap.pages || []).map((p) => ({ name: p.name || '', acc: p.acc || '', dark: p.dark === true, html: stripPicked(p.html) }));
    const doc = { version: 1, time: now === undefined ? Date.now() : now, cur: Math.max(0, Math.min(pages.length - 1, Number(snap.cur) || 0)), css: css || '', pages };
    return { doc, text: JSON.stringify(doc, null, 1) };
  }
  // One screen of a main window that may span several monitors.
  function panelBox(vw, vh) {
    const w = Number(vw) > 0 ? Number(vw) : 1400;
    const h = Number(vh) > 0 ? Number(vh) : 900;
    const width = Math.round(Math.min(Math.max(0.42 * w, 900), 1500, w - 40));
    const height = Math.round(Math.min(Math.max(0.5 * h, 620), 1100, h - 40));
    return { width, height, left: Math.max(8, Math.round((w - width) / 2)), top: Math.max(8, Math.round(0.4 * (h - height))) };
  }
  // The zoom that fits a 1080-wide page into the builder's stage.
  function zoomFit(stageWidth, min, max) {
    const available = stageWidth - 32;
    const needed = Math.ceil((available / 1080) * 100) + 2;
    const lo = Number.isFinite(min) ? min : 25;
    let hi = Number.isFinite(max) ? max : 80;
    if (hi < needed) hi = Math.min(300, needed);
    return { max: hi, zoom: Math.max(lo, Math.min(hi, Math.floor((available / 1080) * 100))) };
  }
  const two = (n) => String(n).padStart(2, '0');
  function clock(d) { const t = d || new Date(); return two(t.getHours()) + ':' + two(t.getMinutes()) + ':' + two(t.getSeconds()); }
  function reasonOf(e, fallback) {
    if (e && typeof e.message === 'string' && e.message) return e.message;
    if (typeof e === 'string' && e) return e;
    return fallback;
  }

  // ---- small DOM helper
  const { el } = globalThis.K4Dom || require('../kit/dom.js');

  function report(text) {
    try { host.report(new Error(text)); } catch (_) { /* a reporter that fails must not stop the panel */ }
  }
  function ask(text) {
    if (typeof host.confirm !== 'function') return Promise.resolve(false);
    return Promise.resolve(host.confirm(text)).then((v) => v === true, () => false);
  }

  // ---- the poster file through the shell's command channel
  // `ifVersion` (a write's): the file's version the panel last looked at, '' for no file; the
  // write then replaces only that one and answers `written: false` for a file saved since.
  async function posterFile(op, text, ifVersion) {
    const api = window.__K4__;
    if (!api || typeof api.invoke !== 'function') throw new Error('这个外壳没有内容文件通道');
    const args = text === undefined ? { op } : { op, text };
    if (typeof ifVersion === 'string') args.ifVersion = ifVersion;
    let r;
    try { r = await api.invoke('poster_file', args); } catch (e) {
      throw new Error(reasonOf(e, '软件没回应'));
    }
    if (!r || r.ok !== true) throw new Error((r && (r.message || r.error)) || '软件没回应');
    return r;
  }
  const hasChannel = () => !!(window.__K4__ && typeof window.__K4__.invoke === 'function');

  // ---- the entry in the debug card
  function refreshEntries() {
    const on = (() => { try { return host.isDebugOn() === true; } catch (_) { return false; } })();
    for (const node of entries) node.hidden = !on;
  }
  function mount(node) {
    if (!node || node.nodeType !== 1) return () => {};
    const box = el('div', 'posterboard-entry', node);
    el('div', 'posterboard-entry-title', box, '实验功能 · 海报面板');
    el('div', 'posterboard-entry-note', box, '在软件里打开课程海报搭建台。先点海报里要放图的格子，再点「从 PS 置入」，把 PS 当前选区放进去（没选区就放整张）。');
    const b = el('button', 'settings-btn', box, '打开海报面板');
    b.type = 'button';
    b.setAttribute('data-posterboard-open', '');
    const onClick = () => open();
    b.addEventListener('click', onClick);
    entries.add(node);
    refreshEntries();
    return function forget() {
      b.removeEventListener('click', onClick);
      entries.delete(node);
      box.remove();
    };
  }
  window.addEventListener('lumivander:settings-changed', refreshEntries);

  function configure(cfg) {
    const c = cfg && typeof cfg === 'object' ? cfg : {};
    for (const k of ['isDebugOn', 'captureSelection', 'report', 'confirm']) if (typeof c[k] === 'function') host[k] = c[k];
    refreshEntries();
  }

  // ---- the panel
  function setStatus(P, text, kind) {
    P.status.textContent = text;
    P.status.dataset.kind = kind || '';
  }
  function setBadge(P, text, kind) {
    P.badge.textContent = text;
    P.badge.dataset.kind = kind || '';
  }
  const frameWindow = (P) => { try { return P.frame.contentWindow; } catch (_) { return null; } };
  const frameDocument = (P) => { try { return P.frame.contentDocument; } catch (_) { return null; } };
  const historyOf = (P) => { const fw = frameWindow(P); return fw && fw.K4PosterHistory ? fw.K4PosterHistory : null; };

  function open() {
    if (panel) { panel.root.focus(); return panel; }
    const box = panelBox(window.innerWidth, window.innerHeight);
    const root = el('div', 'posterboard', document.body);
    root.tabIndex = -1;
    Object.assign(root.style, { left: box.left + 'px', top: box.top + 'px', width: box.width + 'px', height: box.height + 'px' });
    const bar = el('div', 'pb-bar', root);
    el('span', 'pb-title', bar, '海报面板');
    el('span', 'pb-hint', bar, '① 点海报里要放图的格子　② 点「从 PS 置入」');
    const status = el('span', 'pb-status', bar);
    const badge = el('span', 'pb-file', bar);
    badge.title = FILE_TITLE;
    const button = (label, action, title) => {
      const b = el('button', 'pb-btn', bar, label);
      b.type = 'button';
      b.dataset.pbh = action;
      if (title) b.title = title;
      return b;
    };
    button('↶ 撤回', 'undo', '撤回上一步（Ctrl+Z）');
    button('↷ 重做', 'redo', '重做（Ctrl+Shift+Z）');
    button('历史', 'history', '历史记录：点一条就回到那一步');
    const place = button('从 PS 置入', 'place');
    place.classList.add('pb-primary');
    button('⤢', 'max', '铺满窗口 / 还原（也可以双击标题栏）');
    button('✕', 'close', '关掉海报面板');
    const hist = el('div', 'pb-history', root);
    hist.hidden = true;
    const frame = el('iframe', 'pb-frame', root);
    frame.title = '海报搭建台';
    const P = { root, bar, status, badge, place, hist, frame, picked: null, sync: null, maximised: false, restore: null, listeners: [], closing: null, resetPending: false, secondSyncs: 0, frameListeners: [], frameCleanups: [] };
    panel = P;
    setStatus(P, '正在打开海报…');
    setBadge(P, '');

    const on = (target, ev, fn, opts) => { target.addEventListener(ev, fn, opts); P.listeners.push([target, ev, fn, opts]); };
    on(bar, 'click', (e) => {
      const b = e.target.closest('[data-pbh]');
      if (!b || b.disabled) return;
      const a = b.dataset.pbh;
      if (a === 'undo') undo(P);
      else if (a === 'redo') redo(P);
      else if (a === 'history') toggleHistory(P);
      else if (a === 'place') placeFromPs(P);
      else if (a === 'max') toggleMax(P);
      else if (a === 'close') close();
    });
    on(bar, 'dblclick', (e) => { if (!e.target.closest('button')) toggleMax(P); });
    on(root, 'keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); close(); } });
    // Dragging the bar moves the panel.
    let drag = null;
    on(bar, 'pointerdown', (e) => {
      if (e.button !== 0 || e.target.closest('button') || P.maximised) return;
      drag = { x: e.clientX, y: e.clientY, left: root.offsetLeft, top: root.offsetTop };
      e.preventDefault();
    });
    on(window, 'pointermove', (e) => {
      if (!drag) return;
      const w = root.offsetWidth;
      root.style.left = Math.max(-w + 120, drag.left + e.clientX - drag.x) + 'px';
      root.style.top = Math.max(0, drag.top + e.clientY - drag.y) + 'px';
    });
    on(window, 'pointerup', () => { drag = null; });
    if (typeof ResizeObserver === 'function') {
      P.resize = new ResizeObserver(() => fitZoom(P));
      P.resize.observe(root);
    }
    on(frame, 'load', () => wireFrame(P));
    frame.src = FRAME_PAGE;
    root.focus();
    return P;
  }

  function toggleMax(P) {
    const s = P.root.style;
    if (!P.maximised) {
      P.restore = { left: s.left, top: s.top, width: s.width, height: s.height };
      Object.assign(s, { left: '8px', top: '8px', width: 'calc(100% - 16px)', height: 'calc(100% - 16px)' });
    } else if (P.restore) {
      Object.assign(s, P.restore);
    }
    P.maximised = !P.maximised;
    P.root.classList.toggle('pb-max', P.maximised);
    fitZoom(P);
  }

  // ---- the frame
  function styleNonce(doc) {
    const ref = doc.querySelector('style[nonce], script[nonce], style, script');
    return ref ? ref.nonce || ref.getAttribute('nonce') || '' : '';
  }
  function addFrameStyle(doc, id, text) {
    let s = doc.getElementById(id);
    if (!text) { if (s) s.remove(); return; }
    if (!s) {
      s = doc.createElement('style');
      s.id = id;
      // The builder's page allows only the styles its server signed.
      const nonce = styleNonce(doc);
      if (nonce) { s.setAttribute('nonce', nonce); s.nonce = nonce; }
      doc.head.appendChild(s);
    }
    s.textContent = text;
  }
  const PICK_CSS = '.imgslot.' + PICKED + ' { outline: 6px solid #2d5bff; outline-offset: -6px; }\n'
    + '.imgslot.' + PICKED + ':not(.filled)::after { content: "选中了 · 去点「从 PS 置入」"; position: absolute; left: 0; right: 0; bottom: 18px; text-align: center; color: #2d5bff; font-size: 26px; font-weight: 800; pointer-events: none; }';

  function clearPicks(P) {
    const doc = frameDocument(P);
    if (doc) for (const n of doc.querySelectorAll('.' + PICKED)) n.classList.remove(PICKED);
    P.picked = null;
  }

  function dropFrameListeners(P) {
    for (const [t, ev, fn, opts] of P.frameListeners) { try { t.removeEventListener(ev, fn, opts); } catch (_) { /* gone with its page */ } }
    for (const undo of P.frameCleanups) { try { undo(); } catch (_) { /* gone with its page */ } }
    P.frameListeners = [];
    P.frameCleanups = [];
  }

  function wireFrame(P) {
    if (panel !== P) return;
    stopSync(P);
    dropFrameListeners(P);
    P.secondSyncs = 0;
    const fw = frameWindow(P);
    const doc = frameDocument(P);
    if (!fw || !doc || typeof fw.loadIntoSlot !== 'function') {
      setStatus(P, '海报没加载起来：找不到搭建台的放图函数。' + OLD_COPY, 'error');
      report('海报面板打不开：iframe 里没有 loadIntoSlot');
      return;
    }
    // The panel decides between the builder's autosave and the file; the builder's own offer
    // to resume (0.4 s after its load) would otherwise find the autosave the start leaves.
    fw.resumeOffer = false;
    const onF = (target, ev, fn, opts) => { target.addEventListener(ev, fn, opts); P.frameListeners.push([target, ev, fn, opts]); };
    addFrameStyle(doc, 'k4pb-pick-css', PICK_CSS);
    // A click on a slot only picks it: pictures come from Photoshop, not a file chooser.
    onF(doc, 'click', (e) => {
      const slot = e.target && e.target.closest ? e.target.closest('.imgslot') : null;
      if (!slot || e.target.closest('.img-ctrl')) return;
      e.stopPropagation();
      e.preventDefault();
      if (fw._justDragged) return;
      clearPicks(P);
      slot.classList.add(PICKED);
      P.picked = slot;
      setStatus(P, '选好格子了，去 PS 里框好要的那块，再点「从 PS 置入」');
    }, true);
    onF(doc, 'keydown', (e) => { if (e.key === 'Escape' && doc.getElementById('pbDialog') && doc.getElementById('pbDialog').hidden) close(); });
    onF(fw, 'k4pb:history', () => { renderHistory(P); scheduleWrite(P); });
    onF(fw, 'pagehide', () => clearPicks(P));
    if (typeof fw.ResizeObserver === 'function') {
      const stage = doc.getElementById('stage');
      const ro = new fw.ResizeObserver(() => fitZoom(P));
      if (stage) ro.observe(stage);
      P.frameCleanups.push(() => ro.disconnect());
    }
    clearPicks(P);
    fitZoom(P);
    renderHistory(P);
    setStatus(P, '先点一下要放图的格子');
    startSync(P, fw, doc);
  }

  function fitZoom(P) {
    const fw = frameWindow(P), doc = frameDocument(P);
    if (!fw || !doc) return;
    const stage = doc.getElementById('stage');
    const zoom = doc.getElementById('zoom');
    if (!stage || !zoom || typeof fw.sync !== 'function') return;
    const f = zoomFit(stage.clientWidth, Number(zoom.min), Number(zoom.max));
    if (String(f.max) !== zoom.max && f.max > Number(zoom.max)) zoom.max = String(f.max);
    if (String(f.zoom) === zoom.value) return;
    zoom.value = String(f.zoom);
    fw.sync();
    if (P.secondSyncs < 3) {
      P.secondSyncs += 1;
      fw.requestAnimationFrame(() => { try { fw.sync(); } catch (_) { /* the frame went away */ } });
    }
  }

  // ---- placing from Photoshop
  function base64Blob(fw, b64, mime) {
    const text = String(b64).replace(/^data:[^,]*,/, '');
    const bin = atob(text);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const B = fw && fw.Blob ? fw.Blob : Blob;
    return new B([bytes], { type: mime || 'image/png' });
  }
  async function placeFromPs(P) {
    const doc = frameDocument(P);
    const slot = P.picked;
    if (!slot || !doc || !slot.isConnected || slot.ownerDocument !== doc) {
      P.picked = null;
      setStatus(P, '还没选格子：先在海报里点一下要放图的那个格子', 'error');
      return;
    }
    if (typeof host.captureSelection !== 'function') {
      setStatus(P, '这个版本还不能抓 PS 选区', 'error');
      report('海报面板：宿主没接 captureSelection');
      return;
    }
    P.place.disabled = true;
    setStatus(P, '正在从 Photoshop 抓图…');
    try {
      const r = await host.captureSelection();
      if (panel !== P) return;
      const b64 = r && (r.imageBase64 || r.base64);
      if (!b64) throw new Error('PS 没传回图片');
      const fw = frameWindow(P);
      await fw.loadIntoSlot(base64Blob(fw, b64, r.mime), slot);
      if (panel !== P) return;
      setStatus(P, '放进去了。拖图挪位置，格子上的 + − 缩放', 'ok');
    } catch (e) {
      if (panel !== P) return;
      const reason = reasonOf(e, '不知道为什么');
      setStatus(P, '没抓到图：' + reason + '。PS 开着、插件连着、有打开的文档再试', 'error');
      report('海报面板从 PS 置入失败：' + reason);
    } finally {
      P.place.disabled = false;
    }
  }

  // ---- undo, redo and the history list
  const NO_HISTORY = '这条功能要新版海报副本：重编前先跑 tools/poster-board/sync-poster-board.py';
  function undo(P) {
    const h = historyOf(P);
    if (!h) { setStatus(P, NO_HISTORY, 'error'); return; }
    setStatus(P, h.undo() ? '撤回了一步' : '没有更早的了');
  }
  function redo(P) {
    const h = historyOf(P);
    if (!h) { setStatus(P, NO_HISTORY, 'error'); return; }
    setStatus(P, h.redo() ? '重做了一步' : '没有可重做的');
  }
  function toggleHistory(P) {
    P.hist.hidden = !P.hist.hidden;
    renderHistory(P);
  }
  function renderHistory(P) {
    if (P.hist.hidden) return;
    P.hist.replaceChildren();
    const h = historyOf(P);
    if (!h) { el('div', 'pb-hist-empty', P.hist, '历史记录要新版海报副本才有'); return; }
    const head = el('div', 'pb-hist-head', P.hist);
    el('span', '', head, '历史记录（点一条就回到那一步）');
    const reset = el('button', 'pb-btn', head, '回到默认状态');
    reset.type = 'button';
    reset.title = '清掉所有改动，回到没放过图的默认版';
    reset.addEventListener('click', () => resetBuilder(P));
    const list = h.list();
    if (!list.length) { el('div', 'pb-hist-empty', P.hist, '还没有记录'); return; }
    for (const e of list.slice().reverse()) {
      const row = el('button', 'pb-hist-row' + (e.current ? ' current' : ''), P.hist,
        e.at + '　第 ' + e.page + ' 张' + (e.name ? ' · ' + e.name : '') + (e.current ? '（现在这里）' : ''));
      row.type = 'button';
      row.addEventListener('click', () => { if (h.go(e.i)) setStatus(P, '回到那一步了'); });
    }
  }
  async function resetBuilder(P) {
    const h = historyOf(P);
    if (!h) return;
    if (!(await ask('回到默认状态？你放进去的图和改过的字都会清掉（历史记录里还能找回来）。'))) return;
    if (panel !== P) return;
    // The file would otherwise bring the old content straight back: after the reload the
    // default pages are written over it, the file's content one step back in the history.
    P.resetPending = true;
    if (P.sync && P.sync.timer) { clearTimeout(P.sync.timer); P.sync.timer = null; }
    h.reset();
  }

  // ---- the file sync
  function stopSync(P) {
    const S = P.sync;
    if (!S) return;
    S.stopped = true;
    if (S.timer) clearTimeout(S.timer);
    if (S.poll) clearInterval(S.poll);
    S.timer = null;
    S.poll = null;
    P.sync = null;
  }

  function applyCss(S, text) {
    const clean = S.fw.K4PosterSanitize ? S.fw.K4PosterSanitize.css(text) : '';
    S.css = clean;
    try { addFrameStyle(S.doc, 'k4pb-file-css', clean); } catch (_) { /* the frame went away */ }
  }

  // The builder's document with the extra style and without the picked-slot marks.
  function currentDoc(S) {
    const snap = S.fw.snapshot();
    return serialize(snap, S.css);
  }

  function loadDocument(P, S, doc, keepView) {
    const fw = S.fw;
    const d = normalize(doc, keepView ? fw.cur : undefined);
    fw.loadSnapshot(d);
    if (P.picked && !P.picked.isConnected) P.picked = null;
    S.fileFp = fingerprint(d);
    S.fp = fingerprint(currentDoc(S).doc);
    fw.dirty = true;
    try { fw.autoSave(); } catch (_) { /* the builder says so itself */ }
    const h = historyOf(P);
    if (h) h.push();
    fitZoom(P);
  }

  async function startSync(P, fw, doc) {
    if (!hasChannel()) { setBadge(P, '（这个外壳不同步文件）'); return; }
    if (typeof fw.snapshot !== 'function' || typeof fw.loadSnapshot !== 'function') {
      setBadge(P, '文件同步没开：海报副本太旧', 'error');
      return;
    }
    const S = { fw, doc, version: null, fp: null, fileFp: null, css: '', timer: null, poll: null, busy: false, lastError: '', broken: false, stopped: false, started: false, closing: false };
    P.sync = S;
    const defaults = (() => { try { return fw.snapshot(); } catch (_) { return null; } })();
    // The builder's own autosave is taken over here, so it does not offer to resume it.
    let auto = null;
    try {
      const raw = fw.localStorage.getItem(fw.saveKey);
      const d = raw ? JSON.parse(raw) : null;
      if (isPoster(d)) { auto = d; fw.localStorage.removeItem(fw.saveKey); }
    } catch (_) { auto = null; }
    const origSnapshot = fw.snapshot;
    const origLoad = fw.loadSnapshot;
    fw.snapshot = function () {
      const s = origSnapshot.apply(this, arguments);
      s.css = S.css;
      s.pages = (s.pages || []).map((p) => Object.assign({}, p, { html: stripPicked(p.html) }));
      return s;
    };
    fw.loadSnapshot = function (d) {
      const r = origLoad.apply(this, arguments);
      applyCss(S, d && typeof d.css === 'string' ? d.css : '');
      return r;
    };
    setBadge(P, '正在连接内容文件…');
    let file = null, fileTime = 0, readFailed = false;
    try {
      const r = await posterFile('read');
      if (r.exists) {
        let d = null;
        try { d = JSON.parse(r.text); } catch (_) { d = null; }
        if (isPoster(d)) {
          file = d;
          fileTime = Math.max(Number(d.time) || 0, Number(r.mtime) || 0);
          S.version = r.version;
        } else {
          S.broken = true;
        }
      }
    } catch (e) {
      readFailed = true;
      setBadge(P, '读文件失败：' + reasonOf(e, '软件没回应') + '（先用软件里的那份）', 'error');
    }
    if (S.stopped || panel !== P) return;
    const reset = P.resetPending;
    P.resetPending = false;
    let chosen = null;
    if (!reset && auto && (!file || (Number(auto.time) || 0) > fileTime)) chosen = auto;
    else if (file) chosen = file;
    try {
      if (chosen) loadDocument(P, S, chosen, false);
      else { S.fp = null; fw.dirty = true; fw.autoSave(); }
      if (reset && defaults && file) loadDocument(P, S, defaults, false);
    } catch (e) {
      setBadge(P, '载入海报失败：' + reasonOf(e, '不知道为什么'), 'error');
    }
    if (S.broken) setBadge(P, '文件格式不对，先用软件里的那份；文件修好后会自动载入', 'error');
    else if (!readFailed && (reset || chosen === auto || !file)) await writeNow(P, S, true);
    else if (!readFailed) setBadge(P, '已连上内容文件 ' + clock());
    if (S.stopped || panel !== P) return;
    S.started = true;
    S.poll = setInterval(() => poll(P, S), POLL_MS);
  }

  function scheduleWrite(P) {
    const S = P.sync;
    // Until the start has chosen and written, the start itself decides what the file gets.
    if (!S || S.stopped || !S.started) return;
    if (S.timer) clearTimeout(S.timer);
    S.timer = setTimeout(() => { S.timer = null; writeNow(P, S, false); }, WRITE_MS);
  }

  // Writes the builder's content. Before each write the file is looked at: an edit from
  // outside that the panel has not seen is loaded instead (the panel's own state one undo
  // away), or, when the panel is closing, the user decides which one stays.
  async function writeNow(P, S, force, closing) {
    for (;;) {
      const done = await writeOnce(P, S, force, closing);
      if (done !== AGAIN) return done;
    }
  }

  // One try of writeNow: AGAIN when it is to look again (another file call was under way, or
  // the file changed while the write was on its way). The next try starts only after this one
  // has let go of the file: one started from inside it, before its own end, ran beside any
  // poll or write that came in between, and one of them could write what had been read before
  // an outside save over it.
  const AGAIN = Symbol('again');
  async function writeOnce(P, S, force, closing) {
    if (!S || S.stopped) return false;
    if (S.timer) { clearTimeout(S.timer); S.timer = null; }
    if (S.busy) {
      await new Promise((resolve) => setTimeout(resolve, 120));
      return AGAIN;
    }
    let out;
    try { out = currentDoc(S); } catch (_) {
      setBadge(P, '存文件失败：读不到海报内容', 'error');
      return false;
    }
    const fp = fingerprint(out.doc);
    if (!force && fp === S.fp) return true;
    if (S.broken) {
      setBadge(P, '文件格式不对，修好前这里的改动先不存进文件（软件里照样有）', 'error');
      return false;
    }
    S.busy = true;
    try {
      let overwrite = false;
      const st = await posterFile('stat');
      // A close pressed meanwhile writes, or asks, itself (it waits for this one to end).
      if ((S.stopped || S.closing) && !closing) return false;
      // What this write may replace: the file as the panel last saw it, or no file.
      let seen = st.exists ? st.version : '';
      if (st.exists && st.version !== S.version) {
        const r = await posterFile('read');
        if ((S.stopped || S.closing) && !closing) return false;
        seen = r.exists ? r.version : '';
        if (r.exists) {
          let d = null;
          try { d = JSON.parse(r.text); } catch (_) { d = null; }
          const theirs = isPoster(d) ? fingerprint(normalize(d)) : null;
          if (theirs !== S.fileFp && theirs !== fp) {
            if (closing) {
              overwrite = await ask('文件在外面被改过了，还没载入。用面板里的内容覆盖它吗？（取消 = 保留文件里的）');
              if (!overwrite) return false;
            } else if (!theirs) {
              S.broken = true;
              setBadge(P, '文件格式不对，修好前这里的改动先不存进文件（软件里照样有）', 'error');
              return false;
            } else {
              S.version = r.version;
              S.busy = false;
              loadDocument(P, S, d, true);
              setBadge(P, '载入了文件里的修改 ' + clock() + '（不满意点「撤回」）');
              setStatus(P, '海报被外面改了，已自动载入；点「↶ 撤回」能回到改之前', 'ok');
              return false;
            }
          }
          if (!overwrite) S.version = r.version;
        }
      }
      const w = await posterFile('write', out.text, seen);
      // Saved from outside while this write was on its way: that file is looked at (loaded,
      // or asked about when closing) instead of being written over.
      if (w.written === false) return AGAIN;
      S.version = w.version;
      S.fp = fp;
      S.fileFp = fp;
      S.lastError = '';
      if (!S.stopped) setBadge(P, '已同步到文件 ' + clock());
      return true;
    } catch (e) {
      const reason = reasonOf(e, '软件没回应');
      setBadge(P, '存文件失败：' + reason, 'error');
      if (reason !== S.lastError) { S.lastError = reason; report('海报面板存文件失败：' + reason); }
      return false;
    } finally {
      S.busy = false;
    }
  }

  // Each 2 s, unless a file call is in flight or a write of the panel's own is pending.
  async function poll(P, S) {
    if (S.stopped || S.busy || S.timer) return;
    S.busy = true;
    let gone = false;
    try {
      gone = await look(P, S);
    } catch (e) {
      if (!S.stopped) setBadge(P, '读文件失败：' + reasonOf(e, '软件没回应'), 'error');
    } finally {
      S.busy = false;
    }
    if (gone && !S.stopped) await writeNow(P, S, true);
  }

  // One look at the file; true when it is gone and is to be written again.
  async function look(P, S) {
    const st = await posterFile('stat');
    // Once the panel is closing, an outside edit is the close's question, not loaded over
    // the panel's last change.
    if (S.stopped || S.closing) return false;
    if (!st.exists) {
      // Nothing is there to be broken any more.
      S.broken = false;
      setBadge(P, '文件被删了，重新写一份');
      return true;
    }
    if (st.version === S.version) return false;
    const r = await posterFile('read');
    if (S.stopped || S.closing || !r.exists) return false;
    let d;
    try { d = JSON.parse(r.text); } catch (e) {
      // The version is not remembered: the next poll reads again.
      S.broken = true;
      setBadge(P, '文件格式不对，没载入（' + String(reasonOf(e, '')).slice(0, 60) + '）', 'error');
      return false;
    }
    S.version = r.version;
    if (!isPoster(d)) {
      S.broken = true;
      setBadge(P, '文件里没有海报页面，没载入', 'error');
      return false;
    }
    const wasBroken = S.broken;
    S.broken = false;
    const theirs = fingerprint(normalize(d));
    if (theirs === S.fileFp || theirs === S.fp) {
      if (wasBroken) setBadge(P, '已连上内容文件 ' + clock());
      return false;
    }
    S.busy = false;
    loadDocument(P, S, d, true);
    setBadge(P, '载入了文件里的修改 ' + clock() + '（不满意点「撤回」）');
    setStatus(P, '海报被外面改了，已自动载入；点「↶ 撤回」能回到改之前', 'ok');
    return false;
  }

  // ---- closing
  function close() {
    const P = panel;
    if (!P) return Promise.resolve();
    if (P.closing) return P.closing;
    P.closing = (async () => {
      const S = P.sync;
      if (S) S.closing = true;
      if (S && S.poll) { clearInterval(S.poll); S.poll = null; }
      // A change made in the last half second is not a history step yet: it becomes one now,
      // so it is written with the rest.
      const h = historyOf(P);
      if (h && S && S.started) { try { h.push(); } catch (_) { /* the frame went away */ } }
      // A write or a look at the file may be under way (its timer ran out just before the
      // press): it stops at its next step and this one, after it, writes or asks.
      if (S && S.started && (S.timer || S.busy)) {
        setStatus(P, '正在存进文件…');
        try { await writeNow(P, S, false, true); } catch (_) { /* told in the badge */ }
      }
      stopSync(P);
      dropFrameListeners(P);
      for (const [t, ev, fn, opts] of P.listeners) t.removeEventListener(ev, fn, opts);
      if (P.resize) P.resize.disconnect();
      clearPicks(P);
      P.root.remove();
      if (panel === P) panel = null;
      window.dispatchEvent(new CustomEvent('posterboard:closed'));
    })();
    return P.closing;
  }

  window.K4PosterBoard = Object.freeze({
    configure,
    mount,
    open,
    close,
    isOpen: () => !!panel,
    // The document rules, exposed for their tests.
    doc: Object.freeze({ stripPicked, isPoster, normalize, fingerprint, serialize, panelBox, zoomFit }),
  });
})();
