/* K4EyeGaze — the eye-gaze tool's panel in the tool strip: capture a Photoshop selection with a
 * face, have the one eye-gaze worker prepare both eyes, redraw the two eye patches live with
 * K4EyeGazeCore on every change, and place only the eyes' region back as a new layer. The
 * captured image stays in canvases; it never enters the page as an image element.
 *
 * The worker is one for the whole application and outlives the panel, so its libraries load
 * only once; a request not answered in 90 s or a worker error ends it, and the next request
 * starts a fresh one. */
(function (root) {
  'use strict';

  const doc = root.document;
  const Core = () => root.K4EyeGazeCore;
  const PRESET_ID = '__tool_eyegaze_default__';
  const WORKER_MS = 90000;
  const LAYER_NAME = '眼神调整';
  const T = Object.freeze({
    noStrip: '工具大卡没加载起来，重新打开软件再试',
    noHostCapture: '眼神调整没接上 Photoshop（宿主没配置），重开软件再试。',
    noHostPlace: '眼神调整没接上 Photoshop，重开软件再试。',
    empty: '在 PS 里框选眼睛一带，再点上面的「抓取选区」',
    capturing: '正在从 Photoshop 抓取选区…',
    noImage: 'Photoshop 没回图片，检查联动插件是不是连着',
    preparing: '正在准备（找眼睛、补眼珠、补眼白）…',
    timeout: '眼神调整 90 秒还没算完，已经停掉了。再点一次「抓取选区」试试。',
    crashed: (why) => '眼神调整的后台线程出错了（' + (why || '未知原因') + '），再点一次「抓取选区」试试。',
    noWorker: (why) => '眼神调整的后台线程开不起来（' + why + '），重开软件再试。',
    captureFailed: (m) => '抓取没成功：' + m,
    placeFailed: (m) => '传回没成功：' + m,
    placed: '已传回 Photoshop：新图层「眼神调整」，只盖住两只眼那一块。',
    placedToast: '眼神调整已传回 Photoshop',
    noEyes: '没找到能用的眼睛。',
    badNeutral: '⚠ 复原误差超过 10：眼珠圈多半认错了，点「手动调眼珠圈」拖到眼珠上，再点「按这个圈重做」',
  });
  const SLIDERS = [
    ['depth', '远近', 0, 1000, 10, 'target'],
    ['yaw', '左右', -45, 45, 1, 'manual'],
    ['pitch', '上下', -30, 30, 1, 'manual'],
    ['conv', '对眼', -20, 40, 1, 'manual'],
    ['amp', '转动幅度', 40, 100, 1, ''],
    ['size', '眼珠大小', 70, 140, 1, ''],
    ['pupil', '瞳孔大小', 40, 220, 1, ''],
    ['white', '眼白提亮', 0, 100, 1, ''],
    ['follow', '眼神光跟随', 0, 100, 1, ''],
    ['shrink', '眼眶收缩', 0, 3, 0.1, ''],
    ['feather', '边缘羽化', 0.2, 3, 0.1, ''],
  ];
  const ORANGE = '#ff9f1a';

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const messageOf = (e) => (e && e.message ? String(e.message) : str(e) || '未知错误');
  const esc = (v) => str(v).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
  function fail(message, code) { const e = new Error(message); e.code = code || 'EYEGAZE_FAILED'; return e; }
  function report(code, message) {
    const E = root.ERR;
    const c = /^EYEGAZE_/.test(str(code)) ? str(code) : 'EYEGAZE_FAILED';
    if (E && typeof E.report === 'function') { try { E.report(c, { message: str(message) }); } catch (_) { /* the outlet never throws back */ } }
  }
  function toast(text) {
    const U = root.UI;
    if (U && typeof U.toast === 'function') { try { U.toast(text, 'ok', 2400); } catch (_) { /* toast */ } }
  }

  let host = null;
  function configure(h) { host = h && typeof h === 'object' ? h : null; }

  // ── the one worker ────────────────────────────────────────────────────────────────
  let scriptUrl = '';
  try { if (doc && doc.currentScript && doc.currentScript.src) scriptUrl = doc.currentScript.src; } catch (_) { /* none */ }
  function workerUrl() {
    const base = scriptUrl || (root.location ? new URL('color/eyegaze-tool.js', root.location.href).href : 'color/eyegaze-tool.js');
    return new URL('eyegaze-worker.js', base).href;
  }
  let worker = null;
  let seq = 0;
  const pending = new Map();
  function stopWorker(message) {
    const w = worker;
    worker = null;
    if (w) { try { w.terminate(); } catch (_) { /* gone */ } }
    const all = Array.from(pending.values());
    pending.clear();
    for (const p of all) { root.clearTimeout(p.timer); p.reject(fail(message)); }
  }
  function ensureWorker() {
    if (worker) return worker;
    let w;
    try { w = new root.Worker(workerUrl()); } catch (e) { throw fail(T.noWorker(messageOf(e))); }
    w.onmessage = (ev) => {
      if (w !== worker) return;
      const m = ev && ev.data ? ev.data : {};
      const p = pending.get(m.id);
      if (!p) return;
      if (m.progress !== undefined) { if (p.onProgress) { try { p.onProgress(str(m.progress)); } catch (_) { /* display */ } } return; }
      pending.delete(m.id);
      root.clearTimeout(p.timer);
      if (m.ok) p.resolve(m);
      else p.reject(fail(str(m.error) || '眼神调整没算成', m.code === 'EYEGAZE_UNUSABLE' ? 'EYEGAZE_UNUSABLE' : 'EYEGAZE_FAILED'));
    };
    w.onerror = (ev) => {
      if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
      if (w === worker) stopWorker(T.crashed(ev && ev.message ? String(ev.message) : ''));
    };
    worker = w;
    return w;
  }
  // Requests carry a copy of the bytes: the transfer empties the sender's buffer, and a redo
  // needs them again.
  function callWorker(message, onProgress) {
    return new Promise((resolve, reject) => {
      let w;
      try { w = ensureWorker(); } catch (e) { reject(e); return; }
      const id = ++seq;
      const payload = Object.assign({}, message, { id });
      const transfer = [];
      if (message && message.bytes) {
        const src = message.bytes instanceof ArrayBuffer ? new Uint8Array(message.bytes) : new Uint8Array(message.bytes.buffer, message.bytes.byteOffset, message.bytes.byteLength);
        const copy = src.slice();
        payload.bytes = copy.buffer;
        transfer.push(copy.buffer);
      }
      const timer = root.setTimeout(() => { if (pending.has(id)) stopWorker(T.timeout); }, WORKER_MS);
      pending.set(id, { resolve, reject, timer, onProgress });
      try { w.postMessage(payload, transfer); } catch (e) { pending.delete(id); root.clearTimeout(timer); reject(fail(messageOf(e))); }
    });
  }

  // ── markup ──────────────────────────────────────────────────────────────────────
  function previewHtml() {
    return '<div class="k4eg-preview" data-eg-box><canvas class="k4eg-canvas" data-eg-canvas></canvas>'
      + '<div class="k4tw-note k4eg-empty" data-eg-empty>' + esc(T.empty) + '</div>'
      + '<div class="k4eg-busy" data-eg-busy hidden></div></div>'
      + '<div class="k4eg-status" data-eg-status role="status"></div>';
  }
  function paramsHtml() {
    const chips = (group, items) => '<div class="k4eg-chips" data-eg-group="' + group + '">'
      + items.map(([v, label]) => '<button type="button" class="k4eg-chip" data-eg-chip="' + v + '">' + esc(label) + '</button>').join('') + '</div>';
    const sliders = SLIDERS.map(([key, label, min, max, step, mode]) => '<label class="k4eg-slider" data-eg-row="' + key + '"' + (mode ? ' data-eg-mode="' + mode + '"' : '') + '>'
      + '<span class="k4eg-label">' + esc(label) + '</span>'
      + '<input type="range" data-eg-param="' + key + '" min="' + min + '" max="' + max + '" step="' + step + '">'
      + '<span class="k4eg-val" data-eg-val="' + key + '"></span></label>').join('');
    const sw = (key, label) => '<button type="button" class="k4eg-switch" role="switch" data-eg-switch="' + key + '">' + esc(label) + '</button>';
    const btn = (act, label, needsEyes) => '<button type="button" class="k4eg-btn" data-eg-act="' + act + '"' + (needsEyes ? ' data-eg-needs' : '') + '>' + esc(label) + '</button>';
    return '<div class="k4eg-params">'
      + chips('mode', [['target', '跟着点看'], ['manual', '手动角度']])
      + chips('up', [['1', '1x'], ['2', '2x'], ['3', '3x']])
      + '<div class="k4eg-sliders">' + sliders + '</div>'
      + '<div class="k4eg-switches">' + sw('shade', '明暗跟随') + sw('camNeutral', '原图就是看镜头的') + '</div>'
      + '<div class="k4eg-actions">'
      + btn('camera', '看镜头', true) + btn('nose', '看鼻尖', true) + btn('reset', '恢复默认', true)
      + btn('hold', '按住看原图', true) + btn('grid', '多方向预览', true)
      + btn('circles', '调眼珠圈', true) + btn('redo', '按圈重做', true)
      + btn('place', '传回 PS', true)
      + '</div></div>';
  }

  function readout(key, v) {
    const n = Number(v);
    switch (key) {
      case 'depth': return Core().depthCm(n) + '厘米';
      case 'yaw': return (n < 0 ? '左' : '右') + Math.abs(n) + '°';
      case 'pitch': return (n < 0 ? '下' : '上') + Math.abs(n) + '°';
      case 'conv': return n + '°';
      case 'shrink': case 'feather': return n.toFixed(1) + 'px';
      default: return n + '%';
    }
  }

  // ── base64 ──────────────────────────────────────────────────────────────────────
  function fromBase64(b64) {
    const s = root.atob(str(b64).replace(/^data:[^,]*,/, ''));
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  function toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return root.btoa(s);
  }
  const randomKey = () => 'cap-' + Date.now() + '-' + Math.random().toString(36).slice(2, 8).padEnd(6, '0');

  // ── the panel ───────────────────────────────────────────────────────────────────
  function mount(body) {
    const q = (sel) => body.querySelector(sel);
    const box = q('[data-eg-box]'), canvas = q('[data-eg-canvas]'), statusEl = q('[data-eg-status]'), busyEl = q('[data-eg-busy]'), emptyEl = q('[data-eg-empty]');
    const mainBtn = q('[data-twrun]');
    const offs = [];
    const on = (node, type, fn, opt) => { if (!node) return; node.addEventListener(type, fn, opt); offs.push(() => node.removeEventListener(type, fn, opt)); };
    const s = {
      alive: true, busy: false, params: Object.assign({}, Core().DEFAULTS), up: 1, cap: null, prep: null, eyes: [],
      image: null, comp: null, orig: null, view: { s: 1, x: 0, y: 0 }, showOrig: false, grid: false, sheet: null,
      editing: false, circles: null, frame: 0, epoch: 0,
    };

    function setStatus(lines, kind) {
      if (!statusEl) return;
      statusEl.textContent = '';
      statusEl.className = 'k4eg-status' + (kind ? ' is-' + kind : '');
      for (const line of [].concat(lines)) { const d = doc.createElement('div'); d.textContent = str(line); statusEl.appendChild(d); }
    }
    function setBusy(text) {
      s.busy = !!text;
      if (busyEl) { busyEl.hidden = !text; busyEl.textContent = str(text); }
      if (text) setStatus(text, 'busy');
      syncButtons();
    }
    function syncButtons() {
      if (mainBtn) mainBtn.disabled = s.busy;
      for (const b of body.querySelectorAll('[data-eg-needs]')) b.disabled = s.busy || !s.eyes.length;
      const c = q('[data-eg-act="circles"]');
      if (c) c.textContent = s.editing ? '不调了' : '调眼珠圈';
    }
    function syncControls() {
      const p = s.params;
      for (const input of body.querySelectorAll('[data-eg-param]')) {
        const key = input.getAttribute('data-eg-param');
        input.value = String(p[key]);
        const v = body.querySelector('[data-eg-val="' + key + '"]');
        if (v) v.textContent = readout(key, p[key]);
      }
      for (const row of body.querySelectorAll('[data-eg-mode]')) row.hidden = row.getAttribute('data-eg-mode') !== p.mode;
      for (const g of body.querySelectorAll('[data-eg-group]')) {
        const cur = g.getAttribute('data-eg-group') === 'mode' ? p.mode : String(s.up);
        for (const c of g.querySelectorAll('[data-eg-chip]')) c.classList.toggle('on', c.getAttribute('data-eg-chip') === cur);
      }
      for (const sw of body.querySelectorAll('[data-eg-switch]')) {
        const onState = !!p[sw.getAttribute('data-eg-switch')];
        sw.classList.toggle('on', onState);
        sw.setAttribute('aria-checked', onState ? 'true' : 'false');
      }
      syncButtons();
    }

    // ── canvases and drawing ──
    const canvasOf = (w, h) => { const c = doc.createElement('canvas'); c.width = w; c.height = h; return c; };
    function fit() {
      if (!s.image || !canvas) return;
      const cw = canvas.width || 1, ch = canvas.height || 1;
      const k = Math.min(cw / s.image.width, ch / s.image.height);
      s.view = { s: k, x: (cw - s.image.width * k) / 2, y: (ch - s.image.height * k) / 2 };
    }
    function sizeCanvas() {
      if (!canvas || !box) return;
      const dpr = Math.min(2, root.devicePixelRatio || 1);
      const r = box.getBoundingClientRect();
      const w = Math.max(1, Math.round((r.width || 300) * dpr)), h = Math.max(1, Math.round((r.height || 180) * dpr));
      if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; fit(); schedule(); }
    }
    function compose(params) {
      const C = Core();
      const gazes = C.renderAll(s.eyes, params, s.prep.sdfScale);
      const ctx = s.comp.getContext('2d');
      for (const e of s.eyes) ctx.putImageData(new root.ImageData(e.out, e.w, e.h), e.x0, e.y0);
      return gazes;
    }
    function buildSheet() {
      const C = Core();
      const r = C.eyesRect(s.eyes, 0.06);
      const cw = 360, chh = Math.max(40, Math.round((cw * r.h) / Math.max(1, r.w))), gap = 6, lab = 22, cols = 4;
      const rows = Math.ceil(C.GRID.length / cols);
      const sheet = s.sheet && s.sheet.width === cols * cw + (cols - 1) * gap ? s.sheet : canvasOf(cols * cw + (cols - 1) * gap, rows * (chh + lab) + (rows - 1) * gap);
      sheet.height = rows * (chh + lab) + (rows - 1) * gap;
      const ctx = sheet.getContext('2d');
      ctx.fillStyle = '#111';
      ctx.fillRect(0, 0, sheet.width, sheet.height);
      ctx.imageSmoothingEnabled = true;
      C.GRID.forEach((cell, k) => {
        const x = (k % cols) * (cw + gap), y = Math.floor(k / cols) * (chh + lab + gap);
        let src = s.orig;
        if (!cell.original) {
          const p = Object.assign({}, s.params, cell.p.mode === 'manual' ? { yaw: 0, pitch: 0, conv: 0 } : {}, cell.p);
          compose(p);
          src = s.comp;
        }
        ctx.drawImage(src, r.x, r.y, r.w, r.h, x, y + lab, cw, chh);
        ctx.fillStyle = '#ddd';
        ctx.font = '14px sans-serif';
        ctx.textBaseline = 'middle';
        ctx.fillText(cell.label, x + 4, y + lab / 2);
      });
      s.sheet = sheet;
      compose(s.params);
      return sheet;
    }
    // The box says what goes in it until a capture fills it.
    function showEmpty() { if (emptyEl) emptyEl.hidden = !!s.image; }
    function redraw() {
      s.frame = 0;
      if (!s.alive || !canvas) return;
      showEmpty();
      const ctx = canvas.getContext('2d');
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      if (!s.image) return;
      if (s.grid && s.eyes.length) {
        const sheet = buildSheet();
        const k = Math.min(canvas.width / sheet.width, canvas.height / sheet.height);
        ctx.imageSmoothingEnabled = true;
        ctx.drawImage(sheet, (canvas.width - sheet.width * k) / 2, (canvas.height - sheet.height * k) / 2, sheet.width * k, sheet.height * k);
        return;
      }
      if (s.eyes.length && !s.showOrig) compose(s.params);
      const v = s.view;
      ctx.imageSmoothingEnabled = v.s <= 3;
      ctx.setTransform(v.s, 0, 0, v.s, v.x, v.y);
      ctx.drawImage(s.showOrig ? s.orig : s.comp, 0, 0);
      const p = s.params;
      if (p.mode === 'target' && p.tx !== null && p.ty !== null && !s.showOrig) {
        ctx.strokeStyle = '#00e5ff';
        ctx.lineWidth = 1.5 / v.s;
        const r = 8 / v.s;
        ctx.beginPath();
        ctx.moveTo(p.tx - r * 1.6, p.ty); ctx.lineTo(p.tx + r * 1.6, p.ty);
        ctx.moveTo(p.tx, p.ty - r * 1.6); ctx.lineTo(p.tx, p.ty + r * 1.6);
        ctx.moveTo(p.tx + r, p.ty); ctx.arc(p.tx, p.ty, r, 0, Math.PI * 2);
        ctx.stroke();
      }
      if (s.editing && s.circles) {
        ctx.strokeStyle = ORANGE;
        ctx.fillStyle = ORANGE;
        ctx.lineWidth = 1.5 / v.s;
        for (const side of Object.keys(s.circles)) {
          const [cx, cy, r] = s.circles[side];
          ctx.beginPath(); ctx.arc(cx, cy, r, 0, Math.PI * 2); ctx.stroke();
          const hs = 4 / v.s;
          ctx.fillRect(cx + r - hs, cy - hs, 2 * hs, 2 * hs);
        }
      }
    }
    function schedule() {
      if (s.frame || !s.alive) return;
      const raf = root.requestAnimationFrame || ((fn) => root.setTimeout(fn, 16));
      s.frame = raf(redraw) || 1;
    }

    // ── preparing ──
    function eyeRuntime(e) {
      const layers = {};
      for (const k of Object.keys(e.layers)) layers[k] = { w: e.layers[k].w, h: e.layers[k].h, data: new Uint8ClampedArray(e.layers[k].data.buffer || e.layers[k].data) };
      return Object.assign({}, e, { x0: e.crop[0], y0: e.crop[1], w: e.crop[2], h: e.crop[3], layers, out: new Uint8ClampedArray(e.crop[2] * e.crop[3] * 4) });
    }
    function statusLines(r) {
      const lines = [r.w + '×' + r.h + (s.up > 1 ? '（' + s.up + 'x）' : '') + ' · 准备 ' + Number(r.seconds).toFixed(2) + ' 秒 · 找到 ' + r.faces + ' 张脸（只处理最大那张）'];
      let warn = false;
      for (const e of r.eyes) {
        const notes = (e.notes || []).join('；');
        lines.push((e.side === 'R' ? '右眼(画面左)' : '左眼(画面右)') + '：眼珠半径 ' + Number(e.R).toFixed(1) + 'px · 复原误差 ' + Number(e.neutralErr).toFixed(1) + (notes ? ' · ' + notes : ''));
        if (e.neutralErr > 10) warn = true;
      }
      if (warn) lines.push(T.badNeutral);
      if (!r.eyes.length) lines.push(T.noEyes);
      return { lines, warn: warn || !r.eyes.length };
    }
    async function runPrepare(ov) {
      if (!s.cap) return;
      const epoch = ++s.epoch;
      setBusy(T.preparing);
      try {
        const reply = await callWorker({ cmd: 'prepare', bytes: s.cap.bytes, mime: s.cap.mime, up: s.up, ov: ov || null, key: s.cap.key, wantLandmarks: false }, (text) => {
          if (s.alive && epoch === s.epoch) setBusy(text);
        });
        if (!s.alive || epoch !== s.epoch) return;
        const r = reply.result;
        s.prep = r;
        s.eyes = r.eyes.map(eyeRuntime);
        s.editing = false;
        s.circles = null;
        await paintImage(r.w, r.h);
        if (!s.alive || epoch !== s.epoch) return;
        setBusy('');
        const st = statusLines(r);
        setStatus(st.lines, st.warn ? 'warn' : 'ok');
        fit();
        schedule();
      } catch (e) {
        if (!s.alive || epoch !== s.epoch) return;
        setBusy('');
        setStatus(messageOf(e), 'error');
        if (e.code !== 'EYEGAZE_UNUSABLE') report(e.code, messageOf(e));
      }
    }
    // The whole capture in processing-image pixels; a second canvas with the unchanged crops.
    async function paintImage(w, h) {
      if (!s.cap.bitmap) s.cap.bitmap = await root.createImageBitmap(new root.Blob([s.cap.bytes], { type: s.cap.mime || 'image/png' }), { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
      if (!s.alive) return;
      const img = canvasOf(w, h);
      const ctx = img.getContext('2d');
      ctx.imageSmoothingQuality = 'high';
      ctx.drawImage(s.cap.bitmap, 0, 0, w, h);
      const orig = canvasOf(w, h);
      const octx = orig.getContext('2d');
      octx.drawImage(img, 0, 0);
      for (const e of s.eyes) octx.putImageData(new root.ImageData(e.layers.orig.data, e.w, e.h), e.x0, e.y0);
      const comp = canvasOf(w, h);
      comp.getContext('2d').drawImage(orig, 0, 0);
      s.image = img; s.orig = orig; s.comp = comp;
    }

    async function capture() {
      if (s.busy) return;
      if (!host || typeof host.bridge !== 'function') { setStatus(T.noHostCapture, 'error'); report('EYEGAZE_FAILED', T.noHostCapture); return; }
      const epoch = ++s.epoch;
      setBusy(T.capturing);
      try {
        const r = await host.bridge('ps.selection.capture', { allowFullCanvas: true, maxResolution: 2048 });
        if (!s.alive || epoch !== s.epoch) return;
        const b64 = r && (r.imageBase64 || r.inputImageBase64);
        if (!b64) throw fail(T.noImage);
        release();
        const bytes = fromBase64(b64);
        const sel = r.selection || {};
        s.cap = {
          bytes, mime: str(r.mime) || 'image/png', docId: r.docId, docName: r.docName, key: randomKey(), bitmap: null,
          selection: {
            left: Number(sel.left) || 0, top: Number(sel.top) || 0,
            width: Number(sel.width) || (Number(sel.right) - Number(sel.left)) || 0,
            height: Number(sel.height) || (Number(sel.bottom) - Number(sel.top)) || 0,
          },
        };
        s.params = Object.assign({}, Core().DEFAULTS);
        s.grid = false;
        syncControls();
      } catch (e) {
        if (!s.alive || epoch !== s.epoch) return;
        setBusy('');
        const m = messageOf(e);
        setStatus(T.captureFailed(m), 'error');
        if (!(e && e.code === 'NO_SELECTION') && !m.includes('没有选区')) report('EYEGAZE_FAILED', m);
        return;
      }
      await runPrepare(null);
    }
    function release() {
      if (s.cap && s.cap.bitmap && typeof s.cap.bitmap.close === 'function') { try { s.cap.bitmap.close(); } catch (_) { /* gone */ } }
      s.cap = null; s.prep = null; s.eyes = []; s.image = s.comp = s.orig = s.sheet = null; s.circles = null; s.editing = false;
      showEmpty();
    }

    async function place() {
      if (!host || typeof host.bridge !== 'function') { setStatus(T.noHostPlace, 'error'); report('EYEGAZE_RETURN_FAILED', T.noHostPlace); return; }
      if (!s.eyes.length || s.busy) return;
      const epoch = s.epoch;
      try {
        compose(s.params);
        const C = Core();
        const r = C.eyesRect(s.eyes, 0);
        const sel = s.cap.selection;
        // Without the selection's place and size the patch would land at a guessed scale.
        if (!(sel.width > 0 && sel.height > 0)) throw fail('抓取时没拿到选区的位置和大小，重新抓取一次再传回', 'EYEGAZE_RETURN_FAILED');
        const kx = (sel.width / s.prep.inW) / s.prep.scale, ky = (sel.height / s.prep.inH) / s.prep.scale;
        const left = Math.floor(sel.left + r.x * kx), top = Math.floor(sel.top + r.y * ky);
        const right = Math.ceil(sel.left + (r.x + r.w) * kx), bottom = Math.ceil(sel.top + (r.y + r.h) * ky);
        const width = Math.max(1, right - left), height = Math.max(1, bottom - top);
        const out = canvasOf(width, height);
        const ctx = out.getContext('2d');
        ctx.imageSmoothingEnabled = true;
        ctx.imageSmoothingQuality = 'high';
        ctx.drawImage(s.comp, r.x, r.y, r.w, r.h, sel.left + r.x * kx - left, sel.top + r.y * ky - top, r.w * kx, r.h * ky);
        const rgba = ctx.getImageData(0, 0, width, height).data;
        setBusy('正在传回 Photoshop…');
        await host.bridge('ps.layer.putPixels', {
          docId: s.cap.docId, name: LAYER_NAME, rgba: toBase64(new Uint8Array(rgba.buffer, rgba.byteOffset, rgba.byteLength)),
          width, height, left, top, layerType: typeof host.layerType === 'function' ? str(host.layerType()) || 'smartObject' : 'smartObject',
        });
        if (!s.alive || epoch !== s.epoch) return;
        setBusy('');
        setStatus(T.placed, 'ok');
        toast(T.placedToast);
      } catch (e) {
        if (!s.alive) return;
        setBusy('');
        setStatus(T.placeFailed(messageOf(e)), 'error');
        report('EYEGAZE_RETURN_FAILED', messageOf(e));
      }
    }

    // ── controls ──
    const pair = () => Core().eyePair(s.eyes);
    function act(name) {
      const p = s.params;
      if (name === 'camera' || name === 'nose') {
        const { ipd, mid } = pair();
        p.mode = 'target';
        p.tx = mid[0];
        p.ty = name === 'camera' ? mid[1] : mid[1] + 0.75 * ipd;
        p.depth = name === 'camera' ? 1000 : 62;
      } else if (name === 'reset') s.params = Object.assign({}, Core().DEFAULTS);
      else if (name === 'grid') s.grid = !s.grid;
      else if (name === 'circles') {
        s.editing = !s.editing;
        if (s.editing && !s.circles) {
          s.circles = {};
          for (const e of s.eyes) s.circles[e.side] = [e.x0 + e.iris[0], e.y0 + e.iris[1], e.R];
        }
      } else if (name === 'redo') {
        const ov = {};
        const src = s.circles || {};
        for (const e of s.eyes) {
          const c = src[e.side] || [e.x0 + e.iris[0], e.y0 + e.iris[1], e.R];
          ov[e.side] = c.map((v) => Math.round(v * 100) / 100);
        }
        runPrepare(ov);
        return;
      } else if (name === 'place') { place(); return; }
      syncControls();
      schedule();
    }
    on(body, 'click', (ev) => {
      const t = ev.target && ev.target.closest ? ev.target : null;
      if (!t) return;
      const chip = t.closest('[data-eg-chip]');
      if (chip && body.contains(chip)) {
        const g = chip.parentElement.getAttribute('data-eg-group');
        const v = chip.getAttribute('data-eg-chip');
        if (g === 'mode') s.params.mode = v;
        else if (g === 'up' && Number(v) !== s.up) { s.up = Number(v); syncControls(); if (s.cap && !s.busy) runPrepare(null); return; }
        syncControls(); schedule();
        return;
      }
      const sw = t.closest('[data-eg-switch]');
      if (sw && body.contains(sw)) { const k = sw.getAttribute('data-eg-switch'); s.params[k] = !s.params[k]; syncControls(); schedule(); return; }
      const b = t.closest('[data-eg-act]');
      if (b && body.contains(b) && !b.disabled && b.getAttribute('data-eg-act') !== 'hold') act(b.getAttribute('data-eg-act'));
    });
    on(body, 'input', (ev) => {
      const t = ev.target;
      const key = t && t.getAttribute ? t.getAttribute('data-eg-param') : null;
      if (!key) return;
      s.params[key] = Number(t.value);
      const v = body.querySelector('[data-eg-val="' + key + '"]');
      if (v) v.textContent = readout(key, s.params[key]);
      schedule();
    });
    const hold = q('[data-eg-act="hold"]');
    const holdOff = () => { if (s.showOrig) { s.showOrig = false; schedule(); } };
    on(hold, 'pointerdown', () => { if (!hold.disabled) { s.showOrig = true; schedule(); } });
    on(hold, 'pointerup', holdOff);
    on(hold, 'pointerleave', holdOff);

    // Preview: wheel zoom about the pointer, drags set the target, move a circle or pan.
    const toImage = (ev) => {
      const r = canvas.getBoundingClientRect();
      const k = canvas.width / Math.max(1, r.width);
      const px = (ev.clientX - r.left) * k, py = (ev.clientY - r.top) * k;
      return { px, py, x: (px - s.view.x) / s.view.s, y: (py - s.view.y) / s.view.s, k };
    };
    let drag = null;
    on(canvas, 'wheel', (ev) => {
      if (!s.image) return;
      ev.preventDefault();
      const p = toImage(ev);
      const ns = Core().clamp(s.view.s * Math.pow(1.0015, -ev.deltaY), 0.05, 40);
      s.view = { s: ns, x: p.px - p.x * ns, y: p.py - p.y * ns };
      schedule();
    }, { passive: false });
    on(canvas, 'dblclick', () => { fit(); schedule(); });
    on(canvas, 'pointerdown', (ev) => {
      if (!s.image || s.grid) return;
      const p = toImage(ev);
      drag = { kind: 'pan', sx: p.px, sy: p.py, vx: s.view.x, vy: s.view.y };
      if (s.editing && s.circles && ev.button === 0) {
        for (const side of Object.keys(s.circles)) {
          const c = s.circles[side];
          const hx = c[0] + c[2], hy = c[1];
          if (Math.hypot(p.x - hx, p.y - hy) * s.view.s <= 10 * p.k) { drag = { kind: 'radius', side }; break; }
          if (Math.hypot(p.x - c[0], p.y - c[1]) < c[2]) { drag = { kind: 'move', side, dx: p.x - c[0], dy: p.y - c[1] }; break; }
        }
      } else if (ev.button === 0 && s.params.mode === 'target' && s.eyes.length) {
        drag = { kind: 'target' };
        s.params.tx = p.x; s.params.ty = p.y;
        schedule();
      }
      try { canvas.setPointerCapture(ev.pointerId); } catch (_) { /* synthetic */ }
    });
    on(canvas, 'pointermove', (ev) => {
      if (!drag) return;
      const p = toImage(ev);
      if (drag.kind === 'pan') s.view = Object.assign({}, s.view, { x: drag.vx + p.px - drag.sx, y: drag.vy + p.py - drag.sy });
      else if (drag.kind === 'target') { s.params.tx = p.x; s.params.ty = p.y; }
      else if (drag.kind === 'move') { const c = s.circles[drag.side]; c[0] = p.x - drag.dx; c[1] = p.y - drag.dy; }
      else if (drag.kind === 'radius') { const c = s.circles[drag.side]; c[2] = Math.max(2, Math.hypot(p.x - c[0], p.y - c[1])); }
      schedule();
    });
    const endDrag = () => { drag = null; };
    on(canvas, 'pointerup', endDrag);
    on(canvas, 'pointercancel', endDrag);

    let ro = null;
    if (typeof root.ResizeObserver === 'function' && box) { ro = new root.ResizeObserver(() => sizeCanvas()); ro.observe(box); }
    sizeCanvas();
    body._twRun = capture;
    // What the panel shows, for the page's own checks: the view, the crops and the capture.
    body._egInfo = () => ({
      view: Object.assign({}, s.view), canvas: canvas ? [canvas.width, canvas.height] : null, grid: s.grid,
      sheet: s.sheet ? [s.sheet.width, s.sheet.height] : null, crops: s.eyes.map((e) => [e.x0, e.y0, e.w, e.h]),
      prep: s.prep ? { w: s.prep.w, h: s.prep.h, scale: s.prep.scale, inW: s.prep.inW, inH: s.prep.inH } : null,
      selection: s.cap ? Object.assign({}, s.cap.selection) : null,
    });
    syncControls();

    return () => {
      s.alive = false;
      s.epoch++;
      if (s.frame && typeof root.cancelAnimationFrame === 'function') { try { root.cancelAnimationFrame(s.frame); } catch (_) { /* done */ } }
      if (ro) ro.disconnect();
      for (const off of offs) off();
      if (body._twRun === capture) body._twRun = null;
      body._egInfo = null;
      release();
    };
  }

  function open() {
    const W = root.K4ToolWorkbench;
    if (!W || typeof W.open !== 'function') return Promise.reject(fail(T.noStrip, 'TOOL_OPEN_FAILED'));
    const P = root.PRESETS;
    const preset = P && typeof P.presetById === 'function' ? P.presetById(PRESET_ID) : null;
    const h = W.open('eyegaze', preset || { id: PRESET_ID });
    if (!h) return Promise.reject(fail(T.noStrip, 'TOOL_OPEN_FAILED'));
    return Promise.resolve(h);
  }

  root.K4EyeGaze = Object.freeze({ TEXT: T, PRESET_ID, WORKER_MS, configure, open, mount, paramsHtml, previewHtml, callWorker });
})(typeof window !== 'undefined' ? window : self);
