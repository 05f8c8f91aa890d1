/* K4DetailLayers — the two layers a returned image can get on top of it without the AI image
 * itself changing: detail compensation ("细节补偿", a texture layer from the accelerated
 * colour-match engine that restores the source's fine detail) and strength apply ("应用", a
 * version of the image at a chosen strength). Both are placed clipped onto the shot's own layer
 * in the document, so that layer and its feather mask stay and the new layer follows them; a
 * layer placed before is replaced. The main script's functions (its shared scope's global
 * functions) are called by their names; its helpers come through `configure`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`.
  let aiStr, aiNum, aiErrText, ASPECT_TOLERANCE;
  let wiring = null;
  function configure(services) { wiring = services; ({ aiStr, aiNum, aiErrText, ASPECT_TOLERANCE } = services); }

  // ═══ Detail and strength layers ═════════════════════════════════════════════════════
  // Both place a new layer clipped onto the shot's own layer, so the AI image and its feather
  // mask stay untouched and the new layer follows them.

  const DETAIL_TIERS = Object.freeze({ replace: Object.freeze({ label: '替换', title: '细节还原', mode: 'replace' }) });
  const detailBusy = new Set();
  async function detailPixels(imgId) {
    let blob;
    try { blob = new Blob([await IMG.fullBytes(imgId)]); } catch (_) { throw new Error('图片解码失败'); }
    let bmp;
    try { bmp = await createImageBitmap(blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' }); } catch (_) { throw new Error('图片解码失败'); }
    try {
      if (!(bmp.width > 0) || !(bmp.height > 0)) throw new Error('图片尺寸无效');
      const c = aiNewCanvas(bmp.width, bmp.height), ctx = c.getContext('2d', { willReadFrequently: true });
      ctx.drawImage(bmp, 0, 0);
      return { data: ctx.getImageData(0, 0, bmp.width, bmp.height).data, width: bmp.width, height: bmp.height };
    } finally { if (typeof bmp.close === 'function') bmp.close(); }
  }
  async function detailToBase64(img) {
    let blob;
    try { blob = await aiRgbaToPngBlob(img); } catch (_) { throw new Error('图片编码失败'); }
    return bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
  }
  function aiShotLayer(task, index) {
    const map = task && task.psLayerByShot && typeof task.psLayerByShot === 'object' ? task.psLayerByShot : {};
    const id = map[index];
    return id === undefined || id === null || id === '' ? null : id;
  }
  function aiSaveTaskbar(task) { if (typeof cacheSetTaskbar === 'function') { try { Promise.resolve(cacheSetTaskbar(task, true)).catch(() => {}); } catch (_) {} } }
  function aiPatchShot(task, index, patch) {
    const shots = (Array.isArray(task.shots) ? task.shots : []).slice();
    shots[index] = Object.assign({}, shots[index], patch);
    updateGenerationTask(task.id, { shots });
  }
  async function applyDetailTier(task0, index, tierKey, transferGuard) {
    const tier = DETAIL_TIERS[aiStr(tierKey)];
    if (!tier || !task0) return;
    if (typeof transferGuard === 'function' && !transferGuard()) return aiDetachedTransfer(false, null);
    const task = (typeof taskById === 'function' && taskById(task0.taskId || task0.id)) || task0;
    const own = aiTaskContextGuard(task);
    const owned = () => own() && (typeof transferGuard !== 'function' || transferGuard());
    const key = aiStr(task.taskId || task.id) + ':' + index;
    const n = Number(index) + 1;
    if (detailBusy.has(key)) return;
    const shot = Array.isArray(task.shots) ? task.shots[index] : null;
    if (!shot || !shot.imgId || shot.restoreState !== 'done') { aiAddLog('第 ' + n + ' 张还没准备好，不能补细节', 'warn'); return; }
    if (aiStr(shot.detailTier) === aiStr(tierKey)) { aiAddLog('第 ' + n + ' 张已经是「' + tier.label + '」档了', 'info'); return; }
    if (!task.sourceImgId || !window.IMG || !IMG.has(task.sourceImgId)) {
      aiReport('DETAIL_NO_SOURCE', { message: '这个任务没有留下递交给 AI 的原图', context: { '为什么补不了': '细节要从原图上抠，没有原图就没有原料', '什么情况会这样': '很早以前的任务，或者缓存被清理过' } });
      return;
    }
    const snap = task.captureSnapshot || {};
    const base = aiShotLayer(task, index);
    const missing = [];
    if (snap.docId === undefined || snap.docId === null || snap.docId === '') missing.push('没有目标文档 ID');
    if (!snap.selection) missing.push('没有选区快照');
    if (base === null) missing.push('对照表里没有第 ' + n + ' 张的图层');
    if (missing.length) {
      aiReport('DETAIL_NO_TARGET', {
        message: '找不到这张图贴在 Photoshop 的哪一层（缺：' + missing.join(' / ') + '）',
        context: { '缺的是什么': missing.join(' / '), '先做什么': '先把这一张传回 Photoshop，再来补细节（补好的图是盖在那张 AI 图上方的）' },
      });
      return;
    }
    // Gate, then busy at once: a second click during the probe must not place a second layer.
    detailBusy.add(key);
    let submitted = false;
    try {
      const st = window.MATCHENGINE ? await MATCHENGINE.probe(false) : { available: false, tier: 1 };
      if (!owned()) return aiDetachedTransfer(false, null);
      if (!st.available || aiNum(st.tier, 1) < 2) {
        if (typeof notifyEngineOffline === 'function') notifyEngineOffline('细节补偿需要加速引擎（档 2）才能做', true);
        aiAddLog('补细节失败：加速引擎没连上', 'warn');
        return;
      }
      updateGenerationTask(task.id, { sub: '第 ' + n + ' 张 · 正在补细节（' + tier.label + '）…' });
      const started = Date.now();
      try {
        const [img, src] = await Promise.all([detailPixels(shot.imgId), detailPixels(task.sourceImgId)]);
        if (!owned()) return aiDetachedTransfer(false, null);
        const ra = img.width / Math.max(1, img.height), rb = src.width / Math.max(1, src.height);
        const ratio = Math.max(ra, rb) / Math.max(1e-6, Math.min(ra, rb));
        // Detail works by position: a stretched source would put it in the wrong place.
        if (ratio > ASPECT_TOLERANCE) throw new Error('这张图和原图的长宽比差 ' + Math.round((ratio - 1) * 100) + '%（生成时的宽高比设置和选区对不上），补细节会出鬼影，已阻止。把「宽高比」改成 Auto 重新生成就能用');
        const s = aiSettings();
        const r = await MATCHENGINE.process(img, src, {
          tier: aiNum(s.matchTier, 3), align: false, color: false, detailBoost: true, detailMode: tier.mode, detailLayer: true,
          detailStrength: Math.max(0, Math.min(1.5, aiNum(s.detailStrength, 150) / 100)), aspectOff: ratio,
          toBlob: aiRgbaToPngBlob, fromBlob: aiPngBlobToRgba,
          job: { kind: 'detail', priority: 0, taskId: aiStr(task.taskId), shot: Number(index), label: '第 ' + n + ' 张' },
        });
        if (!owned()) return aiDetachedTransfer(false, null);
        if (aiNum(r.tier, 1) < 2) throw new Error('回落到了本机算法，本机算法没有细节补偿');
        const imageBase64 = await detailToBase64(r.img);
        if (!owned()) return aiDetachedTransfer(false, null);
        submitted = true;
        const placed = await linkOnce('ps.layer.placeClipped', {
          targetDocId: snap.docId, targetSelection: aiClonePlain(snap.selection), targetLayerId: base, imageBase64,
          name: '纹理·' + tier.label, layerType: 'pixel', blendMode: 'linearLight',
        });
        if (!placed || !placed.ok) throw new Error(aiStr(placed && placed.error) || '贴回失败');
        const d = placed.data || {};
        if (d.clipped === false) aiAddLog('第 ' + n + ' 张：图层贴上了，但没能嵌成剪切蒙版 —— 它现在是独立一层，需要的话可以手动删掉' + (d.modalError ? '（PS 当时在忙：' + aiStr(d.modalError) + '）' : ''), 'warn');
        if (d.blendApplied === false) {
          aiAddLog('第 ' + n + ' 张：纹理层贴上了，但 PS 没接受「线性光」混合模式 —— 现在它盖在上面是灰的。请把这一层的混合模式手动改成「线性光」，并把情况告诉我。', 'warn');
          aiReport('DETAIL_BLEND_UNSUPPORTED', { severity: 'L2', stage: 'detail', message: 'PS 拒绝了 linearLight 混合模式', context: { '第几张': n } });
        }
        const live = (typeof taskById === 'function' && taskById(task.taskId || task.id)) || task;
        const liveShot = Array.isArray(live.shots) ? live.shots[index] || {} : {};
        const previous = liveShot.detailLayerId;
        // Only after the new layer is in: a failed placement never loses the user's layer.
        if (previous !== undefined && previous !== null && previous !== d.layerId) {
          const del = await linkOnce('ps.layer.delete', { layerId: previous });
          if (!del || !del.ok) aiAddLog('上一层细节补偿没删掉（可能已被手动删除），PS 里可能叠了两层', 'warn');
        }
        if (!owned()) return aiDetachedTransfer(true, { ok: true, data: d });
        aiPatchShot(live, index, { detailTier: aiStr(tierKey), detailLayerId: d.layerId });
        updateGenerationTask(live.id, { sub: '第 ' + n + ' 张 · 已补细节（' + tier.label + '）' });
        aiAddLog('第 ' + n + ' 张已补细节：' + tier.title + '（' + tier.label + '）· ' + (Date.now() - started) + 'ms · ' + (r.notes || []).join(' · '), 'success');
        aiSaveTaskbar(live);
      } catch (e) {
        if (!owned()) return aiDetachedTransfer(submitted, null);
        aiReport('DETAIL_FAILED', { message: aiErrText(e), context: { '第几张': n, '档位': tier.label, '下一步': '确认加速引擎在线、那张 AI 图还在 Photoshop 里，然后再点一次' } });
        updateGenerationTask(task.id, { sub: '第 ' + n + ' 张补细节失败' });
      }
    } finally {
      detailBusy.delete(key);
    }
  }
  async function autoDetailAfterTransfer(task0, sentOutputs, owned) {
    const tierKey = aiStr(aiSettings().autoDetailTier) || 'off';
    const tier = DETAIL_TIERS[tierKey];
    if (!tier || !task0 || (task0.kind && task0.kind !== 'generation')) return;
    const task = (typeof taskById === 'function' && taskById(task0.taskId || task0.id)) || task0;
    const sent = Array.isArray(sentOutputs) && sentOutputs.length ? new Set(sentOutputs.map((o) => Number(o && o.index))) : null;
    const shots = Array.isArray(task.shots) ? task.shots : [];
    // Shots returned earlier are not compensated again; shots without a layer are never sent.
    const list = shots.map((sh, i) => i).filter((i) => shots[i] && shots[i].imgId && shots[i].restoreState === 'done' && (!sent || sent.has(i)) && aiShotLayer(task, i) !== null);
    if (!list.length) return;
    aiAddLog('自动补细节（' + tier.label + '）· 共 ' + list.length + ' 张', 'info');
    const guard = typeof owned === 'function' ? owned : () => true;
    // One after another: parallel requests only slow the engine down.
    for (const i of list) {
      const live = typeof taskById === 'function' ? taskById(task.taskId || task.id) : task;
      if (!guard() || !live || live.cancelRequested) return;
      await applyDetailTier(live, i, tierKey, guard);
    }
  }
  async function applyTweenToPS(task0, index, bytes, strength) {
    if (!task0 || !bytes || !(bytes.byteLength > 0 || bytes.length > 0)) throw '没有可应用的图';
    const task = (typeof taskById === 'function' && taskById(task0.taskId || task0.id)) || task0;
    const owned = aiTaskContextGuard(task);
    const n = Number(index) + 1;
    const shot = Array.isArray(task.shots) ? task.shots[index] : null;
    if (!shot || !shot.imgId || shot.restoreState !== 'done') throw '这一张还没准备好';
    const snap = task.captureSnapshot || {};
    const base = aiShotLayer(task, index);
    if (snap.docId === undefined || snap.docId === null || snap.docId === '' || base === null) {
      aiReport('TWEEN_APPLY_NO_TARGET', { message: '找不到这张图贴在 Photoshop 的哪一层', context: { '先做什么': '先把这一张传回 Photoshop，再回来调强度', '另一种可能': '这是很早以前的任务，当时还没有记图层对照表' } });
      throw '没有可替换的图层';
    }
    if (!owned()) throw '任务已经变了，这次应用没有发出';
    const pct = Math.round(aiNum(strength, 100));
    const u8 = bytes instanceof Uint8Array ? bytes : ArrayBuffer.isView(bytes) ? new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength) : new Uint8Array(bytes);
    const placed = await linkOnce('ps.layer.placeClipped', {
      targetDocId: snap.docId, targetSelection: aiClonePlain(snap.selection), targetLayerId: base,
      imageBase64: bytesToBase64(u8), name: '强度' + pct + '%', layerType: 'smartObject',
    });
    if (!placed || !placed.ok) throw aiStr(placed && placed.error) || '贴回 Photoshop 失败';
    const d = placed.data || {};
    if (d.clipped === false) aiAddLog('第 ' + n + ' 张：贴上了，但没能嵌成剪切蒙版 —— 它是独立一层、不带羽化，可以手动删' + (d.modalError ? '（PS 当时在忙：' + aiStr(d.modalError) + '）' : ''), 'warn');
    const live = (typeof taskById === 'function' && taskById(task.taskId || task.id)) || task;
    const previous = Array.isArray(live.shots) && live.shots[index] ? live.shots[index].tweenLayerId : null;
    if (previous !== undefined && previous !== null && previous !== d.layerId && previous !== base) {
      const del = await linkOnce('ps.layer.delete', { layerId: previous });
      if (!del || !del.ok) aiAddLog('上一次应用的那层没删掉（可能已被手动删除），PS 里可能叠了两层', 'warn');
    }
    aiPatchShot(live, index, { tweenLayerId: d.layerId, tweenStrength: pct });
    aiAddLog('第 ' + n + ' 张已应用强度 ' + pct + '%（嵌在原图层上，沿用它的羽化蒙版）', 'success');
    aiSaveTaskbar(live);
    return true;
  }

  root.K4DetailLayers = Object.freeze({
    configure, aiSaveTaskbar, applyDetailTier, autoDetailAfterTransfer, applyTweenToPS,
  });
})(window);
