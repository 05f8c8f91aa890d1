/* K4SemanticSelectionUI — the local preview in which the user picks and confirms one candidate
 * of a semantic suggestion ("确认人物或部位"). The capture is drawn at document size in a vector
 * view with the candidate's rectangle, so what is highlighted is exactly what Photoshop will
 * select. Only the user's click here builds a selection; with several candidates nothing is
 * preselected, even when the caller named one. One dialog at a time. */
(function (root) {
  'use strict';

  const doc = root.document;
  const SVG = 'http://www.w3.org/2000/svg';
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  function fail(code, message) { const e = new Error(message); e.code = code; return e; }
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const svgEl = (tag, attrs, parent) => {
    const n = doc.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, String(v));
    if (parent) parent.appendChild(n);
    return n;
  };
  const clampMargin = (v) => Math.max(0, Math.min(50, Math.round(Number(v) || 0)));

  let open = null;

  function confirm(options) {
    if (open) return Promise.reject(fail('SEMANTIC_PREVIEW_BUSY', '已有一个部位确认窗口，请先完成或取消'));
    const o = options || {};
    const session = o.session || {};
    const cands = Array.isArray(session.candidates) ? session.candidates : [];
    const d = session.document || {};
    const shape = typeof o.expand === 'function' ? o.expand : (r) => r;
    const givenMargin = o.marginPercent === undefined || o.marginPercent === null ? null : clampMargin(o.marginPercent);
    const several = cands.length > 1;

    return new Promise((resolve) => {
      const back = el('div', 'k4ss-back', doc.body);
      const box = el('div', 'k4ss', back);
      box.setAttribute('role', 'dialog');
      box.setAttribute('aria-modal', 'true');
      box.setAttribute('aria-label', '确认人物或部位');
      el('h3', 'k4ss-title', box, '确认人物或部位');
      const help = el('p', 'k4ss-help', box);
      help.textContent = '文档：' + str(d.docName) + '。' + (several ? '识别到多个目标，请亲自选择要处理的一个。' : '请核对画面中框住的目标。')
        + '确认后会替换原文档的选区，不会生成图像。' + (session.truncated ? '本次只显示前20个候选，还有其他命中目标。' : '');

      const view = svgEl('svg', { class: 'k4ss-view', viewBox: '0 0 ' + d.width + ' ' + d.height, preserveAspectRatio: 'xMidYMid meet', role: 'img', 'aria-label': '识别预览' }, box);
      const img = session.image || {};
      if (img.base64) svgEl('image', { href: 'data:' + str(img.mime || 'image/png') + ';base64,' + img.base64, x: 0, y: 0, width: d.width, height: d.height, preserveAspectRatio: 'none' }, view);
      const mark = svgEl('rect', { class: 'k4ss-rect', 'vector-effect': 'non-scaling-stroke', fill: 'none', x: 0, y: 0, width: 0, height: 0 }, view);

      const row = el('label', 'k4ss-field', box);
      el('span', 'k4ss-label', row, '选择目标');
      const pick = el('select', 'k4ss-select', row);
      pick.setAttribute('data-k4ss-pick', '');
      if (several) el('option', '', pick, '请先选择目标').value = '';
      for (const c of cands) el('option', '', pick, str(c.label) + ' · 模型评分 ' + Math.round(Number(c.score) * 100) + '%').value = str(c.candidateId);
      // One candidate is shown chosen; several wait for the user's own pick.
      pick.value = several ? '' : str(cands[0] && cands[0].candidateId);

      const mrow = el('label', 'k4ss-field', box);
      el('span', 'k4ss-label', mrow, '每条边向外留');
      const slider = el('input', 'k4ss-slider', mrow);
      slider.type = 'range';
      slider.min = '0';
      slider.max = '50';
      slider.step = '1';
      slider.setAttribute('data-k4ss-margin', '');
      const mval = el('output', 'k4ss-value', mrow);
      slider.value = String(givenMargin !== null ? givenMargin : clampMargin(cands[0] && cands[0].marginPercent));

      const status = el('div', 'k4ss-status', box);
      status.setAttribute('role', 'status');
      const btns = el('div', 'k4ss-btns', box);
      const cancelBtn = el('button', 'k4ss-btn', btns, '取消');
      cancelBtn.type = 'button';
      const okBtn = el('button', 'k4ss-btn primary', btns, '在 Photoshop 建立此选区');
      okBtn.type = 'button';

      const chosen = () => cands.find((c) => str(c.candidateId) === pick.value) || null;
      function paint() {
        const c = chosen();
        const pct = Number(slider.value);
        mval.textContent = pct + '%';
        if (!c) {
          mark.setAttribute('visibility', 'hidden');
          status.textContent = '先选择目标，再检查高亮矩形是否正确。';
          okBtn.disabled = true;
          return;
        }
        let r;
        try { r = shape(c.rect, pct, d.width, d.height); } catch (e) {
          status.textContent = str(e && e.message);
          okBtn.disabled = true;
          return;
        }
        mark.removeAttribute('visibility');
        mark.setAttribute('x', r.left);
        mark.setAttribute('y', r.top);
        mark.setAttribute('width', r.right - r.left);
        mark.setAttribute('height', r.bottom - r.top);
        status.textContent = r.caption ? str(r.caption)
          : '将建立 ' + (r.right - r.left) + ' × ' + (r.bottom - r.top) + ' 像素矩形 · 每条边外扩 ' + pct + '%（遇到画布边缘会截住）';
        okBtn.disabled = false;
      }

      const onKey = (e) => { if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); finish(null); } };
      function finish(value) {
        if (!open || open.back !== back) return;
        open = null;
        doc.removeEventListener('keydown', onKey, true);
        back.remove();
        resolve(value);
      }
      pick.addEventListener('change', () => {
        const c = chosen();
        if (c && givenMargin === null) slider.value = String(clampMargin(c.marginPercent));
        paint();
      });
      slider.addEventListener('input', paint);
      cancelBtn.addEventListener('click', () => finish(null));
      okBtn.addEventListener('click', () => {
        const c = chosen();
        if (!c || okBtn.disabled) return;
        finish({ candidateId: str(c.candidateId), marginPercent: Number(slider.value) });
      });
      doc.addEventListener('keydown', onKey, true);
      open = { back, finish };
      paint();
      try { (several ? pick : okBtn).focus(); } catch (_) { /* not focusable yet */ }
    });
  }

  function cancel() { if (open) open.finish(null); }

  // A new account or work context must not inherit the old one's open preview.
  if (root.addEventListener) root.addEventListener('lumivander:storage-context', cancel);

  root.K4SemanticSelectionUI = Object.freeze({ confirm, cancel, isOpen: () => !!open });
})(window);
