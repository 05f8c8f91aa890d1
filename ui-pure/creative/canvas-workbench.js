/* K4CanvasWorkbench — "幕布", the node board over the whole main window: image sources,
 * prompts, Photoshop captures, preset generations and image operations as litegraph nodes,
 * run in dependency order (K4CanvasRuntime), kept per account (K4CanvasStore), with the
 * embedded browser beside the graph as a split view. The layout and naming rules at the top
 * stay free of the page so they can be checked without a browser.
 *
 * Titles, prompts, notes, source names and page addresses come from imported files and remote
 * pages: they reach the screen only as canvas text or textContent, and litegraph's own menus
 * and panels that would write them as markup are replaced. */
(function (root) {
  'use strict';

  const CELL = 280;
  const ORIGIN = [48, 80];
  const FRAME = [48, 72];
  const MARGIN = [24, 48];
  const MAX_CELLS = 2048;
  const NODE_WIDTH = 232;
  const STATE_LABELS = Object.freeze({ idle: '待运行', running: '运行中', select: '请选择一张结果', done: '已完成', failed: '失败', interrupted: '已中断' });
  const EXT = Object.freeze({ 'image/jpeg': 'jpg', 'image/png': 'png', 'image/webp': 'webp', 'image/gif': 'gif', 'image/bmp': 'bmp' });
  const T = Object.freeze({
    paused: '已暂停：选择一张生成结果后，点击「运行全部」继续',
    finished: '本次幕布执行完成',
    saved: '已保存到本机',
    exported: '已导出工作流与素材',
    imported: '已导入工作流与素材',
    tooBig: '工作流文件过大，请使用 180 MB 以内的文件',
    unnamed: '未命名幕布',
  });
  const MAX_WORKFLOW_FILE = 180 * 1024 * 1024;

  const nodeHeight = (inputs) => Math.max(208, inputs * 20 + 172);
  const rectOf = (n) => {
    const [x, y] = n.pos || [0, 0];
    const [w, h] = n.size || [NODE_WIDTH, 208];
    return [x, y, w, h];
  };
  const overlaps = (a, b) => a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3];

  // The first free cell of a grid up to four columns wide (fewer on a narrow stage); with every
  // cell taken the node goes below all others.
  function placeNode(nodes, size, stageWidth, scale) {
    const list = nodes || [];
    const [w, h] = size || [NODE_WIDTH, 208];
    const s = Number.isFinite(scale) && scale > 0 ? scale : 1;
    const columns = Math.min(4, Math.max(1, Math.floor((Number(stageWidth) || 0) / (CELL * s))));
    const rects = list.map(rectOf);
    for (let i = 0; i < MAX_CELLS; i++) {
      const x = ORIGIN[0] + (i % columns) * CELL;
      const y = ORIGIN[1] + Math.floor(i / columns) * CELL;
      const area = [x - MARGIN[0], y - MARGIN[1], w + 2 * MARGIN[0], h + 2 * MARGIN[1]];
      if (!rects.some((r) => overlaps(area, r))) return [x, y];
    }
    const bottom = rects.reduce((m, r) => Math.max(m, r[1] + r[3]), ORIGIN[1]);
    return [ORIGIN[0], bottom + MARGIN[1]];
  }

  // Frames a loaded board: its top-left node at (48, 72), as large as fits, never above 1:1.
  function fitView(nodes, stageWidth) {
    const rects = (nodes || []).map(rectOf);
    if (!rects.length) return { scale: 1, offset: [0, 0] };
    const left = Math.min(...rects.map((r) => r[0]));
    const top = Math.min(...rects.map((r) => r[1]));
    const right = Math.max(...rects.map((r) => r[0] + r[2]));
    const scale = Math.min(1, Math.max(0.35, (Number(stageWidth) || 0) / (right - left + 96)));
    return { scale, offset: [FRAME[0] / scale - left, FRAME[1] / scale - top] };
  }

  function safeName(name, fallback) {
    const s = String(name === undefined || name === null ? '' : name).replace(/[\\/:*?"<>|]/g, '_').trim();
    return s || fallback;
  }
  const imageFileName = (nodeName, mime) => safeName(nodeName || '幕布结果', '幕布') + '.' + (EXT[mime] || 'png');
  const workflowFileName = (boardName) => safeName(boardName, '幕布') + '.canvas.json';

  const priceText = (title, batch, points, seconds) => String(title) + ' · ' + batch + ' 张 · ' + points + ' 积分 · 约 ' + seconds + ' 秒';
  const walkStatus = (result) => (result && result.awaitingSelection ? T.paused : T.finished);
  const workflowFileOk = (file) => !!file && Number.isFinite(file.size) && file.size <= MAX_WORKFLOW_FILE;
  const importStatus = (warnings) => (Array.isArray(warnings) && warnings.length ? warnings.join('；') : T.imported);


  // ── the editor ──────────────────────────────────────────────────────────────────────────
  const PREFIX = 'lumivander/';
  const KIND_ORDER = ['image', 'prompt', 'promptcat', 'pscapture', 'psregion', 'generate', 'crop', 'pad', 'resize', 'compose', 'output'];
  const SAVE_MS = 450;
  const MAX_INPUTS = 32;
  const PICTURE_HEIGHT = 128;
  const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif', 'image/bmp'];
  const COUNT_KEYS = ['imageCount', 'batch', 'count'];
  const E = Object.freeze({
    noEditor: '节点编辑器没有加载，请重新打开软件',
    noBrowser: '当前桌面壳没有内置浏览器接口',
    noBridge: 'Photoshop 桥接尚未连接，请先完成联动设置',
    noRegion: '请先在 Photoshop 框选区域，再点击「记录当前区域」',
    otherDoc: 'Photoshop 回执不是记录的原文档，请重新绑定区域',
    tooManyInputs: '每个节点最多 32 个输入',
    tooManyNodes: '幕布数据无效或节点过多',
    notJson: '请选择 K3 或 K4 幕布导出的 JSON 文件',
    noSelection: '请先选中一个节点',
    taskLocked: '当前没有进行中任务，网页已锁定；可在设置 → 工具与隐私 → 书签与任务锁关闭。',
    promptCycle: '提示词连线无效，请断开循环或重新连接',
    captureFailed: 'Photoshop 抓取没有返回图片',
  });
  const DEFAULT_SITES = [['Pinterest', 'https://www.pinterest.com/'], ['Midjourney', 'https://www.midjourney.com/imagine']];
  // Events the page's own handlers (preset wheel, shortcuts, card drag) must not see while the
  // board is in front.
  const CONTAINED = ['wheel', 'mousewheel', 'mousedown', 'mouseup', 'mousemove', 'pointerdown', 'pointerup', 'pointermove', 'click', 'dblclick', 'contextmenu', 'keydown', 'keyup', 'keypress'];

  const S = {
    host: null, bound: false, el: null, ui: null, graph: null, canvas: null, store: null, runtime: null, selected: null, board: null,
    thumbs: new Map(), loading: false, loadSeq: 0, saveTimer: 0, boards: [], status: '本机幕布', statusError: false, statusSticky: false,
    browserOpen: false, browserSuspended: false, menuOpen: false, subs: [], observers: [], colours: null, registered: false, closing: null,
  };

  const doc = () => root.document;
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const fail = (message, code) => Object.assign(new Error(message), { code: code || 'CANVAS_FAILED' });
  const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : str(e));
  const kindOf = (n) => (n && typeof n.type === 'string' && n.type.startsWith(PREFIX) ? n.type.slice(PREFIX.length) : '');
  const kinds = () => root.K4CanvasStore.KINDS;
  const props = (n) => { if (!n.properties) n.properties = {}; if (!Array.isArray(n.properties.resultAssetIds)) n.properties.resultAssetIds = []; return n.properties; };
  const nodes = () => (S.graph ? S.graph._nodes || [] : []);
  const browserApi = () => (root.uiwin && root.uiwin.browser && typeof root.uiwin.browser.open === 'function' ? root.uiwin.browser : null);
  const hostCall = (name, ...args) => (S.host && typeof S.host[name] === 'function' ? S.host[name](...args) : undefined);

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function button(parent, label, act, onClick) {
    const b = el('button', 'k4-canvas-btn', parent, label);
    b.type = 'button';
    if (act) b.dataset.act = act;
    if (onClick) b.addEventListener('click', (ev) => { ev.preventDefault(); S.statusSticky = false; Promise.resolve().then(onClick).catch(report); });
    return b;
  }
  function option(select, value, label) { const o = el('option', '', select, label); o.value = str(value); return o; }

  function report(e) {
    const message = messageOf(e);
    const code = (e && e.code) || 'CANVAS_FAILED';
    try { if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report(code, { message, context: { '位置': '幕布' } }); } catch (_) { /* the outlet never throws back */ }
    setStatus(message, true, true);
  }
  // A failure or the outcome of a run stays on the line until the user's next step; the
  // automatic save's notice takes only the other texts' place.
  function setStatus(text, error, sticky) {
    S.status = str(text);
    S.statusError = !!error;
    S.statusSticky = !!sticky;
    if (!S.ui) return;
    S.ui.status.textContent = S.status;
    S.ui.status.classList.toggle('is-error', S.statusError);
  }
  function toast(text) { try { if (root.UI && typeof root.UI.toast === 'function') root.UI.toast(text, 'info'); } catch (_) { /* a toast is a courtesy */ } }
  function requireOpen() { if (!S.el) throw fail(root.K4CanvasRuntime.TEXT.closed, 'CANVAS_CLOSED'); }

  // ── node kinds ──
  function themeColours(node) {
    const c = S.colours;
    if (!c || !node) return;
    node.color = c.accent;
    node.bgcolor = c.solid;
    node.boxcolor = c.bg;
  }
  function readColours(element) {
    const cs = root.getComputedStyle ? root.getComputedStyle(element) : null;
    const v = (name, fallback) => (cs && cs.getPropertyValue(name).trim()) || fallback;
    return { accent: v('--accent', '#5aa9ff'), solid: v('--bg-solid', '#1e222c'), bg: v('--bg', '#1a1d24'), text: v('--tx', '#eef1f7'), muted: v('--tx2', '#9aa3b8'), stage: v('--workbench-canvas', '#1a1d24'), font: v('--font-ui', 'sans-serif') };
  }
  function defaults(kind) {
    const p = { revision: 0, status: 'idle', resultAssetIds: [], selectedAssetId: '', parameters: {}, batch: 1, text: '', sep: ', ', rect: { x: 0, y: 0, w: 1, h: 1 }, padRatio: '1:1', padColor: 'transparent', longEdge: 1024 };
    if (kind === 'compose') Object.assign(p, { layout: 'horizontal', opacity: 0.5 });
    if (kind === 'generate') Object.assign(p, { prompt: '', presetId: '', model: '', channel: '' });
    if (kind === 'output') p.destination = '';
    if (kind === 'image') p.assetId = '';
    return p;
  }
  function registerKinds() {
    const LG = root.LiteGraph;
    if (S.registered) return;
    for (const kind of KIND_ORDER) {
      const type = PREFIX + kind;
      if (LG.registered_node_types[type]) continue;
      const spec = kinds()[kind];
      const Kind = function () {
        for (const [name, t, optional] of spec.inputs) this.addInput(name, t, optional ? { optional: true } : undefined);
        this.addOutput(spec.output[0], spec.output[1]);
        this.properties = defaults(kind);
        this.size = [NODE_WIDTH, nodeHeight(this.inputs ? this.inputs.length : 0)];
        themeColours(this);
      };
      Kind.title = spec.title;
      Kind.prototype.onDrawForeground = function (ctx) { drawNode(this, ctx); };
      // litegraph's own node menu lists property values as markup: only fixed entries here.
      Kind.prototype.getMenuOptions = function () { return nodeMenu(this); };
      Kind.prototype.onConfigure = function () { themeColours(this); };
      Kind.prototype.onConnectionsChange = function (side) {
        if (S.loading || side !== LG.INPUT || !S.runtime) return;
        S.runtime.invalidate(this);
        changed(this);
      };
      LG.registerNodeType(type, Kind);
    }
    S.registered = true;
  }
  function nodeMenu(node) {
    const out = [];
    if (kindOf(node) !== 'image') out.push({ content: '运行到此', callback: () => { selectNode(node); runTo(node).catch(() => {}); } });
    out.push({ content: '删除节点', callback: () => removeNodes([node]) });
    return out;
  }
  function canvasMenu() {
    const at = S.canvas ? [S.canvas.graph_mouse[0], S.canvas.graph_mouse[1]] : null;
    return KIND_ORDER.map((kind) => ({
      content: kinds()[kind].title,
      callback: () => { if (kind === 'image') S.ui.fileInput.click(); else safely(() => addNode(kind, {}, at)); },
    }));
  }
  function safely(fn) { try { return fn(); } catch (e) { report(e); return null; } }

  // ── drawing ──
  const picture = (n) => { const p = props(n); return kindOf(n) === 'image' ? str(p.assetId) : str(p.selectedAssetId) || str(p.resultAssetIds[0]); };
  function textLines(text, width, count) {
    const out = [];
    for (const para of str(text).split(/\r?\n/)) {
      const chars = Array.from(para);
      if (!chars.length) out.push('');
      for (let i = 0; i < chars.length; i += width) out.push(chars.slice(i, i + width).join(''));
      if (out.length >= count) break;
    }
    return out.slice(0, count);
  }
  function drawNode(node, ctx) {
    if (node.flags && node.flags.collapsed) return;
    const c = S.colours || readColours(doc().documentElement);
    const p = props(node);
    const kind = kindOf(node);
    const [w, h] = node.size;
    const top = Math.max((node.inputs || []).length, (node.outputs || []).length) * root.LiteGraph.NODE_SLOT_HEIGHT + 8;
    ctx.save();
    ctx.font = '12px ' + c.font;
    ctx.textBaseline = 'top';
    if (kind === 'prompt' || kind === 'promptcat') {
      ctx.beginPath();
      ctx.rect(8, top - 2, w - 16, 5 * 16 + 4);
      ctx.clip();
      ctx.fillStyle = c.text;
      const text = str(p.textResult) || str(p.text) || '连接提示词输入';
      textLines(text, 24, 5).forEach((line, i) => ctx.fillText(line, 12, top + i * 16));
    } else {
      const id = picture(node);
      const t = id ? thumb(id) : null;
      const bw = w - 24;
      if (t && t.ready && t.img && t.img.naturalWidth) {
        const s = Math.min(bw / t.img.naturalWidth, PICTURE_HEIGHT / t.img.naturalHeight);
        const dw = t.img.naturalWidth * s;
        const dh = t.img.naturalHeight * s;
        ctx.drawImage(t.img, 12 + (bw - dw) / 2, top + (PICTURE_HEIGHT - dh) / 2, dw, dh);
      } else {
        ctx.strokeStyle = c.muted;
        ctx.globalAlpha = 0.35;
        ctx.strokeRect(12, top, bw, PICTURE_HEIGHT);
        ctx.globalAlpha = 1;
      }
    }
    ctx.restore();
    ctx.save();
    ctx.font = '12px ' + c.font;
    ctx.textBaseline = 'top';
    ctx.fillStyle = p.status === 'failed' ? '#ff6b6b' : c.muted;
    ctx.fillText(STATE_LABELS[p.status] || STATE_LABELS.idle, 12, h - 22);
    ctx.restore();
  }
  function redraw() { if (S.canvas) S.canvas.setDirty(true, true); }

  // The board's pictures: the store registers each thumbnail with the image store once.
  function thumb(assetId) {
    if (!assetId || !S.store) return null;
    let t = S.thumbs.get(assetId);
    if (t) return t;
    t = { imgId: '', url: '', img: null, ready: false, failed: false };
    S.thumbs.set(assetId, t);
    const store = S.store;
    store.image(assetId).then((imgId) => {
      if (S.store !== store || S.thumbs.get(assetId) !== t) return;
      t.imgId = imgId;
      t.url = root.IMG && typeof root.IMG.thumb === 'function' ? root.IMG.thumb(imgId) : '';
      if (!t.url) { t.failed = true; return; }
      const img = new root.Image();
      img.onload = () => { t.ready = true; redraw(); };
      img.src = t.url;
      t.img = img;
      if (S.el) for (const shown of S.el.querySelectorAll('img[data-asset-id]')) if (shown.dataset.assetId === assetId) shown.src = t.url;
    }, () => { t.failed = true; });
    return t;
  }
  function thumbImg(parent, assetId, className) {
    const img = el('img', className || '', parent);
    img.alt = '';
    img.dataset.assetId = assetId;
    const t = thumb(assetId);
    if (t && t.url) img.src = t.url;
    return img;
  }
  function releaseThumbs() {
    S.thumbs.clear();
    if (S.store) { try { S.store.release(); } catch (_) { /* gone with the page */ } }
  }

  // ── boards ──
  function changed(node) {
    if (S.loading) return;
    scheduleSave();
    if (node && node === S.selected) refreshInspector();
    updateCount();
    redraw();
  }
  function scheduleSave() {
    if (S.loading || !S.el) return;
    clearTimeout(S.saveTimer);
    S.saveTimer = setTimeout(() => { S.saveTimer = 0; save().catch(report); }, SAVE_MS);
  }
  function serialize() {
    const g = S.graph.serialize();
    return JSON.parse(JSON.stringify(g));
  }
  async function save() {
    clearTimeout(S.saveTimer);
    S.saveTimer = 0;
    if (!S.board || !S.store || !S.graph) return null;
    const board = S.board;
    const store = S.store;
    const name = S.ui ? S.ui.name.value : board.name;
    const row = await store.save({ id: board.id, name, graph: serialize(), createdAt: board.createdAt });
    if (S.board !== board) return row;
    board.id = row.id;
    board.name = row.name;
    board.createdAt = row.createdAt;
    if (S.ui && !S.closing) {
      if (!S.statusSticky) setStatus(T.saved);
      await refreshBoards();
    }
    return row;
  }
  async function refreshBoards() {
    const store = S.store;
    let list = [];
    try { list = await store.list(); } catch (_) { list = []; }
    if (S.store !== store || !S.ui) return;
    S.boards = list;
    const sel = S.ui.boards;
    sel.textContent = '';
    const shown = S.board && S.board.id && list.some((b) => b.id === S.board.id) ? list : (S.board ? [{ id: S.board.id || '', name: S.board.name }].concat(list) : list);
    for (const b of shown) option(sel, b.id, b.name);
    sel.value = S.board ? S.board.id || '' : '';
  }
  function emptyBoard() { return { id: '', name: T.unnamed, graph: { nodes: [], links: [] }, createdAt: Date.now() }; }

  async function loadBoard(id) {
    const seq = ++S.loadSeq;
    const store = S.store;
    S.loading = true;
    try {
      const board = id ? await store.load(id) : null;
      if (seq !== S.loadSeq || S.store !== store || !S.el) return false;
      if (S.runtime) S.runtime.close({ keepTasks: true });
      releaseThumbs();
      S.board = board ? { id: board.id, name: board.name, graph: board.graph, createdAt: board.createdAt } : emptyBoard();
      S.selected = null;
      S.graph.clear();
      // configure takes over the link list it is given and rewrites it in place.
      S.graph.configure(JSON.parse(JSON.stringify(S.board.graph)));
      for (const n of nodes()) themeColours(n);
      S.runtime = root.K4CanvasRuntime.create({ graph: S.graph, store, host: runtimeHost(), onChange: (n) => changed(n) });
      S.ui.name.value = S.board.name;
      frame();
      await refreshBoards();
      renderInspector();
      updateCount();
      return true;
    } finally {
      if (seq === S.loadSeq) S.loading = false;
    }
  }
  function frame() {
    const c = S.canvas;
    if (!c) return;
    const v = fitView(nodes(), stageWidth());
    c.ds.scale = v.scale;
    c.ds.offset[0] = v.offset[0];
    c.ds.offset[1] = v.offset[1];
    c.setDirty(true, true);
  }
  const stageWidth = () => (S.ui ? S.ui.stage.clientWidth || S.ui.stage.getBoundingClientRect().width : 0);
  async function switchBoard(id) {
    requireOpen();
    await save();
    await loadBoard(id);
  }
  async function newBoard() {
    requireOpen();
    await save();
    await loadBoard(null);
  }

  // ── nodes ──
  function addNode(kind, properties, position) {
    requireOpen();
    if (!kinds()[kind]) throw fail(root.K4CanvasStore.TEXT.badType, 'CANVAS_GRAPH_INVALID');
    if (nodes().length >= root.K4CanvasStore.LIMITS.nodes) throw fail(E.tooManyNodes, 'CANVAS_GRAPH_INVALID');
    S.statusSticky = false;
    const node = root.LiteGraph.createNode(PREFIX + kind);
    Object.assign(props(node), JSON.parse(JSON.stringify(properties || {})));
    const at = Array.isArray(position) && position.length >= 2 && position.every(Number.isFinite)
      ? [position[0], position[1]] : placeNode(nodes(), node.size, stageWidth(), S.canvas ? S.canvas.ds.scale : 1);
    node.pos = at;
    S.graph.add(node);
    selectNode(node);
    changed(node);
    return node;
  }
  function removeNodes(list) {
    S.statusSticky = false;
    for (const n of list) {
      if (!n || !S.graph) continue;
      if (S.runtime) S.runtime.cancel(n);
      S.graph.remove(n);
      if (S.selected === n) S.selected = null;
    }
    renderInspector();
    changed(null);
  }
  function selectNode(node) {
    if (!S.canvas) return;
    S.canvas.selectNode(node || null, false);
    if (S.selected !== (node || null)) { S.selected = node || null; renderInspector(); }
  }
  function updateCount() { if (S.ui) S.ui.count.textContent = nodes().length + ' 个节点'; }
  function addInput(node, type) {
    if ((node.inputs || []).length >= MAX_INPUTS) throw fail(E.tooManyInputs, 'CANVAS_GRAPH_INVALID');
    const n = (node.inputs || []).filter((p) => p.type === type).length + 1;
    node.addInput((type === 'prompt' ? '提示词 ' : '图片 ') + n, type, { optional: true });
    node.size[1] = Math.max(node.size[1], nodeHeight(node.inputs.length));
    edit(node);
  }
  // Every edit makes the node's results, and those of everything after it, stale.
  function edit(node) {
    S.statusSticky = false;
    if (S.runtime) S.runtime.invalidate(node);
    changed(node);
  }

  // ── importing pictures ──
  function alive(seq, board) { return !!S.el && !S.loading && S.loadSeq === seq && S.board === board; }
  async function importBlob(blob, source) {
    requireOpen();
    if (S.loading) return null;
    const seq = S.loadSeq;
    const board = S.board;
    const store = S.store;
    const meta = await store.importBlob(blob, source);
    if (!alive(seq, board) || S.store !== store) return null;
    return addNode('image', { assetId: meta.id, source: meta.source });
  }
  async function importFiles(files) {
    const list = Array.from(files || []).filter((f) => f && (IMAGE_TYPES.includes(f.type) || /\.(png|jpe?g|webp|gif|bmp)$/i.test(str(f.name))));
    let added = 0;
    for (const f of list) {
      const type = IMAGE_TYPES.includes(f.type) ? f.type : mimeOfName(f.name);
      const blob = f.type === type ? f : new root.Blob([f], { type });
      if (await importBlob(blob, { kind: 'file', name: str(f.name) })) added++;
    }
    if (added) setStatus('已导入 ' + added + ' 张图片');
    return added;
  }
  function mimeOfName(name) {
    const ext = (/\.([a-z]+)$/i.exec(str(name)) || [])[1] || '';
    return { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp', gif: 'image/gif', bmp: 'image/bmp' }[ext.toLowerCase()] || '';
  }
  function blobOfBase64(b64, mime) {
    const bin = root.atob(str(b64));
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return new root.Blob([bytes], { type: str(mime) });
  }
  // A page's picture (the context menu's event or a dropped link's reply) as an image node.
  async function importRecord(record) {
    if (!S.el || S.loading || !record || typeof record !== 'object' || !record.imageBase64) return null;
    const node = await importBlob(blobOfBase64(record.imageBase64, record.mime), record.source && typeof record.source === 'object' ? record.source : { kind: 'browser' });
    if (node) setStatus('已从网页导入图片');
    return node;
  }
  async function importLink(url) {
    const b = browserApi();
    if (!b) throw fail(E.noBrowser, 'CANVAS_BROWSER_UNAVAILABLE');
    if (S.loading) return null;
    const seq = S.loadSeq;
    const board = S.board;
    let record;
    try { record = await b.importImage(url); } catch (e) { throw fail(messageOf(e), 'CANVAS_IMAGE_INVALID'); }
    if (!alive(seq, board)) return null;
    return importRecord(record);
  }
  function droppedLink(dt) {
    const list = str(dt && dt.getData ? dt.getData('text/uri-list') : '');
    for (const line of list.split(/\r?\n/)) { const t = line.trim(); if (t && !t.startsWith('#')) return t; }
    return '';
  }
  function onDrop(ev) {
    ev.preventDefault();
    ev.stopPropagation();
    const dt = ev.dataTransfer;
    if (dt && dt.files && dt.files.length) { importFiles(dt.files).catch(report); return; }
    const url = droppedLink(dt);
    if (url) importLink(url).catch(report);
  }

  // ── host services for the runtime ──
  function runtimeHost() {
    return {
      captureNode: (node, p) => captureNode(node, p),
      transfer: (asset) => transferAsset(asset),
      saveImage: (asset, node) => saveImage(asset, node),
      generate: (req) => {
        if (!S.host || typeof S.host.generate !== 'function') throw fail('生成服务还没有接入');
        return S.host.generate(req);
      },
      cancel: (taskId) => hostCall('cancel', taskId),
    };
  }
  function bridge() {
    const b = S.host && S.host.bridge;
    const connected = S.host && typeof S.host.connected === 'function' ? S.host.connected() : true;
    if (typeof b !== 'function' || !connected) throw fail(E.noBridge, 'CANVAS_FAILED');
    return b;
  }
  async function regionCapture(params) {
    const reply = (await bridge()('ps.regions.capture', params)) || {};
    const image = reply.imageBase64 || reply.base64;
    if (!image) throw fail(E.captureFailed);
    return { reply, blob: blobOfBase64(image, reply.mime || 'image/png') };
  }
  const selectionOf = (s) => {
    const left = Number(s.left) || 0;
    const top = Number(s.top) || 0;
    const width = Number.isFinite(Number(s.width)) ? Number(s.width) : Number(s.right) - left;
    const height = Number.isFinite(Number(s.height)) ? Number(s.height) : Number(s.bottom) - top;
    return { left, top, right: left + width, bottom: top + height, width, height };
  };
  async function captureNode(node, p) {
    if (kindOf(node) === 'psregion') {
      const r = p && p.region;
      if (!r || !r.doc || r.doc.id === undefined || r.doc.id === null || !r.selection) throw fail(E.noRegion, 'CANVAS_INPUT_REQUIRED');
      const d = r.doc;
      const { reply, blob } = await regionCapture({ docId: d.id, selection: selectionOf(r.selection), expected: { id: d.id, name: d.name, width: d.width, height: d.height }, maxEdge: 4096 });
      if (String(reply.docId) !== String(d.id)) throw fail(E.otherDoc);
      return { blob, source: { kind: 'photoshop', name: str(reply.docName || d.name) || 'Photoshop' } };
    }
    const { reply, blob } = await regionCapture({ maxEdge: 4096 });
    return { blob, source: { kind: 'photoshop', name: str(reply.docName) || 'Photoshop' } };
  }
  async function recordRegion(node) {
    const seq = S.loadSeq;
    const board = S.board;
    const { reply, blob } = await regionCapture({ maxEdge: 4096 });
    if (!reply.selection || reply.docId === undefined || reply.docId === null) throw fail(E.noRegion, 'CANVAS_INPUT_REQUIRED');
    const meta = await S.store.importBlob(blob, { kind: 'photoshop', name: str(reply.docName) || 'Photoshop' });
    if (!alive(seq, board) || S.graph.getNodeById(node.id) !== node) return;
    edit(node);
    const p = props(node);
    p.region = { doc: { id: reply.docId, name: str(reply.docName), width: Number(reply.docWidth) || 0, height: Number(reply.docHeight) || 0 }, selection: selectionOf(reply.selection) };
    p.resultAssetIds = [meta.id];
    p.selectedAssetId = meta.id;
    p.status = 'done';
    changed(node);
    renderInspector();
  }
  async function transferAsset(asset) {
    if (!S.host || typeof S.host.transfer !== 'function') throw fail(E.noBridge);
    browserVisible(false);
    try { return await S.host.transfer(asset); } finally { browserVisible(true); }
  }
  function download(blob, name) {
    const url = root.URL.createObjectURL(blob);
    const a = doc().createElement('a');
    a.href = url;
    a.download = name;
    doc().body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => root.URL.revokeObjectURL(url), 60000);
  }
  function saveImage(asset, node) {
    download(asset.full, imageFileName(node && node.title, asset.mime));
    return true;
  }
  async function viewAsset(assetId) {
    const imgId = await S.store.image(assetId);
    return hostCall('view', imgId);
  }

  // ── running ──
  async function walk(run, progress) {
    requireOpen();
    const rt = S.runtime;
    setStatus(progress);
    let r;
    try { r = await run(rt); } catch (e) { if (S.runtime === rt) report(e); throw e; }
    if (S.runtime !== rt) return r;
    if (r && r.awaitingSelection) {
      const n = S.graph.getNodeById(r.nodeId);
      if (n) { selectNode(n); toast('请在「' + str(n.title) + '」选择一张结果，再继续运行'); }
    }
    setStatus(walkStatus(r), false, true);
    return r;
  }
  const runAll = () => walk((rt) => rt.runAll(), '运行未完成节点…');
  const runTo = (node) => walk((rt) => rt.runTo(node), '按依赖运行到当前节点…');
  function runSelected() {
    if (!S.el) return Promise.reject(fail(root.K4CanvasRuntime.TEXT.closed, 'CANVAS_CLOSED'));
    if (!S.selected) { const e = fail(E.noSelection, 'CANVAS_NODE_REQUIRED'); report(e); return Promise.reject(e); }
    return runTo(S.selected);
  }

  // ── inspector ──
  function refreshInspector() {
    if (!S.ui) return;
    const box = S.ui.inspector;
    const a = doc().activeElement;
    // Typing in a field must not lose the field: only the state line follows the run then.
    if (a && box.contains(a) && a.matches('input[type="text"], input:not([type]), textarea')) { stateLine(); return; }
    renderInspector();
  }
  function stateLine() {
    const n = S.selected;
    const line = S.ui && S.ui.inspector.querySelector('.k4-canvas-state');
    if (!n || !line) return;
    const p = props(n);
    line.textContent = p.error ? str(p.error) : STATE_LABELS[p.status] || STATE_LABELS.idle;
    line.classList.toggle('is-error', p.status === 'failed' || !!p.error);
    const fs = S.ui.inspector.querySelector('fieldset');
    if (fs) fs.disabled = !!(S.runtime && S.runtime.isRunning(n));
  }
  function row(parent, label) {
    const r = el('label', 'k4-canvas-field', parent);
    el('span', 'k4-canvas-label', r, label);
    return r;
  }
  function textField(parent, label, value, onInput, options) {
    const o = options || {};
    const r = row(parent, label);
    const input = el(o.multiline ? 'textarea' : 'input', '', r);
    if (!o.multiline) input.type = 'text';
    if (o.max) input.maxLength = o.max;
    input.value = str(value);
    if (o.readOnly) input.readOnly = true;
    else input.addEventListener('input', () => onInput(input.value));
    return input;
  }
  function numberField(parent, label, value, min, max, step, onChange) {
    const r = row(parent, label);
    const input = el('input', '', r);
    input.type = 'number';
    input.min = String(min);
    input.max = String(max);
    input.step = String(step);
    input.value = str(value);
    input.addEventListener('change', () => {
      let v = Number(input.value);
      if (!Number.isFinite(v)) { input.value = str(value); return; }
      v = Math.min(max, Math.max(min, v));
      input.value = String(v);
      onChange(v);
    });
    return input;
  }
  function choiceField(parent, label, value, choices, onChange) {
    const r = row(parent, label);
    const sel = el('select', '', r);
    for (const [v, text] of choices) option(sel, v, text);
    sel.value = str(value);
    sel.addEventListener('change', () => onChange(sel.value));
    return sel;
  }
  function presetsNow() {
    let list = [];
    try { list = hostCall('presets') || []; } catch (_) { list = []; }
    return Array.isArray(list) ? list : [];
  }
  function workflowBindings(preset) {
    const W = root.K4Workflows;
    const graph = preset.workflow || preset.forgeWorkflow;
    let cfg = null;
    if (W && typeof W.normalizeConfig === 'function') { try { cfg = W.normalizeConfig(graph, preset); } catch (_) { cfg = null; } }
    const list = cfg && Array.isArray(cfg.parameterBindings) ? cfg.parameterBindings
      : graph && typeof graph === 'object' && Array.isArray(graph.parameterBindings) ? graph.parameterBindings : Array.isArray(preset.parameterBindings) ? preset.parameterBindings : [];
    return list.filter((b) => b && b.key && b.key !== 'positivePrompt' && b.source !== 'prompt' && !COUNT_KEYS.includes(b.key));
  }
  const isTransient = (b) => { const W = root.K4Workflows; try { return !!(W && typeof W.isTransientBinding === 'function' && W.isTransientBinding(b)); } catch (_) { return false; } };

  function renderInspector() {
    if (!S.ui) return;
    const box = S.ui.inspector;
    box.textContent = '';
    const n = S.selected && S.graph && S.graph.getNodeById(S.selected.id) === S.selected ? S.selected : null;
    if (!n) { el('p', 'k4-canvas-hint', box, '选中一个节点后在这里编辑'); return; }
    const kind = kindOf(n);
    const p = props(n);
    const running = !!(S.runtime && S.runtime.isRunning(n));
    const fs = el('fieldset', 'k4-canvas-fields', box);
    fs.disabled = running;
    textField(fs, '节点名称', n.title, (v) => { n.title = v.trim().slice(0, 120) || '未命名节点'; edit(n); }, { max: 120 });
    const state = el('p', 'k4-canvas-state', fs);
    state.textContent = p.error ? str(p.error) : STATE_LABELS[p.status] || STATE_LABELS.idle;
    state.classList.toggle('is-error', p.status === 'failed' || !!p.error);
    if (p.migrationNote) el('p', 'k4-canvas-note', fs, p.migrationNote);
    const set = (key, value) => { p[key] = value; edit(n); };
    if (kind === 'prompt') textField(fs, '提示词内容', p.text, (v) => set('text', v), { multiline: true });
    if (kind === 'promptcat') {
      textField(fs, '拼接分隔符', typeof p.sep === 'string' ? p.sep : ', ', (v) => set('sep', v));
      let joined = '';
      try { joined = (n.inputs || []).some((port, i) => port.type === 'prompt' && port.link !== null && port.link !== undefined && S.graph.links[port.link]) ? S.runtime.promptValue(n) : ''; } catch (e) { joined = messageOf(e); }
      el('p', 'k4-canvas-joined', fs, joined || '按输入端口顺序拼接提示词');
    }
    if (kind === 'psregion') {
      const r = p.region;
      el('p', 'k4-canvas-region', fs, r && r.doc ? str(r.doc.name) + ' · ' + r.selection.width + ' × ' + r.selection.height + ' · 运行时读取原文档同一区域' : '尚未记录 Photoshop 区域');
      button(fs, '记录当前区域', 'record-region', () => recordRegion(n));
    }
    if (kind === 'pscapture') el('p', 'k4-canvas-hint', fs, '运行时读取 Photoshop 当前选区；请先框选区域。');
    if (kind === 'crop') {
      const rect = Object.assign({ x: 0, y: 0, w: 1, h: 1 }, p.rect || {});
      const pct = (v) => Math.round(Number(v) * 1000) / 10;
      const put = (key) => (v) => { p.rect = Object.assign({}, rect, { [key]: v / 100 }); rect[key] = v / 100; edit(n); };
      numberField(fs, '左边 %', pct(rect.x), 0, 100, 0.1, put('x'));
      numberField(fs, '上边 %', pct(rect.y), 0, 100, 0.1, put('y'));
      numberField(fs, '宽度 %', pct(rect.w), 0.1, 100, 0.1, put('w'));
      numberField(fs, '高度 %', pct(rect.h), 0.1, 100, 0.1, put('h'));
    }
    if (kind === 'pad') {
      textField(fs, '目标比例', p.padRatio === undefined ? '1:1' : p.padRatio, (v) => set('padRatio', v));
      choiceField(fs, '扩边底色', p.padColor || 'transparent', [['transparent', '透明'], ['white', '白色'], ['black', '黑色']], (v) => set('padColor', v));
    }
    if (kind === 'resize') numberField(fs, '最长边（像素）', p.longEdge === undefined ? 1024 : p.longEdge, 1, 8192, 1, (v) => set('longEdge', Math.round(v)));
    if (kind === 'output') choiceField(fs, '输出去向', p.destination || '', [['', '保留结果'], ['photoshop', '传入 Photoshop'], ['file', '保存图片文件']], (v) => set('destination', v));
    if (kind === 'compose') {
      choiceField(fs, '拼接方式', p.layout || 'horizontal', [['horizontal', '左右拼接'], ['vertical', '上下拼接'], ['grid', '两列网格'], ['overlay', '叠加']], (v) => set('layout', v));
      numberField(fs, '叠加不透明度', p.opacity === undefined ? 0.5 : p.opacity, 0, 1, 0.05, (v) => set('opacity', v));
    }
    if (kind === 'generate') generateFields(fs, n, p);
    if (kind === 'promptcat') button(fs, '增加提示词输入', 'add-input', () => addInput(n, 'prompt'));
    if (kind === 'compose' || kind === 'generate') button(fs, '增加图片输入', 'add-input', () => addInput(n, 'image'));

    const actions = el('div', 'k4-canvas-actions', box);
    if (kind !== 'image') {
      const go = button(actions, '运行到此', 'run-to', () => runTo(n).catch(() => {}));
      go.disabled = running;
      if (running) button(actions, '停止等待', 'cancel-node', () => { S.runtime.cancel(n); renderInspector(); });
    }
    const pic = picture(n);
    if (pic) {
      button(actions, '传入 Photoshop', 'transfer', async () => { setStatus(await transferNodePicture(pic)); });
      button(actions, '查看', 'view', () => viewAsset(pic));
    }
    const results = p.resultAssetIds.filter((id) => typeof id === 'string' && id);
    if (kind !== 'image' && results.length) {
      const grid = el('div', 'k4-canvas-results', box);
      results.forEach((id, i) => {
        const cell = el('button', 'k4-canvas-result' + (id === p.selectedAssetId ? ' is-selected' : ''), grid);
        cell.type = 'button';
        cell.dataset.assetId = id;
        thumbImg(cell, id);
        el('span', 'k4-canvas-badge', cell, id === p.selectedAssetId ? (i + 1) + ' · 已选' : '结果 ' + (i + 1));
        cell.disabled = running;
        cell.addEventListener('click', () => safely(() => { S.runtime.select(n, id); renderInspector(); changed(n); }));
      });
    }
    const src = p.source && typeof p.source === 'object' ? p.source : null;
    if (src) el('p', 'k4-canvas-source', box, '来源：' + (str(src.name) || str(src.pageUrl) || str(src.imageUrl) || str(src.kind)));
  }
  async function transferNodePicture(assetId) {
    const asset = await S.store.asset(assetId);
    await transferAsset(asset);
    return '已传入 Photoshop';
  }
  function generateFields(fs, n, p) {
    const list = presetsNow();
    const preset = list.find((x) => str(x.id) === str(p.presetId)) || null;
    const choices = [['', '选择预设']].concat(list.map((x) => [str(x.id), str(x.title) + (x.provider ? ' · ' + str(x.provider) : '')]));
    if (p.presetId && !preset) choices.push([str(p.presetId), '预设已不存在']);
    choiceField(fs, '生成预设', p.presetId || '', choices, (id) => {
      const chosen = list.find((x) => str(x.id) === id) || null;
      p.presetId = id;
      if (chosen) {
        p.prompt = str(chosen.content);
        p.parameters = chosen.parameters && typeof chosen.parameters === 'object' ? JSON.parse(JSON.stringify(chosen.parameters)) : {};
        const count = Math.round(Number(p.parameters.imageCount));
        p.batch = Number.isFinite(count) && count >= 1 ? Math.min(18, count) : 1;
      }
      edit(n);
      renderInspector();
    });
    const slot = (n.inputs || []).findIndex((port) => port.type === 'prompt');
    const link = slot >= 0 ? n.inputs[slot].link : null;
    const linked = link !== null && link !== undefined && !!S.graph.links[link];
    if (linked) {
      let value = '';
      let cycle = false;
      try {
        const l = S.graph.links[link];
        const parent = S.graph.getNodeById(l.origin_id);
        root.K4CanvasRuntime.checkCycles(S.graph, n);
        value = S.runtime.promptValue(parent);
      } catch (e) { if (e && e.code === 'CANVAS_CYCLE') cycle = true; else value = messageOf(e); }
      if (cycle) el('p', 'k4-canvas-note is-error', fs, E.promptCycle);
      else textField(fs, '提示词（由已连接节点提供）', value, null, { multiline: true, readOnly: true });
    } else {
      textField(fs, '提示词', p.prompt, (v) => { p.prompt = v; edit(n); }, { multiline: true });
    }
    numberField(fs, '张数', Number.isFinite(Number(p.batch)) ? Number(p.batch) : 1, 1, 18, 1, (v) => { p.batch = Math.min(18, Math.max(1, Math.round(v))); edit(n); });
    if (preset && (preset.workflow || preset.forgeWorkflow)) {
      const source = str(hostCall('workflowSource'));
      const platform = source === 'platform' && !['rh', 'runninghub'].includes(str(preset.provider).toLowerCase());
      const values = p.parameters && typeof p.parameters === 'object' ? p.parameters : (p.parameters = {});
      for (const b of workflowBindings(preset)) {
        const label = str(b.label || b.key);
        const current = values[b.key] === undefined ? b.default : values[b.key];
        const put = (v) => { p.parameters = Object.assign({}, p.parameters, { [b.key]: v }); edit(n); };
        const options = Array.isArray(b.options) ? b.options.map((o) => (Array.isArray(o) ? [str(o[0]), str(o[1])] : [str(o), str(o)])) : [];
        if (platform && (b.type || 'string') === 'string' && !isTransient(b)) {
          const f = textField(fs, label + ' · 平台固定', b.default, null, { readOnly: true });
          f.dataset.key = b.key;
        } else if (options.length) {
          choiceField(fs, label, current, options, (v) => put(b.type === 'number' ? Number(v) : v)).dataset.key = b.key;
        } else if (b.type === 'number' || typeof current === 'number') {
          const min = Number.isFinite(Number(b.min)) ? Number(b.min) : 0;
          const max = Number.isFinite(Number(b.max)) ? Number(b.max) : 1;
          const step = Number.isFinite(Number(b.step)) && Number(b.step) > 0 ? Number(b.step) : 0.01;
          numberField(fs, label, current === undefined ? min : current, min, max, step, put).dataset.key = b.key;
        } else {
          textField(fs, label, current, put).dataset.key = b.key;
        }
      }
    } else {
      const channels = [['', '当前服务']].concat((hostCall('channels') || []).map((c) => [str(c[0]), str(c[1])]));
      choiceField(fs, '图像服务', p.channel || '', channels, (v) => { p.channel = v; edit(n); });
      const models = [['', '当前模型']].concat((hostCall('models') || []).map((m) => [str(m.value), str(m.label || m.value)]));
      if (p.model && !models.some(([v]) => v === p.model)) models.push([str(p.model), str(p.model)]);
      choiceField(fs, '图像模型', p.model || '', models, (v) => { p.model = v; edit(n); });
    }
  }

  // ── browser split view ──
  function sites() {
    const given = hostCall('sites');
    const list = Array.isArray(given) ? given.filter((s) => Array.isArray(s) && s[1]) : [];
    return list.length ? list : DEFAULT_SITES;
  }
  function targetRect() {
    const r = S.ui.target.getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), width: Math.max(1, Math.round(r.width)), height: Math.max(1, Math.round(r.height)) };
  }
  function syncBounds() {
    const b = browserApi();
    if (!S.browserOpen || !b || !S.ui) return;
    Promise.resolve(b.setBounds(Object.assign(targetRect(), { visible: !S.browserSuspended && !S.menuOpen }))).catch((e) => browserStatus(messageOf(e), true));
  }
  function browserStatus(text, error) {
    if (!S.ui) return;
    S.ui.browserStatus.textContent = str(text);
    S.ui.browserStatus.classList.toggle('is-error', !!error);
  }
  function applyBrowserState(s) {
    if (!S.ui || !s || typeof s !== 'object') return;
    if (s.taskLocked) browserStatus(E.taskLocked, true);
    else if (s.error) browserStatus(s.error, true);
    else browserStatus(str(s.title) || str(s.url));
    if (s.url && doc().activeElement !== S.ui.address) S.ui.address.value = str(s.url);
  }
  async function openBrowser() {
    requireOpen();
    const b = browserApi();
    if (!b) throw fail(E.noBrowser, 'CANVAS_BROWSER_UNAVAILABLE');
    S.browserOpen = true;
    S.ui.browser.hidden = false;
    S.el.classList.add('is-browser-open');
    resizeCanvas();
    const url = S.ui.address.value.trim() || sites()[0][1];
    S.ui.address.value = url;
    const state = await b.open({ url, bounds: targetRect(), fullscreen: true });
    if (!S.browserOpen) return state;
    applyBrowserState(state);
    syncBounds();
    return state;
  }
  function closeBrowser() {
    const b = browserApi();
    if (S.browserOpen && b) Promise.resolve(b.setBounds(Object.assign(S.ui ? targetRect() : {}, { visible: false }))).catch(() => {});
    S.browserOpen = false;
    if (S.ui) { S.ui.browser.hidden = true; S.el.classList.remove('is-browser-open'); resizeCanvas(); }
  }
  function toggleBrowser() { if (S.browserOpen) { closeBrowser(); return null; } return openBrowser(); }
  async function navigate(url) {
    const b = browserApi();
    if (!b) throw fail(E.noBrowser, 'CANVAS_BROWSER_UNAVAILABLE');
    const u = str(url).trim();
    if (!u) return null;
    if (!S.browserOpen) { S.ui.address.value = u; return openBrowser(); }
    try { applyBrowserState(await b.navigate(u)); } catch (e) { browserStatus(messageOf(e), true); }
    return null;
  }
  async function browserStep(action) {
    const b = browserApi();
    if (!b) throw fail(E.noBrowser, 'CANVAS_BROWSER_UNAVAILABLE');
    try { applyBrowserState(await b[action]()); } catch (e) { browserStatus(messageOf(e), true); }
  }
  // While a drop-down of the page is open the native view would stand over it.
  function watchMenus() {
    const check = () => {
      const open = !!doc().body.querySelector(':scope > .uisel-panel, :scope > .litecontextmenu');
      if (open === S.menuOpen) return;
      S.menuOpen = open;
      syncBounds();
    };
    const mo = new root.MutationObserver(check);
    mo.observe(doc().body, { childList: true });
    S.observers.push(mo);
  }
  function browserVisible(visible) {
    S.browserSuspended = !visible;
    syncBounds();
  }
  function subscribeBrowser() {
    const b = browserApi();
    if (!b) return;
    if (typeof b.onImage === 'function') S.subs.push(b.onImage((record) => { importRecord(record).catch(report); }));
    if (typeof b.onState === 'function') S.subs.push(b.onState((state) => applyBrowserState(state)));
  }

  // ── bundles ──
  async function exportWorkflow() {
    requireOpen();
    await save();
    const bundle = await S.store.exportBundle(S.board);
    download(new root.Blob([JSON.stringify(bundle)], { type: 'application/json' }), workflowFileName(S.board.name));
    setStatus(T.exported);
    return bundle;
  }
  async function importWorkflow(file) {
    requireOpen();
    if (!workflowFileOk(file)) throw fail(T.tooBig, 'CANVAS_GRAPH_INVALID');
    let value;
    try { value = JSON.parse(await file.text()); } catch (_) { throw fail(E.notJson, 'CANVAS_GRAPH_INVALID'); }
    const store = S.store;
    await save();
    const { board, warnings } = await store.importBundle(value);
    if (S.store !== store || !S.el) return null;
    await loadBoard(board.id);
    setStatus(importStatus(warnings));
    return board;
  }

  // ── the element ──
  function build() {
    const root0 = el('section', 'k4-canvas');
    root0.setAttribute('role', 'dialog');
    root0.setAttribute('aria-label', '幕布');
    const bar = el('header', 'k4-canvas-bar', root0);
    const ui = {};
    button(bar, '返回主面板', 'close', () => close());
    el('h2', 'k4-canvas-title', bar, '幕布');
    ui.boards = el('select', 'k4-canvas-boards', bar);
    ui.boards.setAttribute('aria-label', '选择幕布');
    ui.boards.addEventListener('change', () => { switchBoard(ui.boards.value).catch(report); });
    ui.name = el('input', 'k4-canvas-name', bar);
    ui.name.type = 'text';
    ui.name.maxLength = 120;
    ui.name.setAttribute('aria-label', '幕布名称');
    ui.name.addEventListener('input', () => scheduleSave());
    button(bar, '新建幕布', 'new-board', () => newBoard());
    button(bar, '保存幕布', 'save', () => save());
    button(bar, '导入图片', 'import-image', () => ui.fileInput.click());
    button(bar, '从 Photoshop 抓图', 'capture', async () => {
      const got = await S.host.capture();
      if (got && got.blob) await importBlob(got.blob, Object.assign({ kind: 'photoshop' }, got.source || {}));
    });
    button(bar, '添加生成节点', 'add-generate', () => addNode('generate'));
    button(bar, '添加拼接节点', 'add-compose', () => addNode('compose', { layout: 'horizontal', opacity: 0.5 }));
    button(bar, '添加输出节点', 'add-output', () => addNode('output'));
    button(bar, '适应画布', 'fit', () => frame());
    button(bar, '删除选中节点', 'delete', () => removeNodes(S.canvas ? Object.values(S.canvas.selected_nodes || {}) : []));
    button(bar, '浏览器分屏', 'browser', () => toggleBrowser());
    ui.kind = el('select', 'k4-canvas-kind', bar);
    ui.kind.setAttribute('aria-label', '节点类型');
    for (const k of KIND_ORDER) if (k !== 'image') option(ui.kind, k, kinds()[k].title);
    button(bar, '添加节点', 'add-node', () => addNode(ui.kind.value));
    button(bar, '运行全部', 'run-all', () => runAll().catch(() => {}));
    button(bar, '停止', 'stop', () => { if (S.runtime) S.runtime.stop(); });
    button(bar, '导入工作流', 'import-workflow', () => ui.workflowInput.click());
    button(bar, '导出工作流', 'export-workflow', () => exportWorkflow());
    ui.fileInput = el('input', 'k4-canvas-file', bar);
    ui.fileInput.type = 'file';
    ui.fileInput.multiple = true;
    ui.fileInput.accept = IMAGE_TYPES.join(',');
    ui.fileInput.hidden = true;
    ui.fileInput.dataset.input = 'images';
    ui.fileInput.addEventListener('change', () => { const f = Array.from(ui.fileInput.files || []); ui.fileInput.value = ''; importFiles(f).catch(report); });
    ui.workflowInput = el('input', 'k4-canvas-file', bar);
    ui.workflowInput.type = 'file';
    ui.workflowInput.accept = '.json,application/json';
    ui.workflowInput.hidden = true;
    ui.workflowInput.dataset.input = 'workflow';
    ui.workflowInput.addEventListener('change', () => { const f = ui.workflowInput.files && ui.workflowInput.files[0]; ui.workflowInput.value = ''; if (f) importWorkflow(f).catch(report); });

    const main = el('div', 'k4-canvas-main', root0);
    ui.stage = el('div', 'k4-canvas-stage', main);
    ui.canvasEl = el('canvas', 'k4-canvas-graph', ui.stage);
    ui.stage.addEventListener('dragover', (ev) => { ev.preventDefault(); }, true);
    ui.stage.addEventListener('drop', onDrop, true);
    ui.browser = el('section', 'k4-canvas-browser', main);
    ui.browser.hidden = true;
    const bb = el('div', 'k4-canvas-browser-bar', ui.browser);
    button(bb, '网页后退', 'back', () => browserStep('back'));
    button(bb, '网页前进', 'forward', () => browserStep('forward'));
    button(bb, '刷新网页', 'reload', () => browserStep('reload'));
    ui.address = el('input', 'k4-canvas-address', bb);
    ui.address.type = 'text';
    ui.address.setAttribute('aria-label', '网页地址');
    ui.address.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); navigate(ui.address.value).catch(report); } });
    button(bb, '前往', 'go', () => navigate(ui.address.value));
    ui.sites = el('select', 'k4-canvas-sites', bb);
    ui.sites.setAttribute('aria-label', '常用网站');
    option(ui.sites, '', '常用网站').disabled = true;
    for (const [name, url] of sites()) option(ui.sites, url, name);
    ui.sites.value = '';
    ui.sites.addEventListener('change', () => { const u = ui.sites.value; ui.sites.value = ''; if (u) { ui.address.value = u; navigate(u).catch(report); } });
    ui.browserStatus = el('p', 'k4-canvas-browser-status', ui.browser);
    ui.target = el('div', 'k4-canvas-browser-target', ui.browser);
    ui.inspector = el('aside', 'k4-canvas-inspector', main);
    const foot = el('footer', 'k4-canvas-foot', root0);
    ui.status = el('span', 'k4-canvas-status', foot, S.status);
    ui.count = el('span', 'k4-canvas-count', foot, '0 个节点');
    for (const type of CONTAINED) root0.addEventListener(type, (ev) => ev.stopPropagation());
    return { root0, ui };
  }
  function resizeCanvas() {
    if (!S.canvas || !S.ui) return;
    const r = S.ui.stage.getBoundingClientRect();
    S.canvas.resize(Math.max(1, Math.floor(r.width)), Math.max(1, Math.floor(r.height)));
    S.canvas.setDirty(true, true);
  }
  function makeCanvas() {
    const LG = root.LiteGraph;
    const c = new LG.LGraphCanvas(S.ui.canvasEl, S.graph);
    c.allow_searchbox = false;
    c.background_image = null;
    c.clear_background_color = S.colours.stage;
    c.render_shadows = false;
    c.render_canvas_border = false;
    c.show_info = false;
    c.node_title_color = S.colours.text;
    c.title_text_font = '14px ' + S.colours.font;
    c.inner_text_font = 'normal 12px ' + S.colours.font;
    c.getMenuOptions = () => canvasMenu();
    // The node panel writes titles and property values as markup; the inspector stands for it.
    c.onShowNodePanel = () => {};
    // The clipboard would keep node data in the page storage outside the account.
    c.copyToClipboard = () => {};
    c.pasteFromClipboard = () => {};
    // Selection made by code does not call onNodeSelected; the selection change covers both.
    c.onSelectionChange = (selected) => {
      const list = Object.values(selected || {});
      const next = list.length ? list[list.length - 1] : null;
      if (next === S.selected) return;
      S.selected = next;
      renderInspector();
    };
    c.onNodeMoved = () => scheduleSave();
    return c;
  }

  async function open() {
    if (S.closing) await S.closing;
    if (S.el) return state();
    // The graph library is fetched the first time the board opens; without it the board
    // refuses below as it always did.
    if (!root.LiteGraph && root.K4LateScripts) await root.K4LateScripts.load('litegraph').catch(() => {});
    if (S.closing) await S.closing;
    if (S.el) return state();
    if (!root.LiteGraph || !root.LiteGraph.LGraph || !root.K4CanvasStore || !root.K4CanvasRuntime) throw fail(E.noEditor);
    if (!S.host) throw fail('幕布尚未接入');
    registerKinds();
    const { root0, ui } = build();
    S.el = root0;
    S.ui = ui;
    doc().body.appendChild(root0);
    doc().body.classList.add('canvas-active');
    S.colours = readColours(root0);
    S.store = root.K4CanvasStore.create();
    S.graph = new root.LiteGraph.LGraph();
    S.graph.onNodeAdded = (n) => { themeColours(n); changed(null); };
    S.graph.onNodeRemoved = (n) => { if (S.runtime) S.runtime.cancel(n); changed(null); };
    S.graph.onConnectionChange = () => changed(null);
    S.canvas = makeCanvas();
    const ro = new root.ResizeObserver(() => { resizeCanvas(); syncBounds(); });
    ro.observe(ui.stage);
    ro.observe(ui.target);
    S.observers.push(ro);
    watchMenus();
    subscribeBrowser();
    resizeCanvas();
    setStatus('本机幕布');
    // Until the first board is in, an import has no board to land on.
    S.loading = true;
    try {
      const list = await S.store.list();
      if (!S.el || S.ui !== ui) return state();
      await loadBoard(list.length ? list[0].id : null);
    } catch (e) {
      report(e);
      if (S.el && !S.board) await loadBoard(null);
    }
    if (!S.el || S.ui !== ui) return state();
    try { await hostCall('enter'); } catch (e) { report(e); }
    return state();
  }

  function close() {
    if (!S.el) return S.closing || Promise.resolve(false);
    const element = S.el;
    const canvas = S.canvas;
    const store = S.store;
    if (S.runtime) S.runtime.close({ keepTasks: true });
    clearTimeout(S.saveTimer);
    S.saveTimer = 0;
    let pending = null;
    try { pending = S.board && S.graph ? { id: S.board.id, name: S.ui.name.value, graph: serialize(), createdAt: S.board.createdAt } : null; } catch (e) { report(e); }
    for (const off of S.subs) { try { off(); } catch (_) { /* already gone */ } }
    for (const o of S.observers) { try { o.disconnect(); } catch (_) { /* already gone */ } }
    if (canvas) {
      try { canvas.stopRendering(); } catch (_) { /* not rendering */ }
      try { canvas.unbindEvents(); } catch (_) { /* not bound */ }
    }
    releaseThumbs();
    element.remove();
    doc().body.classList.remove('canvas-active');
    Object.assign(S, {
      el: null, ui: null, graph: null, canvas: null, store: null, runtime: null, selected: null, board: null, boards: [], subs: [], observers: [],
      loading: false, browserOpen: false, browserSuspended: false, menuOpen: false, status: '本机幕布', statusError: false,
    });
    S.loadSeq++;
    // The board is closed for every caller at once; its last save and the view's close finish
    // behind it, and a new open waits for them.
    const run = (async () => {
      if (pending) { try { await store.save(pending); } catch (e) { report(e); } }
      const b = browserApi();
      if (b && typeof b.close === 'function') { try { await b.close(); } catch (_) { /* the view may be gone */ } }
      return true;
    })();
    const settled = run.finally(() => { if (S.closing === settled) S.closing = null; });
    S.closing = settled;
    return settled;
  }

  function state() {
    return {
      open: !!S.el, element: S.el, graph: S.graph, canvas: S.canvas, store: S.store, runtime: S.runtime,
      board: S.board ? { id: S.board.id, name: S.board.name, createdAt: S.board.createdAt } : null, boards: S.boards.slice(),
      selectedId: S.selected ? S.selected.id : null, nodeCount: nodes().length, loading: S.loading, status: S.status, statusError: S.statusError,
      busy: !!(S.runtime && S.runtime.isBusy()), browserOpen: S.browserOpen, browserSuspended: S.browserSuspended, menuOpen: S.menuOpen,
    };
  }

  function configure(services) {
    S.host = services || null;
    if (!S.bound && typeof root.addEventListener === 'function') {
      // Boards belong to one account: the board closes (saved into its own account) on a switch.
      root.addEventListener('lumivander:storage-context', () => { if (S.el) close().catch(() => {}); });
      S.bound = true;
    }
  }

  const K4CanvasWorkbench = {
    configure, open, close, isOpen: () => !!S.el, addNode: (kind, properties, position) => addNode(kind, properties, position),
    importBlob, importWorkflow, exportWorkflow, state, browserVisible, runSelected,
    placeNode, fitView, safeName, imageFileName, workflowFileName, priceText, walkStatus, workflowFileOk, importStatus, nodeHeight,
    STATE_LABELS, TEXT: T, MAX_WORKFLOW_FILE,
  };
  if (root) root.K4CanvasWorkbench = Object.assign(root.K4CanvasWorkbench || {}, K4CanvasWorkbench);
  if (typeof module === 'object' && module.exports) module.exports = K4CanvasWorkbench;
})(typeof window !== 'undefined' ? window : globalThis);
