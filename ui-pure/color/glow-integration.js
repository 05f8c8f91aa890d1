/* GLOW_INTEGRATION — one glow run over the page's task stack: capture the selection at native
 * size, tune in the preview dialog, render at full size, store the result as a tool task, save
 * the values into the tool's preset and, when the return setting says so, return it into the
 * captured document and selection. The main script builds `startGlow` with createRunner and
 * hands over its task functions as the host. */
(function (root) {
  'use strict';

  const T = Object.freeze({
    busy: '辉光还在计算，请等当前辉光结束',
    switched: '账号已切换，已停止原账号的辉光操作',
    noSource: '没有完整的 Photoshop 来源信息，请重新建立选区后抓取',
    reduced: 'Photoshop 桥返回了缩小后的图片，已停止辉光以避免降低画质。请将选区缩小到 2000 万像素以内后重试。',
    mismatch: '辉光结果尺寸和抓取区域不一致，已阻止传回',
    preparing: '准备抓取辉光区域', tuning: '调整辉光预览，完成后计算', cancelled: '已取消辉光预览',
  });
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const num = (v, d) => { const n = Number(v); return Number.isFinite(n) ? n : d; };
  const messageOf = (e) => (e && e.message ? String(e.message) : str(e));
  const fail = (m, code) => Object.assign(new Error(m), { code: code || 'GLOW_RUN_FAILED' });
  const switchedError = () => Object.assign(fail(T.switched), { switched: true });

  // The bridge shrinks a capture past its own limit without saying so; a result placed from
  // such a capture would come back blurred over the native pixels.
  function assertNativeCapture(width, height, selection) {
    const s = selection && typeof selection === 'object' ? selection : null;
    const sw = s ? num(s.width, num(s.right, 0) - num(s.left, 0)) : 0;
    const sh = s ? num(s.height, num(s.bottom, 0) - num(s.top, 0)) : 0;
    if (!(sw > 0) || !(sh > 0)) throw fail(T.noSource);
    if (Math.abs(num(width, 0) - sw) > 1 || Math.abs(num(height, 0) - sh) > 1) throw fail(T.reduced);
    return true;
  }

  function blobOfBase64(text, mime) {
    const t = str(text);
    const comma = /^data:/i.test(t) ? t.indexOf(',') : -1;
    const type = comma > 0 ? t.slice(5, t.indexOf(';')) || mime : mime;
    const raw = root.atob(comma >= 0 ? t.slice(comma + 1) : t);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return new root.Blob([bytes], { type: type || 'image/png' });
  }

  function createRunner(host) {
    const h = host || {};
    let busy = false;
    const call = (name, ...args) => (typeof h[name] === 'function' ? h[name](...args) : undefined);
    const log = (m, level) => { try { call('log', m, level); } catch (_) { /* logging never stops a run */ } };
    const report = (code, options) => { try { call('report', code, options); } catch (_) { /* the outlet never throws back */ } };
    const core = () => root.GLOW_CORE;
    const dialog = () => h.dialog || root.GLOW_TOOL;

    return async function startGlow(preset, params) {
      if (busy) { report('GLOW_BUSY', { message: T.busy }); return false; }
      busy = true;
      const ns = str(call('namespace'));
      const alive = () => { if (str(call('namespace')) !== ns) throw switchedError(); };
      let id = null;
      try {
        const pre = call('preset', preset) || null;
        const values = core().params(call('params', pre, params) || {});
        const label = str(pre && pre.title) || '辉光';
        const task = call('addTask', call('makeToolTask', 'glow', { taskId: call('newTaskId', 'glow'), label, presetId: str(pre && pre.id) }, 1));
        id = task.taskId || task.id;
        call('updateTask', id, { storageNamespaceId: ns, antiMode: 0, toolParams: values, provider: '本地工具', model: '辉光', batch: 1 });
        call('updateTask', id, { status: 'running', sub: T.preparing, pct: 5 });

        const cap = await call('capture', id);
        alive();
        const d = cap && typeof cap === 'object' ? cap : {};
        if (d.docId === undefined || d.docId === null || d.docId === '' || !d.selection) throw fail(T.noSource);
        const sel = call('clampSelection', d.selection, d.docWidth, d.docHeight) || d.selection;
        const w = num(d.width, 0), h2 = num(d.height, 0);
        assertNativeCapture(w, h2, sel);
        const mime = str(d.mime) || 'image/png';
        const snapshot = {
          docId: d.docId, docName: str(d.docName), selection: sel, width: w, height: h2, type: mime,
          hasSelection: d.hasSelection !== false, capturedAt: num(d.capturedAt, Date.now()),
        };
        call('updateTask', id, {
          sourceDocId: d.docId, sourceDocName: str(d.docName), sourceSelection: sel, captureSnapshot: snapshot,
          mattingSize: w + '×' + h2, sub: T.tuning, pct: 25,
        });
        const captured = blobOfBase64(d.image || d.imageBase64 || d.inputImageBase64, mime);

        const result = await dialog().open({
          blob: captured, params: values,
          onLoaded: (loaded) => {
            if (str(call('namespace')) !== ns) return;
            const IMG = h.images || root.IMG;
            let imgId = '';
            try { imgId = IMG.putEncoded(captured, loaded.thumb, w, h2); } catch (e) { log('[辉光] 原图登记失败：' + messageOf(e), 'warn'); return; }
            const live = call('taskById', id);
            if (!live || str(call('namespace')) !== ns) { try { IMG.release(imgId); } catch (_) { /* gone */ } return; }
            const patch = { sourceImgId: imgId };
            const thumb = typeof IMG.thumb === 'function' ? IMG.thumb(imgId) : '';
            if (thumb) patch.sourceImg = thumb;
            call('updateTask', id, patch);
          },
          onError: (e) => { if (str(call('namespace')) === ns) report('GLOW_PREVIEW_FAILED', { message: messageOf(e), stage: 'glow', taskId: str(id) }); },
        });
        alive();
        if (!result || !call('taskById', id)) {
          if (call('taskById', id)) call('updateGenerationTask', id, { status: 'cancelled', sub: T.cancelled, shots: [] });
          return true;
        }

        const used = core().params(result.params);
        if (pre && pre.id) {
          const P = h.presets || root.PRESETS;
          const live = P && typeof P.presetById === 'function' ? P.presetById(pre.id) : null;
          if (live && live.kind === 'glow') {
            await P.savePreset(Object.assign({}, live, { content: JSON.stringify(used) }));
            call('refreshToolParams');
          }
        }
        alive();
        if (result.width !== w || result.height !== h2) throw fail(T.mismatch);
        const IMG = h.images || root.IMG;
        const imgId = IMG.putEncoded(result.blob, result.thumb, result.width, result.height);
        const auto = call('autoReturn') === true;
        const size = result.width + '×' + result.height;
        call('updateGenerationTask', id, {
          status: 'done', pct: 100, toolParams: used,
          shots: [{ done: true, imgId, restoreState: 'done' }], outputs: [{ index: 0, imgId, restoreState: 'done' }],
          sub: size + ' · 辉光完成' + (auto ? ' · 准备传回' : ' · 可手动传回'),
        });
        log('[辉光] 原尺寸计算完成 · ' + size, 'success');
        if (auto) {
          const live = call('taskById', id);
          if (live) await call('transfer', live);
        }
        return true;
      } catch (e) {
        if (e && e.switched) { log('[辉光] ' + T.switched, 'warn'); return false; }
        if (id !== null && str(call('namespace')) === ns && call('taskById', id)) {
          call('updateGenerationTask', id, { status: 'failed', stage: 'glow', errorCode: 'GLOW_RUN_FAILED', error: messageOf(e) || '辉光失败' });
        } else if (id === null) report('GLOW_RUN_FAILED', { message: messageOf(e), stage: 'glow' });
        return false;
      } finally {
        busy = false;
      }
    };
  }

  const GLOW_INTEGRATION = Object.freeze({ TEXT: T, createRunner, assertNativeCapture });
  if (root) root.GLOW_INTEGRATION = GLOW_INTEGRATION;
  if (typeof module === 'object' && module.exports) module.exports = GLOW_INTEGRATION;
})(typeof window !== 'undefined' ? window : globalThis);
