// Geometry of the assistant's canvas look and of its coordinate selections. The model reads
// coordinates off rulers labelled in full-resolution document pixels, and its tight boxes become
// square selections that always contain the whole object.
(function (root) {
  'use strict';

  const FIT = Object.freeze({ padPercent: 15, minPadPercent: 10, maxPadPercent: 100, minPadPx: 24 });
  const KEEP_MS = 15 * 60 * 1000;
  const MARGIN = Object.freeze({ left: 64, right: 64, top: 30, bottom: 30 });
  const COLORS = ['#ff2d2d', '#00b7ff', '#ffd400', '#22e06a', '#ff4fe6'];

  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const fail = (code, message) => Object.assign(new Error(message), { code });

  function niceStep(span, target) {
    const raw = Math.max(1, span) / Math.max(1, target);
    const p = Math.pow(10, Math.floor(Math.log10(raw)));
    const steps = p >= 10 ? [1, 2, 2.5, 5, 10] : [1, 2, 5, 10];
    const m = steps.find((s) => s * p >= raw) || 10;
    return Math.max(1, Math.round(m * p));
  }

  // Multiples of `step` in [start, end]; `skip` leaves out the multiples of a coarser step.
  function ticks(start, end, step, skip) {
    const out = [];
    if (!(step > 0) || !(end >= start)) return out;
    for (let v = Math.ceil(start / step) * step; v <= end; v += step) {
      if (skip > 0 && v % skip === 0) continue;
      out.push(v);
    }
    return out;
  }

  function rectOf(r, what) {
    const ok = isObject(r) && ['left', 'top', 'right', 'bottom'].every((k) => typeof r[k] === 'number' && Number.isFinite(r[k])) && r.left < r.right && r.top < r.bottom;
    if (!ok) throw fail('AGENT_LOOK_PARAMS', what + '的坐标无效：要给原图像素坐标 left、top、right、bottom，并且 left < right、top < bottom');
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  }

  function plan(shown, imageWidth, imageHeight, marks) {
    const longEdge = Math.max(1, imageWidth, imageHeight);
    const zoom = Math.min(Math.max(1, Math.min(4, 900 / longEdge)), 1600 / longEdge);
    const w = Math.max(1, Math.round(imageWidth * zoom));
    const h = Math.max(1, Math.round(imageHeight * zoom));
    const sw = shown.right - shown.left;
    const sh = shown.bottom - shown.top;
    const sx = w / sw;
    const sy = h / sh;
    const step = niceStep(Math.max(sw, sh), Math.max(w, h) / 90);
    const minor = step % 5 === 0 && (step / 5) * Math.min(sx, sy) >= 8 ? step / 5 : 0;
    const x = (v) => MARGIN.left + (v - shown.left) * sx;
    const y = (v) => MARGIN.top + (v - shown.top) * sy;
    return {
      zoom, width: w, height: h, sx, sy, step, minor, x, y,
      canvasWidth: w + MARGIN.left + MARGIN.right,
      canvasHeight: h + MARGIN.top + MARGIN.bottom,
      xTicks: ticks(shown.left, shown.right, step),
      yTicks: ticks(shown.top, shown.bottom, step),
      xMinor: minor ? ticks(shown.left, shown.right, minor, step) : [],
      yMinor: minor ? ticks(shown.top, shown.bottom, minor, step) : [],
      marks: (Array.isArray(marks) ? marks : []).map((m, i) => ({
        label: m.label, shape: m.shape, color: COLORS[i % COLORS.length],
        x0: x(m.left), y0: y(m.top), x1: x(m.right), y1: y(m.bottom),
      })),
    };
  }

  // Priorities: the whole object inside, then square, then the extra margin.
  function squareFit(rect, docWidth, docHeight, options) {
    const o = isObject(options) ? options : {};
    const W = Number(docWidth);
    const H = Number(docHeight);
    if (!(W > 0) || !(H > 0)) throw fail('ASSISTANT_SELECT_NO_DOCUMENT', '不知道画布多大，没法定选区');
    const l = Math.floor(Math.max(0, Math.min(W, rect.left)));
    const t = Math.floor(Math.max(0, Math.min(H, rect.top)));
    const r = Math.ceil(Math.max(0, Math.min(W, rect.right)));
    const b = Math.ceil(Math.max(0, Math.min(H, rect.bottom)));
    const w = r - l;
    const h = b - t;
    if (w < 1 || h < 1) throw fail('ASSISTANT_SELECT_OUTSIDE', '框在画布外面（画布 ' + W + '×' + H + '），坐标可能量错了，请重新看图');
    const padPercent = Number.isFinite(o.padPercent) ? o.padPercent : FIT.padPercent;
    const minPadPx = Number.isFinite(o.minPadPx) ? o.minPadPx : FIT.minPadPx;
    const long = Math.max(w, h);
    const pad = Math.max(minPadPx, Math.round((long * padPercent) / 100));
    const notes = [];
    let shape = o.shape === 'ellipse' ? 'ellipse' : 'rect';
    const limit = Math.min(W, H);
    let base = shape === 'ellipse' ? Math.ceil(Math.hypot(w, h)) : long;
    if (shape === 'ellipse' && base > limit) {
      shape = 'rect';
      base = long;
      notes.push('圆形选区要包住这个东西就超出画布了，改成了矩形');
    }
    let sw; let sh;
    if (base <= limit) {
      sw = sh = Math.min(base + 2 * pad, limit);
      if (sw < base + 2 * pad) notes.push('画布不够大，往外多包的那圈缩小了（保正方形）');
    } else {
      sw = Math.min(W, base + 2 * pad);
      sh = Math.min(H, base + 2 * pad);
      notes.push('这个东西比画布的短边还大，没法做成正方形，只能做成 ' + sw + '×' + sh);
    }
    const place = (start, end, span, size) => {
      let s = Math.round((start + end) / 2 - span / 2);
      s = Math.min(s, start);
      s = Math.max(s, end - span);
      return Math.min(Math.max(s, 0), size - span);
    };
    const left = place(l, r, sw, W);
    const top = place(t, b, sh, H);
    const out = { left, top, right: left + sw, bottom: top + sh };
    if (shape === 'ellipse') {
      const cx = left + sw / 2; const cy = top + sh / 2; const rx = sw / 2; const ry = sh / 2;
      const inside = [[l, t], [r, t], [l, b], [r, b]].every(([px, py]) => ((px - cx) / rx) ** 2 + ((py - cy) / ry) ** 2 <= 1 + 1e-9);
      if (!inside) { shape = 'rect'; notes.push('贴着画布边，圆形选区包不住整个东西，改成了矩形'); }
    }
    if (!notes.length && Math.min(l - out.left, t - out.top, out.right - r, out.bottom - b) < Math.min(pad, 8)) notes.push('贴着画布边，那一边多包的少一些');
    return Object.assign(out, { shape, square: sw === sh, notes });
  }

  function howToRead(doc, shown, p, labels) {
    return '图已附上。四周刻度和图上格线标的都是【原图像素坐标】（x 向右、y 向下；原图 ' + doc.docWidth + '×' + doc.docHeight + '）。'
      + '这张图显示的是原图 x ' + shown.left + '～' + shown.right + '、y ' + shown.top + '～' + shown.bottom + ' 这一块，每格 ' + p.step + ' 像素'
      + (p.minor ? '，刻度尺上的短线每 ' + p.minor + ' 像素一条' : '') + '。'
      + '报坐标直接读刻度，不要按这张图自己的像素去算。要更准就用 region 放大那一块再看；定好了先用 marks 画框核对，框准了再建选区。'
      + (labels && labels.length ? '这次画的框：' + labels.join('、') + '（颜色按顺序：红、蓝、黄、绿、粉）。' : '');
  }

  function paint(ctx, p, image, shown) {
    const W = p.canvasWidth; const H = p.canvasHeight;
    const x0 = MARGIN.left; const y0 = MARGIN.top; const x1 = x0 + p.width; const y1 = y0 + p.height;
    ctx.fillStyle = '#1b1d22';
    ctx.fillRect(0, 0, W, H);
    ctx.drawImage(image, x0, y0, p.width, p.height);
    const line = (ax, ay, bx, by) => { ctx.beginPath(); ctx.moveTo(ax, ay); ctx.lineTo(bx, by); ctx.stroke(); };
    for (const [width, colour] of [[3, 'rgba(0,0,0,0.45)'], [1, 'rgba(255,255,255,0.75)']]) {
      ctx.lineWidth = width; ctx.strokeStyle = colour;
      for (const v of p.xTicks) { const x = Math.round(p.x(v)) + 0.5; line(x, y0, x, y1); }
      for (const v of p.yTicks) { const y = Math.round(p.y(v)) + 0.5; line(x0, y, x1, y); }
    }
    ctx.strokeStyle = '#cfd3da'; ctx.lineWidth = 1;
    const rulerX = (v, len) => { const x = Math.round(p.x(v)) + 0.5; line(x, y0 - len, x, y0); line(x, y1, x, y1 + len); };
    const rulerY = (v, len) => { const y = Math.round(p.y(v)) + 0.5; line(x0 - len, y, x0, y); line(x1, y, x1 + len, y); };
    p.xMinor.forEach((v) => rulerX(v, 5)); p.yMinor.forEach((v) => rulerY(v, 5));
    p.xTicks.forEach((v) => rulerX(v, 9)); p.yTicks.forEach((v) => rulerY(v, 9));
    ctx.fillStyle = '#ffffff'; ctx.font = 'bold 13px sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'bottom'; p.xTicks.forEach((v) => ctx.fillText(String(v), p.x(v), y0 - 11));
    ctx.textBaseline = 'top'; p.xTicks.forEach((v) => ctx.fillText(String(v), p.x(v), y1 + 11));
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'right'; p.yTicks.forEach((v) => ctx.fillText(String(v), x0 - 11, p.y(v)));
    ctx.textAlign = 'left'; p.yTicks.forEach((v) => ctx.fillText(String(v), x1 + 11, p.y(v)));
    for (const m of p.marks) {
      const trace = () => {
        ctx.beginPath();
        if (m.shape === 'ellipse') ctx.ellipse((m.x0 + m.x1) / 2, (m.y0 + m.y1) / 2, Math.abs(m.x1 - m.x0) / 2, Math.abs(m.y1 - m.y0) / 2, 0, 0, Math.PI * 2);
        else ctx.rect(m.x0, m.y0, m.x1 - m.x0, m.y1 - m.y0);
        ctx.stroke();
      };
      ctx.lineWidth = 5; ctx.strokeStyle = 'rgba(0,0,0,0.6)'; trace();
      ctx.lineWidth = 3; ctx.strokeStyle = m.color; trace();
      ctx.font = 'bold 14px sans-serif';
      const tw = ctx.measureText(m.label).width + 10;
      ctx.fillStyle = m.color; ctx.fillRect(m.x0, m.y0 - 20, tw, 20);
      ctx.fillStyle = '#000000'; ctx.textAlign = 'left'; ctx.textBaseline = 'middle'; ctx.fillText(m.label, m.x0 + 5, m.y0 - 10);
    }
    return shown;
  }

  const posInt = (v) => Number.isInteger(v) && v > 0;
  const LETTERS = 'ABCDEFGHIJ';

  function createService(hostIn) {
    const host = isObject(hostIn) ? hostIn : {};
    const now = typeof host.now === 'function' ? host.now : () => Date.now();
    let docs = new Map();
    let latest = null;
    let epoch = 0;
    const guard = (e, message) => { if (e !== epoch) throw fail('AGENT_LOOK_CONTEXT_CHANGED', message); };

    function remember(d) {
      if (!isObject(d)) return null;
      const docWidth = d.docWidth !== undefined ? d.docWidth : d.width;
      const docHeight = d.docHeight !== undefined ? d.docHeight : d.height;
      if (d.docId === undefined || d.docId === null || !posInt(docWidth) || !posInt(docHeight)) return null;
      const entry = { docId: d.docId, docName: d.docName === undefined ? '' : String(d.docName), docWidth, docHeight, at: now() };
      docs.delete(String(d.docId));
      docs.set(String(d.docId), entry);
      while (docs.size > 8) docs.delete(docs.keys().next().value);
      latest = entry;
      return entry;
    }

    function clear() { docs = new Map(); latest = null; epoch += 1; }

    async function look(args) {
      const a = isObject(args) ? args : {};
      const e = epoch;
      const region = a.region === undefined || a.region === null ? null : rectOf(a.region, '要放大看的区域');
      const given = Array.isArray(a.marks) ? a.marks : [];
      if (given.length > 5) throw fail('AGENT_LOOK_PARAMS', '一次最多画 5 个核对框');
      const marks = given.map((m, i) => Object.assign(rectOf(m, '核对框'), {
        label: Array.from((isObject(m) && typeof m.label === 'string' && m.label.trim()) || LETTERS[i]).slice(0, 6).join(''),
        shape: isObject(m) && m.shape === 'ellipse' ? 'ellipse' : 'rect',
      }));
      const params = { maxEdge: 1536, expiresAt: now() + 120000 };
      if (a.docId !== undefined && a.docId !== null) params.docId = a.docId;
      if (region) params.region = region;
      const cap = await host.capture(params);
      guard(e, '账号或会话已经切换，这次看图作废');
      const c = isObject(cap) ? cap : {};
      if (c.docId === undefined || c.docId === null || !c.imageBase64 || ![c.width, c.height, c.docWidth, c.docHeight].every(posInt)) {
        throw fail('AGENT_LOOK_CAPTURE_INVALID', '没有拿到完整、尺寸明确的 Photoshop 画布');
      }
      const whole = { left: 0, top: 0, right: c.docWidth, bottom: c.docHeight };
      const r = isObject(c.region) && c.region.right > c.region.left && c.region.bottom > c.region.top ? c.region : null;
      const shown = r ? { left: r.left, top: r.top, right: r.right, bottom: r.bottom } : whole;
      const askedWhole = region && region.left <= 0 && region.top <= 0 && region.right >= c.docWidth && region.bottom >= c.docHeight;
      if (region && !askedWhole && !r) throw fail('AGENT_LOOK_REGION_IGNORED', 'Photoshop 联动插件还是旧版，不认「放大看某一块」：请用户在 UXP Developer Tool 里 Reload 联动插件');
      let image;
      try { image = await host.decode(c.mime || 'image/jpeg', c.imageBase64); } catch (_) { image = null; }
      guard(e, '账号或会话已经切换，这次看图作废');
      if (!image) throw fail('AGENT_LOOK_DECODE', '读到的画布图片解不开');
      const p = plan(shown, c.width, c.height, marks);
      const surface = host.canvas(p.canvasWidth, p.canvasHeight);
      paint(surface.getContext('2d'), p, image, shown);
      const base64 = await surface.toBase64();
      guard(e, '账号或会话已经切换，这次看图作废');
      if (!base64) throw fail('AGENT_LOOK_ENCODE', '画好刻度的图导不出来');
      const doc = remember({ docId: c.docId, docName: c.docName, docWidth: c.docWidth, docHeight: c.docHeight }) || c;
      return {
        ok: true, docId: c.docId, docName: c.docName, docWidth: c.docWidth, docHeight: c.docHeight, shown, gridStep: p.step,
        selection: c.selection || null, marks: marks.map((m) => ({ label: m.label, left: m.left, top: m.top, right: m.right, bottom: m.bottom, shape: m.shape })),
        howToRead: howToRead(doc, shown, p, marks.map((m) => m.label)),
        __modelImage: { mime: 'image/jpeg', base64 },
      };
    }

    async function select(args) {
      const a = isObject(args) ? args : {};
      const e = epoch;
      const given = Array.isArray(a.shapes) ? a.shapes : [];
      if (given.length < 1 || given.length > 10) throw fail('ASSISTANT_SELECT_INVALID', '一次给 1～10 个框');
      const asked = given.map((s) => Object.assign(rectOf(s, '选区框'), { shape: isObject(s) && s.shape === 'ellipse' ? 'ellipse' : 'rect' }));
      const hasId = a.docId !== undefined && a.docId !== null;
      let doc = hasId ? docs.get(String(a.docId)) || null : latest;
      if (!doc && !hasId) {
        const active = typeof host.activeDoc === 'function' ? await host.activeDoc() : null;
        guard(e, '账号或会话已经切换');
        doc = remember(active);
      }
      if (!doc) throw fail('ASSISTANT_SELECT_NO_DOCUMENT', hasId ? '没看过这张图（docId ' + a.docId + '），坐标对不上号：先用看图工具看一眼再建选区' : '没有打开的 Photoshop 文档');
      if (now() - doc.at > KEEP_MS) throw fail('ASSISTANT_SELECT_EXPIRED', '这张图是 15 分钟以前看的，画面可能变了：先重新看图，再建选区');
      const exact = a.exact === true;
      const padPercent = Math.min(FIT.maxPadPercent, Math.max(FIT.minPadPercent, Number.isFinite(a.padPercent) ? a.padPercent : FIT.padPercent));
      const notes = [];
      const shapes = asked.map((r) => {
        if (exact) return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, shape: r.shape };
        const f = squareFit(r, doc.docWidth, doc.docHeight, { padPercent, shape: r.shape });
        f.notes.forEach((n) => { if (!notes.includes(n)) notes.push(n); });
        return { left: f.left, top: f.top, right: f.right, bottom: f.bottom, shape: f.shape };
      });
      const reply = await host.select({ docId: doc.docId, docName: doc.docName, docWidth: doc.docWidth, docHeight: doc.docHeight, shapes, mode: a.mode === 'add' ? 'add' : 'replace', expiresAt: doc.at + KEEP_MS });
      guard(e, '账号或会话已经切换');
      if (!isObject(reply) || !reply.applied) throw fail('ASSISTANT_SELECT_FAILED', 'Photoshop 没有确认选区已经建立');
      const out = Object.assign({ ok: true }, reply, { fit: exact ? 'exact' : 'square', selected: shapes, asked: asked.map((r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom, shape: r.shape })) });
      if (!exact) out.padPercent = padPercent;
      if (notes.length) out.fitNotes = notes;
      if (typeof host.framing === 'function') { try { const v = host.framing(out.asked, shapes, { width: doc.docWidth, height: doc.docHeight }); if (v) out.framingCheck = v; } catch (_) {} }
      return out;
    }

    return { look, select, remember, clear, latest: () => latest };
  }

  const K4AgentLookCore = { createService, paint, plan, niceStep, ticks, squareFit, rectOf, howToRead, FIT, KEEP_MS, MARGIN, COLORS };

  function linkCall(action, params, timeoutMs) {
    if (typeof root.linkOnce !== 'function') return Promise.reject(fail('AGENT_LOOK_TIMEOUT', 'Photoshop 没有响应，请确认联动插件已连接'));
    let timer;
    const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(fail('AGENT_LOOK_TIMEOUT', 'Photoshop 没有响应，请确认联动插件已连接')), timeoutMs || 45000); });
    const run = Promise.resolve(root.linkOnce(action, params)).then((r) => {
      if (isObject(r) && r.ok === false) {
        const e = r.error;
        throw Object.assign(new Error(isObject(e) ? String(e.message || '执行失败') : String(e || '执行失败')), { code: r.code ? String(r.code) : isObject(e) && e.code ? String(e.code) : 'PS_ACTION_FAILED' });
      }
      return isObject(r) && 'data' in r ? r.data : r;
    });
    return Promise.race([run, timeout]).finally(() => clearTimeout(timer));
  }

  function surface(w, h) {
    const c = typeof root.OffscreenCanvas === 'function' ? new root.OffscreenCanvas(w, h) : Object.assign(root.document.createElement('canvas'), { width: w, height: h });
    return {
      getContext: (k) => c.getContext(k),
      toBase64: async () => {
        const blob = typeof c.convertToBlob === 'function' ? await c.convertToBlob({ type: 'image/jpeg', quality: 0.88 }) : await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.88));
        if (!blob || !blob.size) return '';
        const bytes = new Uint8Array(await blob.arrayBuffer());
        let s = '';
        for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        return root.btoa(s);
      },
    };
  }

  // The page's own services: the link queue, image decoding and a drawing surface.
  function pageHost() {
    return {
      capture: (p) => linkCall('ps.assistant.capture', p),
      select: (p) => linkCall('ps.assistant.selectShapes', p),
      activeDoc: async () => {
        const r = await linkCall('ps.selection.rect', {}, 15000);
        return isObject(r) && r.hasDoc !== false && r.docId !== undefined ? { docId: r.docId, docName: r.docName, docWidth: r.docWidth, docHeight: r.docHeight } : null;
      },
      decode: async (mime, base64) => root.createImageBitmap(new root.Blob([Uint8Array.from(root.atob(base64), (ch) => ch.charCodeAt(0))], { type: mime })),
      canvas: surface,
      now: () => Date.now(),
      framing: (a, s, d) => { const F = root.K4PEFraming; return F && typeof F.check === 'function' ? F.check(a, s, d.width, d.height) : null; },
    };
  }

  let pageService = null;
  const service = () => { if (!pageService) pageService = createService(pageHost()); return pageService; };
  const K4AgentLook = {
    look: (a) => service().look(a),
    select: (a) => service().select(a),
    remember: (d) => service().remember(d),
    clear: () => service().clear(),
    configure: (host) => { pageService = createService(Object.assign(pageHost(), isObject(host) ? host : {})); return pageService; },
  };
  root.K4AgentLook = K4AgentLook;
  if (root.addEventListener && typeof root.addEventListener === 'function') {
    try { root.addEventListener('lumivander:storage-context', () => { if (pageService) pageService.clear(); }); } catch (_) {}
  }

  root.K4AgentLookCore = K4AgentLookCore;
  if (typeof module === 'object' && module.exports) module.exports = { K4AgentLookCore, K4AgentLook };
})(typeof window !== 'undefined' ? window : globalThis);
