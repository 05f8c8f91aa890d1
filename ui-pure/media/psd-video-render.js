/* PsdVideoRender — turns a document's key frames into the process video: the analysis into
 * steps, the plan of one aspect ratio and background, any frame of the video at a given time
 * (Canvas 2D), and the whole video as H.264 with optional AAC music in an MP4, plus a cover.
 * The same drawing serves the live preview (frames on demand) and the export.
 *
 * The encoders are the page's WebCodecs, or the shell's own through K4NativeCodecs where the
 * shell says the web view's do not work; mp4-muxer writes the file either way. */
(function (root) {
  'use strict';

  const Core = () => root.PsdVideoCore;
  const Beats = () => root.PsdVideoBeats;
  const AW = 540;
  const FPS = 30;
  const INTRO = 1.2;
  const OUTRO = 4.2;
  const END_CARD = 1.2;
  const MARK = '柳青禾 · 晴岚画匣';
  const FONT = '"Microsoft YaHei", "Noto Sans CJK SC", sans-serif';
  const QUEUE = 6;
  const RATE = 48000;
  const AUDIO_BLOCK = 4800;

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);
  const round2 = (v) => Math.round(v * 100) / 100;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const nowMs = () => (root.performance && root.performance.now ? root.performance.now() : Date.now());
  function fail(message, code) { const e = new Error(message); e.code = code || 'PSDVIDEO_RENDER_FAILED'; return e; }
  const cancelled = () => fail('已取消', 'PSDVIDEO_CANCELLED');

  function makeCanvas(w, h) {
    const d = root.document;
    if (d && typeof d.createElement === 'function') {
      const c = d.createElement('canvas');
      c.width = w;
      c.height = h;
      return c;
    }
    return new root.OffscreenCanvas(w, h);
  }

  // ── analysis ────────────────────────────────────────────────────────────────────────
  function prepare(src) {
    const C = Core();
    const keys = (src && src.keys) || [];
    if (!keys.length || !keys[0].image) throw fail('没有关键帧可以分析');
    const W0 = keys[0].image.width, H0 = keys[0].image.height;
    const AH = Math.max(1, Math.round(AW * H0 / W0));
    const c = makeCanvas(AW, AH);
    const g = c.getContext('2d', { willReadFrequently: true });
    g.imageSmoothingQuality = 'high';
    const pixels = keys.map((k) => {
      g.clearRect(0, 0, AW, AH);
      if (k.image) g.drawImage(k.image, 0, 0, AW, AH);
      return g.getImageData(0, 0, AW, AH).data;
    });
    const cache = new Map();
    const cmp = (i, j) => {
      const key = i + '-' + j;
      let r = cache.get(key);
      if (!r) { r = C.compare(pixels[i], pixels[j], AW, AH); cache.set(key, r); }
      return r;
    };
    const mot = (i, j, c0) => C.motion(pixels[i], pixels[j], AW, AH, (c0 || cmp(i, j)).mask);
    const meta = keys.map((k) => ({
      id: k.id, name: str(k.name), kind: str(k.kind), title: str(k.title), forceMode: str(k.forceMode),
      forceInclude: !!k.forceInclude, blocked: str(k.blocked),
    }));
    const planned = C.planSteps(meta, cmp, mot, { excluded: src.excluded || {} });
    return { src, keys: meta, W0, H0, AW, AH, pixels, cmp, mot, steps: planned.steps, skipped: planned.skipped };
  }

  // ── plan ────────────────────────────────────────────────────────────────────────────
  function buildPlan(an, opts) {
    const C = Core();
    const o = opts || {};
    const beat = o.beat || null;
    const target = Number(o.target) > 0 ? Number(o.target) : 30;
    const lay = C.layout(o.preset || '9:16', an.W0, an.H0, o.bgMode || 'blur');
    const minStep = beat ? Math.max(1.0, 2 * 0.95 * beat.period) : 1.1;
    const fitted = C.fitSteps(an.keys, an.steps, an.cmp, an.mot, { target, intro: INTRO, outro: OUTRO, minStep });
    const steps = fitted.map((s) => Object.assign({}, s));
    const last = an.keys.length - 1;
    const whole = last > 0 ? an.cmp(0, last) : null;
    const focus = whole && whole.bbox ? { x: whole.cx, y: whole.cy } : { x: 0.5, y: 0.5 };
    const imgAspect = an.W0 / an.H0, boxAspect = lay.box.w / lay.box.h;
    const { full } = C.planCamera(steps, imgAspect, boxAspect, focus, { zoomAspect: lay.W / lay.H });
    // The music is cut so that the video starts on a beat: the grid starts at 0.
    const tl = C.timeline(steps, full, { intro: INTRO, outro: OUTRO, target, minStep: 1.0, maxStep: 3.2, period: beat ? beat.period : 0, firstBeat: 0 });
    return { lay, steps, full, tl };
  }

  // One piece of music is analysed once.
  const beatCache = new WeakMap();
  function beatOf(music) {
    if (!music || typeof music.getChannelData !== 'function') return null;
    if (beatCache.has(music)) return beatCache.get(music);
    const a = music.getChannelData(0);
    let pcm = a;
    if (music.numberOfChannels >= 2) {
      const b = music.getChannelData(1);
      pcm = new Float32Array(a.length);
      for (let i = 0; i < a.length; i++) pcm[i] = (a[i] + b[i]) / 2;
    }
    const grid = Beats().detect(pcm, music.sampleRate);
    beatCache.set(music, grid);
    return grid;
  }

  function zoomRequestsFor(an, opts) {
    const o = opts || {};
    const plan = buildPlan(an, { preset: o.preset, bgMode: o.bgMode, target: Number(o.target) > 0 ? o.target : 30, beat: o.music ? beatOf(o.music) : null });
    return plan.steps.filter((s) => s.zoom).map((s) => ({ a: s.a, b: s.b, view: s.cam.slice() }));
  }

  // The first beat at least 80 % as loud as the median beat from which the whole video still
  // fits into the music: a quiet intro is skipped.
  function chooseOffset(music, beat, duration) {
    const ch = music.getChannelData(0), sr = music.sampleRate;
    const span = Math.max(1, Math.round(beat.period * sr));
    const loud = beat.beats.map((t) => {
      const s = Math.round(t * sr);
      let sum = 0, n = 0;
      for (let i = s; i < Math.min(ch.length, s + span); i++) { sum += ch[i] * ch[i]; n++; }
      return n ? Math.sqrt(sum / n) : 0;
    });
    if (!loud.length) return 0;
    const median = loud.slice().sort((x, y) => x - y)[Math.floor(loud.length / 2)];
    for (let i = 0; i < beat.beats.length; i++) {
      const t = beat.beats[i];
      if (loud[i] >= 0.8 * median && t + duration <= music.duration + 1e-9) return t;
    }
    return 0;
  }

  function renderTrack(music, offset, duration) {
    const Ctx = root.OfflineAudioContext || root.webkitOfflineAudioContext;
    if (!Ctx) return Promise.reject(fail('这个环境处理不了声音（没有 OfflineAudioContext）'));
    const ctx = new Ctx(2, Math.ceil(duration * RATE), RATE);
    const source = ctx.createBufferSource();
    source.buffer = music;
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(0, 0);
    gain.gain.linearRampToValueAtTime(1, 0.03);
    gain.gain.setValueAtTime(1, Math.max(0.04, duration - 1.6));
    gain.gain.linearRampToValueAtTime(0, duration);
    source.connect(gain);
    gain.connect(ctx.destination);
    source.start(0, offset, duration);
    return ctx.startRendering();
  }

  // ── step assets (analysis size) ─────────────────────────────────────────────────────
  function stepAssets(an, s, ctxOf) {
    const w = an.AW, h = an.AH, n = w * h;
    const c = an.cmp(s.a, s.b);
    const mask = c.mask;
    // Grown by 2 pixels (a 5×5 square), then a 3×3 box blur twice; at the border only the
    // pixels inside are averaged.
    const grown = new Float32Array(n);
    const rowMax = new Uint8Array(n);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      let m = 0;
      for (let d = -2; d <= 2 && !m; d++) { const xx = x + d; if (xx >= 0 && xx < w && mask[y * w + xx]) m = 1; }
      rowMax[y * w + x] = m;
    }
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      let m = 0;
      for (let d = -2; d <= 2 && !m; d++) { const yy = y + d; if (yy >= 0 && yy < h && rowMax[yy * w + x]) m = 1; }
      grown[y * w + x] = m;
    }
    const blur = (src) => {
      const out = new Float32Array(n);
      for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
        let sum = 0, cnt = 0;
        for (let dy = -1; dy <= 1; dy++) {
          const yy = y + dy;
          if (yy < 0 || yy >= h) continue;
          for (let dx = -1; dx <= 1; dx++) { const xx = x + dx; if (xx < 0 || xx >= w) continue; sum += src[yy * w + xx]; cnt++; }
        }
        out[y * w + x] = sum / cnt;
      }
      return out;
    };
    const soft = blur(blur(grown));

    // Where the new content shows first.
    const order = new Float32Array(n);
    let cnt = 0, mx = 0, my = 0;
    for (let i = 0; i < n; i++) if (mask[i]) { cnt++; mx += i % w; my += (i / w) | 0; }
    if (cnt) {
      mx /= cnt; my /= cnt;
      if (s.style === 'brush') {
        let sxx = 0, syy = 0, sxy = 0;
        for (let i = 0; i < n; i++) if (mask[i]) { const dx = i % w - mx, dy = ((i / w) | 0) - my; sxx += dx * dx; syy += dy * dy; sxy += dx * dy; }
        const th = 0.5 * Math.atan2(2 * sxy, sxx - syy), co = Math.cos(th), si = Math.sin(th);
        const proj = (i) => { const dx = i % w - mx, dy = ((i / w) | 0) - my; return dx * co + dy * si + 6 * Math.sin(0.08 * (-dx * si + dy * co)); };
        let lo = Infinity, hi = -Infinity;
        for (let i = 0; i < n; i++) if (mask[i]) { const p = proj(i); if (p < lo) lo = p; if (p > hi) hi = p; }
        const span = Math.max(1, hi - lo);
        for (let i = 0; i < n; i++) order[i] = (proj(i) - lo) / span;
      } else {
        let far = 1;
        for (let i = 0; i < n; i++) if (mask[i]) far = Math.max(far, Math.hypot(i % w - mx, ((i / w) | 0) - my));
        for (let i = 0; i < n; i++) order[i] = Math.hypot(i % w - mx, ((i / w) | 0) - my) / far;
      }
    }

    // The outline: inside the border, where the soft mask crosses 0.5.
    const edgeCanvas = makeCanvas(w, h);
    const eg = ctxOf(edgeCanvas);
    const edge = eg.createImageData(w, h);
    const inside = (i) => soft[i] > 0.5;
    for (let y = 1; y < h - 1; y++) for (let x = 1; x < w - 1; x++) {
      const i = y * w + x, v = inside(i);
      if (v !== inside(i - 1) || v !== inside(i + 1) || v !== inside(i - w) || v !== inside(i + w)) edge.data.set([90, 210, 255, 255], i * 4);
    }
    eg.putImageData(edge, 0, 0);

    const maskCanvas = makeCanvas(w, h);
    const mg = ctxOf(maskCanvas);
    const md = mg.createImageData(w, h);
    let x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (let i = 0; i < n; i++) {
      md.data[i * 4] = md.data[i * 4 + 1] = md.data[i * 4 + 2] = 255;
      md.data[i * 4 + 3] = Math.round(255 * Math.min(1, soft[i]));
      if (soft[i] > 0) { const x = i % w, y = (i / w) | 0; if (x < x0) x0 = x; if (x > x1) x1 = x; if (y < y0) y0 = y; if (y > y1) y1 = y; }
    }
    mg.putImageData(md, 0, 0);

    const bbox = c.bbox || [0, 0, 1, 1];
    const near = [bbox[0], 1 - bbox[2], bbox[1], 1 - bbox[3]];
    let side = 0;
    for (let i = 1; i < 4; i++) if (near[i] < near[side]) side = i;

    const frameMask = makeCanvas(w, h);
    const fg = ctxOf(frameMask);
    const fd = fg.createImageData(w, h);
    for (let i = 0; i < n; i++) { fd.data[i * 4] = fd.data[i * 4 + 1] = fd.data[i * 4 + 2] = 255; }
    return { soft, order, edgeCanvas, maskCanvas, frameMask, frameCtx: fg, frameData: fd, softBox: x1 >= 0 ? [x0, y0, x1, y1] : null, side, bbox };
  }

  // ── the renderer of one plan ───────────────────────────────────────────────────────
  function canFilter(g) {
    if (!('filter' in g)) return false;
    g.filter = 'blur(2px)';
    const ok = g.filter === 'blur(2px)';
    g.filter = 'none';
    return ok;
  }

  function renderer(an, plan, opts) {
    const C = Core();
    const lay = plan.lay, W = lay.W, H = lay.H, u = lay.unit;
    const steps = plan.steps, tl = plan.tl, full = plan.full;
    const watermark = !(opts && opts.watermark === false);
    // Frames that are read back pixel by pixel (the shell's encoder takes RGBA) are drawn on
    // canvases kept in memory: reading a GPU canvas back costs far more than drawing it
    // (seconds a frame in WebKitGTK), and every canvas drawn into them must be of that kind too.
    const ctxOf = (c) => c.getContext('2d', opts && opts.readback ? { willReadFrequently: true } : undefined);
    const length = tl.end;
    const frame = makeCanvas(W, H), fx = ctxOf(frame);
    const stage = makeCanvas(W, H), sx = ctxOf(stage);
    const scratch = makeCanvas(W, H), xx = ctxOf(scratch);
    const lastKey = an.keys.length - 1;
    const finished = steps.length ? steps[steps.length - 1].b : lastKey;
    const dirs = steps.map((_, i) => (7 * i + 3) % 4);
    const assets = new Map();
    const assetOf = (i) => { if (!assets.has(i)) assets.set(i, stepAssets(an, steps[i], ctxOf)); return assets.get(i); };
    const crops = (an.src && an.src.crops) || {};
    const tweens = (an.src && an.src.tweens) || {};

    // Background, once per plan.
    const bg = makeCanvas(W, H);
    {
      const g = ctxOf(bg);
      if (lay.bgMode === 'solid') {
        g.fillStyle = '#17171b';
        g.fillRect(0, 0, W, H);
      } else {
        const img = an.src.keys[finished].image || an.src.keys[lastKey].image;
        const scale = Math.max(W / img.width, H / img.height) * 1.08;
        const dw = img.width * scale, dh = img.height * scale;
        const px = Math.round(0.04 * u);
        g.fillStyle = '#17171b';
        g.fillRect(0, 0, W, H);
        if (canFilter(g)) {
          g.filter = 'blur(' + px + 'px)';
          g.drawImage(img, (W - dw) / 2, (H - dh) / 2, dw, dh);
          g.filter = 'none';
        } else {
          // Without canvas filters: through a small copy and back, which blurs as much.
          const k = Math.max(1, px / 2);
          const small = makeCanvas(Math.max(1, Math.round(W / k)), Math.max(1, Math.round(H / k)));
          const sg = ctxOf(small);
          sg.imageSmoothingQuality = 'high';
          sg.drawImage(img, (small.width - dw / k) / 2, (small.height - dh / k) / 2, dw / k, dh / k);
          g.imageSmoothingQuality = 'high';
          g.drawImage(small, 0, 0, W, H);
        }
        g.fillStyle = 'rgba(0,0,0,0.5)';
        g.fillRect(0, 0, W, H);
      }
    }

    // The background with the picture box's shadow under it, for the frames at the full view:
    // a blurred shadow that size is the costliest thing on a frame, and it never moves there.
    const bgBox = makeCanvas(W, H);
    {
      const g = ctxOf(bgBox);
      g.drawImage(bg, 0, 0);
      const b = lay.box;
      if (b.w < W || b.h < H) {
        g.shadowColor = 'rgba(0,0,0,0.55)';
        g.shadowBlur = 0.03 * u;
        g.shadowOffsetY = 0.008 * u;
        g.fillStyle = '#000';
        g.fillRect(b.x, b.y, b.w, b.h);
      }
    }

    const boxOf = (view) => (C.sameView(view, full) ? lay.box : lay.frame);
    function camAt(A, B, t) {
      if (C.sameView(A, B) || t >= 1) return { view: B, box: boxOf(B) };
      if (t <= 0) return { view: A, box: boxOf(A) };
      const e = C.ease(t);
      const ba = boxOf(A), bb = boxOf(B);
      const box = {
        x: Math.round(ba.x + (bb.x - ba.x) * e), y: Math.round(ba.y + (bb.y - ba.y) * e),
        w: Math.round(ba.w + (bb.w - ba.w) * e), h: Math.round(ba.h + (bb.h - ba.h) * e),
      };
      // The height on a logarithmic scale: the zoom runs at an even speed.
      let vh = Math.exp(Math.log(A[3]) + (Math.log(B[3]) - Math.log(A[3])) * e);
      let vw = vh * (box.w / box.h) * an.H0 / an.W0;
      if (vw > 1) { vh /= vw; vw = 1; }
      if (vh > 1) { vw /= vh; vh = 1; }
      const cx = A[0] + A[2] / 2 + (B[0] + B[2] / 2 - A[0] - A[2] / 2) * e;
      const cy = A[1] + A[3] / 2 + (B[1] + B[3] / 2 - A[1] - A[3] / 2) * e;
      return { view: [clamp(cx - vw / 2, 0, 1 - vw), clamp(cy - vh / 2, 0, 1 - vh), vw, vh], box };
    }

    // A picture drawn through a view into the top-left bw × bh of a context.
    function drawView(g, img, view, bw, bh) {
      g.drawImage(img, view[0] * img.width, view[1] * img.height, view[2] * img.width, view[3] * img.height, 0, 0, bw, bh);
    }
    function drawKey(g, k, view, bw, bh) {
      const list = crops[k] || [];
      for (const c of list) {
        const v = c.view;
        if (!c.image || !v) continue;
        if (v[0] <= view[0] + 1e-4 && v[1] <= view[1] + 1e-4 && v[0] + v[2] >= view[0] + view[2] - 1e-4 && v[1] + v[3] >= view[1] + view[3] - 1e-4) {
          const iw = c.image.width, ih = c.image.height;
          g.drawImage(c.image, (view[0] - v[0]) / v[2] * iw, (view[1] - v[1]) / v[3] * ih, view[2] / v[2] * iw, view[3] / v[3] * ih, 0, 0, bw, bh);
          return;
        }
      }
      drawView(g, an.src.keys[k].image, view, bw, bh);
    }
    function reset(g) {
      g.globalAlpha = 1;
      g.globalCompositeOperation = 'source-over';
      g.shadowColor = 'rgba(0,0,0,0)';
      g.shadowBlur = 0;
      g.shadowOffsetX = 0;
      g.shadowOffsetY = 0;
    }
    // The scratch's content laid over the stage.
    function overStage(bw, bh, alpha) {
      sx.globalAlpha = alpha === undefined ? 1 : alpha;
      sx.drawImage(scratch, 0, 0, bw, bh, 0, 0, bw, bh);
      sx.globalAlpha = 1;
    }
    // Key b masked by an analysis-size mask, both through the view, into the scratch.
    function maskedKey(k, maskCanvas, view, bw, bh) {
      xx.clearRect(0, 0, bw, bh);
      drawKey(xx, k, view, bw, bh);
      xx.globalCompositeOperation = 'destination-in';
      drawView(xx, maskCanvas, view, bw, bh);
      xx.globalCompositeOperation = 'source-over';
    }

    function wipe(i, s, p, view, bw, bh) {
      drawKey(sx, s.a, view, bw, bh);
      const e = C.ease(p), pos = e * 1.06 - 0.03;
      const lo = clamp(pos - 0.03, 0, 1), hi = clamp(pos + 0.03, 0, 1);
      const dir = dirs[i];
      const horizontal = dir === 0 || dir === 1;
      // An image coordinate along the wipe (0 where it starts) to a stage pixel.
      const at = (c) => {
        const img = dir === 0 || dir === 2 ? c : 1 - c;
        return horizontal ? (img - view[0]) / view[2] * bw : (img - view[1]) / view[3] * bh;
      };
      if (hi <= 1e-9) return;
      xx.clearRect(0, 0, bw, bh);
      drawKey(xx, s.b, view, bw, bh);
      if (lo < 1 - 1e-9) {
        const a0 = at(lo), a1 = at(hi);
        const g = horizontal ? xx.createLinearGradient(a0, 0, a1 === a0 ? a0 + 1e-3 : a1, 0) : xx.createLinearGradient(0, a0, 0, a1 === a0 ? a0 + 1e-3 : a1);
        g.addColorStop(0, 'rgba(0,0,0,1)');
        g.addColorStop(1, 'rgba(0,0,0,0)');
        xx.globalCompositeOperation = 'destination-in';
        xx.fillStyle = g;
        // Beyond the gradient's far end it stays clear, before its near end opaque.
        xx.fillRect(0, 0, bw, bh);
        xx.globalCompositeOperation = 'source-over';
      }
      overStage(bw, bh);
      const glow = 0.85 * Math.sin(Math.PI * p);
      if (glow > 0.01 && pos >= 0 && pos <= 1) {
        const c = at(pos);
        sx.save();
        sx.globalAlpha = glow;
        sx.strokeStyle = '#fff';
        sx.lineWidth = 3;
        sx.shadowColor = '#fff';
        sx.shadowBlur = 18;
        sx.beginPath();
        if (horizontal) { sx.moveTo(c, 0); sx.lineTo(c, bh); } else { sx.moveTo(0, c); sx.lineTo(bw, c); }
        sx.stroke();
        sx.restore();
      }
    }

    function growMask(a, front, band) {
      const d = a.frameData.data, order = a.order, soft = a.soft, w = an.AW;
      const b = a.softBox;
      if (!b) return;
      for (let y = b[1]; y <= b[3]; y++) {
        for (let x = b[0]; x <= b[2]; x++) {
          const i = y * w + x;
          const s = soft[i];
          d[i * 4 + 3] = s > 0 ? Math.round(255 * clamp((front - order[i]) / band, 0, 1) * Math.min(1, s)) : 0;
        }
      }
      a.frameCtx.putImageData(a.frameData, 0, 0);
    }

    function reveal(i, s, p, view, bw, bh) {
      drawKey(sx, s.a, view, bw, bh);
      const a = assetOf(i);
      const style = s.style || 'fade';
      if (style === 'fade') {
        maskedKey(s.b, a.maskCanvas, view, bw, bh);
        overStage(bw, bh, C.ease(p));
        return;
      }
      if (style === 'slide') {
        const e = C.ease(p), dist = 1 - e;
        const bb = a.bbox;
        const offset = [-bb[2], 1 - bb[0], -bb[3], 1 - bb[1]][a.side];
        const shift = offset * dist;
        const v = a.side < 2 ? [view[0] - shift, view[1], view[2], view[3]] : [view[0], view[1] - shift, view[2], view[3]];
        maskedKey(s.b, a.maskCanvas, v, bw, bh);
        overStage(bw, bh);
        if (e > 0.7) {
          maskedKey(s.b, a.maskCanvas, view, bw, bh);
          overStage(bw, bh, (e - 0.7) / 0.3);
        }
        return;
      }
      let q = p;
      if (style === 'grow') {
        if (p < 0.25) {
          const flash = Math.sin(Math.PI * p / 0.25);
          sx.globalAlpha = flash;
          drawView(sx, a.edgeCanvas, view, bw, bh);
          sx.globalCompositeOperation = 'lighter';
          sx.globalAlpha = flash * 0.6;
          drawView(sx, a.edgeCanvas, view, bw, bh);
          reset(sx);
          return;
        }
        q = (p - 0.25) / 0.75;
      }
      growMask(a, C.ease(q) * 1.18, style === 'brush' ? 0.08 : 0.15);
      maskedKey(s.b, a.frameMask, view, bw, bh);
      overStage(bw, bh);
    }

    function morph(i, s, p, view, bw, bh) {
      const list = tweens[s.a + '-' + s.b];
      if (Array.isArray(list) && list.length) {
        const f = list[Math.min(list.length - 1, Math.floor(C.ease(p) * list.length))];
        drawView(sx, f, view, bw, bh);
        return;
      }
      drawKey(sx, s.a, view, bw, bh);
      xx.clearRect(0, 0, bw, bh);
      drawKey(xx, s.b, view, bw, bh);
      overStage(bw, bh, C.ease(p));
    }

    function transition(i, s, p, view, bw, bh) {
      if (s.mode === 'wipe') return wipe(i, s, p, view, bw, bh);
      if (s.mode === 'morph') return morph(i, s, p, view, bw, bh);
      return reveal(i, s, p, view, bw, bh);
    }

    function fitText(g, text, maxW) {
      if (g.measureText(text).width <= maxW) return text;
      let chars = Array.from(text);
      while (chars.length > 2 && g.measureText(chars.join('') + '…').width > maxW) chars = chars.slice(0, -1);
      return chars.join('') + '…';
    }

    function drawCaption(text, sub, alpha, box) {
      let z;
      if (lay.bgMode === 'fill') z = 1;
      else if (lay.box.w < W) z = clamp((box.w - lay.box.w) / (W - lay.box.w), 0, 1);
      else if (lay.box.h < H) z = clamp((box.h - lay.box.h) / (H - lay.box.h), 0, 1);
      else z = 1;
      const a = lay.caption, b = lay.captionOverlay;
      const r = { x: a.x + (b.x - a.x) * z, y: a.y + (b.y - a.y) * z, w: a.w + (b.w - a.w) * z, h: a.h + (b.h - a.h) * z };
      fx.save();
      if (z > 0) {
        const top = r.y - 0.08 * u, bottom = r.y + r.h;
        const g = fx.createLinearGradient(0, top, 0, bottom);
        g.addColorStop(0, 'rgba(0,0,0,0)');
        g.addColorStop(1, 'rgba(0,0,0,0.65)');
        fx.globalAlpha = alpha * z;
        fx.fillStyle = g;
        fx.fillRect(0, top, W, bottom - top);
      }
      fx.textAlign = 'center';
      fx.textBaseline = 'top';
      fx.fillStyle = '#fff';
      fx.shadowColor = 'rgba(0,0,0,0.6)';
      fx.shadowBlur = 0.01 * u;
      fx.globalAlpha = alpha;
      fx.font = 'bold ' + Math.round(0.04 * u) + 'px ' + FONT;
      fx.fillText(fitText(fx, text, r.w), r.x + r.w / 2, r.y);
      if (sub) {
        fx.globalAlpha = alpha * 0.7;
        fx.font = Math.round(0.026 * u) + 'px ' + FONT;
        fx.fillText(fitText(fx, sub, r.w), r.x + r.w / 2, r.y + 0.055 * u);
      }
      fx.restore();
    }

    function drawMark(g, x, y, s, align, alpha) {
      if (!(alpha > 0)) return;
      g.save();
      g.globalAlpha = alpha;
      g.font = 'bold ' + s + 'px ' + FONT;
      const r = 0.62 * s;
      const total = 2 * r + 0.4 * s + g.measureText(MARK).width;
      const left = align === 'right' ? x - total : align === 'center' ? x - total / 2 : x;
      g.fillStyle = '#ffb43c';
      g.beginPath();
      g.arc(left + r, y, r, 0, Math.PI * 2);
      g.fill();
      g.fillStyle = '#1a1a1a';
      g.textAlign = 'center';
      g.textBaseline = 'middle';
      g.font = '800 ' + Math.round(0.62 * s) + 'px ' + FONT;
      g.fillText('QG', left + r, y + 0.03 * s);
      g.fillStyle = '#fff';
      g.textAlign = 'left';
      g.font = 'bold ' + s + 'px ' + FONT;
      g.shadowColor = 'rgba(0,0,0,0.5)';
      g.shadowBlur = 0.3 * s;
      g.fillText(MARK, left + 2 * r + 0.4 * s, y);
      g.restore();
    }

    function drawEnding(t) {
      if (!watermark) return;
      const a = t >= length - END_CARD ? Math.min(1, (t - (length - END_CARD)) / 0.4) : 0;
      const wm = lay.watermark;
      drawMark(fx, wm.x, wm.y + wm.size, wm.size, 'right', 0.55 * (1 - a));
      if (a <= 0) return;
      fx.save();
      fx.globalAlpha = 0.92 * a;
      fx.fillStyle = 'rgba(0,0,0,0.55)';
      fx.fillRect(0, 0, W, H);
      fx.restore();
      drawMark(fx, W / 2, H / 2, Math.round(0.06 * u), 'center', a);
      fx.save();
      fx.globalAlpha = a;
      fx.fillStyle = 'rgba(255,255,255,0.7)';
      fx.textAlign = 'center';
      fx.textBaseline = 'middle';
      fx.font = Math.round(0.028 * u) + 'px ' + FONT;
      fx.fillText('修图过程 · 由晴岚画匣生成', W / 2, H / 2 + 0.08 * u);
      fx.restore();
    }

    // The box sits on the frame with a soft shadow when it does not cover it.
    const isLayoutBox = (b) => b.x === lay.box.x && b.y === lay.box.y && b.w === lay.box.w && b.h === lay.box.h;
    function placeStage(box, shadowDrop) {
      if (shadowDrop && isLayoutBox(box)) {
        // The background drawn for this frame already carries it.
      } else if (box.w < W || box.h < H) {
        fx.save();
        fx.shadowColor = 'rgba(0,0,0,0.55)';
        fx.shadowBlur = 0.03 * u;
        fx.shadowOffsetY = shadowDrop ? 0.008 * u : 0;
        fx.fillStyle = '#000';
        fx.fillRect(box.x, box.y, box.w, box.h);
        fx.restore();
      }
      fx.drawImage(stage, 0, 0, box.w, box.h, box.x, box.y, box.w, box.h);
    }

    function outro(o, box) {
      const bw = box.w, bh = box.h;
      if (o < 0.5) { drawKey(sx, finished, full, bw, bh); return '成片'; }
      if (o < 1.0) { drawKey(sx, 0, full, bw, bh); return '原图'; }
      if (o < 2.6) {
        const pos = C.ease((o - 1.0) / 1.6);
        drawKey(sx, 0, full, bw, bh);
        const edge = Math.round(pos * bw);
        if (edge > 0) {
          sx.save();
          sx.beginPath();
          sx.rect(0, 0, edge, bh);
          sx.clip();
          drawKey(sx, finished, full, bw, bh);
          sx.restore();
        }
        sx.save();
        sx.strokeStyle = '#fff';
        sx.lineWidth = 4;
        sx.shadowColor = '#fff';
        sx.shadowBlur = 16;
        sx.beginPath();
        sx.moveTo(pos * bw, 0);
        sx.lineTo(pos * bw, bh);
        sx.stroke();
        sx.restore();
        return '原图  →  成片';
      }
      drawKey(sx, finished, full, bw, bh);
      return '成片';
    }

    function frameAt(time) {
      const t = clamp(Number(time) || 0, 0, Math.max(0, length - 0.001));
      reset(fx);
      reset(sx);
      reset(xx);
      let box = lay.box, text = '', sub = '', alpha = 1;
      if (t < tl.introEnd || (!steps.length && t < tl.outroStart)) {
        drawKey(sx, 0, full, box.w, box.h);
        text = '原图';
      } else if (t < tl.outroStart) {
        let i = steps.findIndex((s) => t >= s.t0 && t < s.t0 + s.dur);
        if (i < 0) i = steps.length - 1;
        const s = steps[i];
        const uu = t - s.t0;
        let cam;
        if (uu < s.camIn) {
          cam = camAt(s.camFrom, s.cam, uu / s.camIn);
          drawKey(sx, s.a, cam.view, cam.box.w, cam.box.h);
        } else if (uu < s.camIn + s.trans) {
          cam = { view: s.cam, box: boxOf(s.cam) };
          transition(i, s, s.trans > 0 ? (uu - s.camIn) / s.trans : 1, cam.view, cam.box.w, cam.box.h);
        } else if (uu < s.dur - s.camOut) {
          cam = { view: s.cam, box: boxOf(s.cam) };
          drawKey(sx, s.b, cam.view, cam.box.w, cam.box.h);
        } else {
          cam = camAt(s.cam, full, (uu - (s.dur - s.camOut)) / s.camOut);
          drawKey(sx, s.b, cam.view, cam.box.w, cam.box.h);
        }
        box = cam.box;
        text = (i + 1) + ' / ' + steps.length + '  ' + s.name;
        sub = C.STEP_LABEL[s.mode] || '';
        alpha = Math.min(1, uu / 0.25);
      } else {
        text = outro(t - tl.outroStart, box);
      }
      fx.drawImage(isLayoutBox(box) ? bgBox : bg, 0, 0);
      placeStage(box, true);
      if (text) drawCaption(text, sub, alpha, box);
      drawEnding(t);
      return frame;
    }

    function cover() {
      reset(fx);
      reset(sx);
      fx.drawImage(bg, 0, 0);
      const box = lay.box, bw = box.w, bh = box.h;
      drawKey(sx, finished, full, bw, bh);
      sx.save();
      sx.beginPath();
      sx.moveTo(0, 0);
      sx.lineTo(0.58 * bw, 0);
      sx.lineTo(0.42 * bw, bh);
      sx.lineTo(0, bh);
      sx.closePath();
      sx.clip();
      drawKey(sx, 0, full, bw, bh);
      sx.restore();
      sx.save();
      sx.strokeStyle = '#fff';
      sx.lineWidth = Math.max(3, 0.004 * bw);
      sx.beginPath();
      sx.moveTo(0.58 * bw, 0);
      sx.lineTo(0.42 * bw, bh);
      sx.stroke();
      sx.restore();
      placeStage(box, false);
      const fill = lay.bgMode === 'fill';
      fx.save();
      fx.textAlign = 'center';
      fx.textBaseline = 'top';
      fx.fillStyle = '#fff';
      fx.shadowColor = 'rgba(0,0,0,0.7)';
      fx.shadowBlur = 0.02 * u;
      fx.font = '800 ' + Math.round(0.07 * u) + 'px ' + FONT;
      fx.fillText('修图过程', W / 2, fill ? lay.safe.y + 0.02 * u : Math.max(lay.safe.y, box.y - 0.11 * u));
      fx.font = '600 ' + Math.round(0.032 * u) + 'px ' + FONT;
      fx.fillText('原图  →  成片 · ' + steps.length + ' 步', W / 2, fill ? lay.caption.y : box.y + box.h + 0.025 * u);
      fx.restore();
      if (watermark) drawMark(fx, lay.watermark.x, lay.watermark.y + lay.watermark.size, lay.watermark.size, 'right', 0.55);
      return frame;
    }

    return { frameAt, cover, length, canvas: frame };
  }

  // ── set-up, shared by the preview and the export ──────────────────────────────────
  async function setup(an, opts) {
    const o = opts || {};
    const music = o.music || null;
    const beat = music ? beatOf(music) : null;
    const plan = buildPlan(an, { preset: o.preset, bgMode: o.bgMode, target: o.target, beat });
    const length = plan.tl.end;
    let track = null, musicOffset = 0;
    // Music without a beat grid is not used: the video is timed by the step weights.
    if (music && beat) {
      musicOffset = chooseOffset(music, beat, length);
      track = await renderTrack(music, musicOffset, length);
    }
    const r = renderer(an, plan, { watermark: o.watermark !== false, readback: !!o.readback });
    return { beat, plan, length, track, musicOffset, r };
  }

  async function player(an, opts) {
    const S = await setup(an, opts);
    return {
      duration: S.length, music: S.track, musicOffset: S.musicOffset, plan: S.plan, beat: S.beat,
      size: [S.plan.lay.W, S.plan.lay.H], frameAt: (t) => S.r.frameAt(t), cover: () => S.r.cover(),
    };
  }

  // The shell says, per kind, whether its own encoder stands in for the web view's.
  function codecs() {
    const N = root.K4NativeCodecs;
    const nv = !!(N && typeof N.active === 'function' && N.active('video'));
    const na = !!(N && typeof N.active === 'function' && N.active('audio'));
    return {
      nativeVideo: nv, nativeAudio: na,
      VideoEncoder: nv ? N.VideoEncoder : root.VideoEncoder, VideoFrame: nv ? N.VideoFrame : root.VideoFrame,
      AudioEncoder: na ? N.AudioEncoder : root.AudioEncoder, AudioData: na ? N.AudioData : root.AudioData,
    };
  }

  function toPng(canvas) {
    if (typeof canvas.convertToBlob === 'function') return canvas.convertToBlob({ type: 'image/png' });
    return new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(fail('封面没画出来'))), 'image/png'));
  }

  async function render(an, opts) {
    const o = opts || {};
    const started = nowMs();
    const stop = typeof o.shouldStop === 'function' ? o.shouldStop : () => false;
    const progress = typeof o.onProgress === 'function' ? o.onProgress : () => {};
    // The MP4 writer is fetched for the first video; without it the render refuses below.
    if (!root.Mp4Muxer && root.K4LateScripts) await root.K4LateScripts.load('mp4muxer').catch(() => {});
    const M = root.Mp4Muxer;
    if (!M || typeof M.Muxer !== 'function') throw fail('MP4 写入模块没加载，重新打开软件再试');
    const K = codecs();
    if (typeof K.VideoEncoder !== 'function' || typeof K.VideoFrame !== 'function') throw fail('这个环境没有视频编码器');
    if (stop()) throw cancelled();
    const S = await setup(an, Object.assign({}, o, { readback: K.nativeVideo }));
    const lay = S.plan.lay, W = lay.W, H = lay.H;
    if (S.track && typeof K.AudioEncoder !== 'function') throw fail('这个环境没有音频编码器');
    const target = new M.ArrayBufferTarget();
    const muxer = new M.Muxer({
      target,
      video: { codec: 'avc', width: W, height: H, frameRate: FPS },
      audio: S.track ? { codec: 'aac', numberOfChannels: 2, sampleRate: RATE } : undefined,
      fastStart: 'in-memory',
    });
    // Native chunks are plain objects; the muxer's raw entries take their bytes.
    const addVideo = (c, meta) => (K.nativeVideo ? muxer.addVideoChunkRaw(c.data, c.type, c.timestamp, c.duration, meta) : muxer.addVideoChunk(c, meta));
    const addAudio = (c, meta) => (K.nativeAudio ? muxer.addAudioChunkRaw(c.data, c.type, c.timestamp, c.duration, meta) : muxer.addAudioChunk(c, meta));
    let failure = null;
    let woken = null;
    const failWith = (e) => {
      if (!failure) failure = e instanceof Error ? e : fail(str(e) || '视频编码器出错了');
      if (woken) woken();
    };
    // A bounded queue keeps memory flat however long the video is. The wait for room is the
    // encoder's own "dequeue" event where it has one (the browser's and the shell's encoders
    // both do): a look every millisecond instead kept the page's thread waking hundreds of
    // times a second for the whole export. A failure ends the wait too.
    const room = (enc) => {
      if (enc.encodeQueueSize <= QUEUE || failure) return null;
      if (!('ondequeue' in enc)) return (async () => { while (enc.encodeQueueSize > QUEUE && !failure) await sleep(1); })();
      return new Promise((resolve) => {
        const look = () => {
          if (enc.encodeQueueSize > QUEUE && !failure) return;
          enc.removeEventListener('dequeue', look);
          woken = null;
          resolve();
        };
        woken = look;
        enc.addEventListener('dequeue', look);
      });
    };
    const frames = Math.round(S.length * FPS);
    const venc = new K.VideoEncoder({ output: (c, meta) => { try { addVideo(c, meta); } catch (e) { failWith(e); } }, error: failWith });
    try {
      venc.configure({ codec: 'avc1.640028', width: W, height: H, bitrate: 14000000, framerate: FPS, avc: { format: 'avc' } });
      for (let f = 0; f < frames; f++) {
        if (failure) throw failure;
        if (stop()) throw cancelled();
        const canvas = S.r.frameAt(f / FPS);
        const vf = new K.VideoFrame(canvas, { timestamp: Math.round(f * 1000000 / FPS), duration: Math.round(1000000 / FPS) });
        try { venc.encode(vf, { keyFrame: f % 60 === 0 }); } finally { vf.close(); }
        await room(venc);
        if (f % 15 === 0) { progress(f / frames); await sleep(0); }
      }
      if (failure) throw failure;
      await venc.flush();
      if (failure) throw failure;
    } finally {
      try { if (venc.state !== 'closed') venc.close(); } catch (_) { /* already closed */ }
    }

    if (S.track) {
      const aenc = new K.AudioEncoder({ output: (c, meta) => { try { addAudio(c, meta); } catch (e) { failWith(e); } }, error: failWith });
      try {
        aenc.configure({ codec: 'mp4a.40.2', sampleRate: RATE, numberOfChannels: 2, bitrate: 192000 });
        const left = S.track.getChannelData(0), right = S.track.getChannelData(1);
        for (let off = 0; off < S.track.length; off += AUDIO_BLOCK) {
          if (failure) throw failure;
          if (stop()) throw cancelled();
          const n = Math.min(AUDIO_BLOCK, S.track.length - off);
          const data = new Float32Array(n * 2);
          data.set(left.subarray(off, off + n), 0);
          data.set(right.subarray(off, off + n), n);
          const ad = new K.AudioData({ format: 'f32-planar', sampleRate: RATE, numberOfFrames: n, numberOfChannels: 2, timestamp: Math.round(off * 1000000 / RATE), data });
          try { aenc.encode(ad); } finally { ad.close(); }
          await room(aenc);
        }
        await aenc.flush();
        if (failure) throw failure;
      } finally {
        try { if (aenc.state !== 'closed') aenc.close(); } catch (_) { /* already closed */ }
      }
    }

    try { muxer.finalize(); } catch (e) { throw fail('MP4 没写成：' + (e && e.message ? e.message : str(e))); }
    const mp4 = new Uint8Array(target.buffer);
    progress(1);
    const cover = await toPng(S.r.cover());
    const report = {
      preset: lay.preset, bgMode: lay.bgMode, size: [W, H], seconds: round2(S.length), frames,
      renderSeconds: Math.round((nowMs() - started) / 100) / 10,
      beat: S.beat ? { bpm: S.beat.bpm, musicOffset: Math.round(S.musicOffset * 1000) / 1000 } : null,
      skipped: an.skipped.map((k) => k.index + ' ' + (an.keys[k.index] ? an.keys[k.index].name : '') + '：' + k.reason),
      steps: S.plan.steps.map((s) => ({ from: s.a, to: s.b, name: s.name, mode: s.mode, style: s.style, zoom: !!s.zoom, t0: round2(s.t0), dur: round2(s.dur), beats: s.beats || null })),
    };
    return { mp4, cover, report };
  }

  root.PsdVideoRender = Object.freeze({
    prepare, buildPlan, beatOf, zoomRequestsFor, player, render,
    FPS, INTRO, OUTRO, MARK, chooseOffset,
  });
})(typeof self !== 'undefined' ? self : globalThis);
