/* PsdVideoCore — the pure planning behind process videos: comparing consecutive key frames,
 * deciding which steps to show and how each is animated, merging steps to fit a target length,
 * the camera (full view or close-up), the timeline (on the music's beats when there are any)
 * and the frame layouts of the four aspect ratios. It touches neither the page nor Photoshop,
 * so it runs the same in a worker or a test runner.
 *
 * Positions are shares (0..1) of the whole image, whatever the capture's resolution; a view is
 * [x, y, w, h] in those units. Rectangles of a frame layout are {x, y, w, h} in pixels. */
(function (root) {
  'use strict';

  const STEP_LABEL = Object.freeze({ wipe: '调色', reveal: '局部修改', morph: '液化' });
  // Layer kinds that only adjust colours: a step ending on one is always a colour wipe.
  const COLOR_KINDS = Object.freeze(['curves', 'hueSaturation', 'levels', 'colorBalance', 'selectiveColor', 'brightnessContrast',
    'brightnessEvent', 'photoFilter', 'vibrance', 'exposure', 'channelMixer', 'gradientMapClass', 'gradientMap', 'colorLookup',
    'blackAndWhite', 'solidColor']);
  // Frame sizes and the margins the platforms' own overlays may cover (the bottom and right of
  // 9:16 leave room for the title and the button column).
  const PRESETS = Object.freeze({
    '9:16': Object.freeze({ W: 1080, H: 1920, label: '抖音 / 快手 / 视频号', top: 0.10, bottom: 0.24, left: 0.05, right: 0.15 }),
    '3:4': Object.freeze({ W: 1080, H: 1440, label: '小红书', top: 0.06, bottom: 0.12, left: 0.05, right: 0.05 }),
    '16:9': Object.freeze({ W: 1920, H: 1080, label: 'B站 / YouTube', top: 0.05, bottom: 0.10, left: 0.04, right: 0.04 }),
    '4:5': Object.freeze({ W: 1080, H: 1350, label: 'Instagram', top: 0.05, bottom: 0.08, left: 0.05, right: 0.05 }),
  });
  const FULL = Object.freeze([0, 0, 1, 1]);
  const SKIP = Object.freeze({ manual: '手动去掉', blocked: 'PS 没能打开这一层', small: '变化太小', none: '没变化', aux: '辅助层（下一步又变回去）' });

  // ── utilities ─────────────────────────────────────────────────────────────────────────
  const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);
  function ease(t) { const x = clamp(Number(t) || 0, 0, 1); return x * x * (3 - 2 * x); }
  function lerpView(a, b, t) { const e = ease(t); return [0, 1, 2, 3].map((i) => a[i] + (b[i] - a[i]) * e); }
  function sameView(a, b) {
    if (!a || !b) return false;
    return Math.abs(a[0] - b[0]) + Math.abs(a[1] - b[1]) + Math.abs(a[2] - b[2]) + Math.abs(a[3] - b[3]) < 1e-6;
  }
  const isTempRaw = (name) => /^temp_raw_/i.test(String(name || ''));

  // ── comparing two key frames ──────────────────────────────────────────────────────────
  // A pixel changed when one of R, G, B moved by more than the threshold; it counts only when
  // at least 3 of its 8 neighbours changed too (off the border), so sensor noise, a single
  // stray pixel or a one-pixel line never makes a step.
  function compare(a, b, w, h, opts) {
    const threshold = opts && Number.isFinite(opts.threshold) ? opts.threshold : 6;
    const n = w * h;
    const raw = new Uint8Array(n);
    for (let i = 0, p = 0; i < n; i++, p += 4) {
      const d = Math.max(Math.abs(a[p] - b[p]), Math.abs(a[p + 1] - b[p + 1]), Math.abs(a[p + 2] - b[p + 2]));
      if (d > threshold) raw[i] = 1;
    }
    const mask = new Uint8Array(n);
    let count = 0, sx = 0, sy = 0, minX = w, minY = h, maxX = -1, maxY = -1;
    for (let y = 1; y < h - 1; y++) {
      for (let x = 1; x < w - 1; x++) {
        const i = y * w + x;
        if (!raw[i]) continue;
        const around = raw[i - w - 1] + raw[i - w] + raw[i - w + 1] + raw[i - 1] + raw[i + 1] + raw[i + w - 1] + raw[i + w] + raw[i + w + 1];
        if (around < 3) continue;
        mask[i] = 1;
        count++;
        sx += x; sy += y;
        if (x < minX) minX = x;
        if (x > maxX) maxX = x;
        if (y < minY) minY = y;
        if (y > maxY) maxY = y;
      }
    }
    if (!count) return { mask, w, h, ratio: 0, bbox: null, cx: 0.5, cy: 0.5 };
    return {
      mask, w, h, ratio: count / n,
      bbox: [minX / w, minY / h, (maxX + 1) / w, (maxY + 1) / h],
      cx: (sx / count + 0.5) / w, cy: (sy / count + 0.5) / h,
    };
  }

  // Block matching on grey values inside the change: a shape change (liquify, warp) moves
  // blocks; a colour change or new content does not.
  function motion(a, b, w, h, mask, opts) {
    const block = opts && opts.block > 0 ? opts.block : 8;
    const radius = opts && opts.radius > 0 ? opts.radius : 6;
    const n = w * h;
    const ga = new Float32Array(n), gb = new Float32Array(n);
    for (let i = 0, p = 0; i < n; i++, p += 4) {
      ga[i] = 0.299 * a[p] + 0.587 * a[p + 1] + 0.114 * a[p + 2];
      gb[i] = 0.299 * b[p] + 0.587 * b[p + 1] + 0.114 * b[p + 2];
    }
    const sad = (x, y, dx, dy) => {
      let s = 0;
      for (let j = 0; j < block; j++) {
        const ra = (y + j) * w + x, rb = (y + j + dy) * w + x + dx;
        for (let i = 0; i < block; i++) s += Math.abs(ga[ra + i] - gb[rb + i]);
      }
      return s;
    };
    let blocks = 0, moved = 0;
    for (let y = radius; y + block + radius <= h; y += block) {
      for (let x = radius; x + block + radius <= w; x += block) {
        let inMask = 0;
        for (let j = 0; j < block; j++) for (let i = 0; i < block; i++) inMask += mask[(y + j) * w + x + i] ? 1 : 0;
        if (inMask < 0.3 * block * block) continue;
        blocks++;
        const base = sad(x, y, 0, 0);
        let best = base, bdx = 0, bdy = 0;
        for (let dy = -radius; dy <= radius; dy++) {
          for (let dx = -radius; dx <= radius; dx++) {
            if (!dx && !dy) continue;
            const s = sad(x, y, dx, dy);
            if (s < best) { best = s; bdx = dx; bdy = dy; }
          }
        }
        if ((bdx || bdy) && best < 0.5 * base) moved++;
      }
    }
    return { blocks, movedShare: blocks ? moved / blocks : 0 };
  }

  function revealStyle(c) {
    if (!c || !c.bbox) return 'fade';
    const [x0, y0, x1, y1] = c.bbox;
    const bw = x1 - x0, bh = y1 - y0;
    const touch = x0 <= 0.01 || y0 <= 0.01 || x1 >= 0.99 || y1 >= 0.99;
    const fill = c.ratio / Math.max(1e-6, bw * bh);
    if (c.ratio < 0.004) return 'fade';
    if (touch && fill > 0.35 && bw * bh < 0.5) return 'slide';
    if (Math.max(bw / Math.max(bh, 1e-9), bh / Math.max(bw, 1e-9)) > 2.5) return 'brush';
    return 'grow';
  }

  // `mot` is a thunk: motion estimation only runs when the layer kind does not decide.
  function classify(key, c, mot) {
    if (key && COLOR_KINDS.includes(String(key.kind || ''))) return { mode: 'wipe', style: null };
    const m = typeof mot === 'function' ? mot() : null;
    const moved = !!(m && m.blocks >= 4 && m.movedShare > 0.5);
    if (c.ratio > 0.6) return { mode: moved ? 'morph' : 'wipe', style: null };
    if (moved) return { mode: 'morph', style: null };
    return { mode: 'reveal', style: revealStyle(c) };
  }

  function makeStep(keys, a, b, cmp, mot) {
    const c = cmp(a, b);
    const key = keys[b] || {};
    let kind;
    if (key.forceMode === 'wipe' || key.forceMode === 'morph') kind = { mode: key.forceMode, style: null };
    else if (key.forceMode === 'reveal') kind = { mode: 'reveal', style: revealStyle(c) };
    else kind = classify(key, c, () => mot(a, b, c));
    const label = STEP_LABEL[kind.mode];
    const title = String(key.title || '').trim();
    const name = title || (isTempRaw(key.name) ? 'AI ' + label : '') || String(key.name || '') || label;
    return {
      a, b, mode: kind.mode, style: kind.style, ratio: c.ratio, bbox: c.bbox, cx: c.cx, cy: c.cy,
      layerId: key.id, name, layerNames: [String(key.name || '')], titled: !!title,
      weight: 1 + 2.2 * Math.sqrt(c.ratio) + (kind.mode === 'morph' ? 0.6 : 0),
    };
  }

  // Which key frames become steps. Key frame 0 (the unretouched picture) is always kept; every
  // later one is measured against the last one kept.
  function planSteps(keys, cmp, mot, opts) {
    const o = opts || {};
    const minRatio = Number.isFinite(o.minRatio) ? o.minRatio : 0.0005;
    const excluded = o.excluded || {};
    const isOff = (k) => !!(k && excluded[k.id]);
    const kept = [0];
    const skipped = [];
    for (let i = 1; i < keys.length; i++) {
      const key = keys[i];
      if (isOff(key)) { skipped.push({ index: i, reason: SKIP.manual }); continue; }
      if (key.blocked) { skipped.push({ index: i, reason: SKIP.blocked, blocked: String(key.blocked) }); continue; }
      const p = kept[kept.length - 1];
      const r = cmp(p, i).ratio;
      if (key.forceInclude && r > 0) { kept.push(i); continue; }
      if (r < minRatio) {
        skipped.push(r > 0 ? { index: i, reason: SKIP.small } : { index: i, reason: SKIP.none, stuck: true });
        continue;
      }
      // A helper layer: it changes something and the next layer changes it back, so the two
      // together change far less than either alone.
      if (i + 1 < keys.length && !isOff(keys[i + 1])) {
        const rSkip = cmp(p, i + 1).ratio, rNext = cmp(i, i + 1).ratio;
        if (r > 0.02 && rNext > 0.02 && rSkip < 0.4 * Math.min(r, rNext)) { skipped.push({ index: i, reason: SKIP.aux }); continue; }
      }
      kept.push(i);
    }
    const steps = [];
    for (let j = 1; j < kept.length; j++) steps.push(makeStep(keys, kept[j - 1], kept[j], cmp, mot));
    return { steps, skipped };
  }

  // Merges the lightest neighbouring pair until every step can last the minimum length.
  function fitSteps(keys, steps, cmp, mot, opts) {
    const o = opts || {};
    const minStep = Number.isFinite(o.minStep) ? o.minStep : 1.0;
    const available = (Number(o.target) || 0) - (Number(o.intro) || 0) - (Number(o.outro) || 0);
    let list = steps.slice();
    while (list.length > 1 && list.length * minStep > available) {
      let at = 0, lightest = Infinity;
      for (let i = 0; i + 1 < list.length; i++) {
        const w = list[i].weight + list[i + 1].weight;
        if (w < lightest) { lightest = w; at = i; }
      }
      const s1 = list[at], s2 = list[at + 1];
      const merged = makeStep(keys, s1.a, s2.b, cmp, mot);
      merged.name = s1.name === s2.name ? s1.name : s1.name + ' + ' + s2.name;
      merged.titled = !!(s1.titled || s2.titled);
      merged.layerNames = s1.layerNames.concat(s2.layerNames);
      list = list.slice(0, at).concat([merged], list.slice(at + 2));
    }
    return list;
  }

  // ── camera ────────────────────────────────────────────────────────────────────────────
  // The largest window of the box's aspect inside the image, around the focus point.
  function fullView(imgAspect, boxAspect, focus) {
    if (Math.abs(imgAspect - boxAspect) < 1e-3) return FULL.slice();
    const f = focus || { x: 0.5, y: 0.5 };
    const fx = Number.isFinite(f.x) ? f.x : 0.5, fy = Number.isFinite(f.y) ? f.y : 0.5;
    let w = 1, h = 1;
    if (boxAspect < imgAspect) w = boxAspect / imgAspect;
    else h = imgAspect / boxAspect;
    return [clamp(fx - w / 2, 0, 1 - w), clamp(fy - h / 2, 0, 1 - h), w, h];
  }

  function zoomView(bbox, imgAspect, boxAspect, full) {
    const [x0, y0, x1, y1] = bbox;
    const cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    let w = (x1 - x0) * 1.6, h = (y1 - y0) * 1.6;
    // The view's own width : height in image shares that makes the box's aspect in pixels.
    const r = boxAspect / imgAspect;
    if (w / Math.max(h, 1e-9) < r) w = h * r;
    else h = w / r;
    if (w < 0.3 * full[2]) { w = 0.3 * full[2]; h = w / r; }
    if (w > full[2] + 1e-9 || h > full[3] + 1e-9) return full.slice();
    return [clamp(cx - w / 2, 0, 1 - w), clamp(cy - h / 2, 0, 1 - h), w, h];
  }

  const contains = (v, b, tol) => v[0] <= b[0] + tol && v[1] <= b[1] + tol && v[0] + v[2] >= b[2] - tol && v[1] + v[3] >= b[3] - tol;

  function planCamera(steps, imgAspect, boxAspect, focus, opts) {
    const o = opts || {};
    const limit = Number.isFinite(o.zoomArea) ? o.zoomArea : 0.2;
    const zoomAspect = Number(o.zoomAspect) > 0 ? Number(o.zoomAspect) : boxAspect;
    const full = fullView(imgAspect, boxAspect, focus);
    let cur = full;
    for (const s of steps) {
      const b = s.bbox;
      const area = b ? (b[2] - b[0]) * (b[3] - b[1]) : 1;
      let cam;
      if (!b || area >= limit || s.mode === 'wipe') cam = full;
      else if (!sameView(cur, full) && contains(cur, b, 1e-4)) cam = cur;
      else cam = zoomView(b, imgAspect, zoomAspect, full);
      s.cam = cam;
      s.zoom = !sameView(cam, full);
      cur = cam;
    }
    return { steps, full };
  }

  // ── timeline ──────────────────────────────────────────────────────────────────────────
  function timeline(steps, full, opts) {
    const o = opts || {};
    const intro = Number(o.intro) || 0, outro = Number(o.outro) || 0;
    const minStep = Number.isFinite(o.minStep) ? o.minStep : 1.0;
    const maxStep = Number.isFinite(o.maxStep) ? o.maxStep : 3.2;
    const period = Number(o.period) > 0 ? Number(o.period) : 0;
    const first = period ? Number(o.firstBeat) || 0 : 0;
    const snap = (t, least) => first + Math.max(least, Math.round((t - first) / period)) * period;
    const available = (Number(o.target) || 0) - intro - outro;
    let total = 0;
    for (const s of steps) total += s.weight;
    if (!total) total = 1;
    const introEnd = period ? snap(intro, 1) : intro;
    let t = introEnd;
    let camBefore = full;
    steps.forEach((s, i) => {
      const wanted = clamp(available * s.weight / total, minStep, maxStep);
      let length = wanted;
      if (period) {
        const q = wanted / period;
        let n = Math.max(1, Math.round(q));
        // An odd count above two feels off the bar: it moves to the even neighbour nearer
        // to what was wanted.
        if (n > 2 && n % 2 === 1) n = q > n ? n + 1 : n - 1;
        length = n * period;
        s.beats = n;
      }
      const next = steps[i + 1];
      const camIn = sameView(camBefore, s.cam) ? 0 : Math.min(0.5, 0.3 * length);
      const camOut = s.zoom && (!next || (!sameView(next.cam, s.cam) && !next.zoom)) ? Math.min(0.5, 0.25 * length) : 0;
      s.t0 = t;
      s.dur = length;
      s.camFrom = camBefore;
      s.camIn = camIn;
      s.camOut = camOut;
      s.trans = 0.72 * (length - camIn - camOut);
      s.hold = length - camIn - camOut - s.trans;
      camBefore = camOut > 0 ? full : s.cam;
      t += length;
    });
    const outroStart = t;
    const end = period ? snap(outroStart + outro, 0) : outroStart + outro;
    return { introEnd, outroStart, end };
  }

  // ── frame layouts ─────────────────────────────────────────────────────────────────────
  function layout(presetKey, imgW, imgH, bgMode) {
    const P = PRESETS[presetKey] || PRESETS['9:16'];
    const key = PRESETS[presetKey] ? presetKey : '9:16';
    const W = P.W, H = P.H, u = Math.min(W, H);
    const safe = { x: P.left * W, y: P.top * H, w: W * (1 - P.left - P.right), h: H * (1 - P.top - P.bottom) };
    const capH = Math.round(0.11 * u);
    const captionOverlay = { x: safe.x, y: safe.y + safe.h - capH, w: safe.w, h: capH, overlay: true };
    const frame = { x: 0, y: 0, w: W, h: H };
    let box, caption;
    if (bgMode === 'fill') {
      box = { x: 0, y: 0, w: W, h: H };
      caption = Object.assign({}, captionOverlay);
    } else {
      // 9:16 lets the picture pass under the right-hand button column; its text may not.
      const area = key === '9:16' ? { x: 0.03 * W, y: safe.y, w: 0.94 * W } : { x: safe.x, y: safe.y, w: safe.w };
      area.h = safe.h - capH - 0.02 * u;
      const aspect = imgW > 0 && imgH > 0 ? imgW / imgH : 1;
      let pw = area.w, ph = pw / aspect;
      if (ph > area.h) { ph = area.h; pw = ph * aspect; }
      box = { x: Math.round(area.x + (area.w - pw) / 2), y: Math.round(area.y + (area.h - ph) / 2), w: Math.round(pw), h: Math.round(ph) };
      caption = { x: safe.x, y: box.y + box.h + 0.025 * u, w: safe.w, h: capH, overlay: false };
    }
    return {
      preset: key, label: P.label, W, H, unit: u, safe, bgMode: bgMode === 'fill' || bgMode === 'solid' ? bgMode : 'blur',
      box, caption, captionOverlay, frame,
      watermark: { x: safe.x + safe.w, y: safe.y + 0.01 * u, size: Math.round(0.024 * u) },
    };
  }

  const api = Object.freeze({
    STEP_LABEL, COLOR_KINDS, PRESETS, SKIP,
    compare, motion, classify, revealStyle, makeStep, planSteps, fitSteps,
    planCamera, fullView, zoomView, timeline, layout,
    clamp, ease, lerpView, sameView,
  });
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root && !root.PsdVideoCore) root.PsdVideoCore = api;
})(typeof self !== 'undefined' ? self : globalThis);
