/* The tool strip's retouch-trace review: the main button starts a detection (K4SeamReview.run,
 * through the strip's fallback), the list shows each finding, and a row click makes Photoshop
 * show only that finding. The panel paints from the review's snapshot at once and on every
 * change, and leaves a focused control alone. */
(function (root) {
  'use strict';

  const TW = root.K4ToolWorkbench;
  if (!TW || typeof TW.definePanel !== 'function') return;
  const { el, mainButton, hint } = TW.ui;
  const doc = root.document;

  const MISSING = '检测模块没有加载，请重新打开软件。';
  const BODY = mainButton('抓取画布并检测')
    + '<div class="k4tw-section">状态</div>'
    + '<div class="k4tw-row"><span class="k4tw-label">当前</span><output class="k4tw-readonly" data-twsrstate>空闲</output></div>'
    + '<div class="k4tw-row"><span class="k4tw-label">痕迹数</span><output class="k4tw-readonly" data-twsrcount>0</output></div>'
    + '<div class="k4tw-status" data-twsrstatus role="status"></div>'
    + '<div class="k4tw-section">痕迹列表 · 点一条，PS 跳过去并只显示它</div>'
    + '<div class="k4tw-list" data-twsrlist></div>'
    + '<div class="k4tw-btns"><button type="button" class="k4tw-btn" data-twsr="all">显示全部痕迹</button></div>';

  const n = (v) => Math.round(Number(v) || 0);
  const detecting = (s) => !!s.busy;

  function mount(body) {
    const R = root.K4SeamReview;
    const list = body.querySelector('[data-twsrlist]');
    const stateEl = body.querySelector('[data-twsrstate]');
    const countEl = body.querySelector('[data-twsrcount]');
    const status = body.querySelector('[data-twsrstatus]');
    const main = body.querySelector('[data-twrun]');
    const all = body.querySelector('[data-twsr="all"]');
    if (!R || typeof R.subscribe !== 'function') {
      main.disabled = true;
      all.disabled = true;
      list.innerHTML = hint(MISSING);
      status.textContent = MISSING;
      return null;
    }
    let closed = false;
    let sig = '';
    const keep = (p) => { Promise.resolve(p).catch(() => { /* the review reports its own failures */ }); };

    function rows(s) {
      const cands = Array.isArray(s.candidates) ? s.candidates : [];
      const grouped = !!(s.manifest && s.manifest.groupId !== undefined && s.manifest.groupId !== null && s.manifest.groupId !== '');
      const next = JSON.stringify([cands.map((c) => [c.id, c.index, c.label, c.region, c.layerId]), grouped, s.busy, s.selectedCandidateId, s.soloCandidateId]);
      if (next === sig) return;
      sig = next;
      const focusedId = list.contains(doc.activeElement) && doc.activeElement.dataset ? doc.activeElement.dataset.candidateId : null;
      list.textContent = '';
      if (!cands.length) { el('div', 'k4tw-empty', list, s.busy ? '正在检测，结果出来后显示在这里。' : '还没有检测结果。点上面的「抓取画布并检测」开始。'); return; }
      for (const c of cands) {
        const can = Number.isInteger(c.layerId) && grouped;
        const r = c.region || {};
        const b = el('button', 'k4tw-item k4tw-trace', list);
        b.type = 'button';
        b.dataset.candidateId = String(c.id);
        b.title = can ? '点一下：Photoshop 跳到这里，组里只显示这一处' : '联动插件是旧版，重新 Reload 后再检测一次就能逐条跳转';
        if (String(c.id) === String(s.selectedCandidateId)) b.classList.add('selected');
        if (!can) b.classList.add('legacy');
        el('span', 'k4tw-traceindex', b, String(c.index).padStart(2, '0'));
        el('span', 'k4tw-itemtext', b, (c.label || '复核线索') + ' · 左 ' + n(r.left) + ' / 上 ' + n(r.top) + ' · ' + n(r.width) + '×' + n(r.height) + (can ? '' : ' · 旧版结果，不能跳转'));
        if (String(c.id) === String(s.soloCandidateId)) el('span', 'k4tw-tag ok', b, '只显示中');
        b.disabled = !!s.busy;
        b.addEventListener('click', () => keep(R.select(c.id)));
        if (focusedId === String(c.id)) b.focus();
      }
    }

    function paint(next) {
      if (closed) return;
      const s = next && typeof next === 'object' ? next : (typeof R.snapshot === 'function' ? R.snapshot() : {}) || {};
      stateEl.textContent = detecting(s) ? '检测中…' : s.focusBusy ? '跳转中…' : '空闲';
      const cands = Array.isArray(s.candidates) ? s.candidates : [];
      countEl.textContent = String(cands.length);
      status.textContent = s.message ? String(s.message) : '';
      main.disabled = !!s.busy;
      const grouped = !!(s.manifest && s.manifest.groupId !== undefined && s.manifest.groupId !== null && s.manifest.groupId !== '');
      all.disabled = !!s.busy || !grouped;
      rows(s);
    }

    all.addEventListener('click', () => keep(R.showAll()));
    let off = null;
    try { off = R.subscribe(paint); } catch (_) { off = null; }
    return () => {
      closed = true;
      if (typeof off === 'function') { try { off(); } catch (_) { /* gone */ } }
    };
  }

  TW.definePanel('seam-review', () => ({ body: BODY, onMount: mount }));
})(window);
