/* K4ImageScopes — read-only scopes of the whole active Photoshop document: a luma waveform, an
 * RGB parade, a vectorscope and RGB and luma histograms. The counting is one pass in a short-
 * lived worker ("image-scopes-worker", which loads this same file); painting is the page's.
 * The tool strip's live panel polls probe and sample; open and mount show the workspace view.
 * linkHost builds the main page's host: Photoshop reads over the link queue behind one gate
 * that never lets a second read wait behind a stuck one. */
(function (root) {
  'use strict';

  const EDGES = Object.freeze([128, 256, 512, 1024, 2048]);
  const DEFAULT_EDGE = 512;
  const MAX_PIXELS = 4194304;
  const RANGES = Object.freeze({ full: [0, 255], broadcast: [16, 235], extended: [0, 281] });
  const GAINS = Object.freeze([1, 2, 4, 8]);
  const T = Object.freeze({
    bad: '示波器图像尺寸或像素数据无效',
    wiring: '示波器没有接好 Photoshop 读取，请重新打开软件',
    worker: '采样计算中断，请降低采样长边后重试',
    account: '账号已切换，本次采样作废',
    closed: '示波器已关闭',
    busy: '上一次读取还没回来，稍后自动重试',
    timeout: 'Photoshop 没有及时回应（可能开着对话框或正忙），好了会自动继续',
    offline: '联动插件没连上：在 PS 里重载插件，连上后自动继续',
    noDoc: 'Photoshop 里没有打开的文档',
    enqueue: '入队失败',
    decode: '示波器读不出 Photoshop 传回的图像',
  });
  const fail = (message, code) => Object.assign(new Error(message), { code: code || 'IMAGE_SCOPES_FAILED' });
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const messageOf = (e) => (e && e.message ? String(e.message) : str(e) || '未知错误');

  // ── counting ────────────────────────────────────────────────────────────────────
  // Rec. 709 luma and the matching Cb/Cr, one table per channel so the pass does lookups;
  // each sum adds the same products in the same order as the formula, so it rounds the same.
  const LR = new Float64Array(256), LG = new Float64Array(256), LB = new Float64Array(256);
  const CBR = new Float64Array(256), CBG = new Float64Array(256), CBB = new Float64Array(256);
  const CRR = new Float64Array(256), CRG = new Float64Array(256), CRB = new Float64Array(256);
  for (let v = 0; v < 256; v++) {
    LR[v] = 0.2126 * v; LG[v] = 0.7152 * v; LB[v] = 0.0722 * v;
    CBR[v] = 0.114572 * v; CBG[v] = 0.385428 * v; CBB[v] = 0.5 * v;
    CRR[v] = 0.5 * v; CRG[v] = 0.454153 * v; CRB[v] = 0.045847 * v;
  }
  const clamp255 = (v) => (v < 0 ? 0 : v > 255 ? 255 : v);

  function analyze(width, height, pixels) {
    const w = Number(width), h = Number(height);
    const px = pixels instanceof ArrayBuffer ? new Uint8ClampedArray(pixels) : pixels;
    if (!Number.isInteger(w) || !Number.isInteger(h) || w < 1 || h < 1 || w * h > MAX_PIXELS
      || !px || typeof px.length !== 'number' || px.length !== w * h * 4) throw fail(T.bad);
    const hr = new Uint32Array(256), hg = new Uint32Array(256), hb = new Uint32Array(256), hl = new Uint32Array(256);
    const luma = new Uint32Array(65536), pr = new Uint32Array(65536), pg = new Uint32Array(65536), pb = new Uint32Array(65536);
    const vectors = new Uint32Array(65536);
    const col = new Uint16Array(w);
    for (let x = 0; x < w; x++) col[x] = Math.min(255, Math.floor(x / w * 256));
    let count = 0;
    for (let y = 0, i = 0; y < h; y++) {
      for (let x = 0; x < w; x++, i += 4) {
        if (px[i + 3] === 0) continue;
        const r = px[i], g = px[i + 1], b = px[i + 2], c = col[x];
        const v = Math.round(LR[r] + LG[g] + LB[b]);
        hr[r]++; hg[g]++; hb[b]++; hl[v]++;
        luma[(255 - v) * 256 + c]++;
        pr[(255 - r) * 256 + c]++; pg[(255 - g) * 256 + c]++; pb[(255 - b) * 256 + c]++;
        const cb = clamp255(Math.round(128 - CBR[r] - CBG[g] + CBB[b]));
        const cr = clamp255(Math.round(128 + CRR[r] - CRG[g] - CRB[b]));
        vectors[(255 - cr) * 256 + cb]++;
        count++;
      }
    }
    return { histogram: [hr, hg, hb, hl], luma, rgb: [pr, pg, pb], vectors, count, width: w, height: h };
  }
  // The buffers a result moves with, for a transfer instead of a copy.
  function buffersOf(r) { return [...r.histogram, r.luma, ...r.rgb, r.vectors].map((a) => a.buffer); }

  // ── painting ────────────────────────────────────────────────────────────────────
  const BG = '#10131a', GRID = '#394150', RING = '#8a94a8', DENSITY = '#a8d6b2', SKIN = '#c4a57e';
  const WAVE = '#d7e8dd', CH = ['#ff7373', '#6de099', '#6aa7ff'];
  function normPrefs(p) {
    const o = p || {};
    return {
      range: Object.prototype.hasOwnProperty.call(RANGES, o.range) ? o.range : 'full',
      gain: GAINS.includes(Number(o.gain)) ? Number(o.gain) : 1,
      log: o.log !== false && o.log !== 0 && o.log !== '0',
      skin: o.skin !== false && o.skin !== 0 && o.skin !== '0',
    };
  }
  function gridMax(g) { let m = 0; for (let i = 0; i < g.length; i++) if (g[i] > m) m = g[i]; return m; }

  // Every non-zero cell is a rectangle; pos(row, col) gives its top-left corner or null.
  function density(ctx, grid, cw, ch, pos, colour) {
    const max = gridMax(grid);
    if (!max) return;
    const lmax = Math.log(1 + max);
    ctx.fillStyle = colour;
    for (let row = 0; row < 256; row++) {
      for (let c = 0; c < 256; c++) {
        const n = grid[row * 256 + c];
        if (!n) continue;
        const at = pos(row, c);
        if (!at) continue;
        ctx.globalAlpha = Math.max(0.18, Math.log(1 + n) / lmax);
        ctx.fillRect(at[0], at[1], cw, ch);
      }
    }
    ctx.globalAlpha = 1;
  }
  function quarters(ctx, W, H) {
    ctx.strokeStyle = GRID;
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let k = 1; k <= 3; k++) { const y = Math.round(H * k / 4) + 0.5; ctx.moveTo(0, y); ctx.lineTo(W, y); }
    ctx.stroke();
  }
  // A grid row holds the value 255 − row; the brightness range places a value at
  // (high − v) / (high − low) · 255 of 256 rows.
  function rowY(row, H, range) {
    const [low, high] = RANGES[range];
    const v = 255 - row;
    const p = (high - v) / (high - low) * 255;
    return p / 256 * H;
  }
  function paint(canvas, type, result, prefs) {
    if (!canvas || typeof canvas.getContext !== 'function') return false;
    const ctx = canvas.getContext('2d');
    if (!ctx) return false;
    const W = canvas.width, H = canvas.height;
    const p = normPrefs(prefs);
    ctx.globalAlpha = 1;
    ctx.fillStyle = BG;
    ctx.fillRect(0, 0, W, H);
    if (type === 'vector') {
      const s = Math.min(W, H), ox = (W - s) / 2, oy = (H - s) / 2, cx = ox + s / 2, cy = oy + s / 2, r = 0.42 * s;
      ctx.strokeStyle = RING;
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.arc(cx, cy, r, 0, Math.PI * 2);
      ctx.moveTo(cx - r, cy); ctx.lineTo(cx + r, cy);
      ctx.moveTo(cx, cy - r); ctx.lineTo(cx, cy + r);
      ctx.stroke();
      if (!result) return true;
      const cell = Math.max(1, s / 256);
      density(ctx, result.vectors, cell, cell, (row, c) => {
        const x = ox + (128 + (c - 128) * p.gain) / 256 * s, y = oy + (128 + (row - 128) * p.gain) / 256 * s;
        return x < 0 || y < 0 || x >= W || y >= H ? null : [x, y];
      }, DENSITY);
      if (p.skin) {
        ctx.strokeStyle = SKIN;
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(cx, cy);
        ctx.lineTo(cx - r * Math.cos(Math.PI / 3), cy - r * Math.sin(Math.PI / 3));
        ctx.stroke();
      }
      return true;
    }
    quarters(ctx, W, H);
    if (!result) return true;
    if (type === 'histogram') {
      const series = result.histogram.map((h) => Array.from(h, (n) => (p.log ? Math.log(1 + n) : n)));
      const max = Math.max(1, ...series.map((s) => Math.max(...s)));
      const colours = [CH[0], CH[1], CH[2], WAVE];
      ctx.lineWidth = 1;
      series.forEach((s, k) => {
        ctx.strokeStyle = colours[k];
        ctx.beginPath();
        for (let bin = 0; bin < 256; bin++) {
          const x = bin / 255 * W, y = H - s[bin] / max * (H - 4);
          if (bin) ctx.lineTo(x, y); else ctx.moveTo(x, y);
        }
        ctx.stroke();
      });
      return true;
    }
    const ch = Math.max(1, H / 256);
    const yOf = (row) => { const y = rowY(row, H, p.range); return y < 0 || y >= H ? null : y; };
    if (type === 'luma') {
      const cw = Math.max(1, W / 256);
      density(ctx, result.luma, cw, ch, (row, c) => { const y = yOf(row); return y === null ? null : [c / 256 * W, y]; }, WAVE);
      return true;
    }
    if (type === 'rgb') {
      const third = W / 3, cw = Math.max(1, third / 256);
      result.rgb.forEach((grid, k) => density(ctx, grid, cw, ch, (row, c) => { const y = yOf(row); return y === null ? null : [k * third + c / 256 * third, y]; }, CH[k]));
      return true;
    }
    return false;
  }

  // A worker loads this file for analyze only.
  if (!root.document) { root.K4ImageScopes = Object.freeze({ analyze, buffersOf }); return; }

  // ── the host and the gate ───────────────────────────────────────────────────────
  let host = {};
  function configure(h) { host = h && typeof h === 'object' ? h : {}; }

  // One Photoshop read in flight at a time. A read that times out fails its caller, but the
  // gate stays shut until the answer really comes (or 60 s pass), so timed-out reads never
  // pile up in the link queue behind a busy Photoshop.
  function linkHost(link) {
    const L = link || {};
    const later = (fn, ms) => (L.setTimeout || root.setTimeout.bind(root))(fn, ms);
    const stop = (t) => (L.clearTimeout || root.clearTimeout.bind(root))(t);
    const HOLD_MS = 60000;
    let inFlight = null;
    function read(action, params, timeoutMs) {
      if (inFlight) return Promise.reject(fail(T.busy, 'IMAGE_SCOPES_BUSY'));
      if (typeof L.queue !== 'function') return Promise.reject(fail(T.wiring));
      const token = {};
      inFlight = token;
      return new Promise((resolve, reject) => {
        let settled = false;
        const release = () => { if (inFlight === token) inFlight = null; stop(hold); };
        const hold = later(release, HOLD_MS);
        const timer = later(() => { if (!settled) { settled = true; reject(fail(T.timeout, 'IMAGE_SCOPES_TIMEOUT')); } }, timeoutMs);
        const end = (fn) => { stop(timer); release(); if (!settled) { settled = true; fn(); } };
        const linkError = (result) => {
          const e = result && result.error;
          return fail(str(e && e.message) || str(typeof e === 'string' ? e : '') || '执行失败', str(e && e.code) || 'IMAGE_SCOPES_FAILED');
        };
        Promise.resolve().then(() => L.queue(action, params, {
          quiet: true, timeoutMs: HOLD_MS,
          after: (data) => end(() => resolve(data)),
          afterError: (result) => end(() => reject(linkError(result))),
        })).then((reply) => {
          if (!reply || reply.ok !== true) end(() => reject(fail(str(reply && reply.error) || T.enqueue)));
        }, (e) => end(() => reject(fail(messageOf(e) || T.enqueue))));
      });
    }
    const connected = () => { try { return typeof L.connected === 'function' ? !!L.connected() : true; } catch (_) { return false; } };
    function docInfo() {
      if (!connected()) return Promise.reject(fail(T.offline, 'IMAGE_SCOPES_OFFLINE'));
      return read('ps.doc.info', {}, 8000);
    }
    async function capture(maxEdge, known) {
      const doc = known && typeof known === 'object' ? known : await docInfo();
      if (!hasDocument(doc)) throw fail(T.noDoc, 'NO_DOCUMENT');
      const w = Number(doc.width), h = Number(doc.height);
      const data = await read('ps.regions.capture', {
        docId: doc.id,
        expected: { id: doc.id, name: doc.name, width: w, height: h },
        selection: { left: 0, top: 0, right: w, bottom: h, width: w, height: h },
        maxEdge,
      }, 20000);
      const name = str(doc.name) || str(doc.docName) || str(data && data.docName);
      // Two forms of the same capture: an encoded image ("imageBase64", a PNG or a data URL),
      // or the raw pixels a plug-in from 1.10 on sends ("pixels": {width, height, components,
      // base64}, 8-bit interleaved), which need no decoding at all.
      const raw = data && data.pixels && typeof data.pixels === 'object' ? rawImage(data.pixels) : null;
      if (raw) return { name, image: raw };
      const b64 = str(data && (data.imageBase64 || data.base64));
      if (!b64) throw fail(T.decode);
      let bytes;
      try { bytes = bytesOf(b64.replace(/^data:[^,]*,/, '')); } catch (_) { throw fail(T.decode); }
      return { name, blob: new root.Blob([bytes], { type: str(data.mime) || 'image/png' }) };
    }
    return { docInfo, capture, busy: () => !!inFlight };
  }
  function bytesOf(b64) {
    const bin = root.atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }
  // Raw 8-bit pixels (grey, grey + alpha, RGB or RGBA) as the RGBA the counting reads; null when
  // the record is not that form, a failure when its pixels do not make the announced image.
  function rawImage(p) {
    const w = Number(p.width), h = Number(p.height), c = Number(p.components || p.channels);
    const b64 = str(p.base64);
    if (!b64) return null;
    if (!Number.isInteger(w) || !Number.isInteger(h) || w < 1 || h < 1 || w * h > MAX_PIXELS || ![1, 2, 3, 4].includes(c)) throw fail(T.decode);
    let src;
    try { src = bytesOf(b64); } catch (_) { throw fail(T.decode); }
    if (src.length !== w * h * c) throw fail(T.decode);
    if (c === 4) return { width: w, height: h, data: new Uint8ClampedArray(src.buffer) };
    const out = new Uint8ClampedArray(w * h * 4);
    for (let i = 0, j = 0; i < out.length; i += 4, j += c) {
      const grey = c < 3;
      out[i] = src[j]; out[i + 1] = grey ? src[j] : src[j + 1]; out[i + 2] = grey ? src[j] : src[j + 2];
      out[i + 3] = c === 2 ? src[j + 1] : 255;
    }
    return { width: w, height: h, data: out };
  }
  // The plug-in's record: hasDoc false, or no id, means no open document.
  function hasDocument(doc) { return !!doc && doc.hasDoc !== false && doc.id !== undefined && doc.id !== null && doc.id !== ''; }

  // ── sampling ────────────────────────────────────────────────────────────────────
  let epoch = 0;
  const sessions = new Set();
  const scriptUrl = root.document.currentScript && root.document.currentScript.src ? root.document.currentScript.src : '';
  function workerUrl() {
    const base = scriptUrl || (root.location ? new URL('color/image-scopes.js', root.location.href).href : 'color/image-scopes.js');
    return new URL('image-scopes-worker.js', base).href;
  }

  function newSession() {
    const s = { worker: null, cancelled: null, reject: null };
    sessions.add(s);
    return s;
  }
  function endSession(s, error) {
    if (!s || s.cancelled) return;
    s.cancelled = error;
    if (s.worker) { try { s.worker.terminate(); } catch (_) { /* gone */ } s.worker = null; }
    if (s.reject) s.reject(error);
    sessions.delete(s);
  }
  function checked(s, e) {
    if (s.cancelled) throw s.cancelled;
    if (e !== epoch) throw fail(T.account, 'IMAGE_SCOPES_ACCOUNT_CHANGED');
  }
  async function decode(blob) {
    if (typeof root.createImageBitmap !== 'function') throw fail(T.decode);
    // The browser's own words for an image it cannot read are English.
    let bmp;
    try { bmp = await root.createImageBitmap(blob); } catch (_) { throw fail(T.decode); }
    try {
      const c = typeof root.OffscreenCanvas === 'function' ? new root.OffscreenCanvas(bmp.width, bmp.height) : Object.assign(root.document.createElement('canvas'), { width: bmp.width, height: bmp.height });
      const ctx = c.getContext('2d');
      ctx.drawImage(bmp, 0, 0);
      const d = ctx.getImageData(0, 0, bmp.width, bmp.height);
      return { width: d.width, height: d.height, data: d.data };
    } finally { if (typeof bmp.close === 'function') bmp.close(); }
  }
  function countInWorker(img, s) {
    return new Promise((resolve, reject) => {
      let w;
      try { w = new root.Worker(workerUrl()); } catch (e) { reject(fail(T.worker)); return; }
      s.worker = w;
      s.reject = reject;
      const done = () => { s.reject = null; if (s.worker === w) s.worker = null; try { w.terminate(); } catch (_) { /* gone */ } };
      w.onmessage = (ev) => {
        const m = ev && ev.data ? ev.data : {};
        done();
        if (m.ok && m.result) resolve(m.result);
        else reject(fail(str(m.error) || T.worker));
      };
      w.onerror = (ev) => { if (ev && typeof ev.preventDefault === 'function') ev.preventDefault(); done(); reject(fail(T.worker)); };
      const buf = img.data.buffer.byteLength === img.data.length ? img.data.buffer : img.data.slice().buffer;
      w.postMessage({ width: img.width, height: img.height, pixels: buf }, [buf]);
    });
  }
  async function runSample(options, s) {
    const o = options || {};
    const edge = EDGES.includes(Number(o.quality)) ? Number(o.quality) : DEFAULT_EDGE;
    if (!host || typeof host.capture !== 'function') throw fail(T.wiring);
    const e = epoch;
    try {
      const cap = await host.capture(edge, o.doc && typeof o.doc === 'object' ? o.doc : null);
      checked(s, e);
      if (!cap || (!cap.image && !cap.blob)) throw fail(T.decode);
      const img = cap.image || await decode(cap.blob);
      checked(s, e);
      const result = await countInWorker(img, s);
      checked(s, e);
      return { result, name: str(cap.name) };
    } finally { sessions.delete(s); }
  }
  function sample(options) { return runSample(options, newSession()); }
  async function probe() {
    if (!host || typeof host.docInfo !== 'function') throw fail(T.wiring);
    const e = epoch;
    const doc = await host.docInfo();
    if (e !== epoch) throw fail(T.account, 'IMAGE_SCOPES_ACCOUNT_CHANGED');
    return doc;
  }

  // ── the workspace view ──────────────────────────────────────────────────────────
  const WS_ID = 'scopes';
  const WS_TITLE = '图像示波器';
  const WS_DESC = '整张 Photoshop 文档的采样分析；不改变图层、选区或颜色。';
  const NOTE = '按 8 位 RGB 采样计算，亮度使用 Rec.709 系数；广播范围仅为参考显示，不是视频合法化检测。肤色参考线不能判断肤色是否正确。';
  const FIGURES = [['luma', '亮度波形'], ['rgb', 'RGB 分量'], ['vector', '色度矢量'], ['histogram', 'RGB / 亮度直方图']];
  const RANGE_LABELS = [['full', '0–255'], ['broadcast', '16–235'], ['extended', '0–110%']];
  const doc = root.document;
  let view = null;
  let linkSubscribed = false;

  function prefsKey() {
    const S = root.LUMIVANDER_STORAGE;
    return S && typeof S.key === 'function' ? S.key('image-scopes.v1') : 'lumivander.image-scopes.v1';
  }
  function loadPrefs() {
    let raw = {};
    try { raw = JSON.parse(root.localStorage.getItem(prefsKey()) || '{}') || {}; } catch (_) { raw = {}; }
    const p = normPrefs(raw);
    return {
      quality: EDGES.includes(Number(raw.quality)) ? Number(raw.quality) : DEFAULT_EDGE,
      range: p.range, gain: p.gain,
      log: raw.log === undefined ? true : !!raw.log,
      skin: raw.skin === undefined ? true : !!raw.skin,
      auto: raw.auto === undefined ? true : !!raw.auto,
    };
  }
  function storePrefs(p) {
    try { root.localStorage.setItem(prefsKey(), JSON.stringify(p)); } catch (e) { report(fail('示波器设置没存上：' + messageOf(e))); }
  }
  function report(e) {
    const E = root.ERR;
    if (E && typeof E.report === 'function') { try { E.report('IMAGE_SCOPES_FAILED', { message: messageOf(e) }); } catch (_) { /* outlet */ } }
  }
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const clock = (d) => { try { return d.toLocaleTimeString('zh-CN', { hour12: false }); } catch (_) { return d.toTimeString().slice(0, 8); } };

  function subscribeLink() {
    if (linkSubscribed) return;
    const link = root.uiwin && root.uiwin.link;
    if (!link || typeof link.onEvent !== 'function') return;
    linkSubscribed = true;
    try {
      Promise.resolve(link.onEvent((ev) => { if (view) view.onLinkEvent(ev); })).catch(() => { linkSubscribed = false; });
    } catch (_) { linkSubscribed = false; }
  }

  function renderView(handle) {
    const prefs = loadPrefs();
    const body = handle.body;
    const box = el('div', 'k4sc', body);
    const controls = el('div', 'k4sc-controls', box);
    const field = (label, node) => { const l = el('label', 'k4sc-field', controls); el('span', '', l, label); l.appendChild(node); return node; };
    const select = (options, value) => {
      const s = doc.createElement('select');
      for (const [v, t] of options) el('option', '', s, t).value = String(v);
      s.value = String(value);
      return s;
    };
    const quality = field('采样长边', select(EDGES.map((e) => [e, String(e)]), prefs.quality));
    const range = field('亮度范围', select(RANGE_LABELS, prefs.range));
    const gain = field('色度倍率', select(GAINS.map((g) => [g, g + '×']), prefs.gain));
    const check = (label, on) => {
      const l = el('label', 'k4sc-check', controls);
      const c = doc.createElement('input');
      c.type = 'checkbox';
      c.checked = on;
      l.appendChild(c);
      el('span', '', l, label);
      return c;
    };
    const log = check('对数直方图', prefs.log);
    const skin = check('肤色参考线', prefs.skin);
    const auto = check('文档变化时刷新', prefs.auto);
    const grid = el('div', 'k4sc-grid', box);
    const canvases = {};
    for (const [type, label] of FIGURES) {
      const fig = el('figure', 'k4sc-figure', grid);
      const c = el('canvas', 'k4sc-canvas', fig);
      c.width = 512; c.height = 256;
      c.dataset.scope = type;
      el('figcaption', '', fig, label);
      canvases[type] = c;
    }
    el('p', 'k4sc-note', box, NOTE);
    const refresh = el('button', 'k4sc-refresh', handle.footer, '刷新整图');
    refresh.type = 'button';

    let result = null;
    const s = { session: null, reading: null, again: false, timer: 0, closed: false };
    const draw = () => { for (const [type] of FIGURES) paint(canvases[type], type, result, prefs); };
    const setState = (text) => { if (handle.state) handle.state.textContent = text; };
    let ro = null;
    if (typeof root.ResizeObserver === 'function') {
      ro = new root.ResizeObserver(() => box.classList.toggle('narrow', box.clientWidth < 560));
      ro.observe(box);
    }

    async function readOnce() {
      setState('正在读取整张文档…');
      const session = newSession();
      s.session = session;
      try {
        const docInfo = await probe();
        checked(session, epoch);
        if (!hasDocument(docInfo)) throw fail(T.noDoc, 'NO_DOCUMENT');
        const r = await runSample({ quality: prefs.quality, doc: docInfo }, session);
        if (s.closed) return;
        result = r.result;
        draw();
        setState([r.name || str(docInfo.name) || str(docInfo.docName), docInfo.width + ' × ' + docInfo.height, clock(new Date())].filter(Boolean).join(' · '));
      } catch (e) {
        if (s.closed || session.cancelled) return;
        result = null;
        draw();
        setState('读取失败：' + messageOf(e));
        report(e);
      } finally {
        sessions.delete(session);
        if (s.session === session) s.session = null;
      }
    }
    // One reading at a time; a request during a reading is remembered once.
    function read() {
      if (s.closed) return;
      if (s.reading) { s.again = true; return; }
      s.reading = readOnce().finally(() => {
        s.reading = null;
        if (s.again && !s.closed) { s.again = false; read(); }
      });
    }
    const setPref = (name, value, reread) => {
      prefs[name] = value;
      storePrefs(prefs);
      if (reread) read(); else draw();
    };
    quality.addEventListener('change', () => setPref('quality', Number(quality.value), true));
    range.addEventListener('change', () => setPref('range', range.value, false));
    gain.addEventListener('change', () => setPref('gain', Number(gain.value), false));
    log.addEventListener('change', () => setPref('log', log.checked, false));
    skin.addEventListener('change', () => setPref('skin', skin.checked, false));
    auto.addEventListener('change', () => setPref('auto', auto.checked, false));
    refresh.addEventListener('click', () => read());

    const me = {
      onLinkEvent(ev) {
        const e = ev && typeof ev === 'object' ? ev : {};
        if (s.closed || !prefs.auto || e.type !== 'project:document' || (e.kind !== 'changed' && e.kind !== 'exported')) return;
        if (s.timer) root.clearTimeout(s.timer);
        s.timer = root.setTimeout(() => { s.timer = 0; read(); }, 300);
      },
      close() { if (handle && typeof handle.forceClose === 'function') handle.forceClose(); },
    };
    view = me;
    subscribeLink();
    draw();
    read();
    return () => {
      s.closed = true;
      if (s.timer) root.clearTimeout(s.timer);
      if (ro) ro.disconnect();
      if (s.session) endSession(s.session, fail(T.closed, 'IMAGE_SCOPES_CLOSED'));
      if (view === me) view = null;
    };
  }

  function open() {
    const W = root.K4Workspaces;
    if (!W || typeof W.open !== 'function') return Promise.reject(fail('工具工作区尚未就绪'));
    return Promise.resolve(W.open(WS_ID, WS_TITLE, WS_DESC, renderView));
  }
  function mount(container) {
    const W = root.K4Workspaces;
    if (!W || typeof W.mount !== 'function') throw fail('工具工作区尚未就绪');
    return W.mount(container, WS_ID, WS_TITLE, WS_DESC, renderView);
  }

  root.addEventListener('lumivander:storage-context', () => {
    epoch++;
    for (const ses of Array.from(sessions)) endSession(ses, fail(T.account, 'IMAGE_SCOPES_ACCOUNT_CHANGED'));
    if (view) view.close();
  });

  root.K4ImageScopes = Object.freeze({
    EDGES, MAX_PIXELS, TEXT: T,
    configure, open, mount, sample, probe, analyze, paint, linkHost, hasDocument, buffersOf,
  });
})(typeof window !== 'undefined' ? window : self);
