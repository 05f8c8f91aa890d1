// The capture glass: the screen behind the cards, grabbed small by the back end, blurred here
// and painted on one canvas beneath everything inside the cards' rounded shapes, with the
// cards' own background made thinner. An experiment: its switch is never stored, so every
// start begins with it off; its parameters are kept on this computer.
(function () {
  'use strict';

  const SURFACES = '.block-card,.zone,.detail-card,.task,.error-card,.error-detail,.collapse-pill,.uisel-panel,.pv-strip,.free-block';
  const MARGIN = 160;
  const STORE_NAME = 'capture-glass.v1';
  const DEFAULTS = Object.freeze({ on: false, mode: 'screen', stack: 'blur', blur: 36, tint: 38, scale: 6, fps: 30, interval: 15, hide: 0, flush: 1 });
  const MODES = [
    ['screen', '一直隐身 + 持续抓', '最顺；截图、共享屏幕里看不到软件（采集卡录屏不受影响）'],
    ['snap', '抓一下就恢复', '软件录屏每次掉约 1 帧，背景隔一会儿才跟上'],
    ['ps', '只抓 Photoshop', '4K 下慢；卡片后面是别的窗口时会穿帮'],
  ];
  const STACKS = [
    ['blur', '互相糊', '上层卡片把下层糊着透出来；滚动时不会出空洞'],
    ['clip', '裁掉下层', 'K4 透明度调低时的老办法；滚动时裁剪会慢一帧，下层卡片可能镂空'],
  ];
  const SLIDERS = [
    ['blur', '模糊', 4, 80, (v) => String(v)],
    ['tint', '卡片底色浓度', 0, 100, (v) => v + '%'],
    ['scale', '缩小倍数', 2, 16, (v) => '1/' + v],
    ['fps', '持续抓帧率', 1, 60, (v) => String(v)],
    ['interval', '快照间隔（秒）', 2, 50, (v) => (v / 10).toFixed(1)],
    ['hide', '隐身后再等（毫秒）', 0, 50, (v) => String(v)],
    ['flush', '等系统刷新（次）', 0, 3, (v) => String(v)],
  ];

  function storageKey() {
    const S = window.LUMIVANDER_STORAGE;
    if (S && typeof S.localKey === 'function') { try { return S.localKey(STORE_NAME); } catch (_) { /* below */ } }
    return 'lumivander.local.' + STORE_NAME;
  }
  function loadParams() {
    let stored = {};
    try {
      const v = JSON.parse(localStorage.getItem(storageKey()) || 'null');
      if (v && typeof v === 'object' && !Array.isArray(v)) stored = v;
    } catch (_) { stored = {}; }
    return Object.assign({}, DEFAULTS, stored, { on: false });
  }
  function saveParams() {
    const copy = Object.assign({}, P);
    delete copy.on;
    try { localStorage.setItem(storageKey(), JSON.stringify(copy)); } catch (_) { /* not kept */ }
  }

  // Read on first use, not at load: the page's storage helper is loaded after this script,
  // and reading before it would look under another key than the one later writes use.
  const P = Object.assign({}, DEFAULTS);
  let loaded = false;
  function ensureLoaded() {
    if (loaded) return;
    loaded = true;
    Object.assign(P, loadParams());
  }
  const S = { grabs: 0, capMs: [], hideMs: [], draws: 0, drawMs: [], selfHits: 0, psFound: false, err: '' };
  let lastStats = null;
  let generation = 0;
  let timer = null;
  let busy = false;
  let img = null;
  let dirty = true;
  let canvas = null;
  let rafId = 0;
  let outerNow = null;
  let moveTimer = null;
  let moveUnlisten = null;
  let surfacesCache = { at: -1e9, list: [] };
  let lastSignature = '';
  let src = null, pad = null, blurred = null;
  const panels = new Set();
  let recording = false;
  let statsTimer = null;
  let statsPrev = { at: 0, grabs: 0, draws: 0 };

  const bridge = () => (window.uiwin && uiwin.captureGlass ? uiwin.captureGlass : null);
  const supported = () => !!bridge() && /windows|linux/i.test(navigator.userAgent || '');
  const smooth = () => document.documentElement.classList.contains('k4-smooth');
  const now = () => (window.performance && performance.now ? performance.now() : Date.now());
  const ring = (list, v, max) => { list.push(v); if (list.length > max) list.splice(0, list.length - max); };
  const errText = (e) => (e && e.message) || String(e);

  // ---- surfaces

  function radiusOf(style, w, h) {
    const raw = String(style.borderTopLeftRadius || '0').trim().split(/\s+/)[0];
    const n = parseFloat(raw) || 0;
    if (raw.endsWith('%')) return Math.min(w, h) * n / 100;
    return Math.min(n, w / 2, h / 2);
  }
  function inspectSurface(el) {
    const box = el.getBoundingClientRect();
    if (box.width < 2 || box.height < 2) return null;
    let opacity = 1;
    let clip = { l: box.left, t: box.top, r: box.right, b: box.bottom };
    for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
      const cs = getComputedStyle(n);
      if (cs.display === 'none' || cs.visibility === 'hidden') return null;
      const o = parseFloat(cs.opacity);
      opacity *= Number.isFinite(o) ? o : 1;
      if (n !== el && (cs.overflow !== 'visible' || cs.overflowX !== 'visible' || cs.overflowY !== 'visible') && n !== document.documentElement && n !== document.body) {
        const b = n.getBoundingClientRect();
        clip = { l: Math.max(clip.l, b.left), t: Math.max(clip.t, b.top), r: Math.min(clip.r, b.right), b: Math.min(clip.b, b.bottom) };
      }
    }
    if (opacity < 0.02) return null;
    if (clip.r - clip.l < 1 || clip.b - clip.t < 1) return null;
    const cs = getComputedStyle(el);
    return { x: box.left, y: box.top, w: box.width, h: box.height, radius: radiusOf(cs, box.width, box.height), opacity, clip };
  }
  function visibleSurfaces() {
    const t = now();
    if (t - surfacesCache.at < 300) return surfacesCache.list.map((el) => inspectSurface(el)).filter(Boolean);
    surfacesCache = { at: t, list: Array.from(document.querySelectorAll(SURFACES)).filter((el) => !canvas || !canvas.contains(el)) };
    return surfacesCache.list.map((el) => inspectSurface(el)).filter(Boolean);
  }
  // The union of the surfaces' clips widened by the margin, in the viewport; null when too small.
  function grabRegion(surfaces) {
    if (!surfaces.length) return null;
    let l = Infinity, t = Infinity, r = -Infinity, b = -Infinity;
    for (const s of surfaces) { l = Math.min(l, s.clip.l); t = Math.min(t, s.clip.t); r = Math.max(r, s.clip.r); b = Math.max(b, s.clip.b); }
    l = Math.max(0, l - MARGIN); t = Math.max(0, t - MARGIN);
    r = Math.min(innerWidth, r + MARGIN); b = Math.min(innerHeight, b + MARGIN);
    if (r - l < 2 || b - t < 2) return null;
    const x = Math.round(l), y = Math.round(t);
    return [x, y, Math.round(r) - x, Math.round(b) - y];
  }

  // ---- the picture and its blur

  function makeCanvas(w, h) {
    const c = document.createElement('canvas');
    c.width = Math.max(1, w); c.height = Math.max(1, h);
    return c;
  }
  function blurParams(picWidth, regionWidth) {
    const r = Math.max(0.5, P.blur * picWidth / Math.max(1, regionWidth));
    return { r, p: Math.ceil(2.5 * r) };
  }
  function rebuildBlur() {
    if (!img) return;
    const { r, p } = blurParams(img.w, img.region[2]);
    img.r = r; img.p = p;
    const w = img.w, h = img.h;
    pad = makeCanvas(w + 2 * p, h + 2 * p);
    blurred = makeCanvas(w + 2 * p, h + 2 * p);
    const g = pad.getContext && pad.getContext('2d');
    const out = blurred.getContext && blurred.getContext('2d');
    if (!g || !out || !src) { dirty = true; return; }
    // The edge rows, columns and corners stretched over the padding: a blur must not darken the edges.
    g.drawImage(src, 0, 0, w, h, p, p, w, h);
    g.drawImage(src, 0, 0, w, 1, p, 0, w, p);
    g.drawImage(src, 0, h - 1, w, 1, p, p + h, w, p);
    g.drawImage(src, 0, 0, 1, h, 0, p, p, h);
    g.drawImage(src, w - 1, 0, 1, h, p + w, p, p, h);
    g.drawImage(src, 0, 0, 1, 1, 0, 0, p, p);
    g.drawImage(src, w - 1, 0, 1, 1, p + w, 0, p, p);
    g.drawImage(src, 0, h - 1, 1, 1, 0, p + h, p, p);
    g.drawImage(src, w - 1, h - 1, 1, 1, p + w, p + h, p, p);
    out.clearRect(0, 0, blurred.width, blurred.height);
    out.filter = 'blur(' + r + 'px) saturate(1.35)';
    out.drawImage(pad, 0, 0);
    out.filter = 'none';
    dirty = true;
  }

  function word(view, offset) { return view.getUint32(offset, true); }

  async function grabOnce() {
    if (busy || !P.on || smooth() || document.hidden) return;
    const b = bridge();
    if (!b) return;
    const region = grabRegion(visibleSurfaces());
    if (!region) return;
    busy = true;
    const outer = outerNow ? { x: outerNow.x, y: outerNow.y } : null;
    const gen = generation;
    try {
      const reply = await b.grab({ mode: P.mode, region, view: [innerWidth, innerHeight], scale: P.scale, hideMs: P.hide, flushes: P.flush });
      if (!P.on || gen !== generation) return;
      if (reply && reply.ok === false) throw new Error(reply.error || '抓图失败');
      const isBuffer = (v) => Object.prototype.toString.call(v) === '[object ArrayBuffer]';
      const buf = isBuffer(reply) ? reply : (reply && isBuffer(reply.buffer) ? reply.buffer.slice(reply.byteOffset, reply.byteOffset + reply.byteLength) : null);
      if (!buf || buf.byteLength < 32) throw new Error('抓图回复不完整');
      const view = new DataView(buf);
      const w = word(view, 0), h = word(view, 4);
      if (buf.byteLength < 32 + w * h * 4) throw new Error('抓图回复不完整');
      ring(S.capMs, word(view, 8) / 1000, 120);
      const hide = word(view, 12);
      if (hide) ring(S.hideMs, hide / 1000, 120);
      S.psFound = word(view, 16) === 1;
      const clientWidth = word(view, 28);
      src = makeCanvas(w, h);
      const g = src.getContext && src.getContext('2d');
      if (g && typeof ImageData === 'function') g.putImageData(new ImageData(new Uint8ClampedArray(buf, 32, w * h * 4), w, h), 0, 0);
      img = { w, h, p: 0, r: 0, region, k: clientWidth / Math.max(1, innerWidth), outer };
      S.grabs += 1;
      selfTest(g);
      rebuildBlur();
    } catch (e) {
      S.err = errText(e);
    } finally {
      busy = false;
    }
  }

  function selfTest(g) {
    if (!recording || !g || !img) return;
    for (const panel of panels) {
      const probe = panel.querySelector('.capglass-probe');
      if (!probe) continue;
      const r = probe.getBoundingClientRect();
      const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
      const px = Math.round((cx - img.region[0]) * img.w / img.region[2]);
      const py = Math.round((cy - img.region[1]) * img.h / img.region[3]);
      if (px < 0 || py < 0 || px >= img.w || py >= img.h) continue;
      const d = g.getImageData(px, py, 1, 1).data;
      if (d[0] > 170 && d[1] < 110 && d[2] > 170) S.selfHits += 1;
      return;
    }
  }

  // ---- drawing

  function draw() {
    rafId = 0;
    if (!P.on) return;
    rafId = requestAnimationFrame(draw);
    if (!canvas || smooth()) return;
    const surfaces = visibleSurfaces();
    let sx = 0, sy = 0;
    if (img && img.outer && outerNow && img.k > 0) { sx = (outerNow.x - img.outer.x) / img.k; sy = (outerNow.y - img.outer.y) / img.k; }
    const signature = JSON.stringify([surfaces.map((s) => [s.x, s.y, s.w, s.h, s.opacity, s.clip.l, s.clip.t, s.clip.r, s.clip.b]), sx, sy, innerWidth, innerHeight]);
    if (signature === lastSignature && !dirty) return;
    lastSignature = signature;
    dirty = false;
    const t0 = now();
    if (canvas.width !== innerWidth) canvas.width = innerWidth;
    if (canvas.height !== innerHeight) canvas.height = innerHeight;
    const g = canvas.getContext && canvas.getContext('2d');
    if (g) {
      g.clearRect(0, 0, canvas.width, canvas.height);
      if (img && blurred) {
        const [rx, ry, rw, rh] = img.region;
        for (const s of surfaces) {
          g.save();
          g.globalAlpha = Math.min(1, s.opacity);
          g.beginPath();
          g.rect(s.clip.l, s.clip.t, s.clip.r - s.clip.l, s.clip.b - s.clip.t);
          g.clip();
          g.beginPath();
          if (typeof g.roundRect === 'function') g.roundRect(s.x, s.y, s.w, s.h, s.radius); else g.rect(s.x, s.y, s.w, s.h);
          g.clip();
          g.drawImage(blurred, img.p, img.p, img.w, img.h, rx - sx, ry - sy, rw, rh);
          g.restore();
        }
      }
    }
    S.draws += 1;
    ring(S.drawMs, now() - t0, 240);
    // A card dragged past what was grabbed gets its picture at once, whatever the mode.
    if (img && !busy) {
      const [rx, ry, rw, rh] = img.region;
      const l = rx - sx, t = ry - sy;
      if (surfaces.some((s) => s.clip.l < l || s.clip.t < t || s.clip.r > l + rw || s.clip.b > t + rh)) grabOnce();
    }
  }

  // ---- switching

  function setClasses() {
    const root = document.documentElement;
    root.classList.toggle('k4-capglass', P.on);
    root.classList.toggle('k4-capglass-blurstack', P.on && P.stack === 'blur');
    root.style.setProperty('--capglass-tint', String(P.tint / 100));
  }

  let wasOn = false;
  function apply() {
    generation += 1;
    if (timer) { clearTimeout(timer); timer = null; }
    setClasses();
    if (P.on || wasOn) {
      if (typeof window.settingsApplyAppearance === 'function') { try { window.settingsApplyAppearance(); } catch (_) { /* appearance keeps its own state */ } }
      else if (P.on && P.stack === 'clip') document.documentElement.dataset.stackOpacityReveal = '1';
      else delete document.documentElement.dataset.stackOpacityReveal;
    }
    wasOn = P.on;
    if (window.K4StackOcclusion && typeof K4StackOcclusion.sync === 'function') { try { K4StackOcclusion.sync(); } catch (_) { /* optional */ } }
    const b = bridge();
    if (b && typeof b.setHidden === 'function') {
      Promise.resolve(b.setHidden(P.on && P.mode === 'screen')).then((r) => { if (r && r.ok === false) S.err = String(r.error || ''); }, (e) => { S.err = errText(e); });
    }
    img = null; src = null; pad = null; blurred = null;
    dirty = true;
    if (!P.on) {
      if (canvas) { const g = canvas.getContext && canvas.getContext('2d'); if (g) g.clearRect(0, 0, canvas.width, canvas.height); }
      if (rafId) { cancelAnimationFrame(rafId); rafId = 0; }
      return;
    }
    if (!canvas) {
      canvas = document.createElement('canvas');
      canvas.className = 'capglass-layer';
      canvas.setAttribute('aria-hidden', 'true');
      canvas.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;pointer-events:none;z-index:-1';
      document.body.insertBefore(canvas, document.body.firstChild);
    }
    watchMoves();
    if (!rafId) rafId = requestAnimationFrame(draw);
    const gen = generation;
    const round = async () => {
      if (gen !== generation) return;
      const t0 = now();
      await grabOnce();
      if (gen !== generation) return;
      const period = P.mode === 'snap' ? P.interval * 100 : 1000 / P.fps;
      timer = setTimeout(round, Math.max(0, period - (now() - t0)));
    };
    round();
  }

  function watchMoves() {
    const api = window.__K4__;
    if (!api || moveUnlisten) return;
    if (!outerNow && api.window && typeof api.window.outerPosition === 'function') {
      Promise.resolve(api.window.outerPosition()).then((p) => { if (p && !outerNow) outerNow = { x: p.x, y: p.y }; }, () => {});
    }
    if (typeof api.listen !== 'function') return;
    moveUnlisten = Promise.resolve(api.listen('k4://window-moved', (e) => {
      const p = e && e.payload;
      if (!p || typeof p.x !== 'number') return;
      outerNow = { x: p.x, y: p.y };
      dirty = true;
      if (P.on && P.mode === 'snap') {
        if (moveTimer) clearTimeout(moveTimer);
        moveTimer = setTimeout(() => { moveTimer = null; grabOnce(); }, 250);
      }
    })).catch(() => null);
  }

  function resetStats() {
    S.grabs = 0; S.capMs = []; S.hideMs = []; S.draws = 0; S.drawMs = []; S.selfHits = 0; S.psFound = false; S.err = '';
    statsPrev = { at: now(), grabs: 0, draws: 0 };
  }

  function set(patch) {
    ensureLoaded();
    const before = Object.assign({}, P);
    for (const k of Object.keys(patch || {})) if (k in DEFAULTS) P[k] = patch[k];
    saveParams();
    setClasses();
    if (P.blur !== before.blur) rebuildBlur();
    if (P.on !== before.on || P.mode !== before.mode || P.scale !== before.scale || P.stack !== before.stack) {
      resetStats();
      apply();
    }
    for (const panel of panels) renderControls(panel);
  }

  // ---- statistics

  const avg = (l) => (l.length ? l.reduce((a, b) => a + b, 0) / l.length : 0);
  const p95 = (l) => { if (!l.length) return 0; const s = l.slice().sort((a, b) => a - b); return s[Math.floor((s.length - 1) * 0.95)]; };
  const one = (v) => Math.round(v * 10) / 10;

  function statsLines(native) {
    if (!supported()) return ['这台电脑用不了（只支持 Windows 正式软件）。'];
    const lines = [];
    const t = now();
    const secs = Math.max(0.001, (t - statsPrev.at) / 1000);
    const grabsPerSec = one((S.grabs - statsPrev.grabs) / secs);
    const drawsPerSec = one((S.draws - statsPrev.draws) / secs);
    statsPrev = { at: t, grabs: S.grabs, draws: S.draws };
    if (smooth()) lines.push('⚠ 流畅模式开着，毛玻璃不画（设置 → 外观 关掉流畅模式）。');
    if (P.on) {
      lines.push('抓图 ' + grabsPerSec + ' 张/秒 · 重画 ' + drawsPerSec + ' 次/秒（每次 ' + one(avg(S.drawMs)) + 'ms）');
      lines.push('抓一张 平均 ' + one(avg(S.capMs)) + 'ms · 慢的 ' + one(p95(S.capMs)) + 'ms');
      if (S.hideMs.length) lines.push('隐身时长 平均 ' + one(avg(S.hideMs)) + 'ms · 慢的 ' + one(p95(S.hideMs)) + 'ms');
      if (P.mode === 'ps') lines.push('Photoshop 窗口：' + (S.psFound ? '找到' : '没找到'));
      lines.push('抓到自己 ' + S.selfHits + ' 次（开着模拟录屏才测得到）');
    } else if (!smooth()) {
      lines.push('没开。');
    }
    if (native && typeof native === 'object' && native.ok !== false) {
      const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? one(v) : '—');
      lines.push('CPU 本软件 ' + n(native.cpu) + '% · Photoshop ' + n(native.ps_cpu) + '% · 内存 ' + (native.mem_mb | 0) + 'MB');
      const rec = native.rec;
      if (rec && rec.on) {
        const pct = rec.total > 0 ? one(rec.missing / rec.total * 100) : 0;
        lines.push('模拟录屏：' + rec.total + ' 帧里掉了 ' + rec.missing + ' 帧（' + pct + '%）');
      }
    }
    if (S.err) lines.push('错误：' + S.err);
    return lines;
  }

  async function refreshStats() {
    const b = bridge();
    let native = null;
    if (b && typeof b.stats === 'function') { try { native = await b.stats(); } catch (e) { S.err = errText(e); } }
    if (recording) sendProbe(false);
    const text = statsLines(native).join('\n');
    lastStats = { grabs: S.grabs, draws: S.draws, selfHits: S.selfHits, psFound: S.psFound, err: S.err, text, native };
    for (const panel of panels) { const out = panel.querySelector('.capglass-stats'); if (out) out.textContent = text; }
    return lastStats;
  }

  function probeCentre() {
    for (const panel of panels) {
      const probe = panel.querySelector('.capglass-probe');
      if (!probe) continue;
      const r = probe.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    }
    return { x: 0, y: 0 };
  }
  function sendProbe(reset) {
    const b = bridge();
    if (!b || typeof b.rec !== 'function') return Promise.resolve(null);
    const c = probeCentre();
    return Promise.resolve(b.rec({ on: true, reset, x: c.x, y: c.y, view: [innerWidth, innerHeight] })).catch((e) => { S.err = errText(e); });
  }
  function setRecording(on) {
    const b = bridge();
    recording = on;
    for (const panel of panels) renderControls(panel);
    if (!b || typeof b.rec !== 'function') return Promise.resolve();
    if (on) return new Promise((res) => requestAnimationFrame(res)).then(() => sendProbe(true));
    return Promise.resolve(b.rec({ on: false, reset: false, x: 0, y: 0, view: [innerWidth, innerHeight] })).catch((e) => { S.err = errText(e); });
  }

  // ---- missed surfaces

  function scan() {
    const counts = new Map();
    for (const el of document.body.querySelectorAll('*')) {
      if (el.matches(SURFACES) || (canvas && (el === canvas || canvas.contains(el)))) continue;
      const cs = getComputedStyle(el);
      const f = cs.backdropFilter || cs.webkitBackdropFilter || 'none';
      if (!f || f === 'none') continue;
      const r = el.getBoundingClientRect();
      if (r.width < 2 || r.height < 2) continue;
      const name = [el.tagName.toLowerCase()].concat(Array.from(el.classList)).join('.');
      counts.set(name, (counts.get(name) || 0) + 1);
    }
    const found = Array.from(counts, ([name, n]) => (n > 1 ? name + ' ×' + n : name));
    const text = found.length ? '带虚化但没铺毛玻璃的：\n' + found.join('\n') : '没找到漏的（当前看得见的都在清单里）。';
    for (const panel of panels) { const out = panel.querySelector('.capglass-scan'); if (out) out.textContent = text; }
    return found;
  }

  // ---- the panel

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function noteFor(list, value) { const row = list.find((m) => m[0] === value) || list[0]; return row[2]; }

  function renderControls(panel) {
    const on = panel.querySelector('[data-cg="on"]');
    if (on) on.checked = !!P.on;
    for (const key of ['mode', 'stack']) {
      const sel = panel.querySelector('[data-cg="' + key + '"]');
      if (sel) sel.value = P[key];
      const note = panel.querySelector('[data-cg-note="' + key + '"]');
      if (note) note.textContent = noteFor(key === 'mode' ? MODES : STACKS, P[key]);
    }
    for (const [key, , , , show] of SLIDERS) {
      const input = panel.querySelector('[data-cg="' + key + '"]');
      if (input) input.value = String(P[key]);
      const out = panel.querySelector('[data-cg-value="' + key + '"]');
      if (out) out.textContent = show(P[key]);
    }
    const rec = panel.querySelector('[data-cg-action="rec"]');
    if (rec) rec.textContent = recording ? '停止模拟录屏' : '开始模拟录屏';
    const probe = panel.querySelector('.capglass-probe');
    if (probe) probe.hidden = !recording;
  }

  function mount(node) {
    ensureLoaded();
    const panel = el('div', 'capglass-panel', node);
    panel.dataset.bgKey = 'detail.debug.capture-glass';
    el('div', 'capglass-title', panel, '实验功能 · 抓屏毛玻璃');
    const intro = el('div', 'capglass-note', panel, '自己抓卡片下面的屏幕画面，糊开当卡片背景（像 Win11 开始菜单那种磨砂）。');
    el('b', '', intro, '实验功能');
    el('b', '', intro, '，重启软件后自动关。只支持 Windows。');
    const controls = el('div', 'capglass-controls', panel);
    if (!supported()) controls.classList.add('capglass-off');
    const sw = el('label', 'capglass-row', controls);
    const on = el('input', '', sw);
    on.type = 'checkbox';
    on.dataset.cg = 'on';
    el('span', '', sw, '打开抓屏毛玻璃');
    on.addEventListener('change', () => set({ on: on.checked }));
    for (const [key, label, list] of [['mode', '模式', MODES], ['stack', '叠卡方式', STACKS]]) {
      const row = el('label', 'capglass-row', controls);
      el('span', '', row, label);
      const sel = el('select', '', row);
      sel.dataset.cg = key;
      for (const [value, text] of list) { const o = el('option', '', sel, text); o.value = value; }
      sel.addEventListener('change', () => set({ [key]: sel.value }));
      el('div', 'capglass-hint', controls).dataset.cgNote = key;
    }
    for (const [key, label, min, max] of SLIDERS) {
      const row = el('label', 'capglass-row', controls);
      el('span', '', row, label);
      const input = el('input', '', row);
      input.type = 'range'; input.min = String(min); input.max = String(max); input.step = '1';
      input.dataset.cg = key;
      el('span', 'capglass-value', row).dataset.cgValue = key;
      input.addEventListener('input', () => set({ [key]: Number(input.value) }));
    }
    el('div', 'capglass-note', panel, '「快照间隔」「隐身后再等」「等系统刷新」只管「抓一下就恢复」；「持续抓帧率」管另外两个模式。');
    const actions = el('div', 'capglass-actions', panel);
    const button = (label, action, fn) => { const b = el('button', 'settings-btn', actions, label); b.type = 'button'; b.dataset.cgAction = action; b.addEventListener('click', fn); return b; };
    button('立即抓一张', 'grab', () => grabOnce());
    button('开始模拟录屏', 'rec', () => setRecording(!recording));
    button('找漏的', 'scan', () => scan());
    button('参数恢复默认', 'defaults', () => { const d = Object.assign({}, DEFAULTS); delete d.on; set(d); });
    const probeRow = el('div', 'capglass-probe-row', panel);
    const probe = el('div', 'capglass-probe', probeRow);
    probe.hidden = true;
    el('span', 'capglass-hint', probeRow, '模拟录屏：后台不停读左边这个品红方块的颜色，读不到就算录屏丢了一帧。测的时候别关这张卡。');
    el('pre', 'capglass-stats', panel);
    el('pre', 'capglass-scan', panel);
    panels.add(panel);
    renderControls(panel);
    if (!statsTimer) statsTimer = setInterval(refreshStats, 1000);
    refreshStats();
    return function unmount() {
      panels.delete(panel);
      panel.remove();
      if (!panels.size) {
        if (statsTimer) { clearInterval(statsTimer); statsTimer = null; }
        if (recording) setRecording(false);
      }
    };
  }

  window.K4CaptureGlass = Object.freeze({
    mount,
    set,
    scan,
    stats: () => lastStats,
    resetStats,
    surfaces: SURFACES,
    // The parameters, the current picture's geometry and the grab loop's state, for the
    // diagnostics of this page.
    inspect: () => (ensureLoaded(), { params: Object.assign({}, P), img: img ? Object.assign({}, img) : null, busy, generation, blur: blurParams, region: () => grabRegion(visibleSurfaces()) }),
  });
})();
