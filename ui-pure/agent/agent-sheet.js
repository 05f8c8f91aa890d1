// The overview sheet: thumbnails of all open documents tiled into one numbered picture, so that a
// search across many documents needs no document switching.
(function (root) {
  'use strict';

  const TILE = 360;
  const LABEL = 34;
  const GAP = 8;
  const MAX_DOCS = 24;
  const MAX_COLUMNS = 6;

  // Grid for `count` items (at most MAX_DOCS): sheet size and each tile's top-left corner.
  function layout(count) {
    const n = Math.max(0, Math.min(MAX_DOCS, Math.floor(Number(count) || 0)));
    if (!n) return { count: 0, columns: 0, rows: 0, width: 0, height: 0, tiles: [] };
    const columns = Math.min(MAX_COLUMNS, Math.ceil(Math.sqrt(n)));
    const rows = Math.ceil(n / columns);
    const tiles = Array.from({ length: n }, (_, i) => ({ index: i + 1, x: GAP + (i % columns) * (TILE + GAP), y: GAP + Math.floor(i / columns) * (TILE + LABEL + GAP) }));
    return { count: n, columns, rows, width: columns * TILE + (columns + 1) * GAP, height: rows * (TILE + LABEL) + (rows + 1) * GAP, tiles };
  }

  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const fail = (code, message) => Object.assign(new Error(message), { code });

  // Draws the numbered tiles; `items` carry {index, docId, name, width, height, image?, error?}.
  function compose(ctx, grid, items) {
    ctx.fillStyle = '#1b1c1f';
    ctx.fillRect(0, 0, grid.width, grid.height);
    items.forEach((it, i) => {
      const t = grid.tiles[i];
      ctx.fillStyle = '#2a2c31';
      ctx.fillRect(t.x, t.y, TILE, TILE);
      if (it.image && it.image.width > 0 && it.image.height > 0) {
        const k = Math.min(TILE / it.image.width, TILE / it.image.height);
        const w = it.image.width * k; const h = it.image.height * k;
        ctx.drawImage(it.image, t.x + (TILE - w) / 2, t.y + (TILE - h) / 2, w, h);
      } else {
        ctx.fillStyle = '#c55'; ctx.font = '16px sans-serif'; ctx.textAlign = 'center'; ctx.textBaseline = 'middle';
        ctx.fillText(it.thumb ? '这张读不出来' : (Array.from(text(it.error)).slice(0, 20).join('') || '没取到'), t.x + TILE / 2, t.y + TILE / 2);
      }
      ctx.fillStyle = 'rgba(0,0,0,0.72)'; ctx.fillRect(t.x, t.y, 52, 40);
      ctx.fillStyle = '#ffd54a'; ctx.font = 'bold 28px sans-serif'; ctx.textAlign = 'center'; ctx.textBaseline = 'middle';
      ctx.fillText(String(it.index), t.x + 26, t.y + 20);
      ctx.fillStyle = '#e8e8e8'; ctx.font = '15px sans-serif'; ctx.textAlign = 'left'; ctx.textBaseline = 'middle';
      const size = '  ' + it.width + '×' + it.height;
      let name = Array.from(text(it.name) || '文档 ' + it.docId);
      let label = name.join('') + size;
      while (name.length && ctx.measureText(label).width > TILE - 8) { name = name.slice(0, -2); label = name.join('') + '…' + size; }
      ctx.fillText(label, t.x + 4, t.y + TILE + LABEL / 2);
    });
  }

  // host: listOpen (), thumb (docId) → {base64, mime}, decode (mime, base64) → image, canvas (w, h) → {getContext, toBase64}.
  async function sheetWith(host, args) {
    const a = isObject(args) ? args : {};
    const listed = await host.listOpen();
    let docs = (isObject(listed) && Array.isArray(listed.documents) ? listed.documents : Array.isArray(listed) ? listed : []).filter(isObject);
    if (Array.isArray(a.docIds) && a.docIds.length) { const want = a.docIds.map(String); docs = docs.filter((d) => want.includes(String(d.id))); }
    if (!docs.length) return { ok: false, code: 'NO_DOCUMENT', message: 'Photoshop 里没有打开的文档' };
    const skipped = Math.max(0, docs.length - MAX_DOCS);
    const items = [];
    for (const [i, d] of docs.slice(0, MAX_DOCS).entries()) {
      const it = { index: i + 1, docId: d.id, name: text(d.name), width: d.width, height: d.height };
      // One at a time: the plug-in does one thing at a time.
      try {
        const th = await host.thumb(d.id);
        if (isObject(th) && th.base64) { it.thumb = true; try { it.image = await host.decode(th.mime || 'image/jpeg', th.base64); } catch (_) { it.image = null; } } else it.error = '没取到';
      } catch (e) { it.error = text(e && e.message ? e.message : e) || '没取到'; }
      items.push(it);
    }
    if (!items.length) throw fail('SHEET_EMPTY', '没有能拼的图');
    const grid = layout(items.length);
    const surface = host.canvas(grid.width, grid.height);
    compose(surface.getContext('2d'), grid, items);
    const base64 = await surface.toBase64(0.82);
    if (!base64) throw fail('SHEET_EMPTY', '没有能拼的图');
    const out = {
      ok: true,
      docs: items.map((it) => Object.assign({ index: it.index, docId: it.docId, name: it.name, width: it.width, height: it.height }, it.error ? { error: it.error } : !it.image && it.thumb ? { error: '这张读不出来' } : {})),
      hint: '图上每格左上角的黄色数字 = docs 里的 index；要看某张的细节就 canvas_look 带它的 docId（不用先切文档）',
      __modelImage: { mime: 'image/jpeg', base64 },
    };
    if (skipped) { out.skipped = skipped; out.note = '打开的图超过 ' + MAX_DOCS + ' 张，后面 ' + skipped + ' 张没放进来（用 docIds 指定要看哪几张）'; }
    return out;
  }

  function pageHost() {
    const look = root.K4AgentLookCore;
    const call = (action, params, ms) => {
      if (typeof root.linkOnce !== 'function') return Promise.reject(fail('AGENT_LOOK_TIMEOUT', 'Photoshop 没有响应，请确认联动插件已连接'));
      let timer;
      const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(fail('AGENT_LOOK_TIMEOUT', 'Photoshop 没有响应，请确认联动插件已连接')), ms); });
      const run = Promise.resolve(root.linkOnce(action, params)).then((r) => {
        if (isObject(r) && r.ok === false) throw fail('PS_ACTION_FAILED', isObject(r.error) ? text(r.error.message) : text(r.error) || '执行失败');
        return isObject(r) && 'data' in r ? r.data : r;
      });
      return Promise.race([run, timeout]).finally(() => clearTimeout(timer));
    };
    const jpeg = (w, h) => {
      const c = typeof root.OffscreenCanvas === 'function' ? new root.OffscreenCanvas(w, h) : Object.assign(root.document.createElement('canvas'), { width: w, height: h });
      return {
        getContext: (k) => c.getContext(k),
        toBase64: async (q) => {
          const blob = typeof c.convertToBlob === 'function' ? await c.convertToBlob({ type: 'image/jpeg', quality: q }) : await new Promise((r) => c.toBlob(r, 'image/jpeg', q));
          if (!blob || !blob.size) return '';
          const bytes = new Uint8Array(await blob.arrayBuffer());
          let s = '';
          for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
          return root.btoa(s);
        },
      };
    };
    return {
      listOpen: () => call('ps.doc.listOpen', {}, 20000),
      thumb: (docId) => call('ps.doc.canvasThumb', { docId }, 30000),
      decode: async (mime, b64) => root.createImageBitmap(new root.Blob([Uint8Array.from(root.atob(b64), (ch) => ch.charCodeAt(0))], { type: mime })),
      canvas: jpeg,
      look,
    };
  }

  const K4AgentSheet = { layout, compose, sheet: (args, host) => sheetWith(Object.assign(pageHost(), isObject(host) ? host : {}), args), TILE, MAX_DOCS };

  root.K4AgentSheet = K4AgentSheet;
  if (typeof module === 'object' && module.exports) module.exports = { K4AgentSheet };
})(typeof window !== 'undefined' ? window : globalThis);
