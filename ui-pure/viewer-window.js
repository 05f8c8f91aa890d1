/* The big-image viewer page: shows what the main window sends and reports the wish to move
 * up or down; which image comes next is the main window's decision. */
(function (root) {
  'use strict';
  const doc = root.document;
  const MIN_SCALE = 0.5, MAX_SCALE = 6, WATCHDOG_MS = 1500;
  const layer = doc.getElementById('vwLayer');
  const img = doc.getElementById('pvimg');
  const count = doc.getElementById('vwCount');
  const missing = doc.getElementById('vwMissing');
  const closeBtn = doc.getElementById('vwClose');
  const bridge = () => root.viewerwin || null;

  const view = { scale: 1, offX: 0, offY: 0, drag: null, renderedSeq: -Infinity, gotData: false, url: '' };

  function place() {
    img.style.transform = `translate(calc(-50% + ${view.offX}px), calc(-50% + ${view.offY}px)) scale(${view.scale})`;
  }
  function close() { const b = bridge(); if (b) b.close(); }

  function showBlob(bytes, mime) {
    const url = URL.createObjectURL(new Blob([bytes], { type: mime || 'image/png' }));
    const old = view.url;
    view.url = url;
    // The old picture stays until the new one has loaded, so moving on does not flash.
    const release = () => { img.removeEventListener('load', release); img.removeEventListener('error', release); if (old) URL.revokeObjectURL(old); };
    img.addEventListener('load', release);
    img.addEventListener('error', release);
    img.src = url;
  }

  function apply(meta) {
    if (!meta || typeof meta !== 'object') return;
    const seq = Number(meta.seq);
    if (Number.isFinite(seq)) {
      if (seq < view.renderedSeq) return;
      view.renderedSeq = seq;
    }
    view.gotData = true;
    missing.hidden = true;
    img.hidden = false;
    if (meta.bytes && meta.bytes.byteLength > 0) showBlob(meta.bytes, meta.mime);
    else if (typeof meta.src === 'string' && meta.src) img.src = meta.src;
    const num = Number(meta.num) || 0, total = Number(meta.total) || 0;
    count.textContent = num > 0 && total > 0 ? `${num} / ${total}` : '';
    if (meta.reset === true) { view.scale = 1; view.offX = 0; view.offY = 0; }
    place();
  }

  function watchdog() {
    if (view.gotData) return;
    const b = bridge();
    const why = !b ? '桥接层未加载(viewerwin 不存在)' : b.lastError || root.__childAdapterError || '主窗口没有发送数据';
    count.textContent = '图片没送达';
    missing.textContent = `大图数据没送达：${why}　（按 Esc 或点空白处关闭）`;
    missing.hidden = false;
  }

  layer.addEventListener('wheel', (e) => {
    e.preventDefault();
    if (e.ctrlKey) {
      view.scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, view.scale * (e.deltaY > 0 ? 0.9 : 1.1)));
      place();
      return;
    }
    const b = bridge();
    if (b) b.nav(e.deltaY > 0 ? 1 : -1);
  }, { passive: false });

  img.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    view.drag = { x: e.clientX, y: e.clientY, offX: view.offX, offY: view.offY };
    img.classList.add('dragging');
  });
  root.addEventListener('mousemove', (e) => {
    if (!view.drag) return;
    view.offX = view.drag.offX + (e.clientX - view.drag.x);
    view.offY = view.drag.offY + (e.clientY - view.drag.y);
    place();
  });
  root.addEventListener('mouseup', () => { view.drag = null; img.classList.remove('dragging'); });
  img.addEventListener('dblclick', () => { view.scale = 1; view.offX = 0; view.offY = 0; place(); });
  layer.addEventListener('click', (e) => { if (e.target === layer || e.target === missing) close(); });
  closeBtn.addEventListener('click', close);
  root.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); close(); } });

  img.hidden = true;
  place();
  closeBtn.focus();
  root.setTimeout(watchdog, WATCHDOG_MS);
  const b = bridge();
  if (b) b.onData(apply);
  // Read by the page tests.
  root.__viewerView = view;
})(window);
