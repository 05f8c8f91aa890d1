/* K4TaskPreviewStrip — the preview strip that slides out beside a task card: one row of four
 * result thumbnails a page with a dotted page rail, the per-image buttons (return, detail
 * replacement, apply strength) and states (waiting, failed with its reason on hover), the
 * strength shown on a thumbnail, and a single click that opens the image in the big box. The
 * main script's functions (its shared scope's global functions) are called by their names;
 * its helpers and the status line come through `configure`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`.
  let tkStr;
  let wiring = null;
  function configure(services) { wiring = services; ({ tkStr } = services); }

  // ── Task preview strip: four cells a page, a dotted rail, the per-image buttons ──
  const PV_PLACEHOLDER = 'data:image/svg+xml;utf8,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="118" height="100"><rect width="118" height="100" fill="#22262e"/><text x="59" y="56" font-size="12" fill="#8a93a3" text-anchor="middle">图不在了</text></svg>');
  const pvRails = new WeakMap();
     // strip element → its rail accumulator
  let pvTip = null, pvTipOwner = '', pvTipTimer = 0;
  const pvCore = () => window.K4TweenCore || null;
  const pvLive = (task) => (task && typeof taskById === 'function' ? taskById(task.id) || task : task);
  function pvTipEl() {
    if (pvTip && pvTip.isConnected) return pvTip;
    pvTip = el('div', 'pv-error-tip', document.body);
    pvTip.id = 'pv-error-tip';
    return pvTip;
  }
  function pvHideTip() { if (pvTip) pvTip.classList.remove('show'); pvTipOwner = ''; clearTimeout(pvTipTimer); }
  function pvTipAt(x, y) {
    const tip = pvTipEl();
    tip.style.left = Math.max(8, Math.min(window.innerWidth - 228, x + 14)) + 'px';
    tip.style.top = Math.max(8, Math.min(window.innerHeight - 88, y + 14)) + 'px';
  }
  function pvBindErrorTip(cell, task) {
    const text = cell.getAttribute('data-error') || '任务失败';
    const owner = tkStr(task.id) + '/' + text;
    cell.addEventListener('mouseenter', (e) => {
      pvTipOwner = owner;
      const tip = pvTipEl();
      tip.textContent = text;
      pvTipAt(e.clientX, e.clientY);
      clearTimeout(pvTipTimer);
      pvTipTimer = setTimeout(() => { if (cell.isConnected && pvTipOwner === owner) tip.classList.add('show'); }, 120);
    });
    cell.addEventListener('mousemove', (e) => { if (pvTipOwner === owner) pvTipAt(e.clientX, e.clientY); });
    cell.addEventListener('mouseleave', () => {
      clearTimeout(pvTipTimer);
      pvTipTimer = setTimeout(() => { if (pvTipOwner === owner) pvHideTip(); }, 120);
    });
  }
  function pvButton(parent, cls, text, title, attr, value) {
    const b = el('button', cls, parent, text);
    b.type = 'button';
    b.title = title;
    if (attr) b.setAttribute(attr, tkStr(value));
    b.addEventListener('mousedown', (e) => { e.preventDefault(); e.stopPropagation(); });
    return b;
  }
  function pvOnClick(b, fn) { b.addEventListener('click', (e) => { e.preventDefault(); e.stopPropagation(); fn(); }); }
  function pvReadyCell(cell, task, entry) {
    const shot = entry.shot, i = entry.index;
    cell.className = 'pv-cell pv-ready';
    const img = el('img', 'pv-img', cell);
    img.draggable = false;
    const frame = window.K4Tween && typeof K4Tween.currentFrameUrl === 'function' && K4Tween.isAdjusted && K4Tween.isAdjusted(task, shot) ? K4Tween.currentFrameUrl(task, shot) : null;
    img.src = frame || (window.IMG && IMG.thumb(shot.imgId)) || PV_PLACEHOLDER;
    img.setAttribute('data-img-id', tkStr(shot.imgId));
    img.setAttribute('data-idx', String(i + 1));
    img.setAttribute('data-original-idx', String(i + 1));
    img.alt = '生成结果第 ' + (i + 1) + ' 张';
    if (frame) pvPaintStrength(cell, K4Tween.currentStrength(task, shot));
    const blocked = !!(task.migration && task.migration.returnBlocked);
    const placed = task.psLayerByShot && typeof task.psLayerByShot === 'object' && task.psLayerByShot[i] !== undefined && task.psLayerByShot[i] !== null;
    if (task.kind === 'generation' && !blocked) {
      if (placed) {
        const apply = pvButton(cell, 'pv-apply', '应用', '把调好的强度换进 Photoshop 那一层（只换这一张）', 'data-apply-shot', i);
        pvOnClick(apply, () => { if (window.K4Tween) K4Tween.applyShot(pvLive(task), i, apply); });
        const bar = el('div', 'pv-dtbar', cell);
        const dt = pvButton(bar, 'pv-dt' + (shot.detailTier === 'replace' ? ' on' : ''), '替换', '细节还原：在这张图上方嵌一层补过细节的图（可随时删掉）', 'data-detail-tier', 'replace');
        dt.setAttribute('data-shot', String(i));
        pvOnClick(dt, () => { if (typeof applyDetailTier === 'function') Promise.resolve(applyDetailTier(pvLive(task), i, 'replace')).catch(() => {}); });
      } else {
        const bar = el('div', 'pv-dtbar one', cell);
        const send = pvButton(bar, 'pv-dt send', '传回', '把这一张贴进 Photoshop（贴完才能提升纹理）', 'data-send-shot', i);
        pvOnClick(send, () => { if (typeof aiTransfer === 'function') Promise.resolve(aiTransfer(pvLive(task), [i])).catch(() => {}); });
      }
    } else if (task.kind === 'midjourney' && !blocked) {
      const bar = el('div', 'pv-dtbar one', cell);
      const sent = !!(task.mjReturned && typeof task.mjReturned === 'object' && task.mjReturned[i] !== undefined && task.mjReturned[i] !== null && task.mjReturned[i] !== false);
      const send = pvButton(bar, 'pv-dt send', sent ? '再传一次' : '传回', '把这一张贴进 Photoshop 当前打开的文档：等比放大到刚好撑满画布、居中，不变形', 'data-mj-send-shot', i);
      send.disabled = !!task._mjSending;
      pvOnClick(send, () => { if (typeof taskCall === 'function') taskCall('mjTransferTaskShots', pvLive(task), [i]); });
    }
    pvBindThumb(cell, img, task, i);
  }
  function pvBindThumb(cell, img, task, i) {
    let clickTimer = 0;
    cell.addEventListener('mouseenter', () => { if (window.K4Tween) K4Tween.hoverThumb(cell, pvLive(task), i); });
    // A real move on the image, not cards sliding under a resting pointer, shows its layer.
    img.addEventListener('mousemove', () => { if (typeof generationSoloLayer === 'function') generationSoloLayer(pvLive(task), i, false); });
    img.addEventListener('dblclick', (e) => {
      e.preventDefault();
      clearTimeout(clickTimer);
      clickTimer = 0;
      if (typeof generationSoloLayer === 'function') generationSoloLayer(pvLive(task), i, true);
    });
    img.addEventListener('click', (e) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.detail > 1) { clearTimeout(clickTimer); clickTimer = 0; return; }
      clearTimeout(clickTimer);
      clickTimer = setTimeout(() => { clickTimer = 0; pvSingleClick(cell, task, i, img.getAttribute('data-img-id')); }, window.K4TaskLayers ? K4TaskLayers.DBL_MS : 220);
    });
  }
  function pvSingleClick(cell, task0, i, imgId) {
    const task = pvLive(task0);
    const card = cell.closest('.task');
    if (!window.K4Tween || typeof K4Tween.openShot !== 'function') { if (typeof openBig === 'function') openBig(imgId, task, i + 1); return; }
    const st = K4Tween.boxState();
    const s = typeof settingsRuntime !== 'undefined' && settingsRuntime ? settingsRuntime : {};
    if (s.hoverOpensPreview === false && st.open && tkStr(st.taskId) === tkStr(task.id)) {
      window.boxCloseImageOnlyToken = true;
      K4Tween.hideBox();
      return;
    }
    const shots = Array.isArray(task.shots) ? task.shots : [];
    let at = shots[i] && shots[i].imgId === imgId ? i : shots.findIndex((x) => x && x.imgId === imgId);
    if (at >= 0 && K4Tween.openShot(card, task, at)) return;
    if (window.IMG && imgId && IMG.has(imgId)) {
      IMG.fullBytes(imgId).then((bytes) => K4Tween.showImage(bytes, cell), (e) => console.warn('[预览] 这张图读不出来：' + (e && e.message ? e.message : String(e))));
    }
  }
  function pvPaintStrength(cell, s) {
    cell.classList.add('pv-strength-on');
    let tag = cell.querySelector('.pv-strength');
    if (!tag) tag = el('span', 'pv-strength', cell);
    tag.textContent = String(Math.round(s * 100));
  }
  function buildPreview(card, task0, dir) {
    const slot = card && card.querySelector('.task-preview');
    const core = pvCore();
    if (!slot || !task0 || !core) return;
    const task = task0;
    pvHideTip();
    const order = core.stripOrder(task);
    const pages = core.stripPages(order.length);
    task.page = Math.max(0, Math.min(pages - 1, Number(task.page) || 0));
    const firstPending = order.find((c) => c.kind === 'pending');
    let strip = slot.querySelector('.pv-strip');
    if (!strip) strip = el('div', 'pv-strip pv-paged', slot);
    const track = document.createElement('div');
    track.className = 'pv-track';
    const cells = [];
    for (const entry of order.slice(task.page * core.PER, task.page * core.PER + core.PER)) {
      const cell = el('div', 'pv-cell', track);
      cell.setAttribute('data-shot-index', String(entry.index));
      cell.setAttribute('data-shot', String(entry.index));
      el('span', 'pv-idx', cell, String(entry.index + 1));
      if (entry.kind === 'ready') pvReadyCell(cell, task, entry);
      else if (entry.kind === 'error') {
        cell.className = 'pv-cell pv-error';
        cell.setAttribute('data-error', tkStr(entry.shot && entry.shot.error));
        el('span', 'pv-x', cell, '×');
        pvBindErrorTip(cell, task);
      } else {
        el('span', 'pv-wait', cell, '⌛');
        if (entry === firstPending) el('div', 'pv-steps', cell);
      }
      cells.push(cell);
    }
    while (track.children.length < core.PER) el('div', 'pv-cell pv-empty', track);
    const rail = document.createElement('div');
    rail.className = 'pv-rail';
    rail.setAttribute('aria-label', '任务图片分页');
    for (let p = 0; p < pages; p++) {
      const dot = el('span', 'pv-dot' + (p === task.page ? ' active' : ''), rail);
      dot.setAttribute('data-page', String(p));
    }
    strip.replaceChildren(track, rail);
    if (window.jobView && typeof wiring.jobView().paintCell === 'function') for (const c of cells) { try { wiring.jobView().paintCell(c, task); } catch (_) {} }
    if (dir) {
      strip.classList.add('pv-turning');
      track.style.transition = 'none';
      track.style.opacity = '0';
      track.style.transform = 'translateY(' + (dir > 0 ? 40 : -40) + 'px)';
      requestAnimationFrame(() => requestAnimationFrame(() => {
        track.style.transition = 'transform .26s var(--ease-out, ease-out), opacity .2s';
        track.style.opacity = '1';
        track.style.transform = '';
      }));
      setTimeout(() => strip.classList.remove('pv-turning'), 340);
    }
    if (!pvRails.has(strip)) {
      pvRails.set(strip, core.createRailWheel());
      strip.addEventListener('wheel', (e) => { if (typeof strip.pvWheel === 'function') strip.pvWheel(e); }, { passive: false });
    }
    const railWheel = pvRails.get(strip);
    // Replaced on every redraw, so it always sees the newest record.
    strip.pvWheel = (e) => {
      const live = pvLive(task);
      const cell = e.target && e.target.closest ? e.target.closest('.pv-cell.pv-ready') : null;
      if (cell && window.K4Tween && K4Tween.wheelOnCell(cell, e, live, strip)) { e.preventDefault(); e.stopPropagation(); return; }
      if (e.target && e.target.closest && e.target.closest('.pv-rail')) {
        e.preventDefault();
        e.stopPropagation();
        const before = Number(live.page) || 0;
        const next = railWheel(e.deltaY, core.stripPages(core.stripOrder(live).length), before);
        if (next !== null) { live.page = next; buildPreview(card, live, next > before ? 1 : -1); }
      }
    };
  }

  root.K4TaskPreviewStrip = Object.freeze({
    configure, pvPaintStrength, buildPreview, pvCore,
  });
})(window);
