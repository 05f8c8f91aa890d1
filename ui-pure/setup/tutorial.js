/* The tutorial window: a simulated Photoshop (menu bar, options bar, toolbar, canvas with a
 * sample photo, layers panel and the program's plug-in panel) with the real main page floating
 * over it in an iframe. The real page believes it is connected to Photoshop: this page relays
 * its link actions to K4FakePS, answers its generation requests with sample results, and plays
 * the lessons of K4Tutorial on top (the player: bubbles, rings, a hand, the lock, covers). */
(function (root) {
  'use strict';

  const doc = root.document;
  const $ = (id) => doc.getElementById(id);
  const frame = $('app');
  const appWin = () => { try { return frame.contentWindow; } catch (_) { return null; } };
  const appDoc = () => { try { return frame.contentDocument; } catch (_) { return null; } };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
  const errText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));
  const el = (tag, className, parent, text) => {
    const n = doc.createElement(tag);
    if (className) n.className = className;
    if (text !== undefined) n.textContent = text;
    if (parent) parent.appendChild(n);
    return n;
  };

  const DOC_NAME = '示例照片.psd';
  const DOC_W = 1600, DOC_H = 2000;
  const RELAY = 'https://relay.tutorial.invalid';
  const PROGRESS_KEY = 'lumivander.k4.tutorial.progress.v1';
  const TUTORIAL_PRESET_ID = 'tutorial-face-retouch';

  // ── counters and logs ────────────────────────────────────────────────────────────────
  const stats = {};
  const count = (k, n) => { stats[k] = (stats[k] || 0) + (n === undefined ? 1 : n); };
  const actionLog = [];
  const blocked = [];
  const backendMiss = [];
  const plugin = { installed: false, open: false, placed: false, docked: false };
  const connected = () => plugin.installed && plugin.open;

  // ── the simulated Photoshop's pictures ───────────────────────────────────────────────
  const images = new Map();
  function picture(src) {
    if (!src) return null;
    let rec = images.get(src);
    if (!rec) {
      const img = new Image();
      rec = { img, ok: false };
      img.onload = () => { rec.ok = true; redraw(); };
      img.src = src;
      images.set(src, rec);
    }
    return rec.ok ? rec.img : null;
  }
  function bottomImage(d) {
    const pixels = d.layers.filter((l) => l.kind !== 'group');
    return pixels.length ? pixels[pixels.length - 1].image : '';
  }
  function drawLayers(g, d, list, s, alpha) {
    for (let i = list.length - 1; i >= 0; i--) {
      const l = list[i];
      if (l.visible === false) continue;
      const a = alpha * ((typeof l.opacity === 'number' ? l.opacity : 100) / 100);
      if (l.kind === 'group') { drawLayers(g, d, l.layers, s, a); continue; }
      const img = picture(l.stampOf === 'visible' ? bottomImage(d) : l.image);
      if (!img) continue;
      const r = l.rect || { left: 0, top: 0, width: d.width, height: d.height };
      const x = r.left * s, y = r.top * s, w = r.width * s, h = r.height * s;
      g.globalAlpha = a;
      const mask = l.mask && l.mask !== 'mask' ? picture(l.mask) : null;
      if (mask) {
        const scratch = doc.createElement('canvas');
        scratch.width = Math.max(1, Math.round(w)); scratch.height = Math.max(1, Math.round(h));
        const sg = scratch.getContext('2d');
        sg.drawImage(img, 0, 0, scratch.width, scratch.height);
        const m = doc.createElement('canvas');
        m.width = scratch.width; m.height = scratch.height;
        const mg = m.getContext('2d');
        mg.drawImage(mask, 0, 0, m.width, m.height);
        const px = sg.getImageData(0, 0, scratch.width, scratch.height);
        const mp = mg.getImageData(0, 0, m.width, m.height).data;
        for (let k = 0; k < px.data.length; k += 4) px.data[k + 3] = mp[k] * px.data[k + 3] / 255;
        sg.putImageData(px, 0, 0);
        g.drawImage(scratch, x, y, w, h);
      } else {
        g.drawImage(img, x, y, w, h);
      }
    }
    g.globalAlpha = 1;
  }
  function compose(g, d, s) {
    g.fillStyle = '#fff';
    g.fillRect(0, 0, d.width * s, d.height * s);
    drawLayers(g, d, d.layers, s, 1);
  }
  // The whole document composed at a scale that keeps the region within maxSide, then cut.
  function snapshot(d, sel, maxSide, type) {
    if (!d) return '';
    const r = sel || { left: 0, top: 0, width: d.width, height: d.height };
    const s = Math.min(1, maxSide / Math.max(r.width, r.height));
    const full = doc.createElement('canvas');
    full.width = Math.max(1, Math.round(d.width * s)); full.height = Math.max(1, Math.round(d.height * s));
    compose(full.getContext('2d'), d, s);
    const cut = doc.createElement('canvas');
    cut.width = Math.max(1, Math.round(r.width * s)); cut.height = Math.max(1, Math.round(r.height * s));
    cut.getContext('2d').drawImage(full, r.left * s, r.top * s, r.width * s, r.height * s, 0, 0, cut.width, cut.height);
    return cut.toDataURL(type, 0.92).replace(/^data:[^,]*,/, '');
  }
  const ps = root.K4FakePS.create({
    crop: (d, sel) => snapshot(d, sel, 2048, 'image/png'),
    thumb: (d) => snapshot(d, null, 512, 'image/jpeg'),
  });

  function placeholderPhoto() {
    const c = doc.createElement('canvas');
    c.width = DOC_W; c.height = DOC_H;
    const g = c.getContext('2d');
    const grad = g.createLinearGradient(0, 0, 0, DOC_H);
    grad.addColorStop(0, '#c9d6e8'); grad.addColorStop(1, '#8aa2c0');
    g.fillStyle = grad; g.fillRect(0, 0, DOC_W, DOC_H);
    g.fillStyle = '#b8322f';
    g.beginPath(); g.ellipse(800, 1560, 580, 520, 0, Math.PI, 0); g.lineTo(1380, 2000); g.lineTo(220, 2000); g.fill();
    g.fillStyle = '#3b2a22';
    g.beginPath(); g.ellipse(800, 420, 300, 230, 0, 0, Math.PI * 2); g.fill();
    g.fillStyle = '#f1d2bd';
    g.beginPath(); g.ellipse(800, 620, 250, 310, 0, 0, Math.PI * 2); g.fill();
    g.fillStyle = '#2a2a2a';
    g.beginPath(); g.ellipse(700, 590, 28, 18, 0, 0, Math.PI * 2); g.ellipse(900, 590, 28, 18, 0, 0, Math.PI * 2); g.fill();
    g.fillStyle = 'rgba(0,0,0,.6)';
    g.font = 'bold 44px "Microsoft YaHei UI", sans-serif';
    g.textAlign = 'center';
    g.fillText('示例照片（教程素材到了会换成真照片）', 800, DOC_H * 0.95);
    return c.toDataURL('image/jpeg', 0.92);
  }
  async function assetPhoto() {
    const A = root.K4TutorialAssets;
    if (!A || !A.photo) return '';
    try {
      const img = await new Promise((resolve, reject) => { const i = new Image(); i.onload = () => resolve(i); i.onerror = reject; i.src = A.photo; });
      const c = doc.createElement('canvas');
      c.width = DOC_W; c.height = DOC_H;
      const s = Math.max(DOC_W / img.width, DOC_H / img.height);
      c.getContext('2d').drawImage(img, (DOC_W - img.width * s) / 2, (DOC_H - img.height * s) / 2, img.width * s, img.height * s);
      return c.toDataURL('image/jpeg', 0.92);
    } catch (_) { return ''; }
  }
  let photo = '';
  function newDoc(name) {
    const d = ps.addDoc({ name: name || DOC_NAME, width: DOC_W, height: DOC_H, image: photo });
    if (connected()) pushLink('link:event', { type: 'status', connected: true, message: '文档已打开' });
    return d;
  }

  // ── drawing the face ─────────────────────────────────────────────────────────────────
  const canvas = $('psCanvas');
  const stage = $('psStage');
  const wrap = $('psCanvasWrap');
  const view = { fit: 1, zoom: 1, tx: 20, ty: 20 };
  let drawQueued = false;
  function redraw() {
    if (drawQueued) return;
    drawQueued = true;
    root.requestAnimationFrame(() => { drawQueued = false; drawNow(); });
  }
  function drawNow() {
    const d = ps.active();
    const g = canvas.getContext('2d');
    if (d) {
      canvas.width = Math.round(d.width / 2); canvas.height = Math.round(d.height / 2);
      compose(g, d, 0.5);
    } else {
      g.clearRect(0, 0, canvas.width, canvas.height);
    }
    drawLayersPanel();
    drawTabs();
    drawMarquee();
    drawGuide();
  }
  const flashSig = new Map();
  function drawLayersPanel() {
    const box = $('psLayers');
    box.textContent = '';
    const d = ps.active();
    if (!d) return;
    const rows = [];
    const walk = (list, depth) => {
      for (const l of list) {
        rows.push([l, depth]);
        if (l.kind === 'group' && l.open !== false) walk(l.layers, depth + 1);
      }
    };
    walk(d.layers, 0);
    for (const [l, depth] of rows) {
      const row = el('div', 'ps-layer-row', box);
      row.dataset.layerId = String(l.id);
      row.style.paddingLeft = (6 + 16 * depth) + 'px';
      const eye = el('button', 'ps-eye', row, l.visible === false ? '○' : '●');
      eye.type = 'button';
      eye.dataset.layerEye = String(l.id);
      eye.addEventListener('click', () => {
        count('eyeClick');
        runOnModel('ps.layer.visibility', { layerId: l.id, visible: l.visible === false });
      });
      if (l.kind === 'group') el('span', 'ps-thumb', row, '📁');
      else { const t = el('img', 'ps-thumb', row); if (l.image || l.stampOf) t.src = l.stampOf ? bottomImage(d) : l.image; }
      if (l.mask) el('span', 'ps-mask-thumb', row);
      const op = typeof l.opacity === 'number' ? l.opacity : 100;
      el('span', 'ps-layer-name', row, l.name + (op < 100 ? ' ' + op + '%' : ''));
      const sig = [l.id, l.visible !== false, op, l.kind === 'group' ? l.layers.length : 0].join('|');
      const before = flashSig.get(l.id);
      if (before !== undefined && before !== sig) { row.classList.add('flash'); setTimeout(() => row.classList.remove('flash'), 700); }
      flashSig.set(l.id, sig);
    }
  }
  function drawTabs() {
    const box = $('psTabs');
    box.textContent = '';
    const d = ps.active();
    for (const x of ps.docs) {
      const b = el('button', 'ps-tab' + (d && x.id === d.id ? ' active' : ''), box, x.name + ' @ ' + Math.round(50 * view.zoom) + '%');
      b.type = 'button';
      b.addEventListener('click', () => {
        try { ps.run('ps.doc.select', { docId: x.id }); } catch (_) { return; }
        pushLink('link:event', { type: 'status', connected: true, message: '切换文档' });
        redraw();
      });
    }
  }
  // Document pixels to the canvas's own (unscaled) pixels.
  const docToCanvas = (r) => ({ left: r.left / 2, top: r.top / 2, width: r.width / 2, height: r.height / 2 });
  function placeBox(node, r) {
    const c = docToCanvas(r);
    node.style.left = c.left + 'px'; node.style.top = c.top + 'px';
    node.style.width = c.width + 'px'; node.style.height = c.height + 'px';
  }
  function drawMarquee() {
    const m = $('psMarquee');
    const s = ps.selection;
    m.hidden = !s;
    if (s) placeBox(m, s);
  }
  const guide = { box: null, label: '', min: 0.55 };
  function guideRect() {
    const d = ps.active() || { width: DOC_W, height: DOC_H };
    if (!guide.box) return null;
    const [x, y, w, h] = guide.box;
    return { left: x * d.width, top: y * d.height, width: w * d.width, height: h * d.height };
  }
  function selectionScore() {
    const g = guideRect();
    const s = ps.selection;
    if (!g || !s) return 0;
    const ix = Math.max(0, Math.min(g.left + g.width, s.right) - Math.max(g.left, s.left));
    const iy = Math.max(0, Math.min(g.top + g.height, s.bottom) - Math.max(g.top, s.top));
    const inter = ix * iy;
    const union = g.width * g.height + s.width * s.height - inter;
    return union > 0 ? inter / union : 0;
  }
  function drawGuide() {
    const node = $('psGuide');
    const r = guideRect();
    node.hidden = !r;
    if (!r) return;
    placeBox(node, r);
    $('psGuideLabel').textContent = guide.label || '照着这个框选';
    node.classList.toggle('good', selectionScore() >= guide.min);
  }
  function setGuide(box, label, min) {
    guide.box = box || null;
    guide.label = label || '';
    guide.min = typeof min === 'number' ? min : 0.55;
    redraw();
  }

  // ── zoom and layout ──────────────────────────────────────────────────────────────────
  function applyView() {
    stage.style.transform = 'translate(' + view.tx + 'px,' + view.ty + 'px) scale(' + view.fit * view.zoom + ')';
    drawTabs();
  }
  function zoomFit() { view.zoom = 1; view.tx = 20; view.ty = 20; applyView(); }
  function zoomTo(rect) {
    if (!rect) return;
    const area = wrap.getBoundingClientRect();
    const d = ps.active() || { width: DOC_W, height: DOC_H };
    const r = { left: Number(rect.left) || 0, top: Number(rect.top) || 0 };
    r.width = Number(rect.width) || (Number(rect.right) - r.left) || d.width;
    r.height = Number(rect.height) || (Number(rect.bottom) - r.top) || d.height;
    const base = view.fit / 2;
    const f = clamp(Math.min(0.8 * area.width / (r.width * base), 0.8 * area.height / (r.height * base)), 1, 4);
    view.zoom = f;
    const s = base * f;
    view.tx = area.width / 2 - (r.left + r.width / 2) * s;
    view.ty = area.height / 2 - (r.top + r.height / 2) * s;
    applyView();
    count('zoom');
  }
  ps.onChange((kind, data) => {
    count(kind);
    if (kind === 'view') zoomTo(data && data.rect);
    redraw();
  });

  let dragOffset = { x: 0, y: 0 };
  let freeMode = false;
  function iframeScale() {
    const W = root.innerWidth, H = root.innerHeight;
    return Math.max(0.45, Math.min(1, (H - 72) / 1100, (W - 590) / 1020));
  }
  function layout() {
    const s = freeMode ? 1 : iframeScale();
    frame.classList.toggle('free', freeMode);
    if (!freeMode) {
      frame.style.right = (290 - dragOffset.x) + 'px';
      frame.style.top = (64 + dragOffset.y) + 'px';
      frame.style.transform = 'scale(' + s + ')';
    }
    const area = wrap.getBoundingClientRect();
    const frameLeft = root.innerWidth - 290 + dragOffset.x - 1020 * s;
    const maxW = freeMode ? area.width * 0.45 : Math.max(240, frameLeft + 50 * s - area.left - 40);
    const maxH = Math.max(240, area.height - 40);
    view.fit = Math.min(maxW / 800, maxH / 1000);
    applyView();
  }
  root.addEventListener('resize', layout);
  setInterval(() => {
    const w = appWin();
    let on = false;
    try { on = !!(w && w.K4FreeMode && typeof w.K4FreeMode.isActive === 'function' && w.K4FreeMode.isActive()); } catch (_) { on = false; }
    if (on !== freeMode) { freeMode = on; layout(); }
  }, 300);
  const frameScale = () => (freeMode ? 1 : iframeScale());

  // ── tools and selecting ──────────────────────────────────────────────────────────────
  const TOOL_TEXT = { move: ['移动工具', '自动选择：图层'], marquee: ['矩形选框工具', '羽化：0 像素　样式：正常'] };
  let tool = 'move';
  function setTool(name) {
    tool = name;
    for (const b of doc.querySelectorAll('[data-ps-tool]')) b.classList.toggle('active', b.dataset.psTool === name);
    const btn = doc.querySelector('[data-ps-tool="' + name + '"]');
    const t = TOOL_TEXT[name] || [(btn ? btn.title : name).replace(/（.*?）/g, ''), ''];
    $('psToolName').textContent = t[0];
    $('psToolOpts').textContent = t[1];
    hint(name === 'marquee' ? '在画布上按住拖动，框出一块区域' : '');
    canvas.classList.toggle('marquee', name === 'marquee');
    if (name === 'marquee') count('toolMarquee');
  }
  function hint(text, warn) { const h = $('psHint'); h.textContent = text; h.classList.toggle('warn', !!warn); }
  for (const b of doc.querySelectorAll('[data-ps-tool]')) b.addEventListener('click', () => setTool(b.dataset.psTool));
  $('psFit').addEventListener('click', zoomFit);
  function canvasPoint(ev) {
    const r = canvas.getBoundingClientRect();
    const d = ps.active() || { width: DOC_W, height: DOC_H };
    return { x: clamp((ev.clientX - r.left) / r.width * d.width, 0, d.width), y: clamp((ev.clientY - r.top) / r.height * d.height, 0, d.height) };
  }
  let selecting = null;
  canvas.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0) return;
    if (tool !== 'marquee') {
      const name = $('psToolName').textContent;
      hint('现在是「' + name + '」—— 先点左边工具栏的「矩形选框工具」⬚', true);
      count('wrongTool');
      return;
    }
    selecting = canvasPoint(ev);
    ps.setSelection(null);
  });
  root.addEventListener('mousemove', (ev) => {
    if (!selecting) return;
    const p = canvasPoint(ev);
    ps.setSelection({ left: selecting.x, top: selecting.y, right: p.x, bottom: p.y });
  });
  root.addEventListener('mouseup', () => {
    if (!selecting) return;
    selecting = null;
    if (ps.selection) count('userSelect');
  });

  // ── the plug-in ──────────────────────────────────────────────────────────────────────
  const menu = $('psPluginsMenu');
  const panel = $('psPlugin');
  function drawMenu() {
    menu.textContent = '';
    if (plugin.installed) {
      const item = el('button', 'ps-dropdown-item', menu, '晴岚画匣 K4 连接 PS 插件工具');
      item.type = 'button';
      item.dataset.ps = 'open-plugin';
      item.addEventListener('click', (ev) => { ev.stopPropagation(); menu.hidden = true; openPlugin(); });
    } else {
      el('div', 'ps-dropdown-grey', menu, '（还没有晴岚画匣的插件 —— 先在晴岚画匣「设置 → Photoshop 联动」里安装）');
    }
    el('div', 'ps-dropdown-sep', menu);
    el('div', 'ps-dropdown-grey', menu, '浏览增效工具…');
    el('div', 'ps-dropdown-grey', menu, '管理增效工具…');
  }
  function openMenu() {
    drawMenu();
    const r = $('psPluginsMenuBtn').getBoundingClientRect();
    menu.style.left = r.left + 'px';
    menu.hidden = false;
    count('menuOpen');
  }
  $('psPluginsMenuBtn').addEventListener('click', (ev) => { ev.stopPropagation(); if (menu.hidden) openMenu(); else menu.hidden = true; });
  doc.addEventListener('click', (ev) => { if (!menu.hidden && !menu.contains(ev.target)) menu.hidden = true; });
  function drawPlugin() {
    $('psPluginDot').classList.toggle('on', connected());
    $('psPluginStatus').textContent = connected() ? '已连上晴岚画匣' : '正在连接晴岚画匣…';
    panel.hidden = !plugin.open;
    panel.classList.toggle('docked', plugin.docked);
  }
  function floatPanel() {
    const a = wrap.getBoundingClientRect();
    panel.style.left = Math.round(a.left + a.width * 0.35) + 'px';
    panel.style.top = Math.round(a.top + a.height * 0.3) + 'px';
  }
  function dockPanel() {
    const p = $('psPanels').getBoundingClientRect();
    panel.style.left = Math.round(p.left + 10) + 'px';
    panel.style.top = Math.round(p.top + p.height * 0.55) + 'px';
  }
  function openPlugin() {
    plugin.open = true; plugin.placed = false; plugin.docked = false;
    floatPanel();
    count('pluginOpen');
    drawPlugin();
    connect();
  }
  const overPanels = (x, y) => { const p = $('psPanels').getBoundingClientRect(); return x >= p.left && x <= p.right && y >= p.top && y <= p.bottom; };
  let panelDrag = null;
  $('psPluginTitle').addEventListener('mousedown', (ev) => {
    if (ev.button !== 0) return;
    if (plugin.docked) plugin.docked = false;
    const r = panel.getBoundingClientRect();
    panelDrag = { x: ev.clientX, y: ev.clientY, left: r.left, top: r.top, moved: 0, lx: ev.clientX, ly: ev.clientY };
    ev.preventDefault();
  });
  root.addEventListener('mousemove', (ev) => {
    if (!panelDrag) return;
    panelDrag.moved += Math.abs(ev.clientX - panelDrag.lx) + Math.abs(ev.clientY - panelDrag.ly);
    panelDrag.lx = ev.clientX; panelDrag.ly = ev.clientY;
    panel.style.left = (panelDrag.left + ev.clientX - panelDrag.x) + 'px';
    panel.style.top = (panelDrag.top + ev.clientY - panelDrag.y) + 'px';
    $('psDockHint').hidden = !overPanels(ev.clientX, ev.clientY);
  });
  root.addEventListener('mouseup', (ev) => {
    if (!panelDrag) return;
    const d = panelDrag;
    panelDrag = null;
    $('psDockHint').hidden = true;
    // A click on the title is not a placement: only a real move of 10 pixels or more counts.
    if (d.moved >= 10) {
      plugin.placed = true;
      count('pluginPlaced');
      if (overPanels(ev.clientX, ev.clientY)) { plugin.docked = true; dockPanel(); }
    }
    drawPlugin();
  });

  // ── the bridge relay ─────────────────────────────────────────────────────────────────
  let iframeReady = false;
  let readyAt = '';
  let linkCounter = 0;
  const queued = [];
  const pendingUac = [];
  function toApp(msg) { try { const w = appWin(); if (w) w.postMessage(msg, '*'); } catch (_) { /* the page is gone */ } }
  const answer = (id, payload) => toApp({ k4tutorialReply: 1, id, payload });
  const pushLink = (push, payload) => toApp({ k4tutorialReply: 1, push, payload });
  function connect() {
    if (!connected()) return;
    if (!readyAt) {
      readyAt = new Date().toISOString();
      pushLink('link:event', { type: 'ready', clientId: 'tutorial', bridgeVersion: '教程', actions: [] });
      count('bridgeReady');
    }
    while (queued.length) runCommand(queued.shift());
    drawPlugin();
  }
  function runOnModel(action, params) {
    try { return ps.run(action, params); } catch (e) { console.warn('[教程] ' + action + '：' + errText(e)); return null; }
  }
  function runCommand(cmd) {
    const startedAt = Date.now();
    setTimeout(() => {
      const base = { requestId: cmd.requestId, action: cmd.action, startedAt };
      try {
        const data = ps.run(cmd.action, cmd.params);
        pushLink('link:result', Object.assign(base, { success: true, data, finishedAt: Date.now() }));
      } catch (e) {
        pushLink('link:result', Object.assign(base, { success: false, error: { code: (e && e.code) || 'TUTORIAL_PS_ERROR', message: errText(e) }, finishedAt: Date.now() }));
      }
      redraw();
    }, 160);
  }
  function linkStatus() {
    const bridge = connected()
      ? { connected: true, clientId: 'tutorial', bridgeVersion: '教程', lastPollAt: new Date().toISOString(), lastReadyAt: readyAt, lastEventAt: readyAt }
      : { connected: false };
    return { ok: true, port: 0, queued: queued.length, sessionId: 'tutorial', bridge };
  }
  function enqueue(p) {
    const action = String((p && p.action) || '');
    const params = p && p.params && typeof p.params === 'object' ? p.params : {};
    const requestId = 'tut-link-' + Date.now() + '-' + ++linkCounter;
    const command = { requestId, action, params };
    actionLog.push(action);
    count('a:' + action);
    if (connected()) runCommand(command); else queued.push(command);
    return { ok: true, requestId, command };
  }

  // ── sample generation ────────────────────────────────────────────────────────────────
  const TINTS = ['rgba(255,170,60)', 'rgba(80,170,255)', 'rgba(160,90,255)', 'rgba(60,200,120)'];
  const loadImg = (src) => new Promise((resolve, reject) => { const i = new Image(); i.onload = () => resolve(i); i.onerror = reject; i.src = src; });
  async function tinted(src, i) {
    const img = await loadImg(src);
    const c = doc.createElement('canvas');
    c.width = img.width; c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const tint = TINTS[i % TINTS.length];
    g.globalCompositeOperation = 'color';
    g.fillStyle = tint; g.fillRect(0, 0, c.width, c.height);
    g.globalCompositeOperation = 'source-over';
    g.globalAlpha = 0.35; g.fillRect(0, 0, c.width, c.height);
    g.globalAlpha = 1;
    g.fillStyle = '#fff';
    g.font = 'bold ' + Math.max(14, c.width / 14) + 'px "Microsoft YaHei UI", sans-serif';
    g.textAlign = 'center';
    g.fillText('示例结果 ' + (i + 1), c.width / 2, c.height - Math.max(10, c.height / 14));
    return c.toDataURL('image/png').replace(/^data:[^,]*,/, '');
  }
  async function prepared(list, i) {
    const res = await fetch(list[i % list.length]);
    const bytes = new Uint8Array(await res.arrayBuffer());
    let s = '';
    for (let k = 0; k < bytes.length; k += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(k, k + 0x8000));
    return btoa(s);
  }
  async function generate(p) {
    count('generate');
    await sleep(1600);
    const req = p && typeof p === 'object' ? p : {};
    const n = clamp(Math.round(Number(req.batch)) || 1, 1, 8);
    let source = req.inputImageBase64 || req.sourceImageBase64 || '';
    if (!source) source = snapshot(ps.active(), ps.selection, 1024, 'image/png');
    const src = /^data:/.test(source) ? source : 'data:image/png;base64,' + source;
    const A = root.K4TutorialAssets;
    const lists = A && A.results ? A.results : null;
    const list = lists ? (Array.isArray(lists[req.presetId]) ? lists[req.presetId] : Array.isArray(lists.default) ? lists.default : null) : null;
    const results = [];
    for (let i = 0; i < n; i++) {
      let b64 = '';
      if (list && list.length) { try { b64 = await prepared(list, i); } catch (_) { b64 = ''; } }
      if (!b64) { try { b64 = await tinted(src, i); } catch (_) { b64 = source.replace(/^data:[^,]*,/, ''); } }
      results.push({ index: i, imageBase64: b64, mime: 'image/png' });
    }
    return { results };
  }

  // ── the elevation prompt and the viewer ──────────────────────────────────────────────
  function install(id) {
    count('installClick');
    $('tutUac').hidden = false;
    pendingUac.push(id);
  }
  function uacAnswer(yes) {
    $('tutUac').hidden = true;
    if (yes) {
      plugin.installed = true;
      count('uacYes');
      drawMenu(); drawPlugin(); connect();
    }
    while (pendingUac.length) answer(pendingUac.shift(), { ok: yes });
  }
  $('tutUacYes').addEventListener('click', () => uacAnswer(true));
  $('tutUacNo').addEventListener('click', () => uacAnswer(false));
  const viewer = $('tutViewer');
  function viewerOpen(p) {
    $('tutViewerImg').src = p.url || '';
    $('tutViewerNum').textContent = p.total ? p.num + ' / ' + p.total : '';
    viewer.hidden = false;
    count('viewer');
  }
  function closeViewer() {
    if (viewer.hidden) return;
    viewer.hidden = true;
    count('viewerClosed');
    try { const w = appWin(); if (w && typeof w.__K4_TUTORIAL_VIEWER_CLOSED__ === 'function') w.__K4_TUTORIAL_VIEWER_CLOSED__(); } catch (_) {}
  }
  function viewerNav(dir) { try { const w = appWin(); if (w && typeof w.__K4_TUTORIAL_VIEWER_NAV__ === 'function') w.__K4_TUTORIAL_VIEWER_NAV__(dir); } catch (_) {} }
  viewer.addEventListener('click', (ev) => { if (ev.target !== $('tutViewerImg')) closeViewer(); });

  // ── messages from the iframe ─────────────────────────────────────────────────────────
  let hello = null;
  const helloSeen = new Promise((r) => { hello = r; });
  root.addEventListener('message', (ev) => {
    // Only the real page in our iframe may drive the simulated Photoshop.
    if (!ev.source || ev.source !== appWin()) return;
    const m = ev.data;
    if (!m || typeof m !== 'object' || m.k4tutorial !== 1) return;
    const p = m.payload && typeof m.payload === 'object' ? m.payload : {};
    switch (m.kind) {
      case 'hello':
        iframeReady = true;
        if (connected()) { readyAt = ''; connect(); }
        hello();
        break;
      case 'link:status': answer(m.id, linkStatus()); break;
      case 'link:enqueue': answer(m.id, enqueue(p)); break;
      case 'ai:generate': generate(p).then((r) => answer(m.id, r), (e) => answer(m.id, { results: [], error: errText(e) })); break;
      case 'ps-inspect': answer(m.id, { installed: plugin.installed }); break;
      case 'ps-install': install(m.id); break;
      case 'viewer': viewerOpen(p); break;
      case 'viewer-close': viewer.hidden = true; break;
      case 'blocked': blocked.push(String(p.url || '')); console.info('[教程] 拦下一个对外请求：' + p.url); break;
      case 'shortcut': count('key:' + p.which); break;
      case 'drag': {
        const dx = Number(p.dx) || 0, dy = Number(p.dy) || 0;
        dragOffset = { x: dragOffset.x + dx, y: dragOffset.y + dy };
        count('dragMoved', Math.abs(dx) + Math.abs(dy));
        layout();
        break;
      }
      case 'drag-end': count('drag'); break;
      case 'backend-miss': backendMiss.push({ method: String(p.method || 'GET'), path: String(p.path || '') }); break;
      case 'engine': count('engine:' + p.path); break;
      case 'quit': askSkip(); break;
      default: break;
    }
  });

  // ── exits ────────────────────────────────────────────────────────────────────────────
  const shell = () => (root.__K4__ && typeof root.__K4__.invoke === 'function' ? root.__K4__ : null);
  async function exitTutorial(reason) {
    root.__K4_TUTORIAL_EXIT__ = reason;
    const api = shell();
    if (!api) {
      const box = el('div', 'tut-closed', doc.body);
      el('div', '', box, '教程已关闭');
      el('div', '', box, '可以关掉这个窗口了。');
      return;
    }
    try { await api.invoke('tutorial_close', { reason }); } catch (_) {
      try { if (api.window && typeof api.window.close === 'function') api.window.close(); else root.close(); } catch (_) { root.close(); }
    }
  }

  // ── progress record ──────────────────────────────────────────────────────────────────
  function readProgress() {
    try { const v = JSON.parse(root.localStorage.getItem(PROGRESS_KEY) || '{}'); return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; } catch (_) { return {}; }
  }
  function writeProgress(rec) { try { root.localStorage.setItem(PROGRESS_KEY, JSON.stringify(rec)); } catch (_) { /* ignored */ } }
  function updateProgress(fn) { const rec = readProgress(); fn(rec); writeProgress(rec); return rec; }
  const chapters = () => (root.K4Tutorial && Array.isArray(root.K4Tutorial.chapters) ? root.K4Tutorial.chapters : []);
  const isDone = (rec, ch) => Number((rec.done || {})[ch.id]) >= (Number(ch.version) || 1);

  // ── the player ───────────────────────────────────────────────────────────────────────
  const play = { ch: null, index: -1, step: -1, cur: null, chMark: null, stepMark: null, helping: false, noted: false, token: 0, mode: 'all', check: null, help: null, lastFix: 0, placing: null, preparing: null };
  const bubble = $('tutBubble');
  const hand = $('tutHand');
  const mark = () => Object.assign({}, stats);
  const since = (m, k) => (stats[k] || 0) - ((m && m[k]) || 0);

  function setLocked(on) {
    $('tutLock').hidden = !on;
    try { const w = appWin(); if (w) w.__K4_TUTORIAL_LOCKED__ = !!on; } catch (_) {}
  }
  const locked = () => !$('tutLock').hidden;

  // Elements of the real page count only while they and their ancestors really show.
  function deepVisible(node) {
    const w = appWin();
    if (!node || !w) return false;
    for (let n = node; n && n.nodeType === 1; n = n.parentElement) {
      if (n.hidden) return false;
      const cs = w.getComputedStyle(n);
      if (cs.display === 'none' || cs.visibility === 'hidden' || Number(cs.opacity) < 0.05) return false;
    }
    const r = node.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }
  const q = (sel) => { const d = appDoc(); try { return d ? d.querySelector(sel) : null; } catch (_) { return null; } };
  const qa = (sel) => { const d = appDoc(); try { return d ? Array.from(d.querySelectorAll(sel)) : []; } catch (_) { return []; } };
  function appToScreen(r) {
    const f = frame.getBoundingClientRect();
    const s = frameScale();
    return { left: f.left + r.left * s, top: f.top + r.top * s, width: r.width * s, height: r.height * s };
  }
  function docToScreen(r) {
    const c = canvas.getBoundingClientRect();
    const d = ps.active() || { width: DOC_W, height: DOC_H };
    return { left: c.left + r.left / d.width * c.width, top: c.top + r.top / d.height * c.height, width: r.width / d.width * c.width, height: r.height / d.height * c.height };
  }
  // A target to {rect, element, inApp}; none when it does not show.
  function resolve(target) {
    if (!target) return null;
    let t = target;
    if (typeof t === 'function') { try { t = t(api); } catch (_) { return null; } }
    if (!t) return null;
    if (t.nodeType === 1) {
      const inApp = t.ownerDocument === appDoc();
      if (inApp && !deepVisible(t)) return null;
      const r = t.getBoundingClientRect();
      return { rect: inApp ? appToScreen(r) : r, element: t, inApp, label: target.label };
    }
    if (t.app) { const n = q(t.app); if (!n || !deepVisible(n)) return null; return { rect: appToScreen(n.getBoundingClientRect()), element: n, inApp: true, label: t.label }; }
    if (t.ps) { const n = doc.querySelector(t.ps); if (!n || n.hidden) return null; const r = n.getBoundingClientRect(); if (!r.width && !r.height) return null; return { rect: r, element: n, inApp: false, label: t.label }; }
    if (t.appRect) return { rect: appToScreen(t.appRect), label: t.label, inApp: true };
    if (t.canvasBox) { const d = ps.active() || { width: DOC_W, height: DOC_H }; const [x, y, w, h] = t.canvasBox; return { rect: docToScreen({ left: x * d.width, top: y * d.height, width: w * d.width, height: h * d.height }), label: t.label }; }
    if (typeof t.left === 'number' && typeof t.width === 'number') return { rect: t, label: t.label || (target && target.label) };
    return null;
  }
  const rectOf = (target) => { const r = resolve(target); return r ? r.rect : null; };

  // ── synthetic input ──────────────────────────────────────────────────────────────────
  function moveHand(x, y, ms) {
    hand.hidden = false;
    hand.style.left = x + 'px'; hand.style.top = y + 'px';
    return sleep(ms === undefined ? 650 : ms);
  }
  async function tap() { hand.classList.add('tap'); await sleep(120); hand.classList.remove('tap'); }
  function toAppPoint(x, y) {
    const f = frame.getBoundingClientRect();
    const s = frameScale();
    return { x: (x - f.left) / s, y: (y - f.top) / s };
  }
  function fire(target, type, x, y, extra) {
    const inApp = target.ownerDocument === appDoc();
    const w = inApp ? appWin() : root;
    const p = inApp ? toAppPoint(x, y) : { x, y };
    const init = Object.assign({ bubbles: true, cancelable: true, composed: true, view: w, clientX: p.x, clientY: p.y, screenX: x, screenY: y, button: 0, buttons: /down|move/.test(type) ? 1 : 0 }, extra || {});
    let ev;
    if (type.startsWith('pointer')) ev = new w.PointerEvent(type, Object.assign({ pointerId: 1, pointerType: 'mouse', isPrimary: true }, init));
    else if (type === 'wheel') ev = new w.WheelEvent(type, init);
    else ev = new w.MouseEvent(type, init);
    target.dispatchEvent(ev);
    return ev;
  }
  function elementAt(x, y) {
    const f = frame.getBoundingClientRect();
    if (x >= f.left && x <= f.right && y >= f.top && y <= f.bottom && !frame.classList.contains('hidden')) {
      const p = toAppPoint(x, y);
      const d = appDoc();
      const n = d ? d.elementFromPoint(p.x, p.y) : null;
      if (n) return n;
    }
    const prev = [];
    for (const id of ['tutLock', 'tutDim', 'tutHand']) { const n = $(id); prev.push([n, n.style.pointerEvents]); n.style.pointerEvents = 'none'; }
    const n = doc.elementFromPoint(x, y);
    for (const [node, v] of prev) node.style.pointerEvents = v;
    return n;
  }
  const mid = (r) => ({ x: r.left + r.width / 2, y: r.top + r.height / 2 });
  // Clicks send no synthetic pointerdown: handlers that capture the pointer fail on one.
  async function click(target, opts) {
    const r = resolve(target);
    let node = r && r.element;
    if (!r && target && target.app) node = q(target.app);
    if (!node && !r) return false;
    const rect = r ? r.rect : { left: 0, top: 0, width: 0, height: 0 };
    const p = mid(rect);
    if (rect.width || rect.height) { await moveHand(p.x, p.y); await tap(); }
    const on = node || elementAt(p.x, p.y);
    if (!on) return false;
    // Click counts as a browser gives them, so a page telling single from double clicks can.
    for (const type of ['mousedown', 'mouseup', 'click']) fire(on, type, p.x, p.y, { detail: 1 });
    if (opts && opts.double) { for (const type of ['mousedown', 'mouseup', 'click']) fire(on, type, p.x, p.y, { detail: 2 }); fire(on, 'dblclick', p.x, p.y, { detail: 2 }); }
    return true;
  }
  const dblclick = (target) => click(target, { double: true });
  // The hand moves to the middle of a target; the element found there, or null.
  async function reach(target) {
    const r = resolve(target);
    if (!r) return null;
    const p = mid(r.rect);
    await moveHand(p.x, p.y);
    const on = r.element || elementAt(p.x, p.y);
    return on ? { on, p } : null;
  }
  async function hover(target) {
    const hit = await reach(target);
    if (!hit) return false;
    const { on, p } = hit;
    for (const type of ['pointerover', 'pointerenter', 'mouseover', 'mouseenter', 'mousemove']) fire(on, type, p.x, p.y, { bubbles: !/enter/.test(type) });
    return true;
  }
  async function clickAt(x, y) {
    await moveHand(x, y, 600);
    await tap();
    const on = elementAt(x, y);
    if (!on) return false;
    for (const type of ['mousemove', 'mousedown', 'mouseup', 'click']) fire(on, type, x, y);
    return true;
  }
  async function swipe(target, opts) {
    const r = resolve(target);
    if (!r) return false;
    const beyond = (opts && opts.beyond) || 60;
    const y = r.rect.top + Math.min(r.rect.height * 0.45, 140);
    let x = r.rect.left + r.rect.width / 2;
    await moveHand(x, y);
    hand.classList.add('dragging');
    const on = r.element || elementAt(x, y);
    const end = r.rect.left + r.rect.width + beyond;
    while (x < end) {
      x += 6;
      hand.style.left = x + 'px';
      const under = on || elementAt(x, y);
      if (under) { fire(under, 'pointermove', x, y, { buttons: 0 }); fire(under, 'mousemove', x, y, { buttons: 0 }); }
      await sleep(16);
    }
    hand.classList.remove('dragging');
    return true;
  }
  async function wheel(target, opts) {
    const o = opts || {};
    const hit = await reach(target);
    if (!hit) return false;
    const { on, p } = hit;
    const gap = o.gap === undefined ? 140 : o.gap;
    for (let i = 0; i < (o.times || 1); i++) {
      fire(on, 'wheel', p.x, p.y, { deltaY: o.deltaY === undefined ? 100 : o.deltaY, deltaMode: 0 });
      // A gap of 0 is one burst: a loaded machine stretches every timer, and a burst that
      // must land inside the page's time window would fall apart.
      if (gap > 0) await sleep(gap);
    }
    return true;
  }
  async function dragApp(from, to) {
    const a = appToScreen({ left: from.x, top: from.y, width: 0, height: 0 });
    const b = appToScreen({ left: to.x, top: to.y, width: 0, height: 0 });
    await moveHand(a.left, a.top);
    hand.classList.add('dragging');
    const start = elementAt(a.left, a.top);
    if (!start) return false;
    fire(start, 'mousedown', a.left, a.top);
    for (let i = 1; i <= 20; i++) {
      const x = a.left + (b.left - a.left) * i / 20, y = a.top + (b.top - a.top) * i / 20;
      hand.style.left = x + 'px'; hand.style.top = y + 'px';
      fire(appDoc() || start, 'mousemove', x, y);
      await sleep(30);
    }
    fire(appDoc() || start, 'mouseup', b.left, b.top);
    hand.classList.remove('dragging');
    return true;
  }
  async function dragScreen(node, dx, dy) {
    const n = typeof node === 'string' ? doc.querySelector(node) : node;
    if (!n) return false;
    const r = n.getBoundingClientRect();
    const x0 = r.left + r.width / 2, y0 = r.top + r.height / 2;
    await moveHand(x0, y0);
    hand.classList.add('dragging');
    fire(n, 'mousedown', x0, y0);
    for (let i = 1; i <= 18; i++) {
      const x = x0 + dx * i / 18, y = y0 + dy * i / 18;
      hand.style.left = x + 'px'; hand.style.top = y + 'px';
      fire(root.document, 'mousemove', x, y);
      await sleep(30);
    }
    fire(root.document, 'mouseup', x0 + dx, y0 + dy);
    hand.classList.remove('dragging');
    return true;
  }
  async function leave() {
    const f = frame.getBoundingClientRect();
    const d = appDoc();
    if (!d) return;
    for (let i = 0; i < 2; i++) { fire(d.documentElement, 'mousemove', f.left + 2, f.bottom - 2); await sleep(40); }
  }
  async function marquee(x, y, w, h) {
    setTool('marquee');
    const d = ps.active() || { width: DOC_W, height: DOC_H };
    const a = docToScreen({ left: x * d.width, top: y * d.height, width: 0, height: 0 });
    const b = docToScreen({ left: (x + w) * d.width, top: (y + h) * d.height, width: 0, height: 0 });
    await moveHand(a.left, a.top);
    hand.classList.add('dragging');
    fire(canvas, 'mousedown', a.left, a.top);
    for (let i = 1; i <= 14; i++) {
      const px = a.left + (b.left - a.left) * i / 14, py = a.top + (b.top - a.top) * i / 14;
      hand.style.left = px + 'px'; hand.style.top = py + 'px';
      fire(root.document, 'mousemove', px, py);
      await sleep(45);
    }
    fire(root.document, 'mouseup', b.left, b.top);
    hand.classList.remove('dragging');
  }
  function keyText(text) {
    const t = String(text || '').trim();
    if (!t) return '（快捷键）';
    const map = { mod: 'Ctrl', ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', enter: 'Enter', space: 'Space' };
    return t.toLowerCase().split('+').map((p) => p.trim()).filter(Boolean).map((p) => map[p] || p.toUpperCase()).join(' + ');
  }
  const SHORTCUT_SETTING = { generation: 'generationShortcut', reference: 'referenceShortcut', collapse: 'collapseShortcut' };
  function settings() { try { const w = appWin(); return w && typeof w.__K4_QWEN_SETTINGS__ === 'function' ? w.__K4_QWEN_SETTINGS__() || {} : {}; } catch (_) { return {}; } }
  async function shortcut(which) {
    const cap = $('tutKeycap');
    cap.textContent = keyText(settings()[SHORTCUT_SETTING[which]]);
    cap.hidden = false;
    setTimeout(() => { cap.hidden = true; }, 1400);
    await sleep(500);
    count('key:' + which);
    try { const w = appWin(); if (w && typeof w.__K4_TUTORIAL_SHORTCUT__ === 'function') w.__K4_TUTORIAL_SHORTCUT__(which); } catch (_) {}
  }
  function ensureConnected() {
    plugin.installed = true; plugin.open = true; plugin.placed = true; plugin.docked = true;
    dockPanel();
    drawMenu(); drawPlugin(); connect();
  }
  function peek() { try { const w = appWin(); return w && typeof w.__K4_TUTORIAL_PEEK__ === 'function' ? w.__K4_TUTORIAL_PEEK__() || {} : {}; } catch (_) { return {}; } }
  async function until(fn, ms) {
    const end = Date.now() + (ms === undefined ? 15000 : ms);
    for (;;) {
      let v = false;
      try { v = await fn(); } catch (_) { v = false; }
      if (v) return true;
      if (Date.now() >= end) return false;
      await sleep(200);
    }
  }
  // A task line may name the user's own shortcut, so it is worked out when shown.
  function taskText(step) {
    if (typeof step.task !== 'function') return step.task || '';
    try { return String(step.task(api) || ''); } catch (_) { return ''; }
  }
  function note(text) {
    const t = $('tutTask');
    const step = play.cur;
    if (!step) return;
    if (text) { t.hidden = false; t.textContent = '注意：' + text; t.classList.add('note'); }
    else { const text = taskText(step); t.classList.remove('note'); t.textContent = text; t.hidden = !text; }
  }
  function saveSettings(patch) {
    const w = appWin();
    const s = settings();
    Object.assign(s, patch || {});
    try { if (w && typeof w.__K4_QWEN_SAVE__ === 'function') w.__K4_QWEN_SAVE__(); } catch (e) { console.warn('[教程] 设置没存进去：' + errText(e)); }
    return s;
  }
  async function navigate(card, zone, opts) {
    const w = appWin();
    try { if (w && typeof w.navigateCard === 'function') return await w.navigateCard(card, zone, opts); } catch (e) { console.warn('[教程] 换卡出错：' + errText(e)); }
    return null;
  }
  function flashMenu() { const b = $('psPluginsMenuBtn'); b.classList.add('flash'); setTimeout(() => b.classList.remove('flash'), 900); }

  const api = {
    get app() { return appWin(); },
    get doc() { return appDoc(); },
    ps, stats, plugin, actionLog,
    peek,
    // The page's own list is newest first already.
    tasks: () => { const t = peek().tasks; return Array.isArray(t) ? t.slice() : []; },
    get settings() { return settings(); },
    saveSettings, navigate, q, qa, visible: deepVisible, rect: rectOf, docToScreen, appToScreen,
    sleep, until, click, dblclick, hover, clickAt, swipe, wheel, dragApp, dragScreen, leave,
    hide: () => { hand.hidden = true; },
    setTool, get tool() { return tool; }, guide: setGuide, selectionScore, zoom: zoomTo, zoomFit,
    marquee, shortcut, keyText, ensureConnected, pluginConnected: connected, openMenu, placePlugin: () => dragScreen($('psPluginTitle'), 0, 0),
    uacOpen: () => !$('tutUac').hidden, viewerOpen: () => !viewer.hidden, closeViewer, flashMenu,
    note, newDoc: (name) => newDoc(name), mark, since, count,
  };

  // ── steps ────────────────────────────────────────────────────────────────────────────
  function stopTimers() {
    if (play.check) { clearInterval(play.check); play.check = null; }
    if (play.help) { clearTimeout(play.help); play.help = null; }
  }
  function startChapter(index, stepIndex) {
    const list = chapters();
    const ch = list[index];
    if (!ch) return finishRun();
    // Asked again for the chapter still being prepared: the same preparation, not a second one
    // (each would generate and send its own tasks).
    if (play.preparing && play.preparing.index === index && play.preparing.token === play.token && !stepIndex) return play.preparing.done;
    stopTimers();
    const token = ++play.token;
    // Until its first step shows, nothing of the previous step may act: "下一步" pressed
    // meanwhile would count from the old step's number, skip into this chapter or mark it seen.
    play.ch = ch; play.index = index; play.step = stepIndex || 0; play.cur = null; play.chMark = mark();
    $('tutNext').disabled = true;
    $('tutBack').disabled = true;
    $('tutHelp').hidden = true;
    $('tutReplay').hidden = true;
    updateProgress((rec) => { rec.current = { ch: ch.id, step: stepIndex || 0 }; });
    $('tutCover').hidden = true;
    setLocked(true);
    setGuide(null);
    if (ch.needsPlugin !== false) ensureConnected();
    if (stepIndex || typeof ch.setup !== 'function') return showStep(stepIndex || 0);
    const prep = { index, token, done: null };
    play.preparing = prep;
    prep.done = (async () => {
      try { await ch.setup(api); } catch (e) { console.warn('[教程] 章节准备出错', e); }
      if (play.preparing === prep) play.preparing = null;
      if (token === play.token) showStep(0);
    })();
    return prep.done;
  }
  function nextChapter() {
    const list = chapters();
    let i = play.index + 1;
    if (play.mode === 'new') { const rec = readProgress(); while (i < list.length && isDone(rec, list[i])) i++; }
    if (i >= list.length) return finishRun();
    startChapter(i, 0);
  }
  function finishRun() {
    updateProgress((rec) => { rec.finishedAt = Date.now(); delete rec.current; });
    showCover('end');
  }
  async function showStep(i) {
    stopTimers();
    hand.hidden = true;
    const ch = play.ch;
    if (!ch) return;
    if (i >= ch.steps.length) {
      updateProgress((rec) => { rec.done = rec.done || {}; rec.done[ch.id] = Number(ch.version) || 1; rec.at = Date.now(); });
      return nextChapter();
    }
    const token = ++play.token;
    // Until the step's own preparation (opening a card, scrolling to a section) has ended, its
    // rings may not point at anything yet.
    play.ready = false;
    play.step = i;
    const step = ch.steps[i];
    play.cur = step;
    play.stepMark = mark();
    play.helping = false;
    play.noted = false;
    updateProgress((rec) => { rec.current = { ch: ch.id, step: i }; });
    const kind = step.kind || 'tell';
    bubble.className = 'tut-bubble ' + kind;
    bubble.hidden = false;
    $('tutMode').textContent = kind === 'demo' ? '看我做 · 先别动' : kind === 'try' ? '轮到你了' : '说明';
    $('tutChapter').textContent = '第 ' + (ch.no !== undefined ? ch.no : play.index) + ' 章 · ' + ch.title;
    // Lesson texts are our own fixed content, written with a little markup.
    $('tutText').innerHTML = step.text || '';
    const task = $('tutTask');
    task.className = 'tut-task';
    task.textContent = taskText(step);
    task.hidden = !task.textContent;
    $('tutProgress').textContent = (i + 1) + ' / ' + ch.steps.length;
    $('tutBack').disabled = i === 0;
    const lastChapter = play.index >= chapters().length - 1;
    const last = i === ch.steps.length - 1;
    $('tutNext').textContent = last ? (lastChapter ? '完成' : '下一章') : '下一步';
    $('tutHelp').hidden = true;
    $('tutReplay').hidden = true;
    setLocked(kind !== 'try');
    setGuide(step.guide || null, step.guideLabel, step.guideMin);
    $('tutNext').disabled = !!(step.check || step.demo);
    place();
    if (typeof step.enter === 'function') { try { await step.enter(api); } catch (e) { console.warn('[教程] 步骤准备出错', e); } }
    if (token !== play.token) return;
    place();
    play.ready = true;
    if (typeof step.demo === 'function') {
      try { await step.demo(api); } catch (e) { console.warn('[教程] 演示出错', e); }
      if (token !== play.token) return;
      hand.hidden = true;
      if (!step.check) { $('tutNext').disabled = false; $('tutReplay').hidden = false; if (kind !== 'try') setLocked(false); }
    }
    if (typeof step.check === 'function') {
      const stepMark = play.stepMark;
      let running = false;
      play.check = setInterval(async () => {
        if (running || token !== play.token) return;
        running = true;
        let held = false;
        try { held = !!(await step.check(api, stepMark, play.chMark)); } catch (_) { held = false; }
        running = false;
        if (!held || token !== play.token) return;
        stopTimers();
        task.hidden = false;
        task.className = 'tut-task done';
        task.textContent = '✓ ' + (step.doneText || '做对了！');
        $('tutNext').disabled = false;
        $('tutHelp').hidden = true;
        $('psGuide').classList.add('good');
        if (step.autoNext !== false) setTimeout(() => { if (token === play.token) showStep(i + 1); }, 1000);
      }, 300);
      if (typeof step.help === 'function') {
        play.help = setTimeout(() => { if (token === play.token) $('tutHelp').hidden = false; }, step.helpAfter === undefined ? 20000 : step.helpAfter);
      }
    }
  }
  async function helpNow() {
    const step = play.cur;
    if (!step || typeof step.help !== 'function') return false;
    const token = play.token;
    $('tutHelp').hidden = true;
    setLocked(true);
    play.helping = true;
    try { await step.help(api); } catch (e) { console.warn('[教程] 帮做出错', e); }
    hand.hidden = true;
    if (token === play.token) { play.helping = false; setLocked(false); }
    return true;
  }
  $('tutHelp').addEventListener('click', helpNow);
  $('tutReplay').addEventListener('click', () => showStep(play.step));
  $('tutBack').addEventListener('click', () => { if (play.step > 0) showStep(play.step - 1); });
  $('tutNext').addEventListener('click', () => { if (!$('tutNext').disabled) showStep(play.step + 1); });

  // ── placing the bubble and the rings ─────────────────────────────────────────────────
  const grow = (r, n) => ({ left: r.left - n, top: r.top - n, width: r.width + 2 * n, height: r.height + 2 * n });
  const overlap = (a, b) => Math.max(0, Math.min(a.left + a.width, b.left + b.width) - Math.max(a.left, b.left)) * Math.max(0, Math.min(a.top + a.height, b.top + b.height) - Math.max(a.top, b.top));
  function place() {
    const step = play.cur;
    if (!step || bubble.hidden) return;
    let targets = [].concat(step.target || []);
    if (step.needs && typeof step.needs.test === 'function') {
      let holds = true;
      try { holds = !!step.needs.test(api); } catch (_) { holds = true; }
      if (!holds) {
        const kind = step.kind || 'tell';
        if ((kind !== 'try' || play.helping) && typeof step.needs.fix === 'function' && Date.now() - play.lastFix > 1500) {
          play.lastFix = Date.now();
          Promise.resolve().then(() => step.needs.fix(api)).catch(() => {});
        }
        if (kind === 'try') {
          if (step.needs.target) targets = [step.needs.target];
          if (!play.noted && step.needs.how) { play.noted = true; note(step.needs.how); }
        }
      } else if (play.noted) { play.noted = false; note(''); }
    }
    const found = targets.map((t) => { const r = resolve(t); return r ? Object.assign(r, { label: t.label || r.label }) : null; }).filter(Boolean);
    const ring = $('tutRing');
    const rings = $('tutRings');
    rings.textContent = '';
    const shown = [];
    if (found.length) {
      const main = grow(found[0].rect, 6);
      ring.hidden = false;
      Object.assign(ring.style, { left: main.left + 'px', top: main.top + 'px', width: main.width + 'px', height: main.height + 'px' });
      ring.querySelector('.tut-ring-label').textContent = found[0].label || '';
      shown.push(main);
      for (const f of found.slice(1)) {
        const r = grow(f.rect, 6);
        const n = el('div', 'tut-ring-extra', rings);
        Object.assign(n.style, { left: r.left + 'px', top: r.top + 'px', width: r.width + 'px', height: r.height + 'px' });
        if (f.label) el('span', 'tut-ring-label', n, f.label);
        shown.push(r);
      }
      $('tutDim').hidden = true;
    } else {
      ring.hidden = true;
      $('tutDim').hidden = step.dim === false;
    }
    const keep = shown.slice();
    if (step.swipe && shown[0]) keep.push({ left: shown[0].left, top: shown[0].top - 30, width: shown[0].width + 520, height: shown[0].height + 60 });
    if (typeof step.avoid === 'function') { try { for (const t of [].concat(step.avoid(api) || [])) { const r = rectOf(t); if (r) keep.push(r); } } catch (_) {} }
    const b = bubble.getBoundingClientRect();
    const bw = b.width || 360, bh = b.height || 170;
    const W = root.innerWidth, H = root.innerHeight, gap = 18;
    const cands = [];
    if (shown.length) {
      const u = shown.reduce((a, r) => ({ left: Math.min(a.left, r.left), top: Math.min(a.top, r.top), right: Math.max(a.right, r.left + r.width), bottom: Math.max(a.bottom, r.top + r.height) }), { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity });
      const cx = (u.left + u.right) / 2 - bw / 2, cy = (u.top + u.bottom) / 2 - bh / 2;
      cands.push([u.left - gap - bw, cy], [u.right + gap, cy], [cx, u.bottom + gap], [cx, u.top - gap - bh],
        [u.left - gap - bw, u.top], [u.left - gap - bw, u.bottom - bh], [u.right + gap, u.top], [u.right + gap, u.bottom - bh]);
    }
    cands.push([W * 0.04, H * 0.12], [W * 0.04, H - bh - 30], [W - bw - 300, H - bh - 30], [(W - bw) / 2, H * 0.3]);
    let best = null;
    for (const [x0, y0] of cands) {
      const x = clamp(x0, 8, W - bw - 8), y = clamp(y0, 36, H - bh - 8);
      const box = { left: x, top: y, width: bw, height: bh };
      const area = keep.reduce((s, r) => s + overlap(box, grow(r, 8)), 0);
      if (area === 0) { best = box; break; }
      if (!best || area < best.area) best = Object.assign(box, { area });
    }
    bubble.style.left = best.left + 'px';
    bubble.style.top = best.top + 'px';
  }
  setInterval(place, 250);
  const bubbleRect = () => bubble.getBoundingClientRect();
  const ringRects = () => [$('tutRing')].concat(Array.from($('tutRings').children)).filter((n) => !n.hidden).map((n) => n.getBoundingClientRect());

  // ── covers and skipping ──────────────────────────────────────────────────────────────
  function clearStage() {
    stopTimers();
    play.cur = null; play.ch = null;
    play.token++;
    setLocked(false);
    bubble.hidden = true; $('tutRing').hidden = true; $('tutRings').textContent = ''; $('tutDim').hidden = true; hand.hidden = true;
    setGuide(null);
  }
  function showCover(which) {
    clearStage();
    const rec = readProgress();
    const list = chapters();
    const returning = !!(rec.skippedAt || rec.finishedAt || list.some((c) => isDone(rec, c)));
    const fresh = list.filter((c) => !isDone(rec, c));
    const fresh_ = returning ? fresh : [];
    const cover = $('tutCover');
    cover.textContent = '';
    const box = el('div', 'tut-cover-box', cover);
    if (which === 'end') {
      el('div', 'tut-cover-title', box, '教程做完了');
      el('div', 'tut-cover-text', box, '以后想再看哪一章，在「设置 → 关于软件 → 重新看教程」里打开就行。下面也能直接再点一章。');
    } else if (fresh_.length) {
      el('div', 'tut-cover-title', box, '还有 ' + fresh_.length + ' 章没看完');
      el('div', 'tut-cover-text', box, '下面标黄的是还没看完的（有的是新加的功能）。点「开始」只看这几章；全部看完以后，打开软件就不会再弹了。');
    } else {
      el('div', 'tut-cover-title', box, '晴岚画匣 · 新手教程');
      // Fixed lesson text with a little emphasis markup.
      el('div', 'tut-cover-text', box).innerHTML = '左边是一个<b>假的 Photoshop</b>，右边是<b>真的晴岚画匣</b>。每一章我先做一遍给你看（这时你动不了，看就行），然后轮到你自己动手。<br>出图都是示例结果：<b>不联网、不扣积分</b>。随时可以点右上角「跳过教程」。';
    }
    const grid = el('div', 'tut-cover-list', box);
    list.forEach((c, i) => {
      const done = isDone(rec, c);
      const isNew = fresh_.includes(c);
      const b = el('button', 'tut-cover-chapter' + (done ? ' done' : '') + (isNew ? ' new' : ''), grid, (c.no !== undefined ? c.no : i) + '. ' + c.title + (done ? ' ✓' : ''));
      b.type = 'button';
      b.dataset.chapter = c.id;
      el('span', 'tut-cover-summary', b, c.summary || '');
      b.addEventListener('click', () => { play.mode = 'all'; startChapter(i, 0); });
    });
    const buttons = el('div', 'tut-cover-buttons', box);
    const skip = el('button', 'tut-btn', buttons, '跳过教程');
    skip.type = 'button';
    skip.addEventListener('click', askSkip);
    if (which === 'end') {
      const close = el('button', 'tut-btn tut-btn-main', buttons, '关闭教程');
      close.type = 'button';
      close.addEventListener('click', () => exitTutorial('done'));
    } else {
      const someDone = list.some((c) => isDone(rec, c));
      const label = fresh_.length ? '开始（只看没看完的）' : someDone && fresh.length ? '接着学' : '从头开始';
      const start = el('button', 'tut-btn tut-btn-main', buttons, label);
      start.type = 'button';
      start.dataset.cover = 'start';
      start.addEventListener('click', () => {
        if (fresh_.length) { play.mode = 'new'; startChapter(list.indexOf(fresh_[0]), 0); return; }
        play.mode = 'all';
        const first = list.findIndex((c) => !isDone(rec, c));
        startChapter(first >= 0 ? first : 0, 0);
      });
    }
    cover.hidden = false;
    cover.dataset.cover = which;
  }
  function askSkip() {
    $('tutConfirm').hidden = false;
    $('tutConfirmNo').focus();
  }
  $('tutSkip').addEventListener('click', askSkip);
  $('tutConfirmNo').addEventListener('click', () => { $('tutConfirm').hidden = true; });
  $('tutConfirmYes').addEventListener('click', () => {
    $('tutConfirm').hidden = true;
    updateProgress((rec) => {
      rec.skippedAt = Date.now();
      rec.skipped = rec.skipped || {};
      for (const c of chapters()) rec.skipped[c.id] = Number(c.version) || 1;
    });
    exitTutorial('skip');
  });

  // ── keys ─────────────────────────────────────────────────────────────────────────────
  doc.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      if (!viewer.hidden) closeViewer();
      else if (!$('tutConfirm').hidden) $('tutConfirm').hidden = true;
      else askSkip();
      return;
    }
    if (!viewer.hidden && (ev.key === 'ArrowLeft' || ev.key === 'ArrowRight')) { viewerNav(ev.key === 'ArrowLeft' ? -1 : 1); ev.preventDefault(); return; }
    if (locked()) return;
    if ((ev.key === 'm' || ev.key === 'M') && !ev.ctrlKey && !ev.altKey && !ev.metaKey) { setTool('marquee'); return; }
    try {
      const w = appWin();
      if (w && typeof w.__K4_TUTORIAL_KEY__ === 'function' && w.__K4_TUTORIAL_KEY__(ev)) ev.preventDefault();
    } catch (_) {}
  }, true);
  function recorderFocusedInApp() {
    const d = appDoc();
    const a = d && d.activeElement;
    const s = a && a.getAttribute ? a.getAttribute('data-setting') || '' : '';
    return s.endsWith('Shortcut');
  }
  function onShellShortcut(envelope) {
    const p = envelope && typeof envelope === 'object' && 'payload' in envelope ? envelope.payload : envelope;
    const which = p && p.which;
    if (!which || locked() || recorderFocusedInApp()) return;
    try { const w = appWin(); if (w && typeof w.__K4_TUTORIAL_SHORTCUT__ === 'function') w.__K4_TUTORIAL_SHORTCUT__(which); } catch (_) {}
    count('key:' + which);
  }
  if (shell() && typeof root.__K4__.listen === 'function') { try { Promise.resolve(root.__K4__.listen('tutorial:shortcut', onShellShortcut)).catch(() => {}); } catch (_) {} }

  // ── start-up ─────────────────────────────────────────────────────────────────────────
  const TUTORIAL_PRESET = {
    id: TUTORIAL_PRESET_ID, title: '教程·修脸', category: 'head', starred: true, kind: 'prompt', source: 'tutorial',
    content: [
      '（教程示例预设）修脸：保持人物身份、五官结构和脸型不变，自然地修饰面部皮肤，去掉痘印和小瑕疵，保留真实的皮肤质感。',
      '"@param:磨皮强度": 0.40,',
      '"@param:磨皮强度_label": "磨皮强度",',
      '"@param:磨皮强度_desc": "越大皮肤越光滑；太大会像塑料",',
      '"@param:瘦脸": 0.20,',
      '"@param:瘦脸_label": "瘦脸",',
      '"@param:瘦脸_desc": "轻轻收一点下颌线",',
      '妆容：【填空:妆容=淡妆】',
    ].join('\n'),
  };
  function closeSwitchNotices() {
    const d = appDoc();
    if (!d) return;
    for (const n of Array.from(d.querySelectorAll('#popupStack > *, #errors > *, .popup, [role="dialog"], [role="alertdialog"]'))) {
      const t = n.textContent || '';
      if (!t.includes('账号已切换') && !t.includes('账号已变化')) continue;
      const buttons = Array.from(n.querySelectorAll('button'));
      const cancel = buttons.find((b) => /取消|不|关/.test(b.textContent)) || buttons.find((b) => /确定|好|知道/.test(b.textContent)) || buttons[0];
      if (cancel) cancel.click();
    }
  }
  async function preparePage() {
    await until(() => !!q('.block-card'), 20000);
    const w = appWin();
    await until(() => {
      const B = w && w.K4Backend;
      return !!(B && typeof B.state === 'function' && B.state().signedIn && typeof w.__K4_QWEN_SETTINGS__ === 'function');
    }, 20000);
    await sleep(400);
    saveSettings({ provider: 'aji', ajiUrl: RELAY, ajiKey: 'training-box', imageComputeSource: 'own', qwenMode: false });
    try { if (w.MATCHENGINE && typeof w.MATCHENGINE.probe === 'function') await w.MATCHENGINE.probe(true); } catch (_) {}
    const d = appDoc();
    if (d) {
      d.addEventListener('click', (ev) => { if (ev.isTrusted && ev.target.closest && ev.target.closest('.pz-row[data-preset-id]')) count('presetClick'); }, true);
      d.addEventListener('wheel', (ev) => { if (ev.target.closest && ev.target.closest('.pv-cell, .task-preview')) count('thumbWheel'); }, { capture: true, passive: true });
      d.addEventListener('dblclick', (ev) => { if (ev.target.closest && ev.target.closest('.pv-cell')) count('thumbDbl'); }, true);
    }
    closeSwitchNotices();
    setTimeout(closeSwitchNotices, 1500);
    setTimeout(closeSwitchNotices, 4000);
    await until(() => { const P = w.PRESETS; return !!(P && typeof P.presets === 'function' && (P.presets() || []).length); }, 15000);
    try {
      await w.PRESETS.savePreset(Object.assign({}, TUTORIAL_PRESET));
      const U = w.PRESETUI;
      if (U) { try { if (typeof U.renderAssets === 'function') U.renderAssets(); if (typeof U.renderCrumb === 'function') U.renderCrumb(); } catch (_) {} }
    } catch (e) { console.warn('[教程] 示例预设没存进去', e); }
  }

  let readyResolve = null;
  const ready = new Promise((r) => { readyResolve = r; });
  async function start() {
    layout();
    drawMenu();
    drawPlugin();
    photo = (await assetPhoto()) || placeholderPhoto();
    newDoc(DOC_NAME);
    redraw();
    await helloSeen;
    try { await preparePage(); } catch (e) { console.warn('[教程] 准备页面出错', e); }
    readyResolve(true);
    let wanted = '';
    try { wanted = new URLSearchParams(root.location.search).get('chapter') || ''; } catch (_) { wanted = ''; }
    if (!wanted && typeof root.__K4_TUTORIAL_START__ === 'string') wanted = root.__K4_TUTORIAL_START__;
    if (wanted) {
      const list = chapters();
      let i = list.findIndex((c) => c.id === wanted || String(c.no) === wanted);
      if (i < 0) i = 0;
      play.mode = 'all';
      startChapter(i, 0);
    } else {
      showCover('start');
    }
  }

  root.K4TutorialRuntime = {
    api, ps, stats, actionLog, blocked, backendMiss,
    get chapters() { return chapters(); },
    plugin,
    get unknownActions() { return ps.unknown; },
    get current() { return play.ch ? { ch: play.ch.id, index: play.index, step: play.step, kind: play.cur ? play.cur.kind || 'tell' : '', ready: !!play.ready } : null; },
    start: (id, step) => { const list = chapters(); const i = list.findIndex((c) => c.id === id || String(c.no) === String(id)); play.mode = 'all'; return startChapter(i < 0 ? 0 : i, step || 0); },
    goNext: () => showStep(play.step + 1),
    showCover,
    ready,
    helpNow,
    bubbleRect, ringRects,
    progressKey: PROGRESS_KEY,
    preset: TUTORIAL_PRESET,
    get iframeScale() { return frameScale(); },
    get iframeReady() { return iframeReady; },
    exitTutorial,
  };
  start();
})(window);
