/* K4ReferenceControls — the reference images of the next run on the generation card: taken
 * from the Photoshop selection or a screen snip (each landing only under the context it was
 * started in), added from files, removed with an undo, saved into the selected preset, the
 * line that says how many go along, and the big view of one reference while the pointer rests
 * on it. The store is K4PresetReferences; this module draws and binds its controls. The main
 * script's functions (its shared scope's global functions) are called by their names; its
 * runtime record, helpers and the image viewer's state come through `configure`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`.
  let aiRuntime, aiStr, aiNum, aiErrText;
  let wiring = null;
  function configure(services) { wiring = services; ({ aiRuntime, aiStr, aiNum, aiErrText } = services); }

  // ── Reference images ──
  // The context a screen snip was started under: its image lands only if that still holds.
  let referenceSnipGuard = null;
  function aiRefs() { return window.K4PresetReferences && typeof K4PresetReferences.append === 'function' ? K4PresetReferences : null; }
  function referenceGuard(guard) {
    if (guard && typeof guard.check === 'function') return guard;
    const R = aiRefs();
    return R && typeof R.context === 'function' ? R.context() : undefined;
  }
  function referenceReport(e) {
    const R = window.K4PresetReferences;
    if (R && typeof R.report === 'function') { try { R.report(e); } catch (_) {} return; }
    aiReport(aiStr(e && e.code) || 'PRESET_REFERENCE_FAILED', { message: aiErrText(e) });
  }
  // Strings are image data (base64 or data addresses); everything else goes to the module as is.
  function aiSetRefImages(list, mime, guard) {
    const R = aiRefs();
    if (!R) return Promise.reject(aiError('参考图模块没加载，加不了参考图', 'PRESET_REFERENCE_FAILED'));
    const rows = (Array.isArray(list) ? list : [list]).filter((x) => x !== undefined && x !== null && x !== '')
      .map((x) => (typeof x === 'string' ? { imageBase64: x, mime: aiStr(mime) || 'image/png' } : x));
    return Promise.resolve(R.append(rows, guard));
  }
  // Always without anti-truncation: the model must see the real colours, and a reference is
  // never sent back to Photoshop.
  function referenceCaptureSelection(guard) {
    const g = referenceGuard(guard);
    return new Promise((resolve, reject) => {
      const failed = (result) => reject(aiError(typeof linkResultMessage === 'function' ? linkResultMessage(result) : '抓取选区失败', 'PRESET_REFERENCE_FAILED'));
      aiCapture((cap) => {
        const data = aiStr(cap && (cap.imageBase64 || cap.inputImageBase64 || cap.base64));
        if (!data) { reject(aiError('Photoshop 没有传回选区图像', 'PRESET_REFERENCE_FAILED')); return; }
        const name = '选区 ' + aiNum(cap.width, 0) + '×' + aiNum(cap.height, 0);
        aiSetRefImages([{ imageBase64: data, mime: aiStr(cap.mime) || 'image/png', name }], null, g).then(() => {
          aiRuntime.status = '已加入 1 张临时参考图';
          aiRefreshInPlace();
          resolve(true);
        }, reject);
      }, 0, failed, { allowFullCanvas: !!aiRuntime.autoFullCanvas });
    });
  }
  // A screen snip only when another program is in front and the shell can snip; in every other
  // case, a shell without snipping included, the Photoshop selection.
  async function referenceHotkey(guard) {
    const g = referenceGuard(guard);
    const snip = window.uiwin && uiwin.snip ? uiwin.snip : null;
    let front = null;
    if (snip && typeof snip.foreground === 'function') { try { front = await snip.foreground(); } catch (_) { front = null; } }
    if (front && front.kind === 'other' && front.supported === true && typeof snip.start === 'function') {
      referenceSnipGuard = g || null;
      let started = null;
      try { started = await snip.start(); } catch (e) { started = { ok: false, error: aiErrText(e) }; }
      if (started && started.ok !== false) return true;
      referenceSnipGuard = null;
      if (aiStr(started && started.error) !== 'UNSUPPORTED') aiReport('SNIP_FAILED', { message: aiStr(started && started.error) || '截图没成功' });
    }
    return referenceCaptureSelection(g);
  }
  function referenceSnipDone(result) {
    const r = result && typeof result === 'object' ? result : {};
    const g = referenceSnipGuard;
    referenceSnipGuard = null;
    if (!r.ok) { if (!r.cancelled) aiReport('SNIP_FAILED', { message: aiStr(r.error) || '截图没成功' }); return Promise.resolve(false); }
    return aiSetRefImages([{ imageBase64: aiStr(r.imageBase64), mime: aiStr(r.mime) || 'image/png', name: '截图' }], null, g || undefined).then(() => {
      aiRuntime.status = '已加入 1 张截图参考图（' + aiNum(r.width, 0) + '×' + aiNum(r.height, 0) + '）';
      if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast('截图已加为参考图', 'ok', 2400);
      aiRefreshInPlace();
      return true;
    }, (e) => { referenceReport(e); return false; });
  }
  // The line of the run's references: [text, bold reason or ''].
  function generationReferencePreview() {
    const refs = aiRefs();
    if (!refs || typeof refs.state !== 'function') return ['参考图模块没加载', ''];
    let st = null;
    try { st = refs.state(); } catch (e) { return [aiErrText(e), '']; }
    if (st.loading) return ['正在读取参考图', ''];
    if (st.error) return [aiStr(st.error), ''];
    const fixed = Array.isArray(st.fixed) ? st.fixed.length : 0;
    const n = fixed + (Array.isArray(st.temporary) ? st.temporary.length : 0);
    const limit = aiNum(st.limit, 0);
    const head = n ? '这次会带 ' + n + ' 张参考图' + (fixed ? '（预设自带 ' + fixed + ' 张）' : '') : '暂无参考图';
    return [head + ' · 参考图最多 ' + limit + ' 张（加原图共 ' + (limit + 1) + ' 张）', n > limit && st.over ? aiStr(st.overReason || st.reason) : ''];
  }
  function referenceFillPreview(node) {
    const [text, reason] = generationReferencePreview();
    node.textContent = text;
    if (reason) { node.appendChild(document.createTextNode(' ')); el('b', '', node, reason); }
  }
  // The controls of the run's references: thumbnails in sending order (the preset's own first),
  // each opens its large view or is removed with an undo; add from the selection or from files,
  // keep this time's images in the preset.
  const REFERENCE_FILE_EXT = Object.freeze({ 'image/png': /\.png$/i, 'image/jpeg': /\.jpe?g$/i, 'image/webp': /\.webp$/i });
  function referenceFileTypes() {
    const L = window.K4ReferenceLimits;
    return L && Array.isArray(L.FORMATS) && L.FORMATS.length ? L.FORMATS.slice() : Object.keys(REFERENCE_FILE_EXT);
  }
  function referenceControlsMarkup(parent) {
    const box = el('div', 'ai-ref-controls', parent);
    box.setAttribute('data-reference-controls', '');
    const list = el('div', 'ai-ref-list', box);
    list.setAttribute('data-reference-list', '');
    const row = el('div', 'ai-row ai-ref-actions', box);
    const add = (attr, text, title) => { const b = el('button', 'ai-btn', row, text); b.type = 'button'; b.setAttribute(attr, ''); b.title = title; return b; };
    add('data-ref-capture', '加当前选区', '把 Photoshop 当前选区加成这次的参考图（不做抗截断）');
    add('data-ref-add-files', '从文件添加', 'PNG、JPEG、WebP，可以一次选几张');
    add('data-ref-save', '存到预设', '把这次加的参考图存进当前预设，下次选这个预设会自动带上');
    const input = el('input', '', box);
    input.type = 'file';
    input.multiple = true;
    input.accept = referenceFileTypes().join(',');
    input.hidden = true;
    input.setAttribute('data-ref-file', '');
    return box;
  }
  function referenceFillControls(box) {
    const R = aiRefs();
    let st = null;
    try { st = R && typeof R.state === 'function' ? R.state() : null; } catch (_) { st = null; }
    const rows = st ? (st.fixed || []).map((r, i) => ['fixed', i, r]).concat((st.temporary || []).map((r, i) => ['temporary', i, r])) : [];
    const busy = !st || !!st.loading;
    for (const b of box.querySelectorAll('[data-ref-capture], [data-ref-add-files]')) b.disabled = busy;
    const save = box.querySelector('[data-ref-save]');
    if (save) {
      save.disabled = busy || !(st.temporary || []).length || !st.selectedId;
      save.title = !st ? '参考图模块没加载' : !st.selectedId ? '先选一个预设，才能把参考图存进去' : '把这次加的参考图存进当前预设，下次选这个预设会自动带上';
    }
    const list = box.querySelector('[data-reference-list]');
    if (!list) return;
    // Redrawn only when the rows change, so a refresh does not reload every thumbnail.
    const sig = JSON.stringify([busy, rows.map(([k, i, r]) => [k, i, aiStr(r.name), aiStr(r.thumbUrl)])]);
    if (list._refSig === sig) return;
    list._refSig = sig;
    list.textContent = '';
    rows.forEach(([kind, index, r], n) => {
      const item = el('div', 'ai-ref-item' + (kind === 'fixed' ? ' fixed' : ''), list);
      const thumb = el('button', 'ai-ref-thumb', item);
      thumb.type = 'button';
      thumb.setAttribute('data-ref-view', '');
      thumb.dataset.kind = kind;
      thumb.dataset.index = String(index);
      thumb.title = (kind === 'fixed' ? '预设自带 · ' : '这次加的 · ') + (aiStr(r.name) || '参考图') + ' · 点开看大图';
      if (r.thumbUrl) { const img = el('img', '', thumb); img.src = r.thumbUrl; img.alt = aiStr(r.name) || '参考图'; }
      el('span', 'ai-ref-num', thumb, String(n + 1));
      const x = el('button', 'ai-ref-remove', item, '✕');
      x.type = 'button';
      x.setAttribute('data-ref-remove', '');
      x.dataset.kind = kind;
      x.dataset.index = String(index);
      x.disabled = busy;
      x.title = kind === 'fixed' ? '删掉这一张（预设里存的也会删）' : '删掉这一张';
      x.setAttribute('aria-label', '删掉参考图 ' + (n + 1));
    });
  }
  async function referenceRemove(kind, index) {
    const R = aiRefs();
    if (!R || typeof R.remove !== 'function') { referenceReport(aiError('参考图模块没加载', 'PRESET_REFERENCE_FAILED')); return false; }
    let token;
    try { token = await R.remove(kind, index); } catch (e) { referenceReport(e); return false; }
    aiRefreshInPlace();
    if (token && window.K4Undo && typeof K4Undo.offer === 'function' && typeof R.restore === 'function') {
      K4Undo.offer('已删除 1 张参考图', () => Promise.resolve().then(() => R.restore(token)).then(() => aiRefreshInPlace(), referenceReport));
    }
    return !!token;
  }
  async function referenceSaveToPreset() {
    const R = aiRefs();
    if (!R || typeof R.saveFixed !== 'function') { referenceReport(aiError('参考图模块没加载', 'PRESET_REFERENCE_FAILED')); return false; }
    try { await R.saveFixed(); } catch (e) { referenceReport(e); return false; }
    if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast('参考图已保存到预设', 'ok', 2600);
    aiRefreshInPlace();
    return true;
  }
  function referenceFileAccepted(file) {
    const types = referenceFileTypes();
    const type = aiStr(file && file.type).toLowerCase();
    if (type) return types.includes(type);
    // Some systems give no type for a picked file: its name decides, the store checks the bytes.
    return types.some((t) => REFERENCE_FILE_EXT[t] && REFERENCE_FILE_EXT[t].test(aiStr(file && file.name)));
  }
  // Files of another type are refused by name; the others still go in, under the guard taken
  // before the picker opened (a preset switched meanwhile refuses them).
  async function referenceAddFiles(files, guard) {
    const list = Array.from(files || []);
    const good = list.filter(referenceFileAccepted);
    const bad = list.filter((f) => !referenceFileAccepted(f));
    if (bad.length) {
      referenceReport(aiError('参考图只支持 PNG、JPEG 或 WebP，这 ' + bad.length + ' 个没加：' + bad.map((f) => aiStr(f && f.name) || '未命名文件').join('、'), 'PRESET_REFERENCE_FAILED'));
    }
    if (!good.length) return 0;
    try {
      await aiSetRefImages(good.map((f) => ({ full: f, name: aiStr(f.name) || '参考图', mime: aiStr(f.type) })), null, referenceGuard(guard));
    } catch (e) { referenceReport(e); return 0; }
    aiRuntime.status = '已加入 ' + good.length + ' 张参考图';
    aiRefreshInPlace();
    return good.length;
  }
  function referenceEditMapping() {
    const ui = aiPresetUi();
    if (!ui || typeof ui.editReferenceMapping !== 'function') { referenceReport(aiError('预设界面没加载，图片节点没法设置', 'PRESET_REFERENCE_FAILED')); return Promise.resolve(false); }
    return Promise.resolve().then(() => ui.editReferenceMapping()).catch((e) => { referenceReport(e); return false; });
  }
  function bindReferenceControls(root) {
    if (!root || root.__k4ReferenceBound) return;
    root.__k4ReferenceBound = true;
    let fileGuard = null;
    const rowOf = (n) => [aiStr(n.dataset.kind), Math.trunc(aiNum(n.dataset.index, -1))];
    root.addEventListener('click', (e) => {
      const hit = e.target && e.target.closest ? e.target.closest('[data-ref-remove], [data-ref-view], [data-ref-save], [data-ref-add-files], [data-ref-capture], [data-reference-map]') : null;
      if (!hit || !root.contains(hit)) return;
      e.preventDefault();
      e.stopPropagation();
      if (hit.hasAttribute('data-ref-remove')) { referenceRemove(...rowOf(hit)); return; }
      if (hit.hasAttribute('data-ref-view')) {
        const [kind, index] = rowOf(hit);
        Promise.resolve().then(() => referenceOpenView(kind, index, hit)).catch(referenceReport);
        return;
      }
      if (hit.hasAttribute('data-ref-save')) { referenceSaveToPreset(); return; }
      if (hit.hasAttribute('data-ref-capture')) { referenceCaptureSelection().catch(referenceReport); return; }
      if (hit.hasAttribute('data-reference-map')) { referenceEditMapping(); return; }
      const box = hit.closest('[data-reference-controls]');
      const input = box && box.querySelector('input[type=file][data-ref-file]');
      if (!input) return;
      fileGuard = referenceGuard();
      input.value = '';
      input.click();
    });
    root.addEventListener('change', (e) => {
      const input = e.target;
      if (!input || !input.matches || !input.matches('input[type=file][data-ref-file]') || !root.contains(input)) return;
      const files = Array.from(input.files || []);
      const g = fileGuard;
      fileGuard = null;
      input.value = '';
      if (files.length) referenceAddFiles(files, g);
    });
    root.addEventListener('pointerover', (e) => {
      const t = e.target && e.target.closest ? e.target.closest('[data-ref-view]') : null;
      if (t && root.contains(t)) referenceHoldPreview(t);
    });
    root.addEventListener('pointerout', (e) => {
      const t = e.target && e.target.closest ? e.target.closest('[data-ref-view]') : null;
      if (t && root.contains(t) && !(e.relatedTarget && t.contains(e.relatedTarget))) referenceLeavePreview(t);
    });
  }
  // A newer view or a left preview voids an older view still fetching its bytes.
  const refView = { seq: 0, leaveTimer: 0, anchor: null };
  function referenceVoidView() {
    refView.seq++;
    clearTimeout(refView.leaveTimer);
    refView.leaveTimer = 0;
    refView.anchor = null;
    if (window.K4Tween && typeof K4Tween.hideImage === 'function') { try { K4Tween.hideImage(); } catch (_) {} }
  }
  async function referenceOpenView(kind, index, anchor, geometry) {
    const R = window.K4PresetReferences;
    if (!R || typeof R.view !== 'function') return false;
    const token = ++refView.seq;
    clearTimeout(refView.leaveTimer);
    refView.leaveTimer = 0;
    refView.anchor = anchor || null;
    const url = R.view(kind, index);
    if (!url) return false;
    let bytes;
    try {
      const res = await fetch(url);
      bytes = new Uint8Array(await res.arrayBuffer());
    } catch (e) { throw aiError('参考图读不出来：' + aiErrText(e), 'PRESET_REFERENCE_FAILED'); }
    if (token !== refView.seq) return false;
    if (window.K4Tween && typeof K4Tween.showImage === 'function') { K4Tween.showImage(bytes, anchor, geometry); return true; }
    if (!window.uiwin || !uiwin.viewer) throw aiError('大图窗口接口不可用', 'PRESET_REFERENCE_FAILED');
    const r = await uiwin.viewer.open({ bytes, mime: 'image/png', num: 1, total: 1, reset: true });
    if (r && r.ok === false) throw aiError(r.error || '大图窗口打开失败', 'PRESET_REFERENCE_FAILED');
    if (token === refView.seq) wiring.viewerShown();
    return token === refView.seq;
  }
  function referenceHoldPreview(anchor) {
    clearTimeout(refView.leaveTimer);
    refView.leaveTimer = 0;
    if (anchor) refView.anchor = anchor;
  }
  // The pointer may be on its way from the card to the menu or the big image: the preview
  // survives a short gap as long as it lands somewhere in that chain.
  function referenceLeavePreview(anchor, force) {
    if (force) { referenceVoidView(); return; }
    clearTimeout(refView.leaveTimer);
    refView.leaveTimer = setTimeout(() => {
      refView.leaveTimer = 0;
      const chain = window.K4Tween && typeof K4Tween.chainHit === 'function' ? !!K4Tween.chainHit(anchor || refView.anchor) : false;
      if (!chain) referenceVoidView();
    }, 160);
  }

  root.K4ReferenceControls = Object.freeze({
    configure, aiSetRefImages, referenceCaptureSelection, referenceHotkey, referenceSnipDone, generationReferencePreview, referenceFillPreview, referenceControlsMarkup, referenceFillControls, referenceSaveToPreset, bindReferenceControls, referenceOpenView, referenceHoldPreview, referenceLeavePreview,
  });
})(window);
