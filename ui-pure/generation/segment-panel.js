/* K4SegmentPanel — "分割：抠出新加的东西": laid exactly over a generation task's large preview
 * box, it tunes the difference mask (K4DiffMask, in its own worker per image pair) of one
 * result shot against the task's source image, with live previews, and hands the final mask
 * to the task stack for the return to Photoshop. The panel never touches Photoshop or the
 * network itself: the host (the task stack) loads images and returns. */
(function (root) {
  'use strict';

  const doc = root.document;
  const MIN_W = 620, MIN_H = 560, MARGIN = 8;
  const CONTROLS = [
    ['sens', '差值灵敏度', '往右：改得轻的也选出来（噪点也会多）；往左更保守'],
    ['denoise', '去碎点强度', '往右删得越狠，大一点的孤立杂块也删'],
    ['smooth', '平滑', '把锯齿抹圆顺，细长的发丝 / 细杆会保留'],
    ['feather', '模糊', '边缘过渡；默认只往外，物体本身不变透'],
  ];
  const KEEP_HINTS = ['不管连不连着，全都留', '离最大那块近一点的小块也留', '只留最大那块和紧挨着它的', '只留最大的一块'];
  const T = {
    title: '分割：抠出新加的东西',
    tip: '只抠 AI 新加的东西。拖滑块时看黑白蒙版，松手看贴回去的样子。',
    busy: '正在处理…', returning: '正在传回…',
    modeMask: '黑白蒙版（白 = 留下）', modeComp: '贴回去的样子',
    crashed: '分割的后台计算中断了', crashTail: '（图太大时可能是内存不够，缩小选区再试）',
    failDefault: '分割计算失败',
  };
  const remembered = new Map(); // task id + shot → parameters, for the page's lifetime
  let host = null;
  let S = null;

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const messageOf = (e) => (e && e.message ? String(e.message) : str(e) || '未知原因');
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const DM = () => root.K4DiffMask || null;

  function doneShots(task) {
    const out = [];
    (task && Array.isArray(task.shots) ? task.shots : []).forEach((s, i) => { if (s && s.done && s.imgId && s.restoreState === 'done') out.push(i); });
    return out;
  }
  function eligible(task) {
    const t = task || {};
    if (t.kind !== 'generation' || !t.sourceImgId || t.colorToolRunId) return false;
    if (t.migration && t.migration.returnBlocked) return false;
    return doneShots(t).length > 0;
  }
  const keyOf = (task, shot) => str(task && task.id) + '#' + shot;
  function paramsFor(task, shot) {
    return Object.assign({}, DM().DEFAULTS, remembered.get(keyOf(task, shot)) || {});
  }

  // ── worker with one request in flight and a pending slot ─────────────────────────
  function workerUrl() {
    const base = SCRIPT || (root.location ? new URL('generation/segment-panel.js', root.location.href).href : 'generation/segment-panel.js');
    return new URL('../color/diff-mask-worker.js', base).href;
  }
  const SCRIPT = doc && doc.currentScript && doc.currentScript.src ? doc.currentScript.src : '';

  function startWorker(s) {
    const w = new root.Worker(workerUrl());
    const waiting = new Map();
    let seq = 0;
    w.onmessage = (ev) => {
      const m = ev && ev.data ? ev.data : {};
      const p = waiting.get(m.id);
      if (!p) return;
      waiting.delete(m.id);
      if (m.ok) p.resolve(m.result);
      else { const e = new Error(str(m.error) || T.failDefault); e.code = 'ADDMASK_FAILED'; p.reject(e); }
    };
    w.onerror = (ev) => {
      if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
      const reason = ev && ev.message ? String(ev.message) : '';
      const e = new Error(T.crashed + (reason ? '：' + reason : '') + T.crashTail);
      e.code = 'ADDMASK_FAILED';
      for (const p of waiting.values()) p.reject(e);
      waiting.clear();
    };
    return {
      send(msg, transfer) {
        return new Promise((resolve, reject) => {
          const id = ++seq;
          waiting.set(id, { resolve, reject });
          w.postMessage(Object.assign({ id }, msg), transfer || []);
        });
      },
      stop() {
        try { w.terminate(); } catch (_) { /* gone */ }
        const e = new Error('closed');
        e.code = 'ADDMASK_CLOSED';
        for (const p of waiting.values()) p.reject(e);
        waiting.clear();
      },
      owner: s,
    };
  }

  // A new request only overwrites the pending slot; a pending "tune" never becomes a "view".
  function want(s, type, view) {
    if (!s.prepared) return;
    if (s.want && s.want.type === 'tune' && type === 'view') s.want = { type: 'tune', view };
    else s.want = { type, view };
    pump(s);
  }
  function pump(s) {
    if (S !== s || s.inFlight || !s.want || !s.worker) return;
    const req = s.want;
    s.want = null;
    s.inFlight = true;
    const gen = s.gen;
    const msg = req.type === 'tune' ? { type: 'tune', params: Object.assign({}, s.params), view: req.view } : { type: 'view', view: req.view };
    showBusy(s, true);
    s.worker.send(msg).then((r) => {
      if (S !== s || s.gen !== gen) return;
      draw(s, r);
      if (req.type === 'tune') { s.tuned = true; s.last = r; status(s); }
      setMode(s, req.view);
    }, (e) => {
      if (S !== s || s.gen !== gen || (e && e.code === 'ADDMASK_CLOSED')) return;
      setStatus(s, '算不出来：' + (messageOf(e) || T.failDefault), true);
    }).finally(() => {
      if (s.worker && s.worker.owner === s && s.gen === gen) {
        s.inFlight = false;
        showBusy(s, false);
        pump(s);
      }
    });
  }

  function draw(s, r) {
    if (!r || !r.pixels) return;
    const c = s.canvas;
    c.width = r.pw;
    c.height = r.ph;
    const g = c.getContext('2d');
    if (g && typeof root.ImageData === 'function') g.putImageData(new root.ImageData(new Uint8ClampedArray(r.pixels), r.pw, r.ph), 0, 0);
  }
  function setMode(s, view) {
    s.view = view;
    s.mode.textContent = view === 'mask' ? T.modeMask : T.modeComp;
  }
  function setStatus(s, text, warn) {
    s.status.textContent = text;
    s.status.classList.toggle('warn', !!warn);
  }
  function status(s) {
    const r = s.last;
    if (!r) return;
    let line = '';
    if (s.strength < 0.999) line += '按调过的强度 ' + Math.round(s.strength * 100) + '% · ';
    const t = Math.round(r.t), t0 = Math.round(r.t0);
    line += '差值门槛 ' + t + (Math.abs(r.t - r.t0) >= 0.5 ? '（自动算的是 ' + t0 + '）' : '（自动）');
    const pct = r.coverage * 100;
    line += ' · 选中 ' + (pct < 0.1 ? pct.toFixed(2) : pct.toFixed(1)) + '%';
    const warn = s.aspectOff > 0.03;
    if (warn) line += '\n⚠ 生成图和原图长宽比差 ' + (s.aspectOff * 100).toFixed(1) + '%（AI 可能裁过边），结果会整体偏';
    setStatus(s, line, warn);
  }
  function showBusy(s, on) {
    s.busyEl.hidden = !on && !s.returning;
    s.busyEl.textContent = s.returning ? T.returning : T.busy;
  }

  // ── placement ───────────────────────────────────────────────────────────────────
  function place(s) {
    if (S !== s) return;
    const vw = root.innerWidth || 1280, vh = root.innerHeight || 800;
    let g = null;
    if (s.box && s.box.isConnected) {
      const r = s.box.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) g = { left: r.left, top: r.top, width: r.width, height: r.height, exact: true };
    }
    if (!g && host && typeof host.geometry === 'function') { try { g = host.geometry(s.card) || null; } catch (_) { g = null; } }
    if (!g && s.card && typeof s.card.getBoundingClientRect === 'function') {
      const r = s.card.getBoundingClientRect();
      if (r.width > 0) g = { left: r.right + 12, top: r.bottom - 520, width: MIN_W, height: 520 };
    }
    if (!g) g = { left: (vw - MIN_W) / 2, top: 40, width: MIN_W, height: MIN_H };
    const p = s.panel.style;
    if (g.exact) {
      Object.assign(p, { left: g.left + 'px', top: g.top + 'px', width: g.width + 'px', height: g.height + 'px' });
      return;
    }
    const w = Math.min(Math.max(MIN_W, g.width), vw - 2 * MARGIN);
    const h = Math.min(Math.max(MIN_H, g.height), vh - 2 * MARGIN);
    const bottom = g.top + g.height;
    const left = Math.min(Math.max(MARGIN, g.left), vw - MARGIN - w);
    const top = Math.min(Math.max(MARGIN, bottom - h), vh - MARGIN - h);
    Object.assign(p, { left: left + 'px', top: top + 'px', width: w + 'px', height: h + 'px' });
  }

  function watchBox(s) {
    if (!s.box || typeof root.MutationObserver !== 'function') return;
    const img = s.box.querySelector('img');
    const mo = new root.MutationObserver(() => {
      if (S !== s) return;
      if (!s.box.classList.contains('show')) { close(); return; }
      place(s);
      if (s.returning || !host || typeof host.boxShot !== 'function') return;
      let shot = -1;
      try { shot = Number(host.boxShot(s.task)); } catch (_) { shot = -1; }
      if (shot >= 0 && shot !== s.shot && doneShots(s.task).includes(shot)) switchShot(s, shot);
    });
    mo.observe(s.box, { attributes: true, attributeFilter: ['class', 'style'] });
    if (img) mo.observe(img, { attributes: true, attributeFilter: ['src'] });
    s.observer = mo;
  }

  // ── building ────────────────────────────────────────────────────────────────────
  function build(s) {
    const panel = el('div', 'k4seg-panel', doc.body);
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-label', T.title);
    const head = el('div', 'k4seg-head', panel);
    el('span', 'k4seg-title', head, T.title);
    s.prev = el('button', 'k4seg-nav', head, '‹'); s.prev.type = 'button'; s.prev.setAttribute('aria-label', '上一张');
    s.shotLabel = el('span', 'k4seg-shot', head);
    s.next = el('button', 'k4seg-nav', head, '›'); s.next.type = 'button'; s.next.setAttribute('aria-label', '下一张');
    const x = el('button', 'k4seg-close', head, '×'); x.type = 'button'; x.setAttribute('aria-label', '关闭分割');
    x.addEventListener('click', () => close());
    const main = el('div', 'k4seg-main', panel);
    const view = el('div', 'k4seg-view', main);
    s.canvas = el('canvas', 'k4seg-canvas', view);
    s.mode = el('div', 'k4seg-mode', view, T.modeComp);
    s.busyEl = el('div', 'k4seg-busy', view, T.busy);
    const side = el('div', 'k4seg-side', main);
    el('div', 'k4seg-tip', side, T.tip);
    s.inputs = {};
    s.values = {};
    const slider = (key, label, hintText) => {
      const row = el('label', 'k4seg-row', side);
      const top = el('span', 'k4seg-label', row);
      el('span', '', top, label);
      s.values[key] = el('span', 'k4seg-value', top);
      const input = el('input', 'k4seg-slider', row);
      Object.assign(input, { type: 'range', min: '0', max: '100', step: '1' });
      input.dataset.param = key;
      input.setAttribute('aria-label', label);
      el('span', 'k4seg-hint', row, hintText);
      s.inputs[key] = input;
      input.addEventListener('pointerdown', () => { if (s.view !== 'mask') want(s, 'view', 'mask'); });
      input.addEventListener('input', () => { s.params[key] = Number(input.value); s.values[key].textContent = input.value; want(s, 'tune', 'mask'); });
      input.addEventListener('change', () => { remember(s); want(s, 'view', 'comp'); });
    };
    slider('sens', CONTROLS[0][1], CONTROLS[0][2]);
    slider('denoise', CONTROLS[1][1], CONTROLS[1][2]);
    const keepRow = el('div', 'k4seg-row', side);
    el('span', 'k4seg-label', keepRow, '保持连续');
    const keepBtns = el('div', 'k4seg-keep', keepRow);
    s.keepHint = el('span', 'k4seg-hint', keepRow);
    s.keepButtons = DM().KEEP_NAMES.map((name, level) => {
      const b = el('button', 'k4seg-chip', keepBtns, name);
      b.type = 'button';
      b.addEventListener('click', () => { s.params.keep = level; remember(s); paintControls(s); want(s, 'tune', 'comp'); });
      return b;
    });
    slider('smooth', CONTROLS[2][1], CONTROLS[2][2]);
    slider('feather', CONTROLS[3][1], CONTROLS[3][2]);
    const out = el('label', 'k4seg-check', side);
    s.outward = el('input', '', out);
    s.outward.type = 'checkbox';
    el('span', '', out, '模糊只往外');
    s.outward.addEventListener('change', () => { s.params.featherOut = !!s.outward.checked; remember(s); want(s, 'tune', 'comp'); });
    s.status = el('div', 'k4seg-status', side);
    s.status.setAttribute('role', 'status');
    const actions = el('div', 'k4seg-actions', side);
    const reset = el('button', 'k4seg-btn', actions, '恢复默认'); reset.type = 'button';
    reset.addEventListener('click', () => { s.params = Object.assign({}, DM().DEFAULTS); remember(s); paintControls(s); want(s, 'tune', 'comp'); });
    s.returnBtn = el('button', 'k4seg-btn primary', actions, '回传'); s.returnBtn.type = 'button';
    s.returnBtn.addEventListener('click', () => { giveBack(s); });
    s.prev.addEventListener('click', () => cycle(s, -1));
    s.next.addEventListener('click', () => cycle(s, 1));
    // Wheel turns inside the panel stay in it; the card stack must not scroll underneath.
    s.onWheel = (e) => { e.stopPropagation(); };
    panel.addEventListener('wheel', s.onWheel, { passive: true });
    s.onKey = (e) => { if (e.key === 'Escape' && S === s) { e.preventDefault(); close(); } };
    doc.addEventListener('keydown', s.onKey, true);
    panel.addEventListener('pointerdown', () => {
      clearInterval(s.keepTimer);
      const keep = () => { if (host && typeof host.keepBox === 'function') { try { host.keepBox(); } catch (_) { /* the box hides itself */ } } };
      keep();
      s.keepTimer = setInterval(keep, 50);
    });
    s.onUp = () => { clearInterval(s.keepTimer); s.keepTimer = 0; };
    root.addEventListener('pointerup', s.onUp, true);
    root.addEventListener('pointercancel', s.onUp, true);
    s.panel = panel;
  }

  function paintControls(s) {
    for (const [key] of CONTROLS) { s.inputs[key].value = String(s.params[key]); s.values[key].textContent = String(s.params[key]); }
    s.keepButtons.forEach((b, i) => { b.classList.toggle('on', Number(s.params.keep) === i); b.setAttribute('aria-pressed', String(Number(s.params.keep) === i)); });
    s.keepHint.textContent = KEEP_HINTS[Number(s.params.keep)] || KEEP_HINTS[0];
    s.outward.checked = s.params.featherOut !== false;
    const shots = doneShots(s.task);
    const many = shots.length > 1;
    s.prev.hidden = !many;
    s.next.hidden = !many;
    s.shotLabel.textContent = '第 ' + (s.shot + 1) + ' 张' + (many ? '（' + (shots.indexOf(s.shot) + 1) + '/' + shots.length + '）' : '');
  }
  function remember(s) { remembered.set(keyOf(s.task, s.shot), Object.assign({}, s.params)); }

  // ── loading a shot ──────────────────────────────────────────────────────────────
  async function load(s) {
    const gen = ++s.gen;
    if (s.worker) s.worker.stop();
    s.worker = null;
    Object.assign(s, { prepared: false, tuned: false, inFlight: false, want: null, last: null, aspectOff: 0, strength: 1 });
    s.params = paramsFor(s.task, s.shot);
    paintControls(s);
    setStatus(s, '');
    showBusy(s, true);
    const shot = (Array.isArray(s.task.shots) ? s.task.shots : [])[s.shot] || {};
    try {
      const worker = startWorker(s);
      s.worker = worker;
      const [orig, g] = await Promise.all([
        host.loadBlob(s.task.sourceImgId),
        typeof host.loadGen === 'function' ? host.loadGen(s.task, s.shot) : host.loadBlob(shot.imgId).then((blob) => ({ blob, strength: 1 })),
      ]);
      if (S !== s || s.gen !== gen) return;
      const genBlob = g && g.blob ? g.blob : await host.loadBlob(shot.imgId);
      s.strength = g && Number.isFinite(Number(g.strength)) ? Number(g.strength) : 1;
      const r = await worker.send({ type: 'prepare', orig, gen: genBlob });
      if (S !== s || s.gen !== gen) return;
      Object.assign(s, { prepared: true, aspectOff: Number(r.aspectOff) || 0, size: r });
      showBusy(s, false);
      want(s, 'tune', 'comp');
    } catch (e) {
      if (S !== s || s.gen !== gen || (e && e.code === 'ADDMASK_CLOSED')) return;
      showBusy(s, false);
      setStatus(s, '这张图打不开：' + messageOf(e) + '（原图或生成图已经被释放的话，重新点开任务卡再试）', true);
      if (host && typeof host.report === 'function') { try { host.report('ADDMASK_FAILED', { message: messageOf(e), context: { '第几张': s.shot + 1 } }); } catch (_) { /* reported or not, the panel stays */ } }
    }
  }

  function switchShot(s, shot) {
    remember(s);
    s.shot = shot;
    load(s);
  }
  function cycle(s, step) {
    if (s.returning) return;
    const shots = doneShots(s.task);
    if (shots.length < 2) return;
    const at = shots.indexOf(s.shot);
    switchShot(s, shots[(at + step + shots.length) % shots.length]);
  }

  // ── return ──────────────────────────────────────────────────────────────────────
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  function base64Of(buf) {
    const bytes = new Uint8Array(buf);
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return root.btoa(bin);
  }
  function targetSize(task, fallback) {
    const snap = task && task.captureSnapshot && typeof task.captureSnapshot === 'object' ? task.captureSnapshot : {};
    for (const sel of [snap.selection, task && task.sourceSelection]) {
      if (!sel || typeof sel !== 'object') continue;
      const w = Number(sel.width !== undefined ? sel.width : Number(sel.right) - Number(sel.left));
      const h = Number(sel.height !== undefined ? sel.height : Number(sel.bottom) - Number(sel.top));
      if (w > 0 && h > 0) return { width: Math.round(w), height: Math.round(h) };
    }
    return fallback;
  }
  async function giveBack(s) {
    if (!s.tuned || s.returning) return;
    s.returning = true;
    s.returnBtn.disabled = true;
    showBusy(s, true);
    remember(s);
    const gen = s.gen;
    try {
      // The exported mask must be the one the sliders show now.
      while (S === s && s.gen === gen && (s.inFlight || s.want)) await sleep(40);
      if (S !== s || s.gen !== gen) return;
      let task = s.task;
      try { task = (host.latestTask && host.latestTask(s.task)) || s.task; } catch (_) { task = s.task; }
      const size = targetSize(task, { width: s.size.gw, height: s.size.gh });
      s.inFlight = true;
      let r;
      try { r = await s.worker.send({ type: 'export', width: size.width, height: size.height }); } finally { if (S === s) s.inFlight = false; }
      if (S !== s || s.gen !== gen) return;
      const res = await host.returnWithMask(task, s.shot, { rle: base64Of(r.rle), width: r.width, height: r.height });
      if (S !== s) return;
      if (res && res.ok) { close(); return; }
      setStatus(s, '传回没成功：' + (str(res && res.error) || '未知原因') + '（分割框还开着，可以再点一次）', true);
    } catch (e) {
      if (S === s && !(e && e.code === 'ADDMASK_CLOSED')) setStatus(s, '传回没成功：' + messageOf(e), true);
    } finally {
      if (S === s) { s.returning = false; s.returnBtn.disabled = false; showBusy(s, s.inFlight); }
    }
  }

  // ── open and close ──────────────────────────────────────────────────────────────
  function open(task, card, index) {
    if (!host || !DM() || !eligible(task)) return false;
    close();
    const shots = doneShots(task);
    const shot = shots.includes(index) ? index : shots[0];
    const s = { task, card, shot, gen: 0, view: 'comp', params: paramsFor(task, shot), timers: [] };
    S = s;
    let box = null;
    try { box = typeof host.attachBox === 'function' ? host.attachBox(task, card, shot) : null; } catch (_) { box = null; }
    s.box = box && box.nodeType === 1 ? box : null;
    build(s);
    if (s.box) { s.box.classList.add('k4seg-under'); s.panel.classList.add('over-box'); } else s.panel.classList.add('overlay');
    place(s);
    watchBox(s);
    // The box slides in for 0.34 s: follow it while it moves.
    for (const ms of [60, 200, 400]) s.timers.push(setTimeout(() => place(s), ms));
    s.onResize = () => place(s);
    root.addEventListener('resize', s.onResize);
    load(s);
    try { s.inputs.sens.focus(); } catch (_) { /* focus is a courtesy */ }
    return true;
  }

  function close() {
    const s = S;
    if (!s) return;
    S = null;
    if (s.worker) s.worker.stop();
    s.worker = null;
    if (s.observer) s.observer.disconnect();
    for (const t of s.timers) clearTimeout(t);
    clearInterval(s.keepTimer);
    doc.removeEventListener('keydown', s.onKey, true);
    root.removeEventListener('pointerup', s.onUp, true);
    root.removeEventListener('pointercancel', s.onUp, true);
    root.removeEventListener('resize', s.onResize);
    for (const b of doc.querySelectorAll('.k4seg-under')) b.classList.remove('k4seg-under');
    if (s.panel) s.panel.remove();
  }

  root.K4SegmentPanel = Object.freeze({
    setHost(h) { host = h && typeof h === 'object' ? h : null; },
    eligible, open, close,
    isOpen: () => !!S,
  });
})(window);
