/* K4RegionMedia — the region workbench's pixel work in the page: the stitch sheet drawn from
 * the regions' inputs, a returned sheet cut back into one picture per region, and the first
 * results of one document's tiles composed into one picture, where only an edge already
 * covered by an earlier tile is blended so the canvas's outer edges stay opaque. */
(function (root) {
  'use strict';

  const CODE = 'REGION_WORKBENCH_FAILED';
  const MAX_COMPOSE = 33554432;
  const T = Object.freeze({
    tooSmall: '返回图太小，无法按区域拆回',
    oneDoc: '一次合成只能包含同一原文档',
    tooBig: '合成超过 3200 万像素，请按区域分别传回',
    noCanvas: '当前页面无法处理区域图片',
  });
  const fail = (message) => Object.assign(new Error(message), { code: CODE });
  const core = () => root.K4RegionCore;

  function canvas(w, h) {
    if (typeof root.OffscreenCanvas === 'function') return new root.OffscreenCanvas(w, h);
    if (root.document) { const c = root.document.createElement('canvas'); c.width = w; c.height = h; return c; }
    throw fail(T.noCanvas);
  }
  function png(c) {
    if (typeof c.convertToBlob === 'function') return c.convertToBlob({ type: 'image/png' });
    return new Promise((resolve, reject) => c.toBlob((b) => (b ? resolve(b) : reject(fail(T.noCanvas))), 'image/png'));
  }
  async function bitmap(blob) { return root.createImageBitmap(blob); }
  const close = (b) => { if (b && typeof b.close === 'function') b.close(); };

  async function sheet(regions, layout, store) {
    const c = canvas(layout.width, layout.height);
    const g = c.getContext('2d');
    g.fillStyle = '#ffffff';
    g.fillRect(0, 0, layout.width, layout.height);
    g.imageSmoothingQuality = 'high';
    for (const item of layout.items) {
      const r = regions.find((x) => x.id === item.regionId);
      if (!r) continue;
      const a = await store.asset(r.inputAssetId);
      const b = await bitmap(a.full);
      try { g.drawImage(b, item.x, item.y, item.width, item.height); } finally { close(b); }
    }
    return png(c);
  }

  // One stored picture per layout item, in the layout's order.
  async function split(blob, layout, store, message) {
    const b = await bitmap(blob);
    try {
      const out = [];
      for (const item of layout.items) {
        const crop = core().resultCrop(item, layout, b.width, b.height);
        if (!(crop.width >= 1) || !(crop.height >= 1)) throw fail(message || T.tooSmall);
        const c = canvas(crop.width, crop.height);
        const g = c.getContext('2d');
        g.imageSmoothingQuality = 'high';
        g.drawImage(b, crop.left, crop.top, crop.width, crop.height, 0, 0, crop.width, crop.height);
        const piece = await png(c);
        out.push(store ? await store.put(piece) : Object.assign({ blob: piece }, crop));
      }
      return out;
    } finally { close(b); }
  }

  async function compose(regions, index, store) {
    const list = Array.isArray(regions) ? regions : [];
    if (!list.length) throw fail(T.oneDoc);
    const doc = list[0].doc;
    if (list.some((r) => String(r.doc.id) !== String(doc.id))) throw fail(T.oneDoc);
    const scale = Math.min(1, 8192 / Math.max(doc.width, doc.height));
    const W = Math.max(1, Math.round(doc.width * scale));
    const H = Math.max(1, Math.round(doc.height * scale));
    if (W * H > MAX_COMPOSE) throw fail(T.tooBig);
    for (const r of list) if (!r.outputs || !r.outputs[index]) throw fail('有区域缺少第 ' + (index + 1) + ' 张结果，请先重试失败块');
    const c = canvas(W, H);
    const g = c.getContext('2d');
    g.imageSmoothingQuality = 'high';
    const drawn = [];
    for (const r of list) {
      const s = r.selection;
      const x = s.left * scale;
      const y = s.top * scale;
      const w = s.width * scale;
      const h = s.height * scale;
      // Overlap widths with an earlier tile that spans this tile's whole height (left edge) or
      // whole width (top edge).
      let rampX = 0;
      let rampY = 0;
      for (const p of drawn) {
        if (p.top <= s.top && p.bottom >= s.bottom && p.left < s.left && p.right > s.left) rampX = Math.max(rampX, Math.min(p.right, s.right) - s.left);
        if (p.left <= s.left && p.right >= s.right && p.top < s.top && p.bottom > s.top) rampY = Math.max(rampY, Math.min(p.bottom, s.bottom) - s.top);
      }
      const a = await store.asset(r.outputs[index].assetId);
      const b = await bitmap(a.full);
      try {
        const tw = Math.max(1, Math.round(w));
        const th = Math.max(1, Math.round(h));
        const t = canvas(tw, th);
        const tg = t.getContext('2d');
        tg.imageSmoothingQuality = 'high';
        tg.drawImage(b, 0, 0, tw, th);
        tg.globalCompositeOperation = 'destination-in';
        if (rampX > 0) {
          const grad = tg.createLinearGradient(0, 0, rampX * scale, 0);
          grad.addColorStop(0, 'rgba(0,0,0,0)');
          grad.addColorStop(1, 'rgba(0,0,0,1)');
          tg.fillStyle = grad;
          tg.fillRect(0, 0, tw, th);
        }
        if (rampY > 0) {
          const grad = tg.createLinearGradient(0, 0, 0, rampY * scale);
          grad.addColorStop(0, 'rgba(0,0,0,0)');
          grad.addColorStop(1, 'rgba(0,0,0,1)');
          tg.fillStyle = grad;
          tg.fillRect(0, 0, tw, th);
        }
        g.drawImage(t, Math.round(x), Math.round(y));
      } finally { close(b); }
      drawn.push(s);
    }
    return png(c);
  }

  const K4RegionMedia = Object.freeze({ sheet, split, compose, MAX_COMPOSE, TEXT: T });
  if (root) root.K4RegionMedia = K4RegionMedia;
  if (typeof module === 'object' && module.exports) module.exports = K4RegionMedia;
})(typeof window !== 'undefined' ? window : globalThis);
