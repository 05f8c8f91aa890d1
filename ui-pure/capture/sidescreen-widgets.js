/* K4SideScreenWidgets — the three widgets that exist only on the side screen: the output monitor
 * (newest result large, before/after slider), the task board (every task by state) and the idle
 * slideshow (the user's own pictures after some minutes without input). They only read the task
 * list; the one action they take ("传回") calls the same function as the task card's button. Each
 * polls once a second and does nothing while its signature is unchanged, so an idle dashboard
 * neither redraws nor decodes. Failures stay inside: an unreadable picture falls back to the
 * thumbnail or to nothing. */
(function (root) {
  'use strict';

  const doc = () => root.document;
  const el = (tag, cls, text) => {
    const n = doc().createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  };
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const num = (v, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
  const message = (e) => (e && e.message ? e.message : String(e));

  function allTasks() {
    try { return typeof taskList !== 'undefined' && Array.isArray(taskList) ? taskList : []; } catch (_) { return []; }
  }
  const doneShots = (t) => (t && Array.isArray(t.shots) ? t.shots : []).filter((s) => s && s.done && s.imgId);
  const img = () => (root.IMG && typeof root.IMG === 'object' ? root.IMG : null);
  function thumbOf(id) {
    const I = img();
    try { return id && I && typeof I.thumb === 'function' ? String(I.thumb(id) || '') : ''; } catch (_) { return ''; }
  }
  function toast(text, kind) { try { if (root.UI && typeof root.UI.toast === 'function') root.UI.toast(text, kind); } catch (_) {} }

  function stackHost() {
    try { return typeof tasksEl !== 'undefined' && tasksEl ? tasksEl : null; } catch (_) { return null; }
  }
  function stackOnScreen() {
    const host = stackHost();
    if (!host || !host.isConnected) return false;
    for (let n = host; n && n.nodeType === 1; n = n.parentElement) {
      if (n.hidden || root.getComputedStyle(n).display === 'none') return false;
    }
    return true;
  }

  function focusTask(id) {
    const host = stackHost();
    if (!host) return false;
    const cards = Array.from(host.children).filter((n) => n.classList && n.classList.contains('task') && !n.classList.contains('leaving'));
    const i = cards.findIndex((n) => n.getAttribute('data-task') === String(id));
    if (i < 0) return false;
    try { tcur = i; } catch (_) { return false; }
    try { if (typeof setTasks === 'function') setTasks(); } catch (_) {}
    return true;
  }

  // Decodes the full picture once, scaled to the stage, and hands back an object URL of its own;
  // the full-size picture never enters the page as an element.
  async function prepare(imgId, maxW, maxH) {
    if (!imgId) return { url: '', own: false };
    const I = img();
    if (I && typeof I.has === 'function' && typeof I.fullUrl === 'function' && I.has(imgId)) {
      let bitmap = null;
      try {
        const full = await I.fullUrl(imgId);
        bitmap = await root.createImageBitmap(await (await root.fetch(full)).blob());
        const dpr = Math.min(2, num(root.devicePixelRatio, 1) || 1);
        const k = Math.min(1, (maxW * dpr) / bitmap.width, (maxH * dpr) / bitmap.height);
        const canvas = doc().createElement('canvas');
        canvas.width = Math.max(1, Math.round(bitmap.width * k));
        canvas.height = Math.max(1, Math.round(bitmap.height * k));
        const ctx = canvas.getContext('2d');
        ctx.imageSmoothingQuality = 'high';
        ctx.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
        const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.9));
        if (blob) return { url: root.URL.createObjectURL(blob), own: true };
      } catch (_) {
        // falls back to the thumbnail below
      } finally {
        try { if (bitmap && bitmap.close) bitmap.close(); } catch (_) {}
      }
    }
    return { url: thumbOf(imgId), own: false };
  }

  function pickTask(list, pinnedId) {
    const ready = list.filter((t) => doneShots(t).length > 0);
    const pinned = pinnedId !== null ? ready.find((t) => t.id === pinnedId) : null;
    if (pinned) return { task: pinned, pinned: pinnedId };
    let best = null;
    for (const t of ready) if (!best || num(t.startedAt) > num(best.startedAt)) best = t;
    return { task: best, pinned: null };
  }

  function monitor(host, options) {
    const o = options || {};
    const clientMode = () => { try { return !!(o.clientMode && o.clientMode()); } catch (_) { return false; } };
    const box = el('div', 'k4ss-monitor');
    const stage = el('div', 'k4ss-mon-stage');
    const srcImg = el('img', 'k4ss-mon-src');
    const resImg = el('img', 'k4ss-mon-res');
    const handle = el('div', 'k4ss-mon-handle');
    handle.appendChild(el('div', 'k4ss-mon-knob'));
    const tagL = el('span', 'k4ss-mon-tag k4ss-mon-tag-l', '原图');
    const tagR = el('span', 'k4ss-mon-tag k4ss-mon-tag-r', '结果');
    const empty = el('div', 'k4ss-mon-empty', '还没有出图。生成完的图会自动显示在这里，左右拖中间那条线对比原图和结果。');
    stage.append(srcImg, resImg, handle, tagL, tagR, empty);
    const foot = el('div', 'k4ss-mon-foot');
    const title = el('div', 'k4ss-mon-title');
    const strip = el('div', 'k4ss-mon-strip');
    const back = el('button', 'k4ss-mon-back', '传回');
    back.type = 'button';
    back.title = '跟点任务卡上的「传回」一样';
    const look = el('button', 'k4ss-mon-look', '在任务卡里看');
    look.type = 'button';
    foot.append(title, strip, back, look);
    box.append(stage, foot);
    host.appendChild(box);

    let pinned = null;
    let shown = null;
    let shotIndex = -1;
    let split = 0.5;
    let hasSource = false;
    let sig = null;
    let seq = 0;
    let owned = [];
    let dragging = null;

    const applySplit = () => {
      const s = hasSource ? split : 0;
      const pct = Math.round(s * 10000) / 100 + '%';
      resImg.style.clipPath = 'inset(0 0 0 ' + pct + ')';
      handle.style.left = pct;
    };
    const release = (list) => list.forEach((u) => { try { root.URL.revokeObjectURL(u); } catch (_) {} });

    function paintEmpty() {
      seq += 1;
      box.classList.add('is-empty');
      empty.hidden = false;
      srcImg.removeAttribute('src');
      resImg.removeAttribute('src');
      handle.hidden = tagL.hidden = tagR.hidden = true;
      title.textContent = '';
      strip.replaceChildren();
      release(owned);
      owned = [];
    }

    async function paint(task, shots, k) {
      const mine = ++seq;
      box.classList.remove('is-empty');
      empty.hidden = true;
      title.textContent = (task.label || '生成结果') + ' · 第 ' + (k + 1) + ' / ' + shots.length + ' 张';
      strip.replaceChildren(...shots.map((s, i) => {
        const b = el('button', 'k4ss-mon-thumb' + (i === k ? ' is-current' : ''));
        b.type = 'button';
        const t = thumbOf(s.imgId);
        if (t) { const im = el('img'); im.src = t; b.appendChild(im); }
        b.addEventListener('click', () => {
          pinned = task.id;
          shotIndex = task.shots.indexOf(s);
          refresh();
        });
        return b;
      }));
      const w = stage.clientWidth || 800;
      const h = stage.clientHeight || 600;
      const [src, res] = await Promise.all([prepare(task.sourceImgId, w, h), prepare(shots[k].imgId, w, h)]);
      const fresh = [src, res].filter((p) => p.own).map((p) => p.url);
      if (mine !== seq) { release(fresh); return; }
      release(owned);
      owned = fresh;
      hasSource = !!src.url;
      if (hasSource) srcImg.src = src.url; else srcImg.removeAttribute('src');
      if (res.url) resImg.src = res.url; else resImg.removeAttribute('src');
      handle.hidden = tagL.hidden = tagR.hidden = !hasSource;
      if (!hasSource) split = 0; else if (split === 0) split = 0.5;
      applySplit();
    }

    function refresh() {
      const picked = pickTask(allTasks(), pinned);
      pinned = picked.pinned;
      const task = picked.task;
      foot.hidden = clientMode();
      if (!task) {
        shown = null;
        const s = 'none|' + clientMode();
        if (s !== sig) { sig = s; paintEmpty(); }
        return;
      }
      const shots = doneShots(task);
      if (!(shown === task.id && shots.includes(task.shots[shotIndex]))) shotIndex = task.shots.indexOf(shots[shots.length - 1]);
      shown = task.id;
      const k = shots.indexOf(task.shots[shotIndex]);
      const s = [task.id, shotIndex, shots.map((x) => x.imgId).join(','), task.sourceImgId || '',
        Math.floor((stage.clientWidth || 0) / 50), Math.floor((stage.clientHeight || 0) / 50), clientMode()].join('|');
      if (s === sig) return;
      sig = s;
      paint(task, shots, k).catch(() => {});
    }

    stage.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || !hasSource) return;
      dragging = e.pointerId;
      try { stage.setPointerCapture(e.pointerId); } catch (_) {}
      move(e);
    });
    const move = (e) => {
      if (dragging === null || e.pointerId !== dragging) return;
      const r = stage.getBoundingClientRect();
      split = r.width > 0 ? clamp((e.clientX - r.left) / r.width, 0, 1) : 0.5;
      applySplit();
    };
    stage.addEventListener('pointermove', move);
    const stop = (e) => { if (e.pointerId === dragging) dragging = null; };
    stage.addEventListener('pointerup', stop);
    stage.addEventListener('pointercancel', stop);
    back.addEventListener('click', async () => {
      const task = allTasks().find((t) => t.id === shown);
      if (!task) return;
      try {
        if (typeof aiTransfer !== 'function') throw new Error('传回通道没有加载');
        await aiTransfer(task);
      } catch (e) {
        try { if (root.ERR) root.ERR.report('UI_ACTION_FAILED', { message: '出图监视器传回：' + message(e) }); } catch (_) {}
      }
    });
    look.addEventListener('click', () => {
      if (shown === null) return;
      if (!stackOnScreen()) { toast('任务格现在没摆出来（在顶上的收纳条里），拖出来就能看到', 'info'); return; }
      focusTask(shown);
    });

    applySplit();
    refresh();
    const timer = root.setInterval(refresh, 1000);
    return {
      refresh,
      dispose() {
        root.clearInterval(timer);
        seq += 1;
        release(owned);
        owned = [];
        box.remove();
      },
    };
  }

  const COLUMNS = Object.freeze([
    ['wait', '排队', ['queued', 'submitting']],
    ['run', '生成中', ['running']],
    ['done', '完成', ['done', 'success', 'completed']],
    ['fail', '失败 / 取消', ['failed', 'cancelled', 'low_balance']],
  ]);
  const BOARD_MAX = 40;

  function boardLine(col, t) {
    const line = el('div', 'k4ss-board-line');
    if (col === 'run') {
      const pct = num(t.pct);
      line.textContent = Math.round(pct) + '%';
      const bar = el('div', 'k4ss-board-bar');
      const fill = el('div', 'k4ss-board-fill');
      fill.style.width = clamp(pct, 2, 100) + '%';
      bar.appendChild(fill);
      line.appendChild(bar);
    } else if (col === 'done') {
      const returned = t.returnState && t.returnState !== 'idle';
      line.textContent = doneShots(t).length + ' 张' + (returned ? ' · 已传回' : '');
    } else if (col === 'fail') {
      line.textContent = t.status === 'cancelled' ? '已取消' : '没成功';
    } else {
      line.textContent = '等着';
    }
    return line;
  }

  function board(host) {
    const box = el('div', 'k4ss-board');
    host.appendChild(box);
    let sig = null;
    function refresh() {
      const list = allTasks();
      const s = list.map((t) => [t.id, t.status, Math.round(num(t.pct)), doneShots(t).length, t.returnState || ''].join(':')).join('|');
      if (s === sig) return;
      sig = s;
      box.replaceChildren(...COLUMNS.map(([key, name, statuses]) => {
        const items = list.filter((t) => statuses.includes(t.status))
          .map((t, i) => ({ t, i })).sort((a, b) => num(b.t.startedAt) - num(a.t.startedAt) || a.i - b.i).map((x) => x.t);
        const col = el('div', 'k4ss-board-col');
        col.dataset.col = key;
        const head = el('div', 'k4ss-board-head');
        head.append(el('span', 'k4ss-board-name', name), el('span', 'k4ss-board-count', String(items.length)));
        col.appendChild(head);
        if (!items.length) col.appendChild(el('div', 'k4ss-board-none', '—'));
        for (const t of items.slice(0, BOARD_MAX)) {
          const item = el('div', 'k4ss-board-item');
          item.dataset.task = String(t.id);
          const shots = doneShots(t);
          const th = shots.length ? thumbOf(shots[shots.length - 1].imgId) : '';
          if (th) { const im = el('img', 'k4ss-board-thumb'); im.src = th; item.appendChild(im); }
          item.append(el('div', 'k4ss-board-label', t.label || '任务'), boardLine(key, t));
          item.addEventListener('click', () => {
            if (!focusTask(t.id)) toast('这张任务卡已经收起了，或者任务格没摆出来', 'info');
          });
          col.appendChild(item);
        }
        return col;
      }));
    }
    refresh();
    const timer = root.setInterval(refresh, 1000);
    return { refresh, dispose() { root.clearInterval(timer); box.remove(); } };
  }

  const DRIFT = Object.freeze([[0, 0], [6, 0], [0, 6], [-6, -6]]);
  const ACTIVITY = Object.freeze(['pointermove', 'pointerdown', 'wheel', 'keydown']);

  function idle(host, options) {
    const o = options || {};
    const call = (fn) => { try { if (typeof fn === 'function') fn(); } catch (_) {} };
    const layer = el('div', 'k4ss-idle');
    layer.hidden = true;
    const pics = [el('img', 'k4ss-idle-pic is-front'), el('img', 'k4ss-idle-pic')];
    layer.append(pics[0], pics[1], el('div', 'k4ss-idle-hint', '动一下鼠标就回来'));
    host.appendChild(layer);

    let showing = false;
    let starting = 0;
    let lastInput = Date.now();
    let seen = null;
    let slides = [];
    let at = 0;
    let front = 0;
    let drift = 0;
    let ticks = 0;
    let hideTimer = null;

    const enabled = () => { try { return !!(o.enabled && o.enabled()); } catch (_) { return false; } };
    const minutes = () => {
      let m;
      try { m = Number(o.minutes && o.minutes()); } catch (_) { m = NaN; }
      return Math.max(1, Number.isFinite(m) && m !== 0 ? m : 5);
    };
    const media = () => root.K4SideScreenMedia || null;

    function hide() {
      starting += 1;
      if (!showing) return;
      showing = false;
      layer.classList.remove('is-showing');
      root.clearTimeout(hideTimer);
      hideTimer = root.setTimeout(() => { if (!showing) layer.hidden = true; }, 600);
      call(o.onHide);
    }
    function activity() { lastInput = Date.now(); hide(); }

    async function start() {
      if (showing) return;
      const mine = ++starting;
      const M = media();
      let list = [];
      try { list = M ? await M.list('slide') : []; } catch (_) { list = []; }
      if (mine !== starting || showing || !list.length) return;
      slides = list;
      at = Math.floor(Math.random() * list.length);
      let url = '';
      try { url = await M.url(list[at].id); } catch (_) { url = ''; }
      if (mine !== starting || !url) return;
      pics[front].src = url;
      showing = true;
      ticks = 0;
      root.clearTimeout(hideTimer);
      layer.hidden = false;
      // The fade-in needs one frame with the layer shown but still transparent.
      root.requestAnimationFrame(() => { if (showing) layer.classList.add('is-showing'); });
      call(o.onShow);
    }

    async function next() {
      if (!slides.length) return;
      const mine = starting;
      at = (at + 1) % slides.length;
      const M = media();
      let url = '';
      try { url = await M.url(slides[at].id); } catch (_) { url = ''; }
      const back = pics[1 - front];
      if (!url || mine !== starting || !showing) return;
      back.src = url;
      try { if (back.decode) await back.decode(); } catch (_) {}
      if (mine !== starting || !showing) return;
      back.classList.add('is-front');
      pics[front].classList.remove('is-front');
      front = 1 - front;
      drift = (drift + 1) % DRIFT.length;
      layer.style.transform = 'translate(' + DRIFT[drift][0] + 'px, ' + DRIFT[drift][1] + 'px)';
    }

    function tick() {
      const sig = allTasks().map((t) => t.id + ':' + doneShots(t).length).join('|');
      if (seen !== null && seen !== '' && sig !== seen) activity();
      seen = sig;
      if (!enabled()) { hide(); return; }
      if (!showing) {
        if (Date.now() - lastInput > minutes() * 60000) start().catch(() => {});
        return;
      }
      ticks += 1;
      if (ticks % 8 === 0) next().catch(() => {});
    }

    const opts = { capture: true, passive: true };
    ACTIVITY.forEach((type) => root.addEventListener(type, activity, opts));
    tick();
    const timer = root.setInterval(tick, 1000);
    return {
      isShowing: () => showing,
      showNow() { start().catch(() => {}); },
      dispose() {
        root.clearInterval(timer);
        root.clearTimeout(hideTimer);
        starting += 1;
        ACTIVITY.forEach((type) => root.removeEventListener(type, activity, opts));
        layer.remove();
      },
    };
  }

  root.K4SideScreenWidgets = Object.freeze({ monitor, board, idle, focusTask });
})(window);
