/* K4ResultIntake — what happens to each image of a running generation task between its
 * arrival and the task card showing it: the restore of one returned image (square padding
 * cropped back, anti-truncation undone, colours matched and small shifts aligned through the
 * match-engine dispatcher; colour matching improves, it never fails a run), the gate that
 * restores a few images at a time and the lowest shot first, the progress events of the image
 * client turned into shot updates, and the status line and corner badges of the task card
 * (`jobView`). The main script's functions (its shared scope's global functions) are called by
 * their names; its runtime record, helpers and account epoch come through `configure`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`. The colour match of
  // a canvas and the restore of an image are reached through the page's names for them (the
  // task view's colour versions use the same ones), so the page has one binding of each.
  let aiRuntime, aiStr, aiNum, aiErrText;
  let wiring = null;
  function configure(services) { wiring = services; ({ aiRuntime, aiStr, aiNum, aiErrText } = services); }

  // ── Colour match of one returned image ──
  const ASPECT_TOLERANCE = 1.03;
  const AI_KEPT_RESULT_MS = 60000;
  const COLORMATCH_GUARD_MS = 240000;
  function colorMatchLog(message) {
    const text = '[校色] ' + aiStr(message);
    aiAddLog(text, 'info');
    console.log(text);
    try { if (window.uiwin && typeof uiwin.debugLog === 'function') uiwin.debugLog(text); } catch (_) {}
    dbg('校色', message);
  }
  // One batch of ten shots of one size gives one notice, not ten.
  const aiAspectNoticeAt = new Map();
  function notifyAspectMismatch(ratio, w, h, refW, refH) {
    const key = w + 'x' + h + '/' + refW + 'x' + refH;
    const now = Date.now();
    if (aiAspectNoticeAt.has(key) && now - aiAspectNoticeAt.get(key) < 30000) return;
    if (aiAspectNoticeAt.size > 20) aiAspectNoticeAt.clear();
    aiAspectNoticeAt.set(key, now);
    const pct = Math.round((ratio - 1) * 100);
    aiAddLog('选区比例和生图比例差 ' + pct + '% · 已跳过对齐 · 已自动改用全局校色（原图 ' + refW + '×' + refH + ' → 回图 ' + w + '×' + h + '）', 'warn');
    aiReport('ASPECT_MISMATCH', {
      message: '比例差 ' + pct + '%，已自动改用全局校色',
      context: { '选区/原图': refW + '×' + refH, 'AI 回图': w + '×' + h, '想用精准/混合': '把「宽高比」改成 Auto，让回图跟着选区走' },
    });
  }
  function aiNewCanvas(w, h) {
    if (typeof OffscreenCanvas === 'function') return new OffscreenCanvas(w, h);
    const c = document.createElement('canvas'); c.width = w; c.height = h; return c;
  }
  async function aiCanvasToPngBlob(canvas) {
    if (typeof canvas.convertToBlob === 'function') return canvas.convertToBlob({ type: 'image/png' });
    return new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('图片编码失败'))), 'image/png'));
  }
  // The dispatcher may send images over HTTP: binary PNG blobs, never Base64 text.
  async function aiRgbaToPngBlob(img) {
    try {
      const c = aiNewCanvas(img.width, img.height);
      c.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(img.data.buffer, img.data.byteOffset, img.width * img.height * 4), img.width, img.height), 0, 0);
      return await aiCanvasToPngBlob(c);
    } catch (_) { throw new Error('图片编码失败'); }
  }
  async function aiPngBlobToRgba(blob) {
    const bmp = await createImageBitmap(blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
    try {
      const c = aiNewCanvas(bmp.width, bmp.height), ctx = c.getContext('2d', { willReadFrequently: true });
      ctx.drawImage(bmp, 0, 0);
      return { data: ctx.getImageData(0, 0, bmp.width, bmp.height).data, width: bmp.width, height: bmp.height };
    } finally { if (typeof bmp.close === 'function') bmp.close(); }
  }
  // The capture's own bytes where the page holds them (it took them as bytes): its text is not
  // decoded back into the same bytes for the reference.
  function aiLoadReference(text) {
    const t = aiStr(text);
    const mime = (/^data:([^;,]+)/.exec(t) || [null, 'image/png'])[1];
    const link = root.uiwin && root.uiwin.link;
    return Promise.resolve().then(() => {
      const held = link && typeof link.captureBytes === 'function' ? link.captureBytes(t) : null;
      return createImageBitmap(new Blob([held || aiImageBytes(t)], { type: mime }), { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
    });
  }
  function aiColorMatchCanvas(canvas, w, h, reference, log, options) {
    const o = options && typeof options === 'object' ? options : {};
    const say = typeof log === 'function' ? log : () => {};
    if (!window.COLORMATCH || !window.MATCHENGINE || !reference) return Promise.resolve(null);
    const s = aiSettings();
    const mode = aiStr(o.mode) || (typeof wantColorMode === 'function' ? wantColorMode() : 'off');
    const colorWanted = mode !== 'off';
    const alignWanted = s.autoAlign !== false;
    if (!colorWanted && !alignWanted) return Promise.resolve(null);
    return new Promise((resolve) => {
      let settled = false;
      const answer = (v) => { if (!settled) { settled = true; clearTimeout(guard); resolve(v); } };
      // A task never waits forever on a colour step: the late answer is dropped.
      const guard = setTimeout(() => {
        if (settled) return;
        aiReport('COLORMATCH_FAILED', { message: '校色超过 ' + COLORMATCH_GUARD_MS / 1000 + ' 秒还没算完，这张先按没校色的原图给你（图没丢）；之后可以在任务卡上重新切一次校色' });
        answer(null);
      }, COLORMATCH_GUARD_MS);
      (async () => {
        const started = Date.now();
        let ref;
        try { ref = await aiLoadReference(reference); } catch (_) { answer(null); return; }
        try {
          const ctx = canvas.getContext('2d', { willReadFrequently: true });
          const src = ctx.getImageData(0, 0, w, h);
          // The true difference, before anything is stretched.
          const ra = w / Math.max(1, h), rb = ref.width / Math.max(1, ref.height);
          const ratio = Math.max(ra, rb) / Math.max(1e-6, Math.min(ra, rb));
          const refW = ref.width, refH = ref.height;
          const rc = aiNewCanvas(w, h), rctx = rc.getContext('2d', { willReadFrequently: true });
          // Stretched on purpose: beyond the tolerance only the global method runs, and it ignores position.
          rctx.drawImage(ref, 0, 0, w, h);
          if (typeof ref.close === 'function') ref.close();
          const refPx = rctx.getImageData(0, 0, w, h);
          const off = ratio > ASPECT_TOLERANCE;
          const alignMode = aiStr(s.alignMode) || 'mesh';
          const detailBoost = s.detailBoost === true;
          const strength = Math.max(0, Math.min(1.5, aiNum(s.detailStrength, 150) / 100));
          const tier = !colorWanted && alignMode === 'mesh' && !detailBoost ? 1 : aiNum(s.matchTier, 3);
          const r = await MATCHENGINE.process({ data: src.data, width: w, height: h }, { data: refPx.data, width: w, height: h }, {
            tier, align: alignWanted, color: colorWanted, method: off && colorWanted ? 'global' : mode, alignMode, detailBoost,
            detailStrength: strength, aspectOff: ratio, toBlob: aiRgbaToPngBlob, fromBlob: aiPngBlobToRgba, job: o.job, skipNative: o.skipNative === true,
          });
          if (settled) return;
          if (off) notifyAspectMismatch(ratio, w, h, refW, refH);
          const out = aiNewCanvas(w, h);
          out.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(r.img.data.buffer, r.img.data.byteOffset, w * h * 4), w, h), 0, 0);
          let baseCanvas = null;
          if (r.base) {
            try {
              baseCanvas = aiNewCanvas(r.base.width, r.base.height);
              baseCanvas.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(r.base.data.buffer, r.base.data.byteOffset, r.base.width * r.base.height * 4), r.base.width, r.base.height), 0, 0);
            } catch (_) { baseCanvas = null; }
          }
          const version = colorWanted ? (off ? 'global' : mode) : 'base';
          say('已处理 ' + w + '×' + h + ' · 档' + r.tier + ' · ' + (r.notes || []).join(' · ') + ' · 耗时 ' + (Date.now() - started) + 'ms');
          // The pixels beside their canvases: whoever stores them as a file reads no canvas back.
          const pixels = r.img.data.subarray(0, w * h * 4), basePixels = baseCanvas ? r.base.data.subarray(0, r.base.width * r.base.height * 4) : null;
          answer({ canvas: out, baseCanvas, pixels, basePixels, version, fallback: aiStr(r.fallback), tier: r.tier, notes: r.notes || [] });
        } catch (e) {
          if (settled) return;
          aiReport('COLORMATCH_FAILED', { message: aiErrText(e) });
          answer(null);
        }
      })();
    });
  }
  // The link's reader of the files the program keeps for the page, where it has one.
  function aiKeeper() {
    const link = root.uiwin && root.uiwin.link;
    return link && typeof link.readKept === 'function' && typeof link.releaseKept === 'function' && typeof IMG.keptFile === 'function' ? link : null;
  }
  // The image store's note of a file the program keeps: let go with the record, or after
  // `forMs` where the page holds the bytes itself and only the run's first reads want it.
  const aiKeptNote = (keeper, id, forMs) => (id && keeper ? { id, forMs, release: () => keeper.releaseKept([id]) } : null);
  // A version put aside that the program keeps: read from there when someone wants it.
  const aiAsideKept = (keeper, id, mime) => Promise.resolve().then(() => IMG.putFromCache(null, mime || 'image/png', () => keeper.readKept(id), aiKeptNote(keeper, id, 0)));
  const aiOpaque = (px) => { for (let i = 3; i < px.length; i += 4) if (px[i] !== 255) return false; return true; };
  // A picture the page finished on a canvas (its own alignment, a turn back), stored as its
  // PNG file: the program writes it from the canvas's pixels and keeps it for the run's folder
  // and the placing, so neither the web view's PNG encoder (most of a second for a 1536²
  // picture, on the web view's cores) nor the file's way back is on the run's road. `shown`:
  // the card shows it, so its bytes and thumbnail come into the page; else a version put aside,
  // which the program alone keeps where it can. `pixels`: the RGBA the caller put on the canvas,
  // else they are read from it. `answerKept`: the relay's id of the service's answer, kept beside
  // the file for the run's raw version. Answers {imgId, answerId}.
  // The image store's own encode where the program cannot, and for a picture with transparency:
  // the web view keeps such pixels premultiplied and reads them back more than one way (a
  // 4096-wide canvas came back a level off from its own encode of it), so only its own encode
  // writes the file it would have written. The page's alignment leaves every pixel opaque.
  async function aiCanvasFile(canvas, options) {
    const o = options && typeof options === 'object' ? options : {};
    const match = root.uiwin && root.uiwin.match && typeof root.uiwin.match.encodeFile === 'function' ? root.uiwin.match : null;
    const keeper = aiKeeper();
    let f = null;
    if (match) {
      try {
        const w = canvas.width, h = canvas.height;
        const px = o.pixels && o.pixels.length === w * h * 4 ? o.pixels : canvas.getContext('2d').getImageData(0, 0, w, h).data;
        if (aiOpaque(px)) f = await match.encodeFile(px, w, h, {
          thumbEdge: o.shown ? IMG.THUMB_EDGE : 0, thumbQuality: IMG.THUMB_QUALITY,
          keep: !!keeper, keepOnly: !!keeper && !o.shown, answerKept: keeper ? aiStr(o.answerKept) : '',
        });
      } catch (e) {
        colorMatchLog('本机存图没成，改在页面里编码：' + aiErrText(e));
        f = null;
      }
    }
    if (!f) return { imgId: await IMG.putFromCanvas(canvas, 'image/png'), answerId: '' };
    const answerId = f.answerId;
    if (!f.main) return { imgId: await aiAsideKept(keeper, f.mainId), answerId };
    const note = aiKeptNote(keeper, f.mainId, o.shown ? AI_KEPT_RESULT_MS : 0);
    if (!o.shown) {
      const blob = new Blob([f.main], { type: 'image/png' });
      return { imgId: await IMG.putFromCache(null, 'image/png', () => blob, note), answerId };
    }
    return { imgId: await IMG.putFromBytes(f.main, 'image/png', f.thumb ? { thumb: f.thumb, width: f.width, height: f.height } : null, note), answerId };
  }
  // The native colour step on the files themselves: the service's answer and the capture go to
  // native code as the PNG files the page holds, where they are decoded, turned back, matched and
  // encoded again, and the page places the files it gets back. The page's own road (decode into
  // canvases, pixels both ways, the web view's PNG encoder) stays for what this one cannot take:
  // another file type, the detail boost, the local engine's tiers, or a native failure.
  const AI_PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  function aiIsPng(bytes) { return !!bytes && bytes.byteLength > 8 && AI_PNG_SIGNATURE.every((b, i) => bytes[i] === b); }
  // Answers null where the files road does not run or failed (the caller takes the pixel road),
  // { skipNative: true } when the native command timed out (the pixel road without it),
  // { guarded: true } when the dispatcher did not answer in time (already reported: the caller
  // keeps the uncorrected image), else the shot's record.
  async function aiRestoreViaFiles(source, antiMode, reference, cacheOn, job) {
    if (!window.MATCHENGINE || typeof MATCHENGINE.process !== 'function') return null;
    const s = aiSettings();
    const mode = typeof wantColorMode === 'function' ? wantColorMode() : 'off';
    const colorWanted = mode !== 'off';
    const alignMode = aiStr(s.alignMode) || 'mesh';
    const detailBoost = s.detailBoost === true;
    const tier = !colorWanted && alignMode === 'mesh' && !detailBoost ? 1 : aiNum(s.matchTier, 3);
    let answer, ref;
    const link = root.uiwin && root.uiwin.link;
    // The capture's own bytes where the page holds them: the reference is not decoded again.
    const held = link && typeof link.captureBytes === 'function' ? link.captureBytes(reference) : null;
    // The program keeps the job's files where it can: the run's folder and the placing take
    // them by id, and the base and the answer as turned back never come into the page.
    const keeper = aiKeeper();
    // An answer the program kept is matched there by id; only a PNG takes this road.
    const byId = source.kept && keeper ? source.kept.id : '';
    if (source.kept && !(byId && source.kept.png)) return null;
    try { answer = byId ? new Uint8Array(0) : aiImageBytes(source.text); ref = held || aiImageBytes(reference); } catch (_) { return null; }
    if ((!byId && !aiIsPng(answer)) || !aiIsPng(ref)) return null;
    const started = Date.now();
    let timer = null;
    // A task never waits forever on a colour step: the late answer is dropped.
    const guard = new Promise((resolve) => { timer = setTimeout(() => resolve({ guarded: true }), COLORMATCH_GUARD_MS); });
    let r;
    try {
      r = await Promise.race([Promise.resolve(MATCHENGINE.process({ file: answer }, { file: ref }, {
        tier, color: colorWanted, align: s.autoAlign !== false, method: mode, alignMode, detailBoost, job,
        antiMode, wantRaw: cacheOn && antiMode > 0, wantBase: cacheOn, aspectTolerance: ASPECT_TOLERANCE,
        thumbEdge: IMG.THUMB_EDGE, thumbQuality: IMG.THUMB_QUALITY, keep: !!keeper, keepOnly: !!keeper && typeof IMG.putKept === 'function',
        keepAnswer: !!keeper && cacheOn && antiMode === 0,
        resultKept: byId,
      })), guard]);
    } catch (e) {
      r = { files: null, notes: [aiErrText(e)] };
    } finally { clearTimeout(timer); }
    if (r && r.guarded) {
      aiReport('COLORMATCH_FAILED', { message: '校色超过 ' + COLORMATCH_GUARD_MS / 1000 + ' 秒还没算完，这张先按没校色的原图给你（图没丢）；之后可以在任务卡上重新切一次校色' });
      return r;
    }
    if (!r) return null;
    const f = r.files;
    if (!f) { colorMatchLog((r.notes || []).join(' · ')); return r.nativeTimedOut ? { skipNative: true } : null; }
    const w = f.width, h = f.height;
    if (f.aspectOff) notifyAspectMismatch(f.aspect, w, h, f.refWidth, f.refHeight);
    colorMatchLog('已处理 ' + w + '×' + h + ' · 档' + r.tier + ' · ' + (r.notes || []).join(' · ') + ' · 耗时 ' + (Date.now() - started) + 'ms');
    const version = colorWanted ? (f.aspectOff ? 'global' : mode) : 'base';
    const png = (bytes) => new Blob([bytes], { type: 'image/png' });
    const kept = (p) => p.then((id) => id, () => undefined);
    // The program's copy of the result serves the run's first reads (its folder, the placing):
    // the page holds the bytes, so the program's copy goes after a while.
    const keptFile = (id, forMs) => aiKeptNote(keeper, id, forMs);
    // A result the program alone holds is shown by its thumbnail, and its bytes come into the
    // page after the run's first reads (IMG.putKept); one without a thumbnail is read in now.
    const mainKept = () => (f.thumb ? Promise.resolve().then(() => IMG.putKept(f.thumb, 'image/png', w, h, Object.assign({ read: () => keeper.readKept(f.mainId) }, keptFile(f.mainId, AI_KEPT_RESULT_MS))))
      : keeper.readKept(f.mainId).then((bytes) => IMG.putFromBytes(bytes, 'image/png', null, keptFile(f.mainId, AI_KEPT_RESULT_MS)), (e) => { keeper.releaseKept([f.mainId]); throw e; }));
    const main = f.main ? IMG.putFromBytes(f.main, 'image/png', f.thumb ? { thumb: f.thumb, width: w, height: h } : null, keptFile(f.mainId, AI_KEPT_RESULT_MS)) : mainKept();
    // The versions put aside (the answer as it came, the base) go to the run's folder and then
    // leave memory: like the versions of a run read back from the cache they get no thumbnail
    // (a decode and a scaling each on the web view's workers, beside the shown image's own),
    // unless the card shows the base. Those the program keeps stay there until written.
    const aside = (bytes) => Promise.resolve().then(() => { const blob = png(bytes); return IMG.putFromCache(null, 'image/png', () => blob); });
    const asideKept = (id) => aiAsideKept(keeper, id);
    const shownKept = (id) => keeper.readKept(id).then((bytes) => IMG.putFromBytes(bytes, 'image/png', null, keptFile(id, 0)), (e) => { keeper.releaseKept([id]); throw e; });
    const rawOf = () => (antiMode === 0 ? (f.answerId ? asideKept(f.answerId) : byId ? source.bytes().then(aside) : aside(answer)) : f.raw ? aside(f.raw) : f.rawId ? asideKept(f.rawId) : Promise.resolve(undefined));
    const raw = cacheOn ? kept(rawOf()) : Promise.resolve(undefined);
    const baseOf = () => (f.base ? (aiBaseShown(job) ? IMG.putFromBytes(f.base, 'image/png') : aside(f.base))
      : f.baseId ? (aiBaseShown(job) ? shownKept(f.baseId) : asideKept(f.baseId)) : Promise.resolve(undefined));
    const base = cacheOn && version !== 'base' ? kept(baseOf()) : Promise.resolve(undefined);
    // Kept files that no version takes are let go at once.
    const unused = [!cacheOn || antiMode === 0 ? f.rawId : '', !cacheOn || version === 'base' ? f.baseId : '', !cacheOn || antiMode > 0 ? f.answerId : ''].filter(Boolean);
    if (unused.length && keeper) keeper.releaseKept(unused);
    let imgId;
    try { imgId = await main; } catch (e) {
      // The other versions are of no use without the image itself.
      Promise.all([raw, base]).then((ids) => IMG.releaseMany(ids.filter(Boolean)));
      throw e;
    }
    const [rawImgId, baseImgId] = await Promise.all([raw, base]);
    const out = { imgId, restoreState: 'done', restoreApplied: antiMode > 0, colorMatched: true, autoVersion: version };
    if (rawImgId !== undefined) out.rawImgId = rawImgId;
    if (baseImgId !== undefined) out.baseImgId = baseImgId;
    return out;
  }
  // Anti-truncation without a colour step: native code turns the answer back and encodes it
  // (its alpha kept), so no canvas and no PNG encoder of the web view is on the run's road.
  // Null where it cannot (no native command, not a PNG, a native failure): the canvas road then.
  async function aiTurnBackViaFiles(source, antiMode) {
    const match = root.uiwin && root.uiwin.match && typeof root.uiwin.match.processFiles === 'function' ? root.uiwin.match : null;
    if (!match) return null;
    const byId = source.kept && source.kept.png ? source.kept.id : '';
    if (source.kept && !byId) return null;
    let answer;
    try { answer = byId ? new Uint8Array(0) : aiImageBytes(source.text); } catch (_) { return null; }
    if (!byId && !aiIsPng(answer)) return null;
    let f;
    try { f = await match.processFiles(answer, null, { antiMode, color: false, align: false, wantBase: false, wantRaw: false, resultKept: byId }); } catch (e) {
      colorMatchLog('本机还原抗截断没成，改在页面里还原：' + aiErrText(e));
      return null;
    }
    const imgId = await IMG.putFromBytes(f.main, 'image/png');
    return { imgId, restoreState: 'done', restoreApplied: true, colorMatched: false, autoVersion: 'base' };
  }
  // Whether the card of the job's task shows the base version in place of the matched one.
  function aiBaseShown(job) {
    try {
      const task = job && typeof taskById === 'function' ? taskById(aiStr(job.taskId)) : null;
      return !!task && typeof taskColorVersion === 'function' && taskColorVersion(task) === 'base';
    } catch (_) { return false; }
  }
  // The colour fix (matching and alignment) comes with its own module; without it every image
  // takes the no-fix path.
  // A page without an image decoder cannot fix anything: it keeps the service's bytes.
  function aiRestoreFixWanted(reference) {
    if (!reference || !window.COLORMATCH || typeof aiColorMatchCanvas !== 'function' || typeof createImageBitmap !== 'function') return false;
    const s = aiSettings();
    const mode = typeof wantColorMode === 'function' ? wantColorMode() : 'off';
    return mode !== 'off' || s.autoAlign !== false || s.detailBoost === true;
  }
  // The service's answer as the restore reads it: its Base64 text, or the file the relay kept
  // (`keptImage`: {id, bytes, png}), read as bytes only by a road that needs them in the page.
  function aiAnswerSource(img) {
    const k = img.keptImage && typeof img.keptImage === 'object' && aiStr(img.keptImage.id) ? img.keptImage : null;
    const link = root.uiwin && root.uiwin.link;
    const text = k ? '' : aiStr(img.imageBase64 || img.base64);
    let read = null;
    return {
      text, kept: k,
      bytes() {
        if (!k) return Promise.resolve().then(() => aiImageBytes(text));
        if (!read) read = link && typeof link.readKept === 'function' ? Promise.resolve(link.readKept(k.id)).then((b) => new Uint8Array(b.buffer, b.byteOffset, b.byteLength)) : Promise.reject(new Error('程序里的回图读不到'));
        return read;
      },
      release() { if (k && link && typeof link.releaseKept === 'function') link.releaseKept([k.id]); },
    };
  }
  function aiBytesBase64(bytes) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => { const t = String(reader.result || ''); resolve(t.slice(t.indexOf(',') + 1)); };
      reader.onerror = () => reject(reader.error || new Error('图片转文字失败'));
      reader.readAsDataURL(new Blob([bytes], { type: 'application/octet-stream' }));
    });
  }
  async function aiRestoreImage(image, antiMode, reference, job) {
    const img = image && typeof image === 'object' ? image : {};
    const source = aiAnswerSource(img);
    try { return await aiRestoreAnswer(img, source, antiMode, reference, job); } finally { source.release(); }
  }
  async function aiRestoreAnswer(img, source, antiMode, reference, job) {
    const meta = Object.assign({}, img);
    delete meta.imageBase64; delete meta.base64; delete meta.rawImage; delete meta.keptImage;
    const m = aiClampMode(antiMode);
    const text = source.text;
    if (!text && !source.kept) return Object.assign(meta, { imgId: '', restoreState: 'failed', restoreApplied: false });
    const mime = aiStr(img.mime) || 'image/png';
    // The service's bytes as the image, from its text or from the program's file.
    const putAnswer = () => (source.kept ? source.bytes().then((b) => IMG.putFromBytes(b, mime)) : IMG.putFromBase64(text, mime));
    const fix = aiRestoreFixWanted(reference);
    if (m === 0 && !fix) {
      // No canvas on this path: it would convert to sRGB and change the service's pixels.
      const imgId = await putAnswer();
      return Object.assign(meta, { imgId, restoreState: 'done', restoreApplied: false, colorMatched: false, autoVersion: 'base' });
    }
    let fixNow = fix, skipNative = false;
    if (fix) {
      const cacheOn = typeof cacheAvailable === 'function' && cacheAvailable();
      const done = await aiRestoreViaFiles(source, m, reference, cacheOn, job);
      if (done && done.guarded) fixNow = false;
      else if (done && done.skipNative) skipNative = true;
      else if (done) return Object.assign(meta, done);
    }
    if (m === 0 && !fixNow) {
      const imgId = await putAnswer();
      return Object.assign(meta, { imgId, restoreState: 'done', restoreApplied: false, colorMatched: false, autoVersion: 'base' });
    }
    if (m > 0 && !fixNow) {
      const done = await aiTurnBackViaFiles(source, m);
      if (done) return Object.assign(meta, done);
    }
    let d;
    try { d = await aiDecodeToCanvas(source.kept ? await source.bytes() : text, mime); } catch (e) {
      // The decode was only for the colour step: without anti-truncation the service's bytes are
      // the image, and a colour step never costs it.
      if (m > 0) throw e;
      colorMatchLog('回图解不开，跳过校色，用服务商原图：' + aiErrText(e));
      const imgId = await putAnswer();
      return Object.assign(meta, { imgId, restoreState: 'done', restoreApplied: false, colorMatched: false, autoVersion: 'base' });
    }
    let turned = null;
    if (m > 0) {
      const px = d.ctx.getImageData(0, 0, d.width, d.height);
      aiUndoAntiTruncation(px.data, d.width, d.height, m);
      d.ctx.putImageData(px, 0, 0);
      turned = px.data;
    }
    let result = null;
    if (fixNow) { try { result = await window.aiColorMatchCanvas(d.canvas, d.width, d.height, reference, typeof colorMatchLog === 'function' ? colorMatchLog : null, { job, skipNative }); } catch (_) { result = null; } }
    if (!result) {
      if (m === 0) {
        const imgId = await putAnswer();
        return Object.assign(meta, { imgId, restoreState: 'done', restoreApplied: false, colorMatched: false, autoVersion: 'base' });
      }
      const { imgId } = await aiCanvasFile(d.canvas, { shown: true, pixels: turned });
      return Object.assign(meta, { imgId, restoreState: 'done', restoreApplied: true, colorMatched: false, autoVersion: 'base' });
    }
    const out = Object.assign(meta, { restoreState: 'done', restoreApplied: m > 0, colorMatched: true, autoVersion: aiStr(result.version) || 'base' });
    // The versions are stored side by side: each is encoded off the page's thread, and one after
    // another they held the layer back for the sum of their encodes.
    const cacheOn = typeof cacheAvailable === 'function' && cacheAvailable();
    const kept = (p) => p.then((id) => id, () => undefined);
    // The service's answer as the raw version: the file the relay kept, kept on for the run
    // beside the result where the program keeps that; else its bytes as the page has them.
    const answerKept = cacheOn && m === 0 && source.kept ? source.kept.id : '';
    const mainFile = result.canvas ? aiCanvasFile(result.canvas, { shown: true, pixels: result.pixels, answerKept }) : aiCanvasFile(d.canvas, { shown: true, pixels: turned, answerKept });
    const main = mainFile.then((file) => file.imgId);
    const keeper = aiKeeper();
    const rawAnswer = () => mainFile.then((file) => (file.answerId ? aiAsideKept(keeper, file.answerId, mime) : putAnswer()), () => putAnswer());
    const raw = cacheOn ? kept(m === 0 ? rawAnswer() : aiCanvasFile(d.canvas, { pixels: turned }).then((file) => file.imgId)) : Promise.resolve(undefined);
    const baseShown = aiBaseShown(job);
    const base = cacheOn && result.baseCanvas && out.autoVersion !== 'base' ? kept(aiCanvasFile(result.baseCanvas, { shown: baseShown, pixels: result.basePixels }).then((file) => file.imgId)) : Promise.resolve(undefined);
    let imgId;
    try { imgId = await main; } catch (e) {
      // The other versions are of no use without the image itself.
      Promise.all([raw, base]).then((ids) => IMG.releaseMany(ids.filter(Boolean)));
      throw e;
    }
    const [rawImgId, baseImgId] = await Promise.all([raw, base]);
    out.imgId = imgId;
    if (result.fallback) out.colorFallback = aiStr(result.fallback);
    if (rawImgId !== undefined) out.rawImgId = rawImgId;
    if (baseImgId !== undefined) out.baseImgId = baseImgId;
    return out;
  }
  // ── Restore gate ──
  // Two places while the cloud routes colour jobs (the uplink is the bottleneck: one image
  // uploads while the next is prepared), else the size of the colour-match worker pool.
  // Images that arrive in one turn are sorted before any starts, so the lowest shot goes first.
  const restoreGateState = { running: 0, seq: 0, waiting: [], queued: false };
  function restoreGateLimit() {
    try { return window.K4CloudTools && typeof K4CloudTools.routing === 'function' && K4CloudTools.routing() ? 2 : 4; } catch (_) { return 4; }
  }
  function restoreGatePump() {
    const g = restoreGateState;
    while (g.running < restoreGateLimit() && g.waiting.length) {
      g.waiting.sort((a, b) => a.priority - b.priority || a.seq - b.seq);
      const job = g.waiting.shift();
      g.running += 1;
      jobView.gate(job.meta.taskId, job.meta.shot, { stage: 'prepare', ahead: 0 });
      Promise.resolve().then(job.run).then(job.resolve, job.reject).finally(() => {
        g.running -= 1;
        jobView.gate(job.meta.taskId, job.meta.shot, null);
        restoreGatePump();
      });
    }
    g.waiting.sort((a, b) => a.priority - b.priority || a.seq - b.seq);
    g.waiting.forEach((job, i) => jobView.gate(job.meta.taskId, job.meta.shot, { stage: 'local-queue', ahead: i + g.running }));
  }
  function restoreGate(priority, run, meta) {
    return new Promise((resolve, reject) => {
      const m = meta && typeof meta === 'object' ? meta : {};
      const g = restoreGateState;
      g.waiting.push({ priority: aiNum(priority, 0), seq: ++g.seq, run, resolve, reject, meta: { taskId: aiStr(m.taskId), shot: aiNum(m.shot, -1) } });
      if (g.queued) return;
      g.queued = true;
      Promise.resolve().then(() => { g.queued = false; restoreGatePump(); });
    });
  }
  function aiAccountId() {
    try { return window.LUMIVANDER_STORAGE && typeof LUMIVANDER_STORAGE.namespaceId === 'function' ? LUMIVANDER_STORAGE.namespaceId() : ''; } catch (_) { return ''; }
  }
  // The task layer's epoch, raised on every account switch.
  function aiSourceEpoch() { return typeof wiring.taskAccountEpoch() === 'number' ? wiring.taskAccountEpoch() : 0; }
  function aiReleaseRecord(rec) {
    if (!rec || !window.IMG || typeof IMG.release !== 'function') return;
    for (const id of [rec.imgId, rec.rawImgId, rec.baseImgId]) if (id) { try { IMG.release(id); } catch (_) {} }
  }
  function aiRestoreTaskImage(task, image) {
    const index = Math.trunc(aiNum(image && image.index, 0));
    if (!task._restorations) task._restorations = new Map();
    const table = task._restorations;
    if (table.has(index)) return table.get(index);
    const s = aiSettings();
    const mode = aiClampMode(task.antiMode);
    if (isDebugOn()) {
      dbg('调度', '第 ' + (index + 1) + ' 张 · 抗截断' + ['关', 'R17', 'R17+'][mode] + ' · 校色' + ((typeof wantColorMode === 'function' ? wantColorMode() : 'off') !== 'off' ? '开' : '关') + ' · 对齐' + (s.autoAlign !== false ? '开' : '关') + ' · 上限档' + (aiStr(s.matchTier) || '3'));
    }
    const snap = task.captureSnapshot || {};
    // Never the anti-truncated input: it would match the colours the wrong way round.
    const reference = task.preserveGeneratedAppearance ? '' : aiStr(snap.sourceImageBase64 || snap.imageBase64 || task.sourceImageBase64);
    const account = aiAccountId();
    const epoch = aiSourceEpoch();
    const job = { kind: 'color', priority: 1, taskId: aiStr(task.taskId), shot: index, label: '第 ' + (index + 1) + ' 张' };
    const work = async () => {
      let img = Object.assign({}, image, { index });
      if (task._squarePad && window.K4RefSquarePad && typeof K4RefSquarePad.crop === 'function') {
        // The crop reads Base64 text: a kept answer is read and let go here.
        if (img.keptImage) {
          const source = aiAnswerSource(img);
          try { img = Object.assign({}, img, { imageBase64: await aiBytesBase64(await source.bytes()) }); } finally { source.release(); }
          delete img.keptImage;
        }
        const cut = await K4RefSquarePad.crop(aiStr(img.imageBase64 || img.base64), img.mime, task._squarePad);
        img = Object.assign({}, img, { imageBase64: cut.imageBase64, mime: cut.mime || 'image/png', squareCropped: true });
        delete img.base64;
      }
      return window.aiRestoreImage(img, mode, reference, job);
    };
    const p = restoreGate(index, work, { taskId: task.taskId, shot: index }).then((rec) => {
      const live = typeof taskById === 'function' ? taskById(task.taskId) : null;
      if (aiAccountId() !== account || aiSourceEpoch() !== epoch || live !== task) {
        aiReleaseRecord(rec);
        throw aiError('账号或任务已变化，旧还原结果已释放', 'AI_CONTEXT_CHANGED');
      }
      return rec;
    });
    table.set(index, p);
    p.catch(() => {});
    return p;
  }
  // ── Progress of the image client ──
  function aiTaskActive(task) { return !!task && !!aiPhaseOf(task.taskId) && !task.cancelRequested && !aiTaskIsTerminal(task); }
  function aiCardTotal(task, total) { const n = Array.isArray(task.shots) ? task.shots.length : 0; return n > aiNum(total, 0) ? n : Math.max(0, aiNum(total, 0)); }
  function aiDoneShots(task) { return (Array.isArray(task.shots) ? task.shots : []).filter((s) => s && (s.restoreState === 'done' || s.done)).length; }
  function aiIsCurrent(task) { return aiStr(aiRuntime.currentTaskId) === aiStr(task.taskId); }
  function aiShotsWith(task, index, shot) {
    const shots = (Array.isArray(task.shots) ? task.shots : []).slice();
    while (shots.length <= index) shots.push({ done: false });
    shots[index] = Object.assign({}, shots[index] || {}, shot);
    return shots;
  }
  function aiHandleProgress(ev) {
    const e = ev && typeof ev === 'object' ? ev : {};
    const taskId = aiStr(e.taskId);
    if (!taskId || typeof taskById !== 'function') return;
    const task = taskById(taskId);
    if (!task || !aiPhaseOf(task.taskId) || task.cancelRequested || aiTaskIsTerminal(task)) return;
    const account = aiAccountId();
    const epoch = aiSourceEpoch();
    const owns = () => aiAccountId() === account && aiSourceEpoch() === epoch && taskById(taskId) === task;
    if (e.phase === 'started') {
      aiMarkActive(task.taskId, 'generate');
      if (aiIsCurrent(task)) { aiRuntime.progress = 0; aiRuntime.status = '请求已开始'; }
      const total = aiCardTotal(task, e.total);
      updateGenerationTask(task.id, { status: 'running', sub: '请求已提交 · 0/' + total + ' 张' });
      dbg('生成', '请求已发出 · 共 ' + aiNum(e.total, 0) + ' 张');
    } else if (e.phase === 'progress') {
      const total = aiCardTotal(task, e.total);
      const index = Math.trunc(aiNum(e.index, 0));
      const failed = aiStr(e.error);
      const shot = {
        done: false, error: failed, imgId: '', restoreState: failed ? 'failed' : 'pending',
        errorInfo: failed && typeof taskErrorInfo === 'function' ? taskErrorInfo(failed, 'generate', aiStr(e.code) || 'AI_IMAGE_FAILED') : null,
      };
      const shots = aiShotsWith(task, index, shot);
      const done = shots.filter((s) => s && (s.restoreState === 'done' || s.done)).length || aiNum(e.completed, 0);
      const pct = Math.round(done * 100 / Math.max(1, total));
      const sub = failed ? '第 ' + (index + 1) + ' 张失败：' + failed : '已完成 ' + done + '/' + total + ' 张（还原中）';
      updateGenerationTask(task.id, { status: 'running', pct, shots, sub });
      if (e.image && !failed) {
        aiRestoreTaskImage(task, Object.assign({}, e.image, { index })).then((rec) => {
          const live = taskById(taskId);
          if (!owns() || !aiTaskActive(live) || aiPhaseOf(live.taskId) !== 'generate') return;
          const showBase = typeof taskColorVersion === 'function' && taskColorVersion(live) === 'base' && rec.baseImgId;
          const next = aiShotsWith(live, index, {
            done: true, error: '', errorInfo: null, imgId: showBase ? rec.baseImgId : rec.imgId,
            autoImgId: rec.imgId, colorImgId: rec.imgId, autoVersion: rec.autoVersion, colorFallback: rec.colorFallback || '',
            rawImgId: rec.rawImgId || '', baseImgId: rec.baseImgId || '', restoreState: 'done',
          });
          const n = next.filter((s) => s && (s.restoreState === 'done' || s.done)).length;
          updateGenerationTask(live.id, { shots: next, sub: '已还原 ' + n + '/' + next.length + ' 张', pct: Math.round(n * 100 / Math.max(1, aiCardTotal(live, 0))) });
          if (rec.colorFallback && !live._fallbackToasted) {
            live._fallbackToasted = true;
            if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast('第 ' + (index + 1) + ' 张没用上' + jobView.engineWord() + '，改用了本机简化校色（缩略图上标「简」）', 'warn', 5000);
          }
          aiRefreshSoon();
        }, (err) => {
          const live = taskById(taskId);
          if (!owns() || !aiTaskActive(live)) return;
          const message = '还原失败：' + aiErrText(err);
          const next = aiShotsWith(live, index, { done: false, error: message, errorInfo: typeof taskErrorInfo === 'function' ? taskErrorInfo(message, 'restore', 'AI_RESTORE_FAILED') : null, imgId: '', restoreState: 'failed' });
          updateGenerationTask(live.id, { shots: next, sub: message });
          aiRefreshSoon();
        });
      }
    } else if (e.phase === 'complete') {
      if (aiIsCurrent(task)) { aiRuntime.progress = 100; aiRuntime.status = '生成完成，正在整理结果'; }
      updateGenerationTask(task.id, { status: 'running', pct: 100, sub: '生成完成，正在还原图片' });
    }
    aiRefreshSoon();
  }
  // ── Status line and badges ──
  const JOB_KIND_LABEL = { color: '校色', 'color-version': '切换校色', detail: '补细节', tween: '调强度', 'tween-apply': '应用' };
  const JOB_BADGE = { 'local-queue': '等待', prepare: '准备', upload: '上传', 'cloud-queue': '排队', reconnect: '处理', processing: '处理', download: '接收', failed: '失败' };
  const jobView = (() => {
    const cloud = new Map();
    const gateStates = new Map();
    const dirty = new Set();
    let frame = 0;
    const key = (taskId, shot) => aiStr(taskId) + ':' + shot;
    const cloudTools = () => (window.K4CloudTools && typeof K4CloudTools === 'object' ? K4CloudTools : null);
    const kindLabel = (kind) => JOB_KIND_LABEL[kind] || '处理';
    function engineWord() {
      try { return cloudTools() && typeof K4CloudTools.routing === 'function' && K4CloudTools.routing() ? '云端校色' : '加速引擎'; } catch (_) { return '加速引擎'; }
    }
    function schedule(taskId) {
      dirty.add(aiStr(taskId));
      if (frame) return;
      const run = () => { frame = 0; const ids = [...dirty]; dirty.clear(); for (const id of ids) paint(id); };
      frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(run) : setTimeout(run, 16);
    }
    function gate(taskId, shot, state) {
      const k = key(taskId, shot);
      if (state) gateStates.set(k, { stage: aiStr(state.stage), ahead: aiNum(state.ahead, 0) }); else gateStates.delete(k);
      schedule(taskId);
    }
    function shotText(taskId, shot) {
      const k = key(taskId, shot);
      const c = cloud.get(k);
      const tools = cloudTools();
      if (c) {
        let text = '';
        try { text = tools && typeof tools.jobText === 'function' ? aiStr(tools.jobText(c)) : ''; } catch (_) { text = ''; }
        let tip = text;
        if (c.stage === 'done') { try { tip = tools && typeof tools.jobBreakdown === 'function' ? aiStr(tools.jobBreakdown(c)) : text; } catch (_) {} }
        return { text: text || aiStr(c.stage), stage: aiStr(c.stage), kind: aiStr(c.kind) || 'color', tip, pct: aiNum(c.pct, 0) };
      }
      const g = gateStates.get(k);
      if (g) {
        const text = g.stage === 'local-queue' ? '等待中' + (g.ahead > 0 ? ' · 前面 ' + g.ahead + ' 个' : '') : '准备中';
        return { text, stage: g.stage, kind: 'color', tip: text };
      }
      return null;
    }
    function summary(task) {
      const t = task || {};
      const shots = Array.isArray(t.shots) ? t.shots : [];
      let shown = -1, firstWaiting = -1, waiting = 0, restored = 0;
      let shownState = null;
      for (let i = 0; i < shots.length; i++) {
        if (shots[i] && shots[i].restoreState === 'done') restored += 1;
        const st = shotText(t.taskId, i);
        if (!st || st.stage === 'done' || st.stage === 'failed') continue;
        if (st.stage === 'local-queue') { waiting += 1; if (firstWaiting < 0) firstWaiting = i; continue; }
        if (shown < 0) { shown = i; shownState = st; }
      }
      const pickedWaiting = shown < 0;
      if (pickedWaiting) { shown = firstWaiting; shownState = shown >= 0 ? shotText(t.taskId, shown) : null; }
      if (shown < 0 || !shownState) return '';
      const head = shownState.kind === 'color' ? '校色 ' + restored + '/' + shots.length + ' · ' : kindLabel(shownState.kind) + ' · ';
      const text = shownState.text.replace(/（[^）]*）/g, '');
      const others = pickedWaiting ? waiting - 1 : waiting;
      return head + '第 ' + (shown + 1) + ' 张 ' + text + (!pickedWaiting && others > 0 ? ' · 还有 ' + others + ' 张在等' : '');
    }
    function paintCell(cell, task) {
      if (!cell || !task) return;
      const shot = aiNum(cell.getAttribute && cell.getAttribute('data-shot'), -1);
      const st = shot >= 0 ? shotText(task.taskId, shot) : null;
      let badge = cell.querySelector(':scope > .job-badge');
      let word = '', tip = '';
      if (st && st.stage === 'done') { word = '✓'; tip = st.tip; }
      else if (st) {
        word = JOB_BADGE[st.stage] || '处理';
        if (st.stage === 'upload' || st.stage === 'download') word += Math.round(aiNum(st.pct, 0)) + '%';
        tip = kindLabel(st.kind) + ' · ' + st.text;
      } else {
        const s = (Array.isArray(task.shots) ? task.shots : [])[shot];
        if (s && s.colorFallback) { word = '简'; tip = '这张没用上' + engineWord() + '，用的是本机简化校色（' + Array.from(aiStr(s.colorFallback)).slice(0, 80).join('') + '）'; }
      }
      if (!word) { if (badge) badge.remove(); return; }
      if (!badge) badge = el('span', 'job-badge', cell);
      if (badge.textContent !== word) badge.textContent = word;
      if (badge.title !== tip) badge.title = tip;
    }
    function paint(taskId) {
      const task = typeof taskById === 'function' ? taskById(taskId) : null;
      if (!task) return;
      const card = typeof taskCardEl === 'function' ? taskCardEl(task.id) : null;
      if (!card) return;
      const sub = card.querySelector('.t-sub');
      if (sub && typeof taskSubLine === 'function') {
        const line = taskSubLine(task);
        if (sub.textContent !== line.text) sub.textContent = line.text;
        sub.classList.toggle('t-sub-live', !!line.live);
      }
      for (const cell of card.querySelectorAll('[data-shot]')) paintCell(cell, task);
    }
    function onCloudJob(state) {
      const s = state && typeof state === 'object' ? state : {};
      const shot = aiNum(s.shot, -1);
      if (!s.taskId || !(shot >= 0)) return;
      const k = key(s.taskId, shot);
      cloud.set(k, Object.assign({}, s));
      if (s.stage === 'done' || s.stage === 'failed') {
        // Held 1.5 s so the tick is seen, unless a newer job for the shot replaced it.
        const mine = cloud.get(k);
        setTimeout(() => { if (cloud.get(k) === mine) { cloud.delete(k); schedule(s.taskId); } }, 1500);
      }
      schedule(s.taskId);
    }
    function subscribe() {
      const tools = cloudTools();
      if (tools && typeof tools.onJob === 'function') { try { tools.onJob(onCloudJob); return true; } catch (_) {} }
      return false;
    }
    return { gate, paint, paintCell, summary, shotText, schedule, engineWord, subscribe, onCloudJob };
  })();

  // Listeners and watchers, attached where the main script used to attach them.
  let installed = false;
  function install() {
    if (installed) return;
    installed = true;
    if (!jobView.subscribe()) window.addEventListener('load', () => jobView.subscribe(), { once: true });
  }

  root.K4ResultIntake = Object.freeze({
    configure, install, aiNewCanvas, aiCanvasToPngBlob, aiCanvasFile, aiRgbaToPngBlob, aiPngBlobToRgba, aiColorMatchCanvas, aiRestoreImage, restoreGate, aiAccountId, aiSourceEpoch, aiRestoreTaskImage, aiIsCurrent, aiShotsWith, aiHandleProgress, ASPECT_TOLERANCE, jobView,
  });
})(window);
