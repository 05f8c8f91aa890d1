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

  const K4AgentLookCore = { plan, niceStep, ticks, squareFit, rectOf, howToRead, FIT, KEEP_MS, MARGIN, COLORS };

  root.K4AgentLookCore = K4AgentLookCore;
  if (typeof module === 'object' && module.exports) module.exports = { K4AgentLookCore };
})(typeof window !== 'undefined' ? window : globalThis);
