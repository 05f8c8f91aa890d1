/* K4FakePS — the tutorial's stand-in for Photoshop: documents, layers, groups and one
 * rectangular selection, answering the page's link actions with the fields the real plug-in
 * replies with. It draws nothing: the tutorial window draws it and relays the page's actions
 * to it. Loads in a page (global) and in a module system (for tests outside a browser). */
(function (root, factory) {
  const made = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = made;
  if (root) root.K4FakePS = made;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const DEFAULT_DOC = Object.freeze({ name: '未标题-1.psd', width: 1600, height: 2000 });
  const BRAND = '晴岚画匣';

  const ACKNOWLEDGED = Object.freeze([
    'ps.returnProbe.snapshot', 'ps.returnProbe.run', 'ps.preset.prepare', 'ps.graphics.installPack', 'ps.graphics.listPacks',
    'ps.doc.create', 'ps.doc.export', 'ps.doc.exportAll', 'ps.doc.open', 'ps.adj.curves', 'ps.doc.exportCheckpoint',
    'ps.regions.capture', 'ps.regions.frame', 'ps.seam.review', 'ps.seam.focus', 'ps.seam.focusCandidate',
    'ps.assistant.viewState', 'ps.assistant.applySelection', 'ps.assistant.selectShapes', 'ps.selection.ops',
    'syncMarqueeAspect', 'importMarqueePresets', 'ps.marquee.sync', 'ps.marquee.import', 'ps.layer.create',
    'ps.layer.gotoMask', 'gotoLayerMask', 'conversationLayerVisibility', 'ps.group.stampProbe', 'ps.mask.magentaFix',
    'ps.channel.list', 'ps.channel.visibility', 'ps.seam.capture', 'ps.seam.apply',
  ]);

  function fail(code, message) {
    const e = new Error(message);
    e.code = code;
    return e;
  }
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v)) ? Number(v) : null));
  // An image comes as base64, with or without its data: prefix, or as the PNG's bytes: the main
  // page hands a generated result or a cut-out to the link as bytes, which the bridge frames
  // for the plug-in. A layer is drawn from a data address, so bytes are written as base64 here;
  // as text they made an address of comma-separated numbers that no image loads.
  function stripPrefix(image) {
    const bytes = image instanceof ArrayBuffer ? new Uint8Array(image)
      : ArrayBuffer.isView(image) ? new Uint8Array(image.buffer, image.byteOffset, image.byteLength) : null;
    if (!bytes) return String(image || '').replace(/^data:[^,]*,/, '');
    let s = '';
    for (let k = 0; k < bytes.length; k += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(k, k + 0x8000));
    return btoa(s);
  }

  function create(helpers) {
    const h = helpers || {};
    let nextId = 100;
    let history = 0;
    const docs = [];
    let activeId = null;
    let selection = null;
    let lastCapture = null;
    const unknown = [];
    const listeners = new Set();

    const emit = (kind, data) => {
      for (const fn of Array.from(listeners)) { try { fn(kind, data); } catch (_) { /* a listener's fault stays its own */ } }
    };
    const active = () => docs.find((d) => d.id === activeId) || null;
    const docById = (id) => { const n = num(id); return n === null ? null : docs.find((d) => d.id === n) || null; };
    const docOr = (id) => (id === undefined || id === null || id === '' ? active() : docById(id));
    const changed = (doc) => { history += 1; emit('layers', doc); };

    function walk(layers, fn, parent) {
      for (const l of layers) {
        if (fn(l, parent) === true) return true;
        if (l.kind === 'group' && walk(l.layers, fn, l)) return true;
      }
      return false;
    }
    function findIn(doc, id) {
      const n = num(id);
      if (!doc || n === null) return null;
      let found = null;
      walk(doc.layers, (l) => { if (l.id === n) { found = l; return true; } return false; });
      return found;
    }
    function removeFrom(doc, layer) {
      const list = layer.parent ? (findIn(doc, layer.parent) || doc).layers : doc.layers;
      const at = list.indexOf(layer);
      if (at >= 0) list.splice(at, 1);
    }
    function countLayers(doc) { let n = 0; walk(doc.layers, () => { n += 1; return false; }); return n; }
    function bottomImage(doc) {
      const top = doc.layers.filter((l) => l.kind !== 'group');
      return top.length ? top[top.length - 1].image || '' : '';
    }
    function summary(l, depth) {
      const s = { id: l.id, name: l.name, kind: l.kind === 'group' ? 'group' : l.kind || 'pixel', visible: l.visible !== false,
        opacity: typeof l.opacity === 'number' ? l.opacity : 100, depth };
      if (l.kind === 'group') s.layers = l.layers.map((m) => summary(m, depth + 1));
      if (l.mask) s.hasMask = true;
      return s;
    }

    function normSelection(rect, doc) {
      if (!rect) return null;
      const left = Math.round(num(rect.left) ?? 0);
      const top = Math.round(num(rect.top) ?? 0);
      const right = Math.round(num(rect.right) ?? left);
      const bottom = Math.round(num(rect.bottom) ?? top);
      const s = { left: Math.min(left, right), top: Math.min(top, bottom), right: Math.max(left, right), bottom: Math.max(top, bottom) };
      if (doc) {
        s.left = Math.max(0, s.left); s.top = Math.max(0, s.top);
        s.right = Math.min(doc.width, s.right); s.bottom = Math.min(doc.height, s.bottom);
      }
      s.width = s.right - s.left;
      s.height = s.bottom - s.top;
      // A sliver this thin is what a stray click leaves: Photoshop reports no selection.
      if (s.width <= 4 || s.height <= 4) return null;
      return s;
    }
    function setSelection(rect) {
      selection = normSelection(rect, active());
      emit('selection', selection);
      return selection;
    }

    function addDoc(opts) {
      const o = opts || {};
      const doc = { id: nextId++, name: o.name || DEFAULT_DOC.name, width: Math.round(num(o.width) || DEFAULT_DOC.width),
        height: Math.round(num(o.height) || DEFAULT_DOC.height), resolution: 300, mode: 'RGBColorMode', bitsPerChannel: 8, layers: [] };
      doc.layers.push({ id: nextId++, name: '背景', kind: 'pixel', visible: true, opacity: 100, image: o.image || '', rect: null, parent: null });
      docs.push(doc);
      activeId = doc.id;
      selection = null;
      history += 1;
      emit('doc', doc);
      emit('selection', null);
      return doc;
    }

    function newLayer(doc, name, kind, image, rect) {
      const layer = { id: nextId++, name: name || '生成结果 ' + countLayers(doc), kind: kind === 'pixel' ? 'pixel' : 'smartObject', visible: true,
        opacity: 100, image: image ? 'data:image/png;base64,' + stripPrefix(image) : '', rect: rect || null, parent: null };
      doc.layers.unshift(layer);
      return layer;
    }

    function capture(p, purpose, { wholeCanvas = false, forceAntiZero = false } = {}) {
      const doc = active();
      if (!doc) throw fail('NO_DOCUMENT', '没有打开的 Photoshop 文档');
      let sel = selection;
      if (!sel && wholeCanvas) sel = normSelection({ left: 0, top: 0, right: doc.width, bottom: doc.height }, doc);
      if (!sel) throw fail('NO_SELECTION', '未检测到选区：先在画布上框一块（或打开「用整张图」）');
      const image = typeof h.crop === 'function' ? h.crop(doc, sel) || '' : stripPrefix(bottomImage(doc));
      const at = Date.now();
      lastCapture = { image, selection: Object.assign({}, sel), docId: doc.id, docName: doc.name, at };
      emit('capture', { purpose, selection: Object.assign({}, sel) });
      const deselect = purpose === 'reference' || purpose === 'chat';
      if (deselect) { selection = null; emit('selection', null); }
      const reply = {
        imageBase64: image, mime: 'image/png', width: sel.width, height: sel.height, selection: Object.assign({}, sel),
        docId: doc.id, docName: doc.name, docWidth: doc.width, docHeight: doc.height,
        pixelWidth: sel.width, pixelHeight: sel.height, selectionWidth: sel.width, selectionHeight: sel.height,
        hasSelection: true, antiMode: forceAntiZero ? 0 : (num(p.antiMode) ?? 0), capturedAt: at, captureId: doc.id + ':' + at, purpose,
      };
      if (deselect) reply.deselected = true;
      return reply;
    }

    function placeTarget(id) {
      const doc = (id !== undefined && id !== null && id !== '' ? docById(id) : null)
        || (lastCapture ? docById(lastCapture.docId) : null) || active();
      if (!doc) throw fail('SOURCE_DOCUMENT_CLOSED', '来源文档已关闭，无法传回');
      return doc;
    }
    function placeOne(p) {
      const doc = placeTarget(p.targetDocId ?? p.docId);
      const sel = p.targetSelection || p.selection || (lastCapture && lastCapture.selection) || null;
      const image = p.imageBase64 || p.base64 || (lastCapture && lastCapture.image) || '';
      const layerType = p.layerType || 'smartObject';
      const layer = newLayer(doc, p.name || p.layerName, layerType, image, sel);
      changed(doc);
      return { placed: true, layerId: layer.id, docId: doc.id, selection: sel, layerType, feathered: !!p.feather };
    }
    function placeMany(p) {
      const items = Array.isArray(p.items) ? p.items : [];
      if (!items.length) throw fail('NO_IMAGES', '没有可贴回的图片');
      const doc = placeTarget(p.targetDocId);
      const ids = items.map((it, i) => {
        const item = it || {};
        return newLayer(doc, '生成结果 ' + (i + 1), item.layerType || p.layerType, item.imageBase64 || item.base64 || '', item.selection || p.targetSelection || p.selection || (lastCapture && lastCapture.selection) || null).id;
      });
      changed(doc);
      return { placed: true, layerIds: ids, docId: doc.id, feathered: !!p.feather };
    }
    function makeGroup(p) {
      const ids = (Array.isArray(p.layerIds) ? p.layerIds : []).map(num).filter((n) => n !== null);
      if (!ids.length) throw fail('NO_LAYER_IDS', '没有提供要编组的图层');
      const doc = active();
      if (!doc) throw fail('NO_DOCUMENT', '没有打开的文档');
      const group = { id: nextId++, name: (p.groupName || BRAND) + ' 生成组', kind: 'group', layers: [], visible: true, opacity: 100, open: true,
        mask: !!(p.mask || p.maskOptions), parent: null };
      const members = doc.layers.filter((l) => ids.includes(l.id));
      doc.layers = doc.layers.filter((l) => !members.includes(l));
      for (const m of members) { m.parent = group.id; group.layers.push(m); }
      doc.layers.unshift(group);
      changed(doc);
      return { groupId: group.id, layerIds: members.map((m) => m.id) };
    }
    function soloOwned(p) {
      const doc = docOr(p.docId);
      if (!doc) return { ok: false, reason: 'DOCUMENT_CLOSED', applied: [] };
      const shown = num(p.soloLayerId ?? p.soloLayerID);
      const owned = (Array.isArray(p.ownedLayerIds) ? p.ownedLayerIds : []).map(num).filter((n) => n !== null);
      if (shown === null || !owned.length) return { ok: false, reason: 'NO_TARGET', applied: [] };
      const applied = [];
      for (const id of owned) {
        const l = findIn(doc, id);
        if (!l) continue;
        l.visible = id === shown;
        applied.push({ id, visible: l.visible });
      }
      changed(doc);
      let focused = false;
      const shownLayer = findIn(doc, shown);
      if (p.focusRegion && shownLayer && shownLayer.rect) { focused = true; emit('view', { rect: Object.assign({}, shownLayer.rect), layerId: shown }); }
      return { ok: true, applied, soloLayerId: shown, focused };
    }
    function showOwned(p) {
      const doc = docOr(p.docId);
      if (!doc) return { ok: false, applied: [] };
      const applied = [];
      for (const id of (Array.isArray(p.ownedLayerIds) ? p.ownedLayerIds : []).map(num).filter((n) => n !== null)) {
        const l = findIn(doc, id);
        if (l) { l.visible = true; applied.push(id); }
      }
      changed(doc);
      return { ok: true, applied };
    }
    function changeLayer(p, how) {
      const doc = docOr(p.docId);
      const layer = findIn(doc, p.layerId ?? p.id);
      if (!layer) throw fail('LAYER_NOT_FOUND', '找不到图层');
      how(layer, doc);
      changed(doc);
      return { ok: true, layerId: layer.id };
    }
    function maskedStamp(p, fallbackName) {
      const doc = docOr(p.docId);
      if (!doc) throw fail('NO_DOCUMENT', '没有打开的文档');
      const alpha = p.alphaBase64 || p.maskBase64;
      const layer = newLayer(doc, p.layerName || fallbackName, 'pixel', '', p.selection || null);
      layer.image = '';
      layer.mask = alpha ? 'data:image/png;base64,' + stripPrefix(alpha) : 'mask';
      layer.stampOf = 'visible';
      changed(doc);
      return { layerId: layer.id, layerName: layer.name };
    }
    function docInfo() {
      const d = active();
      if (!d) return { hasDoc: false };
      return { hasDoc: true, docId: d.id, id: d.id, name: d.name, width: d.width, height: d.height, resolution: d.resolution,
        mode: d.mode, bitsPerChannel: d.bitsPerChannel, historyId: history, activeLayers: [] };
    }
    function selectDoc(p) {
      const doc = docById(p.docId ?? p.id);
      if (!doc) throw fail('DOCUMENT_CLOSED', '文档已关闭');
      activeId = doc.id;
      selection = null;
      emit('doc', doc);
      emit('selection', null);
      return { ok: true, docId: doc.id };
    }

    const handlers = {};
    const on = (names, fn) => { for (const n of names) handlers[n] = fn; };
    on(['ps.doc.info', 'getDocInfo'], docInfo);
    on(['ps.doc.listOpen', 'fetchOpenDocs', 'listDocuments'], () => ({ documents: docs.map((d) => ({ id: d.id, docId: d.id, name: d.name, width: d.width, height: d.height, active: d.id === activeId })) }));
    on(['ps.doc.select', 'activateDocument'], selectDoc);
    on(['ps.doc.canvasThumb'], () => {
      const d = active();
      if (!d) throw fail('NO_DOCUMENT', '没有打开的文档');
      return { imageBase64: typeof h.thumb === 'function' ? h.thumb(d) || '' : '', mime: 'image/jpeg', width: 512, height: Math.round(512 * d.height / d.width), docId: d.id };
    });
    on(['ps.selection.rect', 'probeSelectionRect'], () => ({ hasSelection: !!selection, selection: selection ? Object.assign({}, selection) : null, docId: activeId }));
    on(['ps.selection.capture'], (p) => capture(p, 'generate'));
    on(['ps.selection.captureRef', 'ps.selection.recaptureRef', 'captureRefImage', 'recaptureRefImage'], (p) => capture(p, 'reference', { forceAntiZero: true }));
    on(['ps.selection.captureForChat', 'captureForChat'], (p) => capture(p, 'chat', { forceAntiZero: true }));
    on(['ps.assistant.capture'], (p) => capture(p, 'chat', { forceAntiZero: true, wholeCanvas: true }));
    on(['ps.selection.restore', 'restoreSelectionFromHistory'], (p) => { if (p.selection) setSelection(p.selection); return { ok: true, restored: !!selection }; });
    on(['ps.selection.clear'], () => { setSelection(null); return { ok: true }; });
    on(['ps.layer.list'], () => { const d = active(); return { docId: d ? d.id : null, layers: d ? d.layers.map((l) => summary(l, 0)) : [] }; });
    on(['ps.layer.place', 'ps.layer.placeClipped'], placeOne);
    on(['ps.layer.placeBatch'], placeMany);
    on(['ps.layer.applyMask'], (p) => ({ ok: true, layerId: p.layerId, docId: p.docId ?? activeId }));
    on(['ps.layer.putPixels'], (p) => placeOne({ docId: p.docId, name: p.name || p.layerName, layerType: 'pixel' }));
    on(['ps.group.create'], makeGroup);
    on(['ps.group.addTo'], (p) => ({ ok: true, groupId: p.groupId }));
    on(['ps.group.soloOwned'], soloOwned);
    on(['ps.group.showOwned'], showOwned);
    on(['ps.layer.visibility'], (p) => changeLayer(p, (l) => { l.visible = p.visible !== false; }));
    on(['ps.layer.opacity'], (p) => changeLayer(p, (l) => { l.opacity = Math.max(0, Math.min(100, num(p.opacity) ?? l.opacity)); }));
    on(['ps.layer.rename'], (p) => changeLayer(p, (l) => { if (p.name) l.name = String(p.name); }));
    on(['ps.layer.delete'], (p) => changeLayer(p, (l, d) => removeFrom(d, l)));
    on(['ps.layer.select'], (p) => ({ ok: true, layerId: p.layerId }));
    on(['ps.layer.solo', 'soloLayer'], (p) => {
      const d = active();
      const keep = num(p.layerId);
      if (d) {
        for (const l of d.layers) l.visible = l.id === keep || (l.kind !== 'group' && l.name === '背景');
        changed(d);
      }
      return { ok: true };
    });
    on(['ps.layer.properties'], (p) => { const l = findIn(docOr(p.docId), p.layerId); return l ? summary(l, 0) : { ok: false }; });
    on(['ps.mask.applyStamp', 'ps.matting.applyMask'], (p) => maskedStamp(p, '抠像结果'));
    on(['ps.mask.applyGroup'], (p) => maskedStamp(p, '解析结果'));
    on(['ps.mask.feather'], () => ({ ok: true, feathered: true }));
    on(['collapseAllGroups'], () => {
      const d = active();
      if (d) { for (const l of d.layers) if (l.kind === 'group') l.open = false; changed(d); }
      return { ok: true };
    });
    on(['ps.view.focusRegion'], (p) => {
      const rect = p.rect || p.selection || p.region || null;
      if (rect) emit('view', { rect });
      return { ok: true, focused: !!rect };
    });
    for (const name of ACKNOWLEDGED) handlers[name] = () => ({ ok: true, tutorial: true });

    function run(action, params) {
      const name = String(action || '');
      const p = params && typeof params === 'object' ? params : {};
      const fn = Object.prototype.hasOwnProperty.call(handlers, name) ? handlers[name] : null;
      if (!fn) {
        unknown.push(name);
        return { ok: true, tutorial: true, unknownAction: name };
      }
      return fn(p);
    }

    return {
      run,
      actions: Object.keys(handlers),
      get unknown() { return unknown.slice(); },
      addDoc,
      active,
      get docs() { return docs; },
      get selection() { return selection; },
      get lastCapture() { return lastCapture; },
      layerById: (id) => findIn(active(), id),
      setSelection,
      onChange(fn) { listeners.add(fn); return () => listeners.delete(fn); },
    };
  }

  return Object.freeze({ create, ACKNOWLEDGED });
});
