// The preset store and the silhouette card on the real main page served by k4-page-host, in
// Chromium with its real IndexedDB: seeding of a fresh account and the second start, the
// split body put back together, hits at borders, on painted selections and hidden assets,
// zoom and labels, type-to-search through an input method, and an account switch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { mainPageContext, buildDir } from './lib/page-host.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
let host, browser;
const k4 = fileFixture({ skip }, async () => { host = await k4.startHost({ exe }); browser = await k4.launchBrowser(); });

// A first start each: the store's own start is what these cases check.
const context = () => mainPageContext(browser, host, { firstStart: true });
async function open(ctx, page) {
  const p = page || await ctx.newPage();
  p.k4Console = p.k4Console || [];
  if (!page) { p.on('console', (m) => p.k4Console.push(`${m.type()}: ${m.text()}`)); p.on('pageerror', (e) => p.k4Console.push(`pageerror: ${e.message}`)); }
  await p.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await p.waitForFunction(() => window.PRESETS && PRESETS.mem.ready && document.querySelector('.pu-layer'), null, { timeout: patience() });
  return p;
}
// One first start for the cases that only read what it stored and draw nothing before their
// own look: the split and its worker work in memory (splitK3Body hands its parts back and
// writes none of them), put window.Worker back as they found it, and the silhouette case puts
// the card back under the generation card, so each finds the page as the start left it,
// whichever of them runs first. A case that writes to the store opens a start of its own.
const sharedStart = () => k4.shared('a first start that cases only read', async () => open(await k4.owned(context())));
// Brings the preset card to the front so the canvas has a size.
const showCard = (page) => page.evaluate(() => { cur = CARD_PRESETS; if (typeof setStack === 'function') setStack(); PRESETUI.applyZoom(false); });
const counts = (page) => page.evaluate(() => {
  const A = PRESETS.assets(), Ps = PRESETS.presets();
  const body = PRESETS.K3_PARTS.map((p) => p.id);
  const n = (re) => Ps.filter((p) => re.test(p.id)).length;
  return {
    body: A.filter((a) => body.includes(a.id)).length,
    tool: A.filter((a) => a.id === '__tool__' && a.hidden).length,
    tools: A.filter((a) => /^__tool_.+__$/.test(a.id) && a.id !== '__tool_hub__' && a.hidden).length,
    hub: A.filter((a) => a.id === '__tool_hub__' && !a.hidden).length,
    factory: n(/^__(matting|segment|sam2|glow)_default__$/), launchers: n(/^__tool_.+_default__$/), catalogue: n(/@catalog-v3$/), qwen: n(/^qwen-v1-/),
    aspect: PRESETS.canvasAspect(), bad: PRESETS.mem.selfCheck.bad, assets: A.length, presets: Ps.length,
  };
});

