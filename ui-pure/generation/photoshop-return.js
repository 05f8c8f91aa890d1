/* K4PhotoshopReturn — sends a finished task's images back into Photoshop: one placing action
 * per document the task's shots came from, with numeric document ids, the layer ids that landed
 * recorded on the task in item order (a failed group keeps those that did land), then the
 * grouping, the detail layers and the result sound. The main script's functions (its shared
 * scope's global functions) are called by their names; its helpers come through `configure`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`.
  let aiStr, aiNum, aiErrText;
  let wiring = null;
  function configure(services) { wiring = services; ({ aiStr, aiNum, aiErrText } = services); }

  // ── Return to Photoshop ──
  // One link action and its own outcome, with the failure's code kept (linkOnce keeps only the text).
  function aiLinkAction(action, params) {
    return new Promise((resolve) => {
      let done = false;
      const settle = (v) => { if (!done) { done = true; resolve(v); } };
      if (typeof linkQueue !== 'function') { settle({ ok: false, result: { success: false, error: { code: 'BRIDGE_UNAVAILABLE', message: 'Photoshop 链路不可用' } } }); return; }
      Promise.resolve(linkQueue(action, params, {
        after: (data) => settle({ ok: true, data }),
        afterError: (result) => settle({ ok: false, result: Object.assign({ action }, result || {}) }),
      })).then((reply) => {
        if (!reply || reply.ok !== true) settle({ ok: false, result: { success: false, action, error: { code: 'LINK_ENQUEUE_FAILED', message: (reply && typeof reply.error === 'string' && reply.error) || '入队失败' } } });
      }, (e) => settle({ ok: false, result: { success: false, action, error: { code: 'BRIDGE_UNAVAILABLE', message: aiErrText(e) } } }));
    });
  }
  // Photoshop refuses document ids given as text.
  function aiDocIdValue(v) { const t = aiStr(v).trim(); return /^-?\d+$/.test(t) ? Number(t) : v; }
  // The layer bookkeeping of a return: which shot sits on which layer of which document, so a
  // later "传回" never pastes a shot twice and the saved run knows its layers.
  function aiRecordPlacedLayers(task, layerIds, outputs, docOf) {
    const byShot = Object.assign({}, task.psLayerByShot && typeof task.psLayerByShot === 'object' ? task.psLayerByShot : {});
    const ids = Array.isArray(task.psLayerIds) ? task.psLayerIds.slice() : [];
    let docId = task.psDocId === undefined ? null : task.psDocId;
    outputs.forEach((o, i) => {
      const id = layerIds[i];
      if (id === null || id === undefined || !o) return;
      byShot[o.index] = id;
      if (!ids.includes(id)) ids.push(id);
      if (docId === null) docId = docOf(i);
    });
    updateGenerationTask(task.id, { psLayerByShot: byShot, psLayerIds: ids, psDocId: docId });
  }
  async function aiTransferSend(items, task, snapshot, setStatus, sentOutputs, owned, feather) {
    const isOwned = typeof owned === 'function' ? owned : () => true;
    if (!isOwned()) return aiDetachedTransfer(false, null);
    const snap = snapshot || {};
    const outputs = Array.isArray(sentOutputs) ? sentOutputs : [];
    const status = typeof setStatus === 'function' ? setStatus : () => {};
    status('批量传回 Photoshop');
    const pending = typeof recordsToast === 'function' ? recordsToast('正在传回图像…', 'info', 0) : { close() {} };
    const s = aiSettings();
    const clampPct = (v) => Math.min(50, Math.max(0, aiNum(v, 0)));
    const fe = feather && typeof feather === 'object' ? feather : { enabled: s.returnFeather === true, shrinkPercent: clampPct(s.returnFeatherShrink), blurPercent: clampPct(s.returnFeatherBlur) };
    const hasTarget = (v) => v !== undefined && v !== null && v !== '';
    const groups = new Map();
    items.forEach((item, i) => {
      const target = hasTarget(item.targetDocId) ? item.targetDocId : snap.docId;
      const key = aiStr(target);
      if (!groups.has(key)) groups.set(key, { docId: aiDocIdValue(target), indexes: [] });
      groups.get(key).indexes.push(i);
    });
    const list = [...groups.values()];
    const answers = await Promise.all(list.map((g) => aiLinkAction('ps.layer.placeBatch', {
      targetDocId: g.docId, strictTarget: true, feather: fe,
      items: g.indexes.map((i) => Object.assign({}, items[i], { targetDocId: g.docId })),
    })));
    const layerIds = items.map(() => null);
    const docOfItem = items.map(() => null);
    list.forEach((g, gi) => {
      const a = answers[gi];
      const got = a.ok && a.data && Array.isArray(a.data.layerIds) ? a.data.layerIds : [];
      g.indexes.forEach((itemIndex, k) => {
        docOfItem[itemIndex] = g.docId;
        if (a.ok) layerIds[itemIndex] = got[k] === undefined ? null : got[k];
      });
    });
    const failed = answers.find((a) => !a.ok);
    const docId = list.length === 1 ? list[0].docId : snap.docId;
    const data = { layerIds, docId };
    const placedCount = layerIds.filter((x) => x !== null).length;
    const sound = (ok) => { if (typeof playTaskResultSound === 'function') { try { playTaskResultSound(task, isOwned, { total: Math.max(1, items.length), ok }); } catch (_) {} } };
    if (!failed) {
      pending.close();
      if (typeof recordsToast === 'function') recordsToast('传回完毕', 'success', 2600);
      if (!isOwned()) return Object.assign(aiDetachedTransfer(true, { ok: true, data }), { data });
      const text = '已批量传回 ' + (placedCount || items.length) + ' 张';
      status(text);
      aiAddLog(text);
      const shots = Array.isArray(task.shots) ? task.shots : [];
      const stillPending = shots.some((sh) => sh && !sh.done && sh.restoreState !== 'failed' && !sh.error);
      updateGenerationTask(task.id, stillPending ? { sub: text } : { sub: text, status: 'done', pct: 100 });
      aiRecordPlacedLayers(task, layerIds, outputs, (i) => docOfItem[i]);
      if (typeof autoGroupAfterTransfer === 'function') { try { autoGroupAfterTransfer(task, data, docId, outputs, isOwned); } catch (_) {} }
      sound(placedCount);
      if (typeof cachePersistTask === 'function') { try { cachePersistTask(task); } catch (_) {} }
      if (typeof autoDetailAfterTransfer === 'function') { try { Promise.resolve(autoDetailAfterTransfer(task, outputs, isOwned)).catch(() => {}); } catch (_) {} }
      return { ok: true, data };
    }
    pending.close();
    const result = failed.result || {};
    if (!isOwned()) return Object.assign(aiDetachedTransfer(true, result), { error: aiStr(result.error && result.error.message) });
    // The groups that did land are recorded first: a later "传回" must not paste them again.
    if (placedCount) {
      aiRecordPlacedLayers(task, layerIds, outputs, (i) => docOfItem[i]);
      if (typeof cachePersistTask === 'function') { try { cachePersistTask(task); } catch (_) {} }
    }
    const why = (result.error && typeof result.error === 'object' && result.error.message) || (typeof linkResultMessage === 'function' ? linkResultMessage(result) : '') || aiStr(result.error) || '执行失败';
    const error = '批量传回失败：' + why;
    const code = aiStr(result.error && result.error.code) || 'AI_TRANSFER_FAILED';
    status(error);
    aiAddLog(error, 'error');
    updateGenerationTask(task.id, { status: 'failed', stage: 'transfer', error, errorCode: code, returnState: 'failed', returnError: error, errorInfo: typeof taskErrorInfo === 'function' ? taskErrorInfo(error, 'transfer', code) : undefined });
    sound(0);
    return { ok: false, error, code, result };
  }

  root.K4PhotoshopReturn = Object.freeze({
    configure, aiLinkAction, aiDocIdValue, aiTransferSend,
  });
})(window);