test('a fresh account is seeded once; deleted body stays deleted, a deleted factory preset comes back', { skip }, async () => {
  const ctx = await context();
  const page = await open(ctx);
  const c1 = await counts(page);
  assert.deepEqual([c1.body, c1.tool, c1.tools, c1.hub, c1.factory, c1.launchers, c1.catalogue, c1.qwen], [17, 1, 20, 1, 4, 20, 17, 98]);
  // The split's worker decoded the body: the page's thread loaded neither image.
  assert.deepEqual(await page.evaluate(() => performance.getEntriesByType('resource').filter((e) => /\/assets\/body\//.test(e.name)).map((e) => e.name)), [], 'the first start loaded the body images on the page\'s thread');
  assert.ok(Math.abs(c1.aspect - 2 / 3) < 1e-9);
  assert.deepEqual(c1.bad, []);
  await open(ctx, page);
  const c2 = await counts(page);
  assert.deepEqual([c2.assets, c2.presets], [c1.assets, c1.presets], 'a second start adds nothing');
  await page.evaluate(async () => {
    for (const p of PRESETS.K3_PARTS) await PRESETS.deleteAsset(p.id);
    await PRESETS.deletePreset('__segment_default__');
  });
  await open(ctx, page);
  const c3 = await counts(page);
  assert.equal(c3.body, 0, 'the body is not split again');
  assert.equal(c3.factory, 4);
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await ctx.close();
});

test('the split regions put together are the drawing pixel for pixel; borders belong to both', { skip }, async () => {
  const page = await sharedStart();
  const r = await page.evaluate(async () => {
    const draw = await PRESETS.loadImage('assets/body/body_full.png');
    const W = draw.naturalWidth, H = draw.naturalHeight;
    const ref = new OffscreenCanvas(W, H).getContext('2d');
    ref.drawImage(draw, 0, 0);
    const want = ref.getImageData(0, 0, W, H).data;
    const out = new OffscreenCanvas(W, H).getContext('2d');
    const parts = PRESETS.assets().filter((a) => PRESETS.K3_PARTS.some((p) => p.id === a.id));
    const alpha = {};
    for (const a of parts) {
      const bmp = await createImageBitmap(a.display);
      out.drawImage(bmp, Math.round(a.x * W), Math.round(a.y * H));
      const c = new OffscreenCanvas(bmp.width, bmp.height).getContext('2d');
      c.drawImage(bmp, 0, 0);
      alpha[a.id] = { x: Math.round(a.x * W), y: Math.round(a.y * H), w: bmp.width, h: bmp.height, d: c.getImageData(0, 0, bmp.width, bmp.height).data };
    }
    const got = out.getImageData(0, 0, W, H).data;
    let diff = 0;
    for (let i = 0; i < got.length; i++) if (got[i] !== want[i]) diff++;
    const covers = (id, x, y) => { const q = alpha[id]; if (x < q.x || y < q.y || x >= q.x + q.w || y >= q.y + q.h) return false; return q.d[((y - q.y) * q.w + (x - q.x)) * 4 + 3] > 0; };
    // Walk down the centre line from the face into the neck: some pixel is in both.
    let both = 0;
    for (let y = Math.round(0.15 * H); y < Math.round(0.25 * H); y++) if (covers('head', 1000, y) && covers('neck', 1000, y)) both++;
    return { diff, both, n: parts.length };
  });
  assert.equal(r.n, 17);
  assert.equal(r.diff, 0, 'reassembled silhouette differs from the drawing');
  assert.ok(r.both >= 1, 'a border pixel belongs to both regions');
});

// The split runs in a worker where the page has one, and that worker decodes the two body
// images and reads their pixels itself: the page's thread does neither, so a first start's
// window is not held up by them. The parts must be the bytes the page's own thread makes; a
// worker that cannot draw gets the pixels from the page, and a worker that cannot start or is
// missing leaves the page to do it all.
test('the body split gives the same parts from its worker, from one that cannot draw, from a broken worker and without workers', { skip }, async () => {
  const page = await sharedStart();
  const r = await page.evaluate(async () => {
    // The body images the page's own thread is asked to load.
    const srcOf = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
    let bodyLoads = 0;
    Object.defineProperty(HTMLImageElement.prototype, 'src', { configurable: true, get: srcOf.get, set(v) { if (/assets\/body\//.test(String(v))) bodyLoads++; srcOf.set.call(this, v); } });
    const digest = async (blob) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer())), (b) => b.toString(16).padStart(2, '0')).join('');
    const summary = async (split) => ({ aspect: split.aspect, parts: await Promise.all(split.parts.map(async (p) => [p.id, p.x, p.y, p.w, p.h, p.z, p.display.type, await digest(p.display), await digest(p.mask)])) });
    const RealWorker = window.Worker;
    const jobs = {};
    const watched = (name, Base) => class extends Base {
      constructor(url, o) { super(url, o); (jobs[name] = jobs[name] || []).push(String(url).replace(/^.*\//, '')); }
      postMessage(m, t) { jobs[name].push(m && m.images ? 'images' : 'pixels'); return super.postMessage(m, t); }
    };
    // A worker without a canvas of its own answers an image job as the real one then does.
    const cannotDraw = class extends RealWorker {
      postMessage(m, t) {
        if (m && m.images) { setTimeout(() => this.dispatchEvent(new MessageEvent('message', { data: { ok: false, error: '这个线程画不了图' } })), 0); return; }
        return super.postMessage(m, t);
      }
    };
    const cases = {
      worker: watched('worker', RealWorker),
      cannotDraw: watched('cannotDraw', cannotDraw),
      brokenWorker: class extends RealWorker { constructor(url, o) { super(String(url).replace('body-split-worker.js', 'no-such-worker.js'), o); } },
      noWorker: undefined,
    };
    // The hit map the page builds from a part's mask, against the one that came with the part.
    const hitsAgree = async (split) => {
      const bad = [];
      for (const p of split.parts) {
        const img = await createImageBitmap(p.mask);
        const want = PRESETS.buildHitData(img);
        const got = p.hitMap;
        if (!got || got.w !== want.w || got.h !== want.h || got.mode !== want.mode || got.data.length !== want.data.length || got.data.some((v, i) => v !== want.data[i])) bad.push(p.id);
      }
      return bad;
    };
    const out = {};
    const badHits = {};
    const pageLoads = {};
    try {
      for (const [name, W] of Object.entries(cases)) {
        window.Worker = W;
        const before = bodyLoads;
        const split = await PRESETS.splitK3Body();
        pageLoads[name] = bodyLoads - before;
        out[name] = await summary(split);
        if (name === 'worker' || name === 'cannotDraw') badHits[name] = await hitsAgree(split);
      }
      out.inThread = await summary(await PRESETS.splitK3Body(undefined, { inThread: true }));
      pageLoads.inThread = bodyLoads - Object.values(pageLoads).reduce((a, b) => a + b, 0);
    } finally { window.Worker = RealWorker; Object.defineProperty(HTMLImageElement.prototype, 'src', srcOf); }
    return { out, jobs, badHits, pageLoads };
  });
  assert.equal(r.out.inThread.parts.length, 17);
  assert.deepEqual(r.jobs, { worker: ['body-split-worker.js', 'images'], cannotDraw: ['body-split-worker.js', 'images', 'body-split-worker.js', 'pixels'] }, 'the jobs the split gave its workers');
  assert.deepEqual(r.pageLoads, { worker: 0, cannotDraw: 2, brokenWorker: 2, noWorker: 2, inThread: 2 }, 'the body images the page\'s own thread loaded for each split');
  for (const name of ['worker', 'cannotDraw', 'brokenWorker', 'noWorker']) assert.deepEqual(r.out[name], r.out.inThread, `${name}: the parts differ from the page thread's`);
  assert.deepEqual(r.badHits, { worker: [], cannotDraw: [] }, 'the worker\'s hit maps differ from the ones the page builds from the same masks');
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
});

test('hits: the top asset wins at a shared border, a selection painted on white hits its shape, hidden never', { skip }, async () => {
  const ctx = await context();
  const page = await open(ctx);
  const r = await page.evaluate(async () => {
    const png = async (w, h, paint) => { const c = new OffscreenCanvas(w, h); paint(c.getContext('2d')); return c.convertToBlob({ type: 'image/png' }); };
    const full = (ctx) => { ctx.fillStyle = '#f00'; ctx.fillRect(0, 0, 100, 100); };
    // Two squares meeting on one shared column (x = 0.45 … 0.451), far from the body.
    const under = await PRESETS.createAsset({ id: 'under', name: 'under', x: 0.35, y: 0.001, w: 0.1001, h: 0.01, z: 5000, display: await png(100, 100, full), mask: await png(100, 100, (c) => { c.fillStyle = '#f00'; c.fillRect(0, 0, 99, 100); }) });
    const over = await PRESETS.createAsset({ id: 'over', name: 'over', x: 0.45, y: 0.001, w: 0.1, h: 0.01, z: 5001, display: await png(100, 100, full), mask: await png(100, 100, (c) => { c.fillStyle = '#f00'; c.fillRect(0, 0, 99, 100); }) });
    const painted = await PRESETS.createAsset({ id: 'painted', name: 'painted', x: 0.85, y: 0.16, w: 0.1, h: 0.1, z: 5002, display: await png(64, 64, full),
      mask: await png(64, 64, (c) => { c.fillStyle = '#fff'; c.fillRect(0, 0, 64, 64); c.fillStyle = '#000'; c.beginPath(); c.arc(32, 32, 16, 0, Math.PI * 2); c.fill(); }) });
    const id = (a) => (a ? a.id : null);
    const res = {
      border: id(PRESETS.hitTest(0.4505, 0.005)), underOnly: id(PRESETS.hitTest(0.40, 0.005)), mode: painted._hit.mode,
      paintedCentre: id(PRESETS.hitTest(0.90, 0.21)), paintedCorner: id(PRESETS.hitTest(0.852, 0.162)),
    };
    painted.hidden = true;
    await PRESETS.saveAsset(painted);
    res.hidden = id(PRESETS.hitTest(0.90, 0.21));
    void under; void over;
    return res;
  });
  assert.deepEqual(r, { border: 'over', underOnly: 'under', mode: 'color', paintedCentre: 'painted', paintedCorner: null, hidden: null });
  await ctx.close();
});

test('a second start uses the hit maps stored with their mask; a changed mask or a stale key is built again', { skip }, async () => {
  const ctx = await context();
  const page = await open(ctx);
  // Three squares on a strip far from the body, each hit across its width (the mask keeps a
  // transparent last column: an opaque mask reads as a selection painted on its background).
  await page.evaluate(async () => {
    const png = (paint) => { const c = new OffscreenCanvas(100, 100); paint(c.getContext('2d')); return c.convertToBlob({ type: 'image/png' }); };
    const full = (c) => { c.fillStyle = '#f00'; c.fillRect(0, 0, 99, 100); };
    for (const [id, x] of [['same', 0.02], ['changed', 0.1], ['stale', 0.2]]) await PRESETS.createAsset({ id, name: id, x, y: 0.001, w: 0.05, h: 0.01, z: 6000, display: await png(full), mask: await png(full) });
  });
  // The store's records, read and written beside the page's own store.
  const records = (change) => page.evaluate(async (change) => {
    const name = (await indexedDB.databases()).map((d) => d.name).find((n) => n.endsWith('.presets'));
    const db = await new Promise((resolve, reject) => { const r = indexedDB.open(name); r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error); });
    const rows = await new Promise((resolve) => { const r = db.transaction('assets').objectStore('assets').getAll(); r.onsuccess = () => resolve(r.result); });
    if (change) {
      const half = await (async () => { const c = new OffscreenCanvas(100, 100); const g = c.getContext('2d'); g.fillStyle = '#f00'; g.fillRect(0, 0, 50, 100); return c.convertToBlob({ type: 'image/png' }); })();
      const t = db.transaction('assets', 'readwrite');
      const s = t.objectStore('assets');
      for (const r of rows) {
        // The same mask with an emptied map under its key: used as stored.
        if (r.id === 'same') s.put(Object.assign({}, r, { hitMap: Object.assign({}, r.hitMap, { data: new Uint8Array(r.hitMap.data.length) }) }), r.id);
        // Another mask (left half only) beside the full square's map: built from the new mask.
        if (r.id === 'changed') s.put(Object.assign({}, r, { mask: half }), r.id);
        // A map from another builder version: built again.
        if (r.id === 'stale') s.put(Object.assign({}, r, { hitMap: Object.assign({}, r.hitMap, { key: r.hitMap.key.replace(/^v\d+:/, 'v0:'), data: new Uint8Array(r.hitMap.data.length) }) }), r.id);
      }
      await new Promise((resolve) => { t.oncomplete = resolve; });
    }
    db.close();
    return rows.map((r) => ({ id: r.id, mask: !!r.mask, key: r.hitMap ? r.hitMap.key : null, sized: !!r.hitMap && r.hitMap.data.length === r.hitMap.w * r.hitMap.h }));
  }, change);
  await open(ctx, page);
  const stored = await records(true);
  const withMask = stored.filter((r) => r.mask);
  assert.ok(withMask.length >= 20, 'the body, the tools and the squares are stored');
  assert.deepEqual(withMask.filter((r) => !/^v1:256:[0-9a-f]{64}$/.test(r.key || '') || !r.sized).map((r) => r.id), [], 'every asset with a mask keeps its hit map after a start');
  await open(ctx, page);
  const hits = await page.evaluate(() => {
    const id = (a) => (a ? a.id : null);
    return { same: id(PRESETS.hitTest(0.045, 0.005)), changedLeft: id(PRESETS.hitTest(0.11, 0.005)), changedRight: id(PRESETS.hitTest(0.14, 0.005)), stale: id(PRESETS.hitTest(0.225, 0.005)), bad: PRESETS.mem.selfCheck.bad };
  });
  assert.deepEqual(hits, { same: null, changedLeft: 'changed', changedRight: null, stale: 'stale', bad: ['same(选区图全透明, 点不到)'] });
  const again = await records(false);
  const key = (id) => again.find((r) => r.id === id).key;
  assert.notEqual(key('changed'), stored.find((r) => r.id === 'changed').key, 'the changed mask is stored with its own key');
  assert.match(key('stale'), /^v1:/);
  await ctx.close();
});

test('the card: all-hidden text, zoom factors, labels beside or inside, search during composition', { skip }, async () => {
  const ctx = await context();
  const page = await open(ctx);
  await showCard(page);
  await page.waitForFunction(() => document.querySelector('.pu-inner').getBoundingClientRect().width > 0);
  const zoom = await page.evaluate(() => ({ bg: PRESETUI.zoomFor(PRESETS.assetById('background')).k, other: PRESETUI.zoomFor(PRESETS.assetById('other')).k }));
  assert.deepEqual(zoom, { bg: 1, other: 3.2 });
  await page.evaluate(() => PRESETUI.selectAsset('other'));
  assert.equal(await page.evaluate(() => PRESETUI.state.zoom.k), 3.2);
  await page.evaluate(() => PRESETUI.selectAsset('background'));
  assert.equal(await page.evaluate(() => PRESETUI.state.zoom.k), 1);
  // Labels: one at the right edge goes left of its asset; one that fits nowhere is pushed in.
  const labels = await page.evaluate(async () => {
    const svg = new Blob(['<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><circle cx="5" cy="5" r="4"/></svg>'], { type: 'image/svg+xml' });
    await PRESETS.createAsset({ id: 'edge', name: '右边', x: 0.88, y: 0.5, w: 0.1, h: 0.05, z: 6000, display: svg, mask: svg });
    await PRESETS.createAsset({ id: 'wide', name: '横跨整张画布的长名字', x: 0.0, y: 0.6, w: 1, h: 0.05, z: 6001, display: svg, mask: svg });
    PRESETUI.selectAsset(null);
    PRESETUI.renderAssets();
    // Measured once the zoom back to the whole canvas and the fades have finished.
    while (document.getAnimations().some((a) => a.playState === 'running')) await new Promise((r) => setTimeout(r, 50));
    const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
    const out = {};
    for (const id of ['edge', 'wide']) {
      PRESETUI.setHover(id);
      const l = rect('.pu-label'), a = rect('.pu-asset[data-asset-id="' + id + '"]'), layer = rect('.pu-layer');
      out[id] = { labelRight: l.right, labelLeft: l.left, assetLeft: a.left, layerLeft: layer.left, layerRight: layer.right };
    }
    return out;
  });
  assert.ok(labels.edge.labelRight <= labels.edge.assetLeft + 0.5, 'label left of the right-edge asset');
  assert.ok(labels.wide.labelLeft >= labels.wide.layerLeft - 0.5 && labels.wide.labelRight <= labels.wide.layerRight + 0.5, 'label pushed inside the canvas');
  // Type-to-search through an input method: nothing applies while composing.
  await page.mouse.move(1, 1);
  const box = await page.evaluate(() => { const r = document.querySelector('.pu-layer').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + 20 }; });
  await page.mouse.move(box.x, box.y);
  await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('pu-search-input'));
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Input.imeSetComposition', { text: 'mo', selectionStart: 2, selectionEnd: 2 });
  // The search applies 180 ms after the last keystroke; well past that it still has not.
  await page.waitForTimeout(500);
  assert.equal(await page.evaluate(() => PRESETUI.state.searchOpen), false, 'no search during composition');
  await cdp.send('Input.insertText', { text: '眼神' });
  await page.waitForFunction(() => PRESETUI.state.searchOpen && PRESETUI.state.filter === '眼神');
  assert.ok(await page.evaluate(() => PRESETUI.searchResults().length) >= 1);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !PRESETUI.state.searchOpen && PRESETUI.state.selAsset === null);
  // Every body region hidden.
  const text = await page.evaluate(async () => {
    for (const a of PRESETS.assets().slice()) if (!a.hidden && !/^__tool/.test(a.id)) { a.hidden = true; await PRESETS.saveAsset(a); }
    PRESETUI.renderAssets();
    return document.querySelector('.pu-empty').textContent;
  });
  assert.equal(text, '所有部位都被隐藏了，点右下角齿轮打开');
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await ctx.close();
});

test('the silhouette is drawn, whole and in place, in the same turn its card first comes to the top', { skip }, async () => {
  const page = await sharedStart();
  const buried = await page.evaluate(() => ({
    top: cardIdAt(cur),
    parts: document.querySelectorAll('.pu-asset').length,
    crumb: (document.querySelector('.pu-crumb-all') || {}).textContent || '',
  }));
  // Under the generation card only the foot row shows; it is there with the store's count.
  assert.equal(buried.top, 'generation');
  assert.match(buried.crumb, /^全部预设 · \d+ 条$/, 'the buried card still shows its foot row');
  assert.equal(buried.parts, 0, 'the silhouette waits until its card is shown');
  const shown = await page.evaluate(() => {
    cur = CARD_PRESETS;
    setStack();
    // Read before any frame: a user sees the card with its parts from its first picture.
    const layer = document.querySelector('.pu-layer').getBoundingClientRect();
    const parts = Array.from(document.querySelectorAll('.pu-asset')).map((n) => {
      const r = n.getBoundingClientRect();
      const img = n.querySelector('img.pu-img');
      return { id: n.dataset.assetId, src: img ? img.getAttribute('src') || '' : '', inside: r.width > 0 && r.height > 0 && r.left >= layer.left - 0.5 && r.right <= layer.right + 0.5 && r.top >= layer.top - 0.5 && r.bottom <= layer.bottom + 0.5 };
    });
    const body = PRESETS.K3_PARTS.map((p) => p.id).filter((id) => { const a = PRESETS.assetById(id); return a && !a.hidden; });
    return { parts, body };
  });
  const ids = shown.parts.map((p) => p.id);
  assert.ok(shown.body.length >= 17, 'the built-in body is in the store');
  assert.deepEqual(shown.body.filter((id) => !ids.includes(id)), [], 'every visible body region is drawn once the card is shown');
  assert.equal(new Set(ids).size, ids.length, 'no region is drawn twice');
  assert.deepEqual(shown.parts.filter((p) => !p.src || !p.inside).map((p) => p.id), [], 'every part has its picture and lies on the canvas');
  // Back under the main card and up again: still one drawing, not a second one stacked on it.
  const again = await page.evaluate(() => {
    cur = CARD_GENERATION; setStack();
    cur = CARD_PRESETS; setStack();
    return document.querySelectorAll('.pu-asset').length;
  });
  assert.equal(again, shown.parts.length);
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await page.evaluate(() => { cur = CARD_GENERATION; setStack(); });
});

test('an account switch on the live page rebinds store and card to the new account', { skip }, async () => {
  const ctx = await context();
  const page = await open(ctx);
  const first = await page.evaluate(async () => { await PRESETS.savePreset({ id: 'p_first', title: '只属于第一个账号', category: 'head' }); return LUMIVANDER_STORAGE.getContext(); });
  await page.evaluate((c) => LUMIVANDER_STORAGE.setContext(Object.assign({}, c, { accountId: 'bob' })), first);
  await page.waitForFunction(() => PRESETS.mem.ready && PRESETS.storageOp().name.includes('a-bob~'), null, { timeout: patience() });
  const bob = await counts(page);
  assert.equal(bob.body, 17);
  assert.equal(await page.evaluate(() => PRESETS.presetById('p_first')), null);
  await page.evaluate((c) => LUMIVANDER_STORAGE.setContext(c), first);
  await page.waitForFunction((ns) => PRESETS.mem.ready && PRESETS.storageOp().name.includes(ns + '.'), first.namespaceId, { timeout: patience() });
  assert.equal(await page.evaluate(() => !!PRESETS.presetById('p_first')), true);
  await showCard(page);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.pu-asset').length > 0), true);
  await ctx.close();
});
